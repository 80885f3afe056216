// PRESPESIT rows whose sending ends at an unknown moment: the engine (a
// child of this process with a connection of its own) is killed while a
// relay holds it at a chosen FPDU, then the row runs again in this process.
// The servers are the real zavodevid (its received files collected by
// COLZAVODEVID and appended by PRESFIC to one file) and the PeSIT peer
// written from the standard (pair_pesit.py), which counts the files it
// took. A file is never taken twice without the row saying so.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "activite.h"
#include "envoi_tue.h"
#include "mailservers.h"
#include "pesit_env.h"

using pesittest::EnvPesit;
using reptest::lit;
namespace fs = std::filesystem;

namespace {

using envoitue::contient;
using envoitue::Pair;
using envoitue::Programme;
using envoitue::Relais;

std::string contenu(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26 + (i / 1000) % 5);
  return s;
}

class EnvoiRepris : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(p.pret()) << p.env.err(); }

  // A PRESPESIT row of partner 8 sending contenu under the name nom
  // through port, sync points every KB (window 1).
  int ligne(int port, const std::string& nom, const std::string& octets) {
    return env.entree("E_PRESPESIT",
                      p.envoi(false, {{"PAR_EMET_ID", "8"}, {"PAR_DEST_ID", "7"}, {"E_PORTIP", lit(std::to_string(port))},
                                      {"E_NOMFICCOM", lit(nom)}, {"E_INTPOI", "'1'"}, {"E_FENACQ", "'1'"}}),
                      env.stocke(octets));
  }

  // PRESPESIT in a child engine killed once la (the moment held by the
  // relay) holds. True when the child was killed there.
  bool tue_pendant_envoi(const std::function<bool()>& la) {
    return envoitue::tue_pendant(env, [&] { entree_PRESPESIT(env.num()); }, la);
  }

  // The files zavodevid took under that name, handed on: each complete
  // row collected by COLZAVODEVID and appended to one file by PRESFIC.
  std::string depose(const std::string& nom) {
    env.entree("E_COLZAVODEVID", {{"PAR_EMET_ID", "8"}, {"PAR_DEST_ID", "7"}, {"E_FIC_NOM", lit(nom)}}, 0, 2);
    EXPECT_EQ(entree_COLZAVODEVID(env.num()), 1) << env.err();
    const fs::path sortie = env.dir() / "depots";
    fs::create_directories(sortie);
    env.route("S_COLZAVODEVID", "E_PRESFIC", 3,
              {{"E_REPERT", lit(sortie.string())}, {"E_NOMFIC", lit(nom)}, {"E_MODEFCT", "'1'"}});
    entree_PRESFIC(env.num());
    return fs::exists(sortie / nom) ? hubtest::read_file(sortie / nom) : "";
  }

  // S_RESULT, S_NUMERR, S_LIBELLE of the row's result.
  std::vector<std::string> resultat(int e_id) {
    return env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_PRESPESIT WHERE E_ID = " + std::to_string(e_id));
  }

  EnvPesit p;
  reptest::EnvRep& env = p.env;
};

const struct Moment {
  const char* code;
  const char* nom;
} MOMENTS[] = {{"C008", "TRANS.END"}, {"C015", "CRF"}, {"4023", "RELEASE"}};

// Killed once zavodevid took the file (its TRANS.END acknowledgement, the
// CRF that follows, or the RELEASE held back): the row runs again, asks
// for that transfer again and is told the file is there. One reception,
// one deposit, a success row that says so, no alert needed.
TEST_F(EnvoiRepris, TueApresLaPriseParZavodevidRienNEstRecuDeuxFois) {
  const Relais relais(env.dir() / "relais", p.port_tcp);
  int n = 0;
  for (const Moment& m : MOMENTS) {
    SCOPED_TRACE(m.nom);
    const std::string nom = "PRIS" + std::to_string(n++), octets = contenu(3000 + 500 * n);
    const int e = ligne(relais.port, nom, octets);
    relais.regle(m.code, "retient");
    ASSERT_TRUE(tue_pendant_envoi([&] {
      return relais.atteint(m.code) &&
             env.q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_ETAT = 1 AND SPF_NOM = " + lit(nom)) == "1\n";
    }));
    // The identifier went on the row before the CREATE, the mark before
    // the TRANS.END.
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_PI13, E_PI12, E_ENVOI FROM E_PRESPESIT WHERE E_ID = " + std::to_string(e)),
              "0\t" + relais.pi13() + "\t" + nom + "\t1\n");
    relais.regle("", "passe");
    ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
    const auto r = resultat(e);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "1");
    EXPECT_EQ(r[2], formate_texte(hubtest::texte("Msg_Pst_DejaRecu"), {relais.pi13()}));
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESPESIT WHERE E_ID = " + std::to_string(e)), "1\t0\n");
    EXPECT_EQ(env.q("SELECT COUNT(*), MAX(SPF_ID_TRANS) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = " + lit(nom)),
              "1\t" + relais.pi13() + "\n");
    const std::string d = depose(nom);
    EXPECT_TRUE(d == octets) << d.size() << " bytes deposited";
  }
}

// The same moments with the peer written from the standard: it answers the
// restart of a transfer it took with diagnostic 250 and takes nothing more.
// A peer that refuses the restart, or would take it up from its start
// (restart point 0), cannot say it lacks the file: nothing of it goes
// again, and the row is an error saying the peer may hold it, which the
// orchestrator turns into an alert.
TEST_F(EnvoiRepris, TueApresLaPriseParLePairDuStandard) {
  const Pair pair(env.dir() / "pair");
  const Relais relais(env.dir() / "relais", pair.port);
  const struct {
    const Moment& moment;
    const char* scenario;
    const char* resultat;
    int livres;
  } cas[] = {
      {MOMENTS[0], "{}", "1", 1},
      {MOMENTS[1], "{}", "1", 1},
      {MOMENTS[2], "{}", "1", 1},
      {MOMENTS[0], R"({"reprise": "refuse"})", "4", 1},
      {MOMENTS[2], R"({"reprise": "refuse"})", "4", 1},
      {MOMENTS[0], R"({"reprise": "nouveau"})", "4", 1},
      {MOMENTS[2], R"({"reprise": "nouveau"})", "4", 1},
  };
  int n = 0;
  for (const auto& k : cas) {
    SCOPED_TRACE(std::string(k.moment.nom) + " " + k.scenario);
    const std::string nom = "PAIR" + std::to_string(n++);
    fs::remove(pair.dir / "scenario.livres");
    pair.scenario(k.scenario);
    const int e = ligne(relais.port, nom, contenu(2500));
    relais.regle(k.moment.code, "retient");
    ASSERT_TRUE(tue_pendant_envoi([&] { return relais.atteint(k.moment.code) && pair.livres() == 1; }));
    relais.regle("", "passe");
    ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
    const auto r = resultat(e);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], k.resultat) << r[2];
    if (std::string(k.resultat) == "4") {
      EXPECT_EQ(r[1], "80004");
      const char* texte = contient(k.scenario, "nouveau") ? "Msg_Pst_RepriseAuDebut" : "Msg_Pst_NonRenvoye";
      EXPECT_EQ(r[2].rfind(formate_texte(hubtest::texte(texte), {relais.pi13()}), 0), 0u) << r[2];
    }
    // The row keeps that the peer may hold the file: no backup step sends it.
    EXPECT_EQ(env.q("SELECT E_ENVOI FROM E_PRESPESIT WHERE E_ID = " + std::to_string(e)),
              std::string(k.resultat) == "4" ? "2\n" : "0\n");
    EXPECT_TRUE(contient(pair.journal(), "REPRISE " + relais.pi13() + " " + nom)) << pair.journal();
    EXPECT_EQ(pair.livres(), k.livres);
  }
}

// The server acknowledged TRANS.END without a refusal: it holds the file,
// whatever becomes of the closing that follows (the link cut at CRF or
// DESELECT, CRF answered by an ABORT or a refusal). Even a peer that cannot
// say whether it has a file is not sent it again: one file taken, a
// success row.
TEST_F(EnvoiRepris, FinAcquitteeLeFichierNEstPasEnvoyeDeNouveau) {
  const Pair pair(env.dir() / "pair");
  const Relais relais(env.dir() / "relais", pair.port);
  const struct {
    const char* nom;
    const char* code;
    const char* action;
    const char* scenario;
  } cas[] = {
      {"CRF coupe", "C015", "coupe", R"({"reprise": "refuse"})"},
      {"DESELECT coupe", "C013", "coupe", R"({"reprise": "refuse"})"},
      {"CRF abort", "", "passe", R"({"reprise": "refuse", "crf": "abort"})"},
      {"CRF refuse", "", "passe", R"({"reprise": "nouveau", "crf": "refuse"})"},
  };
  int n = 0;
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    const std::string nom = "ACQUIT" + std::to_string(n++);
    fs::remove(pair.dir / "scenario.livres");
    pair.scenario(k.scenario);
    relais.regle(k.code, k.action);
    const int creates = relais.creates();
    const int e = ligne(relais.port, nom, contenu(2500));
    ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
    const auto r = resultat(e);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "1") << r[1] << " " << r[2];
    EXPECT_EQ(r[2], hubtest::texte("Msg_FicEmis"));
    EXPECT_EQ(pair.livres(), 1);
    EXPECT_EQ(relais.creates() - creates, 1);
  }
}

// TRANS.END left and another FPDU than its acknowledgement came back: the
// server may hold the file, so it is asked again at once, and a server that
// took it says so.
TEST_F(EnvoiRepris, ReponseATransEndIllisibleDemandeAussitot) {
  const Pair pair(env.dir() / "pair");
  pair.scenario(R"({"transend": "inattendu"})");
  const int e = ligne(pair.port, "ILLISIBLE", contenu(2500));
  ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
  const auto r = resultat(e);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "1") << r[1] << " " << r[2];
  const std::string j = pair.journal();
  const std::size_t l = j.find("LIVRE ");
  ASSERT_NE(l, std::string::npos) << j;
  const std::string id = j.substr(l + 6, j.find(' ', l + 6) - l - 6);
  EXPECT_EQ(r[2], formate_texte(hubtest::texte("Msg_Pst_DejaRecu"), {id}));
  EXPECT_TRUE(contient(j, "REPRISE " + id + " ILLISIBLE")) << j;
  EXPECT_EQ(pair.livres(), 1);
}

// The link cut once TRANS.END left, or the engine killed there, and the
// server gone before it could be asked again: the row gets no result (a
// replay would send the file again) and waits. Once its delay is over and
// the server is back, it is asked for under its identifier: the server
// says it has the file, taken once.
TEST_F(EnvoiRepris, ServeurPartiApresTransEndIssueReglee) {
  const struct {
    const char* nom;
    const char* action;
    bool tue;
  } cas[] = {{"PARTI", "coupe", false}, {"TUEPARTI", "retient", true}};
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    const Relais relais(env.dir() / (std::string("relais") + k.nom), p.port_tcp);
    hubtest::write_file(relais.dir / "ctl",
                        std::string(R"({"code": "C008", "action": ")") + k.action + R"(", "ensuite": "ferme"})");
    const int e = ligne(relais.port, k.nom, contenu(3000));
    const std::string pris =
        "SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_ETAT = 1 AND SPF_NOM = " + lit(k.nom);
    if (k.tue) ASSERT_TRUE(tue_pendant_envoi([&] { return relais.atteint("C008") && env.q(pris) == "1\n"; }));
    ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
    EXPECT_TRUE(resultat(e).empty());
    const std::string ligne = "SELECT E_ETATTRAIT, E_PI13 FROM E_PRESPESIT WHERE E_ID = " + std::to_string(e);
    EXPECT_EQ(env.q(ligne), "0\t" + relais.pi13() + "\n");
    EXPECT_TRUE(contient(env.err(), hubtest::texte("Msg_Pst_EnAttente"))) << env.err();
    // Not before its delay.
    EXPECT_EQ(entree_PRESPESIT(env.num()), 0) << env.err();
    hubtest::write_file(relais.dir / "ctl", "{}");
    env.q("UPDATE E_PRESPESIT SET E_DATECREAT = NOW() WHERE E_ID = " + std::to_string(e));
    ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
    const auto r = resultat(e);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "1");
    EXPECT_EQ(r[2], formate_texte(hubtest::texte("Msg_Pst_DejaRecu"), {relais.pi13()})) << r[2];
    EXPECT_EQ(env.q(pris), "1\n");
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = " + lit(k.nom)), "1\n");
  }
}

// A row the user replays once its outcome was recorded (the orchestrator
// puts it back to pending, dated now) is sent again as a new transfer under
// another identifier, as asked: not a restart answered that the partner
// already has the file.
TEST_F(EnvoiRepris, LigneRejoueeEnvoyeeDeNouveau) {
  const Relais relais(env.dir() / "relais", p.port_tcp);
  const std::string octets = contenu(3000);
  const int e = ligne(relais.port, "REJOUE", octets);
  ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
  const std::string premier = relais.pi13();
  EXPECT_TRUE(depose("REJOUE") == octets);
  env.q("UPDATE E_PRESPESIT SET E_ETATTRAIT = 0, E_DATECREAT = NOW() WHERE E_ID = " + std::to_string(e));
  ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
  EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_PRESPESIT WHERE E_ID = " + std::to_string(e) +
                  " ORDER BY S_ID"),
            "1\t0\t" + std::string(hubtest::texte("Msg_FicEmis")) + "\n1\t0\t" + hubtest::texte("Msg_FicEmis") + "\n");
  EXPECT_EQ(relais.creates(), 2);
  EXPECT_NE(relais.pi13(), premier);
  EXPECT_EQ(env.q("SELECT E_PI13 FROM E_PRESPESIT WHERE E_ID = " + std::to_string(e)), relais.pi13() + "\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_ETAT <> 0 AND SPF_NOM = 'REJOUE'"), "2\n");
  const std::string d = depose("REJOUE");
  EXPECT_TRUE(d == octets + octets) << d.size() << " bytes deposited";
}

// Killed before the data went (the CREATE's answer held back) or after a
// sync point (its acknowledgement held back): the server has no complete
// file, and the row no mark of its end. After a sync point the transfer
// resumes there; before any, zavodevid can only refuse the restart (no
// restart context), so the file goes again as a new transfer. Either way
// zavodevid takes it once, whole, and the row is a success.
TEST_F(EnvoiRepris, TueAvantLaFinLeFichierArriveUneFois) {
  const Relais relais(env.dir() / "relais", p.port_tcp);
  const struct {
    const char* code;
    const char* nom;
    const char* resultat;
  } cas[] = {{"C011", "AVANTDONNEES", "1"}, {"C003", "APRESPOINT", "1"}};
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    const std::string octets = contenu(6000);
    const int e = ligne(relais.port, k.nom, octets);
    relais.regle(k.code, "retient");
    ASSERT_TRUE(tue_pendant_envoi([&] { return relais.atteint(k.code); }));
    EXPECT_EQ(env.q("SELECT E_ENVOI FROM E_PRESPESIT WHERE E_ID = " + std::to_string(e)), "0\n");
    relais.regle("", "passe");
    ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
    const auto r = resultat(e);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], k.resultat) << r[2];
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_ETAT = 1 AND SPF_NOM = " + lit(k.nom)), "1\n");
    const std::string d = depose(k.nom);
    EXPECT_TRUE(d == octets) << d.size() << " bytes deposited";
  }
}

// The mark that the whole file left cannot be recorded (the database
// refuses it): no TRANS.END goes (an ABORT instead), the server holds no
// file, and the row waits; once the database takes the mark again, the
// file goes once, with success.
TEST_F(EnvoiRepris, MarqueRefuseeLeFichierNePartPas) {
  const std::string octets = contenu(3000);
  const int e = ligne(p.port_tcp, "REFUSE", octets);
  env.q("CREATE TRIGGER refuse_marque BEFORE UPDATE ON E_PRESPESIT FOR EACH ROW"
        " BEGIN IF NEW.E_ENVOI = 1 THEN SIGNAL SQLSTATE '45000'; END IF; END");
  EXPECT_EQ(entree_PRESPESIT(env.num()), -1);
  const std::string pris = "SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_ETAT = 1 AND SPF_NOM = 'REFUSE'";
  EXPECT_EQ(env.q(pris), "0\n");
  EXPECT_TRUE(resultat(e).empty());
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESPESIT WHERE E_ID = " + std::to_string(e)), "0\t0\n");
  env.q("DROP TRIGGER refuse_marque");
  ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
  const auto r = resultat(e);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0] + "\t" + r[1], "1\t0") << r[2];
  EXPECT_EQ(env.q(pris), "1\n");
  EXPECT_TRUE(depose("REFUSE") == octets);
}

// A link cut once TRANS.END went (no kill): the row does not end as failed
// while the server holds the file; it asks again at once and is told so.
TEST_F(EnvoiRepris, LienCoupeApresTransEndDemandeAussitot) {
  const Relais relais(env.dir() / "relais", p.port_tcp);
  const std::string octets = contenu(4000);
  const int e = ligne(relais.port, "COUPE", octets);
  relais.regle("C008", "coupe");
  ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
  const auto r = resultat(e);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "1") << r[2];
  EXPECT_TRUE(contient(r[2], relais.pi13())) << r[2];
  EXPECT_EQ(relais.creates(), 2);
  const std::string d = depose("COUPE");
  EXPECT_TRUE(d == octets) << d.size() << " bytes deposited";
}

// The server gone for good once it may have taken the file: the row
// waits and asks again, and its document's tracking says why (state 3)
// from the first wait on. Still unknown 72 hours after the sending, the
// outcome is said in an error row (its alert follows) and the file is not
// sent again.
TEST_F(EnvoiRepris, ServeurPartiPourDeBonLAttenteFinitEnErreur) {
  env.q("INSERT INTO ETAT_NUM (CLT_ID, ETN_TYPNUM, ETN_NUMERO, ETN_ETAT, ETN_LIBEL) VALUES (1, 1, 77, 1, 'Envoi')");
  const Relais relais(env.dir() / "relais", p.port_tcp);
  hubtest::write_file(relais.dir / "ctl", R"({"code": "C008", "action": "coupe", "ensuite": "ferme"})");
  const int e = env.entree("E_PRESPESIT",
                           p.envoi(false, {{"PAR_EMET_ID", "8"}, {"PAR_DEST_ID", "7"}, {"E_NUMERO", "77"},
                                           {"E_TYPNUM", "1"}, {"E_PORTIP", lit(std::to_string(relais.port))},
                                           {"E_NOMFICCOM", "'DEFINITIF'"}}),
                           env.stocke(contenu(3000)));
  const std::string es = std::to_string(e);
  const std::string note = "Envoi (" + std::string(hubtest::texte("Msg_Pst_IssueEnAttente")) + ")\n";
  for (int essai = 0; essai < 2; ++essai) {
    ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
    EXPECT_TRUE(resultat(e).empty());
    EXPECT_EQ(env.q("SELECT ETN_ETAT, ETN_LIBEL FROM ETAT_NUM"), "3\t" + note);
    EXPECT_EQ(env.q("SELECT E_DATEPI13 > NOW() - INTERVAL 1 MINUTE FROM E_PRESPESIT WHERE E_ID = " + es), "1\n");
    env.q("UPDATE E_PRESPESIT SET E_DATECREAT = NOW() - INTERVAL 1 SECOND WHERE E_ID = " + es);
  }
  env.q("UPDATE E_PRESPESIT SET E_DATEPI13 = NOW() - INTERVAL 73 HOUR WHERE E_ID = " + es);
  ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
  const auto r = resultat(e);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "4");
  EXPECT_EQ(r[2].rfind(formate_texte(hubtest::texte("Msg_Pst_EnvoiSansReponse"), {relais.pi13(), "72"}), 0), 0u) << r[2];
  // The row records that the partner may hold the file: no backup step
  // sends it.
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESPESIT WHERE E_ID = " + es), "1\t2\n");
  EXPECT_EQ(relais.creates(), 1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'DEFINITIF'"), "1\n");
}

// A stop of the engine while the partner keeps silent: before the file
// left (a peer that takes the connection and never answers the
// pre-connection), and once its TRANS.END left (the relay holds
// zavodevid's answer). The run ends within seconds, not at the line's 30 s
// time-out, and the row stays pending with what it recorded: nothing, or
// the mark that the file may be delivered. Run again, the file arrives
// once: sent, or found there.
TEST_F(EnvoiRepris, ArretPendantUneAttenteLaLigneResteEnAttente) {
  using namespace std::chrono_literals;
  const Relais relais(env.dir() / "relais", p.port_tcp);
  // Its connections wait in the kernel's queue: never taken, never answered.
  const int muet = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t la = sizeof a;
  ASSERT_EQ(bind(muet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(muet, 4), 0);
  ASSERT_EQ(getsockname(muet, reinterpret_cast<sockaddr*>(&a), &la), 0);
  const int port_muet = ntohs(a.sin_port);
  const std::string octets = contenu(3000);
  const std::string tenu = "SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_ETAT = 1 AND SPF_NOM = 'ARRET2'";
  const struct {
    const char* nom;
    int port;
    std::function<bool()> attente;  // the sender waits on the partner
    bool marque;
  } cas[] = {
      {"ARRET1", port_muet,
       [&] {
         pollfd pf{muet, POLLIN, 0};
         return poll(&pf, 1, 0) > 0;
       },
       false},
      {"ARRET2", relais.port, [&] { return relais.atteint("C008") && env.q(tenu) == "1\n"; }, true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const int e = ligne(c.port, c.nom, octets);
    const std::string es = std::to_string(e);
    if (c.marque) relais.regle("C008", "retient");
    const auto debut = std::chrono::steady_clock::now();
    {
      reptest::Arret arret;
      std::thread arreteur([&] {
        envoitue::attend(c.attente, 20s);
        std::this_thread::sleep_for(500ms);  // well into the wait
        arret.demande();
      });
      EXPECT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
      arreteur.join();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 10s);
    EXPECT_TRUE(resultat(e).empty()) << env.q("SELECT S_LIBELLE FROM S_PRESPESIT WHERE E_ID = " + es);
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_PI13 <> 0, E_ENVOI FROM E_PRESPESIT WHERE E_ID = " + es),
              c.marque ? "0\t1\t1\n" : "0\t0\t0\n");
    relais.regle("", "passe");
    env.q("UPDATE E_PRESPESIT SET E_PORTIP = '" + std::to_string(relais.port) + "' WHERE E_ID = " + es);
    ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
    const auto r = resultat(e);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "1") << r[2];
    EXPECT_EQ(r[2], c.marque ? formate_texte(hubtest::texte("Msg_Pst_DejaRecu"), {relais.pi13()})
                             : std::string(hubtest::texte("Msg_FicEmis")));
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = " + lit(c.nom)), "1\n");
    const std::string d = depose(c.nom);
    EXPECT_TRUE(d == octets) << d.size() << " bytes deposited";
  }
  close(muet);
}

}  // namespace

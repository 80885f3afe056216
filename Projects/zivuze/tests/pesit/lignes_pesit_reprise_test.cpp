// PRESPESIT rows whose sending ends at an unknown moment: the engine (a
// child of this process with a connection of its own) is killed while a
// relay holds it at a chosen FPDU, then the row runs again in this process.
// The servers are the real zavodevid (its received files collected by
// COLZAVODEVID and appended by PRESFIC to one file) and the PeSIT peer
// written from the standard (pair_pesit.py), which counts the files it
// took. A file is never taken twice without the row saying so.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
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
using envoitue::Programme;
using envoitue::Relais;

std::string contenu(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26 + (i / 1000) % 5);
  return s;
}

// The peer written from the standard, with its scenario.
const fs::path& scenario_vide(const fs::path& d) {
  fs::create_directories(d);
  hubtest::write_file(d / "scenario", "{}");
  return d;
}
struct Pair : Programme {
  explicit Pair(const fs::path& d)
      : Programme(scenario_vide(d), {PAIR_PESIT, (d / "scenario").string(), (d / "journal").string()}) {}
  void scenario(const std::string& json) const { hubtest::write_file(dir / "scenario", json); }
  // Files taken: one line each.
  int livres() const {
    const std::string t = hubtest::read_file(dir / "scenario.livres");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  std::string journal() const { return hubtest::read_file(dir / "journal"); }
};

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
    // The identifier went on the row before the CREATE.
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_PI13, E_PI12 FROM E_PRESPESIT WHERE E_ID = " + std::to_string(e)),
              "0\t" + relais.pi13() + "\t" + nom + "\n");
    relais.regle("", "passe");
    ASSERT_EQ(entree_PRESPESIT(env.num()), 1) << env.err();
    const auto r = resultat(e);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "1");
    EXPECT_EQ(r[2], formate_texte(hubtest::texte("Msg_Pst_DejaRecu"), {relais.pi13()}));
    EXPECT_EQ(env.q("SELECT COUNT(*), MAX(SPF_ID_TRANS) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = " + lit(nom)),
              "1\t" + relais.pi13() + "\n");
    const std::string d = depose(nom);
    EXPECT_TRUE(d == octets) << d.size() << " bytes deposited";
  }
}

// The same moments with the peer written from the standard: it answers the
// restart of a transfer it took with diagnostic 250 and takes nothing more.
// A peer that cannot say (it refuses the restart, or takes it as new) gets
// the file again: the row says so with a warning, which the orchestrator
// turns into an alert.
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
      {MOMENTS[0], R"({"reprise": "refuse"})", "3", 2},
      {MOMENTS[2], R"({"reprise": "nouveau"})", "3", 2},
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
    if (std::string(k.resultat) == "3") {
      EXPECT_EQ(r[1], "80003");
      EXPECT_TRUE(contient(r[2], "pu dire")) << r[2];
    }
    EXPECT_TRUE(contient(pair.journal(), "REPRISE " + relais.pi13() + " " + nom)) << pair.journal();
    EXPECT_EQ(pair.livres(), k.livres);
  }
}

// Killed before the data went (the CREATE's answer held back) or after a
// sync point (its acknowledgement held back): the server has no complete
// file. After a sync point the transfer resumes there and the row is a
// success; before any, zavodevid can only refuse the restart (no restart
// context), so the file goes again as a new transfer and the row warns.
// Either way zavodevid takes it once, whole.
TEST_F(EnvoiRepris, TueAvantLaFinLeFichierArriveUneFois) {
  const Relais relais(env.dir() / "relais", p.port_tcp);
  const struct {
    const char* code;
    const char* nom;
    const char* resultat;
  } cas[] = {{"C011", "AVANTDONNEES", "3"}, {"C003", "APRESPOINT", "1"}};
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    const std::string octets = contenu(6000);
    const int e = ligne(relais.port, k.nom, octets);
    relais.regle(k.code, "retient");
    ASSERT_TRUE(tue_pendant_envoi([&] { return relais.atteint(k.code); }));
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

}  // namespace

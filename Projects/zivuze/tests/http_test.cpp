// HTTP collector, HTTP sender and web-service call against the private
// MariaDB server and a real HTTPS server started by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "activite.h"
#include "banque.h"
#include "horodate.h"
#include "http.h"
#include "repertoires_env.h"
#include "serveur_https.h"
#include "soap.h"
#include "travail.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.pret());
    ASSERT_TRUE(env.demarre()) << env.err();
    fs::create_symlink(hubtest::bin_dir() / "libhttp.so", env.bin() / "libhttp.so");
    // The test authority is the one the engine trusts.
    std::ofstream(env.dir() / (env.nom() + ".cnf"), std::ios::app)
        << "HttpAC=" << hubtest::certificats_https().ac().string() << "\r\n";
    fic = env.stocke("<facture>données</facture>");
  }
  void TearDown() override {
    reset_http();
    TPS_horloge_reelle();
  }
  std::vector<std::string> resultat(const std::string& table, int e, const std::string& cols) {
    return env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE, IFNULL(FIC_ID, 'NULL')" +
                     (cols.empty() ? "" : ", " + cols) + " FROM " + table + " WHERE E_ID = " +
                     std::to_string(e));
  }
  size_t nb_requetes() const { return srv.journal().size(); }
  // A work file of this engine's run in RepTmp.
  fs::path travail(const std::string& prefixe, const std::string& extension) const {
    return fichier_travail_moteur(prefixe, env.num(), extension);
  }

  hubtest::ServeurHttps srv;
  EnvRep env;
  int fic = 0;
};

// ------------------------------------------------------------------ COLHTTP

TEST_F(Http, ColhttpTelecharge) {
  hubtest::write_file(srv.fichier("releve.txt"), "RELEVE\r\n");
  const reptest::Valeurs base = {{"E_URL", lit(srv.url("/chemin-ignore"))}, {"E_LOGIN", "'jean'"},
                                 {"E_PASSWORD", "'s3cret'"}, {"E_URI", "'fichiers/releve.txt'"},
                                 {"E_METHODEHTTP", "'GET'"}, {"E_PARAM1", "'n&m'"},
                                 {"E_VAL1", lit("a b/+")}, {"E_PARAM2", "'k'"}, {"E_VAL2", "'v'"},
                                 {"E_PARAM4", "'ignore'"}, {"E_VAL4", "'x'"}};
  // Another engine under the same number, sharing RepTmp, downloads into
  // the name the number alone would give: its file is never touched.
  const fs::path voisin = env.tmp() / ("colhttp-" + std::to_string(env.num()) + ".dat");
  hubtest::write_file(voisin, "AUTRE MOTEUR");
  const int e1 = env.entree("E_COLHTTP", base);
  const int e2 = env.entree("E_COLHTTP", base);  // the same request again: made once
  // The same request for another flux step is that step's own: made again.
  const int e3 = env.entree("E_COLHTTP", base, 0, 2);
  ASSERT_EQ(entree_COLHTTP(env.num()), 2) << env.err();
  const auto r = resultat("S_COLHTTP", e1, "S_NOMFIC, S_TAILFIC");
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0], "1");
  EXPECT_EQ(r[2], texte("Msg_FicRecu"));
  EXPECT_EQ(env.contenu(std::stoi(r[3])), "RELEVE\r\n");
  EXPECT_EQ(r[4], "releve.txt?n%26m=a%20b%2F%2B&k=v");
  EXPECT_EQ(r[5], "8");
  // The work copy does not stay once the file is stored.
  EXPECT_FALSE(fs::exists(travail("colhttp", "dat")));
  EXPECT_EQ(hubtest::read_file(voisin), "AUTRE MOTEUR");
  EXPECT_TRUE(resultat("S_COLHTTP", e2, "").empty());
  const auto r3 = resultat("S_COLHTTP", e3, "");
  ASSERT_FALSE(r3.empty());
  EXPECT_EQ(r3[0], "1");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLHTTP WHERE E_ETATTRAIT = 1"), "3\n");
  const auto j = srv.journal();
  ASSERT_EQ(j.size(), 2u);
  // Credentials as an authorization header, never in the URL.
  EXPECT_TRUE(contient(j[0], "\"chemin\": \"/fichiers/releve.txt?n%26m=a%20b%2F%2B&k=v\"")) << j[0];
  EXPECT_TRUE(contient(j[0], "\"authorization\": \"Basic amVhbjpzM2NyZXQ=\""));
  EXPECT_FALSE(contient(env.err(), "s3cret"));
}

TEST_F(Http, ColhttpErreurs) {
  const struct {
    std::string uri, methode;
    size_t requetes;
    std::string libelle;
  } cas[] = {
      {"fichiers/absent", "GET", 3, formate_texte(texte("Err_HTTP_Connexion"), {"404"})},
      {"statut/500", "POST", 3, formate_texte(texte("Err_HTTP_Connexion"), {"500"})},
      {"fichiers/x", "DELETE", 0, formate_texte(texte("Err_HTTP_Methode"), {"DELETE"})},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.uri);
    const size_t avant = nb_requetes();
    hubtest::write_file(travail("colhttp", "dat"), "ANCIEN");
    const int e = env.entree("E_COLHTTP", {{"E_URL", lit(srv.url())}, {"E_URI", lit(c.uri)},
                                           {"E_METHODEHTTP", lit(c.methode)}});
    ASSERT_EQ(entree_COLHTTP(env.num()), 1) << env.err();
    EXPECT_EQ(resultat("S_COLHTTP", e, ""), (std::vector<std::string>{"4", "76002", c.libelle, "NULL"}));
    EXPECT_EQ(nb_requetes() - avant, c.requetes);
    EXPECT_FALSE(fs::exists(travail("colhttp", "dat")));
  }
}

// An answer whose length the server states two ways cannot be trusted
// (two different Content-Length values, or one beside Transfer-Encoding):
// it is refused, nothing is stored. The same length given twice, or a
// chunked answer alone, is taken.
TEST_F(Http, ColhttpCadrageContradictoireRefuse) {
  const struct {
    const char* cas;
    bool refuse;
  } cas[] = {{"deux", true},          {"deux-inverse", true}, {"liste", true},       {"chunked", true},
             {"chunked-avant", true}, {"memes", false},       {"liste-memes", false}, {"chunked-seul", false}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    const std::string avant = env.q("SELECT COUNT(*) FROM FICHIER");
    const int e = env.entree("E_COLHTTP", {{"E_URL", lit(srv.url())}, {"E_URI", lit(std::string("cadrage/") + c.cas)},
                                           {"E_METHODEHTTP", "'GET'"}});
    ASSERT_EQ(entree_COLHTTP(env.num()), 1) << env.err();
    const auto r = resultat("S_COLHTTP", e, "");
    ASSERT_EQ(r.size(), 4u);
    if (c.refuse) {
      EXPECT_EQ(r[0] + " " + r[1], "4 76002") << r[2];
      EXPECT_TRUE(contient(r[2], "Content-Length")) << r[2];
      EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), avant);
    } else {
      EXPECT_EQ(r[0], "1") << r[2];
      EXPECT_EQ(env.contenu(std::stoi(r[3])), "123456789");
    }
    EXPECT_FALSE(fs::exists(travail("colhttp", "dat")));
  }
}

TEST_F(Http, ColhttpServeurMuetDelaiDesReglages) {
  // A server that never answers holds each attempt only HttpDelai seconds,
  // and the row says so.
  std::ofstream(env.dir() / (env.nom() + ".cnf"), std::ios::app) << "HttpDelai=1\r\n";
  const int e = env.entree("E_COLHTTP", {{"E_URL", lit(srv.url())}, {"E_URI", "'lent/8'"}, {"E_METHODEHTTP", "'GET'"}});
  const auto debut = std::chrono::steady_clock::now();
  ASSERT_EQ(entree_COLHTTP(env.num()), 1) << env.err();
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(20));
  const auto r = resultat("S_COLHTTP", e, "");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0] + " " + r[1], "4 76002");
  EXPECT_TRUE(contient(r[2], "d\xe9lai d\xe9pass\xe9 (1 s sans r\xe9ponse)")) << r[2];
}

TEST_F(Http, ColhttpServeurQuiEgrenePlafonneParHttpDelaiMax) {
  // A byte every half second never leaves the server silent for HttpDelai;
  // the whole request is still bounded, and the row says by what.
  std::ofstream(env.dir() / (env.nom() + ".cnf"), std::ios::app) << "HttpDelai=2\r\nHttpDelaiMax=1\r\n";
  const int e = env.entree("E_COLHTTP", {{"E_URL", lit(srv.url())}, {"E_URI", "'goutte/30'"}, {"E_METHODEHTTP", "'GET'"}});
  const auto debut = std::chrono::steady_clock::now();
  ASSERT_EQ(entree_COLHTTP(env.num()), 1) << env.err();
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(25));
  const auto r = resultat("S_COLHTTP", e, "");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0] + " " + r[1], "4 76002");
  EXPECT_TRUE(contient(r[2], "d\xe9lai d\xe9pass\xe9 (1 s) : ")) << r[2];
}

// The collector tells the server nothing once it has the body: killed
// while it stores the download (its input row's done mark held by a lock
// of the test), it leaves nothing, and the next run downloads the file
// again and stores it once.
TEST_F(Http, ColhttpTueAvantSonCommitStockeUneFois) {
  hubtest::write_file(srv.fichier("releve.txt"), "RELEVE 7\r\n");
  const int e = env.entree("E_COLHTTP", {{"E_URL", lit(srv.url())}, {"E_URI", "'fichiers/releve.txt'"},
                                         {"E_METHODEHTTP", "'GET'"}});
  const std::string stockes = "SELECT COUNT(*) FROM S_COLHTTP WHERE E_ID = " + std::to_string(e);
  const std::string fichiers = env.q("SELECT COUNT(*) FROM FICHIER");
  // The engine started again trusts the test authority too.
  const std::string ac = "HttpAC=" + hubtest::certificats_https().ac().string() + "\r\n";
  env.arrete();
  ASSERT_TRUE(env.attend_instance_libre());
  int statut = 0;
  {
    reptest::VerrouTenu verrou(env, "SELECT E_ID FROM E_COLHTTP FOR UPDATE", "UPDATE E_COLHTTP");
    const pid_t pid = verrou.tenu() ? fork() : -1;
    if (pid == 0) _exit(env.demarre(0, ac) && entree_COLHTTP(env.num()) == 1 ? 0 : 3);
    const bool bloque = pid > 0 && verrou.bloques(1);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &statut, 0);
    }
    verrou.coupe_les_attentes();
    ASSERT_TRUE(verrou.tenu() && bloque) << env.err();
  }
  ASSERT_TRUE(WIFSIGNALED(statut) && WTERMSIG(statut) == SIGKILL) << statut;
  EXPECT_EQ(env.q(stockes), "0\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), fichiers);
  // Killed on its way to store what it downloaded.
  EXPECT_EQ(nb_requetes(), 1u);
  ASSERT_TRUE(env.attend_instance_libre());
  ASSERT_TRUE(env.demarre(0, ac)) << env.err();
  ASSERT_EQ(entree_COLHTTP(env.num()), 1) << env.err();
  const auto r = resultat("S_COLHTTP", e, "");
  ASSERT_EQ(r.size(), 4u);
  ASSERT_EQ(r[0], "1") << r[2];
  EXPECT_EQ(env.contenu(std::stoi(r[3])), "RELEVE 7\r\n");
  EXPECT_EQ(env.q(stockes), "1\n");
  EXPECT_EQ(nb_requetes(), 2u);
}

TEST_F(Http, ColhttpCorpsSansFinPlafonneParHttpTailleMax) {
  // An answer without a length that goes on past HttpTailleMax is cut off:
  // the row says so and nothing is stored nor left in RepTmp.
  std::ofstream(env.dir() / (env.nom() + ".cnf"), std::ios::app) << "HttpTailleMax=100000\r\n";
  const std::string avant = env.q("SELECT COUNT(*) FROM FICHIER");
  const int e = env.entree("E_COLHTTP", {{"E_URL", lit(srv.url())}, {"E_URI", "'flux/3000000'"}, {"E_METHODEHTTP", "'GET'"}});
  ASSERT_EQ(entree_COLHTTP(env.num()), 1) << env.err();
  const auto r = resultat("S_COLHTTP", e, "");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0] + " " + r[1] + " " + r[3], "4 76002 NULL");
  EXPECT_TRUE(contient(r[2], "100000 octets")) << r[2];
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), avant);
  EXPECT_FALSE(fs::exists(travail("colhttp", "dat")));
  // Under the bound the same answer is stored whole.
  const int petit = env.entree("E_COLHTTP", {{"E_URL", lit(srv.url())}, {"E_URI", "'flux/90000'"}, {"E_METHODEHTTP", "'GET'"}});
  ASSERT_EQ(entree_COLHTTP(env.num()), 1) << env.err();
  const auto p = resultat("S_COLHTTP", petit, "S_TAILFIC");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0] + " " + p[4], "1 90000") << p[2];
}

TEST_F(Http, ColhttpCertificatClientDuPartenaire) {
  hubtest::ServeurHttps exigeant(true);
  ASSERT_TRUE(exigeant.pret());
  hubtest::write_file(exigeant.fichier("a.txt"), "A");
  // The sending partner's certificate and key in the customer's bank.
  env.q("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'acme')");
  const fs::path banque = env.dir() / "acme" / "certificat";
  fs::create_directories(banque);
  const auto& c = hubtest::certificats_https();
  std::string id, id_cle, err;
  ASSERT_EQ(BANQUE_stocke_crt(banque.string(), c.client().string(), id, err), 0) << err;
  ASSERT_EQ(BANQUE_stocke_cle(banque.string(), c.cle_client().string(), hubtest::CertificatsHttps::PHRASE, id, id_cle,
                              err), 0) << err;
  env.q("INSERT INTO CERTIFICAT (CRT_ID, CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE, CRT_FORMAT) VALUES (10, 1, 7, '" + id +
        "', 65, 1)");
  env.q("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_PWD, KEY_CRT_ID) VALUES (1, 7, '" + id_cle + "', " +
        lit(hubtest::CertificatsHttps::PHRASE) + ", 10)");
  const reptest::Valeurs v = {{"E_URL", lit(exigeant.url())}, {"E_URI", "'fichiers/a.txt'"},
                              {"E_METHODEHTTP", "'GET'"}};
  auto avec = v;
  avec.push_back({"PAR_EMET_ID", "7"});
  avec.push_back({"E_PARAM1", "'partenaire'"});  // not the same request twice
  avec.push_back({"E_VAL1", "'7'"});
  const int sans = env.entree("E_COLHTTP", v);
  const int partenaire = env.entree("E_COLHTTP", avec);
  ASSERT_EQ(entree_COLHTTP(env.num()), 2) << env.err();
  EXPECT_EQ(resultat("S_COLHTTP", sans, "")[1], "76002");
  EXPECT_EQ(resultat("S_COLHTTP", partenaire, "")[0], "1");
  const auto j = exigeant.journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_TRUE(contient(j[0], "\"client\": \"commonName=client-essai\"")) << j[0];
}

// ------------------------------------------------------------------ PRESHTTP

TEST_F(Http, Preshttp) {
  const struct {
    std::string uri, methode, type, param, val;
    std::vector<std::string> attendu;  // S_RESULT, S_NUMERR, S_LIBELLE, FIC_ID
    std::string entete;                // in the request recorded, "" for none
  } cas[] = {
      {"depot", "PUT", "xml", "", "", {"1", "0", texte("Msg_Ftp_Depot"), "F"}, "\"content-type\": \"text/xml\""},
      {"depot", "POST", "plain", "document", "facture-#{DATECOUR,SSAA}.xml",
       {"1", "0", texte("Msg_Ftp_Depot"), "F"}, "multipart/form-data"},
      {"statut/201", "PUT", "xml", "", "",
       {"4", "76002", formate_texte(texte("Err_HTTP_Connexion"), {"201"}) + " : " + texte("Err_HTTP_ReponseNonProbante"),
        "NULL"},
       "PUT"},
      {"depot", "PATCH", "xml", "", "", {"4", "76002", formate_texte(texte("Err_HTTP_Methode"), {"PATCH"}), "NULL"}, ""},
      {"depot", "POST", "xml", "", "", {"4", "76002", texte("Err_HTTP_PartieVide"), "NULL"}, ""},
      {"depot", "POST", "xml", "document", "../hors.xml",
       {"4", "77003", formate_texte(texte("Err_HTTP_NomLocal"), {"../hors.xml"}), "NULL"}, ""},
      // A line break in a header's value: refused, nothing sent.
      {"depot", "PUT", "xml\r\nX-Injecte: 1", "", "",
       {"4", "76002", formate_texte(texte("Err_HTTP_ValeurEntete"), {"E_CONTENTTYPE"}), "NULL"}, ""},
      {"depot", "POST", "xml\r\nX-Injecte: 1", "document", "f.xml",
       {"4", "76002", formate_texte(texte("Err_HTTP_ValeurEntete"), {"E_CONTENTTYPE"}), "NULL"}, ""},
  };
  // Another engine sharing RepTmp writes its own copy under the fixed
  // name: neither copy is taken for the other.
  hubtest::write_file(env.tmp() / "POST_VLO", "AUTRE MOTEUR");
  for (const auto& c : cas) {
    SCOPED_TRACE(c.methode + " " + c.uri + " " + c.param);
    const size_t avant = nb_requetes();
    const int e = env.entree("E_PRESHTTP", {{"E_URL", lit(srv.url())}, {"E_URI", lit(c.uri)},
                                            {"E_METHODEHTTP", lit(c.methode)}, {"E_CONTENTTYPE", lit(c.type)},
                                            {"E_PARAM", lit(c.param)}, {"E_VAL", lit(c.val)}},
                             fic);
    ASSERT_EQ(entree_PRESHTTP(env.num()), 1) << env.err();
    auto attendu = c.attendu;
    if (attendu[3] == "F") attendu[3] = std::to_string(fic);
    EXPECT_EQ(resultat("S_PRESHTTP", e, ""), attendu);
    const auto j = srv.journal();
    EXPECT_EQ(j.size() - avant, c.entete.empty() ? 0u : 1u);
    if (!c.entete.empty()) {
      EXPECT_TRUE(contient(j.back(), c.entete)) << j.back();
      EXPECT_TRUE(contient(srv.corps(static_cast<int>(j.size())), "<facture>données</facture>"));
    }
  }
  EXPECT_TRUE(contient(srv.corps(2), "name=\"document\"; filename=\"facture-20"));
  EXPECT_EQ(hubtest::read_file(env.tmp() / "POST_VLO"), "AUTRE MOTEUR");
  fs::remove(env.tmp() / "POST_VLO");
  // No local copy left behind (the run's reservation of its mark aside).
  EXPECT_EQ(std::distance(fs::directory_iterator(env.tmp()), fs::directory_iterator()),
            std::count_if(fs::directory_iterator(env.tmp()), fs::directory_iterator(),
                          [](const fs::directory_entry& d) {
                            const std::string n = d.path().filename().string();
                            return n.rfind("http.server", 0) == 0 || n.rfind("zivuze-", 0) == 0;
                          }));
}

// A server that takes the whole request and closes without an answer, or
// answers anything but a refusal of it (4xx): a 5xx, or that it took it
// with a status other than 200: the row says the file may have been
// delivered (the service may have been called) and records it, so that no
// backup step sends it; a server that refuses it leaves no such record.
TEST_F(Http, ReponsePerdueApresLaRequeteEntiere) {
  const struct {
    const char* table;
    const char* uri;
    const char* methode;
    const char* texte;  // after the message, "" for none
    const char* envoi;  // E_ENVOI after the row
  } cas[] = {
      {"E_PRESHTTP", "coupe/depot", "PUT", "Err_HTTP_IssueInconnue", "2"},
      {"E_APPELWS", "coupe/appel", "POST", "Err_HTTP_AppelIssueInconnue", "2"},
      // A 5xx does not say the origin server did not take it (a gateway's
      // 502 says nothing of it at all): only a refusal (4xx) does.
      {"E_PRESHTTP", "statut/500", "PUT", "Err_HTTP_ReponseNonProbante", "2"},
      {"E_APPELWS", "statut/500", "POST", "Err_HTTP_AppelReponseNonProbante", "2"},
      {"E_PRESHTTP", "statut/502", "PUT", "Err_HTTP_ReponseNonProbante", "2"},
      {"E_APPELWS", "statut/502", "POST", "Err_HTTP_AppelReponseNonProbante", "2"},
      {"E_PRESHTTP", "statut/404", "PUT", "", "0"},
      {"E_APPELWS", "statut/404", "POST", "", "0"},
      // Answers that say the request was taken, though not with 200.
      {"E_PRESHTTP", "statut/202", "PUT", "Err_HTTP_ReponseNonProbante", "2"},
      {"E_APPELWS", "statut/202", "POST", "Err_HTTP_AppelReponseNonProbante", "2"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(std::string(c.table) + " " + c.uri);
    const bool ws = std::string(c.table) == "E_APPELWS";
    reptest::Valeurs v = {{"E_URL", lit(srv.url())}, {"E_URI", lit(c.uri)}, {"E_METHODEHTTP", lit(c.methode)},
                          {"E_CONTENTTYPE", lit(ws ? "text/xml" : "xml")}};
    if (ws) v.insert(v.end(), {{"E_TIMEOUTWS", "'-1'"}, {"E_CODTRAIT", "'0'"}});
    const size_t avant = nb_requetes();
    const int e = env.entree(c.table, v, fic);
    ASSERT_EQ(ws ? entree_APPELWS(env.num()) : entree_PRESHTTP(env.num()), 1) << env.err();
    EXPECT_EQ(nb_requetes() - avant, 1u);
    const std::string sortie = std::string("S_") + (c.table + 2);
    const auto r = resultat(sortie, e, "");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0] + "\t" + r[1], "4\t76002");
    if (*c.texte) EXPECT_TRUE(r[2].ends_with(std::string(" : ") + texte(c.texte))) << r[2];
    EXPECT_EQ(env.q(std::string("SELECT E_ETATTRAIT, E_ENVOI FROM ") + c.table + " WHERE E_ID = " + std::to_string(e)),
              std::string("1\t") + c.envoi + "\n");
  }
}

// A web-service call whose request left whole and whose answer is lost, or
// is no refusal (a 503), is not made again, even while E_TIMEOUTWS asks
// that failed calls be repeated: the service may have acted on it. A GET
// whose server cannot be reached never left: it is repeated as any failed
// call, and its row does not say the service may have been called.
TEST_F(Http, AppelPerduJamaisRepete) {
  const std::string ferme = "https://127.0.0.1:" + std::to_string(hubtest::free_port());
  const struct {
    const char* methode;
    std::string url, uri, timeoutws;
    std::size_t requetes;  // the server got
    const char* envoi;     // E_ENVOI after the row
    const char* suite;     // key of the text the row ends with (null: none)
  } cas[] = {
      {"GET", srv.url(), "coupe/get", "0", 1, "2", "Err_HTTP_AppelIssueInconnue"},
      {"POST", srv.url(), "coupe/post", "0", 1, "2", "Err_HTTP_AppelIssueInconnue"},
      {"GET", srv.url(), "statut/503", "0", 1, "2", "Err_HTTP_AppelReponseNonProbante"},
      {"GET", ferme, "x", "-1", 0, "0", nullptr},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(std::string(c.methode) + " " + c.url + "/" + c.uri);
    const size_t avant = nb_requetes();
    const int e = env.entree("E_APPELWS", {{"E_URL", lit(c.url)}, {"E_URI", lit(c.uri)},
                                           {"E_METHODEHTTP", lit(c.methode)}, {"E_CONTENTTYPE", "'text/xml'"},
                                           {"E_TIMEOUTWS", lit(c.timeoutws)}, {"E_CODTRAIT", "'0'"}},
                             fic);
    ASSERT_EQ(entree_APPELWS(env.num()), 1) << env.err();
    EXPECT_EQ(nb_requetes() - avant, c.requetes);
    const auto r = resultat("S_APPELWS", e, "");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0] + "\t" + r[1], "4\t76002");
    if (c.suite) EXPECT_TRUE(r[2].ends_with(std::string(" : ") + texte(c.suite))) << r[2];
    else EXPECT_FALSE(contient(r[2], texte("Err_HTTP_AppelIssueInconnue"))) << r[2];
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_APPELWS WHERE E_ID = " + std::to_string(e)),
              std::string("1\t") + c.envoi + "\n");
  }
}

// ------------------------------------------------------------------ APPELWS

TEST_F(Http, AppelwsGetEtPost) {
  TPS_horloge_sommeil_instantane(true);
  const int get = env.entree("E_APPELWS", {{"E_URL", lit(srv.url())}, {"E_URI", "'/echo'"},
                                           {"E_METHODEHTTP", "'GET'"}, {"E_PARAM1", "'ref'"},
                                           {"E_VAL1", lit("A&B")}, {"E_CODTRAIT", "'0'"}});
  const int post = env.entree("E_APPELWS", {{"E_URL", lit(srv.url())}, {"E_URI", "'echo'"},
                                            {"E_URIRETOUR", "''"}, {"E_METHODEHTTP", "'POST'"},
                                            {"E_CONTENTTYPE", "'text/xml'"}, {"E_PARAM1", "'lot'"},
                                            {"E_VAL1", "'42'"}},
                              fic);
  // An engine of another base, rows of the same numbers, sharing RepTmp.
  const fs::path voisin = env.tmp() / ("POST_VLO0e_id" + std::to_string(post));
  hubtest::write_file(voisin, "AUTRE MOTEUR");
  ASSERT_EQ(entree_APPELWS(env.num()), 2) << env.err();
  auto r = resultat("S_APPELWS", get, "");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "1");
  EXPECT_EQ(r[2], texte("Msg_HTTP_WebServiceConsomme"));
  EXPECT_EQ(env.contenu(std::stoi(r[3])), "ref=A%26B");
  r = resultat("S_APPELWS", post, "");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "1");
  const std::string reponse = env.contenu(std::stoi(r[3]));
  EXPECT_TRUE(contient(reponse, "name=\"EntryID\"\r\n\r\n" + std::to_string(post)));
  EXPECT_TRUE(contient(reponse, "name=\"lot\"\r\n\r\n42"));
  EXPECT_TRUE(contient(reponse, "filename=\"POST_VLO0e_id" + std::to_string(post) + "\""));
  EXPECT_EQ(hubtest::read_file(voisin), "AUTRE MOTEUR");
  EXPECT_TRUE(contient(reponse, "<facture>données</facture>"));
  EXPECT_EQ(env.q("SELECT E_CODTRAIT, E_ETATTRAIT FROM E_APPELWS ORDER BY E_ID"), "1\t1\n1\t1\n");
  // Work files gone, the answers stored.
  EXPECT_FALSE(fs::exists(env.tmp() / ("appelws-suiv0e_id" + std::to_string(get) + "-" + marque_travail(env.num()) +
                                       ".dat")));
  EXPECT_FALSE(fs::exists(travail("appelws", "")));
}

TEST_F(Http, AppelwsSoapEtCommande) {
  const fs::path modele = env.dir() / "modele.xml";
  hubtest::write_file(modele,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "xmlns:f=\"urn:factures\"><soap:Body><f:Depose><f:EntryID/><f:ReturnURI/>"
                      "<f:Document>a remplacer</f:Document></f:Depose></soap:Body></soap:Envelope>\n");
  const std::string res = (env.tmp() / "res.ini").string();
  const std::string copie = (env.dir() / "copie.xml").string();
  const std::string cmd = "cp #{FICIN} " + copie + " && printf '[specif]\\ncod_err=0\\nemet=EMETTEUR\\n"
                          "dest=DEST\\nref=#{DATECOUR,SSAA}\\ndon_app_1=" + std::string(60, 'x') + "\\n' > #{FICRES}";
  const reptest::Valeurs soap = {{"E_URL", lit(srv.url())}, {"E_URI", "'echo'"},
                                 {"E_METHODEHTTP", "'SOAP'"}, {"E_METHODEWS", "'urn:factures#Depose'"},
                                 {"E_WSDL", lit(modele.string())}, {"E_ENCODAGE", "'3'"},
                                 {"E_CONTENTTYPE", "'text/xml; charset=utf-8'"},
                                 {"E_URIRETOUR", "''"}, {"E_PARAM1", "'Document'"}, {"E_VAL1", "''"},
                                 {"E_CMD", lit(cmd)}, {"E_MODE", "'1'"}, {"E_FICRES", lit(res)},
                                 {"E_CODTRAIT", "'0'"}};
  const int e = env.entree("E_APPELWS", soap, fic);
  TPS_horloge_sommeil_instantane(true);
  ASSERT_EQ(entree_APPELWS(env.num()), 1) << env.err();
  const auto r = resultat("S_APPELWS", e, "S_EMET, S_DEST, IFNULL(S_OBJ, 'NULL'), S_REF, S_DON_APP_1");
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3),
            (std::vector<std::string>{"1", "0", texte("Msg_HTTP_WebServiceEtCmdOK")}));
  EXPECT_EQ(r[3], std::to_string(fic));  // no output file: the row's own file
  EXPECT_EQ(r[4], "EMETTEUR");
  EXPECT_EQ(r[5], "DEST");
  EXPECT_EQ(r[6], "NULL");
  EXPECT_EQ(r[7], TPS_horodate().substr(0, 4));  // the command's own macro
  EXPECT_EQ(r[8], std::string(51, 'x'));
  // The request sent: valid XML with the row's values and the file in base64.
  const auto j = srv.journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_TRUE(contient(j[0], "\"soapaction\": \"\\\"urn:factures#Depose\\\"\""));
  const fs::path envoi = env.dir() / "envoi.xml";
  hubtest::write_file(envoi, srv.corps(1));
  EXPECT_EQ(hubtest::run("xmllint --noout '" + envoi.string() + "'"), 0);
  const std::string corps = srv.corps(1);
  EXPECT_TRUE(contient(corps, "<f:EntryID>" + std::to_string(e) + "</f:EntryID>"));
  EXPECT_TRUE(contient(corps, "<f:Document>" + base64_lignes("<facture>données</facture>") + "</f:Document>"));
  // The command read the answer itself, kept as received.
  EXPECT_EQ(hubtest::read_file(copie), corps);
}

TEST(SoapBase64, LignesDe64) {
  const std::string b = base64_lignes(std::string(100, 'z'));
  EXPECT_EQ(b.size(), 136u + 4u);
  EXPECT_EQ(b.substr(64, 2), "\r\n");
  EXPECT_EQ(b.substr(130, 2), "\r\n");
  EXPECT_NE(b.substr(b.size() - 2), "\r\n");
}

TEST_F(Http, AppelwsDiffere) {
  TPS_horloge_sommeil_instantane(true);
  const int attend = env.entree("E_APPELWS", {{"E_URL", lit(srv.url())}, {"E_URI", "'echo'"},
                                              {"E_METHODEHTTP", "'GET'"}, {"E_URIRETOUR", "'/retour'"},
                                              {"E_SORTDIFF", "'10'"}, {"E_CODTRAIT", "'0'"}},
                                fic);
  const int depasse = env.entree("E_APPELWS", {{"E_URL", lit(srv.url())}, {"E_METHODEHTTP", "'GET'"},
                                               {"E_DATEMAXDIF", "'2020-01-01 10:00:00'"},
                                               {"E_CODTRAIT", "'1'"}});
  ASSERT_EQ(entree_APPELWS(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_APPELWS", depasse, ""),
            (std::vector<std::string>{"4", "70100", texte("Err_HTTP_TimeOutSortieDifferee"), "NULL"}));
  EXPECT_TRUE(resultat("S_APPELWS", attend, "").empty());
  const auto l = env.ligne("SELECT E_CODTRAIT, E_DATEMAXDIF, E_ETATTRAIT FROM E_APPELWS WHERE E_ID = " +
                           std::to_string(attend));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "1");
  EXPECT_EQ(l[2], "0");
  int64_t limite = 0, maintenant = 0;
  ASSERT_EQ(DATE_secondes(l[1].c_str(), &limite), 0) << l[1];
  DATE_secondes_maintenant(&maintenant);
  EXPECT_NEAR(static_cast<double>(limite - maintenant), 600.0, 30.0);
  // Still waiting: nothing happens.
  ASSERT_EQ(entree_APPELWS(env.num()), 0) << env.err();
  EXPECT_EQ(nb_requetes(), 1u);
  // Released by the outside component: done without a new call.
  env.q("UPDATE E_APPELWS SET E_CODTRAIT = '4' WHERE E_ID = " + std::to_string(attend));
  ASSERT_EQ(entree_APPELWS(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_APPELWS", attend, ""),
            (std::vector<std::string>{"1", "0", texte("Msg_HTTP_WebServiceConsomme"), std::to_string(fic)}));
  EXPECT_EQ(nb_requetes(), 1u);
  // Replayed: called anew, it waits again for its answer, and only for it.
  env.q("UPDATE E_APPELWS SET E_ETATTRAIT = 0 WHERE E_ID = " + std::to_string(attend));
  ASSERT_EQ(entree_APPELWS(env.num()), 1) << env.err();
  EXPECT_EQ(nb_requetes(), 2u);
  EXPECT_EQ(env.q("SELECT E_CODTRAIT, E_DATEMAXDIF IS NOT NULL, E_ETATTRAIT FROM E_APPELWS WHERE E_ID = " +
                  std::to_string(attend)),
            "1\t1\t0\n");
  ASSERT_EQ(entree_APPELWS(env.num()), 0) << env.err();
  EXPECT_EQ(nb_requetes(), 2u);
}

TEST_F(Http, AppelwsErreurs) {
  TPS_horloge_sommeil_instantane(true);
  const fs::path modele = env.dir() / "sans-element.xml";
  hubtest::write_file(modele, "<a><EntryID/></a>");
  const fs::path avec_document = env.dir() / "document.xml";
  hubtest::write_file(avec_document, "<a><Document/></a>");
  // XML whose parse costs out of measure: a document type declaring
  // thousands of default attribute values for elements a, over 300 of them.
  auto defauts = [](int n) {
    std::string t = "<!DOCTYPE r [<!ATTLIST a";
    for (int k = 0; k < n; ++k) t += " d" + std::to_string(k) + " CDATA 'v'";
    t += ">]><r>";
    for (int k = 0; k < 300; ++k) t += "<a/>";
    return t + "</r>";
  };
  const fs::path modele_couteux = env.dir() / "couteux.xml";
  hubtest::write_file(modele_couteux, defauts(100));
  const int fic_couteux = env.stocke(defauts(5000));
  const std::string res = (env.tmp() / "res.ini").string();
  const struct {
    reptest::Valeurs valeurs;
    std::vector<std::string> attendu;  // S_RESULT, S_NUMERR, S_LIBELLE
    size_t requetes;
    int fichier = 0;  // the row's file when not the usual one
  } cas[] = {
      {{{"E_URI", "'echo'"}, {"E_METHODEHTTP", "'PUT'"}},
       {"4", "76002", formate_texte(texte("Err_HTTP_Methode"), {"PUT"})}, 0},
      // A 500 after the call: the service may have acted on it.
      {{{"E_URI", "'statut/500'"}, {"E_METHODEHTTP", "'GET'"}, {"E_TIMEOUTWS", "'-1'"}},
       {"4", "76002", formate_texte(texte("Err_HTTP_Connexion"), {"500"}) + " : " + texte("Err_HTTP_AppelReponseNonProbante")},
       1},
      {{{"E_URI", "'echo'"}, {"E_METHODEHTTP", "'SOAP'"}, {"E_CONTENTTYPE", "'text/xml'"},
        {"E_WSDL", lit(modele.string())}, {"E_PARAM1", "'Document'"}},
       {"4", "70100", formate_texte(texte("Err_HTTP_SOAP_Element"), {"Document", modele.string()})}, 0},
      {{{"E_URI", "'echo'"}, {"E_METHODEHTTP", "'SOAP'"}},
       {"4", "70100", texte("Err_HTTP_SOAP_AucunFichier")}, 0},
      // XML read within the bounds of outside XML: the row's file, and the
      // template.
      {{{"E_URI", "'echo'"}, {"E_METHODEHTTP", "'SOAP'"}, {"E_CONTENTTYPE", "'text/xml'"},
        {"E_WSDL", lit(avec_document.string())}, {"E_ENCODAGE", "'1'"}, {"E_PARAM1", "'Document'"}},
       {"4", "70100", formate_texte(texte("Err_HTTP_SOAP_FichierRefuse"), {texte("Err_Sign_XMLTropDeDefauts")})}, 0,
       fic_couteux},
      {{{"E_URI", "'echo'"}, {"E_METHODEHTTP", "'SOAP'"}, {"E_CONTENTTYPE", "'text/xml'"},
        {"E_WSDL", lit(modele_couteux.string())}, {"E_PARAM1", "'Document'"}},
       {"4", "70100",
        formate_texte(texte("Err_HTTP_SOAP_Modele"), {modele_couteux.string()}) + " : " +
            texte("Err_Sign_XMLTropDeDefauts")},
       0},
      {{{"E_URI", "'echo'"}, {"E_METHODEHTTP", "'GET'"}, {"E_CMD", lit("printf 'lib_err=x\\n' > #{FICRES}")},
        {"E_MODE", "'1'"}, {"E_FICRES", lit(res)}},
       {"2", "0", formate_texte(texte("Err_Trt_FichierIncorrect"), {res})}, 1},
      {{{"E_URI", "'echo'"}, {"E_METHODEHTTP", "'GET'"}, {"E_CMD", lit("printf '[specif]\\ncod_err=2\\n' > #{FICRES}")},
        {"E_MODE", "'1'"}, {"E_FICRES", lit(res)}},
       {"2", "0", texte("Err_Trt_Commande")}, 1},
      // A line break in a header's value: refused before anything is sent.
      {{{"E_URI", "'echo'"}, {"E_METHODEHTTP", "'SOAP'"}, {"E_WSDL", lit(avec_document.string())},
        {"E_PARAM1", "'Document'"}, {"E_CONTENTTYPE", "CONCAT('text/xml', CHAR(13), CHAR(10), 'X-Injecte: 1')"}},
       {"4", "70100", formate_texte(texte("Err_HTTP_ValeurEntete"), {"E_CONTENTTYPE"})}, 0},
      {{{"E_URI", "'echo'"}, {"E_METHODEHTTP", "'SOAP'"}, {"E_WSDL", lit(avec_document.string())},
        {"E_PARAM1", "'Document'"}, {"E_CONTENTTYPE", "'text/xml'"},
        {"E_METHODEWS", "CONCAT('urn:f#Depose', CHAR(10), 'X-Injecte: 1')"}},
       {"4", "70100", formate_texte(texte("Err_HTTP_ValeurEntete"), {"E_METHODEWS"})}, 0},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.attendu[2]);
    const size_t avant = nb_requetes();
    auto valeurs = c.valeurs;
    valeurs.push_back({"E_URL", lit(srv.url())});
    valeurs.push_back({"E_CODTRAIT", "'0'"});
    const int e = env.entree("E_APPELWS", valeurs, c.fichier ? c.fichier : fic);
    const auto debut = std::chrono::steady_clock::now();
    ASSERT_EQ(entree_APPELWS(env.num()), 1) << env.err();
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(10));
    const auto r = resultat("S_APPELWS", e, "");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3), c.attendu);
    EXPECT_EQ(nb_requetes() - avant, c.requetes);
  }
}

TEST_F(Http, AppelwsRepetitionsEtDelai) {
  TPS_horloge_sommeil_instantane(true);
  // A service that refuses the call is called again every 5 seconds until
  // 30 have passed (one answering 5xx may have acted: it is not called
  // again).
  const int e = env.entree("E_APPELWS", {{"E_URL", lit(srv.url())}, {"E_URI", "'statut/429'"},
                                         {"E_METHODEHTTP", "'GET'"}, {"E_TIMEOUTWS", "'30'"}});
  ASSERT_EQ(entree_APPELWS(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_APPELWS", e, "")[1], "76002");
  EXPECT_GE(nb_requetes(), 7u);
  EXPECT_LE(nb_requetes(), 8u);
  // A service that does not answer: the engine waits no longer than the
  // row's time-out and a few seconds.
  TPS_horloge_reelle();
  const int lent = env.entree("E_APPELWS", {{"E_URL", lit(srv.url())}, {"E_URI", "'lent/30'"},
                                            {"E_METHODEHTTP", "'GET'"}, {"E_TIMEOUTWS", "'2'"}});
  const auto debut = std::chrono::steady_clock::now();
  ASSERT_EQ(entree_APPELWS(env.num()), 1) << env.err();
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(2 + 5));
  const auto r = resultat("S_APPELWS", lent, "");
  EXPECT_EQ(r[1], "76002");
  // No answer: no status is made up for it.
  EXPECT_EQ(r[2].rfind(std::string(texte("Err_HTTP_SansReponse")) + " : ", 0), 0u) << r[2];
  EXPECT_FALSE(contient(r[2], "statut")) << r[2];
}

// A stop asked while a request waits (a server held by SIGSTOP, one that
// trickles its answer, the pause between two calls) ends it within
// seconds. A row whose request cannot be whole at the server stays pending
// and goes at the next run; one whose request went whole ends saying the
// server may have it; a collector keeps nothing.
TEST_F(Http, ArretPendantLaRequete) {
  // Without the stop, each request would end only at these limits.
  std::ofstream(env.dir() / (env.nom() + ".cnf"), std::ios::app) << "HttpDelaiMax=40\r\n";
  const reptest::Valeurs appel = {{"E_URL", lit(srv.url())}, {"E_CODTRAIT", "'0'"}};
  const struct {
    const char* nom;
    const char* table;
    reptest::Valeurs valeurs;
    bool serveur_arrete;
    const char* libelle;  // key of the text the error row ends with; null: the row stays pending
    std::function<int()> entree;
  } cas[] = {
      {"COLHTTP, serveur arrete", "E_COLHTTP", {{"E_URI", "'fichiers/x'"}, {"E_METHODEHTTP", "'GET'"}}, true, nullptr,
       [&] { return entree_COLHTTP(env.num()); }},
      {"COLHTTP, goutte a goutte", "E_COLHTTP", {{"E_URI", "'goutte/600'"}, {"E_METHODEHTTP", "'GET'"}}, false,
       nullptr, [&] { return entree_COLHTTP(env.num()); }},
      {"PRESHTTP, serveur arrete", "E_PRESHTTP", {{"E_URI", "'depot'"}, {"E_METHODEHTTP", "'PUT'"}}, true, nullptr,
       [&] { return entree_PRESHTTP(env.num()); }},
      {"PRESHTTP, corps parti", "E_PRESHTTP", {{"E_URI", "'goutte/600'"}, {"E_METHODEHTTP", "'PUT'"}}, false,
       "Err_HTTP_IssueInconnue", [&] { return entree_PRESHTTP(env.num()); }},
      {"APPELWS, serveur arrete", "E_APPELWS", {{"E_URI", "'echo'"}, {"E_METHODEHTTP", "'POST'"}}, true, nullptr,
       [&] { return entree_APPELWS(env.num()); }},
      {"APPELWS, requete partie", "E_APPELWS", {{"E_URI", "'goutte/600'"}, {"E_METHODEHTTP", "'GET'"}}, false,
       "Err_HTTP_AppelIssueInconnue", [&] { return entree_APPELWS(env.num()); }},
      {"APPELWS, pause entre deux appels", "E_APPELWS",
       {{"E_URI", "'statut/429'"}, {"E_METHODEHTTP", "'POST'"}, {"E_TIMEOUTWS", "'40'"}}, false, "Err_HTTP_Connexion",
       [&] { return entree_APPELWS(env.num()); }},
  };
  const std::string connectee = "ss -Htn state established '( dport = :" + std::to_string(srv.port()) + " )'";
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    reptest::Valeurs v = c.valeurs;
    v.insert(v.end(), appel.begin(), appel.end());
    if (std::string(c.table) != "E_APPELWS") v.pop_back();
    const int e = env.entree(c.table, v, std::string(c.table) == "E_COLHTTP" ? 0 : fic);
    const std::string sortie = std::string("S_") + (c.table + 2);
    const size_t avant = nb_requetes();
    const std::string fichiers = env.q("SELECT COUNT(*) FROM FICHIER");
    if (c.serveur_arrete) kill(srv.pid(), SIGSTOP);
    int n = -2;
    std::chrono::steady_clock::time_point demande{};
    {
      reptest::Arret arret;
      std::thread arreteur([&] {
        // The engine waits on the server: connected to the stopped one, or
        // its request recorded by the other.
        for (int i = 0; i < 2000; ++i) {
          std::string sortie_ss;
          if (c.serveur_arrete ? (hubtest::run(connectee, &sortie_ss), !sortie_ss.empty()) : nb_requetes() > avant)
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        demande = std::chrono::steady_clock::now();
        arret.demande();
      });
      n = c.entree();
      arreteur.join();
    }
    const auto duree = std::chrono::steady_clock::now() - demande;
    if (c.serveur_arrete) kill(srv.pid(), SIGCONT);
    EXPECT_LT(duree, std::chrono::seconds(5));
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), fichiers);
    const auto r = resultat(sortie, e, "");
    if (!c.libelle) {
      EXPECT_EQ(n, 0) << env.err();
      EXPECT_TRUE(r.empty()) << r[2];
      EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM " + std::string(c.table) + " WHERE E_ID = " + std::to_string(e)),
                "0\n");
      if (std::string(c.table) == "E_COLHTTP") continue;
      // The next run sends it, once.
      env.q("UPDATE " + std::string(c.table) + " SET E_URI = 'fichiers/x' WHERE E_ID = " + std::to_string(e));
      const size_t avant_suite = nb_requetes();
      ASSERT_EQ(c.entree(), 1) << env.err();
      EXPECT_EQ(nb_requetes() - avant_suite, 1u);
      continue;
    }
    EXPECT_EQ(n, 1) << env.err();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0] + " " + r[1], "4 76002");
    const std::string attendu = std::string(c.libelle) == "Err_HTTP_Connexion"
                                    ? formate_texte(texte(c.libelle), {"429"})
                                    : texte(c.libelle);
    EXPECT_TRUE(r[2].size() >= attendu.size() && r[2].compare(r[2].size() - attendu.size(), attendu.size(), attendu) == 0)
        << r[2];
    // A row that says the server may have it records so (2), which keeps
    // a backup step from sending it by another road; a refusal leaves 0.
    const bool peut_etre_recu = std::string(c.libelle) != "Err_HTTP_Connexion";
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI FROM " + std::string(c.table) + " WHERE E_ID = " + std::to_string(e)),
              peut_etre_recu ? "1\t2\n" : "1\t0\n");
  }
}

TEST_F(Http, CertificatServeurSelonStrategie) {
  TPS_horloge_sommeil_instantane(true);
  env.q("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'acme')");
  env.q("UPDATE VIZIVERO SET NCO_STRATEGIE_CERTIF = 3");
  const reptest::Valeurs v = {{"E_URL", lit(srv.url())}, {"E_URI", "'echo'"}, {"E_METHODEHTTP", "'GET'"},
                              {"E_TIMEOUTWS", "'-1'"}};
  const int refuse = env.entree("E_APPELWS", v);
  ASSERT_EQ(entree_APPELWS(env.num()), 1) << env.err();
  const auto r = resultat("S_APPELWS", refuse, "");
  EXPECT_EQ(r[1], "76002");
  EXPECT_TRUE(contient(r[2], texte("Err_Cer_Certificat_Introuvable"))) << r[2];
  EXPECT_EQ(nb_requetes(), 0u);
  // Once the customer has recorded it in its bank, the same server is
  // accepted.
  std::string id, err;
  fs::create_directories(env.dir() / "acme" / "certificat");
  ASSERT_EQ(BANQUE_stocke_crt((env.dir() / "acme" / "certificat").string(),
                              hubtest::certificats_https().serveur().string(), id, err), 0) << err;
  env.q("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE, CRT_FORMAT) VALUES (1, 0, '" + id + "', 4, 1)");
  const int accepte = env.entree("E_APPELWS", v);
  ASSERT_EQ(entree_APPELWS(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_APPELWS", accepte, "")[0], "1");
  EXPECT_EQ(nb_requetes(), 1u);
}

}  // namespace

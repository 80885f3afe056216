// S/MIME and AS1 channels against the private MariaDB server, a real
// dovecot (POP3 with STLS) and a real SMTP server: PRESSMIME / PRESAS1 of
// one customer send to COLSMIME / COLAS1 of a second one, acknowledgements
// and receipts come back, overdue receipts time out on the settable clock.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activite.h"
#include "banque.h"
#include "certificat.h"
#include "boite_pop3.h"
#include "courriel.h"
#include "horodate.h"
#include "mailservers.h"
#include "recu_incertain.h"
#include "relais_tcp.h"
#include "repertoires_env.h"
#include "scriptserver.h"
#include "zqsmime_appels.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

std::string en_lf(std::string s) {
  std::string r;
  for (char c : s)
    if (c != '\r') r += c;
  return r;
}

// ------------------------------------------------------------------ MDN texts

TEST(CourrielMdn, ActivitesDansLaTableDesTraitements) {
  for (int tac : {TAC_COLSMIME, TAC_PRESSMIME, TAC_COLAS1, TAC_PRESAS1})
    EXPECT_EQ(activite_disponible(tac), 1) << tac;
}

TEST(CourrielMdn, DispositionEtIdentifiant) {
  struct Cas {
    std::string texte, original, status;
  };
  const std::vector<Cas> cas = {
      {"Final-Recipient: a@b\r\nOriginal-Message-ID: 20261214_1\r\n"
       "Disposition: automatic-action/MDN_sent_automatically; processed\r\n",
       "20261214_1", "processed"},
      {"original-message-id: <x_2>  \nDisposition: automatic-action/MDN-sent-automatically; "
       "processed/error\n",
       "<x_2>  ", "processed/error"},
      {"Original-Message-ID: y\r\nDisposition: sans point-virgule\r\n", "y", ""},
      {"rien", "", ""},
  };
  for (const Cas& c : cas) {
    courriel::Disposition d;
    ASSERT_EQ(courriel::lit_disposition(c.texte, d), 0);
    EXPECT_EQ(d.original_id, c.original) << c.texte;
    EXPECT_EQ(d.status, c.status) << c.texte;
  }
  EXPECT_EQ(courriel::identifiant_nu("<x_2>  "), "x_2");
  EXPECT_EQ(courriel::identifiant_nu(" x_2"), "x_2");
  EXPECT_EQ(courriel::identifiant_nu("<x_2"), "<x_2");

  // The failure acknowledgement keeps the MDN grammar and reads back as an
  // error disposition; the ordinary one stays as partners know it.
  courriel::Disposition d;
  ASSERT_EQ(courriel::lit_disposition(courriel::disposition_accuse("b@b.test", "m_1", true), d), 0);
  EXPECT_EQ(d.status, "processed/error");
  EXPECT_EQ(courriel::identifiant_nu(d.original_id), "m_1");
  EXPECT_EQ(courriel::disposition_accuse("b@b.test", "m_1", false),
            "Final-Recipient: b@b.test\r\nOriginal-Message-ID: m_1\r\n"
            "Disposition: automatic-action/MDN_sent_automatically; processed\r\n");
}

// ------------------------------------------------------------------ engine set-up

class Courriel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    env.q("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'client1'), (2, 'client2') "
          "ON DUPLICATE KEY UPDATE CLT_NOM = VALUES(CLT_NOM)");
    courriel::reset_envoi();
  }
  void TearDown() override {
    TPS_horloge_reelle();
    courriel::reset_envoi();
    reset_certificats();  // each test has its own customers' directories
  }
  fs::path banque(int clt) const { return env.dir() / ("client" + std::to_string(clt)) / "certificat"; }

  // A partner of a customer with a mail address; its PAR_ID.
  int partenaire(int clt, const std::string& nom, const std::string& adresse) {
    const std::string c = std::to_string(clt);
    env.q("INSERT INTO PART (CLT_ID, PAR_NOM, PAR_ETAT) VALUES (" + c + ", " + lit(nom) + ", 1)");
    const std::string par = std::to_string(std::stoi(env.q("SELECT MAX(PAR_ID) FROM PART")));
    env.q("INSERT INTO ADRESSE (CLT_ID, PAR_ID, ADR_TYPE) VALUES (" + c + ", " + par + ", 2)");
    env.q("INSERT INTO VAL_PAR_ADR (ADR_ID, CLT_ID, PNY_ID, VPA_VAL) SELECT MAX(ADR_ID), " + c +
          ", 1, " + lit(adresse) + " FROM ADRESSE");
    return std::stoi(par);
  }
  // A certificate of the partner in the customer's bank (signature and
  // encryption), with its private key when one is given.
  void certificat(int clt, int par_id, const fs::path& pem, const fs::path& cle = {}) {
    fs::create_directories(banque(clt));
    std::string id, err;
    ASSERT_EQ(BANQUE_stocke_crt(banque(clt).string(), pem.string(), id, err), 0) << err;
    const std::string c = std::to_string(clt);
    env.q("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE, CRT_FORMAT) VALUES (" + c +
          ", " + std::to_string(par_id) + ", " + lit(id) + ", 325, 1)");
    if (cle.empty()) return;
    std::string id_cle;
    ASSERT_EQ(BANQUE_stocke_cle(banque(clt).string(), cle.string(), "mdp cle", id, id_cle, err), 0) << err;
    env.q("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_FORMAT, CRT_PWD, KEY_CRT_ID) "
          "SELECT " + c + ", " + std::to_string(par_id) + ", " + lit(id_cle) +
          ", 2, 'mdp cle', MAX(CRT_ID) FROM CERTIFICAT WHERE CLT_ID = " + c);
  }
  // Bytes of a file stored for a customer.
  std::string contenu(int clt, int fic_id) {
    const fs::path p = env.tmp() / "extrait.bin";
    std::string msg;
    int64_t taille = 0;
    EXPECT_EQ(extrait_fichier(clt, fic_id, p.c_str(), 'E', &taille, msg), 0);
    EXPECT_EQ(msg, "");
    return hubtest::read_file(p);
  }
  std::vector<std::vector<std::string>> sorties(const std::string& table, const std::string& cols,
                                                const std::string& ou = "1") {
    return env.lignes("SELECT S_RESULT, S_NUMERR, S_LIBELLE" + (cols.empty() ? "" : ", " + cols) +
                      " FROM " + table + " WHERE " + ou + " ORDER BY S_ID");
  }

  EnvRep env;
};

using CourrielBases = reptest::SurChaqueBase<Courriel>;
INSTANTIATE_TEST_SUITE_P(Bases, CourrielBases, ::testing::ValuesIn(hubtest::kGenresBaseExecutes),
                         [](const auto& i) { return hubtest::nom_genre(i); });

// An address nobody listens on.
std::string port_ferme() { return "127.0.0.1:" + std::to_string(hubtest::free_port()); }

TEST_F(Courriel, CollecteurBoiteInjoignable) {
  // A mailbox that cannot be reached: the drain's error, then "no message";
  // the row is done and the password shows nowhere.
  struct Cas {
    std::string table, ras;
    int numerr;
  };
  for (const Cas& c : {Cas{"E_COLSMIME", "", 420001}, Cas{"E_COLSMIME", "ras", 420000},
                       Cas{"E_COLAS1", "", 490001}}) {
    const int e = env.entree(c.table, {{"E_SERVEURPOP", lit(port_ferme())},
                                       {"E_NOMUTILPOP", "'alice'"},
                                       {"E_MOTPASSEPOP", "'secret-pop-1'"},
                                       {"E_CONNEXIONRAS", lit(c.ras)},
                                       {"E_ADRLOCALE", "'b@b.test'"}});
    const int n = c.table == "E_COLSMIME" ? entree_COLSMIME(env.num()) : entree_COLAS1(env.num());
    ASSERT_EQ(n, 1) << env.err();
    const std::string s = "S" + c.table.substr(1);
    const auto r = sorties(s, "", "E_ID = " + std::to_string(e));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0][0], "4");
    EXPECT_EQ(r[0][1], std::to_string(c.numerr));
    EXPECT_EQ(r[1][0], "2");
    EXPECT_EQ(r[1][2], texte("Err_Smm_NoMsg"));
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM " + c.table + " WHERE E_ID = " + std::to_string(e)), "1\n");
  }
  EXPECT_FALSE(contient(env.err(), "secret-pop-1"));
}

TEST_F(Courriel, EnvoiErreurs) {
  // Each row ends with its own error; nothing stops the engine.
  const int fic = env.stocke("contenu\r\n");
  struct Cas {
    reptest::Valeurs valeurs;
    int numerr;
  };
  const reptest::Valeurs base = {{"E_ADRESSE_DEST", "'b@b.test'"}, {"E_SUJET", "'sujet'"},
                                 {"E_ADRLOCALE", "'a@a.test'"},    {"E_DELAI_MDN", "'0'"},
                                 {"E_LOGIN", "'robot'"},           {"E_PWD", "'secret-smtp-1'"},
                                 {"E_SERVEURSMTP", lit(port_ferme())}};
  auto avec = [&](reptest::Valeurs v) {
    reptest::Valeurs r = base;
    for (auto& x : v) r.push_back(x);
    return r;
  };
  const std::vector<Cas> cas = {
      {avec({}), 430021},
      {avec({{"E_CONNEXIONRAS", "'ras'"}}), 430020},
      {avec({{"E_PROFILVPN", "'vpn'"}}), 430029},
      {avec({{"E_FIC_SIGN", "'O'"}}), 510003},  // the partner has no certificate
  };
  std::vector<int> ids;
  for (const Cas& c : cas) ids.push_back(env.entree("E_PRESSMIME", c.valeurs, fic));
  ASSERT_EQ(entree_PRESSMIME(env.num()), static_cast<int>(cas.size())) << env.err();
  for (size_t i = 0; i < cas.size(); ++i) {
    const auto r = sorties("S_PRESSMIME", "", "E_ID = " + std::to_string(ids[i]));
    ASSERT_EQ(r.size(), 1u) << i;
    EXPECT_EQ(r[0][0], "4") << i;
    EXPECT_EQ(r[0][1], std::to_string(cas[i].numerr)) << i << " " << r[0][2];
  }
  EXPECT_FALSE(contient(env.err(), "secret-smtp-1"));
}

TEST_F(Courriel, AlerteCertificatPerime) {
  // Strategy 0 takes an expired signature certificate: a warning row is
  // committed at once, then the row goes on (here to a refused connection).
  hubtest::TempDir d("perime");
  const fs::path p = d.path();
  hubtest::write_file(p / "ca.cnf", "[ca]\ndefault_ca = c\n[c]\ndatabase = index.txt\nnew_certs_dir = .\n"
                                    "serial = serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                                    "[p]\ncommonName = supplied\n");
  hubtest::write_file(p / "index.txt", "");
  hubtest::write_file(p / "serial", "01\n");
  const std::string cd = "cd '" + p.string() + "' && ";
  ASSERT_EQ(hubtest::run(cd + "openssl req -x509 -nodes -newkey rsa:2048 -keyout ca.key -out ca.pem -days 3 "
                              "-subj /CN=ac 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout a.key "
                              "-out a.csr -subj /CN=vieux 2>/dev/null && openssl ca -batch -config ca.cnf -in a.csr "
                              "-out a.pem -startdate 20200101000000Z -enddate 20200201000000Z -cert ca.pem "
                              "-keyfile ca.key -notext 2>/dev/null"),
            0);
  const int par = partenaire(1, "vieux", "vieux@a.test");
  certificat(1, par, p / "a.pem", p / "a.key");
  const int e = env.entree("E_PRESSMIME", {{"E_ADRESSE_DEST", "'b@b.test'"}, {"E_SUJET", "'sujet'"},
                                           {"E_FIC_SIGN", "'O'"}, {"E_ADRLOCALE", "'vieux@a.test'"},
                                           {"E_DELAI_MDN", "'0'"}, {"E_SERVEURSMTP", lit(port_ferme())}},
                           env.stocke("x"));
  env.q("UPDATE E_PRESSMIME SET PAR_EMET_ID = " + std::to_string(par) + " WHERE E_ID = " + std::to_string(e));
  ASSERT_EQ(entree_PRESSMIME(env.num()), 1) << env.err();
  const auto r = sorties("S_PRESSMIME", "S_SUJET, S_TO, S_FROM", "E_ID = " + std::to_string(e));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0][0], "3");
  EXPECT_EQ(r[0][1], "0");
  EXPECT_TRUE(contient(r[0][2], texte("Err_Cer_Certificat_Perime"))) << r[0][2];
  EXPECT_EQ(r[0][3], "sujet");
  EXPECT_EQ(r[0][4], "b@b.test");
  EXPECT_EQ(r[0][5], "vieux@a.test");
  EXPECT_EQ(r[1][0], "4");
  EXPECT_EQ(r[1][1], "430021");
}

TEST_P(CourrielBases, AccusesEnRetard) {
  // The time-out pass runs from the second call, at most every 5 minutes;
  // a receipt overdue by more than its delay in days closes its sent row.
  const int64_t t0 = hubtest::secondes_locales(2026, 12, 14, 10, 0, 0);
  TPS_horloge_fixe(t0);
  auto date = [&](int64_t minutes_avant) {
    const std::string h = TPS_horodate_decale(-minutes_avant * 60);
    return "'" + h.substr(0, 4) + "-" + h.substr(4, 2) + "-" + h.substr(6, 2) + " " + h.substr(8, 2) +
           ":" + h.substr(10, 2) + ":" + h.substr(12, 2) + "'";
  };
  auto envoi = [&](int clt, const std::string& delai, int etat, int64_t pris_avant) {
    env.q("INSERT INTO S_PRESSMIME (CLT_ID, AFX_ID, E_ID, S_NUMPROC, S_ETATTRAIT, S_DATETRAIT, "
          "S_RESULT, FIC_ID, S_SUJET, S_TO, S_FROM, S_MSG_ID, S_DELAI_MDN, S_RECEP_ACC, "
          "S_SERVEURPOP, S_NOMUTILPOP) VALUES (" + std::to_string(clt) + ", 7, 3, 1, " +
          std::to_string(etat) + ", " + date(pris_avant) + ", 1, 9, 'sujet', 'b@b.test', "
          "'a@a.test', 'id_1', " + lit(delai) + ", '0', 'pop', 'alice')");
    return env.q("SELECT MAX(S_ID) FROM S_PRESSMIME");
  };
  // Delay 2 days = 2880 minutes; the pass will run at t0 + 6 minutes.
  const std::string juste = envoi(1, "2", 1, 2880 - 6);
  const std::string depasse = envoi(2, "2", 1, 2881 - 6);
  const std::string sans_delai = envoi(1, "0", 1, 100000);
  const std::string vide = envoi(1, "", 1, 100000);
  const std::string non_pris = envoi(1, "1", 0, 100000);

  ASSERT_EQ(entree_PRESSMIME(env.num()), 0);  // first call: no pass
  TPS_horloge_fixe(t0 + 5 * 60);
  ASSERT_EQ(entree_PRESSMIME(env.num()), 0);  // 5 minutes later: none either
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESSMIME WHERE S_RECEP_ACC = '1'"), "0\n");
  TPS_horloge_fixe(t0 + 6 * 60);
  ASSERT_EQ(entree_PRESSMIME(env.num()), 0) << env.err();
  auto recu = [&](const std::string& s_id) {
    return env.q("SELECT S_RECEP_ACC FROM S_PRESSMIME WHERE S_ID = " + s_id);
  };
  EXPECT_EQ(recu(juste), "0\n");
  EXPECT_EQ(recu(depasse), "1\n");
  EXPECT_EQ(recu(sans_delai), "0\n");
  EXPECT_EQ(recu(vide), "0\n");
  EXPECT_EQ(recu(non_pris), "0\n");
  const auto r = sorties("S_PRESSMIME", "CLT_ID, S_TO, S_FROM, S_MSG_ID, S_DELAI_MDN, S_RECEP_ACC, S_ETATTRAIT",
                         "S_ID > " + non_pris);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "4");
  EXPECT_EQ(r[0][1], "430028");
  std::string attendu = texte("Err_Smm_NoARDelai");
  attendu.replace(attendu.find("%s"), 2, "2");
  EXPECT_EQ(r[0][2], attendu);
  EXPECT_EQ(r[0][3], "2");  // the customer of the sent row
  EXPECT_EQ(r[0][4], "b@b.test");
  EXPECT_EQ(r[0][5], "a@a.test");
  EXPECT_EQ(r[0][6], "id_1");
  EXPECT_EQ(r[0][7], "2");
  EXPECT_EQ(r[0][8], "1");
  EXPECT_EQ(r[0][9], "0");
  // A later pass closes nothing twice.
  TPS_horloge_fixe(t0 + 20 * 60);
  ASSERT_EQ(entree_PRESSMIME(env.num()), 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESSMIME WHERE S_RESULT = 4 AND CLT_ID = 2"), "1\n");
}

// ------------------------------------------------------------------ end to end

// Certificates of the two companies: alice@a.test (customer 1) and
// bob@b.test (customer 2), RSA for S/MIME, issued by one test authority.
class PkiCourriel {
 public:
  PkiCourriel() : dir_("pkicourriel") {
    const fs::path d = dir_.path();
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    auto must = [](const std::string& cmd) { ASSERT_EQ(hubtest::run(cmd + " 2>/dev/null"), 0) << cmd; };
    must("openssl req -x509 -nodes -newkey rsa:2048 -keyout " + q(d / "ca.key") + " -out " +
         q(d / "ca.pem") + " -days 3 -subj '/CN=AC courriel' -addext basicConstraints=critical,CA:TRUE "
         "-addext keyUsage=critical,keyCertSign,cRLSign");
    for (const char* n : {"alice", "bob", "alice2"}) {
      const std::string nom = n;
      const std::string adresse = nom == "bob" ? "bob@b.test" : "alice@a.test";
      hubtest::write_file(d / (nom + ".ext"),
                          "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=emailProtection\n"
                          "subjectAltName=email:" + adresse + "\n");
      must("openssl req -nodes -newkey rsa:2048 -keyout " + q(d / (nom + ".key")) + " -out " +
           q(d / (nom + ".csr")) + " -subj '/CN=" + nom + "/emailAddress=" + adresse + "'");
      must("openssl x509 -req -in " + q(d / (nom + ".csr")) + " -CA " + q(d / "ca.pem") + " -CAkey " +
           q(d / "ca.key") + " -CAcreateserial -days 3 -out " + q(d / (nom + ".pem")) + " -extfile " +
           q(d / (nom + ".ext")));
    }
  }
  fs::path file(const std::string& n) const { return dir_.path() / n; }

 private:
  hubtest::TempDir dir_;
};

class CourrielBout : public Courriel {
 protected:
  void SetUp() override {
    Courriel::SetUp();
    // The engine trusts the test authority of the mail servers.
    std::ofstream(env.dir() / (env.nom() + ".cnf"), std::ios::app)
        << "MailAC=" << tls.file("ca.pem").string() << "\r\n";
    // Customer 1: its own certificate and key (alice) and bob's.
    alice1 = partenaire(1, "alice", "alice@a.test");
    bob1 = partenaire(1, "bob", "bob@b.test");
    certificat(1, alice1, pki.file("alice.pem"), pki.file("alice.key"));
    certificat(1, bob1, pki.file("bob.pem"));
    // Customer 2: bob's certificate and key, and alice's.
    bob2 = partenaire(2, "bob", "bob@b.test");
    alice2 = partenaire(2, "alice", "alice@a.test");
    certificat(2, bob2, pki.file("bob.pem"), pki.file("bob.key"));
    certificat(2, alice2, pki.file("alice.pem"));
    // Each bank knows the authority.
    for (int clt : {1, 2}) {
      std::string id, err;
      ASSERT_EQ(BANQUE_stocke_crt(banque(clt).string(), pki.file("ca.pem").string(), id, err), 0) << err;
    }
  }
  std::string pop() const { return "127.0.0.1:" + std::to_string(dovecot.pop3_port()); }
  std::string smtp_srv() const { return "127.0.0.1:" + std::to_string(smtp.port()); }

  // A sending row of customer 1 (alice to bob).
  int envoi(const std::string& table, int fic, const std::string& sign, const std::string& crypt,
            const std::string& delai) {
    return env.entree(table, {{"E_ADRESSE_DEST", "'bob@b.test'"}, {"E_SUJET", "'Facture 42'"},
                              {"E_FIC_SIGN", lit(sign)}, {"E_FIC_CRYPT", lit(crypt)},
                              {"E_TYPE", "'3'"}, {"E_SOUSTYPE", "'octet-stream'"},
                              {"E_SERVEURSMTP", lit(smtp_srv())}, {"E_LOGIN", lit(hubtest::SmtpServer::user())},
                              {"E_PWD", lit(hubtest::SmtpServer::password())}, {"E_NOMFIC", "'facture.txt'"},
                              {"E_ADRLOCALE", "'alice@a.test'"}, {"E_SERVEURPOP", lit(pop())},
                              {"E_NOMUTILPOP", lit(hubtest::Dovecot::user())},
                              {"E_MOTPASSEPOP", lit(hubtest::Dovecot::password())},
                              {"E_DELAI_MDN", lit(delai)}, {"E_CORPS", "'Bonjour'"},
                              {"E_OPTIONTLSPOP", "4"}, {"E_OPTIONTLSSMTP", "4"}},
                      fic, 1) ;
  }
  void parties(int e_id, int par_emet, int par_dest) {
    env.q("UPDATE E_PRESSMIME SET PAR_EMET_ID = " + std::to_string(par_emet) + ", PAR_DEST_ID = " +
          std::to_string(par_dest) + " WHERE E_ID = " + std::to_string(e_id));
    env.q("UPDATE E_PRESAS1 SET PAR_EMET_ID = " + std::to_string(par_emet) + ", PAR_DEST_ID = " +
          std::to_string(par_dest) + " WHERE E_ID = " + std::to_string(e_id));
  }
  // The collecting row of customer 2 (bob's mailbox).
  int collecte(const std::string& table) {
    const int e = env.entree(table, {{"E_SERVEURPOP", lit(pop())},
                                     {"E_NOMUTILPOP", lit(hubtest::Dovecot::user())},
                                     {"E_MOTPASSEPOP", lit(hubtest::Dovecot::password())},
                                     {"E_SERVEURSMTP", lit(smtp_srv())},
                                     {"E_LOGIN", lit(hubtest::SmtpServer::user())},
                                     {"E_PWD", lit(hubtest::SmtpServer::password())},
                                     {"E_ADRLOCALE", "'bob@b.test'"},
                                     {"E_OPTIONTLSPOP", "4"}, {"E_OPTIONTLSSMTP", "4"}});
    env.q("UPDATE " + table + " SET CLT_ID = 2, PAR_DEST_ID = " + std::to_string(bob2) +
          " WHERE E_ID = " + std::to_string(e));
    return e;
  }
  std::string ouvre_smime(const std::string& mail, const std::string& options) {
    const fs::path in = env.tmp() / "capture.eml";
    hubtest::write_file(in, mail);
    std::string out;
    hubtest::run("openssl smime " + options + " -in '" + in.string() + "' 2>&1", &out);
    return out;
  }

  // A receipt as a partner writes it (multipart/report with the MIC given,
  // when not empty), signed by openssl with the key named (none:
  // unsigned), under the Message-ID given.
  std::string recu_partenaire(const std::string& signataire, const std::string& mic_recu,
                              const std::string& original, const std::string& id,
                              const std::string& disposition = "processed") {
    const std::string rapport =
        "Content-Type: multipart/report; report-type=disposition-notification; boundary=\"R\"\n\n"
        "--R\nContent-Type: text/plain\n\nrecu\n--R\nContent-Type: message/disposition-notification\n\n"
        "Reporting-UA: partenaire\nFinal-Recipient: rfc822; bob@b.test\nOriginal-Message-ID: <" + original +
        ">\nDisposition: automatic-action/MDN-sent-automatically; " + disposition + "\n" +
        (mic_recu.empty() ? "" : "Received-Content-MIC: " + mic_recu + "\n") + "--R--\n";
    const std::string entete = "Message-ID: <" + id + ">\n";
    if (signataire.empty())
      return "From: bob@b.test\nTo: alice@a.test\nSubject: recu\n" + entete + "MIME-Version: 1.0\n" + rapport;
    const fs::path r = env.tmp() / "rapport.eml", sortie = env.tmp() / "recu.eml";
    hubtest::write_file(r, rapport);
    EXPECT_EQ(hubtest::run("openssl smime -sign -in '" + r.string() + "' -signer '" +
                           pki.file(signataire + ".pem").string() + "' -inkey '" +
                           pki.file(signataire + ".key").string() + "' -from bob@b.test -to alice@a.test "
                           "-subject recu -out '" + sortie.string() + "'"),
              0);
    return en_lf(entete + hubtest::read_file(sortie));
  }

  hubtest::TestPki tls;
  PkiCourriel pki;
  hubtest::Dovecot dovecot{tls};
  hubtest::SmtpServer smtp{tls};
  int alice1 = 0, bob1 = 0, bob2 = 0, alice2 = 0;
};

TEST_F(CourrielBout, SmimeEnvoiCollecteAccuse) {
  const int fic = env.stocke("FACTURE 42\r\nmontant;12,50\r\n");
  const int e = envoi("E_PRESSMIME", fic, "O", "O", "1");
  parties(e, alice1, bob1);
  ASSERT_EQ(entree_PRESSMIME(env.num()), 1) << env.err();
  auto r = sorties("S_PRESSMIME", "S_MSG_ID, S_RECEP_ACC, S_TO, S_FROM", "E_ID = " + std::to_string(e));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0][0], "1") << r[0][2];
  EXPECT_EQ(r[0][2], texte("Msg_Smm_AttenteAR"));
  const std::string msg_id = r[0][3];
  // Stored exactly as sent: an RFC 5322 msg-id with the sender's domain.
  EXPECT_TRUE(std::regex_match(msg_id, std::regex("[0-9]{14}_[0-9]+\\.[0-9a-f]{16}@a\\.test"))) << msg_id;

  // What was sent is S/MIME that openssl opens: encrypted for bob, signed
  // by alice under the test authority.
  ASSERT_TRUE(smtp.wait_messages(1)) << smtp.log();
  const std::string envoye = smtp.messages()[0].data;
  EXPECT_TRUE(contient(envoye, "<" + msg_id + ">"));
  const std::string clair = ouvre_smime(envoye, "-decrypt -recip '" + pki.file("bob.pem").string() +
                                                    "' -inkey '" + pki.file("bob.key").string() + "'");
  hubtest::write_file(env.tmp() / "clair.eml", clair);
  std::string verifie;
  EXPECT_EQ(hubtest::run("openssl smime -verify -CAfile '" + pki.file("ca.pem").string() + "' -in '" +
                             (env.tmp() / "clair.eml").string() + "' 2>&1",
                         &verifie),
            0)
      << clair << verifie;

  // Bob's company collects it.
  dovecot.deliver(en_lf(envoye));
  const int c = collecte("E_COLSMIME");
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  r = sorties("S_COLSMIME", "S_NUM_CORPS, S_NB_CORPS, S_NOMFIC, FIC_ID, S_MSGID, S_ADREMET, CLT_ID",
              "E_ID = " + std::to_string(c));
  ASSERT_EQ(r.size(), 2u) << (r.empty() ? env.err() : r[0][2]);
  EXPECT_EQ(r[0][0], "1");
  EXPECT_EQ(r[0][3], "1");
  EXPECT_EQ(r[0][4], "2");
  EXPECT_EQ(r[0][5], "facture.txt");
  EXPECT_EQ(r[1][3], "2");
  EXPECT_EQ(r[0][7], msg_id);
  EXPECT_EQ(r[0][8], "alice@a.test");
  EXPECT_EQ(r[0][9], "2");
  EXPECT_TRUE(contient(r[0][2], texte("Msg_Smm_AccuseOK"))) << r[0][2];
  EXPECT_EQ(contenu(2, std::stoi(r[0][6])), "FACTURE 42\r\nmontant;12,50\r\n");
  // The mail left the server; its tracking row holds no password.
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM COLMAIL WHERE MMD_ETATTRAIT = 1 AND MMD_NUMERR = 0 AND "
                  "CLT_ID = 2 AND MMD_PWD = '' AND MMD_MOTPASSEPOP = ''"),
            "1\n");

  // The acknowledgement went back to alice.
  ASSERT_TRUE(smtp.wait_messages(2)) << smtp.log();
  const std::string accuse = smtp.messages()[1].data;
  EXPECT_TRUE(contient(accuse, "HNET.1/MDN/<" + msg_id + ">")) << accuse;
  EXPECT_TRUE(contient(accuse, "Original-Message-ID: " + msg_id)) << accuse;

  // Once the orchestrator has taken the sent row, the receipt closes it
  // when the next row of the sender drains the mailbox.
  env.q("UPDATE S_PRESSMIME SET S_ETATTRAIT = 1, S_DATETRAIT = NOW()");
  dovecot.deliver(en_lf(accuse));
  const int e2 = envoi("E_PRESSMIME", fic, "N", "N", "0");
  ASSERT_EQ(entree_PRESSMIME(env.num()), 1) << env.err();
  EXPECT_EQ(env.q("SELECT S_RECEP_ACC FROM S_PRESSMIME WHERE E_ID = " + std::to_string(e) +
                  " AND S_RESULT = 1"),
            "1\n");
  r = sorties("S_PRESSMIME", "S_TO, S_FROM, S_RECEP_ACC, E_ID",
              "S_RESULT = 2 AND E_ID = " + std::to_string(e));
  ASSERT_EQ(r.size(), 1u) << env.err();
  EXPECT_TRUE(contient(r[0][2], "processed")) << r[0][2];
  EXPECT_EQ(r[0][3], "bob@b.test");
  EXPECT_EQ(r[0][4], "alice@a.test");
  EXPECT_EQ(env.q("SELECT MMD_ETATTRAIT, MMD_NUMERR FROM COLMAIL WHERE MMD_TYPE_MAIL = 1"), "1\t0\n");
  EXPECT_EQ(sorties("S_PRESSMIME", "", "E_ID = " + std::to_string(e2))[0][0], "1");
  EXPECT_FALSE(contient(env.err(), hubtest::Dovecot::password()));
  EXPECT_FALSE(contient(env.err(), hubtest::SmtpServer::password()));
}

TEST_F(CourrielBout, SmimeDUnClientDeMessagerieDeuxPiecesBinaires) {
  // A mail client's layout (no MIME-Version in the signed entity), signed
  // then encrypted by openssl: both attachments are stored byte for byte.
  std::string a, b;
  for (int i = 0; i < 700; ++i) a += static_cast<char>((i * 37 + 11) % 256);
  b = std::string("\x00\xff\r\n\n\r--\x80" "fin", 12);
  auto b64 = [&](const std::string& octets) {
    hubtest::write_file(env.tmp() / "piece.bin", octets);
    std::string t;
    EXPECT_EQ(hubtest::run("base64 -w 72 '" + (env.tmp() / "piece.bin").string() + "' | sed 's/$/\r/'", &t), 0);
    return t;
  };
  const std::string f = "------------5B0C1A2E3D";
  auto piece = [&](const std::string& nom, const std::string& octets) {
    return "--" + f + "\r\nContent-Type: application/octet-stream; name=\"" + nom +
           "\"\r\nContent-Disposition: attachment; filename=\"" + nom +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64(octets) + "\r\n";
  };
  hubtest::write_file(env.tmp() / "entite.eml",
                      "Content-Type: multipart/mixed;\r\n boundary=\"" + f + "\"\r\n\r\n"
                      "This is a multi-part message in MIME format.\r\n" + piece("a.bin", a) +
                          piece("b.bin", b) + "--" + f + "--\r\n");
  const std::string e = (env.tmp() / "entite.eml").string(), s = (env.tmp() / "signe.eml").string();
  ASSERT_EQ(hubtest::run("openssl smime -sign -in '" + e + "' -out '" + s + "' -signer '" +
                         pki.file("alice.pem").string() + "' -inkey '" + pki.file("alice.key").string() +
                         "' && openssl smime -encrypt -aes256 -in '" + s + "' -from alice@a.test -to bob@b.test "
                         "-subject 'Deux pieces' -out '" + e + "' '" + pki.file("bob.pem").string() + "'"),
            0);
  dovecot.deliver(en_lf("Message-ID: <deux-pieces@a.test>\n" + hubtest::read_file(env.tmp() / "entite.eml")));
  const int c = collecte("E_COLSMIME");
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  const auto r = sorties("S_COLSMIME", "S_NUM_CORPS, S_NB_CORPS, S_NOMFIC, FIC_ID",
                         "E_ID = " + std::to_string(c) + " AND S_RESULT = 1 AND FIC_ID > 0");
  ASSERT_EQ(r.size(), 2u) << env.err();
  EXPECT_EQ(r[0][5], "a.bin");
  EXPECT_EQ(r[1][5], "b.bin");
  EXPECT_EQ(contenu(2, std::stoi(r[0][6])), a);
  EXPECT_EQ(contenu(2, std::stoi(r[1][6])), b);
}

TEST_F(CourrielBout, As1SigneCollecteEtReceptionDuRecu) {
  const int fic = env.stocke("ORDRE;1\r\n");
  const int e = envoi("E_PRESAS1", fic, "O", "N", "0");
  parties(e, alice1, bob1);
  ASSERT_EQ(entree_PRESAS1(env.num()), 1) << env.err();
  auto r = sorties("S_PRESAS1", "S_MSG_ID", "E_ID = " + std::to_string(e));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0][0], "1") << r[0][2];
  const std::string msg_id = r[0][3];
  EXPECT_TRUE(std::regex_match(msg_id, std::regex("[0-9]{14}_[0-9]+\\.[0-9a-f]{16}@a\\.test"))) << msg_id;

  // A multipart/signed mail that asks for a signed receipt and that openssl
  // verifies.
  ASSERT_TRUE(smtp.wait_messages(1)) << smtp.log();
  const std::string envoye = smtp.messages()[0].data;
  EXPECT_TRUE(contient(envoye, "multipart/signed")) << envoye;
  EXPECT_TRUE(contient(envoye, "signed-receipt-protocol=required")) << envoye;
  const std::string verifie =
      ouvre_smime(envoye, "-verify -CAfile '" + pki.file("ca.pem").string() + "'");
  EXPECT_TRUE(contient(verifie, "Verification successful")) << verifie;

  dovecot.deliver(en_lf(envoye));
  const int c = collecte("E_COLAS1");
  ASSERT_EQ(entree_COLAS1(env.num()), 1) << env.err();
  r = sorties("S_COLAS1", "FIC_ID", "E_ID = " + std::to_string(c) + " AND S_RESULT = 1");
  ASSERT_GE(r.size(), 1u) << env.err() << "\n" << env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLAS1");
  EXPECT_EQ(contenu(2, std::stoi(r[0][3])), "ORDRE;1\r\n");

  // The MIC a partner takes of a signed AS1 mail: that of the signed
  // entity, the first part of the multipart/signed.
  const std::string crlf = en_lf(envoye) == envoye ? "\n" : "\r\n";
  const std::size_t b = envoye.find("boundary=\"") + 10;
  const std::string delim = "--" + envoye.substr(b, envoye.find('"', b) - b);
  const std::size_t d0 = envoye.find(delim + crlf) + delim.size() + crlf.size();
  std::string entite = envoye.substr(d0, envoye.find(crlf + delim, d0) - d0);
  if (crlf == "\n")
    for (std::size_t i = 0; (i = entite.find('\n', i)) != std::string::npos; i += 2) entite.insert(i, "\r");
  hubtest::write_file(env.tmp() / "entite.bin", entite);
  std::string mic;
  ASSERT_EQ(hubtest::run("openssl dgst -sha1 -binary '" + (env.tmp() / "entite.bin").string() + "' | base64",
                         &mic),
            0);
  mic = en_lf(mic);
  mic.erase(mic.find_last_not_of("\n") + 1);
  EXPECT_EQ(env.q("SELECT S_MIC FROM S_PRESAS1 WHERE E_ID = " + std::to_string(e)).rfind(mic + ", sha1", 0), 0u);

  // Receipts as the partner writes them, each under its own Message-ID.
  int n_recu = 0;
  auto recu = [&](const std::string& signataire, const std::string& mic_recu, const std::string& original) {
    return recu_partenaire(signataire, mic_recu, original, "mdn-" + std::to_string(++n_recu) + "@b.test");
  };
  auto ouvert = [&] {
    return env.q("SELECT S_RECEP_ACC FROM S_PRESAS1 WHERE S_RESULT = 1 AND E_ID = " + std::to_string(e)) == "0\n";
  };
  env.q("UPDATE S_PRESAS1 SET S_ETATTRAIT = 1, S_DATETRAIT = NOW()");
  // None of these proves the receipt: unsigned (the identifier is
  // guessable), signed by another than the partner, the MIC of other
  // content, the signed report changed after its signature. Each is kept
  // as a warning; the sending goes on waiting.
  std::string altere = recu("bob", mic + ", sha1", msg_id);
  altere.replace(altere.find("processed\n"), 9, "processeD");
  const std::vector<std::pair<const char*, std::string>> faux = {
      {"non signe", recu("", mic + ", sha1", msg_id)},
      {"autre signataire", recu("alice", mic + ", sha1", msg_id)},
      {"autre MIC", recu("bob", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=, sha1", msg_id)},
      {"altere", altere}};
  size_t avertis = 0;
  for (const auto& [cas, texte_recu] : faux) {
    SCOPED_TRACE(cas);
    dovecot.deliver(texte_recu);
    envoi("E_PRESAS1", fic, "N", "N", "0");
    ASSERT_EQ(entree_PRESAS1(env.num()), 1) << env.err();
    EXPECT_TRUE(ouvert());
    EXPECT_EQ(env.q("SELECT MMD_TYPE_MAIL, MMD_NUMERR FROM COLMAIL ORDER BY MMD_ID DESC LIMIT 1"), "1\t500025\n");
    r = sorties("S_PRESAS1", "S_RECEP_ACC", "S_RESULT = 3 AND E_ID = " + std::to_string(e));
    ASSERT_EQ(r.size(), ++avertis) << env.err();
    EXPECT_EQ(r.back()[1], "500025");
    EXPECT_TRUE(contient(r.back()[2], std::string(texte("Err_Smm_ARNonProuve")).substr(0, 20))) << r.back()[2];
  }
  EXPECT_EQ(sorties("S_PRESAS1", "", "S_RESULT = 2").size(), 0u);

  // The partner's signed receipt of that very content (multipart/signed
  // around the report, as openssl writes it) closes it, once.
  const std::string bon = recu("bob", mic + ", sha1", msg_id);
  dovecot.deliver(bon);
  dovecot.deliver(bon);
  envoi("E_PRESAS1", fic, "N", "N", "0");
  ASSERT_EQ(entree_PRESAS1(env.num()), 1) << env.err();
  EXPECT_FALSE(ouvert());
  r = sorties("S_PRESAS1", "S_MSG_ID", "S_RESULT = 2 AND E_ID = " + std::to_string(e));
  ASSERT_EQ(r.size(), 1u) << env.err() << env.q("SELECT MMD_TYPE_MAIL, MMD_NUMERR, MMD_LIBEL FROM COLMAIL");
  EXPECT_EQ(r[0][3], "mdn-5@b.test");
  EXPECT_TRUE(contient(r[0][2], "processed")) << r[0][2];
  EXPECT_EQ(env.q("SELECT MMD_TYPE_MAIL, MMD_NUMERR FROM COLMAIL ORDER BY MMD_ID DESC LIMIT 2"),
            "1\t500024\n1\t0\n");

  // Signed and encrypted: the multipart/signed mail travels encrypted as a
  // whole; bob's key opens it and alice's signature verifies.
  const int e3 = envoi("E_PRESAS1", fic, "O", "O", "1");
  parties(e3, alice1, bob1);
  const size_t avant = smtp.messages().size();
  ASSERT_EQ(entree_PRESAS1(env.num()), 1) << env.err();
  ASSERT_EQ(sorties("S_PRESAS1", "", "E_ID = " + std::to_string(e3))[0][0], "1") << env.err();
  ASSERT_TRUE(smtp.wait_messages(avant + 1)) << smtp.log();
  const std::string chiffre = smtp.messages().back().data;
  EXPECT_TRUE(contient(chiffre, "application/x-pkcs7-mime; smime-type=enveloped-data")) << chiffre;
  const std::string interieur = ouvre_smime(chiffre, "-decrypt -recip '" + pki.file("bob.pem").string() +
                                                         "' -inkey '" + pki.file("bob.key").string() + "'");
  EXPECT_TRUE(contient(ouvre_smime(interieur, "-verify -CAfile '" + pki.file("ca.pem").string() + "'"),
                       "Verification successful"))
      << interieur;

  // Encrypted only, asking for a receipt: the MIC kept is that of what bob
  // decrypts.
  const int e4 = envoi("E_PRESAS1", fic, "N", "O", "1");
  parties(e4, alice1, bob1);
  ASSERT_EQ(entree_PRESAS1(env.num()), 1) << env.err();
  ASSERT_TRUE(smtp.wait_messages(avant + 2)) << smtp.log();
  hubtest::write_file(env.tmp() / "chiffre.eml", smtp.messages().back().data);
  std::string mic4;
  ASSERT_EQ(hubtest::run("openssl smime -decrypt -recip '" + pki.file("bob.pem").string() + "' -inkey '" +
                             pki.file("bob.key").string() + "' -in '" + (env.tmp() / "chiffre.eml").string() +
                             "' | openssl dgst -sha1 -binary | base64",
                         &mic4),
            0);
  mic4 = en_lf(mic4);
  mic4.erase(mic4.find_last_not_of("\n") + 1);
  EXPECT_EQ(env.q("SELECT S_MIC FROM S_PRESAS1 WHERE E_ID = " + std::to_string(e4)).rfind(mic4 + ", sha1; ", 0), 0u)
      << mic4;
}


// A partner that had no receipt sends the same mail again (same
// Message-ID and bytes, with the headers of another delivery): it gets its
// receipt again and the mail is not stored twice; the same Message-ID over
// other content is a new mail.
TEST_F(CourrielBout, As1RenvoiSansRecuStockeUneFois) {
  auto mail_envoye = [&](const std::string& contenu_fic) {
    const int e = envoi("E_PRESAS1", env.stocke(contenu_fic), "O", "N", "1");
    parties(e, alice1, bob1);
    const size_t avant = smtp.messages().size();
    EXPECT_EQ(entree_PRESAS1(env.num()), 1) << env.err();
    EXPECT_TRUE(smtp.wait_messages(avant + 1)) << smtp.log();
    return en_lf(smtp.messages().back().data);
  };
  auto message_id = [](const std::string& mail) {
    const size_t d = mail.find("Message-ID: ");
    return mail.substr(d, mail.find('\n', d) - d);
  };
  const std::string premier = mail_envoye("ORDRE;1\r\n");
  std::string autre = mail_envoye("ORDRE;2\r\n");
  ASSERT_NE(message_id(premier), message_id(autre));
  autre.replace(autre.find(message_id(autre)), message_id(autre).size(), message_id(premier));

  dovecot.deliver(premier);
  dovecot.deliver("Received: from relais.b.test by mx.b.test; Fri, 18 Dec 2026 03:00:00 +0000\n" + premier);
  dovecot.deliver(autre);
  const int c = collecte("E_COLAS1");
  const size_t avant = smtp.messages().size();
  ASSERT_EQ(entree_COLAS1(env.num()), 1) << env.err();
  const auto r = sorties("S_COLAS1", "FIC_ID", "E_ID = " + std::to_string(c) + " AND S_RESULT IN (1, 3)");
  // Each mail has two parts (the text and the file): the copy none.
  ASSERT_EQ(r.size(), 5u) << env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLAS1");
  for (size_t i : {0, 1, 3, 4}) EXPECT_EQ(r[i][0], "1") << i;
  EXPECT_EQ(r[2][0], "3");
  EXPECT_EQ(r[2][2], texte_copie(std::stoi(r[0][3])));
  EXPECT_EQ(contenu(2, std::stoi(r[0][3])), "ORDRE;1\r\n");
  EXPECT_EQ(contenu(2, std::stoi(r[3][3])), "ORDRE;2\r\n");
  // A receipt for each of the three.
  EXPECT_TRUE(smtp.wait_messages(avant + 3)) << smtp.log();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM COLMAIL WHERE MMD_TYPE_MAIL = 0 AND MMD_ETATTRAIT = 0"), "0\n");
}

// A Message-ID as long as the mailbox's column keeps (anyone may write
// one) does not stop the mailbox: the mail is stored, and the same mail
// again is known as its copy.
TEST_F(CourrielBout, As1RenvoiMessageIdLong) {
  const int e = envoi("E_PRESAS1", env.stocke("ORDRE;3\r\n"), "O", "N", "1");
  parties(e, alice1, bob1);
  const size_t envoyes = smtp.messages().size();
  ASSERT_EQ(entree_PRESAS1(env.num()), 1) << env.err();
  ASSERT_TRUE(smtp.wait_messages(envoyes + 1)) << smtp.log();
  std::string mail = en_lf(smtp.messages().back().data);
  const size_t d = mail.find("Message-ID: ") + 12;
  mail.replace(d, mail.find('\n', d) - d, "<" + std::string(246, 'x') + "@a.test>");
  dovecot.deliver(mail);
  dovecot.deliver(mail);
  const int c = collecte("E_COLAS1");
  ASSERT_EQ(entree_COLAS1(env.num()), 1) << env.err();
  const auto r = sorties("S_COLAS1", "FIC_ID", "E_ID = " + std::to_string(c) + " AND S_RESULT IN (1, 3)");
  ASSERT_EQ(r.size(), 3u) << env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLAS1");
  EXPECT_EQ(r[2][0], "3");
  EXPECT_EQ(r[2][2], texte_copie(std::stoi(r[0][3])));
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM COLMAIL WHERE MMD_TYPE_MAIL = 0 AND MMD_ETATTRAIT = 0"), "0\n");
}

// The partner's signed receipt of an AS1 sending that says it failed
// closes the sending as a failure (S_RESULT 4, 500026), which a backup step
// may follow; the same receipt unsigned proves nothing and leaves it
// waiting.
TEST_F(CourrielBout, As1RecuSigneEnEchec) {
  const int fic = env.stocke("ORDRE;2\r\n");
  const int e = envoi("E_PRESAS1", fic, "O", "N", "1");
  parties(e, alice1, bob1);
  ASSERT_EQ(entree_PRESAS1(env.num()), 1) << env.err();
  const std::string msg_id = sorties("S_PRESAS1", "S_MSG_ID", "E_ID = " + std::to_string(e))[0][3];
  env.q("UPDATE S_PRESAS1 SET S_ETATTRAIT = 1, S_DATETRAIT = NOW()");
  const std::string echec = "failed/Failure: authentication-failed";
  for (const char* signataire : {"", "bob"}) {
    dovecot.deliver(recu_partenaire(signataire, "", msg_id, std::string("mdn-") + signataire + "@b.test", echec));
    envoi("E_PRESAS1", fic, "N", "N", "0");
    ASSERT_EQ(entree_PRESAS1(env.num()), 1) << env.err();
  }
  EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR, S_MSG_ID FROM S_PRESAS1 WHERE S_RESULT <> 1 AND E_ID = " +
                  std::to_string(e) + " ORDER BY S_ID"),
            "3\t500025\tmdn-@b.test\n4\t500026\tmdn-bob@b.test\n");
  EXPECT_EQ(env.q("SELECT S_LIBELLE FROM S_PRESAS1 WHERE S_RESULT = 4 AND E_ID = " + std::to_string(e)),
            formate_texte(texte("Err_Smm_AREchec"), {"failed/failure: authentication-failed"}) + "\n");
  EXPECT_EQ(env.q("SELECT S_RECEP_ACC FROM S_PRESAS1 WHERE S_RESULT = 1 AND E_ID = " + std::to_string(e)), "1\n");
}

// A PRESSMIME sending asks for no signed receipt, but a failure is believed
// only when the partner signed it: an unsigned one, which anyone who can
// mail the mailbox could write, leaves the sending waiting as a warning.
TEST_F(CourrielBout, SmimeEchecNonSigneNeFermePas) {
  const int fic = env.stocke("FACTURE 45\r\n");
  const int e = envoi("E_PRESSMIME", fic, "N", "N", "1");
  parties(e, alice1, bob1);
  ASSERT_EQ(entree_PRESSMIME(env.num()), 1) << env.err();
  const std::string msg_id = sorties("S_PRESSMIME", "S_MSG_ID", "E_ID = " + std::to_string(e))[0][3];
  env.q("UPDATE S_PRESSMIME SET S_ETATTRAIT = 1, S_DATETRAIT = NOW()");
  const std::string echec = "failed/Failure: authentication-failed";
  for (const char* signataire : {"", "bob"}) {
    dovecot.deliver(recu_partenaire(signataire, "", msg_id, std::string("echec-") + signataire + "@b.test", echec));
    envoi("E_PRESSMIME", fic, "N", "N", "0");
    ASSERT_EQ(entree_PRESSMIME(env.num()), 1) << env.err();
  }
  EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR, S_MSG_ID FROM S_PRESSMIME WHERE S_RESULT <> 1 AND E_ID = " +
                  std::to_string(e) + " ORDER BY S_ID"),
            "3\t430025\techec-@b.test\n4\t430026\techec-bob@b.test\n");
  EXPECT_NE(env.q("SELECT S_LIBELLE FROM S_PRESSMIME WHERE S_RESULT = 3 AND E_ID = " + std::to_string(e))
                .find(texte("Err_Smm_AREchecNonSigne")),
            std::string::npos);
}

// A receipt signed by the partner (multipart/signed around the report, as
// openssl writes it) is a report for the sender, read inside its signature
// once that is checked: it closes a PRESSMIME sending; one whose signature
// is not the partner's leaves it waiting, kept as a warning.
TEST_F(CourrielBout, SmimeRecuSigne) {
  const int fic = env.stocke("FACTURE 44\r\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const int e = envoi("E_PRESSMIME", fic, "N", "N", "1");
    parties(e, alice1, bob1);
    ASSERT_EQ(entree_PRESSMIME(env.num()), 1) << env.err();
    ids.push_back(sorties("S_PRESSMIME", "S_MSG_ID", "E_ID = " + std::to_string(e))[0][3]);
  }
  env.q("UPDATE S_PRESSMIME SET S_ETATTRAIT = 1, S_DATETRAIT = NOW()");
  dovecot.deliver(recu_partenaire("bob", "", ids[0], "signe-1@b.test"));
  dovecot.deliver(recu_partenaire("alice", "", ids[1], "signe-2@b.test"));
  envoi("E_PRESSMIME", fic, "N", "N", "0");
  ASSERT_EQ(entree_PRESSMIME(env.num()), 1) << env.err();
  EXPECT_EQ(env.q("SELECT MMD_TYPE_MAIL, MMD_NUMERR, MMD_MSGID FROM COLMAIL ORDER BY MMD_ID"),
            "1\t0\tsigne-1@b.test\n1\t430025\tsigne-2@b.test\n");
  EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR, S_MSG_ID FROM S_PRESSMIME WHERE S_RESULT IN (2, 3) ORDER BY S_ID"),
            "2\t0\tsigne-1@b.test\n3\t430025\tsigne-2@b.test\n");
  EXPECT_EQ(env.q("SELECT S_MSG_ID, S_RECEP_ACC FROM S_PRESSMIME WHERE S_RESULT = 1 AND S_DELAI_MDN = '1' "
                  "ORDER BY S_ID"),
            ids[0] + "\t1\n" + ids[1] + "\t0\n");
}

// A plain mail from an address (LF line ends, as dovecot stores it).
std::string mail_simple(const std::string& from, const std::string& sujet, const std::string& corps,
                        const std::string& extra = "") {
  return "From: " + from + "\nTo: bob@b.test\nSubject: " + sujet +
         "\nMessage-ID: <m-" + sujet + "@x.test>\nMIME-Version: 1.0\n" + extra +
         "Content-Type: text/plain\n\n" + corps + "\n";
}

// Received values with control characters (a vertical tab, an escape, a
// form feed, DEL) in the Message-ID, the subject and the date of a mail that
// asks for a receipt: none of them reaches the receipt, in its head or in
// its report, whichever collector answers.
TEST_F(CourrielBout, AccuseSansCaractereDeControle) {
  for (const std::string table : {"E_COLAS1", "E_COLSMIME"}) {
    SCOPED_TRACE(table);
    const std::size_t avant = smtp.messages().size();
    dovecot.deliver("From: alice@a.test\r\nTo: bob@b.test\r\nSubject: Facture\x0b" "X-Sujet: 1\x1b\r\n"
                    "Message-ID: <m\x0b" "X-Id: 1\x0c\x7f@x.test>\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000\x0b"
                    "X-Date: 1\r\nDisposition-Notification-To: alice@a.test\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/plain\r\n\r\nbonjour\r\n");
    collecte(table);
    ASSERT_EQ(table == "E_COLAS1" ? entree_COLAS1(env.num()) : entree_COLSMIME(env.num()), 1) << env.err();
    ASSERT_TRUE(smtp.wait_messages(avant + 1)) << smtp.log();
    const std::string accuse = smtp.messages().back().data;
    for (const char c : accuse)
      ASSERT_FALSE((static_cast<unsigned char>(c) < ' ' && c != '\r' && c != '\n' && c != '\t') || c == '\x7f')
          << static_cast<int>(c) << "\n" << accuse;
  }
}

// Servers whose certificate is refused (signed by itself): the S/MIME and
// AS1 sendings send nothing after the handshake, no AUTH above all; they,
// the acknowledgement and the S/MIME and AS1 collectors name the cause in
// their row and log.
TEST_F(CourrielBout, CertificatServeurRefuse) {
  hubtest::SmtpServer::Options o;
  o.certificat = "self-signed";
  hubtest::SmtpServer faux_smtp(tls, o);
  hubtest::Dovecot faux_pop(tls, "self-signed");
  const std::string cause = "certificat du serveur refus\xE9 : localhost : self-signed certificate";
  const int fic = env.stocke("FACTURE 43\r\n");
  struct Envoi {
    const char* table;
    int (*entree)(int);
    const char* numerr;
  } envois[] = {{"E_PRESSMIME", entree_PRESSMIME, "430021"}, {"E_PRESAS1", entree_PRESAS1, "500021"}};
  for (const Envoi& en : envois)
    for (int mode : {2, 3}) {
      SCOPED_TRACE(std::string(en.table) + " " + std::to_string(mode));
      hubtest::RelaisTcp relais(faux_smtp.port(), "", hubtest::RelaisTcp::Mode::observe);
      const int e = envoi(en.table, fic, "N", "N", "0");
      env.q(std::string("UPDATE ") + en.table + " SET E_OPTIONTLSSMTP = " + std::to_string(mode) +
            ", E_SERVEURSMTP = " + lit("localhost:" + std::to_string(relais.port())) +
            " WHERE E_ID = " + std::to_string(e));
      ASSERT_EQ(en.entree(env.num()), 1) << env.err();
      const auto r = sorties("S" + std::string(en.table).substr(1), "", "E_ID = " + std::to_string(e));
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0][1], en.numerr) << r[0][2];
      EXPECT_EQ(r[0][2], std::string(texte("Err_Smtp_Connexion")) + " : STARTTLS : " + cause);
      ASSERT_TRUE(relais.attend_fin(10000));
      const std::string recu = relais.client();
      const size_t fin = recu.find("STARTTLS\r\n");
      ASSERT_NE(fin, std::string::npos) << recu;
      EXPECT_TRUE(hubtest::que_des_enregistrements_tls(recu.substr(fin + 10))) << recu.substr(fin + 10);
      EXPECT_FALSE(contient(recu, "AUTH"));
    }
  EXPECT_TRUE(contient(env.err(), "STARTTLS : " + cause)) << env.err();
  // The acknowledgement of a collected mail: the mail is taken, its row
  // says why no acknowledgement went.
  dovecot.deliver(mail_simple("alice@a.test", "accuse", "bonjour", "Disposition-Notification-To: alice@a.test\n"));
  const int c = collecte("E_COLSMIME");
  env.q("UPDATE E_COLSMIME SET E_SERVEURSMTP = " + lit("localhost:" + std::to_string(faux_smtp.port())) +
        " WHERE E_ID = " + std::to_string(c));
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  const auto ra = sorties("S_COLSMIME", "", "E_ID = " + std::to_string(c));
  ASSERT_EQ(ra.size(), 1u);
  EXPECT_EQ(ra[0][0], "1");
  EXPECT_TRUE(contient(ra[0][2], std::string(texte("Err_Smm_AccuseSMTP")) + " : STARTTLS : " + cause)) << ra[0][2];
  EXPECT_TRUE(faux_smtp.messages().empty());
  for (const char* table : {"E_COLSMIME", "E_COLAS1"}) {
    for (int mode : {1, 4}) {
      SCOPED_TRACE(std::string(table) + " " + std::to_string(mode));
      const int e = collecte(table);
      env.q(std::string("UPDATE ") + table + " SET E_OPTIONTLSPOP = " + std::to_string(mode) + ", E_SERVEURPOP = " +
            lit("localhost:" + std::to_string(mode == 1 ? faux_pop.pop3s_port() : faux_pop.pop3_port())) +
            " WHERE E_ID = " + std::to_string(e));
      ASSERT_EQ(std::string(table) == "E_COLSMIME" ? entree_COLSMIME(env.num()) : entree_COLAS1(env.num()), 1)
          << env.err();
      const auto r = sorties("S" + std::string(table).substr(1), "", "E_ID = " + std::to_string(e));
      ASSERT_FALSE(r.empty());
      EXPECT_EQ(r[0][2], std::string(texte("Err_Pop_Connexion")) + " : " + (mode == 1 ? "" : "STLS : ") + cause);
    }
  }
  EXPECT_NE(env.err().find(cause), std::string::npos) << env.err();
  EXPECT_FALSE(contient(env.err(), hubtest::Dovecot::password()));
  EXPECT_FALSE(contient(env.err(), hubtest::SmtpServer::password()));
}

TEST_F(CourrielBout, CollecteursMailsRefuses) {
  // One mailbox, several bad mails: each ends with its own row, the engine
  // goes on and every mail leaves the server once recorded.
  std::string chiffre = mail_simple("alice@a.test", "chiffre", "MIIBogYJKoZIhvcNAQcDoIIBkzCC",
                                    "Disposition-Notification-To: alice@a.test\n");
  chiffre.replace(chiffre.find("Content-Type: text/plain"), 24,
                  "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; "
                  "name=\"smime.p7m\"\nContent-Transfer-Encoding: base64");
  dovecot.deliver(chiffre);  // not a readable enveloped message
  dovecot.deliver(mail_simple("mallory@x.test", "inconnu", "bonjour"));
  dovecot.deliver("From: alice@a.test\nSubject: cassee\nMIME-Version: 1.0\n"
                  "Content-Type: multipart/mixed\n\n--x\nsans fin\n");
  dovecot.deliver(mail_simple("alice@a.test", "clair", "en clair"));
  // A refused login first: the row says so and every mail stays.
  const int refuse = collecte("E_COLSMIME");
  env.q("UPDATE E_COLSMIME SET E_MOTPASSEPOP = 'mauvais-mdp-9' WHERE E_ID = " + std::to_string(refuse));
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  const auto rr = sorties("S_COLSMIME", "", "E_ID = " + std::to_string(refuse));
  ASSERT_EQ(rr.size(), 2u);
  EXPECT_EQ(rr[0][1], "420001");
  EXPECT_EQ(rr[1][0], "2");
  EXPECT_FALSE(contient(env.err(), "mauvais-mdp-9"));
  const int c = collecte("E_COLAS1");
  ASSERT_EQ(entree_COLAS1(env.num()), 1) << env.err();
  const auto r = sorties("S_COLAS1", "FIC_ID", "E_ID = " + std::to_string(c));
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[0][0], "3");
  EXPECT_EQ(r[0][1], "490015");
  EXPECT_EQ(r[1][0], "3");
  EXPECT_EQ(r[1][1], "490015");
  std::string attendu = texte("Err_Smm_Partenaire");
  attendu.replace(attendu.find("%s"), 2, "mallory@x.test");
  EXPECT_EQ(r[1][2], attendu);
  EXPECT_EQ(r.back()[0], "1");
  EXPECT_EQ(contenu(2, std::stoi(r.back()[3])), "en clair\r\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM COLMAIL WHERE CLT_ID = 2 AND MMD_ETATTRAIT = 1"), "4\n");
  // The sender of the undecryptable mail learns it by an error disposition.
  ASSERT_TRUE(smtp.wait_messages(1)) << smtp.log();
  const std::string accuse = smtp.messages()[0].data;
  EXPECT_TRUE(contient(accuse, "processed/error")) << accuse;
  // Its 8-bit text in quoted-printable: 7-bit lines only go out.
  EXPECT_TRUE(contient(accuse, "Le message a g=E9n=E9r=E9 une erreur!!")) << accuse;
  // Nothing is left on the server.
  const int c2 = collecte("E_COLAS1");
  ASSERT_EQ(entree_COLAS1(env.num()), 1);
  EXPECT_EQ(sorties("S_COLAS1", "", "E_ID = " + std::to_string(c2))[0][2], texte("Err_Smm_NoMsg"));

  // In COLSMIME a sender that no partner owns is the customer's stand-by
  // partner for an ordinary mail, but its certificate-exchange mail is
  // refused and no certificate is recorded.
  env.q("INSERT INTO PART (CLT_ID, PAR_NOM, PAR_ETAT) VALUES (2, 'INCONNU', 1)");
  env.q("INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) SELECT MAX(PAR_ID), 2, 'INCONNU' FROM PART");
  const std::string avant = env.q("SELECT COUNT(*) FROM CERTIFICAT");
  dovecot.deliver(mail_simple("mallory@x.test", "HNET.1/CER/mallory", "certificats"));
  dovecot.deliver(mail_simple("mallory@x.test", "ordinaire", "bonjour"));
  const int c3 = collecte("E_COLSMIME");
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  const auto r3 = sorties("S_COLSMIME", "S_ADREMET", "E_ID = " + std::to_string(c3));
  ASSERT_EQ(r3.size(), 2u);
  EXPECT_EQ(r3[0][0], "4");
  EXPECT_EQ(r3[0][1], "420015");
  EXPECT_EQ(r3[1][0], "1");
  EXPECT_EQ(r3[1][3], "mallory@x.test");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM CERTIFICAT"), avant);
}

// Another engine under the same number, sharing RepTmp, holds a mail in
// the work files the number alone would name: the collectors never write,
// read or delete them, and store the mail they took whole.
TEST_F(CourrielBout, FichiersDeTravailDuSeulRun) {
  std::vector<fs::path> voisins;
  for (const char* p : {"colsmime", "colas1"})
    for (const char* ext : {"out", "pj"}) {
      voisins.push_back(env.tmp() / (std::string(p) + "-" + std::to_string(env.num()) + "." + ext));
      hubtest::write_file(voisins.back(), "AUTRE MOTEUR");
    }
  for (const char* table : {"E_COLSMIME", "E_COLAS1"}) {
    SCOPED_TRACE(table);
    dovecot.deliver(mail_simple("alice@a.test", table, "le releve"));
    const int c = collecte(table);
    ASSERT_EQ(std::string(table) == "E_COLSMIME" ? entree_COLSMIME(env.num()) : entree_COLAS1(env.num()), 1)
        << env.err();
    const auto r = sorties(std::string("S_") + (table + 2), "FIC_ID", "E_ID = " + std::to_string(c));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], "1") << r[0][2];
    EXPECT_EQ(contenu(2, std::stoi(r[0][3])), "le releve\r\n");
  }
  for (const fs::path& v : voisins) EXPECT_EQ(hubtest::read_file(v), "AUTRE MOTEUR") << v;
}

// An address two partners of the customer bear, written apart only by
// letter case, is ambiguous: its mail is refused with a row naming the
// ambiguity, taken for neither partner (nor for the stand-by partner
// INCONNU), and the log says so. An address one partner alone bears is
// still found in any case.
TEST_F(CourrielBout, AdresseDeDeuxPartenaires) {
  env.q("INSERT INTO PART (CLT_ID, PAR_NOM, PAR_ETAT) VALUES (2, 'INCONNU', 1)");
  env.q("INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) SELECT MAX(PAR_ID), 2, 'INCONNU' FROM PART");
  partenaire(2, "homonyme", "ALICE@a.test");
  dovecot.deliver(mail_simple("alice@a.test", "ambigu", "bonjour"));
  dovecot.deliver(mail_simple("BOB@B.test", "casse", "bonjour"));
  const int c = collecte("E_COLSMIME");
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  const auto r = sorties("S_COLSMIME", "FIC_ID, PAR_EMET_ID", "E_ID = " + std::to_string(c));
  ASSERT_EQ(r.size(), 2u);
  std::string attendu = texte("Err_Smm_PartenaireAmbigu");
  attendu.replace(attendu.find("%s"), 2, "alice@a.test");
  EXPECT_EQ(r[0], (std::vector<std::string>{"4", "420015", attendu, "NULL", "0"}));
  EXPECT_EQ(r[1][0], "1");
  EXPECT_EQ(contenu(2, std::stoi(r[1][3])), "bonjour\r\n");
  EXPECT_TRUE(contient(env.err(), texte("Err_Smm_AdresseAmbigue"))) << env.err();
}

// A mail encrypted for bob and then signed by alice (openssl) is stored as
// its clear file, its row naming the layers, and so is one encrypted under
// application/octet-stream with a .p7m name; a header flood (Python's
// email package) inside an encryption is refused as it is in clear, with
// its row, and the next mail is collected.
TEST_F(CourrielBout, CouchesSmimeEtBornes) {
  const fs::path d = env.tmp();
  auto must = [](const std::string& cmd) { ASSERT_EQ(hubtest::run(cmd + " 2>&1"), 0) << cmd; };
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  hubtest::write_file(d / "facture.txt", "Content-Type: text/plain; name=\"facture.txt\"\r\n"
                                         "Content-Disposition: attachment; filename=\"facture.txt\"\r\n\r\n"
                                         "FACTURE 7\r\nmontant;9,90\r\n");
  must("openssl smime -encrypt -aes256 -in " + q(d / "facture.txt") + " -out " + q(d / "chiffre.eml") + " " +
       q(pki.file("bob.pem")));
  must("openssl smime -sign -in " + q(d / "chiffre.eml") + " -signer " + q(pki.file("alice.pem")) + " -inkey " +
       q(pki.file("alice.key")) + " -from alice@a.test -to bob@b.test -subject Couches -out " + q(d / "signe.eml"));
  dovecot.deliver(en_lf("Message-ID: <couches@a.test>\n" + hubtest::read_file(d / "signe.eml")));
  // Encrypted as some senders write it: application/octet-stream and a
  // .p7m name, not S/MIME's type.
  must("openssl smime -encrypt -aes256 -in " + q(d / "facture.txt") + " -from alice@a.test -to bob@b.test "
       "-subject Deguise -out " + q(d / "deguise.eml") + " " + q(pki.file("bob.pem")));
  std::string deguise = hubtest::read_file(d / "deguise.eml");
  const size_t type = deguise.find("Content-Type: application/");
  ASSERT_NE(type, std::string::npos) << deguise;
  deguise.replace(type, deguise.find('\n', type) - type, "Content-Type: application/octet-stream; name=smime.p7m");
  dovecot.deliver(en_lf("Message-ID: <deguise@a.test>\n" + deguise));
  const std::string script = (hubtest::source_dir() / "platform/zqMimeLib/tests/mails_bornes.py").string();
  must("/usr/bin/python3 " + script + " " + q(d) + " entete");
  must("openssl smime -encrypt -aes256 -in " + q(d / "entete") + " -from alice@a.test -to bob@b.test "
       "-subject Inondation -out " + q(d / "inondation.eml") + " " + q(pki.file("bob.pem")));
  dovecot.deliver(en_lf("Message-ID: <inondation@a.test>\n" + hubtest::read_file(d / "inondation.eml")));
  dovecot.deliver(mail_simple("alice@a.test", "clair", "en clair"));

  const int c = collecte("E_COLSMIME");
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  const auto r = sorties("S_COLSMIME", "S_NOMFIC, FIC_ID, S_OBJET", "E_ID = " + std::to_string(c));
  ASSERT_EQ(r.size(), 4u) << env.err();
  EXPECT_EQ(r[0][0], "1") << r[0][2];
  EXPECT_EQ(r[0][2], texte("Msg_MsgRecu") + std::string(" (S/MIME : signature > chiffrement)"));
  EXPECT_EQ(r[0][3], "facture.txt");
  EXPECT_EQ(contenu(2, std::stoi(r[0][4])), "FACTURE 7\r\nmontant;9,90\r\n");
  // The encrypted mail under another type: its clear file, not its
  // ciphertext.
  EXPECT_EQ(r[1][0], "1") << r[1][2];
  EXPECT_EQ(r[1][2], texte("Msg_MsgRecu") + std::string(" (S/MIME : chiffrement)"));
  EXPECT_EQ(r[1][3], "facture.txt");
  EXPECT_EQ(contenu(2, std::stoi(r[1][4])), "FACTURE 7\r\nmontant;9,90\r\n");
  EXPECT_EQ(r[2][0], "4");
  EXPECT_EQ(r[2][1], "420015");
  EXPECT_EQ(r[2][2], "decrypte_mail() : En-tete trop long (contenu dechiffre)");
  EXPECT_EQ(r[2][5], "Inondation");
  EXPECT_EQ(r[3][0], "1");
  EXPECT_EQ(r[3][2], texte("Msg_MsgRecu"));
  EXPECT_EQ(contenu(2, std::stoi(r[3][4])), "en clair\r\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM COLMAIL WHERE CLT_ID = 2 AND MMD_ETATTRAIT = 1"), "4\n");
}

// Attachment names as mail clients write them, in the S/MIME and AS1
// collectors: RFC 2231 in continuations and RFC 2047 decoded into
// Windows-1252; a 304-character name is never cut: the part is stored
// without name under an error row (the whole mail stays stored too).
TEST_F(CourrielBout, NomsDePiecesJointes) {
  const std::string longue = std::string(292, 'x') + "-janvier.txt";
  auto mail = [&](const std::string& sujet) {
    return "From: alice@a.test\nTo: bob@b.test\nSubject: " + sujet + "\nMessage-ID: <noms-" + sujet +
           "@a.test>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
           "--b\nContent-Type: application/pdf\nContent-Disposition: attachment;\n"
           " filename*0*=UTF-8''relev%C3%A9%20n%C2%B0%2012;\n filename*1*=%20%C3%A9t%C3%A9.pdf\n\nPDF-1.4\n"
           "--b\nContent-Type: text/plain;\n\tname=\"=?utf-8?B?UsOpc3Vtw6kg4oKsLnR4dA==?=\"\n\nRESUME\n"
           "--b\nContent-Type: text/plain\nContent-Disposition: attachment;\n filename*0=\"" +
           longue.substr(0, 150) + "\";\n filename*1=\"" + longue.substr(150) + "\"\n\nJANVIER\n--b--\n";
  };
  for (const std::string table : {"COLSMIME", "COLAS1"}) {
    SCOPED_TRACE(table);
    dovecot.deliver(mail(table));
    const int c = collecte("E_" + table);
    ASSERT_EQ(table == "COLSMIME" ? entree_COLSMIME(env.num()) : entree_COLAS1(env.num()), 1) << env.err();
    const auto r = sorties("S_" + table, "S_NOMFIC, FIC_ID", "E_ID = " + std::to_string(c));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0][0] + " " + r[0][3], "1 relev\xe9 n\xb0 12 \xe9t\xe9.pdf");
    EXPECT_EQ(r[1][0] + " " + r[1][3], "1 R\xe9sum\xe9 \x80.txt");
    EXPECT_EQ(r[2][0] + " " + r[2][1] + " " + r[2][3], "4 " + std::string(table == "COLSMIME" ? "420016" : "490016") + " ");
    EXPECT_TRUE(contient(r[2][2], "304")) << r[2][2];
    EXPECT_EQ(contenu(2, std::stoi(r[2][4])), "JANVIER");
  }
}

TEST_F(CourrielBout, StockageRefuseEtRapportsNonRapproches) {
  // A mail that the file store refuses stays on the server and is
  // collected by the next run.
  dovecot.deliver(mail_simple("alice@a.test", "garde", "conserve"));
  const std::string stock = rep_stockage_moteur();
  hubtest::write_file(env.dir() / "pas-un-dossier", "x");
  fixe_rep_stockage_moteur((env.dir() / "pas-un-dossier" / "stock").string());
  const int c = collecte("E_COLSMIME");
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  auto r = sorties("S_COLSMIME", "", "E_ID = " + std::to_string(c));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0][0], "4");
  EXPECT_EQ(r[0][1], "420006");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM COLMAIL"), "0\n");
  fixe_rep_stockage_moteur(stock);
  const int c2 = collecte("E_COLSMIME");
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  r = sorties("S_COLSMIME", "FIC_ID", "E_ID = " + std::to_string(c2));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1");
  EXPECT_EQ(contenu(2, std::stoi(r[0][3])), "conserve\r\n");

  // Reports that match no waiting sent row are marked handled with 430024;
  // no sent row is closed. The sending itself fails (no SMTP server): the
  // mailbox is drained all the same.
  env.q("INSERT INTO S_PRESSMIME (CLT_ID, AFX_ID, E_ID, S_ETATTRAIT, S_RESULT, S_TO, S_FROM, "
        "S_MSG_ID, S_DELAI_MDN, S_RECEP_ACC, S_SERVEURPOP, S_NOMUTILPOP) VALUES "
        "(1, 1, 99, 0, 1, 'bob@b.test', 'alice@a.test', 'pas_pris_1', '1', '0', " + lit(pop()) + ", " +
        lit(hubtest::Dovecot::user()) + "), "
        "(1, 1, 99, 1, 1, 'bob@b.test', 'alice@a.test', 'casse_1', '1', '0', " + lit(pop()) + ", " +
        lit(hubtest::Dovecot::user()) + ")");
  auto rapport = [&](const std::string& id, const std::string& type) {
    return "From: bob@b.test\nTo: alice@a.test\nSubject: recu\nMIME-Version: 1.0\n"
           "Content-Type: multipart/report; report-type=disposition-notification; boundary=\"B\"\n\n"
           "--B\nContent-Type: text/plain\n\nrecu\n--B\nContent-Type: " + type +
           "\n\nOriginal-Message-ID: <" + id + ">\nDisposition: automatic-action/"
           "MDN-sent-automatically; processed\n--B--\n";
  };
  dovecot.deliver(rapport("pas_pris_1", "message/disposition-notification"));  // not taken yet
  dovecot.deliver(rapport("CASSE_1", "message/disposition-notification"));     // not the same id
  dovecot.deliver(rapport("casse_1", "text/plain"));  // no disposition part
  const int e = envoi("E_PRESSMIME", env.stocke("x"), "N", "N", "0");
  env.q("UPDATE E_PRESSMIME SET E_SERVEURSMTP = " + lit(port_ferme()) + " WHERE E_ID = " + std::to_string(e));
  ASSERT_EQ(entree_PRESSMIME(env.num()), 1) << env.err();
  EXPECT_EQ(sorties("S_PRESSMIME", "", "E_ID = " + std::to_string(e))[0][1], "430021");
  EXPECT_EQ(env.q("SELECT MMD_ETATTRAIT, MMD_NUMERR FROM COLMAIL WHERE MMD_TYPE_MAIL = 1 ORDER BY MMD_ID"),
            "1\t430024\n1\t430024\n1\t430024\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESSMIME WHERE S_RECEP_ACC = '1'"), "0\n");
}

// Runs the collector of an input table once.
int collecteur(const std::string& table, int num_proc) {
  return table == "E_COLSMIME" ? entree_COLSMIME(num_proc) : entree_COLAS1(num_proc);
}

// The deletions of a POP3 session happen at its end (QUIT). A session cut
// there, as when the engine dies, leaves the drained mails on the server
// and is a warning; the next drain deletes them without recording them
// again, and forgets them once the server confirms its end.
TEST_F(CourrielBout, ReleveCoupeAvantQuit) {
  struct Cas {
    std::string table, numerr;
  };
  using Lignes = std::vector<std::vector<std::string>>;
  for (const Cas& c : {Cas{"E_COLSMIME", "420031"}, Cas{"E_COLAS1", "490031"}}) {
    SCOPED_TRACE(c.table);
    env.q("DELETE FROM COLMAIL");
    for (int i = 1; i <= 2; ++i)
      dovecot.deliver(mail_simple("alice@a.test", c.table + "-" + std::to_string(i), "CORPS " + std::to_string(i)));
    // Every row goes through the relay, which cuts only the first QUIT.
    hubtest::RelaisTcp relais(dovecot.pop3_port(), "QUIT", hubtest::RelaisTcp::Mode::coupe);
    const std::string s = "S" + c.table.substr(1);
    auto ligne = [&] {
      const int e = collecte(c.table);
      env.q("UPDATE " + c.table + " SET E_OPTIONTLSPOP = 0, E_SERVEURPOP = " +
            lit("127.0.0.1:" + std::to_string(relais.port())) + " WHERE E_ID = " + std::to_string(e));
      EXPECT_EQ(collecteur(c.table, env.num()), 1) << env.err();
      return env.lignes("SELECT S_RESULT, S_NUMERR FROM " + s + " WHERE E_ID = " + std::to_string(e) +
                        " ORDER BY S_ID");
    };
    auto nb_bal = [&] {
      long n = -1;
      std::string t;
      EXPECT_EQ(smime::connecte_pop3(pop(), hubtest::Dovecot::user(), hubtest::Dovecot::password(), n, t, 0), 0);
      smime::deconnecte_pop3();
      return n;
    };
    EXPECT_EQ(ligne(), (Lignes{{"3", c.numerr}, {"1", "0"}, {"1", "0"}}));
    EXPECT_TRUE(relais.arrete());
    EXPECT_EQ(nb_bal(), 2);
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUPPR_DISTANTE"), "2\n");
    for (const char* attendu : {"0\n", "0\n"}) {
      EXPECT_EQ(ligne(), (Lignes{{"2", "0"}}));
      EXPECT_EQ(nb_bal(), 0);
      EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUPPR_DISTANTE"), attendu);
    }
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM COLMAIL"), "2\n");
    std::vector<std::string> recus;
    for (const auto& r : env.lignes("SELECT FIC_ID FROM " + s + " WHERE S_RESULT = 1 ORDER BY S_ID"))
      recus.push_back(contenu(2, std::stoi(r[0])));
    EXPECT_EQ(recus, (std::vector<std::string>{"CORPS 1\r\n", "CORPS 2\r\n"}));
  }
}

// One hostile mail never holds a mailbox: a mail of 200,000-octet lines is
// read through and collected, and a mail whose header passes the bounds
// (Python's email package, 12,000 lines) gets its own row at each drain,
// naming it, and stays on the server while the mails after it are
// collected (the drain stopped there before, for ever).
TEST_F(CourrielBout, UnCourrielHostileNeBloquePasLaBoite) {
  const fs::path d = env.tmp();
  ASSERT_EQ(hubtest::run("/usr/bin/python3 " + (hubtest::source_dir() / "platform/zqMimeLib/tests/mails_bornes.py").string() +
                         " '" + d.string() + "' entete"),
            0);
  const std::string longue(200000, 'L');
  struct Cas {
    std::string table, numerr, resultat;
  };
  for (const Cas& c : {Cas{"E_COLSMIME", "420003", "4"}, Cas{"E_COLAS1", "490003", "3"}}) {
    SCOPED_TRACE(c.table);
    dovecot.deliver(mail_simple("alice@a.test", "longue", longue + "\n" + longue));
    dovecot.deliver(en_lf("Message-ID: <inondation@a.test>\n" + hubtest::read_file(d / "entete")));
    dovecot.deliver(mail_simple("alice@a.test", "apres", "APRES"));
    const std::string s = "S" + c.table.substr(1);
    for (int passe = 0; passe < 2; ++passe) {
      SCOPED_TRACE(passe);
      const int e = collecte(c.table);
      ASSERT_EQ(collecteur(c.table, env.num()), 1) << env.err();
      const auto r = sorties(s, "FIC_ID", "E_ID = " + std::to_string(e));
      ASSERT_EQ(r.size(), passe == 0 ? 3u : 2u) << env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM " + s);
      EXPECT_EQ((std::vector<std::string>{r[0][0], r[0][1]}), (std::vector<std::string>{c.resultat, c.numerr}));
      EXPECT_TRUE(contient(r[0][2], "En-tete trop long")) << r[0][2];
      if (passe == 0) {
        EXPECT_EQ(r[1][0], "1");
        EXPECT_EQ(contenu(2, std::stoi(r[1][3])), longue + "\r\n" + longue + "\r\n");
        EXPECT_EQ(r[2][0], "1");
        EXPECT_EQ(contenu(2, std::stoi(r[2][3])), "APRES\r\n");
      } else {
        EXPECT_EQ(r[1][2], texte("Err_Smm_NoMsg"));
      }
    }
    long n = -1;
    std::string t;
    ASSERT_EQ(smime::connecte_pop3(pop(), hubtest::Dovecot::user(), hubtest::Dovecot::password(), n, t, 0), 0);
    EXPECT_EQ(smime::libere_message(1, 1), 0);
    smime::deconnecte_pop3();
    EXPECT_EQ(n, 1);
  }
}

// The senders drain their receipt mailbox the same way: a session cut at
// QUIT is a warning row of the sending row, and the next drain does not
// record the receipt again but deletes it.
TEST_F(CourrielBout, EnvoiReleveCoupeAvantQuit) {
  dovecot.deliver("From: bob@b.test\nTo: alice@a.test\nSubject: recu\nMIME-Version: 1.0\n"
                  "Content-Type: multipart/report; report-type=disposition-notification; boundary=\"B\"\n\n"
                  "--B\nContent-Type: text/plain\n\nrecu\n--B--\n");
  hubtest::RelaisTcp relais(dovecot.pop3_port(), "QUIT", hubtest::RelaisTcp::Mode::coupe);
  using Lignes = std::vector<std::vector<std::string>>;
  for (const Lignes& attendu : {Lignes{{"4", "430021"}, {"3", "420031"}}, Lignes{{"4", "430021"}}}) {
    const int e = envoi("E_PRESSMIME", env.stocke("x"), "N", "N", "0");
    env.q("UPDATE E_PRESSMIME SET E_SERVEURSMTP = " + lit(port_ferme()) + ", E_OPTIONTLSPOP = 0, E_SERVEURPOP = " +
          lit("127.0.0.1:" + std::to_string(relais.port())) + " WHERE E_ID = " + std::to_string(e));
    ASSERT_EQ(entree_PRESSMIME(env.num()), 1) << env.err();
    EXPECT_EQ(env.lignes("SELECT S_RESULT, S_NUMERR FROM S_PRESSMIME WHERE E_ID = " + std::to_string(e) +
                         " ORDER BY S_ID"),
              attendu);
  }
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM COLMAIL WHERE MMD_TYPE_MAIL = 1"), "1\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUPPR_DISTANTE"), "0\n");
}

// A server written from RFC 1939 that gives no UIDL (an optional command)
// at first, and refuses to delete one mail: the mails are known by their
// MD5, also once the server gives UIDLs. The refused one is recorded once,
// and warned about at every drain while it stays on the server.
TEST_F(CourrielBout, ReleveSansUidlSuppressionRefusee) {
  auto crlf = [](const std::string& t) {
    std::string r;
    for (char ch : t) r += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return r;
  };
  hubtest::BoitePop3 serveur(2);
  serveur.without_uidl = true;
  serveur.refused_deletion = "GARDE";
  serveur.mailbox = {{crlf(mail_simple("alice@a.test", "un", "PREMIER")), ""},
                     {crlf(mail_simple("alice@a.test", "deux", "GARDE")), ""}};
  std::vector<std::vector<std::string>> lignes[2];
  for (auto& l : lignes) {
    if (&l == &lignes[1]) {
      // From the second session on, the server gives UIDLs.
      std::lock_guard<std::mutex> v(serveur.mutex);
      serveur.without_uidl = false;
      for (auto& m : serveur.mailbox) m.uidl = "id-" + std::to_string(m.text.size());
    }
    const int e = collecte("E_COLSMIME");
    env.q("UPDATE E_COLSMIME SET E_OPTIONTLSPOP = 0, E_SERVEURPOP = " +
          lit("127.0.0.1:" + std::to_string(serveur.port())) + " WHERE E_ID = " + std::to_string(e));
    ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
    l = env.lignes("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLSMIME WHERE E_ID = " + std::to_string(e) +
                   " ORDER BY S_ID");
  }
  serveur.join();
  ASSERT_EQ(lignes[0].size(), 3u);
  EXPECT_EQ(lignes[0][0][1], "420030");
  EXPECT_EQ(lignes[0][1][0], "1");
  EXPECT_EQ(lignes[0][2][0], "1");
  ASSERT_EQ(lignes[1].size(), 2u);
  EXPECT_EQ(lignes[1][0], lignes[0][0]);
  EXPECT_EQ(lignes[1][1][2], texte("Err_Smm_NoMsg"));
  // The warning names the kept mail by its MD5.
  std::string md5;
  hubtest::write_file(env.tmp() / "garde.eml", serveur.mailbox.at(0).text);
  ASSERT_EQ(hubtest::run("md5sum < '" + (env.tmp() / "garde.eml").string() + "' | cut -c1-32", &md5), 0);
  md5 = hubtest::sans_fin(md5);
  std::string attendu = texte("Err_Smm_Nonsuppr");
  attendu.replace(attendu.find("%s"), 2, md5);
  EXPECT_EQ(lignes[0][0][2], attendu);
  EXPECT_EQ(serveur.mailbox.size(), 1u);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM COLMAIL"), "2\n");
  // The first mail's record went with it; the kept one's stays.
  EXPECT_EQ(env.q("SELECT SDI_NOM FROM SUPPR_DISTANTE"), "M" + md5 + "\n");
}

// A drained mail is known again by its UIDL only where the server still
// gives it to the same bytes, and by its bytes whatever its UIDL: a server
// that changes a UIDL never has a mail recorded twice; a listing that gives
// one UIDL to two mails or leaves one out names none (nothing is drained);
// a UIDL given to other bytes never deletes them unrecorded. The first
// drain ends unconfirmed (as when the engine dies before QUIT) or
// confirmed.
TEST_F(CourrielBout, ReleveIdentiteDesCourriels) {
  auto crlf = [](const std::string& t) {
    std::string r;
    for (char ch : t) r += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return r;
  };
  const std::string m1 = crlf(mail_simple("alice@a.test", "un", "PREMIER"));
  const std::string m2 = crlf(mail_simple("alice@a.test", "deux", "SECOND"));
  using Lignes = std::vector<std::vector<std::string>>;
  using Messages = std::vector<hubtest::BoitePop3::Message>;
  struct Cas {
    const char* nom;
    Messages avant;        // first drain
    bool quit_coupe;       // first drain
    Messages apres;        // mailbox of the second drain
    Lignes lignes;         // its rows
    int nb_colmail;        // mails recorded in all
    std::vector<std::string> reste;  // subjects left on the server
  } cas[] = {
      {"uidl changed", {{m1, "u1"}}, true, {{m1, "u9"}}, {{"2", "0"}}, 1, {}},
      {"uidl twice", {{m1, "X"}}, true, {{m1, "X"}, {m2, "X"}}, {{"4", "420003"}, {"2", "0"}}, 1, {"un", "deux"}},
      {"uidl left out", {{m1, "u1"}}, true, {{m1, ""}}, {{"4", "420003"}, {"2", "0"}}, 1, {"un"}},
      {"uidl on other bytes", {{m1, "u1"}}, true, {{m2, "u1"}}, {{"3", "420032"}, {"2", "0"}}, 1, {"deux"}},
      {"uidl reused once deleted", {{m1, "1"}}, false, {{m2, "1"}}, {{"1", "0"}}, 2, {}},
      // A partner that sends one mail twice: the same bytes under another
      // UIDL are another mail.
      {"same bytes, other uidl", {{m1, "u1"}}, true, {{m1, "u1"}, {m1, "u2"}}, {{"1", "0"}}, 2, {}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    env.q("DELETE FROM COLMAIL");
    env.q("DELETE FROM SUPPR_DISTANTE");
    hubtest::BoitePop3 b(2);
    b.mailbox = c.avant;
    b.quit_cut = c.quit_coupe;
    auto releve = [&] {
      const int e = collecte("E_COLSMIME");
      env.q("UPDATE E_COLSMIME SET E_OPTIONTLSPOP = 0, E_SERVEURPOP = " +
            lit("127.0.0.1:" + std::to_string(b.port())) + " WHERE E_ID = " + std::to_string(e));
      EXPECT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
      return env.lignes("SELECT S_RESULT, S_NUMERR FROM S_COLSMIME WHERE E_ID = " + std::to_string(e) +
                        " ORDER BY S_ID");
    };
    releve();
    {
      std::lock_guard<std::mutex> v(b.mutex);
      b.mailbox = c.apres;
      b.quit_cut = false;
    }
    EXPECT_EQ(releve(), c.lignes);
    b.join();
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM COLMAIL"), std::to_string(c.nb_colmail) + "\n");
    std::vector<std::string> reste;
    for (const auto& m : b.mailbox) {
      const size_t d = m.text.find("Subject: ") + 9;
      reste.push_back(m.text.substr(d, m.text.find('\r', d) - d));
    }
    EXPECT_EQ(reste, c.reste);
  }
}

// A session of the test holding every COLMAIL row locked, and the engines
// that reach a mail's handled mark seen waiting there: by their statement,
// which the server lists as it runs (the InnoDB transaction tables are a
// copy refreshed at most every 0.1 s, which quick polls never let happen).
// Sessions opened meanwhile wait on the lock for as long as the test needs.
class VerrouColmail {
 public:
  explicit VerrouColmail(EnvRep& env) : env_(env) {
    delai_ = env_.q("SELECT @@GLOBAL.innodb_lock_wait_timeout");
    env_.q("SET GLOBAL innodb_lock_wait_timeout = 3600");
    session_ = std::thread([this] {
      env_.q("BEGIN; SELECT MMD_ID FROM COLMAIL FOR UPDATE; DO SLEEP(3600); ROLLBACK;");
    });
    tenu_ = attend("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP%'", "1\n");
  }
  ~VerrouColmail() { libere(); }
  bool tenu() const { return tenu_; }
  // Until this many engines wait to mark a mail handled.
  bool bloques(int nb) { return attend(compte_marques(), std::to_string(nb) + "\n"); }
  // The server drops the sessions of killed engines (it would notice them
  // only once their statement ended).
  void coupe_les_marques() {
    for (const auto& r : env_.lignes("SELECT ID FROM information_schema.PROCESSLIST WHERE " + marque()))
      env_.q("KILL " + r[0]);
  }
  void libere() {
    if (!session_.joinable()) return;
    for (const auto& r : env_.lignes("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP%'"))
      env_.q("KILL QUERY " + r[0]);
    session_.join();
    env_.q("SET GLOBAL innodb_lock_wait_timeout = " + delai_);
  }

 private:
  static std::string marque() { return "INFO LIKE 'UPDATE%COLMAIL%'"; }
  static std::string compte_marques() {
    return "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE " + marque();
  }
  bool attend(const std::string& sql, const std::string& valeur) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < limite) {
      if (env_.q(sql) == valeur) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  EnvRep& env_;
  std::string delai_;
  std::thread session_;
  bool tenu_ = false;
};

const std::string kDeuxParties =
    "From: alice@a.test\r\nTo: bob@b.test\r\nSubject: deux parties\r\nMessage-ID: <deux@a.test>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"F\"\r\n\r\n"
    "--F\r\nContent-Type: text/plain; name=\"a.txt\"\r\n\r\nPARTIE A\r\n"
    "--F\r\nContent-Type: text/plain; name=\"b.txt\"\r\n\r\nPARTIE B\r\n--F--\r\n";

// A mail from alice (by default of two parts) pending in COLMAIL for
// customer 2, as a drain leaves it.
void courriel_en_attente(EnvRep& env, const std::string& pop, const std::string& mail = kDeuxParties) {
  hubtest::write_file(env.tmp() / "deux.eml", mail);
  int fic_id = 0;
  std::string msg;
  ASSERT_EQ(stocke_fichier((env.tmp() / "deux.eml").c_str(), 2, &fic_id, msg), 0) << msg;
  env.q("INSERT INTO COLMAIL (CLT_ID, MMD_NUM_PROC, FIC_ID, MMD_TYPE_MAIL, MMD_MSGID, MMD_TO, MMD_FROM, MMD_OBJET,"
        " MMD_NB_CORPS, MMD_SERVEURPOP, MMD_NOMUTILPOP, MMD_DEMANDE_ACC, MMD_ETATTRAIT, MMD_NUMERR) VALUES (2, 1, " +
        std::to_string(fic_id) + ", 0, 'deux@a.test', 'bob@b.test', 'alice@a.test', 'deux parties', '2', " +
        lit(pop) + ", " + lit(hubtest::Dovecot::user()) + ", 0, 0, 0)");
}

// An engine's instance lock goes with its session, once the server has
// seen it close.
void attend_verrou_instance(EnvRep& env, int num = 0) {
  const std::string libre = "SELECT IS_FREE_LOCK(CONCAT('" + env.nom(num) + "',':',MD5(DATABASE())))";
  for (int i = 0; i < 200 && env.q(libre) != "1\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The pending mail's COLSMIME row run by an engine killed while it marks
// the mail handled (a session of the test holds the COLMAIL row locked
// there), then by an engine started again.
void tue_a_la_marque_puis_relance(EnvRep& env, const std::function<int()>& collecte) {
  const int e = collecte();
  env.q("UPDATE E_COLSMIME SET E_OPTIONTLSPOP = 0 WHERE E_ID = " + std::to_string(e));
  env.arrete();
  attend_verrou_instance(env);
  VerrouColmail verrou(env);
  const pid_t pid = verrou.tenu() ? fork() : -1;
  if (pid == 0) _exit(env.demarre() && entree_COLSMIME(env.num()) == 1 ? 0 : 3);
  const bool bloque = pid > 0 && verrou.bloques(1);
  int statut = 0;
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &statut, 0);
  }
  verrou.coupe_les_marques();
  verrou.libere();
  ASSERT_TRUE(verrou.tenu() && bloque) << verrou.tenu() << " " << statut << "\n" << env.err();
  ASSERT_TRUE(WIFSIGNALED(statut) && WTERMSIG(statut) == SIGKILL) << statut;

  attend_verrou_instance(env);
  ASSERT_TRUE(env.demarre()) << env.err();
  collecte();
  ASSERT_GE(entree_COLSMIME(env.num()), 1) << env.err();
}

// A mail's part rows and its handled mark are one commit. An engine killed
// while it marks the mail handled leaves neither: the next run delivers
// each part once.
TEST_F(CourrielBout, MoteurTueAvantLaMarqueDuCourriel) {
  courriel_en_attente(env, pop());
  tue_a_la_marque_puis_relance(env, [&] { return collecte("E_COLSMIME"); });
  if (HasFatalFailure()) return;
  std::vector<std::string> recus;
  for (const auto& r : env.lignes("SELECT FIC_ID FROM S_COLSMIME WHERE S_RESULT = 1 ORDER BY S_ID"))
    recus.push_back(contenu(2, std::stoi(r[0])));
  EXPECT_EQ(recus, (std::vector<std::string>{"PARTIE A", "PARTIE B"}));
  EXPECT_EQ(env.q("SELECT MMD_ETATTRAIT, MMD_NUMERR FROM COLMAIL"), "1\t0\n");
}

// The warning row of a file enveloped for someone else is one of the
// mail's rows: an engine killed while it marks the mail handled leaves it
// out with them, and the next run writes it once.
TEST_F(CourrielBout, MoteurTueAvantLaMarqueDUnFichierPourAutrui) {
  const fs::path d = env.tmp();
  hubtest::write_file(d / "facture.pdf", "%PDF-1.4 facture 9\n");
  ASSERT_EQ(hubtest::run("openssl cms -encrypt -binary -aes256 -outform DER -in '" + (d / "facture.pdf").string() +
                         "' -out '" + (d / "facture.pdf.p7m").string() + "' '" + pki.file("alice.pem").string() +
                         "' 2>&1"),
            0);
  const std::string p7m = hubtest::read_file(d / "facture.pdf.p7m");
  std::string b64;
  ASSERT_EQ(hubtest::run("base64 '" + (d / "facture.pdf.p7m").string() + "' | sed 's/$/\\r/'", &b64), 0);
  courriel_en_attente(env, pop(),
                      "From: alice@a.test\r\nTo: bob@b.test\r\nSubject: pour autrui\r\nMessage-ID: <autrui@a.test>\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: application/octet-stream; name=\"facture.pdf.p7m\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "Content-Disposition: attachment; filename=\"facture.pdf.p7m\"\r\n\r\n" + b64);
  tue_a_la_marque_puis_relance(env, [&] { return collecte("E_COLSMIME"); });
  if (HasFatalFailure()) return;
  const auto r = env.lignes("SELECT S_RESULT, FIC_ID, S_NOMFIC FROM S_COLSMIME WHERE S_RESULT IN (1, 3) ORDER BY S_ID");
  ASSERT_EQ(r.size(), 2u) << env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLSMIME");
  EXPECT_EQ(r[0][0], "3");
  EXPECT_EQ(r[1][0], "1");
  EXPECT_EQ(r[1][2], "facture.pdf.p7m");
  EXPECT_TRUE(contenu(2, std::stoi(r[1][1])) == p7m);
  EXPECT_EQ(env.q("SELECT MMD_ETATTRAIT, MMD_NUMERR FROM COLMAIL"), "1\t0\n");
}

// A tmpfs of a given size mounted on a folder while the object lives (the
// tests run as root), the current folder moved onto it and back.
class PetitDisque {
 public:
  PetitDisque(const fs::path& rep, const std::string& taille) : rep_(rep) {
    monte_ = hubtest::run("mount -t tmpfs -o size=" + taille + " tmpfs '" + rep.string() + "'") == 0;
    if (monte_) fs::current_path(rep_);
  }
  ~PetitDisque() {
    if (!monte_) return;
    fs::current_path(rep_.parent_path());
    hubtest::run("umount '" + rep_.string() + "'");
    fs::current_path(rep_);
  }
  bool monte() const { return monte_; }

 private:
  fs::path rep_;
  bool monte_ = false;
};

// A part that cannot be written in the work folder (a full disk: 64 KiB
// there, which the mail file fits and its part does not) is the machine's
// failure: the collector stops the engine, the mail stays pending and
// whole, and once there is room it is delivered.
TEST_F(CourrielBout, DisquePleinLaisseLeCourrielEnAttente) {
  std::string texte_long;
  while (texte_long.size() < 44000) texte_long += std::string(74, 'x') + "\r\n";
  for (const std::string table : {"E_COLSMIME", "E_COLAS1"}) {
    SCOPED_TRACE(table);
    const std::string sortie = "S_" + table.substr(2);
    env.q("DELETE FROM COLMAIL");
    courriel_en_attente(env, pop(),
                        "From: alice@a.test\r\nTo: bob@b.test\r\nSubject: gros\r\nMessage-ID: <gros@a.test>\r\n"
                        "MIME-Version: 1.0\r\nContent-Type: text/plain; name=\"gros.txt\"\r\n\r\n" + texte_long);
    const int c = collecte(table);
    {
      PetitDisque plein(env.tmp(), "64k");
      if (!plein.monte()) GTEST_SKIP() << "no tmpfs can be mounted here";
      EXPECT_EQ(collecteur(table, env.num()), -1) << env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM " + sortie);
      EXPECT_EQ(env.q("SELECT MMD_ETATTRAIT FROM COLMAIL"), "0\n");
      EXPECT_EQ(env.q("SELECT COUNT(*) FROM " + sortie + " WHERE E_ID = " + std::to_string(c)), "0\n");
    }
    ASSERT_EQ(collecteur(table, env.num()), 1) << env.err();
    const auto r = sorties(sortie, "FIC_ID, S_NOMFIC", "E_ID = " + std::to_string(c));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], "1");
    EXPECT_EQ(r[0][4], "gros.txt");
    EXPECT_TRUE(contenu(2, std::stoi(r[0][3])) == texte_long);
    EXPECT_EQ(env.q("SELECT MMD_ETATTRAIT, MMD_NUMERR FROM COLMAIL"), "1\t0\n");
  }
}

// Whatever write in the work folder a full disk stops (the mail taken back,
// a certificate or key of ours, a decrypted layer, a part), the mail is
// never refused for it: the engine stops, the mail stays pending with no
// row, and with room enough it is delivered once. The disk grows a page at
// a time, so that each write in turn is the one that fails.
TEST_F(CourrielBout, DisquePleinAChaqueEcriture) {
  std::string texte;
  while (texte.size() < 44000) texte += std::string(74, 'y') + "\r\n";
  const fs::path d = env.tmp();
  hubtest::write_file(d / "clair.txt", "Content-Type: text/plain; name=\"gros.txt\"\r\n\r\n" + texte);
  ASSERT_EQ(hubtest::run("openssl smime -encrypt -aes256 -in '" + (d / "clair.txt").string() +
                         "' -from alice@a.test -to bob@b.test -subject gros -out '" + (d / "chiffre.eml").string() +
                         "' '" + pki.file("bob.pem").string() + "'"),
            0);
  const std::string mails[] = {
      "From: alice@a.test\r\nTo: bob@b.test\r\nSubject: gros\r\nMessage-ID: <gros@a.test>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; name=\"gros.txt\"\r\n\r\n" + texte,
      "Message-ID: <gros@a.test>\r\n" + hubtest::read_file(d / "chiffre.eml")};
  for (const std::string table : {"E_COLSMIME", "E_COLAS1"})
    for (const std::string& mail : mails) {
      SCOPED_TRACE(table + (&mail == &mails[0] ? " clair" : " chiffre"));
      const std::string sortie = "S_" + table.substr(2);
      env.q("DELETE FROM COLMAIL");
      courriel_en_attente(env, pop(), mail);
      const std::string ligne = "E_ID = " + std::to_string(collecte(table));
      int rc = -1;
      for (int pages = 1; rc == -1 && pages <= 64; ++pages) {
        PetitDisque disque(env.tmp(), std::to_string(4 * pages) + "k");
        if (!disque.monte()) GTEST_SKIP() << "no tmpfs can be mounted here";
        rc = collecteur(table, env.num());
        if (rc == -1) {
          ASSERT_EQ(env.q("SELECT MMD_ETATTRAIT FROM COLMAIL"), "0\n") << pages << " pages";
          ASSERT_EQ(env.q("SELECT COUNT(*) FROM " + sortie + " WHERE " + ligne), "0\n")
              << pages << " pages: " << env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM " + sortie);
        }
      }
      ASSERT_EQ(rc, 1) << env.err();
      const auto r = sorties(sortie, "FIC_ID, S_NOMFIC", ligne);
      ASSERT_EQ(r.size(), 1u) << r[0][2];
      ASSERT_EQ(r[0][0], "1") << r[0][2];
      EXPECT_EQ(r[0][4], "gros.txt");
      EXPECT_TRUE(contenu(2, std::stoi(r[0][3])) == texte);
      EXPECT_EQ(env.q("SELECT MMD_ETATTRAIT, MMD_NUMERR FROM COLMAIL"), "1\t0\n");
    }
}

// Two engines (two S/MIME steps of the customer on one mailbox) handle the
// same pending mail at once: both reach its handled mark, held there by a
// lock, and only the first to take it delivers the parts; the other's rows
// go with its rollback, and its step found no mail.
TEST_F(CourrielBout, DeuxMoteursSurUnCourriel) {
  courriel_en_attente(env, pop());
  for (int num : {1, 2}) {
    const int e = collecte("E_COLSMIME");
    env.q("UPDATE E_COLSMIME SET E_OPTIONTLSPOP = 0, E_NUMPROC = " + std::to_string(num) +
          " WHERE E_ID = " + std::to_string(e));
  }
  env.arrete();
  attend_verrou_instance(env);
  VerrouColmail verrou(env);
  std::vector<pid_t> moteurs;
  bool bloques = verrou.tenu();
  for (int num : {1, 2}) {
    if (!bloques) break;
    const pid_t pid = fork();
    if (pid == 0) _exit(env.demarre(num) && entree_COLSMIME(num) == 1 ? 0 : 3);
    moteurs.push_back(pid);
    bloques = verrou.bloques(num);
  }
  verrou.libere();
  std::vector<int> statuts;
  for (pid_t pid : moteurs) {
    int statut = -1;
    waitpid(pid, &statut, 0);
    statuts.push_back(statut);
  }
  ASSERT_TRUE(verrou.tenu() && bloques) << verrou.tenu() << " " << moteurs.size();
  EXPECT_EQ(statuts, (std::vector<int>{0, 0}));
  // The engines' sessions may outlive them by a moment on a busy server.
  for (int num : {1, 2}) {
    const std::string libre = "SELECT IS_FREE_LOCK(CONCAT('" + env.nom(num) + "',':',MD5(DATABASE())))";
    for (int i = 0; i < 300 && env.q(libre) != "1\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(env.demarre()) << env.err();
  std::vector<std::string> recus;
  for (const auto& r : env.lignes("SELECT FIC_ID FROM S_COLSMIME WHERE S_RESULT = 1 ORDER BY S_ID"))
    recus.push_back(contenu(2, std::stoi(r[0])));
  EXPECT_EQ(recus, (std::vector<std::string>{"PARTIE A", "PARTIE B"}));
  // Whichever engine took the mail first, the other found none.
  EXPECT_EQ(env.q("SELECT GROUP_CONCAT(DISTINCT S_RESULT) FROM S_COLSMIME GROUP BY S_NUMPROC ORDER BY 1"),
            "1\n2\n");
  EXPECT_EQ(env.q("SELECT S_LIBELLE FROM S_COLSMIME WHERE S_RESULT = 2"), std::string(texte("Err_Smm_NoMsg")) + "\n");
  EXPECT_EQ(env.q("SELECT MMD_ETATTRAIT, MMD_NUMERR FROM COLMAIL"), "1\t0\n");
}

TEST_F(CourrielBout, EchangeDeCertificats) {
  // A certificate-exchange mail is verified with the partner's recorded
  // certificate before the certificates it carries are recorded; one
  // signed by another key changes nothing.
  const fs::path p7c = env.tmp() / "nouveau.p7c";
  ASSERT_EQ(hubtest::run("openssl crl2pkcs7 -nocrl -outform DER -certfile '" +
                         pki.file("alice2.pem").string() + "' -out '" + p7c.string() + "'"),
            0);
  std::string b64;
  ASSERT_EQ(hubtest::run("base64 '" + p7c.string() + "' | sed 's/$/\\r/'", &b64), 0);
  hubtest::write_file(env.tmp() / "contenu.txt",
                      "Content-Type: application/pkcs7-mime; smime-type=certs-only; name=\"smime.p7c\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n" + b64);
  auto mail_cer = [&](const std::string& signataire) {
    std::string signe;
    EXPECT_EQ(hubtest::run("openssl smime -sign -in '" + (env.tmp() / "contenu.txt").string() +
                               "' -signer '" + pki.file(signataire + ".pem").string() + "' -inkey '" +
                               pki.file(signataire + ".key").string() + "'",
                           &signe),
              0);
    return en_lf("From: alice@a.test\nTo: bob@b.test\nSubject: HNET.1/CER/alice\n"
                 "Message-ID: <cer-" + signataire + "@a.test>\n" + signe);
  };
  const std::string avant = env.q("SELECT COUNT(*) FROM CERTIFICAT WHERE CLT_ID = 2");
  dovecot.deliver(mail_cer("bob"));    // not alice's recorded certificate
  dovecot.deliver(mail_cer("alice"));
  const int c = collecte("E_COLSMIME");
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  const auto r = sorties("S_COLSMIME", "", "E_ID = " + std::to_string(c));
  ASSERT_GE(r.size(), 2u) << env.err();
  EXPECT_EQ(r[0][0], "4");
  EXPECT_EQ(r[0][1], "420015");
  EXPECT_EQ(r[1][0], "1") << r[1][2];
  EXPECT_EQ(r[1][2], texte("Msg_Smm_Certificat"));
  // One more certificate for alice, and only that one.
  EXPECT_EQ(std::stoi(env.q("SELECT COUNT(*) FROM CERTIFICAT WHERE CLT_ID = 2")), std::stoi(avant) + 1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM CERTIFICAT WHERE CLT_ID = 2 AND PAR_ID = " +
                  std::to_string(alice2)),
            "2\n");
}

// Adds a certificate to the certificate set of an opaque S/MIME signature,
// as anybody may: what the signature covers does not change.
std::string ajoute_au_jeu_de_certificats(const std::string& smime, const fs::path& pem) {
  std::string r;
  BIO* in = BIO_new_mem_buf(smime.data(), static_cast<int>(smime.size()));
  PKCS7* p7 = in ? SMIME_read_PKCS7(in, nullptr) : nullptr;
  FILE* f = std::fopen(pem.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  BIO* out = BIO_new(BIO_s_mem());
  if (p7 && x && out && PKCS7_add_certificate(p7, x) == 1 && SMIME_write_PKCS7(out, p7, nullptr, 0) == 1) {
    char* d = nullptr;
    const long n = BIO_get_mem_data(out, &d);
    r.assign(d, static_cast<size_t>(n));
  }
  BIO_free(out);
  X509_free(x);
  PKCS7_free(p7);
  BIO_free(in);
  return r;
}

// A certificate mail is read only as far as its signature covers it. (a) An
// opaque mail signed by alice, with another certificate and a self-signed
// authority added to its certificate set, its content a certificates-only
// list holding R: R alone is recorded. (b) That mail replayed
// with an attacker's certificate in the set: the attacker is recorded
// nowhere, and its next mail "from" alice is refused. (c) The strategy's
// chain check applies to what the list holds.
TEST_F(CourrielBout, CertificatsDuSeulContenuSigne) {
  const fs::path d = env.tmp();
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  auto must = [](const std::string& cmd) { ASSERT_EQ(hubtest::run(cmd + " 2>/dev/null"), 0) << cmd; };
  // The attacker's own authority, a third party and the attacker, who
  // names itself alice; made after alice's certificates, so newer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  must("openssl req -x509 -nodes -newkey rsa:2048 -keyout " + q(d / "ac.key") + " -out " + q(d / "ac.pem") +
       " -days 3 -subj '/CN=AC pirate' -addext basicConstraints=critical,CA:TRUE");
  for (const char* n : {"tiers", "pirate"}) {
    const std::string nom = n;
    hubtest::write_file(d / (nom + ".ext"), "keyUsage=digitalSignature,keyEncipherment\n"
                                            "extendedKeyUsage=emailProtection\nsubjectAltName=email:alice@a.test\n");
    must("openssl req -nodes -newkey rsa:2048 -keyout " + q(d / (nom + ".key")) + " -out " + q(d / (nom + ".csr")) +
         " -subj '/CN=" + nom + "/emailAddress=alice@a.test'");
    must("openssl x509 -req -in " + q(d / (nom + ".csr")) + " -CA " + q(d / "ac.pem") + " -CAkey " +
         q(d / "ac.key") + " -CAcreateserial -days 3 -out " + q(d / (nom + ".pem")) + " -extfile " +
         q(d / (nom + ".ext")));
  }
  hubtest::write_file(d / "B.pem", hubtest::read_file(d / "tiers.pem") + hubtest::read_file(d / "ac.pem"));
  // R, alice's older certificate from the authority the bank knows: alice's
  // recorded one stays the newest, and so the one that verifies her mails.
  hubtest::write_file(d / "ca.cnf", "[ca]\ndefault_ca = c\n[c]\ndatabase = index.txt\nnew_certs_dir = .\n"
                                    "serial = serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                                    "[p]\ncommonName = supplied\nemailAddress = optional\n");
  hubtest::write_file(d / "index.txt", "");
  hubtest::write_file(d / "serial", "01\n");
  hubtest::write_file(d / "ancien.ext", "keyUsage=digitalSignature,keyEncipherment\n"
                                        "extendedKeyUsage=emailProtection\nsubjectAltName=email:alice@a.test\n");
  must("cd " + q(d) + " && openssl req -nodes -newkey rsa:2048 -keyout ancien.key -out ancien.csr "
       "-subj '/CN=ancien/emailAddress=alice@a.test' && openssl ca -batch -config ca.cnf -in ancien.csr "
       "-out ancien.pem -startdate 20200101000000Z -enddate 20991231000000Z -cert " + q(pki.file("ca.pem")) +
       " -keyfile " + q(pki.file("ca.key")) + " -extfile ancien.ext -notext");
  must("openssl crl2pkcs7 -nocrl -outform DER -certfile " + q(d / "ancien.pem") + " -out " + q(d / "r.p7c"));
  std::string b64;
  ASSERT_EQ(hubtest::run("base64 " + q(d / "r.p7c") + " | sed 's/$/\\r/'", &b64), 0);
  hubtest::write_file(d / "cer.txt", "Content-Type: application/pkcs7-mime; smime-type=certs-only; name=\"smime.p7c\"\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\n" + b64);
  hubtest::write_file(d / "facture.txt", "Content-Type: text/plain\r\n\r\nFACTURE PIRATE\r\n");
  auto opaque = [&](const std::string& contenu, const fs::path& signataire, const std::string& certfile) {
    std::string s;
    EXPECT_EQ(hubtest::run("openssl smime -sign -nodetach -in " + q(d / contenu) + " -signer " + q(signataire) +
                               ".pem -inkey " + q(signataire) + ".key" +
                               (certfile.empty() ? "" : " -certfile " + q(d / certfile)),
                           &s),
              0);
    return s;
  };
  auto livre = [&](const std::string& sujet, const std::string& id, const std::string& smime) {
    dovecot.deliver(en_lf("From: alice@a.test\nTo: bob@b.test\nSubject: " + sujet + "\nMessage-ID: <" + id +
                          "@a.test>\n" + smime));
  };
  auto releve = [&] {
    const int c = collecte("E_COLSMIME");
    EXPECT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
    return sorties("S_COLSMIME", "", "E_ID = " + std::to_string(c));
  };
  auto lignes_alice = [&] {
    return env.q("SELECT COUNT(*), SUM(CRT_PROP_NOM = 'ancien') FROM CERTIFICAT WHERE CLT_ID = 2 AND PAR_ID = " +
                 std::to_string(alice2) + " AND CRT_FORMAT = 1");
  };
  auto en_banque = [&](const fs::path& pem) { return BANQUE_crt_present(banque(2).string(), pem.string()) == 0; };

  // (a)
  livre("HNET.1/CER/1", "cer-1", opaque("cer.txt", pki.file("alice"), "B.pem"));
  auto r = releve();
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2];
  EXPECT_EQ(r[0][2], texte("Msg_Smm_Certificat"));
  EXPECT_EQ(lignes_alice(), "2\t1\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM CERTIFICAT WHERE CRT_PROP_NOM IN ('tiers', 'AC pirate', 'pirate')"), "0\n");
  EXPECT_TRUE(en_banque(d / "ancien.pem"));
  for (const char* n : {"tiers.pem", "ac.pem"}) EXPECT_FALSE(en_banque(d / n)) << n;

  // (b)
  const std::string rejoue = ajoute_au_jeu_de_certificats(opaque("cer.txt", pki.file("alice"), ""), d / "pirate.pem");
  ASSERT_NE(rejoue, "");
  livre("HNET.1/CER/3", "cer-3", rejoue);
  r = releve();
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2];
  EXPECT_EQ(lignes_alice(), "2\t1\n");
  EXPECT_FALSE(en_banque(d / "pirate.pem"));
  livre("Facture", "pirate-1", opaque("facture.txt", d / "pirate", ""));
  r = releve();
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0][0], "4") << r[0][2];
  EXPECT_EQ(r[0][1], "420015");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLSMIME WHERE S_RESULT = 1 AND S_LIBELLE <> " +
                  lit(texte("Msg_Smm_Certificat"))),
            "0\n");

  // (c) Under a strategy that asks for chains, alice's own signed list of a
  // certificate no authority of the bank vouches for is refused: nothing
  // recorded, nothing left in the bank.
  env.q("UPDATE VIZIVERO SET NCO_STRATEGIE_CERTIF = 2");
  must("openssl crl2pkcs7 -nocrl -outform DER -certfile " + q(d / "tiers.pem") + " -out " + q(d / "t.p7c"));
  b64.clear();
  ASSERT_EQ(hubtest::run("base64 " + q(d / "t.p7c") + " | sed 's/$/\\r/'", &b64), 0);
  hubtest::write_file(d / "cer.txt", "Content-Type: application/pkcs7-mime; smime-type=certs-only; name=\"smime.p7c\"\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\n" + b64);
  livre("HNET.1/CER/4", "cer-4", opaque("cer.txt", pki.file("alice"), ""));
  r = releve();
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0][0], "4") << r[0][2];
  EXPECT_EQ(r[0][1], "420015");
  EXPECT_EQ(lignes_alice(), "2\t1\n");
  EXPECT_FALSE(en_banque(d / "tiers.pem"));
}

// Mails made by openssl cms and smime and Python's email package, read by
// COLSMIME and COLAS1: an RSA-PSS signature, a signer named by its key
// identifier and enveloped data under S/MIME's type without smime-type are
// read (refused as signatures that do not verify before); a file enveloped
// for someone else, under the partner's signature, is stored as it came
// with a warning row (refused before); an AES-GCM encryption whose tag was
// cut to 4 bytes is refused (stored before); a file encrypted as it is
// (100,000 random bytes, not MIME) is stored whole (cut before).
TEST_F(CourrielBout, SmimeDeProducteursIndependants) {
  const fs::path d = env.tmp();
  auto must = [](const std::string& cmd) { ASSERT_EQ(hubtest::run(cmd + " 2>&1"), 0) << cmd; };
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  const std::string alice = " -signer " + q(pki.file("alice.pem")) + " -inkey " + q(pki.file("alice.key"));
  const std::string pss = " -keyopt rsa_padding_mode:pss";
  const std::string entite = "Content-Type: text/plain; name=\"facture.txt\"\r\n"
                             "Content-Disposition: attachment; filename=\"facture.txt\"\r\n\r\nFACTURE 8\r\n";
  hubtest::write_file(d / "facture.txt", entite);
  auto livre = [&](const std::string& sujet, const fs::path& f) {
    dovecot.deliver(en_lf("From: alice@a.test\nTo: bob@b.test\nSubject: " + sujet + "\nMessage-ID: <" + sujet +
                          "@a.test>\n" + hubtest::read_file(f)));
  };
  // A mail of one attachment, as Python's email package writes it.
  auto piece_jointe = [&](const fs::path& fichier, const std::string& nom, const fs::path& mail) {
    must("/usr/bin/python3 -c 'from email.message import EmailMessage\n"
         "m = EmailMessage()\n"
         "m.add_attachment(open(\"" + fichier.string() + "\",\"rb\").read(), maintype=\"application\", "
         "subtype=\"octet-stream\", filename=\"" + nom + "\")\n"
         "open(\"" + mail.string() + "\",\"wb\").write(bytes(m))\n'");
  };
  // Encrypted for bob, then signed by alice with RSA-PSS.
  must("openssl cms -encrypt -aes256 -in " + q(d / "facture.txt") + " -out " + q(d / "c.eml") + " " +
       q(pki.file("bob.pem")));
  must("openssl cms -sign" + alice + pss + " -in " + q(d / "c.eml") + " -out " + q(d / "pss.eml"));
  // Signed by alice, named by her key identifier.
  must("openssl cms -sign -keyid" + alice + " -in " + q(d / "facture.txt") + " -out " + q(d / "keyid.eml"));
  // Enveloped data under application/pkcs7-mime without smime-type.
  std::string sans = hubtest::read_file(d / "c.eml");
  const size_t type = sans.find("Content-Type: application/pkcs7-mime");
  ASSERT_NE(type, std::string::npos) << sans;
  sans.replace(type, sans.find('\n', type) - type, "Content-Type: application/pkcs7-mime; name=\"smime.p7m\"");
  hubtest::write_file(d / "sans.eml", sans);
  // facture.pdf.p7m enveloped for alice herself (not bob), signed by alice.
  hubtest::write_file(d / "facture.pdf", "%PDF-1.4 facture 8\n");
  must("openssl cms -encrypt -binary -aes256 -outform DER -in " + q(d / "facture.pdf") + " -out " +
       q(d / "facture.pdf.p7m") + " " + q(pki.file("alice.pem")));
  piece_jointe(d / "facture.pdf.p7m", "facture.pdf.p7m", d / "p7m.eml");
  must("openssl smime -sign" + alice + " -in " + q(d / "p7m.eml") + " -out " + q(d / "autrui.eml"));
  // AES-GCM for bob, its tag cut to 4 bytes.
  must("openssl cms -encrypt -aes-256-gcm -outform DER -in " + q(d / "facture.txt") + " -out " + q(d / "g.der") +
       " " + q(pki.file("bob.pem")));
  must("/usr/bin/python3 " + q(hubtest::source_dir() / "Projects/zqCryptoLib/tests/code_authentification.py") + " " +
       q(d / "g.der") + " " + q(d / "g4.der") + " 4");
  must("openssl cms -cmsout -inform DER -in " + q(d / "g4.der") + " -outform SMIME -out " + q(d / "gcm.eml"));
  // 100,000 random bytes encrypted for bob as they are, attached as x.p7m.
  std::string aleatoire(100000, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(aleatoire.data(), 100000);
  hubtest::write_file(d / "aleatoire", aleatoire);
  must("openssl cms -encrypt -binary -aes256 -outform DER -in " + q(d / "aleatoire") + " -out " + q(d / "x.p7m") +
       " " + q(pki.file("bob.pem")));
  piece_jointe(d / "x.p7m", "x.p7m", d / "brut.eml");

  for (const char* m : {"pss", "keyid", "sans", "autrui", "gcm", "brut"}) livre(m, d / (std::string(m) + ".eml"));
  const int c = collecte("E_COLSMIME");
  ASSERT_EQ(entree_COLSMIME(env.num()), 1) << env.err();
  const auto r = sorties("S_COLSMIME", "S_NOMFIC, FIC_ID, S_OBJET", "E_ID = " + std::to_string(c));
  ASSERT_EQ(r.size(), 7u) << env.err();
  const std::string recu = texte("Msg_MsgRecu");
  struct Ligne {
    std::string resultat, numerr, libelle, nom, contenu, objet;
  } attendu[] = {
      {"1", "0", recu + " (S/MIME : signature > chiffrement)", "facture.txt", "FACTURE 8\r\n", "pss"},
      {"1", "0", recu + " (S/MIME : signature)", "facture.txt", "FACTURE 8\r\n", "keyid"},
      {"1", "0", recu + " (S/MIME : chiffrement)", "facture.txt", "FACTURE 8\r\n", "sans"},
      {"3", "0", reptest::texte("Err_Smm_ChiffrePourAutrui"), "NULL", "", "NULL"},
      {"1", "0", recu + " (S/MIME : signature)", "facture.pdf.p7m", hubtest::read_file(d / "facture.pdf.p7m"),
       "autrui"},
      {"4", "420015", "decrypte_mail() : Impossible de decrypter le mail: Decrypt : code d'authentification du "
                      "contenu de 4 octets", "NULL", "", "gcm"},
      {"1", "0", recu + " (S/MIME : chiffrement)", "x", aleatoire, "brut"},
  };
  attendu[3].libelle.replace(attendu[3].libelle.find("%s"), 2, "facture.pdf.p7m");
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const Ligne& a = attendu[i];
    EXPECT_EQ(r[i][0], a.resultat) << r[i][2];
    EXPECT_EQ(r[i][1], a.numerr);
    if (a.numerr == "0") {
      EXPECT_EQ(r[i][2], a.libelle);
    } else {
      EXPECT_TRUE(r[i][2].rfind(a.libelle, 0) == 0) << r[i][2];
    }
    EXPECT_EQ(r[i][3], a.nom);
    EXPECT_EQ(r[i][5], a.objet);
    if (!a.contenu.empty()) {
      EXPECT_TRUE(contenu(2, std::stoi(r[i][4])) == a.contenu);
    }
  }

  // COLAS1 reads the same: the PSS signature, the file for someone else
  // with its warning row.
  for (const char* m : {"pss", "autrui"}) livre(m, d / (std::string(m) + ".eml"));
  const int c1 = collecte("E_COLAS1");
  ASSERT_EQ(entree_COLAS1(env.num()), 1) << env.err();
  const auto r1 = sorties("S_COLAS1", "S_NOMFIC, FIC_ID", "E_ID = " + std::to_string(c1));
  ASSERT_EQ(r1.size(), 3u) << env.err();
  EXPECT_EQ(r1[0][0], "1") << r1[0][2];
  EXPECT_EQ(contenu(2, std::stoi(r1[0][4])), "FACTURE 8\r\n");
  EXPECT_EQ(r1[1][0], "3");
  EXPECT_EQ(r1[1][2], attendu[3].libelle);
  EXPECT_EQ(r1[2][0], "1") << r1[2][2];
  EXPECT_EQ(r1[2][3], "facture.pdf.p7m");
  EXPECT_TRUE(contenu(2, std::stoi(r1[2][4])) == hubtest::read_file(d / "facture.pdf.p7m"));
}

}  // namespace

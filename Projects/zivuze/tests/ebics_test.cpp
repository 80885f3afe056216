// EBICS collector and sender against the test bank over HTTPS: the
// subscriber's certificates and keys and the bank's keys come from the
// certificate table, the rows from MariaDB, the files from the file store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activite.h"
#include "banque.h"
#include "banque_ebics.h"
#include "certificat.h"
#include "ebics_fct.h"
#include "lignes.h"
#include "repertoires_env.h"
#include "travail.h"
#include "zqEbicsLib.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

constexpr int ABONNE = 20, BANQUE = 21;

class Ebics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(banque.pret());
    ASSERT_TRUE(env.demarre()) << env.err();
    std::ofstream(env.dir() / (env.nom() + ".cnf"), std::ios::app)
        << "EbicsAC=" << hubtest::certificats_https().ac().string() << "\r\n";
    env.q("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'acme');"
          "INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (20, 1, 'Abonne', 1), (21, 1, 'Banque', 1)");
    evt_fixe_clt_id(1);
    std::string client;
    ASSERT_EQ(rep_client(client), 0);
    fs::create_directories(client);
    fs::create_directory_symlink(hubtest::bin_dir() / "pattern", fs::path(client) / "pattern");
    certificats = rep_certificats();
    ASSERT_FALSE(certificats.empty());
    // The subscriber's three certificates, each with its key row.
    const std::vector<std::pair<const char*, int>> usages = {
        {"auth", EBX_USAGE_AUTH}, {"encr", EBX_USAGE_ENCR}, {"sign", EBX_USAGE_SIGN}};
    for (const auto& [k, usage] : usages) {
      std::string id, id_cle, err;
      ASSERT_EQ(BANQUE_stocke_crt(certificats, abonne.f(std::string(k) + ".pem"), id, err), 0) << err;
      ASSERT_EQ(BANQUE_stocke_cle(certificats, abonne.f(std::string(k) + ".key"), "cle", id, id_cle, err), 0) << err;
      ids[k] = id;
      env.q("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE, CRT_FORMAT) VALUES (1, " +
            std::to_string(ABONNE) + ", '" + id + "', " + std::to_string(usage) + ", 1);"
            "INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_PWD, KEY_CRT_ID, CRT_FORMAT) VALUES (1, " +
            std::to_string(ABONNE) + ", '" + id_cle + "', 'cle', LAST_INSERT_ID(), 2)");
    }
  }
  void TearDown() override { reset_certificats(); }

  reptest::Valeurs ordre(int code, const reptest::Valeurs& plus = {}) const {
    reptest::Valeurs v = {{"PAR_EMET_ID", std::to_string(ABONNE)}, {"PAR_DEST_ID", std::to_string(BANQUE)},
                          {"E_TYPEORDER", std::to_string(code)},  {"E_URL", lit(banque.url())},
                          {"E_HOSTID", lit(hubtest::HOTE_EBICS)}, {"E_PARTNERID", lit(abonne.partner)},
                          {"E_USERID", lit(abonne.user)}};
    v.insert(v.end(), plus.begin(), plus.end());
    return v;
  }
  // The collector's rows name the bank as sender.
  reptest::Valeurs collecte(int code, const reptest::Valeurs& plus = {}) const {
    auto v = ordre(code, plus);
    v[0].second = std::to_string(BANQUE);
    v[1].second = std::to_string(ABONNE);
    return v;
  }
  std::vector<std::string> resultat(const std::string& table, int e, const std::string& cols = "") {
    return env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE, IFNULL(FIC_ID, 0)" + (cols.empty() ? "" : ", " + cols) +
                     " FROM " + table + " WHERE E_ID = " + std::to_string(e));
  }
  std::string etat(const std::string& table, int e) {
    return hubtest::sans_fin(env.q("SELECT E_ETATTRAIT FROM " + table + " WHERE E_ID = " + std::to_string(e)));
  }

  // INI and HIA through the engine; the bank's keys fetched by HPB and
  // recorded for the bank partner.
  void initialise() {
    const int ini = env.entree("E_PRESEBX", ordre(0));
    const int hia = env.entree("E_PRESEBX", ordre(1));
    ASSERT_EQ(entree_PRESEBX(env.num()), 2) << env.err();
    EXPECT_EQ(resultat("S_PRESEBX", ini), (std::vector<std::string>{"1", "0", texte("Msg_EBICS_INI_OK"), "0"}));
    EXPECT_EQ(resultat("S_PRESEBX", hia), (std::vector<std::string>{"1", "0", texte("Msg_EBICS_HIA_OK"), "0"}));
    const int hpb = env.entree("E_COLEBX", collecte(6));
    ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
    const auto r = resultat("S_COLEBX", hpb);
    ASSERT_EQ(r.size(), 4u);
    ASSERT_EQ(r[0], "1") << r[2];
    const std::string rapport = env.contenu(std::stoi(r[3]));
    EXPECT_EQ(rapport.rfind("HPB OK \nInsert Bank Auth ok (", 0), 0u) << rapport;
    EXPECT_NE(rapport.find("Insert Bank Encr ok ("), std::string::npos) << rapport;
    EXPECT_EQ(env.q("SELECT CRT_FORMAT, CRT_ALIAS FROM CERTIFICAT WHERE PAR_ID = " + std::to_string(BANQUE) +
                    " ORDER BY CRT_FORMAT"),
              "5\tBanque_PK_AUTH\n6\tBanque_PK_ENCR\n");
  }

  hubtest::BanqueEbics banque;
  hubtest::AbonneEbics abonne;
  EnvRep env;
  std::string certificats;
  std::map<std::string, std::string> ids;
};

TEST_F(Ebics, EnvoiPuisReceptionDUnFichier) {
  initialise();
  // Another engine under the same number, sharing RepTmp, holds its own
  // order data and statement, and its library folder, under the names the
  // number alone would give: never written, read or removed here.
  const std::string n = std::to_string(env.num());
  const std::vector<fs::path> voisins = {env.tmp() / ("presebx-" + n + ".dat"), env.tmp() / ("colebx-" + n + ".dat"),
                                         env.tmp() / ("ebx-" + n) / "autre.xml"};
  for (const fs::path& v : voisins) {
    fs::create_directories(v.parent_path());
    hubtest::write_file(v, "AUTRE MOTEUR");
  }
  const std::string donnees = "virement;1;\r\n" + std::string(300000, 'x') + "\x1a fin";
  const int fic = env.stocke(donnees);
  const int ful = env.entree("E_PRESEBX", ordre(2, {{"E_FORMAT", "'pain.001.001.03'"}, {"E_COUNTRY", "'FR'"}}), fic);
  ASSERT_EQ(entree_PRESEBX(env.num()), 1) << env.err();
  const auto r = resultat("S_PRESEBX", ful, "S_FULORDERID");
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], "1") << r[2];
  EXPECT_EQ(r[2], texte("Msg_FicEmis"));
  EXPECT_EQ(r[3], std::to_string(fic));
  ASSERT_EQ(r[4].size(), 4u);
  EXPECT_EQ(hubtest::read_file(banque.racine() / "televerses" / r[4]), donnees);
  EXPECT_EQ(etat("E_PRESEBX", ful), "1");

  // The bank hands the file back to an FDL of that format.
  fs::create_directories(banque.racine() / "a_telecharger");
  hubtest::write_file(banque.racine() / "a_telecharger" / "camt.053", donnees);
  const int fdl = env.entree("E_COLEBX", collecte(3, {{"E_FORMAT", "'camt.053'"},
                                                      {"E_DATESTART", "'2026-01-01'"},
                                                      {"E_DATEEND", "'2026-01-31'"}}));
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  const auto c = resultat("S_COLEBX", fdl);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], "1") << c[2];
  EXPECT_EQ(c[2], texte("Msg_EBICS_FDL_OK"));
  EXPECT_EQ(env.contenu(std::stoi(c[3])), donnees);
  EXPECT_FALSE(fs::exists(fichier_travail_moteur("colebx", env.num(), "dat")));
  for (const fs::path& v : voisins) EXPECT_EQ(hubtest::read_file(v), "AUTRE MOTEUR") << v;
}

// The bank's EBICS address may hold the hashes of its keys: a key that
// differs is not recorded.
TEST_F(Ebics, HpbControleLesEmpreintes) {
  const int ini = env.entree("E_PRESEBX", ordre(0));
  const int hia = env.entree("E_PRESEBX", ordre(1));
  ASSERT_EQ(entree_PRESEBX(env.num()), 2) << env.err();
  ASSERT_EQ(resultat("S_PRESEBX", ini)[0], "1");
  ASSERT_EQ(resultat("S_PRESEBX", hia)[0], "1");
  // The expected hashes worked out by openssl from the bank's own keys.
  auto hash = [](const fs::path& cle) {
    std::string m;
    hubtest::run("openssl rsa -in '" + cle.string() + "' -noout -modulus 2>/dev/null", &m);
    m = m.substr(m.find('=') + 1);
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    m = m.substr(m.find_first_not_of('0'));
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string out;
    hubtest::run("printf '10001 " + m + "' | openssl dgst -sha256 -r", &out);
    std::string h = out.substr(0, 64);
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  };
  const std::string auth = hash(banque.cle_auth()), encr = hash(banque.cle_encr());
  env.q("INSERT INTO ADRESSE (ADR_ID, CLT_ID, PAR_ID, ADR_TYPE) VALUES (50, 1, 21, 5);"
        "INSERT INTO PAR_DARU (PNY_ID, PNY_NOM, PNY_ROLE, PNY_ADR) VALUES (60, 'HASHAUTH', 3, 5), (61, 'HASHENCR', 3, 5);"
        "INSERT INTO VAL_PAR_ADR (ADR_ID, CLT_ID, PNY_ID, VPA_VAL) VALUES (50, 1, 60, '" + auth + "'), (50, 1, 61, '" +
        std::string(64, 'A') + "')");
  const int refus = env.entree("E_COLEBX", collecte(6));
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  const auto r = resultat("S_COLEBX", refus);
  EXPECT_EQ(r[0], "4");
  EXPECT_NE(r[2].find(encr), std::string::npos) << r[2];
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM CERTIFICAT WHERE PAR_ID = 21"), "0\n");
  EXPECT_NE(env.err().find(auth), std::string::npos);

  // The right hash, written in lower case with blanks, is taken.
  std::string lisible;
  for (size_t i = 0; i < encr.size(); i += 2)
    lisible += std::string(1, static_cast<char>(std::tolower(encr[i]))) + encr[i + 1] + " ";
  env.q("UPDATE VAL_PAR_ADR SET VPA_VAL = '" + lisible + "' WHERE PNY_ID = 61");
  const int ok = env.entree("E_COLEBX", collecte(6));
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_COLEBX", ok)[0], "1") << resultat("S_COLEBX", ok)[2];
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM CERTIFICAT WHERE PAR_ID = 21"), "2\n");
}

// A second HPB finds the same keys: the rows stay as they were.
TEST_F(Ebics, HpbDejaEnregistre) {
  initialise();
  const std::string avant = env.q("SELECT CRT_ID, CRT_ID_BANK, CRT_FORMAT FROM CERTIFICAT ORDER BY CRT_ID");
  const int hpb = env.entree("E_COLEBX", collecte(6));
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_COLEBX", hpb)[0], "1");
  EXPECT_EQ(env.q("SELECT CRT_ID, CRT_ID_BANK, CRT_FORMAT FROM CERTIFICAT ORDER BY CRT_ID"), avant);
}

// Each bad row ends with one result row; the rows refused before any order
// do not reach the bank.
TEST_F(Ebics, DemandesRefusees) {
  initialise();
  const size_t avant = banque.journal().size();
  struct Cas {
    const char* nom;
    reptest::Valeurs valeurs;
    std::string s_result, numerr, libelle;
  };
  const std::vector<Cas> cas = {
      {"une seule date", collecte(3, {{"E_FORMAT", "'camt.053'"}, {"E_DATESTART", "'2026-01-01'"}}), "4", "560000",
       texte("Err_EBICS_PlageDate")},
      {"sans format", collecte(3), "4", "560000", texte("Err_EBICS_FormatOblig")},
      {"ordre inconnu", collecte(12), "4", "560000", "Type d'ordre EBICS inconnu : 12"},
      {"abonne sans certificat", [&] {
         auto v = collecte(3, {{"E_FORMAT", "'camt.053'"}});
         v[1].second = "99";
         return v;
       }(), "4", "560000", texte("Err_EBICS_RecupCertifClient")},
  };
  std::vector<int> ids;
  for (const auto& c : cas) ids.push_back(env.entree("E_COLEBX", c.valeurs));
  ASSERT_EQ(entree_COLEBX(env.num()), static_cast<int>(cas.size())) << env.err();
  for (size_t i = 0; i < cas.size(); ++i) {
    SCOPED_TRACE(cas[i].nom);
    const auto r = resultat("S_COLEBX", ids[i]);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], cas[i].s_result);
    EXPECT_EQ(r[1], cas[i].numerr);
    EXPECT_EQ(r[2], cas[i].libelle);
    EXPECT_EQ(etat("E_COLEBX", ids[i]), "1");
  }
  EXPECT_EQ(banque.journal().size(), avant);

  // Nothing to download: 090005 is "nothing done", not an error.
  const int vide = env.entree("E_COLEBX", collecte(3, {{"E_FORMAT", "'rien'"}}));
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_COLEBX", vide), (std::vector<std::string>{"2", "0", texte("Err_EBICS_NoFile"), "0"}));

  // A sender row without format, one with an unknown order, one without a
  // client certificate, and a bank refusal with the library's code.
  const int fic = env.stocke("x");
  const int sans_format = env.entree("E_PRESEBX", ordre(2), fic);
  const int inconnu = env.entree("E_PRESEBX", ordre(3), fic);
  auto v = ordre(10);
  v[0].second = "99";
  const int sans_certificat = env.entree("E_PRESEBX", v);
  banque.controle("codes/SPR", "000000 091002");
  const int refus = env.entree("E_PRESEBX", ordre(10));
  ASSERT_EQ(entree_PRESEBX(env.num()), 4) << env.err();
  EXPECT_EQ(resultat("S_PRESEBX", sans_format)[2], texte("Err_EBICS_FormatOblig"));
  EXPECT_EQ(resultat("S_PRESEBX", inconnu)[2], "Type d'ordre EBICS inconnu : 3");
  EXPECT_EQ(resultat("S_PRESEBX", sans_certificat),
            (std::vector<std::string>{"4", "570000", texte("Err_EBICS_RecupCertifClient"), "0"}));
  const auto r = resultat("S_PRESEBX", refus);
  EXPECT_EQ(r[0], "4");
  EXPECT_EQ(r[1], "1");
  EXPECT_EQ(r[2].rfind(std::string("SPR: ") + texte("Err_EBICS_EBXE_EBICS_ERROR") + ": 000000/091002", 0), 0u) << r[2];
}

// What the bank did not sign is refused with the library's code; the
// bound on answers comes from [General] EbicsTailleMaxReponse; a key file
// that others can read is used, with a warning in the log.
TEST_F(Ebics, ReponsesRefuseesEtClesLisibles) {
  initialise();
  for (const auto& e : fs::directory_iterator(certificats))
    if (e.path().extension() == ".key") fs::permissions(e.path(), fs::perms::others_read, fs::perm_options::add);
  fs::create_directories(banque.racine() / "a_telecharger");
  hubtest::write_file(banque.racine() / "a_telecharger" / "camt.053", "releve\n");
  banque.controle("falsifie", "FDL Initialisation autre_cle");
  const int fdl = env.entree("E_COLEBX", collecte(3, {{"E_FORMAT", "'camt.053'"}}));
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_COLEBX", fdl),
            (std::vector<std::string>{"4", "12", std::string("FDL: ") + texte("Err_EBICS_EBXE_BANK_SIGNATURE"), "0"}));
  EXPECT_NE(env.err().find("lisible par les autres utilisateurs"), std::string::npos) << env.err();
  // A refusal signed by the bank with "no download data" codes in a comment
  // before it is an error, not an empty collection.
  banque.controle("falsifie", "FDL Initialisation prologue");
  const int prologue = env.entree("E_COLEBX", collecte(3, {{"E_FORMAT", "'camt.053'"}}));
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_COLEBX", prologue),
            (std::vector<std::string>{"4", "12", std::string("FDL: ") + texte("Err_EBICS_EBXE_BANK_SIGNATURE"), "0"}));

  std::ofstream(env.dir() / (env.nom() + ".cnf"), std::ios::app) << "EbicsTailleMaxReponse=1048576\r\n";
  banque.controle("enorme", "50000000 flux");
  const int hpd = env.entree("E_COLEBX", collecte(7));
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  const auto r = resultat("S_COLEBX", hpd);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "4");
  EXPECT_EQ(r[1], "11");
  EXPECT_FALSE(fs::exists(fichier_travail_moteur("colebx", env.num(), "dat")));
}

// The token variants: the collector's orders need no signature; an upload
// without its order-signature document is refused before the bank is
// asked, and so is a row without identifiers.
TEST_F(Ebics, VariantesAJeton) {
  initialise();
  fs::create_directories(banque.racine() / "a_telecharger");
  hubtest::write_file(banque.racine() / "a_telecharger" / "camt.054", "releve\n");
  const int fdl = env.entree("E_COLEBXTS", collecte(3, {{"E_FORMAT", "'camt.054'"}}));
  auto sans_id = collecte(3, {{"E_FORMAT", "'camt.054'"}});
  sans_id[5].second = "''";
  sans_id[6].second = "''";
  const int anonyme = env.entree("E_COLEBXTS", sans_id);
  ASSERT_EQ(entree_COLEBXTS(env.num()), 2) << env.err();
  EXPECT_EQ(resultat("S_COLEBXTS", anonyme)[2], "Identifiants EBICS introuvables pour l'h\xf4te EBIXTEST");
  // The identifiers of the subscriber's EBICS address at that host: the
  // PartnerID of its own, the UserID of its group's.
  env.q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (22, 1, 'Groupe', 1);"
        "UPDATE PART SET GRP_ID = 22 WHERE PAR_ID = 20;"
        "INSERT INTO ADRESSE (ADR_ID, CLT_ID, PAR_ID, ADR_TYPE) VALUES (40, 1, 20, 5), (41, 1, 22, 5), (42, 1, 20, 5);"
        "INSERT INTO PAR_DARU (PNY_ID, PNY_NOM, PNY_ROLE, PNY_ADR) VALUES (70, 'HOSTID', 3, 5), (71, 'PARTNERID', 3, 5),"
        " (72, 'USERID', 3, 5);"
        "INSERT INTO VAL_PAR_ADR (ADR_ID, CLT_ID, PNY_ID, VPA_VAL) VALUES (42, 1, 70, 'AUTREHOTE'), (42, 1, 71, 'X'),"
        " (42, 1, 72, 'Y'), (40, 1, 70, 'EBIXTEST'), (40, 1, 71, 'PARTNER1'), (41, 1, 70, 'EBIXTEST'),"
        " (41, 1, 72, 'USER1')");
  const int par_adresse = env.entree("E_COLEBXTS", sans_id);
  ASSERT_EQ(entree_COLEBXTS(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_COLEBXTS", par_adresse)[0], "1") << resultat("S_COLEBXTS", par_adresse)[2];
  const auto r = resultat("S_COLEBXTS", fdl);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "1") << r[2];
  EXPECT_EQ(env.contenu(std::stoi(r[3])), "releve\n");

  const size_t avant = banque.journal().size();
  const int fic = env.stocke("x");
  const int ful = env.entree("E_PRESEBXTS", ordre(2, {{"E_FORMAT", "'pain.001'"}, {"E_FIC_ID_SIGN", "0"}}), fic);
  ASSERT_EQ(entree_PRESEBXTS(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_PRESEBXTS", ful),
            (std::vector<std::string>{"4", "570000", "Fichier de signature introuvable ", std::to_string(0)}));
  EXPECT_EQ(banque.journal().size(), avant);
}

// HCA with a new authentication certificate only: the bank takes it, the
// table's authentication certificate and key are replaced (the encryption
// ones stay), and the next order is signed with the new key.
TEST_F(Ebics, HcaRemplaceLeCertificat) {
  initialise();
  const std::string d = abonne.dir.str();
  ASSERT_EQ(hubtest::run("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -keyout auth2.key -passout pass:s3cret "
                         "-out auth2.pem -days 3 -subj /CN=abonne-auth2 2>/dev/null"), 0);
  const std::string avant_encr =
      env.q("SELECT CRT_ID, CRT_ID_BANK FROM CERTIFICAT WHERE CRT_TYPE = " + std::to_string(EBX_USAGE_ENCR));
  // No password for the encryption key: refused before the bank is asked.
  const reptest::Valeurs hca = {{"E_NEWAUTH", lit(abonne.f("auth2.pem"))}, {"E_NEWKEYAUTH", lit(abonne.f("auth2.key"))},
                                {"E_NEWKEYAUTHPWD", "'s3cret'"}};
  const int sans_mdp = env.entree("E_PRESEBX", ordre(4, hca));
  auto v = ordre(4, hca);
  v.push_back({"E_NEWKEYENCRPWD", "'x'"});
  const int e = env.entree("E_PRESEBX", v);
  ASSERT_EQ(entree_PRESEBX(env.num()), 2) << env.err();
  EXPECT_EQ(resultat("S_PRESEBX", sans_mdp)[0], "4");
  const auto r = resultat("S_PRESEBX", e);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "1") << r[2];
  EXPECT_EQ(r[2], texte("Msg_EBICS_HCA_HCS_OK"));
  const auto auth = env.ligne("SELECT c.CRT_ID_BANK, k.CRT_PWD FROM CERTIFICAT c JOIN CERTIFICAT k ON k.KEY_CRT_ID = "
                              "c.CRT_ID WHERE c.CRT_TYPE = " + std::to_string(EBX_USAGE_AUTH));
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_NE(auth[0], ids["auth"]);
  EXPECT_EQ(auth[1], "s3cret");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM CERTIFICAT WHERE CRT_ID_BANK = '" + ids["auth"] + "'"), "0\n");
  EXPECT_FALSE(fs::exists(chemin_certificat(ids["auth"])));
  EXPECT_TRUE(fs::exists(chemin_certificat(auth[0])));
  EXPECT_EQ(env.q("SELECT CRT_ID, CRT_ID_BANK FROM CERTIFICAT WHERE CRT_TYPE = " + std::to_string(EBX_USAGE_ENCR)),
            avant_encr);
  const int hev = env.entree("E_COLEBX", collecte(7));
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_COLEBX", hev)[0], "1") << resultat("S_COLEBX", hev)[2];
}

// Identical rows one after another are asked once; a row of another step
// is asked again.
TEST_F(Ebics, DemandesRepetees) {
  initialise();
  const auto hev = collecte(8);
  const int a = env.entree("E_COLEBX", hev);
  const int b = env.entree("E_COLEBX", hev);
  const int c = env.entree("E_COLEBX", hev, 0, 2);
  const int d = env.entree("E_COLEBX", hev, 0, 2);
  ASSERT_EQ(entree_COLEBX(env.num()), 2) << env.err();
  const auto r = resultat("S_COLEBX", a);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "1") << r[2];
  EXPECT_EQ(env.contenu(std::stoi(r[3])).rfind("HEV OK\nVersion : ", 0), 0u);
  EXPECT_TRUE(resultat("S_COLEBX", b).empty());
  EXPECT_EQ(resultat("S_COLEBX", c)[0], "1");
  EXPECT_TRUE(resultat("S_COLEBX", d).empty());
  for (int e : {a, b, c, d}) EXPECT_EQ(etat("E_COLEBX", e), "1");
}

bool attend(const std::function<bool()>& condition) {
  for (int i = 0; i < 1200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return condition();
}

// Locks taken by another session of the test's database until the test
// lets them go (its connection killed).
class Verrou {
 public:
  Verrou(const EnvRep& env, const std::string& sql) : env_(env) {
    pid_ = fork();
    if (pid_ == 0) {
      try {
        env.q(sql + "; DO SLEEP(600)");
      } catch (...) {
      }
      _exit(0);
    }
    tenu_ = attend([&] { return !env_.q(session()).empty(); });
  }
  ~Verrou() {
    for (const auto& id : env_.lignes(session())) env_.q("KILL CONNECTION " + id[0]);
    waitpid(pid_, nullptr, 0);
  }
  bool tenu() const { return tenu_; }
  // A statement of the engine waits on the lock (motif: LIKE pattern).
  bool bloque(const std::string& motif) const {
    return attend([&] {
      return env_.q("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND INFO LIKE '" +
                    motif + "'") != "0\n";
    });
  }

 private:
  std::string session() const {
    return "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND INFO LIKE 'DO SLEEP%'";
  }
  const EnvRep& env_;
  pid_t pid_ = -1;
  bool tenu_ = false;
};

// The engine's [General] lines of these tests: the bank's authority.
std::string general() { return "EbicsAC=" + hubtest::certificats_https().ac().string() + "\r\n"; }

// The engine run in a child process until a lock holds it, then killed.
void tue_pendant(EnvRep& env, const Verrou& verrou, const std::string& motif, const std::function<int()>& entree,
                 const std::function<void()>& au_moment = {}) {
  env.arrete();
  const pid_t moteur = fork();
  if (moteur == 0) _exit(env.demarre(0, general()) && entree() >= 0 ? 0 : 1);
  const bool bloque = verrou.tenu() && verrou.bloque(motif);
  if (bloque && au_moment) au_moment();
  kill(moteur, SIGKILL);
  waitpid(moteur, nullptr, 0);
  EXPECT_TRUE(bloque) << motif << "\n" << env.err();
}

// A stopped engine's name comes back once the server has seen its session
// close; the engine then starts again in this process.
void redemarre(EnvRep& env) {
  const std::string libre = "SELECT IS_FREE_LOCK(CONCAT('" + env.nom() + "',':',MD5(DATABASE())))";
  ASSERT_TRUE(attend([&] { return env.q(libre) == "1\n"; }));
  ASSERT_TRUE(env.demarre(0, general())) << env.err();
}

// The bank marks a statement fetched once told it arrived: the statement is
// stored and committed before that. Killed while its result row waits, the
// engine has told the bank nothing, and the next run stores it once. A
// receipt that did not reach the bank goes before the next download, which
// then gets nothing again.
TEST_F(Ebics, ReleveEnregistreAvantSonAccuse) {
  // No connection to the bank outlives its request: the engine's child
  // would share this process's.
  banque.controle("ferme");
  initialise();
  banque.controle("une_fois");
  std::string donnees;
  for (int i = 0; i < 200000; ++i) donnees += static_cast<char>((i * 7919) % 256);
  fs::create_directories(banque.racine() / "a_telecharger");
  hubtest::write_file(banque.racine() / "a_telecharger" / "camt.053", donnees);
  const auto fdl = collecte(3, {{"E_FORMAT", "'camt.053'"}});
  const fs::path quittances = banque.racine() / "quittances";
  auto lignes_quittances = [&] {
    const std::string q = fs::exists(quittances) ? hubtest::read_file(quittances) : "";
    return static_cast<int>(std::count(q.begin(), q.end(), '\n'));
  };
  const int tue = env.entree("E_COLEBX", fdl);
  {
    const Verrou verrou(env, "LOCK TABLES S_COLEBX WRITE");
    tue_pendant(env, verrou, "INSERT%S_COLEBX%", [&] { return entree_COLEBX(env.num()); },
                [&] { EXPECT_FALSE(fs::exists(quittances)); });
  }
  redemarre(env);
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  auto r = resultat("S_COLEBX", tue);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "1") << r[2] << env.err();
  EXPECT_TRUE(env.contenu(std::stoi(r[3])) == donnees);
  EXPECT_EQ(lignes_quittances(), 1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLEBX WHERE E_ID = " + std::to_string(tue)), "1\n");
  EXPECT_EQ(env.q("SELECT IFNULL(E_QUITTANCE, '-') FROM E_COLEBX WHERE E_ID = " + std::to_string(tue)), "-\n");
  const int rien = env.entree("E_COLEBX", fdl);
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_COLEBX", rien)[0], "2");

  // The receipt's answer lost (HTTP 503): the statement stays stored, its
  // receipt due; the next download sends it first and gets nothing more.
  const std::string deuxieme = donnees.substr(0, 5000) + "fin";
  hubtest::write_file(banque.racine() / "a_telecharger" / "camt.053", deuxieme);
  banque.controle("statuts", "200 503");
  const int sans_accuse = env.entree("E_COLEBX", fdl);
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  r = resultat("S_COLEBX", sans_accuse);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "1") << r[2];
  EXPECT_TRUE(env.contenu(std::stoi(r[3])) == deuxieme);
  EXPECT_EQ(lignes_quittances(), 1);
  EXPECT_NE(env.q("SELECT IFNULL(E_QUITTANCE, '') FROM E_COLEBX WHERE E_ID = " + std::to_string(sans_accuse)), "\n");
  // A receipt due of another subscriber is left alone; one the bank no
  // longer knows is refused, and its mark goes.
  env.q("UPDATE E_COLEBX SET E_QUITTANCE = '0123456789ABCDEF0123456789ABCDEF' WHERE E_ID = " + std::to_string(tue));
  auto autre = fdl;
  autre[6].second = "'USER9'";
  const int autre_abonne = env.entree("E_COLEBX", autre);
  env.q("UPDATE E_COLEBX SET E_ETATTRAIT = 1, E_QUITTANCE = 'FEDCBA9876543210FEDCBA9876543210' WHERE E_ID = " +
        std::to_string(autre_abonne));
  const int apres = env.entree("E_COLEBX", fdl);
  ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_COLEBX", apres)[0], "2") << resultat("S_COLEBX", apres)[2];
  EXPECT_EQ(lignes_quittances(), 2);
  EXPECT_EQ(env.q("SELECT E_ID, IFNULL(E_QUITTANCE, '-') FROM E_COLEBX WHERE E_QUITTANCE IS NOT NULL OR E_ID IN (" +
                  std::to_string(tue) + ", " + std::to_string(sans_accuse) + ") ORDER BY E_ID"),
            std::to_string(tue) + "\t-\n" + std::to_string(sans_accuse) + "\t-\n" + std::to_string(autre_abonne) +
                "\tFEDCBA9876543210FEDCBA9876543210\n");
  EXPECT_NE(env.err().find("0123456789ABCDEF0123456789ABCDEF"), std::string::npos) << env.err();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLEBX WHERE S_RESULT = 1 AND E_ID IN (" + std::to_string(tue) + ", " +
                  std::to_string(sans_accuse) + ")"),
            "2\n");
}

// A receipt still due is sent before the subscriber's next download however
// many receipts of other subscribers wait before it (their rows come
// first); one whose answer was lost though the bank took it is refused
// when sent again, and the statement is stored once.
TEST_F(Ebics, QuittanceDueParmiDAutres) {
  banque.controle("ferme");
  initialise();
  banque.controle("une_fois");
  const auto fdl = collecte(3, {{"E_FORMAT", "'camt.053'"}});
  auto autre = fdl;
  autre[6].second = "'USER9'";
  for (int i = 0; i < 120; ++i) {
    const int e = env.entree("E_COLEBX", autre);
    env.q("UPDATE E_COLEBX SET E_ETATTRAIT = 1, E_QUITTANCE = 'FEDCBA9876543210FEDCBA98765432" +
          std::to_string(10 + i % 90) + "' WHERE E_ID = " + std::to_string(e));
  }
  fs::create_directories(banque.racine() / "a_telecharger");
  const struct {
    const char* nom;
    std::string controle, valeur;  // spoils the first receipt's answer
  } cas[] = {{"the receipt not taken (HTTP 503)", "statuts", "200 503"},
             {"the receipt taken, its answer not the bank's", "falsifie", "FDL Receipt autre_cle"}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const std::string releve = std::string("releve ") + c.nom;
    hubtest::write_file(banque.racine() / "a_telecharger" / "camt.053", releve);
    banque.controle(c.controle, c.valeur);
    const int premier = env.entree("E_COLEBX", fdl);
    ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
    auto r = resultat("S_COLEBX", premier);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "1") << r[2];
    EXPECT_EQ(env.contenu(std::stoi(r[3])), releve);
    EXPECT_NE(env.q("SELECT IFNULL(E_QUITTANCE, '') FROM E_COLEBX WHERE E_ID = " + std::to_string(premier)), "\n");
    const int suivant = env.entree("E_COLEBX", fdl);
    ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
    r = resultat("S_COLEBX", suivant);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "2") << r[2];
    EXPECT_EQ(env.q("SELECT IFNULL(E_QUITTANCE, '-') FROM E_COLEBX WHERE E_ID = " + std::to_string(premier)), "-\n");
  }
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLEBX WHERE E_QUITTANCE IS NOT NULL"), "120\n");
}

// A receipt the bank did not take stays due, whatever the bank answered
// but that it no longer knows the transaction (091101), and goes before the
// subscriber's next download, which then gets nothing more: the statement
// is stored once. So does a receipt whose answer was lost when the flux's
// URL changed meanwhile to another address of the same bank.
TEST_F(Ebics, QuittanceNonPriseResteDue) {
  banque.controle("ferme");
  initialise();
  banque.controle("une_fois");
  fs::create_directories(banque.racine() / "a_telecharger");
  const fs::path quittances = banque.racine() / "quittances";
  auto lignes_quittances = [&] {
    const std::string q = fs::exists(quittances) ? hubtest::read_file(quittances) : "";
    return static_cast<int>(std::count(q.begin(), q.end(), '\n'));
  };
  const std::string ailleurs = "https://localhost:" + std::to_string(banque.port()) + "/ebics";
  const struct {
    const char* nom;
    std::string controle, valeur, url_suivante;
    bool due;
  } cas[] = {
      {"technical error 061099", "code_quittance", "061099", banque.url(), true},
      {"bank error 091116", "code_quittance", "091116", banque.url(), true},
      {"answer lost, then another address", "statuts", "200 503", ailleurs, true},
      {"transaction unknown 091101", "code_quittance", "091101", banque.url(), false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const std::string releve = std::string("releve ") + c.nom;
    hubtest::write_file(banque.racine() / "a_telecharger" / "camt.053", releve);
    banque.controle(c.controle, c.valeur);
    const int avant = lignes_quittances();
    const int premier = env.entree("E_COLEBX", collecte(3, {{"E_FORMAT", "'camt.053'"}}));
    ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
    auto r = resultat("S_COLEBX", premier);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "1") << r[2];
    EXPECT_EQ(env.contenu(std::stoi(r[3])), releve);
    EXPECT_EQ(lignes_quittances(), avant);
    const std::string marque = "SELECT IFNULL(E_QUITTANCE, '-') FROM E_COLEBX WHERE E_ID = " + std::to_string(premier);
    if (!c.due) {
      EXPECT_EQ(env.q(marque), "-\n");
      fs::remove(banque.racine() / "a_telecharger" / "camt.053");
      continue;
    }
    EXPECT_NE(env.q(marque), "-\n");
    auto suivante = collecte(3, {{"E_FORMAT", "'camt.053'"}});
    suivante[3].second = lit(c.url_suivante);
    const int suivant = env.entree("E_COLEBX", suivante);
    ASSERT_EQ(entree_COLEBX(env.num()), 1) << env.err();
    r = resultat("S_COLEBX", suivant);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "2") << r[2];
    EXPECT_EQ(env.q(marque), "-\n");
    EXPECT_EQ(lignes_quittances(), avant + 1);
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLEBX WHERE S_RESULT = 1 AND E_ID IN (" + std::to_string(premier) + ", " +
                    std::to_string(suivant) + ")"),
              "1\n");
  }
}

// Two engines with rows of one subscriber: the second waits while the
// first downloads (held once the bank served the statement, before its
// receipt: its result row waits on a lock of the test), then gets nothing
// more. The statement is stored once.
TEST_F(Ebics, UnTelechargementParAbonneALaFois) {
  banque.controle("ferme");
  initialise();
  banque.controle("une_fois");
  fs::create_directories(banque.racine() / "a_telecharger");
  hubtest::write_file(banque.racine() / "a_telecharger" / "camt.053", "releve des deux moteurs");
  const auto fdl = collecte(3, {{"E_FORMAT", "'camt.053'"}});
  const int autre_moteur = env.entree("E_COLEBX", fdl, 0, 1, 2);
  const int celui_ci = env.entree("E_COLEBX", fdl);
  const auto telechargements = [&] {
    const auto j = banque.journal();
    return std::count(j.begin(), j.end(), std::string("FDL ok"));
  };
  pid_t moteur = -1;
  std::thread collecte_ici;
  int n = -1;
  {
    const Verrou verrou(env, "LOCK TABLES S_COLEBX WRITE");
    env.arrete();
    moteur = fork();
    if (moteur == 0) _exit(env.demarre(2, general()) && entree_COLEBX(2) == 1 ? 0 : 1);
    ASSERT_TRUE(verrou.tenu() && verrou.bloque("INSERT%S_COLEBX%")) << env.err(2);
    const auto servis = telechargements();
    ASSERT_TRUE(env.demarre(0, general())) << env.err();
    collecte_ici = std::thread([&] { n = entree_COLEBX(env.num()); });
    const auto attend_le_verrou = [&] {
      return env.q("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND INFO LIKE "
                   "'SELECT GET_LOCK(%'") != "0\n";
    };
    EXPECT_TRUE(attend([&] { return attend_le_verrou() || telechargements() > servis; }));
    EXPECT_TRUE(attend_le_verrou());
    EXPECT_EQ(telechargements(), servis);
  }
  collecte_ici.join();
  int statut = -1;
  waitpid(moteur, &statut, 0);
  EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << env.err(2);
  EXPECT_EQ(n, 1) << env.err();
  auto r = resultat("S_COLEBX", autre_moteur);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "1") << r[2];
  EXPECT_EQ(env.contenu(std::stoi(r[3])), "releve des deux moteurs");
  r = resultat("S_COLEBX", celui_ci);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "2") << r[2];
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLEBX WHERE E_QUITTANCE IS NOT NULL"), "0\n");
}

// An upload is never made twice across a kill of its engine. Held before
// its last segment leaves (the row's mark waits on a row lock), it leaves
// the row pending and the next run uploads it once; held once the bank has
// the file (its result row waits), the next run does not upload it again:
// the row ends in error naming the order the bank has.
// A stop asked while the bank keeps silent (held by SIGSTOP) ends the
// order within seconds instead of at the bank's time limits: nothing is
// kept, the row stays pending and goes whole, once, at the next run. A stop
// asked between two rows leaves the second one unbegun.
TEST_F(Ebics, ArretPendantLAttenteDeLaBanque) {
  // No connection to the bank outlives its request: one seen is the
  // engine's waiting one.
  banque.controle("ferme");
  initialise();
  fs::create_directories(banque.racine() / "a_telecharger");
  hubtest::write_file(banque.racine() / "a_telecharger" / "camt.053", "releve\n");
  const std::string donnees = "virement;arret;\r\n";
  const struct {
    const char* nom;
    const char* entree;
    const char* sortie;
    reptest::Valeurs valeurs;
    int fic;
    std::function<int()> lance;
  } cas[] = {
      {"FUL", "E_PRESEBX", "S_PRESEBX", ordre(2, {{"E_FORMAT", "'pain.001.001.03'"}}), env.stocke(donnees),
       [&] { return entree_PRESEBX(env.num()); }},
      {"FDL", "E_COLEBX", "S_COLEBX", collecte(3, {{"E_FORMAT", "'camt.053'"}}), 0,
       [&] { return entree_COLEBX(env.num()); }},
  };
  const fs::path televerses = banque.racine() / "televerses";
  const std::string connectee = "ss -Htn state established '( dport = :" + std::to_string(banque.port()) + " )'";
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(televerses);
    const int e = env.entree(c.entree, c.valeurs, c.fic);
    std::string avant;
    hubtest::run(connectee, &avant);
    ASSERT_TRUE(avant.empty()) << avant;
    kill(banque.pid(), SIGSTOP);
    std::chrono::steady_clock::time_point demande{};
    {
      reptest::Arret arret;
      std::thread arreteur([&] {
        // The engine waits on the bank: connected to it.
        for (int i = 0; i < 3000; ++i) {
          std::string s;
          hubtest::run(connectee, &s);
          if (!s.empty()) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        demande = std::chrono::steady_clock::now();
        arret.demande();
      });
      c.lance();
      arreteur.join();
    }
    const auto duree = std::chrono::steady_clock::now() - demande;
    kill(banque.pid(), SIGCONT);
    EXPECT_LT(duree, std::chrono::seconds(5));
    EXPECT_EQ(etat(c.entree, e), "0");
    EXPECT_TRUE(resultat(c.sortie, e).empty());
    EXPECT_FALSE(fs::exists(televerses) && !fs::is_empty(televerses));
    ASSERT_EQ(c.lance(), 1) << env.err();
    const auto r = resultat(c.sortie, e);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "1") << r[2];
    if (c.fic != 0) {
      ASSERT_EQ(std::distance(fs::directory_iterator(televerses), fs::directory_iterator{}), 1);
      EXPECT_EQ(hubtest::read_file(fs::directory_iterator(televerses)->path()), donnees);
    } else {
      EXPECT_EQ(env.contenu(std::stoi(r[3])), "releve\n");
    }
  }

  // A stop asked while a row ends (its result row held by a lock): that row
  // ends as it would, the next one is not begun and stays pending (this
  // one, without its format, would end in error at once, the bank
  // untouched).
  fs::remove_all(televerses);
  const int premiere = env.entree("E_PRESEBX", ordre(2, {{"E_FORMAT", "'pain.001.001.03'"}}), env.stocke("un"));
  const int seconde = env.entree("E_PRESEBX", ordre(2), env.stocke("deux"));
  {
    std::optional<Verrou> verrou(std::in_place, env, "LOCK TABLES S_PRESEBX WRITE");
    ASSERT_TRUE(verrou->tenu());
    reptest::Arret arret;
    std::thread arreteur([&] {
      EXPECT_TRUE(verrou->bloque("INSERT%S_PRESEBX%"));
      arret.demande();
      verrou.reset();
    });
    EXPECT_EQ(entree_PRESEBX(env.num()), 1) << env.err();
    arreteur.join();
  }
  EXPECT_EQ(resultat("S_PRESEBX", premiere).at(0), "1");
  EXPECT_EQ(etat("E_PRESEBX", seconde), "0");
  EXPECT_TRUE(resultat("S_PRESEBX", seconde).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(televerses), fs::directory_iterator{}), 1);
}

// The bank answers the upload's last segment with an error once it stored
// the file: only a code that proves it refused the order ends the row as
// not sent; otherwise the row says the file may be at the bank (E_ENVOI 2:
// no backup step uploads it again). The order id is on the row either way.
TEST_F(Ebics, ErreurAuDernierSegment) {
  initialise();
  const fs::path televerses = banque.racine() / "televerses";
  struct Cas {
    const char* code;
    bool refus;
  };
  for (const Cas& c : {Cas{"061099", false}, Cas{"091116", false}, Cas{"091301", true}}) {
    SCOPED_TRACE(c.code);
    fs::remove_all(televerses);
    banque.controle("code_dernier", c.code);
    const int e = env.entree("E_PRESEBX", ordre(2, {{"E_FORMAT", "'pain.001.001.03'"}}), env.stocke("w"));
    ASSERT_EQ(entree_PRESEBX(env.num()), 1) << env.err();
    ASSERT_TRUE(fs::exists(televerses));
    const auto d = fs::directory_iterator(televerses)->path().filename().string();
    const auto r = resultat("S_PRESEBX", e, "IFNULL(S_FULORDERID, '')");
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], "4");
    EXPECT_EQ(r[4], d);
    EXPECT_EQ(r[2].rfind(formate_texte(texte("Err_EBICS_IssueInconnue"), {d}), 0) == 0, !c.refus) << r[2];
    EXPECT_EQ(env.q("SELECT E_ENVOI FROM E_PRESEBX WHERE E_ID = " + std::to_string(e)), c.refus ? "0\n" : "2\n");
  }
}

TEST_F(Ebics, EnvoiJamaisDeuxFoisApresUnArret) {
  // No connection to the bank outlives its request: the engine's child
  // would share this process's.
  banque.controle("ferme");
  initialise();
  struct Cas {
    const char* nom;
    std::string verrou;  // %d: the row's E_ID
    const char* attente;
    int televerses_au_moment;
    bool engage;
  };
  const std::vector<Cas> cas = {
      {"avant le dernier segment", "BEGIN; SELECT E_ID FROM E_PRESEBX WHERE E_ID = %d FOR UPDATE",
       "UPDATE%E_PRESEBX%", 0, false},
      {"une fois le fichier a la banque", "LOCK TABLES S_PRESEBX WRITE", "INSERT%S_PRESEBX%", 1, true},
  };
  const fs::path televerses = banque.racine() / "televerses";
  auto deposes = [&] {
    std::vector<std::string> n;
    if (fs::exists(televerses))
      for (const auto& e : fs::directory_iterator(televerses)) n.push_back(e.path().filename().string());
    return n;
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(televerses);
    const std::string donnees = std::string("virement;") + c.nom + ";\r\n" + std::string(100000, 'v');
    const int fic = env.stocke(donnees);
    const int e = env.entree("E_PRESEBX", ordre(2, {{"E_FORMAT", "'pain.001.001.03'"}}), fic);
    {
      std::string sql = c.verrou;
      if (const auto p = sql.find("%d"); p != std::string::npos) sql.replace(p, 2, std::to_string(e));
      const Verrou verrou(env, sql);
      tue_pendant(env, verrou, c.attente, [&] { return entree_PRESEBX(env.num()); },
                  [&] { EXPECT_EQ(deposes().size(), static_cast<std::size_t>(c.televerses_au_moment)); });
    }
    redemarre(env);
    ASSERT_EQ(entree_PRESEBX(env.num()), 1) << env.err();
    const auto d = deposes();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(hubtest::read_file(televerses / d[0]) == donnees);
    const auto r = resultat("S_PRESEBX", e, "IFNULL(S_FULORDERID, '')");
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[4], d[0]);
    if (c.engage) {
      EXPECT_EQ(r[0], "4");
      EXPECT_EQ(r[1], "570000");
      EXPECT_EQ(r[2], formate_texte(texte("Err_EBICS_EnvoiInterrompu"), {d[0]}));
      EXPECT_NE(env.err().find(r[2]), std::string::npos);
    } else {
      EXPECT_EQ(r[0], "1") << r[2];
    }
    EXPECT_EQ(env.ligne("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESEBX WHERE E_ID = " + std::to_string(e)),
              (std::vector<std::string>{"1", c.engage ? "2" : "0"}));
  }

  // The bank's answer to the last segment cannot be taken (signed with
  // another key) though the bank took the file: the row says it may be at
  // the bank, under which order.
  fs::remove_all(televerses);
  banque.controle("falsifie", "FUL Transfer autre_cle");
  const int sans_reponse = env.entree("E_PRESEBX", ordre(2, {{"E_FORMAT", "'pain.001.001.03'"}}), env.stocke("y"));
  ASSERT_EQ(entree_PRESEBX(env.num()), 1) << env.err();
  auto d = deposes();
  ASSERT_EQ(d.size(), 1u);
  auto r = resultat("S_PRESEBX", sans_reponse, "IFNULL(S_FULORDERID, '')");
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1], std::to_string(EBXE_BANK_SIGNATURE));
  EXPECT_EQ(r[2].rfind(formate_texte(texte("Err_EBICS_IssueInconnue"), {d[0]}) + " : FUL: ", 0), 0u) << r[2];
  EXPECT_EQ(r[4], d[0]);
  EXPECT_EQ(etat("E_PRESEBX", sans_reponse), "1");
  EXPECT_EQ(env.q("SELECT E_ENVOI FROM E_PRESEBX WHERE E_ID = " + std::to_string(sans_reponse)), "2\n");

  // A mark the database refuses: the last segment is kept back, nothing is
  // at the bank and the row waits; the next run uploads it once.
  fs::remove_all(televerses);
  env.q("CREATE TRIGGER sans_marque BEFORE UPDATE ON E_PRESEBX FOR EACH ROW "
        "IF NEW.E_ENVOI = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refus'; END IF");
  const int fic_z = env.stocke("z");
  const int refusee = env.entree("E_PRESEBX", ordre(2, {{"E_FORMAT", "'pain.001.001.03'"}}), fic_z);
  EXPECT_EQ(entree_PRESEBX(env.num()), -1);
  env.q("DROP TRIGGER sans_marque");
  EXPECT_TRUE(deposes().empty());
  EXPECT_EQ(etat("E_PRESEBX", refusee), "0");
  ASSERT_EQ(entree_PRESEBX(env.num()), 1) << env.err();
  d = deposes();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(resultat("S_PRESEBX", refusee, "S_FULORDERID"),
            (std::vector<std::string>{"1", "0", texte("Msg_FicEmis"), std::to_string(fic_z), d[0]}));

  // The token variant runs through the same step: a row found marked is
  // not sent.
  const size_t avant = banque.journal().size();
  const int ts = env.entree("E_PRESEBXTS", ordre(2, {{"E_FORMAT", "'pain.001'"}, {"E_FIC_ID_SIGN", "1"},
                                                     {"E_ENVOI", "1"}, {"E_FULORDERID", "'A1B2'"}}),
                            env.stocke("x"));
  ASSERT_EQ(entree_PRESEBXTS(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_PRESEBXTS", ts, "S_FULORDERID"),
            (std::vector<std::string>{"4", "570000",
                                      formate_texte(texte("Err_EBICS_EnvoiInterrompu"), {"A1B2"}), "0",
                                      "A1B2"}));
  EXPECT_EQ(banque.journal().size(), avant);
}

}  // namespace

namespace {

constexpr const char* MODULE_SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so";

// The signers of the token subscribers, outside the engine: each signature
// key lies on a SoftHSM2 token; a signer signs the file to upload (A005:
// SHA-256 with RSA, over the data without CR, LF and Ctrl-Z) with
// pkcs11-tool and stores the signature value in base64 for the engine.
struct Signataires {
  hubtest::TempDir dir{"signataires"};
  const std::string pin = "1234";
  Signataires() {
    fs::create_directories(dir.path() / "tokens");
    hubtest::write_file(dir.path() / "softhsm2.conf", "directories.tokendir = " + (dir.path() / "tokens").string() +
                                                          "\nobjectstore.backend = file\nlog.level = ERROR\n");
    setenv("SOFTHSM2_CONF", (dir.path() / "softhsm2.conf").c_str(), 1);
    EXPECT_EQ(hubtest::run("softhsm2-util --init-token --free --label signataires --pin " + pin +
                           " --so-pin 5678 >/dev/null 2>&1"),
              0);
  }
  ~Signataires() { unsetenv("SOFTHSM2_CONF"); }
  void importe(const std::string& cle, const std::string& id) const {
    EXPECT_EQ(hubtest::run("pkcs11-tool --module " + std::string(MODULE_SOFTHSM) + " --login --pin " + pin +
                           " --write-object '" + cle + "' --type privkey --id " + id + " >/dev/null 2>&1"),
              0);
  }
  // The base64 signature value of data by the key of that id.
  std::string signe(const std::string& donnees, const std::string& id) const {
    std::string d;
    for (char c : donnees)
      if (c != '\r' && c != '\n' && c != '\x1a') d += c;
    const fs::path in = dir.path() / "a_signer", out = dir.path() / "signature";
    hubtest::write_file(in, d);
    EXPECT_EQ(hubtest::run("pkcs11-tool --module " + std::string(MODULE_SOFTHSM) + " --login --pin " + pin +
                           " --sign --mechanism SHA256-RSA-PKCS --id " + id + " -i '" + in.string() + "' -o '" +
                           out.string() + "' >/dev/null 2>&1"),
              0);
    std::string b64;
    hubtest::run("openssl base64 -A -in '" + out.string() + "'", &b64);
    return b64;
  }
};

class EbicsTs : public Ebics {
 protected:
  // A partner of the subscriber's contract with an EBICS address at the
  // test host; with a signature certificate when sign is given.
  void signataire(int par_id, const std::string& partner, const std::string& user, const std::string& sign = "") {
    const std::string p = std::to_string(par_id), a = std::to_string(100 + par_id);
    if (par_id != ABONNE)
      env.q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (" + p + ", 1, 'S" + p + "', 1)");
    env.q("INSERT INTO ADRESSE (ADR_ID, CLT_ID, PAR_ID, ADR_TYPE) VALUES (" + a + ", 1, " + p + ", 5);"
          "INSERT INTO VAL_PAR_ADR (ADR_ID, CLT_ID, PNY_ID, VPA_VAL) VALUES (" + a + ", 1, 70, 'EBIXTEST'), (" + a +
          ", 1, 71, " + lit(partner) + "), (" + a + ", 1, 72, " + lit(user) + ")");
    if (!sign.empty())
      env.q("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE, CRT_FORMAT) VALUES (1, " + p + ", '" +
            sign + "', " + std::to_string(EBX_USAGE_SIGN) + ", 1)");
  }
  void SetUp() override {
    Ebics::SetUp();
    env.q("INSERT INTO PAR_DARU (PNY_ID, PNY_NOM, PNY_ROLE, PNY_ADR) VALUES (70, 'HOSTID', 3, 5), (71, 'PARTNERID', 3, 5),"
          " (72, 'USERID', 3, 5)");
  }
  std::string empreinte(const std::string& pem) {
    std::string out;
    hubtest::run("openssl x509 -in '" + pem + "' -noout -fingerprint -sha1", &out);
    std::string h;
    for (char c : out.substr(out.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) h += c;
    return h;
  }
  reptest::Valeurs signature(int n, const std::string& host, const std::string& partner, const std::string& u1 = "",
                             const std::string& u2 = "") {
    return {{"PAR_EMET_ID", std::to_string(ABONNE)}, {"PAR_DEST_ID", std::to_string(BANQUE)},
            {"E_NUMSIGN", std::to_string(n)}, {"E_FORMAT", "'pain.001.001.03'"}, {"E_HOSTID", lit(host)},
            {"E_PARTID", lit(partner)}, {"E_USERID1", lit(u1)}, {"E_USERID2", lit(u2)}};
  }
  std::string etat_signature(int e) {
    return hubtest::sans_fin(env.q("SELECT SIG_ETATSIG FROM SIGNATUREEBXTS WHERE E_ID = " + std::to_string(e)));
  }
  Signataires signataires;
};

// A file published for two signatories of the contract: each signer signs
// on its token, the engine builds the order-signature document and the
// token upload carries it; the bank checks both signatures.
TEST_F(EbicsTs, DeuxSignaturesPuisEnvoi) {
  initialise();
  // The second signatory, known to the bank by its own INI.
  const std::string d = abonne.dir.str();
  ASSERT_EQ(hubtest::run("cd '" + d + "' && openssl req -newkey rsa:2048 -nodes -keyout sign2.key -out sign2.csr "
                         "-subj /CN=signataire-2 2>/dev/null && openssl x509 -req -in sign2.csr -CA ac.pem -CAkey ac.key "
                         "-CAcreateserial -out sign2.pem -days 3 2>/dev/null"),
            0);
  std::string id2, id_cle2, err;
  ASSERT_EQ(BANQUE_stocke_crt(certificats, abonne.f("sign2.pem"), id2, err), 0) << err;
  ASSERT_EQ(BANQUE_stocke_cle(certificats, abonne.f("sign2.key"), "cle", id2, id_cle2, err), 0) << err;
  signataire(ABONNE, "PARTNER1", "USER1");
  signataire(23, "PARTNER1", "USER2", id2);
  env.q("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_PWD, KEY_CRT_ID, CRT_FORMAT) SELECT 1, 23, '" +
        id_cle2 + "', 'cle', CRT_ID, 2 FROM CERTIFICAT WHERE PAR_ID = 23;"
        // Its authentication and encryption keys are its group's.
        "UPDATE PART SET GRP_ID = 20 WHERE PAR_ID = 23");
  // A user of the contract without a signature certificate.
  signataire(24, "PARTNER1", "USER3");
  auto ini2 = ordre(0);
  ini2[0].second = "23";
  ini2[6].second = "'USER2'";
  const int ini = env.entree("E_PRESEBX", ini2);
  ASSERT_EQ(entree_PRESEBX(env.num()), 1) << env.err();
  ASSERT_EQ(resultat("S_PRESEBX", ini)[0], "1") << resultat("S_PRESEBX", ini)[2];
  signataires.importe(abonne.f("sign.key"), "01");
  signataires.importe(abonne.f("sign2.key"), "02");

  const std::string donnees = "virement;2;\r\n" + std::string(70000, 'v') + "\nfin\x1a";
  const int fic = env.stocke(donnees);
  const int deux = env.entree("E_SIGNEEBXTS", signature(2, "EBIXTEST", "PARTNER1"), fic);
  ASSERT_EQ(entree_SIGNEEBXTS(env.num()), 1) << env.err();
  EXPECT_EQ(etat("E_SIGNEEBXTS", deux), "1");
  EXPECT_TRUE(resultat("S_SIGNEEBXTS", deux).empty());
  const auto sig = env.ligne("SELECT SIG_ID, SIG_ETATSIG, SIG_NUMSIGN, SIG_HOSTID, SIG_PARTID, SIG_USERIDS, FIC_ID, "
                             "SIG_FIC_ID_TRANS, SIG_LIBELLE FROM SIGNATUREEBXTS WHERE E_ID = " + std::to_string(deux));
  ASSERT_EQ(sig.size(), 9u);
  EXPECT_EQ(sig[1], "0");
  EXPECT_EQ(sig[2], "2");
  EXPECT_EQ(sig[3], "EBIXTEST");
  EXPECT_EQ(sig[4], "PARTNER1");
  EXPECT_EQ(sig[5], "USER1/" + empreinte(abonne.f("sign.pem")) + ";USER2/" + empreinte(abonne.f("sign2.pem")) + ";");
  EXPECT_EQ(sig[6], std::to_string(fic));
  EXPECT_EQ(sig[7], std::to_string(fic));
  EXPECT_EQ(sig[8], texte("Msg_Sg5_Signature"));

  // First signature: the row waits for the second.
  const std::string v1 = signataires.signe(donnees, "01"), v2 = signataires.signe(donnees, "02");
  const int s1 = env.stocke(v1), s2 = env.stocke(v2);
  env.q("UPDATE SIGNATUREEBXTS SET SIG_FIC_ID_SIGN1 = " + std::to_string(s1) +
        ", SIG_USERID1 = 'USER1', SIG_DATESIG_1 = '20261215013000', SIG_ETATSIG = 1 WHERE SIG_ID = " + sig[0]);
  ASSERT_EQ(entree_SIGNEEBXTS(env.num()), 0) << env.err();
  EXPECT_EQ(etat_signature(deux), "2");
  EXPECT_TRUE(resultat("S_SIGNEEBXTS", deux).empty());
  // A row at state 2 is the signer's: the engine leaves it.
  ASSERT_EQ(entree_SIGNEEBXTS(env.num()), 0) << env.err();
  EXPECT_EQ(etat_signature(deux), "2");
  env.q("UPDATE SIGNATUREEBXTS SET SIG_FIC_ID_SIGN2 = " + std::to_string(s2) +
        ", SIG_USERID2 = 'USER2', SIG_DATESIG_2 = '20261215013500', SIG_ETATSIG = 3 WHERE SIG_ID = " + sig[0]);
  ASSERT_EQ(entree_SIGNEEBXTS(env.num()), 0) << env.err();
  EXPECT_EQ(etat_signature(deux), "4");
  const auto r = resultat("S_SIGNEEBXTS", deux, "S_FIC_ID_SIGN, S_HOSTID, S_PARTID, S_USERID1, S_USERID2, S_DATESIG_2");
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], "1") << r[2];
  EXPECT_EQ(r[1], "0");
  EXPECT_EQ(r[3], std::to_string(fic));
  EXPECT_EQ((std::vector<std::string>(r.begin() + 5, r.end())),
            (std::vector<std::string>{"EBIXTEST", "PARTNER1", "USER1", "USER2", "20261215013500"}));
  const std::string doc = env.contenu(std::stoi(r[4]));
  auto element = [](const std::string& v, const std::string& u) {
    return "<OrderSignatureData> <SignatureVersion>A005</SignatureVersion> <SignatureValue>" + v +
           "</SignatureValue> <PartnerID>PARTNER1</PartnerID><UserID>" + u + "</UserID></OrderSignatureData>";
  };
  EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UserSignatureData "
                 "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"http://www.ebics.org/S001\" "
                 "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" xsi:schemaLocation=\"http://www.ebics.org/S001 "
                 "http://www.ebics.org/S001/ebics_signature.xsd\"> " +
                     element(v1, "USER1") + element(v2, "USER2") + "</UserSignatureData>\n");
  // The document is valid against the published schema's structure (an
  // independent parser reads it).
  const fs::path fdoc = env.tmp() / "doc.xml";
  hubtest::write_file(fdoc, doc);
  EXPECT_EQ(hubtest::run("xmllint --noout '" + fdoc.string() + "' 2>/dev/null"), 0);

  // The token upload with that document: the bank checks both signatures.
  const auto ful = ordre(2, {{"E_FORMAT", "'pain.001.001.03'"}, {"E_FIC_ID_SIGN", r[4]}});
  const int envoi = env.entree("E_PRESEBXTS", ful, fic);
  ASSERT_EQ(entree_PRESEBXTS(env.num()), 1) << env.err();
  const auto e = resultat("S_PRESEBXTS", envoi, "S_FULORDERID");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0], "1") << e[2];
  EXPECT_EQ(hubtest::read_file(banque.racine() / "televerses" / e[4]), donnees);

  // A signature of other data is refused by the bank.
  const int faux = env.stocke(signataires.signe(donnees + "x", "02"));
  const std::string doc_faux = doc.substr(0, doc.find(v2)) + hubtest::sans_fin(env.contenu(faux)) +
                               doc.substr(doc.find(v2) + v2.size());
  const int fic_faux = env.stocke(doc_faux);
  const int refus = env.entree("E_PRESEBXTS", ordre(2, {{"E_FORMAT", "'pain.001.001.03'"},
                                                        {"E_FIC_ID_SIGN", std::to_string(fic_faux)}}), fic);
  ASSERT_EQ(entree_PRESEBXTS(env.num()), 1) << env.err();
  const auto rf = resultat("S_PRESEBXTS", refus);
  EXPECT_EQ(rf[0], "4");
  EXPECT_NE(rf[2].find("091301"), std::string::npos) << rf[2];
}

// Rows that cannot be published end with one error row and no signature
// row; a signer's refusal is copied into the result row.
TEST_F(EbicsTs, SignaturesRefusees) {
  signataire(ABONNE, "PARTNER1", "USER1", ids["sign"]);
  signataire(24, "PARTNER1", "USER3");
  // A second address of the subscriber at that host: still one signatory.
  env.q("INSERT INTO ADRESSE (ADR_ID, CLT_ID, PAR_ID, ADR_TYPE) VALUES (199, 1, 20, 5);"
        "INSERT INTO VAL_PAR_ADR (ADR_ID, CLT_ID, PNY_ID, VPA_VAL) VALUES (199, 1, 70, 'EBIXTEST')");
  // The bank's own address gives the HostID of a row without one.
  env.q("INSERT INTO ADRESSE (ADR_ID, CLT_ID, PAR_ID, ADR_TYPE) VALUES (121, 1, 21, 5);"
        "INSERT INTO VAL_PAR_ADR (ADR_ID, CLT_ID, PNY_ID, VPA_VAL) VALUES (121, 1, 70, 'EBIXTEST')");
  struct Cas {
    const char* nom;
    reptest::Valeurs valeurs;
    std::string libelle;  // empty: published
  };
  const std::vector<Cas> cas = {
      {"trop peu", signature(2, "EBIXTEST", "PARTNER1", "USER1", "USER3"),
       "Signataires EBICS trop peu nombreux pour l'h\xf4te EBIXTEST et le partenaire PARTNER1"},
      {"aucun", signature(1, "EBIXTEST", "AUTRE"), "Aucun signataire EBICS pour l'h\xf4te EBIXTEST et le partenaire AUTRE"},
      {"nombre", signature(3, "EBIXTEST", "PARTNER1"), "Nombre de signatures incorrect (1 ou 2) : 3"},
      {"sans identifiants", signature(1, "0", ""), ""},
      {"partenaire inconnu", signature(1, "AUTREHOTE", ""), "PartnerID EBICS introuvable pour l'h\xf4te AUTREHOTE"},
  };
  const int fic = env.stocke("a signer");
  std::vector<int> e;
  for (const auto& c : cas) e.push_back(env.entree("E_SIGNEEBXTS", c.valeurs, fic));
  ASSERT_EQ(entree_SIGNEEBXTS(env.num()), static_cast<int>(cas.size())) << env.err();
  for (size_t i = 0; i < cas.size(); ++i) {
    SCOPED_TRACE(cas[i].nom);
    EXPECT_EQ(etat("E_SIGNEEBXTS", e[i]), "1");
    const auto r = resultat("S_SIGNEEBXTS", e[i]);
    if (cas[i].libelle.empty()) {
      EXPECT_TRUE(r.empty());
      EXPECT_EQ(etat_signature(e[i]), "0");
    } else {
      EXPECT_EQ(r, (std::vector<std::string>{"4", "441000", cas[i].libelle, std::to_string(fic)}));
      EXPECT_EQ(env.q("SELECT COUNT(*) FROM SIGNATUREEBXTS WHERE E_ID = " + std::to_string(e[i])), "0\n");
    }
  }
  const int publie = e[3];
  EXPECT_EQ(env.ligne("SELECT SIG_HOSTID, SIG_PARTID, SIG_USERIDS FROM SIGNATUREEBXTS WHERE E_ID = " +
                      std::to_string(publie)),
            (std::vector<std::string>{"EBIXTEST", "PARTNER1", "USER1/" + empreinte(abonne.f("sign.pem")) + ";"}));

  // The signer refuses: its number and text, and the file it names.
  env.q("UPDATE SIGNATUREEBXTS SET SIG_ETATSIG = 1, SIG_RESULT = 4, SIG_NUMERR = 9, SIG_LIBELLE = 'Refus du "
        "signataire', FIC_SIGN_ID = 77 WHERE E_ID = " + std::to_string(publie));
  // A signature file that cannot be read: an error row, the row done.
  const int illisible = env.entree("E_SIGNEEBXTS", signature(1, "EBIXTEST", "PARTNER1"), fic);
  ASSERT_EQ(entree_SIGNEEBXTS(env.num()), 1) << env.err();
  env.q("UPDATE SIGNATUREEBXTS SET SIG_ETATSIG = 1, SIG_FIC_ID_SIGN1 = 9999, SIG_USERID1 = 'USER1' WHERE E_ID = " +
        std::to_string(illisible));
  ASSERT_EQ(entree_SIGNEEBXTS(env.num()), 0) << env.err();
  EXPECT_EQ(resultat("S_SIGNEEBXTS", publie, "S_FIC_ID_SIGN"),
            (std::vector<std::string>{"4", "9", "Refus du signataire", std::to_string(fic), "77"}));
  EXPECT_EQ(resultat("S_SIGNEEBXTS", illisible, "S_FIC_ID_SIGN"),
            (std::vector<std::string>{"4", "441000", "Signature de l'utilisateur USER1 illisible", std::to_string(fic),
                                      "0"}));
  for (int id : {publie, illisible}) EXPECT_EQ(etat_signature(id), "4");

  // A contract with more signatories than SIG_USERIDS holds.
  for (int p = 30; p < 60; ++p)
    signataire(p, "PARTNER1", "SIGNATAIRE-" + std::string(20, 'X') + std::to_string(p), ids["sign"]);
  const int trop = env.entree("E_SIGNEEBXTS", signature(1, "EBIXTEST", "PARTNER1"), fic);
  ASSERT_EQ(entree_SIGNEEBXTS(env.num()), 1) << env.err();
  EXPECT_EQ(resultat("S_SIGNEEBXTS", trop),
            (std::vector<std::string>{"4", "441000",
                                      "Liste des signataires EBICS trop longue pour l'h\xf4te EBIXTEST et le partenaire "
                                      "PARTNER1",
                                      std::to_string(fic)}));
}


// A date whose macro cannot be worked out (its counter cannot be read)
// ends the row before the bank is asked; it is not left pending.
TEST_F(EbicsTs, DateDeMacroIncalculable) {
  initialise();
  const size_t avant = banque.journal().size();
  env.q("RENAME TABLE COMPTEUR TO COMPTEUR_ABSENT");
  const int fdl = env.entree("E_COLEBX", collecte(3, {{"E_FORMAT", "'camt.053'"}, {"E_DATESTART", "'2026-#{CPT7,2}'"},
                                                      {"E_DATEEND", "'2026-12-31'"}}));
  const int n = entree_COLEBX(env.num());
  env.q("RENAME TABLE COMPTEUR_ABSENT TO COMPTEUR");
  ASSERT_EQ(n, 1) << env.err();
  EXPECT_EQ(resultat("S_COLEBX", fdl),
            (std::vector<std::string>{"4", "560000", "Date de la demande FDL incalculable : 2026-#{CPT7,2}", "0"}));
  EXPECT_EQ(etat("E_COLEBX", fdl), "1");
  EXPECT_EQ(banque.journal().size(), avant);
}

}  // namespace

// EBICS collector and sender against the test bank over HTTPS: the
// subscriber's certificates and keys and the bank's keys come from the
// certificate table, the rows from MariaDB, the files from the file store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "activite.h"
#include "banque.h"
#include "banque_ebics.h"
#include "certificat.h"
#include "ebics_fct.h"
#include "lignes.h"
#include "repertoires_env.h"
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
  EXPECT_FALSE(fs::exists(env.tmp() / ("colebx-" + std::to_string(env.num()) + ".dat")));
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

}  // namespace

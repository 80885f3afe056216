// The EBICS channels and the signature steps from end to end, run by the
// real programs (zivuze-1, vuvido) on the private MariaDB server, against
// the test EBICS bank over HTTPS (the subscriber's keys sent to it by
// ebxtool first):
//  - HPB records the bank's keys; HCA replaces the authentication
//    certificate in CERTIFICAT;
//  - a file collected from a directory is uploaded by PRESEBX, and a
//    second flux downloads it by COLEBX and deposits it;
//  - SIGNEEBXTS publishes a file for two signatories, the test signers
//    sign on their SoftHSM2 tokens, PRESEBXTS uploads it with the
//    order-signature document and the bank checks both signatures;
//  - SIGNEET5 publishes a file checked by a translation and hands on the
//    file the test signer signed.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "assembleur.h"
#include "banque.h"
#include "banque_ebics.h"
#include "demo_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

constexpr const char* MODULE_SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so";

std::string sans_fin(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string octets(const std::string& hex) {
  std::string r;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) r += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return r;
}

// A flux of customer 1 with its steps (AFX_ID, ACT_ID, AFX_NUM).
std::string flux(int id, const std::string& nom, int emet, int dest, const std::vector<std::array<int, 3>>& etapes) {
  std::string q = "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_LIBEL, FLX_ACTIF, FLX_ETAT, FLX_TRACE, FLX_TEST, FLX_SENS,"
                  " FLX_COLLECTE, FLX_PRESENTATION, FLX_MULTIMOTEURS, FLX_SUPPR_FIC, FLX_LOG, FLX_LOG_DETAIL,"
                  " PAR_EMET_ID, PAR_DEST_ID, FOR_ID, TAL_ID) VALUES (" + std::to_string(id) + ", 1, '" + nom +
                  "', 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, " + std::to_string(emet) + ", " + std::to_string(dest) +
                  ", 1, 2);";
  for (const auto& [afx, act, num] : etapes)
    q += "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC, "
         "AFX_BACKUP_FROM, AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES (" + std::to_string(afx) + ", 1, " +
         std::to_string(id) + ", " + std::to_string(act) + ", 0, " + std::to_string(num) +
         ", 1, 0, NULL, 0, 0, 'etape');";
  return q;
}
std::string lance(int flx) {
  return "INSERT INTO PLANIF (CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE, PLA_DELAIDEM,"
         " PLA_DATEDER, PLA_ACTIF, PLA_IMMEDIAT) VALUES (1, " + std::to_string(flx) +
         ", '*', '*', '*', '*', '*', 0, NULL, 1, 1)";
}

TEST(FluxEbics, CanauxEtSignatures) {
  hubtest::BanqueEbics banque;
  ASSERT_TRUE(banque.pret());
  const std::string ac = hubtest::certificats_https().ac().string();
  DemoFlux d("DelaiCycleActivites=1\r\nEbicsAC=" + ac + "\r\n");
  d.q("UPDATE PLANIF SET PLA_ACTIF=0; UPDATE VIZIVERO SET NCO_MODE_STOCK = 1");

  // The subscriber USER1 and the second signatory USER2 of contract
  // PARTNER1 send their keys.
  hubtest::AbonneEbics un, deux;
  deux.user = "USER2";
  const std::string outil = (hubtest::bin_dir() / "ebxtool").string();
  for (auto [a, ordres] : {std::pair{&un, "INI HIA"}, std::pair{&deux, "INI"}}) {
    const std::string conf = a->config(banque.url(), "<FichierAC>" + ac + "</FichierAC>");
    for (const std::string o : {std::string("INI"), std::string("HIA")}) {
      if (std::string(ordres).find(o) == std::string::npos) continue;
      std::string out;
      ASSERT_EQ(hubtest::run("'" + outil + "' -c '" + conf + "' " + o + " 2>&1", &out), 0) << out;
    }
  }

  // The engine's view: the subscriber 20 at the bank 21, the second
  // signatory 23 in its group; certificates in the customer's bank.
  const fs::path client = d.root() / "demo";
  fs::create_directories(client / "certificat");
  fs::create_directory_symlink(hubtest::bin_dir() / "pattern", client / "pattern");
  const std::string banque_crt = (client / "certificat").string();
  d.q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID, PAR_TYPE) VALUES (20, 1, 'Abonne', 1, 0, 0),"
      " (21, 1, 'Banque', 1, 0, 0), (23, 1, 'Signataire', 1, 20, 0)");
  std::string id_auth;
  for (const auto& [p, a, k, usage] : {std::tuple{20, &un, "auth", 28677}, std::tuple{20, &un, "encr", 28948},
                                       std::tuple{20, &un, "sign", 28736}, std::tuple{23, &deux, "sign", 28736}}) {
    std::string id, id_cle, err;
    ASSERT_EQ(BANQUE_stocke_crt(banque_crt, a->f(std::string(k) + ".pem"), id, err), 0) << err;
    ASSERT_EQ(BANQUE_stocke_cle(banque_crt, a->f(std::string(k) + ".key"), "cle", id, id_cle, err), 0) << err;
    if (usage == 28677) id_auth = id;
    d.q("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_ALIAS, CRT_TYPE, CRT_FORMAT) VALUES (1, " +
        std::to_string(p) + ", '" + id + "', '" + k + "', " + std::to_string(usage) + ", 1);"
        "INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_PWD, KEY_CRT_ID, CRT_FORMAT) VALUES (1, " +
        std::to_string(p) + ", '" + id_cle + "', 'cle', LAST_INSERT_ID(), 2)");
  }
  // EBICS addresses of the two signatories.
  d.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC, PNY_AVANCE,"
      " PNY_ROLE, PNY_ADR, PNY_NUM) VALUES (9001, 0, 'HOSTID', 'HostID', 1, 35, 1, 0, 3, 5, 1),"
      " (9002, 0, 'PARTNERID', 'PartnerID', 1, 35, 1, 0, 3, 5, 2), (9003, 0, 'USERID', 'UserID', 1, 35, 1, 0, 3, 5, 3);"
      "INSERT INTO ADRESSE (ADR_ID, CLT_ID, PAR_ID, ADR_TYPE) VALUES (120, 1, 20, 5), (123, 1, 23, 5);"
      "INSERT INTO VAL_PAR_ADR (ADR_ID, CLT_ID, PNY_ID, VPA_VAL) VALUES (120, 1, 9001, 'EBIXTEST'),"
      " (120, 1, 9002, 'PARTNER1'), (120, 1, 9003, 'USER1'), (123, 1, 9001, 'EBIXTEST'), (123, 1, 9002, 'PARTNER1'),"
      " (123, 1, 9003, 'USER2')");

  // Step parameters of the activity types.
  std::string daru = "INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC,"
                     " PNY_AVANCE, PNY_ROLE, PNY_ADR, PNY_NUM) VALUES ";
  const std::vector<std::pair<int, std::vector<std::string>>> parametres = {
      {53, {"TYPEORDER", "URL", "HOSTID", "PARTNERID", "USERID", "FORMAT"}},
      {54, {"TYPEORDER", "URL", "HOSTID", "PARTNERID", "USERID", "FORMAT", "NEWAUTH", "NEWKEYAUTH", "NEWKEYAUTHPWD",
            "NEWKEYENCRPWD"}},
      {57, {"TYPEORDER", "URL", "HOSTID", "PARTNERID", "USERID", "FORMAT", "FIC_ID_SIGN"}},
      {58, {"NUMSIGN", "FORMAT", "HOSTID", "PARTID"}},
      {44, {"PARTRA", "NBSIG"}}};
  bool premier = true;
  for (const auto& [tac, noms] : parametres)
    for (std::size_t i = 0; i < noms.size(); ++i) {
      daru += std::string(premier ? "" : ", ") + "(" + std::to_string(tac * 100 + static_cast<int>(i) + 1) + ", " +
              std::to_string(tac) + ", '" + noms[i] + "', '" + noms[i] + "', 1, 255, 1, 0, 1, 0, " +
              std::to_string(i + 1) + ")";
      premier = false;
    }
  // The order-signature document of the signature step, for the upload.
  d.q(daru + ", (5821, 58, 'FIC_ID_SIGN', 'Signature', 2, 10, 1, 0, 4, 0, 1)");
  d.q("INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES"
      " (51, 1, 53, 1, 'Collecte EBICS', 1), (52, 1, 54, 1, 'Envoi EBICS', 1), (53, 1, 57, 1, 'Envoi EBICS-TS', 1),"
      " (54, 1, 58, 1, 'Signature EBICS-TS', 1), (55, 1, 44, 1, 'Signature ETEBAC 5', 1)");
  for (const char* r : {"hca", "ebx", "ts", "et5"}) fs::create_directories(d.root() / r);
  const std::string url = banque.url();
  d.q(flux(15, "hpb", 21, 20, {{{151, 51, 10}}}) + flux(16, "hca", 20, 21, {{{161, 1, 10}}, {{162, 52, 20}}}) +
      flux(11, "ful", 20, 21, {{{111, 1, 10}}, {{112, 52, 20}}}) +
      flux(12, "fdl", 21, 20, {{{121, 51, 10}}, {{122, 3, 20}}}) +
      flux(13, "ts", 20, 21, {{{131, 1, 10}}, {{132, 54, 20}}, {{133, 53, 30}}}) +
      flux(14, "et5", 20, 21, {{{141, 1, 10}}, {{142, 55, 20}}, {{143, 3, 30}}}));
  // The order and the bank of an EBICS step (parameters tac01 to tac06).
  auto ebx = [&](int afx, int tac, int ordre, const std::string& format) {
    const std::string valeurs[] = {std::to_string(ordre), url, "EBIXTEST", "PARTNER1", "USER1", format};
    std::string r;
    for (int i = 0; i < 6; ++i)
      r += std::string(i ? ", " : "") + "(" + std::to_string(afx) + ", " + std::to_string(tac * 100 + i + 1) + ", '" +
           valeurs[i] + "')";
    return r;
  };
  const std::string d_ = un.dir.str();
  ASSERT_EQ(hubtest::run("cd '" + d_ + "' && openssl req -x509 -newkey rsa:2048 -keyout auth2.key -passout pass:s3cret "
                         "-out auth2.pem -days 3 -subj /CN=abonne-auth2 2>/dev/null"),
            0);
  // The SIGNEET5 check: a translation whose object names a FORMAT row.
  std::string b, e;
  ASSERT_TRUE(trad_asm::assemble_description(hubtest::read_file(std::string(TRAD_FIXTURES) + "/facture.sto.txt"), b, e))
      << e;
  hubtest::write_file(d.root() / "vue.sto", b);
  ASSERT_TRUE(trad_asm::assemble_regles("suivant 1 @fin\naffecte_lit 30002 = \"CFONB/VIREMENT/1\" -\n"
                                        "ecrit_lit \"<facture>\" -\necrit_elem 1 fmt \"\" \" \" - \"\" 0\n"
                                        "ecrit_lit \"</facture>\" -\nfin:\n",
                                        b, e))
      << e;
  hubtest::write_file(d.root() / "vue.tro", b);
  d.q("INSERT INTO FORMAT (FOR_ID, CLT_ID, TDOC_ID, FOR_NORME, FOR_NOM, FOR_VERSION) VALUES (9, 1, 3, 'CFONB', "
      "'VIREMENT', '1')");
  d.q("INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES " + ebx(151, 53, 6, "") + ", " +
      ebx(162, 54, 4, "") + ", (162, 5407, '" + un.f("auth2.pem") + "'), (162, 5408, '" + un.f("auth2.key") +
      "'), (162, 5409, 's3cret'), (162, 5410, 'cle'), " + ebx(112, 54, 2, "pain.001.001.03") + ", " +
      ebx(121, 53, 3, "camt.053") + ", " + ebx(133, 57, 2, "pain.001.001.03") +
      ", (133, 5707, '#{132.5821}'), (132, 5801, '2'), (132, 5802, 'pain.001.001.03'), (132, 5803, 'EBIXTEST'),"
      " (132, 5804, 'PARTNER1'), (142, 4401, '" + (d.root() / "vue.sto").string() + "'), (142, 4402, '1'),"
      " (122, 601, '" + d.sortie().string() + "'), (122, 602, 'releve.xml'), (122, 603, '2'),"
      " (143, 601, '" + d.sortie().string() + "'), (143, 602, 'signe.txt'), (143, 603, '2')");
  for (const auto& [afx, rep] : {std::pair{161, "hca"}, std::pair{111, "ebx"}, std::pair{131, "ts"},
                                 std::pair{141, "et5"}})
    d.q("INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES (" + std::to_string(afx) + ", 501, '" +
        (d.root() / rep).string() + "'), (" + std::to_string(afx) + ", 502, '*'), (" + std::to_string(afx) +
        ", 503, '1')");

  d.q(lance(15));
  d.start_and_wait("zivuze-1");
  d.start_and_wait("vuvido");
  auto attend = [&](const std::string& compte) {
    return DemoFlux::wait_for([&] { return d.n(compte) > 0; }, 120s, 100ms);
  };

  // HPB: the bank's keys recorded for the bank partner.
  ASSERT_TRUE(attend("SELECT COUNT(*) FROM S_COLEBX")) << d.log_tails();
  ASSERT_EQ(d.q("SELECT S_RESULT, S_LIBELLE FROM S_COLEBX"), "1\tHPB : cl\xe9s de la banque re\xe7ues\n") << d.log_tails();
  EXPECT_EQ(d.q("SELECT CRT_FORMAT, CRT_ALIAS FROM CERTIFICAT WHERE PAR_ID = 21 ORDER BY CRT_FORMAT"),
            "5\tBanque_PK_AUTH\n6\tBanque_PK_ENCR\n");

  // HCA: the new authentication certificate replaces the old one.
  hubtest::write_file(d.root() / "hca" / "declencheur", "hca");
  d.q(lance(16));
  ASSERT_TRUE(attend("SELECT COUNT(*) FROM S_PRESEBX WHERE AFX_ID = 162")) << d.log_tails();
  EXPECT_EQ(d.q("SELECT S_RESULT, S_LIBELLE FROM S_PRESEBX WHERE AFX_ID = 162"), "1\tCertificats renouvel\xe9s\n");
  const std::string auth = sans_fin(d.q("SELECT CRT_ID_BANK FROM CERTIFICAT WHERE PAR_ID = 20 AND CRT_TYPE = 28677"));
  EXPECT_NE(auth, id_auth);
  EXPECT_EQ(d.q("SELECT COUNT(*) FROM CERTIFICAT WHERE CRT_ID_BANK = '" + id_auth + "'"), "0\n");
  EXPECT_EQ(d.q("SELECT k.CRT_PWD FROM CERTIFICAT c JOIN CERTIFICAT k ON k.KEY_CRT_ID = c.CRT_ID WHERE c.PAR_ID = 20"
                " AND c.CRT_TYPE = 28677"),
            "s3cret\n");

  // Upload by PRESEBX (signed with the new authentication key), then the
  // bank hands the file back to an FDL that a second flux deposits.
  const std::string donnees = "virement;3;\r\n" + std::string(200000, 'u') + "\r\nfin";
  hubtest::write_file(d.root() / "ebx" / "virements.txt", donnees);
  d.q(lance(11));
  ASSERT_TRUE(attend("SELECT COUNT(*) FROM S_PRESEBX WHERE AFX_ID = 112")) << d.log_tails();
  const std::string ful = d.q("SELECT S_RESULT, S_LIBELLE, S_FULORDERID FROM S_PRESEBX WHERE AFX_ID = 112");
  ASSERT_EQ(ful.substr(0, 2), "1\t") << ful << d.log_tails();
  const std::string order_id = sans_fin(ful.substr(ful.rfind('\t') + 1));
  EXPECT_EQ(hubtest::read_file(banque.racine() / "televerses" / order_id), donnees);
  fs::create_directories(banque.racine() / "a_telecharger");
  fs::copy_file(banque.racine() / "televerses" / order_id, banque.racine() / "a_telecharger" / "camt.053");
  d.q(lance(12));
  ASSERT_TRUE(DemoFlux::wait_for([&] { return fs::exists(d.sortie() / "releve.xml"); }, 120s, 100ms))
      << d.log_tails() << d.q("SELECT * FROM S_COLEBX");
  EXPECT_EQ(d.q("SELECT S_RESULT FROM S_COLEBX WHERE AFX_ID = 121"), "1\n");
  EXPECT_TRUE(DemoFlux::wait_for([&] { return hubtest::read_file(d.sortie() / "releve.xml") == donnees; }, 30s));

  // Two signatories on their tokens, outside the engine.
  hubtest::TempDir jetons{"jetons"};
  fs::create_directories(jetons.path() / "tokens");
  hubtest::write_file(jetons.path() / "softhsm2.conf", "directories.tokendir = " + (jetons.path() / "tokens").string() +
                                                           "\nobjectstore.backend = file\nlog.level = ERROR\n");
  const std::string env = "SOFTHSM2_CONF='" + (jetons.path() / "softhsm2.conf").string() + "' ";
  const std::string p11 = env + "pkcs11-tool --module " + MODULE_SOFTHSM + " --login --pin 1234 ";
  ASSERT_EQ(hubtest::run(env + "softhsm2-util --init-token --free --label s --pin 1234 --so-pin 5678 >/dev/null 2>&1"),
            0);
  ASSERT_EQ(hubtest::run(p11 + "--write-object '" + un.f("sign.key") + "' --type privkey --id 01 >/dev/null 2>&1"), 0);
  ASSERT_EQ(hubtest::run(p11 + "--write-object '" + deux.f("sign.key") + "' --type privkey --id 02 >/dev/null 2>&1"), 0);
  // A signer: the file to sign read from the file store, signed (A005,
  // without CR, LF and Ctrl-Z), its value stored in base64.
  auto signe = [&](int fic, const std::string& id) {
    std::string a_signer;
    for (char c : octets(sans_fin(d.q("SELECT HEX(CONTENU) FROM FICHIER WHERE FIC_ID = " + std::to_string(fic)))))
      if (c != '\r' && c != '\n' && c != '\x1a') a_signer += c;
    hubtest::write_file(jetons.path() / "in", a_signer);
    std::string b64;
    EXPECT_EQ(hubtest::run(p11 + "--sign --mechanism SHA256-RSA-PKCS --id " + id + " -i '" +
                           (jetons.path() / "in").string() + "' -o '" + (jetons.path() / "sig").string() +
                           "' >/dev/null 2>&1 && openssl base64 -A -in '" + (jetons.path() / "sig").string() + "'",
                           &b64),
              0);
    return sans_fin(d.q("INSERT INTO FICHIER (CLT_ID, CONTENU, FIC_NOM) VALUES (1, '" + b64 +
                        "', 'signature'); SELECT LAST_INSERT_ID()"));
  };
  const std::string ts = "ordre;4;\r\n" + std::string(50000, 't') + "\r\n";
  hubtest::write_file(d.root() / "ts" / "a-signer.txt", ts);
  d.q(lance(13));
  ASSERT_TRUE(attend("SELECT COUNT(*) FROM SIGNATUREEBXTS")) << d.log_tails() << d.q("SELECT * FROM S_SIGNEEBXTS");
  const std::string sig = sans_fin(d.q("SELECT SIG_ID FROM SIGNATUREEBXTS"));
  const int fic_ts = d.n("SELECT FIC_ID FROM SIGNATUREEBXTS");
  d.q("UPDATE SIGNATUREEBXTS SET SIG_FIC_ID_SIGN1 = " + signe(fic_ts, "01") +
      ", SIG_USERID1 = 'USER1', SIG_ETATSIG = 1 WHERE SIG_ID = " + sig);
  ASSERT_TRUE(attend("SELECT COUNT(*) FROM SIGNATUREEBXTS WHERE SIG_ETATSIG = 2")) << d.log_tails();
  d.q("UPDATE SIGNATUREEBXTS SET SIG_FIC_ID_SIGN2 = " + signe(fic_ts, "02") +
      ", SIG_USERID2 = 'USER2', SIG_ETATSIG = 3 WHERE SIG_ID = " + sig);
  ASSERT_TRUE(attend("SELECT COUNT(*) FROM S_PRESEBXTS")) << d.log_tails() << d.q("SELECT * FROM S_SIGNEEBXTS");
  const std::string ts_ful = d.q("SELECT S_RESULT, S_LIBELLE, S_FULORDERID FROM S_PRESEBXTS");
  ASSERT_EQ(ts_ful.substr(0, 2), "1\t") << ts_ful << d.log_tails();
  EXPECT_EQ(hubtest::read_file(banque.racine() / "televerses" / sans_fin(ts_ful.substr(ts_ful.rfind('\t') + 1))), ts);
  EXPECT_EQ(d.q("SELECT S_RESULT, S_USERID1, S_USERID2 FROM S_SIGNEEBXTS"), "1\tUSER1\tUSER2\n");

  // SIGNEET5: the card signer stores the signed file; it is deposited.
  hubtest::write_file(d.root() / "et5" / "facture.dat", hubtest::read_file(std::string(TRAD_FIXTURES) + "/facture.dat"));
  d.q(lance(14));
  ASSERT_TRUE(attend("SELECT COUNT(*) FROM SIGNATURE")) << d.log_tails() << d.q("SELECT * FROM S_SIGNEET5");
  EXPECT_EQ(d.q("SELECT SIG_OBJ, FOR_XML_ID, TDOC_ID FROM SIGNATURE"), "CFONB/VIREMENT/1\t9\t3\n");
  const std::string signe_et5 =
      sans_fin(d.q("INSERT INTO FICHIER (CLT_ID, CONTENU, FIC_NOM) VALUES (1, 'facture signee par carte', 'signe');"
                   " SELECT LAST_INSERT_ID()"));
  d.q("UPDATE SIGNATURE SET FIC_SIGN_ID = " + signe_et5 + ", SIG_NUMCARTE_1 = 'CARTE-1', SIG_ETATSIG = 1");
  ASSERT_TRUE(DemoFlux::wait_for([&] { return fs::exists(d.sortie() / "signe.txt"); }, 120s, 100ms))
      << d.log_tails() << d.q("SELECT * FROM S_SIGNEET5");
  EXPECT_TRUE(DemoFlux::wait_for(
      [&] { return hubtest::read_file(d.sortie() / "signe.txt") == "facture signee par carte"; }, 30s));
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NUMCARTE_1 FROM S_SIGNEET5"), "1\tCARTE-1\n");

  for (const char* s : {"vuvido", "zivuze-1"}) EXPECT_EQ(d.stop(s), 0) << s << "\n" << d.log_tails();
}

}  // namespace

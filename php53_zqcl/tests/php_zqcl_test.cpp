// php_zqcl loaded by the PHP command line (php -n -d extension=...): PHP
// scripts store, read, check and remove certificates, keys and revocation
// lists, and write the EBICS letters; what they print is checked against the
// openssl command on the same files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "pki.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using zqcltest::pki;

namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

// The PHP command with the extension alone (-n: no php.ini, no other
// extension).
std::string php_cmd() {
  std::string avant;
#if defined(__SANITIZE_ADDRESS__)
  // PHP is not instrumented: the sanitizer's runtime is preloaded, after
  // the shim that takes RTLD_DEEPBIND out of PHP's dlopen.
  std::string asan;
  hubtest::run("gcc -print-file-name=libasan.so", &asan);
  avant = "LD_PRELOAD='" + std::string(SANS_DEEPBIND) + " " + asan.substr(0, asan.find('\n')) +
          "' ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
#endif
  return avant + PHP_CLI + " -n -d extension=" + PHP_ZQCL_SO;
}

std::string sh(const std::string& cmd) {
  std::string out;
  hubtest::run(cmd, &out);
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class PhpZqcl : public ::testing::Test {
 protected:
  // Runs the PHP code (without its <?php) and gives what it printed.
  std::string php(const std::string& code, int* statut = nullptr) {
    hubtest::write_file(dir_ / "s.php", "<?php\n" + code + "\n");
    std::string out;
    const int rc = hubtest::run(php_cmd() + " '" + (dir_ / "s.php").string() + "' 2>&1", &out);
    if (statut) *statut = rc;
    return out;
  }
  // The token client writes its diagnostics on standard error: the script's
  // output alone, the diagnostics into *erreurs, and the script must end
  // well.
  std::string php_jeton(const std::string& code, std::string& erreurs) {
    hubtest::write_file(dir_ / "s.php", "<?php\n" + code + "\n");
    std::string out;
    const int rc = hubtest::run(php_cmd() + " '" + (dir_ / "s.php").string() + "' 2>'" +
                                    (dir_ / "erreurs").string() + "'",
                                &out);
    erreurs = hubtest::read_file((dir_ / "erreurs").string());
    EXPECT_EQ(rc, 0) << erreurs;
    return out;
  }
  std::string banque() const { return (dir_ / "banque").string(); }
  std::string p(const std::string& nom) const { return "'" + pki(nom) + "'"; }
  // What openssl verify says of a leaf of the PKI (chain root + inter).
  std::string verify(const std::string& feuille, bool crl) {
    return sh("cd '" + pki() + "' && openssl verify -CAfile root.pem -untrusted inter.pem " +
              (crl ? "-crl_check -CRLfile inter.crl " : "") + feuille + ".pem 2>&1");
  }

  hubtest::TempDir dir_{"phpzqcl"};
};

TEST_F(PhpZqcl, SansBanqueEtMauvaisArguments) {
  fs::create_directories(banque());
  const std::string out = php(
      "echo php_zqcl_get_error(), '|', php_zqcl_check_certificate('x', ''), '|',"
      " var_export(php_zqcl_store_certificate(" + p("signe.pem") + "), true), '|',"
      " php_zqcl_remove_certificate('x'), '|';"
      "php_zqcl_get_certificate_bank_path($v); echo var_export($v, true), '|';"
      "var_export(php_zqcl_get_certificate_infos('x')); echo '|';"
      "var_export(php_zqcl_version()); echo '|';"
      "php_zqcl_test($t); echo bin2hex($t), '|';"
      "echo confirm_php_zqcl_compiled('essai'), '|';"
      // Wrong types: NULL, and int 0 for the open.
      "var_export(php_zqcl_store_certificate([])); echo '|';"
      "var_export(php_zqcl_check_certificate('x')); echo '|';"
      "var_export(php_zqcl_imprim_certificate_ebics('1111')); echo '|';"
      "var_export(php_zqcl_open_certificate_bank([1])); echo '|';"
      "var_export(php_zqcl_get_crl_infos(new stdClass));");
  EXPECT_EQ(out,
            "Certificate bank not opened.|-1|''|0|''|NULL|array (\n  'Version' => '6.1.4',\n)|"
            // "Ceci est une nouvelle chaîne" in Latin-1.
            "436563692065737420756e65206e6f7576656c6c6520636861ee6e65"
            "|Congratulations! You have successfully modified ext/php_zqcl/config.m4. Module essai is now "
                "compiled into PHP.|NULL|NULL|NULL|0|NULL");
}

TEST_F(PhpZqcl, ModuleInfo) {
  const std::string out = sh(php_cmd() + " --ri php_zqcl 2>&1");
  EXPECT_NE(out.find("php_zqcl => enabled"), std::string::npos) << out;
  EXPECT_NE(out.find("Version => 6.1.4"), std::string::npos) << out;
  EXPECT_NE(out.find("Extension filename => " + std::string(PHP_ZQCL_SO)), std::string::npos) << out;
  EXPECT_NE(out.find("OpenSSL version => OpenSSL 3"), std::string::npos) << out;
}

// The bank of one script: certificates, key and list stored, read, checked
// and removed; every text against openssl.
TEST_F(PhpZqcl, BanqueComplete) {
  fs::create_directories(banque());
  const std::string out = php(
      "echo php_zqcl_open_certificate_bank('" + banque() + "'), \"\\n\";"
      "php_zqcl_get_certificate_bank_path($c); echo $c, \"\\n\";"
      "$root = php_zqcl_store_certificate(" + p("root.pem") + ");"
      "$inter = php_zqcl_store_certificate(" + p("inter.der") + ");"
      "$signe = php_zqcl_store_certificate(" + p("signe.pem") + ");"
      "$revoque = php_zqcl_store_certificate(" + p("revoque.pem") + ");"
      "$perime = php_zqcl_store_certificate(" + p("perime.pem") + ");"
      "$orphelin = php_zqcl_store_certificate(" + p("orphelin.pem") + ");"
      "$sans_emetteur = php_zqcl_check_certificate($orphelin, '');"
      "$autre = php_zqcl_store_certificate(" + p("autre.pem") + ");"
      "$homonyme = php_zqcl_store_certificate(" + p("homonyme.pem") + ");"
      "echo strlen($root), ' ', strlen($signe), \"\\n\";"
      "echo implode('|', php_zqcl_get_certificate_infos($signe)), \"\\n\";"
      "echo var_export(php_zqcl_store_key(" + p("signe.enc.key") + ", $signe, 'faux', 'x'), true), \"\\n\";"
      "echo php_zqcl_get_error() !== '' ? 'erreur' : 'rien', \"\\n\";"
      "echo php_zqcl_store_key(" + p("signe.enc.key") + ", $signe, 'secret', 'nouveau') === $signe ? 'cle' : 'non', \"\\n\";"
      "copy('" + banque() + "/' . $signe . '.key', '" + (dir_ / "cle.pem").string() + "');"
      "$crl = php_zqcl_store_crl(" + p("inter.crl") + ");"
      "echo var_export(php_zqcl_store_crl(" + p("faux.crl") + "), true), \"\\n\";"
      "echo implode('|', php_zqcl_get_crl_infos($crl)), \"\\n\";"
      "foreach ([[$signe, \"$crl;\"], [$revoque, \"$crl;\"], [$revoque, ''], [$revoque, \"x;$crl\"],"
      "          [$perime, ''], ['inconnu', ''], [$homonyme, \"$crl;\"], [$signe, 'absent;']] as $k)"
      "  echo php_zqcl_check_certificate($k[0], $k[1]), ' ';"
      "echo $sans_emetteur, ' ', php_zqcl_check_certificate($orphelin, '');"
      "echo \"\\n\";"
      "echo php_zqcl_remove_crl($crl), php_zqcl_remove_crl($crl), php_zqcl_remove_key($signe),"
      "     php_zqcl_remove_key($signe), php_zqcl_remove_certificate($signe), \"\\n\";"
      "var_export(php_zqcl_get_certificate_infos($signe)); echo \"\\n\";"
      "echo php_zqcl_close_certificate_bank(), php_zqcl_check_certificate($root, ''), \"\\n\";");
  std::vector<std::string> l;
  for (std::size_t d = 0, f; (f = out.find('\n', d)) != std::string::npos; d = f + 1) l.push_back(out.substr(d, f - d));
  ASSERT_EQ(l.size(), 13u) << out;
  EXPECT_EQ(l[0], "1");
  EXPECT_EQ(l[1], banque() + "/");
  EXPECT_EQ(l[2], "40 40");

  // Name|AuthorityKeyId|StartDate|EndDate|IssuerName|Purposes|Serial|SubjectKeyId
  std::vector<std::string> i;
  for (std::size_t d = 0, f;; d = f + 1) {
    f = l[3].find('|', d);
    i.push_back(l[3].substr(d, f == std::string::npos ? std::string::npos : f - d));
    if (f == std::string::npos) break;
  }
  ASSERT_EQ(i.size(), 8u) << l[3];
  const std::string pem = pki("signe.pem");
  EXPECT_EQ("subject=" + i[0], trim(sh("openssl x509 -in '" + pem + "' -noout -subject -nameopt compat")));
  EXPECT_EQ("issuer=" + i[4], trim(sh("openssl x509 -in '" + pem + "' -noout -issuer -nameopt compat")));
  EXPECT_EQ("serial=" + i[6], trim(sh("openssl x509 -in '" + pem + "' -noout -serial")));
  EXPECT_EQ(i[6], "01A2");
  // Dates dd/mm/yy hh:mm:ss of openssl's notBefore (UTC).
  const std::string debut = trim(sh("date -u -d \"$(openssl x509 -in '" + pem +
                                    "' -noout -startdate | cut -d= -f2)\" '+%d/%m/%y %H:%M:%S'"));
  const std::string fin = trim(sh("date -u -d \"$(openssl x509 -in '" + pem +
                                  "' -noout -enddate | cut -d= -f2)\" '+%d/%m/%y %H:%M:%S'"));
  EXPECT_EQ(i[2], debut);
  EXPECT_EQ(i[3], fin);
  std::string ski = trim(sh("openssl x509 -in '" + pem + "' -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :'"));
  EXPECT_EQ(i[7], ski);
  EXPECT_GT(std::stoi(i[5]), 0);

  EXPECT_EQ(l[4], "''");
  EXPECT_EQ(l[5], "erreur");
  EXPECT_EQ(l[6], "cle");
  // The stored key opens with the new password only.
  const std::string id = (dir_ / "cle.pem").string();
  ASSERT_TRUE(fs::exists(id));
  EXPECT_EQ(hubtest::run("openssl pkey -in '" + id + "' -passin pass:nouveau -noout 2>/dev/null"), 0);
  EXPECT_NE(hubtest::run("openssl pkey -in '" + id + "' -passin pass:secret -noout 2>/dev/null"), 0);
  // The forged list (the intermediate's name, another key) is refused.
  EXPECT_EQ(l[7], "''");
  EXPECT_EQ("issuer=" + l[8].substr(l[8].rfind('|') + 1),
            trim(sh("openssl crl -in '" + pki("inter.crl") + "' -noout -issuer -nameopt compat")));

  // signe valid, revoque revoked by the list, valid without it (the list
  // after the last ";" is not read), perime expired, unknown id, homonyme
  // (revoque's serial from another issuer) not revoked by the intermediate's
  // list, an absent list ignored; orphelin before and after its issuer is
  // stored.
  EXPECT_EQ(l[9], "0 -4 0 0 -3 -2 0 0 -5 0");
  EXPECT_NE(verify("signe", true).find(": OK"), std::string::npos);
  EXPECT_NE(verify("revoque", true).find("certificate revoked"), std::string::npos);
  EXPECT_NE(verify("revoque", false).find(": OK"), std::string::npos);
  EXPECT_NE(verify("perime", false).find("certificate has expired"), std::string::npos);
  EXPECT_NE(verify("orphelin", false).find("unable to get local issuer"), std::string::npos);

  EXPECT_EQ(l[10], "10101");
  EXPECT_EQ(l[11], "NULL");
  EXPECT_EQ(l[12], "1-1");
}

// A SoftHSM2 token holding the PKI's root, intermediate and signing
// certificates and the signing key (once per test program).
class Jeton {
 public:
  Jeton() {
    fs::create_directories(dir_.path() / "tokens");
    hubtest::write_file(dir_.path() / "softhsm2.conf", "directories.tokendir = " + (dir_.path() / "tokens").string() +
                                                           "\nobjectstore.backend = file\nlog.level = ERROR\n");
    setenv("SOFTHSM2_CONF", (dir_.path() / "softhsm2.conf").c_str(), 1);
    const std::string m = std::string("pkcs11-tool --module ") + kSoftHsm + " --login --pin 1234 ";
    const std::string cmd = "softhsm2-util --init-token --free --label php --pin 1234 --so-pin 5678 >/dev/null 2>&1 && " +
                            m + "--write-object '" + pki("signe.key") + "' --type privkey --id 03 >/dev/null 2>&1 && " +
                            m + "--write-object '" + pki("signe.der") + "' --type cert --id 03 >/dev/null 2>&1 && " +
                            m + "--write-object '" + pki("inter.der") + "' --type cert --id 02 >/dev/null 2>&1 && " +
                            m + "--write-object '" + pki("root.der") + "' --type cert --id 01 >/dev/null 2>&1";
    ok_ = hubtest::run(cmd) == 0;
  }
  bool ok() const { return ok_; }

 private:
  hubtest::TempDir dir_{"softhsm"};
  bool ok_ = false;
};

Jeton& jeton() {
  static Jeton j;
  return j;
}

// SHA-256 of the certificate's DER form as the letter writes it: four lines
// of eight groups "XX ".
std::string groupes_hash(const std::string& pem) {
  std::string h = trim(sh("openssl x509 -in '" + pem + "' -outform DER | openssl dgst -sha256 -r | cut -c1-64"));
  for (char& c : h) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string r;
  for (int l = 0; l < 4; ++l) {
    for (int g = 0; g < 8; ++g) r += h.substr(static_cast<std::size_t>((l * 8 + g) * 2), 2) + " ";
    r += "\r\n";
  }
  return r;
}

// The letter expected for the certificate, with the date and time it shows.
std::string lettre_attendue(const std::string& type, const std::string& pem, const std::string& date,
                            const std::string& heure, const std::string& a, const std::string& par) {
  struct M {
    const char *titre, *version, *ligne, *t, *hash;
  };
  const M m = type == "1111"   ? M{"Lettre d'initialisation du certificat d'authentification",
                                 "Version:    Authentification X002", "Certificat d'authentification", "Type : X002",
                                 "Hash du certificat d'authentification (SHA-256) :"}
              : type == "2222" ? M{"Lettre d'initialisation du certificat de chiffrement",
                                   "Version:    Chiffrement E002", "Certificat de chiffrement", "Type : E002",
                                   "Hash du certificat de chiffrement (SHA-256) :"}
                               : M{"Lettre d'initialisation du certificat de signature de transport",
                                   "Version:    Signature A005", "Certificat de signature \xe9lectronique",
                                   "Type : A005", "Hash du certificat de signature (SHA-256):"};
  std::string texte_pem = sh("openssl x509 -in '" + pem + "'"), pem_crlf;
  for (char c : texte_pem) {
    if (c == '\n') pem_crlf += '\r';
    pem_crlf += c;
  }
  std::string s = std::string(m.titre) + "\r\n\r\nDate:       " + date + "\r\nTime:       " + heure +
                  "\r\nHostID:     HOTE1\r\nBanque:     Banque d'essai\r\nUser-ID:    USER1\r\n"
                  "Partner-ID: PART1\r\n" + m.version + "\r\n\r\n\r\n" + m.ligne + "\r\n" + m.t + "\r\n\r\n";
  if (!a.empty()) s += "Certificat d\xe9livr\xe9 \xe0 : " + a + "\r\nCertificat d\xe9livr\xe9 par : " + par + "\r\n\r\n";
  s += pem_crlf + "\r\n" + m.hash + "\r\n\r\n" + groupes_hash(pem) + "\r\n\r\nDate:" + std::string(13, '\t') +
       "Signature:\r\n\r\n";
  return s;
}

// The four letters (the signature one from a file and from the token), and
// a type that has no letter.
TEST_F(PhpZqcl, LettresEbics) {
  ASSERT_TRUE(jeton().ok());
  const std::string d = dir_.str();
  struct Cas {
    std::string type, certificat, a9, a10, a11, a, par;
  };
  const Cas cas[] = {
      {"1111", pki("signe.pem"), "", "", "", "", ""},
      {"2222", pki("chiffre.der"), "", "", "", "", ""},
      {"3333", pki("signe.pem"), "Titulaire", "", "Autorite", "Titulaire", "Autorite"},
      {"3333", pki("signe.pem"), "", "", "Autorite", "", ""},
      {"4444", "", "1234", "0", kSoftHsm, "signe Test", "Intermediaire Test"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.type + " " + c.a9);
    const std::string lettre = d + "/lettre" + c.type + ".txt";
    std::string erreurs;
    const std::string out = php_jeton("$r = php_zqcl_imprim_certificate_ebics('" + c.type + "', '" + lettre + "', '" +
                                c.certificat + "', '" + d + "', 'HOTE1', 'PART1', 'USER1', \"Banque d'essai\", '" + c.a9 +
                                "', '" + c.a10 + "', '" + c.a11 + "');"
                                "echo implode(',', array_keys($r)), ' ', $r['Retour'], ' ', $r['Longueur'];"
                                "file_put_contents('" + d + "/buffer', $r['Buffer']);",
                                erreurs);
    const std::string texte = hubtest::read_file(lettre);
    EXPECT_EQ(out, "Retour,Buffer,Longueur 0 " + std::to_string(texte.size()));
    EXPECT_EQ(hubtest::read_file(d + "/buffer"), texte);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(texte, m, std::regex("Date:       (\\d\\d\\.\\d\\d\\.\\d{4})\r\nTime:       "
                                                       "(\\d\\d:\\d\\d:\\d\\d)\r\n")));
    const std::string pem = c.type == "4444" ? pki("signe.pem") : c.certificat;
    EXPECT_EQ(texte, lettre_attendue(c.type, pem, m[1], m[2], c.a, c.par));
    // Nothing left in the working directory.
    for (const char* f : {"pem.pem", "tmp_cert_der.crt", "tmp_cert_sign_TS.pem", "lettre" "1111.txt.tmp"})
      EXPECT_FALSE(fs::exists(d + "/" + f)) << f;
  }
  // A type without letter, a token refusing the PIN, no module, a module
  // that does not load.
  const std::string tete = "var_export(php_zqcl_imprim_certificate_ebics(";
  const std::string fin = "'" + d + "/non.txt', '" + pki("signe.pem") + "', '" + d + "', 'H', 'P', 'U', 'B', ";
  std::string erreurs;
  const std::string out = php_jeton(tete + "'5555', " + fin + "'', '', ''));" +
                                        tete + "'4444', " + fin + "'0000', '0', '" + kSoftHsm + "'));" +
                                        tete + "'4444', " + fin + "'1234', '0', ''));" +
                                        tete + "'4444', " + fin + "'1234', '0', '" + d + "/absent.so'));",
                                    erreurs);
  EXPECT_EQ(out, "array (\n  'Retour' => '1',\n)array (\n  'Retour' => '2',\n)array (\n  'Retour' => '4',\n)"
                 "array (\n  'Retour' => '4',\n)");
  // What went wrong is said: the refused PIN and the modules not loaded.
  EXPECT_NE(erreurs.find("C_Login() exited with Cryptoki error 0x000000A0"), std::string::npos) << erreurs;
  EXPECT_NE(erreurs.find("DLOPEN Error"), std::string::npos) << erreurs;
  EXPECT_FALSE(fs::exists(d + "/non.txt"));
  EXPECT_FALSE(fs::exists(d + "/tmp_cert_sign_TS.pem"));
}

// The token's certificates exported in PEM: the signing one, and the chain
// from the root down.
TEST_F(PhpZqcl, ExportsDuJeton) {
  ASSERT_TRUE(jeton().ok());
  const std::string d = dir_.str();
  fs::create_directories(d + "/ca");
  const std::string args = "'" + d + "', '1234', '0', '" + kSoftHsm + "')";
  std::string erreurs;
  const std::string out =
      php_jeton("echo php_zqcl_extract_certificate_TS('" + d + "/ts.pem', " + args + "['Retour'], ' ',"
                " php_zqcl_extract_certificate_root('" + d + "/ca', " + args + "['Retour'], ' ',"
                " php_zqcl_extract_certificate_TS('" + d + "/x.pem', '" + d + "', '9999', '0', '" + kSoftHsm +
                "')['Retour'];",
                erreurs);
  EXPECT_EQ(out, "0 0 2");
  auto empreinte = [](const std::string& f) { return sh("openssl x509 -in '" + f + "' -noout -fingerprint -sha256"); };
  EXPECT_EQ(empreinte(d + "/ts.pem"), empreinte(pki("signe.pem")));
  EXPECT_EQ(empreinte(d + "/ca/CERT_CA_1.pem"), empreinte(pki("root.pem")));
  EXPECT_EQ(empreinte(d + "/ca/CERT_CA_2.pem"), empreinte(pki("inter.pem")));
  EXPECT_EQ(empreinte(d + "/ca/CERT_CA_3.pem"), empreinte(pki("signe.pem")));
  EXPECT_FALSE(fs::exists(d + "/ca/CERT_CA_4.pem"));
  EXPECT_FALSE(fs::exists(d + "/cert_DER_TS.tmp"));
}

// PHP's own web server runs its requests in one process: a bank opened by a
// request is gone for the next one.
TEST_F(PhpZqcl, LaBanqueNeSurvitPasALaRequete) {
  fs::create_directories(banque());
  hubtest::write_file(dir_ / "index.php",
                      "<?php\necho getmypid(), ' ';\n"
                      "if (isset($_GET['ouvre'])) { php_zqcl_open_certificate_bank('" + banque() + "'); }\n"
                      "php_zqcl_get_certificate_bank_path($c); echo var_export($c, true), ' ', php_zqcl_get_error();\n");
  const int port = hubtest::free_port();
  const std::string pid = (dir_ / "pid").string();
  ASSERT_EQ(hubtest::run("(" + php_cmd() + " -S 127.0.0.1:" + std::to_string(port) + " -t '" + dir_.str() +
                         "' >'" + dir_.str() + "/serveur.log' 2>&1 & echo $! > '" + pid + "')"),
            0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.php";
  std::string r1, r2;
  for (int i = 0; i < 100 && hubtest::run("curl -sf '" + url + "?ouvre=1'", &r1) != 0; ++i) usleep(100 * 1000);
  hubtest::run("curl -sf '" + url + "'", &r2);
  hubtest::run("kill " + trim(hubtest::read_file(pid)));
  const std::string processus = r1.substr(0, r1.find(' '));
  EXPECT_EQ(r1, processus + " '" + banque() + "/' ");
  EXPECT_EQ(r2, processus + " '' Certificate bank not opened.");
}

}  // namespace

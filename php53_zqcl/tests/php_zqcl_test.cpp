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
            "Certificate bank not opened.|-1|''|0|''|NULL|array (\n  'Version' => '6.1.4',\n)|" +
                std::string("4365636920657374207 56e65206e6f7576656c6c6520636861ee6e65").erase(19, 1) +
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

}  // namespace

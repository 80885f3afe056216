// Configuration check, [General] readers and the error-log line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <string>
#include <vector>

#include "config.h"
#include "horodate.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

void charge_textes() {
  static bool fait = false;
  if (!fait) {
    ASSERT_GE(ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str()), 0);
    fait = true;
  }
}

std::vector<std::string> lignes(const std::string& s) {
  std::vector<std::string> r;
  size_t debut = 0, fin;
  while ((fin = s.find("\r\n", debut)) != std::string::npos) {
    r.push_back(s.substr(debut, fin - debut));
    debut = fin + 2;
  }
  return r;
}

class ServiceConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Paris", 1);  // the fixed instants below are Paris times
    tzset();
    charge_textes();
    reset_config();
    fixe_fichier_err((dir / "prog.err").string());
  }
  void TearDown() override {
    reset_config();
    TPS_horloge_reelle();
  }
  std::string ecrit_cnf(const std::string& general) {
    std::string cnf = (dir / "prog.cnf").string();
    hubtest::write_file(cnf, "[General]\r\n" + general);
    return cnf;
  }
  std::string journal() { return hubtest::read_file(dir / "prog.err"); }
  hubtest::TempDir dir{"config"};
};

const char* const kRepertoires = "RepLog=/var/log/hub\r\nRepBin=/opt/hub/bin\r\nRepTmp=/tmp\r\n";

TEST_F(ServiceConfig, CheckResultsAndOneLogLinePerFailure) {
  struct Cas {
    std::string general;
    int resultat;
    const char* cle;  // expected key of the logged line, null when none
    int type;
    std::string connexion;
    int trace;
  };
  const std::string r = kRepertoires;
  const std::vector<Cas> cas = {
      {r + "UrlBase=mysql:root/pw@localhost:hub\r\n", 0, nullptr, 1, "root/pw@localhost:hub", 0},
      {r + "UrlBase=mysql:u/p@h:db:3306\r\nSQLTrace=1\r\n", 0, nullptr, 1, "u/p@h:db:3306", 0},
      {r + "UrlBase=mssql:u/p@h:db\r\nSQLTrace=1\r\n", 0, nullptr, 2, "u/p@h:db", 1},
      {r + "UrlBase=oracle:u/p@h:db\r\nSQLTrace=3x\r\n", 0, nullptr, 3, "u/p@h:db", 3},
      {r + "UrlBase=mssql:u/p@srv\\\\\\\\inst:db\r\n", 0, nullptr, 2, "u/p@srv\\\\inst:db", 0},
      {r + "UrlBase=mssql:\r\n", -1, "Err_Fct_UrlBase", 0, "", 0},
      {r + "UrlBase=sybase:u/p@h:db\r\n", -1, "Err_Fct_UrlBase", 0, "", 0},
      {r + "UrlBase=MySQL:u/p@h:db\r\n", -1, "Err_Fct_UrlBase", 0, "", 0},
      {r + "UrlBase=mysql\r\n", -1, "Err_Fct_UrlBase", 0, "", 0},
      {r, -1, "Err_Fct_UrlBase", 0, "", 0},
      {"RepBin=/b\r\nRepTmp=/t\r\nUrlBase=mysql:x\r\n", -1, "Err_Fct_RepLog", 0, "", 0},
      {"RepLog=/l\r\nRepTmp=/t\r\nUrlBase=mysql:x\r\n", -1, "Err_Fct_RepBin", 0, "", 0},
      {"RepLog=/l\r\nRepBin=/b\r\nUrlBase=mysql:x\r\n", -1, "Err_Fct_RepTmp", 0, "", 0},
      {"RepLog=\r\nRepBin=\r\n", -1, "Err_Fct_RepLog", 0, "", 0},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.general);
    std::remove((dir / "prog.err").c_str());
    std::string cnf = ecrit_cnf(c.general);
    EXPECT_EQ(lit_config(cnf), c.resultat);
    EXPECT_EQ(config_type_base(), c.type);
    EXPECT_EQ(config_connexion(), c.connexion);
    EXPECT_EQ(config_trace_sql(), c.trace);
    auto l = lignes(journal());
    if (!c.cle) {
      EXPECT_TRUE(l.empty());
      continue;
    }
    ASSERT_EQ(l.size(), 1u);
    std::string texte = TexteLocal(c.cle);
    ASSERT_FALSE(texte.empty()) << c.cle << " has no text";
    EXPECT_NE(l[0].find(" - " + texte + " : " + cnf), std::string::npos) << l[0];
  }
}

TEST_F(ServiceConfig, ProgramConfigurationFile) {
  EXPECT_EQ(fichier_cnf_programme("/opt/hub/bin", "zivuze-1"), "/opt/hub/bin/zivuze-1.cnf");
  // The file the service shell fixed wins over the program's own name.
  fixe_fichier_cnf("/etc/hub/autre.cnf");
  EXPECT_EQ(fichier_cnf_programme("/opt/hub/bin", "zivuze-1"), "/etc/hub/autre.cnf");
}

TEST_F(ServiceConfig, MissingFileFailsOnRepLog) {
  std::string cnf = (dir / "absent.cnf").string();
  EXPECT_EQ(lit_config(cnf), -1);
  auto l = lignes(journal());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(std::string(TexteLocal("Err_Fct_RepLog")) + " : " + cnf), std::string::npos);
}

TEST_F(ServiceConfig, SettingsAreClearedByTheNextCheck) {
  ASSERT_EQ(lit_config(ecrit_cnf(std::string(kRepertoires) + "UrlBase=mysql:a/b@c:d\r\n")), 0);
  EXPECT_EQ(config_rep_log(), "/var/log/hub");
  EXPECT_EQ(config_rep_bin(), "/opt/hub/bin");
  EXPECT_EQ(config_rep_tmp(), "/tmp");
  EXPECT_EQ(lit_config(ecrit_cnf("RepLog=/autre\r\n")), -1);
  EXPECT_EQ(config_rep_log(), "/autre");
  EXPECT_EQ(config_rep_bin(), "");
  EXPECT_EQ(config_rep_tmp(), "");
  EXPECT_EQ(config_url_base(), "");
}

TEST_F(ServiceConfig, ValuesAreCutAt255Characters) {
  const std::string v255 = "/" + std::string(254, 'a');
  for (const std::string& v : {v255, v255 + "b"}) {
    SCOPED_TRACE(v.size());
    ASSERT_EQ(lit_config(ecrit_cnf("RepLog=" + v + "\r\nRepBin=/b\r\nRepTmp=/t\r\nUrlBase=mysql:x\r\n")), 0);
    EXPECT_EQ(config_rep_log(), v255);
  }
  // The connection text is what follows the kind in the 255 characters read.
  std::string url = "oracle:" + std::string(300, 'c');
  ASSERT_EQ(lit_config(ecrit_cnf(std::string(kRepertoires) + "UrlBase=" + url + "\r\n")), 0);
  EXPECT_EQ(config_url_base(), url.substr(0, 255));
  EXPECT_EQ(config_connexion(), std::string(248, 'c'));
}

TEST_F(ServiceConfig, DecimalSettings) {
  struct Cas {
    const char* ligne;
    int attendu;
  } cas[] = {
      {"", 50},          {"Delai=\r\n", 50},   {"Delai=0\r\n", 50},  {"Delai=abc\r\n", 50},
      {"Delai=-3\r\n", 50}, {"Delai=5\r\n", 5}, {"Delai=12x\r\n", 12},
      {"Delai=123456789\r\n", 1234567},  // read as 7 characters
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.ligne);
    fixe_fichier_cnf(ecrit_cnf(c.ligne));
    EXPECT_EQ(lit_general_nombre("Delai", 50), c.attendu);
  }
}

TEST_F(ServiceConfig, LogLineFormat) {
  TPS_horloge_fixe(1709209496);  // 29/02/2024 13:24:56 in Paris
  log_erreur("service_fct", 42, "Texte", "detail\xE9");
  log_erreur("activite", 7, "Autre", "");
  log_erreur_simple("macro", 8, "Simple");
  log_erreur_service("service", 9, nullptr, nullptr);
  EXPECT_EQ(journal(),
            "29/02/2024 13:24:56 - Module : service_fct - Ligne : 42 - Texte : detail\xE9\r\n"
            "29/02/2024 13:24:56 - Module : activite - Ligne : 7 - Autre : \r\n"
            "29/02/2024 13:24:56 - Module : macro - Ligne : 8 - Simple : \r\n"
            "29/02/2024 13:24:56 - Module : service - Ligne : 9 -  : \r\n");
}

TEST_F(ServiceConfig, LongLineIsCutAndKeepsItsLineEnd) {
  TPS_horloge_fixe(1709209496);
  const std::string tete = "29/02/2024 13:24:56 - Module : m - Ligne : 1 - t : ";
  const size_t place = CONFIG_TAILLE_LIGNE_ERR - 3 - tete.size();  // 1999 bytes with CR LF
  for (size_t n : {place, place + 1, place + 5000}) {
    SCOPED_TRACE(n);
    std::remove((dir / "prog.err").c_str());
    log_erreur("m", 1, "t", std::string(n, 'd').c_str());
    std::string j = journal();
    EXPECT_EQ(j, tete + std::string(place, 'd') + "\r\n");
    EXPECT_EQ(j.size(), CONFIG_TAILLE_LIGNE_ERR - 1);
  }
}

TEST_F(ServiceConfig, ErrorFileWriter) {
  EXPECT_EQ(ecrit_fichier_err("a"), 0);
  EXPECT_EQ(ecrit_fichier_err("b\r\n"), 0);
  EXPECT_EQ(journal(), "ab\r\n");
  fixe_fichier_err((dir / "absent" / "prog.err").string());
  EXPECT_EQ(ecrit_fichier_err("x"), -1);
  log_erreur("m", 1, "t", "d");  // lost, without failing
  fixe_fichier_err("");
  EXPECT_EQ(ecrit_fichier_err("x"), -1);
}

TEST(ServiceConfigHorodate, Fields) {
  EXPECT_STREQ(formate_horodate("20240229123456"), "29/02/2024 12:34:56");
  EXPECT_STREQ(formate_horodate("1999123123595"), "31/12/1999 23:59:5 ");
  EXPECT_STREQ(formate_horodate(""), "  /  /       :  :  ");
}

}  // namespace

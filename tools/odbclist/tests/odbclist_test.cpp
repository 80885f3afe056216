// odbclist against unixODBC's own lister (odbcinst -q -d), on the
// machine's drivers (odbc-mariadb) and on a driver file of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

namespace {

// The names odbcinst lists ("[name]" lines), each followed by suffix.
std::string selon_odbcinst(const std::string& env, const std::string& suffixe) {
  std::string out;
  EXPECT_EQ(hubtest::run(env + "odbcinst -q -d", &out), 0);
  std::string r;
  std::size_t i = 0;
  while (i < out.size()) {
    std::size_t fin = out.find('\n', i);
    if (fin == std::string::npos) fin = out.size();
    const std::string ligne = out.substr(i, fin - i);
    if (ligne.size() > 2 && ligne.front() == '[' && ligne.back() == ']')
      r += ligne.substr(1, ligne.size() - 2) + suffixe;
    i = fin + 1;
  }
  return r;
}

std::string lance(const std::string& env, const std::string& arguments, int* code = nullptr) {
  std::string out;
  const int rc = hubtest::run(env + "'" + std::string(ODBCLIST) + "' " + arguments, &out);
  if (code) *code = rc;
  return out;
}

TEST(Odbclist, PrintsWhatOdbcinstListsInTheGivenFormat) {
  const std::string machine = selon_odbcinst("", "\r\n");
  ASSERT_NE(machine.find("MariaDB"), std::string::npos) << machine;
  int code = -1;
  EXPECT_EQ(lance("", "", &code), machine);
  EXPECT_EQ(code, 0);
  // More than one argument: the default format.
  EXPECT_EQ(lance("", "'%s;' autre", &code), machine);

  hubtest::TempDir d("odbclist");
  std::string ini;
  for (const char* nom : {"Pilote Un", "Pilote 2", "Pilote%Trois"})
    ini += std::string("[") + nom + "]\nDescription=essai\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so\n\n";
  hubtest::write_file(d / "odbcinst.ini", ini);
  const std::string env = "ODBCSYSINI='" + d.str() + "' ";
  EXPECT_EQ(lance(env, "'%s;'", &code), selon_odbcinst(env, ";"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lance(env, "'%s;'"), "Pilote Un;Pilote 2;Pilote%Trois;");
  EXPECT_EQ(lance(env, "'<%s> 100%%\n'"), "<Pilote Un> 100%\n<Pilote 2> 100%\n<Pilote%Trois> 100%\n");

  // One driver only.
  hubtest::write_file(d / "odbcinst.ini", "[Seul]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so\n");
  EXPECT_EQ(lance(env, ""), "Seul\r\n");
}

TEST(Odbclist, AFormatWithoutExactlyOneNameIsRefused) {
  for (const char* format : {"'%s%n'", "'%d'", "'%s %s'", "'aucun'", "'%'", "'%s%'", "''"}) {
    int code = -1;
    EXPECT_EQ(lance("", format, &code), "") << format;
    EXPECT_EQ(code, 1) << format;
  }
  // The refusal is said on standard error.
  int code = -1;
  EXPECT_NE(lance("", "'%d' 2>&1", &code).find("Format refus"), std::string::npos);
  EXPECT_EQ(code, 1);
}

TEST(Odbclist, HelpIsPrintedInTheTerminalsCharacterSet) {
  int code = -1;
  for (const char* option : {"-h", "--help"}) {
    EXPECT_NE(lance("", option, &code).find("Usage : odbclist"), std::string::npos) << option;
    EXPECT_EQ(code, 0) << option;
  }
  // Not a terminal: the system's own Windows-1252 bytes; a UTF-8 terminal
  // (script gives the program a pseudo-terminal): UTF-8.
  EXPECT_NE(lance("", "-h").find("install\xe9"), std::string::npos);
  std::string out;
  EXPECT_EQ(hubtest::run("LC_ALL=C.UTF-8 script -qec \"'" + std::string(ODBCLIST) + "' -h\" /dev/null", &out), 0);
  EXPECT_NE(out.find("install\xc3\xa9"), std::string::npos) << out;
}

}  // namespace

// Set-up of the tests of the input and result rows, the file store and the
// form input: a fresh database on the private MariaDB server, connected in
// this process as an engine would be (without starting the engine), with a
// folder holding the .cnf, the error log, RepTmp, the common directory and
// the storage directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "activite.h"
#include "config.h"
#include "env_service.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "mariadb.h"
#include "moteur.h"
#include "sql.h"
#include "stockage.h"
#include "testsupport.h"
#include "vavivov.h"

namespace lignestest {

namespace fs = std::filesystem;

using hubtest::texte;

inline void remet_a_zero() {
  reset_lignes();
  reset_activites();
  reset_moteur();
  hubtest::remet_services_a_zero();
}

using hubtest::secondes_locales;

// Every regular file below a folder, as paths relative to it, sorted.
inline std::vector<std::string> fichiers_sous(const fs::path& rep) {
  std::vector<std::string> v;
  std::error_code ec;
  if (!fs::exists(rep, ec)) return v;
  for (const auto& e : fs::recursive_directory_iterator(rep))
    if (e.is_regular_file()) v.push_back(fs::relative(e.path(), rep).string());
  std::sort(v.begin(), v.end());
  return v;
}

class EnvLignes {
 public:
  // mode: the file-store mode; num_proc: the engine's process number;
  // type: the kind of database the SQL layer goes through.
  explicit EnvLignes(int mode = 1, int num_proc = 1, int type = SQL_BASE_MYSQL)
      : base_(hubtest::mariadb().fresh_database()) {
    for (const char* d : {"log", "tmp", "bin", "commun", "stock"}) fs::create_directory(dir() / d);
    texte("Err_Fct_Copie");
    remet_a_zero();
    const fs::path cnf = dir() / "zivuze.cnf";
    hubtest::write_file(cnf, hubtest::section_general(dir(), hubtest::mariadb().url_base(base_), "",
                                                      false));
    fixe_fichier_cnf(cnf.string());
    fixe_fichier_err((dir() / "log" / "zivuze.err").string());
    EXPECT_EQ(lit_config(cnf.string()), 0);
    EXPECT_EQ(hubtest::connecte_genre(type, base_), 0) << sql_ErreurBase();
    fixe_num_processus(num_proc);
    fixe_rep_commun_moteur((dir() / "commun").string());
    fixe_rep_stockage_moteur(stock().string());
    fixe_mode_stockage(mode);
  }
  ~EnvLignes() {
    if (transaction_en_cours()) annule_transaction();
    remet_a_zero();
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path stock() const { return dir() / "stock"; }
  fs::path tmp() const { return dir() / "tmp"; }
  const std::string& base() const { return base_; }
  std::string err() const { return hubtest::read_file(dir() / "log" / "zivuze.err"); }
  std::string q(const std::string& sql) const { return hubtest::mariadb().query(sql, base_); }

  // A file of the test folder with the given bytes; returns its path.
  std::string fichier(const std::string& nom, const std::string& octets) const {
    const fs::path p = dir() / nom;
    hubtest::write_file(p, octets);
    return p.string();
  }

 private:
  hubtest::TempDir dir_{"lignes"};
  std::string base_;
};

// A UTF-8 text of the test source as the Latin-1 bytes the programs use.
inline std::string l1(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xe0) == 0xc0 && i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Bytes 0 to 255 over and over, n of them.
inline std::string octets(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

}  // namespace lignestest

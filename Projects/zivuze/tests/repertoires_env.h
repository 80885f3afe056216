// Set-up of the tests of the directory and internal activities: an engine
// started in this process (its own database on the private MariaDB server,
// storage in mode 2 unless a test asks for mode 1), input rows written and
// result rows read through the `mariadb` client, and a small router that
// plays the orchestrator's part between two steps.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "evenement_arret.h"
#include "env_service.h"
#include "expreg.h"
#include "horodate.h"
#include "lignes.h"
#include "moteur.h"
#include "moteur_env.h"
#include "pretrait.h"
#include "sql.h"
#include "stockage.h"
#include "testsupport.h"

namespace reptest {

namespace fs = std::filesystem;
using moteurtest::texte;

// A quoted literal for the mariadb client: any bytes but NUL.
inline std::string lit(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') r += '\\';
    r += c;
  }
  return r + "'";
}

// Column values of one input row: name, value (already a literal or a
// number).
using Valeurs = std::vector<std::pair<std::string, std::string>>;

class EnvRep {
 public:
  explicit EnvRep(int num = 1) : num_(num) {}
  ~EnvRep() { arrete(); }

  int num() const { return num_; }
  std::string nom(int num = 0) const { return "zivuze-" + std::to_string(num ? num : num_); }
  const fs::path& dir() const { return env_.dir(); }
  fs::path tmp() const { return dir() / "tmp"; }
  fs::path bin() const { return dir() / "bin"; }
  std::string err(int num = 0) const { return env_.err(nom(num)); }
  std::string q(const std::string& sql) const { return env_.q(sql); }
  moteurtest::EnvMoteur& moteur() { return env_; }

  // Starts engine number num (default: this one) in this process, with the
  // PROCESSUS row it needs; extra lines go into its [General] section.
  bool demarre(int num = 0, const std::string& extra = "") {
    const int n = num ? num : num_;
    if (q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_NOM = " + lit(nom(n))) == "0\n")
      env_.processus(nom(n));
    if (env_.demarre(nom(n), extra) != 0) return false;
    demarre_ = true;
    fs::create_directories(rep_bib_moteur());
    fs::current_path(tmp());
    return true;
  }
  void arrete() {
    if (!demarre_) return;
    if (transaction_en_cours()) annule_transaction();
    fin_moteur();
    libere_regles_pretrait();
    moteurtest::remet_a_zero();
    reset_lignes();
    demarre_ = false;
  }

  // A pending input row of table for this engine; returns its E_ID.
  int entree(const std::string& table, const Valeurs& valeurs, int fic_id = 0, int afx_id = 1,
             int num = 0) const {
    std::string cols = "CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT, FIC_ID";
    std::string vals = "1, " + std::to_string(afx_id) + ", " + std::to_string(num ? num : num_) +
                       ", 0, NOW(), " + (fic_id ? std::to_string(fic_id) : "NULL");
    for (const auto& [c, v] : valeurs) {
      cols += ", " + c;
      vals += ", " + v;
    }
    q("INSERT INTO " + table + " (" + cols + ") VALUES (" + vals + ")");
    return std::stoi(q("SELECT MAX(E_ID) FROM " + table));
  }

  // Engine num's instance lock free again, once the server saw a killed
  // engine's session close.
  bool attend_instance_libre(int num = 0) const {
    const std::string libre = "SELECT IS_FREE_LOCK(CONCAT(" + lit(nom(num)) + ",':',MD5(DATABASE())))";
    for (int i = 0; i < 400; ++i) {
      if (q(libre) == "1\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Rows of a query, columns split at tabs.
  std::vector<std::vector<std::string>> lignes(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    const std::string out = q(sql);
    size_t p = 0;
    while (p < out.size()) {
      size_t fin = out.find('\n', p);
      if (fin == std::string::npos) fin = out.size();
      std::vector<std::string> row;
      const std::string l = out.substr(p, fin - p);
      size_t a = 0;
      for (;;) {
        const size_t t = l.find('\t', a);
        row.push_back(l.substr(a, t == std::string::npos ? std::string::npos : t - a));
        if (t == std::string::npos) break;
        a = t + 1;
      }
      rows.push_back(std::move(row));
      p = fin + 1;
    }
    return rows;
  }
  // The first row of a query (empty when none).
  std::vector<std::string> ligne(const std::string& sql) const {
    auto rows = lignes(sql);
    return rows.empty() ? std::vector<std::string>() : rows.front();
  }

  // Stores bytes in the file store for customer 1; returns the FIC_ID.
  int stocke(const std::string& octets) {
    const fs::path p = tmp() / ("a-stocker-" + std::to_string(compteur_++));
    hubtest::write_file(p, octets);
    int fic_id = 0;
    std::string msg;
    EXPECT_EQ(stocke_fichier(p.c_str(), 1, &fic_id, msg), 0);
    EXPECT_NE(fic_id, 0) << msg;
    fs::remove(p);
    return fic_id;
  }
  // Bytes of a stored file.
  std::string contenu(int fic_id) {
    const fs::path p = tmp() / "extrait.bin";
    std::string msg;
    int64_t taille = 0;
    EXPECT_EQ(extrait_fichier(1, fic_id, p.c_str(), 'E', &taille, msg), 0);
    EXPECT_EQ(msg, "");
    return hubtest::read_file(p);
  }

  // Test router: every result row of s_table not yet taken whose result is
  // 1 or 3 becomes a pending row of e_table (its file, same customer, step
  // afx_id, this engine) with the given parameters; the result row is
  // marked taken. Returns the new E_IDs.
  std::vector<int> route(const std::string& s_table, const std::string& e_table, int afx_id,
                         const Valeurs& valeurs) const {
    std::vector<int> ids;
    for (const auto& r : lignes("SELECT S_ID, FIC_ID FROM " + s_table +
                                " WHERE S_ETATTRAIT = 0 AND S_RESULT IN (1, 3) AND FIC_ID IS NOT NULL"
                                " ORDER BY S_ID")) {
      ids.push_back(entree(e_table, valeurs, std::stoi(r[1]), afx_id));
      q("UPDATE " + s_table + " SET S_ETATTRAIT = 1, S_DATETRAIT = NOW() WHERE S_ID = " + r[0]);
    }
    return ids;
  }

 private:
  int num_;
  bool demarre_ = false;
  int compteur_ = 0;
  moteurtest::EnvMoteur env_;
};

// The engine's stop event, as the service layer publishes it, asked for
// by demande().
using Arret = hubtest::EvenementArret;

// Runs the activity with the engine's stop asked for once `signe` exists
// (at most 5 s on): a stop that comes while the activity's command runs.
inline int sous_arret_des(const std::string& signe, const std::function<int()>& activite) {
  Arret arret;
  std::thread arreteur([&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(signe); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    arret.demande();
  });
  const int n = activite();
  arreteur.join();
  return n;
}

// A session of the test holding rows locked (verrou: a SELECT ... FOR
// UPDATE) until libere(), and the engines that reach them seen waiting by
// their statement (attente: the start of its text), which the server lists
// as it runs. Sessions opened meanwhile wait on the lock for as long as the
// test needs.
class VerrouTenu {
 public:
  VerrouTenu(const EnvRep& env, const std::string& verrou, const std::string& attente)
      : env_(env), attente_("INFO LIKE " + lit(attente + "%")) {
    delai_ = env_.q("SELECT @@GLOBAL.innodb_lock_wait_timeout");
    env_.q("SET GLOBAL innodb_lock_wait_timeout = 3600");
    session_ = std::thread([this, verrou] { env_.q("BEGIN; " + verrou + "; DO SLEEP(3600); ROLLBACK;"); });
    tenu_ = attend("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP%'", 1);
  }
  ~VerrouTenu() { libere(); }
  bool tenu() const { return tenu_; }
  // Until nb statements wait on the rows.
  bool bloques(int nb) { return attend("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE " + attente_, nb); }
  // The sessions of killed engines, which the server would drop only once
  // their statement ended, ended now.
  void coupe_les_attentes() {
    for (const auto& r : env_.lignes("SELECT ID FROM information_schema.PROCESSLIST WHERE " + attente_))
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
  bool attend(const std::string& sql, int nb) const {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < limite) {
      if (env_.q(sql) == std::to_string(nb) + "\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  const EnvRep& env_;
  std::string attente_, delai_;
  std::thread session_;
  bool tenu_ = false;
};

// Runs work in `n` child processes: each child runs prepare(i) (i from 0),
// then all run travail(i) at the same moment, and exit with its result
// (prepare's when it is not 0). Returns the exit codes. The parent must hold
// no database connection of its own meanwhile.
inline std::vector<int> en_parallele(int n, const std::function<int(int)>& prepare,
                                     const std::function<int(int)>& travail) {
  int pret[2], depart[2];
  if (pipe(pret) != 0 || pipe(depart) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(pret[0]);
      close(depart[1]);
      const int rc = prepare(i);
      char c = 'p';
      while (write(pret[1], &c, 1) < 0) {
      }
      while (read(depart[0], &c, 1) < 0) {
      }
      _exit(rc != 0 ? rc : travail(i));
    }
    pids.push_back(pid);
  }
  close(pret[1]);
  close(depart[0]);
  for (int i = 0; i < n; ++i) {
    char c;
    if (read(pret[0], &c, 1) <= 0) break;
  }
  close(pret[0]);
  close(depart[1]);  // every child starts now
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    codes.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  return codes;
}

// A fixture (with its EnvRep env) run on each kind of database: the engine
// starts as usual, then its SQL layer goes through the kind's back end;
// engines a test starts later call passe_au_genre themselves.
template <class Fixture>
class SurChaqueBase : public Fixture, public ::testing::WithParamInterface<hubtest::GenreBase> {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (this->HasFatalFailure()) return;
    ASSERT_EQ(passe_au_genre(), 0) << sql_ErreurBase();
  }
  int passe_au_genre() { return hubtest::connecte_genre(this->GetParam().type, this->env.moteur().base()); }
};

}  // namespace reptest

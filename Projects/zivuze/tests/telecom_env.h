// Set-up of the line channel tests (fax, ETEBAC 3, XMO): an engine in this
// process with its database, a pair of pseudo-terminals (the engine's COM1
// and the far end's COM2), a far-end program and the program clock run
// faster than real time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "horodate.h"
#include "modem.h"
#include "paire_pty.h"
#include "repertoires_env.h"
#include "serie.h"
#include "testsupport.h"

namespace telecomtest {

class EnvTelecom {
 public:
  explicit EnvTelecom(int acceleration = 20) : acceleration_(acceleration) { accelere(); }
  // The program clock faster than real time, again after env.arrete() set
  // it back.
  void accelere() {
    TPS_horloge_sommeil_instantane(true);
    TPS_horloge_sur_sommeil([a = acceleration_](int64_t ms) {
      std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / a));
    });
  }
  ~EnvTelecom() {
    arrete_pair();
    MODEM_reinitialise();
    COM_reinitialise();
    paire_.reset();
    TPS_horloge_sur_sommeil(nullptr);
    TPS_horloge_reelle();
  }
  // Engine, customer 1 and the pseudo-terminals (without paire, COM1 is
  // left for a far end that makes its own); false when one failed.
  bool demarre(bool paire = true) {
    if (!env.demarre()) return false;
    env.q("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'acme')");
    MODEM_reinitialise();
    COM_reinitialise();
    if (paire) {
      paire_ = std::make_unique<hubtest::PairePty>(dossier.path(), "COM1", "COM2");
      if (!paire_->prete()) return false;
    }
    return COM_regle((dossier.str() + "/COM{n}").c_str()) == 0;
  }
  // Starts the far end with its arguments (the far device first); waits
  // until its journal says PRET.
  bool lance_pair(const std::string& programme, std::vector<std::string> arguments, const std::string& journal) {
    arrete_pair();
    hubtest::write_file(dossier / journal, "");
    pid_ = hubtest::lance_programme(programme, arguments, dossier / (journal + ".log"));
    for (int i = 0; i < 1000 && hubtest::read_file(dossier / journal).find("PRET") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return hubtest::read_file(dossier / journal).find("PRET") != std::string::npos;
  }
  void arrete_pair() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      hubtest::attend_programme(pid_, 2000);
    }
    pid_ = -1;
  }
  std::string loin() const { return paire_->b(); }
  // The line cut, as when a modem loses its carrier: the far end and the
  // pseudo-terminals go, reads and writes on COM1 fail.
  void coupe_ligne() {
    arrete_pair();
    paire_.reset();
  }

  // S_RESULT, S_NUMERR, S_LIBELLE, FIC_ID and the given columns of the
  // result row of an input row.
  std::vector<std::vector<std::string>> resultats(const std::string& table, int e, const std::string& cols = "") {
    return env.lignes("SELECT S_RESULT, S_NUMERR, S_LIBELLE, IFNULL(FIC_ID, 0)" + (cols.empty() ? "" : ", " + cols) +
                      " FROM " + table + " WHERE E_ID = " + std::to_string(e) + " ORDER BY S_ID");
  }
  std::string etat(const std::string& table, int e) {
    return hubtest::sans_fin(env.q("SELECT E_ETATTRAIT FROM " + table + " WHERE E_ID = " + std::to_string(e)));
  }

  reptest::EnvRep env;
  hubtest::TempDir dossier{"telecom"};

 private:
  int acceleration_;
  std::unique_ptr<hubtest::PairePty> paire_;
  pid_t pid_ = -1;
};

using reptest::Arret;

// A lock that a session of the test holds on the database until libere():
// sql (LOCK TABLES, or BEGIN and a locking read) runs in that session, then
// a sleep. Row locks are waited for an hour meanwhile.
class VerrouBase {
 public:
  VerrouBase(reptest::EnvRep& env, const std::string& sql) : env_(env) {
    delai_ = hubtest::sans_fin(env_.q("SELECT @@GLOBAL.innodb_lock_wait_timeout"));
    env_.q("SET GLOBAL innodb_lock_wait_timeout = 3600");
    session_ = std::thread([this, sql] { env_.q(sql + "; DO SLEEP(3600); ROLLBACK"); });
    tenu_ = attend("INFO LIKE 'DO SLEEP%'");
  }
  ~VerrouBase() { libere(); }
  bool tenu() const { return tenu_; }
  // Until a statement of another session (INFO LIKE motif) waits for it.
  bool bloque(const std::string& motif) { return attend("INFO LIKE '" + motif + "'"); }
  // The sessions whose statement is like motif end (those of a killed
  // engine: the server would see them gone only once their statement
  // ended), then the lock.
  void libere(const std::string& motif = "") {
    if (!session_.joinable()) return;
    if (!motif.empty())
      for (const auto& r : env_.lignes("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + motif + "'"))
        env_.q("KILL " + r[0]);
    for (const auto& r : env_.lignes("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP%'"))
      env_.q("KILL QUERY " + r[0]);
    session_.join();
    env_.q("SET GLOBAL innodb_lock_wait_timeout = " + delai_);
  }

 private:
  bool attend(const std::string& condition) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < limite) {
      if (env_.q("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE " + condition) != "0\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  reptest::EnvRep& env_;
  std::string delai_;
  std::thread session_;
  bool tenu_ = false;
};

// Until the engine's instance lock is free (its process gone).
inline void attend_instance_libre(reptest::EnvRep& env) {
  const std::string libre = "SELECT IS_FREE_LOCK(CONCAT('" + env.nom() + "',':',MD5(DATABASE())))";
  for (int i = 0; i < 400 && env.q(libre) != "1\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The engine, stopped here, runs activite in a child process until one of
// its statements (INFO LIKE motif) waits for the lock; the child is then
// killed (kill -9), its sessions ended, the lock given up and the engine
// started here again. true when the child was killed while it waited.
inline bool tue_en_attente(EnvTelecom& t, VerrouBase& verrou, const std::string& motif,
                           const std::function<int()>& activite) {
  reptest::EnvRep& env = t.env;
  env.arrete();
  t.accelere();
  attend_instance_libre(env);
  const pid_t pid = verrou.tenu() ? fork() : -1;
  if (pid == 0) _exit(env.demarre() && activite() >= 0 ? 0 : 3);
  const bool bloque = pid > 0 && verrou.bloque(motif);
  int statut = 0;
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &statut, 0);
  }
  verrou.libere(motif);
  attend_instance_libre(env);
  const bool demarre = env.demarre();
  t.accelere();
  return bloque && demarre && WIFSIGNALED(statut) && WTERMSIG(statut) == SIGKILL;
}

// The engine, stopped here, runs activite in a child process under gdb,
// which leads it where its commands say and kills it there (kill -9); the
// engine is then started here again. true when gdb killed the child.
inline bool tue_sous_gdb(EnvTelecom& t, const std::vector<std::string>& commandes,
                         const std::function<int()>& activite) {
  reptest::EnvRep& env = t.env;
  env.arrete();
  t.accelere();
  attend_instance_libre(env);
  int tube[2];
  if (pipe(tube) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    // Not before gdb holds its breakpoint.
    close(tube[1]);
    char c = 0;
    while (read(tube[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(env.demarre() && activite() >= 0 ? 0 : 3);
  }
  close(tube[0]);
  bool tue = false;
  if (pid > 0) {
    hubtest::ArretA gdb(pid, commandes, t.dossier / "gdb.txt");
    const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!gdb.pret() && std::chrono::steady_clock::now() < limite)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!write(tube[1], "x", 1);
    bool fini = false;
    while (!(fini = gdb.fini()) && std::chrono::steady_clock::now() < limite)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int statut = 0;
    if (!hubtest::fini(pid)) kill(pid, SIGKILL);
    waitpid(pid, &statut, 0);
    tue = fini && WIFSIGNALED(statut) && WTERMSIG(statut) == SIGKILL;
  }
  close(tube[1]);
  attend_instance_libre(env);
  const bool demarre = env.demarre();
  t.accelere();
  return tue && demarre;
}

}  // namespace telecomtest

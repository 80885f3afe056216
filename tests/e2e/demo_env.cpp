#include "demo_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace e2e {

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
}

std::string tail(const fs::path& p, std::size_t bytes) {
  std::string s = hubtest::read_file(p);
  if (s.size() > bytes) s = "..." + s.substr(s.size() - bytes);
  return s;
}

// The program a service name runs: engines are links to zivuze.
std::string program_of(const std::string& name) {
  return name.rfind("zivuze", 0) == 0 ? "zivuze" : name;
}

int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

DemoFlux::DemoFlux(const std::string& engine_extra, const std::string& base) : dir_("e2e") {
  hubtest::MariaDb& db = hubtest::mariadb();
  base_ = base.empty() ? db.fresh_database(true) : base;

  // Paths go into the SQL text as they are: the temporary folder has a
  // plain name.
  for (const char* d : {"entree", "sortie", "commun/bin", "stockage", "log", "tmp", "repbin", "prog"})
    fs::create_directories(root() / d);
  std::string config = hubtest::read_file(hubtest::source_dir() / "db" / "demo" / "demo.sql");
  if (config.empty()) throw std::runtime_error("cannot read db/demo/demo.sql");
  replace_all(config, "@REP_ENTREE@", entree().string());
  replace_all(config, "@REP_SORTIE@", sortie().string());
  replace_all(config, "@REP_COMMUN@", (root() / "commun").string());
  replace_all(config, "@REP_STOCKAGE@", (root() / "stockage").string());
  db.query(config, base_);
  fs::copy_file(hubtest::source_dir() / "db" / "demo" / "pretrait.cnf", root() / "repbin" / "pretrait.cnf");

  // The localisation file is installed beside the programs.
  fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", root() / "prog" / "localisation-fr.txt");
  for (const std::string& name : kServices) install(name, name == "zivuze-1" ? engine_extra : "");
}

void DemoFlux::install(const std::string& name, const std::string& extra) {
  fs::create_symlink(hubtest::bin_dir() / program_of(name), root() / "prog" / name);
  std::string cnf = "[General]\r\n"
                    "FicLocalisation=localisation-fr.txt\r\n"
                    "RepLog=" + logs().string() + "\r\n"
                    "RepBin=" + (root() / "repbin").string() + "\r\n"
                    "RepTmp=" + (root() / "tmp").string() + "\r\n"
                    "UrlBase=" + hubtest::mariadb().url_base(base_) + "\r\n" + extra;
  hubtest::write_file(root() / "prog" / (name + ".cnf"), cnf);
}

void DemoFlux::add_engine(const std::string& name, const std::string& engine_extra) {
  install(name, engine_extra);
  q("INSERT INTO PROCESSUS (PRO_NOM, PRO_VERSION, PRO_REPCOM_MOT, PRO_REP_STOCK_MOT, PRO_LISSAGE_CHARGE,"
    " PRO_TYPE_MOTEUR) SELECT '" + name + "', PRO_VERSION, PRO_REPCOM_MOT, PRO_REP_STOCK_MOT, 0, 0"
    " FROM PROCESSUS WHERE PRO_NOM = 'zivuze-1'");
  engines_.push_back(name);
}

DemoFlux::~DemoFlux() {
  try {
    stop_all();
  } catch (...) {
  }
}

void DemoFlux::start(const std::string& name) {
  if (running(name)) throw std::runtime_error(name + " is already running");
  q("UPDATE PROCESSUS SET PRO_DATE_START=NULL WHERE PRO_NOM='" + name + "'");
  const std::string program = (root() / "prog" / name).string();
  const std::string console = (logs() / (name + ".console")).string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  pids_[name] = pid;
}

bool DemoFlux::running(const std::string& name) {
  auto it = pids_.find(name);
  if (it == pids_.end() || it->second <= 0) return false;
  int st;
  if (waitpid(it->second, &st, WNOHANG) == it->second) {
    it->second = -1;
    statuses_[name] = exit_status(st);
    return false;
  }
  return true;
}

int DemoFlux::wait_exit(const std::string& name, std::chrono::milliseconds limit) {
  if (pid(name) <= 0) return -1;
  if (!wait_for([&] { return !running(name); }, limit, std::chrono::milliseconds(20))) return -1;
  return statuses_[name];
}

pid_t DemoFlux::pid(const std::string& name) const {
  auto it = pids_.find(name);
  return it == pids_.end() ? -1 : it->second;
}

bool DemoFlux::wait_started(const std::string& name, std::chrono::milliseconds limit) {
  bool ended = false;
  const bool ok = wait_for(
      [&] {
        if (!running(name)) {
          ended = true;
          return true;
        }
        return n("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_NOM='" + name +
                 "' AND PRO_DATE_START IS NOT NULL") == 1;
      },
      limit, std::chrono::milliseconds(20));
  return ok && !ended;
}

int DemoFlux::start_and_wait(const std::string& name, int attempts) {
  for (int i = 1; i <= attempts; ++i) {
    start(name);
    if (wait_started(name)) return i;
    if (running(name)) return 0;  // alive but never recorded its start
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return 0;
}

void DemoFlux::start_all() {
  for (const std::string& name : kServices)
    if (start_and_wait(name) == 0) throw std::runtime_error(name + " did not start:\n" + log_tails());
  // The watcher sets its directory watches right after recording its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void DemoFlux::kill9(const std::string& name) {
  if (!running(name)) return;
  const pid_t p = pids_[name];
  kill(p, SIGKILL);
  int st;
  waitpid(p, &st, 0);
  pids_[name] = -1;
}

int DemoFlux::stop(const std::string& name, std::chrono::milliseconds limit) {
  if (!running(name)) return -1;
  const pid_t p = pids_[name];
  kill(p, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    const pid_t r = waitpid(p, &st, WNOHANG);
    if (r == p) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(p, SIGKILL);
      waitpid(p, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pids_[name] = -1;
  return exit_status(st);
}

void DemoFlux::stop_all() {
  for (auto it = kServices.rbegin(); it != kServices.rend(); ++it) stop(*it);
  // Programs a test started beside the demo's services (zavodevid...).
  for (auto& [name, p] : pids_) stop(name);
}

void DemoFlux::drop(const std::string& name, const std::string& bytes) const {
  const fs::path aside = root() / "tmp" / ("depot-" + std::to_string(getpid()));
  hubtest::write_file(aside, bytes);
  fs::rename(aside, entree() / name);
}

std::string DemoFlux::q(const std::string& sql) const { return hubtest::mariadb().query(sql, base_); }

int DemoFlux::n(const std::string& sql) const { return std::atoi(q(sql).c_str()); }

int DemoFlux::pending_work() const {
  return n("SELECT (SELECT COUNT(*) FROM E_COLFIC WHERE E_ETATTRAIT=0)"
           " + (SELECT COUNT(*) FROM E_PRETRAIT WHERE E_ETATTRAIT=0)"
           " + (SELECT COUNT(*) FROM E_PRESFIC WHERE E_ETATTRAIT=0)"
           " + (SELECT COUNT(*) FROM S_COLFIC WHERE S_ETATTRAIT=0)"
           " + (SELECT COUNT(*) FROM S_PRETRAIT WHERE S_ETATTRAIT=0)"
           " + (SELECT COUNT(*) FROM S_PRESFIC WHERE S_ETATTRAIT=0)");
}

std::string DemoFlux::log_tails(std::size_t bytes_each) const {
  std::string s;
  std::vector<std::string> names = kServices;
  names.insert(names.end(), engines_.begin(), engines_.end());
  for (const std::string& name : names)
    for (const char* ext : {".err", ".console"}) {
      const fs::path p = logs() / (name + ext);
      if (fs::exists(p)) s += "--- " + p.string() + "\n" + tail(p, bytes_each) + "\n";
    }
  return s;
}

bool DemoFlux::wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                        std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
}

std::vector<std::string> sessions_of(pid_t pid) {
  // Socket inodes of the process.
  std::set<std::string> inodes;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(fds, ec)) {
    const std::string cible = fs::read_symlink(e.path(), ec).string();
    if (cible.rfind("socket:[", 0) == 0) inodes.insert(cible.substr(8, cible.size() - 9));
  }
  // Its connections to the server's port (tcp: local, remote, ..., inode
  // in the tenth column; addresses as hex ip:port).
  char port_serveur[8];
  std::snprintf(port_serveur, sizeof port_serveur, "%04X", static_cast<unsigned>(hubtest::mariadb().port()));
  std::string ports;
  std::istringstream tcp(hubtest::read_file("/proc/" + std::to_string(pid) + "/net/tcp"));
  std::string ligne;
  std::getline(tcp, ligne);
  while (std::getline(tcp, ligne)) {
    std::istringstream l(ligne);
    std::string num, local, distant, etat, files, minuterie, reemis, uid, delai, inode;
    l >> num >> local >> distant >> etat >> files >> minuterie >> reemis >> uid >> delai >> inode;
    if (!inodes.count(inode) || distant.size() < 5 || distant.substr(distant.size() - 4) != port_serveur) continue;
    const unsigned port = static_cast<unsigned>(std::stoul(local.substr(local.size() - 4), nullptr, 16));
    ports += std::string(ports.empty() ? "" : ",") + "'" + std::to_string(port) + "'";
  }
  std::vector<std::string> ids;
  if (ports.empty()) return ids;
  // The server names the client by its host name or address, then the port.
  std::istringstream r(hubtest::mariadb().query(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE SUBSTRING_INDEX(HOST, ':', -1) IN (" + ports + ")"));
  for (std::string id; std::getline(r, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

std::map<std::string, std::string> read_directory(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = hubtest::read_file(e.path());
  return files;
}

std::string hex_literal(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  if (bytes.empty()) return "''";
  std::string s = "0x";
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string flux_collecte_depot(int collecteur, const std::string& libelle, int emetteur, int destinataire,
                                const std::string& valeurs_collecte, const std::filesystem::path& cible,
                                const std::string& nom) {
  return "INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES"
         " (4, 1, " + std::to_string(collecteur) + ", 1, 'Collecte', 1), (5, 1, 6, 1, 'Depot', 1);"
         "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_LIBEL, FLX_ACTIF, FLX_ETAT, FLX_TRACE, FLX_TEST, FLX_SENS,"
         " FLX_COLLECTE, FLX_PRESENTATION, FLX_MULTIMOTEURS, FLX_SUPPR_FIC, FLX_LOG, FLX_LOG_DETAIL, PAR_EMET_ID,"
         " PAR_DEST_ID, FOR_ID, TAL_ID) VALUES (2, 1, " + hex_literal(libelle) + ", 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, " +
         std::to_string(emetteur) + ", " + std::to_string(destinataire) + ", 1, 2);"
         "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC,"
         " AFX_BACKUP_FROM, AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES"
         " (4, 1, 2, 4, 0, 10, 1, 0, NULL, 0, 0, 'Collecte'), (5, 1, 2, 5, 0, 20, 1, 0, NULL, 0, 0, 'Depot');"
         "INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES (5, 601, " + hex_literal(cible.string()) +
         "), (5, 602, " + hex_literal(nom) + "), (5, 603, '2')" + valeurs_collecte + ";"
         "INSERT INTO PLANIF (PLA_ID, CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE,"
         " PLA_DELAIDEM, PLA_DATEDER, PLA_ACTIF, PLA_IMMEDIAT) VALUES"
         " (2, 1, 2, '*', '*', '*', '*', '*', 0, NULL, 1, 1)";
}

std::string flux_depot_envoi(const std::filesystem::path& depot, int tac, const Reglages& reglages) {
  std::string noms, valeurs;
  int n = 0;
  for (const auto& [nom, valeur] : reglages) {
    const std::string pny = std::to_string(tac * 100 + ++n);
    noms += std::string(n > 1 ? ", " : "") + "(" + pny + ", " + std::to_string(tac) + ", '" + nom + "', '" + nom +
            "', 1, 255, 1, 0, 1, 0, " + std::to_string(n) + ")";
    valeurs += ", (5, " + pny + ", " + hex_literal(valeur) + ")";
  }
  return "UPDATE PLANIF SET PLA_ACTIF=0;"
         "INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC,"
         " PNY_AVANCE, PNY_ROLE, PNY_ADR, PNY_NUM) VALUES " + noms + ";"
         "INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES"
         " (4, 1, 5, 1, 'Collecte', 1), (5, 1, " + std::to_string(tac) + ", 1, 'Envoi', 1);"
         "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_LIBEL, FLX_ACTIF, FLX_ETAT, FLX_TRACE, FLX_TEST, FLX_SENS,"
         " FLX_COLLECTE, FLX_PRESENTATION, FLX_MULTIMOTEURS, FLX_SUPPR_FIC, FLX_LOG, FLX_LOG_DETAIL,"
         " PAR_EMET_ID, PAR_DEST_ID, FOR_ID, TAL_ID) VALUES"
         " (2, 1, 'envois', 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 1, 2);"
         "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC,"
         " AFX_BACKUP_FROM, AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES"
         " (4, 1, 2, 4, 0, 10, 1, 0, NULL, 0, 0, 'Collecte'), (5, 1, 2, 5, 0, 20, 1, 0, NULL, 0, 0, 'Envoi');"
         "INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES"
         " (4, 501, " + hex_literal(depot.string()) + "), (4, 502, '*'), (4, 503, '1')" + valeurs + ";"
         "INSERT INTO PLANIF (PLA_ID, CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE,"
         " PLA_DELAIDEM, PLA_DATEDER, PLA_ACTIF, PLA_IMMEDIAT) VALUES (2, 1, 2, '*', '*', '*', '*', '*', 0, NULL, 1, 1)";
}

}  // namespace e2e

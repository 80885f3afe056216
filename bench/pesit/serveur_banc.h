// The zavodevid set-up the PeSIT benchmarks share: a fresh database on the
// private MariaDB server, client 1 'acme' with the server's partner 7
// ("SERVEUR") and a caller 8 ("CLIENT", password "SECRET"), a certificate
// authority and the server's certificate, and two zavodevid processes on
// free loopback ports (plain and TLS), stopped with this object (either can
// be stopped and started again). reglages: extra [General] lines of their
// .cnf (limits of the server).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mariadb.h"
#include "testsupport.h"

namespace bancpesit {

namespace fs = std::filesystem;

inline int entier_env(const char* nom, int defaut) {
  const char* v = std::getenv(nom);
  return v && std::atoi(v) > 0 ? std::atoi(v) : defaut;
}

inline bool port_ouvert(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

class ServeurBanc {
 public:
  hubtest::MariaDb& db = hubtest::mariadb();
  const std::string base = db.fresh_database();
  hubtest::TempDir dir{"benchpesit"};
  const std::string d = dir.str();
  const int port_tcp = hubtest::free_port(), port_tls = hubtest::free_port();

  explicit ServeurBanc(const std::string& reglages = "") {
    for (const char* s : {"log", "tmp", "bin", "commun", "stock"}) fs::create_directory(dir.path() / s);
    const fs::path loc = fs::path(ZAVODEVID_BIN).parent_path() / "localisation-fr.txt";
    fs::create_symlink(loc, dir.path() / "localisation-fr.txt");
    // Certificates: an authority and the server's.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    fs::create_directories(dir.path() / "acme" / "certificat");
    hubtest::run("cd '" + d + "' && openssl req -x509" + ec + " -nodes -keyout ac.key -out ac.pem -days 2 -subj /CN=AC 2>/dev/null"
                 " && openssl req" + ec + " -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null"
                 " && openssl x509 -req -in srv.csr -CA ac.pem -CAkey ac.key -CAcreateserial -days 2 -out acme/certificat/SRV.cer 2>/dev/null"
                 " && openssl pkey -in srv.key -aes256 -passout pass:bench -out acme/certificat/SRV-CLE.key"
                 " && cp ac.pem acme/certificat/AC.cer");
    q("INSERT INTO VIZIVERO (NCO_MODE_STOCK) VALUES (2);"
      "INSERT INTO PROCESSUS (PRO_NOM, PRO_REPCOM_MOT, PRO_REP_STOCK_MOT) VALUES ('zavodevid', '" + d + "/commun', '" +
          d + "/stock'), ('zavodevid-tls', '" + d + "/commun', '" + d + "/stock');"
      "INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'acme');"
      "INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (7, 1, 'serveur', 1), (8, 1, 'appelant', 1);"
      "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (8, 1, 'CLIENT', 'SECRET'), (7, 1, 'SERVEUR', NULL);"
      "INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_LOG) SELECT 1, 7, PRO_ID, " +
          std::to_string(port_tcp) + ", 0, 1 FROM PROCESSUS WHERE PRO_NOM = 'zavodevid';"
      "INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_LOG) SELECT 1, 7, PRO_ID, " +
          std::to_string(port_tls) + ", 1, 1 FROM PROCESSUS WHERE PRO_NOM = 'zavodevid-tls';"
      "INSERT INTO CERTIFICAT (CRT_ID, CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE, CRT_FORMAT) VALUES (30, 1, 7, 'SRV', 4, 1);"
      "INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_PWD, KEY_CRT_ID) VALUES (1, 7, 'SRV-CLE', 'bench', 30)");
    for (const auto& [nom, port] : {std::pair<std::string, int>{"zavodevid", port_tcp}, {"zavodevid-tls", port_tls}}) {
      const fs::path lien = dir.path() / nom;
      fs::create_symlink(ZAVODEVID_BIN, lien);
      hubtest::write_file(dir.path() / (nom + ".cnf"),
                          "[General]\r\nRepLog=" + d + "/log\r\nRepBin=" + d + "/bin\r\nRepTmp=" + d +
                              "/tmp\r\nUrlBase=" + db.url_base(base) + "\r\n" + reglages);
      pids_.push_back(0);
      lance(pids_.size() - 1);
    }
  }
  // Stops server i (0 plain, 1 TLS), or starts it again.
  void arrete(std::size_t i) {
    if (pids_[i] == 0) return;
    kill(pids_[i], SIGTERM);
    waitpid(pids_[i], nullptr, 0);
    pids_[i] = 0;
  }
  void lance(std::size_t i) {
    const std::string nom = i == 0 ? "zavodevid" : "zavodevid-tls";
    const int port = i == 0 ? port_tcp : port_tls;
    const fs::path lien = dir.path() / nom;
    const pid_t p = fork();
    if (p == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      execl(lien.c_str(), lien.c_str(), "-c", static_cast<char*>(nullptr));
      _exit(127);
    }
    pids_[i] = p;
    for (int k = 0; k < 2000 && !port_ouvert(port); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~ServeurBanc() {
    for (std::size_t i = 0; i < pids_.size(); ++i) arrete(i);
  }
  ServeurBanc(const ServeurBanc&) = delete;
  ServeurBanc& operator=(const ServeurBanc&) = delete;

  std::string q(const std::string& sql) const { return db.query(sql, base); }
  pid_t pid(std::size_t i) const { return pids_[i]; }
  fs::path autorite() const { return dir.path() / "ac.pem"; }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace bancpesit

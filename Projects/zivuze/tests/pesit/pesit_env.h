// Set-up of the line channel tests: an engine started in this process
// (repertoires_env.h) with zqet5.so in its library directory, and two
// zavodevid programs on the same database (plain TCP and TLS with client
// certificates asked), on free loopback ports. Customer 1 'acme' has the
// server's partner 7 ("SERVEUR") and the caller 8 ("CLIENT", password
// "SECRET"); an authority signs the server's certificate (IP 127.0.0.1)
// and a client certificate of partner 8.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bibliotheque.h"
#include "repertoires_env.h"

namespace pesittest {

namespace fs = std::filesystem;
using reptest::lit;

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

// A work file whose name starts with prefixe is left in dir.
inline bool reste_fichier(const fs::path& dir, const std::string& prefixe) {
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().filename().string().rfind(prefixe, 0) == 0) return true;
  return false;
}

class EnvPesit {
 public:
  reptest::EnvRep env;
  const int port_tcp = hubtest::free_port(), port_tls = hubtest::free_port();

  // bibliotheque: the directory holding the zqet5.so the engine loads
  // (none: the library is missing).
  explicit EnvPesit(const std::string& bibliotheque = ZQET5_DIR) {
    LIB_reinitialise();
    const std::string d = env.dir().string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    fs::create_directories(env.dir() / "acme" / "certificat");
    hubtest::run("cd '" + d + "' && openssl req -x509" + ec + " -nodes -keyout ac.key -out ac.pem -days 2 -subj /CN=AC 2>/dev/null"
                 " && openssl req" + ec + " -nodes -keyout srv.key -out srv.csr -subj /CN=serveur"
                 " -addext subjectAltName=IP:127.0.0.1 2>/dev/null"
                 " && openssl x509 -req -in srv.csr -CA ac.pem -CAkey ac.key -CAcreateserial -days 2 -copy_extensions copy"
                 " -out acme/certificat/SRV.cer 2>/dev/null"
                 " && openssl pkey -in srv.key -aes256 -passout pass:srv -out acme/certificat/SRV-CLE.key"
                 " && openssl req" + ec + " -nodes -keyout cli.key -out cli.csr -subj /CN=appelant 2>/dev/null"
                 " && openssl x509 -req -in cli.csr -CA ac.pem -CAkey ac.key -CAcreateserial -days 2"
                 " -out acme/certificat/CLI.cer 2>/dev/null"
                 " && openssl pkey -in cli.key -aes256 -passout pass:cli -out acme/certificat/CLI-CLE.key"
                 " && cp ac.pem acme/certificat/AC.cer");
    q("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'acme');"
      "INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (7, 1, 'serveur', 1), (8, 1, 'appelant', 1),"
      " (9, 1, 'sans certificat', 1);"
      "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (8, 1, 'CLIENT', 'SECRET'), (7, 1, 'SERVEUR', NULL);"
      "INSERT INTO CERTIFICAT (CRT_ID, CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE, CRT_FORMAT) VALUES"
      " (30, 1, 7, 'SRV', 4, 1), (40, 1, 8, 'CLI', 1, 1), (50, 1, 0, 'AC', 2, 1);"
      "INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_PWD, KEY_CRT_ID) VALUES (1, 7, 'SRV-CLE', 'srv', 30),"
      " (1, 8, 'CLI-CLE', 'cli', 40)");
    if (!bibliotheque.empty()) fs::create_symlink(fs::path(bibliotheque) / "zqet5.so", env.bin() / "zqet5.so");
    if (!env.demarre(0, "PesitAC=" + d + "/ac.pem\r\n")) return;
    demarre_serveurs();
  }
  ~EnvPesit() {
    for (pid_t p : pids_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    LIB_reinitialise();
  }
  EnvPesit(const EnvPesit&) = delete;
  EnvPesit& operator=(const EnvPesit&) = delete;

  bool pret() const { return pids_.size() == 2 && port_ouvert(port_tcp) && port_ouvert(port_tls); }
  std::string q(const std::string& sql) const { return env.q(sql); }

  // Parameter columns of a PeSIT row over TCP to the plain or TLS server.
  reptest::Valeurs pesit(bool tls, const reptest::Valeurs& autres = {}) const {
    reptest::Valeurs v = {{"E_MODEPAD", "'T'"},
                          {"E_ADRESSEIP", "'127.0.0.1'"},
                          {"E_PORTIP", lit(std::to_string(tls ? port_tls : port_tcp))},
                          {"E_LOGON2", "'SECRET'"},
                          {"E_IDDEM", "'CLIENT'"},
                          {"E_IDSER", "'SERVEUR'"},
                          {"E_TAILMAX", "'4096'"},
                          {"E_FORFICDIS", "'1'"},
                          {"E_USE_SSL", tls ? "'O'" : "'N'"}};
    for (const auto& a : autres) {
      bool remplace = false;
      for (auto& x : v)
        if (x.first == a.first) {
          x.second = a.second;
          remplace = true;
        }
      if (!remplace) v.push_back(a);
    }
    return v;
  }
  // The same for a sender: fixed records of 1000 bytes.
  reptest::Valeurs envoi(bool tls, reptest::Valeurs autres = {}) const {
    autres.insert(autres.begin(), {"E_LGART", "'1000'"});
    return pesit(tls, autres);
  }

 private:
  void demarre_serveurs() {
    const std::string d = env.dir().string();
    q("INSERT INTO PROCESSUS (PRO_NOM, PRO_REPCOM_MOT, PRO_REP_STOCK_MOT) VALUES ('zavodevid', '" + d + "/commun', '" +
      d + "/stock'), ('zavodevid-tls', '" + d + "/commun', '" + d + "/stock');"
      "INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_LOG) SELECT 1, 7, PRO_ID, " +
      std::to_string(port_tcp) + ", 0, 0, 0 FROM PROCESSUS WHERE PRO_NOM = 'zavodevid';"
      "INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_LOG) SELECT 1, 7, PRO_ID, " +
      std::to_string(port_tls) + ", 1, 1, 0 FROM PROCESSUS WHERE PRO_NOM = 'zavodevid-tls'");
    for (const auto& [nom, port] : {std::pair<std::string, int>{"zavodevid", port_tcp}, {"zavodevid-tls", port_tls}}) {
      const fs::path lien = env.dir() / nom;
      fs::create_symlink(ZAVODEVID_BIN, lien);
      hubtest::write_file(env.dir() / (nom + ".cnf"), hubtest::section_general(env.dir(), env.moteur().url()));
      const pid_t p = fork();
      if (p == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!freopen("/dev/null", "w", stdout)) _exit(126);
        execl(lien.c_str(), lien.c_str(), "-c", static_cast<char*>(nullptr));
        _exit(127);
      }
      pids_.push_back(p);
      for (int i = 0; i < 3000 && !port_ouvert(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<pid_t> pids_;
};

}  // namespace pesittest

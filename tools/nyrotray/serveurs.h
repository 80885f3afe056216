// The services of one server as the panel sees them: this machine through
// the shared service control (systemd units, or the services' run records
// beside the programs), another one through systemctl -H.
#pragma once

#include <string>
#include <vector>

#include "pilotage.h"

namespace nyrotray {

struct ServiceVu {
  std::string nom;
  int etat;  // SERVICE_... of pilotage.h
};

class Serveurs {
 public:
  explicit Serveurs(PilotageServices local) : local_(std::move(local)) {}
  virtual ~Serveurs() = default;

  // "localhost", "127.0.0.1", "::1", "." and this machine's name.
  static bool est_local(const std::string& serveur);
  // The server's services; false when it cannot be reached.
  virtual bool liste(const std::string& serveur, std::vector<ServiceVu>& services);
  // -1 when the server cannot be reached.
  virtual int etat(const std::string& serveur, const std::string& nom);
  // Stops a running service or starts a stopped one and waits, bounded,
  // while it is pending. 0 done; -1 the server's services cannot be reached;
  // -2 the service cannot be changed.
  virtual int bascule(const std::string& serveur, const std::string& nom);

 private:
  PilotageServices local_;
};

}  // namespace nyrotray

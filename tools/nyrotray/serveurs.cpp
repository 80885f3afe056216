// Services of this machine and of the others.
#include "serveurs.h"

#include <strings.h>
#include <unistd.h>

namespace nyrotray {

// Names compare without regard to case. The zeroed buffer, with its last byte held back from
// gethostname, keeps nom terminated.
bool Serveurs::est_local(const std::string& s) {
  if (s == "." || strcasecmp(s.c_str(), "localhost") == 0 || s == "127.0.0.1" || s == "::1") return true;
  char nom[256] = {};
  return gethostname(nom, sizeof nom - 1) == 0 && strcasecmp(s.c_str(), nom) == 0;
}

bool Serveurs::liste(const std::string& serveur, std::vector<ServiceVu>& services) {
  // Cleared before anything can fail, so an unreachable server leaves an empty list, not the
  // previous one.
  services.clear();
  if (est_local(serveur)) {
    for (const std::string& nom : liste_services(local_)) services.push_back({nom, etat_service(local_, nom)});
    return true;
  }
  std::vector<ServiceDistant> d;
  if (liste_services_distants(serveur, d) != 0) return false;
  for (const auto& s : d) services.push_back({s.nom, s.etat});
  return true;
}

int Serveurs::etat(const std::string& serveur, const std::string& nom) {
  return est_local(serveur) ? etat_service(local_, nom) : etat_service_distant(serveur, nom);
}

int Serveurs::bascule(const std::string& serveur, const std::string& nom) {
  const bool local = est_local(serveur);
  const int e = etat(serveur, nom);
  // A negative state means an unreachable server for a remote host, but an unusable service on
  // this machine.
  if (e < 0) return local ? -2 : -1;
  int rc;
  if (e == SERVICE_EN_MARCHE)
    rc = local ? arrete_service(local_, nom) : arrete_service_distant(serveur, nom);
  else if (e == SERVICE_ARRETE)
    rc = local ? demarre_service(local_, nom) : demarre_service_distant(serveur, nom);
  else
    rc = 0;  // already pending: wait for it
  if (rc != 0) return -2;
  // A service found pending also comes here, with no new order sent. The result of the wait is not
  // passed on: 0 does not tell which state was reached.
  if (local)
    attend_fin_attente(local_, nom);
  else
    attend_fin_attente_distant(serveur, nom, local_.attente_max_s);
  return 0;
}

}  // namespace nyrotray

// Services manager: configuration, look-up of the installed services and
// the ordered start.
#include "gestionnaire.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "config.h"
#include "fichier.h"
#include "pilotage.h"
#include "service.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "DuriRUV";
constexpr const char* SECTION = "Services";

// Between two looks at the services once they are started, milliseconds:
// also the least pause before a service that failed is started again.
constexpr int64_t DELAI_SURVEILLANCE_MS = 5000;

std::vector<std::string> g_services;
// The ordered start is done: the manager now watches its services.
bool g_demarres = false;
// The configured texts, for the error line of an entry that names nothing.
std::vector<std::string> g_textes;

std::string minuscules(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

PilotageServices pilotage() {
  PilotageServices p;
  p.rep_programmes = rep_programme();
  p.rep_execution = rep_execution(rep_programme());
  return p;
}

// First installed service whose name, in lower case, holds the text in lower
// case; empty when none.
std::string cherche_service(const std::vector<std::string>& installes, const std::string& texte) {
  std::string t = minuscules(texte);
  for (const auto& nom : installes) {
    std::string n = minuscules(nom);
    if (n.find(t) != std::string::npos) return n;
  }
  return {};
}

// The installed name for a lower-cased table entry (names are compared in
// lower case, the service is driven by its own spelling).
std::string nom_installe(const std::vector<std::string>& installes, const std::string& entree) {
  for (const auto& nom : installes)
    if (minuscules(nom) == entree) return nom;
  return entree;
}

}  // namespace

int init_gestionnaire(int, char**) {
  g_demarres = false;
  g_services.clear();
  g_textes.clear();
  SYS_change_rep(rep_programme().c_str());
  std::string cnf = chemin_fichier_cnf();
  std::string nombre = SYS_lit_ini(cnf, SECTION, "Nombre").substr(0, 4);
  int n = 0;
  for (char c : nombre) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
  }
  std::vector<std::string> installes = liste_services(pilotage());
  for (int i = 1; i <= n; ++i) {
    std::string texte = SYS_lit_ini(cnf, SECTION, "Service" + std::to_string(i));
    g_services.push_back(texte.empty() ? std::string() : cherche_service(installes, texte));
    g_textes.push_back(texte);
  }
  return 0;
}

namespace {

// Starts again each service of the table that ended in failure (its
// database session lost, a start-up that failed...). A service stopped on
// purpose, by an operator or a purge, is left stopped.
void relance_echecs() {
  PilotageServices p = pilotage();
  std::vector<std::string> installes = liste_services(p);
  for (const std::string& entree : g_services) {
    if (entree.empty()) continue;
    const std::string nom = nom_installe(installes, entree);
    if (!service_en_echec(p, nom)) continue;
    log_erreur(MODULE, __LINE__, TexteLocal("Err_DuriRUV_Relance"), nom.c_str());
    demarre_service(p, nom);
  }
}

}  // namespace

int execute_gestionnaire() {
  if (g_demarres) {
    if (dort_sauf_arret(DELAI_SURVEILLANCE_MS) == 0) relance_echecs();
    return 0;
  }
  PilotageServices p = pilotage();
  std::vector<std::string> installes = liste_services(p);
  bool echec = false;
  for (size_t i = 0; i < g_services.size(); ++i) {
    const std::string& entree = g_services[i];
    if (entree.empty()) {
      // An entry that names no installed service is reported and passed
      // over: the services after it do not depend on a service that does
      // not exist.
      const std::string cle = "Service" + std::to_string(i + 1) + "=" + g_textes[i];
      log_erreur(MODULE, __LINE__, TexteLocal("Err_DuriRUV_Inconnu"), cle.c_str());
      echec = true;
      continue;
    }
    std::string nom = nom_installe(installes, entree);
    int etat = etat_service(p, nom);
    if (etat == SERVICE_ARRETE) {
      demarre_service(p, nom);
      etat = attend_fin_attente(p, nom);
    } else if (etat == SERVICE_DEMARRAGE || etat == SERVICE_ARRET) {
      etat = attend_fin_attente(p, nom);
    }
    if (etat != SERVICE_EN_MARCHE) {
      // The services after it may need it: the pass stops here.
      log_erreur(MODULE, __LINE__, TexteLocal("Err_DuriRUV_Demarrage"), nom.c_str());
      echec = true;
      break;
    }
  }
  // A failed pass ends the process with an error code; after a pass that
  // started every service the manager stays, to start again those that end
  // in failure, until it is stopped.
  if (echec) return -2;
  g_demarres = true;
  return 0;
}

int fin_gestionnaire() {
  g_services.clear();
  g_textes.clear();
  return 0;
}

const char* description_gestionnaire() { return TexteLocal("Msg_DuriRUV_Desc"); }

const std::vector<std::string>& services_gestionnaire() { return g_services; }

// PeSIT server zavodevid: the service hooks (start-up, run, end), its
// settings row and the TLS files, set once before the socket thread starts
// and only read afterwards.
#pragma once

#include <string>

inline constexpr const char* VERSION_ZAVODEVID = "6.1.4";

// What one server holds for its partners, from [General] of its .cnf
// (values of 0 or less, or missing, take the default).
struct LimitesServeur {
  int connexions = 4500;              // Connexions: connections held at once
  // ConnexionsNonIdentifiees: not yet through CONNECT. They cost little (a
  // descriptor, a few bytes of input, no thread): thousands of places keep
  // a partner with a real network's delays through a flood.
  int connexions_non_connectees = 4000;
  int connexions_par_adresse = 1000;  // ConnexionsParAdresse: of those, from one sender (IPv6 /64)
  int connexions_par_partenaire = 50;  // ConnexionsParPartenaire: held by one partner's credentials
  int delai_identification = 30;      // DelaiIdentification (s): from accept to an accepted CONNECT
  int delai_inactivite = 300;         // DelaiInactivite (s): connected, nothing read or written
  int delai_ecriture = 60;            // DelaiEcriture (s): output waiting, not a byte taken
  int taille_sortie = 256 * 1024;     // TailleSortie (bytes): output queued per connection
  int jours_reprise = 3;              // JoursReprise (days): a cut reception kept for its restart
};
// Reads them (the defaults for what is missing).
LimitesServeur lit_limites();

struct ReglagesServeur {
  int clt_id = 0;        // client whose files the server handles
  int par_id = 0;        // partner standing for the server
  int port = 0;
  bool tls = false;
  bool auth_client = false;
  int methode = 0;       // SPP_METH
  bool log = false;      // protocol log in rotating files
  long log_taille = 0;
  int log_nb = 0;
  std::string nom;       // program name
  std::string rep_tmp;   // work files
  std::string certificat, cle, mot_de_passe, autorites;  // TLS files and key password
  LimitesServeur limites;
};
const ReglagesServeur& reglages_serveur();
ReglagesServeur& reglages_serveur_modifiables();

int init_serveur_pesit(int argc, char** argv);
// First call: reads the settings, prepares TLS and starts the socket thread
// (1 when any of it fails: the service stops); then 0 while the thread runs.
int execute_serveur_pesit();
// Stops the socket thread (every connection reset, restart points kept),
// writes PRO_DATE_END and disconnects.
int fin_processus();
const char* description_serveur_pesit();

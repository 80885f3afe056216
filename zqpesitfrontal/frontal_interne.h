// Inside of the front-end driver: its parameter file, the frame codec,
// the compressed coding and the file services the front end asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Result codes of the exchange with the front end.
enum : int {
  PESF_ERR_INIT = 1, PESF_ERR_ARRET = 2, PESF_ERR_NB_ARGS = 3, PESF_ERR_ARGUMENT = 4,
  PESF_ERR_CHAMP = 5, PESF_ERR_ACCES = 11, PESF_ERR_OUVERTURE = 12, PESF_ERR_POSITION = 13,
  PESF_ERR_LECTURE = 14, PESF_ERR_ECRITURE = 15, PESF_ERR_FERMETURE = 16, PESF_ERR_PURGE = 17,
  PESF_ERR_OUVERTURE_PORT = 22, PESF_ERR_INIT_PORT = 23, PESF_ERR_LECTURE_PORT = 24,
  PESF_ERR_ECRITURE_PORT = 25, PESF_ERR_FERMETURE_PORT = 26, PESF_ERR_PURGE_PORT = 27
};
// The libelle of an exchange code.
const char* pesf_texte(int code);

struct ReglagesFrontal {
  std::string port;
  int vitesse = 9600, bits = 8, stop = 1;
  std::string parite = "N";
  int lg_max = 4096;
  int separateur = 13;
  bool securite = true;
  int repetitions = 10;
  int delai_reception = 150;  // tenths of a second
  int delai_caractere = 20;   // tenths of a second
  int car_envoi = 0;
  std::string disque, console;
  bool test_dsr = true, envoi_cr = false;
  std::string commande;  // the only command line a "%" request may run
};

// Reads the parameter file: 0, 12 (cannot be opened) or 5 (a value out of
// its range).
int pesf_lit_parametres(const std::string& fichier, ReglagesFrontal& r);

// ---- frames

inline constexpr char PESF_NAK = 0x15;

struct Trame {
  char lettre = 0;
  uint8_t poignee = 0;
  std::string donnees;
};

// Letter, handle, 15-bit length, data, and the 8-bit sum when securite.
std::string pesf_trame(char lettre, uint8_t poignee, const std::string& donnees, bool securite);

// Reads up to n bytes into the buffer, waiting t tenths of a second for
// silence: the count, or -1 on a line failure.
using LecteurOctets = std::function<int(char* tampon, int n, int t)>;

enum : int { TRAME_OK = 0, TRAME_RIEN, TRAME_NAK, TRAME_MAUVAISE, TRAME_LIGNE };
// One frame of the front end: TRAME_OK with t filled; TRAME_RIEN nothing
// within the first wait; TRAME_NAK a repeat request; TRAME_MAUVAISE cut
// short, too long, a wrong sum, letter or handle; TRAME_LIGNE a line failure.
int pesf_lit_trame(const LecteurOctets& lire, const ReglagesFrontal& r, Trame& t);

// ---- compressed coding

std::string pesf_comprime(const std::string& donnees);
// False when the codes are invalid or cut short.
bool pesf_decomprime(const std::string& codes, std::string& donnees);

// ---- file services

// DISQUE + name when the name stays inside DISQUE; empty when refused (an
// absolute name, a ".." component, an empty name or a zero byte).
std::string pesf_chemin_confine(const std::string& disque, const std::string& nom);
// How the front end names a local path: relative to DISQUE when the path
// lies inside it, else the path as it is.
std::string pesf_nom_frontal(const std::string& disque, const std::string& chemin);

// A multi-file reception under way: each file the front end names (a plain
// name; any other is refused) is served as prefixe + its name, so that the
// files of one call never take those of another, received or kept; the
// scenario and report keep the names the scenario gives them (propres).
// Empty prefixe: none under way.
struct ReceptionPlusieurs {
  std::string prefixe;
  std::vector<std::string> propres;
};
ReceptionPlusieurs& pesf_reception();
// The path of the file a request names: confined to DISQUE
// (pesf_chemin_confine), or in a multi-file reception as said above.
// Empty when refused.
std::string pesf_chemin_requete(const ReglagesFrontal& r, const std::string& nom);

// The data file of the sending under way (empty: none), and whether the
// front end has read from it: from its first read the partner may hold
// the file, whatever the exchange ends with.
struct DonneesEnvoi {
  std::string chemin;
  bool lues = false;
};
DonneesEnvoi& pesf_donnees_envoi();

// Serves one request of the front end and gives the answer frame's letter,
// handle and data.
Trame pesf_sert(const ReglagesFrontal& r, const Trame& requete);
// Closes every open file and forgets the console.
void pesf_ferme_tout();

// The command exchange: sends the "%" request with the command line, serves
// the front end until "x". 0 or an exchange code.
int pesf_echange(const std::string& fichier_parametres, const ReglagesFrontal* lus,
                 int code_lecture, const std::string& ligne_commande);

// Reads the report: 0 with the result field (and the received names when
// plusieurs), or its code (33 to 38, or the PeSIT code of a result line)
// with the libelle.
int pesf_lit_rapport(const std::string& chemin, bool plusieurs, char* resultat, char* noms,
                     char* libelle);

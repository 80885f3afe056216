// Result files of outside commands and numeric parameters.
#include "resultat_commande.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "specif.h"

int nombre_parametre(const std::string& texte) {
  errno = 0;
  const long v = std::strtol(texte.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool entier_strict(const std::string& texte, int& valeur) {
  const char* debut = texte.c_str();
  while (*debut == ' ' || *debut == '\t') ++debut;
  errno = 0;
  char* fin = nullptr;
  const long v = std::strtol(debut, &fin, 10);
  if (fin == debut || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  while (*fin == ' ' || *fin == '\t') ++fin;
  if (*fin != '\0') return false;
  valeur = static_cast<int>(v);
  return true;
}

bool lit_resultat_specif(const std::string& fichier, const char* section, ResultatCommande& r) {
  r = ResultatCommande{};
  if (!entier_strict(lit_resultat_commande(fichier, section, "cod_err"), r.cod_err)) return false;
  r.lib_err = lit_resultat_commande(fichier, section, "lib_err");
  int niveau = 0;
  if (entier_strict(lit_resultat_commande(fichier, section, "NIV_ERREUR"), niveau) && niveau >= 1 &&
      niveau <= 4)
    r.niveau = niveau;
  return true;
}

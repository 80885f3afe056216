#include "erreurs_trad.h"

#include <cstdio>

namespace {

struct LigneCode {
  int code;
  const char* message;
};

// Listed in this order in the reader's trace.
constexpr LigneCode CODES[NB_CODES_TRAD] = {
    {0, "Pas d'erreur"},
    {1, "Erreur memoire"},
    {2, "Lecture fichier impossible"},
    {3, "Ecriture fichier impossible"},
    {4, "Positiont fichier impossible"},
    {5, "Erreur parametrage"},
    {6, "Donnee non trouvee"},
    {7, "Segment non trouve"},
    {10, "Element non trouve"},
    {11, "Fin fichier inattendue"},
    {12, "Ouverture fichier impossible"},
    {13, "Description donnee trop grande"},
    {14, "Erreur longueur de parametre"},
    {15, "Segment trop grand"},
    {16, "Erreur de syntaxe"},
    {17, "Commande non implementee"},
    {18, "Description segment trop grande"},
    {19, "Erreur d'execution"},
    {20, "Trop ou pas assez de niveaux imbriques"},
    {21, "Etiquette indefinie"},
    {22, "Erreur XML"},
    {23, "Erreur d'execution Python"},
    {30, "Type de donnee incorrect (DepLong)"},
    {31, "Type de donnee incorrect (LongFix)"},
    {32, "Donnee trop courte (LongFix)"},
    {33, "Donnee trop longue (LongFix)"},
    {34, "Valeur de donnee incorrecte (Const)"},
    {35, "Donnee trop courte (Const)"},
    {36, "Donnee trop longue (Const)"},
    {37, "Type de donnee incorrect (LongVar)"},
    {38, "Donnee trop longue (LongVar)"},
    {39, "Donnee obligatoire vide"},
    {40, "Fin de fichier manquante"},
    {50, "Groupe vide"},
    {51, "Trop de repetitions de groupe"},
    {52, "Trop de repetition de segment"},
    {60, "Erreur de positionnement/structure"},
    {61, "Donnee trop longue pour buffer"},
    {70, "Impossible d'ouvrir le fichier d'entree"},
    {71, "Impossible d'ouvrir la description"},
    {72, "Impossible d'ouvrir l'index"},
    {73, "Impossible d'ouvrir les donnees"},
    {74, "Impossible d'ouvrir les traces"},
    {90, "Erreur systeme"},
    {65535, "Erreur de traduction"},
};

}  // namespace

const char* texte_erreur_trad(int code) {
  for (const auto& l : CODES)
    if (l.code == code) return l.message;
  return CODES[NB_CODES_TRAD - 1].message;
}

int code_erreur_trad(int index, int* code, std::string* message) {
  if (index < 0 || index >= NB_CODES_TRAD) return -1;
  if (code) *code = CODES[index].code;
  if (message) *message = CODES[index].message;
  return 0;
}

std::string texte_resultat_trad(int nombre, const std::string& lieu, const std::string& cause) {
  char tampon[128];
  std::snprintf(tampon, sizeof tampon, "%04d %-20.20s %-39.39s", nombre, lieu.c_str(), cause.c_str());
  return tampon;
}

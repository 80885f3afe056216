// Trace frame and libelle of an exported operation of the line client: the
// line libraries' call contract (contrat_ligne.h) with the library's
// 256-byte libelle and its error state.
#pragma once

#include <string>

#include "contrat_ligne.h"
#include "trace.h"
#include "zqet5.h"
#include "zqet5_interne.h"

// Trace and libelle texts are Windows-1252 bytes.
#define E_AIGU "\xE9"

inline constexpr const char* MASQUE = LIGNE_MASQUE;

// "ENTREE" on construction, the result and "SORTIE" on the way out.
class Appel {
 public:
  Appel(const char* nom, char* libelle) : ligne_(nom, libelle, ZQET5_TAILLE_LIBELLE) {}
  ~Appel() {
    if (compte_ != nullptr) ligne_.valeur_finale(compte_label_, static_cast<long>(*compte_));
  }
  Appel(const Appel&) = delete;
  Appel& operator=(const Appel&) = delete;
  int fin(int rc) { return ligne_.fin(rc); }
  // A count written after the result, whatever the result: its value on
  // the way out.
  void compte(const char* label, const uint32_t* valeur) {
    compte_label_ = label;
    compte_ = valeur;
  }
  // 201 with "<label> - <value>".
  int refus(const char* label, const std::string& valeur) { return ligne_.refus(label, valeur); }
  // The phase and the message of the error state.
  int echec(const char* phase) {
    const ErreurZqet5& e = zqet5().erreur;
    return ligne_.echec(e.resultat != 0 ? e.resultat : LIGNE_REFUS, phase != nullptr ? phase : "",
                        e.message);
  }
  AppelLigne& ligne() { return ligne_; }

 private:
  AppelLigne ligne_;
  const char* compte_label_ = nullptr;
  const uint32_t* compte_ = nullptr;
};

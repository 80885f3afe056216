// Trace frame and libelle of an exported operation of the line client.
#pragma once

#include <cstdio>
#include <string>

#include "trace.h"
#include "zqet5.h"
#include "zqet5_interne.h"

// Trace and libelle texts are Windows-1252 bytes.
#define E_AIGU "\xE9"

inline constexpr const char* MASQUE = "<non affiche>";

// "ENTREE" on construction, the result and "SORTIE" on the way out.
class Appel {
 public:
  Appel(const char* nom, char* libelle) : nom_(nom), libelle_(libelle) {
    TRACE_ligne("ENTREE", nom_);
    TRACE_indente();
    if (libelle_ != nullptr) libelle_[0] = '\0';
  }
  ~Appel() {
    TRACE_valeur("*Code retour", rc_);
    if (rc_ != 0 && libelle_ != nullptr) TRACE_texte("*Libelle", libelle_);
    if (compte_ != nullptr) TRACE_valeur(compte_label_, static_cast<long>(*compte_));
    TRACE_desindente();
    TRACE_ligne("SORTIE", nom_);
  }
  Appel(const Appel&) = delete;
  Appel& operator=(const Appel&) = delete;
  int fin(int rc) { return rc_ = rc; }
  // A count written after the result, whatever the result.
  void compte(const char* label, const uint32_t* valeur) {
    compte_label_ = label;
    compte_ = valeur;
  }
  // 201 with "<label> - <value>".
  int refus(const char* label, const std::string& valeur) {
    ecrit(std::string(label) + " - " + valeur);
    return fin(201);
  }
  // The phase and the message of the error state.
  int echec(const char* phase) {
    const ErreurZqet5& e = zqet5().erreur;
    ecrit(phase != nullptr ? std::string(phase) + " - " + e.message : e.message);
    return fin(e.resultat != 0 ? e.resultat : 201);
  }

 private:
  void ecrit(const std::string& texte) {
    if (libelle_ != nullptr) std::snprintf(libelle_, ZQET5_TAILLE_LIBELLE, "%s", texte.c_str());
  }
  const char* nom_;
  char* libelle_;
  int rc_ = 0;
  const char* compte_label_ = nullptr;
  const uint32_t* compte_ = nullptr;
};


// Protocol trace file.
#include "trace.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "fichier.h"
#include "horodate.h"

namespace {

struct EtatTrace {
  std::string nom;
  int indentation = 0;
};

EtatTrace& etat() {
  static EtatTrace e;
  return e;
}

const char* ou_vide(const char* s) { return s ? s : ""; }

// Appends the line with one open-append-close; failures are ignored.
void ecrit(const std::string& ligne) {
  int f = FIC_ouvre(etat().nom.c_str(), 'A');
  if (f < 0) return;
  FIC_ecrire(f, ligne.data(), ligne.size());
  FIC_ferme(f);
}

std::string marge() { return std::string(static_cast<size_t>(etat().indentation), ' '); }

// Bytes below 0x20 or from 0x7F up are written as "[XX]".
void ajoute_octet(std::string& l, unsigned char c) {
  if (c < 0x20 || c >= 0x7F) {
    char b[5];
    std::snprintf(b, sizeof b, "[%02X]", c);
    l += b;
  } else {
    l += static_cast<char>(c);
  }
}

// Labels and texts that callers pass are short; a longer one is cut so that
// no line grows past the line limit.
void borne(std::string& l) {
  if (l.size() > TRACE_LIMITE_LIGNE) l.resize(TRACE_LIMITE_LIGNE);
}

void ecrit_ligne(const std::string& label, const char* texte) {
  std::string l = marge() + label + " - " + ou_vide(texte);
  borne(l);
  l += " - (" + std::to_string(TPS_ecoule()) + ")\r\n";
  ecrit(l);
}

}  // namespace

void TRACE_ouvre(const char* nom) {
  EtatTrace& e = etat();
  std::string n = ou_vide(nom);
  // A longer name is refused rather than cut: a cut name would be another file.
  if (n.size() > TRACE_TAILLE_NOM) n.clear();
  e.nom = n;
  if (e.nom.empty()) return;
  e.indentation = 0;
  ecrit_ligne("\r\n==================== DEBUT TRACE",
              formate_horodate(TPS_horodate().c_str()));
}

void TRACE_indente() {
  if (etat().indentation < TRACE_INDENTATION_MAX) etat().indentation += 2;
}

void TRACE_desindente() {
  if (etat().indentation >= 2) etat().indentation -= 2;
}

void TRACE_ligne(const char* label, const char* texte) {
  if (etat().nom.empty()) return;
  ecrit_ligne(ou_vide(label), texte);
}

void TRACE_valeur(const char* label, long valeur) {
  if (etat().nom.empty()) return;
  std::string l = marge() + ou_vide(label);
  borne(l);
  l += " : " + std::to_string(valeur) + "\r\n";
  ecrit(l);
}

void TRACE_texte(const char* label, const char* texte) {
  if (etat().nom.empty()) return;
  const char* t = texte ? texte : "null";
  size_t n = std::strlen(t);
  std::string l = marge() + ou_vide(label);
  borne(l);
  l += " (" + std::to_string(n) + ") : ";
  for (size_t i = 0; i < n && l.size() <= TRACE_LIMITE_LIGNE; ++i)
    ajoute_octet(l, static_cast<unsigned char>(t[i]));
  l += "\r\n";
  ecrit(l);
}

void TRACE_hexa(const char* label, const void* donnees, int n) {
  if (etat().nom.empty()) return;
  const auto* p = static_cast<const unsigned char*>(donnees);
  std::string l = marge() + ou_vide(label);
  borne(l);
  l += " (" + std::to_string(n) + ") :";
  for (int i = 0; p && i < n && l.size() <= TRACE_LIMITE_LIGNE; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, " %02X", p[i]);
    l += b;
  }
  l += "\r\n";
  ecrit(l);
}

void TRACE_bloc(const char* label, const void* donnees, int n) {
  if (etat().nom.empty()) return;
  const auto* p = static_cast<const unsigned char*>(donnees);
  std::string tete = marge() + ou_vide(label);
  borne(tete);
  tete += " (" + std::to_string(n) + ") :\r\n";
  ecrit(tete);
  if (!p) return;
  const size_t largeur = static_cast<size_t>(etat().indentation) + TRACE_LARGEUR_BLOC;
  int i = 0;
  while (i < n) {
    std::string l = marge();
    while (i < n && l.size() < largeur) ajoute_octet(l, p[i++]);
    l += "\r\n";
    ecrit(l);
  }
}

const char* TRACE_nom() { return etat().nom.c_str(); }
int TRACE_indentation() { return etat().indentation; }

// The call contract of the line libraries loaded at run time (zqet5,
// zqxmo): the "ENTREE" / "SORTIE" frame of a traced operation, the
// libelle (the caller's message buffer, emptied first, written on failure
// only), result 201 for a refused argument, and the serial, modem, PAD and
// call settings that these libraries check and store alike.
//
// Texts are Windows-1252 bytes; the libelle buffer holds at least
// LIGNE_TAILLE_LIBELLE bytes unless the library gives its own size (longer
// texts are cut).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bibliotheque.h"

inline constexpr std::size_t LIGNE_TAILLE_LIBELLE = 1024;
// Shown instead of a secret in traces and libelles.
inline constexpr const char* LIGNE_MASQUE = "<non affiche>";
inline constexpr int LIGNE_REFUS = 201;

// One traced operation: "ENTREE" and the indentation on construction; the
// result, the libelle on failure, a final value line when set, and
// "SORTIE" on the way out.
class AppelLigne {
 public:
  AppelLigne(const char* nom, char* libelle, std::size_t taille_libelle = LIGNE_TAILLE_LIBELLE);
  ~AppelLigne();
  AppelLigne(const AppelLigne&) = delete;
  AppelLigne& operator=(const AppelLigne&) = delete;

  int fin(int rc) { return rc_ = rc; }
  // 201 with "<label> - <value>".
  int refus(const std::string& label, const std::string& valeur);
  // The code with "<phase> - <text>" (the text alone when phase is empty).
  int echec(int code, const std::string& phase, const std::string& texte);
  // A value line written after the result, whatever it is.
  void valeur_finale(const char* label, long valeur);

 private:
  void ecrit(const std::string& texte);
  const char* nom_;
  char* libelle_;
  std::size_t taille_libelle_;
  int rc_ = 0;
  const char* label_final_ = nullptr;
  long valeur_finale_ = 0;
};

std::string LIGNE_texte(const char* s);
std::string LIGNE_nombre(long n);

// The settings operations, whole (frame, argument trace, checks, stored
// values). nom: the operation's full name for the trace.
int LIGNE_param_portserie(const char* nom, const char* port, const char* vitesse,
                          int32_t controle, int32_t test_dsr, char* libelle,
                          std::size_t taille_libelle = LIGNE_TAILLE_LIBELLE);
int LIGNE_param_modem(const char* nom, const char* commande1, const char* commande2,
                      const char* commande3, const char* commande4, const char* commande5,
                      const char* appel_ok, const char* appel_nok, int32_t delai_appel,
                      char* libelle, std::size_t taille_libelle = LIGNE_TAILLE_LIBELLE);
// The PAD checks (command strings, transparency, send delay or break
// length) inside an operation's frame; the operation traces its arguments.
// 0 or 201.
int LIGNE_verifie_pad(AppelLigne& a, const char* pad1, const char* pad2, int32_t transparent,
                      int32_t delai_envoi, int32_t longueur_break);
// The telephone number, X.25 number, call data and NUI of a modem call,
// traced then checked and stored. 0 or 201.
int LIGNE_verifie_appel(AppelLigne& a, const char* telephone, const char* x25,
                        const char* donnees_x25, const char* nui);

// The entry function's work: trace opened (an empty name: none), version
// written (with its terminating zero) when a buffer is given, table handed
// out, "ENTREE", "*Version" and "SORTIE" lines.
void LIGNE_initialise(const char* nom, FonctionProtocole* table, FonctionProtocole** sortie,
                      char* fichier_trace, char* version, const char* texte_version);
// The directory of the shared object that holds adresse; empty when unknown.
std::string LIGNE_repertoire_bibliotheque(const void* adresse);

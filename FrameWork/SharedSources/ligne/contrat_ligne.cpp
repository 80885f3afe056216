/*
 * Checks line parameters and hands them to the modem and link modules, tracing each call from
 * entry to exit. An AppelLigne object frames a call: its constructor opens the trace block and
 * empties the caller's error label, refus or echec fills the label and sets the return code, and
 * its destructor traces the outcome. Checks stop at the first refused value, and parameters
 * already handed over are not taken back. Two further functions set up a library's trace, version
 * and function table, and find the directory a library was loaded from.
 */
#include "contrat_ligne.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "modem.h"
#include "trace.h"

// Kept as a separate literal because a hex escape swallows every hex digit that follows: "\xE9es"
// would be read as \xE9E followed by "s".
#define E_AIGU "\xE9"

// A size of 0 is treated like a null label, so later writes need to test only the pointer.
// Clearing the first byte leaves an empty label when the call succeeds.
AppelLigne::AppelLigne(const char* nom, char* libelle, std::size_t taille_libelle)
    : nom_(nom), libelle_(taille_libelle != 0 ? libelle : nullptr), taille_libelle_(taille_libelle) {
  TRACE_ligne("ENTREE", nom_);
  TRACE_indente();
  if (libelle_ != nullptr) libelle_[0] = '\0';
}

// Runs after the return expression, such as a.fin(0), has been evaluated, so the code traced is
// the final one. The indent is removed before the exit line to align it with the entry line.
AppelLigne::~AppelLigne() {
  TRACE_valeur("*Code retour", rc_);
  if (rc_ != 0 && libelle_ != nullptr) TRACE_texte("*Libelle", libelle_);
  if (label_final_ != nullptr) TRACE_valeur(label_final_, valeur_finale_);
  TRACE_desindente();
  TRACE_ligne("SORTIE", nom_);
}

// Builds, for example, "Flag test du DSR incorrect - 2". Passing on the result of fin lets a
// caller refuse and return in one statement.
int AppelLigne::refus(const std::string& label, const std::string& valeur) {
  ecrit(label + " - " + valeur);
  return fin(LIGNE_REFUS);
}

int AppelLigne::echec(int code, const std::string& phase, const std::string& texte) {
  ecrit(phase.empty() ? texte : phase + " - " + texte);
  return fin(code);
}

// Only the pointer is kept and it is read in the destructor, so label must outlive the object; a
// string literal does.
void AppelLigne::valeur_finale(const char* label, long valeur) {
  label_final_ = label;
  valeur_finale_ = valeur;
}

void AppelLigne::ecrit(const std::string& texte) {
  // The "%s" keeps a percent sign inside a refused value from being read as a format. Text longer
  // than the label is cut and still terminated.
  if (libelle_ != nullptr) std::snprintf(libelle_, taille_libelle_, "%s", texte.c_str());
}

// Turns null into an empty string, since building a std::string from a null pointer is undefined.
std::string LIGNE_texte(const char* s) { return s != nullptr ? s : ""; }
std::string LIGNE_nombre(long n) { return std::to_string(n); }

namespace {

bool modem_ok(int id, const std::string& v) { return MODEM_param(id, v.c_str()) == 0; }
bool lien_ok(int id, const std::string& v) { return LIEN_param(id, v.c_str()) == 0; }

}  // namespace

int LIGNE_param_portserie(const char* nom, const char* port, const char* vitesse,
                          int32_t controle, int32_t test_dsr, char* libelle,
                          std::size_t taille_libelle) {
  AppelLigne a(nom, libelle, taille_libelle);
  TRACE_texte("Nom du port s" E_AIGU "rie", port);
  TRACE_texte("Vitesse", vitesse);
  TRACE_valeur("Controle de flux", controle);
  TRACE_valeur("Test du DSR", test_dsr);
  if (!modem_ok(MODEM_P_PORT, LIGNE_texte(port)))
    return a.refus("Nom du port s" E_AIGU "rie incorrect", LIGNE_texte(port));
  if (!modem_ok(MODEM_P_VITESSE, LIGNE_texte(vitesse)))
    return a.refus("Vitesse port s" E_AIGU "rie incorrecte", LIGNE_texte(vitesse));
  // Must come before the conversion below, which maps everything but 1 to "0"; a 2 would otherwise
  // pass silently as 0.
  if (controle != 0 && controle != 1)
    return a.refus("Contr\xF4le de flux incorrect", LIGNE_nombre(controle));
  if (test_dsr != 0 && test_dsr != 1)
    return a.refus("Flag test du DSR incorrect", LIGNE_nombre(test_dsr));
  MODEM_param(MODEM_P_CONTROLE, controle == 1 ? "1" : "0");
  MODEM_param(MODEM_P_TEST_DSR, test_dsr == 1 ? "O" : "N");
  // The character frame is not a parameter of this function: 8 data bits, no parity, 1 stop bit.
  MODEM_param(MODEM_P_BITS, "8");
  MODEM_param(MODEM_P_PARITE, "N");
  MODEM_param(MODEM_P_STOP, "1");
  return a.fin(0);
}

int LIGNE_param_modem(const char* nom, const char* commande1, const char* commande2,
                      const char* commande3, const char* commande4, const char* commande5,
                      const char* appel_ok, const char* appel_nok, int32_t delai_appel,
                      char* libelle, std::size_t taille_libelle) {
  AppelLigne a(nom, libelle, taille_libelle);
  const char* commandes[] = {commande1, commande2, commande3, commande4, commande5};
  // All values are traced before the first check, so the trace is complete even when an early one
  // is refused.
  for (int i = 0; i < 5; ++i)
    TRACE_texte(("Chaine de commande " + LIGNE_nombre(i + 1)).c_str(), commandes[i]);
  TRACE_texte("Chaine de detection d'appel OK", appel_ok);
  TRACE_texte("Chaine de detection d'appel NOK", appel_nok);
  TRACE_valeur("Timeout d'attente d'appel", delai_appel);
  // Relies on five consecutive identifiers from MODEM_P_INIT1. Messages count from 1: i = 2 is
  // reported as "Chaine de commande 3 incorrecte".
  for (int i = 0; i < 5; ++i)
    if (!modem_ok(MODEM_P_INIT1 + i, LIGNE_texte(commandes[i])))
      return a.refus("Chaine de commande " + LIGNE_nombre(i + 1) + " incorrecte",
                     LIGNE_texte(commandes[i]));
  if (!modem_ok(MODEM_P_TEXTE_CONNEXION, LIGNE_texte(appel_ok)))
    return a.refus("Chaine de d" E_AIGU "tection d'appel OK incorrecte", LIGNE_texte(appel_ok));
  if (!modem_ok(MODEM_P_TEXTE_ECHEC, LIGNE_texte(appel_nok)))
    return a.refus("Chaine de d" E_AIGU "tection d'appel NOK incorrecte", LIGNE_texte(appel_nok));
  if (!modem_ok(MODEM_P_DELAI_APPEL, LIGNE_nombre(delai_appel)))
    return a.refus("Timeout d'attente d'appel incorrect", LIGNE_nombre(delai_appel));
  return a.fin(0);
}

// Works inside the caller's AppelLigne. A refusal is recorded in it, but success only returns 0,
// leaving the caller to go on and close the call with its own code.
int LIGNE_verifie_pad(AppelLigne& a, const char* pad1, const char* pad2, int32_t transparent,
                      int32_t delai_envoi, int32_t longueur_break) {
  if (!lien_ok(LIEN_P_PAD1, LIGNE_texte(pad1)))
    return a.refus("Chaine de commande pad 1 incorrecte", LIGNE_texte(pad1));
  if (!lien_ok(LIEN_P_PAD2, LIGNE_texte(pad2)))
    return a.refus("Chaine de commande pad 2 incorrecte", LIGNE_texte(pad2));
  if (transparent != 0 && transparent != 1)
    return a.refus("Flag Pad en mode transparent incorrect", LIGNE_nombre(transparent));
  LIEN_param(LIEN_P_TRANSPARENT, transparent == 1 ? "O" : "N");
  // A non-zero break length takes the place of delai_envoi, which is then ignored. It is sent with
  // 1000 added: 200 becomes 1200, and a refusal also quotes 1200.
  if (longueur_break != 0) {
    const long v = long{longueur_break} + 1000;
    if (!lien_ok(LIEN_P_DELAI_ENVOI, LIGNE_nombre(v)))
      return a.refus("Longueur du break incorrecte", LIGNE_nombre(v));
  } else if (!lien_ok(LIEN_P_DELAI_ENVOI, LIGNE_nombre(delai_envoi))) {
    return a.refus("Temporisation d'envoi de donn" E_AIGU "es incorrecte", LIGNE_nombre(delai_envoi));
  }
  return 0;
}

// Follows the same rule as LIGNE_verifie_pad for its result, but traces its own arguments first.
int LIGNE_verifie_appel(AppelLigne& a, const char* telephone, const char* x25,
                        const char* donnees_x25, const char* nui) {
  TRACE_texte("Numero de telephone", telephone);
  TRACE_texte("Numero X25", x25);
  TRACE_texte("Donnees complementaires X25", donnees_x25);
  TRACE_texte("NUI", nui);
  if (!modem_ok(MODEM_P_NUMERO, LIGNE_texte(telephone)))
    return a.refus("Num" E_AIGU "ro de t" E_AIGU "l" E_AIGU "phone incorrect", LIGNE_texte(telephone));
  if (!lien_ok(LIEN_P_X25, LIGNE_texte(x25)))
    return a.refus("Num" E_AIGU "ro X25 incorrect", LIGNE_texte(x25));
  if (!lien_ok(LIEN_P_DONNEES_APPEL, LIGNE_texte(donnees_x25)))
    return a.refus("Donn" E_AIGU "es compl" E_AIGU "mentaires X25 incorrectes", LIGNE_texte(donnees_x25));
  if (!lien_ok(LIEN_P_NUI, LIGNE_texte(nui))) return a.refus("NUI incorrect", LIGNE_texte(nui));
  return 0;
}

void LIGNE_initialise(const char* nom, FonctionProtocole* table, FonctionProtocole** sortie,
                      char* fichier_trace, char* version, const char* texte_version) {
  // Opened first, as the trace lines that follow depend on it.
  TRACE_ouvre(fichier_trace);
  TRACE_ligne("ENTREE", nom);
  TRACE_indente();
  // No size is passed, so the version buffer must hold the whole text and its terminator.
  if (version != nullptr) std::memcpy(version, texte_version, std::strlen(texte_version) + 1);
  // The caller receives the address of the table itself, not a copy, so the table must stay alive
  // as long as it is used.
  if (sortie != nullptr) *sortie = table;
  TRACE_texte("*Version", texte_version);
  TRACE_desindente();
  TRACE_ligne("SORTIE", nom);
}

std::string LIGNE_repertoire_bibliotheque(const void* adresse) {
  Dl_info info{};
  // dladdr returns 0 when the address belongs to no loaded object; the result is then empty.
  if (dladdr(adresse, &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string chemin = info.dli_fname;
  const size_t barre = chemin.rfind('/');
  // "/opt/x/lib.so" gives "/opt/x". A name without a slash gives an empty string, as does a file
  // directly under the root.
  return barre == std::string::npos ? std::string() : chemin.substr(0, barre);
}

/*
 * This is a thin C-style front that forwards each ET5_ call to the matching function of a line
 * library loaded at run time. ET5_initialise loads that library, starts its protocol entry and
 * records the allowed modes in one shared state. The other calls go through transmet, which checks
 * that state, looks the function up by name and passes the arguments on. Initialisation must
 * therefore come first, except for ET5_deconnecte, which skips the state check. Errors come back
 * as a return code plus a text in the caller's libelle buffer.
 */
#include "bankfront.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bibliotheque.h"
#include "zqet5.h"

namespace {

constexpr const char* VERSION_FRONT = "2.2";
constexpr const char* BIBLIOTHEQUE = "zqet5";

// The texts are single-byte Latin-1, where \xe9 is an accented e; callers must not read them as
// UTF-8.
constexpr const char* TEXTE_NON_INITIALISE = "Bankfront non initialis\xe9";
constexpr const char* TEXTE_NON_TRANSFERT = "Bankfront non initialis\xe9 en mode transfert";
constexpr const char* TEXTE_NON_SIGNATURE = "Bankfront non initialis\xe9 en mode signature";

// The flags go from false to true and are never cleared in this code. Initialising for transfer
// and later for signature therefore leaves both modes open.
struct Etat {
  bool initialise = false;
  bool transfert = false;
  bool signature = false;
  bool repertoire_fixe = false;
};

// A function-local static is built on first use, so the state is ready even if another static
// initialiser calls in early.
Etat& etat() {
  static Etat e;
  return e;
}

// Copies with truncation and always terminates what it writes: "abcdef" into 4 bytes gives "abc"
// and a zero. A null buffer or zero size is ignored, which lets callers omit libelle or version;
// the size test also keeps taille - 1 from wrapping round.
void copie(const std::string& texte, char* out, std::size_t taille) {
  if (out == nullptr || taille == 0) return;
  const std::size_t n = texte.size() < taille - 1 ? texte.size() : taille - 1;
  std::memcpy(out, texte.data(), n);
  out[n] = '\0';
}

// Our own loader table takes the line library from this library's folder,
// with the front's own texts (no localisation table here).
void prepare_chargeur() {
  Etat& e = etat();
  // The folder and texts are set once per process; later calls return here at once.
  if (e.repertoire_fixe) return;
  // The literals are split after \xe9 because a hex escape takes every hex digit that follows:
  // joined to the next "e", it would become one value too large for a char.
  LIB_textes_erreur("Nombre maximum de librairies charg\xe9" "es atteint",
                    "Erreur au chargement de la librairie %s", "Fonction %s non trouv\xe9" "e dans la librairie %s");
  Dl_info info{};
  std::string rep;
  // dladdr maps the address of a function defined here to the file of the module that contains it,
  // wherever that module was installed.
  if (dladdr(reinterpret_cast<void*>(&ET5_initialise), &info) != 0 && info.dli_fname != nullptr) {
    rep = info.dli_fname;
    // Cuts the file name off: "/opt/front/lib.so" gives "/opt/front". A path without a slash gives
    // an empty folder.
    const std::size_t barre = rep.rfind('/');
    rep = barre == std::string::npos ? std::string() : rep.substr(0, barre);
  }
  // A folder too long for the loader leaves it empty: nothing is loaded from
  // elsewhere.
  if (LIB_repertoire(rep.c_str()) != 0) LIB_repertoire("");
  e.repertoire_fixe = true;
}

// What a call requires before it may be forwarded. Both transfert and signature imply initialise,
// because controle tests that flag first.
enum class Besoin { rien, initialise, transfert, signature };

// 0 when the front may forward the call, else 104 with the front's text.
int controle(Besoin besoin, char* libelle) {
  const Etat& e = etat();
  const char* texte = nullptr;
  if (besoin == Besoin::rien) return 0;
  // The order decides the text: before initialisation every restricted call reports the general
  // message, even if its mode is missing too.
  if (!e.initialise) texte = TEXTE_NON_INITIALISE;
  else if (besoin == Besoin::transfert && !e.transfert) texte = TEXTE_NON_TRANSFERT;
  else if (besoin == Besoin::signature && !e.signature) texte = TEXTE_NON_SIGNATURE;
  if (texte == nullptr) return 0;
  // The buffer must hold ET5_TAILLE_LIBELLE bytes, since its size is assumed rather than passed.
  copie(texte, libelle, ET5_TAILLE_LIBELLE);
  return ET5_NON_INITIALISE;
}

// The line library's function "ZQET5_<nom>", or null with the loader's text.
template <typename F>
F fonction(const char* nom, char* libelle) {
  // Repeated here because a call with Besoin::rien can arrive before ET5_initialise, and the
  // loader needs its folder before any lookup.
  prepare_chargeur();
  std::string erreur;
  void* f = LIB_fonction(BIBLIOTHEQUE, nom, erreur);
  if (f == nullptr) copie(erreur, libelle, ET5_TAILLE_LIBELLE);
  // The cast is unchecked: F has to match the real signature of the function called nom, or the
  // call is undefined behaviour.
  return reinterpret_cast<F>(f);
}

// Checks the mode, finds the function and calls it.
template <typename F, typename... A>
int transmet(Besoin besoin, const char* nom, char* libelle, A... arguments) {
  // Three outcomes are possible: the state check's code, -1 when the function cannot be found, or
  // whatever the line library returns. The explicit libelle receives the front's own errors;
  // callers pass it again among the arguments so that the library can write its text there too.
  if (const int rc = controle(besoin, libelle); rc != 0) return rc;
  F f = fonction<F>(nom, libelle);
  if (f == nullptr) return -1;
  // Arguments are taken by value, so string literals decay to const char* and output pointers
  // still refer to the caller's memory.
  return f(arguments...);
}

// Turns null into an empty string, so the line library never receives a null input text from these
// wrappers.
const char* texte(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

ET5_API int ET5_initialise(const char* fichier_trace, int32_t mode, char* version, char* libelle) {
  // Both outputs are emptied first, so an early return cannot leave stale text in them.
  copie("", version, ET5_TAILLE_VERSION);
  copie("", libelle, ET5_TAILLE_LIBELLE);
  prepare_chargeur();
  std::string version_ligne, erreur;
  // On failure the state is untouched: a first attempt stays uninitialised, and modes opened by an
  // earlier success remain.
  if (LIB_charge(BIBLIOTHEQUE, version_ligne, erreur) != 0) {
    copie(erreur, libelle, ET5_TAILLE_LIBELLE);
    return 100;
  }
  // Joins both versions: a line library reporting "1.0" gives "2.2 (1.0)".
  copie(std::string(VERSION_FRONT) + " (" + version_ligne + ")", version, ET5_TAILLE_VERSION);

  char tampon[ET5_TAILLE_LIBELLE];
  const int n = LIB_trouve(BIBLIOTHEQUE, "ZQET5", tampon, sizeof tampon);
  const BibliothequeProtocole* b = LIB_entree(n);
  // Both the entry and its initialise pointer are tested before the call below; if either is null,
  // the text in tampon goes to the caller with code 101.
  if (b == nullptr || b->initialise == nullptr) {
    copie(tampon, libelle, ET5_TAILLE_LIBELLE);
    return 101;
  }
  // The line library takes its trace name as a writable buffer.
  char trace[256] = {};
  // Names longer than 255 characters are cut to fit; null becomes an empty name.
  copie(texte(fichier_trace), trace, sizeof trace);
  char version_vue[LIB_TAILLE_VERSION] = {};
  FonctionProtocole* table = nullptr;
  b->initialise(&table, trace, version_vue);

  Etat& e = etat();
  // mode is a set of bits, so one call can open both modes. With neither bit set, the calls that
  // need initialisation alone still work.
  if ((mode & ET5_MODE_TRANSFERT) != 0) e.transfert = true;
  if ((mode & ET5_MODE_SIGNATURE) != 0) e.signature = true;
  e.initialise = true;
  return 0;
}

ET5_API int ET5_param_portserie(const char* port, const char* vitesse, int32_t controle_materiel, int32_t test_dsr,
                                char* libelle) {
  // Template arguments fix the function type, and the name must be the library's own suffix;
  // integers pass unchanged, without range checks here.
  return transmet<ZQET5_param_portserie_t>(Besoin::initialise, "param_portserie", libelle, texte(port),
                                           texte(vitesse), controle_materiel, test_dsr, libelle);
}

ET5_API int ET5_param_modem(const char* commande1, const char* commande2, const char* commande3,
                            const char* commande4, const char* commande5, const char* appel_ok,
                            const char* appel_nok, int32_t delai_appel, char* libelle) {
  return transmet<ZQET5_param_modem_t>(Besoin::initialise, "param_modem", libelle, texte(commande1),
                                       texte(commande2), texte(commande3), texte(commande4), texte(commande5),
                                       texte(appel_ok), texte(appel_nok), delai_appel, libelle);
}

ET5_API int ET5_param_pad(const char* pad1, const char* pad2, int32_t transparent, int32_t delai_envoi,
                          int32_t longueur_break, int32_t mode, char* libelle) {
  return transmet<ZQET5_param_pad_t>(Besoin::initialise, "param_pad", libelle, texte(pad1), texte(pad2),
                                     transparent, delai_envoi, longueur_break, mode, libelle);
}

ET5_API int ET5_ouvre_lecteur(int32_t type_lecteur, const char* code_porteur, const char* port_lecteur,
                              const char* numero_carte, char* libelle) {
  // Set to 1 when a non-empty holder code is supplied, else 0. Passing through texte first makes
  // the index valid for a null pointer.
  const int32_t force = texte(code_porteur)[0] != '\0' ? 1 : 0;
  return transmet<ZQET5_ouvre_lecteur_t>(Besoin::initialise, "ouvre_lecteur", libelle, type_lecteur,
                                         texte(code_porteur), force, texte(port_lecteur), texte(numero_carte),
                                         libelle);
}

ET5_API int ET5_ferme_lecteur(char* libelle) {
  // The first libelle serves transmet, the second is the library function's sole argument.
  return transmet<ZQET5_ferme_lecteur_t>(Besoin::initialise, "ferme_lecteur", libelle, libelle);
}

ET5_API int ET5_connecte(const char* telephone, const char* x25, const char* donnees_x25, const char* nui,
                         const char* logon1, const char* demandeur, const char* serveur,
                         const char* controle_acces, int32_t taille_fpdu, int32_t intervalle, int32_t fenetre,
                         int32_t crc, int32_t resync, char* libelle) {
  // The library takes one text more than this interface offers: the fixed empty string between
  // logon1 and demandeur. Removing it would shift every later argument.
  return transmet<ZQET5_connecte_t>(Besoin::transfert, "connecte", libelle, texte(telephone), texte(x25),
                                    texte(donnees_x25), texte(nui), texte(logon1), "", texte(demandeur),
                                    texte(serveur), texte(controle_acces), taille_fpdu, intervalle, fenetre, crc,
                                    resync, libelle);
}

ET5_API int ET5_connecte_ip(const char* adresse, int32_t port, const char* ras_nom, const char* ras_login,
                            const char* ras_mot_de_passe, const char* vpn_profil, const char* vpn_login,
                            const char* vpn_mot_de_passe, const char* logon1, const char* demandeur,
                            const char* serveur, const char* controle_acces, int32_t taille_fpdu,
                            int32_t intervalle, int32_t fenetre, int32_t crc, int32_t resync, char* libelle) {
  // The same fixed empty text follows logon1 here, and the order must match ZQET5_connecte_ip_t
  // exactly.
  return transmet<ZQET5_connecte_ip_t>(Besoin::transfert, "connecte_ip", libelle, texte(adresse), port,
                                       texte(ras_nom), texte(ras_login), texte(ras_mot_de_passe),
                                       texte(vpn_profil), texte(vpn_login), texte(vpn_mot_de_passe),
                                       texte(logon1), "", texte(demandeur), texte(serveur), texte(controle_acces),
                                       taille_fpdu, intervalle, fenetre, crc, resync, libelle);
}

ET5_API int ET5_deconnecte(char* libelle) {
  // No state is required, so a disconnect is attempted even before initialisation; it can still
  // return -1 if the library function is not found.
  return transmet<ZQET5_deconnecte_t>(Besoin::rien, "deconnecte", libelle, libelle);
}

ET5_API int ET5_envoie_fichier(const char* fichier, int32_t priorite, int32_t format_disque,
                               int32_t codage_disque, const char* pi3, const char* pi4,
                               const char* type_fichier, const char* nom_fichier, int32_t codage_reseau,
                               int32_t format_article, int32_t compression, int32_t longueur_article,
                               const char* client, const char* banque, const char* controle_fichier,
                               int32_t type_auth, int32_t type_sig, int32_t type_scel, int32_t type_chif,
                               const char* preuve, uint32_t* nombre, char* libelle) {
  // Initialisation is enough here: the transfer flag is tested by the connect calls, not by this
  // one. nombre is handed over as it is, null included, and a fixed empty text precedes libelle.
  return transmet<ZQET5_envoie_fichier_t>(
      Besoin::initialise, "envoie_fichier", libelle, texte(fichier), priorite, format_disque, codage_disque,
      texte(pi3), texte(pi4), texte(type_fichier), texte(nom_fichier), codage_reseau, format_article, compression,
      longueur_article, texte(client), texte(banque), texte(controle_fichier), type_auth, type_sig, type_scel,
      type_chif, texte(preuve), nombre, "", libelle);
}

ET5_API int ET5_recoit_fichier(const char* fichier, int32_t priorite, int32_t format_disque,
                               int32_t codage_disque, const char* pi3, const char* pi4,
                               const char* type_fichier, const char* nom_fichier, int32_t compression,
                               const char* client, const char* banque, const char* controle_fichier,
                               int32_t type_auth, int32_t type_sig, int32_t type_scel, int32_t type_chif,
                               const char* preuve, uint32_t* nombre, char* libelle) {
  // The list is shorter than for sending: it has no network coding, article format or article
  // length, and no fixed empty text before libelle. The two calls cannot share an argument order.
  return transmet<ZQET5_recoit_fichier_t>(
      Besoin::initialise, "recoit_fichier", libelle, texte(fichier), priorite, format_disque, codage_disque,
      texte(pi3), texte(pi4), texte(type_fichier), texte(nom_fichier), compression, texte(client), texte(banque),
      texte(controle_fichier), type_auth, type_sig, type_scel, type_chif, texte(preuve), nombre, libelle);
}

ET5_API int ET5_premiere_signature(const char* entree, const char* sortie, int32_t format_disque,
                                   int32_t codage_disque, const char* type_fichier, const char* nom_fichier,
                                   int32_t longueur_article, const char* client, const char* banque,
                                   int32_t type_scel, int32_t type_chif, char* libelle) {
  // Refused with code 104 unless some successful initialisation had the signature bit set; the
  // transfer mode does not matter.
  return transmet<ZQET5_premiere_signature_t>(Besoin::signature, "premiere_signature", libelle, texte(entree),
                                              texte(sortie), format_disque, codage_disque, texte(type_fichier),
                                              texte(nom_fichier), longueur_article, texte(client), texte(banque),
                                              type_scel, type_chif, libelle);
}

ET5_API int ET5_deuxieme_signature(const char* fichier, char* libelle) {
  // The same signature mode is required, but nothing here checks that a first signature was made.
  return transmet<ZQET5_deuxieme_signature_t>(Besoin::signature, "deuxieme_signature", libelle, texte(fichier),
                                              libelle);
}

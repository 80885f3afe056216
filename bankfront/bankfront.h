// bankfront.so: the ETEBAC 5 line and card functions for programs outside
// the transfer engine (the card-signature command cardsignax). It loads the
// line client library zqet5.so from its own directory, with a loader table
// of its own, and forwards each ET5_ call to the matching ZQET5_ function
// once it was initialised in the mode the call needs.
//
// Every text argument is a NUL-terminated string; the last argument of each
// call is the caller's message buffer (libelle) of at least
// ET5_TAILLE_LIBELLE bytes, emptied by ET5_initialise and written by the
// line library or the front. Results: 0; the line library's own result;
// 100 zqet5 cannot be loaded; 101 it is gone when its trace is set; 104
// the front is not initialised or not in the needed mode; -1 a function of
// the line library cannot be found (the loader's text).
//
// One caller thread at a time, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#define ET5_API extern "C" __attribute__((visibility("default")))

// Room of the caller's buffers, terminator included.
inline constexpr std::size_t ET5_TAILLE_LIBELLE = 1024;
inline constexpr std::size_t ET5_TAILLE_VERSION = 520;

// Bits of the mode flags of ET5_initialise.
inline constexpr int32_t ET5_MODE_TRANSFERT = 1;
inline constexpr int32_t ET5_MODE_SIGNATURE = 2;

inline constexpr int ET5_NON_INITIALISE = 104;

// Loads zqet5 (its trace off), writes "2.2 (<line library version>)" into
// version, then sets the line library's trace to fichier_trace (empty: off)
// and adds the mode flags (a flag once set stays set).
ET5_API int ET5_initialise(const char* fichier_trace, int32_t mode, char* version, char* libelle);
ET5_API int ET5_param_portserie(const char* port, const char* vitesse, int32_t controle, int32_t test_dsr,
                                char* libelle);
ET5_API int ET5_param_modem(const char* commande1, const char* commande2, const char* commande3,
                            const char* commande4, const char* commande5, const char* appel_ok,
                            const char* appel_nok, int32_t delai_appel, char* libelle);
ET5_API int ET5_param_pad(const char* pad1, const char* pad2, int32_t transparent, int32_t delai_envoi,
                          int32_t longueur_break, int32_t mode, char* libelle);
// The code is forced on the card when it is not empty.
ET5_API int ET5_ouvre_lecteur(int32_t type_lecteur, const char* code_porteur, const char* port_lecteur,
                              const char* numero_carte, char* libelle);
ET5_API int ET5_ferme_lecteur(char* libelle);
// Transfer mode; Logon 2 is always empty.
ET5_API int ET5_connecte(const char* telephone, const char* x25, const char* donnees_x25, const char* nui,
                         const char* logon1, const char* demandeur, const char* serveur,
                         const char* controle_acces, int32_t taille_fpdu, int32_t intervalle, int32_t fenetre,
                         int32_t crc, int32_t resync, char* libelle);
ET5_API int ET5_connecte_ip(const char* adresse, int32_t port, const char* ras_nom, const char* ras_login,
                            const char* ras_mot_de_passe, const char* vpn_profil, const char* vpn_login,
                            const char* vpn_mot_de_passe, const char* logon1, const char* demandeur,
                            const char* serveur, const char* controle_acces, int32_t taille_fpdu,
                            int32_t intervalle, int32_t fenetre, int32_t crc, int32_t resync, char* libelle);
// Needs nothing: loads the line library on first use.
ET5_API int ET5_deconnecte(char* libelle);
// The free PI 99 text goes empty.
ET5_API int ET5_envoie_fichier(const char* fichier, int32_t priorite, int32_t format_disque,
                               int32_t codage_disque, const char* pi3, const char* pi4,
                               const char* type_fichier, const char* nom_fichier, int32_t codage_reseau,
                               int32_t format_article, int32_t compression, int32_t longueur_article,
                               const char* client, const char* banque, const char* controle_fichier,
                               int32_t type_auth, int32_t type_sig, int32_t type_scel, int32_t type_chif,
                               const char* preuve, uint32_t* nombre, char* libelle);
ET5_API int ET5_recoit_fichier(const char* fichier, int32_t priorite, int32_t format_disque,
                               int32_t codage_disque, const char* pi3, const char* pi4,
                               const char* type_fichier, const char* nom_fichier, int32_t compression,
                               const char* client, const char* banque, const char* controle_fichier,
                               int32_t type_auth, int32_t type_sig, int32_t type_scel, int32_t type_chif,
                               const char* preuve, uint32_t* nombre, char* libelle);
// Signature mode.
ET5_API int ET5_premiere_signature(const char* entree, const char* sortie, int32_t format_disque,
                                   int32_t codage_disque, const char* type_fichier, const char* nom_fichier,
                                   int32_t longueur_article, const char* client, const char* banque,
                                   int32_t type_scel, int32_t type_chif, char* libelle);
ET5_API int ET5_deuxieme_signature(const char* fichier, char* libelle);

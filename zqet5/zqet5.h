// PeSIT line client library, loaded at run time as zqet5.so: one PeSIT
// session at a time over a modem with an X.25 PAD or over TCP (TLS when
// asked). Its only exported name is ZQET5_initialise, which hands out the
// table of its operations, found by name ("ZQET5_connecte_ip"...).
//
// Every operation but ZQET5_setSSLCon and ZQET5_setTrace ends with the
// caller's message buffer (libelle) of at least ZQET5_TAILLE_LIBELLE bytes:
// emptied first, written on failure only (Windows-1252 text). Results: 0,
// 201 for a refused argument, else a library code (1001 and up).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bibliotheque.h"
#include "tcp.h"

inline constexpr std::size_t ZQET5_TAILLE_LIBELLE = 1024;
inline constexpr const char* ZQET5_VERSION = "1.3";

extern "C" {

typedef int (*ZQET5_param_portserie_t)(const char* port, const char* vitesse, int32_t controle,
                                       int32_t test_dsr, char* libelle);
typedef int (*ZQET5_param_modem_t)(const char* commande1, const char* commande2,
                                   const char* commande3, const char* commande4,
                                   const char* commande5, const char* appel_ok,
                                   const char* appel_nok, int32_t delai_appel, char* libelle);
typedef int (*ZQET5_param_pad_t)(const char* pad1, const char* pad2, int32_t transparent,
                                 int32_t delai_envoi, int32_t longueur_break, int32_t mode,
                                 char* libelle);
typedef int (*ZQET5_connecte_t)(const char* telephone, const char* x25, const char* donnees_x25,
                                const char* nui, const char* logon1, const char* logon2,
                                const char* demandeur, const char* serveur,
                                const char* controle_acces, int32_t taille_fpdu,
                                int32_t intervalle, int32_t fenetre, int32_t crc, int32_t resync,
                                char* libelle);
typedef int (*ZQET5_connecte_ip_t)(const char* adresse, int32_t port, const char* ras_nom,
                                   const char* ras_login, const char* ras_mot_de_passe,
                                   const char* vpn_profil, const char* vpn_login,
                                   const char* vpn_mot_de_passe, const char* logon1,
                                   const char* logon2, const char* demandeur,
                                   const char* serveur, const char* controle_acces,
                                   int32_t taille_fpdu, int32_t intervalle, int32_t fenetre,
                                   int32_t crc, int32_t resync, char* libelle);
typedef int (*ZQET5_deconnecte_t)(char* libelle);
typedef int (*ZQET5_setSSLCon_t)(ParamSsl reglages);
typedef int (*ZQET5_setTrace_t)(const char* fichier);

int ZQET5_initialise(FonctionProtocole** table, char* fichier_trace, char* version);
}

// PeSIT front-end driver, linked by the transfer engine: one PeSIT transfer
// at a time through a front end on a serial port. The driver writes a
// scenario file, asks the front end to run its PeSIT command on it, serves
// the front end's file requests while the command runs, then reads the
// report the front end wrote.
//
// The front end's file requests stay inside the parameter file's DISQUE
// directory (the working directory when empty): absolute names and ".."
// are refused. A "%" request runs only the command line of the COMMANDE
// key of the parameter file.
//
// Texts are Windows-1252 bytes. The libelle buffer holds at least
// ZQPESF_TAILLE_LIBELLE bytes, the result field ZQPESF_TAILLE_RESULTAT, the
// list of received names 8 bytes per name for at most ZQPESF_NB_NOMS_MAX
// names, and a terminating zero.
#pragma once

#include <cstddef>

inline constexpr std::size_t ZQPESF_TAILLE_LIBELLE = 1024;
inline constexpr std::size_t ZQPESF_TAILLE_RESULTAT = 10;
inline constexpr std::size_t ZQPESF_NB_NOMS_MAX = 256;
inline constexpr std::size_t ZQPESF_TAILLE_NOMS = 8 * ZQPESF_NB_NOMS_MAX + 1;
// Codes up to this one are the driver's own (its arguments, files, serial
// port, scenario and report); a PeSIT result line of the report gives the
// front end's PeSIT code, from 100 on.
inline constexpr int ZQPESF_CODE_PILOTE_MAX = 99;

extern "C" {

// Writes "1.0" and its terminating zero into version; returns version.
char* ZQPESF_version(char* version);
// Records the scenario (base + ".scn") and report (base + ".log") paths. 0.
int ZQPESF_init(const char* fichier_parametres, int valeur, const char* base);
// One transfer: 0, or the code of the failing step with its libelle. In a
// multi-file reception (sens "R", plusieurs "O") a file the front end
// receives under the name N (a plain name; any other is refused) is
// written as base + "-" + N (base: that of ZQPESF_init), never as N: the
// received files of one call are never those of another. The received
// names listed are the N.
int ZQPESF_transfert(const char* fichier_parametres, const char* numtel, const char* numx25,
                     const char* donx25, const char* iddem, const char* idserv,
                     const char* logon1, const char* logon2, const char* typsit,
                     const char* tailmx, const char* ident, const char* texte_libre,
                     const char* sens, const char* plusieurs, const char* ficdat,
                     const char* idfic, const char* lgart, const char* tailfic, const char* comp,
                     const char* transc, const char* typdon, const char* separat, char* resultat,
                     char* noms_recus, char* libelle);
// 1 when the front end read from the data file of the last
// ZQPESF_transfert in direction "E": from then the partner may hold the
// file, whatever that call returned. 0 when it never did (nothing of the
// file left).
int ZQPESF_fichier_pris(void);
// Reads the report that a ZQPESF_transfert made with base (ZQPESF_init)
// left, base + ".log", as that call reads it at its end (plusieurs "O":
// the names of several received files): 0 with the result field and the
// names, or the code with its libelle. For a caller that stopped before it
// knew the outcome of its call.
int ZQPESF_lit_rapport(const char* base, const char* plusieurs, char* resultat, char* noms_recus,
                       char* libelle);
}

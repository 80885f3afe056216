// Protocol trace: an append-only text file (normally chemin_fichier_dbg())
// where traced functions write one line per call boundary, argument, result
// and data block, indented by call depth. Each line is written by one
// open-append-close, so the file may be moved or read while the program
// runs. With no file name every writer does nothing. Writers never fail
// their caller.
//
// Convention of a traced function:
//   TRACE_ligne("ENTREE", "TCP_connecte"); TRACE_indente();
//   TRACE_valeur("Numero de port", port); ...
//   TRACE_valeur("*Code retour", rc);
//   TRACE_desindente(); TRACE_ligne("SORTIE", "TCP_connecte");  // every path out
#pragma once

#include <cstddef>

inline constexpr std::size_t TRACE_TAILLE_NOM = 255;      // longest file name kept
inline constexpr int TRACE_INDENTATION_MAX = 40;
inline constexpr std::size_t TRACE_LIMITE_LIGNE = 10000;  // data stops past this
inline constexpr std::size_t TRACE_LARGEUR_BLOC = 100;    // data per block line

// Sets the trace file; null or empty switches tracing off. A name resets the
// indentation to 0 and appends the banner
// "\r\n==================== DEBUT TRACE - dd/mm/yyyy hh:mm:ss - (N)\r\n".
void TRACE_ouvre(const char* nom);
// Indentation + 2 while below 40 / - 2 while at least 2.
void TRACE_indente();
void TRACE_desindente();

// "<indent><label> - <texte> - (N)\r\n", N = tenths of a second elapsed.
void TRACE_ligne(const char* label, const char* texte);
// "<indent><label> : <valeur>\r\n"
void TRACE_valeur(const char* label, long valeur);
// "<indent><label> (<len>) : <texte>\r\n"; bytes below 0x20 or from 0x7F up
// as "[%02X]"; null text as "null".
void TRACE_texte(const char* label, const char* texte);
// "<indent><label> (<n>) : XX XX ...\r\n"
void TRACE_hexa(const char* label, const void* donnees, int n);
// "<indent><label> (<n>) :\r\n" then the data in lines of 100 characters,
// each starting with the indentation, special bytes bracketed.
void TRACE_bloc(const char* label, const void* donnees, int n);

// Current trace state (tests).
const char* TRACE_nom();
int TRACE_indentation();

// smx: the XML-driven health-insurance mail library (the older variant of
// smxapi). One export, orvane, runs the requests of an XML text: send a B2
// or DR file (Envoi), collect the POP3 box (Reception), the library version
// (Version), refresh the revocation list (LireCRL), fetch a fund's
// certificate (RecupCertif). Its configuration "paramgene.xml", its local
// certificate directory "annuaire.xml" and the revocation list "revok.crl"
// live in the library's own directory, which is the current directory
// during the call. No TLS (the oldest build).
#pragma once

#define SMX_API extern "C" __attribute__((visibility("default")))

// Room of the caller's error text ("%s - %s", 255 characters in all).
inline constexpr int SMX_TAILLE_ERREUR = 256;

// 0 every request handled; -1 nothing handled (response emptied); -2 an
// error after at least one request (the response so far is written).
SMX_API int orvane(const char* requete, char* reponse, int taille_reponse, char* erreur);

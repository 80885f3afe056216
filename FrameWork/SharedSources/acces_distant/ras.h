// Dial-up connection before a TCP exchange, through the ppp tools of the
// machine: "pon <entry>" brings up the connection described by the peers
// file /etc/ppp/peers/<entry> (pppd waits until the link is up, option
// updetach), "poff <entry>" takes it down. Where ppp is not installed,
// dialling is not available: the calls fail with Err_Ras_Indisponible in
// the error log. One connection per process.
//
// The user name and password of the call reach pppd through an options file
// readable by this user only, removed once pppd has read it; never on a
// command line. Entry names are peers file names: letters, digits, '.', '_'
// and '-', not beginning with '.' or '-'.
#pragma once

// Paths of the two tools; null or empty: searched in /usr/bin, /usr/sbin,
// /bin and /sbin. Forgets a previous look-up.
void RAS_outils(const char* pon, const char* poff);
// Finds the tools once; 0, or -1 when either is missing.
int RAS_charge();
// Dials the entry and waits until the link is up (at most RAS_DELAI_APPEL
// seconds). 0, or -1 when dialling is not available, a connection is already
// up, the entry name is refused or the call fails (a half-made connection is
// taken down).
int RAS_appelle(const char* entry, const char* user, const char* password);
// Takes the connection down; 0, or -1 when the tools are not loaded, no
// connection is up or poff fails.
int RAS_raccroche();
// Forgets everything (tests).
void RAS_reinitialise();

inline constexpr int RAS_DELAI_APPEL = 120;

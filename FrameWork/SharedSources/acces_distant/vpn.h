// VPN tunnel before a TCP exchange, through the VPN client library loaded at
// run time: the file vpnapi.so of the library directory (LIB_repertoire,
// RepBin), loaded on first use and kept for the process; its 22 entry points
// are resolved by name (platform/vpnapi/vpnapi.h). One tunnel per process,
// one thread: the library's callbacks run inside vpn_process_events.
//
// Failures trace the failing library call and its return code in the
// protocol trace; the password is never traced.
#pragma once

#include <cstddef>

// Opens the tunnel of a profile with a user name and password. wait = 1:
// returns when the tunnel is up or has failed; any other value: once the
// connection is requested. 0, or -1 with a text in error: "Erreur Init VPN."
// when the library refuses its initialisation, else the text of Err_Vpn_Err.
// A failed opening always releases the channel; a library that cannot be
// loaded whole is unloaded again.
int VPN_appelle(const char* profile, const char* user, const char* password, char* error,
                size_t error_size, int wait);
// Disconnects (then waits 4 seconds for the tunnel to go down), releases the
// channel and the library's state. -1 when the library was never loaded, else 0.
int VPN_deconnecte();

// Steps of VPN_appelle: load the library (0 or -1), resolve its entry
// points (0 or -1, library unloaded), set up the API and the channel (0 or -1).
int initialise_vpn();
int charge_vpn_api(void* module);
int init_vpn_api();

// 1 when the library is loaded (tests).
int VPN_charge();
// Unloads the library and clears every state (tests; programs keep it).
void VPN_reinitialise();

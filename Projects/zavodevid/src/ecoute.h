// The socket thread of the PeSIT server: one epoll loop over the listening
// socket, the accepted connections (TLS handshakes included) and the stop
// event. All protocol and database work runs on it.
#pragma once

#include <openssl/types.h>

struct DemarrageEcoute {
  int port = 0;
  SSL_CTX* tls = nullptr;  // TLS on every connection when set (owned by the caller)
};

// Thread routine (argument: a DemarrageEcoute that outlives it). Returns
// -1 when the port cannot be bound (logged), else 0 once a stop was asked:
// every connection is then reset and closed.
int boucle_ecoute(void* argument);
// Asks the loop to end (within a second).
void demande_arret_ecoute();
// Makes the stop event anew (before the thread starts).
int prepare_arret_ecoute();

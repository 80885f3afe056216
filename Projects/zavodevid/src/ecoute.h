// The socket thread of the PeSIT server: one epoll loop over the listening
// socket, the accepted connections (TLS handshakes included), the stop
// event and the wake-ups of the sending threads. All protocol and database
// work runs on it. It never waits on a peer: answers and served data are
// queued per connection (bounded) and written when the socket takes them;
// a peer whose output is full is not read until it takes some. Time-outs
// and connection caps come from LimitesServeur.
#pragma once

#include <openssl/types.h>

#include "serveur.h"

struct DemarrageEcoute {
  int port = 0;
  SSL_CTX* tls = nullptr;  // TLS on every connection when set (owned by the caller)
  LimitesServeur limites;
};

// Thread routine (argument: a DemarrageEcoute that outlives it). Returns
// -1 when the port cannot be bound (logged), else 0 once a stop was asked:
// every connection is then reset and closed.
int boucle_ecoute(void* argument);
// Asks the loop to end (within a second).
void demande_arret_ecoute();
// Makes the stop event anew (before the thread starts).
int prepare_arret_ecoute();

// The socket thread of the PeSIT server: one epoll loop over the listening
// socket, the accepted connections (TLS handshakes included), the stop
// event and the wake-ups of the sending threads. All protocol and database
// work runs on it. It never waits on a peer: answers and served data are
// queued per connection (bounded) and written when the socket takes them;
// a peer whose output is full is not read until it takes some. Time-outs
// and connection caps come from LimitesServeur.
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <string>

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

// A peer's address as text (an IPv4 address mapped in IPv6 as IPv4).
std::string adresse_pair(const sockaddr_storage& a);
// The sender a peer counts for in the shares per address: its IPv4
// address, or the /64 prefix of its IPv6 address (one host is usually
// given a whole /64).
std::string cle_adresse(const sockaddr_storage& a);

// Wake-ups between the services of one database on one host.
//
// A service idle between its checks of the database can be woken by another
// that has just committed work for it, instead of finding that work at its
// next check. The checks stay as they are: a wake-up that is lost, or that
// cannot reach the service (another host, its box not open), only leaves
// the service to its next check. A wake-up carries nothing: what to do is
// always read from the database.
//
// The box of a service is a local datagram socket in the abstract
// namespace, named after the database the services share (host, port,
// socket and name of the connection text of the configuration) and the
// service's own name. Only wake-ups sent by processes of the same user
// count; others are read and dropped.
#pragma once

#include <cstdint>
#include <string>

// Box names of the services that wake one another.
inline constexpr const char* REVEIL_ORCHESTRATEUR = "vuvido";
// The engine of a process number.
std::string reveil_moteur(int num_proc);

// Opens this process's box under `service` (one box per process; a second
// call closes the first). false when it cannot be opened (the name is
// taken, no socket): the waits are then plain sleeps.
bool ouvre_reveil(const std::string& service);
void ferme_reveil();

// Waits up to ms milliseconds, less when a wake-up arrives (true). Every
// wake-up that came meanwhile is taken by it. Without an open box, or with
// the test clock's sleeps, a plain TPS_dort_ms (false).
bool attend_reveil(int64_t ms);

// Wakes `service` when its box is open on this host. Never blocks; a
// failure is ignored.
void reveille(const std::string& service);

// The socket name behind a box (tests): a zero byte, then text.
std::string nom_boite_reveil(const std::string& service);

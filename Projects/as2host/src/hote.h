// AS2 server host: start-up (configuration, database, PROCESSUS row), the
// interpreter thread that runs the AS2 server package, and the stop.
//
// The package (libas2, beside the program) is started by
//   import libas2
//   main_thread = libas2.start_server(nom, rep)
// in the interpreter's main module, nom and rep (the program's name and
// directory) being set there as values first. The package polls
// _as2host.arret() (ten times a second) and, when it turns true, closes its
// listeners and drops every connection; finalising the interpreter then
// waits for its threads (a message being stored is stored first).
#pragma once

// Version written to PROCESSUS.PRO_VERSION.
inline constexpr const char* VERSION_AS2HOST = "6.1.4";

int init_as2host(int argc, char** argv);
// Starts the interpreter thread on the first call; then 0 while it runs,
// 1 once it has ended (the service stops).
int execute_as2host();
// Asks the package to stop, waits for the interpreter thread, writes
// PRO_DATE_END and disconnects.
int fin_as2host();
const char* description_as2host();

// Services manager: starts the system's other services in the order of its
// configuration file, section [Services]:
//   Nombre=<count>
//   Service1=<part of a service name>  ...  Service<count>=...
// Each text names the first installed service whose name contains it
// (compared in lower case). The manager uses no database.
#pragma once

#include <string>
#include <vector>

// Service hooks.
int init_gestionnaire(int argc, char** argv);
// First call: starts every configured service in order, waiting for each
// to run. An entry that names no installed service is logged and passed
// over; a service that does not run is logged and stops the pass, which
// then ends the manager with an error exit (-2). After a pass that started
// them all, each call waits 5 s (less when a stop is asked) and starts
// again each service of the table that ended in failure (service_en_echec:
// a service of the process back end; systemd starts its units again
// itself), with an error-log line naming it. A service an operator or a
// purge stopped is not started again. Returns 0.
int execute_gestionnaire();
int fin_gestionnaire();
const char* description_gestionnaire();

// The service table read by the start-up hook: one entry per configured
// service, the installed name in lower case, or empty when none matched.
const std::vector<std::string>& services_gestionnaire();

// The embedded Python interpreter of the orchestrator and the call of the
// configured web-service address.
//
// The call runs in a thread of its own with a socket time-out, so that a
// server that never answers cannot hold the pass; while one call is still
// running, a new one is not started. The address reaches the interpreter
// as a value of the script's namespace, never as a piece of its text.
#pragma once

// Starts the interpreter: [General] RepPython (when set) is its home, and
// the archive RepPython/NomPythonZip (default "python26.zip"), when it
// exists, comes first in its module path. 0, or -1 after logging.
int init_python();
// Finishes the interpreter. When a call is still running after a short
// wait, the interpreter is left to the end of the process.
void fin_python();
// Calls the address (an HTTP GET whose answer is ignored) without waiting
// for it; every failure is ignored. Does nothing without an interpreter.
void appel_url(const char* adresse);

// Seconds given to one call (socket time-out), default 30.
void fixe_delai_appel_url(int secondes);
// Calls asked since the last reset (made or skipped), tests.
int nb_appels_url();
// Waits at most ms milliseconds for the running call; true when none runs.
bool attend_appel_url(int ms);
void reset_appels_url();

// Directory sender: scans one directory and sends each matching file by
// PeSIT over TCP to one fixed partner through the line client library
// zqet5.so, loaded at run time; sent files are deleted, files that cannot be
// sent are moved to an error directory. No database.
//
// Settings: the program's .cnf, sections [General] (RepLog), [Repertoire]
// and [PeSIT]. Logs: <program>_activite.log in the working directory, and
// <RepLog>/<program>-<YYYYMMDD>.log for errors and transfers.
#pragma once

#include <string>

// Service hooks.
int init_dirpush(int argc, char** argv);
int cycle_dirpush();
int fin_dirpush();
const char* description_dirpush();

// One scan: the first matching plain file that no process holds open for
// writing (a file still being written is left for a later scan). 1 found
// (its path and name set), 0 none, -1 the directory cannot be listed.
int scan_dirpush(std::string& chemin, std::string& nom);
// Sends one file, at most 10 attempts, and deletes it, or parks it in the
// error directory. 0, or -1 for an error that ends the service.
int envoi_dirpush(const std::string& chemin, const std::string& nom);

// Back to the start state (tests): settings forgotten, no scan run yet.
void reset_dirpush();

// Frame of the console programs (the X.400 spooler, the HPRIM Net test
// driver): not services, they are started with arguments by another
// program, which watches them through two marker files in their working
// directory. The frame reads <program directory>/<program>.cnf ([General]
// FicLocalisation, RepLog, RepTmp), loads the texts, fixes the error log and
// the trace path, makes RepTmp current, writes <program>.run there, calls the
// program's hooks and removes <program>.run and <program>.stp at the end.
#pragma once

#include <functional>
#include <string>

struct CrochetsConsole {
  // 0 to go on; any other value ends the program with that exit code.
  std::function<int(int argc, char** argv)> init;
  // 0 to be called again; any other value ends the loop and is the exit code.
  std::function<int()> cycle;
  // Called after the loop (not when init failed).
  std::function<void()> fin;
};

// Runs the program; returns its exit code (-1 when the localisation file
// cannot be read or the run marker cannot be created: the process then ends
// with 255).
int console_main(int argc, char** argv, const CrochetsConsole& crochets);

namespace console {
// 1 when the stop marker exists, else 0.
int arret_demande();
}  // namespace console

// Paths fixed by console_main: <RepLog>/<program>.dbg for the trace
// functions, and the two markers.
const std::string& console_chemin_dbg();
const std::string& console_marqueur_marche();
const std::string& console_marqueur_arret();

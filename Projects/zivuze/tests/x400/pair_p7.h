// The P7 store over OSI (pair_p7_osi.py) for the tests run through the real
// spooler: started once for the program, its traffic captured, its
// mailboxes kept from one session to the next.
#pragma once

#ifdef OSISPOOL_PROGRAMME
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "mailservers.h"
#include "testsupport.h"

struct PairP7 {
  hubtest::TempDir dossier{"pairp7"};
  hubtest::ChildProcess processus;
  int port = 0;
  PairP7() {
    hubtest::write_file(dossier / "journal", "");
    processus = hubtest::ChildProcess({"/usr/bin/python3", PAIR_P7_OSI, (dossier / "port").string(),
                                       (dossier / "journal").string(), (dossier / "capture.pcap").string()},
                                      dossier / "log");
    for (int i = 0; i < 1000 && !std::filesystem::exists(dossier / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::atoi(hubtest::read_file(dossier / "port").c_str());
  }
  std::string journal() const { return hubtest::read_file(dossier / "journal"); }
  // The spooler's settings (parametres_p7, which the end-to-end tests do
  // not see) that reach this store over TCP.
  template <class Parametres>
  Parametres parametres() const {
    Parametres p;
    p.modepad = "T";
    p.padtrans = "O";
    p.adresseip = "127.0.0.1";
    p.portip = std::to_string(port);
    p.tsap = "TP7";
    p.ssap = "SP7";
    p.psap = "PP7";
    return p;
  }
};

// One for every test file of the program.
inline PairP7& pair_p7() {
  static PairP7 p;
  return p;
}
#endif

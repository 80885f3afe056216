// The virtual ETEBAC 5 card for the tests of the programs that load
// zqet5.so: a private pcscd with the vpcd reader on a free port (its socket
// in a folder of its own, PCSCLITE_CSOCK_NAME set for this process and its
// children), the card material made by carte_et5.py, and the card (vicc)
// put in and pulled out. Tests using it still take the CTest RESOURCE_LOCK
// pcscd.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace carte_virtuelle {

inline const std::string LECTEUR = "Virtual PCD 00 00";
inline const std::string CODE_PORTEUR = "1234";

// pcscd with the virtual reader, once per program.
struct Pcscd {
  hubtest::TempDir dossier{"et5carte"};
  pid_t pcscd = -1;
  int port = 0;
  Pcscd();
  ~Pcscd();
  // The daemon answers and lists the virtual reader.
  static bool pret();
  // The reader shows a card (or none) within 10 s.
  static bool attend_etat(bool presente);

 private:
  bool demarre();
  void arrete();
};
Pcscd& pcscd();

// A card (carte_et5.py options) in the reader for the life of the object.
class Vicc {
 public:
  explicit Vicc(const std::vector<std::string>& options = {});
  ~Vicc();
  Vicc(const Vicc&) = delete;
  Vicc& operator=(const Vicc&) = delete;
  bool presente() const { return presente_; }
  std::string journal() const;

 private:
  static bool attend_reponse();
  pid_t pid_ = -1;
  bool presente_ = false;
};

}  // namespace carte_virtuelle

// Values read once per pass.
#include "memo_passe.h"

namespace {

struct EtatMemo {
  int profondeur = 0;
  uint64_t generation = 0;
};

EtatMemo& etat() {
  static EtatMemo e;
  return e;
}

}  // namespace

MemoPasse::MemoPasse() {
  if (etat().profondeur++ == 0) ++etat().generation;
}

MemoPasse::~MemoPasse() { --etat().profondeur; }

bool memo_actif() { return etat().profondeur > 0; }
uint64_t memo_generation() { return etat().generation; }

// Configuration values kept between passes.
#include "memo_passe.h"

#include <optional>

#include "sql.h"

namespace {

struct EtatMemo {
  int profondeur = 0;
  uint64_t generation = 0;
  int64_t version = -1;
  uint64_t epoque = 1;
  std::optional<int64_t> donnee;  // given by the check before the pass
};

EtatMemo& etat() {
  static EtatMemo e;
  return e;
}

}  // namespace

MemoPasse::MemoPasse() {
  EtatMemo& e = etat();
  if (e.profondeur++ != 0) return;
  ++e.generation;
  e.version = e.donnee ? *e.donnee : version_configuration();
  e.donnee.reset();
  if (e.version < 0) ++e.epoque;
}

MemoPasse::~MemoPasse() { --etat().profondeur; }

bool memo_actif() { return etat().profondeur > 0; }
uint64_t memo_generation() { return etat().generation; }
int64_t memo_version() { return etat().version; }
uint64_t memo_epoque() { return etat().epoque; }

void fixe_version_configuration(int64_t version) { etat().donnee = version < 0 ? -1 : version; }

void oublie_version_configuration() {
  etat().donnee.reset();
  etat().version = -1;
  ++etat().epoque;
}

// Values read once per pass. What the routing and the schedules read about
// the configuration (flux and step settings, next steps, formats, log
// settings, partners, parameter rows) does not change while a pass runs:
// inside a pass (a MemoPasse alive) each is read from the database once and
// kept until the pass ends; outside a pass nothing is kept and every read
// goes to the database.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

// Marks a pass for as long as it lives (nested ones share the outer pass).
class MemoPasse {
 public:
  MemoPasse();
  ~MemoPasse();
  MemoPasse(const MemoPasse&) = delete;
  MemoPasse& operator=(const MemoPasse&) = delete;
};

// True inside a pass; the number of the current pass (changes with each).
bool memo_actif();
uint64_t memo_generation();

// One kept value per key, emptied when a new pass begins.
template <class Cle, class Valeur>
class Memo {
 public:
  // The kept value, or null (outside a pass, or not read yet).
  const Valeur* cherche(const Cle& cle) {
    if (!a_jour()) return nullptr;
    auto it = valeurs_.find(cle);
    return it == valeurs_.end() ? nullptr : &it->second;
  }
  // Keeps a value read from the database (nothing outside a pass).
  void garde(const Cle& cle, Valeur valeur) {
    if (a_jour()) valeurs_[cle] = std::move(valeur);
  }

 private:
  bool a_jour() {
    if (!memo_actif()) return false;
    if (generation_ != memo_generation()) {
      valeurs_.clear();
      generation_ = memo_generation();
    }
    return true;
  }
  std::map<Cle, Valeur> valeurs_;
  uint64_t generation_ = 0;
};

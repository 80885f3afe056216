// Configuration values kept between passes. What the routing and the
// schedules read about the configuration (flux and step settings, next
// steps, formats, log settings, partners, parameter rows) is read from the
// database once and kept while the configuration stamp (VERSION_CONFIG)
// keeps the value read at the start of the pass: a change made between two
// passes is seen by the next one, never in the middle of a pass. When the
// stamp cannot be read, the values are kept for the pass only. Outside a
// pass nothing is kept and every read goes to the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

// Marks a pass for as long as it lives (nested ones share the outer pass).
// The outer one takes the stamp given by fixe_version_configuration since
// the last pass, else reads it.
class MemoPasse {
 public:
  MemoPasse();
  ~MemoPasse();
  MemoPasse(const MemoPasse&) = delete;
  MemoPasse& operator=(const MemoPasse&) = delete;
};

// True inside a pass; the number of the current pass (changes with each);
// the stamp of the current pass (-1: not read, values kept for the pass).
bool memo_actif();
uint64_t memo_generation();
int64_t memo_version();
// Changes when every kept value must go: a stamp that could not be read,
// a stamp forgotten.
uint64_t memo_epoque();
// The stamp read by a statement made just before the pass (the wake-up
// check): the next pass takes it instead of reading it.
void fixe_version_configuration(int64_t version);
// Forgets the stamp given and the one of the last pass (tests, start).
void oublie_version_configuration();

// The most values a Memo keeps.
constexpr std::size_t NB_MAX_MEMO = 10000;

// How long a Memo keeps its values.
enum class DureeMemo { configuration, passe };

// One kept value per key; emptied when the stamp moves (or, for values
// that the stamp does not cover, at every pass).
template <class Cle, class Valeur>
class Memo {
 public:
  explicit Memo(DureeMemo duree = DureeMemo::configuration) : duree_(duree) {}
  // The kept value, or null (outside a pass, or not read yet).
  const Valeur* cherche(const Cle& cle) {
    if (!a_jour()) return nullptr;
    auto it = valeurs_.find(cle);
    return it == valeurs_.end() ? nullptr : &it->second;
  }
  // Keeps a value read from the database (nothing outside a pass).
  void garde(const Cle& cle, Valeur valeur) {
    if (!a_jour()) return;
    // Keys come from files too (identifiers, formats): past the bound a
    // new one is not kept, and the next pass starts afresh.
    if (valeurs_.size() >= NB_MAX_MEMO && !valeurs_.count(cle)) return;
    valeurs_[cle] = std::move(valeur);
  }
  std::size_t taille() const { return valeurs_.size(); }

 private:
  bool a_jour() {
    if (!memo_actif()) return false;
    const int64_t v = duree_ == DureeMemo::configuration ? memo_version() : -1;
    const uint64_t g = memo_generation();
    const bool garde = epoque_ == memo_epoque() &&
                       (v >= 0 ? v == version_ : version_ == -1 && g == generation_);
    if (!garde || (g != generation_ && valeurs_.size() >= NB_MAX_MEMO)) valeurs_.clear();
    version_ = v;
    generation_ = g;
    epoque_ = memo_epoque();
    return true;
  }
  DureeMemo duree_;
  std::map<Cle, Valeur> valeurs_;
  int64_t version_ = -2;
  uint64_t generation_ = 0;
  uint64_t epoque_ = 0;
};

/*
 * Timers and deferred calls enter their owner's Pile as raw pointers, and their state field or
 * flag says which list holds them. Each tick or queue run takes an entry off its list before
 * calling its function, so the callee may arm, cancel or destroy it. Selector paths share a
 * counted tree.
 */
#include "pile.h"

#include <algorithm>

void Minuterie::arme(std::function<void()> fonction, int secondes) {
  fonction_ = std::move(fonction);
  if (etat_ == Etat::active && secondes_ > 0) {
    secondes_ = secondes;
    return;
  }
  annule();
  secondes_ = secondes;
  etat_ = Etat::active;
  pile_->actives_.push_front(this);
}

void Minuterie::annule() {
  if (etat_ == Etat::active) pile_->actives_.remove(this);
  if (etat_ == Etat::expiree) pile_->expirees_.remove(this);
  etat_ = Etat::arretee;
}

void AppelDiffere::demande(std::function<void()> fonction) {
  annule();
  fonction_ = std::move(fonction);
  en_file_ = true;
  pile_->differes_.push_front(this);
  pile_->encore_differes_ = true;
}

void AppelDiffere::annule() {
  if (en_file_) pile_->differes_.remove(this);
  en_file_ = false;
}

Pile::~Pile() {
  // Owners may outlive the Pile: once marked stopped, their later annule() no longer touches its
  // lists.
  for (Minuterie* m : actives_) m->etat_ = Minuterie::Etat::arretee;
  for (Minuterie* m : expirees_) m->etat_ = Minuterie::Etat::arretee;
  for (AppelDiffere* a : differes_) a->en_file_ = false;
}

void Pile::top_seconde() {
  for (auto it = actives_.begin(); it != actives_.end();) {
    Minuterie* m = *it;
    // Armed with 2, a timer expires on the second tick; with 0 or less, on the next one.
    if (--m->secondes_ <= 0) {
      m->secondes_ = 0;
      m->etat_ = Minuterie::Etat::expiree;
      it = actives_.erase(it);
      expirees_.push_back(m);
    } else {
      ++it;
    }
  }
  // A called function may cancel or destroy timers still in the list.
  while (!expirees_.empty()) {
    Minuterie* m = expirees_.front();
    expirees_.pop_front();
    m->etat_ = Minuterie::Etat::arretee;
    // Copied because the call may rearm or destroy m, which would replace the running function.
    auto f = m->fonction_;
    if (f) f();
  }
}

bool Pile::execute_differes() {
  encore_differes_ = false;
  while (!differes_.empty()) {
    AppelDiffere* a = differes_.front();
    differes_.pop_front();
    a->en_file_ = false;
    auto f = std::move(a->fonction_);
    if (f) f();
    // A call that requeues itself lands in front and would run again at once, without end; older
    // calls wait for the next run.
    if (encore_differes_) return true;
  }
  return false;
}

PointAcces* Pile::trouve_adresse(const std::list<std::string>& selecteurs) {
  PointAcces* p = &adresses_;
  for (const std::string& s : selecteurs) {
    std::string sel = s.substr(0, 32);
    auto it = std::find_if(p->enfants.begin(), p->enfants.end(),
                           [&](const auto& e) { return e->selecteur == sel; });
    if (it == p->enfants.end()) {
      auto e = std::make_unique<PointAcces>();
      e->selecteur = sel;
      e->parent = p;
      p->enfants.push_front(std::move(e));
      it = p->enfants.begin();
    }
    p = it->get();
  }
  // Only the path's last record is counted; those above it are held by their children.
  ++p->references;
  return p;
}

void Pile::libere_adresse(PointAcces* p) {
  if (!p) return;
  --p->references;
  // Releasing the sole reference to A/B frees B, then A if uncounted and childless; the root has
  // no parent and stays.
  while (p && p->parent && p->references <= 0 && p->enfants.empty()) {
    PointAcces* parent = p->parent;
    parent->enfants.remove_if([p](const auto& e) { return e.get() == p; });
    p = parent;
  }
}

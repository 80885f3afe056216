#include "sortie.h"

namespace {
// Bytes handed to one write: several small messages go out in one call.
constexpr std::size_t TAILLE_LOT = 64 * 1024;
// Batches written for one connection at one call: a fast peer fed by a
// fast sending thread does not keep the socket thread from the others.
constexpr int LOTS_PAR_APPEL = 4;
// A waiting sending thread looks at its stop flag at least this often, even
// if a wake-up were missed.
constexpr auto TRANCHE_ATTENTE = std::chrono::milliseconds(200);
}  // namespace

SortieConnexion::SortieConnexion(std::size_t limite, std::function<void()> signale)
    : limite_(limite), signale_(std::move(signale)) {
  attente_depuis_ = derniere_ecriture_ = Horloge::now();
}

bool SortieConnexion::depose(std::string message) {
  std::lock_guard<std::mutex> l(verrou_);
  if (ferme_) return false;
  if (message.empty()) return true;
  if (octets_ == 0) attente_depuis_ = Horloge::now();
  octets_ += message.size();
  file_.push_back(std::move(message));
  return true;
}

bool SortieConnexion::depose_en_attente(std::string message, const std::atomic<bool>& arret) {
  bool etait_vide = false;
  {
    std::unique_lock<std::mutex> l(verrou_);
    while (!ferme_ && !arret && octets_ >= limite_) place_.wait_for(l, TRANCHE_ATTENTE);
    if (ferme_ || arret) return false;
    if (message.empty()) return true;
    etait_vide = octets_ == 0;
    if (etait_vide) attente_depuis_ = Horloge::now();
    octets_ += message.size();
    file_.push_back(std::move(message));
  }
  if (etait_vide && signale_) signale_();
  return true;
}

bool SortieConnexion::attend_vide(const std::atomic<bool>& arret) {
  std::unique_lock<std::mutex> l(verrou_);
  while (!ferme_ && !arret && octets_ != 0) place_.wait_for(l, TRANCHE_ATTENTE);
  return !ferme_ && !arret;
}

void SortieConnexion::reveille() {
  // Taking the lock orders the waker's flag before the waiter's next look.
  { std::lock_guard<std::mutex> l(verrou_); }
  place_.notify_all();
}

void SortieConnexion::ferme() {
  {
    std::lock_guard<std::mutex> l(verrou_);
    ferme_ = true;
  }
  place_.notify_all();
}

bool SortieConnexion::pleine() const {
  std::lock_guard<std::mutex> l(verrou_);
  return octets_ >= limite_;
}

bool SortieConnexion::vide() const {
  std::lock_guard<std::mutex> l(verrou_);
  return octets_ == 0;
}

std::size_t SortieConnexion::octets() const {
  std::lock_guard<std::mutex> l(verrou_);
  return octets_;
}

SortieConnexion::Horloge::time_point SortieConnexion::attente_depuis() const {
  std::lock_guard<std::mutex> l(verrou_);
  return attente_depuis_;
}

SortieConnexion::Horloge::time_point SortieConnexion::derniere_ecriture() const {
  std::lock_guard<std::mutex> l(verrou_);
  return derniere_ecriture_;
}

void SortieConnexion::remplit_lot() {
  lot_.clear();
  lot_fait_ = 0;
  while (!file_.empty() && lot_.size() < TAILLE_LOT) {
    if (lot_.empty() && file_.front().size() >= TAILLE_LOT) {
      lot_.swap(file_.front());
    } else {
      lot_ += file_.front();
    }
    file_.pop_front();
  }
}

int SortieConnexion::ecrit(const std::function<long(const char*, std::size_t)>& envoie) {
  for (int lots = 0;;) {
    if (lot_fait_ == lot_.size()) {
      std::lock_guard<std::mutex> l(verrou_);
      if (lots++ == LOTS_PAR_APPEL) return file_.empty() ? 0 : 1;
      remplit_lot();
      if (lot_.empty()) return 0;
    }
    // The peer is written outside the lock: a sending thread may queue
    // meanwhile.
    const long n = envoie(lot_.data() + lot_fait_, lot_.size() - lot_fait_);
    if (n < 0) return -1;
    if (n == 0) return 1;
    lot_fait_ += static_cast<std::size_t>(n);
    {
      std::lock_guard<std::mutex> l(verrou_);
      octets_ -= static_cast<std::size_t>(n);
      derniere_ecriture_ = attente_depuis_ = Horloge::now();
    }
    place_.notify_all();
  }
}

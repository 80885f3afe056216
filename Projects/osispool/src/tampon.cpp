/*
 * Keeps protocol data as a queue of windows on reference-counted blocks, so that layers can split,
 * share and prefix units without copying the payload. Bytes are copied when they enter through
 * ajoute() or prefixe() and when they leave through lit() or texte(); cutting and extracting only
 * set window bounds. CurseurChaine walks the same segments by index, so the chain must outlive it
 * and stay unchanged meanwhile.
 */
#include "tampon.h"

#include <algorithm>
#include <cstring>

Chaine Chaine::de(const void* octets, size_t n) {
  Chaine c;
  c.ajoute(octets, n);
  return c;
}

size_t Chaine::longueur() const {
  size_t n = 0;
  for (const Segment& s : segments_) n += s.taille();
  return n;
}

void Chaine::nettoie() {
  while (!segments_.empty() && segments_.front().taille() == 0) segments_.pop_front();
}

bool Chaine::lit(void* destination, size_t n) {
  // Checked for the whole request first, so a failed read takes nothing and the loop can use
  // front() without testing for an empty chain.
  if (longueur() < n) return false;
  auto* d = static_cast<uint8_t*>(destination);
  while (n > 0) {
    Segment& s = segments_.front();
    size_t k = std::min(n, s.taille());
    if (d) {
      std::memcpy(d, s.bloc->data() + s.lecture, k);
      d += k;
    }
    s.lecture += k;
    n -= k;
    nettoie();
  }
  nettoie();
  return true;
}

int Chaine::octet() {
  uint8_t o = 0;
  return lit(&o, 1) ? o : -1;
}

int Chaine::regarde(size_t i) const {
  for (const Segment& s : segments_) {
    // With segments of 3 and 5 bytes, offset 4 falls in the second at its byte 1.
    if (i < s.taille()) return (*s.bloc)[s.lecture + i];
    i -= s.taille();
  }
  return -1;
}

bool Chaine::tete_partagee() const {
  return !segments_.empty() && segments_.front().bloc.use_count() >= 2;
}

void Chaine::prefixe(const void* entete, size_t n) {
  if (n == 0) return;
  // A shared block is left alone, as another chain may be using the bytes before this window. With
  // lecture at 10, a 3-byte header moves it to 7.
  if (!segments_.empty() && !tete_partagee() && segments_.front().lecture >= n) {
    Segment& s = segments_.front();
    s.lecture -= n;
    std::memcpy(s.bloc->data() + s.lecture, entete, n);
    return;
  }
  Segment s;
  s.bloc = std::make_shared<std::vector<uint8_t>>(n + TAMPON_RESERVE_ENTETE);
  s.lecture = TAMPON_RESERVE_ENTETE;
  s.fin = s.lecture + n;
  std::memcpy(s.bloc->data() + s.lecture, entete, n);
  segments_.push_front(std::move(s));
}

void Chaine::ajoute(const void* octets, size_t n) {
  if (n == 0) return;
  Segment s;
  s.bloc = std::make_shared<std::vector<uint8_t>>(n);
  std::memcpy(s.bloc->data(), octets, n);
  s.fin = n;
  segments_.push_back(std::move(s));
}

void Chaine::ajoute(Chaine&& autre) {
  for (Segment& s : autre.segments_)
    if (s.taille() > 0) segments_.push_back(std::move(s));
  autre.segments_.clear();
}

Chaine Chaine::coupe(size_t n) {
  Chaine tete;
  while (n > 0 && !segments_.empty()) {
    Segment& s = segments_.front();
    size_t k = std::min(n, s.taille());
    // The copy shares the block, so a later prefixe() on either side of a split segment allocates
    // a new one. Cutting 4 from segments of 3 and 5 gives 3 and 1, and leaves 4.
    Segment part = s;
    part.fin = part.lecture + k;
    tete.segments_.push_back(part);
    s.lecture += k;
    n -= k;
    nettoie();
  }
  return tete;
}

std::string Chaine::texte() const {
  std::string t;
  t.reserve(longueur());
  for (const Segment& s : segments_)
    t.append(reinterpret_cast<const char*>(s.bloc->data() + s.lecture), s.taille());
  return t;
}

void CurseurChaine::avance_segment() {
  // A loop, so that empty segments are passed over too.
  while (segment_ < c_->segments_.size() && decalage_ >= c_->segments_[segment_].taille()) {
    decalage_ = 0;
    ++segment_;
  }
}

bool CurseurChaine::fini() const {
  // The offset applies to the current segment; later ones count in full.
  for (size_t s = segment_; s < c_->segments_.size(); ++s)
    if (c_->segments_[s].taille() > (s == segment_ ? decalage_ : 0)) return false;
  return true;
}

int CurseurChaine::octet() {
  avance_segment();
  if (segment_ >= c_->segments_.size()) return -1;
  const auto& s = c_->segments_[segment_];
  const int o = (*s.bloc)[s.lecture + decalage_];
  ++decalage_;
  ++position_;
  return o;
}

bool CurseurChaine::saute(size_t n) {
  while (n > 0) {
    avance_segment();
    if (segment_ >= c_->segments_.size()) return false;
    const size_t k = std::min(n, c_->segments_[segment_].taille() - decalage_);
    decalage_ += k;
    position_ += k;
    n -= k;
  }
  return true;
}

bool CurseurChaine::extrait(size_t n, Chaine& sortie) {
  sortie = Chaine();
  while (n > 0) {
    avance_segment();
    // On failure sortie holds what was left and the cursor stands at the end.
    if (segment_ >= c_->segments_.size()) return false;
    const auto& s = c_->segments_[segment_];
    const size_t k = std::min(n, s.taille() - decalage_);
    Chaine::Segment part = s;
    part.lecture = s.lecture + decalage_;
    part.fin = part.lecture + k;
    sortie.segments_.push_back(std::move(part));
    decalage_ += k;
    position_ += k;
    n -= k;
  }
  return true;
}

// Buffer chains that carry the protocol data units of the OSI stack: a list
// of segments, each a window (read position, end) on a block that several
// segments may share. Headers are prepended in place when the first block
// is ours alone and has room before its data; data are never copied to add
// a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// Room left before a header allocated for prepending, so that the layers
// below can prepend theirs in place.
inline constexpr size_t TAMPON_RESERVE_ENTETE = 10;

class Chaine {
 public:
  Chaine() = default;
  // One segment holding a copy of the bytes.
  static Chaine de(const void* octets, size_t n);
  static Chaine de(const std::string& s) { return de(s.data(), s.size()); }

  // Sum of the bytes held by the segments.
  size_t longueur() const;
  bool vide() const { return longueur() == 0; }
  // Copies n bytes into destination (skips them when null) and drops the
  // segments emptied; false, nothing taken, when fewer than n are held.
  bool lit(void* destination, size_t n);
  // The next byte taken, or -1 at the end.
  int octet();
  // The byte at offset i without taking it, or -1 past the end.
  int regarde(size_t i) const;
  // Puts n header bytes in front (in place when possible).
  void prefixe(const void* entete, size_t n);
  // Appends a segment holding a copy of the bytes.
  void ajoute(const void* octets, size_t n);
  // Moves the other chain's segments to the end of this one.
  void ajoute(Chaine&& autre);
  // The first n bytes as a new chain sharing the blocks, taken from this one.
  Chaine coupe(size_t n);
  // A chain that shares every block of this one.
  Chaine duplique() const { return *this; }
  // A copy of every byte.
  std::string texte() const;
  size_t segments() const { return segments_.size(); }
  // The first segment's block is shared with another segment.
  bool tete_partagee() const;

 private:
  friend class CurseurChaine;
  struct Segment {
    std::shared_ptr<std::vector<uint8_t>> bloc;
    size_t lecture = 0;
    size_t fin = 0;
    size_t taille() const { return fin - lecture; }
  };
  void nettoie();
  std::deque<Segment> segments_;
};

// Reads a chain from its start without taking anything from it, segment by
// segment; the contents it hands out share the chain's blocks.
class CurseurChaine {
 public:
  explicit CurseurChaine(const Chaine& c) : c_(&c) {}
  // The next byte, or -1 at the end.
  int octet();
  // Bytes read so far.
  size_t position() const { return position_; }
  bool fini() const;
  // Passes over n bytes; false (and at the end) when fewer are left.
  bool saute(size_t n);
  // The next n bytes as a chain sharing the blocks; false when fewer are left.
  bool extrait(size_t n, Chaine& sortie);

 private:
  void avance_segment();
  const Chaine* c_;
  size_t segment_ = 0;
  size_t decalage_ = 0;
  size_t position_ = 0;
};

// Records of the disk file: the four disk formats read and written through
// a buffer, the ASCII / EBCDIC translation, and the three compression types
// of the articles.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "chaines.h"
#include "zqet5_transfert.h"

namespace {

// Both the size of each disk read and the level at which ecrit flushes pending bytes.
constexpr std::size_t TAILLE_TAMPON = 64 * 1024;
// A decompressed record may not exceed what a 2-byte length can say.
constexpr std::size_t ENREGISTREMENT_MAX = 65535;
constexpr char REMPLISSAGE_REFERENCE = 0x40;

}  // namespace

// ---------------------------------------------------------------- disk file

FichierDisque& FichierDisque::operator=(FichierDisque&& autre) noexcept {
  // Self-assignment has to be skipped: ferme would close the very file being moved.
  if (this != &autre) {
    ferme();
    // With -1 left in autre, its ferme returns at once, so the descriptor keeps a single owner.
    fd_ = std::exchange(autre.fd_, -1);
    ecriture_ = autre.ecriture_;
    tampon_ = std::move(autre.tampon_);
    lu_ = autre.lu_;
    position_ = autre.position_;
  }
  return *this;
}

bool FichierDisque::ouvre_lecture(const std::string& chemin) {
  ferme();
  fd_ = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  ecriture_ = false;
  tampon_.clear();
  lu_ = 0;
  position_ = 0;
  return fd_ >= 0;
}

// An existing file is emptied at once. Mode 0600, owner only, counts just when the file is
// created.
bool FichierDisque::cree(const std::string& chemin) {
  ferme();
  fd_ = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ecriture_ = true;
  tampon_.clear();
  lu_ = 0;
  position_ = 0;
  return fd_ >= 0;
}

// write may take fewer bytes than asked, so the loop resumes at fait, and a call interrupted by a
// signal is retried.
bool FichierDisque::vide_tampon() {
  std::size_t fait = 0;
  while (fait < tampon_.size()) {
    ssize_t k = ::write(fd_, tampon_.data() + fait, tampon_.size() - fait);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    fait += static_cast<std::size_t>(k);
  }
  tampon_.clear();
  return true;
}

bool FichierDisque::ferme() {
  if (fd_ < 0) return true;
  // The flush comes before fsync, which can't cover bytes still in memory. close runs even after a
  // failure, so the descriptor is released while the result stays false.
  bool ok = !ecriture_ || vide_tampon();
  if (ecriture_ && ok) ok = ::fsync(fd_) == 0;
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  tampon_.clear();
  lu_ = 0;
  return ok;
}

bool FichierDisque::positionne(int64_t pos) {
  if (fd_ < 0 || pos < 0) return false;
  if (ecriture_) {
    // Pending bytes go out at the old offset first; the file is then cut to pos, or extended with
    // zeros if it was shorter.
    if (!vide_tampon() || ::ftruncate(fd_, pos) != 0) return false;
  }
  if (::lseek(fd_, pos, SEEK_SET) != pos) return false;
  tampon_.clear();
  lu_ = 0;
  position_ = pos;
  return true;
}

// Returns fewer than n bytes only at the end of the file, and -1 on a read error. With 10 bytes
// left in the buffer and n = 100, it copies 10, refills, then copies up to 90 more.
long FichierDisque::lit(char* out, std::size_t n) {
  std::size_t donne = 0;
  while (donne < n) {
    if (lu_ == tampon_.size()) {
      tampon_.resize(TAILLE_TAMPON);
      ssize_t k;
      do {
        k = ::read(fd_, tampon_.data(), TAILLE_TAMPON);
      } while (k < 0 && errno == EINTR);
      if (k < 0) {
        tampon_.clear();
        lu_ = 0;
        return -1;
      }
      tampon_.resize(static_cast<std::size_t>(k));
      lu_ = 0;
      if (k == 0) break;
    }
    std::size_t m = std::min(n - donne, tampon_.size() - lu_);
    std::copy_n(tampon_.data() + lu_, m, out + donne);
    lu_ += m;
    donne += m;
  }
  position_ += static_cast<int64_t>(donne);
  return static_cast<long>(donne);
}

// Spares the line formats a full lit call per byte; lit is used only when the buffer has run out.
// Returns 1, 0 at the end, or -1.
int FichierDisque::lit_octet(char* c) {
  if (lu_ < tampon_.size()) {
    *c = tampon_[lu_++];
    ++position_;
    return 1;
  }
  long k = lit(c, 1);
  return k < 0 ? -1 : static_cast<int>(k);
}

// True may only mean that the bytes are buffered: a disk error can surface at a later ecrit,
// positionne or ferme. position_ already counts the buffered bytes.
bool FichierDisque::ecrit(const char* octets, std::size_t n) {
  if (fd_ < 0) return false;
  tampon_.append(octets, n);
  position_ += static_cast<int64_t>(n);
  return tampon_.size() < TAILLE_TAMPON || vide_tampon();
}

// ---------------------------------------------------------------- records

int enregistrement_lit(FichierDisque& f, int format, int longueur_article, std::string& rec) {
  // Result: 0 for a record, 1 at the end of the file, otherwise the error code already passed to
  // pose_erreur.
  rec.clear();
  switch (format) {
    case FORMAT_FIXE: {
      if (longueur_article <= 0 || static_cast<std::size_t>(longueur_article) > ZQET5_ARTICLE_MAX) {
        pose_erreur(1204);
        return 1204;
      }
      rec.resize(static_cast<std::size_t>(longueur_article));
      long k = f.lit(rec.data(), rec.size());
      if (k < 0) {
        pose_erreur(1204);
        return 1204;
      }
      rec.resize(static_cast<std::size_t>(k));  // a short last record
      return k == 0 ? 1 : 0;
    }
    case FORMAT_VARIABLE: {
      unsigned char lg[2];
      long k = f.lit(reinterpret_cast<char*>(lg), 2);
      if (k < 0) {
        pose_erreur(1204);
        return 1204;
      }
      if (k < 2) return 1;
      // High byte first: 0x01 0x2C announces 300 bytes. A length of 0 is a valid empty record.
      const std::size_t n = static_cast<std::size_t>(lg[0] << 8 | lg[1]);
      // The announced length may exceed the article length by 8: with 300, up to 308 is accepted.
      if (static_cast<long>(n) > long{longueur_article} + 8 || n > ZQET5_ARTICLE_MAX) {
        pose_erreur(1206);
        return 1206;
      }
      rec.resize(n);
      k = f.lit(rec.data(), n);
      if (k < 0) {
        pose_erreur(1204);
        return 1204;
      }
      if (static_cast<std::size_t>(k) < n) {
        pose_erreur(1207);
        return 1207;
      }
      return 0;
    }
    case FORMAT_LF:
    case FORMAT_CRLF: {
      const std::size_t max =
          std::min<std::size_t>(static_cast<std::size_t>(std::max(longueur_article, 0)),
                                ZQET5_ARTICLE_MAX);
      bool cr = false;  // a CR waiting to know whether LF follows
      bool lu = false;
      for (;;) {
        char c;
        int k = f.lit_octet(&c);
        if (k < 0) {
          pose_erreur(1204);
          return 1204;
        }
        if (k == 0) {
          // A last line without its end of line is still a record.
          if (cr) rec += '\r';
          break;
        }
        lu = true;
        if (format == FORMAT_LF) {
          if (c == '\n') return 0;
        } else if (cr) {
          if (c == '\n') return 0;
          // The held CR proved to be data. "a\r\r\n" thus gives "a\r": the second CR takes over
          // the wait and the LF closes the record.
          rec += '\r';
          cr = c == '\r';
          if (!cr) rec += c;
        } else if (c == '\r') {
          cr = true;
          continue;
        } else {
          rec += c;
        }
        if (format == FORMAT_LF) rec += c;
        if (rec.size() > max) {
          pose_erreur(1204);
          return 1204;
        }
      }
      // A CR added at the end of the file left the loop before the size test above.
      if (rec.size() > max) {
        pose_erreur(1204);
        return 1204;
      }
      // An empty line has already returned 0 on its LF, so 1 means that not one byte was left.
      return lu ? 0 : 1;
    }
    default:
      pose_erreur(1204);
      return 1204;
  }
}

int enregistrement_ecrit(FichierDisque& f, int format, const std::string& rec) {
  bool ok = true;
  if (format == FORMAT_VARIABLE) {
    // Only 16 bits of the size are stored, so rec must not exceed 65535 bytes in this format.
    const char lg[2] = {static_cast<char>(rec.size() >> 8 & 0xFF), static_cast<char>(rec.size() & 0xFF)};
    ok = f.ecrit(lg, 2);
  }
  ok = ok && f.ecrit(rec.data(), rec.size());
  if (ok && format == FORMAT_LF) ok = f.ecrit("\n", 1);
  if (ok && format == FORMAT_CRLF) ok = f.ecrit("\r\n", 2);
  if (!ok) {
    pose_erreur(1304);
    return 1304;
  }
  return 0;
}

void enregistrement_convertit_envoi(int codage_disque, int codage_reseau, std::string& rec) {
  if (codage_disque == CODAGE_ASCII && codage_reseau == CODAGE_EBCDIC)
    STR_ascii_ebcdic(rec.data(), rec.size());
  else if (codage_disque == CODAGE_EBCDIC && codage_reseau == CODAGE_ASCII)
    STR_ebcdic_ascii(rec.data(), rec.size());
}

// Takes the same arguments as the sending side but translates the opposite way, from network to
// disk.
void enregistrement_convertit_reception(int codage_disque, int codage_reseau, std::string& rec) {
  if (codage_disque == CODAGE_ASCII && codage_reseau == CODAGE_EBCDIC)
    STR_ebcdic_ascii(rec.data(), rec.size());
  else if (codage_disque == CODAGE_EBCDIC && codage_reseau == CODAGE_ASCII)
    STR_ascii_ebcdic(rec.data(), rec.size());
}

// ---------------------------------------------------------------- compression

void Compression::retient(const std::string& rec) {
  // Only types 2 and 3 copy from the previous record, so the others keep no reference.
  if (type_ != 2 && type_ != 3) return;
  reference_ = rec;
  if (reference_.size() < static_cast<std::size_t>(std::max(longueur_, 0)))
    reference_.resize(static_cast<std::size_t>(longueur_), REMPLISSAGE_REFERENCE);
  reference_valide_ = true;
}

void Compression::compresse(const std::string& rec, std::string& article) {
  article.clear();
  const std::size_t n = rec.size();
  if (type_ == 0) {
    article = rec;
    return;
  }
  auto egal_ref = [&](std::size_t i) {
    return reference_valide_ && i < reference_.size() && rec[i] == reference_[i];
  };
  // Bytes equal to their successor from i, within at most max bytes.
  auto repetes = [&](std::size_t i, std::size_t max) {
    std::size_t q = 1;
    while (q < max && i + q < n && rec[i + q] == rec[i]) ++q;
    return q;
  };
  std::size_t i = 0;
  if (type_ == 1) {
    while (i < n) {
      const std::size_t l = std::min<std::size_t>(63, n - i);
      // A lone last byte has no successor to compare with, so it goes out as a literal of one.
      if (n - i == 1) {
        article += '\x01';
        article += rec[i];
        break;
      }
      // r counts the bytes before the next equal pair. "ABCCC" gives 02 A B, then 83 C on the next
      // turn.
      std::size_t r = 0;
      while (r < l - 1 && rec[i + r] != rec[i + r + 1]) ++r;
      if (r != 0) {
        article += static_cast<char>(r);
        article.append(rec, i, r);
        i += r;
        continue;
      }
      std::size_t q = 0;
      while (q < l - 1 && rec[i + q] == rec[i + q + 1]) ++q;
      article += static_cast<char>(0x80 + q + 1);
      article += rec[i];
      i += q + 1;
    }
  } else {
    while (i < n) {
      // Against reference "ABCD", "ABXD" becomes C2, 01 X, C1. Counts stop at 63 so that the three
      // code ranges never overlap.
      if (egal_ref(i)) {
        std::size_t k = 1;
        while (k < 63 && i + k < n && egal_ref(i + k)) ++k;
        article += static_cast<char>(0xC0 + k);
        i += k;
        continue;
      }
      if (type_ == 3) {
        std::size_t q = repetes(i, 63);
        if (q >= 3) {
          article += static_cast<char>(0x80 + q);
          article += rec[i];
          i += q;
          continue;
        }
      }
      std::size_t k = 1;
      while (k < 63 && i + k < n && !egal_ref(i + k) &&
             (type_ != 3 || repetes(i + k, 3) < 3))
        ++k;
      article += static_cast<char>(k);
      article.append(rec, i, k);
      i += k;
    }
  }
  // Must come last: until here the comparisons need the previous record.
  retient(rec);
}

int Compression::decompresse(const std::string& article, std::string& rec) {
  rec.clear();
  if (type_ == 0) {
    rec = article;
    return 0;
  }
  const auto* a = reinterpret_cast<const unsigned char*>(article.data());
  const std::size_t n = article.size();
  std::size_t i = 0;
  bool ko = false;
  while (i < n && !ko) {
    const unsigned c = a[i++];
    if (c >= 0x01 && c <= 0x3F) {
      ko = n - i < c;
      if (!ko) rec.append(article, i, c);
      i += c;
    } else if (c >= 0x81 && c <= 0xBF && (type_ == 1 || type_ == 3)) {
      ko = i >= n;
      if (!ko) rec.append(c - 0x80, static_cast<char>(a[i++]));
    } else if (c >= 0xC1 && (type_ == 2 || type_ == 3)) {
      const std::size_t k = c - 0xC0;
      // The copy starts at the offset rec has reached, so the reference must hold k bytes from
      // there.
      ko = !reference_valide_ || rec.size() + k > reference_.size();
      if (!ko) rec.append(reference_, rec.size(), k);
    } else {
      ko = true;
    }
    if (rec.size() > ENREGISTREMENT_MAX) ko = true;
  }
  if (ko) {
    pose_erreur(1307);
    return 1307;
  }
  // Reached only on success; a refused article leaves the previous reference in place.
  retient(rec);
  return 0;
}

// TEDECO file coder (see tedeco_codage.h).
#include "tedeco_codage.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "fichier.h"

namespace {

constexpr size_t TAILLE_BLOC_ENTREE = 512;
constexpr size_t TAILLE_BLOC_SORTIE = 1536;
// File reads and writes, apart from the coder's blocks.
constexpr size_t TAILLE_E_S = 64 * 1024;

// Output buffer handed to the sink once it holds `seuil` bytes or more.
class Tampon {
 public:
  explicit Tampon(size_t seuil) : seuil_(seuil) { octets_.reserve(TAILLE_BLOC_SORTIE + 8); }
  void ajoute(uint8_t o) { octets_.push_back(o); }
  void ajoute(const uint8_t* p, size_t n) { octets_.insert(octets_.end(), p, p + n); }
  // n more bytes at the end, for the caller to fill.
  uint8_t* etend(size_t n) {
    octets_.resize(octets_.size() + n);
    return octets_.data() + octets_.size() - n;
  }
  // Hands the block over when full; 0 or the sink's code.
  int verifie(TedSortie& s) { return octets_.size() >= seuil_ ? vide(s) : 0; }
  int vide(TedSortie& s) {
    if (octets_.empty()) return 0;
    const int r = s.ecrit(octets_.data(), octets_.size());
    octets_.clear();
    return r;
  }

 private:
  size_t seuil_;
  std::vector<uint8_t> octets_;
};

// ---------------------------------------------------------------- copy

class Copie : public TedCodeur {
 public:
  Copie() : tampon_(TAILLE_BLOC_SORTIE) {}
  int code(const uint8_t* bloc, size_t n, TedSortie& s) override {
    tampon_.ajoute(bloc, n);
    return tampon_.verifie(s);
  }
  int fin(TedSortie& s) override { return tampon_.vide(s); }

 private:
  Tampon tampon_;
};

// ---------------------------------------------------------------- "T"

constexpr size_t SEUIL_T = TAILLE_BLOC_SORTIE - 200;
constexpr int MAX_T = 127;

class CompacteurT : public TedCodeur {
 public:
  CompacteurT() : tampon_(SEUIL_T) { litteral_.reserve(MAX_T + 2); }

  int code(const uint8_t* bloc, size_t n, TedSortie& s) override {
    for (size_t i = 0; i < n; ++i) {
      octet(bloc[i]);
      if (const int r = tampon_.verifie(s)) return r;
    }
    return 0;
  }

  int fin(TedSortie& s) override {
    if (repetition_)
      ecrit_repetition();
    else
      ecrit_litteral();
    return tampon_.vide(s);
  }

 private:
  void ecrit_litteral() {
    if (litteral_.empty()) return;
    tampon_.ajoute(static_cast<uint8_t>(litteral_.size()));
    tampon_.ajoute(litteral_.data(), litteral_.size());
    litteral_.clear();
  }
  void ecrit_repetition() {
    tampon_.ajoute(static_cast<uint8_t>(0x80 + r_));
    tampon_.ajoute(prec1_);
    repetition_ = false;
  }
  void ajoute_litteral(uint8_t c) {
    litteral_.push_back(c);
    if (litteral_.size() == MAX_T) ecrit_litteral();
  }

  void octet(uint8_t c) {
    if (nb_prec_ >= 1 && c == prec1_) {
      if (repetition_) {
        if (++r_ == MAX_T) {
          tampon_.ajoute(0xFF);
          tampon_.ajoute(c);
          r_ = 0;
        }
      } else if (nb_prec_ >= 2 && c == prec2_) {
        // Three equal bytes: those still waiting as literals join the run.
        int pris = 0;
        while (pris < 2 && !litteral_.empty() && litteral_.back() == c) {
          litteral_.pop_back();
          ++pris;
        }
        ecrit_litteral();
        repetition_ = true;
        r_ = pris + 1;
      } else {
        ajoute_litteral(c);
      }
    } else {
      if (repetition_) ecrit_repetition();
      ajoute_litteral(c);
    }
    prec2_ = prec1_;
    prec1_ = c;
    if (nb_prec_ < 2) ++nb_prec_;
  }

  Tampon tampon_;
  std::vector<uint8_t> litteral_;
  uint8_t prec1_ = 0;
  uint8_t prec2_ = 0;
  int nb_prec_ = 0;
  bool repetition_ = false;
  int r_ = 0;
};

class ExpanseurT : public TedCodeur {
 public:
  ExpanseurT() : tampon_(SEUIL_T) {}

  int code(const uint8_t* bloc, size_t n, TedSortie& s) override {
    for (size_t i = 0; i < n;) {
      if (reste_litteral_ > 0) {
        // Literal bytes are copied as a run.
        const size_t k = std::min(static_cast<size_t>(reste_litteral_), n - i);
        tampon_.ajoute(bloc + i, k);
        reste_litteral_ -= static_cast<int>(k);
        i += k;
      } else {
        const uint8_t o = bloc[i++];
        if (attend_octet_) {
          std::memset(tampon_.etend(static_cast<size_t>(compte_)), o, static_cast<size_t>(compte_));
          attend_octet_ = false;
        } else if (o < 0x80) {
          reste_litteral_ = o;
        } else {
          compte_ = o - 0x80;
          attend_octet_ = true;
        }
      }
      if (const int r = tampon_.verifie(s)) return r;
    }
    return 0;
  }

  int fin(TedSortie& s) override {
    // A stream cut inside a token cannot be expanded.
    if (reste_litteral_ > 0 || attend_octet_) return TED_FLUX_INVALIDE;
    return tampon_.vide(s);
  }

 private:
  Tampon tampon_;
  int reste_litteral_ = 0;
  bool attend_octet_ = false;
  int compte_ = 0;
};

// ---------------------------------------------------------------- "Z"

constexpr int NB_ENTREES = 4096;
constexpr int NB_RECUPERES = 256;
constexpr uint16_t AUCUN = 0xFFFF;

// The dictionary both sides keep equal: a flat array of 8-byte entries.
// Reclaiming only needs to know which entries have no child, so an entry
// keeps its number of children rather than a sibling list.
class Dictionnaire {
 public:
  Dictionnaire() {
    for (int i = 0; i < NB_ENTREES; ++i) {
      Entree& e = e_[i];
      e.octet = static_cast<uint8_t>(i & 0xFF);
      e.utilise = i < 256;
      e.parent = i < 256 ? AUCUN : static_cast<uint16_t>(i + 1 < NB_ENTREES ? i + 1 : AUCUN);
      e.nb_fils = 0;
      e.prec_seau = AUCUN;
    }
  }

  bool utilise(int code) const { return code >= 0 && code < NB_ENTREES && e_[code].utilise; }
  uint8_t octet(int code) const { return e_[code].octet; }
  uint16_t parent(int code) const { return e_[code].parent; }

  // The child of p holding byte b, or AUCUN.
  uint16_t enfant(int p, uint8_t b) const {
    // Most entries are leaves: no search for them.
    if (e_[p].nb_fils == 0) return AUCUN;
    for (uint16_t c = seau_[hache(p, b)]; c != AUCUN; c = suivant_seau_[c])
      if (e_[c].parent == p && e_[c].octet == b) return c;
    return AUCUN;
  }

  // Adds (p, b); returns its code, or AUCUN when the dictionary was full
  // (256 leaf entries are then reclaimed and nothing is added).
  uint16_t ajoute(int p, uint8_t b) {
    if (libre_ == AUCUN) {
      recupere();
      return AUCUN;
    }
    const uint16_t c = libre_;
    Entree& e = e_[c];
    libre_ = e.parent;
    e.octet = b;
    e.parent = static_cast<uint16_t>(p);
    e.nb_fils = 0;
    e.utilise = true;
    ++e_[p].nb_fils;
    const uint32_t h = hache(p, b);
    const uint16_t tete = seau_[h];
    suivant_seau_[c] = tete;
    e.prec_seau = AUCUN;
    if (tete != AUCUN) e_[tete].prec_seau = c;
    seau_[h] = c;
    return c;
  }

 private:
  struct Entree {
    uint8_t octet;
    bool utilise;
    uint16_t parent;     // on a free entry: the next free code
    uint16_t nb_fils;
    uint16_t prec_seau;  // previous code in its hash bucket, AUCUN at the head
  };
  static_assert(sizeof(Entree) == 8);

  void retire_de_parent(uint16_t c) {
    Entree& e = e_[c];
    const uint16_t suivant = suivant_seau_[c];
    if (e.prec_seau == AUCUN)
      seau_[hache(e.parent, e.octet)] = suivant;
    else
      suivant_seau_[e.prec_seau] = suivant;
    if (suivant != AUCUN) e_[suivant].prec_seau = e.prec_seau;
    --e_[e.parent].nb_fils;
  }

  void recupere() {
    int nb = 0;
    int dernier = 0;
    int curseur = curseur_;
    // Every pass over the codes frees at least one leaf while any entry
    // above 255 is in use, so this ends; the bound guards the invariant.
    for (long pas = 0; nb < NB_RECUPERES && pas < 64L * NB_ENTREES; ++pas) {
      const int c = curseur;
      curseur = c > 256 ? c - 1 : NB_ENTREES - 1;
      Entree& e = e_[c];
      if (!e.utilise || e.nb_fils != 0) continue;
      retire_de_parent(static_cast<uint16_t>(c));
      e.utilise = false;
      e.parent = libre_;
      libre_ = static_cast<uint16_t>(c);
      dernier = c;
      ++nb;
    }
    curseur_ = nb > 0 ? (dernier > 256 ? dernier - 1 : NB_ENTREES - 1) : curseur;
  }

  std::array<Entree, NB_ENTREES> e_{};
  // Children by (parent, byte) in a small hash table: a single byte has up
  // to 256 children, too many to search for every input byte, and the table
  // stays in the processor's cache.
  static constexpr int BITS_SEAUX = 13;
  static uint32_t hache(int p, uint8_t b) {
    return ((static_cast<uint32_t>(p) << 8 | b) * 2654435761u) >> (32 - BITS_SEAUX);
  }
  std::array<uint16_t, 1 << BITS_SEAUX> seau_ = [] {
    std::array<uint16_t, 1 << BITS_SEAUX> a{};
    a.fill(AUCUN);
    return a;
  }();
  std::array<uint16_t, NB_ENTREES> suivant_seau_{};
  uint16_t libre_ = 256;
  int curseur_ = NB_ENTREES - 1;
};

constexpr size_t SEUIL_Z_CODEUR = TAILLE_BLOC_SORTIE - 10 + 1;  // full above 1526
constexpr size_t SEUIL_Z_EXPANSEUR = TAILLE_BLOC_ENTREE + 1;    // full above 512

class CompacteurZ : public TedCodeur {
 public:
  CompacteurZ() : tampon_(SEUIL_Z_CODEUR) {}

  int code(const uint8_t* bloc, size_t n, TedSortie& s) override {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = bloc[i];
      if (p_ < 0) {
        p_ = b;
        continue;
      }
      const uint16_t fils = dico_.enfant(p_, b);
      if (fils != AUCUN) {
        p_ = fils;
        continue;
      }
      ecrit_prefixe();
      const uint16_t c = dico_.ajoute(p_, b);
      a_ = c == AUCUN ? -1 : c;
      p_ = b;
      if (const int r = tampon_.verifie(s)) return r;
    }
    return 0;
  }

  int fin(TedSortie& s) override {
    if (p_ >= 0) ecrit_prefixe();
    if (en_attente_ >= 0) {
      tampon_.ajoute(static_cast<uint8_t>(en_attente_ >> 4));
      tampon_.ajoute(static_cast<uint8_t>((en_attente_ & 0x0F) << 4));
      en_attente_ = -1;
    }
    return tampon_.vide(s);
  }

 private:
  // The entry added at the previous step is not yet known to the expander:
  // it goes out as its parent and its byte.
  void ecrit_prefixe() {
    if (p_ == a_) {
      ecrit_code(dico_.parent(p_));
      ecrit_code(dico_.octet(p_));
    } else {
      ecrit_code(p_);
    }
  }
  void ecrit_code(int c) {
    if (en_attente_ < 0) {
      en_attente_ = c;
      return;
    }
    tampon_.ajoute(static_cast<uint8_t>(en_attente_ >> 4));
    tampon_.ajoute(static_cast<uint8_t>(((en_attente_ & 0x0F) << 4) | (c >> 8)));
    tampon_.ajoute(static_cast<uint8_t>(c & 0xFF));
    en_attente_ = -1;
  }

  Tampon tampon_;
  Dictionnaire dico_;
  int p_ = -1;
  int a_ = -1;
  int en_attente_ = -1;
};

class ExpanseurZ : public TedCodeur {
 public:
  ExpanseurZ() : sortie_(new uint8_t[CAPACITE]) {
    for (int i = 0; i < 256; ++i) {
      longueur_[i] = 1;
      premier_[i] = static_cast<uint8_t>(i);
    }
  }

  int code(const uint8_t* bloc, size_t n, TedSortie& s) override {
    size_t i = 0;
    // A group left over from the previous block is completed first.
    while (nb_groupe_ > 0 && i < n) {
      groupe_[nb_groupe_++] = bloc[i++];
      if (nb_groupe_ < 3) continue;
      nb_groupe_ = 0;
      if (const int r = groupe(groupe_[0], groupe_[1], groupe_[2], s)) return r;
    }
    for (; i + 3 <= n; i += 3)
      if (const int r = groupe(bloc[i], bloc[i + 1], bloc[i + 2], s)) return r;
    for (; i < n; ++i) groupe_[nb_groupe_++] = bloc[i];
    return 0;
  }

  int fin(TedSortie& s) override {
    if (nb_groupe_ == 1) return TED_FLUX_INVALIDE;
    if (nb_groupe_ == 2) {
      nb_groupe_ = 0;
      if (const int r = code_recu((groupe_[0] << 4) | (groupe_[1] >> 4))) return r;
    }
    return vide(s);
  }

 private:
  // Two codes, then the block handed over when full.
  int groupe(uint8_t o0, uint8_t o1, uint8_t o2, TedSortie& s) {
    if (const int r = code_recu((o0 << 4) | (o1 >> 4))) return r;
    if (const int r = code_recu(((o1 & 0x0F) << 8) | o2)) return r;
    return taille_ >= SEUIL_Z_EXPANSEUR ? vide(s) : 0;
  }

  int vide(TedSortie& s) {
    if (taille_ == 0) return 0;
    const int r = s.ecrit(sortie_.get(), taille_);
    taille_ = 0;
    return r;
  }

  int code_recu(int k) {
    if (k < 0 || k >= NB_ENTREES) return TED_CODE_HORS_DICO;
    if (!dico_.utilise(k)) return TED_FLUX_INVALIDE;
    // The string is written from its last byte back to its first, its
    // length known from the entry. A parent in use is never reclaimed, so
    // the walk stays on entries in use and ends on a single byte; it is
    // bounded by the length all the same.
    const size_t n = longueur_[k];
    uint8_t* p = sortie_.get() + taille_ + n;
    int c = k;
    for (size_t j = 0; j < n; ++j) {
      *--p = dico_.octet(c);
      c = dico_.parent(c);
    }
    taille_ += n;
    const uint8_t f = premier_[k];
    if (q_ < 0) {
      q_ = k;
      return 0;
    }
    const uint16_t fils = dico_.enfant(q_, f);
    if (fils != AUCUN) {
      q_ = fils;
      return 0;
    }
    // A previous code freed by a reclaim cannot take a child.
    if (!dico_.utilise(q_)) return TED_FLUX_INVALIDE;
    const uint16_t ajoute = dico_.ajoute(q_, f);
    if (ajoute != AUCUN) {
      longueur_[ajoute] = static_cast<uint16_t>(longueur_[q_] + 1);
      premier_[ajoute] = premier_[q_];
    }
    q_ = k;
    return 0;
  }

  // A string is at most as long as the dictionary is deep; two of them may
  // follow a block just under the threshold.
  static constexpr size_t CAPACITE = SEUIL_Z_EXPANSEUR + 2 * NB_ENTREES;
  std::unique_ptr<uint8_t[]> sortie_;
  size_t taille_ = 0;
  Dictionnaire dico_;
  // Per entry: length and first byte of its string.
  std::array<uint16_t, NB_ENTREES> longueur_{};
  std::array<uint8_t, NB_ENTREES> premier_{};
  std::array<uint8_t, 3> groupe_{};
  int nb_groupe_ = 0;
  int q_ = -1;
};

// ---------------------------------------------------------------- files

class Descripteur {
 public:
  Descripteur() = default;
  explicit Descripteur(int fd) : fd_(fd) {}
  ~Descripteur() { ferme(); }
  Descripteur(const Descripteur&) = delete;
  Descripteur& operator=(const Descripteur&) = delete;
  Descripteur& operator=(Descripteur&& o) noexcept {
    if (this != &o) {
      ferme();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int fd() const { return fd_; }
  bool ouvert() const { return fd_ >= 0; }
  void ferme() {
    if (fd_ >= 0) FIC_ferme(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string chemin(const std::string& base, const char* extension) { return FIC_chemin("", "", base, extension); }

// Writes to the parts: a part takes bytes up to the maximum part size; the
// next one is created when more bytes come.
class SortieParties : public TedSortie {
 public:
  SortieParties(std::string base, int64_t taille_max) : base_(std::move(base)), max_(taille_max > 0 ? taille_max : 1) {}

  int ouvre_premiere() { return cree(1); }

  int ecrit(const uint8_t* p, size_t n) override {
    while (n > 0) {
      if (dans_partie_ == max_) {
        if (partie_ == TED_NB_MAX_PARTIES) return TED_TROP_PARTIES;
        if (const int r = cree(partie_ + 1)) return r;
      }
      const size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), max_ - dans_partie_));
      if (FIC_ecrire(fd_.fd(), p, k) != static_cast<int64_t>(k)) return TED_ECRITURE;
      dans_partie_ += static_cast<int64_t>(k);
      p += k;
      n -= k;
    }
    return 0;
  }

  int parties() const { return partie_; }
  void ferme() { fd_.ferme(); }

 private:
  int cree(int n) {
    fd_ = Descripteur(FIC_ouvre(ted_nom_partie(base_, n).c_str(), 'E'));
    if (!fd_.ouvert()) return TED_CREATION;
    partie_ = n;
    dans_partie_ = 0;
    return 0;
  }

  std::string base_;
  int64_t max_;
  Descripteur fd_;
  int partie_ = 0;
  int64_t dans_partie_ = 0;
};

// The expanded file: the coder's small blocks are gathered and written in
// large writes (one system call per 512-byte block was most of the time).
// Nothing goes beyond the announced size: parts that expand further (a few
// kilobytes of "Z" codes can stand for gigabytes) end the run with 302 there.
class SortieFichier : public TedSortie {
 public:
  SortieFichier(int fd, int64_t taille_max) : fd_(fd), max_(taille_max) { tampon_.reserve(TAILLE_E_S); }
  int ecrit(const uint8_t* p, size_t n) override {
    if (static_cast<int64_t>(n) > max_ - total_ - static_cast<int64_t>(tampon_.size())) return TED_TAILLE_DIFFERENTE;
    if (tampon_.size() + n > TAILLE_E_S)
      if (const int r = vide()) return r;
    if (n >= TAILLE_E_S) return ecrit_fichier(p, n);
    tampon_.insert(tampon_.end(), p, p + n);
    return 0;
  }
  int vide() {
    const int r = ecrit_fichier(tampon_.data(), tampon_.size());
    tampon_.clear();
    return r;
  }
  int64_t total() const { return total_; }

 private:
  int ecrit_fichier(const uint8_t* p, size_t n) {
    if (n == 0) return 0;
    if (FIC_ecrire(fd_, p, n) != static_cast<int64_t>(n)) return TED_ECRITURE;
    total_ += static_cast<int64_t>(n);
    return 0;
  }

  int fd_;
  int64_t max_;
  std::vector<uint8_t> tampon_;
  int64_t total_ = 0;
};

// Reads a file in large reads and hands it out as the caller asks.
class Lecteur {
 public:
  Lecteur() : tampon_(TAILLE_E_S) {}
  // Same contract as FIC_lire: bytes given, 0 at the end, < 0 on error.
  int64_t lit(int fd, uint8_t* dest, size_t n) {
    if (debut_ == fin_) {
      const int64_t lu = FIC_lire(fd, tampon_.data(), tampon_.size());
      if (lu <= 0) return lu;
      debut_ = 0;
      fin_ = static_cast<size_t>(lu);
    }
    const size_t k = std::min(n, fin_ - debut_);
    std::memcpy(dest, tampon_.data() + debut_, k);
    debut_ += k;
    return static_cast<int64_t>(k);
  }
  // A new file starts.
  void oublie() { debut_ = fin_ = 0; }

 private:
  std::vector<uint8_t> tampon_;
  size_t debut_ = 0;
  size_t fin_ = 0;
};

// Decimal value of the leading digits of a text (blanks before them skipped).
int64_t valeur_decimale(const std::string& t) {
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  int64_t v = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (v > (INT64_MAX - 9) / 10) return v;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

// Record check of format "V": CR LF records, 0xFF escapes.
class ControleV {
 public:
  explicit ControleV(int64_t lg) : lg_(lg) {}
  int controle(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = p[i];
      switch (etat_) {
        case Etat::normal:
          if (c == '\r')
            etat_ = Etat::apres_cr;
          else if (c == 0xFF)
            etat_ = Etat::apres_echap;
          else
            ++longueur_;
          break;
        case Etat::apres_echap:
          if (c == '\r') {
            etat_ = Etat::cr_echappe;
            ++longueur_;
          } else if (c == 0xFF) {
            etat_ = Etat::normal;
            ++longueur_;
          } else {
            return TED_ECHAPPEMENT_V;
          }
          break;
        case Etat::cr_echappe:
          if (c != '\n') return TED_ECHAPPEMENT_V;
          etat_ = Etat::normal;
          ++longueur_;
          break;
        case Etat::apres_cr:
          if (c == '\n') {
            longueur_ = 0;
            etat_ = Etat::normal;
          } else if (c == 0xFF) {
            etat_ = Etat::apres_echap;
            ++longueur_;
          } else {
            etat_ = Etat::normal;
            longueur_ += 2;
          }
          break;
      }
      if (longueur_ > lg_) return TED_ENREG_LONG_V;
    }
    return 0;
  }

 private:
  enum class Etat { normal, apres_echap, cr_echappe, apres_cr };
  Etat etat_ = Etat::normal;
  int64_t lg_;
  int64_t longueur_ = 0;
};

int compacte(const std::string& base, const std::string& methode, const std::string& format_,
             const std::string& nature, const std::string& lg_enreg, int64_t taille_max_partie,
             std::string& taille_source, std::string& nb_parties) {
  const std::string format = nature == "E" ? "O" : format_;
  const int64_t lg = valeur_decimale(lg_enreg);
  std::unique_ptr<TedCodeur> codeur = ted_codeur(methode, true);
  std::vector<uint8_t> bloc(TAILLE_BLOC_ENTREE + 1);
  ControleV controle(lg);

  SortieParties parties(base, taille_max_partie);
  if (const int r = parties.ouvre_premiere()) return r;
  Descripteur source(FIC_ouvre(chemin(base, "in").c_str(), 'L'));
  if (!source.ouvert()) return TED_OUVERTURE;
  Lecteur lecteur;
  int64_t total = 0;
  for (;;) {
    // A block is filled unless the file ends; a short block is the last.
    size_t n = 0;
    while (n < TAILLE_BLOC_ENTREE) {
      const int64_t lu = lecteur.lit(source.fd(), bloc.data() + n, TAILLE_BLOC_ENTREE - n);
      if (lu < 0) return TED_LECTURE;
      if (lu == 0) break;
      n += static_cast<size_t>(lu);
    }
    total += static_cast<int64_t>(n);
    if (format == "V")
      if (const int r = controle.controle(bloc.data(), n)) return r;
    if (const int r = codeur->code(bloc.data(), n, parties)) return r;
    if (n < TAILLE_BLOC_ENTREE) break;
  }
  if (const int r = codeur->fin(parties)) return r;
  parties.ferme();
  if (format == "M" && (lg <= 0 || total % lg != 0)) return TED_TAILLE_M;
  char texte[32];
  std::snprintf(texte, sizeof texte, "%010lld", static_cast<long long>(total));
  taille_source = texte;
  std::snprintf(texte, sizeof texte, "%02d", parties.parties());
  nb_parties = texte;
  return 0;
}

int decompacte(const std::string& base, const std::string& methode, const std::string& taille_annoncee,
               const std::string& nb_parties_texte) {
  std::unique_ptr<TedCodeur> codeur = ted_codeur(methode, false);
  std::vector<uint8_t> bloc(TAILLE_BLOC_ENTREE + 1);
  const int64_t nb_parties = valeur_decimale(nb_parties_texte);

  const int64_t taille = valeur_decimale(taille_annoncee);
  Descripteur sortie_fd(FIC_ouvre(chemin(base, "out").c_str(), 'E'));
  if (!sortie_fd.ouvert()) return TED_CREATION;
  SortieFichier sortie(sortie_fd.fd(), taille);
  int partie = 1;
  Descripteur entree(FIC_ouvre(ted_nom_partie(base, partie).c_str(), 'L'));
  if (!entree.ouvert()) return TED_OUVERTURE;
  Lecteur lecteur;
  bool fin = false;
  while (!fin) {
    size_t n = 0;
    while (n < TAILLE_BLOC_ENTREE) {
      const int64_t lu = lecteur.lit(entree.fd(), bloc.data() + n, TAILLE_BLOC_ENTREE - n);
      if (lu < 0) return TED_LECTURE;
      if (lu > 0) {
        n += static_cast<size_t>(lu);
        continue;
      }
      if (partie >= nb_parties || partie >= TED_NB_MAX_PARTIES) {
        fin = true;
        break;
      }
      ++partie;
      lecteur.oublie();
      entree = Descripteur(FIC_ouvre(ted_nom_partie(base, partie).c_str(), 'L'));
      if (!entree.ouvert()) return TED_OUVERTURE;
    }
    if (const int r = codeur->code(bloc.data(), n, sortie)) {
      sortie.vide();  // what was expanded before the fault stays written
      return r;
    }
  }
  if (const int r = codeur->fin(sortie)) {
    sortie.vide();
    return r;
  }
  if (const int r = sortie.vide()) return r;
  sortie_fd.ferme();
  return sortie.total() == taille ? 0 : TED_TAILLE_DIFFERENTE;
}

}  // namespace

std::string ted_nom_partie(const std::string& base, int partie) {
  char ext[8];
  std::snprintf(ext, sizeof ext, "s%02d", partie);
  return chemin(base, ext);
}

std::unique_ptr<TedCodeur> ted_codeur(const std::string& methode, bool compacte) {
  if (methode == "T") {
    if (compacte) return std::make_unique<CompacteurT>();
    return std::make_unique<ExpanseurT>();
  }
  if (methode == "Z") {
    if (compacte) return std::make_unique<CompacteurZ>();
    return std::make_unique<ExpanseurZ>();
  }
  return std::make_unique<Copie>();
}

int ted_compacte(const std::string& base, const std::string& methode, const std::string& format,
                 const std::string& nature, const std::string& lg_enreg, int64_t taille_max_partie,
                 std::string& taille_source, std::string& nb_parties) {
  try {
    return compacte(base, methode, format, nature, lg_enreg, taille_max_partie, taille_source, nb_parties);
  } catch (const std::bad_alloc&) {
    return TED_ALLOCATION;
  }
}

int ted_decompacte(const std::string& base, const std::string& methode, const std::string& taille_annoncee,
                   const std::string& nb_parties) {
  try {
    return decompacte(base, methode, taille_annoncee, nb_parties);
  } catch (const std::bad_alloc&) {
    return TED_ALLOCATION;
  }
}

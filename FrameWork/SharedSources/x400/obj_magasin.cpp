/*
 * Keeps numbered, fixed-size elements in pools of memory blocks, and uses one kind of pool (type
 * 3) as the table of segments whose bytes lie in a file. Elements are chained through the number
 * in their first four bytes, and freed ones are linked the same way for reuse. A region is
 * created, its segments are reserved and filled, then closing it appends the table and completes
 * the header; opening one loads that table so its chains can be read. Chain reads share a cursor
 * per pool, which is dropped when the functions here change links or lengths.
 */
#include "obj_magasin.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

// Region files are little-endian and elements are written raw.
static_assert(std::endian::native == std::endian::little);

namespace {

// A pool is in use exactly when its block list is not empty, even before a block has memory, so
// null covers both a bad number and a free slot.
obj_pool* pool_de(obj_magasin* m, int16_t pool) {
  if (m == nullptr || pool < 0 || pool >= OBJ_NB_POOLS) return nullptr;
  obj_pool& p = m->pools[pool];
  if (p.blocs.empty()) return nullptr;
  return &p;
}

// Mode 0 marks a plain pool with no file behind it; 1 is a region being written, 2 one opened from
// an existing file.
obj_fichier* fichier_de(obj_magasin* m, int16_t pool) {
  if (pool_de(m, pool) == nullptr) return nullptr;
  obj_fichier& f = m->fichiers[pool];
  return f.mode == 0 ? nullptr : &f;
}

// The link is the first field of an element whatever its type, so this and obj_segment::suivant
// name the same four bytes. Moving that field would break both the chains and the free list.
uint32_t& lien(void* element) { return *static_cast<uint32_t*>(element); }

// A short write is continued from where it stopped and an interrupted one is retried; a write that
// makes no progress counts as failure.
bool ecrit_tout(int fd, const void* octets, size_t n) {
  auto p = static_cast<const uint8_t*>(octets);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// End of file before n bytes is a failure, so a truncated header or table is refused rather than
// half used.
bool lit_tout(int fd, void* octets, size_t n) {
  auto p = static_cast<uint8_t*>(octets);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Segment bytes are read and written at their offset, one call each, without
// moving the file's position (the region's own steps seek where they need).
// appel is pread or pwrite: the whole n bytes, or false.
template <typename Appel, typename Octets>
bool tout_a(Appel appel, int fd, int64_t position, Octets* octets, size_t n) {
  while (n > 0) {
    const ssize_t r = appel(fd, octets, n, position);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    octets += r;
    position += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool ecrit_a(int fd, int64_t position, const void* octets, size_t n) {
  return tout_a(::pwrite, fd, position, static_cast<const uint8_t*>(octets), n);
}

bool lit_a(int fd, int64_t position, void* octets, size_t n) {
  return tout_a(::pread, fd, position, static_cast<uint8_t*>(octets), n);
}

// Also refuses negative positions and a descriptor that cannot seek.
bool va(int fd, int64_t position) { return position >= 0 && ::lseek(fd, position, SEEK_SET) == position; }

// The block comes zeroed, and a failed allocation shows as a null pointer instead of an exception.
// The owning pool's par_bloc and taille must be set before this is called.
bool alloue_bloc(obj_pool& p, obj_bloc& b) {
  b.donnees.reset(new (std::nothrow) uint8_t[static_cast<size_t>(p.par_bloc) * p.taille]());
  b.utilises = 0;
  return b.donnees != nullptr;
}

// Chains loaded from files may loop: no walk takes more steps than the pool
// has elements.
uint32_t pas_maximum(const obj_pool& p) { return p.compteur + 1; }

// Widened before the sign is changed, because the negation of INT32_MIN does not fit in 32 bits.
int64_t longueur_de(const obj_segment& s) {
  return s.longueur < 0 ? -static_cast<int64_t>(s.longueur) : s.longueur;
}

// Links or lengths changed: the read cursor may name a chain that is no more.
void oublie_curseur(obj_pool& p) { p.curseur = obj_curseur{}; }

// From element n standing at offset *debut of its chain, the element in
// which *decalage (relative to n) falls, *decalage made relative to it and
// *debut its offset in the chain; 0 when the chain ends first (*decalage
// then tells how far beyond its end the offset lies).
uint32_t avance(obj_magasin* m, int16_t pool, uint32_t n, int64_t* decalage, int64_t* debut,
                uint32_t* precedent) {
  obj_pool& p = m->pools[pool];
  for (uint32_t pas = 0; n != 0 && pas <= pas_maximum(p); ++pas) {
    auto* s = static_cast<obj_segment*>(obj_element(m, pool, n));
    if (s == nullptr) return 0;
    const int64_t l = longueur_de(*s);
    // An offset equal to the length belongs to the next segment, so empty segments are stepped
    // over. With lengths 10 and 5, offset 12 leaves the first with *decalage 2 and *debut 10, and
    // 2 < 5 gives the second; offset 15 runs off the end with *decalage 0.
    if (*decalage < l) return n;
    *decalage -= l;
    *debut += l;
    if (precedent != nullptr) *precedent = n;
    n = s->suivant;
  }
  return 0;
}

}  // namespace

// Returns 1 on success and 0 on failure. Both tables get their full size here and are not resized
// later in this code, so references to a pool or its file entry stay valid while other pools come
// and go.
int obj_magasin_cree(obj_magasin** magasin) {
  if (magasin == nullptr) return 0;
  *magasin = nullptr;
  auto* m = new (std::nothrow) obj_magasin;
  if (m == nullptr) return 0;
  try {
    m->pools.resize(OBJ_NB_POOLS);
    m->fichiers.resize(OBJ_NB_POOLS);
  } catch (const std::bad_alloc&) {
    delete m;
    return 0;
  }
  *magasin = m;
  return 1;
}

void obj_magasin_libere(obj_magasin** magasin) {
  if (magasin == nullptr) return;
  delete *magasin;
  *magasin = nullptr;
}

// An element needs at least four bytes to hold its link. The type selects how many elements go in
// a block, and the first free slot is taken; the last slot of the table is not searched.
int obj_pool_cree(obj_magasin* m, int16_t type, uint16_t taille, int16_t* pool) {
  if (pool != nullptr) *pool = -1;
  if (m == nullptr || pool == nullptr || type < 0 || type > 3 || taille < 4) return 0;
  for (int i = 0; i < OBJ_NB_POOLS - 1; ++i) {
    obj_pool& p = m->pools[i];
    if (!p.blocs.empty()) continue;
    try {
      // All block entries are made at once but without memory. That marks the slot as taken, and
      // since the list does not grow afterwards, element pointers survive later allocations.
      p.blocs.resize(OBJ_NB_BLOCS);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    p.type = type;
    p.taille = taille;
    p.par_bloc = static_cast<uint16_t>(OBJ_PAR_BLOC[type]);
    p.libre = 0;
    p.compteur = 0;
    m->fichiers[i] = obj_fichier{};
    *pool = static_cast<int16_t>(i);
    return 1;
  }
  return 0;
}

// The slot becomes free for the next obj_pool_cree, which may give the same number to another
// pool. The file descriptor is left open.
void obj_pool_libere(obj_magasin* m, int16_t pool) {
  if (pool_de(m, pool) == nullptr) return;
  m->pools[pool] = obj_pool{};
  m->fichiers[pool] = obj_fichier{};
}

// For callers that change links or lengths directly through the pointers obj_element gives out,
// which the cursor cannot notice.
void obj_chaine_modifiee(obj_magasin* m, int16_t pool) {
  if (obj_pool* p = pool_de(m, pool)) oublie_curseur(*p);
}

uint32_t obj_pool_alloue(obj_magasin* m, int16_t pool) {
  obj_pool* p = pool_de(m, pool);
  if (p == nullptr) return 0;
  uint32_t n = p->libre;
  bool du_libre = n != 0;
  // Fresh numbers start at 1, which leaves slot 0 of block 0 unused by chains; 0 can then mean
  // "none", and obj_fichier_ferme keeps the root in that slot.
  if (!du_libre) n = p->compteur + 1;
  uint32_t b = n / p->par_bloc;
  if (b >= OBJ_NB_BLOCS - 1) return 0;
  obj_bloc& bloc = p->blocs[b];
  if (!bloc.donnees && !alloue_bloc(*p, bloc)) return 0;
  uint8_t* e = bloc.donnees.get() + static_cast<size_t>(n % p->par_bloc) * p->taille;
  // The next free number must be read before the element is cleared. The counter moves only for a
  // fresh number and only once its block exists, so a failed allocation leaves the pool unchanged.
  if (du_libre) {
    p->libre = lien(e);
  } else {
    p->compteur = n;
  }
  std::memset(e, 0, p->taille);
  ++bloc.utilises;
  // A reused number may be the one the cursor holds for an older chain.
  oublie_curseur(*p);
  return n;
}

// The number splits into block and slot: with 256 elements per block, 1000 is slot 232 of block 3.
// Null means that the block has no memory; a non-null result does not tell whether the element is
// in use.
void* obj_element(obj_magasin* m, int16_t pool, uint32_t numero) {
  obj_pool* p = pool_de(m, pool);
  if (p == nullptr || p->type < 0 || p->type > 3) return nullptr;
  uint32_t b = numero / p->par_bloc;
  if (b >= OBJ_NB_BLOCS || !p->blocs[b].donnees) return nullptr;
  return p->blocs[b].donnees.get() + static_cast<size_t>(numero % p->par_bloc) * p->taille;
}

void obj_element_libere(obj_magasin* m, int16_t pool, uint32_t element) {
  // Element 0 is never handed out: freeing it would end the free list.
  void* e = element == 0 ? nullptr : obj_element(m, pool, element);
  if (e == nullptr) return;
  obj_pool& p = m->pools[pool];
  std::memset(e, 0, p.taille);
  lien(e) = p.libre;
  p.libre = element;
  --p.blocs[element / p.par_bloc].utilises;
  oublie_curseur(p);
}

// Gives the following element and clears the link, without freeing anything; 0 means either that
// nothing followed or that the element cannot be reached.
uint32_t obj_element_detache(obj_magasin* m, int16_t pool, uint32_t element) {
  void* e = obj_element(m, pool, element);
  if (e == nullptr) return 0;
  uint32_t suivant = lien(e);
  lien(e) = 0;
  oublie_curseur(m->pools[pool]);
  return suivant;
}

// A link to an element that cannot be reached counts as the end of the chain and is replaced by
// the queue. With no first element the result is 0, so the caller itself must start an empty chain
// with the queue.
uint32_t obj_chaine_ajoute(obj_magasin* m, int16_t pool, uint32_t premier, uint32_t queue) {
  obj_pool* p = pool_de(m, pool);
  if (premier == 0 || p == nullptr) return 0;
  uint32_t n = premier;
  void* e = obj_element(m, pool, n);
  for (uint32_t pas = 0; e != nullptr && pas <= pas_maximum(*p); ++pas) {
    uint32_t suivant = lien(e);
    if (suivant == 0 || obj_element(m, pool, suivant) == nullptr) {
      lien(e) = queue;
      oublie_curseur(*p);
      return premier;
    }
    e = obj_element(m, pool, suivant);
  }
  return premier;
}

int64_t obj_chaine_longueur(obj_magasin* m, int16_t pool, uint32_t premier) {
  obj_pool* p = pool_de(m, pool);
  if (p == nullptr || p->type != 3) return 0;
  int64_t total = 0;
  uint32_t n = premier;
  for (uint32_t pas = 0; n != 0 && pas <= pas_maximum(*p); ++pas) {
    auto* s = static_cast<obj_segment*>(obj_element(m, pool, n));
    if (s == nullptr) break;
    total += longueur_de(*s);
    n = s->suivant;
  }
  return total;
}

// *decalage goes in relative to the chain and comes out relative to the segment found. A result of
// 0 with *decalage 0 means exactly the end of the chain, and *precedent is then its last segment,
// or 0 if the chain is empty.
uint32_t obj_chaine_positionne(obj_magasin* m, int16_t pool, uint32_t premier, uint32_t* precedent,
                               int64_t* decalage) {
  if (precedent != nullptr) *precedent = 0;
  obj_pool* p = pool_de(m, pool);
  if (p == nullptr || p->type != 3 || decalage == nullptr) return 0;
  int64_t debut = 0;
  return avance(m, pool, premier, decalage, &debut, precedent);
}

// The region starts at the descriptor's current position. Positions kept in the table and header
// count from the start of the file, not from the region, so a finished region cannot be moved to
// another offset as it stands.
int16_t obj_fichier_cree(obj_magasin* m, int fd, int32_t longueur_tete, const void* tete) {
  if (m == nullptr || longueur_tete < 0 || (longueur_tete > 0 && tete == nullptr)) return -1;
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0 || position + OBJ_TAILLE_ENTETE + longueur_tete > UINT32_MAX) return -1;
  int16_t pool = -1;
  if (!obj_pool_cree(m, 3, OBJ_TAILLE_SEGMENT, &pool)) return -1;
  uint8_t entete[OBJ_TAILLE_ENTETE] = {};
  // Only the length of the leading data is known now; the table's position and block count, in the
  // eight bytes before it, stay zero until obj_fichier_ferme fills them in.
  std::memcpy(entete + 8, &longueur_tete, 4);
  if (!ecrit_tout(fd, entete, sizeof entete) ||
      (longueur_tete > 0 && !ecrit_tout(fd, tete, static_cast<size_t>(longueur_tete)))) {
    obj_pool_libere(m, pool);
    return -1;
  }
  obj_fichier& f = m->fichiers[pool];
  f.fd = fd;
  f.base = static_cast<uint32_t>(position);
  f.ecriture = static_cast<uint32_t>(position + OBJ_TAILLE_ENTETE + longueur_tete);
  f.mode = 1;
  return pool;
}

// Reserves room at the end of the region without writing to the file. A negative length takes up
// its absolute value and keeps its sign in the table; INT32_MIN is refused because its absolute
// value does not fit in the 32-bit length field.
uint32_t obj_segment_alloue(obj_magasin* m, int16_t pool, int32_t longueur) {
  obj_fichier* f = fichier_de(m, pool);
  if (f == nullptr || m->pools[pool].type != 3 || longueur == INT32_MIN) return 0;
  int64_t taille = longueur < 0 ? -static_cast<int64_t>(longueur) : longueur;
  // Offsets are 32-bit on disk: a region never grows past them.
  if (f->ecriture + taille > UINT32_MAX) return 0;
  uint32_t n = obj_pool_alloue(m, pool);
  if (n == 0) return 0;
  auto* s = static_cast<obj_segment*>(obj_element(m, pool, n));
  s->suivant = 0;
  s->position = f->ecriture;
  s->longueur = longueur;
  s->ecrit = 0;
  f->ecriture += static_cast<uint32_t>(taille);
  return n;
}

// Successive calls append, since the write goes to the segment's start plus what is already
// written. The caller keeps the sum within the reserved length, because the next segment's bytes
// may begin right there.
int obj_segment_ecrit(obj_magasin* m, int16_t pool, uint32_t segment, int32_t nombre, const void* octets) {
  obj_fichier* f = fichier_de(m, pool);
  auto* s = f == nullptr ? nullptr : static_cast<obj_segment*>(obj_element(m, pool, segment));
  if (s == nullptr || nombre < 0 || (nombre > 0 && octets == nullptr)) return -1;
  if (!ecrit_a(f->fd, static_cast<int64_t>(s->position) + s->ecrit, octets, static_cast<size_t>(nombre))) return -1;
  s->ecrit += static_cast<uint32_t>(nombre);
  return 0;
}

int obj_segment_etend(obj_magasin* m, int16_t pool, uint32_t segment, int32_t nombre, const void* octets) {
  obj_fichier* f = fichier_de(m, pool);
  auto* s = f == nullptr || f->mode != 1 ? nullptr : static_cast<obj_segment*>(obj_element(m, pool, segment));
  if (s == nullptr || s->longueur < 0 || nombre < 0 || (nombre > 0 && octets == nullptr)) return -1;
  // Growing in place works only for a fully written segment that ends where the region ends. One
  // at 100 with length 10 needs the write position at 110; adding 5 bytes writes them at 110 and
  // moves the end to 115.
  if (s->ecrit != static_cast<uint32_t>(s->longueur) || static_cast<int64_t>(s->position) + s->longueur != f->ecriture ||
      static_cast<int64_t>(s->longueur) + nombre > INT32_MAX || static_cast<int64_t>(f->ecriture) + nombre > UINT32_MAX)
    return -1;
  if (!ecrit_a(f->fd, static_cast<int64_t>(s->position) + s->longueur, octets, static_cast<size_t>(nombre)))
    return -1;
  s->longueur += nombre;
  s->ecrit += static_cast<uint32_t>(nombre);
  f->ecriture += static_cast<uint32_t>(nombre);
  oublie_curseur(m->pools[pool]);
  return 0;
}

// Returns the number of bytes read, which is smaller than asked when the chain ends first, or -1
// on a bad argument, a read error or an offset with nothing to read.
int64_t obj_chaine_lit(obj_magasin* m, int16_t pool, uint32_t premier, int64_t decalage, int64_t longueur,
                       void* tampon) {
  obj_fichier* f = fichier_de(m, pool);
  if (f == nullptr || decalage < 0 || longueur < 0 || (longueur > 0 && tampon == nullptr)) return -1;
  obj_pool& p = m->pools[pool];
  if (p.type != 3) return -1;
  // From where the last read of this chain ended when the offset lies at or
  // beyond it: reading a chain from its start to its end stays linear.
  uint32_t n = premier;
  int64_t debut = 0;
  const obj_curseur& c = p.curseur;
  // The cursor serves only the chain it was made for, and only forwards: an earlier offset starts
  // again from the first segment.
  if (premier != 0 && c.premier == premier && c.element != 0 && c.debut <= decalage) {
    n = c.element;
    debut = c.debut;
    decalage -= c.debut;
  }
  n = avance(m, pool, n, &decalage, &debut, nullptr);
  // Asking for zero bytes exactly at the end of the chain is allowed; a non-zero length there, or
  // an offset beyond it, is an error.
  if (n == 0) return longueur == 0 && decalage == 0 ? 0 : -1;
  auto* sortie = static_cast<uint8_t*>(tampon);
  int64_t lus = 0;
  uint32_t dernier = n;
  int64_t debut_dernier = debut;
  for (uint32_t pas = 0; n != 0 && lus < longueur && pas <= pas_maximum(p); ++pas) {
    auto* s = static_cast<obj_segment*>(obj_element(m, pool, n));
    if (s == nullptr) break;
    dernier = n;
    debut_dernier = debut;
    const int64_t l = longueur_de(*s);
    int64_t morceau = std::min(l - decalage, longueur - lus);
    if (morceau > 0) {
      if (!lit_a(f->fd, static_cast<int64_t>(s->position) + decalage, sortie + lus, static_cast<size_t>(morceau)))
        return -1;
      lus += morceau;
    }
    // Only the first segment is entered part way; the following ones are read from their start.
    decalage = 0;
    debut += l;
    n = s->suivant;
  }
  // Remembers the last segment touched, not the one after it, because the read may have stopped
  // inside it. After 12 bytes of a 10 + 5 chain the cursor holds the second segment at offset 10,
  // and a read at 12 resumes there with offset 2.
  p.curseur = obj_curseur{premier, dernier, debut_dernier};
  return lus;
}

namespace {

// Makes a segment start at `decalage` of the chain (splitting the segment the
// offset falls in); gives that segment (0 at the end) and the one before it.
// 0, COUPE_AU_DELA when the offset lies beyond the chain's end (nothing is
// changed), COUPE_ECHEC when an element cannot be had.
constexpr int COUPE_AU_DELA = 1, COUPE_ECHEC = 2;
int coupe(obj_magasin* m, int16_t pool, uint32_t premier, int64_t decalage, uint32_t* debut, uint32_t* precedent) {
  *debut = obj_chaine_positionne(m, pool, premier, precedent, &decalage);
  // At the exact end there is nothing to split, and *precedent still names the last segment.
  if (*debut == 0) return decalage > 0 ? COUPE_AU_DELA : 0;
  if (decalage == 0) return 0;
  uint32_t nouveau = obj_pool_alloue(m, pool);
  if (nouveau == 0) return COUPE_ECHEC;
  auto* s = static_cast<obj_segment*>(obj_element(m, pool, *debut));
  auto* t = static_cast<obj_segment*>(obj_element(m, pool, nouveau));
  int64_t l = longueur_de(*s);
  // Only the table entry is split, the bytes stay where they are. A segment at 100 of length 10
  // with 7 bytes written, cut at 4, becomes 100 with length 4 and 4 written, then 104 with length
  // 6 and 3 written.
  t->suivant = s->suivant;
  t->position = s->position + static_cast<uint32_t>(decalage);
  t->longueur = static_cast<int32_t>(l - decalage);
  t->ecrit = s->ecrit > decalage ? s->ecrit - static_cast<uint32_t>(decalage) : 0;
  s->suivant = nouveau;
  s->longueur = static_cast<int32_t>(decalage);
  if (s->ecrit > decalage) s->ecrit = static_cast<uint32_t>(decalage);
  oublie_curseur(m->pools[pool]);
  *precedent = *debut;
  *debut = nouveau;
  return 0;
}

void libere_chaine(obj_magasin* m, int16_t pool, uint32_t premier) {
  obj_pool* p = pool_de(m, pool);
  if (p == nullptr) return;
  uint32_t n = premier;
  for (uint32_t pas = 0; n != 0 && pas <= pas_maximum(*p); ++pas) {
    // The link is taken first, since freeing reuses those four bytes for the free list.
    uint32_t suivant = obj_element_detache(m, pool, n);
    if (obj_element(m, pool, n) == nullptr) break;
    obj_element_libere(m, pool, n);
    n = suivant;
  }
}

}  // namespace

// Takes `longueur` bytes out of the chain after dropping the first `saut`, and leaves the rest in
// *chaine. On a 10 + 5 chain with saut 4 and longueur 8, the first 4 bytes are freed, 6 + 2 are
// returned and a segment of 3 remains.
uint32_t obj_chaine_extrait(obj_magasin* m, int16_t pool, uint32_t* chaine, int64_t saut, int64_t longueur) {
  obj_pool* p = pool_de(m, pool);
  if (p == nullptr || p->type != 3 || chaine == nullptr || saut < 0 || longueur < 0) return 0;
  // Walked only up to the cuts (not over the whole chain to measure it):
  // cutting a long chain piece after piece stays linear.
  uint32_t debut = 0, avant = 0;
  // Nothing has been freed yet at this point, so when the skip lies beyond the end or an element
  // cannot be had, the caller's chain keeps its content.
  if (coupe(m, pool, *chaine, saut, &debut, &avant) != 0) return 0;
  if (saut > 0) {
    // Drop what lies before the cut.
    uint32_t abandon = *chaine;
    // The link must be cut before freeing, or the release would run on into the part that is kept.
    obj_element_detache(m, pool, avant);
    libere_chaine(m, pool, abandon);
  }
  *chaine = debut;
  if (debut == 0 || longueur == 0) return 0;
  // Up to the end of the chain when it ends before skip + length.
  uint32_t fin = 0, dernier = 0;
  if (coupe(m, pool, debut, longueur, &fin, &dernier) == COUPE_ECHEC) return 0;
  if (fin != 0) obj_element_detache(m, pool, dernier);
  *chaine = fin;
  return debut;
}

// Writes the counter, then for each block its use count and raw elements. The number of blocks is
// only returned, so the caller must keep it for obj_pool_charge; a region stores it in its header.
int obj_pool_sauve(obj_magasin* m, int fd, int16_t pool, int32_t* blocs) {
  if (blocs != nullptr) *blocs = 0;
  obj_pool* p = pool_de(m, pool);
  if (p == nullptr) return 0;
  if (!ecrit_tout(fd, &p->compteur, 4)) return 0;
  int32_t n = 0;
  for (const obj_bloc& b : p->blocs) {
    // Fresh numbers rise one by one, so blocks get their memory in order and the first empty entry
    // ends the list.
    if (!b.donnees) break;
    if (!ecrit_tout(fd, &b.utilises, 4) ||
        !ecrit_tout(fd, b.donnees.get(), static_cast<size_t>(p->par_bloc) * p->taille))
      return 0;
    ++n;
  }
  if (blocs != nullptr) *blocs = n;
  return 1;
}

int obj_pool_charge(obj_magasin* m, int fd, int16_t type, uint16_t taille, int16_t* pool, int32_t blocs) {
  if (pool != nullptr) *pool = -1;
  // The same limit as in obj_pool_alloue, which does not use the last block entry.
  if (blocs < 0 || blocs > OBJ_NB_BLOCS - 1) return 0;
  int16_t q = -1;
  if (!obj_pool_cree(m, type, taille, &q)) return 0;
  obj_pool& p = m->pools[q];
  bool ok = lit_tout(fd, &p.compteur, 4);
  for (int32_t i = 0; ok && i < blocs; ++i) {
    obj_bloc& b = p.blocs[i];
    ok = alloue_bloc(p, b) && lit_tout(fd, &b.utilises, 4) &&
         lit_tout(fd, b.donnees.get(), static_cast<size_t>(p.par_bloc) * p.taille);
  }
  if (!ok) {
    obj_pool_libere(m, q);
    return 0;
  }
  // The free list is not rebuilt: slots freed before saving stay unused, and new elements are
  // numbered after the loaded counter.
  p.libre = 0;
  *pool = q;
  return 1;
}

int obj_fichier_ferme(obj_magasin* m, int16_t pool, uint32_t racine, int64_t* taille_region) {
  if (taille_region != nullptr) *taille_region = 0;
  obj_fichier* f = fichier_de(m, pool);
  if (f == nullptr) return -1;
  int fd = f->fd;
  // An opened region has nothing to write. Its pool stays in place, so the caller frees it with
  // obj_pool_libere, whereas closing a region being written frees the pool itself.
  if (f->mode == 2) return ::lseek(fd, 0, SEEK_END) < 0 ? -1 : 0;
  if (racine < 1) return -1;
  // Copied out because obj_pool_libere below resets the file entry that f points to.
  uint32_t table = f->ecriture;
  uint32_t base = f->base;
  if (!va(fd, table)) return -1;
  obj_pool& p = m->pools[pool];
  if (!p.blocs[0].donnees && !alloue_bloc(p, p.blocs[0])) return -1;
  // Element 0 belongs to no chain, so its link carries the root into the saved table, where
  // obj_fichier_ouvre picks it up.
  lien(p.blocs[0].donnees.get()) = racine;
  int32_t blocs = 0;
  int ok = obj_pool_sauve(m, fd, pool, &blocs);
  obj_pool_libere(m, pool);
  if (!ok || !va(fd, base)) return -1;
  uint8_t entete[OBJ_TAILLE_ENTETE];
  // The header is read back so that filling in its first eight bytes keeps the length of the
  // leading data. This comes after the table is written, so a failed save leaves the header
  // without a table position.
  if (!lit_tout(fd, entete, sizeof entete)) return -1;
  std::memcpy(entete, &table, 4);
  std::memcpy(entete + 4, &blocs, 4);
  if (!va(fd, base) || !ecrit_tout(fd, entete, sizeof entete)) return -1;
  off_t fin = ::lseek(fd, 0, SEEK_END);
  if (fin < 0) return -1;
  // Measured up to the end of the file, so it is the region's size only when nothing follows the
  // region.
  if (taille_region != nullptr) *taille_region = fin - base;
  return 0;
}

// Expects the descriptor at the start of the region, and gives the new pool's number or -1. The
// descriptor must stay open while the chains are read, as only the table is loaded.
int16_t obj_fichier_ouvre(obj_magasin* m, int fd, uint32_t* racine, int32_t* capacite_tete, void* tete) {
  if (racine != nullptr) *racine = 0;
  off_t base = ::lseek(fd, 0, SEEK_CUR);
  uint8_t entete[OBJ_TAILLE_ENTETE];
  if (m == nullptr || base < 0 || base > UINT32_MAX || !lit_tout(fd, entete, sizeof entete)) return -1;
  uint32_t table;
  int32_t blocs, longueur;
  std::memcpy(&table, entete, 4);
  std::memcpy(&blocs, entete + 4, 4);
  std::memcpy(&longueur, entete + 8, 4);
  // At least one block is required because the root is stored in block 0.
  if (longueur < 0 || blocs < 1) return -1;
  if (tete != nullptr && capacite_tete != nullptr && *capacite_tete > 0) {
    // One byte of the caller's buffer is left untouched: with 20 bytes of leading data and a
    // capacity of 16, 15 are read and *capacite_tete becomes 15.
    int32_t n = std::min(longueur, *capacite_tete - 1);
    if (n > 0 && !lit_tout(fd, tete, static_cast<size_t>(n))) return -1;
    *capacite_tete = n;
  }
  if (!va(fd, table)) return -1;
  int16_t pool = -1;
  if (!obj_pool_charge(m, fd, 3, OBJ_TAILLE_SEGMENT, &pool, blocs)) return -1;
  if (racine != nullptr) *racine = lien(m->pools[pool].blocs[0].donnees.get());
  obj_fichier& f = m->fichiers[pool];
  f.fd = fd;
  f.base = static_cast<uint32_t>(base);
  f.ecriture = table;
  f.mode = 2;
  return pool;
}

void obj_fichier_recycle(obj_magasin* m, int16_t pool) {
  obj_fichier* f = fichier_de(m, pool);
  if (f == nullptr || f->mode != 1) return;
  int64_t utilises = 0;
  // Allocation and release keep these counts, so a sum of zero means that no element of the pool
  // is handed out; a single one in use leaves the write position alone.
  for (const obj_bloc& b : m->pools[pool].blocs) utilises += b.utilises;
  if (utilises == 0) f->ecriture = f->base + OBJ_TAILLE_ENTETE;
}

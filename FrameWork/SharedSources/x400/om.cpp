/*
 * Keeps typed objects in a session: each is an entry of the `objets` map, numbered by an element
 * of `pool_objets`, with one slot per attribute. Sub-objects and Lists are held as integers, so
 * the attribute's syntax, not the slot, tells whether an integer owns a tree. Encoding recurses
 * through the tree, builds BER elements and writes their bytes as segments of the pool named by
 * `sortie`; decoding works through a queue of objects and cuts their values out of a chain of the
 * pool named by `entree`. Both fields must be set before om_encode or om_decode runs and go back
 * to -1 afterwards.
 */
#include "om.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

#include "spool_util.h"

namespace {

// Row of the PAQUETS table, which is indexed by the high byte of a class number, while the low
// byte indexes `classes`: class 0x0203 is entry 3 of row 2. `nb` bounds that second index.
struct om_paquet {
  const om_def_classe* classes;
  int nb;
};

#include "om_classes.inc"

// The syntax code sits in the low 13 bits, negative codes in two's complement: -23 & 0x1FFF is
// 8192 - 23 = 8169, which leaves the three upper bits of the 16 clear for flags.
const om_attribut A_Opaque[] = {{"Value", 0, static_cast<uint16_t>(-23 & 0x1FFF)}};
const om_def_classe OPAQUE = {"Opaque", A_Opaque, 1, nullptr, 0};
// With no attributes, om_attribut_desc answers null for every index of a List, so verifie turns a
// List away. Its values are reached through the owning object's attribute, or through om_insere
// with the List's own number.
const om_def_classe LISTE = {"List", nullptr, 0, nullptr, 0};

// Values are copied a piece at a time, and the progress is counted in
// blocks of 1024 octets whatever the piece.
constexpr int64_t MORCEAU = 1024;
// Size of the copy buffers, 65536 octets, which stand on the stack of the copying functions. A
// full piece counts as 64 blocks of progress.
constexpr int64_t PIECE = 64 * MORCEAU;

// Codes whose value is the int32_t of the slot itself. Code -6, named bits, is kept as an integer
// as well but has its own encoding and decoding, so callers test it apart.
bool entier_syntaxe(int code) {
  return code == -1 || code == -2 || code == -3 || code == -4 || code == -7 || code == -18;
}
// Codes whose value is a run of octets: short, in a segment chain or in a file. A negative code
// that is neither here, nor in entier_syntaxe, nor -6 is refused by both forms of om_ecrit.
bool chaine_syntaxe(int code) {
  switch (code) {
    case -5: case -10: case -11: case -12: case -13: case -14: case -15: case -16: case -17:
    case -20: case -21: case -23: case -24: case -25: case -26: case -27: case -28:
      return true;
    default:
      return false;
  }
}

// Universal entry of a syntax for the values of multi-valued attributes.
bool universelle(int code, ber_regle* r) {
  struct U {
    int code;
    ber_regle r;
  };
  // A value inside a List has no grammar entry of its own, so its tag is taken from here; the
  // first field of each rule is the BER universal tag, such as 0x02 for INTEGER or 0x04 for OCTET
  // STRING. A code without a row gives false, and Encodeur::objet then abandons the whole
  // encoding.
  static const U table[] = {{-1, {0x02, 4, -1}},  {-2, {0x02, 4, -1}},  {-3, {0x02, 4, -1}},  {-4, {0x02, 4, -1}},
                            {-7, {0x0A, 4, -1}},  {-18, {0x01, 4, -3}}, {-11, {0x12, 5, 0}},  {-12, {0x13, 5, 0}},
                            {-13, {0x14, 5, 0}},  {-15, {0x14, 5, 0}},  {-14, {0x15, 5, 0}},  {-16, {0x1A, 5, 0}},
                            {-26, {0x1A, 5, 0}},  {-17, {0x16, 5, 0}},  {-20, {0x06, 5, 0}},  {-21, {0x17, 7, -1}},
                            {-23, {0x04, 5, 0}},  {-24, {0x03, 5, 0}},  {-25, {0x1B, 5, 0}},  {-27, {0x19, 5, 0}},
                            {-28, {0x18, 7, -1}}};
  for (const U& u : table)
    if (u.code == code) {
      *r = u.r;
      return true;
    }
  return false;
}

// The test comes before the count, so the callback runs on the call after a full period. With a
// period of 3 and a count of 0, calls 1 to 3 only count; call 4 resets, reports and leaves the
// count at 1, and the next report comes on call 7.
void progression_objet(om_session* s) {
  if (s->compte_objets == s->periode_objets) {
    s->compte_objets = 0;
    if (s->progression) s->progression();
  }
  ++s->compte_objets;
}

// Same scheme as progression_objet, but om_encode and om_decode do not reset this count, so blocks
// add up from one operation to the next.
void progression_bloc(om_session* s) {
  if (s->compte_blocs == s->periode_blocs) {
    s->compte_blocs = 0;
    if (s->progression) s->progression();
  }
  ++s->compte_blocs;
}

// A piece of n octets counts its blocks of 1024, the last one partial.
void progression_octets(om_session* s, int64_t n) {
  // 1025 octets count two blocks, 1024 count one, and 0 count none.
  for (int64_t b = 0; b < n; b += MORCEAU) progression_bloc(s);
}

// The pointer leads into the map and dies with its entry. Code that creates or destroys objects in
// between, such as pose and om_copie, looks the number up again instead of keeping the pointer.
// Number 0 is not an object, since the pool gives 0 for failure.
om_objet* trouve(om_session* s, uint32_t n) {
  auto it = s->objets.find(n);
  return it == s->objets.end() ? nullptr : &it->second;
}

// Returns the code it records, so an int function can end with it directly. Functions that return
// an object number must write `echec(...), 0` instead: a bare code would pass for an object.
int echec(om_session* s, int code) {
  s->erreur = code;
  return code;
}

void libere_segments(om_session* s, int16_t pool, uint32_t chaine) {
  // The following element is taken before the current one is freed, because a freed element's link
  // can no longer be relied on. The bound of 1048576 steps ends the walk on a chain that loops
  // back on itself.
  for (int pas = 0; chaine != 0 && pas < 1 << 20; ++pas) {
    uint32_t suivant = obj_element_detache(s->magasin, pool, chaine);
    obj_element_libere(s->magasin, pool, chaine);
    chaine = suivant;
  }
}

bool ecrit_fd(int fd, const void* p, size_t n) {
  auto* o = static_cast<const uint8_t*>(p);
  while (n > 0) {
    // write may accept fewer octets than asked, so the loop goes on from where it stopped. A
    // result of 0 counts as failure, otherwise the loop could spin without progress.
    ssize_t r = ::write(fd, o, n);
    if (r <= 0) return false;
    o += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Copies a value into one new segment of `pool`, in pieces, from `saut`.
uint32_t vers_pool(om_session* s, const om_val& v, int64_t saut, int16_t pool) {
  // A segment's length is an int32_t, so a longer remainder is refused, as is a `saut` beyond the
  // value's end. A value of 100 octets read from `saut` 30 asks for one segment of 70.
  int64_t l = om_valeur_longueur(s, v) - saut;
  if (l < 0 || l > INT32_MAX) return 0;
  // The whole length is reserved before the first octet is written, so the value stays one segment
  // however many pieces it takes: 150000 octets go in as 65536, 65536 and 18928.
  uint32_t seg = obj_segment_alloue(s->magasin, pool, static_cast<int32_t>(l));
  if (seg == 0) return 0;
  char tampon[PIECE];
  for (int64_t fait = 0; fait < l;) {
    int64_t n = std::min(PIECE, l - fait);
    if (om_valeur_lit(s, v, saut + fait, n, tampon) != n ||
        obj_segment_ecrit(s->magasin, pool, seg, static_cast<int32_t>(n), tampon) != 0) {
      // The half-written segment goes back to the pool, so a caller that gets 0 has nothing to
      // release.
      obj_element_libere(s->magasin, pool, seg);
      return 0;
    }
    fait += n;
    progression_octets(s, n);
  }
  return seg;
}

}  // namespace

// A value held by reference owns its file. Copies of an om_val share this record through a
// shared_ptr, so the file is removed when the last value naming it goes; an empty name removes
// nothing.
om_fichier_ref::~om_fichier_ref() {
  if (!nom.empty()) ::unlink(nom.c_str());
}

// ------------------------------------------------------------- class table

const om_def_classe* om_classe_desc(uint16_t classe) {
  // Opaque and List have descriptors of their own and are tested before the number is split. Any
  // other class is 256 * row + entry: 0x0305 gives p = 3 and i = 5. Rows outside 1 to 9 and
  // entries past the row's count give null, which the functions below turn into their own failure
  // value.
  if (classe == OM_OPAQUE) return &OPAQUE;
  if (classe == OM_LISTE) return &LISTE;
  int p = classe >> 8, i = classe & 0xFF;
  if (p < 1 || p > 9 || i >= PAQUETS[p].nb) return nullptr;
  return &PAQUETS[p].classes[i];
}

const char* om_classe_nom(uint16_t classe) {
  const om_def_classe* c = om_classe_desc(classe);
  return c == nullptr ? nullptr : c->nom;
}

// -1 marks an unknown class; 0 is a true answer, the one given for a List.
int om_nb_attributs(uint16_t classe) {
  const om_def_classe* c = om_classe_desc(classe);
  return c == nullptr ? -1 : c->nb_attributs;
}

// Goes from a grammar rule number (`id`) to the position of the attribute in the class, which is
// also its slot in an object. The two differ: Encodeur uses the id to index the grammar and the
// position to index the slots, and Decodeur comes back through this search.
int om_attribut_index(uint16_t classe, uint16_t id) {
  const om_def_classe* c = om_classe_desc(classe);
  if (c == nullptr) return -1;
  for (int i = 0; i < c->nb_attributs; ++i)
    if (c->attributs[i].id == id) return i;
  return -1;
}

// The comparison is exact, case included. The result is the position that the reading and writing
// functions expect as `index`, not the attribute's id.
int om_attribut_par_nom(uint16_t classe, const std::string& nom) {
  const om_def_classe* c = om_classe_desc(classe);
  if (c == nullptr) return -1;
  for (int i = 0; i < c->nb_attributs; ++i)
    if (nom == c->attributs[i].nom) return i;
  return -1;
}

// An unknown class and an index out of range both give null, so this one test covers both for
// callers.
const om_attribut* om_attribut_desc(uint16_t classe, int index) {
  const om_def_classe* c = om_classe_desc(classe);
  if (c == nullptr || index < 0 || index >= c->nb_attributs) return nullptr;
  return &c->attributs[index];
}

// 0 means no such class and cannot clash with a real one, as the smallest number made from the
// table is 1 * 256 + 0.
uint16_t om_classe_par_nom(const std::string& nom) {
  if (nom == "Opaque") return OM_OPAQUE;
  if (nom == "List") return OM_LISTE;
  for (int p = 1; p <= 9; ++p)
    for (int i = 0; i < PAQUETS[p].nb; ++i)
      if (nom == PAQUETS[p].classes[i].nom) return static_cast<uint16_t>(p * 256 + i);
  return 0;
}

// ------------------------------------------------------------- session

om_session* om_session_cree(const std::string& repertoire) {
  auto* s = new (std::nothrow) om_session;
  if (s == nullptr) return nullptr;
  s->repertoire = repertoire;
  // mkostemp replaces the X's with the name it chose, inside this very string, so unlink can then
  // use it. An empty directory means the current one.
  std::string modele = (repertoire.empty() ? std::string(".") : repertoire) + "/om_valeurs_XXXXXX";
  s->fd_valeurs = ::mkostemp(modele.data(), O_CLOEXEC);
  if (s->fd_valeurs >= 0) ::unlink(modele.c_str());  // scratch: gone with the descriptor
  // Each step needs the one before it, and the first failure stops the chain. The two functions
  // returning int give 0 on failure, while obj_fichier_cree gives a pool number, where 0 is valid
  // and a negative one is the failure; hence the different tests.
  if (s->fd_valeurs < 0 || !obj_magasin_cree(&s->magasin) ||
      !obj_pool_cree(s->magasin, 0, 160, &s->pool_objets) ||
      (s->pool_valeurs = obj_fichier_cree(s->magasin, s->fd_valeurs, 0, nullptr)) < 0) {
    om_session_libere(&s);
    return nullptr;
  }
  return s;
}

// Also called by om_session_cree on a session built halfway. Clearing the objects first runs the
// file references' destructors, which removes the files they own; segments are not freed one by
// one, as the whole store goes next. The caller's pointer is set to null, so a second call does
// nothing.
void om_session_libere(om_session** s) {
  if (s == nullptr || *s == nullptr) return;
  (*s)->objets.clear();
  obj_magasin_libere(&(*s)->magasin);
  if ((*s)->fd_valeurs >= 0) ::close((*s)->fd_valeurs);
  delete *s;
  *s = nullptr;
}

// ------------------------------------------------------------- values

int64_t om_valeur_longueur(om_session* s, const om_val& v) {
  // An integer and an empty slot both measure 0, the same as an empty string, so callers that must
  // tell them apart look at `genre` first. A file's length is the one recorded when the value was
  // made, not measured again.
  switch (v.genre) {
    case OM_V_COURT:
      return static_cast<int64_t>(v.court.size());
    case OM_V_FICHIER:
      return v.fichier ? v.fichier->taille : 0;
    case OM_V_CHAINE:
      return obj_chaine_longueur(s->magasin, v.pool, v.chaine);
    default:
      return 0;
  }
}

int om_valeur_lit(om_session* s, const om_val& v, int64_t decalage, int64_t n, void* tampon) {
  // Nothing to read succeeds for any kind of value, before the kind is even looked at.
  if (n == 0) return 0;
  switch (v.genre) {
    case OM_V_COURT:
      // In-memory octets are given whole or not at all: 4 octets from offset 8 of a 10-octet value
      // give -1. The file branch may instead return a shorter count, so callers compare the result
      // with the number they asked for.
      if (decalage + n > static_cast<int64_t>(v.court.size())) return -1;
      std::memcpy(tampon, v.court.data() + decalage, static_cast<size_t>(n));
      return static_cast<int>(n);
    case OM_V_CHAINE:
      return static_cast<int>(obj_chaine_lit(s->magasin, v.pool, v.chaine, decalage, n, tampon));
    case OM_V_FICHIER: {
      if (!v.fichier) return -1;
      // The file is opened anew for every piece and read at an explicit offset, so a value keeps
      // no descriptor and no position between calls.
      int fd = ::open(v.fichier->nom.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return -1;
      ssize_t r = ::pread(fd, tampon, static_cast<size_t>(n), decalage);
      ::close(fd);
      return static_cast<int>(r);
    }
    default:
      return -1;
  }
}

int om_valeur_octets(om_session* s, const om_val& v, std::string* octets) {
  if (v.genre == OM_V_VIDE) return echec(s, OM_RESSOURCE);
  if (v.genre == OM_V_ENTIER) return echec(s, OM_ENTIER);
  int64_t l = om_valeur_longueur(s, v);
  // The whole value is brought into memory here, hence the limit. Longer values have to go through
  // om_vers_fichier, which copies piece by piece.
  if (l > OM_MEMOIRE_MAX) return echec(s, OM_TROP_LONG);
  // The octets are read into the session's buffer and handed over only when complete, so on
  // failure the caller's string keeps what it had.
  s->tampon.assign(static_cast<size_t>(l), '\0');
  if (l > 0 && om_valeur_lit(s, v, 0, l, s->tampon.data()) != l) return echec(s, OM_RESSOURCE);
  *octets = s->tampon;
  return 0;
}

int om_valeur_cree(om_session* s, const std::string& octets, bool segments, om_val* v) {
  *v = om_val{};
  if (static_cast<int64_t>(octets.size()) > OM_MEMOIRE_MAX) return echec(s, OM_TROP_LONG);
  // An empty string is a value, OM_V_COURT with no octets, and differs from OM_V_VIDE, no value at
  // all. With `segments` true even an empty string gets a chain, for callers such as valeur_bits
  // that link more segments behind it. Every non-empty string goes into the value pool, however
  // short.
  if (octets.empty() && !segments) {
    v->genre = OM_V_COURT;
    return 0;
  }
  uint32_t seg = obj_segment_alloue(s->magasin, s->pool_valeurs, static_cast<int32_t>(octets.size()));
  if (seg == 0) return echec(s, OM_RESSOURCE);
  if (obj_segment_ecrit(s->magasin, s->pool_valeurs, seg, static_cast<int32_t>(octets.size()), octets.data()) != 0) {
    obj_element_libere(s->magasin, s->pool_valeurs, seg);
    return echec(s, OM_RESSOURCE);
  }
  v->genre = OM_V_CHAINE;
  v->pool = s->pool_valeurs;
  v->chaine = seg;
  return 0;
}

// Releases what the value itself holds: its chain, or its share of a file reference. An integer is
// simply dropped, even when it numbers an object, so callers ask valeur_objet first and use
// detruit_arbre for those. The value ends up empty, so releasing it twice does no harm.
void om_valeur_libere(om_session* s, om_val& v) {
  if (v.genre == OM_V_CHAINE) libere_segments(s, v.pool, v.chaine);
  v = om_val{};
  if (s->pool_valeurs >= 0) obj_fichier_recycle(s->magasin, s->pool_valeurs);
}

// Copies the segment elements, not their octets: a chain of three segments costs three new
// elements that point at the same places in the file. The copy can then be relinked or freed
// without disturbing the original chain. Integers, short strings and file references are covered
// by the plain assignment; an integer naming an object still names the same object, which om_copie
// has to deal with.
int om_valeur_duplique(om_session* s, const om_val& v, om_val* copie) {
  *copie = v;
  if (v.genre != OM_V_CHAINE) return 0;
  // A new chain over the same octets.
  copie->chaine = 0;
  uint32_t dernier = 0;
  for (uint32_t n = v.chaine; n != 0;) {
    auto* src = static_cast<obj_segment*>(obj_element(s->magasin, v.pool, n));
    if (src == nullptr) break;
    // Taken by value before the allocation that follows, so nothing depends on `src` staying valid
    // across it. Its `suivant` also drives the loop.
    obj_segment seg = *src;
    uint32_t m = obj_pool_alloue(s->magasin, v.pool);
    if (m == 0) {
      libere_segments(s, v.pool, copie->chaine);
      *copie = om_val{};
      return echec(s, OM_RESSOURCE);
    }
    auto* dst = static_cast<obj_segment*>(obj_element(s->magasin, v.pool, m));
    *dst = seg;
    // The copied link still leads into the original chain. Left in place, the copy would run on
    // into the original's elements, and freeing both would free those twice.
    dst->suivant = 0;
    if (dernier == 0)
      copie->chaine = m;
    else
      static_cast<obj_segment*>(obj_element(s->magasin, v.pool, dernier))->suivant = m;
    obj_chaine_modifiee(s->magasin, v.pool);
    dernier = m;
    n = seg.suivant;
  }
  return 0;
}

int om_valeur_vers_sortie(om_session* s, const om_val& v, int64_t saut, uint32_t* segment) {
  *segment = 0;
  if (s->sortie < 0 || v.genre == OM_V_ENTIER || v.genre == OM_V_VIDE) return -1;
  *segment = vers_pool(s, v, saut, s->sortie);
  // 0 is a failure only when octets remained to be copied. For a value of 10 octets, `saut` 10
  // with segment 0 is accepted, while `saut` 4 with segment 0 gives -1. A caller that needs an
  // element for an empty value allocates one itself, as element_octets does.
  return *segment == 0 && om_valeur_longueur(s, v) > saut ? -1 : 0;
}

// ------------------------------------------------------------- objects

uint32_t om_cree(om_session* s, uint16_t classe) {
  s->erreur = 0;
  const om_def_classe* c = om_classe_desc(classe);
  // A class listed without attributes cannot be instantiated. Opaque and List are exempt: a List
  // has none by design of its descriptor.
  if (c == nullptr || (classe != OM_OPAQUE && classe != OM_LISTE && c->attributs == nullptr)) {
    s->erreur = OM_MAUVAISE_CLASSE;
    return 0;
  }
  uint32_t n = obj_pool_alloue(s->magasin, s->pool_objets);
  if (n == 0) {
    s->erreur = OM_RESSOURCE;
    return 0;
  }
  // The map entry and the slots both allocate memory. On failure the entry and then the number are
  // given back, so no number stays reserved without an object.
  try {
    om_objet& o = s->objets[n];
    o = om_objet{};
    o.classe = classe;
    // An Opaque has one slot for its octets, a List starts with none and grows as values are
    // added, and any other object gets one slot per attribute, at the attribute's index.
    o.slots.resize(classe == OM_OPAQUE ? 1 : classe == OM_LISTE ? 0 : static_cast<size_t>(c->nb_attributs));
  } catch (const std::bad_alloc&) {
    s->objets.erase(n);
    obj_element_libere(s->magasin, s->pool_objets, n);
    s->erreur = OM_RESSOURCE;
    return 0;
  }
  return n;
}

namespace {

// Object syntax of a slot's values: list of objects, attribute of class.
bool valeur_objet(const om_objet& o, int index) {
  // A List answers for all its values at once through `liste_objets`. For other classes a
  // multi-valued attribute counts as an object whatever its code, because its slot holds the
  // number of a List: an attribute with several integers gives true, one with a single integer
  // gives false.
  if (o.classe == OM_LISTE) return o.liste_objets;
  if (o.classe == OM_OPAQUE) return false;
  const om_attribut* a = om_attribut_desc(o.classe, index);
  return a != nullptr && (om_code_syntaxe(a->syntaxe) > 0 || om_multiple(a->syntaxe));
}

void detruit_arbre(om_session* s, uint32_t racine) {
  // An explicit stack takes the place of recursion, so deep trees do not use up the call stack. A
  // number that is no longer in the map is skipped.
  std::vector<uint32_t> pile{racine};
  while (!pile.empty()) {
    uint32_t n = pile.back();
    pile.pop_back();
    om_objet* o = trouve(s, n);
    if (o == nullptr) continue;
    for (size_t i = 0; i < o->slots.size(); ++i) {
      om_val& v = o->slots[i];
      if (v.genre == OM_V_ENTIER && valeur_objet(*o, static_cast<int>(i)))
        pile.push_back(static_cast<uint32_t>(v.entier));
      else
        om_valeur_libere(s, v);
    }
    // A chain still here belongs to an object that was queued but not decoded yet. It can be freed
    // only while s->entree names its pool, so om_decode destroys a failed tree before its caller
    // resets that field.
    if (o->entree != 0 && s->entree >= 0) libere_segments(s, s->entree, o->entree);
    s->objets.erase(n);
    // The number goes back last, once the entry is gone from the map, because the pool may hand it
    // out again for a new object.
    obj_element_libere(s->magasin, s->pool_objets, n);
  }
}

// Checks object, class and attribute; the attribute's descriptor or none.
const om_attribut* verifie(om_session* s, uint16_t classe, int index, uint32_t objet, om_objet** o) {
  *o = trouve(s, objet);
  // Sets s->erreur on failure and leaves it untouched on success, so callers return s->erreur when
  // they get null and set it to 0 themselves at their end. The class must be the object's exact
  // class.
  if (*o == nullptr) {
    s->erreur = OM_OBJET_INCONNU;
    return nullptr;
  }
  if ((*o)->classe != classe) {
    s->erreur = OM_MAUVAISE_CLASSE;
    return nullptr;
  }
  const om_attribut* a = om_attribut_desc(classe, index);
  if (a == nullptr) s->erreur = OM_MAUVAISE_CLASSE;
  return a;
}

void vide_choix(om_session* s, om_objet& o, int index) {
  const om_attribut* a = om_attribut_desc(o.classe, index);
  // Attributes flagged OM_CHOIX exclude one another: setting one empties the others that carry the
  // flag. The slot at `index` is passed over, and a class whose attribute lacks the flag is left
  // as it is.
  if (a == nullptr || !(a->syntaxe & OM_CHOIX)) return;
  for (int i = 0; i < static_cast<int>(o.slots.size()); ++i) {
    const om_attribut* b = om_attribut_desc(o.classe, i);
    if (i == index || !(b->syntaxe & OM_CHOIX) || o.slots[i].genre == OM_V_VIDE) continue;
    if (o.slots[i].genre == OM_V_ENTIER && valeur_objet(o, i))
      detruit_arbre(s, static_cast<uint32_t>(o.slots[i].entier));
    else
      om_valeur_libere(s, o.slots[i]);
    o.slots[i] = om_val{};
  }
}

void vide_slot(om_session* s, om_objet& o, int index) {
  om_val& v = o.slots[index];
  // After a tree is destroyed the slot still holds its old number, unlike after om_valeur_libere,
  // which empties the value. The caller must overwrite the slot: pose stores the new value,
  // om_vide an empty one.
  if (v.genre == OM_V_ENTIER && valeur_objet(o, index))
    detruit_arbre(s, static_cast<uint32_t>(v.entier));
  else
    om_valeur_libere(s, v);
  // `o` may have moved if the map rehashed: callers look it up again.
}

// Sets a slot (object found again after any destruction).
int pose(om_session* s, uint32_t objet, int index, om_val v) {
  // The object and index must have been checked by the caller, as neither is tested here. The old
  // value goes first, then the rival choices, then `v` moves in; from there the slot owns its
  // chain or object.
  om_objet* o = trouve(s, objet);
  if (o->slots[index].genre != OM_V_VIDE) {
    vide_slot(s, *o, index);
    o = trouve(s, objet);
  }
  vide_choix(s, *o, index);
  o = trouve(s, objet);
  o->slots[index] = std::move(v);
  return 0;
}

// The List of a multi-valued attribute, made when absent.
uint32_t liste_de(om_session* s, uint32_t objet, int index) {
  om_objet* o = trouve(s, objet);
  if (o->slots[index].genre == OM_V_ENTIER) return static_cast<uint32_t>(o->slots[index].entier);
  const om_attribut* a = om_attribut_desc(o->classe, index);
  uint32_t l = om_cree(s, OM_LISTE);
  if (l == 0) return 0;
  // Tells valeur_objet whether the integers of this List number objects. Without it, destroying or
  // copying the List would treat its sub-objects as plain integers and leave them out.
  trouve(s, l)->liste_objets = om_code_syntaxe(a->syntaxe) > 0;
  om_val v;
  v.genre = OM_V_ENTIER;
  v.entier = static_cast<int32_t>(l);
  pose(s, objet, index, v);
  return l;
}

}  // namespace

void om_detruit(om_session* s, uint32_t objet) {
  // An unknown number is reported but does no harm, since detruit_arbre skips it. A slot that held
  // this object's number is not touched; om_vide destroys a sub-object through its owner and
  // empties the slot too.
  s->erreur = trouve(s, objet) == nullptr ? OM_OBJET_INCONNU : 0;
  detruit_arbre(s, objet);
}

uint16_t om_classe(om_session* s, uint32_t objet) {
  om_objet* o = trouve(s, objet);
  s->erreur = o == nullptr ? OM_OBJET_INCONNU : 0;
  return o == nullptr ? 0 : o->classe;
}

int om_lit(om_session* s, uint16_t classe, int index, uint32_t objet, int32_t* entier) {
  om_objet* o;
  if (verifie(s, classe, index, objet, &o) == nullptr) return s->erreur;
  // For a sub-object or a multi-valued attribute the integer read is the number of the object or
  // List, which the slot goes on owning.
  const om_val& v = o->slots[index];
  if (v.genre == OM_V_VIDE) return echec(s, OM_VIDE);
  if (v.genre != OM_V_ENTIER) return echec(s, OM_MAUVAISE_CLASSE);
  *entier = v.entier;
  return s->erreur = 0;
}

int om_lit(om_session* s, uint16_t classe, int index, uint32_t objet, std::string* octets) {
  om_objet* o;
  if (verifie(s, classe, index, objet, &o) == nullptr) return s->erreur;
  const om_val& v = o->slots[index];
  if (v.genre == OM_V_VIDE) return echec(s, OM_VIDE);
  // An integer slot fails here with OM_ENTIER, and a value over the memory limit with
  // OM_TROP_LONG.
  if (om_valeur_octets(s, v, octets) != 0) return s->erreur;
  return s->erreur = 0;
}

int om_ecrit(om_session* s, uint16_t classe, int index, uint32_t objet, int32_t entier) {
  om_objet* o;
  const om_attribut* a = verifie(s, classe, index, objet, &o);
  if (a == nullptr) return s->erreur;
  int code = om_code_syntaxe(a->syntaxe);
  // Multi-valued attributes go through om_ajoute. Code -6 is let in beside the integers because
  // named bits are kept as one, and a positive code expects the number of an object.
  if (om_multiple(a->syntaxe) || (code < 0 && !entier_syntaxe(code) && code != -6)) return echec(s, OM_MAUVAISE_CLASSE);
  if (code > 0) {
    om_objet* sub = trouve(s, static_cast<uint32_t>(entier));
    if (sub == nullptr) return echec(s, OM_OBJET_INCONNU);
    // The sub-object must be of the declared class, except that an attribute declared Opaque takes
    // any class. Once stored, the object belongs to the slot and is destroyed with it.
    if (sub->classe != code && code != OM_OPAQUE) return echec(s, OM_MAUVAISE_CLASSE);
  }
  om_val v;
  v.genre = OM_V_ENTIER;
  v.entier = entier;
  pose(s, objet, index, v);
  return s->erreur = 0;
}

int om_ecrit(om_session* s, uint16_t classe, int index, uint32_t objet, const std::string& octets) {
  om_objet* o;
  const om_attribut* a = verifie(s, classe, index, objet, &o);
  if (a == nullptr) return s->erreur;
  int code = om_code_syntaxe(a->syntaxe);
  if (om_multiple(a->syntaxe) || !chaine_syntaxe(code)) return echec(s, OM_MAUVAISE_CLASSE);
  om_val v;
  // The new value is complete before pose releases the old one, so a failure here leaves the
  // attribute as it was.
  if (om_valeur_cree(s, octets, false, &v) != 0) return s->erreur;
  pose(s, objet, index, std::move(v));
  return s->erreur = 0;
}

int om_vide(om_session* s, uint16_t classe, int index, uint32_t objet) {
  om_objet* o;
  if (verifie(s, classe, index, objet, &o) == nullptr) return s->erreur;
  vide_slot(s, *o, index);
  // Looked up again after the destruction, and emptied because vide_slot may leave the number of a
  // destroyed object behind.
  trouve(s, objet)->slots[index] = om_val{};
  return s->erreur = 0;
}

int om_detache(om_session* s, uint16_t classe, int index, uint32_t objet) {
  om_objet* o;
  if (verifie(s, classe, index, objet, &o) == nullptr) return s->erreur;
  // Unlike om_vide, this clears the slot without destroying the sub-object, which lives on under
  // its number and now belongs to the caller. The number has to be read with om_lit beforehand.
  o->slots[index] = om_val{};
  return s->erreur = 0;
}

namespace {

int ajoute_valeur(om_session* s, uint16_t classe, int index, uint32_t objet, om_val v) {
  om_objet* o;
  const om_attribut* a = verifie(s, classe, index, objet, &o);
  if (a == nullptr) {
    // This function takes over `v`, so every failing path releases it. For an integer that only
    // drops the number: a sub-object that was refused still exists and stays the caller's.
    om_valeur_libere(s, v);
    return s->erreur;
  }
  if (!om_multiple(a->syntaxe)) {
    om_valeur_libere(s, v);
    return echec(s, OM_MAUVAISE_CLASSE);
  }
  uint32_t l = liste_de(s, objet, index);
  if (l == 0) {
    om_valeur_libere(s, v);
    return s->erreur;
  }
  trouve(s, l)->slots.push_back(std::move(v));
  return s->erreur = 0;
}

}  // namespace

int om_ajoute(om_session* s, uint16_t classe, int index, uint32_t objet, int32_t entier) {
  // A null descriptor falls through both checks on purpose of the flow below: ajoute_valeur runs
  // verifie, which reports the unknown object or wrong class. Code -6 is refused here, although
  // om_ecrit accepts it for a single value.
  const om_attribut* a = om_attribut_desc(classe, index);
  if (a != nullptr && om_code_syntaxe(a->syntaxe) > 0) {
    om_objet* sub = trouve(s, static_cast<uint32_t>(entier));
    if (sub == nullptr) return echec(s, OM_OBJET_INCONNU);
    if (sub->classe != om_code_syntaxe(a->syntaxe) && om_code_syntaxe(a->syntaxe) != OM_OPAQUE)
      return echec(s, OM_MAUVAISE_CLASSE);
  } else if (a != nullptr && !entier_syntaxe(om_code_syntaxe(a->syntaxe))) {
    return echec(s, OM_MAUVAISE_CLASSE);
  }
  om_val v;
  v.genre = OM_V_ENTIER;
  v.entier = entier;
  return ajoute_valeur(s, classe, index, objet, v);
}

int om_ajoute(om_session* s, uint16_t classe, int index, uint32_t objet, const std::string& octets) {
  const om_attribut* a = om_attribut_desc(classe, index);
  if (a != nullptr && !chaine_syntaxe(om_code_syntaxe(a->syntaxe))) return echec(s, OM_MAUVAISE_CLASSE);
  om_val v;
  if (om_valeur_cree(s, octets, false, &v) != 0) return s->erreur;
  return ajoute_valeur(s, classe, index, objet, std::move(v));
}

int om_insere(om_session* s, uint32_t liste, const om_val& valeur, int position) {
  om_objet* l = trouve(s, liste);
  if (l == nullptr) return echec(s, OM_OBJET_INCONNU);
  if (l->classe != OM_LISTE) return echec(s, OM_MAUVAISE_CLASSE);
  // Positions count from 1, and one past the end appends: a List of 3 values accepts 1 to 4.
  if (position < 1 || position > static_cast<int>(l->slots.size()) + 1) return echec(s, OM_POSITION);
  // The om_val is copied as it stands, with the same chain or object number. The List owns it from
  // here, so the caller must not release its own copy.
  l->slots.insert(l->slots.begin() + (position - 1), valeur);
  return s->erreur = 0;
}

int om_nb_valeurs(om_session* s, uint16_t classe, int index, uint32_t objet) {
  om_objet* o;
  if (verifie(s, classe, index, objet, &o) == nullptr) return -1;
  // A single-valued attribute and one with no List yet both count 0; -1 is kept for a failed
  // check.
  if (o->slots[index].genre != OM_V_ENTIER || !om_multiple(om_attribut_desc(classe, index)->syntaxe)) return 0;
  om_objet* l = trouve(s, static_cast<uint32_t>(o->slots[index].entier));
  return l == nullptr ? 0 : static_cast<int>(l->slots.size());
}

int om_valeur(om_session* s, uint16_t classe, int index, uint32_t objet, int position, int32_t* entier,
              std::string* octets) {
  om_objet* o;
  const om_attribut* a = verifie(s, classe, index, objet, &o);
  if (a == nullptr) return s->erreur;
  if (!om_multiple(a->syntaxe)) return echec(s, OM_MAUVAISE_CLASSE);
  // A missing List and a position outside 1 to its size get the same error, so a caller can read
  // from position 1 upwards until OM_PAS_DE_VALEUR.
  om_objet* l = o->slots[index].genre == OM_V_ENTIER ? trouve(s, static_cast<uint32_t>(o->slots[index].entier)) : nullptr;
  if (l == nullptr || position < 1 || position > static_cast<int>(l->slots.size())) return echec(s, OM_PAS_DE_VALEUR);
  const om_val& v = l->slots[position - 1];
  if (v.genre == OM_V_ENTIER) {
    if (entier != nullptr) *entier = v.entier;
    return s->erreur = 0;
  }
  // The kind of the stored value decides which output is filled. Octets need a string to go to,
  // whereas an integer with a null `entier` is merely dropped and still succeeds.
  if (octets == nullptr) return echec(s, OM_MAUVAISE_CLASSE);
  if (om_valeur_octets(s, v, octets) != 0) return s->erreur;
  return s->erreur = 0;
}

// Copies a whole tree by recursion. A multi-valued attribute needs no case of its own: its List is
// copied as a sub-object, and the copied `liste_objets` then decides whether the members are
// copied as objects or as plain values.
uint32_t om_copie(om_session* s, uint32_t objet) {
  om_objet* o = trouve(s, objet);
  if (o == nullptr) {
    s->erreur = OM_OBJET_INCONNU;
    return 0;
  }
  uint32_t n = om_cree(s, o->classe);
  if (n == 0) return 0;
  size_t nb = trouve(s, objet)->slots.size();
  trouve(s, n)->slots.resize(nb);
  trouve(s, n)->liste_objets = trouve(s, objet)->liste_objets;
  for (size_t i = 0; i < nb; ++i) {
    // Looked up on each round, because the recursive calls add objects to the map.
    om_objet* src = trouve(s, objet);
    om_val v = src->slots[i];
    om_val c;
    if (v.genre == OM_V_ENTIER && valeur_objet(*src, static_cast<int>(i))) {
      uint32_t sub = om_copie(s, static_cast<uint32_t>(v.entier));
      if (sub == 0) {
        // Slots not reached yet are still empty, so destroying the partial copy frees what was
        // copied and nothing of the original.
        detruit_arbre(s, n);
        return 0;
      }
      c = v;
      c.entier = static_cast<int32_t>(sub);
    } else if (om_valeur_duplique(s, v, &c) != 0) {
      detruit_arbre(s, n);
      return 0;
    }
    trouve(s, n)->slots[i] = std::move(c);
  }
  s->erreur = 0;
  return n;
}

int om_vers_fichier(om_session* s, uint16_t classe, int index, uint32_t objet, const std::string& fichier) {
  om_objet* o;
  if (verifie(s, classe, index, objet, &o) == nullptr) return s->erreur;
  om_val v = o->slots[index];
  if (v.genre == OM_V_VIDE) return echec(s, OM_VIDE);
  if (v.genre == OM_V_ENTIER) return echec(s, OM_ENTIER);
  // Values are message contents: a new file is its owner's only.
  int fd = ::open(fichier.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return echec(s, OM_RESSOURCE);
  int64_t l = om_valeur_longueur(s, v);
  char tampon[PIECE];
  for (int64_t fait = 0; fait < l;) {
    int64_t n = std::min(PIECE, l - fait);
    if (om_valeur_lit(s, v, fait, n, tampon) != n || !ecrit_fd(fd, tampon, static_cast<size_t>(n))) {
      ::close(fd);
      return echec(s, OM_RESSOURCE);
    }
    fait += n;
    progression_octets(s, n);
  }
  // A write error may show up only when the file is closed, so the result of close decides the
  // outcome.
  return s->erreur = ::close(fd) == 0 ? 0 : OM_RESSOURCE;
}

int om_depuis_fichier(om_session* s, uint16_t classe, int index, uint32_t objet, bool copie,
                      const std::string& fichier) {
  om_objet* o;
  const om_attribut* a = verifie(s, classe, index, objet, &o);
  if (a == nullptr) return s->erreur;
  // A filled slot is refused, where om_ecrit would replace its value.
  if (o->slots[index].genre != OM_V_VIDE) return echec(s, OM_DEJA_ECRIT);
  if (!chaine_syntaxe(om_code_syntaxe(a->syntaxe)) && om_code_syntaxe(a->syntaxe) != OM_OPAQUE)
    return echec(s, OM_MAUVAISE_CLASSE);
  int fd = ::open(fichier.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The size must fit a segment's int32_t length, and a pipe or device, which has no fixed size,
  // is refused.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT32_MAX) {
    if (fd >= 0) ::close(fd);
    return echec(s, OM_RESSOURCE);
  }
  om_val v;
  if (!copie) {
    ::close(fd);
    // The name must fit its record: a cut name would name another file.
    if (fichier.size() > OM_NOM_FICHIER_MAX) return echec(s, OM_RESSOURCE);
    // Without a copy the value takes the file over: it is read in place on demand and removed when
    // the last value referring to it goes.
    v.genre = OM_V_FICHIER;
    v.fichier = std::make_shared<om_fichier_ref>();
    v.fichier->nom = fichier;
    v.fichier->taille = st.st_size;
  } else {
    uint32_t seg = obj_segment_alloue(s->magasin, s->pool_valeurs, static_cast<int32_t>(st.st_size));
    bool ok = seg != 0;
    char tampon[PIECE];
    for (int64_t fait = 0; ok && fait < st.st_size;) {
      ssize_t n = ::read(fd, tampon, sizeof tampon);
      // The segment was reserved for the size fstat gave. A file that ends early or turns out
      // longer while being read fails instead of giving a cut value or writing past the segment.
      if (n <= 0 || fait + n > st.st_size) {
        ok = false;
        break;
      }
      ok = obj_segment_ecrit(s->magasin, s->pool_valeurs, seg, static_cast<int32_t>(n), tampon) == 0;
      fait += n;
      progression_octets(s, n);
    }
    ::close(fd);
    if (!ok) {
      if (seg != 0) obj_element_libere(s->magasin, s->pool_valeurs, seg);
      return echec(s, OM_RESSOURCE);
    }
    v.genre = OM_V_CHAINE;
    v.pool = s->pool_valeurs;
    v.chaine = seg;
  }
  // An attribute declared Opaque holds an object, not octets, so the value is wrapped in a new
  // Opaque and the slot receives its number.
  if (om_code_syntaxe(a->syntaxe) == OM_OPAQUE) {
    uint32_t op = om_cree(s, OM_OPAQUE);
    if (op == 0) {
      om_valeur_libere(s, v);
      return s->erreur;
    }
    trouve(s, op)->slots[0] = std::move(v);
    v = om_val{};
    v.genre = OM_V_ENTIER;
    v.entier = static_cast<int32_t>(op);
  }
  pose(s, objet, index, std::move(v));
  return s->erreur = 0;
}

int om_derniere_erreur(om_session* s) { return s->erreur; }

// ------------------------------------------------------------- encoding

int om_bits_encode(uint32_t valeur, std::string* contenu) {
  // The first octet counts the unused bits, always 0 here. The value's top byte is the first
  // octet, and trailing zero octets are dropped: 0xA0000000 gives 00 A0, and 0x80400000 gives 00
  // 80 40.
  contenu->assign(1, '\0');
  int n = 4;
  while (n > 0 && ((valeur >> (8 * (4 - n))) & 0xFF) == 0) --n;
  // With no bit set, one zero octet is still written behind the count, giving 00 00.
  if (n == 0) {
    contenu->push_back('\0');
    return 0;
  }
  for (int i = 0; i < n; ++i) contenu->push_back(static_cast<char>(valeur >> (24 - 8 * i)));
  return 0;
}

namespace {

// Turns a tree into elements numbered from 1 and linked by `suivant`, where the head's `total`
// covers its whole chain. `e` must be s->elements itself, since om_sortie_ecrit finds the same
// elements through the session. The element functions return 0 on failure, and objet clears `ok`
// as well.
struct Encodeur {
  om_session* s;
  ber_session& e;

  uint32_t element_valeur(uint8_t tag, int code, const om_val& v) {
    uint32_t el = e.nouveau();
    if (entier_syntaxe(code)) {
      if (v.genre != OM_V_ENTIER) return 0;
      ber_element_entier(e, tag, v.entier, el);
      return el;
    }
    if (code == -6) {
      if (v.genre != OM_V_ENTIER) return 0;
      std::string c;
      om_bits_encode(static_cast<uint32_t>(v.entier), &c);
      ber_entete(e, tag, static_cast<int64_t>(c.size()), el, 1, 0);
      e[el].octets = c;
      return el;
    }
    if (!chaine_syntaxe(code)) return 0;
    return element_octets(tag, v, el);
  }

  uint32_t element_octets(uint8_t tag, const om_val& v, uint32_t el) {
    // The mode given to ber_entete says where the octets are: 1 in the element's own `octets`, 2 +
    // pool in a segment chain. With output pool 3 the mode is 5, from which om_sortie_ecrit gets 3
    // back.
    int64_t l = om_valeur_longueur(s, v);
    if (v.genre == OM_V_COURT) {
      ber_entete(e, tag, l, el, 1, 0);
      e[el].octets = v.court;
    } else if (v.genre == OM_V_CHAINE && v.pool == s->sortie) {
      // Already in the output pool: new segments over the same octets, so
      // that chaining them leaves the value as it was.
      om_val d;
      if (om_valeur_duplique(s, v, &d) != 0) return 0;
      ber_entete(e, tag, l, el, static_cast<int16_t>(2 + s->sortie), d.chaine);
    } else if (v.genre == OM_V_CHAINE || v.genre == OM_V_FICHIER) {
      uint32_t seg = 0;
      if (om_valeur_vers_sortie(s, v, 0, &seg) != 0) return 0;
      // An empty value still gets a segment of length 0, so the element has a chain to point at.
      if (seg == 0 && (seg = obj_segment_alloue(s->magasin, s->sortie, 0)) == 0) return 0;
      ber_entete(e, tag, l, el, static_cast<int16_t>(2 + s->sortie), seg);
    } else {
      return 0;
    }
    return el;
  }

  static int64_t total(ber_session& e, uint32_t chaine) { return chaine == 0 ? 0 : e[chaine].total; }

  uint32_t joint(uint32_t a, uint32_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    // The sum is written to the head that remains, since serialise and the List headers read a
    // chain's size there: 12 and 30 octets joined give 42 on `a`.
    int64_t t = e[a].total + e[b].total;
    uint32_t n = a;
    while (e[n].suivant != 0) n = e[n].suivant;
    e[n].suivant = b;
    e[a].total = t;
    return a;
  }

  // The chain of one object, its sub-objects first; 0 on failure.
  uint32_t objet(uint32_t num, uint8_t contexte, int profondeur, bool* ok) {
    progression_objet(s);
    om_objet* o = trouve(s, num);
    // The depth limit ends the recursion on objects nested too deeply, including one that contains
    // itself.
    if (o == nullptr || profondeur > 1000) return *ok = false, 0;
    // An Opaque carries octets that are already an encoding, so they go out as they are, with no
    // grammar and without applying `contexte`.
    if (o->classe == OM_OPAQUE) {
      om_val v = o->slots[0];
      if (v.genre == OM_V_VIDE || v.genre == OM_V_ENTIER) return *ok = false, 0;
      uint32_t el = e.nouveau();
      if (element_octets(0, v, el) == 0) return *ok = false, 0;
      uint32_t premier = 0;
      if (ber_regroupe(e, &premier, el,
                       [this](uint32_t x, int64_t taille, const void* o) { return om_sortie_ecrit(s, x, taille, o); }) != 0)
        return *ok = false, 0;
      return premier;
    }
    const om_def_classe* c = om_classe_desc(o->classe);
    if (c == nullptr || c->grammaire == nullptr) return *ok = false, 0;
    // One chain per grammar rule. Each attribute's chain is filed under its id, and ber_assemble
    // works from these rule positions, so the order of the slots in the object does not matter.
    std::vector<uint32_t> chaines(static_cast<size_t>(c->nb_regles), 0);
    bool une = false;
    size_t nb = o->slots.size();
    for (size_t i = 0; i < nb; ++i) {
      om_val v = trouve(s, num)->slots[i];
      if (v.genre == OM_V_VIDE) continue;
      const om_attribut& a = c->attributs[i];
      if (a.id >= c->nb_regles) return *ok = false, 0;
      uint8_t tag = c->grammaire[a.id].etiquette;
      int code = om_code_syntaxe(a.syntaxe);
      uint32_t ch = 0;
      if (om_multiple(a.syntaxe)) {
        om_objet* l = trouve(s, static_cast<uint32_t>(v.entier));
        if (v.genre != OM_V_ENTIER || l == nullptr) return *ok = false, 0;
        // A List becomes one element whose contents are its members in order. Each member object
        // keeps its own tag (context 0), while plain values take the universal tag of their
        // syntax. The header comes last, because its length is the total of the joined members.
        std::vector<om_val> membres = l->slots;
        uint32_t contenu = 0;
        for (const om_val& m : membres) {
          uint32_t mc = 0;
          if (code > 0) {
            mc = objet(static_cast<uint32_t>(m.entier), 0, profondeur + 1, ok);
            if (!*ok) return 0;
          } else {
            ber_regle u;
            if (!universelle(code, &u)) return *ok = false, 0;
            mc = element_valeur(u.etiquette, code, m);
            if (mc == 0) return *ok = false, 0;
          }
          contenu = joint(contenu, mc);
        }
        ch = e.nouveau();
        e[ch].suivant = contenu;
        ber_entete(e, tag, total(e, contenu), ch, 0, 0);
      } else if (code > 0) {
        // The tag of this attribute's rule goes down as the context, and the sub-object puts it in
        // place of its own.
        ch = objet(static_cast<uint32_t>(v.entier), tag, profondeur + 1, ok);
        if (!*ok) return 0;
      } else {
        ch = element_valeur(tag, code, v);
        if (ch == 0) return *ok = false, 0;
      }
      chaines[a.id] = ch;
      une = true;
    }
    uint32_t resultat;
    // An object with no value set is still encoded, as an empty element bearing the tag of the
    // grammar's first rule.
    if (!une) {
      resultat = e.nouveau();
      ber_entete(e, c->grammaire[0].etiquette, 0, resultat, 0, 0);
    } else {
      resultat = ber_assemble(e, c->grammaire, chaines, 0);
      if (resultat == 0) return *ok = false, 0;
    }
    // The context tag replaces the object's own, but the constructed bit 0x20 stays as it was:
    // context 0xA1 over header 0x30 gives 0xA1, and over a primitive 0x04 it gives 0x81.
    if (contexte != 0 && e[resultat].entete_longueur > 0)
      e[resultat].entete[0] = static_cast<uint8_t>((contexte & ~0x20) | (e[resultat].entete[0] & 0x20));
    // The object's bytes held in memory go to the output file at once.
    uint32_t premier = 0;
    if (ber_regroupe(e, &premier, resultat,
                     [this](uint32_t el, int64_t taille, const void* o) { return om_sortie_ecrit(s, el, taille, o); }) != 0)
      return *ok = false, 0;
    trouve(s, num)->element = premier;
    return premier;
  }

  // The final chain: an empty segment with every group's segments behind.
  uint32_t serialise(uint32_t racine) {
    // The size the headers add up to, read before anything is chained. The finished chain must
    // measure exactly this, or the encoding counts as failed.
    int64_t t = total(e, racine);
    uint32_t tete = obj_segment_alloue(s->magasin, s->sortie, 0);
    if (tete == 0) return 0;
    uint32_t queue = tete;
    // By now every octet lies in segments, so the callback for octets in memory accepts nothing
    // but an empty run; anything else stops with an error.
    int r = ber_serialise(
        e, racine, [](const void*, size_t n) { return n == 0; },
        [&](const ber_element& el) {
          // The element's number is recovered from its address in the vector. Numbers start at 1,
          // as 0 means none, so the third element in the vector is number 3.
          uint32_t n = static_cast<uint32_t>(&el - e.elements.data()) + 1;
          if (om_sortie_ajoute(s, n, queue) != 0) return false;
          // The new tail, so that each group is chained without walking
          // the whole output again.
          for (uint32_t k = el.chaine, pas = 0; k != 0 && pas < 1u << 20; ++pas) {
            queue = k;
            auto* seg = static_cast<obj_segment*>(obj_element(s->magasin, s->sortie, k));
            k = seg == nullptr ? 0 : seg->suivant;
          }
          return true;
        });
    if (r != 0 || obj_chaine_longueur(s->magasin, s->sortie, tete) != t) return 0;
    return tete;
  }
};

}  // namespace

int om_sortie_ecrit(om_session* s, uint32_t element, int64_t taille, const void* octets) {
  ber_element& el = s->elements[element];
  int16_t sortie = s->sortie;
  // Called back by ber_regroupe in three ways. A null pointer with a size of 0 or more opens a
  // group for `element`; octets are then appended to that group; a null pointer with a negative
  // size appends that many zero octets. s->groupe carries the open segment from one call to the
  // next, so the opening call must come first.
  if (octets != nullptr || taille < 0) {
    static const char zeros[64] = {};
    if (octets != nullptr)
      return obj_segment_ecrit(s->magasin, sortie, s->groupe, static_cast<int32_t>(taille), octets);
    // -130 is written as runs of 64, 64 and 2 zeros.
    for (int64_t reste = -taille; reste > 0; reste -= 64)
      if (obj_segment_ecrit(s->magasin, sortie, s->groupe, static_cast<int32_t>(std::min<int64_t>(reste, 64)), zeros) != 0)
        return -1;
    return 0;
  }
  // First call: the group's last element places its own value, then a
  // segment for the rest of the group goes in front.
  uint32_t valeur = 0;
  int64_t propre = 0;
  if (el.mode >= 2) {
    // A value lying in another pool cannot be linked into this output, as element numbers mean
    // something only within their pool.
    if (el.mode - 2 != sortie) return -1;
    valeur = el.chaine;
    // Each end mark is two zero octets. They get a segment of their own behind the value's chain,
    // whose segments are already complete.
    if (el.fins > 0) {
      uint32_t z = obj_segment_alloue(s->magasin, sortie, 2 * el.fins);
      if (z == 0) return -1;
      for (int f = 0; f < el.fins; ++f)
        if (obj_segment_ecrit(s->magasin, sortie, z, 2, "\0\0") != 0) return -1;
      valeur = valeur == 0 ? z : obj_chaine_ajoute(s->magasin, sortie, valeur, z);
    }
  } else {
    // Octets held in memory are part of the size announced, so they are taken off to find what
    // goes in front: a size of 50 with 20 octets and one end mark gives 22 here and 28 in front. A
    // value already in segments is not counted, and `propre` stays 0.
    propre = static_cast<int64_t>(el.octets.size()) + 2 * el.fins;
    if (propre > 0) {
      valeur = obj_segment_alloue(s->magasin, sortie, static_cast<int32_t>(propre));
      if (valeur == 0 ||
          (!el.octets.empty() && obj_segment_ecrit(s->magasin, sortie, valeur, static_cast<int32_t>(el.octets.size()),
                                                   el.octets.data()) != 0))
        return -1;
      for (int f = 0; f < el.fins; ++f)
        if (obj_segment_ecrit(s->magasin, sortie, valeur, 2, "\0\0") != 0) return -1;
    }
  }
  int64_t devant = taille - propre;
  if (devant < 0 || devant > INT32_MAX) return -1;
  uint32_t groupe = obj_segment_alloue(s->magasin, sortie, static_cast<int32_t>(devant));
  if (groupe == 0) return -1;
  // The value's segment was reserved earlier and may lie first in the file, yet this link puts the
  // group before it: the chain, not the place in the file, gives the order of the output.
  static_cast<obj_segment*>(obj_element(s->magasin, sortie, groupe))->suivant = valeur;
  obj_chaine_modifiee(s->magasin, sortie);
  s->groupe = groupe;
  // From here the element stands for the whole group, front part and value together, and that is
  // what om_sortie_ajoute links into the output.
  el.mode = static_cast<int16_t>(2 + sortie);
  el.chaine = groupe;
  return 0;
}

int om_sortie_ajoute(om_session* s, uint32_t element, uint32_t segment) {
  const ber_element& el = s->elements[element];
  // An element whose octets were not written to the current output pool has no chain that could be
  // linked.
  if (el.mode < 2 || el.mode - 2 != s->sortie) return -1;
  obj_chaine_ajoute(s->magasin, s->sortie, segment, el.chaine);
  return 0;
}

uint32_t om_encode(om_session* s, uint32_t objet) {
  // Starts from an empty set of elements and drops it again at the end, so nothing is left over
  // between encodings. s->sortie must name the output pool; at -1 the function fails without
  // touching the object.
  s->elements = ber_session{};
  s->compte_objets = 0;
  Encodeur enc{s, s->elements};
  bool ok = true;
  uint32_t resultat = 0;
  if (s->sortie >= 0) {
    uint32_t racine = enc.objet(objet, 0, 0, &ok);
    if (ok && racine != 0) resultat = enc.serialise(racine);
  }
  s->elements = ber_session{};
  // A more precise error set on the way, by om_cree for instance, is kept; the general one fills
  // in when none was recorded.
  if (resultat == 0 && s->erreur == 0) s->erreur = OM_RESSOURCE;
  return resultat;
}

// ------------------------------------------------------------- decoding

int om_valeur_depuis_entree(om_session* s, uint32_t chaine, om_val* v) {
  *v = om_val{};
  // No chain means an empty string that is present, not a missing value.
  if (chaine == 0) {
    v->genre = OM_V_COURT;
    return 0;
  }
  // When decoding reads from the value pool itself, as om_convertit and om_decode_fichier arrange,
  // the chain is handed over as it is and no octet is copied.
  if (s->entree == s->pool_valeurs) {
    v->genre = OM_V_CHAINE;
    v->pool = s->pool_valeurs;
    v->chaine = chaine;
    return 0;
  }
  om_val src;
  src.genre = OM_V_CHAINE;
  src.pool = s->entree;
  src.chaine = chaine;
  int64_t l = om_valeur_longueur(s, src);
  // Otherwise the octets are copied to the value pool, because the input pool may be released
  // after decoding, as om_charge does. The input chain is freed whether the copy worked or not, so
  // the caller must not use it again.
  uint32_t seg = l == 0 ? 0 : vers_pool(s, src, 0, s->pool_valeurs);
  libere_segments(s, s->entree, chaine);
  if (l > 0 && seg == 0) return -1;
  v->genre = l == 0 ? OM_V_COURT : OM_V_CHAINE;
  v->pool = s->pool_valeurs;
  v->chaine = seg;
  return 0;
}


namespace {

// Nesting of segments accepted in a constructed string.
constexpr int SEGMENTS_PROFONDEUR_MAX = 21;

// The contents of one string element at the head of `chaine` (in `pool`) as
// a chain of its octets: what follows the header when it is primitive, the
// contents of its primitive segments joined when it is constructed (BER
// lets a sender cut any string so, at any depth, with definite or
// indefinite lengths; the segments are OCTET STRINGs, BIT STRINGs for a bit
// string). For a bit string (`bits`) each segment's leading count of unused
// bits is left out and the last one given in *inutilises. The chain is used
// up; false when the element is malformed.
bool contenu_chaine(om_session* s, int16_t pool, uint32_t chaine, bool bits, uint32_t* sortie, int* inutilises) {
  *sortie = 0;
  if (inutilises) *inutilises = 0;
  // `reste` loses its front as pieces are cut out, while `pos` keeps counting in the original
  // chain, so `pos - consomme` is the place to read. For 24 0A 04 03 a b c 04 03 d e f, the first
  // piece is cut at 4 and sets `consomme` to 7; the next header, at 7, is read at 0 of `reste`,
  // and its data at 9 is cut at 2.
  uint32_t reste = chaine, queue = 0;
  int64_t consomme = 0;  // offset of the original chain where `reste` starts
  int64_t pos = 0;
  std::vector<int64_t> fins;  // end offset of each open constructed element, -1 indefinite
  const uint8_t segment = bits ? 0x03 : 0x04;
  int u_precedent = 0;  // unused bits of the bit-string segment read last
  bool ok = true;
  // The test stands at the end so that a primitive element, which opens nothing, takes exactly one
  // round.
  do {
    // Six octets hold the longest header accepted: a tag, a length octet and four more length
    // octets. Tags of several octets, marked by five low bits set, are refused.
    uint8_t h[6] = {};
    const int64_t lu = reste == 0 ? 0 : obj_chaine_lit(s->magasin, pool, reste, pos - consomme, 6, h);
    if (lu < 2 || (h[0] & 0x1F) == 0x1F) {
      ok = false;
      break;
    }
    const bool construit = h[0] & 0x20;
    int entete = 2;
    int64_t longueur = h[1];
    if (h[1] == 0x80) {
      longueur = -1;
    } else if (h[1] > 0x80) {
      // In the long form the low seven bits give the number of length octets: 82 01 00 makes a
      // header of 4 and a length of 256.
      entete = 2 + (h[1] & 0x7F);
      if (h[1] > 0x84 || lu < entete) {
        ok = false;
        break;
      }
      longueur = 0;
      for (int i = 2; i < entete; ++i) longueur = (longueur << 8) | h[i];
    }
    if (h[0] == 0 && h[1] == 0 && !fins.empty() && fins.back() < 0) {
      // End of contents of the innermost indefinite element.
      pos += 2;
      fins.pop_back();
    } else if (!fins.empty() && (h[0] & ~0x20) != segment) {
      ok = false;  // a segment must be a string of the segments' type
    } else if (construit) {
      if (static_cast<int>(fins.size()) >= SEGMENTS_PROFONDEUR_MAX) {
        ok = false;
        break;
      }
      pos += entete;
      // Keeps the offset where the element ends, or -1 when an end mark must close it.
      fins.push_back(longueur < 0 ? -1 : pos + longueur);
    } else if (longueur < 0) {
      ok = false;  // a primitive element has a definite length
    } else {
      const int64_t debut = pos + entete;
      int64_t n = longueur;
      if (bits) {
        // The leading octet of a bit string counts the unused bits of its last octet.
        uint8_t u = 0;
        // Only the last segment may leave bits unused (X.690 8.6.4), and
        // only of an octet it holds (8.6.2.3).
        if (n < 1 || obj_chaine_lit(s->magasin, pool, reste, debut - consomme, 1, &u) != 1 || u > 7 ||
            u_precedent != 0 || (u != 0 && n == 1)) {
          ok = false;
          break;
        }
        u_precedent = u;
        if (inutilises) *inutilises = u;
        ++pos;
        --n;
      }
      if (n > 0) {
        const uint32_t x = obj_chaine_extrait(s->magasin, pool, &reste, debut + (bits ? 1 : 0) - consomme, n);
        if (x == 0) {
          ok = false;
          break;
        }
        if (queue == 0) {
          *sortie = x;
        } else {
          obj_chaine_ajoute(s->magasin, pool, queue, x);
        }
        // The new tail, so that the next piece is linked without a walk.
        queue = x;
        for (auto* e = static_cast<obj_segment*>(obj_element(s->magasin, pool, queue)); e && e->suivant != 0;
             e = static_cast<obj_segment*>(obj_element(s->magasin, pool, queue)))
          queue = e->suivant;
        consomme = debut + (bits ? 1 : 0) + n;
      }
      // Computed from the start of the element, so it is right whether or not the count octet of a
      // bit string was skipped above.
      pos = debut + longueur;
    }
    // Definite elements that end here close, and the ones around them.
    while (ok && !fins.empty() && fins.back() >= 0 && pos >= fins.back()) {
      // Hitting the end offset closes the element. Going past it means the inner element is longer
      // than the one around it: with an end at 12, `pos` 13 is malformed.
      if (pos > fins.back()) ok = false;
      fins.pop_back();
    }
  } while (ok && !fins.empty());
  // Whatever follows the element in the chain is freed too, so the caller is left with `*sortie`
  // alone.
  libere_segments(s, pool, reste);
  if (!ok) {
    libere_segments(s, pool, *sortie);
    *sortie = 0;
  }
  return ok;
}

// The octets inside an OCTET STRING that wraps a content, primitive or in
// segments (the chain is left alone when it holds no such wrapper); false
// when the wrapper is malformed.
bool deballe_contenu(om_session* s, uint32_t* chaine) {
  uint8_t t = 0;
  if (obj_chaine_lit(s->magasin, s->entree, *chaine, 0, 1, &t) != 1 || (t & ~0x20) != 0x04) return true;
  uint32_t contenu = 0;
  // The segments are gone after a failure as well, so the chain is set to 0 for the caller. The
  // pool is s->entree, which must be set before this is called; om_convertit sets it early for
  // that reason.
  if (!contenu_chaine(s, s->entree, *chaine, false, &contenu, nullptr)) {
    *chaine = 0;
    return false;
  }
  *chaine = contenu;
  return true;
}

// Decodes one object at a time. Each sub-object found is created and placed in its parent at once,
// keeps its undecoded chain in `entree` and waits in `a_faire`, so the nesting of the data does
// not deepen the call stack.
struct Decodeur {
  om_session* s;
  std::deque<uint32_t> a_faire;

  // Attribute of entry e: its own, the one of the entry it wraps, or the one
  // of the nearest earlier wrapper that reaches it.
  static int attribut(uint16_t classe, const ber_regle* g, int nb, int e) {
    int a = om_attribut_index(classe, static_cast<uint16_t>(e));
    if (a >= 0) return a;
    if (e >= 0 && e < nb && (g[e].drapeaux & BER_GENRE) <= BER_CHOIX && g[e].lien > e) {
      a = om_attribut_index(classe, static_cast<uint16_t>(g[e].lien));
      if (a >= 0) return a;
    }
    // Searching backwards finds the nearest wrapper: for entry 5, an entry 3 whose link is 4
    // qualifies, as 4 is not beyond 5, and the attribute with id 3 is the answer.
    for (int j = e - 1; j >= 0; --j)
      if ((g[j].drapeaux & BER_GENRE) <= BER_CHOIX && g[j].lien > 0 && g[j].lien <= e)
        return om_attribut_index(classe, static_cast<uint16_t>(j));
    return -1;
  }

  bool depuis_entree(uint32_t chaine, om_val* v) { return om_valeur_depuis_entree(s, chaine, v) == 0; }

  bool place(uint32_t objet, int a, bool ensemble, om_val v) {
    om_objet* o = trouve(s, objet);
    // Takes over `v` and releases it on failure. Inside a set every value goes to the attribute's
    // List, even when the attribute is not flagged as multiple. An integer naming an object is
    // only dropped, so sous_objet destroys the object itself.
    if (ensemble || om_multiple(om_attribut_desc(o->classe, a)->syntaxe)) {
      uint32_t l = liste_de(s, objet, a);
      if (l == 0) {
        om_valeur_libere(s, v);
        return false;
      }
      trouve(s, l)->slots.push_back(std::move(v));
      return true;
    }
    if (o->slots[a].genre != OM_V_VIDE) {
      om_valeur_libere(s, v);
      return false;  // twice the same attribute
    }
    o->slots[a] = std::move(v);
    return true;
  }

  bool sous_objet(uint32_t objet, int a, bool ensemble, uint32_t chaine, uint8_t contexte) {
    const om_attribut* desc = om_attribut_desc(trouve(s, objet)->classe, a);
    uint16_t classe = static_cast<uint16_t>(om_code_syntaxe(desc->syntaxe));
    uint32_t n = om_cree(s, classe);
    if (n == 0) {
      libere_segments(s, s->entree, chaine);
      return false;
    }
    om_val v;
    v.genre = OM_V_ENTIER;
    v.entier = static_cast<int32_t>(n);
    // The object is placed before its contents are decoded, so from here on destroying the root
    // reaches it. The chain is used up on every path, success or not.
    if (!place(objet, a, ensemble, v)) {
      detruit_arbre(s, n);
      libere_segments(s, s->entree, chaine);
      return false;
    }
    // An Opaque keeps the octets of the element undecoded, tag included, and so is not queued.
    if (classe == OM_OPAQUE) {
      om_val o;
      if (!depuis_entree(chaine, &o)) return false;
      trouve(s, n)->slots[0] = std::move(o);
      return true;
    }
    // A content travels inside an OCTET STRING.
    if (classe == om_classe_par_nom("Cnt")) {
      if (!deballe_contenu(s, &chaine)) return false;
      // Once unwrapped, the chain starts with the content's own tag, not the one of the parent's
      // rule, so there is no context tag to undo.
      contexte = 0;
    }
    om_objet* o = trouve(s, n);
    o->entree = chaine;
    o->parent = objet;
    o->attribut_parent = a;
    o->etiquette_contexte = contexte;
    a_faire.push_back(n);
    return true;
  }

  bool objet(uint32_t num) {
    progression_objet(s);
    om_objet* o = trouve(s, num);
    const om_def_classe* c = om_classe_desc(o->classe);
    if (c == nullptr || c->grammaire == nullptr) return false;
    const ber_regle* g = c->grammaire;
    int nb = c->nb_regles;
    uint16_t classe = o->classe;
    uint32_t chaine = o->entree;
    // The chain now belongs to this call, which frees what is left of it at the end. Were the
    // number to stay in the object, detruit_arbre would free it a second time after a failure.
    o->entree = 0;
    int16_t pool = s->entree;
    int64_t consomme = 0;  // the chain starts at this offset of the element
    // A window on the element's octets, refilled by `lire` as parsing moves on. `base` is the
    // offset of its first octet, so `position` gives offsets in the whole element.
    uint8_t tampon[OM_MEMOIRE_MAX];
    int64_t base = 0;
    ber_contexte lc;
    lc.maximum = 21;
    uint8_t marques[32] = {};
    auto position = [&]() { return base + (lc.entree - tampon); };
    auto lire = [&]() {
      int64_t p = position();
      // Contents that are only passed over are jumped, not read through the window: at position
      // 500 with 3000 octets to go, reading resumes at 3499 with one left for ber_lit.
      if (lc.etat == 5 && lc.courant().mot > 1) {
        p += lc.courant().mot - 1;
        lc.courant().mot = 1;
      }
      int64_t n = obj_chaine_lit(s->magasin, pool, chaine, p - consomme, OM_MEMOIRE_MAX, tampon);
      if (n <= 0) return false;
      base = p;
      lc.entree = tampon;
      lc.reste = n;
      return true;
    };
    // Cuts octets a to b, both counted from the start of the object's element. What lies before a
    // goes too, so cuts must move forward: after a cut from 10 to 40, offset 45 is found at 5 of
    // the remaining chain.
    auto coupe = [&](int64_t a, int64_t b) -> uint32_t {
      uint32_t x = obj_chaine_extrait(s->magasin, pool, &chaine, a - consomme, b - a);
      consomme = b;
      return x;
    };
    lc.entree = tampon;
    lc.reste = 0;
    bool ok = lire();
    // The parent's rule replaced this object's tag, which its own grammar would not recognise. The
    // tag of the first rule is put back in the window, not in the file, keeping the constructed
    // bit: 0xA1 read with rule tag 0x30 becomes 0x30.
    if (ok && o->etiquette_contexte != 0 && g[0].etiquette != 0)
      tampon[0] = static_cast<uint8_t>((g[0].etiquette & ~0x20) | (tampon[0] & 0x20));
    // 1 is between values, 2 inside an element that will be cut whole, 3 inside a string waiting
    // for a segment or the end, and 4 inside the contents of a segment. An event that does not fit
    // the current state fails the decoding.
    int etat = 1;
    // Inside a set the attribute is looked up by the rule of the set, kept in `conteneur`, because
    // the members' rules are not the attribute's own.
    bool ensemble = false;
    int conteneur = -1, attr = -1;
    bool objet_syntaxe = false;
    int64_t debut = 0, debut_segment = 0;
    uint32_t valeur = 0;
    int segments = 0, inutilises = 0;  // of the string being read, for a bit string
    auto bits_attr = [&]() {
      const int code = om_code_syntaxe(om_attribut_desc(classe, attr)->syntaxe);
      return code == -6 || code == -24;
    };
    while (ok) {
      // As used here, -1 asks for more octets, 0 ends the object and anything lower is an error. 1
      // is the start of an element, which the code below splits into 8, 9 or 10 according to the
      // rule's kind; 4 is the end of one and 5 an integer.
      int ev = ber_lit(lc, g, nb, marques);
      if (ev == -1) {
        ok = lire();
        continue;
      }
      if (ev == 0) break;
      if (ev < 0) {
        ok = false;
        break;
      }
      int regle = lc.courant().regle;
      if (ev == 1) {
        // The object's own element, unless an attribute is carried by it.
        if (lc.ouverts == 1 && (regle == 0 ? om_attribut_index(classe, 0) : attribut(classe, g, nb, regle)) < 0)
          continue;
        uint8_t k = g[regle].drapeaux & BER_GENRE;
        ev = k == BER_DE ? 9 : (k == BER_CHAINE || k == BER_BITS) ? 10 : 8;
      }
      if (ev == 4 && lc.ouverts == 1 && etat == 1) continue;
      auto attribut_courant = [&]() { return attribut(classe, g, nb, ensemble ? conteneur : regle); };
      if (etat == 1 && ev == 5) {
        int a = attribut_courant();
        const om_attribut* d = om_attribut_desc(classe, a);
        if (d == nullptr || om_code_syntaxe(d->syntaxe) > 0) {
          ok = false;
          break;
        }
        om_val v;
        v.genre = OM_V_ENTIER;
        v.entier = static_cast<int32_t>(lc.courant().mot);
        // TRUE is any non-zero octet (FF from DER producers): booleans read 0/1.
        if (om_code_syntaxe(d->syntaxe) == -18) v.entier = v.entier != 0;
        ok = place(num, a, ensemble, v);
      } else if (etat == 1 && ev == 8) {
        attr = attribut_courant();
        const om_attribut* d = om_attribut_desc(classe, attr);
        if (d == nullptr) {
          ok = false;
          break;
        }
        objet_syntaxe = om_code_syntaxe(d->syntaxe) > 0;
        // The tag octet has already been passed, so the start is one back: the piece cut at the
        // end must include the tag.
        debut = position() - 1;
        etat = 2;
      } else if (etat == 1 && ev == 9) {
        ensemble = true;
        conteneur = regle;
      } else if (etat == 1 && ev == 4) {
        ensemble = false;
      } else if (etat == 1 && ev == 10) {
        attr = attribut_courant();
        if (om_attribut_desc(classe, attr) == nullptr) {
          ok = false;
          break;
        }
        valeur = 0;
        segments = 0;
        etat = 3;
      } else if (etat == 2 && ev == 4) {
        // The element is cut with its header. A sub-object needs it to be parsed by its own
        // grammar, while a plain value has it removed below.
        uint32_t x = coupe(debut, position());
        if (objet_syntaxe) {
          ok = x != 0 && sous_objet(num, attr, ensemble, x, g[regle].etiquette);
        } else {
          // The value without its tag and length.
          uint8_t t[2] = {};
          if (x == 0 || obj_chaine_lit(s->magasin, pool, x, 0, 2, t) != 2) {
            ok = false;
            break;
          }
          int code = om_code_syntaxe(om_attribut_desc(classe, attr)->syntaxe);
          if ((t[0] & 0x20) && (chaine_syntaxe(code) || code == -6)) {
            // A string in segments: their contents joined.
            const bool bits = code == -6 || code == -24;
            uint32_t v = 0;
            int u = 0;
            ok = contenu_chaine(s, pool, x, bits, &v, &u);
            if (ok && bits) {
              ok = valeur_bits(num, attr, ensemble, code, v, u);
            } else if (ok) {
              om_val val;
              ok = depuis_entree(v, &val) && place(num, attr, ensemble, std::move(val));
            }
            etat = 1;
            continue;
          }
          // A length octet under 0x80 makes a header of 2; 0x82 makes one of 4. INT32_MAX then
          // asks for all that follows.
          int h = t[1] < 0x80 ? 2 : 2 + (t[1] & 0x7F);
          uint32_t reste = x;
          uint32_t v = obj_chaine_extrait(s->magasin, pool, &reste, h, INT32_MAX);
          if (entier_syntaxe(code)) {
            if (t[0] & 0x20) {
              libere_segments(s, pool, v);
              ok = false;
              break;
            }
            // An integer carried by an ANY entry (members of SET OF INTEGER).
            uint8_t o[5];
            // One octet more than an int32_t can hold is asked for, so that an integer of five or
            // more shows up and is refused.
            int64_t l = v == 0 ? 0 : obj_chaine_lit(s->magasin, pool, v, 0, 5, o);
            libere_segments(s, pool, v);
            if (l < 1 || l > 4) {
              ok = false;
              break;
            }
            // Starts from all ones for a negative number, so that short forms keep their sign: FF
            // 7F gives -129.
            int32_t n = (o[0] & 0x80) ? -1 : 0;
            for (int k = 0; k < l; ++k) n = static_cast<int32_t>((static_cast<uint32_t>(n) << 8) | o[k]);
            om_val val;
            val.genre = OM_V_ENTIER;
            val.entier = code == -18 ? n != 0 : n;
            ok = place(num, attr, ensemble, val);
          } else {
            om_val val;
            ok = depuis_entree(v, &val) && place(num, attr, ensemble, std::move(val));
          }
        }
        etat = 1;
      } else if (etat == 3 && ev == 3) {
        debut_segment = position();
        etat = 4;
      } else if (etat == 4 && (ev == 2 || ev == 6)) {
        // A bit string in segments: each one's leading count of unused bits
        // stays out of the value but the first's, which the last's replaces.
        bool saute = false;
        if (bits_attr()) {
          uint8_t u = 0;
          // Only the last segment may leave bits unused (X.690 8.6.4), and
          // only of an octet it holds (8.6.2.3).
          if (obj_chaine_lit(s->magasin, pool, chaine, debut_segment - consomme, 1, &u) != 1 || u > 7 ||
              (segments > 0 && inutilises != 0) || (u != 0 && position() - debut_segment < 2)) {
            ok = false;
            break;
          }
          inutilises = u;
          saute = segments > 0;
        }
        ++segments;
        // For the segments 00 A0 and 04 B0, the first is cut whole and the second without its 04,
        // giving 00 A0 B0; the 4 waits in `inutilises` until fin_chaine puts it in front.
        uint32_t x = coupe(debut_segment + (saute ? 1 : 0), position());
        if (x != 0) valeur = valeur == 0 ? x : obj_chaine_ajoute(s->magasin, pool, valeur, x);
        etat = 3;
        // Event 6 ends the string together with its contents; after event 2 the string stays open
        // for another segment until event 4 closes it.
        if (ev == 6) ok = fin_chaine(num, attr, ensemble, valeur, g[regle].etiquette, &etat, segments, inutilises);
      } else if (etat == 3 && ev == 4) {
        ok = fin_chaine(num, attr, ensemble, valeur, g[regle].etiquette, &etat, segments, inutilises);
      } else {
        ok = false;
      }
    }
    // Frees what no cut has taken, after a failure as well as after a full decoding.
    if (chaine != 0) libere_segments(s, pool, chaine);
    return ok;
  }

  // A bit string from its data octets and the count of unused bits of its
  // last octet: single-valued named bits become an integer, any other bit
  // string its octets with the count in front, as a primitive one is kept.
  bool valeur_bits(uint32_t num, int a, bool ensemble, int code, uint32_t donnees, int u) {
    if (code == -6 && !ensemble) {
      uint8_t o[4] = {};
      const int64_t total = obj_chaine_longueur(s->magasin, s->entree, donnees);
      const int64_t l = donnees == 0 ? 0 : obj_chaine_lit(s->magasin, s->entree, donnees, 0, 4, o);
      libere_segments(s, s->entree, donnees);
      if (l < 0) return false;
      uint32_t v = 0;
      // The first octet goes to the top byte, the same layout om_bits_encode writes from. At most
      // four octets fit; later ones are not read.
      for (int i = 0; i < l; ++i) v |= static_cast<uint32_t>(o[i]) << (8 * (3 - i));
      // Clears the unused low bits of the last octet: with 2 octets and `u` = 3, the mask 7 is
      // shifted by 16, onto the second octet.
      if (total >= 1 && total <= 4 && u > 0) v &= ~(((1u << u) - 1) << (8 * (4 - total)));
      om_val val;
      val.genre = OM_V_ENTIER;
      val.entier = static_cast<int32_t>(v);
      return place(num, a, ensemble, val);
    }
    om_val tete, reste;
    // A chain is forced even for this single octet, because the data are linked behind it. Once
    // linked, the whole chain belongs to `tete`.
    if (om_valeur_cree(s, std::string(1, static_cast<char>(u)), true, &tete) != 0) {
      libere_segments(s, s->entree, donnees);
      return false;
    }
    if (!depuis_entree(donnees, &reste)) {
      om_valeur_libere(s, tete);
      return false;
    }
    if (reste.genre == OM_V_CHAINE) obj_chaine_ajoute(s->magasin, s->pool_valeurs, tete.chaine, reste.chaine);
    return place(num, a, ensemble, std::move(tete));
  }

  bool fin_chaine(uint32_t num, int a, bool ensemble, uint32_t valeur, uint8_t etiquette, int* etat, int segments,
                  int inutilises) {
    *etat = 1;
    if (valeur == 0) return true;  // an empty string leaves the attribute alone
    const om_attribut* d = om_attribut_desc(trouve(s, num)->classe, a);
    int code = om_code_syntaxe(d->syntaxe);
    if (code > 0) return sous_objet(num, a, ensemble, valeur, etiquette);
    // Only the joined form needs its count replaced: the first octet is cut off and valeur_bits
    // sets the last segment's count in its place. With a single segment the count in front is
    // already the right one.
    if ((code == -6 || code == -24) && segments > 1) {
      // The first segment's count (0) gives way to the last one's.
      uint32_t reste = valeur;
      uint32_t donnees = obj_chaine_extrait(s->magasin, s->entree, &reste, 1, INT32_MAX);
      return valeur_bits(num, a, ensemble, code, donnees, inutilises);
    }
    if (code == -6 && !ensemble) {
      uint8_t o[5] = {};
      // The first octet is the count, so five octets cover it and the four that fit the integer.
      // 04 A0 gives 0xA0000000.
      int64_t l = obj_chaine_lit(s->magasin, s->entree, valeur, 0, 5, o);
      libere_segments(s, s->entree, valeur);
      if (l < 1) return false;
      uint32_t v = 0;
      for (int i = 1; i < l; ++i) v |= static_cast<uint32_t>(o[i]) << (8 * (4 - i));
      // Bits of the last octet beyond the unused-bit count are not values.
      if (l > 1 && o[0] > 0 && o[0] < 8) v &= ~((1u << o[0]) - 1) << (8 * (5 - l));
      om_val val;
      val.genre = OM_V_ENTIER;
      val.entier = static_cast<int32_t>(v);
      return place(num, a, ensemble, val);
    }
    om_val val;
    return depuis_entree(valeur, &val) && place(num, a, ensemble, std::move(val));
  }
};

}  // namespace

int om_decode(om_session* s, uint32_t chaine, uint16_t classe, uint32_t* objet) {
  *objet = 0;
  s->compte_objets = 0;
  uint32_t racine = om_cree(s, classe);
  if (racine == 0) {
    // The chain is used up on every path, this one included. -2 tells the caller that no object
    // could be made, with the reason in s->erreur, and -1 that the octets did not decode.
    if (s->entree >= 0) libere_segments(s, s->entree, chaine);
    return -2;
  }
  trouve(s, racine)->entree = chaine;
  Decodeur d{s, {}};
  d.a_faire.push_back(racine);
  while (!d.a_faire.empty()) {
    uint32_t n = d.a_faire.front();
    d.a_faire.pop_front();
    if (!d.objet(n)) {
      // Everything hangs from the root by now, including objects still queued, whose undecoded
      // chains are freed with them because s->entree is still set.
      detruit_arbre(s, racine);
      s->erreur = OM_DECODAGE;
      return -1;
    }
  }
  *objet = racine;
  s->erreur = 0;
  return 0;
}

// ------------------------------------------------------------- operations

int om_aplatit(om_session* s, uint32_t objet, uint32_t* opaque) {
  *opaque = 0;
  if (trouve(s, objet) == nullptr) return echec(s, OM_OBJET_INCONNU);
  uint32_t op = om_cree(s, OM_OPAQUE);
  if (op == 0) return echec(s, OM_RESSOURCE);
  // Encoding straight into the value pool lets the result go into the Opaque's slot without
  // another copy. `sortie` is reset before the result is tested, so a failure does not leave it
  // set. The source object stays as it was.
  s->sortie = s->pool_valeurs;
  uint32_t seg = om_encode(s, objet);
  s->sortie = -1;
  if (seg == 0) {
    detruit_arbre(s, op);
    return echec(s, OM_RESSOURCE);
  }
  om_val& v = trouve(s, op)->slots[0];
  v.genre = OM_V_CHAINE;
  v.pool = s->pool_valeurs;
  v.chaine = seg;
  *opaque = op;
  return s->erreur = 0;
}

uint32_t om_convertit(om_session* s, uint32_t objet, uint16_t classe) {
  om_objet* o = trouve(s, objet);
  if (o == nullptr) return echec(s, OM_OBJET_INCONNU), 0;
  if (o->classe != OM_OPAQUE) return echec(s, OM_MAUVAISE_CLASSE), 0;
  if (o->slots[0].genre == OM_V_VIDE) return echec(s, OM_VIDE), 0;
  om_val copie;
  // Decoding uses its chain up, so it works on a duplicate and the Opaque keeps its value.
  if (om_valeur_duplique(s, o->slots[0], &copie) != 0) return echec(s, OM_RESSOURCE), 0;
  // A short value or a file has no segments to cut from, so it is first copied into the value
  // pool.
  if (copie.genre != OM_V_CHAINE) {
    uint32_t seg = vers_pool(s, copie, 0, s->pool_valeurs);
    if (seg == 0) return echec(s, OM_RESSOURCE), 0;
    copie = om_val{};
    copie.genre = OM_V_CHAINE;
    copie.pool = s->pool_valeurs;
    copie.chaine = seg;
  }
  s->entree = s->pool_valeurs;
  uint32_t r = 0;
  uint32_t chaine = copie.chaine;
  int code = -1;
  // If the wrapper is malformed, om_decode is not called and the code stays -1, with the chain
  // already freed by deballe_contenu. Any failure from here on is reported as OM_MAUVAISE_CLASSE.
  if (classe != om_classe_par_nom("Cnt") || deballe_contenu(s, &chaine)) code = om_decode(s, chaine, classe, &r);
  s->entree = -1;
  if (code != 0) return echec(s, OM_MAUVAISE_CLASSE), 0;
  s->erreur = 0;
  return r;
}

int om_sauve(om_session* s, uint32_t objet, int fd) {
  if (trouve(s, objet) == nullptr) return echec(s, OM_OBJET_INCONNU);
  // The region's head is the class number in decimal, 515 for class 0x0203, which om_charge reads
  // back to know which grammar to decode with.
  std::string tete = std::to_string(trouve(s, objet)->classe);
  int16_t pool = obj_fichier_cree(s->magasin, fd, static_cast<int32_t>(tete.size()), tete.data());
  if (pool < 0) return echec(s, OM_RESSOURCE);
  s->sortie = pool;
  uint32_t seg = om_encode(s, objet);
  s->sortie = -1;
  // The root segment is recorded when the region is closed, so that step must follow the encoding.
  // On failure the pool slot is given back here.
  if (seg == 0 || obj_fichier_ferme(s->magasin, pool, seg, nullptr) != 0) {
    obj_pool_libere(s->magasin, pool);
    return echec(s, OM_RESSOURCE);
  }
  return s->erreur = 0;
}

uint32_t om_charge(om_session* s, int fd) {
  char tete[9] = {};
  int32_t capacite = 9;
  uint32_t racine = 0;
  int16_t pool = obj_fichier_ouvre(s->magasin, fd, &racine, &capacite, tete);
  if (pool < 0) return echec(s, OM_RESSOURCE), 0;
  // The text is copied with its length because atoi needs a terminator. Text that is not a number
  // gives 0, which the next test refuses.
  int classe = std::atoi(std::string(tete, static_cast<size_t>(std::max(capacite, 0))).c_str());
  if (classe <= 0 || classe > 0xFFFF) {
    obj_pool_libere(s->magasin, pool);
    return echec(s, OM_RESSOURCE), 0;
  }
  s->entree = pool;
  uint32_t r = 0;
  int code = om_decode(s, racine, static_cast<uint16_t>(classe), &r);
  s->entree = -1;
  obj_fichier_ferme(s->magasin, pool, 0, nullptr);
  // The pool can go because the decoded values were copied to the value pool, which is not the
  // input pool here. It is closed and released whether or not decoding worked.
  obj_pool_libere(s->magasin, pool);
  if (code != 0) return echec(s, code == -2 ? OM_RESSOURCE : OM_DECODAGE), 0;
  s->erreur = 0;
  return r;
}

int om_encode_fichier(om_session* s, uint32_t objet, const std::string& fichier) {
  uint32_t op = 0;
  if (om_aplatit(s, objet, &op) != 0) return s->erreur;
  int r = om_vers_fichier(s, OM_OPAQUE, 0, op, fichier);
  // The flattened form only serves as a way to the file and is destroyed whatever the outcome; `r`
  // carries the result of the writing past it.
  detruit_arbre(s, op);
  return s->erreur = r;
}

int om_decode_fichier(om_session* s, const std::string& fichier, uint16_t classe, uint32_t* objet) {
  *objet = 0;
  uint32_t op = om_cree(s, OM_OPAQUE);
  if (op == 0) return s->erreur;
  // The file's octets go into the value pool, where decoding cuts the
  // values out without copying them again.
  trouve(s, op)->slots.resize(1);
  om_objet tmp;
  int fd = ::open(fichier.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size > INT32_MAX) {
    if (fd >= 0) ::close(fd);
    detruit_arbre(s, op);
    return echec(s, OM_RESSOURCE);
  }
  uint32_t seg = obj_segment_alloue(s->magasin, s->pool_valeurs, static_cast<int32_t>(st.st_size));
  bool ok = seg != 0;
  char tampon[PIECE];
  for (int64_t fait = 0; ok && fait < st.st_size;) {
    ssize_t n = ::read(fd, tampon, sizeof tampon);
    // The segment was reserved for the size fstat gave, so a file that ends early or grows
    // meanwhile is refused.
    ok = n > 0 && fait + n <= st.st_size &&
         obj_segment_ecrit(s->magasin, s->pool_valeurs, seg, static_cast<int32_t>(n), tampon) == 0;
    fait += n;
    progression_octets(s, n);
  }
  ::close(fd);
  detruit_arbre(s, op);
  if (!ok) {
    if (seg != 0) obj_element_libere(s->magasin, s->pool_valeurs, seg);
    return echec(s, OM_RESSOURCE);
  }
  // Making the value pool the input is what lets om_valeur_depuis_entree hand the cut chains over
  // as values.
  s->entree = s->pool_valeurs;
  int code = om_decode(s, seg, classe, objet);
  s->entree = -1;
  // -2 keeps the error om_cree left, such as a wrong class; any other failure is reported as
  // OM_DECODAGE.
  if (code == -2) return echec(s, s->erreur ? s->erreur : OM_RESSOURCE);
  return code == 0 ? (s->erreur = 0) : echec(s, OM_DECODAGE);
}

/*
 * Writes and reads BER driven by a grammar, a table of entries linked by index. For writing,
 * values become elements chained by index, 0 meaning none; ber_assemble wraps them from the inside
 * out and ber_serialise or ber_regroupe emits the chain. For reading, a state machine takes bytes
 * from the context, keeps a stack of open elements and returns at each event. Its progress is in
 * the context and the marks, so input may be cut at any byte and the call repeated with the next
 * piece.
 */
#include "ber.h"

#include <cstring>

namespace {

uint8_t genre(const ber_regle& r) { return r.drapeaux & BER_GENRE; }

// Bounds check for each grammar index; it also ends walks at a negative link, which stands for "no
// entry".
bool valide(int nb, int i) { return i >= 0 && i < nb; }

// A sequence entry with a primitive tag is an OCTET STRING that wraps an
// encoding (the content of a submission): BER also sends it constructed,
// in segments.
bool enveloppe_octets(const ber_regle& r) { return genre(r) == BER_SEQ && r.etiquette != 0 && !(r.etiquette & 0x20); }

// The segments' tag of a string entry: BIT STRING segments for bit strings
// (a string entry may carry one, as the value of AttrBitString), OCTET
// STRING segments for every other string (X.690 8.23.6).
uint8_t etiquette_segment(const ber_regle& r) {
  // The constructed bit 0x20 is ignored, so tags 0x03 and 0x23 both give 0x03, while 0x16 or 0x80
  // give 0x04.
  return genre(r) == BER_BITS || (r.etiquette & ~0x20) == 0x03 ? 0x03 : 0x04;
}

}  // namespace

// ---------------------------------------------------------------- encoding

void ber_entete(ber_session& s, uint8_t etiquette, int64_t longueur, uint32_t element, int16_t mode,
                uint32_t chaine) {
  ber_element& e = s[element];
  e.fins = 0;
  if (etiquette == 0) {
    // Tag 0 means no header at all: the element only carries its value.
    e.entete_longueur = 0;
  } else {
    e.entete[0] = etiquette;
    if (longueur < 0x80) {
      e.entete[1] = static_cast<uint8_t>(longueur);
      e.entete_longueur = 2;
    } else if (longueur < BER_LONG_INDEFINIE) {
      // The long form uses the fewest bytes that hold the length: 300 needs two, giving 82 01 2C
      // after the tag and a header of 4 bytes.
      int n = longueur < 0x100 ? 1 : longueur < 0x10000 ? 2 : longueur < 0x1000000 ? 3 : 4;
      e.entete[1] = static_cast<uint8_t>(0x80 + n);
      for (int i = 0; i < n; ++i) e.entete[2 + i] = static_cast<uint8_t>(longueur >> (8 * (n - 1 - i)));
      e.entete_longueur = static_cast<uint8_t>(2 + n);
    } else {
      e.entete[1] = 0x80;
      e.entete_longueur = 2;
    }
  }
  // The total counts the end-of-contents pair of an indefinite form; the
  // pair itself is written behind the last element of the chain this one
  // heads.
  bool indefini = etiquette != 0 && longueur >= BER_LONG_INDEFINIE;
  // A length at or above BER_LONG_INDEFINIE marks an unknown size. As totals are summed upwards, a
  // parent holding such an element reaches the limit too and takes the indefinite form as well.
  e.total = longueur + e.entete_longueur + (indefini ? 2 : 0);
  // With a mode, the element carries its own value and starts a chain of one, so its end pair is
  // its own. Without a mode it heads members that must already be linked, since the end pair is
  // put on the last one.
  if (mode != 0) {
    e.mode = mode;
    e.valeur_longueur = longueur;
    e.chaine = chaine;
    e.suivant = 0;
    if (indefini) e.fins += 1;
  } else if (indefini) {
    uint32_t n = element;
    while (s[n].suivant != 0) n = s[n].suivant;
    s[n].fins += 1;
  }
}

// Writes the count, then the shortest two's complement form, high byte first. 128 stays at two
// bytes, 00 80, because 80 alone would read as -128; -129 gives FF 7F and -1 gives FF.
int ber_entier(uint8_t sortie[5], int32_t valeur) {
  uint32_t v = static_cast<uint32_t>(valeur);
  int n = 4;
  // A leading byte goes while the top nine bits are all equal.
  while (n > 1) {
    uint32_t haut = (v >> (8 * n - 9)) & 0x1FF;
    if (haut != 0 && haut != 0x1FF) break;
    --n;
  }
  sortie[0] = static_cast<uint8_t>(n);
  for (int i = 0; i < n; ++i) sortie[1 + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  return n;
}

// The whole element, at most six bytes, fits in the header field, so mode 0 tells the writers that
// no value follows. The link to the next element is left as it was.
void ber_element_entier(ber_session& s, uint8_t etiquette, int32_t valeur, uint32_t element) {
  ber_element& e = s[element];
  uint8_t o[5];
  int n = ber_entier(o, valeur);
  e.entete[0] = etiquette;
  e.entete[1] = static_cast<uint8_t>(n);
  std::memcpy(e.entete + 2, o + 1, static_cast<size_t>(n));
  e.entete_longueur = static_cast<uint8_t>(n + 2);
  e.total = n + 2;
  e.mode = 0;
  e.valeur_longueur = 0;
  e.fins = 0;
}

namespace {

// Appends chain b behind chain a; gives the joined chain, whose first
// element carries the total of both.
uint32_t joint(ber_session& s, uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  int64_t total = s[a].total + s[b].total;
  uint32_t n = a;
  while (s[n].suivant != 0) n = s[n].suivant;
  s[n].suivant = b;
  s[a].total = total;
  return a;
}

// Chain of the list starting at `premier`; 0 when no member had one.
uint32_t assemble_liste(ber_session& s, const ber_regle* g, std::vector<uint32_t>& chaines, int premier,
                        int profondeur);

// Chain of entry i: the one placed there, or its members' wrapped in its tag.
uint32_t assemble_regle(ber_session& s, const ber_regle* g, std::vector<uint32_t>& chaines, int i,
                        int profondeur) {
  int nb = static_cast<int>(chaines.size());
  if (!valide(nb, i)) return 0;
  // The chain is taken out of its slot, so it cannot be emitted twice, and it wins over chains
  // placed at the entry's members.
  uint32_t c = chaines[i];
  chaines[i] = 0;
  // The depth limit stops a grammar that refers to itself: a path longer than the number of
  // entries must have visited one twice.
  if (c != 0 || profondeur > nb) return c;
  const ber_regle& r = g[i];
  uint8_t k = genre(r);
  if (k > BER_CHOIX || r.lien <= 0) return 0;
  uint32_t membres = assemble_liste(s, g, chaines, r.lien, profondeur + 1);
  // Without members no empty wrapper is made. A choice has no tag of its own, so its member's
  // chain goes up unwrapped.
  if (membres == 0 || k == BER_CHOIX) return membres;
  int64_t somme = s[membres].total;
  uint32_t tete = s.nouveau();
  // Linked before ber_entete, which walks the chain to place an end-of-contents pair.
  s[tete].suivant = membres;
  ber_entete(s, r.etiquette, somme, tete, 0, 0);
  return tete;
}

// Joins the chains in grammar order, whatever the order in which the values were placed. BER_SUITE
// on an entry says that the next one belongs to the same list.
uint32_t assemble_liste(ber_session& s, const ber_regle* g, std::vector<uint32_t>& chaines, int premier,
                        int profondeur) {
  int nb = static_cast<int>(chaines.size());
  uint32_t resultat = 0;
  for (int i = premier; valide(nb, i); ++i) {
    resultat = joint(s, resultat, assemble_regle(s, g, chaines, i, profondeur));
    if (!(g[i].drapeaux & BER_SUITE)) break;
  }
  return resultat;
}

}  // namespace

uint32_t ber_assemble(ber_session& s, const ber_regle* grammaire, std::vector<uint32_t>& chaines, int debut) {
  return assemble_regle(s, grammaire, chaines, debut, 0);
}

// Writes each element as header, value, then end pairs. Mode 1 values are in memory, and those
// from mode 2 up are left to the second callback. The first callback that gives false stops the
// walk with -1.
int ber_serialise(ber_session& s, uint32_t chaine, const std::function<bool(const void*, size_t)>& octets,
                  const std::function<bool(const ber_element&)>& valeur) {
  static const uint8_t zeros[2] = {0, 0};
  for (uint32_t n = chaine; n != 0; n = s[n].suivant) {
    const ber_element& e = s[n];
    if (!octets(e.entete, e.entete_longueur)) return -1;
    if (e.mode == 1 && !octets(e.octets.data(), e.octets.size())) return -1;
    if (e.mode >= 2 && !valeur(e)) return -1;
    for (int f = 0; f < e.fins; ++f)
      if (!octets(zeros, 2)) return -1;
  }
  return 0;
}

int ber_regroupe(ber_session& s, uint32_t* premier, uint32_t chaine,
                 const std::function<int(uint32_t element, int64_t taille, const void* octets)>& ecrit) {
  *premier = 0;
  uint32_t avant = 0;  // the element standing for the previous group
  for (uint32_t debut = chaine; debut != 0;) {
    // A group runs up to the first element whose value is held elsewhere (mode 2 or more), or to
    // the end of the chain.
    uint32_t fin = debut;
    while (s[fin].mode < 2 && s[fin].suivant != 0) fin = s[fin].suivant;
    int64_t taille = 0;
    for (uint32_t n = debut;; n = s[n].suivant) {
      const ber_element& e = s[n];
      taille += e.entete_longueur;
      // The value and end pairs of such a closing element are left out of the size to write.
      // Headers of 2, 4 and 3 bytes with a 5-byte value in the middle one give 14; a 1,000-byte
      // value held elsewhere then makes the group's whole length 1,014.
      if (!(n == fin && e.mode >= 2)) taille += (e.mode == 1 ? e.valeur_longueur : 0) + 2 * e.fins;
      if (n == fin) break;
    }
    const bool ailleurs = s[fin].mode >= 2;
    const int64_t octets = taille + (ailleurs ? s[fin].valeur_longueur + 2 * s[fin].fins : 0);
    const int64_t total = s[debut].total;
    const uint32_t suivant = s[fin].suivant;
    // The first call for a group carries a null pointer and announces its size; the bytes follow
    // in later calls.
    if (ecrit(fin, taille, nullptr) != 0) return -1;
    for (uint32_t n = debut;; n = s[n].suivant) {
      ber_element& e = s[n];
      if (e.entete_longueur > 0 && ecrit(fin, e.entete_longueur, e.entete) != 0) return -1;
      if (n == fin) break;
      if (e.mode == 1 && !e.octets.empty() && ecrit(fin, static_cast<int64_t>(e.octets.size()), e.octets.data()) != 0)
        return -1;
      // A null pointer with a negative size stands for end-of-contents bytes, two for each pair.
      if (e.fins > 0 && ecrit(fin, -2 * e.fins, nullptr) != 0) return -1;
      std::string().swap(e.octets);  // written: out of memory
    }
    ber_element& f = s[fin];
    // The closing element now stands for its whole group: no header of its own, and a length
    // covering everything in it. The total is the one saved from the group's first element.
    f.entete_longueur = 0;
    f.total = total;
    f.valeur_longueur = octets;
    f.fins = 0;
    std::string().swap(f.octets);
    f.suivant = suivant;
    if (avant == 0)
      *premier = fin;
    else
      s[avant].suivant = fin;
    avant = fin;
    debut = suivant;
  }
  return 0;
}

// ---------------------------------------------------------------- decoding

int ber_correspond(const ber_regle* g, int nb, uint8_t etiquette, int i) {
  if (!valide(nb, i)) return -1;
  const ber_regle& r = g[i];
  uint8_t k = genre(r);
  if (k == BER_CHOIX) {
    for (int a = r.lien, pas = 0; valide(nb, a) && pas < nb; ++a, ++pas) {
      int r = ber_correspond(g, nb, etiquette, a);
      if (r >= 0) return r;
      if (!(g[a].drapeaux & BER_SUITE)) break;
    }
    return -1;
  }
  // An entry without a tag accepts any element.
  if (r.etiquette == 0) return i;
  // A wrapper with tag 0x04 accepts 0x24 as well, since the content may come in segments.
  if (enveloppe_octets(r)) return (r.etiquette | 0x20) == (etiquette | 0x20) ? i : -1;
  // These kinds must match in full, constructed bit included; the kinds after them may come in
  // either form.
  if (k <= BER_SCALAIRE) return r.etiquette == etiquette ? i : -1;
  return (r.etiquette & ~0x20) == (etiquette & ~0x20) ? i : -1;
}

namespace {

// What the next byte is: a tag, the first length byte, a further one, the first byte of a scalar,
// a further one, or content to pass over. In FINI an event was just returned and its frame is
// still on the stack, to be closed by the next call.
enum Etat { IDENT = 0, LONG1 = 1, LONG_SUITE = 2, SCALAIRE = 3, SCALAIRE_SUITE = 4, PASSE = 5, FINI = 6 };

// Clears the marks of the direct members when a sequence or set opens, so a repeated one does not
// inherit those of the element before it.
void efface_marques(const ber_regle* g, int nb, uint8_t* marques, int regle) {
  if (!valide(nb, regle)) return;
  uint8_t k = genre(g[regle]);
  if (k != BER_SEQ && k != BER_SET) return;
  for (int m = g[regle].lien; valide(nb, m); ++m) {
    marques[m] = 0;
    if (!(g[m].drapeaux & BER_SUITE)) break;
  }
}

struct Lecteur {
  ber_contexte& c;
  const ber_regle* g;
  int nb;
  uint8_t* marques;

  // Tells whether the opening of an element is an event. Scalars are left out because they are
  // reported once, with their value.
  bool rapporte(int regle) const {
    if (!valide(nb, regle)) return false;
    uint8_t k = genre(g[regle]);
    return !(g[regle].drapeaux & BER_STRUCTURE) && k != BER_CHOIX && k != BER_SCALAIRE;
  }

  // The element on top has its content complete: report its end, or close it.
  int termine() {
    // The frame stays open while its end is reported, so the caller can still read it. 2 ends a
    // segment with content, 6 a primitive string with content and 4 any other reported element;
    // the rest is closed at once.
    ber_cadre& f = c.courant();
    if (f.drapeaux & BER_CADRE_SEGMENT) {
      if (!(f.identifiant & 0x20) && f.longueur > 0) {
        c.etat = FINI;
        return 2;
      }
      return ferme();
    }
    if (f.drapeaux & BER_CADRE_RAPPORTE) {
      c.etat = FINI;
      uint8_t k = genre(g[f.regle]);
      if ((k == BER_CHAINE || k == BER_BITS) && !(f.identifiant & 0x20) && f.longueur > 0) return 6;
      return 4;
    }
    return ferme();
  }

  // A constructed OCTET STRING wrapper: its elements are segments, passed
  // over like the content of an ANY, never matched against the members.
  bool enveloppe_en_segments(const ber_cadre& f) const {
    return valide(nb, f.regle) && (f.identifiant & 0x20) && enveloppe_octets(g[f.regle]);
  }

  // Pops the top frame and carries its size up; 1 means "read on".
  int ferme() {
    for (;;) {
      ber_cadre& f = c.courant();
      if (valide(nb, f.regle) && (f.drapeaux & BER_CADRE_ENFANTS) && !enveloppe_en_segments(f) &&
          !(f.drapeaux & (BER_CADRE_SEGMENT | BER_CADRE_DANS_TOUT | BER_CADRE_FIN_CONTENU))) {
        const ber_regle& r = g[f.regle];
        if (genre(r) == BER_SEQ) {
          // From the cursor on, only optional members may be left. In a set, which has no order,
          // the marks tell which members came.
          for (int m = f.curseur; valide(nb, m); ++m) {
            if (!(g[m].drapeaux & BER_OPTION)) return -2;
            if (!(g[m].drapeaux & BER_SUITE)) break;
          }
        } else if (genre(r) == BER_SET) {
          for (int m = r.lien; valide(nb, m); ++m) {
            if (!(g[m].drapeaux & BER_OPTION) && !marques[m]) return -2;
            if (!(g[m].drapeaux & BER_SUITE)) break;
          }
        }
      }
      int64_t contenu = f.longueur;
      --c.ouverts;
      if (c.ouverts == 0) {
        c.etat = IDENT;
        return 0;
      }
      ber_cadre& p = c.courant();
      // The header was already counted by entete_lu, so only the content is added. In a parent of
      // length 10, a child with a 2-byte header and 8 bytes of content brings the count to 10 and
      // completes it.
      p.mot += contenu;
      c.etat = IDENT;
      // An indefinite parent ends only at its 00 00 pair, so reading goes on.
      if (p.longueur < 0) return 1;
      if (p.mot > p.longueur) return -2;
      if (p.mot < p.longueur) return 1;
      // The parent is complete too.
      if (p.drapeaux & (BER_CADRE_RAPPORTE | BER_CADRE_SEGMENT)) return termine();
    }
  }

  // Matches a new element against its parent; -2 when not allowed.
  int ouvre(uint8_t ident) {
    if (c.ouverts >= c.maximum || c.ouverts >= BER_CADRES_MAX) return -3;
    ber_cadre nouveau;
    nouveau.identifiant = ident;
    nouveau.regle = -1;
    nouveau.curseur = -1;
    // A zero tag is an end-of-contents pair, which only makes sense inside an open element. It
    // gets a frame of its own until its length byte is read.
    if (ident == 0) {
      if (c.ouverts == 0) return -2;
      nouveau.drapeaux = BER_CADRE_FIN_CONTENU;
      c.cadres[c.ouverts++] = nouveau;
      c.etat = LONG1;
      return 1;
    }
    // A tag number from 31 up takes further identifier octets (X.690
    // 8.1.2.4), which no grammar here has: read as a length, the second
    // would join the element to what follows it.
    if ((ident & 0x1F) == 0x1F) return -2;
    // Universal types of one form only: BOOLEAN, INTEGER, NULL, OBJECT
    // IDENTIFIER, REAL, ENUMERATED and RELATIVE-OID primitive, SEQUENCE and
    // SET constructed (X.690 8.2 to 8.5, 8.9, 8.11, 8.19, 8.20).
    if ((ident & 0xC0) == 0) {
      const uint8_t n = ident & 0x1F;
      const bool primitif = n == 1 || n == 2 || n == 5 || n == 6 || n == 9 || n == 10 || n == 13;
      if ((ident & 0x20) ? primitif : (n == 16 || n == 17)) return -2;
    }
    int regle = -1;
    if (c.ouverts == 0) {
      regle = ber_correspond(g, nb, ident, 0);
      if (regle < 0) return -2;
    } else {
      ber_cadre& p = c.courant();
      if (valide(nb, p.regle)) {
        const ber_regle& pr = g[p.regle];
        uint8_t k = genre(pr);
        if ((p.drapeaux & BER_CADRE_DANS_TOUT) || k == BER_TOUT || enveloppe_en_segments(p)) {
          // Inside an ANY: the child keeps the element's entry, unreported.
          nouveau.regle = p.regle;
          nouveau.curseur = p.curseur;
          nouveau.drapeaux = BER_CADRE_DANS_TOUT;
        } else if (k == BER_CHAINE || k == BER_BITS) {
          // The children of a constructed string are its segments. They keep the string's entry,
          // so a segment may itself be cut into segments under the same tag rule.
          if ((ident & ~0x20) != etiquette_segment(pr)) return -2;
          nouveau.regle = p.regle;
          nouveau.curseur = p.curseur;
          nouveau.drapeaux = BER_CADRE_SEGMENT;
        } else if (k == BER_SEQ) {
          // Optional members that do not match are skipped; a mandatory one stops the search. With
          // A optional, B mandatory and C optional, a first element B skips A and moves the cursor
          // to C, and a later A is refused.
          int m = p.curseur;
          while (valide(nb, m)) {
            regle = ber_correspond(g, nb, ident, m);
            if (regle >= 0) {
              // The mark and the cursor follow member m, not the alternative found inside it when
              // m is a choice.
              marques[m] = 1;
              p.curseur = (g[m].drapeaux & BER_SUITE) ? static_cast<int16_t>(m + 1) : -1;
              break;
            }
            if ((g[m].drapeaux & BER_OPTION) && (g[m].drapeaux & BER_SUITE)) {
              ++m;
              continue;
            }
            break;
          }
          // With BER_PASSE an unknown element is kept without an entry and its content is not
          // checked against the grammar. The cursor stays where it was.
          if (regle < 0 && !(pr.drapeaux & BER_PASSE)) return -2;
        } else if (k == BER_SET) {
          for (int m = pr.lien; valide(nb, m); ++m) {
            regle = ber_correspond(g, nb, ident, m);
            if (regle >= 0) {
              // Members of a set come in any order but once each.
              if (marques[m]) return -2;
              marques[m] = 1;
              break;
            }
            if (!(g[m].drapeaux & BER_SUITE)) break;
          }
          if (regle < 0 && !(pr.drapeaux & BER_PASSE)) return -2;
        } else if (k == BER_DE) {
          // Each child is matched against the one linked entry, so the number of repetitions is
          // free.
          regle = ber_correspond(g, nb, ident, pr.lien);
          if (regle < 0) return -2;
        } else {
          return -2;  // a scalar has no children
        }
      }
    }
    if (nouveau.drapeaux == 0 && regle >= 0) {
      nouveau.regle = static_cast<int16_t>(regle);
      nouveau.curseur = g[regle].lien;
      efface_marques(g, nb, marques, regle);
      if (rapporte(regle)) nouveau.drapeaux = BER_CADRE_RAPPORTE;
    }
    c.cadres[c.ouverts++] = nouveau;
    c.etat = LONG1;
    // 10 keeps "opened and reported" apart from 1, which inside the reader means "read on"; lit
    // turns it into the event 1.
    return (nouveau.drapeaux & BER_CADRE_RAPPORTE) ? 10 : 1;  // 10: report 1
  }

  // The header of the top element is complete: decide how its content goes.
  int contenu() {
    ber_cadre& f = c.courant();
    if (f.drapeaux & BER_CADRE_FIN_CONTENU) {
      if (f.longueur != 0) return -2;
      --c.ouverts;
      ber_cadre& p = c.courant();
      // Only an indefinite parent may be ended by a pair. Its length becomes the bytes counted so
      // far, which include the pair's own two, so the level above adds up correctly.
      if (p.longueur >= 0) return -2;
      p.longueur = p.mot;
      c.etat = IDENT;
      if (p.drapeaux & (BER_CADRE_RAPPORTE | BER_CADRE_SEGMENT)) return termine();
      return ferme();
    }
    bool construit = f.identifiant & 0x20;
    // The indefinite form needs nested elements to find its end, so a primitive element cannot use
    // it.
    if (f.longueur < 0 && !construit) return -2;
    const ber_regle* r = valide(nb, f.regle) ? &g[f.regle] : nullptr;
    bool dans_tout = f.drapeaux & BER_CADRE_DANS_TOUT;
    if (r != nullptr && !dans_tout && genre(*r) == BER_SCALAIRE && !(f.drapeaux & BER_CADRE_SEGMENT)) {
      if (construit) return -2;
      // For a scalar the entry's link is not an index but the kind of length required. Other
      // scalars take one to four bytes, which fit the 32-bit value.
      bool ok = r->lien == BER_LONG_BOOLEEN   ? f.longueur == 1
                : r->lien == BER_LONG_NUL     ? f.longueur == 0
                                              : f.longueur >= 1 && f.longueur <= 4;
      if (!ok) return -2;
      f.mot = 0;
      f.decompte = static_cast<int32_t>(f.longueur);
      if (f.decompte == 0) return fin_scalaire();
      c.etat = SCALAIRE;
      return 1;
    }
    if (!construit) {
      bool chaine = r != nullptr && !dans_tout && (genre(*r) == BER_CHAINE || genre(*r) == BER_BITS);
      bool signale = chaine && (f.drapeaux & (BER_CADRE_RAPPORTE | BER_CADRE_SEGMENT));
      // A primitive BIT STRING, whole or a segment, holds at least the
      // octet that counts its unused bits (X.690 8.6.2).
      if (f.longueur == 0 && chaine && etiquette_segment(*r) == 0x03) return -2;
      if (f.longueur == 0) return termine();
      c.etat = PASSE;
      f.mot = f.longueur;
      // The input now stands at the first content byte. The next call passes over these bytes, so
      // the caller takes them before calling again.
      if (signale) return 3;
      return 1;
    }
    f.mot = 0;
    // An indefinite element has to be walked in any case, to find its end pair. One of known
    // length is walked only if its entry links to something to match; an ANY, an unknown element
    // or a segmented wrapper is passed over as plain bytes.
    bool enfants = f.longueur < 0 || (r != nullptr && !dans_tout && r->lien >= 0 && genre(*r) != BER_TOUT &&
                                      !enveloppe_en_segments(f));
    // Set before the test for empty content, so that an empty sequence is still checked for
    // mandatory members.
    if (enfants) f.drapeaux |= BER_CADRE_ENFANTS;
    if (f.longueur == 0) return termine();
    if (enfants) {
      c.etat = IDENT;
      return 1;
    }
    c.etat = PASSE;
    f.mot = f.longueur;
    return 1;
  }

  int fin_scalaire() {
    ber_cadre& f = c.courant();
    if (!(g[f.regle].drapeaux & BER_STRUCTURE)) {
      // The value waits in the frame's mot until the next call closes the frame.
      c.etat = FINI;
      return 5;
    }
    // Unreported: the value is dropped and the frame's word becomes its size.
    f.mot = 0;
    return ferme();
  }

  // The header's bytes count in the parent's content.
  int entete_lu() {
    // Two bytes for the tag and the first length byte, plus the further length bytes: 30 82 01 2C
    // counts as 4.
    if (c.ouverts > 1) c.cadres[c.ouverts - 2].mot += 2 + c.courant().nb_longueur;
    return contenu();
  }

  // Runs until an event, an error or the end of the input. Positive results are events, 0 ends the
  // outermost element, -1 asks for more input, -2 is an encoding the grammar or BER refuses and -3
  // means too many open elements.
  int lit() {
    if (c.etat == FINI) {
      int r = ferme();
      if (r != 1) return r;
    }
    while (c.reste > 0) {
      uint8_t o = *c.entree;
      if (c.etat == PASSE) {
        ber_cadre& f = c.courant();
        // Takes what the input holds of the content. If some is still missing, the count stays in
        // the frame and the next call goes on from there.
        int64_t n = f.mot < c.reste ? f.mot : c.reste;
        c.entree += n;
        c.reste -= n;
        f.mot -= n;
        if (f.mot > 0) break;
        f.mot = 0;
        int r = termine();
        if (r != 1) return r;
        continue;
      }
      ++c.entree;
      --c.reste;
      switch (c.etat) {
        case IDENT: {
          int r = ouvre(o);
          if (r == 10) return 1;
          if (r != 1) return r;
          break;
        }
        case LONG1: {
          ber_cadre& f = c.courant();
          f.nb_longueur = 0;
          if (o < 0x80) {
            f.longueur = o;
          } else if (o == 0x80) {
            f.longueur = -1;
          } else if (o <= 0x84) {
            f.nb_longueur = static_cast<uint8_t>(o - 0x80);
            f.decompte = f.nb_longueur;
            f.longueur = 0;
            c.etat = LONG_SUITE;
            break;
          } else {
            return -2;
          }
          int r = entete_lu();
          if (r != 1) return r;
          break;
        }
        case LONG_SUITE: {
          ber_cadre& f = c.courant();
          // For 82 01 2C the length goes from 1 to 300.
          f.longueur = (f.longueur << 8) | o;
          if (--f.decompte > 0) break;
          int r = entete_lu();
          if (r != 1) return r;
          break;
        }
        case SCALAIRE:
        case SCALAIRE_SUITE: {
          ber_cadre& f = c.courant();
          if (c.etat == SCALAIRE) {
            // The sign bit of the first byte fills the word beforehand: FF 7F starts at -1, stays
            // -1 after FF and ends as -129.
            f.mot = (o & 0x80) ? -1 : 0;
            c.etat = SCALAIRE_SUITE;
          }
          f.mot = static_cast<int64_t>((static_cast<uint64_t>(f.mot) << 8) | o);
          if (--f.decompte > 0) break;
          f.mot = static_cast<int32_t>(f.mot);
          int r = fin_scalaire();
          if (r != 1) return r;
          break;
        }
      }
    }
    return -1;
  }
};

}  // namespace

// The reader holds only references, so the same context and marks must be passed again until the
// element ends. marques needs one byte for each of the nb_regles entries.
int ber_lit(ber_contexte& c, const ber_regle* grammaire, int nb_regles, uint8_t* marques) {
  Lecteur l{c, grammaire, nb_regles, marques};
  return l.lit();
}

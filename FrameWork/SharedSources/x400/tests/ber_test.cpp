/*
 * Tests the BER codec, with bytes written as hex text both for inputs and for expected results.
 * The writing tests build elements in a ber_session, then compare headers, totals and the pieces
 * handed to callbacks. The reading tests go through lit, which feeds ber_lit piece by piece and
 * turns its events into a short trace such as "v5 0", so one string can be compared across several
 * ways of cutting the same input. Grammars are arrays of ber_regle in which a structure's third
 * member is the index of its first member's rule.
 */
#include "ber.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Puts a space between bytes and none at the end, so results compare directly with the literals;
// zero bytes give an empty string.
std::string hex(const uint8_t* p, size_t n) {
  static const char c[] = "0123456789ABCDEF";
  std::string r;
  for (size_t i = 0; i < n; ++i) {
    if (i) r += ' ';
    r += c[p[i] >> 4];
    r += c[p[i] & 15];
  }
  return r;
}

// The reverse of hex: digits are read in pairs and spaces skipped. A single digit left at the end
// is dropped.
std::vector<uint8_t> octets(const std::string& h) {
  std::vector<uint8_t> r;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    r.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return r;
}

// The rows sit on both sides of each change in the length form: 127 fits in one byte, 128 needs
// "81 80", 256 needs "82 01 00". The total is header plus value, so 70000 with its 5-byte header
// gives 70005.
TEST(Ber, HeaderLengths) {
  struct Cas {
    int64_t longueur;
    std::string entete;
    int64_t total;
  };
  for (const Cas& c : std::vector<Cas>{{0, "04 00", 2},
                                       {127, "04 7F", 129},
                                       {128, "04 81 80", 131},
                                       {200, "04 81 C8", 203},
                                       {255, "04 81 FF", 258},
                                       {256, "04 82 01 00", 260},
                                       {70000, "04 83 01 11 70", 70005},
                                       {0x1000000, "04 84 01 00 00 00", 0x1000006},
                                       {0x0FFFFFFF, "04 84 0F FF FF FF", 0x0FFFFFFF + 6},
                                       // indefinite: header and end-of-contents pair counted
                                       {0x10000000, "04 80", 0x10000000 + 4}}) {
    ber_session s;
    uint32_t e = s.nouveau();
    ber_entete(s, 0x04, c.longueur, e, 2, 7);
    EXPECT_EQ(hex(s[e].entete, s[e].entete_longueur), c.entete) << c.longueur;
    EXPECT_EQ(s[e].total, c.total) << c.longueur;
    // `fins` is the number of end-of-contents pairs still to be written after the value: one for
    // an indefinite length, none otherwise.
    EXPECT_EQ(s[e].fins, c.longueur >= BER_LONG_INDEFINIE ? 1 : 0);
    EXPECT_EQ(s[e].valeur_longueur, c.longueur);
  }
  ber_session s;
  uint32_t e = s.nouveau();
  // Tag 0 makes an element without a header, so the total is the value's 5 bytes alone.
  ber_entete(s, 0, 5, e, 2, 1);
  EXPECT_EQ(s[e].entete_longueur, 0);
  EXPECT_EQ(s[e].total, 5);
}

TEST(Ber, IndefiniteLengthsCountWhatIsWritten) {
  // A value of 0x10000000 bytes held elsewhere, in a SEQUENCE, in a [1].
  const ber_regle g[] = {{0xA1, BER_SEQ | BER_STRUCTURE, 1}, {0x30, BER_SEQ | BER_STRUCTURE, 2},
                         {0x04, BER_CHAINE, 0}};
  ber_session s;
  // One slot for each rule of `g`, at the same index. Only slot 2, the string, is filled;
  // ber_assemble has to make the two structures around it.
  std::vector<uint32_t> chaines(3, 0);
  chaines[2] = s.nouveau();
  ber_entete(s, 0x04, BER_LONG_INDEFINIE, chaines[2], 2, 9);
  uint32_t racine = ber_assemble(s, g, chaines, 0);
  ASSERT_NE(racine, 0u);
  std::string entetes;
  int64_t ecrits = 0;
  // The first callback receives bytes held in memory, the second an element whose value lies
  // elsewhere. Counting both checks that the bytes really written equal the total computed
  // beforehand.
  ASSERT_EQ(ber_serialise(
                s, racine,
                [&](const void* p, size_t n) {
                  entetes += hex(static_cast<const uint8_t*>(p), n) + "|";
                  ecrits += static_cast<int64_t>(n);
                  return true;
                },
                [&](const ber_element& e) {
                  entetes += "value|";
                  ecrits += e.valeur_longueur;
                  return true;
                }),
            0);
  // Headers come from the outside in and the closing pairs from the inside out, with the value
  // between them.
  EXPECT_EQ(entetes, "A1 80|30 80|04 80|value|00 00|00 00|00 00|");
  EXPECT_EQ(ecrits, s[racine].total);
  // The 12 extra bytes are three headers of 2 bytes and three closing pairs of 2 bytes.
  EXPECT_EQ(s[racine].total, BER_LONG_INDEFINIE + 12);
}

TEST(Ber, RegroupeFlushesWhatIsInMemory) {
  // SEQUENCE { OCTET STRING held elsewhere (5 bytes), INTEGER 7, IA5String "ab" }
  ber_session s;
  uint32_t h = s.nouveau(), v = s.nouveau(), i = s.nouveau(), t = s.nouveau();
  ber_entete(s, 0x04, 5, v, 2, 9);
  ber_element_entier(s, 0x02, 7, i);
  ber_entete(s, 0x16, 2, t, 1, 0);
  s[t].octets = "ab";
  // The links give the writing order: header, outside value, integer, text.
  s[v].suivant = i;
  s[i].suivant = t;
  s[h].suivant = v;
  // The contents are 2 + 5 bytes for the string, 3 for the integer and 2 + 2 for the text: 14,
  // hence the "0E" expected below.
  ber_entete(s, 0x30, 7 + 3 + 4, h, 0, 0);
  std::string appels;
  uint32_t premier = 0;
  ASSERT_EQ(ber_regroupe(s, &premier, h,
                         [&](uint32_t el, int64_t taille, const void* o) {
                           // A call without a pointer announces how many bytes a group will take;
                           // calls with a pointer then bring the bytes. The trace prints the
                           // number for the first kind and hex for the second.
                           appels += std::to_string(el) + ":" +
                                     (o ? hex(static_cast<const uint8_t*>(o), static_cast<size_t>(taille))
                                        : std::to_string(taille)) +
                                     " ";
                           if (!o && taille >= 0) s[el].mode = 2;  // the writer's own placing
                           return 0;
                         }),
            0);
  // The last element's own value ("ab") is the writer's to place on its first call.
  EXPECT_EQ(appels, "2:4 2:30 0E 2:04 05 4:7 4:02 01 07 4:16 02 ");
  EXPECT_EQ(premier, v);
  EXPECT_EQ(s[v].suivant, t) << "each group stands as its last element";
  // 4 bytes of headers, 5 of outside value and 7 of the second group.
  EXPECT_EQ(s[v].total, 16);
  // The 4 header bytes now count as value in front of the 5 outside bytes, which is why no header
  // length remains.
  EXPECT_EQ(s[v].valeur_longueur, 9);
  EXPECT_EQ(s[t].valeur_longueur, 7);
  EXPECT_EQ(s[v].entete_longueur + s[t].entete_longueur, 0);
  // A failing writer leaves the chain as it was.
  ber_session s2;
  uint32_t a = s2.nouveau();
  ber_element_entier(s2, 0x02, 1, a);
  // The callback's -1 comes back unchanged, and the element keeps its 3 header bytes, "02 01 01".
  EXPECT_EQ(ber_regroupe(s2, &premier, a, [](uint32_t, int64_t, const void*) { return -1; }), -1);
  EXPECT_EQ(s2[a].entete_longueur, 3);
}

TEST(Ber, IntegersInFewestBytes) {
  struct Cas {
    int32_t v;
    std::string o;
  };
  // Values are signed, so a leading 00 is kept where the top bit would otherwise turn the number
  // negative: 128 is "00 80", while "80" alone is -128.
  for (const Cas& c : std::vector<Cas>{{0, "01 00"},
                                       {127, "01 7F"},
                                       {128, "02 00 80"},
                                       {-1, "01 FF"},
                                       {-128, "01 80"},
                                       {-129, "02 FF 7F"},
                                       {300, "02 01 2C"},
                                       {65535, "03 00 FF FF"},
                                       {INT32_MAX, "04 7F FF FF FF"},
                                       {INT32_MIN, "04 80 00 00 00"}}) {
    // One byte for the count and up to four for the value.
    uint8_t o[5];
    int n = ber_entier(o, c.v);
    // The returned length leaves out the count byte in `o[0]`, hence the + 1.
    EXPECT_EQ(hex(o, static_cast<size_t>(n) + 1), c.o) << c.v;
  }
  ber_session s;
  uint32_t e = s.nouveau();
  ber_element_entier(s, 0x02, 300, e);
  // A small integer's value is stored in the header bytes with its tag and length, so the element
  // has no separate value to place.
  EXPECT_EQ(hex(s[e].entete, s[e].entete_longueur), "02 02 01 2C");
  EXPECT_EQ(s[e].total, 4);
}

// A small grammar: SEQUENCE { INTEGER, BOOLEAN OPTIONAL, [0] NULL OPTIONAL,
// OCTET STRING OPTIONAL, SET { [1] INTEGER, [2] INTEGER OPTIONAL } OPTIONAL,
// SEQUENCE OF INTEGER OPTIONAL, [3] ANY OPTIONAL }
const ber_regle G[] = {
    {0x30, BER_SEQ | BER_STRUCTURE, 1},                             // 0
    {0x02, BER_SCALAIRE | BER_SUITE, BER_LONG_ENTIER},               // 1
    {0x01, BER_SCALAIRE | BER_SUITE | BER_OPTION, BER_LONG_BOOLEEN}, // 2
    {0x80, BER_SCALAIRE | BER_SUITE | BER_OPTION, BER_LONG_NUL},     // 3
    {0x04, BER_CHAINE | BER_SUITE | BER_OPTION, 0},                  // 4
    {0x31, BER_SET | BER_STRUCTURE | BER_SUITE | BER_OPTION, 8},      // 5
    {0x30, BER_DE | BER_SUITE | BER_OPTION, 10},                     // 6
    {0xA3, BER_TOUT | BER_OPTION, -1},                               // 7
    {0x81, BER_SCALAIRE | BER_SUITE, BER_LONG_ENTIER},               // 8
    {0x82, BER_SCALAIRE | BER_OPTION, BER_LONG_ENTIER},              // 9
    {0x02, BER_SCALAIRE, BER_LONG_ENTIER},                           // 10
};
// Expected traces name rules by their index, as in "b4" or "b6". A rule inserted in the middle of
// G shifts those numbers and the links in the third column.
constexpr int NB = sizeof G / sizeof G[0];

// Events and values of reading `entree` cut in pieces of `morceau` bytes;
// the last item is the closing report.
std::string lit(const std::vector<uint8_t>& entree, size_t morceau, const ber_regle* g = G, int nb = NB,
                int maximum = 21) {
  // The context and the marks must live through the whole read, since ber_lit returns at each
  // event and resumes from them.
  ber_contexte c;
  c.maximum = maximum;
  uint8_t marques[30] = {};
  std::string trace;
  size_t pos = 0;
  // Bounds the run: a reader that keeps giving events without moving on ends in "loop" instead of
  // hanging the test.
  for (int garde = 0; garde < 100000; ++garde) {
    int ev = ber_lit(c, g, nb, marques);
    if (ev == -1) {
      // -1 asks for more input. With none left it becomes the last item, which sets a cut input
      // apart from a refused one.
      if (pos >= entree.size()) return trace + "-1";
      size_t n = std::min(morceau, entree.size() - pos);
      // The old pointer is replaced, so the reader must have used up the previous piece before it
      // asks for another.
      c.entree = entree.data() + pos;
      c.reste = static_cast<int64_t>(n);
      pos += n;
      continue;
    }
    // A scalar comes as one event with its value already decoded.
    if (ev == 5) {
      trace += "v" + std::to_string(c.courant().mot) + " ";
      continue;
    }
    // An element opens; the trace shows which rule it matched.
    if (ev == 1) {
      trace += "b" + std::to_string(c.courant().regle) + " ";
      continue;
    }
    if (ev == 3) {
      // the content: counted through the input position like the codec
      trace += "c" + std::to_string(c.courant().mot) + " ";
      // Nothing here moves the input past the content; the next call to ber_lit does.
      continue;
    }
    // The kinds of end stay apart in the trace: in the cases below, 6 closes a string in one
    // piece, 2 a segment and 4 a constructed element.
    if (ev == 2 || ev == 4 || ev == 6) {
      trace += "e" + std::to_string(ev) + " ";
      continue;
    }
    // The reader never went past its input.
    EXPECT_LE(c.entree, entree.data() + entree.size());
    // Other codes end the run: 0 for a complete value, a negative one for a refusal.
    return trace + std::to_string(ev);
  }
  return trace + "loop";
}

TEST(Ber, ReadsTheSameInOnePieceOrByteByByte) {
  struct Cas {
    std::string entree, trace;
  };
  // Values are signed, so FB reads as -5 and a boolean FF as -1. Set members appear in the order
  // they arrive, "v2 v1", and what lies inside an ANY gives no events, only "b7 e4".
  for (const Cas& c : std::vector<Cas>{
           {"30 03 02 01 05", "v5 0"},
           {"30 03 02 01 FB", "v-5 0"},
           {"30 04 02 02 FF 7F", "v-129 0"},
           {"30 06 02 04 80 00 00 00", "v-2147483648 0"},
           {"30 08 02 01 01 01 01 FF 80 00", "v1 v-1 v0 0"},
           {"30 08 02 01 01 04 03 41 42 43", "v1 b4 c3 e6 0"},
           {"30 05 02 01 01 04 00", "v1 b4 e4 0"},
           // constructed octet string of two segments, then its end
           {"30 0D 02 01 01 24 08 04 02 41 42 04 02 43 44", "v1 b4 c2 e2 c2 e2 e4 0"},
           // indefinite outer element and indefinite constructed string
           {"30 80 02 01 01 24 80 04 01 41 00 00 00 00", "v1 b4 c1 e2 e4 0"},
           // set in any order, sequence-of, any passed whole
           {"30 12 02 01 07 31 06 82 01 02 81 01 01 30 03 02 01 09 A3 00", "v7 v2 v1 b6 v9 e4 b7 e4 0"},
           {"30 0B 02 01 07 A3 06 30 80 05 00 00 00", "v7 b7 e4 0"},
       }) {
    auto in = octets(c.entree);
    EXPECT_EQ(lit(in, in.size()), c.trace) << c.entree;
    // Single bytes force a stop inside each header and integer, so state kept wrongly between
    // calls would change the trace.
    EXPECT_EQ(lit(in, 1), c.trace) << c.entree << " byte by byte";
    EXPECT_EQ(lit(in, 3), c.trace) << c.entree << " by three";
  }
}

TEST(Ber, BadInputIsInconsistent) {
  struct Cas {
    const char* quoi;
    std::string entree;
    std::string fin;
  };
  // The expected text includes the events before the refusal, which fixes where it happens. For
  // the child longer than its parent, 02 02 01 01 needs 4 bytes where 3 are allowed, yet 257 is
  // reported before -2: values already received are not final until 0 arrives.
  for (const Cas& c : std::vector<Cas>{
           {"length byte 85", "30 85 00 00 00 00 03 02 01 05", "-2"},
           {"boolean of length 2", "30 07 02 01 01 01 02 00 FF", "v1 -2"},
           {"null of length 1", "30 06 02 01 01 80 01 00", "v1 -2"},
           {"integer of length 5", "30 07 02 05 00 00 00 00 01", "-2"},
           {"integer of length 0", "30 02 02 00", "-2"},
           {"indefinite primitive", "30 80 02 80 01 00 00", "-2"},
           {"end-of-contents outermost", "00 00", "-2"},
           {"end-of-contents in definite", "30 05 02 01 01 00 00", "v1 -2"},
           {"end-of-contents with a length", "30 80 02 01 01 00 01 00", "v1 -2"},
           {"set member twice", "30 0C 02 01 07 31 06 81 01 01 81 01 02", "v7 v1 -2"},
           {"set missing mandatory member", "30 08 02 01 07 31 03 82 01 02", "v7 v2 -2"},
           {"sequence missing mandatory member", "30 03 01 01 00", "-2"},
           {"empty sequence", "30 00", "-2"},
           {"wrong outer tag", "31 03 02 01 05", "-2"},
           {"unknown member", "30 06 02 01 01 0C 01 41", "v1 -2"},
           {"member out of order", "30 06 02 01 01 02 01 02", "v1 -2"},
           {"segment with another tag", "30 0A 02 01 01 24 05 0C 03 41 42 43", "v1 b4 -2"},
           {"sequence-of member with another tag", "30 08 02 01 01 30 03 01 01 00", "v1 b6 -2"},
           {"child longer than its parent", "30 03 02 02 01 01", "v257 -2"},
           {"constructed scalar", "30 04 22 02 01 00", "-2"},
       }) {
    auto in = octets(c.entree);
    EXPECT_EQ(lit(in, in.size()), c.fin) << c.quoi;
    EXPECT_EQ(lit(in, 1), c.fin) << c.quoi << " byte by byte";
  }
}

TEST(Ber, InputEndingInsideAnElementWaitsForMore) {
  // The cuts fall after a tag, inside a long length, before a value and inside a string. Running
  // out of bytes is not an error to the reader.
  for (const char* h : {"30", "30 08", "30 08 02 01", "30 08 02 01 01 04 03 41", "30 80 02 01 01", "30 81"}) {
    auto in = octets(h);
    std::string t = lit(in, in.size());
    // Only the end is compared, because some inputs give values or openings first.
    EXPECT_EQ(t.substr(t.size() - 2), "-1") << h;
  }
}

TEST(Ber, PassOverAndNestingLimit) {
  // SEQUENCE with unknown members passed over (0x10), nested ANY.
  const ber_regle P[] = {{0x30, BER_SEQ | BER_STRUCTURE | BER_PASSE, 1}, {0x02, BER_SCALAIRE, BER_LONG_ENTIER}};
  // Two unknown elements, one of them indefinite and empty, are skipped without an event before
  // the integer is read.
  EXPECT_EQ(lit(octets("30 0A 0C 01 41 30 80 00 00 02 01 03"), 100, P, 2), "v3 0");
  // Same idea with a definite length spread over three zero bytes, fed one byte at a time.
  EXPECT_EQ(lit(octets("30 0B 0C 01 41 30 83 00 00 00 02 01 03"), 1, P, 2), "v3 0");
  const ber_regle S[] = {{0x30, BER_SEQ | BER_STRUCTURE, 1}, {0x02, BER_SCALAIRE, BER_LONG_ENTIER}};
  // Without BER_PASSE the same unknown member is refused.
  EXPECT_EQ(lit(octets("30 06 0C 01 41 02 01 03"), 100, S, 2), "-2");
  // An ANY holding n nested indefinite elements: each is opened.
  const ber_regle T[] = {{0x00, BER_TOUT, -1}};
  // Builds n openings "30 80" followed by n closing pairs, 4n bytes in all.
  auto profond = [](int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) {
      v.push_back(0x30);
      v.push_back(0x80);
    }
    for (int i = 0; i < n; ++i) {
      v.push_back(0);
      v.push_back(0);
    }
    return v;
  };
  // With the default maximum of 21, 20 levels pass and 22 give -3, a code distinct from the -2 of
  // inconsistent input. Pieces of 7 bytes also split some two-byte pairs.
  EXPECT_EQ(lit(profond(20), 7, T, 1), "b0 e4 0");
  EXPECT_EQ(lit(profond(22), 7, T, 1), "b0 -3");
}

TEST(Ber, CorrespondThroughChoices) {
  // Alternatives of a choice follow each other while BER_SUITE is set. Rule 0 starts at 1, and
  // rule 2 is itself a choice starting at 4, so tag 0x12 gives 4, the index of the final rule and
  // not of the choice.
  const ber_regle C[] = {
      {0x00, BER_CHOIX, 1}, {0x13, BER_CHAINE | BER_SUITE, 0}, {0x00, BER_CHOIX | BER_SUITE, 4},
      {0xA0, BER_SEQ, 5},   {0x12, BER_CHAINE, 0},             {0x02, BER_SCALAIRE, -1}};
  EXPECT_EQ(ber_correspond(C, 6, 0x13, 0), 1);
  EXPECT_EQ(ber_correspond(C, 6, 0x33, 0), 1) << "strings ignore the constructed bit";
  EXPECT_EQ(ber_correspond(C, 6, 0x12, 0), 4) << "nested choice";
  EXPECT_EQ(ber_correspond(C, 6, 0xA0, 0), 3);
  EXPECT_EQ(ber_correspond(C, 6, 0x80, 0), -1);
  // A starting index beyond the 6 rules gives -1 and must not be used to read the table.
  EXPECT_EQ(ber_correspond(C, 6, 0x02, 99), -1);
}

TEST(Ber, SeededMutationsNeverReadOutside) {
  auto base = octets("30 80 02 01 07 31 06 82 01 02 81 01 01 24 80 04 02 41 42 00 00 30 03 02 01 09 A3 02 05 00 00 00");
  // The fixed seed makes a failing case come back on the next run.
  std::mt19937 alea(45);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> v = base;
    int n = 1 + static_cast<int>(alea() % 4);
    // Overwrites 1 to 4 bytes, possibly the same one twice.
    for (int k = 0; k < n; ++k) v[alea() % v.size()] = static_cast<uint8_t>(alea());
    // About one input in three is also cut short, sometimes down to nothing.
    if (alea() % 3 == 0) v.resize(alea() % v.size());
    // exact-size heap copy so that the sanitizer sees any read past it
    std::vector<uint8_t> exact(v.begin(), v.end());
    // The trace is ignored, since a changed input may be valid or not. What counts is that reading
    // stays within the buffer, for pieces of 1 to 9 bytes.
    lit(exact, 1 + alea() % 9);
  }
}

}  // namespace

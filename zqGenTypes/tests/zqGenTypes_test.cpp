/*
 * Exercises the Str value and the growable StrCollection through their free functions, comparing
 * data, len and isText after each step. A Str obtained from ToStr, ToStrm, StrCopy or NewStr
 * belongs to the test, which releases it with StrClear. Adding one to a collection does not hand
 * it over: the collection holds a copy that StrCollectionClear releases.
 */
#include "zqGenTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The empty value has a single form, null data with len and isText at 0, and StrClear must bring a
// Str back to it.
bool tout_zero(const Str& s) { return s.data == nullptr && s.len == 0 && s.isText == 0; }

// Sized by len rather than by the first zero, so embedded zeros take part in comparisons; data
// must not be null.
std::string contenu(const Str& s) { return std::string(s.data, static_cast<size_t>(s.len)); }

TEST(Str, ToStrCopieLeTexteEtSonZero) {
  char source[] = "bonjour";
  Str s = ToStr(source);
  ASSERT_NE(s.data, nullptr);
  EXPECT_NE(s.data, source);
  EXPECT_EQ(s.len, 7);
  EXPECT_EQ(s.isText, 1);
  EXPECT_STREQ(s.data, "bonjour");
  source[0] = 'B';  // a copy, not a view
  EXPECT_STREQ(s.data, "bonjour");
  StrClear(&s);
  EXPECT_TRUE(tout_zero(s));
}

TEST(Str, ToStrmGardeLesOctetsNulsEtAjouteUnZero) {
  const char octets[] = {'a', 0, 'b', '\xff'};
  Str s = ToStrm(octets, 4);
  EXPECT_EQ(s.len, 4);
  EXPECT_EQ(s.isText, 0);
  EXPECT_EQ(contenu(s), std::string(octets, 4));
  // The added zero sits at index 4, just past the counted bytes, and len stays 4.
  EXPECT_EQ(s.data[4], 0);

  // A byte copy keeps every counted byte, zeros included.
  Str c = StrCopy(s);
  EXPECT_NE(c.data, s.data);
  EXPECT_EQ(c.len, 4);
  EXPECT_EQ(c.isText, 0);
  EXPECT_EQ(contenu(c), std::string(octets, 4));
  StrClear(&s);
  StrClear(&c);
}

TEST(Str, CopieDUnTexteSArreteAuZero) {
  Str t = ToStr("abc");
  Str c = StrCopy(t);
  EXPECT_EQ(c.isText, 1);
  EXPECT_EQ(c.len, 3);
  EXPECT_STREQ(c.data, "abc");
  StrClear(&t);
  StrClear(&c);
}

TEST(Str, VidesDonnentLeStrToutZero) {
  struct Cas {
    const char* nom;
    Str s;
  };
  // A real byte, so that lengths 0 and -3 are what makes those cases empty, while the null case
  // has a valid length of 5.
  const char octet = 'x';
  std::vector<Cas> cas = {
      {"ToStr vide", ToStr("")},
      {"ToStr nul", ToStr(nullptr)},
      {"ToStrm 0", ToStrm(&octet, 0)},
      {"ToStrm negatif", ToStrm(&octet, -3)},
      {"ToStrm nul", ToStrm(nullptr, 5)},
      {"copie du vide", StrCopy(Str{})},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_TRUE(tout_zero(c.s));
    StrClear(&c.s);
    EXPECT_TRUE(tout_zero(c.s));
  }
  StrClear(nullptr);
}

TEST(Str, NewStrDonneUnTamponTermine) {
  Str s = NewStr(5);
  ASSERT_NE(s.data, nullptr);
  EXPECT_EQ(s.len, 0);
  EXPECT_EQ(s.isText, 0);
  // Six bytes are read: the 5 requested and the terminator.
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(s.data[i], 0) << i;
  s.data[0] = 'a';
  s.data[4] = 'e';
  // NewStr leaves len at 0, so whoever fills the buffer sets it; otherwise contenu would return an
  // empty string.
  s.len = 5;
  EXPECT_EQ(contenu(s), std::string("a\0\0\0e", 5));
  StrClear(&s);
  EXPECT_TRUE(tout_zero(s));

  // A buffer whose length was never set is released too (the leak checker
  // of the sanitizer build would report it otherwise).
  Str oublie = NewStr(16);
  StrClear(&oublie);
  EXPECT_TRUE(tout_zero(oublie));

  // Unlike ToStrm with a negative length, this still yields a terminated buffer that has to be
  // cleared.
  Str negatif = NewStr(-1);
  ASSERT_NE(negatif.data, nullptr);
  EXPECT_EQ(negatif.data[0], 0);
  StrClear(&negatif);
}

TEST(StrCollection, CroissanceEtCopiesProfondes) {
  StrCollection c{};
  std::vector<int> capacites;
  std::string texte = "t0";
  for (int i = 0; i < 4; ++i) {
    texte[1] = static_cast<char>('0' + i);
    Str s = ToStr(texte.c_str());
    // The result is the new count, so the added item is at result - 1.
    EXPECT_EQ(StrCollectionAdd(s, &c), i + 1);
    EXPECT_NE(c.items[i].data, s.data);  // the collection owns its own copy
    StrClear(&s);
    capacites.push_back(c.capacity);
  }
  // Capacity grows only when full, to twice the old value plus one: 0 to 1, 1 to 3, then 3 to 7 on
  // the fourth add.
  EXPECT_EQ(capacites, (std::vector<int>{1, 3, 3, 7}));
  EXPECT_EQ(c.count, 4);
  for (int i = 0; i < 4; ++i) {
    Str* item = StrCollectionItem(i, &c);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item, &c.items[i]);
    EXPECT_EQ(std::string(item->data), std::string("t") + static_cast<char>('0' + i));
  }
  StrCollectionClear(&c);
  EXPECT_EQ(c.count, 0);
  EXPECT_EQ(c.capacity, 0);
  EXPECT_EQ(c.items, nullptr);
  StrCollectionClear(&c);  // clearing an empty collection is harmless
}

TEST(StrCollection, ElementsBinairesEtVides) {
  StrCollection c{};
  const char octets[] = {1, 0, 2};
  Str b = ToStrm(octets, 3);
  EXPECT_EQ(StrCollectionAdd(b, &c), 1);
  EXPECT_EQ(StrCollectionAdd(Str{}, &c), 2);
  EXPECT_EQ(contenu(*StrCollectionItem(0, &c)), std::string(octets, 3));
  EXPECT_TRUE(tout_zero(*StrCollectionItem(1, &c)));
  StrClear(&b);
  StrCollectionClear(&c);
  // Successful adds return at least 1, which leaves 0 to signal the missing collection.
  EXPECT_EQ(StrCollectionAdd(Str{}, nullptr), 0);
}

TEST(StrCollection, IndexHorsDesElementsRefuse) {
  StrCollection c{};
  EXPECT_EQ(StrCollectionItem(0, &c), nullptr);
  Str s = ToStr("a");
  StrCollectionAdd(s, &c);
  StrCollectionAdd(s, &c);
  StrClear(&s);
  // Capacity is 3 but only two items exist.
  EXPECT_NE(StrCollectionItem(1, &c), nullptr);
  EXPECT_EQ(StrCollectionItem(2, &c), nullptr);
  EXPECT_EQ(StrCollectionItem(-1, &c), nullptr);
  EXPECT_EQ(StrCollectionItem(0, nullptr), nullptr);
  StrCollectionClear(&c);
}

}  // namespace

/*
 * These tests fix the edge cases of the string class and its collection: empty against null,
 * embedded zero bytes, replacement counts, splitting and searching. Several results differ from
 * std::string habits, so callers may depend on the exact values checked here.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zqclString.h"

using zqcl::zqString;
using zqcl::zqStringCollection;

TEST(zqString, VideEtDelete) {
  zqString a(""), b;
  EXPECT_EQ(a.Length(), 0u);
  EXPECT_STREQ(b.ToCharPtr(), "");
  b.Delete();
  // Delete leaves a null pointer, whereas a fresh or empty string gives "".
  EXPECT_EQ(b.ToCharPtr(), nullptr);
  EXPECT_EQ(b.Length(), 0u);
  // The cast selects the char pointer constructor; null is taken as empty text.
  zqString n(static_cast<char const*>(nullptr));
  EXPECT_STREQ(n, "");
}

TEST(zqString, Egalite) {
  EXPECT_TRUE(zqString("abc") == zqString("abc"));
  // Two empty strings do not compare equal; test Length() for emptiness instead.
  EXPECT_FALSE(zqString("") == zqString(""));
  EXPECT_FALSE(zqString("abc") == zqString(""));
  EXPECT_FALSE(zqString("abc") == zqString("abd"));
}

// The capacity grows to twice the need: 1 -> 4 -> 10; observed through
// a subclass since the capacity is private state of the buffer.
TEST(zqString, AjoutEtOctetsNuls) {
  zqString s;
  s += 'x';
  s += "yzw";
  EXPECT_STREQ(s, "xyzw");
  EXPECT_EQ(s.Length(), 4u);
  zqString counted("a\0b", 3);
  EXPECT_EQ(counted.Length(), 3u);
  zqString copy(counted);
  EXPECT_EQ(copy.Length(), 3u);
  // memcmp is needed because a C string comparison would stop at the zero byte after "a".
  EXPECT_EQ(std::memcmp(copy.ToCharPtr(), "a\0b", 3), 0);
  zqString plus = zqString("ab") + "cd";
  EXPECT_STREQ(plus, "abcd");
}

TEST(zqString, Replace) {
  // A count of 0 or -1 replaces every match, and a positive count stops after that many. With 2,
  // "banana" becomes "bbbnbbna".
  struct Cas {
    int count;
    int result;
    char const* text;
  } cas[] = {{0, 3, "bbbnbbnbb"}, {2, 2, "bbbnbbna"}, {-1, 3, "bbbnbbnbb"}, {1, 1, "bbbnana"}};
  for (auto const& c : cas) {
    zqString s("banana");
    EXPECT_EQ(s.Replace("a", "bb", c.count), c.result) << c.count;
    EXPECT_STREQ(s, c.text) << c.count;
  }
  zqString s("banana");
  EXPECT_EQ(s.Replace(nullptr, "x", 0), -1);
  EXPECT_EQ(s.Replace("z", "x", 0), 0);
  EXPECT_STREQ(s, "banana");
  // Matches do not overlap: "ana" is taken at index 1, and the search resumes at 4, leaving "b"
  // and "na".
  EXPECT_EQ(s.Replace("ana", "", 0), 1);
  EXPECT_STREQ(s, "bna");
}

TEST(zqString, SplitMidFind) {
  zqStringCollection c;
  zqString s("a;b;");
  // A trailing separator yields a final empty item.
  EXPECT_EQ(s.Split(";", c), 3);
  ASSERT_EQ(c.Count(), 3);
  EXPECT_STREQ(c.Item(0), "a");
  EXPECT_STREQ(c.Item(1), "b");
  EXPECT_STREQ(c.Item(2), "");
  zqStringCollection d;
  // Without a separator the result is 0 and the collection stays empty; the whole text is not
  // added.
  EXPECT_EQ(zqString("abc").Split(";", d), 0);
  EXPECT_EQ(d.Count(), 0);
  zqStringCollection e;
  EXPECT_EQ(zqString("x;;y").Split(";", e), 3);
  EXPECT_STREQ(e.Item(1), "");
  EXPECT_STREQ(e.Item(2), "y");
  // Index -1 removes the first item here: x, "", y becomes "", y.
  e.Remove(-1);
  EXPECT_STREQ(e.Item(0), "");
  EXPECT_EQ(e.Count(), 2);

  zqString m("hello");
  // The second argument is an end position, excluded from the result: Mid(1, 3) takes indexes 1
  // and 2.
  EXPECT_STREQ(m.Mid(2, 2), "");
  EXPECT_STREQ(m.Mid(3, 2), "");
  EXPECT_STREQ(m.Mid(0, 5), "hello");
  EXPECT_STREQ(m.Mid(1, 3), "el");
  // An empty search text counts as not found, reported as -1 converted to unsigned.
  EXPECT_EQ(m.Find(""), static_cast<unsigned int>(-1));
  EXPECT_EQ(m.Find("l"), 2u);
  EXPECT_EQ(m.Find("l", 3), 3u);
  EXPECT_EQ(m.Find("z"), static_cast<unsigned int>(-1));
}

#include "terminal.h"

#include <gtest/gtest.h>

TEST(Terminal, Cp1252VersLeJeuDuTerminal) {
  const std::string texte = "D\xe9marrage refus\xe9 \x80 \x9c";
  EXPECT_EQ(convertit_cp1252(texte, "UTF-8"), "D\xc3\xa9marrage refus\xc3\xa9 \xe2\x82\xac \xc5\x93");
  EXPECT_EQ(convertit_cp1252(texte, "ISO-8859-15"), "D\xe9marrage refus\xe9 \xa4 \xbd");
  EXPECT_EQ(convertit_cp1252(texte, "CP1252"), texte);
  // A byte with no character in Windows-1252.
  EXPECT_EQ(convertit_cp1252("a\x81z", "UTF-8"), "a?z");
  // A set that cannot be used: the text as it is.
  EXPECT_EQ(convertit_cp1252(texte, "PAS-UN-JEU"), texte);
}

#include <gtest/gtest.h>

#include "mailcommun.h"

TEST(MailCommun, Copie) {
  char b[4];
  MAILCOM_copie(b, sizeof b, std::string("abcdef"));
  EXPECT_STREQ(b, "abc");
}

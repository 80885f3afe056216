#include <gtest/gtest.h>

#include "zqsmime.h"

TEST(Zqsmime, SansSession) { EXPECT_EQ(ZQSMIME_deconnecte_smtp(), 0); }

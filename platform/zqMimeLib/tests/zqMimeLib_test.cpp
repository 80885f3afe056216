#include <gtest/gtest.h>

#include "zqMimeLib.h"

TEST(ZqMime, EnregistrementVide) {
  MailInfos m{};
  MailInfosClear(&m);
  EXPECT_EQ(m.BodyParts.count, 0);
}

// The Disposition field of receipts as partners write it under RFC 3798
// and RFC 4130: folded, blanks, tabs and comments around the separators,
// any letter case; what does not read is never a delivery.
#include <gtest/gtest.h>

#include <string>

#include "disposition_mdn.h"

TEST(DispositionMdn, LueCommeLaNormeLEcrit) {
  const struct {
    const char* quoi;
    std::string champs;
    IssueMdn issue;
    const char* texte;
  } cas[] = {
      {"processed", "Disposition: automatic-action/MDN-sent-automatically; processed\r\n", IssueMdn::remis,
       "processed"},
      {"folded after ;",
       "Final-Recipient: rfc822; b\r\nDisposition: automatic-action/MDN-sent-automatically;\r\n"
       " processed/error: decryption-failed\r\nOriginal-Message-ID: <m@a>\r\n",
       IssueMdn::echec, "processed/error: decryption-failed"},
      {"tab after ;", "Disposition: automatic-action/MDN-sent-automatically;\tprocessed/error: authentication-failed\n",
       IssueMdn::echec, "processed/error: authentication-failed"},
      {"blanks around / and :", "Disposition: automatic-action / MDN-sent-automatically ; processed / error :  "
       "decryption-failed\r\n", IssueMdn::echec, "processed/error: decryption-failed"},
      {"mixed case, comments", "dISPOSITION : Automatic-Action/mdn-SENT-automatically (auto); (type) PROCESSED"
       "(x)/ Error: decryption-failed\r\n", IssueMdn::echec, "processed/error: decryption-failed"},
      {"failed", "Disposition: automatic-action/MDN-sent-automatically; failed/Failure: unsupported MIC-algorithms\r\n",
       IssueMdn::echec, "failed/failure: unsupported MIC-algorithms"},
      {"warning is delivered",
       "Disposition: automatic-action/MDN-sent-automatically; processed/warning: duplicate-document\r\n",
       IssueMdn::remis, "processed/warning: duplicate-document"},
      {"modifier list", "Disposition: manual-action/MDN-sent-manually; deleted/expired, error\r\n", IssueMdn::echec,
       "deleted/expired,error"},
      {"no field", "Original-Message-ID: <m@a>\r\n", IssueMdn::illisible, ""},
      {"two fields",
       "Disposition: automatic-action/MDN-sent-automatically; processed\r\n"
       "Disposition: automatic-action/MDN-sent-automatically; failed\r\n",
       IssueMdn::illisible, ""},
      {"another field's name", "Disposition-Notification-To: x@y\r\nX-Disposition: a/b; processed\r\n",
       IssueMdn::illisible, ""},
      {"no mode", "Disposition: processed\r\n", IssueMdn::illisible, ""},
      {"unknown type", "Disposition: automatic-action/MDN-sent-automatically; procesed\r\n", IssueMdn::illisible, ""},
      {"unknown modifier", "Disposition: automatic-action/MDN-sent-automatically; processed/erreur\r\n",
       IssueMdn::illisible, ""},
      {"trailing text", "Disposition: automatic-action/MDN-sent-automatically; processed ok\r\n", IssueMdn::illisible,
       ""},
      {"comment left open", "Disposition: automatic-action/MDN-sent-automatically; processed (\r\n",
       IssueMdn::illisible, ""},
      {"empty description", "Disposition: automatic-action/MDN-sent-automatically; processed/error:\r\n",
       IssueMdn::illisible, ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.quoi);
    const DispositionMdn d = MDN_lit_disposition(c.champs);
    EXPECT_EQ(d.issue, c.issue);
    EXPECT_EQ(d.texte, c.texte);
  }
}

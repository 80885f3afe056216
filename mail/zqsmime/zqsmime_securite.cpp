// Signing and encrypting a built mail.
#include "zqsmime.h"
extern "C" {
int ZQSMIME_securise_mail(const char*, int, int, const char*, const char*, const char*, const char*, int, char*) {
  return 0;
}
int ZQSMIME_securise_mail_withCA(const char*, const char*, int, int, const char*, const char*, const char*,
                                 const char*, int, char*, int) { return 0; }
}

// MIME library over the common library's RFC 822 layer.
#include "zqMimeLib.h"

extern "C" {
void MailInfosClear(MailInfos*) {}
int zqMimeParseMail(MailInfos*) { return -1; }
Str zqMimeMakeMail(MailInfos) { return Str{}; }
Str zqMimeSetHeaders(MailInfos) { return Str{}; }
void zqMimeAddHeader(HeaderLineCollection*, const char*, const char*) {}
void zqMimeAddBodyPart(MailInfos*, BodyPart) {}
Str zqMimeGetHeaderValue(HeaderLineCollection, const char*, int* found) { if (found) *found = 0; return Str{}; }
Str zqMimeGetHeaderParameterValue(HeaderLineCollection, const char*, const char*, int* found) { if (found) *found = 0; return Str{}; }
int HeaderLineCollectionAdd(Str, Str, HeaderLineCollection*) { return 0; }
HeaderLine* HeaderLineCollectionItem(int, HeaderLineCollection*) { return nullptr; }
void HeaderLineCollectionClear(HeaderLineCollection*) {}
int BodyPartCollectionAdd(BodyPart, BodyPartCollection*) { return 0; }
BodyPart* BodyPartCollectionItem(int, BodyPartCollection*) { return nullptr; }
void BodyPartCollectionClear(BodyPartCollection*) {}
void BodyPartClear(BodyPart*) {}
const char* zqMimeLastError(void) { return ""; }
}

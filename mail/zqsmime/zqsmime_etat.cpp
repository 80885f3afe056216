// Module state of the S/MIME library and its settings.
#include "zqsmime.h"
extern "C" {
int ZQSMIME_fixe_tls(const char*, const char*, int) { return 0; }
int ZQSMIME_fixe_trace(const char*) { return 0; }
}

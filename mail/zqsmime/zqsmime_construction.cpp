// Building and sending side of the S/MIME library.
#include "zqsmime.h"
extern "C" {
int ZQSMIME_init_mail(void) { return 0; }
int ZQSMIME_construit_tete(const char*, const char*, const char*, const char*, int, int, char*) { return 0; }
int ZQSMIME_construit_pj(const char*, const char*, const char*, const char*, const char*, char*) { return 0; }
int ZQSMIME_construit_mail(const char*, char*, char*) { return 5; }
int ZQSMIME_connection_smtp(const char*, const char*, const char*, int) { return -1; }
int ZQSMIME_envoi_mail(const char*, const char*, const char*, char*) { return 23; }
int ZQSMIME_deconnecte_smtp(void) { return 0; }
}

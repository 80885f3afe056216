// Reading side of the S/MIME library.
#include "zqsmime.h"
extern "C" {
int ZQSMIME_connecte_pop3(const char*, const char*, const char*, long*, char*, int) { return 1; }
int ZQSMIME_lecture_message(int, const char*, char*, char*, char*, int*, char*, char*, char*, char*, int*, char*,
                            char*, int*, char*) { return 4; }
int ZQSMIME_lecture_mailfic(const char*, char*, char*, char*, int*, char*, char*, char*, char*, int*, char*, int*,
                            char*) { return 10; }
int ZQSMIME_decrypte_mail(const char*, const char*, const char*, const char*, const char*, int*, char*) { return 10; }
int ZQSMIME_decrypte_mail_ex(const char*, const char*, const char*, const char*, const char*, int*, char*, int*,
                             int*) { return 10; }
int ZQSMIME_extract_cert(const char*, const char*, char*, int, char*) { return 10; }
int ZQSMIME_lecture_pj(int, const char*, const char*, char*, char*, char*, char*) { return 10; }
int ZQSMIME_libere_message(int, int) { return 0; }
int ZQSMIME_deconnecte_pop3(void) { return 0; }
}

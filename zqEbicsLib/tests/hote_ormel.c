/* A host runtime of the Ormel protocol, written from its calling convention:
 * it loads the library, builds the descriptor arrays of each call (kind
 * bytes, pointers, field lengths), passes texts as blank-padded fields and
 * integers as big-endian bytes, and reads result fields back.
 *
 *   hote_ormel LIBRARY CONFIG FILE_TO_SEND
 *
 * Prints one line per call: "NAME result 'field'". */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*init_t)(int*);
typedef int (*exec_t)(int, int, const unsigned char*, void* const*, const int*);
typedef int (*term_t)(void);

static exec_t executer;

/* A blank-padded field of n bytes holding t. */
static char* champ(const char* t, int n) {
  char* c = malloc((size_t)n);
  memset(c, ' ', (size_t)n);
  memcpy(c, t, strlen(t) < (size_t)n ? strlen(t) : (size_t)n);
  return c;
}

static void affiche(const char* nom, int r, const char* c, int n) {
  printf("%s %d '%.*s'\n", nom, r, n, c);
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  init_t initialise = (init_t)dlsym(lib, "LdfOrmInitialise");
  executer = (exec_t)dlsym(lib, "LdfOrmExecute");
  term_t termine = (term_t)dlsym(lib, "LdfOrmTerminate");
  if (!initialise || !executer || !termine) return 2;
  int version = 0;
  const int r = initialise(&version);
  printf("init %d %d\n", r, version);

  /* 0: Init_Ebics (T config, T err out of 6 bytes). */
  {
    char* conf = champ(argv[2], 300);
    char* err = champ("", 6);
    unsigned char sortes[2] = {9, 9};
    void* args[2] = {conf, err};
    int longueurs[2] = {300, 6};
    affiche("Init_Ebics", executer(0, 0, sortes, args, longueurs), err, 6);
    free(conf);
    free(err);
  }
  /* 1, 2, 3: INI, HIA, HPB with a 6-byte err. */
  const char* noms[3] = {"INI", "HIA", "HPB"};
  for (int i = 1; i <= 3; ++i) {
    char* err = champ("", 6);
    unsigned char sortes[1] = {9};
    void* args[1] = {err};
    int longueurs[1] = {6};
    affiche(noms[i - 1], executer(i, 0, sortes, args, longueurs), err, 6);
    free(err);
  }
  /* 8: FUL (T file, T format, T country, I test as 16 bits, T err). */
  {
    char* f = champ(argv[3], 260);
    char* fmt = champ("pain.001", 40);
    char* pays = champ("FR", 2);
    unsigned char test[2] = {0x00, 0x01};
    char* err = champ("", 6);
    unsigned char sortes[5] = {9, 9, 9, 1, 9};
    void* args[5] = {f, fmt, pays, test, err};
    int longueurs[5] = {260, 40, 2, 2, 6};
    affiche("FUL", executer(8, 0, sortes, args, longueurs), err, 6);
    free(f);
    free(fmt);
    free(pays);
    free(err);
  }
  /* 25: the order id into a 10-byte field, its size 8 as a 32-bit integer. */
  {
    char* id = champ("", 10);
    unsigned char taille[4] = {0, 0, 0, 8};
    unsigned char sortes[2] = {9, 2};
    void* args[2] = {id, taille};
    int longueurs[2] = {10, 4};
    affiche("FULOrderID", executer(25, 0, sortes, args, longueurs), id, 10);
    free(id);
  }
  /* 18: the EBICS codes as 4-byte big-endian integers. */
  {
    unsigned char banque[4] = {1, 1, 1, 1}, tech[4] = {1, 1, 1, 1}, taille[1] = {20};
    char* rapport = champ("", 20);
    unsigned char sortes[4] = {2, 2, 9, 0};
    void* args[4] = {banque, tech, rapport, taille};
    int longueurs[4] = {4, 4, 20, 1};
    int r = executer(18, 0, sortes, args, longueurs);
    printf("EBICSError %d %02x%02x%02x%02x\n", r, banque[0], banque[1], banque[2], banque[3]);
    free(rapport);
  }
  printf("function26 %d\n", executer(26, 0, NULL, NULL, NULL));
  printf("terminate %d\n", termine());
  return 0;
}

/* Preloaded before the sanitizer's runtime when PHP (built with dlopen's
   RTLD_DEEPBIND, which the sanitizer refuses) loads the sanitized
   extension in the tests: the flag is taken out of every dlopen. */
#define _GNU_SOURCE
#include <dlfcn.h>

void* dlopen(const char* file, int mode) {
  static void* (*suivant)(const char*, int);
  if (!suivant) suivant = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  return suivant(file, mode & ~RTLD_DEEPBIND);
}

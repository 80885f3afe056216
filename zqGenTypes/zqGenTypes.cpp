#include "zqGenTypes.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Every buffer comes from here, so that it is released by free() below.
void* alloue(size_t n) {
  void* p = std::calloc(n == 0 ? 1 : n, 1);
  if (!p) std::abort();
  return p;
}

Str copie_octets(const void* bytes, size_t n, short isText) {
  if (!bytes || n == 0) return Str{};
  if (n > static_cast<size_t>(INT_MAX)) std::abort();  // len cannot count it
  Str s;
  s.data = static_cast<char*>(alloue(n + 1));
  std::memcpy(s.data, bytes, n);
  s.data[n] = 0;
  s.len = static_cast<int>(n);
  s.isText = isText;
  return s;
}

}  // namespace

extern "C" {

Str NewStr(int size) {
  if (size < 0) size = 0;
  Str s{};
  s.data = static_cast<char*>(alloue(static_cast<size_t>(size) + 1));
  return s;
}

void StrClear(Str* s) {
  if (!s) return;
  // A buffer from NewStr whose len was never set is released too: nothing
  // else would ever free it.
  std::free(s->data);
  *s = Str{};
}

Str ToStr(const char* text) {
  if (!text) return Str{};
  return copie_octets(text, std::strlen(text), 1);
}

Str ToStrm(const void* bytes, int length) {
  if (length < 1) return Str{};
  return copie_octets(bytes, static_cast<size_t>(length), 0);
}

Str StrCopy(Str s) {
  return s.isText == 1 ? ToStr(s.data) : ToStrm(s.data, s.len);
}

int StrCollectionAdd(Str s, StrCollection* c) {
  if (!c) return 0;
  if (c->count >= c->capacity) {
    if (c->capacity > (INT_MAX - 1) / 2) std::abort();
    const int capacite = c->capacity * 2 + 1;
    Str* items = static_cast<Str*>(alloue(sizeof(Str) * static_cast<size_t>(capacite)));
    // Items move bitwise: their buffers change owner, they are not copied.
    if (c->items && c->count > 0) std::memcpy(items, c->items, sizeof(Str) * static_cast<size_t>(c->count));
    std::free(c->items);
    c->items = items;
    c->capacity = capacite;
  }
  c->items[c->count] = StrCopy(s);
  return ++c->count;
}

void StrCollectionClear(StrCollection* c) {
  if (!c) return;
  for (int i = c->count - 1; i >= 0; --i) StrClear(&c->items[i]);
  std::free(c->items);
  *c = StrCollection{};
}

Str* StrCollectionItem(int index, StrCollection* c) {
  if (!c || !c->items || index < 0 || index >= c->count) return nullptr;
  return &c->items[index];
}

}  // extern "C"

/*
 * Implements a heap string that owns its buffer, and the vector-backed list that its splitter
 * fills. Constructors null the pointer and zero both counts first, because Reset begins by freeing
 * whatever buffer is there. Later changes go through Reset, Allocate or Append, which keep
 * capacity, length and closing zero in step. After Delete the text pointer is null until one of
 * these gives the string a buffer again.
 */
#include "zqclString.h"

#include <cstdlib>
#include <cstring>

namespace zqcl {

// As a count this asks for strlen; as a result of Find it means not found.
static constexpr unsigned int kAll = static_cast<unsigned int>(-1);

zqString::zqString() : m_data(nullptr), m_capacity(0), m_length(0) { Reset(); }

zqString::zqString(char const* text) : m_data(nullptr), m_capacity(0), m_length(0) { Reset(text); }

// Counted bytes may include zeros. Length counts them, but Find, == and operator+ stop at the
// first one, since they work on C text.
zqString::zqString(char const* bytes, unsigned int n) : m_data(nullptr), m_capacity(0), m_length(0) {
  if (!bytes) {
    Reset();
    return;
  }
  Reset(bytes, n);
}

zqString::zqString(zqString const& other) : m_data(nullptr), m_capacity(0), m_length(0) {
  if (!other.m_data) {
    Reset();
    return;
  }
  Reset(other.m_data, other.m_length);
}

zqString::~zqString() { Delete(); }

void zqString::Delete() {
  std::free(m_data);
  m_data = nullptr;
  m_capacity = 0;
  m_length = 0;
}

void zqString::Reset() { Reset(nullptr); }

void zqString::Reset(char const* text) { Reset(text, kAll); }

// The string's own pointer returns at once, because Delete would free the very bytes to be copied;
// the count is then ignored. Null bytes give a one-byte empty string, so ToCharPtr yields "" and
// not null.
void zqString::Reset(char const* bytes, unsigned int n) {
  if (bytes && bytes == m_data) return;
  Delete();
  if (!bytes) {
    m_data = static_cast<char*>(std::calloc(1, 1));
    m_capacity = 1;
    return;
  }
  if (n == kAll) n = static_cast<unsigned int>(std::strlen(bytes));
  m_data = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (n) std::memcpy(m_data, bytes, n);
  m_data[n] = 0;
  m_length = n;
  m_capacity = n + 1;
}

// n includes the closing zero: "abc" needs 4. Zero leaves the string with no buffer at all.
void zqString::Allocate(unsigned int n) {
  Delete();
  if (n == 0) return;
  m_data = static_cast<char*>(std::malloc(n));
  m_data[0] = 0;
  m_capacity = n;
}

unsigned int zqString::Length() const { return m_capacity ? m_length : 0; }

void zqString::Append(char const* text) { Append(text, kAll); }

// Null or empty input changes nothing. When the buffer is too small, twice the needed size is
// taken: adding 3 characters to "abcde", held in 6 bytes, needs 9 and allocates 18.
void zqString::Append(char const* bytes, unsigned int n) {
  if (!bytes || n == 0) return;
  if (n == kAll) n = static_cast<unsigned int>(std::strlen(bytes));
  if (n == 0) return;
  unsigned int old = Length();
  unsigned int nouvelle = old + n;
  if (m_capacity < nouvelle + 1) {
    unsigned int cap = AssignNewSize(nouvelle + 1);
    char* buf = static_cast<char*>(std::malloc(cap));
    if (old) std::memcpy(buf, m_data, old);
    std::memcpy(buf + old, bytes, n);
    // Freed only after both copies, so the appended bytes may come from this same string.
    std::free(m_data);
    m_data = buf;
    m_capacity = cap;
  } else {
    std::memmove(m_data + old, bytes, n);
  }
  m_data[nouvelle] = 0;
  m_length = nouvelle;
}

unsigned int zqString::Find(char const* pattern) const { return Find(pattern, 0); }

// Gives a position counted from the start of the text, not from start. An empty pattern matches
// nowhere, and a start at the very end finds nothing.
unsigned int zqString::Find(char const* pattern, unsigned int start) const {
  if (!pattern || !*pattern || !m_data || start > m_length) return kAll;
  char const* from = m_data + start;
  if (!*from) return kAll;
  char const* hit = std::strstr(from, pattern);
  if (!hit) return kAll;
  return static_cast<unsigned int>(hit - m_data);
}

// end is exclusive: Mid(1, 3) of "abcd" is "bc". An empty or out-of-range span gives an empty
// string.
zqString zqString::Mid(unsigned int start, unsigned int end) const {
  if (start < end && end <= Length()) return zqString(m_data + start, end - start);
  return zqString();
}

// Works in two passes: collect the offsets, then rebuild from a copy into a buffer of exact size.
// Replacing "--" by "+" in "a--b" needs (1 - 2) * 1 + 4 + 1 = 4 bytes. A count of zero or less
// replaces each match, and null text deletes them.
int zqString::Replace(char const* pattern, char const* text, int count) {
  if (!pattern) return -1;
  size_t plen = std::strlen(pattern);
  size_t tlen = text ? std::strlen(text) : 0;
  std::vector<unsigned int> offsets;
  unsigned int pos = 0;
  while (true) {
    unsigned int at = Find(pattern, pos);
    if (at == kAll) break;
    offsets.push_back(at);
    if (count > 0 && static_cast<int>(offsets.size()) == count) break;
    // Moves past the whole match, so matches do not overlap: "aaa" holds "aa" once.
    pos = at + static_cast<unsigned int>(plen ? plen : 1);
    if (pos > Length()) break;
  }
  zqString old(*this);
  unsigned int oldLen = old.Length();
  long long size = (static_cast<long long>(tlen) - static_cast<long long>(plen)) *
                       static_cast<long long>(offsets.size()) + oldLen + 1;
  Allocate(static_cast<unsigned int>(size));
  m_length = 0;
  unsigned int prev = 0;
  for (unsigned int at : offsets) {
    Append(old.m_data + prev, at - prev);
    Append(text, static_cast<unsigned int>(tlen));
    prev = at + static_cast<unsigned int>(plen);
  }
  if (prev < oldLen) Append(old.m_data + prev, oldLen - prev);
  if (!m_data) Reset();
  return static_cast<int>(offsets.size());
}

// Without a separator in the text nothing is added and 0 comes back. "a;" split at ";" adds "a"
// and then an empty piece. The result counts the whole collection, including what it held before
// the call.
int zqString::Split(char const* separator, zqStringCollection& collection) {
  unsigned int position = 0;
  while (true) {
    unsigned int at = Find(separator, position);
    bool last = false;
    unsigned int end;
    if (at == kAll) {
      if (position == 0) return 0;
      end = Length();
      last = true;
    } else {
      end = at;
    }
    collection.Add(Mid(position, end));
    position = end + 1;
    if (last) break;
  }
  return collection.Count();
}

void zqString::operator=(char const* text) {
  if (!text)
    Reset();
  else
    Reset(text);
}

void zqString::operator=(zqString const& other) {
  if (this == &other) return;
  // A source without a buffer comes this way too, so the target gets "" and not a null pointer.
  if (other.Length() == 0)
    Reset();
  else
    Reset(other.m_data, other.m_length);
}

// An empty right side gives false, even when this string is empty too.
bool zqString::operator==(zqString const& other) const {
  if (!m_data || other.Length() == 0) return false;
  return std::strcmp(m_data, other.m_data) == 0;
}

zqString& zqString::operator+=(char const* text) {
  Append(text);
  return *this;
}

zqString& zqString::operator+=(char c) {
  Append(&c, 1);
  return *this;
}

// The temporary has its own buffer, so adding a string to itself does not read the one being
// replaced.
zqString& zqString::operator+=(zqString& other) {
  if (other.m_data) Append(zqString(other.m_data).m_data);
  return *this;
}

zqString zqString::operator+(char const* text) {
  size_t own = m_data ? std::strlen(m_data) : 0;
  size_t add = text ? std::strlen(text) : 0;
  zqString r;
  r.Allocate(static_cast<unsigned int>(own + add + 1));
  if (own) std::memcpy(r.m_data, m_data, own);
  if (add) std::memcpy(r.m_data + own, text, add);
  r.m_data[own + add] = 0;
  r.m_length = static_cast<unsigned int>(own + add);
  return r;
}

zqString zqString::operator+(zqString& other) { return operator+(other.m_data); }

// ------------------------------------------------------------ collection

zqStringCollection::zqStringCollection() : m_items(new std::vector<zqString>) {}
// Copies the vector and not the pointer, as each destructor deletes its own.
zqStringCollection::zqStringCollection(zqStringCollection const& other)
    : m_items(new std::vector<zqString>(*other.m_items)) {}
zqStringCollection& zqStringCollection::operator=(zqStringCollection const& other) {
  if (this != &other) *m_items = *other.m_items;
  return *this;
}
zqStringCollection::~zqStringCollection() { delete m_items; }
void zqStringCollection::Add(zqString const& s) { m_items->push_back(s); }
// A negative index removes the first item. Any other index must be below Count().
void zqStringCollection::Remove(int index) {
  if (m_items->empty()) return;
  if (index < 0) index = 0;
  m_items->erase(m_items->begin() + index);
}
// The reference points into the vector, so it must not be kept across Add, Remove or Clear.
zqString& zqStringCollection::Item(int index) const { return (*m_items)[static_cast<size_t>(index)]; }
int zqStringCollection::Count() const { return static_cast<int>(m_items->size()); }
void zqStringCollection::Clear() { m_items->clear(); }

}  // namespace zqcl

// Lets plain text stand on the left of +. It uses AppendBytes because Append is protected.
zqcl::zqString operator+(char const* text, zqcl::zqString const& s) {
  zqcl::zqString r(text);
  r.AppendBytes(s.ToCharPtr(), s.ToCharPtr() ? static_cast<unsigned int>(std::strlen(s.ToCharPtr())) : 0);
  return r;
}

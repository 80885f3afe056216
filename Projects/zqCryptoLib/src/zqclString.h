// zqString: the crypto library's own heap string (text, capacity, length),
// returned by value by every accessor of the library, and zqStringCollection,
// the sequence that Split fills. Copies never share buffers.
#pragma once

#include <vector>

#define ZQCL_API __attribute__((visibility("default")))

namespace zqcl {

class zqStringCollection;

class ZQCL_API zqString {
 public:
  zqString();
  zqString(char const* text);
  zqString(char const* bytes, unsigned int n);
  zqString(zqString const& other);
  ~zqString();

  void Delete();
  void Reset();
  void Reset(char const* text);
  void Reset(char const* bytes, unsigned int n);
  void Allocate(unsigned int n);
  unsigned int Length() const;
  unsigned int Find(char const* pattern) const;
  unsigned int Find(char const* pattern, unsigned int start) const;
  zqString Mid(unsigned int start, unsigned int end) const;
  int Replace(char const* pattern, char const* text, int count);
  int Split(char const* separator, zqStringCollection& collection);
  operator char const*() const { return m_data; }
  char const* ToCharPtr() const { return m_data; }
  void operator=(char const* text);
  void operator=(zqString const& other);
  bool operator==(zqString const& other) const;
  char operator[](unsigned int i) const { return m_data[i]; }
  zqString& operator+=(char const* text);
  zqString& operator+=(char c);
  zqString& operator+=(zqString& other);
  zqString operator+(char const* text);
  zqString operator+(zqString& other);

  // Counted append, open to the library's own classes.
  void AppendBytes(char const* bytes, unsigned int n) { Append(bytes, n); }

 protected:
  unsigned int AssignNewSize(unsigned int n) { return 2 * n; }
  void Append(char const* text);
  void Append(char const* bytes, unsigned int n);

 private:
  char* m_data;
  unsigned int m_capacity;
  unsigned int m_length;
};

class ZQCL_API zqStringCollection {
 public:
  zqStringCollection();
  zqStringCollection(zqStringCollection const& other);
  zqStringCollection& operator=(zqStringCollection const& other);
  ~zqStringCollection();
  void Add(zqString const& s);
  void Remove(int index);
  zqString& Item(int index) const;
  int Count() const;
  void Clear();

 private:
  std::vector<zqString>* m_items;
};

}  // namespace zqcl

// Text followed by the string, for the library's own sources (not exported).
__attribute__((visibility("hidden"))) zqcl::zqString operator+(char const* text, zqcl::zqString const& s);

// Counted strings (Str) and lists of them (StrCollection), the records the
// libraries pass across their interfaces, with the functions that make, copy
// and release them. Every buffer and array is allocated and released here,
// with one allocator: a Str made by one library may be released by another
// only through these functions.
//
// A Str owns its buffer from its making until StrClear; a copy made by plain
// assignment shares the buffer and must not be cleared as well. Functions that
// return a Str by value hand its buffer to the caller. A collection owns its
// array and every item's buffer until StrCollectionClear.
//
// No shared state: safe from several threads on different objects. An
// allocation failure ends the process.
#pragma once

#if defined(_WIN32)
#define ZQGENTYPES_API __declspec(dllexport)
#else
#define ZQGENTYPES_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// data: heap buffer or null; when not null it holds one zero byte after the
// len counted bytes, so a text Str reads as a zero-terminated text.
// isText: 1 when made from a zero-terminated text, 0 from counted bytes.
// The all-zero Str is the empty string.
typedef struct Str {
  char* data;
  int len;
  short isText;
} Str;

// The all-zero collection is empty; each item owns its own buffer.
typedef struct StrCollection {
  int count;
  Str* items;
  int capacity;
} StrCollection;

// A Str with a new zero-filled buffer of size + 1 bytes (a size below 0
// counts as 0); len 0, isText 0. The caller fills the buffer and sets len.
ZQGENTYPES_API Str NewStr(int size);

// Releases the buffer (whatever len says) and sets the Str to all zero.
// A null pointer is ignored.
ZQGENTYPES_API void StrClear(Str* s);

// Appends a deep copy (StrCopy) of s, growing the array to twice its
// capacity plus one when it is full; returns the new count (0 for a null
// collection).
ZQGENTYPES_API int StrCollectionAdd(Str s, StrCollection* collection);

// Clears every item, from the last to the first, releases the array and
// sets the collection to all zero.
ZQGENTYPES_API void StrCollectionClear(StrCollection* collection);

// Address of item index; null when index is outside 0..count-1 or the
// collection is null.
ZQGENTYPES_API Str* StrCollectionItem(int index, StrCollection* collection);

// Deep copy: ToStr(data) for a text Str, ToStrm(data, len) otherwise.
ZQGENTYPES_API Str StrCopy(Str s);

// A copy of the text with its zero byte; len = its length, isText 1.
// A null pointer or an empty text gives the all-zero Str.
ZQGENTYPES_API Str ToStr(const char* text);

// A copy of length bytes followed by one zero byte; isText 0. A length below
// 1 or a null pointer gives the all-zero Str.
ZQGENTYPES_API Str ToStrm(const void* bytes, int length);

#ifdef __cplusplus
}
#endif

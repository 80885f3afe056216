// PeSIT data compression of the server: types 1 (runs of one byte), 2
// (bytes of the previous record), 3 (both) and 15 (blank runs, packed
// digits). Decompression is bounded by the record length: a record that
// would grow past it is refused and nothing past it is produced.
#pragma once

#include <cstddef>
#include <string>

enum : int {
  DECOMP_OK = 0,
  DECOMP_CODE = 2,      // a code the type does not allow
  DECOMP_TRONQUE = 3,   // the input ends inside a code's data
  DECOMP_TROP_LONG = 4  // the record would pass the record length
};

// One record: appended to out. precedent is the previous record of the
// connection (record length bytes, EBCDIC blanks at first); after types 2,
// 3 and 15 it becomes this record, filled with blanks to the record length.
int decompresse(const unsigned char* in, std::size_t n, int type, std::size_t long_article,
                std::string& precedent, std::string& out);

// One record compressed without reference to the previous one. false for
// an unknown type.
bool compresse(const unsigned char* in, std::size_t n, int type, std::string& out);

bool type_compression_connu(int type);

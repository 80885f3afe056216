// Small file services: MD5 digests (duplicate detection, FIC_MD5), one-call
// zlib compression, the reachability check of a network share before a
// deposit, and the rewrite of a file's "?"-escapes into XML entities.
// Nothing is logged here: failures come back by result and error text.
#pragma once

#include <cstddef>
#include <string>

// ---------------------------------------------------------------- MD5

constexpr size_t MD5_TAILLE_EMPREINTE = 16;

// A digest in progress (OpenSSL EVP underneath). Not copyable; released by
// MD5Final or when it goes out of scope.
struct ContexteMD5 {
  ContexteMD5() = default;
  ~ContexteMD5();
  ContexteMD5(const ContexteMD5&) = delete;
  ContexteMD5& operator=(const ContexteMD5&) = delete;
  void* evp = nullptr;  // EVP_MD_CTX
};

// Starts a digest (restarts one in progress); 0, or -1 when the digest is not
// available.
int MD5Init(ContexteMD5* context);
// Feeds length bytes; 0, or -1 when the context was not started.
int MD5Update(ContexteMD5* context, const void* data, size_t length);
// Writes the 16-byte digest and clears the context; 0, or -1 (digest zeroed)
// when the context was not started.
int MD5Final(unsigned char digest[MD5_TAILLE_EMPREINTE], ContexteMD5* context);

// ---------------------------------------------------------------- zlib

// Compresses a buffer at zlib's default level into destination;
// *destination_length is the capacity in, the compressed size out. Returns
// zlib's result code (0 success, -5 destination too small, -4 no memory).
int compresszlib(const unsigned char* source, unsigned long source_length,
                 unsigned char* destination, unsigned long* destination_length);

// Compresses a file into a zlib stream (header and Adler-32 trailer) at the
// given level (-1: zlib's default), in 16,384-byte chunks. 0; -1 when a file
// cannot be opened, read or written (the output may then be partial).
int FIC_compresse_zlib(const char* entree, const char* sortie, int niveau);
// Expands a zlib stream file. 0 only when the stream reaches its end marker
// (bytes after it are ignored); -3 (Z_DATA_ERROR) for a damaged, cut or
// dictionary stream, -4 (Z_MEM_ERROR) without memory, -1 on a file error.
int FIC_expanse_zlib(const char* entree, const char* sortie);

// ---------------------------------------------------------------- shares

// Network shares are mounted by the system: this checks that the share's
// path (a directory) can be reached and read. user and password are accepted
// for the callers' sake and never stored or written anywhere. Returns 0 (the
// error text emptied), or -1 with the localised text of the failure:
//   Err_Net_Acces    permission refused
//   Err_Net_Cible    the path is not a directory
//   Err_Net_NoCible  the path does not exist (or no path given)
//   Err_Net_Dispo    no network
//   Err_Net_Reseau   the network or the server failed (unreachable, stale,
//                    timed out, input/output error)
//   Err_Net_Inconnu  any other failure
int NET_connecte(const char* remote_name, const char* user, const char* password, char* error,
                 size_t error_size);
int NET_connecte(const char* remote_name, const char* user, const char* password,
                 std::string& error);

// ---------------------------------------------------------------- XML

// Rewrites a file: "?" followed by " < > ' & becomes &quot; &lt; &gt; &apos;
// &amp;, "?" followed by another byte becomes that byte, a "?" ending the
// file is dropped; every other byte is kept. The new content goes to a
// temporary file beside it, which then replaces the file: on any failure the
// file is left as it was. Returns 0, or -1 with the localised text
// (Err_Fic_XML, Err_Fic_Alloc, Err_Fic_LectureXML, Err_Fic_OuvertureXML,
// Err_Fic_EcritureXML).
int FIC_echappe_xml(const char* file, char* error, size_t error_size);
int FIC_echappe_xml(const char* file, std::string& error);

// Process-wide context of the crypto library: the one engine (OpenSSL set-up,
// structure detection, PKCS#7 reading and writing, algorithm tables, error
// accumulator), the count of live objects and the certificate bank directory.
// The statics are shared by the whole process without a lock: the library is
// used from one thread at a time.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include "zqclString.h"

namespace zqcl {

// The values are separate bits, yet WriteSigned switches on the exact value, so an OR of two would
// end in its error branch. Sign and Encrypt refuse enum_dsUndefined before they read the content.
enum DataStructure { enum_dsUndefined = 0, enum_dsAsn1 = 1, enum_dsPem = 2, enum_dsPkcs12 = 4, enum_dsSmime = 8 };
// On an output binder, Base64 brings in the CR LF filter and lets Sign and Encrypt put text
// content in canonical form; binary keeps the content byte for byte.
enum DataEncoding { enum_deUndefined = 0, enum_deBase64 = 1, enum_deBinary = 2 };
// The value 32 is not given out, so a number cannot be worked out from the position in the list.
// SignPkcs7 picks a digest for SHA1 and SHA256; the other values leave the choice to OpenSSL's
// default.
enum DigestType {
  enum_dtDSS = 1,
  enum_dtDSS1 = 2,
  enum_dtMD2 = 4,
  enum_dtMD4 = 8,
  enum_dtMD5 = 16,
  enum_dtRIPEMD160 = 64,
  enum_dtSHA = 128,
  enum_dtSHA1 = 256,
  enum_dtSHA256 = 512
};
// One half of the choice: GetOsslCipher needs a CipherMode as well, and a null answer makes
// Encrypt return false.
enum CipherAlgorithm {
  enum_caBlowfish = 1,
  enum_caCAST5 = 2,
  enum_caDES = 4,
  enum_caDES_EDE = 8,
  enum_caDES_EDE3 = 16,
  enum_caDESX = 32,
  enum_caNull = 64,
  enum_caIDEA = 128,
  enum_caRC2 = 256,
  enum_caRC4 = 512
};
enum CipherMode { enum_cmCBC = 1, enum_cmCFB = 2, enum_cmOFB = 4, enum_cmECB = 8 };
// Zero is a real kind here, the public key, unlike in DataStructure and DataEncoding, where zero
// means undefined.
enum KeyType { enum_ktPublic = 0, enum_ktPrivate = 1, enum_ktNone = 2 };
enum CertificateState { enum_csError = 1, enum_csChainError = 2, enum_csValid = 4 };

class zqclEngine;

class ZQCL_API zqclContext {
 public:
  zqclContext();
  zqclContext(zqclContext const&);
  ~zqclContext();
  // The class has static data only, so there is nothing to copy from one object to another.
  zqclContext& operator=(zqclContext const&) { return *this; }

  char* PathSeparator();
  char* PathSelf();
  char* get_CertificateBankPath();
  char* get_CertificateBankInfoFullPath();
  void set_CertificateBankPath(char const* path);
  char const* GetError();
  char const* GetDetailedError();
  zqclEngine& eng();

  static zqclEngine* m_engine;
  static int m_instanceCounter;
  static zqString m_pathSeparator;
  static zqString m_pathSelf;
  static zqString m_certificateBankPath;
  static zqString m_certificateBankInfoFullPath;
};

class ZQCL_API zqclEngine {
 public:
  zqclEngine();
  ~zqclEngine();
  zqclEngine(zqclEngine const&) = delete;
  zqclEngine& operator=(zqclEngine const&) = delete;

  void AppendError(zqString message);
  char const* GetError();
  char const* GetDetailedError();
  char const* GetDetailedError(char const* message);
  bool ejstrcmp(char const* a, char const* b);
  zqString HexString(unsigned char const* bytes, int n);
  zqString GetUnFormatedAsnDate(unsigned char const* asnTime);
  char* GetCurrentFullDate();
  DataEncoding DetermineDataEncoding(DataStructure structure);
  DataStructure DetermineDataStructure(zqString path);
  char* ExtractBIOStream(BIO* bio, long* length);
  bool SetStream(BIO* bio, void const* bytes, int n);
  char* GetStream(BIO** bio, unsigned long* length);
  bool BioCopy(BIO* from, BIO* to);
  PKCS7* ReadPkcs7(BIO* bio, DataStructure structure);
  // S/MIME: a multipart/signed message gives its content part in *content.
  PKCS7* ReadPkcs7(BIO* bio, DataStructure structure, BIO** content);
  PKCS7* LoadPKCS7(char const* path, DataStructure structure);
  bool WritePkcs7ToBio(PKCS7* p7, BIO* bio, DataStructure structure);
  long GetPkcs7Content(PKCS7* p7, char** bytes, BIO** bio);
  long GetPkcs7Content(PKCS7* p7, BIO** bio);
  bool ExtractX509(PKCS7* p7, X509** cert, PKCS7_SIGNER_INFO** signer, STACK_OF(PKCS7_SIGNER_INFO) * *signers,
                   PKCS7_ISSUER_AND_SERIAL** issuerAndSerial);
  bool ExtractX509(PKCS7* p7, X509** cert, PKCS7_SIGNER_INFO** signer);
  EVP_MD const* GetOsslDigestAlgorithme(DigestType type);
  EVP_CIPHER const* GetOsslCipher(CipherAlgorithm algorithm, CipherMode mode);
  bool GetSubstring(char** text, char const* begin, char const* end);
  bool LogToFile(char const* message, char const* path);
  bool LogToConsole(char const* message);

 private:
  char const* GetLastError();
  char const* GetLastErrorDev();
  bool BiofToBioM(BIO* from, BIO* to);

  zqString m_error;
  zqString m_lastReturned;
  zqString m_lastOsslError;
  zqString m_lastOsslErrorDev;
};

// Fixed table of 255 pointers that it never owns.
class ZQCL_API zqclCollection {
 public:
  zqclCollection();
  ~zqclCollection();
  zqclCollection& operator=(zqclCollection const& other);
  // A full table refuses the pointer (false).
  bool Add(void* p);
  void Delete(int index);
  void Dispose();
  void Clear();
  int Count() const { return m_count; }
  // The index is not checked: it must lie between 0 and Count() - 1, and the caller casts the
  // pointer back to the type that was added.
  void* Item(int index) const { return m_slots[index]; }

  // Indices run from 0 to 254. The size is fixed at compile time, so the table lies inside the
  // object itself: a collection on the stack takes 255 pointers there.
  static constexpr int kSlots = 255;

 protected:
  void* m_slots[kSlots];
  int m_count;
};

}  // namespace zqcl

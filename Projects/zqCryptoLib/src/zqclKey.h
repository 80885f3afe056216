// Private and public keys (PEM, DER, PKCS#12; private keys saved encrypted)
// and PKCS#12 files (password check, save, certificates and keys).
#pragma once

#include <openssl/pkcs12.h>

#include "zqclCertificate.h"

namespace zqcl {

class ZQCL_API zqclKey : public zqclContext {
 public:
  zqclKey();
  // A copy shares the key by reference count (the key is never changed).
  zqclKey(zqclKey const& other);
  zqclKey& operator=(zqclKey const& other);
  ~zqclKey();

  void Clear();
  bool Load(char const* path, DataStructure structure, KeyType type);
  bool Load(char const* path, DataStructure structure, KeyType type, char const* password);
  bool Save(char const* path, DataStructure structure, KeyType type, char const* password);
  bool Save(char const* path, DataStructure structure, KeyType type, CipherAlgorithm algorithm, CipherMode mode,
            char const* password);
  EVP_PKEY* get_Key() { return m_key; }
  KeyType get_KeyType() { return m_type; }
  void set_Password(char const* password) { m_password = password; }
  int get_pkey_modulus_exponent(char* path, char** buffer, int* length, unsigned long* exponent);

  // Takes ownership of a key read elsewhere (PKCS#12 bags).
  void Adopt(EVP_PKEY* key, KeyType type);

 private:
  zqclDataBinder m_binder;
  zqString m_password;
  EVP_PKEY* m_key;
  unsigned char m_loaded;
  KeyType m_type;
};

// Pointer table of keys that it owns.
class ZQCL_API zqclKeyCollection : public zqclCollection {
 public:
  zqclKeyCollection();
  ~zqclKeyCollection();
  zqclKeyCollection(zqclKeyCollection const&) = delete;
  zqclKeyCollection& operator=(zqclKeyCollection const&) = delete;
  zqclKey* Item(int index) { return static_cast<zqclKey*>(zqclCollection::Item(index)); }
  void Dispose();
};

class ZQCL_API zqclPkcs12 : public zqclContext {
 public:
  zqclPkcs12();
  ~zqclPkcs12();
  // The holder owns the PKCS#12 structure and its bags: no copies.
  zqclPkcs12(zqclPkcs12 const&) = delete;
  zqclPkcs12& operator=(zqclPkcs12 const&) = delete;

  void Clear();
  void set_Password(char const* password) { m_password = password; }
  bool Load(char const* path, char const* password);
  bool Save(char const* path, char const* password);
  // New collections that the caller deletes; null when the bags cannot be
  // read.
  zqclCertificateCollection* GetCertificates();
  zqclKeyCollection* GetKeys();

 private:
  bool UnpackBags();
  void FreeBags();
  zqString GetLocalKeyID(STACK_OF(X509_ATTRIBUTE) const* attributes);

  zqclDataBinder m_binder;
  PKCS12* m_p12;
  zqString m_password;
  zqclCollection* m_bags;
};

// Whole file as bytes; false when it cannot be read.
bool zqclLitFichier(char const* path, zqString& out);

}  // namespace zqcl

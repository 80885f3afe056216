// Operations of the library: PKCS#7 signature, verification, enveloping and
// opening, digests, Base64, certificates and CRLs carried by a PKCS#7, the
// SHA-1 names of the certificate bank, and the EBICS steps.
#pragma once

#include "zqclCertificateRevocationList.h"
#include "zqclKey.h"

namespace zqcl {

// Works on zqclDataBinder objects, with keys and certificates passed by pointer for each call. A
// binder cannot be copied, so binders reach the operations by pointer or reference. The one
// setting declared here that lasts from call to call is signDigest_.
class ZQCL_API zqclCrypto : public zqclContext {
 public:
  zqclCrypto() {}
  ~zqclCrypto() {}
  // Assigns nothing: the target keeps its own signDigest_. Copy construction differs, since the
  // implicit copy constructor does take that value over.
  zqclCrypto& operator=(zqclCrypto const&) { return *this; }

  bool Sign(zqclDataBinder* in, zqclDataBinder* out, zqclKey* key, zqclCertificateCollection* certificates,
            bool withChain);
  // The two Sign overloads differ only in the type of the fourth argument, so a bare nullptr there
  // is ambiguous and does not compile; pass a typed pointer.
  bool Sign(zqclDataBinder* in, zqclDataBinder* out, zqclKey* key, zqclCertificate* certificate, bool withChain);
  // Digest of the next signatures (enum_dtSHA1, enum_dtSHA256); any other
  // value: the library's default.
  void set_SignDigest(int digestType) { signDigest_ = digestType; }
  bool SignVerify(zqclDataBinder* p7, zqclDataBinder* content, zqclCertificate* certificate, long flags);
  bool SignVerify(zqclDataBinder* smime, zqclCertificate* certificate, long flags, zqclDataBinder& out);
  bool SignVerifyPKCS7(zqclDataBinder* p7, zqclCertificate* certificate, long flags, zqclDataBinder& out);
  bool Encrypt(zqclDataBinder* in, zqclDataBinder* out, zqclCertificate* recipient, CipherAlgorithm algorithm,
               CipherMode mode);
  // Enveloped for every certificate of the collection.
  bool Encrypt(zqclDataBinder* in, zqclDataBinder* out, zqclCertificateCollection* recipients,
               CipherAlgorithm algorithm, CipherMode mode);
  bool Decrypt(zqclDataBinder* in, zqclDataBinder* out, zqclCertificate* certificate, zqclKey* key);
  bool Digest(zqclDataBinder* in, zqclDataBinder* out, DigestType type);
  bool Digest(zqclDataBinder* in, zqclDataBinder* out, DigestType type, unsigned long* length);
  bool Convert(zqclDataBinder* in, zqclDataBinder* out);
  bool Convert(zqclDataBinder* in, zqclDataBinder* out, unsigned long* length);
  bool Convert(zqclDataBinder* binder, DataEncoding encoding);
  bool Convert(zqclDataBinder* binder, DataEncoding encoding, unsigned long* length);
  bool ExtractCertificates(zqclDataBinder& binder, zqclCertificateCollection& collection);
  bool ExtractP7bCertificates(char const* path, DataStructure structure, zqclCertificateCollection* collection);
  // Returns void, unlike its certificate counterpart, so the return value cannot tell a caller
  // whether the file was read.
  void ExtractP7bRevocationLists(char const* path, DataStructure structure,
                                 zqclCertificateRevocationListCollection* collection);
  zqString MakeDgstHex(char const* text);
  zqString MakeSHA1(void const* bytes, int n);
  void CrToCrLf(zqclDataBinder* binder);

  // EBICS
  bool DecryptTransKey(zqclDataBinder* in, zqclDataBinder* out, zqclCertificate* certificate, zqclKey* key);
  bool CryptTransKey(zqclDataBinder* in, zqclDataBinder* out, char* publicKeyPath);
  // keyHex is a plain char*, so a string literal or a const string needs a writable copy before
  // the call.
  bool CryptOrderData(zqclDataBinder* in, zqclDataBinder* out, char* keyHex);
  bool DecryptOrderData(zqclDataBinder* in, zqclDataBinder* out, char* keyHex);
  bool DecryptOrderData_FDL(zqclDataBinder* in, zqclDataBinder* out, char* data, int n, char* unused, char* keyHex);
  bool ESignEBX(zqclDataBinder* in, zqclDataBinder* out, zqclCertificate* certificate, zqclKey* key, int n);
  // Modulus and exponent come with explicit lengths, so their bytes may include zeros.
  bool MakePubKey(char* modulus, int modulusLength, char* exponent, int exponentLength, char* path);
  int set_hexa(char* hex, unsigned char* bytes, int n);

 private:
  // Stored by set_SignDigest without any check, so a value outside the two named digests is
  // accepted there.
  int signDigest_ = 0;
  PKCS7* SignPkcs7(X509* signer, EVP_PKEY* key, STACK_OF(X509)* chain, BIO* data, int flags);
  bool WriteSigned(PKCS7* p7, BIO* in, zqclDataBinder* out, int flags);
  // The encrypt flag selects the direction; the other parameters match those of CryptOrderData and
  // DecryptOrderData.
  bool OrderData(zqclDataBinder* in, zqclDataBinder* out, char* keyHex, bool encrypt);
};

}  // namespace zqcl

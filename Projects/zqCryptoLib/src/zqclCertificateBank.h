// The certificate bank: a directory of certificates (.cer), keys (.key) and
// revocation lists (.crl) with the index CertificateBankInfos.xml. Every
// change re-reads the index under an exclusive lock of the directory and
// saves it before the lock is released, so that programs sharing a bank
// lose no entry; a reader takes the lock shared.
#pragma once

#include "zqclCrypto.h"

class TiXmlDocument;
class TiXmlElement;

namespace zqcl {

class ZQCL_API zqclCertificateBank : public zqclContext {
 public:
  zqclCertificateBank();
  ~zqclCertificateBank();
  zqclCertificateBank(zqclCertificateBank const&) = delete;
  zqclCertificateBank& operator=(zqclCertificateBank const&) = delete;

  zqString StoreCertificate(zqclCertificate* certificate, bool overwrite);
  bool RemoveCertificate(char const* id);
  bool GetCertificate(char const* id, zqclCertificate& certificate);
  bool GetCertificateChain(char const* idOrPath, zqclCertificateCollection* collection);
  bool IsCertificateCA(char const* idOrPath);
  // out must hold 256 bytes (a bank id or an issuer name cut to fit).
  bool GetCertificateIssuer(char const* idOrPath, char* out);
  CertificateState CheckCertificate(char const* idOrPath, bool withCrl, int* error);
  // The same check where the lists that the bank holds count and a missing
  // list is no failure.
  CertificateState CheckCertificateStoredCrls(char const* idOrPath, int* error);
  // Whether the list verifies with the key of a certificate of the bank
  // named as its issuer (a list is never believed on its name alone).
  bool VerifyRevocationList(zqclCertificateRevocationList* crl);
  bool IsIssuer(zqclCertificate* a, zqclCertificate* b);
  bool IsIssuer(zqclCertificate* a, zqclCertificate* b, int* code);
  zqString StoreKey(zqclKey* key, char const* id, char const* password);
  bool GetKey(zqclKey& key, char const* id, KeyType type, char const* password);
  bool RemoveKey(char const* id);
  zqString StoreUpdateCertificateRevocationList(zqclCertificateRevocationList* crl);
  bool GetCertificateRevocationList(char const* id, zqclCertificateRevocationList& crl);
  bool RemoveCertificateRevocationList(char const* id);
  zqString MakeCertificatePath(char const* name);
  zqString MakeKeyPath(char const* name);
  zqString MakeCRLPath(zqString name);

  static constexpr int kIssuerOut = 256;

 private:
  class Verrou;
  bool Init(bool exclusive);
  bool LoadCertificateBankInfos();
  bool xmlSaveCertificateBank();
  bool xmlAddCertificateNode(TiXmlElement* root, zqclCertificate* certificate);
  zqclCertificate* LoadCertificateFromXmlElement(TiXmlElement* element);
  zqString SearchForIssuerSerial(zqclCertificate* certificate, int* code);
  zqclCertificateCollection* GetIssuerCertificates(char const* issuerName, char const* authorityKeyId, int depth);
  zqclCertificateRevocationList* GetRevocationList(char const* name);
  CertificateState Check(char const* idOrPath, bool withCrl, bool onlyStored, int* error);
  bool VerifyRevocationListLocked(zqclCertificateRevocationList* crl);
  zqString xmlGetInternalId(char const* fileName);
  bool SplitCertificateId(zqString const& id, zqString& issuer, zqString& serial);
  TiXmlElement* xmlSearchNode(char const* tag, char const* attribute, char const* value);
  TiXmlElement* xmlSearchCertificateNode(char const* name, char const* serial);
  TiXmlElement* xmlSearchCertificateNodeByIssuer(char const* issuer, char const* serial);
  TiXmlElement* xmlSearchCaCertificateNode(char const* name, char const* serial);
  bool xmlRemoveCertificateNode(char const* internalId);
  bool xmlRemoveNode(char const* tag, char const* attribute, char const* value);
  bool LoadAny(char const* idOrPath, zqclCertificate& certificate);

  TiXmlDocument* m_doc;
  TiXmlElement* m_root;
  zqclCrypto* m_crypto;
  bool m_opened;
  int m_lock;
};

}  // namespace zqcl

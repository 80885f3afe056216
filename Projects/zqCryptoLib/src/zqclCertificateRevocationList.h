// One X.509 revocation list: load, save, expiry and revocation of a
// certificate (matched on the list's issuer and the serial). A list read from
// a file or a directory is only believed once its issuer's key verified it
// (IsSignedBy, CheckRevocation): anyone can write a list in an issuer's name.
#pragma once

#include <vector>

#include "zqclCertificate.h"

namespace zqcl {

class ZQCL_API zqclCertificateRevocationList : public zqclContext {
 public:
  zqclCertificateRevocationList();
  zqclCertificateRevocationList(zqclCertificateRevocationList const& other);
  zqclCertificateRevocationList(zqclCertificateRevocationList const* other);
  // Assignment duplicates as well: a shared list would be freed twice.
  zqclCertificateRevocationList& operator=(zqclCertificateRevocationList const& other);
  ~zqclCertificateRevocationList();

  bool Load(char const* path, DataStructure structure);
  bool Save(char const* path, DataStructure structure);
  bool IsExpired();
  bool IsCertificateRevoked(zqclCertificate* certificate);
  // Whether the certificate signed this list: it is named as the list's
  // issuer, its key usage allows signing lists, and its key verifies the
  // list's signature.
  bool IsSignedBy(zqclCertificate* issuer);
  // The certificate's revocation as this list tells it, believed only when
  // the list is that of the certificate's issuer and one of the candidates
  // (or the certificate itself, when self-issued) both issued the
  // certificate and signed the list: 1 revoked, 0 not revoked, -1 cannot be
  // checked with this list (the reason in the error text).
  int CheckRevocation(zqclCertificate* certificate, zqclCertificateCollection const* issuers);
  zqString get_IssuerName() const { return m_issuerName; }
  zqString get_StartDate() const { return m_startDate; }
  zqString get_EndDate() const { return m_endDate; }
  X509_CRL* get_X509CRL() const { return m_crl; }
  void set_X509CRL(X509_CRL* crl) { m_crl = crl; }

 private:
  zqString ExtractIssuer();
  void Copy(zqclCertificateRevocationList const& other);

  zqclDataBinder m_binder;
  X509_CRL* m_crl;
  zqString m_issuerName;
  zqString m_startDate;
  zqString m_endDate;
};

class ZQCL_API zqclCertificateRevocationListCollection {
 public:
  zqclCertificateRevocationListCollection();
  zqclCertificateRevocationListCollection(zqclCertificateRevocationListCollection const& other);
  zqclCertificateRevocationListCollection& operator=(zqclCertificateRevocationListCollection const& other);
  ~zqclCertificateRevocationListCollection();
  void Add(zqclCertificateRevocationList const& crl);
  void Remove(int index);
  zqclCertificateRevocationList& Item(int index) const;
  int Count() const;
  void Clear();

 private:
  std::vector<zqclCertificateRevocationList>* m_items;
};

}  // namespace zqcl

// One X.509 certificate with the texts the system works with (names, serial,
// dates, key identifiers, the identifier "issuer;serial", purposes, CA flag).
#pragma once

#include <vector>

#include "zqclDataBinder.h"

namespace zqcl {

// Bit 2 x (purpose - 1) + ca for each OpenSSL purpose 1..8 that the
// certificate passes (as a CA when ca is 1).
typedef int CertificatePurposes;
static constexpr int kCertificatePurposesCaMask = 0x8AAA;

class ZQCL_API zqclCertificate : public zqclContext {
 public:
  zqclCertificate();
  zqclCertificate(zqclCertificate const& other);
  zqclCertificate(zqclCertificate const* other);
  zqclCertificate& operator=(zqclCertificate const& other);
  ~zqclCertificate();

  void Clear();
  void Fill(zqclCertificate const& other);
  bool Load(char const* path);
  bool Load(char const* path, DataStructure structure);
  bool Save(char const* path, DataStructure structure);
  void set_X509(X509* x509);
  X509* get_X509() const { return m_x509; }

  zqString get_Name() const { return m_name; }
  zqString get_AltName() const { return m_altName; }
  zqString get_IssuerName() const { return m_issuerName; }
  zqString get_Serial() const { return m_serial; }
  zqString get_IssuerSerial() const { return m_issuerSerial; }
  zqString get_Id() const { return m_id; }
  zqString get_StartDate() const { return m_startDate; }
  zqString get_EndDate() const { return m_endDate; }
  zqString get_AuthorityKeyId() const { return m_authorityKeyId; }
  zqString get_SubjectKeyId() const { return m_subjectKeyId; }
  CertificatePurposes get_Purposes() const { return m_purposes; }
  zqString get_RFC2253IssuerName() const;
  zqString get_NumericSerial() const;
  zqString GetStream();
  int get_PublicKey(zqclDataBinder* out) const;
  int get_KeyUsage(int* usage);
  int get_FingerPrint(char* out41);
  int get_modulus_exponent(char** buffer, int* length, unsigned long* exponent);
  bool IsOutDate();
  bool IsSelfSigned();
  bool IsCa();
  bool IsRootCa();

  zqclDataBinder& binder() { return m_binder; }

 private:
  bool Init();

  zqclDataBinder m_binder;
  X509* m_x509;
  zqString m_name;
  zqString m_altName;
  zqString m_issuerName;
  zqString m_serial;
  zqString m_issuerSerial;
  zqString m_id;
  zqString m_startDate;
  zqString m_endDate;
  zqString m_authorityKeyId;
  zqString m_subjectKeyId;
  unsigned char m_ca;
  unsigned char m_initialised;
  CertificatePurposes m_purposes;
};

class ZQCL_API zqclCertificateCollection {
 public:
  zqclCertificateCollection();
  zqclCertificateCollection(zqclCertificateCollection const& other);
  zqclCertificateCollection& operator=(zqclCertificateCollection const& other);
  ~zqclCertificateCollection();
  void Add(zqclCertificate const& c);
  bool Add(char const* path);
  void Remove(int index);
  zqclCertificate& Item(int index) const;
  int Count() const;
  void Clear();

 private:
  std::vector<zqclCertificate>* m_items;
};

// Texts shared by certificates and revocation lists.
zqString zqclNameOneLine(X509_NAME const* name);
zqString zqclAsnDate(zqclEngine& eng, ASN1_TIME const* t);
// The value's big-endian bytes in a new buffer (malloc, a zero byte after),
// length = 8 x its count of 32-bit words; 0, or -1 without value.
int zqclModulusExponent(BIGNUM const* value, unsigned long exp, char** buffer, int* length, unsigned long* exponent);

}  // namespace zqcl

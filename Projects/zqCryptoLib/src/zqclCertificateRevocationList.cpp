/*
 * Parses, writes and queries X.509 revocation lists with OpenSSL, and keeps several of them in a
 * collection. Load fills m_crl and derives the issuer name and the two dates from it; the expiry,
 * serial and signature tests then read m_crl directly. CheckRevocation joins these tests: it first
 * proves who signed the list and only then looks for the serial. Each object owns its X509_CRL, so
 * copies duplicate it and the destructor frees it.
 */
#include "zqclCertificateRevocationList.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

namespace zqcl {

zqclCertificateRevocationList::zqclCertificateRevocationList() : m_crl(nullptr) {}

// Overwrites m_crl without freeing it, so the caller must have freed it or set it to null, as
// operator= and the copy constructors do. The binder receives the structure, encoding, file name
// and a duplicate of the PKCS7, but not the BIO that the list was read from.
void zqclCertificateRevocationList::Copy(zqclCertificateRevocationList const& o) {
  m_crl = o.m_crl ? X509_CRL_dup(o.m_crl) : nullptr;
  m_issuerName = o.m_issuerName;
  m_startDate = o.m_startDate;
  m_endDate = o.m_endDate;
  zqclDataBinder& src = const_cast<zqclDataBinder&>(o.m_binder);
  m_binder.set_DataStructure(src.get_DataStructure());
  m_binder.set_DataEncoding(src.get_DataEncoding());
  m_binder.set_FileName(src.get_FileName());
  if (src.get_Pkcs7()) m_binder.set_Pkcs7(PKCS7_dup(src.get_Pkcs7()));
}

zqclCertificateRevocationList::zqclCertificateRevocationList(zqclCertificateRevocationList const& o)
    : zqclContext(o), m_crl(nullptr) {
  Copy(o);
}
zqclCertificateRevocationList::zqclCertificateRevocationList(zqclCertificateRevocationList const* o) : m_crl(nullptr) {
  if (o) Copy(*o);
}
zqclCertificateRevocationList& zqclCertificateRevocationList::operator=(zqclCertificateRevocationList const& o) {
  // Without this test a self-assignment would free the list before duplicating it.
  if (this == &o) return *this;
  X509_CRL_free(m_crl);
  m_crl = nullptr;
  m_binder.Clear();
  Copy(o);
  return *this;
}
zqclCertificateRevocationList::~zqclCertificateRevocationList() { X509_CRL_free(m_crl); }

bool zqclCertificateRevocationList::Load(char const* path, DataStructure structure) {
  // A file recognised as PKCS#12 or S/MIME, or not recognised, ends in the "bad input format"
  // branch below.
  if (structure == enum_dsUndefined) structure = eng().DetermineDataStructure(zqString(path));
  m_binder.Clear();
  if (!m_binder.Load(path)) return false;
  m_binder.set_DataStructure(structure);
  X509_CRL* crl = nullptr;
  if (structure == enum_dsAsn1) {
    crl = d2i_X509_CRL_bio(m_binder.get_BIO(), nullptr);
  } else if (structure == enum_dsPem) {
    crl = PEM_read_bio_X509_CRL(m_binder.get_BIO(), nullptr, nullptr, nullptr);
  } else {
    eng().AppendError("bad input format specified for input crl");
    return false;
  }
  if (!crl) {
    eng().AppendError("unable to load CRL");
    return false;
  }
  // The old list is freed only once the new one is parsed: after a failed load, m_crl, the name
  // and the dates still describe the previous list.
  X509_CRL_free(m_crl);
  m_crl = crl;
  m_issuerName = ExtractIssuer();
  m_startDate = zqclAsnDate(eng(), X509_CRL_get0_lastUpdate(m_crl));
  m_endDate = zqclAsnDate(eng(), X509_CRL_get0_nextUpdate(m_crl));
  return true;
}

zqString zqclCertificateRevocationList::ExtractIssuer() {
  return m_crl ? zqclNameOneLine(X509_CRL_get_issuer(m_crl)) : zqString();
}

bool zqclCertificateRevocationList::Save(char const* path, DataStructure structure) {
  if (structure != enum_dsAsn1 && structure != enum_dsPem) {
    eng().AppendError("DataStructure undefined\n");
    return false;
  }
  // The list is encoded in memory first, so a failed encoding leaves the file at path untouched.
  BIO* mem = BIO_new(BIO_s_mem());
  bool ok = m_crl && (structure == enum_dsAsn1 ? i2d_X509_CRL_bio(mem, m_crl) == 1
                                                : PEM_write_bio_X509_CRL(mem, m_crl) == 1);
  if (!ok) {
    BIO_free(mem);
    eng().AppendError(structure == enum_dsAsn1 ? "error in ASN1/DER save\n" : "error in PEM save\n");
    return false;
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  ok = zqclEcritFichierSur(path, data, static_cast<size_t>(n));
  // errno is kept before BIO_free, which could change it. The BIO itself must outlive the write
  // because data points into it.
  int e = errno;
  BIO_free(mem);
  if (!ok) {
    eng().AppendError("Cannot access disk : ");
    eng().AppendError(zqString(path ? path : "") + " : " + std::strerror(e));
    eng().AppendError("\n");
  }
  return ok;
}

bool zqclCertificateRevocationList::IsExpired() {
  if (!m_crl) {
    eng().AppendError("m_crl is NULL");
    return false;
  }
  ASN1_TIME const* next = X509_CRL_get0_nextUpdate(m_crl);
  // A list without a next update never counts as expired. X509_cmp_current_time gives 0 for a date
  // it cannot read, which also answers false.
  return next && X509_cmp_current_time(next) < 0;
}

// False also covers a missing list, an empty serial and another issuer's list, so it does not
// prove that the certificate is good; CheckRevocation tells these cases apart better.
bool zqclCertificateRevocationList::IsCertificateRevoked(zqclCertificate* certificate) {
  if (!m_crl || !certificate || !certificate->get_X509()) return false;
  zqString serial = certificate->get_Serial();
  if (serial.Length() == 0) return false;
  // A serial is unique only for one issuer: the list must be the
  // certificate issuer's.
  if (X509_NAME_cmp(X509_CRL_get_issuer(m_crl), X509_get_issuer_name(certificate->get_X509())) != 0) return false;
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(m_crl);
  // A list with no entries may give a null stack, whose count is -1, so the loop is skipped.
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    ASN1_INTEGER const* s = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i));
    // The serials are compared as text: bytes 0A FF become "0AFF", and get_Serial must give the
    // same upper-case form with its leading zero.
    zqString hex = eng().HexString(ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    if (hex == serial) return true;
  }
  return false;
}

bool zqclCertificateRevocationList::IsSignedBy(zqclCertificate* issuer) {
  X509* x = issuer ? issuer->get_X509() : nullptr;
  if (!m_crl || !x) return false;
  if (X509_NAME_cmp(X509_CRL_get_issuer(m_crl), X509_get_subject_name(x)) != 0) return false;
  // Without a key usage extension every use is allowed.
  if ((X509_get_key_usage(x) & KU_CRL_SIGN) == 0) return false;
  EVP_PKEY* key = X509_get0_pubkey(x);
  const bool ok = key && X509_CRL_verify(m_crl, key) == 1;
  // A failed verification leaves entries in OpenSSL's error queue, which GetError would later
  // report for an unrelated call.
  ERR_clear_error();
  return ok;
}

int zqclCertificateRevocationList::CheckRevocation(zqclCertificate* certificate,
                                                    zqclCertificateCollection const* issuers) {
  X509* x = certificate ? certificate->get_X509() : nullptr;
  if (!m_crl || !x) return -1;
  if (X509_NAME_cmp(X509_CRL_get_issuer(m_crl), X509_get_issuer_name(x)) != 0) {
    eng().AppendError(zqString("The revocation list is not that of the certificate's issuer : ") + m_issuerName);
    return -1;
  }
  // The key that signed the certificate must have signed the list: a list
  // made by anyone else in the issuer's name says nothing.
  auto emetteur = [&](zqclCertificate* c) {
    X509* i = c ? c->get_X509() : nullptr;
    // X509_check_issued compares names and extensions, X509_verify proves the certificate's
    // signature, and IsSignedBy ties the list to the same key.
    const bool ok = i && X509_check_issued(i, x) == X509_V_OK && X509_verify(x, X509_get0_pubkey(i)) == 1 &&
                    IsSignedBy(c);
    ERR_clear_error();
    return ok;
  };
  // A self-issued certificate is its own candidate; for others this fails and the candidates are
  // tried until one fits.
  bool verifiee = emetteur(certificate);
  for (int i = 0; !verifiee && issuers && i < issuers->Count(); ++i) verifiee = emetteur(&issuers->Item(i));
  if (!verifiee) {
    eng().AppendError(zqString("The revocation list does not verify with the key of the certificate's issuer : ") +
                      m_issuerName);
    return -1;
  }
  return IsCertificateRevoked(certificate) ? 1 : 0;
}

// ------------------------------------------------------------ collection

zqclCertificateRevocationListCollection::zqclCertificateRevocationListCollection()
    : m_items(new std::vector<zqclCertificateRevocationList>) {}
zqclCertificateRevocationListCollection::zqclCertificateRevocationListCollection(
    zqclCertificateRevocationListCollection const& o)
    : m_items(new std::vector<zqclCertificateRevocationList>(*o.m_items)) {}
zqclCertificateRevocationListCollection& zqclCertificateRevocationListCollection::operator=(
    zqclCertificateRevocationListCollection const& o) {
  if (this != &o) *m_items = *o.m_items;
  return *this;
}
zqclCertificateRevocationListCollection::~zqclCertificateRevocationListCollection() { delete m_items; }
// Stores a duplicate, so the caller keeps its own list. The vector may move its elements, which
// ends references obtained from Item.
void zqclCertificateRevocationListCollection::Add(zqclCertificateRevocationList const& c) { m_items->push_back(c); }
// A negative index removes the first entry, so Remove(-1) acts as Remove(0). An index of Count()
// or more is not checked and must not be passed.
void zqclCertificateRevocationListCollection::Remove(int index) {
  if (m_items->empty()) return;
  if (index < 0) index = 0;
  m_items->erase(m_items->begin() + index);
}
// The index must lie between 0 and Count() - 1. The reference gives access to the stored list
// itself, not to a copy.
zqclCertificateRevocationList& zqclCertificateRevocationListCollection::Item(int index) const {
  return (*m_items)[static_cast<size_t>(index)];
}
int zqclCertificateRevocationListCollection::Count() const { return static_cast<int>(m_items->size()); }
void zqclCertificateRevocationListCollection::Clear() { m_items->clear(); }

}  // namespace zqcl

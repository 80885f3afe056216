#include "zqclCertificate.h"

#include <algorithm>

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zqcl {

zqString zqclNameOneLine(X509_NAME const* name) {
  if (!name) return zqString();
  char* s = X509_NAME_oneline(name, nullptr, 0);
  zqString r(s);
  OPENSSL_free(s);
  return r;
}

zqString zqclAsnDate(zqclEngine& eng, ASN1_TIME const* t) {
  if (!t) return zqString();
  std::string text(reinterpret_cast<char const*>(ASN1_STRING_get0_data(t)), static_cast<size_t>(ASN1_STRING_length(t)));
  // A GeneralizedTime carries a four-digit year: keep its last two digits
  // so that both kinds give DD/MM/YY hh:mm:ss.
  if (ASN1_STRING_type(t) == V_ASN1_GENERALIZEDTIME && text.size() >= 14) text.erase(0, 2);
  return eng.GetUnFormatedAsnDate(reinterpret_cast<unsigned char const*>(text.c_str()));
}

int zqclModulusExponent(BIGNUM const* value, unsigned long exp, char** buffer, int* length, unsigned long* exponent) {
  if (!value || !buffer || !length) return -1;
  int bytes = BN_num_bytes(value);
  *length = 8 * ((BN_num_bits(value) + 31) / 32);
  // Zeros after the modulus up to half the length: a caller that reads
  // length / 2 bytes (a key whose size is not whole 32-bit words) stays in
  // the buffer.
  const size_t taille = static_cast<size_t>(std::max(bytes, *length / 2)) + 1;
  char* out = static_cast<char*>(std::calloc(taille, 1));
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(out));
  *buffer = out;
  if (exponent) *exponent = exp;
  return 0;
}

int zqclCertificate::get_modulus_exponent(char** buffer, int* length, unsigned long* exponent) {
  EVP_PKEY* key = m_x509 ? X509_get0_pubkey(m_x509) : nullptr;
  if (!key) return -1;
  BIGNUM* v = nullptr;
  BIGNUM* e = nullptr;
  int r = -1;
  if (EVP_PKEY_is_a(key, "RSA")) {
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &v);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    r = zqclModulusExponent(v, e ? BN_get_word(e) & 0xFFFFFFFFul : 0, buffer, length, exponent);
  } else if (EVP_PKEY_is_a(key, "DSA")) {
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &v);
    r = zqclModulusExponent(v, 65537, buffer, length, exponent);
  }
  BN_free(v);
  BN_free(e);
  return r;
}

zqclCertificate::zqclCertificate() : m_x509(nullptr), m_ca(0), m_initialised(0), m_purposes(0) {}

zqclCertificate::zqclCertificate(zqclCertificate const& other) : zqclCertificate() { Fill(other); }
zqclCertificate::zqclCertificate(zqclCertificate const* other) : zqclCertificate() {
  if (other) Fill(*other);
}

zqclCertificate& zqclCertificate::operator=(zqclCertificate const& other) {
  if (this == &other) return *this;
  Clear();
  Fill(other);
  return *this;
}

zqclCertificate::~zqclCertificate() { Clear(); }

void zqclCertificate::Clear() {
  X509_free(m_x509);
  m_x509 = nullptr;
  for (zqString* s : {&m_name, &m_altName, &m_issuerName, &m_serial, &m_issuerSerial, &m_id, &m_startDate, &m_endDate,
                      &m_authorityKeyId, &m_subjectKeyId})
    *s = "";
  m_ca = 0;
  m_initialised = 0;
  m_purposes = 0;
  m_binder.Clear();
}

void zqclCertificate::Fill(zqclCertificate const& o) {
  m_x509 = o.m_x509 ? X509_dup(o.m_x509) : nullptr;
  m_name = o.m_name;
  m_altName = o.m_altName;
  m_issuerName = o.m_issuerName;
  m_serial = o.m_serial;
  m_issuerSerial = o.m_issuerSerial;
  m_id = o.m_id;
  m_startDate = o.m_startDate;
  m_endDate = o.m_endDate;
  m_authorityKeyId = o.m_authorityKeyId;
  m_subjectKeyId = o.m_subjectKeyId;
  m_initialised = o.m_initialised;
  m_purposes = o.m_purposes;
  m_ca = o.m_ca;
  if (o.m_x509 && !m_ca && (o.m_purposes & kCertificatePurposesCaMask)) m_ca = 1;
  if (m_x509 && !m_ca && X509_check_issued(m_x509, m_x509) == X509_V_OK) m_ca = 1;
  // The copy keeps the form and name of the file, not its open stream.
  zqclDataBinder& src = const_cast<zqclDataBinder&>(o.m_binder);
  m_binder.set_DataStructure(src.get_DataStructure());
  m_binder.set_DataEncoding(src.get_DataEncoding());
  m_binder.set_FileName(src.get_FileName());
  if (src.get_Pkcs7()) m_binder.set_Pkcs7(PKCS7_dup(src.get_Pkcs7()));
}

bool zqclCertificate::Load(char const* path) { return Load(path, enum_dsUndefined); }

bool zqclCertificate::Load(char const* path, DataStructure structure) {
  Clear();
  if (structure == enum_dsUndefined) structure = eng().DetermineDataStructure(zqString(path));
  if (m_binder.get_DataEncoding() == enum_deUndefined) m_binder.set_DataEncoding(eng().DetermineDataEncoding(structure));
  if (!m_binder.Load(path)) return false;
  m_binder.set_DataStructure(structure);
  BIO* bio = m_binder.get_BIO();
  X509* x = nullptr;
  switch (structure) {
    case enum_dsAsn1:
      x = d2i_X509_bio(bio, nullptr);
      if (!x) eng().AppendError("Error opening ASN1 structure\n");
      break;
    case enum_dsPem:
      x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (!x) {
        // Base64 on one long line, or lines of another width: re-wrap and
        // read again.
        if (BIO_reset(bio) == 0) {
          m_binder.ReformatBase64(&m_binder);
          x = PEM_read_bio_X509(m_binder.get_BIO(), nullptr, nullptr, nullptr);
          if (x) {
            ERR_clear_error();
          }
        }
      }
      if (!x) eng().AppendError("Error opening PEM structure\n");
      break;
    case enum_dsPkcs12: {
      PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr);
      if (p12) {
        EVP_PKEY* pkey = nullptr;
        STACK_OF(X509)* ca = nullptr;
        if (!PKCS12_parse(p12, nullptr, &pkey, &x, &ca)) x = nullptr;
        EVP_PKEY_free(pkey);
        sk_X509_pop_free(ca, X509_free);
        PKCS12_free(p12);
      }
      if (!x) eng().AppendError("Error opening PKCS12 structure\n");
      break;
    }
    default:
      eng().AppendError("DataStructure undefined\n");
      break;
  }
  m_x509 = x;
  if (x) ERR_clear_error();
  return Init();
}

bool zqclCertificate::Save(char const* path, DataStructure structure) {
  if (structure != enum_dsAsn1 && structure != enum_dsPem) {
    eng().AppendError("DataStructure undefined\n");
    return false;
  }
  BIO* mem = BIO_new(BIO_s_mem());
  bool ok = m_x509 && (structure == enum_dsAsn1 ? i2d_X509_bio(mem, m_x509) == 1 : PEM_write_bio_X509(mem, m_x509) == 1);
  if (!ok) {
    BIO_free(mem);
    eng().AppendError(structure == enum_dsAsn1 ? "error in ASN1/DER save\n" : "error in PEM save\n");
    return false;
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  ok = zqclEcritFichierSur(path, data, static_cast<size_t>(n));
  int e = errno;
  BIO_free(mem);
  if (!ok) {
    eng().AppendError("Cannot access disk : ");
    eng().AppendError(zqString(path ? path : "") + " : " + std::strerror(e));
    eng().AppendError("\n");
  }
  return ok;
}

void zqclCertificate::set_X509(X509* x509) {
  if (x509 == m_x509) return;
  X509_free(m_x509);
  m_x509 = x509;
  m_initialised = 0;
  Init();
}

static zqString alt_names(X509* x) {
  zqString out;
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  bool first = true;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    std::string text;
    if (g->type == GEN_EMAIL || g->type == GEN_DNS || g->type == GEN_URI) {
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, g->d.ia5);
      if (n >= 0) text.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    } else if (g->type == GEN_IPADD) {
      // An address is shown in its usual text form.
      char buf[INET6_ADDRSTRLEN] = "";
      int n = ASN1_STRING_length(g->d.ip);
      unsigned char const* b = ASN1_STRING_get0_data(g->d.ip);
      if (n == 4) inet_ntop(AF_INET, b, buf, sizeof buf);
      if (n == 16) inet_ntop(AF_INET6, b, buf, sizeof buf);
      text = buf;
    } else {
      continue;
    }
    if (!first) out += "\r\n";
    out += text.c_str();
    first = false;
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool zqclCertificate::Init() {
  if (m_initialised) return true;
  if (!m_x509) return false;
  m_name = zqclNameOneLine(X509_get_subject_name(m_x509));
  m_altName = alt_names(m_x509);
  m_purposes = 0;
  for (int p = 1; p <= 8; ++p)
    for (int ca = 0; ca <= 1; ++ca)
      if (X509_check_purpose(m_x509, p, ca) != 0) m_purposes |= 1 << (2 * (p - 1) + ca);
  ERR_clear_error();
  IsCa();
  m_issuerName = zqclNameOneLine(X509_get_issuer_name(m_x509));
  if (ASN1_OCTET_STRING const* akid = X509_get0_authority_key_id(m_x509))
    m_authorityKeyId = eng().HexString(ASN1_STRING_get0_data(akid), ASN1_STRING_length(akid));
  if (ASN1_OCTET_STRING const* skid = X509_get0_subject_key_id(m_x509))
    m_subjectKeyId = eng().HexString(ASN1_STRING_get0_data(skid), ASN1_STRING_length(skid));
  m_startDate = zqclAsnDate(eng(), X509_get0_notBefore(m_x509));
  m_endDate = zqclAsnDate(eng(), X509_get0_notAfter(m_x509));
  ASN1_INTEGER const* serial = X509_get0_serialNumber(m_x509);
  m_serial = eng().HexString(ASN1_STRING_get0_data(serial), ASN1_STRING_length(serial));
  ASN1_BIT_STRING const* iuid = nullptr;
  X509_get0_uids(m_x509, &iuid, nullptr);
  if (iuid) m_issuerSerial = eng().HexString(ASN1_STRING_get0_data(iuid), ASN1_STRING_length(iuid));
  if (m_serial.Length() != 0) {
    m_id = m_issuerName + ";";
    m_id += m_serial;
  }
  m_initialised = 1;
  return true;
}

zqString zqclCertificate::get_RFC2253IssuerName() const {
  if (!m_x509) return zqString();
  BIO* mem = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(mem, X509_get_issuer_name(m_x509), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  zqString r(data, static_cast<unsigned int>(n));
  BIO_free(mem);
  return r;
}

zqString zqclCertificate::get_NumericSerial() const {
  if (!m_x509) return zqString();
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_x509), nullptr);
  char* dec = bn ? BN_bn2dec(bn) : nullptr;
  zqString r(dec);
  OPENSSL_free(dec);
  BN_free(bn);
  return r;
}

zqString zqclCertificate::GetStream() {
  if (!m_x509) return zqString();
  unsigned char* der = nullptr;
  int n = i2d_X509(m_x509, &der);
  if (n <= 0) return zqString();
  zqString r(reinterpret_cast<char*>(der), static_cast<unsigned int>(n));
  OPENSSL_free(der);
  return r;
}

int zqclCertificate::get_PublicKey(zqclDataBinder* out) const {
  if (!out || !m_x509) return 0;
  out->ChkInitBio(enum_btMemory);
  PEM_write_bio_PUBKEY(out->get_BIO(), X509_get0_pubkey(m_x509));
  return 0;
}

int zqclCertificate::get_KeyUsage(int* usage) {
  if (!usage) return 0;
  *usage = 0;
  if (!m_x509) return 0;
  uint32_t ku = X509_get_key_usage(m_x509);
  *usage = ku == UINT32_MAX ? 0 : static_cast<int>(ku);
  return 0;
}

int zqclCertificate::get_FingerPrint(char* out) {
  if (!m_x509 || !out) return 1;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(m_x509, EVP_sha1(), md, &n)) return 1;
  zqString hex = eng().HexString(md, static_cast<int>(n));
  std::memcpy(out, hex.ToCharPtr(), 41);
  return 0;
}

bool zqclCertificate::IsOutDate() {
  if (!m_x509) return true;
  return X509_cmp_current_time(X509_get0_notBefore(m_x509)) > 0 ||
         X509_cmp_current_time(X509_get0_notAfter(m_x509)) < 0;
}

bool zqclCertificate::IsSelfSigned() { return m_x509 && X509_check_issued(m_x509, m_x509) == X509_V_OK; }

bool zqclCertificate::IsCa() {
  if (IsSelfSigned() || (m_purposes & kCertificatePurposesCaMask)) m_ca = 1;
  return m_ca != 0;
}

bool zqclCertificate::IsRootCa() {
  return (m_issuerSerial.Length() && m_issuerSerial == m_serial) || m_issuerName == m_name;
}

// ------------------------------------------------------------ collection

zqclCertificateCollection::zqclCertificateCollection() : m_items(new std::vector<zqclCertificate>) {}
zqclCertificateCollection::zqclCertificateCollection(zqclCertificateCollection const& o)
    : m_items(new std::vector<zqclCertificate>(*o.m_items)) {}
zqclCertificateCollection& zqclCertificateCollection::operator=(zqclCertificateCollection const& o) {
  if (this != &o) *m_items = *o.m_items;
  return *this;
}
zqclCertificateCollection::~zqclCertificateCollection() { delete m_items; }
void zqclCertificateCollection::Add(zqclCertificate const& c) { m_items->push_back(c); }
bool zqclCertificateCollection::Add(char const* path) {
  zqclCertificate c;
  if (!c.Load(path)) return false;
  m_items->push_back(c);
  return true;
}
void zqclCertificateCollection::Remove(int index) {
  if (m_items->empty()) return;
  if (index < 0) index = 0;
  m_items->erase(m_items->begin() + index);
}
zqclCertificate& zqclCertificateCollection::Item(int index) const { return (*m_items)[static_cast<size_t>(index)]; }
int zqclCertificateCollection::Count() const { return static_cast<int>(m_items->size()); }
void zqclCertificateCollection::Clear() { m_items->clear(); }

}  // namespace zqcl

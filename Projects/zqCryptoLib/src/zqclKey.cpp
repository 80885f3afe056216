/*
 * Loads, saves and shares single keys, and takes keys and certificates out of PKCS#12 containers.
 * zqclKey::Load picks a decoder from the detected structure, and Save builds the PEM text in
 * memory before it touches the disk. zqclPkcs12 must be loaded first; GetCertificates and GetKeys
 * then walk the same bags, which UnpackBags decodes once with the password given to Load and keeps
 * until Clear. Each extracted key passes to a zqclKey through Adopt. OpenSSL objects are reference
 * counted or owned, so each path must release exactly what it obtained.
 */
#include "zqclKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace zqcl {

// Reads the file as counted bytes, so zero bytes survive. out changes only on success; a read
// error found by ferror leaves it as it was.
bool zqclLitFichier(char const* path, zqString& out) {
  if (!path) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (ok) out.Reset(data.data(), static_cast<unsigned int>(data.size()));
  return ok;
}

namespace {
// Hands OpenSSL the given pass phrase; none given means an empty one, so
// that an encrypted key is never asked for on the console and fails to
// decrypt.
int pass_phrase(char* buf, int size, int, void* u) {
  char const* p = static_cast<char const*>(u);
  if (!p || !*p || size <= 0) return 0;
  int n = static_cast<int>(std::strlen(p));
  // OpenSSL uses the returned count, so no terminator is copied. A phrase longer than the buffer
  // is cut: 10 characters with size 8 give the first 8.
  if (n > size) n = size;
  std::memcpy(buf, p, static_cast<size_t>(n));
  return n;
}

// The BIO reads the string's own buffer without copying it, so bytes must stay alive and unchanged
// until the BIO is freed.
BIO* mem_reader(zqString const& bytes) { return BIO_new_mem_buf(bytes.ToCharPtr(), static_cast<int>(bytes.Length())); }

// A PKCS#1 RSA public key ("RSA PUBLIC KEY").
EVP_PKEY* read_pkcs1_public(zqString const& bytes) {
  BIO* in = mem_reader(bytes);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long n = 0;
  EVP_PKEY* key = nullptr;
  // Walks through the PEM blocks, skipping those with another name, until one decodes as an RSA
  // public key or the input ends.
  while (PEM_read_bio(in, &name, &header, &der, &n) == 1) {
    if (std::strcmp(name, "RSA PUBLIC KEY") == 0) {
      // d2i_PublicKey moves the pointer it is given, so a copy is passed and der still points to
      // the block to free.
      unsigned char const* p = der;
      key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, n);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    name = header = nullptr;
    der = nullptr;
    if (key) break;
  }
  BIO_free(in);
  return key;
}
}  // namespace

zqclKey::zqclKey() : m_key(nullptr), m_loaded(0), m_type(enum_ktNone) {}

// The copy shares the same EVP_PKEY through an extra reference, and each object frees its own.
// m_binder cannot be copied and starts empty.
zqclKey::zqclKey(zqclKey const& o) : zqclContext(o), m_key(nullptr), m_loaded(o.m_loaded), m_type(o.m_type) {
  m_password = o.m_password;
  if (o.m_key && EVP_PKEY_up_ref(o.m_key)) m_key = o.m_key;
}

zqclKey& zqclKey::operator=(zqclKey const& o) {
  // Without this test, Clear would drop the key and the password before they could be copied.
  if (this == &o) return *this;
  Clear();
  m_password = o.m_password;
  m_loaded = o.m_loaded;
  m_type = o.m_type;
  if (o.m_key && EVP_PKEY_up_ref(o.m_key)) m_key = o.m_key;
  return *this;
}

zqclKey::~zqclKey() { EVP_PKEY_free(m_key); }

// Leaves m_binder alone; Load clears that itself.
void zqclKey::Clear() {
  EVP_PKEY_free(m_key);
  m_key = nullptr;
  m_password = "";
  m_loaded = 0;
  m_type = enum_ktNone;
}

// Takes over the caller's reference, so the caller must not free key afterwards. It must not be a
// reference this object already holds, because Clear frees that first. A null key leaves m_loaded
// at 0.
void zqclKey::Adopt(EVP_PKEY* key, KeyType type) {
  Clear();
  m_key = key;
  m_type = type;
  m_loaded = key ? 1 : 0;
}

bool zqclKey::Load(char const* path, DataStructure structure, KeyType type) {
  return Load(path, structure, type, nullptr);
}

bool zqclKey::Load(char const* path, DataStructure structure, KeyType type, char const* password) {
  Clear();
  m_type = type;
  m_password = password;
  if (structure == enum_dsUndefined) structure = eng().DetermineDataStructure(zqString(path));
  if (m_binder.get_DataEncoding() == enum_deUndefined) m_binder.set_DataEncoding(eng().DetermineDataEncoding(structure));
  m_binder.Clear();
  if (!m_binder.Load(path)) return false;
  // The file's own form decides how it is read, when it can be told.
  if (m_binder.get_DataStructure() != enum_dsUndefined) structure = m_binder.get_DataStructure();
  // Brings the binder, and with it the encoding, in line with the structure really used. The
  // caller's choice counts only when the binder could not tell the form: a request for enum_dsAsn1
  // on a file detected as PEM goes to the PEM branch.
  m_binder.set_DataStructure(structure);
  zqString bytes = m_binder.ReadAll();
  // The OpenSSL callback argument is a void*, hence the cast; pass_phrase only reads it.
  void* pass = const_cast<char*>(m_password.ToCharPtr());
  EVP_PKEY* key = nullptr;
  switch (structure) {
    case enum_dsAsn1: {
      unsigned char const* p = reinterpret_cast<unsigned char const*>(bytes.ToCharPtr());
      key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.Length()));
      // Public forms are tried only when a public key was asked for: first the general
      // SubjectPublicKeyInfo, then a bare PKCS#1 RSA key. Decoders may move p, so it returns to
      // the start before each attempt.
      if (!key && type == enum_ktPublic) {
        p = reinterpret_cast<unsigned char const*>(bytes.ToCharPtr());
        key = d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.Length()));
        if (!key) {
          p = reinterpret_cast<unsigned char const*>(bytes.ToCharPtr());
          key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bytes.Length()));
        }
      }
      break;
    }
    case enum_dsPem: {
      BIO* in = mem_reader(bytes);
      if (type == enum_ktPublic) {
        key = PEM_read_bio_PUBKEY(in, nullptr, pass_phrase, pass);
        // PEM_read_bio_PUBKEY does not accept the "RSA PUBLIC KEY" block that Save writes for RSA,
        // so this second reader is needed to load such files back.
        if (!key) key = read_pkcs1_public(bytes);
      } else if (type == enum_ktPrivate) {
        key = PEM_read_bio_PrivateKey(in, nullptr, pass_phrase, pass);
      }
      BIO_free(in);
      break;
    }
    case enum_dsPkcs12: {
      BIO* in = mem_reader(bytes);
      PKCS12* p12 = d2i_PKCS12_bio(in, nullptr);
      BIO_free(in);
      if (p12) {
        X509* cert = nullptr;
        STACK_OF(X509)* ca = nullptr;
        // With a null password, PKCS12_parse tries both no password and an empty one.
        char const* pw = m_password.Length() ? m_password.ToCharPtr() : nullptr;
        if (!PKCS12_parse(p12, pw, &key, &cert, &ca)) key = nullptr;
        // Only the key is kept; the certificates parsed with it are released here. A container
        // without a private key leaves key null and fails below.
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
        PKCS12_free(p12);
      }
      break;
    }
    default:
      eng().AppendError("DataStructure undefined\n");
      break;
  }
  // Common exit for each failed decoding. m_loaded is still 0 from Clear, while m_type and
  // m_password already hold the requested values.
  if (!key) {
    eng().AppendError("Cannot decrypt Key\n");
    return false;
  }
  // The forms tried before the right one leave nothing behind.
  ERR_clear_error();
  m_key = key;
  m_loaded = 1;
  return true;
}

// Shorter form that encrypts a private key with triple DES in CBC mode.
bool zqclKey::Save(char const* path, DataStructure structure, KeyType type, char const* password) {
  return Save(path, structure, type, enum_caDES_EDE3, enum_cmCBC, password);
}

bool zqclKey::Save(char const* path, DataStructure structure, KeyType type, CipherAlgorithm algorithm,
                   CipherMode mode, char const* password) {
  zqString fail = zqString("Error saving Key :") + (path ? path : "");
  if (!m_loaded || !m_key) {
    eng().AppendError(fail);
    return false;
  }
  if (structure == enum_dsAsn1) {
    eng().AppendError("Save key in ASN/DER not implemented yet");
    eng().AppendError(fail);
    return false;
  }
  if (structure == enum_dsPkcs12) {
    eng().AppendError("Save key in PKCS12 not implemented yet");
    eng().AppendError(fail);
    return false;
  }
  if (structure != enum_dsPem) {
    eng().AppendError("DataStructure undefined\n");
    eng().AppendError(fail);
    return false;
  }
  // Unlike the refusals above, this one adds no message.
  if (type == enum_ktNone) return false;
  // Everything is checked and written in memory first: a failure leaves the
  // file at path as it was.
  BIO* mem = BIO_new(BIO_s_mem());
  bool ok = false;
  if (type == enum_ktPublic) {
    // RSA public keys are written as PKCS#1, the form get_pkey_modulus_exponent reads. Other key
    // types have no such form here and use SubjectPublicKeyInfo.
    if (EVP_PKEY_is_a(m_key, "RSA")) {
      unsigned char* der = nullptr;
      // With der null, i2d_PublicKey allocates the buffer itself, so it must be released with
      // OPENSSL_free. A failure gives a result of 0 or less, which the test on n catches.
      int n = i2d_PublicKey(m_key, &der);
      ok = n > 0 && PEM_write_bio(mem, "RSA PUBLIC KEY", "", der, n) > 0;
      OPENSSL_free(der);
    } else {
      ok = PEM_write_bio_PUBKEY(mem, m_key) == 1;
    }
  } else {
    if (!password || !*password) {
      eng().AppendError("Private Key needs password");
    } else {
      // A private key is never written in clear: an unknown cipher refuses
      // the save.
      EVP_CIPHER const* cipher = eng().GetOsslCipher(algorithm, mode);
      if (cipher) {
        // The password and its length are passed directly, so no callback is needed and nothing is
        // asked on the console.
        ok = PEM_write_bio_PrivateKey_traditional(mem, m_key, cipher,
                                                  reinterpret_cast<unsigned char const*>(password),
                                                  static_cast<int>(std::strlen(password)), nullptr, nullptr) == 1;
      }
    }
  }
  if (ok) {
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    // The last argument makes the file readable by its owner only, for public keys as well.
    ok = zqclEcritFichierSur(path, data, static_cast<size_t>(n), true);
    if (!ok) eng().AppendError(zqString("Cannot access disk : ") + (path ? path : "") + " : " + std::strerror(errno));
  }
  BIO_free(mem);
  if (!ok) eng().AppendError(fail);
  else {
    // The object takes on the saved form only after success: saving as enum_ktPublic changes
    // m_type to public, though m_key itself stays the same.
    m_type = type;
    m_password = password;
    m_binder.set_DataStructure(structure);
  }
  return ok;
}

// ---------------------------------------------------------- key collection

zqclKeyCollection::zqclKeyCollection() {}
zqclKeyCollection::~zqclKeyCollection() { Dispose(); }
// The collection owns its keys. They are deleted here through their real type so that each
// EVP_PKEY is released, before the base class drops the slots.
void zqclKeyCollection::Dispose() {
  for (int i = 0; i < m_count; ++i) delete static_cast<zqclKey*>(m_slots[i]);
  zqclCollection::Dispose();
}

// ------------------------------------------------------------------ PKCS#12

zqclPkcs12::zqclPkcs12() : m_p12(nullptr), m_bags(new zqclCollection) {}

zqclPkcs12::~zqclPkcs12() {
  // Clear still uses m_bags, so the collection object is deleted last.
  Clear();
  FreeBags();
  delete m_bags;
}

// m_bags holds untyped pointers to whole stacks, so each stack is freed with its bags before the
// list is emptied. The zero count then makes UnpackBags decode again.
void zqclPkcs12::FreeBags() {
  for (int i = 0; i < m_bags->Count(); ++i)
    sk_PKCS12_SAFEBAG_pop_free(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(m_bags->Item(i)), PKCS12_SAFEBAG_free);
  m_bags->Clear();
}

void zqclPkcs12::Clear() {
  PKCS12_free(m_p12);
  m_p12 = nullptr;
  m_password = "";
  FreeBags();
  m_binder.Clear();
}

bool zqclPkcs12::Load(char const* path, char const* password) {
  Clear();
  if (!m_binder.Load(path)) return false;
  m_password = password;
  m_p12 = d2i_PKCS12_bio(m_binder.get_BIO(), nullptr);
  if (!m_p12) {
    eng().AppendError("Cannot load PKCS12\n");
    return false;
  }
  // A container without a MAC is accepted, so a wrong password shows only when encrypted content
  // is opened. PKCS#12 derives different keys from no password and from an empty one, so both are
  // tried when none is given. The length -1 lets OpenSSL measure the string.
  bool ok;
  if (!PKCS12_mac_present(m_p12))
    ok = true;
  else if (!password || !*password)
    ok = PKCS12_verify_mac(m_p12, nullptr, 0) == 1 || PKCS12_verify_mac(m_p12, "", 0) == 1;
  else
    ok = PKCS12_verify_mac(m_p12, password, -1) == 1;
  if (!ok) {
    eng().AppendError("Mac verify error: invalid password?\n");
    // After a wrong password nothing stays loaded, so later extraction calls return null.
    Clear();
    return false;
  }
  return true;
}

bool zqclPkcs12::Save(char const* path, char const* password) {
  if (!m_p12) return false;
  m_password = password;
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(m_p12, &der);
  if (n <= 0) {
    eng().AppendError("error in PKCS12 save\n");
    return false;
  }
  bool ok = zqclEcritFichierSur(path, reinterpret_cast<char*>(der), static_cast<size_t>(n), true);
  // Freeing the buffer and adding messages may change errno, so it is kept for the text below.
  int e = errno;
  OPENSSL_free(der);
  if (!ok) {
    eng().AppendError("Cannot access disk : ");
    eng().AppendError(zqString(path ? path : "") + " : " + std::strerror(e));
    eng().AppendError("\n");
  }
  return ok;
}

// Decodes the bags once; later calls return at once while m_bags has entries. A part that cannot
// be decoded is skipped, and the result is true if at least one part was unpacked.
bool zqclPkcs12::UnpackBags() {
  if (m_bags->Count() > 0) return true;
  if (!m_p12) return false;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(m_p12);
  if (!safes) return false;
  char const* pw = m_password.Length() ? m_password.ToCharPtr() : nullptr;
  int pwlen = m_password.Length() ? -1 : 0;
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data)
      bags = PKCS12_unpack_p7data(p7);
    else if (nid == NID_pkcs7_encrypted) {
      bags = PKCS12_unpack_p7encdata(p7, pw, pwlen);
      // Repeats the attempt with an empty password, which derives another key than a null one.
      if (!bags && !pw) bags = PKCS12_unpack_p7encdata(p7, "", 0);
    }
    // m_bags owns the stack once it is added; if Add fails, it is freed here instead.
    if (bags && !m_bags->Add(bags)) sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return m_bags->Count() > 0;
}

// Returns null when no bags can be unpacked, otherwise a new collection the caller must delete,
// possibly empty. Each entry of m_bags is a stack, hence the two loops.
zqclCertificateCollection* zqclPkcs12::GetCertificates() {
  if (!UnpackBags()) return nullptr;
  auto* out = new zqclCertificateCollection;
  for (int i = 0; i < m_bags->Count(); ++i) {
    auto* bags = static_cast<STACK_OF(PKCS12_SAFEBAG)*>(m_bags->Item(i));
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_certBag) continue;
      // A certificate bag may hold a type other than X.509; that gives null, and the bag is
      // reported and skipped.
      X509* x = PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate ? PKCS12_SAFEBAG_get1_cert(bag) : nullptr;
      if (!x) {
        eng().AppendError("Pkcs12 : failed to extract certificate");
        continue;
      }
      zqclCertificate c;
      c.set_X509(x);
      out->Add(c);
    }
  }
  return out;
}

// Gives the caller a new collection to delete, or null when no bags can be unpacked. A key that
// fails to decode is reported and the others are still returned.
zqclKeyCollection* zqclPkcs12::GetKeys() {
  if (!UnpackBags()) return nullptr;
  auto* out = new zqclKeyCollection;
  char const* pw = m_password.Length() ? m_password.ToCharPtr() : "";
  for (int i = 0; i < m_bags->Count(); ++i) {
    auto* bags = static_cast<STACK_OF(PKCS12_SAFEBAG)*>(m_bags->Item(i));
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      GetLocalKeyID(PKCS12_SAFEBAG_get0_attrs(bag));
      int nid = PKCS12_SAFEBAG_get_nid(bag);
      if (nid == NID_keyBag || nid == NID_pkcs8ShroudedKeyBag) {
        EVP_PKEY* key = nullptr;
        if (nid == NID_keyBag) {
          // The get0 call lends a structure that belongs to the bag, so it is not freed. The
          // decrypted one in the other branch is a new object and must be.
          key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
        } else {
          PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pw, -1);
          key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
          PKCS8_PRIV_KEY_INFO_free(p8);
        }
        if (!key) {
          eng().AppendError("Pkcs12 : failed to extract a key");
          continue;
        }
        auto* k = new zqclKey;
        k->Adopt(key, enum_ktPrivate);
        // If Add fails, deleting k also releases the key it adopted.
        if (!out->Add(k)) delete k;
      } else if (nid == NID_certBag) {
        // Certificates are not returned here; the bag is decoded only to report one that is
        // unreadable.
        X509* x = PKCS12_SAFEBAG_get1_cert(bag);
        if (!x) eng().AppendError("Pkcs12 : failed to extract certificate");
        X509_free(x);
      } else {
        eng().AppendError(zqString("Unsupported bag type: ") + OBJ_nid2sn(nid));
      }
    }
  }
  return out;
}

// Gives an empty string when there is no such attribute or the list is null, since the count is
// then -1 and the loop does not run. If several match, the last one wins.
zqString zqclPkcs12::GetLocalKeyID(STACK_OF(X509_ATTRIBUTE) const* attributes) {
  zqString id;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(a)) != NID_localKeyID) continue;
    ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(a, 0);
    if (t && t->type == V_ASN1_OCTET_STRING)
      id = eng().HexString(ASN1_STRING_get0_data(t->value.octet_string), ASN1_STRING_length(t->value.octet_string));
  }
  return id;
}

// Accepts only a PEM "RSA PUBLIC KEY" block and returns -1 if the file or key cannot be read.
int zqclKey::get_pkey_modulus_exponent(char* path, char** buffer, int* length, unsigned long* exponent) {
  zqString bytes;
  if (!zqclLitFichier(path, bytes)) return -1;
  EVP_PKEY* key = read_pkcs1_public(bytes);
  if (!key) {
    eng().AppendError(zqString("Cannot read RSA public key : ") + (path ? path : ""));
    return -1;
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  // n and e are separate copies made by EVP_PKEY_get_bn_param, so the key can go before they are
  // used.
  EVP_PKEY_free(key);
  // The exponent is limited to 32 bits, so the common 65537 (0x10001) passes unchanged; a missing
  // one becomes 0.
  int r = zqclModulusExponent(n, e ? BN_get_word(e) & 0xFFFFFFFFul : 0, buffer, length, exponent);
  BN_free(n);
  BN_free(e);
  return r;
}

}  // namespace zqcl

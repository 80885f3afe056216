/*
 * Signs, verifies, envelopes, deciphers, digests and re-encodes data held in binders, using
 * OpenSSL, and ends with the AES and RSA operations for EBICS. Input is read from a binder's BIO
 * through lecture(); PKCS#7 output goes through Sortie, which adds CR LF line ends for Base64
 * forms. Sign and Encrypt first decide whether the content is text or binary, then either stream
 * it into an S/MIME message or build the whole structure before writing it. Reading moves a
 * binder's BIO forward, so the order of reads matters. Failure is a false or empty result, often
 * with a message added to the engine's error text.
 */
#include "zqclCrypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zqcl {

namespace {
// Drops one reference on every certificate as well as freeing the stack, so whoever pushes a
// certificate must own a reference to give away.
struct LibereX509Pile {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using PileX509 = std::unique_ptr<STACK_OF(X509), LibereX509Pile>;

// Gathers the certificates from index from onwards, leaving out entries that hold no X509. A null
// collection gives an empty stack, not a null one.
PileX509 pile(zqclCertificateCollection* c, int from) {
  PileX509 s(sk_X509_new_null());
  for (int i = from; c && i < c->Count(); ++i)
    if (X509* x = c->Item(i).get_X509()) {
      // The stack's deleter will release this certificate; without the extra reference it would
      // take away the one the collection relies on.
      X509_up_ref(x);
      sk_X509_push(s.get(), x);
    }
  return s;
}

// The binder's BIO ready to be read: a binder without data reads as empty.
BIO* lecture(zqclDataBinder* b) {
  b->ChkInitBio(enum_btMemory);
  return b->get_BIO();
}

// Content that canonical text would change for good: a zero byte (a line
// read as text ends there) or a carriage return that ends no line. Such
// content is signed and enveloped byte for byte. A file is read through
// once and rewound.
bool contenu_binaire(BIO* b) {
  // Looks through one block. avant carries the last byte of a block into the next, because a
  // carriage return there can be judged only by the byte that follows: a block ending in CR is
  // fine if the next starts with LF, and binary if it starts with "A".
  auto cherche = [](char const* d, size_t n, char& avant) {
    if (n == 0) return false;
    if (std::memchr(d, 0, n)) return true;
    if (avant == '\r' && d[0] != '\n') return true;
    // A carriage return on the very last byte of the block is left undecided here; avant hands it
    // to the next call or to the check after the last block.
    for (char const* p = static_cast<char const*>(std::memchr(d, '\r', n)); p;
         p = static_cast<char const*>(std::memchr(p + 1, '\r', n - static_cast<size_t>(p + 1 - d))))
      if (p + 1 < d + n && p[1] != '\n') return true;
    avant = d[n - 1];
    return false;
  };
  char avant = 0;
  if (BIO_method_type(b) == BIO_TYPE_MEM) {
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    // Memory is looked at in place, so nothing is consumed. A final CR has no line feed to come:
    // "abc\r" is binary, "abc\r\n" is text.
    return n > 0 && (cherche(d, static_cast<size_t>(n), avant) || avant == '\r');
  }
  // Other kinds of BIO count as text without being read, since a read here would use up content
  // that the caller still needs.
  if (BIO_method_type(b) != BIO_TYPE_FILE) return false;
  // The place to return to is the current position, which need not be the start of the file. If it
  // cannot be told, the file is not read at all.
  long debut = BIO_tell(b);
  if (debut < 0) return false;
  std::vector<char> buf(1 << 16);
  bool binaire = false;
  int n;
  while (!binaire && (n = BIO_read(b, buf.data(), static_cast<int>(buf.size()))) > 0)
    binaire = cherche(buf.data(), static_cast<size_t>(n), avant);
  if (!binaire && avant == '\r') binaire = true;
  (void)BIO_seek(b, debut);
  return binaire;
}

}  // namespace

namespace {
// A filter that writes every line feed not already preceded by a carriage
// return as CR LF, while the text passes (the Base64 forms leave the
// library with CR LF line ends without a second pass over a large text).
struct Crlf {
  // Last byte of the previous write. It starts at zero, so a line feed that opens the output gets
  // its carriage return.
  char dernier = 0;
};

// Returns the count of the caller's bytes, not of the bytes passed on, as a BIO writer must. For
// "a\nb\r\n" it sends "a", CR, then "\nb\r\n": six bytes go out and the result is 5. A short write
// further down the chain gives -1.
int crlf_ecrit(BIO* b, char const* in, int n) {
  BIO* suite = BIO_next(b);
  auto* e = static_cast<Crlf*>(BIO_get_data(b));
  if (!suite || !e || n < 0) return -1;
  if (n == 0) return 0;
  // An empty piece counts as written; this happens when a line feed is the first byte of the
  // block.
  auto passe = [&](char const* p, int k) { return k <= 0 || BIO_write(suite, p, k) == k; };
  int debut = 0;
  for (char const* f = static_cast<char const*>(std::memchr(in, '\n', static_cast<size_t>(n))); f;
       f = static_cast<char const*>(std::memchr(f + 1, '\n', static_cast<size_t>(in + n - (f + 1))))) {
    int i = static_cast<int>(f - in);
    // For a line feed at the start of this write, the byte before it belongs to the previous write
    // and is found in dernier.
    if ((i > 0 ? in[i - 1] : e->dernier) == '\r') continue;
    if (!passe(in + debut, i - debut) || !passe("\r", 1)) return -1;
    // The line feed itself is not sent yet: the next piece starts with it.
    debut = i;
  }
  if (!passe(in + debut, n - debut)) return -1;
  e->dernier = in[n - 1];
  return n;
}

int crlf_puts(BIO* b, char const* t) { return crlf_ecrit(b, t, static_cast<int>(std::strlen(t))); }

// The filter holds no data back, so a flush or a query can go straight to the next BIO.
long crlf_ctrl(BIO* b, int cmd, long num, void* ptr) {
  BIO* suite = BIO_next(b);
  return suite ? BIO_ctrl(suite, cmd, num, ptr) : 0;
}

// OpenSSL refuses to write through a BIO that is not marked as initialised, hence the
// BIO_set_init.
int crlf_cree(BIO* b) {
  BIO_set_data(b, new Crlf);
  BIO_set_init(b, 1);
  return 1;
}

int crlf_detruit(BIO* b) {
  delete static_cast<Crlf*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

// Built once, on first use, and kept for the life of the process: a BIO points to its method, and
// a second call to BIO_get_new_index would use up another type number. There is no read callback,
// as the filter serves output only.
BIO_METHOD const* methode_crlf() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "CR LF line ends");
    BIO_meth_set_write(x, crlf_ecrit);
    BIO_meth_set_puts(x, crlf_puts);
    BIO_meth_set_ctrl(x, crlf_ctrl);
    BIO_meth_set_create(x, crlf_cree);
    BIO_meth_set_destroy(x, crlf_detruit);
    return x;
  }();
  return m;
}

// The output binder's BIO, behind the CR LF filter for a Base64 form.
class Sortie {
 public:
  Sortie(zqclDataBinder* out) : bio_(lecture(out)) {
    if (out->get_DataEncoding() == enum_deBase64 && (filtre_ = BIO_new(methode_crlf())))
      bio_ = BIO_push(filtre_, bio_);
  }
  // The filter is unhooked before it is freed; otherwise the binder's BIO would keep a link to
  // freed memory. The binder's BIO itself is left alone. The Sortie must therefore end before the
  // binder does.
  ~Sortie() {
    if (filtre_) {
      BIO_pop(filtre_);
      BIO_free(filtre_);
    }
  }
  // A copy would free the same filter a second time.
  Sortie(Sortie const&) = delete;
  Sortie& operator=(Sortie const&) = delete;
  BIO* bio() const { return bio_; }

 private:
  BIO* bio_;
  BIO* filtre_ = nullptr;
};
}  // namespace

// Writes a PKCS#7 made with PKCS7_STREAM: the content is read from in while
// the structure is written, so large files are never held twice.
bool zqclCrypto::WriteSigned(PKCS7* p7, BIO* in, zqclDataBinder* out, int flags) {
  // Encrypt sends its enveloped data through here too. In both uses, creating the PKCS#7 has not
  // yet read the content, so in must still stand at its start, and a failure to sign or encipher
  // can first show up here.
  Sortie sortie(out);
  BIO* o = sortie.bio();
  switch (out->get_DataStructure()) {
    case enum_dsAsn1:
      return i2d_PKCS7_bio_stream(o, p7, in, flags) == 1;
    case enum_dsPem:
      return PEM_write_bio_PKCS7_stream(o, p7, in, flags) == 1;
    case enum_dsSmime:
      return SMIME_write_PKCS7(o, p7, in, flags) == 1;
    default:
      eng().AppendError("DataStructure undefined\n");
      return false;
  }
}

// PKCS7_sign with the digest asked by set_SignDigest, so that a message's
// micalg names the digest its signature really uses.
PKCS7* zqclCrypto::SignPkcs7(X509* signer, EVP_PKEY* key, STACK_OF(X509)* chain, BIO* data, int flags) {
  // Any digest type other than these two gives a null md, and PKCS7_sign then uses the key's
  // default digest.
  const EVP_MD* md = signDigest_ == enum_dtSHA1 ? EVP_sha1() : signDigest_ == enum_dtSHA256 ? EVP_sha256() : nullptr;
  if (md == nullptr) return PKCS7_sign(signer, key, chain, data, flags);
  // PKCS7_PARTIAL, with no signer given, makes a structure that holds the chain but is not
  // finished, so that a signer with the chosen digest can still be added.
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, chain, data, flags | PKCS7_PARTIAL);
  if (p7 == nullptr) return nullptr;
  // Without streaming, PKCS7_final reads the content and signs it now. With PKCS7_STREAM that step
  // belongs to the writer; doing it here would use up the content before it is written.
  if (PKCS7_sign_add_signer(p7, signer, key, md, flags) == nullptr ||
      (!(flags & PKCS7_STREAM) && PKCS7_final(p7, data, flags) != 1)) {
    PKCS7_free(p7);
    return nullptr;
  }
  return p7;
}

bool zqclCrypto::Sign(zqclDataBinder* in, zqclDataBinder* out, zqclKey* key, zqclCertificateCollection* certs,
                      bool withChain) {
  if (!out) {
    eng().AppendError("Sign : out is NULL");
    return false;
  }
  if (out->get_DataEncoding() == enum_deUndefined) {
    eng().AppendError("Sign : dataToSign : DataEncoding undefined");
    return false;
  }
  if (out->get_DataStructure() == enum_dsUndefined) {
    eng().AppendError("Sign : dataToSign : DataStructure undefined");
    return false;
  }
  if (!certs || certs->Count() == 0) {
    eng().AppendError("no recipient Certificate");
    return false;
  }
  if (!in || !key || !key->get_Key()) {
    eng().AppendError("Sign : no data or no key");
    return false;
  }
  X509* signer = certs->Item(0).get_X509();
  // withChain settles two things at once: true puts the content and the further certificates
  // inside the structure, false gives a detached signature without them.
  int flags = withChain ? 0 : PKCS7_DETACHED;
  if (out->get_DataEncoding() == enum_deBinary) flags |= PKCS7_BINARY;
  // Starts at index 1 because item 0 is the signer, whose certificate OpenSSL adds by itself. With
  // three certificates the chain holds items 1 and 2.
  PileX509 chain = pile(withChain ? certs : nullptr, 1);
  BIO* data = lecture(in);
  // Binary content is signed as it is; in an S/MIME message it travels in
  // the Base64 of the signed data.
  if (!(flags & PKCS7_BINARY) && contenu_binaire(data)) flags |= PKCS7_BINARY;
  // An S/MIME message streams its content; DER and PEM are written with
  // definite lengths (strict DER readers refuse the streamed form).
  bool ok = false;
  // In this branch the signature is made while the message is written; in the other the structure
  // is complete before the output is opened.
  if (!(flags & PKCS7_DETACHED) && out->get_DataStructure() == enum_dsSmime) {
    flags |= PKCS7_STREAM;
    PKCS7* p7 = SignPkcs7(signer, key->get_Key(), chain.get(), data, flags);
    ok = p7 && WriteSigned(p7, data, out, flags);
    PKCS7_free(p7);
  } else {
    PKCS7* p7 = SignPkcs7(signer, key->get_Key(), chain.get(), data, flags);
    Sortie sortie(out);
    ok = p7 && eng().WritePkcs7ToBio(p7, sortie.bio(), out->get_DataStructure());
    PKCS7_free(p7);
  }
  if (!ok) {
    eng().AppendError("Sign : signature failed");
    return false;
  }
  return true;
}

// Wraps the certificate in a collection of one. With withChain true the chain is then empty, but
// the content is still placed inside the signature.
bool zqclCrypto::Sign(zqclDataBinder* in, zqclDataBinder* out, zqclKey* key, zqclCertificate* certificate,
                      bool withChain) {
  if (!certificate) {
    eng().AppendError("Certificat absent");
    return false;
  }
  zqclCertificateCollection c;
  c.Add(*certificate);
  return Sign(in, out, key, &c, withChain);
}

// Checks a signature kept apart from its content: the content is run through digest filters, then
// the first signer's entry is checked with the certificate given by the caller. No certificate
// chain is built.
bool zqclCrypto::SignVerify(zqclDataBinder* p7b, zqclDataBinder* content, zqclCertificate* certificate, long) {
  PKCS7* p7 = p7b ? p7b->ReadPkcs7() : nullptr;
  if (!p7) {
    eng().AppendError("SignVerify : Can't Read (PKCS7)FullMessage");
    return false;
  }
  bool ok = false;
  if (!PKCS7_type_is_signed(p7)) {
    eng().AppendError("SignVerify : wrong content type");
  } else if (!certificate || !certificate->get_X509()) {
    eng().AppendError("SignVerify : no certificate");
  } else {
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_num(signers) > 0 ? sk_PKCS7_SIGNER_INFO_value(signers, 0) : nullptr;
    // PKCS7_dataInit puts digest filters in front of the content BIO and returns the head of that
    // chain. With no signer or no content, data stays null and the call ends as an invalid
    // signature.
    BIO* data = si && content ? PKCS7_dataInit(p7, lecture(content)) : nullptr;
    if (data) {
      char buf[8192];
      // The bytes are thrown away: reading them is what feeds the digest filters.
      // PKCS7_signatureVerify then looks for the digest in this same chain, so the chain must stay
      // whole until it returns.
      while (BIO_read(data, buf, sizeof buf) > 0) {
      }
      ok = PKCS7_signatureVerify(data, p7, si, certificate->get_X509()) == 1;
      // Only the digest filters belong to us; the content BIO stays the
      // binder's.
      BIO* next = data;
      // BIO_pop gives the BIO that followed, so it is called before the free. The walk stops at
      // the binder's BIO and leaves that one standing.
      while (next && next != content->get_BIO()) {
        BIO* after = BIO_pop(next);
        BIO_free(next);
        next = after;
      }
    }
    if (!ok) eng().AppendError("SignVerify : Invalid signature");
  }
  PKCS7_free(p7);
  return ok;
}

// For a multipart/signed message the content comes back as a separate BIO, which is freed here.
// Otherwise content stays null and PKCS7_verify takes the content inside the structure. The
// content is written to out.
bool zqclCrypto::SignVerify(zqclDataBinder* smime, zqclCertificate* certificate, long flags, zqclDataBinder& out) {
  if (!smime) return false;
  BIO* content = nullptr;
  PKCS7* p7 = eng().ReadPkcs7(lecture(smime), enum_dsSmime, &content);
  if (!p7) {
    eng().AppendError("SignVerify : Can't Read (PKCS7)FullMessage");
    return false;
  }
  // The store holds no root certificate, so a chain check has none to end at; flags with
  // PKCS7_NOVERIFY leave that check out.
  X509_STORE* store = X509_STORE_new();
  PileX509 certs(sk_X509_new_null());
  // With PKCS7_NOINTERN OpenSSL looks for the signer among the certificates passed in, not among
  // those in the message, so the caller's certificate has to be in the stack. Without that flag it
  // is not used.
  if ((flags & PKCS7_NOINTERN) && certificate && certificate->get_X509()) {
    X509_up_ref(certificate->get_X509());
    sk_X509_push(certs.get(), certificate->get_X509());
  }
  bool ok = PKCS7_verify(p7, certs.get(), store, content, lecture(&out), static_cast<int>(flags)) == 1;
  if (!ok) eng().AppendError("SignVerify : Invalid signature");
  X509_STORE_free(store);
  BIO_free_all(content);
  PKCS7_free(p7);
  return ok;
}

// The counterpart of the S/MIME form for a PKCS#7 that carries its own content: the null content
// argument tells PKCS7_verify to read it from the structure and copy it to out.
bool zqclCrypto::SignVerifyPKCS7(zqclDataBinder* p7b, zqclCertificate* certificate, long flags, zqclDataBinder& out) {
  PKCS7* p7 = p7b ? p7b->ReadPkcs7() : nullptr;
  if (!p7) {
    eng().AppendError("SignVerify : Can't Read (PKCS7)FullMessage");
    return false;
  }
  X509_STORE* store = X509_STORE_new();
  PileX509 certs(sk_X509_new_null());
  if ((flags & PKCS7_NOINTERN) && certificate && certificate->get_X509()) {
    X509_up_ref(certificate->get_X509());
    sk_X509_push(certs.get(), certificate->get_X509());
  }
  bool ok = PKCS7_verify(p7, certs.get(), store, nullptr, lecture(&out), static_cast<int>(flags)) == 1;
  if (!ok) eng().AppendError("SignVerify : Invalid signature");
  X509_STORE_free(store);
  PKCS7_free(p7);
  return ok;
}

// A missing recipient is passed on as a null collection, so that the other overload reports it.
bool zqclCrypto::Encrypt(zqclDataBinder* in, zqclDataBinder* out, zqclCertificate* recipient,
                         CipherAlgorithm algorithm, CipherMode mode) {
  zqclCertificateCollection c;
  if (recipient) c.Add(*recipient);
  return Encrypt(in, out, recipient ? &c : nullptr, algorithm, mode);
}

bool zqclCrypto::Encrypt(zqclDataBinder* in, zqclDataBinder* out, zqclCertificateCollection* recipients,
                         CipherAlgorithm algorithm, CipherMode mode) {
  if (!out || out->get_DataEncoding() == enum_deUndefined) {
    eng().AppendError("dataToEncrypt : DataEncoding undefined");
    return false;
  }
  if (out->get_DataStructure() == enum_dsUndefined) {
    eng().AppendError("dataToEncrypt : DataStructure undefined");
    return false;
  }
  if (!recipients || recipients->Count() == 0) {
    eng().AppendError("recipientCertificate is NULL");
    return false;
  }
  EVP_CIPHER const* cipher = eng().GetOsslCipher(algorithm, mode);
  if (!cipher || !in) return false;
  // The content is always inside enveloped data (a detached flag means
  // nothing there); an S/MIME message is streamed while it is enciphered,
  // DER and PEM keep definite lengths.
  int flags = 0;
  BIO* data = lecture(in);
  // Without PKCS7_BINARY OpenSSL rewrites line ends as CR LF before enciphering. That is left to
  // text content bound for a Base64 form.
  if (out->get_DataEncoding() != enum_deBase64 || contenu_binaire(data)) flags |= PKCS7_BINARY;
  bool stream = out->get_DataStructure() == enum_dsSmime;
  if (stream) flags |= PKCS7_STREAM;
  // Starts at index 0, unlike in Sign: the content key is enciphered once for each certificate in
  // the stack, so the holder of any matching private key can open the message.
  PileX509 to = pile(recipients, 0);
  PKCS7* p7 = PKCS7_encrypt(to.get(), data, cipher, flags);
  bool ok = false;
  if (p7 && stream) {
    ok = WriteSigned(p7, data, out, flags);
  } else if (p7) {
    Sortie sortie(out);
    ok = eng().WritePkcs7ToBio(p7, sortie.bio(), out->get_DataStructure());
  }
  PKCS7_free(p7);
  if (!ok) {
    eng().AppendError("Encrypt : enveloping failed");
    return false;
  }
  return true;
}

// The certificate may be null: it serves to find the right recipient entry, and without it OpenSSL
// tries the key on the entries. The content is written to out as it was enveloped.
bool zqclCrypto::Decrypt(zqclDataBinder* in, zqclDataBinder* out, zqclCertificate* certificate, zqclKey* key) {
  if (!key) {
    eng().AppendError("Need Private key for decrypt");
    return false;
  }
  if (!key->get_Key() || !in || !out) return false;
  PKCS7* p7 = in->ReadPkcs7();
  if (!p7) {
    eng().AppendError("Decrypt : Can't Read PKCS7");
    return false;
  }
  bool ok = PKCS7_decrypt(p7, key->get_Key(), certificate ? certificate->get_X509() : nullptr, lecture(out), 0) == 1;
  if (!ok) eng().AppendError("Decrypt : decryption failed");
  PKCS7_free(p7);
  return ok;
}

bool zqclCrypto::Digest(zqclDataBinder* in, zqclDataBinder* out, DigestType type) {
  unsigned long n = 0;
  return Digest(in, out, type, &n);
}

bool zqclCrypto::Digest(zqclDataBinder* in, zqclDataBinder* out, DigestType type, unsigned long* length) {
  if (!in) {
    eng().AppendError("Digest : DataToDigest is NULL");
    return false;
  }
  if (!out) {
    eng().AppendError("Digest : out is NULL");
    return false;
  }
  // Kept aside because the binder is marked as binary further down, before the wish for Base64 is
  // looked at.
  DataEncoding wanted = out->get_DataEncoding();
  if (wanted == enum_deUndefined) {
    eng().AppendError("Digest : out : DataEncoding undefined");
    return false;
  }
  EVP_MD const* md = eng().GetOsslDigestAlgorithme(type);
  if (!md) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  BIO* data = lecture(in);
  char buf[8192];
  int n;
  while ((n = BIO_read(data, buf, sizeof buf)) > 0) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  unsigned char dg[EVP_MAX_MD_SIZE];
  unsigned int dl = 0;
  EVP_DigestFinal_ex(ctx, dg, &dl);
  EVP_MD_CTX_free(ctx);
  out->SetStream(dg, static_cast<int>(dl));
  // Must come before Convert, which reads this mark to learn what it is given. A binder still
  // marked Base64 would be taken as already encoded.
  out->set_DataEncoding(enum_deBinary);
  // The length of the raw digest, replaced by the text length if Base64 follows: 32 for SHA-256,
  // then 45, which is 44 characters and the line feed added by the Base64 filter.
  if (length) *length = dl;
  if (wanted == enum_deBase64 && !Convert(out, enum_deBase64, length)) {
    eng().AppendError("zqclCrypto::Digest : Error during Base64 encode");
    return false;
  }
  return true;
}

bool zqclCrypto::Convert(zqclDataBinder* in, zqclDataBinder* out) {
  unsigned long n = 0;
  return Convert(in, out, &n);
}

bool zqclCrypto::Convert(zqclDataBinder* in, zqclDataBinder* out, unsigned long* length) {
  if (!in || !out) return false;
  // Two directions are handled: Base64 to binary, and anything not marked Base64 to a form that is
  // not binary. An ASN.1 output counts as binary whatever its encoding says. Equal forms on both
  // sides end in the error branch.
  bool toBinary = out->get_DataStructure() == enum_dsAsn1 || out->get_DataEncoding() == enum_deBinary;
  bool fromBase64 = in->get_DataEncoding() == enum_deBase64;
  BIO* o = lecture(out);
  bool copied = false;
  if (fromBase64 && toBinary) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* chain = BIO_push(b64, lecture(in));
    copied = eng().BioCopy(chain, o);
    // Takes the filter off first, so that the input binder's BIO outlives it without a link to it.
    BIO_pop(b64);
    BIO_free(b64);
  } else if (!fromBase64 && !toBinary) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* chain = BIO_push(b64, o);
    // The Base64 filter holds back an unfinished group of bytes until it is flushed. The flush
    // therefore comes before the filter is removed and before the length is taken.
    copied = eng().BioCopy(lecture(in), chain);
    (void)BIO_flush(chain);
    BIO_pop(b64);
    BIO_free(b64);
  } else {
    eng().AppendError("Convert : Out DataStructure not implemented yet");
    return false;
  }
  if (length) *length = static_cast<unsigned long>(BIO_ctrl_pending(o));
  return copied;
}

bool zqclCrypto::Convert(zqclDataBinder* binder, DataEncoding encoding) {
  unsigned long n = 0;
  return Convert(binder, encoding, &n);
}

// Converts in place by way of a temporary binder, and replaces the content after success only.
// Asking for binary when the binder is not marked Base64 fails before its content is read.
bool zqclCrypto::Convert(zqclDataBinder* binder, DataEncoding encoding, unsigned long* length) {
  if (!binder) return false;
  zqclDataBinder tmp;
  tmp.set_DataEncoding(encoding);
  if (!Convert(binder, &tmp, length)) return false;
  zqString result = tmp.ReadAll();
  binder->ReadAll();
  binder->SetStream(result.ToCharPtr(), static_cast<int>(result.Length()));
  if (length) *length = result.Length();
  return true;
}

// Collects the certificates of the signers, not all those in the message. A signer whose
// certificate is not enclosed is passed over, so the result can be true with nothing added.
bool zqclCrypto::ExtractCertificates(zqclDataBinder& binder, zqclCertificateCollection& collection) {
  PKCS7* p7 = binder.ReadPkcs7();
  if (!p7) {
    eng().AppendError("ExtractCertificate : PKCS7 is null");
    return false;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_type_is_signed(p7) ? PKCS7_get_signer_info(p7) : nullptr;
  if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) == 0) {
    eng().AppendError("ExtractCertificate : no signers");
    PKCS7_free(p7);
    return false;
  }
  // d is a union, and its sign member is valid for signed data alone. A signers list that is not
  // null proves that type.
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    PKCS7_ISSUER_AND_SERIAL* ias = sk_PKCS7_SIGNER_INFO_value(signers, i)->issuer_and_serial;
    X509* x = certs ? X509_find_by_issuer_and_serial(certs, ias->issuer, ias->serial) : nullptr;
    if (!x) continue;
    zqclCertificate c;
    // A copy, because the original goes away with PKCS7_free.
    c.set_X509(X509_dup(x));
    collection.Add(c);
  }
  PKCS7_free(p7);
  return true;
}

namespace {
// The stack still belongs to p7 and must not be used after p7 is freed. Null, for other types, is
// harmless to the caller's loop: sk_X509_num gives -1 for it.
STACK_OF(X509) * certificats_de(PKCS7* p7) {
  if (PKCS7_type_is_signed(p7)) return p7->d.sign->cert;
  if (PKCS7_type_is_signedAndEnveloped(p7)) return p7->d.signed_and_enveloped->cert;
  return nullptr;
}
STACK_OF(X509_CRL) * listes_de(PKCS7* p7) {
  if (PKCS7_type_is_signed(p7)) return p7->d.sign->crl;
  if (PKCS7_type_is_signedAndEnveloped(p7)) return p7->d.signed_and_enveloped->crl;
  return nullptr;
}
}  // namespace

// Takes all enclosed certificates, signers or not. True means that at least one was added, so a
// readable file without certificates gives false, as does a null collection.
bool zqclCrypto::ExtractP7bCertificates(char const* path, DataStructure structure,
                                        zqclCertificateCollection* collection) {
  PKCS7* p7 = eng().LoadPKCS7(path, structure);
  if (!p7) {
    eng().AppendError("unable to load PKCS7 object\n");
    return false;
  }
  int added = 0;
  STACK_OF(X509)* certs = certificats_de(p7);
  for (int i = 0; collection && i < sk_X509_num(certs); ++i) {
    zqclCertificate c;
    c.set_X509(X509_dup(sk_X509_value(certs, i)));
    collection->Add(c);
    ++added;
  }
  PKCS7_free(p7);
  return added > 0;
}

void zqclCrypto::ExtractP7bRevocationLists(char const* path, DataStructure structure,
                                           zqclCertificateRevocationListCollection* collection) {
  PKCS7* p7 = eng().LoadPKCS7(path, structure);
  if (!p7) {
    eng().AppendError("unable to load PKCS7 object\n");
    return;
  }
  // Null when the type has no lists; the count is then -1 and the loop does not run. A file
  // without lists adds nothing and reports no error.
  STACK_OF(X509_CRL)* crls = listes_de(p7);
  for (int i = 0; collection && i < sk_X509_CRL_num(crls); ++i) {
    zqclCertificateRevocationList l;
    l.set_X509CRL(X509_CRL_dup(sk_X509_CRL_value(crls, i)));
    collection->Add(l);
  }
  PKCS7_free(p7);
}

// Covers the characters without their closing zero. Empty text gives an empty string, not the
// digest of zero bytes.
zqString zqclCrypto::MakeDgstHex(char const* text) {
  if (!text || !*text) return zqString();
  return MakeSHA1(text, static_cast<int>(std::strlen(text)));
}

zqString zqclCrypto::MakeSHA1(void const* bytes, int n) {
  if (!bytes || n <= 0) return zqString();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes, static_cast<size_t>(n), md, &len, EVP_sha1(), nullptr)) return zqString();
  return eng().HexString(md, static_cast<int>(len));
}

void zqclCrypto::CrToCrLf(zqclDataBinder* binder) {
  if (!binder || !binder->get_BIO()) return;
  // A memory binder is read where it lies (a large S/MIME text is not
  // copied once more before its conversion).
  zqString all;
  char const* p = nullptr;
  size_t n = 0;
  // p points into the BIO's own buffer here, so the binder must stay unchanged until the new text
  // is complete.
  if (BIO_method_type(binder->get_BIO()) == BIO_TYPE_MEM) {
    char* d = nullptr;
    long l = BIO_get_mem_data(binder->get_BIO(), &d);
    p = d;
    n = l > 0 ? static_cast<size_t>(l) : 0;
  } else {
    all = binder->ReadAll();
    p = all.ToCharPtr();
    n = all.Length();
  }
  if (n == 0 || !p) return;
  size_t nus = 0;  // line feeds without their carriage return
  for (char const* f = static_cast<char const*>(std::memchr(p, '\n', n)); f;
       f = static_cast<char const*>(std::memchr(f + 1, '\n', n - static_cast<size_t>(f + 1 - p))))
    if (f == p || f[-1] != '\r') ++nus;
  // Nothing to add and the text was read in place: the binder is still intact. Text that came
  // through ReadAll has been consumed, so it is put back even when no line end changes.
  if (nus == 0 && all.Length() == 0) return;
  std::string out;
  // The final size is exact: "a\nb\n" has 4 bytes and 2 bare line feeds, so 6. A carriage return
  // without a line feed is left as it is.
  out.reserve(n + nus);
  size_t debut = 0;
  for (size_t i = 0; i < n; ++i) {
    // A line end already in CR LF form is kept as it is.
    if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) {
      out.append(p + debut, i - debut);
      out += '\r';
      debut = i;
    }
  }
  out.append(p + debut, n - debut);
  // p points into all or into the binder, so both are let go only after the last append; this also
  // avoids holding the old text while the new one is stored.
  all.Delete();
  binder->Clear();
  binder->SetStream(out.data(), static_cast<int>(out.size()));
}

// ------------------------------------------------------------------ EBICS

int zqclCrypto::set_hexa(char* hex, unsigned char* bytes, int n) {
  // Turns hex digits into bytes and wipes the text as it goes, so the caller's buffer cannot be
  // used for a second call. Short text is allowed and fills from the left: "A1B" with n = 2 gives
  // A1 B0.
  if (!hex || !bytes || n < 0) return 0;
  // Text longer than two digits per byte is refused before anything is touched: neither the text
  // nor bytes is changed.
  if (std::strlen(hex) > static_cast<size_t>(2 * n)) return 0;
  std::memset(bytes, 0, static_cast<size_t>(n));
  for (int i = 0; hex[i]; ++i) {
    char c = hex[i];
    // The digit is already in c, and the loop tests the next position, so wiping this one does not
    // end it.
    hex[i] = 0;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else {
      // The rest of the key text is wiped as well.
      for (int j = i + 1; hex[j]; ++j) hex[j] = 0;
      return 0;
    }
    if (i % 2 == 0) bytes[i / 2] |= static_cast<unsigned char>(v << 4);
    else bytes[i / 2] |= static_cast<unsigned char>(v);
  }
  return 1;
}

bool zqclCrypto::OrderData(zqclDataBinder* in, zqclDataBinder* out, char* keyHex, bool encrypt) {
  if (!in || !out) return false;
  unsigned char key[32] = {0};
  unsigned char iv[16] = {0};
  // A writable array, not a literal, because set_hexa overwrites the text it reads.
  char zero[33] = "00000000000000000000000000000000";
  set_hexa(zero, iv, 16);
  if (keyHex) set_hexa(keyHex, key, 32);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  BIO* cipher = BIO_new(BIO_f_cipher());
  // AES-128 takes the first 16 bytes of key, that is the first 32 hex digits. The cipher context
  // keeps its own copy, which is why the local key can be wiped on the next line.
  BIO_set_cipher(cipher, aes, key, iv, encrypt ? 1 : 0);
  OPENSSL_cleanse(key, sizeof key);
  if (!encrypt) {
    // Deciphered data keeps its padding, and the input must be a multiple of 16 bytes. 20 bytes
    // are enciphered to 32, and deciphering gives back 32; the caller has to drop the tail.
    EVP_CIPHER_CTX* ctx = nullptr;
    BIO_get_cipher_ctx(cipher, &ctx);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  BIO* chain = BIO_push(cipher, lecture(out));
  BIO* src = lecture(in);
  char buf[8192];
  int n;
  bool ok = true;
  while ((n = BIO_read(src, buf, sizeof buf)) > 0)
    if (BIO_write(chain, buf, n) != n) ok = false;
  // The flush handles the last block and fails if deciphering ends on a partial one. It stands
  // first in the condition so that it runs even after a failed write.
  ok = BIO_flush(chain) == 1 && ok;
  BIO_pop(cipher);
  BIO_free(cipher);
  EVP_CIPHER_free(aes);
  return ok;
}

bool zqclCrypto::CryptOrderData(zqclDataBinder* in, zqclDataBinder* out, char* keyHex) {
  return OrderData(in, out, keyHex, true);
}
bool zqclCrypto::DecryptOrderData(zqclDataBinder* in, zqclDataBinder* out, char* keyHex) {
  return OrderData(in, out, keyHex, false);
}

// Deciphers the buffer in place, without removing padding. data is overwritten only after success,
// so a failure leaves it as it was; keyHex is wiped by set_hexa.
bool zqclCrypto::DecryptOrderData_FDL(zqclDataBinder*, zqclDataBinder*, char* data, int n, char*, char* keyHex) {
  if (!data || n <= 0) return false;
  unsigned char key[32] = {0};
  unsigned char iv[16] = {0};
  if (keyHex) set_hexa(keyHex, key, 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1;
  OPENSSL_cleanse(key, sizeof key);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<unsigned char> outbuf(static_cast<size_t>(n) + 32);
  int l1 = 0, l2 = 0;
  ok = ok && EVP_DecryptUpdate(ctx, outbuf.data(), &l1, reinterpret_cast<unsigned char*>(data), n) == 1;
  // With padding off this adds no bytes and serves as the length check: 48 bytes give l1 = 48 and
  // l2 = 0, while 40 give l1 = 32 and a failure here.
  ok = ok && EVP_DecryptFinal_ex(ctx, outbuf.data() + l1, &l2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) std::memcpy(data, outbuf.data(), static_cast<size_t>(std::min(n, l1 + l2)));
  return ok;
}

namespace {
// Up to max bytes of the binder.
std::string lire_au_plus(BIO* b, size_t max) {
  std::string s;
  char buf[4096];
  while (s.size() < max) {
    int n = BIO_read(b, buf, static_cast<int>(std::min(sizeof buf, max - s.size())));
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Runs the operation twice: with no output buffer to learn the largest size, then for real.
// Deciphering may give less, so out is cut again: 256 bytes reserved for a 2048-bit key shrink to
// 16 for a 16-byte secret. On failure out holds no data.
bool rsa_pkcs1(EVP_PKEY* key, bool encrypt, std::string const& in, std::string& out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  size_t len = 0;
  bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  auto run = [&](unsigned char* o, size_t* l) {
    auto i = reinterpret_cast<unsigned char const*>(in.data());
    return encrypt ? EVP_PKEY_encrypt(ctx, o, l, i, in.size()) : EVP_PKEY_decrypt(ctx, o, l, i, in.size());
  };
  ok = ok && run(nullptr, &len) == 1;
  if (ok) {
    out.resize(len);
    ok = run(reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
    out.resize(ok ? len : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}
}  // namespace

bool zqclCrypto::DecryptTransKey(zqclDataBinder* in, zqclDataBinder* out, zqclCertificate*, zqclKey* key) {
  if (!key || !key->get_Key()) {
    eng().AppendError("Need Private key for decrypt");
    return false;
  }
  if (!in || !out) return false;
  // Reads up to twice the key size, so that input too long for the key reaches the RSA call and is
  // refused there instead of being cut to fit.
  std::string data = lire_au_plus(lecture(in), 2 * static_cast<size_t>(EVP_PKEY_get_size(key->get_Key())));
  std::string plain;
  if (!rsa_pkcs1(key->get_Key(), false, data, plain)) {
    eng().AppendError("DecryptTransKey : decryption failed");
    return false;
  }
  // out receives a hex dump with offsets and a text column, not the raw bytes; whoever reads it
  // must parse that form.
  bool ok = BIO_dump(lecture(out), plain.data(), static_cast<int>(plain.size())) > 0;
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

// The public key comes from a PEM file, and out gets the raw RSA block. PKCS#1 padding takes 11
// bytes, so a 2048-bit key accepts at most 256 - 11 = 245 bytes of input; more makes the call
// fail.
bool zqclCrypto::CryptTransKey(zqclDataBinder* in, zqclDataBinder* out, char* publicKeyPath) {
  zqclKey k;
  if (!publicKeyPath || !k.Load(publicKeyPath, enum_dsPem, enum_ktPublic)) return false;
  if (!in || !out) return false;
  std::string data = lire_au_plus(lecture(in), 2 * static_cast<size_t>(EVP_PKEY_get_size(k.get_Key())));
  std::string enc;
  if (!rsa_pkcs1(k.get_Key(), true, data, enc)) {
    eng().AppendError("CryptTransKey : encryption failed");
    return false;
  }
  return out->SetStream(enc.data(), static_cast<int>(enc.size()));
}

bool zqclCrypto::ESignEBX(zqclDataBinder* in, zqclDataBinder* out, zqclCertificate*, zqclKey* key, int n) {
  if (!key || !key->get_Key()) {
    eng().AppendError("Need Private key for decrypt");
    return false;
  }
  if (!in || !out || n < 0) return false;
  // The limit is n + 1 bytes, so with n = 10 up to 11 bytes of the binder are signed.
  std::string data = lire_au_plus(lecture(in), static_cast<size_t>(n) + 1);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  // The last call, without a buffer, asks for the largest signature size. The second
  // EVP_DigestSignFinal sets len to the real size, so len and not sig.size() goes to the output.
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key->get_Key()) == 1 &&
            EVP_DigestSignUpdate(ctx, data.data(), data.size()) == 1 && EVP_DigestSignFinal(ctx, nullptr, &len) == 1;
  std::string sig(len, '\0');
  ok = ok && EVP_DigestSignFinal(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    eng().AppendError("ESignEBX : signature failed");
    return false;
  }
  return out->SetStream(sig.data(), static_cast<int>(len));
}

bool zqclCrypto::MakePubKey(char* modulus, int modulusLength, char* exponent, int exponentLength, char* path) {
  if (!modulus || !exponent || modulusLength <= 0 || exponentLength <= 0 || !path) return false;
  // The bytes are read as an unsigned number, highest byte first: the exponent bytes 01 00 01 give
  // 65537.
  BIGNUM* n = BN_bin2bn(reinterpret_cast<unsigned char*>(modulus), modulusLength, nullptr);
  BIGNUM* e = BN_bin2bn(reinterpret_cast<unsigned char*>(exponent), exponentLength, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps a reference to the number and copies it in OSSL_PARAM_BLD_to_param, so n and
  // e must live at least until then.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = ctx && params && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  if (ok) {
    zqclKey k;
    // k takes the key over, which is why EVP_PKEY_free appears in the failure branch alone.
    k.Adopt(key, enum_ktPublic);
    ok = k.Save(path, enum_dsPem, enum_ktPublic, nullptr);
  } else {
    EVP_PKEY_free(key);
    eng().AppendError("MakePubKey : cannot build the RSA key");
  }
  return ok;
}

}  // namespace zqcl

/*
 * Works on a directory of certificates, revocation lists and keys, one task per call. The bank
 * functions share a path: clear the outputs, build a Banque on the directory, load or fetch into a
 * local library object, then copy the wanted value into the caller's string. A failing library
 * call ends in echec, which takes the error text from the object involved, so the order of calls
 * on that object matters. A second group works on a certificate file, an X509, an SSL_CTX or a
 * date text and opens no bank. Results travel as ints whose meaning varies by function.
 */
#include "banque.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cstdio>
#include <memory>

#include "zqCryptoLib.h"
#include "zqclCertificateBank.h"

using namespace zqcl;

namespace {

// The bank object of one call, pointed at the directory.
struct Banque {
  explicit Banque(const std::string& rep) { b.set_CertificateBankPath(rep.c_str()); }
  zqclCertificateBank b;
};

// Turns a failed library call into the caller's result: the text goes to err and the -1 is meant
// to be returned directly. Pass the object that holds the error: the certificate, list or key for
// a load or fetch, the bank for a store, removal or check.
int echec(zqclContext& objet, std::string& err) {
  err = objet.GetError();
  return -1;
}

// With par_id the string is an id looked up in the bank; otherwise it is a file path and the bank
// is not consulted. Both ways fill c, so callers read the error from c whichever was used.
bool charge_crt(Banque& bq, const std::string& id_ou_fichier, bool par_id, zqclCertificate& c) {
  if (par_id) return bq.b.GetCertificate(id_ou_fichier.c_str(), c);
  return c.Load(id_ou_fichier.c_str());
}

// Public-key id: SHA-1 of the first L / 8 bytes of the modulus (the form
// of the ids already stored).
int id_cle_publique(const std::string& fichier, std::string& id, zqclContext& ctx) {
  // A separate key object reads the file again for its modulus; the key the caller loaded is not
  // used here.
  zqclKey k;
  char* modulus = nullptr;
  int length = 0;
  unsigned long exponent = 0;
  if (k.get_pkey_modulus_exponent(const_cast<char*>(fichier.c_str()), &modulus, &length, &exponent) != 0) {
    // k dies with this function, so its error text is moved to the caller's context, where
    // echec(bq.b, err) then finds it.
    ctx.eng().AppendError(k.GetError());
    return -1;
  }
  zqclCrypto c;
  // For a 256-byte modulus length is 512, so 512 / 8 = 64 bytes are hashed. Changing this divisor
  // would give new ids that no longer match the stored ones.
  id = c.MakeSHA1(modulus, length / 8).ToCharPtr();
  // The modulus buffer was allocated by the call above and belongs to this function; the id is
  // already copied out of it.
  std::free(modulus);
  return id.empty() ? -1 : 0;
}

// Rearranges the fixed columns of "DD/MM/YY hh:mm:ss": day at 0, month at 3, year at 6, hour at 9,
// minute at 12, second at 15. The digits are copied as they stand, without checking that they form
// a date.
int date_vers(const std::string& d, std::string& out, bool horodate) {
  // Below 17 characters the columns read further down would not all exist. Such a text, the empty
  // one included, gives an empty result and still returns 0, so callers must look at the output
  // rather than the code.
  if (d.size() < 17) {
    out.clear();
    return 0;
  }
  // The two year digits are compared as text, which orders them like numbers: "69" gives 2069 and
  // "70" gives 1970.
  char const* siecle = (d.compare(6, 2, "70") >= 0) ? "19" : "20";
  // Room for the longer form, 19 characters and the NUL; the timestamp form takes 14.
  char buf[32];
  if (horodate)
    std::snprintf(buf, sizeof buf, "%s%.2s%.2s%.2s%.2s%.2s%.2s", siecle, d.c_str() + 6, d.c_str() + 3, d.c_str(),
                  d.c_str() + 9, d.c_str() + 12, d.c_str() + 15);
  else
    std::snprintf(buf, sizeof buf, "%.2s-%.2s-%s%.2s %.2s:%.2s:%.2s", d.c_str(), d.c_str() + 3, siecle, d.c_str() + 6,
                  d.c_str() + 9, d.c_str() + 12, d.c_str() + 15);
  out = buf;
  return 0;
}

}  // namespace

// The file is parsed before the bank is touched, so an unreadable one stores nothing. The bank
// reports a refused store by an empty id, and the reason is then in the bank, not in the
// certificate.
int BANQUE_stocke_crt(const std::string& banque, const std::string& fichier, std::string& id, std::string& err) {
  id.clear();
  err.clear();
  Banque bq(banque);
  zqclCertificate c;
  if (!c.Load(fichier.c_str())) return echec(c, err);
  id = bq.b.StoreCertificate(&c, false).ToCharPtr();
  if (id.empty()) return echec(bq.b, err);
  return 0;
}

int BANQUE_exporte_crt(const std::string& banque, const std::string& id, const std::string& fichier, std::string& err) {
  err.clear();
  Banque bq(banque);
  zqclCertificate c;
  // The lookup comes before the test for an empty file name, which is what lets an empty name
  // serve as a presence test.
  if (!bq.b.GetCertificate(id.c_str(), c)) return echec(c, err);
  if (fichier.empty()) return 0;
  if (!c.Save(fichier.c_str(), enum_dsAsn1)) return echec(c, err);
  return 0;
}

int BANQUE_emetteur_crt(const std::string& banque, const std::string& id, std::string& id_emetteur) {
  id_emetteur.clear();
  Banque bq(banque);
  // A CA certificate is turned away before its issuer is looked up, so -1 does not tell it apart
  // from a missing issuer.
  if (bq.b.IsCertificateCA(id.c_str())) return -1;
  char out[zqclCertificateBank::kIssuerOut] = "";
  bool ok = bq.b.GetCertificateIssuer(id.c_str(), out);
  // There is no err parameter to carry the text, so it is dropped; ok was saved beforehand.
  bq.b.GetError();
  if (!ok) return -1;
  id_emetteur = out;
  return 0;
}

int BANQUE_exporte_cle(const std::string& banque, const std::string& id, const std::string& fichier, std::string& err,
                       const std::string& mot_de_passe) {
  err.clear();
  Banque bq(banque);
  zqclKey k;
  // One password serves twice: to open the stored key and to write the PEM file. A wrong one
  // returns here, before the output file is created.
  if (!bq.b.GetKey(k, id.c_str(), enum_ktPrivate, mot_de_passe.c_str())) return echec(k, err);
  if (!k.Save(fichier.c_str(), enum_dsPem, enum_ktPrivate, mot_de_passe.c_str())) return echec(k, err);
  return 0;
}

int BANQUE_usages_crt(const std::string& banque, const std::string& id, std::string& err) {
  err.clear();
  Banque bq(banque);
  zqclCertificate c;
  if (!bq.b.GetCertificate(id.c_str(), c)) return echec(c, err);
  // On success the result is a bit set, so callers must test for -1 and not for nonzero.
  return c.get_Purposes();
}

int BANQUE_dates_crt(const std::string& banque, const std::string& id, std::string& debut, std::string& fin,
                     std::string& err) {
  err.clear();
  Banque bq(banque);
  zqclCertificate c;
  if (!bq.b.GetCertificate(id.c_str(), c)) return echec(c, err);
  // The dates are handed over in the library's own text form; CRT_date_texte and CRT_date_horodate
  // convert them.
  debut = c.get_StartDate().ToCharPtr();
  fin = c.get_EndDate().ToCharPtr();
  return 0;
}

int BANQUE_nom_crt(const std::string& banque, const std::string& id, std::string& nom, std::string& err) {
  err.clear();
  Banque bq(banque);
  zqclCertificate c;
  if (!bq.b.GetCertificate(id.c_str(), c)) return echec(c, err);
  nom = c.get_Name().ToCharPtr();
  return 0;
}

int BANQUE_nom_emetteur_crt(const std::string& banque, const std::string& id, std::string& nom, std::string& err) {
  err.clear();
  Banque bq(banque);
  zqclCertificate c;
  if (!bq.b.GetCertificate(id.c_str(), c)) return echec(c, err);
  nom = c.get_IssuerName().ToCharPtr();
  return 0;
}

int BANQUE_stocke_crl(const std::string& banque, const std::string& fichier, std::string& id, std::string& err) {
  id.clear();
  err.clear();
  Banque bq(banque);
  zqclCertificateRevocationList l;
  if (!l.Load(fichier.c_str(), enum_dsUndefined)) return echec(l, err);
  // As with certificates, an empty id means the bank refused the list, for instance one whose
  // signature does not match its issuer's key.
  id = bq.b.StoreUpdateCertificateRevocationList(&l).ToCharPtr();
  if (id.empty()) return echec(bq.b, err);
  return 0;
}

int BANQUE_nom_emetteur_crl(const std::string& banque, const std::string& id, std::string& nom, std::string& err) {
  err.clear();
  Banque bq(banque);
  zqclCertificateRevocationList l;
  if (!bq.b.GetCertificateRevocationList(id.c_str(), l)) return echec(l, err);
  nom = l.get_IssuerName().ToCharPtr();
  return 0;
}

int BANQUE_dates_crl(const std::string& banque, const std::string& id, std::string& debut, std::string& fin,
                     std::string& err) {
  err.clear();
  Banque bq(banque);
  zqclCertificateRevocationList l;
  if (!bq.b.GetCertificateRevocationList(id.c_str(), l)) return echec(l, err);
  debut = l.get_StartDate().ToCharPtr();
  fin = l.get_EndDate().ToCharPtr();
  return 0;
}

int BANQUE_stocke_cle(const std::string& banque, const std::string& fichier, const std::string& mot_de_passe,
                      const std::string& id_certificat, std::string& id, std::string& err) {
  id.clear();
  err.clear();
  Banque bq(banque);
  zqclKey k;
  // PEM is tried first, with the password; DER is tried only if that fails, and without one. The
  // error is reported only when both fail.
  if (!k.Load(fichier.c_str(), enum_dsPem, enum_ktPrivate, mot_de_passe.c_str()) &&
      !k.Load(fichier.c_str(), enum_dsAsn1, enum_ktPrivate, nullptr))
    return echec(k, err);
  // After a failed PEM try and a good DER one, the text could only describe an attempt that no
  // longer matters, so it is dropped.
  k.GetError();
  // The bank receives the certificate id along with the key and refuses a private key that does
  // not match that certificate.
  id = bq.b.StoreKey(&k, id_certificat.c_str(), mot_de_passe.c_str()).ToCharPtr();
  if (id.empty()) return echec(bq.b, err);
  return 0;
}

int BANQUE_stocke_cle_publique(const std::string& banque, const std::string& fichier, const std::string& mot_de_passe,
                               std::string& id, std::string& err) {
  id.clear();
  err.clear();
  Banque bq(banque);
  zqclKey k;
  if (!k.Load(fichier.c_str(), enum_dsPem, enum_ktPublic, mot_de_passe.c_str()) &&
      !k.Load(fichier.c_str(), enum_dsAsn1, enum_ktPublic, nullptr))
    return echec(k, err);
  k.GetError();
  std::string cle_id;
  // A public key has no certificate to take its id from, so the id is computed from its modulus.
  // On failure the text was moved into the bank, hence echec on bq.b.
  if (id_cle_publique(fichier, cle_id, bq.b) != 0) return echec(bq.b, err);
  id = bq.b.StoreKey(&k, cle_id.c_str(), mot_de_passe.c_str()).ToCharPtr();
  if (id.empty()) return echec(bq.b, err);
  return 0;
}

// Computes the id that BANQUE_stocke_cle_publique would file the key under, without storing
// anything. The bank object serves only as the context that collects errors.
int CRT_id_cle_publique(const std::string& banque, const std::string& fichier, std::string& id) {
  id.clear();
  Banque bq(banque);
  zqclKey k;
  if (!k.Load(fichier.c_str(), enum_dsPem, enum_ktPublic, "") &&
      !k.Load(fichier.c_str(), enum_dsAsn1, enum_ktPublic, nullptr)) {
    k.GetError();
    return -1;
  }
  int r = id_cle_publique(fichier, id, bq.b);
  bq.b.GetError();
  return r;
}

int BANQUE_supprime_crt(const std::string& banque, const std::string& id, std::string& err) {
  err.clear();
  Banque bq(banque);
  if (!bq.b.RemoveCertificate(id.c_str())) return echec(bq.b, err);
  bq.b.GetError();
  return 0;
}

int BANQUE_supprime_cle(const std::string& banque, const std::string& id, std::string& err) {
  err.clear();
  Banque bq(banque);
  if (!bq.b.RemoveKey(id.c_str())) return echec(bq.b, err);
  bq.b.GetError();
  return 0;
}

int BANQUE_verifie_crt(const std::string& banque, const std::string& id, std::string& err, bool listes) {
  err.clear();
  Banque bq(banque);
  int code = 0;
  const CertificateState etat =
      listes ? bq.b.CheckCertificateStoredCrls(id.c_str(), &code) : bq.b.CheckCertificate(id.c_str(), false, &code);
  // Every state other than enum_csValid becomes -1; the reason is left to the text in err.
  if (etat != enum_csValid) return echec(bq.b, err);
  return 0;
}

int BANQUE_crt_present(const std::string& banque, const std::string& fichier) {
  Banque bq(banque);
  zqclCertificate c;
  if (!c.Load(fichier.c_str())) {
    c.GetError();
    return -1;
  }
  zqclCrypto crypto;
  // The id derived from the file's certificate only finds a candidate in the bank; the comparison
  // below decides.
  zqString id = crypto.MakeDgstHex(c.get_Id());
  zqclCertificate stocke;
  // The whole certificate, not its issuer and serial: a certificate forged
  // with a known issuer and serial is not the one the bank holds.
  bool present = bq.b.GetCertificate(id, stocke) && stocke.get_X509() && c.get_X509() &&
                 X509_cmp(stocke.get_X509(), c.get_X509()) == 0;
  // Absence is an expected answer here, not an error to report, so the text of a failed lookup is
  // dropped.
  bq.b.GetError();
  return present ? 0 : 1;
}

namespace {

// An ASN.1 text that is the address whole (no NUL inside, letter case aside).
bool meme_adresse(const ASN1_STRING* s, const std::string& adresse) {
  if (s == nullptr) return false;
  const std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      static_cast<size_t>(ASN1_STRING_length(s)));
  return v.size() == adresse.size() && strncasecmp(v.data(), adresse.data(), v.size()) == 0;
}

}  // namespace

int CRT_nomme_adresse(const std::string& fichier, const std::string& adresse) {
  zqclCertificate c;
  if (!c.Load(fichier.c_str()) || c.get_X509() == nullptr) {
    c.GetError();
    return -1;
  }
  // Checked after the load, so an unreadable file still gives -1. Without this line an empty name
  // in the certificate would equal an empty address.
  if (adresse.empty()) return 0;
  X509* x = c.get_X509();
  // Read field by field, never from a one-line form that a value holding
  // "/emailAddress=" could fake.
  bool trouve = false;
  // Decodes a new list that must be freed below, or gives null when the extension is absent; the
  // loop tests for null and GENERAL_NAMES_free accepts it.
  auto* noms = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; noms != nullptr && i < sk_GENERAL_NAME_num(noms); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(noms, i);
    // The type is tested first because d is a union: rfc822Name is the valid member only for
    // GEN_EMAIL.
    if (g->type == GEN_EMAIL && meme_adresse(g->d.rfc822Name, adresse)) trouve = true;
  }
  GENERAL_NAMES_free(noms);
  const X509_NAME* sujet = X509_get_subject_name(x);
  for (int nid : {NID_pkcs9_emailAddress, NID_commonName})
    for (int i = X509_NAME_get_index_by_NID(sujet, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(sujet, nid, i))
      if (meme_adresse(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(sujet, i)), adresse)) trouve = true;
  // OpenSSL's error queue belongs to the thread; an entry left by the decoding could be taken for
  // the failure of a later call.
  ERR_clear_error();
  return trouve ? 1 : 0;
}

int BANQUE_crt_perime(const std::string& banque, const std::string& id_ou_fichier, bool par_id, std::string& err) {
  err.clear();
  Banque bq(banque);
  zqclCertificate c;
  if (!charge_crt(bq, id_ou_fichier, par_id, c)) return echec(c, err);
  return c.IsOutDate() ? 1 : 0;
}

int BANQUE_crt_revoque(const std::string& banque, const std::string& id_ou_fichier, const std::string& id_crl,
                       bool par_id, std::string& err) {
  err.clear();
  Banque bq(banque);
  zqclCertificate c;
  if (!charge_crt(bq, id_ou_fichier, par_id, c)) return echec(c, err);
  zqclCertificateRevocationList l;
  if (!bq.b.GetCertificateRevocationList(id_crl.c_str(), l)) {
    // Called only to fill err; its -1 is ignored so that a missing list stays distinct from a
    // certificate that does not load. The certificate is tried first, so if both fail the answer
    // is -1.
    echec(l, err);
    return -2;
  }
  return l.IsCertificateRevoked(&c) ? 1 : 0;
}

int BANQUE_empreinte_crt(const std::string& banque, const std::string& id, std::string& empreinte) {
  empreinte.clear();
  Banque bq(banque);
  zqclCertificate c;
  if (!bq.b.GetCertificate(id.c_str(), c)) {
    c.GetError();
    return -1;
  }
  // 40 hex digits and the NUL. It starts empty so that the copy below reads a valid string even if
  // nothing was written.
  char buf[41] = "";
  int r = c.get_FingerPrint(buf);
  empreinte = buf;
  return r;
}

int CRT_sauve_x509(void* x509, const std::string& fichier) {
  if (!x509) return -1;
  zqclCertificate c;
  // Hands c a duplicate, so the caller's X509 stays its own and is not tied to the lifetime of c.
  c.set_X509(X509_dup(static_cast<X509*>(x509)));
  if (!c.Save(fichier.c_str(), enum_dsPem)) {
    c.GetError();
    return -1;
  }
  return 0;
}

int CRT_charge_cle_privee(SSL_CTX* ctx, const std::string& fichier, const std::string& mot_de_passe) {
  if (!ctx) return 0;
  zqclKey k;
  if (!k.Load(fichier.c_str(), enum_dsUndefined, enum_ktPrivate, mot_de_passe.c_str())) {
    k.GetError();
    return 0;
  }
  // The context takes its own reference to the key, so it remains usable after k is destroyed on
  // return.
  return SSL_CTX_use_PrivateKey(ctx, k.get_Key());
}

int CRT_date_texte(const std::string& date, std::string& texte) { return date_vers(date, texte, false); }
int CRT_date_horodate(const std::string& date, std::string& horodate) { return date_vers(date, horodate, true); }

// The token's signing certificate through the PKCS#11 layer of the common
// library.
#include "jeton.h"

#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "pkcs11.h"

namespace php_zqcl {

namespace {

// C_Initialize done: C_Finalize and the module unloaded at the end.
struct Cryptoki {
  // Stays null until C_Initialize has succeeded, so a session that fails earlier unloads the
  // module without calling C_Finalize on it.
  const FonctionsPkcs11* f = nullptr;
  ~Cryptoki() {
    if (f) f->C_Finalize(nullptr);
    // Comes after C_Finalize because the function table belongs to the module being unloaded.
    P11_delie();
  }
};

// Runs travail(functions, session) in a whole session: the result codes of
// certificat_jeton for the session steps, travail's own after.
template <typename F>
int en_session(const std::string& pin, unsigned long slot, const std::string& module, F travail) {
  const int lien = P11_lie(module);
  // Returns before c exists, so P11_delie is not called for a module that was never loaded. From
  // the next line on, every return goes through the destructor of c.
  if (lien == P11_CHARGEMENT) return -4;
  Cryptoki c;
  if (lien != P11_OK) return -1;
  const FonctionsPkcs11* f = P11_fonctions();
  const CK_RV init = f->C_Initialize(nullptr);
  if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) return -1;
  c.f = f;
  CK_SLOT_ID s = slot;
  // Slot 0 stands for the first entry of the list: with slots 5 and 7 present, 0 opens slot 5.
  // Another number is used as given, without being looked up in the list.
  if (s == 0) {
    std::vector<CK_SLOT_ID> slots;
    if (P11_slots(slots) != CKR_OK) return -1;
    if (slots.empty()) return -3;
    s = slots[0];
  }
  // Declared after c, so it is destroyed first, while the module is still initialised and loaded.
  // Keep this order.
  SessionPkcs11 session;
  if (session.ouvre(s) != CKR_OK) return -3;
  // An empty PIN skips the login, and travail then sees what the token shows without one.
  if (!pin.empty()) {
    const CK_RV rv = f->C_Login(session.h(), CKU_USER,
                                reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return -2;
  }
  return travail(session.h());
}

}  // namespace

// Goes from the key to its certificate: finds the RSA private key, reads its CKA_ID, then takes a
// certificate that carries the same identifier. der is emptied first, so a session that fails
// leaves no bytes from an earlier call.
int certificat_jeton(const std::string& pin, unsigned long slot, const std::string& module, std::string& der) {
  der.clear();
  return en_session(pin, slot, module, [&](CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS classe_cle = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ATTRIBUTE modele_cle[] = {{CKA_CLASS, &classe_cle, sizeof classe_cle}, {CKA_KEY_TYPE, &rsa, sizeof rsa}};
    // Up to two handles are asked for, which is enough to tell one key from several.
    std::vector<CK_OBJECT_HANDLE> cles;
    // Exactly one RSA private key: with several, which certificate signs is
    // not known.
    if (P11_cherche(h, modele_cle, 2, cles, 2) != CKR_OK || cles.size() != 1) return -1;
    std::string id;
    // An identifier of 63 bytes is accepted; one of 64 gives -1.
    if (P11_attribut(h, cles[0], CKA_ID, id) != CKR_OK || id.size() > 63) return -1;
    CK_OBJECT_CLASS classe_cert = CKO_CERTIFICATE;
    CK_BBOOL vrai = CK_TRUE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // The template holds pointers to these locals and to the bytes of id, so they must stay alive
    // and unchanged until the search returns.
    CK_ATTRIBUTE modele_cert[] = {{CKA_CLASS, &classe_cert, sizeof classe_cert},
                                  {CKA_TOKEN, &vrai, sizeof vrai},
                                  {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                  {CKA_ID, id.data(), id.size()}};
    std::vector<CK_OBJECT_HANDLE> certs;
    if (P11_cherche(h, modele_cert, 4, certs, 1) != CKR_OK || certs.empty() ||
        P11_attribut(h, certs[0], CKA_VALUE, der) != CKR_OK || der.empty())
      return -1;
    return 0;
  });
}

// On -1, ders can already hold the certificates read before the failure, so look at the result
// before using the list.
int certificats_jeton(const std::string& pin, unsigned long slot, const std::string& module,
                      std::vector<std::string>& ders) {
  ders.clear();
  return en_session(pin, slot, module, [&](CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS classe = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE modele[] = {{CKA_CLASS, &classe, sizeof classe}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
    std::vector<CK_OBJECT_HANDLE> certs;
    if (P11_cherche(h, modele, 2, certs, 256) != CKR_OK) return -1;
    for (CK_OBJECT_HANDLE o : certs) {
      std::string der;
      if (P11_attribut(h, o, CKA_VALUE, der) != CKR_OK) return -1;
      ders.push_back(std::move(der));
    }
    return 0;
  });
}

bool noms_communs(const std::string& der, std::string& sujet, std::string& emetteur) {
  // d2i_X509 moves the pointer it is given, hence this separate copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!x) return false;
  auto cn = [](const X509_NAME* nom, std::string& out) {
    // Starting from -1 finds the first common name; a name with several gives that one.
    const int i = X509_NAME_get_index_by_NID(nom, NID_commonName, -1);
    if (i < 0) return false;
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nom, i));
    // The bytes are copied as encoded in the certificate, with no conversion to one character set.
    out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v)));
    return true;
  };
  // A subject without a common name stops here and leaves emetteur untouched. A missing issuer
  // name also gives false, but sujet is then already filled.
  return cn(X509_get_subject_name(x.get()), sujet) && cn(X509_get_issuer_name(x.get()), emetteur);
}

}  // namespace php_zqcl

#include "usbpad.h"

#include <openssl/x509.h>

#include <cstdio>
#include <set>
#include <vector>

#include "pkcs11.h"
#include "zqCryptoApi.h"

namespace {

void diagnostic(const char* fonction, CK_RV rv) {
  std::fprintf(stderr, "\n%s:%d %s() exited with Cryptoki error 0x%08lX: \n", __FILE__, __LINE__, fonction,
               static_cast<unsigned long>(rv));
}

// One whole token session: loaded, initialised, slot chosen, session open
// and logged in; closed, finalised and unloaded at the end.
class SessionJeton {
 public:
  SessionJeton() = default;
  SessionJeton(const SessionJeton&) = delete;
  SessionJeton& operator=(const SessionJeton&) = delete;
  ~SessionJeton() {
    session_.ferme();
    if (initialise_) P11_fonctions()->C_Finalize(nullptr);
    if (lie_) P11_delie();
  }

  int ouvre(const std::string& module, CK_SLOT_ID slot, const std::string& pin) {
    std::string detail;
    const int lien = P11_lie(module, &detail);
    if (lien == P11_CHARGEMENT) {
      std::fprintf(stderr, "DLOPEN Error\n");
      return USBPAD_MODULE;
    }
    if (lien != P11_OK) {
      std::fprintf(stderr, "%s Error\n", detail.c_str());
      return USBPAD_ERREUR;
    }
    lie_ = true;
    const FonctionsPkcs11* f = P11_fonctions();
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK) {
      diagnostic("C_Initialize", rv);
      return USBPAD_ERREUR;
    }
    initialise_ = true;
    if (slot == 0) {
      CK_ULONG n = 0;
      rv = f->C_GetSlotList(CK_FALSE, nullptr, &n);
      if (rv != CKR_OK) {
        diagnostic("C_GetSlotList", rv);
        return USBPAD_ERREUR;
      }
      std::fprintf(stderr, "Nb slot found: %lu\n", static_cast<unsigned long>(n));
      std::vector<CK_SLOT_ID> slots(n);
      if (n > 0) {
        rv = f->C_GetSlotList(CK_FALSE, slots.data(), &n);
        if (rv != CKR_OK) {
          diagnostic("C_GetSlotList", rv);
          return USBPAD_ERREUR;
        }
        slots.resize(n);
      }
      if (slots.empty()) {
        std::fprintf(stderr, "No slot found\n");
        return USBPAD_SLOT;
      }
      slot = slots.front();
      std::fprintf(stderr, "using slot: %lu\n", static_cast<unsigned long>(slot));
    }
    rv = session_.ouvre(slot);
    if (rv != CKR_OK) {
      diagnostic("C_OpenSession", rv);
      return USBPAD_SLOT;
    }
    if (!pin.empty()) {
      rv = f->C_Login(session_.h(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                      pin.size());
      if (rv != CKR_OK) {
        diagnostic("C_Login", rv);
        return USBPAD_LOGIN;
      }
    }
    return USBPAD_OK;
  }

  CK_SESSION_HANDLE h() const { return session_.h(); }

 private:
  bool lie_ = false;
  bool initialise_ = false;
  SessionPkcs11 session_;
};

bool ecrit(const std::string& fichier, const std::string& octets) {
  std::FILE* f = std::fopen(fichier.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "Error: Could not open %s\n", fichier.c_str());
    return false;
  }
  const bool ok = std::fwrite(octets.data(), 1, octets.size(), f) == octets.size();
  return std::fclose(f) == 0 && ok;
}

// The certificate of the token's one RSA private key, or 0.
CK_OBJECT_HANDLE certificat_signature(CK_SESSION_HANDLE s) {
  CK_OBJECT_CLASS classe_cle = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type_cle = CKK_RSA;
  CK_ATTRIBUTE modele_cle[] = {{CKA_CLASS, &classe_cle, sizeof classe_cle},
                               {CKA_KEY_TYPE, &type_cle, sizeof type_cle}};
  std::vector<CK_OBJECT_HANDLE> cles;
  CK_RV rv = P11_cherche(s, modele_cle, 2, cles, 2);
  if (rv != CKR_OK) {
    diagnostic("C_FindObjects", rv);
    return 0;
  }
  if (cles.size() != 1) {
    std::fprintf(stderr, "Error: No keys found in token.\n");
    return 0;
  }
  std::string id;
  rv = P11_attribut(s, cles[0], CKA_ID, id);
  if (rv != CKR_OK || id.size() > 63) {
    diagnostic("C_GetAttributeValue", rv);
    return 0;
  }
  CK_OBJECT_CLASS classe = CKO_CERTIFICATE;
  CK_BBOOL vrai = CK_TRUE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE modele[] = {{CKA_CLASS, &classe, sizeof classe},
                           {CKA_TOKEN, &vrai, sizeof vrai},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_ID, id.data(), id.size()}};
  std::vector<CK_OBJECT_HANDLE> certs;
  rv = P11_cherche(s, modele, 4, certs, 1);
  if (rv != CKR_OK) {
    diagnostic("C_FindObjects", rv);
    return 0;
  }
  return certs.empty() ? 0 : certs[0];
}

// The token's X.509 certificates in the module's order.
CK_RV certificats(CK_SESSION_HANDLE s, std::vector<CK_OBJECT_HANDLE>& objets) {
  CK_OBJECT_CLASS classe = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE modele[] = {{CKA_CLASS, &classe, sizeof classe}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
  const CK_RV rv = P11_cherche(s, modele, 2, objets, 4096);
  if (rv != CKR_OK) diagnostic("C_FindObjects", rv);
  return rv;
}

// Common names of a certificate's subject and issuer, from its attributes
// or, when the module leaves them out, from its DER value.
bool noms(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, std::string& sujet, std::string& emetteur) {
  std::string brut_sujet, brut_emetteur;
  if (P11_attribut(s, o, CKA_SUBJECT, brut_sujet) == CKR_OK && !brut_sujet.empty() &&
      P11_attribut(s, o, CKA_ISSUER, brut_emetteur) == CKR_OK && !brut_emetteur.empty()) {
    return usbPad_nom_commun(reinterpret_cast<const unsigned char*>(brut_sujet.data()), brut_sujet.size(), sujet) == 1 &&
           usbPad_nom_commun(reinterpret_cast<const unsigned char*>(brut_emetteur.data()), brut_emetteur.size(),
                             emetteur) == 1;
  }
  std::string der;
  if (P11_attribut(s, o, CKA_VALUE, der) != CKR_OK) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return false;
  auto nom = [](const X509_NAME* n, std::string& t) {
    unsigned char* d = nullptr;
    const int l = i2d_X509_NAME(n, &d);
    const int r = l > 0 ? usbPad_nom_commun(d, static_cast<std::size_t>(l), t) : -1;
    OPENSSL_free(d);
    return r == 1;
  };
  const bool ok = nom(X509_get_subject_name(x), sujet) && nom(X509_get_issuer_name(x), emetteur);
  X509_free(x);
  return ok;
}

int exporte_valeur(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, const std::string& fichier) {
  std::string der;
  const CK_RV rv = P11_attribut(s, o, CKA_VALUE, der);
  if (rv != CKR_OK) {
    diagnostic("C_GetAttributeValue", rv);
    return USBPAD_ERREUR;
  }
  return ecrit(fichier, der) ? USBPAD_OK : USBPAD_ERREUR;
}

// DER file to PEM file through the crypto library.
bool en_pem(const std::string& der, const std::string& pem) {
  CryptoParams p{};
  p.CertificatePath = ToStr(der.c_str());
  const int ok = Save_cert_to_PEM(&p, pem.c_str());
  CryptoParamsClear(&p);
  return ok == 1;
}

// The first self-signed certificate of the token: 1 found, 0 none, or
// USBPAD_ERREUR.
int cherche_racine(CK_SESSION_HANDLE s, std::string& sujet, std::string& emetteur, CK_OBJECT_HANDLE& objet) {
  std::vector<CK_OBJECT_HANDLE> certs;
  if (certificats(s, certs) != CKR_OK || certs.empty()) return USBPAD_ERREUR;
  for (const CK_OBJECT_HANDLE o : certs) {
    std::string su, e;
    if (noms(s, o, su, e) && su == e) {
      sujet = su;
      emetteur = e;
      objet = o;
      return 1;
    }
  }
  return 0;
}

// The first certificate issued by nom (not nom itself): 1 found, 0 none, or
// USBPAD_ERREUR.
int cherche_suivant(CK_SESSION_HANDLE s, const std::string& nom, std::string& sujet, CK_OBJECT_HANDLE& objet) {
  std::vector<CK_OBJECT_HANDLE> certs;
  if (certificats(s, certs) != CKR_OK || certs.empty()) return USBPAD_ERREUR;
  for (const CK_OBJECT_HANDLE o : certs) {
    std::string su, e;
    if (noms(s, o, su, e) && e == nom && su != nom) {
      sujet = su;
      objet = o;
      return 1;
    }
  }
  return 0;
}

int retour(int resultat) { return resultat < 0 && resultat >= -4 ? -resultat : 1; }

// A file of the folder; an empty folder is the current one (never "/").
std::string dans(const std::string& dossier, const std::string& nom) {
  if (dossier.empty()) return nom;
  return dossier.back() == '/' ? dossier + nom : dossier + "/" + nom;
}

}  // namespace

int usbPad_nom_commun(const unsigned char* der, std::size_t longueur, std::string& texte) {
  texte.clear();
  if (der == nullptr || longueur == 0) return -1;
  const unsigned char* p = der;
  X509_NAME* nom = d2i_X509_NAME(nullptr, &p, static_cast<long>(longueur));
  if (nom == nullptr) return -1;
  const int n = X509_NAME_get_text_by_NID(nom, NID_commonName, nullptr, 0);
  int r = -1;
  if (n >= 0) {
    std::vector<char> tampon(static_cast<std::size_t>(n) + 1, '\0');
    if (X509_NAME_get_text_by_NID(nom, NID_commonName, tampon.data(), n + 1) == n) {
      texte.assign(tampon.data(), static_cast<std::size_t>(n));
      r = 1;
    }
  }
  X509_NAME_free(nom);
  return r;
}

int usbPad_exporte_certificat(const std::string& pin, CK_SLOT_ID slot, const std::string& fichier,
                              const std::string& module) {
  SessionJeton j;
  if (const int rc = j.ouvre(module, slot, pin); rc != USBPAD_OK) return rc;
  const CK_OBJECT_HANDLE cert = certificat_signature(j.h());
  if (cert == 0) return USBPAD_ERREUR;
  return exporte_valeur(j.h(), cert, fichier);
}

int usbPad_noms_certificat(const std::string& pin, CK_SLOT_ID slot, std::string& sujet, std::string& emetteur,
                           const std::string& module) {
  sujet.clear();
  emetteur.clear();
  SessionJeton j;
  if (j.ouvre(module, slot, pin) != USBPAD_OK) return USBPAD_ERREUR;
  const CK_OBJECT_HANDLE cert = certificat_signature(j.h());
  if (cert == 0 || !noms(j.h(), cert, sujet, emetteur)) {
    sujet.clear();
    emetteur.clear();
    return USBPAD_ERREUR;
  }
  return USBPAD_OK;
}

int usbPad_cherche_racine(const std::string& pin, CK_SLOT_ID slot, std::string& sujet, std::string& emetteur,
                          CK_OBJECT_HANDLE& objet, const std::string& module) {
  sujet.clear();
  emetteur.clear();
  objet = 0;
  SessionJeton j;
  if (const int rc = j.ouvre(module, slot, pin); rc != USBPAD_OK) return rc;
  return cherche_racine(j.h(), sujet, emetteur, objet);
}

int usbPad_cherche_suivant(const std::string& pin, CK_SLOT_ID slot, const std::string& nom, std::string& sujet,
                           CK_OBJECT_HANDLE& objet, const std::string& module) {
  sujet.clear();
  objet = 0;
  SessionJeton j;
  if (j.ouvre(module, slot, pin) != USBPAD_OK) return USBPAD_ERREUR;
  return cherche_suivant(j.h(), nom, sujet, objet);
}

int usbPad_exporte_objet(const std::string& pin, CK_SLOT_ID slot, const std::string& fichier, CK_OBJECT_HANDLE objet,
                         const std::string& module) {
  SessionJeton j;
  if (j.ouvre(module, slot, pin) != USBPAD_OK) return USBPAD_ERREUR;
  std::vector<CK_OBJECT_HANDLE> certs;
  if (certificats(j.h(), certs) != CKR_OK) return USBPAD_ERREUR;
  for (const CK_OBJECT_HANDLE o : certs)
    if (o == objet) return exporte_valeur(j.h(), o, fichier) == USBPAD_OK ? USBPAD_OK : USBPAD_ERREUR;
  return USBPAD_ERREUR;
}

int usbPad_extrait_certificat_ts(const std::string& fichier_pem, const std::string& travail,
                                 const std::string& pin, CK_SLOT_ID slot, const std::string& module) {
  const std::string der = dans(travail, "cert_DER_TS.tmp");
  const int rc = usbPad_exporte_certificat(pin, slot, der, module);
  if (rc != USBPAD_OK) {
    std::remove(der.c_str());
    return retour(rc);
  }
  const bool ok = en_pem(der, fichier_pem);
  std::remove(der.c_str());
  return ok ? 0 : 1;
}

int usbPad_extrait_racine(const std::string& dossier, const std::string& travail, const std::string& pin,
                          CK_SLOT_ID slot, const std::string& module) {
  // One session for the whole walk: an object handle means nothing in
  // another session (a module may number its objects anew at each
  // initialisation).
  SessionJeton j;
  if (const int rc = j.ouvre(module, slot, pin); rc != USBPAD_OK) return retour(rc);
  std::string sujet, emetteur;
  CK_OBJECT_HANDLE objet = 0;
  const int trouve = cherche_racine(j.h(), sujet, emetteur, objet);
  if (trouve == 0) return 5;
  if (trouve < 0) return retour(trouve);
  const std::string der = dans(travail, "cert_DER_TS.tmp");
  // Each certificate once: two certificates that name each other as
  // issuer would otherwise be walked forever.
  std::set<CK_OBJECT_HANDLE> vus;
  int resultat = 0;
  for (int numero = 1;; ++numero) {
    vus.insert(objet);
    char nom[32];
    std::snprintf(nom, sizeof nom, "CERT_CA_%i.pem", numero);
    if (exporte_valeur(j.h(), objet, der) != USBPAD_OK || !en_pem(der, dans(dossier, nom))) {
      resultat = 1;
      break;
    }
    std::string suivant;
    const int trouve_suivant = cherche_suivant(j.h(), sujet, suivant, objet);
    // A token that fails in the walk leaves the chain cut short: not done.
    if (trouve_suivant < 0) {
      resultat = 1;
      break;
    }
    if (trouve_suivant != 1 || vus.count(objet) != 0) break;
    sujet = suivant;
  }
  std::remove(der.c_str());
  return resultat;
}

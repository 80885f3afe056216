// PKCS#11 token signing (A005 by the token, CKM_SHA256_RSA_PKCS), the
// enumeration of the token's signature certificates and the token report.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ebx_fonctions.h"
#include "ebx_interne.h"
#include "pkcs11.h"
#include "xml.h"
#include "zqCryptoApi.h"

using namespace ebx;

namespace {

// The bytes an A005 signature leaves out (CR, LF and Ctrl-Z) taken out in
// place, in one pass over the raw bytes (a whole file to sign may be large).
void sans_fins_de_ligne(std::string& s) {
  char* const debut = s.data();
  const char* lu = debut;
  const char* const fin = debut + s.size();
  char* ecrit = debut;
  for (; lu != fin; ++lu) {
    const char c = *lu;
    if (c != 13 && c != 10 && c != 26) *ecrit++ = c;
  }
  s.resize(static_cast<std::size_t>(ecrit - debut));
}

int erreur_jeton(CK_RV rv) {
  if (rv == CKR_OK) return 0;
  if (rv == CKR_PIN_INCORRECT) return EBXE_PKCS11_WRONG_PIN;
  if (rv == CKR_PIN_LOCKED) return EBXE_PKCS11_PIN_LOCKED;
  return EBXE_PKCS11_GENERIC;
}

// Module bound and initialised for one operation; finalised at the end.
class Cadre {
 public:
  bool ouvre(const std::string& module) {
    std::string detail;
    const int rc = P11_lie(module, &detail);
    if (rc == P11_CHARGEMENT) {
      trace(T_ERREUR, "DLOPEN(%s)", module.c_str());
      ebxSetLastError(EBXE_PKCS11_LIB);
      return false;
    }
    if (rc != P11_OK) {
      trace(T_ERREUR, "DLSYM() failed");
      ebxSetLastError(EBXE_PKCS11_GENERIC);
      return false;
    }
    f_ = P11_fonctions();
    const CK_RV rv = f_->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      trace(T_ERREUR, "pC_Initialize() err=%lx", rv);
      ebxSetLastError(EBXE_PKCS11_GENERIC);
      return false;
    }
    init_ = true;
    return true;
  }
  ~Cadre() {
    session.ferme();
    if (init_) {
      const CK_RV rv = f_->C_Finalize(nullptr);
      if (rv != CKR_OK) trace(T_ERREUR, "pC_Finalize() err=%lx", rv);
    }
  }
  const FonctionsPkcs11* f() const { return f_; }
  SessionPkcs11 session;

 private:
  const FonctionsPkcs11* f_ = nullptr;
  bool init_ = false;
};

std::string hex(const std::string& octets) {
  static const char* h = "0123456789abcdef";
  std::string r;
  for (unsigned char c : octets) {
    r += h[c >> 4];
    r += h[c & 15];
  }
  return r;
}

std::string sha1_hex(const std::string& der) {
  CryptoParams p{};
  p.InData = ToStrm(der.data(), static_cast<int>(der.size()));
  p.DigestType = 256;     // SHA-1
  p.DataEncoding = 2;     // binary
  std::string r;
  if (Digest(&p) == 1 && p.OutData.data) r = hex(std::string(p.OutData.data, static_cast<std::size_t>(p.OutData.len)));
  CryptoParamsClear(&p);
  return r;
}

// Certificates of a session.
std::vector<CK_OBJECT_HANDLE> certificats(CK_SESSION_HANDLE s) {
  CK_OBJECT_CLASS classe = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE modele[] = {{CKA_CLASS, &classe, sizeof classe}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
  std::vector<CK_OBJECT_HANDLE> o;
  const CK_RV rv = P11_cherche(s, modele, 2, o, 64);
  if (rv != CKR_OK) trace(T_ERREUR, "pC_FindObjects() err=%lx", rv);
  return o;
}

// The private key of the certificate named by its key: session left open
// (logged in) on its slot.
bool cle_privee(Cadre& c, const std::string& pin, const std::string& cle_certificat, CK_OBJECT_HANDLE& cle) {
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = P11_slots(slots);
  if (rv != CKR_OK) {
    trace(T_ERREUR, "pC_GetSlotList() err=%lx", rv);
    ebxSetLastError(erreur_jeton(rv));
    return false;
  }
  if (slots.empty()) {
    trace(T_AVERT, "No slot found!");
    ebxSetLastError(EBXE_PKCS11_OBJ_NOT_FOUND);
    return false;
  }
  for (CK_SLOT_ID slot : slots) {
    if ((rv = c.session.ouvre(slot)) != CKR_OK) {
      trace(T_ERREUR, "pC_OpenSession() err=%lx", rv);
      ebxSetLastError(erreur_jeton(rv));
      return false;
    }
    const auto certs = certificats(c.session.h());
    if (certs.empty()) {
      trace(T_AVERT, "No certificate found!");
      ebxSetLastError(EBXE_PKCS11_OBJ_NOT_FOUND);
      continue;
    }
    std::string id;
    bool trouve = false;
    for (CK_OBJECT_HANDLE o : certs) {
      std::string der;
      if (P11_attribut(c.session.h(), o, CKA_VALUE, der) != CKR_OK) continue;
      if (sha1_hex(der) != cle_certificat) continue;
      if (P11_attribut(c.session.h(), o, CKA_ID, id) != CKR_OK || id.size() > 256) {
        trace(T_ERREUR, "ID buffer too short");
        ebxSetLastError(EBXE_PKCS11_GENERIC);
        return false;
      }
      trouve = true;
      break;
    }
    if (!trouve) continue;
    c.session.ouvre(slot);
    if (!pin.empty()) {
      rv = c.f()->C_Login(c.session.h(), CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                          pin.size());
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        trace(T_ERREUR, "pC_Login() err=%lx", rv);
        ebxSetLastError(erreur_jeton(rv));
        return false;
      }
    }
    CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_ATTRIBUTE modele[] = {{CKA_CLASS, &classe, sizeof classe},
                             {CKA_KEY_TYPE, &type, sizeof type},
                             {CKA_ID, id.data(), id.size()}};
    std::vector<CK_OBJECT_HANDLE> cles;
    rv = P11_cherche(c.session.h(), modele, 3, cles, 4);
    if (rv != CKR_OK) {
      trace(T_ERREUR, "pC_FindObjects() err=%lx", rv);
      ebxSetLastError(erreur_jeton(rv));
      return false;
    }
    if (cles.empty()) {
      trace(T_AVERT, "No priv keys found in token.");
      ebxSetLastError(EBXE_PKCS11_OBJ_NOT_FOUND);
      return false;
    }
    if (cles.size() > 1) {
      trace(T_ERREUR, "multiple private keys!");
      ebxSetLastError(EBXE_PKCS11_OBJ_NOT_FOUND);
      return false;
    }
    cle = cles[0];
    return true;
  }
  if (erreur().derniere == 0) ebxSetLastError(EBXE_PKCS11_OBJ_NOT_FOUND);
  return false;
}

struct EntreeCertif {
  std::string cle, nom;
};
std::unique_ptr<std::vector<EntreeCertif>>& table_certifs() {
  static std::unique_ptr<std::vector<EntreeCertif>> t;
  return t;
}
std::size_t& position_certifs() {
  static std::size_t p = 0;
  return p;
}

bool param(const char* v, const char* nom) {
  if (!CheckStringParam(260, v, nom) || !*v || std::strlen(v) > 260) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

ZQEBICS_API int EBXSign(const char* module_pkcs11, const char* pin, const char* cle_certificat, const char* donnees,
                        int longueur, char* signature, int taille) {
  reinitialise_erreur();
  trace(T_INFO, "EBXSign('%s','%s','%s',%x,%x,%x,%x)", module_pkcs11 ? module_pkcs11 : "",
        pin && *pin ? "<non affiche>" : "", cle_certificat ? cle_certificat : "", 0u, static_cast<unsigned>(longueur),
        0u, static_cast<unsigned>(taille));
  if (!param(module_pkcs11, "PKCS11") || !param(pin, "PIN") || !param(cle_certificat, "CertificatKey") ||
      std::strlen(cle_certificat) != 40 || !donnees || longueur < 0 || !signature) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    trace(T_ERREUR, "EBXSign() failed");
    return -1;
  }
  if (taille < 256) {
    ebxSetLastError(EBXE_BUFFER_TOO_SMALL);
    trace(T_ERREUR, "EBXSign() failed");
    return -1;
  }
  std::memset(signature, 0, static_cast<std::size_t>(taille));
  std::string copie(donnees, static_cast<std::size_t>(longueur));
  sans_fins_de_ligne(copie);
  Cadre c;
  CK_OBJECT_HANDLE cle = 0;
  if (!c.ouvre(module_pkcs11) || !cle_privee(c, pin, cle_certificat, cle)) {
    trace(T_ERREUR, "EBXSign() failed");
    echec_par_defaut();
    return -1;
  }
  CK_MECHANISM mecanisme{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_RV rv = c.f()->C_SignInit(c.session.h(), &mecanisme, cle);
  if (rv != CKR_OK) {
    trace(T_ERREUR, "pC_SignInit() err=%lx", rv);
    ebxSetLastError(erreur_jeton(rv));
    trace(T_ERREUR, "EBXSign() failed");
    return -1;
  }
  CK_ULONG n = static_cast<CK_ULONG>(taille);
  rv = c.f()->C_Sign(c.session.h(), reinterpret_cast<CK_BYTE*>(copie.data()), copie.size(),
                     reinterpret_cast<CK_BYTE*>(signature), &n);
  if (rv != CKR_OK) {
    trace(T_ERREUR, "pC_Sign() err=%lx len=%d", rv, static_cast<int>(n));
    ebxSetLastError(erreur_jeton(rv));
    trace(T_ERREUR, "EBXSign() failed");
    return -1;
  }
  trace(T_INFO, "signature=%s", hex(std::string(signature, n)).c_str());
  return 0;
}

namespace ebx {

int sign_file_TS(const std::string& module, const std::string& pin, const std::string& cle_certificat,
                 const std::string& entree, const std::string& sortie) {
  std::string donnees;
  if (!lit_fichier(entree, donnees)) {
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  char signature[256];
  if (EBXSign(module.c_str(), pin.c_str(), cle_certificat.c_str(), donnees.data(), static_cast<int>(donnees.size()),
              signature, sizeof signature) != 0)
    return -1;
  if (!ecrit_fichier(sortie, std::string(signature, sizeof signature))) {
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  return 0;
}

}  // namespace ebx

namespace {

// The module of the EBICS-TS operations: the configured one, else the
// token maker's default name.
std::string module_ts() { return etat().g_PKCS11Lib.empty() ? "gclib.dll" : etat().g_PKCS11Lib; }

// Session on the given slot, or on the first slot with a token (-1),
// logged in when a PIN is given.
bool session_ts(Cadre& c, int slot, const std::string& pin) {
  if (!c.ouvre(module_ts())) return false;
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = P11_slots(slots);
  trace(T_INFO, "Slot count = %d", static_cast<int>(slots.size()));
  if (rv != CKR_OK || slots.empty()) {
    trace(T_AVERT, "No slot found!");
    ebxSetLastError(rv != CKR_OK ? erreur_jeton(rv) : EBXE_PKCS11_OBJ_NOT_FOUND);
    return false;
  }
  const CK_SLOT_ID s = slot < 0 ? slots[0] : static_cast<CK_SLOT_ID>(slot);
  trace(T_INFO, "Try to use slot #%d", static_cast<int>(s));
  if ((rv = c.session.ouvre(s)) != CKR_OK) {
    trace(T_ERREUR, "pC_OpenSession() err=%lx", rv);
    ebxSetLastError(erreur_jeton(rv));
    return false;
  }
  if (!pin.empty()) {
    rv = c.f()->C_Login(c.session.h(), CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                        pin.size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
      trace(T_ERREUR, "pC_Login() err=%lx", rv);
      ebxSetLastError(erreur_jeton(rv));
      return false;
    }
  }
  return true;
}

// The token's one RSA private key.
bool seule_cle(Cadre& c, CK_OBJECT_HANDLE& cle) {
  CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_ATTRIBUTE modele[] = {{CKA_CLASS, &classe, sizeof classe}, {CKA_KEY_TYPE, &type, sizeof type}};
  std::vector<CK_OBJECT_HANDLE> cles;
  const CK_RV rv = P11_cherche(c.session.h(), modele, 2, cles, 1);
  if (rv != CKR_OK || cles.empty()) {
    trace(T_AVERT, "No keys found in token.");
    ebxSetLastError(rv != CKR_OK ? erreur_jeton(rv) : EBXE_PKCS11_OBJ_NOT_FOUND);
    return false;
  }
  cle = cles[0];
  return true;
}

std::string sujet_der(const std::string& fichier) {
  CryptoParams p{};
  p.CertificatePath = ToStr(fichier.c_str());
  std::string nom;
  if (GetCertInfos(&p) == 0 && p.Name.data) nom = p.Name.data;
  CryptoParamsClear(&p);
  return nom;
}

}  // namespace

namespace ebx {

int token_sign_file(const std::string& entree, const std::string& sortie, const std::string& pin, int slot) {
  Cadre c;
  CK_OBJECT_HANDLE cle = 0;
  if (!session_ts(c, slot, pin) || !seule_cle(c, cle)) return -1;
  std::string donnees;
  if (!lit_fichier(entree, donnees)) {
    trace(T_ERREUR, "Could not open %s", entree.c_str());
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  CK_MECHANISM mecanisme{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_RV rv = c.f()->C_SignInit(c.session.h(), &mecanisme, cle);
  if (rv != CKR_OK) {
    trace(T_ERREUR, "pC_SignInit() err=%lx", rv);
    ebxSetLastError(erreur_jeton(rv));
    return -1;
  }
  unsigned char signature[256];
  CK_ULONG n = sizeof signature;
  rv = c.f()->C_Sign(c.session.h(), reinterpret_cast<CK_BYTE*>(donnees.data()), donnees.size(), signature, &n);
  if (rv != CKR_OK) {
    trace(T_ERREUR, "pC_Sign() err=%lx len=%d", rv, static_cast<int>(n));
    ebxSetLastError(erreur_jeton(rv));
    return -1;
  }
  if (!ecrit_fichier(sortie, std::string(reinterpret_cast<char*>(signature), n))) {
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  return 0;
}

int token_certificate_to_file(const std::string& pin, int slot, const std::string& sortie) {
  Cadre c;
  CK_OBJECT_HANDLE cle = 0;
  if (!session_ts(c, slot, pin)) return -1;
  if (!seule_cle(c, cle)) {
    trace(T_AVERT, "No key found");
    return -1;
  }
  std::string id;
  if (P11_attribut(c.session.h(), cle, CKA_ID, id) != CKR_OK || id.size() > 63) {
    ebxSetLastError(EBXE_PKCS11_GENERIC);
    return -1;
  }
  CK_OBJECT_CLASS classe = CKO_CERTIFICATE;
  CK_BBOOL vrai = CK_TRUE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE modele[] = {{CKA_CLASS, &classe, sizeof classe},
                           {CKA_TOKEN, &vrai, sizeof vrai},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_ID, id.data(), id.size()}};
  std::vector<CK_OBJECT_HANDLE> certs;
  std::string der;
  if (P11_cherche(c.session.h(), modele, 4, certs, 1) != CKR_OK || certs.empty() ||
      P11_attribut(c.session.h(), certs[0], CKA_VALUE, der) != CKR_OK) {
    trace(T_AVERT, "No certificate found!");
    ebxSetLastError(EBXE_PKCS11_OBJ_NOT_FOUND);
    return -1;
  }
  if (!ecrit_fichier(sortie, der)) {
    trace(T_ERREUR, "Could not create '%s'", sortie.c_str());
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  return 0;
}

int certificate_to_file_by_name(const std::string& module, const std::string& nom, const std::string& sortie) {
  Cadre c;
  if (!c.ouvre(module)) return -1;
  std::vector<CK_SLOT_ID> slots;
  if (P11_slots(slots) != CKR_OK) {
    ebxSetLastError(EBXE_PKCS11_GENERIC);
    return -1;
  }
  for (CK_SLOT_ID slot : slots) {
    trace(T_INFO, "Slot found : %d", static_cast<int>(slot));
    if (c.session.ouvre(slot) != CKR_OK) continue;
    const auto certs = certificats(c.session.h());
    for (std::size_t i = 0; i < certs.size(); ++i) {
      trace(T_INFO, "Obj found : %d", static_cast<int>(i));
      std::string der;
      if (P11_attribut(c.session.h(), certs[i], CKA_VALUE, der) != CKR_OK) continue;
      if (!ecrit_fichier(sortie, der)) {
        trace(T_ERREUR, "Write error");
        ebxSetLastError(EBXE_IO_ERROR);
        return -1;
      }
      const std::string sujet = sujet_der(sortie);
      trace(T_INFO, "certif name='%s'", sujet.c_str());
      if (sujet.find(nom) != std::string::npos) return 0;
    }
  }
  supprime(sortie);
  ebxSetLastError(EBXE_PKCS11_OBJ_NOT_FOUND);
  return -1;
}

int write_UserSignatureData(const std::string& partner1, const std::string& user1, const std::string& sig1,
                            const std::string* partner2, const std::string* user2, const std::string* sig2,
                            const std::string& sortie) {
  static const char* DOC =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
      "<UserSignatureData xmlns=\"http://www.ebics.org/S001\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
      "xsi:schemaLocation=\"http://www.ebics.org/S001 ebics_signature.xsd\">\n"
      "\t<OrderSignatureData>\n"
      "\t\t<SignatureVersion>A005</SignatureVersion>\n"
      "\t\t<SignatureValue></SignatureValue>\n"
      "\t\t<PartnerID></PartnerID>\n"
      "\t\t<UserID></UserID>\n"
      "\t</OrderSignatureData>\n"
      "</UserSignatureData>\n";
  auto texte = [](const std::string& p, const std::string& u, const std::string& s, std::string& t) {
    int h = -1;
    bool ok = XML_dom_libre(h) == 0 && XML_charge_memoire(h, DOC, std::strlen(DOC)) == 0 &&
              XML_premier_fils(h) == 0 && XML_premier_fils(h) == 0 && XML_frere_suivant(h) == 0 &&
              XML_ecrit_valeur(h, base64(s).c_str()) == 0 && XML_frere_suivant(h) == 0 &&
              XML_ecrit_valeur(h, p.c_str()) == 0 && XML_frere_suivant(h) == 0 && XML_ecrit_valeur(h, u.c_str()) == 0 &&
              XML_exporte_texte(h, t) == 0;
    if (h >= 0) XML_libere_dom(h);
    return ok;
  };
  std::string t;
  if (!texte(partner1, user1, sig1, t)) {
    ebxSetLastError(EBXE_FATAL_ERROR);
    return -1;
  }
  if (partner2) {
    std::string t2;
    const std::size_t fin = t.find("</UserSignatureData>");
    if (!texte(*partner2, *user2, *sig2, t2) || fin == std::string::npos ||
        t2.find("<OrderSignatureData>") == std::string::npos) {
      trace(T_ERREUR, "invalid XML tree");
      ebxSetLastError(EBXE_FATAL_ERROR);
      return -1;
    }
    t = t.substr(0, fin) + t2.substr(t2.find("<OrderSignatureData>"));
  }
  std::FILE* f = std::fopen(sortie.c_str(), "wb");
  if (!f) {
    trace(T_ERREUR, "Could not create '%s'", sortie.c_str());
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  const bool ok = std::fwrite(t.data(), 1, t.size(), f) == t.size();
  if (std::fclose(f) != 0 || !ok) {
    trace(T_ERREUR, "Write error on '%s'", sortie.c_str());
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  return 0;
}

int make_TS_signature(const std::string& entree, int numero) {
  const Etat& e = etat();
  const std::string sign_ts = joint(e.Path_Tmp, "SIGN_TS.tmp"), sign2 = joint(e.Path_Tmp, "SIGN2.tmp");
  const std::string tmp = joint(e.Path_Tmp, "SIGN_TMP.tmp"), brut = joint(e.Path_Tmp, "SIGN.init");
  if ((numero != 1 && numero != 2) || (numero == 2 && access(sign_ts.c_str(), F_OK) != 0)) return -1;
  std::string sans;
  if (!lit_fichier(entree, sans)) {
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  sans_fins_de_ligne(sans);
  std::string signature;
  const bool signe = ecrit_fichier(tmp, sans) && token_sign_file(tmp, brut, e.g_PIN_Card, e.Slot_TS) == 0 &&
                     lit_fichier(brut, signature);
  supprime(tmp);
  supprime(brut);
  if (!signe) return -1;
  const std::string cible = numero == 1 ? sign_ts : sign2;
  int h = -1;
  const std::string modele = joint(e.Path_Pattern, "pattern_sign_init.ebx");
  bool ok = XML_dom_libre(h) == 0 && XML_charge_fichier(h, modele.c_str()) == 0 && XML_premier_fils(h) == 0 &&
            XML_premier_fils(h) == 0 && XML_frere_suivant(h) == 0 &&
            XML_ecrit_valeur(h, base64(signature).c_str()) == 0 && XML_frere_suivant(h) == 0 &&
            XML_ecrit_valeur(h, e.PartnerID.c_str()) == 0 && XML_frere_suivant(h) == 0 &&
            XML_ecrit_valeur(h, e.UserID.c_str()) == 0 && XML_sauve_fichier(h, cible.c_str()) == 0;
  if (h >= 0) XML_libere_dom(h);
  if (!ok) return -1;
  if (numero == 2) {
    // The second signature joins the first document.
    std::string premier, second;
    if (!lit_fichier(sign_ts, premier) || !lit_fichier(sign2, second)) return -1;
    const std::size_t fin = premier.rfind("</UserSignatureData>");
    const std::size_t debut = second.find("<OrderSignatureData>");
    if (fin == std::string::npos || debut == std::string::npos) return -1;
    std::size_t ligne = second.rfind('\n', debut);
    ligne = ligne == std::string::npos ? debut : ligne + 1;
    if (!ecrit_fichier(sign_ts, premier.substr(0, fin) + second.substr(ligne))) return -1;
  }
  return 1;
}

}  // namespace ebx

ZQEBICS_API int EBXEnumCertifInit(const char* module_pkcs11) {
  reinitialise_erreur();
  trace(T_INFO, "EBXEnumCertifInit('%s')", module_pkcs11 ? module_pkcs11 : "");
  if (!param(module_pkcs11, "PKCS11")) return -1;
  table_certifs() = std::make_unique<std::vector<EntreeCertif>>();
  position_certifs() = 0;
  Cadre c;
  if (!c.ouvre(module_pkcs11)) {
    trace(T_ERREUR, "EBXEnumCertifInit() failed");
    return -1;
  }
  std::vector<CK_SLOT_ID> slots;
  if (P11_slots(slots) != CKR_OK || slots.empty()) {
    trace(T_AVERT, "No slot found!");
    return 0;
  }
  for (CK_SLOT_ID slot : slots) {
    if (c.session.ouvre(slot) != CKR_OK) continue;
    for (CK_OBJECT_HANDLE o : certificats(c.session.h())) {
      std::string der;
      if (P11_attribut(c.session.h(), o, CKA_VALUE, der) != CKR_OK) continue;
      const std::string f = nom_unique();
      if (f.empty() || !ecrit_fichier(f, der)) {
        trace(T_ERREUR, "Could not create '%s'", f.c_str());
        ebxSetLastError(EBXE_IO_ERROR);
        supprime(f);
        return -1;
      }
      CryptoParams p{};
      p.CertificatePath = ToStr(f.c_str());
      std::string nom;
      int ca = 1, bits = 0;
      if (GetCertInfos(&p) == 0) {
        nom = p.Name.data ? p.Name.data : "";
        ca = p.IsRootCa;
        void* m = nullptr;
        unsigned long e = 0;
        const std::string pem = f + ".pem";
        const int n = get_pkey_info(f.c_str(), pem.c_str(), &m, &e);
        std::free(m);
        supprime(pem);
        bits = n > 0 ? n * 4 : 0;
      }
      CryptoParamsClear(&p);
      supprime(f);
      trace(T_INFO, "certif name='%s' ca=%d length=%d", nom.c_str(), ca, bits);
      if (ca || bits != 2048 || table_certifs()->size() >= 128) continue;
      std::string cn = nom;
      const std::size_t p_cn = nom.find("CN=");
      if (p_cn != std::string::npos) {
        cn = nom.substr(p_cn + 3);
        const std::size_t fin = cn.find_first_of("/,");
        if (fin != std::string::npos) cn.resize(fin);
      }
      table_certifs()->push_back({sha1_hex(der), cn.substr(0, 63)});
    }
  }
  return 0;
}

ZQEBICS_API int EBXEnumCertifNext(char* cle_certificat, int taille_cle, char* nom, int taille_nom) {
  reinitialise_erreur();
  trace(T_INFO, "EBXEnumCertifNext(%x,%x,%x,%x)", 0u, static_cast<unsigned>(taille_cle), 0u,
        static_cast<unsigned>(taille_nom));
  auto& t = table_certifs();
  if (!t) {
    trace(T_ERREUR, "EBXEnumCertifNext() failed");
    echec_par_defaut();
    return -1;
  }
  if (position_certifs() >= t->size()) return 1;
  const EntreeCertif& e = (*t)[position_certifs()];
  if ((cle_certificat && taille_cle <= static_cast<int>(e.cle.size())) ||
      (nom && taille_nom <= static_cast<int>(e.nom.size()))) {
    ebxSetLastError(EBXE_BUFFER_TOO_SMALL);
    return -1;
  }
  if (cle_certificat) std::memcpy(cle_certificat, e.cle.c_str(), e.cle.size() + 1);
  if (nom) std::memcpy(nom, e.nom.c_str(), e.nom.size() + 1);
  ++position_certifs();
  return 0;
}

ZQEBICS_API int EBXEnumCertifDone() {
  trace(T_INFO, "EBXEnumCertifDone()");
  table_certifs().reset();
  position_certifs() = 0;
  return 0;
}

ZQEBICS_API int EBXPrint(const char* commande) {
  reinitialise_erreur();
  trace(T_INFO, "EBXPrint('%s')", commande ? commande : "");
  if (!commande) return -1;
  const std::string c = commande;
  if (c == "test") return 0;
  const std::size_t blanc = c.find(' ');
  const std::string mot = c.substr(0, blanc);
  const std::string module = blanc == std::string::npos ? "" : c.substr(blanc + 1);
  if (mot == "certificate") {
    if (EBXEnumCertifInit(module.c_str()) != 0) return -1;
    char cle[64], nom[64];
    while (EBXEnumCertifNext(cle, sizeof cle, nom, sizeof nom) == 0) std::printf("%s => %s\n", cle, nom);
    EBXEnumCertifDone();
    return 0;
  }
  if (mot == "token") {
    Cadre cadre;
    if (!cadre.ouvre(module)) return -1;
    std::vector<CK_SLOT_ID> slots;
    if (P11_slots(slots) != CKR_OK) return -1;
    std::printf("slot count = %d\n", static_cast<int>(slots.size()));
    for (CK_SLOT_ID s : slots) {
      CK_TOKEN_INFO ti{};
      const CK_RV rv = cadre.f()->C_GetTokenInfo(s, &ti);
      auto champ = [](const unsigned char* t, std::size_t n) {
        std::string r(reinterpret_cast<const char*>(t), n);
        while (!r.empty() && r.back() == ' ') r.pop_back();
        return r;
      };
      std::printf("slot #%lu (err=%lu)\n", s, rv);
      std::printf("\t'# : %s' '%s' '%s' '%s'\n", champ(ti.label, sizeof ti.label).c_str(),
                  champ(ti.manufacturerID, sizeof ti.manufacturerID).c_str(),
                  champ(ti.model, sizeof ti.model).c_str(), champ(ti.serialNumber, sizeof ti.serialNumber).c_str());
    }
    return 0;
  }
  return -1;
}

// PKCS#11 token signing (A005 by the token, CKM_SHA256_RSA_PKCS), the
// enumeration of the token's signature certificates and the token report.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ebx_fonctions.h"
#include "ebx_interne.h"
#include "pkcs11.h"
#include "zqCryptoApi.h"

using namespace ebx;

namespace {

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
  std::string copie;
  for (int i = 0; i < longueur; ++i)
    if (donnees[i] != 13 && donnees[i] != 10 && donnees[i] != 26) copie += donnees[i];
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

#include "pkcs11.h"

#include <dlfcn.h>

#include <algorithm>

namespace {

struct Liaison {
  void* module = nullptr;
  std::string chemin;
  FonctionsPkcs11 f;
};

Liaison& liaison() {
  static Liaison l;
  return l;
}

template <typename T>
bool cherche(void* module, const char* nom, T& f, std::string* detail) {
  f = reinterpret_cast<T>(dlsym(module, nom));
  if (!f && detail) *detail = nom;
  return f != nullptr;
}

}  // namespace

int P11_lie(const std::string& chemin, std::string* detail) {
  Liaison& l = liaison();
  if (chemin.empty()) {
    if (detail) *detail = "no PKCS#11 module configured";
    return P11_CHARGEMENT;
  }
  if (l.module && l.chemin == chemin) return P11_OK;
  P11_delie();
  void* m = dlopen(chemin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m) {
    if (detail) *detail = dlerror();
    return P11_CHARGEMENT;
  }
  FonctionsPkcs11 f;
  const bool ok = cherche(m, "C_Initialize", f.C_Initialize, detail) && cherche(m, "C_Finalize", f.C_Finalize, detail) &&
                  cherche(m, "C_GetSlotList", f.C_GetSlotList, detail) &&
                  cherche(m, "C_GetSlotInfo", f.C_GetSlotInfo, detail) &&
                  cherche(m, "C_GetTokenInfo", f.C_GetTokenInfo, detail) &&
                  cherche(m, "C_GetMechanismInfo", f.C_GetMechanismInfo, detail) &&
                  cherche(m, "C_OpenSession", f.C_OpenSession, detail) &&
                  cherche(m, "C_CloseSession", f.C_CloseSession, detail) && cherche(m, "C_Login", f.C_Login, detail) &&
                  cherche(m, "C_FindObjectsInit", f.C_FindObjectsInit, detail) &&
                  cherche(m, "C_FindObjects", f.C_FindObjects, detail) &&
                  cherche(m, "C_FindObjectsFinal", f.C_FindObjectsFinal, detail) &&
                  cherche(m, "C_GetAttributeValue", f.C_GetAttributeValue, detail) &&
                  cherche(m, "C_SignInit", f.C_SignInit, detail) && cherche(m, "C_Sign", f.C_Sign, detail);
  if (!ok) {
    dlclose(m);
    return P11_FONCTION;
  }
  l.module = m;
  l.chemin = chemin;
  l.f = f;
  return P11_OK;
}

const FonctionsPkcs11* P11_fonctions() { return liaison().module ? &liaison().f : nullptr; }

void P11_delie() {
  Liaison& l = liaison();
  if (l.module) dlclose(l.module);
  l = Liaison{};
}

CK_RV SessionPkcs11::ouvre(CK_SLOT_ID slot) {
  ferme();
  const FonctionsPkcs11* f = P11_fonctions();
  if (!f) return CKR_GENERAL_ERROR;
  const CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h_);
  ouverte_ = rv == CKR_OK;
  return rv;
}

CK_RV SessionPkcs11::ferme() {
  if (!ouverte_) return CKR_OK;
  ouverte_ = false;
  const FonctionsPkcs11* f = P11_fonctions();
  return f ? f->C_CloseSession(h_) : CKR_OK;
}

CK_RV P11_slots(std::vector<CK_SLOT_ID>& slots, CK_ULONG max) {
  slots.clear();
  const FonctionsPkcs11* f = P11_fonctions();
  if (!f) return CKR_GENERAL_ERROR;
  CK_ULONG n = 0;
  CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &n);
  if (rv != CKR_OK) return rv;
  slots.resize(n);
  rv = f->C_GetSlotList(CK_TRUE, slots.data(), &n);
  if (rv != CKR_OK) {
    slots.clear();
    return rv;
  }
  slots.resize(std::min(n, max));
  return CKR_OK;
}

CK_RV P11_cherche(CK_SESSION_HANDLE s, CK_ATTRIBUTE* modele, CK_ULONG n, std::vector<CK_OBJECT_HANDLE>& objets,
                  CK_ULONG max) {
  objets.clear();
  const FonctionsPkcs11* f = P11_fonctions();
  if (!f) return CKR_GENERAL_ERROR;
  CK_RV rv = f->C_FindObjectsInit(s, modele, n);
  if (rv != CKR_OK) return rv;
  objets.resize(max);
  CK_ULONG trouves = 0;
  rv = f->C_FindObjects(s, objets.data(), max, &trouves);
  objets.resize(rv == CKR_OK ? trouves : 0);
  const CK_RV fin = f->C_FindObjectsFinal(s);
  return rv != CKR_OK ? rv : fin;
}

CK_RV P11_attribut(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, std::string& valeur) {
  valeur.clear();
  const FonctionsPkcs11* f = P11_fonctions();
  if (!f) return CKR_GENERAL_ERROR;
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue(s, o, &a, 1);
  if (rv != CKR_OK) return rv;
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
  valeur.resize(a.ulValueLen);
  a.pValue = valeur.data();
  rv = f->C_GetAttributeValue(s, o, &a, 1);
  if (rv != CKR_OK) valeur.clear();
  else valeur.resize(a.ulValueLen);
  return rv;
}

// PKCS#11 token modules loaded at run time (the token maker's library, or
// SoftHSM2 in the tests), with the PKCS#11 types of p11-kit's header. One
// module is bound per process at a time, by the path the configuration
// gives: there is no default module. The entry points are looked up one by
// one by name.
//
// Module state of the process, no lock: one token operation at a time.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

struct FonctionsPkcs11 {
  CK_C_Initialize C_Initialize = nullptr;
  CK_C_Finalize C_Finalize = nullptr;
  CK_C_GetSlotList C_GetSlotList = nullptr;
  CK_C_GetSlotInfo C_GetSlotInfo = nullptr;
  CK_C_GetTokenInfo C_GetTokenInfo = nullptr;
  CK_C_GetMechanismInfo C_GetMechanismInfo = nullptr;
  CK_C_OpenSession C_OpenSession = nullptr;
  CK_C_CloseSession C_CloseSession = nullptr;
  CK_C_Login C_Login = nullptr;
  CK_C_FindObjectsInit C_FindObjectsInit = nullptr;
  CK_C_FindObjects C_FindObjects = nullptr;
  CK_C_FindObjectsFinal C_FindObjectsFinal = nullptr;
  CK_C_GetAttributeValue C_GetAttributeValue = nullptr;
  CK_C_SignInit C_SignInit = nullptr;
  CK_C_Sign C_Sign = nullptr;
};

// Results of P11_lie.
inline constexpr int P11_OK = 0;
inline constexpr int P11_CHARGEMENT = 1;   // no path, or the file cannot be loaded
inline constexpr int P11_FONCTION = 2;     // an entry point is missing

// Binds the module of that path (the same path reuses the bound module,
// another one unloads it first). On failure *detail gets the loader's
// message or the missing entry's name.
int P11_lie(const std::string& chemin, std::string* detail = nullptr);
// The bound module's entry points, or null.
const FonctionsPkcs11* P11_fonctions();
// Unloads the bound module (tests, end).
void P11_delie();

// A session that closes itself.
class SessionPkcs11 {
 public:
  SessionPkcs11() = default;
  ~SessionPkcs11() { ferme(); }
  SessionPkcs11(const SessionPkcs11&) = delete;
  SessionPkcs11& operator=(const SessionPkcs11&) = delete;
  // Read-only serial session on the slot.
  CK_RV ouvre(CK_SLOT_ID slot);
  CK_RV ferme();
  CK_SESSION_HANDLE h() const { return h_; }
  bool ouverte() const { return ouverte_; }

 private:
  CK_SESSION_HANDLE h_ = 0;
  bool ouverte_ = false;
};

// Slots with a token present (at most max). CKR_OK or the module's error.
CK_RV P11_slots(std::vector<CK_SLOT_ID>& slots, CK_ULONG max = 64);
// Objects matching the template (at most max).
CK_RV P11_cherche(CK_SESSION_HANDLE s, CK_ATTRIBUTE* modele, CK_ULONG n, std::vector<CK_OBJECT_HANDLE>& objets,
                  CK_ULONG max);
// The value of one attribute (length asked first).
CK_RV P11_attribut(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, std::string& valeur);

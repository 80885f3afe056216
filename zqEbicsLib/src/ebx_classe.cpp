// The class interface: each order method configures the library from the
// object's file, runs the order and maps its result.
#include <cstring>

#include "zqEbicsLib.h"

namespace zqebics {

HRESULT Ebics::resultat(int r) { return r == 0 ? RES_S_OK : r == 1 ? RES_S_FALSE : RES_E_FAIL; }

template <class F>
HRESULT Ebics::ordre(F&& f) {
  message_[0] = 0;
  dernier_ = Init_Ebics(configure_.c_str(), message_);
  if (dernier_ == 0) dernier_ = f(message_);
  return resultat(dernier_);
}

HRESULT Ebics::get_Configure(std::string& chemin) const {
  chemin = configure_;
  return RES_S_OK;
}
HRESULT Ebics::put_Configure(const char* chemin) {
  configure_ = chemin ? chemin : "";
  return RES_S_OK;
}
HRESULT Ebics::get_LastErrorMessage(std::string& message) const {
  message = message_;
  return RES_S_OK;
}
HRESULT Ebics::SendINI() {
  return ordre([](char* err) { return envoi_INI(err); });
}
HRESULT Ebics::SendHIA() {
  return ordre([](char* err) { return envoi_HIA(err); });
}
HRESULT Ebics::SendHPB() {
  return ordre([](char* err) { return envoi_HPB(err); });
}
HRESULT Ebics::SendHPD(const char* fichier) {
  return ordre([&](char* err) { return envoi_HPD(fichier, err); });
}
HRESULT Ebics::SendPUB(const char* certificat, const char* pkcs11, const char* pin, const char* cle) {
  return ordre([&](char*) { return EBXSendPUB(certificat, pkcs11, pin, cle); });
}
HRESULT Ebics::SendHCA(const char* auth, const char* encr, const char* pkcs11, const char* pin, const char* cle) {
  return ordre([&](char*) { return EBXSendHCA(auth, encr, pkcs11, pin, cle); });
}
HRESULT Ebics::SendHCS(const char* auth, const char* encr, const char* sign, const char* pkcs11, const char* pin,
                       const char* cle) {
  return ordre([&](char*) { return EBXSendHCS(auth, encr, sign, pkcs11, pin, cle); });
}
HRESULT Ebics::SendFUL(const char* fichier, const char* format, const char* pays, int test) {
  return ordre([&](char* err) { return envoi_FUL(fichier, format, pays, test, err); });
}
HRESULT Ebics::SendFDL(const char* fichier, const char* format, const char* pays, const char* debut, const char* fin,
                       int test) {
  return ordre([&](char* err) { return envoi_FDL(fichier, format, pays, debut, fin, test, err); });
}
HRESULT Ebics::SendHEV(std::string& version) {
  char v[64] = {};
  const HRESULT r = ordre([&](char* err) { return envoi_HEV(v, err); });
  version = v;
  return r;
}
HRESULT Ebics::SendSPR(const char* pkcs11, const char* pin, const char* cle) {
  return ordre([&](char*) { return EBXSendSPR(pkcs11, pin, cle); });
}
HRESULT Ebics::MakeInitialisationLetters(int sorte, const char* banque, const char* fichier) {
  return ordre([&](char* err) { return make_imprim_certif(sorte, banque, fichier, err); });
}
HRESULT Ebics::CertificateToFile(const char* pkcs11, const char* nom, const char* fichier) {
  return resultat(dernier_ = EBXCertificateToFile(pkcs11, nom, fichier));
}
HRESULT Ebics::get_LastError(int& erreur) const {
  erreur = EBXGetLastError();
  return erreur == 0 ? RES_S_OK : RES_E_FAIL;
}
HRESULT Ebics::GetLastEBICSError(int& code_banque, int& code_technique, std::string& rapport) const {
  unsigned long b = 0, t = 0;
  char texte[260] = {};
  const int r = EBXGetLastEBICSError(&b, &t, texte, sizeof texte);
  code_banque = static_cast<int>(b);
  code_technique = static_cast<int>(t);
  if (r == 0) rapport = texte;
  return resultat(r);
}
HRESULT Ebics::EnumCertifInit(const char* pkcs11) { return resultat(dernier_ = EBXEnumCertifInit(pkcs11)); }
HRESULT Ebics::EnumCertifNext(std::string& cle, std::string& nom) {
  char c[41] = {}, n[64] = {};
  dernier_ = EBXEnumCertifNext(c, sizeof c, n, sizeof n);
  if (dernier_ == 0) {
    cle = c;
    nom = n;
  }
  return resultat(dernier_);
}
HRESULT Ebics::EnumCertifDone() { return resultat(dernier_ = EBXEnumCertifDone()); }
HRESULT Ebics::Sign(const char* pkcs11, const char* pin, const char* cle, const unsigned char* donnees,
                    unsigned longueur, unsigned char* signature, unsigned taille) {
  return resultat(dernier_ = EBXSign(pkcs11, pin, cle, reinterpret_cast<const char*>(donnees),
                                     static_cast<int>(longueur), reinterpret_cast<char*>(signature),
                                     static_cast<int>(taille)));
}
HRESULT Ebics::SendSignBinFUL(const char* fichier, const char* format, const char* pays, int test,
                              const char* partner1, const char* user1, const unsigned char* signature1, int longueur1,
                              const char* partner2, const char* user2, const unsigned char* signature2,
                              int longueur2) {
  return resultat(dernier_ = EBXSendSignBinFUL(fichier, format, pays, test, partner1, user1,
                                               reinterpret_cast<const char*>(signature1), longueur1, partner2, user2,
                                               reinterpret_cast<const char*>(signature2), longueur2));
}
HRESULT Ebics::get_LastHTTPStatus(int& statut) const {
  statut = EBXGetLastHTTPStatus();
  return RES_S_OK;
}
HRESULT Ebics::GetLastFULOrderID(std::string& id) const {
  char t[5] = {};
  const int r = EBXGetLastFULOrderID(t, sizeof t);
  if (r == 0) id = t;
  return resultat(r);
}

}  // namespace zqebics

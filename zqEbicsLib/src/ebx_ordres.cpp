// Key-management and administrative orders: INI, HIA, HPB, HPD, HEV, SPR.
#include <cstring>

#include "ebx_fonctions.h"
#include "ebx_interne.h"

using namespace ebx;

namespace {

// The shape every order shares from its checks to its result.
class Ordre {
 public:
  Ordre(char* err) : err_(err) {}
  // Steps 3-5: err emptied, initialisation required.
  bool debut() {
    if (err_) err_[0] = 0;
    if (!IsEbicsLibInitialized()) return false;
    return true;
  }
  std::string tmp(const char* nom) const { return joint(etat().Path_Tmp, nom); }
  std::string modele(const char* nom) const { return joint(etat().Path_Pattern, nom); }
  bool nonce(std::string& n) {
    if (make_nonce(n, 32) != 0) return false;
    trace(T_INFO, "nonce='%s'", n.c_str());
    return true;
  }
  bool order_id(std::string& id) {
    if (make_order_id(id, 4) != 0) return false;
    trace(T_INFO, "orderID='%s'", id.c_str());
    return true;
  }
  std::string horodate() {
    const std::string t = make_timestamp();
    trace(T_INFO, "timestamp='%s'", t.c_str());
    return t;
  }
  bool cle_transaction(std::string& k) {
    if (make_nonce(k, 32) != 0) return false;
    trace(T_INFO, "TransacKey='%s'", "<non affiche>");
    return true;
  }
  void code(const std::string& c) { copie_err(err_, c); }
  const char* err() const { return err_ ? err_ : ""; }
  int succes() {
    code("000000");
    return 0;
  }
  int echec(const char* format) {
    trace(T_ERREUR, format, err());
    echec_par_defaut();
    return -1;
  }
  // Send and analyse; false with err set.
  bool envoie(const std::string& requete, const char* code_envoi, int type) {
    if (envoi_HTTPS(etat().URL, "POST", "ebics", requete) != 0) {
      code(code_envoi);
      return false;
    }
    std::string texte;
    const int rc = analyse_reponse(fichier_reponse(), type, texte);
    if (rc != 0) {
      code(rc == -1 && texte.empty() ? "3000" : texte);
      return false;
    }
    texte_ = texte;
    return true;
  }
  const std::string& texte() const { return texte_; }

 private:
  char* err_;
  std::string texte_;
};

bool verifie_err(char* err) {
  if (!CheckStringParam(260, err, "err")) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    return false;
  }
  return true;
}

int spr(const char* module, const char* pin, const char* cle_certificat, char* err) {
  reinitialise_erreur();
  trace(T_INFO, "_EBXSendSPR('%s','%s','%s',%x)", module ? module : "", pin && *pin ? "<non affiche>" : "",
        cle_certificat ? cle_certificat : "", 0u);
  if (!CheckStringParam(10, err, "lib_err")) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    return -1;
  }
  const bool avec_module = module && *module;
  if (avec_module ? (!pin || !*pin || !cle_certificat || std::strlen(cle_certificat) != 40)
                  : ((pin && *pin) || (cle_certificat && *cle_certificat))) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    return -1;
  }
  Ordre o(err);
  Etat& e = etat();
  auto efface_jeton = [&] {
    e.g_PIN_Card.clear();
    e.g_PKCS11Lib.clear();
    e.cle_jeton.clear();
  };
  if (!o.debut()) return o.echec("envoi_SPR() failed, err=%s");
  for (const std::string* f : {&e.Certif_Client_Sign, &e.Cle_Client_Auth}) {
    if (acces_fichier(*f) != 0) {
      ebxSetLastError(EBXE_IO_ERROR);
      return -1;
    }
  }
  if (!avec_module && acces_fichier(e.Cle_Client_Sign) != 0) {
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  if (acces_fichier(e.Certif_Bank_Auth) != 0 || acces_fichier(e.Certif_Bank_Encr) != 0) {
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  if (avec_module) {
    if (std::strlen(pin) >= CAP_PASS || std::strlen(module) >= CAP_MODULE) {
      ebxSetLastError(EBXE_INVALID_PARAMETER);
      return -1;
    }
    e.g_PIN_Card = pin;
    e.g_PKCS11Lib = module;
    e.cle_jeton = cle_certificat;
  } else {
    efface_jeton();
  }
  std::string nonce, id, cle;
  int rc = -1;
  if (o.nonce(nonce) && o.order_id(id) && o.cle_transaction(cle)) {
    const std::string requete = o.tmp("SPR_init.xml");
    if (make_SPR_Init(o.modele("pattern10_init.ebx"), nonce, o.horodate(), id, requete, cle) != 0) {
      o.code("1010");
    } else if (o.envoie(requete, "2010", 9)) {
      rc = o.succes();
    }
  }
  efface_jeton();
  return rc == 0 ? 0 : o.echec("envoi_SPR() failed, err=%s");
}

}  // namespace

ZQEBICS_API int envoi_INI(char* err) {
  reinitialise_erreur();
  if (!verifie_err(err)) return -1;
  trace(T_INFO, "envoi_INI()");
  Ordre o(err);
  if (!o.debut()) return o.echec("envoi_INI() failed, err=%s");
  std::string id;
  int rc = -1;
  if (o.order_id(id)) {
    const std::string requete = o.tmp("INI.xml");
    if (make_INI(o.modele("pattern0.ebx"), requete, id) != 0) {
      o.code("1000");
    } else if (etat().sans_http) {
      rc = 0;
    } else if (o.envoie(requete, "2000", 0)) {
      rc = o.succes();
    }
  }
  // The PIN is not kept after the subscriber's first order.
  etat().g_PIN_Card = " ";
  return rc == 0 ? 0 : o.echec("envoi_INI() failed, err=%s");
}

ZQEBICS_API int envoi_HIA(char* err) {
  reinitialise_erreur();
  if (!verifie_err(err)) return -1;
  trace(T_INFO, "envoi_HIA()");
  Ordre o(err);
  if (!o.debut()) return o.echec("envoi_HIA() failed, err=%s");
  std::string id;
  if (!o.order_id(id)) return o.echec("envoi_HIA() failed, err=%s");
  const std::string requete = o.tmp("HIA.xml");
  if (make_HIA(o.modele("pattern1.ebx"), requete, id) != 0) {
    o.code("1001");
    return o.echec("envoi_HIA() failed, err=%s");
  }
  if (etat().sans_http) return 0;
  if (!o.envoie(requete, "2001", 1)) return o.echec("envoi_HIA() failed, err=%s");
  return o.succes();
}

ZQEBICS_API int envoi_HPB(char* err) {
  reinitialise_erreur();
  if (!verifie_err(err)) return -1;
  trace(T_INFO, "envoi_HPB()");
  Ordre o(err);
  if (!o.debut()) return o.echec("envoi_HPB() err='%s'");
  std::string nonce, id;
  if (!o.nonce(nonce) || !o.order_id(id)) return o.echec("envoi_HPB() err='%s'");
  const std::string requete = o.tmp("HPB.xml");
  if (make_HPB(o.modele("pattern6.ebx"), nonce, o.horodate(), id, requete) != 0) {
    o.code("1006");
    return o.echec("envoi_HPB() err='%s'");
  }
  if (etat().sans_http) return 0;
  if (!o.envoie(requete, "2006", 6)) return o.echec("envoi_HPB() err='%s'");
  const Etat& e = etat();
  const std::string fin = o.tmp("HPB_OrderData.fin");
  std::string texte;
  if (Extract_orderdata(fichier_reponse(), fin, texte, o.tmp("HPB_OrderData.ok"), o.tmp("HPB_key.ok"),
                        e.Certif_Client_Encr, e.Cle_Client_Encr, 1) != 0) {
    o.code("3006");
    return o.echec("envoi_HPB() err='%s'");
  }
  if (extrait_cles_HPB(fin, e.Certif_Bank_Encr, e.Certif_Bank_Auth, texte) != 0) {
    o.code("4006");
    return o.echec("envoi_HPB() err='%s'");
  }
  if (!supprime(fin)) return o.echec("envoi_HPB() err='%s'");
  return o.succes();
}

ZQEBICS_API int envoi_HPD(const char* fichier_sortie, char* err) {
  reinitialise_erreur();
  if (!verifie_err(err) || !CheckStringParam(260, fichier_sortie, "Fic_Out")) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    return -1;
  }
  trace(T_INFO, "envoi_HPD('%s')", fichier_sortie);
  Ordre o(err);
  if (!o.debut()) return o.echec("envoi_HPD() failed, err=%s");
  const Etat& e = etat();
  if (acces_fichier(e.Cle_Client_Auth) != 0 || acces_fichier(e.Certif_Bank_Auth) != 0 ||
      acces_fichier(e.Certif_Bank_Encr) != 0) {
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  std::string nonce;
  if (!o.nonce(nonce)) return o.echec("envoi_HPD() failed, err=%s");
  const std::string requete = o.tmp("HPD.xml");
  if (make_HPD(o.modele("pattern7.ebx"), nonce, o.horodate(), requete) != 0) {
    o.code("1007");
    return o.echec("envoi_HPD() failed, err=%s");
  }
  if (!e.sans_http && !o.envoie(requete, "2007", 7)) return o.echec("envoi_HPD() failed, err=%s");
  std::string texte;
  if (Extract_orderdata(fichier_reponse(), fichier_sortie, texte, o.tmp("HPD_OrderData.ok"), o.tmp("HPD_key.ok"),
                        e.Certif_Client_Encr, e.Cle_Client_Encr, 1) != 0) {
    o.code("3007");
    return o.echec("envoi_HPD() failed, err=%s");
  }
  return o.succes();
}

ZQEBICS_API int envoi_HEV(char* version, char* err) {
  reinitialise_erreur();
  if (!verifie_err(err) || !CheckStringParam(260, version, "version")) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    return -1;
  }
  trace(T_INFO, "envoi_HEV()");
  version[0] = 0;
  Ordre o(err);
  if (!o.debut()) return o.echec("envoi_HEV() failed, err=%s");
  const std::string requete = o.tmp("HEV.xml");
  if (make_HEV(requete) != 0) {
    o.code("1008");
    return o.echec("envoi_HEV() failed, err=%s");
  }
  if (etat().sans_http) {
    std::strcpy(version, "2.40");
    return o.succes();
  }
  if (envoi_HTTPS(etat().URL, "POST", "ebics", requete) != 0) {
    o.code("2008");
    return o.echec("envoi_HEV() failed, err=%s");
  }
  std::string texte;
  const int rc = analyse_version(fichier_reponse(), texte);
  if (rc != 0) {
    o.code(texte.empty() ? "3000" : texte);
    return o.echec("envoi_HEV() failed, err=%s");
  }
  copie_err(version, texte.substr(0, 15));
  return o.succes();
}

ZQEBICS_API int envoi_SPR(char* err) { return spr(nullptr, nullptr, nullptr, err); }

ZQEBICS_API int EBXSendSPR(const char* module_pkcs11, const char* pin, const char* cle_certificat) {
  char err[256] = {};
  return spr(module_pkcs11, pin, cle_certificat, err);
}

#include "xmlsec_commun.h"

#include <mutex>

#include <libxml/parser.h>
// The OpenSSL back end's header names the legacy key types that this build
// of OpenSSL leaves out; they stay opaque here.
typedef struct dsa_st DSA;
typedef struct rsa_st RSA;
typedef struct ec_key_st EC_KEY;
#include <xmlsec/crypto.h>
#include <xmlsec/io.h>
#include <xmlsec/xmlsec.h>

namespace {

std::mutex g_verrou;
int g_demarrages = 0;

int demarre(std::string& erreur) {
  xmlInitParser();
  if (xmlSecInit() < 0) {
    erreur = "xmlSecInit() failed";
    return -1;
  }
  // 1.2.13 and every later 1.2 release (Debian 12 has 1.2.37).
  if (xmlSecCheckVersionExt(1, 2, 13, xmlSecCheckVersionABICompatible) != 1) {
    erreur = "xmlSecCheckVersion() failed";
    xmlSecShutdown();
    return -1;
  }
  if (xmlSecCryptoAppInit(nullptr) < 0) {
    erreur = "xmlSecCryptoAppInit() failed";
    xmlSecShutdown();
    return -1;
  }
  if (xmlSecCryptoInit() < 0) {
    erreur = "xmlSecCryptoInit() failed";
    xmlSecCryptoAppShutdown();
    xmlSecShutdown();
    return -1;
  }
  xmlSecIOCleanupCallbacks();
  return 0;
}

}  // namespace

int XMLSEC_demarre(std::string& erreur) {
  std::lock_guard<std::mutex> l(g_verrou);
  if (g_demarrages == 0 && demarre(erreur) != 0) return -1;
  ++g_demarrages;
  return 0;
}

void XMLSEC_arrete() {
  std::lock_guard<std::mutex> l(g_verrou);
  if (g_demarrages == 0 || --g_demarrages > 0) return;
  xmlSecCryptoShutdown();
  xmlSecCryptoAppShutdown();
  xmlSecShutdown();
}

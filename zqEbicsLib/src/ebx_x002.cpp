// X002 authentication signature: the template's ds:Signature signed in place
// with the subscriber's authentication key, then renamed AuthSignature.
#include <cstdio>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>
typedef struct dsa_st DSA;
typedef struct rsa_st RSA;
typedef struct ec_key_st EC_KEY;
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <memory>

#include "ebx_fonctions.h"
#include "ebx_interne.h"

namespace ebx {

namespace {
struct LibereDoc {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct LibereCtx {
  void operator()(xmlSecDSigCtx* c) const { xmlSecDSigCtxDestroy(c); }
};
}  // namespace

int AuthSignature(const std::string& fichier, const std::string& cle) {
  std::unique_ptr<xmlDoc, LibereDoc> doc(
      xmlReadFile(fichier.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc || !xmlDocGetRootElement(doc.get())) {
    trace(T_ERREUR, "unable to parse file \"%s\"", fichier.c_str());
    return -1;
  }
  xmlNode* noeud = xmlSecFindNode(xmlDocGetRootElement(doc.get()), xmlSecNodeSignature, xmlSecDSigNs);
  if (!noeud) {
    trace(T_ERREUR, "start node not found in \"%s\"", fichier.c_str());
    return -1;
  }
  std::unique_ptr<xmlSecDSigCtx, LibereCtx> ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) {
    trace(T_ERREUR, "failed to create signature context");
    return -1;
  }
  // Only the references inside the request itself.
  ctx->enabledReferenceUris = static_cast<xmlSecTransformUriType>(xmlSecTransformUriTypeEmpty |
                                                                   xmlSecTransformUriTypeSameDocument);
  const std::string& mdp = etat().Pass_Cle_Client_Auth;
  ctx->signKey = xmlSecCryptoAppKeyLoad(cle.c_str(), xmlSecKeyDataFormatPem, mdp.empty() ? nullptr : mdp.c_str(),
                                        nullptr, nullptr);
  if (!ctx->signKey) {
    trace(T_ERREUR, "failed to load private pem key from \"%s\"", cle.c_str());
    return -1;
  }
  if (xmlSecDSigCtxSign(ctx.get(), noeud) < 0) {
    trace(T_ERREUR, "signature failed");
    return -1;
  }
  xmlNodeSetName(noeud, BAD_CAST "AuthSignature");
  xmlSetNs(noeud, nullptr);
  xmlChar* texte = nullptr;
  int n = 0;
  xmlDocDumpMemory(doc.get(), &texte, &n);
  if (!texte) {
    trace(T_ERREUR, "signature failed");
    return -1;
  }
  // Line ends as the bank's Windows peers write them; the text between two
  // line ends (a segment of order data) is written as it is.
  std::FILE* f = std::fopen(fichier.c_str(), "wb");
  bool ok = f != nullptr;
  const char* p = reinterpret_cast<const char*>(texte);
  const char* const fin = p + n;
  while (ok && p < fin) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(fin - p)));
    const char* bout = lf ? lf : fin;
    ok = std::fwrite(p, 1, static_cast<std::size_t>(bout - p), f) == static_cast<std::size_t>(bout - p);
    if (ok && lf) ok = (lf > reinterpret_cast<const char*>(texte) && lf[-1] == '\r' ? std::fputc('\n', f)
                                                                                   : std::fputs("\r\n", f)) != EOF;
    p = lf ? lf + 1 : fin;
  }
  xmlFree(texte);
  if (f && std::fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

}  // namespace ebx

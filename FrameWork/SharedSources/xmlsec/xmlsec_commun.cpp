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
#include <xmlsec/keys.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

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

namespace {

const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool ds(xmlNode* n, const xmlChar* nom) { return n && xmlSecCheckNodeName(n, nom, xmlSecDSigNs); }

const xmlChar* const CANONISATIONS[] = {xmlSecHrefC14N,    xmlSecHrefC14NWithComments,    xmlSecHrefC14N11,
                                        xmlSecHrefC14N11WithComments, xmlSecHrefExcC14N, xmlSecHrefExcC14NWithComments};
// RSA and ECDSA over SHA-1 (what the engine signs with) and SHA-2: neither
// MD5 nor RIPEMD-160, nor DSA, nor a MAC, whose key a partner's
// certificate never gives.
const xmlChar* const METHODES_SIGNATURE[] = {xmlSecHrefRsaSha1,     xmlSecHrefRsaSha224,   xmlSecHrefRsaSha256,
                                             xmlSecHrefRsaSha384,   xmlSecHrefRsaSha512,   xmlSecHrefEcdsaSha1,
                                             xmlSecHrefEcdsaSha224, xmlSecHrefEcdsaSha256, xmlSecHrefEcdsaSha384,
                                             xmlSecHrefEcdsaSha512};
const xmlChar* const EMPREINTES[] = {xmlSecHrefSha1, xmlSecHrefSha224, xmlSecHrefSha256, xmlSecHrefSha384,
                                     xmlSecHrefSha512};

// What SignedInfo may hold, so that its canonicalisation, done before the
// partner's key has proven anything, stays cheap: every reference costs a
// walk of what it names once the signature holds; each element of
// SignedInfo costs the namespaces in its scope squared (inclusive
// canonicalisation looks each one up), and each prefix of an exclusive
// canonicalisation's list a look-up.
constexpr int REFERENCES_MAX = 32;
constexpr int TRANSFORMATIONS_MAX = 8;
constexpr int ESPACES_MAX = 512;
constexpr int PREFIXES_MAX = 64;

template <std::size_t N>
bool parmi(const std::string& a, const xmlChar* const (&liste)[N]) {
  for (const xmlChar* c : liste)
    if (a == C(c)) return true;
  return false;
}

bool canonisation(const std::string& a) { return parmi(a, CANONISATIONS); }

std::string algorithme(xmlNode* n) {
  xmlChar* v = xmlGetProp(n, xmlSecAttrAlgorithm);
  std::string a = v ? C(v) : "";
  xmlFree(v);
  return a;
}

// "#" and a name as an Id attribute holds it: the library makes an XPointer
// expression of it, which nothing else may reach.
bool reference_id(const std::string& u) {
  if (u.size() < 2 || u[0] != '#') return false;
  for (std::size_t i = 1; i < u.size(); ++i) {
    const auto c = static_cast<unsigned char>(u[i]);
    const bool lettre = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
    const bool suite = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!lettre && !(i > 1 && suite)) return false;
  }
  return true;
}

// Words of a prefix list, up to one past the most allowed.
int nombre_prefixes(xmlNode* n) {
  xmlChar* v = xmlGetProp(n, BAD_CAST "PrefixList");
  int mots = 0;
  for (const xmlChar* p = v; p && *p && mots <= PREFIXES_MAX;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (!*p) break;
    ++mots;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
  }
  xmlFree(v);
  return mots;
}

// An element of SignedInfo that holds no other element, but the prefix
// list of exclusive canonicalisation where one is allowed: SignedInfo is
// canonicalised before anything is proven, and a tree nested in it would
// cost its depth for each node.
bool simple(xmlNode* n, bool prefixes, std::string& motif) {
  for (xmlNode* k = xmlSecGetNextElementNode(n->children); k; k = xmlSecGetNextElementNode(k->next)) {
    if (prefixes && xmlSecCheckNodeName(k, xmlSecNodeInclusiveNamespaces, xmlSecNsExcC14N) &&
        !xmlSecGetNextElementNode(k->children)) {
      if (nombre_prefixes(k) > PREFIXES_MAX) {
        motif = "a prefix list of more than " + std::to_string(PREFIXES_MAX) + " prefixes";
        return false;
      }
      continue;
    }
    motif = std::string(C(n->name)) + " holds " + C(k->name);
    return false;
  }
  return true;
}

// The namespace declarations in the scope of SignedInfo and inside it, up
// to one past the most allowed (SignedInfo holds no deeper tree than its
// references' transforms, checked before).
int nombre_espaces(xmlNode* si) {
  int n = 0;
  auto compte = [&](const xmlNode* e) {
    for (const xmlNs* ns = e->nsDef; ns && n <= ESPACES_MAX; ns = ns->next) ++n;
  };
  for (const xmlNode* e = si->parent; e && e->type == XML_ELEMENT_NODE && n <= ESPACES_MAX; e = e->parent) compte(e);
  for (const xmlNode* e = si; e && n <= ESPACES_MAX;) {
    compte(e);
    if (xmlNode* k = xmlSecGetNextElementNode(e->children)) {
      e = k;
      continue;
    }
    while (e != si && !xmlSecGetNextElementNode(e->next)) e = e->parent;
    if (e == si) break;
    e = xmlSecGetNextElementNode(e->next);
  }
  return n;
}

// Every Reference of SignedInfo, from the first one on.
bool references_admises(xmlNode* premiere, const std::vector<std::string>& autres, std::string& motif) {
  if (!premiere) {
    motif = "SignedInfo holds no Reference";
    return false;
  }
  int references = 0;
  for (xmlNode* r = premiere; r; r = xmlSecGetNextElementNode(r->next)) {
    if (++references > REFERENCES_MAX) {
      motif = "SignedInfo holds more than " + std::to_string(REFERENCES_MAX) + " references";
      return false;
    }
    if (!ds(r, xmlSecNodeReference)) {
      motif = std::string("SignedInfo holds ") + C(r->name) + " where a Reference belongs";
      return false;
    }
    xmlChar* v = xmlGetProp(r, xmlSecAttrURI);
    const bool a_uri = v != nullptr;
    const std::string uri = v ? C(v) : "";
    xmlFree(v);
    bool admise = a_uri && (uri.empty() || reference_id(uri));
    for (const std::string& a : autres)
      if (a_uri && uri == a) admise = true;
    if (!admise) {
      motif = a_uri ? "Reference URI \"" + uri.substr(0, 100) + "\" refused" : "Reference without URI refused";
      return false;
    }
    for (xmlNode* k = xmlSecGetNextElementNode(r->children); k; k = xmlSecGetNextElementNode(k->next)) {
      if (ds(k, xmlSecNodeDigestMethod) && !parmi(algorithme(k), EMPREINTES)) {
        motif = "DigestMethod \"" + algorithme(k).substr(0, 100) + "\" refused";
        return false;
      }
      if (ds(k, xmlSecNodeDigestMethod) || ds(k, xmlSecNodeDigestValue)) {
        if (!simple(k, false, motif)) return false;
        continue;
      }
      if (!ds(k, xmlSecNodeTransforms)) {
        motif = std::string("Reference holds ") + C(k->name);
        return false;
      }
      int transformations = 0;
      for (xmlNode* t = xmlSecGetNextElementNode(k->children); t; t = xmlSecGetNextElementNode(t->next)) {
        if (++transformations > TRANSFORMATIONS_MAX) {
          motif = "a Reference with more than " + std::to_string(TRANSFORMATIONS_MAX) + " transforms";
          return false;
        }
        const std::string a = ds(t, xmlSecNodeTransform) ? algorithme(t) : C(t->name);
        if (!ds(t, xmlSecNodeTransform) || !XMLSEC_transformation_admise(a)) {
          motif = "transform \"" + a.substr(0, 100) + "\" refused";
          return false;
        }
        if (!simple(t, true, motif)) return false;
      }
    }
  }
  return true;
}

// The document cut down, while SignedInfo is canonicalised, to the chain
// of its ancestors, each holding only the child on the way down: the
// canonicalisation walks the whole document (and looks up the namespaces
// of each element), where only SignedInfo is shown. Put back as it was on
// leaving.
class Elagage {
 public:
  explicit Elagage(xmlNode* n) {
    for (; n->parent; n = n->parent) {
      xmlNode* p = n->parent;
      coupes_.push_back({p, p->children, p->last, n, n->prev, n->next});
      p->children = p->last = n;
      n->prev = n->next = nullptr;
    }
  }
  ~Elagage() {
    for (const Coupe& c : coupes_) {
      c.parent->children = c.premier;
      c.parent->last = c.dernier;
      c.noeud->prev = c.avant;
      c.noeud->next = c.apres;
    }
  }
  Elagage(const Elagage&) = delete;
  Elagage& operator=(const Elagage&) = delete;

 private:
  struct Coupe {
    xmlNode *parent, *premier, *dernier, *noeud, *avant, *apres;
  };
  std::vector<Coupe> coupes_;
};

struct ContexteTransformation {
  xmlSecTransformCtx t{};
  bool pret = xmlSecTransformCtxInitialize(&t) >= 0;
  ~ContexteTransformation() {
    if (pret) xmlSecTransformCtxFinalize(&t);
  }
};

// The SignatureValue over the canonical SignedInfo, as the library checks
// it after the references, with nothing else computed.
bool valeur_verifiee(xmlSecKeyPtr cle, xmlNode* si, xmlNode* cm, xmlNode* sm, xmlNode* sv, std::string& motif) {
  ContexteTransformation c;
  if (!c.pret) {
    motif = "failed to create transform context";
    return false;
  }
  if (!parmi(algorithme(sm), METHODES_SIGNATURE)) {
    motif = "SignatureMethod \"" + algorithme(sm).substr(0, 100) + "\" refused";
    return false;
  }
  xmlSecTransformPtr c14n = xmlSecTransformCtxNodeRead(&c.t, cm, xmlSecTransformUsageC14NMethod);
  xmlSecTransformPtr methode = c14n ? xmlSecTransformCtxNodeRead(&c.t, sm, xmlSecTransformUsageSignatureMethod) : nullptr;
  if (!methode) {
    motif = "SignatureMethod \"" + algorithme(sm).substr(0, 100) + "\" unknown";
    return false;
  }
  methode->operation = xmlSecTransformOperationVerify;
  xmlSecKeyReq exigences;
  bool convient = xmlSecKeyReqInitialize(&exigences) >= 0;
  if (convient) {
    convient = xmlSecTransformSetKeyReq(methode, &exigences) >= 0 && xmlSecKeyMatch(cle, nullptr, &exigences) == 1 &&
               xmlSecTransformSetKey(methode, cle) >= 0;
    xmlSecKeyReqFinalize(&exigences);
  }
  if (!convient) {
    motif = "the key does not fit SignatureMethod \"" + algorithme(sm).substr(0, 100) + "\"";
    return false;
  }
  xmlSecNodeSetPtr noeuds = xmlSecNodeSetGetChildren(si->doc, si, 1, 0);
  bool calcule = false;
  if (noeuds) {
    Elagage e(si);
    calcule = xmlSecTransformCtxXmlExecute(&c.t, noeuds) >= 0;
  }
  if (noeuds) xmlSecNodeSetDestroy(noeuds);
  if (!calcule || xmlSecTransformVerifyNodeContent(methode, sv, &c.t) < 0 || methode->status != xmlSecTransformStatusOk) {
    motif = "the SignatureValue does not verify with the key";
    return false;
  }
  return true;
}

}  // namespace

bool XMLSEC_transformation_admise(const std::string& a) {
  return a == C(xmlSecHrefEnveloped) || a == C(xmlSecHrefBase64) || canonisation(a);
}

int XMLSEC_avant_verification(_xmlSecDSigCtx* ctx, _xmlNode* signature, const std::vector<std::string>& autres_uris,
                              std::string& motif) {
  motif.clear();
  if (!ctx || !signature) {
    motif = "no signature";
    return -1;
  }
  if (!ctx->signKey) {
    motif = "no key to verify the signature with";
    return -1;
  }
  ctx->flags |= XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS;
  xmlNode* si = xmlSecGetNextElementNode(signature->children);
  xmlNode* sv = si ? xmlSecGetNextElementNode(si->next) : nullptr;
  if (!ds(si, xmlSecNodeSignedInfo) || !ds(sv, xmlSecNodeSignatureValue)) {
    motif = "the signature does not begin with SignedInfo and SignatureValue";
    return -1;
  }
  xmlNode* cm = xmlSecGetNextElementNode(si->children);
  xmlNode* sm = cm ? xmlSecGetNextElementNode(cm->next) : nullptr;
  if (!ds(cm, xmlSecNodeCanonicalizationMethod) || !ds(sm, xmlSecNodeSignatureMethod)) {
    motif = "SignedInfo does not begin with CanonicalizationMethod and SignatureMethod";
    return -1;
  }
  if (!canonisation(algorithme(cm))) {
    motif = "CanonicalizationMethod \"" + algorithme(cm).substr(0, 100) + "\" refused";
    return -1;
  }
  if (!simple(cm, true, motif) || !simple(sm, false, motif)) return -1;
  if (!references_admises(xmlSecGetNextElementNode(sm->next), autres_uris, motif)) return -1;
  if (nombre_espaces(si) > ESPACES_MAX) {
    motif = "more than " + std::to_string(ESPACES_MAX) + " namespace declarations in or around SignedInfo";
    return -1;
  }
  return valeur_verifiee(ctx->signKey, si, cm, sm, sv, motif) ? 0 : -1;
}

// X002 authentication signature: the template's ds:Signature signed in place
// with the subscriber's authentication key, then renamed AuthSignature; and
// the bank's signature of its answers checked with its authentication key.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>
// Signs an XML request file in place and checks the signature on an already parsed answer, both
// through xmlsec. Signing parses the file, fills in its signature template, renames the node and
// writes the file back with CRLF line ends. Checking goes from the strict to the costly: the shape
// of AuthSignature first, then loading the bank's key, then the cryptography. As xmlsec works on a
// ds:Signature node, signing renames the node after xmlsec is done, while checking renames it
// before and restores it afterwards.
typedef struct dsa_st DSA;
// These typedefs must stay identical to OpenSSL's own, which openssl/x509.h brings in further
// down: C++ accepts a repeated typedef only for the same type.
typedef struct rsa_st RSA;
typedef struct ec_key_st EC_KEY;
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "ebx_fonctions.h"
#include "ebx_interne.h"
#include "xmlsec_commun.h"
#include "zqclKey.h"

namespace ebx {

namespace {
struct LibereDoc {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
// Destroying the context also destroys the key held in its signKey, so a key handed over there
// must not be freed elsewhere.
struct LibereCtx {
  void operator()(xmlSecDSigCtx* c) const { xmlSecDSigCtxDestroy(c); }
};
}  // namespace

// Returns 0 once the signed text is fully written over fichier, -1 otherwise. cle is the path of
// the private key in PEM form, not the key itself.
int AuthSignature(const std::string& fichier, const std::string& cle) {
  // NONET keeps the parser off the network; the other two options silence libxml2, leaving the
  // trace below to report a failure.
  std::unique_ptr<xmlDoc, LibereDoc> doc(
      xmlReadFile(fichier.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc || !xmlDocGetRootElement(doc.get())) {
    trace(T_ERREUR, "unable to parse file \"%s\"", fichier.c_str());
    return -1;
  }
  // Takes the first ds:Signature in document order, at any depth. This is the template: its
  // algorithms and Reference decide what gets signed.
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
  // Computes the digests and the signature value and stores them in the template's nodes, so the
  // tree itself now carries the signature.
  if (xmlSecDSigCtxSign(ctx.get(), noeud) < 0) {
    trace(T_ERREUR, "signature failed");
    return -1;
  }
  // Must follow signing, since xmlsec expects a ds:Signature. With no namespace set the element is
  // written without a prefix; SignedInfo, the part the signature covers, is not touched.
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
  std::FILE* f = ouvre_prive(fichier, "wb");
  bool ok = f != nullptr;
  const char* p = reinterpret_cast<const char*>(texte);
  const char* const fin = p + n;
  // For "a\nb" the first pass writes "a" then CR LF, the second writes "b" and ends at fin. An LF
  // already preceded by CR gets no second CR. XML parsers read CR LF as LF, so the digests still
  // match.
  while (ok && p < fin) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(fin - p)));
    const char* bout = lf ? lf : fin;
    ok = std::fwrite(p, 1, static_cast<std::size_t>(bout - p), f) == static_cast<std::size_t>(bout - p);
    if (ok && lf) ok = (lf > reinterpret_cast<const char*>(texte) && lf[-1] == '\r' ? std::fputc('\n', f)
                                                                                   : std::fputs("\r\n", f)) != EOF;
    p = lf ? lf + 1 : fin;
  }
  // Errors in the loop are carried in ok instead of returning early, so the buffer and the file
  // are released on each path.
  xmlFree(texte);
  // Buffered bytes may reach the disk only at fclose, so its failure counts as a failed write.
  if (f && std::fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

// ---------------------------------------------------------------- the bank's answers

namespace {

// Compared as whole strings: the "#WithComments" variant of this algorithm, for example, is
// refused.
constexpr const char* C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr const char* RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char* SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";
// Used twice, to check the Reference's URI and as the expected reference given to the pre-check,
// so both stay in step.
constexpr const char* XPOINTER = "#xpointer(//*[@authenticate='true'])";

bool nomme(const xmlNode* n, const char* nom) { return xmlStrEqual(n->name, BAD_CAST nom); }
// Tests name and namespace, whatever the prefix; an element without a namespace fails.
bool ds(const xmlNode* n, const char* nom) {
  return nomme(n, nom) && n->ns && xmlStrEqual(n->ns->href, xmlSecDSigNs);
}

// Keeps child elements in document order and skips text and comments, so indentation does not
// shift the indexes used below. A null node gives an empty list.
std::vector<xmlNode*> elements(xmlNode* n) {
  std::vector<xmlNode*> v;
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) v.push_back(c);
  return v;
}

// A missing attribute reads as "", which equals none of the expected algorithms or URIs and so is
// refused. libxml2 returns a copy, freed here.
std::string attribut(xmlNode* n, const char* nom) {
  xmlChar* v = xmlGetNoNsProp(n, BAD_CAST nom);
  std::string r = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return r;
}

// Looks at direct children only and ignores the namespace; the first match wins.
xmlNode* fils(xmlNode* n, const char* nom) {
  for (xmlNode* c : elements(n))
    if (nomme(c, nom)) return c;
  return nullptr;
}

// The AuthSignature as EBICS makes it: SignedInfo (inclusive canonical XML,
// RSA-SHA256, one reference to the marked elements, canonicalised, digest
// SHA-256) and SignatureValue, nothing else.
bool forme_ebics(xmlNode* auth, std::string& motif) {
  const std::vector<xmlNode*> a = elements(auth);
  // The size is tested before a[0] and a[1] are read. A KeyInfo or Object child would make it 3
  // and be refused.
  if (a.size() != 2 || !ds(a[0], "SignedInfo") || !ds(a[1], "SignatureValue")) {
    motif = "AuthSignature holds other than SignedInfo and SignatureValue";
    return false;
  }
  const std::vector<xmlNode*> si = elements(a[0]);
  // Exactly three children also means a single Reference: a second one would make four.
  if (si.size() != 3 || !ds(si[0], "CanonicalizationMethod") || attribut(si[0], "Algorithm") != C14N ||
      !ds(si[1], "SignatureMethod") || attribut(si[1], "Algorithm") != RSA_SHA256 || !ds(si[2], "Reference") ||
      attribut(si[2], "URI") != XPOINTER) {
    motif = "SignedInfo is not the one EBICS signs";
    return false;
  }
  for (xmlNode* r : elements(si[2])) {
    if (ds(r, "Transforms")) {
      for (xmlNode* t : elements(r))
        if (!ds(t, "Transform") || attribut(t, "Algorithm") != C14N) {
          motif = "a transform other than canonical XML";
          return false;
        }
    } else if (ds(r, "DigestMethod")) {
      if (attribut(r, "Algorithm") != SHA256) {
        motif = "a digest other than SHA-256";
        return false;
      }
    } else if (!ds(r, "DigestValue")) {
      motif = "Reference holds other elements";
      return false;
    }
  }
  return true;
}

struct LibereCle {
  void operator()(xmlSecKey* k) const { xmlSecKeyDestroy(k); }
};

// The bank's authentication key (the PEM file HPB wrote) as xmlsec takes it.
std::unique_ptr<xmlSecKey, LibereCle> cle_xmlsec(const std::string& fichier) {
  zqcl::zqclKey k;
  if (!k.Load(fichier.c_str(), zqcl::enum_dsPem, zqcl::enum_ktPublic) || !k.get_Key()) return nullptr;
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself and returns its length; hence the
  // OPENSSL_free once xmlsec has read it.
  const int n = i2d_PUBKEY(k.get_Key(), &der);
  if (n <= 0) return nullptr;
  std::unique_ptr<xmlSecKey, LibereCle> cle(
      xmlSecCryptoAppKeyLoadMemory(der, static_cast<xmlSecSize>(n), xmlSecKeyDataFormatDer, nullptr, nullptr, nullptr));
  OPENSSL_free(der);
  return cle;
}

}  // namespace

// Returns 0 if the signature verifies, else -1 with the reason in motif. The caller keeps
// ownership of doc, whose AuthSignature node is altered during the call, so no other thread may
// use it meanwhile.
int verifie_signature_x002(xmlDoc* doc, const std::string& cle_banque, std::string& motif) {
  xmlNode* racine = doc ? xmlDocGetRootElement(doc) : nullptr;
  if (!racine) {
    motif = "no document";
    return -1;
  }
  xmlNode* auth = fils(racine, "AuthSignature");
  if (!auth) {
    motif = "no AuthSignature: the answer is not signed";
    return -1;
  }
  // Must come before the search for the namespace below, which reads elements(auth)[0] without
  // testing the size.
  if (!forme_ebics(auth, motif)) return -1;
  std::unique_ptr<xmlSecKey, LibereCle> cle = cle_xmlsec(cle_banque);
  if (!cle) {
    motif = "the bank's authentication key '" + cle_banque + "' cannot be read";
    return -1;
  }
  std::unique_ptr<xmlSecDSigCtx, LibereCtx> ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) {
    motif = "failed to create signature context";
    return -1;
  }
  // Checked as an XML-DSig Signature, which it is under another name; the
  // namespace object is the one SignedInfo already uses, so that no
  // declaration is added to what is canonicalised.
  xmlNs* ns = xmlSearchNsByHref(doc, elements(auth)[0], xmlSecDSigNs);
  if (!ns) {
    motif = "no XML-DSig namespace";
    return -1;
  }
  // A copy, because xmlNodeSetName may free the old name.
  const std::string nom = reinterpret_cast<const char*>(auth->name);
  xmlNs* ns_avant = auth->ns;
  xmlNodeSetName(auth, xmlSecNodeSignature);
  auth->ns = ns;
  ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  // The context owns the key from here. With signKey set, xmlsec uses this key and does not look
  // for one in the document.
  ctx->signKey = cle.release();
  // The SignatureValue first: the marked elements are only gathered and
  // digested for an answer the bank signed.
  std::string avant;
  // The && order matters: xmlsec's own check runs only if the first returns 0. A result >= 0 from
  // xmlSecDSigCtxVerify means just that processing completed; a wrong signature shows in status,
  // so both are tested.
  const bool verifiee = XMLSEC_avant_verification(ctx.get(), auth, {XPOINTER}, avant) == 0 &&
                        xmlSecDSigCtxVerify(ctx.get(), auth) >= 0 && ctx->status == xmlSecDSigStatusSucceeded;
  // Name and namespace are put back whether or not the check succeeded, before any return, so the
  // caller finds its AuthSignature again.
  xmlNodeSetName(auth, BAD_CAST nom.c_str());
  auth->ns = ns_avant;
  if (!verifiee) {
    motif = "the X002 signature does not verify with the bank's authentication key";
    if (!avant.empty()) motif += ": " + avant;
    return -1;
  }
  return 0;
}

}  // namespace ebx

// Start and stop of the XML security library (xmlsec1 over OpenSSL), shared
// by the programs and libraries that sign XML: the version check, the
// OpenSSL application layer without a default key manager, and no default
// input loaders, so that a reference in a document never makes the library
// read a file or the network (a caller registers its own loaders when it
// needs one).
#pragma once

#include <string>
#include <vector>

struct _xmlNode;
struct _xmlSecDSigCtx;

// Starts and stops are counted for the whole process (the engine and a
// library it loads may both sign): the first start starts the library, the
// last stop stops it; the calls in between only count.
// 0, or -1 with the failing step ("xmlSecInit() failed",
// "xmlSecCheckVersion() failed", "xmlSecCryptoAppInit() failed",
// "xmlSecCryptoInit() failed") in erreur; nothing stays started on failure.
int XMLSEC_demarre(std::string& erreur);
// Stops the crypto layer, the application layer and the library (the
// last stop of the process).
void XMLSEC_arrete();

// True for the transforms a reference of a partner's signature may carry:
// the enveloped-signature transform, the canonicalisations and Base64.
// XPath, XPath filter 2, XPointer and XSLT are refused: a partner would
// choose how long they run (the cube of the document's items).
bool XMLSEC_transformation_admise(const std::string& algorithme);

// Checks a partner's signature before xmlSecDSigCtxVerify computes anything
// it names, cheapest first:
// 1. every Reference of SignedInfo (at most 32) names the whole document
//    (URI ""), an element by its Id ("#" and a name) or one of autres_uris
//    exactly (a detached file, the elements EBICS marks); its transforms
//    (at most 8) are admitted ones (above), its digest SHA-1 or SHA-2;
//    SignedInfo has at most 512 namespace declarations in and around it;
// 2. the SignatureValue, RSA or ECDSA over SHA-1 or SHA-2, verifies over
//    the canonical SignedInfo with the context's key (its signKey, which
//    must be set), so that references are only computed for what the key's
//    owner signed. That canonicalisation walks SignedInfo and its
//    ancestors only, whatever the size of the document.
// The context is also kept from manifests, which the library would compute
// first. 0, or -1 with the reason in motif.
int XMLSEC_avant_verification(_xmlSecDSigCtx* ctx, _xmlNode* signature, const std::vector<std::string>& autres_uris,
                              std::string& motif);

// Start and stop of the XML security library (xmlsec1 over OpenSSL), shared
// by the programs and libraries that sign XML: the version check, the
// OpenSSL application layer without a default key manager, and no default
// input loaders, so that a reference in a document never makes the library
// read a file or the network (a caller registers its own loaders when it
// needs one).
#pragma once

#include <string>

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

// The signing certificate of a PKCS#11 token (the certificate of its one RSA
// private key), for the signature letter and the certificate export. Each
// call runs a whole session: module loaded, initialised, finalised.
#pragma once

#include <string>
#include <vector>

namespace php_zqcl {

// Results: 0 done; -1 the module or the token failed, or no such
// certificate; -2 login refused; -3 no slot, or the session cannot be
// opened; -4 the module cannot be loaded (no module given included: there
// is no default module).
// slot 0: the first slot with a token.
int certificat_jeton(const std::string& pin, unsigned long slot, const std::string& module, std::string& der);

// Every X.509 certificate of the token, in the module's order (same
// results).
int certificats_jeton(const std::string& pin, unsigned long slot, const std::string& module,
                      std::vector<std::string>& ders);

// The common name of a DER certificate's subject and issuer (OpenSSL reads
// the names). False when either has none.
bool noms_communs(const std::string& der, std::string& sujet, std::string& emetteur);

// php_zqcl_extract_certificate_TS: the signing certificate in PEM into the
// output file. "0" done; "1" to "4" for the token results -1 to -4, "1"
// also when the certificate cannot be written.
std::string extrait_certificat_ts(const std::string& sortie, const std::string& travail, const std::string& pin,
                                  const std::string& slot, const std::string& module);
// php_zqcl_extract_certificate_root: the token's root certificate, then each
// certificate issued by the previous one, in PEM as CERT_CA_1.pem,
// CERT_CA_2.pem... of the output directory. "0" done; "5" no root; "1" to
// "4" as above.
std::string extrait_racine(const std::string& repertoire, const std::string& travail, const std::string& pin,
                           const std::string& slot, const std::string& module);

}  // namespace php_zqcl

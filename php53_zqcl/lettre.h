// EBICS initialisation letters of the subscriber's certificates.
#pragma once

#include <string>

namespace php_zqcl {

// The eleven arguments of php_zqcl_imprim_certificate_ebics, in order.
struct ArgsLettre {
  std::string type, sortie, certificat, travail, hote, partenaire, utilisateur, banque, a9, a10, a11;
};

// Writes the letter. "0" with the letter's text in *texte, or the failure
// code as PHP returns it in "Retour" ("1" to "4"); "" for a token result
// that has no code (PHP then gets an empty array).
std::string ecrit_lettre(const ArgsLettre& a, std::string* texte);

}  // namespace php_zqcl

// php_zqcl: the PHP functions over the crypto library's certificate bank and
// the EBICS initialisation letters. Each function parses its arguments,
// calls one bridge operation and returns a PHP value; it raises no PHP
// error of its own: wrong arguments give NULL.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>
#include <string>

extern "C" {
#include "php.h"
#include "ext/standard/info.h"
}

#include "lettre.h"
#include "pont.h"
#include "usbpad.h"

namespace {

// Shown by php_zqcl_version and the information page, and declared in the module entry, so the
// three always agree.
constexpr const char* kVersion = "6.1.4";

// The crypto library keeps process-wide state: one call at a time, even in
// a threaded server.
std::mutex g_appel;

// Holds the lock until the enclosing function returns. The mutex is not recursive: code running
// under it must not call a function that takes it again.
#define ZQCL_VERROU std::lock_guard<std::mutex> verrou_(g_appel)

// Parses the arguments quietly: a parser failure is the function's NULL.
#define ZQCL_ARGS(...)                                                                     \
  if (zend_parse_parameters_ex(ZEND_PARSE_PARAMS_QUIET, ZEND_NUM_ARGS(), __VA_ARGS__) == FAILURE) \
  RETURN_NULL()

// Copies by length, so a zero byte inside a PHP string is kept.
std::string s(const char* p, size_t n) { return std::string(p, n); }

// The function's one text argument, parsed quietly; false when it does not
// parse (the caller answers its own failure value).
bool un_texte(uint32_t nb_args, std::string& t) {
  // Points into PHP's own string; the text is copied into t before the function returns.
  char* p;
  size_t n;
  if (zend_parse_parameters_ex(ZEND_PARSE_PARAMS_QUIET, nb_args, "s", &p, &n) == FAILURE) return false;
  t.assign(p, n);
  return true;
}

// The function's one text argument as the std::string nom; the function's
// NULL when it does not parse.
#define ZQCL_TEXTE(nom) \
  std::string nom;      \
  if (!un_texte(ZEND_NUM_ARGS(), nom)) RETURN_NULL()

// The slot number text; 0 (the module's first slot) when it is not a number.
CK_SLOT_ID slot(const std::string& t) { return std::strtoul(t.c_str(), nullptr, 10); }

// RETVAL_STRINGL writes to a variable named return_value, so the parameter must keep that name.
void retourne_texte(zval* return_value, const std::string& t) { RETVAL_STRINGL(t.data(), t.size()); }

// Makes the result an array with the code under "Retour"; the caller can add more entries
// afterwards.
void retour_code(zval* return_value, const std::string& code) {
  array_init(return_value);
  add_assoc_stringl(return_value, "Retour", const_cast<char*>(code.data()), code.size());
}

}  // namespace

// Each inserted text is cut at 78 characters, and the argument also ends at its first zero byte
// because it is passed as a C string.
PHP_FUNCTION(confirm_php_zqcl_compiled) {
  ZQCL_TEXTE(arg);
  RETURN_STR(strpprintf(0, "Congratulations! You have successfully modified ext/%.78s/config.m4. Module %.78s is now "
                           "compiled into PHP.",
                        "php_zqcl", arg.c_str()));
}

PHP_FUNCTION(php_zqcl_test) {
  zval* var;
  ZQCL_ARGS("z", &var);
  // Writes into the caller's variable, which works because arginfo_ref declares the parameter by
  // reference. The function's own result stays NULL.
  ZEND_TRY_ASSIGN_REF_STRING(var, "Ceci est une nouvelle cha\xeene");
}

PHP_FUNCTION(php_zqcl_get_error) {
  // An empty format accepts no argument: passing one gives NULL instead of the error text.
  ZQCL_ARGS("");
  ZQCL_VERROU;
  retourne_texte(return_value, php_zqcl::erreur());
}

// Answers 0, not NULL, when the argument does not parse, so it calls un_texte directly instead of
// using ZQCL_TEXTE.
PHP_FUNCTION(php_zqcl_open_certificate_bank) {
  std::string rep;
  if (!un_texte(ZEND_NUM_ARGS(), rep)) RETURN_LONG(0);
  ZQCL_VERROU;
  RETURN_LONG(php_zqcl::ouvre_banque(rep));
}

// The path comes back through the variable, not the return value, which stays NULL. With no bank
// open the variable receives an empty string.
PHP_FUNCTION(php_zqcl_get_certificate_bank_path) {
  zval* var;
  ZQCL_ARGS("z", &var);
  ZQCL_VERROU;
  const std::string c = php_zqcl::chemin_banque();
  ZEND_TRY_ASSIGN_REF_STRINGL(var, c.data(), c.size());
}

PHP_FUNCTION(php_zqcl_close_certificate_bank) {
  ZQCL_ARGS("");
  ZQCL_VERROU;
  // Closing with no bank open does nothing, and the answer is still 1.
  php_zqcl::ferme_banque();
  RETURN_LONG(1);
}

// Returns the text the bank gives for the stored certificate, or an empty string when no bank is
// open or the file does not load.
PHP_FUNCTION(php_zqcl_store_certificate) {
  ZQCL_TEXTE(f);
  ZQCL_VERROU;
  retourne_texte(return_value, php_zqcl::stocke_certificat(f));
}

// 1 when the bank reports the removal, 0 otherwise, including when no bank is open.
PHP_FUNCTION(php_zqcl_remove_certificate) {
  ZQCL_TEXTE(id);
  ZQCL_VERROU;
  RETURN_LONG(php_zqcl::retire_certificat(id));
}

PHP_FUNCTION(php_zqcl_get_certificate_infos) {
  ZQCL_TEXTE(id);
  ZQCL_VERROU;
  php_zqcl::InfosCertificat i;
  // Tested before array_init, so a failed lookup gives NULL and not a partly filled array.
  if (!php_zqcl::infos_certificat(id, i)) RETURN_NULL();
  array_init(return_value);
  add_assoc_stringl(return_value, "Name", i.nom.data(), i.nom.size());
  add_assoc_stringl(return_value, "AuthorityKeyId", i.aki.data(), i.aki.size());
  add_assoc_stringl(return_value, "StartDate", i.debut.data(), i.debut.size());
  add_assoc_stringl(return_value, "EndDate", i.fin.data(), i.fin.size());
  add_assoc_stringl(return_value, "IssuerName", i.emetteur.data(), i.emetteur.size());
  // The one integer of the array; the other entries are strings.
  add_assoc_long(return_value, "Purposes", i.usages);
  add_assoc_stringl(return_value, "Serial", i.serie.data(), i.serie.size());
  add_assoc_stringl(return_value, "SubjectKeyId", i.ski.data(), i.ski.size());
}

// Takes the key file, the certificate identifier, the password that opens the file and the
// password handed to the bank, in that order. All four are plain strings, so swapping two would
// still compile.
PHP_FUNCTION(php_zqcl_store_key) {
  char *f, *id, *mdp, *mdp_stocke;
  size_t nf, nid, nmdp, nstocke;
  ZQCL_ARGS("ssss", &f, &nf, &id, &nid, &mdp, &nmdp, &mdp_stocke, &nstocke);
  ZQCL_VERROU;
  retourne_texte(return_value, php_zqcl::stocke_cle(s(f, nf), s(id, nid), s(mdp, nmdp), s(mdp_stocke, nstocke)));
}

PHP_FUNCTION(php_zqcl_remove_key) {
  ZQCL_TEXTE(id);
  ZQCL_VERROU;
  RETURN_LONG(php_zqcl::retire_cle(id));
}

PHP_FUNCTION(php_zqcl_store_crl) {
  ZQCL_TEXTE(f);
  ZQCL_VERROU;
  retourne_texte(return_value, php_zqcl::stocke_crl(f));
}

PHP_FUNCTION(php_zqcl_remove_crl) {
  ZQCL_TEXTE(id);
  ZQCL_VERROU;
  RETURN_LONG(php_zqcl::retire_crl(id));
}

// Same pattern as the certificate information: NULL when the list is not found or no bank is open,
// an array of strings otherwise.
PHP_FUNCTION(php_zqcl_get_crl_infos) {
  ZQCL_TEXTE(id);
  ZQCL_VERROU;
  php_zqcl::InfosCrl i;
  if (!php_zqcl::infos_crl(id, i)) RETURN_NULL();
  array_init(return_value);
  add_assoc_stringl(return_value, "StartDate", i.debut.data(), i.debut.size());
  add_assoc_stringl(return_value, "EndDate", i.fin.data(), i.fin.size());
  add_assoc_stringl(return_value, "IssuerName", i.emetteur.data(), i.emetteur.size());
}

// Passes on the bridge's number unchanged: 0 for a valid certificate, -1 to -5 for the reason it
// is refused. The second text lists revocation list identifiers, each ended by a semicolon.
PHP_FUNCTION(php_zqcl_check_certificate) {
  char *id, *crls;
  size_t nid, ncrls;
  ZQCL_ARGS("ss", &id, &nid, &crls, &ncrls);
  ZQCL_VERROU;
  RETURN_LONG(php_zqcl::verifie_certificat(s(id, nid), s(crls, ncrls)));
}

// Takes no lock because it reads a constant and never enters the crypto library.
PHP_FUNCTION(php_zqcl_version) {
  ZQCL_ARGS("");
  array_init(return_value);
  add_assoc_string(return_value, "Version", const_cast<char*>(kVersion));
}

PHP_FUNCTION(php_zqcl_imprim_certificate_ebics) {
  // One pointer and one length per argument, filled in the order of the PHP call.
  char* p[11];
  size_t n[11];
  ZQCL_ARGS("sssssssssss", &p[0], &n[0], &p[1], &n[1], &p[2], &n[2], &p[3], &n[3], &p[4], &n[4], &p[5], &n[5],
            &p[6], &n[6], &p[7], &n[7], &p[8], &n[8], &p[9], &n[9], &p[10], &n[10]);
  ZQCL_VERROU;
  // The order must follow the fields of ArgsLettre: p[0] is type, p[7] is banque and p[8] is a9.
  // Every field is a string, so a misplaced index would not be caught by the compiler.
  php_zqcl::ArgsLettre a{s(p[0], n[0]), s(p[1], n[1]), s(p[2], n[2]), s(p[3], n[3]), s(p[4], n[4]), s(p[5], n[5]),
                         s(p[6], n[6]), s(p[7], n[7]), s(p[8], n[8]), s(p[9], n[9]), s(p[10], n[10])};
  std::string texte;
  const std::string code = php_zqcl::ecrit_lettre(a, &texte);
  // An empty code means a token result without a number of its own, and PHP gets an array with no
  // "Retour" entry.
  if (code.empty()) {
    array_init(return_value);
    return;
  }
  retour_code(return_value, code);
  // The text and its length in bytes are added for a written letter; a failure carries "Retour"
  // alone.
  if (code == "0") {
    add_assoc_stringl(return_value, "Buffer", texte.data(), texte.size());
    add_assoc_long(return_value, "Longueur", static_cast<zend_long>(texte.size()));
  }
}

namespace {

// An extraction from the token: five texts (the fourth the slot number), the
// result as "Retour".
using ExtractionJeton = int (*)(const std::string&, const std::string&, const std::string&, CK_SLOT_ID,
                                const std::string&);

// Shared body of the two token exports, which differ in the function passed as extraction. It
// receives the PHP call's own parameters, so the argument parser and RETURN_NULL act on the
// caller's result.
void extrait_du_jeton(INTERNAL_FUNCTION_PARAMETERS, ExtractionJeton extraction) {
  char* p[5];
  size_t n[5];
  ZQCL_ARGS("sssss", &p[0], &n[0], &p[1], &n[1], &p[2], &n[2], &p[3], &n[3], &p[4], &n[4]);
  ZQCL_VERROU;
  // The integer is turned into text as it comes, with its sign. The slot text "2" gives slot 2,
  // and "abc" gives 0.
  retour_code(return_value, std::to_string(extraction(s(p[0], n[0]), s(p[1], n[1]), s(p[2], n[2]),
                                                      slot(s(p[3], n[3])), s(p[4], n[4]))));
}

}  // namespace

PHP_FUNCTION(php_zqcl_extract_certificate_root) {
  extrait_du_jeton(INTERNAL_FUNCTION_PARAM_PASSTHRU, usbPad_extrait_racine);
}

PHP_FUNCTION(php_zqcl_extract_certificate_TS) {
  extrait_du_jeton(INTERNAL_FUNCTION_PARAM_PASSTHRU, usbPad_extrait_certificat_ts);
}

namespace {

// The last number of each block is how many arguments are required, and a 1 in ZEND_ARG_INFO marks
// a parameter passed by reference. These blocks describe the functions to PHP; the count is
// enforced by the parsing in each function body, so change both together.
ZEND_BEGIN_ARG_INFO_EX(arginfo_aucun, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_un, 0, 0, 1)
ZEND_ARG_INFO(0, a)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_ref, 0, 0, 1)
ZEND_ARG_INFO(1, variable)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_deux, 0, 0, 2)
ZEND_ARG_INFO(0, a)
ZEND_ARG_INFO(0, b)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_quatre, 0, 0, 4)
ZEND_ARG_INFO(0, a)
ZEND_ARG_INFO(0, b)
ZEND_ARG_INFO(0, c)
ZEND_ARG_INFO(0, d)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_cinq, 0, 0, 5)
ZEND_ARG_INFO(0, a)
ZEND_ARG_INFO(0, b)
ZEND_ARG_INFO(0, c)
ZEND_ARG_INFO(0, d)
ZEND_ARG_INFO(0, e)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_onze, 0, 0, 11)
ZEND_ARG_INFO(0, type)
ZEND_ARG_INFO(0, sortie)
ZEND_ARG_INFO(0, certificat)
ZEND_ARG_INFO(0, travail)
ZEND_ARG_INFO(0, hote)
ZEND_ARG_INFO(0, partenaire)
ZEND_ARG_INFO(0, utilisateur)
ZEND_ARG_INFO(0, banque)
ZEND_ARG_INFO(0, a9)
ZEND_ARG_INFO(0, a10)
ZEND_ARG_INFO(0, a11)
ZEND_END_ARG_INFO()

const zend_function_entry php_zqcl_functions[] = {
    PHP_FE(confirm_php_zqcl_compiled, arginfo_un)
    PHP_FE(php_zqcl_test, arginfo_ref)
    PHP_FE(php_zqcl_get_error, arginfo_aucun)
    PHP_FE(php_zqcl_open_certificate_bank, arginfo_un)
    PHP_FE(php_zqcl_get_certificate_bank_path, arginfo_ref)
    PHP_FE(php_zqcl_close_certificate_bank, arginfo_aucun)
    PHP_FE(php_zqcl_store_certificate, arginfo_un)
    PHP_FE(php_zqcl_remove_certificate, arginfo_un)
    PHP_FE(php_zqcl_get_certificate_infos, arginfo_un)
    PHP_FE(php_zqcl_store_key, arginfo_quatre)
    PHP_FE(php_zqcl_remove_key, arginfo_un)
    PHP_FE(php_zqcl_store_crl, arginfo_un)
    PHP_FE(php_zqcl_remove_crl, arginfo_un)
    PHP_FE(php_zqcl_get_crl_infos, arginfo_un)
    PHP_FE(php_zqcl_check_certificate, arginfo_deux)
    PHP_FE(php_zqcl_version, arginfo_aucun)
    PHP_FE(php_zqcl_imprim_certificate_ebics, arginfo_onze)
    PHP_FE(php_zqcl_extract_certificate_root, arginfo_cinq)
    PHP_FE(php_zqcl_extract_certificate_TS, arginfo_cinq)
    PHP_FE_END};

// Nothing to prepare at module or request start: a bank comes into being when a script opens one,
// and the request's end closes it.
PHP_MINIT_FUNCTION(php_zqcl) { return SUCCESS; }
PHP_MSHUTDOWN_FUNCTION(php_zqcl) { return SUCCESS; }
PHP_RINIT_FUNCTION(php_zqcl) { return SUCCESS; }

// What a request opened never reaches the next request of the process.
PHP_RSHUTDOWN_FUNCTION(php_zqcl) {
  // Needed here too, because reset_requete calls into the crypto library while another thread may
  // be serving a request.
  ZQCL_VERROU;
  php_zqcl::reset_requete();
  return SUCCESS;
}

PHP_MINFO_FUNCTION(php_zqcl) {
  php_info_print_table_start();
  php_info_print_table_header(2, "php_zqcl", "enabled");
  php_info_print_table_row(2, "Version", kVersion);
  char api[64];
  // Both numbers are fixed when the extension is compiled, so they describe the PHP it was built
  // for.
  snprintf(api, sizeof api, "%d (PHP %d)", PHP_API_VERSION, PHP_MAJOR_VERSION);
  php_info_print_table_row(2, "Compiled with PHP API", api);
  php_info_print_table_row(2, "Build date", __DATE__ " " __TIME__);
  // dladdr finds the loaded file that contains this very function, which gives the extension's
  // path. If it finds none, the row is left empty.
  Dl_info info{};
  php_info_print_table_row(2, "Extension filename",
                           dladdr(reinterpret_cast<void*>(&zm_info_php_zqcl), &info) && info.dli_fname
                               ? info.dli_fname
                               : "");
  // Asks the library loaded at run time, which can differ from the headers used for the build.
  php_info_print_table_row(2, "OpenSSL version", OpenSSL_version(OPENSSL_VERSION));
  php_info_print_table_end();
}

}  // namespace

// The position of each entry is fixed by PHP's structure. The standard header carries the API
// number and build settings that PHP compares when it loads the module.
zend_module_entry php_zqcl_module_entry = {STANDARD_MODULE_HEADER,
                                           "php_zqcl",
                                           php_zqcl_functions,
                                           PHP_MINIT(php_zqcl),
                                           PHP_MSHUTDOWN(php_zqcl),
                                           PHP_RINIT(php_zqcl),
                                           PHP_RSHUTDOWN(php_zqcl),
                                           PHP_MINFO(php_zqcl),
                                           kVersion,
                                           STANDARD_MODULE_PROPERTIES};

extern "C" {
// Defines get_module, which PHP looks up by its plain name in the shared library, hence the C
// linkage.
ZEND_GET_MODULE(php_zqcl)
}

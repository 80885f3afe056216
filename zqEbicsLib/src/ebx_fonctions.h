// Internal steps of the EBICS library: order-data files, X002 signature,
// request builders, response analysis, HTTPS transport and token signing.
#pragma once

#include <string>

namespace ebx {

// ---------------------------------------------------------------- order-data files
int FIC_deflate_base64(const std::string& fichier, std::string& texte);
// E002: the compressed order data under the transaction key (AES-128-CBC),
// the key's raw bytes under the bank's encryption key (RSA PKCS#1 v1.5);
// both handed out as base64.
int FIC_crypt_trans_key(const std::string& cle_hex, std::string& cle_chiffree, const std::string& fichier_compresse,
                        std::string& donnees, const std::string& cert_banque_encr);
int FIC_decrypt_trans_key(const std::string& sortie, const std::string& fichier_cle, const std::string& fichier_donnees,
                          const std::string& certificat, const std::string& cle, const std::string& mot_de_passe);
// The A005 signature of a whole file, raw, into the output file.
int signe_fichier_a005(const std::string& certificat, const std::string& cle, const std::string& mot_de_passe,
                       const std::string& fichier, const std::string& sortie);
// Transaction key text (32 hexadecimal characters) to its raw bytes; false
// for a text that is not hexadecimal.
bool cle_brute(const std::string& cle_hex, std::string& octets);

// ---------------------------------------------------------------- X002
int AuthSignature(const std::string& fichier, const std::string& cle);

// ---------------------------------------------------------------- values
int make_nonce(std::string& nonce, int n);
int make_order_id(std::string& id, int n);
std::string make_timestamp();
std::string ExponentToBase64(unsigned long e);
// Digest of a bank public key file (PEM) as H003 names it, base64; "" with
// error 8 when the file is missing.
int empreinte_cle_banque(const std::string& fichier, std::string& empreinte);

// ---------------------------------------------------------------- builders
int make_INI(const std::string& modele, const std::string& fichier, const std::string& order_id);
int make_HIA(const std::string& modele, const std::string& fichier, const std::string& order_id);
int make_HPB(const std::string& modele, const std::string& nonce, const std::string& horodate,
             const std::string& order_id, const std::string& fichier);
int make_HPD(const std::string& modele, const std::string& nonce, const std::string& horodate,
             const std::string& fichier);
int make_SPR_Init(const std::string& modele, const std::string& nonce, const std::string& horodate,
                  const std::string& order_id, const std::string& fichier, const std::string& cle_transaction);
int make_HEV(const std::string& fichier);

// ---------------------------------------------------------------- answers
void UpdateEBXError(const std::string& reponse);
// 0 accepted, 1 refused (code in texte), -1 unreadable ("3000" when it
// cannot be loaded).
int analyse_reponse(const std::string& reponse, int type, std::string& texte);
int analyse_version(const std::string& reponse, std::string& texte);
int Extract_orderdata(const std::string& reponse, const std::string& sortie, std::string& err,
                      const std::string& fichier_donnees, const std::string& fichier_cle,
                      const std::string& certificat, const std::string& cle, int mode);
int extrait_cles_HPB(const std::string& donnees, const std::string& sortie_encr, const std::string& sortie_auth,
                     std::string& err);

// ---------------------------------------------------------------- transport
std::string fichier_reponse();
int envoi_HTTPS(const std::string& url, const char* verbe, const char* service, const std::string& requete);

// ---------------------------------------------------------------- token
int sign_file_TS(const std::string& module, const std::string& pin, const std::string& cle_certificat,
                 const std::string& entree, const std::string& sortie);

}  // namespace ebx

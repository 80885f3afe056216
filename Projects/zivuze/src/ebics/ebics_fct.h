// What the EBICS activities share: the subscriber's certificates and keys
// and the bank's public keys from the certificate table, the library set-up
// for one row, and the text of a library failure.
#pragma once

#include <cstddef>
#include <string>

// CRT_TYPE of the three client certificates.
inline constexpr int EBX_USAGE_AUTH = 28677;  // X002
inline constexpr int EBX_USAGE_ENCR = 28948;  // E002
inline constexpr int EBX_USAGE_SIGN = 28736;  // A005
// CRT_FORMAT of the bank's public keys.
inline constexpr int EBX_FORMAT_BANQUE_AUTH = 5;
inline constexpr int EBX_FORMAT_BANQUE_ENCR = 6;

// Paths and passwords handed to the library.
struct ConfigEbics {
  std::string url, host_id, partner_id, user_id;
  std::string cert_auth, cle_auth, mdp_auth;
  std::string cert_encr, cle_encr, mdp_encr;
  // Token mode leaves the signature key on the token: these placeholders
  // then stay.
  std::string cert_sign = "Certificat physique", cle_sign = "Certificat physique", mdp_sign = " ";
  std::string banque_auth, banque_encr;
  bool proxy = false;
  std::string proxy_adresse, proxy_port, proxy_login, proxy_mdp;
};

// The client certificate of a usage for a partner (its group's when it has
// none) and, when cle is not null, its private key path and password.
// 0, or -1 with a message.
int cherche_certificat_ebics(int par_id, int usage, std::string& certificat, std::string* cle,
                             std::string* mdp, std::string& message);
// The three client certificates; in token mode the signature certificate
// alone. 0 or -1 with a message.
int lit_certificats_client(int par_id, bool jeton, ConfigEbics& c, std::string& message);
// The bank's two public key files (the last row of each format). 0 or -1.
int lit_cles_banque(int par_id, std::string& auth, std::string& encr, std::string& message);

// One parameter of the partner's EBICS address (its group's when it has
// none). Not found leaves valeur as it was. 0 or -1.
int valeur_ebics_partenaire(int par_id, const std::string& nom, std::string& valeur);
// The PartnerID and UserID a partner holds at a bank (host id), from its
// EBICS address at that host, each taken from its group's when empty.
// 0 when both were found.
int identifiants_ebics(int par_id, const std::string& host_id, std::string& partner_id, std::string& user_id);
// Longest signatories list a SIGNATUREEBXTS row holds (SIG_USERIDS).
inline constexpr std::size_t EBX_TAILLE_SIGNATAIRES = 1999;
// The signatories of a bank contract (host id, partner id) that have a
// signature certificate: "USERID/FINGERPRINT;" each, appended to liste.
// Every user of the contract qualifies when neither user id is given
// (empty or beginning with '0'), else only those two. A partner listed at
// several addresses counts once. Returns their number, -1 on a database
// failure (logged), -2 when the list would grow beyond
// EBX_TAILLE_SIGNATAIRES (liste then unchanged).
int liste_signataires(const std::string& host_id, const std::string& partner_id, const std::string& user_id1,
                      const std::string& user_id2, std::string& liste);
// An identifier counts as given when it is not empty and does not begin
// with the digit 0.
bool identifiant_donne(const std::string& id);

// The EBICS hash of an RSA public key file: SHA-256 of the exponent and the
// modulus in lower-case hexadecimal without leading zeros, joined by a
// blank; "" when the key cannot be read.
std::string empreinte_cle_ebics(const std::string& fichier);

// Records a bank public key fetched by HPB (format 5 or 6) for the bank
// partner: the key goes into the certificate bank under its identifier
// (given back in id) unless it is there already, and the partner's row of
// that format names it. 0, or -1 with a message.
int enregistre_cle_banque(int par_id, const std::string& fichier, int format, std::string& id,
                          std::string& message);

// Replaces the partner's client certificate and key of a usage after the
// bank took the new ones: the new certificate and key are stored first,
// the table rows change in one transaction, and the old certificate and
// key leave the certificate bank last. 0, 1 (replaced, but the old ones
// could not be removed from the certificate bank) or -1 with a message
// (nothing replaced).
int renouvelle_certificat(int par_id, int usage, const std::string& certificat, const std::string& cle,
                          const std::string& mot_de_passe, std::string& message);

// Sets the library up for one order (trust of the bank's server from
// [General] EbicsAC / EbicsVerifServeur, scratch directory
// <RepTmp>/ebx-<process number>). 0, or -1 with the failure text and the
// library's code in *code.
int configure_ebics(int num_proc, bool jeton, const ConfigEbics& c, std::string& message, int* code);
// The engine's scratch directory for the library.
std::string rep_ebics(int num_proc);

// "%s: %s": the prefix and the text of the library's last error.
std::string texte_erreur_ebics(const std::string& prefixe);

// What the health-insurance mail channels need of the customer's
// certificate bank (the customer's directory joined with "certificat": one
// file per certificate, named by its SHA-1 fingerprint, and the revocation
// lists) and of the CERTIFICAT table. Everything works for the customer of
// the current event.
#pragma once

#include <string>

namespace fse {

// Certificate codes.
inline constexpr int CERT_INVALIDE = 510000;
inline constexpr int CERT_PERIME = 510001;
inline constexpr int CERT_REVOQUE = 510002;
inline constexpr int CERT_INTROUVABLE = 510003;
// Use bits of CRT_TYPE.
inline constexpr int USAGE_SIGNATURE = 0x40;
inline constexpr int USAGE_CHIFFREMENT = 0x100;

// The bank directory, created when missing. 0 or -1 (logged).
int rep_banque(std::string& rep);

// State of a certificate file (DER or PEM) against the bank: 0 valid (its
// chain reaches an authority of the bank, which it is not itself), 1
// expired, 2 revoked by a revocation list of the bank, 3 unusable (not
// readable, or no chain). *score: the seconds it stays valid.
int etat_certificat(const std::string& fichier, long long* score);

// Records the certificate file for the partner: the bank file (PEM) and a
// CERTIFICAT row (unless the customer already has that certificate for
// that partner). 0; 1 when the file is not a certificate (message set);
// -1 on a database or disk failure (logged).
int integre_certificat(const std::string& fichier, int par_id, int usage, std::string& message);

// The partner of a mail address (VAL_PAR_ADR joined to ADRESSE, ADR_TYPE
// <= 2, first row) for the current customer. 0 found, 1 none, -1 failure.
int partenaire_adresse(const std::string& adresse, int* par_id);

// Best recorded certificate (use bit given) whose owner name or e-mail is
// the address, written (DER) to fichier. 0 with *etat its state (0 to 2),
// CERT_INTROUVABLE (*etat 3) when none usable, -1 on failure.
int certificat_enregistre(const std::string& adresse, int usage, const std::string& fichier, int* etat);

// A revocation list file (DER or PEM) stored in the bank; its dates as
// Horodate texts, the issuer's name (CN, else OU, else O) and e-mail. 0 or
// 1 (not a revocation list, message set) or -1.
int stocke_crl(const std::string& fichier, std::string& du, std::string& au, std::string& nom,
               std::string& email, std::string& message);
// Records (replaces) the row of the revocation list of that alias. 0 or -1.
int enregistre_crl(const std::string& alias, const std::string& du, const std::string& au,
                   const std::string& nom, const std::string& email);
// 1 when the revocation list of that alias is absent or expired, 0 when
// valid, -1 on failure.
int crl_a_renouveler(const std::string& alias);

// true when the file holds a self-signed certificate.
bool auto_signe(const std::string& fichier);

// Issuer DN of a certificate file in "/C=../O=.." form ("" when unreadable);
// "" as well when the issuer is already in the bank.
std::string emetteur_absent(const std::string& fichier);

}  // namespace fse

// What the S/MIME and AS1 activities need of the customer's certificate
// table (CERTIFICAT) and certificate bank: choosing a partner's certificate
// for a use by the configured strategy, checking a certificate file,
// reading a private key, the certificate messages and warning rows, the
// integration of the certificates a partner sent, and the partner of a mail
// address. Everything works for the customer of the current event.
#pragma once

#include <string>

namespace courriel {

// Certificate codes.
inline constexpr int CERT_INVALIDE = 510000;
inline constexpr int CERT_PERIME = 510001;
inline constexpr int CERT_REVOQUE = 510002;
inline constexpr int CERT_INTROUVABLE = 510003;
inline constexpr int CERT_USAGE = 510004;
inline constexpr int CERT_EXPORT = 510005;
inline constexpr int CERT_EXPORT_CLE = 510013;
inline constexpr int CERT_PAS_DE_CLE = 510014;
inline constexpr int CERT_NON_APPROUVE = 510018;
// Usage masks and roles.
inline constexpr int USAGE_SIGNATURE = 0x40;
inline constexpr int USAGE_CHIFFREMENT = 0x100;
inline constexpr int ROLE_EMETTEUR = 0;
inline constexpr int ROLE_DESTINATAIRE = 1;

// The current customer's certificate directory (its bank): the customer's
// directory joined with "certificat". 0 or -1 (logged).
int rep_certificats(std::string& repertoire);
// NCO_STRATEGIE_CERTIF of VIZIVERO; 0 when it cannot be read (logged).
int strategie_certificat();
// The partner's certificate (or its group's) for a use: best state (0
// valid, 1 expired, 2 revoked), exported as PEM to fichier when not empty.
// 0, a certificate code, or -1 (database, logged). etat is 3 when none.
int choisit_certificat_partenaire(int par_id, int usage, const std::string& fichier, int* crt_id,
                                  std::string* id_banque, int* etat);
// A certificate file under the strategy; etat as above. 0 or a code.
int controle_certificat(const std::string& fichier, int strategie, int* etat);
// Private key of certificate crt_id exported as PEM (protected by its
// password) to fichier when not empty. 0, 510013, 510014, or -1.
int lit_cle_privee(int crt_id, const std::string& fichier, std::string* mot_de_passe);
// Localised message of a certificate code (or state 1, 2), with the role
// (0 sender, 1 receiver, other none) and the use.
std::string texte_erreur_certificat(int code, int role, int usage);
// For a state above 0: begins a transaction and prepares (prepa_sortie) a
// warning row S_RESULT 3 of table_sortie; the caller adds its columns,
// runs it and commits. Returns prepa_sortie's result; -1 for a state of 0
// or less (nothing prepared).
int sortie_alerte_certificat(const char* table_sortie, int num_proc, int fic_id, int* requete,
                             int etat, int role, int usage);
// Records in CERTIFICAT, for the partner, each certificate of the bank
// named by a <cert><id>ID</id><role>R</role></cert> item. 0 or -1 (message
// set).
int integre_liste_certificats(const std::string& description, int par_id, std::string& message);
// The partner owning a mail address (VAL_PAR_ADR joined to ADRESSE,
// ADR_TYPE <= 2) for the current customer. 0 found, 1 none, -1 failure.
int recherche_part_adresse(const std::string& adresse, int* par_id);

}  // namespace courriel

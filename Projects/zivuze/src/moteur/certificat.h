// The engine's certificate table: the CERTIFICAT rows of a customer and the
// customer's certificate bank (directory "certificat" of the customer's
// directory) kept in step; the choice of a partner's certificate for a use
// under the certificate strategy (VIZIVERO.NCO_STRATEGIE_CERTIF), the checks
// of dates, revocation and chain, private keys, the integration of received
// certificates, revocation lists and EBICS public keys, and the warning texts.
//
// Everything works for the customer of the current event (evt_clt_id()); every
// query filters on it. Results: 0 success, a certificate code below, or -1 for
// a database or internal failure (logged). Certificate problems are not logged.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// Certificate codes.
inline constexpr int CERT_NON_VALIDE = 510000;      // unusable
inline constexpr int CERT_PERIME = 510001;
inline constexpr int CERT_REVOQUE = 510002;
inline constexpr int CERT_INTROUVABLE = 510003;     // none, or not in the bank
inline constexpr int CERT_SANS_USAGE = 510004;      // certificates, none for the use
inline constexpr int CERT_ERR_EXPORT = 510005;
inline constexpr int CERT_ERR_STOCKAGE = 510008;
inline constexpr int CERT_ERR_USAGES = 510009;
inline constexpr int CERT_ERR_DATES = 510010;
inline constexpr int CERT_ERR_NOM = 510011;
inline constexpr int CERT_ERR_EXPORT_CLE = 510013;
inline constexpr int CERT_ERR_CLE = 510014;
inline constexpr int CERT_ERR_INSERTION = 510015;
inline constexpr int CERT_ERR_SUPPRESSION = 510016;
inline constexpr int CERT_ERR_MAJ = 510017;
inline constexpr int CERT_NON_APPROUVE = 510018;

// Usage masks (bits of the purposes set CRT_TYPE).
inline constexpr int USAGE_AUTH_CLIENT = 1;
inline constexpr int USAGE_AUTH_SERVEUR = 4;
inline constexpr int USAGE_SIGNATURE = 64;
inline constexpr int USAGE_CHIFFREMENT = 256;

// Certificate states.
inline constexpr int ETAT_CRT_VALIDE = 0;
inline constexpr int ETAT_CRT_PERIME = 1;
inline constexpr int ETAT_CRT_REVOQUE = 2;
inline constexpr int ETAT_CRT_INUTILISABLE = 3;

// CRT_FORMAT values.
inline constexpr int FORMAT_CRT_CERTIFICAT = 1;
inline constexpr int FORMAT_CRT_CRL = 4;
inline constexpr int FORMAT_CRT_CLE_AUTH = 5;
inline constexpr int FORMAT_CRT_CLE_CHIFFREMENT = 6;

// Roles of a warning text.
inline constexpr int ROLE_EMETTEUR = 0;
inline constexpr int ROLE_DESTINATAIRE = 1;

// NCO_STRATEGIE_CERTIF of the VIZIVERO row; 0 when it cannot be read (logged).
int strategie_certificat();

// Next certificate of a partner for a use: the first row of the customer,
// partner and format 1 with CRT_ID above *crt_id (in CRT_TYPE order) whose
// CRT_TYPE holds every bit of usage. 0 (bank id and *crt_id set),
// CERT_INTROUVABLE, CERT_SANS_USAGE or -1.
int cherche_certificat_partenaire(int par_id, std::string& id_banque, int usage, int* crt_id);

// The partner's certificate for a use by the strategy (the partner's group
// when the partner has none). Every output may be null; a non-empty export
// file receives the certificate in DER. 0 or a code.
int choisit_certificat_partenaire(int par_id, int usage, const std::string& fichier_export, int* crt_id,
                                  std::string* id_banque, int* etat, int64_t* debut);

// The same choice among the customer's certificates whose subject name or
// e-mail equals the owner text. 0 or a code.
int charge_certificats_proprietaire(const std::string& proprietaire, int usage, const std::string& fichier_export,
                                    int* crt_id, std::string* id_banque, int* etat, int64_t* debut);

// State of a certificate (bank id when par_id, else a file) and its start of
// validity in seconds since 1970 (0 when the dates cannot be read).
int verifie_certificat(const std::string& id_ou_fichier, bool par_id, int64_t* debut);
// 0 when no revocation list of the customer revokes the certificate.
int verifie_revocation(const std::string& id_ou_fichier, bool par_id);
// 0 when the chain is approved by the bank (every link up to a root of the
// bank verifies), -1 otherwise.
int verifie_chaine_certificat(const std::string& id_ou_fichier);
// Check of a certificate file by a strategy. 0 or a code; *etat (may be
// null) gets the state.
int controle_certificat(const std::string& fichier, int strategie, int* etat);

// The private key of a certificate: bank id and, when asked, its password;
// a non-empty export file receives the key in PEM under that password.
// 0, CERT_ERR_EXPORT_CLE or CERT_ERR_CLE.
int lit_cle_privee(int crt_id, const std::string& fichier_export, std::string* mot_de_passe,
                   std::string* id_banque);

// Details of a stored certificate, as its row holds them.
struct InfosCertificat {
  int par_id = 0;
  std::string id_banque;
  int usages = 0;
  std::string debut, fin;  // yyyymmddhhmmss
  std::string prop_nom, prop_email, emet_nom, emet_email;
};

// Records a certificate: stores the file in the bank (or takes the bank id
// given when the file is empty), then inserts or updates the customer's row.
// The bank id comes back in id_banque. 0, -1 or a code; a certificate stored
// by a failed integration is removed again.
int integre_certificat(int par_id, const std::string& fichier, bool insertion, std::string& id_banque);
// Integrates every "<cert><id>..</id><role>..</role></cert>" item of a text;
// a failing certificate does not stop the list. 0, or -1 with a text.
int integre_liste_certificats(const std::string& texte, int par_id, std::string& erreur);
// Checks the certificates of such a text as the strategy checks a chosen
// one (valid from 1; with an approved chain for 2 and 4). 0 when every one
// passes; otherwise the first one's code with its purposes in *usages. -1
// with a text on failure.
int controle_liste_certificats(const std::string& texte, int strategie, int* usages, std::string& erreur);
// The bank ids of the customer's bank, and the removal of the certificates
// of such a text that were not among them (a refused mail's).
std::set<std::string> certificats_en_banque();
void retire_certificats_recus(const std::string& texte, const std::set<std::string>& avant);
int ajoute_certificat(const InfosCertificat& infos);
int maj_certificat(int crt_id, const InfosCertificat& infos);
// The partner's certificate row (no partner: rows without one) of that
// owner name and CRT_TYPE, for the customer: 0 found, 1 none, -1.
int cherche_certificat_proprietaire(const std::string& proprietaire, int crt_type, int par_id, int* crt_id,
                                    std::string& id_banque);

// Revocation list record (dates as yyyymmddhhmmss or dd/mm/yyyy hh:mm:ss).
int enreg_crl(const std::string& id_banque, const std::string& alias, const std::string& emet_nom,
              const std::string& emet_email, const std::string& debut, const std::string& fin);
// 1 past its end date, 0 not, 2 no such list, -1.
int crl_perimee(const std::string& alias);
// A partner's EBICS public key (format 5 or 6). 0 or -1.
int enreg_cle_publique_banque(const std::string& id_banque, int par_id, int format);

// Fields of a one-line distinguished name ("/C=FR/O=.../CN=..."): 0 found, -1.
int extrait_champ_dn(const std::string& dn, const std::string& champ, std::string& valeur);
int nom_dn(const std::string& dn, std::string& nom);      // CN, OU, then O
int email_dn(const std::string& dn, std::string& email);  // emailAddress, then E

// Warning text of a certificate code for a role and a use; -1 for a code
// below 1.
int texte_erreur_certificat(int code, int role, int usage, std::string& texte);
// Begins a transaction and prepares the event's warning result row (S_RESULT
// 3) for a certificate state above 0. 0 or -1.
int sortie_alerte_certificat(const char* table_sortie, int num_proc, int fic_id, int* requete, int etat,
                             int role, int usage);

// The customer's bank directory (created when missing); "" on failure
// (logged). Worked out per customer.
std::string rep_certificats();
std::string chemin_certificat(const std::string& id);
std::string chemin_cle(const std::string& id);

// Forgets the customers' directories (tests).
void reset_certificats();

// Shared AS2 code of the sender activity, the collector and the AS2 server
// host: the message body (MIME entity, CMS compression, detached S/MIME
// signature, S/MIME encryption, MIC), the Message-ID and the HTTP request
// head; the connection helpers over the TCP layer; the reading of the HTTP
// answer and of a synchronous receipt (MDN) with the check of its
// signature; the partner of an AS2 name and the certificates of a partner.
//
// All cryptography goes through the crypto library's plain functions; AS2
// keeps its own MIME framing (one entity, multipart/signed of two parts).
// Texts are byte strings (a receipt may hold binary signature bytes).
// Single-threaded; the boundary and Message-ID counters are process-wide.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Every intermediate copy of the MIME entity and the compression output.
inline constexpr std::size_t AS2_TAILLE_MAX_ENTITE = 10240000;
// Answer buffer of the sender.
inline constexpr int AS2_TAILLE_REPONSE = 524288;
// MIC text at most.
inline constexpr std::size_t AS2_TAILLE_MIC = 50;
// Message text of a failing step at most.
inline constexpr std::size_t AS2_TAILLE_LIBELLE = 255;

// ---------------------------------------------------------------- partners

// The active partner (PAR_ETAT 1) of the customer that owns an address
// parameter (PNY_ROLE 3) whose value is the AS2 name, as the database
// compares texts (letter case aside under its collation). 0 found (*par_id
// set), 1 none, 2 the name is ambiguous: it names more than one partner
// (logged with both; *par_id 0), -1 database failure (logged).
int recherche_part_as2(int clt_id, const std::string& nom_as2, int* par_id);
// The same over every customer: the customer that owns the name as well.
int recherche_part_as2_tous(const std::string& nom_as2, int* clt_id, int* par_id);

// Certificate of a partner for one use, as the customer's certificate bank
// holds it ("<rep>/certificat/<id>.cer", its key "<id>.key").
struct CertificatAS2 {
  int crt_id = 0;
  std::string certificat;  // path of the .cer file
  std::string cle;         // path of the key file, empty when none is recorded
  std::string phrase;      // pass phrase of the key
  int etat = 0;            // 0 valid, 1 expired or not yet valid
};
// Certificate codes.
inline constexpr int AS2_CERT_INTROUVABLE = 510003;
inline constexpr int AS2_CLE_INTROUVABLE = 510014;
// Certificate usage bits.
inline constexpr int AS2_USAGE_SIGNATURE = 0x40;
inline constexpr int AS2_USAGE_CRYPTAGE = 0x100;

// Directory of the customer's certificate bank: the parent of the engines'
// common directory joined with CLIENT.CLT_NOM, then "certificat".
// 0, or -1 (logged) when the customer cannot be read.
int rep_certificats_as2(int clt_id, const std::string& rep_commun, std::string& rep);
// Among the customer's certificates of the partner that have every usage
// bit, the one that stays valid longest, then its group's up the chain of
// groups; with_cle: its private key too. 0, AS2_CERT_INTROUVABLE (no such
// certificate, or its file is missing), AS2_CLE_INTROUVABLE (key asked, none
// recorded), or -1 on a database failure (logged).
int certificat_as2(int clt_id, int par_id, int usage, bool avec_cle, const std::string& rep_banque,
                   CertificatAS2& c);

// ---------------------------------------------------------------- building

// "<YYYY-MM-DD_hh-mm-ss-proc_N-C-R@domain>": local time, the process
// number, a process-wide counter (0 to 9999) and 16 random hexadecimal
// digits, so that no two messages share one, of one process or of two,
// even one started again within the same second. Returns 0.
int AS2_message_id(std::string& out, int num_proc, const std::string& domaine);
// HTTP date of now, in UTC: "Mon, 12 May 2009 10:11:12".
void AS2_date_http(std::string& out);
// Next boundary identifier "123_<Horodate>.<counter>" (counter 0..9999).
std::string AS2_identifiant_frontiere();
// Counter of the boundary identifiers back to a value (tests).
void AS2_fixe_compteur_frontiere(int valeur);

// Request head of an AS2 message. An empty path becomes "/" and an empty
// receipt address the AS2-From value, in the caller's strings. The host
// text may carry further header lines (each ended by CR LF), written just
// after the Host line. The three header lines start with CR LF each
// (empty: nothing). The subject is written as it is unless it holds a
// control character or what a reader would decode as an encoded word:
// then in encoded words, on its one line. The other values must hold no
// control character (RFC822_sans_controle). Returns 0.
struct EnteteAS2 {
  std::string hote, chemin, from, to, version = "1.1", sujet;
  std::size_t longueur = 0;
  std::string message_id, version_mime = "1.0";
  char mdn = 'N', mdn_signe = 'N';
  std::string agent, content_type, encodage, disposition, adresse_mdn;
  int asynchrone = 0;
};
int AS2_entete_http(std::string& out, EnteteAS2& e);

// The Content-Disposition value of a file as a request carries it (its
// head, or the header of the entity it signs or encrypts): as it is when it
// holds no control character and nothing a reader would decode as an
// encoded word; else its parameters written again as a mail is written
// (such values in the RFC 2231 form), on one line. false when that value
// does not read as a disposition: a type, then "; name=value" pairs, each
// value quoted or running to the next ";".
bool AS2_disposition(const std::string& valeur, std::string& ecrite);

// Builds the body of a file. compresse, signe, crypte: 'O' yes, anything
// else (an empty column too) no. On entry content_type, encodage and
// disposition hold the values of the file (an empty disposition: none); on
// return 0 they hold the complete header lines of the request ("\r\n"
// followed by the header). Returns 0, 3 (signature failed), 4 (encryption
// failed), 6 (MIC failed), 12 (compression failed) or 14 (the entity
// exceeds AS2_TAILLE_MAX_ENTITE), with the message text.
struct SecuriteAS2 {
  std::string certificat, cle, phrase;   // own signature certificate and key
  std::string certificat_partenaire;    // partner's encryption certificate
};
int AS2_traite_fichier(std::string_view fichier, std::string& corps, char compresse, char signe,
                       char crypte, const std::string& micalg, std::string& mic,
                       std::string& content_type, std::string& encodage, std::string& disposition,
                       std::string& libelle, const SecuriteAS2& securite);
// The same for bytes that stay where they lie (a mapped file): envoi is
// what to send. An unsecured binary body is the bytes themselves (envoi
// views them, corps stays empty, nothing is copied); any other body is
// built into corps and envoi views corps.
int AS2_traite_vue(std::string_view fichier, std::string& corps, std::string_view& envoi, char compresse,
                   char signe, char crypte, const std::string& micalg, std::string& mic,
                   std::string& content_type, std::string& encodage, std::string& disposition,
                   std::string& libelle, const SecuriteAS2& securite);

// Base64 SHA-1 digest of the bytes. 0, or -1 with the crypto library's text.
int AS2_calcule_mic(std::string_view donnees, std::string& mic, std::string& erreur);

// CMS CompressedData (zlib, indefinite lengths) of the bytes; 0, or the
// zlib result (below 0) / 1 when the output would exceed the limit.
int AS2_compresse(std::string_view donnees, std::string& sortie);
// DER length bytes of n.
std::string AS2_longueur_der(std::size_t n);

// ---------------------------------------------------------------- connection

// "host:port": the host up to the first ':' and at most 5 characters after
// it. 0, or 2 when there is no ':'.
int AS2_separe_adresse(const std::string& texte, std::string& hote, std::string& port);
// Opens a socket and connects (TLS when param_ssl asks for it). 0 or -1; a
// socket opened before a failed connection is left open (*socket set).
int AS2_connecte(int* socket, const std::string& hote, const std::string& port);
int AS2_emet(int socket, std::string_view octets);
int AS2_deconnecte(int socket);
// Reads the answer: at most taille bytes, delai tenths of a second of
// silence, read mode of TCP_lire. -1 when the read failed and nothing came,
// or when a stop of the program or the answer's deadline (twice delai)
// cut it short.
int AS2_recup_mdn(int socket, std::string& reponse, int taille, int delai, int mode);

// ---------------------------------------------------------------- answers

// The characters before the first CR (at most 1024); *avance their count
// plus 2. 0, or 1 when the text ended before a CR (*avance the count).
int AS2_premiere_ligne(std::string_view texte, std::string& ligne, std::size_t* avance);
// Status line of an HTTP answer. 0 accepted, -1 refused status, 8 empty.
int AS2_traite_retour(std::string_view reponse, std::string& statut, std::string& raison);
// The value between two markers (case-insensitive, blanks around the
// markers dropped); *position just after the end marker. 0, or 7.
int AS2_extrait_valeur(std::string_view texte, std::string_view debut, std::string_view fin,
                       std::string& valeur, std::size_t* position);

struct RecuAS2 {
  std::string libelle, etat, commentaire, to, from, sous_type, message_id, original_message_id, mic;
};
// Reads a synchronous receipt and checks its signature against the
// partner's certificate. 0, 2 (signature), 8 (empty), 9 (field missing,
// or a disposition that does not read), 10 (content type), 13 (the
// disposition says the partner failed: failed, or an error or failure
// modifier). The disposition is read by MDN_lit_disposition; etat gets its
// text, upper-cased. A 13 proves nothing by itself: AS2_controle_recu
// says whether the receipt is the partner's, about this message.
int AS2_traite_mdn(std::string_view texte, RecuAS2& recu, const std::string& certificat_partenaire);
// 0 when both are equal byte for byte, -2 otherwise.
int AS2_compare_mic(const std::string& emis, const std::string& recu);
// Whether a receipt read by AS2_traite_mdn closes the sending of the
// Message-ID id_envoye whose MIC was mic_envoye: 0; 10 unsigned where a
// signed one was asked (signe_demande); 9 it names another message; -2 its
// MIC is not the sending's, or it has none where mic_exige (a signed
// receipt of a signed message: its MIC is what proves the content came
// whole; peers give none for an unsigned message). libelle says why.
int AS2_controle_recu(const RecuAS2& recu, bool signe_demande, bool mic_exige, const std::string& id_envoye,
                      const std::string& mic_envoye, std::string& libelle);

// Base64 without line ends, and its decoding (blanks and line ends skipped;
// false on any other character outside the alphabet).
std::string AS2_base64(std::string_view octets);
bool AS2_debase64(std::string_view texte, std::string& octets);

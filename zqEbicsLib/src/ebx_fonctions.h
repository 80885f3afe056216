// Internal steps of the EBICS library: order-data files, X002 signature,
// request builders, response analysis, HTTPS transport and token signing.
#pragma once

#include <string>

struct _xmlDoc;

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
// Upload order data streamed: the file deflated, encrypted with the
// transaction key (AES-128-CBC) and written as base64 text without line
// breaks; the length of the text, or -1.
long long chiffre_flux(const std::string& entree, const std::string& cle_hex, const std::string& sortie);
// The reverse, into a file that only appears once the data is whole.
int dechiffre_flux(const std::string& entree, const std::string& cle_hex, const std::string& sortie);
// Transaction key text (32 hexadecimal characters) to its raw bytes; false
// for a text that is not hexadecimal.
bool cle_brute(const std::string& cle_hex, std::string& octets);

// ---------------------------------------------------------------- X002
int AuthSignature(const std::string& fichier, const std::string& cle);

// What an answer must show once the bank's keys are known (every order but
// INI, HIA, HPB and HEV): the bank's X002 signature (RSA-SHA256 over the
// canonical authenticate="true" elements, checked with its authentication
// key) covering every element that is read, and within a transaction its
// TransactionID and the segment asked for. An answer that accepts must also
// carry what the order goes on with.
struct ControleReponse {
  std::string transaction;           // "" before the bank has given one
  std::string phase = "Initialisation"; // the request's TransactionPhase
  int segment = 0;                   // 0: any
  bool televersement = false;        // an upload's transfer, whose answer
                                     // H003 lets leave SegmentNumber out
  int segments = 0;                  // the transaction's count; 0 not known yet
  bool transaction_attendue = false; // the answer opens a transaction
  bool segments_attendus = false;    // and announces its segments (download)
};
// 0 when the answer's AuthSignature is the one EBICS makes and verifies with
// the bank's authentication key, else -1 with the reason.
int verifie_signature_x002(_xmlDoc* doc, const std::string& cle_banque, std::string& motif);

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

// Upload and download transactions. Segments are 1,048,576 characters of
// the order data's base64 text.
inline constexpr long long TAILLE_SEGMENT = 1048576;
int nombre_segments(long long longueur);
int make_FUL_Init(const std::string& modele, const std::string& nonce, const std::string& horodate,
                  const std::string& order_id, const std::string& fichier, const std::string& a_envoyer,
                  const std::string& cle_transaction, const std::string& format, const std::string& pays, int test,
                  int segments, int mode);
int make_FUL_Trans(const std::string& modele, const std::string& fichier, const std::string& transaction,
                   int segment, int dernier, const std::string& cle_transaction, const std::string& a_envoyer);
int make_FDL_Init(const std::string& modele, const std::string& nonce, const std::string& horodate,
                  const std::string& fichier, const std::string& format, const std::string& pays,
                  const std::string& debut, const std::string& fin, int test);
int make_FDL_Trans(const std::string& modele, const std::string& fichier, int segment,
                   const std::string& transaction, int dernier);
int make_FDL_Receipt(const std::string& fichier, const std::string& transaction);
// Key renewals: PUB (signature), HCA (authentication, encryption), HCS
// (all three); the new certificates in that order.
enum class Renouvellement { PUB, HCA, HCS };
int make_cles_Init(Renouvellement r, const std::string& nonce, const std::string& horodate,
                   const std::string& order_id, const std::string& fichier, const std::string& cle_transaction,
                   const std::string certificats[3]);
int make_cles_Trans(Renouvellement r, const std::string& fichier, const std::string& cle_transaction,
                    const std::string& transaction);
// Set when an order signature was taken from a prepared signature file.
bool& signature_jeton_en_attente();

// ---------------------------------------------------------------- answers
// The bank's answer to the last request read from its bytes, before any
// analysis: parsed once, refused when it does not parse, holds a comment, a
// CDATA section, a processing instruction, an entity or a DTD, or is not
// shaped as the H003 schema places its elements (nothing unsigned around a
// signed element but DataTransfer and OrderData, codes of six digits,
// counts within an int). With controle (once the bank's keys are known) the
// answer must also show it (its X002 signature verified on that same tree):
// refused then as not the bank's (2), else as unreadable (1). 0: the values
// read from that tree by exact path are kept for the analyses below
// (fichier_reponse()). The reason in motif.
int lit_reponse_banque(const std::string& octets, const ControleReponse* controle, std::string& motif);
// The EBICS codes of the error state from the answer kept (none: empty).
void UpdateEBXError();
// 0 accepted, 1 refused (code in texte), -1 unreadable ("3000" when it
// cannot be loaded).
int analyse_reponse(const std::string& reponse, int type, std::string& texte);
int analyse_version(const std::string& reponse, std::string& texte);
int Extract_orderdata(const std::string& reponse, const std::string& sortie, std::string& err,
                      const std::string& fichier_donnees, const std::string& fichier_cle,
                      const std::string& certificat, const std::string& cle, int mode);
// Download: transaction id and segment count (0, 1 refused with the code
// in texte, -1); one segment's answer; the receipt's answer.
int analyse_init_download(const std::string& reponse, int& segments, std::string& texte);
int analyse_segment_download(const std::string& reponse, std::string& texte);
int analyse_quittance(const std::string& reponse, std::string& texte);
int extrait_cles_HPB(const std::string& donnees, const std::string& sortie_encr, const std::string& sortie_auth,
                     std::string& err);

// ---------------------------------------------------------------- transport
std::string fichier_reponse();
// The longest answer read (Set_Taille_Max_Reponse, else the default).
long long taille_max_reponse();
// The parsed answer kept for the next walks is dropped (a new request).
void oublie_reponse();
// One request and its answer, read by lit_reponse_banque with controle
// (null for the orders that come before the bank's keys). 0; 1 the exchange
// failed (error state set); 2 the answer was refused as not the bank's
// (EBXE_BANK_SIGNATURE, its EBICS codes forgotten, nothing of it kept).
int envoi_HTTPS(const std::string& url, const char* verbe, const char* service, const std::string& requete,
                const ControleReponse* controle = nullptr);

// ---------------------------------------------------------------- token
int sign_file_TS(const std::string& module, const std::string& pin, const std::string& cle_certificat,
                 const std::string& entree, const std::string& sortie);
// The token signature of a file (signature 1 into "SIGN_TS.tmp", 2 merged
// into it as "SIGN2.tmp") for the next upload: 1, or -1.
int make_TS_signature(const std::string& entree, int numero);
int token_sign_file(const std::string& entree, const std::string& sortie, const std::string& pin, int slot);
int token_certificate_to_file(const std::string& pin, int slot, const std::string& sortie);
int certificate_to_file_by_name(const std::string& module, const std::string& nom, const std::string& sortie);
int write_UserSignatureData(const std::string& partner1, const std::string& user1, const std::string& sig1,
                            const std::string* partner2, const std::string* user2, const std::string* sig2,
                            const std::string& sortie);

}  // namespace ebx

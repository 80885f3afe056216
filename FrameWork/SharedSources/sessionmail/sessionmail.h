// Mail session layer: the entry points through which programs read a POP3
// mailbox (count, read one message into a file, get its header fields as
// plain entries, save its leaf parts decoded, delete it) and send a mail
// built from address and attachment entries over SMTP.
//
// One current received message, one POP3 session and one SMTP session per
// process, in module state; not re-entrant. Results: 0 success, -1 failure
// (-2 for an undecodable part). Nothing is logged here: callers log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "mail.h"

// Size of the text fields of the entries: 255 characters and a terminator.
inline constexpr size_t MAIL_TAILLE_ENTREE = 256;

// An address as plain text.
struct MailEntreeAdresse {
  char name[MAIL_TAILLE_ENTREE];     // display name, empty when none
  char address[MAIL_TAILLE_ENTREE];  // mailbox "@" host, or the mailbox alone
  MailEntreeAdresse* next;
};

// One attachment of a mail to send.
struct MailEntreePiece {
  char file[MAIL_TAILLE_ENTREE];         // path of the file whose bytes are the content
  char name[MAIL_TAILLE_ENTREE];         // Content-Type parameter "name" (none when empty)
  char subtype[MAIL_TAILLE_ENTREE];      // a token; empty: the type's default subtype
  // More Content-Type parameters, before the name: "attribute=value" pairs
  // separated by ';' (a value may stand in double quotes), none when empty.
  char parameters[MAIL_TAILLE_ENTREE];
  // Content-Disposition "filename": the part goes as an attachment under
  // that name (none when empty).
  char filename[MAIL_TAILLE_ENTREE];
  char description[MAIL_TAILLE_ENTREE];  // a leading '*' asks for an attachment disposition
  int32_t type;                          // content type code (mail.h)
  int32_t encoding;                      // transfer-encoding code (mail.h)
  MailEntreePiece* next;
};

// Sizes of the current message's buffers as the design has them; a longer
// header grows its buffer instead of being cut.
inline constexpr size_t MAIL_TAILLE_ENTETE = 64000;
inline constexpr size_t MAIL_TAILLE_TRAVAIL = 60000;

// ---------------------------------------------------------------- reading

// POP3_connecte / POP3_deconnecte. mode: TLS mode 0 to 4 of the POP3 client.
int MAIL_connecte_pop3(const char* server, const char* user, const char* password, int mode);
int MAIL_deconnecte_pop3();
// Number of messages (STAT) into *count; on failure *count = 0 and -1.
int MAIL_sommaire_pop3(int* count);

// Retrieves message n (from 1) into file, parses it as the current message
// (a previous current message is released first) and hands out entry lists
// for Sender, From, Reply-To, To and cc, the date and the subject (trailing
// blanks removed) and the number of leaf parts. The lists and texts belong
// to the layer until MAIL_libere_message; an output whose field is absent
// is left as the caller set it; null outputs are skipped. The number of
// parts is 0 when some of the body lies in no leaf part
// (MAIL_pieces_completes): read by its parts, the message would lose it,
// so its reader takes it whole or leaves it. A failure after
// the file was written leaves the file in place. A header beyond the bounds
// of RFC822_fixe_limites_entete is refused (-1) without being parsed; so is
// a mail beyond RFC822_PIECES_MAX parts or with a part's header beyond them.
int MAIL_lecture_message(int n, const char* file, MailEntreeAdresse** sender, MailEntreeAdresse** from,
                         MailEntreeAdresse** reply_to, MailEntreeAdresse** to, MailEntreeAdresse** cc,
                         const char** date, const char** subject, int* parts);

// Writes leaf part n (from 1) of the current message into a new file, with
// base64 or quoted-printable removed, and gives its attachment name
// (RFC822_nom_piece: decoded; left as it was when there is none or when it
// cannot be given as it is), subtype, description (empty when none),
// type and encoding; null outputs are skipped. 0; -1 when there is no such
// part or the file cannot be written; -2 when the part's base64 or
// quoted-printable text cannot be decoded (the file then holds the text as
// received).
int MAIL_lecture_piece(int n, const char* file, std::string* name, std::string* subtype, std::string* description,
                       int* type, int* encoding);

// The attachment name of leaf part n (from 1) of the current message, as
// RFC822_nom_piece reads it (trailing blanks removed): an RFC822EtatNom, or
// -1 when there is no such part.
int MAIL_nom_piece(int n, std::string& name);

// POP3_supprime(n).
int MAIL_supprime_message(int n);
// POP3_uidl.
int MAIL_uidl_pop3(std::map<int, std::string>& liste);
// POP3_quitte.
int MAIL_quitte_pop3();
// Releases the current message and everything handed out for it.
void MAIL_libere_message();

// ---------------------------------------------------------------- sending

// SMTP_connecte / SMTP_deconnecte. mode: TLS mode 0 to 4 of the SMTP client.
int MAIL_connecte_smtp(const char* server, const char* login, const char* password, int mode);
int MAIL_deconnecte_smtp();

// Builds one mail and sends it over the open SMTP session: From (also the
// reverse path), Reply-To (From when null), To, cc when given, Subject when
// given, In-Reply-To when given and not empty, Date now. Only the first entry
// of each address argument is used. One attachment entry makes the body; more
// make a multipart/mixed body with one part per entry. from, to and parts are
// required. The copy file (a descriptor above 0) receives the text sent.
// Every value is written so that it cannot end its field (parameters
// quoted or RFC 2231-encoded); a subtype or parameter name that is not a
// token, an address that cannot stand in a command, or content that cannot
// be made 7-bit lines is refused (SMTP_erreur "Err_Smtp_Message", the
// reason in SMTP_erreur_detail) before anything is sent.
// -1 when an argument is missing, an entry has a type or encoding outside the
// name tables, a file cannot be read, or the send fails.
int MAIL_envoi(const MailEntreeAdresse* from, const MailEntreeAdresse* reply_to, const MailEntreeAdresse* to,
               const MailEntreeAdresse* cc, const char* subject, const MailEntreePiece* parts,
               const char* in_reply_to);
// avant_fin: run before the "." that ends the text (SMTP_fin_texte).
int MAIL_envoi_copie(const MailEntreeAdresse* from, const MailEntreeAdresse* reply_to, const MailEntreeAdresse* to,
                     const MailEntreeAdresse* cc, const char* subject, const MailEntreePiece* parts,
                     const char* in_reply_to, int copy_handle, const std::function<int()>& avant_fin = {});

// ---------------------------------------------------------------- helpers

// Header of an open message file: the bytes up to and including the first
// LF CR LF (the whole file when there is none); the file is left positioned
// right after it. Length read, -1 on a read error, or -2 when no empty line
// comes within the header bound (RFC822_taille_max_entete).
int64_t MAIL_lit_entete(int handle, std::string& buffer);
// The rest of an open file. Length read, or -1 on a read error.
int64_t MAIL_lit_fichier(int handle, std::string& buffer);
// Hands out the current message's header fields (see MAIL_lecture_message).
int MAIL_extrait_entete(MailEntreeAdresse** sender, MailEntreeAdresse** from, MailEntreeAdresse** reply_to,
                        MailEntreeAdresse** to, MailEntreeAdresse** cc, const char** date, const char** subject);
// An entry list, one entry per element of an address list (null for an
// empty list). Names and addresses longer than 255 characters are cut.
int MAIL_liste_adresses(const MailAdresse* list, MailEntreeAdresse** entries);
void MAIL_libere_adresses(MailEntreeAdresse* entries);
// Number of leaf parts with bytes (multiparts walked recursively, a
// message/rfc822 part counts as one).
int MAIL_compte_pieces(const MailCorps* body, int* count);
// Leaf part n (from 1) in that order, with the offset of its bytes in the
// body text; null when there are fewer.
const MailCorps* MAIL_cherche_piece(const MailCorps* body, int n, uint32_t* offset);
// Whether every byte of the body text (n bytes) that is more than blanks
// lies in a leaf part, the preamble and epilogue of a multipart aside:
// false for a multipart that gave no part (a boundary declared and never
// used, none declared, a preamble alone, an encoding no multipart may
// have, nesting beyond the bound).
bool MAIL_pieces_completes(const MailCorps* body, const char* corps, size_t n);
// Sets an attachment entry's subtype, more parameters, name and filename
// (each cut to 255 characters).
void MAIL_decrit_piece(MailEntreePiece* entry, const char* subtype, const char* parameters, const char* name,
                       const char* filename);
// Creates file and writes n bytes in blocks of 10240; 0 or -1.
int MAIL_ecrit_fichier(const char* file, const char* bytes, size_t n);
// Fills an address from an entry: personal = the name (an empty text when
// empty), mailbox = the address before its first '@', host = what follows
// (an empty text without '@').
void MAIL_remplit_adresse(MailAdresse* address, const MailEntreeAdresse* entry);

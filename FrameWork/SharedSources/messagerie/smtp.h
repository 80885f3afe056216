// SMTP client (RFC 5321): one session per process over the TCP layer, with
// TLS from the first byte or STARTTLS (RFC 3207), EHLO with a fall-back to
// HELO, and AUTH LOGIN or PLAIN (RFC 4954, 4616) when a login is given.
// Sends one message tree of the mail model at a time: RSET, MAIL FROM,
// RCPT TO for each recipient, DATA, the text written by the RFC 822 writer
// with dot-stuffing, and ".". The text sent may be copied into a file.
//
// Results: 0 success, -1 failure unless said. After a failure SMTP_erreur()
// gives a message key and SMTP_erreur_detail() the detail (command and the
// server's reply, or the TCP layer's reason). Credentials never reach the
// protocol trace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mail.h"

// TLS modes of SMTP_connecte.
inline constexpr int SMTP_TLS_AUCUN = 0;      // plain text
inline constexpr int SMTP_TLS_IMMEDIAT = 1;   // handshake before the greeting (SMTPS)
inline constexpr int SMTP_TLS_SI_OFFERT = 2;  // STARTTLS when the server offers it
inline constexpr int SMTP_TLS_TENTE = 3;      // STARTTLS tried; no TLS: go on in plain text
inline constexpr int SMTP_TLS_EXIGE = 4;      // STARTTLS required

// Authentication mechanisms offered (flags of SMTP_ehlo).
inline constexpr int SMTP_AUTH_LOGIN = 1;
inline constexpr int SMTP_AUTH_PLAIN = 2;
inline constexpr int SMTP_AUTH_CRAM_MD5 = 4;

// Greeting forms.
inline constexpr int SMTP_FORME_HELO = 1;
inline constexpr int SMTP_FORME_EHLO = 2;

inline constexpr int SMTP_PORT = 25;
// Time-out of each reply line, in tenths of a second.
inline constexpr int SMTP_DELAI = 600;
// Receive buffer; a reply line must fit in it.
inline constexpr int SMTP_TAILLE_TAMPON = 1024;
// Smallest header buffer; a larger header gets a larger one.
inline constexpr int SMTP_TAILLE_ENTETE = 1024;
// Bytes per send of the message text.
inline constexpr int SMTP_TAILLE_BLOC = 1024;
// Reads of a reply before giving up when nothing came.
inline constexpr int SMTP_ESSAIS = 6;

// Opens the session ("host[:port]", default 25): greeting 220, EHLO (or
// HELO), STARTTLS as the mode says, EHLO again under TLS, AUTH when a login
// is given. Any failure leaves the session closed. With HELO only, mode 4
// fails (TLS cannot be had); other modes go on without TLS and without AUTH.
// A handshake that fails (a refused certificate), or a STARTTLS without a
// readable reply, ends the session in every mode: only a server that does
// not take STARTTLS is spoken to in clear.
int SMTP_connecte(const char* serveur, const char* login, const char* mot_de_passe, int mode);
// QUIT (its reply not checked), closes; -1 when no session is open.
int SMTP_deconnecte();
// Sends one message. copie: a file handle that receives the text sent
// during DATA; 0 or less for none. avant_fin: see SMTP_fin_texte. A failure
// leaves the session open, unless the text was cut.
int SMTP_envoi(MailEnveloppe* env, MailCorps* body, int copie, const std::function<int()>& avant_fin = {});
// Ends the text sent after DATA. avant_fin, when given, runs once the whole
// text has left and before the "." that ends it: from that "." on the
// server may deliver the message whatever becomes of this process, so the
// caller records there that it must not be sent again. A non-zero result
// closes the session without the "." (the server drops the text) and fails
// with Err_Smtp_Donnees. Then ".": no reply fails with
// Err_Smtp_IssueInconnue (the message may have been delivered), a code
// other than 250 with Err_Smtp_Donnees.
int SMTP_fin_texte(const std::function<int()>& avant_fin);
// Whether an address can stand in MAIL FROM or RCPT TO: no control
// character nor 8-bit octet in its parts, and a host that is a domain
// name, an address literal or empty.
bool SMTP_adresse_valide(const MailAdresse* adresse);
// RCPT TO for each element of the list that has a host; 0 for an empty list.
int SMTP_destinataires(const MailAdresse* liste);

// One command ("commande[ argument]"; none: only the reply) and its reply;
// *code receives the reply code.
int SMTP_commande(const char* commande, const char* argument, int* code);
// EHLO (or HELO) and its multi-line reply: *mecanismes gets the AUTH
// mechanisms offered (under EHLO), *starttls is set to 1 when offered.
int SMTP_ehlo(const char* commande, const char* argument, int* code, int* mecanismes, int* starttls);
// The STARTTLS step of a mode over the session's socket number.
int SMTP_starttls(int socket, int mode, int starttls);
// One authentication exchange; a failure closes the session.
int SMTP_auth_login(const char* login, const char* mot_de_passe);
int SMTP_auth_plain(const char* login, const char* mot_de_passe);

// Next reply line (CR LF ends it; kept when garde_fin); 0 or -1.
int SMTP_lit_ligne(std::string& ligne, int garde_fin);
int SMTP_remplit_tampon();

// Writer routine handed to RFC822_ecrit_message: SMTP_ecrit_texte.
int SMTP_ecrit_donnees(std::string_view texte);
// Sends n bytes of a text after DATA: every line ends in CR LF (a lone CR
// or LF becomes one, a CR at the end of one piece pairs with a LF starting
// the next) and a line starting with "." gets another. The state starts
// afresh at each DATA command; the "." command first ends an unfinished
// line.
int SMTP_ecrit_texte(const char* texte, int64_t n);
// Sends n bytes in blocks of 1024, first copying them into the copy file
// when one is set.
int SMTP_ecrit(const char* donnees, int64_t n);

// Room SMTP_encode_base64 needs for n bytes:
// 4 * ((n + 2) / 3) + 2 * (that / 64) + 2.
int SMTP_taille_base64(int n);
// Base64 of n bytes into out (taille bytes, no terminating zero), "\r\n"
// after every 64 characters and after a last incomplete line, each written
// only when it fits; writing stops at the end of out. Bytes written.
int SMTP_encode_base64(const void* donnees, int n, char* out, int taille);

// Message key of the last failure ("" after a success) and its detail.
const char* SMTP_erreur();
const char* SMTP_erreur_detail();
// Whether the last failure was one of TLS (handshake or certificate refused,
// STARTTLS refused while required): the detail then names its cause.
bool SMTP_echec_tls();

// Drops the session without a word to the server (tests).
void SMTP_raz();

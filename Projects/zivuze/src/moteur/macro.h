// Macros of activity parameters: "#{" macro text "}" replaced when a step
// runs.
//
//   #{DATECOUR}          current local time stamp YYYYMMDDhhmmss
//   #{DATECOUR,pattern}  that time stamp laid out by a date pattern
//   #{DATEPREC[,pattern]} the same one day (86,400 s) earlier
//   #{CPTn[,w]}          next value of counter n of the customer, on w
//                        digits (zeros on the left, only the last w digits)
//   #{PART,identifier}   PAR_ID of the customer's active partner with that
//                        IDENT value (the identifier is expanded first);
//                        empty when there is none
//   #{SCRIPT,...}        kept for the script step (see remplace_macros)
//   anything else        kept as it is
//
// The macro text is split at commas into at most three fields of at most
// TAILLE_CHAMP_MACRO characters; a macro with a longer field is kept as it
// is. Counters live in table COMPTEUR; a value is taken under an exclusive
// row lock held until the caller's transaction ends, so engines sharing the
// database never hand out one value twice, and a rollback gives it back.
// Log lines carry the module "macro".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t TAILLE_CHAMP_MACRO = 49;

// Replaces in place every macro of texte (a buffer of taille bytes) for the
// customer clt_id; the result keeps at most taille - 1 characters (the rest
// is dropped from the first macro value that does not fit). With script
// set, a result that begins with "#{SCRIPT" is run as a script line and the
// text becomes the script's result text (empty when none). A text that ends
// inside an unfinished "#{" keeps those characters. 0, or -1 when a macro
// fails (a counter): the text is then left unchanged.
int remplace_macros(int clt_id, char* texte, std::size_t taille, int script);
int remplace_macros(int clt_id, std::string& texte, std::size_t taille, int script);

// remplace_macros with the script switch set; a negative result is passed
// on, any other gives 0.
int execute_macros(int clt_id, char* texte, std::size_t taille);
int execute_macros(int clt_id, std::string& texte, std::size_t taille);

// Value of one macro text (without "#{" and "}"). 0, or -1 when a counter
// fails.
int evalue_macro(int clt_id, const char* macro, std::string& valeur);

// Lays out a time stamp YYYYMMDDhhmmss by a date pattern, one output
// character per pattern character: SS century, AA year in the century, MM
// month, JJ day, hh hour, mm minute, ss second, QQQ day of the year on
// three digits; S, A, M, J, h, m, s alone give the units digit of their
// field; anything else (Q and QQ included) is written as it is.
void formate_date_macro(const char* horodate, const char* motif, std::string& texte);

// Next value of counter numero of customer clt_id, inside the caller's
// transaction (the row stays locked until its commit or rollback), or in a
// transaction of its own when none is open. A new counter hands out 1; two
// engines creating it at once each get a value of their own. 0, or -1
// (logged: Err_Mac_Cpt). A deadlock rolls back the whole transaction: the
// take is taken again in a new one when it was the first work of its
// transaction (its own, or the caller's, which then goes on in the new
// one); after the caller's earlier work it ends the take, and
// refus_compteur() says so.
int compteur_suivant(int clt_id, int numero, int64_t* valeur);
// The last take, and so the expansion that made it, was refused by a
// deadlock that rolled the caller's transaction back: nothing of the
// caller's work stands, and its row may run again as it is. The caller
// ends that row in error (Err_Mac_CptRefuse), never its whole run.
bool refus_compteur();
// Forgets a refusal said by refus_compteur (the engine, before each call of
// a handler; each row as it is read).
void oublie_refus_compteur();
// The counter's increment, one UPDATE.
std::string texte_increment_compteur(int clt_id, int numero);
// Writes the next value of a counter: UPDATE of row com_id, or a new row
// when com_id is 0. 0, or -1 (logged).
int enreg_compteur(int clt_id, int com_id, int numero, int64_t valeur);

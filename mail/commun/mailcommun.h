// Common ground of the mail libraries (zqsmime, smxapi, smx, hlthmsg): each
// library compiles in the common library (files, time, traces, TCP, the
// POP3 and SMTP clients, the RFC 822 layer, XML and regular expressions)
// with its own module state, and these helpers that all of them need:
// whole-file reads and writes with the libraries' result codes, bounded
// copies into caller buffers, the library's own directory, a current
// directory kept for one call, the error and trace files of a library, the
// message texts of a library that may have no localisation, and the Date
// form without time-zone offset of the oldest build.
//
// Each mail library is a shared library made with hub_bibliotheque_mail
// (mail/CMakeLists.txt): only its own exports leave it and its calls stay
// inside it, so its sessions are never those of the program that loads it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Result codes shared by the mail libraries' file steps.
inline constexpr int MAILCOM_OK = 0;
inline constexpr int MAILCOM_MEMOIRE = 3;    // no memory for the file
inline constexpr int MAILCOM_CREATION = 5;   // file not created
inline constexpr int MAILCOM_ECRITURE = 6;   // file not written
inline constexpr int MAILCOM_MESURE = 10;    // size unknown or file empty
inline constexpr int MAILCOM_OUVERTURE = 11; // file not opened for reading
inline constexpr int MAILCOM_LECTURE = 12;   // file not read
inline constexpr int MAILCOM_EXISTE = 13;    // the name is taken: nothing written

// Reads a whole file into contenu: MAILCOM_OK, MAILCOM_MESURE (missing or
// empty file), MAILCOM_MEMOIRE, MAILCOM_OUVERTURE, MAILCOM_LECTURE.
int MAILCOM_lit_fichier(const char* chemin, std::string& contenu);

// Creates or truncates the file and writes n bytes: MAILCOM_OK,
// MAILCOM_CREATION, MAILCOM_ECRITURE.
int MAILCOM_ecrit_fichier(const char* chemin, const void* donnees, std::size_t n);

// Writes n bytes into a file created for them, never into one that exists
// (exclusive creation): MAILCOM_OK, MAILCOM_EXISTE, MAILCOM_CREATION,
// MAILCOM_ECRITURE (the file made is removed).
int MAILCOM_ecrit_nouveau(const char* chemin, const void* donnees, std::size_t n);

// Writes n bytes under "<base>_<numero>_<j><extension>", a name no other
// call or process holds: from *numero up, the first name whose exclusive
// creation succeeds (a number that restarts at each call, or in each
// process, is no name). *numero becomes the number taken and chemin the
// name. MAILCOM_OK, or the failure of MAILCOM_ecrit_nouveau.
int MAILCOM_ecrit_numerote(const std::string& base, int* numero, int j, const char* extension, const void* donnees,
                           std::size_t n, std::string& chemin);

// Replaces a file whole, never in place: ecrit writes the new content into
// a file made beside it (a name of its own; the permissions of the file it
// replaces, 0600 for a new one), which is synced and renamed over it, so that a failure or a stop at any point leaves the
// old content or the new one, never a part. MAILCOM_OK, MAILCOM_CREATION
// (nothing made), MAILCOM_ECRITURE (ecrit failed or the file could not be
// synced or renamed; the old file stays).
int MAILCOM_remplace(const std::string& chemin, const std::function<bool(const std::string& provisoire)>& ecrit);

// The mails a library received, kept in a file beside its data so that a
// mail served again (a replay, or a session cut before the server deleted
// it) is known and not stored twice: one line per mail, "<stamp> <digest>
// <Message-ID>" (the Message-ID without blanks or control characters).
class MAILCOM_Recus {
 public:
  // Reads the file (missing: no mail). Lines past jours days, or beyond
  // the last max, are dropped (the file replaced whole, never in place); a
  // line cut by a stop is no record. MAILCOM_OK, MAILCOM_LECTURE (not
  // read) or MAILCOM_ECRITURE (not rewritten).
  int charge(const char* fichier, int jours, size_t max);
  // The stamp of the record of a mail, or "": the same digest with the same
  // Message-ID or, sans_id, any.
  std::string connu(const std::string& empreinte, const std::string& message_id, bool sans_id) const;
  // Records a mail (the line appended and synced); false on failure.
  bool ajoute(const std::string& empreinte, const std::string& message_id);

 private:
  struct Ligne {
    std::string horodate, empreinte, message_id;
  };
  std::string fichier_;
  std::vector<Ligne> lignes_;
};
// SHA-256 of bytes in hex (OpenSSL's form, upper case); "" on failure.
std::string MAILCOM_sha256(const char* octets, std::size_t n);
// The digest of a plain mail: its body as the server gave it, without the
// header that servers add to on the way; "" when it has none.
std::string MAILCOM_empreinte_corps(const std::string& mail);

// Copies texte into a caller buffer of taille bytes (at most taille - 1
// bytes and a zero); nothing for a null buffer or taille 0.
void MAILCOM_copie(char* out, std::size_t taille, const std::string& texte);
void MAILCOM_copie(char* out, std::size_t taille, const char* texte);

// printf-style text into a std::string.
std::string MAILCOM_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Directory of the shared library (or program) that holds this code, with
// a final '/'; "" when it cannot be found.
std::string MAILCOM_rep_bibliotheque();

// File name of that shared library without its extension ("libsmx" for
// libsmx.so); "" when it cannot be found.
std::string MAILCOM_nom_bibliotheque();

// Makes a directory the current directory for the life of the object and
// restores the previous one afterwards (an empty directory changes nothing).
class MAILCOM_RepertoireCourant {
 public:
  explicit MAILCOM_RepertoireCourant(const std::string& repertoire);
  ~MAILCOM_RepertoireCourant();
  MAILCOM_RepertoireCourant(const MAILCOM_RepertoireCourant&) = delete;
  MAILCOM_RepertoireCourant& operator=(const MAILCOM_RepertoireCourant&) = delete;
  bool change() const { return change_; }

 private:
  int precedent_ = -1;  // descriptor of the previous directory
  bool change_ = false;
};

// Error log and protocol trace of a library: <repertoire><nom>.err and
// <repertoire><nom>.dbg (repertoire empty: the current directory); with
// trace 0 no trace is written.
void MAILCOM_journaux(const std::string& repertoire, const std::string& nom, int trace);

// Text of a message key. With the localisation library (localise 1) its
// text; a library without localisation (localise 0), or a key without text,
// gives the key itself, and no key at all "Erreur decel\xe9""e\n".
std::string MAILCOM_texte(const char* cle, int localise);

// Date of the oldest build's mails, local time without offset:
// "%-2.2s %s %-4.4s %-2.2s:%-2.2s:%-2.2s" (day, English month abbreviation,
// year, hour, minute, second), e.g. "06 May 2014 16:16:14".
std::string MAILCOM_date_sans_decalage();

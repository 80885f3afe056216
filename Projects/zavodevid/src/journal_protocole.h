// Protocol log of the PeSIT server: one line per event, in rotating files
// <base>.1.log .. <base>.<n>.log when enabled, else on the standard output.
#pragma once

#include <string>

enum : int { NIVEAU_WARNING = 0, NIVEAU_ERREUR = 1, NIVEAU_FATAL = 2, NIVEAU_INFO = 3 };

// Set before the socket thread starts.
void ouvre_journal_protocole(const std::string& base, bool actif, long taille_max, int nb_fichiers);
// "\r\nYYYY-MM-DD hh:mm:ss :: <texte>: <code> <erreur> (<niveau>)\n"
void log_protocole(const std::string& texte, int code, const std::string& erreur, int niveau);

// Lines logged by this thread while one lives are held and written
// together when it ends, or at vide_journal_protocole (the socket thread:
// before an answer leaves or a connection closes), or past 64 KiB. What the
// files hold is the same as line by line.
class LotJournalProtocole {
 public:
  LotJournalProtocole();
  ~LotJournalProtocole();
  LotJournalProtocole(const LotJournalProtocole&) = delete;
  LotJournalProtocole& operator=(const LotJournalProtocole&) = delete;
};
void vide_journal_protocole();

// Utilities that the engine's X.400 channel and the spooler share: the
// bracketed message line, unique exchange-file names and the list of bound
// sessions with their queued answers.
#pragma once

#include <cstdint>
#include <list>
#include <string>

// Splits "[t1][t2][i3][i4][i5][t6]". Every output is cleared first; when
// any of fields 2 to 5 is missing, t1 is cleared again (no message).
void spool_lit_message(const std::string& ligne, std::string& texte1, std::string& texte2, int32_t& entier3,
                       int32_t& entier4, int32_t& entier5, std::string& texte6);

// Creates a new empty file "<prefix>X<digits>" that did not exist, readable
// by its owner only (it may hold a whole message), and gives its name; 1, or
// 0 after 9999 attempts.
int spool_fichier_unique(const std::string& prefixe, std::string& nom);

// Room of an answer's file name.
constexpr std::size_t SPOOL_NOM_MAX = 103;

struct spool_reponse {
  int32_t entier = 0;
  int32_t tache = 0;     // job identifier
  int32_t liaison = 0;   // bind identifier
  std::string fichier;   // exchange file of the answer
};

struct spool_session {
  int32_t liaison = 0;        // bind identifier (the key)
  int32_t tache_attendue = 0;
  void* session = nullptr;
  std::list<spool_reponse> reponses;  // oldest first
};

// Newest first.
using spool_sessions = std::list<spool_session>;

int spool_session_ajoute(spool_sessions& liste, void* session, int32_t liaison);
spool_session* spool_session_cherche(spool_sessions& liste, int32_t liaison);
// Queues an answer; the entry is none when the session is not listed or the
// file name does not fit.
void spool_reponse_ajoute(spool_sessions& liste, const std::string& fichier, int32_t entier, int32_t tache,
                          int32_t liaison, spool_reponse** entree);
int spool_reponse_retire(spool_sessions& liste, std::string& fichier, int32_t& entier, int32_t& tache,
                         int32_t liaison);
void spool_session_supprime(spool_sessions& liste, int32_t liaison);

// Wakes a waiter when one exchange file has been written: closed after
// writing or renamed into place in its folder. Without the kernel's watch
// (watches used up, a folder that cannot be watched) it stays off and the
// waiter polls as before.
class spool_veille {
 public:
  explicit spool_veille(const std::string& chemin);
  ~spool_veille();
  spool_veille(const spool_veille&) = delete;
  spool_veille& operator=(const spool_veille&) = delete;
  bool active() const { return fd_ >= 0; }
  // Waits at most `ms` milliseconds; true when the file was written since
  // the last true (then complete: its writer closed or renamed it). Without
  // a watch, sleeps `ms` and gives false.
  bool attend(int ms);

 private:
  int fd_ = -1;
  std::string nom_;
  bool ecrit_ = false;
  void lit_evenements();
};

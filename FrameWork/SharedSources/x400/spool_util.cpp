/*
 * Reads bracketed message lines, creates exchange files under new names, keeps bound sessions with
 * their queues of answers, and waits through inotify until a named file is written. The session
 * functions work on a list that the caller owns: a session is added under its bind identifier,
 * answers are queued and taken by that key, and removing the session deletes the files of answers
 * still queued. Nothing here locks, so threads that share a list must take turns. The watcher
 * keeps only its own descriptor, name and flag.
 */
#include "spool_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// Out-of-range numbers stick at the nearest limit: "3000000000" gives 2147483647. Text without
// leading digits gives 0, and "12ab" gives 12.
int32_t entier_de(const std::string& texte) {
  long long v = std::strtoll(texte.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Tenths of a second since the first call of the process.
int64_t dixiemes() {
  using horloge = std::chrono::steady_clock;
  // Steady clock: setting the system time cannot move the count backwards.
  static const horloge::time_point depart = horloge::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(horloge::now() - depart).count() / 100;
}

}  // namespace

void spool_lit_message(const std::string& ligne, std::string& texte1, std::string& texte2, int32_t& entier3,
                       int32_t& entier4, int32_t& entier5, std::string& texte6) {
  texte1.clear();
  texte2.clear();
  texte6.clear();
  entier3 = entier4 = entier5 = 0;
  std::size_t pos = 0;
  // Takes the next bracketed field and skips text before it. On failure neither `sortie` nor `pos`
  // changes.
  auto champ = [&](std::string& sortie) {
    std::size_t ouvre = ligne.find('[', pos);
    if (ouvre == std::string::npos) return false;
    std::size_t ferme = ligne.find(']', ouvre + 1);
    if (ferme == std::string::npos) return false;
    sortie = ligne.substr(ouvre + 1, ferme - ouvre - 1);
    pos = ferme + 1;
    return true;
  };
  std::string t3, t4, t5;
  champ(texte1);
  // The first result needs no test: if field 1 fails, `pos` stays at 0 and field 2 fails on the
  // same search.
  bool complet = champ(texte2) && champ(t3) && champ(t4) && champ(t5);
  if (!complet) {
    texte1.clear();
    texte2.clear();
    return;
  }
  entier3 = entier_de(t3);
  entier4 = entier_de(t4);
  entier5 = entier_de(t5);
  champ(texte6);
}

int spool_fichier_unique(const std::string& prefixe, std::string& nom) {
  nom.clear();
  for (int essai = 0; essai < 9999; ++essai) {
    // The tenths leave two low digits free: the attempt number goes there,
    // so that attempts within one tenth try different names.
    std::string chiffres = std::to_string(dixiemes() * 100 + essai);
    // Keeps the last seven digits: 12345.6 seconds and attempt 5 make 12345605, cut to 2345605.
    // Names can thus come round again, and O_EXCL then sends the loop to the next attempt.
    if (chiffres.size() > 7) chiffres.erase(0, chiffres.size() - 7);
    std::string candidat = prefixe + "X" + chiffres;
    // O_EXCL: the engine and the spooler make names in the same folder, so
    // the test for an existing name and the creation are one step.
    int fd = ::open(candidat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      nom = candidat;
      return 1;
    }
    // Other errors, such as a missing folder, would not go away with another name.
    if (errno != EEXIST) return 0;
  }
  return 0;
}

// Gives 0 on success and 1 when memory runs out. A second session with the same `liaison` goes in
// front and hides the older one from searches.
int spool_session_ajoute(spool_sessions& liste, void* session, int32_t liaison) {
  try {
    spool_session s;
    s.liaison = liaison;
    s.session = session;
    liste.push_front(std::move(s));
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

spool_session* spool_session_cherche(spool_sessions& liste, int32_t liaison) {
  for (spool_session& s : liste)
    if (s.liaison == liaison) return &s;
  return nullptr;
}

// The pointer given in `entree` holds until that answer is taken or its session removed, since
// list nodes do not move.
void spool_reponse_ajoute(spool_sessions& liste, const std::string& fichier, int32_t entier, int32_t tache,
                          int32_t liaison, spool_reponse** entree) {
  if (entree != nullptr) *entree = nullptr;
  spool_session* s = spool_session_cherche(liste, liaison);
  // A cut name would name another file, or none.
  if (s == nullptr || fichier.size() > SPOOL_NOM_MAX) return;
  try {
    s->reponses.push_back(spool_reponse{entier, tache, liaison, fichier});
  } catch (const std::bad_alloc&) {
    return;
  }
  if (entree != nullptr) *entree = &s->reponses.back();
}

// Job 0 takes the oldest answer and reports its job in `tache`; another value takes the oldest
// answer of that job. The file stays on disk for the caller, and on 0 the outputs are untouched.
int spool_reponse_retire(spool_sessions& liste, std::string& fichier, int32_t& entier, int32_t& tache,
                         int32_t liaison) {
  spool_session* s = spool_session_cherche(liste, liaison);
  if (s == nullptr || s->reponses.empty()) return 0;
  auto it = s->reponses.begin();
  if (tache != 0) {
    while (it != s->reponses.end() && it->tache != tache) ++it;
    if (it == s->reponses.end()) return 0;
  }
  fichier = it->fichier;
  entier = it->entier;
  tache = it->tache;
  s->reponses.erase(it);
  return 1;
}

void spool_session_supprime(spool_sessions& liste, int32_t liaison) {
  for (auto it = liste.begin(); it != liste.end(); ++it) {
    if (it->liaison != liaison) continue;
    for (const spool_reponse& r : it->reponses)
      if (!r.fichier.empty()) ::unlink(r.fichier.c_str());
    liste.erase(it);
    return;
  }
}

spool_veille::spool_veille(const std::string& chemin) {
  const size_t barre = chemin.rfind('/');
  // The folder is watched, because the file may not exist yet or may be replaced by a rename.
  // "a/b" watches "a", "b" watches "." and "/b" watches "/".
  const std::string dossier = barre == std::string::npos ? "." : barre == 0 ? "/" : chemin.substr(0, barre);
  nom_ = barre == std::string::npos ? chemin : chemin.substr(barre + 1);
  if (nom_.empty()) return;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  if (::inotify_add_watch(fd_, dossier.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

spool_veille::~spool_veille() {
  if (fd_ >= 0) ::close(fd_);
}

void spool_veille::lit_evenements() {
  alignas(inotify_event) char tampon[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, tampon, sizeof tampon);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(tampon + i);
      // After a queue overflow the waiter falls back on its poll.
      if (ev->len > 0 && nom_ == ev->name) ecrit_ = true;
      // Records vary in size: the name field follows the fixed part and `len` counts its padding.
      i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

bool spool_veille::attend(int ms) {
  if (fd_ < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  // Collects events that came between calls, so a write made before this wait is not missed.
  lit_evenements();
  if (!ecrit_ && ms > 0) {
    pollfd p{fd_, POLLIN, 0};
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // Other files in the folder also wake the poll, so the time left is worked out again;
      // reusing `ms` would stretch the wait.
      const auto reste =
          std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
      if (reste <= 0) break;
      const int r = ::poll(&p, 1, static_cast<int>(reste));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      lit_evenements();
      if (ecrit_) break;
    }
  }
  const bool ecrit = ecrit_;
  ecrit_ = false;
  return ecrit;
}

#include "journal_protocole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace {

struct Journal {
  std::mutex verrou;  // the sending threads log too
  std::string base, premier;
  bool actif = false;
  long taille_max = 0;
  int nb = 1;
  // <base>.1.log stays open between lines (one line per FPDU: opening and
  // closing it each time cost more than the transfer itself), and is opened
  // again when someone else moved, deleted or replaced it. Its size is the
  // one we wrote (the only writer: this lock); its name is looked at again
  // once a second, or when the size calls for a rotation.
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t taille = 0;
  std::time_t verifie = -1;
  // The date text of the current second.
  std::time_t seconde = -1;
  char date[64] = {};
  // Lines of the socket thread's current round not written yet: what goes
  // at attente_pos, the file then cut after it when coupe. The file's size
  // above counts them.
  std::string attente;
  off_t attente_pos = 0;
  bool coupe = false;
};
// Set by the socket thread for one round of its loop (LotJournalProtocole).
thread_local bool en_lot = false;
constexpr std::size_t ATTENTE_MAX = 64 * 1024;
Journal& journal() {
  static Journal j;
  return j;
}

std::string fichier(const std::string& base, int i) { return base + "." + std::to_string(i) + ".log"; }

const char* nom_niveau(int n) {
  switch (n) {
    case NIVEAU_WARNING: return "Warning";
    case NIVEAU_ERREUR: return "Erreur";
    case NIVEAU_FATAL: return "Fatal";
    default: return "Info";
  }
}

// Writes the lines held. A short write leaves the size at what the file
// holds.
void vide(Journal& j) {
  if (j.attente.empty() && !j.coupe) return;
  if (j.fd >= 0) {
    const ssize_t k = pwrite(j.fd, j.attente.data(), j.attente.size(), j.attente_pos);
    const off_t fin = j.attente_pos + (k > 0 ? k : 0);
    // A file that cannot be cut keeps older bytes after the last line, as
    // when it is cut line by line.
    if (j.coupe && k == static_cast<ssize_t>(j.attente.size())) [[maybe_unused]] const int r = ftruncate(j.fd, fin);
    j.taille = fin;
  }
  j.attente.clear();
  j.coupe = false;
}

void ferme(Journal& j) {
  vide(j);
  if (j.fd >= 0) close(j.fd);
  j.fd = -1;
}

// A short write leaves the size at what the file holds. Within a round of
// the socket thread, a line that follows the ones held joins them.
void ecrit_a(Journal& j, const std::string& ligne, off_t position) {
  if (en_lot && (j.attente.empty() ? !j.coupe : position == j.attente_pos + static_cast<off_t>(j.attente.size()))) {
    if (j.attente.empty()) j.attente_pos = position;
    j.attente += ligne;
    j.taille = position + static_cast<off_t>(ligne.size());
    if (j.attente.size() >= ATTENTE_MAX) vide(j);
    return;
  }
  vide(j);
  const ssize_t k = pwrite(j.fd, ligne.data(), ligne.size(), position);
  j.taille = position + (k > 0 ? k : 0);
}

// With one file, the line written over it from its start, the file cut
// after it, leaves what deleting it and opening it anew leaves (and no file
// is created per line when the limit is small).
bool recommence(Journal& j, const std::string& ligne) {
  const auto n = static_cast<off_t>(ligne.size());
  if (en_lot) {
    // Over what the round held too: only this line stays.
    j.attente = ligne;
    j.attente_pos = 0;
    j.coupe = j.coupe || j.taille > n;
    j.taille = n;
    return true;
  }
  vide(j);
  if (pwrite(j.fd, ligne.data(), ligne.size(), 0) != n || (j.taille > n && ftruncate(j.fd, n) != 0)) return false;
  j.taille = n;
  return true;
}

}  // namespace

void ouvre_journal_protocole(const std::string& base, bool actif, long taille_max, int nb_fichiers) {
  Journal& j = journal();
  std::lock_guard<std::mutex> l(j.verrou);
  ferme(j);
  j.base = base;
  j.premier = fichier(base, 1);
  j.actif = actif;
  j.taille_max = taille_max;
  j.nb = nb_fichiers < 1 ? 1 : nb_fichiers;
}

void log_protocole(const std::string& texte, int code, const std::string& erreur, int niveau) {
  Journal& j = journal();
  std::lock_guard<std::mutex> l(j.verrou);
  // Another thread's line goes after the round's.
  if (!en_lot) vide(j);
  const std::time_t t = std::time(nullptr);
  if (t != j.seconde) {
    std::tm h{};
    localtime_r(&t, &h);
    std::snprintf(j.date, sizeof j.date, "%d-%02d-%02d %02d:%02d:%02d", h.tm_year + 1900, h.tm_mon + 1, h.tm_mday,
                  h.tm_hour, h.tm_min, h.tm_sec);
    j.seconde = t;
  }
  std::string ligne;
  ligne.reserve(64 + texte.size() + erreur.size());
  ligne.append("\r\n").append(j.date).append(" :: ").append(texte).append(": ").append(std::to_string(code));
  ligne.append(" ").append(erreur).append(" (").append(nom_niveau(niveau)).append(")\n");
  if (!j.actif) {
    std::fwrite(ligne.data(), 1, ligne.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // Within the second of the last look, the line goes where our own writes
  // ended, or over our one file when it is full (that rotation renames
  // nothing).
  if (j.fd >= 0 && t == j.verifie) {
    if (j.taille <= j.taille_max) return ecrit_a(j, ligne, j.taille);
    if (j.nb == 1 && recommence(j, ligne)) return;
  }
  j.verifie = t;
  vide(j);
  struct stat st {};
  const bool existe = stat(j.premier.c_str(), &st) == 0;
  const bool le_notre = existe && j.fd >= 0 && st.st_dev == j.dev && st.st_ino == j.ino;
  const bool tourne = existe && st.st_size > j.taille_max;
  if (le_notre && !tourne) {
    ecrit_a(j, ligne, st.st_size);
    return;
  }
  if (le_notre && j.nb == 1) {
    j.taille = st.st_size;
    if (recommence(j, ligne)) return;
  }
  ferme(j);
  if (tourne) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (int i = j.nb - 1; i >= 1; --i) {
      fs::remove(fichier(j.base, i + 1), ec);
      fs::rename(fichier(j.base, i), fichier(j.base, i + 1), ec);
    }
    fs::remove(j.premier, ec);
  }
  // Without O_APPEND: pwrite would ignore its offset.
  j.fd = open(j.premier.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct stat ouvert {};
  if (j.fd < 0 || fstat(j.fd, &ouvert) != 0) return ferme(j);
  j.dev = ouvert.st_dev;
  j.ino = ouvert.st_ino;
  ecrit_a(j, ligne, ouvert.st_size);
}

void vide_journal_protocole() {
  Journal& j = journal();
  std::lock_guard<std::mutex> l(j.verrou);
  vide(j);
}

LotJournalProtocole::LotJournalProtocole() { en_lot = true; }

LotJournalProtocole::~LotJournalProtocole() {
  en_lot = false;
  vide_journal_protocole();
}

#include "journal_protocole.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace {

struct Journal {
  std::mutex verrou;  // the sending threads log too
  std::string base;
  bool actif = false;
  long taille_max = 0;
  int nb = 1;
};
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

}  // namespace

void ouvre_journal_protocole(const std::string& base, bool actif, long taille_max, int nb_fichiers) {
  Journal& j = journal();
  std::lock_guard<std::mutex> l(j.verrou);
  j.base = base;
  j.actif = actif;
  j.taille_max = taille_max;
  j.nb = nb_fichiers < 1 ? 1 : nb_fichiers;
}

void log_protocole(const std::string& texte, int code, const std::string& erreur, int niveau) {
  Journal& j = journal();
  std::lock_guard<std::mutex> l(j.verrou);
  const std::time_t t = std::time(nullptr);
  std::tm h{};
  localtime_r(&t, &h);
  char date[32];
  std::snprintf(date, sizeof date, "%d-%02d-%02d %02d:%02d:%02d", h.tm_year + 1900, h.tm_mon + 1, h.tm_mday,
                h.tm_hour, h.tm_min, h.tm_sec);
  const std::string ligne = std::string("\r\n") + date + " :: " + texte + ": " + std::to_string(code) + " " +
                            erreur + " (" + nom_niveau(niveau) + ")\n";
  if (!j.actif) {
    std::fwrite(ligne.data(), 1, ligne.size(), stdout);
    std::fflush(stdout);
    return;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string premier = fichier(j.base, 1);
  const auto taille = fs::file_size(premier, ec);
  if (!ec && static_cast<long>(taille) > j.taille_max) {
    for (int i = j.nb - 1; i >= 1; --i) {
      fs::remove(fichier(j.base, i + 1), ec);
      fs::rename(fichier(j.base, i), fichier(j.base, i + 1), ec);
    }
    fs::remove(premier, ec);
  }
  if (std::FILE* f = std::fopen(premier.c_str(), "ab")) {
    std::fwrite(ligne.data(), 1, ligne.size(), f);
    std::fclose(f);
  }
}

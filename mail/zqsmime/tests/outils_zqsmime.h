// Helpers of the S/MIME library tests: a work folder made the current
// directory, mails built through the library, the test PKI.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pki.h"
#include "testsupport.h"
#include "zqsmime.h"

namespace zqsmimetest {

// A temporary folder that is the current directory for the life of the
// object (the library's fixed work files land there).
class Dossier {
 public:
  Dossier() : dir_("zqsmime"), avant_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~Dossier() { std::filesystem::current_path(avant_); }
  std::string operator/(const std::string& nom) const { return (dir_.path() / nom).string(); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  hubtest::TempDir dir_;
  std::filesystem::path avant_;
};

struct Pj {
  std::string type, encodage, description, chemin, nom;
};

// Builds a mail through the library; the generated name in *nom.
inline int construit(const std::string& fichier, const std::vector<Pj>& pjs, std::string* nom = nullptr,
                     int accuse = 0, int rapport = 0, const std::string& mode = "",
                     const std::string& destinataires = "dest@exemple.fr",
                     const std::string& nom_emetteur = "Echangeur",
                     const std::string& emetteur = "robot@hub.test") {
  char t[ZQSMIME_TAILLE_TEXTE] = {};
  ZQSMIME_init_mail();
  int rc = ZQSMIME_construit_tete(emetteur.c_str(), nom_emetteur.c_str(), destinataires.c_str(), "Envoi du jour",
                                  accuse, rapport, t);
  if (rc != 0) return rc;
  for (const Pj& p : pjs) {
    rc = ZQSMIME_construit_pj(p.type.c_str(), p.encodage.c_str(), p.description.c_str(), p.chemin.c_str(),
                              p.nom.c_str(), t);
    if (rc != 0) return rc;
  }
  char n[ZQSMIME_TAILLE_TEXTE] = {};
  std::snprintf(t, sizeof t, "%s", mode.c_str());
  rc = ZQSMIME_construit_mail(fichier.c_str(), n, t);
  if (nom != nullptr) *nom = n;
  return rc;
}

// Bytes that exercise every value and long lines.
inline std::string binaire(std::size_t n, unsigned graine) {
  std::string b;
  for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
  for (std::size_t i = 0; b.size() < n; ++i) b += static_cast<char>(((i + graine) * 2654435761u) >> 13);
  b.resize(n);
  return b;
}

// Header outputs of ZQSMIME_lecture_mailfic.
struct Entete {
  char emetteur[ZQSMIME_TAILLE_TEXTE], sujet[ZQSMIME_TAILLE_TEXTE], to[ZQSMIME_TAILLE_TEXTE],
      type[ZQSMIME_TAILLE_TEXTE], sous_type[ZQSMIME_TAILLE_TEXTE], date[ZQSMIME_TAILLE_TEXTE],
      description[ZQSMIME_TAILLE_TEXTE], message_id[ZQSMIME_TAILLE_TEXTE], in_reply_to[ZQSMIME_TAILLE_TEXTE],
      erreur[ZQSMIME_TAILLE_TEXTE];
  int pieces = -1, accuse = -1, rapport = -1;
  int lit(const std::string& fichier) {
    return ZQSMIME_lecture_mailfic(fichier.c_str(), emetteur, sujet, to, &pieces, type, sous_type, date, description,
                                   &accuse, message_id, &rapport, erreur);
  }
};

inline std::string pki(const std::string& nom) { return zqcltest::pki(nom); }

}  // namespace zqsmimetest

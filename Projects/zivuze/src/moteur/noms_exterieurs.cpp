// Paths made from parameters that hold values from outside.
#include "noms_exterieurs.h"

#include <algorithm>
#include <cstdio>

#include "fichier.h"
#include "lignes.h"
#include "macro.h"
#include "config.h"
#include "vavivov.h"

namespace {
constexpr std::size_t TAILLE_EXPANSION_NOM = 65536;
}  // namespace

bool separateur_exterieur(const std::string& brut) {
  // An escape the orchestrator wrote stands in the raw text only: a "#"
  // from outside is itself escaped, so it can never forge one.
  return brut.find("#{/}") != std::string::npos;
}

int developpe_nom_fichier(int clt_id, std::string& texte, std::size_t taille, bool* exterieur,
                          std::string* refus, std::size_t* fixe) {
  const bool marque = separateur_exterieur(texte);
  // The orchestrator writes the mark at the top level of the text, never
  // inside a macro, so the two sides expand apart, each macro once and in
  // order. A text that is a script call is one whole.
  const std::size_t debut_exterieur =
      texte.compare(0, 8, "#{SCRIPT") == 0 ? std::string::npos : texte.find("#{|}");
  // Expanded with room to spare: a path cut to the limit could name another
  // file, which the step would then write or delete.
  std::string t = texte.substr(0, debut_exterieur);
  if (remplace_macros(clt_id, t, TAILLE_EXPANSION_NOM, 1) != 0) return -1;
  const std::size_t longueur_fixe = debut_exterieur == std::string::npos ? std::string::npos : t.size();
  if (debut_exterieur != std::string::npos) {
    std::string reste = texte.substr(debut_exterieur);
    if (remplace_macros(clt_id, reste, TAILLE_EXPANSION_NOM, 1) != 0) return -1;
    t += reste;
  }
  if (t.size() > taille - 1) {
    const std::string texte_refus = formate_texte(TexteLocal("Err_Spe_TropLong"), {nom_lisible(t.substr(0, 100))});
    log_erreur_simple("noms_exterieurs", __LINE__, texte_refus.c_str());
    if (refus) *refus = texte_refus;
    return 1;
  }
  texte = std::move(t);
  if (exterieur) *exterieur = marque;
  if (fixe) *fixe = longueur_fixe;
  return 0;
}

std::string sans_marques_exterieures(std::string texte) {
  // A value's own "#" is escaped, so none of its characters makes a mark.
  for (std::size_t m = texte.find("#{|}"); m != std::string::npos; m = texte.find("#{|}", m)) texte.erase(m, 4);
  return texte;
}

int chemin_dans_repertoire(const std::string& repertoire, const std::string& nom, bool exterieur,
                           std::string& chemin, std::string& refus) {
  chemin.clear();
  refus.clear();
  const int rc = exterieur ? FIC_CHEMIN_NOM : FIC_chemin_dans(repertoire, nom, true, chemin);
  if (rc == FIC_CHEMIN_ACCEPTE) return 0;
  chemin.clear();
  refus = formate_texte(TexteLocal(rc == FIC_CHEMIN_LIEN ? "Err_Trt_LienRefuse" : "Err_Trt_NomRefuse"),
                        {nom_lisible(nom), repertoire});
  return 1;
}

int repertoire_dans_partie_fixe(const std::string& repertoire, std::size_t fixe, const std::string& nom,
                                std::string& refus) {
  refus.clear();
  if (fixe == std::string::npos) return 0;
  fixe = std::min(fixe, repertoire.size());
  // A '/' the configuration did not write makes no root: an absolute
  // folder that starts with a value from outside is refused.
  const std::size_t barre = fixe == 0 ? std::string::npos : repertoire.rfind('/', fixe - 1);
  if (barre == std::string::npos && !repertoire.empty() && repertoire[0] == '/') {
    refus = formate_texte(TexteLocal("Err_Trt_NomRefuse"), {nom_lisible(nom), repertoire});
    return 1;
  }
  const std::string base =
      barre == std::string::npos ? "." : barre == 0 ? "/" : repertoire.substr(0, barre);
  // The rest, as sub-folders (the empty parts of a doubled or final '/'
  // are none), then the name.
  std::string relatif;
  const std::string reste = barre == std::string::npos ? repertoire : repertoire.substr(barre + 1);
  for (std::size_t debut = 0; debut <= reste.size();) {
    std::size_t fin = reste.find('/', debut);
    if (fin == std::string::npos) fin = reste.size();
    if (fin > debut) relatif += reste.substr(debut, fin - debut) + "/";
    debut = fin + 1;
  }
  relatif += nom;
  std::string chemin;
  const int rc = FIC_chemin_dans(base, relatif, true, chemin);
  if (rc == FIC_CHEMIN_ACCEPTE) return 0;
  refus = formate_texte(TexteLocal(rc == FIC_CHEMIN_LIEN ? "Err_Trt_LienRefuse" : "Err_Trt_NomRefuse"),
                        {nom_lisible(nom), repertoire});
  return 1;
}

int verifie_chemin_complet(const std::string& chemin, bool exterieur, std::string& refus) {
  refus.clear();
  if (chemin.empty()) return 0;
  bool sain = !exterieur;
  for (std::size_t debut = 0;;) {
    const std::size_t fin = chemin.find('/', debut);
    const std::string partie = chemin.substr(debut, fin == std::string::npos ? fin : fin - debut);
    if (partie == ".." || (fin == std::string::npos && (partie.empty() || partie == "."))) sain = false;
    if (fin == std::string::npos) break;
    debut = fin + 1;
  }
  for (const char c : chemin)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) sain = false;
  if (sain) return 0;
  refus = formate_texte(TexteLocal("Err_Trt_CheminRefuse"), {nom_lisible(chemin)});
  return 1;
}

std::string nom_lisible(const std::string& nom) {
  std::string r;
  for (const char c : nom) {
    const auto o = static_cast<unsigned char>(c);
    if (o < 0x20 || o == 0x7F) {
      char x[8];
      std::snprintf(x, sizeof x, "\\x%02X", o);
      r += x;
    } else {
      r += c;
    }
  }
  return r;
}

#include "tables_trad.h"

#include <sys/stat.h>

#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "erreurs_trad.h"
#include "fichier.h"

namespace {

constexpr std::size_t AUCUNE = std::numeric_limits<std::size_t>::max();

struct Table {
  int64_t taille = -1;
  int64_t mtime_ns = -1;
  std::string octets;  // the bytes read; the views point into them
  std::vector<std::pair<std::string_view, std::string_view>> lignes;
  // First line of each key, both ways.
  std::unordered_map<std::string_view, std::size_t> gauche, droite;
  std::size_t premiere_trop_longue = AUCUNE;
};

// Tables kept, by path. Few tables are used by one installation's rules;
// the map is emptied when it grows past this many.
constexpr std::size_t NB_MAX_TABLES = 64;
std::map<std::string, Table>& tables() {
  static std::map<std::string, Table> t;
  return t;
}

bool lit_table(const std::string& chemin, Table& t) {
  const int fd = FIC_ouvre(chemin.c_str(), 'L');
  if (fd < 0) return false;
  t.octets.assign(TAILLE_MAX_TABLE, '\0');
  std::size_t lu = 0;
  while (lu < TAILLE_MAX_TABLE) {
    const int64_t n = FIC_lire(fd, t.octets.data() + lu, TAILLE_MAX_TABLE - lu);
    if (n < 0) {
      FIC_ferme(fd);
      return false;
    }
    if (n == 0) break;
    lu += static_cast<std::size_t>(n);
  }
  FIC_ferme(fd);
  t.octets.resize(lu);
  t.octets.shrink_to_fit();
  const std::string_view tout(t.octets);
  std::size_t debut = 0;
  while (debut < tout.size()) {
    const std::size_t fin = tout.find_first_of("\r\n", debut);
    if (fin == std::string_view::npos) break;  // a last line without a line end
    const std::string_view ligne = tout.substr(debut, fin - debut);
    debut = fin + 1;
    const std::size_t pv = ligne.find(';');
    if (pv == std::string_view::npos) continue;
    const std::string_view g = ligne.substr(0, pv), d = ligne.substr(pv + 1);
    const std::size_t i = t.lignes.size();
    t.lignes.emplace_back(g, d);
    if ((g.size() > LONGUEUR_MAX_COLONNE || d.size() > LONGUEUR_MAX_COLONNE) && t.premiere_trop_longue == AUCUNE)
      t.premiere_trop_longue = i;
    t.gauche.emplace(g, i);
    t.droite.emplace(d, i);
  }
  return true;
}

// The table of the file as it is now, read again when it changed; null
// when the file cannot be read.
const Table* table(const std::string& chemin) {
  struct stat st;
  if (::stat(chemin.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto& toutes = tables();
  auto it = toutes.find(chemin);
  if (it != toutes.end() && it->second.taille == st.st_size && it->second.mtime_ns == mtime) return &it->second;
  if (it != toutes.end()) toutes.erase(it);
  if (toutes.size() >= NB_MAX_TABLES) toutes.clear();
  // Read in place: the views point into the node's own bytes.
  Table& t = toutes[chemin];
  t.taille = st.st_size;
  t.mtime_ns = mtime;
  if (!lit_table(chemin, t)) {
    toutes.erase(chemin);
    return nullptr;
  }
  return &t;
}

}  // namespace

int cherche_dans_table(const std::string& chemin, const std::string& cle, bool gauche_droite, std::string& valeur) {
  const Table* t = table(chemin);
  if (!t) return 1;
  const auto& index = gauche_droite ? t->gauche : t->droite;
  auto it = index.find(std::string_view(cle));
  const std::size_t ligne = it == index.end() ? AUCUNE : it->second;
  // A scan from the top stops on the first line too long for its buffers.
  if (t->premiere_trop_longue != AUCUNE && (ligne == AUCUNE || t->premiere_trop_longue <= ligne))
    return TRAD_PARAMETRE;
  if (ligne == AUCUNE) return 1;
  const auto& [g, d] = t->lignes[ligne];
  valeur.assign(gauche_droite ? d : g);
  return 0;
}

void oublie_tables_trad() { tables().clear(); }

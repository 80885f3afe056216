#include "nettoyage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <vector>

#include "fichier.h"
#include "horodate.h"
#include "journal_protocole.h"
#include "tables.h"
#include "vavivov.h"

namespace {

// Work files named by an exclusive create that a server killed while it
// held them left behind: copies of files served (zavodevid-s...) and
// receptions not yet named after their row (zavodevid-c...). An hour old,
// none is in use: a reading holds its copy open (and reads on if it goes),
// and a reception's is renamed as soon as its row exists.
void supprime_orphelins(const std::string& rep_tmp) {
  DIR* d = ::opendir(rep_tmp.c_str());
  if (d == nullptr) return;
  std::vector<std::string> noms;
  while (const dirent* x = ::readdir(d)) {
    const std::string nom = x->d_name;
    if (nom.rfind("zavodevid-s", 0) == 0 || nom.rfind("zavodevid-c", 0) == 0) noms.push_back(nom);
  }
  ::closedir(d);
  const std::time_t avant = std::time(nullptr) - 3600;
  for (const std::string& nom : noms) {
    const std::string chemin = FIC_chemin("", rep_tmp, nom, "");
    struct stat st {};
    if (::lstat(chemin.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < avant) ::unlink(chemin.c_str());
  }
}

}  // namespace

int nettoie_receptions_abandonnees(int clt_id, int jours, const std::string& rep_tmp, const std::set<int>& en_cours) {
  const int64_t retention = int64_t{jours} * 86400;
  std::map<int, int> points;
  std::vector<ReceptionEnCours> receptions;
  if (liste_fichiers_avec_points(clt_id, points) != 0 ||
      liste_receptions_en_cours(clt_id, TPS_horodate_decale(-retention), receptions) != 0)
    return -1;
  int abandonnees = 0;
  for (const ReceptionEnCours& r : receptions) {
    if (en_cours.count(r.spf_id)) continue;
    // A restart writes to the work file: a recent write keeps the reception.
    const std::string chemin = FIC_chemin("", rep_tmp, "zavodevid-" + std::to_string(r.spf_id), "dat");
    struct stat st {};
    if (stat(chemin.c_str(), &st) == 0 && st.st_mtime > std::time(nullptr) - retention) continue;
    // The row first: once closed, no restart can take the reception up.
    if (abandonne_reception(clt_id, r.spf_id) != 0) continue;
    supprime_points_fichier(clt_id, r.spf_id);
    unlink(chemin.c_str());
    const auto p = points.find(r.spf_id);
    EvenementJournal j;
    j.clt_id = clt_id;
    j.id_trans = p != points.end() ? p->second : 0;
    j.par_emet = r.par_emet;
    j.par_dest = r.par_dest;
    j.spf_id = r.spf_id;
    j.fic_nom = r.nom;
    j.acces = 0;
    j.code_ret = 4;
    j.lib_ret = std::string(TexteLocal("Msg_PeSIT_Abandon")) + " (" + std::to_string(jours) + " j)";
    journalise(j);
    log_protocole("Reception abandonnee", r.spf_id, r.nom, NIVEAU_WARNING);
    if (p != points.end()) points.erase(p);
    ++abandonnees;
  }
  supprime_orphelins(rep_tmp);
  // Points whose reception is no longer under way, and that are no file
  // still to serve, can never serve a restart.
  for (const auto& [spf, id_trans] : points) {
    if (en_cours.count(spf)) continue;
    int fic = 0;
    if (lit_fichier_en_cours(clt_id, spf, &fic) == 1 && fichier_servi_disponible(clt_id, spf) == 0)
      supprime_points_fichier(clt_id, spf);
  }
  return abandonnees;
}

// Directory depositor.
#include "presfic.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "macro.h"
#include "noms_exterieurs.h"
#include "resultat_commande.h"
#include "specif.h"
#include "sql.h"
#include "stockage.h"
#include "utilfic.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "presfic";
constexpr int NUMERR_EXISTE = 52001;
constexpr int NUMERR_SANS_FICHIER = 52002;
constexpr int NUMERR_ECRITURE = 52003;
constexpr int NUMERR_RESULTAT = 52004;
constexpr int NUMERR_RESEAU = 52005;
constexpr int NUMERR_COMMANDE = 52000;
constexpr int NUMERR_NOM = 52006;
constexpr std::size_t TAILLE_FICHIER = 256;
constexpr std::size_t TAILLE_COLONNE = 255;
constexpr int NB_PARAMETRES = 9;

// Result row of an error, in a transaction of its own. 0 or -1.
int termine_erreur(int num_proc, int s_result, int numerr, const std::string& libelle,
                   const std::string& nom_fichier) {
  std::string entree, sortie;
  noms_tables_activite(TAC_PRESFIC, entree, sortie);
  if (debut_transaction() != 0) return -1;
  auto echec = [] {
    annule_transaction();
    return -1;
  };
  int r = 0;
  if (prepa_sortie(sortie.c_str(), num_proc, evt_fic_id(), &r, s_result, numerr, libelle.c_str()) != 0)
    return echec();
  if (sql_ValChaine(r, "S_NOMFIC", coupe(nom_fichier, TAILLE_COLONNE))) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
    return echec();
  }
  return termine_sortie(MODULE, r, entree.c_str());
}

// A file's data on their way to the disk: the write-back starts at once,
// and `termine` waits for it, so that other work can run in between.
class Synchro {
 public:
  explicit Synchro(const std::string& chemin) : chemin_(chemin), fd_(open(chemin.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  Synchro(const Synchro&) = delete;
  Synchro& operator=(const Synchro&) = delete;
  ~Synchro() {
    if (fd_ >= 0) close(fd_);
  }
  // The data on disk. 0, or the message set.
  int termine(std::string& message) {
    const bool ok = fd_ >= 0 && fdatasync(fd_) == 0;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!ok) message = formate_texte(TexteLocal("Err_Trt_EcritureFichier"), {chemin_});
    return 0;
  }

 private:
  std::string chemin_;
  int fd_;
};

// The data written to a file on disk, before the row that says it was
// deposited is committed. 0, or the message set.
int synchronise(const std::string& chemin, std::string& message) { return Synchro(chemin).termine(message); }

// Appends the stored file to the destination, synced. As extrait_fichier.
int ajoute_fichier(int clt_id, int fic_id, const std::string& destination, int64_t* taille, std::string& message) {
  if (extrait_fichier(clt_id, fic_id, destination.c_str(), 'A', taille, message) != 0) return -1;
  return message.empty() ? synchronise(destination, message) : 0;
}

// Work file of a destination written whole: hidden, beside it.
std::string fichier_travail(int num_proc, const std::string& destination) {
  const std::size_t sep = destination.rfind('/');
  const std::string dossier = sep == std::string::npos ? std::string() : destination.substr(0, sep + 1);
  return dossier + ".presfic-" + std::to_string(num_proc) + ".tmp";
}

// Writes the stored file to the work file. As extrait_fichier; a work file
// that failed is removed. Without `synchro` the file is synced here;
// with it, its write-back only starts, and the caller ends it.
int ecrit_travail(const std::string& travail, int64_t* taille, std::string& message,
                  std::unique_ptr<Synchro>* synchro = nullptr) {
  if (extrait_fichier(evt_clt_id(), evt_fic_id(), travail.c_str(), 'E', taille, message) != 0) {
    FIC_supprime(travail.c_str());
    return -1;
  }
  if (message.empty()) {
    if (synchro)
      *synchro = std::make_unique<Synchro>(travail);
    else
      synchronise(travail, message);
  }
  if (!message.empty()) FIC_supprime(travail.c_str());
  return 0;
}

// Puts the synced work file in place under the destination's name,
// replacing only in mode "2", and syncs the directory: the row that says
// the file was deposited is committed after, so a crash never leaves a
// committed deposit whose file is still under the work name. 0 (message
// set when it could not be; *existe_deja set when a destination appeared
// meanwhile in refuse mode) or -1. The work file never stays behind.
int place_travail(const std::string& travail, const std::string& destination, const std::string& mode_fct,
                  bool existe, int64_t* taille, std::string& message, bool* existe_deja) {
  *existe_deja = false;
  auto renomme_echoue = [&] {
    message = formate_texte(TexteLocal("Err_Fct_Copie"), {travail, destination});
    FIC_supprime(travail.c_str());
    return 0;
  };
  // The name may not last: the file goes, as when it could not be written.
  auto en_place = [&] {
    if (REP_synchronise_parent(destination.c_str()) == 0) return 0;
    message = formate_texte(TexteLocal("Err_Trt_EcritureFichier"), {destination});
    FIC_supprime(destination.c_str());
    return 0;
  };
  if (existe && mode_fct == "2")
    return std::rename(travail.c_str(), destination.c_str()) == 0 ? en_place() : renomme_echoue();
  if (FIC_deplace(travail.c_str(), destination.c_str()) == 0) return en_place();
  if (errno != EEXIST) return renomme_echoue();
  // The destination appeared while we were writing: apply the mode to it.
  if (mode_fct == "2")
    return std::rename(travail.c_str(), destination.c_str()) == 0 ? en_place() : renomme_echoue();
  FIC_supprime(travail.c_str());
  if (mode_fct == "1") return ajoute_fichier(evt_clt_id(), evt_fic_id(), destination, taille, message);
  *existe_deja = true;
  return 0;
}

// Writes the stored file to the destination. Appends to an existing file
// in mode "1"; otherwise writes a hidden work file beside it, syncs it and
// renames it to its name (replacing only in mode "2"). 0 (message set when
// the file could not be written; *existe_deja set when a destination
// appeared meanwhile in refuse mode, nothing written) or -1.
int ecrit_destination(int num_proc, const std::string& destination, const std::string& mode_fct,
                      bool existe, int64_t* taille, std::string& message, bool* existe_deja) {
  *existe_deja = false;
  if (existe && mode_fct == "1") return ajoute_fichier(evt_clt_id(), evt_fic_id(), destination, taille, message);
  const std::string travail = fichier_travail(num_proc, destination);
  if (ecrit_travail(travail, taille, message) != 0) return -1;
  if (!message.empty()) return 0;
  return place_travail(travail, destination, mode_fct, existe, taille, message, existe_deja);
}

}  // namespace

int depose_fichier(int num_proc, const std::string& repertoire, const std::string& nom_fichier,
                   const std::string& mode_fct, const std::string& commande,
                   const std::string& fic_res, int mode, int timeout, const std::string& login,
                   const std::string& mot_de_passe) {
  std::string entree, sortie;
  noms_tables_activite(TAC_PRESFIC, entree, sortie);
  const int clt_id = evt_clt_id();
  if (debut_transaction() != 0) return -1;
  auto echec = [] {
    annule_transaction();
    return -1;
  };
  std::string nom = nom_fichier, rep = repertoire, trop_long;
  bool separateur_exterieur = false, rep_exterieur = false;
  const int rc_nom = developpe_nom_fichier(clt_id, nom, TAILLE_FICHIER, &separateur_exterieur, &trop_long);
  const int rc_rep = rc_nom < 0 ? -1 : developpe_nom_fichier(clt_id, rep, TAILLE_FICHIER, &rep_exterieur, &trop_long);
  if (rc_nom < 0 || rc_rep < 0) return echec();
  auto erreur = [&](int s_result, int numerr, const std::string& libelle) {
    annule_transaction();
    return termine_erreur(num_proc, s_result, numerr, libelle, nom);
  };
  if (rc_nom != 0 || rc_rep != 0) return erreur(4, NUMERR_NOM, trop_long);
  // The directory is the configuration's: a value from outside in it is one
  // name, never a way up nor a folder of its own (a final '/' is the
  // directory's own).
  {
    std::string refus, sans_fin = rep;
    while (sans_fin.size() > 1 && sans_fin.back() == '/') sans_fin.pop_back();
    if (verifie_chemin_complet(sans_fin, rep_exterieur, refus) != 0) return erreur(4, NUMERR_NOM, refus);
  }

  if (!login.empty()) {
    std::string texte;
    if (NET_connecte(rep.c_str(), login.c_str(), mot_de_passe.c_str(), texte) != 0)
      return erreur(4, NUMERR_RESEAU, texte);
  }
  // The name (a collected one, often) names a file of the directory and
  // nothing else: refused before anything is written.
  std::string destination, refus;
  if (chemin_dans_repertoire(rep, nom, separateur_exterieur, destination, refus) != 0)
    return erreur(4, NUMERR_NOM, refus);
  // So is the command's result file, which is deleted before it runs.
  std::string resultat = fic_res;
  if (!commande.empty()) {
    bool resultat_exterieur = false;
    const int rc = developpe_nom_fichier(clt_id, resultat, TAILLE_FICHIER, &resultat_exterieur, &refus);
    if (rc < 0) return echec();
    if (rc > 0) return erreur(4, NUMERR_NOM, refus);
    if (verifie_chemin_complet(resultat, resultat_exterieur, refus) != 0) return erreur(4, NUMERR_NOM, refus);
  }
  const bool existe = FIC_inexistant(destination.c_str()) == 0;
  if (existe && mode_fct != "1" && mode_fct != "2")
    return erreur(4, NUMERR_EXISTE, formate_texte(TexteLocal("Err_Trt_FichierExiste"), {destination}));
  if (evt_fic_id() == 0) return erreur(4, NUMERR_SANS_FICHIER, TexteLocal("Err_Trt_NoExport"));

  int64_t taille = 0;
  std::string message;
  bool existe_deja = false;
  auto prepare_succes = [&](const std::string& libelle, int* r) {
    if (prepa_sortie(sortie.c_str(), num_proc, evt_fic_id(), r, 1, 0, libelle.c_str()) != 0) return -1;
    if (sql_ValChaine(*r, "S_TAILFIC", std::to_string(taille)) ||
        sql_ValChaine(*r, "S_NOMFIC", coupe(nom, TAILLE_COLONNE)) ||
        sql_ValChaine(*r, "S_REPERT", coupe(rep, TAILLE_COLONNE)))
      return echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
    return 0;
  };

  if (commande.empty() && !(existe && mode_fct == "1")) {
    // The row's statements run while the work file's data go to the disk;
    // the file is synced before it takes its name, its name is synced, and
    // the row is committed only after: a row the database refuses delivers
    // nothing, and a crash before the commit leaves the row pending and the
    // work file to be written again.
    const std::string travail = fichier_travail(num_proc, destination);
    std::unique_ptr<Synchro> synchro;
    if (ecrit_travail(travail, &taille, message, &synchro) != 0) return echec();
    if (!message.empty()) return erreur(4, NUMERR_ECRITURE, message + " :" + destination);
    int r = 0;
    if (prepare_succes(TexteLocal("Msg_Trt_Export"), &r) != 0 || ecrit_sortie(MODULE, r, entree.c_str()) != 0) {
      FIC_supprime(travail.c_str());
      return echec();
    }
    synchro->termine(message);
    if (!message.empty()) {
      FIC_supprime(travail.c_str());
      return erreur(4, NUMERR_ECRITURE, message + " :" + destination);
    }
    if (place_travail(travail, destination, mode_fct, existe, &taille, message, &existe_deja) != 0) return echec();
    if (existe_deja)
      return erreur(4, NUMERR_EXISTE, formate_texte(TexteLocal("Err_Trt_FichierExiste"), {destination}));
    if (!message.empty()) return erreur(4, NUMERR_ECRITURE, message + " :" + destination);
    return valide_transaction() == 0 ? 0 : -1;
  }

  if (ecrit_destination(num_proc, destination, mode_fct, existe, &taille, message, &existe_deja) != 0)
    return echec();
  if (existe_deja)
    return erreur(4, NUMERR_EXISTE, formate_texte(TexteLocal("Err_Trt_FichierExiste"), {destination}));
  if (!message.empty()) return erreur(4, NUMERR_ECRITURE, message + " :" + destination);

  std::string libelle = TexteLocal("Msg_Trt_Export");
  if (!commande.empty()) {
    // The command is expanded once, with its file names, when it runs.
    const std::string& ligne = commande;
    if (!resultat.empty()) FIC_supprime(resultat.c_str());
    int statut = 0;
    std::string texte;
    // A bad mode is this row's configuration, not a failure of the engine.
    if (ligne.compare(0, 8, "#{SCRIPT") != 0 && mode != 1 && mode != 2) {
      statut = SPECIF_CMD_NON_LANCEE;
      texte = formate_texte(TexteLocal("Err_Spe_Mode"), {std::to_string(mode)});
    } else if (execute_commande(ligne, destination, "", resultat, mode, timeout, &statut, texte) != 0) {
      return echec();
    }
    if (statut != 0)
      return erreur(4, NUMERR_COMMANDE + statut, formate_texte(TexteLocal("Err_Trt_ExecCommande"), {texte}));
    if (!resultat.empty() && mode == 1) {
      ResultatCommande rc;
      if (!lit_resultat_specif(resultat, "specif", rc))
        return erreur(4, NUMERR_RESULTAT, formate_texte(TexteLocal("Err_Trt_FichierIncorrect"), {resultat}));
      if (rc.cod_err != 0)
        return erreur(rc.niveau, rc.cod_err,
                      rc.lib_err.empty() ? std::string(TexteLocal("Err_Trt_Commande")) : rc.lib_err);
      if (!rc.lib_err.empty()) libelle = rc.lib_err;
    }
  }

  int r = 0;
  if (prepare_succes(libelle, &r) != 0) return echec();
  return termine_sortie(MODULE, r, entree.c_str());
}

int entree_PRESFIC(int num_proc) {
  std::string entree, sortie;
  noms_tables_activite(TAC_PRESFIC, entree, sortie);
  int req = 0;
  if (ouvre_evenements_colonnes(MODULE, entree.c_str(), num_proc,
                                {"E_REPERT", "E_NOMFIC", "E_MODEFCT", "E_CMD", "E_FICRES", "E_MODE",
                                 "E_TIMEOUT", "E_LOGIN", "E_PWD"},
                                &req) != 0)
    return -1;
  int nb = 0;
  for (;;) {
    const int rc = sql_ExecPrepa(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_EntreePresfic"), sql_DerniereErreur());
      return -1;
    }
    int col = 0;
    if (lit_evenement(req, &col) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    std::string p[NB_PARAMETRES];
    for (int i = 0; i < NB_PARAMETRES; ++i)
      if (sql_LitChaine(req, col + i, p[i])) {
        echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
        sql_LibereReq(req);
        return -1;
      }
    if (depose_fichier(num_proc, p[0], p[1], p[2], p[3], p[4], nombre_parametre(p[5]),
                       nombre_parametre(p[6]), p[7], p[8]) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    ++nb;
  }
}

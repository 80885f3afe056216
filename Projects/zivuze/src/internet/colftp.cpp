// FTP collector (COLFTP): downloads the files of a remote directory that
// match a filter (or, with server kind "2", one named file) from an FTP,
// FTPS or SFTP server, stores each and writes one result row per file,
// each file committed on its own. A remote file is deleted (E_SUPPR) only
// once its stored copy and result row are committed.
//
// S_NUMERR: 74001 dial-up, 74002 connection, 74006 VPN, 74003 listing
// failed, 74004 download failed or could not be resumed, 74005 the file
// could not be stored. Log lines carry the module "colftp".
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "fichier.h"
#include "ftp.h"
#include "http.h"
#include "lignes.h"
#include "macro.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "colftp";
constexpr int NUMERR_SOMMAIRE = 74003;
constexpr int NUMERR_RECEPTION = 74004;
constexpr int NUMERR_STOCKAGE = 74005;
constexpr std::size_t TAILLE_MACRO = 256;
constexpr int NB_MAX_NOMS = 32000;
constexpr int NB_MAX_REPRISES = 3;

enum Col {
  SERVEUR, UTIL, MDP, PPK, PORT, PASSIF, TYPESERV, RAS, RAS_UTIL, RAS_MDP, MODESSL, REPERT, FILTRE,
  MODEBIN, SUPPR, VPN, VPN_UTIL, VPN_MDP, TRACE, NB_COLONNES
};

const std::vector<std::string>& colonnes() {
  static const std::vector<std::string> c = {
      "E_SERVEURFTP", "E_NOMUTILFTP",   "E_MOTPASSEFTP", "E_FICHIERPPK",  "E_PORTFTP",
      "E_MODEPASSIFFTP", "E_TYPESERVFTP", "E_CONNEXIONRAS", "E_NOMUTILRAS", "E_MOTPASSERAS",
      "E_MODESSL",    "E_REPERT",       "E_FILTRE",      "E_MODEBIN",     "E_SUPPR",
      "E_PROFILVPN",  "E_NOMUTILVPN",   "E_MOTPASSEVPN", "E_TRACE"};
  return c;
}

struct Tables {
  std::string entree, sortie;
  Tables() { noms_tables_activite(TAC_COLFTP, entree, sortie); }
};

int nombre(const std::string& v) { return std::atoi(v.c_str()); }
bool oui(const std::string& v) { return !v.empty() && v[0] == '1'; }

// Remote server columns of a result row.
struct Serveur {
  std::string nom, util, port, rep;
};

// Result row with its columns: inserted in the open transaction, the input
// row marked done, committed. *s_id gets the row's key. 0 or -1.
int ecrit_resultat(int num_proc, int fic_id, int s_result, int numerr, const std::string& libelle,
                   const std::string& nomfic, const std::string& taille, const Serveur* serveur,
                   int64_t* s_id = nullptr) {
  const Tables t;
  int r = 0;
  if (prepa_sortie(t.sortie.c_str(), num_proc, fic_id, &r, s_result, numerr,
                   coupe(libelle, TAILLE_S_LIBELLE).c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  if ((!nomfic.empty() && sql_ValChaine(r, "S_NOMFIC", coupe(nomfic, 255)) != 0) ||
      (!taille.empty() && sql_ValChaine(r, "S_TAILFIC", taille) != 0) ||
      (serveur != nullptr &&
       (sql_ValChaine(r, "S_SERVEURNOM", coupe(serveur->nom, 255)) != 0 ||
        sql_ValChaine(r, "S_SERVEURUTIL", coupe(serveur->util, 255)) != 0 ||
        sql_ValChaine(r, "S_SERVEURPORT", coupe(serveur->port, 7)) != 0 ||
        sql_ValChaine(r, "S_SERVEURREP", coupe(serveur->rep, 255)) != 0))) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
    sql_LibereReq(r);
    annule_transaction();
    return -1;
  }
  if (sql_ExecPrepa(r) == 1) {
    echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    annule_transaction();
    return -1;
  }
  if (s_id != nullptr) *s_id = sql_DerniereCleReq(r);
  if (evenement_traite(t.entree.c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  return valide_transaction() == 0 ? 0 : -1;
}

// A result row whose deletion on the server did not happen says so. The
// file is stored and committed: a failure here is only logged.
void signale_non_supprime(int64_t s_id) {
  const Tables t;
  int u = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, t.sortie.c_str(), &u) != 0 ||
      sql_ValChaine(u, "S_LIBELLE", TexteLocal("Msg_Ftp_Nonsuppr")) != 0 ||
      sql_WhereInt(u, 1, 1, "S_ID", static_cast<int>(s_id)) != 0 || sql_ExecPrepa(u) == 1)
    echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
}

// Lines of a listing (CR LF, LF or CR cut), at most NB_MAX_NOMS; an empty
// line ends it.
std::vector<std::string> noms_du_sommaire(const char* sommaire) {
  std::vector<std::string> noms;
  for (const std::string& l : decoupe_chaine(sommaire != nullptr ? sommaire : "", "\n", 1)) {
    if (static_cast<int>(noms.size()) >= NB_MAX_NOMS) break;
    std::string nom = l.substr(0, l.find('\r'));
    if (nom.empty()) break;
    noms.push_back(nom);
  }
  return noms;
}

const char* liste(bool passif, const std::string& rep, const std::string& masque) {
  return passif ? FTP_sommaire_passif(rep, masque) : FTP_sommaire(rep, masque);
}

int telecharge(bool passif, const std::string& local, const std::string& rep, const std::string& nom,
               int binaire, int reprise) {
  return passif ? FTP_recupere_passif(local, rep, nom, binaire, reprise)
                : FTP_recupere(local, rep, nom, binaire, reprise);
}

// Deletes the remote file and says whether it is gone: 1 gone, 0 still
// there.
int supprime_distant(bool passif, const std::string& rep, const std::string& nom) {
  const int r = FTP_supprime(rep, nom);
  const char* s = liste(passif, rep, "");
  if (s == nullptr) return r == 0 ? 1 : 0;
  for (const std::string& n : noms_du_sommaire(s))
    if (n == nom) return 0;
  return 1;
}

class Collecte {
 public:
  Collecte(int num_proc, std::vector<std::string>& v) : num_proc_(num_proc), v_(v) {
    fichier_ = chemin_tmp("colftp-" + std::to_string(num_proc) + ".dat");
    passif_ = v[PASSIF] == "1";
    binaire_ = nombre(v[MODEBIN]);
  }

  // 0 when the row ended with its result rows, -1 on a database or store
  // failure.
  int lance() {
    const int r = collecte();
    FIC_supprime(fichier_.c_str());
    return r;
  }

 private:
  int ouvre(int& code, std::string& message) {
    return FTP_ouvre_liaison(code, message, v_[SERVEUR], v_[UTIL], v_[MDP], v_[PPK], v_[PORT], v_[PASSIF],
                             v_[RAS], v_[RAS_UTIL], v_[RAS_MDP], nombre(v_[MODESSL]), v_[MODEBIN], v_[VPN],
                             v_[VPN_UTIL], v_[VPN_MDP], nombre(v_[TRACE]));
  }

  int erreur(int numerr, const std::string& message) {
    FTP_ferme_liaison();
    annule_transaction();
    if (debut_transaction() != 0) return -1;
    return ecrit_resultat(num_proc_, 0, 4, numerr, message, "", "", nullptr);
  }

  int fatal() {
    FTP_ferme_liaison();
    annule_transaction();
    return -1;
  }

  // Stores the work file: the FIC_ID (0: not stored, message set), or -1.
  int stocke(int* fic_id, std::string& message, std::string& taille) {
    taille = std::to_string(FIC_taille(fichier_.c_str()));
    if (debut_transaction() != 0) return -1;
    if (stocke_fichier(fichier_.c_str(), evt_clt_id(), fic_id, message) < 0) return -1;
    return 0;
  }

  int collecte() {
    // Another server, user, port or mode: a new session.
    if (FTP_est_connecte() && !FTP_meme_session(v_[SERVEUR], v_[UTIL], v_[PORT], nombre(v_[MODESSL])))
      FTP_ferme_liaison();
    if (!FTP_est_connecte()) {
      FTP_ferme_liaison();
      int code = 0;
      std::string message;
      if (ouvre(code, message) != 0) return erreur(code, message);
    }
    FTP_note_session(v_[SERVEUR], v_[UTIL], v_[PORT]);
    FTP_type_serveur(v_[TYPESERV]);
    if (v_[TYPESERV] == "2") return un_fichier();

    std::string rep = v_[REPERT], filtre = v_[FILTRE];
    if (execute_macros(evt_clt_id(), rep, TAILLE_MACRO) < 0 ||
        execute_macros(evt_clt_id(), filtre, TAILLE_MACRO) < 0)
      return fatal();
    const Serveur serveur{v_[SERVEUR], v_[UTIL], v_[PORT], rep};

    // One plain name is looked for in the whole listing; a pattern goes to
    // the server as the listing's mask.
    std::vector<std::string> noms;
    const bool motif = filtre.empty() || filtre.find_first_of("*|?") != std::string::npos;
    const char* sommaire = liste(passif_, rep, motif ? filtre : "");
    if (sommaire == nullptr) return erreur(NUMERR_SOMMAIRE, TexteLocal("Err_Ftp_Sommaire"));
    noms = noms_du_sommaire(sommaire);
    if (!motif) {
      const bool present = std::find(noms.begin(), noms.end(), filtre) != noms.end();
      noms.clear();
      if (present) noms.push_back(filtre);
    }

    int reprises = 0;
    int collectes = 0;
    for (const std::string& nom : noms) {
      // A folder in the listing is not a file to collect: skipped, so that
      // it never stops the files after it.
      if (FTP_est_dossier(rep, nom) == 1) continue;
      FIC_supprime(fichier_.c_str());
      int r = telecharge(passif_, fichier_, rep, nom, binaire_, 0);
      while (r == FTP_INTERROMPU && v_[TYPESERV] == "0") {
        if (reprises >= NB_MAX_REPRISES)
          return erreur(NUMERR_RECEPTION, texte_cle("Err_Ftp_Reprise", {nom}));
        // A new session; the download goes on from what arrived.
        FTP_ferme_liaison();
        int code = 0;
        std::string message;
        ouvre(code, message);
        FTP_type_serveur(v_[TYPESERV]);
        r = telecharge(passif_, fichier_, rep, nom, binaire_, 1);
        if (r == -1 || r == FTP_ABSENT)
          return erreur(NUMERR_RECEPTION, texte_cle("Err_Ftp_Reprise", {nom}));
        ++reprises;
      }
      if (r != 0) return erreur(NUMERR_RECEPTION, texte_cle("Err_Reception", {nom}));

      int fic_id = 0;
      std::string message, taille;
      if (stocke(&fic_id, message, taille) != 0) return fatal();
      int64_t s_id = 0;
      const int rc = fic_id == 0
                         ? ecrit_resultat(num_proc_, 0, 4, NUMERR_STOCKAGE, message, nom, taille, &serveur)
                         : ecrit_resultat(num_proc_, fic_id, 1, 0, TexteLocal("Msg_FicRecu"), nom, taille,
                                          &serveur, &s_id);
      if (rc != 0) return fatal();
      ++collectes;
      FIC_supprime(fichier_.c_str());
      if (fic_id != 0 && oui(v_[SUPPR]) && supprime_distant(passif_, rep, nom) == 0)
        signale_non_supprime(s_id);
    }
    if (collectes == 0) {
      if (debut_transaction() != 0) return -1;
      return ecrit_resultat(num_proc_, 0, 2, 0, TexteLocal("Err_Ftp_NoFile"), "", "", &serveur) == 0 ? 0
                                                                                                  : fatal();
    }
    return 0;
  }

  // Server kind "2": one named file, without listing or macros.
  int un_fichier() {
    const std::string& rep = v_[REPERT];
    const std::string& nom = v_[FILTRE];
    FIC_supprime(fichier_.c_str());
    const int r = telecharge(passif_, fichier_, rep, nom, binaire_, 0);
    if (r == FTP_ABSENT) {
      if (debut_transaction() != 0) return -1;
      return ecrit_resultat(num_proc_, 0, 2, 0, TexteLocal("Err_Ftp_NoFile"), "", "", nullptr) == 0 ? 0
                                                                                                 : fatal();
    }
    if (r != 0) return erreur(NUMERR_RECEPTION, texte_cle("Err_Reception", {nom}));
    int fic_id = 0;
    std::string message, taille;
    if (stocke(&fic_id, message, taille) != 0) return fatal();
    int64_t s_id = 0;
    const int rc = fic_id == 0
                       ? ecrit_resultat(num_proc_, 0, 4, NUMERR_STOCKAGE, message, nom, taille, nullptr)
                       : ecrit_resultat(num_proc_, fic_id, 1, 0, TexteLocal("Msg_FicRecu"), nom, taille,
                                        nullptr, &s_id);
    if (rc != 0) return fatal();
    FIC_supprime(fichier_.c_str());
    // Deleted only once committed; a failed deletion leaves the file there
    // and says so, it does not stop the engine.
    if (fic_id != 0 && oui(v_[SUPPR]) && FTP_supprime(rep, nom) != 0) signale_non_supprime(s_id);
    return 0;
  }

  int num_proc_;
  std::vector<std::string>& v_;
  std::string fichier_;
  bool passif_ = false;
  int binaire_ = 0;
};

}  // namespace

int entree_COLFTP(int num_proc) {
  const Tables t;
  std::vector<std::string> precedentes;
  bool precedente_collectee = false;
  return traite_lignes_ftp(MODULE, "Err_Ftp_EntreeCol", t.entree.c_str(), num_proc, colonnes(),
                           [&](std::vector<std::string>& v) {
                             // The same collection twice in a row is made once.
                             if (precedente_collectee && v == precedentes) {
                               if (debut_transaction() != 0 || evenement_traite(t.entree.c_str()) != 0 ||
                                   valide_transaction() != 0) {
                                 annule_transaction();
                                 return -1;
                               }
                               return 0;
                             }
                             precedentes = v;
                             precedente_collectee = true;
                             return Collecte(num_proc, v).lance() != 0 ? -1 : 1;
                           });
}

// PeSIT collector through the front end (COLFPESIT): one call of the
// front-end driver per distinct pending request; one file, or with
// E_MULTIFIC "O" every file the partner has, each stored with its result
// row.
//
// The front end tells the partner that a file arrived inside the driver's
// call, before the engine can store it. So the work file the call
// receives into (a name of RepTmp that no other process takes) and the
// file identifier asked go on the input row, committed, before the call
// (E_FICTRAV, E_PI12), and each received file is counted on the row in the
// commit that stores it (E_NBSTOCKES). A run that finds a work file on a
// pending row (its engine stopped during the call, or before it stored
// every file) calls nobody: it reads the front end's report of that call
// and stores what the report says arrived; a received file that no report
// vouches for whole is never deleted: it is kept aside under its name with
// "conserve-" before it, and an error row names it. Every outcome clears
// E_FICTRAV. The files of several that a call receives take names of the
// call's own (its work file's name without the extension, "-" and the
// front end's name): a later call never writes over one not stored yet.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "macro.h"
#include "recu_incertain.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"
#include "zqpesitfrontal.h"

namespace {

constexpr const char* MODULE = "colfpesit";
constexpr int BASE = 400000;
constexpr int SANS_FICHIER = 205;
constexpr std::size_t TAILLE_LISTE = 8001;
constexpr std::size_t TAILLE_NOM = 8;
constexpr std::size_t TAILLE_IDFIC = 256;
constexpr const char* EXTENSION = ".rec";
// Before the name of a received file kept aside: a name the engine's
// start-up leaves.
constexpr const char* PREFIXE_CONSERVE = "conserve-";

const std::vector<std::string> COLONNES = {
    "E_FRONTALPAR", "E_NUMTEL", "E_NUMX25", "E_DONX25", "E_IDDEM",  "E_IDSERV", "E_LOGON1",
    "E_LOGON2",     "E_TYPSIT", "E_TAILMAX", "E_IDENT", "E_OPTIONS", "E_IDFIC", "E_LGART",
    "E_COMP",       "E_TRANSC", "E_TYPDON", "E_SEPARAT", "E_MULTIFIC",
    // What a reception recorded before its call, and since.
    "E_FICTRAV",    "E_PI12",   "E_NBSTOCKES"};

// A work file name this activity gives: its prefix and number, then plain
// characters, ending ".rec".
bool nom_de_travail(const std::string& nom) {
  const std::string debut = std::string(ligne::PREFIXE_RECEPTION_FRONTAL) + "-";
  return nom.size() > debut.size() + std::strlen(EXTENSION) && nom.rfind(debut, 0) == 0 &&
         nom.compare(nom.size() - std::strlen(EXTENSION), std::string::npos, EXTENSION) == 0 &&
         FIC_nom_simple(nom);
}

class Collecte {
 public:
  Collecte(const ligne::Famille& f, ligne::Parametres& p, int num_proc)
      : f_(f), p_(p), num_proc_(num_proc), multi_(ligne::drapeau(p["E_MULTIFIC"])) {}
  // The work files of a call that never got recorded go.
  ~Collecte() {
    if (!retenu_ && !base_.empty()) efface_travail();
  }
  Collecte(const Collecte&) = delete;
  Collecte& operator=(const Collecte&) = delete;

  int lance() {
    const std::string& recu = p_["E_FICTRAV"];
    if (!recu.empty()) {
      const int r = reprend(recu);
      if (r <= 0) return r;
    }
    return collecte();
  }

 private:
  // The call an earlier run recorded under nom and did not see to its end.
  // 0 or -1 when its outcome is written (or the database failed); 1 when
  // nothing of it was received: a new call follows.
  int reprend(const std::string& nom) {
    std::string chemin;
    if (!nom_de_travail(nom) || FIC_chemin_dans(config_rep_tmp(), nom, false, chemin) != FIC_CHEMIN_ACCEPTE)
      return ligne::ecrit_erreur(MODULE, f_, num_proc_, BASE + 2,
                                 formate_texte(TexteLocal("Err_Psf_TravailRefuse"), {nom}));
    donnees_ = chemin;
    base_ = chemin.substr(0, chemin.size() - std::strlen(EXTENSION));
    retenu_ = true;
    idfic_ = p_["E_PI12"];
    char resultat[ZQPESF_TAILLE_RESULTAT] = {};
    char libelle[ZQPESF_TAILLE_LIBELLE] = {};
    std::vector<char> liste(std::max(TAILLE_LISTE, ZQPESF_TAILLE_NOMS), '\0');
    const int rc = ZQPESF_lit_rapport(base_.c_str(), multi_ ? "O" : "N", resultat, liste.data(), libelle);
    liste.back() = '\0';
    if (!code_pilote(rc)) return conclut(rc, resultat, liste.data(), libelle, ligne::nombre(p_["E_NBSTOCKES"]));
    // No report to say what arrived. A file received, whole or not, is
    // kept, and so are the files of several, found under the call's names
    // (a call recorded by an earlier version left them under the names only
    // the report gave).
    if (!multi_ && (FIC_taille(donnees_.c_str()) > 0 || FIC_inexistant(conserve().c_str()) == 0))
      return garde(BASE + rc, libelle);
    if (multi_)
      if (const auto recus = recus_du_lot({}); !recus.empty()) return garde_recus(BASE + rc, libelle, recus);
    if (multi_ && FIC_inexistant((base_ + ".scn").c_str()) == 0)
      return fin(ligne::ecrit_erreur(MODULE, f_, num_proc_, BASE + rc,
                                     formate_texte(TexteLocal("Err_Psf_RecusSansRapport"), {config_rep_tmp()}) +
                                         " ; " + libelle));
    // The call never got as far as a file: the partner still has it.
    efface_travail();
    retenu_ = false;
    return 1;
  }

  int collecte() {
    donnees_ = ligne::fichier_travail(ligne::PREFIXE_RECEPTION_FRONTAL, num_proc_, "rec");
    if (donnees_.empty())
      return ligne::ecrit_erreur(MODULE, f_, num_proc_, BASE + 1,
                                 std::string(TexteLocal("Err_Psf_Init")) + " : " + config_rep_tmp());
    base_ = donnees_.substr(0, donnees_.size() - std::strlen(EXTENSION));
    if (ZQPESF_init("", 0, base_.c_str()) != 0)
      return ligne::ecrit_erreur(MODULE, f_, num_proc_, BASE + 1, TexteLocal("Err_Psf_Init"));
    if (execute_macros(evt_clt_id(), p_.modifiable("E_IDFIC"), TAILLE_IDFIC) < 0) {
      annule_transaction();
      return -1;
    }
    idfic_ = p_["E_IDFIC"];
    if (retient() != 0) return -1;
    retenu_ = true;
    std::vector<char> liste(std::max(TAILLE_LISTE, ZQPESF_TAILLE_NOMS), '\0');
    char resultat[ZQPESF_TAILLE_RESULTAT] = {};
    char libelle[ZQPESF_TAILLE_LIBELLE] = {};
    auto c = [&](const char* col) { return p_[col].c_str(); };
    const int rc = ZQPESF_transfert(c("E_FRONTALPAR"), c("E_NUMTEL"), c("E_NUMX25"), c("E_DONX25"), c("E_IDDEM"),
                                    c("E_IDSERV"), c("E_LOGON1"), c("E_LOGON2"), c("E_TYPSIT"), c("E_TAILMAX"),
                                    c("E_IDENT"), c("E_OPTIONS"), "R", c("E_MULTIFIC"), donnees_.c_str(),
                                    c("E_IDFIC"), c("E_LGART"), "1000", c("E_COMP"), c("E_TRANSC"), c("E_TYPDON"),
                                    c("E_SEPARAT"), resultat, liste.data(), libelle);
    liste.back() = '\0';
    return conclut(rc, resultat, liste.data(), libelle, 0);
  }

  // The outcome of a call: its code, result field, received names and
  // libelle; deja files of the list were stored by an earlier run.
  int conclut(int rc, const char* resultat, const std::string& noms, const std::string& libelle, int deja) {
    const bool vide = noms.empty();
    if ((rc == SANS_FICHIER || (rc == 0 && multi_)) && vide)
      return fin(ligne::ecrit_resultat(MODULE, f_, num_proc_, 0, 2, 0, libelle));
    // The driver's own failure (the line, the report): nobody says whether
    // the file received is whole, nor whether the partner was told it
    // arrived.
    if (!multi_ && code_pilote(rc) && FIC_taille(donnees_.c_str()) > 0) return garde(BASE + rc, libelle);
    // The same for the files of several that came before the driver's
    // failure, none of them listed.
    if (multi_ && vide && code_pilote(rc))
      if (const auto recus = recus_du_lot({}); !recus.empty()) return garde_recus(BASE + rc, libelle, recus);
    if (rc != 0 && rc != SANS_FICHIER && !(multi_ && !vide))
      return fin(ligne::ecrit_erreur(MODULE, f_, num_proc_, BASE + rc, libelle));
    if (!multi_) {
      const int s = stocke(donnees_, true, resultat, 0, true);
      return s < 0 ? -1 : s == 0 ? fin(0) : 0;
    }
    const std::size_t nb = noms.size() / TAILLE_NOM;
    // A failure after some files is written once they are stored.
    const bool erreur = rc != 0 && rc != SANS_FICHIER;
    std::vector<std::string> listes;
    for (std::size_t i = 0; i < nb; ++i) {
      // The front end names the files it received: each one a plain name,
      // received under the call's own name, or refused unread.
      const std::string nom = noms.substr(i * TAILLE_NOM, TAILLE_NOM);
      std::string fichier;
      const bool sain = chemin_recu(nom, fichier);
      if (sain) listes.push_back(fichier);
      // Stored, and counted, by the run that stopped.
      if (static_cast<int>(i) < deja) {
        if (sain) FIC_supprime(fichier.c_str());
        continue;
      }
      const int s = stocke(sain ? fichier : nom, sain, nullptr, static_cast<int>(i), i + 1 == nb && !erreur, nom);
      if (s < 0) return -1;
      if (sain && s == 0) FIC_supprime(fichier.c_str());
    }
    // Files received besides those listed when the report came cut short:
    // nothing says they are whole.
    if (code_pilote(rc))
      if (const auto restes = recus_du_lot(listes); !restes.empty()) return garde_recus(BASE + rc, libelle, restes);
    if (erreur) return fin(ligne::ecrit_resultat(MODULE, f_, num_proc_, 0, 4, BASE + rc, libelle));
    // Every file was stored by the run that stopped.
    if (static_cast<int>(nb) <= deja) return fin(ligne::ecrit_resultat(MODULE, f_, num_proc_, 0, 2, 0, libelle));
    return fin(0);
  }

  // One received file stored with its result row, counted on the input row
  // (rang + 1 stored), the input row done with the last one (dernier); a
  // refused name (sain false, fichier the name) gets an error row and
  // nothing is read. 0; 1 when the store refused the file, which stays (a
  // single file kept aside); -1.
  int stocke(const std::string& fichier, bool sain, const char* nboctets, int rang, bool dernier,
             const std::string& nom_frontal = "") {
    if (debut_transaction() != 0) return -1;
    int fic_id = 0, ancien = 0, marque = 0;
    std::string message;
    // The front end answered the partner's end of transfer before this
    // store: a partner that lost that answer serves the file again in a
    // later call. The driver gives no transfer identifier, so the file is
    // known by its partner, the identifier asked and the front end's name,
    // and its bytes. The identifier goes with the partner (kept as a
    // digest): a long one would not fit the mark's name.
    RecuIncertain recu;
    recu.tac = TAC_COLFPESIT;
    recu.clt_id = evt_clt_id();
    recu.partenaire =
        p_["E_NUMTEL"] + "\n" + p_["E_NUMX25"] + "\n" + p_["E_IDDEM"] + "\n" + p_["E_IDSERV"] + "\n" + idfic_;
    recu.nom = nom_frontal;
    const bool lu = sain && identite_recu(recu, fichier) == 0;
    const int copie = lu ? recu_deja_stocke(recu, fichier, &ancien, &marque) : 0;
    if (copie < 0) {
      annule_transaction();
      return -1;
    }
    if (copie == 1) {
      int r = 0;
      if (prepa_sortie(f_.sortie.c_str(), num_proc_, 0, &r, 3, 0, coupe(texte_copie(ancien), TAILLE_S_LIBELLE).c_str()) != 0 ||
          sql_ValChaine(r, "S_IDFIC", coupe(idfic_, TAILLE_IDFIC)) != 0 || sql_ExecPrepa(r) == 1) {
        echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
        if (r) sql_LibereReq(r);
        annule_transaction();
        return -1;
      }
      if (compte(rang + 1, dernier) != 0 || valide_transaction() != 0) {
        annule_transaction();
        return -1;
      }
      return 0;
    }
    if (!sain) {
      message = formate_texte(TexteLocal("Err_Psf_NomRecu"), {fichier});
    } else if (stocke_fichier(fichier.c_str(), evt_clt_id(), &fic_id, message) < 0 ||
               (fic_id != 0 && lu && marque_recu(recu, fic_id) != 0)) {
      annule_transaction();
      return -1;
    }
    const bool ok = fic_id != 0;
    if (!ok && sain) {
      // Not deleted unread: a single file is kept aside under a name of
      // its own, a file the front end named stays under that name.
      if (!multi_) {
        annule_transaction();
        const int g = garde(BASE + 2, message);
        return g < 0 ? -1 : 1;
      }
      message += " : " + fichier;
    }
    int r = 0;
    if (prepa_sortie(f_.sortie.c_str(), num_proc_, fic_id, &r, ok ? 1 : 4, ok ? 0 : BASE + 2,
                     coupe(ok ? TexteLocal("Msg_FicRecu") : message, TAILLE_S_LIBELLE).c_str()) != 0) {
      annule_transaction();
      return -1;
    }
    if ((nboctets && sql_ValChaine(r, "S_NBOCTETS", coupe(nboctets, 9)) != 0) ||
        sql_ValChaine(r, "S_IDFIC", coupe(idfic_, TAILLE_IDFIC)) != 0) {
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
    if (compte(rang + 1, dernier) != 0 || valide_transaction() != 0) {
      annule_transaction();
      return -1;
    }
    return ok || !sain ? 0 : 1;
  }

  // The input row counts nb files stored; with fini, the reception is over
  // (E_FICTRAV cleared) and the row done. In the transaction under way.
  int compte(int nb, bool fini) {
    int r = 0;
    if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, f_.entree.c_str(), &r) != 0 || sql_ValInt(r, "E_NBSTOCKES", nb) != 0 ||
        (fini && sql_ValNull(r, "E_FICTRAV") != 0) || sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt_e_id()) != 0 ||
        sql_ExecPrepa(r) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Update");
      sql_LibereReq(r);
      return -1;
    }
    return fini ? evenement_traite(f_.entree.c_str()) : 0;
  }

  // The work file, the identifier asked and no file stored yet, on the
  // input row before the call, committed. 0 or -1.
  int retient() {
    if (debut_transaction() != 0) return -1;
    const std::size_t sep = donnees_.find_last_of('/');
    int r = 0;
    if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, f_.entree.c_str(), &r) != 0 ||
        sql_ValChaine(r, "E_FICTRAV", donnees_.substr(sep == std::string::npos ? 0 : sep + 1)) != 0 ||
        sql_ValChaine(r, "E_PI12", idfic_) != 0 || sql_ValInt(r, "E_NBSTOCKES", 0) != 0 ||
        sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt_e_id()) != 0 || sql_ExecPrepa(r) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Update");
      sql_LibereReq(r);
      annule_transaction();
      return -1;
    }
    return valide_transaction() != 0 ? -1 : 0;
  }

  // The received file that nothing says is whole, or that the store
  // refused, kept aside under its name with PREFIXE_CONSERVE before it, and
  // an error row naming it. 0 or -1 (the row waits: the file stays under
  // its name for the next run).
  int garde(int numerr, const std::string& raison) {
    const std::string conserve = this->conserve();
    // Kept already by a run that stopped before its row; or gone, which
    // the row says.
    if (FIC_inexistant(conserve.c_str()) != 0 && FIC_inexistant(donnees_.c_str()) == 0 &&
        FIC_deplace(donnees_.c_str(), conserve.c_str()) != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Psf_Conservation"), donnees_.c_str());
      return -1;
    }
    const std::string texte = FIC_inexistant(conserve.c_str()) == 0
                                  ? formate_texte(TexteLocal("Err_Psf_RecuConserve"), {conserve}) + " ; " + raison
                                  : raison + " : " + donnees_;
    return fin(ligne::ecrit_erreur(MODULE, f_, num_proc_, numerr, texte));
  }

  // The files of several that this call received, under the names of its
  // own (kept aside already by a run that stopped, or not), but those of
  // sauf, in the order of the front end's names.
  std::vector<std::string> recus_du_lot(const std::vector<std::string>& sauf) const {
    const std::size_t sep = base_.find_last_of('/');
    const std::string dossier = sep == std::string::npos ? "." : base_.substr(0, sep);
    const std::string debut = base_.substr(sep == std::string::npos ? 0 : sep + 1) + "-";
    const std::string garde = PREFIXE_CONSERVE + debut;
    std::vector<std::pair<std::string, std::string>> trouves;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dossier, ec)) {
      const std::string n = e.path().filename().string();
      const std::size_t d = n.rfind(debut, 0) == 0 ? debut.size() : n.rfind(garde, 0) == 0 ? garde.size() : 0;
      const std::string chemin = dossier + "/" + n;
      const auto exclu = [&](const std::string& x) { return std::filesystem::path(x).filename() == n; };
      if (d == 0 || !e.is_regular_file(ec) || std::any_of(sauf.begin(), sauf.end(), exclu)) continue;
      trouves.emplace_back(n.substr(d), chemin);
    }
    std::sort(trouves.begin(), trouves.end());
    std::vector<std::string> r;
    for (auto& [nom, chemin] : trouves) r.push_back(std::move(chemin));
    return r;
  }

  // The path of the file the front end received as nom: a plain name,
  // under the call's own name. False for any other name.
  bool chemin_recu(const std::string& nom, std::string& chemin) const {
    const std::size_t sep = base_.find_last_of('/');
    return FIC_nom_simple(nom) &&
           FIC_chemin_dans(config_rep_tmp(), base_.substr(sep == std::string::npos ? 0 : sep + 1) + "-" + nom, false,
                           chemin) == FIC_CHEMIN_ACCEPTE;
  }

  // Received files of several that no report vouches for, kept aside
  // (PREFIXE_CONSERVE before their names), each named by an error row
  // (numerr, raison); the input row done with them. 0 or -1 (the row
  // waits: the next run finds them where they are).
  int garde_recus(int numerr, const std::string& raison, const std::vector<std::string>& fichiers) {
    std::vector<std::string> gardes;
    for (const std::string& f : fichiers) {
      const std::size_t sep = f.find_last_of('/') + 1;
      if (f.compare(sep, std::strlen(PREFIXE_CONSERVE), PREFIXE_CONSERVE) == 0) {
        gardes.push_back(f);
        continue;
      }
      const std::string g = f.substr(0, sep) + PREFIXE_CONSERVE + f.substr(sep);
      if (FIC_deplace(f.c_str(), g.c_str()) != 0) {
        log_erreur(MODULE, __LINE__, TexteLocal("Err_Psf_Conservation"), f.c_str());
        return -1;
      }
      gardes.push_back(g);
    }
    if (debut_transaction() != 0) return -1;
    for (const std::string& g : gardes) {
      int r = 0;
      if (prepa_sortie(f_.sortie.c_str(), num_proc_, 0, &r, 4, numerr,
                       coupe(formate_texte(TexteLocal("Err_Psf_RecuConserve"), {g}) + " ; " + raison,
                             TAILLE_S_LIBELLE)
                           .c_str()) != 0) {
        annule_transaction();
        return -1;
      }
      if (sql_ValChaine(r, "S_IDFIC", coupe(idfic_, TAILLE_IDFIC)) != 0) {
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
    }
    if (ligne::oublie_travail(MODULE, f_.entree) != 0 || evenement_traite(f_.entree.c_str()) != 0 ||
        valide_transaction() != 0) {
      annule_transaction();
      return -1;
    }
    return fin(0);
  }

  // Where the received file is kept aside.
  std::string conserve() const {
    const std::size_t sep = donnees_.find_last_of('/');
    const std::size_t nom = sep == std::string::npos ? 0 : sep + 1;
    return donnees_.substr(0, nom) + PREFIXE_CONSERVE + donnees_.substr(nom);
  }

  // Once the row's outcome is committed, the call's work files go.
  int fin(int r) {
    if (r == 0) efface_travail();
    return r;
  }

  void efface_travail() {
    for (const char* ext : {EXTENSION, ".scn", ".log"}) FIC_supprime((base_ + ext).c_str());
  }

  static bool code_pilote(int rc) { return rc > 0 && rc <= ZQPESF_CODE_PILOTE_MAX; }

  const ligne::Famille& f_;
  ligne::Parametres& p_;
  int num_proc_;
  bool multi_;
  std::string donnees_, base_, idfic_;
  // The work file is on the input row: only the row's outcome lets it go.
  bool retenu_ = false;
};

}  // namespace

int entree_COLFPESIT(int num_proc) {
  ligne::Famille f(TAC_COLFPESIT, BASE, false, true);
  f.travail_retenu = true;
  return ligne::traite_demandes(MODULE, "Err_Psf_EntreeCol", f, num_proc, COLONNES,
                               [&](ligne::Parametres& p) { return Collecte(f, p, num_proc).lance(); });
}

#include "tables.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "config.h"
#include "horodate.h"
#include "lignes.h"
#include "moteur.h"
#include "partenaires.h"
#include "processus_bd.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "zavodevid";

int echec(int ligne, const char* cle) {
  // A lost session was said once, with the server's text: no line for
  // each statement that fails after it.
  if (!sql_SessionPerdue()) log_erreur(MODULE, ligne, TexteLocal(cle), sql_DerniereErreur());
  return -1;
}

// Runs a prepared SELECT: 0 a row is current, 2 none, -1 failure (logged).
int execute_select(int req, int ligne) {
  const int rc = sql_ExecPrepa(req);
  if (rc == 1) return echec(ligne, "Err_Sql_Lecture");
  return rc;
}

// Runs an INSERT, UPDATE or DELETE already prepared: 0 or -1 (logged).
int execute(int req, int ligne, const char* cle) { return sql_ExecPrepa(req) == 0 ? 0 : echec(ligne, cle); }

int groupe_partenaire(int clt_id, int par_id) {
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "PART", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "GRP_ID") != 0) return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_ID", par_id) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  const int rc = execute_select(req, __LINE__);
  if (rc != 0) return rc == 2 ? 0 : -1;
  int g = 0;
  const int lu = sql_LitInt(req, 1, &g);
  sql_LibereReq(req);
  return lu == 0 ? g : echec(__LINE__, "Err_Sql_Lecture");
}

std::string sans_blancs(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

// An identifier's requester and password, as one key: their bytes, case
// included, without the blanks that pad them on the wire (as
// PART_meme_identifiant compares them).
std::string cle_identifiant(const std::string& demandeur, const std::string& mot_de_passe) {
  return sans_blancs(demandeur) + '\0' + sans_blancs(mot_de_passe);
}

// The client's identifiers with their passwords, read again at most once a
// second when a pre-connection matches none: anyone may send pre-connections
// as fast as they like, naming nobody or guessing a password, and each would
// otherwise be a look-up. Only refusals are taken from them: a match is
// looked up.
struct Identifiants {
  int clt_id = 0;
  bool lus = false;
  std::set<std::string> cles;
  std::chrono::steady_clock::time_point lecture{};
};
Identifiants g_identifiants;

bool lit_identifiants(int clt_id) {
  Identifiants& g = g_identifiants;
  g.lus = false;
  g.clt_id = clt_id;
  g.lecture = std::chrono::steady_clock::now();
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "IDENT", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq"), false;
  if (sql_ColSelect(req, 1, "IDE_VAL") != 0 || sql_ColSelect(req, 1, "IDE_PWD") != 0)
    return echec(__LINE__, "Err_Sql_ColSelect"), false;
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0) return echec(__LINE__, "Err_Sql_Where"), false;
  std::set<std::string> cles;
  int rc = execute_select(req, __LINE__);
  for (; rc == 0; rc = execute_select(req, __LINE__)) {
    std::string v, mdp;
    if (sql_LitChaine(req, 1, v) != 0 || sql_LitChaine(req, 2, mdp) != 0) {
      sql_LibereReq(req);
      return echec(__LINE__, "Err_Sql_Lecture"), false;
    }
    cles.insert(cle_identifiant(v, mdp));
  }
  if (rc != 2) return false;
  g.cles = std::move(cles);
  g.lus = true;
  return true;
}

// true when no identifier of the client can be that requester with that
// password (no look-up needed); false when one may be, or the identifiers
// cannot be read.
bool identifiant_inconnu(int clt_id, const std::string& demandeur, const std::string& mot_de_passe) {
  Identifiants& g = g_identifiants;
  const std::string cle = cle_identifiant(demandeur, mot_de_passe);
  const auto peut_etre = [&] { return g.cles.count(cle) > 0; };
  const bool recents = g.clt_id == clt_id && std::chrono::steady_clock::now() - g.lecture < std::chrono::seconds(1);
  if (g.lus && g.clt_id == clt_id && (recents || peut_etre())) return !peut_etre();
  // Read again, so that a partner added or a password changed meanwhile is
  // known within a second; a reading that failed leaves the look-up to
  // decide.
  if (recents || !lit_identifiants(clt_id)) return false;
  return !peut_etre();
}

}  // namespace

int cherche_partenaire_appelant(int clt_id, const std::string& demandeur, const std::string& mot_de_passe) {
  if (identifiant_inconnu(clt_id, demandeur, mot_de_passe)) return 0;
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "IDENT", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "PAR_ID") != 0 || sql_ColSelect(req, 1, "IDE_VAL") != 0 ||
      sql_ColSelect(req, 1, "IDE_PWD") != 0)
    return echec(__LINE__, "Err_Sql_ColSelect");
  // Only the server's client: an identifier of another client names no
  // partner here.
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 ||
      sql_WhereChaine(req, 1, SQL_OP_EGAL, "IDE_VAL", demandeur) != 0 ||
      sql_WhereChaine(req, 1, SQL_OP_EGAL, "IDE_PWD", mot_de_passe) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  int rc = 0;
  for (rc = execute_select(req, __LINE__); rc == 0; rc = execute_select(req, __LINE__)) {
    int par = 0;
    std::string v, mdp;
    if (sql_LitInt(req, 1, &par) != 0 || sql_LitChaine(req, 2, v) != 0 || sql_LitChaine(req, 3, mdp) != 0) {
      sql_LibereReq(req);
      return echec(__LINE__, "Err_Sql_Lecture");
    }
    // The database may take CLIENT for client: the same bytes decide.
    if (PART_meme_identifiant(v, demandeur) && PART_meme_identifiant(mdp, mot_de_passe)) {
      sql_LibereReq(req);
      return par;
    }
  }
  return rc == 2 ? 0 : -1;
}

int verifie_id_serveur(int clt_id, int par_id, const std::string& identifiant) {
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "IDENT,ZAVODEVID_PARAM", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "IDE_VAL") != 0) return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_Jointure(req, 1, "PAR_ID", 2, "PAR_ID") != 0 || sql_Jointure(req, 1, "CLT_ID", 2, "CLT_ID") != 0 ||
      sql_WhereChaine(req, 1, SQL_OP_EGAL, "IDE_VAL", identifiant) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_ID", par_id) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  int rc = 0;
  while ((rc = execute_select(req, __LINE__)) == 0) {
    std::string v;
    if (sql_LitChaine(req, 1, v) != 0) {
      sql_LibereReq(req);
      return echec(__LINE__, "Err_Sql_Lecture");
    }
    if (PART_meme_identifiant(v, identifiant)) {
      sql_LibereReq(req);
      return 0;
    }
  }
  return -1;
}

int cherche_fichier_servi(int clt_id, int par_serveur, int par_appelant, const std::string& nom,
                          FichierServi& f, const std::vector<int>* parmi, const std::vector<int>& exclus) {
  f = FichierServi{};
  if (parmi != nullptr && parmi->empty()) return 0;
  // The first row of that very name, a page of rows at a time: the
  // database's equality may also give casex's rows for CASEX, and a partner
  // may have many files of one name waiting.
  constexpr int PAGE = 16;
  int dest = par_appelant;
  // Up the chain of groups; a chain that comes back on itself ends.
  for (int tour = 0; dest != 0 && tour < 64; ++tour) {
    for (int apres = 0;;) {
      int req = 0;
      if (sql_PrepaReq(SQL_SELECT, 0, PAGE, 0, "ZAVODEVID_FICHIER", &req) != 0)
        return echec(__LINE__, "Err_Sql_PrepaReq");
      for (const char* c :
           {"SPF_ID", "FIC_ID", "SPF_NB_ARTICLE", "SPF_LONG_ARTICLE", "SPF_TAILLE_FICHIER", "SPF_PI99", "SPF_NOM"})
        if (sql_ColSelect(req, 1, c) != 0) return echec(__LINE__, "Err_Sql_ColSelect");
      if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 ||
          sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_EMET_ID", par_serveur) != 0 ||
          sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_DEST_ID", dest) != 0 ||
          sql_WhereChaine(req, 1, SQL_OP_EGAL, "SPF_NOM", nom) != 0 ||
          sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_MODE", 1) != 0 ||
          sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ETAT", 1) != 0 ||
          sql_WhereInt(req, 1, SQL_OP_SUP, "SPF_ID", apres) != 0 ||
          (parmi != nullptr &&
           sql_WhereListe(req, 1, "SPF_ID", parmi->data(), static_cast<int>(parmi->size())) != 0) ||
          std::any_of(exclus.begin(), exclus.end(),
                      [&](int x) { return sql_WhereInt(req, 1, SQL_OP_DIFFERENT, "SPF_ID", x) != 0; }) ||
          sql_Order(req, 1, "SPF_ID", 0) != 0)
        return echec(__LINE__, "Err_Sql_Where");
      int rc = 0, lues = 0;
      while ((rc = execute_select(req, __LINE__)) == 0) {
        ++lues;
        std::string lu;
        const bool ok = sql_LitInt(req, 1, &f.spf_id) == 0 && sql_LitInt(req, 2, &f.fic_id) == 0 &&
                        sql_LitInt(req, 3, &f.nb_article) == 0 && sql_LitInt(req, 4, &f.long_article) == 0 &&
                        sql_LitInt(req, 5, &f.taille) == 0 && sql_LitChaine(req, 6, f.pi99) == 0 &&
                        sql_LitChaine(req, 7, lu) == 0;
        if (!ok) {
          sql_LibereReq(req);
          f = FichierServi{};
          return echec(__LINE__, "Err_Sql_Lecture");
        }
        if (lu == nom) {
          sql_LibereReq(req);
          return f.spf_id;
        }
        apres = f.spf_id;
      }
      f = FichierServi{};
      if (rc < 0) return -1;
      if (lues < PAGE) break;
    }
    dest = groupe_partenaire(clt_id, dest);
    if (dest < 0) return -1;
  }
  return 0;
}

int cherche_fichier_lu(int clt_id, int par_serveur, int par_appelant, const std::string& nom, int id_trans,
                       int jours) {
  if (id_trans <= 0) return 0;
  // The partner's last reading under that identifier and name, as its
  // SELECT was journaled: identifiers come back (every day), and the
  // file's own row says only which transfer read it to its end.
  const std::string depuis = TPS_horodate_decale(-int64_t{jours} * 86400);
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "ZAVODEVID", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "SPF_ID") != 0 || sql_ColSelect(req, 1, "SPT_FIC_NOM") != 0)
    return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPT_ID_TRANS", id_trans) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_DEST_ID", par_appelant) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPT_ACCES", 1) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPT_CODE_RET", 1) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_SUP, "SPF_ID", 0) != 0 ||
      sql_WhereDate(req, 1, SQL_OP_SUP_EGAL, "SPT_DATE_TRANS", depuis.c_str()) != 0 ||
      sql_Order(req, 1, "SPT_DATE_TRANS", 1) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  int spf = 0, rc = 0;
  while (spf == 0 && (rc = execute_select(req, __LINE__)) == 0) {
    int s = 0;
    std::string lu;
    if (sql_LitInt(req, 1, &s) != 0 || sql_LitChaine(req, 2, lu) != 0) {
      sql_LibereReq(req);
      return echec(__LINE__, "Err_Sql_Lecture");
    }
    if (lu == nom) spf = s;
  }
  if (rc == 0) sql_LibereReq(req);
  if (rc != 0 && rc != 2) return -1;
  if (spf == 0) return 0;
  // That reading ended: its file was read to its end under the identifier.
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "ZAVODEVID_FICHIER", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "SPF_ID") != 0) return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_EMET_ID", par_serveur) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_MODE", 1) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ETAT", 2) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID_TRANS", id_trans) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  rc = execute_select(req, __LINE__);
  if (rc == 0) sql_LibereReq(req);
  return rc == 0 ? spf : rc == 2 ? 0 : -1;
}

bool meme_fichier(const AttributsFichier& stocke, const AttributsFichier& demande) {
  // The file's own date (senders give its modification time, the engine's
  // the one it stored): another content under the same name, size and
  // label has another date. A file sent without one is still told by its
  // size and label.
  return stocke.date == demande.date && stocke.reservation == demande.reservation &&
         (!demande.label_donne || stocke.label == demande.label);
}

namespace {

constexpr const char* COLONNES_ATTRIBUTS[] = {"SPF_DATE_FICHIER", "SPF_LABEL", "SPF_RESERVATION"};

bool selectionne_attributs(int req) {
  for (const char* c : COLONNES_ATTRIBUTS)
    if (sql_ColSelect(req, 1, c) != 0) return false;
  return true;
}

// The attributes read from columns premiere, premiere + 1, premiere + 2.
bool lit_attributs(int req, int premiere, AttributsFichier& a) {
  std::string reservation;
  if (sql_LitChaine(req, premiere, a.date) != 0 || sql_LitChaine(req, premiere + 1, a.label) != 0 ||
      sql_LitChaine(req, premiere + 2, reservation) != 0)
    return false;
  a.reservation = static_cast<uint32_t>(std::strtoul(reservation.c_str(), nullptr, 10));
  return true;
}

}  // namespace

int lit_fichier_en_cours(int clt_id, int spf_id, int* fic_id, std::string* nom, AttributsFichier* attributs) {
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "ZAVODEVID_FICHIER", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "FIC_ID") != 0 || sql_ColSelect(req, 1, "SPF_NOM") != 0)
    return echec(__LINE__, "Err_Sql_ColSelect");
  if (!selectionne_attributs(req)) return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_MODE", 2) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ETAT", 0) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  const int rc = execute_select(req, __LINE__);
  if (rc != 0) return rc == 2 ? 1 : -1;
  std::string lu_nom;
  AttributsFichier a;
  const int lu = sql_LitInt(req, 1, fic_id) != 0 || sql_LitChaine(req, 2, lu_nom) != 0 || !lit_attributs(req, 3, a) ? -1 : 0;
  sql_LibereReq(req);
  if (lu != 0) return echec(__LINE__, "Err_Sql_Lecture");
  if (nom != nullptr) *nom = lu_nom;
  if (attributs != nullptr) *attributs = a;
  return 0;
}

int cree_fichier_recu(int clt_id, int par_emet, int par_dest, const std::string& nom, const AttributsFichier& a,
                      const std::string& chemin, const std::string& pi99, int* fic_cree) {
  int req = 0;
  // A file of that very name waits: casey is another file than CASEY (the
  // database's equality gives both), looked for a page of rows at a time.
  constexpr int PAGE = 16;
  for (int apres = 0;;) {
    if (sql_PrepaReq(SQL_SELECT, 0, PAGE, 0, "ZAVODEVID_FICHIER", &req) != 0)
      return echec(__LINE__, "Err_Sql_PrepaReq");
    if (sql_ColSelect(req, 1, "SPF_ID") != 0 || sql_ColSelect(req, 1, "SPF_NOM") != 0)
      return echec(__LINE__, "Err_Sql_ColSelect");
    if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 ||
        sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_EMET_ID", par_emet) != 0 ||
        sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_DEST_ID", par_dest) != 0 ||
        sql_WhereChaine(req, 1, SQL_OP_EGAL, "SPF_NOM", nom) != 0 ||
        sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_MODE", 2) != 0 ||
        sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ETAT", 1) != 0 ||
        sql_WhereInt(req, 1, SQL_OP_SUP, "SPF_ID", apres) != 0 || sql_Order(req, 1, "SPF_ID", 0) != 0)
      return echec(__LINE__, "Err_Sql_Where");
    int rc = 0, lues = 0;
    while ((rc = execute_select(req, __LINE__)) == 0) {
      ++lues;
      std::string lu;
      if (sql_LitInt(req, 1, &apres) != 0 || sql_LitChaine(req, 2, lu) != 0) {
        sql_LibereReq(req);
        return echec(__LINE__, "Err_Sql_Lecture");
      }
      if (lu == nom) {
        sql_LibereReq(req);
        return 0;
      }
    }
    if (rc < 0) return -1;
    if (lues < PAGE) break;
  }
  if (debut_transaction() != 0) return echec(__LINE__, "Err_Sql_Transact");
  int fic_id = 0;
  std::string message;
  if (stocke_fichier(chemin.c_str(), clt_id, &fic_id, message) != 0 || fic_id == 0) {
    if (!message.empty()) log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_Insert"), message.c_str());
    annule_transaction();
    return -1;
  }
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "ZAVODEVID_FICHIER", &req) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_PrepaInsert");
  }
  if (sql_ValInt(req, "CLT_ID", clt_id) != 0 || sql_ValInt(req, "FIC_ID", fic_id) != 0 ||
      sql_ValInt(req, "PAR_EMET_ID", par_emet) != 0 || sql_ValInt(req, "PAR_DEST_ID", par_dest) != 0 ||
      sql_ValChaine(req, "SPF_NOM", nom) != 0 || sql_ValInt(req, "SPF_MODE", 2) != 0 ||
      sql_ValInt(req, "SPF_ETAT", 0) != 0 || sql_ValInt(req, "SPF_NB_ARTICLE", 0) != 0 ||
      sql_ValInt(req, "SPF_LONG_ARTICLE", 0) != 0 || sql_ValInt(req, "SPF_TAILLE_FICHIER", 0) != 0 ||
      sql_ValChaine(req, "SPF_PI99", pi99) != 0 || sql_ValChaine(req, "SPF_DATE_FICHIER", a.date) != 0 ||
      sql_ValChaine(req, "SPF_LABEL", a.label) != 0 ||
      sql_ValInt(req, "SPF_RESERVATION", static_cast<int>(a.reservation)) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_Insert");
  }
  if (sql_ValDateCourante(req, "SPF_DATE_CREATION") != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_DateInsert");
  }
  if (sql_ExecPrepa(req) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_ExecReq");
  }
  const int spf_id = static_cast<int>(sql_DerniereCleReq(req));
  if (spf_id <= 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_ExecReq");
  }
  if (valide_transaction() != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_Commit");
  }
  if (fic_cree) *fic_cree = fic_id;
  return spf_id;
}

int ferme_fichier(int spf_id, int fic_id, int nb_article, int long_article, int64_t taille, int etat,
                  int id_trans_complet) {
  if (debut_transaction() != 0) return echec(__LINE__, "Err_Sql_Transact");
  int req = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "ZAVODEVID_FICHIER", &req) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_PrepaUpdate");
  }
  if (sql_ValInt(req, "FIC_ID", fic_id) != 0 || sql_ValInt(req, "SPF_ETAT", etat) != 0 ||
      sql_ValInt(req, "SPF_NB_ARTICLE", nb_article) != 0 || sql_ValInt(req, "SPF_LONG_ARTICLE", long_article) != 0 ||
      sql_ValInt(req, "SPF_TAILLE_FICHIER", static_cast<int>(taille)) != 0 ||
      (id_trans_complet > 0 && sql_ValInt(req, "SPF_ID_TRANS", id_trans_complet) != 0) ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_Update");
  }
  if (sql_ExecPrepa(req) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_ExecReq");
  }
  if (valide_transaction() != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_Commit");
  }
  return 0;
}

int cherche_reception_complete(int clt_id, int par_emet, int par_dest, int id_trans, const std::string& nom,
                               const AttributsFichier& demande, int jours) {
  if (id_trans <= 0) return 0;
  const std::string depuis = TPS_horodate_decale(-int64_t{jours} * 86400);
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "ZAVODEVID_FICHIER", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "SPF_ID") != 0 || sql_ColSelect(req, 1, "SPF_NOM") != 0)
    return echec(__LINE__, "Err_Sql_ColSelect");
  if (!selectionne_attributs(req)) return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_EMET_ID", par_emet) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_DEST_ID", par_dest) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_MODE", 2) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID_TRANS", id_trans) != 0 ||
      sql_WhereChaine(req, 1, SQL_OP_EGAL, "SPF_NOM", nom) != 0 ||
      sql_WhereDate(req, 1, SQL_OP_SUP_EGAL, "SPF_DATE_CREATION", depuis.c_str()) != 0 ||
      sql_Order(req, 1, "SPF_ID", 1) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  // The database compares names without case and trailing blanks: the
  // partner's name must be the same bytes. One name serves many files (a
  // directory's, one after the other): the file must be this one too, or
  // a new file would be answered as here and never sent.
  int rc = 0;
  while ((rc = execute_select(req, __LINE__)) == 0) {
    int spf = 0;
    std::string lu;
    AttributsFichier a;
    if (sql_LitInt(req, 1, &spf) != 0 || sql_LitChaine(req, 2, lu) != 0 || !lit_attributs(req, 3, a)) {
      sql_LibereReq(req);
      return echec(__LINE__, "Err_Sql_Lecture");
    }
    if (lu == nom && meme_fichier(a, demande)) {
      sql_LibereReq(req);
      return spf;
    }
  }
  return rc == 2 ? 0 : -1;
}

int supprime_contenu(int clt_id, int fic_id) {
  if (fic_id <= 0) return 0;
  if (mode_stockage() == 2) {
    std::string chemin;
    if (lit_nom_fichier(clt_id, fic_id, chemin) == 0 && chemin != rep_stockage_moteur()) unlink(chemin.c_str());
  }
  if (debut_transaction() != 0) return echec(__LINE__, "Err_Sql_Transact");
  int req = 0;
  if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, "FICHIER", &req) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_PrepaDelete");
  }
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "FIC_ID", fic_id) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_WhereDelete");
  }
  if (sql_ExecPrepa(req) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_ExecReq");
  }
  if (valide_transaction() != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_Commit");
  }
  return 0;
}

void journalise(const EvenementJournal& e) {
  // Nothing more can be written once the session is lost.
  if (sql_SessionPerdue()) return;
  int req = 0;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "ZAVODEVID", &req) != 0) {
    echec(__LINE__, "Err_Sql_PrepaInsert");
    return;
  }
  if (sql_ValInt(req, "CLT_ID", e.clt_id) != 0 || sql_ValInt(req, "SPT_ID_TRANS", e.id_trans) != 0 ||
      sql_ValInt(req, "PAR_EMET_ID", e.par_emet) != 0 || sql_ValInt(req, "PAR_DEST_ID", e.par_dest) != 0 ||
      sql_ValInt(req, "SPF_ID", e.spf_id) != 0 || sql_ValChaine(req, "SPT_FIC_NOM", e.fic_nom) != 0 ||
      sql_ValInt(req, "SPT_ACCES", e.acces) != 0 || sql_ValInt(req, "SPT_CODE_RET", e.code_ret) != 0 ||
      sql_ValChaine(req, "SPT_LIB_RET", e.lib_ret.substr(0, 1024)) != 0 ||
      sql_ValChaine(req, "SPT_PI99", e.pi99) != 0) {
    echec(__LINE__, "Err_Sql_Insert");
    return;
  }
  if (sql_ValDateCourante(req, "SPT_DATE_TRANS") != 0) {
    echec(__LINE__, "Err_Sql_DateInsert");
    return;
  }
  execute(req, __LINE__, "Err_Sql_ExecReq");
}

namespace {

int insere_point(int clt_id, int par_id, int id_trans, int spf_id, int point, int64_t seek, int nb_articles,
                 int64_t octets) {
  int req = 0;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "ZAVODEVID_SYNCHRO", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaInsert");
  if (sql_ValInt(req, "CLT_ID", clt_id) != 0 || sql_ValInt(req, "PAR_ID", par_id) != 0 ||
      sql_ValInt(req, "SPF_ID", spf_id) != 0 || sql_ValInt(req, "SPT_ID_TRANS", id_trans) != 0 ||
      sql_ValInt(req, "SPS_POINT_SYNCHRO", point) != 0 ||
      sql_ValChaine(req, "SPS_SEEK", std::to_string(seek)) != 0 || sql_ValInt(req, "SPS_NB_ARTICLE", nb_articles) != 0 ||
      (octets >= 0 && sql_ValChaine(req, "SPS_NB_OCTETS", std::to_string(octets)) != 0))
    return echec(__LINE__, "Err_Sql_Insert");
  return execute(req, __LINE__, "Err_Sql_ExecReq");
}

}  // namespace

int ecrit_point_synchro(int clt_id, int par_id, int id_trans, int spf_id, int point, int64_t seek, int nb_articles,
                        int64_t octets) {
  if (point == 0) return 0;
  return insere_point(clt_id, par_id, id_trans, spf_id, point, seek, nb_articles, octets);
}

int ecrit_point_depart(int clt_id, int par_id, int id_trans, int spf_id) {
  return insere_point(clt_id, par_id, id_trans, spf_id, 0, 0, 0, 0);
}

int ecrit_fin_envoyee(int clt_id, int par_id, int id_trans, int spf_id, int64_t taille) {
  return insere_point(clt_id, par_id, id_trans, spf_id, -1, taille, 0, -1);
}

int fin_envoyee(int clt_id, int spf_id, int sauf_par_id, int sauf_id_trans) {
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "ZAVODEVID_SYNCHRO", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "PAR_ID") != 0 || sql_ColSelect(req, 1, "SPT_ID_TRANS") != 0)
    return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPS_POINT_SYNCHRO", -1) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  int rc = 0;
  while ((rc = execute_select(req, __LINE__)) == 0) {
    int par = 0, id = 0;
    if (sql_LitInt(req, 1, &par) != 0 || sql_LitInt(req, 2, &id) != 0) {
      sql_LibereReq(req);
      return echec(__LINE__, "Err_Sql_Lecture");
    }
    if (par != sauf_par_id || id != sauf_id_trans) {
      sql_LibereReq(req);
      return 1;
    }
  }
  return rc == 2 ? 0 : -1;
}

int supprime_fin_envoyee(int clt_id, int par_id, int id_trans, int spf_id) {
  int req = 0;
  if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, "ZAVODEVID_SYNCHRO", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaDelete");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_ID", par_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPT_ID_TRANS", id_trans) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPS_POINT_SYNCHRO", -1) != 0)
    return echec(__LINE__, "Err_Sql_WhereDelete");
  return execute(req, __LINE__, "Err_Sql_ExecReq");
}

int64_t lit_point_synchro(int clt_id, int par_id, int id_trans, int spf_id, int point, int* nb_articles,
                          int64_t* octets) {
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "ZAVODEVID_SYNCHRO", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "SPS_SEEK") != 0 || sql_ColSelect(req, 1, "SPS_NB_ARTICLE") != 0 ||
      sql_ColSelect(req, 1, "SPS_NB_OCTETS") != 0)
    return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_ID", par_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPT_ID_TRANS", id_trans) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPS_POINT_SYNCHRO", point) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  if (execute_select(req, __LINE__) != 0) return -1;
  std::string v, n, o;
  const int lu = sql_LitChaine(req, 1, v) != 0 || sql_LitChaine(req, 2, n) != 0 || sql_LitChaine(req, 3, o) != 0 ? -1 : 0;
  sql_LibereReq(req);
  if (lu != 0) return echec(__LINE__, "Err_Sql_Lecture");
  // A point written before the count was kept counts none.
  if (nb_articles != nullptr) *nb_articles = static_cast<int>(std::strtol(n.c_str(), nullptr, 10));
  if (octets != nullptr)
    *octets = !o.empty() && std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '9'; })
                  ? std::strtoll(o.c_str(), nullptr, 10)
                  : -1;
  try {
    return std::stoll(v);
  } catch (...) {
    return -1;
  }
}

int transferts_avec_points(int clt_id, int par_id, int id_trans, std::vector<int>& spf_ids) {
  spf_ids.clear();
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 1, 0, 0, "ZAVODEVID_SYNCHRO", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "SPF_ID") != 0) return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_ID", par_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPT_ID_TRANS", id_trans) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  if (sql_Order(req, 1, "SPF_ID", 1) != 0) return echec(__LINE__, "Err_Sql_Where");
  for (int rc = execute_select(req, __LINE__); rc != 2; rc = execute_select(req, __LINE__)) {
    if (rc != 0) return -1;
    int spf = 0;
    if (sql_LitInt(req, 1, &spf) != 0) {
      sql_LibereReq(req);
      return echec(__LINE__, "Err_Sql_Lecture");
    }
    spf_ids.push_back(spf);
  }
  return 0;
}

int supprime_points_synchro(int clt_id, int par_id, int id_trans, int spf_id) {
  if (debut_transaction() != 0) return echec(__LINE__, "Err_Sql_Transact");
  int req = 0;
  if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, "ZAVODEVID_SYNCHRO", &req) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_PrepaDelete");
  }
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_ID", par_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPT_ID_TRANS", id_trans) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_WhereDelete");
  }
  if (sql_ExecPrepa(req) != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_ExecReq");
  }
  if (valide_transaction() != 0) {
    annule_transaction();
    return echec(__LINE__, "Err_Sql_Commit");
  }
  return 0;
}

int dernier_point_synchro(int clt_id, int par_id, int id_trans, int spf_id) {
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "ZAVODEVID_SYNCHRO", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColMinMax(req, 1, "SPS_POINT_SYNCHRO", SQL_MAX) != 0) return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_ID", par_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPT_ID_TRANS", id_trans) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  const int rc = execute_select(req, __LINE__);
  if (rc != 0) return rc == 2 ? 0 : -1;
  int point = 0;
  const int lu = sql_LitInt(req, 1, &point);
  sql_LibereReq(req);
  return lu == 0 ? point : echec(__LINE__, "Err_Sql_Lecture");
}

int supprime_points_depuis(int clt_id, int par_id, int id_trans, int spf_id, int point) {
  int req = 0;
  if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, "ZAVODEVID_SYNCHRO", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaDelete");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "PAR_ID", par_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPT_ID_TRANS", id_trans) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_SUP_EGAL, "SPS_POINT_SYNCHRO", point) != 0)
    return echec(__LINE__, "Err_Sql_WhereDelete");
  return execute(req, __LINE__, "Err_Sql_ExecReq");
}

int liste_receptions_en_cours(int clt_id, const std::string& avant, std::vector<ReceptionEnCours>& liste) {
  liste.clear();
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "ZAVODEVID_FICHIER", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  for (const char* c : {"SPF_ID", "PAR_EMET_ID", "PAR_DEST_ID", "SPF_NOM"})
    if (sql_ColSelect(req, 1, c) != 0) return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_MODE", 2) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ETAT", 0) != 0 ||
      sql_WhereDate(req, 1, SQL_OP_INF_EGAL, "SPF_DATE_CREATION", avant.c_str()) != 0 ||
      sql_Order(req, 1, "SPF_ID", 0) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  int rc = 0;
  while ((rc = execute_select(req, __LINE__)) == 0) {
    ReceptionEnCours r;
    if (sql_LitInt(req, 1, &r.spf_id) != 0 || sql_LitInt(req, 2, &r.par_emet) != 0 ||
        sql_LitInt(req, 3, &r.par_dest) != 0 || sql_LitChaine(req, 4, r.nom) != 0) {
      sql_LibereReq(req);
      return echec(__LINE__, "Err_Sql_Lecture");
    }
    liste.push_back(std::move(r));
  }
  return rc == 2 ? 0 : -1;
}

int liste_fichiers_avec_points(int clt_id, std::map<int, int>& id_trans_par_spf) {
  id_trans_par_spf.clear();
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 1, 0, 0, "ZAVODEVID_SYNCHRO", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "SPF_ID") != 0 || sql_ColSelect(req, 1, "SPT_ID_TRANS") != 0)
    return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0) return echec(__LINE__, "Err_Sql_Where");
  int rc = 0;
  while ((rc = execute_select(req, __LINE__)) == 0) {
    int spf = 0, id = 0;
    if (sql_LitInt(req, 1, &spf) != 0 || sql_LitInt(req, 2, &id) != 0) {
      sql_LibereReq(req);
      return echec(__LINE__, "Err_Sql_Lecture");
    }
    id_trans_par_spf.emplace(spf, id);
  }
  return rc == 2 ? 0 : -1;
}

int fichier_servi_disponible(int clt_id, int spf_id) {
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "ZAVODEVID_FICHIER", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "SPF_ID") != 0) return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_MODE", 1) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ETAT", 1) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  const int rc = execute_select(req, __LINE__);
  if (rc == 0) sql_LibereReq(req);
  return rc == 0 ? 1 : rc == 2 ? 0 : -1;
}

int supprime_points_fichier(int clt_id, int spf_id) {
  int req = 0;
  if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, "ZAVODEVID_SYNCHRO", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaDelete");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0)
    return echec(__LINE__, "Err_Sql_WhereDelete");
  return execute(req, __LINE__, "Err_Sql_ExecReq");
}

int abandonne_reception(int clt_id, int spf_id) {
  int req = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "ZAVODEVID_FICHIER", &req) != 0) return echec(__LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValInt(req, "SPF_ETAT", 2) != 0) return echec(__LINE__, "Err_Sql_Update");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ID", spf_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_MODE", 2) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "SPF_ETAT", 0) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  if (execute(req, __LINE__, "Err_Sql_ExecReq") != 0) return -1;
  return sql_NbLignesModifiees() == 1 ? 0 : 1;
}

std::string nom_verrou_reception(int clt_id, int par_id, int id_trans, const std::string& nom) {
  return "zavodevid:" + std::to_string(clt_id) + ":" + std::to_string(par_id) + ":" + std::to_string(id_trans) + ":" + nom;
}

std::string nom_verrou_lecture(int clt_id, int spf_id) {
  return "zavodevid:" + std::to_string(clt_id) + ":lecture:" + std::to_string(spf_id);
}

int prend_verrou_reception(const std::string& verrou) { return prend_verrou_service(MODULE, verrou); }

void libere_verrou_reception(const std::string& verrou) {
  // A lost session took its locks with it.
  if (!sql_SessionPerdue()) libere_verrou_service(MODULE, verrou);
}

int verrou_tenu(const std::string& verrou) {
  if (sql_TypeBase() != SQL_BASE_MYSQL) return controle_session() == 0 ? 1 : -1;
  // The lock's name as prend_verrou_service builds it, in its
  // "SELECT GET_LOCK(<name>,0)".
  const std::string prise = texte_verrou_service(SQL_BASE_MYSQL, verrou);
  const std::string debut = "SELECT GET_LOCK(", fin = ",0)";
  if (prise.rfind(debut, 0) != 0 || !prise.ends_with(fin)) return -1;
  const std::string nom = prise.substr(debut.size(), prise.size() - debut.size() - fin.size());
  std::string v;
  int rc = sql_ExecReq(SQL_SLOT_BRUT_1, "SELECT IS_USED_LOCK(" + nom + ") = CONNECTION_ID()");
  if (rc == 0) rc = sql_Suivant(SQL_SLOT_BRUT_1) == 0 ? sql_LitColonne(SQL_SLOT_BRUT_1, 1, v) : -1;
  if (rc != 0) echec(__LINE__, "Err_Sql_ExecReq");
  sql_FermeReq(SQL_SLOT_BRUT_1);
  if (rc != 0) return -1;
  return v == "1" ? 1 : 0;
}

int controle_session() {
  const int rc = sql_ExecReq(SQL_SLOT_BRUT_1, sql_TypeBase() == SQL_BASE_ORACLE ? "SELECT 1 FROM DUAL" : "SELECT 1");
  if (rc != 0) echec(__LINE__, "Err_Sql_ExecReq");
  sql_FermeReq(SQL_SLOT_BRUT_1);
  return rc == 0 ? 0 : -1;
}

// Marks of received files whose acknowledgement the partner may not have
// had (table ACQUIT_INCERTAIN).
#include "recu_incertain.h"

#include <functional>
#include <utility>
#include <vector>

#include "config.h"
#include "empreinte.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "moteur.h"
#include "sql.h"
#include "stockage.h"
#include "travail.h"
#include "utilfic.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "acquit";
constexpr const char* TABLE = "ACQUIT_INCERTAIN";
constexpr int JOURS_DEFAUT = 7;

// The partner's text as kept: its MD5 (a card, addresses and identifiers
// make texts of any length).
std::string cle_partenaire(const std::string& partenaire) {
  static const char chiffres[] = "0123456789abcdef";
  ContexteMD5 ctx;
  unsigned char md5[MD5_TAILLE_EMPREINTE] = {};
  if (MD5Init(&ctx) != 0 || MD5Update(&ctx, partenaire.data(), partenaire.size()) != 0 || MD5Final(md5, &ctx) != 0)
    return partenaire.substr(0, 32);
  std::string s;
  for (unsigned char c : md5) {
    s += chiffres[c >> 4];
    s += chiffres[c & 0x0f];
  }
  return s;
}

std::string limite() { return TPS_horodate_decale(-static_cast<int64_t>(jours_acquit_incertain()) * 86400); }

int echec(int req, const char* cle) {
  sql_LibereReq(req);
  return echec_sql(MODULE, __LINE__, cle);
}

// Runs a DELETE built in req. 0 or -1.
int execute(int req) {
  if (sql_ExecPrepa(req) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  return 0;
}

// In the caller's transaction, or in one of its own.
int dans_transaction(const std::function<int()>& travail) {
  if (transaction_en_cours()) return travail();
  if (debut_transaction() != 0) return -1;
  if (travail() != 0) {
    annule_transaction();
    return -1;
  }
  return valide_transaction();
}

}  // namespace

int jours_acquit_incertain() { return lit_general_nombre("JoursAcquitIncertain", JOURS_DEFAUT); }

int identite_recu(RecuIncertain& r, const std::string& chemin) {
  return empreinte_chemin(chemin, r.empreinte, &r.taille);
}

int memes_octets_stockes(int clt_id, int fic_id, const std::string& chemin) {
  const std::string copie = fichier_travail_moteur("compare", num_processus(), "tmp");
  if (copie.empty()) return -1;
  int64_t taille = 0;
  std::string message;
  const int rc = extrait_fichier(clt_id, fic_id, copie.c_str(), 'E', &taille, message);
  const bool meme = rc == 0 && message.empty() && FIC_memes_octets(copie, chemin);
  FIC_supprime(copie.c_str());
  if (rc < 0) return -1;
  return meme ? 1 : 0;
}

// The file of a mark is still stored: 1 yes, 0 no, -1 failure. Read only
// for a mark that matched, so that the usual collection (no mark) never
// reads the file store's table before it writes to it.
static int encore_stocke(int clt_id, int fic_id) {
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "FICHIER", &req) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "FIC_ID") != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "FIC_ID", fic_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0)
    return echec(req, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(req);
  if (rc == 2) return 0;
  if (rc != 0) return echec(req, "Err_Sql_Lecture");
  sql_LibereReq(req);
  return 1;
}

int recu_deja_stocke(const RecuIncertain& r, const std::string& chemin, int* fic_id, int* marque) {
  *fic_id = *marque = 0;
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, TABLE, &req) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(req, 1, "AQI_ID") != 0 || sql_ColSelect(req, 1, "FIC_ID") != 0 ||
      sql_ColSelect(req, 1, "AQI_NOM") != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", r.clt_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "TAC_NUM", r.tac) != 0 ||
      sql_WhereChaine(req, 1, SQL_OP_EGAL, "AQI_PARTENAIRE", cle_partenaire(r.partenaire)) != 0 ||
      sql_WhereChaine(req, 1, SQL_OP_EGAL, "AQI_NOM", r.nom) != 0 ||
      sql_WhereChaine(req, 1, SQL_OP_EGAL, "AQI_TAILLE", std::to_string(r.taille)) != 0 ||
      sql_WhereChaine(req, 1, SQL_OP_EGAL, "AQI_EMPREINTE", r.empreinte) != 0 ||
      sql_WhereDate(req, 1, SQL_OP_SUP, "AQI_DATE", limite().c_str()) != 0 || sql_Order(req, 1, "AQI_ID", 0) != 0)
    return echec(req, "Err_Sql_Where");
  std::vector<std::pair<int, int>> candidats;
  for (;;) {
    const int rc = sql_ExecPrepa(req);
    if (rc == 2) break;
    int id = 0, fic = 0;
    std::string nom;
    if (rc != 0 || sql_LitInt(req, 1, &id) != 0 || sql_LitInt(req, 2, &fic) != 0 || sql_LitChaine(req, 3, nom) != 0)
      return echec(req, "Err_Sql_Lecture");
    // The server's comparison may ignore letter case and trailing blanks;
    // the partner's names do not.
    if (nom == r.nom) candidats.emplace_back(id, fic);
  }
  // The digest finds it; only a file still stored, of the same bytes, is
  // that file.
  for (const auto& [id, fic] : candidats) {
    const int stocke = encore_stocke(r.clt_id, fic);
    if (stocke < 0) return -1;
    if (stocke == 0) continue;
    const int meme = memes_octets_stockes(r.clt_id, fic, chemin);
    if (meme < 0) return -1;
    if (meme == 1) {
      *fic_id = fic;
      *marque = id;
      return 1;
    }
  }
  return 0;
}

int marque_recu(const RecuIncertain& r, int fic_id, int* marque) {
  if (marque) *marque = 0;
  int req = 0;
  if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, TABLE, &req) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", r.clt_id) != 0 ||
      sql_WhereDate(req, 1, SQL_OP_INF_EGAL, "AQI_DATE", limite().c_str()) != 0)
    return echec(req, "Err_Sql_Where");
  if (execute(req) != 0) return -1;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, TABLE, &req) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaInsert");
  if (sql_ValInt(req, "CLT_ID", r.clt_id) != 0 || sql_ValInt(req, "TAC_NUM", r.tac) != 0 ||
      sql_ValChaine(req, "AQI_PARTENAIRE", cle_partenaire(r.partenaire)) != 0 ||
      sql_ValChaine(req, "AQI_NOM", r.nom) != 0 ||
      sql_ValChaine(req, "AQI_TAILLE", std::to_string(r.taille)) != 0 ||
      sql_ValChaine(req, "AQI_EMPREINTE", r.empreinte) != 0 || sql_ValInt(req, "FIC_ID", fic_id) != 0 ||
      sql_ValDateCourante(req, "AQI_DATE") != 0)
    return echec(req, "Err_Sql_Insert");
  if (sql_ExecPrepa(req) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  const int64_t cle = sql_DerniereCleReq(req);
  if (cle <= 0) return echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
  if (marque) *marque = static_cast<int>(cle);
  return 0;
}

int confirme_recu(int marque) {
  if (marque == 0) return 0;
  return dans_transaction([marque] {
    int req = 0;
    if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, TABLE, &req) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
    if (sql_WhereInt(req, 1, SQL_OP_EGAL, "AQI_ID", marque) != 0) return echec(req, "Err_Sql_Where");
    return execute(req);
  });
}

int confirme_recus_partenaire(int tac, int clt_id, const std::string& partenaire, const std::string& nom) {
  auto conditions = [&](int req) {
    return sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "TAC_NUM", tac) != 0 ||
           sql_WhereChaine(req, 1, SQL_OP_EGAL, "AQI_PARTENAIRE", cle_partenaire(partenaire)) != 0;
  };
  return dans_transaction([&] {
    int req = 0;
    if (nom.empty()) {
      if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, TABLE, &req) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
      if (conditions(req)) return echec(req, "Err_Sql_Where");
      return execute(req);
    }
    // Only the marks of that very name (the server's comparison may ignore
    // letter case and trailing blanks): each by its key.
    if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, TABLE, &req) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
    if (sql_ColSelect(req, 1, "AQI_ID") != 0 || sql_ColSelect(req, 1, "AQI_NOM") != 0 || conditions(req) ||
        sql_WhereChaine(req, 1, SQL_OP_EGAL, "AQI_NOM", nom) != 0)
      return echec(req, "Err_Sql_Where");
    std::vector<int> marques;
    for (;;) {
      const int rc = sql_ExecPrepa(req);
      if (rc == 2) break;
      int id = 0;
      std::string n;
      if (rc != 0 || sql_LitInt(req, 1, &id) != 0 || sql_LitChaine(req, 2, n) != 0)
        return echec(req, "Err_Sql_Lecture");
      if (n == nom) marques.push_back(id);
    }
    for (const int m : marques) {
      if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, TABLE, &req) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
      if (sql_WhereInt(req, 1, SQL_OP_EGAL, "AQI_ID", m) != 0) return echec(req, "Err_Sql_Where");
      if (execute(req) != 0) return -1;
    }
    return 0;
  });
}

std::string texte_copie(int fic_id) { return formate_texte(TexteLocal("Msg_RecuCopie"), {std::to_string(fic_id)}); }

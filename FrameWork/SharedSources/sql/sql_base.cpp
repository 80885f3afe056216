// Back-end operations: dispatch on the database type, connection text,
// messages of the result codes.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "horodate.h"
#include "service.h"
#include "sql_interne.h"
#include "vavivov.h"

namespace {

constexpr int DELAI_REQUETE = 300;  // seconds, unless configured
int g_delai_fixe = 0;

struct EtatBase {
  int type_fixe = -1;  // -1: take the configuration's type
  std::array<std::unique_ptr<BackEndSql>, 4> back_ends;  // index = type
  bool back_ends_crees = false;
  std::string texte_erreur;  // sql_TexteErreur's static result
};

EtatBase& etat() {
  static EtatBase e;
  return e;
}

void cree_back_ends() {
  EtatBase& e = etat();
  if (e.back_ends_crees) return;
  e.back_ends_crees = true;
  e.back_ends[SQL_BASE_MYSQL] = sql_CreeBackEndMysql();
  e.back_ends[SQL_BASE_MSSQL] = sql_CreeBackEndOdbc(SQL_BASE_MSSQL);
  e.back_ends[SQL_BASE_ORACLE] = sql_CreeBackEndOdbc(SQL_BASE_ORACLE);
}

// Back end of the current type, or null for another type.
BackEndSql* courant() { return sql_BackEnd(sql_TypeBase()); }

// Savepoints asked for and not written yet: nothing was changed since.
std::vector<std::string> g_points;
// A savepoint could not be written: a return to one gives -1 until the
// transaction ends.
bool g_point_perdu = false;
// Nothing was sent, nor a savepoint asked for, since the transaction began.
bool g_vierge = true;

// A read changes no row (and a return to a savepoint keeps its locks).
bool lecture(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n')) ++i;
  static constexpr std::string_view select = "SELECT ";
  if (sql.size() - i < select.size()) return false;
  for (std::size_t k = 0; k < select.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != select[k]) return false;
  return true;
}

// The slot of the savepoint statements: one no request or caller's
// statement uses on MySQL, whose result slots are many.
int slot_points() { return sql_TypeBase() == SQL_BASE_MYSQL ? SQL_NB_RESULTATS : SQL_SLOT_BRUT_2; }

std::string texte_point(const std::string& nom, bool retour) {
  const bool mssql = sql_TypeBase() == SQL_BASE_MSSQL;
  return (retour ? (mssql ? "ROLLBACK TRANSACTION " : "ROLLBACK TO SAVEPOINT ")
                 : (mssql ? "SAVE TRANSACTION " : "SAVEPOINT ")) +
         nom;
}

}  // namespace

int sql_PosePoints() {
  g_vierge = false;
  if (g_points.empty()) return 0;
  BackEndSql* b = courant();
  if (!b) return SQL_ERR_DBTYPE;
  std::vector<std::string> points;
  points.swap(g_points);
  for (const std::string& p : points) {
    const int c = b->ExecReq(slot_points(), texte_point(p, false));
    b->FermeReq(slot_points());
    if (c != 0) {
      g_point_perdu = true;
      return c;
    }
  }
  return 0;
}

void sql_OubliePoints() {
  g_points.clear();
  g_point_perdu = false;
}

int sql_PointReprise(const char* nom) {
  g_vierge = false;
  const std::string n = nom ? nom : "";
  // A savepoint of the same name replaces the earlier one.
  g_points.erase(std::remove(g_points.begin(), g_points.end(), n), g_points.end());
  g_points.push_back(n);
  return 0;
}

int sql_RetourPointReprise(const char* nom) {
  const std::string n = nom ? nom : "";
  const auto p = std::find(g_points.begin(), g_points.end(), n);
  if (p != g_points.end() && !g_point_perdu) {
    // Nothing was changed since: nothing to undo.
    g_points.erase(p, g_points.end());
    return 0;
  }
  // Those not written came after it.
  g_points.clear();
  if (g_point_perdu) return -1;
  BackEndSql* b = courant();
  if (!b) return -1;
  const int c = b->ExecReq(slot_points(), texte_point(n, true));
  b->FermeReq(slot_points());
  return c == 0 ? 0 : -1;
}

void sql_FixeDelaiRequete(int secondes) { g_delai_fixe = secondes > 0 ? secondes : 0; }

int sql_DelaiRequete() {
  if (g_delai_fixe > 0) return g_delai_fixe;
  const int d = config_delai_requete_sql();
  return d > 0 ? d : DELAI_REQUETE;
}

void sql_InstalleBackEnd(int type, std::unique_ptr<BackEndSql> back_end) {
  if (type < SQL_BASE_MYSQL || type > SQL_BASE_ORACLE) return;
  cree_back_ends();
  etat().back_ends[type] = std::move(back_end);
}

BackEndSql* sql_BackEnd(int type) {
  if (type < SQL_BASE_MYSQL || type > SQL_BASE_ORACLE) return nullptr;
  cree_back_ends();
  return etat().back_ends[type].get();
}

void sql_FixeTypeBase(int type) { etat().type_fixe = type; }

int sql_TypeBase() {
  const int t = etat().type_fixe;
  return t >= 0 ? t : config_type_base();
}

void sql_RazBackEnds() {
  EtatBase& e = etat();
  for (auto& b : e.back_ends)
    if (b) b->Deconnecte();
  e.back_ends = {};
  e.back_ends_crees = false;
  e.type_fixe = -1;
  e.texte_erreur.clear();
  sql_RazTrace();
}

int sql_InitBase() {
  BackEndSql* b = courant();
  return b ? b->Init() : SQL_ERR_DBTYPE;
}

int sql_DecoupeConnexion(const char* texte, SqlConnexion& p) {
  p = SqlConnexion{};
  if (!texte) return SQL_ERR_URL;
  const std::string_view t(texte);
  const size_t arobase = t.find('@');
  const size_t barre = t.find('/');
  // A user name never holds "/" and a password never holds "@".
  if (arobase == t.npos || barre == t.npos || arobase < barre) return SQL_ERR_URL;
  p.utilisateur = t.substr(0, barre);
  p.mot_de_passe = t.substr(barre + 1, arobase - barre - 1);
  const std::string_view reste = t.substr(arobase + 1);
  const size_t deux_points = reste.find(':');
  if (deux_points == reste.npos) return SQL_ERR_URL;
  p.hote = reste.substr(0, deux_points);
  const std::string_view apres = reste.substr(deux_points + 1);
  const size_t second = apres.find(':');
  if (second == apres.npos) {
    p.base = apres;
    p.port = "0";
    return 0;
  }
  p.base = apres.substr(0, second);
  const std::string_view queue = apres.substr(second + 1);
  const size_t troisieme = queue.find(':');
  if (troisieme != queue.npos) {
    p.port = troisieme == 0 ? std::string("0") : std::string(queue.substr(0, troisieme));
    p.socket = queue.substr(troisieme + 1);
  } else {
    p.port = queue;
  }
  return 0;
}

int sql_Connecte(const char* texte) {
  SqlConnexion p;
  if (sql_DecoupeConnexion(texte, p) != 0) return SQL_ERR_URL;
  BackEndSql* b = courant();
  if (!b) return SQL_ERR_DBTYPE;
  return b->Connecte(p);
}

int sql_Deconnecte() {
  sql_OubliePoints();
  BackEndSql* b = courant();
  return b ? b->Deconnecte() : SQL_ERR_DBTYPE;
}

int sql_ExecReq(int slot, std::string_view sql) {
  BackEndSql* b = courant();
  if (!b) return SQL_ERR_DBTYPE;
  g_vierge = false;
  if (!lecture(sql))
    if (const int c = sql_PosePoints(); c != 0) return c;
  const int c = b->ExecReq(slot, sql);
  // A deadlock's victim lost its whole transaction: the savepoints not
  // written yet are gone with it, and a return to one may not say otherwise.
  if (c != 0 && !g_points.empty() && b->Interblocage()) g_point_perdu = true;
  return c;
}

int sql_ExecReq(int slot, const char* sql) {
  return sql_ExecReq(slot, std::string_view(sql ? sql : ""));
}

int sql_ExecReqBinaire(const char* sql, int longueur) {
  BackEndSql* b = courant();
  if (!b) return SQL_ERR_DBTYPE;
  if (!sql || longueur <= 0) return SQL_ERR_EXECREQ;
  g_vierge = false;
  if (const int c = sql_PosePoints(); c != 0) return c;
  return b->ExecReqBinaire(std::string_view(sql, static_cast<size_t>(longueur)));
}

int sql_Suivant(int slot) {
  BackEndSql* b = courant();
  return b ? b->Suivant(slot) : SQL_ERR_DBTYPE;
}

int sql_LitColonne(int slot, int colonne, std::string& out) {
  out.clear();
  BackEndSql* b = courant();
  if (!b) return SQL_ERR_DBTYPE;
  std::string_view v;
  const int rc = b->LitColonne(slot, colonne, v);
  if (rc == 0) out.assign(v);
  return rc;
}

namespace {

// Bounded copy of a column value into a caller buffer: a value that does not
// fit is cut and reported with -69.
int copie_bornee(std::string_view v, char* out, size_t taille) {
  if (!out || taille == 0) return SQL_ERR_BUFFER;
  const size_t n = std::min(v.size(), taille - 1);
  if (n) std::memcpy(out, v.data(), n);
  out[n] = '\0';
  return n < v.size() ? SQL_ERR_BUFFER : 0;
}

}  // namespace

int sql_LitColonne(int slot, int colonne, char* out, size_t taille) {
  if (out && taille) out[0] = '\0';
  BackEndSql* b = courant();
  if (!b) return SQL_ERR_DBTYPE;
  std::string_view v;
  const int rc = b->LitColonne(slot, colonne, v);
  return rc == 0 ? copie_bornee(v, out, taille) : rc;
}

int sql_LitColonneNom(int slot, const char* nom, std::string& out) {
  out.clear();
  BackEndSql* b = courant();
  if (!b) return SQL_ERR_DBTYPE;
  std::string_view v;
  const int rc = b->LitColonneNom(slot, nom ? nom : "", v);
  if (rc == 0) out.assign(v);
  return rc;
}

int sql_LitColonneNom(int slot, const char* nom, char* out, size_t taille) {
  if (out && taille) out[0] = '\0';
  BackEndSql* b = courant();
  if (!b) return SQL_ERR_DBTYPE;
  std::string_view v;
  const int rc = b->LitColonneNom(slot, nom ? nom : "", v);
  return rc == 0 ? copie_bornee(v, out, taille) : rc;
}

int sql_FermeReq(int slot) {
  BackEndSql* b = courant();
  return b ? b->FermeReq(slot) : SQL_ERR_DBTYPE;
}

int sql_LitBlobMem(const char* select, int max, void* octets, int* taille) {
  BackEndSql* b = courant();
  if (!b) return SQL_ERR_DBTYPE;
  int bidon = 0;
  if (!taille) taille = &bidon;
  *taille = 0;
  if (max < 0 || (max > 0 && !octets)) return SQL_ERR_BUFFER;
  g_vierge = false;
  return b->LitBlobMem(select ? select : "", max, octets, taille);
}

int sql_LitBlobFic(const char* select, int fichier, int64_t* taille) {
  BackEndSql* b = courant();
  if (!b) return SQL_ERR_DBTYPE;
  int64_t bidon = 0;
  if (!taille) taille = &bidon;
  *taille = 0;
  g_vierge = false;
  return b->LitBlobFic(select ? select : "", fichier, taille);
}

int sql_Transact() {
  BackEndSql* b = courant();
  const int c = b ? b->Transact() : SQL_ERR_DBTYPE;
  if (c == 0) {
    sql_OubliePoints();
    g_vierge = true;
  }
  return c;
}

bool sql_TransactionVierge() { return g_vierge; }

int sql_Commit() {
  BackEndSql* b = courant();
  const int c = b ? b->Commit() : SQL_ERR_DBTYPE;
  if (c == 0) sql_OubliePoints();
  return c;
}

int sql_RollBack() {
  sql_OubliePoints();
  BackEndSql* b = courant();
  return b ? b->RollBack() : SQL_ERR_DBTYPE;
}

int64_t sql_DerniereCle(int slot) {
  BackEndSql* b = courant();
  return b ? b->DerniereCle(slot) : 0;
}

int sql_ProchaineCle(const char* table, char* colonne, int taille_colonne, int64_t* valeur) {
  BackEndSql* b = courant();
  if (!b) return 0;
  if (sql_TypeBase() != SQL_BASE_ORACLE) return SQL_ERR_SEQUENCE;
  if (colonne && taille_colonne > 0) colonne[0] = '\0';
  if (valeur) *valeur = 0;
  std::string col;
  int64_t v = 0;
  const int rc = b->ProchaineCle(table ? table : "", col, v);
  if (rc != 0) return rc;
  if (colonne && taille_colonne > 0) {
    if (copie_bornee(col, colonne, static_cast<size_t>(taille_colonne)) != 0) return SQL_ERR_BUFFER;
  }
  if (valeur) *valeur = v;
  return 0;
}

int64_t sql_NbLignesModifiees() {
  BackEndSql* b = courant();
  return b ? b->NbLignesModifiees() : -1;
}

int64_t sql_NbLignesTrouvees() {
  BackEndSql* b = courant();
  return b ? b->NbLignesTrouvees() : -1;
}

bool sql_LitteralChaine(std::string_view valeur, std::string& out) {
  return sql_LitteralTexte(sql_TypeBase(), valeur, out);
}

bool sql_LitteralDateCourante(std::string& out) {
  return sql_LitteralDate(sql_TypeBase(), TPS_horodate().c_str(), out);
}

const char* sql_ErreurBase() {
  BackEndSql* b = courant();
  return b ? b->ErreurBase() : "-1";
}

bool sql_IssueInconnue() {
  BackEndSql* b = courant();
  return b && b->IssueInconnue();
}

bool sql_CleEnDouble() {
  BackEndSql* b = courant();
  return b && b->CleEnDouble();
}

bool sql_Interblocage() {
  BackEndSql* b = courant();
  return b && b->Interblocage();
}

bool sql_SessionPerdue() {
  BackEndSql* b = courant();
  return b && b->SessionPerdue();
}

void sql_NoteSessionPerdue(std::string_view texte) {
  // A stop asked cuts a statement that still waits a few seconds later: the
  // run ends as the stop asked, not in failure (it is not to be started
  // again).
  if (arret_signale() && !fin_en_echec()) return;
  log_erreur("sql", __LINE__, TexteLocal("Err_Sql_SessionPerdue"), std::string(texte).c_str());
  termine_en_echec();
}

int sql_NbLignes(int slot, int* nb, const char* sql) {
  BackEndSql* b = courant();
  return b ? b->NbLignes(slot, nb, sql) : SQL_ERR_DBTYPE;
}

namespace {

const char* cle_du_code(int code) {
  switch (code) {
    case -81: return "Err_Sql_Init";
    case -80: return "Err_Sql_DBType";
    case -69: return "Err_Sql_Buffer";
    case -67: return "Err_Sql_FermeFichier";
    case -66: return "Err_Sql_Image";
    case -64: return "Err_Sql_Rollback";
    case -63: return "Err_Sql_Commit";
    case -48: return "Err_Sql_FreeGUID";
    case -47: return "Err_Sql_AllocGUID";
    case -43: return "Err_Sql_OuvreFichier";
    case -28: return "Err_Sql_Donnee";
    case -22: return "Err_Sql_ExecReq";
    case -17: return "Err_Sql_FermeReq";
    case -16: return "Err_Sql_Fetch";
    case -15: return "Err_Sql_AttrSTMT";
    case -14: return "Err_Sql_FreeHandle";
    case -11: return "Err_Sql_STMT";
    case -9: return "Err_Sql_NumSTMT";
    case -8: return "Err_Sql_Ressource";
    case -7: return "Err_Sql_Deconnexion";
    case -6: return "Err_Sql_Connexion";
    case -5: return "Err_Sql_Handle";
    case -3: return "Err_Sql_Env";
    case -1: return "Err_Sql_URL";
    case 10: return "Err_Sql_FinFetch";
    default: return "Err_Sql_Defaut";
  }
}

}  // namespace

const char* sql_TexteErreur(int code) {
  std::string& t = etat().texte_erreur;
  t = "ERR_REZI :";
  t += TexteLocal(cle_du_code(code));
  return t.c_str();
}

int sql_PositionChaine(const char* texte, int debut, const char* motif) {
  if (!texte || !motif || debut < 0) return 0;
  const std::string_view t(texte);
  if (static_cast<size_t>(debut) > t.size()) return 0;
  const size_t p = t.find(motif, static_cast<size_t>(debut));
  return p == t.npos ? 0 : static_cast<int>(p) + 1;
}

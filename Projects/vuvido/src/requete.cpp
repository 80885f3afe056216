// Frame around the SQL layer's built requests, and small shared helpers.
#include "requete.h"

#include <cctype>
#include <cstring>
#include <string>

#include "config.h"
#include "ecritures_lot.h"
#include "horodate.h"
#include "sql.h"
#include "vavivov.h"

ReqSql::~ReqSql() { libere(); }

void ReqSql::libere() {
  if (slot_ > 0) sql_LibereReq(slot_);
  slot_ = 0;
}

int ReqSql::echec(const char* cle, const Lieu& l) {
  log_erreur(module_, static_cast<int>(l.line()), TexteLocal(cle), sql_DerniereErreur());
  en_echec_ = true;
  // A failing step of the layer has freed the slot; make sure of it.
  libere();
  return -1;
}

int ReqSql::prepare(int type, int distinct, int limite, int verrou, const char* tables, Lieu l) {
  libere();
  en_echec_ = false;
  type_ = type;
  tables_ = tables ? tables : "";
  // A write makes what was read ahead of its table old.
  if (type != SQL_SELECT) oublie_valeurs_lues(tables);
  // Writes kept back on these tables go first: the request sees them (an
  // INSERT, which may be kept back too, sends them as it runs).
  if (type != SQL_INSERT && ecritures_gardees() && envoie_ecritures_tables(tables) != 0) {
    en_echec_ = true;
    return -1;
  }
  int s = 0;
  if (sql_PrepaReq(type, distinct, limite, verrou, tables, &s) != 0) {
    const char* cle = type == SQL_INSERT   ? "Err_Sql_PrepaInsert"
                      : type == SQL_UPDATE ? "Err_Sql_PrepaUpdate"
                      : type == SQL_DELETE ? "Err_Sql_PrepaDelete"
                                           : "Err_Sql_PrepaReq";
    return echec(cle, l);
  }
  slot_ = s;
  return 0;
}

#define VUVIDO_ETAPE(appel, cle) \
  do {                           \
    if (en_echec_) return -1;    \
    if ((appel) != 0) return echec(cle, l); \
    return 0;                    \
  } while (0)

int ReqSql::col(int table, const char* colonne, Lieu l) {
  VUVIDO_ETAPE(sql_ColSelect(slot_, table, colonne), "Err_Sql_ColSelect");
}
int ReqSql::col_count(Lieu l) { VUVIDO_ETAPE(sql_ColCount(slot_), "Err_Sql_ColSelect"); }
int ReqSql::col_max(int table, const char* colonne, Lieu l) {
  VUVIDO_ETAPE(sql_ColMinMax(slot_, table, colonne, SQL_MAX), "Err_Sql_ColSelect");
}
int ReqSql::where(int table, int op, const char* colonne, int valeur, Lieu l) {
  VUVIDO_ETAPE(sql_WhereInt(slot_, table, op, colonne, valeur),
               type_ == SQL_DELETE ? "Err_Sql_WhereDelete" : "Err_Sql_Where");
}
int ReqSql::where(int table, int op, const char* colonne, const std::string& valeur, Lieu l) {
  VUVIDO_ETAPE(sql_WhereChaine(slot_, table, op, colonne, std::string_view(valeur)),
               type_ == SQL_DELETE ? "Err_Sql_WhereDelete" : "Err_Sql_Where");
}
int ReqSql::where_date(int table, int op, const char* colonne, const char* date, Lieu l) {
  VUVIDO_ETAPE(sql_WhereDate(slot_, table, op, colonne, date),
               type_ == SQL_DELETE ? "Err_Sql_WhereDelete" : "Err_Sql_Where");
}
int ReqSql::where_liste(int table, const char* colonne, const int* valeurs, int nb, Lieu l) {
  VUVIDO_ETAPE(sql_WhereListe(slot_, table, colonne, valeurs, nb),
               type_ == SQL_DELETE ? "Err_Sql_WhereDelete" : "Err_Sql_Where");
}
int ReqSql::where_null(int table, const char* colonne, Lieu l) {
  VUVIDO_ETAPE(sql_WhereNull(slot_, table, colonne), "Err_Sql_WhereNull");
}
int ReqSql::jointure(int ta, const char* ca, int tb, const char* cb, Lieu l) {
  VUVIDO_ETAPE(sql_Jointure(slot_, ta, ca, tb, cb), "Err_Sql_Where");
}
int ReqSql::order(int table, const char* colonne, int descendant, Lieu l) {
  VUVIDO_ETAPE(sql_Order(slot_, table, colonne, descendant), "Err_Sql_Order");
}
int ReqSql::val(const char* colonne, int valeur, Lieu l) {
  VUVIDO_ETAPE(sql_ValInt(slot_, colonne, valeur),
               type_ == SQL_INSERT ? "Err_Sql_Insert" : "Err_Sql_Update");
}
int ReqSql::val(const char* colonne, const std::string& valeur, Lieu l) {
  VUVIDO_ETAPE(sql_ValChaine(slot_, colonne, std::string_view(valeur)),
               type_ == SQL_INSERT ? "Err_Sql_Insert" : "Err_Sql_Update");
}
int ReqSql::val_date(const char* colonne, const char* date, Lieu l) {
  VUVIDO_ETAPE(sql_ValDate(slot_, colonne, date),
               type_ == SQL_INSERT ? "Err_Sql_DateInsert" : "Err_Sql_DateUpdate");
}
int ReqSql::val_date_courante(const char* colonne, Lieu l) {
  VUVIDO_ETAPE(sql_ValDateCourante(slot_, colonne),
               type_ == SQL_INSERT ? "Err_Sql_DateInsert" : "Err_Sql_DateUpdate");
}

#undef VUVIDO_ETAPE

int ReqSql::exec(Lieu l) {
  if (en_echec_) return 1;
  if (type_ == SQL_INSERT && ecritures_gardees() && envoie_ecritures_tables(tables_.c_str()) != 0) {
    en_echec_ = true;
    libere();
    return 1;
  }
  const int s = slot_;
  const int rc = sql_ExecPrepa(s);
  if (rc == 0 && type_ == SQL_SELECT) return 0;
  // The layer freed the slot: after a change, at the end of the rows, on
  // a failure.
  if (rc == 0 && type_ == SQL_INSERT) cle_ = sql_DerniereCleReq(s);
  slot_ = 0;
  if (rc == 1) {
    en_echec_ = true;
    if (type_ != SQL_SELECT) {
      log_erreur(module_, static_cast<int>(l.line()), TexteLocal("Err_Sql_ExecReq"),
                 sql_DerniereErreur());
    }
  }
  return rc;
}

int ReqSql::execute(Lieu l) { return exec(l) == 0 ? 0 : -1; }

int ReqSql::execute_cle(Lieu l) {
  if (execute(l) != 0) return -1;
  if (cle_ <= 0) return echec("Err_Sql_ExecReq", l);
  return 0;
}

int ReqSql::lit(int colonne, std::string& out, Lieu l) {
  out.clear();
  if (en_echec_) return -1;
  if (sql_LitChaine(slot_, colonne, out) != 0) return echec("Err_Sql_Lecture", l);
  return 0;
}
int ReqSql::lit(int colonne, int& out, Lieu l) {
  out = 0;
  if (en_echec_) return -1;
  if (sql_LitInt(slot_, colonne, &out) != 0) return echec("Err_Sql_Lecture", l);
  return 0;
}
int ReqSql::lit_date(int colonne, std::string& out, Lieu l) {
  out.clear();
  if (en_echec_) return -1;
  if (sql_LitDate(slot_, colonne, out) != 0) return echec("Err_Sql_Lecture", l);
  return 0;
}

// ---------------------------------------------------------------- logging

void log_cle(const char* module, int ligne, const char* cle, const std::string& detail) {
  log_erreur(module, ligne, TexteLocal(cle), detail.c_str());
}

void log_cle2(const char* module, int ligne, const char* cle, const char* cle_detail) {
  log_erreur(module, ligne, TexteLocal(cle), TexteLocal(cle_detail));
}

int log_sql(const char* module, int ligne, const char* cle) {
  log_erreur(module, ligne, TexteLocal(cle), sql_DerniereErreur());
  return -1;
}

std::string formate_texte(const char* format, std::initializer_list<std::string> args) {
  std::string r;
  auto it = args.begin();
  const char* p = format ? format : "";
  while (*p) {
    if (*p != '%') {
      r += *p++;
      continue;
    }
    if (p[1] == '%') {
      r += '%';
      p += 2;
      continue;
    }
    // Flags, width, precision and length of a conversion.
    const char* q = p + 1;
    while (*q && std::strchr("-+ #0123456789.lhz", *q)) ++q;
    if (*q == 's' || *q == 'd' || *q == 'i' || *q == 'u') {
      if (it != args.end()) r += *it++;
      p = q + 1;
    } else {
      r += *p++;
    }
  }
  return r;
}

// ---------------------------------------------------------------- base

int base_disponible() {
  const int rc = sql_ExecReq(SQL_SLOT_BRUT_2, sql_TypeBase() == SQL_BASE_ORACLE
                                                  ? "SELECT 1 FROM DUAL"
                                                  : "SELECT 1");
  sql_FermeReq(SQL_SLOT_BRUT_2);
  return rc == 0 ? 1 : 0;
}

int pose_point_reprise(const char* nom) { return sql_PointReprise(nom); }

int retour_point_reprise(const char* nom) {
  // What was read after the savepoint may have seen writes now undone.
  oublie_valeurs_lues(nullptr);
  return sql_RetourPointReprise(nom);
}

int nb_jours_depuis_1970() {
  const int64_t m = DATE_ecart_minutes(TPS_horodate().c_str(), "19700101000000");
  return m < 0 ? 0 : static_cast<int>(m / 1440);
}

bool nom_colonne_valide(const std::string& nom) {
  if (nom.empty() || nom.size() > 30) return false;
  for (unsigned char c : nom)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

std::string tronque(const std::string& texte, size_t n) {
  return texte.size() > n ? texte.substr(0, n) : texte;
}

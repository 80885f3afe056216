// Per-flux logs and periodic commands.
#include "journal_flux.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "activites.h"
#include "config.h"
#include "entree.h"
#include "fichier.h"
#include "gestion_flux.h"
#include "horodate.h"
#include "memo_passe.h"
#include "processus.h"
#include "requete.h"
#include "sql.h"
#include "vavivov.h"

namespace {

int32_t lit_derniere_etape_flux(int32_t flx_id);

constexpr const char* MODULE = "log";
constexpr const char* FIN_LOGS = "</LOGS>";
constexpr size_t TAILLE_FIN_LOGS = 7;
constexpr size_t TAILLE_REP_LOG = 255;
constexpr size_t TAILLE_COMMANDE = 255;

// One value of a one-row SELECT: 0 read, 1 no row, -1 failure (logged).
// The conditions are equalities on integer columns of the first table; a
// second table is joined to it on jointure_a = jointure_b.
struct Condition {
  const char* colonne;
  int32_t valeur;
};
int lit_valeur_base(const char* tables, int table_col, const char* colonne,
                    std::initializer_list<Condition> conditions, std::string& out,
                    const char* jointure_a, const char* jointure_b, const char* ordre,
                    int descendant);
int lit_valeur(const char* tables, int table_col, const char* colonne,
               std::initializer_list<Condition> conditions, std::string& out,
               const char* jointure_a = nullptr, const char* jointure_b = nullptr,
               const char* ordre = nullptr, int descendant = 0) {
  out.clear();
  // Configuration values are kept for the pass; rows of the input and
  // result tables are always read.
  static Memo<std::string, std::pair<int, std::string>> memo;
  const bool configuration = std::strncmp(tables, "E_", 2) != 0 && std::strncmp(tables, "S_", 2) != 0;
  std::string cle;
  if (configuration && memo_actif()) {
    cle = std::string(tables) + "|" + std::to_string(table_col) + "|" + colonne + "|" +
          (jointure_a ? jointure_a : "") + "|" + (jointure_b ? jointure_b : "") + "|" +
          (ordre ? ordre : "") + "|" + std::to_string(descendant);
    for (const Condition& c : conditions) cle += std::string("|") + c.colonne + "=" + std::to_string(c.valeur);
    if (const auto* m = memo.cherche(cle)) {
      out = m->second;
      return m->first;
    }
  }
  const int rc = lit_valeur_base(tables, table_col, colonne, conditions, out, jointure_a,
                                 jointure_b, ordre, descendant);
  if (!cle.empty() && rc >= 0) memo.garde(cle, {rc, out});
  return rc;
}

int lit_valeur_base(const char* tables, int table_col, const char* colonne,
                    std::initializer_list<Condition> conditions, std::string& out,
                    const char* jointure_a, const char* jointure_b, const char* ordre,
                    int descendant) {
  out.clear();
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, tables) || r.col(table_col, colonne))
    return -1;
  for (const Condition& c : conditions)
    if (r.where(1, SQL_OP_EGAL, c.colonne, c.valeur)) return -1;
  if (jointure_a && r.jointure(1, jointure_a, 2, jointure_b)) return -1;
  if (ordre && r.order(1, ordre, descendant)) return -1;
  const int rc = r.exec();
  if (rc == 2) return 1;
  if (rc != 0) return log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  return r.lit(1, out) ? -1 : 0;
}

int32_t entier(const std::string& t) { return static_cast<int32_t>(std::strtol(t.c_str(), nullptr, 10)); }

void erreur_lecture(int ligne, const char* texte, const char* detail) {
  log_erreur(MODULE, ligne, texte, detail);
}

// TAC_NUM of an activity; -1 when it has no row (logged).
int32_t type_activite_act(int32_t act_id) {
  std::string v;
  const int rc = lit_valeur("ACTIVITE", 1, "TAC_NUM", {{"ACT_ID", act_id}}, v);
  if (rc == 1) erreur_lecture(__LINE__, "Erreur Lecture", "Table activite");
  return rc == 0 ? entier(v) : -1;
}

// A text cut or filled with spaces to exactly n characters ("%-n.ns").
std::string champ(const std::string& t, size_t debut, size_t n) {
  std::string r = debut < t.size() ? t.substr(debut, n) : std::string();
  r.resize(n, ' ');
  return r;
}

// Whole content of a file; false when it cannot be read.
bool lit_fichier(const std::string& chemin, std::string& out) {
  out.clear();
  const int h = FIC_ouvre(chemin.c_str(), 'L');
  if (h < 0) return false;
  char tampon[8192];
  int64_t n;
  while ((n = FIC_lire(h, tampon, sizeof tampon)) > 0) out.append(tampon, static_cast<size_t>(n));
  FIC_ferme(h);
  return n == 0;
}

// Writes a whole text at the current position; false on a short write.
bool ecrit_tout(int h, const std::string& texte) {
  return FIC_ecrire(h, texte.data(), texte.size()) == static_cast<int64_t>(texte.size());
}

// Appends a text to a file (created when absent); false when it cannot be
// opened or written.
bool ajoute_fichier(const std::string& chemin, const std::string& texte) {
  const int h = FIC_ouvre(chemin.c_str(), 'A');
  if (h < 0) return false;
  const bool ok = ecrit_tout(h, texte);
  return FIC_ferme(h) == 0 && ok;
}

// Name of the flux log of a label: the label is a file name in the log
// directory, never a path, whatever the configuration holds.
std::string nom_log_flux(const std::string& libelle) {
  std::string n = libelle;
  for (char& c : n)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return n;
}

void erreur_xml(int ligne, const char* detail) {
  log_erreur(MODULE, ligne, "ecrit_log_xml", detail);
}

// Creates the XML log with its declaration, document type and closing tag.
// 0, or -1 (logged; a half-written file is removed).
int cree_log_xml(const std::string& chemin) {
  const int h = FIC_ouvre(chemin.c_str(), 'E');
  if (h < 0) {
    erreur_xml(__LINE__, "Impossible de creer le fichier de log");
    return -1;
  }
  static const char* const elements[] = {"EFIC",   "SFIC",      "DATE", "ACT_ID", "LIB_ACT",
                                         "FLX",    "NOMFLX",    "FOR",  "SUI_LIBEL", "EMET",
                                         "DEST",   "SUI_DET",   "SUI_ERR"};
  std::string dtd =
      "<!DOCTYPE LOGS [\r\n"
      "<!ELEMENT LOGS (LOG+)>\r\n"
      "<!ELEMENT LOG (EFIC, SFIC, DATE, ACT_ID, LIB_ACT, FLX, NOMFLX, FOR, SUI_LIBEL, EMET, "
      "DEST, SUI_DET, SUI_ERR)>\r\n";
  for (const char* e : elements) dtd += std::string("<!ELEMENT ") + e + " (#PCDATA)>\r\n";
  dtd += "]>\r\n<LOGS>\r\n";
  const char* echec = nullptr;
  if (!ecrit_tout(h, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"))
    echec = "Impossible d'ecrire l'entete dans le fichier de log";
  else if (!ecrit_tout(h, dtd))
    echec = "Impossible d'ecrire le dtd dans le fichier de log";
  else if (!ecrit_tout(h, FIN_LOGS))
    echec = "Impossible d'ecrire la fin dans le fichier de log";
  FIC_ferme(h);
  if (echec) {
    erreur_xml(__LINE__, echec);
    FIC_supprime(chemin.c_str());
    return -1;
  }
  return 0;
}

// Writes the text over the closing tag of the XML log. 0, or -1 (logged).
int ecrit_fin_log_xml(const std::string& chemin, const std::string& texte) {
  const int h = FIC_ouvre(chemin.c_str(), 'M');
  if (h < 0) {
    erreur_xml(__LINE__, "Impossible d'ouvrir le fichier de log");
    return -1;
  }
  // The new entries replace the closing tag. A log that does not end with
  // it is left untouched: writing elsewhere would damage it.
  int rc = 0;
  char fin[TAILLE_FIN_LOGS];
  const int64_t pos = FIC_positionne(h, '2', TAILLE_FIN_LOGS);
  if (pos < 0 || FIC_lire(h, fin, sizeof fin) != static_cast<int64_t>(sizeof fin) ||
      std::string(fin, sizeof fin) != FIN_LOGS || FIC_positionne(h, '0', pos) != pos) {
    erreur_xml(__LINE__, "Impossible de se positionner dans le fichier de log");
    rc = -1;
  } else if (!ecrit_tout(h, texte)) {
    erreur_xml(__LINE__, "Impossible d'ecrire la ligne dans le fichier de log");
    rc = -1;
  }
  if (FIC_ferme(h) != 0 && rc == 0) {
    erreur_xml(__LINE__, "Impossible d'ecrire la ligne dans le fichier de log");
    rc = -1;
  }
  return rc;
}

// Files of a tracking row with a file and a result row: the result row's
// file (output) and, for the roles that make a new file, the work order's
// (input). Values not found stay as they are.
void fichiers_etape(int32_t afx_id, int32_t s_act_id, int32_t numero, int32_t* sfic,
                    int32_t* efic) {
  const int32_t act = activite_etape(afx_id);
  if (act < 0) return;
  const int32_t tac = type_activite_act(act);
  if (tac < 0) return;
  std::string table_e, table_s;
  noms_tables_activite(tac, table_e, table_s);
  int fic_s = 0, e_id = 0;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, table_s.c_str()) || r.col(1, "FIC_ID") ||
        r.col(1, "E_ID") || r.where(1, SQL_OP_EGAL, "S_ID", s_act_id) ||
        r.where(1, SQL_OP_EGAL, "S_NUMERO", numero) || r.where(1, SQL_OP_EGAL, "AFX_ID", afx_id))
      return;
    const int rc = r.exec();
    if (rc == 2) {
      erreur_lecture(__LINE__, "Erreur Lecture", table_s.c_str());
      return;
    }
    if (rc != 0) {
      log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      return;
    }
    if (r.lit(1, fic_s) || r.lit(2, e_id)) return;
  }
  *sfic = fic_s;
  *efic = fic_s;
  int fic_e = fic_s;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, table_e.c_str()) || r.col(1, "FIC_ID") ||
        r.where(1, SQL_OP_EGAL, "E_ID", e_id) || r.where(1, SQL_OP_EGAL, "AFX_ID", afx_id))
      return;
    const int rc = r.exec();
    if (rc == 1) {
      log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      return;
    }
    if (rc == 0 && r.lit(1, fic_e)) return;
  }
  const int32_t role = lit_role_type(tac);
  if (role == 2 || role == 3 || role == 4) *efic = fic_e;
}

// File of a tracking row that names none: the file of its numbering state,
// else the work order behind the step's result row of that number; -1 when
// a row is missing.
int32_t fichier_suivi(int32_t etn_id, int32_t afx_id, int32_t numero) {
  // Rows without numbering state share ETN_ID 0: they say nothing of
  // this file.
  if (etn_id > 0) {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "SUIVI") || r.col_max(1, "FIC_ID") ||
        r.where(1, SQL_OP_EGAL, "ETN_ID", etn_id))
      return -1;
    const int rc = r.exec();
    if (rc == 1) return log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    if (rc == 2) {
      erreur_lecture(__LINE__, "Erreur Lecture", "Table Suivi");
      return -1;
    }
    int f = 0;
    if (r.lit(1, f)) return -1;
    if (f > 0) return f;
  }
  std::string v;
  int rc = lit_valeur("ACTFLUX", 1, "ACT_ID", {{"AFX_ID", afx_id}}, v);
  if (rc != 0) {
    if (rc == 1) erreur_lecture(__LINE__, "Erreur Lecture", "ACTFLUX");
    return -1;
  }
  const int32_t tac = type_activite_act(entier(v));
  if (tac < 0) return -1;
  std::string table_e, table_s;
  noms_tables_activite(tac, table_e, table_s);
  int e_id = 0;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, table_s.c_str()) || r.col(1, "E_ID") ||
        r.where(1, SQL_OP_EGAL, "S_NUMERO", numero) || r.order(1, "S_ID", 1))
      return -1;
    rc = r.exec();
    if (rc == 1) return log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    if (rc == 2) {
      erreur_lecture(__LINE__, "Erreur Lecture", "Table d'entree");
      return -1;
    }
    if (r.lit(1, e_id)) return -1;
  }
  rc = lit_valeur(table_e.c_str(), 1, "FIC_ID", {{"E_ID", e_id}}, v);
  if (rc != 0) {
    if (rc == 1) erreur_lecture(__LINE__, "Erreur Lecture", "Table d'entree");
    return -1;
  }
  return entier(v);
}

}  // namespace

// ---------------------------------------------------------------- readers

int32_t activite_etape(int32_t afx_id) {
  std::string v;
  const int rc = lit_valeur("ACTFLUX", 1, "ACT_ID", {{"AFX_ID", afx_id}}, v);
  if (rc == 1) erreur_lecture(__LINE__, "Erreur Lecture", "Table ActFlux");
  return rc == 0 ? entier(v) : -1;
}

namespace {

// FLX_LOG and FLX_LOG_DETAIL of a flux, read together: 0, 1 no row, -1
// failure (logged).
int logs_flux(int32_t flx_id, int32_t& niveau, int32_t& detail) {
  static Memo<int32_t, std::tuple<int, int32_t, int32_t>> memo;
  if (const auto* m = memo.cherche(flx_id)) {
    niveau = std::get<1>(*m);
    detail = std::get<2>(*m);
    return std::get<0>(*m);
  }
  niveau = detail = -1;
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "FLUX") || r.col(1, "FLX_LOG") ||
      r.col(1, "FLX_LOG_DETAIL") || r.where(1, SQL_OP_EGAL, "FLX_ID", flx_id))
    return -1;
  const int rc = r.exec();
  if (rc == 1) return log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  if (rc == 0) {
    std::string n, d;
    if (r.lit(1, n) || r.lit(2, d)) return -1;
    niveau = entier(n);
    detail = entier(d);
  }
  const int resultat = rc == 0 ? 0 : 1;
  memo.garde(flx_id, {resultat, niveau, detail});
  return resultat;
}

}  // namespace

int32_t niveau_log_flux(int32_t flx_id) {
  int32_t niveau = -1, detail = -1;
  const int rc = logs_flux(flx_id, niveau, detail);
  if (rc == 1) erreur_lecture(__LINE__, "Erreur Lecture du niveau de Log d'un Flux", "Table Flux");
  return rc == 0 ? niveau : -1;
}

int32_t detail_log_flux(int32_t flx_id) {
  int32_t niveau = -1, detail = -1;
  const int rc = logs_flux(flx_id, niveau, detail);
  if (rc == 1)
    erreur_lecture(__LINE__, "Erreur Lecture du detail du niveau de Log d'un Flux", "Table Flux");
  return rc == 0 ? detail : -1;
}

int32_t niveau_log_max() {
  std::string v;
  const int rc = lit_valeur("FLUX", 1, "FLX_LOG", {}, v, nullptr, nullptr, "FLX_LOG", 1);
  if (rc == 1) erreur_lecture(__LINE__, "Erreur Lecture du parametre FLX_LOG", "FLUX");
  return rc == 0 ? entier(v) : -1;
}

int32_t derniere_etape_flux(int32_t flx_id) {
  static Memo<int32_t, int32_t> memo;
  if (const int32_t* m = memo.cherche(flx_id)) return *m;
  const int32_t a = lit_derniere_etape_flux(flx_id);
  if (a > 0) memo.garde(flx_id, a);
  return a;
}

namespace {

int32_t lit_derniere_etape_flux(int32_t flx_id) {
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "ACTFLUX") || r.col(1, "AFX_ID") ||
      r.where(1, SQL_OP_EGAL, "FLX_ID", flx_id) || r.where(1, SQL_OP_EGAL, "AFX_ACTIF", 1) ||
      r.order(1, "AFX_NUM", 1))
    return -1;
  const int rc = r.exec();
  if (rc == 1) log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  int a = -1;
  if (rc != 0 || r.lit(1, a)) return -1;
  return a;
}

}  // namespace

std::string libelle_flux(int32_t flx_id) {
  std::string v;
  return lit_valeur("FLUX", 1, "FLX_LIBEL", {{"FLX_ID", flx_id}}, v) == 0 ? v : "commun";
}

std::string nom_type_document(int32_t for_id) {
  std::string v;
  return lit_valeur("FORMAT,TYPE_DOC", 2, "TDOC_NOM", {{"FOR_ID", for_id}}, v, "TDOC_ID",
                    "TDOC_ID") == 0
             ? v
             : std::string();
}

std::string libelle_parametre(int32_t pny_id) {
  std::string v;
  return lit_valeur("PAR_DARU", 1, "PNY_LIBEL", {{"PNY_ID", pny_id}}, v) == 0 ? v : std::string();
}

std::string libelle_etape(int32_t afx_id) {
  std::string v;
  return lit_valeur("ACTFLUX", 1, "AFX_LIBEL", {{"AFX_ID", afx_id}}, v) == 0 ? v : std::string();
}

int32_t lit_role_type(int32_t tac_num) {
  std::string v;
  const int rc = lit_valeur("TYPE_ACT", 1, "TAC_ROLE", {{"TAC_NUM", tac_num}}, v);
  if (rc == 1) erreur_lecture(__LINE__, "Erreur Lecture", "TYPE_ACT");
  return rc == 0 ? entier(v) : -1;
}

// ---------------------------------------------------------------- texts

std::string repertoire_log() {
  // A file, not a table: read once per pass.
  static Memo<int, std::string> memo(DureeMemo::passe);
  if (const std::string* m = memo.cherche(0)) return *m;
  const std::string& cnf = etat_gestion_flux().chemin_cnf.empty() ? chemin_fichier_cnf()
                                                                   : etat_gestion_flux().chemin_cnf;
  std::string rep = lit_general(cnf, "RepLog", TAILLE_REP_LOG);
  memo.garde(0, rep);
  return rep;
}

std::string echappe_xml(const std::string& texte) {
  std::string r;
  r.reserve(texte.size());
  for (char c : texte) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&apos;"; break;
      default:
        // Control characters other than tab and line ends are not allowed
        // in an XML document.
        r += (u < 32 && c != '\t' && c != '\r' && c != '\n') ? ' ' : c;
    }
  }
  return r;
}

std::string echappe_cdata(const std::string& texte) {
  std::string r;
  r.reserve(texte.size());
  for (size_t i = 0; i < texte.size(); ++i) {
    const char c = texte[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == ']' && texte.compare(i, 3, "]]>") == 0) {
      // "]]>" would end the section: it is split across two sections.
      r += "]]]]><![CDATA[>";
      i += 2;
      continue;
    }
    r += (u < 32 && c != '\t' && c != '\r' && c != '\n') ? ' ' : c;
  }
  return r;
}

std::string detail_suivi(int32_t sui_id) {
  std::string brut;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "SUIVI") || r.col(1, "SUI_DETAIL") ||
        r.where(1, SQL_OP_EGAL, "SUI_ID", sui_id))
      return std::string();
    const int rc = r.exec();
    if (rc == 1) log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    if (rc != 0 || r.lit(1, brut)) return std::string();
  }
  brut = tronque(brut, TAILLE_DETAIL_LOG);
  // Pairs "<number>::<value>" joined by ";;": the number runs to the first
  // "::" (at least one character), the value to the next ";;" or the end.
  std::string out;
  size_t pos = 0;
  while (pos < brut.size()) {
    const size_t sep = brut.find("::", pos + 1);
    if (sep == std::string::npos) break;
    const std::string num = brut.substr(pos, sep - pos);
    size_t fin = brut.find(";;", sep + 2);
    if (fin == std::string::npos) fin = brut.size();
    std::string val = brut.substr(sep + 2, fin - sep - 2);
    for (char& c : val) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u < 32 || u == 127) c = ' ';
    }
    const std::string morceau =
        "*** " + libelle_parametre(entier(num)) + " : " + val + " ";
    if (out.size() + morceau.size() < TAILLE_DETAIL_LOG) out += morceau;
    pos = fin + 2;
  }
  return out;
}

// ---------------------------------------------------------------- writers

void ecrit_trace_fichier(const EntreeLog& e) {
  const std::string rep = repertoire_log();
  const std::string trace_s = FIC_chemin("", rep, std::to_string(e.sfic), "tmp");
  const std::string trace_e = FIC_chemin("", rep, std::to_string(e.efic), "tmp");
  const std::string log_flux = FIC_chemin("", rep, nom_log_flux(e.libelle_flux), "log");
  const char* mot = e.sui_err != 0 ? "KO" : "OK";

  if (FIC_inexistant(trace_s.c_str()) == 1 && (e.efic == 0 || e.efic == e.sfic)) {
    if (!ajoute_fichier(trace_s, "DEB : " + std::to_string(e.sfic) + "\r\n")) return;
  }
  const std::string& d = e.date;
  const std::string ligne =
      "--> " + champ(d, 6, 2) + "/" + champ(d, 4, 2) + "/" + champ(d, 0, 4) + " " +
      champ(d, 8, 2) + ":" + champ(d, 10, 2) + ":" + champ(d, 12, 2) +
      " *** FIC_ID : " + std::to_string(e.sfic) + " *** ACT_ID : " + std::to_string(e.act_id) +
      " *** ACT_LIB : " + e.libelle_etape + " *** FOR_DOC : " + e.type_document +
      " *** EMET : " + e.emetteur + " *** DEST : " + e.destinataire + " " + e.detail +
      "*** SUI_LIBEL : " + e.sui_libel + " *** SUI_ERR : " + std::to_string(e.sui_err) +
      " *** RESULTAT : " + mot + "\r\n";
  if (e.efic != 0 && e.efic != e.sfic) {
    // The trace follows the file when a step gives it a new id.
    if (!ajoute_fichier(trace_e, ligne)) return;
    FIC_deplace(trace_e.c_str(), trace_s.c_str());
  } else if (!ajoute_fichier(trace_s, ligne)) {
    return;
  }

  const bool fin = e.sui_err != 0 || e.sfic == 0 ||
                   (e.sui_type < 5 && e.afx_id == derniere_etape_flux(e.flx_id));
  if (!fin) return;
  if (!ajoute_fichier(trace_s, "FIN : " + std::to_string(e.sfic) + " : " + mot + "\r\n")) return;
  // The trace is removed only once it is in the flux log.
  if (FIC_copie(trace_s.c_str(), log_flux.c_str(), 'A') == 0) vide_repertoire(trace_s.c_str());
}

void ecrit_log_xml(const EntreeLog& e) {
  const std::string rep = repertoire_log();
  const std::string log_xml = FIC_chemin("", rep, "log", "xml");
  const std::string attente = FIC_chemin("", rep, "log.temp.", "xml");
  const std::string& d = e.date;
  const std::string entree =
      "<LOG><EFIC>" + std::to_string(e.efic != 0 ? e.efic : e.sfic) + "</EFIC>\r\n" +
      "<SFIC>" + std::to_string(e.sfic) + "</SFIC>\r\n" +
      "<DATE>" + champ(d, 6, 2) + "/" + champ(d, 4, 2) + "/" + champ(d, 0, 4) + " " +
      champ(d, 8, 2) + ":" + champ(d, 10, 2) + ":" + champ(d, 12, 2) + "</DATE>\r\n" +
      "<ACT_ID>" + std::to_string(e.act_id) + "</ACT_ID>\r\n" +
      "<LIB_ACT>" + echappe_xml(e.libelle_etape) + "</LIB_ACT>\r\n" +
      "<FLX>" + std::to_string(e.flx_id) + "</FLX>\r\n" +
      "<NOMFLX>" + echappe_xml(e.libelle_flux) + "</NOMFLX>\r\n" +
      "<FOR><![CDATA[" + echappe_cdata(e.type_document) + "]]></FOR>\r\n" +
      "<SUI_LIBEL>" + echappe_xml(e.sui_libel) + "</SUI_LIBEL>\r\n" +
      "<EMET>" + echappe_xml(e.emetteur) + "</EMET>\r\n" +
      "<DEST>" + echappe_xml(e.destinataire) + "</DEST>\r\n" +
      "<SUI_DET><![CDATA[" + echappe_cdata(e.detail) + "]]></SUI_DET>\r\n" +
      "<SUI_ERR>" + std::to_string(e.sui_err) + "</SUI_ERR>\r\n" +
      "</LOG>\r\n";

  std::string texte;
  const bool en_attente = FIC_inexistant(attente.c_str()) == 0;
  if (en_attente && !lit_fichier(attente, texte)) {
    // Entries already waiting must go first: this one waits behind them.
    ajoute_fichier(attente, entree);
    return;
  }
  texte += entree;
  texte += FIN_LOGS;
  if ((FIC_inexistant(log_xml.c_str()) == 1 && cree_log_xml(log_xml) != 0) ||
      ecrit_fin_log_xml(log_xml, texte) != 0) {
    ajoute_fichier(attente, entree);
    return;
  }
  if (en_attente) FIC_supprime(attente.c_str());
}

void ecrit_logs_suivi(int32_t dernier) {
  ReqSql r(MODULE);
  static const char* const colonnes[] = {"SUI_ID",   "FLX_ID",  "SUI_DATE",    "FIC_ID",
                                         "ETN_ID",   "SUI_NUMERO", "SUI_LIBEL", "SUI_ERR",
                                         "FOR_ID",   "SUI_ETAT", "PAR_EMET_ID", "PAR_DEST_ID",
                                         "AFX_ID",   "SUI_TYPE", "S_ACT_ID"};
  if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "SUIVI")) return;
  for (const char* c : colonnes)
    if (r.col(1, c)) return;
  if (r.where(1, SQL_OP_SUP, "SUI_ID", dernier) || r.order(1, "SUI_ID", 0) ||
      r.order(1, "AFX_ID", 0))
    return;
  int detail = 0;
  int rc;
  while ((rc = r.exec()) == 0) {
    int sui_id = 0, flx = 0, fic = 0, etn = 0, numero = 0, err = 0, for_id = 0, etat = 0,
        emet = 0, dest = 0, afx = 0, type = 0, s_act = 0;
    std::string date, libel;
    if (r.lit(1, sui_id) || r.lit(2, flx) || r.lit_date(3, date) || r.lit(4, fic) ||
        r.lit(5, etn) || r.lit(6, numero) || r.lit(7, libel) || r.lit(8, err) ||
        r.lit(9, for_id) || r.lit(10, etat) || r.lit(11, emet) || r.lit(12, dest) ||
        r.lit(13, afx) || r.lit(14, type) || r.lit(15, s_act))
      return;
    int niveau;
    if (flx > 0) {
      niveau = niveau_log_flux(flx);
      detail = detail_log_flux(flx);
    } else {
      flx = 0;
      const int m = niveau_log_max();
      niveau = m >= 2 ? 3 : m == 1 ? 1 : 0;
    }
    if (numero <= 0 || etat == 0 || niveau == 0) continue;

    int32_t sfic = 0, efic = 0;
    if (fic >= 1 && s_act > 0) {
      fichiers_etape(afx, s_act, numero, &sfic, &efic);
    } else if (fic >= 1) {
      sfic = efic = fic;
    } else {
      sfic = efic = fic = fichier_suivi(etn, afx, numero);
    }
    bool ecrit;
    if (sfic > 0) {
      ecrit = true;
    } else if (sfic == 0 && fic > 0) {
      sfic = fic;
      ecrit = true;
    } else if (sfic < 0) {
      ecrit = err > 0;
    } else {
      ecrit = detail == 1 || err > 0;
    }
    if (!ecrit || niveau < 0) continue;

    EntreeLog e;
    e.sfic = sfic;
    e.efic = efic;
    e.libelle_flux = libelle_flux(flx);
    e.date = date;
    e.type_document = nom_type_document(for_id);
    e.sui_libel = libel;
    if (nom_partenaire(emet, e.emetteur) != 0) e.emetteur.clear();
    if (nom_partenaire(dest, e.destinataire) != 0) e.destinataire.clear();
    e.act_id = activite_etape(afx);
    e.afx_id = afx;
    e.libelle_etape = libelle_etape(afx);
    e.detail = detail_suivi(sui_id);
    e.sui_err = err;
    e.sui_type = type;
    e.flx_id = flx;
    if (niveau == 1 || niveau == 3) ecrit_trace_fichier(e);
    if (niveau == 2 || niveau == 3) ecrit_log_xml(e);
  }
  if (rc != 2) log_erreur(MODULE, __LINE__, "Erreur lecture table suivi", sql_DerniereErreur());
}

int32_t dernier_suivi() {
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "SUIVI") || r.col_max(1, "SUI_ID")) return -1;
  const int rc = r.exec();
  if (rc == 1) {
    log_erreur(MODULE, __LINE__, "Erreur Lecture", sql_DerniereErreur());
    return -1;
  }
  int v = 0;
  if (rc != 0 || r.lit(1, v)) return -1;
  if (v <= 0) {
    erreur_lecture(__LINE__, "Erreur Lecture", "Table Suivi");
    return -1;
  }
  return v;
}

// ---------------------------------------------------------------- periodic commands

int maj_date_commande(int32_t cmd_id, const std::string& horodate) {
  ReqSql r(MODULE);
  return r.prepare(SQL_UPDATE, 0, 0, 0, "PAR_CMD_LOG") || r.val_date("CMD_DATE", horodate.c_str()) ||
                 r.where(1, SQL_OP_EGAL, "CMD_ID", cmd_id) || r.execute()
             ? -1
             : 0;
}

namespace {

struct Commande {
  int id = 0, intervalle = 0;
  std::string cmd, date;
};

// The commands read, kept while the configuration stamp stays (CMD_DATE
// included: a run writes it, which moves the stamp).
struct CommandesLues {
  bool lues = false;
  int64_t version = -1;
  int64_t prochaine = 0;  // earliest time one falls due, seconds
  std::vector<Commande> liste;
};

CommandesLues& commandes_lues() {
  static CommandesLues c;
  return c;
}

// Reads the active commands. false when they cannot be read.
bool lit_commandes(std::vector<Commande>& commandes) {
  commandes.clear();
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "PAR_CMD_LOG") || r.col(1, "CMD_ID") ||
      r.col(1, "CMD_INTERVAL") || r.col(1, "CMD") || r.col(1, "CMD_DATE") ||
      r.where(1, SQL_OP_EGAL, "CMD_ETAT", 1) || r.order(1, "CMD_ID", 0))
    return false;
  int rc;
  while ((rc = r.exec()) == 0) {
    Commande c;
    if (r.lit(1, c.id) || r.lit(2, c.intervalle) || r.lit(3, c.cmd) || r.lit_date(4, c.date))
      return false;
    commandes.push_back(std::move(c));
  }
  if (rc != 2) {
    log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    return false;
  }
  return true;
}

// The last run of a command's grid, in seconds; false when it has no
// schedule (a negative interval, no command, a date that is no date).
bool date_commande(const Commande& c, int64_t& date) {
  return c.intervalle > 0 && !c.cmd.empty() && !c.date.empty() && DATE_secondes(c.date.c_str(), &date) == 0;
}

}  // namespace

void commandes_periodiques() {
  int64_t maintenant = 0;
  CommandesLues& lues = commandes_lues();
  // Inside a pass, the commands kept serve while the stamp stays and none
  // falls due: the table is read only then.
  const int64_t version = memo_actif() ? memo_version() : -1;
  if (version >= 0 && lues.lues && lues.version == version && DATE_secondes_maintenant(&maintenant) == 0 &&
      maintenant <= lues.prochaine)
    return;
  lues.lues = false;
  std::vector<Commande> commandes;
  if (!lit_commandes(commandes)) return;
  if (DATE_secondes_maintenant(&maintenant) != 0) return;
  lues.liste = commandes;
  lues.version = version;
  lues.prochaine = INT64_MAX;
  for (const Commande& c : commandes) {
    int64_t date = 0;
    if (date_commande(c, date)) lues.prochaine = std::min(lues.prochaine, date + static_cast<int64_t>(c.intervalle) * 60);
  }
  lues.lues = version >= 0;
  for (const Commande& c : commandes) {
    int64_t date = 0;
    if (!date_commande(c, date)) continue;
    const int64_t intervalle = static_cast<int64_t>(c.intervalle) * 60;
    if (maintenant <= date + intervalle) continue;
    // A run writes CMD_DATE: the commands are read again at the next pass.
    lues.lues = false;
    std::string erreur;
    int statut = 0;
    if (CMD_execute(tronque(c.cmd, TAILLE_COMMANDE).c_str(), 2, "", 0, erreur, &statut) != 0)
      return;
    if (statut != CMD_TERMINE)
      log_cle(MODULE, __LINE__, "Err_NMF_CommandePeriodique", erreur.empty() ? c.cmd : erreur);
    // The schedule keeps its grid: the last run of the grid before now.
    const int64_t n = (maintenant - date - 1) / intervalle;
    if (maj_date_commande(c.id, DATE_de_secondes(date + n * intervalle)) != 0) return;
  }
}

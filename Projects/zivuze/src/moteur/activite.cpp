// Activity types and dispatch of the handlers.
#include "activite.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "macro.h"
#include "moteur.h"
#include "reveil_moteur.h"
#include "service.h"
#include "sql.h"
#include "tcp.h"
#include "vavivov.h"



namespace {

constexpr const char* MODULE = "activite";

void log_cle(int ligne, const char* cle, const char* detail) {
  log_erreur(MODULE, ligne, TexteLocal(cle), detail);
}

// ------------------------------------------------------------ placeholders

// Types whose module is not part of this build: the handler says so once per
// engine run and leaves the rows pending for an engine that has the module.
std::array<bool, NB_TYPES_ACTIVITE + 1> g_indisponible_signale{};

int signale_indisponible(int tac_num) {
  if (!g_indisponible_signale[tac_num]) {
    g_indisponible_signale[tac_num] = true;
    log_cle(__LINE__, "Err_Act_NonDisponible", nom_activite(tac_num));
  }
  return 0;
}

template <int N>
int non_disponible(int) {
  return signale_indisponible(N);
}

template <int... I>
constexpr std::array<FonctionActivite, sizeof...(I)> table_non_disponibles(
    std::integer_sequence<int, I...>) {
  return {&non_disponible<I + 1>...};
}

// Placeholder of type n at position n - 1.
constexpr std::array<FonctionActivite, NB_TYPES_ACTIVITE> g_non_disponibles =
    table_non_disponibles(std::make_integer_sequence<int, NB_TYPES_ACTIVITE>{});

// The handler a type gets in this build.
FonctionActivite fonction_integree(int tac_num) {
  switch (tac_num) {
    case TAC_DGRGEN:
    case TAC_GRPGEN:
    case TAC_INFORM:
    case TAC_VALID:
    case TAC_COLEPOP3:
    case TAC_PRESESMTP:
      return fct_nulle;
    case TAC_SPECIF:
      return entree_SPECIF;
    case TAC_COLFIC:
      return entree_COLFIC;
    case TAC_PRESFIC:
      return entree_PRESFIC;
    case TAC_PRETRAIT:
      return entree_PRETRAIT;
    case TAC_POSTTRAIT:
      return entree_POSTTRAIT;
    case TAC_DEPINT:
      return entree_DEPINT;
    case TAC_COLINT:
      return entree_COLINT;
    case TAC_RAPPROCH:
      return entree_RAPPROCH;
    case TAC_FORMULAIRE:
      return entree_FORMULAIRE;
    case TAC_COLFTP:
      return entree_COLFTP;
    case TAC_PRESFTP:
      return entree_PRESFTP;
    case TAC_COLHTTP:
      return entree_COLHTTP;
    case TAC_PRESHTTP:
      return entree_PRESHTTP;
    case TAC_APPELWS:
      return entree_APPELWS;
    case TAC_TRAD:
      return entree_TRAD;
    case TAC_CONTROL:
      return entree_CONTROL;
    case TAC_SIGNNUM:
      return entree_SIGNNUM;
    case TAC_COLSMIME:
      return entree_COLSMIME;
    case TAC_PRESSMIME:
      return entree_PRESSMIME;
    case TAC_COLAS1:
      return entree_COLAS1;
    case TAC_PRESAS1:
      return entree_PRESAS1;
    case TAC_COLAS2:
      return entree_COLAS2;
    case TAC_PRESAS2:
      return entree_PRESAS2;
    case TAC_DGREDI:
      return entree_DGREDI;
    case TAC_GRPEDI:
      return entree_GRPEDI;
    case TAC_DGRAPP:
      return entree_DGRAPP;
    case TAC_GRPAPP:
      return entree_GRPAPP;
    case TAC_CERTIF:
      return entree_CERTIF;
    case TAC_DEMATPDF:
      return entree_DEMATPDF;
    case TAC_COLPOP3:
      return entree_COLPOP3;
    case TAC_PRESSMTP:
      return entree_PRESSMTP;
    case TAC_COLFSE:
      return entree_COLFSE;
    case TAC_PRESFSE:
      return entree_PRESFSE;
    case TAC_DEMAT:
      return entree_DEMAT;
    case TAC_COLZAVODEVID:
      return entree_COLZAVODEVID;
    case TAC_DEPZAVODEVID:
      return entree_DEPZAVODEVID;
    case TAC_COLPESIT:
      return entree_COLPESIT;
    case TAC_COLHELIOSPESIT:
      return entree_COLHELIOSPESIT;
    case TAC_PRESPESIT:
      return entree_PRESPESIT;
    case TAC_PRESHELIOSPESIT:
      return entree_PRESHELIOSPESIT;
    case TAC_COLET5:
      return entree_COLET5;
    case TAC_PRESET5:
      return entree_PRESET5;
    case TAC_COLFPESIT:
      return entree_COLFPESIT;
    case TAC_PRESFPESIT:
      return entree_PRESFPESIT;
    case TAC_COLEBX:
      return entree_COLEBX;
    case TAC_COLEBXTS:
      return entree_COLEBXTS;
    case TAC_PRESEBX:
      return entree_PRESEBX;
    case TAC_PRESEBXTS:
      return entree_PRESEBXTS;
    case TAC_SIGNEEBXTS:
      return entree_SIGNEEBXTS;
    case TAC_SIGNEET5:
      return entree_SIGNEET5;
    case TAC_COLP7:
      return entree_COLP7;
    case TAC_PRESP7:
      return entree_PRESP7;
    case TAC_PRESFAX:
      return entree_PRESFAX;
    case TAC_COLET3:
      return entree_COLET3;
    case TAC_PRESET3:
      return entree_PRESET3;
    case TAC_COLXMO:
      return entree_COLXMO;
    case TAC_PRESXMO:
      return entree_PRESXMO;
    default:
      return g_non_disponibles[tac_num - 1];
  }
}

// ------------------------------------------------------------ activity list

constexpr int TAILLE_LISTE = NB_MAX_ACTIVITES + 1;  // with the end record

struct EtatActivites {
  std::array<EntreeActivite, TAILLE_LISTE> liste{};
  int nb = 0;
  int courant = 0;
  // Configuration stamp read before the list's last load; -1 none.
  int64_t version = -1;
  // Warnings given once per engine run, not once per cycle.
  std::set<int> types_hors_table_signales;  // ACT_ID of activities with a bad type
  std::set<std::string> lignes_hors_table_signalees;  // input rows of such activities
  bool trop_signale = false;
};

EtatActivites& etat() {
  static EtatActivites e;
  return e;
}

void termine_liste(EtatActivites& e) {
  e.liste[e.nb] = EntreeActivite{0, 0, 0, 0, nullptr};
  e.courant = 0;
}

bool hors_table(int tac_num) { return tac_num < 1 || tac_num > NB_TYPES_ACTIVITE; }

// Before every handler call: no TLS left on from the previous handler, and
// the work directory current.
// One activity call, its rows committed in batches. A step that acts
// outside commits row by row: a collector (role 1) gives up its source once
// the row is committed, a sending step (role 5) sends, a specific command
// or a web-service call reaches another system; a batch undone by a crash
// would do all of that again for each of its rows. The directory collector
// holds its sources until the batch's commit and gives them up after it;
// the directory deposit commits what it is about to place before it places
// it, and a run cut after that looks at what was done.
int appelle_handler(FonctionActivite f, int num_proc, const EntreeActivite& a) {
  if ((a.tac_role == 1 && a.tac_num != TAC_COLFIC) || (a.tac_role == 5 && a.tac_num != TAC_PRESFIC) ||
      a.tac_num == TAC_SPECIF || a.tac_num == TAC_APPELWS)
    return f(num_proc);
  // The deposit's rows are each behind a savepoint: what a run that ends a
  // recorded row did outside the database (a work file removed) may not be
  // undone with a later row's failure.
  return appelle_en_lot([&] { return f(num_proc); }, a.tac_num == TAC_PRESFIC);
}

int appelle(FonctionActivite f, int num_proc) {
  if (!f) return 0;
  const EntreeActivite& a = activite_courante();
  oublie_refus_compteur();
  const int r = appelle_handler(f, num_proc, a);
  // A deadlock (a counter's take among them) rolled the row's transaction
  // back: its row is pending as it was and runs again at the next cycle,
  // as it would after the engine's restart, without stopping the engine.
  if (r >= 0 || sql_SessionPerdue() || !(refus_compteur() || sql_Interblocage())) return r;
  sql_AnnuleTransaction();
  log_cle(__LINE__, "Err_Act_Interblocage", nom_activite(a.tac_num));
  return 0;
}

void prepare_appel() {
  param_ssl.ssl = 0;
  SYS_change_rep(config_rep_tmp().c_str());
}

// Table names come from the database's own listing; anything but a plain
// name is left out of the statements.
bool nom_table_simple(const std::string& nom) {
  if (nom.empty() || nom.size() > 64) return false;
  for (char c : nom)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// Type of an input table name "E_<type>", 0 when the name is no type's.
int type_de_table(const std::string& table) {
  if (table.size() < 3 || (table[0] != 'E' && table[0] != 'e') || table[1] != '_') return 0;
  const std::string nom = table.substr(2);
  for (const TypeActivite* t = types_activite; t->tac_num != 0; ++t)
    if (nom == t->nom) return t->tac_num;
  return 0;
}

int entier(const std::string& texte, int* valeur) {
  if (texte.empty()) return -1;
  errno = 0;
  char* fin = nullptr;
  const long n = std::strtol(texte.c_str(), &fin, 10);
  if (errno != 0 || !fin || *fin != '\0' || n < -0x7fffffffL || n > 0x7fffffffL) return -1;
  *valeur = static_cast<int>(n);
  return 0;
}

// Types whose handler does nothing but walk its pending input rows: with
// none, a call would only read an empty table. Others also work on tables
// of their own (signatures waiting, return-delay checks...) and are called
// at every cycle.
bool lit_seulement_ses_lignes(int tac_num) {
  switch (tac_num) {
    case TAC_COLFIC:
    case TAC_PRESFIC:
    case TAC_PRETRAIT:
    case TAC_POSTTRAIT:
    case TAC_SPECIF:
    case TAC_COLINT:
    case TAC_SIGNNUM:
    case TAC_CONTROL:
    case TAC_CERTIF:
    case TAC_DGRAPP:
    case TAC_DEMAT:
    case TAC_COLFTP:
    case TAC_PRESFTP:
    case TAC_APPELWS:
    case TAC_PRESFSE:
    case TAC_COLZAVODEVID:
    case TAC_DEPZAVODEVID:
      return true;
    default:
      return false;
  }
}

// Whether load smoothing lists and claims the rows of a type. A pass lists
// the oldest pending rows first, so rows that stay pending after their
// handler ran would come back first in every pass and hide all the others
// for good. Left out: types without a handler in this build (their rows wait
// for an engine that has one) and types of the empty handler (it never ends
// a row).
bool lissage_utile(int tac_num) {
  return activite_disponible(tac_num) && fonctions_activite[tac_num - 1].fonction != &fct_nulle;
}

struct LigneLissage {
  std::string table;
  int e_id = 0;
  int tac_num = 0;
  int e_numproc = 0;
};

}  // namespace

// ------------------------------------------------------------ handler table

EntreeFonction fonctions_activite[NB_TYPES_ACTIVITE + 1] = {};

namespace {
// Fills the handler table before main (and again on reset).
void remplit_fonctions() {
  for (int n = 1; n <= NB_TYPES_ACTIVITE; ++n) fonctions_activite[n - 1] = {n, fonction_integree(n)};
  fonctions_activite[NB_TYPES_ACTIVITE] = {0, nullptr};
}
const bool g_table_remplie = (remplit_fonctions(), true);
}  // namespace

int fct_nulle(int) { return 0; }

int activite_disponible(int tac_num) {
  if (hors_table(tac_num)) return 0;
  const FonctionActivite f = fonctions_activite[tac_num - 1].fonction;
  return f != nullptr && f != g_non_disponibles[tac_num - 1] ? 1 : 0;
}

FonctionActivite fonction_non_disponible(int tac_num) {
  return hors_table(tac_num) ? nullptr : g_non_disponibles[tac_num - 1];
}

FonctionActivite remplace_fonction_activite(int tac_num, FonctionActivite fonction) {
  if (hors_table(tac_num)) return nullptr;
  const FonctionActivite avant = fonctions_activite[tac_num - 1].fonction;
  fonctions_activite[tac_num - 1].fonction = fonction;
  // Records already loaded call the new handler too.
  EtatActivites& e = etat();
  for (int i = 0; i < e.nb; ++i)
    if (e.liste[i].tac_num == tac_num) e.liste[i].fonction = fonction;
  return avant;
}

// ------------------------------------------------------------ activity list

int nb_activites() { return etat().nb; }

std::vector<std::string> tables_entree_chargees() {
  EtatActivites& e = etat();
  std::vector<std::string> tables;
  std::set<int> vus;
  for (int i = 0; i < e.nb; ++i) {
    const int tac = e.liste[i].tac_num;
    if (!vus.insert(tac).second || !lissage_utile(tac)) continue;
    const std::string nom = nom_activite(tac);
    if (!nom.empty()) tables.push_back("E_" + nom);
  }
  return tables;
}

const EntreeActivite& activite_courante() {
  EtatActivites& e = etat();
  return e.liste[e.courant <= e.nb ? e.courant : e.nb];
}

int charge_activites_version(int num_proc, int64_t version) {
  EtatActivites& e = etat();
  if (version >= 0 && version == e.version) {
    e.courant = 0;
    return e.nb;
  }
  const int nb = charge_activites(num_proc);
  if (nb >= 0) e.version = version;
  return nb;
}

int charge_activites(int) {
  EtatActivites& e = etat();
  e.version = -1;
  e.nb = 0;
  termine_liste(e);

  int slot = 0;
  if (sql_PrepaReq(SQL_SELECT, 1, 0, 0, "ACTIVITE,TYPE_ACT", &slot) != 0) {
    log_cle(__LINE__, "Err_Sql_PrepaReq", sql_DerniereErreur());
    return -1;
  }
  if (sql_ColSelect(slot, 1, "ACT_ID") != 0 || sql_ColSelect(slot, 1, "TAC_NUM") != 0 ||
      sql_ColSelect(slot, 2, "TAC_ROLE") != 0 || sql_ColSelect(slot, 2, "TAC_FLAG") != 0) {
    log_cle(__LINE__, "Err_Sql_ColSelect", sql_DerniereErreur());
    sql_LibereReq(slot);
    return -1;
  }
  if (sql_Jointure(slot, 1, "TAC_NUM", 2, "TAC_NUM") != 0) {
    log_cle(__LINE__, "Err_Sql_Jointure", sql_DerniereErreur());
    sql_LibereReq(slot);
    return -1;
  }

  int en_trop = 0;
  for (;;) {
    const int rc = sql_ExecPrepa(slot);
    if (rc == 2) break;
    if (rc != 0) {
      log_cle(__LINE__, "Err_Act_Liste", sql_DerniereErreur());
      sql_LibereReq(slot);
      e.nb = 0;
      termine_liste(e);
      return -1;
    }
    EntreeActivite a{};
    if (sql_LitInt(slot, 1, &a.act_id) != 0 || sql_LitInt(slot, 2, &a.tac_num) != 0 ||
        sql_LitInt(slot, 3, &a.tac_role) != 0 || sql_LitInt(slot, 4, &a.tac_flag) != 0) {
      log_cle(__LINE__, "Err_Sql_Lecture", sql_DerniereErreur());
      sql_LibereReq(slot);
      e.nb = 0;
      termine_liste(e);
      return -1;
    }
    if (hors_table(a.tac_num)) {
      // No handler for such a type: skipped, said once per activity.
      if (e.types_hors_table_signales.insert(a.act_id).second) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "act_id=%d tac_num=%d", a.act_id, a.tac_num);
        log_cle(__LINE__, "Err_Act_Type", detail);
      }
      continue;
    }
    if (e.nb >= NB_MAX_ACTIVITES) {
      ++en_trop;
      continue;
    }
    a.fonction = fonctions_activite[a.tac_num - 1].fonction;
    e.liste[e.nb++] = a;
  }
  termine_liste(e);
  if (en_trop > 0 && !e.trop_signale) {
    e.trop_signale = true;
    char detail[64];
    std::snprintf(detail, sizeof detail, "%d / %d", en_trop, NB_MAX_ACTIVITES);
    log_cle(__LINE__, "Err_Act_TropActivites", detail);
  }
  return e.nb;
}

int lance_activite_suivante(int num_proc, int& fin) {
  EtatActivites& e = etat();
  fin = 0;
  prepare_appel();
  if (e.courant >= e.nb) {
    e.courant = 0;
    fin = 1;
    return 0;
  }
  const FonctionActivite f = e.liste[e.courant].fonction;
  // A handler whose table the cycle's start found without a pending row
  // would only read it: a row that came since wakes the sleep that follows.
  const int tac = e.liste[e.courant].tac_num;
  const bool vide = lit_seulement_ses_lignes(tac) && table_sans_travail("E_" + std::string(nom_activite(tac)));
  const int resultat = vide ? 0 : appelle(f, num_proc);
  ++e.courant;
  if (e.courant >= e.nb) {
    e.courant = 0;
    fin = 1;
  }
  return resultat;
}

// ------------------------------------------------------------ load smoothing

std::string texte_tables_lissage(int type_base) {
  switch (type_base) {
    case SQL_BASE_MYSQL:
      return "show tables like \"E\\_%\";";
    case SQL_BASE_MSSQL:
      return "select [name] from sysobjects where xtype = 'U' and [name] like 'E[_]%'";
    case SQL_BASE_ORACLE:
      return "select table_name from user_tables where table_name like 'E!_%' escape '!'";
    default:
      return {};
  }
}

std::string texte_requete_lissage(int type_base, const std::vector<std::string>& tables,
                                  int num_proc, int nb_lignes) {
  if (type_base != SQL_BASE_MYSQL && type_base != SQL_BASE_MSSQL && type_base != SQL_BASE_ORACLE)
    return {};
  const char quote = type_base == SQL_BASE_MYSQL ? '"' : '\'';
  const std::string num = std::to_string(num_proc);
  std::string q;
  q.reserve(64 + tables.size() * 256);
  if (type_base == SQL_BASE_MSSQL) q += "WITH T AS ( ";
  if (type_base == SQL_BASE_ORACLE) q += "select * from (";
  bool premier = true;
  for (const std::string& t : tables) {
    if (!premier) q += " UNION ";
    premier = false;
    q += "(SELECT ";
    q += quote;
    q += t;
    q += quote;
    q += " AS TABLE_NAME, E_ID, TAC_NUM, E_NUMPROC, E_DATECREAT FROM ";
    q += t;
    q += " JOIN ACTFLUX on ACTFLUX.AFX_ID=";
    q += t;
    q += ".AFX_ID JOIN ACTIVITE on ACTFLUX.ACT_ID=ACTIVITE.ACT_ID WHERE E_ETATTRAIT=0 AND E_NUMPROC IN (";
    q += num;
    q += ",0)";
    // A form row stays pending once it has its document (the user ends it
    // outside the engine): only rows still without one wait for the engine.
    if (t == "E_FORMULAIRE") q += " AND E_FORMULAIRE.FIC_ID IS NULL";
    q += ")";
  }
  const std::string nb = std::to_string(nb_lignes);
  switch (type_base) {
    case SQL_BASE_MYSQL:
      q += " ORDER BY E_DATECREAT LIMIT " + nb + "; ";
      break;
    case SQL_BASE_MSSQL:
      q += " ) SELECT TOP " + nb + " TABLE_NAME, E_ID, TAC_NUM, E_NUMPROC, E_DATECREAT FROM T ORDER BY E_DATECREAT";
      break;
    default:
      // Oracle refuses a statement that ends with ';'.
      q += " ORDER BY E_DATECREAT) where rownum <= " + nb;
      break;
  }
  return q;
}

std::string texte_reservation(int type_base, const std::string& table, int e_id, int num_proc) {
  if (type_base != SQL_BASE_MYSQL && type_base != SQL_BASE_MSSQL && type_base != SQL_BASE_ORACLE)
    return {};
  std::string q = "UPDATE " + table + " SET E_NUMPROC=" + std::to_string(num_proc) +
                  " WHERE E_ID=" + std::to_string(e_id) + " AND E_ETATTRAIT=0 AND E_NUMPROC=0";
  if (type_base != SQL_BASE_ORACLE) q += ";";
  return q;
}

int lissage_charge(int num_proc, int& fin) {
  EtatActivites& e = etat();
  fin = 0;
  const int type = sql_TypeBase();

  // 1. The input tables present in the database. Those of types whose rows
  // no handler of this build ends are left out (see lissage_utile).
  int rc = sql_ExecReq(SQL_SLOT_BRUT_1, texte_tables_lissage(type));
  if (rc != 0) {
    log_cle(__LINE__, "Err_Sql_ExecReq", sql_ErreurBase());
    return -1;
  }
  std::vector<std::string> tables;
  for (;;) {
    rc = sql_Suivant(SQL_SLOT_BRUT_1);
    if (rc == SQL_FIN) break;
    std::string nom;
    if (rc != 0 || sql_LitColonne(SQL_SLOT_BRUT_1, 1, nom) != 0) {
      log_cle(__LINE__, "Err_Sql_Lecture", sql_ErreurBase());
      sql_FermeReq(SQL_SLOT_BRUT_1);
      return -1;
    }
    if (!nom_table_simple(nom)) continue;
    const int tac = type_de_table(nom);
    if (tac != 0 && !lissage_utile(tac)) continue;
    tables.push_back(std::move(nom));
  }
  sql_FermeReq(SQL_SLOT_BRUT_1);

  // 2. The oldest pending rows of this engine or of none. They are read
  // before any handler runs, so that the handlers' own statements cannot
  // end this result on databases that share one connection's result.
  std::vector<LigneLissage> lignes;
  if (!tables.empty()) {
    rc = sql_ExecReq(SQL_SLOT_BRUT_1, texte_requete_lissage(type, tables, num_proc, nb_activites_cycle()));
    if (rc != 0) {
      log_cle(__LINE__, "Err_Sql_ExecReq", sql_ErreurBase());
      return -1;
    }
    for (;;) {
      rc = sql_Suivant(SQL_SLOT_BRUT_1);
      if (rc == SQL_FIN) break;
      LigneLissage l;
      std::string e_id, tac, numproc;
      if (rc != 0 || sql_LitColonne(SQL_SLOT_BRUT_1, 1, l.table) != 0 ||
          sql_LitColonne(SQL_SLOT_BRUT_1, 2, e_id) != 0 ||
          sql_LitColonne(SQL_SLOT_BRUT_1, 3, tac) != 0 ||
          sql_LitColonne(SQL_SLOT_BRUT_1, 4, numproc) != 0) {
        log_cle(__LINE__, "Err_Sql_Lecture", sql_ErreurBase());
        sql_FermeReq(SQL_SLOT_BRUT_1);
        return -1;
      }
      // TAC_NUM comes from ACTIVITE and may be NULL or anything.
      if (entier(e_id, &l.e_id) != 0 || entier(numproc, &l.e_numproc) != 0 ||
          entier(tac, &l.tac_num) != 0)
        l.tac_num = 0;
      lignes.push_back(std::move(l));
    }
    sql_FermeReq(SQL_SLOT_BRUT_1);
  }

  // 3. Run them, claiming first the rows that no engine owns yet.
  int total = 0;
  for (const LigneLissage& l : lignes) {
    // No row is claimed once a stop is asked: it stays for the next run.
    if (arret_signale()) break;
    prepare_appel();
    int i = 0;
    while (i < e.nb && e.liste[i].tac_num != l.tac_num) ++i;
    e.courant = i;
    if (!lissage_utile(l.tac_num)) {
      if (hors_table(l.tac_num)) {
        const std::string detail = l.table + " e_id=" + std::to_string(l.e_id);
        if (e.lignes_hors_table_signalees.insert(detail).second)
          log_cle(__LINE__, "Err_Act_Type", detail.c_str());
      } else if (!activite_disponible(l.tac_num)) {
        signale_indisponible(l.tac_num);
      }
      continue;
    }
    if (!nom_table_simple(l.table)) continue;
    if (l.e_numproc == 0) {
      const std::string reservation = texte_reservation(type, l.table, l.e_id, num_proc);
      if (sql_ExecReq(SQL_SLOT_BRUT_2, reservation) != 0) {
        log_cle(__LINE__, "Err_Sql_ExecReq", sql_ErreurBase());
        return -1;
      }
      const int64_t changees = sql_NbLignesModifiees();
      sql_FermeReq(SQL_SLOT_BRUT_2);
      // Another engine changed it first: not ours to run.
      if (changees != 1) continue;
    }
    const int r = appelle(fonctions_activite[l.tac_num - 1].fonction, num_proc);
    if (r < 0) return r;
    total += r;
  }
  e.courant = 0;
  fin = 1;
  return total;
}

void reset_activites() {
  EtatActivites& e = etat();
  e.nb = 0;
  e.version = -1;
  termine_liste(e);
  e.types_hors_table_signales.clear();
  e.lignes_hors_table_signalees.clear();
  e.trop_signale = false;
  g_indisponible_signale.fill(false);
  remplit_fonctions();
}

// Work orders: the activity input rows (E_<type name>) that the orchestrator
// writes for the engines, the work-order record its callers fill, the
// parameter columns computed from the step, its parameter set and the
// partners' addresses and identifiers, the parameter text of the tracking
// rows, and the expansion of the parameter macros that only the
// orchestrator can resolve.
//
// One work order is built at a time: init_entree, the setters, cree_entree,
// then detail_parametres_entree for the tracking row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Limits of the record: parameters of one work order, characters of a
// parameter's name and value, characters of the parameter text.
inline constexpr int NB_MAX_PARAMETRES_ENTREE = 100;
inline constexpr size_t TAILLE_NOM_PARAMETRE = 30;
inline constexpr size_t TAILLE_VALEUR_PARAMETRE = 1024;
inline constexpr size_t TAILLE_DETAIL_PARAMETRES = 1024;
// Longest table name of a work order ("E_" and the type's name).
inline constexpr size_t TAILLE_TABLE_ENTREE = 19;

struct ParametreEntree {
  std::string nom;      // PAR_DARU.PNY_NOM
  std::string valeur;   // at most 1024 characters
  int32_t longueur = 0; // PNY_LONGUEUR
  int32_t type = 0;     // PNY_TYPE
  int32_t pny_id = 0;   // PNY_ID
  int32_t affic = 0;    // PNY_AFFIC: 0 hidden, 1 shown when not empty, else shown
  std::string affiche;  // the value as shown in tracking rows, when it differs
};

struct EntreeCourante {
  int32_t clt_id = 0;
  int32_t afx_id = 0;
  int32_t for_id = 0;
  int32_t par_emet_id = 0;
  int32_t par_dest_id = 0;
  int32_t e_numproc = 0;
  int32_t e_typnum = 0;
  int32_t e_numero = 0;
  int32_t e_trace = 0;
  int32_t e_test = 0;
  int32_t fic_id = 0;
  std::string table;
  std::vector<ParametreEntree> parametres;  // NB_MAX_PARAMETRES_ENTREE at most
};

// Empties the record.
void init_entree();
// Setters of the record.
void entree_clt_id(int32_t v);
void entree_afx_id(int32_t v);
void entree_for_id(int32_t v);
void entree_par_emet_id(int32_t v);
void entree_par_dest_id(int32_t v);
void entree_e_numproc(int32_t v);
void entree_e_typnum(int32_t v);
void entree_e_numero(int32_t v);
void entree_e_trace(int32_t v);
void entree_e_test(int32_t v);
void entree_fic_id(int32_t v);
// The record being built.
const EntreeCourante& entree_courante();

// Writes the work order of the record into the input table of the type,
// with the parameters of the step and of the parameter set pge_id (0 or
// negative: none); *e_id gets the new E_ID. 0 or -1 (nothing written).
int cree_entree(int32_t tac_num, int32_t pge_id, int32_t* e_id);
// Wakes the engines that work orders were written for since the last call
// (their number's box on this host; orders for any engine wake none), so
// that they need not wait for their next check. Called once the orders are
// committed; a wake for orders rolled back since only makes a check early.
void reveille_moteurs();
// Fills the parameter table: the set's values, then the step's values
// (macros expanded, cut to PNY_LONGUEUR); a parameter named by both keeps
// the step's value; then the partner addresses and identifiers. 0 or -1.
int parametres_entree(int32_t tac_num, int32_t pge_id);
// Parameter text of the record: "%d::%s" items joined by ";;", at most
// 1024 characters, hidden and empty show-when-filled parameters left out.
void detail_parametres_entree(std::string& out);

// ---------------------------------------------------------------- macros

// Expands the #{...} macros of a raw value into out, which holds at most
// taille - 1 characters. Deferred macros (dates, counters, partner by
// identifier, file names, scripts) are written back unchanged for the
// engine. -1 only when a macro could not be resolved because of a database
// failure.
int remplace_macros_entree(std::string& out, const std::string& brut, size_t taille);
// The same for a parameter: with commande set (the step's command, E_CMD)
// every value from outside is written as data for the engine, which runs
// the text: in a command line as a value macro (macro_valeur, handed to the
// command through its environment only), in a script line quoted for where
// it stands (LigneCommande). A value nested in a macro the engine expands
// as text (#{DATECOUR,#{EMET}}) must stay the same read again as code, else
// the command is written #{VALEUR_REFUSEE}, which the engine refuses. The
// limit counts the characters the engine will show, values as they are and
// "#{#}" escapes as "#"; visible (when given) gets that text, shown in the
// tracking rows.
// With chemin (a parameter that names a file on the engine's machine, see
// parametre_chemin) the '/' of every value from outside is marked, and so
// is where each such value begins (MARQUE_VALEUR_EXTERIEURE).
int remplace_macros_entree(std::string& out, const std::string& brut, size_t taille, bool commande,
                           std::string* visible, bool chemin = false);
// Written before a value from outside in such a parameter; the engine's
// macro expansion turns it into nothing.
inline constexpr const char* MARQUE_VALEUR_EXTERIEURE = "#{|}";
// A value taken from files or partners, made safe to put into a work order:
// each "#" becomes "#{#}", which the engine's macro expansion turns back
// into "#", so the value is never read as a macro or a script call. With
// chemin, each '/' also becomes "#{/}": the engine gives it back, and
// refuses a path in which a value from outside would be more than one name
// ('\' is a byte of a name on this system, and stays one).
std::string protege_macros(const std::string& valeur, bool chemin = false);
// True for the parameters that the engine uses as a path on its own disk:
// FICIN, FICOUT and FICRES of every step, NOMFIC of the directory deposit.
bool parametre_chemin(int32_t tac_num, const std::string& nom);
// Value of one macro name (reference, start, length). 0 or -1.
int valeur_macro_entree(const std::string& nom, std::string& out);
// A value written by an earlier step for the same numbered file: the
// parameter pny_id of step afx_id (pny_id 0: the result column colonne).
int valeur_sortie_anterieure(int32_t afx_id, int32_t pny_id, const std::string& colonne,
                             std::string& out);
// One search of valeur_sortie_anterieure: role 1 a work-order parameter, 4 a
// result output, 0 a result column (nom is then the column). 0 found, 1
// none, -1 failure.
int lit_valeur_numerotee(int32_t afx_id, int32_t tac_num, int32_t role, const std::string& nom,
                         int32_t numero, int32_t type_entree, int32_t type_cherche,
                         std::string& out);
// PART.PAR_NOM of a partner, empty when it has no row. 0 or -1.
int nom_partenaire(int32_t par_id, std::string& out);

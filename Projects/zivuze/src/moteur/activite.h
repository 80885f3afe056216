// Activity types, the handler of each type, the list of configured
// activities and the two ways a cycle calls the handlers (rotation through
// the configured activities, or load smoothing over the oldest pending
// input rows of every type).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "activites.h"  // type numbers and names, shared with the orchestrator

// Handler of an activity type: runs the pending input rows of its type
// addressed to the engine num_proc. Returns the number of rows handled
// (0 when nothing to do), or a negative value for a failure that must stop
// the engine.
using FonctionActivite = int (*)(int num_proc);

struct EntreeFonction {
  int tac_num;
  FonctionActivite fonction;
};
// Handlers of the 63 types (type n at position n - 1), ended by {0, nullptr}.
extern EntreeFonction fonctions_activite[NB_TYPES_ACTIVITE + 1];

// Replaces the handler of a type and returns the previous one (nullptr for
// a number outside 1..63, nothing changed). Used by tests to run the
// scheduler without the real channels.
FonctionActivite remplace_fonction_activite(int tac_num, FonctionActivite fonction);

// 1 when the type has a handler in this build, 0 for a type whose module is
// not built (its placeholder logs once and leaves the rows pending) or a
// number outside 1..63.
int activite_disponible(int tac_num);
// The placeholder a type has when this build holds no handler for it (the
// handler an engine without that module would run).
FonctionActivite fonction_non_disponible(int tac_num);

// The empty handler: does nothing, returns 0.
int fct_nulle(int num_proc);

// Handlers of the activity modules built so far (each in its own source).
int entree_FORMULAIRE(int num_proc);  // 61 FORMULAIRE, formulaire.cpp
int entree_SPECIF(int num_proc);      // 19 SPECIF, specif.cpp
int entree_COLFIC(int num_proc);      // 5 COLFIC, colfic.cpp
int entree_PRESFIC(int num_proc);     // 6 PRESFIC, presfic.cpp
int entree_PRETRAIT(int num_proc);    // 7 PRETRAIT, pretrait.cpp
int entree_POSTTRAIT(int num_proc);   // 8 POSTTRAIT, posttrait.cpp
int entree_DEPINT(int num_proc);      // 20 DEPINT, interne.cpp
int entree_COLINT(int num_proc);      // 22 COLINT, interne.cpp
int entree_RAPPROCH(int num_proc);    // 37 RAPPROCH, rapproch.cpp
int entree_COLFTP(int num_proc);      // 9 COLFTP, internet/colftp.cpp
int entree_PRESFTP(int num_proc);     // 10 PRESFTP, internet/presftp.cpp
int entree_COLHTTP(int num_proc);     // 45 COLHTTP, internet/colhttp.cpp
int entree_PRESHTTP(int num_proc);    // 46 PRESHTTP, internet/preshttp.cpp
int entree_APPELWS(int num_proc);     // 62 APPELWS, internet/appelws.cpp
int entree_TRAD(int num_proc);        // 17 TRAD, traduction/trad.cpp
int entree_CONTROL(int num_proc);     // 18 CONTROL, traduction/control.cpp
int entree_SIGNNUM(int num_proc);     // 55 SIGNNUM, flux/signnum.cpp
int entree_COLSMIME(int num_proc);    // 42 COLSMIME, internet/colsmime.cpp
int entree_PRESSMIME(int num_proc);   // 43 PRESSMIME, internet/pressmime.cpp
int entree_COLAS1(int num_proc);      // 49 COLAS1, internet/colas1.cpp
int entree_PRESAS1(int num_proc);     // 50 PRESAS1, internet/presas1.cpp
int entree_COLAS2(int num_proc);      // 31 COLAS2, internet/colas2.cpp
int entree_PRESAS2(int num_proc);     // 32 PRESAS2, internet/presas2.cpp
int entree_DGREDI(int num_proc);      // 11 DGREDI, traduction/dgredi.cpp
int entree_GRPEDI(int num_proc);      // 12 GRPEDI, traduction/grpedi.cpp
int entree_DGRAPP(int num_proc);      // 15 DGRAPP, traduction/dgrapp.cpp
int entree_GRPAPP(int num_proc);      // 16 GRPAPP, traduction/grpapp.cpp
int entree_CERTIF(int num_proc);      // 23 CERTIF, flux/certif.cpp
int entree_DEMATPDF(int num_proc);    // 63 DEMATPDF, traduction/dematpdf.cpp
int entree_COLPOP3(int num_proc);     // 3 COLPOP3, internet/colpop3.cpp
int entree_PRESSMTP(int num_proc);    // 4 PRESSMTP, internet/pressmtp.cpp
int entree_COLFSE(int num_proc);      // 34 COLFSE, internet/colfse.cpp
int entree_PRESFSE(int num_proc);     // 33 PRESFSE, internet/presfse.cpp
int entree_DEMAT(int num_proc);       // 27 DEMAT, traduction/demat_activite.cpp
int entree_COLZAVODEVID(int num_proc);  // 59 COLZAVODEVID, pesit/colzavodevid.cpp
int entree_DEPZAVODEVID(int num_proc);  // 60 DEPZAVODEVID, pesit/depzavodevid.cpp
int entree_COLPESIT(int num_proc);    // 28 COLPESIT, pesit/colpesit.cpp
int entree_COLHELIOSPESIT(int num_proc);  // 51 COLHELIOSPESIT, pesit/colheliospesit.cpp
int entree_PRESPESIT(int num_proc);   // 29 PRESPESIT, pesit/prespesit.cpp
int entree_PRESHELIOSPESIT(int num_proc);  // 52 PRESHELIOSPESIT, pesit/presheliospesit.cpp
int entree_COLET5(int num_proc);      // 35 COLET5, pesit/colet5.cpp
int entree_PRESET5(int num_proc);     // 36 PRESET5, pesit/preset5.cpp
int entree_COLFPESIT(int num_proc);   // 40 COLFPESIT, pesit/colfpesit.cpp
int entree_PRESFPESIT(int num_proc);  // 41 PRESFPESIT, pesit/presfpesit.cpp
// At the engine's start: the work files that an earlier run of the engine
// num_proc left in RepTmp for its line activities (PeSIT, ETEBAC 5, PeSIT
// front end: copies of files sent and received) go; a front-end reception
// that a pending row records, or that holds bytes (a row of another base
// may record it), stays. pesit/session_ligne.cpp.
void nettoie_travail_lignes(int num_proc);
int entree_COLEBX(int num_proc);      // 53 COLEBX, ebics/colebx.cpp
int entree_COLEBXTS(int num_proc);    // 56 COLEBXTS, ebics/colebx.cpp
int entree_PRESEBX(int num_proc);     // 54 PRESEBX, ebics/presebx.cpp
int entree_PRESEBXTS(int num_proc);   // 57 PRESEBXTS, ebics/presebx.cpp
int entree_SIGNEEBXTS(int num_proc);  // 58 SIGNEEBXTS, ebics/signeebxts.cpp
int entree_SIGNEET5(int num_proc);    // 44 SIGNEET5, banque/signeet5.cpp
int entree_COLP7(int num_proc);       // 1 COLP7, x400/colp7.cpp
int entree_PRESP7(int num_proc);      // 2 PRESP7, x400/presp7.cpp
int entree_PRESFAX(int num_proc);     // 30 PRESFAX, telecom/presfax.cpp
int entree_COLET3(int num_proc);      // 24 COLET3, telecom/colet3.cpp
int entree_PRESET3(int num_proc);     // 25 PRESET3, telecom/preset3.cpp
int entree_COLXMO(int num_proc);      // 47 COLXMO, telecom/colxmo.cpp
int entree_PRESXMO(int num_proc);     // 48 PRESXMO, telecom/presxmo.cpp

// One configured activity (ACTIVITE joined with TYPE_ACT) and its handler.
struct EntreeActivite {
  int act_id;     // 0 in the end record
  int tac_num;
  int tac_role;   // TYPE_ACT.TAC_ROLE
  int tac_flag;   // TYPE_ACT.TAC_FLAG
  FonctionActivite fonction;
};
// The list holds 255 records with the end record: 254 activities at most.
inline constexpr int NB_MAX_ACTIVITES = 254;

// Reloads the list of configured activities. Number loaded, or -1.
int charge_activites(int num_proc);
// The same, only when the configuration stamp (version_configuration) is
// not the one of the list's last load: the stamp moves with every write to
// ACTIVITE and TYPE_ACT. A stamp below 0 (unknown) always reloads.
int charge_activites_version(int num_proc, int64_t version);
// Rotation step: calls the handler of the current activity, then moves on;
// fin is set to 1 when the last one was called. Returns the handler's result.
int lance_activite_suivante(int num_proc, int& fin);
// Load-smoothing pass over the oldest pending rows of every input table
// addressed to this engine or to none (rows addressed to none are claimed
// first). Tables of types that have no handler in this build, or only the
// empty one, are left out, and so are form rows that already have their
// document: such rows stay pending and would fill every pass. Returns the
// number of rows handled or a negative value; fin is set to 1.
int lissage_charge(int num_proc, int& fin);

// Number of activities in the loaded list.
int nb_activites();
// Input tables ("E_<type>") of the loaded activities whose rows a handler of
// this build ends, each once: the tables whose new rows wake an idle engine.
std::vector<std::string> tables_entree_chargees();
// The activity record being run (the record at the current index); the end
// record (act_id 0, tac_role 0) when none.
const EntreeActivite& activite_courante();

// Statement texts of a load-smoothing pass for a database type
// (SQL_BASE_MYSQL, SQL_BASE_MSSQL, SQL_BASE_ORACLE of sql.h): the listing of
// the input tables, the query over the listed tables (any length) and the
// claim of one row. Empty for another type.
std::string texte_tables_lissage(int type_base);
std::string texte_requete_lissage(int type_base, const std::vector<std::string>& tables,
                                  int num_proc, int nb_lignes);
std::string texte_reservation(int type_base, const std::string& table, int e_id, int num_proc);

// Empties the list, puts back the built-in handlers and forgets which
// warnings were already logged (tests).
void reset_activites();

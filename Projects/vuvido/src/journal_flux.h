// Per-flux logs and periodic commands.
//
// After each routing, the tracking rows it wrote become log entries: a text
// trace per file (<RepLog>/<file id>.tmp, appended to <RepLog>/<flux
// label>.log when the file's road ends) and one XML log of all fluxes
// (<RepLog>/log.xml, with <RepLog>/log.temp..xml holding the entries that
// could not be written yet). FLUX.FLX_LOG chooses: 0 none, 1 text, 2 XML,
// 3 both. Values go into the XML log escaped, so that any name or label
// keeps the file well-formed; bytes above 127 stay as they are (the log is
// declared ISO-8859-1).
//
// The periodic commands of PAR_CMD_LOG run once their interval has passed
// since their last scheduled run; the schedule keeps its grid.
//
// Log failures never stop the routing or the pass: they are logged and the
// entry is kept when it can be.
#pragma once

#include <cstdint>
#include <string>

// Longest detail text of a log entry; longest SUI_DETAIL read.
inline constexpr size_t TAILLE_DETAIL_LOG = 10000;

// One log entry.
struct EntreeLog {
  int32_t sfic = 0;             // output file
  int32_t efic = 0;             // input file
  std::string libelle_flux;     // FLX_LIBEL, "commun" without flux
  std::string date;             // SUI_DATE, Horodate
  std::string type_document;    // TDOC_NOM of the format
  std::string sui_libel;
  std::string emetteur;         // PAR_NOM
  std::string destinataire;     // PAR_NOM
  int32_t act_id = -1;
  int32_t afx_id = 0;
  std::string libelle_etape;    // AFX_LIBEL
  std::string detail;           // detail_suivi
  int32_t sui_err = 0;
  int32_t sui_type = 0;
  int32_t flx_id = 0;
};

// Highest SUI_ID of SUIVI; -1 when SUIVI is empty or cannot be read
// (logged).
int32_t dernier_suivi();
// Writes the log entries of every tracking row above that SUI_ID.
void ecrit_logs_suivi(int32_t dernier);
// Writes one entry into the text trace of its file, ending the trace
// (appended to the flux log) when the file's road ends.
void ecrit_trace_fichier(const EntreeLog& e);
// Writes one entry into the XML log, or into the pending file when the log
// cannot be written.
void ecrit_log_xml(const EntreeLog& e);
// Detail text of a tracking row: "*** <parameter label> : <value> " for
// each pair of SUI_DETAIL, under 10,000 characters.
std::string detail_suivi(int32_t sui_id);

// Runs the due periodic commands (started, not waited for).
void commandes_periodiques();
// Writes CMD_DATE of a periodic command. 0 or -1 (logged).
int maj_date_commande(int32_t cmd_id, const std::string& horodate);

// Readers: one value by one key; a row that cannot be read gives the
// default shown.
int32_t activite_etape(int32_t afx_id);        // ACT_ID, -1
int32_t niveau_log_flux(int32_t flx_id);       // FLX_LOG, -1
int32_t detail_log_flux(int32_t flx_id);       // FLX_LOG_DETAIL, -1
int32_t niveau_log_max();                      // highest FLX_LOG, -1
int32_t derniere_etape_flux(int32_t flx_id);   // last active step, -1
std::string libelle_flux(int32_t flx_id);      // FLX_LIBEL, "commun"
std::string nom_type_document(int32_t for_id); // TDOC_NOM, ""
std::string libelle_parametre(int32_t pny_id); // PNY_LIBEL, ""
std::string libelle_etape(int32_t afx_id);     // AFX_LIBEL, ""
int32_t lit_role_type(int32_t tac_num);        // TAC_ROLE, -1

// Log directory: RepLog of the program's configuration, read afresh.
std::string repertoire_log();
// A text made safe for XML element content / for a CDATA section.
std::string echappe_xml(const std::string& texte);
std::string echappe_cdata(const std::string& texte);

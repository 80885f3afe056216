// Purge rules by table and the purge of logically deleted configuration.
// Every deletion commits at once: a purge that fails half-way keeps what it
// already deleted. message is the execution's message text: a rule that
// fails writes its text there while it is still the single blank " ".
//
// Retention days d give two limits: the date limit (00:00:00 of the day d
// days ago, compared with "<=" on the activity dates) and the day limit
// (today's day number since 1970 minus d, compared with "<" on the tracking
// and matching day numbers). Rules 1 to 5 purge nothing for a retention of
// 0 or less: such a setting would otherwise delete every pending work order
// and tracking row of the customer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The single blank a message text holds until a rule writes its failure.
inline constexpr const char* MESSAGE_PURGE_VIDE = " ";
// Batch of document and presentation numbers of rule 2; most tracking
// entries read by rules 3 and 4 in one run.
inline constexpr int LOT_NUMEROS_PURGE = 100;
inline constexpr int MAX_SUIVI_PURGE = 100000;

// Deletion helpers, one transaction each. verifie 0: a refused DELETE
// gives 0 (the row stays).
int supprime_lignes(const char* table, const char* colonne, int32_t valeur, int verifie = 1);
int supprime_lignes_etat(const char* table, const char* colonne_etat, int32_t clt_id, int verifie = 1);
int supprime_suivi(int32_t sui_id, int32_t etn_id);

// Rules 1 to 8. A sender or recipient below 1 means any partner; a
// document type of -1 selects the rows without document type.
int purge_activites(int retention, int32_t clt_id, std::string& message);
int purge_suivi(int32_t clt_id, int32_t tdoc_id, int retention, int32_t emet, int32_t dest,
                std::string& message);
int purge_hd(int32_t clt_id, int retention, std::string& message);
int purge_info_col(int32_t clt_id, int retention, std::string& message);
int purge_demandes_collecte(int32_t clt_id, int32_t tdoc_id, int retention, std::string& message);
int purge_rapprochement(int32_t clt_id, int32_t tdoc_id, int retention, int32_t emet, int32_t dest,
                        std::string& message);
int purge_signatures(int32_t clt_id, const char* table, int32_t tdoc_id, int retention, int32_t emet,
                     int32_t dest, std::string& message);
// Deletes the customer's stored files that no remaining row refers to,
// stopping after `minutes` (0: nothing is done).
int supprime_tous_fichiers(int32_t clt_id, int minutes, std::string& message);

// Removes the customer's configuration rows in state 2 with their
// dependent rows.
int purge_parametres(int32_t clt_id, std::string& message);
int supprime_adresses(int32_t par_id);
int supprime_certificats(int32_t clt_id, int32_t par_id);

// Limits of a retention (tests): date limit as an Horodate, day limit.
std::string limite_date_purge(int retention);
int limite_jours_purge(int retention);

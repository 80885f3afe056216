// Audit journal of the configuration tables: the JOURNAL and KEY tables,
// the 37 triggers that record every change the administration makes, and
// the checks that notice a journal emptied or a trigger altered (the time
// of the first alteration is written into KEY; nothing is repaired). The
// value of a parameter named like a password or a PIN is journaled
// "<non affiche>".
#pragma once

#include <string>
#include <vector>

inline constexpr int NB_TRIGGERS_JOURNAL = 37;

// Creates JOURNAL, then KEY, when absent: 1, or -1 (logged).
int cree_tables_journal();
// Creates / drops the 37 triggers (single failures are not reported).
void cree_triggers();
void supprime_triggers();
void supprime_trigger(const std::string& nom);
// Journal check and trigger check: 1, or -1 when the table or the trigger
// listing cannot be read.
int controle_journal();
int controle_triggers();
// 1 when some KEY row has the time stamp set, else -1.
int key_positionnee(const char* colonne);
// Sets time stamp n (1 CKEY_J, 2 MKEY_J, 3 CKEY_T, 4 MKEY_T) once: 1 or -1.
int marque_key(int n);
// The start event row of the journal: 1 or -1.
int journal_demarrage();

// The trigger texts of a database type (SQL_BASE_...), in creation order,
// as (name, statement) pairs; the drop statement of one name.
std::vector<std::pair<std::string, std::string>> textes_triggers(int type_base);
std::string texte_suppression_trigger(int type_base, const std::string& nom);
// The digest the trigger check expects of the MySQL listing.
std::string empreinte_triggers_attendue();

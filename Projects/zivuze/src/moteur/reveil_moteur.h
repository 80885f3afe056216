// Wake-up check of the engine's idle sleep: one cheap query, run every
// step of the sleep, that says whether input rows for this engine came
// after its last cycle began (rows a handler leaves pending on purpose must
// not wake the engine again and again).
//
// The last row id of each input table is taken at the start of every cycle,
// before any handler looks at its rows: a pending row of a higher id came
// meanwhile, whatever the handlers did with the older ones, and ends the
// sleep that follows. A row whose id was given before that start but
// committed after it does not wake the engine; the next cycle takes it.
//
// The check and the start of a cycle read the same things in one statement:
// the check that ends a sleep is also the reading of the cycle that follows
// it, which runs no other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Statement text for a database type (SQL_BASE_MYSQL, SQL_BASE_MSSQL,
// SQL_BASE_ORACLE of sql.h), one row: for each table its last row id (0 for
// an empty table), whether a row is pending (1 or 0) and, when derniers
// gives the last row ids of the previous reading, whether a pending row of a
// higher id waits (1 or 0); with version, the configuration stamp
// (VERSION_CONFIG) first. Pending: E_ETATTRAIT 0 and E_NUMPROC the engine's
// number, or 0 too under load smoothing. Empty without tables nor stamp,
// with derniers neither empty nor one per table, or for another database
// type.
std::string texte_releve_attente(int type_base, const std::vector<std::string>& tables,
                                 const std::vector<int64_t>& derniers, int num_proc, bool lissage,
                                 bool version);

// Start of a cycle: takes the configuration stamp, the last row id of the
// loaded activities' input tables (tables_entree_chargees) and which of
// them hold no pending row, in one statement; none when the check that
// ended the sleep just read them.
// A failed query turns the check off until the next cycle (the sleep is
// then the plain idle sleep; logged once per engine run) and leaves every
// table to its handler.
void releve_attente(int num_proc, bool lissage);
// After the list of activities was read again: a new reading when its input
// tables are not those read.
void releve_apres_chargement();
// The configuration stamp of this cycle's reading; -1 when unknown (a base
// without the stamp, a failed reading).
int64_t version_releve();
// Whether the start of this cycle found the input table without a pending
// row: its handler has nothing to read. False for a table not looked at.
bool table_sans_travail(const std::string& table);
// During the idle sleep: 1 when rows that came since wait, 0 when none
// or when the check is off. A failed query turns the check off until the
// next cycle.
int lignes_nouvelles_en_attente();
// Check off, nothing counted (tests, engine reset).
void oublie_attente();

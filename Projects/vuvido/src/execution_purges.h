// Daily purges: planning of each customer's purge requests (PURGES rows,
// one per document type) and execution of every pending request with the
// engines stopped.
#pragma once

#include <cstdint>
#include <string>

// Most services one execution stops.
inline constexpr int NB_MAX_MOTEURS_ARRETES = 255;
// The document type that never gets a daily request.
inline constexpr const char* TYPE_DOC_TOUS = " TOUS";

// Plans the due daily purges of every customer (its hour has come and its
// last purge is not today), then runs the execution. 0 or -1.
int planifie_purges();
int planifie_purges_client(int32_t clt_id);
int insere_purge(int32_t tdoc_id, int retention, int32_t clt_id);

// Carries out every pending request: stops the services of PROCESSUS
// (except those of type 2 and the orchestrator itself), runs the rules of
// each request, closes each customer's purge (logically deleted
// configuration, stored files and last-purge date for a daily purge), and
// starts again the services it stopped, also when it fails. 0 or -1.
int execute_purges();
int maj_date_purge(int32_t prg_id);
int maj_resultat_purge(int32_t prg_id, int resultat, const std::string& texte);
int maj_derniere_purge(int32_t clt_id);
int lit_delai_purge(int32_t clt_id, int* retention);

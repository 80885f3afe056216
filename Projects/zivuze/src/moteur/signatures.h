// What the signature steps (SIGNEET5, SIGNEEBXTS) share. A row of their
// signature table moves through the states 0 published, 1 first signature
// (signer), 2 waiting for the second (engine), 3 second signature (signer)
// and 4 done; the engine reads only its own rows (SIG_NUMPROC) in states 1
// and 3.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The columns of a signature row that its result row carries as they are.
struct LigneSignature {
  int sig_id = 0, clt_id = 0, afx_id = 0, num_proc = 0, typnum = 0, numero = 0, for_id = 0;
  int par_emet_id = 0, par_dest_id = 0, e_id = 0, s_result = 0, numerr = 0;
  std::string libelle;
};

// Sets SIG_ETATSIG of the row sig_id. 0 or -1 (logged under module).
int change_etat_signature(const char* module, const char* table, int sig_id, int etat);

// One pass over this engine's rows of table that a signer moved on (state
// 1, or 3 when seconde), by SIG_ID, with the columns given: lit(requete)
// reads the row (0 or -1), then traite() works on it in a transaction of
// its own, committed when it returns 0. Failures are logged under module.
// 0 or -1.
int traite_signatures(const char* module, const char* table, const std::vector<const char*>& colonnes,
                      int num_proc, bool seconde, const std::function<int(int)>& lit,
                      const std::function<int()>& traite);

// Writes the result row of a signature row into table_sortie: its
// customer, step, numbering, format, partners, S_RESULT, S_NUMERR, E_ID and
// S_LIBELLE (cut), S_ETATTRAIT 0, S_DATECREAT and S_DATETRAIT now, then
// the step's own columns (colonnes(requete) -> true when all were taken).
// 0 or -1 (logged under module).
int ecrit_sortie_signature(const char* module, const std::string& table_sortie, const LigneSignature& s,
                           const std::function<bool(int)>& colonnes);

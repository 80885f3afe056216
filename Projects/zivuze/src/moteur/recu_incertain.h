// Files a collector stored whose acknowledgement may not have reached the
// partner that served them (ETEBAC 3, XMO, ETEBAC 5). Each such file's
// identity is kept in ACQUIT_INCERTAIN, in the commit that stores it and
// before the acknowledgement leaves: a line that drops, an engine killed or
// a receipt the partner refuses then makes the partner present the file
// again, and the collector acknowledges that copy without storing it twice.
//
// The identity: the customer, the collector's type, the partner (a text the
// collector builds from the request: who serves, and for whom), the name or
// transfer identifier the protocol gives ("" when it gives none), the size
// and MD5 of the bytes. A presentation matches only when all of them are
// equal (the name byte for byte, whatever the server's collation) and the earlier file's stored bytes are the same as the new ones;
// any other file is a new one. A mark ends when the partner proves it had
// the acknowledgement (the collector says when), or after
// jours_acquit_incertain() days, when it no longer matches.
#pragma once

#include <cstdint>
#include <string>

struct RecuIncertain {
  int tac = 0;
  int clt_id = 0;
  std::string partenaire;  // as the collector builds it; kept as its MD5
  std::string nom;
  int64_t taille = -1;
  std::string empreinte;  // MD5 of the bytes
};

// [General] JoursAcquitIncertain of the engine's .cnf (default 7).
int jours_acquit_incertain();

// The size and digest of the received file at chemin. 0, or -1 when it
// cannot be read.
int identite_recu(RecuIncertain& r, const std::string& chemin);

// An open mark matches r, and the file it names (still stored) holds the
// bytes of chemin: *fic_id that earlier file, *marque its mark. 1 found, 0
// none, -1 (logged).
int recu_deja_stocke(const RecuIncertain& r, const std::string& chemin, int* fic_id, int* marque);

// In the caller's transaction: the file fic_id just stored from r is marked
// unconfirmed (*marque, when asked, gets the mark); the customer's marks
// past the bound go. 0 or -1 (logged; the caller rolls back).
int marque_recu(const RecuIncertain& r, int fic_id, int* marque = nullptr);

// The partner had the acknowledgement of that mark's file: the mark goes
// (in the caller's transaction when one is open, else in one of its own).
// 0 (nothing to do for 0) or -1 (logged).
int confirme_recu(int marque);
// The partner has nothing left of that request (it says so): every mark of
// the customer, type and partner goes, only those of that name when nom is
// not empty. 0 or -1 (logged).
int confirme_recus_partenaire(int tac, int clt_id, const std::string& partenaire, const std::string& nom = "");

// The stored file (clt_id, fic_id) holds exactly the bytes of the file at
// chemin. 1, 0 (other bytes, or no such stored file), -1 (logged).
int memes_octets_stockes(int clt_id, int fic_id, const std::string& chemin);

// The text of the result row of a copy acknowledged again, naming the
// earlier file.
std::string texte_copie(int fic_id);

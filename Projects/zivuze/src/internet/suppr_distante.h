// Deletions on a server still owed by a collector that deletes what it
// collected (COLFTP, COLPOP3 with E_SUPPR "1", the mailbox drains into
// COLMAIL), table SUPPR_DISTANTE.
//
// A collector writes the row in the transaction that commits the collected
// file, and only then asks the server to delete it; once the server no
// longer holds it the row goes. An engine stopped in between leaves the
// row: the next run of the same flux step on the same server and user
// finds it and deletes what is left instead of collecting it again.
//
// Rows belong to the current event's customer (CLT_ID) and flux step
// (AFX_ID); those of a mailbox drained into COLMAIL to the customer alone
// (AFX_ID 0), as its COLMAIL rows: every S/MIME and AS1 step of the
// customer drains the same mailbox. Failures are logged under the module
// "suppr_distante" and give -1.
#pragma once

#include <string>
#include <vector>

// Row states.
inline constexpr int SUPPR_A_FAIRE = 1;   // to delete on the server
inline constexpr int SUPPR_CONSERVE = 2;  // kept on the server, not collected again while it stays

struct SupprDistante {
  int id = 0;
  std::string repert;     // remote directory (COLFTP)
  std::string nom;        // remote name; COLPOP3: the message's identity
  std::string taille;     // bytes collected (COLFTP)
  std::string empreinte;  // MD5 of those bytes (COLFTP)
  std::string taille_distante, date_distante;  // size and modification time the server gave (COLFTP)
  int etat = SUPPR_A_FAIRE;
};

// The server a collector works on: the activity type and the texts of its
// input row (port empty for a POP3 mailbox). A mailbox drained into
// COLMAIL has the type 0 and is not the step's (par_etape false).
struct ServeurDistant {
  int tac_num = 0;
  std::string serveur, utilisateur, port;
  bool par_etape = true;
};

// The rows of the event's customer and step for that server, oldest first.
// 0 or -1.
int lit_suppr_distantes(const ServeurDistant& s, std::vector<SupprDistante>& lignes);
// Writes a row in the open transaction (its key to *id when given). 0 or -1.
int ajoute_suppr_distante(const ServeurDistant& s, const SupprDistante& ligne, int* id = nullptr);
// Removes a row, in a transaction of its own. 0 or -1.
int efface_suppr_distante(int id);
// Sets a row's state, in the open transaction. 0 or -1.
int etat_suppr_distante(int id, int etat);

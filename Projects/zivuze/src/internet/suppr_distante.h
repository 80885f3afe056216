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

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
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

// What a collector that deletes messages in a mailbox (COLPOP3, COLFSE,
// the drains into COLMAIL) has recorded of them, for one session: each
// message by its identity ("U" and its UIDL, or "M" and the MD5 of its
// bytes) with the MD5 of its bytes, so that a message the server still
// holds after a session cut before its end (QUIT), or an engine stopped
// there, is deleted and never collected again. A record stands for one
// message: two messages of the same bytes (a partner that sends one mail
// twice) are two, and a record is known by its bytes only when the server
// no longer lists its UIDL.
class RegistreBoite {
 public:
  explicit RegistreBoite(ServeurDistant s) : serveur_(std::move(s)) {}

  // Reads the records of the mailbox. 0 or -1.
  int charge();
  // Whether some message is recorded by its UIDL.
  bool par_uidl() const;
  // The identities the server lists this session ("U" and each UIDL): a
  // record under one of them is that message's, never another's of the
  // same bytes.
  void listes(std::set<std::string> ids) { listes_ = std::move(ids); }
  // The record under an identity, taken for the message that has it; null
  // when none.
  const SupprDistante* trouve(const std::string& id);
  // A record of these bytes (their MD5) that no listed UIDL holds and no
  // other message of the session took, taken for this one: the message
  // recorded before under another identity (no UIDL then, or another one).
  // Null when none.
  const SupprDistante* par_empreinte(const std::string& md5);
  // What the record says of a retrieved message, by its identity (empty
  // when the server gives none) and the MD5 of its bytes: null for a new
  // message, else its record, taken for it. *autres_octets: the server
  // gives the identity of a recorded message to other bytes (neither to
  // collect nor to delete). A message recorded to stay on the server is
  // known by its identity whatever its bytes.
  const SupprDistante* reconnait(const std::string& id, const std::string& md5, bool* autres_octets);
  // A message whose deletion the server accepted: its record's key.
  void efface(int cle) { effaces_.insert(cle); }
  bool effacements() const { return !effaces_.empty(); }
  // Records a collected message (its identity, the MD5 and size of its
  // bytes) in the open transaction: owed a deletion, or kept on the server
  // and never collected again; its key to *cle. 0 or -1.
  int ajoute(const std::string& id, const std::string& md5, int64_t taille, bool a_supprimer, int* cle) const;
  // Forgets the records no message of the mailbox took; only a mailbox
  // whose every message was identified tells which those are. 0 or -1.
  int oublie_absents() const;
  // Forgets the records of the messages deleted, once the server confirmed
  // the end of the session: before it could give one of their UIDLs to
  // another message. 0 or -1.
  int oublie_effaces() const;

 private:
  const SupprDistante* prend(const SupprDistante& l);
  ServeurDistant serveur_;
  std::vector<SupprDistante> lignes_;  // oldest first
  std::set<std::string> listes_;
  std::set<int> pris_, effaces_;  // keys
};
// Sets a row's state, in the open transaction. 0 or -1.
int etat_suppr_distante(int id, int etat);

// TEDECO exchanges over X.400: a file is compacted, cut into parts, and each
// part travels as one X.400 message whose subject (60 characters) and
// reference (32 characters) carry fixed-width headers. The sender runs for
// PRESP7 events; the collector regroups the parts fetched into CHRX400 for
// COLP7, expands the file and answers with an acknowledgement file.
#pragma once

#include <functional>
#include <string>

// Reception codes of the header checks (stored as 58000 + code).
inline constexpr int TED_ERR_ANNEE = 105, TED_ERR_LGENREG = 109, TED_ERR_TAILLE = 110, TED_ERR_NBPARTIES = 114,
                     TED_ERR_NATURE = 201, TED_ERR_VERSION = 203, TED_ERR_FORMAT = 208, TED_ERR_METHODE = 211,
                     TED_ERR_PARTIE_AR = 213, TED_ERR_PARTIES = 214, TED_ERR_ACCUSE = 216, TED_ERR_APPLI_AR = 217,
                     TED_ERR_PARTIES_MANQUANTES = 501;
// A file received again (its batch, size and kind already received from
// the partner): warning 58000 + this code.
inline constexpr int TED_DEJA_RECU = 600;
// Copies of one part that differ: parts of two files under one batch
// number, which cannot be told apart (error 58000 + this code).
inline constexpr int TED_COPIES_DIFFERENTES = 602;
// Parts wait this many minutes for the missing ones (three days and one)
// unless [General] DelaiPartiesTedeco of the engine says otherwise.
inline constexpr int TED_ATTENTE_MINUTES = 4321;
// A file of a partner's batch, size, kind and number of parts is taken for
// one received before only when that one came at most this many minutes
// before it (thirty days) unless [General] DelaiCopiesTedeco of the engine
// says otherwise: the batch counter starts again at 1 after 999999, and an
// older file under the batch is another one.
inline constexpr int TED_FENETRE_COPIES_MINUTES = 43200;
// Largest part sent.
inline constexpr long TED_TAILLE_PARTIE = 380000;

// Parameters of a file to send (columns E_... of the PRESP7 event, macros
// already expanded) and the message attributes of its parts.
struct ParametresTedeco {
  std::string typdon, formatdon, lgenreg, typcomp, sstypdon, typacc, codappli, refapp;
  std::string priorite, importance, modebin, accrecep, avisrem;
};

// What the sender gives back for the output row.
struct EnvoiTedeco {
  std::string idlot;   // "%06d"
  std::string taille;  // "%010ld"
  std::string nbseg;   // "%02d"
  std::string idmts;   // of the last part submitted
  // The first parts the store took under idlot. Given by the caller, those
  // of an earlier run, which are not sent again: the sending goes on from
  // the next part under that batch number.
  int soumises = 0;
  // Left after `soumises` parts at the caller's word, the rest to send later.
  bool suspendu = false;
};

// Header texts. A letter missing from its table gives an empty field.
std::string ted_objet(const std::string& nature, const std::string& sstype, const std::string& format,
                      const std::string& lgenreg, const std::string& taille, const std::string& methode, int partie,
                      int nb_parties, const std::string& lot);
std::string ted_reference(int partie, const std::string& mode, const std::string& nature,
                          const std::string& codappli, const std::string& refapp, const std::string& lot);
// 0 or a reception code; the part number and number of parts read.
int ted_verifie_entete(const std::string& objet, const std::string& reference, int* partie, int* nb_parties);
// 0, 701 kind, 702 format, 703 method, 704 acknowledgement mode (with the
// text "Msg_Valeur" and the wrong value).
int ted_verifie_parametres(const ParametresTedeco& p, std::string& erreur);
// Next batch number of (customer, address) within the caller's
// transaction, the counter row locked until its end. 0 or -1.
int ted_compteur_suivant(int client, const std::string& adresse, int* lot);

// Sends the stored file as TEDECO to the address over the open session.
// The batch number is taken once the file is compacted, in the caller's
// transaction (unless envoi.soumises says parts already left under
// envoi.idlot). Before each part, `engage` (batch number, part number) must
// commit the batch number and that the parts before it were taken, and
// record the part's attempt: 0 to send it, 1 to leave the rest for later
// (nothing in flight: envoi.suspendu), -1 to stop (nothing left).
// 0; a code of the file or of the channel with its text in `erreur` (98
// extraction, coder codes, P7 submission codes, 701-704); -1 on a database
// or file-store failure.
int ted_emet(int client, int fic_id, int num_proc, const std::string& adresse, const ParametresTedeco& p,
             EnvoiTedeco& envoi, std::string& erreur,
             const std::function<int(const std::string&, int)>& engage);
// Tests: the largest part (0: TED_TAILLE_PARTIE).
void ted_fixe_taille_partie(long octets);

// The TEDECO collector for the current COLP7 event: groups the received
// parts of the mailbox, expands, writes output rows into table_sortie and
// queues the acknowledgements. The event is marked processed in
// table_entree with the first output row; *nb_sorties counts the rows.
// 0 or -1.
int ted_collecte(int num_proc, const std::string& bal, const std::string& table_entree,
                 const std::string& table_sortie, int* nb_sorties);

// Matching of the answers to earlier sendings with the sender's output
// table (S_PRESP7): acknowledgements, receipt notifications, reports.
// 0 or -1.
int ted_accuses(int num_proc, const std::string& bal, const std::string& table_sortie);
int p7_notifications(int num_proc, const std::string& bal, const std::string& table_sortie);
int p7_rapports(int num_proc, const std::string& bal, const std::string& table_sortie);
// The acknowledgement date "DD/MM/YYYY hh:mm:00" of the file's two-digit
// year (up to 70: 20yy, above: 19yy).
std::string ted_date_accuse(const std::string& jour, const std::string& mois, const std::string& annee,
                            const std::string& heure, const std::string& minute);

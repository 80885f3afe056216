// What the S/MIME and AS1 activities share: the mail tracking table
// COLMAIL and the draining of a POP3 mailbox into it, the identification
// and decryption of a received mail, the acknowledgement (disposition
// notification) sent back, and the receipt tracking of the senders.
//
// The S/MIME and AS1 variants differ in their names, tables and error
// numbers only; a `Canal` gives them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "disposition_mdn.h"
#include "http.h"
#include "suppr_distante.h"

namespace courriel {

enum class Canal { smime, as1 };

// Mailbox, SMTP and link settings of an input row (E_ columns).
struct Boite {
  std::string serveur_pop, utilisateur_pop, mot_de_passe_pop;
  std::string ras, ras_utilisateur, ras_mot_de_passe;
  std::string serveur_smtp, adresse_locale, adresse_locale_libre, login_smtp, mot_de_passe_smtp;
  std::string vpn, vpn_utilisateur, vpn_mot_de_passe;
  int option_pop = 0;
  int option_smtp = 0;
  LiensRow liens() const {
    return {ras, ras_utilisateur, ras_mot_de_passe, vpn, vpn_utilisateur, vpn_mot_de_passe};
  }
};

// The message text of a run holds 256 bytes with its terminator.
inline constexpr std::size_t TAILLE_MESSAGE = 255;

// Work file of a channel in RepTmp: "<prefix>-<process>.<extension>".
std::string fichier_travail(const char* prefixe, int num_proc, const char* extension);

// Opens the dial-up and VPN links of a row: 0, or 1 with the error number
// (num_ras or num_vpn) and the text set. ferme_liens closes them.
int ouvre_liens_courriel(const Boite& boite, int num_ras, int num_vpn, int& numerr,
                         std::string& message);

// ------------------------------------------------------------ COLMAIL

// Header values of a drained mail, as the mail library read them.
struct MailLu {
  std::string sujet, nb_corps, to, date, type, soustype, description, expediteur, msgid,
      inreplyto;
  int rapport = 0;
  int demande_acc = 0;
};

// A warning of a drain for the caller's result row (S_RESULT 3): a
// deletion the server refused (420030 / 490030), a session end it did not
// confirm (420031 / 490031), or a recorded mail's UIDL given to other bytes
// (420032 / 490032); or a mail whose header is beyond the bounds, left on
// the server (420003 / 490003, S_RESULT 4 in COLSMIME as a refused mail).
struct Avertissement {
  int numerr = 0;
  std::string message;
  int resultat = 3;
};

// Drains the mailbox into COLMAIL: every mail is stored, recorded with the
// deletion it is owed and only then deleted on the server; a mail recorded
// by an earlier drain is deleted, not recorded again. 0 drained; 1 stopped
// on a link, connection, read or store refusal (numerr and message set; the
// failing mail and the following ones stay on the server); -1 database or
// file-store failure. The warnings come with any result.
int releve_boite(Canal canal, int num_proc, const Boite& boite, int& numerr, std::string& message,
                 std::vector<Avertissement>& avertissements);
int releve_boite_smime(int num_proc, const Boite& boite, int& numerr, std::string& message,
                       std::vector<Avertissement>& avertissements);
int releve_boite_as1(int num_proc, const Boite& boite, int& numerr, std::string& message,
                     std::vector<Avertissement>& avertissements);
// Records one mail (the work file) in one transaction, with the deletion
// owed for it (its identity, "U" and its UIDL or "M" and its MD5, and the
// MD5 of its bytes; the key of that record to cle). 0, 1 (not stored:
// 420006 / 490006), -1.
int enregistre_colmail(Canal canal, const std::string& fichier, int num_proc, const Boite& boite,
                       const MailLu& mail, const SupprDistante& due, int& cle, int& numerr, std::string& message);
// Marks a pending COLMAIL row handled with its outcome. 0, 1 (another
// engine handled it first: nothing changed, its caller's rows for the mail
// go back), or -1.
int colmail_traite(int mmd_id, int numerr, const std::string& libelle);

// A COLMAIL row as the handlers read it.
struct LigneColmail {
  int fic_id = 0;
  std::string msgid, nomfic, to, from, objet, encodage, type, soustype, nb_corps, datemail,
      description, tailfic, inreplyto;
  int demande_acc = 0;
  int mmd_id = 0;
  int type_mail = 0;
};
// Pending rows of the current customer for a mailbox and a kind (0 ordinary
// mails, 1 reports), in the database's order. 0 or -1 (logged).
int lit_colmail_attente(const std::string& serveur_pop, const std::string& utilisateur_pop,
                        int type_mail, bool avec_inreplyto, std::vector<LigneColmail>& lignes);

// ------------------------------------------------------------ received mail

// Finds the sending partner, integrates the certificates of a certificate
// mail or decrypts and verifies an ordinary one, leaving the clear mail in
// fichier_mail; couches gets the S/MIME layers taken off an ordinary mail
// ("signature > chiffrement", outermost first; "" for a plain one). A file
// of the mail enveloped for someone else is kept as it came: conserve gets
// its name ("" when none), for the caller's warning row, written with the
// mail's rows.
// 0 accepted, 1 refused (message says why), -1 failure.
int dechiffre_mail_recu(Canal canal, int num_proc, std::string& message, const std::string& sujet,
                        int& nb_corps, const std::string& expediteur,
                        const std::string& fichier_mail, int& certificat, std::string& couches,
                        std::string& conserve);

// ------------------------------------------------------------ acknowledgements

// Contents of the three parts of an acknowledgement.
std::string texte_accuse(const std::string& adresse_locale, bool echec);
std::string disposition_accuse(const std::string& adresse_locale, const std::string& msgid,
                               bool echec);
std::string entetes_accuse(const std::string& msgid, const std::string& adresse_locale,
                           const std::string& expediteur, const std::string& sujet,
                           const std::string& datemail);
// Builds and sends the acknowledgement of a received mail. 0 handed to the
// SMTP server, -1 otherwise (message says why).
int envoie_accuse(int num_proc, const std::string& expediteur, const std::string& msgid,
                  const std::string& sujet, const std::string& datemail, const Boite& boite,
                  std::string& message);
int envoie_accuse_as1(int num_proc, const std::string& expediteur, const std::string& msgid,
                      const std::string& sujet, const std::string& datemail, const Boite& boite,
                      std::string& message, int echec);

// ------------------------------------------------------------ receipts

// Values of a disposition-notification part: the acknowledged Message-ID as
// written (Original-Message-ID line) and the disposition (MDN_lit_disposition:
// what it says of the delivery, and its type and modifiers; empty when it
// does not read).
struct Disposition {
  std::string original_id;
  IssueMdn issue = IssueMdn::illisible;
  std::string status;
  std::string mic;  // Received-Content-MIC: "<base64>, <algorithm>"
};
// Reads a disposition-notification text. 0, or -1 on a pattern failure.
int lit_disposition(const std::string& texte, Disposition& d);
// The Message-ID of an Original-Message-ID value as our sent rows hold it:
// blanks around and one pair of angle brackets taken off.
std::string identifiant_nu(const std::string& original_id);

// MICs of a sent content that asks for a signed receipt, one for each
// algorithm the receipt may use: "<base64>, sha1; <base64>, sha-256;
// <base64>, md5" (the form of a Received-Content-MIC line). "" when a
// digest fails.
std::string mic_envoi(std::string_view contenu);
// Whether a receipt's Received-Content-MIC value ("<base64>, <algorithm>")
// is one of those of the sending.
bool mic_concorde(const std::string& emis, const std::string& recu);
// Whether a mail file is a signed receipt: multipart/signed around a
// multipart/report.
bool est_recu_signe(const std::string& fichier_mail);

// Time-out pass over the waiting sent rows of the activity. 0 or -1.
int verifie_delais_accuses(Canal canal);
// Matches the pending reports of a mailbox with the sent rows. 0 or -1.
int rapproche_accuses(Canal canal, int num_proc, const std::string& serveur_pop,
                      const std::string& utilisateur_pop);

// ------------------------------------------------------------ activities

// The collector activity of a channel (COLSMIME or COLAS1).
int entree_collecte(Canal canal, int num_proc);

// The sender activity of a channel (PRESSMIME or PRESAS1).
int entree_envoi(Canal canal, int num_proc);
// Forgets the time-out stamps (tests).
void reset_envoi();

}  // namespace courriel

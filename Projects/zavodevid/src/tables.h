// The PeSIT server's rows: partner identifiers (IDENT), files served and
// received (ZAVODEVID_FICHIER), restart points (ZAVODEVID_SYNCHRO) and the
// protocol journal (ZAVODEVID). One statement at a time, from the socket
// thread only. A failing step is logged under its request key with the
// request layer's last error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Identifiers, passwords and file names are their bytes, case included
// (blanks that pad an identifier or password are no part of it), whatever
// the database's collation says.

// Calling partner of a pre-connection: the first IDENT row of the client
// with that requester and password. PAR_ID, 0 none, or -1 when the
// database could not say (logged). A
// requester and password that no identifier of the client can be are
// refused from the identifiers read at most once a second, without a
// look-up of their own.
int cherche_partenaire_appelant(int clt_id, const std::string& demandeur, const std::string& mot_de_passe);

// Server identifier named by a CONNECT: an IDENT row with that value whose
// partner is the server's own settings row (client and partner). 0 or -1.
int verifie_id_serveur(int clt_id, int par_id, const std::string& identifiant);

struct FichierServi {
  int spf_id = 0, fic_id = 0, nb_article = 0, long_article = 0, taille = 0;
  std::string pi99;
};
// File to serve by name to a partner, then to its group, that group's
// group... (among the rows parmi only, when given; never one of exclus).
// SPF_ID (> 0), 0 not found, -1 error.
int cherche_fichier_servi(int clt_id, int par_serveur, int par_appelant, const std::string& nom,
                          FichierServi& f, const std::vector<int>* parmi = nullptr,
                          const std::vector<int>& exclus = {});
// The partner's last reading of a file of that name under that transfer
// identifier (its SELECT journaled within the last jours days) read that
// file to its end (TRANS.END) under it. SPF_ID, 0 none, -1 error.
int cherche_fichier_lu(int clt_id, int par_serveur, int par_appelant, const std::string& nom, int id_trans,
                       int jours);

// What a CREATE says of the file it sends: its date (PI 51), its label
// (PI 37, when given) and its size in KB (PI 42). A restart names the
// same file only when they match those of the reception it takes up.
struct AttributsFichier {
  std::string date, label;
  bool label_donne = false;
  uint32_t reservation = 0;
};
// The file a restart asks for (demande) is the stored one: same date, same
// size, same label when the restart gives one. A file sent without a date
// (or a row written before these were kept) is no exception: a restart
// that may be of another file is refused, and the file sent anew.
bool meme_fichier(const AttributsFichier& stocke, const AttributsFichier& demande);

// Received-file row: refused (0) while a complete one of that name from
// that partner waits; else stores the empty work file and inserts the row
// in state 0, with the file's attributes, in one transaction. SPF_ID (its
// stored content in *fic_id), 0 refused, -1 error.
int cree_fichier_recu(int clt_id, int par_emet, int par_dest, const std::string& nom, const AttributsFichier& a,
                      const std::string& chemin, const std::string& pi99, int* fic_id);
// A reception still under way (mode 2, state 0) of the client: its stored
// content, and its file name and attributes when asked. 0 found, 1 none,
// -1 error.
int lit_fichier_en_cours(int clt_id, int spf_id, int* fic_id, std::string* nom = nullptr,
                         AttributsFichier* attributs = nullptr);

// Updates FIC_ID, state and counts of a file row in one transaction; a
// reception completed or a file read to its end (TRANS.END) also records
// its transfer identifier (id_trans_complet above 0). 0 or -1.
int ferme_fichier(int spf_id, int fic_id, int nb_article, int long_article, int64_t taille, int etat,
                  int id_trans_complet = 0);
// A reception that the partner completed under that transfer identifier
// and file name (the same bytes) and of that file (meme_fichier), its row
// created within the last days: its SPF_ID, 0 none, -1 error.
int cherche_reception_complete(int clt_id, int par_emet, int par_dest, int id_trans, const std::string& nom,
                               const AttributsFichier& demande, int jours);

// Removes a stored content and its FICHIER row. 0 or -1.
int supprime_contenu(int clt_id, int fic_id);

struct EvenementJournal {
  int clt_id = 0, id_trans = 0, par_emet = 0, par_dest = 0, spf_id = 0, acces = 0, code_ret = 0;
  std::string fic_nom, lib_ret, pi99;
};
// One journal row; a failure is logged and otherwise ignored.
void journalise(const EvenementJournal& e);

// Restart points, with the records received up to them and the data bytes
// as they were carried (compressed; -1: not counted). Point 0 is never
// written. 0 or -1.
int ecrit_point_synchro(int clt_id, int par_id, int id_trans, int spf_id, int point, int64_t seek,
                        int nb_articles = 0, int64_t octets = -1);
// Point 0 (the start of the file) of a file served under a partner's
// transfer identifier: until its TRANS.END, a restart under that identifier
// serves it again from there. 0 or -1.
int ecrit_point_depart(int clt_id, int par_id, int id_trans, int spf_id);
// A file served sent to its end under a partner's transfer identifier
// (its DTF.END about to leave): until that transfer ends, the partner may
// hold the file whole, and no new reading takes it (a point numbered -1,
// at the file's size). 0 or -1.
int ecrit_fin_envoyee(int clt_id, int par_id, int id_trans, int spf_id, int64_t taille);
// A reading of the file row, other than the partner's under that
// identifier (any reading when sauf_par_id is 0), was sent to its end and
// not ended since. 1 yes, 0 no, -1 error.
int fin_envoyee(int clt_id, int spf_id, int sauf_par_id = 0, int sauf_id_trans = 0);
// That reading's end sent is forgotten (its partner said it did not take
// the file). 0 or -1.
int supprime_fin_envoyee(int clt_id, int par_id, int id_trans, int spf_id);
// SPS_SEEK (and the records up to the point in *nb_articles, the bytes
// carried in *octets, -1 when not counted), or -1.
int64_t lit_point_synchro(int clt_id, int par_id, int id_trans, int spf_id, int point, int* nb_articles = nullptr,
                          int64_t* octets = nullptr);
// File rows that have restart points under a partner's transfer
// identifier, newest first (several when receptions under one identifier
// ran together). 0 or -1.
int transferts_avec_points(int clt_id, int par_id, int id_trans, std::vector<int>& spf_ids);
int supprime_points_synchro(int clt_id, int par_id, int id_trans, int spf_id);
// Highest point of a transfer's file row: the number, 0 for none, -1 error.
int dernier_point_synchro(int clt_id, int par_id, int id_trans, int spf_id);
// Forgets the points from that number on (a restart from an earlier one).
int supprime_points_depuis(int clt_id, int par_id, int id_trans, int spf_id, int point);

// Cleaning of receptions cut off and never taken up again.
struct ReceptionEnCours {
  int spf_id = 0, par_emet = 0, par_dest = 0;
  std::string nom;
};
// Receptions of the client still under way (mode 2, state 0) whose row was
// created at or before the date (YYYYMMDDhhmmss). 0 or -1.
int liste_receptions_en_cours(int clt_id, const std::string& avant, std::vector<ReceptionEnCours>& liste);
// File rows of the client that have restart points, with the transfer
// identifier of their points. 0 or -1.
int liste_fichiers_avec_points(int clt_id, std::map<int, int>& id_trans_par_spf);
// A file to serve (mode 1) still available (state 1): its points serve a
// restart of a READ. 1 yes, 0 no, -1 error.
int fichier_servi_disponible(int clt_id, int spf_id);
// Every restart point of a file row. 0 or -1.
int supprime_points_fichier(int clt_id, int spf_id);
// A reception under way closed as given up (state 0 -> 2): 0, 1 when it was
// no longer under way, -1.
int abandonne_reception(int clt_id, int spf_id);

// A reception in progress is held on the database, so that every server
// process on it refuses a second reception of that transfer: a named lock
// of the session (client, calling partner, transfer identifier, file
// name), given back with the reception, and by the server's death with its
// session. 0 taken, 1 held by another session, -1 failure (logged).
std::string nom_verrou_reception(int clt_id, int par_id, int id_trans, const std::string& nom);
// A file served is read by one reading at a time, whichever server process
// on the base it reaches: the lock of its row, taken the same way.
std::string nom_verrou_lecture(int clt_id, int spf_id);
int prend_verrou_reception(const std::string& verrou);
void libere_verrou_reception(const std::string& verrou);
// The lock is held by this process's session now: 1 yes, 0 no (the session
// that took it was lost, or it was let go), -1 failure (logged). Other
// databases than MySQL say it of the session alone: their locks live and
// die with it.
int verrou_tenu(const std::string& verrou);

// One statement that proves the session still serves: 0, or -1 (a lost
// session is then said by the request layer, which ends the run).
int controle_session();

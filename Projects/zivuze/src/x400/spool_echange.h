// Exchange with the X.400 spooler osispool: the engine starts it, writes one
// request line at a time into the request file, polls the answer file and
// passes the protocol data units in data files (file regions of the record
// store). Also the P7 operation of the object layer wrapped for the spooler
// (bind, invoke, result, release) and the object-layer session.
//
// One engine process drives one spooler child; requests are sequential. The
// exchange files are named per session (the P7 session names them) and data
// files get exclusive unique names, so engines may share their working
// directory. The spooler is started bound to the engine's life (it ends
// when the engine ends) and recorded in a run record, by which the next run
// of the engine ends one that would still be there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "om.h"
#include "spool_util.h"

// Line and address settings of the [P7] section, in the ini's order. The
// X.400 activities fill them from their event's columns.
struct parametres_p7 {
  std::string portser, vitesse, ctrlflux, testdsr;
  std::string com[5];
  std::string numero, okappel, nokappel, timeoutappel, set1, set2, padtrans, tmpenv, modepad, numerox25,
      donneesx25, nui, adresseip, portip, connexionras, nomutilras, motpasseras, psap, ssap, tsap, nsap, localnsap;
};
void spool_fixe_parametres(const parametres_p7& p);

// Writes the exchange ini (created or truncated, owner-only): "[P7]" then
// "%s=%s" lines ending with CR LF, each value cut at its width. 0 or -1.
int ecrit_ini_p7(const std::string& ini);

// Paths of the driver: spooler program, exchange ini, request and answer
// files, the working directory where data files are made, the run record
// written when the spooler starts (empty: none), and the start of the names
// of the data and answer files made there (before "X<digits>"), by which
// the run that made them is known.
void spool_initialise(const std::string& programme, const std::string& ini, const std::string& requete,
                      const std::string& reponse, const std::string& repertoire, const std::string& fiche = "",
                      const std::string& prefixe = "");

// Environment variable through which the spooler finds the pipe that binds
// it to the engine's life.
inline constexpr const char* SPOOL_VARIABLE_TUBE = "OSISPOOL_TUBE_MOTEUR";

// Ends the spooler that the run record names, left by an earlier run of the
// engine: its processes (those of the recorded process group whose command
// line names the recorded request file, checked before any signal) are
// given a few seconds to end by themselves, then killed; the record goes.
// Returns the number of processes killed, 0 when none was left.
int spool_termine_precedent(const std::string& fiche);
const std::string& spool_repertoire();

// Request codes and answer kinds.
constexpr int SPOOL_OUVRE = 0, SPOOL_REQUETE = 1, SPOOL_FERME = 2;
constexpr int SPOOL_LIAISON = 1, SPOOL_INVOQUE = 5, SPOOL_RESULTAT = 6, SPOOL_LIBERE = 7;
constexpr int SPOOL_LIAISON_ACCEPTEE = 2, SPOOL_LIAISON_REFUSEE = 3, SPOOL_COUPEE = 4, SPOOL_DONNEES = 5,
              SPOOL_TERMINEE = 8, SPOOL_SANS_REPONSE = 12, SPOOL_FILE_PLEINE = 13;
// Handshake results besides 1, 0 and -1: no answer within the time-out (the
// spooler has been stopped).
constexpr int SPOOL_DELAI_DEPASSE = -2;

// The handshake: deletes the answer file, writes the request line, starts
// the spooler for an open request, then waits for the answer file to be
// written (polled every 0.2 s where the folder cannot be watched). 1 when an answer
// is there (or a stop was asked while opening or closing: a close request
// is written; a request's answer is awaited whatever), 0 when the
// spooler is not running or cannot start, -1 when the request file cannot
// be written, SPOOL_DELAI_DEPASSE when neither an answer nor the spooler's
// end came within `delai` seconds (0: the default handshake bound).
int spool_demande(int code, const std::string& fichier, int genre, int32_t tache, int liaison,
                  const std::string& texte, int delai = 0);
int spool_ouvre();
int spool_ferme();
// Flag 0 sends a close; else a request whose answer is read and queued.
// 1, 0 when the handshake failed, SPOOL_DELAI_DEPASSE.
int spool_echange(int drapeau, const std::string& fichier, int genre, int32_t tache, int liaison,
                  const std::string& texte, int delai = 0);
// Reads the answer file (at most 512 bytes, then deleted) and queues it for
// its bind identifier; a missing or empty file becomes kind 12 for the
// last request's job and bind identifiers. 1 queued, 0 not.
int spool_lit_reponse();
// Takes the bind's answer (the job's, or the oldest for job 0), polling
// until the time-out in seconds. 1 or 0.
int spool_attend(int delai, std::string& fichier, int& genre, int32_t& tache, int liaison);
// Stops the spooler child at once (its whole process group).
void spool_arrete();

// Object-layer session: the store, the spooler link and the defaults.
struct session_om {
  om_session* om = nullptr;
  int derniere_erreur = 0;
  int delai = 60;  // default wait of the answers, seconds
  std::function<void()> progression;
  std::string prefixe;  // of the data file names
};

// Creates the session (and starts the spooler unless sans_demarrage): 0, or
// 502 (nothing left behind). A delay of 0 means 60 s.
int session_om_cree(session_om** ctx, std::function<void()> progression, int delai, bool sans_demarrage);
// Ends the session: the store goes, the spooler gets its close request.
int session_om_libere(session_om** ctx);

// Operation kinds and result types.
constexpr int P7_OP_LIAISON = 0, P7_OP_INVOQUE = 1, P7_OP_RESULTAT = 2;
constexpr int P7_RES_RESULTAT = 0, P7_RES_RIEN = 2, P7_RES_ERREUR_LIAISON = 3, P7_RES_ERREUR = 4,
              P7_RES_REJET = 5;
// Codes of the operation (also the session's last error).
constexpr int P7_ECHEC = 502, P7_INCONNU = 505, P7_DECODAGE = 516, P7_PAS_CNX = 518, P7_PROTOCOLE = 519,
              P7_DELAI = 520;

// One X.400 operation through the spooler (see the .cpp). `resultat` null:
// no result is wanted. `type` (may be null) receives the result type.
int p7_operation(session_om* ctx, uint32_t cnx, int protocole, uint32_t argument, uint32_t* resultat,
                 int* type, int32_t* tache, uint16_t classe, int genre, int contexte, int code_op, int delai);
// Release: kind 7, then waits for a kind 4 or 8 answer. 518, 502, 520 or 0.
int p7_libere(session_om* ctx, uint32_t cnx, uint32_t* resultat, int32_t* tache, int delai);
// A queued answer of the connection, decoded; type 2 when none was queued.
int p7_recoit(session_om* ctx, uint32_t cnx, int* type, uint32_t* resultat, int32_t* tache);

// Tests: forget the sessions, the bind counter, the paths and the settings.
void spool_reinitialise();
// The default bound of the handshake when no time-out is given (seconds).
void spool_fixe_delai_poignee(int secondes);

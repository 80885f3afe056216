// What the ETEBAC 5 sender and the PeSIT front-end sender share with the
// PeSIT sender about a sending whose outcome may not be known: before
// anything of the file leaves, the input row records the transfer
// identifier and the file name it goes under (E_PI13, E_PI12) in a commit
// of its own. A row that runs again with an identifier and no result row
// was sent, or begun, by a run that stopped before it recorded the
// outcome; with a result row, it was replayed.
#pragma once

#include <cstdint>
#include <string>

namespace ligne {

class Session;

// S_NUMERR of the warning row (S_RESULT 3) of a file sent again after a
// sending whose outcome was not known: the partner may hold it twice. The
// PeSIT sender's number, for every line sender.
inline constexpr int RENVOI_INCERTAIN = 80003;
// E_PI13 of a sending through the PeSIT front end, which chooses the
// transfer identifier itself.
inline constexpr int32_t IDENTIFIANT_FRONTAL = -1;

// ZQET5_prepare_envoi in the open session: identifier id (0: a new one),
// reprise 1 for a restart of the transfer sent under id; the identifier
// chosen into *retenu. 0, or 1 with the session's result error set.
int prepare_envoi(Session& s, uint32_t id, int reprise, uint32_t* retenu);

// Another row of a sender through the line client library (not the row
// e_id of the table entree) went under that transfer identifier lately: a
// restart under it could be answered with that row's file (sendings one
// after the other within ten seconds get the same time-based identifier).
// 1, 0, or -1 (logged under module).
int identifiant_envoi_pris(const char* module, const std::string& entree, int e_id, uint32_t id);

// A new identifier that no sending row (but the row e_id of entree) went
// under lately, nor this row before (ancien, 0: none), prepared for the
// next sending of the session. 0, 1 (the session's result error set) or -1
// (logged under module).
int nouvel_identifiant(const char* module, Session& s, const std::string& entree, int e_id, uint32_t ancien,
                       uint32_t* id);

// The identifier and the name on the input row e_id of entree, with date
// the time they were recorded (E_DATEPI13), committed. 0 or -1 (logged
// under module, rolled back).
int retient_envoi(const char* module, const std::string& entree, int e_id, int32_t id, const std::string& nom,
                  bool date = false);

// The input row e_id has a result row in sortie (its outcome was
// recorded): 1, 0, or -1 (logged under module).
int resultat_ecrit(const char* module, const std::string& sortie, int e_id);

}  // namespace ligne

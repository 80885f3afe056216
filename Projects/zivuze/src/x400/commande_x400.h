// Command interpreter of the X.400 object layer: one command (an action, an
// object description, a flag text, a number and an attribute list in brace
// notation) is looked up in a fixed table, its argument object built, the
// object layer or the P7 operation called, and the result object printed into
// the answer file. One interpreter per process, no lock: the engine's X.400
// activities run one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spool_echange.h"

// One node of an attribute list: a leaf (name and value) or a group (name
// and children).
struct cmd_noeud {
  std::string nom;
  std::string valeur;
  std::vector<cmd_noeud> enfants;
};
using cmd_liste = std::vector<cmd_noeud>;

constexpr int CMD_NB_VARIABLES = 26;

// Opens the object-layer session (time-out setting 100, or the one fixed
// for tests). On failure the session stays none.
void cmd_initialise();
// Closes it; the session's result.
int cmd_termine();
// Runs one command; the outcome is in the variables, the answer file and the
// error flag.
void cmd_execute(const std::string& commande, const std::string& drapeau, const std::string& objet,
                 const std::string& nombre, const cmd_liste& attributs);
// Builds an object of the class from the list: 1 (also when building
// stopped after a failed attribute), 0 when the object cannot be created or
// an attribute name is unknown.
int cmd_construit(uint16_t classe, uint32_t* objet, const cmd_liste& attributs);

// Reads a value token: "#", "#++", "#+n", "@n", "<file>", "{text}" or a
// plain text. *variable gets 1..25 for "@n" (else 0); *fichier (may be
// null) is set for a file reference, whose name is returned.
std::string cmd_valeur(const std::string& jeton, int* variable, bool* fichier = nullptr);
// Hexadecimal text to octets (two digits a byte, at most 100 bytes).
std::string cmd_hexa(const std::string& texte);

// State, for the session layer and tests.
bool cmd_erreur();
int cmd_code_erreur();  // last result code that set the error flag
uint32_t cmd_variable(int n);
int32_t cmd_sequence();
session_om* cmd_session();
// Time-out setting handed to the session (seconds; 100 unless changed).
void cmd_fixe_delai(int secondes);
// Forgets everything (the session is closed).
void cmd_reinitialise();

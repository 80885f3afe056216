// File control activity (type 18, CONTROL): checks a stored file without
// changing it (the result row carries the input's own FIC_ID): validation
// of an XML file against an XML schema, a trial translation whose output
// is thrown away, and an acknowledgement mail. Module "control".
//
// Input row E_CONTROL: E_PARTRA (as TRAD's; empty: no translation), E_AR
// (address of the acknowledgement, macros expanded when read), E_EMET ..
// E_DON_APP_5 (as TRAD's), E_VALIDATION_XML (0 none, 1 validation with a
// warning, 2 or more validation that fails the row), E_VALIDATION_XSD (the
// schema) and E_VALIDATION_LOG_XML (the validator's report), both macro-
// expanded when validation is on.
//
// Result rows S_CONTROL (S_VALIDATION_LOG_XML always written):
//   0 / 1       the file passes (Msg_FichierControle, or the rules' message)
//   140000 + n / 4  phase 1 failed; 150000 + n / 4 phase 2 failed;
//   160000 + n / 4  the rules reported error n
//   150001 / 3  the SMTP settings for the acknowledgement cannot be read
//   150002 / 4  the XML file is not valid (validation 2 or more)
//   170001 / 4  the input could not be extracted
// With validation 1 an invalid file first gets a row of its own (S_RESULT 3,
// code 0, "Le fichier XML n'est pas valide."), then the final row.
//
// The acknowledgement ("AR", one plain-text part "alerte.txt") goes through
// the SMTP server of VIZIVERO after a translation that succeeded, or at
// once when there is no translation; it is not sent when E_AR is empty.
// Only database failures, a failed extraction call and a failed expansion
// of E_AR stop the engine.
#pragma once

#include <string>

#include "trad.h"

inline constexpr int CONTROL_CODE_MAIL = 150001;
inline constexpr int CONTROL_CODE_XML = 150002;
inline constexpr int CONTROL_CODE_EXTRACTION = 170001;
inline constexpr const char* CONTROL_XML_INVALIDE = "Le fichier XML n'est pas valide.";

struct ParametresControle {
  std::string partra;
  std::string ar;
  TextesTrad textes;
  int validation_xml = 0;
  std::string xsd;
  std::string log_xml;
};

int entree_CONTROL(int num_proc);
// The work of the current input row, ended with its result row. 0 or -1.
int controle_fichier(int num_proc, ParametresControle p);
// Sends the acknowledgement to adresse: 0, or -1 when the SMTP settings
// cannot be read (any other failure is logged and gives 0).
int envoie_ar(const std::string& adresse);
// Copies texte writing '&' as "&amp;", '<' as "&lt;" and '>' as "&gt;".
int echappe_xml(const std::string& texte, std::string& sortie);

// Two steps of the web-service call: the SOAP request built from a
// template, and the follow-up command run after a successful call.
#pragma once

#include <array>
#include <string>

#include "http.h"

// E_ENCODAGE values: how the row's stored file enters the request.
inline constexpr int SOAP_ENCODAGE_XML = 1;     // its root element, as the element's last child
inline constexpr int SOAP_ENCODAGE_BASE64 = 3;  // base64 text, CR LF every 64 characters
// (any other value: the file's bytes as text)

// Writes the request of one row to `requete` from the template at `modele`:
// the first element (any namespace) whose local name is the name of form
// entry 3 receives the row's stored file by `encodage`; the element of each
// other entry from entry 1 on (when the template has one) receives the
// entry's value as its text. 0, or -1 with the message (template missing or
// not XML, no element for entry 3, stored file not written, request not
// saved).
int prepare_requete_soap(int num_proc, const std::string& modele, int encodage,
                         const Formulaire& formulaire, const std::string& requete,
                         std::string& message);

// Base64 text of bytes, CR LF after every 64 characters, none at the end.
std::string base64_lignes(const std::string& octets);

// What the follow-up command gave the row: its produced file (0: none) and
// emet, dest, obj, ref, don_app_1 to don_app_5 (each at most 51 characters).
struct ResultatCommandeWs {
  int fic_id = 0;
  std::array<std::string, 9> valeurs;
};
inline constexpr std::size_t TAILLE_VALEUR_WS = 51;

// Runs the row's follow-up command: its macros expanded once, then the file
// names put in as quoted values. `reponse` is the web-service answer: when
// E_FICIN is empty the command reads a copy of it ("appelws_cmd-<process>.in"
// in RepTmp), so that the answer itself stays as received; a configured
// E_FICIN receives the row's stored file. In mode 1 with a result file,
// reads cod_err, lib_err and the nine values of its section "specif".
// 0, or -1 with the message.
int execute_commande_ws(int num_proc, const std::string& commande, const std::string& e_ficres,
                        const std::string& e_ficin, const std::string& e_ficout, int mode,
                        int timeout, const std::string& reponse, ResultatCommandeWs& resultat,
                        std::string& message);

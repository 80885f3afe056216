// The PeSIT server's side of the FPDU coding: the types it knows with their
// log names and PI counts, the header checks, the PI parse into a bounded
// array, the answer encoder with the record length of plain TCP, and the
// pre-connection message. The byte coding itself is the shared fw_pesit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pesit.h"

// The server's own connection identifier.
inline constexpr uint8_t ID_SERVEUR_PESIT = 4;

// Types of the MSG family (not in the shared table).
enum : uint16_t {
  PESIT_MSG = 0xC016, PESIT_MSGDM = 0xC017, PESIT_MSGMM = 0xC018, PESIT_MSGFM = 0xC019,
  PESIT_ACK_MSG = 0xC03B
};

// Log name of a type ("FPDU Inconnue" for the others) and the number of PIs
// read from an FPDU of that type (-1: a type the server refuses).
const char* nom_fpdu(uint16_t code);
int nb_pi_fpdu(uint16_t code);
bool fpdu_donnees(uint16_t code);  // DTF, DTFDA, DTFMA, DTFFA

// Header checks of a received FPDU (check bytes already verified): 0,
// 301 (destination) or 1304 (source).
int verifie_entete(const EntetePesit& e);

// Check bytes: 0 when the FPDU (header included) followed by its 2 check
// bytes verifies under that mode.
bool controle_juste(const unsigned char* trame, std::size_t n_avec_controle, int mode);

// The PIs of an FPDU (header included, check bytes excluded): at most the
// type's count, values bounded by the PI table. A PI 91 (message text, up
// to 999 bytes, more than a record holds) comes whole in *pi91 when asked.
// 0 or 1318.
int parse_pi(const unsigned char* fpdu, std::size_t longueur, uint16_t code,
             std::vector<ParametrePI>& pis, std::string* pi91 = nullptr);
const ParametrePI* cherche(const std::vector<ParametrePI>& pis, int numero);
// Integer value of a PI of 1 to 4 bytes (0 for another length).
uint32_t valeur_pi(const ParametrePI& p);
std::string texte_pi(const ParametrePI& p);

// An answer FPDU with its check bytes, behind the 2-byte record length when
// record is true (plain TCP).
std::string encode_reponse(const std::vector<ParametrePI>& pis, uint16_t code, uint8_t destination,
                           uint8_t source, int controle, bool record);

// The 3-byte diagnostic PI 2 value of a code.
std::string valeur_diagnostic(int code);

// The pre-connection message (24 bytes, already in ASCII): protocol,
// requester, password with their trailing blanks removed. 0 read, -1 not
// 24 bytes.
inline constexpr std::size_t TAILLE_PRECONNEXION = 24;
struct Preconnexion {
  std::string protocole, demandeur, mot_de_passe;
};
int lit_preconnexion(const std::string& message, Preconnexion& p);
// "ACK0" or "NACK1" in EBCDIC, behind the record length when record is true.
std::string reponse_preconnexion(bool accepte, bool record);

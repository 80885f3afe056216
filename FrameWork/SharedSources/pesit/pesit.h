// PeSIT FPDU coding shared by the PeSIT client and server: the 6-byte
// header, the PI and PGI coding with the per-PI length limits, the special
// coding of ABORT, the two frame checks (mod-255 checksum, CRC-16) and the
// texts of the PeSIT diagnostic codes. Pure byte work: no link, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Bytes of value a PI record holds; a longer received PI 91 keeps its first
// PESIT_TAILLE_VALEUR bytes (the other PIs may not be longer).
inline constexpr std::size_t PESIT_TAILLE_VALEUR = 302;
inline constexpr std::size_t PESIT_TAILLE_ENTETE = 6;
inline constexpr int PESIT_PI_MAX = 99;

// FPDU codes: phase byte then type byte.
enum : uint16_t {
  PESIT_DTF = 0x0000, PESIT_DTFMA = 0x0040, PESIT_DTFDA = 0x0041, PESIT_DTFFA = 0x0042,
  PESIT_CONNECT = 0x4020, PESIT_ACONNECT = 0x4021, PESIT_RCONNECT = 0x4022,
  PESIT_RELEASE = 0x4023, PESIT_RELCONF = 0x4024, PESIT_ABORT = 0x4025,
  PESIT_READ = 0xC001, PESIT_WRITE = 0xC002, PESIT_SYN = 0xC003, PESIT_DTF_END = 0xC004,
  PESIT_RESYN = 0xC005, PESIT_IDT = 0xC006, PESIT_TRANS_END = 0xC008, PESIT_CREATE = 0xC011,
  PESIT_SELECT = 0xC012, PESIT_DESELECT = 0xC013, PESIT_ORF = 0xC014, PESIT_CRF = 0xC015,
  PESIT_ACK_CREATE = 0xC030, PESIT_ACK_SELECT = 0xC031, PESIT_ACK_DESELECT = 0xC032,
  PESIT_ACK_ORF = 0xC033, PESIT_ACK_CRF = 0xC034, PESIT_ACK_READ = 0xC035,
  PESIT_ACK_WRITE = 0xC036, PESIT_ACK_TRANS_END = 0xC037, PESIT_ACK_SYN = 0xC038,
  PESIT_ACK_RESYN = 0xC039, PESIT_ACK_IDT = 0xC03A
};

// Frame check setting: none, checksum, CRC-16 (2 bytes after the FPDU, not
// counted in its length).
enum : int { PESIT_CONTROLE_AUCUN = 0, PESIT_CONTROLE_SOMME = 1, PESIT_CONTROLE_CRC16 = 2 };

// One parameter; numero 0 ends a list. groupe: the PGI (9, 30, 40, 50) it
// is sent in, 0 for none.
struct ParametrePI {
  uint16_t numero = 0;
  uint16_t longueur = 0;
  unsigned char valeur[PESIT_TAILLE_VALEUR] = {};
  uint16_t groupe = 0;
};

struct EntetePesit {
  uint16_t longueur = 0;  // header included, frame check excluded
  uint16_t code = 0;
  uint8_t destination = 0;
  uint8_t source = 0;  // or the article count of a multi-article DTF
};

// Longest value accepted for a PI number (0 for numbers not in the table,
// above 99 included).
int pesit_longueur_max_pi(int numero);
bool pesit_est_pgi(int numero);

// n big-endian bytes (n below 2 writes one byte). 1 to 4 bytes read; any
// other width reads as 0.
void code_ecrit_entier(unsigned char* out, uint32_t valeur, int n);
uint32_t code_lit_entier(const unsigned char* in, int n);

// Helpers to fill a record; a value longer than the record is cut.
ParametrePI pesit_pi(int numero, const void* valeur, std::size_t longueur, int groupe = 0);
ParametrePI pesit_pi_texte(int numero, const std::string& texte, int groupe = 0);
ParametrePI pesit_pi_entier(int numero, uint32_t valeur, int octets, int groupe = 0);

// The whole frame of an FPDU: header, PIs (PGI headers where the group
// changes), the ABORT coding (PI 2's number and length dropped), then the
// check bytes of the setting. liste ends with a record numbered 0.
std::string pesit_encode(const ParametrePI* liste, uint16_t code, uint8_t destination,
                         uint8_t source, int controle);
// The same with data bytes after the header in place of PIs (DTF).
std::string pesit_encode_donnees(const std::string& donnees, uint16_t code, uint8_t destination,
                                 uint8_t source, int controle);

// Reads the header of at least 6 bytes.
EntetePesit pesit_lit_entete(const unsigned char* fpdu);

// Decodes the PIs of an FPDU (header included, check bytes excluded) into
// liste (capacity records, ended by a record numbered 0 when room is left;
// PIs past the capacity are ignored). PGI headers are skipped. An ABORT
// starts with the 3 bytes of its PI 2. 0, or 1 with *pi_en_erreur the PI
// numbered above 99, longer than its maximum, or running past the end.
int pesit_decode_pi(const unsigned char* fpdu, std::size_t longueur, ParametrePI* liste,
                    std::size_t capacite, int* pi_en_erreur);

// First PI of that number in a decoded list, or null.
const ParametrePI* pesit_cherche_pi(const ParametrePI* liste, std::size_t capacite, int numero);

// Frame checks over n bytes: 2 check bytes into out. The verifications run
// over the frame and its 2 check bytes and give 0 for a correct frame.
void code_somme(const unsigned char* octets, std::size_t n, unsigned char out[2]);
int code_verifie_somme(const unsigned char* octets, std::size_t n);
uint16_t code_crc16(const unsigned char* octets, std::size_t n);
void code_crc16(const unsigned char* octets, std::size_t n, unsigned char out[2]);
int code_verifie_crc16(const unsigned char* octets, std::size_t n);

// Text of a PeSIT diagnostic code ("Erreur non referencee" when unknown).
const char* pesit_texte_diagnostic(int code);

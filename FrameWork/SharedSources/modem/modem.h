// Hayes modem on a serial port and, over it, the X.25 PAD link of the
// ETEBAC 3 exchanges: initialisation commands, dialling, reads and writes
// with time-outs, the PAD dialogue (X.28) and the X.25 call with a network
// user identification and call data.
//
// Settings are kept in two module tables filled through PARAM_verifie
// (MODEM_param, LIEN_param); one modem and one link per process, one thread.
// Time-outs are in tenths of a second and run on the program clock.
//
// Modem results: 0, or the modem error code (1 line, 2 negative answer,
// 3 no answer) with its text in MODEM_erreur. Link results: 0 or 1, the code
// of the first failure kept for LIEN_erreur (cleared when a link is opened).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Kind letters of a parameter.
inline constexpr char PARAM_CHIFFRES = 'N';          // required digits
inline constexpr char PARAM_TEXTE = 'Q';             // required text
inline constexpr char PARAM_CHIFFRES_OPTION = 'n';   // optional digits
inline constexpr char PARAM_TEXTE_OPTION = 't';      // any other letter: optional text

// One entry of a parameter table; id 0 ends the table.
struct ParamLigne {
  int32_t id;
  std::string* destination;
  size_t longueur_max;
  char type;
};

// Finds the id and copies the checked value into its destination. 0; 1 id
// not in the table; 2 value longer than the maximum; 3 empty value of a
// required kind; 4 a non-digit in a digits kind.
int PARAM_verifie(const ParamLigne* table, int id, const char* value);

// ---------------------------------------------------------------- modem

// Modem parameter ids.
enum : int {
  MODEM_P_PORT = 1, MODEM_P_VITESSE, MODEM_P_BITS, MODEM_P_PARITE, MODEM_P_STOP,
  MODEM_P_CONTROLE, MODEM_P_TEST_DSR, MODEM_P_INIT1, MODEM_P_INIT2, MODEM_P_INIT3,
  MODEM_P_INIT4, MODEM_P_INIT5, MODEM_P_NUMERO, MODEM_P_TEXTE_CONNEXION,
  MODEM_P_TEXTE_ECHEC, MODEM_P_DELAI_APPEL
};

// Modem error codes.
inline constexpr int32_t MODEM_ERR_LIGNE = 1;
inline constexpr int32_t MODEM_ERR_NEGATIF = 2;
inline constexpr int32_t MODEM_ERR_SILENCE = 3;

struct ErreurModem {
  int32_t code = 0;
  char texte[256] = {};
};

int MODEM_param(int id, const char* value);
// Opens the port, applies the line settings, checks DSR when asked and sends
// the initialisation commands ("OK" expected, "ERR" refused, 3 seconds).
int MODEM_ouvre();
// Dials "ATD<number>\r" and waits the connection text (failure text: code 2,
// Err_Mod_Coupure; nothing within the call time-out: 3).
int MODEM_appelle();
int MODEM_ecrire(const void* buffer, int n);
int MODEM_break(int ms);
// *n in: room, out: bytes read. t = 0 one read of what is there; t > 0 until
// *n bytes or t tenths without a new byte. 0 or 1.
int MODEM_lire(void* buffer, int* n, int t);
// Reads and drops input until t tenths without a byte (t = 0: one read). 0 or 1.
int MODEM_purge(int t);
// Closes the port and, when one was open, waits 2 seconds (the modem hangs
// up when DTR drops). 0.
int MODEM_ferme();
// One command and its answer. The answer window is searched for the success
// text, then the failure text, bit 8 of received bytes ignored. byte_delay:
// a pause of byte_delay/100 tenths before each byte (0: all at once).
// With answer (room in *answer_size), copies from the success text on and
// reads on for 0.1 s; *answer_size then gives the bytes copied.
// 0 success, 1 serial failure, 2 failure text (Err_Mod_Negatif),
// 3 time-out (Err_Mod_Nomodem).
int MODEM_commande(const void* command, int command_length, const char* success,
                   int success_length, const char* failure, int failure_length,
                   int byte_delay, int time_out, char* answer, int* answer_size);
const char* MODEM_erreur(int32_t* code);
void MODEM_raz_erreur();
void MODEM_pose_erreur(int32_t code, const char* text);
// Code 1 and the serial layer's last error text.
void MODEM_erreur_com();
// Port number of the open modem, -1 when closed (tests).
int MODEM_port();

// ---------------------------------------------------------------- link

enum : int {
  LIEN_P_PAD1 = 1, LIEN_P_PAD2, LIEN_P_TRANSPARENT, LIEN_P_DELAI_ENVOI, LIEN_P_MEDIA,
  LIEN_P_X25, LIEN_P_DONNEES_APPEL, LIEN_P_NUI, LIEN_P_IP, LIEN_P_PORT_IP,
  LIEN_P_RAS_ENTREE, LIEN_P_RAS_UTILISATEUR, LIEN_P_RAS_MOT_DE_PASSE, LIEN_P_VPN_PROFIL,
  LIEN_P_VPN_UTILISATEUR, LIEN_P_VPN_MOT_DE_PASSE
};

// Link error codes (texts: LIEN_texte_erreur).
enum : int32_t {
  LIEN_OK = 0, LIEN_ERR_MODEPAD = 1, LIEN_ERR_INIT_MODEM = 2, LIEN_ERR_APPEL_MODEM = 3,
  LIEN_ERR_LECTURE = 4, LIEN_ERR_ECRITURE = 5, LIEN_ERR_PARAM_PAD = 6, LIEN_ERR_TIMEOUT_PAD = 7,
  LIEN_ERR_LIBERATION = 8, LIEN_ERR_PURGE = 9, LIEN_ERR_RAS = 10, LIEN_ERR_SOCKET = 11,
  LIEN_ERR_TCP = 12, LIEN_ERR_CV = 13, LIEN_ERR_INIT_X25 = 14, LIEN_ERR_APPEL_X25 = 15,
  LIEN_ERR_VPN = 16
};

// Medium "T" without TLS and without a transparent PAD setting carries each
// write as one block: its byte count on 2 big-endian bytes, then the bytes.
inline constexpr int LIEN_ECRITURE_MAX = 4998;  // bytes of one framed write
inline constexpr int LIEN_BLOC_MAX = 5000;      // longest block accepted
// Receive time-out of a TLS socket of the link.
inline constexpr int LIEN_DELAI_RECEPTION_TLS_MS = 1000;

int LIEN_param(int id, const char* value);
// A list of decimal byte values in parentheses, "(13,10)", appended to out
// as bytes; false when the list is malformed (nothing is then promised of
// out).
bool LIEN_liste_octets(const std::string& liste, std::string& out);
// Medium "M": opens the modem, dials, waits for the PAD and sends PAD
// commands 1 and 2. Medium "T": dials the dial-up entry and logs in to the
// VPN profile when set, then connects to the IP address and port (TLS when
// param_ssl.ssl is 1). 0, 1 on failure (link closed, what was opened
// closed), -1 when the link was already open (it is then closed, code 13).
int LIEN_ouvre();
// Places the X.25 call: "N<NUI>-" when a NUI is set, the X.25 number, then
// "D" and the call data ("(1,0,255)" is a list of byte values, anything else
// text). COM: 0; LIB/CLR: code 8; no answer: 7. 0 or 1.
int LIEN_appelle_x25();
// Writes, then applies the send delay d: 1..1000 a pause of d tenths,
// above 1000 a break of d - 1000 milliseconds. 0 or 1. Modem: a carrier
// seen on and then off fails the write (code 5, Err_Mod_Porteuse) before
// anything reaches the modem.
int LIEN_ecrire(const void* buffer, int n);
// Medium "T" without a send delay: the bytes are held, as LIEN_ecrire
// would frame them, and sent with the next ones in one write once
// LIEN_DIFFERE_MAX bytes are held, or before the next LIEN_ecrire (in the
// same write), LIEN_lire or LIEN_purge; LIEN_ferme drops them. Otherwise
// as LIEN_ecrire. 0, or 1 (code 5) when the write failed, this one's or
// an earlier one's.
inline constexpr size_t LIEN_DIFFERE_MAX = 64 * 1024;
int LIEN_ecrire_differe(const void* buffer, int n);
// Sends what is held now. 0 or 1 (code 5).
int LIEN_vide();
// Bytes held, not yet sent.
size_t LIEN_differe();
// *n in: room, out: bytes given. Modem: as MODEM_lire; where the port shows
// its carrier, a carrier seen on and then off ends the read with code 4,
// nothing given and the modem error Err_Mod_Porteuse. TCP: one read of
// what comes within t tenths (TLS, transparent); framed: blocks until *n
// bytes are held or none comes within t tenths, the rest kept for the next
// read; a bad block (one length byte, length 0 or above 5000, short) fails.
// Waits run on the program clock; a stop of the program asked during a TCP
// wait fails the read at once (LIEN_arret). 0 or 1.
int LIEN_lire(void* buffer, int* n, int t);
// The last LIEN_lire failed on a block whose length the framing refuses
// (0 or above LIEN_BLOC_MAX): the peer broke the protocol, the line did
// not fail.
bool LIEN_bloc_refuse();
// Drops input until t tenths pass without a byte (nothing over TLS). 0 or 1.
int LIEN_purge(int t);
// The last LIEN_lire or LIEN_purge failed while the program is asked to
// stop: its wait gave up for the stop (the TCP waits always do, the modem
// ones under COM_interruptible), not for the line.
bool LIEN_arret();
// Closes the modem, or the socket, then the VPN it opened, then the dial-up
// connection. 0.
int LIEN_ferme();
// The open link runs TLS.
bool LIEN_tls();
// One PAD exchange (see the source). 0 expected text seen, 1 a negative text
// seen, 2 time-out, 3 line failure.
int LIEN_dialogue_pad(const void* command, int length, const char* expected,
                      const char* negative1, const char* negative2, int first_time_out,
                      int next_time_out, int wait, int mask);
// Records a code unless one is already recorded.
void LIEN_pose_erreur(int32_t code);
// The recorded code into *code (when not null) and its text.
const char* LIEN_erreur(int32_t* code);
// Message key (TCP_erreur) and detail of the TCP or TLS failure that made
// the last LIEN_ouvre fail; both empty when it failed elsewhere.
void LIEN_erreur_tcp(std::string& cle, std::string& detail);
const char* LIEN_texte_erreur(int32_t code);

// Closes everything and restores every parameter and error (tests).
void MODEM_reinitialise();

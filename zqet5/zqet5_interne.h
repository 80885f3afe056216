// Module state of the PeSIT line client library: one session per process,
// its settings, its error state and the codec's receive buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pesit.h"

// Our connection identifier in every FPDU we send.
inline constexpr uint8_t ZQET5_ID_DEMANDEUR = 2;
// Software identification sent as PI 99 in the ETEBAC 5 profile.
inline constexpr const char* ZQET5_IDENTIFICATION_LOGICIEL = "QX2007.518830476";

// Complement kinds of the error state.
enum : int { COMPLEMENT_AUCUN = 0, COMPLEMENT_PI = 2, COMPLEMENT_TEXTE = 5 };
// PI error kinds.
enum : int { PI_ABSENT = 1, PI_INCORRECT = 2, PI_NON_SUPPORTE = 3, PI_HORS_BORNE = 4 };

struct ErreurZqet5 {
  int32_t resultat = 0;     // what the exported operation returns
  int32_t dernier = 0;      // last code recorded
  uint16_t diagnostic = 0;  // PeSIT diagnostic (table or server's PI 2)
  int complement = COMPLEMENT_AUCUN;
  int pi = 0;
  int pi_erreur = 0;
  std::string complement_texte;  // at most 255 characters
  std::string message;
};

struct ReglagesSession {
  std::string logon1, logon2, demandeur, serveur, controle_acces;
  int32_t taille_fpdu = 0, intervalle = 0, fenetre = 0, controle = 0, resync = 0;
  int32_t type_acces = 2;
};

struct EtatZqet5 {
  bool profil_etebac5 = false;  // a card reader is open
  bool carte_ouverte = false;
  bool connecte = false;
  ReglagesSession reglages;
  // Negotiated with the server.
  int32_t intervalle = 0, fenetre = 0, resync = 0;
  uint8_t id_serveur = 0;
  ErreurZqet5 erreur;
  std::string recu;  // the last FPDU received, check bytes included
};

EtatZqet5& zqet5();
// Closes the link and restores every setting (tests).
void zqet5_reinitialise();

// ---- error state and message texts (erreurs.cpp)

// Records a failure: result code, diagnostic, complement and message text.
void pose_erreur(int32_t code, int pi = 0, const std::string& complement = {});
// 4903 / 4904 with " : " and the FPDU code in upper-case hexadecimal.
void pose_erreur_fpdu(int32_t code, uint16_t fpdu);
// Clears the last code, the diagnostic, the complement and the result.
void efface_erreur();
// The whole error state back to nothing (a new session).
void raz_erreur();
// Diagnostic and PI 29 complement received from the server (PI 2, PI 29).
void pose_diagnostic_recu(const ParametrePI& pi2, const ParametrePI* pi29);

// One row of the code table.
struct LigneCode {
  int32_t code;
  uint16_t diagnostic;
  int complement;
  int pi_erreur;
  const char* texte;
};
const LigneCode& zqet5_ligne_code(int32_t code);

// ---- FPDU over the link (fpdu.cpp)

// Time-out of each part of a received FPDU, in tenths of a second.
inline constexpr int FPDU_DELAI_RECEPTION = 300;

// Reads exactly n bytes within t tenths (program clock): 0, 2891 when fewer
// came (the error recorded), 2880 on a link failure (with the TLS cause
// when TLS said why: a refused client certificate above all), 4901 for a
// block whose length the framing refuses (the peer broke the protocol).
int lien_lit_exact(char* tampon, int n, int t);
// Sends a frame: 0, or 1 with 2780 recorded.
int fpdu_envoie(const std::string& trame);
// A data FPDU: held and sent with the next FPDUs in one write (before
// anything is read or any other FPDU is sent). 0, or 1 with 2780 recorded
// when a write failed, this one's or that of FPDUs held before.
int fpdu_envoie_donnees(const std::string& trame);
// Data FPDUs are held, not yet sent.
bool fpdu_donnees_retenues();
// Encodes with the session's frame check and sends.
int fpdu_envoie(const ParametrePI* liste, uint16_t code, uint8_t destination, uint8_t source);
// One FPDU into zqet5().recu, the data FPDUs held sent first: 0, or the
// code recorded (2780 for those, 2880, 2891, 4901).
int fpdu_recoit();
// As fpdu_recoit when a byte is waiting; else 1 with *rien set.
int fpdu_recoit_si_present(bool* rien);
// Checks the frame and the header of the received FPDU; its code into
// *code. 0, or 1 with 4902, 4903 or 4908 recorded. The check bytes are
// dropped from zqet5().recu.
int fpdu_traite(uint16_t* code);
// Decodes the PIs of the received FPDU: 0, or 1 with 4906 recorded.
int fpdu_decode_pi(ParametrePI* liste, std::size_t capacite);

// ---- session opening and release (session.cpp)

// Records a link failure (2580, 2780, 2880) from the TCP layer's key and
// detail. A certificate refused or unusable (the server's, ours, the trusted
// authorities) is no line cut: the code stays, since callers count on it,
// but its text is the direction and the refusal alone ("Recep : Certificat
// client refuse par le serveur (<detail>)"), without the line cut and its
// network-incident diagnostic. Another TLS failure is named after the line
// cut (" : Echec de la negociation TLS (<detail>)"); any other failure is
// the plain line cut.
void pose_erreur_lien(int32_t code, const std::string& cle, const std::string& detail);
// A wait of the link given up for a stop of the program (LIEN_arret): the
// code stays, its text says the stop, not a line cut ("Recep : Attente
// abandonnee, arret du programme demande").
void pose_erreur_arret(int32_t code);

// Results of the exchanges: 0 done, 1 protocol error of ours (the caller
// sends an ABORT), 2 the session is already ended by the server or the link.
enum : int { SESSION_OK = 0, SESSION_ABORT = 1, SESSION_FINIE = 2 };

int session_ouvre_lien();
int session_preconnexion();
int session_connecte();
int session_libere();
// Sends an ABORT from the error state (diagnostic and complement cleared).
void session_abort();
void session_ferme_lien();
void session_purge(int t);
// The 24 bytes of the pre-connection message, before the EBCDIC translation.
std::string session_message_preconnexion();

// The operation table that ZQET5_initialise hands out.
struct FonctionProtocole;
const FonctionProtocole* zqet5_table();

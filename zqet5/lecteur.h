// ETEBAC 5 card readers: a PC/SC reader (pcsc-lite, exclusive, T=0) or a
// serial reader on a COM port with an optional PIN pad and display, behind
// one interface. Results: 0, or a negative reader result (-2 reader not
// connected ... -110 failed transmission) that the card layer maps to a
// card status. One reader per loaded library (module state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Reader type: 0 serial, any other value PC/SC.
int LECT_initialise(int type_lecteur);
int LECT_raz();
// Opens the reader (port name for the serial reader, reader name for
// PC/SC); *pin_pad := 1 when a PIN pad is open.
int LECT_ouvre(const char* nom, int* pin_pad);
int LECT_active_carte(std::string& atr);
int LECT_desactive_carte();
int LECT_carte_retiree();
int LECT_ferme();
int LECT_attend_carte();
int LECT_selectionne(uint16_t fichier, std::size_t* taille);
// Reads min(file size, maximum) bytes by chunks; *lg := bytes read (0 on failure).
int LECT_lit(uint16_t fichier, uint8_t* tampon, std::size_t* lg, std::size_t maximum,
             std::size_t morceau);
// Presents the cardholder code (digits); an empty code on a serial reader
// with PIN pad lets the holder type it on the pad.
int LECT_verifie_code(const char* code, std::size_t lg);
int LECT_alea(uint8_t sortie[8]);
int LECT_calcule(const uint8_t* donnees, std::size_t lg, uint8_t* sortie, std::size_t* lg_sortie);
int LECT_fin();

// The 8-byte code block: BCD digits right-aligned, 0xF elsewhere. false
// for more than 8 characters or a non-digit.
bool lecteur_bloc_code(const char* code, std::size_t lg, uint8_t bloc[8]);

// Serial errors of a frame exchange.
enum : int {
  SERIE_NOM_REFUSE = 50,
  SERIE_NON_OUVERT = 54,
  SERIE_TRAME_VIDE = 57,
  SERIE_LONGUEUR = 58,
  SERIE_DELAI = 102,
  SERIE_APPAREIL = 103,
};
// Reads one answer frame of the serial reader: device byte (within
// `attente` tenths), two length bytes and the data (each byte within 1
// second). lit(buffer, n, tenths) returns bytes read or -1. 0 and the data,
// or a serial error.
int lecteur_lit_trame(const std::function<int(uint8_t*, int, int)>& lit, uint8_t appareil,
                      int attente, std::string& donnees);

// cardsignax: signs a document with the user's ETEBAC 5 card through the
// front library bankfront.so. The document comes in base64 (ToSignB64), the
// signed document goes out in base64 with CR LF after every 76 characters
// (SignedDocument). A signature ends with one of two events: the document
// is ready, or an error whose collected texts are in ErrorMessage; a
// refused input (no cardholder code, no reader port, record length not
// above 0) only sets the status.
//
// Browsers here host no controls: this library and the command of the same
// name sign for the local user, and the trace file is that user's option
// only.
#pragma once

#include <cstdint>
#include <string>

// The control's properties, with their defaults.
struct ProprietesCardsignax {
  std::string ErrorMessage;
  std::string NomFicTrace;   // trace file of the line library (empty: none)
  int16_t TypeInit = 0;      // mode flags of ET5_initialise
  int16_t TypeLecteur = 0;
  std::string NomPort;       // reader port, required
  std::string NumCarte;      // expected card number
  std::string ToSignB64;     // the document to sign, base64
  int16_t ForFicDis = 0;     // disk file format
  int16_t CodDonDis = 0;     // disk file coding
  std::string TypFicEt5;     // ETEBAC 5 file type
  std::string NomFicCom;     // file name sent with the signature
  int16_t SigEtatSig = -1;   // 2: second signature, anything else: first
  int16_t LgArt = 0;         // record length, above 0
  std::string IdClient;
  std::string IdBanque;
  int16_t TypSce = 0;        // sealing type
  int16_t TypChi = 0;        // encryption type
  std::string SignedDocument;
};

enum class EvenementCardsignax { aucun, document_pret, erreur };

class Cardsignax {
 public:
  // The generator of temporary names is seeded here.
  Cardsignax();

  ProprietesCardsignax proprietes;

  // The signing button: checks the code, then signs.
  EvenementCardsignax signe(const std::string& code_porteur);
  const std::string& status() const { return status_; }
  // The front's version text of the last signature.
  const std::string& version() const { return version_; }

 private:
  EvenementCardsignax signature(const std::string& code_porteur);
  // A new temporary file "~cax<hex>.tmp" in the temporary folder, made
  // here (only the caller may open it); empty when none can be made.
  std::string fichier_temporaire();

  std::string status_;
  std::string version_;
  uint32_t alea_ = 0;
};

// Base64 of the standard alphabet with CR LF after every 76 characters and
// after a last, shorter line.
std::string CAX_encode_base64(const std::string& octets);
// CR and LF are skipped; decoding stops at the first other character
// outside the alphabet ("=" included); only whole bytes are kept.
std::string CAX_decode_base64(const std::string& texte);

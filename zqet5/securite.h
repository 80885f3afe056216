// ETEBAC 5 security services of a PeSIT session: mutual authentication,
// sealing (DES CBC MAC, MDC-2 or SHA-1), encryption (DES or two-key triple
// DES), key escrow, card signatures and the signed acknowledgement of
// receipt. The FPDU engine calls the SECU_ operations while it builds or
// reads PIs 71 to 85 and places their results (fields of secu()) in the
// PIs. Each operation returns 0, or 1 with the numbered error set through
// pose_erreur (SECU_ouvre_carte returns 2). Module state, one session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto_carte.h"

inline constexpr std::size_t SECU_TAILLE_ACCRED = 298;
inline constexpr std::size_t SECU_TAILLE_ID = 82;           // identification block
inline constexpr std::size_t SECU_TAILLE_BLOC_SIGNATURE = 1520;
inline constexpr const char* SECU_MAGIQUE = "KESTRIN ET5 V2.1";
inline constexpr int SECU_NB_CONTEXTES = 10;

// Sealing and encryption algorithms (PI 73 byte 2, PI 75 byte 2).
enum : uint8_t { SCEAU_CBC = 1, SCEAU_MDC = 2, SCEAU_SHA = 3 };
enum : uint8_t { CHIFFRE_DES = 1, CHIFFRE_3DES = 2 };

using Bloc128 = std::array<uint8_t, 128>;
using Accreditation = std::array<uint8_t, SECU_TAILLE_ACCRED>;

// The transfer counters restored with a sync point.
struct CompteursTransfert {
  int64_t position = 0;      // in the file
  int64_t articles = 0;
  int64_t octets = 0;
  int32_t point_sync = 0;    // current sync-point number
};

// What the seals and the encryption need to restart from a sync point.
struct EtatCryptoFlux {
  et5::Bloc8 k1{}, iv_k1{}, k11{}, k12{}, iv_k11{};  // keys and starting values
  et5::Bloc8 cle_travail_chaine{};                     // running chaining value
  et5::Bloc8 k2{}, sceau_cbc{};                        // CBC key and running seal
  et5::EtatMdc2 mdc2;
  et5::EtatSha1 sha1;
};

struct ContexteSecuPoint {
  int32_t numero = -1;  // -1: free
  CompteursTransfert compteurs;
  EtatCryptoFlux flux;
};

// The ring of sync-point contexts, kept in the transfer's restart context.
struct ContextesSecurite {
  std::array<ContexteSecuPoint, SECU_NB_CONTEXTES> entrees;
  int prochain = 0;
};

struct EtatSecurite {
  // Settings, as sent in PIs 71, 73, 75 and 77.
  uint8_t pi71[3] = {}, pi73[4] = {}, pi75[4] = {}, pi77[4] = {};
  bool pre_signe = false;          // the file begins with a signature block
  bool deuxieme_signature_due = false;
  uint8_t identification[SECU_TAILLE_ID] = {};

  // Accreditations: own, read from the card, and the peer's.
  Accreditation accred_auth{}, accred_sig1{}, accred_sig2{}, accred_chif{};
  Accreditation pair_auth{}, pair_sig{}, pair_chif{};

  // Challenge.
  et5::Bloc8 r1{}, r2{};
  Bloc128 reponse{};  // own answer to R2 (PI 72 of ORF)

  // Keys (K2 block in clear, elements as sent or received).
  Bloc128 bloc_k2{}, elem_k2{};      // PI 74
  Bloc128 elem_chiffrement{};        // PI 76
  et5::Bloc8 id_sequestre{};         // PI 84
  uint8_t cle_sequestre[et5::RSA_TAILLE_CLE] = {};
  Bloc128 elem_sequestre{};          // PI 85

  // Running state of the seals and of the data encryption; the copy kept
  // before the last update (the sender's sync-point state).
  EtatCryptoFlux flux, flux_avant;
  et5::Bloc8 chaine_avant_article{};  // chaining value before the last record (repeat)

  // Seals: identification and data, per algorithm.
  et5::Bloc8 sceau_id_cbc{}, sceau_cbc{};
  uint8_t mdc_id[16] = {}, mdc[16] = {};
  uint8_t sha_id[20] = {}, sha[20] = {};
  // The seals as copied for the first signature (signer 2 signs the same).
  uint8_t sceaux_signes[40] = {};
  std::size_t lg_sceaux_signes = 0;

  Bloc128 signature1{}, signature2{}, accuse{};
  Bloc128 derniere_signature_recue{};  // PI 79 or PI 81, before its check
};

EtatSecurite& secu();

int SECU_raz();
int SECU_ouvre_carte(int type_lecteur, const char* code, int code_force, const char* port,
                     const char* numero_attendu);
int SECU_ferme_carte();
int SECU_alea();
int SECU_accred_auth();
int SECU_verifie_accred_auth(const uint8_t* accred, std::size_t lg);
int SECU_verifie_elem_auth(const uint8_t* element, std::size_t lg);
int SECU_alea_chiffre();
int SECU_accred_sig1();
int SECU_accred_sig2();
int SECU_accred_chif();
int SECU_verifie_accred_sig(const uint8_t* accred, std::size_t lg);
int SECU_verifie_accred_chif(const uint8_t* accred, std::size_t lg);
int SECU_elem_scellement();
int SECU_elem_chiffrement();
int SECU_sequestre();
int SECU_elem_sequestre();
int SECU_verifie_id_sequestre(const uint8_t* id, std::size_t lg);
int SECU_verifie_elem_sequestre(const uint8_t* element, std::size_t lg);
int SECU_recoit_elem_scellement(const uint8_t* element, std::size_t lg);
int SECU_recoit_elem_chiffrement(const uint8_t* element, std::size_t lg);
int SECU_sceau_identification();
int SECU_sceau_article(const uint8_t* article, std::size_t lg, bool dernier);
int SECU_chiffre_article(const uint8_t* article, std::size_t lg, std::string& sortie, bool repete);
int SECU_dechiffre_article(const uint8_t* article, std::size_t lg, std::string& sortie);
int SECU_signe(int signataire);
int SECU_verifie_signature(const uint8_t* signature, std::size_t lg);
int SECU_signe_accuse();
int SECU_verifie_accuse(const uint8_t* signature, std::size_t lg);
// A second signature received (PI 82) is accepted without a check: no
// accreditation of the second signer comes with it. Traces that it was not
// checked; 0.
int secu_signature2_recue(const uint8_t* signature, std::size_t lg);
// Saves the security state at a sync point into the ring (the engine calls
// it for every sync point it sends or acknowledges): the sender saves the
// state kept before the record that triggered the point (avant = true), the
// receiver its current state.
void SECU_sauve_contexte(ContextesSecurite& ring, const CompteursTransfert& compteurs, bool avant);
int SECU_restaure_contexte(ContextesSecurite& ring, int32_t numero, CompteursTransfert& compteurs);

// The data seal of the algorithm in use and its length (8, 16 or 20), for
// PI 78 of DTF.END; and the partial seal of SYN (the running CBC seal kept
// before the last record on the sender's side).
std::string secu_sceau_donnees();
std::string secu_sceau_partiel(bool avant);

// Signed files: the 1520-byte block from the state (after SECU_signe for
// signer 1), and the state from a block (pre-signed file to send, or second
// signature). 0, or 1 with 1204 when the magic is wrong.
std::string secu_bloc_signature(uint32_t longueur_donnees);
int secu_charge_bloc_signature(const std::string& bloc, int nb_signatures_demandees);

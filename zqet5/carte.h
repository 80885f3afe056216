// ETEBAC 5 card application: the card's files, key numbering, randoms,
// private-key computations and the public-key checks that go with them.
// Every operation returns a card status (0 success, 1 card pulled out ...
// 70 other reader result) that the security services add to the base of
// their step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto_carte.h"

enum : int {
  CARTE_OK = 0,
  CARTE_ARRACHEE = 1,
  CARTE_NON_RETIREE = 3,
  CARTE_CODE_ERRONE = 4,
  CARTE_LECTEUR_NON_CONNECTE = 5,
  CARTE_MAUVAISE = 7,
  CARTE_NON_PRETE = 12,
  CARTE_ECHEC_ORDRE = 13,
  CARTE_LG_ALEA = 14,
  CARTE_RANG_CLE = 15,
  CARTE_LG_CLE = 16,
  CARTE_LG_DONNEES = 19,
  CARTE_ACCRED_INCORRECTE = 20,
  CARTE_MODE_ALGO = 21,
  CARTE_ALGO_INCONNU = 22,
  CARTE_FICHIER_INEXISTANT = 24,
  CARTE_ACCRED_INEXISTANTE = 25,
  CARTE_PARITE = 29,
  CARTE_SIGNATURE = 50,
  CARTE_CONTEXTE_HACHAGE = 60,
  CARTE_AUTRE = 70,
};

inline constexpr int CARTE_CODE_1024 = 132;  // key-length code of a 1024-bit key
inline constexpr const char* CARTE_VERSION = "ET5 V2.1";

// Reader result to card status.
int carte_statut_lecteur(int resultat);
// Key number (6 to 13) to key index (0 to 3); -1 for any other number.
int carte_index_cle(int numero);

int CARTE_ouvre_lecteur(int type_lecteur, const char* port);
int CARTE_ouvre(std::string& numero, int& sans_pin_pad, std::string& version);
int CARTE_ferme();
int CARTE_presente_code(std::size_t lg, const char* code);
int CARTE_lit_accreditation(int cle, std::size_t& lg, uint8_t accred[298]);
int CARTE_alea(std::size_t lg, uint8_t sortie[8]);
int CARTE_aleas_distincts(int n, uint8_t* sortie);
int CARTE_calcule_alea(int cle, std::size_t lg, const uint8_t* valeur, std::size_t& lg_sortie,
                       uint8_t sortie[128]);
int CARTE_signe(int cle, std::size_t lg, const uint8_t* donnees, std::size_t& lg_sortie,
                uint8_t sortie[128]);
int CARTE_verifie_accreditation(std::size_t lg, const uint8_t* accred);
int CARTE_verifie_element(int code_cle, const uint8_t cle[132], std::size_t lg_attendu,
                          const uint8_t* attendu, std::size_t lg_element, const uint8_t* element);
int CARTE_chiffre_public(int code_cle, const uint8_t cle[132], std::size_t lg,
                         const uint8_t* donnees, std::size_t& lg_sortie, uint8_t sortie[128]);
int CARTE_cle_des(int algo, std::size_t lg_cle, std::size_t lg_valeur, uint8_t cle[8],
                  uint8_t valeur[8]);
// K1 (odd parity) from the card, its starting value from RAND_bytes, and
// the element: 14 distinct randoms (first byte 1), K1, value, raised with
// the public key.
int CARTE_element_des(int code_cle, const uint8_t cle_pub[132], int algo, std::size_t lg_cle,
                      std::size_t lg_valeur, uint8_t k1[8], uint8_t valeur[8],
                      std::size_t& lg_sortie, uint8_t element[128]);
int CARTE_element_3des(int code_cle, const uint8_t cle_pub[132], int algo, std::size_t lg_k11,
                       std::size_t lg_k12, std::size_t lg_valeur, uint8_t k11[8],
                       uint8_t k12[8], uint8_t valeur[8], std::size_t& lg_sortie,
                       uint8_t element[128]);
// The same element made from given keys (a pre-signed file keeps its keys).
int carte_element_cles(const uint8_t cle_pub[132], int nb_aleas, const uint8_t* cles,
                       std::size_t lg_cles, uint8_t element[128]);
int CARTE_dechiffre_element_des(int cle, std::size_t lg, const uint8_t* element,
                                std::size_t& lg_sortie, uint8_t sortie[16]);
int CARTE_dechiffre_element_3des(int cle, std::size_t lg, const uint8_t* element,
                                 std::size_t& lg_sortie, uint8_t sortie[24]);
// The card computes the K2 element; the K2 block in clear into bloc.
int CARTE_dechiffre_element_k2(int cle, const uint8_t element[128], uint8_t bloc[128]);
int CARTE_lit_sequestre(uint8_t id[8], std::size_t& lg_cle, uint8_t cle[132]);
int CARTE_chiffre_sequestre(int code_cle, const uint8_t cle[132], std::size_t lg,
                            const uint8_t* donnees, std::size_t& lg_sortie, uint8_t sortie[128]);

// The card layer back to nothing (tests).
void carte_reinitialise();

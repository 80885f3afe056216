// The ETEBAC 5 security services as the transfers call them: thin adapters
// over the card layer (securite.h) that hand values back as bytes. Each
// returns 0, or non-zero with the library code already recorded in the
// error state (pose_erreur). The algorithm arguments must agree with the
// transfer's settings, which the card layer reads from the PI 73 and PI 75
// bytes; the adapters copy those settings over before each call.
// The services whose signature is the card layer's own (SECU_raz,
// SECU_ouvre_carte, SECU_ferme_carte, the SECU_verifie_ checks) are called
// directly.
#pragma once

#include <cstdint>
#include <string>

#include "securite.h"

int SECU_alea(std::string& r1);
int SECU_accred_auth(std::string& accreditation);
int SECU_alea_chiffre(std::string& reponse);
int SECU_accred_sig1(std::string& accreditation);
int SECU_accred_sig2(std::string& accreditation);
int SECU_accred_chif(std::string& accreditation);
int SECU_elem_scellement(std::string& element);
// algorithme 1 single DES, 2 triple DES.
int SECU_elem_chiffrement(int algorithme, std::string& element);
int SECU_sequestre(std::string& identifiant);
int SECU_elem_sequestre(std::string& element);
int SECU_recoit_elem_chiffrement(int algorithme, const unsigned char* element, std::size_t n);
// Sealing algorithm 1 CBC, 2 MDC, 3 SHA; identification: the 82 bytes.
int SECU_sceau_identification(int algorithme, const std::string& identification);
int SECU_sceau_article(int algorithme, const std::string& rec, bool dernier);
// The partial seal of a sync point (8 bytes): the sender's as it was before
// the record that triggered the point, the receiver's current one; and the
// file seal (8, 16 or 20 bytes by algorithm) once the last record is in.
std::string SECU_sceau_partiel();
std::string SECU_sceau_fichier(int algorithme);
// repete: the same article again (it was kept back for a sync point).
int SECU_chiffre_article(int algorithme, const std::string& article, std::string& sortie,
                         bool repete);
int SECU_dechiffre_article(int algorithme, const std::string& article, std::string& sortie);
int SECU_signe(int algorithme, int signataire, std::string& signature);
int SECU_verifie_signature(int algorithme, const unsigned char* signature, std::size_t n);
int SECU_signe_accuse(int algorithme, std::string& signature);
int SECU_verifie_accuse(int algorithme, const unsigned char* signature, std::size_t n);
// Saves the sealing and encryption state for a sync point (point 0 starts
// a new ring), restores it for a resynchronisation (5211 when none was
// saved for that number).
void SECU_sauve_contexte(int numero);
int SECU_restaure_contexte(int numero);
// The values of the proof file, 682 bytes: the PI 74 element (128), the K2
// block in clear (128), the peer's signature accreditation (298), the last
// signature checked (128).
std::string SECU_valeurs_preuve();
// The signature block of a file signed on disk (1520 bytes), after the
// first signature.
int SECU_bloc_signature(const std::string& identification, uint32_t longueur_totale,
                        const unsigned char oct_scel[4], const unsigned char oct_chif[4],
                        std::string& bloc);
// Reads back a block (a pre-signed file to send): its identification text,
// total length, sealing and encryption bytes, number of signatures; the
// card layer keeps its values. 1204 without the magic.
int SECU_lit_bloc_signature(const std::string& bloc, std::string& identification,
                            uint32_t* longueur_totale, unsigned char oct_scel[4],
                            unsigned char oct_chif[4], int* nb_signatures);
// Adds the card's second signature to a block signed once.
int SECU_deuxieme_signature_bloc(std::string& bloc);

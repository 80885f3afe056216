// ETEBAC 5 security services that the transfers call: card, accreditations,
// keys, seals, encryption and signatures. Each returns 0 or a library code
// already recorded in the error state (pose_erreur); values are bytes.
//
// CARTE: until the card layer is linked in, secu_attente.cpp answers every
// call with 9170 ("card layer not available"), so that an ETEBAC 5 transfer
// fails cleanly while plain PeSIT works.
#pragma once

#include <cstdint>
#include <string>

void SECU_raz();
int SECU_ouvre_carte(int type_lecteur, const char* code_porteur, int code_force,
                     const char* port_lecteur, const char* numero_carte);
void SECU_ferme_carte();
int SECU_alea(std::string& r1);
int SECU_accred_auth(std::string& accreditation);
int SECU_verifie_accred_auth(const unsigned char* accreditation, std::size_t n);
int SECU_verifie_elem_auth(const unsigned char* element, std::size_t n);
int SECU_alea_chiffre(std::string& reponse);
int SECU_accred_sig1(std::string& accreditation);
int SECU_accred_sig2(std::string& accreditation);
int SECU_accred_chif(std::string& accreditation);
int SECU_verifie_accred_sig(const unsigned char* accreditation, std::size_t n);
int SECU_verifie_accred_chif(const unsigned char* accreditation, std::size_t n);
int SECU_elem_scellement(std::string& element);
// algorithme 1 single DES, 2 triple DES.
int SECU_elem_chiffrement(int algorithme, std::string& element);
int SECU_sequestre(std::string& identifiant);
int SECU_elem_sequestre(std::string& element);
int SECU_verifie_id_sequestre(const unsigned char* identifiant, std::size_t n);
int SECU_verifie_elem_sequestre(const unsigned char* element, std::size_t n);
int SECU_recoit_elem_scellement(const unsigned char* element, std::size_t n);
int SECU_recoit_elem_chiffrement(int algorithme, const unsigned char* element, std::size_t n);
// Sealing algorithm 1 CBC, 2 MDC, 3 SHA; identification: the 82 bytes.
int SECU_sceau_identification(int algorithme, const std::string& identification);
int SECU_sceau_article(int algorithme, const std::string& rec, bool dernier);
// The partial seal kept by the last SECU_sceau_article (8 bytes), and the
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
// Saves the sealing and encryption state for a sync point, restores it for
// a resynchronisation (5211 when none was saved for that number).
void SECU_sauve_contexte(int numero);
int SECU_restaure_contexte(int numero);
// The values of the proof file, 682 bytes: the PI 74 element (128), the K2
// block in clear (128), the peer's signature accreditation (298), the last
// signature checked (128).
std::string SECU_valeurs_preuve();
// The signature block of a file signed on disk (1520 bytes): filled from
// the card's results after the first signature, or read back to send a
// pre-signed file and to add the second signature.
int SECU_bloc_signature(const std::string& identification, uint32_t longueur_totale,
                        const unsigned char oct_scel[4], const unsigned char oct_chif[4],
                        std::string& bloc);
// Reads back a block: its identification text, total length, sealing and
// encryption bytes, number of signatures, and keeps the card values.
int SECU_lit_bloc_signature(const std::string& bloc, std::string& identification,
                            uint32_t* longueur_totale, unsigned char oct_scel[4],
                            unsigned char oct_chif[4], int* nb_signatures);
int SECU_deuxieme_signature_bloc(std::string& bloc);

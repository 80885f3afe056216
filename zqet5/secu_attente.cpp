// Stand-in for the card layer until it is linked in: every ETEBAC 5
// service fails with 9170 ("Erreur introduction carte" - "DLL lecteur non
// trouvee"), so that a transfer in the ETEBAC 5 profile stops cleanly.
#include "zqet5_interne.h"
#include "zqet5_secu.h"

namespace {

constexpr int CARTE_ABSENTE = 9170;

int absente() {
  pose_erreur(CARTE_ABSENTE);
  return CARTE_ABSENTE;
}

}  // namespace

void SECU_raz() {}
int SECU_ouvre_carte(int, const char*, int, const char*, const char*) { return absente(); }
void SECU_ferme_carte() {}
int SECU_alea(std::string&) { return absente(); }
int SECU_accred_auth(std::string&) { return absente(); }
int SECU_verifie_accred_auth(const unsigned char*, std::size_t) { return absente(); }
int SECU_verifie_elem_auth(const unsigned char*, std::size_t) { return absente(); }
int SECU_alea_chiffre(std::string&) { return absente(); }
int SECU_accred_sig1(std::string&) { return absente(); }
int SECU_accred_sig2(std::string&) { return absente(); }
int SECU_accred_chif(std::string&) { return absente(); }
int SECU_verifie_accred_sig(const unsigned char*, std::size_t) { return absente(); }
int SECU_verifie_accred_chif(const unsigned char*, std::size_t) { return absente(); }
int SECU_elem_scellement(std::string&) { return absente(); }
int SECU_elem_chiffrement(int, std::string&) { return absente(); }
int SECU_sequestre(std::string&) { return absente(); }
int SECU_elem_sequestre(std::string&) { return absente(); }
int SECU_verifie_id_sequestre(const unsigned char*, std::size_t) { return absente(); }
int SECU_verifie_elem_sequestre(const unsigned char*, std::size_t) { return absente(); }
int SECU_recoit_elem_scellement(const unsigned char*, std::size_t) { return absente(); }
int SECU_recoit_elem_chiffrement(int, const unsigned char*, std::size_t) { return absente(); }
int SECU_sceau_identification(int, const std::string&) { return absente(); }
int SECU_sceau_article(int, const std::string&, bool) { return absente(); }
std::string SECU_sceau_partiel() { return {}; }
std::string SECU_sceau_fichier(int) { return {}; }
int SECU_chiffre_article(int, const std::string&, std::string&, bool) { return absente(); }
int SECU_dechiffre_article(int, const std::string&, std::string&) { return absente(); }
int SECU_signe(int, int, std::string&) { return absente(); }
int SECU_verifie_signature(int, const unsigned char*, std::size_t) { return absente(); }
int SECU_signe_accuse(int, std::string&) { return absente(); }
int SECU_verifie_accuse(int, const unsigned char*, std::size_t) { return absente(); }
void SECU_sauve_contexte(int) {}
int SECU_restaure_contexte(int) { return absente(); }
std::string SECU_valeurs_preuve() { return {}; }
int SECU_bloc_signature(const std::string&, uint32_t, const unsigned char /*oct_scel*/[4], const unsigned char /*oct_chif*/[4], std::string&) { return absente(); }
int SECU_lit_bloc_signature(const std::string&, std::string&, uint32_t*, unsigned char*, unsigned char*, int*) { return absente(); }
int SECU_deuxieme_signature_bloc(std::string&) { return absente(); }

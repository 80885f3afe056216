// Adapters from the transfers' calls (zqet5_secu.h) to the card layer's
// security services (securite.h), whose results sit in secu().
#include <cstring>

#include "zqet5_interne.h"
#include "zqet5_secu.h"
#include "zqet5_transfert.h"

namespace {

template <std::size_t N>
std::string octets(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The card layer reads the services and the identification block from its
// own state: copy the transfer's settings over before each call.
void regle() {
  const Transfert& t = transfert();
  EtatSecurite& s = secu();
  std::memcpy(s.pi71, t.secu.oct_auth, 3);
  std::memcpy(s.pi73, t.secu.oct_scel, 4);
  std::memcpy(s.pi75, t.secu.oct_chif, 4);
  std::memcpy(s.pi77, t.secu.oct_sig, 4);
  if (!t.identification.empty()) {
    std::string id = t.identification;
    id.resize(SECU_TAILLE_ID, ' ');
    std::memcpy(s.identification, id.data(), SECU_TAILLE_ID);
  }
}

// Sync-point contexts of the transfer in progress.
ContextesSecurite& anneau() {
  // Made once the crypto providers are, so that it goes before them.
  static ContextesSecurite a = (et5::contexte_crypto(), ContextesSecurite{});
  return a;
}

}  // namespace

int SECU_alea(std::string& r1) {
  regle();
  if (SECU_alea() != 0) return 1;
  r1 = octets(secu().r1);
  return 0;
}

int SECU_accred_auth(std::string& accreditation) {
  regle();
  if (SECU_accred_auth() != 0) return 1;
  accreditation = octets(secu().accred_auth);
  return 0;
}

int SECU_alea_chiffre(std::string& reponse) {
  regle();
  if (SECU_alea_chiffre() != 0) return 1;
  reponse = octets(secu().reponse);
  return 0;
}

int SECU_accred_sig1(std::string& accreditation) {
  regle();
  if (SECU_accred_sig1() != 0) return 1;
  accreditation = octets(secu().accred_sig1);
  return 0;
}

int SECU_accred_sig2(std::string& accreditation) {
  regle();
  if (SECU_accred_sig2() != 0) return 1;
  accreditation = octets(secu().accred_sig2);
  return 0;
}

int SECU_accred_chif(std::string& accreditation) {
  regle();
  if (SECU_accred_chif() != 0) return 1;
  accreditation = octets(secu().accred_chif);
  return 0;
}

int SECU_elem_scellement(std::string& element) {
  regle();
  if (SECU_elem_scellement() != 0) return 1;
  element = octets(secu().elem_k2);
  return 0;
}

int SECU_elem_chiffrement(int, std::string& element) {
  regle();
  if (SECU_elem_chiffrement() != 0) return 1;
  element = octets(secu().elem_chiffrement);
  return 0;
}

int SECU_sequestre(std::string& identifiant) {
  regle();
  if (SECU_sequestre() != 0) return 1;
  identifiant = octets(secu().id_sequestre);
  return 0;
}

int SECU_elem_sequestre(std::string& element) {
  regle();
  if (SECU_elem_sequestre() != 0) return 1;
  element = octets(secu().elem_sequestre);
  return 0;
}

int SECU_recoit_elem_chiffrement(int, const unsigned char* element, std::size_t n) {
  regle();
  return SECU_recoit_elem_chiffrement(element, n);
}

int SECU_sceau_identification(int, const std::string& identification) {
  regle();
  std::string id = identification;
  id.resize(SECU_TAILLE_ID, ' ');
  std::memcpy(secu().identification, id.data(), SECU_TAILLE_ID);
  return SECU_sceau_identification();
}

int SECU_sceau_article(int, const std::string& rec, bool dernier) {
  return SECU_sceau_article(u8(rec), rec.size(), dernier);
}

std::string SECU_sceau_partiel() { return secu_sceau_partiel(transfert().sens == 'E'); }

std::string SECU_sceau_fichier(int) { return secu_sceau_donnees(); }

int SECU_chiffre_article(int, const std::string& article, std::string& sortie, bool repete) {
  return SECU_chiffre_article(u8(article), article.size(), sortie, repete);
}

int SECU_dechiffre_article(int, const std::string& article, std::string& sortie) {
  return SECU_dechiffre_article(u8(article), article.size(), sortie);
}

int SECU_signe(int, int signataire, std::string& signature) {
  regle();
  if (SECU_signe(signataire) != 0) return 1;
  signature = octets(signataire == 2 ? secu().signature2 : secu().signature1);
  return 0;
}

int SECU_verifie_signature(int, const unsigned char* signature, std::size_t n) {
  regle();
  return SECU_verifie_signature(signature, n);
}

int SECU_signe_accuse(int, std::string& signature) {
  regle();
  if (SECU_signe_accuse() != 0) return 1;
  signature = octets(secu().accuse);
  return 0;
}

int SECU_verifie_accuse(int, const unsigned char* signature, std::size_t n) {
  regle();
  return SECU_verifie_accuse(signature, n);
}

void SECU_sauve_contexte(int numero) {
  if (numero == 0) anneau() = ContextesSecurite{};
  CompteursTransfert c;
  c.point_sync = numero;
  // The sender has already sealed and enciphered the record that triggered
  // the point; its context is the state kept before that record. At point
  // 0 no record has gone through yet.
  SECU_sauve_contexte(anneau(), c, transfert().sens == 'E' && numero != 0);
}

int SECU_restaure_contexte(int numero) {
  CompteursTransfert c;
  return SECU_restaure_contexte(anneau(), numero, c);
}

std::string SECU_valeurs_preuve() {
  const EtatSecurite& s = secu();
  return octets(s.elem_k2) + octets(s.bloc_k2) + octets(s.pair_sig) +
         octets(s.derniere_signature_recue);
}

int SECU_bloc_signature(const std::string& identification, uint32_t longueur_totale,
                        const unsigned char oct_scel[4], const unsigned char oct_chif[4],
                        std::string& bloc) {
  EtatSecurite& s = secu();
  std::string id = identification;
  id.resize(SECU_TAILLE_ID, ' ');
  std::memcpy(s.identification, id.data(), SECU_TAILLE_ID);
  std::memcpy(s.pi73, oct_scel, 4);
  std::memcpy(s.pi75, oct_chif, 4);
  bloc = secu_bloc_signature(longueur_totale);
  return 0;
}

int SECU_lit_bloc_signature(const std::string& bloc, std::string& identification,
                            uint32_t* longueur_totale, unsigned char oct_scel[4],
                            unsigned char oct_chif[4], int* nb_signatures) {
  if (secu_charge_bloc_signature(bloc, transfert().secu.nb_signatures()) != 0) return 1;
  const EtatSecurite& s = secu();
  identification.assign(reinterpret_cast<const char*>(s.identification), SECU_TAILLE_ID);
  *longueur_totale = static_cast<uint32_t>(static_cast<uint8_t>(bloc[28])) << 24 |
                     static_cast<uint32_t>(static_cast<uint8_t>(bloc[29])) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(bloc[30])) << 8 |
                     static_cast<uint32_t>(static_cast<uint8_t>(bloc[31]));
  std::memcpy(oct_scel, s.pi73, 4);
  std::memcpy(oct_chif, s.pi75, 4);
  *nb_signatures = static_cast<uint8_t>(bloc[19]);
  return 0;
}

int SECU_deuxieme_signature_bloc(std::string& bloc) {
  if (secu_charge_bloc_signature(bloc, 2) != 0) return 1;
  EtatSecurite& s = secu();
  s.deuxieme_signature_due = true;
  if (SECU_accred_sig2() != 0 || SECU_signe(2) != 0) return 1;
  bloc[19] = 2;
  std::memcpy(bloc.data() + 412, s.accred_sig2.data(), SECU_TAILLE_ACCRED);
  std::memcpy(bloc.data() + 1392, s.signature2.data(), 128);
  return 0;
}

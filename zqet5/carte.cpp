// ETEBAC 5 card application (see carte.h).
#include "carte.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "lecteur.h"

namespace {

constexpr std::size_t TAILLE_CLE_PRIVEE = 128;
constexpr std::size_t MORCEAU = 128;
constexpr std::size_t TAILLE_SLOT = 299;

struct Etat {
  int type = 1;
  std::string port;
  bool pret = false;
  bool pin_pad = false;
  uint8_t slots[14][TAILLE_SLOT] = {};
};

Etat& etat() {
  static Etat e;
  return e;
}

// Makes the layer ready; 12 when it is still not.
int prepare() {
  Etat& e = etat();
  if (!e.pret) LECT_initialise(e.type);
  e.pret = true;
  int pin = 0;
  LECT_ouvre(e.port.c_str(), &pin);
  return e.pret ? 0 : CARTE_NON_PRETE;
}

int lit_fichier(uint16_t fichier, uint8_t* tampon, std::size_t& lg, std::size_t maximum) {
  return carte_statut_lecteur(LECT_lit(fichier, tampon, &lg, maximum, MORCEAU));
}

// The card computes with key index i on 128 bytes.
int calcule(int index, const uint8_t entree[128], uint8_t sortie[128]) {
  std::size_t taille = 0;
  int s = carte_statut_lecteur(LECT_selectionne(static_cast<uint16_t>(10 + index), &taille));
  if (s != 0) return s == CARTE_FICHIER_INEXISTANT ? CARTE_ACCRED_INEXISTANTE : s;
  std::size_t lg = 0;
  s = carte_statut_lecteur(LECT_calcule(entree, TAILLE_CLE_PRIVEE, sortie, &lg));
  if (s == 0 && lg != TAILLE_CLE_PRIVEE) s = CARTE_LG_DONNEES;
  return s == CARTE_FICHIER_INEXISTANT ? CARTE_ACCRED_INEXISTANTE : s;
}

int calcule_cle(int cle, std::size_t lg, const uint8_t* donnees, std::size_t& lg_sortie,
                uint8_t sortie[128]) {
  lg_sortie = 0;
  const int index = carte_index_cle(cle);
  if (index < 0) return CARTE_RANG_CLE;
  if (lg > TAILLE_CLE_PRIVEE) return CARTE_LG_DONNEES;
  if (int s = prepare()) return s;
  uint8_t entree[128] = {};
  std::memcpy(entree + TAILLE_CLE_PRIVEE - lg, donnees, lg);
  const int s = calcule(index, entree, sortie);
  et5::efface_secret(entree, sizeof entree);
  if (s == 0) lg_sortie = TAILLE_CLE_PRIVEE;
  return s;
}

int cle_carte_impaire(uint8_t cle[8]) {
  const int s = carte_statut_lecteur(LECT_alea(cle));
  if (s == 0) et5::pose_parite_impaire(cle, 8);
  return s;
}

}  // namespace

int carte_statut_lecteur(int r) {
  switch (r) {
    case 0: return 0;
    case -2: case -3: case -8: return 5;
    case -5: return 10;
    case -12: return 3;
    case -13: return 9;
    case -15: case -32: return 19;
    case -16: return 25;
    case -17: case -18: return 13;
    case -20: return 7;
    case -21: case -24: case -25: return 1;
    case -28: return 17;
    case -29: return 18;
    case -30: return 4;
    case -31: return 24;
    case -34: return 8;
    case 15: return 15;
    default: return 70;
  }
}

int carte_index_cle(int numero) {
  if (numero < 6 || numero > 13) return -1;
  return (numero - 6) % 4;
}

int CARTE_ouvre_lecteur(int type_lecteur, const char* port) {
  Etat& e = etat();
  e.type = type_lecteur;
  e.port = port ? port : "";
  if (e.pret) {
    LECT_fin();
    e.pret = false;
  }
  LECT_initialise(e.type);
  e.pret = true;
  LECT_raz();
  // An absent reader is reported here, at the reader's own step.
  int pin = 0;
  return carte_statut_lecteur(LECT_ouvre(e.port.c_str(), &pin));
}

int CARTE_ouvre(std::string& numero, int& sans_pin_pad, std::string& version) {
  Etat& e = etat();
  numero.clear();
  version.clear();
  if (int s = prepare()) return s;
  int pin = 0;
  if (int s = carte_statut_lecteur(LECT_ouvre(e.port.c_str(), &pin))) return s;
  e.pin_pad = pin != 0;
  sans_pin_pad = pin ? 0 : 1;
  if (int s = carte_statut_lecteur(LECT_attend_carte())) return s;
  std::string atr;
  if (int s = carte_statut_lecteur(LECT_active_carte(atr))) return s;
  uint8_t donnees[100];
  std::size_t lg = 0;
  int s = lit_fichier(2, donnees, lg, sizeof donnees);
  if (s == 0 && lg < 13) s = CARTE_MAUVAISE;
  if (s != 0) {
    LECT_desactive_carte();
    return s;
  }
  char n[13];
  std::snprintf(n, sizeof n, "%02X%02X%02X%02X%02X%02X", donnees[1], donnees[2], donnees[9],
                donnees[10], donnees[11], donnees[12]);
  numero = n;
  uint8_t v[36];
  if (lit_fichier(6, v, lg, sizeof v) != 0 || lg < 12) {
    LECT_desactive_carte();
    numero.clear();
    return CARTE_MAUVAISE;
  }
  version.assign(reinterpret_cast<char*>(v) + 4, 8);
  return 0;
}

int CARTE_ferme() {
  Etat& e = etat();
  if (!e.pret) return CARTE_NON_PRETE;
  LECT_desactive_carte();
  const int r = LECT_carte_retiree();
  if (r == -12 && e.type == 0) return CARTE_NON_RETIREE;
  LECT_ferme();
  LECT_fin();
  e.pret = false;
  return 0;
}

int CARTE_presente_code(std::size_t lg, const char* code) {
  if (int s = prepare()) return s;
  return carte_statut_lecteur(LECT_verifie_code(code, lg));
}

int CARTE_lit_accreditation(int cle, std::size_t& lg, uint8_t accred[298]) {
  lg = 0;
  const int index = carte_index_cle(cle);
  if (index < 0) return CARTE_RANG_CLE;
  if (int s = prepare()) return s;
  uint8_t t[298];
  std::size_t n = 0;
  const int s = lit_fichier(static_cast<uint16_t>(26 + index), t, n, sizeof t);
  if (s != 0) return s;
  if (n != 298 && n != 168) return CARTE_ACCRED_INCORRECTE;
  std::memcpy(accred, t, n);
  std::memcpy(etat().slots[index], t, n);
  lg = n;
  return 0;
}

int CARTE_alea(std::size_t lg, uint8_t sortie[8]) {
  if (lg != 8) return CARTE_LG_ALEA;
  if (int s = prepare()) return s;
  return carte_statut_lecteur(LECT_alea(sortie));
}

int CARTE_aleas_distincts(int n, uint8_t* sortie) {
  if (int s = prepare()) return s;
  int garde = 0;
  // A card that keeps answering the same value would never end the loop.
  int essais = 0;
  while (garde < n) {
    uint8_t a[8];
    if (int s = carte_statut_lecteur(LECT_alea(a))) return s;
    bool deja = false;
    for (int i = 0; i < garde && !deja; ++i) {
      deja = std::memcmp(sortie + 8 * i, a, 8) == 0;
    }
    if (deja) {
      if (++essais > 1000) return CARTE_ECHEC_ORDRE;
      continue;
    }
    std::memcpy(sortie + 8 * garde, a, 8);
    ++garde;
  }
  if (n > 0) sortie[0] = 1;
  return 0;
}

int CARTE_calcule_alea(int cle, std::size_t lg, const uint8_t* valeur, std::size_t& lg_sortie,
                       uint8_t sortie[128]) {
  lg_sortie = 0;
  if (lg != 8) return CARTE_LG_ALEA;
  return calcule_cle(cle, lg, valeur, lg_sortie, sortie);
}

int CARTE_signe(int cle, std::size_t lg, const uint8_t* donnees, std::size_t& lg_sortie,
                uint8_t sortie[128]) {
  return calcule_cle(cle, lg, donnees, lg_sortie, sortie);
}

int CARTE_verifie_accreditation(std::size_t lg, const uint8_t* accred) {
  if (lg != 298) return CARTE_LG_DONNEES;
  if (int s = prepare()) return s;
  std::memcpy(etat().slots[13], accred, 298);
  uint8_t autorite[255];
  std::size_t n = 0;
  if (int s = lit_fichier(25, autorite, n, sizeof autorite)) return s;
  if (n < et5::RSA_TAILLE_CLE) return CARTE_ACCRED_INCORRECTE;
  uint8_t r[128], condensat[16];
  et5::EtatMdc2 m;
  et5::mdc2_debut(m);
  if (!et5::rsa_public(autorite, accred + 170, r) || !et5::mdc2_suite(m, accred, 170) ||
      !et5::mdc2_fin(m, condensat))
    return CARTE_ACCRED_INCORRECTE;
  return std::memcmp(r + 112, condensat, 16) == 0 ? 0 : CARTE_ACCRED_INCORRECTE;
}

int CARTE_verifie_element(int code_cle, const uint8_t cle[132], std::size_t lg_attendu,
                          const uint8_t* attendu, std::size_t lg_element, const uint8_t* element) {
  if (lg_attendu != 8) return CARTE_LG_ALEA;
  if (code_cle != CARTE_CODE_1024 || lg_element != et5::RSA_TAILLE) return CARTE_LG_DONNEES;
  uint8_t r[128];
  if (!et5::rsa_public(cle, element, r)) return CARTE_SIGNATURE;
  return std::memcmp(r + 120, attendu, 8) == 0 ? 0 : CARTE_SIGNATURE;
}

int CARTE_chiffre_public(int code_cle, const uint8_t cle[132], std::size_t lg,
                         const uint8_t* donnees, std::size_t& lg_sortie, uint8_t sortie[128]) {
  lg_sortie = 0;
  if (code_cle != CARTE_CODE_1024 || lg != et5::RSA_TAILLE) return CARTE_LG_DONNEES;
  if (!et5::rsa_public(cle, donnees, sortie)) return CARTE_SIGNATURE;
  lg_sortie = et5::RSA_TAILLE;
  return 0;
}

int CARTE_cle_des(int algo, std::size_t lg_cle, std::size_t lg_valeur, uint8_t cle[8],
                  uint8_t valeur[8]) {
  if (algo != 1) return CARTE_ALGO_INCONNU;
  if (lg_cle != 8 || lg_valeur != 8) return CARTE_LG_CLE;
  if (int s = prepare()) return s;
  if (int s = cle_carte_impaire(cle)) return s;
  std::memset(valeur, 0, 8);
  return 0;
}

int carte_element_cles(const uint8_t cle_pub[132], int nb_aleas, const uint8_t* cles,
                       std::size_t lg_cles, uint8_t element[128]) {
  uint8_t bloc[128];
  if (int s = CARTE_aleas_distincts(nb_aleas, bloc)) return s;
  std::memcpy(bloc + 8 * nb_aleas, cles, lg_cles);
  std::size_t lg = 0;
  const int s = CARTE_chiffre_public(CARTE_CODE_1024, cle_pub, 128, bloc, lg, element);
  et5::efface_secret(bloc, sizeof bloc);
  return s;
}

int CARTE_element_des(int code_cle, const uint8_t cle_pub[132], int algo, std::size_t lg_cle,
                      std::size_t lg_valeur, uint8_t k1[8], uint8_t valeur[8],
                      std::size_t& lg_sortie, uint8_t element[128]) {
  lg_sortie = 0;
  if (algo != 1) return CARTE_ALGO_INCONNU;
  if (lg_cle != 8 || lg_valeur != 8) return CARTE_LG_CLE;
  if (code_cle != CARTE_CODE_1024) return CARTE_LG_DONNEES;
  if (int s = prepare()) return s;
  if (int s = cle_carte_impaire(k1)) return s;
  // The starting value comes from the system's generator, not the card.
  if (RAND_bytes(valeur, 8) != 1) return CARTE_ECHEC_ORDRE;
  uint8_t cles[16];
  std::memcpy(cles, k1, 8);
  std::memcpy(cles + 8, valeur, 8);
  const int s = carte_element_cles(cle_pub, 14, cles, 16, element);
  et5::efface_secret(cles, sizeof cles);
  if (s == 0) lg_sortie = 128;
  return s;
}

int CARTE_element_3des(int code_cle, const uint8_t cle_pub[132], int algo, std::size_t lg_k11,
                       std::size_t lg_k12, std::size_t lg_valeur, uint8_t k11[8],
                       uint8_t k12[8], uint8_t valeur[8], std::size_t& lg_sortie,
                       uint8_t element[128]) {
  lg_sortie = 0;
  if (algo != 2) return CARTE_ALGO_INCONNU;
  if (lg_k11 != 8 || lg_k12 != 8 || lg_valeur != 8) return CARTE_LG_CLE;
  if (code_cle != CARTE_CODE_1024) return CARTE_LG_DONNEES;
  if (int s = prepare()) return s;
  if (int s = cle_carte_impaire(k11)) return s;
  if (int s = cle_carte_impaire(k12)) return s;
  if (RAND_bytes(valeur, 8) != 1) return CARTE_ECHEC_ORDRE;
  uint8_t cles[24];
  std::memcpy(cles, k11, 8);
  std::memcpy(cles + 8, k12, 8);
  std::memcpy(cles + 16, valeur, 8);
  const int s = carte_element_cles(cle_pub, 13, cles, 24, element);
  et5::efface_secret(cles, sizeof cles);
  if (s == 0) lg_sortie = 128;
  return s;
}

namespace {
int dechiffre_fin(int cle, std::size_t lg, const uint8_t* element, std::size_t n,
                  std::size_t& lg_sortie, uint8_t* sortie) {
  lg_sortie = 0;
  const int index = carte_index_cle(cle);
  if (index < 0) return CARTE_RANG_CLE;
  if (lg != TAILLE_CLE_PRIVEE) return CARTE_LG_DONNEES;
  if (int s = prepare()) return s;
  uint8_t r[128];
  if (int s = calcule(index, element, r)) return s;
  std::memcpy(sortie, r + 128 - n, n);
  et5::efface_secret(r, sizeof r);
  lg_sortie = n;
  return 0;
}
}  // namespace

int CARTE_dechiffre_element_des(int cle, std::size_t lg, const uint8_t* element,
                                std::size_t& lg_sortie, uint8_t sortie[16]) {
  return dechiffre_fin(cle, lg, element, 16, lg_sortie, sortie);
}

int CARTE_dechiffre_element_3des(int cle, std::size_t lg, const uint8_t* element,
                                 std::size_t& lg_sortie, uint8_t sortie[24]) {
  return dechiffre_fin(cle, lg, element, 24, lg_sortie, sortie);
}

int CARTE_dechiffre_element_k2(int cle, const uint8_t element[128], uint8_t bloc[128]) {
  std::size_t lg = 0;
  uint8_t r[128];
  if (int s = dechiffre_fin(cle, 128, element, 128, lg, r)) return s;
  static const uint8_t zero[8] = {};
  if (!et5::parite_impaire(r + 112, 8) || std::memcmp(r + 120, zero, 8) != 0) {
    et5::efface_secret(r, sizeof r);
    return CARTE_PARITE;
  }
  std::memcpy(bloc, r, 128);
  et5::efface_secret(r, sizeof r);
  return 0;
}

int CARTE_lit_sequestre(uint8_t id[8], std::size_t& lg_cle, uint8_t cle[132]) {
  lg_cle = 0;
  if (int s = prepare()) return s;
  uint8_t t[512];
  std::size_t n = 0;
  if (int s = lit_fichier(32, t, n, sizeof t)) return s;
  if (n <= 8) return CARTE_FICHIER_INEXISTANT;
  std::memcpy(id, t, 8);
  lg_cle = n - 8;
  std::memcpy(cle, t + 8, std::min<std::size_t>(lg_cle, 132));
  return 0;
}

int CARTE_chiffre_sequestre(int code_cle, const uint8_t cle[132], std::size_t lg,
                            const uint8_t* donnees, std::size_t& lg_sortie, uint8_t sortie[128]) {
  return CARTE_chiffre_public(code_cle, cle, lg, donnees, lg_sortie, sortie);
}

void carte_reinitialise() {
  if (etat().pret) LECT_fin();
  etat() = Etat{};
}

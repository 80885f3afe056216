// ETEBAC 5 security services (see securite.h).
#include "securite.h"

#include <cstdio>
#include <cstring>

#include "carte.h"
#include "horodate.h"
#include "trace.h"
#include "zqet5_interne.h"

using et5::Bloc8;

namespace {

constexpr int CLE_AUTH = 6, CLE_SIG = 7, CLE_CHIF = 9;

int echec(int32_t code) {
  pose_erreur(code);
  return 1;
}

// Public key (modulus and exponent) of an accreditation.
const uint8_t* cle_publique(const Accreditation& a) { return a.data() + 37; }

uint8_t algo_sceau() { return secu().pi73[1]; }
uint8_t algo_chiffre() { return secu().pi75[1]; }

// Identification seal then data seal of the algorithm in use.
std::size_t sceaux_courants(uint8_t sortie[40]) {
  EtatSecurite& s = secu();
  switch (algo_sceau()) {
    case SCEAU_CBC:
      std::memcpy(sortie, s.sceau_id_cbc.data(), 8);
      std::memcpy(sortie + 8, s.sceau_cbc.data(), 8);
      return 16;
    case SCEAU_MDC:
      std::memcpy(sortie, s.mdc_id, 16);
      std::memcpy(sortie + 16, s.mdc, 16);
      return 32;
    case SCEAU_SHA:
      std::memcpy(sortie, s.sha_id, 20);
      std::memcpy(sortie + 20, s.sha, 20);
      return 40;
    default:
      return 0;
  }
}

int base_par_algo(int cbc, int mdc, int sha) {
  switch (algo_sceau()) {
    case SCEAU_CBC: return cbc;
    case SCEAU_MDC: return mdc;
    case SCEAU_SHA: return sha;
    default: return 0;
  }
}

int lit_accred(int cle, Accreditation& a, int base) {
  std::size_t lg = 0;
  uint8_t t[298] = {};
  if (int st = CARTE_lit_accreditation(cle, lg, t)) return echec(base + st);
  if (lg != SECU_TAILLE_ACCRED) return echec(base + 90);
  std::memcpy(a.data(), t, SECU_TAILLE_ACCRED);
  return 0;
}

int verifie_accred(const uint8_t* accred, std::size_t lg, int base, char type, Accreditation& dest) {
  if (lg != SECU_TAILLE_ACCRED) return echec(base + 90);
  if (accred[0] != '2' && accred[0] != type) return echec(base + 91);
  if (int st = CARTE_verifie_accreditation(lg, accred)) return echec(base + st);
  std::memcpy(dest.data(), accred, SECU_TAILLE_ACCRED);
  return 0;
}

// The escrow block of the keys in use.
void bloc_sequestre(uint8_t bloc[128]) {
  EtatSecurite& s = secu();
  std::memset(bloc, 0, 128);
  bloc[18] = 'R';
  std::memcpy(bloc + 19, s.identification, SECU_TAILLE_ID);
  bloc[101] = 8;
  if (algo_chiffre() == CHIFFRE_3DES) {
    std::memcpy(bloc + 102, s.flux.k11.data(), 8);
    bloc[110] = 8;
    std::memcpy(bloc + 111, s.flux.k12.data(), 8);
    std::memcpy(bloc + 120, s.flux.iv_k11.data(), 8);
  } else {
    std::memcpy(bloc + 102, s.flux.k1.data(), 8);
    std::memcpy(bloc + 120, s.flux.iv_k1.data(), 8);
  }
  bloc[119] = 8;
}

// Data-encryption key of the algorithm in use (8 or 16 bytes).
std::size_t cle_donnees(uint8_t cle[16]) {
  EtatSecurite& s = secu();
  if (algo_chiffre() == CHIFFRE_3DES) {
    std::memcpy(cle, s.flux.k11.data(), 8);
    std::memcpy(cle + 8, s.flux.k12.data(), 8);
    return 16;
  }
  std::memcpy(cle, s.flux.k1.data(), 8);
  return 8;
}

void efface_etat() {
  EtatSecurite& s = secu();
  // Keys and seals are cleared in place before the state is rebuilt.
  et5::efface_secret(&s.flux.k1, sizeof(Bloc8) * 6);
  et5::efface_secret(&s.flux_avant.k1, sizeof(Bloc8) * 6);
  et5::efface_secret(s.bloc_k2.data(), s.bloc_k2.size());
  s = EtatSecurite{};
}

}  // namespace

EtatSecurite& secu() {
  // Made once the crypto providers are, so that it goes before them: it
  // holds cipher and digest contexts of theirs.
  static EtatSecurite e = (et5::contexte_crypto(), EtatSecurite{});
  return e;
}

int SECU_raz() {
  efface_etat();
  return 0;
}

int SECU_ouvre_carte(int type_lecteur, const char* code, int code_force, const char* port,
                     const char* numero_attendu) {
  EtatZqet5& z = zqet5();
  if (z.carte_ouverte) {
    uint8_t a[8];
    if (CARTE_alea(8, a) == 0) return 0;
    SECU_ferme_carte();
  }
  if (int st = CARTE_ouvre_lecteur(type_lecteur, port)) {
    pose_erreur(9000 + st);
    return 2;
  }
  std::string numero, version;
  int sans_pin_pad = 1;
  if (int st = CARTE_ouvre(numero, sans_pin_pad, version)) {
    pose_erreur(9100 + st);
    return 2;
  }
  z.carte_ouverte = true;
  auto refuse = [&](int32_t c) {
    SECU_ferme_carte();
    pose_erreur(c);
    return 2;
  };
  if (version != CARTE_VERSION) return refuse(9190);
  const std::string attendu = numero_attendu ? numero_attendu : "";
  if (!attendu.empty() && attendu.substr(0, 12) != numero) return refuse(9107);
  const char* c = (sans_pin_pad || code_force) && code ? code : "";
  if (int st = CARTE_presente_code(std::strlen(c), c)) return refuse(9200 + st);
  return 0;
}

int SECU_ferme_carte() {
  EtatZqet5& z = zqet5();
  if (!z.carte_ouverte) return 0;
  CARTE_ferme();
  z.carte_ouverte = false;
  return 0;
}

int SECU_alea() {
  if (int st = CARTE_alea(8, secu().r1.data())) return echec(6000 + st);
  return 0;
}

int SECU_accred_auth() { return lit_accred(CLE_AUTH, secu().accred_auth, 6100); }

int SECU_verifie_accred_auth(const uint8_t* accred, std::size_t lg) {
  return verifie_accred(accred, lg, 6200, '0', secu().pair_auth);
}

int SECU_verifie_elem_auth(const uint8_t* element, std::size_t lg) {
  EtatSecurite& s = secu();
  if (lg != 136) return echec(6390);
  if (int st = CARTE_verifie_element(CARTE_CODE_1024, cle_publique(s.pair_auth), 8, s.r1.data(),
                                     128, element))
    return echec(6300 + st);
  std::memcpy(s.r2.data(), element + 128, 8);
  return 0;
}

int SECU_alea_chiffre() {
  EtatSecurite& s = secu();
  std::size_t lg = 0;
  uint8_t r[128];
  if (int st = CARTE_calcule_alea(CLE_AUTH, 8, s.r2.data(), lg, r)) return echec(6500 + st);
  if (lg != 128) return echec(6590);
  std::memcpy(s.reponse.data(), r, 128);
  return 0;
}

int SECU_accred_sig1() {
  if (secu().pre_signe) return 0;
  return lit_accred(CLE_SIG, secu().accred_sig1, 6600);
}

int SECU_accred_sig2() {
  if (secu().pre_signe && !secu().deuxieme_signature_due) return 0;
  return lit_accred(CLE_SIG, secu().accred_sig2, 6700);
}

int SECU_accred_chif() {
  if (secu().pre_signe) return 0;
  return lit_accred(CLE_CHIF, secu().accred_chif, 5500);
}

int SECU_verifie_accred_sig(const uint8_t* accred, std::size_t lg) {
  return verifie_accred(accred, lg, 6400, '1', secu().pair_sig);
}

int SECU_verifie_accred_chif(const uint8_t* accred, std::size_t lg) {
  return verifie_accred(accred, lg, 5400, '3', secu().pair_chif);
}

int SECU_elem_scellement() {
  EtatSecurite& s = secu();
  if (!s.pre_signe) {
    uint8_t k2[8], iv[8];
    if (int st = CARTE_cle_des(1, 8, 8, k2, iv)) return echec(6800 + st);
    Bloc128 bloc{};
    for (int i = 0; i < 10; ++i)
      if (int st = CARTE_alea(8, bloc.data() + 32 + 8 * i)) return echec(6900 + st);
    std::memcpy(bloc.data() + 112, k2, 8);
    std::memcpy(bloc.data() + 120, iv, 8);
    s.bloc_k2 = bloc;
    std::memcpy(s.flux.k2.data(), k2, 8);
    et5::efface_secret(k2, 8);
  }
  std::size_t lg = 0;
  uint8_t e[128];
  if (int st = CARTE_chiffre_public(CARTE_CODE_1024, cle_publique(s.pair_chif), 128,
                                    s.bloc_k2.data(), lg, e))
    return echec(7000 + st);
  if (lg != 128) return echec(7090);
  std::memcpy(s.elem_k2.data(), e, 128);
  return 0;
}

int SECU_elem_chiffrement() {
  EtatSecurite& s = secu();
  const uint8_t* pub = cle_publique(s.pair_chif);
  std::size_t lg = 0;
  uint8_t e[128];
  if (algo_chiffre() == CHIFFRE_3DES) {
    if (s.pre_signe) {
      uint8_t cles[24];
      std::memcpy(cles, s.flux.k11.data(), 8);
      std::memcpy(cles + 8, s.flux.k12.data(), 8);
      std::memcpy(cles + 16, s.flux.iv_k11.data(), 8);
      const int st = carte_element_cles(pub, 13, cles, 24, e);
      et5::efface_secret(cles, sizeof cles);
      if (st) return echec(6900 + st);
      lg = 128;
    } else if (int st = CARTE_element_3des(CARTE_CODE_1024, pub, 2, 8, 8, 8, s.flux.k11.data(),
                                           s.flux.k12.data(), s.flux.iv_k11.data(), lg, e)) {
      return echec(7200 + st);
    }
    if (lg != 128) return echec(7290);
    s.flux.cle_travail_chaine = s.flux.iv_k11;
  } else {
    if (s.pre_signe) {
      uint8_t cles[16];
      std::memcpy(cles, s.flux.k1.data(), 8);
      std::memcpy(cles + 8, s.flux.iv_k1.data(), 8);
      const int st = carte_element_cles(pub, 14, cles, 16, e);
      et5::efface_secret(cles, sizeof cles);
      if (st) return echec(6900 + st);
      lg = 128;
    } else if (int st = CARTE_element_des(CARTE_CODE_1024, pub, 1, 8, 8, s.flux.k1.data(),
                                          s.flux.iv_k1.data(), lg, e)) {
      return echec(7100 + st);
    }
    if (lg != 128) return echec(7190);
    s.flux.cle_travail_chaine = s.flux.iv_k1;
  }
  std::memcpy(s.elem_chiffrement.data(), e, 128);
  return 0;
}

int SECU_sequestre() {
  EtatSecurite& s = secu();
  std::size_t lg = 0;
  uint8_t id[8], cle[132] = {};
  if (int st = CARTE_lit_sequestre(id, lg, cle)) return echec(7300 + st);
  if (lg != et5::RSA_TAILLE_CLE) return echec(7390);
  std::memcpy(s.id_sequestre.data(), id, 8);
  std::memcpy(s.cle_sequestre, cle, sizeof cle);
  return 0;
}

int SECU_elem_sequestre() {
  EtatSecurite& s = secu();
  uint8_t bloc[128], e[128];
  bloc_sequestre(bloc);
  std::size_t lg = 0;
  const int st = CARTE_chiffre_sequestre(CARTE_CODE_1024, s.cle_sequestre, 128, bloc, lg, e);
  et5::efface_secret(bloc, sizeof bloc);
  if (st) return echec(7400 + st);
  if (lg != 128) return echec(7490);
  std::memcpy(s.elem_sequestre.data(), e, 128);
  return 0;
}

int SECU_verifie_id_sequestre(const uint8_t* id, std::size_t lg) {
  if (SECU_sequestre() != 0) return 1;
  if (lg != 8 || std::memcmp(id, secu().id_sequestre.data(), 8) != 0) return echec(5110);
  return 0;
}

int SECU_verifie_elem_sequestre(const uint8_t* element, std::size_t lg) {
  if (lg != 128) return echec(5111);
  const Bloc128 recu = [&] {
    Bloc128 b{};
    std::memcpy(b.data(), element, 128);
    return b;
  }();
  // The escrow key comes from the card when PI 84 has not brought it yet.
  static const uint8_t zero[et5::RSA_TAILLE_CLE] = {};
  if (std::memcmp(secu().cle_sequestre, zero, sizeof zero) == 0 && SECU_sequestre() != 0) return 1;
  if (SECU_elem_sequestre() != 0) return 1;
  if (recu != secu().elem_sequestre) return echec(5111);
  return 0;
}

int SECU_recoit_elem_scellement(const uint8_t* element, std::size_t lg) {
  EtatSecurite& s = secu();
  if (lg != 128) return echec(7590);
  uint8_t bloc[128];
  if (int st = CARTE_dechiffre_element_k2(CLE_CHIF, element, bloc)) return echec(7500 + st);
  std::memcpy(s.bloc_k2.data(), bloc, 128);
  std::memcpy(s.flux.k2.data(), bloc + 112, 8);
  std::memcpy(s.elem_k2.data(), element, 128);
  et5::efface_secret(bloc, sizeof bloc);
  return 0;
}

int SECU_recoit_elem_chiffrement(const uint8_t* element, std::size_t lg) {
  EtatSecurite& s = secu();
  std::size_t n = 0;
  if (algo_chiffre() == CHIFFRE_3DES) {
    if (lg != 128) return echec(7790);
    uint8_t c[24];
    if (int st = CARTE_dechiffre_element_3des(CLE_CHIF, lg, element, n, c)) return echec(7700 + st);
    if (n != 24) return echec(7791);
    std::memcpy(s.flux.k11.data(), c, 8);
    std::memcpy(s.flux.k12.data(), c + 8, 8);
    std::memcpy(s.flux.iv_k11.data(), c + 16, 8);
    s.flux.cle_travail_chaine = s.flux.iv_k11;
    et5::efface_secret(c, sizeof c);
  } else {
    if (lg != 128) return echec(7690);
    uint8_t c[16];
    if (int st = CARTE_dechiffre_element_des(CLE_CHIF, lg, element, n, c)) return echec(7600 + st);
    if (n != 16) return echec(7691);
    std::memcpy(s.flux.k1.data(), c, 8);
    std::memcpy(s.flux.iv_k1.data(), c + 8, 8);
    s.flux.cle_travail_chaine = s.flux.iv_k1;
    et5::efface_secret(c, sizeof c);
  }
  std::memcpy(s.elem_chiffrement.data(), element, 128);
  return 0;
}

int SECU_sceau_identification() {
  EtatSecurite& s = secu();
  if (s.pre_signe) return 0;
  switch (algo_sceau()) {
    case SCEAU_CBC: {
      Bloc8 mac{};
      std::memcpy(mac.data(), s.bloc_k2.data() + 120, 8);
      if (!et5::cbc_mac(s.flux.k2.data(), mac, s.identification, SECU_TAILLE_ID))
        return echec(9300 + CARTE_ECHEC_ORDRE);
      s.sceau_id_cbc = mac;
      s.sceau_cbc = mac;
      s.flux.sceau_cbc = mac;
      break;
    }
    case SCEAU_MDC: {
      et5::mdc2_debut(s.flux.mdc2);
      if (!et5::mdc2_suite(s.flux.mdc2, s.identification, SECU_TAILLE_ID))
        return echec(5600 + CARTE_ECHEC_ORDRE);
      et5::EtatMdc2 copie = s.flux.mdc2;
      if (!et5::mdc2_fin(copie, s.mdc_id)) return echec(5600 + CARTE_ECHEC_ORDRE);
      std::memcpy(s.mdc, s.mdc_id, 16);
      break;
    }
    case SCEAU_SHA: {
      if (!s.flux.sha1.debut() || !s.flux.sha1.suite(s.identification, SECU_TAILLE_ID))
        return echec(5800 + CARTE_ECHEC_ORDRE);
      et5::EtatSha1 copie = s.flux.sha1;
      if (!copie.fin(s.sha_id)) return echec(5800 + CARTE_ECHEC_ORDRE);
      std::memcpy(s.sha, s.sha_id, 20);
      break;
    }
    default:
      break;
  }
  s.flux_avant = s.flux;
  return 0;
}

namespace {
// A pre-signed file carries its seals in its block, but with CBC partial
// seals the sender still owes each sync point the running seal of the
// clear records: the stored record is deciphered (when the file is
// enciphered) and sealed. The file's seals stay those of the block.
int sceau_pre_signe(const uint8_t* article, std::size_t lg) {
  EtatSecurite& s = secu();
  if (algo_sceau() != SCEAU_CBC || s.pi73[2] != 1) return 0;
  s.flux_avant = s.flux;
  std::string clair;
  if (s.pi75[0] != 0 && lg > 0) {
    uint8_t cle[16];
    const std::size_t n = cle_donnees(cle);
    const bool ok = et5::cbc_dechiffre(cle, n, s.flux.cle_travail_chaine, article, lg, clair);
    et5::efface_secret(cle, sizeof cle);
    if (!ok) return echec(9700 + CARTE_LG_DONNEES);
    article = reinterpret_cast<const uint8_t*>(clair.data());
    lg = clair.size();
  }
  if (lg > 0 && !et5::cbc_mac(s.flux.k2.data(), s.flux.sceau_cbc, article, lg))
    return echec(9400 + CARTE_ECHEC_ORDRE);
  return 0;
}
}  // namespace

int SECU_sceau_article(const uint8_t* article, std::size_t lg, bool dernier) {
  EtatSecurite& s = secu();
  if (s.pre_signe) return sceau_pre_signe(article, lg);
  s.flux_avant = s.flux;
  switch (algo_sceau()) {
    case SCEAU_CBC:
      if (lg > 0) {
        if (!et5::cbc_mac(s.flux.k2.data(), s.flux.sceau_cbc, article, lg))
          return echec(9400 + CARTE_ECHEC_ORDRE);
        s.sceau_cbc = s.flux.sceau_cbc;
      }
      break;
    case SCEAU_MDC:
      if (!et5::mdc2_suite(s.flux.mdc2, article, lg)) return echec(5700 + CARTE_ECHEC_ORDRE);
      if (dernier && !et5::mdc2_fin(s.flux.mdc2, s.mdc)) return echec(5700 + CARTE_ECHEC_ORDRE);
      break;
    case SCEAU_SHA:
      if (!s.flux.sha1.suite(article, lg)) return echec(5900 + CARTE_ECHEC_ORDRE);
      if (dernier && !s.flux.sha1.fin(s.sha)) return echec(5900 + CARTE_ECHEC_ORDRE);
      break;
    default:
      break;
  }
  return 0;
}

int SECU_chiffre_article(const uint8_t* article, std::size_t lg, std::string& sortie, bool repete) {
  EtatSecurite& s = secu();
  if (s.pre_signe) {
    sortie.assign(reinterpret_cast<const char*>(article), lg);
    return 0;
  }
  if (repete) s.flux.cle_travail_chaine = s.chaine_avant_article;
  s.chaine_avant_article = s.flux.cle_travail_chaine;
  s.flux_avant.cle_travail_chaine = s.flux.cle_travail_chaine;
  uint8_t cle[16];
  const std::size_t n = cle_donnees(cle);
  int st = 0;
  if (!et5::parite_impaire(cle, n))
    st = CARTE_PARITE;
  else if (!et5::cbc_chiffre(cle, n, s.flux.cle_travail_chaine, article, lg, sortie))
    st = CARTE_ECHEC_ORDRE;
  et5::efface_secret(cle, sizeof cle);
  return st ? echec(9600 + st) : 0;
}

int SECU_dechiffre_article(const uint8_t* article, std::size_t lg, std::string& sortie) {
  EtatSecurite& s = secu();
  if (lg == 0 || lg % 8 != 0) return echec(9700 + CARTE_LG_DONNEES);
  uint8_t cle[16];
  const std::size_t n = cle_donnees(cle);
  int st = 0;
  if (!et5::parite_impaire(cle, n))
    st = CARTE_PARITE;
  else if (!et5::cbc_dechiffre(cle, n, s.flux.cle_travail_chaine, article, lg, sortie))
    st = CARTE_LG_DONNEES;
  et5::efface_secret(cle, sizeof cle);
  return st ? echec(9700 + st) : 0;
}

int SECU_signe(int signataire) {
  EtatSecurite& s = secu();
  if (s.pre_signe && !(signataire == 2 && s.deuxieme_signature_due)) return 0;
  const int base = base_par_algo(8400, 8500, 8600);
  if (base == 0) return echec(8400 + CARTE_ALGO_INCONNU);
  if (signataire == 1) s.lg_sceaux_signes = sceaux_courants(s.sceaux_signes);
  std::size_t lg = 0;
  uint8_t sig[128];
  if (int st = CARTE_signe(CLE_SIG, s.lg_sceaux_signes, s.sceaux_signes, lg, sig))
    return echec(base + st);
  if (lg != 128) return echec(base + 90);
  std::memcpy(signataire == 2 ? s.signature2.data() : s.signature1.data(), sig, 128);
  return 0;
}

namespace {
// Raises a received signature with the peer's signature key and compares
// the tail with the two seals.
int verifie_sceaux(const uint8_t* signature, std::size_t lg, int base, const uint8_t* sceaux,
                   std::size_t lg_sceaux, std::size_t lg_signe) {
  EtatSecurite& s = secu();
  std::memcpy(s.derniere_signature_recue.data(), signature, std::min<std::size_t>(lg, 128));
  if (lg != 128) return echec(base + 90);
  std::size_t n = 0;
  uint8_t r[128];
  if (int st = CARTE_chiffre_public(CARTE_CODE_1024, cle_publique(s.pair_sig), 128, signature, n, r))
    return echec(base + st);
  if (n != 128) return echec(base + 91);
  const std::size_t moitie = lg_sceaux / 2;
  const uint8_t* fin = r + 128 - lg_signe;
  if (std::memcmp(fin, sceaux, moitie) != 0) return echec(base + 92);
  if (std::memcmp(fin + moitie, sceaux + moitie, moitie) != 0) return echec(base + 93);
  return 0;
}
}  // namespace

int SECU_verifie_signature(const uint8_t* signature, std::size_t lg) {
  const int base = base_par_algo(8700, 8800, 8900);
  if (base == 0) return echec(8700 + CARTE_ALGO_INCONNU);
  uint8_t sceaux[40];
  const std::size_t n = sceaux_courants(sceaux);
  return verifie_sceaux(signature, lg, base, sceaux, n, n);
}

int SECU_signe_accuse() {
  EtatSecurite& s = secu();
  const int base = base_par_algo(7800, 7900, 8000);
  if (base == 0) return echec(7800 + CARTE_ALGO_INCONNU);
  uint8_t donnees[54];
  const std::size_t n = sceaux_courants(donnees);
  const struct tm t = TPS_heure_locale();
  char date[32];
  std::snprintf(date, sizeof date, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::memcpy(donnees + n, date, 12);
  std::memcpy(donnees + n + 12, "00", 2);
  std::size_t lg = 0;
  uint8_t sig[128];
  if (int st = CARTE_signe(CLE_SIG, n + 14, donnees, lg, sig)) return echec(base + st);
  if (lg != 128) return echec(base + 90);
  std::memcpy(s.accuse.data(), sig, 128);
  return 0;
}

int SECU_verifie_accuse(const uint8_t* signature, std::size_t lg) {
  EtatSecurite& s = secu();
  const int base = base_par_algo(8100, 8200, 8300);
  if (base == 0) return echec(8100 + CARTE_ALGO_INCONNU);
  // The date and time that follow the seals are not checked. Without seals
  // of our own signature there is nothing it could acknowledge.
  if (s.lg_sceaux_signes == 0) {
    std::memcpy(s.derniere_signature_recue.data(), signature, std::min<std::size_t>(lg, 128));
    return echec(base + 92);
  }
  return verifie_sceaux(signature, lg, base, s.sceaux_signes, s.lg_sceaux_signes,
                        s.lg_sceaux_signes + 14);
}

int secu_signature2_recue(const uint8_t* signature, std::size_t lg) {
  (void)signature;
  TRACE_valeur("Signature 2 recue (PI 82), non verifiee : aucune accreditation du second signataire, longueur",
               static_cast<long>(lg));
  return 0;
}

void SECU_sauve_contexte(ContextesSecurite& ring, const CompteursTransfert& compteurs, bool avant) {
  ContexteSecuPoint& e = ring.entrees[static_cast<std::size_t>(ring.prochain)];
  e.numero = compteurs.point_sync;
  e.compteurs = compteurs;
  e.flux = avant ? secu().flux_avant : secu().flux;
  ring.prochain = (ring.prochain + 1) % SECU_NB_CONTEXTES;
}

int SECU_restaure_contexte(ContextesSecurite& ring, int32_t numero, CompteursTransfert& compteurs) {
  int trouve = -1;
  for (int i = 0; i < SECU_NB_CONTEXTES; ++i)
    if (ring.entrees[static_cast<std::size_t>(i)].numero == numero) trouve = i;
  if (trouve < 0 || numero < 0) return echec(5211);
  for (ContexteSecuPoint& e : ring.entrees)
    if (e.numero > numero) e.numero = -1;
  const ContexteSecuPoint& e = ring.entrees[static_cast<std::size_t>(trouve)];
  EtatSecurite& s = secu();
  s.flux = e.flux;
  s.flux_avant = e.flux;
  s.sceau_cbc = e.flux.sceau_cbc;
  compteurs = e.compteurs;
  ring.prochain = (trouve + 1) % SECU_NB_CONTEXTES;
  return 0;
}

std::string secu_sceau_donnees() {
  EtatSecurite& s = secu();
  switch (algo_sceau()) {
    case SCEAU_CBC: return std::string(reinterpret_cast<char*>(s.sceau_cbc.data()), 8);
    case SCEAU_MDC: return std::string(reinterpret_cast<char*>(s.mdc), 16);
    case SCEAU_SHA: return std::string(reinterpret_cast<char*>(s.sha), 20);
    default: return {};
  }
}

std::string secu_sceau_partiel(bool avant) {
  EtatSecurite& s = secu();
  const Bloc8& b = avant ? s.flux_avant.sceau_cbc : s.flux.sceau_cbc;
  return std::string(reinterpret_cast<const char*>(b.data()), 8);
}

namespace {
void met(std::string& b, std::size_t pos, const void* p, std::size_t n) {
  std::memcpy(b.data() + pos, p, n);
}
void prend(const std::string& b, std::size_t pos, void* p, std::size_t n) {
  std::memcpy(p, b.data() + pos, n);
}
}  // namespace

std::string secu_bloc_signature(uint32_t longueur_donnees) {
  EtatSecurite& s = secu();
  std::string b(SECU_TAILLE_BLOC_SIGNATURE, '\0');
  met(b, 0, SECU_MAGIQUE, 16);
  b[16] = b[17] = b[18] = 1;
  b[19] = 1;
  met(b, 20, s.pi73, 4);
  met(b, 24, s.pi75, 4);
  const uint8_t lg[4] = {static_cast<uint8_t>(longueur_donnees >> 24),
                         static_cast<uint8_t>(longueur_donnees >> 16),
                         static_cast<uint8_t>(longueur_donnees >> 8),
                         static_cast<uint8_t>(longueur_donnees)};
  met(b, 28, lg, 4);
  met(b, 32, s.identification, SECU_TAILLE_ID);
  met(b, 114, s.accred_sig1.data(), SECU_TAILLE_ACCRED);
  met(b, 710, s.accred_chif.data(), SECU_TAILLE_ACCRED);
  if (s.pi73[0] && algo_sceau() == SCEAU_CBC) met(b, 1008, s.bloc_k2.data(), 128);
  if (s.pi75[0] && algo_chiffre() == CHIFFRE_DES) {
    met(b, 1136, s.flux.k1.data(), 8);
    met(b, 1144, s.flux.iv_k1.data(), 8);
  }
  if (s.pi75[0] && algo_chiffre() == CHIFFRE_3DES) {
    met(b, 1152, s.flux.k11.data(), 8);
    met(b, 1160, s.flux.k12.data(), 8);
    met(b, 1168, s.flux.iv_k11.data(), 8);
  }
  switch (algo_sceau()) {
    case SCEAU_CBC:
      met(b, 1176, s.sceau_id_cbc.data(), 8);
      met(b, 1184, s.sceau_cbc.data(), 8);
      break;
    case SCEAU_MDC:
      met(b, 1192, s.mdc_id, 16);
      met(b, 1208, s.mdc, 16);
      break;
    case SCEAU_SHA:
      met(b, 1224, s.sha_id, 20);
      met(b, 1244, s.sha, 20);
      break;
    default:
      break;
  }
  met(b, 1264, s.signature1.data(), 128);
  return b;
}

int secu_charge_bloc_signature(const std::string& b, int nb_signatures_demandees) {
  EtatSecurite& s = secu();
  if (b.size() < SECU_TAILLE_BLOC_SIGNATURE || b.compare(0, 16, SECU_MAGIQUE) != 0)
    return echec(1204);
  s.pre_signe = true;
  const int faites = static_cast<uint8_t>(b[19]);
  s.deuxieme_signature_due = faites == 1 && nb_signatures_demandees == 2;
  prend(b, 20, s.pi73, 4);
  prend(b, 24, s.pi75, 4);
  prend(b, 32, s.identification, SECU_TAILLE_ID);
  prend(b, 114, s.accred_sig1.data(), SECU_TAILLE_ACCRED);
  prend(b, 412, s.accred_sig2.data(), SECU_TAILLE_ACCRED);
  prend(b, 710, s.accred_chif.data(), SECU_TAILLE_ACCRED);
  prend(b, 1008, s.bloc_k2.data(), 128);
  prend(b, 1120, s.flux.k2.data(), 8);
  prend(b, 1136, s.flux.k1.data(), 8);
  prend(b, 1144, s.flux.iv_k1.data(), 8);
  prend(b, 1152, s.flux.k11.data(), 8);
  prend(b, 1160, s.flux.k12.data(), 8);
  prend(b, 1168, s.flux.iv_k11.data(), 8);
  prend(b, 1176, s.sceau_id_cbc.data(), 8);
  prend(b, 1184, s.sceau_cbc.data(), 8);
  prend(b, 1192, s.mdc_id, 16);
  prend(b, 1208, s.mdc, 16);
  prend(b, 1224, s.sha_id, 20);
  prend(b, 1244, s.sha, 20);
  prend(b, 1264, s.signature1.data(), 128);
  prend(b, 1392, s.signature2.data(), 128);
  s.lg_sceaux_signes = sceaux_courants(s.sceaux_signes);
  // The running seal of the partial seals starts from the identification.
  s.flux.sceau_cbc = s.sceau_id_cbc;
  s.flux_avant = s.flux;
  return 0;
}

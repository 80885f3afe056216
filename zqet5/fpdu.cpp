// Sending and receiving one FPDU over the link, and the checks of a
// received frame before its handler sees it.
#include <cstring>

#include "horodate.h"
#include "modem.h"
#include "tcp.h"
#include "zqet5_interne.h"
#include "zqet5_transfert.h"

namespace {

int controle() { return zqet5().reglages.controle; }

bool code_connu(uint16_t code) {
  switch (code) {
    case PESIT_CONNECT: case PESIT_ACONNECT: case PESIT_RCONNECT: case PESIT_RELEASE:
    case PESIT_RELCONF: case PESIT_ABORT: case PESIT_READ: case PESIT_WRITE: case PESIT_SYN:
    case PESIT_DTF_END: case PESIT_RESYN: case PESIT_IDT: case PESIT_TRANS_END:
    case PESIT_CREATE: case PESIT_SELECT: case PESIT_DESELECT: case PESIT_ORF: case PESIT_CRF:
      return true;
    default:
      return code >= PESIT_ACK_CREATE && code <= PESIT_ACK_IDT;
  }
}

bool est_donnees(uint16_t code) {
  return code == PESIT_DTF || code == PESIT_DTFMA || code == PESIT_DTFDA || code == PESIT_DTFFA;
}


// A read of the link failed: a block length the framing refuses is the
// peer's protocol error (an FPDU longer than any block), a stop of the
// program gave up the wait, the rest a line failure.
int echec_lecture() {
  if (LIEN_bloc_refuse()) {
    pose_erreur(4901);
    return 4901;
  }
  if (LIEN_arret()) {
    pose_erreur_arret(2880);
    return 2880;
  }
  // The TCP layer's cause: TLS may explain it (the server refusing our
  // certificate under TLS 1.3 says so at the first read after the handshake).
  pose_erreur_lien(2880, TCP_erreur(), TCP_erreur_detail());
  return 2880;
}

int echec_ecriture() {
  pose_erreur_lien(2780, TCP_erreur(), TCP_erreur_detail());
  return 2780;
}

// The rest of the FPDU once its 6 header bytes are in recu.
int recoit_suite() {
  std::string& r = zqet5().recu;
  const auto* h = reinterpret_cast<const unsigned char*>(r.data());
  const int longueur = h[0] << 8 | h[1];
  if (longueur < static_cast<int>(PESIT_TAILLE_ENTETE)) {
    pose_erreur(4901);
    return 4901;
  }
  const int reste = longueur - static_cast<int>(PESIT_TAILLE_ENTETE) + (controle() == PESIT_CONTROLE_SOMME || controle() == PESIT_CONTROLE_CRC16 ? 2 : 0);
  if (PESIT_TAILLE_ENTETE + static_cast<size_t>(reste) > ZQET5_FPDU_RECUE_MAX) {
    pose_erreur(4901);
    return 4901;
  }
  r.resize(PESIT_TAILLE_ENTETE + static_cast<size_t>(reste));
  if (reste == 0) return 0;
  return lien_lit_exact(r.data() + PESIT_TAILLE_ENTETE, reste, FPDU_DELAI_RECEPTION);
}

}  // namespace

int lien_lit_exact(char* tampon, int n, int t) {
  const int64_t limite = TPS_monotone_ms() + int64_t{t} * 100;
  int lu = 0;
  while (lu < n) {
    int64_t reste_ms = limite - TPS_monotone_ms();
    if (reste_ms <= 0) break;
    int k = n - lu;
    int dixiemes = static_cast<int>((reste_ms + 99) / 100);
    if (LIEN_lire(tampon + lu, &k, dixiemes) != 0) return echec_lecture();
    lu += k;
  }
  if (lu < n) {
    pose_erreur(2891);
    return 2891;
  }
  return 0;
}

int fpdu_envoie(const std::string& trame) {
  if (LIEN_ecrire(trame.data(), static_cast<int>(trame.size())) != 0) {
    echec_ecriture();
    return 1;
  }
  return 0;
}

int fpdu_envoie_donnees(const std::string& trame) {
  if (LIEN_ecrire_differe(trame.data(), static_cast<int>(trame.size())) != 0) {
    echec_ecriture();
    return 1;
  }
  return 0;
}

bool fpdu_donnees_retenues() { return LIEN_differe() != 0; }

namespace {

// Data FPDUs still held go before anything is read: what is read may be
// their answer. A failure is that of their sending.
int vide_avant_lecture() {
  if (LIEN_vide() != 0) return echec_ecriture();
  return 0;
}

}  // namespace

int fpdu_envoie(const ParametrePI* liste, uint16_t code, uint8_t destination, uint8_t source) {
  return fpdu_envoie(pesit_encode(liste, code, destination, source, controle()));
}

int fpdu_recoit() {
  if (int rc = vide_avant_lecture(); rc != 0) return rc;
  std::string& r = zqet5().recu;
  r.assign(PESIT_TAILLE_ENTETE, '\0');
  int rc = lien_lit_exact(r.data(), static_cast<int>(PESIT_TAILLE_ENTETE), FPDU_DELAI_RECEPTION);
  if (rc != 0) return rc;
  return recoit_suite();
}

int fpdu_recoit_si_present(bool* rien) {
  *rien = false;
  if (int rc = vide_avant_lecture(); rc != 0) return rc;
  std::string& r = zqet5().recu;
  r.assign(PESIT_TAILLE_ENTETE, '\0');
  int k = 1;
  if (LIEN_lire(r.data(), &k, 0) != 0) return echec_lecture();
  if (k == 0) {
    *rien = true;
    return 1;
  }
  int rc = lien_lit_exact(r.data() + 1, static_cast<int>(PESIT_TAILLE_ENTETE) - 1,
                          FPDU_DELAI_RECEPTION);
  if (rc != 0) return rc;
  return recoit_suite();
}

int fpdu_traite(uint16_t* code) {
  EtatZqet5& z = zqet5();
  std::string& r = z.recu;
  auto* f = reinterpret_cast<unsigned char*>(r.data());
  if (z.reglages.controle == PESIT_CONTROLE_SOMME || z.reglages.controle == PESIT_CONTROLE_CRC16) {
    int ko = z.reglages.controle == PESIT_CONTROLE_SOMME ? code_verifie_somme(f, r.size())
                                                          : code_verifie_crc16(f, r.size());
    if (ko != 0) {
      pose_erreur(4902);
      return 1;
    }
    r.resize(r.size() - 2);
  }
  const EntetePesit h = pesit_lit_entete(f);
  *code = h.code;
  if (h.code == PESIT_ACONNECT || h.code == PESIT_RELCONF) {
    if (h.destination != ZQET5_ID_DEMANDEUR) {
      pose_erreur(4908, 0, " : Identifiant demandeur nok");
      return 1;
    }
    if (h.code == PESIT_ACONNECT) {
      if (h.source == 0) {
        pose_erreur(4908, 0, " : Identifiant serveur nul");
        return 1;
      }
      z.id_serveur = h.source;
    }
  } else if (h.code != PESIT_ABORT) {
    if (h.source != 0 && h.code != PESIT_DTF) {
      pose_erreur(4908, 0, " : Octet 6 non nul");
      return 1;
    }
    if (h.destination != ZQET5_ID_DEMANDEUR) {
      pose_erreur(4908, 0, " : Identifiant demandeur nok");
      return 1;
    }
  }
  if (est_donnees(h.code)) return 0;
  if (h.code < PESIT_CONNECT || !code_connu(h.code)) {
    pose_erreur_fpdu(4903, h.code);
    return 1;
  }
  return 0;
}

int fpdu_decode_pi(ParametrePI* liste, std::size_t capacite) {
  const std::string& r = zqet5().recu;
  int pi = 0;
  if (pesit_decode_pi(reinterpret_cast<const unsigned char*>(r.data()), r.size(), liste, capacite,
                      &pi) != 0) {
    pose_erreur(4906, pi);
    return 1;
  }
  return 0;
}

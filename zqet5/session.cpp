// Opening and closing a PeSIT session: the link with its retries, the
// pre-connection message, CONNECT with its negotiation, RELEASE, and the
// ABORT that ends a session from either side.
#include <cstring>

#include "chaines.h"
#include "horodate.h"
#include "modem.h"
#include "service.h"
#include "zqet5_interne.h"

namespace {

constexpr int ESSAIS_LIEN = 3;
constexpr int64_t PAUSE_ESSAI_MS = 1500;

}  // namespace

// Shared with the file phase (zqet5_transfert.h).
std::string cadre(const std::string& s, size_t largeur) {
  std::string r = s.substr(0, largeur);
  r.resize(largeur, ' ');
  return r;
}

std::string coupe(const std::string& s, size_t largeur) { return s.substr(0, largeur); }

void pose_erreur_arret(int32_t code) {
  const std::string cause = " : Attente abandonnee, arret du programme demande";
  pose_erreur(code, 0, cause);
  const std::string texte = zqet5_ligne_code(code).texte;
  zqet5().erreur.message = texte.substr(0, texte.find(" : ")) + cause;
}

void pose_erreur_lien(int32_t code, const std::string& cle, const std::string& detail) {
  if (cle.rfind("Err_Tcp_Tls", 0) != 0) {
    pose_erreur(code);
    return;
  }
  const char* quoi = cle == "Err_Tcp_TlsVerification" ? "Certificat du serveur refuse"
                     : cle == "Err_Tcp_TlsRefus"        ? "Certificat client refuse par le serveur"
                     : cle == "Err_Tcp_TlsCertificat"   ? "Certificat client ou cle privee illisible"
                     : cle == "Err_Tcp_TlsAutorites"    ? "Autorites de confiance illisibles"
                     : cle == "Err_Tcp_TlsProtocole"    ? "Protocole TLS non supporte"
                                                        : "Echec de la negociation TLS";
  const std::string cause = std::string(" : ") + quoi + (detail.empty() ? "" : " (" + detail + ")");
  pose_erreur(code, 0, cause);
  const bool certificat = cle == "Err_Tcp_TlsVerification" || cle == "Err_Tcp_TlsRefus" ||
                          cle == "Err_Tcp_TlsCertificat" || cle == "Err_Tcp_TlsAutorites";
  if (!certificat) return;
  const std::string texte = zqet5_ligne_code(code).texte;
  zqet5().erreur.message = texte.substr(0, texte.find(" : ")) + cause;
}

// PI 2 of a refusal, an abort or an acknowledgement, with PI 29.
void lit_diagnostic(const ParametrePI* liste, size_t capacite) {
  const ParametrePI* pi2 = pesit_cherche_pi(liste, capacite, 2);
  if (pi2 != nullptr) pose_diagnostic_recu(*pi2, pesit_cherche_pi(liste, capacite, 29));
}

// PI 2 present with 3 bytes: 0, or 1 with 4905 / 4906 recorded.
int verifie_pi2(const ParametrePI* liste, size_t capacite) {
  const ParametrePI* pi2 = pesit_cherche_pi(liste, capacite, 2);
  if (pi2 == nullptr) {
    pose_erreur(4905, 2);
    return 1;
  }
  if (pi2->longueur != 3) {
    pose_erreur(4906, 2);
    return 1;
  }
  return 0;
}

int recoit_abort() {
  ParametrePI liste[2];
  if (fpdu_decode_pi(liste, 2) == 0 && verifie_pi2(liste, 2) == 0) {
    lit_diagnostic(liste, 2);
    pose_erreur(3001);
  }
  return SESSION_FINIE;
}

namespace {

int accepte_aconnect() {
  EtatZqet5& z = zqet5();
  const ReglagesSession& r = z.reglages;
  ParametrePI liste[5];
  if (fpdu_decode_pi(liste, 5) != 0) return SESSION_ABORT;
  const ParametrePI* pi6 = pesit_cherche_pi(liste, 5, 6);
  if (pi6 == nullptr) {
    pose_erreur(4905, 6);
    return SESSION_ABORT;
  }
  if (z.profil_etebac5 && code_lit_entier(pi6->valeur, pi6->longueur) != 3) {
    pose_erreur(4907);
    return SESSION_ABORT;
  }
  const ParametrePI* pi7 = pesit_cherche_pi(liste, 5, 7);
  if (pi7 != nullptr) {
    if (pi7->longueur != 3) {
      pose_erreur(4906, 7);
      return SESSION_ABORT;
    }
    int32_t intervalle = static_cast<int32_t>(code_lit_entier(pi7->valeur, 2));
    int32_t fenetre = pi7->valeur[2];
    if (intervalle > r.intervalle) {
      pose_erreur(4909);
      return SESSION_ABORT;
    }
    if (fenetre > r.fenetre) {
      pose_erreur(4910);
      return SESSION_ABORT;
    }
    z.intervalle = intervalle;
    z.fenetre = fenetre;
  } else {
    z.intervalle = 0;
    z.fenetre = 0;
  }
  const ParametrePI* pi23 = pesit_cherche_pi(liste, 5, 23);
  z.resync = pi23 != nullptr ? static_cast<int32_t>(code_lit_entier(pi23->valeur, pi23->longueur)) : 0;
  if (z.profil_etebac5 && pesit_cherche_pi(liste, 5, 99) == nullptr) {
    pose_erreur(4905, 99);
    return SESSION_ABORT;
  }
  return SESSION_OK;
}

}  // namespace

int session_ouvre_lien() {
  bool appel_rate = false;
  std::string cle, detail;
  for (int essai = 1; essai <= ESSAIS_LIEN; ++essai) {
    if (essai > 1) {
      // A stopping program tries no more.
      if (arret_signale()) break;
      TPS_dort_ms(PAUSE_ESSAI_MS);
    }
    if (LIEN_ouvre() != 0) {
      appel_rate = false;
      LIEN_erreur_tcp(cle, detail);
      continue;
    }
    if (LIEN_appelle_x25() != 0) {
      LIEN_ferme();
      appel_rate = true;
      cle.clear();
      detail.clear();
      continue;
    }
    if (LIEN_purge(10) != 0) {
      const bool arret = LIEN_arret();
      LIEN_ferme();
      if (arret) pose_erreur_arret(2582);
      else pose_erreur(2582);
      return SESSION_FINIE;
    }
    return SESSION_OK;
  }
  if (appel_rate) pose_erreur(2582);
  else pose_erreur_lien(2580, cle, detail);
  return SESSION_FINIE;
}

std::string session_message_preconnexion() {
  const EtatZqet5& z = zqet5();
  if (z.profil_etebac5) return cadre(z.reglages.logon1, 24);
  return cadre(z.reglages.logon1, 8) + cadre(z.reglages.demandeur, 8) + cadre(z.reglages.logon2, 8);
}

int session_preconnexion() {
  std::string message = session_message_preconnexion();
  STR_ascii_ebcdic(message.data(), message.size());
  if (fpdu_envoie(message) != 0) return SESSION_FINIE;
  char reponse[4];
  if (lien_lit_exact(reponse, 4, FPDU_DELAI_RECEPTION) != 0) return SESSION_FINIE;
  STR_ebcdic_ascii(reponse, 4);
  if (std::memcmp(reponse, "ACK0", 4) != 0) {
    pose_erreur(1001);
    return SESSION_FINIE;
  }
  if (LIEN_tls()) {
    // Some servers send 2 more bytes after ACK0 over TLS; ours sends none,
    // so they are only taken when they come within a second.
    char suite[2];
    int k = 2;
    if (LIEN_lire(suite, &k, 10) == 0 && k == 1) {
      k = 1;
      LIEN_lire(suite + 1, &k, 10);
    }
  } else {
    LIEN_purge(10);
  }
  return SESSION_OK;
}

int session_connecte() {
  EtatZqet5& z = zqet5();
  const ReglagesSession& r = z.reglages;
  const bool e5 = z.profil_etebac5;
  ParametrePI liste[10];
  size_t n = 0;
  if (r.controle != 0) liste[n++] = pesit_pi_entier(1, 1, 1);
  liste[n++] = pesit_pi_texte(3, e5 ? cadre(r.demandeur, 24) : coupe(r.demandeur, 24));
  liste[n++] = pesit_pi_texte(4, e5 ? cadre(r.serveur, 24) : coupe(r.serveur, 24));
  if (!r.controle_acces.empty())
    liste[n++] = pesit_pi_texte(5, e5 ? cadre(r.controle_acces, 16) : coupe(r.controle_acces, 16));
  liste[n++] = pesit_pi_entier(6, e5 ? 3 : 2, 1);
  unsigned char v7[3];
  code_ecrit_entier(v7, static_cast<uint32_t>(r.intervalle), 2);
  v7[2] = static_cast<unsigned char>(r.fenetre);
  liste[n++] = pesit_pi(7, v7, 3);
  liste[n++] = pesit_pi_entier(22, static_cast<uint32_t>(r.type_acces), 1);
  liste[n++] = pesit_pi_entier(23, static_cast<uint32_t>(r.resync), 1);
  if (e5) liste[n++] = pesit_pi_texte(99, ZQET5_IDENTIFICATION_LOGICIEL);
  liste[n] = ParametrePI{};
  z.id_serveur = 0;
  if (fpdu_envoie(liste, PESIT_CONNECT, 0, ZQET5_ID_DEMANDEUR) != 0) return SESSION_FINIE;
  if (int rc = fpdu_recoit(); rc != 0) return rc == 4901 ? SESSION_ABORT : SESSION_FINIE;
  uint16_t code = 0;
  if (fpdu_traite(&code) != 0) return SESSION_ABORT;
  switch (code) {
    case PESIT_ACONNECT:
      return accepte_aconnect();
    case PESIT_RCONNECT: {
      ParametrePI refus[3];
      if (fpdu_decode_pi(refus, 3) != 0 || verifie_pi2(refus, 3) != 0) return SESSION_ABORT;
      lit_diagnostic(refus, 3);
      pose_erreur(3004);
      return SESSION_FINIE;
    }
    case PESIT_ABORT:
      return recoit_abort();
    default:
      pose_erreur_fpdu(4904, code);
      return SESSION_ABORT;
  }
}

int session_libere() {
  EtatZqet5& z = zqet5();
  ParametrePI liste[] = {pesit_pi(2, "\0\0\0", 3), {}};
  if (fpdu_envoie(liste, PESIT_RELEASE, z.id_serveur, ZQET5_ID_DEMANDEUR) != 0) return SESSION_FINIE;
  if (int rc = fpdu_recoit(); rc != 0) return rc == 4901 ? SESSION_ABORT : SESSION_FINIE;
  uint16_t code = 0;
  if (fpdu_traite(&code) != 0) return SESSION_ABORT;
  switch (code) {
    case PESIT_RELCONF: {
      ParametrePI pis[4];
      (void)pesit_decode_pi(reinterpret_cast<const unsigned char*>(z.recu.data()), z.recu.size(),
                            pis, 4, nullptr);  // not checked
      return SESSION_OK;
    }
    case PESIT_ABORT:
      return recoit_abort();
    default:
      pose_erreur_fpdu(4904, code);
      return SESSION_ABORT;
  }
}

void session_abort() {
  EtatZqet5& z = zqet5();
  ErreurZqet5& e = z.erreur;
  ParametrePI liste[3];
  unsigned char v2[3];
  v2[0] = static_cast<unsigned char>(e.diagnostic < 300 ? 2 : 3);
  code_ecrit_entier(v2 + 1, e.diagnostic, 2);
  liste[0] = pesit_pi(2, v2, 3);
  if (z.profil_etebac5) {
    if (e.complement == COMPLEMENT_PI) {
      std::string v;
      v += static_cast<char>(1);
      v += static_cast<char>(e.pi);
      v += static_cast<char>(e.pi_erreur);
      v += cadre(e.complement_texte, 20);
      liste[1] = pesit_pi_texte(29, v);
    } else if (e.complement == COMPLEMENT_TEXTE && !e.complement_texte.empty()) {
      liste[1] = pesit_pi_texte(29, e.complement_texte.substr(0, 254));
    }
  }
  e.diagnostic = 0;
  e.complement = COMPLEMENT_AUCUN;
  e.complement_texte.clear();
  e.dernier = 0;
  // No answer awaited, and a failed write must not hide the failure that
  // made us abort.
  std::string trame =
      pesit_encode(liste, PESIT_ABORT, z.id_serveur, ZQET5_ID_DEMANDEUR, z.reglages.controle);
  LIEN_ecrire(trame.data(), static_cast<int>(trame.size()));
}

void session_ferme_lien() {
  LIEN_ferme();
  TPS_dort_ms(500);
}

void session_purge(int t) { LIEN_purge(t); }

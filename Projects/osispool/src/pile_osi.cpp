#include "pile_osi.h"

#include <algorithm>
#include <new>

#include "horodate.h"
#include "modem.h"

PileOsi::PileOsi(Liaison& liaison)
    : reseau(racine, liaison), transport(racine, reseau), session(racine, transport) {
  ParametresPile& p = racine.parametres;
  p.session_delai = 30;
  p.transport_delai = 30;
  p.transport_code_taille = 4;
  p.transport_classe0 = true;
  p.transport_credit = 5;
  p.transport_max_connexions = 5;
  p.reseau_type = reseau.type();
  // The network's service-access point: the root of the address tree.
  racine.trouve_adresse({});
}

std::unique_ptr<PileOsi> pile_ouvre(Liaison& liaison) {
  try {
    return std::make_unique<PileOsi>(liaison);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void LiaisonLien::ouvre() {
  if (prepare_) prepare_();
  // The PAD's call answer ends with a line feed that is no part of the
  // stream: dropped before the transport speaks (the peer never speaks first).
  if (LIEN_ouvre() == 0 && LIEN_appelle_x25() == 0 && (MODEM_port() < 0 || LIEN_purge(10) == 0)) {
    ouvert_ = true;
    confirme_ = true;
    // A TCP link is read as it comes: the pace is the serial line's.
    modem_ = MODEM_port() >= 0;
    return;
  }
  if (echec_) echec_(LIEN_erreur(nullptr));
  LIEN_ferme();
  ouvert_ = false;
  rupture_ = true;
}

void LiaisonLien::ferme() {
  if (ouvert_) LIEN_ferme();
  ouvert_ = confirme_ = rupture_ = ecrit_ = false;
  lecture_ = nullptr;
}

void LiaisonLien::demande_lecture(uint8_t* tampon, size_t taille) {
  lecture_ = tampon;
  taille_lecture_ = taille;
  // One tenth back, so that the next pass reads.
  derniere_lecture_ = TPS_ecoule() - 1;
}

void LiaisonLien::ecrit(const uint8_t* octets, size_t n) {
  if (!ouvert_ || LIEN_ecrire(octets, static_cast<int>(n)) != 0)
    rupture_ = true;
  else
    ecrit_ = true;
}

bool LiaisonLien::passe(PileOsi& pile) {
  if (dernier_top_ < 0) dernier_top_ = TPS_ecoule();
  if (rupture_) {
    ferme();
    pile.reseau.lien_rompu();
    return true;
  }
  bool actif = false;
  const int64_t maintenant = TPS_ecoule();
  if (maintenant - dernier_top_ >= 10) {
    dernier_top_ = maintenant;
    pile.racine.top_seconde();
    pile.racine.execute_differes();
  }
  bool vient_d_ecrire = false;
  if (ecrit_) {
    ecrit_ = false;
    vient_d_ecrire = true;
    actif = true;
    pile.reseau.lien_ecrit();
  }
  const bool rythme = rythme_ && modem_;
  if (lecture_ && ouvert_ && !vient_d_ecrire && !rupture_ && (maintenant != derniere_lecture_ || !rythme)) {
    int n = static_cast<int>(rythme ? std::min<size_t>(taille_lecture_, LIAISON_LECTURE_MAX) : taille_lecture_);
    if (LIEN_lire(lecture_, &n, 0) != 0) {
      rupture_ = true;
    } else if (n > 0) {
      lecture_ = nullptr;
      actif = true;
      pile.reseau.lien_lu(static_cast<size_t>(n));
      pile.racine.execute_differes();
    } else {
      derniere_lecture_ = maintenant;
    }
  }
  if (confirme_) {
    confirme_ = false;
    actif = true;
    pile.reseau.lien_ouvert();
  }
  return actif;
}

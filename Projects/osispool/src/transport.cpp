/*
 * Drives one outgoing transport connection from the connect request to its release. Session
 * requests become TPDUs, each wrapped by encapsule and handed to the network record. Received
 * octets pass from n_donnees through traite_tpdu and recoit_dt to livre, which sends them up one
 * indication at a time. etat_ decides which requests and TPDUs are acceptable, and one timer
 * serves both the wait for the CC and the wait after a sent ER. A user callback may drop the last
 * reference to the connection, so several methods hold a shared_ptr to it while they run.
 */
#include "transport.h"

#include <algorithm>
#include <vector>

namespace {

// The RFC 1006 header in front of a TPDU.
void encapsule(Chaine& tpdu) {
  // The packet length counts its own 4-octet header: a 2048-octet TPDU gives 2052, written as 8
  // and 4.
  size_t n = tpdu.longueur() + TPKT_ENTETE;
  const uint8_t entete[TPKT_ENTETE] = {3, 0, static_cast<uint8_t>(n >> 8),
                                       static_cast<uint8_t>(n & 0xFF)};
  tpdu.prefixe(entete, sizeof entete);
}

// Octets of the fixed part after the code, by TPDU code (-1: not a code of
// class 0 or 2 that this entity reads): references, then the class, reason
// or cause octet.
int partie_fixe(uint8_t code) {
  // The code octet is not in the count, so traite_tpdu wants a length octet of at least 1 + 5 = 6
  // for a CC.
  switch (code) {
    case 0x60:  // AK
    case TPDU_ER: return 3;
    case TPDU_DR:
    case TPDU_CC:
    case TPDU_CR: return 5;
    case 0xC0: return 4;  // DC
    default: return -1;
  }
}

}  // namespace

int EntiteTransport::code_taille() const {
  // Parameter 0 means code 7, or 128 octets, and 4 means code 11, or 2048. A higher proposal is
  // cut to the ceiling of the network type: with type 2, 4 comes out as 10.
  int code = pile_.parametres.transport_code_taille + 7;
  int max = pile_.parametres.reseau_type == 0 ? 0x0D
            : pile_.parametres.reseau_type == 2 ? 0x0A
                                                 : TPDU_CODE_TAILLE_MAX;
  return std::min(code, max);
}

std::shared_ptr<ConnexionTransport> EntiteTransport::cree(UtilisateurTransport* haut) {
  return std::make_shared<ConnexionTransport>(*this, haut);
}

ConnexionTransport::ConnexionTransport(EntiteTransport& entite, UtilisateurTransport* haut)
    : entite_(entite), haut_(haut), minuterie_(entite.pile()) {}

ConnexionTransport::~ConnexionTransport() {
  // The network record holds a pointer to this object, so it is detached before it is told to
  // disconnect.
  if (reseau_) {
    reseau_->detache();
    reseau_->deconnecte();
  }
}

void ConnexionTransport::connecte(const std::string& selecteur_appele) {
  reference_ = entite_.prochaine_reference();
  code_taille_ = entite_.code_taille();
  // The cut at 32 octets matches the limit traite_tpdu puts on received selectors and lets the
  // length fit in its single octet.
  std::string sel = selecteur_appele.substr(0, 32);
  // The destination reference is zero because the peer gives its own in the CC. After class 0 come
  // the size code, an empty calling selector and the called selector.
  std::vector<uint8_t> cr = {0,
                             TPDU_CR,
                             0,
                             0,
                             static_cast<uint8_t>(reference_ >> 8),
                             static_cast<uint8_t>(reference_ & 0xFF),
                             0x00,
                             0xC0,
                             1,
                             static_cast<uint8_t>(code_taille_),
                             0xC1,
                             0,
                             0xC2,
                             static_cast<uint8_t>(sel.size())};
  cr.insert(cr.end(), sel.begin(), sel.end());
  // The length octet does not count itself: with a 4-octet selector the CR has 18 octets and
  // announces 17.
  cr[0] = static_cast<uint8_t>(cr.size() - 1);
  cr_ = Chaine::de(cr.data(), cr.size());
  encapsule(cr_);
  reseau_ = entite_.reseau().cree(this);
  // Set before the network is asked to connect: n_connexion_confirmee ignores a confirmation that
  // finds any other state, and the CR kept in cr_ would then stay unsent.
  etat_ = attente_reseau;
  reseau_->connecte();
}

void ConnexionTransport::n_connexion_confirmee() {
  if (etat_ != attente_reseau) return;
  auto garde = shared_from_this();
  etat_ = attente_cc;
  // Bounds the wait for the CC; the CC handling in traite_tpdu cancels it.
  minuterie_.arme([this] { coupe_et_signale(1); }, entite_.pile().parametres.transport_delai);
  envoie_tpdu(std::move(cr_));
}

void ConnexionTransport::envoie_tpdu(Chaine tpdu) {
  if (reseau_) reseau_->donnees(std::move(tpdu));
}

void ConnexionTransport::libere() {
  minuterie_.annule();
  if (reseau_) {
    // The member is emptied before the calls into the network, so code reached from them finds no
    // link to use or release again.
    auto r = std::move(reseau_);
    r->detache();
    r->deconnecte();
  }
  etat_ = fermee;
  envoi_en_cours_ = false;
  a_envoyer_ = Chaine();
  assemblage_ = Chaine();
  paquet_ = Chaine();
  octets_entete_ = 0;
  reste_paquet_ = 0;
  indications_.clear();
}

void ConnexionTransport::coupe_et_signale(int raison, Chaine donnees) {
  // The user may drop its reference inside t_deconnexion. The link is released first, so the user
  // already sees the closed state there.
  auto garde = shared_from_this();
  libere();
  if (haut_) haut_->t_deconnexion(raison, std::move(donnees));
}

void ConnexionTransport::deconnecte() { libere(); }

void ConnexionTransport::donnees(bool fin, Chaine donnees) {
  // One request may be outstanding at a time. A second one before t_pret_a_emettre cuts the
  // connection with reason 2.
  if (etat_ != ouverte || envoi_en_cours_) {
    coupe_et_signale(2);
    return;
  }
  a_envoyer_ = std::move(donnees);
  fin_tsdu_ = fin;
  // Set before the first piece goes out, since n_pret_a_emettre ignores a ready indication while
  // this is false.
  envoi_en_cours_ = true;
  envoie_piece();
}

void ConnexionTransport::envoie_piece() {
  // With 2045 octets allowed, a 5000-octet request leaves as 2045, 2045 and 910, and the last one
  // alone can carry the end mark. An empty request still sends one DT.
  size_t n = std::min(a_envoyer_.longueur(), max_donnees_);
  Chaine piece = a_envoyer_.coupe(n);
  const uint8_t eot = a_envoyer_.vide() && fin_tsdu_ ? 0x80 : 0x00;
  const uint8_t entete[3] = {2, TPDU_DT, eot};
  piece.prefixe(entete, sizeof entete);
  encapsule(piece);
  envoie_tpdu(std::move(piece));
}

void ConnexionTransport::n_pret_a_emettre() {
  if (!envoi_en_cours_) return;
  if (!a_envoyer_.vide()) {
    envoie_piece();
    return;
  }
  // Cleared before the user is told, so that it may call donnees again from inside
  // t_pret_a_emettre.
  envoi_en_cours_ = false;
  auto garde = shared_from_this();
  if (haut_) haut_->t_pret_a_emettre();
}

void ConnexionTransport::pret_a_recevoir() {
  indication_en_cours_ = false;
  if (indications_.empty()) return;
  auto [fin, d] = std::move(indications_.front());
  indications_.pop_front();
  // Set before the call: the user may call pret_a_recevoir from inside t_donnees, and setting the
  // flag afterwards would undo that.
  indication_en_cours_ = true;
  auto garde = shared_from_this();
  if (haut_) haut_->t_donnees(fin, std::move(d));
}

void ConnexionTransport::livre(bool fin, Chaine donnees) {
  // A non-empty queue also forces queuing, which keeps the data in order of arrival.
  if (indication_en_cours_ || !indications_.empty()) {
    indications_.emplace_back(fin, std::move(donnees));
    return;
  }
  indication_en_cours_ = true;
  if (haut_) haut_->t_donnees(fin, std::move(donnees));
}

void ConnexionTransport::n_deconnexion(int) {
  if (etat_ == fermee) return;
  if (reseau_) reseau_->detache();
  reseau_.reset();  // the network record is gone with its link
  coupe_et_signale(1);
}

void ConnexionTransport::n_donnees(Chaine d) {
  auto garde = shared_from_this();
  // The header and body counters outlive the call, so a packet may be cut anywhere: of two 3-octet
  // pieces, the second completes the header and brings 2 octets of body. Handling a TPDU can close
  // the connection or report an error, and the rest of the input is then dropped.
  while (!d.vide() && etat_ != fermee && !erreur_signalee_) {
    if (octets_entete_ < TPKT_ENTETE) {
      size_t k = std::min(TPKT_ENTETE - octets_entete_, d.longueur());
      d.lit(entete_ + octets_entete_, k);
      octets_entete_ += k;
      if (octets_entete_ < TPKT_ENTETE) break;
      size_t total = (static_cast<size_t>(entete_[2]) << 8) | entete_[3];
      // Totals from 7 to 2052 pass, header included.
      if (total < TPKT_ENTETE + TPDU_MIN || total > TPKT_ENTETE + TPDU_MAX) {
        erreur_protocole(2);
        return;
      }
      reste_paquet_ = total - TPKT_ENTETE;
      paquet_ = Chaine();
      continue;
    }
    size_t k = std::min(reste_paquet_, d.longueur());
    paquet_.ajoute(d.coupe(k));
    reste_paquet_ -= k;
    if (reste_paquet_ == 0) {
      octets_entete_ = 0;
      traite_tpdu(std::move(paquet_));
      paquet_ = Chaine();
    }
  }
  if (etat_ != fermee && reseau_) reseau_->lecture();
}

void ConnexionTransport::traite_tpdu(Chaine p) {
  const size_t total = p.longueur();
  const int li = p.regarde(0);
  const int second = p.regarde(1);
  // The header takes li + 1 octets, which must all lie inside the packet.
  if (li < 0 || second < 0 || static_cast<size_t>(li) + 1 > total) {
    erreur_protocole(2);
    return;
  }
  // Matched on the whole octet and before the others, because a DT has no references: two header
  // octets follow the length and the rest is user data.
  if (second == TPDU_DT) {
    if (li < 2) {
      erreur_protocole(2);
      return;
    }
    const bool eot = (p.regarde(2) & 0x80) != 0;
    p.lit(nullptr, static_cast<size_t>(li) + 1);
    recoit_dt(eot, std::move(p));
    return;
  }
  // The low four bits are masked off, so 0xD3 is handled as a CC.
  const uint8_t code = static_cast<uint8_t>(second) & 0xF0;
  const int fixe = partie_fixe(code);
  if (fixe < 0 || li < 1 + fixe) {
    erreur_protocole(2);
    return;
  }
  std::vector<uint8_t> h(static_cast<size_t>(li) + 1);
  p.lit(h.data(), h.size());
  int taille = -1;
  for (size_t i = 2 + static_cast<size_t>(fixe); i < h.size();) {
    // Code and length must be present before the length is used, and the value must end inside the
    // header. For a CC the walk starts at index 7.
    if (i + 2 > h.size() || i + 2 + h[i + 1] > h.size()) {
      erreur_protocole(2);
      return;
    }
    const uint8_t pc = h[i];
    const size_t pl = h[i + 1];
    const uint8_t* v = &h[i + 2];
    bool bon = true;
    if (pc == 0xC0) {
      if (code == TPDU_CC) {
        bon = pl == 1;
        if (bon) taille = v[0];
      }
    } else if (pc == 0xC1 || pc == 0xC2) {
      bon = pl <= 32;
    } else if (pc == 0xC7) {
      bon = pl <= 3 && code == TPDU_CR;
    }
    if (!bon) {
      erreur_protocole(2);
      return;
    }
    i += 2 + pl;
  }
  switch (code) {
    case TPDU_CC: {
      const uint16_t dst = static_cast<uint16_t>((h[2] << 8) | h[3]);
      // A size of -1 means the CC had none and our proposal stands. Otherwise the peer may only
      // lower it: after proposing 11, codes 7 to 11 pass.
      if (etat_ != attente_cc || dst != reference_ ||
          (taille >= 0 && (taille > code_taille_ || taille < 7))) {
        erreur_protocole(2);
        return;
      }
      if (taille >= 0) code_taille_ = taille;
      // The 3 octets are the DT header: code 11 leaves 2048 - 3 = 2045 for data.
      max_donnees_ = (size_t{1} << code_taille_) - 3;
      reference_pair_ = static_cast<uint16_t>((h[4] << 8) | h[5]);
      reference_pair_connue_ = true;
      minuterie_.annule();
      etat_ = ouverte;
      if (haut_) haut_->t_connexion_confirmee();
      return;
    }
    case TPDU_DR: {
      if (etat_ != attente_cc) {
        erreur_protocole(2);
        return;
      }
      coupe_et_signale(h[6] == 0x80 ? 0 : 1, std::move(p));
      return;
    }
    case TPDU_ER: erreur_protocole(3); return;
    default: return;  // a CR, or a class 2 TPDU that class 0 never gets
  }
}

void ConnexionTransport::recoit_dt(bool eot, Chaine d) {
  // A DT without data is accepted only when it ends the TSDU.
  if (etat_ != ouverte || (d.vide() && !eot)) {
    erreur_protocole(2);
    return;
  }
  if (eot) {
    assemblage_.ajoute(std::move(d));
    Chaine tout = std::move(assemblage_);
    assemblage_ = Chaine();
    livre(true, std::move(tout));
  } else if (assemblage_.longueur() < TRANSPORT_SEUIL_LIVRAISON) {
    assemblage_.ajoute(std::move(d));
  } else {
    Chaine tout = std::move(assemblage_);
    assemblage_ = std::move(d);
    livre(false, std::move(tout));
  }
}

void ConnexionTransport::erreur_protocole(int raison) {
  if (etat_ == attente_reseau) {
    etat_ = fermee;
    return;
  }
  // An ER needs the peer's reference, known from the CC on, and a received ER (reason 3) is not
  // answered with another.
  if (!reference_pair_connue_ || raison == 3) {
    coupe_et_signale(1);
    return;
  }
  // Ours to report: an ER, then the peer has the connection timer to go.
  erreur_signalee_ = true;
  const uint8_t er[5] = {4, TPDU_ER, static_cast<uint8_t>(reference_pair_ >> 8),
                         static_cast<uint8_t>(reference_pair_ & 0xFF), 0x00};
  Chaine c = Chaine::de(er, sizeof er);
  encapsule(c);
  envoie_tpdu(std::move(c));
  // If the peer does not close the link, this does. Until then n_donnees discards what arrives.
  minuterie_.arme([this] { coupe_et_signale(1); }, entite_.pile().parametres.transport_delai);
}

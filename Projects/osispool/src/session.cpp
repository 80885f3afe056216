/*
 * Runs the initiating side of an OSI session over one transport connection, moving etat_ from
 * repos through connection, data and release back to repos. Outgoing SPDUs pass through emet()
 * into a queue that feeds the transport one unit at a time, the next leaving when
 * t_pret_a_emettre() is reported. Incoming pieces enter at t_donnees(), which hands data up piece
 * by piece but gathers other SPDUs whole for traite_spdu(). The user answers each s_donnees() with
 * pret_a_recevoir() before the transport is told to go on.
 */
#include "session.h"

#include <optional>
#include <vector>

namespace {

inline constexpr uint8_t PI_IDENTIFIANT = 1;
inline constexpr uint8_t PI_ITEM_CONNEXION = 5;
inline constexpr uint8_t PI_OPTIONS = 19;
inline constexpr uint8_t PI_VERSION = 22;
inline constexpr uint8_t PI_DECONNEXION_TRANSPORT = 17;
inline constexpr uint8_t PI_EXIGENCES = 20;
inline constexpr uint8_t PI_SSAP_APPELANT = 51;
inline constexpr uint8_t PI_SSAP_APPELE = 52;
inline constexpr uint8_t PI_RAISON = 50;
inline constexpr uint8_t PI_DONNEES = 193;
inline constexpr uint8_t PI_DONNEES_ETENDUES = 194;
// A Connection Identifier of this many octets or more is refused.
inline constexpr size_t IDENTIFIANT_MAX = 139;
inline constexpr uint8_t DUPLEX = 0x02;
// Goes in front of the first piece of each outgoing SSDU, and is matched as a whole on receipt to
// avoid parsing the usual header.
const uint8_t kGtDt[4] = {SPDU_DT, 0, SPDU_DT, 0};

// SI, LI and the parameters in front of the user data (which end the SPDU
// as the value of the user-data parameter).
Chaine spdu(uint8_t si, const std::string& parametres, uint8_t code_donnees, Chaine donnees) {
  // The inner header is built first because the outer length counts it. An FN with 3 octets of
  // data becomes 9 5 193 3 and the data: 2 octets of parameter header plus 3 make the 5.
  std::string entete = parametres;
  entete += static_cast<char>(code_donnees);
  entete += session_longueur(donnees.longueur());
  std::string tete(1, static_cast<char>(si));
  tete += session_longueur(entete.size() + donnees.longueur());
  tete += entete;
  donnees.prefixe(tete.data(), tete.size());
  return donnees;
}

// A length at s[pos] (one or three octets) into n; false past the end.
bool lit_longueur(const std::string& s, size_t& pos, size_t& n) {
  if (pos >= s.size()) return false;
  const uint8_t o = static_cast<uint8_t>(s[pos++]);
  if (o != 0xFF) {
    n = o;
    return true;
  }
  // FF announces two more octets, high one first: FF 01 2C gives 300. On failure pos has already
  // moved past the FF, so the caller must give up.
  if (pos + 2 > s.size()) return false;
  n = (static_cast<size_t>(static_cast<uint8_t>(s[pos])) << 8) | static_cast<uint8_t>(s[pos + 1]);
  pos += 2;
  return true;
}

// The same on a chain, taking the octets.
bool prend_longueur(Chaine& c, size_t& n) {
  int o = c.octet();
  if (o < 0) return false;
  if (o != 0xFF) {
    n = static_cast<size_t>(o);
    return true;
  }
  uint8_t d[2];
  if (!c.lit(d, 2)) return false;
  n = (static_cast<size_t>(d[0]) << 8) | d[1];
  return true;
}

}  // namespace

std::string session_longueur(size_t n) {
  // 254 is the last value in one octet; 255 becomes FF 00 FF, since a lone FF marks the long form.
  if (n < 255) return std::string(1, static_cast<char>(n));
  return std::string{static_cast<char>(0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>(n & 0xFF)};
}

Chaine session_cn(const std::string& ssap, Chaine donnees) {
  std::string p;
  p += {static_cast<char>(PI_IDENTIFIANT), 0};
  // The 6 covers the two nested parameters, three octets each (code, length, value), and must
  // change with them.
  p += {static_cast<char>(PI_ITEM_CONNEXION), 6, static_cast<char>(PI_OPTIONS), 1, 0,
        static_cast<char>(PI_VERSION), 1, 2};
  p += {static_cast<char>(PI_EXIGENCES), 2, 0, static_cast<char>(DUPLEX)};
  p += {static_cast<char>(PI_SSAP_APPELANT), 0};
  // Longer selectors are cut to 16 octets, the limit that traite_spdu() applies to incoming ones.
  const std::string sel = ssap.substr(0, 16);
  p += static_cast<char>(PI_SSAP_APPELE);
  p += static_cast<char>(sel.size());
  p += sel;
  const uint8_t code =
      donnees.longueur() <= SESSION_DONNEES_CN_MAX ? PI_DONNEES : PI_DONNEES_ETENDUES;
  return spdu(SPDU_CN, p, code, std::move(donnees));
}

std::shared_ptr<ConnexionSession> EntiteSession::cree(UtilisateurSession* haut) {
  return std::make_shared<ConnexionSession>(*this, haut);
}

ConnexionSession::ConnexionSession(EntiteSession& entite, UtilisateurSession* haut)
    : entite_(entite), haut_(haut), minuterie_(entite.pile()) {}

ConnexionSession::~ConnexionSession() { libere_transport(); }

void ConnexionSession::libere_transport() {
  minuterie_.annule();
  if (transport_) {
    // Moved out first, so that transport_ is already null if the disconnection leads back into
    // this object; the local pointer keeps the transport alive meanwhile.
    auto t = std::move(transport_);
    t->detache();
    t->deconnecte();
  }
  a_emettre_.clear();
  transport_occupe_ = false;
}

void ConnexionSession::connecte(const ConnexionSessionDemande& demande, Chaine donnees) {
  // A callback to the user may drop the last outside reference, so this one keeps the object alive
  // until the method returns. It requires an object owned by a shared_ptr, as cree() makes it.
  auto garde = shared_from_this();
  if (etat_ != repos) {
    erreur_locale();
    return;
  }
  // The CN is built now but kept in cn_ until the transport confirms its connection.
  cn_ = session_cn(demande.ssap, std::move(donnees));
  transport_ = entite_.transport().cree(this);
  etat_ = attente_transport;
  transport_->connecte(demande.tsap);
}

void ConnexionSession::t_connexion_confirmee() {
  if (etat_ != attente_transport) return;
  auto garde = shared_from_this();
  etat_ = attente_ac;
  emet(std::move(cn_));
}

void ConnexionSession::emet(Chaine spdu, bool fin) {
  a_emettre_.emplace_back(std::move(spdu), fin);
  envoie_suivant();
}

void ConnexionSession::envoie_suivant() {
  if (transport_occupe_ || !transport_ || a_emettre_.empty()) return;
  auto [d, fin] = std::move(a_emettre_.front());
  a_emettre_.pop_front();
  // Set before the call: if the transport reported ready from inside donnees(), setting it
  // afterwards would leave the flag up and the queue stopped.
  transport_occupe_ = true;
  transport_->donnees(fin, std::move(d));
}

void ConnexionSession::t_pret_a_emettre() {
  auto garde = shared_from_this();
  transport_occupe_ = false;
  if (!a_emettre_.empty()) {
    envoie_suivant();
    return;
  }
  // The user hears of it once the queue is empty. The flag falls before the callback, so that the
  // user may call donnees() from within it.
  if (attend_pret_) {
    attend_pret_ = false;
    if (haut_) haut_->s_pret_a_emettre();
  }
}

void ConnexionSession::donnees(bool fin, Chaine d) {
  auto garde = shared_from_this();
  // Data may still go out after the peer's FN, until it is answered, but not once two FNs have
  // crossed. A piece offered before s_pret_a_emettre() for the last one is also a local error,
  // which ends the session.
  if ((etat_ != connectee && etat_ != attente_reponse) || fn_collision_ || attend_pret_) {
    erreur_locale();
    return;
  }
  // An SSDU sent in three pieces carries the header on the first only; the piece with fin set
  // makes the next one start a new unit.
  if (!ssdu_partiel_) d.prefixe(kGtDt, sizeof kGtDt);
  ssdu_partiel_ = !fin;
  attend_pret_ = true;
  emet(std::move(d), fin);
}

void ConnexionSession::pret_a_recevoir() {
  // One go-ahead per indication: a repeated call has no effect.
  if (!indication_en_cours_) return;
  indication_en_cours_ = false;
  if (transport_) transport_->pret_a_recevoir();
}

void ConnexionSession::liberation(Chaine d) {
  auto garde = shared_from_this();
  // With no FN from the peer yet, ours opens the release and a DN is awaited. If the peer's is
  // already here, the two cross: the state stays attente_reponse and fn_collision_ records it, so
  // a second call is an error.
  if (etat_ == connectee) {
    etat_ = attente_dn;
  } else if (etat_ == attente_reponse && !fn_collision_) {
    fn_collision_ = true;
  } else {
    erreur_locale();
    return;
  }
  attend_pret_ = true;
  emet(spdu(SPDU_FN, "", PI_DONNEES, std::move(d)));
}

void ConnexionSession::reponse_liberation(bool affirmative, Chaine d) {
  auto garde = shared_from_this();
  if (etat_ != attente_reponse || !affirmative) {
    erreur_locale();
    return;
  }
  etat_ = attente_liberation_transport;
  attend_pret_ = true;
  emet(spdu(SPDU_DN, "", PI_DONNEES, std::move(d)));
  // Closing the transport is left to the peer; if no disconnection comes within session_delai, it
  // is released from this side.
  minuterie_.arme([this] { libere_transport(); etat_ = repos; },
                  entite_.pile().parametres.session_delai);
}

void ConnexionSession::envoie_ab(uint8_t raison, Chaine d) {
  etat_ = attente_liberation_transport;
  if (ssdu_partiel_) {
    // No SPDU can start inside an unfinished SSDU.
    libere_transport();
    etat_ = repos;
    return;
  }
  // With reason 4 and no data the whole SPDU is 25 5 17 1 4 193 0.
  const std::string p{static_cast<char>(PI_DECONNEXION_TRANSPORT), 1, static_cast<char>(raison)};
  // An abort goes before whatever was still waiting.
  a_emettre_.clear();
  // A unit already handed to the transport is not recalled: the abort then waits in the queue for
  // t_pret_a_emettre().
  emet(spdu(SPDU_AB, p, PI_DONNEES, std::move(d)));
  minuterie_.arme([this] { libere_transport(); etat_ = repos; },
                  entite_.pile().parametres.session_delai);
}

void ConnexionSession::abandon(Chaine d) {
  auto garde = shared_from_this();
  // Before the CN has gone out the peer knows of no session, so dropping the transport is enough.
  if (!transport_ || etat_ == repos || etat_ == attente_transport) {
    libere_transport();
    etat_ = repos;
    return;
  }
  envoie_ab(SESSION_AB_UTILISATEUR, std::move(d));
}

void ConnexionSession::erreur_protocole() {
  auto garde = shared_from_this();
  if (haut_) haut_->s_abandon(1, Chaine());
  // Relies on the order of Etat: repos and attente_transport are the values below attente_ac,
  // where no CN has been sent. The test follows the callback because the user may have changed the
  // state there.
  if (!transport_ || etat_ < attente_ac) {
    libere_transport();
    etat_ = repos;
    return;
  }
  envoie_ab(SESSION_AB_PROTOCOLE, Chaine());
}

void ConnexionSession::erreur_locale() {
  auto garde = shared_from_this();
  if (haut_) haut_->s_abandon(2, Chaine());
  if (!transport_ || etat_ < attente_ac) {
    libere_transport();
    etat_ = repos;
    return;
  }
  envoie_ab(SESSION_AB_PROTOCOLE, Chaine());
}

void ConnexionSession::t_deconnexion(int, Chaine) {
  auto garde = shared_from_this();
  transport_.reset();  // already released by the transport
  minuterie_.annule();
  a_emettre_.clear();
  transport_occupe_ = false;
  // After a DN or an AB the disconnection is the expected end and is not reported; in other states
  // the user gets a provider abort.
  const int avant = etat_;
  etat_ = repos;
  if (avant != attente_liberation_transport && haut_) haut_->s_abandon(1, Chaine());
}

void ConnexionSession::donnees_recues(bool fin, Chaine d) {
  // Data already under way may still arrive after our FN, hence attente_dn.
  if ((etat_ != connectee && etat_ != attente_dn) || fn_collision_) {
    dans_donnees_ = false;
    ssdu_recu_ = 0;
    erreur_protocole();
    return;
  }
  // A peer that never ends its unit must not fill the disk behind us.
  ssdu_recu_ += d.longueur();
  // The count runs across pieces: three of 1000 octets are checked as 1000, 2000 and 3000.
  if (ssdu_recu_ > entite_.pile().parametres.session_donnees_max) {
    dans_donnees_ = false;
    ssdu_recu_ = 0;
    erreur_protocole();
    return;
  }
  if (fin) ssdu_recu_ = 0;
  // Raised before the callback, so that the user may call pret_a_recevoir() from inside
  // s_donnees().
  indication_en_cours_ = true;
  if (haut_) haut_->s_donnees(fin, std::move(d));
}

void ConnexionSession::t_donnees(bool fin, Chaine d) {
  auto garde = shared_from_this();
  if (etat_ == attente_liberation_transport) {
    if (transport_) transport_->pret_a_recevoir();
    return;  // waiting for the release: nothing more is read
  }
  // Tested before any header, since a later piece is pure user data and could itself begin with 1
  // 0 1 0.
  if (dans_donnees_) {
    dans_donnees_ = !fin;
    donnees_recues(fin, std::move(d));
    return;
  }
  if (!spdu_recu_.vide()) {
    spdu_recu_.ajoute(std::move(d));
    if (spdu_recu_.longueur() > SESSION_SPDU_MAX) {
      // Held in memory until its TSDU ends: never beyond what an LI can say.
      spdu_recu_ = Chaine();
      erreur_protocole();
      return;
    }
    if (!fin) {
      if (transport_) transport_->pret_a_recevoir();
      return;
    }
    Chaine tout = std::move(spdu_recu_);
    spdu_recu_ = Chaine();
    traite_spdu(std::move(tout));
    return;
  }
  if (d.regarde(0) == kGtDt[0] && d.regarde(1) == kGtDt[1] && d.regarde(2) == kGtDt[2] &&
      d.regarde(3) == kGtDt[3]) {
    d.lit(nullptr, sizeof kGtDt);
    dans_donnees_ = !fin;
    donnees_recues(fin, std::move(d));
    return;
  }
  if (d.regarde(0) == SPDU_DT) {
    // Give Tokens and Data Transfer with parameters: skipped by their LI.
    for (int n = 0; n < 2; ++n) {
      size_t li = 0;
      if (d.octet() != SPDU_DT || !prend_longueur(d, li) || !d.lit(nullptr, li)) {
        erreur_protocole();
        return;
      }
      // After the first SPDU, an empty rest means a lone Give Tokens, which is passed over;
      // anything other than a second SPDU_DT is an error.
      if (n == 0 && d.regarde(0) != SPDU_DT) {
        if (!d.vide()) {
          erreur_protocole();
        } else if (transport_) {
          transport_->pret_a_recevoir();
        }
        return;
      }
    }
    dans_donnees_ = !fin;
    donnees_recues(fin, std::move(d));
    return;
  }
  if (!fin) {
    if (d.longueur() > SESSION_SPDU_MAX) {
      erreur_protocole();
      return;
    }
    spdu_recu_ = std::move(d);
    if (transport_) transport_->pret_a_recevoir();
    return;
  }
  traite_spdu(std::move(d));
}

void ConnexionSession::traite_spdu(Chaine c) {
  auto garde = shared_from_this();
  // Given before the parsing, because several branches below release the transport.
  if (transport_) transport_->pret_a_recevoir();
  const std::string s = c.texte();
  size_t pos = 1, li = 0;
  // An SPDU shorter than its length says is refused; octets after that length are not looked at.
  if (s.empty() || !lit_longueur(s, pos, li) || pos + li > s.size()) {
    erreur_protocole();
    return;
  }
  const uint8_t si = static_cast<uint8_t>(s[0]);
  const size_t fin = pos + li;
  // -1 stands for an absent parameter, distinct from one whose value is zero.
  int deconnexion = -1, exigences = -1;
  std::optional<std::string> utilisateur;
  while (pos < fin) {
    const uint8_t code = static_cast<uint8_t>(s[pos++]);
    size_t n = 0;
    // Checked against the end of the SPDU's parameters, so that no value runs past it.
    if (!lit_longueur(s, pos, n) || pos + n > fin) {
      erreur_protocole();
      return;
    }
    const std::string v = s.substr(pos, n);
    bool bon = true;
    switch (code) {
      case PI_IDENTIFIANT: bon = n < IDENTIFIANT_MAX; break;
      case PI_DECONNEXION_TRANSPORT:
        bon = n == 1;
        if (bon) deconnexion = static_cast<uint8_t>(v[0]);
        break;
      case PI_EXIGENCES:
        bon = n == 2;
        if (bon) exigences = static_cast<uint8_t>(v[1]);
        break;
      case PI_SSAP_APPELANT:
      case PI_SSAP_APPELE: bon = n <= 16; break;
      case PI_RAISON:
      case PI_DONNEES:
      case PI_DONNEES_ETENDUES:
        // User data must be the last parameter, and the extended form is accepted only from 513
        // octets, the same boundary session_cn() uses.
        bon = pos + n == fin && (code != PI_DONNEES_ETENDUES || n > SESSION_DONNEES_CN_MAX);
        utilisateur = v;
        break;
      // Unknown codes are passed over by their length.
      default: break;
    }
    if (!bon) {
      erreur_protocole();
      return;
    }
    pos += n;
  }
  // A missing parameter is accepted; a present one must have the duplex bit, so 0x0A passes and
  // 0x01 does not.
  if ((si == SPDU_AC || si == SPDU_CN) && exigences >= 0 && !(exigences & DUPLEX)) {
    erreur_protocole();
    return;
  }
  Chaine ud = utilisateur ? Chaine::de(*utilisateur) : Chaine();
  // A case that breaks out means an SPDU not allowed in the current state and ends in
  // erreur_protocole(); those handled return.
  switch (si) {
    case SPDU_AC:
      if (etat_ != attente_ac) break;
      etat_ = connectee;
      if (haut_) haut_->s_connexion_acceptee(std::move(ud));
      return;
    case SPDU_RF: {
      if (etat_ != attente_ac) break;
      // The first octet of the reason parameter is the reason proper.
      const int raison = ud.octet();
      // Back to repos before the callback, so that the user may call connecte() again from it.
      etat_ = repos;
      libere_transport();
      // Taking the octet leaves only the called user's own data in ud. An empty reason gives -1
      // and counts as a provider refusal.
      if (raison == 2) {
        if (haut_) haut_->s_connexion_refusee(0, std::move(ud));
      } else if (haut_) {
        haut_->s_connexion_refusee(1, Chaine());
      }
      return;
    }
    case SPDU_FN:
      if (etat_ == connectee) {
        etat_ = attente_reponse;
      } else if (etat_ == attente_dn) {
        dn_collision_ = false;
        fn_collision_ = true;
        etat_ = attente_reponse;
      } else {
        break;
      }
      if (haut_) haut_->s_indication_liberation(std::move(ud));
      return;
    case SPDU_DN:
      if (etat_ == attente_dn) {
        etat_ = repos;
        libere_transport();
        if (haut_) haut_->s_confirmation_liberation(true, std::move(ud));
        return;
      }
      if (etat_ == attente_reponse && fn_collision_) {
        // The state stays attente_reponse, so the user can still answer the peer's FN with
        // reponse_liberation().
        dn_collision_ = true;
        if (haut_) haut_->s_confirmation_liberation(true, std::move(ud));
        return;
      }
      break;
    case SPDU_AB: {
      // Only the bit 0x02 counts: a value of 3 is a user abort, while 4 or no parameter at all is
      // a provider abort, whose data are dropped.
      const bool utilisateur_ab = deconnexion >= 0 && (deconnexion & 0x02);
      etat_ = repos;
      libere_transport();
      if (haut_) {
        if (utilisateur_ab) {
          haut_->s_abandon(0, std::move(ud));
        } else {
          haut_->s_abandon(1, Chaine());
        }
      }
      return;
    }
    default: break;
  }
  erreur_protocole();
}

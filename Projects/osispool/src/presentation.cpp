/*
 * Builds and decodes the presentation and association-control PDUs from rule tables, and runs one
 * association between the job layer and a session connection. Requests going down are encoded into
 * a Chaine and handed to the session. Indications coming up as s_ calls are decoded, checked and
 * passed on as p_ calls. connecte must come first, since it creates the session that the other
 * requests act on and records the context identifiers they use. Whatever ends the association goes
 * through libere, which cuts both neighbours off and leaves the session with the entity until it
 * has finished.
 */
#include "presentation.h"

#include <iterator>
#include <new>

namespace {

// S marks a rule with a sibling after it, so the last rule of each level goes without; O marks one
// that may be absent. The third field of a rule is the index of its first child in the same table,
// or -1 for a leaf.
constexpr uint8_t S = BER_SUITE, O = BER_OPTION;
constexpr uint8_t SEQ = BER_SEQ, SET = BER_SET, DE = BER_DE, CHOIX = BER_CHOIX,
                  ENTIER = BER_SCALAIRE, CHAINE = BER_CHAINE, BRUT = BER_TOUT;

// [APPLICATION 0] AARQ.
enum { AARQ_NOM = 11, AARQ_INFO = 10 };
// A record has one slot per rule, so the four invocation identifiers need their own integer rules
// (12 to 15) although these are identical.
const ber_regle R_AARQ[] = {
    {0x60, SEQ, 1},
    {0xA1, SEQ | S, 11},         // application-context-name
    {0xA2, BRUT | S | O, -1},    // called AP title
    {0xA3, BRUT | S | O, -1},    // called AE qualifier
    {0xA4, SEQ | S | O, 12},     // called AP invocation
    {0xA5, SEQ | S | O, 13},     // called AE invocation
    {0xA6, BRUT | S | O, -1},    // calling AP title
    {0xA7, BRUT | S | O, -1},    // calling AE qualifier
    {0xA8, SEQ | S | O, 14},     // calling AP invocation
    {0xA9, SEQ | S | O, 15},     // calling AE invocation
    {0xBE, BRUT | O, -1},        // user information
    {0x06, BRUT, -1},
    {0x02, ENTIER, -1},
    {0x02, ENTIER, -1},
    {0x02, ENTIER, -1},
    {0x02, ENTIER, -1},
};

// [APPLICATION 1] AARE.
enum { AARE_RESULTAT = 10, AARE_DIAGNOSTIC = 11, AARE_UTILISATEUR = 12, AARE_INFO = 8 };
// The diagnostic is a CHOICE, which has no tag of its own, hence the 0x00 at rule 11. Its
// alternatives are rules 12 and 13, whose integers sit at 14 and 15.
const ber_regle R_AARE[] = {
    {0x61, SEQ, 1},
    {0xA1, SEQ | S, 9},          // application-context-name
    {0xA2, SEQ | S, 10},         // result
    {0xA3, SEQ | S, 11},         // result-source-diagnostic
    {0xA4, BRUT | S | O, -1},    // responding AP title
    {0xA5, BRUT | S | O, -1},    // responding AE qualifier
    {0xA6, BRUT | S | O, -1},    // responding AP invocation
    {0xA7, BRUT | S | O, -1},    // responding AE invocation
    {0xBE, BRUT | O, -1},        // user information
    {0x06, BRUT, -1},
    {0x02, ENTIER, -1},
    {0x00, CHOIX, 12},
    {0xA1, SEQ | S, 14},         // service user
    {0xA2, SEQ, 15},             // service provider
    {0x02, ENTIER, -1},
    {0x02, ENTIER, -1},
};

// RLRQ, RLRE and ABRT share one layout: the decoder takes any of the three
// (the caller has checked the first octet), the encoder writes the one asked.
enum { LIB_RAISON = 1, LIB_INFO = 2 };
const ber_regle R_LIBERATION[] = {{0x00, SEQ, 1}, {0x80, ENTIER | S | O, -1}, {0xBE, BRUT | O, -1}};

// PDV-list of the user data: [APPLICATION 1] SEQUENCE OF SEQUENCE {
// transfer-syntax-name OPTIONAL, presentation-context-identifier,
// [0] single-ASN1-type }.
#define DONNEES_UTILISATEUR(b) {0x30, SEQ, (b) + 1}, {0x06, BRUT | S | O, -1}, {0x02, ENTIER | S, -1}, \
                               {0xA0, BRUT, -1}

// These values are positions in R_CP. Inserting or removing a rule shifts them, the child indexes
// and the macro's argument together: DONNEES_UTILISATEUR(12) must stand at index 12, which puts
// the context identifier at 14 and the value at 15.
enum { CP_MODE = 1, CP_APPELANT = 3, CP_APPELE = 4, CP_LISTE = 5, CP_UD = 6, CP_UD_ID = 14, CP_UD_VAL = 15 };
const ber_regle R_CP[] = {
    {0x31, SET, 1},
    {0xA0, BRUT | S, -1},        // mode-selector
    {0xA2, SEQ, 3},              // normal-mode-parameters
    {0x81, CHAINE | S | O, -1},  // calling presentation selector
    {0x82, CHAINE | S | O, -1},  // called presentation selector
    {0xA4, DE | S | O, 7},       // context definition list
    {0x61, DE | O, 12},          // user data
    {0x30, SEQ, 8},
    {0x02, ENTIER | S, -1},
    {0x06, BRUT | S, -1},
    {0x30, DE, 11},
    {0x06, BRUT, -1},
    DONNEES_UTILISATEUR(12),
};

// One item of the context definition list.
enum { DEF_ID = 1, DEF_SYNTAXE = 2, DEF_TRANSFERT = 4 };
// Kept apart from R_CP because a record holds a single value per rule: a list of several items is
// encoded item by item, then set as the contents of CP_LISTE.
const ber_regle R_DEFINITION[] = {
    {0x30, SEQ, 1}, {0x02, ENTIER | S, -1}, {0x06, BRUT | S, -1}, {0x30, DE, 4}, {0x06, BRUT, -1}};

// CPA_ITEM is the repeated element of the result list; its slots are reused for each item, so they
// must be read while the decoder stands on it.
enum { CPA_ITEM = 5, CPA_RESULTAT = 6, CPA_UD_VAL = 12 };
const ber_regle R_CPA[] = {
    {0x31, SET, 1},
    {0xA0, BRUT | S, -1},        // mode-selector
    {0xA2, SEQ, 3},              // normal-mode-parameters
    {0xA5, DE | S | O, 5},       // context definition result list
    {0x61, DE | O, 9},           // user data
    {0x30, SEQ, 6},
    {0x80, ENTIER | S, -1},      // result
    {0x81, BRUT | S | O, -1},    // transfer syntax
    {0x82, ENTIER | O, -1},      // provider reason
    DONNEES_UTILISATEUR(9),
};

enum { CPR_UD_VAL = 11 };
const ber_regle R_CPR[] = {
    {0x30, SEQ, 1},
    {0xA5, DE | S | O, 4},       // context definition result list
    {0x8A, ENTIER | S | O, -1},  // provider reason
    {0x61, DE | O, 8},           // user data
    {0x30, SEQ, 5},
    {0x80, ENTIER | S, -1},
    {0x81, BRUT | S | O, -1},
    {0x82, ENTIER | O, -1},
    DONNEES_UTILISATEUR(8),
};

enum { ARU_LISTE = 1, ARU_UD = 2, ARU_UD_ID = 8, ARU_UD_VAL = 9 };
const ber_regle R_ARU[] = {
    {0xA0, SEQ, 1},              // normal-mode-parameters
    {0xA0, DE | S | O, 3},       // context identifier list
    {0x61, DE | O, 6},           // user data
    {0x30, SEQ, 4},
    {0x02, ENTIER | S, -1},
    {0x06, BRUT, -1},
    DONNEES_UTILISATEUR(6),
};
enum { ITEM_ID = 1, ITEM_SYNTAXE = 2 };
const ber_regle R_ARU_ITEM[] = {{0x30, SEQ, 1}, {0x02, ENTIER | S, -1}, {0x06, BRUT, -1}};

enum { UD_ID = 3, UD_VAL = 4 };
const ber_regle R_DONNEES[] = {{0x61, DE, 1}, DONNEES_UTILISATEUR(1)};

template <size_t N>
constexpr GabaritBer gabarit(const ber_regle (&r)[N]) {
  return {r, static_cast<int>(N)};
}

const GabaritBer G_DEFINITION = gabarit(R_DEFINITION);
const GabaritBer G_ARU_ITEM = gabarit(R_ARU_ITEM);

// The first octet packs two arcs as 40 * 2 + 1 = 81 = 0x51. There is no zero octet here, so the
// plain literal is enough.
const std::string kBer = "\x51\x01";  // {2 1 1}

Chaine texte(const std::string& s) { return Chaine::de(s); }

}  // namespace

const GabaritBer G_AARQ = gabarit(R_AARQ);
const GabaritBer G_AARE = gabarit(R_AARE);
const GabaritBer G_LIBERATION = gabarit(R_LIBERATION);
const GabaritBer G_CP = gabarit(R_CP);
const GabaritBer G_CPA = gabarit(R_CPA);
const GabaritBer G_CPR = gabarit(R_CPR);
const GabaritBer G_ARU = gabarit(R_ARU);
const GabaritBer G_DONNEES = gabarit(R_DONNEES);

// The lengths are explicit because these identifiers contain zero octets: built from the bare
// literal, the string would stop after 0x56. The first context must stay the association-control
// one, since its identifier labels the PDV-lists that carry the association APDUs.
const ParametresAssociation& association_message_store() {
  static const ParametresAssociation a{std::string("\x56\x00\x01\x04", 4),
                                       {{1, std::string("\x52\x01\x00\x01", 4)},
                                        {3, std::string("\x56\x00\x02\x01", 4)},
                                        {5, std::string("\x56\x00\x02\x05", 4)},
                                        {7, std::string("\x56\x00\x02\x06", 4)},
                                        {9, std::string("\x56\x00\x02\x09", 4)}}};
  return a;
}

// With no contexts, the CP omits its definition list and the association-control identifier falls
// back to 1.
const ParametresAssociation& association_alternative() {
  static const ParametresAssociation a{std::string("\x55\x03\x01", 3), {}};
  return a;
}

bool presentation_donnees(int identifiant, Chaine valeur, Chaine& sortie) {
  EnregistrementBer r = ber_enregistrement(G_DONNEES);
  ber_entier(r, UD_ID, identifiant);
  ber_octets(r, UD_VAL, std::move(valeur));
  return ber_encode(G_DONNEES, r, sortie);
}

// The user information comes already encoded and is inserted as it is; both it and the result are
// moved, not copied.
bool presentation_aarq(const std::string& contexte, Chaine information, Chaine& sortie) {
  EnregistrementBer r = ber_enregistrement(G_AARQ);
  ber_octets(r, AARQ_NOM, texte(contexte));
  ber_octets(r, AARQ_INFO, std::move(information), true);
  return ber_encode(G_AARQ, r, sortie);
}

// Encodes each context on its own, joins the items into one list and puts the AARQ in the user
// data. A false return from any item ends the build before the CP itself is encoded.
bool presentation_cp(const std::string& psap, const ParametresAssociation& a, Chaine aarq, Chaine& sortie) {
  Chaine liste;
  for (const ContextePropose& c : a.contextes) {
    EnregistrementBer d = ber_enregistrement(G_DEFINITION);
    ber_entier(d, DEF_ID, c.identifiant);
    ber_octets(d, DEF_SYNTAXE, texte(c.syntaxe));
    ber_octets(d, DEF_TRANSFERT, texte(kBer));
    Chaine item;
    if (!ber_encode(G_DEFINITION, d, item)) return false;
    liste.ajoute(std::move(item));
  }
  EnregistrementBer r = ber_enregistrement(G_CP);
  // The contents of the mode selector are given ready-made: a one-octet [0] integer of value 1,
  // normal mode.
  ber_octets(r, CP_MODE, texte(std::string("\x80\x01\x01", 3)));
  ber_octets(r, CP_APPELANT, Chaine());
  ber_octets(r, CP_APPELE, texte(psap));
  if (!liste.vide()) ber_octets(r, CP_LISTE, std::move(liste));
  // Must follow the same rule as id_acse_ in connecte, or the AARQ would travel under another
  // identifier than the later release APDUs.
  ber_entier(r, CP_UD_ID, a.contextes.empty() ? 1 : a.contextes[0].identifiant);
  ber_octets(r, CP_UD_VAL, std::move(aarq));
  return ber_encode(G_CP, r, sortie);
}

// Written by hand with fixed lengths, so the reason must fit one octet, and stay within 0 to 127
// to read as a non-negative BER integer. For 0x64 and source 1 it gives 64 03 80 01 01.
Chaine presentation_liberation(uint8_t etiquette, int raison) {
  const uint8_t o[] = {etiquette, 3, 0x80, 1, static_cast<uint8_t>(raison)};
  return Chaine::de(o, sizeof o);
}

// Source 0 is the association-control user, 1 its provider. The list is left out when no
// identifier is given, but the ABRT is still sent under id_acse.
bool presentation_aru(const std::vector<int>& identifiants, int id_acse, int source, Chaine& sortie) {
  Chaine liste;
  for (int id : identifiants) {
    EnregistrementBer i = ber_enregistrement(G_ARU_ITEM);
    ber_entier(i, ITEM_ID, id);
    ber_octets(i, ITEM_SYNTAXE, texte(kBer));
    Chaine item;
    if (!ber_encode(G_ARU_ITEM, i, item)) return false;
    liste.ajoute(std::move(item));
  }
  EnregistrementBer r = ber_enregistrement(G_ARU);
  if (!liste.vide()) ber_octets(r, ARU_LISTE, std::move(liste));
  ber_entier(r, ARU_UD_ID, id_acse);
  ber_octets(r, ARU_UD_VAL, presentation_liberation(0x64, source));
  return ber_encode(G_ARU, r, sortie);
}

// A constant that needs no encoding, which is why the callers fall back on it when another PDU
// cannot be built.
Chaine presentation_arp() {
  static const uint8_t arp[] = {0x30, 0x03, 0x80, 0x01, 0x00};
  return Chaine::de(arp, sizeof arp);
}

// On a decoding error valeur keeps what it held before.
int presentation_valeur(const Chaine& donnees, Chaine& valeur) {
  EnregistrementBer r;
  const int n = ber_decode(G_DONNEES, r, donnees);
  if (n < 0) return n;
  valeur = std::move(r[UD_VAL].octets);
  return 0;
}

int presentation_lit_liberation(const Chaine& apdu, uint8_t& genre, int& raison, bool& avec_raison,
                                Chaine& information) {
  // The template's root tag is 0x00 and accepts any first octet, so the three permitted ones are
  // checked here. genre is set before the rest is decoded and may therefore change even when the
  // call fails.
  const int premier = apdu.regarde(0);
  if (premier != 0x62 && premier != 0x63 && premier != 0x64) return BER_MALFORME;
  genre = static_cast<uint8_t>(premier);
  EnregistrementBer r;
  const int n = ber_decode(G_LIBERATION, r, apdu);
  if (n < 0) return n;
  // The reason is optional, so raison means something only when avec_raison is true.
  avec_raison = r[LIB_RAISON].present;
  raison = r[LIB_RAISON].entier;
  information = std::move(r[LIB_INFO].octets);
  return 0;
}

// ---------------------------------------------------------------- entity

std::shared_ptr<ConnexionPresentation> EntitePresentation::cree(UtilisateurPresentation* haut) {
  // Ownership by a shared_ptr is required: the connection's methods call shared_from_this.
  return std::make_shared<ConnexionPresentation>(*this, haut);
}

// Finished sessions are removed only on such a call, so one may stay listed until the next
// association ends. A session already at rest is not kept.
void EntitePresentation::garde(std::shared_ptr<ConnexionSession> s) {
  for (auto it = finissantes_.begin(); it != finissantes_.end();)
    it = (*it)->etat() == ConnexionSession::repos ? finissantes_.erase(it) : std::next(it);
  if (s && s->etat() != ConnexionSession::repos) finissantes_.push_back(std::move(s));
}

ConnexionPresentation::ConnexionPresentation(EntitePresentation& entite, UtilisateurPresentation* haut)
    : entite_(entite), haut_(haut) {}

// The session was given this object as a raw pointer, so it is detached before the object goes.
ConnexionPresentation::~ConnexionPresentation() {
  if (session_) session_->detache();
}

// haut_ is cleared here, so callers that still have to report upwards copy it first. A second call
// finds no session and does nothing more.
void ConnexionPresentation::libere() {
  libre_ = true;
  haut_ = nullptr;
  if (session_) {
    session_->detache();
    entite_.garde(std::move(session_));
    session_.reset();
  }
}

void ConnexionPresentation::connecte(const ConnexionPresentationDemande& d) {
  // Holds the object alive to the end of the method, as a callback may drop the last outside
  // reference.
  auto garde = shared_from_this();
  identifiants_.clear();
  for (const ContextePropose& c : d.association.contextes) identifiants_.push_back(c.identifiant);
  // Kept apart from identifiants_, whose first entry becomes 0 if the peer refuses that context.
  id_acse_ = identifiants_.empty() ? 1 : identifiants_[0];
  Chaine aarq, cp;
  // Both PDUs are built before any session exists, so a failure has nothing to abort on the wire
  // and is only reported upwards. The information is duplicated because the request is const.
  if (!presentation_aarq(d.association.contexte_application, d.information.duplique(), aarq) ||
      !presentation_cp(d.psap, d.association, std::move(aarq), cp)) {
    UtilisateurPresentation* h = haut_;
    libere();
    if (h) h->p_abandon(2, Chaine());
    return;
  }
  session_ = entite_.session().cree(this);
  ConnexionSessionDemande s;
  s.qualite = d.qualite;
  s.ssap = d.ssap;
  s.tsap = d.tsap;
  s.adresse = d.adresse;
  session_->connecte(s, std::move(cp));
}

// The upper layer asked for this, so it gets no p_abandon in return. Without a session the call
// does nothing.
void ConnexionPresentation::abandon(const std::vector<int>& garder, Chaine) {
  auto garde = shared_from_this();
  if (!session_) return;
  std::vector<int> liste;
  // Refused contexts and those beyond the end of garder are left out: identifiers {1, 3, 0, 7, 9}
  // with garder {1, 1, 1, 0} give the list {1, 3}.
  for (size_t i = 0; i < identifiants_.size() && i < garder.size(); ++i)
    if (garder[i] && identifiants_[i]) liste.push_back(identifiants_[i]);
  Chaine aru;
  // An ARU that cannot be built gives way to the provider abort.
  if (!presentation_aru(liste, id_acse(), 0, aru)) aru = presentation_arp();
  session_->abandon(std::move(aru));
  libere();
}

// No PDV-list is added here; once the association is freed, the data are dropped silently.
void ConnexionPresentation::donnees(bool fin, Chaine d) {
  if (session_) session_->donnees(fin, std::move(d));
}

void ConnexionPresentation::pret_a_recevoir() {
  if (session_) session_->pret_a_recevoir();
}

// Sends an RLRQ and keeps the association, which ends only when the peer's answer arrives. If the
// RLRQ cannot be wrapped, the session is aborted and the upper layer told.
void ConnexionPresentation::liberation(int raison, Chaine) {
  auto garde = shared_from_this();
  if (!session_) return;
  Chaine ud;
  if (!presentation_donnees(id_acse(), presentation_liberation(0x62, raison), ud)) {
    UtilisateurPresentation* h = haut_;
    session_->abandon(presentation_arp());
    libere();
    if (h) h->p_abandon(2, Chaine());
    return;
  }
  session_->liberation(std::move(ud));
}

// drapeau has the layout used by p_confirmation_liberation: 0x80 accepts with reason 0, 0x01
// declines with reason 1. Declining leaves the association in place.
void ConnexionPresentation::reponse_liberation(int drapeau, Chaine) {
  auto garde = shared_from_this();
  if (!session_) return;
  const bool affirmative = (drapeau & 0x80) != 0;
  Chaine ud;
  if (!presentation_donnees(id_acse(), presentation_liberation(0x63, drapeau & 0x7F), ud)) {
    UtilisateurPresentation* h = haut_;
    session_->abandon(presentation_arp());
    libere();
    if (h) h->p_abandon(2, Chaine());
    return;
  }
  session_->reponse_liberation(affirmative, std::move(ud));
  if (affirmative) libere();
}

// The association could not be accepted: ABRT from the service provider.
void ConnexionPresentation::abandon_fournisseur() {
  // Callers hold a shared_ptr to this object, because the final callback may release it.
  UtilisateurPresentation* h = haut_;
  Chaine aru;
  if (!presentation_aru({id_acse()}, id_acse(), 1, aru)) aru = presentation_arp();
  if (session_) session_->abandon(std::move(aru));
  libere();
  if (h) h->p_abandon(1, Chaine());
}

void ConnexionPresentation::erreur_protocole() {
  UtilisateurPresentation* h = haut_;
  if (session_) session_->abandon(presentation_arp());
  libere();
  if (h) h->p_abandon(1, Chaine());
}

// Reads the result list item by item, then requires a decodable AARE with result 0; anything else
// aborts the association as provider.
void ConnexionPresentation::s_connexion_acceptee(Chaine d) {
  auto garde = shared_from_this();
  EnregistrementBer cpa;
  DecodeurBer dec(G_CPA, cpa, d);
  std::vector<int> resultats;
  int r;
  // suite() gives the index of the rule reached, 0 at the end and a negative value on error, so r
  // is tested again below.
  while ((r = dec.suite()) > 0)
    if (r == CPA_ITEM) resultats.push_back(cpa[CPA_RESULTAT].entier);
  // A context the peer did not answer for is not accepted either.
  for (size_t i = 0; i < identifiants_.size(); ++i) {
    // Results are matched to contexts by position: identifiers {1, 3, 5} with answers {0, 2}
    // become {1, 0, 0}, and the results {0, 2, -1}.
    if (i >= resultats.size()) resultats.push_back(-1);
    if (resultats[i] != 0) identifiants_[i] = 0;
  }
  EnregistrementBer aare;
  if (r != 0 || !cpa[CPA_UD_VAL].present || ber_decode(G_AARE, aare, cpa[CPA_UD_VAL].octets) != 0 ||
      aare[AARE_RESULTAT].entier != 0) {
    abandon_fournisseur();
    return;
  }
  AcceptationAssociation a;
  a.resultat = aare[AARE_RESULTAT].entier;
  // Takes the integer under whichever alternative of the diagnostic was sent: index 14 for the
  // service user, 15 for the provider.
  a.diagnostic = aare[AARE_UTILISATEUR].present ? aare[AARE_UTILISATEUR + 2].entier
                                                : aare[AARE_UTILISATEUR + 3].entier;
  a.information = std::move(aare[AARE_INFO].octets);
  a.resultats = std::move(resultats);
  if (haut_) haut_->p_connexion_acceptee(std::move(a));
}

// The data are examined only when the session provider is not the one refusing. Genre 0 needs an
// AARE with a non-zero result and a service-user diagnostic; otherwise a decodable CPR gives 1 and
// no information is passed on.
void ConnexionPresentation::s_connexion_refusee(int fournisseur, Chaine d) {
  auto garde = shared_from_this();
  int genre = 3;
  Chaine information;
  if (!fournisseur) {
    EnregistrementBer cpr, aare;
    if (ber_decode(G_CPR, cpr, d) != 0) {
      genre = 2;
    } else if (cpr[CPR_UD_VAL].present && ber_decode(G_AARE, aare, cpr[CPR_UD_VAL].octets) == 0 &&
               aare[AARE_RESULTAT].entier != 0 && aare[AARE_UTILISATEUR].present) {
      genre = 0;
      information = std::move(aare[AARE_INFO].octets);
    } else {
      genre = 1;
    }
  }
  UtilisateurPresentation* h = haut_;
  libere();
  if (h) h->p_connexion_refusee(fournisseur, genre, std::move(information));
}

void ConnexionPresentation::s_abandon(int genre, Chaine d) {
  auto garde = shared_from_this();
  // Starts from the provider case; only a complete ARU carrying a user ABRT lowers it to 0.
  int g = genre == 2 ? 2 : 1;
  Chaine information;
  if (genre == 0) {
    Chaine valeur;
    uint8_t pdu = 0;
    int raison = 0;
    bool avec = false;
    EnregistrementBer aru;
    // The first octet tells an ARU (0xA0) from a provider abort (0x30). An ABRT without a source
    // counts as coming from the user.
    if (d.regarde(0) == 0xA0 && ber_decode(G_ARU, aru, d) == 0 && aru[ARU_UD_VAL].present &&
        presentation_lit_liberation(aru[ARU_UD_VAL].octets, pdu, raison, avec, information) == 0 &&
        pdu == 0x64 && (!avec || raison == 0)) {
      g = 0;
    } else {
      // The decoder may already have filled this before a later test failed, for instance with an
      // ABRT of source 1.
      information = Chaine();
    }
  }
  UtilisateurPresentation* h = haut_;
  libere();
  if (h) h->p_abandon(g, std::move(information));
}

void ConnexionPresentation::s_donnees(bool fin, Chaine d) {
  if (haut_) haut_->p_donnees(fin, std::move(d));
}

void ConnexionPresentation::s_pret_a_emettre() {
  if (haut_) haut_->p_pret_a_emettre();
}

// Only an RLRQ is accepted. The association stays open until the upper layer answers through
// reponse_liberation.
void ConnexionPresentation::s_indication_liberation(Chaine d) {
  auto garde = shared_from_this();
  Chaine valeur, information;
  uint8_t pdu = 0;
  int raison = 0;
  bool avec = false;
  if (presentation_valeur(d, valeur) != 0 ||
      presentation_lit_liberation(valeur, pdu, raison, avec, information) != 0 || pdu != 0x62) {
    erreur_protocole();
    return;
  }
  if (haut_) haut_->p_indication_liberation(raison, std::move(information));
}

// Whether the release was accepted comes from the session, not from the RLRE, which supplies only
// the reason. A refusal leaves the association in use.
void ConnexionPresentation::s_confirmation_liberation(bool affirmative, Chaine d) {
  auto garde = shared_from_this();
  Chaine valeur, information;
  uint8_t pdu = 0;
  int raison = 0;
  bool avec = false;
  if (presentation_valeur(d, valeur) != 0 ||
      presentation_lit_liberation(valeur, pdu, raison, avec, information) != 0 || pdu != 0x63) {
    erreur_protocole();
    return;
  }
  UtilisateurPresentation* h = haut_;
  if (affirmative) libere();
  // Affirmative with reason 1 gives 0x81; the mask keeps the reason from touching bit 7.
  if (h) h->p_confirmation_liberation((affirmative ? 0x80 : 0) | (raison & 0x7F), std::move(information));
}

// Presentation entity (ISO 8823 / X.226, normal mode, BER the only transfer
// syntax) with the association-control APDUs of ISO 8650 / X.227 that ride
// in its connect, release and abort PDUs. User data of the data phase pass
// unchanged: the engine encodes the message-store operations itself.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "codec_ber.h"
#include "session.h"

// A proposed presentation context: identifier and abstract syntax (the
// contents octets of its object identifier).
struct ContextePropose {
  int identifiant = 0;
  std::string syntaxe;
};

// Application context name and presentation contexts of an association.
struct ParametresAssociation {
  std::string contexte_application;
  std::vector<ContextePropose> contextes;
};
// Message store {2 6 0 1 4}, with association control and the P7 syntaxes.
const ParametresAssociation& association_message_store();
// The alternative {2 5 3 1}, without presentation contexts.
const ParametresAssociation& association_alternative();

struct ConnexionPresentationDemande {
  int qualite = 255;
  std::string psap, ssap, tsap, adresse;
  ParametresAssociation association;
  Chaine information;  // user information of the AARQ, already encoded
};

struct AcceptationAssociation {
  int resultat = 0;
  int diagnostic = 0;
  Chaine information;
  std::vector<int> resultats;  // one per proposed context (0 accepted)
};

// Indications to the job layer.
class UtilisateurPresentation {
 public:
  virtual ~UtilisateurPresentation() = default;
  virtual void p_connexion_acceptee(AcceptationAssociation a) = 0;
  // fournisseur: the session's refusal flag; genre: 3 refused by the session
  // provider, 2 no decodable CPR, 1 a CPR without an acceptable AARE, 0 an
  // AARE rejected by the service user (its user information follows).
  virtual void p_connexion_refusee(int fournisseur, int genre, Chaine information) = 0;
  // genre: 0 the peer's association-control user aborted (its user
  // information follows), 1 provider abort or protocol error, 2 a PDU of ours
  // could not be built.
  virtual void p_abandon(int genre, Chaine information) = 0;
  virtual void p_donnees(bool fin, Chaine donnees) = 0;
  virtual void p_pret_a_emettre() = 0;
  virtual void p_indication_liberation(int raison, Chaine information) = 0;
  // drapeau: affirmative in bit 7, the RLRE's reason in bits 0-6.
  virtual void p_confirmation_liberation(int drapeau, Chaine information) = 0;
};

class EntitePresentation;

class ConnexionPresentation : public UtilisateurSession,
                              public std::enable_shared_from_this<ConnexionPresentation> {
 public:
  ConnexionPresentation(EntitePresentation& entite, UtilisateurPresentation* haut);
  ~ConnexionPresentation() override;

  // Requests of the job layer.
  void connecte(const ConnexionPresentationDemande& demande);
  // garder: one word per proposed context, non-zero to list it in the ARU.
  void abandon(const std::vector<int>& garder, Chaine information);
  void donnees(bool fin, Chaine donnees);
  void pret_a_recevoir();
  void liberation(int raison, Chaine information);
  void reponse_liberation(int drapeau, Chaine information);

  // Identifiers of the proposed contexts, 0 for those refused.
  const std::vector<int>& identifiants() const { return identifiants_; }
  // The association is gone (released, refused or aborted).
  bool libre() const { return libre_; }
  void detache() { haut_ = nullptr; }

  // Indications of the session.
  void s_connexion_acceptee(Chaine donnees) override;
  void s_connexion_refusee(int fournisseur, Chaine donnees) override;
  void s_abandon(int genre, Chaine donnees) override;
  void s_donnees(bool fin, Chaine donnees) override;
  void s_pret_a_emettre() override;
  void s_indication_liberation(Chaine donnees) override;
  void s_confirmation_liberation(bool affirmative, Chaine donnees) override;

 private:
  int id_acse() const { return id_acse_; }
  void libere();
  void erreur_protocole();
  void abandon_fournisseur();

  EntitePresentation& entite_;
  UtilisateurPresentation* haut_;
  std::shared_ptr<ConnexionSession> session_;
  std::vector<int> identifiants_;
  int id_acse_ = 1;
  bool libre_ = false;
};

class EntitePresentation {
 public:
  explicit EntitePresentation(EntiteSession& session) : session_(session) {}
  std::shared_ptr<ConnexionPresentation> cree(UtilisateurPresentation* haut);
  EntiteSession& session() { return session_; }
  // Keeps a session whose context is freed until it has finished (an abort
  // or release still going out).
  void garde(std::shared_ptr<ConnexionSession> s);

 private:
  EntiteSession& session_;
  std::list<std::shared_ptr<ConnexionSession>> finissantes_;
};

// Encodings shared with the tests.
// The user data of a PDU: one PDV-list with a single ASN.1 value.
bool presentation_donnees(int identifiant, Chaine valeur, Chaine& sortie);
// The AARQ with the application context name and the user information (of
// unknown length: the indefinite form).
bool presentation_aarq(const std::string& contexte, Chaine information, Chaine& sortie);
// The CP of a connect.
bool presentation_cp(const std::string& psap, const ParametresAssociation& a, Chaine aarq, Chaine& sortie);
// An RLRQ (0x62), RLRE (0x63) or ABRT (0x64) with its reason or source.
Chaine presentation_liberation(uint8_t etiquette, int raison);
// The ARU listing these contexts, with an ABRT of this source.
bool presentation_aru(const std::vector<int>& identifiants, int id_acse, int source, Chaine& sortie);
// The provider abort PDU, 30 03 80 01 00.
Chaine presentation_arp();

// Decoders (0, or a negative codec result).
// The single ASN.1 value of a PDU's user data.
int presentation_valeur(const Chaine& donnees, Chaine& valeur);
// A release or abort APDU: its first octet (0x62, 0x63, 0x64), reason and user
// information.
int presentation_lit_liberation(const Chaine& apdu, uint8_t& genre, int& raison, bool& avec_raison,
                                Chaine& information);

// Templates (also walked by the fuzz target).
extern const GabaritBer G_AARQ, G_AARE, G_LIBERATION, G_CP, G_CPA, G_CPR, G_ARU, G_DONNEES;

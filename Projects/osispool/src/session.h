// Session entity: ISO 8327 / X.225 version 2, duplex functional unit only,
// as an initiator over one transport connection. Sends CN, GT+DT, FN, DN
// and AB; understands AC, RF, FN, DN, AB and data.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "pile.h"
#include "tampon.h"
#include "transport.h"

// SPDU identifiers.
inline constexpr uint8_t SPDU_DT = 1;  // also GT
inline constexpr uint8_t SPDU_FN = 9;
inline constexpr uint8_t SPDU_DN = 10;
inline constexpr uint8_t SPDU_RF = 12;
inline constexpr uint8_t SPDU_CN = 13;
inline constexpr uint8_t SPDU_AC = 14;
inline constexpr uint8_t SPDU_AB = 25;
// Above this many octets the user data of a CN go in Extended User Data.
inline constexpr size_t SESSION_DONNEES_CN_MAX = 512;
// The largest SPDU other than data: SI, a three-octet LI and 65535 octets of
// parameters. No segmenting is negotiated, so its TSDU holds it alone; a
// TSDU that grows beyond is refused with the session's abort.
inline constexpr size_t SESSION_SPDU_MAX = 1 + 3 + 65535;
// Transport Disconnect values of an AB.
inline constexpr uint8_t SESSION_AB_UTILISATEUR = 0x02;
inline constexpr uint8_t SESSION_AB_PROTOCOLE = 0x04;

// Indications of the session to the presentation entity.
class UtilisateurSession {
 public:
  virtual ~UtilisateurSession() = default;
  virtual void s_connexion_acceptee(Chaine donnees) = 0;
  // provider: 0 refused by the called user (its data follow), 1 by the provider.
  virtual void s_connexion_refusee(int fournisseur, Chaine donnees) = 0;
  // kind: 0 user abort (the peer's data), 1 provider abort, 2 local error.
  virtual void s_abandon(int genre, Chaine donnees) = 0;
  virtual void s_donnees(bool fin, Chaine donnees) = 0;
  virtual void s_pret_a_emettre() = 0;
  virtual void s_indication_liberation(Chaine donnees) = 0;
  virtual void s_confirmation_liberation(bool affirmative, Chaine donnees) = 0;
};

struct ConnexionSessionDemande {
  int qualite = 0;
  std::string ssap;     // called session selector (at most 16 octets)
  std::string tsap;     // called transport selector
  std::string adresse;  // network address (the link's own settings serve)
};

class EntiteSession;

class ConnexionSession : public UtilisateurTransport,
                         public std::enable_shared_from_this<ConnexionSession> {
 public:
  enum Etat {
    repos = 0, attente_transport = 1, attente_ac = 2, connectee = 3,
    attente_liberation_transport = 6, attente_dn = 7, attente_reponse = 8
  };
  ConnexionSession(EntiteSession& entite, UtilisateurSession* haut);
  ~ConnexionSession() override;

  // Requests of the presentation entity.
  void connecte(const ConnexionSessionDemande& demande, Chaine donnees);
  void abandon(Chaine donnees);
  void donnees(bool fin, Chaine donnees);
  void pret_a_recevoir();
  void liberation(Chaine donnees);
  void reponse_liberation(bool affirmative, Chaine donnees);

  int etat() const { return etat_; }
  ConnexionTransport* transport() { return transport_.get(); }
  void detache() { haut_ = nullptr; }

  // Indications of the transport.
  void t_connexion_confirmee() override;
  void t_deconnexion(int raison, Chaine donnees) override;
  void t_donnees(bool fin, Chaine donnees) override;
  void t_pret_a_emettre() override;

 private:
  void emet(Chaine spdu, bool fin = true);
  void envoie_suivant();
  void traite_spdu(Chaine spdu);
  void donnees_recues(bool fin, Chaine d);
  void erreur_protocole();
  void erreur_locale();
  void envoie_ab(uint8_t raison, Chaine donnees);
  void libere_transport();

  EntiteSession& entite_;
  UtilisateurSession* haut_;
  std::shared_ptr<ConnexionTransport> transport_;
  int etat_ = repos;
  Chaine cn_;
  // SPDUs waiting for the transport, with their end-of-TSDU flag.
  std::deque<std::pair<Chaine, bool>> a_emettre_;
  bool transport_occupe_ = false;
  bool attend_pret_ = false;
  bool indication_en_cours_ = false;
  bool dans_donnees_ = false;  // the incoming SSDU goes on in the next piece
  size_t ssdu_recu_ = 0;       // user data octets of the incoming SSDU so far
  bool ssdu_partiel_ = false;  // the outgoing SSDU has not ended
  bool fn_collision_ = false;
  bool dn_collision_ = false;
  Chaine spdu_recu_;           // an SPDU other than data, until its TSDU ends
  Minuterie minuterie_;
};

class EntiteSession {
 public:
  EntiteSession(Pile& pile, EntiteTransport& transport) : pile_(pile), transport_(transport) {}
  std::shared_ptr<ConnexionSession> cree(UtilisateurSession* haut);
  Pile& pile() { return pile_; }
  EntiteTransport& transport() { return transport_; }

 private:
  Pile& pile_;
  EntiteTransport& transport_;
};

// SPDU encoding helpers (also used by the tests).
// A length of the X.225 forms: one octet below 255, else FF and two octets.
std::string session_longueur(size_t n);
// The CN for a called SSAP and user data.
Chaine session_cn(const std::string& ssap, Chaine donnees);

// Transport entity: ISO 8073 / X.224 class 0 over the network adaptation,
// each TPDU in an RFC 1006 packet since the link is a byte stream. The
// spooler only calls out: CR sent, CC, DR, DT and ER understood.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "pile.h"
#include "reseau.h"
#include "tampon.h"

// RFC 1006 packet header and the TPDU codes used.
inline constexpr size_t TPKT_ENTETE = 4;
inline constexpr uint8_t TPDU_CR = 0xE0;
inline constexpr uint8_t TPDU_CC = 0xD0;
inline constexpr uint8_t TPDU_DR = 0x80;
inline constexpr uint8_t TPDU_DT = 0xF0;
inline constexpr uint8_t TPDU_ER = 0x70;
// Largest TPDU size code (2048 octets) and the TPDU payload limits of one
// RFC 1006 packet.
inline constexpr int TPDU_CODE_TAILLE_MAX = 0x0B;
inline constexpr size_t TPDU_MIN = 3;
inline constexpr size_t TPDU_MAX = 2048;
// Assembled incoming data go up once this many octets are held.
inline constexpr size_t TRANSPORT_SEUIL_LIVRAISON = 2000;

// Indications of the transport to the session.
class UtilisateurTransport {
 public:
  virtual ~UtilisateurTransport() = default;
  virtual void t_connexion_confirmee() = 0;
  // Reason 0: the peer disconnected normally; 2: a data request in a wrong
  // state; 1: any other case.
  virtual void t_deconnexion(int raison, Chaine donnees) = 0;
  virtual void t_donnees(bool fin, Chaine donnees) = 0;
  virtual void t_pret_a_emettre() = 0;
};

class EntiteTransport;

class ConnexionTransport : public UtilisateurReseau,
                           public std::enable_shared_from_this<ConnexionTransport> {
 public:
  enum Etat { fermee = 0, attente_reseau = 1, attente_cc = 2, ouverte = 3 };
  ConnexionTransport(EntiteTransport& entite, UtilisateurTransport* haut);
  ~ConnexionTransport() override;

  // Requests of the session.
  void connecte(const std::string& selecteur_appele);
  void deconnecte();
  void donnees(bool fin, Chaine donnees);
  void pret_a_recevoir();

  int etat() const { return etat_; }
  uint16_t reference() const { return reference_; }
  uint16_t reference_pair() const { return reference_pair_; }
  size_t max_donnees() const { return max_donnees_; }
  void detache() { haut_ = nullptr; }

  // Indications of the network.
  void n_connexion_confirmee() override;
  void n_deconnexion(int raison) override;
  void n_donnees(Chaine donnees) override;
  void n_pret_a_emettre() override;

 private:
  void envoie_tpdu(Chaine tpdu);
  void envoie_piece();
  void traite_tpdu(Chaine tpdu);
  void recoit_dt(bool eot, Chaine donnees);
  void livre(bool fin, Chaine donnees);
  void erreur_protocole(int raison);
  void coupe_et_signale(int raison, Chaine donnees = Chaine());
  void libere();

  EntiteTransport& entite_;
  UtilisateurTransport* haut_;
  std::shared_ptr<ConnexionReseau> reseau_;
  int etat_ = fermee;
  uint16_t reference_ = 0;
  uint16_t reference_pair_ = 0;
  bool reference_pair_connue_ = false;
  bool erreur_signalee_ = false;
  int code_taille_ = TPDU_CODE_TAILLE_MAX;
  size_t max_donnees_ = 0;
  Chaine cr_;
  // Outgoing TSDU: what is left to cut into DTs.
  Chaine a_envoyer_;
  bool fin_tsdu_ = false;
  bool envoi_en_cours_ = false;
  // Incoming: the RFC 1006 packet being collected and the TSDU assembled.
  uint8_t entete_[TPKT_ENTETE] = {};
  size_t octets_entete_ = 0;
  size_t reste_paquet_ = 0;
  Chaine paquet_;
  Chaine assemblage_;
  bool indication_en_cours_ = false;
  std::deque<std::pair<bool, Chaine>> indications_;
  Minuterie minuterie_;
};

class EntiteTransport {
 public:
  EntiteTransport(Pile& pile, EntiteReseau& reseau) : pile_(pile), reseau_(reseau) {}
  std::shared_ptr<ConnexionTransport> cree(UtilisateurTransport* haut);
  // The proposed TPDU size code, limited by the network type.
  int code_taille() const;
  Pile& pile() { return pile_; }
  EntiteReseau& reseau() { return reseau_; }
  uint16_t prochaine_reference() { return ++compteur_; }

 private:
  Pile& pile_;
  EntiteReseau& reseau_;
  uint16_t compteur_ = 0;
};

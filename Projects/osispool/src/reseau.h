// Network adaptation: the lowest entity of the stack maps the network
// service onto the spooler's link (a modem and X.25 PAD, or TCP), which the
// spool loop opens, reads and writes through the link layer. The entity
// never touches a socket or a serial port itself: it asks the loop through
// the Liaison callbacks, and the loop reports back (opened, bytes read,
// write done, failure).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pile.h"
#include "tampon.h"

// Send buffer of a network connection: the largest unit it sends.
inline constexpr size_t RESEAU_TAILLE_TAMPON = 8192;
// What one read of the link may bring: a TCP stream is read many transport
// units at a time (a serial line keeps its own pace below this).
inline constexpr size_t RESEAU_TAILLE_RECEPTION = 65536;

// What the spool loop does on the entity's behalf.
class Liaison {
 public:
  virtual ~Liaison() = default;
  virtual void ouvre() = 0;
  virtual void ferme() = 0;
  // Read into this buffer of this size when bytes come.
  virtual void demande_lecture(uint8_t* tampon, size_t taille) = 0;
  virtual void ecrit(const uint8_t* octets, size_t n) = 0;
};

// Indications of the network to the transport.
class UtilisateurReseau {
 public:
  virtual ~UtilisateurReseau() = default;
  virtual void n_connexion_confirmee() = 0;
  virtual void n_deconnexion(int raison) = 0;
  virtual void n_donnees(Chaine donnees) = 0;
  virtual void n_pret_a_emettre() = 0;
};

class EntiteReseau;

// A network connection record.
class ConnexionReseau {
 public:
  enum class Etat { fermee, connexion, ouverte };
  ConnexionReseau(EntiteReseau& entite, UtilisateurReseau* haut);
  ~ConnexionReseau();
  // Requests of the transport.
  void connecte();
  void deconnecte();
  // Sends the data unit (at most RESEAU_TAILLE_TAMPON bytes); false when
  // longer (nothing sent).
  bool donnees(Chaine donnees);
  void lecture();
  Etat etat() const { return etat_; }
  void detache() { haut_ = nullptr; }

 private:
  friend class EntiteReseau;
  EntiteReseau& entite_;
  UtilisateurReseau* haut_;
  PointAcces* adresse_ = nullptr;
  Etat etat_ = Etat::fermee;
  std::vector<uint8_t> reception_;
  std::vector<uint8_t> emission_;
  AppelDiffere livraison_;
};

class EntiteReseau {
 public:
  EntiteReseau(Pile& pile, Liaison& liaison) : pile_(pile), liaison_(liaison) {}
  int type() const { return pile_.parametres.reseau_type; }
  int qualite() const { return pile_.parametres.reseau_qualite; }
  // A connection record for the transport (one link: one at a time).
  std::shared_ptr<ConnexionReseau> cree(UtilisateurReseau* haut);

  // Reports of the spool loop.
  void lien_ouvert();
  void lien_lu(size_t n);
  void lien_ecrit();
  void lien_rompu();
  Pile& pile() { return pile_; }

 private:
  friend class ConnexionReseau;
  Pile& pile_;
  Liaison& liaison_;
  // The connection using the link; the transport owns it.
  ConnexionReseau* active_ = nullptr;
};

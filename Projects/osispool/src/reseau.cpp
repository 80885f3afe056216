/*
 * Ties the transport to a single link: requests go down through the Liaison callbacks, and the
 * loop's reports go up to the connection held in active_. connecte() takes that slot and opens the
 * link, lien_ouvert() asks for the first read, and after each delivery the next read waits for a
 * call to lecture(). Reports that find no active connection are dropped.
 */
#include "reseau.h"

#include <algorithm>
#include <new>

ConnexionReseau::ConnexionReseau(EntiteReseau& entite, UtilisateurReseau* haut)
    : entite_(entite),
      haut_(haut),
      reception_(RESEAU_TAILLE_RECEPTION),
      emission_(RESEAU_TAILLE_TAMPON),
      livraison_(entite.pile()) {
  adresse_ = entite_.pile_.trouve_adresse({});
}

ConnexionReseau::~ConnexionReseau() {
  // A connection that has lost the link to another must not close its successor's.
  if (entite_.active_ == this) {
    if (etat_ != Etat::fermee) entite_.liaison_.ferme();
    entite_.active_ = nullptr;
  }
  entite_.pile_.libere_adresse(adresse_);
}

std::shared_ptr<ConnexionReseau> EntiteReseau::cree(UtilisateurReseau* haut) {
  return std::make_shared<ConnexionReseau>(*this, haut);
}

void ConnexionReseau::connecte() {
  // One link: a connection still holding it (an aborted session waiting for
  // the peer to release) gives it up to the new one.
  ConnexionReseau* ancienne = entite_.active_;
  if (ancienne && ancienne != this) {
    entite_.active_ = nullptr;
    if (ancienne->etat_ != Etat::fermee) entite_.liaison_.ferme();
    ancienne->etat_ = Etat::fermee;
    // A pending retry of lien_lu() works on active_, so left alive it would deliver from the new
    // connection's buffer.
    ancienne->livraison_.annule();
    if (ancienne->haut_) ancienne->haut_->n_deconnexion(1);
  }
  etat_ = Etat::connexion;
  entite_.active_ = this;
  entite_.liaison_.ouvre();
}

void ConnexionReseau::deconnecte() {
  livraison_.annule();
  if (etat_ != Etat::fermee && entite_.active_ == this) entite_.liaison_.ferme();
  if (entite_.active_ == this) entite_.active_ = nullptr;
  etat_ = Etat::fermee;
}

bool ConnexionReseau::donnees(Chaine donnees) {
  size_t n = donnees.longueur();
  if (n > emission_.size() || etat_ != Etat::ouverte) return false;
  // The chain may span several blocks, so it is flattened into emission_, which outlives this call
  // and is reused by the next unit.
  donnees.lit(emission_.data(), n);
  entite_.liaison_.ecrit(emission_.data(), n);
  return true;
}

void ConnexionReseau::lecture() {
  if (etat_ == Etat::ouverte) entite_.liaison_.demande_lecture(reception_.data(), reception_.size());
}

void EntiteReseau::lien_ouvert() {
  ConnexionReseau* c = active_;
  if (!c || c->etat_ != ConnexionReseau::Etat::connexion) return;
  c->etat_ = ConnexionReseau::Etat::ouverte;
  // lecture() does nothing unless the state is already ouverte, hence the order.
  c->lecture();
  if (c->haut_) c->haut_->n_connexion_confirmee();
}

void EntiteReseau::lien_lu(size_t n) {
  ConnexionReseau* c = active_;
  if (!c || n == 0) return;
  n = std::min(n, c->reception_.size());
  Chaine d;
  try {
    d = Chaine::de(c->reception_.data(), n);
  } catch (const std::bad_alloc&) {
    // The bytes stay in the receive buffer: no read is asked before they go up.
    c->livraison_.demande([this, n] { lien_lu(n); });
    return;
  }
  if (c->haut_) c->haut_->n_donnees(std::move(d));
}

void EntiteReseau::lien_ecrit() {
  ConnexionReseau* c = active_;
  if (c && c->haut_) c->haut_->n_pret_a_emettre();
}

void EntiteReseau::lien_rompu() {
  ConnexionReseau* c = active_;
  if (!c) return;
  // The loop has closed the link already.
  c->etat_ = ConnexionReseau::Etat::fermee;
  // Cleared before the callback, so that a deconnecte() made from it does not close the link
  // again.
  active_ = nullptr;
  if (c->haut_) c->haut_->n_deconnexion(1);
}

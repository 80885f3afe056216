/*
 * Turns the jobs of an application into presentation requests, and what the peer sends into files
 * named in the answers. Outgoing objects are read in chunks, the next one going when
 * p_pret_a_emettre asks for it; incoming data gather in stocke, which writes them out and answers
 * on the last part. The bits of drapeaux_ tell whether a job is running and whether one of its two
 * halves is done. Failures go through fin_erreur, which cleans up, answers and marks the context
 * free. A free context stays in the list until purge deletes it.
 */
#include "travaux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "fichier.h"
#include "spool_util.h"

namespace {

// A selector of the parameter block: a length octet, then the octets.
std::string selecteur(const uint8_t* bloc, int32_t taille, int decalage, int largeur) {
  if (decalage >= taille) return {};
  // The length octet is bounded by the field and by the block: width 34 allows 33 octets, and a
  // field at offset 43 in a 50-octet block allows 6. A field starting past the end reads as empty.
  const int n = std::min<int>({bloc[decalage], largeur - 1, taille - decalage - 1});
  return std::string(reinterpret_cast<const char*>(bloc + decalage + 1), static_cast<size_t>(std::max(n, 0)));
}

}  // namespace

// ---------------------------------------------------------------- layer

CoucheTravaux::CoucheTravaux(EntitePresentation& presentation, ServicesTravaux services, std::string psap,
                             std::string ssap, std::string tsap, std::string prefixe)
    : presentation_(presentation),
      services_(std::move(services)),
      psap_(std::move(psap)),
      ssap_(std::move(ssap)),
      tsap_(std::move(tsap)),
      prefixe_(std::move(prefixe)) {
  obj_magasin_cree(&magasin_);
}

CoucheTravaux::~CoucheTravaux() {
  // The associations go first because their destructors still free pools in the store.
  associations_.clear();
  obj_magasin_libere(&magasin_);
}

Association* CoucheTravaux::contexte(int32_t application) {
  // An ended context may still be listed beside a newer one of the same application, hence the
  // test on libre().
  for (auto& a : associations_)
    if (!a->libre() && a->application() == application) return a.get();
  return nullptr;
}

Association* CoucheTravaux::cree(const Travail& t) {
  try {
    associations_.push_back(std::make_unique<Association>(*this, t));
    return associations_.back().get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void CoucheTravaux::purge() {
  associations_.remove_if([](const std::unique_ptr<Association>& a) { return a->libre(); });
}

// ---------------------------------------------------------------- context

Association::Association(CoucheTravaux& couche, const Travail& t)
    : couche_(couche), numero_(t.numero), application_(t.application), genre_(t.genre) {}

Association::~Association() {
  ferme_envoi();
  abandonne_reception();
  if (presentation_) presentation_->detache();
}

void Association::libere() {
  // The object is only marked here, as its own methods may still be on the call stack; purge
  // deletes it later.
  libre_ = true;
  if (presentation_) {
    presentation_->detache();
    presentation_.reset();
  }
}

void Association::termine_travail() {
  // Cleared before the callback, so the context no longer counts as busy when the spool loop hears
  // that the job ended.
  drapeaux_ = 0;
  if (couche_.services().termine) couche_.services().termine(numero_, application_);
}

int Association::charge(const std::string& fichier, uint8_t* bloc, int32_t* taille_bloc) {
  // A failure below can leave the descriptor or the pool open. Both callers then reach
  // ferme_envoi, directly or through fin_erreur.
  ferme_envoi();
  fd_envoi_ = ::open(fichier.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_envoi_ < 0) return SPOOL_OUVERTURE;
  pool_envoi_ = obj_fichier_ouvre(couche_.magasin(), fd_envoi_, &racine_envoi_, taille_bloc, bloc);
  if (pool_envoi_ < 0) return SPOOL_LECTURE;
  total_ = obj_chaine_longueur(couche_.magasin(), pool_envoi_, racine_envoi_);
  if (total_ < 0) return SPOOL_LECTURE;
  envoye_ = 0;
  return 0;
}

int Association::lit_morceau(Chaine& morceau) {
  // An object of 20000 octets comes out as 8192, 8192 and 3616. An empty object gives an empty
  // chunk, which still counts as the last one.
  const int64_t n = std::min<int64_t>(total_ - envoye_, static_cast<int64_t>(TRAVAUX_MORCEAU));
  std::vector<uint8_t> tampon;
  try {
    tampon.resize(static_cast<size_t>(n));
    if (obj_chaine_lit(couche_.magasin(), pool_envoi_, racine_envoi_, envoye_, n, tampon.data()) != n)
      return SPOOL_LECTURE;
    morceau = Chaine::de(tampon.data(), tampon.size());
  } catch (const std::bad_alloc&) {
    return SPOOL_MEMOIRE;
  }
  // Advanced only after a complete read; the callers compare it with total_ to mark the last
  // chunk.
  envoye_ += n;
  return 0;
}

void Association::ferme_envoi() {
  // May be called repeatedly, since the ids go back to -1. Clearing envoi_ also makes
  // p_pret_a_emettre ignore later ready indications.
  if (pool_envoi_ >= 0) {
    obj_fichier_ferme(couche_.magasin(), pool_envoi_, 0, nullptr);
    obj_pool_libere(couche_.magasin(), pool_envoi_);
    pool_envoi_ = -1;
  }
  if (fd_envoi_ >= 0) ::close(fd_envoi_);
  fd_envoi_ = -1;
  envoi_ = false;
}

void Association::abandonne_reception() {
  recu_attente_.clear();
  recu_attente_.shrink_to_fit();
  if (pool_recu_ >= 0) obj_pool_libere(couche_.magasin(), pool_recu_);
  pool_recu_ = -1;
  chaine_recue_ = 0;
  queue_recue_ = 0;
  if (fd_recu_ >= 0) ::close(fd_recu_);
  fd_recu_ = -1;
  // Deletes a partly received file. stocke empties nom_recu_ before answering, so a finished file
  // is not removed here.
  if (!nom_recu_.empty()) ::unlink(nom_recu_.c_str());
  nom_recu_.clear();
}

bool Association::ecrit_recu(const char* octets, size_t n) {
  obj_magasin* m = couche_.magasin();
  // The file is created with the first octets, so an empty unit creates none and is answered with
  // an empty name.
  if (n > 0 && fd_recu_ < 0) {
    if (!spool_fichier_unique(couche_.prefixe(), nom_recu_)) {
      // Leaves abandonne_reception no name to unlink.
      nom_recu_.clear();
      fin_erreur(SPOOL_CREATION);
      return false;
    }
    // Opened without O_CREAT, so the file must already exist under the name just obtained.
    fd_recu_ = ::open(nom_recu_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_recu_ < 0) {
      fin_erreur(SPOOL_CREATION);
      return false;
    }
    pool_recu_ = obj_fichier_cree(m, fd_recu_, 0, nullptr);
    if (pool_recu_ < 0) {
      fin_erreur(SPOOL_STOCKAGE);
      return false;
    }
  }
  if (n > 0 && queue_recue_ != 0 && n <= INT32_MAX &&
      obj_segment_etend(m, pool_recu_, queue_recue_, static_cast<int32_t>(n), octets) == 0) {
    // Behind the last piece in the same segment: the engine reads the unit
    // in long pieces.
  } else if (n > 0) {
    // The last segment could not grow, or there is none yet: a new one is written and linked
    // behind it. Segment 0 stands for none.
    const uint32_t s = n <= INT32_MAX ? obj_segment_alloue(m, pool_recu_, static_cast<int32_t>(n)) : 0;
    if (s == 0 || obj_segment_ecrit(m, pool_recu_, s, static_cast<int32_t>(n), octets) != 0) {
      fin_erreur(SPOOL_STOCKAGE);
      return false;
    }
    if (chaine_recue_ == 0) {
      // The first segment becomes the head that stocke passes on when it closes the file. For the
      // linking call below, a result of 0 is the failure, unlike obj_segment_ecrit.
      chaine_recue_ = s;
    } else if (obj_chaine_ajoute(m, pool_recu_, queue_recue_, s) == 0) {
      fin_erreur(SPOOL_STOCKAGE);
      return false;
    }
    queue_recue_ = s;
  }
  return true;
}

bool Association::stocke(Chaine donnees, bool dernier, int code) {
  obj_magasin* m = couche_.magasin();
  // A unit arrives in transport-sized pieces: they reach the file a lot at a
  // time (one write per lot, not per piece), all of them before the answer.
  const size_t n = donnees.longueur();
  if (n > 0) {
    const size_t avant = recu_attente_.size();
    recu_attente_.resize(avant + n);
    donnees.lit(recu_attente_.data() + avant, n);
  }
  // With 4096-octet pieces, the 64th brings the buffer to 262144 octets and triggers a write. The
  // last part is written whatever its size.
  if (dernier || recu_attente_.size() >= RECU_LOT) {
    // An error end has dropped what waits.
    if (!ecrit_recu(recu_attente_.data(), recu_attente_.size())) return false;
    recu_attente_.clear();
    if (dernier) recu_attente_.shrink_to_fit();
  }
  if (!dernier) return true;
  std::string nom;
  if (fd_recu_ >= 0) {
    const int r = obj_fichier_ferme(m, pool_recu_, chaine_recue_, nullptr);
    pool_recu_ = -1;
    // The data and their record table are on disk before the engine is told
    // (it may have the message deleted from the store once it has read them).
    const bool sur_disque = r == 0 && ::fsync(fd_recu_) == 0 && REP_synchronise_parent(nom_recu_.c_str()) == 0;
    const bool ferme = ::close(fd_recu_) == 0;
    fd_recu_ = -1;
    if (!sur_disque || !ferme) {
      fin_erreur(SPOOL_STOCKAGE);
      return false;
    }
    // Taking the name out of the member keeps a later error end from unlinking a file already
    // given to the engine.
    nom = std::move(nom_recu_);
    nom_recu_.clear();
    chaine_recue_ = 0;
    queue_recue_ = 0;
  }
  couche_.services().repond(nom, code, numero_, application_);
  return true;
}

void Association::fin_erreur(int code) {
  // Everything open is given up and the jobs of the application are dropped before the answer goes
  // out. The abort comes last and is skipped when the caller has already reset presentation_.
  ferme_envoi();
  abandonne_reception();
  drapeaux_ = 0;
  if (couche_.services().retire) couche_.services().retire(application_);
  couche_.services().repond("", code, numero_, application_);
  if (presentation_ && !presentation_->libre()) {
    // Marks only the first context. The list is empty when the failure comes before ouvre has
    // built its request.
    std::vector<int> garder(nb_contextes_, 0);
    if (!garder.empty()) garder[0] = 1;
    presentation_->abandon(garder, Chaine());
  }
  libere();
}

void Association::ouvre(const Travail& t) {
  numero_ = t.numero;
  genre_ = t.genre;
  etat_ = connexion;
  drapeaux_ = 0x01;
  uint8_t bloc[TRAVAUX_BLOC_MAX + 1] = {};
  // Passed in as the size of the buffer, then used as the length of the block, which bounds each
  // selector read.
  int32_t taille = sizeof bloc;
  int code = charge(t.fichier, bloc, &taille);
  Chaine information;
  if (code == 0) code = lit_morceau(information);
  // Only the first chunk goes as the AARQ's user information.
  ferme_envoi();
  if (code != 0) {
    fin_erreur(code);
    return;
  }
  ConnexionPresentationDemande d;
  d.qualite = 255;
  const std::string psap = selecteur(bloc, taille, 9, 34), ssap = selecteur(bloc, taille, 43, 34),
                    tsap = selecteur(bloc, taille, 77, 34);
  bool adresse = false;
  for (int decalage : {111, 145, 179, 267, 287})
    adresse = adresse || !selecteur(bloc, taille, decalage, 20).empty();
  // The layer's own selectors apply only when all eight fields are empty. A single filled one
  // means the block's selectors are used, even those left empty.
  if (psap.empty() && ssap.empty() && tsap.empty() && !adresse) {
    d.psap = couche_.psap();
    d.ssap = couche_.ssap();
    d.tsap = couche_.tsap();
  } else {
    d.psap = psap;
    d.ssap = ssap;
    d.tsap = tsap;
  }
  // A block too short to have octet 8 gets the message store association.
  d.association = taille > 8 && bloc[8] == 2 ? association_alternative() : association_message_store();
  nb_contextes_ = d.association.contextes.size();
  d.information = std::move(information);
  try {
    presentation_ = couche_.presentation().cree(this);
  } catch (const std::bad_alloc&) {
    fin_erreur(SPOOL_MEMOIRE);
    return;
  }
  presentation_->connecte(d);
}

void Association::envoie(const Travail& t) {
  numero_ = t.numero;
  // 0x01 marks a running job and 0x10 one half done. Operation 5 ends after both our last chunk
  // and the peer's complete unit, in either order; the others start with 0x10 set, so one of these
  // events is enough.
  drapeaux_ = t.operation == 5 ? 0x01 : 0x11;
  int code = charge(t.fichier, nullptr, nullptr);
  Chaine morceau;
  if (code == 0) code = lit_morceau(morceau);
  if (code != 0) {
    fin_erreur(code);
    return;
  }
  // Set before the request, because p_pret_a_emettre does nothing while it is false.
  envoi_ = true;
  presentation_->donnees(envoye_ == total_, std::move(morceau));
}

void Association::relache(const Travail& t) {
  numero_ = t.numero;
  etat_ = liberation;
  drapeaux_ = 0x01;
  presentation_->liberation(0, Chaine());
}

void Association::p_connexion_acceptee(AcceptationAssociation a) {
  // One refused context ends the whole association, even if the others were accepted.
  for (int r : a.resultats) {
    if (r != 0) {
      fin_erreur(SPOOL_CONTEXTE_REFUSE);
      return;
    }
  }
  etat_ = associee;
  if (stocke(std::move(a.information), true, SPOOL_ACCEPTEE)) termine_travail();
}

void Association::p_connexion_refusee(int, int, Chaine information) {
  // The connection is already over, so it is dropped first: an error end inside stocke then sends
  // no abort on it.
  presentation_.reset();
  if (stocke(std::move(information), true, SPOOL_REJETEE)) termine_travail();
  libere();
}

void Association::p_abandon(int, Chaine) {
  presentation_.reset();
  fin_erreur(SPOOL_ABANDON);
}

void Association::p_donnees(bool fin, Chaine donnees) {
  // Keeps the connection alive while stocke calls out to the services.
  auto p = presentation_;
  if (!stocke(std::move(donnees), fin, SPOOL_DONNEES)) return;
  if (fin && (drapeaux_ & 0x01)) {
    if (drapeaux_ & 0x10) {
      termine_travail();
    } else {
      drapeaux_ |= 0x10;
    }
  }
  // Readiness is given after the data are stored, which holds the peer back to the pace of the
  // writes.
  if (p) p->pret_a_recevoir();
}

void Association::p_pret_a_emettre() {
  if (!envoi_) return;
  if (envoye_ < total_) {
    Chaine morceau;
    const int code = lit_morceau(morceau);
    if (code != 0) {
      fin_erreur(code);
      return;
    }
    presentation_->donnees(envoye_ == total_, std::move(morceau));
    return;
  }
  // Reached when the last chunk has gone; the job ends here if its other half is already done.
  ferme_envoi();
  if (drapeaux_ & 0x10) {
    termine_travail();
  } else {
    drapeaux_ |= 0x10;
  }
}

void Association::p_indication_liberation(int, Chaine) {
  // The release is accepted, with the same 0x80 bit that p_confirmation_liberation reads as
  // affirmative. Resetting the connection then keeps fin_erreur from sending an abort after the
  // reply.
  if (presentation_) presentation_->reponse_liberation(0x80, Chaine());
  presentation_.reset();
  fin_erreur(SPOOL_ABANDON);
}

void Association::p_confirmation_liberation(int drapeau, Chaine information) {
  const bool affirmative = (drapeau & 0x80) != 0;
  if (!stocke(std::move(information), true, SPOOL_LIBEREE)) return;
  termine_travail();
  // The job has been answered, but after a negative reply the connection still stands and must be
  // aborted.
  if (!affirmative && presentation_) {
    std::vector<int> garder(nb_contextes_, 0);
    if (!garder.empty()) garder[0] = 1;
    presentation_->abandon(garder, Chaine());
  }
  libere();
}

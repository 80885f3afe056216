// Job layer of the spooler's stack: one association context per
// application; the engine's jobs (object files of the X.400 object layer)
// become association, data and release requests of the presentation entity,
// and what the peer sends becomes new object files named in the answers.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "obj_magasin.h"
#include "presentation.h"

// Octets of a job's object sent in one presentation data request.
inline constexpr size_t TRAVAUX_MORCEAU = 8192;
// Parameter block of an operation-1 job file.
inline constexpr int TRAVAUX_BLOC_MAX = 307;

// Outcome codes of a job answer.
enum CodeSpool {
  SPOOL_ACCEPTEE = 2, SPOOL_REJETEE = 3, SPOOL_DONNEES = 5, SPOOL_LIBEREE = 8, SPOOL_ABANDON = 11,
  SPOOL_CONTEXTE_REFUSE = 12, SPOOL_MEMOIRE = 13, SPOOL_OUVERTURE = 14, SPOOL_LECTURE = 15,
  SPOOL_CREATION = 16, SPOOL_STOCKAGE = 17, SPOOL_OPERATION = 18, SPOOL_SANS_ASSOCIATION = 21
};

struct Travail {
  int32_t genre = 0;
  int32_t operation = 0;
  int32_t numero = 0;
  int32_t application = 0;
  bool demarre = false;
  std::string fichier;
};

// What the spool loop does for the job layer.
struct ServicesTravaux {
  // Puts an answer in the answer slot.
  std::function<void(const std::string& fichier, int code, int32_t numero, int32_t application)> repond;
  // The job ended: removed from the table.
  std::function<void(int32_t numero, int32_t application)> termine;
  // Every job of the application dropped from the table (an error end).
  std::function<void(int32_t application)> retire;
};

class CoucheTravaux;

class Association : public UtilisateurPresentation {
 public:
  enum { connexion = 1, associee = 2, liberation = 3 };
  Association(CoucheTravaux& couche, const Travail& t);
  ~Association() override;

  bool libre() const { return libre_; }
  bool travail_en_cours() const { return drapeaux_ & 0x01; }
  bool envoi_en_cours() const { return envoi_; }
  int32_t application() const { return application_; }

  void ouvre(const Travail& t);
  void envoie(const Travail& t);
  void relache(const Travail& t);
  void fin_erreur(int code);
  // An error end for this job (its number in the answer).
  void fin_erreur(const Travail& t, int code) {
    numero_ = t.numero;
    fin_erreur(code);
  }

  void p_connexion_acceptee(AcceptationAssociation a) override;
  void p_connexion_refusee(int fournisseur, int genre, Chaine information) override;
  void p_abandon(int genre, Chaine information) override;
  void p_donnees(bool fin, Chaine donnees) override;
  void p_pret_a_emettre() override;
  void p_indication_liberation(int raison, Chaine information) override;
  void p_confirmation_liberation(int drapeau, Chaine information) override;

 private:
  // Opens the job's object file and loads its object; 0 or the error code.
  int charge(const std::string& fichier, uint8_t* bloc, int32_t* taille_bloc);
  int lit_morceau(Chaine& morceau);
  void ferme_envoi();
  // Stores a part of the peer's data; on the last part, answers with code.
  // False after an error end.
  bool stocke(Chaine donnees, bool dernier, int code);
  // Appends n received bytes to the unit's file (created with the first);
  // false after an error end.
  bool ecrit_recu(const char* octets, size_t n);
  void abandonne_reception();
  void termine_travail();
  void libere();

  CoucheTravaux& couche_;
  std::shared_ptr<ConnexionPresentation> presentation_;
  int etat_ = connexion;
  int drapeaux_ = 0;
  bool envoi_ = false;
  int fd_envoi_ = -1;
  int16_t pool_envoi_ = -1;
  uint32_t racine_envoi_ = 0;
  int64_t total_ = 0;
  int64_t envoye_ = 0;
  std::string nom_recu_;
  int fd_recu_ = -1;
  int16_t pool_recu_ = -1;
  uint32_t chaine_recue_ = 0;
  uint32_t queue_recue_ = 0;  // its last segment: a piece is linked there, not after a walk of the chain
  static constexpr size_t RECU_LOT = 256 * 1024;
  std::string recu_attente_;  // received bytes not yet in the file (less than RECU_LOT)
  int32_t numero_ = 0;
  int32_t application_ = 0;
  int32_t genre_ = 0;
  size_t nb_contextes_ = 0;
  bool libre_ = false;
};

class CoucheTravaux {
 public:
  // Called selectors of [P7], each as its octets; the start of the names of
  // the received files.
  CoucheTravaux(EntitePresentation& presentation, ServicesTravaux services, std::string psap,
                std::string ssap, std::string tsap, std::string prefixe = "");
  ~CoucheTravaux();
  CoucheTravaux(const CoucheTravaux&) = delete;
  CoucheTravaux& operator=(const CoucheTravaux&) = delete;

  // The application's live association context, or null.
  Association* contexte(int32_t application);
  // A new context for an operation-1 job.
  Association* cree(const Travail& t);
  // Drops the contexts that ended (never from inside their own calls).
  void purge();
  void ferme() { fermeture_ = true; }

  EntitePresentation& presentation() { return presentation_; }
  ServicesTravaux& services() { return services_; }
  obj_magasin* magasin() { return magasin_; }
  const std::string& psap() const { return psap_; }
  const std::string& ssap() const { return ssap_; }
  const std::string& tsap() const { return tsap_; }
  const std::string& prefixe() const { return prefixe_; }

 private:
  EntitePresentation& presentation_;
  ServicesTravaux services_;
  std::string psap_, ssap_, tsap_;
  std::string prefixe_;  // received files land in the working directory, under this name start
  obj_magasin* magasin_ = nullptr;
  bool fermeture_ = false;
  std::list<std::unique_ptr<Association>> associations_;
};

// One PeSIT connection of the server: its input buffer cut into the
// pre-connection message and whole FPDUs (by the record length over plain
// TCP, by the FPDU length and the check bytes over TLS), the dispatcher and
// its handlers, and the state they keep. The socket layer feeds the bytes
// read and writes to the peer what the connection queues on its output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "pesit.h"
#include "sortie.h"
#include "tables.h"

// Sending thread of a served file: it reads the work file and sends it as
// DTFs with synchronisation points, then DTF.END; the connection stops it
// (reset, IDT) or pauses it (IDT 8).
struct EnvoiFichier {
  // What the thread has the socket thread record before it goes on (the
  // database is the socket thread's): a point before its SYN leaves, so
  // that a partner that acknowledged it finds it after a kill of the
  // server; the end of the file (FIN_ENVOYEE) before DTF.END leaves, so
  // that a file a partner may hold whole is not served to a new reading.
  static constexpr int32_t FIN_ENVOYEE = -1;
  // Thread: asks and waits for the answer (or the stop). true recorded.
  bool enregistre(int32_t point, uint64_t position);
  // Socket thread: the point asked for, if any (false: none).
  bool demande(int32_t& point, uint64_t& position);
  void repond(bool enregistre);

  std::atomic<bool> arret{false}, pause{false};
  std::atomic<uint32_t> points_envoyes{0};
  uint64_t depart = 0;  // offset in the file the sending started from
  int fd = -1;  // the thread's own
  std::shared_ptr<SortieConnexion> sortie;  // where the thread waits for room
  std::thread fil;
  ~EnvoiFichier();

 private:
  enum { AUCUNE, DEMANDEE, ENREGISTREE, REFUSEE } etat_ = AUCUNE;
  int32_t point_ = 0;
  uint64_t position_ = 0;
  std::mutex verrou_;
  std::condition_variable reponse_;
};

class ConnexionPesit {
 public:
  // Answers and the sending thread's FPDUs go whole, in order, to sortie
  // (with their record length over plain TCP); the socket layer writes it.
  using Ecrivain = std::function<void(const std::string&)>;
  // adresse: the sender the peer counts for (its IPv4 address or IPv6 /64).
  ConnexionPesit(uint64_t numero, bool tls, std::shared_ptr<SortieConnexion> sortie, std::string adresse);
  ~ConnexionPesit();
  ConnexionPesit(const ConnexionPesit&) = delete;
  ConnexionPesit& operator=(const ConnexionPesit&) = delete;

  // Bytes read from the peer. false: the connection is to be closed (its
  // state already reset, the last answer queued). While the output is full,
  // and past a few FPDUs at one call, the input is kept, not handled:
  // reprend() goes on with it.
  bool recoit(const char* octets, std::size_t n);
  // Records what the sending thread waits to have recorded (a point, the
  // end of the file) and lets it go on (socket thread, at its wake-up).
  void enregistre_pour_envoi();
  bool reprend() { return recoit(nullptr, 0); }
  std::size_t entree_en_attente() const { return entree_.size(); }
  // The last recoit stopped with input left to handle (output full, or its
  // share of the socket thread used).
  bool entree_retenue() const { return retenue_; }
  // Clears the connection state (work file closed and deleted).
  void reinitialise();
  // The partner got through the pre-connection and its CONNECT.
  bool connectee() const { return connecte_; }
  // The pre-connection named a partner with its password, and that
  // partner had a place left under its cap: the caller has shown it knows
  // a partner's credentials.
  bool preconnectee() const { return preconnecte_ && place_partenaire_; }
  // Connections holding a place of partner par_id (pre-connected or
  // connected) in this process.
  static int places_partenaire(int par_id);
  // SPF_IDs of the receptions that the connections of this process are
  // receiving now.
  static std::set<int> receptions_suivies();
  // Refused pre-connections past the few of each address that have a
  // journal row of their own in the minute: one row per address for them
  // (socket thread, once a minute and at the stop).
  static void journalise_refus_comptes();
  // The database session is lost: the transfer under way ends as an ABORT
  // (201: the server's resources short for now; nothing is recorded) once
  // the partner is past its pre-connection, never as a success; then the
  // state is reset.
  void abandonne();
  // The socket layer cuts the connection (a time-out): journaled when the
  // partner was connected, then the state is reset.
  void coupe(const char* evenement, const std::string& suite);

  const std::string& demandeur() const { return demandeur_; }
  int controle() const { return controle_; }

 private:
  bool traite_preconnexion(const std::string& message);
  // One whole FPDU (header included, check bytes excluded). false: close.
  bool traite_fpdu(const unsigned char* fpdu, std::size_t longueur);
  int dispatche(uint16_t code, const unsigned char* fpdu, std::size_t longueur, uint16_t& type_reponse,
                std::vector<ParametrePI>& reponse, const char*& evenement, int& code_ret);
  int h_connect(const std::vector<ParametrePI>& pis);
  int h_create(const std::vector<ParametrePI>& pis);
  int h_select(const std::vector<ParametrePI>& pis);
  // The first file of the SELECT's name that a new reading may take, held
  // for this connection: 0, 205 none, 207 none that is free.
  int choisit_fichier_servi(FichierServi& f);
  // PI 17 (priority) and PI 25 (largest entity), which CREATE and SELECT
  // both require: 0, or diagnostic 1318 when one is missing.
  int lit_priorite_et_entite(const std::vector<ParametrePI>& pis);
  int h_message(uint16_t code, const std::vector<ParametrePI>& pis, const std::string& pi91);
  int h_donnees(uint16_t code, const unsigned char* corps, std::size_t n);
  int ecrit_donnees(const unsigned char* octets, std::size_t n);
  // Writes the records gathered in a_ecrire_ to the work file: 0, or 1213
  // (logged) when it failed, the records gone either way.
  int vide_donnees();
  int h_syn();
  int h_resyn(const std::vector<ParametrePI>& pis);
  int h_idt(const std::vector<ParametrePI>& pis);
  // Ends the transfer: the received file stored and its row closed in that
  // state, or the served row marked served (etat 1 only). 0 or a diagnostic.
  int fin_transfert(int etat);
  int reprend_reception(const std::vector<ParametrePI>& pis, int spf_id);
  // Marks the file row this connection receives now (0: none).
  void suit_reception(int spf_id);
  // The lock of a reception (nom_verrou_reception): taken for this
  // connection (0), held by another reception of this process or another
  // (1), or a failure (-1). rend_verrou gives back the one held.
  int prend_verrou(const std::string& verrou);
  void rend_verrou();
  // No reception holds that lock, in any process on the base.
  static bool verrou_libre(const std::string& verrou);
  int h_read(const std::vector<ParametrePI>& pis);
  // ACK(SYN) of a served file: 0, or 307 for a point not sent.
  int h_ack_syn(const std::vector<ParametrePI>& pis);
  void lance_envoi();
  void arrete_envoi();
  int verifie_identites(const std::vector<ParametrePI>& pis) const;
  void journal(const char* evenement, int code_ret, int diagnostic, const std::string& suite);
  void envoie_abort(int diagnostic);
  void supprime_fichier_travail();
  // Takes one of the calling partner's places (ConnexionsParPartenaire):
  // false when it holds them all. rend_place gives it back.
  bool prend_place();
  void rend_place();

  uint64_t numero_;
  bool tls_;
  std::string adresse_;
  std::shared_ptr<SortieConnexion> sortie_;
  Ecrivain ecrit_;
  std::string entree_;
  bool retenue_ = false;

  // Connection state.
  int spf_id_ = 0, fic_id_ = 0;
  int reception_suivie_ = 0;
  std::string verrou_;  // lock of the reception under way
  int par_appelant_ = 0, par_emet_ = 0, par_dest_ = 0;
  std::string demandeur_, id_serveur_;
  bool preconnecte_ = false, synchro_ = false, cftpsitx_ = false, connecte_ = false;
  // The FPDU being handled closed its transfer's row (the file stored, or
  // served): its answer stands even when the session is lost after.
  bool fin_enregistree_ = false;
  bool place_partenaire_ = false;
  std::string nom_fichier_, fichier_travail_;
  int fd_travail_ = -1;
  // Records received and not yet written to the work file: written out
  // when they fill it, before any FPDU but data, and at the end of each
  // read handled.
  std::string a_ecrire_;
  uint8_t parametre_ = 0;  // parameter byte of the FPDU being handled
  bool envoi_a_lancer_ = false;
  std::string precedent_;  // previous record of the decompressor
  std::unique_ptr<EnvoiFichier> envoi_;
  std::string libre_;  // PI 99
  std::string label_, date_creation_, date_extraction_, id_client_, id_banque_;
  int controle_ = 0, acces_ = 2, intervalle_ = 0, fenetre_ = 0, id_appelant_ = 0;
  int type_fichier_ = 0, code_donnees_ = 0, priorite_ = 1, taille_entite_ = 0;
  int format_article_ = 0, organisation_ = 0, compression_ = 0;
  uint32_t long_article_ = 0, long_cle_ = 0, point_synchro_ = 0, id_transfert_ = 0, pos_cle_ = 0;
  uint64_t nb_octets_ = 0;
  // Data bytes of the reception as they were carried (compressed), the
  // points' before a restart included; -1 when a point did not keep them.
  int64_t octets_portes_ = 0;
  uint32_t reservation_ = 0, nb_articles_ = 0, nb_recus_ = 0;
  std::string message_;
};

// One PeSIT connection of the server: its input buffer cut into the
// pre-connection message and whole FPDUs (by the record length over plain
// TCP, by the FPDU length and the check bytes over TLS), the dispatcher and
// its handlers, and the state they keep. The socket layer feeds the bytes
// read and writes what the connection hands to its writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "pesit.h"

// Sending thread of a served file: it reads the work file and sends it as
// DTFs with synchronisation points, then DTF.END; the connection stops it
// (reset, IDT) or pauses it (IDT 8).
struct EnvoiFichier {
  std::atomic<bool> arret{false}, pause{false};
  std::atomic<uint32_t> points_envoyes{0};
  int fd = -1;  // the thread's own
  std::thread fil;
  ~EnvoiFichier();
};

class ConnexionPesit {
 public:
  // ecrit sends one whole message (an answer, with its record length over
  // plain TCP); the socket layer serialises the writers of a connection.
  using Ecrivain = std::function<void(const std::string&)>;
  ConnexionPesit(uint64_t numero, bool tls, Ecrivain ecrit);
  ~ConnexionPesit();
  ConnexionPesit(const ConnexionPesit&) = delete;
  ConnexionPesit& operator=(const ConnexionPesit&) = delete;

  // Bytes read from the peer. false: the connection is to be closed (its
  // state already reset, the last answer sent).
  bool recoit(const char* octets, std::size_t n);
  // Clears the connection state (work file closed and deleted).
  void reinitialise();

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
  int h_message(uint16_t code, const std::vector<ParametrePI>& pis, const std::string& pi91);
  int h_donnees(uint16_t code, const unsigned char* corps, std::size_t n);
  int ecrit_donnees(const unsigned char* octets, std::size_t n);
  int h_syn();
  int h_resyn(const std::vector<ParametrePI>& pis);
  int h_idt(const std::vector<ParametrePI>& pis);
  // Ends the transfer: the received file stored and its row closed in that
  // state, or the served row marked served (etat 1 only). 0 or a diagnostic.
  int fin_transfert(int etat);
  int reprend_reception(const std::vector<ParametrePI>& pis, int spf_id);
  int h_read(const std::vector<ParametrePI>& pis);
  void lance_envoi();
  void arrete_envoi();
  int verifie_identites(const std::vector<ParametrePI>& pis) const;
  void journal(const char* evenement, int code_ret, int diagnostic, const std::string& suite);
  void envoie_abort(int diagnostic);
  void supprime_fichier_travail();

  uint64_t numero_;
  bool tls_;
  Ecrivain ecrit_;
  std::string entree_;

  // Connection state.
  int spf_id_ = 0, fic_id_ = 0;
  int par_appelant_ = 0, par_emet_ = 0, par_dest_ = 0;
  std::string demandeur_, id_serveur_;
  bool preconnecte_ = false, synchro_ = false, cftpsitx_ = false;
  std::string nom_fichier_, fichier_travail_;
  int fd_travail_ = -1;
  uint8_t parametre_ = 0;  // parameter byte of the FPDU being handled
  bool pi28_ = false;      // the caller gave its record count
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
  uint32_t reservation_ = 0, nb_articles_ = 0, nb_recus_ = 0;
  std::string message_;
};

#include "connexion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "codec.h"
#include "compression.h"
#include "fichier.h"
#include "journal_protocole.h"
#include "serveur.h"
#include "sql.h"
#include "stockage.h"
#include "tables.h"
#include "vavivov.h"
#include "zqOutils.h"

namespace {

// FPDUs handled for one connection before the socket thread turns to the
// others.
constexpr int FPDU_PAR_TOUR = 32;
// CONNECT of a partner whose credentials hold all their places: its
// resources are short for now, it may call again once one is freed.
constexpr int DIAG_PLACES_PARTENAIRE = 202;
// SELECT of a file that another reading holds, or whose reading went to its
// end and was not ended since.
constexpr int DIAG_FICHIER_OCCUPE = 207;
// ABORT of a transfer that the server cannot carry on for now (its
// database session lost): the partner may try again later.
constexpr int DIAG_RESSOURCES = 201;

// Received records are written to the work file by this much at a time.
constexpr std::size_t TAILLE_ECRITURE = 64 * 1024;

bool fpdu_de_donnees(uint16_t code) {
  return code == PESIT_DTF || code == PESIT_DTFDA || code == PESIT_DTFMA || code == PESIT_DTFFA;
}

std::string sans_blancs(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// A file name (PI 12) is kept as text for the fluxes, which may name a
// file after it: a control character, a NUL above all, has no place there.
bool nom_fichier_valide(const std::string& nom) {
  return std::none_of(nom.begin(), nom.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

ParametrePI pi_texte(int n, const std::string& v) { return pesit_pi_texte(n, v); }
ParametrePI pi_entier(int n, uint32_t v, int octets) { return pesit_pi_entier(n, v, octets); }

// A transfer identifier of 3 bytes from the time of day (hundredths of a
// second since midnight stay below 2^24).
uint32_t id_transfert_horaire() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  std::tm h{};
  localtime_r(&t.tv_sec, &h);
  return static_cast<uint32_t>((h.tm_hour * 3600 + h.tm_min * 60 + h.tm_sec) * 100 + t.tv_nsec / 10000000) & 0xFFFFFF;
}

// Receptions that a connection of this server is receiving now, by file
// row: the restart points of these belong to a running transfer, not to
// one cut off.
std::mutex g_verrou_receptions;
std::set<int> g_receptions_en_cours;
// Locks of receptions that connections of this process hold: the
// database's lock belongs to the process's one session, which would grant
// it again to a second connection.
std::set<std::string> g_verrous_tenus;

bool reception_en_cours(int spf_id) {
  std::lock_guard<std::mutex> l(g_verrou_receptions);
  return g_receptions_en_cours.count(spf_id) != 0;
}

// Another process still has the file open for writing: a read lease is
// refused then. A file system without leases tells nothing.
bool ouvert_en_ecriture_ailleurs(const std::string& chemin) {
  const int fd = open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool bail = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  const int erreur = errno;
  if (bail) fcntl(fd, F_SETLEASE, F_UNLCK);
  close(fd);
  return !bail && erreur == EAGAIN;
}

// Places held by each partner's credentials (socket thread only).
std::map<int, int> g_places_partenaires;

// Refused pre-connections (socket thread only): anyone may send them as
// fast as they like, and each would be a journal row. An address has a
// few rows of its own a minute, all addresses together a hundred; the
// others are counted and journaled once a minute, one row per address
// (the addresses past the table's size together).
constexpr int REFUS_JOURNALISES_PAR_ADRESSE = 5;
constexpr int REFUS_JOURNALISES_PAR_MINUTE = 100;
constexpr std::size_t ADRESSES_REFUS_COMPTEES = 1000;
struct RefusAdresse {
  int journalises = 0;
  unsigned long comptes = 0;
};
std::map<std::string, RefusAdresse> g_refus;
int g_refus_journalises = 0;
unsigned long g_refus_autres = 0;

// Whether this refusal from that address gets its own row (else counted).
bool refus_a_journaliser(const std::string& adresse) {
  auto it = g_refus.find(adresse);
  if (it == g_refus.end()) {
    if (g_refus.size() >= ADRESSES_REFUS_COMPTEES) {
      ++g_refus_autres;
      return false;
    }
    it = g_refus.emplace(adresse, RefusAdresse{}).first;
  }
  if (it->second.journalises < REFUS_JOURNALISES_PAR_ADRESSE && g_refus_journalises < REFUS_JOURNALISES_PAR_MINUTE) {
    ++it->second.journalises;
    ++g_refus_journalises;
    return true;
  }
  ++it->second.comptes;
  return false;
}

}  // namespace

int ConnexionPesit::places_partenaire(int par_id) {
  const auto it = g_places_partenaires.find(par_id);
  return it == g_places_partenaires.end() ? 0 : it->second;
}

bool ConnexionPesit::prend_place() {
  if (place_partenaire_) return true;
  if (par_appelant_ == 0 || places_partenaire(par_appelant_) >= reglages_serveur().limites.connexions_par_partenaire)
    return false;
  ++g_places_partenaires[par_appelant_];
  place_partenaire_ = true;
  return true;
}

void ConnexionPesit::rend_place() {
  if (!place_partenaire_) return;
  place_partenaire_ = false;
  const auto it = g_places_partenaires.find(par_appelant_);
  if (it != g_places_partenaires.end() && --it->second <= 0) g_places_partenaires.erase(it);
}

ConnexionPesit::ConnexionPesit(uint64_t numero, bool tls, std::shared_ptr<SortieConnexion> sortie, std::string adresse)
    : numero_(numero), tls_(tls), adresse_(std::move(adresse)), sortie_(std::move(sortie)) {
  // Answers are queued whatever the room: the socket layer stops reading
  // this peer while its output is full.
  ecrit_ = [s = sortie_.get()](const std::string& m) { s->depose(m); };
}

ConnexionPesit::~ConnexionPesit() {
  rend_place();
  arrete_envoi();
  suit_reception(0);
  supprime_fichier_travail();
  // The socket layer resets a connection before it goes: a lock still
  // held here goes with the process's session.
  std::lock_guard<std::mutex> l(g_verrou_receptions);
  if (!verrou_.empty()) g_verrous_tenus.erase(verrou_);
}

void ConnexionPesit::journalise_refus_comptes() {
  const auto ligne = [](unsigned long n, const std::string& adresse) {
    EvenementJournal j;
    j.clt_id = reglages_serveur().clt_id;
    j.acces = 2;
    j.code_ret = 4;
    j.lib_ret = std::string(TexteLocal("Msg_PeSIT_PreconnexionsRefusees")) + " : " + std::to_string(n) + " (" +
                adresse + ")";
    journalise(j);
  };
  for (const auto& [adresse, r] : g_refus)
    if (r.comptes > 0) ligne(r.comptes, adresse);
  if (g_refus_autres > 0) ligne(g_refus_autres, "*");
  g_refus.clear();
  g_refus_journalises = 0;
  g_refus_autres = 0;
}

std::set<int> ConnexionPesit::receptions_suivies() {
  std::lock_guard<std::mutex> l(g_verrou_receptions);
  return g_receptions_en_cours;
}

void ConnexionPesit::suit_reception(int spf_id) {
  std::lock_guard<std::mutex> l(g_verrou_receptions);
  if (reception_suivie_ > 0) g_receptions_en_cours.erase(reception_suivie_);
  reception_suivie_ = spf_id;
  if (spf_id > 0) g_receptions_en_cours.insert(spf_id);
}

int ConnexionPesit::prend_verrou(const std::string& verrou) {
  rend_verrou();
  {
    std::lock_guard<std::mutex> l(g_verrou_receptions);
    if (g_verrous_tenus.count(verrou)) return 1;
  }
  const int rc = prend_verrou_reception(verrou);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> l(g_verrou_receptions);
  g_verrous_tenus.insert(verrou);
  verrou_ = verrou;
  return 0;
}

void ConnexionPesit::rend_verrou() {
  if (verrou_.empty()) return;
  libere_verrou_reception(verrou_);
  std::lock_guard<std::mutex> l(g_verrou_receptions);
  g_verrous_tenus.erase(verrou_);
  verrou_.clear();
}

bool ConnexionPesit::verrou_libre(const std::string& verrou) {
  {
    std::lock_guard<std::mutex> l(g_verrou_receptions);
    if (g_verrous_tenus.count(verrou)) return false;
  }
  if (prend_verrou_reception(verrou) != 0) return false;
  libere_verrou_reception(verrou);
  return true;
}

void ConnexionPesit::supprime_fichier_travail() {
  a_ecrire_.clear();
  if (fd_travail_ >= 0) close(fd_travail_);
  fd_travail_ = -1;
  if (!fichier_travail_.empty()) unlink(fichier_travail_.c_str());
  fichier_travail_.clear();
}

EnvoiFichier::~EnvoiFichier() {
  arret = true;
  if (sortie) sortie->reveille();
  {
    std::lock_guard<std::mutex> l(verrou_);
  }
  reponse_.notify_all();
  if (fil.joinable()) fil.join();
  if (fd >= 0) close(fd);
}

bool EnvoiFichier::enregistre(int32_t point, uint64_t position) {
  {
    std::lock_guard<std::mutex> l(verrou_);
    point_ = point;
    position_ = position;
    etat_ = DEMANDEE;
  }
  sortie->signale();
  std::unique_lock<std::mutex> l(verrou_);
  // The stop flag is looked at now and then, should a wake-up be missed.
  while (etat_ == DEMANDEE && !arret) reponse_.wait_for(l, std::chrono::milliseconds(200));
  const bool fait = etat_ == ENREGISTREE;
  etat_ = AUCUNE;
  return fait && !arret;
}

bool EnvoiFichier::demande(int32_t& point, uint64_t& position) {
  std::lock_guard<std::mutex> l(verrou_);
  if (etat_ != DEMANDEE) return false;
  point = point_;
  position = position_;
  return true;
}

void EnvoiFichier::repond(bool enregistre) {
  {
    std::lock_guard<std::mutex> l(verrou_);
    if (etat_ == DEMANDEE) etat_ = enregistre ? ENREGISTREE : REFUSEE;
  }
  reponse_.notify_all();
}

void ConnexionPesit::enregistre_pour_envoi() {
  int32_t point = 0;
  uint64_t position = 0;
  if (!envoi_ || !envoi_->demande(point, position)) return;
  const ReglagesServeur& r = reglages_serveur();
  const int id = static_cast<int>(id_transfert_);
  const int rc = point == EnvoiFichier::FIN_ENVOYEE
                     ? ecrit_fin_envoyee(r.clt_id, par_appelant_, id, spf_id_, static_cast<int64_t>(position))
                     : ecrit_point_synchro(r.clt_id, par_appelant_, id, spf_id_, point, static_cast<int64_t>(position));
  // The session lost, the thread sends nothing more: the socket thread ends
  // the transfer (abandonne).
  if (rc != 0 && sql_SessionPerdue()) envoi_->arret = true;
  envoi_->repond(rc == 0);
}

void ConnexionPesit::arrete_envoi() { envoi_.reset(); }

void ConnexionPesit::reinitialise() {
  arrete_envoi();
  envoi_a_lancer_ = false;
  suit_reception(0);
  // A reception cut off keeps its work file as long as its restart points
  // exist: a CREATE asking for a restart takes both up again.
  // With the session lost its points cannot be read: the work file is kept
  // as a kill of the server keeps it (the cleaning of receptions given up
  // takes it when no restart comes).
  if (acces_ == 0 && spf_id_ > 0 && !fichier_travail_.empty() && id_transfert_ != 0 &&
      (sql_SessionPerdue() ||
       dernier_point_synchro(reglages_serveur().clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id_) > 0)) {
    // What came in goes to the file as it came (a restart cuts the file
    // back to its point anyway).
    vide_donnees();
    if (fd_travail_ >= 0) close(fd_travail_);
    fd_travail_ = -1;
    fichier_travail_.clear();
  }
  supprime_fichier_travail();
  rend_verrou();
  parametre_ = 0;
  precedent_.clear();
  rend_place();
  spf_id_ = fic_id_ = par_appelant_ = par_emet_ = par_dest_ = 0;
  demandeur_.clear();
  id_serveur_.clear();
  preconnecte_ = synchro_ = cftpsitx_ = connecte_ = false;
  nom_fichier_.clear();
  libre_.clear();
  label_.clear();
  date_creation_.clear();
  date_extraction_.clear();
  id_client_.clear();
  id_banque_.clear();
  controle_ = 0;
  acces_ = 2;
  intervalle_ = fenetre_ = id_appelant_ = 0;
  type_fichier_ = code_donnees_ = taille_entite_ = format_article_ = organisation_ = compression_ = 0;
  priorite_ = 1;
  long_article_ = long_cle_ = point_synchro_ = id_transfert_ = pos_cle_ = 0;
  nb_octets_ = 0;
  octets_portes_ = 0;
  reservation_ = nb_articles_ = nb_recus_ = 0;
  message_.clear();
  entree_.clear();
  retenue_ = false;
}

// ---------------------------------------------------------------- framing

bool ConnexionPesit::recoit(const char* octets, std::size_t n) {
  if (n > 0) entree_.append(octets, n);
  retenue_ = false;
  // FPDUs are taken from the front by an offset and the buffer is cut once
  // per read: cutting it per FPDU copied the rest of a large read each time.
  std::size_t pos = 0;
  // Nothing received stays unwritten while the peer is waited for.
  const auto garde = [&](bool r) {
    entree_.erase(0, std::min(pos, entree_.size()));
    if (r && vide_donnees() != 0) {
      envoie_abort(1213);
      return false;
    }
    return r;
  };
  for (int traitees = 0;; ++traitees) {
    // A peer that does not read its answers is not read any further, and
    // one that floods gives way to the others after a few FPDUs.
    if (sortie_->pleine() || traitees == FPDU_PAR_TOUR) {
      retenue_ = pos < entree_.size();
      return garde(true);
    }
    const auto* b = reinterpret_cast<const unsigned char*>(entree_.data()) + pos;
    const std::size_t dispo = entree_.size() - pos;
    if (!preconnecte_) {
      std::string message;
      if (!tls_) {
        if (dispo < 2) return garde(true);
        const std::size_t rec = static_cast<std::size_t>(b[0] << 8 | b[1]);
        // A record of another length is no pre-connection: refused at
        // once, without holding what it announced.
        if (rec != TAILLE_PRECONNEXION) {
          pos = entree_.size();
        } else {
          if (dispo < 2 + rec) return garde(true);
          message = entree_.substr(pos + 2, rec);
          pos += 2 + rec;
        }
      } else {
        if (dispo < TAILLE_PRECONNEXION) return garde(true);
        message = entree_.substr(pos, TAILLE_PRECONNEXION);
        pos += TAILLE_PRECONNEXION;
      }
      if (!traite_preconnexion(message)) return garde(false);
      continue;
    }
    std::size_t debut = 0, longueur = 0, controle = 0;
    if (!tls_) {
      if (dispo < 2) return garde(true);
      const std::size_t rec = static_cast<std::size_t>(b[0] << 8 | b[1]);
      if (dispo < 2 + rec) return garde(true);
      debut = 2;
      longueur = rec >= 2 ? static_cast<std::size_t>(b[2] << 8 | b[3]) : 0;
      if (rec < PESIT_TAILLE_ENTETE || longueur < PESIT_TAILLE_ENTETE || longueur > rec) {
        envoie_abort(1304);
        return false;
      }
      controle = rec - longueur;
    } else {
      if (dispo < PESIT_TAILLE_ENTETE) return garde(true);
      longueur = static_cast<std::size_t>(b[0] << 8 | b[1]);
      if (longueur < PESIT_TAILLE_ENTETE) {
        envoie_abort(1304);
        return false;
      }
      if (dispo < longueur) return garde(true);
      controle = 0;
    }
    const unsigned char* fpdu = b + debut;
    const EntetePesit e = pesit_lit_entete(fpdu);
    // Check bytes follow every FPDU once a CONNECT asked for them, that
    // CONNECT's own included.
    std::size_t attendu = controle_ != 0 ? 2 : 0;
    if (e.code == PESIT_CONNECT && controle_ == 0) {
      std::vector<ParametrePI> pis;
      if (parse_pi(fpdu, longueur, e.code, pis) == 0)
        if (const ParametrePI* p1 = cherche(pis, 1); p1 && valeur_pi(*p1) == 1) attendu = 2;
    }
    if (tls_) {
      if (dispo < longueur + attendu) return garde(true);
      controle = attendu;
    } else if (controle != attendu) {
      envoie_abort(controle > attendu ? 1304 : 1311);
      return false;
    }
    if (attendu != 0) {
      if (controle_ == 0) {
        // Their kind is the one under which they verify: the one the
        // pre-connection suggests first.
        const int essais[2] = {cftpsitx_ ? PESIT_CONTROLE_CRC16 : PESIT_CONTROLE_SOMME,
                               cftpsitx_ ? PESIT_CONTROLE_SOMME : PESIT_CONTROLE_CRC16};
        for (int m : essais)
          if (controle_ == 0 && controle_juste(fpdu, longueur + 2, m)) controle_ = m;
        if (controle_ == 0) {
          envoie_abort(1311);
          return false;
        }
      } else if (!controle_juste(fpdu, longueur + 2, controle_)) {
        envoie_abort(1311);
        return false;
      }
    }
    const std::string une(reinterpret_cast<const char*>(fpdu), longueur);
    pos += debut + longueur + controle;
    if (!traite_fpdu(reinterpret_cast<const unsigned char*>(une.data()), une.size())) return garde(false);
  }
}

bool ConnexionPesit::traite_preconnexion(const std::string& brut) {
  std::string message = brut;
  STR_ebcdic_ascii(message.data(), static_cast<int>(message.size()));
  const ReglagesServeur& r = reglages_serveur();
  Preconnexion p;
  int resultat = 1;
  if (lit_preconnexion(message, p) == 0 && (p.protocole == "PESIT" || p.protocole == "CFTPSITX")) {
    cftpsitx_ = p.protocole == "CFTPSITX";
    demandeur_ = p.demandeur;
    par_appelant_ = cherche_partenaire_appelant(r.clt_id, p.demandeur, p.mot_de_passe);
    if (par_appelant_ < 0) {
      // The database could not say: no answer, which the partner would take
      // for a wrong password; it calls again.
      log_protocole("Preconnect", -1, demandeur_, NIVEAU_ERREUR);
      reinitialise();
      return false;
    }
    resultat = par_appelant_ != 0 ? 0 : 2;
  } else if (lit_preconnexion(message, p) == 0) {
    demandeur_ = p.demandeur;
  }
  ecrit_(reponse_preconnexion(resultat == 0, !tls_));
  log_protocole("Preconnect", resultat, demandeur_, NIVEAU_INFO);
  if (resultat != 0) {
    if (refus_a_journaliser(adresse_)) journal("Msg_PeSIT_Preconnexion", 4, 0, " (" + demandeur_ + ")");
    reinitialise();
    return false;
  }
  preconnecte_ = true;
  // Past the partner's cap the pre-connection still stands, so that the
  // CONNECT can be refused with its diagnostic; it takes a place then if
  // one was freed meanwhile.
  prend_place();
  return true;
}

void ConnexionPesit::envoie_abort(int diagnostic) {
  std::vector<ParametrePI> pis{pi_texte(2, valeur_diagnostic(diagnostic))};
  ecrit_(encode_reponse(pis, PESIT_ABORT, static_cast<uint8_t>(id_appelant_), ID_SERVEUR_PESIT, controle_, !tls_));
  log_protocole("ABORT", diagnostic, demandeur_, NIVEAU_FATAL);
  journal(nullptr, 4, diagnostic, "");
  reinitialise();
}

void ConnexionPesit::abandonne() {
  arrete_envoi();
  if (preconnecte_) {
    std::vector<ParametrePI> pis{pi_texte(2, valeur_diagnostic(DIAG_RESSOURCES))};
    ecrit_(encode_reponse(pis, PESIT_ABORT, static_cast<uint8_t>(id_appelant_), ID_SERVEUR_PESIT, controle_, !tls_));
    log_protocole("ABORT", DIAG_RESSOURCES, demandeur_, NIVEAU_FATAL);
  }
  reinitialise();
}

void ConnexionPesit::coupe(const char* evenement, const std::string& suite) {
  if (connecte_) journal(evenement, 4, 0, suite);
  reinitialise();
}

void ConnexionPesit::journal(const char* evenement, int code_ret, int diagnostic, const std::string& suite) {
  EvenementJournal j;
  const ReglagesServeur& r = reglages_serveur();
  j.clt_id = r.clt_id;
  j.id_trans = static_cast<int>(id_transfert_);
  j.par_emet = par_emet_;
  j.par_dest = par_dest_;
  j.spf_id = spf_id_;
  j.fic_nom = nom_fichier_;
  j.acces = acces_;
  j.pi99 = libre_;
  std::string texte = evenement ? std::string(TexteLocal(evenement)) + suite : "";
  if (diagnostic != 0) {
    char erreur[256];
    std::snprintf(erreur, sizeof erreur, TexteLocal("Msg_PeSIT_Erreur"), diagnostic > 1000 ? diagnostic - 1000 : diagnostic);
    texte = texte.empty() ? std::string(erreur) : texte + " : " + erreur;
    code_ret = 4;
  }
  j.code_ret = code_ret;
  j.lib_ret = texte;
  journalise(j);
}

// ---------------------------------------------------------------- dispatch

bool ConnexionPesit::traite_fpdu(const unsigned char* fpdu, std::size_t longueur) {
  const EntetePesit e = pesit_lit_entete(fpdu);
  if (int d = verifie_entete(e); d != 0) {
    envoie_abort(d);
    return false;
  }
  if (e.code == PESIT_CONNECT) id_appelant_ = e.source;
  if (e.code == PESIT_ABORT) {
    std::vector<ParametrePI> pis;
    parse_pi(fpdu, longueur, e.code, pis);
    const ParametrePI* p2 = cherche(pis, 2);
    log_protocole("ABORT", p2 && p2->longueur == 3 ? static_cast<int>(code_lit_entier(p2->valeur + 1, 2)) : 0,
                  demandeur_, NIVEAU_INFO);
    journal("Msg_PeSIT_Abort", 2, 0, "");
    // A reader that aborts before its TRANS.END says it did not take the
    // file: it may be read anew (the reading's restart points stay).
    if (acces_ == 1 && spf_id_ > 0)
      supprime_fin_envoyee(reglages_serveur().clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id_);
    reinitialise();
    return false;
  }
  // What follows data may depend on it being in the file (a point, the
  // end of the transfer, a restart).
  if (!fpdu_de_donnees(e.code) && vide_donnees() != 0) {
    envoie_abort(1213);
    return false;
  }
  parametre_ = e.source;
  uint16_t type = 0;
  std::vector<ParametrePI> reponse;
  const char* evenement = nullptr;
  int code_ret = 2;
  fin_enregistree_ = false;
  int d = dispatche(e.code, fpdu, longueur, type, reponse, evenement, code_ret);
  // Whatever the handler made of a database that no longer answers (no
  // such file, a failed end...), the transfer ends as an ABORT; but a
  // TRANS.END whose row was closed before the loss is answered as it was
  // recorded (an ABORT would have the partner send again a file stored, or
  // drop one marked served), then the connection ends.
  const bool perdue = sql_SessionPerdue();
  if (perdue && !(fin_enregistree_ && d == 0 && type == PESIT_ACK_TRANS_END)) {
    abandonne();
    return false;
  }
  if (evenement || d != 0) journal(evenement, code_ret, d, e.code == PESIT_MSG || e.code == PESIT_MSGFM ? message_ : "");
  if (d > 1000) {
    type = PESIT_ABORT;
    reponse.assign(1, pi_texte(2, valeur_diagnostic(d)));
  }
  log_protocole(nom_fpdu(e.code), d, demandeur_, d == 0 ? NIVEAU_INFO : d <= 1000 ? NIVEAU_ERREUR : NIVEAU_FATAL);
  if (type != 0) {
    const uint8_t source = type == PESIT_ACONNECT || type == PESIT_RELCONF || type == PESIT_ABORT ? ID_SERVEUR_PESIT : 0;
    ecrit_(encode_reponse(reponse, type, static_cast<uint8_t>(id_appelant_), source, controle_, !tls_));
  }
  if (d != 0 || perdue) {
    reinitialise();
    return false;
  }
  if (e.code == PESIT_CONNECT) connecte_ = true;
  if (envoi_a_lancer_) {
    envoi_a_lancer_ = false;
    lance_envoi();
  }
  return true;
}

int ConnexionPesit::dispatche(uint16_t code, const unsigned char* fpdu, std::size_t longueur, uint16_t& type,
                              std::vector<ParametrePI>& rep, const char*& evenement, int& code_ret) {
  type = 0;
  if (nb_pi_fpdu(code) < 0) {
    type = PESIT_ABORT;
    return 1311;
  }
  std::vector<ParametrePI> pis;
  std::string pi91;
  if (parse_pi(fpdu, longueur, code, pis, &pi91) != 0) {
    type = PESIT_ABORT;
    return 1318;
  }
  const std::string diag_ok = valeur_diagnostic(0);
  auto pi2 = [&](int d) { return pi_texte(2, valeur_diagnostic(d)); };
  auto pi99 = [&] {
    if (!libre_.empty()) rep.push_back(pi_texte(99, libre_));
  };
  int d = 0;
  switch (code) {
    case PESIT_CONNECT: {
      evenement = "Msg_PeSIT_Connect";
      d = h_connect(pis);
      if (d == 0) {
        type = PESIT_ACONNECT;
        rep.push_back(pi_entier(6, 2, 1));
        unsigned char v7[3];
        code_ecrit_entier(v7, static_cast<uint32_t>(intervalle_), 2);
        v7[2] = static_cast<unsigned char>(fenetre_);
        rep.push_back(pesit_pi(7, v7, 3));
        rep.push_back(pi_entier(23, 0, 1));
        pi99();
      } else {
        type = PESIT_RCONNECT;
        rep.push_back(pi2(d));
        pi99();
      }
      return d;
    }
    case PESIT_RELEASE:
    case PESIT_DESELECT: {
      const bool release = code == PESIT_RELEASE;
      evenement = release ? "Msg_PeSIT_Release" : "Msg_PeSIT_Deselect";
      code_ret = release ? 2 : 1;
      if (!cherche(pis, 2)) d = 1318;
      if (const ParametrePI* p = cherche(pis, 99)) libre_ = texte_pi(*p);
      // A file read and let go: another reading may take it.
      if (acces_ == 1) {
        arrete_envoi();
        rend_verrou();
      }
      type = release ? PESIT_RELCONF : PESIT_ACK_DESELECT;
      if (!release) rep.push_back(pi2(d));
      pi99();
      return d;
    }
    case PESIT_CREATE:
    case PESIT_SELECT: {
      const bool create = code == PESIT_CREATE;
      evenement = create ? "Msg_PeSIT_Create" : "Msg_PeSIT_Select";
      code_ret = 1;
      d = create ? h_create(pis) : h_select(pis);
      if (create && d == 250) evenement = "Msg_PeSIT_DejaRecu";
      type = create ? PESIT_ACK_CREATE : PESIT_ACK_SELECT;
      rep.push_back(pi2(d));
      if (create) {
        if (id_transfert_ != 0) rep.push_back(pi_entier(13, id_transfert_, 3));
        rep.push_back(pi_entier(25, static_cast<uint32_t>(taille_entite_), 2));
        pi99();
        return d;
      }
      rep.push_back(pi_texte(3, demandeur_));
      rep.push_back(pi_texte(4, id_serveur_));
      rep.push_back(pi_entier(11, static_cast<uint32_t>(type_fichier_), 2));
      rep.push_back(pi_texte(12, nom_fichier_));
      rep.push_back(pi_entier(13, id_transfert_, 3));
      rep.push_back(pi_entier(16, static_cast<uint32_t>(code_donnees_), 1));
      rep.push_back(pi_entier(25, static_cast<uint32_t>(taille_entite_), 2));
      rep.push_back(pi_entier(31, static_cast<uint32_t>(format_article_), 1));
      rep.push_back(pi_entier(32, long_article_, 2));
      rep.push_back(pi_entier(33, static_cast<uint32_t>(organisation_), 1));
      rep.push_back(pi_texte(37, label_));
      if (organisation_ == 2) {
        rep.push_back(pi_entier(38, long_cle_, 2));
        rep.push_back(pi_entier(39, pos_cle_, 2));
      }
      rep.push_back(pi_entier(42, reservation_, 4));
      rep.push_back(pi_texte(51, date_creation_));
      if (!date_extraction_.empty()) rep.push_back(pi_texte(52, date_extraction_));
      pi99();
      return d;
    }
    case PESIT_ORF: {
      const ParametrePI* p = cherche(pis, 21);
      compression_ = p && p->longueur >= 2 && p->valeur[0] != 0 && type_compression_connu(p->valeur[1]) ? p->valeur[1] : 0;
      precedent_.clear();
      type = PESIT_ACK_ORF;
      rep.push_back(pi2(0));
      unsigned char v21[2] = {static_cast<unsigned char>(compression_ ? 1 : 0), static_cast<unsigned char>(compression_)};
      rep.push_back(pesit_pi(21, v21, 2));
      return 0;
    }
    case PESIT_CRF:
      d = cherche(pis, 2) ? 0 : 1318;
      type = PESIT_ACK_CRF;
      rep.push_back(pi2(d));
      return d;
    case PESIT_WRITE:
      d = acces_ == 1 ? 226 : 0;
      type = PESIT_ACK_WRITE;
      rep.push_back(pi2(d));
      rep.push_back(pi_entier(18, point_synchro_, 3));
      return d;
    case PESIT_MSG:
    case PESIT_MSGDM:
    case PESIT_MSGMM:
    case PESIT_MSGFM:
      d = h_message(code, pis, pi91);
      if (code == PESIT_MSG || code == PESIT_MSGFM) {
        evenement = "Msg_PeSIT_Msg";
        type = PESIT_ACK_IDT;
      }
      return d;
    case PESIT_ACK_RESYN:
    case PESIT_ACK_IDT:
    case PESIT_ACK_MSG:
      return 0;
    case PESIT_DTF:
    case PESIT_DTFDA:
    case PESIT_DTFMA:
    case PESIT_DTFFA:
      return h_donnees(code, fpdu + PESIT_TAILLE_ENTETE, longueur - PESIT_TAILLE_ENTETE);
    case PESIT_DTF_END:
      return cherche(pis, 2) ? 0 : 1318;
    case PESIT_READ:
      d = h_read(pis);
      type = PESIT_ACK_READ;
      rep.push_back(pi2(d));
      return d;
    case PESIT_ACK_SYN:
      return h_ack_syn(pis);
    case PESIT_SYN: {
      const ParametrePI* p20 = cherche(pis, 20);
      if (!p20) return 1318;
      // A partner numbers its points on from the one it was given: another
      // number means it sends from another place in its file than the one
      // the server holds, and the reception waits for its restart.
      if (acces_ == 0 && valeur_pi(*p20) != point_synchro_ + 1) {
        log_protocole("Erreur numero de point", static_cast<int>(valeur_pi(*p20)),
                      std::to_string(point_synchro_ + 1) + " attendu", NIVEAU_ERREUR);
        d = 307;
      } else {
        d = h_syn();
      }
      if (fenetre_ > 0 || d != 0) {
        type = PESIT_ACK_SYN;
        rep.push_back(pi_entier(20, point_synchro_, 3));
      }
      return d;
    }
    case PESIT_RESYN:
      evenement = "Msg_PeSIT_Resyn";
      d = h_resyn(pis);
      type = PESIT_ACK_RESYN;
      rep.push_back(pi_entier(18, point_synchro_, 3));
      return d;
    case PESIT_IDT:
      evenement = "Msg_PeSIT_Idt";
      type = PESIT_ACK_IDT;
      return h_idt(pis);
    case PESIT_TRANS_END: {
      const ParametrePI* p27 = cherche(pis, 27);
      uint64_t octets_annonces = 0;
      if (p27) {
        for (int i = 0; i < p27->longueur; ++i) octets_annonces = octets_annonces << 8 | p27->valeur[i];
        nb_octets_ = octets_annonces;
      }
      const ParametrePI* p28 = cherche(pis, 28);
      if (p28) nb_articles_ = valeur_pi(*p28);
      bool ecart = false;
      uint64_t taille = 0;
      if (acces_ == 0 && spf_id_ > 0) {
        struct stat st {};
        if (vide_donnees() == 0 && fd_travail_ >= 0 && fstat(fd_travail_, &st) == 0)
          taille = static_cast<uint64_t>(st.st_size);
        if (p28 && nb_articles_ != nb_recus_) {
          ecart = true;
          log_protocole("Erreur nombre d'articles", static_cast<int>(nb_articles_),
                        std::to_string(nb_recus_) + " recus", NIVEAU_ERREUR);
        }
        // The bytes as stored, or as carried when they came compressed:
        // a partner that restarted from another point than the one it was
        // given counts bytes the file does not hold.
        if (p27 && octets_annonces != taille &&
            !(octets_portes_ >= 0 && octets_annonces == static_cast<uint64_t>(octets_portes_))) {
          ecart = true;
          log_protocole("Erreur nombre d'octets", static_cast<int>(std::min<uint64_t>(octets_annonces, INT32_MAX)),
                        std::to_string(taille) + " recus", NIVEAU_ERREUR);
        }
      }
      if (ecart) {
        // The partner sent other data than those that arrived: the file is
        // not taken as whole. It is told what the server holds, and a
        // reception with points waits for its restart.
        d = vide_donnees() != 0 ? 1213 : 319;
        nb_octets_ = taille;
        nb_articles_ = nb_recus_;
      } else {
        // A reception answers its own count, never one an earlier transfer
        // of the connection gave.
        if (acces_ == 0) nb_articles_ = nb_recus_;
        d = fin_transfert(1);
      }
      type = PESIT_ACK_TRANS_END;
      rep.push_back(pi2(d));
      unsigned char v27[8];
      for (int i = 0; i < 8; ++i) v27[i] = static_cast<unsigned char>(nb_octets_ >> (8 * (7 - i)));
      rep.push_back(pesit_pi(27, v27, 8));
      rep.push_back(pi_entier(28, nb_articles_, 4));
      return d;
    }
    default:
      // The transfer FPDUs and any type a server does not receive.
      type = PESIT_ABORT;
      return 1311;
  }
}

int ConnexionPesit::verifie_identites(const std::vector<ParametrePI>& pis) const {
  if (const ParametrePI* p3 = cherche(pis, 3); p3 && sans_blancs(texte_pi(*p3)) != demandeur_) return 304;
  if (const ParametrePI* p4 = cherche(pis, 4); p4 && sans_blancs(texte_pi(*p4)) != id_serveur_) return 301;
  return 0;
}

int ConnexionPesit::h_connect(const std::vector<ParametrePI>& pis) {
  const ReglagesServeur& r = reglages_serveur();
  const ParametrePI* p3 = cherche(pis, 3);
  if (!p3) return 1318;
  if (sans_blancs(texte_pi(*p3)) != demandeur_) return 304;
  const ParametrePI* p4 = cherche(pis, 4);
  if (!p4) return 1318;
  const std::string serveur = sans_blancs(texte_pi(*p4));
  if (verifie_id_serveur(r.clt_id, r.par_id, serveur) != 0) return 301;
  id_serveur_ = serveur;
  const ParametrePI* p6 = cherche(pis, 6);
  if (!p6) return 1318;
  if (valeur_pi(*p6) != 2) return 308;
  // One set of credentials never holds every place of the server.
  if (!prend_place()) return DIAG_PLACES_PARTENAIRE;
  if (const ParametrePI* p7 = cherche(pis, 7); p7 && p7->longueur == 3) {
    intervalle_ = static_cast<int>(code_lit_entier(p7->valeur, 2));
    fenetre_ = p7->valeur[2];
  }
  const ParametrePI* p22 = cherche(pis, 22);
  if (!p22) return 1318;
  acces_ = static_cast<int>(valeur_pi(*p22));
  if (const ParametrePI* p23 = cherche(pis, 23)) synchro_ = valeur_pi(*p23) == 1;
  if (const ParametrePI* p99 = cherche(pis, 99)) libre_ = texte_pi(*p99);
  return 0;
}

int ConnexionPesit::h_create(const std::vector<ParametrePI>& pis) {
  const ReglagesServeur& r = reglages_serveur();
  if (acces_ == 1) return 226;
  if (acces_ == 2) acces_ = 0;
  if (int d = verifie_identites(pis); d != 0) return d;
  par_emet_ = par_appelant_;
  par_dest_ = r.par_id;
  const ParametrePI* p11 = cherche(pis, 11);
  if (!p11) return 1318;
  type_fichier_ = static_cast<int>(valeur_pi(*p11));
  if (type_fichier_ != 0) return 228;
  const ParametrePI* p13 = cherche(pis, 13);
  if (!p13) return 1318;
  id_transfert_ = valeur_pi(*p13);
  if (const ParametrePI* p99 = cherche(pis, 99)) libre_ = texte_pi(*p99);
  const ParametrePI* p12 = cherche(pis, 12);
  if (!p12 || !nom_fichier_valide(texte_pi(*p12))) return 1318;
  nom_fichier_ = texte_pi(*p12);
  const ParametrePI* p15 = cherche(pis, 15);
  const bool reprise = p15 && valeur_pi(*p15) != 0;
  // Everything the CREATE says is checked before any row or file is touched.
  const ParametrePI* p16 = cherche(pis, 16);
  code_donnees_ = p16 ? static_cast<int>(valeur_pi(*p16)) : 0;
  if (code_donnees_ > 2) return 232;
  if (const int diag = lit_priorite_et_entite(pis)) return diag;
  if (const ParametrePI* p31 = cherche(pis, 31)) format_article_ = static_cast<int>(valeur_pi(*p31));
  const ParametrePI* p32 = cherche(pis, 32);
  if (!p32) return 1318;
  long_article_ = valeur_pi(*p32);
  if (const ParametrePI* p33 = cherche(pis, 33)) organisation_ = static_cast<int>(valeur_pi(*p33));
  if (const ParametrePI* p = cherche(pis, 37)) label_ = texte_pi(*p);
  if (const ParametrePI* p = cherche(pis, 38)) long_cle_ = valeur_pi(*p);
  if (const ParametrePI* p = cherche(pis, 39)) pos_cle_ = valeur_pi(*p);
  const ParametrePI* p42 = cherche(pis, 42);
  if (!p42) return 1318;
  reservation_ = valeur_pi(*p42);
  const ParametrePI* p51 = cherche(pis, 51);
  if (!p51) return 1318;
  date_creation_ = texte_pi(*p51);
  if (const ParametrePI* p = cherche(pis, 52)) date_extraction_ = texte_pi(*p);
  if (const ParametrePI* p = cherche(pis, 61)) id_client_ = texte_pi(*p);
  if (const ParametrePI* p = cherche(pis, 62)) id_banque_ = texte_pi(*p);
  AttributsFichier fichier;
  fichier.date = date_creation_;
  fichier.reservation = reservation_;
  if (const ParametrePI* p = cherche(pis, 37)) {
    fichier.label = texte_pi(*p);
    fichier.label_donne = true;
  }
  // One reception of this transfer at a time, whichever server process on
  // the base it reaches: a second one would write into the first one's
  // work file, or take it into the store while the first still writes.
  if (const int v = prend_verrou(nom_verrou_reception(r.clt_id, par_appelant_, static_cast<int>(id_transfert_),
                                                      nom_fichier_));
      v != 0)
    return v > 0 && reprise ? 233 : 204;
  // Receptions under this identifier that were cut off, newest first; a
  // reception that another connection is receiving is none of them.
  std::vector<int> coupees;
  transferts_avec_points(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), coupees);
  coupees.erase(std::remove_if(coupees.begin(), coupees.end(), reception_en_cours), coupees.end());
  if (reprise) {
    // Only a reception of that name and file is this transfer's: another
    // file's data are never continued with this one's.
    std::vector<int> siennes;
    for (int coupee : coupees) {
      int fic = 0;
      std::string nom;
      AttributsFichier a;
      if (lit_fichier_en_cours(r.clt_id, coupee, &fic, &nom, &a) == 0 && nom == nom_fichier_ && meme_fichier(a, fichier))
        siennes.push_back(coupee);
    }
    // A reception cut off under that identifier and name is newer than any
    // completed under them (a new transfer under an identifier ends the ones
    // cut off): it goes on in its own row and work file.
    if (!siennes.empty()) {
      if (int d = reprend_reception(pis, siennes.front()); d != 0) return d;
    } else {
      // The partner asks again after losing our answer: a reception it
      // completed under that identifier and name is not taken a second
      // time. Identifiers come back after 65 days at the soonest: only
      // recent receptions count.
      const int complete = cherche_reception_complete(r.clt_id, par_emet_, par_dest_,
                                                      static_cast<int>(id_transfert_), nom_fichier_, fichier,
                                                      std::min(r.limites.jours_reprise, 60));
      if (complete < 0) return 204;
      if (complete > 0) return 250;
      return 233;
    }
  } else {
    // The work file is the connection's until its row exists, then the
    // row's: two partners' transfer identifiers never meet on one name.
    supprime_fichier_travail();
    // RepTmp is shared by every server process on the base: the name is
    // taken by an exclusive create, never from a number of this process.
    std::string provisoire;
    const int fd = FIC_cree_unique(r.rep_tmp, "zavodevid-c", "dat", provisoire);
    if (fd < 0) return 1211;
    fd_travail_ = fd;
    fichier_travail_ = provisoire;
    int fic = 0;
    const int spf = cree_fichier_recu(r.clt_id, par_emet_, par_dest_, nom_fichier_, fichier, provisoire, libre_, &fic);
    if (spf <= 0) return 204;
    spf_id_ = spf;
    fic_id_ = fic;
    const std::string definitif = FIC_chemin("", r.rep_tmp, "zavodevid-" + std::to_string(spf), "dat");
    if (renameat2(AT_FDCWD, provisoire.c_str(), AT_FDCWD, definitif.c_str(), RENAME_NOREPLACE) != 0) return 1211;
    fichier_travail_ = definitif;
    point_synchro_ = 0;
    nb_recus_ = 0;
    octets_portes_ = 0;
  }
  suit_reception(spf_id_);
  // The caller gives the identifier of a reception cut off to a new
  // transfer: it will not take that one up again, whose restart points and
  // work file give way instead of refusing the new one; only once the new
  // one is accepted, so that a refused CREATE leaves the old one to restart.
  if (!reprise)
    for (int coupee : coupees) {
      // Another file's reception that a server process still runs is not
      // cut off.
      int fic = 0;
      std::string nom;
      if (lit_fichier_en_cours(r.clt_id, coupee, &fic, &nom) == 0 && nom != nom_fichier_ &&
          !verrou_libre(nom_verrou_reception(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), nom)))
        continue;
      // Nor a file this partner read under the same identifier: its restart
      // stays possible.
      if (fichier_servi_disponible(r.clt_id, coupee) == 1) continue;
      supprime_points_synchro(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), coupee);
      unlink(FIC_chemin("", r.rep_tmp, "zavodevid-" + std::to_string(coupee), "dat").c_str());
    }
  return 0;
}

int ConnexionPesit::h_select(const std::vector<ParametrePI>& pis) {
  const ReglagesServeur& r = reglages_serveur();
  if (acces_ == 0) return 226;
  // A reading still under way ends here: its file would go on under the
  // row this SELECT takes, its lock let go.
  arrete_envoi();
  if (acces_ == 2) acces_ = 1;
  if (int d = verifie_identites(pis); d != 0) return d;
  par_emet_ = r.par_id;
  par_dest_ = par_appelant_;
  // A served file goes as it is stored, whatever an earlier reception of
  // the connection said of its own data.
  code_donnees_ = 0;
  const ParametrePI* p11 = cherche(pis, 11);
  if (!p11) return 1318;
  type_fichier_ = static_cast<int>(valeur_pi(*p11));
  if (type_fichier_ != 0) return 228;
  if (const ParametrePI* p99 = cherche(pis, 99)) libre_ = texte_pi(*p99);
  const ParametrePI* p12 = cherche(pis, 12);
  if (!p12 || !nom_fichier_valide(texte_pi(*p12))) return 1318;
  nom_fichier_ = texte_pi(*p12);
  FichierServi f;
  const ParametrePI* p13 = cherche(pis, 13);
  const ParametrePI* p15 = cherche(pis, 15);
  const bool reprise = p15 && valeur_pi(*p15) != 0;
  if (reprise) {
    if (!p13) return 1318;
    // The file of that name that this partner read under that identifier
    // and did not end (its points, point 0 from its READ on): another
    // file's points are no restart of this one.
    id_transfert_ = valeur_pi(*p13);
    const int id = static_cast<int>(id_transfert_);
    const auto introuvable = [&] {
      // Its last reading under that identifier ended: the partner had it
      // whole.
      const int lu = cherche_fichier_lu(r.clt_id, r.par_id, par_appelant_, nom_fichier_, id,
                                        std::min(r.limites.jours_reprise, 60));
      if (lu < 0) return 205;
      if (lu > 0) return 250;
      return cherche_fichier_servi(r.clt_id, r.par_id, par_appelant_, nom_fichier_, f) > 0 ? 233 : 205;
    };
    std::vector<int> points;
    transferts_avec_points(r.clt_id, par_appelant_, id, points);
    if (cherche_fichier_servi(r.clt_id, r.par_id, par_appelant_, nom_fichier_, f, &points) <= 0) return introuvable();
    // Taken up by one reading at a time, and not while another reading
    // that was sent the file to its end may hold it whole.
    if (prend_verrou(nom_verrou_lecture(r.clt_id, f.spf_id)) != 0) return DIAG_FICHIER_OCCUPE;
    // Held now, it is looked at again: another reading may have ended it
    // (served, its points gone) between the look-up and the lock.
    if (fichier_servi_disponible(r.clt_id, f.spf_id) != 1) {
      rend_verrou();
      return introuvable();
    }
    if (fin_envoyee(r.clt_id, f.spf_id, par_appelant_, id) != 0) return DIAG_FICHIER_OCCUPE;
  } else {
    if (const int d = choisit_fichier_servi(f); d != 0) return d;
    if (!p13) return 1318;
    id_transfert_ = id_transfert_horaire();
  }
  spf_id_ = f.spf_id;
  fic_id_ = f.fic_id;
  nb_articles_ = static_cast<uint32_t>(f.nb_article);
  long_article_ = static_cast<uint32_t>(f.long_article);
  libre_ = f.pi99;
  return lit_priorite_et_entite(pis);
}

int ConnexionPesit::choisit_fichier_servi(FichierServi& f) {
  const ReglagesServeur& r = reglages_serveur();
  // Rows of that name passed over: held by another reading, or sent to its
  // end by one that was not ended since (its partner may hold the file
  // whole, and may take that reading up again to end it).
  std::vector<int> exclus;
  for (int essai = 0; essai < 32; ++essai) {
    const int spf = cherche_fichier_servi(r.clt_id, r.par_id, par_appelant_, nom_fichier_, f, nullptr, exclus);
    if (spf <= 0) return exclus.empty() ? 205 : DIAG_FICHIER_OCCUPE;
    exclus.push_back(spf);
    if (prend_verrou(nom_verrou_lecture(r.clt_id, spf)) != 0) continue;
    // Held now, it is looked at again: a reading that held it may have
    // ended it, or sent it whole, before it let it go.
    if (fichier_servi_disponible(r.clt_id, spf) == 1 && fin_envoyee(r.clt_id, spf) == 0) return 0;
    rend_verrou();
  }
  return DIAG_FICHIER_OCCUPE;
}

int ConnexionPesit::lit_priorite_et_entite(const std::vector<ParametrePI>& pis) {
  const ParametrePI* p17 = cherche(pis, 17);
  if (!p17) return 1318;
  priorite_ = static_cast<int>(valeur_pi(*p17));
  const ParametrePI* p25 = cherche(pis, 25);
  if (!p25) return 1318;
  taille_entite_ = static_cast<int>(valeur_pi(*p25));
  return 0;
}

int ConnexionPesit::h_message(uint16_t code, const std::vector<ParametrePI>& pis, const std::string& pi91) {
  if (code == PESIT_MSG || code == PESIT_MSGDM) {
    message_.clear();
    if (int d = verifie_identites(pis); d != 0) return d;
    const ParametrePI* p13 = cherche(pis, 13);
    if (!cherche(pis, 11) || !cherche(pis, 12) || !p13) return 1318;
    if (valeur_pi(*p13) != id_transfert_) return 231;
    if (const ParametrePI* p16 = cherche(pis, 16); p16 && valeur_pi(*p16) > 2) return 232;
    if (const ParametrePI* p = cherche(pis, 61)) id_client_ = texte_pi(*p);
    if (const ParametrePI* p = cherche(pis, 62)) id_banque_ = texte_pi(*p);
  }
  // A message is bounded: parts past a journal text's room are refused.
  if (message_.size() + pi91.size() > 1000) return 1318;
  message_ += pi91;
  return 0;
}

// ---------------------------------------------------------------- transfer

int ConnexionPesit::ecrit_donnees(const unsigned char* octets, std::size_t n) {
  if (n == 0) return 0;
  const std::size_t debut = a_ecrire_.size();
  if (compression_ != 0) {
    // Never more than one record, whatever the codes say.
    const std::size_t limite = long_article_ > 0 ? long_article_ : 65535;
    if (decompresse(octets, n, compression_, limite, precedent_, a_ecrire_) != DECOMP_OK) {
      a_ecrire_.resize(debut);
      log_protocole("Erreur decompression", static_cast<int>(n), "octets", NIVEAU_INFO);
      return 1213;
    }
  } else {
    a_ecrire_.append(reinterpret_cast<const char*>(octets), n);
  }
  // Data code 1 is EBCDIC text, stored in ASCII; 0 (ASCII) and 2 (binary)
  // are stored as they come.
  if (code_donnees_ == 1)
    STR_ebcdic_ascii(a_ecrire_.data() + debut, static_cast<int>(a_ecrire_.size() - debut));
  return a_ecrire_.size() >= TAILLE_ECRITURE ? vide_donnees() : 0;
}

int ConnexionPesit::vide_donnees() {
  if (a_ecrire_.empty()) return 0;
  std::size_t fait = 0;
  while (fait < a_ecrire_.size()) {
    const ssize_t k = fd_travail_ >= 0 ? write(fd_travail_, a_ecrire_.data() + fait, a_ecrire_.size() - fait) : -1;
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      log_protocole("Erreur ecriture fichier", static_cast<int>(a_ecrire_.size() - fait), "octets", NIVEAU_ERREUR);
      a_ecrire_.clear();
      return 1213;
    }
    fait += static_cast<std::size_t>(k);
  }
  a_ecrire_.clear();
  return 0;
}

int ConnexionPesit::h_donnees(uint16_t code, const unsigned char* corps, std::size_t n) {
  if (acces_ != 0 || fd_travail_ < 0) return 1213;
  // A record longer than the one agreed is refused before anything of it
  // is written.
  auto trop_long = [&](std::size_t lg) { return long_article_ > 0 && lg > long_article_; };
  if (code == PESIT_DTF && parametre_ > 0) {
    std::size_t i = 0;
    for (int r = 0; r < parametre_; ++r) {
      if (n - i < 2) return 1213;
      const std::size_t lg = static_cast<std::size_t>(corps[i] << 8 | corps[i + 1]);
      i += 2;
      if (lg > n - i || (compression_ == 0 && trop_long(lg))) return 1213;
      if (int d = ecrit_donnees(corps + i, lg); d != 0) return d;
      i += lg;
      ++nb_recus_;
      if (octets_portes_ >= 0) octets_portes_ += static_cast<int64_t>(lg);
    }
    return 0;
  }
  if ((code == PESIT_DTF || code == PESIT_DTFDA) && compression_ == 0 && trop_long(n)) return 1213;
  if (int d = ecrit_donnees(corps, n); d != 0) return d;
  if (code == PESIT_DTF || code == PESIT_DTFDA) ++nb_recus_;
  if (octets_portes_ >= 0) octets_portes_ += static_cast<int64_t>(n);
  return 0;
}

int ConnexionPesit::h_syn() {
  if (fd_travail_ < 0) return 218;
  if (int d = vide_donnees(); d != 0) return d;
  const off_t position = lseek(fd_travail_, 0, SEEK_CUR);
  if (position < 1) return 218;
  const ReglagesServeur& r = reglages_serveur();
  const uint32_t point = point_synchro_ + 1;
  // The data before the point is on disk before the point exists: a restart
  // from it after a crash must find them there.
  if (fdatasync(fd_travail_) != 0) {
    log_protocole("Erreur ecriture fichier", static_cast<int>(position), "octets", NIVEAU_ERREUR);
    return 307;
  }
  if (ecrit_point_synchro(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id_, static_cast<int>(point),
                          position, static_cast<int>(nb_recus_), octets_portes_) != 0)
    return 307;
  point_synchro_ = point;
  synchro_ = true;
  return 0;
}

int ConnexionPesit::h_resyn(const std::vector<ParametrePI>& pis) {
  const ParametrePI* p18 = cherche(pis, 18);
  if (!cherche(pis, 2) || !p18) return 1318;
  const ReglagesServeur& r = reglages_serveur();
  const uint32_t point = valeur_pi(*p18);
  int articles = 0;
  int64_t portes = -1;
  const int64_t seek = lit_point_synchro(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id_,
                                         static_cast<int>(point), &articles, &portes);
  if (seek < 0) return 306;
  // A file being served: its sending thread reads through the same offset
  // and numbers the points. It stops here and starts again from the point
  // once the answer is sent, so that what follows the answer and the points
  // it numbers start from there.
  const bool relance = acces_ != 0 && envoi_ && !envoi_->pause;
  if (acces_ != 0) arrete_envoi();
  if (fd_travail_ < 0 || lseek(fd_travail_, seek, SEEK_SET) != seek) return 218;
  if (acces_ == 0 && ftruncate(fd_travail_, seek) != 0) return 218;
  // The records past the point come again: they count once.
  if (acces_ == 0) {
    nb_recus_ = static_cast<uint32_t>(std::max(articles, 0));
    octets_portes_ = portes;
  }
  supprime_points_depuis(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id_, static_cast<int>(point) + 1);
  point_synchro_ = point;
  if (relance) envoi_a_lancer_ = true;
  return 0;
}

int ConnexionPesit::h_idt(const std::vector<ParametrePI>& pis) {
  const ParametrePI* p19 = cherche(pis, 19);
  if (!cherche(pis, 2) || !p19) return 1318;
  const uint32_t fin = valeur_pi(*p19);
  // Acknowledged whatever the end of the transfer gives: its failure is in
  // the journal.
  int d = 0;
  if (fin == 8 && envoi_) envoi_->pause = true;
  if (fin == 4) d = fin_transfert(0);
  if (fin == 12 || fin == 16) d = fin_transfert(2);
  if (d != 0) journal("Msg_PeSIT_Idt", 2, d, "");
  return 0;
}

int ConnexionPesit::fin_transfert(int etat) {
  const ReglagesServeur& r = reglages_serveur();
  if (spf_id_ <= 0) return 0;
  if (int d = vide_donnees(); d != 0) return d;
  arrete_envoi();
  struct stat st {};
  if (fd_travail_ >= 0) {
    if (fstat(fd_travail_, &st) == 0) nb_octets_ = static_cast<uint64_t>(st.st_size);
    close(fd_travail_);
    fd_travail_ = -1;
  }
  int d = 0;
  if (acces_ == 0) {
    if (fichier_travail_.empty()) return 1213;
    // The store takes the work file's own inode: a writer still holding it
    // would change the stored file under the flux.
    if (ouvert_en_ecriture_ailleurs(fichier_travail_)) {
      log_protocole("Erreur stockage fichier", 0, fichier_travail_ + " ouvert ailleurs", NIVEAU_ERREUR);
      return 1213;
    }
    int fic = 0;
    std::string message;
    if (stocke_fichier_travail(fichier_travail_.c_str(), r.clt_id, &fic, message) != 0 || fic == 0) {
      if (!message.empty()) log_protocole("Erreur stockage fichier", 0, message, NIVEAU_ERREUR);
      return 1213;
    }
    // Completed, its identifier goes on the row: a restart asked under it
    // is answered that the file is here.
    if (ferme_fichier(spf_id_, fic, static_cast<int>(nb_recus_), static_cast<int>(long_article_),
                      static_cast<int64_t>(nb_octets_), etat, etat == 1 ? static_cast<int>(id_transfert_) : 0) != 0) {
      supprime_contenu(r.clt_id, fic);
      return 1212;
    }
    fin_enregistree_ = true;
    supprime_contenu(r.clt_id, fic_id_);
    fic_id_ = fic;
  } else if (etat == 1) {
    // Read to its end: a restart asked under its identifier is answered
    // that the partner had it; no earlier reading of it will be taken up.
    // Only while this session still holds the reading's lock: one that
    // lost it may have let another reading take the file meanwhile.
    // Its points stay: the end sent keeps a new reading off the file.
    if (verrou_.empty() || verrou_tenu(verrou_) != 1) {
      log_protocole("Verrou de lecture perdu", spf_id_, demandeur_, NIVEAU_ERREUR);
      return 1212;
    }
    if (ferme_fichier(spf_id_, fic_id_, static_cast<int>(nb_articles_), static_cast<int>(long_article_),
                      static_cast<int64_t>(nb_octets_), 2, static_cast<int>(id_transfert_)) != 0) {
      d = 1212;
    } else {
      fin_enregistree_ = true;
      supprime_points_fichier(r.clt_id, spf_id_);
    }
  }
  supprime_points_synchro(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id_);
  supprime_fichier_travail();
  if (acces_ == 0) suit_reception(0);
  // Once the row is closed (served, or the reading given up), another
  // reading may look at it.
  rend_verrou();
  return d;
}

int ConnexionPesit::reprend_reception(const std::vector<ParametrePI>& pis, int spf_id) {
  const ReglagesServeur& r = reglages_serveur();
  int fic = 0;
  if (lit_fichier_en_cours(r.clt_id, spf_id, &fic) != 0) return 233;
  const std::string chemin = FIC_chemin("", r.rep_tmp, "zavodevid-" + std::to_string(spf_id), "dat");
  const int fd = open(chemin.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 233;
  supprime_fichier_travail();
  fd_travail_ = fd;
  fichier_travail_ = chemin;
  spf_id_ = spf_id;
  fic_id_ = fic;
  // From the point the caller names, or else the last one written.
  const int dernier = dernier_point_synchro(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id);
  int point = dernier;
  if (const ParametrePI* p18 = cherche(pis, 18)) point = std::min<int>(point, static_cast<int>(valeur_pi(*p18)));
  if (point <= 0) return 233;
  int articles = 0;
  int64_t portes = -1;
  const int64_t seek =
      lit_point_synchro(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id, point, &articles, &portes);
  if (seek < 0 || lseek(fd, seek, SEEK_SET) != seek || ftruncate(fd, seek) != 0) return 233;
  octets_portes_ = portes;
  supprime_points_depuis(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id, point + 1);
  point_synchro_ = static_cast<uint32_t>(point);
  // The records before the point count: the row holds the whole file's.
  nb_recus_ = static_cast<uint32_t>(std::max(articles, 0));
  return 0;
}

int ConnexionPesit::h_read(const std::vector<ParametrePI>& pis) {
  const ReglagesServeur& r = reglages_serveur();
  if (acces_ == 0) return 226;
  const ParametrePI* p18 = cherche(pis, 18);
  if (!p18) return 1318;
  const uint32_t point = valeur_pi(*p18);
  if (spf_id_ <= 0) return 1213;
  arrete_envoi();
  supprime_fichier_travail();
  // A name of its own, taken by an exclusive create: two callers reading
  // at once, through this process or another on the same RepTmp, never
  // share it.
  std::string chemin;
  const int cree = FIC_cree_unique(r.rep_tmp, "zavodevid-s", "dat", chemin);
  if (cree < 0) return 1211;
  close(cree);
  int64_t taille = 0;
  std::string message;
  if (extrait_fichier(r.clt_id, fic_id_, chemin.c_str(), 'E', &taille, message) != 0 || !message.empty()) {
    unlink(chemin.c_str());
    if (!message.empty()) log_protocole("Erreur extraction fichier", 0, message, NIVEAU_ERREUR);
    return 1213;
  }
  fichier_travail_ = chemin;
  fd_travail_ = open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_travail_ < 0) return 1211;
  if (point != 0) {
    // Where point k was: the sending puts its points after whole records,
    // and an earlier connection may have had another interval.
    const int64_t seek = lit_point_synchro(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id_,
                                           static_cast<int>(point));
    if (seek < 0 || lseek(fd_travail_, static_cast<off_t>(seek), SEEK_SET) != seek) return 214;
  }
  // The points past it are numbered again by this sending.
  supprime_points_depuis(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id_, static_cast<int>(point) + 1);
  // Until its TRANS.END, the file read from its start is this partner's to
  // ask for again under this identifier: a reader that stored it and lost
  // our answer must not be served it as a new file.
  if (point == 0 && lit_point_synchro(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id_, 0) < 0 &&
      ecrit_point_depart(r.clt_id, par_appelant_, static_cast<int>(id_transfert_), spf_id_) != 0)
    return 1213;
  point_synchro_ = point;
  envoi_a_lancer_ = true;
  return 0;
}

int ConnexionPesit::h_ack_syn(const std::vector<ParametrePI>& pis) {
  const ParametrePI* p20 = cherche(pis, 20);
  if (!p20) return 1318;
  // Every point sent was recorded before its SYN left.
  if (!envoi_ || valeur_pi(*p20) > envoi_->points_envoyes) return 307;
  return 0;
}

void ConnexionPesit::lance_envoi() {
  auto e = std::make_unique<EnvoiFichier>();
  e->fd = dup(fd_travail_);
  if (e->fd < 0) return;
  e->sortie = sortie_;
  e->points_envoyes = point_synchro_;
  const off_t depart = lseek(fd_travail_, 0, SEEK_CUR);
  e->depart = depart > 0 ? static_cast<uint64_t>(depart) : 0;
  log_protocole("Send Datas", 0, demandeur_, NIVEAU_INFO);
  // What the thread needs is copied: nothing of the connection changes
  // under it but through its own record.
  const std::size_t lg_article = long_article_;
  const int controle = controle_;
  const uint8_t dest = static_cast<uint8_t>(id_appelant_);
  const bool record = !tls_;
  const bool synchro = synchro_;
  const int compression = compression_;
  const uint64_t intervalle = static_cast<uint64_t>(intervalle_) * 1024;
  EnvoiFichier* ctl = e.get();
  SortieConnexion* sortie = sortie_.get();
  e->fil = std::thread([ctl, sortie, lg_article, controle, dest, record, synchro, intervalle, compression] {
    // FPDUs are gathered into batches of whole FPDUs and queued when the
    // output has room: the thread waits there, never on the peer itself.
    std::string lot;
    auto ajoute = [&](const std::string& trame) {
      if (record) lot += std::string{static_cast<char>(trame.size() >> 8), static_cast<char>(trame.size() & 0xFF)};
      lot += trame;
    };
    auto vide_lot = [&] {
      const bool ok = sortie->depose_en_attente(std::move(lot), ctl->arret);
      lot.clear();
      return ok;
    };
    constexpr std::size_t TAILLE_LOT = 32 * 1024;
    std::string tampon(lg_article, '\0');
    uint64_t envoyes = 0, au_point = 0;
    while (!ctl->arret) {
      if (ctl->pause) {
        // Nothing more after IDT 8, not even what was gathered unsent.
        lot.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      const ssize_t n = lg_article > 0 ? read(ctl->fd, tampon.data(), tampon.size()) : 0;
      if (n <= 0) {
        // The file went whole once DTF.END leaves: recorded before.
        const bool fin = n == 0 && vide_lot() && ctl->enregistre(EnvoiFichier::FIN_ENVOYEE, ctl->depart + envoyes);
        if (ctl->arret) return;
        // A read error ends with an ABORT; an end that could not be recorded
        // too, its resources short for now.
        const std::string diag = n < 0 || fin ? std::string("\0\0\0", 3) : valeur_diagnostic(201);
        ParametrePI pi2[] = {pesit_pi(2, diag.data(), 3), {}};
        ajoute(fin ? pesit_encode(pi2, PESIT_DTF_END, dest, 0, controle) : pesit_encode(pi2, PESIT_ABORT, dest, 4, controle));
        vide_lot();
        return;
      }
      std::string donnees = tampon.substr(0, static_cast<std::size_t>(n));
      if (compression != 0) {
        std::string c;
        compresse(reinterpret_cast<const unsigned char*>(donnees.data()), donnees.size(), compression, c);
        donnees.swap(c);
      }
      ajoute(pesit_encode_donnees(donnees, PESIT_DTF, dest, 0, controle));
      envoyes += static_cast<uint64_t>(n);
      if (synchro && intervalle > 0 && envoyes >= au_point + intervalle) {
        // The point goes once what came before it has left, and once it is
        // recorded: a point that could not be is not given.
        if (!vide_lot() || !sortie->attend_vide(ctl->arret)) return;
        au_point = envoyes;
        const uint32_t point = ctl->points_envoyes + 1;
        if (ctl->enregistre(static_cast<int32_t>(point), ctl->depart + envoyes)) {
          ctl->points_envoyes = point;
          ParametrePI syn[] = {pesit_pi_entier(20, point, 3), {}};
          ajoute(pesit_encode(syn, PESIT_SYN, dest, 0, controle));
        } else if (ctl->arret) {
          return;
        }
      }
      if (lot.size() >= TAILLE_LOT && !vide_lot()) return;
    }
  });
  envoi_ = std::move(e);
}

#include "ecoute.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "connexion.h"
#include "journal_protocole.h"
#include "nettoyage.h"
#include "sortie.h"
#include "sql.h"
#include "tables.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "zavodevid";
using Horloge = std::chrono::steady_clock;

// Bytes read from one peer at one wake (a fast sender does not pile its
// whole file in memory ahead of the protocol, nor keep the others waiting).
constexpr std::size_t LECTURE_PAR_REVEIL = 64 * 1024;
// Input not yet handled above which a peer is not read: one whole FPDU with
// its record length and check bytes always fits below it.
constexpr std::size_t ENTREE_MAX = 2 * 65540;
constexpr int ACCEPTES_PAR_REVEIL = 64;
// TLS handshake steps at one turn of the loop (a step may cost a signature):
// the others wait for the next turn, after the new connections and the
// bytes of those already through.
constexpr int POIGNEES_PAR_TOUR = 32;
// Connections read before one gives way (their bytes had come, unread;
// over TLS within the turn's handshake steps): past that the one chosen
// goes as it stands.
constexpr int LECTURES_AVANT_EVICTION = 8;
// Bytes not yet sent that the kernel keeps for one peer (bytes in flight
// to a peer that reads are not counted).
constexpr int NOYAU_NON_ENVOYE = 128 * 1024;
// A connection being closed has this long at most to take its last answer.
constexpr int DELAI_FERMETURE_MAX = 5;
constexpr auto PERIODE_NETTOYAGE = std::chrono::hours(24);
// A quiet server proves its database session this often: a session lost
// meanwhile (killed, the server restarted, its idle time-out) ends the run
// at once, not at the next partner's call.
constexpr auto PERIODE_CONTROLE_SESSION = std::chrono::seconds(5);

// epoll keys that are not connection numbers.
constexpr uint64_t CLE_ECOUTE = UINT64_MAX, CLE_ARRET = UINT64_MAX - 1, CLE_REVEIL = UINT64_MAX - 2;

int g_arret = -1;

std::string texte_tls() {
  std::string t;
  while (unsigned long e = ERR_get_error()) {
    char b[256];
    ERR_error_string_n(e, b, sizeof b);
    if (!t.empty()) t += "; ";
    t += b;
  }
  return t;
}

}  // namespace

std::string adresse_pair(const sockaddr_storage& a) {
  char t[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      in_addr a4{};
      std::memcpy(&a4, a6.sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &a4, t, sizeof t);
    } else {
      inet_ntop(AF_INET6, &a6.sin6_addr, t, sizeof t);
    }
  } else if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, t, sizeof t);
  }
  return t;
}

std::string cle_adresse(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (!IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      in6_addr p = a6.sin6_addr;
      std::memset(p.s6_addr + 8, 0, 8);
      char t[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &p, t, sizeof t);
      return std::string(t) + "/64";
    }
  }
  return adresse_pair(a);
}

namespace {

void log_systeme(const char* quoi, int code) {
  log_protocole(quoi, code, std::strerror(code), NIVEAU_FATAL);
  log_erreur(MODULE, __LINE__, TexteLocal("Err_ZavodEvid_Ecoute"), (std::string(quoi) + " : " + std::strerror(code)).c_str());
}

long secondes(Horloge::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

// How far a connection not yet through its CONNECT has come; the lowest
// gives way first. SILENCIEUSE: nothing yet since its accept, or over plain
// TCP bytes that are not a whole pre-connection (a partner's comes whole: a
// part that stays a part is a flood's trick). EN_ROUTE: in its TLS
// handshake or past it (a handshake without a verified client certificate
// proves nothing: anyone can finish one). PROUVEE: it has shown it knows a
// partner's credentials (its pre-connection found the partner, or its
// client certificate verified in the handshake) and never gives way to a
// newcomer.
enum Avancement { FERMANTE = -1, SILENCIEUSE = 0, EN_ROUTE = 1, PROUVEE = 2 };
// Order of the connections that may give way: how far they came, then the
// moment since which they have waited for their peer (their accept while
// silent, their last handshake message once on their way), then their
// number.
using Rang = std::tuple<int, Horloge::time_point, uint64_t>;
// Connections that may give way in that order, with how many there are of
// each rank.
struct Ordre {
  std::set<Rang> rangs;
  std::size_t nb[3] = {};  // FERMANTE, SILENCIEUSE, EN_ROUTE
  void ajoute(const Rang& r) {
    rangs.insert(r);
    ++nb[std::get<0>(r) + 1];
  }
  void retire(const Rang& r) {
    rangs.erase(r);
    --nb[std::get<0>(r) + 1];
  }
  // The first of that rank, or null.
  const Rang* premier(int av) const {
    const auto it = rangs.lower_bound(Rang{av, Horloge::time_point::min(), 0});
    return it != rangs.end() && std::get<0>(*it) == av ? &*it : nullptr;
  }
};

struct Socket {
  uint64_t numero = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  std::string adresse;
  std::string cle;            // the sender it counts for (cle_adresse)
  bool comptee = false;       // counted among those not through their CONNECT
  std::optional<Rang> rang;   // its place among those that may give way
  bool poignee_faite = false;
  bool certificat_verifie = false;  // a client certificate verified in the handshake
  bool casse = false;      // the link failed: no TLS close alert
  bool fermeture = false;  // to be closed once its output is written
  bool fermee = false;
  bool ecriture_veut_lire = false, lecture_veut_ecrire = false;  // TLS records in the other direction
  uint32_t interet = 0;
  Horloge::time_point debut, derniere_lecture;
  // Its last TLS handshake message: bytes after the handshake that are not
  // yet a whole pre-connection are no step (a flood may trickle them).
  Horloge::time_point derniere_poignee;
  std::shared_ptr<SortieConnexion> sortie;
  std::unique_ptr<ConnexionPesit> connexion;

  ~Socket() {
    if (ssl) {
      if (poignee_faite && !casse) SSL_shutdown(ssl);  // one try: the socket never blocks
      SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
  }
};
using PtrSocket = std::shared_ptr<Socket>;

// Wake-ups from the sending threads: the connections whose empty output
// just got something to write.
struct Reveils {
  std::mutex verrou;
  std::vector<uint64_t> numeros;
  int fd = -1;
  void signale(uint64_t numero) {
    {
      std::lock_guard<std::mutex> l(verrou);
      numeros.push_back(numero);
    }
    const uint64_t un = 1;
    [[maybe_unused]] ssize_t n = write(fd, &un, sizeof un);
  }
};

class Boucle {
 public:
  Boucle(const DemarrageEcoute& d, int ecoute, int ep) : d_(d), l_(d.limites), ecoute_(ecoute), ep_(ep) {
    reveils_.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ajoute_epoll(ecoute_, EPOLLIN, CLE_ECOUTE);
    ajoute_epoll(g_arret, EPOLLIN, CLE_ARRET);
    ajoute_epoll(reveils_.fd, EPOLLIN, CLE_REVEIL);
  }
  ~Boucle() {
    while (!sockets_.empty()) ferme(sockets_.begin()->second);
    ConnexionPesit::journalise_refus_comptes();
    if (reveils_.fd >= 0) close(reveils_.fd);
    if (reserve_ >= 0) close(reserve_);
  }

  void tourne() {
    nettoie();
    auto prochain_nettoyage = Horloge::now() + PERIODE_NETTOYAGE;
    auto prochaine_verification = Horloge::now();
    auto prochains_refus = Horloge::now() + std::chrono::minutes(1);
    auto prochain_controle = Horloge::now() + PERIODE_CONTROLE_SESSION;
    std::optional<Horloge::time_point> fin_vidange;
    for (;;) {
      epoll_event evs[256];
      const int n = epoll_wait(ep_, evs, 256, a_reprendre_.empty() ? 1000 : 0);
      poignees_tour_ = 0;
      // The round's protocol lines are written together (one per FPDU
      // otherwise), before any answer leaves and before the next wait.
      LotJournalProtocole lot;
      // New connections are taken after the bytes that came on those held:
      // a partner whose step came is read before anyone is pushed out.
      bool a_accepter = false;
      for (int i = 0; i < n; ++i) {
        const uint64_t cle = evs[i].data.u64;
        if (cle == CLE_ARRET) return;
        if (cle == CLE_ECOUTE) {
          a_accepter = true;
        } else if (cle == CLE_REVEIL) {
          uint64_t v = 0;
          [[maybe_unused]] ssize_t k = read(reveils_.fd, &v, sizeof v);
          std::vector<uint64_t> numeros;
          {
            std::lock_guard<std::mutex> l(reveils_.verrou);
            numeros.swap(reveils_.numeros);
          }
          for (uint64_t num : numeros) traite(num);
        } else {
          traite(cle);
        }
      }
      if (a_accepter) accepte();
      // Sockets with work left that no event will announce.
      std::vector<uint64_t> reprises;
      reprises.swap(a_reprendre_);
      for (uint64_t num : reprises) traite(num);
      const auto maintenant = Horloge::now();
      if (maintenant >= prochaine_verification) {
        prochaine_verification = maintenant + std::chrono::seconds(1);
        verifie_delais(maintenant);
        rapporte_refus(maintenant);
      }
      if (maintenant >= prochains_refus) {
        prochains_refus = maintenant + std::chrono::minutes(1);
        ConnexionPesit::journalise_refus_comptes();
      }
      if (maintenant >= prochain_nettoyage) {
        prochain_nettoyage = maintenant + PERIODE_NETTOYAGE;
        nettoie();
      }
      if (!fin_vidange && maintenant >= prochain_controle) {
        prochain_controle = maintenant + PERIODE_CONTROLE_SESSION;
        controle_session();
      }
      if (!fin_vidange && sql_SessionPerdue()) fin_vidange = abandonne_tout();
      if (fin_vidange && (sockets_.empty() || Horloge::now() >= *fin_vidange)) return;
    }
  }

 private:
  void ajoute_epoll(int fd, uint32_t evenements, uint64_t cle) {
    epoll_event e{};
    e.events = evenements;
    e.data.u64 = cle;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }

  // The database session is lost (the request layer said it and asked the
  // run to end): no new connection, every transfer under way ends as an
  // ABORT, and the answers already queued get DELAI_FERMETURE_MAX to leave.
  // The stop that follows the loss does not cut that short. When the loop
  // ends.
  Horloge::time_point abandonne_tout() {
    log_protocole("Session base perdue", 0, std::to_string(sockets_.size()) + " connexions", NIVEAU_FATAL);
    epoll_ctl(ep_, EPOLL_CTL_DEL, ecoute_, nullptr);
    epoll_ctl(ep_, EPOLL_CTL_DEL, g_arret, nullptr);
    std::vector<PtrSocket> tous;
    for (const auto& [num, s] : sockets_) tous.push_back(s);
    for (const PtrSocket& s : tous) {
      if (s->fermee) continue;
      s->connexion->abandonne();
      s->fermeture = true;
      if (!ecrit(*s)) ferme(s);
      else termine_ou_attend(s);
    }
    return Horloge::now() + std::chrono::seconds(DELAI_FERMETURE_MAX);
  }

  // ------------------------------------------------------------ accept

  void accepte() {
    for (int i = 0; i < ACCEPTES_PAR_REVEIL; ++i) {
      sockaddr_storage a{};
      socklen_t la = sizeof a;
      const int c = accept4(ecoute_, reinterpret_cast<sockaddr*>(&a), &la, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // No descriptor left: the waiting connection is taken and closed,
          // else it would wake the loop again at once, for ever.
          if (reserve_ >= 0) close(reserve_);
          const int k = accept(ecoute_, nullptr, nullptr);
          if (k >= 0) close(k);
          reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
          ++refus_;
        }
        return;
      }
      const std::string cle = cle_adresse(a);
      if (!fait_place(cle)) {
        close(c);
        ++refus_;
        continue;
      }
      // The kernel keeps little unsent for a peer: what it does not take
      // stays in the connection's bounded queue, where it stops the
      // reading of that peer.
      const int reserve_noyau = NOYAU_NON_ENVOYE;
      setsockopt(c, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &reserve_noyau, sizeof reserve_noyau);
      // Answers are whole FPDUs that the caller waits for: none is held back
      // for the acknowledgement of what went before.
      const int un = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
      auto s = std::make_shared<Socket>();
      s->numero = ++numero_;
      s->fd = c;
      s->adresse = adresse_pair(a);
      s->cle = cle;
      s->debut = s->derniere_lecture = s->derniere_poignee = Horloge::now();
      Reveils* r = &reveils_;
      const uint64_t num = s->numero;
      s->sortie = std::make_shared<SortieConnexion>(static_cast<std::size_t>(l_.taille_sortie),
                                                    [r, num] { r->signale(num); });
      s->connexion = std::make_unique<ConnexionPesit>(s->numero, d_.tls != nullptr, s->sortie, s->cle);
      if (d_.tls) {
        s->ssl = SSL_new(d_.tls);
        if (!s->ssl || SSL_set_fd(s->ssl, c) != 1) {
          log_protocole("SSL_new", 0, texte_tls(), NIVEAU_ERREUR);
          continue;
        }
        SSL_set_accept_state(s->ssl);
      }
      s->interet = EPOLLIN;
      ajoute_epoll(c, EPOLLIN, s->numero);
      sockets_[s->numero] = s;
      reclasse(*s);
    }
  }

  // How far the connection has come (Avancement), and since when it has
  // waited for its peer.
  static int avancement(const Socket& s, Horloge::time_point& depuis) {
    depuis = s.debut;
    if (s.fermeture) return FERMANTE;
    if (s.connexion->preconnectee() || s.certificat_verifie) return PROUVEE;
    if (s.ssl && SSL_get_state(s.ssl) != TLS_ST_BEFORE) {
      depuis = s.derniere_poignee;
      return EN_ROUTE;
    }
    return SILENCIEUSE;
  }

  // Puts the connection in its place in the counts of those not through
  // their CONNECT (per address too) and in the order of those that may give
  // way, after anything that may have moved it, and takes it out of both
  // once closed.
  void reclasse(Socket& s) {
    const bool comptee = !s.fermee && s.connexion && !s.connexion->connectee();
    if (!comptee && !s.comptee && !s.rang) return;  // a connected partner's round
    if (comptee != s.comptee) {
      s.comptee = comptee;
      Adresse& a = adresses_[s.cle];
      if (comptee) {
        ++non_connectees_;
        ++a.nb;
      } else {
        --non_connectees_;
        --a.nb;
      }
      if (a.nb > part_) surchargees_.insert(s.cle);
      else surchargees_.erase(s.cle);
    }
    std::optional<Rang> r;
    if (comptee) {
      Horloge::time_point depuis;
      const int a = avancement(s, depuis);
      if (a < PROUVEE) r = Rang{a, depuis, s.numero};
    }
    if (r != s.rang) {
      Adresse& a = adresses_[s.cle];
      if (s.rang) {
        ordre_.retire(*s.rang);
        a.ordre.retire(*s.rang);
      }
      if (r) {
        ordre_.ajoute(*r);
        a.ordre.ajoute(*r);
      }
      s.rang = r;
    }
    const auto it = adresses_.find(s.cle);
    if (it != adresses_.end() && it->second.nb == 0 && it->second.ordre.rangs.empty()) adresses_.erase(it);
  }

  // The connection that gives way to a newcomer (from that sender only
  // when cle is given), among those not through their CONNECT and not
  // proven. First one being closed; then of the two other ranks the one
  // that holds more of those places (the silent ones at equal numbers): a
  // flood of connections that stay silent, or that send a byte, or that
  // finish a TLS handshake and stop, pushes out its own kind, whichever it
  // is, and not a partner of the other kind (one just connected, or one in
  // its handshake). Within the rank one of a sender holding more than a
  // tenth of the places not through their CONNECT (a flood from a few
  // addresses pushes out its own); then the one that has waited longest
  // for its peer, so that a partner that came after the flood's
  // connections or moved since goes after them. None when every such
  // connection is proven.
  PtrSocket victime(const std::string* cle) {
    const Ordre* ordre = &ordre_;
    if (cle) {
      const auto it = adresses_.find(*cle);
      if (it == adresses_.end()) return nullptr;
      ordre = &it->second.ordre;
    }
    int rangs[3] = {FERMANTE, SILENCIEUSE, EN_ROUTE};
    if (ordre->nb[EN_ROUTE + 1] > ordre->nb[SILENCIEUSE + 1]) std::swap(rangs[1], rangs[2]);
    for (const int av : rangs) {
      const Rang* v = nullptr;
      if (!cle)
        for (const std::string& a : surchargees_)
          if (const Rang* r = adresses_[a].ordre.premier(av); r && (!v || *r < *v)) v = r;
      if (!v) v = ordre->premier(av);
      if (v) return trouve(std::get<2>(*v));
    }
    return nullptr;
  }

  // Bytes the peer sent that the loop has not read yet.
  static bool octets_en_attente(const Socket& s) {
    int n = 0;
    return ::ioctl(s.fd, FIONREAD, &n) == 0 && n > 0;
  }

  // Room for one more connection from that sender (cle_adresse).
  // Connections not yet through their CONNECT give way, never connected
  // partners nor those that proved a partner's credentials: past
  // ConnexionsParAdresse from one sender one of its own goes; past
  // ConnexionsNonIdentifiees or Connexions, one of any (victime). The one
  // chosen is read first when bytes of its peer wait unread (a busy server
  // is slow, not its partner): it may be on its way after all. false when
  // none may go: refuse the newcomer.
  bool fait_place(const std::string& cle) {
    for (int lectures = 0;;) {
      const auto it = adresses_.find(cle);
      const std::size_t nb_adresse = it == adresses_.end() ? 0 : it->second.nb;
      PtrSocket v;
      if (nb_adresse >= static_cast<std::size_t>(l_.connexions_par_adresse)) {
        v = victime(&cle);
      } else if (non_connectees_ >= static_cast<std::size_t>(l_.connexions_non_connectees) ||
                 sockets_.size() >= static_cast<std::size_t>(l_.connexions)) {
        v = victime(nullptr);
      } else {
        return true;
      }
      if (!v) return false;
      if (lectures < LECTURES_AVANT_EVICTION && std::get<0>(*v->rang) != FERMANTE && lisible_ce_tour(*v) &&
          octets_en_attente(*v)) {
        ++lectures;
        traite(v->numero);
        continue;
      }
      ++evincees_;
      ferme(v);
    }
  }

  // Refusals and evictions come in floods: one line a second in the
  // protocol log, one a minute in the error log.
  void rapporte_refus(Horloge::time_point maintenant) {
    if (refus_ == 0 && evincees_ == 0) return;
    const std::string texte = std::to_string(sockets_.size()) + " connexions (max " + std::to_string(l_.connexions) +
                              ", " + std::to_string(l_.connexions_non_connectees) + " non identifiees)";
    if (refus_) log_protocole("Connexions refusees", static_cast<int>(refus_), texte, NIVEAU_WARNING);
    if (evincees_) log_protocole("Connexions non identifiees fermees", static_cast<int>(evincees_), texte, NIVEAU_WARNING);
    refus_minute_ += refus_ + evincees_;
    refus_ = evincees_ = 0;
    if (maintenant >= prochain_log_erreur_) {
      prochain_log_erreur_ = maintenant + std::chrono::minutes(1);
      log_erreur(MODULE, __LINE__, TexteLocal("Err_ZavodEvid_Connexions"),
                 (std::to_string(refus_minute_) + " : " + texte).c_str());
      refus_minute_ = 0;
    }
  }

  // ------------------------------------------------------------ one socket

  PtrSocket trouve(uint64_t numero) {
    const auto it = sockets_.find(numero);
    return it == sockets_.end() ? nullptr : it->second;
  }

  bool peut_lire(const Socket& s) const {
    return !s.fermeture && !s.sortie->pleine() && s.connexion->entree_en_attente() < ENTREE_MAX;
  }

  // Within this turn's share of TLS handshake steps, or past its handshake.
  bool lisible_ce_tour(const Socket& s) const {
    return !s.ssl || s.poignee_faite || poignees_tour_ < POIGNEES_PAR_TOUR;
  }

  void traite(uint64_t numero) {
    const PtrSocket s = trouve(numero);
    if (!s || s->fermee) return;
    traite(s);
    if (!s->fermee) reclasse(*s);
  }

  void traite(const PtrSocket& s) {
    if (s->ssl && !s->poignee_faite) {
      // Past this turn's share its readiness is reported again at the
      // next wait.
      if (!lisible_ce_tour(*s)) return;
      ++poignees_tour_;
      if (!poignee(*s)) return;
    }
    // What the sending thread waits to have recorded, before anything else.
    if (!s->fermeture) s->connexion->enregistre_pour_envoi();
    if (!ecrit(*s)) return ferme(s);
    if (s->fermeture) return termine_ou_attend(s);
    // Input kept while the output was full goes first, then new bytes.
    if (s->connexion->entree_retenue() && !s->sortie->pleine() && !s->connexion->reprend()) s->fermeture = true;
    if (!s->fermeture && peut_lire(*s)) lit_et_traite(*s);
    if (s->fermee) return;
    if (!ecrit(*s)) return ferme(s);
    if (s->fermeture) return termine_ou_attend(s);
    if (!s->sortie->pleine() &&
        (s->connexion->entree_retenue() || (s->ssl && SSL_pending(s->ssl) > 0 && peut_lire(*s))))
      a_reprendre_.push_back(s->numero);
    interet(*s);
  }

  // The TLS handshake, step by step. true once done.
  bool poignee(Socket& s) {
    ERR_clear_error();
    const uint64_t lus = BIO_number_read(SSL_get_rbio(s.ssl));
    const int r = SSL_do_handshake(s.ssl);
    // A handshake message read is a step: the peer is on its way.
    if (BIO_number_read(SSL_get_rbio(s.ssl)) != lus) s.derniere_poignee = Horloge::now();
    if (r == 1) {
      s.poignee_faite = true;
      s.certificat_verifie = SSL_get0_peer_certificate(s.ssl) != nullptr && SSL_get_verify_result(s.ssl) == X509_V_OK;
      return true;
    }
    const int err = SSL_get_error(s.ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      modifie(s, err == SSL_ERROR_WANT_WRITE ? EPOLLOUT : EPOLLIN);
      return false;
    }
    log_protocole("SSL_accept", err, s.adresse + " " + texte_tls(), NIVEAU_ERREUR);
    s.casse = true;
    ferme(trouve(s.numero));
    return false;
  }

  void lit_et_traite(Socket& s) {
    std::string recu;
    const int r = lit(s, recu);
    bool garde = r >= 0;
    if (!recu.empty()) {
      s.derniere_lecture = Horloge::now();
      garde = s.connexion->recoit(recu.data(), recu.size()) && garde;
    }
    // Closed by the protocol or by the peer: its last answers still go.
    if (!garde) s.fermeture = true;
  }

  // Reads what is there, LECTURE_PAR_REVEIL at most (TLS bytes already
  // decrypted are always taken: no event would announce them). 1 bytes
  // appended, 0 nothing yet, -1 closed or broken.
  int lit(Socket& s, std::string& out) {
    char b[16384];
    bool lu = false;
    s.lecture_veut_ecrire = false;
    for (;;) {
      if (out.size() >= LECTURE_PAR_REVEIL && (!s.ssl || SSL_pending(s.ssl) == 0)) return 1;
      if (s.ssl) {
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(s.ssl, b, sizeof b, &n) == 1) {
          out.append(b, n);
          lu = true;
          continue;
        }
        const int e = SSL_get_error(s.ssl, 0);
        if (e == SSL_ERROR_WANT_READ) return lu ? 1 : 0;
        if (e == SSL_ERROR_WANT_WRITE) {
          s.lecture_veut_ecrire = true;
          return lu ? 1 : 0;
        }
        if (e != SSL_ERROR_ZERO_RETURN) s.casse = true;
        return -1;
      }
      const ssize_t n = recv(s.fd, b, sizeof b, 0);
      if (n > 0) {
        out.append(b, static_cast<std::size_t>(n));
        lu = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return lu ? 1 : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) s.casse = true;
      return -1;
    }
  }

  // Writes what the socket takes now. false: the link is broken.
  bool ecrit(Socket& s) {
    if (s.ssl && !s.poignee_faite) return true;
    if (!s.sortie->vide()) vide_journal_protocole();
    s.ecriture_veut_lire = false;
    const int r = s.sortie->ecrit([&s](const char* p, std::size_t n) -> long {
      if (s.ssl) {
        std::size_t k = 0;
        ERR_clear_error();
        if (SSL_write_ex(s.ssl, p, n, &k) == 1) return static_cast<long>(k);
        const int e = SSL_get_error(s.ssl, 0);
        if (e == SSL_ERROR_WANT_WRITE) return 0;
        if (e == SSL_ERROR_WANT_READ) {
          s.ecriture_veut_lire = true;
          return 0;
        }
        return -1;
      }
      for (;;) {
        const ssize_t k = send(s.fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) return static_cast<long>(k);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
      }
    });
    if (r < 0) s.casse = true;
    return r >= 0;
  }

  void termine_ou_attend(const PtrSocket& s) {
    if (s->sortie->vide()) return ferme(s);
    interet(*s);
  }

  void modifie(Socket& s, uint32_t voulu) {
    if (voulu == s.interet) return;
    epoll_event e{};
    e.events = voulu;
    e.data.u64 = s.numero;
    epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &e);
    s.interet = voulu;
  }

  void interet(Socket& s) {
    uint32_t voulu = 0;
    if (peut_lire(s) || s.ecriture_veut_lire) voulu |= EPOLLIN;
    if (!s.sortie->vide() || s.lecture_veut_ecrire) voulu |= EPOLLOUT;
    modifie(s, voulu);
  }

  // The connection's state is reset (its sending thread stopped, its work
  // file gone) and the socket closed.
  void ferme(const PtrSocket& s) {
    if (!s || s->fermee) return;
    vide_journal_protocole();
    s->fermee = true;
    reclasse(*s);
    epoll_ctl(ep_, EPOLL_CTL_DEL, s->fd, nullptr);
    s->sortie->ferme();
    s->connexion->reinitialise();
    s->connexion.reset();
    sockets_.erase(s->numero);
  }

  // ------------------------------------------------------------ time-outs

  void verifie_delais(Horloge::time_point maintenant) {
    std::vector<PtrSocket> a_fermer;
    for (const auto& [num, s] : sockets_) {
      const bool attend = !s->sortie->vide();
      const long bloquee = attend ? secondes(maintenant - s->sortie->attente_depuis()) : 0;
      if (s->fermeture) {
        if (bloquee >= std::min(l_.delai_ecriture, DELAI_FERMETURE_MAX)) a_fermer.push_back(s);
        continue;
      }
      if (!s->connexion->connectee()) {
        if (secondes(maintenant - s->debut) >= l_.delai_identification) {
          log_protocole("Delai identification", l_.delai_identification, s->adresse + " " + s->connexion->demandeur(),
                        NIVEAU_WARNING);
          a_fermer.push_back(s);
        }
        continue;
      }
      if (bloquee >= l_.delai_ecriture) {
        log_protocole("Delai ecriture", static_cast<int>(bloquee), s->adresse + " " + s->connexion->demandeur(),
                      NIVEAU_ERREUR);
        s->connexion->coupe("Msg_PeSIT_Bloque", " (" + std::to_string(bloquee) + " s)");
        a_fermer.push_back(s);
        continue;
      }
      const auto derniere = std::max(s->derniere_lecture, s->sortie->derniere_ecriture());
      if (!attend && secondes(maintenant - derniere) >= l_.delai_inactivite) {
        log_protocole("Delai inactivite", l_.delai_inactivite, s->adresse + " " + s->connexion->demandeur(),
                      NIVEAU_WARNING);
        s->connexion->coupe("Msg_PeSIT_Inactif", " (" + std::to_string(l_.delai_inactivite) + " s)");
        a_fermer.push_back(s);
      }
    }
    for (const PtrSocket& s : a_fermer) ferme(s);
  }

  void nettoie() {
    const ReglagesServeur& r = reglages_serveur();
    nettoie_receptions_abandonnees(r.clt_id, l_.jours_reprise, r.rep_tmp, ConnexionPesit::receptions_suivies());
  }

  const DemarrageEcoute& d_;
  const LimitesServeur l_;
  const int ecoute_, ep_;
  int reserve_ = -1;  // a descriptor kept to take and close a connection when none is left
  Reveils reveils_;
  std::map<uint64_t, PtrSocket> sockets_;
  // The connections not through their CONNECT: how many, per sender, and
  // the order in which those not proven give way.
  struct Adresse {
    std::size_t nb = 0;
    Ordre ordre;
  };
  std::size_t non_connectees_ = 0;
  std::unordered_map<std::string, Adresse> adresses_;
  Ordre ordre_;
  // A tenth of the places not through their CONNECT, and the senders that
  // hold more.
  const std::size_t part_ = std::max(1, l_.connexions_non_connectees / 10);
  std::set<std::string> surchargees_;
  int poignees_tour_ = 0;
  std::vector<uint64_t> a_reprendre_;
  uint64_t numero_ = 0;
  unsigned long refus_ = 0, evincees_ = 0, refus_minute_ = 0;
  Horloge::time_point prochain_log_erreur_{};
};

}  // namespace

int prepare_arret_ecoute() {
  if (g_arret >= 0) close(g_arret);
  g_arret = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return g_arret >= 0 ? 0 : -1;
}

void demande_arret_ecoute() {
  if (g_arret < 0) return;
  const uint64_t un = 1;
  [[maybe_unused]] ssize_t n = write(g_arret, &un, sizeof un);
}

int boucle_ecoute(void* argument) {
  const DemarrageEcoute& d = *static_cast<const DemarrageEcoute*>(argument);
  const int ecoute = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ecoute < 0) {
    log_systeme("socket", errno);
    return -1;
  }
  int un = 1, zero = 0;
  setsockopt(ecoute, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
  setsockopt(ecoute, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);  // every local address, v4 too
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(d.port));
  if (bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    log_systeme("bind", errno);
    close(ecoute);
    return -1;
  }
  // A backlog of a few hundred: under a flood of connections a short one
  // drops the partners' own, which then wait a second or more to call again.
  if (listen(ecoute, 512) != 0) {
    log_systeme("listen", errno);
    close(ecoute);
    return -1;
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  {
    // Stop: every connection reset and closed; restart points stay.
    Boucle b(d, ecoute, ep);
    b.tourne();
  }
  close(ep);
  close(ecoute);
  return 0;
}

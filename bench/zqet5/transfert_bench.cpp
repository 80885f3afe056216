// 1 GiB sent and received by zqet5.so (loaded as the programs load it) over
// loopback against a minimal PeSIT responder of this file, with FPDUs of
// 4096 bytes, sync points off and on (64 KiB, window 4), compression off
// and type 1; each against socat copying the same file through loopback to
// a file in the same run. Goal: throughput at least 0.4 of socat's (time
// ratio <= 2.5). Median and spread of BENCH_TOURS runs (10).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "banc.h"
#include "bibliotheque.h"
#include "client_zqet5.h"
#include "pesit.h"
#include "testsupport.h"
#include "zqet5.h"

namespace fs = std::filesystem;

namespace {

using bancligne::Client;

// Both directions and the socat reference move this same volume, so their times can be compared
// directly.
constexpr int64_t TOTAL = int64_t{1} << 30;
constexpr int ENREGISTREMENT = 4000;
// Rounded up so that whole records cover TOTAL: 1073741824 / 4000 = 268435.456 gives 268436
// records, or 1073744000 bytes.
constexpr int64_t NB_ENREGISTREMENTS = (TOTAL + ENREGISTREMENT - 1) / ENREGISTREMENT;

// ---------------------------------------------------------------- responder

// The server side of one session over framed TCP (2-byte block lengths):
// takes a file (counting it) or serves NB_ENREGISTREMENTS records.
class Repondeur {
 public:
  // The descriptor is only borrowed: the accept loop in Serveur closes it once session() returns.
  explicit Repondeur(int fd) : fd_(fd) {}

  // Runs a session from the 24-byte opening block to RELEASE, answering each request in the order
  // the client sends it. True comes only from the RELEASE branch; a closed socket, a wrong opening
  // block or an unexpected code ends it with false.
  bool session() {
    std::string b;
    if (!lit(b) || b.size() != 24) return false;
    if (!ecrit_bloc(std::string("\xC1\xC3\xD2\xF0", 4)) || !vide()) return false;
    if (!lit(b)) return false;
    ParametrePI pis[10];
    pesit_decode_pi(reinterpret_cast<const unsigned char*>(b.data()), b.size(), pis, 10, nullptr);
    const ParametrePI* pi7 = pesit_cherche_pi(pis, 10, 7);
    if (pi7 != nullptr) {
      // PI 7 holds the interval in KiB on two bytes, then the window on one: 64 and 4 become 65536
      // bytes and 4 sync points. Without PI 7 both fields stay 0 and sert() sends no sync points.
      intervalle_ = static_cast<int64_t>(code_lit_entier(pi7->valeur, 2)) * 1024;
      fenetre_ = pi7->valeur[2];
    }
    // The client's own PI 7 is returned unchanged, so both sides work with the values it proposed;
    // three zero bytes stand in when it sent none. The empty last entry ends the list.
    ParametrePI a[] = {pesit_pi_entier(6, 2, 1), pi7 ? *pi7 : pesit_pi(7, "\0\0\0", 3),
                       pesit_pi_entier(23, 0, 1), {}};
    envoie(a, PESIT_ACONNECT, 5);
    if (!vide()) return false;
    for (;;) {
      if (!lit(b)) return false;
      const EntetePesit h = pesit_lit_entete(reinterpret_cast<const unsigned char*>(b.data()));
      // Data FPDUs are dropped before their parameters are decoded and get no reply, which keeps
      // the responder's share of the measured send time small.
      if (h.code <= PESIT_DTFFA) continue;  // data taken
      ParametrePI p[24];
      pesit_decode_pi(reinterpret_cast<const unsigned char*>(b.data()), b.size(), p, 24, nullptr);
      auto pi = [&](int n) { return pesit_cherche_pi(p, 24, n); };
      const ParametrePI ok2 = pesit_pi(2, "\0\0\0", 3);
      switch (h.code) {
        case PESIT_CREATE: {
          ParametrePI r[] = {ok2, *pi(13), *pi(25), {}};
          envoie(r, PESIT_ACK_CREATE);
          break;
        }
        case PESIT_SELECT: {
          ParametrePI r[] = {ok2, pesit_pi_entier(13, 1, 3), *pi(25),
                             pesit_pi_entier(32, ENREGISTREMENT, 2), pesit_pi_texte(51, "261214000000"), {}};
          envoie(r, PESIT_ACK_SELECT);
          break;
        }
        case PESIT_ORF: {
          // A zero first byte means no compression whatever the second byte holds; otherwise the
          // second byte is the type that sert() tests.
          compression_ = pi(21)->valeur[0] != 0 ? pi(21)->valeur[1] : 0;
          ParametrePI r[] = {ok2, *pi(21), {}};
          envoie(r, PESIT_ACK_ORF);
          break;
        }
        case PESIT_WRITE: {
          ParametrePI r[] = {ok2, pesit_pi(18, "\0\0\0", 3), {}};
          envoie(r, PESIT_ACK_WRITE);
          break;
        }
        case PESIT_READ: {
          ParametrePI r[] = {ok2, {}};
          envoie(r, PESIT_ACK_READ);
          // The whole file goes out inside this call, behind the READ acknowledgement still
          // waiting in sortie_. The loop resumes with whatever the client sends after the data.
          if (!sert()) return false;
          break;
        }
        case PESIT_SYN: {
          ParametrePI r[] = {*pi(20), {}};
          envoie(r, PESIT_ACK_SYN);
          break;
        }
        case PESIT_DTF_END:
        // sert() stops reading acknowledgements once its last record is queued, so up to window -
        // 1 of them can still arrive here. They need no answer.
        case PESIT_ACK_SYN:
          break;
        case PESIT_TRANS_END: {
          ParametrePI r[] = {ok2, *pi(27), *pi(28), {}};
          envoie(r, PESIT_ACK_TRANS_END);
          break;
        }
        case PESIT_CRF: {
          ParametrePI r[] = {ok2, {}};
          envoie(r, PESIT_ACK_CRF);
          break;
        }
        case PESIT_DESELECT: {
          ParametrePI r[] = {ok2, {}};
          envoie(r, PESIT_ACK_DESELECT);
          break;
        }
        case PESIT_RELEASE: {
          ParametrePI r[] = {{}};
          envoie(r, PESIT_RELCONF, 5);
          return vide();
        }
        default:
          return false;
      }
      // Replies are far below the 64 KiB threshold of ecrit_bloc(), so without this flush the
      // client would wait for an answer still held in sortie_.
      if (!vide()) return false;
    }
  }

 private:
  // Sends NB_ENREGISTREMENTS copies of one record that is built and encoded once, so the loop
  // costs little more than the socket writes.
  bool sert() {
    std::string rec(ENREGISTREMENT, ' ');
    for (int i = 0; i < ENREGISTREMENT; ++i) rec[i] = static_cast<char>(i % 80 < 60 ? 'a' + i % 23 : ' ');
    std::string article = rec;
    if (compression_ == 1) {
      // Literal items only: a valid type 1 coding of any record.
      article.clear();
      // Each item is a count byte followed by at most 63 bytes. 4000 bytes give 63 full items
      // (3969 bytes) and one of 31, so the article grows to 4064 bytes, which still leaves room
      // for a header in a 4096-byte FPDU.
      for (int i = 0; i < ENREGISTREMENT; i += 63) {
        const int n = std::min(63, ENREGISTREMENT - i);
        article += static_cast<char>(n);
        article.append(rec, static_cast<size_t>(i), static_cast<size_t>(n));
      }
    }
    const std::string dtf = pesit_encode_donnees(article, PESIT_DTF, 2, 0, 0);
    int64_t depuis = 0;
    int syn = 0, acquitte = 0;
    for (int64_t k = 0; k < NB_ENREGISTREMENTS; ++k) {
      // The sync point goes before the record that would overrun the interval. With 65536 bytes,
      // 16 records of 4000 make 64000 and a 17th would reach 68000, so a SYN follows every 16
      // records; at 4064 bytes the count is also 16.
      if (intervalle_ != 0 && fenetre_ != 0 && depuis + static_cast<int64_t>(article.size()) > intervalle_) {
        ++syn;
        ParametrePI s[] = {pesit_pi_entier(20, static_cast<uint32_t>(syn), 3), {}};
        envoie(s, PESIT_SYN);
        depuis = 0;
        // With a window of 4, sending stops once four sync points are unacknowledged and resumes
        // when one is confirmed. The flush must come before the read: a SYN left in sortie_ would
        // never be acknowledged and both sides would wait.
        while (syn - acquitte >= fenetre_) {
          if (!vide()) return false;
          std::string b;
          if (!lit(b)) return false;
          if (pesit_lit_entete(reinterpret_cast<const unsigned char*>(b.data())).code == PESIT_ACK_SYN) ++acquitte;
        }
      }
      if (!ecrit_bloc(dtf)) return false;
      depuis += static_cast<int64_t>(article.size());
    }
    ParametrePI fin[] = {pesit_pi(2, "\0\0\0", 3), {}};
    envoie(fin, PESIT_DTF_END);
    // Acknowledgements still on their way are read with TRANS.END.
    return vide();
  }

  // Only queues the FPDU, unless the buffer reaches its threshold; the caller must call vide()
  // before it waits for the peer.
  void envoie(const ParametrePI* l, uint16_t code, uint8_t source = 0) {
    ecrit_bloc(pesit_encode(l, code, 2, source, 0));
  }
  // Prefixes the block with its length, high byte first (4096 gives 0x10 0x00), which limits a
  // block to 65535 bytes. Blocks gather in sortie_ and leave once 64 KiB have built up, sparing a
  // system call per FPDU.
  bool ecrit_bloc(const std::string& d) {
    sortie_ += static_cast<char>(d.size() >> 8);
    sortie_ += static_cast<char>(d.size() & 0xFF);
    sortie_ += d;
    return sortie_.size() < 65536 || vide();
  }
  bool vide() {
    size_t fait = 0;
    while (fait < sortie_.size()) {
      // send() may take only part of the buffer, hence the offset and the loop.
      ssize_t k = ::send(fd_, sortie_.data() + fait, sortie_.size() - fait, 0);
      if (k <= 0) return false;
      fait += static_cast<size_t>(k);
    }
    sortie_.clear();
    return true;
  }
  // Ensures n unread bytes after pos_. Consumed bytes are erased only when more input is needed,
  // so taking many small blocks from one large recv() doesn't shift the buffer each time. False
  // means the peer closed or the read failed.
  bool remplit(size_t n) {
    while (entree_.size() - pos_ < n) {
      if (pos_ > 0) {
        entree_.erase(0, pos_);
        pos_ = 0;
      }
      char t[65536];
      ssize_t k = ::recv(fd_, t, sizeof t, 0);
      if (k <= 0) return false;
      entree_.append(t, static_cast<size_t>(k));
    }
    return true;
  }
  // Hands back one block without its length prefix. The length is read before pos_ moves, because
  // the second remplit() may shift the buffer and reset pos_.
  bool lit(std::string& b) {
    if (!remplit(2)) return false;
    const size_t n = static_cast<unsigned char>(entree_[pos_]) << 8 | static_cast<unsigned char>(entree_[pos_ + 1]);
    if (!remplit(2 + n)) return false;
    b.assign(entree_, pos_ + 2, n);
    pos_ += 2 + n;
    return true;
  }

  int fd_;
  std::string entree_, sortie_;
  size_t pos_ = 0;
  int64_t intervalle_ = 0;
  int fenetre_ = 0;
  int compression_ = 0;
};

// Listens on a free port and answers sessions in a child process.
struct Serveur {
  int port = 0;
  pid_t pid = -1;
  Serveur() {
    int ecoute = socket(AF_INET, SOCK_STREAM, 0);
    int un = 1;
    setsockopt(ecoute, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    // The port stays 0, so the system picks a free one at bind() and getsockname() reports which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(ecoute, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    // Listening starts before the fork, so a client that connects before the child reaches
    // accept() is queued, not refused.
    listen(ecoute, 4);
    pid = fork();
    // The child never leaves this loop, so it can't run the rest of main(). It serves one session
    // at a time and goes on to the next however the last one ended.
    if (pid == 0) {
      for (;;) {
        int s = accept(ecoute, nullptr, nullptr);
        if (s < 0) _exit(1);
        Repondeur(s).session();
        close(s);
      }
    }
    close(ecoute);
  }
  ~Serveur() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// ---------------------------------------------------------------- runs

pid_t lance(const std::string& commande) {
  // The caller owns the returned pid and must pass it to attend() to reap it. A shell that can't
  // be started exits with 127, which attend() reports as failure.
  pid_t p = fork();
  if (p == 0) {
    execl("/bin/sh", "sh", "-c", commande.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return p;
}

bool attend(pid_t p) {
  int st = 0;
  waitpid(p, &st, 0);
  // Death by a signal counts as failure, like a nonzero exit status.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool socat_copie(const fs::path& source, const fs::path& cible) {
  const int port = hubtest::free_port();
  pid_t puits = lance("socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr OPEN:" +
                      cible.string() + ",creat,trunc");
  // Both processes start together; the retries give the sink up to about a second (100 times 0.01
  // s) to begin listening.
  pid_t envoi = lance("socat -u OPEN:" + source.string() + " TCP:127.0.0.1:" + std::to_string(port) +
                      ",retry=100,interval=0.01");
  return attend(envoi) && attend(puits) && fs::file_size(cible) == fs::file_size(source);
}

// One timed run: connection, transfer and disconnection. The client disconnects even after a
// failed transfer, and the message is printed first because deconnecte() receives the same buffer.
bool session(const Client& c, int port, int intervalle, int fenetre, const std::function<bool(char*)>& f) {
  char libelle[ZQET5_TAILLE_LIBELLE];
  if (c.connecte("127.0.0.1", port, "", "", "", "", "", "", "", "", "BANC", "SERVEUR", "", 4096, intervalle,
                 fenetre, 0, 0, libelle) != 0) {
    std::printf("connexion: %s\n", libelle);
    return false;
  }
  const bool ok = f(libelle);
  if (!ok) std::printf("transfert: %s\n", libelle);
  c.deconnecte(libelle);
  return ok;
}

}  // namespace

int main() {
  // Set before Serveur forks so that the child inherits it: a client that drops its connection
  // then makes send() fail instead of killing the responder for the remaining runs.
  signal(SIGPIPE, SIG_IGN);
  const int n = banc::tours();
  hubtest::TempDir dossier("banczqet5");
  const fs::path source = dossier.path() / "source", copie = dossier.path() / "copie",
                 recu = dossier.path() / "recu";
  bancligne::ecrit_source(source, NB_ENREGISTREMENTS, ENREGISTREMENT);
  Client c{};
  if (!bancligne::charge_client(c)) return 1;
  Serveur serveur;
  std::printf("1 GiB in %d-byte records over loopback, FPDU 4096, %d runs\n", ENREGISTREMENT, n);
  auto reference = [&] { return socat_copie(source, copie); };
  bool tout = true;
  for (int sync : {0, 1}) {
    for (int compression : {0, 1}) {
      const int intervalle = sync ? 64 : 0, fenetre = sync ? 4 : 0;
      const std::string cas = std::string(sync ? "sync 64 KiB window 4" : "no sync") +
                              (compression ? ", compression 1" : ", no compression");
      // The &= operator evaluates its right side even when tout is already false, so one missed
      // goal doesn't skip the later cases.
      tout &= banc::alterne("zqet5 send, " + cas + " (time / socat)", n, [&] {
        return session(c, serveur.port, intervalle, fenetre, [&](char* l) {
          uint32_t k = 0;
          return c.envoie(source.c_str(), 0, 1, 0, "", "", "", "BANC", 0, 0x80, compression, ENREGISTREMENT, "",
                          "", "", 0, 0, 0, 0, "", &k, "", l) == 0 &&
                 k == NB_ENREGISTREMENTS;
        });
      }, "socat file copy", reference, "<=", 2.5);
      tout &= banc::alterne("zqet5 receive, " + cas + " (time / socat)", n, [&] {
        return session(c, serveur.port, intervalle, fenetre, [&](char* l) {
          uint32_t k = 0;
          return c.recoit(recu.c_str(), 0, 1, 0, "", "", "", "BANC", compression, "", "", "", 0, 0, 0, 0, "", &k,
                          l) == 0 &&
                 k == NB_ENREGISTREMENTS;
        });
      }, "socat file copy", reference, "<=", 2.5);
    }
  }
  LIB_reinitialise();
  return tout ? 0 : 1;
}

// Files sent to and fetched from the zavodevid server by the line client
// zqet5.so (loaded as the programs load it) over loopback, plain TCP, in
// 4000-byte records with FPDUs of 4096 bytes, against raw TCP moving the same
// file to a file in the same run. Goal: throughput at least 0.4 of raw TCP
// (time ratio <= 2.5). Then BENCH_PESIT_PARALLELES (50) concurrent sends of
// BENCH_PESIT_PARALLELE_MO MiB (20) each, one process each, against as many
// raw streams at once. BENCH_PESIT_MO sets the size in MiB (1024),
// BENCH_PESIT_TOURS the runs (3).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "banc.h"
#include "bibliotheque.h"
#include "serveur_banc.h"
#include "zqet5.h"

namespace fs = std::filesystem;

namespace {

constexpr int ENREGISTREMENT = 4000;

// Raw TCP: one thread reads the file and sends it, the other writes what it
// receives to a file.
bool tcp_brut(const fs::path& source, const fs::path& cible) {
  const int ecoute = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(ecoute, reinterpret_cast<sockaddr*>(&a), &l);
  listen(ecoute, 1);
  std::atomic<bool> ok{true};
  std::thread puits([&] {
    const int s = accept(ecoute, nullptr, nullptr);
    const int f = open(cible.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> t(65536);
    ssize_t k;
    while ((k = recv(s, t.data(), t.size(), 0)) > 0)
      if (write(f, t.data(), static_cast<size_t>(k)) != k) ok = false;
    close(f);
    close(s);
  });
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ok = false;
  const int f = open(source.c_str(), O_RDONLY);
  std::vector<char> t(65536);
  ssize_t k;
  while (ok && (k = read(f, t.data(), t.size())) > 0)
    for (ssize_t fait = 0; fait < k;) {
      const ssize_t e = send(s, t.data() + fait, static_cast<size_t>(k - fait), MSG_NOSIGNAL);
      if (e <= 0) {
        ok = false;
        break;
      }
      fait += e;
    }
  close(f);
  close(s);
  puits.join();
  close(ecoute);
  return ok && fs::file_size(cible) == fs::file_size(source);
}

struct Client {
  ZQET5_param_pad_t pad;
  ZQET5_connecte_ip_t connecte;
  ZQET5_deconnecte_t deconnecte;
  ZQET5_envoie_fichier_t envoie;
  ZQET5_recoit_fichier_t recoit;
};

// One session; BENCH_PESIT_DETAIL prints the time of each step.
bool session(const Client& c, int port, const std::function<bool(char*)>& f) {
  static const bool detail = std::getenv("BENCH_PESIT_DETAIL") != nullptr;
  char libelle[ZQET5_TAILLE_LIBELLE];
  auto t = std::chrono::steady_clock::now();
  if (c.connecte("127.0.0.1", port, "", "", "", "", "", "", "", "SECRET", "CLIENT", "SERVEUR", "", 4096, 0, 0, 0, 0,
                 libelle) != 0) {
    std::printf("connexion: %s\n", libelle);
    return false;
  }
  const double connexion = banc::secondes_depuis(t);
  t = std::chrono::steady_clock::now();
  const bool ok = f(libelle);
  if (!ok) std::printf("transfert: %s\n", libelle);
  const double transfert = banc::secondes_depuis(t);
  t = std::chrono::steady_clock::now();
  c.deconnecte(libelle);
  if (detail)
    std::printf("    connect %.3f s, transfer %.3f s, release %.3f s\n", connexion, transfert, banc::secondes_depuis(t));
  return ok;
}

// Writes nb records of text-like data with runs of blanks.
void ecrit_source(const fs::path& chemin, int64_t nb) {
  std::string rec(ENREGISTREMENT, ' ');
  for (int i = 0; i < ENREGISTREMENT; ++i) rec[i] = static_cast<char>(i % 80 < 60 ? 'A' + i % 26 : ' ');
  std::string bloc;
  for (int i = 0; i < 256; ++i) bloc += rec;
  FILE* f = std::fopen(chemin.c_str(), "wb");
  for (int64_t k = 0; k < nb; k += 256)
    std::fwrite(bloc.data(), 1, static_cast<size_t>(std::min<int64_t>(256, nb - k)) * ENREGISTREMENT, f);
  std::fclose(f);
}

// Each send stores a whole new copy, and the server refuses a name whose
// file waits to be collected: the files and rows of the sends go.
void efface_envois(const bancpesit::ServeurBanc& srv) {
  const std::string noms = srv.q("SELECT F.FIC_NOM FROM FICHIER F, ZAVODEVID_FICHIER Z WHERE F.FIC_ID = Z.FIC_ID"
                                 " AND Z.SPF_NOM <> 'BANCREC'");
  std::size_t debut = 0;
  for (std::size_t fin; (fin = noms.find('\n', debut)) != std::string::npos; debut = fin + 1) {
    std::string nom = noms.substr(debut, fin - debut);
    std::replace(nom.begin(), nom.end(), '\\', '/');
    if (!nom.empty()) fs::remove(srv.dir.path() / "stock" / nom);
  }
  srv.q("DELETE FROM ZAVODEVID_FICHIER WHERE SPF_NOM <> 'BANCREC'");
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const int n = banc::tours("BENCH_PESIT_TOURS", 3);
  const int64_t total = int64_t{bancpesit::entier_env("BENCH_PESIT_MO", 1024)} << 20;
  const int64_t nb = (total + ENREGISTREMENT - 1) / ENREGISTREMENT;
  bancpesit::ServeurBanc srv;
  const fs::path source = srv.dir.path() / "source", copie = srv.dir.path() / "copie",
                 recu = srv.dir.path() / "recu", stock = srv.dir.path() / "stock";
  ecrit_source(source, nb);
  LIB_repertoire(ZQET5_REPERTOIRE);
  std::string version, erreur;
  if (LIB_charge("zqet5", version, erreur) != 0) {
    std::printf("zqet5: %s\n", erreur.c_str());
    return 1;
  }
  Client c{reinterpret_cast<ZQET5_param_pad_t>(LIB_fonction("zqet5", "param_pad", erreur)),
           reinterpret_cast<ZQET5_connecte_ip_t>(LIB_fonction("zqet5", "connecte_ip", erreur)),
           reinterpret_cast<ZQET5_deconnecte_t>(LIB_fonction("zqet5", "deconnecte", erreur)),
           reinterpret_cast<ZQET5_envoie_fichier_t>(LIB_fonction("zqet5", "envoie_fichier", erreur)),
           reinterpret_cast<ZQET5_recoit_fichier_t>(LIB_fonction("zqet5", "recoit_fichier", erreur))};
  char libelle[ZQET5_TAILLE_LIBELLE];
  c.pad("", "", 0, 0, 0, 2, libelle);

  std::printf("%lld MiB in %d-byte records over loopback, FPDU 4096, %d runs\n",
              static_cast<long long>(total >> 20), ENREGISTREMENT, n);
  auto reference = [&] { return tcp_brut(source, copie); };
  auto envoi = [&](const char* nom, const fs::path& fichier = {}, int64_t attendus = 0) {
    const fs::path& f = fichier.empty() ? source : fichier;
    const int64_t nb_f = attendus ? attendus : nb;
    return session(c, srv.port_tcp, [&](char* l) {
      uint32_t k = 0;
      const int r = c.envoie(f.c_str(), 0, 1, 0, "", "", "", nom, 0, 0x80, 0, ENREGISTREMENT, "", "", "", 0, 0,
                             0, 0, "", &k, "", l);
      if (r != 0 || k != nb_f)
        std::printf("envoie_fichier: %d, %u records of %lld\n", r, k, static_cast<long long>(nb_f));
      return r == 0 && k == nb_f;
    });
  };
  bool tout = true;
  tout &= banc::alterne("zqet5 -> zavodevid send (time / raw TCP)", n, [&] {
    const bool ok = envoi("BANCENV");
    const std::string etat = srv.q("SELECT SPF_ETAT, SPF_TAILLE_FICHIER FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'BANCENV'"
                                   " ORDER BY SPF_ID DESC LIMIT 1");
    const bool entier = etat == "1\t" + std::to_string(nb * ENREGISTREMENT) + "\n";
    if (!entier) std::printf("stored row (state, size): %s", etat.c_str());
    efface_envois(srv);
    return ok && entier;
  }, "raw TCP file copy", reference, "<=", 2.5);
  // The file fetched: one the server stored from a send, published back to
  // the caller.
  tout &= envoi("BANCREC");
  srv.q("UPDATE ZAVODEVID_FICHIER SET PAR_EMET_ID = 7, PAR_DEST_ID = 8, SPF_MODE = 1 WHERE SPF_NOM = 'BANCREC'");
  tout &= banc::alterne("zqet5 <- zavodevid fetch (time / raw TCP)", n, [&] {
    srv.q("UPDATE ZAVODEVID_FICHIER SET SPF_ETAT = 1 WHERE SPF_NOM = 'BANCREC'");
    return session(c, srv.port_tcp, [&](char* l) {
      uint32_t k = 0;
      const int r = c.recoit(recu.c_str(), 0, 1, 0, "", "", "", "BANCREC", 0, "", "", "", 0, 0, 0, 0, "", &k, l);
      if (r != 0 || k != nb) std::printf("recoit_fichier: %d, %u records of %lld\n", r, k, static_cast<long long>(nb));
      return r == 0 && k == nb && fs::file_size(recu) == fs::file_size(source);
    });
  }, "raw TCP file copy", reference, "<=", 2.5);
  // What came back is what was sent.
  if (hubtest::run("cmp -s '" + source.string() + "' '" + recu.string() + "'") != 0) {
    std::printf("fetched file differs from the one sent\n");
    tout = false;
  }

  // Concurrent sends: one process each (the library holds one session).
  const int paralleles = bancpesit::entier_env("BENCH_PESIT_PARALLELES", 50);
  const int64_t nb_p = ((int64_t{bancpesit::entier_env("BENCH_PESIT_PARALLELE_MO", 20)} << 20) + ENREGISTREMENT - 1) /
                       ENREGISTREMENT;
  const fs::path petit = srv.dir.path() / "petit";
  ecrit_source(petit, nb_p);
  std::printf("%d concurrent transfers of %lld records\n", paralleles, static_cast<long long>(nb_p));
  tout &= banc::alterne("zqet5 -> zavodevid concurrent sends (time / raw TCP streams)", n, [&] {
    std::vector<pid_t> fils;
    std::fflush(stdout);
    for (int i = 0; i < paralleles; ++i) {
      const pid_t p = fork();
      if (p == 0) {
        // One name each: the server refuses a file already being received.
        const bool fait = envoi(("BANCP" + std::to_string(i)).c_str(), petit, nb_p);
        std::fflush(stdout);
        _exit(fait ? 0 : 1);
      }
      fils.push_back(p);
    }
    bool ok = true;
    for (pid_t p : fils) {
      int st = 0;
      waitpid(p, &st, 0);
      ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    // Every file stored whole.
    const std::string entiers = srv.q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM LIKE 'BANCP%' AND SPF_ETAT = 1"
                                      " AND SPF_TAILLE_FICHIER = " + std::to_string(nb_p * ENREGISTREMENT));
    if (entiers != std::to_string(paralleles) + "\n") {
      std::printf("files stored whole: %s", entiers.c_str());
      ok = false;
    }
    efface_envois(srv);
    return ok;
  }, "raw TCP streams", [&] {
    std::vector<std::thread> fils;
    std::atomic<bool> ok{true};
    for (int i = 0; i < paralleles; ++i)
      fils.emplace_back([&, i] {
        if (!tcp_brut(petit, srv.dir.path() / ("copie" + std::to_string(i)))) ok = false;
      });
    for (auto& t : fils) t.join();
    return ok.load();
  }, "<=", 2.5);
  LIB_reinitialise();
  if (!tout) {
    // What the server journalled.
    std::printf("%s", srv.q("SELECT SPT_CODE_RET, SPT_ACCES, SPT_FIC_NOM, SPT_LIB_RET FROM ZAVODEVID WHERE SPT_CODE_RET <> 0"
                            " ORDER BY SPT_DATE_TRANS DESC LIMIT 8").c_str());
  }
  return tout ? 0 : 1;
}

// What the benchmarks of zavodevid with the line client share: raw TCP
// moving a file to a file (the reference), zqet5.so loaded as the programs
// load it, one timed session, a source file of text-like records, and the
// cleaning of the files a send stored.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "banc.h"
#include "bibliotheque.h"
#include "client_zqet5.h"
#include "serveur_banc.h"
#include "zqet5.h"

namespace bancligne {

namespace fs = std::filesystem;

constexpr int ENREGISTREMENT = 4000;

// Raw TCP: one thread reads the file and sends it, the other writes what it
// receives to a file (synced at the end when asked).
inline bool tcp_brut(const fs::path& source, const fs::path& cible, bool synchronise = false) {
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
    if (synchronise && fdatasync(f) != 0) ok = false;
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

// One session (synchronisation points every intervalle KiB with that window,
// none at 0); BENCH_PESIT_DETAIL prints the time of each step.
// *duree_transfert: the seconds of f alone.
inline bool session(const Client& c, int port, const std::function<bool(char*)>& f, int intervalle = 0,
                    int fenetre = 0, double* duree_transfert = nullptr) {
  static const bool detail = std::getenv("BENCH_PESIT_DETAIL") != nullptr;
  char libelle[ZQET5_TAILLE_LIBELLE];
  auto t = std::chrono::steady_clock::now();
  if (c.connecte("127.0.0.1", port, "", "", "", "", "", "", "", "SECRET", "CLIENT", "SERVEUR", "", 4096, intervalle, fenetre, 0, 0,
                 libelle) != 0) {
    std::printf("connexion: %s\n", libelle);
    return false;
  }
  const double connexion = banc::secondes_depuis(t);
  t = std::chrono::steady_clock::now();
  const bool ok = f(libelle);
  if (!ok) std::printf("transfert: %s\n", libelle);
  const double transfert = banc::secondes_depuis(t);
  if (duree_transfert) *duree_transfert = transfert;
  t = std::chrono::steady_clock::now();
  c.deconnecte(libelle);
  if (detail)
    std::printf("    connect %.3f s, transfer %.3f s, release %.3f s\n", connexion, transfert, banc::secondes_depuis(t));
  return ok;
}

// Each send stores a whole new copy, and the server refuses a name whose
// file waits to be collected: the files and rows of the sends go.
inline void efface_envois(const bancpesit::ServeurBanc& srv) {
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

}  // namespace bancligne

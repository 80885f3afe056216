// A send from the line client zqet5.so to zavodevid over loopback, plain
// TCP, 4000-byte records in FPDUs of 4096 bytes (the transfer, from CREATE to
// its end: the session's opening and release are not counted), measured in
// one run against:
// - raw TCP moving the same file to a file: without synchronisation points
//   the send takes at most 1.5 times as long;
// - with a synchronisation point every 64 KiB and a window of 1, the time
//   the send takes above the raw copy, against the durable work those points
//   need done by hand in the same run (per point: the file written so far
//   synced, one INSERT and its COMMIT on the same MariaDB server): at most
//   1.3 times as long.
// The server must store a received file durably before it answers the end
// of the transfer; the raw copy syncs nothing. The same raw copy with its
// file synced at the end is measured too: the floor of the first ratio,
// and what the send is printed against besides.
// BENCH_PESIT_FIL_MO sets the size in MiB (100), BENCH_PESIT_TOURS the runs
// (10).
#include <signal.h>

#include "ligne_banc.h"
#include <mysql.h>

namespace fs = std::filesystem;

using namespace bancligne;

namespace {

constexpr int INTERVALLE_KIO = 64;

// The durable work of the points by hand: the same bytes written to a file,
// synced at each point, and one restart row inserted and committed per
// point.
bool points_a_la_main(MYSQL* c, const fs::path& fichier, int points, std::size_t par_point) {
  const int fd = open(fichier.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string donnees(par_point, 'x');
  bool ok = true;
  for (int i = 1; ok && i <= points; ++i) {
    ok = write(fd, donnees.data(), donnees.size()) == static_cast<ssize_t>(donnees.size()) && fdatasync(fd) == 0;
    const std::string req = "INSERT INTO ZAVODEVID_SYNCHRO (CLT_ID, PAR_ID, SPF_ID, SPT_ID_TRANS, SPS_POINT_SYNCHRO,"
                            " SPS_SEEK) VALUES (1, 8, 999999, 1, " + std::to_string(i) + ", '" +
                            std::to_string(static_cast<int64_t>(i) * static_cast<int64_t>(par_point)) + "')";
    ok = ok && mysql_query(c, req.c_str()) == 0 && mysql_commit(c) == 0;
  }
  close(fd);
  ok = mysql_query(c, "DELETE FROM ZAVODEVID_SYNCHRO WHERE SPF_ID = 999999") == 0 && mysql_commit(c) == 0 && ok;
  return ok;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const int n = banc::tours("BENCH_PESIT_TOURS");
  const int64_t total = int64_t{bancpesit::entier_env("BENCH_PESIT_FIL_MO", 100)} << 20;
  const int64_t nb = (total + ENREGISTREMENT - 1) / ENREGISTREMENT;
  // The client puts a point before the record that would take the bytes
  // since the last one past the interval.
  const int64_t par_point = INTERVALLE_KIO * 1024 / ENREGISTREMENT;
  const int points = static_cast<int>((nb - 1) / par_point);
  bancpesit::ServeurBanc srv;
  const fs::path source = srv.dir.path() / "source", copie = srv.dir.path() / "copie",
                 a_la_main = srv.dir.path() / "tmp" / "points";
  ecrit_source(source, nb, ENREGISTREMENT);
  Client c{};
  if (!charge_client(c)) return 1;
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, "127.0.0.1", hubtest::MariaDb::kUser, hubtest::MariaDb::kPassword, srv.base.c_str(),
                          static_cast<unsigned>(srv.db.port()), nullptr, 0) ||
      mysql_autocommit(m, 0) != 0) {
    std::printf("connexion: %s\n", mysql_error(m));
    return 1;
  }
  std::printf("%lld MiB in %d-byte records over loopback, FPDU 4096; %d points every %d KiB, window 1; %d runs\n",
              static_cast<long long>(total >> 20), ENREGISTREMENT, points, INTERVALLE_KIO, n);

  // The seconds of the transfer, or -1 when it failed.
  auto envoi = [&](int intervalle, int fenetre) {
    double duree = 0;
    const bool ok = session(c, srv.port_tcp, [&](char* l) {
      uint32_t k = 0;
      const int r = c.envoie(source.c_str(), 0, 1, 0, "", "", "", "BANCFIL", 0, 0x80, 0, ENREGISTREMENT, "", "", "", 0,
                             0, 0, 0, "", &k, "", l);
      if (r != 0 || k != nb) std::printf("envoie_fichier: %d, %u records of %lld\n", r, k, static_cast<long long>(nb));
      return r == 0 && k == nb;
    }, intervalle, fenetre, &duree);
    const std::string etat = srv.q("SELECT SPF_ETAT, SPF_TAILLE_FICHIER FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'BANCFIL'"
                                   " ORDER BY SPF_ID DESC LIMIT 1");
    const bool entier = etat == "1\t" + std::to_string(nb * ENREGISTREMENT) + "\n";
    if (!entier) std::printf("stored row (state, size): %s", etat.c_str());
    efface_envois(srv);
    return ok && entier ? duree : -1.0;
  };
  auto ajoute = [](banc::Serie& s, double d) {
    if (d < 0) s.ok = false;
    s.ajoute(d < 0 ? 0 : d);
  };
  banc::Serie brut, brut_synchronise, sans, avec, main_points;
  std::vector<double> au_dela;
  for (int i = 0; i < n; ++i) {
    banc::chrono(brut, [&] { return tcp_brut(source, copie); });
    banc::chrono(brut_synchronise, [&] { return tcp_brut(source, copie, true); });
    ajoute(sans, envoi(0, 0));
    ajoute(avec, envoi(INTERVALLE_KIO, 1));
    banc::chrono(main_points, [&] { return points_a_la_main(m, a_la_main, points, static_cast<std::size_t>(par_point * ENREGISTREMENT)); });
    au_dela.push_back(main_points.v.back() > 0 ? (avec.v.back() - brut.v.back()) / main_points.v.back() : 0);
  }
  mysql_close(m);
  LIB_reinitialise();
  banc::affiche("  raw TCP file copy", brut);
  banc::affiche("  raw TCP file copy, the file synced at its end", brut_synchronise);
  banc::affiche("  zqet5 -> zavodevid send, no synchronisation points", sans);
  banc::affiche("  zqet5 -> zavodevid send, points every 64 KiB, window 1", avec);
  banc::affiche("  reference (file synced + INSERT + COMMIT per point, by hand)", main_points);
  banc::Serie rapports;
  for (double r : au_dela) rapports.ajoute(r);
  banc::affiche("  (send with points - raw copy) / points by hand", rapports, "");
  bool tout = true;
  const double r1 = brut.mediane() > 0 ? sans.mediane() / brut.mediane() : 0;
  tout &= banc::ratio("zqet5 -> zavodevid send without points / raw TCP copy", r1, "<=", 1.5, sans.ok && brut.ok);
  if (brut.mediane() > 0 && brut_synchronise.mediane() > 0) {
    std::printf("  floor of the first ratio (raw copy synced / raw copy): %.2f\n",
                brut_synchronise.mediane() / brut.mediane());
    std::printf("  send without points / raw copy synced: %.2f\n", sans.mediane() / brut_synchronise.mediane());
  }
  tout &= banc::ratio("zqet5 -> zavodevid send, points every 64 KiB: time above the raw copy / their durable work",
                      rapports.mediane(), "<=", 1.3, avec.ok && main_points.ok && brut.ok);
  return tout ? 0 : 1;
}

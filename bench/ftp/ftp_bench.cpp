// Download and upload of a 100 MB file through the engine's FTP client, in
// plain FTP (passive), FTPS with a protected data channel (passive) and SFTP,
// against the curl program moving the same file to the same servers in the
// same run. Median of repeated runs, with the spread. Goal: each ratio
// <= 1.5.
//
// BENCH_FTP_MO: file size in megabytes (default 100); BENCH_FTP_TOURS: runs
// of each (default 5).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "banc.h"
#include "config.h"
#include "ftp.h"
#include "serveurs_ftp.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

void rapport(const char* nom, const banc::Serie& nous, const banc::Serie& curl) {
  std::printf("%-14s ours %.3f s [%.3f-%.3f], curl %.3f s [%.3f-%.3f], ratio %.2f (goal <= 1.5)\n", nom,
              nous.mediane(), nous.min(), nous.max(), curl.mediane(), curl.min(), curl.max(),
              nous.mediane() / curl.mediane());
  banc::ratio(std::string(nom) + " / curl", nous.mediane() / curl.mediane(), "<=", 1.5);
}

}  // namespace

int main() {
  setenv("HUB_SOURCE_DIR", BENCH_SOURCE_DIR, 0);
  const int mo = banc::nombre_env("BENCH_FTP_MO", 100);
  const int tours = banc::nombre_env("BENCH_FTP_TOURS", 10);
  hubtest::ServeurVsftpd clair(hubtest::ServeurVsftpd::Mode::clair);
  hubtest::ServeurVsftpd ftps(hubtest::ServeurVsftpd::Mode::explicite);
  hubtest::ServeurSftp sftp;
  hubtest::TempDir dir("benchftp");
  const fs::path local = dir / "gros.bin";
  hubtest::run("head -c " + std::to_string(mo) + "M /dev/urandom > '" + local.string() + "'");
  for (const fs::path& r : {clair.racine(), ftps.racine(), sftp.racine()}) {
    fs::copy_file(local, r / "gros.bin");
    hubtest::run("chown " + std::string(hubtest::FTP_UTILISATEUR) + " '" + (r / "gros.bin").string() + "'");
  }
  hubtest::write_file(dir / "bench.cnf", "[General]\r\nFtpAC=" + hubtest::pki_ftp().file("ca.pem").string() +
                                            "\r\nSftpHotesConnus=" + sftp.hotes_connus().string() + "\r\n");
  fixe_fichier_cnf((dir / "bench.cnf").string());

  const std::string user = std::string(hubtest::FTP_UTILISATEUR) + ":" + hubtest::FTP_MOT_DE_PASSE;
  const std::string ca = hubtest::pki_ftp().file("ca.pem").string();
  const fs::path recu = dir / "recu.bin";
  struct Cas {
    const char* nom;
    int mode;
    int port;
    std::string rep;  // remote directory for our client
    std::string url;  // curl's URL of the file
    std::string options;
  } cas[] = {
      {"FTP", 0, clair.port(), ".", "ftp://127.0.0.1:" + std::to_string(clair.port()) + "/", ""},
      {"FTPS", 2, ftps.port(), ".", "ftp://127.0.0.1:" + std::to_string(ftps.port()) + "/",
       "--ssl-reqd --cacert '" + ca + "'"},
      {"SFTP", 3, sftp.port(), sftp.racine().string(),
       "sftp://127.0.0.1:" + std::to_string(sftp.port()) + sftp.racine().string() + "/", "--insecure"},
  };
  for (const Cas& c : cas) {
    int code = 0;
    std::string message;
    auto ouvre = [&] {
      return FTP_ouvre_liaison(code, message, "127.0.0.1", hubtest::FTP_UTILISATEUR, hubtest::FTP_MOT_DE_PASSE, "",
                               std::to_string(c.port), "1", "", "", "", c.mode, "1", "", "", "", 0) == 0;
    };
    const banc::Serie get = banc::mesure_ou_arret(tours, [&] {
      const bool ok = ouvre() && FTP_recupere_passif(recu.string(), c.rep, "gros.bin", 1, 0) == 0;
      FTP_ferme_liaison();
      return ok && fs::file_size(recu) == fs::file_size(local);
    });
    const banc::Serie get_curl = banc::mesure_ou_arret(tours, [&] {
      return hubtest::run("curl -s -S " + c.options + " -u '" + user + "' -o '" + recu.string() + "' '" + c.url +
                          "gros.bin'") == 0;
    });
    const banc::Serie put = banc::mesure_ou_arret(tours, [&] {
      const bool ok = ouvre() && FTP_depose_passif(local.string(), c.rep, "depot.bin", 1, 0) == 0;
      FTP_ferme_liaison();
      return ok;
    });
    const banc::Serie put_curl = banc::mesure_ou_arret(tours, [&] {
      return hubtest::run("curl -s -S " + c.options + " -u '" + user + "' -T '" + local.string() + "' '" + c.url +
                          "depot-curl.bin'") == 0;
    });
    rapport((std::string(c.nom) + " get").c_str(), get, get_curl);
    rapport((std::string(c.nom) + " put").c_str(), put, put_curl);
  }
  return 0;
}

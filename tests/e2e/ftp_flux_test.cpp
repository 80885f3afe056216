// An FTP flux from end to end, run by the real programs (vuvido,
// zivuze-1) on the private MariaDB server: a statement is collected from
// vsftpd over FTPS with a protected data channel (COLFTP, deleted on the
// server once stored) and deposited on an SFTP server (PRESFTP).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "demo_env.h"
#include "serveurs_ftp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

std::string lit(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') r += '\\';
    r += c;
  }
  return r + "'";
}

TEST(FluxFtp, CollecteEnFtpsEtDeposeEnSftp) {
  hubtest::ServeurVsftpd ftps(hubtest::ServeurVsftpd::Mode::explicite);
  hubtest::ServeurSftp sftp;
  const std::string releve = "RELEVE;2026-12-14;1234,56\r\n";
  ftps.depose("sortant/releve.txt", releve);
  sftp.depose("entrant/.garde", "");

  DemoFlux d("DelaiCycleActivites=1\r\nFtpAC=" + hubtest::pki_ftp().file("ca.pem").string() +
             "\r\nSftpHotesConnus=" + sftp.hotes_connus().string() + "\r\n");
  d.q("UPDATE PLANIF SET PLA_ACTIF=0");
  std::string par = "INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC,"
                    " PNY_AVANCE, PNY_ROLE, PNY_ADR, PNY_NUM) VALUES ";
  const char* noms9[] = {"SERVEURFTP", "NOMUTILFTP", "MOTPASSEFTP", "PORTFTP", "MODEPASSIFFTP", "TYPESERVFTP",
                         "MODESSL", "REPERT", "FILTRE", "MODEBIN", "SUPPR"};
  const char* noms10[] = {"SERVEURFTP", "NOMUTILFTP", "MOTPASSEFTP", "PORTFTP", "MODEPASSIFFTP", "TYPESERVFTP",
                          "MODESSL", "REPERT", "NOMFIC", "MODEBIN"};
  int i = 0;
  for (const char* n : noms9) {
    ++i;
    par += std::string(i > 1 ? ", " : "") + "(" + std::to_string(900 + i) + ", 9, '" + n + "', '" + n +
           "', 1, 255, 1, 0, 1, 0, " + std::to_string(i) + ")";
  }
  int j = 0;
  for (const char* n : noms10) {
    ++j;
    par += ", (" + std::to_string(1000 + j) + ", 10, '" + n + "', '" + n + "', 1, 255, 1, 0, 1, 0, " +
           std::to_string(j) + ")";
  }
  d.q(par);
  d.q("INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES"
      " (4, 1, 9, 1, 'Collecte FTPS', 1), (5, 1, 10, 1, 'Depot SFTP', 1)");
  d.q("INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_LIBEL, FLX_ACTIF, FLX_ETAT, FLX_TRACE, FLX_TEST, FLX_SENS,"
      " FLX_COLLECTE, FLX_PRESENTATION, FLX_MULTIMOTEURS, FLX_SUPPR_FIC, FLX_LOG, FLX_LOG_DETAIL,"
      " PAR_EMET_ID, PAR_DEST_ID, FOR_ID, TAL_ID) VALUES"
      " (2, 1, 'releves-ftp', 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 1, 2)");
  d.q("INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC,"
      " AFX_BACKUP_FROM, AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES"
      " (4, 1, 2, 4, 0, 10, 1, 0, NULL, 0, 0, 'Collecte'), (5, 1, 2, 5, 0, 20, 1, 0, NULL, 0, 0, 'Depot')");
  const std::string user = lit(hubtest::FTP_UTILISATEUR), mdp = lit(hubtest::FTP_MOT_DE_PASSE);
  d.q("INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES"
      " (4, 901, '127.0.0.1'), (4, 902, " + user + "), (4, 903, " + mdp + "), (4, 904, '" +
      std::to_string(ftps.port()) + "'), (4, 905, '1'), (4, 906, '0'), (4, 907, '2'), (4, 908, 'sortant'),"
      " (4, 909, '*.txt'), (4, 910, '1'), (4, 911, '1'),"
      " (5, 1001, '127.0.0.1'), (5, 1002, " + user + "), (5, 1003, " + mdp + "), (5, 1004, '" +
      std::to_string(sftp.port()) + "'), (5, 1005, '0'), (5, 1006, '0'), (5, 1007, '3'), (5, 1008, " +
      lit((sftp.racine() / "entrant").string()) + "), (5, 1009, 'releve-recu.txt'), (5, 1010, '1')");
  d.q("INSERT INTO PLANIF (PLA_ID, CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE,"
      " PLA_DELAIDEM, PLA_DATEDER, PLA_ACTIF, PLA_IMMEDIAT) VALUES (2, 1, 2, '*', '*', '*', '*', '*', 0, NULL, 1, 1)");
  d.start_and_wait("zivuze-1");
  d.start_and_wait("vuvido");

  const bool fini = DemoFlux::wait_for(
      [&] { return d.n("SELECT COUNT(*) FROM S_PRESFTP") > 0 && d.pending_work() == 0; }, 180s, 250ms);
  ASSERT_TRUE(fini) << d.log_tails() << "\n" << d.q("SELECT * FROM S_COLFTP") << ftps.log();
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NOMFIC, S_TAILFIC FROM S_COLFTP"),
            "1\treleve.txt\t" + std::to_string(releve.size()) + "\n");
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NOMFIC FROM S_PRESFTP"), "1\treleve-recu.txt\n");
  EXPECT_EQ(hubtest::read_file(sftp.racine() / "entrant" / "releve-recu.txt"), releve);
  EXPECT_FALSE(fs::exists(ftps.racine() / "sortant" / "releve.txt"));
}

}  // namespace

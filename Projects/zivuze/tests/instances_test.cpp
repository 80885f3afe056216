// Real zivuze processes: instances named zivuze-N (symbolic links with
// their .cnf beside them) on the private MariaDB server, stopped by signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "moteur_env.h"
#include "scriptserver.h"
#include "serveurs_ftp.h"

using moteurtest::EnvMoteur;
using moteurtest::texte;
namespace fs = std::filesystem;

namespace {

class Instance {
 public:
  Instance(const EnvMoteur& env, const std::string& nom, const std::string& extra = "")
      : env_(env), nom_(nom) {
    fs::create_symlink(hubtest::bin_dir() / "zivuze", env.dir() / nom);
    env.cnf(nom, extra);
  }
  ~Instance() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void lance() {
    const std::string sortie = (env_.dir() / (nom_ + ".out")).string();
    const std::string programme = "./" + nom_;
    const std::string rep = env_.dir().string();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(rep.c_str()) != 0) _exit(126);
      int f = open(sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(f, 1);
      dup2(f, 2);
      execl(programme.c_str(), programme.c_str(), "-s", static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  // Exit status once the process ended within the delay, else -1.
  int attend_fin(std::chrono::seconds delai) {
    const auto limite = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < limite) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  int arrete() {
    kill(pid_, SIGTERM);
    return attend_fin(std::chrono::seconds(15));
  }
  pid_t pid() const { return pid_; }
  std::string err() const { return env_.err(nom_); }

 private:
  const EnvMoteur& env_;
  std::string nom_;
  pid_t pid_ = -1;
};

template <class F>
bool attend(F condition, std::chrono::seconds delai) {
  const auto limite = std::chrono::steady_clock::now() + delai;
  while (std::chrono::steady_clock::now() < limite) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

TEST(Instances, DeuxMoteursSePartagentLesLignesSansDoublon) {
  EnvMoteur env;
  env.processus("zivuze-1", 1);
  env.processus("zivuze-2", 1);
  const int afx = env.activite(TAC_FORMULAIRE);
  constexpr int N = 120;
  env.q("INSERT INTO E_FORMULAIRE (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT) "
        "SELECT 1, " + std::to_string(afx) + ", 0, 0, '2024-01-01 00:00:00' + INTERVAL SEQ SECOND "
        "FROM (SELECT @n := @n + 1 AS SEQ FROM information_schema.COLUMNS, (SELECT @n := 0) z LIMIT " +
        std::to_string(N) + ") s");
  ASSERT_EQ(env.q("SELECT COUNT(*) FROM E_FORMULAIRE WHERE E_NUMPROC = 0"), std::to_string(N) + "\n");

  const std::string reglages = "DelaiCycleActivites=1\r\nNombreActivitesParCycle=4\r\n";
  Instance un(env, "zivuze-1", reglages), deux(env, "zivuze-2", reglages);
  un.lance();
  deux.lance();
  EXPECT_TRUE(attend([&] { return env.q("SELECT COUNT(*) FROM E_FORMULAIRE WHERE FIC_ID IS NULL") == "0\n"; },
                     std::chrono::seconds(60)))
      << env.q("SELECT E_NUMPROC, COUNT(*) FROM E_FORMULAIRE WHERE FIC_ID IS NULL GROUP BY E_NUMPROC")
      << un.err() << deux.err();

  // Every row ran once, by the engine that claimed it: one document each.
  EXPECT_EQ(env.q("SELECT COUNT(*), COUNT(DISTINCT FIC_ID) FROM E_FORMULAIRE"),
            std::to_string(N) + "\t" + std::to_string(N) + "\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), std::to_string(N) + "\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_FORMULAIRE WHERE E_NUMPROC NOT IN (1, 2)"), "0\n");
  std::cout << "Repartition: " << env.q("SELECT E_NUMPROC, COUNT(*) FROM E_FORMULAIRE GROUP BY E_NUMPROC");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_START IS NOT NULL AND PRO_DATE_END IS NULL"
                  " AND PRO_VERSION = '6.1.4'"),
            "2\n");

  EXPECT_EQ(un.arrete(), 0);
  EXPECT_EQ(deux.arrete(), 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_END >= PRO_DATE_START"), "2\n");
  EXPECT_EQ(un.err(), "");
  EXPECT_EQ(deux.err(), "");
}

TEST(Instances, RotationNeTouchePasAuxLignesDesAutres) {
  // Rotation mode runs only the rows addressed to its own number.
  EnvMoteur env;
  env.processus("zivuze-4", 0);
  const int afx = env.activite(TAC_FORMULAIRE);
  env.ligne("E_FORMULAIRE", afx, 4, "2024-01-01 00:00:00");
  env.ligne("E_FORMULAIRE", afx, 0, "2024-01-01 00:00:00");
  env.ligne("E_FORMULAIRE", afx, 5, "2024-01-01 00:00:00");
  Instance quatre(env, "zivuze-4", "DelaiCycleActivites=1\r\n");
  quatre.lance();
  EXPECT_TRUE(attend([&] { return env.q("SELECT COUNT(*) FROM FICHIER") == "1\n"; }, std::chrono::seconds(30)))
      << quatre.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(quatre.arrete(), 0);
  EXPECT_EQ(env.q("SELECT E_NUMPROC, FIC_ID IS NULL FROM E_FORMULAIRE ORDER BY E_ID"), "4\t0\n0\t1\n5\t1\n");
}

TEST(Instances, BaseePerdueLeMoteurSArrete) {
  EnvMoteur env;
  env.processus("zivuze-1", 0);
  Instance un(env, "zivuze-1", "DelaiCycleActivites=1\r\n");
  un.lance();
  ASSERT_TRUE(attend([&] { return env.q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_START IS NOT NULL") == "1\n"; },
                     std::chrono::seconds(20)));
  env.q("SELECT CONCAT('KILL ', ID, ';') FROM information_schema.PROCESSLIST WHERE DB = '" + env.base() +
        "' AND USER = 'hubtest' INTO @k; EXECUTE IMMEDIATE @k");
  // It ends by itself, not in an idle loop, with a failure status: its unit
  // starts it again with a new session.
  EXPECT_EQ(un.attend_fin(std::chrono::seconds(15)), 1);
  const std::string err = un.err();
  EXPECT_EQ(hubtest::compte(err, texte("Err_Sql_SessionPerdue")), 1u) << err;
  EXPECT_NE(err.find(texte("Err_Act_Liste")), std::string::npos) << err;
}

TEST(Instances, SansNumeroNeDemarrePas) {
  EnvMoteur env;
  for (const char* nom : {"zivuze", "zivuze-x"}) {
    SCOPED_TRACE(nom);
    env.processus(nom);
    Instance i(env, nom);
    i.lance();
    const int st = i.attend_fin(std::chrono::seconds(15));
    EXPECT_NE(st, -1) << "still running";
    EXPECT_NE(st, 0);
    EXPECT_NE(i.err().find(std::string(texte("Err_Daru_Process")) + " : " + nom), std::string::npos) << i.err();
  }
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_START IS NOT NULL"), "0\n");
}

// Two names of one engine number (zivuze-1, zivuze-01) are one engine: the
// second does not start while the first runs (it would take the same rows
// and clean up the first one's work files).
TEST(Instances, UnSeulMoteurParNumero) {
  EnvMoteur env;
  env.processus("zivuze-1", 0);
  env.processus("zivuze-01", 0);
  Instance un(env, "zivuze-1", "DelaiCycleActivites=1\r\n"), autre(env, "zivuze-01", "DelaiCycleActivites=1\r\n");
  un.lance();
  ASSERT_TRUE(attend([&] { return env.q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_START IS NOT NULL") == "1\n"; },
                     std::chrono::seconds(20)))
      << un.err();
  autre.lance();
  const int st = autre.attend_fin(std::chrono::seconds(15));
  EXPECT_NE(st, -1) << "still running";
  EXPECT_NE(st, 0);
  EXPECT_NE(autre.err().find(std::string(texte("Err_Fct_DejaLance")) + " : zivuze#1"), std::string::npos) << autre.err();
  EXPECT_EQ(un.arrete(), 0);
}

TEST(Instances, ArretPendantUnLotVersUnServeurInjoignable) {
  // Each deposit to a server that refuses connections takes its tries and
  // pauses (about 10 s): a stop waits for the row in hand, not the batch.
  EnvMoteur env;
  env.processus("zivuze-1", 0);
  const int afx = env.activite(TAC_PRESFTP);
  const int port = hubtest::free_port();  // nothing listens there
  for (int i = 0; i < 5; ++i) env.ligne("E_PRESFTP", afx, 1, "2024-01-01 00:00:00");
  env.q("UPDATE E_PRESFTP SET E_SERVEURFTP='127.0.0.1', E_PORTFTP='" + std::to_string(port) +
        "', E_NOMUTILFTP='u', E_MOTPASSEFTP='p', E_MODESSL=0, E_NOMFIC='f.txt'");
  Instance un(env, "zivuze-1", "DelaiCycleActivites=1\r\n");
  un.lance();
  ASSERT_TRUE(attend([&] { return env.q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_START IS NOT NULL") == "1\n"; },
                     std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kill(un.pid(), SIGTERM);
  EXPECT_EQ(un.attend_fin(std::chrono::seconds(30)), 0) << "still running 30 s after its stop";
  // The rows not reached stay for the next start.
  EXPECT_NE(env.q("SELECT COUNT(*) FROM E_PRESFTP WHERE E_ETATTRAIT=0"), "0\n")
      << env.q("SELECT E_ID, E_ETATTRAIT, E_NUMPROC FROM E_PRESFTP");
}

// A stop while many COLFTP rows wait, each answered at once by its server
// (no such file): the engine ends after the row in hand, not after the
// backlog; the rows not reached stay pending.
TEST(Instances, ArretPendantDesCollectesFtpRapides) {
  EnvMoteur env;
  env.processus("zivuze-1", 0);
  hubtest::ServeurFtpFautes srv;
  srv.depose("sortant/a.dat", "A");
  const int afx = env.activite(TAC_COLFTP, 1);
  constexpr int N = 400;
  // Each its own name: not the same collection as the row before.
  env.q("INSERT INTO E_COLFTP (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT, E_SERVEURFTP, E_NOMUTILFTP, "
        "E_MOTPASSEFTP, E_PORTFTP, E_MODEPASSIFFTP, E_TYPESERVFTP, E_MODESSL, E_REPERT, E_FILTRE, E_MODEBIN, "
        "E_SUPPR, E_TRACE) SELECT 1, " + std::to_string(afx) +
        ", 1, 0, '2024-01-01 00:00:00' + INTERVAL SEQ SECOND, '127.0.0.1', '" + hubtest::FTP_UTILISATEUR + "', '" +
        hubtest::FTP_MOT_DE_PASSE + "', '" + std::to_string(srv.port()) +
        "', '1', '0', '0', '/sortant', CONCAT('x', SEQ, '.dat'), '1', '0', 0 FROM (SELECT @n := @n + 1 AS SEQ "
        "FROM information_schema.COLUMNS, (SELECT @n := 0) z LIMIT " + std::to_string(N) + ") s");
  Instance un(env, "zivuze-1", "DelaiCycleActivites=1\r\n");
  un.lance();
  ASSERT_TRUE(attend([&] { return std::stoi(env.q("SELECT COUNT(*) FROM S_COLFTP")) >= 3; }, std::chrono::seconds(30)))
      << un.err();
  const auto debut = std::chrono::steady_clock::now();
  kill(un.pid(), SIGTERM);
  EXPECT_EQ(un.attend_fin(std::chrono::seconds(60)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(3));
  EXPECT_NE(env.q("SELECT COUNT(*) FROM E_COLFTP WHERE E_ETATTRAIT = 0"), "0\n");
  // One result row for each row done, none for a row left.
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFTP"), env.q("SELECT COUNT(*) FROM E_COLFTP WHERE E_ETATTRAIT = 1"));
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFTP WHERE S_RESULT <> 2"), "0\n");
}

// A stop while COLFTP waits on a server that says nothing (its greeting
// never comes): nothing was collected, so the row stays pending for the
// next start instead of ending in error.
TEST(Instances, ArretPendantLOuvertureFtpLaLigneAttend) {
  EnvMoteur env;
  env.processus("zivuze-1", 0);
  hubtest::ScriptServer muet([](hubtest::ScriptConn& k) { k.read_all(30000); });  // no greeting
  const int afx = env.activite(TAC_COLFTP, 1);
  const int e = env.ligne("E_COLFTP", afx, 1, "2024-01-01 00:00:00");
  env.q("UPDATE E_COLFTP SET E_SERVEURFTP='127.0.0.1', E_PORTFTP='" + std::to_string(muet.port()) +
        "', E_NOMUTILFTP='u', E_MOTPASSEFTP='p', E_MODEPASSIFFTP='1', E_TYPESERVFTP='0', E_MODESSL='0', "
        "E_REPERT='/', E_FILTRE='*', E_MODEBIN='1', E_SUPPR='0'");
  Instance un(env, "zivuze-1", "DelaiCycleActivites=1\r\n");
  un.lance();
  ASSERT_TRUE(attend([&] { return env.q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_START IS NOT NULL") == "1\n"; },
                     std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto debut = std::chrono::steady_clock::now();
  kill(un.pid(), SIGTERM);
  EXPECT_EQ(un.attend_fin(std::chrono::seconds(30)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(3));
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_COLFTP WHERE E_ID = " + std::to_string(e)), "0\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFTP"), "0\n") << env.q("SELECT S_NUMERR, S_LIBELLE FROM S_COLFTP");
}

// A stop while thousands of rows wait, in each mode: the engine ends after
// the row in hand (it took 3 to 4 s to run them all before), the rows not
// reached stay pending for the next run, and none is half done.
TEST(Instances, ArretPendantUneRafaleDeLignes) {
  for (int lissage : {0, 1}) {
    SCOPED_TRACE(lissage ? "load smoothing" : "each activity in turn");
    EnvMoteur env;
    env.processus("zivuze-1", lissage);
    const int afx = env.activite(TAC_FORMULAIRE);
    constexpr int N = 3000;
    env.q("INSERT INTO E_FORMULAIRE (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT) SELECT 1, " +
          std::to_string(afx) + ", 1, 0, '2024-01-01 00:00:00' + INTERVAL SEQ SECOND FROM (SELECT @n := @n + 1 AS SEQ "
          "FROM information_schema.COLUMNS a, information_schema.COLUMNS b, (SELECT @n := 0) z LIMIT " +
          std::to_string(N) + ") s");
    Instance un(env, "zivuze-1", "DelaiCycleActivites=1\r\n");
    un.lance();
    ASSERT_TRUE(attend([&] { return env.q("SELECT COUNT(*) FROM E_FORMULAIRE WHERE FIC_ID IS NOT NULL") != "0\n"; },
                       std::chrono::seconds(60)))
        << un.err();
    const auto debut = std::chrono::steady_clock::now();
    kill(un.pid(), SIGTERM);
    EXPECT_EQ(un.attend_fin(std::chrono::seconds(60)), 0);
    std::cout << (lissage ? "load smoothing" : "in turn") << ": stopped in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - debut).count()
              << " ms\n";
    // A form row is done once it has its document (it stays pending for the
    // user): one document per row done, no more.
    const int faites = std::stoi(env.q("SELECT COUNT(*) FROM E_FORMULAIRE WHERE FIC_ID IS NOT NULL"));
    EXPECT_LT(faites, N);
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), std::to_string(faites) + "\n");
    EXPECT_EQ(un.err(), "");
  }
}

// The engine is asked to stop while an SMTP server leaves a command
// unanswered. Up to the text's end nothing is delivered (the server drops a
// message whose text did not end), so the row is left pending for the next
// run (no result row): EHLO, STARTTLS, and the message's own MAIL, RCPT and
// DATA. Once the text's end has left, the server may have taken the message:
// the row ends saying so, and the file is not sent again blindly. The stop
// comes quickly.
TEST(Instances, ArretPendantLOuvertureSmtpLaLigneAttend) {
  const struct {
    const char* cas;
    int tls;  // E_OPTIONTLSSMTP
    const char* muet_apres;  // the line left unanswered
    bool attend;             // the row is left pending
  } cas[] = {{"EHLO unanswered", 0, "EHLO", true},  {"STARTTLS unanswered", 2, "STARTTLS", true},
             {"MAIL unanswered", 0, "MAIL", true},  {"RCPT unanswered", 0, "RCPT", true},
             {"DATA unanswered", 0, "DATA", true},  {"text's end unanswered", 0, ".\r", false}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    EnvMoteur env;
    env.processus("zivuze-1", 0);
    const int afx = env.activite(TAC_PRESSMTP);
    hubtest::ScriptServer smtp([&](hubtest::ScriptConn& k) {
      k.send("220 pret\r\n");
      bool texte = false;
      for (std::string l; !(l = k.line(30000)).empty();) {
        if (l.rfind(c.muet_apres, 0) == 0) {
          k.read_all(30000);  // silent until the engine leaves
          return;
        }
        if (texte) continue;  // the message's text, up to its end
        if (l.rfind("EHLO", 0) == 0)
          k.send("250-test\r\n250 STARTTLS\r\n");
        else if (l.rfind("DATA", 0) == 0)
          k.send("354 go\r\n");
        else
          k.send("250 ok\r\n");
        texte = l.rfind("DATA", 0) == 0;
      }
    });
    const int e = env.ligne("E_PRESSMTP", afx, 1, "2024-01-01 00:00:00");
    // The file to send, held in its row.
    env.q("UPDATE VIZIVERO SET NCO_MODE_STOCK = 1");
    env.q("INSERT INTO FICHIER (CLT_ID, CONTENU) VALUES (1, 'ORDRE DE VIREMENT')");
    env.q("UPDATE E_PRESSMTP SET FIC_ID=(SELECT MAX(FIC_ID) FROM FICHIER), E_SERVEURSMTP='127.0.0.1:" +
          std::to_string(smtp.port()) + "', E_ADRLOCALE='robot@hub.test', E_ADRESSE='a@hub.test', E_OPTIONTLSSMTP=" +
          std::to_string(c.tls));
    Instance un(env, "zivuze-1", "DelaiCycleActivites=1\r\n");
    un.lance();
    ASSERT_TRUE(attend([&] {
      const std::string r = smtp.received();
      for (const char* fin : {" ", "\r", "\n"})
        if (r.find(std::string(c.muet_apres) + fin) == 0 || r.find("\n" + std::string(c.muet_apres) + fin) != std::string::npos)
          return true;
      return false;
    }, std::chrono::seconds(30)))
        << smtp.received() << un.err();
    const auto debut = std::chrono::steady_clock::now();
    kill(un.pid(), SIGTERM);
    EXPECT_EQ(un.attend_fin(std::chrono::seconds(15)), 0);
    std::cout << c.cas << ": stopped in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - debut).count()
              << " ms\n";
    if (c.attend) {
      EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESSMTP WHERE E_ID = " + std::to_string(e)), "0\n");
      EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESSMTP"), "0\n");
    } else {
      EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESSMTP WHERE E_ID = " + std::to_string(e)), "1\n");
      EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR FROM S_PRESSMTP"), "4\t54004\n");
      const std::string libelle = env.q("SELECT S_LIBELLE FROM S_PRESSMTP");
      EXPECT_NE(libelle.find(texte("Err_Smtp_IssueInconnue")), std::string::npos) << libelle;
    }
    smtp.join();
  }
}

// The same for PRESSMIME and PRESAS1, whose rows build their mail before
// they send it: a stop while the session opens or before the text is sent
// leaves the row pending; once the text's end left, the row ends.
TEST(Instances, ArretPendantLEnvoiSmimeLaLigneAttend) {
  const struct {
    const char* cas;
    int tac;
    const char* muet_apres;
    bool attend;
  } cas[] = {{"PRESSMIME, EHLO unanswered", TAC_PRESSMIME, "EHLO", true},
             {"PRESSMIME, RCPT unanswered", TAC_PRESSMIME, "RCPT", true},
             {"PRESAS1, DATA unanswered", TAC_PRESAS1, "DATA", true},
             {"PRESSMIME, text's end unanswered", TAC_PRESSMIME, ".\r", false}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    EnvMoteur env;
    env.processus("zivuze-1", 0);
    const int afx = env.activite(c.tac);
    const std::string table = c.tac == TAC_PRESSMIME ? "E_PRESSMIME" : "E_PRESAS1";
    hubtest::ScriptServer smtp([&](hubtest::ScriptConn& k) {
      k.send("220 pret\r\n");
      bool texte = false;
      for (std::string l; !(l = k.line(30000)).empty();) {
        if (l.rfind(c.muet_apres, 0) == 0) {
          k.read_all(30000);
          return;
        }
        if (texte) continue;
        k.send(l.rfind("DATA", 0) == 0 ? "354 go\r\n" : "250 ok\r\n");
        texte = l.rfind("DATA", 0) == 0;
      }
    });
    const int e = env.ligne(table, afx, 1, "2024-01-01 00:00:00");
    env.q("UPDATE VIZIVERO SET NCO_MODE_STOCK = 1");
    env.q("INSERT INTO FICHIER (CLT_ID, CONTENU) VALUES (1, 'ORDRE DE VIREMENT')");
    env.q("UPDATE " + table + " SET FIC_ID=(SELECT MAX(FIC_ID) FROM FICHIER), E_SERVEURSMTP='127.0.0.1:" +
          std::to_string(smtp.port()) +
          "', E_ADRLOCALE='robot@hub.test', E_ADRESSE_DEST='a@hub.test', E_SUJET='ordre', E_DELAI_MDN='0'");
    Instance un(env, "zivuze-1", "DelaiCycleActivites=1\r\n");
    un.lance();
    ASSERT_TRUE(attend([&] {
      const std::string r = smtp.received();
      return r.rfind(c.muet_apres, 0) == 0 || r.find("\n" + std::string(c.muet_apres)) != std::string::npos;
    }, std::chrono::seconds(30)))
        << smtp.received() << un.err();
    kill(un.pid(), SIGTERM);
    EXPECT_EQ(un.attend_fin(std::chrono::seconds(15)), 0);
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM " + table + " WHERE E_ID = " + std::to_string(e)), c.attend ? "0\n" : "1\n");
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_" + table.substr(2)), c.attend ? "0\n" : "1\n");
    smtp.join();
  }
}

// The engine's program reaps what its commands leave and nothing they
// started outlives it: programs a waited command left running come back
// under it, and they end with a command not waited for when the engine is
// killed with SIGKILL.
TEST(Instances, RienDeCeQueLeMoteurALanceNeLuiSurvit) {
  EnvMoteur env;
  env.processus("zivuze-1", 0);
  const int afx = env.activite(TAC_SPECIF);
  env.q("UPDATE VIZIVERO SET NCO_MODE_STOCK = 1");
  env.q("INSERT INTO FICHIER (CLT_ID, CONTENU) VALUES (1, 'ligne')");
  const std::string laisse = (env.dir() / "laisse.pid").string(), libre = (env.dir() / "libre.pid").string();
  for (const auto& [cmd, mode] : {std::pair{"sleep 300 > /dev/null 2>&1 & echo $! > " + laisse, "1"},
                                  std::pair{"echo $$ > " + libre + ".tmp; mv " + libre + ".tmp " + libre +
                                                "; exec sleep 300",
                                            "2"}}) {
    env.q("INSERT INTO E_SPECIF (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT, FIC_ID, E_CMD, E_MODE, "
          "E_TIMEOUT) VALUES (1, " + std::to_string(afx) + ", 1, 0, NOW(), (SELECT MAX(FIC_ID) FROM FICHIER), '" +
          cmd + "', '" + mode + "', '0')");
  }
  Instance un(env, "zivuze-1", "DelaiCycleActivites=1\r\n");
  un.lance();
  ASSERT_TRUE(attend([&] { return env.q("SELECT COUNT(*) FROM S_SPECIF WHERE S_RESULT = 1") == "2\n"; },
                     std::chrono::seconds(30)))
      << env.q("SELECT S_NUMERR, S_LIBELLE FROM S_SPECIF") << un.err();
  ASSERT_TRUE(attend([&] { return fs::exists(libre); }, std::chrono::seconds(10)));
  const pid_t restes[] = {std::stoi(hubtest::read_file(laisse)), std::stoi(hubtest::read_file(libre))};
  const auto parent = [](pid_t pid) {
    const std::string stat = hubtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    return std::atoi(stat.substr(stat.rfind(')') + 4).c_str());
  };
  EXPECT_EQ(parent(restes[0]), un.pid());
  for (pid_t pid : restes) EXPECT_FALSE(hubtest::fini(pid)) << pid;
  kill(un.pid(), SIGKILL);
  EXPECT_NE(un.attend_fin(std::chrono::seconds(15)), -1);
  for (pid_t pid : restes) {
    EXPECT_TRUE(hubtest::attend_fini(pid, 10000)) << pid << " outlived the engine";
    if (!hubtest::fini(pid)) kill(pid, SIGKILL);
  }
}

}  // namespace

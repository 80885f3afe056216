// Set-up shared by the engine tests: a fresh database on the private
// MariaDB server, a folder with the engine's .cnf, logs, work and common
// directories, and the engine started in this process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <functional>
#include <chrono>
#include <string>

#include "activite.h"
#include "certificat.h"
#include "config.h"
#include "env_service.h"
#include "expreg.h"
#include "fichier.h"
#include "horodate.h"
#include "mariadb.h"
#include "moteur.h"
#include "sql.h"
#include "statut_session.h"
#include "tcp.h"
#include "testsupport.h"
#include "vavivov.h"

namespace moteurtest {

namespace fs = std::filesystem;

using hubtest::texte;

// Everything module state holds, back to the start (the clock too unless
// told otherwise).
inline void remet_a_zero(bool horloge = true) {
  reset_moteur();
  // The certificate folders of the customers are those of the test.
  reset_certificats();
  REG_reinitialise();
  TCP_raz();
  if (horloge) {
    hubtest::remet_services_a_zero();
  } else {
    reset_config();
    sql_RazModule();
  }
}

class EnvMoteur {
 public:
  EnvMoteur() : base_(hubtest::mariadb().fresh_database()) {
    for (const char* d : {"log", "tmp", "bin", "commun", "stock"}) fs::create_directory(dir_ / d);
    // Installed beside the programs, as the instances find it.
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", dir_ / "localisation-fr.txt");
    texte("Msg_ZivuZE_Desc");
  }
  ~EnvMoteur() {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
  }

  const fs::path& dir() const { return dir_.path(); }
  const std::string& base() const { return base_; }
  std::string url() const { return hubtest::mariadb().url_base(base_); }

  // [General] of an engine; extra lines are added as they are.
  std::string general(const std::string& extra = "", const std::string& url = "") const {
    return hubtest::section_general(dir(), url.empty() ? this->url() : url, extra);
  }
  fs::path cnf(const std::string& nom, const std::string& extra = "",
               const std::string& url = "") const {
    fs::path p = dir() / (nom + ".cnf");
    hubtest::write_file(p, general(extra, url));
    return p;
  }
  fs::path fichier_err(const std::string& nom) const { return dir() / "log" / (nom + ".err"); }
  std::string err(const std::string& nom) const { return hubtest::read_file(fichier_err(nom)); }

  // VIZIVERO row and the PROCESSUS row of an engine.
  void processus(const std::string& nom, int lissage = 0, const std::string& version = "6.1.3") {
    q("INSERT INTO VIZIVERO (NCO_MODE_STOCK) SELECT 2 FROM DUAL "
      "WHERE NOT EXISTS (SELECT * FROM VIZIVERO);"
      "INSERT INTO PROCESSUS (PRO_NOM, PRO_VERSION, PRO_REPCOM_MOT, PRO_REP_STOCK_MOT, "
      "PRO_LISSAGE_CHARGE) VALUES ('" + nom + "', '" + version + "', '" +
      (dir() / "commun").string() + "', '" + (dir() / "stock").string() + "', " +
      std::to_string(lissage) + ")");
  }

  // Starts the engine nom in this process: 0 or the init hook's result.
  // The clock is left as the test set it.
  int demarre(const std::string& nom, const std::string& extra = "", const std::string& url = "") {
    remet_a_zero(false);
    fixe_nom_processus(nom);
    fixe_fichier_cnf(cnf(nom, extra, url).string());
    fixe_fichier_err(fichier_err(nom).string());
    return init_moteur(0, nullptr);
  }

  std::string q(const std::string& sql) const { return hubtest::mariadb().query(sql, base_); }

  // An activity of a type, with its TYPE_ACT row, and a step (ACTFLUX) on
  // it; returns the step's AFX_ID.
  int activite(int tac_num, int role = 0) const {
    q("INSERT IGNORE INTO TYPE_ACT (TAC_NUM, TAC_ROLE) VALUES (" + std::to_string(tac_num) + ", " +
      std::to_string(role) + ");"
      "INSERT INTO ACTIVITE (CLT_ID, TAC_NUM) VALUES (1, " + std::to_string(tac_num) + ");"
      "INSERT INTO ACTFLUX (CLT_ID, ACT_ID) VALUES (1, LAST_INSERT_ID())");
    return std::stoi(q("SELECT MAX(AFX_ID) FROM ACTFLUX"));
  }

  // A pending input row of a step; returns its E_ID.
  int ligne(const std::string& table, int afx_id, int numproc, const std::string& datecreat) const {
    q("INSERT INTO " + table + " (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT) VALUES (1, " +
      std::to_string(afx_id) + ", " + std::to_string(numproc) + ", 0, '" + datecreat + "')");
    return std::stoi(q("SELECT MAX(E_ID) FROM " + table));
  }

 private:
  hubtest::TempDir dir_{"zivuze"};
  std::string base_;
};

// Another engine holds counter 2 of customer 1 (counters 1 and 2 exist) in
// a heavier transaction, and asks for counter 1 once a take of counter 2
// waits: the server rolls back the waiting transaction, the lighter one.
// Runs travail meanwhile; true when the other engine's own take went
// through.
inline bool interblocage_sur_les_compteurs(const std::string& base, const std::function<void()>& travail) {
  hubtest::SessionTenue autre(hubtest::mariadb(), base);
  std::string lignes;
  for (int i = 0; i < 100; ++i) lignes += std::string(i ? "," : "") + "(2, " + std::to_string(i) + ", 0)";
  if (!autre.execute("BEGIN; UPDATE COMPTEUR SET COM_VALEUR = COM_VALEUR + 1 WHERE CLT_ID = 1 AND "
                     "COM_NUMERO = 2; INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES " +
                     lignes))
    return false;
  bool pris = false;
  std::thread interblocage([&] {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (hubtest::mariadb().query("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT' "
                                    "AND trx_query LIKE 'UPDATE COMPTEUR%COM_NUMERO=2'") != "1\n" &&
           std::chrono::steady_clock::now() < fin)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pris = autre.execute("UPDATE COMPTEUR SET COM_VALEUR = COM_VALEUR + 1 WHERE CLT_ID = 1 AND COM_NUMERO = 1; COMMIT");
  });
  travail();
  interblocage.join();
  return pris;
}

}  // namespace moteurtest

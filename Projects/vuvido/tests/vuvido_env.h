// Set-up shared by the orchestrator tests: a database on the private
// MariaDB server, a folder with the orchestrator's .cnf and logs, and
// builders of the configuration rows the tests need.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "act_flux.h"
#include "alerte.h"
#include "alerte_flux.h"
#include "config.h"
#include "entree.h"
#include "env_service.h"
#include "fichier.h"
#include "gestion_flux.h"
#include "horodate.h"
#include "mariadb.h"
#include "nyroplan.h"
#include "python_ws.h"
#include "requete.h"
#include "sql.h"
#include "suivi.h"
#include "tcp.h"
#include "testsupport.h"
#include "vavivov.h"

namespace vuvidotest {

namespace fs = std::filesystem;

using hubtest::texte;

// Every module state back to the start, the clock included.
inline void remet_a_zero() {
  reset_gestion_flux();
  reset_types_activite();
  libere_planifs();
  reset_suivi();
  init_entree();
  alerte_raz();
  TCP_raz();
  reset_appels_url();
  hubtest::remet_services_a_zero();
}

// The database of a test: the server's own database for the first test of
// the process (each CTest case runs alone), a fresh one after it.
inline std::string base_de_test() {
  static bool utilisee = false;
  if (!utilisee) {
    utilisee = true;
    hubtest::mariadb();
    return hubtest::MariaDb::kDatabase;
  }
  return hubtest::mariadb().fresh_database();
}

class EnvOrch {
 public:
  EnvOrch() : base_(base_de_test()) {
    for (const char* d : {"log", "tmp", "bin", "stock"}) fs::create_directory(dir_ / d);
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", dir_ / "localisation-fr.txt");
    texte("Msg_VuviDO_Desc");
    remet_a_zero();
  }
  ~EnvOrch() {
    remet_a_zero();
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
  }

  const fs::path& dir() const { return dir_.path(); }
  const std::string& base() const { return base_; }
  std::string url() const { return hubtest::mariadb().url_base(base_); }

  fs::path cnf(const std::string& extra = "", const std::string& nom = "vuvido") const {
    fs::path p = dir() / (nom + ".cnf");
    hubtest::write_file(p, hubtest::section_general(dir(), url(), extra));
    return p;
  }
  fs::path fichier_err(const std::string& nom = "vuvido") const {
    return dir() / "log" / (nom + ".err");
  }
  std::string err(const std::string& nom = "vuvido") const {
    return hubtest::read_file(fichier_err(nom));
  }

  // Fixes the paths of the orchestrator's configuration and error log.
  void chemins(const std::string& extra = "") {
    fixe_fichier_cnf(cnf(extra).string());
    fixe_fichier_err(fichier_err().string());
    fixe_nom_programme("vuvido");
  }

  // The SQL layer connected as the orchestrator connects, without the
  // rest of its start-up.
  void connecte() {
    chemins();
    ASSERT_EQ(lit_config(chemin_fichier_cnf()), 0);
    sql_FixeTypeBase(config_type_base());
    ASSERT_EQ(sql_Init(), 0);
    ASSERT_EQ(sql_Connecte(config_connexion().c_str()), 0) << sql_ErreurBase();
  }

  std::string q(const std::string& sql) const { return hubtest::mariadb().query(sql, base_); }
  int n(const std::string& sql) const { return std::stoi(q(sql)); }
  int dernier(const std::string& table, const std::string& cle) const {
    return n("SELECT IFNULL(MAX(" + cle + "),0) FROM " + table);
  }

  // VIZIVERO and the orchestrator's PROCESSUS row.
  void processus(const std::string& nom = "vuvido", const std::string& version = "6.1.3") const {
    q("INSERT INTO VIZIVERO (NCO_MODE_STOCK, NCO_BDD_SIZE) SELECT 1, 100000 FROM DUAL "
      "WHERE NOT EXISTS (SELECT * FROM VIZIVERO);"
      "INSERT INTO PROCESSUS (PRO_NOM, PRO_VERSION, PRO_REP_STOCK_MOT) VALUES ('" + nom +
      "', '" + version + "', '" + (dir() / "stock").string() + "')");
  }

  // A customer with its counters and active alert types of both kinds (and
  // the settings row, without mail server, that the alerts read).
  int client(int tal_systeme = 1, int tal_application = 1) const {
    q("INSERT INTO VIZIVERO (NCO_MODE_STOCK, NCO_BDD_SIZE) SELECT 1, 100000 FROM DUAL "
      "WHERE NOT EXISTS (SELECT * FROM VIZIVERO);"
      "INSERT INTO CLIENT (CLT_NOM) VALUES ('client')");
    const int c = dernier("CLIENT", "CLT_ID");
    const std::string s = std::to_string(c);
    q("INSERT INTO NUMERO (CLT_ID, NUM_NUMDOC, NUM_NUMCOL, NUM_NUMPRE) VALUES (" + s +
      ", 100, 200, 300)");
    if (tal_systeme)
      q("INSERT INTO TYP_ALERTE (CLT_ID, TAL_LIBEL, TAL_TYPE, TAL_ETAT) VALUES (" + s +
        ", 'systeme', 1, 1)");
    if (tal_application)
      q("INSERT INTO TYP_ALERTE (CLT_ID, TAL_LIBEL, TAL_TYPE, TAL_ETAT) VALUES (" + s +
        ", 'application', 2, 1)");
    return c;
  }

  int partenaire(int clt, const std::string& nom, int grp = 0) const {
    q("INSERT INTO PART (CLT_ID, PAR_NOM, GRP_ID) VALUES (" + std::to_string(clt) + ", '" + nom +
      "', " + std::to_string(grp) + ")");
    return dernier("PART", "PAR_ID");
  }

  // A flux; extra is a list of ", COLUMN=value" settings.
  int flux(int clt, int emet = 0, int dest = 0, int for_id = 0, const std::string& extra = "") const {
    q("INSERT INTO FLUX (CLT_ID, FLX_LIBEL, PAR_EMET_ID, PAR_DEST_ID, FOR_ID) VALUES (" +
      std::to_string(clt) + ", 'flux', " + std::to_string(emet) + ", " + std::to_string(dest) +
      ", " + std::to_string(for_id) + ")");
    const int f = dernier("FLUX", "FLX_ID");
    if (!extra.empty()) q("UPDATE FLUX SET " + extra.substr(1) + " WHERE FLX_ID=" + std::to_string(f));
    return f;
  }

  // A step of a flux on a new activity of the type (its TYPE_ACT row made
  // with the role when missing); extra: ", COLUMN=value" settings of ACTFLUX.
  int etape(int flx, int tac, int role, int num, int act_numproc = 1,
            const std::string& extra = "") const {
    const std::string t = std::to_string(tac);
    q("INSERT IGNORE INTO TYPE_ACT (TAC_NUM, TAC_ROLE) VALUES (" + t + ", " +
      std::to_string(role) + ");"
      "INSERT INTO ACTIVITE (CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL) VALUES (1, " + t + ", " +
      std::to_string(act_numproc) + ", 'activite " + t + "')");
    const int act = dernier("ACTIVITE", "ACT_ID");
    q("INSERT INTO ACTFLUX (CLT_ID, FLX_ID, ACT_ID, AFX_NUM, AFX_LIBEL) VALUES (1, " +
      std::to_string(flx) + ", " + std::to_string(act) + ", " + std::to_string(num) +
      ", 'etape')");
    const int a = dernier("ACTFLUX", "AFX_ID");
    if (!extra.empty())
      q("UPDATE ACTFLUX SET " + extra.substr(1) + " WHERE AFX_ID=" + std::to_string(a));
    return a;
  }

  int planif(int clt, int flx, const std::string& minute, const std::string& heure = "*",
             const std::string& jour = "*", const std::string& joursem = "*",
             const std::string& mois = "*", int delai = 0, int immediat = 0) const {
    q("INSERT INTO PLANIF (CLT_ID, FLX_ID, PLA_MINUTE, PLA_HEURE, PLA_JOUR, PLA_JOURSEM, "
      "PLA_MOIS, PLA_DELAIDEM, PLA_ACTIF, PLA_IMMEDIAT) VALUES (" + std::to_string(clt) + ", " +
      std::to_string(flx) + ", '" + minute + "', '" + heure + "', '" + jour + "', '" + joursem +
      "', '" + mois + "', " + std::to_string(delai) + ", 1, " + std::to_string(immediat) + ")");
    return dernier("PLANIF", "PLA_ID");
  }

  // A dictionary entry of a type.
  int parametre(int tac, const std::string& nom, int longueur = 1024, int affic = 2,
                int role = 1, int adr = 0) const {
    q("INSERT INTO PAR_DARU (TAC_NUM, PNY_NOM, PNY_LONGUEUR, PNY_AFFIC, PNY_ROLE, PNY_ADR) "
      "VALUES (" + std::to_string(tac) + ", '" + nom + "', " + std::to_string(longueur) + ", " +
      std::to_string(affic) + ", " + std::to_string(role) + ", " + std::to_string(adr) + ")");
    return dernier("PAR_DARU", "PNY_ID");
  }

  void valeur(int afx, int pny, const std::string& v) const {
    q("INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES (" + std::to_string(afx) + ", " +
      std::to_string(pny) + ", '" + v + "')");
  }

 private:
  hubtest::TempDir dir_{"vuvido"};
  std::string base_;
};

// Local time text -> seconds since 1970 UTC, for the test clock.
inline int64_t instant(const char* horodate) {
  int j, mo, a, h, mi, s;
  DATE_decoupe(horodate, &j, &mo, &a, &h, &mi, &s);
  return hubtest::secondes_locales(a, mo, j, h, mi, s);
}

}  // namespace vuvidotest

// COLEBX downloading a 100 MB file from the test bank through the engine
// (input row, library set-up from the certificate table, FDL, the file
// stored and synced in the file store, result row committed) on a private
// MariaDB server, against ebxtool doing the same FDL from the same bank in
// the same run (its output written, not synced). Runs alternate; goal:
// engine / ebxtool <= 1.3.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "activite.h"
#include "banc.h"
#include "banque.h"
#include "banque_ebics.h"
#include "certificat.h"
#include "config.h"
#include "ebics_fct.h"
#include "fichier.h"
#include "lignes.h"
#include "mariadb.h"
#include "moteur.h"
#include "sql.h"
#include "stockage.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

namespace fs = std::filesystem;
// One constant gives the same process number to fixe_num_processus, to the E_NUMPROC column of the
// input row and to entree_COLEBX, so the row inserted carries the number the activity is run with.
constexpr int NUM = 1;

// Building one prepares the whole process, not just the object: configuration, database connection
// and storage directories are set through global calls. main therefore creates a single instance
// and uses it for the set-up and for every timed run.
struct Banc {
  hubtest::TempDir dir{"bench-colebx"};
  std::string base;

  Banc() {
    hubtest::MariaDb& db = hubtest::mariadb();
    base = db.fresh_database();
    for (const char* d : {"log", "tmp", "bin", "commun", "stock"}) fs::create_directory(dir / d);
    const fs::path cnf = dir / "zivuze-1.cnf";
    hubtest::write_file(cnf, "[General]\r\nRepLog=" + (dir / "log").string() + "\r\nRepBin=" +
                                 (dir / "bin").string() + "\r\nRepTmp=" + (dir / "tmp").string() +
                                 "\r\nUrlBase=" + db.url_base(base) + "\r\nEbicsAC=" +
                                 hubtest::certificats_https().ac().string() + "\r\n");
    fixe_fichier_cnf(cnf.string());
    // main prints this same file when the engine's HPB or the first FDL fails, so the two paths
    // must stay equal.
    fixe_fichier_err((dir / "log" / "zivuze-1.err").string());
    if (lit_config(cnf.string()) != 0) throw std::runtime_error("configuration");
    const fs::path loc = hubtest::bin_dir() / "localisation-fr.txt";
    if (fs::exists(loc)) ChargementFichierLocalisation(loc.c_str());
    sql_FixeTypeBase(SQL_BASE_MYSQL);
    sql_Init();
    if (sql_Connecte(db.connection_text(base).c_str()) != 0) throw std::runtime_error(sql_ErreurBase());
    fixe_num_processus(NUM);
    fixe_rep_commun_moteur((dir / "commun").string());
    fixe_rep_stockage_moteur((dir / "stock").string());
    fixe_mode_stockage(2);
    SYS_change_rep((dir / "tmp").c_str());
  }
  void sql(const std::string& texte) {
    if (sql_ExecReq(SQL_SLOT_BRUT_1, texte) != 0) throw std::runtime_error(sql_ErreurBase());
  }
  // Returns column 1 of the first row. A query that yields no row throws just like one that fails,
  // so callers never get an empty string for a missing row.
  std::string valeur(const std::string& texte) {
    if (sql_ExecReq(SQL_SLOT_BRUT_1, texte) != 0 || sql_Suivant(SQL_SLOT_BRUT_1) != 0)
      throw std::runtime_error(sql_ErreurBase());
    std::string v;
    sql_LitColonne(SQL_SLOT_BRUT_1, 1, v);
    // sql() and valeur() share this one slot, so it is closed before the next statement needs it.
    sql_FermeReq(SQL_SLOT_BRUT_1);
    return v;
  }
  // One order of the subscriber (20) at the bank (21) run by the engine;
  // its result row "S_RESULT\tFIC_ID".
  std::string colebx(const std::string& url, int ordre, const std::string& format) {
    // The bank (21) is the sender and the subscriber (20) the receiver, matching the PART rows
    // main inserts.
    sql("INSERT INTO E_COLEBX (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT, PAR_EMET_ID, PAR_DEST_ID, "
        "E_TYPEORDER, E_URL, E_HOSTID, E_PARTNERID, E_USERID, E_FORMAT) VALUES (1, 1, " + std::to_string(NUM) +
        ", 0, NOW(), '21', '20', '" + std::to_string(ordre) + "', '" + url + "', '" + hubtest::HOTE_EBICS +
        "', 'PARTNER1', 'USER1', '" + format + "')");
    // A refused or failed activity gives an empty string instead of an exception; callers see it
    // because their test for the prefix "1\t" then fails.
    if (entree_COLEBX(NUM) != 1) return "";
    // The highest S_ID is the row just written, the database being private to this run. IFNULL
    // matters because CONCAT with a NULL gives NULL: a successful order without a file reads
    // "1\t0".
    return valeur("SELECT CONCAT(S_RESULT, '\\t', IFNULL(FIC_ID, 0)) FROM S_COLEBX ORDER BY S_ID DESC LIMIT 1");
  }
};

}  // namespace

int main() {
  // The final 0 keeps a value already present in the environment.
  setenv("HUB_BIN_DIR", HUB_BIN, 0);
  setenv("HUB_SOURCE_DIR", HUB_SOURCE, 0);
  const int n = banc::tours("BENCH_COLEBX_TOURS", 3);
  const char* m = std::getenv("BENCH_COLEBX_MO");
  // An unset, non-numeric, zero or negative value falls back to 100.
  const long mo = m && std::atoi(m) > 0 ? std::atoi(m) : 100;
  hubtest::BanqueEbics banque;
  hubtest::AbonneEbics abonne;
  const std::string outil = (fs::path(HUB_BIN) / "ebxtool").string();
  const std::string conf =
      abonne.config(banque.url(), "<FichierAC>" + hubtest::certificats_https().ac().string() + "</FichierAC>");
  // The subscriber's keys sent and the bank's fetched by the library.
  for (const char* o : {"INI", "HIA", "HPB"})
    if (!banque.pret() || hubtest::run("'" + outil + "' -c '" + conf + "' " + o + " >/dev/null 2>&1") != 0) {
      std::fprintf(stderr, "%s failed\n", o);
      return 1;
    }
  fs::create_directories(banque.racine() / "a_telecharger");
  // Random bytes do not compress, so the amount transferred stays close to the file size. The
  // shift turns megabytes into bytes: 100 gives 104857600.
  if (hubtest::run("openssl rand -out '" + (banque.racine() / "a_telecharger" / "cent").string() + "' " +
                   std::to_string(mo << 20)) != 0)
    return 1;

  try {
    Banc b;
    b.sql("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'acme')");
    b.sql("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (20, 1, 'Abonne', 1), (21, 1, 'Banque', 1)");
    evt_fixe_clt_id(1);
    std::string client;
    if (rep_client(client) != 0) return 1;
    fs::create_directories(client);
    fs::create_directory_symlink(fs::path(HUB_BIN) / "pattern", fs::path(client) / "pattern");
    const std::string certificats = rep_certificats();
    for (const auto& [k, usage] : {std::pair{"auth", EBX_USAGE_AUTH}, std::pair{"encr", EBX_USAGE_ENCR},
                                   std::pair{"sign", EBX_USAGE_SIGN}}) {
      std::string id, id_cle, err;
      // The certificate goes first because its id is an input when the key is stored.
      if (BANQUE_stocke_crt(certificats, abonne.f(std::string(k) + ".pem"), id, err) != 0 ||
          BANQUE_stocke_cle(certificats, abonne.f(std::string(k) + ".key"), "cle", id, id_cle, err) != 0) {
        std::fprintf(stderr, "certificate bank: %s\n", err.c_str());
        return 1;
      }
      b.sql("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE, CRT_FORMAT) VALUES (1, 20, '" + id + "', " +
            std::to_string(usage) + ", 1)");
      // LAST_INSERT_ID() is the certificate row inserted just above, on the same connection;
      // another insert between the two would attach the key to the wrong row. The password is the
      // one given to BANQUE_stocke_cle.
      b.sql("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_PWD, KEY_CRT_ID, CRT_FORMAT) VALUES (1, 20, '" +
            id_cle + "', 'cle', LAST_INSERT_ID(), 2)");
    }
    // The bank's keys recorded by the engine's own HPB; the bank packs the
    // file once, at a first download.
    if (b.colebx(banque.url(), 6, "").rfind("1\t", 0) != 0 ||
        hubtest::run("'" + outil + "' -c '" + conf + "' FDL '" + abonne.f("retour.bin") + "' cent >/dev/null 2>&1") !=
            0) {
      std::fprintf(stderr, "HPB or first FDL failed\n%s\n", hubtest::read_file(b.dir / "log" / "zivuze-1.err").c_str());
      return 1;
    }
    const long taille = mo << 20;
    banc::Serie moteur, reference;
    for (int i = 0; i < n; ++i) {
      banc::chrono(reference, [&] {
        return hubtest::run("'" + outil + "' -c '" + conf + "' FDL '" + abonne.f("retour.bin") +
                            "' cent >/dev/null 2>&1") == 0 &&
               static_cast<long>(fs::file_size(abonne.f("retour.bin"))) == taille;
      });
      std::string r;
      banc::chrono(moteur, [&] {
        // Order 3 is the FDL, with the file name passed as the format. Only this call is timed; r
        // is declared outside so the checks below stay out of the measure.
        r = b.colebx(banque.url(), 3, "cent");
        return r.rfind("1\t", 0) == 0;
      });
      // The stored file is the bank's, whole; then it leaves the store.
      const int fic = r.empty() ? 0 : std::atoi(r.substr(r.find('\t') + 1).c_str());
      std::string chemin;
      // The order of the tests matters: chemin is filled only once lit_nom_fichier has succeeded,
      // and file_size would throw on a missing path.
      if (fic == 0 || lit_nom_fichier(1, fic, chemin) != 0 || static_cast<long>(fs::file_size(chemin)) != taille) {
        // One bad run marks the whole series as failed, while the remaining runs still go on.
        moteur.ok = false;
      } else {
        // Without this the store would grow by one full file per run.
        fs::remove(chemin);
      }
    }
    std::printf("COLEBX FDL of %ld MB through the engine and ebxtool FDL from the same test bank, %d runs each\n", mo,
                n);
    banc::compare("COLEBX FDL through the engine / ebxtool FDL", moteur, "ebxtool FDL", reference, "<=", 1.3);
  } catch (const std::exception& e) {
    // Errors thrown by Banc, its SQL helpers and the filesystem calls all end here with status 1.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

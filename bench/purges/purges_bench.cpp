// Purge rules and the journal check on large tables of the private MariaDB
// server. Rule 3 (detailed tracking: each entry deleted with its alerts and
// replay requests, one transaction per delete) and rule 8 (stored files,
// row and file) in rows per second, each row compared with the baseline of
// one keyed DELETE and its COMMIT in the same run (goals: rule 3 at most 4
// baselines per entry, rule 8 at most 3 per file); rule 8 also with a
// one-minute limit, which must end it early when the files take longer. The
// journal check over 1,000,000 JOURNAL rows: time and the growth of the
// process's peak memory (goal: under 10 MB, the journal is never read whole).
// BENCH_PURGES_N sets the rows of rules 3 and 8 (default 100000),
// BENCH_PURGES_JOURNAL the journal rows (default 1000000).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "banc.h"
#include "config.h"
#include "gestion_flux.h"
#include "histo.h"
#include "mariadb.h"
#include "purges.h"
#include "requete.h"
#include "sql.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using horloge = std::chrono::steady_clock;

double secondes(horloge::time_point debut) {
  return std::chrono::duration<double>(horloge::now() - debut).count();
}

long rss_max_ko() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int entier_env(const char* nom, int defaut) {
  const char* v = std::getenv(nom);
  return v && *v ? std::atoi(v) : defaut;
}

// Rows "(a),(b),..." inserted in batches of 10,000.
template <class F>
void insere(hubtest::MariaDb& db, const std::string& tete, int n, F ligne) {
  for (int debut = 0; debut < n; debut += 10000) {
    std::string q = tete;
    for (int i = debut; i < std::min(n, debut + 10000); ++i) q += (i > debut ? "," : "") + ligne(i);
    db.query(q);
  }
}

}  // namespace

int main() {
  const int n = entier_env("BENCH_PURGES_N", 100000);
  const int n_journal = entier_env("BENCH_PURGES_JOURNAL", 1000000);
  hubtest::MariaDb db(true);
  hubtest::TempDir dir("bench-purges");
  hubtest::write_file(dir / "vuvido.cnf", "[General]\r\nRepLog=" + dir.str() + "\r\nRepBin=" + dir.str() +
                                               "\r\nRepTmp=" + dir.str() + "\r\nUrlBase=" + db.url_base() + "\r\n");
  fixe_fichier_cnf((dir / "vuvido.cnf").string());
  fixe_fichier_err((dir / "vuvido.err").string());
  if (lit_config(chemin_fichier_cnf()) != 0) return 1;
  sql_FixeTypeBase(config_type_base());
  if (sql_Init() != 0 || sql_Connecte(config_connexion().c_str()) != 0) {
    std::fprintf(stderr, "connexion impossible: %s\n", sql_ErreurBase());
    return 1;
  }
  db.query("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'client')");

  // Baseline: one keyed DELETE and its COMMIT.
  const int n_base = 2000;
  insere(db, "INSERT INTO ALERTE (ALT_ID, CLT_ID) VALUES ", n_base,
         [](int i) { return "(" + std::to_string(i + 1) + ",1)"; });
  auto t0 = horloge::now();
  for (int i = 1; i <= n_base; ++i) supprime_lignes("ALERTE", "ALT_ID", i);
  const double base = secondes(t0) / n_base;

  // Rule 3.
  const int vieux = nb_jours_depuis_1970() - 100;
  insere(db, "INSERT INTO SUIVI (CLT_ID, SUI_TYPE, SUI_NB_JOURS) VALUES ", n,
         [&](int) { return "(1,5," + std::to_string(vieux) + ")"; });
  std::string message = MESSAGE_PURGE_VIDE;
  t0 = horloge::now();
  purge_hd(1, 30, message);
  const double regle3 = secondes(t0);
  std::printf("rule 3: %d entries in %.1f s, %.0f entries/s; baseline delete+commit %.0f us; ratio %.2f (goal <= 4)\n",
              n, regle3, n / regle3, base * 1e6, regle3 / n / base);
  banc::ratio("purge rule 3 per entry / keyed DELETE + COMMIT", regle3 / n / base, "<=", 4);

  // Rule 8: files of one day directory, then the same with a one-minute limit.
  fs::create_directories(dir / "stock" / "20260101");
  fixe_rep_stockage((dir / "stock").string());
  for (int i = 0; i < n; ++i) hubtest::write_file(dir / "stock" / "20260101" / std::to_string(i), "x");
  insere(db, "INSERT INTO FICHIER (CLT_ID, FIC_NOM) VALUES ", n,
         [](int i) { return "(1,'20260101/" + std::to_string(i) + "')"; });
  t0 = horloge::now();
  supprime_tous_fichiers(1, 600, message);
  const double regle8 = secondes(t0);
  std::printf("rule 8: %d files in %.1f s, %.0f files/s; ratio %.2f (goal <= 3)\n", n, regle8, n / regle8,
              regle8 / n / base);
  banc::ratio("purge rule 8 per file / keyed DELETE + COMMIT", regle8 / n / base, "<=", 3);
  if (regle8 > 60) {
    insere(db, "INSERT INTO FICHIER (CLT_ID, FIC_NOM) VALUES ", n,
           [](int i) { return "(1,'absent" + std::to_string(i) + "')"; });
    message = MESSAGE_PURGE_VIDE;
    t0 = horloge::now();
    supprime_tous_fichiers(1, 1, message);
    std::printf("rule 8 with a one-minute limit: ended after %.1f s, message \"%s\"\n", secondes(t0),
                message.c_str());
  }

  // Journal check over a large journal.
  cree_tables_journal();
  insere(db, "INSERT INTO JOURNAL (`DATE`, ACTION, `TABLE`, NEW) VALUES ", n_journal,
         [](int) { return std::string("(NOW(),'UPDATE','flux','x')"); });
  const long avant = rss_max_ko();
  t0 = horloge::now();
  controle_journal();
  const double journal = secondes(t0);
  const long croissance = rss_max_ko() - avant;
  std::printf("journal check over %d rows: %.3f s, peak memory growth %ld KB (goal < 10240 KB)\n", n_journal,
              journal, croissance);
  banc::ratio("journal check: peak memory growth, MB", croissance / 1024.0, "<=", 10);
  return 0;
}

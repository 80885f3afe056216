// The orchestrator's pass over 1,000 active schedules whose fluxes have two
// collecting steps each (2,000 plan records): a pass where nothing is due
// (reload and due tests), compared with the 5-second wait that follows it
// (goal: at most 1%), and a pass where every schedule fires (2,000 work
// orders and tracking rows in one transaction), each work order compared
// with a trivial round trip to the same server in the same run (goal: at
// most 40). Then the CPU that the vuvido program uses over a minute of idle
// passes (goal: under 1% of one core). BENCH_VUVIDO_PLANIFS sets the number of schedules (default
// 1000), BENCH_VUVIDO_DUREE the seconds of the idle run (default 60).
// The routing of result rows: 500 collected files of one step routed to the
// next step (number, numbering state, tracking rows, mark, work order), 10
// repetitions, against the same durable writes made by hand on the same
// connection (the 6 statements a routed row cannot do without, in
// transactions of the same size): median and spread of each, goal: a ratio
// of at most 3. BENCH_VUVIDO_LIGNES sets the rows per repetition.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "banc.h"
#include "config.h"
#include "gestion_flux.h"
#include "horodate.h"
#include "mariadb.h"
#include "nyroplan.h"
#include "act_flux.h"
#include "routage.h"
#include "sql.h"
#include "testsupport.h"
#include "vavivov.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

hubtest::MariaDb* g_db = nullptr;
hubtest::TempDir* g_dir = nullptr;
int g_planifs = 1000;
double g_aller_retour = 0, g_passe_vide = 0, g_passe_pleine = 0;
int64_t g_heure = 0;  // an hour of the test clock, one further for every firing pass

void q(const std::string& sql) { g_db->query(sql); }

std::string cnf() {
  const fs::path d = g_dir->path();
  return "[General]\r\nRepLog=" + d.string() + "\r\nRepBin=" + d.string() + "\r\nRepTmp=" +
         d.string() + "\r\nUrlBase=" + g_db->url_base() + "\r\nFicLocalisation=localisation-fr.txt\r\n";
}

bool preparer() {
  g_db = new hubtest::MariaDb(true);
  g_dir = new hubtest::TempDir("bench-vuvido");
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  q("INSERT INTO VIZIVERO (NCO_MODE_STOCK, NCO_BDD_SIZE, NCO_URL_WS) VALUES (1, 100000, '');"
    "INSERT INTO PROCESSUS (PRO_NOM) VALUES ('vuvido');"
    "INSERT INTO CLIENT (CLT_NOM) VALUES ('client');"
    "INSERT INTO NUMERO (CLT_ID) VALUES (1);"
    "INSERT INTO TYP_ALERTE (CLT_ID, TAL_LIBEL, TAL_TYPE) VALUES (1, 'systeme', 1);"
    "INSERT INTO PART (CLT_ID, PAR_NOM) VALUES (1, 'Emetteur'), (1, 'Destinataire');"
    "INSERT INTO TYPE_ACT (TAC_NUM, TAC_ROLE) VALUES (5, 1);"
    "INSERT INTO TYPE_DOC (TDOC_ID, CLT_ID, TDOC_NOM, TDOC_ETAT) VALUES (1, 1, 'doc', 1);"
    "INSERT INTO FORMAT (FOR_ID, CLT_ID, TDOC_ID, FOR_NORME, FOR_NOM, FOR_VERSION) VALUES "
    "(1, 1, 1, 'N', 'M', 'V');"
    "INSERT INTO ACTIVITE (CLT_ID, TAC_NUM, ACT_NUMPROC) VALUES (1, 5, 1), (1, 5, 2);"
    "INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LONGUEUR, PNY_AFFIC, PNY_ROLE) VALUES "
    "(1, 5, 'REPERT', 255, 2, 1), (2, 5, 'FILTRE', 255, 1, 1), (3, 5, 'SUPPR', 1, 2, 1)");
  // Fluxes, two collecting steps each with three parameters, a schedule on
  // the hour.
  std::string flux = "INSERT INTO FLUX (FLX_ID, CLT_ID, PAR_EMET_ID, PAR_DEST_ID) VALUES ";
  std::string etapes = "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, AFX_NUM) VALUES ";
  std::string valeurs = "INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES ";
  std::string planifs =
      "INSERT INTO PLANIF (CLT_ID, FLX_ID, PLA_MINUTE, PLA_HEURE, PLA_JOUR, PLA_JOURSEM, PLA_MOIS) "
      "VALUES ";
  for (int f = 1; f <= g_planifs; ++f) {
    const std::string s = std::to_string(f);
    if (f > 1) {
      flux += ',';
      planifs += ',';
    }
    flux += "(" + s + ", 1, 1, 2)";
    planifs += "(1, " + s + ", '0', '*', '*', '*', '*')";
    for (int k = 0; k < 2; ++k) {
      const std::string a = std::to_string(2 * f - 1 + k);
      if (f > 1 || k) {
        etapes += ',';
        valeurs += ',';
      }
      etapes += "(" + a + ", 1, " + s + ", " + std::to_string(k + 1) + ", " +
                std::to_string(10 * (k + 1)) + ")";
      valeurs += "(" + a + ", 1, '/in/#{DEST}/" + a + "'), (" + a + ", 2, '*.#{EMET,1,3}'), (" +
                 a + ", 3, 'O')";
    }
  }
  q(flux + ";" + etapes + ";" + valeurs + ";" + planifs);

  hubtest::write_file(g_dir->path() / "vuvido.cnf", cnf());
  std::error_code ec;
  fs::create_symlink(VUVIDO_LOCALISATION, g_dir->path() / "localisation-fr.txt", ec);
  ChargementFichierLocalisation(VUVIDO_LOCALISATION);
  fixe_fichier_cnf((g_dir->path() / "vuvido.cnf").string());
  fixe_fichier_err((g_dir->path() / "vuvido.err").string());
  fixe_nom_programme("vuvido");
  g_heure = hubtest::secondes_locales(2024, 6, 12, 8, 0, 0);
  TPS_horloge_fixe(g_heure + 1800);
  TPS_horloge_sommeil_instantane(true);
  if (init_gestion_flux(0, nullptr) != 0) {
    std::fprintf(stderr, "start-up failed: %s\n",
                 hubtest::read_file(g_dir->path() / "vuvido.err").c_str());
    return false;
  }
  // The first pass also measures the database: not part of an ordinary pass.
  return cycle_gestion_flux() == 0;
}

void BM_aller_retour(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    sql_ExecReq(SQL_SLOT_BRUT_1, "SELECT 1");
    sql_Suivant(SQL_SLOT_BRUT_1);
    sql_FermeReq(SQL_SLOT_BRUT_1);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_aller_retour = total / static_cast<double>(state.iterations());
}

// A pass at half past: nothing is due.
void BM_passe_sans_echeance(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    TPS_horloge_fixe(g_heure + 1800);
    const auto t0 = std::chrono::steady_clock::now();
    if (cycle_gestion_flux() != 0) {
      state.SkipWithError("pass failed");
      break;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (planifs().size() != static_cast<size_t>(2 * g_planifs)) state.SkipWithError("plans not loaded");
  g_passe_vide = total / static_cast<double>(state.iterations());
}

// A pass on the hour, a new hour each time: every schedule fires.
void BM_passe_toutes_echues(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    g_heure += 3600;
    TPS_horloge_fixe(g_heure + 10);
    const std::string avant = g_db->query("SELECT COUNT(*) FROM E_COLFIC");
    const auto t0 = std::chrono::steady_clock::now();
    if (cycle_gestion_flux() != 0) {
      state.SkipWithError("pass failed");
      break;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    const long n = std::stol(g_db->query("SELECT COUNT(*) FROM E_COLFIC")) - std::stol(avant);
    state.ResumeTiming();
    if (n != 2L * g_planifs) {
      state.SkipWithError("not every schedule fired");
      break;
    }
  }
  g_passe_pleine = total / static_cast<double>(state.iterations());
  state.counters["ordres"] = 2.0 * g_planifs;
}

BENCHMARK(BM_aller_retour)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_passe_sans_echeance)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_passe_toutes_echues)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---------------------------------------------------------------- routing

int g_lignes = 500;

struct Mesure {
  double mediane = 0, min = 0, max = 0;
};
Mesure mesure(std::vector<double> v) {
  Mesure m;
  if (v.empty()) return m;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  m.mediane = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  m.min = v.front();
  m.max = v.back();
  return m;
}

// Pending results of flux 1's first step (a collector), as an engine writes
// them.
void resultats_en_attente(int n) {
  std::string v = "INSERT INTO S_COLFIC (CLT_ID, AFX_ID, S_RESULT, S_NUMERR, S_LIBELLE, S_TYPNUM, "
                  "S_NUMERO, FIC_ID, FOR_ID, PAR_EMET_ID, PAR_DEST_ID, S_ETATTRAIT) VALUES ";
  for (int i = 0; i < n; ++i) v += std::string(i ? "," : "") + "(1, 1, 1, 0, 'ok', 0, 0, " + std::to_string(i + 1) + ", 1, 1, 2, 0)";
  q(v);
}

bool sql_brut(const std::string& t) {
  const bool ok = sql_ExecReq(SQL_SLOT_BRUT_1, t) == 0;
  sql_FermeReq(SQL_SLOT_BRUT_1);
  return ok;
}

// The writes a routed row cannot do without, by hand, in transactions of
// the routing's size: the number taken under lock, its state, the tracking
// rows of the result and of the launch, the mark, the work order.
// The pending rows of the reference, written before it is timed.
std::vector<std::string> prepare_reference(int n) {
  q("CREATE TABLE IF NOT EXISTS BENCH_ORDRE (E_ID INT AUTO_INCREMENT PRIMARY KEY, CLT_ID INT, "
    "AFX_ID INT, E_NUMERO INT, FIC_ID INT, E_ETATTRAIT INT, E_REPERT VARCHAR(255)) ENGINE=InnoDB");
  resultats_en_attente(n);
  return {};
}

bool reference_routage() {
  // Reading the pending rows is part of the work, as it is for the routing.
  if (sql_ExecReq(SQL_SLOT_BRUT_2, "SELECT S_ID FROM S_COLFIC WHERE S_ETATTRAIT=0 ORDER BY S_ID") != 0)
    return false;
  std::vector<std::string> ids;
  while (sql_Suivant(SQL_SLOT_BRUT_2) == 0) {
    std::string id;
    sql_LitColonne(SQL_SLOT_BRUT_2, 1, id);
    ids.push_back(id);
  }
  sql_FermeReq(SQL_SLOT_BRUT_2);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i % 50 == 0 && sql_Transact() != 0) return false;
    const std::string& id = ids[i];
    if (!sql_brut("UPDATE NUMERO SET NUM_NUMCOL=NUM_NUMCOL+1 WHERE NUM_ID=1") ||
        !sql_brut("INSERT INTO ETAT_NUM (CLT_ID, ETN_TYPNUM, ETN_NUMERO, ETN_PROGRESS, ETN_ETAT, "
                  "ETN_LIBEL, ETN_DATE) VALUES (1, 2, " + id + ", 1, 1, 'en cours', NOW())") ||
        !sql_brut("INSERT INTO SUIVI (CLT_ID, FLX_ID, AFX_ID, SUI_DATE, SUI_TYP_NUM, SUI_NUMERO, "
                  "SUI_TYPE, SUI_ETAT, S_ACT_ID, SUI_LIBEL, FIC_ID) VALUES (1, 1, 1, NOW(), 2, " + id +
                  ", 2, 1, " + id + ", 'en cours', " + id + ")") ||
        !sql_brut("UPDATE S_COLFIC SET S_ETATTRAIT=1, S_TYPNUM=2, S_NUMERO=" + id +
                  ", S_DATETRAIT=NOW() WHERE S_ID=" + id) ||
        !sql_brut("INSERT INTO BENCH_ORDRE (CLT_ID, AFX_ID, E_NUMERO, FIC_ID, E_ETATTRAIT, E_REPERT) "
                  "VALUES (1, 2, " + id + ", " + id + ", 0, '/in/Destinataire/2')") ||
        !sql_brut("INSERT INTO SUIVI (CLT_ID, FLX_ID, AFX_ID, SUI_DATE, SUI_TYP_NUM, SUI_NUMERO, "
                  "SUI_TYPE, SUI_ETAT, E_ACT_ID, SUI_LIBEL, FIC_ID) VALUES (1, 1, 2, NOW(), 2, " + id +
                  ", 5, 1, LAST_INSERT_ID(), 'lancement', " + id + ")"))
      return false;
    if ((i % 50 == 49 || i + 1 == ids.size()) && sql_Commit() != 0) return false;
  }
  return true;
}

// Routing and reference, alternated, 10 repetitions each.
bool bench_routage() {
  std::vector<double> routage, reference;
  for (int rep = 0; rep < 10; ++rep) {
    resultats_en_attente(g_lignes);
    if (charge_types_activite() != 0) return false;
    auto t0 = std::chrono::steady_clock::now();
    const int n = traite_sorties();
    routage.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (n != g_lignes) {
      std::fprintf(stderr, "routing handled %d rows of %d\n", n, g_lignes);
      return false;
    }
    prepare_reference(g_lignes);
    t0 = std::chrono::steady_clock::now();
    if (!reference_routage()) {
      std::fprintf(stderr, "reference failed: %s\n", sql_ErreurBase());
      return false;
    }
    reference.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const Mesure r = mesure(routage), b = mesure(reference);
  std::printf("routing %d result rows: median %.1f ms (%.0f us a row; spread %.1f-%.1f ms over %zu runs)\n",
              g_lignes, r.mediane * 1e3, r.mediane / g_lignes * 1e6, r.min * 1e3, r.max * 1e3, routage.size());
  std::printf("reference (the same durable writes by hand): median %.1f ms (spread %.1f-%.1f ms); "
              "ratio %.2f (goal <= 3)\n",
              b.mediane * 1e3, b.min * 1e3, b.max * 1e3, r.mediane / b.mediane);
  return true;
}

// CPU seconds (user + system) of a process from /proc.
double cpu_processus(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(s.substr(p + 2));
  std::string champ;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> champ; ++i) {
    if (i == 14) utime = std::stod(champ);
    if (i == 15) stime = std::stod(champ);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The vuvido program, idle, for a while: its share of one core.
double cpu_au_repos(int secondes, double* demarrage) {
  const fs::path d = g_dir->path() / "programme";
  fs::create_directories(d);
  hubtest::write_file(d / "vuvido.cnf", cnf());
  std::error_code ec;
  fs::create_symlink(VUVIDO_PROGRAMME, d / "vuvido", ec);
  fs::create_symlink(VUVIDO_LOCALISATION, d / "localisation-fr.txt", ec);
  std::string p = (d / "vuvido").string(), c = "-c";
  char* argv[] = {p.data(), c.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  // Let it start (and run its first pass), then measure.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  *demarrage = cpu_processus(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secondes));
  const double cpu = cpu_processus(pid) - *demarrage;
  const double duree = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  kill(pid, SIGINT);
  int statut = 0;
  waitpid(pid, &statut, 0);
  return cpu / duree;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* e = std::getenv("BENCH_VUVIDO_PLANIFS")) g_planifs = std::max(1, std::atoi(e));
  if (const char* e = std::getenv("BENCH_VUVIDO_LIGNES")) g_lignes = std::max(1, std::atoi(e));
  int duree = 60;
  if (const char* e = std::getenv("BENCH_VUVIDO_DUREE")) duree = std::max(1, std::atoi(e));
  int rc = 0;
  try {
    if (!preparer()) {
      rc = 1;
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      if (!bench_routage()) rc = 1;
      fin_gestion_flux();
      TPS_horloge_reelle();
      if (g_aller_retour > 0 && g_passe_vide > 0 && g_passe_pleine > 0) {
        // An idle orchestrator sleeps 5 s after each pass: the pass itself
        // must be a small part of that.
        std::printf("pass over %d schedules (%d steps), nothing due: %.1f ms, %.2f%% of the 5 s "
                    "idle wait (goal <= 1%%)\n",
                    g_planifs, 2 * g_planifs, g_passe_vide * 1e3, g_passe_vide / 5.0 * 100);
        // A firing runs 8 statements (savepoint, flux, parameters, two
        // partner names, work order, tracking row, schedule date).
        const double par_ordre = g_passe_pleine / (2.0 * g_planifs);
        std::printf("pass firing every schedule: %.0f ms, %.0f us per work order, round trip "
                    "%.1f us, ratio %.1f (goal <= 40)\n",
                    g_passe_pleine * 1e3, par_ordre * 1e6, g_aller_retour * 1e6,
                    par_ordre / g_aller_retour);
        banc::ratio("orchestrator pass per work order / round trip", par_ordre / g_aller_retour, "<=", 40);
      }
      double demarrage = 0;
      const double part = cpu_au_repos(duree, &demarrage);
      std::printf("idle vuvido over %d s: %.3f%% of one core (goal < 1%%), start-up %.2f s CPU\n",
                  duree, part * 100, demarrage);
      banc::ratio("idle vuvido, % of one core", part * 100, "<=", 1);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  delete g_dir;
  delete g_db;
  return rc;
}

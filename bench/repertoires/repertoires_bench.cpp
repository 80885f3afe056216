// A flux through the directory activities of the engine, on a private
// MariaDB server with the file store in mode 2: files dropped in an input
// directory are collected (COLFIC, deleted after collection), identified by
// the rule file (PRETRAIT), and deposited in a target directory (PRESFIC,
// names from a counter macro); the steps are chained as the orchestrator
// would, by one INSERT ... SELECT each. Two loads, each against a reference
// doing the same durable work by hand in the same run:
//  - 2,000 files of 4 KiB: for each file, a copy into a store directory and
//    its sync, a copy into the target directory and its sync, and one INSERT
//    and COMMIT on the same server (the flux makes two copies durable per
//    file, the stored one and the deposited one; the three steps commit in
//    batches, the deposit its records of what it is about to place, then
//    its rows). Goal: ratio <= 1.5;
//  - one file of 256 MiB: `cp` of the file, `sync` of the copy and `md5sum`
//    of it (the identification must hash the file). Goal: ratio <= 1.2.
// Each measure repeated (--benchmark_repetitions, 10 from bench.sh), median
// and spread.
// Both goals sit under what the flux must do, so the floor of each is
// measured in the same run and printed: for the small files, the steps meet
// only in the database (each reads its row, writes its result row and marks
// its input row done; the deposit also records what it places before it
// places it, and clears that with its row), so the floor is the reference
// plus the flux's extra statements (counted on the server) at one statement
// round trip measured here, and the deposit's commits beyond one per file
// at what a commit's sync adds, measured here; for the large file, the
// file is stored and deposited, two synced copies against the reference's
// one, so the floor is the reference plus one more cp and sync.
// Both floors add the deposit's rename per file and its directory sync per
// group of files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "activite.h"
#include "banc.h"
#include "colfic.h"
#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "mariadb.h"
#include "moteur.h"
#include "presfic.h"
#include "pretrait.h"
#include "sql.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

namespace fs = std::filesystem;
using horloge = std::chrono::steady_clock;

constexpr int NUM = 1;
const std::string ENTETE = "UNB+UNOA:3+EMETTEUR+DESTINATAIRE'UNH+1+INVOIC:D:96A:UN'";

double secondes(horloge::time_point a, horloge::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Banc {
  hubtest::TempDir dir{"bench-repertoires"};
  std::string base;

  Banc() {
    hubtest::MariaDb& db = hubtest::mariadb();
    base = db.fresh_database();
    for (const char* d : {"log", "tmp", "bin", "commun", "stock"}) fs::create_directory(dir / d);
    const fs::path cnf = dir / "zivuze-1.cnf";
    hubtest::write_file(cnf, "[General]\r\nRepLog=" + (dir / "log").string() + "\r\nRepBin=" +
                                 (dir / "bin").string() + "\r\nRepTmp=" + (dir / "tmp").string() +
                                 "\r\nUrlBase=" + db.url_base(base) + "\r\n");
    fixe_fichier_cnf(cnf.string());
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
    hubtest::write_file(dir / "bin" / "pretrait.cnf",
                        "[MSG0]\r\nACTIF=1\r\nNORME=XML\r\nMESSAGE=AUTRE\r\nREG0=<\\?xml\r\n"
                        "[MSG1]\r\nACTIF=1\r\nNORME=EDIFACT\r\n"
                        "REG0=UNB\\+UNOA:[0-9]\\+(?P<EMET>[^+]+)\\+(?P<DEST>[^']+)'UNH\\+[0-9]+\\+(?P<MESSAGE>[A-Z]+)\r\n");
    SYS_change_rep((dir / "tmp").c_str());
  }

  void sql(const std::string& texte) {
    if (sql_ExecReq(SQL_SLOT_BRUT_1, texte) != 0) throw std::runtime_error(sql_ErreurBase());
  }
  int compte(const std::string& texte) {
    if (sql_ExecReq(SQL_SLOT_BRUT_1, texte) != 0 || sql_Suivant(SQL_SLOT_BRUT_1) != 0)
      throw std::runtime_error(sql_ErreurBase());
    std::string v;
    sql_LitColonne(SQL_SLOT_BRUT_1, 1, v);
    sql_FermeReq(SQL_SLOT_BRUT_1);
    return std::stoi(v);
  }
  // The server's statements, commits and syncs (redo log and data files) so
  // far; the bench's own few statements are counted too.
  std::array<double, 3> compteurs() {
    std::array<double, 3> c{};
    if (sql_ExecReq(SQL_SLOT_BRUT_1, "SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Com_commit',"
                                     " 'Innodb_os_log_fsyncs', 'Innodb_data_fsyncs')") != 0)
      throw std::runtime_error(sql_ErreurBase());
    while (sql_Suivant(SQL_SLOT_BRUT_1) == 0) {
      std::string nom, v;
      sql_LitColonne(SQL_SLOT_BRUT_1, 1, nom);
      sql_LitColonne(SQL_SLOT_BRUT_1, 2, v);
      const double x = std::stod(v);
      if (nom == "Questions") c[0] += x;
      else if (nom == "Com_commit") c[1] += x;
      else c[2] += x;
    }
    sql_FermeReq(SQL_SLOT_BRUT_1);
    return c;
  }
  // The orchestrator's part: every untaken success of s_table becomes a
  // pending row of e_table with the given parameter columns and values.
  void route(const std::string& s_table, const std::string& e_table, const std::string& colonnes,
             const std::string& valeurs) {
    sql("INSERT INTO " + e_table + " (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT, FIC_ID" + colonnes +
        ") SELECT CLT_ID, AFX_ID + 1, " + std::to_string(NUM) + ", 0, NOW(), FIC_ID" + valeurs + " FROM " + s_table +
        " WHERE S_ETATTRAIT = 0 AND S_RESULT = 1");
    sql("UPDATE " + s_table + " SET S_ETATTRAIT = 1 WHERE S_ETATTRAIT = 0");
  }
};

Banc& banc() {
  static Banc b;
  return b;
}

// Clears a directory of an earlier run. Many small files are moved aside
// rather than deleted (the fixture frees them at the end): on ext4 without
// a journal, creating a file skips every inode freed in the last minute,
// so deleting them here would slow the next measure with work of the
// benchmark's own, and the flux, which creates two files for each one the
// reference creates, more than the reference.
void vide(const fs::path& rep, int n) {
  if (n <= 1 || !fs::exists(rep)) {
    fs::remove_all(rep);
    return;
  }
  static int serie = 0;
  const fs::path corbeille = banc().dir / "corbeille";
  fs::create_directories(corbeille);
  fs::rename(rep, corbeille / std::to_string(++serie));
}

// Input files: n files of `taille` bytes, each starting with an
// interchange header.
void prepare(const fs::path& rep, int n, int64_t taille) {
  vide(rep, n);
  fs::create_directories(rep);
  std::string bloc(1 << 20, 'x');
  for (size_t i = 0; i < bloc.size(); i += 64) bloc[i] = '\n';
  for (int i = 0; i < n; ++i) {
    std::ofstream f(rep / ("facture-" + std::to_string(i) + ".edi"), std::ios::binary);
    f << ENTETE;
    for (int64_t reste = taille - static_cast<int64_t>(ENTETE.size()); reste > 0;) {
      const int64_t k = std::min<int64_t>(reste, static_cast<int64_t>(bloc.size()));
      f.write(bloc.data(), k);
      reste -= k;
    }
  }
}

struct Mesure {
  banc::Serie secondes, colfic, pretrait, presfic;
  // Reference only: one statement round trip; one cp and sync; one rename
  // and directory sync; what a commit's sync adds to its statements.
  banc::Serie requete, copie, nom, validation;
  // Per file and stage (collect, identify, deposit): statements, commits
  // and database syncs.
  std::array<std::array<banc::Serie, 3>, 3> serveur;
};
std::map<std::string, Mesure> mesures;

void Chaine(benchmark::State& state, int n, int64_t taille, const std::string& nom) {
  Banc& b = banc();
  const fs::path in = b.dir / ("in-" + nom), out = b.dir / ("out-" + nom);
  for (auto _ : state) {
    prepare(in, n, taille);
    vide(out, n);
    fs::create_directories(out);
    b.sql("INSERT INTO E_COLFIC (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT, E_REPERT, E_FILTRE, E_SUPPR)"
          " VALUES (1, 1, " + std::to_string(NUM) + ", 0, NOW(), '" + in.string() + "', '*.edi', '1')");
    std::array<std::array<double, 3>, 4> c;
    c[0] = b.compteurs();
    const auto t0 = horloge::now();
    // Rows committed as the engine's activity calls commit them: in
    // batches (the deposit places its files in groups).
    ouvre_lot();
    if (entree_COLFIC(NUM) != 1 || ferme_lot() != 0) state.SkipWithError("COLFIC");
    const auto t1 = horloge::now();
    c[1] = b.compteurs();
    b.route("S_COLFIC", "E_PRETRAIT", ", E_DELAI", ", 0");
    ouvre_lot();
    if (entree_PRETRAIT(NUM) != n || ferme_lot() != 0) state.SkipWithError("PRETRAIT");
    const auto t2 = horloge::now();
    c[2] = b.compteurs();
    b.route("S_PRETRAIT", "E_PRESFIC", ", E_REPERT, E_NOMFIC, E_MODEFCT",
            ", '" + out.string() + "', 'f#{CPT1,6}.edi', '0'");
    ouvre_lot();
    if (entree_PRESFIC(NUM) != n || ferme_lot() != 0) state.SkipWithError("PRESFIC");
    const auto t3 = horloge::now();
    c[3] = b.compteurs();
    state.SetIterationTime(secondes(t0, t3));
    Mesure& m = mesures[nom];
    m.secondes.ajoute(secondes(t0, t3));
    m.colfic.ajoute(secondes(t0, t1));
    m.pretrait.ajoute(secondes(t1, t2));
    m.presfic.ajoute(secondes(t2, t3));
    for (int etape = 0; etape < 3; ++etape)
      for (int k = 0; k < 3; ++k) m.serveur[etape][k].ajoute((c[etape + 1][k] - c[etape][k]) / n);
    state.counters["colfic_s"] = secondes(t0, t1);
    state.counters["pretrait_s"] = secondes(t1, t2);
    state.counters["presfic_s"] = secondes(t2, t3);
    // Every file went the whole way.
    const int faits = b.compte("SELECT COUNT(*) FROM S_PRESFIC WHERE S_RESULT = 1 AND S_ETATTRAIT = 0");
    const int identifies =
        b.compte("SELECT COUNT(*) FROM S_PRETRAIT WHERE S_RESULT = 1 AND S_NORME = 'EDIFACT' AND S_ETATTRAIT = 1");
    if (faits != n || identifies < n) state.SkipWithError("files lost on the way");
    b.sql("UPDATE S_PRESFIC SET S_ETATTRAIT = 1");
  }
  state.counters["fichiers/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["Mo/s"] = benchmark::Counter(static_cast<double>(n) * taille / 1e6, benchmark::Counter::kIsRate);
  vide(in, n);
  vide(out, n);
}

// Whole content of a file, then written to another and synced.
bool copie_synchronisee(const fs::path& de, const fs::path& vers, std::string& tampon) {
  const int e = open(de.c_str(), O_RDONLY | O_CLOEXEC);
  if (e < 0) return false;
  tampon.resize(1 << 16);
  std::size_t lu = 0;
  for (ssize_t n; (n = read(e, tampon.data() + lu, tampon.size() - lu)) > 0;) {
    lu += static_cast<std::size_t>(n);
    if (lu == tampon.size()) tampon.resize(tampon.size() * 2);
  }
  close(e);
  const int s = open(vers.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (s < 0) return false;
  const bool ok = write(s, tampon.data(), lu) == static_cast<ssize_t>(lu) && fsync(s) == 0;
  return close(s) == 0 && ok;
}

// The reference: the same durable work by hand. Small files: a synced copy
// into a store directory, a synced copy into the target directory and one
// INSERT and COMMIT per file. The large file: cp, sync and md5sum.
void Reference(benchmark::State& state, int n, int64_t taille, const std::string& nom) {
  Banc& b = banc();
  const fs::path in = b.dir / ("ref-in-" + nom), stock = b.dir / ("ref-stock-" + nom),
                 out = b.dir / ("ref-out-" + nom);
  static bool table = false;
  if (!table) {
    b.sql("CREATE TABLE BENCH_REF (ID INT NOT NULL AUTO_INCREMENT, NOM VARCHAR(255), PRIMARY KEY (ID)) "
          "ENGINE=InnoDB");
    table = true;
  }
  for (auto _ : state) {
    prepare(in, n, taille);
    vide(stock, n);
    vide(out, n);
    fs::create_directories(stock);
    fs::create_directories(out);
    const auto t0 = horloge::now();
    double copie = 0;
    if (n == 1) {
      const fs::path f = in / "facture-0.edi";
      if (hubtest::run("cp '" + f.string() + "' '" + out.string() + "/' && sync '" + (out / f.filename()).string() +
                       "'") != 0)
        state.SkipWithError("cp");
      copie = secondes(t0, horloge::now());
      if (hubtest::run("md5sum '" + (out / f.filename()).string() + "' > /dev/null") != 0) state.SkipWithError("md5sum");
    } else {
      std::string tampon;
      for (int i = 0; i < n; ++i) {
        const std::string fichier = "facture-" + std::to_string(i) + ".edi";
        if (!copie_synchronisee(in / fichier, stock / fichier, tampon) ||
            !copie_synchronisee(in / fichier, out / fichier, tampon)) {
          state.SkipWithError("copy");
          break;
        }
        b.sql("START TRANSACTION");
        b.sql("INSERT INTO BENCH_REF (NOM) VALUES ('" + fichier + "')");
        b.sql("COMMIT");
      }
    }
    const auto t1 = horloge::now();
    state.SetIterationTime(secondes(t0, t1));
    Mesure& m = mesures["ref " + nom];
    m.secondes.ajoute(secondes(t0, t1));
    // The deposit writes a hidden work file, then gives it its name by a
    // rename and syncs the directory before its commit, so that no
    // application sees a partial file and no committed deposit loses its
    // name in a crash: one rename per file and one directory sync per
    // group of files, which the reference's copies (made under their
    // names) do not need.
    const auto d0 = horloge::now();
    const int dossier = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < n; ++i) {
      const fs::path f = out / ("facture-" + std::to_string(i) + ".edi");
      std::error_code ec;
      fs::rename(f, f.string() + ".place", ec);
      if (ec || dossier < 0 || ((i + 1 == n || (i + 1) % NB_LIGNES_LOT == 0) && fsync(dossier) != 0))
        state.SkipWithError("rename and directory sync");
    }
    if (dossier >= 0) close(dossier);
    m.nom.ajoute(secondes(d0, horloge::now()) / n);
    if (n == 1) {
      m.copie.ajoute(copie);
    } else {
      // One statement round trip: an UPDATE of one row by its key per file,
      // in one transaction, as the batched steps run theirs.
      const auto r0 = horloge::now();
      b.sql("START TRANSACTION");
      for (int i = 1; i <= n; ++i)
        b.sql("UPDATE BENCH_REF SET NOM = 'facture-" + std::to_string(i) + ".edi' WHERE ID = " + std::to_string(i));
      b.sql("COMMIT");
      const double requete = secondes(r0, horloge::now()) / (n + 2);
      m.requete.ajoute(requete);
      // A one-row UPDATE committed alone: what the commit's sync adds to
      // the three statements.
      const int k = std::min(n, 200);
      const auto v0 = horloge::now();
      for (int i = 1; i <= k; ++i) {
        b.sql("START TRANSACTION");
        b.sql("UPDATE BENCH_REF SET NOM = 'f' WHERE ID = " + std::to_string(i));
        b.sql("COMMIT");
      }
      m.validation.ajoute(std::max(0.0, secondes(v0, horloge::now()) / k - 3 * requete));
    }
  }
  state.counters["fichiers/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["Mo/s"] = benchmark::Counter(static_cast<double>(n) * taille / 1e6, benchmark::Counter::kIsRate);
  vide(in, n);
  vide(stock, n);
  vide(out, n);
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes kept so that 10 repetitions of both sides stay within minutes
  // (every file is synced): BENCH_REP_FICHIERS small files, one file of
  // BENCH_REP_GRAND_MO MiB.
  const char* f = std::getenv("BENCH_REP_FICHIERS");
  const char* g = std::getenv("BENCH_REP_GRAND_MO");
  const int petits = f && std::atoi(f) > 0 ? std::atoi(f) : 2000;
  const int64_t grand = g && std::atoi(g) > 0 ? std::atoi(g) : 256;
  const std::string nom_petits = std::to_string(petits) + "x4KiB", nom_grand = "1x" + std::to_string(grand) + "MiB";
  const struct {
    const char* nom;
    int n;
    int64_t taille;
  } charges[] = {{nom_petits.c_str(), petits, 4096}, {nom_grand.c_str(), 1, grand << 20}};
  for (const auto& c : charges) {
    benchmark::RegisterBenchmark((std::string("reference/") + c.nom).c_str(), Reference, c.n, c.taille,
                                 std::string(c.nom))
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("colfic_pretrait_presfic/") + c.nom).c_str(), Chaine, c.n, c.taille,
                                 std::string(c.nom))
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& c : charges) {
    const auto ch = mesures.find(c.nom);
    const auto cp = mesures.find(std::string("ref ") + c.nom);
    if (ch == mesures.end() || cp == mesures.end() || cp->second.secondes.mediane() <= 0) continue;
    const double mo = static_cast<double>(c.n) * c.taille / 1e6;
    const double s = ch->second.secondes.mediane();
    std::printf("%s: flux %.0f files/s %.1f MB/s (median collect %.2f s, identify %.2f s, deposit %.2f s)\n", c.nom,
                c.n / s, mo / s, ch->second.colfic.mediane(), ch->second.pretrait.mediane(),
                ch->second.presfic.mediane());
    const auto& sv = ch->second.serveur;
    std::printf("  per file (statements, commits, database syncs): collect %.1f %.1f %.1f, identify %.1f %.1f %.1f,"
                " deposit %.1f %.1f %.1f\n",
                sv[0][0].mediane(), sv[0][1].mediane(), sv[0][2].mediane(), sv[1][0].mediane(), sv[1][1].mediane(),
                sv[1][2].mediane(), sv[2][0].mediane(), sv[2][1].mediane(), sv[2][2].mediane());
    const std::string reference =
        c.n == 1 ? "cp, sync and md5sum" : "synced copies to a store and to the target, INSERT and COMMIT, per file";
    banc::compare(std::string("collect, identify, deposit ") + c.nom + " / " + reference, ch->second.secondes,
                  reference, cp->second.secondes, "<=", c.n == 1 ? 1.2 : 1.5);
    const double ref = cp->second.secondes.mediane();
    double plancher = 0;
    const double nom = cp->second.nom.mediane();
    if (c.n == 1) {
      plancher = ref + cp->second.copie.mediane() + nom;
      std::printf("  floor: the reference, one more cp and sync (%.3f s) and the deposit's rename and directory"
                  " sync (%.3f ms): %.3f s, %.2f times the reference; the flux is %.2f times its floor\n",
                  cp->second.copie.mediane(), nom * 1e3, plancher, plancher / ref, s / plancher);
    } else {
      double par_fichier = 0;
      for (int etape = 0; etape < 3; ++etape) par_fichier += sv[etape][0].mediane();
      const double en_plus = std::max(0.0, par_fichier - 3);
      // The reference commits once per file.
      const double commits = std::max(0.0, sv[2][1].mediane() - 1);
      const double validation = cp->second.validation.mediane();
      plancher = ref + c.n * (en_plus * cp->second.requete.mediane() + commits * validation + nom);
      std::printf("  floor: the reference, %.1f more statements per file at %.3f ms each, %.1f more commits per"
                  " file of the deposit at %.3f ms each for its sync, and the deposit's rename per file and"
                  " directory sync per group (%.3f ms a file): %.3f s, %.2f times the reference; the flux is %.2f"
                  " times its floor\n",
                  en_plus, cp->second.requete.mediane() * 1e3, commits, validation * 1e3, nom * 1e3, plancher,
                  plancher / ref, s / plancher);
    }
  }
  return 0;
}

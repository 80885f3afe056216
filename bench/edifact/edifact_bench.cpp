// Splitting a large interchange (BENCH_EDIFACT_MESSAGES messages of about
// 1 KB, default 100,000: about 100 MB), median of BENCH_EDIFACT_REPETITIONS
// runs (default 10) with the spread:
//  - the reader alone: every segment read and normalised (EDI_lit_segment),
//    against the reference: a plain EDIFACT tokenizer written here from the
//    syntax rules (service characters from UNA, release character, element
//    and component separators, segment terminator) that reads the same bytes
//    and copies every segment, normalised to the standard separators with
//    its control characters dropped, into a buffer, counting segments and
//    elements; compiled in the same build, runs alternated. Goal: the reader
//    takes at most 1.5 times the reference's time;
//  - for information, the splitter (every message written to its file,
//    EDI_message_suivant), the DGREDI activity (the interchange extracted
//    from the file store, split, each message stored, mode 1, content in the
//    database, one transaction, with its result row, on a private MariaDB
//    server; 3 runs) and the npm edifact parser under Node on the same file
//    (BENCH_EDIFACT_NPM_TOURS runs, default 3: its speed moves from run to
//    run far more than the reader's, so it is no reference);
//  - the cutting of an application file into messages as DGRAPP does it
//    (one reading call per message, going on where the last one stopped), on
//    a file of 64 KiB and one of 512 KiB: messages per second must not fall as
//    the file grows (goal: the large file at least 0.8 times the small one's
//    rate, medians of the same number of runs; each call starts the reader
//    anew, a few hundred to a few thousand messages a second, so larger
//    files would take many minutes for 10 runs).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "activites.h"
#include "assembleur.h"
#include "banc.h"
#include "dgredi.h"
#include "edifact.h"
#include "lec.h"
#include "lignes.h"
#include "mariadb.h"
#include "moteur.h"
#include "sql.h"
#include "stockage.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

int64_t env_nombre(const char* nom, int64_t defaut) {
  const char* v = std::getenv(nom);
  return v && *v ? std::atoll(v) : defaut;
}

// Median and spread (min, max) of runs, in seconds.
struct Mesure {
  double mediane = 0, min = 0, max = 0;
};

Mesure mesure(int n, const std::function<double()>& une) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) t.push_back(une());
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front(), t.back()};
}

double chrono(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void ecrit_interchange(const fs::path& p, int64_t nb) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + p.string());
  std::fputs("UNA:+.? 'UNB+UNOC:3+EMETTEUR:14+DESTINATAIRE:14+260105:0930+REF000001'\r\n", f);
  for (int64_t m = 1; m <= nb; ++m) {
    std::string s = "UNH+" + std::to_string(m) + "+INVOIC:D:96A:UN:EAN008'\r\nBGM+380+FAC" + std::to_string(m) +
                    "+9'\r\nDTM+137:20260105:102'\r\nNAD+BY+5412345000013::9++Acheteur SA+Rue du Port?+ 12'\r\n"
                    "NAD+SU+4012345500004::9++Fournisseur SARL'\r\n";
    int seg = 5;
    for (int l = 1; s.size() < 960; ++l, seg += 3)
      s += "LIN+" + std::to_string(l) + "++4000862141404:SRS'\r\nQTY+47:" + std::to_string(l * 3) +
           "'\r\nMOA+203:" + std::to_string(l * 125) + ",50'\r\n";
    s += "UNT+" + std::to_string(seg + 1) + "+" + std::to_string(m) + "'\r\n";
    std::fputs(s.c_str(), f);
  }
  std::fprintf(f, "UNZ+%lld+REF000001'\r\n", static_cast<long long>(nb));
  std::fclose(f);
}

// An application file of about `octets` bytes: lines "MSG", emitter (4),
// receiver (4), data up to ';', LF. Returns the number of messages.
long ecrit_fichier_applicatif(const fs::path& p, int64_t octets) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + p.string());
  long n = 0;
  for (int64_t fait = 0; fait < octets; ++n) {
    std::string l = "MSGEMETDEST" + std::to_string(n) + std::string(180, 'x') + ";\n";
    fait += static_cast<int64_t>(l.size());
    std::fputs(l.c_str(), f);
  }
  std::fclose(f);
  return n;
}

// Messages per second of the cutting of one file, as DGRAPP reads it.
double messages_par_seconde(const fs::path& dir, const fs::path& fichier, long attendus) {
  const std::string sto = (dir / "lignes.sto").string(), lec = (dir / "app.lec").string(),
                    out = (dir / "app.out").string();
  long n = 0;
  const double s = chrono([&] {
    int64_t position = 0;
    const int64_t taille = static_cast<int64_t>(fs::file_size(fichier));
    while (position < taille) {
      std::array<std::string, 9> captures;
      std::string texte, code;
      int64_t consomme = 0;
      lec_fichier_capture(fichier.c_str(), position, sto.c_str(), lec.c_str(), out.c_str(), &consomme, captures,
                          texte, code);
      if (!code.empty() || consomme <= 0) throw std::runtime_error("cutting failed: " + code + " " + texte);
      position += consomme;
      ++n;
    }
    lec_libere_donnees();
  });
  if (n != attendus) throw std::runtime_error("messages " + std::to_string(n));
  return static_cast<double>(n) / s;
}

// The reference: a plain EDIFACT tokenizer (ISO 9735 syntax rules). The
// service characters come from a UNA at the start of the file; every byte
// below 0x20 (and DEL) is dropped; a segment runs to the next terminator
// that no release character precedes; it is copied into a buffer with the
// standard separators (":" "+" "'"), a released service character written
// after "?", and CR LF after it. Counts segments (the UNA included) and
// elements.
struct Decompte {
  long segments = 0, elements = 0;
};
Decompte tokenise(const char* chemin) {
  const int fd = open(chemin, O_RDONLY);
  if (fd < 0) throw std::runtime_error(std::string("cannot read ") + chemin);
  std::vector<char> bloc(1 << 16);
  std::string segment;
  segment.reserve(EDI_TAILLE_FENETRE);
  char comp = ':', elem = '+', lib = '?', term = '\'';
  Decompte d;
  bool premier = true, libere = false;
  for (;;) {
    const ssize_t n = read(fd, bloc.data(), bloc.size());
    if (n < 0) throw std::runtime_error("read");
    if (n == 0) break;
    ssize_t i = 0;
    if (premier && n >= 9 && std::memcmp(bloc.data(), "UNA", 3) == 0) {
      comp = bloc[3];
      elem = bloc[4];
      lib = bloc[6];
      term = bloc[8];
      segment.assign(bloc.data(), 9);
      segment += "\r\n";
      ++d.segments;
      i = 9;
    }
    premier = false;
    segment.clear();
    for (; i < n; ++i) {
      const char c = bloc[static_cast<size_t>(i)];
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
      if (libere) {
        libere = false;
        if (c == ':' || c == '+' || c == '\'' || c == '?') segment.push_back('?');
        segment.push_back(c);
      } else if (c == lib) {
        libere = true;
      } else if (c == elem) {
        segment.push_back('+');
        ++d.elements;
      } else if (c == comp) {
        segment.push_back(':');
      } else if (c == term) {
        segment += "'\r\n";
        ++d.segments;
        segment.clear();
      } else {
        if (c == ':' || c == '+' || c == '\'' || c == '?') segment.push_back('?');
        segment.push_back(c);
      }
    }
  }
  close(fd);
  return d;
}

}  // namespace

int main() {
  const int64_t nb = env_nombre("BENCH_EDIFACT_MESSAGES", 100000);
  const int reps = banc::tours("BENCH_EDIFACT_REPETITIONS");
  const int tours_npm = banc::nombre_env("BENCH_EDIFACT_NPM_TOURS", 3);
  hubtest::TempDir dir("bench_edifact");
  const fs::path in = dir / "interchange.edi";
  ecrit_interchange(in, nb);
  const double mo = static_cast<double>(fs::file_size(in)) / (1 << 20);
  hubtest::run("cat '" + in.string() + "' > /dev/null");
  std::printf("interchange: %lld messages, %.1f MB\n", static_cast<long long>(nb), mo);

  std::string sto, erreur_sto;
  if (!trad_asm::assemble_description(R"(
segment 1 O 1
  element 3 V 3 O U cte "MSG"
  element 2 F 4 O E
  element 2 F 4 O D
  element 2 V 200 O 1 paire "" ";"
  element 3 V 1 O I cte "\n"
)", sto, erreur_sto))
    throw std::runtime_error(erreur_sto);
  hubtest::write_file(dir / "lignes.sto", sto);
  double debits[2] = {0, 0};
  const int64_t tailles[2] = {64 << 10, 512 << 10};
  for (int i = 0; i < 2; ++i) {
    const fs::path app = dir / ("app" + std::to_string(i) + ".txt");
    const long nb_app = ecrit_fichier_applicatif(app, tailles[i]);
    debits[i] = mesure(reps, [&] { return 1.0 / messages_par_seconde(dir.path(), app, nb_app); }).mediane;
    debits[i] = 1.0 / debits[i];
    std::printf("application file %4lld KiB: %ld messages, %.0f messages/s\n",
                static_cast<long long>(tailles[i] >> 10), nb_app, debits[i]);
  }
  const double ratio_app = debits[1] / debits[0];
  std::printf("cutting 512 KiB against 64 KiB: %.2f of the rate (goal >= 0.8)\n", ratio_app);

  long segments = 0;
  Decompte reference;
  banc::Serie lecture_s, reference_s;
  for (int i = 0; i < reps; ++i) {
    banc::chrono(reference_s, [&] { reference = tokenise(in.c_str()); });
    banc::chrono(lecture_s, [&] {
      segments = 0;
      if (EDI_ouvre_lecture(in.c_str()) != 0) throw std::runtime_error("open");
      while (EDI_lit_segment() == 0) ++segments;
      EDI_ferme_lecture();
    });
  }
  const Mesure lecture{lecture_s.mediane(), lecture_s.min(), lecture_s.max()};
  long messages = 0;
  const std::string sortie = (dir / "message.out").string();
  const Mesure eclatement = mesure(reps, [&] {
    return chrono([&] {
      messages = 0;
      if (EDI_ouvre_lecture(in.c_str()) != 0) throw std::runtime_error("open");
      IdentMessageEdi id;
      int code = 0;
      std::string texte;
      while (EDI_message_suivant(sortie.c_str(), id, code, texte) == 0) {
        if (code != 0) throw std::runtime_error("message error " + std::to_string(code) + " " + texte);
        ++messages;
      }
      EDI_ferme_lecture();
    });
  });
  long segments_npm = 0;
  const Mesure npm = mesure(tours_npm, [&] {
    std::string out;
    if (hubtest::run("EDIFACT_NPM='" EDIFACT_NPM "' node --max-old-space-size=4096 '" EDIFACT_BENCH_JS "' '" +
                         in.string() + "'",
                     &out) != 0)
      throw std::runtime_error("npm edifact parser failed: " + out);
    double s = 0;
    if (std::sscanf(out.c_str(), "%ld %lf", &segments_npm, &s) != 2) throw std::runtime_error(out);
    return s;
  });

  // The activity, on a private MariaDB server, content stored in the rows.
  hubtest::MariaDb& db = hubtest::mariadb();
  const std::string base = db.fresh_database();
  sql_FixeTypeBase(SQL_BASE_MYSQL);
  if (sql_Init() != 0 || sql_Connecte(db.connection_text(base).c_str()) != 0)
    throw std::runtime_error(sql_ErreurBase());
  fixe_num_processus(1);
  fixe_mode_stockage(1);
  fs::current_path(dir.path());
  int fic = 0;
  std::string message;
  if (stocke_fichier(in.c_str(), 1, &fic, message) != 0 || fic == 0) throw std::runtime_error(message);
  long lignes = 0;
  const Mesure activite = mesure(std::max(1, std::min(reps, 3)), [&] {
    db.query("DELETE FROM S_DGREDI; DELETE FROM FICHIER WHERE FIC_ID <> " + std::to_string(fic) +
                 "; INSERT INTO E_DGREDI (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT, FIC_ID)"
                 " VALUES (1, 1, 1, 0, NOW(), " + std::to_string(fic) + ")",
             base);
    const double s = chrono([&] {
      if (entree_DGREDI(1) != 1) throw std::runtime_error("DGREDI failed");
    });
    lignes = std::stol(db.query("SELECT COUNT(*) FROM S_DGREDI WHERE S_RESULT = 1", base));
    return s;
  });

  auto ligne = [&](const char* nom, const Mesure& m) {
    std::printf("%-34s median %8.3f s (min %.3f, max %.3f)  %8.1f MB/s\n", nom, m.mediane, m.min, m.max,
                mo / m.mediane);
  };
  ligne("reader (segments)", lecture);
  ligne("reference tokenizer (segments)",
        Mesure{reference_s.mediane(), reference_s.min(), reference_s.max()});
  ligne("splitter (message files)", eclatement);
  ligne("DGREDI (stored messages, mode 1)", activite);
  ligne("npm edifact parser (baseline)", npm);
  std::printf("segments %ld (reference %ld, %ld elements; npm %ld), messages %ld, result rows %ld\n", segments,
              reference.segments, reference.elements, segments_npm, messages, lignes);
  std::printf("reader against npm edifact (information): %.1f times faster; splitter %.1f, DGREDI %.2f\n",
              npm.mediane / lecture.mediane, npm.mediane / eclatement.mediane, npm.mediane / activite.mediane);
  // The npm parser does not count the UNA as a segment.
  const bool comptes = messages == nb && lignes == nb && segments == reference.segments &&
                       segments == segments_npm + 1;
  if (!comptes) std::fprintf(stderr, "counts differ\n");
  banc::compare("EDIFACT reader / plain tokenizer, " + std::to_string(static_cast<int>(mo)) + " MB", lecture_s,
                "plain tokenizer", reference_s, "<=", 1.5);
  banc::ratio("application file cut into messages, rate 512 KiB / rate 64 KiB", ratio_app, ">=", 0.8);
  return comptes ? 0 : 1;
}

// Random damage to descriptions, rules, data and intermediate files: every
// case ends with one of the engine's codes, never a crash (the sanitized
// build checks every access). Bounded and seeded, so it runs in seconds and
// a failure can be replayed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "horodate.h"
#include "trad_env.h"

using tradtest::Atelier;

namespace {

std::string fixture(const std::string& nom) { return hubtest::read_file(std::string(TRAD_FIXTURES) + "/" + nom); }

bool code_connu(int code) {
  if (code == TRAD_INCONNU) return true;
  return std::string(texte_erreur_trad(code)) != texte_erreur_trad(TRAD_INCONNU);
}

std::string abime(std::string s, std::mt19937& g) {
  std::uniform_int_distribution<int> octet(0, 255);
  const int n = 1 + static_cast<int>(g() % 4);
  for (int k = 0; k < n; ++k) {
    const size_t pos = s.empty() ? 0 : g() % s.size();
    switch (g() % 6) {
      case 0:  // one byte changed
        if (!s.empty()) s[pos] = static_cast<char>(octet(g));
        break;
      case 1:  // cut short
        s.resize(pos);
        break;
      case 2:  // bytes inserted
        s.insert(pos, std::string(1 + g() % 8, static_cast<char>(octet(g))));
        break;
      case 3:  // a 32-bit field set to an edge value
        if (s.size() >= 4) {
          static const uint32_t valeurs[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, 14, 15, 19, 600, 601, 602, 10000};
          uint32_t v = valeurs[g() % (sizeof valeurs / sizeof valeurs[0])];
          size_t p = g() % (s.size() - 3);
          for (int i = 0; i < 4; ++i) s[p + i] = static_cast<char>(v >> (24 - 8 * i));
        }
        break;
      case 4:  // a 16-bit field set to a length at or over a limit
        if (s.size() >= 2) {
          static const uint16_t valeurs[] = {0, 0xFFFF, 600, 601, 602, 1000, 30011, 30012};
          uint16_t v = valeurs[g() % (sizeof valeurs / sizeof valeurs[0])];
          size_t p = g() % (s.size() - 1);
          s[p] = static_cast<char>(v >> 8);
          s[p + 1] = static_cast<char>(v);
        }
        break;
      default:  // a range duplicated
        if (!s.empty()) {
          size_t lg = 1 + g() % std::min<size_t>(64, s.size() - pos);
          s.insert(pos, s.substr(pos, lg));
        }
        break;
    }
  }
  return s;
}

TEST(TradMutation, DescriptionsReglesDonneesEtArbres) {
  TPS_horloge_fixe(hubtest::secondes_locales(2026, 12, 14, 9, 30, 0));
  traduit_limite_instructions(5000);
  struct Jeu {
    std::string sto, tro, data;
  } jeux[] = {
      {tradtest::description(fixture("facture.sto.txt")), tradtest::regles(fixture("facture.tro.txt")),
       fixture("facture.dat")},
      {tradtest::description(fixture("clients.sto.txt")), tradtest::regles(fixture("clients.tro.txt")),
       fixture("clients.csv")},
  };
  // Thousands of small files rewritten in place: in memory where the
  // machine has it, as a disk file system flushes each rewrite.
  const char* tmpdir = getenv("TMPDIR");
  const std::string ancien_tmp = tmpdir ? tmpdir : "";
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  Atelier a;
  if (tmpdir) setenv("TMPDIR", ancien_tmp.c_str(), 1);
  else unsetenv("TMPDIR");
  // Rules may name output files: keep them in the work folder.
  char ancien[4096];
  ASSERT_NE(nullptr, getcwd(ancien, sizeof ancien));
  ASSERT_EQ(0, chdir(a.dir.str().c_str()));
  std::mt19937 g(20261214);
  int lus = 0, traduits = 0;
  for (int cas = 0; cas < 2000; ++cas) {
    const Jeu& j = jeux[cas % 2];
    const int cible = cas % 4;  // 0 description, 1 rules, 2 data, 3 tree and values
    const std::string sto = cible == 0 ? abime(j.sto, g) : j.sto;
    const std::string data = cible == 2 ? abime(j.data, g) : j.data;
    const int rc = a.lit(sto, data, cas % 50 == 0);
    ASSERT_TRUE(code_connu(rc)) << "case " << cas << " reader code " << rc;
    ASSERT_GE(a.resultat.size(), 4u);
    if (rc != 0) continue;
    ++lus;
    if (cible == 3) {
      hubtest::write_file(a.lec, abime(hubtest::read_file(a.lec), g));
      if (g() % 2) hubtest::write_file(a.don, abime(hubtest::read_file(a.don), g));
    }
    const int rt = a.traduit(cible == 1 ? abime(j.tro, g) : j.tro);
    ASSERT_TRUE(code_connu(rt)) << "case " << cas << " interpreter code " << rt;
    if (rt != 0) ASSERT_EQ(65u, a.rapport.size()) << a.rapport;
    ++traduits;
  }
  ASSERT_EQ(0, chdir(ancien));
  traduit_limite_instructions(0);
  TPS_horloge_reelle();
  // The damage left enough cases whole to reach the interpreter.
  EXPECT_GT(lus, 700);
  EXPECT_GT(traduits, 700);
}

}  // namespace

#include "horodate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The expected texts are Paris local times (also those of the file tests in
// this program). CTest sets TZ; a run by hand may not.
const bool fuseau_paris = [] {
  setenv("TZ", "Europe/Paris", 0);
  tzset();
  return true;
}();

// 2024-07-01 12:00:00 UTC, 14:00 in Paris (summer time).
constexpr int64_t ETE = 1719835200;
// 2024-01-01 00:00:00 UTC, 01:00 in Paris.
constexpr int64_t HIVER = 1704067200;

class CommonHorloge : public ::testing::Test {
 protected:
  void TearDown() override { TPS_horloge_reelle(); }
};

TEST_F(CommonHorloge, FixedTimeGivesLocalAndUtcTexts) {
  struct Cas {
    int64_t t;
    const char *local, *utc;
  } cas[] = {
      {ETE, "20240701140000", "2024-07-01T12:00:00Z"},
      {HIVER, "20240101010000", "2024-01-01T00:00:00Z"},
      {1711846799, "20240331015959", "2024-03-31T00:59:59Z"},  // just before the change
      {1711846800, "20240331030000", "2024-03-31T01:00:00Z"},
  };
  for (const auto& c : cas) {
    TPS_horloge_fixe(c.t);
    char out[TAILLE_HORODATE];
    EXPECT_EQ(TPS_horodate(out, sizeof out), 14);
    EXPECT_STREQ(out, c.local);
    EXPECT_EQ(TPS_horodate(), c.local);
    char utc[21];
    EXPECT_EQ(TPS_horodate_utc(utc, sizeof utc), 20);
    EXPECT_STREQ(utc, c.utc);
    EXPECT_EQ(TPS_maintenant(), c.t);
  }
  TPS_horloge_fixe(ETE);
  EXPECT_EQ(TPS_heure_locale().tm_hour, 14);
  char court[14] = "x";
  EXPECT_EQ(TPS_horodate(court, sizeof court), -1);
  EXPECT_STREQ(court, "");
  char utc[20];
  EXPECT_EQ(TPS_horodate_utc(utc, sizeof utc), -1);
}

TEST_F(CommonHorloge, ShiftedTexts) {
  TPS_horloge_fixe(ETE);
  struct Cas {
    int64_t decalage;
    const char* attendu;
  } cas[] = {
      {0, "20240701140000"},
      {-3600, "20240701130000"},
      {86400 * 31, "20240801140000"},
      {-(ETE - HIVER), "20240101010000"},  // back over the summer-time change
  };
  for (const auto& c : cas) {
    char out[TAILLE_HORODATE];
    EXPECT_EQ(TPS_horodate_decale(out, sizeof out, c.decalage), 14);
    EXPECT_STREQ(out, c.attendu);
    EXPECT_EQ(TPS_horodate_decale(c.decalage), c.attendu);
  }
}

TEST_F(CommonHorloge, OffsetFollowsTheRealTime) {
  TPS_horloge_decale(-86400);
  int64_t attendu = static_cast<int64_t>(time(nullptr)) - 86400;
  EXPECT_NEAR(static_cast<double>(TPS_maintenant()), static_cast<double>(attendu), 2.0);
  TPS_horloge_reelle();
  EXPECT_NEAR(static_cast<double>(TPS_maintenant()), static_cast<double>(time(nullptr)), 2.0);
}

TEST_F(CommonHorloge, InstantSleepsMoveTheClock) {
  TPS_horloge_fixe(ETE);
  TPS_horloge_sommeil_instantane(true);
  std::vector<int64_t> sommeils;
  TPS_horloge_sur_sommeil([&](int64_t ms) { sommeils.push_back(ms); });
  int64_t e0 = TPS_ecoule();
  int64_t t0 = TPS_tops();
  int64_t m0 = TPS_monotone_ms();
  auto debut = std::chrono::steady_clock::now();
  EXPECT_EQ(TPS_attente(50), 0);
  TPS_dort_ms(2500);
  EXPECT_EQ(TPS_attente(0), 0);
  EXPECT_EQ(TPS_attente(-3), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(1));
  EXPECT_EQ(sommeils, (std::vector<int64_t>{5000, 2500}));
  EXPECT_EQ(TPS_maintenant(), ETE + 7);
  EXPECT_EQ(TPS_horodate(), "20240701140007");
  EXPECT_GE(TPS_monotone_ms() - m0, 7500);
  EXPECT_NEAR(static_cast<double>(TPS_ecoule() - e0), 75.0, 1.0);
  EXPECT_NEAR(static_cast<double>(TPS_tops() - t0), 75.0, 1.0);
}

TEST_F(CommonHorloge, RealSleepAndElapsedTenths) {
  TPS_horloge_reelle();
  EXPECT_EQ(TPS_ecoule(), 0);  // the first call sets the base
  auto debut = std::chrono::steady_clock::now();
  TPS_attente(2);
  EXPECT_GE(std::chrono::steady_clock::now() - debut, std::chrono::milliseconds(200));
  int64_t e = TPS_ecoule();
  EXPECT_GE(e, 2);
  EXPECT_LE(e, 10);
}

TEST_F(CommonHorloge, SecondsOfNowAreLocalCalendarSeconds) {
  TPS_horloge_fixe(ETE);
  int64_t s = 0;
  EXPECT_EQ(DATE_secondes_maintenant(&s), 0);
  EXPECT_EQ(s, ETE + 7200);  // 14:00 read as a calendar time
}

// ---------------------------------------------------------------- calendar

TEST(CommonCalendrier, SplitsBothForms) {
  struct Cas {
    const char* texte;
    int j, m, a, h, mi, s;
  } cas[] = {
      {"20240229235959", 29, 2, 2024, 23, 59, 59},
      {"700101123456", 1, 1, 2070, 12, 34, 56},
      {"710101123456", 1, 1, 1971, 12, 34, 56},
      {"000101000000", 1, 1, 2000, 0, 0, 0},
      {"2024022912345x", 29, 2, 2024, 12, 34, -2},
      {"20240229\xb1\xb2\xb3\xb4\xb5\xb6", 29, 2, 2024, 12, 34, 56},  // bit 8 ignored
      {"2402", -2, 2, 2024, -2, -2, -2},  // a short text: missing fields are no digits
  };
  for (const auto& c : cas) {
    int j, m, a, h, mi, s;
    DATE_decoupe(c.texte, &j, &m, &a, &h, &mi, &s);
    EXPECT_EQ(j, c.j) << c.texte;
    EXPECT_EQ(m, c.m) << c.texte;
    EXPECT_EQ(a, c.a) << c.texte;
    EXPECT_EQ(h, c.h) << c.texte;
    EXPECT_EQ(mi, c.mi) << c.texte;
    EXPECT_EQ(s, c.s) << c.texte;
  }
  int a = 0;
  DATE_decoupe("20240229235959", nullptr, nullptr, &a, nullptr, nullptr, nullptr);
  EXPECT_EQ(a, 2024);
}

TEST(CommonCalendrier, Validity) {
  struct Cas {
    const char* texte;
    bool invalide;
  } cas[] = {
      {"20240229123456", false}, {"20230229123456", true}, {"20241301123456", true},
      {"20240101243456", true},  {"2024010112345a", true}, {"20240100123456", true},
      {"20240101126000", true},  {"20240101125960", true}, {"20240431000000", true},
      {"30000101000000", false}, {"30010101000000", true}, {"21000229000000", false},
      {"240229123456", false},   {"230229123456", true},   {"", true},
      {"2024", true},            {nullptr, true},
  };
  for (const auto& c : cas)
    EXPECT_EQ(DATE_invalide(c.texte), c.invalide) << (c.texte ? c.texte : "null");
}

TEST(CommonCalendrier, MonthLengthsWithoutCenturyRule) {
  struct Cas {
    int m, a, jours;
  } cas[] = {{1, 2023, 31}, {2, 2023, 28}, {2, 2024, 29}, {2, 2100, 29}, {2, 1900, 29},
             {4, 2024, 30}, {12, 2024, 31}, {0, 2024, 0},  {13, 2024, 0}};
  for (const auto& c : cas) EXPECT_EQ(DATE_jours_mois(c.m, c.a), c.jours) << c.m << "/" << c.a;
}

TEST(CommonCalendrier, RealCalendarDate) {
  struct Cas {
    int j, m, a, invalide;
  } cas[] = {{31, 4, 2024, 1}, {29, 2, 2024, 0}, {29, 2, 2023, 1}, {29, 2, 2100, 1},
             {1, 1, 1970, 0},  {31, 12, 2099, 0}, {0, 1, 2024, 1},  {1, 13, 2024, 1},
             {32, 1, 2024, 1}, {1, 0, 2024, 1},   {1, 1, 0, 1}};
  for (const auto& c : cas)
    EXPECT_EQ(DATE_jma_invalide(c.j, c.m, c.a), c.invalide) << c.j << "/" << c.m << "/" << c.a;
}

TEST(CommonCalendrier, MinutesAndSeconds) {
  EXPECT_EQ(DATE_minutes("19700101010203"), 62);
  EXPECT_EQ(DATE_minutes("19700102010203"), 1502);
  EXPECT_EQ(DATE_minutes("19690101000000"), DATE_minutes("20690101000000"));  // 1969 is 2069
  EXPECT_EQ(DATE_minutes("18000101013000"), (1 - 24) * 60 + 30);           // before 1970
  EXPECT_EQ(DATE_ecart_minutes("20240301000000", "20240229235900"), 1);
  EXPECT_EQ(DATE_ecart_minutes("20240101000000", "20250101000000"), -366 * 1440);

  int64_t s = 0;
  EXPECT_EQ(DATE_secondes("19700101010203", &s), 0);
  EXPECT_EQ(s, 3723);
  s = 77;
  EXPECT_EQ(DATE_secondes("20230229123456", &s), -1);
  EXPECT_EQ(s, 77);  // untouched
  EXPECT_EQ(DATE_secondes("20040229123456", &s), 0);
  EXPECT_EQ(s, 1078058096);
}

TEST(CommonCalendrier, TextOfSeconds) {
  char out[TAILLE_HORODATE];
  EXPECT_EQ(DATE_de_secondes(1078058096, out, sizeof out), 0);
  EXPECT_STREQ(out, "20040229123456");
  EXPECT_EQ(DATE_de_secondes(0, out, sizeof out), 0);
  EXPECT_STREQ(out, "19700101000000");
  EXPECT_EQ(DATE_de_secondes(-1, out, sizeof out), -1);
  EXPECT_EQ(DATE_de_secondes(-1), "");
  EXPECT_EQ(DATE_de_secondes(0, out, 14), -1);
  // Past 2099 the calendar keeps its leap year every fourth year both ways.
  int64_t s = 0;
  ASSERT_EQ(DATE_secondes("21000229120000", &s), 0);
  EXPECT_EQ(DATE_de_secondes(s), "21000229120000");
  ASSERT_EQ(DATE_secondes("30001231235959", &s), 0);
  EXPECT_EQ(DATE_de_secondes(s), "30001231235959");
}

TEST(CommonCalendrier, MatchesTheCalendarEveryDayUpTo2099) {
  // Every day from 1970 to the end of 2099, at a time of day that moves, is
  // compared with the C library's UTC calendar.
  const int64_t fin = 4102444800;  // 2100-01-01 00:00:00
  for (int64_t jour = 0; jour * 86400 < fin; ++jour) {
    int64_t t = jour * 86400 + (jour * 3917) % 86400;
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char attendu[32];
    std::strftime(attendu, sizeof attendu, "%Y%m%d%H%M%S", &tm);
    std::string texte = DATE_de_secondes(t);
    ASSERT_EQ(texte, attendu) << t;
    int64_t s = -1;
    ASSERT_EQ(DATE_secondes(attendu, &s), 0);
    ASSERT_EQ(s, t) << attendu;
    ASSERT_EQ(DATE_jour_annee(attendu), tm.tm_yday + 1) << attendu;
    ASSERT_EQ(DATE_jour_semaine(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900),
              tm.tm_wday == 0 ? 7 : tm.tm_wday)
        << attendu;
  }
}

TEST(CommonCalendrier, DayOfWeekAndOfYear) {
  EXPECT_EQ(DATE_jour_semaine(1, 1, 1970), 4);
  EXPECT_EQ(DATE_jour_semaine(13, 12, 2026), 7);
  EXPECT_EQ(DATE_jour_semaine(1, 7, 2024), 1);
  EXPECT_EQ(DATE_jour_annee("20241231235959"), 366);
  EXPECT_EQ(DATE_jour_annee("20231231235959"), 365);
  EXPECT_EQ(DATE_jour_annee("20240101000000"), 1);
}

}  // namespace

// 2010-01-01 12:00:00 in Paris (winter time, UTC + 1).
constexpr int64_t MIDI_2010 = 1262343600;

TEST_F(CommonHorloge, DelayPassesAtItsEndAndForInvalidDates) {
  struct Cas {
    int64_t maintenant;
    const char* date;
    int64_t delai;
    int attendu;
  } cas[] = {
      {MIDI_2010 + 59, "20100101120000", 60, 0},
      {MIDI_2010 + 60, "20100101120000", 60, 1},
      {MIDI_2010 + 3600, "20100101120000", 60, 1},
      {MIDI_2010, "20100101120000", 0, 1},
      {MIDI_2010, "20100101120001", 0, 0},
      {MIDI_2010, "2010010112", 60, 1},      // cut
      {MIDI_2010, "20101301120000", 60, 1},  // month 13
      {MIDI_2010, "", 60, 1},
      {MIDI_2010, "19700101000000", 1000000000000, 1},  // count of 0
  };
  for (const auto& c : cas) {
    TPS_horloge_fixe(c.maintenant);
    EXPECT_EQ(delai_ecoule(c.date, c.delai), c.attendu) << c.date << " + " << c.delai;
  }
  EXPECT_EQ(delai_ecoule(nullptr, 0), 1);
}

// The program's clock and the calendar helpers on Horodate texts.
#include "horodate.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "chaines.h"

namespace {

// ---------------------------------------------------------------- the clock

enum class Mode { reel, fixe, decale };

struct Horloge {
  std::mutex verrou;
  Mode mode = Mode::reel;
  int64_t fixe_ms = 0;
  int64_t decalage_ms = 0;
  int64_t avance_ms = 0;  // sum of the instant sleeps
  bool instantane = false;
  std::function<void(int64_t)> rappel;
};

Horloge& horloge() {
  static Horloge h;
  return h;
}

constexpr int64_t BASE_LIBRE = INT64_MIN;
std::atomic<int64_t> base_ecoule{BASE_LIBRE};

int64_t systeme_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t monotone_reel_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Writes text into out (size bytes) when it fits with its terminator.
int rend_texte(const std::string& text, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  if (text.empty() || text.size() + 1 > size) {
    out[0] = 0;
    return -1;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

std::string horodate_de_tm(const struct tm& t) {
  char b[64];
  int n = std::snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (n != 14) return std::string();
  return std::string(b, 14);
}

std::string horodate_locale(int64_t secondes) {
  time_t t = static_cast<time_t>(secondes);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::string();
  return horodate_de_tm(tm);
}

bool bissextile(int year) { return year % 4 == 0; }

// Days from 1970-01-01 to January 1st of year (year >= 1970), leap years
// every fourth year as everywhere in these helpers.
int64_t jours_avant_annee(int64_t year) { return (year - 1970) * 365 + (year - 1969) / 4; }

}  // namespace

int64_t TPS_maintenant_ms() {
  Horloge& h = horloge();
  std::lock_guard<std::mutex> l(h.verrou);
  switch (h.mode) {
    case Mode::fixe: return h.fixe_ms + h.avance_ms;
    case Mode::decale: return systeme_ms() + h.decalage_ms + h.avance_ms;
    case Mode::reel: break;
  }
  return systeme_ms() + h.avance_ms;
}

int64_t TPS_maintenant() {
  int64_t ms = TPS_maintenant_ms();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

struct tm TPS_heure_locale() {
  time_t t = static_cast<time_t>(TPS_maintenant());
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

int64_t TPS_monotone_ms() {
  Horloge& h = horloge();
  std::lock_guard<std::mutex> l(h.verrou);
  return monotone_reel_ms() + h.avance_ms;
}

void TPS_dort_ms(int64_t ms) {
  if (ms <= 0) return;
  Horloge& h = horloge();
  std::function<void(int64_t)> rappel;
  bool instantane;
  {
    std::lock_guard<std::mutex> l(h.verrou);
    rappel = h.rappel;
    instantane = h.instantane;
  }
  if (rappel) rappel(ms);
  if (instantane) {
    std::lock_guard<std::mutex> l(h.verrou);
    h.avance_ms += ms;
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool TPS_sommeil_reel() {
  Horloge& h = horloge();
  std::lock_guard<std::mutex> l(h.verrou);
  return !h.instantane && !h.rappel;
}

void TPS_horloge_fixe(int64_t secondes) {
  Horloge& h = horloge();
  std::lock_guard<std::mutex> l(h.verrou);
  h.mode = Mode::fixe;
  h.fixe_ms = secondes * 1000;
  h.avance_ms = 0;
}

void TPS_horloge_decale(int64_t secondes) {
  Horloge& h = horloge();
  std::lock_guard<std::mutex> l(h.verrou);
  h.mode = Mode::decale;
  h.decalage_ms = secondes * 1000;
  h.avance_ms = 0;
}

void TPS_horloge_sommeil_instantane(bool instantane) {
  Horloge& h = horloge();
  std::lock_guard<std::mutex> l(h.verrou);
  h.instantane = instantane;
}

void TPS_horloge_sur_sommeil(std::function<void(int64_t ms)> rappel) {
  Horloge& h = horloge();
  std::lock_guard<std::mutex> l(h.verrou);
  h.rappel = std::move(rappel);
}

void TPS_horloge_reelle() {
  Horloge& h = horloge();
  {
    std::lock_guard<std::mutex> l(h.verrou);
    h.mode = Mode::reel;
    h.fixe_ms = h.decalage_ms = h.avance_ms = 0;
    h.instantane = false;
    h.rappel = nullptr;
  }
  base_ecoule.store(BASE_LIBRE);
}

// ---------------------------------------------------------------- time texts

int TPS_attente(int n) {
  if (n > 0) TPS_dort_ms(static_cast<int64_t>(n) * 100);
  return 0;
}

std::string TPS_horodate() { return horodate_locale(TPS_maintenant()); }

int TPS_horodate(char* out, size_t size) { return rend_texte(TPS_horodate(), out, size); }

std::string TPS_horodate_decale(int64_t secondes) {
  return horodate_locale(TPS_maintenant() + secondes);
}

int TPS_horodate_decale(char* out, size_t size, int64_t secondes) {
  return rend_texte(TPS_horodate_decale(secondes), out, size);
}

std::string TPS_horodate_utc() {
  time_t t = static_cast<time_t>(TPS_maintenant());
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return std::string();
  char b[64];
  int n = std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n != 20) return std::string();
  return std::string(b, 20);
}

int TPS_horodate_utc(char* out, size_t size) { return rend_texte(TPS_horodate_utc(), out, size); }

int64_t TPS_tops() { return TPS_monotone_ms() / 100; }

int64_t TPS_ecoule() {
  int64_t maintenant = TPS_monotone_ms() / 100;
  int64_t base = base_ecoule.load();
  if (base == BASE_LIBRE) {
    if (base_ecoule.compare_exchange_strong(base, maintenant)) return 0;
    // Another thread set it first: base now holds its value.
  }
  return maintenant - base;
}

// ---------------------------------------------------------------- calendar

void DATE_decoupe(const char* text, int* day, int* month, int* year, int* hour,
                  int* minute, int* second) {
  // The fields are read from a copy padded with non-digits, so that a short
  // text gives -2 fields instead of reading past its end.
  char t[14];
  std::memset(t, '?', sizeof t);
  size_t n = text ? strnlen(text, 15) : 0;
  std::memcpy(t, text ? text : "", n < sizeof t ? n : sizeof t);
  int v[6];
  if (n == 14) {
    v[0] = static_cast<int>(STR_valeur(t, 4));
    for (int i = 1; i < 6; ++i) v[i] = static_cast<int>(STR_valeur(t + 2 + 2 * i, 2));
  } else {
    char annee[4] = {'2', '0', t[0], t[1]};
    if (std::strncmp(t, "70", 2) > 0) annee[0] = '1', annee[1] = '9';
    v[0] = static_cast<int>(STR_valeur(annee, 4));
    for (int i = 1; i < 6; ++i) v[i] = static_cast<int>(STR_valeur(t + 2 * i, 2));
  }
  if (year) *year = v[0];
  if (month) *month = v[1];
  if (day) *day = v[2];
  if (hour) *hour = v[3];
  if (minute) *minute = v[4];
  if (second) *second = v[5];
}

int DATE_jours_mois(int month, int year) {
  static const int jours[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && bissextile(year)) return 29;
  return jours[month - 1];
}

bool DATE_invalide(const char* text) {
  int d, mo, y, h, mi, s;
  DATE_decoupe(text, &d, &mo, &y, &h, &mi, &s);
  return y < 0 || y > 3000 || mo < 1 || mo > 12 || d < 1 || d > DATE_jours_mois(mo, y) ||
         h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59;
}

int DATE_jma_invalide(int day, int month, int year) {
  if (year < 1 || year > 9999) return 1;
  struct tm tm {};
  tm.tm_mday = day;
  tm.tm_mon = month - 1;
  tm.tm_year = year - 1900;
  errno = 0;
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return 1;
  return (tm.tm_mday != day || tm.tm_mon != month - 1 || tm.tm_year != year - 1900) ? 1 : 0;
}

int64_t DATE_minutes(const char* text) {
  int d, mo, y, h, mi;
  DATE_decoupe(text, &d, &mo, &y, &h, &mi, nullptr);
  if (y < 1970) y += 100;  // two-digit habits: 1969 counts as 2069
  int64_t jours = 0;
  if (y >= 1970) {
    jours = jours_avant_annee(y) + d;
    for (int m = 1; m < mo && m <= 12; ++m) jours += DATE_jours_mois(m, y);
  }
  return ((jours - 1) * 24 + h) * 60 + mi;
}

int64_t DATE_ecart_minutes(const char* a, const char* b) {
  return DATE_minutes(a) - DATE_minutes(b);
}

int DATE_secondes(const char* text, int64_t* out) {
  if (DATE_invalide(text)) return -1;
  int s = 0;
  DATE_decoupe(text, nullptr, nullptr, nullptr, nullptr, nullptr, &s);
  if (out) *out = DATE_minutes(text) * 60 + s;
  return 0;
}

int DATE_secondes_maintenant(int64_t* out) {
  std::string h = TPS_horodate();
  if (h.empty()) return -1;
  return DATE_secondes(h.c_str(), out);
}

int delai_ecoule(const char* horodate, int64_t delai) {
  int64_t date = 0, maintenant = 0;
  if (horodate == nullptr || DATE_secondes(horodate, &date) != 0 || date <= 0) return 1;
  if (DATE_secondes_maintenant(&maintenant) != 0 || maintenant <= 0) return 1;
  return date + delai <= maintenant ? 1 : 0;
}

std::string DATE_de_secondes(int64_t secondes) {
  if (secondes < 0) return std::string();
  int64_t jours = secondes / 86400;
  int64_t reste = secondes % 86400;
  int64_t y = jours / 365;
  int64_t d = jours % 365 - (y + 1) / 4;  // leap days lying before 1970 + y
  int64_t annee = 1970 + y;
  while (d < 0) {
    --annee;
    d += bissextile(static_cast<int>(annee)) ? 366 : 365;
  }
  if (annee > 9999) return std::string();
  int mois = 1;
  while (mois < 12 && d >= DATE_jours_mois(mois, static_cast<int>(annee))) {
    d -= DATE_jours_mois(mois, static_cast<int>(annee));
    ++mois;
  }
  char b[32];
  int n = std::snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d", static_cast<int>(annee), mois,
                        static_cast<int>(d) + 1, static_cast<int>(reste / 3600),
                        static_cast<int>(reste % 3600 / 60), static_cast<int>(reste % 60));
  if (n != 14) return std::string();
  return std::string(b, 14);
}

int DATE_de_secondes(int64_t secondes, char* out, size_t size) {
  if (out != nullptr && size > 0) out[0] = 0;
  std::string h = DATE_de_secondes(secondes);
  if (h.empty()) return -1;
  return rend_texte(h, out, size) < 0 ? -1 : 0;
}

int DATE_jour_semaine(int day, int month, int year) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d%02d%02d000000", year, month, day);
  int64_t jours = DATE_minutes(b) / 1440;
  int64_t r = (jours + 3) % 7;
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

int DATE_jour_annee(const char* text) {
  int d, mo, y;
  DATE_decoupe(text, &d, &mo, &y, nullptr, nullptr, nullptr);
  int r = d;
  for (int m = 1; m < mo && m <= 12; ++m) r += DATE_jours_mois(m, y);
  return r;
}

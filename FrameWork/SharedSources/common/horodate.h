// Time and date helpers, and the program's one clock.
//
// An Horodate is the text YYYYMMDDhhmmss (14 digits, local time), written
// into a buffer of at least 15 bytes. The readers also take the 12-character
// form YYMMDDhhmmss.
//
// Every read of the current time and every sleep of the program goes through
// the clock below, so that tests can set the time and make sleeps instant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// Size of a buffer that holds an Horodate and its terminator.
constexpr size_t TAILLE_HORODATE = 15;

// ---------------------------------------------------------------- the clock

// Current time, seconds since 1970-01-01 00:00:00 UTC.
int64_t TPS_maintenant();
// Current time in milliseconds since 1970-01-01 00:00:00 UTC.
int64_t TPS_maintenant_ms();
// Current local time broken down (localtime of TPS_maintenant()).
struct tm TPS_heure_locale();
// Monotonic milliseconds (never goes back; advanced by instant sleeps).
int64_t TPS_monotone_ms();
// Sleeps ms milliseconds (instant when the clock says so).
void TPS_dort_ms(int64_t ms);

// Test controls of the clock.
// The time stands still at the given instant (seconds since 1970 UTC).
void TPS_horloge_fixe(int64_t secondes);
// The real time shifted by a signed number of seconds.
void TPS_horloge_decale(int64_t secondes);
// When on, sleeps return at once and move the clock (wall and monotonic)
// forward by their duration.
void TPS_horloge_sommeil_instantane(bool instantane);
// Called with the duration of every sleep, before it happens (null clears).
void TPS_horloge_sur_sommeil(std::function<void(int64_t ms)> rappel);
// Back to the real clock with real sleeps; resets TPS_ecoule's base too.
void TPS_horloge_reelle();
// Whether sleeps are real ones (no instant sleeps, no sleep hook): a wait
// on a descriptor may then stand for a sleep.
bool TPS_sommeil_reel();

// ---------------------------------------------------------------- time texts

// Sleeps n tenths of a second; 0.
int TPS_attente(int n);
// Current local time as an Horodate; the length (14), or -1 when out is too
// small (out then emptied when size > 0).
int TPS_horodate(char* out, size_t size);
std::string TPS_horodate();
// Local time of now plus a signed number of seconds; the length or -1.
int TPS_horodate_decale(char* out, size_t size, int64_t secondes);
std::string TPS_horodate_decale(int64_t secondes);
// Current UTC time as "YYYY-MM-DDThh:mm:ssZ"; the length (20) or -1.
int TPS_horodate_utc(char* out, size_t size);
std::string TPS_horodate_utc();
// Monotonic tick counter in tenths of a second.
int64_t TPS_tops();
// Tenths of a second since the first call in the process (first call: 0).
int64_t TPS_ecoule();

// ---------------------------------------------------------------- calendar

// Splits an Horodate (14 characters) or a 12-character YYMMDDhhmmss (century
// 20 for YY <= "70", 19 above) into six numbers; a null output is skipped.
// A field holding a non-digit (or missing) gives -2.
void DATE_decoupe(const char* text, int* day, int* month, int* year, int* hour,
                  int* minute, int* second);
// Days of a month (February has 29 days in every year divisible by 4);
// 0 for a month outside 1..12.
int DATE_jours_mois(int month, int year);
// True when the text is not a valid time stamp (year 0..3000, month 1..12,
// day within the month, hour 0..23, minute and second 0..59).
bool DATE_invalide(const char* text);
// 1 when day/month/year is not a real calendar date, else 0.
int DATE_jma_invalide(int day, int month, int year);
// Minutes since 1970-01-01 00:00 of the text (seconds dropped).
int64_t DATE_minutes(const char* text);
// DATE_minutes(a) - DATE_minutes(b).
int64_t DATE_ecart_minutes(const char* a, const char* b);
// Seconds since 1970-01-01 00:00:00 of the text into *out; 0, or -1 when the
// text is invalid (*out untouched).
int DATE_secondes(const char* text, int64_t* out);
// The same for the current local time; 0 or -1.
int DATE_secondes_maintenant(int64_t* out);
// The Horodate of a count of seconds since 1970-01-01 00:00:00 (the inverse
// of DATE_secondes); 0, or -1 for a negative count or a too small out.
int DATE_de_secondes(int64_t secondes, char* out, size_t size);
std::string DATE_de_secondes(int64_t secondes);  // "" for a negative count
// Delay test of the grouping steps: 1 when the Horodate plus delai seconds
// is at or before the current local time, or when the Horodate or the
// current time gives no count of seconds above 0 (an invalid Horodate);
// else 0.
int delai_ecoule(const char* horodate, int64_t delai);
// Day of the week, 1 Monday to 7 Sunday.
int DATE_jour_semaine(int day, int month, int year);
// Day of the year, 1 to 366.
int DATE_jour_annee(const char* text);

/*
 * Passes every zq_commun call straight to its STR_ or TPS_ counterpart with the same arguments and
 * result, keeping no state; nothing is checked on the way, so each routine's own demands on
 * pointers and lengths fall on the caller.
 */
#include "pont_commun.h"

#include "chaines.h"
#include "horodate.h"

namespace zq_commun {

void ascii_ebcdic(void* buffer, size_t n) { STR_ascii_ebcdic(buffer, n); }
void ebcdic_ascii(void* buffer, size_t n) { STR_ebcdic_ascii(buffer, n); }
void sept_bits(void* buffer, size_t n) { STR_7bits(buffer, n); }
int64_t valeur(const void* field, int64_t n) { return STR_valeur(field, n); }
void complete_blancs(void* field, int64_t n) { STR_complete_blancs(field, n); }
void supprime_blancs(void* field, int64_t n) { STR_supprime_blancs(field, n); }
int car_echappe(const char* position, int* used) { return STR_car_echappe(position, used); }
std::string desechappe(const std::string& in) { return STR_desechappe(in); }
int64_t tops() { return TPS_tops(); }
int64_t ecoule() { return TPS_ecoule(); }

}  // namespace zq_commun

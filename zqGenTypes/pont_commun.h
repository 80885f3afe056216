// Internal: the routines of the common library that the portable utilities
// build on. They are reached through here because the utilities export some
// of the same names with C linkage and other arguments, so the two
// declarations cannot meet in one source file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq_commun {

void ascii_ebcdic(void* buffer, size_t n);
void ebcdic_ascii(void* buffer, size_t n);
void sept_bits(void* buffer, size_t n);
int64_t valeur(const void* field, int64_t n);
void complete_blancs(void* field, int64_t n);
void supprime_blancs(void* field, int64_t n);
int car_echappe(const char* position, int* used);
std::string desechappe(const std::string& in);
int64_t tops();
int64_t ecoule();

}  // namespace zq_commun

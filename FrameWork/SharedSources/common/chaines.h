// Byte and text routines shared by the line protocols, the translation
// engine, the statement builders and the channels: EBCDIC tables, fixed-width
// record fields, 7-bit searches, bounded copies, splitting, replacement,
// base 26, display names and C-style escapes.
//
// Texts are zero-terminated 8-bit strings kept as bytes (Windows-1252);
// "fields" are fixed-width areas given by a pointer and a length. Nothing
// here allocates (except the std::string forms) or logs. Functions that fill
// a caller buffer take its size and never write past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------- code tables

// Translate n bytes in place through the program's ASCII/EBCDIC tables.
void STR_ascii_ebcdic(void* buffer, size_t n);
void STR_ebcdic_ascii(void* buffer, size_t n);
// The tables themselves (256 bytes each), indexed by the byte to translate.
extern const unsigned char STR_table_ascii_ebcdic[256];
extern const unsigned char STR_table_ebcdic_ascii[256];

// Clears bit 8 of n bytes in place.
void STR_7bits(void* buffer, size_t n);
// First place where the buffer bytes, bit 8 cleared, equal the pattern bytes:
// position + 1, or 0 when none (or the buffer is shorter than the pattern).
int64_t STR_cherche7(const void* buffer, int64_t length, const void* pattern,
                     int64_t pattern_length);
// Same with exact bytes: position from 0, or -1.
int64_t STR_cherche(const void* buffer, int64_t length, const void* pattern,
                    int64_t pattern_length);

// ---------------------------------------------------------------- fields

// 1 when the n bytes are all decimal digits (also for n < 1), else 0.
int STR_chiffres(const void* field, int64_t n);
// Decimal value of an n-byte digit field, bit 8 of each byte ignored;
// -2 when a byte is not a digit; 0 for n < 1.
int64_t STR_valeur(const void* field, int64_t n);
// Trailing zero bytes of the field become blanks.
void STR_complete_blancs(void* field, int64_t n);
// Trailing blanks of the field become zero bytes.
void STR_supprime_blancs(void* field, int64_t n);
// 1 when one of the n bytes differs from c; 0 when all equal it or n < 1.
int STR_different(const void* field, int64_t n, char c);
// Writes the decimal number held by the first characters of digits (at most
// length, up to the first non-digit, at most 19 digits) in base 26, letters
// 'A' (0) to 'Z' (25), right-aligned in width letters padded with 'A'; out
// (width + 1 bytes) is terminated. 0, or -1 when the number needs more than
// width letters or has more than 19 digits (out then emptied).
int STR_base26(const char* digits, int length, char* out, int width);
// Copies n bytes between areas that may overlap.
void STR_deplace(void* out, const void* in, size_t n);

// ---------------------------------------------------------------- texts

// Copies at most size - 1 characters and a terminator; the bytes written
// with the terminator, 0 when a pointer is null or size is 0.
size_t STR_copie(char* out, const char* in, size_t size);
// 1 when a non-empty text holds a non-digit, else 0.
int STR_non_numerique(const char* text);
// 1 when the text holds a character other than a blank, else 0.
int STR_non_blanc(const char* text);
// Upper-cases a..z of n bytes in place; returns the buffer.
char* STR_majuscule(char* buffer, size_t n);
// Whole text upper/lower-cased in place; returns it.
char* STR_majuscule_chaine(char* text);
char* STR_minuscule_chaine(char* text);
// 0 when equal with a..z taken as A..Z, otherwise -1 or 1.
int STR_compare(const char* a, const char* b);

// Splits text into at most max fields at every character of separators.
// A separator preceded by the escape character (0 for none) becomes literal
// text of the field; with keep the separator stays as the field's last
// character. Consecutive separators give empty fields; a separator at the very
// end closes the last field without opening an empty one.
// fields[i] are caller buffers of field_size bytes each. Returns the number of
// fields written, or -1 when a field does not fit its buffer.
int STR_decoupe(const char* text, char escape, const char* separators, int keep,
                int max, char* const* fields, size_t field_size);
std::vector<std::string> STR_decoupe(const std::string& text, char escape,
                                     const std::string& separators, bool keep,
                                     int max);

// out receives the part before the first separator, text keeps the part
// after it; without a separator out gets the whole text and text becomes
// empty. Returns out's length, or -1 when out (size bytes) cannot hold it
// (nothing changed then).
int STR_premier_champ(char separator, char* text, char* out, size_t size);
int STR_premier_champ(char separator, std::string& text, std::string& out);
// text keeps the part before the last separator, out receives the part after
// it; without a separator out gets the whole text and text is unchanged.
// Returns out's length, or -1 when out cannot hold it (nothing changed).
int STR_dernier_champ(char separator, char* text, char* out, size_t size);
int STR_dernier_champ(char separator, std::string& text, std::string& out);

// Replaces every occurrence of search by replacement in buffer (*length bytes
// of text, capacity bytes of room), terminates it, updates *length and
// returns buffer; null when the result and its terminator would not fit
// (buffer unchanged then). Bytes are compared exactly.
char* STR_remplace(char* buffer, size_t* length, size_t capacity,
                   const char* search, const char* replacement);
std::string STR_remplace(const std::string& text, const std::string& search,
                         const std::string& replacement);

// Pointer into path to the short name shown in messages (at most the last
// 12 characters, starting after a '/' or '\' met in them).
const char* STR_nom_court(const char* path);
char* STR_nom_court(char* path);

// Copies n bytes as printable text: 0x20..0x7E as they are, every other byte
// as "\x" and two lower-case hex digits; out terminated. 0, or -1 when out
// (size bytes) is too small (out then emptied when size > 0).
int STR_echappe(const void* in, size_t n, char* out, size_t size);
std::string STR_echappe(const std::string& in);
// Decodes an escaped text into bytes (not terminated), *count = their number.
// 0, or -1 when out (size bytes) is too small.
int STR_desechappe(const char* in, void* out, size_t size, size_t* count);
std::string STR_desechappe(const std::string& in);
// Decodes one character or escape sequence at position: returns its byte
// value (0 at the end of the text) and sets *used to the characters used.
int STR_car_echappe(const char* position, int* used);

// Puts a blank in front of the text and a blank in place of its last
// character (the result is one longer). Needs strlen + 2 bytes of room in
// size; returns text, or null when there is no room (text unchanged).
char* STR_entoure_blancs(char* text, size_t size);

// Portable utilities of the generic library: fixed-width fields, banking and
// protocol number formats, escapes, checksums, files and time. Plain
// functions over caller buffers; nothing allocates; the only state is the
// static result buffers said below (one per function, overwritten by its
// next call, shared by the whole process: copy a result before asking for
// another). Texts are 8-bit bytes; "blank" is the space character (32).
// Functions that take a length never read past it.
//
// Where the common library has a routine of the same name, these are the
// generic library's own forms of it (other arguments or results) and work
// through the common one; do not include this header together with the
// common library's chaines.h or horodate.h in one source file.
#pragma once

#include <time.h>

#include "zqGenTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- characters

// Translate n bytes in place through the program's ASCII/EBCDIC tables;
// return the buffer.
ZQGENTYPES_API char* STR_ascii_ebcdic(char* buffer, int n);
ZQGENTYPES_API char* STR_ebcdic_ascii(char* buffer, int n);
// Clears bit 8 of n bytes in place; returns the address after the last byte.
ZQGENTYPES_API char* STR_7bits(char* buffer, int n);
// Copies n bytes, bytes below 32 and the byte 127 becoming blanks (bytes of
// 128 and above are kept); nothing is added after them; returns out.
ZQGENTYPES_API char* STR_imprimable(char* out, const char* in, int n);
// Lower-cases the letters A-Z of the text in place; returns it.
ZQGENTYPES_API char* STR_minuscule(char* text);
// "OUI" when flag is not 0, else "NON".
ZQGENTYPES_API const char* STR_oui_non(int flag);

// ---------------------------------------------------------------- numbers

// value with "%d" (out: 12 bytes) / "%x" lower case (out: 9 bytes); the
// text's length.
ZQGENTYPES_API int STR_ecrit_entier(int value, char* out);
ZQGENTYPES_API int STR_ecrit_hexa(int value, char* out);
// Value of an n-character hexadecimal field (bit 8 of each byte ignored,
// a-f taken as A-F); -2 when a byte is not a hexadecimal digit; 0 for n < 1.
ZQGENTYPES_API int STR_valeur_hexa(const char* field, int n);
// The same value into *value (bytes tested with the C character classes,
// bit 8 counts); 0, or -1 on a non-digit (*value then untouched).
ZQGENTYPES_API int STR_hexa_valeur(const char* field, int n, int* value);
// 1 when the n bytes are all hexadecimal digits (either case), else 0.
ZQGENTYPES_API int STR_est_hexa(const char* field, int n);
// Value of one upper-case hexadecimal digit, unchecked: c - 55 above '9',
// else c - 48.
ZQGENTYPES_API int STR_chiffre_hexa(int c);
ZQGENTYPES_API int STR_minimum(int a, int b);
ZQGENTYPES_API int STR_min(int a, int b);
ZQGENTYPES_API int STR_maximum(int a, int b);
// a when b <= c, else c + 1.
ZQGENTYPES_API int STR_borne(int a, int b, int c);
// Writes the value of a decimal text as an n-byte big-endian field (n from 1
// to 4; the top bit of a 4-byte field is cleared; the value is taken modulo
// the field's range). 0, or -1 when n is outside 1..4 or the text holds a
// non-digit (out then untouched).
ZQGENTYPES_API int STR_decimal_binaire(const char* text, unsigned char* out, int n);
// Reads an n-byte (0 to 4) big-endian unsigned field and writes its decimal
// value right-aligned in width characters filled with '0', then a zero byte
// (out: width + 1 bytes); a value with more digits keeps its first width
// digits. 0, or -1 when n is outside 0..4.
ZQGENTYPES_API int STR_binaire_decimal(char* out, int width, const unsigned char* field, int n);
// Static result: the low 16 bits of value (top bit cleared) as a big-endian
// field of n bytes, leading zero bytes first (n from 0 to 78); null for n
// above 78.
ZQGENTYPES_API unsigned char* STR_ecrit_binaire16(int n, int value);
// Value (15 bits) of the last two bytes of an n-byte big-endian field; 0 for
// n < 1; -1 for n above 78.
ZQGENTYPES_API int STR_lit_binaire16(const unsigned char* field, int n);
// value with "%f"; the length (out must hold the "%f" text: up to 317 bytes
// for the largest numbers).
ZQGENTYPES_API int STR_ecrit_reel(double value, char* out);
// Static result: the amount with two decimals (the "%f" text cut by its last
// four characters) and a decimal comma, right-aligned in width characters
// filled with '0' (after the '-' of a negative amount). A longer text is
// given whole, never cut.
ZQGENTYPES_API const char* STR_montant(int width, double value);
// The number written in the first n characters (at most 67, up to a zero
// byte), the first ',' read as the decimal point; 0 when none is written.
ZQGENTYPES_API double STR_lit_montant(const char* field, int n);

// ---------------------------------------------------------------- fields

// Trailing zero bytes of the field become blanks; the index of the last
// other byte (-1 when none).
ZQGENTYPES_API int STR_complete_blancs(char* field, int n);
// Trailing blanks of the field become zero bytes; the index of the last
// other byte (-1 when none).
ZQGENTYPES_API int STR_supprime_blancs(char* field, int n);
// n blanks / n '0' characters and a zero byte (out: n + 1 bytes); out.
ZQGENTYPES_API char* STR_blancs(char* out, int n);
ZQGENTYPES_API char* STR_zeros(char* out, int n);
// Moves the first min(length, width) characters to the right end of a field
// of width characters and fills the left with fill; no zero byte; the text.
ZQGENTYPES_API char* STR_cadre_droite(char* text, int length, char fill, int width);
// *end is the index of a last character: moved back over trailing blanks
// (at signs), down to -1 when every character is one.
ZQGENTYPES_API void STR_fin_sans_blancs(const char* text, int* end);
ZQGENTYPES_API void STR_fin_sans_arobases(const char* text, int* end);
// Formats format with the text values (at most 131 characters kept), fills
// out with width blanks and a zero byte (out: width + 1 bytes); when the
// text is shorter than width - 1 writes it at (width - length) / 2 and
// returns its length; otherwise writes its first width - 1 characters at the
// start and returns 0.
ZQGENTYPES_API int STR_centre(char* out, int width, const char* format, const char* value1,
                              const char* value2);
// STR_centre with the missing values given as empty texts.
ZQGENTYPES_API int STR_centre0(char* out, int width, const char* format);
ZQGENTYPES_API int STR_centre1(char* out, int width, const char* format, const char* value1);
// Copies the length bytes without their leading and trailing bytes of value
// 32 or less into out (terminated; length + 1 bytes); *start and *end are the
// indexes of the first and last byte kept. Returns the copied length; 0 with
// an empty out, *start 0 and *end -1 when nothing is left.
ZQGENTYPES_API int STR_sans_blancs(const char* text, int length, int* start, int* end, char* out);
// Removes the leading and trailing blanks in place; the text.
ZQGENTYPES_API char* STR_ote_blancs(char* text);
// From *position skips bytes of value 32 or less and copies the following
// bytes above 32 into word (terminated; length + 1 bytes). Sets *position
// just after the word and *end to the index of its last byte; returns the
// word's length. 0 when no word is left (*position = length, *end = -1).
ZQGENTYPES_API int STR_mot_suivant(const char* text, int length, int* position, int* end,
                                   char* word);
// Splits the text into words. A word that begins with quote is joined with
// the following words up to one that ends with it; that item is the text as
// written between the quotes (quotes kept when keep is 1; an unclosed quote
// runs to the last word). Items are written one after the other, terminated,
// into work (length + 1 bytes), their addresses into list ((length + 1) / 2
// entries at most). Returns the number of items.
ZQGENTYPES_API int STR_mots(const char* text, int length, char quote, int keep, char* work,
                            char** list);
// Copies the text, without its first and last characters when it has at
// least two and both are quote (out: strlen(text) + 1 bytes).
ZQGENTYPES_API void STR_sans_guillemets(char* out, const char* text, char quote);
// In place: removes every CR LF pair, turns every pair of blanks into one
// blank (left to right), then removes every TAB, backspace, form feed, LF,
// CR and BEL; the text.
ZQGENTYPES_API char* STR_nettoie(char* text);
// Reads "(v1,v2,...)": skips the first character, ends each value at ',' or
// ')' (or the end of the text), converts it as a decimal field and stores it
// as one byte (modulo 256). Ends the list with a zero byte (out: one byte per
// value and one more) and returns the count; a text shorter than two
// characters or "()" gives an empty list; -1 (empty list) when a value holds
// a non-digit.
ZQGENTYPES_API int STR_liste_octets(const char* text, unsigned char* out);
// In the length bytes of buffer, finds the element "[key=value]": *position
// of its '[', the value (up to the next ']') into value (terminated; length +
// 1 bytes), *size up to and including the ']'. When only "[key]" is present,
// the value is empty and *size that text's length. When neither is found (or
// the key is longer than 100 characters, or the element has no ']'),
// *position -1, *size 0 and an empty value.
ZQGENTYPES_API void STR_cherche_cle(const char* buffer, int length, const char* key, char* value,
                                    int* position, int* size);
// Running match of text against a stream, one character at a time: *count is
// the number of characters of text matched so far (text's length once
// found). On a mismatch it falls back to the longest match still possible,
// so no occurrence is missed. Returns *count.
ZQGENTYPES_API int STR_suite(char c, const char* text, int* count);

// ---------------------------------------------------------------- copy, compare

// Copies characters up to and including the zero byte, at most n (a cut
// copy has no zero byte).
ZQGENTYPES_API void STR_copie_n(char* out, const char* in, int n);
// 0 when the first n characters are equal (or both texts end together
// before), -1 otherwise.
ZQGENTYPES_API int STR_egal_n(const char* a, const char* b, int n);
// 0 when the n bytes are equal, letters compared without case (two bytes
// that differ only in case must both be letters); -1 otherwise.
ZQGENTYPES_API int STR_egal_casse(const char* a, const char* b, int n);
// 0 when text matches pattern, '*' standing for exactly one character of any
// value; -1 otherwise.
ZQGENTYPES_API int STR_compare_joker(const char* pattern, const char* text);
// Index of the first (backwards != 0: the last) occurrence of c in the
// length bytes; -1 when absent.
ZQGENTYPES_API int STR_position_car(const char* text, int length, char c, int backwards);
// Copies n bytes; when a >= 0, b >= a + length and n >= b + length, swaps
// the two ranges of length bytes at a and b in out.
ZQGENTYPES_API void STR_echange(char* out, const char* in, int a, int b, int length, int n);

// ---------------------------------------------------------------- escapes

// Decodes one character or C-style escape at text: returns the byte and
// sets *used to the characters used (0 at the end of the text). "\x" takes
// one or two hexadecimal digits, "\" and up to three decimal digits a
// decimal value modulo 256; "\b \f \n \r \t \v" in either case.
ZQGENTYPES_API int STR_car_echappe(const char* text, int* used);
// Finds the next backslash in the first length bytes and decodes the escape
// that starts there (without reading past length): *prefix = bytes before
// it, *used = characters of the escape, *byte = its value. 0, or -1 when
// there is none (or the backslash is the last byte).
ZQGENTYPES_API int STR_echappe_suivant(const char* text, int length, int* prefix, int* used,
                                       unsigned char* byte);
// Copies the first length bytes of in (up to a zero byte), every escape
// replaced by its byte; out (length + 1 bytes) is ended by a zero byte and
// *count is the number of bytes before it.
ZQGENTYPES_API void STR_desechappe(const char* in, int length, char* out, int* count);

// ---------------------------------------------------------------- checksums

// Static result: one byte, the sum of the n bytes modulo 256.
ZQGENTYPES_API unsigned char* STR_somme8(const unsigned char* data, int n);
// The sum of the first n - 1 bytes minus the last byte, as a signed byte:
// 0 when the last byte is the sum of the others; -1 for n < 1.
ZQGENTYPES_API int STR_verifie_somme8(const unsigned char* data, int n);
// Updates the 16-bit CRC *crc with n bytes: polynomial 0x1021, most
// significant bit first, no reflection, no final XOR (start from 0xFFFF for
// CRC-16/CCITT-FALSE, from 0 for XMODEM); 0.
ZQGENTYPES_API int STR_crc16(const unsigned char* data, int n, unsigned short* crc);
// Adds the n bytes to the 16-bit sum *sum (modulo 65536); 0.
ZQGENTYPES_API int STR_somme16(const unsigned char* data, int n, unsigned short* sum);

// ---------------------------------------------------------------- dates, files, time

// 1 when the first 12 characters read as YYMMDDhhmmss, two digits each, with
// month 1-12, day 1-31, hour 0-24, minute 0-60 and second 0-60; else 0.
ZQGENTYPES_API int STR_horodate12_valide(const char* text);
// 1 when the file cannot be examined (it is absent); 0 when it is there.
// Callers delete a file only when the answer is exactly 1.
ZQGENTYPES_API int FIC_absent(const char* path);
// The local time of t as YYYYMMDDhhmmss (out: 15 bytes).
ZQGENTYPES_API void TPS_horodate_time(time_t t, char* out);
// Tenths of a second since the first call (which returns 0).
ZQGENTYPES_API long TPS_ecoule(void);
// The system tick counter (milliseconds since start) in tenths of a second.
ZQGENTYPES_API long TPS_tops(void);
// Processor time used by the process, in clock() ticks.
ZQGENTYPES_API long TPS_horloge(void);
// Returns its argument.
ZQGENTYPES_API void* STR_identite(void* p);
// Returns 1.
ZQGENTYPES_API int STR_vrai(void);

#ifdef __cplusplus
}
#endif

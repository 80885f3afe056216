// Localisation texts: message keys (Err_..., Msg_...) turned into the
// installation's texts, read once per process from a key=text file.
//
// File format (bytes, Windows-1252, never converted):
//   - a line starting with '#' is a comment, an empty line is skipped;
//   - trailing CR and LF are removed;
//   - "key=text": the key is everything before the first '=' (blanks kept),
//     the text everything after it (may be empty, may hold more '=');
//   - a line without '=' is ignored;
//   - lines are read in pieces of at most VAVIVOV_TAILLE_MORCEAU characters
//     (line end included): the rest of a longer line counts as a line of its
//     own;
//   - a key longer than VAVIVOV_TAILLE_CLE_MAX characters does not fit the
//     key field: its line is refused (the key and every cut form of it stay
//     unknown, so a lookup never answers with another key's text).
//
// Loading happens once at start on the main thread; lookups only read and may
// come from any thread.
#pragma once

#if defined(_WIN32)
#define VAVIVOV_API __declspec(dllexport)
#else
#define VAVIVOV_API __attribute__((visibility("default")))
#endif

#define VAVIVOV_TAILLE_CLE_MAX 63
#define VAVIVOV_TAILLE_MORCEAU 4095

#ifdef __cplusplus
extern "C" {
#endif

// Loads the file as a new table. Returns the table's index (0 for the first
// file that yields at least one entry). When the file cannot be opened or
// holds no entry, nothing is added and the current count - 1 is returned
// unchanged (-1 when nothing was loaded before).
VAVIVOV_API int ChargementFichierLocalisation(const char* path);

// Text of the first entry of table 0 whose key equals key exactly (byte by
// byte, case-sensitive). Never null: "" when the key is unknown, the key is
// null or nothing is loaded. The text belongs to the library and stays valid
// until its table is released.
VAVIVOV_API const char* TexteLocal(const char* key);

// Releases every entry of table index (nothing for an unknown index).
// Lookups in a released table 0 give "".
VAVIVOV_API void LibereMemLocalisation(int index);

// Releases every table and starts again as if nothing had been loaded
// (next load gives index 0). For tests.
VAVIVOV_API void ReinitialiseLocalisation(void);

#ifdef __cplusplus
}
#endif

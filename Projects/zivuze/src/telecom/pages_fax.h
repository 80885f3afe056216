// Fax pages: scan lines of 1728 pixels coded with the one-dimensional
// modified Huffman code of ITU-T T.4, made from three kinds of document: a
// 1-bit BMP image, a text file with printer control sequences drawn with
// 8 x 16 code page 437 fonts, and a fax file of lines already coded.
//
// Pixel rows are bytes, most significant bit first, 1 = black. Every coded
// line starts with the EOL 0x00 0x1X. Each reader keeps its state in the
// module: one document of each kind open at a time. Readers take a file
// descriptor open for reading; they do not close it.
//
// Fax file: a 30-byte header "FAX KESTRIN S.A.(c) nnn Pages\n", then for
// each page a 21-byte header "Page nnn = sssssssss\n" and its coded lines.
// A file without " Pages" at offsets 23-28 is read as one page of coded
// lines from its first byte (its offsets 20-22 must still be digits).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int FAX_LARGEUR_PIXELS = 1728;
inline constexpr int BMP_LARGEUR_MAX = 844;
inline constexpr size_t BMP_TAILLE_LIGNE_CODEE = 256;  // coded bitmap row buffer
inline constexpr size_t HUF_TAILLE_FENETRE = 1024;      // longest line of a fax file
inline constexpr int TXT_OCTETS_LIGNE = 217;            // text raster row
inline constexpr int TXT_MARGE = 5;                     // left margin, bytes
inline constexpr int TXT_COLONNE_MAX = 211;
inline constexpr size_t TXT_AVANCE = 309;               // look-ahead characters
inline constexpr size_t TXT_TAILLE_PARAMETRE = 93;      // longest command parameter

// ---------------------------------------------------------------- coder

// Codes n pixels of row (n at most 1728; the line is completed with white)
// into out, which the caller cleared (taille bytes); *longueur receives the
// coded length. 0, or -1 when n is out of range or out is too small (out
// is then not complete).
int MH_code_ligne(const unsigned char* row, int n, unsigned char* out, size_t taille, int* longueur);
// Appends the code of one run (couleur 1 black, 0 white) at byte *octet,
// bit *bit (7 = most significant free bit); nothing for a negative run.
// 0, or -1 when the code would pass taille bytes.
int MH_code_plage(int couleur, int plage, unsigned char* buffer, size_t taille, int* octet, int* bit);

// ---------------------------------------------------------------- BMP

// Rows are read bottom-up; pixel value 0 is black unless the palette's
// first colour is lighter than its second. Each pixel is doubled and the
// row starts with 40 white pixels.
// 0; -1 read, seek or allocation failure (*syserr = 1); -2 already open (the
// first is released); -3 bad format (no "BM", header size not 40, short
// headers, no row, rows beyond the file or pixel data not aligned); -4 not
// one plane of 1 bit; -5 compressed; -6 wider than 844 pixels.
int BMP_ouvre(int fd, int* syserr);
// The next row, pixels doubled after a 40-pixel white margin, coded into
// the module's 256-byte buffer (*ligne points into it). 2 more rows follow,
// 1 the last row; -3 short row read or a coded row longer than the buffer;
// -1 read or seek failure.
int BMP_ligne_codee(const unsigned char** ligne, int* longueur, int* syserr);
// The same row uncoded: 5 + 2 x (width / 8) bytes.
int BMP_ligne_brute(const unsigned char** ligne, int* longueur, int* syserr);
void BMP_ferme();

// ---------------------------------------------------------------- fax file

// 0; -1 allocation or read failure; -2 already open; -16 offsets 20-22 are
// not three digits.
int HUF_ouvre(int fd, int* syserr);
// 3 a line, more on this page; 2 the last line of a page another follows;
// 1 the last line of the document; -1 read failure; -3 a line longer than
// 1024 bytes; -17 bad page header.
int HUF_ligne(const unsigned char** ligne, int* longueur, int* syserr);
void HUF_ferme();

// ---------------------------------------------------------------- text

// Ending codes of a text line.
enum : int {
  TXT_FIN_TEXTE = 1, TXT_COUPURE = 2, TXT_LIGNE_SUIVANTE = 3, TXT_FIN_LIGNE = 10, TXT_FIN_PAGE = 11,
  TXT_HUF = 30, TXT_BMP = 31, TXT_FONDBMP = 32
};

// 0; -1 allocation failure; -2 already open.
int TXT_ouvre(int fd, int* syserr);
// The next pixel row of the current text line (*ligne points into the
// module's raster, *longueur bytes). 3 while more rows of the line follow;
// on its last row the line's ending code (1, 2, 10, 11, 30, 31, 32, the
// command's parameter then in parametre, of TXT_TAILLE_PARAMETRE + 1
// bytes). -1 read failure (*syserr = 1); -3 a parameter without "]" in the
// characters read ahead, or longer than 93 characters; -4 an unknown code.
int TXT_ligne(const unsigned char** ligne, int* longueur, char* parametre, int* syserr);
void TXT_ferme();

// The three fonts (normal, bold, italic): 256 glyphs of 16 rows.
enum PoliceFax { POLICE_NORMALE = 0, POLICE_GRASSE = 1, POLICE_ITALIQUE = 2 };
const unsigned char* glyphe_fax(int police, unsigned char caractere);

// Every reader closed (tests).
void reinitialise_pages_fax();

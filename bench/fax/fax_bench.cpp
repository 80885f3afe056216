// Fax page coding against netpbm's pbmtog3 on the same bitmaps: a text
// page (rendered with the fax fonts, then coded row by row) and a bitmap
// page (844 pixels wide, read, doubled and coded). Each run codes
// BENCH_FAX_PAGES pages (default 20) both ways; goal: ours <= 2.0 x pbmtog3.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "banc.h"
#include "pages_fax.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

std::string texte_page() {
  std::string t;
  std::mt19937 alea(57);
  for (int l = 0; l < 66; ++l) {
    for (int c = 0; c < 100; ++c) t += (alea() % 7 == 0) ? ' ' : static_cast<char>('A' + alea() % 26);
    t += "\r\n";
  }
  return t + "\x0c";
}

// Rows of 216 bytes of what a reader gives, for the PBM of the reference.
void ajoute_rang(std::string& pbm, const unsigned char* rang, int lg) {
  std::string r(216, '\0');
  for (int i = 0; i < lg && i < 216; ++i) r[static_cast<size_t>(i)] = static_cast<char>(rang[i]);
  pbm += r;
}

// Codes every row of the text; the rows into pbm when asked.
size_t code_texte(const fs::path& f, std::string* pbm, int* rangs) {
  const int fd = open(f.c_str(), O_RDONLY);
  int e = 0;
  TXT_ouvre(fd, &e);
  std::vector<unsigned char> code(1025);
  size_t total = 0;
  char p[TXT_TAILLE_PARAMETRE + 1];
  while (true) {
    const unsigned char* l = nullptr;
    int lg = 0;
    const int r = TXT_ligne(&l, &lg, p, &e);
    if (r < 0) break;
    std::fill(code.begin(), code.end(), 0);
    int n = 0;
    MH_code_ligne(l, lg * 8, code.data(), code.size(), &n);
    total += static_cast<size_t>(n);
    if (pbm) ajoute_rang(*pbm, l, lg);
    if (rangs) ++*rangs;
    if (r == TXT_FIN_TEXTE) break;
  }
  TXT_ferme();
  close(fd);
  return total;
}

size_t code_bmp(const fs::path& f, std::string* pbm, int* rangs) {
  const int fd = open(f.c_str(), O_RDONLY);
  int e = 0;
  size_t total = 0;
  if (BMP_ouvre(fd, &e) == 0) {
    int r;
    do {
      const unsigned char* l = nullptr;
      int lg = 0;
      r = pbm ? BMP_ligne_brute(&l, &lg, &e) : BMP_ligne_codee(&l, &lg, &e);
      if (r < 0) break;
      total += static_cast<size_t>(lg);
      if (pbm) ajoute_rang(*pbm, l, lg);
      if (rangs) ++*rangs;
    } while (r == 2);
  }
  BMP_ferme();
  close(fd);
  return total;
}

}  // namespace

int main() {
  hubtest::TempDir d("benchfax");
  const int pages = std::getenv("BENCH_FAX_PAGES") ? std::atoi(std::getenv("BENCH_FAX_PAGES")) : 20;
  const int n = banc::tours("BENCH_FAX_TOURS");
  // The text of the pages, and the same bitmap for pbmtog3.
  std::string texte;
  for (int i = 0; i < pages; ++i) texte += texte_page();
  hubtest::write_file(d / "pages.txt", texte);
  std::string rangs_texte;
  int h = 0;
  code_texte(d / "pages.txt", &rangs_texte, &h);
  hubtest::write_file(d / "texte.pbm", "P4\n1728 " + std::to_string(h) + "\n" + rangs_texte);
  // A bitmap page 844 x 1100 of text-like strokes, made by netpbm.
  std::string pbm = "P4\n844 1100\n";
  std::mt19937 alea(7);
  for (int r = 0; r < 1100; ++r)
    for (int c = 0; c < 106; ++c) pbm += (r % 24 < 16 && alea() % 3 == 0) ? static_cast<char>(alea()) : '\0';
  hubtest::write_file(d / "page.pbm", pbm);
  hubtest::run("ppmtobmp '" + (d / "page.pbm").string() + "' > '" + (d / "page.bmp").string() + "' 2>/dev/null");
  std::string rangs_bmp;
  h = 0;
  for (int i = 0; i < pages; ++i) code_bmp(d / "page.bmp", &rangs_bmp, &h);
  hubtest::write_file(d / "bmp.pbm", "P4\n1728 " + std::to_string(h) + "\n" + rangs_bmp);

  std::printf("fax page coding, %d pages a run\n", pages);
  const std::string ref_texte = "pbmtog3 '" + (d / "texte.pbm").string() + "' > /dev/null";
  const std::string ref_bmp = "pbmtog3 '" + (d / "bmp.pbm").string() + "' > /dev/null";
  bool ok = banc::alterne(
      "text pages / pbmtog3", n, [&] { return code_texte(d / "pages.txt", nullptr, nullptr) > 0; }, "pbmtog3",
      [&] { return hubtest::run(ref_texte) == 0; }, "<=", 2.0);
  ok = banc::alterne(
           "bitmap pages / pbmtog3", n,
           [&] {
             size_t t = 0;
             for (int i = 0; i < pages; ++i) t += code_bmp(d / "page.bmp", nullptr, nullptr);
             return t > 0;
           },
           "pbmtog3", [&] { return hubtest::run(ref_bmp) == 0; }, "<=", 2.0) &&
       ok;
  return ok ? 0 : 1;
}

// hlthtest: runs one HPRIM Net request of the hlthmsg library from a file
// and writes the response to another file, to try the library and its
// configuration by hand.
//   hlthtest <fic_requete> <fic_reponse>
// It runs in the console frame: hlthtest.cnf beside the program, RepTmp the
// working folder (where hlthmsg keeps paramgene.xml, its bank and its
// directory). Exit code 0 after a run, -1 (255) without both files.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "console.h"
#include "hlthmsg.h"

namespace {

constexpr int TAILLE_REPONSE = 100000;
constexpr int TAILLE_ERREUR = 1028;

std::string g_requete, g_reponse;

// Relative file names are the user's, from the folder the command was
// started in, not from the working folder the frame moves to.
std::string absolu(const char* chemin) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(chemin, ec);
  return ec ? std::string(chemin) : p.string();
}

int init(int argc, char** argv) {
  if (argc < 3) {
    std::printf("Usage : hlthtest <fic_requete> <fic_reponse>");
    std::fflush(stdout);
    return -1;
  }
  g_requete = argv[1];
  g_reponse = argv[2];
  std::remove(g_reponse.c_str());
  return 0;
}

// A file that cannot be read gives an empty request to the library.
std::string lit_requete() {
  std::string texte;
  std::FILE* f = std::fopen(g_requete.c_str(), "rb");
  if (f == nullptr) return texte;
  char tampon[65536];
  std::size_t n;
  while ((n = std::fread(tampon, 1, sizeof tampon, f)) > 0) texte.append(tampon, n);
  std::fclose(f);
  return texte;
}

int cycle() {
  const std::string requete = lit_requete();
  std::vector<char> reponse(TAILLE_REPONSE, '\0');
  char erreur[TAILLE_ERREUR] = {};
  const int rc = Hlthmsg(requete.c_str(), reponse.data(), TAILLE_REPONSE, erreur);
  reponse[TAILLE_REPONSE - 1] = '\0';
  erreur[TAILLE_ERREUR - 1] = '\0';

  if (rc != -1) {
    if (std::FILE* f = std::fopen(g_reponse.c_str(), "wb")) {
      const std::string texte(reponse.data());
      if (std::fwrite(texte.data(), 1, texte.size(), f) != texte.size())
        std::printf("\n\nErreur : \xe9" "criture de %s impossible\n\n", g_reponse.c_str());
      std::fclose(f);
    } else {
      std::printf("\n\nErreur : cr\xe9" "ation de %s impossible\n\n", g_reponse.c_str());
    }
  }
  if (rc == 0) {
    std::printf("\n\nRequete ex\xe9" "cut\xe9" "e avec succ\xe8s\n\n");
  } else if (rc == -1) {
    std::printf("\n\nErreur : %s\n\n", erreur);
  } else if (rc == -2) {
    std::printf("\n\nUne erreur s'est produite durant le traitement de la requete, mais la r\xe9ponse a pu "
                "\xea" "tre g\xe9n\xe9r\xe9" "e\n");
    std::printf("\nErreur : %s\n\n", erreur);
  }
  std::fflush(stdout);
  // One run: the stop marker ends the loop with exit code 0.
  if (std::FILE* f = std::fopen(console_marqueur_arret().c_str(), "wb")) {
    std::fclose(f);
    return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> chemins;
  std::vector<char*> arguments(argv, argv + argc);
  for (int i = 1; i < argc && i < 3; ++i) chemins.push_back(absolu(argv[i]));
  for (std::size_t i = 0; i < chemins.size(); ++i) arguments[i + 1] = chemins[i].data();
  arguments.push_back(nullptr);

  CrochetsConsole c;
  c.init = init;
  c.cycle = cycle;
  return console_main(argc, arguments.data(), c);
}

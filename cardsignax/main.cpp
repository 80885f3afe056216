// cardsignax: signs a document with the ETEBAC 5 card, from the command line.
//   cardsignax [--Propriete=valeur...] [--code-fd=N] [fichier]
// The document (base64) is read from the file, or from standard input when
// no file or "-" is given; the signed document (base64, CR LF every 76
// characters) is written on standard output and the status on standard
// error. The cardholder code is read from the terminal without echo, or
// as the first line of descriptor N.
// Exit codes: 0 document ready (or --help); 1 error (ErrorMessage on
// standard error); 2 input refused (status only); 64 wrong command line or
// unreadable input. Texts are shown in the terminal's character set.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cardsignax.h"
#include "terminal.h"

namespace {

constexpr int SORTIE_ERREUR = 1;
constexpr int SORTIE_REFUS = 2;
constexpr int SORTIE_USAGE = 64;

// On standard error after a wrong command line, on standard output when asked.
void usage(std::FILE* flux = stderr) {
  ecrit_terminal(flux,
                 "Usage : cardsignax [--Propriete=valeur ...] [--code-fd=N] [fichier]\n"
                 "  textes : NomPort NumCarte TypFicEt5 NomFicCom IdClient IdBanque NomFicTrace\n"
                 "  nombres : TypeInit (2 par d\xe9" "faut) TypeLecteur ForFicDis CodDonDis SigEtatSig LgArt TypSce TypChi\n"
                 "  --help : cette aide\n");
}

bool nombre_court(const std::string& texte, int16_t& valeur) {
  if (texte.empty()) return false;
  char* fin = nullptr;
  errno = 0;
  const long v = std::strtol(texte.c_str(), &fin, 10);
  if (errno != 0 || *fin != '\0' || v < SHRT_MIN || v > SHRT_MAX) return false;
  valeur = static_cast<int16_t>(v);
  return true;
}

bool lit_tout(std::FILE* f, std::string& texte) {
  char tampon[65536];
  std::size_t n;
  while ((n = std::fread(tampon, 1, sizeof tampon, f)) > 0) texte.append(tampon, n);
  return std::ferror(f) == 0;
}

// One line from the descriptor, without its line end.
bool lit_ligne(int fd, std::string& ligne) {
  ligne.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0 || c == '\n') break;
    ligne += c;
    if (ligne.size() > 256) return false;
  }
  if (!ligne.empty() && ligne.back() == '\r') ligne.pop_back();
  return true;
}

// The code typed on the terminal, echo off.
bool lit_code_terminal(std::string& code) {
  std::FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return false;
  const int fd = fileno(tty);
  termios avant{};
  const bool terminal = tcgetattr(fd, &avant) == 0;
  if (terminal) {
    termios sans_echo = avant;
    sans_echo.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &sans_echo);
  }
  ecrit_terminal(tty, "Veuillez saisir votre code porteur : ");
  const bool ok = lit_ligne(fd, code);
  if (terminal) tcsetattr(fd, TCSAFLUSH, &avant);
  std::fputs("\n", tty);
  std::fclose(tty);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Cardsignax controle;
  ProprietesCardsignax& p = controle.proprietes;
  p.TypeInit = 2;
  int fd_code = -1;
  std::string fichier;
  bool fichier_vu = false;

  struct Texte {
    const char* nom;
    std::string* valeur;
  };
  struct Nombre {
    const char* nom;
    int16_t* valeur;
  };
  const Texte textes[] = {{"NomPort", &p.NomPort},     {"NumCarte", &p.NumCarte},   {"TypFicEt5", &p.TypFicEt5},
                          {"NomFicCom", &p.NomFicCom}, {"IdClient", &p.IdClient},   {"IdBanque", &p.IdBanque},
                          {"NomFicTrace", &p.NomFicTrace}};
  const Nombre nombres[] = {{"TypeInit", &p.TypeInit},   {"TypeLecteur", &p.TypeLecteur},
                            {"ForFicDis", &p.ForFicDis}, {"CodDonDis", &p.CodDonDis},
                            {"SigEtatSig", &p.SigEtatSig}, {"LgArt", &p.LgArt},
                            {"TypSce", &p.TypSce},       {"TypChi", &p.TypChi}};

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a.rfind("--", 0) != 0 || a == "--") {
      if (fichier_vu) {
        usage();
        return SORTIE_USAGE;
      }
      fichier = a;
      fichier_vu = true;
      continue;
    }
    const std::size_t egal = a.find('=');
    if (egal == std::string::npos) {
      usage();
      return SORTIE_USAGE;
    }
    const std::string nom = a.substr(2, egal - 2), valeur = a.substr(egal + 1);
    bool connu = false;
    if (nom == "code-fd") {
      int16_t n = -1;
      if (!nombre_court(valeur, n) || n < 0) {
        usage();
        return SORTIE_USAGE;
      }
      fd_code = n;
      connu = true;
    }
    for (const Texte& t : textes)
      if (nom == t.nom) {
        *t.valeur = valeur;
        connu = true;
      }
    for (const Nombre& n : nombres)
      if (nom == n.nom) {
        if (!nombre_court(valeur, *n.valeur)) {
          usage();
          return SORTIE_USAGE;
        }
        connu = true;
      }
    if (!connu) {
      usage();
      return SORTIE_USAGE;
    }
  }

  std::string document;
  if (fichier.empty() || fichier == "-") {
    if (!lit_tout(stdin, document)) {
      ecrit_terminal(stderr, std::string("Lecture du document impossible : ") + std::strerror(errno) + "\n");
      return SORTIE_USAGE;
    }
  } else {
    std::FILE* f = std::fopen(fichier.c_str(), "rb");
    if (f == nullptr || !lit_tout(f, document)) {
      ecrit_terminal(stderr, "Lecture du document impossible : " + fichier + " : " + std::strerror(errno) + "\n");
      if (f) std::fclose(f);
      return SORTIE_USAGE;
    }
    std::fclose(f);
  }
  p.ToSignB64 = document;

  std::string code;
  const bool code_lu = fd_code >= 0 ? lit_ligne(fd_code, code) : lit_code_terminal(code);
  if (!code_lu) {
    ecrit_terminal(stderr, "Lecture du code porteur impossible\n");
    return SORTIE_USAGE;
  }

  const EvenementCardsignax e = controle.signe(code);
  std::fill(code.begin(), code.end(), '\0');
  ecrit_terminal(stderr, controle.status() + "\n");
  switch (e) {
    case EvenementCardsignax::document_pret:
      std::fwrite(p.SignedDocument.data(), 1, p.SignedDocument.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : SORTIE_ERREUR;
    case EvenementCardsignax::erreur:
      return SORTIE_ERREUR;
    case EvenementCardsignax::aucun:
      break;
  }
  return SORTIE_REFUS;
}

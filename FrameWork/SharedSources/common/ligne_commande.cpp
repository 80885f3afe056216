// Command texts whose outside values reach the shell only through the
// environment.
#include "ligne_commande.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "fichier.h"

bool est_ligne_script(std::string_view texte) { return texte.substr(0, 8) == "#{SCRIPT"; }

bool valeur_sure_relue(std::string_view v) {
  const bool lettres = std::all_of(v.begin(), v.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+,-").find(c) != std::string_view::npos;
  });
  // Arithmetic reads a name as the variable's value: never one of ours.
  return lettres && v.find(PREFIXE_VALEUR) == std::string_view::npos;
}

namespace {

// Programs the operator vouches for (ProgrammesSurs).
std::vector<std::string>& programmes_operateur() {
  static std::vector<std::string> liste;
  return liste;
}

// What a program does with its options and operands, as far as the line
// may give it a value.
enum class Regle {
  Donnees,   // options from its list; operands are data
  Fichiers,  // the same, and its operands and option arguments name files
  Format,   // printf: no option; its format never holds a value
  Test,     // test, [: no option; never -v or -R (bash reads a name there)
  Libre,    // :, true, false, sleep, echo: no option that reads anything
            // (sleep: a duration is no data, "*" below)
  Lanceur,  // options from its list, then (timeout: a duration) the program it runs
};

struct ProgrammeSur {
  const char* nom;
  Regle regle;
  // Short options without and with an argument; long options, each
  // followed by '|', "=" after a name whose option takes an argument.
  const char* courtes = "";
  const char* courtes_argument = "";
  const char* longues = "";
  // Options (a letter, or a long name) whose argument may not hold a value;
  // "*": none may.
  const char* sans_valeur = "";
};

// Programs that take their arguments as data, each with the options it is
// given on a line holding a value: any other option is refused.
constexpr ProgrammeSur PROGRAMMES_SURS[] = {
    {"cat", Regle::Fichiers, "AbeEnstTuv", "",
     "show-all|number-nonblank|show-ends|number|squeeze-blank|show-tabs|show-nonprinting|"},
    // Never -L: a copy of a folder would follow the links inside it.
    {"cp", Regle::Fichiers, "abdfHilnPpRrsTuvxZ", "St",
     "archive|attributes-only|backup|backup=|copy-contents|force|interactive|link|no-clobber|"
     "no-dereference|no-preserve=|no-target-directory|one-file-system|parents|preserve|preserve=|recursive|"
     "reflink|reflink=|remove-destination|sparse=|strip-trailing-slashes|suffix=|symbolic-link|"
     "target-directory=|update|verbose|"},
    {"mv", Regle::Fichiers, "bfinTuvZ", "St",
     "backup|backup=|force|interactive|no-clobber|no-target-directory|strip-trailing-slashes|suffix=|"
     "target-directory=|update|verbose|"},
    {"rm", Regle::Fichiers, "fiIrRdv", "",
     "force|interactive|one-file-system|preserve-root|recursive|dir|verbose|"},
    // A mode is no data.
    {"mkdir", Regle::Fichiers, "pv", "m", "mode=|parents|verbose|", "m|mode"},
    {"rmdir", Regle::Fichiers, "pv", "", "ignore-fail-on-non-empty|parents|verbose|"},
    {"touch", Regle::Fichiers, "acfhm", "drt", "no-create|date=|no-dereference|reference=|time=|"},
    // A mode written as an option (-w, -x) is one; no value makes the mode
    // (mode_chmod).
    {"chmod", Regle::Fichiers, "cfvRrwxXst", "", "changes|silent|quiet|verbose|preserve-root|reference=|recursive|"},
    {"tr", Regle::Donnees, "cCdst", "", "complement|delete|squeeze-repeats|truncate-set1|"},
    {"head", Regle::Fichiers, "qvz0123456789", "cn", "bytes=|lines=|quiet|silent|verbose|zero-terminated|"},
    {"tail", Regle::Fichiers, "fFqvz0123456789", "cns",
     "bytes=|follow|lines=|quiet|silent|retry|sleep-interval=|verbose|zero-terminated|"},
    {"wc", Regle::Fichiers, "clLmw", "", "bytes|chars|lines|max-line-length|words|"},
    {"basename", Regle::Donnees, "az", "s", "multiple|suffix=|zero|"},
    {"dirname", Regle::Donnees, "z", "", "zero|"},
    // Never --check: it reads the files a list names.
    {"md5sum", Regle::Fichiers, "btz", "", "binary|tag|text|zero|"},
    {"sha256sum", Regle::Fichiers, "btz", "", "binary|tag|text|zero|"},
    // The suffix makes the name of the file written. Never -r: with -f it
    // follows the links inside a folder.
    {"gzip", Regle::Fichiers, "cdfklnNqtv123456789", "S",
     "stdout|to-stdout|decompress|uncompress|force|keep|list|no-name|name|quiet|rsyncable|suffix=|"
     "synchronous|test|verbose|fast|best|",
     "S|suffix"},
    {"gunzip", Regle::Fichiers, "cfklnNqtv", "S",
     "stdout|to-stdout|force|keep|list|no-name|name|quiet|suffix=|synchronous|test|verbose|", "S|suffix"},
    {"zcat", Regle::Fichiers, "fklnNqtv", "S", "force|keep|list|no-name|name|quiet|suffix=|test|verbose|",
     "S|suffix"},
    {"printf", Regle::Format},
    {"echo", Regle::Libre, "neE"},
    {"test", Regle::Test},
    {"[", Regle::Test},
    {":", Regle::Libre},
    {"true", Regle::Libre},
    {"false", Regle::Libre},
    {"sleep", Regle::Libre, "", "", "", "*"},
    // Run the program a later word names: it is judged the same way.
    {"env", Regle::Lanceur, "i0v", "uC", "ignore-environment|null|unset=|chdir=|debug|", "*"},
    {"nice", Regle::Lanceur, "0123456789", "n", "adjustment=|", "*"},
    {"nohup", Regle::Lanceur, "", "", "", "*"},
    {"timeout", Regle::Lanceur, "v", "ks", "foreground|preserve-status|verbose|kill-after=|signal=|", "*"},
};

// Shells and interpreters that may run a script the operator vouches for,
// given no option.
constexpr const char* INTERPRETES[] = {"sh", "bash", "dash", "python3", "perl"};

// Never vouched for, whatever the setting says, by what they are: shells,
// interpreters and programs that run the text they are given, and programs
// that run another program (judged by what they run). A name of the family
// with a version or build suffix is one too (python3.11, perl5.36.0,
// vim.basic), and so is a program that resolves to one by a link.
constexpr const char* FAMILLES_NON_SURES[] = {
    // Shells.
    "sh", "ash", "dash", "bash", "rbash", "zsh", "rzsh", "ksh", "rksh", "mksh", "pdksh", "lksh", "oksh", "csh",
    "tcsh", "fish", "yash", "posh", "busybox", "toybox", "elvish", "xonsh", "pwsh", "scsh",
    // Interpreters, and programs that run commands from their text.
    "python", "pypy", "jython", "ipython", "perl", "ruby", "irb", "jruby", "node", "nodejs", "deno", "bun", "php",
    "php-cgi", "lua", "luajit", "texlua", "tclsh", "wish", "expect", "guile", "racket", "rscript", "julia", "ocaml",
    "java", "jshell", "groovy", "scala", "escript", "erl", "elixir", "iex", "runghc", "ghci", "awk", "gawk", "mawk",
    "nawk", "original-awk", "sed", "gsed", "ed", "red", "ex", "vi", "vim", "nvim", "emacs", "m4", "gdb", "gdbtui",
    "make", "gmake", "dc", "sqlite3", "lli", "clang-repl", "jrunscript", "jdb", "jexec", "rexx", "regina", "pdb",
    "cpan", "prove", "instantfpc", "qml", "qmljs", "qmlscene", "runhaskell", "cmake", "ctest", "npm", "npx",
    "corepack",
    // Database clients with a shell escape.
    "mysql", "mariadb", "psql",
    // Programs that run another.
    "env", "xargs", "eval", "exec", "source", ".", "command", "builtin", "nice", "nohup", "timeout", "stdbuf",
    "setsid", "chrt", "ionice", "taskset", "flock", "sudo", "su", "doas", "runuser", "pkexec", "chroot", "unshare",
    "nsenter", "setpriv", "prlimit", "time", "strace", "ltrace", "valgrind", "watch", "script", "parallel", "find",
    "fakeroot", "systemd-run", "run-parts", "at", "batch", "ssh", "socat", "tmux", "screen", "firejail", "bwrap",
    "eatmydata", "unbuffer", "rlwrap", "faketime", "setarch", "numactl", "cpulimit", "xvfb-run", "dbus-run-session",
    "start-stop-daemon", "ld.so", "capsh", "choom", "uclampset", "runcon", "sg", "newgrp", "ssh-agent", "ccache",
    "heaptrack", "memusage", "sotruss", "perf", "systemd-cat", "systemd-inhibit", "systemd-socket-activate",
    "scriptlive", "msgexec", "pamexec", "run-mailcap", "see", "bear", "intercept-build", "scan-build",
    "pg_virtualenv", "logsave", "dpkg-architecture", "chpst", "envdir", "envuidgid", "setuidgid", "softlimit",
    "setlock", "daemonize", "dtach", "abduco", "chronic", "ifne", "pee", "lckdo", "vipe", "zrun", "torsocks",
    "torify", "proxychains", "catchsegv", "with-lock-ex", "dbus-launch", "xinit", "startx", "systemd-nspawn",
    "machinectl", "docker", "podman", "xdg-open", "sensible-editor", "sensible-pager", "sensible-browser", "editor",
    "pager", "man", "less", "more",
    // Programs that run the code or the commands of the file they read:
    // documentation that imports a module, builds, packages, compilers.
    "pydoc", "ninja", "samu", "meson", "scons", "rake", "bmake", "pmake", "ant", "mvn", "gradle", "bazel", "cargo",
    "go", "gem", "bundle", "pip", "composer", "yarn", "pnpm", "dpkg", "apt", "apt-get", "rpm", "gcc", "g++", "cc",
    "c++", "clang", "clang++", "tcc", "gnuplot", "octave", "lldb"};

// Build variants Debian gives such programs (vim.basic, sh.distrib,
// valgrind.bin...).
constexpr const char* VARIANTES[] = {".basic", ".tiny", ".nox", ".gtk", ".gtk3", ".athena", ".motif", ".distrib",
                                     ".static", "-static", ".bin"};

std::string minuscules(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// A program's name (no folder) of the families above: the name, or the
// name followed by a version ("3.11", "-5.2", "93") or a build variant. A
// program of the system's (named bare, or in its folders) is one by any
// suffix after '-' or '_' too: the system names its variants so
// (fakeroot-tcp, fakeroot-sysv); an operator's own script elsewhere may be
// named make-archive.sh.
bool nom_non_sur(std::string_view nom, bool systeme) {
  const std::string n = minuscules(nom);
  for (const std::string_view f : FAMILLES_NON_SURES) {
    if (n.compare(0, f.size(), f) != 0) continue;
    const std::string_view reste = std::string_view(n).substr(f.size());
    if (reste.empty() || std::isdigit(static_cast<unsigned char>(reste[0]))) return true;
    if (systeme && reste.size() > 1 && (reste[0] == '-' || reste[0] == '_')) return true;
    if (reste.size() > 1 && (reste[0] == '.' || reste[0] == '-' || reste[0] == '_') &&
        std::isdigit(static_cast<unsigned char>(reste[1])))
      return true;
    for (const std::string_view v : VARIANTES)
      if (reste == v) return true;
  }
  return false;
}

// The system's folders of programs (a Debian PATH).
constexpr const char* DOSSIERS_SYSTEME[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin",
                                            "/bin"};

// The files of the system's folders whose names are of the families: by
// device and inode, so that a hard link, or a symbolic link found by
// another name, is known too. Read once; again after the setting changes.
struct Identites {
  std::mutex verrou;
  bool lues = false;
  std::set<std::pair<dev_t, ino_t>> fichiers;
};
Identites& identites() {
  static Identites i;
  return i;
}

bool identite_non_sure(const struct stat& st) {
  Identites& i = identites();
  std::lock_guard<std::mutex> garde(i.verrou);
  if (!i.lues) {
    for (const char* d : DOSSIERS_SYSTEME) {
      DIR* rep = opendir(d);
      if (rep == nullptr) continue;
      while (const dirent* e = readdir(rep)) {
        if (!nom_non_sur(e->d_name, true)) continue;
        struct stat f;
        if (stat((std::string(d) + "/" + e->d_name).c_str(), &f) == 0 && S_ISREG(f.st_mode))
          i.fichiers.emplace(f.st_dev, f.st_ino);
      }
      closedir(rep);
    }
    i.lues = true;
  }
  return i.fichiers.count({st.st_dev, st.st_ino}) != 0;
}


// Reserved words that only group commands (if, while...) and those of
// constructs a value line never holds.
constexpr const char* MOTS_GROUPE[] = {"if", "then", "else", "elif", "fi", "while", "until", "do", "done", "!"};
constexpr const char* MOTS_REFUSES[] = {"for", "case", "esac", "in", "select", "function", "[[", "]]",
                                        "{", "}", "time", "coproc"};

// A value stands in a word as this character (never in a command text: a
// value's own bytes never reach the text the shell parses).
constexpr char MARQUE = '\x01';

struct MotLu {
  std::string texte;         // quotes and backslashes taken out, each value as MARQUE (an empty one: nothing)
  std::vector<size_t> valeurs;  // the values in it, in order (0-based), empty ones too
  bool cite = false;         // some of it was quoted
  size_t nu = 0;             // length of its text before any quote or expansion
  bool crochet = false;      // a bare '[' (a pattern once a ']' follows)
  bool litteral = true;      // no expansion other than values, no pattern, no '~'
  int expansions = 0;        // how many of those
  bool pwd = false;          // begins with "$PWD" (one of the expansions)
  bool redirection = false;  // a redirection's target
};

struct Refus {
  const char* cle = nullptr;
  std::string sujet;
  bool operator!() const { return cle == nullptr; }
};

std::string_view base_du_nom(std::string_view mot) {
  const size_t barre = mot.rfind('/');
  return barre == std::string_view::npos ? mot : mot.substr(barre + 1);
}

// The system's folders of programs (a Debian PATH): a program of the
// built-in list is the one found there, and a PATH the line sets names
// only them.
bool dossier_systeme(std::string_view d) {
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  for (const std::string_view s : DOSSIERS_SYSTEME)
    if (d == s) return true;
  return false;
}

// A file that is one of the families: by its name once links are
// followed, or as the same file as one of them.
bool fichier_non_sur(const std::string& chemin) {
  struct stat st;
  if (stat(chemin.c_str(), &st) != 0) return false;
  if (char* r = realpath(chemin.c_str(), nullptr)) {
    const std::string reel(r);
    std::free(r);
    const size_t barre = reel.rfind('/');
    if (nom_non_sur(reel.substr(barre + 1), dossier_systeme(reel.substr(0, barre == 0 ? 1 : barre)))) return true;
  }
  return identite_non_sure(st);
}

bool path_systeme(std::string_view path) {
  size_t debut = 0;
  while (true) {
    const size_t fin = std::min(path.find(':', debut), path.size());
    if (!dossier_systeme(path.substr(debut, fin - debut))) return false;
    if (fin == path.size()) return true;
    debut = fin + 1;
  }
}

// A program word naming a system program: bare (found through PATH) or
// under a system folder.
bool programme_systeme(std::string_view mot) {
  const size_t barre = mot.rfind('/');
  return barre == std::string_view::npos || dossier_systeme(mot.substr(0, barre == 0 ? 1 : barre));
}

// Commands both shells run themselves, whatever PATH holds, that take
// their arguments as data.
constexpr const char* COMMANDES_DES_COQUILLES[] = {"echo", "printf", "test", "[", ":", "true", "false"};

// Every command dash or bash runs itself, named bare, whatever PATH or the
// setting says. Those not above may run or evaluate what they are given (a
// trap, an arithmetic, an array's subscript in a name, a word list, an
// alias, a file to read), or change the shell: never run on a line holding
// a value (cd is judged apart).
constexpr const char* COMMANDES_INTERNES[] = {
    ".",         ":",      "[",        "alias",   "bg",      "bind",     "break",  "builtin", "caller", "cd",
    "chdir",     "command", "compgen", "complete", "compopt", "continue", "declare", "dirs",   "disown", "echo",
    "enable",    "eval",   "exec",     "exit",    "export",  "false",    "fc",     "fg",      "getopts", "hash",
    "help",      "history", "jobs",    "kill",    "let",     "local",    "logout", "mapfile", "popd",   "printf",
    "pushd",     "pwd",    "read",     "readarray", "readonly", "return", "set",    "shift",   "shopt",  "source",
    "suspend",   "test",   "times",    "trap",    "true",    "type",     "typeset", "ulimit", "umask",  "unalias",
    "unset",     "wait"};

bool commande_interne_non_sure(std::string_view mot) {
  return std::find(std::begin(COMMANDES_INTERNES), std::end(COMMANDES_INTERNES), mot) != std::end(COMMANDES_INTERNES) &&
         std::find(std::begin(COMMANDES_DES_COQUILLES), std::end(COMMANDES_DES_COQUILLES), mot) ==
             std::end(COMMANDES_DES_COQUILLES);
}

// Where the service's PATH (the command's) finds a bare name, as the shell
// and execvp find it. A folder that is not absolute (".", an empty entry)
// is the one the command runs in, which the line may change: what it holds
// there is not known.
enum class Trouve { Systeme, Ailleurs, Relatif, Absent };
Trouve cherche_dans_path(std::string_view nom) {
  const char* p = std::getenv("PATH");
  for (std::string_view reste = p ? p : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";;) {
    const size_t fin = std::min(reste.find(':'), reste.size());
    const std::string dossier(reste.substr(0, fin));
    if (dossier.empty() || dossier[0] != '/') return Trouve::Relatif;
    const std::string chemin = dossier + "/" + std::string(nom);
    struct stat st;
    if (::stat(chemin.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(chemin.c_str(), X_OK) == 0)
      return dossier_systeme(dossier) ? Trouve::Systeme : Trouve::Ailleurs;
    if (fin == reste.size()) return Trouve::Absent;
    reste.remove_prefix(fin + 1);
  }
}

// A program of the built-in list or a shell the line names: under a system
// folder, or bare and found there first through the PATH the command gets
// (the service's: another file of that name in a folder before them would
// be the one that runs). lance: run by env, nice, timeout or nohup, which
// look a shell's own command up in PATH too.
bool programme_du_systeme(std::string_view mot, bool lance) {
  if (mot.find('/') != std::string_view::npos) return programme_systeme(mot);
  if (!lance)
    for (const std::string_view c : COMMANDES_DES_COQUILLES)
      if (mot == c) return true;
  return cherche_dans_path(mot) == Trouve::Systeme;
}

// A path under a folder of the line ("." the one it starts in).
std::string joint(const std::string& dossier, const std::string& chemin) {
  if (chemin.empty() || chemin[0] == '/' || dossier == ".") return chemin;
  return dossier + (dossier.back() == '/' ? "" : "/") + chemin;
}

// A program word that is, or resolves to, one of the families: its own
// name, the file it names (from each folder the line may be in), or for a
// bare name each file of that name in the service's PATH and the system's
// folders.
bool programme_non_sur(std::string_view mot, const std::vector<std::string>& dossiers) {
  const std::string m(mot);
  if (nom_non_sur(base_du_nom(m), programme_systeme(m))) return true;
  if (m.find('/') != std::string::npos) {
    for (const std::string& d : dossiers)
      if (fichier_non_sur(joint(d, m))) return true;
    return false;
  }
  std::vector<std::string> path;
  const char* p = std::getenv("PATH");
  for (std::string_view reste = p ? p : "";;) {
    const size_t fin = std::min(reste.find(':'), reste.size());
    path.emplace_back(reste.substr(0, fin).empty() ? "." : reste.substr(0, fin));
    if (fin == reste.size()) break;
    reste.remove_prefix(fin + 1);
  }
  for (const char* d : DOSSIERS_SYSTEME) path.emplace_back(d);
  for (const std::string& d : path)
    if (fichier_non_sur(joint(d, m))) return true;
  return false;
}

// The value numbers written "${HUB_VALEUR_n}" in the text: n from 1.
bool lit_reference(std::string_view t, size_t& i, size_t nombre, size_t& n) {
  const std::string debut = std::string("${") + PREFIXE_VALEUR;
  if (t.substr(i, debut.size()) != debut) return false;
  size_t j = i + debut.size();
  size_t v = 0;
  const size_t chiffres = j;
  while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j])) && j - chiffres < 6) v = v * 10 + (t[j++] - '0');
  if (j == chiffres || j >= t.size() || t[j] != '}' || v == 0 || v > nombre) return false;
  n = v - 1;
  i = j + 1;
  return true;
}

bool nom_variable(char c, bool premier) {
  return c == '_' || std::isalpha(static_cast<unsigned char>(c)) || (!premier && std::isdigit(static_cast<unsigned char>(c)));
}

// Reads a command line as both dash and bash read it, for the few forms a
// line holding values may have; anything else is a refusal.
class Juge {
 public:
  Juge(std::string_view texte, const std::vector<std::string>& valeurs, const std::vector<bool>& chemins)
      : t_(texte), valeurs_(valeurs), chemins_(chemins) {}

  Refus juge() {
    while (!refus_ && i_ < t_.size()) pas();
    if (!refus_) fin_commande();
    return refus_;
  }

 private:
  void refuse(const char* cle, std::string sujet) {
    if (!refus_) refus_ = Refus{cle, std::move(sujet)};
  }
  // Where a value stands in a shown word.
  struct Place {
    size_t debut, fin, valeur;
  };
  // A word as the line shows it: its values written in (and where).
  std::string montre(const MotLu& m, std::vector<Place>* places = nullptr) const {
    std::string r;
    size_t n = 0;
    for (const char c : m.texte) {
      if (c != MARQUE) {
        r += c;
        continue;
      }
      while (n < m.valeurs.size() && valeurs_[m.valeurs[n]].empty()) ++n;
      if (n >= m.valeurs.size()) continue;
      if (places) places->push_back({r.size(), r.size() + valeurs_[m.valeurs[n]].size(), m.valeurs[n]});
      r += valeurs_[m.valeurs[n++]];
    }
    return r;
  }
  void construction(std::string sujet) { refuse("Err_Cmd_ConstructionNonSure", std::move(sujet)); }

  void fin_mot() {
    if (!en_mot_) return;
    en_mot_ = false;
    mot_.redirection = redirection_;
    if (redirection_) {
      redirection_ = false;
      // The target of a redirection: only a file name the engine made and
      // checked may come from a value there.
      for (const size_t v : mot_.valeurs)
        if (!chemins_[v]) construction("> " + valeurs_[v]);
    }
    mots_.push_back(std::move(mot_));
    mot_ = MotLu{};
  }

  void fin_commande() {
    fin_mot();
    if (redirection_) construction("> ?");
    redirection_ = false;
    if (!refus_) juge_commande(mots_, 0);
    mots_.clear();
  }

  // A '$' read at i_ (quoted: inside "..."): a value, or another variable
  // ($NAME, ${NAME}); anything else is refused.
  void dollar(bool guillemets) {
    size_t n = 0;
    if (lit_reference(t_, i_, valeurs_.size(), n)) {
      // An empty value stands bare: it gives nothing, as no text would.
      if (!guillemets && !valeurs_[n].empty())
        construction("${" + std::string(PREFIXE_VALEUR) + std::to_string(n + 1) + "}");
      ajoute_valeur(n);
      return;
    }
    size_t j = i_ + 1;
    // The last status, the shell's process, the number of arguments: digits.
    if (j < t_.size() && std::string_view("?$#").find(t_[j]) != std::string_view::npos) {
      i_ = j + 1;
      en_mot_ = true;
      non_litteral();
      return;
    }
    const bool accolade = j < t_.size() && t_[j] == '{';
    if (accolade) ++j;
    const size_t debut = j;
    while (j < t_.size() && nom_variable(t_[j], j == debut)) ++j;
    const std::string_view nom = t_.substr(debut, j - debut);
    if (nom.empty() || (accolade && (j >= t_.size() || t_[j] != '}')) ||
        nom.substr(0, std::strlen(PREFIXE_VALEUR)) == PREFIXE_VALEUR) {
      construction(std::string(t_.substr(i_, std::min<size_t>(j + 1, t_.size()) - i_)));
      return;
    }
    // Another variable's value is the configuration's: data, perhaps empty.
    // "$PWD" beginning a word is the folder the line is in.
    if (nom == "PWD" && guillemets && mot_.texte.empty() && mot_.valeurs.empty() && mot_.expansions == 0)
      mot_.pwd = true;
    i_ = accolade ? j + 1 : j;
    en_mot_ = true;
    non_litteral();
  }

  void non_litteral() {
    mot_.litteral = false;
    ++mot_.expansions;
  }

  void ajoute_valeur(size_t n) {
    en_mot_ = true;
    // The environment carries text up to a zero byte: such a value would
    // reach the program cut.
    if (valeurs_[n].find('\0') != std::string::npos) refuse("Err_Cmd_ValeurNul", valeurs_[n].substr(0, valeurs_[n].find('\0')));
    // A value that would begin an argument with '-' is an option to the
    // program (a variable before it may be empty).
    if (mot_.texte.empty() && valeurs_[n][0] == '-') refuse("Err_Cmd_ValeurOption", valeurs_[n]);
    if (!valeurs_[n].empty()) mot_.texte += MARQUE;
    mot_.valeurs.push_back(n);
  }

  void pas() {
    const char c = t_[i_];
    if (c == ' ' || c == '\t') {
      fin_mot();
      ++i_;
    } else if (c == '\n' || c == ';') {
      if (c == ';' && i_ + 1 < t_.size() && t_[i_ + 1] == ';') return construction(";;");
      fin_commande();
      ++i_;
    } else if (c == '&' || c == '|') {
      const char d = i_ + 1 < t_.size() ? t_[i_ + 1] : '\0';
      if (c == '&' && d == '>') return construction("&>");
      if (c == '|' && d == '&') return construction("|&");
      fin_commande();
      i_ += d == c ? 2 : 1;
    } else if (c == '<' || c == '>') {
      redirige(c);
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '`') {
      construction(std::string(1, c));
    } else if (c == '#' && !en_mot_) {
      // A comment runs to the line's end; a value never stands in one.
      const size_t fin = std::min(t_.find('\n', i_), t_.size());
      if (t_.substr(i_, fin - i_).find(std::string("${") + PREFIXE_VALEUR) != std::string_view::npos)
        construction("#");
      i_ = fin;
    } else if (c == '\'') {
      const size_t fin = t_.find('\'', i_ + 1);
      if (fin == std::string_view::npos) return construction("'");
      const std::string_view dedans = t_.substr(i_ + 1, fin - i_ - 1);
      // A value's reference there would be text: the line was misread.
      if (dedans.find(PREFIXE_VALEUR) != std::string_view::npos) return construction("'" + std::string(dedans) + "'");
      en_mot_ = mot_.cite = true;
      mot_.texte += dedans;
      i_ = fin + 1;
    } else if (c == '"') {
      guillemets();
    } else if (c == '\\') {
      if (i_ + 1 >= t_.size()) return construction("\\");
      if (t_[i_ + 1] != '\n') {
        en_mot_ = mot_.cite = true;
        mot_.texte += t_[i_ + 1];
      }
      i_ += 2;
    } else if (c == '$') {
      dollar(false);
    } else {
      // A pattern, or '~' (at a word's start, or after '=' or ':' of a word
      // bash takes for an assignment), is expanded.
      if (c == '*' || c == '?' || (c == ']' && mot_.crochet) || c == '~') non_litteral();
      if (c == '[') mot_.crochet = true;
      if (mot_.nu == mot_.texte.size() && !mot_.cite && (mot_.litteral || mot_.texte.empty())) ++mot_.nu;
      en_mot_ = true;
      mot_.texte += c;
      ++i_;
    }
  }

  void guillemets() {
    en_mot_ = mot_.cite = true;
    ++i_;
    while (!refus_) {
      if (i_ >= t_.size()) return construction("\"");
      const char c = t_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && i_ + 1 < t_.size() && std::string_view("$`\"\\\n").find(t_[i_ + 1]) != std::string_view::npos) {
        if (t_[i_ + 1] != '\n') mot_.texte += t_[i_ + 1];
        i_ += 2;
      } else if (c == '$') {
        dollar(true);
      } else if (c == '`') {
        construction("`");
      } else {
        mot_.texte += c;
        ++i_;
      }
    }
  }

  void redirige(char c) {
    // A number just before it is the descriptor, no word of the command.
    if (en_mot_ && !mot_.cite && mot_.valeurs.empty() && !mot_.texte.empty() &&
        std::all_of(mot_.texte.begin(), mot_.texte.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); })) {
      mot_ = MotLu{};
      en_mot_ = false;
    }
    fin_mot();
    if (redirection_) return construction(std::string(1, c));
    const char d = i_ + 1 < t_.size() ? t_[i_ + 1] : '\0';
    if (c == '<' && d == '<') return construction("<<");
    if (d == '(') return construction(std::string{c, d});
    i_ += 1;
    if (d == '&') {
      // To a descriptor only.
      ++i_;
      const size_t debut = i_;
      while (i_ < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[i_])) || t_[i_] == '-')) ++i_;
      if (i_ == debut || (i_ < t_.size() && std::string_view(" \t\n;&|").find(t_[i_]) == std::string_view::npos))
        construction(std::string{c, d});
      return;
    }
    if ((c == '>' && (d == '>' || d == '|')) || (c == '<' && d == '>')) ++i_;
    redirection_ = true;
  }

  static bool parmi(std::string_view nom, const char* const* liste, size_t n) {
    for (size_t k = 0; k < n; ++k)
      if (nom == liste[k]) return true;
    return false;
  }

  // PATH=...: only the system's folders, or the programs judged here are
  // not the ones that run.
  bool path_sur(const MotLu& m) {
    if (m.texte.compare(0, 5, "PATH=") != 0) return true;
    if (m.litteral && path_systeme(std::string_view(m.texte).substr(5))) return true;
    refuse("Err_Cmd_PathNonSur", m.texte);
    return false;
  }

  static const ProgrammeSur* programme_sur(std::string_view mot, bool lance) {
    if (!programme_du_systeme(mot, lance)) return nullptr;
    const std::string_view nom = base_du_nom(mot);
    for (const ProgrammeSur& p : PROGRAMMES_SURS)
      if (nom == p.nom) return &p;
    return nullptr;
  }

  // A name stands for the program found through PATH (bare, or in a
  // system folder), never for a file of that name elsewhere (one the line
  // may have written, one of a relative PATH folder); a path for that file.
  // A relative path names that file only from the folder the line starts
  // in.
  bool vouche(std::string_view mot, bool chemin_seulement) const {
    const bool ici = !dossier_inconnu_ && dossiers_.size() == 1 && dossiers_[0] == ".";
    for (const std::string& e : programmes_operateur()) {
      if (e.find('/') != std::string::npos ? mot == e && (e[0] == '/' || ici)
                                           : (!chemin_seulement && programme_systeme(mot) && base_du_nom(mot) == e &&
                                              (mot.find('/') != std::string_view::npos ||
                                               cherche_dans_path(mot) != Trouve::Relatif)))
        return true;
    }
    return false;
  }

  // NAME=..., the name and '=' bare.
  static bool affectation(const MotLu& m) {
    const size_t egal = m.texte.find('=');
    if (egal == std::string::npos || egal == 0 || egal >= m.nu) return false;
    for (size_t k = 0; k < egal; ++k)
      if (!nom_variable(m.texte[k], k == 0)) return false;
    return true;
  }

  // An assignment of the line, never of a value; PATH only to the
  // system's folders; CDPATH changes where a cd goes.
  bool affectation_sure(const MotLu& m) {
    if (!m.valeurs.empty()) {
      construction(m.texte.substr(0, m.texte.find('=') + 1));
      return false;
    }
    if (m.texte.compare(0, 7, "CDPATH=") == 0) cdpath_ = true;
    if (m.texte.compare(0, 4, "PWD=") == 0) pwd_change_ = true;
    return path_sur(m);
  }

  // The simple command mots[debut...], as a program sees its words.
  void juge_commande(std::vector<MotLu>& mots, size_t debut) {
    std::vector<const MotLu*> args;
    for (size_t k = debut; k < mots.size(); ++k)
      if (!mots[k].redirection) args.push_back(&mots[k]);
    size_t k = 0;
    // Reserved words that group commands are no program.
    while (k < args.size() && !args[k]->cite && parmi(args[k]->texte, MOTS_GROUPE, std::size(MOTS_GROUPE))) {
      if (args[k]->texte == "while" || args[k]->texte == "until") {
        // A cd in a loop moves again at each turn.
        if (cd_) return construction("cd");
        boucle_ = true;
      }
      ++k;
    }
    if (k < args.size() && !args[k]->cite && parmi(args[k]->texte, MOTS_REFUSES, std::size(MOTS_REFUSES)))
      return construction(args[k]->texte);
    // Assignments before the program: never of a value.
    while (k < args.size() && affectation(*args[k])) {
      if (!affectation_sure(*args[k])) return;
      ++k;
    }
    if (k < args.size()) juge_programme(args, k, false);
  }

  // lance: run by a program that runs another (a file, never a builtin of
  // the shell).
  void juge_programme(const std::vector<const MotLu*>& args, size_t k, bool lance) {
    const MotLu& prog = *args[k];
    if (!prog.valeurs.empty() || !prog.litteral) return construction(montre(prog));
    // An assignment word that the shell would have taken as one is no program.
    if (prog.texte.empty()) return refuse("Err_Cmd_ProgrammeNonSur", "\"\"");
    if (!lance && prog.texte == "cd") return juge_cd(args, k);
    // The shell's own commands, as the shell runs them: whatever the
    // setting says.
    if (!lance && commande_interne_non_sure(prog.texte)) return refuse("Err_Cmd_ProgrammeNonSur", prog.texte);
    // The built-in list first: its programs, those that run another too,
    // are judged by what they do, whatever the setting says.
    if (const ProgrammeSur* p = programme_sur(prog.texte, lance)) return juge_sur(*p, args, k);
    // A shell or an interpreter given a vouched script, no option.
    if (parmi(base_du_nom(prog.texte), INTERPRETES, std::size(INTERPRETES)) &&
        programme_du_systeme(prog.texte, lance) &&
        k + 1 < args.size() && args[k + 1]->valeurs.empty() && args[k + 1]->litteral &&
        vouche(args[k + 1]->texte, true)) {
      if (programme_non_sur(args[k + 1]->texte, dossiers_)) return refuse("Err_Cmd_ProgrammeNonSur", args[k + 1]->texte);
      return options_du_programme(args, k + 2, prog.texte);
    }
    // Vouched for, unless it is (or leads to) a shell, an interpreter or a
    // program that runs another.
    if (vouche(prog.texte, false) && !programme_non_sur(prog.texte, dossiers_))
      return options_du_programme(args, k + 1, prog.texte);
    refuse("Err_Cmd_ProgrammeNonSur", prog.texte);
  }

  // cd: the shell's own, given no value; the folders the line may be in
  // after it are the ones before (it may fail) and where it goes.
  void juge_cd(const std::vector<const MotLu*>& args, size_t k) {
    for (size_t j = k + 1; j < args.size(); ++j)
      if (!args[j]->valeurs.empty()) return refuse("Err_Cmd_ArgumentNonSur", "cd " + montre(*args[j]));
    if (boucle_) return construction("cd");
    cd_ = true;
    size_t j = k + 1;
    for (; j < args.size(); ++j) {
      const std::string& t = args[j]->texte;
      if (t == "--") {
        ++j;
        break;
      }
      if (t.size() < 2 || t[0] != '-' || t.find_first_not_of("LPe@", 1) != std::string::npos) break;
    }
    // No folder (HOME), "-" (OLDPWD), another option, a pattern or a
    // variable: a folder the line does not show.
    if (j >= args.size() || !args[j]->litteral || args[j]->texte.empty() || args[j]->texte[0] == '-') {
      dossier_inconnu_ = true;
      return;
    }
    const std::string& cible = args[j]->texte;
    std::vector<std::string> cibles{cible};
    // CDPATH is searched for a name that does not begin with '/', "." or "..".
    const bool cherche = cible[0] != '/' && cible != "." && cible != ".." && cible.compare(0, 2, "./") != 0 &&
                         cible.compare(0, 3, "../") != 0;
    const char* cdpath = std::getenv("CDPATH");
    if (cherche && cdpath_) {
      dossier_inconnu_ = true;
      return;
    }
    if (cherche && cdpath != nullptr) {
      for (std::string_view reste = cdpath;;) {
        const size_t fin = std::min(reste.find(':'), reste.size());
        cibles.push_back(joint(reste.substr(0, fin).empty() ? "." : std::string(reste.substr(0, fin)), cible));
        if (fin == reste.size()) break;
        reste.remove_prefix(fin + 1);
      }
    }
    std::vector<std::string> nouveaux = dossiers_;
    for (const std::string& d : dossiers_)
      for (const std::string& c : cibles) {
        // cd -L reads ".." by the text, cd -P (and the system) through links.
        const std::string physique = joint(d, c);
        const std::string logique = std::filesystem::path(physique).lexically_normal().string();
        for (const std::string& n : {physique, logique})
          if (!n.empty() && std::find(nouveaux.begin(), nouveaux.end(), n) == nouveaux.end()) nouveaux.push_back(n);
      }
    dossiers_ = std::move(nouveaux);
    if (dossiers_.size() > 64) dossier_inconnu_ = true;
  }

  // A program of the built-in list.
  void juge_sur(const ProgrammeSur& p, const std::vector<const MotLu*>& args, size_t k) {
    const std::string& programme = args[k]->texte;
    switch (p.regle) {
      case Regle::Libre:
        if (std::string_view(p.sans_valeur) == "*")
          for (size_t j = k + 1; j < args.size(); ++j)
            if (!args[j]->valeurs.empty()) return refuse("Err_Cmd_ArgumentNonSur", programme + " " + montre(*args[j]));
        // echo's options stand first.
        for (size_t j = k + 1; j < args.size() && !refus_; ++j) {
          const std::string& t = args[j]->texte;
          if (t.size() < 2 || t[0] != '-') break;
          if (t.find_first_not_of(p.courtes, 1) != std::string::npos) refuse("Err_Cmd_OptionNonSure", programme + " " + t);
        }
        return;
      case Regle::Test:
        // An operator is never -v or -R, nor chosen by a value.
        for (size_t j = k + 1; j < args.size(); ++j) {
          const std::string& t = args[j]->texte;
          if (t == "-v" || t == "-R" || (!t.empty() && t[0] == '-' && !args[j]->valeurs.empty()))
            return refuse("Err_Cmd_OptionNonSure", programme + " " + montre(*args[j]));
        }
        // The operand of a file test names a file.
        for (size_t j = k + 1; j < args.size() && !refus_; ++j) {
          const bool fichier = (j > k + 1 && (test_fichier(args[j - 1]->texte, false) ||
                                              test_fichier(args[j - 1]->texte, true))) ||
                               (j + 1 < args.size() && test_fichier(args[j + 1]->texte, true));
          if (fichier) noms_de_fichier(*args[j], programme, 0);
        }
        return;
      case Regle::Format: {
        size_t j = k + 1;
        if (j < args.size() && args[j]->texte == "--") ++j;
        if (j < args.size() && !args[j]->texte.empty() && args[j]->texte[0] == '-')
          return refuse("Err_Cmd_OptionNonSure", programme + " " + args[j]->texte);
        if (j < args.size() && !args[j]->valeurs.empty()) return construction(programme + " " + montre(*args[j]));
        // A width or precision '*' takes an argument as a number: never a
        // value's (nor a format the line does not show).
        if (j < args.size() && (!args[j]->litteral || args[j]->texte.find('*') != std::string::npos))
          for (size_t a = j + 1; a < args.size(); ++a)
            if (!args[a]->valeurs.empty()) return refuse("Err_Cmd_ArgumentNonSur", programme + " " + args[j]->texte);
        return;
      }
      case Regle::Fichiers: {
        // Each word as the program reads it: a name from its start, and
        // for an option's argument in the word also from where that
        // starts (read both ways: an option after an operand is one only
        // while getopt permutes).
        Lecture lu;
        options(p, args, k, &lu);
        for (size_t j = k + 1; j < args.size() && !refus_; ++j) {
          noms_de_fichier(*args[j], programme, 0);
          if (!refus_ && lu.origines[j] != std::string::npos) noms_de_fichier(*args[j], programme, lu.origines[j]);
        }
        if (!refus_ && std::string_view(p.nom) == "chmod") mode_chmod(args, k);
        if (!refus_ && (std::string_view(p.nom) == "cp" || std::string_view(p.nom) == "mv")) {
          const bool recursif = std::string_view(p.nom) == "cp" && copie_recursive(p, args, k);
          destination(args, lu, false, programme, recursif);
          destination(args, lu, true, programme, recursif);
        }
        return;
      }
      case Regle::Donnees:
      case Regle::Lanceur:
        options(p, args, k, nullptr);
        return;
    }
  }

  // A word naming a file as the line shows it, with its values; a leading
  // "$PWD" (then nothing, or a '/') is the folder the line is in, ".".
  // false: the word holds another expansion, or a pattern.
  bool chemin_montre(const MotLu& m, std::string& vu, std::vector<Place>* places) const {
    vu = montre(m, places);
    if (m.litteral) return true;
    if (!m.pwd || m.expansions != 1 || pwd_change_ || (!vu.empty() && vu[0] != '/')) return false;
    vu.insert(0, ".");
    if (places)
      for (Place& p : *places) {
        ++p.debut;
        ++p.fin;
      }
    return true;
  }

  // A value in a word that names a file is one name (the common check): no
  // separator, "." or "..", control character. The word, from the value's
  // part of the path to its end, stays inside the folder the word writes
  // before it (where the line may be: a cd, env -C), symbolic links
  // followed; a word the shell expands (a pattern, '~', another variable)
  // or a folder the line does not show reaches names nobody checked.
  // origine: where the name starts in the word (after an option and its
  // "=").
  void noms_de_fichier(const MotLu& m, const std::string& programme, size_t origine) {
    std::vector<Place> places;
    std::string vu;
    const bool lisible = chemin_montre(m, vu, &places);
    bool dehors = false;
    for (const size_t v : m.valeurs) {
      if (chemins_[v]) continue;
      if (!FIC_nom_simple(valeurs_[v])) return refuse("Err_Cmd_ValeurChemin", programme + " " + montre(m));
      dehors = true;
    }
    if (!dehors) return;
    if (!lisible || dossier_inconnu_) return refuse("Err_Cmd_ValeurNonLitterale", programme + " " + montre(m));
    if (m.pwd) origine = 0;
    for (const Place& p : places) {
      if (chemins_[p.valeur] || p.debut < origine) continue;
      size_t barre = p.debut == origine ? std::string::npos : vu.rfind('/', p.debut - 1);
      if (barre != std::string::npos && barre < origine) barre = std::string::npos;
      const size_t debut = barre == std::string::npos ? origine : barre + 1;
      const std::string dossier =
          barre == std::string::npos ? "." : barre == origine ? "/" : vu.substr(origine, barre - origine);
      // The value's part and the parts after it; ".." there would leave it.
      std::string relatif;
      for (size_t d = debut; d <= vu.size();) {
        const size_t f = std::min(vu.find('/', d), vu.size());
        const std::string partie = vu.substr(d, f - d);
        if (partie == "..") return refuse("Err_Cmd_ValeurChemin", programme + " " + montre(m));
        if (!partie.empty() && partie != ".") relatif += (relatif.empty() ? "" : "/") + partie;
        d = f + 1;
      }
      for (const std::string& ici : dossiers_) {
        std::string chemin;
        const int r = FIC_chemin_dans(joint(ici, dossier), relatif, true, chemin);
        if (r == FIC_CHEMIN_LIEN) return refuse("Err_Cmd_ValeurLien", programme + " " + montre(m));
        if (r != FIC_CHEMIN_ACCEPTE) return refuse("Err_Cmd_ValeurChemin", programme + " " + montre(m));
      }
      // The first value's walk covers what follows it.
      return;
    }
  }

  // test's operators that read a file: unary, or binary (-nt...).
  static bool test_fichier(std::string_view t, bool binaire) {
    constexpr std::string_view unaires = "abcdefgGhkLNOprsSuwx";
    if (binaire) return t == "-ef" || t == "-nt" || t == "-ot";
    return t.size() == 2 && t[0] == '-' && unaires.find(t[1]) != std::string_view::npos;
  }

  // chmod: the mode (its first operand, unless an option gives the mode or
  // --reference a file's) is no data.
  void mode_chmod(const std::vector<const MotLu*>& args, size_t k) {
    bool options = true;
    for (size_t j = k + 1; j < args.size(); ++j) {
      const std::string& t = args[j]->texte;
      if (options && t == "--") {
        options = false;
        continue;
      }
      if (options && t.size() > 1 && t[0] == '-') {
        if (t.compare(0, 11, "--reference") == 0) return;
        if (t[1] != '-' && t.find_first_of("rwxXst", 1) != std::string::npos) return;
        continue;
      }
      if (!args[j]->valeurs.empty()) refuse("Err_Cmd_ArgumentNonSur", "chmod " + montre(*args[j]));
      return;
    }
  }

  // A program judged as a whole (vouched for): a value never makes the
  // name of one of its options ("-${V}", "--${V}", "-o${V}"); it may stand
  // after a '=' the line wrote ("--output=${V}").
  void options_du_programme(const std::vector<const MotLu*>& args, size_t debut, const std::string& programme) {
    for (size_t j = debut; j < args.size(); ++j) {
      const std::string& t = args[j]->texte;
      if (t.size() > 1 && t[0] == '-' && t.find(MARQUE) < t.find('='))
        return refuse("Err_Cmd_ValeurOption", programme + " " + montre(*args[j]));
    }
  }

  // A long option's name in a list "a|b=|": *sans when it is there without
  // an argument, *avec with one (both: the argument is optional).
  static bool longue(std::string_view liste, std::string_view nom, bool* sans = nullptr, bool* avec = nullptr) {
    bool trouve = false;
    size_t debut = 0;
    while (debut < liste.size()) {
      const size_t fin = std::min(liste.find('|', debut), liste.size());
      std::string_view n = liste.substr(debut, fin - debut);
      const bool a = !n.empty() && n.back() == '=';
      if (a) n.remove_suffix(1);
      if (n == nom) {
        trouve = true;
        if (a && avec) *avec = true;
        if (!a && sans) *sans = true;
      }
      debut = fin + 1;
    }
    return trouve;
  }

  static bool sans_valeur(const ProgrammeSur& p, std::string_view option) {
    if (std::string_view(p.sans_valeur) == "*") return true;
    return longue(p.sans_valeur, option);
  }

  // How a program of files reads its words.
  struct Lecture {
    std::vector<size_t> origines;  // each word: where an option's argument written in it starts (npos: none)
    std::vector<size_t> operandes;  // the operands, options read anywhere (getopt permutes)
    size_t premier = std::string::npos;  // the first operand: where POSIXLY_CORRECT stops the options
    size_t cible = std::string::npos;    // the word of -t, --target-directory
    size_t cible_debut = 0;              // where its folder starts in it
    bool sans_cible = false;             // -T, --no-target-directory
    bool avant_premier = true;           // ... both given before the first operand
  };

  // cp -r, -R, -a (also where an option's argument may stand: a doubt
  // looks further).
  static bool copie_recursive(const ProgrammeSur& p, const std::vector<const MotLu*>& args, size_t k) {
    for (size_t j = k + 1; j < args.size(); ++j) {
      const std::string& t = args[j]->texte;
      if (t == "--recursive" || t == "--archive") return true;
      if (t.size() < 2 || t[0] != '-' || t[1] == '-') continue;
      for (size_t l = 1; l < t.size() && !std::strchr(p.courtes_argument, t[l]); ++l)
        if (t[l] == 'r' || t[l] == 'R' || t[l] == 'a') return true;
    }
    return false;
  }

  // A folder copied where one of its name stands merges into it: each of
  // its files lands under that folder's links. They lead nowhere outside
  // base (a folder too full to look at is a doubt).
  static bool liens_dedans(const std::string& base, const std::string& relatif) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path cible = relatif.empty() ? fs::path(base) : fs::path(base) / relatif;
    if (!fs::is_directory(fs::status(cible, ec))) return true;
    const fs::path base_reelle = fs::canonical(base, ec);
    if (ec) return false;
    const fs::path racine = fs::canonical(cible, ec);
    if (ec) return false;
    size_t vus = 0;
    for (fs::recursive_directory_iterator it(racine, ec), fin; !ec && it != fin; it.increment(ec)) {
      if (++vus > 10000) return false;
      if (!it->is_symlink(ec)) continue;
      const std::string rel = it->path().lexically_relative(base_reelle).string();
      std::string chemin;
      if (rel.empty() || rel.compare(0, 2, "..") == 0 ||
          FIC_chemin_dans(base_reelle.string(), rel, true, chemin) != FIC_CHEMIN_ACCEPTE)
        return false;
    }
    return !ec;
  }

  // cp, mv: each operand but the destination lands in the destination
  // folder under its last part (its whole path with --parents): there too
  // the name stays inside, links followed; a recursive copy's files under
  // the folder it lands in too. posix: the options stop at the first
  // operand, as under POSIXLY_CORRECT.
  void destination(const std::vector<const MotLu*>& args, const Lecture& lu, bool posix, const std::string& programme,
                   bool recursif) {
    std::vector<size_t> operandes = lu.operandes;
    if (posix) {
      operandes.clear();
      for (size_t j = lu.premier; j < args.size(); ++j) operandes.push_back(j);
    }
    const bool avant = !posix || lu.avant_premier;
    // -T: the destination is the one operand written after the source, and
    // a folder copied lands in it.
    const bool sans_cible = lu.sans_cible && avant;
    if (sans_cible && !recursif) return;
    size_t cible = lu.cible, debut = lu.cible_debut;
    if (sans_cible || cible == std::string::npos || !avant) {
      if (operandes.size() < 2) return;
      cible = operandes.back();
      debut = 0;
      operandes.pop_back();
    }
    const bool parents = std::any_of(args.begin(), args.end(), [](const MotLu* m) { return m->texte == "--parents"; });
    std::string dossier;
    const bool lisible = chemin_montre(*args[cible], dossier, nullptr);
    if (!args[cible]->pwd) dossier = dossier.substr(debut);
    auto dehors = [&](const MotLu& m) {
      return std::any_of(m.valeurs.begin(), m.valeurs.end(), [&](size_t v) { return !chemins_[v]; });
    };
    for (const size_t j : operandes) {
      const MotLu& m = *args[j];
      if (!dehors(m) && !dehors(*args[cible])) continue;
      std::string source;
      if (!lisible || !chemin_montre(m, source, nullptr) || dossier_inconnu_)
        return refuse("Err_Cmd_ValeurNonLitterale", programme + " " + montre(m) + " " + montre(*args[cible]));
      while (source.size() > 1 && source.back() == '/') source.pop_back();
      std::string relatif;
      for (size_t d = parents ? 0 : source.rfind('/') + 1; d <= source.size();) {
        const size_t f = std::min(source.find('/', d), source.size());
        const std::string partie = source.substr(d, f - d);
        if (partie == "..") return refuse("Err_Cmd_ValeurChemin", programme + " " + source);
        if (!partie.empty() && partie != ".") relatif += (relatif.empty() ? "" : "/") + partie;
        d = f + 1;
      }
      if (sans_cible) relatif.clear();
      if (relatif.empty() && !recursif) continue;
      for (const std::string& ici : dossiers_) {
        const std::string base = joint(ici, dossier.empty() ? "." : dossier);
        std::string chemin;
        const int r = relatif.empty() ? FIC_CHEMIN_ACCEPTE : FIC_chemin_dans(base, relatif, true, chemin);
        if (r == FIC_CHEMIN_LIEN || (r == FIC_CHEMIN_ACCEPTE && recursif && !liens_dedans(base, relatif)))
          return refuse("Err_Cmd_ValeurLien", programme + " " + montre(m) + " " + montre(*args[cible]));
        if (r != FIC_CHEMIN_ACCEPTE) return refuse("Err_Cmd_ValeurChemin", programme + " " + source);
      }
    }
  }

  // Options in getopt's way: anywhere (a program that runs another: up to
  // its program), each one from the program's list; lu (a program of
  // files): how it reads each word.
  void options(const ProgrammeSur& p, const std::vector<const MotLu*>& args, size_t k, Lecture* lu) {
    const std::string& nom = args[k]->texte;
    const bool lanceur = p.regle == Regle::Lanceur;
    if (lu) lu->origines.assign(args.size(), std::string::npos);
    // env -C, --chdir: the folder its program runs in.
    std::optional<std::string> chdir;
    bool chdir_litteral = true;
    auto option_valeur = [&](std::string_view option, const MotLu* argument, bool attache, size_t j, size_t debut) {
      // A value may never be the option itself.
      if (argument == nullptr) return refuse("Err_Cmd_OptionNonSure", nom + " " + std::string(option));
      const bool valeur = attache ? argument->texte.find(MARQUE, debut) != std::string::npos : !argument->valeurs.empty();
      if (valeur && sans_valeur(p, option)) refuse("Err_Cmd_OptionNonSure", nom + " " + std::string(option));
      if (lu && attache) lu->origines[j] = debut;
      if (lu && (option == "t" || option == "target-directory")) {
        lu->cible = j;
        lu->cible_debut = debut;
        lu->avant_premier = lu->avant_premier && lu->premier == std::string::npos;
      }
      if (std::string_view(p.nom) == "env" && (option == "C" || option == "chdir")) {
        chdir = argument->texte.substr(debut);
        chdir_litteral = argument->litteral;
      }
    };
    size_t j = k + 1;
    bool duree = std::string_view(p.nom) == "timeout";
    for (; j < args.size() && !refus_; ++j) {
      const MotLu& m = *args[j];
      const std::string& t = m.texte;
      const bool est_option = t.size() > 1 && t[0] == '-';
      if (t == "--") {
        ++j;
        break;
      }
      if (!est_option) {
        if (lanceur) break;
        if (lu) {
          lu->operandes.push_back(j);
          if (lu->premier == std::string::npos) lu->premier = j;
        }
        continue;
      }
      if (lu && (t == "--no-target-directory" || (t[1] != '-' && t.find('T') != std::string::npos &&
                                                   t.find_first_of(p.courtes_argument) > t.find('T')))) {
        lu->sans_cible = true;
        lu->avant_premier = lu->avant_premier && lu->premier == std::string::npos;
      }
      if (t[1] == '-') {
        const size_t egal = t.find('=');
        const std::string_view n = std::string_view(t).substr(2, egal == std::string::npos ? std::string::npos : egal - 2);
        bool sans = false, avec = false;
        if (n.find(MARQUE) != std::string_view::npos || !longue(p.longues, n, &sans, &avec) ||
            (!avec && egal != std::string::npos))
          return refuse("Err_Cmd_OptionNonSure", nom + " --" + std::string(n));
        if (egal != std::string::npos) {
          option_valeur(n, &m, true, j, egal + 1);
        } else if (!sans) {
          // "--name value" for an option whose argument is not optional.
          option_valeur(n, j + 1 < args.size() ? args[j + 1] : nullptr, false, j + 1, 0);
          ++j;
        }
        continue;
      }
      // A cluster: an option that takes an argument takes the rest of the
      // word, or else the next word.
      for (size_t l = 1; l < t.size(); ++l) {
        const char o = t[l];
        if (o != MARQUE && std::strchr(p.courtes_argument, o)) {
          const std::string_view lettre(&t[l], 1);
          if (l + 1 < t.size()) {
            option_valeur(lettre, &m, true, j, l + 1);
          } else {
            option_valeur(lettre, j + 1 < args.size() ? args[j + 1] : nullptr, false, j + 1, 0);
            ++j;
          }
          break;
        }
        if (o == MARQUE || !std::strchr(p.courtes, o)) {
          refuse("Err_Cmd_OptionNonSure", nom + " -" + (o == MARQUE ? std::string("?") : std::string(1, o)));
          break;
        }
      }
    }
    if (lu)
      for (; j < args.size(); ++j) {
        lu->operandes.push_back(j);
        if (lu->premier == std::string::npos) lu->premier = j;
      }
    if (!lanceur || !!refus_) return;
    // env: the assignments it makes, never of a value (it reads any word
    // with '=' before its program as one).
    if (p.nom == std::string_view("env"))
      for (; j < args.size() && args[j]->texte.find('=') != std::string::npos; ++j) {
        if (!args[j]->valeurs.empty()) return construction(nom + " " + montre(*args[j]));
        if (!affectation_sure(*args[j])) return;
      }
    if (duree && j < args.size()) {
      if (!args[j]->valeurs.empty()) return construction(nom + " " + montre(*args[j]));
      ++j;
    }
    if (j >= args.size()) return;
    if (!chdir) return juge_programme(args, j, true);
    // Its program's names are in that folder.
    const std::vector<std::string> avant = dossiers_;
    const bool inconnu = dossier_inconnu_;
    if (!chdir_litteral || chdir->empty()) dossier_inconnu_ = true;
    for (std::string& d : dossiers_) d = joint(d, *chdir);
    juge_programme(args, j, true);
    dossiers_ = avant;
    dossier_inconnu_ = inconnu;
  }

  std::string_view t_;
  const std::vector<std::string>& valeurs_;
  const std::vector<bool>& chemins_;
  size_t i_ = 0;
  Refus refus_;
  std::vector<MotLu> mots_;
  MotLu mot_;
  bool en_mot_ = false;
  bool redirection_ = false;
  // Where the line may be: the folder it starts in ("."), and each one a
  // cd may have taken it to; or somewhere it does not show.
  std::vector<std::string> dossiers_{"."};
  bool dossier_inconnu_ = false;
  bool cd_ = false;      // a cd was read
  bool boucle_ = false;  // a while or until was read
  bool cdpath_ = false;  // the line sets CDPATH
  bool pwd_change_ = false;  // the line sets PWD
};

}  // namespace

void LigneCommande::ajoute_texte(std::string_view texte) {
  affichage_.append(texte);
  for (const char c : texte) {
    texte_ += c;
    if (script_) {
      // A quote opens a parameter only at its start; it closes at the same quote.
      const bool debut = texte_.size() == 1 || texte_[texte_.size() - 2] == ' ';
      if (ctx_ == Contexte::Dehors && debut && c == '"') ctx_ = Contexte::Guillemets;
      else if (ctx_ == Contexte::Dehors && debut && c == '\'') ctx_ = Contexte::Apostrophes;
      else if ((ctx_ == Contexte::Guillemets && c == '"') || (ctx_ == Contexte::Apostrophes && c == '\''))
        ctx_ = Contexte::Dehors;
      continue;
    }
    caractere_commande(c);
  }
}

bool LigneCommande::dans_mot() const {
  const Cadre& h = pile_.back();
  switch (h.ctx) {
    case Contexte::Dehors:
    case Contexte::Substitution:
    case Contexte::Accents:
      return true;
    case Contexte::Apostrophes:
    case Contexte::Guillemets:
      return h.dans_mot;
    default:
      return false;
  }
}

// A character of the current word.
void LigneCommande::caractere_mot(char c) {
  Mot& m = cmd_.mot;
  m.present = true;
  // "$name": the name is no text of the word.
  if (nom_dollar_ != 0) {
    const bool nom = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    if (nom_dollar_ == 1 && !nom) {
      nom_dollar_ = 0;
      if (std::string_view("@*#?-$!").find(c) != std::string_view::npos) return;
    } else if (nom) {
      nom_dollar_ = 2;
      return;
    } else {
      nom_dollar_ = 0;
    }
  }
  m.texte += c;
}

void LigneCommande::fin_mot() {
  nom_dollar_ = 0;
  Mot& m = cmd_.mot;
  if (!m.present) return;
  m.redirection = m.redirection || cmd_.redirection;
  cmd_.redirection = false;
  cmd_.mots.push_back(std::move(m));
  cmd_.mot = Mot{};
}

void LigneCommande::fin_commande() {
  fin_mot();
  esperluette_ = false;
  if (cmd_.mots.empty()) {
    cmd_ = Commande{};
    return;
  }
  const std::string& premier = cmd_.mots.front().texte;
  if (premier == "esac") motifs_ = false;
  else if (en_tete_de_case()) motifs_ = true;
  cmd_ = Commande{};
}

// "case word in": the patterns follow.
bool LigneCommande::en_tete_de_case() const {
  return cmd_.mots.size() == 3 && cmd_.mots[0].texte == "case" && cmd_.mots[2].texte == "in";
}

// $( ) or ` `: a command of its own, inside the word around.
void LigneCommande::ouvre_commande(Contexte ctx) {
  cmd_.mot.present = true;
  cmd_.mot.litteral = false;
  Cadre c{ctx};
  c.englobante.push_back(std::move(cmd_));
  cmd_ = Commande{};
  pile_.push_back(std::move(c));
}

void LigneCommande::ferme_commande() {
  fin_commande();
  if (!pile_.back().englobante.empty()) cmd_ = std::move(pile_.back().englobante.front());
  pile_.pop_back();
}

// The line as if it ended here: every command still open is ended.
void LigneCommande::termine() {
  fin_commande();
  while (pile_.size() > 1) {
    if (!pile_.back().englobante.empty()) {
      cmd_ = std::move(pile_.back().englobante.front());
      fin_commande();
    }
    pile_.pop_back();
  }
}

void LigneCommande::caractere_commande(char c) {
  if (pile_.back().ctx == Contexte::Document) {
    const DocumentAttendu& d = documents_.front();
    if (c == '\n') {
      echappe_ = false;
      std::string l = ligne_document_;
      if (d.tabulations) l.erase(0, l.find_first_not_of('\t') == std::string::npos ? l.size() : l.find_first_not_of('\t'));
      ligne_document_.clear();
      if (l == d.fin) {
        pile_.pop_back();
        documents_.erase(documents_.begin());
        document_expansion_ = false;
        if (!documents_.empty()) pile_.push_back(Cadre{Contexte::Document});
      }
    } else {
      ligne_document_ += c;
      if (!d.cite && !echappe_ && (c == '$' || c == '`')) document_expansion_ = true;
      echappe_ = !d.cite && !echappe_ && c == '\\';
    }
    return;
  }
  // "&>" redirects; any other '&' ends the command.
  if (esperluette_) {
    esperluette_ = false;
    if (c == '>') {
      fin_mot();
      cmd_.redirection = true;
      return;
    }
    fin_commande();
  }
  const bool point_virgule = point_virgule_;
  point_virgule_ = false;
  if (echappe_) {
    echappe_ = false;  // an escaped character changes nothing
    if (c != '\n' && dans_mot()) caractere_mot(c);
    return;
  }
  if (delimiteur_ != 0) {
    const bool separateur = std::string_view(" \t\n;&|<>()").find(c) != std::string_view::npos;
    if (delimiteur_ == 1 && c == '-' && !lu_.tabulations && lu_.fin.empty()) {
      lu_.tabulations = true;
      return;
    }
    if (delimiteur_ == 1 && (c == ' ' || c == '\t')) return;
    if (!separateur) {
      if (c == '\'' || c == '"' || c == '\\') lu_.cite = true;
      else lu_.fin += c;
      delimiteur_ = 2;
      return;
    }
    documents_.push_back(lu_);
    delimiteur_ = 0;
  }
  switch (haut()) {
    case Contexte::Apostrophes:
      if (c == '\'') pile_.pop_back();
      else if (dans_mot()) caractere_mot(c);
      return;
    case Contexte::Commentaire:
      if (c == '\n') {
        pile_.pop_back();
        if (!documents_.empty()) pile_.push_back(Cadre{Contexte::Document});
      }
      return;
    default:
      break;
  }
  const bool dollar = dollar_;
  const bool dollar_parenthese = dollar_parenthese_;
  const bool chevron = chevron_;
  const bool redirige = redirige_;
  dollar_ = dollar_parenthese_ = chevron_ = redirige_ = false;
  if (dollar_parenthese && c == '(') {
    // "$((": arithmetic, part of the word around.
    Cadre& h = pile_.back();
    if (!h.englobante.empty()) cmd_ = std::move(h.englobante.front());
    h.englobante.clear();
    h.ctx = Contexte::Arithmetique;
    h.parentheses = 2;
    h.debut = texte_.size();
    return;
  }
  if (c == '\\') {
    echappe_ = true;
    return;
  }
  const Contexte ctx = haut();
  if (ctx != Contexte::Accolade && ctx != Contexte::Arithmetique) {
    if (dollar && c == '(') {
      nom_dollar_ = 0;
      ouvre_commande(Contexte::Substitution);
      dollar_parenthese_ = true;
      return;
    }
    if (dollar && c == '{') {
      nom_dollar_ = 0;
      Cadre a{Contexte::Accolade, texte_.size()};
      a.guillemets = ctx == Contexte::Guillemets;
      pile_.push_back(std::move(a));
      return;
    }
    if (c == '$') {
      dollar_ = true;
      cmd_.mot.present = true;
      cmd_.mot.litteral = false;
      nom_dollar_ = 1;
      return;
    }
    if (c == '`') {
      nom_dollar_ = 0;
      if (ctx == Contexte::Accents) ferme_commande();
      else ouvre_commande(Contexte::Accents);
      return;
    }
  }
  switch (ctx) {
    case Contexte::Guillemets:
      if (c == '"') {
        nom_dollar_ = 0;
        pile_.pop_back();
      } else if (pile_.back().dans_mot) {
        caractere_mot(c);
      }
      return;
    case Contexte::Accolade: {
      const bool guillemets = pile_.back().guillemets;
      if (c == '}') {
        pile_.pop_back();
      } else if (!guillemets && (c == '\'' || c == '"')) {
        // Bare: its word's quotes are quotes.
        Cadre q{c == '\'' ? Contexte::Apostrophes : Contexte::Guillemets};
        q.dans_mot = false;
        pile_.push_back(std::move(q));
      }
      return;
    }
    case Contexte::Arithmetique: {
      Cadre& h = pile_.back();
      if (c == '(') {
        ++h.parentheses;
      } else if (c == ')' && --h.parentheses == 0) {
        pile_.pop_back();
      }
      return;
    }
    default:
      break;
  }
  // Bare words.
  if (c == '\'' || c == '"') {
    // Quoted text is part of the word, even when nothing else is.
    cmd_.mot.present = true;
    nom_dollar_ = 0;
    pile_.push_back(Cadre{c == '\'' ? Contexte::Apostrophes : Contexte::Guillemets});
  } else if (c == '#' && !cmd_.mot.present &&
             (texte_.size() == 1 ||
              std::string_view(" \t\n;&|()<>`").find(texte_[texte_.size() - 2]) != std::string_view::npos)) {
    pile_.push_back(Cadre{Contexte::Commentaire});
  } else if (std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos) {
    if (c == '<' || c == '>') {
      // A descriptor's number before it is no word of the command.
      const Mot& m = cmd_.mot;
      if (m.present && m.litteral && !m.valeur && !m.texte.empty() &&
          std::all_of(m.texte.begin(), m.texte.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); }))
        cmd_.mot.redirection = true;
      fin_mot();
      cmd_.redirection = true;
      redirige_ = true;
      if (chevron && c == '<') {
        delimiteur_ = 1;
        lu_ = DocumentAttendu{};
        cmd_.redirection = false;
      } else {
        chevron_ = c == '<';
      }
      return;
    }
    if (c == '&' && redirige) {
      cmd_.redirection = true;  // ">&2", "<&0"
      return;
    }
    if (c == ' ' || c == '\t') {
      fin_mot();
      return;
    }
    if (c == '&') {
      fin_mot();
      esperluette_ = true;
      return;
    }
    if (c == ';' && point_virgule) motifs_ = true;  // ";;": patterns follow
    if (c == '(' || c == ')') {
      fin_mot();
      // case: a pattern's parentheses are no subshell, and the patterns no
      // command.
      const bool esac = !cmd_.mots.empty() && cmd_.mots.front().texte == "esac";
      const bool entete = cmd_.mots.size() >= 3 && cmd_.mots[0].texte == "case" && cmd_.mots[2].texte == "in";
      if ((c == '(' && (en_tete_de_case() || (motifs_ && cmd_.mots.empty()))) ||
          (c == ')' && ((motifs_ && !esac) || entete))) {
        cmd_ = Commande{};
        motifs_ = c == '(';
        return;
      }
    }
    if (c == ')' && ctx == Contexte::Substitution && pile_.back().parentheses == 0) {
      ferme_commande();
      return;
    }
    fin_commande();
    if (c == ';') point_virgule_ = true;
    if (c == '(') {
      if (ctx == Contexte::Substitution) ++pile_.back().parentheses;
    } else if (c == ')' && ctx == Contexte::Substitution) {
      --pile_.back().parentheses;
    } else if (c == '\n' && !documents_.empty()) {
      pile_.push_back(Cadre{Contexte::Document});
    }
  } else {
    if (c == '*' || c == '?' || c == '[' || c == '{' || c == '~') cmd_.mot.litteral = false;
    caractere_mot(c);
  }
}

// ${ } that reads its text as arithmetic or as a name (${x:n}, ${a[i]},
// ${!x}), or whose text holds expansions not followed here.
bool LigneCommande::accolade_calculee(const Cadre& cadre) const {
  const std::string_view t = std::string_view(texte_).substr(cadre.debut);
  if (t.empty() || t[0] == '!' || t[0] == '#') return true;
  size_t i = 0;
  if (std::string_view("@*?-$!0123456789").find(t[0]) != std::string_view::npos) {
    i = 1;
  } else {
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
  }
  if (i == 0 || i == t.size()) return true;
  if (t[i] == ':') {
    if (i + 1 >= t.size() || std::string_view("-=?+").find(t[i + 1]) == std::string_view::npos) return true;
  } else if (std::string_view("-=?+#%/^,").find(t[i]) == std::string_view::npos) {
    return true;
  }
  return t.find_first_of("$`[", i) != std::string_view::npos;
}

bool LigneCommande::valeur_commande(std::string_view valeur) {
  if (esperluette_) {
    esperluette_ = false;
    fin_commande();
  }
  point_virgule_ = false;
  if (delimiteur_ != 0) return false;  // a value never chooses where a here-document ends
  const Contexte ctx = haut();
  const bool mot = ctx != Contexte::Document && ctx != Contexte::Commentaire;
  // Arithmetic, or a ${ } read as a name or arithmetic, around the value.
  for (const Cadre& c : pile_)
    if (c.ctx == Contexte::Arithmetique || (c.ctx == Contexte::Accolade && accolade_calculee(c))) return false;

  const std::string nom = PREFIXE_VALEUR + std::to_string(environnement_.size() + 1);
  const std::string reference = "${" + nom + "}";
  // An empty value is written bare: it gives what no text gives (no word
  // of its own, nothing in one), and the line still shows where it stands.
  const std::string entre_guillemets = valeur.empty() ? reference : "\"" + reference + "\"";
  // A backslash of the configuration just before the value: with one more
  // it stands for itself and leaves the reference whole.
  const std::string barre = echappe_ ? "\\" : "";
  switch (ctx) {
    case Contexte::Dehors:
    case Contexte::Substitution:
    case Contexte::Commentaire:
      texte_ += barre + entre_guillemets;
      break;
    case Contexte::Apostrophes:
      texte_ += "'" + entre_guillemets + "'";
      break;
    case Contexte::Guillemets:
      texte_ += barre + reference;
      break;
    case Contexte::Accents:
      if (echappe_) return false;
      texte_ += entre_guillemets;
      break;
    case Contexte::Accolade:
      // Inside "${x:-...}" the quotes around make it one word.
      texte_ += barre + (pile_.back().guillemets ? reference : entre_guillemets);
      break;
    case Contexte::Arithmetique:
      return false;
    case Contexte::Document: {
      // A quoted delimiter: the body is never expanded.
      if (documents_.front().cite) return false;
      // $( ) or $(( )) in the body are not followed here.
      if (document_expansion_) return false;
      texte_ += barre + reference;
      ligne_document_ += barre + reference;
      break;
    }
  }
  if (mot) {
    Mot& m = cmd_.mot;
    nom_dollar_ = 0;
    m.present = m.valeur = true;
    m.texte += '_';
  }
  environnement_.push_back(nom + "=" + std::string(valeur));
  valeurs_.emplace_back(valeur);
  return true;
}

bool LigneCommande::ajoute_valeur(std::string_view valeur, bool chemin) {
  if (valeur.empty() && (script_ || chemin)) return true;
  if (script_) {
    const bool debut = texte_.empty() || texte_.back() == ' ';
    std::string ecrit;
    bool ok = true;
    if (ctx_ == Contexte::Guillemets) {
      ok = valeur.find('"') == std::string_view::npos;
      ecrit = valeur;
    } else if (ctx_ == Contexte::Apostrophes) {
      ok = valeur.find('\'') == std::string_view::npos;
      ecrit = valeur;
    } else if (valeur.find(' ') == std::string_view::npos &&
               (!debut || (valeur[0] != '"' && valeur[0] != '\''))) {
      ecrit = valeur;
    } else if (!debut) {
      ok = false;  // a blank would split the parameter it stands in
    } else if (valeur.find('"') == std::string_view::npos) {
      ecrit = "\"" + std::string(valeur) + "\"";
    } else if (valeur.find('\'') == std::string_view::npos) {
      ecrit = "'" + std::string(valeur) + "'";
    } else {
      ok = false;
    }
    if (!ok) {
      refusee_ = true;
      return false;
    }
    texte_ += ecrit;
    affichage_ += ecrit;
    return true;
  }
  affichage_.append(valeur);
  const bool ok = valeur_commande(valeur);
  if (ok) chemins_.push_back(chemin);
  echappe_ = false;
  dollar_ = dollar_parenthese_ = chevron_ = redirige_ = false;
  if (!ok) refusee_ = true;
  return ok;
}

LigneCommande::Motif LigneCommande::motif() const {
  if (refusee_) return Motif{"Err_Cmd_PlaceValeur", {}};
  if (script_ || valeurs_.empty()) return {};
  Refus r = Juge(texte_, valeurs_, chemins_).juge();
  return Motif{r.cle, std::move(r.sujet)};
}

bool LigneCommande::refusee() const { return motif().cle != nullptr; }

std::vector<std::string> fixe_programmes_surs(std::string_view liste) {
  std::vector<std::string>& surs = programmes_operateur();
  std::vector<std::string> ecartes;
  surs.clear();
  {
    // Programs may have been installed since: read their identities again.
    std::lock_guard<std::mutex> garde(identites().verrou);
    identites().lues = false;
    identites().fichiers.clear();
  }
  size_t debut = 0;
  while (debut <= liste.size()) {
    const size_t fin = std::min(liste.find(';', debut), liste.size());
    std::string_view e = liste.substr(debut, fin - debut);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t' || e.back() == '\r')) e.remove_suffix(1);
    debut = fin + 1;
    if (e.empty()) continue;
    // A shell or an interpreter would run any text it is given; a program
    // that runs another is judged by what it runs; a shell's own command
    // never is the program of that name.
    if (programme_non_sur(e, {"."}) || commande_interne_non_sure(e))
      ecartes.emplace_back(e);
    else
      surs.emplace_back(e);
  }
  return ecartes;
}

std::string macro_valeur(std::string_view valeur) {
  std::string r = "#{";
  r += MACRO_VALEUR;
  for (const char c : valeur) {
    switch (c) {
      case '%': r += "%25"; break;
      case '#': r += "%23"; break;
      case '{': r += "%7B"; break;
      case '}': r += "%7D"; break;
      default: r += c;
    }
  }
  return r + "}";
}

bool lit_macro_valeur(std::string_view nom, std::string& valeur) {
  if (nom.substr(0, MACRO_VALEUR.size()) != MACRO_VALEUR) return false;
  nom.remove_prefix(MACRO_VALEUR.size());
  std::string v;
  for (size_t i = 0; i < nom.size(); ++i) {
    if (nom[i] != '%') {
      v += nom[i];
      continue;
    }
    const std::string_view code = nom.substr(i + 1, 2);
    if (code == "25") v += '%';
    else if (code == "23") v += '#';
    else if (code == "7B") v += '{';
    else if (code == "7D") v += '}';
    else return false;
    i += 2;
  }
  valeur = std::move(v);
  return true;
}

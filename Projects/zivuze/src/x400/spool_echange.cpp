#include "spool_echange.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "config.h"
#include "horodate.h"
#include "processus.h"
#include "service.h"
#include "vavivov.h"

namespace {

const char* const MODULE = "spool_echange";

// Classes and attribute indexes the wrapping uses.
constexpr uint16_t C_ERROR = 0x0100, C_CNX = 0x0101, C_PSTUDATA = 0x0200, C_USERINFO = 0x0201,
                   C_ROBINDDESCMS = 0x0202, C_ROINVOKE = 0x0204, C_RORESULT = 0x0205, C_SUBMRES = 0x040D,
                   C_FETCHRES = 0x0505, C_LISTRES = 0x0507, C_ALERTARG = 0x0513;
enum { CNX_APPID, CNX_JOBID, CNX_PROTOCOL, CNX_PSAP, CNX_SSAP, CNX_TSAP, CNX_NSAP, CNX_NETADD, CNX_FACI,
       CNX_PHONENUM, CNX_NUI, CNX_PORTNUM, CNX_SERVERNAME, CNX_GENTLEDIS, CNX_WAITCON };
enum { ERR_INVOKEID, ERR_VALEUR };
constexpr int PST_CTXID = 1, PST_ROIV = 2, PST_RORS = 3, PST_ROER = 4, PST_RORJ = 5;
enum { UI_TRSX, UI_CXID, UI_DESCA, UI_DESCO, UI_DESCB };
enum { BD_BIND, BD_RES, BD_ERR };
constexpr int IV_ID = 0, IV_OP = 1, IV_ARG = 2;
constexpr int RS_ID = 0, RS_OP = 1, RS_ARG = 2;

// The connection record at the head of a bind's data file.
constexpr size_t TAILLE_CNX = 308;

struct Etat {
  std::string programme, ini, requete, reponse, repertoire, fiche;
  std::string prefixe;  // of the data and answer files' names
  int spooler = 0;  // process id of the spooler child started last
  parametres_p7 parametres;
  spool_sessions sessions;
  int32_t compteur_liaison = 0;
  int32_t tache = 0, liaison = 0;  // of the last request
  int delai_poignee = 100;
};

Etat& etat() {
  static Etat e;
  return e;
}

std::string coupe(const std::string& v, size_t n) { return v.size() > n ? v.substr(0, n) : v; }

bool existe(const std::string& chemin) {
  struct stat st {};
  return ::stat(chemin.c_str(), &st) == 0;
}

void supprime(const std::string& chemin) {
  if (!chemin.empty()) ::unlink(chemin.c_str());
}

// Written under a temporary name and renamed, so that the spooler never
// reads half a line. Whatever stands at the temporary name (a link
// included) is replaced, never written through.
bool ecrit_atomique(const std::string& chemin, const std::string& contenu) {
  std::string tmp = chemin + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, contenu.data(), contenu.size()) == static_cast<ssize_t>(contenu.size());
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), chemin.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Characters the shell would interpret inside double quotes.
bool sur_dans_guillemets(const std::string& v) { return v.find_first_of("\"$`\\\n\r") == std::string::npos; }

// The answer's file name: relative names lie in the working directory.
std::string chemin_reponse(const std::string& nom) {
  const Etat& e = etat();
  if (nom.empty() || nom[0] == '/' || e.repertoire.empty()) return nom;
  return e.repertoire + "/" + nom;
}

// A data file's name for the spooler, which works in the same directory:
// relative to it, as the spooler names what it receives, since it takes
// names of 101 characters at most.
std::string nom_pour_spooler(const std::string& chemin) {
  const Etat& e = etat();
  const std::string dossier = e.repertoire + "/";
  if (e.repertoire.empty() || chemin.compare(0, dossier.size(), dossier) != 0) return chemin;
  return chemin.substr(dossier.size());
}

bool enfant_vivant() { return CMD_etat() == 1; }

// ---------------------------------------------------------------- run record

// The record of the spooler just started: its process group (the shell
// that runs it leads it) and its request file, which names this session
// alone. Written under a temporary name and renamed.
void ecrit_fiche(pid_t groupe) {
  const Etat& e = etat();
  if (e.fiche.empty()) return;
  if (!ecrit_atomique(e.fiche, std::to_string(groupe) + "\n" + e.requete + "\n"))
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_FicheSpooler"), e.fiche.c_str());
}

void efface_fiche() {
  const Etat& e = etat();
  if (!e.fiche.empty()) ::unlink(e.fiche.c_str());
}

// Process group of a process (-1 when it is gone).
pid_t groupe_de(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string ligne;
  if (!std::getline(f, ligne)) return -1;
  // "pid (name) state ppid pgrp ...": the name may hold anything but ends
  // at the last parenthesis.
  const size_t p = ligne.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream champs(ligne.substr(p + 1));
  std::string etat_proc;
  long parent = 0, groupe = 0;
  if (!(champs >> etat_proc >> parent >> groupe)) return -1;
  // A zombie has ended already.
  if (etat_proc == "Z") return -1;
  return static_cast<pid_t>(groupe);
}

// True when the process's command line holds the marker.
bool ligne_contient(pid_t pid, const std::string& marque) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string ligne((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return !marque.empty() && ligne.find(marque) != std::string::npos;
}

// The recorded spooler's processes still running: members of the group
// whose command line names the recorded request file. Never this process.
std::vector<pid_t> processus_du_spooler(pid_t groupe, const std::string& marque) {
  std::vector<pid_t> r;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return r;
  while (const dirent* x = ::readdir(d)) {
    char* fin = nullptr;
    const long pid = std::strtol(x->d_name, &fin, 10);
    if (fin == x->d_name || *fin != '\0' || pid <= 1 || pid == ::getpid()) continue;
    if (groupe_de(static_cast<pid_t>(pid)) == groupe && ligne_contient(static_cast<pid_t>(pid), marque))
      r.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return r;
}

// True when the marker is a request file that the run of this record
// wrote: "<record less .pid>-<pid>-<n>.spi", in the record's folder.
bool requete_de_la_fiche(const std::string& fiche, const std::string& marque) {
  const std::string extension = ".pid", fin = ".spi";
  if (fiche.size() <= extension.size() || fiche.compare(fiche.size() - extension.size(), extension.size(), extension))
    return false;
  const std::string debut = fiche.substr(0, fiche.size() - extension.size()) + "-";
  if (marque.size() <= debut.size() + fin.size() || marque.compare(0, debut.size(), debut) ||
      marque.compare(marque.size() - fin.size(), fin.size(), fin))
    return false;
  const std::string milieu = marque.substr(debut.size(), marque.size() - debut.size() - fin.size());
  const size_t tiret = milieu.find('-');
  const auto chiffres = [](const std::string& v) {
    return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
  };
  return tiret != std::string::npos && chiffres(milieu.substr(0, tiret)) && chiffres(milieu.substr(tiret + 1));
}

bool attend_fin(pid_t groupe, const std::string& marque, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (processus_du_spooler(groupe, marque).empty()) return true;
    TPS_dort_ms(50);
  }
  return processus_du_spooler(groupe, marque).empty();
}

}  // namespace

int spool_termine_precedent(const std::string& fiche) {
  std::string groupe_texte, marque;
  {
    // Only a record this engine wrote: a file of its own user, not a link
    // (a link in its place is removed, another user's file left alone).
    const int fd = ::open(fiche.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) {
        log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_FicheRefusee"), fiche.c_str());
        ::unlink(fiche.c_str());
      }
      return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_FicheRefusee"), fiche.c_str());
      return 0;
    }
    char tampon[2048];
    const ssize_t n = ::read(fd, tampon, sizeof tampon);
    ::close(fd);
    std::istringstream f(std::string(tampon, n > 0 ? static_cast<size_t>(n) : 0));
    std::getline(f, groupe_texte);
    std::getline(f, marque);
  }
  char* fin = nullptr;
  const long g = std::strtol(groupe_texte.c_str(), &fin, 10);
  const pid_t groupe = static_cast<pid_t>(g);
  if (fin == groupe_texte.c_str() || g <= 1 || !requete_de_la_fiche(fiche, marque)) {
    ::unlink(fiche.c_str());
    return 0;
  }
  // Our own spooler, still running, is not a left-over.
  if (groupe == etat().spooler && CMD_pid() == groupe && enfant_vivant()) return 0;
  int tues = 0;
  // Bound to the ended engine, it ends by itself within moments; one that
  // is stuck (or stopped) is killed.
  if (!attend_fin(groupe, marque, 3000)) {
    for (pid_t pid : processus_du_spooler(groupe, marque)) {
      // The process is held by its descriptor before it is checked again,
      // so that the signal cannot reach another process that took its id.
      const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pfd < 0) continue;
      if (groupe_de(pid) == groupe && ligne_contient(pid, marque) &&
          ::syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0) == 0)
        ++tues;
      ::close(pfd);
    }
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_SpoolerPrecedent"), marque.c_str());
    if (!attend_fin(groupe, marque, 5000)) {
      // Still there: the record stays for the next start to try again.
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_SpoolerPrecedentReste"), marque.c_str());
      return tues;
    }
  }
  ::unlink(fiche.c_str());
  return tues;
}

void spool_fixe_parametres(const parametres_p7& p) { etat().parametres = p; }

int ecrit_ini_p7(const std::string& ini) {
  const parametres_p7& p = etat().parametres;
  const std::pair<const char*, std::pair<const std::string*, size_t>> lignes[] = {
      {"PORTSER", {&p.portser, 50}}, {"VITESSE", {&p.vitesse, 6}}, {"NBBITS", {nullptr, 0}},
      {"PARITE", {nullptr, 1}}, {"NBSTOP", {nullptr, 2}}, {"CTRLFLUX", {&p.ctrlflux, 1}},
      {"TESTDSR", {&p.testdsr, 1}}, {"COM1", {&p.com[0], 60}}, {"COM2", {&p.com[1], 60}},
      {"COM3", {&p.com[2], 60}}, {"COM4", {&p.com[3], 60}}, {"COM5", {&p.com[4], 60}},
      {"NUMERO", {&p.numero, 30}}, {"OKAPPEL", {&p.okappel, 30}}, {"NOKAPPEL", {&p.nokappel, 30}},
      {"TIMEOUTAPPEL", {&p.timeoutappel, 4}}, {"SET1", {&p.set1, 60}}, {"SET2", {&p.set2, 60}},
      {"PADTRANS", {&p.padtrans, 1}}, {"TMPENV", {&p.tmpenv, 4}}, {"MODEPAD", {&p.modepad, 1}},
      {"NUMEROX25", {&p.numerox25, 50}}, {"DONNEESX25", {&p.donneesx25, 50}}, {"NUI", {&p.nui, 50}},
      {"ADRESSEIP", {&p.adresseip, 255}}, {"PORTIP", {&p.portip, 5}}, {"CONNEXIONRAS", {&p.connexionras, 100}},
      {"NOMUTILRAS", {&p.nomutilras, 50}}, {"MOTPASSERAS", {&p.motpasseras, 50}}, {"PSAP", {&p.psap, 30}},
      {"SSAP", {&p.ssap, 30}}, {"TSAP", {&p.tsap, 30}}, {"NSAP", {&p.nsap, 30}},
      {"LOCALNSAP", {&p.localnsap, 31}}};
  static const char* const forces[] = {"8", "N", "1"};
  std::string texte = "[P7]\r\n";
  for (const auto& [cle, v] : lignes) {
    // A value cut at its width; CR and LF would start another key.
    std::string valeur = v.first == nullptr ? forces[v.second] : coupe(*v.first, v.second);
    for (char& c : valeur)
      if (c == '\r' || c == '\n') c = ' ';
    texte += std::string(cle) + "=" + valeur + "\r\n";
  }
  // The ini holds the remote-access password: readable by the owner only,
  // and never written through a link.
  int fd = ::open(ini.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, texte.data(), texte.size()) == static_cast<ssize_t>(texte.size());
  ok = (::close(fd) == 0) && ok;
  return ok ? 0 : -1;
}

void spool_initialise(const std::string& programme, const std::string& ini, const std::string& requete,
                      const std::string& reponse, const std::string& repertoire, const std::string& fiche,
                      const std::string& prefixe) {
  Etat& e = etat();
  e.fiche = fiche;
  e.prefixe = prefixe;
  e.programme = programme;
  e.ini = ini;
  e.requete = requete;
  e.reponse = reponse;
  e.repertoire = repertoire;
}

const std::string& spool_repertoire() { return etat().repertoire; }

void spool_arrete() {
  Etat& e = etat();
  // Only our spooler: the current child may be another command.
  if (e.spooler != 0 && CMD_pid() == e.spooler) {
    CMD_arrete();
    efface_fiche();
  }
  e.spooler = 0;
}

int spool_demande(int code, const std::string& fichier, int genre, int32_t tache, int liaison,
                  const std::string& texte, int delai) {
  Etat& e = etat();
  e.tache = tache;
  e.liaison = liaison;
  supprime(e.reponse);
  char ligne[512];
  std::snprintf(ligne, sizeof ligne, "[%d][%s][%s][%d][%ld][%d][%s]", code, "LIB_TOLVEK", fichier.c_str(), genre,
                static_cast<long>(tache), liaison, texte.c_str());
  if (code == SPOOL_OUVRE) {
    for (const std::string* v : {&e.programme, &e.ini, &e.requete, &e.reponse})
      if (v->empty() || !sur_dans_guillemets(*v)) {
        log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Spooler"), v->c_str());
        return 0;
      }
  }
  // Watched before the request goes: its answer cannot come unseen.
  spool_veille veille(e.reponse);
  if (!ecrit_atomique(e.requete, ligne)) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Requete"), e.requete.c_str());
    return -1;
  }
  if (code == SPOOL_OUVRE) {
    // A spooler of an earlier session that is still there ends first.
    if (e.spooler != 0 && CMD_pid() == e.spooler && enfant_vivant()) spool_arrete();
    std::string commande = "\"" + e.programme + "\" \"" + e.ini + "\" \"" + e.requete + "\" \"" + e.reponse + "\"";
    if (CMD_lance_lie(commande.c_str(), SPOOL_VARIABLE_TUBE) != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Spooler"), e.programme.c_str());
      supprime(e.requete);
      return 0;
    }
    e.spooler = CMD_pid();
    ecrit_fiche(e.spooler);
  }
  const int64_t limite = TPS_monotone_ms() + 1000LL * (delai > 0 ? delai : e.delai_poignee);
  for (;;) {
    // Woken as soon as the spooler has written its answer; the poll every
    // 0.2 s stays for when the folder cannot be watched.
    const bool ecrite = veille.attend(200);
    if (existe(e.reponse)) {
      if (ecrite) return 1;  // closed by the spooler: whole
      // Seen by the poll only: the spooler may still be writing it.
      TPS_dort_ms(300);
      if (existe(e.reponse)) return 1;
    }
    if (!enfant_vivant()) {
      efface_fiche();
      // It may have answered just before ending.
      if (existe(e.reponse)) return 1;
      supprime(e.requete);
      return 0;
    }
    // A request under way (a submission among them) keeps its answer,
    // which comes within the time-out: cut there, what it asked of the
    // store may be done without the engine knowing it.
    if (code != SPOOL_REQUETE && arret_demande()) {
      std::snprintf(ligne, sizeof ligne, "[%d][%s][%s][%d][%ld][%d][%s]", SPOOL_FERME, "LIB_TOLVEK", "", 0, 0L, 0,
                    "");
      ecrit_atomique(e.requete, ligne);
      return 1;
    }
    if (TPS_monotone_ms() > limite) {
      // Neither an answer nor an end: a hung spooler must not hold the engine.
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_DelaiSpooler"), e.programme.c_str());
      spool_arrete();
      supprime(e.requete);
      return SPOOL_DELAI_DEPASSE;
    }
  }
}

int spool_ouvre() { return spool_demande(SPOOL_OUVRE, "", 0, 0, 0, ""); }

int spool_ferme() {
  Etat& e = etat();
  if (e.spooler == 0 || CMD_pid() != e.spooler || !enfant_vivant()) {
    efface_fiche();
    e.spooler = 0;
    return 0;
  }
  int r = spool_demande(SPOOL_FERME, "", 0, 0, 0, "", 10);
  supprime(e.reponse);
  // The spooler ends after its answer; one that stays is stopped.
  for (int i = 0; i < 50 && enfant_vivant(); ++i) TPS_dort_ms(100);
  if (enfant_vivant()) spool_arrete();
  efface_fiche();
  e.spooler = 0;
  return r;
}

int spool_echange(int drapeau, const std::string& fichier, int genre, int32_t tache, int liaison,
                  const std::string& texte, int delai) {
  if (drapeau == 0) return spool_ferme() == 1 ? 1 : 0;
  int r = spool_demande(SPOOL_REQUETE, fichier, genre, tache, liaison, texte, delai);
  if (r == SPOOL_DELAI_DEPASSE) return r;
  if (r != 1) return 0;
  spool_lit_reponse();
  return 1;
}

int spool_lit_reponse() {
  Etat& e = etat();
  std::string ligne;
  {
    std::ifstream f(e.reponse, std::ios::binary);
    if (f) {
      char tampon[512];
      f.read(tampon, sizeof tampon);
      ligne.assign(tampon, static_cast<size_t>(f.gcount()));
    }
  }
  supprime(e.reponse);
  std::string emetteur, fichier, texte;
  int32_t genre = 0, tache = 0, liaison = 0;
  if (ligne.size() > 3) spool_lit_message(ligne.substr(3), emetteur, fichier, genre, tache, liaison, texte);
  if (emetteur.empty()) {
    // Missing, empty or unreadable: the answer is made up (kind 12).
    if (!ligne.empty()) log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_ReponseSpooler"), ligne.c_str());
    char faite[160];
    std::snprintf(faite, sizeof faite, "[1][%s][][%d][%ld][%d][]", "SPOOLER_TOLVEK", SPOOL_SANS_REPONSE,
                  static_cast<long>(e.tache), e.liaison);
    spool_lit_message(std::string(faite).substr(3), emetteur, fichier, genre, tache, liaison, texte);
  }
  spool_reponse* entree = nullptr;
  spool_reponse_ajoute(e.sessions, fichier, genre, tache, liaison, &entree);
  if (entree == nullptr) {
    supprime(chemin_reponse(fichier));
    return 0;
  }
  return 1;
}

int spool_attend(int delai, std::string& fichier, int& genre, int32_t& tache, int liaison) {
  // Answers are queued while their request is exchanged; nothing can arrive
  // while we wait, so an absent answer is final.
  (void)delai;
  int32_t entier = 0;
  if (spool_reponse_retire(etat().sessions, fichier, entier, tache, liaison) != 1) return 0;
  genre = entier;
  fichier = chemin_reponse(fichier);
  return 1;
}

// ------------------------------------------------------------- sessions

int session_om_cree(session_om** ctx, std::function<void()> progression, int delai, bool sans_demarrage) {
  *ctx = nullptr;
  auto c = std::make_unique<session_om>();
  c->om = om_session_cree(etat().repertoire);
  if (c->om == nullptr) return P7_ECHEC;
  c->om->prefixe = etat().prefixe;
  c->progression = std::move(progression);
  c->om->progression = c->progression;
  c->delai = delai > 0 ? delai : 60;
  if (!sans_demarrage && spool_demande(SPOOL_OUVRE, "", 0, 0, 0, "", c->delai) != 1) c->derniere_erreur = P7_ECHEC;
  *ctx = c.release();
  return 0;
}

int session_om_libere(session_om** ctx) {
  if (ctx == nullptr || *ctx == nullptr) return 0;
  Etat& e = etat();
  for (auto it = e.sessions.begin(); it != e.sessions.end();) {
    auto suivant = std::next(it);
    if (it->session == *ctx) spool_session_supprime(e.sessions, it->liaison);
    it = suivant;
  }
  om_session_libere(&(*ctx)->om);
  spool_ferme();
  delete *ctx;
  *ctx = nullptr;
  return 0;
}

// ------------------------------------------------------------- operations

namespace {

int echec(session_om* ctx, int code) { return ctx->derniere_erreur = code; }

int32_t lit_entier(om_session* s, uint16_t classe, int index, uint32_t o) {
  int32_t v = 0;
  return om_lit(s, classe, index, o, &v) == 0 ? v : 0;
}

std::string lit_texte(om_session* s, uint16_t classe, int index, uint32_t o) {
  std::string v;
  return om_lit(s, classe, index, o, &v) == 0 ? v : std::string();
}

// The 308-byte connection record from the connection object: every text
// after its length byte, cut at its field's width.
std::string enregistrement_cnx(om_session* s, uint32_t cnx, int protocole) {
  std::string r(TAILLE_CNX, '\0');
  auto entier = [&](size_t pos, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) r[pos + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  };
  auto texte = [&](size_t pos, size_t largeur, int index) {
    std::string v = coupe(lit_texte(s, C_CNX, index, cnx), largeur);
    r[pos] = static_cast<char>(v.size());
    r.replace(pos + 1, v.size(), v);
  };
  entier(0, lit_entier(s, C_CNX, CNX_GENTLEDIS, cnx));
  entier(4, lit_entier(s, C_CNX, CNX_WAITCON, cnx));
  r[8] = static_cast<char>(protocole);
  texte(9, 33, CNX_PSAP);
  texte(43, 33, CNX_SSAP);
  texte(77, 33, CNX_TSAP);
  texte(111, 33, CNX_NSAP);
  texte(145, 33, CNX_NETADD);
  texte(179, 33, CNX_PHONENUM);
  texte(213, 19, CNX_PORTNUM);
  texte(233, 33, CNX_SERVERNAME);
  texte(267, 19, CNX_NUI);
  texte(287, 20, CNX_FACI);
  return r;
}

// A data file: a region with the leading bytes and the wrapper's encoding.
bool ecrit_donnees(session_om* ctx, uint32_t enveloppe, const std::string& tete, std::string* nom) {
  om_session* s = ctx->om;
  const Etat& e = etat();
  std::string prefixe = ctx->prefixe;
  if (prefixe.empty()) prefixe = (e.repertoire.empty() ? std::string() : e.repertoire + "/") + e.prefixe;
  if (!spool_fichier_unique(prefixe, *nom)) return false;
  int fd = ::open(nom->c_str(), O_RDWR | O_CLOEXEC);
  bool ok = fd >= 0;
  // A bind's data carry the mailbox password: owner only.
  if (ok) ::fchmod(fd, 0600);
  int16_t pool = -1;
  if (ok) ok = (pool = obj_fichier_cree(s->magasin, fd, static_cast<int32_t>(tete.size()), tete.data())) >= 0;
  if (ok) {
    s->sortie = pool;
    uint32_t seg = om_encode(s, enveloppe);
    s->sortie = -1;
    ok = seg != 0 && obj_fichier_ferme(s->magasin, pool, seg, nullptr) == 0;
    obj_pool_libere(s->magasin, pool);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) supprime(*nom);
  return ok;
}

// The root object of an answer's data file, decoded in a class; 0 or 516.
int lit_donnees(session_om* ctx, const std::string& nom, uint16_t classe, uint32_t* objet) {
  om_session* s = ctx->om;
  *objet = 0;
  int fd = ::open(nom.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return P7_ECHEC;
  uint32_t racine = 0;
  int32_t capacite = 0;
  int16_t pool = obj_fichier_ouvre(s->magasin, fd, &racine, &capacite, nullptr);
  int code = P7_DECODAGE;
  if (pool >= 0) {
    s->entree = pool;
    code = om_decode(s, racine, classe, objet) == 0 ? 0 : P7_DECODAGE;
    s->entree = -1;
    obj_fichier_ferme(s->magasin, pool, 0, nullptr);
    obj_pool_libere(s->magasin, pool);
  }
  ::close(fd);
  if (code != 0) *objet = 0;
  return code;
}

uint16_t classe_resultat(int32_t code_op) {
  switch (code_op) {
    case 3: return C_SUBMRES;
    case 21: return C_LISTRES;
    case 22: return C_FETCHRES;
    case 25: return C_ALERTARG;
    default: return 0;
  }
}

// The argument of a ROResult (or of a peer's ROInvoke) read in the class of
// its operation code; other codes give the argument as it stands. The
// argument is taken out of its holder. 0 or 516.
int p7_decode_resultat(om_session* s, uint16_t classe_tenant, int index_op, int index_arg, uint32_t tenant,
                       uint32_t* resultat) {
  *resultat = 0;
  int32_t arg = 0;
  uint16_t classe = classe_resultat(lit_entier(s, classe_tenant, index_op, tenant));
  if (om_lit(s, classe_tenant, index_arg, tenant, &arg) != 0) {
    // ROSE allows a result without value where the operation has none
    // (delete): an empty opaque object stands for it. Submit, list, fetch
    // and alert must carry theirs.
    if (classe != 0) return P7_DECODAGE;
    *resultat = om_cree(s, OM_OPAQUE);
    return *resultat != 0 ? 0 : P7_ECHEC;
  }
  if (classe == 0) {
    om_detache(s, classe_tenant, index_arg, tenant);
    *resultat = static_cast<uint32_t>(arg);
    return 0;
  }
  uint32_t r = om_convertit(s, static_cast<uint32_t>(arg), classe);
  if (r == 0) return P7_DECODAGE;
  *resultat = r;
  return 0;
}

// Interprets an answer of kind 5 after an invoke or result: the result
// object and its type, or 516/502 with nothing left.
int interprete_donnees(session_om* ctx, const std::string& nom, uint32_t* resultat, int* type) {
  om_session* s = ctx->om;
  uint32_t pdu = 0;
  int code = lit_donnees(ctx, nom, C_PSTUDATA, &pdu);
  if (code != 0) return code;
  int32_t o = 0;
  uint32_t r = 0;
  int t = P7_RES_RESULTAT;
  if (om_lit(s, C_PSTUDATA, PST_RORS, pdu, &o) == 0) {
    code = p7_decode_resultat(s, C_RORESULT, RS_OP, RS_ARG, static_cast<uint32_t>(o), &r);
  } else if (om_lit(s, C_PSTUDATA, PST_ROER, pdu, &o) == 0) {
    om_detache(s, C_PSTUDATA, PST_ROER, pdu);
    r = static_cast<uint32_t>(o);
    t = P7_RES_ERREUR;
  } else if (om_lit(s, C_PSTUDATA, PST_RORJ, pdu, &o) == 0) {
    om_detache(s, C_PSTUDATA, PST_RORJ, pdu);
    r = static_cast<uint32_t>(o);
    t = P7_RES_REJET;
  } else if (om_lit(s, C_PSTUDATA, PST_ROIV, pdu, &o) == 0) {
    code = p7_decode_resultat(s, C_ROINVOKE, IV_OP, IV_ARG, static_cast<uint32_t>(o), &r);
  } else {
    code = P7_ECHEC;
  }
  om_detruit(s, pdu);
  if (code != 0) {
    if (r != 0) om_detruit(s, r);
    return code;
  }
  *resultat = r;
  *type = t;
  return 0;
}

// The bind's answer (kind 2 or 3 with data): the bind result or error.
int interprete_liaison(session_om* ctx, const std::string& nom, int genre, uint32_t* resultat, int* type) {
  om_session* s = ctx->om;
  uint32_t ui = 0;
  int code = lit_donnees(ctx, nom, C_USERINFO, &ui);
  if (code != 0) return code;
  int32_t desc = 0;
  if (om_lit(s, C_USERINFO, UI_DESCA, ui, &desc) != 0 && om_lit(s, C_USERINFO, UI_DESCO, ui, &desc) != 0) {
    om_detruit(s, ui);
    return P7_DECODAGE;
  }
  uint32_t ms = om_convertit(s, static_cast<uint32_t>(desc), C_ROBINDDESCMS);
  om_detruit(s, ui);
  if (ms == 0) return P7_DECODAGE;
  int index = genre == SPOOL_LIAISON_ACCEPTEE ? BD_RES : BD_ERR;
  int32_t r = 0;
  if (om_lit(s, C_ROBINDDESCMS, index, ms, &r) != 0) {
    om_detruit(s, ms);
    return P7_DECODAGE;
  }
  om_detache(s, C_ROBINDDESCMS, index, ms);
  om_detruit(s, ms);
  *resultat = static_cast<uint32_t>(r);
  *type = genre == SPOOL_LIAISON_ACCEPTEE ? P7_RES_RESULTAT : P7_RES_ERREUR_LIAISON;
  return 0;
}

// An answer that ends the association: an Error object with -kind.
int fin_association(session_om* ctx, uint32_t cnx, int liaison, int genre, uint32_t* resultat, int* type) {
  om_session* s = ctx->om;
  spool_session_supprime(etat().sessions, liaison);
  om_vide(s, C_CNX, CNX_PROTOCOL, cnx);
  uint32_t err = om_cree(s, C_ERROR);
  if (err == 0) return echec(ctx, P7_ECHEC);
  om_ecrit(s, C_ERROR, ERR_VALEUR, err, -genre);
  *resultat = err;
  if (type) *type = P7_RES_ERREUR;
  return ctx->derniere_erreur = 0;
}

// What follows a taken answer, for an operation of the given kind.
int traite_reponse(session_om* ctx, uint32_t cnx, int liaison, int operation, const std::string& fichier,
                   int genre, uint32_t* resultat, int* type) {
  bool sans_fichier = fichier.empty() || fichier.back() == '/';
  if (genre >= 10 || genre == SPOOL_COUPEE || (genre == SPOOL_LIAISON_REFUSEE && sans_fichier)) {
    if (!sans_fichier) supprime(fichier);
    return fin_association(ctx, cnx, liaison, genre, resultat, type);
  }
  bool attendu = operation == P7_OP_LIAISON
                     ? (genre == SPOOL_LIAISON_ACCEPTEE || genre == SPOOL_LIAISON_REFUSEE)
                     : genre == SPOOL_DONNEES;
  if (!attendu || sans_fichier) {
    if (!sans_fichier) supprime(fichier);
    return echec(ctx, P7_ECHEC);
  }
  uint32_t r = 0;
  int t = P7_RES_RESULTAT;
  int code = operation == P7_OP_LIAISON ? interprete_liaison(ctx, fichier, genre, &r, &t)
                                        : interprete_donnees(ctx, fichier, &r, &t);
  supprime(fichier);
  if (code != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Decodage"), fichier.c_str());
    return echec(ctx, code);
  }
  *resultat = r;
  if (type) *type = t;
  return ctx->derniere_erreur = 0;
}

}  // namespace

int p7_operation(session_om* ctx, uint32_t cnx, int protocole, uint32_t argument, uint32_t* resultat, int* type,
                 int32_t* tache, uint16_t classe, int genre, int contexte, int code_op, int delai) {
  om_session* s = ctx->om;
  if (resultat) *resultat = 0;
  if (type) *type = P7_RES_RIEN;
  if (om_classe(s, cnx) != C_CNX) return echec(ctx, P7_PAS_CNX);
  uint16_t c = om_classe(s, argument);
  if (c == 0 || (c != classe && c != OM_OPAQUE)) return echec(ctx, P7_INCONNU);
  int32_t liaison = lit_entier(s, C_CNX, CNX_APPID, cnx);
  int32_t job = lit_entier(s, C_CNX, CNX_JOBID, cnx);
  int32_t proto = lit_entier(s, C_CNX, CNX_PROTOCOL, cnx);
  const int attente = delai > 0 ? delai : ctx->delai;

  uint32_t enveloppe = 0, porteur = 0;  // wrapper, and the object holding the argument
  uint16_t classe_porteur = 0;
  int index_arg = 0;
  std::string tete;
  int genre_requete = 0;
  if (genre == P7_OP_LIAISON) {
    if (proto != 0) return echec(ctx, P7_PAS_CNX);
    if (protocole != 1) {
      // Only the message store is carried; the directory classes do nothing.
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Protocole"), std::to_string(protocole).c_str());
      return echec(ctx, P7_PROTOCOLE);
    }
    liaison = ++etat().compteur_liaison;
    if (spool_session_ajoute(etat().sessions, ctx, liaison) != 0) return echec(ctx, P7_ECHEC);
    job = 1;
    om_ecrit(s, C_CNX, CNX_APPID, cnx, liaison);
    om_ecrit(s, C_CNX, CNX_JOBID, cnx, job);
    tete = enregistrement_cnx(s, cnx, protocole);
    uint32_t ms = om_cree(s, C_ROBINDDESCMS);
    enveloppe = om_cree(s, C_USERINFO);
    if (ms == 0 || enveloppe == 0 || om_ecrit(s, C_ROBINDDESCMS, BD_BIND, ms, static_cast<int32_t>(argument)) != 0) {
      if (ms) om_detruit(s, ms);
      if (enveloppe) om_detruit(s, enveloppe);
      spool_session_supprime(etat().sessions, liaison);
      return echec(ctx, P7_ECHEC);
    }
    om_ecrit(s, C_USERINFO, UI_TRSX, enveloppe, std::string("\x51\x01", 2));
    om_ecrit(s, C_USERINFO, UI_CXID, enveloppe, contexte);
    om_ecrit(s, C_USERINFO, UI_DESCA, enveloppe, static_cast<int32_t>(ms));
    porteur = ms;
    classe_porteur = C_ROBINDDESCMS;
    index_arg = BD_BIND;
    genre_requete = SPOOL_LIAISON;
  } else {
    if (proto != protocole) return echec(ctx, P7_PROTOCOLE);
    bool invoque = genre == P7_OP_INVOQUE;
    classe_porteur = invoque ? C_ROINVOKE : C_RORESULT;
    porteur = om_cree(s, classe_porteur);
    enveloppe = om_cree(s, C_PSTUDATA);
    if (porteur == 0 || enveloppe == 0) {
      if (porteur) om_detruit(s, porteur);
      if (enveloppe) om_detruit(s, enveloppe);
      return echec(ctx, P7_ECHEC);
    }
    index_arg = invoque ? IV_ARG : RS_ARG;
    // A result answers the peer's invoke: its identifier when given.
    om_ecrit(s, classe_porteur, invoque ? IV_ID : RS_ID, porteur, !invoque && tache && *tache ? *tache : job);
    om_ecrit(s, classe_porteur, invoque ? IV_OP : RS_OP, porteur, code_op);
    om_ecrit(s, classe_porteur, index_arg, porteur, static_cast<int32_t>(argument));
    om_ecrit(s, C_PSTUDATA, PST_CTXID, enveloppe, contexte);
    om_ecrit(s, C_PSTUDATA, invoque ? PST_ROIV : PST_RORS, enveloppe, static_cast<int32_t>(porteur));
    genre_requete = invoque ? SPOOL_INVOQUE : SPOOL_RESULTAT;
  }

  std::string donnees;
  bool ecrit = ecrit_donnees(ctx, enveloppe, tete, &donnees);
  // The argument stays the caller's.
  om_detache(s, classe_porteur, index_arg, porteur);
  om_detruit(s, enveloppe);
  if (!ecrit) {
    if (genre == P7_OP_LIAISON) spool_session_supprime(etat().sessions, liaison);
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Donnees"), donnees.c_str());
    return echec(ctx, P7_ECHEC);
  }
  int r = spool_echange(1, nom_pour_spooler(donnees), genre_requete, job, liaison, "", attente);
  if (r != 1) {
    supprime(donnees);
    if (genre == P7_OP_LIAISON) spool_session_supprime(etat().sessions, liaison);
    return echec(ctx, r == SPOOL_DELAI_DEPASSE ? P7_DELAI : P7_ECHEC);
  }
  // The spooler has read the job by the time it answers; one that failed
  // may have left the file behind.
  supprime(donnees);
  om_ecrit(s, C_CNX, CNX_JOBID, cnx, job + 1);
  if (genre == P7_OP_LIAISON) om_ecrit(s, C_CNX, CNX_PROTOCOL, cnx, protocole);
  if (tache) *tache = job;
  if (resultat == nullptr) return ctx->derniere_erreur = 0;

  std::string fichier;
  int genre_reponse = 0;
  int32_t job_reponse = job;
  if (spool_attend(attente, fichier, genre_reponse, job_reponse, liaison) != 1) return echec(ctx, P7_DELAI);
  return traite_reponse(ctx, cnx, liaison, genre, fichier, genre_reponse, resultat, type);
}

int p7_libere(session_om* ctx, uint32_t cnx, uint32_t* resultat, int32_t* tache, int delai) {
  om_session* s = ctx->om;
  if (resultat) *resultat = 0;
  if (om_classe(s, cnx) != C_CNX) return echec(ctx, P7_PAS_CNX);
  int32_t liaison = lit_entier(s, C_CNX, CNX_APPID, cnx);
  int32_t job = lit_entier(s, C_CNX, CNX_JOBID, cnx);
  const int attente = delai > 0 ? delai : ctx->delai;
  int r = spool_echange(1, "", SPOOL_LIBERE, job, liaison, "", attente);
  if (r != 1) {
    spool_session_supprime(etat().sessions, liaison);
    om_vide(s, C_CNX, CNX_PROTOCOL, cnx);
    return echec(ctx, r == SPOOL_DELAI_DEPASSE ? P7_DELAI : P7_ECHEC);
  }
  om_ecrit(s, C_CNX, CNX_JOBID, cnx, job + 1);
  if (tache) *tache = job;
  int code = P7_DELAI;
  for (;;) {
    std::string fichier;
    int genre = 0;
    int32_t j = 0;
    if (spool_attend(attente, fichier, genre, j, liaison) != 1) break;
    if (!fichier.empty() && fichier.back() != '/') supprime(fichier);
    if (genre == SPOOL_COUPEE || genre == SPOOL_TERMINEE || genre >= 10) {
      code = 0;
      break;
    }
  }
  spool_session_supprime(etat().sessions, liaison);
  om_vide(s, C_CNX, CNX_PROTOCOL, cnx);
  return echec(ctx, code);
}

int p7_recoit(session_om* ctx, uint32_t cnx, int* type, uint32_t* resultat, int32_t* tache) {
  om_session* s = ctx->om;
  *resultat = 0;
  *type = P7_RES_RIEN;
  if (om_classe(s, cnx) != C_CNX) return echec(ctx, P7_PAS_CNX);
  int32_t liaison = lit_entier(s, C_CNX, CNX_APPID, cnx);
  std::string fichier;
  int genre = 0;
  int32_t job = 0;
  if (spool_attend(0, fichier, genre, job, liaison) != 1) return ctx->derniere_erreur = 0;
  if (tache) *tache = job;
  return traite_reponse(ctx, cnx, liaison, P7_OP_INVOQUE, fichier, genre, resultat, type);
}

void spool_reinitialise() {
  Etat& e = etat();
  while (!e.sessions.empty()) spool_session_supprime(e.sessions, e.sessions.front().liaison);
  e = Etat{};
}

void spool_fixe_delai_poignee(int secondes) { etat().delai_poignee = secondes > 0 ? secondes : 100; }

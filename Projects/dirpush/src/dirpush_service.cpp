// Directory sender: settings, scan, send with retries, logs.
#include "dirpush_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bibliotheque.h"
#include "config.h"
#include "envoi_retenu.h"
#include "fichier.h"
#include "ecriture.h"
#include "horodate.h"
#include "service.h"
#include "vavivov.h"
#include "zqet5.h"

namespace {

constexpr const char* MODULE = "dirpush";
constexpr const char* BIBLIOTHEQUE = "ZQET5";
constexpr int NB_ESSAIS = 10;
constexpr int CODE_DEPLACE = 9999;
constexpr int NB_MAX_SUFFIXES = 9999;
constexpr std::size_t TAILLE_VALEUR = 255;

struct Reglages {
  std::string rep_log, repertoire, filtre, rep_erreur, adresse, logon1, logon2, iddem, idser, ctlacc, pi3bis,
      pi4bis, nomficcom, fic_trace;
  int delai_scan = 0, port = 0, tailmax = 2048, intpoi = 16, fenacq = 2, forficdis = 1, coddondis = 0,
      coddon = 0, forart = 0, modcpr = 3, lgart = 1024, delai_rejeu = 20;
};

// A lock held on an open file or folder, let go with it.
struct Verrou {
  int fd = -1;
  Verrou() = default;
  Verrou(const Verrou&) = delete;
  Verrou& operator=(const Verrou&) = delete;
  ~Verrou() { libere(); }
  void libere() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

struct Etat {
  Reglages r;
  bool scan_fait = false;
  int64_t dernier_scan = 0;  // TPS_ecoule of the last scan
  // The record's lock, for the life of the service: one sender per record.
  Verrou enregistrement;
  // The lock on this sender's folder of tmp_fic while it is there (see
  // verrouille_pris).
  Verrou pris;
  // Other senders' folders already named in the log.
  std::set<std::string> signales;
};

Etat& etat() {
  static Etat e;
  return e;
}

std::string texte(const char* cle) { return TexteLocal(cle); }

// A localised format filled in order: each %s, %d or %ld takes the next
// value; a conversion without a value left stays as it is.
std::string remplit(const std::string& format, std::initializer_list<std::string> valeurs) {
  std::string r;
  auto v = valeurs.begin();
  for (std::size_t p = 0; p < format.size(); ++p) {
    std::size_t longueur = 0;
    if (format[p] == '%' && v != valeurs.end()) {
      if (format.compare(p + 1, 2, "ld") == 0)
        longueur = 2;
      else if (format.compare(p + 1, 1, "s") == 0 || format.compare(p + 1, 1, "d") == 0)
        longueur = 1;
    }
    if (longueur == 0) {
      r += format[p];
      continue;
    }
    r += *v++;
    p += longueur;
  }
  return r;
}

// ---------------------------------------------------------------- logs

void ligne_activite(const std::string& message) {
  const std::time_t t = std::time(nullptr);
  char date[32] = {};
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);  // the 24 characters of ctime
  const std::string ligne = std::string(date) + " - " + message + "\r\n";
  if (std::FILE* f = std::fopen((nom_service() + "_activite.log").c_str(), "ab")) {
    std::fwrite(ligne.data(), 1, ligne.size(), f);
    std::fclose(f);
  }
}

// "dd/mm/yyyy hh:mm:ss" of now, and the dated log's path.
std::string date_ligne(std::string* chemin) {
  const std::string h = TPS_horodate();
  if (chemin) *chemin = FIC_chemin("", etat().r.rep_log, nom_service() + "-" + h.substr(0, 8), "log");
  return h.substr(6, 2) + "/" + h.substr(4, 2) + "/" + h.substr(0, 4) + " " + h.substr(8, 2) + ":" + h.substr(10, 2) +
         ":" + h.substr(12, 2);
}

void ecrit_journal(const std::string& ligne, const std::string& chemin) {
  if (etat().r.rep_log.empty()) return;
  if (std::FILE* f = std::fopen(chemin.c_str(), "ab")) {
    std::fwrite(ligne.data(), 1, ligne.size(), f);
    std::fclose(f);
  }
}

void ligne_erreur(int numero, const std::string& message, const std::string& detail) {
  std::string chemin;
  const std::string d = date_ligne(&chemin);
  ecrit_journal(d + " - Module : " + MODULE + " - Ligne : " + std::to_string(numero) + " - " + message + " : " +
                    detail + "\r\n",
                chemin);
}

struct Fichier {
  std::string chemin, nom, date;
  long taille = 0;
  int64_t date_ns = -1;  // modification time, in nanoseconds
};

void ligne_transfert(int code, const Fichier& f, const std::string& message) {
  std::string chemin;
  const std::string d = date_ligne(&chemin);
  char code_txt[16];
  std::snprintf(code_txt, sizeof code_txt, "%04d", code);
  ecrit_journal(d + " - " + code_txt + " - " + f.nom + " (" + f.date + ", " + std::to_string(f.taille) + " octets) - " +
                    message + "\r\n",
                chemin);
}

// ---------------------------------------------------------------- settings

// A required key: its value, or a message naming it and its section.
bool requise(const std::string& cnf, const char* section, const char* cle, std::string& valeur) {
  valeur = SYS_lit_ini(cnf, section, cle).substr(0, TAILLE_VALEUR);
  if (!valeur.empty()) return true;
  log_erreur(MODULE, __LINE__, remplit(texte("Err_Dirpush_Cle"), {cle, section}).c_str(), cnf.c_str());
  return false;
}

int nombre(const std::string& cnf, const char* cle, int defaut) {
  const std::string v = SYS_lit_ini(cnf, "PeSIT", cle);
  return v.empty() ? defaut : std::atoi(v.c_str());
}

int lit_reglages(Reglages& r) {
  const std::string cnf = chemin_fichier_cnf();
  std::string v;
  if (!requise(cnf, "General", "RepLog", r.rep_log) || !requise(cnf, "Repertoire", "NomRepertoire", r.repertoire) ||
      !requise(cnf, "Repertoire", "FiltreFichiers", r.filtre) || !requise(cnf, "Repertoire", "DelaiInterScan", v))
    return -1;
  r.delai_scan = std::atoi(v.c_str());
  if (!requise(cnf, "PeSIT", "RepFicErrEnvoi", r.rep_erreur) || !requise(cnf, "PeSIT", "AdresseIp", r.adresse) ||
      !requise(cnf, "PeSIT", "PortIp", v))
    return -1;
  r.port = std::atoi(v.c_str());
  auto optionnel = [&](const char* cle) { return SYS_lit_ini(cnf, "PeSIT", cle).substr(0, TAILLE_VALEUR); };
  r.logon1 = optionnel("Logon1");
  r.logon2 = optionnel("Logon2");
  if (!requise(cnf, "PeSIT", "IdDem", r.iddem) || !requise(cnf, "PeSIT", "IdSer", r.idser)) return -1;
  r.ctlacc = optionnel("CtlAcc");
  r.tailmax = nombre(cnf, "TailMax", 2048);
  r.intpoi = nombre(cnf, "IntPoi", 16);
  r.fenacq = nombre(cnf, "FenAcq", 2);
  r.forficdis = nombre(cnf, "ForFicDis", 1);
  r.coddondis = nombre(cnf, "CodDonDis", 0);
  r.pi3bis = optionnel("Pi3Bis");
  r.pi4bis = optionnel("Pi4Bis");
  if (!requise(cnf, "PeSIT", "NomFicCom", r.nomficcom)) return -1;
  r.coddon = nombre(cnf, "codDon", 0);
  r.forart = nombre(cnf, "forArt", 0);
  r.modcpr = nombre(cnf, "modCpr", 3);
  r.lgart = nombre(cnf, "LgArt", 1024);
  r.delai_rejeu = nombre(cnf, "DelaiRejeu", 20);
  r.fic_trace = optionnel("FicTrace");
  return 0;
}

template <typename T>
T fonction(const char* nom) {
  std::string erreur;
  return reinterpret_cast<T>(LIB_fonction(BIBLIOTHEQUE, nom, erreur));
}

void deconnecte() {
  char brouillon[ZQET5_TAILLE_LIBELLE] = {};
  if (auto* f = fonction<ZQET5_deconnecte_t>("deconnecte")) f(brouillon);
}

// The file moved into the error directory under its name, or its name and
// the first free number. The target path, or "" when every move failed.
std::string parque(const Fichier& f) {
  const std::string base = FIC_chemin("", etat().r.rep_erreur, f.nom, "");
  if (FIC_deplace(f.chemin.c_str(), base.c_str()) == 0) return base;
  for (int i = 1; i <= NB_MAX_SUFFIXES; ++i) {
    const std::string cible = base + "." + std::to_string(i);
    if (FIC_deplace(f.chemin.c_str(), cible.c_str()) == 0) return cible;
  }
  return "";
}

// Work folder of the sending: a file is taken by a move into it (never
// replacing), sent and deleted there, so that a file arriving under the
// same name meanwhile waits in the directory for the next scan.
std::string rep_travail() { return FIC_chemin("", etat().r.repertoire, "tmp_fic", ""); }

// The record of the sending in progress, beside the activity log (outside
// the scanned directory).
std::string chemin_envoi() { return nom_service() + "_envoi"; }

// A name of the working directory, with that directory's path.
std::string chemin_absolu(const std::string& nom) {
  std::string chemin;
  if (char* cwd = getcwd(nullptr, 0)) {
    chemin = cwd;
    std::free(cwd);
  }
  return chemin + "/" + nom;
}

// This sender's own folder in tmp_fic, where it takes its files: another
// sender on the directory has its own and never takes what lies here, so a
// file found here at a scan is one this sender was sending when it
// stopped. Named after the service and the absolute path of its record:
// two senders of one program name differ by their working directory (the
// same one would give them one record).
std::string rep_pris() {
  const std::string identite = chemin_absolu(chemin_envoi());
  uint64_t h = 14695981039346656037ULL;  // FNV-1a
  for (const unsigned char c : identite) h = (h ^ c) * 1099511628211ULL;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return FIC_chemin("", rep_travail(), nom_service() + "." + hex, "");
}

// Whoever writes in the directory may put a link or a file under the work
// folder's name: through a link, what lies where it points would be sent
// and deleted, and the files taken would leave the directory. Only a plain
// folder is used: false (logged) for anything else there.
bool travail_sur(const std::string& travail) {
  struct stat st;
  if (lstat(travail.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return true;
  ligne_erreur(__LINE__, texte("Err_Dirpush_TmpRefuse"), travail);
  return false;
}

constexpr int NB_ESSAIS_DOSSIER = 3;

// An operation on the work folder, tried 3 times 1 s apart while it fails
// for another reason than those the caller accepts. True when it succeeded.
template <typename Operation, typename Accepte>
bool avec_essais(Operation operation, Accepte accepte) {
  for (int essai = 1;; ++essai) {
    if (operation()) return true;
    if (accepte(errno) || essai == NB_ESSAIS_DOSSIER) return false;
    TPS_attente(10);
  }
}

// A plain file that no process writes.
bool fichier_libre(const std::string& chemin) {
  struct stat st;
  return lstat(chemin.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !FIC_ouvert_en_ecriture(chemin);
}

// The first plain file of a search pattern that no process writes.
bool premier_fichier(const std::string& motif, std::string& chemin, std::string& nom) {
  const int slot = REP_premier(motif.c_str());
  if (slot < 0) return false;
  std::string entree;
  char genre = 0;
  bool trouve = false;
  while (!trouve && REP_suivant(slot, entree, &genre) > 0) {
    if (genre == 'R' || !fichier_libre(entree)) continue;
    chemin = entree;
    const std::size_t sep = entree.find_last_of('/');
    nom = sep == std::string::npos ? entree : entree.substr(sep + 1);
    trouve = true;
  }
  REP_ferme(slot);
  return trouve;
}

// While this sender's folder is there it holds a shared lock (flock) on
// it, taken again on a folder made anew: another sender that finds the
// folder cannot lock it and knows its sender runs, however long the
// sending takes. The lock ends with the process, so a folder left by a
// stop, or by a sender moved since, is seen as nobody's. Taken when it
// can be (another sender's look holds it for an instant).
void verrouille_pris(const std::string& pris) {
  Verrou& v = etat().pris;
  struct stat tenu, nom;
  if (lstat(pris.c_str(), &nom) != 0 || !S_ISDIR(nom.st_mode)) return;
  if (v.fd >= 0 && fstat(v.fd, &tenu) == 0 && tenu.st_dev == nom.st_dev && tenu.st_ino == nom.st_ino) return;
  v.libere();
  v.fd = open(pris.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (int essai = 0; v.fd >= 0 && flock(v.fd, LOCK_SH | LOCK_NB) != 0; ++essai) {
    if (errno != EWOULDBLOCK || essai == 100) {
      v.libere();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Another sender's folder of tmp_fic that holds a file while no running
// sender holds its lock (stopped while sending, or moved since under
// another record): nothing sends that file until its sender is back under
// its record. Said once a run of this service in its log, naming the
// folder; the folder is left as it is.
void signale_pris_des_autres(const std::string& travail, const std::string& pris) {
  DIR* d = opendir(travail.c_str());
  if (d == nullptr) return;
  const std::string mien = pris.substr(pris.find_last_of('/') + 1);
  std::vector<std::string> dossiers;
  while (const dirent* e = readdir(d)) {
    const std::string nom = e->d_name;
    if (nom == "." || nom == ".." || nom == mien) continue;
    const std::string chemin = FIC_chemin("", travail, nom, "");
    struct stat st;
    if (lstat(chemin.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && etat().signales.count(chemin) == 0)
      dossiers.push_back(chemin);
  }
  closedir(d);
  for (const std::string& chemin : dossiers) {
    Verrou v;
    v.fd = open(chemin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (v.fd < 0 || (flock(v.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)) continue;
    std::string fichier, nom;
    if (!premier_fichier(FIC_chemin("", chemin, "*", ""), fichier, nom)) continue;
    etat().signales.insert(chemin);
    ligne_erreur(__LINE__, texte("Err_Dirpush_DossierAutre"), chemin);
  }
}

// tmp_fic and this sender's folder in it made (another sender may remove
// an empty tmp_fic in between: tried again), both plain folders. False
// when logged.
bool prepare_pris() {
  const std::string travail = rep_travail(), pris = rep_pris();
  if (!avec_essais(
          [&] {
            return (REP_cree(travail.c_str()) == 0 || errno == EEXIST) &&
                   (REP_cree(pris.c_str()) == 0 || errno == EEXIST);
          },
          [](int) { return false; })) {
    ligne_erreur(__LINE__, texte("Err_Dirpush_CreationTmp"), pris);
    return false;
  }
  if (!travail_sur(travail) || !travail_sur(pris)) return false;
  verrouille_pris(pris);
  return true;
}

// A file left in tmp_fic itself by a run of an earlier version, which took
// its files there: the record's, or one of the filter, moved into this
// sender's folder. 1 found (chemin, nom set), 0 none, -1 error (logged).
int ancien_pris(const std::string& nom_retenu, std::string& chemin, std::string& nom) {
  const std::string travail = rep_travail();
  std::string ancien;
  if (!nom_retenu.empty() && fichier_libre(FIC_chemin("", travail, nom_retenu, ""))) {
    ancien = FIC_chemin("", travail, nom_retenu, "");
    nom = nom_retenu;
  } else if (!premier_fichier(FIC_chemin("", travail, etat().r.filtre, ""), ancien, nom)) {
    return 0;
  }
  if (!prepare_pris()) return -1;
  chemin = FIC_chemin("", rep_pris(), nom, "");
  if (FIC_deplace(ancien.c_str(), chemin.c_str()) == 0) return 1;
  // A file of ours of that name comes first; this one waits.
  chemin.clear();
  return 0;
}

// ---------------------------------------------------------------- sending record

// The record no longer names a sending; the last identifier stays. 0, or -1
// (logged).
int oublie_envoi() {
  EnvoiRetenu e;
  const int lu = lit_envoi_retenu(chemin_envoi(), e);
  if (lu == 0 || (lu > 0 && e.identifiant == 0)) return 0;
  e.identifiant = 0;
  e.nom.clear();
  if (ecrit_envoi_retenu(chemin_envoi(), e) == 0) return 0;
  ligne_erreur(__LINE__, texte("Err_Dirpush_Enregistrement"), chemin_envoi());
  return -1;
}

// The sent file deleted from the work folder, for good, then the record
// cleared. 0, or -1 (logged): left there, it would be sent again.
int termine(const std::string& chemin) {
  // Gone already, it cannot go again.
  if (FIC_supprime(chemin.c_str()) != 0 && errno != ENOENT) {
    ligne_erreur(__LINE__, texte("Err_Dirpush_SuppressionEnvoye"), chemin);
    return -1;
  }
  REP_synchronise(rep_pris().c_str());
  return oublie_envoi();
}

// The server's answer to a restart of a transfer it completed.
constexpr int32_t DIAGNOSTIC_DEJA_RECU = 250;
// What the library says of a sending's TRANS.END: it left (the server may
// hold the file), or the server acknowledged it (it holds the file).
constexpr int32_t FIN_ENVOYEE = 1;
constexpr int32_t FIN_ACQUITTEE = 2;

struct IssueEnvoi {
  int32_t diagnostic = 0, point = -1, fin = 0;
};

// Of the last sending: the diagnostic of a refused CREATE, the restart
// point the server gave, what became of TRANS.END.
IssueEnvoi issue_envoi() {
  IssueEnvoi i;
  if (auto* f = fonction<ZQET5_infos_envoi_t>("infos_envoi")) f(nullptr, &i.diagnostic, &i.point, &i.fin);
  return i;
}

// A new sending's transfer identifier: one past the last one any sender
// of the directory took (else past this sender's last one, else the
// library's own), held by the library, then recorded for the directory and
// in this sender's record with the file, before anything of it leaves. All
// under the lock of the directory's identifiers, so that no other sender
// takes it meanwhile nor after a kill. 0, the library's code (libelle
// set), ARRET_PENDANT_PRISE (a stop asked while another sender held the
// lock: nothing taken), or -1 (logged).
constexpr int ARRET_PENDANT_PRISE = -2;
int prend_identifiant(EnvoiRetenu& e, const Fichier& f, char* libelle) {
  IdentifiantsPartages partages;
  uint32_t dernier = 0;
  const int ouvert = partages.ouvre(rep_travail(), [] { return arret_demande() != 0; });
  if (ouvert > 0) return ARRET_PENDANT_PRISE;
  if (ouvert != 0 || partages.dernier(dernier) != 0) {
    ligne_erreur(__LINE__, texte("Err_Dirpush_Identifiants"), FIC_chemin("", rep_travail(), ".identifiants", ""));
    return -1;
  }
  if (dernier == 0) dernier = e.dernier;
  const uint32_t voulu = dernier == 0 ? 0 : identifiant_suivant(dernier);
  uint32_t retenu = 0;
  auto* prepare = fonction<ZQET5_prepare_envoi_t>("prepare_envoi");
  if (const int rc = prepare ? prepare(voulu, 0, &retenu, libelle) : -1; rc != 0) return rc;
  if (partages.retient(retenu) != 0) {
    ligne_erreur(__LINE__, texte("Err_Dirpush_Identifiants"), FIC_chemin("", rep_travail(), ".identifiants", ""));
    return -1;
  }
  const EnvoiRetenu n{retenu, retenu, f.nom, f.taille, f.date_ns};
  if (ecrit_envoi_retenu(chemin_envoi(), n) != 0) {
    ligne_erreur(__LINE__, texte("Err_Dirpush_Enregistrement"), chemin_envoi());
    return -1;
  }
  e = n;
  return 0;
}

// The server answered TRANS.END itself (an ABORT, a refusal, other counts
// than those sent: the library's codes): it did not take the file.
bool fin_repondue(int rc) { return rc == 3001 || rc == 3010 || rc == 5201 || rc == 5202; }

// The record of a sending, marked by the library's call just before its
// TRANS.END: from there the partner may hold the file. A mark that cannot
// be written stops the sending there (an ABORT, nothing delivered).
struct FinEnvoi {
  EnvoiRetenu& e;
  bool ratee = false;

  static int marque(void* contexte) {
    FinEnvoi& f = *static_cast<FinEnvoi*>(contexte);
    EnvoiRetenu marque = f.e;
    marque.engage = true;
    if (ecrit_envoi_retenu(chemin_envoi(), marque) != 0) {
      ligne_erreur(__LINE__, texte("Err_Dirpush_Enregistrement"), chemin_envoi());
      f.ratee = true;
      return 1;
    }
    f.e.engage = true;
    return 0;
  }
};

// A restart of a sending whose whole file had left: a server that would
// take it up from its start cannot say it lacks the file, and nothing of
// it goes (the library's call once the server gave its restart point).
struct DebutReprise {
  bool au_debut = false;

  static int verifie(void* contexte, uint32_t point) {
    DebutReprise& d = *static_cast<DebutReprise*>(contexte);
    d.au_debut = point == 0;
    return d.au_debut ? 1 : 0;
  }
};

}  // namespace

int scan_dirpush(std::string& chemin, std::string& nom, bool* reprise) {
  const Reglages& r = etat().r;
  const std::string travail = rep_travail(), pris = rep_pris();
  if (reprise) *reprise = false;
  if (!travail_sur(travail) || !travail_sur(pris)) return -1;
  verrouille_pris(pris);
  signale_pris_des_autres(travail, pris);
  // A file in this sender's folder is its own: the one its record names,
  // or one taken before its sending was recorded. Another sender's folder
  // is left alone.
  EnvoiRetenu e;
  const bool retenu = lit_envoi_retenu(chemin_envoi(), e) > 0 && e.identifiant != 0;
  chemin.clear();
  if (retenu && fichier_libre(FIC_chemin("", pris, e.nom, ""))) {
    chemin = FIC_chemin("", pris, e.nom, "");
    nom = e.nom;
  } else if (!premier_fichier(FIC_chemin("", pris, "*", ""), chemin, nom)) {
    chemin.clear();
    if (ancien_pris(retenu ? e.nom : "", chemin, nom) < 0) return -1;
  }
  if (!chemin.empty()) {
    // A take stopped between the link and the unlink that make a move on
    // some file systems left the file under its name too: the take is
    // finished, or that name would be sent once more.
    FIC_deplace(FIC_chemin("", r.repertoire, nom, "").c_str(), chemin.c_str());
    if (reprise) *reprise = true;
    return 1;
  }
  // The file of a recorded sending is gone (deleted or parked by a run that
  // stopped before it cleared the record): the record must no longer name
  // it before a file is taken under that name again.
  if (oublie_envoi() != 0) return -1;
  // Nothing to send: this sender's folder goes, then tmp_fic unless another
  // sender's folder (or a file still being written) waits in it.
  auto retire_travail = [&] {
    auto retire = [](const std::string& d) {
      return rmdir(d.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST;
    };
    if (avec_essais([&] { return retire(pris) && retire(travail); }, [](int) { return false; })) return 0;
    ligne_erreur(__LINE__, texte("Err_Dirpush_SuppressionTmp"), travail);
    return -1;
  };
  const int slot = REP_premier(FIC_chemin("", r.repertoire, r.filtre, "").c_str());
  if (slot < 0) {
    // No match is no error; a directory that cannot be read is.
    struct stat st;
    if (stat(r.repertoire.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return retire_travail();
    ligne_erreur(__LINE__, texte("Err_Dirpush_Scan"), r.repertoire);
    return -1;
  }
  std::string entree;
  char genre = 0;
  int trouve = 0;
  bool dossier_pret = false;
  while (trouve == 0 && REP_suivant(slot, entree, &genre) > 0) {
    struct stat st;
    if (genre == 'R' || lstat(entree.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!dossier_pret && !(dossier_pret = prepare_pris())) {
      trouve = -1;
      break;
    }
    const std::size_t sep = entree.find_last_of('/');
    const std::string n = sep == std::string::npos ? entree : entree.substr(sep + 1);
    const std::string cible = FIC_chemin("", pris, n, "");
    int rc = 0;
    // Gone, taken, or still being written (left for a later scan): the
    // next file.
    const bool ok = avec_essais([&] { return (rc = FIC_prend(entree, cible)) != 0; },
                                [](int e) { return e == ENOENT || e == EEXIST || e == EBUSY; });
    if (rc < 0) {
      // A writer opened it as it was taken and a new file took its name:
      // it waits in the error directory.
      Fichier f{cible, n, "", static_cast<long>(st.st_size)};
      FIC_date(cible.c_str(), f.date);
      const std::string parque_ici = parque(f);
      if (parque_ici.empty()) {
        ligne_erreur(__LINE__, texte("Err_Dirpush_DeplacementErreur"), cible);
        trouve = -1;
        break;
      }
      ligne_transfert(CODE_DEPLACE, f, remplit(texte("Msg_Dirpush_NonEnvoye"), {parque_ici}));
      continue;
    }
    if (!ok) {
      if (errno == ENOENT || errno == EEXIST || errno == EBUSY) continue;
      ligne_erreur(__LINE__, texte("Err_Dirpush_DeplacementTmp"), entree);
      trouve = -1;
      break;
    }
    chemin = cible;
    nom = n;
    trouve = 1;
  }
  REP_ferme(slot);
  return trouve == 0 ? retire_travail() : trouve;
}

int envoi_dirpush(const std::string& chemin, const std::string& nom, bool reprise) {
  const Reglages& r = etat().r;
  Fichier f{chemin, nom, "", 0};
  {
    struct stat st;
    if (stat(chemin.c_str(), &st) == 0) {
      f.taille = static_cast<long>(st.st_size);
      f.date_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    FIC_date(chemin.c_str(), f.date);
  }
  EnvoiRetenu e;
  const int lu = lit_envoi_retenu(chemin_envoi(), e);
  // Taken again after a stop: asked for again under the identifier the
  // record gives it, since the partner may hold it. A record that names no
  // sending tells that the stop came before anything of it left; with no
  // record that can be read, nobody knows: it goes again, and the log says
  // so.
  bool reprendre = reprise && lu > 0 && e.identifiant != 0 && e.nom == nom;
  // A file of that name that is not the one that went (another size or
  // date) must not be taken for it: the partner's answer about that one
  // would delete this one unsent. It goes as a new transfer. (A record of
  // an earlier version tells neither: its file is taken for the one that
  // went, as that version did.)
  const bool autre = reprendre && e.taille >= 0 && (e.taille != f.taille || e.date != f.date_ns);
  if (autre) {
    reprendre = false;
    ligne_erreur(__LINE__, remplit(texte("Err_Dirpush_AutreFichier"), {std::to_string(e.identifiant)}), chemin);
  }
  bool avertir = reprise && !reprendre && !autre && !(lu > 0 && e.identifiant == 0);
  // A restart the partner refused (it cannot say whether it has the file):
  // a new transfer under the same identifier.
  bool renvoi = false;
  const std::string nom_partenaire = r.nomficcom + "|" + nom;
  char libelle[ZQET5_TAILLE_LIBELLE] = {};
  int rc = 0;
  for (int essai = 1; essai <= NB_ESSAIS; ++essai) {
    libelle[0] = '\0';
    auto* portserie = fonction<ZQET5_param_portserie_t>("param_portserie");
    rc = portserie ? portserie("COM1", "38400", 0, 0, libelle) : -1;
    if (rc != 0) {
      deconnecte();
      if (essai == NB_ESSAIS) {
        ligne_erreur(__LINE__, texte("Err_Dirpush_PortSerie"), libelle);
        return -1;
      }
      TPS_attente(r.delai_rejeu);
      continue;
    }
    if (auto* modem = fonction<ZQET5_param_modem_t>("param_modem"))
      modem("ATZ", "ATE1V1", "", "", "", "CONNECT", "RR", 1000, libelle);
    if (auto* pad = fonction<ZQET5_param_pad_t>("param_pad"))
      pad("SET1:0,2:0,3:0,4:5,5:0,7:0,8:0,9:0,10:0", "SET12:0,13:0,14:0,15:0,16:0,17:0,18:0,19:0,20:0", 0, 0, 0, 2,
          libelle);
    auto* connecte = fonction<ZQET5_connecte_ip_t>("connecte_ip");
    rc = connecte ? connecte(r.adresse.c_str(), r.port, "", "", "", "", "", "", r.logon1.c_str(), r.logon2.c_str(),
                             r.iddem.c_str(), r.idser.c_str(), r.ctlacc.c_str(), r.tailmax, r.intpoi, r.fenacq, 0, 1,
                             libelle)
                  : -1;
    bool attendre = true;
    if (rc == 0) {
      bool nouveau = !reprendre && !renvoi;
      if (!nouveau) {
        // The transfer under the identifier the record gives it: asked for
        // again, or, refused, a new one under it.
        uint32_t retenu = 0;
        auto* prepare = fonction<ZQET5_prepare_envoi_t>("prepare_envoi");
        rc = prepare ? prepare(e.identifiant, reprendre ? 1 : 0, &retenu, libelle) : -1;
        // Held by a sending of another program on this machine: a new one.
        nouveau = rc == 0 && retenu != e.identifiant;
      }
      // A new sending goes under an identifier no sender of the directory
      // took, so that no two files share one.
      if (rc == 0 && nouveau) {
        rc = prend_identifiant(e, f, libelle);
        // The file stays in its folder, taken again at the next start.
        if (rc == ARRET_PENDANT_PRISE) {
          deconnecte();
          return 0;
        }
        if (rc < 0) {
          deconnecte();
          return -1;
        }
      }
      // Marked before its TRANS.END; a restart of a marked sending checks
      // the server's restart point before its data.
      FinEnvoi fin{e};
      DebutReprise debut;
      const bool engage = reprendre && e.engage;
      if (rc == 0) {
        auto* prepare = fonction<ZQET5_prepare_fin_envoi_t>("prepare_fin_envoi");
        rc = prepare ? prepare(&FinEnvoi::marque, &fin, libelle) : -1;
      }
      if (rc == 0 && engage) {
        auto* prepare = fonction<ZQET5_prepare_debut_envoi_t>("prepare_debut_envoi");
        rc = prepare ? prepare(&DebutReprise::verifie, &debut, libelle) : -1;
      }
      if (rc == 0) {
        uint32_t nombre = 0;
        auto* envoie = fonction<ZQET5_envoie_fichier_t>("envoie_fichier");
        rc = envoie ? envoie(chemin.c_str(), 1, r.forficdis, r.coddondis, r.pi3bis.c_str(), r.pi4bis.c_str(), "",
                             nom_partenaire.c_str(), r.coddon, r.forart, r.modcpr, r.lgart, "", "", "", 0, 0, 0, 0, "",
                             &nombre, "", libelle)
                    : -1;
        const IssueEnvoi i = issue_envoi();
        deconnecte();
        // Not marked, not delivered: the file stays with its record, and
        // the service ends on the record it cannot write.
        if (fin.ratee) return -1;
        // The server acknowledged TRANS.END: it holds the file, whatever
        // failed after.
        if (rc == 0 || i.fin == FIN_ACQUITTEE) {
          // A restart taken from the start: a server that could not tell it
          // had the file may hold it twice.
          if (avertir || (reprendre && i.point <= 0)) ligne_erreur(__LINE__, texte("Err_Dirpush_Reprise"), chemin);
          ligne_transfert(0, f,
                          rc == 0 ? remplit(texte("Msg_Dirpush_Transferes"), {std::to_string(nombre)})
                                  : remplit(texte("Msg_Dirpush_FinAcquittee"), {libelle}));
          return termine(chemin);
        }
        if (reprendre && i.diagnostic == DIAGNOSTIC_DEJA_RECU) {
          ligne_transfert(0, f, remplit(texte("Msg_Dirpush_DejaRecu"), {std::to_string(e.identifiant)}));
          return termine(chemin);
        }
        // The whole file had left: a server that refuses its restart, or
        // would take it up from its start, may hold it. Not sent again:
        // kept aside at once.
        if (engage && (debut.au_debut || i.diagnostic != 0)) {
          if (debut.au_debut) std::snprintf(libelle, sizeof libelle, "%s", texte("Msg_Dirpush_RepriseAuDebut").c_str());
          break;
        }
        if (reprendre && i.diagnostic != 0) {
          reprendre = false;
          renvoi = true;
          avertir = true;
          attendre = false;
        } else if (!reprendre && i.diagnostic == 0 && !(i.fin == FIN_ENVOYEE && fin_repondue(rc))) {
          // Neither refused nor answered at its end: the server may hold
          // the file, or part of it. Asked again under its identifier, at
          // once when TRANS.END left.
          reprendre = true;
          attendre = i.fin != FIN_ENVOYEE;
        }
      }
    }
    deconnecte();
    // A stop asked is not held for the attempts left, nor taken for the
    // partner's failure at the last one (the line's waits give up then):
    // the file stays in tmp_fic with its record, taken again at the next
    // start.
    if (arret_demande()) return 0;
    if (essai == NB_ESSAIS) break;
    if (attendre) TPS_attente(r.delai_rejeu);
  }
  ligne_transfert(rc, f, libelle);
  deconnecte();
  // A restart unanswered, or refused by a server that cannot say: the
  // partner may hold the file.
  if (reprendre || renvoi)
    ligne_erreur(__LINE__, remplit(texte("Err_Dirpush_IssueInconnue"), {std::to_string(e.identifiant)}), chemin);
  const std::string cible = parque(f);
  if (cible.empty()) {
    ligne_erreur(__LINE__, texte("Err_Dirpush_Deplacement"), FIC_chemin("", r.rep_erreur, nom, ""));
    return -1;
  }
  ligne_transfert(CODE_DEPLACE, f, remplit(texte("Msg_Dirpush_Deplace"), {cible}));
  REP_synchronise(rep_pris().c_str());
  return oublie_envoi();
}

int init_dirpush(int, char**) {
  reset_dirpush();
  Etat& e = etat();
  if (lit_reglages(e.r) != 0) return -1;
  // One sender per record: two sharing it (one program name, one working
  // directory) would take each other's files and identifiers.
  const std::string verrou = chemin_envoi() + ".verrou";
  e.enregistrement.fd = open(verrou.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (e.enregistrement.fd < 0 || flock(e.enregistrement.fd, LOCK_EX | LOCK_NB) != 0) {
    const bool autre = e.enregistrement.fd >= 0 && errno == EWOULDBLOCK;
    log_erreur(MODULE, __LINE__, texte(autre ? "Err_Service_Deja_Lance" : "Err_Dirpush_Enregistrement").c_str(),
               chemin_absolu(verrou).c_str());
    e.enregistrement.libere();
    return -1;
  }
  // The library comes from RepBin, or from beside the program.
  std::string rep = lit_general("RepBin");
  if (rep.empty()) rep = rep_programme();
  LIB_repertoire(rep.c_str());
  std::string version, erreur;
  if (LIB_charge(BIBLIOTHEQUE, version, erreur) != 0) {
    log_erreur(MODULE, __LINE__, texte("Err_Dirpush_Bibliotheque").c_str(), erreur.c_str());
    return -1;
  }
  // A library of an earlier version lacks the calls that keep a file from
  // going twice: without them no file could go, and each would end in the
  // error directory with no reason given. The service does not start.
  for (const char* nom : {"param_portserie", "connecte_ip", "deconnecte", "envoie_fichier", "prepare_envoi",
                          "infos_envoi", "prepare_fin_envoi", "prepare_debut_envoi"}) {
    if (LIB_fonction(BIBLIOTHEQUE, nom, erreur) == nullptr) {
      log_erreur(MODULE, __LINE__, texte("Err_Dirpush_Bibliotheque").c_str(), erreur.c_str());
      return -1;
    }
  }
  if (!e.r.fic_trace.empty()) {
    auto* trace = fonction<ZQET5_setTrace_t>("setTrace");
    if (trace == nullptr || trace(e.r.fic_trace.c_str()) != 0) {
      log_erreur(MODULE, __LINE__, texte("Err_Dirpush_Trace").c_str(), e.r.fic_trace.c_str());
      return -1;
    }
  }
  ligne_activite(texte("Msg_Dirpush_Lancement"));
  return 0;
}

int cycle_dirpush() {
  Etat& e = etat();
  const int64_t maintenant = TPS_ecoule();
  if (e.scan_fait && maintenant - e.dernier_scan < static_cast<int64_t>(e.r.delai_scan) * 10) {
    TPS_attente(10);
    return 0;
  }
  ligne_activite(texte("Msg_Dirpush_Scan"));
  std::string chemin, nom;
  bool reprise = false;
  const int s = scan_dirpush(chemin, nom, &reprise);
  e.scan_fait = true;
  e.dernier_scan = maintenant;
  if (s < 0) return -2;
  if (s > 0) {
    if (envoi_dirpush(chemin, nom, reprise) != 0) return -2;
    e.scan_fait = false;  // files may remain: scan again at once
  }
  return 0;
}

int fin_dirpush() {
  ligne_activite(texte("Msg_Dirpush_Arret"));
  return 0;
}

const char* description_dirpush() { return "Diredazo dirpush PeSIT"; }

void reset_dirpush() {
  Etat& e = etat();
  e.r = Reglages{};
  e.scan_fait = false;
  e.dernier_scan = 0;
  e.enregistrement.libere();
  e.pris.libere();
  e.signales.clear();
}

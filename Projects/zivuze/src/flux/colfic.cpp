// Directory collector.
#include "colfic.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "config.h"
#include "fichier.h"
#include "ecriture.h"
#include "horodate.h"
#include "lignes.h"
#include "macro.h"
#include "noms_exterieurs.h"
#include "resultat_commande.h"
#include "specif.h"
#include "sql.h"
#include "stockage.h"
#include "utilfic.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "colfic";
constexpr const char* BASE_TRAVAIL = "xixmxpxr";
constexpr int NUMERR_STOCKAGE = 50001;
constexpr int NUMERR_COMMANDE = 50000;
constexpr int NUMERR_RESULTAT = 50002;
constexpr int NUMERR_NOM_TRAVAIL = 50004;
// Seconds a file may stay under another engine's work name before it is
// reported ([General] DelaiNomTravail): until then that engine may still be
// storing it.
constexpr int DELAI_NOM_TRAVAIL_S = 3600;
constexpr std::size_t TAILLE_FICHIER = 256;
constexpr std::size_t TAILLE_COLONNE = 255;
constexpr int NB_PARAMETRES = 10;

// "xixmxpxr." followed by digits only: some engine's work name.
bool est_nom_travail(const std::string& nom) {
  const std::string prefixe = std::string(BASE_TRAVAIL) + ".";
  if (nom.size() <= prefixe.size() || nom.compare(0, prefixe.size(), prefixe) != 0) return false;
  for (std::size_t i = prefixe.size(); i < nom.size(); ++i)
    if (nom[i] < '0' || nom[i] > '9') return false;
  return true;
}

// ".xixmxpxr.<digits>.d": some engine's folder of held files.
bool est_rep_tenus(const std::string& nom) {
  return nom.size() > 3 && nom[0] == '.' && nom.compare(nom.size() - 2, 2, ".d") == 0 &&
         est_nom_travail(nom.substr(1, nom.size() - 3));
}

bool fichier_ordinaire(const std::string& chemin) {
  struct stat st;
  return lstat(chemin.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Record of a claim: a hidden file beside the work name (".xixmxpxr.<n>",
// never collected) that holds the claimed file's own name while the claim
// lasts, so that an interrupted run can give the file its name back.
std::string fichier_claim(const std::string& travail) {
  const std::size_t sep = travail.rfind('/');
  return sep == std::string::npos ? "." + travail : travail.substr(0, sep + 1) + "." + travail.substr(sep + 1);
}

// Writes the record before the claim. When it cannot be written none is
// left (a record of an earlier claim would name another file).
void note_claim(const std::string& travail, const std::string& nom) {
  const std::string fichier = fichier_claim(travail);
  const int fd = open(fichier.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ecrit = false;
  if (fd >= 0) {
    ecrit = write(fd, nom.data(), nom.size()) == static_cast<ssize_t>(nom.size());
    ecrit = close(fd) == 0 && ecrit;
  }
  if (!ecrit) unlink(fichier.c_str());
}

void oublie_claim(const std::string& travail) { unlink(fichier_claim(travail).c_str()); }

// Gives a work file left by an interrupted run its own name back, as its
// record names it, unless a file of that name has arrived since. 0 done,
// -1 not possible (no record, or the name is taken).
int rend_nom_claim(const std::string& travail) {
  const std::string fichier = fichier_claim(travail);
  std::string nom;
  const int fd = open(fichier.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  char tampon[TAILLE_FICHIER];
  const ssize_t n = read(fd, tampon, sizeof tampon);
  close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof tampon) return -1;
  nom.assign(tampon, static_cast<std::size_t>(n));
  if (nom == "." || nom == ".." || nom.find('/') != std::string::npos || nom.find('\0') != std::string::npos ||
      est_nom_travail(nom))
    return -1;
  const std::size_t sep = travail.rfind('/');
  const std::string chemin = (sep == std::string::npos ? std::string() : travail.substr(0, sep + 1)) + nom;
  if (FIC_deplace(travail.c_str(), chemin.c_str()) != 0) return -1;
  unlink(fichier.c_str());
  log_erreur(MODULE, __LINE__, TexteLocal("Msg_Trt_FichierTravailRendu"), (travail + " -> " + chemin).c_str());
  return 0;
}

// Renames fichier to base + "." + a time stamp (and a counter when taken),
// logged. 0 done (or nothing there any more), -1 it stays (logged).
int met_de_cote(const std::string& fichier, const std::string& base_nom) {
  const std::string base = base_nom + "." + TPS_horodate();
  for (int k = 0; k < 100; ++k) {
    const std::string cible = k == 0 ? base : base + "-" + std::to_string(k);
    if (FIC_deplace(fichier.c_str(), cible.c_str()) == 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_FichierTravail"), (fichier + " -> " + cible).c_str());
      return 0;
    }
    if (errno == ENOENT) return 0;
    if (errno != EEXIST) break;
  }
  log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_FichierTravail"), fichier.c_str());
  return -1;
}

// A file under this engine's work name that no claim of this run holds: the
// data of an interrupted collection. It gets its own name back when its
// claim record names it; otherwise it is renamed aside, never deleted.
// 0 done (or nothing there any more), -1 it stays where it is (logged).
int garde_de_cote(const std::string& travail) {
  if (rend_nom_claim(travail) == 0) return 0;
  if (met_de_cote(travail, travail) != 0) return -1;
  oublie_claim(travail);
  return 0;
}

// Gives the claimed file its own name back. When a new file of that name
// has arrived meanwhile, ours is renamed aside instead (logged). 0, or -1
// (logged: the file stays under the work name).
int rend_nom(const std::string& travail, const std::string& chemin) {
  if (FIC_deplace(travail.c_str(), chemin.c_str()) == 0) {
    oublie_claim(travail);
    return 0;
  }
  if (errno == EEXIST && garde_de_cote(travail) == 0) return 0;
  log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_Renommage"), chemin.c_str());
  return -1;
}

// Files collected for removal are held, from their claim until their row
// is committed, in a hidden directory of this engine beside them
// (".xixmxpxr.<n>.d", never scanned), under their own names: the claim is
// one rename that no other engine can also win, and a batch of rows may
// hold many files at once. Before its row can be committed, a held file
// gets a record beside it, ".<S_ID>", that names its result row and its
// stored file (FIC_ID, a line feed, the file's own name); the record is
// synced with the batch's copies and undone with its row. So a held file
// without a record was never committed. After the commit the file is
// removed, then its record. A run that stopped in between leaves records:
// the next scan of the directory asks the database whether each one's row
// was committed, removes the held file when it was, and gives back only
// the files whose rows were not.
std::string rep_tenus(const std::string& dossier, int num_proc) {
  return dossier + "." + nom_travail_colfic(num_proc) + ".d";
}

std::string chemin_releve(const std::string& tenus, int s_id) { return tenus + "/." + std::to_string(s_id); }

// While the engine uses its held folder (settling it, holding the files of
// a scan until their batch is committed) it holds a shared lock (flock) on
// it: another engine that finds the folder meanwhile cannot lock it and
// knows the collection is in progress, however long it takes or the clock
// says. The lock ends with the process: a folder left by a kill is seen as
// over. Where no lock can be had, the work goes on without it.
struct VerrouTenus {
  std::string chemin;
  int fd = -1;
  void prend(const std::string& tenus) {
    // Still the folder under that name: the settling removes an empty one
    // and a take makes it anew, and a lock on the one gone guards nothing.
    struct stat tenu, nom;
    if (fd >= 0 && chemin == tenus && fstat(fd, &tenu) == 0 && lstat(tenus.c_str(), &nom) == 0 &&
        tenu.st_dev == nom.st_dev && tenu.st_ino == nom.st_ino)
      return;
    libere();
    fd = open(tenus.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) chemin = tenus;
  }
  void libere() {
    if (fd >= 0) close(fd);
    fd = -1;
    chemin.clear();
  }
};

VerrouTenus& verrou_tenus() {
  static VerrouTenus v;
  return v;
}

bool existe(const std::string& chemin) {
  struct stat st;
  return lstat(chemin.c_str(), &st) == 0;
}

// Whoever writes in the folder may put a link or a file under the held
// directory's name: a link would lead the held files out of the folder,
// and the files where it points would be given back and collected. Only a
// plain directory is used. 1 absent, 0 a directory, -1 refused.
int etat_tenus(const std::string& tenus) {
  struct stat st;
  if (lstat(tenus.c_str(), &st) != 0) return errno == ENOENT ? 1 : 0;
  return S_ISDIR(st.st_mode) ? 0 : -1;
}

// A sub-folder entry that is a link is not entered: it would lead the
// collection (and the removals) out of the folder.
bool sous_dossier_ordinaire(const std::string& chemin) {
  struct stat st;
  return lstat(chemin.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the record of a held file whose row is about to be validated. It
// reaches the disk before the commit: with the batch's copies when the undo
// list takes it (which also deletes it when the row is undone), or here.
// 0 or -1 (nothing left).
int note_releve(const std::string& releve, int fic_id, const std::string& nom) {
  const std::string texte = std::to_string(fic_id) + "\n" + nom;
  const int fd = open(releve.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const bool avec_copies = note_copie_transaction(releve) == 0;
  bool ecrit = write(fd, texte.data(), texte.size()) == static_cast<ssize_t>(texte.size());
  if (ecrit && !avec_copies) ecrit = fdatasync(fd) == 0;
  ecrit = close(fd) == 0 && ecrit;
  if (ecrit && !avec_copies) ecrit = REP_synchronise_parent(releve.c_str()) == 0;
  if (!ecrit) unlink(releve.c_str());
  return ecrit ? 0 : -1;
}

// The row and file a record names. False when it cannot be read whole: it
// was being written, so its row was never committed.
bool lit_releve(const std::string& releve, int* fic_id, std::string& nom) {
  const int fd = open(releve.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char tampon[2 * TAILLE_FICHIER];
  const ssize_t n = read(fd, tampon, sizeof tampon);
  close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof tampon) return false;
  const std::string texte(tampon, static_cast<std::size_t>(n));
  const std::size_t fin = texte.find('\n');
  if (fin == std::string::npos || fin == 0 || fin > 10) return false;
  long long valeur = 0;
  for (std::size_t i = 0; i < fin; ++i) {
    if (texte[i] < '0' || texte[i] > '9') return false;
    valeur = valeur * 10 + (texte[i] - '0');
  }
  // Not a key this engine wrote (ten digits pass an int).
  if (valeur <= 0 || valeur > 0x7fffffff) return false;
  *fic_id = static_cast<int>(valeur);
  nom = texte.substr(fin + 1);
  return !nom.empty() && nom != "." && nom != ".." && nom[0] != '.' && nom.find('/') == std::string::npos &&
         nom.find('\0') == std::string::npos;
}

// S_ID of a record's name (".<S_ID>"), or 0 for another name.
int s_id_releve(const std::string& nom) {
  if (nom.size() < 2 || nom.size() > 11 || nom[0] != '.') return 0;
  for (std::size_t i = 1; i < nom.size(); ++i)
    if (nom[i] < '0' || nom[i] > '9') return 0;
  const long long v = std::stoll(nom.substr(1));
  return v > 0 && v <= 0x7fffffff ? static_cast<int>(v) : 0;
}

// Whether the result row s_id of this engine, for the stored file fic_id,
// is committed: 1 yes, 0 no, -1 the database cannot tell (logged). After a
// commit whose answer did not come (nouvelle), the row is read with a lock
// on a new connection: the read waits for that commit to end on the server,
// so its answer holds.
int ligne_validee(int s_id, int fic_id, int num_proc, bool nouvelle) {
  std::string entree, sortie;
  noms_tables_activite(TAC_COLFIC, entree, sortie);
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, nouvelle ? 0 : 1, nouvelle ? SQL_VERROU_EXCLUSIF : SQL_VERROU_AUCUN,
                   sortie.c_str(), &r))
    return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(r, 1, "S_ID") || sql_WhereInt(r, 1, SQL_OP_EGAL, "S_ID", s_id) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "FIC_ID", fic_id) || sql_WhereInt(r, 1, SQL_OP_EGAL, "S_NUMPROC", num_proc)) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  }
  if (nouvelle) {
    std::string lu;
    const int rc = sql_LitNouvelleConnexionPrepa(r, lu);
    if (rc == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    return rc == 0 ? 1 : 0;
  }
  const int rc = sql_ExecPrepa(r);
  if (rc == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  if (rc == 0) sql_LibereReq(r);
  return rc == 0 ? 1 : 0;
}

// Gives a held file its own name back in dossier; when the name has been
// taken meanwhile, it is put aside under the work name's stamp. 0 or -1
// (logged: it stays held, given back at the next scan).
int rend_tenu(const std::string& tenu, const std::string& dossier, const std::string& nom, int num_proc) {
  const std::string chemin = dossier + nom;
  if (FIC_deplace(tenu.c_str(), chemin.c_str()) == 0) return 0;
  if (errno == EEXIST && met_de_cote(tenu, dossier + nom_travail_colfic(num_proc)) == 0) return 0;
  log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_Renommage"), chemin.c_str());
  return -1;
}

// The records of committed rows whose held files are removed already, for
// a thread of their own to remove: a record holds data, and freeing its
// block can take milliseconds (a file system that discards freed blocks),
// while the engine goes on with the next rows. No one else uses their names
// (".<S_ID>" of a committed row: a key never given again). A record left by
// a stop is removed by the next settling, as after a kill; the scan waits
// for them all before its held directory goes, and a settling before it
// looks at the records.
class RetraitReleves {
 public:
  static RetraitReleves& instance() {
    // Never destroyed: its thread may still wait when the program ends.
    // Its lock is held across every fork, so that a copy never starts with
    // it taken; a copy has no thread and forgets the parent's records.
    static RetraitReleves* r = [] {
      RetraitReleves* n = new RetraitReleves;
      ::pthread_atfork([] { instance().m_.lock(); }, [] { instance().m_.unlock(); },
                       [] {
                         RetraitReleves& c = instance();
                         c.m_.unlock();
                         new (&c.travail_) std::condition_variable;
                         new (&c.fini_) std::condition_variable;
                         c.file_.clear();
                         c.en_cours_ = false;
                         c.processus_ = 0;
                       });
      return n;
    }();
    return *r;
  }

  void ajoute(const std::string& releve) {
    std::unique_lock<std::mutex> l(m_);
    if (!lance(l)) {
      l.unlock();
      unlink(releve.c_str());
      return;
    }
    file_.push_back(releve);
    travail_.notify_one();
  }

  // Returns once every record given is removed.
  void attend() {
    std::unique_lock<std::mutex> l(m_);
    if (processus_ != getpid()) return;
    fini_.wait(l, [this] { return file_.empty() && !en_cours_; });
  }

 private:
  // The thread of this process runs (started at the first record). false
  // when it cannot start: the record is then removed at once.
  bool lance(std::unique_lock<std::mutex>&) {
    if (processus_ == getpid()) return true;
    try {
      std::thread([this] { boucle(); }).detach();
    } catch (const std::system_error&) {
      processus_ = 0;
      return false;
    }
    processus_ = getpid();
    return true;
  }

  void boucle() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      travail_.wait(l, [this] { return !file_.empty(); });
      const std::string releve = std::move(file_.front());
      file_.pop_front();
      en_cours_ = true;
      l.unlock();
      unlink(releve.c_str());
      l.lock();
      en_cours_ = false;
      if (file_.empty()) fini_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable travail_, fini_;
  std::deque<std::string> file_;
  bool en_cours_ = false;
  pid_t processus_ = 0;  // whose thread runs
};

// A held file whose row is committed: removed, then its record (by the
// thread of RetraitReleves when en_fond). 0, or -1 when it cannot be
// removed (logged; it stays held with its record, and the next scan tries
// again).
int retire_tenu(const std::string& tenu, const std::string& releve, const std::string& chemin,
                bool en_fond = false) {
  if (FIC_supprime(tenu.c_str()) != 0 && errno != ENOENT) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_Suppression"), chemin.c_str());
    return -1;
  }
  if (en_fond)
    RetraitReleves::instance().ajoute(releve);
  else
    unlink(releve.c_str());
  return 0;
}

// What the database says of a held file with its record.
enum class Sort {
  Retire,    // row committed: the file and its record are removed
  ARendre,   // row not committed: the record is removed, the file is to be given back
  Garde,     // row committed but the file cannot be removed (logged): it stays held
  Inconnu,   // the database cannot tell: it stays held
};

Sort regle_tenu(const std::string& tenus, const std::string& dossier, const std::string& nom,
                const std::string& releve, int s_id, int fic_id, int num_proc, bool nouvelle = false) {
  const std::string tenu = tenus + "/" + nom;
  const int validee = ligne_validee(s_id, fic_id, num_proc, nouvelle);
  if (validee < 0) return Sort::Inconnu;
  if (validee == 0) return unlink(releve.c_str()) == 0 || errno == ENOENT ? Sort::ARendre : Sort::Garde;
  if (!existe(tenu)) {
    unlink(releve.c_str());
    return Sort::Retire;
  }
  if (retire_tenu(tenu, releve, dossier + nom) != 0) return Sort::Garde;
  log_erreur(MODULE, __LINE__, TexteLocal("Msg_Trt_FichierTenuRetire"), (dossier + nom).c_str());
  return Sort::Retire;
}

// Held files left in dossier (ending with '/') by a run that stopped: those
// whose rows were committed are removed, the others get their names back
// (logged); the empty directory goes. 0, or -1 when the database cannot
// tell (logged; nothing of the directory may be collected then: a record
// still names a file there), or -2 when the held directory is no plain
// directory (see etat_tenus).
int regle_tenus(const std::string& dossier, int num_proc) {
  RetraitReleves::instance().attend();
  const std::string rep = rep_tenus(dossier, num_proc);
  const int etat = etat_tenus(rep);
  if (etat != 0) return etat > 0 ? 0 : -2;
  verrou_tenus().prend(rep);
  const int fd = open(rep.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? -2 : 0;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return 0;
  }
  std::vector<std::string> noms, releves;
  while (const dirent* e = readdir(d)) {
    const std::string nom = e->d_name;
    if (nom == "." || nom == "..") continue;
    (nom[0] == '.' ? releves : noms).push_back(nom);
  }
  closedir(d);
  std::set<std::string> gardes;
  for (const std::string& r : releves) {
    const std::string releve = rep + "/" + r;
    const int s_id = s_id_releve(r);
    int fic_id = 0;
    std::string nom;
    if (s_id == 0 || !lit_releve(releve, &fic_id, nom)) {
      // Never completed, so its row was never committed.
      if (s_id != 0) unlink(releve.c_str());
      continue;
    }
    const Sort sort = regle_tenu(rep, dossier, nom, releve, s_id, fic_id, num_proc);
    if (sort == Sort::Inconnu) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_ValidationInconnue"), (dossier + nom).c_str());
      return -1;
    }
    if (sort == Sort::Garde) gardes.insert(nom);
  }
  for (const std::string& nom : noms) {
    const std::string tenu = rep + "/" + nom;
    if (gardes.count(nom) || !existe(tenu)) continue;
    if (rend_tenu(tenu, dossier, nom, num_proc) == 0)
      log_erreur(MODULE, __LINE__, TexteLocal("Msg_Trt_FichierTravailRendu"), (tenu + " -> " + dossier + nom).c_str());
  }
  rmdir(rep.c_str());
  return 0;
}

// The held file once its row's fate is known: removed after the commit;
// given back when its row was undone (the undo list took its record along).
// When the commit failed, the record is still there: the database says
// what became of the row, or, when it cannot, the file stays held until a
// later scan asks again.
void fin_tenu(bool valide, const std::string& tenus, const std::string& dossier, const std::string& nom,
              int s_id, int fic_id, int num_proc) {
  const std::string tenu = tenus + "/" + nom;
  const std::string releve = chemin_releve(tenus, s_id);
  if (valide) {
    retire_tenu(tenu, releve, dossier + nom, true);
    return;
  }
  Sort sort = Sort::ARendre;
  if (existe(releve)) sort = regle_tenu(tenus, dossier, nom, releve, s_id, fic_id, num_proc, validation_incertaine());
  if (sort == Sort::ARendre) rend_tenu(tenu, dossier, nom, num_proc);
  if (sort == Sort::Inconnu)
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_ValidationInconnue"), (dossier + nom).c_str());
}

// A claim under the work name is held with a shared lock on the file, taken
// before the rename and kept until the file has its name back: another
// engine that finds the work name meanwhile cannot lock it and knows the
// claim is in progress, however long the store takes or the clock says.
// The lock ends with the process, so a claim cut by a kill is seen as over.
// When no lock can be had (none on that file system, or another holds one)
// the claim goes on as before.
struct VerrouClaim {
  int fd = -1;
  VerrouClaim() = default;
  VerrouClaim(const VerrouClaim&) = delete;
  VerrouClaim& operator=(const VerrouClaim&) = delete;
  ~VerrouClaim() {
    if (fd >= 0) close(fd);
  }
  void prend(const std::string& chemin) {
    fd = open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0) {
      close(fd);
      fd = -1;
    }
  }
};

// One entry of a directory search.
struct Entree {
  std::string chemin;
  std::string nom;
  bool repertoire = false;
  bool tenus = false;  // another engine's folder of held files
};

// Every entry of a search pattern, read before any is touched (a renamed
// file must not come back in the same scan). 1 entries read (possibly
// none: the search could not start), -1 the search ended with an error.
int liste_entrees(const std::string& motif, std::vector<Entree>& entrees) {
  entrees.clear();
  const int slot = REP_premier(motif.c_str());
  if (slot < 0) return 1;
  const std::size_t sep = motif.find_last_of("/\\");
  const std::size_t debut_nom = sep == std::string::npos ? 0 : sep + 1;
  for (;;) {
    std::string chemin;
    char genre = 0;
    const int n = REP_suivant(slot, chemin, &genre);
    if (n == 0) break;
    if (n < 0) {
      REP_ferme(slot);
      return -1;
    }
    Entree e;
    e.nom = chemin.size() > debut_nom ? chemin.substr(debut_nom) : chemin;
    e.chemin = std::move(chemin);
    e.repertoire = genre == 'R';
    entrees.push_back(std::move(e));
  }
  REP_ferme(slot);
  return 1;
}

// Ends the row without a collected file: one result row, input row done.
int termine_ligne(int num_proc, int s_result, int numerr, const std::string& libelle) {
  std::string entree, sortie;
  noms_tables_activite(TAC_COLFIC, entree, sortie);
  if (debut_transaction() != 0) return -1;
  int r = 0;
  if (prepa_sortie(sortie.c_str(), num_proc, 0, &r, s_result, numerr, libelle.c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  return termine_sortie(MODULE, r, entree.c_str());
}

// Bytes of the held files in a held folder open at fd (their records, the
// names beginning with '.', aside).
int64_t taille_tenus(int fd) {
  const int copie = dup(fd);
  DIR* d = copie >= 0 ? fdopendir(copie) : nullptr;
  if (d == nullptr) {
    if (copie >= 0) close(copie);
    return 0;
  }
  int64_t total = 0;
  while (const dirent* e = readdir(d)) {
    struct stat st;
    if (e->d_name[0] != '.' && fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      total += st.st_size;
  }
  closedir(d);
  return total;
}

// A regular file under another engine's work name, or another engine's
// folder of held files, whose inode has not changed (no rename, no write,
// no file in or out) for DelaiNomTravail seconds is no collection in
// progress: the data of that engine's cut collection (or a file its sender
// named so), withheld until that engine comes back. It is never moved,
// changed or taken: that engine may still give it back, and taking it
// could double or lose it. It is reported once, by an error row (50004, no
// file) that names its folder, name, date and size (of a held folder: its
// files' bytes), which the orchestrator turns into an alert, and by a log
// line. That row is also the record of the report: a later scan, by any
// engine, after a restart too, finds it and says nothing more. A lock on it
// (flock, opened for reading) keeps two engines from reporting it at once,
// and passes by one whose engine still holds it (VerrouClaim, VerrouTenus).
// 1 reported, 0 nothing to report, -1 failure (rolled back).
int signale_nom_travail(int num_proc, const std::string& repertoire, const Entree& e, int delai_s, bool& ordre_marque) {
  struct stat st;
  if (lstat(e.chemin.c_str(), &st) != 0 || !(e.tenus ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) return 0;
  struct timespec maintenant;
  clock_gettime(CLOCK_REALTIME, &maintenant);
  const int64_t age_ns = (int64_t{maintenant.tv_sec} - st.st_ctim.tv_sec) * 1000000000 +
                         (maintenant.tv_nsec - st.st_ctim.tv_nsec);
  if (age_ns < int64_t{delai_s} * 1000000000) return 0;
  // Without the lock (no read right, no locks there) it is reported all the same.
  const int fd = open(e.chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (e.tenus ? O_DIRECTORY : 0));
  struct Verrou {
    int fd;
    ~Verrou() {
      if (fd >= 0) close(fd);
    }
  } verrou{fd};
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return 0;
  // The lookup must see what another engine committed before the lock was
  // ours: not from within the batch's transaction, whose view may be older.
  if (valide_lot() != 0) return -1;

  std::string entree, sortie;
  noms_tables_activite(TAC_COLFIC, entree, sortie);
  std::string date;
  FIC_date(e.chemin.c_str(), date);
  const std::string rep = coupe(repertoire, TAILLE_COLONNE);
  const std::string nom = coupe(e.nom, TAILLE_COLONNE);
  const int64_t octets = e.tenus ? (fd >= 0 ? taille_tenus(fd) : 0) : st.st_size;
  const std::string taille = std::to_string(static_cast<long long>(octets));
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, sortie.c_str(), &r)) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(r, 1, "S_ID") || sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "S_NUMERR", NUMERR_NOM_TRAVAIL) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "S_REPERT", rep) || sql_WhereChaine(r, 1, SQL_OP_EGAL, "S_NOMFIC", nom) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "S_TAILFIC", taille) ||
      (date.empty() ? sql_WhereNull(r, 1, "S_DATEFIC") : sql_WhereDate(r, 1, SQL_OP_EGAL, "S_DATEFIC", date.c_str()))) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  }
  const int rc = sql_ExecPrepa(r);
  if (rc == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  if (rc == 0) {
    sql_LibereReq(r);
    return 0;
  }

  const std::string texte = TexteLocal(e.tenus ? "Err_Trt_TenusAutre" : "Err_Trt_NomTravailAutre");
  if (debut_transaction() != 0) return -1;
  auto echec = [] {
    annule_transaction();
    return -1;
  };
  if (prepa_sortie(sortie.c_str(), num_proc, 0, &r, 4, NUMERR_NOM_TRAVAIL,
                   (texte + " : " + nom_lisible(e.nom)).c_str()) != 0)
    return echec();
  if (sql_ValChaine(r, "S_REPERT", rep) || sql_ValChaine(r, "S_NOMFIC", nom) ||
      (!date.empty() && sql_ValDate(r, "S_DATEFIC", date.c_str())) || sql_ValChaine(r, "S_TAILFIC", taille)) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
    sql_LibereReq(r);
    return echec();
  }
  if (sql_ExecPrepa(r) == 1) {
    echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    return echec();
  }
  if (!ordre_marque && evenement_traite(entree.c_str()) != 0) return echec();
  // Committed while the lock is held, so that the next engine sees it.
  if (valide_transaction() != 0 || valide_lot() != 0) return -1;
  ordre_marque = true;
  log_erreur(MODULE, __LINE__, texte.c_str(), nom_lisible(e.chemin).c_str());
  return 1;
}

// The files of one directory entry list: file entries are collected, work
// names of engines are left alone (ours, left over, is put aside; another
// engine's, when it stays, is reported once). Sub-directories are handed
// back through sous_reps. The number of files taken, or -1; *signales
// counts the work files reported.
int collecte_entrees(int num_proc, const std::string& repertoire, const std::vector<Entree>& entrees,
                     const std::string& suppr, bool& ordre_marque, std::vector<const Entree*>* sous_reps,
                     int* signales) {
  const std::string mien = nom_travail_colfic(num_proc);
  int delai_nom_travail = -1;  // seconds, read at the first foreign work name
  int pris = 0;
  std::string dossier;  // of the entries, ending with '/'
  for (const Entree& e : entrees) {
    if (e.repertoire) {
      if (sous_reps && sous_dossier_ordinaire(e.chemin)) sous_reps->push_back(&e);
      continue;
    }
    if (e.tenus || est_nom_travail(e.nom)) {
      if (e.nom == mien) {
        garde_de_cote(e.chemin);
        continue;
      }
      // The setting is read once a list, and only when such a file is there.
      if (delai_nom_travail < 0) delai_nom_travail = lit_general_nombre("DelaiNomTravail", DELAI_NOM_TRAVAIL_S);
      const int rc = signale_nom_travail(num_proc, repertoire, e, delai_nom_travail, ordre_marque);
      if (rc < 0) return -1;
      *signales += rc;
      continue;
    }
    if (dossier.empty()) dossier = e.chemin.substr(0, e.chemin.rfind('/') + 1);
    const int rc = importe_fichier(num_proc, repertoire, e.chemin, suppr, &ordre_marque);
    if (rc < 0) return -1;
    pris += rc;
  }
  // The files held for this directory are removed with this commit: the
  // next scan must not find them held.
  if (valide_lot() != 0) return -1;
  RetraitReleves::instance().attend();
  if (!dossier.empty()) rmdir(rep_tenus(dossier, num_proc).c_str());
  verrou_tenus().libere();
  return pris;
}

// The folders of held files of other engines in dossier (hidden: the search
// never gives them), added to entrees.
void tenus_des_autres(std::string dossier, int num_proc, std::vector<Entree>& entrees) {
  dossier.back() = '/';
  DIR* d = opendir(dossier.c_str());
  if (d == nullptr) return;
  const std::string mien = "." + nom_travail_colfic(num_proc) + ".d";
  while (const dirent* e = readdir(d)) {
    const std::string nom = e->d_name;
    if (nom[0] != '.' || nom == mien || !est_rep_tenus(nom)) continue;
    Entree t;
    t.chemin = dossier + nom;
    t.nom = nom;
    t.tenus = true;
    entrees.push_back(std::move(t));
  }
  closedir(d);
}

// The entries of a search pattern, once the files held there by a run that
// stopped are settled. As liste_entrees, and -2 when they cannot be
// settled (logged), -3 when the held directory is refused (its path in
// *refuse).
int liste_entrees_reglees(int num_proc, const std::string& motif, std::vector<Entree>& entrees,
                          std::string* refuse) {
  entrees.clear();
  const std::size_t sep = motif.find_last_of("/\\");
  if (sep != std::string::npos) {
    std::string dossier = motif.substr(0, sep + 1);
    dossier.back() = '/';
    const int rc = regle_tenus(dossier, num_proc);
    if (rc == -2) {
      *refuse = rep_tenus(dossier, num_proc);
      return -3;
    }
    if (rc != 0) return -2;
  }
  const int rc = liste_entrees(motif, entrees);
  if (rc > 0 && sep != std::string::npos) tenus_des_autres(motif.substr(0, sep + 1), num_proc, entrees);
  return rc;
}

}  // namespace

std::string nom_travail_colfic(int num_proc) {
  return std::string(BASE_TRAVAIL) + "." + std::to_string(num_proc);
}

// ---------------------------------------------------------------- one file

int importe_fichier(int num_proc, const std::string& repertoire, const std::string& chemin,
                    const std::string& suppr, bool* ordre_marque) {
  std::string entree, sortie;
  noms_tables_activite(TAC_COLFIC, entree, sortie);
  // The path comes from the scan, joined by '/': the name is what follows
  // the last '/', whatever bytes it holds (a '\' included).
  const std::size_t sep = chemin.rfind('/');
  const std::string dossier = sep == std::string::npos ? std::string() : chemin.substr(0, sep + 1);
  const std::string nom = sep == std::string::npos ? chemin : chemin.substr(sep + 1);
  const std::string travail = dossier + nom_travail_colfic(num_proc);

  if (!fichier_ordinaire(chemin)) return 0;
  // A work file left by an interrupted run is dealt with first: its claim
  // record is about to be rewritten.
  struct stat st;
  if (lstat(travail.c_str(), &st) == 0 && garde_de_cote(travail) != 0) return 0;
  const bool a_retirer = !suppr.empty() && suppr[0] == '1';
  const std::string tenus = rep_tenus(dossier, num_proc);
  const std::string tenu = tenus + "/" + nom;
  auto rend = [&] { return a_retirer ? rend_tenu(tenu, dossier, nom, num_proc) : rend_nom(travail, chemin); };
  VerrouClaim claim;  // until the return, the name given back
  // Claim: nothing is replaced; a file already gone (another engine took
  // it) is skipped, and one that a writer opened just before is given back.
  int pris = 0;
  if (a_retirer) {
    // Into the held directory.
    if (mkdir(tenus.c_str(), 0700) != 0 && errno != EEXIST) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_Renommage"), tenus.c_str());
      return -1;
    }
    // Put there since the scan began: the file waits for the next scan,
    // which refuses the folder.
    if (etat_tenus(tenus) < 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_TenusRefuse"), nom_lisible(tenus).c_str());
      return 0;
    }
    verrou_tenus().prend(tenus);
    pris = FIC_prend(chemin, tenu);
  } else {
    claim.prend(chemin);
    note_claim(travail, nom);
    pris = FIC_prend(chemin, travail);
    if (pris == 0) oublie_claim(travail);
  }
  if (pris < 0) return rend() == 0 ? 0 : -1;
  if (pris == 0) return 0;
  const std::string& pris_ici = a_retirer ? tenu : travail;

  std::string date;
  FIC_date(pris_ici.c_str(), date);
  const int64_t taille = FIC_taille(pris_ici.c_str());

  auto echec = [&] {
    annule_transaction();
    rend();
    return -1;
  };
  if (debut_transaction() != 0) {
    rend();
    return -1;
  }
  int fic_id = 0;
  std::string message;
  if (stocke_fichier(pris_ici.c_str(), evt_clt_id(), &fic_id, message) != 0) return echec();
  int r = 0;
  if (fic_id != 0) {
    if (prepa_sortie(sortie.c_str(), num_proc, fic_id, &r, 1, 0, TexteLocal("Msg_Trt_Import")) != 0)
      return echec();
    if (sql_ValChaine(r, "S_REPERT", coupe(repertoire, TAILLE_COLONNE)) ||
        sql_ValChaine(r, "S_NOMFIC", coupe(nom, TAILLE_COLONNE)) ||
        (!date.empty() && sql_ValDate(r, "S_DATEFIC", date.c_str())) ||
        sql_ValChaine(r, "S_TAILFIC", std::to_string(taille))) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
      sql_LibereReq(r);
      return echec();
    }
  } else if (prepa_sortie(sortie.c_str(), num_proc, 0, &r, 4, NUMERR_STOCKAGE, message.c_str()) != 0) {
    return echec();
  }
  // A refused file is the only copy of its data: it stays.
  if (a_retirer && fic_id == 0 && rend() != 0) {
    sql_LibereReq(r);
    return echec();
  }
  if (sql_ExecPrepa(r) == 1) {
    echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    return echec();
  }
  const int s_id = static_cast<int>(sql_DerniereCleReq(r));
  if (s_id <= 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    return echec();
  }
  // The input row is marked done once, with the first file collected.
  const bool deja_marque = ordre_marque && *ordre_marque;
  if (!deja_marque && evenement_traite(entree.c_str()) != 0) return echec();
  if (a_retirer && fic_id != 0) {
    // A stored file is removed only once its row is committed (the rows
    // of a batch commit together): until then it is held, with the record
    // that names its row.
    if (s_id <= 0 || note_releve(chemin_releve(tenus, s_id), fic_id, nom) != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_Releve"), chemin.c_str());
      return echec();
    }
    if (apres_validation([tenus, dossier, nom, s_id, fic_id, num_proc](bool valide) {
          fin_tenu(valide, tenus, dossier, nom, s_id, fic_id, num_proc);
        }) != 0)
      return echec();
  }
  if (valide_transaction() != 0) {
    // Undone, or its outcome unknown: a held file is dealt with already.
    if (!a_retirer) rend_nom(travail, chemin);
    return -1;
  }
  if (ordre_marque) *ordre_marque = true;
  if (a_retirer) return 1;
  return rend_nom(travail, chemin) == 0 ? 1 : -1;
}

// ---------------------------------------------------------------- one row

int collecte_repertoire(int num_proc, const std::string& repertoire, const std::string& filtre,
                        const std::string& suppr, const std::string& commande,
                        const std::string& fic_res, int mode, int timeout, int sous_rep,
                        const std::string& login, const std::string& mot_de_passe) {
  const int clt_id = evt_clt_id();
  std::string resultat = fic_res;
  auto supprime_resultat = [&] {
    if (!resultat.empty()) FIC_supprime(resultat.c_str());
  };
  auto termine = [&](int s_result, int numerr, const std::string& libelle) {
    supprime_resultat();
    return termine_ligne(num_proc, s_result, numerr, libelle);
  };

  if (!commande.empty()) {
    // The command is expanded once, with its file names, when it runs.
    const std::string& ligne = commande;
    bool resultat_exterieur = false;
    std::string refus;
    const int rc = developpe_nom_fichier(clt_id, resultat, TAILLE_FICHIER, &resultat_exterieur, &refus);
    if (rc < 0) return -1;
    if (rc > 0 || verifie_chemin_complet(resultat, resultat_exterieur, refus) != 0) {
      resultat.clear();  // never deleted: it names nothing of ours
      return termine(4, NUMERR_COMMANDE + SPECIF_CMD_NON_LANCEE, refus);
    }
    supprime_resultat();
    // What the command does outside may not be done twice for another row.
    if (lot_par_ligne() != 0) return -1;
    int statut = 0, arrete = 0;
    std::string message;
    // A bad mode is this row's configuration, not a failure of the engine.
    if (ligne.compare(0, 8, "#{SCRIPT") != 0 && mode != 1 && mode != 2) {
      statut = SPECIF_CMD_NON_LANCEE;
      message = formate_texte(TexteLocal("Err_Spe_Mode"), {std::to_string(mode)});
    } else if ((arrete = execute_commande(ligne, "", "", resultat, mode, timeout, &statut, message,
                                          est_ligne_script(ligne))) < 0) {
      return -1;
    }
    // A script line killed for the engine's stop (told by the result: a
    // script's own code_err may be any number): nothing collected, the next
    // run does it all again.
    if (arrete == 1) return 1;
    if (statut != 0)
      return termine(4, NUMERR_COMMANDE + statut, formate_texte(TexteLocal("Err_Trt_Exec"), {message}));
    if (!resultat.empty() && mode == 1) {
      ResultatCommande rc;
      if (!lit_resultat_specif(resultat, "specif", rc))
        return termine(4, NUMERR_RESULTAT, formate_texte(TexteLocal("Err_Trt_FichierIncorrect"), {resultat}));
      if (rc.cod_err != 0)
        return termine(rc.niveau, rc.cod_err,
                       rc.lib_err.empty() ? std::string(TexteLocal("Err_Trt_Commande")) : rc.lib_err);
    }
  }

  if (!login.empty()) {
    std::string erreur;
    if (NET_connecte(repertoire.c_str(), login.c_str(), mot_de_passe.c_str(), erreur) != 0)
      return termine(4, 0, erreur);
  }

  // A held directory that is refused ends the row in error for its folder.
  auto refus_tenus = [&](const std::string& tenus) {
    return std::string(TexteLocal("Err_Trt_TenusRefuse")) + " : " + nom_lisible(tenus);
  };
  // The held folder's lock goes with the row, whatever its end.
  struct LibereTenus {
    ~LibereTenus() { verrou_tenus().libere(); }
  } libere_tenus;
  // An empty directory would mean the work directory: nothing to take there.
  int pris = 0;
  bool en_erreur = false;  // an error row ended the row
  int signales = 0;        // work files of other engines reported (error rows)
  if (!repertoire.empty()) {
    const std::string motif = FIC_chemin("", repertoire, filtre, "");
    std::vector<Entree> entrees;
    std::string tenus;
    const int liste = liste_entrees_reglees(num_proc, motif, entrees, &tenus);
    if (liste == -2) {
      supprime_resultat();
      return -1;
    }
    if (liste == -3) return termine(4, 0, refus_tenus(tenus));
    if (liste < 0) {
      supprime_resultat();
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_Repertoire"), motif.c_str());
      return -1;
    }
    std::vector<const Entree*> sous_reps;
    bool ordre_marque = false;
    const int n = collecte_entrees(num_proc, repertoire, entrees, suppr, ordre_marque,
                                   sous_rep != 0 ? &sous_reps : nullptr, &signales);
    if (n < 0) return -1;
    pris += n;
    // One level down only; a sub-directory that cannot be read is passed by.
    for (const Entree* s : sous_reps) {
      std::vector<Entree> dedans;
      const int liste = liste_entrees_reglees(num_proc, FIC_chemin("", s->chemin, filtre, ""), dedans, &tenus);
      if (liste == -2) return -1;
      if (liste == -3) {
        if (termine_ligne(num_proc, 4, 0, refus_tenus(tenus)) != 0) return -1;
        en_erreur = true;
        continue;
      }
      if (liste < 0) continue;
      const int m = collecte_entrees(num_proc, s->chemin, dedans, suppr, ordre_marque, nullptr, &signales);
      if (m < 0) return -1;
      pris += m;
    }
  }
  if (pris > 0 || en_erreur || signales > 0) {
    supprime_resultat();
    return 0;
  }
  return termine(2, 0, TexteLocal("Err_Trt_Import"));
}

// ---------------------------------------------------------------- handler

int entree_COLFIC(int num_proc) {
  std::string entree, sortie;
  noms_tables_activite(TAC_COLFIC, entree, sortie);
  int req = 0;
  if (ouvre_evenements_colonnes(MODULE, entree.c_str(), num_proc,
                                {"E_REPERT", "E_FILTRE", "E_SUPPR", "E_CMD", "E_FICRES", "E_MODE",
                                 "E_TIMEOUT", "E_SOUSREP", "E_LOGIN", "E_PWD"},
                                &req) != 0)
    return -1;
  std::array<std::string, NB_PARAMETRES> precedents;
  bool deja_scanne = false;
  int nb = 0;
  for (;;) {
    const int rc = suivant_evenement(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_EntreeColfic"), sql_DerniereErreur());
      return -1;
    }
    int col = 0;
    if (lit_evenement(req, &col) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    std::array<std::string, NB_PARAMETRES> p;
    for (int i = 0; i < NB_PARAMETRES; ++i)
      if (sql_LitChaine(req, col + i, p[i])) {
        echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
        sql_LibereReq(req);
        return -1;
      }
    if (p != precedents) deja_scanne = false;
    if (deja_scanne) {
      // The same collection as the row just scanned: already done.
      if (debut_transaction() != 0) {
        sql_LibereReq(req);
        return -1;
      }
      if (evenement_traite(entree.c_str()) != 0 || valide_transaction() != 0) {
        annule_transaction();
        sql_LibereReq(req);
        return -1;
      }
      continue;
    }
    const int fait = collecte_repertoire(num_proc, p[0], p[1], p[2], p[3], p[4], nombre_parametre(p[5]),
                                         nombre_parametre(p[6]), nombre_parametre(p[7]), p[8], p[9]);
    if (fait != 0) {
      sql_LibereReq(req);
      // Stopped: this row and those not reached are the next run's.
      return fait == 1 ? nb : -1;
    }
    deja_scanne = true;
    precedents = p;
    ++nb;
  }
}

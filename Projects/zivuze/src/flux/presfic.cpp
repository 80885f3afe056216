// Directory depositor.
#include "presfic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "macro.h"
#include "noms_exterieurs.h"
#include "resultat_commande.h"
#include "service.h"
#include "specif.h"
#include "sql.h"
#include "stockage.h"
#include "utilfic.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "presfic";
constexpr int NUMERR_EXISTE = 52001;
constexpr int NUMERR_SANS_FICHIER = 52002;
constexpr int NUMERR_ECRITURE = 52003;
constexpr int NUMERR_RESULTAT = 52004;
constexpr int NUMERR_RESEAU = 52005;
constexpr int NUMERR_COMMANDE = 52000;
constexpr int NUMERR_NOM = 52006;
constexpr int NUMERR_INCERTAIN = 52007;
constexpr int NUMERR_COMPTEUR = 52008;
constexpr std::size_t TAILLE_FICHIER = 256;
constexpr std::size_t TAILLE_COLONNE = 255;
constexpr int NB_PARAMETRES = 10;  // the nine parameters, then the deposit's record
constexpr std::size_t MORCEAU_AJOUT = 1 << 20;
// How long an append waits for its turn while the one appending to the
// same file adds nothing.
constexpr int ATTENTE_AJOUT_S = 120;
// depose_fichier: the row left pending for the next run (a stop request
// while another append held the file, or during a script line).
constexpr int EN_ATTENTE = 1;

// ---------------------------------------------------------------- record

// What a deposit records on its input row (E_DEPOT) before it touches the
// destination; the commit that ends the row clears it. A row that finds it
// at its next run was cut short after that point (engine killed, machine
// stopped): it looks at what was done instead of doing it again.
struct Placement {
  char sorte = 'R';       // 'R' work file renamed into place, 'A' appended
  bool commande = false;  // the command may have started
  uint64_t inode = 0;     // of the work file ('R'), of the destination ('A')
  int64_t taille = 0;     // bytes deposited
  int64_t avant = 0;      // length of the destination before the append
  int64_t change = 0;     // its change time then, in ns ('A')
  std::string rep, nom;   // as expanded: the destination is made of them
  // How much of rep the configuration wrote before a value from outside
  // (npos: none stands in it).
  std::size_t fixe = std::string::npos;
};

// "sorte;commande;inode;taille;avant;change;" then "F" and the fixed length
// of rep and ";" when a value from outside stands in it, then "length of
// rep;", then rep and nom end to end: the length cuts them apart, as a name
// may hold any byte.
std::string texte_placement(const Placement& p) {
  std::string t(1, p.sorte);
  for (const std::string& champ :
       {std::string(p.commande ? "1" : "0"), std::to_string(p.inode), std::to_string(p.taille),
        std::to_string(p.avant), std::to_string(p.change)})
    t += ";" + champ;
  if (p.fixe != std::string::npos) t += ";F" + std::to_string(p.fixe);
  return t + ";" + std::to_string(p.rep.size()) + ";" + p.rep + p.nom;
}

bool lit_placement(const std::string& t, Placement& p) {
  std::size_t pos = 0;
  auto champ = [&](auto* valeur) {
    const std::size_t fin = t.find(';', pos);
    if (fin == std::string::npos) return false;
    const auto [q, ec] = std::from_chars(t.data() + pos, t.data() + fin, *valeur);
    pos = fin + 1;
    return ec == std::errc() && q == t.data() + fin;
  };
  if (t.size() < 2 || (t[0] != 'R' && t[0] != 'A') || t[1] != ';') return false;
  p.sorte = t[0];
  pos = 2;
  int commande = 0;
  std::size_t l_rep = 0;
  if (!champ(&commande) || !champ(&p.inode) || !champ(&p.taille) || !champ(&p.avant) || !champ(&p.change))
    return false;
  p.fixe = std::string::npos;
  if (pos < t.size() && t[pos] == 'F' && (++pos, !champ(&p.fixe))) return false;
  if (!champ(&l_rep) || commande < 0 || commande > 1 || p.taille < 0 || p.avant < 0 || t.size() - pos <= l_rep)
    return false;
  p.commande = commande == 1;
  p.rep = t.substr(pos, l_rep);
  p.nom = t.substr(pos + l_rep);
  return true;
}

// The record on the input row, in the open transaction; an empty text
// clears it, with `traite` in the statement that marks the row done. 0 or
// -1 (logged).
int ecrit_placement(const std::string& entree, const std::string& texte, bool traite = false) {
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, entree.c_str(), &r)) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaUpdate");
  if ((texte.empty() ? sql_ValNull(r, "E_DEPOT") : sql_ValChaine(r, "E_DEPOT", texte)) ||
      (traite && (sql_ValInt(r, "E_ETATTRAIT", 1) || sql_ValDateCourante(r, "E_DATETRAIT"))) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt_e_id()))
    return echec_sql(MODULE, __LINE__, "Err_Sql_Update");
  if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  return 0;
}

// Commits what the row's transaction holds (the record, a counter its names
// took), within a batch too, and begins the row's next one. 0 or -1.
int engage() {
  if (valide_transaction() != 0 || valide_lot() != 0) return -1;
  return debut_transaction();
}

// ---------------------------------------------------------------- the row

struct Ligne {
  int num_proc = 0;
  std::string entree, sortie;
  std::string mode_fct, nom, rep, destination;
  std::string travail;  // the deposit's work file, once the destination is accepted
  std::size_t rep_fixe = std::string::npos;  // as Placement::fixe
  int64_t taille = 0;       // of the stored file
  bool enregistre = false;  // a record is on the row
  bool en_groupe = false;   // placed with the handler's group (see Groupe)
  std::string cle;          // of its destination, in a group (see cle_destination)
};

// Result row of an error (s_result 3 or 4), in a transaction of its own,
// the row's record cleared with it. 0 or -1.
int termine_erreur(const Ligne& l, int s_result, int numerr, const std::string& libelle) {
  if (debut_transaction() != 0) return -1;
  auto echec = [] {
    annule_transaction();
    return -1;
  };
  if (l.enregistre && ecrit_placement(l.entree, "") != 0) return echec();
  int r = 0;
  if (prepa_sortie(l.sortie.c_str(), l.num_proc, evt_fic_id(), &r, s_result, numerr, libelle.c_str()) != 0)
    return echec();
  if (sql_ValChaine(r, "S_NOMFIC", coupe(l.nom, TAILLE_COLONNE))) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
    return echec();
  }
  return termine_sortie(MODULE, r, l.entree.c_str());
}

// The copy a run cut short writes beside the work file to compare the
// destination with.
std::string fichier_verif(const std::string& travail) { return travail.substr(0, travail.size() - 4) + ".cmp"; }

// The open transaction undone and the row ended in error. Its work files
// go first: once the row is ended nothing runs it again, and one left then
// (a full copy) would stay for ever. A run cut between the two finds the
// record without the work file that says nothing was placed: it warns
// (52007) rather than say "existe déjà". So the error row of a recorded
// deposit is committed at once, within a batch too (a group's, once its
// folders are synced).
int erreur(const Ligne& l, int s_result, int numerr, const std::string& libelle) {
  // A group's row has none open (see termine_attente).
  if (transaction_en_cours()) annule_transaction();
  if (!l.travail.empty()) {
    FIC_supprime(l.travail.c_str());
    FIC_supprime(fichier_verif(l.travail).c_str());
  }
  if (termine_erreur(l, s_result, numerr, libelle) != 0) return -1;
  return l.enregistre && !l.en_groupe ? valide_lot() : 0;
}

std::string ecriture_impossible(const std::string& chemin) {
  return formate_texte(TexteLocal("Err_Trt_EcritureFichier"), {chemin});
}

// Prepares the success row. 0 or -1.
int prepare_succes(const Ligne& l, const std::string& libelle, int* r) {
  if (prepa_sortie(l.sortie.c_str(), l.num_proc, evt_fic_id(), r, 1, 0, libelle.c_str()) != 0) return -1;
  if (sql_ValChaine(*r, "S_TAILFIC", std::to_string(l.taille)) ||
      sql_ValChaine(*r, "S_NOMFIC", coupe(l.nom, TAILLE_COLONNE)) ||
      sql_ValChaine(*r, "S_REPERT", coupe(l.rep, TAILLE_COLONNE)))
    return echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
  return 0;
}

// The statements of a delivered row: its result row, the input row done,
// the record cleared (by the same statement). In a group (gardes), both are
// kept back and written with the other rows' at the batch's commit. 0 or -1.
int ecrit_succes(const Ligne& l, const std::string& libelle, bool gardes = false) {
  int r = 0;
  if (prepare_succes(l, libelle, &r) != 0) return -1;
  if (!l.enregistre) return ecrit_sortie(MODULE, r, l.entree.c_str());
  if (!gardes) {
    if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    return ecrit_placement(l.entree, "", true);
  }
  if (ecrit_sortie_gardee(MODULE, r) != 0) return -1;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, l.entree.c_str(), &r)) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValNull(r, "E_DEPOT") || sql_ValInt(r, "E_ETATTRAIT", 1) || sql_ValDateCourante(r, "E_DATETRAIT")) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Update");
  }
  return ecrit_marque_gardee(MODULE, r, evt_e_id());
}

// Whether a record fits in its column.
bool placement_tient(const std::string& texte) {
  std::size_t longueur = texte.size();
  for (const char c : texte) longueur += c == '\'' || c == '\\';  // as quoted for the database
  return longueur <= SQL_TAILLE_VALEUR;
}

// Records p on the row, in its open transaction. 0; 1 when the names do
// not fit in the record (nothing written: the row ends in error); -1.
int note_placement(Ligne& l, const Placement& p) {
  const std::string texte = texte_placement(p);
  if (!placement_tient(texte)) return 1;
  if (ecrit_placement(l.entree, texte) != 0) return -1;
  l.enregistre = true;
  return 0;
}

// Records p on the row and commits it: from then on a run cut short is
// recognised. As note_placement.
int enregistre(Ligne& l, const Placement& p) {
  const int rc = note_placement(l, p);
  return rc != 0 ? rc : engage();
}

// A failed expansion: a counter that a deadlock refused ends the row, which
// may run again as it is (its transaction went with the deadlock); any
// other failure is the engine's. The name shown is the one configured: a
// counter value in an expanded one went back with the transaction.
int echec_macros(Ligne l, const std::string& nom_configure) {
  if (!refus_compteur()) {
    annule_transaction();
    return -1;
  }
  l.nom = nom_configure;
  return erreur(l, 4, NUMERR_COMPTEUR, TexteLocal("Err_Mac_CptRefuse"));
}

// The row ended in error when its names do not fit in its record.
int trop_long(const Ligne& l) {
  return erreur(l, 4, NUMERR_NOM, formate_texte(TexteLocal("Err_Spe_TropLong"), {nom_lisible(l.nom.substr(0, 100))}));
}

// ---------------------------------------------------------------- files

// A file's data on their way to the disk: the write-back starts at once,
// and `termine` waits for it, so that other work can run in between.
class Synchro {
 public:
  explicit Synchro(const std::string& chemin) : chemin_(chemin), fd_(open(chemin.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  Synchro(const Synchro&) = delete;
  Synchro& operator=(const Synchro&) = delete;
  ~Synchro() {
    if (fd_ >= 0) close(fd_);
  }
  // Waits for the data to be on disk (the threads of a group each wait
  // for some files).
  void attend() {
    if (!fait_) ok_ = fd_ >= 0 && fdatasync(fd_) == 0;
    fait_ = true;
  }
  // The data on disk, or the message set.
  void termine(std::string& message) {
    attend();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!ok_) message = ecriture_impossible(chemin_);
  }

 private:
  std::string chemin_;
  int fd_;
  bool fait_ = false, ok_ = false;
};

std::string dossier_de(const std::string& chemin) {
  const std::size_t sep = chemin.rfind('/');
  return sep == std::string::npos ? std::string() : chemin.substr(0, sep + 1);
}

// Work file of a row's deposit: hidden, beside its destination, named by
// the row, so that its next run finds it whichever engine runs it (engines
// sharing a directory never meet on it: one runs a row at a time).
std::string fichier_travail(const std::string& destination) {
  return dossier_de(destination) + ".presfic-" + std::to_string(evt_e_id()) + ".tmp";
}

// Inode and size of a regular file (through a link, as it was written
// through it). False when there is none.
bool etat_fichier(const std::string& chemin, uint64_t* inode, int64_t* taille) {
  struct stat st;
  if (stat(chemin.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *inode = st.st_ino;
  *taille = st.st_size;
  return true;
}

int64_t change_de(const struct stat& st) { return int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec; }

class Descripteur {
 public:
  explicit Descripteur(int fd) : fd_(fd) {}
  Descripteur(const Descripteur&) = delete;
  Descripteur& operator=(const Descripteur&) = delete;
  ~Descripteur() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class Tour { PRIS, ARRET, DELAI };

// Appends to one file take turns (an engine that takes its part back must
// never cut another's, nor their parts mix): waits for the lock of the
// file open at fd. The one appending may take long on a large file: the
// wait ends when it adds nothing for ATTENTE_AJOUT_S, or at a stop request.
// A file system without locks is appended to as before.
Tour attend_son_tour(int fd) {
  const auto delai = std::chrono::seconds(ATTENTE_AJOUT_S);
  auto limite = std::chrono::steady_clock::now() + delai;
  off_t vue = -1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Tour::PRIS;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Tour::PRIS;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size != vue) {
      vue = st.st_size;
      limite = std::chrono::steady_clock::now() + delai;
    }
    if (std::chrono::steady_clock::now() >= limite) return Tour::DELAI;
    if (arret_demande()) return Tour::ARRET;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The destination open for an append (created when it went meanwhile),
// its turn come, and still under its name: *st is its state then. -1 when
// it cannot be opened or is no regular file (nor waited on as a pipe), or
// when *tour is not PRIS.
int ouvre_pour_ajout(const std::string& destination, Tour* tour, struct stat* st) {
  *tour = Tour::PRIS;
  for (int essai = 0; essai < 10; ++essai) {
    const int fd = open(destination.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat nom;
    *tour = attend_son_tour(fd);
    if (*tour != Tour::PRIS || fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
      close(fd);
      return -1;
    }
    // Taken away while we waited: the file now under the name is the one.
    if (stat(destination.c_str(), &nom) == 0 && nom.st_dev == st->st_dev && nom.st_ino == st->st_ino) return fd;
    close(fd);
  }
  return -1;
}

// Cuts a file back to `longueur` bytes, synced. True when done.
bool coupe_fichier(int fd, int64_t longueur) { return ftruncate(fd, longueur) == 0 && fdatasync(fd) == 0; }

// Writes the stored file to the work file. As extrait_fichier; a work file
// that failed is removed.
int ecrit_travail(const std::string& travail, int64_t* taille, std::string& message) {
  // One left from before is written over, so that it is never missing
  // while the record stands; unless it is a second name of a placed file
  // (or no file): never written through, it goes first.
  struct stat st;
  if (lstat(travail.c_str(), &st) == 0 && (st.st_nlink > 1 || !S_ISREG(st.st_mode))) FIC_supprime(travail.c_str());
  if (extrait_fichier(evt_clt_id(), evt_fic_id(), travail.c_str(), 'E', taille, message) != 0) {
    FIC_supprime(travail.c_str());
    return -1;
  }
  if (!message.empty()) FIC_supprime(travail.c_str());
  return 0;
}

// Appends the file `source` to the destination open at `dst`, whose length
// was `avant`, and syncs it. On any failure the destination is cut back to
// `avant` (synced) before the message is set: a failed append leaves none
// of itself behind.
void ajoute(const std::string& source, int dst, int64_t avant, const std::string& destination,
            std::string& message) {
  bool ok = false;
  const int src = FIC_ouvre(source.c_str(), 'L');
  if (src >= 0) {
    std::vector<char> tampon(MORCEAU_AJOUT);
    for (;;) {
      const int64_t n = FIC_lire(src, tampon.data(), tampon.size());
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (FIC_ecrire(dst, tampon.data(), static_cast<std::size_t>(n)) != n) break;
    }
    FIC_ferme(src);
  }
  if (ok && fdatasync(dst) == 0) return;
  message = coupe_fichier(dst, avant) ? ecriture_impossible(destination)
                                      : formate_texte(TexteLocal("Err_Trt_AjoutNonRetire"), {destination});
}

// Reads up to n bytes of fd at pos, fewer only at its end. -1 on failure.
int64_t lit_a(int fd, char* tampon, std::size_t n, int64_t pos) {
  std::size_t lu = 0;
  while (lu < n) {
    const ssize_t r = pread(fd, tampon + lu, n - lu, static_cast<off_t>(pos + static_cast<int64_t>(lu)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    lu += static_cast<std::size_t>(r);
  }
  return static_cast<int64_t>(lu);
}

// Whether the `n` bytes of fd from `debut` on are the first `n` bytes of
// the file `reference`, read a piece at a time (the file may be cut
// meanwhile: what is missing differs).
bool memes_octets(int fd, int64_t debut, int64_t n, const std::string& reference) {
  const Descripteur ref(FIC_ouvre(reference.c_str(), 'L'));
  if (ref.fd() < 0) return false;
  std::vector<char> a(MORCEAU_AJOUT), b(MORCEAU_AJOUT);
  for (int64_t fait = 0; fait < n;) {
    const auto morceau = static_cast<std::size_t>(std::min<int64_t>(n - fait, MORCEAU_AJOUT));
    if (lit_a(fd, a.data(), morceau, debut + fait) != static_cast<int64_t>(morceau) ||
        lit_a(ref.fd(), b.data(), morceau, fait) != static_cast<int64_t>(morceau) ||
        !std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(morceau), b.begin()))
      return false;
    fait += static_cast<int64_t>(morceau);
  }
  return true;
}

enum class Reprise { A_FAIRE, FAITE, INCERTAINE };

// What a run cut short did, from the record p it left on the row: FAITE
// when the destination holds the deposit as it was made (synced now, as
// the run may not have); A_FAIRE when nothing of it is there (an append
// cut halfway is taken back first); INCERTAINE otherwise (the file was
// taken or changed since, the command may have run): the row ends with a
// warning, nothing done again. 0; EN_ATTENTE at a stop request while
// another append held the file; -1 on a failure of the store.
int examine(const Placement& p, Reprise* reprise) {
  *reprise = Reprise::INCERTAINE;
  if (p.commande) return 0;
  const std::string destination = FIC_chemin("", p.rep, p.nom, "");
  const std::string travail = fichier_travail(destination);
  struct stat st;
  // While the record stands, a work file there was not renamed: it is
  // written again. Unless it is the placed file's second name: without a
  // rename that refuses to replace, the file took its name by a link and
  // the run was cut before the work name went.
  if (p.sorte == 'R' && lstat(travail.c_str(), &st) == 0) {
    struct stat place;
    if (lstat(destination.c_str(), &place) != 0 || place.st_dev != st.st_dev || place.st_ino != st.st_ino) {
      *reprise = Reprise::A_FAIRE;
      return 0;
    }
    FIC_supprime(travail.c_str());
  }
  // The source of an append is of no more use.
  if (p.sorte == 'A') FIC_supprime(travail.c_str());
  const Descripteur dst(open(destination.c_str(), (p.sorte == 'A' ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC));
  if (dst.fd() < 0) return 0;
  if (p.sorte == 'A') {
    const Tour tour = attend_son_tour(dst.fd());
    if (tour == Tour::ARRET) return EN_ATTENTE;
    if (tour == Tour::DELAI) return 0;
  }
  if (fstat(dst.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != p.inode) return 0;
  const int64_t longueur = st.st_size;
  const int64_t debut = p.sorte == 'A' ? p.avant : 0;
  if (p.sorte == 'A' && longueur == p.avant) {
    // Untouched since recorded: nothing appended. Changed and back at that
    // length, its reader may have taken what was appended.
    if (change_de(st) == p.change) *reprise = Reprise::A_FAIRE;
    return 0;
  }
  const bool possible = p.sorte == 'R' ? longueur == p.taille : longueur > debut && longueur <= debut + p.taille;
  if (!possible) return 0;
  // The bytes there against the stored file, written beside for the look.
  const std::string verif = fichier_verif(travail);
  std::string message;
  int64_t n = 0;
  if (extrait_fichier(evt_clt_id(), evt_fic_id(), verif.c_str(), 'E', &n, message) != 0) {
    FIC_supprime(verif.c_str());
    return -1;
  }
  const bool memes = message.empty() && n == p.taille && memes_octets(dst.fd(), debut, longueur - debut, verif);
  FIC_supprime(verif.c_str());
  if (!memes) return 0;
  if (longueur == debut + p.taille) {
    if (fdatasync(dst.fd()) == 0 && (p.sorte == 'A' || REP_synchronise_parent(destination.c_str()) == 0))
      *reprise = Reprise::FAITE;
    return 0;
  }
  // The first part of the append only: taken back, then appended whole.
  if (coupe_fichier(dst.fd(), p.avant)) *reprise = Reprise::A_FAIRE;
  return 0;
}

// ---------------------------------------------------------------- placement

enum class Aboutissement { PLACE, EXISTE, ERREUR, AJOUT };

// Puts the synced work file in place under the destination's name,
// replacing only in mode "2", and syncs the directory (unless the caller
// does, with `synchronise` false). EXISTE when a destination appeared
// meanwhile in refuse mode, AJOUT in mode "1" (the work file stays for the
// append); ERREUR with the message, the work file left to the caller.
Aboutissement renomme(const std::string& travail, const std::string& destination, const std::string& mode_fct,
                      bool existe, std::string& message, bool synchronise = true) {
  // The name may not last: the file goes, as when it could not be written.
  auto en_place = [&] {
    if (!synchronise || REP_synchronise_parent(destination.c_str()) == 0) return Aboutissement::PLACE;
    message = ecriture_impossible(destination);
    FIC_supprime(destination.c_str());
    return Aboutissement::ERREUR;
  };
  auto remplace = [&] {
    if (std::rename(travail.c_str(), destination.c_str()) == 0) return en_place();
    message = formate_texte(TexteLocal("Err_Fct_Copie"), {travail, destination});
    return Aboutissement::ERREUR;
  };
  if (existe && mode_fct == "2") return remplace();
  if (FIC_deplace(travail.c_str(), destination.c_str()) == 0) return en_place();
  if (errno != EEXIST) {
    message = formate_texte(TexteLocal("Err_Fct_Copie"), {travail, destination});
    return Aboutissement::ERREUR;
  }
  // The destination appeared while we were writing: apply the mode to it.
  if (mode_fct == "2") return remplace();
  return mode_fct == "1" ? Aboutissement::AJOUT : Aboutissement::EXISTE;
}

// ---------------------------------------------------------------- group

// Within a batch, files created or replaced without a command are placed
// in groups. Each row's work file is written (its data on the way to the
// disk) and its record kept. Then one statement writes the records of the
// whole group and one commit holds them (and the rows the group before
// ended); the work files are synced side by side, each renamed and its
// row's result kept back; each folder is synced once; and only then may
// these rows be committed, their results and ends written by one statement
// each for the group, then the error rows of those not placed, with the
// next group's records or at the batch's end (a refusal then undoes the
// group's ends as a crash would: the rows run again alone, their records
// and work files saying whether their files are placed). A run cut
// anywhere finds each row with its record or without any, as a row placed
// alone. Two rows of a group never share a destination: the second would
// replace the first before the first's end is committed.
constexpr int64_t OCTETS_MAX_GROUPE = int64_t{256} << 20;  // of the work files waiting at once

struct Attente {
  EvenementCourant evt;
  Ligne l;
  std::string depot;  // its record, written with the group's
  bool existe = false;
  std::unique_ptr<Synchro> synchro;
  Aboutissement fin = Aboutissement::ERREUR;
  std::string message;  // of an error
};

struct Groupe {
  bool actif = false;  // within entree_PRESFIC, in a batch
  std::vector<Attente> rangs;
  int64_t octets = 0;
  std::chrono::steady_clock::time_point debut;
};

Groupe& groupe() {
  static Groupe g;
  return g;
}

// A destination as the file system knows it: its folder's device and inode
// and its name, so that two spellings of one path meet.
std::string cle_destination(const std::string& destination) {
  const std::string dossier = dossier_de(destination);
  struct stat st;
  if (stat(dossier.empty() ? "." : dossier.c_str(), &st) != 0) return destination;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + destination.substr(dossier.size());
}

bool dans_le_groupe(const std::string& cle) {
  for (const Attente& a : groupe().rangs)
    if (a.l.cle == cle) return true;
  return false;
}

// The end of a waiting row: its file synced, renamed (sets a.fin), then its
// result kept back for the group's commit. Nothing of it reaches the
// database before it is placed, so that no row needs a savepoint of its
// own. A row that was not placed keeps its work file, and its error row
// waits for termine_erreur_attente. 0 or -1 (the group's rows undone, left
// with their records, as a crash would).
int termine_attente(Attente& a) {
  fixe_evenement_courant(a.evt);
  const Ligne& l = a.l;
  if (a.synchro) {
    a.synchro->termine(a.message);
    a.synchro.reset();
    if (a.message.empty()) a.fin = renomme(l.travail, l.destination, l.mode_fct, a.existe, a.message, false);
  }
  if (a.fin != Aboutissement::PLACE) return 0;
  if (debut_transaction() != 0) return -1;
  if (ecrit_succes(l, TexteLocal("Msg_Trt_Export"), true) == 0) return valide_transaction();
  annule_transaction();
  return -1;
}

// The error row of a waiting row that was not placed (its work file goes
// first, see erreur). 0 or -1.
int termine_erreur_attente(const Attente& a) {
  fixe_evenement_courant(a.evt);
  const Ligne& l = a.l;
  if (a.fin == Aboutissement::EXISTE)
    return erreur(l, 4, NUMERR_EXISTE, formate_texte(TexteLocal("Err_Trt_FichierExiste"), {l.destination}));
  return erreur(l, 4, NUMERR_ECRITURE, a.message + " :" + l.destination);
}

// The records of the waiting rows, in the open transaction: one statement
// for the group, each row's value quoted by the request builder as for a
// row alone. 0 or -1 (logged).
int ecrit_placements(const std::vector<Attente>& rangs) {
  const std::string& entree = rangs.front().l.entree;
  const std::string set = " SET E_DEPOT=", where = " WHERE ";
  std::string cas;
  std::vector<int> ids;
  for (const Attente& a : rangs) {
    int r = 0;
    std::string t;
    if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, entree.c_str(), &r)) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaUpdate");
    if (sql_ValChaine(r, "E_DEPOT", a.depot) || sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", a.evt.e_id)) {
      sql_LibereReq(r);
      return echec_sql(MODULE, __LINE__, "Err_Sql_Update");
    }
    if (!texte_requete(MODULE, r, t)) return -1;
    const std::size_t debut = t.find(set), fin = t.rfind(where);
    if (debut == std::string::npos || fin == std::string::npos || fin < debut + set.size()) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_Update"), entree.c_str());
      return -1;
    }
    cas += " WHEN " + std::to_string(a.evt.e_id) + " THEN " + t.substr(debut + set.size(), fin - debut - set.size());
    ids.push_back(a.evt.e_id);
  }
  int r = 0;
  std::string t;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, entree.c_str(), &r)) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValInt(r, "E_DEPOT", 0) || sql_WhereListe(r, 1, "E_ID", ids.data(), static_cast<int>(ids.size()))) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Update");
  }
  if (!texte_requete(MODULE, r, t)) return -1;
  const std::size_t debut = t.find(set), fin = t.rfind(where);
  if (debut == std::string::npos || fin == std::string::npos || fin < debut) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_Update"), entree.c_str());
    return -1;
  }
  const std::string sql = t.substr(0, debut + set.size()) + "CASE E_ID" + cas + " END" + t.substr(fin);
  return execute_texte(MODULE, __LINE__, sql);
}

// Places the waiting rows (see above), the current event put back after.
// 0, or -1: the rows not ended stay pending with their records (or without,
// when the records could not be committed).
int place_groupe() {
  Groupe& g = groupe();
  if (g.rangs.empty()) return 0;
  std::vector<Attente> rangs;
  rangs.swap(g.rangs);
  g.octets = 0;
  struct Retablit {
    EvenementCourant e;
    ~Retablit() {
      fixe_evenement_courant(e);
      retient_lot(false);
    }
  } retablit{evenement_courant()};
  if (ecrit_placements(rangs) != 0 || valide_lot() != 0) return -1;
  retient_lot(true, false);
  // The work files' data on disk side by side, the file system serving
  // the waits together.
  synchronise_en_parallele(rangs.size(), [&](std::size_t i) {
    if (rangs[i].synchro) rangs[i].synchro->attend();
  });
  int rc = 0;
  for (Attente& a : rangs)
    if ((rc = termine_attente(a)) != 0) break;
  // Each folder's names on disk once, before any of these rows is
  // committed.
  std::set<std::string> dossiers, perdus;
  for (const Attente& a : rangs)
    if (a.fin == Aboutissement::PLACE) dossiers.insert(REP_parent(a.l.destination));
  for (const std::string& d : dossiers)
    if (REP_synchronise(d.c_str()) != 0) perdus.insert(d);
  bool erreurs = false;
  for (const Attente& a : rangs) erreurs = erreurs || (a.fin != Aboutissement::PLACE && a.synchro == nullptr);
  if (!perdus.empty()) {
    // Their names may not last: those files go, as when they could not be
    // written, and the rows end again, in error there.
    annule_lot();
    for (Attente& a : rangs) {
      if (a.fin != Aboutissement::PLACE || perdus.count(REP_parent(a.l.destination)) == 0) continue;
      a.message = ecriture_impossible(a.l.destination);
      FIC_supprime(a.l.destination.c_str());
      a.fin = Aboutissement::ERREUR;
    }
    erreurs = true;
    for (Attente& a : rangs)
      if (rc == 0 && a.synchro == nullptr) rc = termine_attente(a);
  }
  retient_lot(false);
  if (rc != 0) return -1;
  // The group's results and ends now, one statement each: nothing of the
  // group waits for a later row, whose outside work its refusal would undo.
  // Sent before any error row is written: a refusal undoes only rows whose
  // records say their files are placed, while a row not placed still has
  // its work file to say so, and ends with its own error when run again.
  if (envoie_sorties_gardees() != 0) return -1;
  for (const Attente& a : rangs)
    if (a.fin != Aboutissement::PLACE && a.synchro == nullptr && termine_erreur_attente(a) != 0) return -1;
  // An error row after a record is committed at once (see erreur).
  return erreurs ? valide_lot() : 0;
}

// The row, recorded in its open transaction with its work file on the way
// to the disk, waits in the group; the group is placed once full. 0 or -1.
int attend_groupe(const Ligne& l, bool existe, std::unique_ptr<Synchro> synchro, std::string depot) {
  if (valide_transaction() != 0) return -1;
  Groupe& g = groupe();
  const auto maintenant = std::chrono::steady_clock::now();
  if (g.rangs.empty()) g.debut = maintenant;
  Attente a;
  a.evt = evenement_courant();
  a.l = l;
  a.existe = existe;
  a.synchro = std::move(synchro);
  a.depot = std::move(depot);
  g.rangs.push_back(std::move(a));
  g.octets += l.taille;
  if (g.rangs.size() >= static_cast<std::size_t>(NB_LIGNES_LOT) || g.octets >= OCTETS_MAX_GROUPE ||
      maintenant - g.debut >= std::chrono::milliseconds(DUREE_MAX_LOT_MS))
    return place_groupe();
  return 0;
}

// Writes the row's file to its destination: in full to the work file, then
// renamed into place (replacing only in mode "2"), or appended to the
// existing destination in mode "1"; the record of what is about to be done
// is committed first (p). With `termine` (no command follows) the result of
// a renamed file is written while the work file goes to disk and committed
// once it has its name. -1 on failure; 0 with *fini when the row was ended (in
// error, or delivered with `termine`), without it when the destination
// holds the file and the caller ends the row (transaction open);
// EN_ATTENTE (rolled back) at a stop request while another append held the
// file.
int place(Ligne& l, bool existe, bool termine, Placement& p, bool* fini) {
  *fini = true;
  const std::string& travail = l.travail;
  std::string message;
  if (ecrit_travail(travail, &l.taille, message) != 0) return -1;
  if (!message.empty()) return erreur(l, 4, NUMERR_ECRITURE, message + " :" + l.destination);
  p = Placement{};
  p.taille = l.taille;
  p.rep = l.rep;
  p.nom = l.nom;
  p.fixe = l.rep_fixe;
  bool ajout = existe && l.mode_fct == "1";
  if (!ajout) {
    p.sorte = 'R';
    auto synchro = std::make_unique<Synchro>(travail);
    int64_t taille = 0;
    if (!etat_fichier(travail, &p.inode, &taille))
      return erreur(l, 4, NUMERR_ECRITURE, ecriture_impossible(travail) + " :" + l.destination);
    if (l.en_groupe) {
      // Its record is written with the group's, before any of them is placed.
      std::string depot = texte_placement(p);
      if (!placement_tient(depot)) return trop_long(l);
      l.enregistre = true;
      return attend_groupe(l, existe, std::move(synchro), std::move(depot));
    }
    const int rc = enregistre(l, p);
    if (rc > 0) return trop_long(l);
    if (rc < 0) return -1;
    if (termine && ecrit_succes(l, TexteLocal("Msg_Trt_Export")) != 0) {
      // Nothing placed: the record goes, then the work file, and the row
      // stays pending for the next run.
      annule_transaction();
      if (debut_transaction() == 0 && ecrit_placement(l.entree, "") == 0 && valide_transaction() == 0 &&
          valide_lot() == 0)
        FIC_supprime(travail.c_str());
      else
        annule_transaction();
      return -1;
    }
    synchro->termine(message);
    if (!message.empty()) return erreur(l, 4, NUMERR_ECRITURE, message + " :" + l.destination);
    switch (renomme(travail, l.destination, l.mode_fct, existe, message)) {
      case Aboutissement::PLACE:
        if (termine) return valide_transaction() == 0 ? 0 : -1;
        *fini = false;
        return 0;
      case Aboutissement::EXISTE:
        return erreur(l, 4, NUMERR_EXISTE, formate_texte(TexteLocal("Err_Trt_FichierExiste"), {l.destination}));
      case Aboutissement::ERREUR:
        return erreur(l, 4, NUMERR_ECRITURE, message + " :" + l.destination);
      case Aboutissement::AJOUT:
        // Recorded again as an append before anything is appended.
        annule_transaction();
        if (debut_transaction() != 0) return -1;
        ajout = true;
        break;
    }
  }
  p.sorte = 'A';
  Tour tour = Tour::PRIS;
  struct stat st;
  const int dst = ouvre_pour_ajout(l.destination, &tour, &st);
  if (tour == Tour::ARRET) {
    // The work file stays: the next run writes it again.
    annule_transaction();
    return EN_ATTENTE;
  }
  if (tour == Tour::DELAI) {
    const std::string attente = std::to_string(ATTENTE_AJOUT_S);
    return erreur(l, 4, NUMERR_ECRITURE,
                  formate_texte(TexteLocal("Err_Trt_AjoutVerrouille"), {l.destination, attente}));
  }
  if (dst < 0)
    return erreur(l, 4, NUMERR_ECRITURE, ecriture_impossible(l.destination) + " :" + l.destination);
  p.inode = st.st_ino;
  p.avant = st.st_size;
  p.change = change_de(st);
  const int rc = enregistre(l, p);
  if (rc != 0) {
    close(dst);
    return rc > 0 ? trop_long(l) : -1;
  }
  ajoute(travail, dst, p.avant, l.destination, message);
  close(dst);
  FIC_supprime(travail.c_str());
  if (!message.empty()) return erreur(l, 4, NUMERR_ECRITURE, message + " :" + l.destination);
  *fini = false;
  return 0;
}

// A folder without its final '/' (the folder's own, not a part of it).
std::string sans_barre_finale(std::string rep) {
  while (rep.size() > 1 && rep.back() == '/') rep.pop_back();
  return rep;
}

}  // namespace

int depose_fichier(int num_proc, const std::string& repertoire, const std::string& nom_fichier,
                   const std::string& mode_fct, const std::string& commande,
                   const std::string& fic_res, int mode, int timeout, const std::string& login,
                   const std::string& mot_de_passe, const std::string& placement) {
  // A refusal said for an earlier row is not this row's.
  oublie_refus_compteur();
  Ligne l;
  l.num_proc = num_proc;
  l.mode_fct = mode_fct;
  noms_tables_activite(TAC_PRESFIC, l.entree, l.sortie);
  // A file created or replaced without a command joins the group; any
  // other row comes after the group is placed, as the rows' order asks.
  l.en_groupe = groupe().actif && commande.empty() && mode_fct != "1" && placement.empty();
  if (!l.en_groupe && place_groupe() != 0) return -1;
  const int clt_id = evt_clt_id();
  if (debut_transaction() != 0) return -1;
  auto echec = [] {
    annule_transaction();
    return -1;
  };
  // A record on the row: its last run was cut short after making it. The
  // names are those it used, never expanded again (a date or a counter in
  // them would name another file).
  Placement p;
  l.enregistre = !placement.empty();
  l.nom = nom_fichier;
  l.rep = repertoire;
  if (l.enregistre && !lit_placement(placement, p))
    return erreur(l, 3, NUMERR_INCERTAIN, formate_texte(TexteLocal("Err_Trt_DepotIncertain"), {nom_lisible(l.nom)}));
  std::string refus;
  if (l.enregistre) {
    l.nom = p.nom;
    l.rep = p.rep;
    l.rep_fixe = p.fixe;
    // Its links are looked at again, in the folder the configuration wrote
    // too.
    if (chemin_dans_repertoire(l.rep, l.nom, false, l.destination, refus) != 0 ||
        repertoire_dans_partie_fixe(sans_barre_finale(l.rep), l.rep_fixe, l.nom, refus) != 0)
      return erreur(l, 4, NUMERR_NOM, refus);
  } else {
    std::string trop_long;
    bool separateur_exterieur = false, rep_exterieur = false;
    const int rc_nom = developpe_nom_fichier(clt_id, l.nom, TAILLE_FICHIER, &separateur_exterieur, &trop_long);
    const int rc_rep = rc_nom < 0 ? -1
                                  : developpe_nom_fichier(clt_id, l.rep, TAILLE_FICHIER, &rep_exterieur,
                                                          &trop_long, &l.rep_fixe);
    if (rc_nom < 0 || rc_rep < 0) return echec_macros(l, nom_fichier);
    if (rc_nom != 0 || rc_rep != 0) return erreur(l, 4, NUMERR_NOM, trop_long);
    // The directory is the configuration's: a value from outside in it is
    // one name, never a way up nor a folder of its own (a final '/' is the
    // directory's own).
    const std::string sans_fin = sans_barre_finale(l.rep);
    if (verifie_chemin_complet(sans_fin, rep_exterieur, refus) != 0) return erreur(l, 4, NUMERR_NOM, refus);
    // The name (a collected one, often) names a file of the directory and
    // nothing else: refused before anything is written.
    if (chemin_dans_repertoire(l.rep, l.nom, separateur_exterieur, l.destination, refus) != 0)
      return erreur(l, 4, NUMERR_NOM, refus);
    // Nor does a value from outside in the directory pick a link there that
    // leads out of the folder the configuration wrote before it.
    if (repertoire_dans_partie_fixe(sans_fin, l.rep_fixe, l.nom, refus) != 0)
      return erreur(l, 4, NUMERR_NOM, refus);
  }

  // Named by the row: one left by a run cut short is its own, written over
  // or removed as the row ends.
  l.travail = fichier_travail(l.destination);
  if (l.en_groupe) l.cle = cle_destination(l.destination);
  if (l.en_groupe && dans_le_groupe(l.cle)) {
    // Nothing of it done yet: run again once the group is placed.
    annule_transaction();
    if (place_groupe() != 0) return -1;
    return depose_fichier(num_proc, repertoire, nom_fichier, mode_fct, commande, fic_res, mode, timeout, login,
                          mot_de_passe, placement);
  }
  if (!login.empty()) {
    std::string texte;
    if (NET_connecte(l.rep.c_str(), login.c_str(), mot_de_passe.c_str(), texte) != 0)
      return erreur(l, 4, NUMERR_RESEAU, texte);
  }
  // So is the command's result file, which is deleted before it runs.
  std::string resultat = fic_res;
  if (!commande.empty()) {
    bool resultat_exterieur = false;
    const int rc = developpe_nom_fichier(clt_id, resultat, TAILLE_FICHIER, &resultat_exterieur, &refus);
    if (rc < 0) return echec_macros(l, nom_fichier);
    if (rc > 0) return erreur(l, 4, NUMERR_NOM, refus);
    if (verifie_chemin_complet(resultat, resultat_exterieur, refus) != 0) return erreur(l, 4, NUMERR_NOM, refus);
  }

  Reprise reprise = Reprise::A_FAIRE;
  if (l.enregistre) {
    const int rc = examine(p, &reprise);
    if (rc == EN_ATTENTE) {
      annule_transaction();
      return rc;
    }
    if (rc != 0) return echec();
    if (reprise == Reprise::INCERTAINE)
      return erreur(l, 3, NUMERR_INCERTAIN,
                    formate_texte(TexteLocal(p.commande ? "Err_Trt_CommandeIncertaine" : "Err_Trt_DepotIncertain"),
                                  {l.destination}));
    l.taille = p.taille;
  }
  if (reprise == Reprise::A_FAIRE) {
    const bool existe = FIC_inexistant(l.destination.c_str()) == 0;
    if (existe && mode_fct != "1" && mode_fct != "2")
      return erreur(l, 4, NUMERR_EXISTE, formate_texte(TexteLocal("Err_Trt_FichierExiste"), {l.destination}));
    if (evt_fic_id() == 0) return erreur(l, 4, NUMERR_SANS_FICHIER, TexteLocal("Err_Trt_NoExport"));
    bool fini = false;
    const int rc = place(l, existe, commande.empty(), p, &fini);
    if (rc != 0 || fini) return rc;
  }

  std::string libelle = TexteLocal("Msg_Trt_Export");
  if (!commande.empty()) {
    // Recorded before it starts: a run cut short while it ran does not run
    // it again.
    p.commande = true;
    if (enregistre(l, p) != 0) return echec();  // it fitted before
    // The command is expanded once, with its file names, when it runs.
    const std::string& ligne = commande;
    if (!resultat.empty()) FIC_supprime(resultat.c_str());
    int statut = 0, arrete = 0;
    std::string texte;
    // A bad mode is this row's configuration, not a failure of the engine.
    if (ligne.compare(0, 8, "#{SCRIPT") != 0 && mode != 1 && mode != 2) {
      statut = SPECIF_CMD_NON_LANCEE;
      texte = formate_texte(TexteLocal("Err_Spe_Mode"), {std::to_string(mode)});
    } else if ((arrete = execute_commande(ligne, l.destination, "", resultat, mode, timeout, &statut, texte,
                                          est_ligne_script(ligne))) < 0) {
      return echec();
    }
    // Told by the result, not the status: a script's own code_err may be
    // any number.
    if (arrete == 1) {
      // A script line killed for the engine's stop: the file stays in place,
      // recorded again as not yet handed to the command, and the next run
      // finds it there and runs the command again.
      p.commande = false;
      if (enregistre(l, p) != 0) return echec();
      annule_transaction();
      return EN_ATTENTE;
    }
    if (statut != 0)
      return erreur(l, 4, NUMERR_COMMANDE + statut, formate_texte(TexteLocal("Err_Trt_ExecCommande"), {texte}));
    if (!resultat.empty() && mode == 1) {
      ResultatCommande rc;
      if (!lit_resultat_specif(resultat, "specif", rc))
        return erreur(l, 4, NUMERR_RESULTAT, formate_texte(TexteLocal("Err_Trt_FichierIncorrect"), {resultat}));
      if (rc.cod_err != 0)
        return erreur(l, rc.niveau, rc.cod_err,
                      rc.lib_err.empty() ? std::string(TexteLocal("Err_Trt_Commande")) : rc.lib_err);
      if (!rc.lib_err.empty()) libelle = rc.lib_err;
    }
  }
  if (ecrit_succes(l, libelle) != 0) return echec();
  // Committed at once after a command, within a batch too: a run cut before
  // would not know how it ended.
  if (valide_transaction() != 0) return -1;
  return commande.empty() ? 0 : valide_lot();
}

int entree_PRESFIC(int num_proc) {
  std::string entree, sortie;
  noms_tables_activite(TAC_PRESFIC, entree, sortie);
  // The group lives for this call, in a batch; rows left in it by a
  // failure stay pending, with their records or without.
  struct Groupement {
    Groupement() {
      groupe().rangs.clear();
      groupe().actif = lot_actif();
    }
    ~Groupement() {
      groupe().actif = false;
      groupe().rangs.clear();
    }
  } groupement;
  int req = 0;
  if (ouvre_evenements_colonnes(MODULE, entree.c_str(), num_proc,
                                {"E_REPERT", "E_NOMFIC", "E_MODEFCT", "E_CMD", "E_FICRES", "E_MODE",
                                 "E_TIMEOUT", "E_LOGIN", "E_PWD", "E_DEPOT"},
                                &req) != 0)
    return -1;
  int nb = 0;
  for (;;) {
    const int rc = suivant_evenement(req);
    // At the end, and at a stop, the rows waiting in the group are placed.
    if (rc == 2) return place_groupe() == 0 ? nb : -1;
    if (rc != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_EntreePresfic"), sql_DerniereErreur());
      return -1;
    }
    int col = 0;
    if (lit_evenement(req, &col) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    std::string p[NB_PARAMETRES];
    for (int i = 0; i < NB_PARAMETRES; ++i)
      if (sql_LitChaine(req, col + i, p[i])) {
        echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
        sql_LibereReq(req);
        return -1;
      }
    const int fin = depose_fichier(num_proc, p[0], p[1], p[2], p[3], p[4], nombre_parametre(p[5]),
                                   nombre_parametre(p[6]), p[7], p[8], p[9]);
    if (fin != 0) {
      sql_LibereReq(req);
      // Stopped while waiting for a file: the rows left are the next run's.
      return fin == EN_ATTENTE && place_groupe() == 0 ? nb : -1;
    }
    ++nb;
  }
}

// Common ground of the mail libraries.
#include "mailcommun.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>
#include <stdexcept>

#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "trace.h"
#include "vavivov.h"

int MAILCOM_lit_fichier(const char* chemin, std::string& contenu) {
  contenu.clear();
  const int64_t taille = chemin != nullptr ? FIC_taille(chemin) : -1;
  if (taille <= 0) return MAILCOM_MESURE;
  try {
    contenu.resize(static_cast<size_t>(taille));
  } catch (const std::bad_alloc&) {
    return MAILCOM_MEMOIRE;
  } catch (const std::length_error&) {
    return MAILCOM_MEMOIRE;
  }
  const int h = FIC_ouvre(chemin, 'L');
  if (h < 0) {
    contenu.clear();
    return MAILCOM_OUVERTURE;
  }
  size_t lu = 0;
  while (lu < contenu.size()) {
    const int64_t n = FIC_lire(h, contenu.data() + lu, contenu.size() - lu);
    if (n < 0) {
      FIC_ferme(h);
      contenu.clear();
      return MAILCOM_LECTURE;
    }
    if (n == 0) break;
    lu += static_cast<size_t>(n);
  }
  FIC_ferme(h);
  // A file that shrank while it was read gives what it held.
  contenu.resize(lu);
  return contenu.empty() ? MAILCOM_LECTURE : MAILCOM_OK;
}

int MAILCOM_ecrit_fichier(const char* chemin, const void* donnees, std::size_t n) {
  const int h = chemin != nullptr ? FIC_ouvre(chemin, 'E') : -1;
  if (h < 0) return MAILCOM_CREATION;
  const int64_t ecrit = n > 0 ? FIC_ecrire(h, donnees, n) : 0;
  const int fin = FIC_ferme(h);
  if (ecrit < 0 || static_cast<size_t>(ecrit) != n || fin != 0) return MAILCOM_ECRITURE;
  return MAILCOM_OK;
}

int MAILCOM_ecrit_nouveau(const char* chemin, const void* donnees, std::size_t n) {
  if (chemin == nullptr || chemin[0] == 0) return MAILCOM_CREATION;
  int fd;
  do {
    fd = ::open(chemin, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? MAILCOM_EXISTE : MAILCOM_CREATION;
  const int64_t ecrit = n > 0 ? FIC_ecrire(fd, donnees, n) : 0;
  const int fin = FIC_ferme(fd);
  if (ecrit < 0 || static_cast<size_t>(ecrit) != n || fin != 0) {
    std::remove(chemin);
    return MAILCOM_ECRITURE;
  }
  return MAILCOM_OK;
}

int MAILCOM_ecrit_numerote(const std::string& base, int* numero, int j, const char* extension, const void* donnees,
                           std::size_t n, std::string& chemin) {
  int k = numero != nullptr ? *numero : 0;
  int rc = MAILCOM_EXISTE;
  // Names taken by other calls in the same second are passed over.
  for (int essai = 0; essai < 1000000 && rc == MAILCOM_EXISTE; ++essai, ++k) {
    chemin = base + "_" + std::to_string(k) + "_" + std::to_string(j) + (extension != nullptr ? extension : "");
    rc = MAILCOM_ecrit_nouveau(chemin.c_str(), donnees, n);
    if (rc == MAILCOM_OK && numero != nullptr) *numero = k;
  }
  return rc;
}

int MAILCOM_remplace(const std::string& chemin, const std::function<bool(const std::string& provisoire)>& ecrit) {
  std::string provisoire = chemin + ".XXXXXX";
  const int fd = ::mkostemp(provisoire.data(), O_CLOEXEC);
  if (fd < 0) return MAILCOM_CREATION;
  // The new file keeps the permissions of the one it replaces.
  struct stat st {};
  if (::stat(chemin.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  ::close(fd);
  bool ok = ecrit(provisoire);
  if (ok) {
    const int f = ::open(provisoire.c_str(), O_RDONLY | O_CLOEXEC);
    ok = f >= 0 && ::fsync(f) == 0;
    if (f >= 0) ::close(f);
  }
  if (!ok || std::rename(provisoire.c_str(), chemin.c_str()) != 0) {
    std::remove(provisoire.c_str());
    return MAILCOM_ECRITURE;
  }
  REP_synchronise_parent(chemin.c_str());
  return MAILCOM_OK;
}

namespace {

// A Message-ID as one field of a line: no blank or control character.
std::string champ_id(const std::string& message_id) {
  std::string v;
  for (char ch : message_id.substr(0, 255))
    if (static_cast<unsigned char>(ch) > ' ') v += ch;
  return v;
}

}  // namespace

int MAILCOM_Recus::charge(const char* fichier, int jours, size_t max) {
  fichier_ = fichier;
  lignes_.clear();
  std::string texte;
  const int rc = MAILCOM_lit_fichier(fichier, texte);
  if (rc != MAILCOM_OK && rc != MAILCOM_MESURE) return MAILCOM_LECTURE;
  const std::string limite = TPS_horodate_decale(-static_cast<int64_t>(jours) * 86400);
  size_t lus = 0;
  for (size_t d = 0; d < texte.size();) {
    size_t f = texte.find('\n', d);
    if (f == std::string::npos) f = texte.size();
    const std::string l = texte.substr(d, f - d);
    d = f + 1;
    ++lus;
    const size_t a = l.find(' ');
    const size_t b = a == std::string::npos ? a : l.find(' ', a + 1);
    if (b == std::string::npos) continue;
    Ligne x{l.substr(0, a), l.substr(a + 1, b - a - 1), l.substr(b + 1)};
    // Records past their age go; a line cut by a stop is no record.
    if (x.horodate.size() != 14 || x.horodate < limite || x.empreinte.size() != 64) continue;
    lignes_.push_back(x);
  }
  if (lignes_.size() > max) lignes_.erase(lignes_.begin(), lignes_.end() - static_cast<std::ptrdiff_t>(max));
  if (lignes_.size() == lus) return MAILCOM_OK;
  std::string t;
  for (const Ligne& x : lignes_) t += x.horodate + " " + x.empreinte + " " + x.message_id + "\n";
  return MAILCOM_remplace(fichier_, [&](const std::string& provisoire) {
           return MAILCOM_ecrit_fichier(provisoire.c_str(), t.data(), t.size()) == MAILCOM_OK;
         }) == MAILCOM_OK
             ? MAILCOM_OK
             : MAILCOM_ECRITURE;
}

std::string MAILCOM_Recus::connu(const std::string& empreinte, const std::string& message_id, bool sans_id) const {
  if (empreinte.empty()) return "";
  const std::string id = champ_id(message_id);
  for (const Ligne& x : lignes_)
    if (x.empreinte == empreinte && (sans_id || x.message_id == id)) return x.horodate;
  return "";
}

bool MAILCOM_Recus::ajoute(const std::string& empreinte, const std::string& message_id) {
  if (empreinte.empty()) return true;
  const Ligne x{TPS_horodate(), empreinte, champ_id(message_id)};
  const std::string l = x.horodate + " " + x.empreinte + " " + x.message_id + "\n";
  const int fd = ::open(fichier_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) lignes_.push_back(x);
  return ok;
}

std::string MAILCOM_sha256(const char* octets, std::size_t n) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned l = 0;
  char h[2 * EVP_MAX_MD_SIZE + 1] = "";
  if (EVP_Digest(octets, n, d, &l, EVP_sha256(), nullptr) != 1 ||
      OPENSSL_buf2hexstr_ex(h, sizeof h, nullptr, d, l, '\0') != 1)
    return "";
  return h;
}

std::string MAILCOM_empreinte_corps(const std::string& mail) {
  size_t debut = mail.find("\r\n\r\n");
  size_t l = 4;
  if (debut == std::string::npos || mail.find("\n\n") < debut) {
    debut = mail.find("\n\n");
    l = 2;
  }
  if (debut == std::string::npos) return "";
  return MAILCOM_sha256(mail.data() + debut + l, mail.size() - debut - l);
}

void MAILCOM_copie(char* out, std::size_t taille, const std::string& texte) {
  if (out == nullptr || taille == 0) return;
  const size_t n = std::min(texte.size(), taille - 1);
  std::memcpy(out, texte.data(), n);
  out[n] = 0;
}

void MAILCOM_copie(char* out, std::size_t taille, const char* texte) {
  MAILCOM_copie(out, taille, std::string(texte != nullptr ? texte : ""));
}

std::string MAILCOM_format(const char* format, ...) {
  va_list a;
  va_start(a, format);
  va_list b;
  va_copy(b, a);
  const int n = std::vsnprintf(nullptr, 0, format, a);
  va_end(a);
  std::string r;
  if (n > 0) {
    r.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(r.data(), r.size(), format, b);
    r.resize(static_cast<size_t>(n));
  }
  va_end(b);
  return r;
}

namespace {

std::string chemin_bibliotheque() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&MAILCOM_rep_bibliotheque), &info) == 0 || info.dli_fname == nullptr)
    return "";
  return info.dli_fname;
}

}  // namespace

std::string MAILCOM_rep_bibliotheque() {
  const std::string chemin = chemin_bibliotheque();
  const size_t barre = chemin.rfind('/');
  if (barre == std::string::npos) return "";
  return chemin.substr(0, barre + 1);
}

std::string MAILCOM_nom_bibliotheque() {
  std::string nom = chemin_bibliotheque();
  const size_t barre = nom.rfind('/');
  if (barre != std::string::npos) nom.erase(0, barre + 1);
  const size_t point = nom.find('.');
  if (point != std::string::npos && point > 0) nom.resize(point);
  return nom;
}

MAILCOM_RepertoireCourant::MAILCOM_RepertoireCourant(const std::string& repertoire) {
  if (repertoire.empty()) return;
  precedent_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (precedent_ < 0) return;
  if (::chdir(repertoire.c_str()) == 0) {
    change_ = true;
  } else {
    ::close(precedent_);
    precedent_ = -1;
  }
}

MAILCOM_RepertoireCourant::~MAILCOM_RepertoireCourant() {
  if (precedent_ < 0) return;
  if (change_ && ::fchdir(precedent_) != 0) {
    // Nothing better to do: the next call starts from where this one ended.
  }
  ::close(precedent_);
}

void MAILCOM_journaux(const std::string& repertoire, const std::string& nom, int trace) {
  fixe_fichier_err(repertoire + nom + ".err");
  TRACE_ouvre(trace ? (repertoire + nom + ".dbg").c_str() : nullptr);
}

std::string MAILCOM_texte(const char* cle, int localise) {
  if (cle == nullptr || *cle == 0) return "Erreur decel\xe9""e\n";
  if (localise) {
    const char* t = TexteLocal(cle);
    if (t != nullptr && *t != 0) return t;
  }
  return cle;
}

std::string MAILCOM_date_sans_decalage() {
  static const char* const mois[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string h = TPS_horodate();  // YYYYMMDDhhmmss
  int m = (h[4] - '0') * 10 + (h[5] - '0');
  if (m < 1 || m > 12) m = 1;
  return MAILCOM_format("%-2.2s %s %-4.4s %-2.2s:%-2.2s:%-2.2s", h.c_str() + 6, mois[m - 1], h.c_str(),
                        h.c_str() + 8, h.c_str() + 10, h.c_str() + 12);
}

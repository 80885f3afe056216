#include "utilfic.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fichier.h"
#include "vavivov.h"

namespace {

void copie(const std::string& texte, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  size_t n = texte.size() < size - 1 ? texte.size() : size - 1;
  std::memcpy(out, texte.data(), n);
  out[n] = '\0';
}

// The MD5 implementation of the default provider, fetched once.
const EVP_MD* md5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

EVP_MD_CTX* evp(ContexteMD5* c) { return static_cast<EVP_MD_CTX*>(c->evp); }

void libere(ContexteMD5* c) {
  EVP_MD_CTX_free(evp(c));
  c->evp = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- MD5

ContexteMD5::~ContexteMD5() { libere(this); }

int MD5Init(ContexteMD5* context) {
  if (context == nullptr) return -1;
  if (context->evp == nullptr) context->evp = EVP_MD_CTX_new();
  if (context->evp == nullptr || md5() == nullptr ||
      EVP_DigestInit_ex2(evp(context), md5(), nullptr) != 1) {
    libere(context);
    return -1;
  }
  return 0;
}

int MD5Update(ContexteMD5* context, const void* data, size_t length) {
  if (context == nullptr || context->evp == nullptr) return -1;
  if (length == 0) return 0;
  if (data == nullptr || EVP_DigestUpdate(evp(context), data, length) != 1) return -1;
  return 0;
}

int MD5Final(unsigned char digest[MD5_TAILLE_EMPREINTE], ContexteMD5* context) {
  int rc = -1;
  if (context != nullptr && context->evp != nullptr) {
    unsigned int n = 0;
    rc = EVP_DigestFinal_ex(evp(context), digest, &n) == 1 && n == MD5_TAILLE_EMPREINTE ? 0 : -1;
  }
  if (rc != 0) std::memset(digest, 0, MD5_TAILLE_EMPREINTE);
  if (context != nullptr) libere(context);
  return rc;
}

// ---------------------------------------------------------------- zlib

int compresszlib(const unsigned char* source, unsigned long source_length,
                 unsigned char* destination, unsigned long* destination_length) {
  if (destination_length == nullptr || (source == nullptr && source_length > 0) ||
      destination == nullptr)
    return Z_STREAM_ERROR;
  uLongf taille = *destination_length;
  int rc = compress2(destination, &taille, source, source_length, Z_DEFAULT_COMPRESSION);
  *destination_length = taille;
  return rc;
}

// ---------------------------------------------------------------- shares

int NET_connecte(const char* remote_name, const char* user, const char* password,
                 std::string& error) {
  (void)user;
  (void)password;
  error.clear();
  const char* cle = nullptr;
  if (remote_name == nullptr || *remote_name == '\0') {
    cle = "Err_Net_NoCible";
  } else if (DIR* d = opendir(remote_name)) {
    closedir(d);
    return 0;
  } else {
    switch (errno) {
      case EACCES:
      case EPERM: cle = "Err_Net_Acces"; break;
      case ENOTDIR: cle = "Err_Net_Cible"; break;
      case ENOENT:
      case ENAMETOOLONG:
      case ELOOP: cle = "Err_Net_NoCible"; break;
      case ENETDOWN:
      case ENONET: cle = "Err_Net_Dispo"; break;
      case ENETUNREACH:
      case EHOSTDOWN:
      case EHOSTUNREACH:
      case ETIMEDOUT:
      case ESTALE:
      case ENOTCONN:
      case ECONNREFUSED:
      case ECONNRESET:
      case EIO: cle = "Err_Net_Reseau"; break;
      default: cle = "Err_Net_Inconnu"; break;
    }
  }
  error = TexteLocal(cle);
  return -1;
}

int NET_connecte(const char* remote_name, const char* user, const char* password, char* error,
                 size_t error_size) {
  std::string e;
  int rc = NET_connecte(remote_name, user, password, e);
  copie(e, error, error_size);
  return rc;
}

// ---------------------------------------------------------------- XML

namespace {

void echappe(const std::string& entree, std::string& sortie) {
  for (size_t i = 0; i < entree.size(); ++i) {
    char c = entree[i];
    if (c != '?') {
      sortie.push_back(c);
      continue;
    }
    // A lone "?" at the very end escapes nothing: dropped.
    if (++i == entree.size()) break;
    switch (entree[i]) {
      case '"': sortie += "&quot;"; break;
      case '<': sortie += "&lt;"; break;
      case '>': sortie += "&gt;"; break;
      case '\'': sortie += "&apos;"; break;
      case '&': sortie += "&amp;"; break;
      default: sortie.push_back(entree[i]); break;
    }
  }
}

// Writes everything to fd; false on a failed or short write.
bool ecrit_tout(int fd, const std::string& texte) {
  size_t fait = 0;
  while (fait < texte.size()) {
    int64_t n = FIC_ecrire(fd, texte.data() + fait, texte.size() - fait);
    if (n <= 0) return false;
    fait += static_cast<size_t>(n);
  }
  return true;
}

int echappe_fichier(const char* fichier, std::string& erreur) {
  auto echec = [&](const char* cle) {
    erreur = TexteLocal(cle);
    return -1;
  };
  if (fichier == nullptr || *fichier == '\0') return echec("Err_Fic_XML");
  int64_t taille = FIC_taille(fichier);
  if (taille < 0) return echec("Err_Fic_XML");

  std::string entree, sortie;
  try {
    entree.resize(static_cast<size_t>(taille));
    sortie.reserve(static_cast<size_t>(taille));
  } catch (const std::exception&) {
    return echec("Err_Fic_Alloc");
  }

  int fd = FIC_ouvre(fichier, 'L');
  if (fd < 0) return echec("Err_Fic_XML");
  // Read to the end: a file that grew since its size was taken loses nothing.
  size_t lu = 0;
  bool erreur_lecture = false;
  try {
    for (;;) {
      if (lu == entree.size()) entree.resize(entree.size() + 65536);
      int64_t n = FIC_lire(fd, entree.data() + lu, entree.size() - lu);
      if (n < 0) erreur_lecture = true;
      if (n <= 0) break;
      lu += static_cast<size_t>(n);
    }
  } catch (const std::exception&) {
    FIC_ferme(fd);
    return echec("Err_Fic_Alloc");
  }
  FIC_ferme(fd);
  if (erreur_lecture || lu < static_cast<size_t>(taille)) return echec("Err_Fic_LectureXML");
  entree.resize(lu);

  try {
    echappe(entree, sortie);
  } catch (const std::exception&) {
    return echec("Err_Fic_Alloc");
  }

  // The new content goes beside the real file (through a symbolic link if
  // any) and replaces it in one rename: a failure leaves the file whole.
  char* reel = realpath(fichier, nullptr);
  if (reel == nullptr) return echec("Err_Fic_OuvertureXML");
  std::string cible = reel;
  std::free(reel);
  struct stat st {};
  if (stat(cible.c_str(), &st) != 0) return echec("Err_Fic_OuvertureXML");

  std::string temporaire = cible + ".xml-XXXXXX";
  int tmp = mkostemp(temporaire.data(), O_CLOEXEC);
  if (tmp < 0) return echec("Err_Fic_OuvertureXML");
  bool ok = fchmod(tmp, st.st_mode & 07777) == 0 && ecrit_tout(tmp, sortie) && fsync(tmp) == 0;
  ok = (FIC_ferme(tmp) == 0) && ok;
  if (!ok || rename(temporaire.c_str(), cible.c_str()) != 0) {
    unlink(temporaire.c_str());
    return echec("Err_Fic_EcritureXML");
  }
  return 0;
}

}  // namespace

int FIC_echappe_xml(const char* file, std::string& error) {
  error.clear();
  return echappe_fichier(file, error);
}

int FIC_echappe_xml(const char* file, char* error, size_t error_size) {
  std::string e;
  int rc = FIC_echappe_xml(file, e);
  copie(e, error, error_size);
  return rc;
}

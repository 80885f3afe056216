/*
 * Implements digests over OpenSSL EVP, zlib compression of buffers and files, the directory check
 * behind a share, and the rewrite of "?"-escapes. A digest context moves from Init through Update
 * to Final, which releases it, and its null pointer is the mark of "not started". The file
 * functions open the input before the output, so a missing input leaves an existing output
 * untouched. The XML rewrite reads the whole file, converts it in memory and swaps in a finished
 * copy. The functions with a character buffer call the string versions and cut the text to fit.
 */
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
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "fichier.h"
#include "vavivov.h"

namespace {

// Copies at most size - 1 bytes and always terminates: with size 6, a longer text keeps its first
// five. A null or zero-sized buffer is left alone, so a caller may decline the text.
void copie(const std::string& texte, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  size_t n = texte.size() < size - 1 ? texte.size() : size - 1;
  std::memcpy(out, texte.data(), n);
  out[n] = '\0';
}

// The MD5 implementation of the default provider, fetched once.
const EVP_MD* md5() {
  // The static is initialised once, even with several threads. A failed fetch stays null for the
  // life of the process, and MD5Init then returns -1 each time.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

EVP_MD_CTX* evp(ContexteMD5* c) { return static_cast<EVP_MD_CTX*>(c->evp); }

// Freeing null does nothing in OpenSSL and the pointer is cleared, so a second call, as by the
// destructor after MD5Final, is harmless.
void libere(ContexteMD5* c) {
  EVP_MD_CTX_free(evp(c));
  c->evp = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- MD5

ContexteMD5::~ContexteMD5() { libere(this); }

int MD5Init(ContexteMD5* context) {
  if (context == nullptr) return -1;
  // A restart reuses the allocated context; the initialisation below discards the bytes already
  // fed.
  if (context->evp == nullptr) context->evp = EVP_MD_CTX_new();
  if (context->evp == nullptr || md5() == nullptr ||
      EVP_DigestInit_ex2(evp(context), md5(), nullptr) != 1) {
    // After a failed start the context goes back to null, so Update and Final refuse it.
    libere(context);
    return -1;
  }
  return 0;
}

int MD5Update(ContexteMD5* context, const void* data, size_t length) {
  if (context == nullptr || context->evp == nullptr) return -1;
  // An empty piece succeeds even with a null pointer, but only on a started context, since that
  // check comes first.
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
  // The digest is zeroed on failure so that no stale or half-written value can be taken for a
  // result.
  if (rc != 0) std::memset(digest, 0, MD5_TAILLE_EMPREINTE);
  // Released on success and on failure alike: a new digest needs a new MD5Init.
  if (context != nullptr) libere(context);
  return rc;
}

// ---------------------------------------------------------------- zlib

int compresszlib(const unsigned char* source, unsigned long source_length,
                 unsigned char* destination, unsigned long* destination_length) {
  // A null source is accepted only for an empty input. The other refusals return before
  // *destination_length is read or changed.
  if (destination_length == nullptr || (source == nullptr && source_length > 0) ||
      destination == nullptr)
    return Z_STREAM_ERROR;
  uLongf taille = *destination_length;
  int rc = compress2(destination, &taille, source, source_length, Z_DEFAULT_COMPRESSION);
  *destination_length = taille;
  return rc;
}

namespace {
constexpr size_t MORCEAU_ZLIB = 16384;

// Closes the file when its owner goes out of scope, which covers the early returns of both file
// functions.
struct FermeFichierZ {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FichierZ = std::unique_ptr<FILE, FermeFichierZ>;
}  // namespace

// Feeds the input to deflate chunk by chunk and writes whatever each call yields. The level is
// checked by deflateInit, after the output was created, so a refused level leaves an empty output.
int FIC_compresse_zlib(const char* entree, const char* sortie, int niveau) {
  if (entree == nullptr || sortie == nullptr) return -1;
  FichierZ in(std::fopen(entree, "rb"));
  if (!in) return -1;
  FichierZ out(std::fopen(sortie, "wb"));
  if (!out) return -1;
  z_stream z{};
  if (deflateInit(&z, niveau) != Z_OK) return -1;
  std::vector<unsigned char> lu(MORCEAU_ZLIB), ecrit(MORCEAU_ZLIB);
  int rc = 0;
  int flush = Z_NO_FLUSH;
  do {
    const size_t n = std::fread(lu.data(), 1, lu.size(), in.get());
    if (std::ferror(in.get())) {
      rc = -1;
      break;
    }
    // Z_FINISH goes with the read that meets the end of the file. For an empty input, or one of
    // exactly 16,384 bytes, that read brings no data, yet the call is still needed to write the
    // trailer.
    flush = std::feof(in.get()) ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = lu.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = ecrit.data();
      z.avail_out = static_cast<uInt>(ecrit.size());
      deflate(&z, flush);
      const size_t produit = ecrit.size() - z.avail_out;
      if (std::fwrite(ecrit.data(), 1, produit, out.get()) != produit) rc = -1;
    } while (rc == 0 && z.avail_out == 0);
  } while (rc == 0 && flush != Z_FINISH);
  deflateEnd(&z);
  // Buffered bytes may meet a full disk only here, so the flush counts in the result.
  if (std::fflush(out.get()) != 0) rc = -1;
  return rc;
}

int FIC_expanse_zlib(const char* entree, const char* sortie) {
  if (entree == nullptr || sortie == nullptr) return -1;
  FichierZ in(std::fopen(entree, "rb"));
  if (!in) return -1;
  FichierZ out(std::fopen(sortie, "wb"));
  if (!out) return -1;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Z_MEM_ERROR;
  std::vector<unsigned char> lu(MORCEAU_ZLIB), ecrit(MORCEAU_ZLIB);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const size_t n = std::fread(lu.data(), 1, lu.size(), in.get());
    if (std::ferror(in.get())) {
      rc = -1;
      break;
    }
    // Reading stops at the end marker, so finding no more input here means the stream was cut.
    if (n == 0) {
      rc = Z_DATA_ERROR;  // the stream ends before its end marker
      break;
    }
    z.next_in = lu.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = ecrit.data();
      z.avail_out = static_cast<uInt>(ecrit.size());
      rc = inflate(&z, Z_NO_FLUSH);
      // Z_NEED_DICT is positive and would not look like an error, so it is turned into one.
      if (rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) rc = Z_DATA_ERROR;
      if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) break;
      const size_t produit = ecrit.size() - z.avail_out;
      if (std::fwrite(ecrit.data(), 1, produit, out.get()) != produit) {
        rc = -1;
        break;
      }
    } while (z.avail_out == 0 && rc != Z_STREAM_END);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    // Z_BUF_ERROR only says that no progress was possible: the last output filled the buffer
    // exactly and the input was used up. The next chunk lets it go on.
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return rc == Z_OK ? Z_DATA_ERROR : rc;
  return std::fflush(out.get()) == 0 ? 0 : -1;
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
    // errno is read straight after the failed opendir, before another call can change it.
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
    // A write may take only part of the data; the loop goes on from the first byte not yet
    // written.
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
    // Only a first guess: "?&" takes two bytes and gives five, so the output can outgrow it. The
    // conversion therefore has its own guard against lack of memory.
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
      // Room is added whenever the buffer is full, so a read of 0 means the end of the file and
      // not a lack of space. With 100 bytes, the first read fills the buffer, which grows to
      // 65,636, and the next read gives 0.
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
  // Fewer bytes than the size taken earlier means the file shrank or was cut meanwhile; replacing
  // it would lose data.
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

  // The temporary name is in the same directory, so both names are on one file system, which
  // rename needs to replace in a single step.
  std::string temporaire = cible + ".xml-XXXXXX";
  int tmp = mkostemp(temporaire.data(), O_CLOEXEC);
  if (tmp < 0) return echec("Err_Fic_OuvertureXML");
  // mkostemp creates the file for its owner alone, so the original mode is put back. fsync comes
  // before the rename, so the name does not move to content that is not yet stored.
  bool ok = fchmod(tmp, st.st_mode & 07777) == 0 && ecrit_tout(tmp, sortie) && fsync(tmp) == 0;
  // The close stands on the left so that it runs even after an earlier failure.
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

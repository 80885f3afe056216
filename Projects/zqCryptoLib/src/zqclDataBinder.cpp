/*
 * Holds data in one OpenSSL BIO that is created on first use, backed by a file after Load and by
 * memory after SetStream. ChkInitBio keeps a BIO that already exists, so Clear must run before a
 * binder changes from one kind to the other. ReadAll and a successful Save consume the content,
 * and Clear returns the binder to its initial state. Files are written through
 * zqclEcritFichierSur, which replaces the target only once the new content is complete.
 */
#include "zqclDataBinder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zqcl {

bool zqclEcritFichierSur(char const* path, char const* bytes, size_t n, bool secret) {
  if (!path || !*path) return false;
  // mkstemp needs the six trailing X characters and replaces them in place. Keeping the target's
  // directory lets rename work within one file system.
  std::string tmp = std::string(path) + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < n) {
    // write may accept fewer bytes than asked: with n = 10 and a first result of 4, the next turn
    // sends 6 bytes from offset 4. An interrupted call wrote nothing and is simply repeated.
    ssize_t w = write(fd, bytes + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (ok && fdatasync(fd) != 0) ok = false;
  // The new file takes the usual rights of a created file; a secret one
  // keeps the owner-only rights its temporary was made with.
  if (!secret) {
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // file gets 0666 & ~022 = 0644 instead of mkstemp's 0600.
    mode_t mask = umask(0);
    umask(mask);
    if (ok && fchmod(fd, 0666 & ~mask) != 0) ok = false;
  } else if (ok && fchmod(fd, 0600) != 0) {
    ok = false;
  }
  if (close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path) != 0) ok = false;
  if (!ok) {
    // unlink may change errno, which the caller reads to explain the failure.
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
  }
  return ok;
}

zqclDataBinder::zqclDataBinder()
    : m_bio(nullptr), m_structure(enum_dsUndefined), m_encoding(enum_deUndefined), m_bioType(static_cast<BioType>(0)),
      m_pkcs7(nullptr) {
  m_fileName = "";
}

zqclDataBinder::~zqclDataBinder() { Clear(); }

void zqclDataBinder::Clear() {
  m_fileName = "";
  PKCS7_free(m_pkcs7);
  m_pkcs7 = nullptr;
  if (m_bio) {
    // A memory BIO marked BIO_NOCLOSE would leave its buffer allocated when freed, so ownership is
    // restored first.
    if (BIO_method_type(m_bio) == BIO_TYPE_MEM) BIO_set_close(m_bio, BIO_CLOSE);
    BIO_free_all(m_bio);
  }
  m_bio = nullptr;
  m_structure = enum_dsUndefined;
  m_encoding = enum_deUndefined;
  m_bioType = static_cast<BioType>(0);
}

void zqclDataBinder::ChkInitBio(BioType type) {
  if (m_bio) return;
  switch (type) {
    case enum_btBase64:
      m_bio = BIO_new(BIO_f_base64());
      break;
    case enum_btFile:
      m_bio = BIO_new(BIO_s_file());
      break;
    default:
      m_bio = BIO_new(BIO_s_mem());
      // An empty memory BIO then reports 0, a plain end of data, instead of the default -1, which
      // means retry.
      BIO_set_mem_eof_return(m_bio, 0);
      break;
  }
  m_bioType = type;
}

// Also replaces the encoding, so a caller wanting another one must call set_DataEncoding
// afterwards.
void zqclDataBinder::set_DataStructure(DataStructure s) {
  m_structure = s;
  m_encoding = eng().DetermineDataEncoding(s);
}

bool zqclDataBinder::Load(char const* path) {
  ChkInitBio(enum_btFile);
  set_DataStructure(eng().DetermineDataStructure(zqString(path)));
  // ChkInitBio may have kept an earlier memory BIO, which cannot open a file; the load then fails.
  if (!path || BIO_method_type(m_bio) != BIO_TYPE_FILE || BIO_read_filename(m_bio, path) <= 0) {
    eng().AppendError(zqString("Error opening : ") + path);
    return false;
  }
  return true;
}

zqString zqclDataBinder::ReadAll() {
  zqString out(static_cast<char const*>(nullptr), 0u);
  if (!m_bio) return out;
  char buf[8192];
  int n;
  while ((n = BIO_read(m_bio, buf, sizeof buf)) > 0) out.AppendBytes(buf, static_cast<unsigned int>(n));
  return out;
}

bool zqclDataBinder::Save(char const* path) {
  if (!path || std::strlen(path) <= 1) {
    eng().AppendError("zqclDataBinder.Save : Incorrect path");
    return false;
  }
  ChkInitBio(enum_btMemory);
  // A memory content is written from the BIO's own buffer (no second copy
  // of a large file), then consumed as a read would.
  zqString copy;
  char const* data = nullptr;
  size_t n = 0;
  if (BIO_method_type(m_bio) == BIO_TYPE_MEM) {
    char* p = nullptr;
    long len = BIO_get_mem_data(m_bio, &p);
    data = p;
    n = len > 0 ? static_cast<size_t>(len) : 0;
  } else {
    copy = ReadAll();
    data = copy;
    n = copy.Length();
  }
  // Empty content fails without a message and leaves any file at path untouched.
  if (n == 0) return false;
  if (!zqclEcritFichierSur(path, data, n)) {
    eng().AppendError(zqString("Cannot access disk : ") + path + " : " + std::strerror(errno));
    return false;
  }
  // Reached only after a successful write, so a failed save keeps the memory content for another
  // try.
  if (BIO_method_type(m_bio) == BIO_TYPE_MEM) (void)BIO_reset(m_bio);
  return true;
}

bool zqclDataBinder::SetStream(void const* bytes, int n) {
  ChkInitBio(enum_btMemory);
  return eng().SetStream(m_bio, bytes, n);
}

char* zqclDataBinder::GetStream() { return eng().GetStream(&m_bio, nullptr); }
char* zqclDataBinder::GetStream(unsigned long* length) { return eng().GetStream(&m_bio, length); }
char* zqclDataBinder::GetStream(BIO* bio) { return eng().GetStream(&bio, nullptr); }
char* zqclDataBinder::GetStream(BIO** bio, unsigned long* length) { return eng().GetStream(bio, length); }

bool zqclDataBinder::ConvertToBioMem() {
  // Decides by m_bioType, not by the BIO itself; set_BIO does not update that field.
  if (m_bioType != enum_btFile) return true;
  std::string all;
  char buf[10240];
  int n;
  while ((n = BIO_read(m_bio, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  if (n < 0 && BIO_method_type(m_bio) == BIO_TYPE_FILE && !BIO_eof(m_bio)) {
    eng().AppendError("ConvertToBioMem : error reading from Bio");
    return false;
  }
  BIO* mem = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(mem, 0);
  // The content is kept as counted bytes (a DER file holds zero bytes).
  if (!all.empty()) BIO_write(mem, all.data(), static_cast<int>(all.size()));
  // The file BIO is released only now, so a read error above leaves it in place.
  BIO_free_all(m_bio);
  m_bio = mem;
  m_bioType = enum_btMemory;
  return true;
}

PKCS7* zqclDataBinder::ReadPkcs7() { return eng().ReadPkcs7(m_bio, m_structure); }

bool zqclDataBinder::WritePkcs7ToBio(PKCS7* p7, BIO* bio, DataStructure s) { return eng().WritePkcs7ToBio(p7, bio, s); }

// Takes the text from source and puts the result in this binder. Without both a header end and a
// footer it returns early, leaving this binder unchanged.
void zqclDataBinder::ReformatBase64(zqclDataBinder* source) {
  long len = 0;
  char* raw = eng().ExtractBIOStream(source->get_BIO(), &len);
  if (!raw) return;
  std::string text(raw, static_cast<size_t>(len));
  std::free(raw);
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, "\n");
  size_t head = text.find("-----\n");
  size_t foot = text.find("-----END");
  if (head == std::string::npos || foot == std::string::npos || foot < head) return;
  // Skips the five dashes and the newline that close the header line.
  size_t body = head + 6;
  // Armour headers end with an empty line: the Base64 starts after it.
  size_t blank = text.find("\n\n", head);
  if (blank != std::string::npos && blank < foot) body = blank + 2;
  if (body > foot) return;
  std::string b64;
  for (size_t i = body; i < foot; ++i)
    if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ') b64 += text[i];
  std::string out = text.substr(0, body);
  // A body of 130 characters gives lines of 64, 64 and 2.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += text.substr(foot);
  ConvertToBioMem();
  // Dropping the old memory BIO makes SetStream create an empty one for the new text.
  if (m_bio && BIO_method_type(m_bio) == BIO_TYPE_MEM) {
    BIO_free_all(m_bio);
    m_bio = nullptr;
  }
  SetStream(out.data(), static_cast<int>(out.size()));
}

void zqclDataBinder::PutErrorsInBio() {
  ChkInitBio(enum_btMemory);
  char const* report = eng().GetDetailedError();
  if (report && *report) BIO_write(m_bio, report, static_cast<int>(std::strlen(report)));
}

}  // namespace zqcl

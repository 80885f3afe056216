/*
 * Keeps the state that the library's objects share and wraps OpenSSL for them. Every zqclContext
 * is counted: the first creates the common engine and the default bank paths, and the last one
 * destroyed deletes the engine. The engine loads the OpenSSL providers, collects error messages
 * until GetError or GetDetailedError reads and clears them, and detects file formats, handles BIO
 * and PKCS#7 data and looks up algorithms. zqclCollection, at the end, is a fixed array of
 * pointers that it does not own.
 */
#include "zqclContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace zqcl {

zqclEngine* zqclContext::m_engine = nullptr;
// Must equal the number of live contexts, since the engine is deleted when it falls to zero.
int zqclContext::m_instanceCounter = 0;
zqString zqclContext::m_pathSeparator(static_cast<char const*>(nullptr), 0u);
zqString zqclContext::m_pathSelf;
zqString zqclContext::m_certificateBankPath;
zqString zqclContext::m_certificateBankInfoFullPath;

static char const kIndexName[] = "CertificateBankInfos.xml";

// The order matters: set_CertificateBankPath uses the separator and the self path, so both are set
// first. With nothing configured the bank is "./" and its index "./CertificateBankInfos.xml".
zqclContext::zqclContext() {
  if (!m_engine) m_engine = new zqclEngine;
  if (m_pathSeparator.Length() == 0) {
    // Native paths: the separator is '/'; a bank path ending with '\' is
    // accepted as it is.
    m_pathSeparator = "/";
    m_pathSelf = zqString(".") + m_pathSeparator;
  }
  if (m_certificateBankPath.Length() == 0) set_CertificateBankPath(PathSelf());
  ++m_instanceCounter;
}

// Delegates so that a copy is counted too; otherwise its destructor would lower the counter once
// too often and delete an engine still in use.
zqclContext::zqclContext(zqclContext const&) : zqclContext() {}

// Deleting the engine also ends the texts returned by GetError and GetDetailedError, which live in
// its members; copy them before the last context goes.
zqclContext::~zqclContext() {
  if (--m_instanceCounter <= 0) {
    m_instanceCounter = 0;
    delete m_engine;
    m_engine = nullptr;
  }
}

// These getters point into the shared strings: the caller must not free them, and a pointer to the
// bank path does not outlast a change of that path.
char* zqclContext::PathSeparator() { return const_cast<char*>(m_pathSeparator.ToCharPtr()); }
char* zqclContext::PathSelf() { return const_cast<char*>(m_pathSelf.ToCharPtr()); }
char* zqclContext::get_CertificateBankPath() { return const_cast<char*>(m_certificateBankPath.ToCharPtr()); }
char* zqclContext::get_CertificateBankInfoFullPath() {
  return const_cast<char*>(m_certificateBankInfoFullPath.ToCharPtr());
}

// The path is common to all contexts. "bank" becomes "bank/" with the index
// "bank/CertificateBankInfos.xml"; null means the self path. An empty path returns before the
// index path is updated, and the next context constructed puts the default back.
void zqclContext::set_CertificateBankPath(char const* path) {
  zqString nouveau(path ? path : PathSelf());
  m_certificateBankPath = nouveau;
  unsigned int n = m_certificateBankPath.Length();
  if (n == 0) return;
  char last = m_certificateBankPath[n - 1];
  if (last != '/' && last != '\\') m_certificateBankPath += PathSeparator();
  m_certificateBankInfoFullPath = m_certificateBankPath + kIndexName;
}

char const* zqclContext::GetError() { return eng().GetError(); }
char const* zqclContext::GetDetailedError() { return eng().GetDetailedError(); }
// Creates the engine if there is none, so the reference can be used without a test.
zqclEngine& zqclContext::eng() {
  if (!m_engine) m_engine = new zqclEngine;
  return *m_engine;
}

// ------------------------------------------------------------------ engine

namespace {
// The default and legacy providers, loaded once for the whole process and
// kept until it ends (legacy: PKCS#12 files in RC2/3DES, DES, Blowfish,
// CAST5, MD4, RIPEMD-160).
OSSL_PROVIDER* g_default = nullptr;
OSSL_PROVIDER* g_legacy = nullptr;

void decharge_fournisseurs() {
  // A provider that failed to load is null and is skipped.
  if (g_legacy) OSSL_PROVIDER_unload(g_legacy);
  if (g_default) OSSL_PROVIDER_unload(g_default);
  g_legacy = g_default = nullptr;
}

void charge_fournisseurs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The default provider must be named here: once a provider is loaded explicitly, OpenSSL no
    // longer loads the default one by itself.
    g_default = OSSL_PROVIDER_load(nullptr, "default");
    g_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // A missing legacy module is not an error at this point. It shows later, when the digest or
    // cipher lookups cannot fetch an algorithm.
    ERR_clear_error();
    // Released before OpenSSL's own clean-up at exit (handlers run in
    // reverse order of registration).
    std::atexit(decharge_fournisseurs);
  });
}
}  // namespace

// An engine can be deleted and created again as contexts come and go; the once flag keeps the
// providers from being loaded a second time.
zqclEngine::zqclEngine() { charge_fournisseurs(); }
zqclEngine::~zqclEngine() {}

// Messages pile up, separated by "\r\n", until one of the reading methods clears them. An empty
// message adds no separator.
void zqclEngine::AppendError(zqString message) {
  if (message.Length() == 0) return;
  if (m_error.Length() != 0) m_error += "\r\n";
  m_error += message;
}

// Takes the oldest entry off OpenSSL's queue, so a second call reports the next one. The text
// lasts until the following call.
char const* zqclEngine::GetLastError() {
  unsigned long code = ERR_get_error();
  if (!code) {
    m_lastOsslError = "";
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    m_lastOsslError = buf;
  }
  return m_lastOsslError;
}

char const* zqclEngine::GetLastErrorDev() {
  std::string out;
  char const* file = nullptr;
  int line = 0;
  unsigned long code;
  // Empties the queue, with the source file and line of each entry.
  while ((code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += buf;
    out += ":";
    out += file ? file : "";
    out += ":" + std::to_string(line) + "\n";
  }
  m_lastOsslErrorDev = out.c_str();
  return m_lastOsslErrorDev;
}

// Reading has side effects: the collected text is cleared and one OpenSSL entry is consumed, so a
// second call does not repeat the answer.
char const* zqclEngine::GetError() {
  zqString ossl(GetLastError());
  zqString result;
  if (m_error.Length() != 0) {
    result = m_error + " ";
    result += ossl;
    m_error = "";
  } else {
    result = ossl;
  }
  // Keeps the last 255 characters, which fit a 256-byte buffer with the final zero. A text of 300
  // characters starts at 45, so the newest part survives.
  if (result.Length() >= 256) result = result.Mid(result.Length() - 255, result.Length());
  m_lastReturned = result;
  return m_lastReturned;
}

char const* zqclEngine::GetDetailedError() { return GetDetailedError(nullptr); }

char const* zqclEngine::GetDetailedError(char const* message) {
  // The oldest entry is taken for the "Error" part before GetLastErrorDev drains the rest for
  // "Details". In the opposite order the first part would always be empty.
  zqString first(GetLastError());
  zqString details(GetLastErrorDev());
  char* date = GetCurrentFullDate();
  zqString now(date);
  std::free(date);
  if (message && *message) AppendError(message);
  zqString report;
  if (m_error.Length() != 0 || first.Length() != 0) {
    report = now + "\r\n---- Error ----\r\n";
    report += m_error;
    report += "\r\n";
    report += first;
    m_error = "";
  }
  if (details.Length() != 0) {
    report += "\r\n---- Details ----\r\n";
    report += details;
  }
  // With nothing to report the result is an empty string, without date or rule lines.
  if (report.Length() != 0) report += "\r\n-----------------\r\n";
  m_lastReturned = report;
  return m_lastReturned;
}

// True means equal, unlike strcmp. Null or empty arguments never match, not even each other.
bool zqclEngine::ejstrcmp(char const* a, char const* b) { return a && b && *a && *b && std::strcmp(a, b) == 0; }

zqString zqclEngine::HexString(unsigned char const* bytes, int n) {
  if (!bytes || n <= 0) return zqString();
  static char const digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(static_cast<size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return zqString(out.c_str());
}

// Expects zero-terminated text that starts with a two-digit year, as in UTCTime: "250131123045Z"
// gives "31/01/25 12:30:45". Fewer than 12 characters give an empty string.
zqString zqclEngine::GetUnFormatedAsnDate(unsigned char const* t) {
  if (!t || !*t) return zqString();
  char const* s = reinterpret_cast<char const*>(t);
  if (std::strlen(s) < 12) return zqString();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2s/%.2s/%.2s %.2s:%.2s:%.2s", s + 4, s + 2, s, s + 6, s + 8, s + 10);
  return zqString(buf);
}

// The buffer comes from malloc, and the caller must release it with std::free.
char* zqclEngine::GetCurrentFullDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char* buf = static_cast<char*>(std::malloc(64));
  std::snprintf(buf, 64, "%04d/%02d/%02d/%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

DataEncoding zqclEngine::DetermineDataEncoding(DataStructure s) {
  return (s == enum_dsPem || s == enum_dsSmime) ? enum_deBase64 : enum_deBinary;
}

// PKCS#12 is recognised by its extension alone; any other file is scanned from the start, and the
// first telling byte or marker decides.
DataStructure zqclEngine::DetermineDataStructure(zqString path) {
  unsigned int n = path.Length();
  if (n < 4) {
    AppendError("Incorrect path");
    return enum_dsUndefined;
  }
  zqString ext = path.Mid(n - 4, n);
  // The dot is part of the four characters compared. PKCS#12 is settled here because its DER bytes
  // would come out as enum_dsAsn1 below.
  if (std::strstr(".p12.P12.PFX.pfx.pfX.pFx.pFX.Pfx.PfX.PFx", ext)) return enum_dsPkcs12;
  // The form shows in the first bytes; a large file is not read whole.
  FILE* f = std::fopen(path.ToCharPtr(), "rb");
  if (!f) return enum_dsUndefined;
  std::string data(65536, '\0');
  data.resize(std::fread(data.data(), 1, data.size(), f));
  std::fclose(f);
  if (data.size() < 11) {
    AppendError(zqString("file ") + path + "too short");
    return enum_dsUndefined;
  }
  static unsigned char const accents[] = {0xE0, 0xE7, 0xE8, 0xE9, 0xEA, 0xEE, 0xEF, 0xF4, 0xF9};
  // The bound leaves 12 readable bytes for the "MIME-VERSION" comparison. Text before a marker is
  // passed over, so a PEM block need not open the file.
  for (size_t i = 0; i + 12 <= data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    bool binary = c == 0x00 || c == 0x7F;
    // A high byte means binary unless the accents table lists it, which lets text with such
    // letters through. A DER file starting 30 82 is settled at its second byte.
    if (c >= 0x80) binary = std::memchr(accents, c, sizeof accents) == nullptr;
    if (binary) return enum_dsAsn1;
    if (strncasecmp(data.data() + i, "MIME-VERSION", 12) == 0 && data[i + 4] == '-') return enum_dsSmime;
    // Four dashes suffice: in "-----BEGIN" the match comes at offset 1.
    if (data.compare(i, 9, "----BEGIN") == 0) return enum_dsPem;
  }
  return enum_dsUndefined;
}

// Consumes the BIO and returns a malloc buffer that the caller frees. It has no final zero, so
// length is needed; when the BIO is empty the result is null and length stays unset.
char* zqclEngine::ExtractBIOStream(BIO* bio, long* length) {
  if (!bio || !length) return nullptr;
  std::string all;
  char buf[4096];
  int n;
  while ((n = BIO_read(bio, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  if (all.empty()) return nullptr;
  char* out = static_cast<char*>(std::malloc(all.size()));
  if (!out) {
    AppendError("Error during memory allocation");
    return nullptr;
  }
  std::memcpy(out, all.data(), all.size());
  *length = static_cast<long>(all.size());
  return out;
}

bool zqclEngine::SetStream(BIO* bio, void const* bytes, int n) {
  if (!bio || !bytes || n <= 0) return false;
  return BIO_write(bio, bytes, n) > 0;
}

bool zqclEngine::BiofToBioM(BIO* from, BIO* to) { return BioCopy(from, to); }

// An empty source counts as a failure, since true requires at least one copied block.
bool zqclEngine::BioCopy(BIO* from, BIO* to) {
  if (!from || !to) return false;
  char buf[4096];
  int n;
  bool copied = false;
  while ((n = BIO_read(from, buf, sizeof buf)) > 0) {
    if (BIO_write(to, buf, n) != n) return false;
    copied = true;
  }
  return copied;
}

// A file BIO in the slot is freed and replaced by a memory BIO holding its content, so the caller
// must drop any other pointer to the old one. The returned data belongs to the BIO and must not be
// freed.
char* zqclEngine::GetStream(BIO** slot, unsigned long* length) {
  if (!slot || !*slot) return nullptr;
  if (BIO_method_type(*slot) == BIO_TYPE_FILE) {
    BIO* mem = BIO_new(BIO_s_mem());
    BiofToBioM(*slot, mem);
    BIO_free_all(*slot);
    *slot = mem;
  }
  // This counts the bytes written through the BIO, not those it holds. Below two, the result is a
  // constant empty string and length is not set.
  if (BIO_number_written(*slot) < 2) return const_cast<char*>("");
  char* data = nullptr;
  long n = BIO_get_mem_data(*slot, &data);
  if (length) *length = static_cast<unsigned long>(n);
  return data;
}

PKCS7* zqclEngine::ReadPkcs7(BIO* bio, DataStructure structure) {
  BIO* content = nullptr;
  PKCS7* p7 = ReadPkcs7(bio, structure, &content);
  // Detached S/MIME content is of no use to this caller and is released here.
  BIO_free_all(content);
  return p7;
}

// content is filled only for S/MIME with a detached part, and the caller then owns it; the other
// formats leave it as it was.
PKCS7* zqclEngine::ReadPkcs7(BIO* bio, DataStructure structure, BIO** content) {
  if (!bio) return nullptr;
  switch (structure) {
    case enum_dsAsn1: {
      // A large structure is read in one buffer of its exact size (a
      // growing buffer would hold it twice while it grows).
      if (BIO_method_type(bio) == BIO_TYPE_MEM) {
        char* data = nullptr;
        // The structure is parsed in place, so the BIO's read position does not move and the same
        // bytes can be read again.
        long n = BIO_get_mem_data(bio, &data);
        unsigned char const* p = reinterpret_cast<unsigned char const*>(data);
        PKCS7* p7 = n > 0 ? d2i_PKCS7(nullptr, &p, n) : nullptr;
        return p7;
      }
      FILE* f = nullptr;
      struct stat st {};
      if (BIO_method_type(bio) == BIO_TYPE_FILE && BIO_get_fp(bio, &f) == 1 && f && fstat(fileno(f), &st) == 0 &&
          S_ISREG(st.st_mode)) {
        // Only what lies after the current position is read: at 100 in a file of 1000 bytes the
        // buffer takes 900. Pipes and other streams without a fixed size use d2i_PKCS7_bio below.
        long pos = std::ftell(f);
        if (pos >= 0 && st.st_size > pos) {
          std::string bytes(static_cast<size_t>(st.st_size - pos), '\0');
          bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
          unsigned char const* p = reinterpret_cast<unsigned char const*>(bytes.data());
          return d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size()));
        }
      }
      return d2i_PKCS7_bio(bio, nullptr);
    }
    case enum_dsPem: {
      // Armour "PKCS7" as well as "CMS" (what CMS tools write).
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* der = nullptr;
      long n = 0;
      PKCS7* p7 = nullptr;
      // Blocks with another label, such as certificates, are passed over until one parses.
      // PEM_read_bio allocates three buffers per block, hence the frees on every turn.
      while (!p7 && PEM_read_bio(bio, &name, &header, &der, &n) == 1) {
        if (!std::strcmp(name, "PKCS7") || !std::strcmp(name, "CMS") || !std::strcmp(name, "PKCS #7 SIGNED DATA")) {
          unsigned char const* p = der;
          p7 = d2i_PKCS7(nullptr, &p, n);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(der);
      }
      // Errors from blocks that were skipped are dropped after a success; after a failure they
      // stay queued for the caller's report.
      if (p7) ERR_clear_error();
      return p7;
    }
    case enum_dsSmime:
      return SMIME_read_PKCS7(bio, content);
    default:
      AppendError("DataStructure undefined\n");
      return nullptr;
  }
}

PKCS7* zqclEngine::LoadPKCS7(char const* path, DataStructure structure) {
  PKCS7* p7 = nullptr;
  BIO* in = path ? BIO_new_file(path, "rb") : nullptr;
  if (structure != enum_dsAsn1 && structure != enum_dsPem) {
    AppendError("bad input format specified for pkcs7 object\n");
  } else if (in) {
    p7 = structure == enum_dsAsn1 ? d2i_PKCS7_bio(in, nullptr) : PEM_read_bio_PKCS7(in, nullptr, nullptr, nullptr);
  }
  BIO_free_all(in);
  if (!p7) AppendError("unable to load PKCS7 object\n");
  return p7;
}

bool zqclEngine::WritePkcs7ToBio(PKCS7* p7, BIO* bio, DataStructure structure) {
  if (!p7 || !bio) return false;
  switch (structure) {
    case enum_dsAsn1:
      return i2d_PKCS7_bio(bio, p7) == 1;
    case enum_dsPem:
      return PEM_write_bio_PKCS7(bio, p7) == 1;
    case enum_dsSmime:
      // No separate content is passed, so the message is written with its content inside the
      // PKCS#7 structure.
      return SMIME_write_PKCS7(bio, p7, nullptr, 0) == 1;
    default:
      AppendError("DataStructure undefined\n");
      return false;
  }
}

// Returns the number of content bytes, or -1 on failure and also for empty content. *bio is
// created here and belongs to the caller, even when the content turns out empty.
long zqclEngine::GetPkcs7Content(PKCS7* p7, char** bytes, BIO** bio) {
  if (!p7) {
    AppendError("GetPkcs7Content : p7 is null");
    return -1;
  }
  BIO* data = PKCS7_dataInit(p7, nullptr);
  if (!data) {
    AppendError("GetPkcs7Content : PKCS7_dataInit ret null");
    return -1;
  }
  *bio = BIO_new(BIO_s_mem());
  char buf[4096];
  int n;
  long total = 0;
  while ((n = BIO_read(data, buf, sizeof buf)) > 0) {
    BIO_write(*bio, buf, n);
    total += n;
  }
  BIO_free_all(data);
  if (total == 0) return -1;
  // The added zero byte lets the content be used as a C string, and the caller frees it with
  // std::free. This read takes the bytes out of *bio; passing null for bytes leaves them there.
  if (bytes) {
    *bytes = static_cast<char*>(std::calloc(static_cast<size_t>(total) + 1, 1));
    if (BIO_read(*bio, *bytes, static_cast<int>(total)) != total) return -1;
  }
  return total;
}

long zqclEngine::GetPkcs7Content(PKCS7* p7, BIO** bio) {
  char* bytes = nullptr;
  long n = GetPkcs7Content(p7, &bytes, bio);
  std::free(bytes);
  return n;
}

// Looks only at the first signer. The signer, its issuer and serial and the certificate all point
// into p7: they must not be freed and end with it. *cert must be null on entry, and it can still
// be null after true when the message does not carry the signer's certificate, so test it too.
bool zqclEngine::ExtractX509(PKCS7* p7, X509** cert, PKCS7_SIGNER_INFO** signer,
                             STACK_OF(PKCS7_SIGNER_INFO) * *signers, PKCS7_ISSUER_AND_SERIAL** ias) {
  if (!p7) {
    AppendError("ExtractX509 : p7 is null");
    return false;
  }
  if (!PKCS7_type_is_signed(p7)) {
    AppendError("ExtractX509 : wrong content type");
    return false;
  }
  *signers = PKCS7_get_signer_info(p7);
  if (!*signers || sk_PKCS7_SIGNER_INFO_num(*signers) == 0) {
    AppendError("ExtractCertificate : no signers");
    return false;
  }
  *signer = sk_PKCS7_SIGNER_INFO_value(*signers, 0);
  *ias = (*signer)->issuer_and_serial;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  if (*cert || !certs) return false;
  *cert = X509_find_by_issuer_and_serial(certs, (*ias)->issuer, (*ias)->serial);
  return true;
}

bool zqclEngine::ExtractX509(PKCS7* p7, X509** cert, PKCS7_SIGNER_INFO** signer) {
  STACK_OF(PKCS7_SIGNER_INFO)* signers = nullptr;
  PKCS7_ISSUER_AND_SERIAL* ias = nullptr;
  return ExtractX509(p7, cert, signer, &signers, &ias);
}

EVP_MD const* zqclEngine::GetOsslDigestAlgorithme(DigestType type) {
  char const* name = nullptr;
  switch (type) {
    case enum_dtDSS:
    case enum_dtDSS1:
    case enum_dtSHA1: name = "SHA1"; break;
    case enum_dtMD2: name = "MD2"; break;
    case enum_dtMD4: name = "MD4"; break;
    case enum_dtMD5: name = "MD5"; break;
    case enum_dtRIPEMD160: name = "RIPEMD160"; break;
    case enum_dtSHA: name = "SHA0"; break;
    case enum_dtSHA256: name = "SHA256"; break;
    default:
      AppendError("DigestType undefined\n");
      return nullptr;
  }
  // Algorithms that OpenSSL 3 no longer has (MD2, SHA-0) are refused here
  // rather than failing later inside a signature.
  EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD const* md = fetched ? EVP_get_digestbyname(name) : nullptr;
  EVP_MD_free(fetched);
  if (!md) {
    ERR_clear_error();
    AppendError(zqString("Digest ") + name + " undefined : algorithm not available in OpenSSL 3");
    AppendError("DigestType undefined\n");
  }
  return md;
}

// Builds the OpenSSL name from the algorithm and the mode: enum_caDES_EDE3 with enum_cmCBC gives
// "des-ede3-cbc". DESX and RC4 have a complete name and ignore the mode, and the null cipher needs
// no lookup.
EVP_CIPHER const* zqclEngine::GetOsslCipher(CipherAlgorithm algorithm, CipherMode mode) {
  static char const* const modes[] = {"cbc", "cfb", "ofb", "ecb"};
  char const* base = nullptr;
  std::string name;
  switch (algorithm) {
    case enum_caBlowfish: base = "bf"; break;
    case enum_caCAST5: base = "cast5"; break;
    case enum_caDES: base = "des"; break;
    case enum_caDES_EDE: base = "des-ede"; break;
    case enum_caDES_EDE3: base = "des-ede3"; break;
    case enum_caIDEA: base = "idea"; break;
    case enum_caRC2: base = "rc2"; break;
    case enum_caDESX: name = "desx-cbc"; break;
    case enum_caNull: return EVP_enc_null();
    case enum_caRC4: name = "rc4"; break;
    default:
      if (algorithm != 0)
        AppendError("cipherAlgorithm inconnu");
      else if (mode != 0)
        AppendError("cipherMode inconnu");
      else
        AppendError("cipherAlgorithm or cipherMode undefined\n");
      return nullptr;
  }
  if (base) {
    int m = mode == enum_cmCBC ? 0 : mode == enum_cmCFB ? 1 : mode == enum_cmOFB ? 2 : mode == enum_cmECB ? 3 : -1;
    // An unknown mode gives null without an error message.
    if (m < 0) return nullptr;
    name = std::string(base) + "-" + modes[m];
  }
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EVP_CIPHER const* c = fetched ? EVP_get_cipherbyname(name.c_str()) : nullptr;
  EVP_CIPHER_free(fetched);
  if (!c) {
    ERR_clear_error();
    AppendError(zqString("Cipher ") + name.c_str() + " undefined : algorithm not available in OpenSSL 3");
  }
  return c;
}

// Replaces *text by the part between the two markers: "a<b>c" with "<" and ">" becomes "b".
// Without an end marker the rest of the text is kept. *text must come from malloc, because it is
// freed here; on false it is unchanged.
bool zqclEngine::GetSubstring(char** text, char const* begin, char const* end) {
  if (!text || !*text || !begin) return false;
  char* at = std::strstr(*text, begin);
  if (!at) return false;
  std::string rest(at + std::strlen(begin));
  if (end) {
    size_t e = rest.find(end);
    if (e != std::string::npos) rest.resize(e);
  }
  if (rest.empty()) return false;
  char* copy = static_cast<char*>(std::malloc(rest.size() + 1));
  std::memcpy(copy, rest.c_str(), rest.size() + 1);
  std::free(*text);
  *text = copy;
  return true;
}

bool zqclEngine::LogToFile(char const* message, char const* path) {
  FILE* f = path ? std::fopen(path, "a") : nullptr;
  if (!f) {
    // When the file cannot be opened the message goes to the console with the pending errors,
    // which GetDetailedError clears as it reports them.
    std::printf("%s\n%s", message ? message : "", GetDetailedError());
    return false;
  }
  std::fprintf(f, "\n\r%s", message ? message : "");
  std::fclose(f);
  return true;
}

bool zqclEngine::LogToConsole(char const* message) {
  if (!message || !*message) return false;
  std::printf("%s", message);
  return true;
}

// -------------------------------------------------------------- collection

zqclCollection::zqclCollection() { Clear(); }
zqclCollection::~zqclCollection() { m_count = 0; }
// Copies the pointers only, so both collections then refer to the same objects.
zqclCollection& zqclCollection::operator=(zqclCollection const& other) {
  std::memcpy(m_slots, other.m_slots, sizeof m_slots);
  m_count = other.m_count;
  return *this;
}
bool zqclCollection::Add(void* p) {
  // When full, the pointer is not stored and the caller must deal with it.
  if (m_count >= kSlots) return false;
  m_slots[m_count++] = p;
  return true;
}
// Closes the gap and keeps the order: removing index 1 from A, B, C leaves A, C. The object itself
// is not freed.
void zqclCollection::Delete(int index) {
  if (index < 0 || index >= m_count) return;
  for (int i = index; i + 1 < m_count; ++i) m_slots[i] = m_slots[i + 1];
  m_slots[--m_count] = nullptr;
}
// Forgets the pointers without freeing the objects, which remain their owner's to release.
void zqclCollection::Dispose() {
  for (int i = 0; i < m_count; ++i) m_slots[i] = nullptr;
  m_count = 0;
}
void zqclCollection::Clear() {
  // Resets every slot rather than the first m_count, because the constructor calls this before
  // m_count has a value.
  for (auto& s : m_slots) s = nullptr;
  m_count = 0;
}

}  // namespace zqcl

/*
 * Keeps a bank of certificates, keys and revocation lists as separate files in one directory,
 * described by an XML index held in m_doc and m_root. An operation such as StoreCertificate first
 * creates a Verrou, which calls Init to lock the directory and re-read the index if it changed on
 * disk; the xml helpers then work on that in-memory tree under the lock. Changes write the
 * object's file first, then the index element, and end with xmlSaveCertificateBank. Certificates
 * are linked to issuers by name or key identifier as a first selection, then by signature in
 * IsIssuer. Check builds on those links to run the OpenSSL verification of a chain with stored
 * issuers and lists.
 */
#include "zqclCertificateBank.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zqcl {

namespace {
char const kRoot[] = "zqclCertificateBank";

// A bank name stays inside the bank directory.
bool nom_sur(char const* name) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files, while a dot further on,
  // as in "a.b", is accepted. Null and empty names are refused too, and the Make...Path methods
  // then return an empty path that callers test for.
  if (!name || !*name || name[0] == '.') return false;
  return std::strpbrk(name, "/\\") == nullptr;
}

// A null element, a missing attribute and an empty attribute all give "", so callers can pass the
// result straight to strcmp. The pointer belongs to the element and dies with it.
char const* attr(TiXmlElement const* e, char const* name) {
  char const* v = e ? e->Attribute(name) : nullptr;
  return v ? v : "";
}

// Identity and version of a file, compared as a whole to tell whether the index must be read
// again. Device and inode are included so that a file put in place by a rename is noticed even
// with the same size and time.
struct EtatFichier {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  long long mtime = 0;
  bool operator==(EtatFichier const&) const = default;
};

// When stat fails the defaults stay, with size -1, which no existing file has; two missing files
// therefore compare equal, and a file that appears compares different.
EtatFichier etat(char const* path) {
  struct stat st {};
  EtatFichier e;
  if (stat(path, &st) == 0) {
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.size = st.st_size;
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005. Two writes within
    // the same second can so be told apart when the file system keeps finer times.
    e.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  }
  return e;
}

// Last state of the index read by each bank object (kept beside the
// object to leave its layout as designed).
struct Lu {
  zqString path;
  EtatFichier etat;
  // Count of Verrou objects alive for this bank object; the lock is given back when it returns to
  // 0.
  int depth = 0;
};
}  // namespace

// Lock of the bank directory for one public operation. Nested operations
// of the same object keep the outer lock.
class zqclCertificateBank::Verrou {
 public:
  // The caller must test ok() before using the index: Init may have failed to lock or to read it.
  Verrou(zqclCertificateBank* bank, bool exclusive) : m_bank(bank) { m_ok = bank->Init(exclusive); }
  ~Verrou() {
    // With one operation calling another, depth goes 1, 2, 1, 0, and the lock is released at 0
    // alone. If Init could not take the lock, m_lock is -1 and nothing was counted, so nothing is
    // undone here.
    if (m_bank->m_lock >= 0 && --depth(m_bank) == 0) {
      flock(m_bank->m_lock, LOCK_UN);
      close(m_bank->m_lock);
      m_bank->m_lock = -1;
    }
  }
  bool ok() const { return m_ok; }
  static int& depth(zqclCertificateBank* b);

 private:
  zqclCertificateBank* m_bank;
  bool m_ok;
};

namespace {
// Table keyed by the address of the bank object. Being a static inside a function, it is built at
// first use, whatever the order in which other static objects start.
std::vector<std::pair<zqclCertificateBank const*, Lu>>& lectures() {
  static std::vector<std::pair<zqclCertificateBank const*, Lu>> v;
  return v;
}
// Finds the entry of this object or adds an empty one. The reference points into the vector, so it
// must not be kept across the creation or removal of another bank's entry.
Lu& lu(zqclCertificateBank const* b) {
  for (auto& p : lectures())
    if (p.first == b) return p.second;
  lectures().push_back({b, Lu{}});
  return lectures().back().second;
}
// Without this, a later bank created at the same address would find the state left by the
// destroyed one.
void oublie(zqclCertificateBank const* b) {
  auto& v = lectures();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].first == b) {
      v.erase(v.begin() + static_cast<long>(i));
      return;
    }
}
}  // namespace

int& zqclCertificateBank::Verrou::depth(zqclCertificateBank* b) { return lu(b).depth; }

// Touches no file: m_opened is false, so the first Verrou makes Init read or create the index.
zqclCertificateBank::zqclCertificateBank()
    : m_doc(new TiXmlDocument), m_root(nullptr), m_crypto(new zqclCrypto), m_opened(false), m_lock(-1) {}

zqclCertificateBank::~zqclCertificateBank() {
  if (m_lock >= 0) close(m_lock);
  oublie(this);
  delete m_doc;
  delete m_crypto;
}

// Takes the lock if this object does not hold it yet, counts one more level and refreshes the
// index. The lock type is chosen by the outermost call only: StoreKey holds an exclusive lock and
// keeps it while GetCertificate asks for a shared one. The reverse does not upgrade, so an
// operation that began with a shared lock must not call one that stores or removes.
bool zqclCertificateBank::Init(bool exclusive) {
  Lu& l = lu(this);
  if (m_lock < 0) {
    std::string lockPath = std::string(get_CertificateBankPath()) + "CertificateBankInfos.lock";
    // The lock sits on a file of its own because the index itself may be replaced by a new file,
    // and a lock on the old one would then no longer keep others out.
    m_lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_lock < 0) {
      eng().AppendError(zqString("Cannot lock certificate bank : ") + lockPath.c_str() + " : " + std::strerror(errno));
      return false;
    }
    // Waits until other holders let go: readers share the lock, a writer has it alone.
    if (flock(m_lock, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      close(m_lock);
      m_lock = -1;
      eng().AppendError("Cannot lock certificate bank");
      return false;
    }
    l.depth = 0;
  }
  // Counted before the index is read, so that a failed read still leaves a level for the Verrou
  // destructor to take back, and the lock is released.
  ++l.depth;
  // Re-read the index when another writer changed it (or the bank path
  // changed) since this object last read it.
  zqString path(get_CertificateBankInfoFullPath());
  EtatFichier now = etat(path);
  if (!m_opened || !(l.path == path) || !(l.etat == now)) {
    // Reading replaces m_doc, so TiXmlElement pointers obtained earlier are dead after this call.
    m_opened = LoadCertificateBankInfos();
    l.path = path;
    // Taken again rather than copied from now: when the index did not exist, now holds size -1
    // while the load has just created the file.
    l.etat = etat(path);
  }
  return m_opened;
}

// Builds a fresh m_doc from the index file, or creates an empty index when there is none. m_root
// stays null on a failed read, and the searches treat a null m_root as an empty bank.
bool zqclCertificateBank::LoadCertificateBankInfos() {
  char const* path = get_CertificateBankInfoFullPath();
  delete m_doc;
  m_doc = new TiXmlDocument;
  m_root = nullptr;
  // Only a file that does not exist leads to a new index. Another failure of access, such as a
  // refused directory, goes on to the read below and ends in an error.
  if (access(path, F_OK) != 0 && errno == ENOENT) {
    m_doc->LinkEndChild(new TiXmlDeclaration("1.0", "ISO-8859-1", ""));
    m_doc->LinkEndChild(new TiXmlElement(kRoot));
    m_root = m_doc->RootElement();
    return xmlSaveCertificateBank();
  }
  zqString text;
  if (!zqclLitFichier(path, text)) {
    eng().AppendError(zqString("Cannot read certificate bank index : ") + path + " : " + std::strerror(errno));
    return false;
  }
  // The legacy encoding makes TinyXML take the bytes as they are instead of as UTF-8, in line with
  // the ISO-8859-1 declaration written in a new index.
  m_doc->Parse(text, nullptr, TIXML_ENCODING_LEGACY);
  TiXmlElement* root = m_doc->Error() ? nullptr : m_doc->RootElement();
  if (!root || std::strcmp(root->Value(), kRoot) != 0) {
    // Never replaced by an empty one: the entries it holds would be lost.
    eng().AppendError(zqString("Certificate bank index unreadable, left as it is : ") + path);
    return false;
  }
  m_root = root;
  return true;
}

// Writes the whole in-memory tree to disk; the add and remove helpers change memory only, so their
// callers must end with this call under an exclusive lock.
bool zqclCertificateBank::xmlSaveCertificateBank() {
  std::string path = get_CertificateBankInfoFullPath();
  // Swaps the last three characters for "bck", so "a.xml" gives "a.bck"; the index path must end
  // in a three-letter extension.
  std::string backup = path.substr(0, path.size() - 3) + "bck";
  // The first index kept aside stays the backup.
  if (access(path.c_str(), F_OK) == 0 && access(backup.c_str(), F_OK) != 0) {
    // A hard link costs no copy but shares the content with the index, so the backup keeps the old
    // text only as long as the index is replaced by a new file and not rewritten in place. Where
    // links are refused, the content is copied instead.
    if (link(path.c_str(), backup.c_str()) != 0) {
      zqString old;
      if (zqclLitFichier(path.c_str(), old)) zqclEcritFichierSur(backup.c_str(), old, old.Length());
    }
  }
  TiXmlPrinter printer;
  printer.SetLineBreak("\n");
  m_doc->Accept(&printer);
  if (!zqclEcritFichierSur(path.c_str(), printer.CStr(), printer.Size())) {
    eng().AppendError(zqString("Cannnot save xml file :\n") + path.c_str());
    return false;
  }
  // Records this object's own write as already read; otherwise the next Init would take it for
  // another writer's change and parse the file again.
  Lu& l = lu(this);
  l.path = path.c_str();
  l.etat = etat(path.c_str());
  return true;
}

// Gives the file path for a bank name, or an empty text when nom_sur refuses the name. Callers
// test for the empty path before they touch the disk.
zqString zqclCertificateBank::MakeCertificatePath(char const* name) {
  if (!nom_sur(name)) return zqString();
  zqString p(get_CertificateBankPath());
  p += name;
  p += ".cer";
  return p;
}
zqString zqclCertificateBank::MakeKeyPath(char const* name) {
  if (!nom_sur(name)) return zqString();
  zqString p(get_CertificateBankPath());
  p += name;
  p += ".key";
  return p;
}
zqString zqclCertificateBank::MakeCRLPath(zqString name) {
  if (!nom_sur(name)) return zqString();
  zqString p(get_CertificateBankPath());
  p += name;
  p += ".crl";
  return p;
}

// ------------------------------------------------------------ searches

TiXmlElement* zqclCertificateBank::xmlSearchNode(char const* tag, char const* attribute, char const* value) {
  for (TiXmlElement* e = m_root ? m_root->FirstChildElement(tag) : nullptr; e; e = e->NextSiblingElement(tag))
    if (eng().ejstrcmp(attr(e, attribute), value)) return e;
  return nullptr;
}

TiXmlElement* zqclCertificateBank::xmlSearchCertificateNode(char const* name, char const* serial) {
  for (TiXmlElement* e = m_root ? m_root->FirstChildElement("Certificate") : nullptr; e;
       e = e->NextSiblingElement("Certificate"))
    if (eng().ejstrcmp(attr(e, "Name"), name) && eng().ejstrcmp(attr(e, "Serial"), serial)) return e;
  return nullptr;
}

TiXmlElement* zqclCertificateBank::xmlSearchCertificateNodeByIssuer(char const* issuer, char const* serial) {
  for (TiXmlElement* e = m_root ? m_root->FirstChildElement("Certificate") : nullptr; e;
       e = e->NextSiblingElement("Certificate"))
    if (eng().ejstrcmp(attr(e, "IssuerName"), issuer) && eng().ejstrcmp(attr(e, "Serial"), serial)) return e;
  return nullptr;
}

// Restricted to elements marked CA="1" with the given serial. A null name accepts whichever
// authority has that serial; otherwise the name may be that of the certificate or of its issuer.
TiXmlElement* zqclCertificateBank::xmlSearchCaCertificateNode(char const* name, char const* serial) {
  for (TiXmlElement* e = m_root ? m_root->FirstChildElement("Certificate") : nullptr; e;
       e = e->NextSiblingElement("Certificate")) {
    if (std::strcmp(attr(e, "CA"), "1") != 0 || !eng().ejstrcmp(attr(e, "Serial"), serial)) continue;
    if (!name || eng().ejstrcmp(attr(e, "Name"), name) || eng().ejstrcmp(attr(e, "IssuerName"), name)) return e;
  }
  return nullptr;
}

// RemoveChild also deletes the element, so pointers to it and to its attribute texts must not be
// used afterwards. A match implies that m_root is not null.
bool zqclCertificateBank::xmlRemoveNode(char const* tag, char const* attribute, char const* value) {
  TiXmlElement* e = xmlSearchNode(tag, attribute, value);
  return e && m_root->RemoveChild(e);
}

// Takes the identifier apart at the semicolon: "CN=A;12" gives issuer "CN=A" and serial "12". An
// empty text or one without semicolon returns false and leaves both outputs untouched.
bool zqclCertificateBank::SplitCertificateId(zqString const& id, zqString& issuer, zqString& serial) {
  if (id.Length() == 0) return false;
  unsigned int at = id.Find(";");
  if (at == static_cast<unsigned int>(-1)) return false;
  issuer = id.Mid(0, at);
  serial = id.Mid(at + 1, id.Length());
  return true;
}

bool zqclCertificateBank::xmlRemoveCertificateNode(char const* internalId) {
  zqString issuer, serial;
  if (!SplitCertificateId(zqString(internalId), issuer, serial)) return false;
  TiXmlElement* e = xmlSearchCertificateNodeByIssuer(issuer, serial);
  return e && m_root->RemoveChild(e);
}

// Turns a bank file name into the "issuer;serial" text that xmlRemoveCertificateNode expects.
// Certificates are searched first because StoreKey gives a key the same FileName as its
// certificate, and a key element has neither issuer nor serial.
zqString zqclCertificateBank::xmlGetInternalId(char const* fileName) {
  TiXmlElement* e = xmlSearchNode("Certificate", "FileName", fileName);
  if (!e) e = xmlSearchNode("CRL", "FileName", fileName);
  if (!e) e = xmlSearchNode("Key", "FileName", fileName);
  if (!e) {
    eng().AppendError(zqString("xmlGetInternalId, Cannot find node with FileName attribute in xml : ") + fileName);
    return zqString();
  }
  zqString id(attr(e, "IssuerName"));
  id += ";";
  id += attr(e, "Serial");
  return id;
}

// The caller owns the result; null means an unacceptable file name or a file that did not load,
// with the reason left in the engine.
zqclCertificate* zqclCertificateBank::LoadCertificateFromXmlElement(TiXmlElement* element) {
  zqString path = MakeCertificatePath(attr(element, "FileName"));
  auto* c = new zqclCertificate;
  if (path.Length() == 0 || !c->Load(path, enum_dsPem)) {
    eng().AppendError(zqString("LoadCertificateFromXmlElement : Cannot load certificate : \n") + path);
    delete c;
    return nullptr;
  }
  return c;
}

// ------------------------------------------------------------ issuers

bool zqclCertificateBank::IsIssuer(zqclCertificate* a, zqclCertificate* b) {
  int code = 0;
  return IsIssuer(a, b, &code);
}

// Tells whether a issued b: a is the issuer, b the certificate. The OpenSSL code goes to the
// caller even when the answer is false, since xmlAddCertificateNode keeps a nonzero one as
// OsslWarn.
bool zqclCertificateBank::IsIssuer(zqclCertificate* a, zqclCertificate* b, int* code) {
  // Stays -1 when a certificate is missing. That value is not among the accepted ones, so the
  // signature check below is not reached with null pointers.
  int c = -1;
  if (a && b && a->get_X509() && b->get_X509()) c = X509_check_issued(a->get_X509(), b->get_X509());
  if (code) *code = c;
  // These codes let the signature decide despite a nonzero result; between 29 and 36, only 32 is
  // refused outright.
  bool accepted = c == 0 || c == 29 || c == 30 || c == 31 || (c >= 33 && c <= 36);
  // A name match is not enough: the issuer's key must have signed it.
  return accepted && X509_verify(b->get_X509(), X509_get0_pubkey(a->get_X509())) == 1;
}

// Collects stored certificates whose name is issuerName or whose key identifier is authorityKeyId,
// each followed by its own issuers. For a certificate issued by Sub, itself issued by Root, the
// result is Sub, then Root, where the climb stops because Root names itself. The selection rests
// on texts alone, so callers must check signatures. The caller owns the collection, which may be
// empty or hold duplicates but is not null.
zqclCertificateCollection* zqclCertificateBank::GetIssuerCertificates(char const* issuerName,
                                                                      char const* authorityKeyId, int depth) {
  auto* out = new zqclCertificateCollection;
  // Stored certificates naming each other as issuer end the climb.
  if (depth > 16) return out;
  for (TiXmlElement* e = m_root ? m_root->FirstChildElement("Certificate") : nullptr; e;
       e = e->NextSiblingElement("Certificate")) {
    if (!eng().ejstrcmp(attr(e, "Name"), issuerName) && !eng().ejstrcmp(attr(e, "SubjectKeyId"), authorityKeyId))
      continue;
    std::unique_ptr<zqclCertificate> c(LoadCertificateFromXmlElement(e));
    if (!c) continue;
    out->Add(*c);
    // Climbs no further when the issuer name is the one just searched or the certificate's own, as
    // both would find the same elements again.
    if (!eng().ejstrcmp(attr(e, "IssuerName"), issuerName) && std::strcmp(attr(e, "IssuerName"), attr(e, "Name"))) {
      std::unique_ptr<zqclCertificateCollection> up(
          GetIssuerCertificates(attr(e, "IssuerName"), attr(e, "AuthorityKeyId"), depth + 1));
      for (int i = 0; i < up->Count(); ++i) out->Add(up->Item(i));
    }
  }
  return out;
}

// Returns the serial of the last candidate whose key signed the certificate, or an empty text when
// the bank holds none.
zqString zqclCertificateBank::SearchForIssuerSerial(zqclCertificate* certificate, int* code) {
  zqString serial;
  std::unique_ptr<zqclCertificateCollection> candidates(
      GetIssuerCertificates(certificate->get_IssuerName(), certificate->get_AuthorityKeyId(), 0));
  for (int i = 0; i < candidates->Count(); ++i)
    if (IsIssuer(&candidates->Item(i), certificate, code)) serial = candidates->Item(i).get_Serial();
  return serial;
}

// Adds the index element for c and repairs links in both directions, so that certificates may be
// stored in whatever order: an issuer stored after the certificates it signed still ends up in
// their IssuerSerial.
bool zqclCertificateBank::xmlAddCertificateNode(TiXmlElement* root, zqclCertificate* c) {
  int code = 0;
  zqString issuerSerial = SearchForIssuerSerial(c, &code);
  auto* e = new TiXmlElement("Certificate");
  e->SetAttribute("FileName", c->binder().get_FileName());
  e->SetAttribute("Name", c->get_Name());
  e->SetAttribute("Serial", c->get_Serial());
  e->SetAttribute("IssuerName", c->get_IssuerName());
  e->SetAttribute("IssuerSerial", issuerSerial);
  if (issuerSerial.Length() && code != 0) e->SetAttribute("OsslWarn", code);
  e->SetAttribute("StartDate", c->get_StartDate());
  e->SetAttribute("EndDate", c->get_EndDate());
  e->SetAttribute("Purposes", c->get_Purposes());
  e->SetAttribute("SubjectKeyId", c->get_SubjectKeyId());
  e->SetAttribute("AuthorityKeyId", c->get_AuthorityKeyId());
  if (c->IsCa()) e->SetAttribute("CA", "1");
  // Certificates stored before their issuer learn its serial now.
  for (TiXmlElement* child = root->FirstChildElement("Certificate"); child;
       child = child->NextSiblingElement("Certificate")) {
    if (!eng().ejstrcmp(attr(child, "IssuerName"), c->get_Name()) &&
        !eng().ejstrcmp(attr(child, "AuthorityKeyId"), c->get_SubjectKeyId()))
      continue;
    // Name or key identifier only picks the children worth loading; IsIssuer then requires the
    // signature before the link is written.
    std::unique_ptr<zqclCertificate> issued(LoadCertificateFromXmlElement(child));
    int childCode = 0;
    if (issued && IsIssuer(c, issued.get(), &childCode)) {
      child->SetAttribute("IssuerSerial", c->get_Serial());
      if (childCode != 0) child->SetAttribute("OsslWarn", childCode);
    }
  }
  // Linked after the loop, so the new certificate is not examined there as its own child.
  return root->LinkEndChild(e) != nullptr;
}

// ------------------------------------------------------------ certificates

zqString zqclCertificateBank::StoreCertificate(zqclCertificate* certificate, bool overwrite) {
  if (!certificate || !certificate->get_X509()) {
    eng().AppendError("No certificate");
    return zqString();
  }
  Verrou v(this, true);
  if (!v.ok()) return zqString();
  zqString n = m_crypto->MakeDgstHex(certificate->get_Id());
  if (n.Length() == 0) return zqString();
  // Must come before xmlAddCertificateNode, which takes the FileName attribute from the binder.
  certificate->binder().set_FileName(n);
  zqString path = MakeCertificatePath(n);
  // Without overwrite, an existing file counts as success: its name is returned and neither file
  // nor index is touched.
  if (!overwrite && access(path, F_OK) == 0) return n;
  if (!certificate->Save(path, enum_dsPem)) {
    eng().AppendError("Error saving certificate in CertificatesDataBank directory");
    return zqString();
  }
  // An element with the same name and serial is kept, so overwriting a file does not add a second
  // entry.
  if (!xmlSearchCertificateNode(certificate->get_Name(), certificate->get_Serial())) {
    if (!xmlAddCertificateNode(m_root, certificate)) return zqString();
  }
  if (!xmlSaveCertificateBank()) return zqString();
  return n;
}

bool zqclCertificateBank::GetCertificate(char const* id, zqclCertificate& certificate) {
  Verrou v(this, false);
  if (!v.ok()) return false;
  zqString path = MakeCertificatePath(id);
  if (path.Length() == 0) {
    eng().AppendError(zqString("Incorrect certificate id : ") + (id ? id : ""));
    return false;
  }
  return certificate.Load(path, enum_dsPem);
}

// Tries the text as a bank name first, then as a file path, so the bank wins when both exist.
// Callers already hold a Verrou, which the nested GetCertificate reuses.
bool zqclCertificateBank::LoadAny(char const* idOrPath, zqclCertificate& c) {
  if (nom_sur(idOrPath) && access(MakeCertificatePath(idOrPath), F_OK) == 0 && GetCertificate(idOrPath, c)) return true;
  if (idOrPath && c.Load(idOrPath)) return true;
  return false;
}

// Puts the requested certificate at index 0 and the possible issuers after it, an order Check
// relies on. Finding no issuer is still a success, with one item in the collection.
bool zqclCertificateBank::GetCertificateChain(char const* idOrPath, zqclCertificateCollection* collection) {
  Verrou v(this, false);
  if (!v.ok() || !collection) return false;
  zqclCertificate c;
  if (!LoadAny(idOrPath, c)) return false;
  collection->Add(c);
  std::unique_ptr<zqclCertificateCollection> up(GetIssuerCertificates(c.get_IssuerName(), c.get_AuthorityKeyId(), 0));
  // A self-issued certificate is its own end of chain.
  if (!(c.get_IssuerName() == c.get_Name()))
    for (int i = 0; i < up->Count(); ++i) collection->Add(up->Item(i));
  return true;
}

// True when the index holds the certificate and shows no issuer other than itself: no issuer name,
// its own serial as issuer serial, or its own name as issuer. The CA attribute is not consulted,
// and a certificate loaded from a path must also be in the index.
bool zqclCertificateBank::IsCertificateCA(char const* idOrPath) {
  Verrou v(this, false);
  if (!v.ok()) return false;
  zqclCertificate c;
  if (!LoadAny(idOrPath, c)) return false;
  TiXmlElement* e = xmlSearchCertificateNode(c.get_Name(), c.get_Serial());
  if (!e) return false;
  return *attr(e, "IssuerName") == 0 || eng().ejstrcmp(attr(e, "IssuerSerial"), c.get_Serial()) ||
         eng().ejstrcmp(attr(e, "IssuerName"), c.get_Name());
}

// Writes the bank name of the issuer to out and returns true. When the issuer is named but not
// found in the bank, out receives the issuer's name and the result is false, so a false result may
// come with text; in the other failures out is empty.
bool zqclCertificateBank::GetCertificateIssuer(char const* idOrPath, char* out) {
  if (!out) return false;
  out[0] = 0;
  Verrou v(this, false);
  if (!v.ok()) return false;
  zqclCertificate c;
  if (!LoadAny(idOrPath, c)) return false;
  TiXmlElement* e = xmlSearchCertificateNode(c.get_Name(), c.get_Serial());
  if (!e || !*attr(e, "IssuerName") || std::strcmp(attr(e, "IssuerSerial"), c.get_Serial()) == 0) return false;
  // A self-issued certificate has no issuer besides itself.
  if (eng().ejstrcmp(attr(e, "IssuerName"), c.get_Name())) return false;
  auto copie = [out](char const* s) {
    // strncpy pads with zeros, so out must have room for kIssuerOut bytes even for a short text.
    // It adds no end when the text is too long, hence the explicit zero.
    std::strncpy(out, s, kIssuerOut - 1);
    out[kIssuerOut - 1] = 0;
  };
  if (TiXmlElement* i = xmlSearchCertificateNode(attr(e, "IssuerName"), attr(e, "IssuerSerial"))) {
    copie(attr(i, "FileName"));
    return true;
  }
  // Second attempt by serial alone among the authorities, for an issuer indexed under another
  // name. Serials are unique only within one issuer, so the signature has to confirm the match.
  if (TiXmlElement* i = xmlSearchCaCertificateNode(nullptr, attr(e, "IssuerSerial"))) {
    std::unique_ptr<zqclCertificate> issuer(LoadCertificateFromXmlElement(i));
    if (issuer && IsIssuer(issuer.get(), &c)) {
      copie(attr(i, "FileName"));
      return true;
    }
  }
  copie(attr(e, "IssuerName"));
  return false;
}

// The caller must hold the lock and owns the result. Null covers a list that is absent, unreadable
// or not verified.
zqclCertificateRevocationList* zqclCertificateBank::GetRevocationList(char const* name) {
  TiXmlElement* e = xmlSearchNode("CRL", "IssuerName", name);
  if (!e) return nullptr;
  auto* l = new zqclCertificateRevocationList;
  zqString path = MakeCRLPath(attr(e, "FileName"));
  // A list on disk that its issuer did not sign is not used.
  if (path.Length() == 0 || !l->Load(path, enum_dsPem) || !VerifyRevocationListLocked(l)) {
    delete l;
    return nullptr;
  }
  return l;
}

bool zqclCertificateBank::VerifyRevocationList(zqclCertificateRevocationList* crl) {
  Verrou v(this, false);
  return v.ok() && VerifyRevocationListLocked(crl);
}

// Body for callers that already hold the lock. It goes on after a failed signature because several
// authorities in the bank may carry the same name with different keys.
bool zqclCertificateBank::VerifyRevocationListLocked(zqclCertificateRevocationList* crl) {
  if (!crl || !crl->get_X509CRL()) return false;
  zqString issuer = crl->get_IssuerName();
  for (TiXmlElement* e = m_root ? m_root->FirstChildElement("Certificate") : nullptr; e;
       e = e->NextSiblingElement("Certificate")) {
    // Only a certificate authority that may sign lists.
    if (!eng().ejstrcmp(attr(e, "Name"), issuer) || std::strcmp(attr(e, "CA"), "1") != 0) continue;
    std::unique_ptr<zqclCertificate> c(LoadCertificateFromXmlElement(e));
    if (c && crl->IsSignedBy(c.get())) return true;
  }
  eng().AppendError(zqString("The revocation list does not verify with the key of its issuer in the bank : ") +
                    issuer);
  return false;
}

namespace {
// Stored lists only: a certificate authority without a list in the bank is
// no failure (the other checks still run).
int sans_liste_absente(int ok, X509_STORE_CTX* ctx) {
  // Returning 1 makes OpenSSL carry on. The overridden code may stay in the context, which does no
  // harm because Check reads it only when the verification itself fails.
  if (!ok && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) return 1;
  return ok;
}
}  // namespace

CertificateState zqclCertificateBank::CheckCertificate(char const* idOrPath, bool withCrl, int* error) {
  return Check(idOrPath, withCrl, false, error);
}

CertificateState zqclCertificateBank::CheckCertificateStoredCrls(char const* idOrPath, int* error) {
  return Check(idOrPath, true, true, error);
}

// Verifies one certificate against the issuers stored in the bank. *error is written only when
// OpenSSL refuses the chain, not when the lock or the loading fails, so the caller should set it
// beforehand.
CertificateState zqclCertificateBank::Check(char const* idOrPath, bool withCrl, bool onlyStored, int* error) {
  Verrou v(this, false);
  if (!v.ok()) return enum_csError;
  zqclCertificateCollection chain;
  if (!GetCertificateChain(idOrPath, &chain) || chain.Count() == 0) return enum_csError;
  X509_STORE* store = X509_STORE_new();
  // CRL_CHECK alone looks at the end certificate and fails if its list is missing. CRL_CHECK_ALL
  // extends it to the whole chain but has no effect without CRL_CHECK, so both are set.
  if (withCrl) X509_STORE_set_flags(store, onlyStored ? X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL
                                                      : X509_V_FLAG_CRL_CHECK);
  if (onlyStored) X509_STORE_set_verify_cb(store, sans_liste_absente);
  // Starts at 1 because item 0 is the certificate under test; the issuers after it become the
  // trusted certificates of the store.
  for (int i = 1; i < chain.Count(); ++i) {
    if (withCrl) {
      std::unique_ptr<zqclCertificateRevocationList> crl(GetRevocationList(chain.Item(i).get_Name()));
      // The store takes its own reference, so the list may be released when crl goes out of scope.
      if (crl) X509_STORE_add_crl(store, crl->get_X509CRL());
    }
    X509_STORE_add_cert(store, chain.Item(i).get_X509());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain.Item(0).get_X509(), nullptr);
  int r = X509_verify_cert(ctx);
  CertificateState state = enum_csValid;
  if (r != 1) {
    int code = X509_STORE_CTX_get_error(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (error) *error = code;
    // Depth 0 is the certificate itself. An expired issuer at depth 1 gives enum_csChainError, an
    // expired end certificate enum_csError; a missing issuer is reported at depth 0 as well, hence
    // the separate test on the code.
    state = (depth > 0 || code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) ? enum_csChainError : enum_csError;
    eng().AppendError(X509_verify_cert_error_string(code));
  }
  // Empties the OpenSSL error queue of this thread, so that leftovers are not taken for errors of
  // a later call.
  ERR_clear_error();
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return state;
}

// A file already gone is reported in the engine but does not stop the removal, so a stale index
// entry can still be cleared and the result be true.
bool zqclCertificateBank::RemoveCertificate(char const* id) {
  Verrou v(this, true);
  if (!v.ok()) return false;
  zqString path = MakeCertificatePath(id);
  if (path.Length() == 0 || unlink(path) != 0) {
    eng().AppendError("Error deleting certificate in CertificatesDataBank directory, ");
    eng().AppendError(id ? id : "");
    eng().AppendError("certificate not found on disk");
  }
  zqString internal = xmlGetInternalId(id);
  if (!xmlRemoveCertificateNode(internal)) return false;
  return xmlSaveCertificateBank();
}

// ------------------------------------------------------------------ keys

zqString zqclCertificateBank::StoreKey(zqclKey* key, char const* id, char const* password) {
  if (!key) {
    eng().AppendError("No key");
    return zqString();
  }
  if (!id) {
    eng().AppendError("Need Id of linked certificate");
    return zqString();
  }
  Verrou v(this, true);
  if (!v.ok()) return zqString();
  zqString path = MakeKeyPath(id);
  if (path.Length() == 0) {
    eng().AppendError(zqString("Incorrect key id : ") + id);
    return zqString();
  }
  bool priv = key->get_KeyType() == enum_ktPrivate;
  if (priv) {
    zqclCertificate c;
    if (!GetCertificate(id, c)) {
      eng().AppendError("Cant get linked certificate");
      return zqString();
    }
    if (X509_check_private_key(c.get_X509(), key->get_Key()) != 1) {
      ERR_clear_error();
      eng().AppendError("Private key does not match linked certificate");
      return zqString();
    }
  }
  // Written beside and renamed: a refused or failed store leaves the stored
  // key as it was.
  if (!key->Save(path, enum_dsPem, key->get_KeyType(), enum_caDES_EDE3, enum_cmCBC, password)) {
    eng().AppendError("Error saving Key in CertificatesDataBank directory");
    return zqString();
  }
  char const* tag = priv ? "Key" : "PubKey";
  // The old element is dropped before the new one is added, which keeps one entry per tag and id
  // when a key is stored again.
  if (xmlSearchNode(tag, "FileName", id) && !xmlRemoveNode(tag, "FileName", id)) return zqString();
  auto* e = new TiXmlElement(tag);
  e->SetAttribute("FileName", id);
  m_root->LinkEndChild(e);
  if (!xmlSaveCertificateBank()) return zqString();
  return zqString(id);
}

bool zqclCertificateBank::GetKey(zqclKey& key, char const* id, KeyType type, char const* password) {
  if (!id) return false;
  Verrou v(this, false);
  if (!v.ok()) return false;
  zqString path = MakeKeyPath(id);
  if (path.Length() == 0) return false;
  return key.Load(path, enum_dsPem, type, password);
}

// As for certificates, a missing file is reported and the index entry still removed; without a Key
// element the result is false and the index is not saved.
bool zqclCertificateBank::RemoveKey(char const* id) {
  Verrou v(this, true);
  if (!v.ok()) return false;
  zqString path = MakeKeyPath(id);
  if (path.Length() == 0 || unlink(path) != 0) {
    eng().AppendError("Error deleting key in CertificatesDataBank directory, ");
    eng().AppendError(id ? id : "");
    eng().AppendError("key not found on disk");
  }
  if (!xmlRemoveNode("Key", "FileName", id)) return false;
  return xmlSaveCertificateBank();
}

// ------------------------------------------------------------------- CRLs

zqString zqclCertificateBank::StoreUpdateCertificateRevocationList(zqclCertificateRevocationList* crl) {
  if (!crl || crl->get_IssuerName().Length() == 0) return zqString();
  Verrou v(this, true);
  if (!v.ok()) return zqString();
  // A list that its issuer did not sign (or whose issuer the bank does not
  // hold) never replaces the one stored.
  if (!VerifyRevocationListLocked(crl)) {
    eng().AppendError("\nError saving CRL in CertificatesDataBank directory");
    return zqString();
  }
  // The file name depends on the issuer name alone, so the bank holds one list per issuer and a
  // new one takes the place of the old.
  zqString r = m_crypto->MakeDgstHex(crl->get_IssuerName());
  if (!crl->Save(MakeCRLPath(r), enum_dsPem)) {
    eng().AppendError("Error saving CRL in CertificatesDataBank directory");
    return zqString();
  }
  if (xmlSearchNode("CRL", "IssuerName", crl->get_IssuerName()) &&
      !xmlRemoveNode("CRL", "IssuerName", crl->get_IssuerName()))
    return zqString();
  auto* e = new TiXmlElement("CRL");
  e->SetAttribute("FileName", r);
  e->SetAttribute("IssuerName", crl->get_IssuerName());
  e->SetAttribute("StartDate", crl->get_StartDate());
  e->SetAttribute("EndDate", crl->get_EndDate());
  m_root->LinkEndChild(e);
  if (!xmlSaveCertificateBank()) return zqString();
  return r;
}

// The list is verified after loading, so crl may already be filled when the result is false; its
// content must be used only after true.
bool zqclCertificateBank::GetCertificateRevocationList(char const* id, zqclCertificateRevocationList& crl) {
  Verrou v(this, false);
  if (!v.ok()) return false;
  zqString path = MakeCRLPath(zqString(id));
  return path.Length() != 0 && crl.Load(path, enum_dsPem) && VerifyRevocationListLocked(&crl);
}

bool zqclCertificateBank::RemoveCertificateRevocationList(char const* id) {
  Verrou v(this, true);
  if (!v.ok()) return false;
  zqString path = MakeCRLPath(zqString(id));
  if (path.Length() == 0 || unlink(path) != 0) {
    eng().AppendError("Error deleting certificate revocation list in CertificatesDataBank directory, ");
    eng().AppendError(id ? id : "");
    eng().AppendError("certificate revocation list not found on disk");
  }
  TiXmlElement* e = xmlSearchNode("CRL", "FileName", id);
  if (!e) {
    eng().AppendError(zqString("Error deleting certificate in xml, cant find IssuerName corresponding to :") +
                      (id ? id : ""));
    return false;
  }
  // Copied because the attribute text belongs to the element that xmlRemoveNode deletes.
  std::string issuer = attr(e, "IssuerName");
  if (!xmlRemoveNode("CRL", "IssuerName", issuer.c_str())) {
    eng().AppendError(zqString("Error deleting certificate in xml, cant find IssuerName :") + issuer.c_str());
    return false;
  }
  return xmlSaveCertificateBank();
}

}  // namespace zqcl

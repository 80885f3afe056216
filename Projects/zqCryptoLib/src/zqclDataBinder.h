// One piece of data read or produced by the library: a file or a memory
// buffer in an OpenSSL BIO, with its structure, encoding, a recorded file
// name and an attached PKCS#7 structure.
#pragma once

#include "zqclContext.h"

namespace zqcl {

enum BioType { enum_btBase64 = 1, enum_btFile = 2, enum_btMemory = 4 };

class ZQCL_API zqclDataBinder : public zqclContext {
 public:
  zqclDataBinder();
  ~zqclDataBinder();
  // A binder owns its BIO and PKCS#7: a copy would free them twice.
  zqclDataBinder(zqclDataBinder const&) = delete;
  zqclDataBinder& operator=(zqclDataBinder const&) = delete;

  void Clear();
  void ChkInitBio(BioType type);
  bool Load(char const* path);
  bool Save(char const* path);
  bool SetStream(void const* bytes, int n);
  char* GetStream();
  char* GetStream(unsigned long* length);
  char* GetStream(BIO* bio);
  char* GetStream(BIO** bio, unsigned long* length);
  bool ConvertToBioMem();
  PKCS7* ReadPkcs7();
  void PutErrorsInBio();

  BIO* get_BIO() { return m_bio; }
  void set_BIO(BIO* bio) { m_bio = bio; }
  PKCS7* get_Pkcs7() { return m_pkcs7; }
  void set_Pkcs7(PKCS7* p7) { m_pkcs7 = p7; }
  DataStructure get_DataStructure() const { return m_structure; }
  void set_DataStructure(DataStructure s);
  DataEncoding get_DataEncoding() const { return m_encoding; }
  void set_DataEncoding(DataEncoding e) { m_encoding = e; }
  zqString get_FileName() const { return m_fileName; }
  void set_FileName(zqString name) { m_fileName = name; }
  BioType get_BioType() const { return m_bioType; }
  void set_BioType(BioType t) { m_bioType = t; }

  // Re-wraps the PEM text of source into lines of 64 characters.
  void ReformatBase64(zqclDataBinder* source);
  // The whole remaining content as bytes (consumes a memory BIO).
  zqString ReadAll();

 protected:
  bool WritePkcs7ToBio(PKCS7* p7, BIO* bio, DataStructure structure);

 private:
  BIO* m_bio;
  DataStructure m_structure;
  DataEncoding m_encoding;
  zqString m_fileName;
  BioType m_bioType;
  PKCS7* m_pkcs7;
};

// Writes bytes to path through a temporary file in the same directory, then
// renames it over the target: a failed write never destroys what the path
// held. Returns false (and errno explains) on failure. secret: the file
// (like its temporary) is readable by its owner only (0600), as for keys.
bool zqclEcritFichierSur(char const* path, char const* bytes, size_t n, bool secret = false);

}  // namespace zqcl

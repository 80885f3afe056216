// EBICS initialisation letters: the certificate in PEM and its SHA-256
// digest, with the subscriber's identifiers, in a text the bank receives on
// paper.
#include "lettre.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "usbpad.h"
#include "zqCryptoApi.h"

namespace php_zqcl {

namespace {

// The fixed wording of one letter type; ecrit_lettre picks the entry by type and adds the variable
// parts around it.
struct Modele {
  const char* type;
  const char *titre, *version, *ligne_certificat, *ligne_type, *titre_hash;
};

// Types 3333 and 4444 share the same wording and differ in where ecrit_lettre gets the
// certificate: a file or the token. Accented letters are single-byte \x escapes, not UTF-8. Such
// an escape swallows every hexadecimal digit after it, so an accent followed by a letter from a to
// f would need the literal split.
const Modele MODELES[] = {
    {"1111", "Lettre d'initialisation du certificat d'authentification", "Version:    Authentification X002",
     "Certificat d'authentification", "Type : X002", "Hash du certificat d'authentification (SHA-256) :"},
    {"2222", "Lettre d'initialisation du certificat de chiffrement", "Version:    Chiffrement E002",
     "Certificat de chiffrement", "Type : E002", "Hash du certificat de chiffrement (SHA-256) :"},
    {"3333", "Lettre d'initialisation du certificat de signature de transport", "Version:    Signature A005",
     "Certificat de signature \xe9lectronique", "Type : A005", "Hash du certificat de signature (SHA-256):"},
    {"4444", "Lettre d'initialisation du certificat de signature de transport", "Version:    Signature A005",
     "Certificat de signature \xe9lectronique", "Type : A005", "Hash du certificat de signature (SHA-256):"},
};

// An empty directory gives the bare name, relative to the process's current directory. "/tmp" and
// "/tmp/" both give "/tmp/pem.pem" for "pem.pem".
std::string chemin(const std::string& rep, const char* nom) {
  if (rep.empty()) return nom;
  return rep.back() == '/' ? rep + nom : rep + "/" + nom;
}

// An empty file reads as success with an empty s, which is why the callers test for emptiness
// themselves.
bool lit(const std::string& f, std::string& s) {
  std::ifstream in(f, std::ios::binary);
  if (!in) return false;
  std::ostringstream o;
  o << in.rdbuf();
  s = o.str();
  return !in.bad();
}

bool ecrit(const std::string& f, const std::string& s) {
  std::ofstream out(f, std::ios::binary | std::ios::trunc);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  // Closed before the test, so an error when the last buffered bytes are flushed also counts as a
  // failure.
  out.close();
  return static_cast<bool>(out);
}

// Removed, or already absent.
bool supprime(const std::string& f) { return unlink(f.c_str()) == 0 || errno == ENOENT; }

// The certificate file saved by the crypto library in the given form.
bool sauve(const std::string& certificat, const std::string& sortie, bool pem) {
  CryptoParams p{};
  p.CertificatePath = ToStr(certificat.c_str());
  p.DataStructure = 2;
  const int ok = pem ? Save_cert_to_PEM(&p, sortie.c_str()) : Save_cert_to_DER(&p, sortie.c_str());
  CryptoParamsClear(&p);
  // Asks for both the library's success code and a file that exists at the output path.
  return ok == 1 && access(sortie.c_str(), F_OK) == 0;
}

// SHA-256 of the certificate's DER form, upper-case hexadecimal, through a
// DER copy in the working directory.
bool empreinte(const std::string& certificat, const std::string& travail, std::string& hex) {
  const std::string der = chemin(travail, "tmp_cert_der.crt");
  std::string octets;
  const bool ok = sauve(certificat, der, false) && lit(der, octets) && !octets.empty();
  // The removal stands first in the condition so that it runs even when the conversion failed. A
  // DER copy that cannot be removed is a failure too.
  if (!supprime(der) || !ok) return false;
  unsigned char h[32];
  Hash_SHA256(octets.data(), static_cast<int>(octets.size()), h);
  static const char chiffres[] = "0123456789ABCDEF";
  hex.clear();
  for (unsigned char b : h) {
    // High half first: the byte 0xA7 gives "A" then "7". The 32 bytes make 64 characters, the
    // length the letter's digest table counts on.
    hex += chiffres[b >> 4];
    hex += chiffres[b & 15];
  }
  return true;
}

// PEM text with CR LF line ends.
std::string en_crlf(const std::string& s) {
  // Every CR is dropped and one is put before each LF, so "a\r\nb\n" becomes "a\r\nb\r\n" and
  // existing CR LF pairs are not doubled.
  std::string r;
  for (char c : s) {
    if (c == '\r') continue;
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

}  // namespace

// Brings the certificate into pem.pem of the working directory, takes the digest, builds the whole
// text in memory and writes it last. Each return after pem.pem may exist removes it, and a new
// exit must do the same.
std::string ecrit_lettre(const ArgsLettre& a, std::string* texte) {
  const Modele* m = nullptr;
  for (const Modele& x : MODELES)
    if (a.type == x.type) m = &x;
  if (!m) return "1";
  const std::string pem = chemin(a.travail, "pem.pem");
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32], heure[32];
  // tm_mon counts from 0 and tm_year from 1900: day 5, month 2, year 124 print as "05.03.2024".
  std::snprintf(date, sizeof date, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  std::snprintf(heure, sizeof heure, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);

  std::string hash, delivre_a, delivre_par;
  bool noms = false;
  // For this type a9, a10 and a11 are handed to the token functions, a10 as the slot number. For
  // type 3333, a9 and a11 are the two names to print.
  if (a.type == "4444") {
    const CK_SLOT_ID slot = std::strtoul(a.a10.c_str(), nullptr, 10);
    const std::string exporte = chemin(a.travail, "tmp_cert_sign_TS.pem");
    const int r = usbPad_exporte_certificat(a.a9, slot, exporte, a.a11);
    if (r < 0) {
      supprime(exporte);
      // A result of -3 becomes "3", while one below -4 becomes the empty code.
      return r >= -4 ? std::to_string(-r) : "";
    }
    if (usbPad_noms_certificat(a.a9, slot, delivre_a, delivre_par, a.a11) != USBPAD_OK) {
      supprime(exporte);
      return "1";
    }
    noms = true;
    // The token writes DER: the crypto library reads it back and saves PEM.
    const bool ok = sauve(exporte, pem, true);
    // The exported file is removed before anything else is tested, and the digest is taken from
    // the PEM copy that goes into the letter.
    if (!supprime(exporte) || !ok || !empreinte(pem, a.travail, hash)) {
      supprime(pem);
      return "1";
    }
  } else {
    if (!empreinte(a.certificat, a.travail, hash) || !sauve(a.certificat, pem, true)) {
      supprime(pem);
      return "1";
    }
    // Without a9 the letter leaves out both name lines, even if a11 is given.
    if (a.type == "3333" && !a.a9.empty()) {
      noms = true;
      delivre_a = a.a9;
      delivre_par = a.a11;
    }
  }
  std::string texte_pem;
  const bool pem_lu = lit(pem, texte_pem) && !texte_pem.empty();
  if (!pem_lu) {
    supprime(pem);
    return "1";
  }

  const std::string CRLF = "\r\n";
  std::string s;
  s += m->titre + CRLF + CRLF;
  s += std::string("Date:       ") + date + CRLF;
  s += std::string("Time:       ") + heure + CRLF;
  s += "HostID:     " + a.hote + CRLF;
  s += "Banque:     " + a.banque + CRLF;
  s += "User-ID:    " + a.utilisateur + CRLF;
  s += "Partner-ID: " + a.partenaire + CRLF;
  s += m->version + CRLF + CRLF + CRLF;
  s += m->ligne_certificat + CRLF;
  s += m->ligne_type + CRLF + CRLF;
  if (noms) {
    s += "Certificat d\xe9livr\xe9 \xe0 : " + delivre_a + CRLF;
    s += "Certificat d\xe9livr\xe9 par : " + delivre_par + CRLF + CRLF;
  }
  s += en_crlf(texte_pem);
  // Ends the last PEM line if it has no line end of its own, so the next CRLF gives a blank line.
  if (s.size() < 2 || s.compare(s.size() - 2, 2, CRLF) != 0) s += CRLF;
  s += CRLF;
  s += m->titre_hash + CRLF + CRLF;
  for (int ligne = 0; ligne < 4; ++ligne) {
    for (int g = 0; g < 8; ++g) s += hash.substr(static_cast<std::size_t>((ligne * 8 + g) * 2), 2) + " ";
    s += CRLF;
  }
  s += CRLF + CRLF;
  s += "Date:" + std::string(13, '\t') + "Signature:" + CRLF + CRLF;

  // Written beside and renamed: a failed write leaves no half letter.
  const std::string provisoire = a.sortie + ".tmp";
  if (!ecrit(provisoire, s) || std::rename(provisoire.c_str(), a.sortie.c_str()) != 0) {
    supprime(provisoire);
    supprime(pem);
    return "1";
  }
  // The letter is already in place at this point; a working copy that cannot be removed still
  // gives "1", and *texte is not set.
  if (!supprime(pem)) return "1";
  if (texte) *texte = s;
  return "0";
}

}  // namespace php_zqcl

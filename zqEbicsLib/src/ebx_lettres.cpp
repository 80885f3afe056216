// Initialisation letters of the subscriber's certificates and the token
// certificate utilities: export of the token's certificates to PEM and the
// token signature prepared for the next upload.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "ebx_fonctions.h"
#include "ebx_interne.h"
#include "zqCryptoApi.h"

using namespace ebx;

namespace {

// A certificate file (PEM or DER) saved as PEM.
bool en_pem(const std::string& certificat, const std::string& sortie) {
  CryptoParams p{};
  p.CertificatePath = ToStr(certificat.c_str());
  // The return code alone is not enough: the output file must also exist. The result is kept in a
  // variable so that the parameters are cleared on success and on failure.
  const bool ok = Save_cert_to_PEM(&p, sortie.c_str()) == 1 && access(sortie.c_str(), F_OK) == 0;
  CryptoParamsClear(&p);
  return ok;
}

// SHA-256 of the certificate's DER encoding, upper-case hexadecimal.
bool empreinte_certificat(const std::string& certificat, std::string& hex) {
  // The scratch DER file lies beside the certificate, not in the scratch directory, so the
  // certificate's own directory must be writable. It is removed before the result is looked at.
  const std::string der = certificat + ".der";
  CryptoParams p{};
  p.CertificatePath = ToStr(certificat.c_str());
  std::string octets;
  const bool ok = Save_cert_to_DER(&p, der.c_str()) == 1 && lit_fichier(der, octets) && !octets.empty();
  CryptoParamsClear(&p);
  supprime(der);
  if (!ok) return false;
  unsigned char h[32];
  Hash_SHA256(octets.data(), static_cast<int>(octets.size()), h);
  static const char* chiffres = "0123456789ABCDEF";
  hex.clear();
  // Each byte gives two digits, high half first: 0xAF becomes "AF". The 32 bytes make 64
  // characters, the length make_imprim_certif() counts on when it cuts the hash into lines.
  for (unsigned char b : h) {
    hex += chiffres[b >> 4];
    hex += chiffres[b & 15];
  }
  return true;
}

// One kind of letter. The certificate is a pointer to a member of Etat, so the table can be
// constant while the path is read from the state at the time of the call.
struct Lettre {
  int sorte;
  std::string Etat::*certificat;
  const char *titre, *version, *ligne_certificat, *type, *titre_hash;
};

// The accented letter is a single Latin-1 byte. A hexadecimal escape swallows every hexadecimal
// digit that follows, so it may stand directly before the "l" but would need a split string before
// a letter from a to f.
const Lettre LETTRES[] = {
    {10011, &Etat::Certif_Client_Auth, "Lettre d'initialisation du certificat d'authentification",
     "Version:    Authentification X002", "Certificat d'authentification", "Type : X002",
     "Hash du certificat d'authentification (SHA-256) :"},
    {10012, &Etat::Certif_Client_Encr, "Lettre d'initialisation du certificat de chiffrement",
     "Version:    Chiffrement E002", "Certificat de chiffrement", "Type : E002",
     "Hash du certificat de chiffrement (SHA-256) :"},
    {10013, &Etat::Certif_Client_Sign, "Lettre d'initialisation du certificat de signature de transport",
     "Version:    Signature A005", "Certificat de signature \xe9lectronique", "Type : A005",
     "Hash du certificat de signature (SHA-256):"},
};

// The length is measured only once CheckStringParam() has accepted the pointer. A text of exactly
// 260 characters still passes.
bool texte_ok(const char* t, const char* nom) { return CheckStringParam(260, t, nom) && std::strlen(t) <= 260; }

}  // namespace

// Returns 0 once the letter is written and -1 otherwise. err may be null; where it is given, it
// receives a message for a failed hash or a failed PEM conversion.
ZQEBICS_API int make_imprim_certif(int sorte, const char* banque, const char* sortie, char* err) {
  reinitialise_erreur();
  if (!texte_ok(banque, "Nom_Banque") || !texte_ok(sortie, "Fic_out")) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    return -1;
  }
  trace(T_INFO, "make_imprim_certif(%d, '%s', '%s')", sorte, banque, sortie);
  if (err) err[0] = 0;
  auto echec = [&] {
    trace(T_ERREUR, "make_imprim_certif() failed, err=%s", err ? err : "");
    echec_par_defaut();
    return -1;
  };
  if (!IsEbicsLibInitialized()) return echec();
  const Etat& e = etat();
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32], heure[32];
  // tm_mon counts from 0 and tm_year from 1900, so month 2 of year 124 on day 5 prints as
  // 05.03.2024. Date and time are both local.
  std::snprintf(date, sizeof date, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  std::snprintf(heure, sizeof heure, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  const Lettre* l = nullptr;
  for (const Lettre& x : LETTRES)
    if (x.sorte == sorte) l = &x;
  // An unknown kind ends here, before a file has been created.
  if (!l) return echec();
  const std::string& certificat = e.*(l->certificat);
  std::string hash;
  // The hash covers the DER bytes, not the PEM text printed in the letter, so the same certificate
  // gives the same hash whichever of the two encodings it is stored in.
  if (!empreinte_certificat(certificat, hash)) {
    copie_err(err, "Erreur lors du calcul du Hash");
    return echec();
  }
  // From here on each way out removes this scratch file.
  const std::string pem = joint(e.Path_Tmp, "tmp_cert_pem.pem");
  std::string texte_pem;
  if (!en_pem(certificat, pem) || !lit_fichier(pem, texte_pem)) {
    supprime(pem);
    copie_err(err, "Erreur lors de conversion certificat en PEM");
    return echec();
  }
  // This has to be a std::string: the additions below join it to plain character pointers, which
  // cannot be added to one another.
  const std::string CRLF = "\r\n";
  std::string s;
  s += l->titre + CRLF + CRLF;
  s += std::string("Date:       ") + date + CRLF;
  s += std::string("Time:       ") + heure + CRLF;
  s += "HostID:     " + e.HostID + CRLF;
  s += std::string("Banque:     ") + banque + CRLF;
  s += "User-ID:    " + e.UserID + CRLF;
  s += "Partner-ID: " + e.PartnerID + CRLF;
  s += l->version + CRLF + CRLF + CRLF;
  s += l->ligne_certificat + CRLF;
  s += l->type + CRLF + CRLF;
  s += texte_pem + CRLF + CRLF;
  s += l->titre_hash + CRLF + CRLF;
  for (int ligne = 0; ligne < 4; ++ligne) {
    for (int g = 0; g < 8; ++g) s += hash.substr(static_cast<std::size_t>((ligne * 8 + g) * 2), 2) + " ";
    s += CRLF;
  }
  s += CRLF + CRLF + CRLF;
  s += "Date:" + std::string(13, '\t') + "Signature:" + CRLF + CRLF;
  if (!ecrit_fichier(sortie, s)) {
    supprime(pem);
    return echec();
  }
  if (!supprime(pem)) return echec();
  return 0;
}

ZQEBICS_API int TS_extract_Certif(const char* pin, int slot, const char* sortie, char* err) {
  reinitialise_erreur();
  if (!CheckStringParam(50, pin, "PIN") || std::strlen(pin) >= CAP_PASS || !texte_ok(sortie, "path_extract")) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    return -1;
  }
  // The PIN itself stays out of the trace; the marker only shows whether one was given.
  trace(T_INFO, "TS_extract_Certif('%s',%d,'%s')", *pin ? "<non affiche>" : "", slot, sortie);
  Etat& e = etat();
  // A PIN given here replaces the stored one and serves later calls too. An empty one means the
  // stored PIN, and its absence is an error (4000) only when Mode_TS is 1.
  if (*pin) {
    e.g_PIN_Card = pin;
  } else if (e.g_PIN_Card.empty() && e.Mode_TS == 1) {
    copie_err(err, "4000");
    return -1;
  }
  // The slot is kept in the shared state even if the export below fails.
  e.Slot_TS = slot;
  const std::string der = joint(e.Path_Tmp, "cert_DER_TS.tmp");
  if (token_certificate_to_file(e.g_PIN_Card, slot, der) != 0) {
    copie_err(err, "Erreur en export du certificat");
    return -1;
  }
  const bool ok = en_pem(der, sortie);
  supprime(der);
  if (!ok) {
    copie_err(err, "Erreur en sauvegarde du certificat apr\xe8s export");
    return -1;
  }
  return 0;
}

ZQEBICS_API int creer_signature_TS(int numero, const char* pin, const char* entree, char* err) {
  reinitialise_erreur();
  if (!CheckStringParam(50, pin, "PIN") || std::strlen(pin) >= CAP_PASS || !texte_ok(entree, "Fic_In")) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    return -1;
  }
  trace(T_INFO, "creer_signature_TS(%d, '%s', '%s')", numero, *pin ? "<non affiche>" : "", entree);
  if (err) err[0] = 0;
  auto echec = [&] {
    trace(T_ERREUR, "creer_signature_TS() failed, err=%s", err ? err : "");
    echec_par_defaut();
    return -1;
  };
  if (!IsEbicsLibInitialized()) return echec();
  Etat& e = etat();
  // Stricter than TS_extract_Certif(): without a new PIN, a stored one that is empty or a single
  // blank is refused whatever Mode_TS says. A new PIN is stored before numero is checked, so it
  // remains even when numero is refused.
  if (*pin) {
    e.g_PIN_Card = pin;
  } else if (e.g_PIN_Card.empty() || e.g_PIN_Card == " ") {
    copie_err(err, "4000");
    return echec();
  }
  if (numero != 1 && numero != 2) {
    copie_err(err, "4001");
    return echec();
  }
  if (make_TS_signature(entree, numero) == -1) return echec();
  return 0;
}

ZQEBICS_API int EBXCertificateToFile(const char* module, const char* nom, const char* sortie) {
  reinitialise_erreur();
  if (!texte_ok(module, "PKCS11") || !texte_ok(nom, "CertificateName") || !texte_ok(sortie, "Filename")) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    return -1;
  }
  trace(T_INFO, "EBXCertificateToFile('%s','%s','%s')", module, nom, sortie);
  // Empty texts that got through the length checks are refused here, after the trace has recorded
  // them.
  if (!*module || !*nom || !*sortie) {
    ebxSetLastError(EBXE_INVALID_PARAMETER);
    trace(T_ERREUR, "EBXCertificateToFile() failed, ret=%d", -1);
    return -1;
  }
  // The certificate is first fetched under a neighbouring name and then converted, so sortie only
  // ever receives the PEM form. The neighbour is removed on success and on failure.
  const std::string tmp = std::string(sortie) + ".tmp";
  int rc = certificate_to_file_by_name(module, nom, tmp);
  if (rc == 0 && !en_pem(tmp, sortie)) {
    ebxSetLastError(EBXE_IO_ERROR);
    rc = -1;
  }
  supprime(tmp);
  if (rc != 0) {
    trace(T_ERREUR, "EBXCertificateToFile() failed, ret=%d", rc);
    echec_par_defaut();
  }
  // A code from certificate_to_file_by_name() is passed on unchanged; a failed conversion gives
  // -1.
  return rc;
}

// Request builders: a template of the pattern directory walked by position,
// its variable values written in, saved in the scratch directory and, for
// the signed requests, X002-signed in place. Random values from RAND_bytes.
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "ebx_fonctions.h"
#include "ebx_interne.h"
#include "utilfic.h"
#include "xml.h"
#include "zqCryptoApi.h"

namespace ebx {

namespace {

// A document walked by the moves C (first child), S (next sibling), P
// (parent) and R (root); the first failing move or write makes every later
// step a no-op and ok() false.
class Marche {
 public:
  // Without a loaded document ok_ is false, so moves and writes do nothing and sauve() fails. The
  // builders rely on this: a failed load needs no error branch of its own, because the save
  // reports it.
  Marche() = default;
  ~Marche() {
    if (h_ >= 0) XML_libere_dom(h_);
  }
  // The object owns its document handle and releases it in the destructor; a copy would release
  // the same handle twice.
  Marche(const Marche&) = delete;
  Marche& operator=(const Marche&) = delete;

  // Load once per object: a second load would overwrite the handle of the first. A successful load
  // leaves the walk on the root element.
  bool charge(const std::string& modele) {
    if (XML_dom_libre(h_) != 0) {
      // No handle was obtained, so the value is reset to keep the destructor from releasing one.
      // After a failed load, by contrast, the handle is held and the destructor frees it.
      h_ = -1;
      return ok_ = false;
    }
    if (XML_charge_fichier(h_, modele.c_str()) != 0) {
      trace(T_ERREUR, "can't load template '%s'", modele.c_str());
      return ok_ = false;
    }
    return ok_ = true;
  }
  bool charge_texte(const std::string& texte) {
    if (XML_dom_libre(h_) != 0) {
      h_ = -1;
      return ok_ = false;
    }
    return ok_ = XML_charge_memoire(h_, texte.data(), texte.size()) == 0;
  }
  // Moves and writes, chained: "CCS" etc.
  Marche& m(const char* moves) {
    // The letters are run from left to right and the first failure stops the string. From an
    // element, "PSC" means up to its parent, on to the parent's next sibling and down to that
    // one's first child. A letter outside the four fails the walk.
    for (const char* c = moves; ok_ && *c; ++c) {
      int rc = 0;
      switch (*c) {
        case 'C': rc = XML_premier_fils(h_); break;
        case 'S': rc = XML_frere_suivant(h_); break;
        case 'P': rc = XML_parent(h_); break;
        case 'R': rc = XML_racine(h_); break;
        default: rc = -1;
      }
      if (rc != 0) ok_ = false;
    }
    return *this;
  }
  Marche& ecrit(const std::string& v) {
    // Writes into the current element without moving, so the next move starts from the element
    // just filled.
    if (ok_ && XML_ecrit_valeur(h_, v.c_str()) != 0) ok_ = false;
    return *this;
  }
  Marche& attribut(const char* nom, const std::string& v) {
    if (ok_ && XML_ecrit_attribut(h_, nom, v.c_str()) != 0) ok_ = false;
    return *this;
  }
  // The current element leaves the document; the walk restarts at the root.
  Marche& supprime() {
    if (ok_ && XML_supprime_courant(h_) != 0) ok_ = false;
    return *this;
  }
  Marche& renomme(const char* nom) {
    if (ok_ && XML_renomme(h_, nom) != 0) ok_ = false;
    return *this;
  }
  bool sauve(const std::string& fichier) {
    // An earlier failed step also prevents the save, so a partly filled request is not written.
    if (ok_ && XML_sauve_fichier(h_, fichier.c_str()) != 0) ok_ = false;
    return ok_;
  }
  bool ok() const { return ok_; }
  // Whether the current element or one above it is covered by the X002
  // signature (authenticate="true"); the walk ends above.
  bool authentifie() {
    while (ok_) {
      std::string v;
      // An attribute that cannot be read counts as covered. That answer sends make_FUL_Trans()
      // through the document, the route that works whether or not the data is signed.
      if (XML_lit_attribut(h_, "authenticate", v) != 0) return true;
      if (v == "true") return true;
      const int rc = XML_parent(h_);
      // A return of 1 is taken as the end of the ancestors: none of them carried the mark.
      if (rc == 1) return false;
      if (rc != 0) return true;
    }
    // Reached only when the walk had already failed on entry.
    return true;
  }

 private:
  int h_ = -1;
  bool ok_ = false;
};

// Uniform draws from an alphabet (rejection of the biased bytes).
bool tire(std::string& sortie, int n, const char* alphabet) {
  const std::size_t taille = std::strlen(alphabet);
  // The largest multiple of the alphabet's size that fits in 256; bytes from there up are dropped,
  // since they would favour the first characters. With 26 letters it is 234 (9 times 26), with 35
  // characters 245, with 15 characters 255. The alphabet must not be empty, or the remainder would
  // divide by zero.
  const unsigned limite = 256u - 256u % taille;
  sortie.clear();
  // Random bytes come 64 at a time, and another block is drawn if too many were rejected. The
  // inner break stops at exactly n characters, and n equal to 0 gives an empty text.
  while (static_cast<int>(sortie.size()) < n) {
    unsigned char b[64];
    if (RAND_bytes(b, sizeof b) != 1) return false;
    for (unsigned char c : b) {
      if (c >= limite) continue;
      sortie += alphabet[c % taille];
      if (static_cast<int>(sortie.size()) == n) break;
    }
  }
  return true;
}

// The certificate's key values: one-line base64 DER, modulus and exponent.
struct ValeursCle {
  std::string certificat, modulus, exposant;
};

// The modulus and exponent of a key exactly as they are (whatever its size):
// false when the file holds no RSA key.
bool modulus_exposant(const std::string& fichier, bool cle_publique, std::string& modulus, unsigned long& e) {
  // get_rsa_values() hands over a buffer that is freed here on both ways out. The modulus is
  // binary and may contain zero bytes, so it is copied by its length and not as a C string.
  char* m = nullptr;
  const int n = get_rsa_values(fichier.c_str(), cle_publique ? 1 : 0, &m, &e);
  if (n <= 0 || !m) {
    std::free(m);
    return false;
  }
  modulus.assign(m, static_cast<std::size_t>(n));
  std::free(m);
  return true;
}

// Collects what bloc_cle() writes. get_pkey_info() is called for the PEM copy it leaves in
// Path_Tmp_Key; its own key buffer is freed unused, and modulus and exponent come from
// modulus_exposant(). The PEM copy is a shared scratch file, removed before each return.
bool valeurs_cle(const std::string& fichier, ValeursCle& v) {
  const std::string pem = etat().Path_Tmp_Key;
  void* brut = nullptr;
  unsigned long e = 0;
  std::string modulus;
  const int n = get_pkey_info(fichier.c_str(), pem.c_str(), &brut, &e);
  std::free(brut);
  if (n <= 0 || !modulus_exposant(fichier, false, modulus, e)) {
    trace(T_ERREUR, "get_pkey_info('%s') failed", fichier.c_str());
    supprime(pem);
    return false;
  }
  // A ds:CryptoBinary: the modulus' own bytes, no zero byte in front or
  // after.
  v.modulus = base64(modulus);
  v.exposant = ExponentToBase64(e);
  std::string t;
  const bool lu = lit_fichier(pem, t);
  // The removal stands first in the condition so that it also happens when the read failed.
  if (!supprime(pem) || !lu) {
    trace(T_ERREUR, "extract_certif_from_PEMfile() failed");
    return false;
  }
  // The base64 body between the BEGIN and END lines.
  const std::size_t debut = t.find('\n');
  const std::size_t fin = t.find("-----END");
  if (debut == std::string::npos || fin == std::string::npos || fin <= debut) {
    trace(T_ERREUR, "extract_certif_from_PEMfile() failed");
    return false;
  }
  v.certificat = nettoie(t.substr(debut + 1, fin - debut - 1));
  return true;
}

// One key block of an order-data document from the key-info element:
// X509Data/X509Certificate, PubKeyValue/RSAKeyValue/Modulus, Exponent.
void bloc_cle(Marche& w, const ValeursCle& v) {
  // The moves balance: two levels down, one up and two down again make three, and the final "PPP"
  // climbs them back. The walk ends on the key-info element it started from, so callers can go
  // straight on with "S".
  w.m("CC").ecrit(v.certificat).m("PSCC").ecrit(v.modulus).m("S").ecrit(v.exposant).m("PPP");
}

// Read back, last line break dropped, packed.
int emballe(const std::string& fichier, std::string& texte) {
  // The trimmed text is written back because FIC_deflate_base64() works on the file, not on the
  // string. Just one trailing line break is dropped. The result is the length of the packed text,
  // or -1.
  std::string t;
  if (!lit_fichier(fichier, t)) return -1;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  if (!ecrit_fichier(fichier, t)) return -1;
  if (FIC_deflate_base64(fichier, texte) != 0) return -1;
  texte = nettoie(texte);
  return static_cast<int>(texte.size());
}

// Builds the order data of INI: the signature certificate's key block, then the partner and the
// user as the following siblings. The document passes through "INI.sign" in the scratch directory,
// and the packed text is handed back for non_signee().
int make_INI_signature(std::string& texte) {
  const Etat& e = etat();
  ValeursCle v;
  Marche w;
  const std::string f = joint(e.Path_Tmp, "INI.sign");
  if (!valeurs_cle(e.Certif_Client_Sign, v) || !w.charge(joint(e.Path_Pattern, "pattern0_sign.ebx"))) {
    trace(T_ERREUR, "make_INI_signature() failed");
    return -1;
  }
  w.m("C");
  bloc_cle(w, v);
  w.m("S").ecrit(e.PartnerID).m("S").ecrit(e.UserID);
  if (!w.sauve(f) || emballe(f, texte) < 0) {
    trace(T_ERREUR, "make_INI_signature() failed");
    return -1;
  }
  return static_cast<int>(texte.size());
}

// Same course as make_INI_signature(), but with two key blocks. Their order is fixed by position:
// authentication first, encryption second, so a template with the blocks swapped would receive the
// wrong keys.
int make_HIA_signature(std::string& texte) {
  const Etat& e = etat();
  ValeursCle auth, encr;
  Marche w;
  const std::string f = joint(e.Path_Tmp, "HIA.sign");
  if (!valeurs_cle(e.Certif_Client_Auth, auth) || !valeurs_cle(e.Certif_Client_Encr, encr) ||
      !w.charge(joint(e.Path_Pattern, "pattern1_sign.ebx"))) {
    trace(T_ERREUR, "make_HIA_signature() failed");
    return -1;
  }
  w.m("C");
  bloc_cle(w, auth);
  w.m("S");
  bloc_cle(w, encr);
  w.m("S").ecrit(e.PartnerID).m("S").ecrit(e.UserID);
  if (!w.sauve(f) || emballe(f, texte) < 0) {
    trace(T_ERREUR, "make_HIA_signature() failed");
    return -1;
  }
  return static_cast<int>(texte.size());
}

// Unsecured request of INI and HIA.
int non_signee(const std::string& modele, const std::string& fichier, const std::string& order_id,
               const std::string& donnees, const char* echec) {
  const Etat& e = etat();
  Marche w;
  if (w.charge(modele)) {
    // The writes follow the template's element order, not its names, so inserting or moving an
    // element in a template shifts every later value. "SCS" steps to the next sibling, its first
    // child and that child's next sibling.
    w.m("CCC").ecrit(e.HostID).m("S").ecrit(e.PartnerID).m("S").ecrit(e.UserID).m("SCS").ecrit(order_id);
    // Three levels up leads back to a child of the root; its next sibling holds the order data two
    // levels down.
    w.m("PPPSCC").ecrit(donnees);
  }
  // Catches a failed load, a failed move and a failed write alike.
  if (!w.sauve(fichier)) {
    trace(T_ERREUR, "%s", echec);
    return -1;
  }
  return 0;
}

// The order signature: the data to sign signed (key file or token),
// UserSignatureData filled and deflated into "INIT.cr". In token mode a
// prepared signature file, when there is one, is taken as it is.
int Make_Sign_Init(const std::string& a_signer) {
  // Leaves the compressed signature document in "INIT.cr", where Make_Init() and Make_Init_FUL()
  // pick it up. It must therefore run before either of them, and a second run replaces what the
  // first one left.
  const Etat& e = etat();
  trace(T_INFO, "Make_Sign_Init('%s', '%s', '%s', '%s')", e.Certif_Client_Sign.c_str(), e.Cle_Client_Sign.c_str(),
        e.PartnerID.c_str(), e.UserID.c_str());
  const std::string brut = joint(e.Path_Tmp, "SIGN.init");
  const std::string doc = joint(e.Path_Tmp, "SIGN.tmp");
  const std::string cr = joint(e.Path_Tmp, "INIT.cr");
  auto echec = [] {
    trace(T_ERREUR, "Make_Sign_Init() failed");
    return -1;
  };
  // A signature file named in the state takes precedence over the default one in the scratch
  // directory.
  const std::string prepare = e.fichier_signature.empty() ? joint(e.Path_Tmp, "SIGN_TS.tmp") : e.fichier_signature;
  if (e.Mode_TS == 1 && access(prepare.c_str(), F_OK) == 0) {
    trace(T_INFO, "Signature File = '%s'", prepare.c_str());
    // Tells Make_Init_FUL() that the signature was prepared beforehand, which changes one value of
    // its request.
    signature_jeton_en_attente() = true;
    if (FIC_compresse_zlib(prepare.c_str(), cr.c_str(), -1) != 0) return echec();
    // The prepared signature is used up here: it is deleted once compressed, so it serves a single
    // upload.
    if (!supprime(brut) || !supprime(doc) || !supprime(joint(e.Path_Tmp, "SIGN2.tmp")) || !supprime(prepare))
      return echec();
    return 0;
  }
  // The token signs only when both a PKCS#11 library and a token key are set; if either is empty,
  // the key file signs. Both ways leave the raw signature in the same file, so the steps below do
  // not depend on the choice.
  int rc = e.g_PKCS11Lib.empty() || e.cle_jeton.empty()
               ? signe_fichier_a005(e.Certif_Client_Sign, e.Cle_Client_Sign, e.Pass_Cle_Client_Sign, a_signer, brut)
               : sign_file_TS(e.g_PKCS11Lib, e.g_PIN_Card, e.cle_jeton, a_signer, brut);
  if (rc != 0) return echec();
  std::string signature;
  if (!lit_fichier(brut, signature)) return echec();
  Marche w;
  if (w.charge(joint(e.Path_Pattern, "pattern_sign_init.ebx")))
    w.m("CCS").ecrit(base64(signature)).m("S").ecrit(e.PartnerID).m("S").ecrit(e.UserID);
  trace(T_INFO, "Signature File = '%s'", doc.c_str());
  if (!w.sauve(doc)) return echec();
  if (FIC_compresse_zlib(doc.c_str(), cr.c_str(), -1) != 0) return echec();
  if (!supprime(brut) || !supprime(doc) || !supprime(joint(e.Path_Tmp, "SIGN2.tmp"))) return echec();
  return 0;
}

// Upload initialisation (SPR): digests, encrypted signature data, signed.
int Make_Init(const std::string& modele, const std::string& nonce, const std::string& horodate,
              const std::string& order_id, const std::string& fichier, const std::string& cle_transaction) {
  const Etat& e = etat();
  trace(T_INFO, "Make_Init('%s','%s','%s','%s','%s','%s','%s','%s','%s','%s','%s','%s')", modele.c_str(),
        nonce.c_str(), horodate.c_str(), e.HostID.c_str(), e.PartnerID.c_str(), e.UserID.c_str(), order_id.c_str(),
        fichier.c_str(), e.Cle_Client_Auth.c_str(), e.Certif_Bank_Auth.c_str(), e.Certif_Bank_Encr.c_str(),
        "<non affiche>");
  auto echec = [] {
    trace(T_ERREUR, "Make_Init() failed");
    return -1;
  };
  // The two digests identify the bank keys in use. FIC_crypt_trans_key() takes the transaction key
  // and "INIT.cr" and fills the two values written into the encryption part of the request.
  std::string dig_auth, dig_encr, cle_chiffree, donnees;
  if (empreinte_cle_banque(e.Certif_Bank_Auth, dig_auth) != 0 || empreinte_cle_banque(e.Certif_Bank_Encr, dig_encr) != 0)
    return echec();
  const std::string cr = joint(e.Path_Tmp, "INIT.cr");
  if (FIC_crypt_trans_key(cle_transaction, cle_chiffree, cr, donnees, e.Certif_Bank_Encr) != 0) return echec();
  Marche w;
  if (w.charge(modele)) {
    // From HostID the walk passes nonce, timestamp, partner and user as siblings, then enters the
    // order details for the order number. "PSC" leaves them for the next block, whose first two
    // children take the bank digests.
    w.m("CCC").ecrit(e.HostID).m("S").ecrit(nonce).m("S").ecrit(horodate).m("S").ecrit(e.PartnerID);
    w.m("S").ecrit(e.UserID).m("SCS").ecrit(order_id).m("PSC").ecrit(dig_auth).m("S").ecrit(dig_encr);
    // The encryption digest is written a second time, beside the encrypted transaction key.
    // "PPPSSCCC" climbs to a child of the root, passes two siblings and goes three levels down to
    // reach it.
    w.m("PPPSSCCC").ecrit(dig_encr).m("S").ecrit(cle_chiffree).m("PS").ecrit(donnees);
  }
  // The order matters: AuthSignature() works on the saved file, so every value must be in before
  // the save, and a later change would break the signature. "INIT.cr" is deleted last, after the
  // request has been signed.
  if (!w.sauve(fichier) || AuthSignature(fichier, e.Cle_Client_Auth) != 0 || !supprime(cr)) return echec();
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- values

int make_nonce(std::string& nonce, int n) { return tire(nonce, n, "123456789ABCDEF") ? 0 : -1; }

// A letter followed by n - 1 letters or digits from 1 to 9, such as "K7QB" for n equal to 4; the
// digit 0 does not occur. With n equal to 1 the letter stands alone. On failure id keeps its
// former value.
int make_order_id(std::string& id, int n) {
  std::string premier, reste;
  if (n < 1 || !tire(premier, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ") ||
      !tire(reste, n - 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456789"))
    return -1;
  id = premier + reste;
  return 0;
}

std::string make_timestamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const std::time_t t = tv.tv_sec;
  std::tm local{}, utc{};
  localtime_r(&t, &local);
  gmtime_r(&t, &utc);
  // Local time less UTC, in minutes (the day may differ by one).
  int jours = local.tm_yday - utc.tm_yday;
  // Across New Year the day numbers cannot be subtracted, so the year decides. Local 1 January
  // 00:30 against UTC 31 December 23:30 gives 1 day, and the offset is 1440 - 23 * 60 + 0 = 60
  // minutes.
  if (local.tm_year != utc.tm_year) jours = local.tm_year > utc.tm_year ? 1 : -1;
  else if (jours > 1 || jours < -1) jours = jours > 0 ? -1 : 1;
  const int ecart = jours * 1440 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  char texte[64];
  // Microseconds are cut, not rounded, so the value stays at or below 999 and fits its three
  // digits.
  const int ms = static_cast<int>(tv.tv_usec / 1000);
  if (ecart / 60 == 0) {
    std::snprintf(texte, sizeof texte, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
  } else {
    // The sign is printed separately, so hours and minutes are taken from the absolute value: -210
    // becomes "-03:30".
    const int a = ecart < 0 ? -ecart : ecart;
    std::snprintf(texte, sizeof texte, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms,
                  ecart < 0 ? '-' : '+', a / 60, a % 60);
  }
  return texte;
}

// Big-endian bytes without leading zeros, in base64: 0x10001 gives the bytes 01 00 01 and the text
// "AQAB". Another exponent is only reported in the trace and encoded all the same.
std::string ExponentToBase64(unsigned long e) {
  if (e != 0x10001) trace(T_AVERT, "ExponentToBase64() e != 0x00010001, e=%lx", e);
  std::string octets;
  // Zero bytes are skipped only until the first other byte has been stored; later ones belong to
  // the number. Starting the shift at byte 7 assumes an unsigned long of 64 bits.
  for (int i = 7; i >= 0; --i) {
    const char b = static_cast<char>((e >> (8 * i)) & 0xff);
    if (octets.empty() && b == 0) continue;
    octets += b;
  }
  return base64(octets);
}

// Digest of a bank key as it goes into the requests: base64 of the SHA-256 of exponent and modulus
// written out as text. The hash is over that exact text, so letter case, the blank and the dropped
// zero all affect the result.
int empreinte_cle_banque(const std::string& fichier, std::string& empreinte) {
  if (access(fichier.c_str(), F_OK) != 0) {
    ebxSetLastError(EBXE_IO_ERROR);
    trace(T_ERREUR, "can't access to '%s'", fichier.c_str());
    return -1;
  }
  std::string modulus;
  unsigned long e = 0;
  if (!modulus_exposant(fichier, true, modulus, e)) {
    trace(T_ERREUR, "no RSA public key in '%s'", fichier.c_str());
    ebxSetLastError(EBXE_IO_ERROR);
    return -1;
  }
  // The exponent and the modulus in lower-case hexadecimal without leading
  // zeros, one blank between.
  char tampon[32];
  std::snprintf(tampon, sizeof tampon, "%lx ", e);
  std::string texte = tampon;
  static const char* hex = "0123456789abcdef";
  for (const char c : modulus) {
    const auto b = static_cast<unsigned char>(c);
    // Only the very first digit may be dropped, and only if it is zero; once a digit follows the
    // exponent, both halves of each byte are written. The bytes 0A 0B after the usual exponent
    // give "10001 a0b".
    if (texte.size() > std::strlen(tampon) || b >> 4) texte += hex[b >> 4];
    texte += hex[b & 15];
  }
  unsigned char h[32];
  Hash_SHA256(texte.data(), static_cast<int>(texte.size()), h);
  empreinte = base64(std::string(reinterpret_cast<char*>(h), 32));
  return 0;
}

// ---------------------------------------------------------------- builders

int make_INI(const std::string& modele, const std::string& fichier, const std::string& order_id) {
  const Etat& e = etat();
  trace(T_INFO, "make_INI(%s, %s, %s, %s, %s, %s, %s)", modele.c_str(), e.HostID.c_str(), e.PartnerID.c_str(),
        e.UserID.c_str(), order_id.c_str(), fichier.c_str(), e.Certif_Client_Sign.c_str());
  std::string donnees;
  // The order data comes first because it is the last value non_signee() writes. The request
  // carries no X002 signature.
  if (make_INI_signature(donnees) < 0) {
    trace(T_ERREUR, "make_INI() failed");
    return -1;
  }
  return non_signee(modele, fichier, order_id, donnees, "make_INI() failed");
}

int make_HIA(const std::string& modele, const std::string& fichier, const std::string& order_id) {
  const Etat& e = etat();
  trace(T_INFO, "make_HIA(%s, %s, %s, %s, %s, %s, %s, %s)", modele.c_str(), e.HostID.c_str(), e.PartnerID.c_str(),
        e.UserID.c_str(), order_id.c_str(), fichier.c_str(), e.Certif_Client_Auth.c_str(),
        e.Certif_Client_Encr.c_str());
  std::string donnees;
  // As in make_INI(), with the authentication and encryption certificates in the order data
  // instead of the signature one.
  if (make_HIA_signature(donnees) < 0) {
    trace(T_ERREUR, "make_HIA() failed");
    return -1;
  }
  return non_signee(modele, fichier, order_id, donnees, "make_HIA() failed");
}

int make_HPB(const std::string& modele, const std::string& nonce, const std::string& horodate,
             const std::string& order_id, const std::string& fichier) {
  const Etat& e = etat();
  trace(T_INFO, "make_HPB(%s, %s, %s, %s, %s, %s, %s, %s, %s)", modele.c_str(), nonce.c_str(), horodate.c_str(),
        e.HostID.c_str(), e.PartnerID.c_str(), e.UserID.c_str(), order_id.c_str(), fichier.c_str(),
        e.Cle_Client_Auth.c_str());
  Marche w;
  if (w.charge(modele)) {
    // The same start as the other signed requests, but it ends at the order number: no bank digest
    // is written, so this request can be built without any bank certificate.
    w.m("CCC").ecrit(e.HostID).m("S").ecrit(nonce).m("S").ecrit(horodate).m("S").ecrit(e.PartnerID);
    w.m("S").ecrit(e.UserID).m("SCS").ecrit(order_id);
  }
  if (!w.sauve(fichier) || AuthSignature(fichier, e.Cle_Client_Auth) != 0) {
    trace(T_ERREUR, "make_HPB() failed");
    return -1;
  }
  return 0;
}

int make_HPD(const std::string& modele, const std::string& nonce, const std::string& horodate,
             const std::string& fichier) {
  const Etat& e = etat();
  trace(T_INFO, "make_HPD(%s, %s, %s, %s, %s, %s, %s, %s, %s, %s)", modele.c_str(), nonce.c_str(), horodate.c_str(),
        e.HostID.c_str(), e.PartnerID.c_str(), e.UserID.c_str(), fichier.c_str(), e.Cle_Client_Auth.c_str(),
        e.Certif_Bank_Auth.c_str(), e.Certif_Bank_Encr.c_str());
  std::string dig_auth, dig_encr;
  if (empreinte_cle_banque(e.Certif_Bank_Auth, dig_auth) != 0 ||
      empreinte_cle_banque(e.Certif_Bank_Encr, dig_encr) != 0) {
    trace(T_ERREUR, "make_HPD() failed");
    return -1;
  }
  Marche w;
  if (w.charge(modele)) {
    w.m("CCC").ecrit(e.HostID).m("S").ecrit(nonce).m("S").ecrit(horodate).m("S").ecrit(e.PartnerID);
    // "SSC" passes over the order details untouched, since no order number is written here, and
    // enters the block of the bank digests.
    w.m("S").ecrit(e.UserID).m("SSC").ecrit(dig_auth).m("S").ecrit(dig_encr);
  }
  if (!w.sauve(fichier) || AuthSignature(fichier, e.Cle_Client_Auth) != 0) {
    trace(T_ERREUR, "make_HPD() failed");
    return -1;
  }
  return 0;
}

int make_SPR_Init(const std::string& modele, const std::string& nonce, const std::string& horodate,
                  const std::string& order_id, const std::string& fichier, const std::string& cle_transaction) {
  const Etat& e = etat();
  // SPR signs one blank.
  const std::string a_signer = joint(e.Path_Tmp, "SIGN_init.tmp");
  // The chain fixes the sequence: the blank must be on disk before it is signed, and the signature
  // must be in "INIT.cr" before Make_Init() encrypts it. The first failure skips the rest.
  const bool ok = ecrit_fichier(a_signer, " ") && Make_Sign_Init(a_signer) == 0 &&
                  Make_Init(modele, nonce, horodate, order_id, fichier, cle_transaction) == 0;
  // Cleared on success and on failure, so the mark of this order's prepared signature does not
  // reach a later file upload.
  signature_jeton_en_attente() = false;
  if (!ok) {
    trace(T_ERREUR, "make_SPR_Init() failed");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- transactions

bool& signature_jeton_en_attente() {
  static bool en_attente = false;
  return en_attente;
}

// Rounds up and never goes below 1: exactly two full segments give 2, one byte more gives 3.
int nombre_segments(long long longueur) {
  if (longueur <= TAILLE_SEGMENT) return 1;
  return static_cast<int>(longueur / TAILLE_SEGMENT + (longueur % TAILLE_SEGMENT ? 1 : 0));
}

namespace {

int Make_Init_FUL(const std::string& modele, const std::string& nonce, const std::string& horodate,
                  const std::string& order_id, const std::string& fichier, const std::string& cle_transaction,
                  const std::string& format, const std::string& pays, int test, int segments) {
  const Etat& e = etat();
  trace(T_INFO, "Make_Init_FUL('%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', %d, %d)",
        modele.c_str(), nonce.c_str(), horodate.c_str(), e.HostID.c_str(), e.PartnerID.c_str(), e.UserID.c_str(),
        order_id.c_str(), fichier.c_str(), e.Cle_Client_Auth.c_str(), e.Certif_Bank_Auth.c_str(),
        e.Certif_Bank_Encr.c_str(), "<non affiche>", format.c_str(), pays.c_str(), test, segments);
  std::string dig_auth, dig_encr, cle_chiffree, donnees;
  const std::string cr = joint(e.Path_Tmp, "INIT.cr");
  if (empreinte_cle_banque(e.Certif_Bank_Auth, dig_auth) != 0 ||
      empreinte_cle_banque(e.Certif_Bank_Encr, dig_encr) != 0 ||
      FIC_crypt_trans_key(cle_transaction, cle_chiffree, cr, donnees, e.Certif_Bank_Encr) != 0)
    return -1;
  Marche w;
  if (w.charge(modele)) {
    w.m("CCC").ecrit(e.HostID).m("S").ecrit(nonce).m("S").ecrit(horodate).m("S").ecrit(e.PartnerID);
    w.m("S").ecrit(e.UserID).m("SCS").ecrit(order_id).m("S");
    // Written only when a signature prepared on the token goes with the upload; otherwise the
    // template's own value stays.
    if (e.Mode_TS == 1 && signature_jeton_en_attente()) w.ecrit("OZHNN");
    // Only 1 means a test; every other value writes FALSE. "PS" then leads to the element that
    // takes the country attribute and the file format.
    w.m("SCCS").ecrit(test == 1 ? "TRUE" : "FALSE").m("PS");
    if (!pays.empty()) w.attribut("CountryCode", pays);
    // After the digests, "PSS" climbs out of their block and passes one sibling to reach the
    // segment count. That element lies one level higher than a digest, which is why the next walk
    // climbs two levels where Make_Init() climbs three.
    w.ecrit(format).m("PPSC").ecrit(dig_auth).m("S").ecrit(dig_encr).m("PSS").ecrit(std::to_string(segments));
    w.m("PPSSCCC").ecrit(dig_encr).m("S").ecrit(cle_chiffree).m("PS").ecrit(donnees);
  }
  if (!w.sauve(fichier) || AuthSignature(fichier, e.Cle_Client_Auth) != 0 || !supprime(cr)) return -1;
  return 0;
}

// One segment of the order-data text, read where it lies in the file.
bool lit_segment(const std::string& fichier, int segment, std::string& texte) {
  std::FILE* f = std::fopen(fichier.c_str(), "rb");
  if (!f) return false;
  // Segments count from 1: the third one starts at twice TAILLE_SEGMENT.
  const long long debut = static_cast<long long>(segment - 1) * TAILLE_SEGMENT;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long long taille = ok ? std::ftell(f) : -1;
  // The last segment is shorter. A segment beyond the end, or a size that could not be read, gives
  // zero or less and is refused below.
  const long long n = std::min(TAILLE_SEGMENT, taille - debut);
  ok = ok && n > 0 && std::fseek(f, static_cast<long>(debut), SEEK_SET) == 0;
  if (ok) {
    texte.resize(static_cast<std::size_t>(n));
    ok = std::fread(texte.data(), 1, texte.size(), f) == texte.size();
  }
  std::fclose(f);
  return ok;
}

// What stands for the order data while a segment's request is signed.
constexpr const char* MARQUE_SEGMENT = "@EBX-SEGMENT@";

// The mark of a signed request replaced by one segment of the order-data
// file, copied through a small buffer; the request is rewritten beside and
// renamed. 1: the mark is not there once (the caller builds it otherwise).
int insere_segment(const std::string& requete, const std::string& donnees, int k) {
  std::string signe;
  if (!lit_fichier(requete, signe)) return -1;
  const std::string marque = MARQUE_SEGMENT;
  const std::size_t p = signe.find(marque);
  // The mark must occur exactly once, or the place of the data would be ambiguous. Nothing has
  // been written at this point, so the caller can still take the other route.
  if (p == std::string::npos || signe.find(marque, p + 1) != std::string::npos) return 1;
  using Fichier = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
  Fichier in(std::fopen(donnees.c_str(), "rb"), std::fclose);
  if (!in) return -1;
  const long long debut = static_cast<long long>(k - 1) * TAILLE_SEGMENT;
  struct stat st {};
  // A segment that would start at or after the end of the file is an error, not an empty segment.
  if (fstat(fileno(in.get()), &st) != 0 || st.st_size <= debut ||
      fseeko(in.get(), static_cast<off_t>(debut), SEEK_SET) != 0)
    return -1;
  long long reste = std::min<long long>(TAILLE_SEGMENT, st.st_size - debut);
  // The new request is assembled beside the signed one and takes its name only when complete;
  // until then the signed request stays untouched.
  const std::string partiel = requete + ".seg";
  Fichier out(ouvre_prive(partiel, "wb"), std::fclose);
  if (!out) return -1;
  bool ok = std::fwrite(signe.data(), 1, p, out.get()) == p;
  char bloc[1 << 16];
  while (ok && reste > 0) {
    const std::size_t n = std::fread(bloc, 1, static_cast<std::size_t>(std::min<long long>(reste, sizeof bloc)), in.get());
    // Reading nothing while bytes are still due means the file ended early, which fails the copy.
    ok = n > 0 && std::fwrite(bloc, 1, n, out.get()) == n;
    reste -= static_cast<long long>(n);
  }
  // The signed text resumes right behind the mark. Everything around it is copied byte for byte,
  // since re-saving it as XML could alter what was signed.
  const std::size_t suite = p + marque.size();
  ok = ok && std::fwrite(signe.data() + suite, 1, signe.size() - suite, out.get()) == signe.size() - suite;
  // Closed by hand because buffered data may fail to reach the disk only at this moment. The close
  // stands first in the condition so that it happens even after an earlier error, and release()
  // prevents a second close.
  ok = std::fclose(out.release()) == 0 && ok;
  if (!ok || std::rename(partiel.c_str(), requete.c_str()) != 0) {
    supprime(partiel);
    return -1;
  }
  return 0;
}

// Segment number and its last-segment mark.
void segment(Marche& w, int k, int dernier) {
  // Mark and number sit on the same element, and the walk stays there for the caller's next moves.
  w.attribut("lastSegment", dernier ? "true" : "false").ecrit(std::to_string(k));
}

}  // namespace

int make_FUL_Init(const std::string& modele, const std::string& nonce, const std::string& horodate,
                  const std::string& order_id, const std::string& fichier, const std::string& a_envoyer,
                  const std::string& cle_transaction, const std::string& format, const std::string& pays, int test,
                  int segments, int mode) {
  const Etat& e = etat();
  trace(T_INFO,
        "make_FUL_Init('%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', '%s', "
        "'%s', '%s', %d, %d, %d)",
        modele.c_str(), nonce.c_str(), horodate.c_str(), e.HostID.c_str(), e.PartnerID.c_str(), e.UserID.c_str(),
        order_id.c_str(), fichier.c_str(), e.Cle_Client_Auth.c_str(), e.Certif_Client_Sign.c_str(),
        e.Cle_Client_Sign.c_str(), e.Certif_Bank_Auth.c_str(), e.Certif_Bank_Encr.c_str(), a_envoyer.c_str(),
        "<non affiche>", format.c_str(), pays.c_str(), test, segments, mode);
  // The file is read where it is: the order data and the signature are both
  // made from it in one pass each, never from a copy in memory.
  if (mode == 0) {
    if (access(a_envoyer.c_str(), R_OK) != 0) {
      trace(T_ERREUR, "make_FUL_Init() failed");
      return -1;
    }
    return 0;
  }
  // The signature must come first: it produces "INIT.cr" and settles the flag that Make_Init_FUL()
  // reads. The segment count goes into this request, so the order data has to be measured
  // beforehand, as make_FUL_Trans() does with k equal to 0.
  if (Make_Sign_Init(a_envoyer) != 0 ||
      Make_Init_FUL(modele, nonce, horodate, order_id, fichier, cle_transaction, format, pays, test, segments) != 0) {
    trace(T_ERREUR, "make_FUL_Init() failed");
    return -1;
  }
  return 0;
}

int make_FUL_Trans(const std::string& modele, const std::string& fichier, const std::string& transaction,
                   int k, int dernier, const std::string& cle_transaction, const std::string& a_envoyer) {
  const Etat& e = etat();
  trace(T_INFO, "make_FUL_Trans('%s', '%s', '%s', '%s', %d, %d)", modele.c_str(), e.HostID.c_str(), fichier.c_str(),
        transaction.c_str(), k, dernier);
  const std::string cmp = joint(e.Path_Tmp, "Trans_Order.cmp");
  // Call number 0 prepares the transfer: the file is encrypted once into "Trans_Order.cmp" and the
  // return value is the number of segments. Calls from 1 upwards each build the request for one
  // segment of that file and return 0. The prepared file must stay in place until the last segment
  // has been built.
  if (k == 0) {
    const long long l = chiffre_flux(a_envoyer, cle_transaction, cmp);
    if (l <= 0) {
      trace(T_ERREUR, "make_FUL_Trans() failed");
      return -1;
    }
    trace(T_INFO, "order data length=%lld", l);
    return nombre_segments(l);
  }
  // Leaves the walk on the order-data element, which is where authentifie() has to start.
  auto construit = [&](Marche& w, const std::string& donnees) {
    if (w.charge(modele)) {
      w.m("CCC").ecrit(e.HostID).m("S").ecrit(transaction).m("PSCS");
      segment(w, k, dernier);
      w.m("PPSSCC").ecrit(donnees);
    }
  };
  // Saves, signs and then removes the text left over from the signature step; a failed removal
  // fails the call as well.
  auto signe = [&](Marche& w) {
    return w.sauve(fichier) && AuthSignature(fichier, e.Cle_Client_Auth) == 0 &&
           supprime(joint(e.Path_Tmp, "SIGN_init.tmp"));
  };
  // The order data is outside the signed elements: the request is built and
  // signed with a mark in its place, and the segment then goes from the
  // order-data file straight into the signed text, never through the
  // document.
  {
    // The inner block releases this document before the second route loads its own.
    Marche w;
    construit(w, MARQUE_SEGMENT);
    // authentifie() has climbed away from the order data by now, which does no harm because
    // signe() only saves.
    if (w.ok() && !w.authentifie()) {
      if (!signe(w)) {
        trace(T_ERREUR, "make_FUL_Segment() failed");
        return -1;
      }
      // A result of 1 falls through to the route below, which builds and signs the request afresh
      // over the same output file.
      const int rc = insere_segment(fichier, cmp, k);
      if (rc == 0) return 0;
      if (rc < 0) {
        trace(T_ERREUR, "make_FUL_Segment() failed: segment %d", k);
        return -1;
      }
    }
  }
  // A template that signs the order data itself: the segment goes through
  // the document.
  std::string texte;
  // Only here is a whole segment held in memory.
  if (!lit_segment(cmp, k, texte)) {
    trace(T_ERREUR, "make_FUL_Segment() failed: segment %d", k);
    return -1;
  }
  Marche w;
  construit(w, texte);
  if (!signe(w)) {
    trace(T_ERREUR, "make_FUL_Segment() failed");
    return -1;
  }
  return 0;
}

int make_FDL_Init(const std::string& modele, const std::string& nonce, const std::string& horodate,
                  const std::string& fichier, const std::string& format, const std::string& pays,
                  const std::string& debut, const std::string& fin, int test) {
  const Etat& e = etat();
  trace(T_INFO, "make_FDL_Init(%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %d", modele.c_str(),
        nonce.c_str(), horodate.c_str(), e.HostID.c_str(), e.PartnerID.c_str(), e.UserID.c_str(), fichier.c_str(),
        e.Cle_Client_Auth.c_str(), e.Certif_Bank_Auth.c_str(), e.Certif_Bank_Encr.c_str(), format.c_str(),
        pays.c_str(), debut.c_str(), fin.c_str(), test);
  std::string dig_auth, dig_encr;
  Marche w;
  // An empty format is refused at once. The other checks also run before the first write, so
  // nothing is saved when one of them fails.
  if (format.empty() || empreinte_cle_banque(e.Certif_Bank_Auth, dig_auth) != 0 ||
      empreinte_cle_banque(e.Certif_Bank_Encr, dig_encr) != 0 || !w.charge(modele)) {
    trace(T_ERREUR, "make_FDL_Init() failed");
    return -1;
  }
  w.m("CCC").ecrit(e.HostID).m("S").ecrit(nonce).m("S").ecrit(horodate).m("S").ecrit(e.PartnerID);
  // "SCSSC" ends on the element of the date range, the first child of the order parameters.
  w.m("S").ecrit(e.UserID).m("SCSSC");
  if (!debut.empty() && !fin.empty()) {
    w.m("C").ecrit(debut).m("S").ecrit(fin).m("PS");
  } else {
    // Half a range is no range: the element goes.
    w.supprime();
    // The removal put the walk back on the root, so the way is walked again from there: HostID,
    // five siblings on to the order details, the third child in them, then its first child. With
    // the range gone, that child is the element the other branch reaches with "PS", so both
    // continue from the same place.
    w.m("RCCCSSSSSCSSC");
  }
  w.m("CS").ecrit(test == 1 ? "TRUE" : "FALSE").m("PS");
  if (!pays.empty()) w.attribut("CountryCode", pays);
  w.ecrit(format).m("PPSC").ecrit(dig_auth).m("S").ecrit(dig_encr);
  if (!w.sauve(fichier) || AuthSignature(fichier, e.Cle_Client_Auth) != 0) {
    trace(T_ERREUR, "make_FDL_Init() failed");
    return -1;
  }
  return 0;
}

int make_FDL_Trans(const std::string& modele, const std::string& fichier, int k, const std::string& transaction,
                   int dernier) {
  const Etat& e = etat();
  trace(T_INFO, "make_FDL_Trans('%s', '%s', '%s', %d, '%s', %d)", modele.c_str(), e.HostID.c_str(), fichier.c_str(), k,
        transaction.c_str(), dernier);
  Marche w;
  if (w.charge(modele)) {
    // The header walk of make_FUL_Trans() without its last part, as a download request carries no
    // order data.
    w.m("CCC").ecrit(e.HostID).m("S").ecrit(transaction).m("PSCS");
    segment(w, k, dernier);
  }
  if (!w.sauve(fichier) || AuthSignature(fichier, e.Cle_Client_Auth) != 0 ||
      !supprime(joint(e.Path_Tmp, "SIGN_init.tmp"))) {
    trace(T_ERREUR, "make_FDL_Trans() failed");
    return -1;
  }
  return 0;
}

int make_FDL_Receipt(const std::string& fichier, const std::string& transaction) {
  const Etat& e = etat();
  trace(T_INFO, "make_FDL_Receipt('%s', '%s', '%s')", fichier.c_str(), e.HostID.c_str(), transaction.c_str());
  // This request comes from a built-in text, not from the pattern directory. Header and
  // TransferReceipt both carry authenticate="true", which is what the signature's reference
  // selects; DigestValue and SignatureValue start out empty and belong to the signing step.
  // ReceiptCode is fixed at 0.
  static const char* DOC =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ebicsRequest xmlns=\"urn:org:ebics:H003\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
      "Version=\"H003\" Revision=\"1\">\n"
      "  <header authenticate=\"true\">\n"
      "    <static>\n      <HostID></HostID>\n      <TransactionID></TransactionID>\n    </static>\n"
      "    <mutable>\n      <TransactionPhase>Receipt</TransactionPhase>\n    </mutable>\n"
      "  </header>\n"
      "  <ds:Signature>\n    <ds:SignedInfo>\n"
      "      <ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>\n"
      "      <ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>\n"
      "      <ds:Reference URI=\"#xpointer(//*[@authenticate='true'])\">\n"
      "        <ds:Transforms>\n"
      "          <ds:Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>\n"
      "        </ds:Transforms>\n"
      "        <ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>\n"
      "        <ds:DigestValue></ds:DigestValue>\n"
      "      </ds:Reference>\n    </ds:SignedInfo>\n    <ds:SignatureValue></ds:SignatureValue>\n"
      "  </ds:Signature>\n"
      "  <body>\n    <TransferReceipt authenticate=\"true\">\n      <ReceiptCode>0</ReceiptCode>\n"
      "    </TransferReceipt>\n  </body>\n"
      "</ebicsRequest>\n";
  Marche w;
  // "CCC" leads from the root through header and static to HostID, so the line breaks between the
  // elements do not count as children.
  if (w.charge_texte(DOC)) w.m("CCC").ecrit(e.HostID).m("S").ecrit(transaction);
  if (!w.sauve(fichier) || AuthSignature(fichier, e.Cle_Client_Auth) != 0) {
    trace(T_ERREUR, "make_FDL_Receipt() failed");
    return -1;
  }
  return 0;
}

namespace {

// Order name and templates of one key renewal. The name also goes into traces and scratch file
// names.
struct SorteRenouvellement {
  const char* nom;
  const char* modele_init;
  const char* modele_donnees;
};
// The value of the enumeration is the index, so the rows must stay in the order of its members and
// a new member needs its row at the same position.
const SorteRenouvellement& sorte(Renouvellement r) {
  static const SorteRenouvellement s[] = {{"PUB", "pattern9_init.ebx", "pattern9_sign_trans.ebx"},
                                          {"HCA", "pattern4_init.ebx", "pattern4_sign_trans.ebx"},
                                          {"HCS", "pattern5_init.ebx", "pattern5_sign_trans.ebx"}};
  return s[static_cast<int>(r)];
}

// The key order data of a renewal as one line.
bool donnees_cles(Renouvellement r, const std::string certificats[3], std::string& ligne) {
  const Etat& e = etat();
  const SorteRenouvellement& s = sorte(r);
  // PUB sends one certificate, HCA two and HCS three. Only that many entries of the array are
  // read, in the order of the template's key blocks.
  const int n = r == Renouvellement::PUB ? 1 : r == Renouvellement::HCA ? 2 : 3;
  Marche w;
  if (!w.charge(joint(e.Path_Pattern, s.modele_donnees))) return false;
  for (int i = 0; i < n; ++i) {
    ValeursCle v;
    if (!valeurs_cle(certificats[i], v)) return false;
    // The first block is the root's first child and each further one the next sibling. This works
    // because bloc_cle() returns to the block it filled.
    w.m(i == 0 ? "C" : "S");
    bloc_cle(w, v);
  }
  w.m("S").ecrit(e.PartnerID).m("S").ecrit(e.UserID);
  const std::string f = joint(e.Path_Tmp, std::string(s.nom) + "_trans_tmp.sign");
  std::string t;
  if (!w.sauve(f) || !lit_fichier(f, t)) return false;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  // One line, so that the text that is signed and the text that is later encrypted are the same
  // bytes.
  ligne = nettoie(t);
  return ecrit_fichier(f, ligne) && supprime(f);
}

}  // namespace

int make_cles_Init(Renouvellement r, const std::string& nonce, const std::string& horodate,
                   const std::string& order_id, const std::string& fichier, const std::string& cle_transaction,
                   const std::string certificats[3]) {
  const Etat& e = etat();
  const SorteRenouvellement& s = sorte(r);
  trace(T_INFO, "make_%s_Init('%s', '%s', '%s', '%s', '%s', '%s', '%s')", s.nom, nonce.c_str(), horodate.c_str(),
        order_id.c_str(), fichier.c_str(), certificats[0].c_str(), certificats[1].c_str(), certificats[2].c_str());
  const std::string a_signer = joint(e.Path_Tmp, "SIGN_init.tmp");
  std::string ligne;
  // The order data is left in "SIGN_init.tmp" on purpose: make_cles_Trans() encrypts that very
  // file. In between, no other order may be built, since make_SPR_Init() overwrites the file and
  // the file transfers delete it.
  const bool ok = donnees_cles(r, certificats, ligne) && ecrit_fichier(a_signer, ligne) &&
                  Make_Sign_Init(a_signer) == 0 &&
                  Make_Init(joint(e.Path_Pattern, s.modele_init), nonce, horodate, order_id, fichier,
                            cle_transaction) == 0;
  // Same reset as in make_SPR_Init(), on success and on failure.
  signature_jeton_en_attente() = false;
  if (!ok) {
    trace(T_ERREUR, "make_%s_Init() failed", s.nom);
    return -1;
  }
  return 0;
}

// Second step of a renewal, after make_cles_Init(). The transaction key must be the one given
// there, because the bank received it, encrypted, with that request.
int make_cles_Trans(Renouvellement r, const std::string& fichier, const std::string& cle_transaction,
                    const std::string& transaction) {
  const Etat& e = etat();
  const SorteRenouvellement& s = sorte(r);
  trace(T_INFO, "make_%s_Trans('%s', '%s')", s.nom, fichier.c_str(), transaction.c_str());
  const std::string a_signer = joint(e.Path_Tmp, "SIGN_init.tmp");
  const std::string emballe = joint(e.Path_Tmp, std::string(s.nom) + "_trans.sign");
  std::string donnees;
  Marche w;
  // Loading the template comes last, so a failure anywhere in the chain leaves the walk without a
  // document and ends in the common error branch below.
  if (chiffre_flux(a_signer, cle_transaction, emballe) > 0 && lit_fichier(emballe, donnees) && supprime(emballe) &&
      w.charge(joint(e.Path_Pattern, "pattern_trans.ebx"))) {
    w.m("CCC").ecrit(e.HostID).m("S").ecrit(transaction).m("PPSSCC").ecrit(donnees);
  }
  // The signed text is deleted only after the request has been signed, so it is still there if an
  // earlier step fails.
  if (!w.sauve(fichier) || AuthSignature(fichier, e.Cle_Client_Auth) != 0 || !supprime(a_signer)) {
    supprime(emballe);
    trace(T_ERREUR, "make_%s_Trans() failed", s.nom);
    return -1;
  }
  return 0;
}

// The only value in this request is the HostID. It is saved without an X002 signature, so no key
// or certificate is needed.
int make_HEV(const std::string& fichier) {
  const Etat& e = etat();
  static const char* DOC =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ebics:ebicsHEVRequest xmlns:ebics=\"http://www.ebics.org/H000\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://www.ebics.org/H000 ebics_hev.xsd \">\n"
      "  <ebics:HostID></ebics:HostID>\n"
      "</ebics:ebicsHEVRequest>\n";
  Marche w;
  // The rename applies to the root, which is current after loading, and so has to come before the
  // move to its first child.
  if (w.charge_texte(DOC)) w.renomme("ebics:ebicsHEVRequest").m("C").ecrit(e.HostID);
  return w.sauve(fichier) ? 0 : -1;
}

}  // namespace ebx

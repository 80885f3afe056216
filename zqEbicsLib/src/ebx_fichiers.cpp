// Order-data files: packing, E002 encryption and decryption, A005 signature.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <cctype>
#include <cstring>

#include "ebx_fonctions.h"
#include "ebx_interne.h"
#include "utilfic.h"
#include "zqCryptoApi.h"

namespace ebx {

namespace {

// A parameter record of the crypto library released on every path.
struct Params {
  // Starts zeroed, so the destructor's null tests hold even when a function returns before it has
  // filled a buffer.
  CryptoParams p{};
  ~Params() {
    // Either buffer can hold the transaction key in clear, so both are wiped before
    // CryptoParamsClear; the wipe needs data and len still in place.
    if (p.InData.data) OPENSSL_cleanse(p.InData.data, static_cast<std::size_t>(p.InData.len));
    if (p.OutData.data) OPENSSL_cleanse(p.OutData.data, static_cast<std::size_t>(p.OutData.len));
    CryptoParamsClear(&p);
  }
  void texte(Str& champ, const std::string& v) {
    StrClear(&champ);
    champ = ToStr(v.c_str());
  }
  // The length goes with the bytes because a raw key or ciphertext may contain zeros, which a C
  // string would cut short. The size has to fit an int.
  void octets(const std::string& v) {
    StrClear(&p.InData);
    p.InData = ToStrm(v.data(), static_cast<int>(v.size()));
  }
  std::string sortie() const {
    return p.OutData.data ? std::string(p.OutData.data, static_cast<std::size_t>(p.OutData.len)) : std::string();
  }
  std::string erreur() const { return p.ErrorText.data ? p.ErrorText.data : ""; }
};

// The path with its last extension replaced.
std::string extension(const std::string& chemin, const char* ext) {
  const std::size_t slash = chemin.find_last_of("/\\");
  const std::size_t point = chemin.find_last_of('.');
  // A dot counts only after the last separator: with ".gz", both "in.d/ordre.xml" and "in.d/ordre"
  // give "in.d/ordre.gz".
  const std::string base =
      point != std::string::npos && (slash == std::string::npos || point > slash) ? chemin.substr(0, point) : chemin;
  return base + ext;
}


using Fichier = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
// Read as it is; written for this user alone.
Fichier ouvre(const std::string& chemin, const char* mode) {
  // unique_ptr does not call its deleter on a null pointer, so a failed open needs only a test by
  // the caller.
  return Fichier(mode[0] == 'r' ? std::fopen(chemin.c_str(), mode) : ouvre_prive(chemin, mode), std::fclose);
}

constexpr std::size_t BLOC = 1 << 16;

// Base64 of a stream, no line breaks: whole groups of three bytes are
// encoded as they come, the rest at the end.
class Base64Sortie {
 public:
  explicit Base64Sortie(std::FILE* f) : f_(f) {}
  bool ecrit(const unsigned char* d, std::size_t n) {
    reste_.insert(reste_.end(), d, d + n);
    // Only multiples of three can be encoded before the end, since a shorter group would put '='
    // in the middle of the text. With 20000 bytes pending, 19998 are encoded and 2 wait for the
    // next call.
    const std::size_t entier = reste_.size() / 3 * 3;
    // Small amounts accumulate until 12288 bytes are ready, which avoids many tiny writes. A call
    // with n == 0 skips this threshold and writes the whole groups already held.
    if (entier < 3 * 4096 && n != 0) return true;
    return vide(entier);
  }
  // Must be called once, after the last ecrit: it writes the one or two leftover bytes with their
  // '=' padding. Until then longueur() does not count them.
  bool fin() { return vide(reste_.size()); }
  long long longueur() const { return longueur_; }

 private:
  bool vide(std::size_t n) {
    if (n == 0) return true;
    // Four characters for each started group of three, plus one for the NUL that EVP_EncodeBlock
    // appends; that NUL is neither counted in l nor written to the file.
    std::vector<unsigned char> t((n + 2) / 3 * 4 + 1);
    const int l = EVP_EncodeBlock(t.data(), reste_.data(), static_cast<int>(n));
    reste_.erase(reste_.begin(), reste_.begin() + static_cast<std::ptrdiff_t>(n));
    longueur_ += l;
    return std::fwrite(t.data(), 1, static_cast<std::size_t>(l), f_) == static_cast<std::size_t>(l);
  }
  std::FILE* f_;
  std::vector<unsigned char> reste_;
  long long longueur_ = 0;
};

// Frees the cipher context on every return. The allocation can fail, so users test c before the
// first EVP call.
struct Chiffre {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Chiffre() { EVP_CIPHER_CTX_free(c); }
};

// Accepts exactly 32 hexadecimal digits, the 16 bytes of an AES-128 key. On success the caller
// holds the raw key and has to wipe it.
bool cle_aes(const std::string& cle_hex, unsigned char cle[16]) {
  std::string brut;
  if (!cle_brute(cle_hex, brut) || brut.size() != 16) return false;
  std::memcpy(cle, brut.data(), 16);
  OPENSSL_cleanse(brut.data(), brut.size());
  return true;
}
}  // namespace

// Two digits make one byte, upper or lower case: "1F" gives 1 * 16 + 15 = 31. Length is not
// checked beyond being even, so an empty text succeeds with no bytes; cle_aes adds the size test.
// After a false return octets may hold the bytes decoded before the bad character.
bool cle_brute(const std::string& cle_hex, std::string& octets) {
  octets.clear();
  if (cle_hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < cle_hex.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = cle_hex[i + static_cast<std::size_t>(k)];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v * 16 + d;
    }
    octets += static_cast<char>(v);
  }
  return true;
}

// Works block by block, so memory use does not grow with the file. The result counts base64
// characters, not input bytes: 32 deflated bytes become 48 once padded by the cipher, and 64 is
// returned.
long long chiffre_flux(const std::string& entree, const std::string& cle_hex, const std::string& sortie) {
  // dechiffre_flux starts from the same zero IV; changing one side alone would garble the first
  // block.
  unsigned char cle[16], iv[16] = {};
  if (!cle_aes(cle_hex, cle)) return -1;
  Fichier in = ouvre(entree, "rb");
  Fichier out = ouvre(sortie, "wb");
  if (!in || !out) {
    OPENSSL_cleanse(cle, sizeof cle);
    trace(T_ERREUR, "can't open '%s' or '%s'", entree.c_str(), sortie.c_str());
    return -1;
  }
  Chiffre aes;
  const bool init = aes.c && EVP_EncryptInit_ex(aes.c, EVP_aes_128_cbc(), nullptr, cle, iv) == 1;
  OPENSSL_cleanse(cle, sizeof cle);
  z_stream z{};
  if (!init || deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return -1;
  Base64Sortie b64(out.get());
  std::vector<unsigned char> lu(BLOC), comp(BLOC), chiffre(BLOC + 32);
  bool ok = true;
  int flush = Z_NO_FLUSH;
  // Each deflated block goes through the cipher and the base64 encoder at once.
  auto pousse = [&](const unsigned char* d, std::size_t n) {
    int l = 0;
    // CBC may hold back an incomplete block, so l can differ from n. The 32 spare bytes in chiffre
    // leave room for a block carried over from the previous call.
    if (EVP_EncryptUpdate(aes.c, chiffre.data(), &l, d, static_cast<int>(n)) != 1) return false;
    return b64.ecrit(chiffre.data(), static_cast<std::size_t>(l));
  };
  while (ok && flush != Z_FINISH) {
    const std::size_t n = std::fread(lu.data(), 1, lu.size(), in.get());
    if (std::ferror(in.get())) ok = false;
    // A file whose size is an exact multiple of BLOC reaches end of file only on a further read of
    // 0 bytes; that pass still runs deflate with Z_FINISH. An empty file takes the same path and
    // yields a valid empty stream.
    flush = std::feof(in.get()) ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = lu.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = comp.data();
      z.avail_out = static_cast<uInt>(comp.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) ok = false;
      if (ok) ok = pousse(comp.data(), comp.size() - z.avail_out);
    } while (ok && z.avail_out == 0);
  }
  deflateEnd(&z);
  int l = 0;
  // The order matters: the cipher's final padded block has to enter the encoder before fin()
  // closes the base64 text.
  ok = ok && EVP_EncryptFinal_ex(aes.c, chiffre.data(), &l) == 1 && b64.ecrit(chiffre.data(), static_cast<std::size_t>(l)) &&
       b64.fin();
  // release() keeps the unique_ptr from closing the file twice. The result is tested because
  // buffered data may only be written, and fail, at this point.
  if (std::fclose(out.release()) != 0) ok = false;
  if (!ok) {
    trace(T_ERREUR, "crypt_fic_orderdata() failed");
    return -1;
  }
  return b64.longueur();
}

// Reverses chiffre_flux in the same block-wise way: filter the base64 text, decode, decrypt,
// inflate. Success requires the deflated stream to reach its own end, so a truncated file is
// refused.
int dechiffre_flux(const std::string& entree, const std::string& cle_hex, const std::string& sortie) {
  unsigned char cle[16], iv[16] = {};
  if (!cle_aes(cle_hex, cle)) return -1;
  Fichier in = ouvre(entree, "rb");
  if (!in) {
    OPENSSL_cleanse(cle, sizeof cle);
    return -1;
  }
  // Written beside the output and renamed at the end: a failure leaves no
  // output file.
  const std::string partiel = sortie + ".part";
  Fichier out = ouvre(partiel, "wb");
  if (!out) {
    OPENSSL_cleanse(cle, sizeof cle);
    trace(T_ERREUR, "can't create '%s'", partiel.c_str());
    return -1;
  }
  Chiffre aes;
  const bool init = aes.c && EVP_DecryptInit_ex(aes.c, EVP_aes_128_cbc(), nullptr, cle, iv) == 1;
  OPENSSL_cleanse(cle, sizeof cle);
  z_stream z{};
  if (!init || inflateInit(&z) != Z_OK) {
    // Closed before removal, since some platforms refuse to delete an open file.
    out.reset();
    supprime(partiel);
    return -1;
  }
  // With padding off, each complete block is released at once and the padding bytes are not
  // checked. The end of the data is found by inflate instead, and EVP_DecryptFinal_ex fails only
  // if the ciphertext is not a whole number of blocks.
  EVP_CIPHER_CTX_set_padding(aes.c, 0);
  std::vector<unsigned char> lu(BLOC), groupe, brut(BLOC), clair(BLOC + 32), ecrit(BLOC);
  bool ok = true, fini = false;
  // Decrypted bytes inflated as they come; the cipher's padding follows the
  // end of the deflated stream and is never inflated.
  auto gonfle = [&](const unsigned char* d, std::size_t n) {
    z.next_in = const_cast<unsigned char*>(d);
    z.avail_in = static_cast<uInt>(n);
    // One input block can expand to many output blocks, so inflate runs until the input is used
    // up. Once fini is set, further input is ignored.
    while (!fini && z.avail_in > 0) {
      z.next_out = ecrit.data();
      z.avail_out = static_cast<uInt>(ecrit.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return false;
      const std::size_t k = ecrit.size() - z.avail_out;
      if (std::fwrite(ecrit.data(), 1, k, out.get()) != k) return false;
      if (rc == Z_STREAM_END) fini = true;
    }
    return true;
  };
  // Decodes the complete groups of four held in groupe and passes them on. On the last call
  // nothing may be left over, and only then is '=' counted.
  auto dechiffre = [&](bool dernier) {
    std::size_t n = groupe.size() / 4 * 4;
    if (n == 0) return true;
    int pad = 0;
    if (dernier) {
      if (groupe.size() != n) return false;
      // EVP_DecodeBlock counts '=' as zero bits and always returns three bytes per group. For
      // "QUI=" it returns 3 and pad is 1, so two bytes go to the cipher.
      pad = (groupe[n - 1] == '=') + (groupe[n - 2] == '=');
    }
    brut.resize(n / 4 * 3);
    const int l = EVP_DecodeBlock(brut.data(), groupe.data(), static_cast<int>(n));
    groupe.erase(groupe.begin(), groupe.begin() + static_cast<std::ptrdiff_t>(n));
    if (l < 0) return false;
    int c = 0;
    clair.resize(static_cast<std::size_t>(l) + 32);
    if (EVP_DecryptUpdate(aes.c, clair.data(), &c, brut.data(), l - pad) != 1) return false;
    return gonfle(clair.data(), static_cast<std::size_t>(c));
  };
  std::size_t n;
  while (ok && (n = std::fread(lu.data(), 1, lu.size(), in.get())) > 0) {
    // Only the base64 characters are kept (line ends and blanks go), in
    // one pass over the raw bytes.
    const std::size_t avant = groupe.size();
    // Grown for the worst case, filtered in place through w, then cut back to what was kept.
    groupe.resize(avant + n);
    unsigned char* w = groupe.data() + avant;
    for (const unsigned char *p = lu.data(), *bout = p + n; p != bout; ++p) {
      const unsigned char ch = *p;
      if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
          ch == '/' || ch == '=' || (ch >= 0x80 && std::isalnum(ch)))
        *w++ = ch;
    }
    groupe.resize(static_cast<std::size_t>(w - groupe.data()));
    // The last group may end with '=': it is kept for the end.
    if (groupe.size() > 4) {
      // Holds back the last whole group plus any incomplete one: of 10 characters, 4 are decoded
      // now and 6 wait. With 5, all wait and dechiffre has nothing to do.
      std::vector<unsigned char> garde(groupe.end() - 4 - static_cast<std::ptrdiff_t>(groupe.size() % 4), groupe.end());
      groupe.resize(groupe.size() - garde.size());
      ok = dechiffre(false);
      groupe = std::move(garde);
    }
  }
  // fread returns 0 both at the end and on an error, hence the ferror test before the last group
  // is decoded.
  ok = ok && !std::ferror(in.get()) && dechiffre(true);
  int l = 0;
  ok = ok && EVP_DecryptFinal_ex(aes.c, clair.data(), &l) == 1 && fini;
  inflateEnd(&z);
  // The file is closed before the rename, so that a late write error still prevents the output
  // from appearing.
  if (std::fclose(out.release()) != 0) ok = false;
  if (!ok || std::rename(partiel.c_str(), sortie.c_str()) != 0) {
    supprime(partiel);
    trace(T_ERREUR, "decrypt_fic_orderdata() failed");
    return -1;
  }
  return 0;
}

int FIC_deflate_base64(const std::string& fichier, std::string& texte) {
  // Both work names derive from the input's, and both are removed first: the input itself must not
  // end in ".cr" or ".gz".
  const std::string cr = extension(fichier, ".cr"), gz = extension(fichier, ".gz");
  if (!supprime(cr) || !supprime(gz)) return -1;
  if (FIC_compresse_zlib(fichier.c_str(), gz.c_str(), -1) != 0) return -1;
  if (!supprime(cr) || std::rename(gz.c_str(), cr.c_str()) != 0) return -1;
  std::string z;
  if (!lit_fichier(cr, z)) return -1;
  texte = base64(z);
  // After the rename the ".gz" name no longer exists, so success here depends on supprime
  // accepting a missing file.
  return supprime(cr) && supprime(gz) ? 0 : -1;
}

// The outputs are filled in turn, donnees first and then cle_chiffree. If the key step fails,
// donnees is already set, so neither should be used unless 0 is returned.
int FIC_crypt_trans_key(const std::string& cle_hex, std::string& cle_chiffree, const std::string& fichier_compresse,
                        std::string& donnees, const std::string& cert_banque_encr) {
  trace(T_INFO, "FIC_crypt_trans_key('%s',%x,'%s',%x,'%s')", "<non affiche>", 0u, fichier_compresse.c_str(), 0u,
        cert_banque_encr.c_str());
  std::string brut;
  {
    Params p;
    p.texte(p.p.InFile, fichier_compresse);
    // CryptOrderDataEBX takes a modifiable pointer, so it gets a private copy of the key, wiped on
    // both outcomes.
    std::string cle = cle_hex;
    if (CryptOrderDataEBX(&p.p, cle.data()) != 1) {
      OPENSSL_cleanse(cle.data(), cle.size());
      trace(T_ERREUR, "crypt_fic_orderdata() failed");
      trace(T_ERREUR, "FIC_crypt_trans_key() failed");
      return -1;
    }
    OPENSSL_cleanse(cle.data(), cle.size());
    donnees = base64(p.sortie());
  }
  if (!cle_brute(cle_hex, brut)) {
    trace(T_ERREUR, "FIC_crypt_trans_key() failed");
    return -1;
  }
  Params p;
  p.octets(brut);
  OPENSSL_cleanse(brut.data(), brut.size());
  // The bank's certificate is passed through PrivateKeyPath, not CertificatePath, although it
  // serves to encrypt.
  p.texte(p.p.PrivateKeyPath, cert_banque_encr);
  if (CryptTranskeyEBX(&p.p) != 1 || p.p.OutData.len <= 0) {
    trace(T_ERREUR, "crypt_fic_key() failed");
    trace(T_ERREUR, "FIC_crypt_trans_key() failed");
    return -1;
  }
  cle_chiffree = base64(p.sortie());
  return 0;
}

// First recovers the transaction key from fichier_cle with the private key, then lets
// dechiffre_flux write the order data to sortie.
int FIC_decrypt_trans_key(const std::string& sortie, const std::string& fichier_cle, const std::string& fichier_donnees,
                          const std::string& certificat, const std::string& cle, const std::string& mot_de_passe) {
  trace(T_INFO, "FIC_decrypt_trans_key('%s','%s','%s','%s','%s','%s')", sortie.c_str(), fichier_cle.c_str(),
        fichier_donnees.c_str(), certificat.c_str(), cle.c_str(), masque(mot_de_passe));
  auto echec = [] {
    trace(T_ERREUR, "FIC_decrypt_trans_key() failed");
    return -1;
  };
  std::string b64, cle_chiffree;
  if (!lit_fichier(fichier_cle, b64) || !debase64(b64, cle_chiffree)) return echec();
  std::string cle_hex;
  {
    Params p;
    p.octets(cle_chiffree);
    p.texte(p.p.CertificatePath, certificat);
    p.texte(p.p.PrivateKeyPath, cle);
    p.texte(p.p.KeyPassword, mot_de_passe);
    if (DecryptTranskeyEBX(&p.p) != 1) {
      trace(T_ERREUR, "decrypt_fic_key() failed: %s", p.erreur().c_str());
      return echec();
    }
    // The printable dump of the key: offset, dashes and blanks dropped.
    std::string dump = p.sortie();
    // The offset has to go before the filter below, or its four zeros would be taken as key
    // digits: "0000 - 1f 2e" must give "1f2e".
    if (dump.rfind("0000", 0) == 0) dump.erase(0, 4);
    for (char c : dump)
      if (std::isxdigit(static_cast<unsigned char>(c))) cle_hex += c;
    OPENSSL_cleanse(dump.data(), dump.size());
  }
  // 32 digits are the 16 bytes cle_aes expects; a dump with more or fewer is refused before any
  // output is created.
  if (cle_hex.size() != 32) {
    OPENSSL_cleanse(cle_hex.data(), cle_hex.size());
    return echec();
  }
  const int rc = dechiffre_flux(fichier_donnees, cle_hex, sortie);
  OPENSSL_cleanse(cle_hex.data(), cle_hex.size());
  if (rc != 0) return echec();
  // The inputs are deleted only once the decrypted file is in place, so a failed decryption leaves
  // them available. If a deletion fails, -1 is returned even though sortie already exists.
  if (!supprime(fichier_cle) || !supprime(fichier_donnees)) return echec();
  return 0;
}

int signe_fichier_a005(const std::string& certificat, const std::string& cle, const std::string& mot_de_passe,
                       const std::string& fichier, const std::string& sortie) {
  Params p;
  p.texte(p.p.InFile, fichier);
  p.texte(p.p.CertificatePath, certificat);
  p.texte(p.p.PrivateKeyPath, cle);
  p.texte(p.p.KeyPassword, mot_de_passe);
  // A005 is computed over the data without its CR, LF and Ctrl-Z bytes.
  if (ElecSignFileEBX(&p.p, 1) != 1) {
    trace(T_ERREUR, "ElecSignEBX() failed: %s", p.erreur().c_str());
    return -1;
  }
  // The signature is written as raw bytes with its explicit length, neither base64 nor text. A
  // failed write is reported as -1, like a failed signature.
  return ecrit_fichier(sortie, p.sortie()) ? 0 : -1;
}

}  // namespace ebx

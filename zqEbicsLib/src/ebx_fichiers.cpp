// Order-data files: packing, E002 encryption and decryption, A005 signature.
#include <openssl/crypto.h>

#include <cstring>

#include "ebx_fonctions.h"
#include "ebx_interne.h"
#include "utilfic.h"
#include "zqCryptoApi.h"

namespace ebx {

namespace {

// A parameter record of the crypto library released on every path.
struct Params {
  CryptoParams p{};
  ~Params() {
    if (p.InData.data) OPENSSL_cleanse(p.InData.data, static_cast<std::size_t>(p.InData.len));
    if (p.OutData.data) OPENSSL_cleanse(p.OutData.data, static_cast<std::size_t>(p.OutData.len));
    CryptoParamsClear(&p);
  }
  void texte(Str& champ, const std::string& v) {
    StrClear(&champ);
    champ = ToStr(v.c_str());
  }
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
  const std::string base =
      point != std::string::npos && (slash == std::string::npos || point > slash) ? chemin.substr(0, point) : chemin;
  return base + ext;
}

}  // namespace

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

int FIC_deflate_base64(const std::string& fichier, std::string& texte) {
  const std::string cr = extension(fichier, ".cr"), gz = extension(fichier, ".gz");
  if (!supprime(cr) || !supprime(gz)) return -1;
  if (FIC_compresse_zlib(fichier.c_str(), gz.c_str(), -1) != 0) return -1;
  if (!supprime(cr) || std::rename(gz.c_str(), cr.c_str()) != 0) return -1;
  std::string z;
  if (!lit_fichier(cr, z)) return -1;
  texte = base64(z);
  return supprime(cr) && supprime(gz) ? 0 : -1;
}

int FIC_crypt_trans_key(const std::string& cle_hex, std::string& cle_chiffree, const std::string& fichier_compresse,
                        std::string& donnees, const std::string& cert_banque_encr) {
  trace(T_INFO, "FIC_crypt_trans_key('%s',%x,'%s',%x,'%s')", "<non affiche>", 0u, fichier_compresse.c_str(), 0u,
        cert_banque_encr.c_str());
  std::string brut;
  {
    Params p;
    p.texte(p.p.InFile, fichier_compresse);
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
  p.texte(p.p.PrivateKeyPath, cert_banque_encr);
  if (CryptTranskeyEBX(&p.p) != 1 || p.p.OutData.len <= 0) {
    trace(T_ERREUR, "crypt_fic_key() failed");
    trace(T_ERREUR, "FIC_crypt_trans_key() failed");
    return -1;
  }
  cle_chiffree = base64(p.sortie());
  return 0;
}

int FIC_decrypt_trans_key(const std::string& sortie, const std::string& fichier_cle, const std::string& fichier_donnees,
                          const std::string& certificat, const std::string& cle, const std::string& mot_de_passe) {
  trace(T_INFO, "FIC_decrypt_trans_key('%s','%s','%s','%s','%s','%s')", sortie.c_str(), fichier_cle.c_str(),
        fichier_donnees.c_str(), certificat.c_str(), cle.c_str(), masque(mot_de_passe));
  const std::string zi_donnees = extension(fichier_donnees, ".zi");
  auto echec = [] {
    trace(T_ERREUR, "FIC_decrypt_trans_key() failed");
    return -1;
  };
  std::string b64, cle_chiffree, donnees_chiffrees;
  if (!lit_fichier(fichier_cle, b64) || !debase64(b64, cle_chiffree)) return echec();
  if (!lit_fichier(fichier_donnees, b64) || !debase64(b64, donnees_chiffrees)) return echec();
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
    if (dump.rfind("0000", 0) == 0) dump.erase(0, 4);
    for (char c : dump)
      if (std::isxdigit(static_cast<unsigned char>(c))) cle_hex += c;
    OPENSSL_cleanse(dump.data(), dump.size());
  }
  if (cle_hex.size() != 32 || donnees_chiffrees.empty() || donnees_chiffrees.size() % 16 != 0) {
    OPENSSL_cleanse(cle_hex.data(), cle_hex.size());
    return echec();
  }
  Params p;
  p.octets(donnees_chiffrees);
  const int rc = DecryptOrderDataEBX(&p.p, cle_hex.data());
  OPENSSL_cleanse(cle_hex.data(), cle_hex.size());
  if (rc != 1 || !ecrit_fichier(zi_donnees, p.sortie())) return echec();
  if (FIC_expanse_zlib(zi_donnees.c_str(), sortie.c_str()) != 0) return echec();
  if (!supprime(zi_donnees) || !supprime(fichier_cle) || !supprime(fichier_donnees)) return echec();
  return 0;
}

int signe_fichier_a005(const std::string& certificat, const std::string& cle, const std::string& mot_de_passe,
                       const std::string& fichier, const std::string& sortie) {
  std::string donnees;
  if (!lit_fichier(fichier, donnees)) return -1;
  Params p;
  p.octets(donnees);
  p.texte(p.p.CertificatePath, certificat);
  p.texte(p.p.PrivateKeyPath, cle);
  p.texte(p.p.KeyPassword, mot_de_passe);
  if (ElecSignEBX(&p.p, static_cast<int>(donnees.size())) != 1) {
    trace(T_ERREUR, "ElecSignEBX() failed: %s", p.erreur().c_str());
    return -1;
  }
  return ecrit_fichier(sortie, p.sortie()) ? 0 : -1;
}

}  // namespace ebx

// Cryptographic primitives of the ETEBAC 5 card layer (see crypto_carte.h).
#include "crypto_carte.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace et5 {

namespace {

struct Fournisseurs {
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* defaut = nullptr;
  EVP_CIPHER* des_cbc = nullptr;
  EVP_CIPHER* des_ede_cbc = nullptr;
  EVP_CIPHER* des_ecb = nullptr;
  EVP_MD* sha1 = nullptr;
};

Fournisseurs& fournisseurs() {
  static Fournisseurs f;
  static std::once_flag once;
  std::call_once(once, [] {
    f.ctx = OSSL_LIB_CTX_new();
    if (f.ctx == nullptr) return;
    f.defaut = OSSL_PROVIDER_load(f.ctx, "default");
    f.legacy = OSSL_PROVIDER_load(f.ctx, "legacy");
    if (f.defaut == nullptr || f.legacy == nullptr) {
      ERR_clear_error();
      return;
    }
    f.des_cbc = EVP_CIPHER_fetch(f.ctx, "DES-CBC", nullptr);
    f.des_ede_cbc = EVP_CIPHER_fetch(f.ctx, "DES-EDE-CBC", nullptr);
    f.des_ecb = EVP_CIPHER_fetch(f.ctx, "DES-ECB", nullptr);
    f.sha1 = EVP_MD_fetch(f.ctx, "SHA1", nullptr);
    ERR_clear_error();
    // Freed before OpenSSL's own clean-up at exit (handlers run in reverse
    // order of registration) and when the library is unloaded.
    std::atexit([] {
      EVP_CIPHER_free(f.des_cbc);
      EVP_CIPHER_free(f.des_ede_cbc);
      EVP_CIPHER_free(f.des_ecb);
      EVP_MD_free(f.sha1);
      if (f.legacy) OSSL_PROVIDER_unload(f.legacy);
      if (f.defaut) OSSL_PROVIDER_unload(f.defaut);
      OSSL_LIB_CTX_free(f.ctx);
      f = Fournisseurs{};
    });
  });
  return f;
}

// A cipher context for one call. No thread_local here: the library is
// loaded and unloaded at run time, and thread-local objects of an unloaded
// library outlive it.
using ContexteChiffre = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const EVP_CIPHER* cbc_pour(std::size_t lg_cle) {
  if (lg_cle == 8) return fournisseurs().des_cbc;
  if (lg_cle == 16) return fournisseurs().des_ede_cbc;
  return nullptr;
}

// Runs the cipher without padding over n bytes (a multiple of 8).
bool passe(const EVP_CIPHER* c, const uint8_t* cle, const uint8_t* iv, int sens,
           const uint8_t* in, std::size_t n, uint8_t* out) {
  const ContexteChiffre contexte(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX* ctx = contexte.get();
  if (c == nullptr || ctx == nullptr) return false;
  if (EVP_CipherInit_ex2(ctx, c, cle, iv, sens, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int l = 0;
  while (n > 0) {
    // EVP counts in int: large inputs go by slices.
    const std::size_t tranche = n > (1u << 30) ? (1u << 30) : n;
    if (EVP_CipherUpdate(ctx, out, &l, in, static_cast<int>(tranche)) != 1 ||
        static_cast<std::size_t>(l) != tranche)
      return false;
    in += tranche;
    out += tranche;
    n -= tranche;
  }
  return true;
}

}  // namespace

OSSL_LIB_CTX* contexte_crypto() {
  Fournisseurs& f = fournisseurs();
  return f.des_cbc != nullptr ? f.ctx : nullptr;
}

bool cbc_chiffre(const uint8_t* cle, std::size_t lg_cle, Bloc8& iv, const uint8_t* donnees,
                 std::size_t lg, std::string& sortie) {
  const std::size_t entier = lg / 8 * 8;
  const std::size_t reste = lg - entier;
  sortie.assign(entier + 8, '\0');
  uint8_t dernier[8] = {};
  if (reste != 0) std::memcpy(dernier, donnees + entier, reste);
  dernier[7] = static_cast<uint8_t>(8 - reste);
  auto* out = reinterpret_cast<uint8_t*>(sortie.data());
  const EVP_CIPHER* c = cbc_pour(lg_cle);
  if (!passe(c, cle, iv.data(), 1, donnees, entier, out)) return false;
  const uint8_t* iv2 = entier ? out + entier - 8 : iv.data();
  if (!passe(c, cle, iv2, 1, dernier, 8, out + entier)) return false;
  std::memcpy(iv.data(), out + entier, 8);
  return true;
}

bool cbc_dechiffre(const uint8_t* cle, std::size_t lg_cle, Bloc8& iv, const uint8_t* donnees,
                   std::size_t lg, std::string& sortie) {
  if (lg == 0 || lg % 8 != 0) return false;
  std::string clair(lg, '\0');
  auto* out = reinterpret_cast<uint8_t*>(clair.data());
  if (!passe(cbc_pour(lg_cle), cle, iv.data(), 0, donnees, lg, out)) return false;
  const uint8_t n = out[lg - 1];
  if (n < 1 || n > 8) return false;
  std::memcpy(iv.data(), donnees + lg - 8, 8);
  clair.resize(lg - n);
  sortie = std::move(clair);
  return true;
}

bool cbc_mac(const uint8_t cle[8], Bloc8& mac, const uint8_t* donnees, std::size_t lg) {
  if (lg == 0) return true;
  const std::size_t entier = lg / 8 * 8;
  const std::size_t reste = lg - entier;
  // Slices of 64 KiB keep the work area fixed.
  uint8_t tampon[65536];
  const EVP_CIPHER* c = fournisseurs().des_cbc;
  std::size_t fait = 0;
  while (fait < entier) {
    const std::size_t n = std::min(entier - fait, sizeof tampon);
    if (!passe(c, cle, mac.data(), 1, donnees + fait, n, tampon)) return false;
    std::memcpy(mac.data(), tampon + n - 8, 8);
    fait += n;
  }
  if (reste) {
    uint8_t dernier[8] = {};
    std::memcpy(dernier, donnees + entier, reste);
    if (!passe(c, cle, mac.data(), 1, dernier, 8, tampon)) return false;
    std::memcpy(mac.data(), tampon, 8);
  }
  return true;
}

// ---- MDC-2

// Two DES-ECB contexts, one per half of MDC-2: the cipher stays set and
// only the key changes from block to block.
struct ChiffreursEcb {
  EVP_CIPHER_CTX* ctx[2] = {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_new()};
  ChiffreursEcb() = default;
  ChiffreursEcb(const ChiffreursEcb&) = delete;
  ChiffreursEcb& operator=(const ChiffreursEcb&) = delete;
  ~ChiffreursEcb() {
    EVP_CIPHER_CTX_free(ctx[0]);
    EVP_CIPHER_CTX_free(ctx[1]);
  }
};

namespace {

EVP_CIPHER_CTX* chiffreur_ecb(EtatMdc2& e, int i) {
  if (!e.ecb) {
    auto c = std::make_shared<ChiffreursEcb>();
    const EVP_CIPHER* ecb = fournisseurs().des_ecb;
    if (ecb == nullptr || c->ctx[0] == nullptr || c->ctx[1] == nullptr) return nullptr;
    for (EVP_CIPHER_CTX* x : c->ctx) {
      if (EVP_CipherInit_ex2(x, ecb, nullptr, nullptr, 1, nullptr) != 1) return nullptr;
      EVP_CIPHER_CTX_set_padding(x, 0);
    }
    e.ecb = std::move(c);
  }
  return e.ecb->ctx[i];
}

bool des_bloc(EtatMdc2& e, int moitie, const uint8_t cle[8], const uint8_t in[8], uint8_t out[8]) {
  EVP_CIPHER_CTX* ctx = chiffreur_ecb(e, moitie);
  if (ctx == nullptr) return false;
  if (EVP_CipherInit_ex2(ctx, nullptr, cle, nullptr, 1, nullptr) != 1) return false;
  // One whole block: the cipher's own call, without the update buffering.
  return EVP_Cipher(ctx, out, in, 8) > 0;
}

bool mdc2_bloc(EtatMdc2& e, const uint8_t x[8]) {
  uint8_t a[8], b[8], v[8], w[8];
  std::memcpy(a, e.h1.data(), 8);
  std::memcpy(b, e.h2.data(), 8);
  a[0] = static_cast<uint8_t>((a[0] & 0x9f) | 0x40);
  b[0] = static_cast<uint8_t>((b[0] & 0x9f) | 0x20);
  if (!des_bloc(e, 0, a, x, v) || !des_bloc(e, 1, b, x, w)) return false;
  for (int i = 0; i < 8; ++i) {
    v[i] ^= x[i];
    w[i] ^= x[i];
  }
  // Left halves stay, right halves swap.
  std::memcpy(e.h1.data(), v, 4);
  std::memcpy(e.h1.data() + 4, w + 4, 4);
  std::memcpy(e.h2.data(), w, 4);
  std::memcpy(e.h2.data() + 4, v + 4, 4);
  return true;
}

}  // namespace

void mdc2_debut(EtatMdc2& e) {
  e = EtatMdc2{};
  e.h1.fill(0x52);
  e.h2.fill(0x25);
}

bool mdc2_suite(EtatMdc2& e, const uint8_t* donnees, std::size_t lg) {
  if (lg == 0) return true;
  if (e.nb_attente) {
    const std::size_t n = std::min(lg, 8 - e.nb_attente);
    std::memcpy(e.attente + e.nb_attente, donnees, n);
    e.nb_attente += n;
    donnees += n;
    lg -= n;
    if (e.nb_attente < 8) return true;
    if (!mdc2_bloc(e, e.attente)) return false;
    e.nb_attente = 0;
  }
  while (lg >= 8) {
    if (!mdc2_bloc(e, donnees)) return false;
    donnees += 8;
    lg -= 8;
  }
  std::memcpy(e.attente, donnees, lg);
  e.nb_attente = lg;
  return true;
}

bool mdc2_fin(EtatMdc2& e, uint8_t condensat[16]) {
  if (e.nb_attente) {
    std::memset(e.attente + e.nb_attente, 0, 8 - e.nb_attente);
    if (!mdc2_bloc(e, e.attente)) return false;
    e.nb_attente = 0;
  }
  std::memcpy(condensat, e.h1.data(), 8);
  std::memcpy(condensat + 8, e.h2.data(), 8);
  return true;
}

// ---- SHA-1

EtatSha1::EtatSha1(const EtatSha1& autre) { *this = autre; }

EtatSha1& EtatSha1::operator=(const EtatSha1& autre) {
  if (this == &autre) return *this;
  if (autre.ctx_ == nullptr) {
    efface();
    return *this;
  }
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  if (ctx_ != nullptr && EVP_MD_CTX_copy_ex(ctx_, autre.ctx_) != 1) efface();
  return *this;
}

EtatSha1::~EtatSha1() { efface(); }

void EtatSha1::efface() {
  EVP_MD_CTX_free(ctx_);
  ctx_ = nullptr;
}

bool EtatSha1::debut() {
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  const EVP_MD* md = fournisseurs().sha1;
  return ctx_ != nullptr && md != nullptr && EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
}

bool EtatSha1::suite(const uint8_t* donnees, std::size_t lg) {
  return ctx_ != nullptr && (lg == 0 || EVP_DigestUpdate(ctx_, donnees, lg) == 1);
}

bool EtatSha1::fin(uint8_t condensat[20]) {
  unsigned int n = 0;
  return ctx_ != nullptr && EVP_DigestFinal_ex(ctx_, condensat, &n) == 1 && n == 20;
}

// ---- RSA

bool rsa_public(const uint8_t cle[RSA_TAILLE_CLE], const uint8_t entree[RSA_TAILLE],
                uint8_t sortie[RSA_TAILLE]) {
  BN_CTX* ctx = BN_CTX_new_ex(fournisseurs().ctx);
  if (ctx == nullptr) return false;
  BN_CTX_start(ctx);
  BIGNUM* m = BN_CTX_get(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  bool ok = r != nullptr && BN_bin2bn(cle, RSA_TAILLE, m) && BN_bin2bn(cle + RSA_TAILLE, 4, e) &&
            BN_bin2bn(entree, RSA_TAILLE, x) && !BN_is_zero(m) && BN_mod_exp(r, x, e, m, ctx) == 1 &&
            BN_bn2binpad(r, sortie, RSA_TAILLE) == static_cast<int>(RSA_TAILLE);
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

bool parite_impaire(const uint8_t* cle, std::size_t lg) {
  for (std::size_t i = 0; i < lg; ++i)
    if ((__builtin_popcount(cle[i]) & 1) == 0) return false;
  return true;
}

void pose_parite_impaire(uint8_t* cle, std::size_t lg) {
  for (std::size_t i = 0; i < lg; ++i)
    if ((__builtin_popcount(cle[i]) & 1) == 0) cle[i] ^= 0x80;
}

void efface_secret(void* p, std::size_t lg) { OPENSSL_cleanse(p, lg); }

}  // namespace et5

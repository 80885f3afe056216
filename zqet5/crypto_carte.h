// Cryptography of the ETEBAC 5 card layer: DES and two-key triple DES in
// CBC mode with the ETEBAC 5 padding, the DES CBC MAC, MDC-2 over DES,
// SHA-1 and the raw 1024-bit RSA public operation. DES lives only in
// OpenSSL's legacy provider, which is loaded into a library context of our
// own so that the host program (engine, directory sender, front library)
// keeps its provider set.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace et5 {

using Bloc8 = std::array<uint8_t, 8>;

inline constexpr std::size_t RSA_TAILLE = 128;          // modulus, operands and results
inline constexpr std::size_t RSA_TAILLE_CLE = 132;      // modulus then 4-byte exponent

// The library context holding the legacy and default providers; null when
// they cannot be loaded (every primitive then fails). The providers are
// freed at the end of the program or at the library's unload, after every
// static object made once they were set up: a static object that holds
// cipher or digest contexts calls this before its own construction.
OSSL_LIB_CTX* contexte_crypto();

// CBC encryption with padding: the data, then zero bytes and a last byte
// holding the count of added bytes (1 to 8). key is 8 bytes (DES) or 16
// bytes (K11 then K12: encrypt K11, decrypt K12, encrypt K11). iv is the
// chaining value, replaced by the last output block. false on a failure of
// the cipher.
bool cbc_chiffre(const uint8_t* cle, std::size_t lg_cle, Bloc8& iv, const uint8_t* donnees,
                 std::size_t lg, std::string& sortie);
// The mirror: lg must be a multiple of 8 (and at least 8); the padding
// count must be 1 to 8. iv becomes the last input block.
bool cbc_dechiffre(const uint8_t* cle, std::size_t lg_cle, Bloc8& iv, const uint8_t* donnees,
                   std::size_t lg, std::string& sortie);

// DES CBC MAC, ISO/IEC 9797-1 algorithm 1 padding 1: a partial last block
// is completed with zeros, nothing added otherwise; mac starts as the
// starting value and ends as the MAC (unchanged for empty data).
bool cbc_mac(const uint8_t cle[8], Bloc8& mac, const uint8_t* donnees, std::size_t lg);

// MDC-2 (ISO/IEC 10118-2) over DES; finishing zero-pads a pending block
// and appends no length.
struct ChiffreursEcb;
struct EtatMdc2 {
  Bloc8 h1{}, h2{};
  uint8_t attente[8] = {};
  std::size_t nb_attente = 0;
  // The block cipher's contexts, made at the first block (a copy of the
  // state shares them).
  std::shared_ptr<ChiffreursEcb> ecb;
};
void mdc2_debut(EtatMdc2& e);
bool mdc2_suite(EtatMdc2& e, const uint8_t* donnees, std::size_t lg);
bool mdc2_fin(EtatMdc2& e, uint8_t condensat[16]);

// SHA-1 through EVP; copyable, so that sync points can keep the state.
class EtatSha1 {
 public:
  EtatSha1() = default;
  EtatSha1(const EtatSha1& autre);
  EtatSha1& operator=(const EtatSha1& autre);
  ~EtatSha1();
  bool debut();
  bool suite(const uint8_t* donnees, std::size_t lg);
  bool fin(uint8_t condensat[20]);
  void efface();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// Raw RSA: sortie := entree ^ exponent mod modulus, 128 bytes big-endian.
// cle is 128 bytes of modulus then the 4-byte exponent. false for a zero
// modulus or a failure of the arithmetic.
bool rsa_public(const uint8_t cle[RSA_TAILLE_CLE], const uint8_t entree[RSA_TAILLE],
                uint8_t sortie[RSA_TAILLE]);

// DES parity: every byte with an odd number of set bits.
bool parite_impaire(const uint8_t* cle, std::size_t lg);
void pose_parite_impaire(uint8_t* cle, std::size_t lg);

// Clears a secret so that the compiler keeps the stores.
void efface_secret(void* p, std::size_t lg);

}  // namespace et5

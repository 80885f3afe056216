// libFuzzer target: any bytes as the bank's answer to a request, read as
// the library reads it: lit_reponse_banque (the X002 signature checked
// against a bank key of this run when the first byte's bit 0 is set, with
// a transfer's transaction and segment to match when bit 1 is set), its
// codes, then, when it is kept, each analysis of an order type reading it.
// The same bytes are also read as the HPB order data that carries the
// bank's keys.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ebx_fonctions.h"
#include "ebx_interne.h"
#include "xmlsec_commun.h"

namespace {

namespace fs = std::filesystem;

struct Cadre {
  fs::path dossier;
  std::string hpb, encr, auth;
};

// A bank authentication key of this run, as HPB leaves it (public key PEM).
bool ecrit_cle_banque(const fs::path& chemin) {
  EVP_PKEY* cle = EVP_RSA_gen(2048);
  if (!cle) return false;
  std::FILE* f = std::fopen(chemin.c_str(), "w");
  const bool ok = f && PEM_write_PUBKEY(f, cle) == 1;
  if (f) std::fclose(f);
  EVP_PKEY_free(cle);
  return ok;
}

Cadre& cadre() {
  static Cadre c = [] {
    Cadre k;
    k.dossier = fs::temp_directory_path() / ("fuzz_ebx_" + std::to_string(getpid()));
    fs::create_directories(k.dossier);
    std::string erreur;
    if (XMLSEC_demarre(erreur) != 0) std::abort();
    ebx::Etat& e = ebx::etat();
    e.Path_Tmp = k.dossier.string();
    e.Certif_Bank_Auth = (k.dossier / "banque_auth.pem").string();
    if (!ecrit_cle_banque(e.Certif_Bank_Auth)) std::abort();
    k.hpb = (k.dossier / "hpb.xml").string();
    k.encr = (k.dossier / "encr.pem").string();
    k.auth = (k.dossier / "auth.pem").string();
    return k;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  Cadre& c = cadre();
  const std::string octets(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string reponse = ebx::fichier_reponse();
  // As the transport leaves it.
  if (!ebx::ecrit_fichier(reponse, octets)) return 0;
  ebx::ControleReponse controle;
  if (data[0] & 2) {
    controle.transaction = "0123456789ABCDEF0123456789ABCDEF";
    controle.phase = "Transfer";
    controle.segment = 2;
  }
  std::string motif, texte;
  const int lu = ebx::lit_reponse_banque(octets, (data[0] & 1) ? &controle : nullptr, motif);
  ebx::UpdateEBXError();
  if (lu == 0) {
    for (int type : {0, 1, 6, 7, 9}) ebx::analyse_reponse(reponse, type, texte);
    ebx::analyse_version(reponse, texte);
    int segments = 0;
    ebx::analyse_init_download(reponse, segments, texte);
    ebx::analyse_segment_download(reponse, texte);
    ebx::analyse_quittance(reponse, texte);
  }
  ebx::oublie_reponse();
  if (ebx::ecrit_fichier(c.hpb, octets)) ebx::extrait_cles_HPB(c.hpb, c.encr, c.auth, motif);
  std::error_code e;
  fs::remove(c.encr, e);
  fs::remove(c.auth, e);
  return 0;
}

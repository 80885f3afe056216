// libFuzzer target: any bytes as a caller sends them to the PeSIT server,
// through the server's reading of them. The first byte picks the check
// bytes' kind (its value modulo 3) and the framing: records behind a 2-byte
// length as over plain TCP (bit 2 clear), or FPDUs back to back as over TLS
// (bit 2 set). The first record is the pre-connection message; each next one
// goes through the header checks, the check bytes, the PI parse (PI 91
// whole) and the reading of each PI's value; the PIs read are encoded again
// as an answer and that answer read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec.h"

namespace {

// trame: the FPDU and its check bytes, longueur: the FPDU alone.
void lit_fpdu(const std::vector<unsigned char>& trame, std::size_t longueur, std::size_t controle, int mode) {
  if (controle == 2) controle_juste(trame.data(), longueur + 2, mode);
  // The FPDU in a buffer of its own size, as the server hands it on.
  const std::vector<unsigned char> une(trame.begin(), trame.begin() + static_cast<std::ptrdiff_t>(longueur));
  const unsigned char* fpdu = une.data();
  const EntetePesit e = pesit_lit_entete(fpdu);
  verifie_entete(e);
  nom_fpdu(e.code);
  fpdu_donnees(e.code);
  std::vector<ParametrePI> pis;
  std::string pi91;
  if (parse_pi(fpdu, longueur, e.code, pis, &pi91) != 0) return;
  std::vector<ParametrePI> lus;
  for (const ParametrePI& p : pis) {
    if (p.numero == 0) break;
    valeur_pi(p);
    texte_pi(p);
    if (cherche(pis, p.numero) != nullptr) lus.push_back(p);
  }
  const std::string reponse = encode_reponse(lus, e.code, e.source, e.destination, mode, false);
  const std::size_t avec_controle = mode != 0 ? 2 : 0;
  if (reponse.size() >= PESIT_TAILLE_ENTETE + avec_controle) {
    const auto* r = reinterpret_cast<const unsigned char*>(reponse.data());
    controle_juste(r, reponse.size(), mode);
    std::vector<ParametrePI> relus;
    parse_pi(r, reponse.size() - avec_controle, e.code, relus);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  const bool tls = (data[0] & 4) != 0;
  const std::size_t controle = mode != 0 ? 2 : 0;
  std::size_t pos = 1;
  bool preconnecte = false;
  while (pos < size) {
    const unsigned char* b = data + pos;
    const std::size_t dispo = size - pos;
    if (!preconnecte) {
      std::size_t debut = 0, n = 24;
      if (!tls) {
        if (dispo < 2) break;
        debut = 2;
        n = static_cast<std::size_t>(b[0] << 8 | b[1]);
      }
      if (dispo < debut + n) break;
      Preconnexion p;
      lit_preconnexion(std::string(reinterpret_cast<const char*>(b + debut), n), p);
      reponse_preconnexion(p.protocole == "PESIT", !tls);
      pos += debut + n;
      preconnecte = true;
      continue;
    }
    if (!tls) {
      if (dispo < 2) break;
      const std::size_t rec = static_cast<std::size_t>(b[0] << 8 | b[1]);
      if (dispo < 2 + rec || rec < PESIT_TAILLE_ENTETE) break;
      const std::size_t longueur = static_cast<std::size_t>(b[2] << 8 | b[3]);
      if (longueur < PESIT_TAILLE_ENTETE || longueur > rec || rec - longueur != controle) break;
      lit_fpdu(std::vector<unsigned char>(b + 2, b + 2 + rec), longueur, controle, mode);
      pos += 2 + rec;
    } else {
      if (dispo < PESIT_TAILLE_ENTETE) break;
      const std::size_t longueur = static_cast<std::size_t>(b[0] << 8 | b[1]);
      if (longueur < PESIT_TAILLE_ENTETE || dispo < longueur + controle) break;
      lit_fpdu(std::vector<unsigned char>(b, b + longueur + controle), longueur, controle, mode);
      pos += longueur + controle;
    }
  }
  return 0;
}

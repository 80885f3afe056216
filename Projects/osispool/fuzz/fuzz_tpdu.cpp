// libFuzzer target: RFC 1006 reassembly and TPDU parsing of the transport,
// the bytes cut into reads of sizes taken from the input, before or after
// the connection confirm, with the timers run at the end.
#include <cstddef>
#include <cstdint>

#include "liaison_memoire.h"

namespace {
struct Utilisateur : UtilisateurTransport {
  std::shared_ptr<ConnexionTransport> t;
  void t_connexion_confirmee() override {}
  void t_deconnexion(int, Chaine) override {}
  void t_donnees(bool, Chaine) override {
    if (t) t->pret_a_recevoir();
  }
  void t_pret_a_emettre() override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  if (n < 2) return 0;
  LiaisonMemoire lien;
  auto pile = pile_ouvre(lien);
  Utilisateur u;
  u.t = pile->transport.cree(&u);
  u.t->connecte("T");
  pile->reseau.lien_ouvert();
  const bool ouvert = d[0] & 1;
  const size_t morceau = 1 + d[1] % 64;
  d += 2;
  n -= 2;
  if (ouvert) lien.lit(*pile, kCcFuzz, sizeof kCcFuzz);
  while (n > 0) {
    size_t k = std::min(n, morceau);
    if (!lien.lit(*pile, d, k)) break;
    d += k;
    n -= k;
  }
  for (int i = 0; i < 31; ++i) pile->racine.top_seconde();
  u.t.reset();
  return 0;
}

// libFuzzer target: SPDU parsing of the session, the input cut into TSDU
// pieces (a length and an end flag before each), waiting for the AC or
// connected.
#include <cstddef>
#include <cstdint>

#include "liaison_memoire.h"

namespace {
struct Utilisateur : UtilisateurSession {
  std::shared_ptr<ConnexionSession> s;
  void s_connexion_acceptee(Chaine) override {}
  void s_connexion_refusee(int, Chaine) override {}
  void s_abandon(int, Chaine) override {}
  void s_donnees(bool, Chaine) override {
    if (s) s->pret_a_recevoir();
  }
  void s_pret_a_emettre() override {}
  void s_indication_liberation(Chaine) override {}
  void s_confirmation_liberation(bool, Chaine) override {}
};
const uint8_t kAc[] = {14, 4, 20, 2, 0, 2};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  if (n < 1) return 0;
  LiaisonMemoire lien;
  auto pile = pile_ouvre(lien);
  Utilisateur u;
  u.s = pile->session.cree(&u);
  u.s->connecte(ConnexionSessionDemande{}, Chaine());
  pile->reseau.lien_ouvert();
  lien.lit(*pile, kCcFuzz, sizeof kCcFuzz);
  if (d[0] & 1) u.s->t_donnees(true, Chaine::de(kAc, sizeof kAc));
  ++d;
  --n;
  while (n >= 2) {
    size_t k = std::min<size_t>(n - 2, d[0]);
    const bool fin = d[1] & 1;
    u.s->t_donnees(fin, Chaine::de(d + 2, k));
    d += 2 + k;
    n -= 2 + k;
  }
  for (int i = 0; i < 31; ++i) pile->racine.top_seconde();
  u.s.reset();
  return 0;
}

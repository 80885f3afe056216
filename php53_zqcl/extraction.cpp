// Export of the token's certificates to PEM files for the administration
// pages: the signing certificate, or the chain from the root down.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "jeton.h"
#include "zqCryptoApi.h"

namespace php_zqcl {

namespace {

std::string chemin(const std::string& rep, const std::string& nom) {
  if (rep.empty()) return nom;
  return rep.back() == '/' ? rep + nom : rep + "/" + nom;
}

std::string code(int r) { return std::to_string(r < -4 ? 1 : -r); }

// The DER value through a file of the working directory, saved in PEM by the
// crypto library; the DER file is removed.
bool en_pem(const std::string& der, const std::string& travail, const std::string& sortie) {
  const std::string tmp = chemin(travail, "cert_DER_TS.tmp");
  bool ok;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(der.data(), static_cast<std::streamsize>(der.size()));
    out.close();
    ok = static_cast<bool>(out);
  }
  if (ok) {
    CryptoParams p{};
    p.CertificatePath = ToStr(tmp.c_str());
    ok = Save_cert_to_PEM(&p, sortie.c_str()) == 1;
    CryptoParamsClear(&p);
  }
  const bool retire = unlink(tmp.c_str()) == 0 || errno == ENOENT;
  return ok && retire;
}

}  // namespace

std::string extrait_certificat_ts(const std::string& sortie, const std::string& travail, const std::string& pin,
                                  const std::string& slot, const std::string& module) {
  std::string der;
  const int r = certificat_jeton(pin, std::strtoul(slot.c_str(), nullptr, 10), module, der);
  if (r != 0) return code(r);
  return en_pem(der, travail, sortie) ? "0" : "1";
}

std::string extrait_racine(const std::string& repertoire, const std::string& travail, const std::string& pin,
                           const std::string& slot, const std::string& module) {
  std::vector<std::string> ders;
  const int r = certificats_jeton(pin, std::strtoul(slot.c_str(), nullptr, 10), module, ders);
  if (r != 0) return code(r);
  struct Noms {
    std::string sujet, emetteur;
    bool lus;
  };
  std::vector<Noms> noms;
  for (const std::string& d : ders) {
    Noms n;
    n.lus = noms_communs(d, n.sujet, n.emetteur);
    noms.push_back(n);
  }
  std::size_t courant = ders.size();
  for (std::size_t i = 0; i < ders.size() && courant == ders.size(); ++i)
    if (noms[i].lus && noms[i].sujet == noms[i].emetteur) courant = i;
  if (courant == ders.size()) return "5";
  // Down the chain, each certificate at most once (a loop of names ends).
  std::vector<bool> pris(ders.size(), false);
  for (int numero = 1;; ++numero) {
    pris[courant] = true;
    if (!en_pem(ders[courant], travail, chemin(repertoire, "CERT_CA_" + std::to_string(numero) + ".pem")))
      return "1";
    std::size_t suivant = ders.size();
    for (std::size_t i = 0; i < ders.size() && suivant == ders.size(); ++i)
      if (!pris[i] && noms[i].lus && noms[i].emetteur == noms[courant].sujet && noms[i].sujet != noms[i].emetteur)
        suivant = i;
    if (suivant == ders.size()) return "0";
    courant = suivant;
  }
}

}  // namespace php_zqcl

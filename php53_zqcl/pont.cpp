// The bridge over the crypto library's certificate bank.
#include "pont.h"

#include <memory>

#include "zqCryptoLib.h"
#include "zqclCertificateBank.h"

using namespace zqcl;

namespace php_zqcl {

namespace {

// One bank per thread: a threaded PHP server runs each request in its own
// thread, and the request's end closes it.
thread_local std::unique_ptr<zqclCertificateBank> t_banque;

// A null pointer becomes an empty string, and the length is taken from the object so that a zero
// byte inside does not cut the text.
std::string texte(const zqString& s) { return s.ToCharPtr() ? std::string(s.ToCharPtr(), s.Length()) : std::string(); }
// Building a std::string from a null pointer is undefined, so null is turned into an empty text
// here for all callers.
std::string texte(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

// Called at the end of each request under the extension's lock; with no bank open there is nothing
// to do.
void reset_requete() {
  if (t_banque) {
    // The error text is process-wide in the library: what this request left
    // is not shown to the next one.
    t_banque->GetError();
    t_banque.reset();
  }
}

bool banque_ouverte() { return t_banque != nullptr; }

int ouvre_banque(const std::string& repertoire) {
  // The previous bank is destroyed before the new one is built, so two never exist together in a
  // thread.
  t_banque.reset();
  t_banque = std::make_unique<zqclCertificateBank>();
  // An empty directory leaves the new bank with the path it was constructed with.
  if (!repertoire.empty()) t_banque->set_CertificateBankPath(repertoire.c_str());
  return 1;
}

void ferme_banque() { t_banque.reset(); }

std::string chemin_banque() {
  if (!t_banque) return "";
  const char* c = t_banque->get_CertificateBankPath();
  // A missing path is reported as this text, while the empty string means that no bank is open.
  return c ? std::string(c) : std::string("CertificateBankPath is NULL");
}

std::string erreur() {
  if (!t_banque) return "Certificate bank not opened.";
  return texte(t_banque->GetError());
}

// The empty string stands for both no open bank and a file that does not load; erreur tells the
// two apart.
std::string stocke_certificat(const std::string& fichier) {
  if (!t_banque) return "";
  zqclCertificate c;
  if (!c.Load(fichier.c_str(), enum_dsUndefined)) return "";
  return texte(t_banque->StoreCertificate(&c, false));
}

std::string stocke_cle(const std::string& fichier, const std::string& id_certificat, const std::string& mdp_fichier,
                       const std::string& mdp_stocke) {
  if (!t_banque) return "";
  zqclKey k;
  // The first password opens the key file; the second goes to the bank with the key, under the
  // certificate's identifier.
  if (!k.Load(fichier.c_str(), enum_dsUndefined, enum_ktPrivate, mdp_fichier.c_str())) return "";
  return texte(t_banque->StoreKey(&k, id_certificat.c_str(), mdp_stocke.c_str()));
}

std::string stocke_crl(const std::string& fichier) {
  if (!t_banque) return "";
  zqclCertificateRevocationList l;
  if (!l.Load(fichier.c_str(), enum_dsUndefined)) return "";
  return texte(t_banque->StoreUpdateCertificateRevocationList(&l));
}

// The bank is tested first in each of these removals, so calling one without an open bank gives 0
// and not a null access.
int retire_certificat(const std::string& id) { return t_banque && t_banque->RemoveCertificate(id.c_str()) ? 1 : 0; }
int retire_cle(const std::string& id) { return t_banque && t_banque->RemoveKey(id.c_str()) ? 1 : 0; }
int retire_crl(const std::string& id) {
  return t_banque && t_banque->RemoveCertificateRevocationList(id.c_str()) ? 1 : 0;
}

bool infos_certificat(const std::string& id, InfosCertificat& i) {
  zqclCertificate c;
  // The structure is filled after this test, so false leaves the caller's i unchanged.
  if (!t_banque || !t_banque->GetCertificate(id.c_str(), c)) return false;
  i.nom = texte(c.get_Name());
  i.aki = texte(c.get_AuthorityKeyId());
  i.debut = texte(c.get_StartDate());
  i.fin = texte(c.get_EndDate());
  i.emetteur = texte(c.get_IssuerName());
  i.usages = c.get_Purposes();
  i.serie = texte(c.get_Serial());
  i.ski = texte(c.get_SubjectKeyId());
  return true;
}

bool infos_crl(const std::string& id, InfosCrl& i) {
  zqclCertificateRevocationList l;
  if (!t_banque || !t_banque->GetCertificateRevocationList(id.c_str(), l)) return false;
  i.debut = texte(l.get_StartDate());
  i.fin = texte(l.get_EndDate());
  i.emetteur = texte(l.get_IssuerName());
  return true;
}

// The tests run from the cheapest to the fullest and the first failure decides: -1 no bank, -2
// unknown certificate, -3 out of date, -4 revoked, -5 refused for another reason.
int verifie_certificat(const std::string& id, const std::string& crls) {
  if (!t_banque) return -1;
  zqclCertificate c;
  if (!t_banque->GetCertificate(id.c_str(), c)) return -2;
  if (c.IsOutDate()) return -3;
  // Each identifier ends with a semicolon: "A;B;" gives A, then B. An empty one, as in "A;;B;", is
  // skipped.
  for (std::size_t debut = 0, fin; (fin = crls.find(';', debut)) != std::string::npos; debut = fin + 1) {
    const std::string id_crl = crls.substr(debut, fin - debut);
    zqclCertificateRevocationList l;
    // A list counts only for the certificates of its issuer, and only when
    // that issuer signed it.
    if (!id_crl.empty() && t_banque->GetCertificateRevocationList(id_crl.c_str(), l) &&
        t_banque->VerifyRevocationList(&l) && l.IsCertificateRevoked(&c))
      return -4;
  }
  int code = 0;
  // The bank's own check comes last. Code 23 is answered with the same -4 as a hit in the lists
  // above, and any other refusal with -5.
  if (t_banque->CheckCertificate(id.c_str(), false, &code) == enum_csValid) return 0;
  return code == 23 ? -4 : -5;
}

}  // namespace php_zqcl

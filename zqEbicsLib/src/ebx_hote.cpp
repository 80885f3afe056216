// The Ormel host runtime's native-library protocol: a table of 26 wrappers
// that turn blank-padded fields and big-endian integers into the library's
// arguments and back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zqEbicsLib.h"

namespace {

// One call's descriptors.
struct Appel {
  const unsigned char* sortes;
  void* const* args;
  const int* longueurs;

  int longueur(int i) const { return std::max(0, longueurs[i]); }
  // A text field, trailing blanks dropped.
  std::string texte(int i) const {
    std::string t(static_cast<const char*>(args[i]), static_cast<std::size_t>(longueur(i)));
    const std::size_t fin = t.find_last_not_of(' ');
    t.resize(fin == std::string::npos ? 0 : fin + 1);
    return t;
  }
  // A binary field taken as it is, at the length the integer gives (never
  // more than the field).
  std::string octets(int i, int n) const {
    const int l = std::clamp(n, 0, longueur(i));
    return std::string(static_cast<const char*>(args[i]), static_cast<std::size_t>(l));
  }
  std::int32_t entier(int i) const {
    const auto* b = static_cast<const unsigned char*>(args[i]);
    switch (sortes[i]) {
      case 0: return static_cast<std::int8_t>(b[0]);
      case 1: return static_cast<std::int16_t>((b[0] << 8) | b[1]);
      default: return static_cast<std::int32_t>((std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                                                (std::uint32_t(b[2]) << 8) | b[3]);
    }
  }
  // A result field: blanks over its length, then the text cut to it.
  void sortie(int i, const char* t) const {
    char* f = static_cast<char*>(args[i]);
    const std::size_t l = static_cast<std::size_t>(longueur(i));
    std::memset(f, ' ', l);
    std::memcpy(f, t, std::min(l, std::strlen(t)));
  }
  void sortie_octets(int i, const char* t, std::size_t n) const {
    std::memcpy(args[i], t, std::min(n, static_cast<std::size_t>(longueur(i))));
  }
  void sortie_entier(int i, std::uint32_t v) const {
    auto* b = static_cast<unsigned char*>(args[i]);
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
  }
};

// The working buffer of an out field: the order functions write up to 47
// characters of error text whatever the field's length.
std::vector<char> tampon(const Appel& a, int i, int au_moins = 256) {
  return std::vector<char>(static_cast<std::size_t>(std::max(a.longueur(i) + 1, au_moins)), '\0');
}

// An integer size argument bounded by its field.
int taille_bornee(const Appel& a, int champ, int taille) { return std::clamp(taille, 0, a.longueur(champ) + 1); }

// Absent texts (empty fields) stay empty: the library then checks them.
#define T(i) a.texte(i).c_str()

int f_init(const Appel& a) {
  auto err = tampon(a, 1);
  const std::string conf = a.texte(0);
  const int r = Init_Ebics(conf.c_str(), err.data());
  a.sortie(1, err.data());
  return r;
}
template <int (*F)(char*)>
int f_err(const Appel& a) {
  auto err = tampon(a, 0);
  const int r = F(err.data());
  a.sortie(0, err.data());
  return r;
}
int f_hpd(const Appel& a) {
  auto err = tampon(a, 1);
  const std::string f = a.texte(0);
  const int r = envoi_HPD(f.c_str(), err.data());
  a.sortie(1, err.data());
  return r;
}
// Token arguments: an empty module means no token, whose PIN and key are
// then absent.
const char* ou_nul(const std::string& module, const std::string& v) { return module.empty() ? nullptr : v.c_str(); }
int f_pub(const Appel& a) {
  const std::string c = a.texte(0), m = a.texte(1), p = a.texte(2), k = a.texte(3);
  return EBXSendPUB(c.c_str(), m.c_str(), ou_nul(m, p), ou_nul(m, k));
}
int f_hca(const Appel& a) {
  const std::string c1 = a.texte(0), c2 = a.texte(1), m = a.texte(2), p = a.texte(3), k = a.texte(4);
  return EBXSendHCA(c1.c_str(), c2.c_str(), m.c_str(), ou_nul(m, p), ou_nul(m, k));
}
int f_hcs(const Appel& a) {
  const std::string c1 = a.texte(0), c2 = a.texte(1), c3 = a.texte(2), m = a.texte(3), p = a.texte(4),
                    k = a.texte(5);
  return EBXSendHCS(c1.c_str(), c2.c_str(), c3.c_str(), m.c_str(), ou_nul(m, p), ou_nul(m, k));
}
int f_ful(const Appel& a) {
  auto err = tampon(a, 4);
  const std::string f = a.texte(0), fmt = a.texte(1), pays = a.texte(2);
  const int r = envoi_FUL(f.c_str(), fmt.c_str(), pays.c_str(), a.entier(3), err.data());
  a.sortie(4, err.data());
  return r;
}
int f_fdl(const Appel& a) {
  auto err = tampon(a, 6);
  const std::string f = a.texte(0), fmt = a.texte(1), pays = a.texte(2), d = a.texte(3), fin = a.texte(4);
  const int r = envoi_FDL(f.c_str(), fmt.c_str(), pays.c_str(), d.c_str(), fin.c_str(), a.entier(5), err.data());
  a.sortie(6, err.data());
  return r;
}
int f_hev(const Appel& a) {
  auto version = tampon(a, 0), err = tampon(a, 1);
  const int r = envoi_HEV(version.data(), err.data());
  a.sortie(0, version.data());
  a.sortie(1, err.data());
  return r;
}
int f_spr(const Appel& a) {
  const std::string m = a.texte(0), p = a.texte(1), k = a.texte(2);
  return EBXSendSPR(m.c_str(), p.c_str(), k.c_str());
}
int f_lettre(const Appel& a) {
  auto err = tampon(a, 3);
  const std::string b = a.texte(1), f = a.texte(2);
  const int r = make_imprim_certif(a.entier(0), b.c_str(), f.c_str(), err.data());
  a.sortie(3, err.data());
  return r;
}
int f_certif(const Appel& a) {
  const std::string m = a.texte(0), n = a.texte(1), f = a.texte(2);
  return EBXCertificateToFile(m.c_str(), n.c_str(), f.c_str());
}
int f_signature_ts(const Appel& a) {
  auto err = tampon(a, 3);
  const std::string p = a.texte(1), f = a.texte(2);
  const int r = creer_signature_TS(a.entier(0), p.c_str(), f.c_str(), err.data());
  a.sortie(3, err.data());
  return r;
}
int f_absente(const Appel&) { return -1; }
int f_erreur(const Appel&) { return EBXGetLastError(); }
int f_erreur_ebics(const Appel& a) {
  unsigned long b = 0, t = 0;
  const int n = taille_bornee(a, 2, a.entier(3));
  std::vector<char> rapport(static_cast<std::size_t>(n) + 1, '\0');
  const int r = EBXGetLastEBICSError(&b, &t, rapport.data(), n);
  a.sortie_entier(0, static_cast<std::uint32_t>(b));
  a.sortie_entier(1, static_cast<std::uint32_t>(t));
  a.sortie(2, rapport.data());
  return r;
}
int f_enum_init(const Appel& a) {
  const std::string m = a.texte(0);
  return EBXEnumCertifInit(m.c_str());
}
int f_enum_next(const Appel& a) {
  const int n1 = taille_bornee(a, 0, a.entier(1)), n2 = taille_bornee(a, 2, a.entier(3));
  std::vector<char> cle(static_cast<std::size_t>(n1) + 1, '\0'), nom(static_cast<std::size_t>(n2) + 1, '\0');
  const int r = EBXEnumCertifNext(cle.data(), n1, nom.data(), n2);
  if (r == 0) {
    a.sortie(0, cle.data());
    a.sortie(2, nom.data());
  }
  return r;
}
int f_enum_done(const Appel&) { return EBXEnumCertifDone(); }
int f_sign(const Appel& a) {
  const std::string m = a.texte(0), p = a.texte(1), k = a.texte(2);
  const std::string d = a.octets(3, a.entier(4));
  const int n = std::clamp(a.entier(6), 0, a.longueur(5));
  std::vector<char> sig(static_cast<std::size_t>(std::max(n, 1)), '\0');
  const int r = EBXSign(m.c_str(), p.c_str(), k.c_str(), d.data(), static_cast<int>(d.size()), sig.data(), n);
  if (r == 0) a.sortie_octets(5, sig.data(), static_cast<std::size_t>(n));
  return r;
}
int f_sign_bin_ful(const Appel& a) {
  const std::string f = a.texte(0), fmt = a.texte(1), pays = a.texte(2), p1 = a.texte(4), u1 = a.texte(5);
  const std::string s1 = a.octets(6, a.entier(7));
  const std::string p2 = a.texte(8), u2 = a.texte(9);
  const std::string s2 = a.octets(10, a.entier(11));
  const bool deux = !p2.empty();
  return EBXSendSignBinFUL(f.c_str(), fmt.c_str(), pays.c_str(), a.entier(3), p1.c_str(), u1.c_str(), s1.data(),
                           static_cast<int>(s1.size()), deux ? p2.c_str() : nullptr, deux ? u2.c_str() : nullptr,
                           deux ? s2.data() : nullptr, deux ? static_cast<int>(s2.size()) : 0);
}
int f_http(const Appel&) { return EBXGetLastHTTPStatus(); }
int f_ful_id(const Appel& a) {
  const int n = taille_bornee(a, 0, a.entier(1));
  std::vector<char> id(static_cast<std::size_t>(n) + 1, '\0');
  const int r = EBXGetLastFULOrderID(id.data(), n);
  if (r == 0) a.sortie(0, id.data());
  return r;
}

#undef T

using Enveloppe = int (*)(const Appel&);

struct Table {
  void (*premier)() = [] {};
  void (*fin)() = nullptr;
  int reserve = 0;
  int nombre = 26;
  Enveloppe f[26] = {f_init,         f_err<envoi_INI>, f_err<envoi_HIA>, f_err<envoi_HPB>, f_hpd,
                     f_pub,          f_hca,            f_hcs,            f_ful,            f_fdl,
                     f_hev,          f_spr,            f_lettre,         f_certif,         f_signature_ts,
                     f_absente,      f_absente,        f_erreur,         f_erreur_ebics,   f_enum_init,
                     f_enum_next,    f_enum_done,      f_sign,           f_sign_bin_ful,   f_http,
                     f_ful_id};
};

Table*& table() {
  static Table* t = nullptr;
  return t;
}

}  // namespace

ZQEBICS_API int LdfOrmInitialise(int* version) {
  if (version) *version = 5;
  static Table t;
  table() = &t;
  return 0;
}

ZQEBICS_API int LdfOrmExecute(int numero, int, const unsigned char* sortes, void* const* arguments,
                              const int* longueurs) {
  Table* t = table();
  if (!t) return 139;
  if (numero < 0 || numero >= t->nombre) return 138;
  const Appel a{sortes, arguments, longueurs};
  return static_cast<std::int16_t>(t->f[numero](a));
}

ZQEBICS_API int LdfOrmTerminate() {
  if (table() && table()->fin) table()->fin();
  return 0;
}

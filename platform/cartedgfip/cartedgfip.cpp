// Stand-in smart-card library for AUTACK signatures. Every call is appended
// to the journal named by CARTEDGFIP_JOURNAL (the code itself never is).
//   CARTEDGFIP_CODE    the card holder's code the card accepts ("1234")
//   CARTEDGFIP_STATUT  status returned by CERTIF_AUTACK (0)
// CERTIF_AUTACK writes a small AUTACK group naming the sender and the
// [DATA0040] values of "secudgi.ini" read beside this library.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void journal(const std::string& ligne) {
  const char* chemin = std::getenv("CARTEDGFIP_JOURNAL");
  if (!chemin) return;
  std::ofstream f(chemin, std::ios::app);
  f << ligne << "\n";
}

std::string env(const char* nom, const char* defaut) {
  const char* v = std::getenv(nom);
  return v ? v : defaut;
}

std::string valeur_ini(const std::string& fichier, const std::string& section, const std::string& cle) {
  std::ifstream f(fichier);
  std::string l;
  bool dedans = false;
  while (std::getline(f, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty() && l[0] == '[') {
      dedans = l == "[" + section + "]";
      continue;
    }
    if (dedans && l.compare(0, cle.size() + 1, cle + "=") == 0) return l.substr(cle.size() + 1);
  }
  return "";
}

std::string ini_voisin() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&valeur_ini), &info) || !info.dli_fname) return "secudgi.ini";
  std::string p = info.dli_fname;
  const auto barre = p.rfind('/');
  return (barre == std::string::npos ? std::string() : p.substr(0, barre + 1)) + "secudgi.ini";
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int RAZ() {
  journal("RAZ");
  return 0;
}
__attribute__((visibility("default"))) int D_INTRO(int* numero, unsigned char* octet) {
  journal("D_INTRO");
  if (numero) *numero = 1;
  if (octet) *octet = 0;
  return 0;
}
__attribute__((visibility("default"))) int V_CODE(const char* code, unsigned char* octet) {
  const bool bon = code && env("CARTEDGFIP_CODE", "1234") == code;
  journal(bon ? "V_CODE accepte" : "V_CODE refuse");
  if (octet) *octet = 0;
  return bon ? 0 : 4;
}
__attribute__((visibility("default"))) int D_RET() {
  journal("D_RET");
  return 0;
}
__attribute__((visibility("default"))) int CERTIF_AUTACK(int un, int test, int nature, const char* deux,
                                                         const char* emetteur, const char* groupe,
                                                         const char* autack) {
  const std::string ini = ini_voisin();
  const std::string d0 = valeur_ini(ini, "DATA0040", "0"), d1 = valeur_ini(ini, "DATA0040", "1");
  std::ostringstream l;
  l << "CERTIF_AUTACK " << un << " " << test << " " << nature << " " << deux << " " << emetteur << " 0=" << d0
    << " 1=" << d1;
  journal(l.str());
  const int statut = std::atoi(env("CARTEDGFIP_STATUT", "0").c_str());
  if (statut != 0) return statut;
  std::ifstream g(groupe, std::ios::binary);
  if (!g) return 70;
  std::ofstream a(autack, std::ios::binary | std::ios::trunc);
  a << "UNG+AUTACK+" << emetteur << ":ZZ1+CARTE+000101:0000+2+UN+4:1:" << d0 << "'UNH+00001+AUTACK:4:1:UN:" << d1
    << "'UST+1'UNT+3+00001'UNE+1+2'";
  return a ? 0 : 70;
}
// Resolved by the module, not called.
__attribute__((visibility("default"))) int V_PRES() { return 0; }
__attribute__((visibility("default"))) int L_ACCR() { return 0; }
__attribute__((visibility("default"))) int CERTIF() { return 0; }
__attribute__((visibility("default"))) int V_CERTIF_AUTACK() { return 0; }
__attribute__((visibility("default"))) int TEST_CARTE() { return 0; }
__attribute__((visibility("default"))) int L_ZLIBRE() { return 0; }
}

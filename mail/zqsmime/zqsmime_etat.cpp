// Module state of the S/MIME library, its settings and shared helpers.
#include <cstring>

#include "expreg.h"
#include "mailcommun.h"
#include "tcp.h"
#include "trace.h"
#include "zqsmime_interne.h"

EtatZqsmime& zqsmime_etat() {
  static EtatZqsmime e;
  return e;
}

void zqsmime_texte(char* out, const std::string& texte) { MAILCOM_copie(out, ZQSMIME_TAILLE_TEXTE, texte); }

void zqsmime_texte(char* out, const std::string& texte, std::size_t n) {
  MAILCOM_copie(out, std::min<std::size_t>(n + 1, ZQSMIME_TAILLE_TEXTE), texte);
}

int zqsmime_erreur(char* out, int code, const std::string& texte) {
  zqsmime_texte(out, texte);
  return code;
}

int zqsmime_cherche(const char* motif, const std::string& sujet, std::size_t limite, const char* groupe,
                    std::string* valeur) {
  if (valeur != nullptr) valeur->clear();
  if (REG_compil(ZQSMIME_SLOT_REGEX, motif, 0) != 0) return -1;
  const int n = static_cast<int>(std::min(sujet.size(), limite));
  if (REG_exec(ZQSMIME_SLOT_REGEX, ZQSMIME_SLOT_REGEX, sujet.data(), n, 0) < 0) {
    std::string t;
    return REG_erreur(t) == REG_ERR_NORESULTAT ? 1 : -2;
  }
  if (groupe != nullptr && valeur != nullptr) REG_valeur(ZQSMIME_SLOT_REGEX, groupe, *valeur);
  return 0;
}

std::string zqsmime_chaine(const Str& s) {
  return s.data != nullptr && s.len > 0 ? std::string(s.data, static_cast<std::size_t>(s.len)) : std::string();
}

void zqsmime_pose(Str& champ, const std::string& valeur) {
  StrClear(&champ);
  if (!valeur.empty()) champ = ToStr(valeur.c_str());
}

extern "C" {

int ZQSMIME_fixe_tls(const char* autorites, const char* rep_autorites, int verification) {
  StrClear(&param_ssl.autorites);
  StrClear(&param_ssl.rep_autorites);
  param_ssl.autorites = ToStr(autorites);
  param_ssl.rep_autorites = ToStr(rep_autorites);
  param_ssl.verification = verification == 0 ? 0 : 1;
  return 0;
}

int ZQSMIME_fixe_trace(const char* fichier) {
  TRACE_ouvre(fichier);
  return 0;
}
}

// The exports of the front-end driver: the scenario file, the command
// exchange and the report the front end wrote.
#include "zqpesitfrontal.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fichier.h"
#include "frontal_interne.h"
#include "horodate.h"

#define E_AIGU "\xE9"

namespace {

struct Chemins {
  std::string base, scenario, rapport;
};

Chemins& chemins() {
  static Chemins c;
  return c;
}

std::string texte(const char* s) { return s != nullptr ? s : ""; }

int echec(char* libelle, int code, const std::string& message) {
  if (libelle != nullptr) std::snprintf(libelle, ZQPESF_TAILLE_LIBELLE, "%s", message.c_str());
  return code;
}

int echec(char* libelle, int code, const std::string& message, const std::string& chemin) {
  return echec(libelle, code, message + " - " + chemin);
}

}  // namespace

// The report's result lines; 0, or a code with the libelle.
int pesf_lit_rapport(const std::string& chemin, bool plusieurs, char* resultat, char* noms,
                char* libelle) {
  std::ifstream f(chemin, std::ios::binary);
  if (!f) return echec(libelle, 33, "Fichier compte-rendu non trouv" E_AIGU, chemin);
  const std::string structure = "Erreur de structure compte-rendu : ligne ";
  auto ligne = [&f](std::string& l) {
    if (!std::getline(f, l)) return false;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return l.size() >= 80;
  };
  std::string l;
  if (!ligne(l)) return echec(libelle, 34, structure + "01", chemin);
  if (!ligne(l)) return echec(libelle, 35, structure + "02", chemin);
  if (l.compare(0, 3, "02-") == 0 && !ligne(l)) return echec(libelle, 36, structure + "03", chemin);
  size_t nb_noms = 0;
  bool vu = false;
  while (true) {
    if (l.compare(0, 3, "03-") != 0) {
      if (vu) return 0;
      return echec(libelle, 37, structure + "03", chemin);
    }
    vu = true;
    const std::string code = l.substr(3, 4);
    const std::string message = l.substr(18, 60);
    if (code.find_first_not_of("0123456789") != std::string::npos)
      return echec(libelle, 38, structure + "03 nok", chemin);
    const int rc = std::atoi(code.c_str());
    if (rc != 0) {
      std::string m = message;
      m.erase(m.find_last_not_of(' ') + 1);
      return echec(libelle, rc, "Erreur Pesit - " + m);
    }
    const bool rec = message.compare(0, 3, "Rec") == 0;
    if (!rec && message.compare(0, 3, "Emi") != 0)
      return echec(libelle, 38, structure + "03 nok", chemin);
    if (resultat != nullptr) {
      std::memcpy(resultat, l.data() + 39, 9);
      resultat[9] = '\0';
    }
    if (!rec || !plusieurs) return 0;
    // The caller's list holds ZQPESF_NB_NOMS_MAX names.
    if (nb_noms == ZQPESF_NB_NOMS_MAX) return echec(libelle, 38, structure + "03 nok", chemin);
    if (noms != nullptr) {
      std::memcpy(noms + 8 * nb_noms, l.data() + 22, 8);
      noms[8 * (nb_noms + 1)] = '\0';
    }
    ++nb_noms;
    if (!ligne(l)) return echec(libelle, 36, structure + "03", chemin);
  }
}

extern "C" {

char* ZQPESF_version(char* version) {
  if (version != nullptr) std::memcpy(version, "1.0", 4);
  return version;
}

int ZQPESF_init(const char*, int, const char* base) {
  chemins().base = texte(base);
  chemins().scenario = texte(base) + ".scn";
  chemins().rapport = texte(base) + ".log";
  return 0;
}

int ZQPESF_transfert(const char* fichier_parametres, const char* numtel, const char* numx25,
                     const char* donx25, const char* iddem, const char* idserv,
                     const char* logon1, const char* logon2, const char* typsit,
                     const char* tailmx, const char* ident, const char* texte_libre,
                     const char* sens, const char* plusieurs, const char* ficdat,
                     const char* idfic, const char* lgart, const char* tailfic, const char* comp,
                     const char* transc, const char* typdon, const char* separat, char* resultat,
                     char* noms_recus, char* libelle) {
  if (libelle != nullptr) libelle[0] = '\0';
  if (resultat != nullptr) resultat[0] = '\0';
  if (noms_recus != nullptr) noms_recus[0] = '\0';
  const Chemins& c = chemins();
  pesf_donnees_envoi() = {texte(sens) == "E" ? texte(ficdat) : std::string(), false};
  // The parameters are read now for the names the front end will see; a
  // fault in them is reported at the exchange, after the scenario.
  ReglagesFrontal reglages;
  const int code_parametres = pesf_lit_parametres(texte(fichier_parametres), reglages);
  const bool plusieurs_fichiers = texte(sens) == "R" && texte(plusieurs) == "O";
  const std::vector<std::pair<const char*, std::string>> lignes_avant = {
      {"FICLOG", pesf_nom_frontal(reglages.disque, c.rapport)},
      {"SIGNAL", "N"},
      {"NBRETRY", "1"},
      {"NUMTEL", texte(numtel)},
      {"NUMX25", texte(numx25)},
      {"DONX25", texte(donx25)},
      {"IDDEM", texte(iddem)},
      {"IDSERV", texte(idserv)},
      {"LOGON1", texte(logon1)},
      {"LOGON2", texte(logon2)},
      {"TYPSIT", texte(typsit)},
      {"TAILMX", texte(tailmx)},
      {"IDENT", texte(ident)}};
  const std::vector<std::pair<const char*, std::string>> lignes_apres = {
      {"SENS", texte(sens)},
      {"FICDAT", plusieurs_fichiers ? "********" : pesf_nom_frontal(reglages.disque, texte(ficdat))},
      {"IDFIC", texte(idfic)},
      {"LGART", texte(lgart)},
      {"TAILFIC", texte(tailfic)},
      {"COMP", texte(comp)},
      {"TRANSC", texte(transc)},
      {"TYPDON", texte(typdon)},
      {"MODDIS", "O"},
      {"SEPARAT", texte(separat)}};

  FILE* f = std::fopen(c.scenario.c_str(), "wb");
  if (f == nullptr)
    return echec(libelle, 31, "Erreur ouverture fichier sc" E_AIGU "nario", c.scenario);
  FIC_supprime(c.rapport.c_str());
  bool ok = true;
  auto ecrit = [&](const char* cle, const std::string& v) {
    if (ok && std::fprintf(f, "[%s=%s]\r\n", cle, v.c_str()) < 0) ok = false;
  };
  for (const auto& [cle, v] : lignes_avant) ecrit(cle, v);
  if (ok && std::fputs(texte(texte_libre).c_str(), f) < 0) ok = false;
  for (const auto& [cle, v] : lignes_apres) ecrit(cle, v);
  if (std::fclose(f) != 0) ok = false;
  if (!ok)
    return echec(libelle, 32, "Erreur " E_AIGU "criture dans fichier sc" E_AIGU "nario", c.scenario);

  TPS_dort_ms(300);
  FIC_supprime("PESREP");
  const std::string commande = "PESITD " + pesf_nom_frontal(reglages.disque, c.scenario);
  // The files of a multi-file reception take names of this call's own.
  if (plusieurs_fichiers)
    pesf_reception() = {c.base + "-",
                        {pesf_nom_frontal(reglages.disque, c.scenario), pesf_nom_frontal(reglages.disque, c.rapport)}};
  const int rc = pesf_echange(texte(fichier_parametres), &reglages, code_parametres, commande);
  pesf_reception() = {};
  if (rc != 0) return echec(libelle, rc, pesf_texte(rc));
  return pesf_lit_rapport(c.rapport, plusieurs_fichiers, resultat, noms_recus, libelle);
}

int ZQPESF_fichier_pris() { return pesf_donnees_envoi().lues ? 1 : 0; }

int ZQPESF_lit_rapport(const char* base, const char* plusieurs, char* resultat, char* noms_recus,
                       char* libelle) {
  if (libelle != nullptr) libelle[0] = '\0';
  if (resultat != nullptr) resultat[0] = '\0';
  if (noms_recus != nullptr) noms_recus[0] = '\0';
  return pesf_lit_rapport(texte(base) + ".log", texte(plusieurs) == "O", resultat, noms_recus, libelle);
}

}  // extern "C"

#include "commande_x400.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "vavivov.h"

namespace {

const char* const MODULE = "commande_x400";

struct Etat {
  session_om* session = nullptr;
  uint32_t variables[CMD_NB_VARIABLES] = {};
  bool erreur = false;
  int code = 0;
  int32_t sequence = 0;
  int fichier = -1;  // open object file
  std::string journal;  // answer file name
  bool resultats = true;
  bool continuer = false;
  long compteur = 1;
  bool affichage = false;
  int delai = 100;
};

// Files the commands write sit in the work directory, which others may
// write to: each is made anew, owner only, never written through a link or
// into a file found at its name.
int cree_fichier(const std::string& nom) {
  ::unlink(nom.c_str());
  return ::open(nom.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::FILE* cree_flux(const std::string& nom) {
  const int fd = cree_fichier(nom);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) ::close(fd);
  return f;
}

Etat& etat() {
  static Etat e;
  return e;
}

om_session* om() { return etat().session->om; }

void erreur(int code = 0) {
  Etat& e = etat();
  e.erreur = true;
  if (code != 0) e.code = code;
}

int32_t decimal(const std::string& t) { return static_cast<int32_t>(std::strtol(t.c_str(), nullptr, 10)); }

// "first,rest" cut at the first comma.
void coupe(const std::string& texte, std::string* premier, std::string* reste) {
  size_t v = texte.find(',');
  *premier = texte.substr(0, v);
  *reste = v == std::string::npos ? std::string() : texte.substr(v + 1);
}

// The variable named by the text's first token (0 none); the rest after.
int variable_de(const std::string& texte, std::string* reste) {
  std::string premier;
  coupe(texte, &premier, reste);
  int var = 0;
  cmd_valeur(premier, &var);
  return var;
}

uint16_t classe_de(const std::string& nom) {
  if (nom == "Opaque") return OM_OPAQUE;
  if (nom == "List") return OM_LISTE;
  return om_classe_par_nom(nom);
}

// Records a result: the error flag, then the object (or, for a failure
// without one, the result lines alone) into the answer file.
void resultat(uint32_t objet, int code_reponse, int code_resultat, bool echec_complet = false) {
  Etat& e = etat();
  if (!e.resultats) {
    if (objet != 0) om_detruit(om(), objet);
    return;
  }
  e.erreur = code_resultat != 0 || echec_complet;
  if (code_resultat != 0) e.code = code_resultat;
  if (objet == 0 && code_resultat == 0) return;
  std::string nom = e.journal;
  if (nom.empty()) {
    char n[64];
    std::snprintf(n, sizeof n, "%sxxx%ld.ini", "", e.compteur++);
    nom = n;
  }
  std::FILE* f = cree_flux(nom);
  if (f == nullptr) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Reponse"), nom.c_str());
  } else {
    om_ecrit_reponse(om(), objet, f, code_reponse, code_resultat);
    if (std::fclose(f) != 0) log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Reponse"), nom.c_str());
  }
  if (objet != 0) om_detruit(om(), objet);
}

void vide_variable(int n) { etat().variables[n] = 0; }

// ---------------------------------------------------------------- handlers

using Gestionnaire = void (*)(int nombre, int var, uint16_t classe, const std::string& texte, bool drapeau,
                              const cmd_liste& attributs);

void c_flat(int, int var, uint16_t, const std::string&, bool, const cmd_liste&) {
  Etat& e = etat();
  uint32_t op = 0;
  int code = om_aplatit(om(), e.variables[var], &op);
  resultat(op, 136, code);
  if (var == 0 && e.variables[0] != 0) {
    om_detruit(om(), e.variables[0]);
    vide_variable(0);
  }
}

void c_coerce(int, int, uint16_t classe, const std::string& texte, bool, const cmd_liste&) {
  std::string reste, r2;
  int a = variable_de(texte, &reste);
  int b = variable_de(reste, &r2);
  if (a == 0 || b == 0) return erreur();
  Etat& e = etat();
  e.variables[b] = om_convertit(om(), e.variables[a], classe);
  if (e.variables[b] == 0) erreur(om_derniere_erreur(om()));
}

void c_ignoreres(int, int, uint16_t, const std::string& texte, bool, const cmd_liste&) {
  if (texte == "On") etat().resultats = true;
  if (texte == "Off") etat().resultats = false;
}

void c_setseq(int, int, uint16_t, const std::string& texte, bool, const cmd_liste&) {
  if (texte.empty()) return erreur();
  etat().sequence = decimal(texte);
}

void c_build(int, int, uint16_t classe, const std::string& texte, bool, const cmd_liste& attributs) {
  std::string reste;
  int n = variable_de(texte, &reste);
  if (n == 0) return erreur();
  // The object's description in a file of unknown layout: refused.
  if (!reste.empty() && reste[0] == '<') {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_RefFichier"), reste.c_str());
    return erreur();
  }
  uint32_t o = 0;
  if (!cmd_construit(classe, &o, attributs)) {
    if (o != 0) om_detruit(om(), o);
    return erreur(om_derniere_erreur(om()) ? om_derniere_erreur(om()) : OM_MAUVAISE_CLASSE);
  }
  etat().variables[n] = o;
}

void c_destroy(int, int var, uint16_t, const std::string&, bool, const cmd_liste&) {
  if (var == 0) return erreur();
  om_detruit(om(), etat().variables[var]);
  vide_variable(var);
}

void c_print(int, int var, uint16_t, const std::string& texte, bool, const cmd_liste&) {
  if (var == 0 || texte.empty()) return erreur();
  std::FILE* f = cree_flux(texte);
  if (f == nullptr) return erreur(OM_RESSOURCE);
  om_ecrit_reponse(om(), etat().variables[var], f, 0, 0);
  if (std::fclose(f) != 0) erreur(OM_RESSOURCE);
}

void c_dup(int, int var, uint16_t, const std::string& texte, bool, const cmd_liste&) {
  std::string reste;
  int b = variable_de(texte, &reste);
  if (var == 0 || b == 0) return erreur();
  Etat& e = etat();
  e.variables[b] = om_copie(om(), e.variables[var]);
  if (e.variables[b] == 0) erreur(om_derniere_erreur(om()));
}

void c_open(int, int, uint16_t, const std::string& texte, bool, const cmd_liste&) {
  Etat& e = etat();
  if (e.fichier >= 0) ::close(e.fichier);
  e.fichier = -1;
  if (texte.empty()) return erreur();
  e.fichier = cree_fichier(texte);
  if (e.fichier < 0) erreur(OM_RESSOURCE);
}

void c_close(int, int, uint16_t, const std::string&, bool, const cmd_liste&) {
  Etat& e = etat();
  if (e.fichier < 0) return erreur();
  ::close(e.fichier);
  e.fichier = -1;
}

void c_save(int, int var, uint16_t classe, const std::string& texte, bool, const cmd_liste& attributs) {
  Etat& e = etat();
  if (e.fichier < 0) return erreur();
  if (var != 0) {
    if (om_sauve(om(), e.variables[var], e.fichier) != 0) erreur(om_derniere_erreur(om()));
    return;
  }
  if (!texte.empty() && texte[0] == '<') {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_RefFichier"), texte.c_str());
    return erreur();
  }
  uint32_t o = 0;
  if (!cmd_construit(classe, &o, attributs)) {
    if (o != 0) om_detruit(om(), o);
    return erreur(om_derniere_erreur(om()));
  }
  if (om_sauve(om(), o, e.fichier) != 0) erreur(om_derniere_erreur(om()));
  om_detruit(om(), o);
}

void c_load(int, int var, uint16_t, const std::string&, bool, const cmd_liste&) {
  Etat& e = etat();
  if (e.fichier < 0 || var == 0) return erreur();
  e.variables[var] = om_charge(om(), e.fichier);
  if (e.variables[var] == 0) erreur(om_derniere_erreur(om()));
}

// A P7 operation of the table: argument class, kind, service (presentation
// context) and operation code, and the answer code.
struct OperationP7 {
  uint16_t classe;
  int genre, service, code, reponse;
};

void operation(const OperationP7& op, int nombre, int var, const std::string& texte, bool drapeau,
               const cmd_liste& attributs, int32_t tache = 0) {
  Etat& e = etat();
  if (nombre <= 0 || nombre >= CMD_NB_VARIABLES || (var == 0 && texte.empty())) return erreur();
  uint32_t argument = var != 0 ? e.variables[var] : 0;
  bool construit = false;
  if (var == 0) {
    if (texte[0] == '<') {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_RefFichier"), texte.c_str());
      return erreur();
    }
    if (!cmd_construit(op.classe, &argument, attributs)) {
      if (argument != 0) om_detruit(om(), argument);
      return erreur(om_derniere_erreur(om()) ? om_derniere_erreur(om()) : OM_MAUVAISE_CLASSE);
    }
    e.variables[0] = argument;
    construit = true;
  }
  uint32_t res = 0;
  int type = 0;
  int code = p7_operation(e.session, e.variables[nombre], 1, argument, drapeau ? &res : nullptr, &type, &tache,
                          op.classe, op.genre, op.service, op.code, 0);
  if (construit) {
    om_detruit(om(), argument);
    vide_variable(0);
  }
  resultat(res, op.reponse, code);
}

void c_p7bind(int n, int var, uint16_t, const std::string& t, bool d, const cmd_liste& a) {
  operation({0x0508, P7_OP_LIAISON, 9, 0, 67}, n, var, t, d, a);
}
void c_p7delete(int n, int var, uint16_t, const std::string& t, bool d, const cmd_liste& a) {
  operation({0x0503, P7_OP_INVOQUE, 5, 23, 71}, n, var, t, d, a);
}
void c_p7list(int n, int var, uint16_t, const std::string& t, bool d, const cmd_liste& a) {
  operation({0x0506, P7_OP_INVOQUE, 5, 21, 73}, n, var, t, d, a);
}
void c_p7fetch(int n, int var, uint16_t, const std::string& t, bool d, const cmd_liste& a) {
  operation({0x0504, P7_OP_INVOQUE, 5, 22, 77}, n, var, t, d, a);
}
void c_p7submit(int n, int var, uint16_t, const std::string& t, bool d, const cmd_liste& a) {
  operation({0x040C, P7_OP_INVOQUE, 3, 3, 75}, n, var, t, d, a);
}
void c_p7regms(int n, int var, uint16_t, const std::string& t, bool d, const cmd_liste& a) {
  operation({0x050E, P7_OP_INVOQUE, 5, 24, 79}, n, var, t, d, a);
}
void c_p7canceldef(int n, int var, uint16_t classe, const std::string& t, bool d, const cmd_liste& a) {
  std::string argument = t;
  size_t v = t.find(',');
  if (v != std::string::npos) {
    int x = 0;
    cmd_valeur(t.substr(v + 1), &x);
    var = x;
    argument = t.substr(0, v);
  }
  (void)classe;
  operation({0x041B, P7_OP_INVOQUE, 3, 7, 126}, n, var, argument, d, a);
}
void c_p7alert(int n, int var, uint16_t, const std::string& t, bool, const cmd_liste& a) {
  std::string argument, job;
  coupe(t, &argument, &job);
  operation({OM_OPAQUE, P7_OP_RESULTAT, 5, 25, 114}, n, var, argument, false, a, decimal(job));
}

void c_p7unbind(int nombre, int, uint16_t, const std::string&, bool, const cmd_liste&) {
  Etat& e = etat();
  if (nombre <= 0 || nombre >= CMD_NB_VARIABLES) return erreur();
  uint32_t res = 0;
  int32_t tache = 0;
  int code = p7_libere(e.session, e.variables[nombre], &res, &tache, 0);
  resultat(res, 69, code);
}

void c_receive(int nombre, int, uint16_t, const std::string&, bool, const cmd_liste&) {
  Etat& e = etat();
  if (nombre <= 0 || nombre >= CMD_NB_VARIABLES) return erreur();
  uint32_t res = 0;
  int type = 0;
  int32_t tache = 0;
  int code = p7_recoit(e.session, e.variables[nombre], &type, &res, &tache);
  e.variables[0] = res;
  resultat(res, 62, code, type == P7_RES_ERREUR_LIAISON);
  vide_variable(0);
}

void c_log(int, int, uint16_t, const std::string& texte, bool, const cmd_liste&) {
  Etat& e = etat();
  if (texte.empty()) {
    e.journal.clear();
    return;
  }
  int fd = cree_fichier(texte);
  if (fd < 0) return;
  ::close(fd);
  ::unlink(texte.c_str());
  e.journal = texte;
}

void c_display(int, int, uint16_t, const std::string& texte, bool, const cmd_liste&) {
  if (texte == "On") etat().affichage = true;
  if (texte == "Off") etat().affichage = false;
}

void c_error(int, int, uint16_t, const std::string& texte, bool, const cmd_liste&) {
  if (texte == "Off") etat().continuer = true;
  if (texte == "On") etat().continuer = false;
}

void c_rien(int, int, uint16_t, const std::string&, bool, const cmd_liste&) {}

struct Commande {
  const char* nom;
  int classe;
  Gestionnaire gestionnaire;
};

const Commande TableCommandes[] = {
    {"Flat", 1, c_flat},         {"Coerce", 1, c_coerce},       {"IgnoreRes", 0, c_ignoreres},
    {"SetSeq", 0, c_setseq},     {"Build", 1, c_build},         {"Destroy", 1, c_destroy},
    {"Print", 1, c_print},       {"Dup", 1, c_dup},             {"Open", 0, c_open},
    {"Close", 0, c_close},       {"Save", 1, c_save},           {"Load", 1, c_load},
    {"P7Bind", 1, c_p7bind},     {"P7UnBind", 0, c_p7unbind},   {"P7Alert", 1, c_p7alert},
    {"P7Delete", 1, c_p7delete}, {"P7CancelDef", 1, c_p7canceldef}, {"P7List", 1, c_p7list},
    {"P7Fetch", 1, c_p7fetch},   {"P7Submit", 1, c_p7submit},   {"P7RegMS", 1, c_p7regms},
    {"Pause", 0, c_rien},        {"Loop", 0, nullptr},          {"Log", 0, c_log},
    {"Display", 0, c_display},   {"Error", 0, c_error},         {"Receive", 0, c_receive},
    {"DAPBind", 1, c_rien},      {"DAPUnbind", 0, c_rien},      {"DAPRead", 1, c_rien},
    {"DAPList", 1, c_rien},      {"DAPSearch", 1, c_rien},      {"DAPModifyEntry", 1, c_rien},
};
static_assert(sizeof(TableCommandes) / sizeof(TableCommandes[0]) == 33);

// ---------------------------------------------------------------- building

bool construit_noeuds(uint16_t classe, uint32_t objet, const cmd_liste& attributs, bool* echec_construction);

// One value of an attribute; false when the build must stop (set or add
// failed, sub-build failed).
bool pose_valeur(uint16_t classe, uint32_t objet, int index, int code, bool multiple, const std::string& jeton,
                 const cmd_noeud& noeud, bool* echec_construction) {
  om_session* s = om();
  Etat& e = etat();
  int var = 0;
  bool fichier = false;
  std::string v = cmd_valeur(jeton, &var, &fichier);
  int r = 0;
  const bool texte = code == -5 || (code >= -17 && code <= -10) || code == -21 || (code >= -28 && code <= -25);
  if (texte || code == -24 || code == -23) {
    std::string octets = texte ? v : cmd_hexa(v);
    if (fichier) {
      if (multiple) return true;  // refused
      r = om_depuis_fichier(s, classe, index, objet, true, v);
    } else {
      r = multiple ? om_ajoute(s, classe, index, objet, octets) : om_ecrit(s, classe, index, objet, octets);
    }
  } else if (code == -20) {
    if (fichier) return true;
    r = multiple ? om_ajoute(s, classe, index, objet, cmd_hexa(v)) : om_ecrit(s, classe, index, objet, cmd_hexa(v));
  } else if (code == -18 || code == -7 || code == -4 || code == -3 || code == -2 || code == -1) {
    if (fichier) return true;
    r = multiple ? om_ajoute(s, classe, index, objet, decimal(v)) : om_ecrit(s, classe, index, objet, decimal(v));
  } else if (code == -6) {
    if (multiple || fichier) return true;
    uint32_t bits = 0;
    size_t debut = 0;
    for (;;) {
      size_t fin = v.find(',', debut);
      std::string item = v.substr(debut, fin == std::string::npos ? std::string::npos : fin - debut);
      int32_t n = decimal(item);
      if (!item.empty() && n >= 0 && n < 32) bits |= 0x80000000u >> n;
      if (fin == std::string::npos) break;
      debut = fin + 1;
    }
    r = om_ecrit(s, classe, index, objet, static_cast<int32_t>(bits));
  } else if (code > 0) {
    uint32_t sous = 0;
    if (var != 0) {
      sous = om_copie(s, e.variables[var]);
      if (sous == 0) {
        erreur(om_derniere_erreur(s));
        return false;
      }
    } else {
      if (!cmd_construit(static_cast<uint16_t>(code), &sous, noeud.enfants)) {
        if (sous != 0) om_detruit(s, sous);
        *echec_construction = true;
        return false;
      }
    }
    r = multiple ? om_ajoute(s, classe, index, objet, static_cast<int32_t>(sous))
                 : om_ecrit(s, classe, index, objet, static_cast<int32_t>(sous));
    if (r != 0) om_detruit(s, sous);
  } else {
    return true;  // skipped
  }
  if (r != 0) {
    erreur(r);
    return false;
  }
  return true;
}

bool construit_noeuds(uint16_t classe, uint32_t objet, const cmd_liste& attributs, bool* echec_construction) {
  om_session* s = om();
  Etat& e = etat();
  for (const cmd_noeud& noeud : attributs) {
    if (e.erreur && !e.continuer) break;
    int index = classe == OM_OPAQUE ? -1 : om_attribut_par_nom(classe, noeud.nom);
    if (index < 0) {
      if (classe == OM_OPAQUE) {
        if (om_ecrit(s, OM_OPAQUE, 0, objet, cmd_hexa(noeud.valeur)) != 0) *echec_construction = true;
        return true;
      }
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Attribut"), noeud.nom.c_str());
      *echec_construction = true;
      return false;
    }
    const om_attribut* a = om_attribut_desc(classe, index);
    int code = om_code_syntaxe(a->syntaxe);
    bool multiple = om_multiple(a->syntaxe);
    if (multiple && !noeud.valeur.empty()) {
      size_t debut = 0;
      for (;;) {
        size_t fin = noeud.valeur.find(',', debut);
        std::string item = noeud.valeur.substr(debut, fin == std::string::npos ? std::string::npos : fin - debut);
        if (!pose_valeur(classe, objet, index, code, true, item, noeud, echec_construction)) break;
        if (fin == std::string::npos) break;
        debut = fin + 1;
      }
    } else if (!multiple || code > 0) {
      if (multiple && noeud.enfants.empty()) continue;
      pose_valeur(classe, objet, index, code, multiple, noeud.valeur, noeud, echec_construction);
    }
    if (*echec_construction) return false;
  }
  return true;
}

}  // namespace

int cmd_construit(uint16_t classe, uint32_t* objet, const cmd_liste& attributs) {
  *objet = om_cree(om(), classe);
  if (*objet == 0) {
    erreur(om_derniere_erreur(om()));
    return 0;
  }
  bool echec_construction = false;
  construit_noeuds(classe, *objet, attributs, &echec_construction);
  return echec_construction ? 0 : 1;
}

std::string cmd_valeur(const std::string& jeton, int* variable, bool* fichier) {
  *variable = 0;
  if (fichier) *fichier = false;
  if (jeton.empty()) return jeton;
  Etat& e = etat();
  switch (jeton[0]) {
    case '#': {
      std::string v = std::to_string(e.sequence);
      if (jeton.compare(0, 3, "#++") == 0)
        e.sequence += 1;
      else if (jeton.compare(0, 2, "#+") == 0)
        e.sequence += decimal(jeton.substr(2));
      return v;
    }
    case '@': {
      int32_t n = decimal(jeton.substr(1));
      if (n >= 1 && n < CMD_NB_VARIABLES) *variable = n;
      return std::string();
    }
    case '<': {
      if (fichier) *fichier = true;
      size_t f = jeton.find('>');
      return jeton.substr(1, f == std::string::npos ? std::string::npos : f - 1);
    }
    case '{': {
      size_t f = jeton.find('}');
      return jeton.substr(1, f == std::string::npos ? std::string::npos : f - 1);
    }
    default:
      return jeton;
  }
}

std::string cmd_hexa(const std::string& texte) {
  auto chiffre = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  std::string r;
  for (size_t i = 0; i + 1 < texte.size() && r.size() < 100; i += 2)
    r.push_back(static_cast<char>((chiffre(texte[i]) << 4) | chiffre(texte[i + 1])));
  return r;
}

void cmd_initialise() {
  Etat& e = etat();
  if (e.session != nullptr) cmd_termine();
  session_om* s = nullptr;
  if (session_om_cree(&s, nullptr, e.delai, false) != 0) return;
  e.session = s;
  e.erreur = s->derniere_erreur != 0;
  e.code = s->derniere_erreur;
  for (uint32_t& v : e.variables) v = 0;
  e.journal.clear();
}

int cmd_termine() {
  Etat& e = etat();
  if (e.fichier >= 0) ::close(e.fichier);
  e.fichier = -1;
  for (uint32_t& v : e.variables) v = 0;
  return session_om_libere(&e.session);
}

void cmd_execute(const std::string& commande, const std::string& drapeau, const std::string& objet,
                 const std::string& nombre, const cmd_liste& attributs) {
  Etat& e = etat();
  if (e.session == nullptr) {
    e.erreur = true;
    e.code = P7_ECHEC;
    return;
  }
  e.erreur = false;
  e.code = 0;
  const int n = decimal(nombre);
  const bool d = !drapeau.empty();
  const Commande* c = nullptr;
  for (const Commande& x : TableCommandes)
    if (commande == x.nom) c = &x;
  if (c == nullptr || c->gestionnaire == nullptr) return;
  std::string premier, reste;
  coupe(objet, &premier, &reste);
  int var = 0;
  std::string valeur = cmd_valeur(premier, &var);
  uint16_t classe = 0;
  std::string texte = valeur;
  if (c->classe) {
    if (var == 0) {
      classe = classe_de(premier);
      if (classe == 0) return;
    }
    texte = reste;
  }
  c->gestionnaire(n, var, classe, texte, d, attributs);
}

bool cmd_erreur() { return etat().erreur; }
int cmd_code_erreur() { return etat().code; }
uint32_t cmd_variable(int n) { return n >= 0 && n < CMD_NB_VARIABLES ? etat().variables[n] : 0; }
int32_t cmd_sequence() { return etat().sequence; }
session_om* cmd_session() { return etat().session; }
void cmd_fixe_delai(int secondes) { etat().delai = secondes > 0 ? secondes : 100; }

void cmd_reinitialise() {
  cmd_termine();
  etat() = Etat{};
}

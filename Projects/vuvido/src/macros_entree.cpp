// Parameter macros of work orders.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "activites.h"
#include "chaines.h"
#include "config.h"
#include "ecritures_lot.h"
#include "ligne_commande.h"
#include "entree.h"
#include "memo_passe.h"
#include "requete.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "entree";
constexpr size_t TAILLE_MACRO_IMBRIQUEE = 1024;

// Macros that the engine expands when it reads the work order.
bool macro_differee(const std::string& nom) {
  static const char* const prefixes[] = {"CPT", "DATECOUR", "FIC", "SCRIPT", "DATEPREC", "PART"};
  for (const char* p : prefixes)
    if (nom.compare(0, std::char_traits<char>::length(p), p) == 0) return true;
  return false;
}

// Decimal value of the leading digits of a text (0 when none).
int valeur_decimale(const std::string& t) {
  long v = 0;
  size_t i = 0;
  bool negatif = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negatif = t[i++] == '-';
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    v = v * 10 + (t[i] - '0');
    if (v > 1000000000L) break;
  }
  return static_cast<int>(negatif ? -v : v);
}

// The column of the last row of the number (one query): 0, 1 none, -1.
int lit_une_valeur(const std::string& table, const std::string& colonne, const char* col_numero,
                   const char* col_type, const char* col_cle, int32_t clt_id, int32_t afx_id,
                   int32_t numero, int32_t type_entree, int32_t type_cherche, std::string& out);

// Numbers read ahead from the one asked, and rows at most, by one query.
constexpr int32_t NB_NUMEROS_AVANCE = 64;
constexpr int NB_LIGNES_AVANCE = 256;

// Reads ahead, for the routing batch, the column of the last row of each
// number from numero on (the batch's rows come in number order, most of
// them with numbers close together): the numbers up to the last one the
// rows reached are then known, with or without a row. 0 or -1.
int lit_en_avance(const CleLecture& cle, const std::string& table, const char* col_numero,
                  const char* col_type, const char* col_cle, int32_t numero) {
  const int32_t fin = numero > INT32_MAX - NB_NUMEROS_AVANCE ? INT32_MAX : numero + NB_NUMEROS_AVANCE;
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, NB_LIGNES_AVANCE, SQL_VERROU_AUCUN, table.c_str()) ||
      r.col(1, col_numero) || r.col(1, cle.colonne.c_str()) ||
      r.where(1, SQL_OP_EGAL, "CLT_ID", cle.clt_id) || r.where(1, SQL_OP_EGAL, "AFX_ID", cle.afx_id) ||
      r.where(1, SQL_OP_EGAL, col_type, cle.type_num) || r.where(1, SQL_OP_SUP_EGAL, col_numero, numero) ||
      r.where(1, SQL_OP_INF, col_numero, fin) || r.order(1, col_numero, 0) || r.order(1, col_cle, 1))
    return -1;
  std::vector<std::pair<int32_t, std::string>> premieres;  // each number's last row (highest key)
  int nb = 0, rc;
  while ((rc = r.exec()) == 0) {
    ++nb;
    int n = 0;
    std::string v;
    if (r.lit(1, n) || r.lit(2, v)) return -1;
    if (premieres.empty() || premieres.back().first != n) premieres.emplace_back(n, std::move(v));
  }
  if (rc != 2) {
    log_erreur(MODULE, __LINE__,
               formate_texte(TexteLocal("Err_NMF_MacroColTable"), {cle.colonne, table}).c_str(),
               sql_DerniereErreur());
    return -1;
  }
  // Rows cut by the limit: the numbers after the last one reached stay
  // unknown; that one is known, its rows coming highest key first.
  const int32_t dernier = nb >= NB_LIGNES_AVANCE ? premieres.back().first : fin - 1;
  size_t i = 0;
  for (int32_t n = numero; n <= dernier; ++n) {
    while (i < premieres.size() && premieres[i].first < n) ++i;
    if (i < premieres.size() && premieres[i].first == n)
      garde_valeur_lue(cle, n, premieres[i].second);
    else
      garde_valeur_lue(cle, n, std::nullopt);
    if (n == INT32_MAX) break;
  }
  return 0;
}

}  // namespace

int nom_partenaire(int32_t par_id, std::string& out) {
  out.clear();
  static Memo<int32_t, std::string> memo;  // partner names, read once per pass
  if (const std::string* m = memo.cherche(par_id)) {
    out = *m;
    return 0;
  }
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "PART") || r.col(1, "PAR_NOM") ||
      r.where(1, SQL_OP_EGAL, "PAR_ID", par_id))
    return -1;
  const int rc = r.exec();
  if (rc == 2) return 0;
  if (rc != 0) return log_sql(MODULE, __LINE__, "Err_Partenaire");
  if (r.lit(1, out)) return -1;
  out = tronque(out, TAILLE_VALEUR_PARAMETRE);
  memo.garde(par_id, out);
  return 0;
}

int lit_valeur_numerotee(int32_t afx_id, int32_t tac_num, int32_t role, const std::string& nom,
                         int32_t numero, int32_t type_entree, int32_t type_cherche,
                         std::string& out) {
  out.clear();
  const bool cas_connu = type_cherche == type_entree || (type_entree == 3 && type_cherche == 1) ||
                         (type_entree == 3 && type_cherche == 2) ||
                         (type_entree == 1 && type_cherche == 2);
  if (!cas_connu) return 1;
  std::string table_e, table_s;
  noms_tables_activite(tac_num, table_e, table_s);
  const bool entree_parametre = role == 1;
  const std::string table = entree_parametre ? table_e : table_s;
  std::string colonne;
  if (role == 1)
    colonne = "E_" + nom;
  else if (role == 4)
    colonne = "S_" + nom;
  else
    colonne = nom;
  // Names from configuration go into the statement as identifiers.
  if (!nom_colonne_valide(colonne) || std::string(nom_activite(tac_num)).empty()) {
    log_cle(MODULE, __LINE__, "Err_NMF_NomParametre", colonne);
    return -1;
  }
  const char* col_numero = entree_parametre ? "E_NUMERO" : "S_NUMERO";
  const char* col_type = entree_parametre ? "E_TYPNUM" : "S_TYPNUM";
  const char* col_cle = entree_parametre ? "E_ID" : "S_ID";
  const int32_t clt_id = entree_courante().clt_id;

  std::string brut;
  bool lu_en_avance = false;
  if (type_cherche == type_entree && ecritures_gardees() && lecture_en_avance_permise()) {
    // In a routing batch, read ahead for the rows to come.
    std::string haut_table = table;
    STR_majuscule(haut_table.data(), haut_table.size());
    const CleLecture cle{haut_table, colonne, clt_id, afx_id, type_cherche};
    std::optional<std::string> v;
    if (!valeur_lue(cle, numero, &v)) {
      if (lit_en_avance(cle, table, col_numero, col_type, col_cle, numero) != 0) return -1;
    }
    if (valeur_lue(cle, numero, &v)) {
      if (!v) return 1;
      brut = std::move(*v);
      lu_en_avance = true;
    }
  }
  if (!lu_en_avance) {
    const int rc = lit_une_valeur(table, colonne, col_numero, col_type, col_cle, clt_id, afx_id,
                                  numero, type_entree, type_cherche, brut);
    if (rc != 0) return rc;
  }
  out = std::move(brut);
  // A step's parameter holds the marks written before its values from
  // outside: they are no characters of the value.
  if (entree_parametre)
    for (std::size_t m = out.find(MARQUE_VALEUR_EXTERIEURE); m != std::string::npos;
         m = out.find(MARQUE_VALEUR_EXTERIEURE, m))
      out.erase(m, std::char_traits<char>::length(MARQUE_VALEUR_EXTERIEURE));
  out = tronque(out, TAILLE_VALEUR_PARAMETRE);
  return 0;
}

namespace {

int lit_une_valeur(const std::string& table, const std::string& colonne, const char* col_numero,
                   const char* col_type, const char* col_cle, int32_t clt_id, int32_t afx_id,
                   int32_t numero, int32_t type_entree, int32_t type_cherche, std::string& out) {
  std::string tables = table;
  if (type_cherche != type_entree) {
    if (type_entree == 3 && type_cherche == 1)
      tables += ",NUM_DOC_PRE";
    else if (type_entree == 3)
      tables += ",NUM_DOC_COL,NUM_DOC_PRE";
    else
      tables += ",NUM_DOC_COL";
  }
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, tables.c_str()) ||
      r.col(1, colonne.c_str()) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
      r.where(1, SQL_OP_EGAL, "AFX_ID", afx_id) ||
      r.where(1, SQL_OP_EGAL, col_type, type_cherche))
    return -1;
  int etape = 0;
  if (type_cherche == type_entree) {
    etape = r.where(1, SQL_OP_EGAL, col_numero, numero);
  } else if (type_entree == 3 && type_cherche == 1) {
    etape = r.jointure(1, col_numero, 2, "NDP_NUMDOC") || r.where(2, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(2, SQL_OP_EGAL, "NDP_NUMPRE", numero) ||
            r.where(2, SQL_OP_EGAL, "NDP_REJOUE", 0);
  } else if (type_entree == 3) {
    etape = r.jointure(1, col_numero, 2, "NDC_NUMCOL") || r.where(2, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(2, SQL_OP_EGAL, "NDC_REJOUE", 0) ||
            r.jointure(2, "NDC_NUMDOC", 3, "NDP_NUMDOC") ||
            r.where(3, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(3, SQL_OP_EGAL, "NDP_NUMPRE", numero) ||
            r.where(3, SQL_OP_EGAL, "NDP_REJOUE", 0);
  } else {
    etape = r.jointure(1, col_numero, 2, "NDC_NUMCOL") || r.where(2, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(2, SQL_OP_EGAL, "NDC_NUMDOC", numero) ||
            r.where(2, SQL_OP_EGAL, "NDC_REJOUE", 0);
  }
  if (etape || r.order(1, col_cle, 1)) return -1;
  const int rc = r.exec();
  if (rc == 2) return 1;
  if (rc != 0) {
    log_erreur(MODULE, __LINE__,
               formate_texte(TexteLocal("Err_NMF_MacroColTable"), {colonne, table}).c_str(),
               sql_DerniereErreur());
    return -1;
  }
  if (r.lit(1, out)) return -1;
  return 0;
}

}  // namespace

int valeur_sortie_anterieure(int32_t afx_id, int32_t pny_id, const std::string& colonne,
                             std::string& out) {
  out.clear();
  const EntreeCourante& e = entree_courante();
  if (e.e_numero == 0 || e.e_typnum == 0) return 0;
  int tac = 0, role = 0;
  std::string nom;
  // The parameter's definition and the step's activity type are
  // configuration: read once per pass.
  if (pny_id != 0) {
    struct DefParametre {
      int role = 0, tac = 0;
      std::string nom;
    };
    static Memo<int32_t, DefParametre> memo;
    if (const DefParametre* d = memo.cherche(pny_id)) {
      role = d->role;
      tac = d->tac;
      nom = d->nom;
    } else {
      ReqSql r(MODULE);
      if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "PAR_DARU") || r.col(1, "PNY_ROLE") ||
          r.col(1, "TAC_NUM") || r.col(1, "PNY_NOM") || r.where(1, SQL_OP_EGAL, "PNY_ID", pny_id))
        return -1;
      const int rc = r.exec();
      if (rc == 2) {
        log_cle2(MODULE, __LINE__, "Err_NMF_Macro", "Err_NMF_ParamParDaru");
        return -1;
      }
      if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_MacroParDaru");
      if (r.lit(1, role) || r.lit(2, tac) || r.lit(3, nom)) return -1;
      memo.garde(pny_id, DefParametre{role, tac, nom});
    }
    if (role != 1 && role != 4) return 0;
  } else {
    static Memo<int32_t, int> memo;
    if (const int* t = memo.cherche(afx_id)) {
      tac = *t;
    } else {
      ReqSql r(MODULE);
      if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "ACTFLUX,ACTIVITE") ||
          r.col(2, "TAC_NUM") || r.jointure(1, "ACT_ID", 2, "ACT_ID") ||
          r.where(1, SQL_OP_EGAL, "AFX_ID", afx_id))
        return -1;
      const int rc = r.exec();
      if (rc == 2) {
        log_cle2(MODULE, __LINE__, "Err_NMF_Macro", "Err_NMF_ActiviteParDaru");
        return -1;
      }
      if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_MacroActflux");
      if (r.lit(1, tac)) return -1;
      memo.garde(afx_id, tac);
    }
    role = 0;
    nom = colonne;
  }
  std::vector<int> recherches;
  if (e.e_typnum == 2)
    recherches = {2};
  else if (e.e_typnum == 1)
    recherches = {1, 2};
  else
    recherches = {3, 1, 2};
  for (int k : recherches) {
    const int rc = lit_valeur_numerotee(afx_id, tac, role, nom, e.e_numero, e.e_typnum, k, out);
    if (rc < 0) return -1;
    if (rc == 0) return 0;
  }
  out.clear();
  return 0;
}

int valeur_macro_entree(const std::string& nom, std::string& out) {
  out.clear();
  const std::vector<std::string> champs = STR_decoupe(nom, 0, ",", false, 3);
  if (champs.empty()) return 0;
  const std::vector<std::string> parties = STR_decoupe(champs[0], 0, ".", false, 3);
  std::string valeur;
  if (parties.size() >= 2) {
    const int afx = valeur_decimale(parties[0]);
    if (afx != 0) {
      const int pny = valeur_decimale(parties[1]);
      const bool colonne_connue =
          parties[1] == "FIC_ID" || parties[1] == "S_LIBELLE" || parties[1] == "S_NUMERR";
      if (pny != 0 || colonne_connue) {
        if (valeur_sortie_anterieure(afx, pny, pny != 0 ? std::string() : parties[1], valeur) != 0)
          return -1;
      }
    }
  } else if (parties.size() == 1) {
    const EntreeCourante& e = entree_courante();
    if (parties[0] == "EMET") {
      if (nom_partenaire(e.par_emet_id, valeur) != 0) return -1;
    } else if (parties[0] == "DEST") {
      if (nom_partenaire(e.par_dest_id, valeur) != 0) return -1;
    }
  }
  if (champs.size() < 2) {
    out = valeur;
    return 0;
  }
  // Start and length.
  int debut = valeur_decimale(champs[1]);
  const bool depuis_fin = debut >= 1024;
  if (debut < 1) debut = 1;
  size_t longueur = 1024;
  bool remplissage = false;
  if (champs.size() >= 3) {
    const int l = valeur_decimale(champs[2]);
    if (l >= 1 && l <= 1023) {
      longueur = static_cast<size_t>(l);
      remplissage = !champs[2].empty() && champs[2][0] == '0';
    }
  }
  if (depuis_fin) {
    out = valeur.size() > longueur ? valeur.substr(valeur.size() - longueur) : valeur;
  } else if (static_cast<size_t>(debut) <= valeur.size()) {
    out = valeur.substr(static_cast<size_t>(debut) - 1, longueur);
  }
  if (remplissage && out.size() < longueur) out.append(longueur - out.size(), ' ');
  return 0;
}

std::string protege_macros(const std::string& valeur, bool chemin) {
  if (valeur.find_first_of(chemin ? "#/" : "#") == std::string::npos) return valeur;
  std::string protege;
  for (char c : valeur) {
    if (c == '#')
      protege += "#{#}";
    else if (chemin && c == '/')
      protege += "#{/}";
    else
      protege += c;
  }
  return protege;
}

bool parametre_chemin(int32_t tac_num, const std::string& nom) {
  for (const char* n : {"FICIN", "FICOUT", "FICRES"})
    if (strcasecmp(nom.c_str(), n) == 0) return true;
  return tac_num == TAC_PRESFIC && (strcasecmp(nom.c_str(), "NOMFIC") == 0 || strcasecmp(nom.c_str(), "REPERT") == 0);
}

int remplace_macros_entree(std::string& out, const std::string& brut, size_t taille) {
  return remplace_macros_entree(out, brut, taille, false, nullptr);
}

int remplace_macros_entree(std::string& out, const std::string& brut, size_t taille, bool commande,
                           std::string* visible, bool chemin) {
  out.clear();
  if (visible) visible->clear();
  if (taille == 0) return 0;
  const size_t max = taille - 1;
  // What the engine will see once it has turned "#{#}" back into "#": the
  // limit of the parameter counts these characters, not the escapes.
  std::string vu;
  // In a command a value from outside is written so that the engine takes
  // it as data: in a command line as a value macro (macro_valeur), which the
  // engine hands to the command through its environment only; in a script
  // line quoted where it stands.
  const bool script = est_ligne_script(brut);
  const bool ligne_shell = commande && !script;
  LigneCommande ligne(script);  // script lines
  // A value reached a place of a command line where the engine reads it as
  // text (inside a macro it expands).
  bool refusee = false;
  auto texte = [&](const std::string& t) {
    const size_t n = std::min(t.size(), max - std::min(max, vu.size()));
    out.append(t, 0, n);
    vu.append(t, 0, n);
    if (commande && script) ligne.ajoute_texte(std::string_view(t).substr(0, n));
  };
  enum { TEXTE, DIESE, NOM } etat = TEXTE;
  std::string nom;
  bool nom_non_sur = false;  // the name holds a nested value that would not stay the same
  bool nom_exterieur = false;  // the name holds a nested value from outside
  size_t i = 0;
  while (vu.size() < max && i < brut.size()) {
    const char c = brut[i];
    switch (etat) {
      case TEXTE:
        if (c == '#')
          etat = DIESE;
        else
          texte(std::string(1, c));
        ++i;
        break;
      case DIESE:
        if (c == '{') {
          etat = NOM;
          nom.clear();
          nom_non_sur = false;
          nom_exterieur = false;
        } else {
          texte(std::string{'#', c});
          etat = TEXTE;
        }
        ++i;
        break;
      case NOM:
        if (c == '}') {
          std::string valeur, ecrit;
          if (macro_differee(nom)) {
            valeur = ecrit = "#{" + nom + "}";
            // The engine writes what such a macro gives (a date laid out by
            // its text, a script macro) into the command as text.
            if (ligne_shell && nom_non_sur) refusee = true;
            // In a parameter that names a file, what such a macro gives from
            // a value from outside is outside text too: the engine keeps the
            // folder written before it (a script call that is the whole
            // parameter stays one).
            if (chemin && nom_exterieur && !(out.empty() && nom.compare(0, 6, "SCRIPT") == 0))
              ecrit = MARQUE_VALEUR_EXTERIEURE + ecrit;
          } else if (ligne_shell) {
            if (valeur_macro_entree(nom, valeur) != 0) return -1;
            ecrit = macro_valeur(valeur);
          } else {
            if (valeur_macro_entree(nom, valeur) != 0) return -1;
            if (commande) {
              const size_t avant = ligne.texte().size();
              // A value that cannot be one parameter of a script line goes
              // as it is: the script runner takes parameters as data.
              // A value that cannot be one argument of a command line is
              // not written: the engine refuses the command.
              if (!ligne.ajoute_valeur(valeur) && script) ligne.ajoute_texte(valeur);
              valeur = ligne.texte().substr(avant);
            }
            // The engine expands the work order's macros: a "#" of the value
            // is written "#{#}", which the engine turns back into "#"
            // instead of reading a macro there; in a parameter that names a
            // file, its '/' is marked so too.
            ecrit = protege_macros(valeur, chemin);
            // There, where the value begins is marked too: the engine keeps
            // the folder the configuration wrote before it as the one the
            // path may not leave, through links either.
            if (chemin) ecrit = MARQUE_VALEUR_EXTERIEURE + ecrit;
          }
          if (vu.size() + valeur.size() >= taille || out.size() + ecrit.size() > TAILLE_VALEUR_PARAMETRE) {
            // The value does not fit: the expansion ends here. A command
            // line cut short is never sent.
            if (visible) *visible = vu;
            if (refusee || ligne_shell) out = "#{VALEUR_REFUSEE}";
            return 0;
          }
          out += ecrit;
          vu += valeur;
          // The engine puts a quoted word where a deferred macro stands.
          if (commande && script && macro_differee(nom)) ligne.ajoute_texte("_");
          etat = TEXTE;
          ++i;
        } else if (c == '#' && i + 1 < brut.size() && brut[i + 1] == '{') {
          const size_t fin = brut.find('}', i + 2);
          std::string imbrique;
          if (fin != std::string::npos &&
              remplace_macros_entree(imbrique, brut.substr(i, fin - i + 1),
                                     TAILLE_MACRO_IMBRIQUEE) == 0) {
            nom += imbrique;
            if (!valeur_sure_relue(imbrique)) nom_non_sur = true;
            if (!macro_differee(brut.substr(i + 2, fin - i - 2))) nom_exterieur = true;
            i = fin + 1;
          } else {
            nom += c;
            ++i;
          }
        } else {
          nom += c;
          ++i;
        }
        break;
    }
  }
  // An unfinished macro leaves a single '#'.
  if (i >= brut.size() && etat != TEXTE) texte("#");
  if (visible) *visible = vu;
  // A command line where a value could not stand safely, or cut short, is
  // never sent.
  if (refusee || (ligne_shell && i < brut.size())) out = "#{VALEUR_REFUSEE}";
  return 0;
}

// Writes of a routing batch kept back and sent together.
#include "ecritures_lot.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <vector>

#include "chaines.h"
#include "config.h"
#include "requete.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "flux";

// Bounds of one statement: SQL Server takes at most 1000 rows in a VALUES
// list; a text stays far below the servers' packet limits.
constexpr size_t NB_MAX_LIGNES_ENVOI = 1000;
constexpr size_t TAILLE_MAX_ENVOI = 1 << 20;

struct Marque {
  int32_t s_id, type_num, numero, afx_id;
};

// A numbering state's rewrite; libel and date as literals.
struct EtatNumero {
  int32_t etn_id, clt_id, type, numero, progression, etat, nb_jours;
  std::string libel, date;
};

enum class Genre { insertion, marques, etats };

// One statement to be: the rows of an INSERT of one table and columns
// (debut: the text up to its VALUES), the marks of one result table, or
// rewrites of numbering states.
struct Groupe {
  Genre genre = Genre::insertion;
  std::string nom;    // the table as the request names it
  std::string table;  // upper case, for comparisons
  std::string debut;
  std::vector<std::string> lignes;
  std::vector<Marque> marques;
  std::vector<EtatNumero> etats;
  size_t taille = 0;
};

struct Compteur {
  int32_t clt_id = 0;
  std::string colonne;
  int32_t num_id = 0;
  int32_t valeur = 0;   // the counter's value in the batch
  bool ecrit = true;    // that value is the database's
};

struct Etat {
  bool actif = false;
  bool echec = false;
  std::vector<Groupe> groupes;
  std::vector<Compteur> compteurs;
  // Group of the last write of the routed row: its next writes go to
  // groups sent after that one, so that its rows keep their order.
  size_t rang_ligne = 0;
  int nb = 0;
  std::map<CleLecture, std::map<int32_t, std::optional<std::string>>> lues;
  int instantane = -1;  // lecture_en_avance_permise: -1 not asked yet
};

Etat& etat() {
  static Etat e;
  return e;
}

std::string haut(std::string_view s) {
  std::string r(s);
  STR_majuscule(r.data(), r.size());
  return r;
}

// Runs a statement built here; with trouvees, the rows an UPDATE found. A
// refusal is logged before anything else asks the layer: a count read
// first clears the ODBC back ends' error text.
int execute(const std::string& texte, int64_t* trouvees = nullptr) {
  const int rc = sql_ExecReq(SQL_SLOT_BRUT_2, texte);
  if (rc != 0) log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
  if (trouvees) *trouvees = rc == 0 ? sql_NbLignesTrouvees() : -1;
  sql_FermeReq(SQL_SLOT_BRUT_2);
  return rc == 0 ? 0 : -1;
}

// "c=CASE S_ID WHEN id THEN v ... ELSE c END," for the marks that set c.
void ajoute_cas(std::string& t, const char* colonne, const std::vector<Marque>& m,
                int32_t Marque::*champ, bool (*pose)(const Marque&)) {
  std::string cas;
  for (const Marque& x : m)
    if (pose(x)) cas += " WHEN " + std::to_string(x.s_id) + " THEN " + std::to_string(x.*champ);
  if (cas.empty()) return;
  t += colonne;
  t += "=CASE S_ID";
  t += cas;
  t += " ELSE ";
  t += colonne;
  t += " END,";
}

// The UPDATE of a group of marks: S_ETATTRAIT and S_DATETRAIT as the
// request builder writes them for the rows' keys, the numbers and step of
// each row by its key.
int envoie_marques(const Groupe& g) {
  std::vector<int> cles;
  for (const Marque& m : g.marques) cles.push_back(m.s_id);
  std::string texte;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_UPDATE, 0, 0, 0, g.nom.c_str()) || r.val("S_ETATTRAIT", 1) ||
        r.val_date_courante("S_DATETRAIT") ||
        r.where_liste(1, "S_ID", cles.data(), static_cast<int>(cles.size())))
      return -1;
    if (sql_TermineReq(r.slot()) != 0) return log_sql(MODULE, __LINE__, "Err_Sql_Update");
    texte = sql_TexteRequete(r.slot());
  }
  const size_t set = texte.find(" SET ");
  if (set == std::string::npos) {
    log_cle(MODULE, __LINE__, "Err_Sql_Update", texte);
    return -1;
  }
  std::string cas;
  auto numero = [](const Marque& m) { return m.type_num > 0; };
  ajoute_cas(cas, "S_TYPNUM", g.marques, &Marque::type_num, numero);
  ajoute_cas(cas, "S_NUMERO", g.marques, &Marque::numero, numero);
  ajoute_cas(cas, "AFX_ID", g.marques, &Marque::afx_id, [](const Marque& m) { return m.afx_id > 0; });
  texte.insert(set + 5, cas);
  return execute(texte);
}

// The UPDATE of a group of states: each column by the row's key, each row
// only while it holds its number. A row not found (its key no longer holds
// that number) fails the sending, as a refusal does: the batch is then
// routed again writing each state at once, which looks the number up.
int envoie_etats(const Groupe& g) {
  // The WHERE names only keys of the WHENs: no row takes an ELSE, and
  // without one every branch has the literal's type (Oracle wants one
  // type; its date literal is a TIMESTAMP, the column a DATE).
  auto cas = [&](const char* colonne, auto valeur) {
    std::string t = std::string(colonne) + "=CASE ETN_ID";
    for (const EtatNumero& x : g.etats) t += " WHEN " + std::to_string(x.etn_id) + " THEN " + valeur(x);
    return t + " END";
  };
  auto entier = [](int32_t EtatNumero::*champ) {
    return [champ](const EtatNumero& x) { return std::to_string(x.*champ); };
  };
  std::string texte = "UPDATE " + g.nom + " SET " + cas("ETN_PROGRESS", entier(&EtatNumero::progression)) + "," +
                      cas("ETN_ETAT", entier(&EtatNumero::etat)) + "," +
                      cas("ETN_LIBEL", [](const EtatNumero& x) { return x.libel; }) + "," +
                      cas("ETN_DATE", [](const EtatNumero& x) { return x.date; }) + "," +
                      cas("ETN_NB_JOURS", entier(&EtatNumero::nb_jours)) + " WHERE ";
  for (size_t i = 0; i < g.etats.size(); ++i) {
    const EtatNumero& x = g.etats[i];
    if (i) texte += " OR ";
    texte += "(ETN_ID=" + std::to_string(x.etn_id) + " AND CLT_ID=" + std::to_string(x.clt_id) +
             " AND ETN_TYPNUM=" + std::to_string(x.type) + " AND ETN_NUMERO=" + std::to_string(x.numero) + ")";
  }
  int64_t trouvees = -1;
  if (execute(texte, &trouvees) != 0) return -1;
  if (trouvees == static_cast<int64_t>(g.etats.size())) return 0;
  // Not a refusal: a kept key no longer holds its number. Said, so that a
  // batch routed again one write at a time is never silent.
  log_cle(MODULE, __LINE__, "Err_Sql_Update",
          "ETAT_NUM: " + std::to_string(trouvees) + "/" + std::to_string(g.etats.size()));
  return -1;
}

int envoie_groupe(const Groupe& g) {
  if (g.genre == Genre::marques) return envoie_marques(g);
  if (g.genre == Genre::etats) return envoie_etats(g);
  std::string texte = g.debut;
  for (size_t i = 0; i < g.lignes.size(); ++i) {
    if (i) texte += ',';
    texte += g.lignes[i];
  }
  return execute(texte);
}

bool liste_contient(const char* tables, const std::string& table) {
  for (const std::string& entree : STR_decoupe(tables ? tables : "", 0, ",", false, 1000)) {
    // "NAME alias" or " NAME": the name alone.
    std::string_view nom = entree;
    while (!nom.empty() && std::isspace(static_cast<unsigned char>(nom.front()))) nom.remove_prefix(1);
    nom = nom.substr(0, nom.find_first_of(" \t"));
    if (haut(nom) == table) return true;
  }
  return false;
}

// Group of the table at or after the routed row's last one that takes one
// more row; null when none does.
Groupe* groupe_pour(Genre genre, const std::string& table, const std::string& debut, size_t taille) {
  Etat& e = etat();
  for (size_t i = e.rang_ligne; i < e.groupes.size(); ++i) {
    Groupe& g = e.groupes[i];
    if (g.genre != genre || g.table != table || g.debut != debut) continue;
    const size_t n = g.lignes.size() + g.marques.size() + g.etats.size();
    if (n >= NB_MAX_LIGNES_ENVOI || g.taille + taille > TAILLE_MAX_ENVOI) continue;
    e.rang_ligne = i;
    return &g;
  }
  return nullptr;
}

// Where the row of an INSERT's text starts: the "(" of its VALUES, right
// after the column list (whose names hold no ")"), never a "VALUES (" that a
// text value holds. npos when the text does not read so.
size_t debut_valeurs(const std::string& texte) {
  const size_t fin_colonnes = texte.find(')');
  if (fin_colonnes == std::string::npos) return std::string::npos;
  for (const std::string_view mot : {std::string_view(") VALUES ("), std::string_view(")VALUES (")})
    if (texte.compare(fin_colonnes, mot.size(), mot) == 0) return fin_colonnes + mot.size() - 1;
  return std::string::npos;
}

Groupe& nouveau_groupe(Genre genre, const std::string& nom, const std::string& debut) {
  Etat& e = etat();
  Groupe g;
  g.genre = genre;
  g.nom = nom;
  g.table = haut(nom);
  g.debut = debut;
  e.groupes.push_back(std::move(g));
  e.rang_ligne = e.groupes.size() - 1;
  return e.groupes.back();
}

}  // namespace

void garde_ecritures() {
  Etat& e = etat();
  e = Etat{};
  e.actif = true;
}

bool ecritures_gardees() { return etat().actif; }

bool echec_ecritures() { return etat().echec; }

int nb_ecritures_gardees() { return etat().nb; }

void nouvelle_ligne_ecritures() { etat().rang_ligne = 0; }

int envoie_ecritures() {
  Etat& e = etat();
  std::vector<Groupe> groupes;
  groupes.swap(e.groupes);
  std::vector<Compteur> compteurs;
  for (Compteur& c : e.compteurs)
    if (!c.ecrit) {
      compteurs.push_back(c);
      c.ecrit = true;
    }
  e.rang_ligne = 0;
  e.nb = 0;
  for (const Groupe& g : groupes) {
    if (envoie_groupe(g) != 0) {
      e.echec = true;
      return -1;
    }
  }
  for (const Compteur& c : compteurs) {
    ReqSql r(MODULE);
    if (r.prepare(SQL_UPDATE, 0, 0, 0, "NUMERO") || r.val(c.colonne.c_str(), c.valeur) ||
        r.where(1, SQL_OP_EGAL, "NUM_ID", c.num_id) || r.execute()) {
      e.echec = true;
      return -1;
    }
  }
  return 0;
}

int envoie_ecritures_tables(const char* tables) {
  const Etat& e = etat();
  for (const Groupe& g : e.groupes)
    if (liste_contient(tables, g.table)) return envoie_ecritures();
  for (const Compteur& c : e.compteurs)
    if (!c.ecrit && liste_contient(tables, "NUMERO")) return envoie_ecritures();
  return 0;
}

bool compteur_suivant(int32_t clt_id, const std::string& colonne, int32_t* valeur) {
  Etat& e = etat();
  if (!e.actif) return false;
  for (Compteur& c : e.compteurs)
    if (c.clt_id == clt_id && c.colonne == colonne) {
      *valeur = c.valeur;
      return true;
    }
  return false;
}

void garde_compteur(int32_t clt_id, const std::string& colonne, int32_t num_id, int32_t valeur) {
  Etat& e = etat();
  if (!e.actif) return;
  for (Compteur& c : e.compteurs)
    if (c.clt_id == clt_id && c.colonne == colonne) {
      c.valeur = valeur + 1;
      c.ecrit = false;
      return;
    }
  e.compteurs.push_back(Compteur{clt_id, colonne, num_id, valeur + 1, false});
}

void abandonne_ecritures() { etat() = Etat{}; }

int garde_insertion(const char* module, ReqSql& r, const std::string& table) {
  if (r.slot() <= 0 || sql_TermineReq(r.slot()) != 0) {
    r.libere();
    return log_sql(module, __LINE__, "Err_Sql_Insert");
  }
  const std::string texte = sql_TexteRequete(r.slot());
  r.libere();
  // Oracle writes several rows otherwise (INSERT ALL): its rows go one by one.
  const size_t valeurs = sql_TypeBase() == SQL_BASE_ORACLE ? std::string::npos : debut_valeurs(texte);
  const std::string cle = haut(table);
  Etat& e = etat();
  ++e.nb;
  if (valeurs == std::string::npos) {
    // A group of one whole statement: nothing joins it.
    nouveau_groupe(Genre::insertion, table, texte).taille = TAILLE_MAX_ENVOI;
    return 0;
  }
  const std::string debut = texte.substr(0, valeurs);
  std::string ligne = texte.substr(valeurs);
  Groupe* g = groupe_pour(Genre::insertion, cle, debut, ligne.size() + 1);
  if (!g) g = &nouveau_groupe(Genre::insertion, table, debut);
  g->taille += ligne.size() + 1;
  g->lignes.push_back(std::move(ligne));
  return 0;
}

void garde_marque(const std::string& table, int32_t s_id, int32_t type_num, int32_t numero,
                  int32_t afx_id) {
  const std::string cle = haut(table);
  Etat& e = etat();
  oublie_valeurs_lues(table.c_str());
  ++e.nb;
  Groupe* g = groupe_pour(Genre::marques, cle, std::string(), 80);
  if (!g) g = &nouveau_groupe(Genre::marques, table, std::string());
  g->taille += 80;
  g->marques.push_back(Marque{s_id, type_num, numero, afx_id});
}

int garde_etat_numero(int32_t etn_id, int32_t clt_id, int32_t type, int32_t numero, int32_t progression,
                      int32_t etat_etn, const std::string& libel, int32_t nb_jours) {
  EtatNumero x{etn_id, clt_id, type, numero, progression, etat_etn, nb_jours, {}, {}};
  if (!sql_LitteralChaine(libel, x.libel) || !sql_LitteralDateCourante(x.date)) return -1;
  const std::string table = "ETAT_NUM";
  Etat& e = etat();
  // A state rewritten again replaces its first rewrite, which it would
  // have overwritten: each key is named once among all the writes kept
  // back, in whichever group, since a later group naming it too would
  // send older values last. Nothing else kept back writes ETAT_NUM.
  for (Groupe& g : e.groupes)
    for (EtatNumero& y : g.etats)
      if (y.etn_id == etn_id && y.clt_id == clt_id && y.type == type && y.numero == numero) {
        g.taille += x.libel.size() + x.date.size();
        g.taille -= std::min(g.taille, y.libel.size() + y.date.size());
        y = std::move(x);
        return 0;
      }
  const size_t taille = x.libel.size() + x.date.size() + 200;
  ++e.nb;
  Groupe* g = groupe_pour(Genre::etats, table, std::string(), taille);
  if (!g) g = &nouveau_groupe(Genre::etats, table, std::string());
  g->taille += taille;
  g->etats.push_back(std::move(x));
  return 0;
}

bool lecture_en_avance_permise() {
  Etat& e = etat();
  if (!e.actif) return false;
  if (e.instantane < 0) {
    e.instantane = 0;
    if (sql_TypeBase() == SQL_BASE_MYSQL) {
      // MariaDB before 11.1 names the level tx_isolation only, MySQL 8
      // transaction_isolation only: one statement that no server refuses
      // (a refused one would stand as the back end's last error). Every row
      // must say REPEATABLE-READ.
      int lus = 0, instantanes = 0;
      if (sql_ExecReq(SQL_SLOT_BRUT_2, "SHOW SESSION VARIABLES WHERE Variable_name IN "
                                       "('transaction_isolation','tx_isolation')") == 0) {
        std::string niveau;
        while (sql_Suivant(SQL_SLOT_BRUT_2) == 0 && sql_LitColonne(SQL_SLOT_BRUT_2, 2, niveau) == 0) {
          ++lus;
          if (haut(niveau) == "REPEATABLE-READ") ++instantanes;
        }
      }
      sql_FermeReq(SQL_SLOT_BRUT_2);
      e.instantane = lus > 0 && instantanes == lus ? 1 : 0;
    }
  }
  return e.instantane == 1;
}

bool valeur_lue(const CleLecture& cle, int32_t numero, std::optional<std::string>* valeur) {
  const Etat& e = etat();
  const auto t = e.lues.find(cle);
  if (t == e.lues.end()) return false;
  const auto v = t->second.find(numero);
  if (v == t->second.end()) return false;
  *valeur = v->second;
  return true;
}

void garde_valeur_lue(const CleLecture& cle, int32_t numero, std::optional<std::string> valeur) {
  Etat& e = etat();
  if (e.actif) e.lues[cle][numero] = std::move(valeur);
}

void oublie_valeurs_lues(const char* tables) {
  Etat& e = etat();
  if (e.lues.empty()) return;
  if (!tables) {
    e.lues.clear();
    return;
  }
  std::erase_if(e.lues, [&](const auto& l) { return liste_contient(tables, l.first.table); });
}

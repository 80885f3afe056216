#include "macro.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "chaines.h"
#include "config.h"
#include "horodate.h"
#include "lignes.h"
#include "moteur.h"
#include "script.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "macro";
// Size of the expansion of a PART identifier.
constexpr std::size_t TAILLE_IDENTIFIANT = 1025;
// Widest counter layout asked for (no buffer of a caller is larger).
constexpr int LARGEUR_MAX = 1024;

void log_sql(int ligne, const char* cle) {
  log_erreur(MODULE, ligne, TexteLocal(cle), sql_DerniereErreur());
}

bool chiffres(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Leading digits of a text as a number (none: 0), bounded.
int nombre(std::string_view s) {
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > LARGEUR_MAX) return LARGEUR_MAX;
  }
  return static_cast<int>(n);
}

std::string ecrit_compteur(int64_t valeur, int largeur) {
  char tampon[32];
  if (largeur <= 0) {
    std::snprintf(tampon, sizeof tampon, "%lld", static_cast<long long>(valeur));
    return tampon;
  }
  std::snprintf(tampon, sizeof tampon, "%lld", static_cast<long long>(valeur < 0 ? -valeur : valeur));
  std::string chiffres_valeur(tampon);
  std::string texte;
  if (chiffres_valeur.size() < static_cast<std::size_t>(largeur))
    texte.assign(static_cast<std::size_t>(largeur) - chiffres_valeur.size(), '0');
  texte += chiffres_valeur;
  if (valeur < 0) texte.insert(0, 1, '-');
  // Only the last w digits of a longer number.
  if (texte.size() > static_cast<std::size_t>(largeur))
    texte.erase(0, texte.size() - static_cast<std::size_t>(largeur));
  return texte;
}

// Reads COM_ID and COM_VALEUR of a counter. 0 found, 1 none, -1 failure
// (logged).
int lit_compteur(int clt_id, int numero, int verrou, int* com_id, int64_t* valeur) {
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, verrou, "COMPTEUR", &req) != 0) {
    log_sql(__LINE__, "Err_Sql_PrepaReq");
    return -1;
  }
  if (sql_ColSelect(req, 1, "COM_ID") != 0 || sql_ColSelect(req, 1, "COM_VALEUR") != 0) {
    log_sql(__LINE__, "Err_Sql_ColSelect");
    return -1;
  }
  if (sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", clt_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "COM_NUMERO", numero) != 0) {
    log_sql(__LINE__, "Err_Sql_Where");
    return -1;
  }
  int rc = sql_ExecPrepa(req);
  if (rc == 2) return 1;
  if (rc != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Mac_Cpt"), sql_DerniereErreur());
    return -1;
  }
  std::string texte;
  if (sql_LitInt(req, 1, com_id) != 0 || sql_LitChaine(req, 2, texte) != 0) {
    log_sql(__LINE__, "Err_Sql_Lecture");
    sql_LibereReq(req);
    return -1;
  }
  sql_LibereReq(req);
  *valeur = std::strtoll(texte.c_str(), nullptr, 10);
  return 0;
}

int pose_valeur(int req, int64_t valeur) {
  if (valeur >= INT32_MIN && valeur <= INT32_MAX)
    return sql_ValInt(req, "COM_VALEUR", static_cast<int>(valeur));
  return sql_ValChaine(req, "COM_VALEUR", std::to_string(valeur));
}

// INSERT of a new counter row; logs only when asked (a concurrent first use
// is expected to fail here and is taken up by the caller).
int insere_compteur(int clt_id, int numero, int64_t valeur, bool journal) {
  int req = 0;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "COMPTEUR", &req) != 0) {
    log_sql(__LINE__, "Err_Sql_PrepaInsert");
    return -1;
  }
  if (sql_ValInt(req, "CLT_ID", clt_id) != 0 || sql_ValInt(req, "COM_NUMERO", numero) != 0 ||
      pose_valeur(req, valeur) != 0) {
    log_sql(__LINE__, "Err_Sql_Insert");
    return -1;
  }
  if (sql_ExecPrepa(req) != 0) {
    if (journal) log_sql(__LINE__, "Err_Sql_ExecReq");
    return -1;
  }
  return 0;
}

// Raw result slot for the counter creation: neither the request slots nor
// the load-smoothing pass (raw slots 11 and 12) use it.
constexpr int SLOT_CREATION = 20;

// MySQL: creates the counter row with value 1 unless another engine has
// just done so, in which case this waits for that engine's commit and ends
// holding the row's exclusive lock. A plain INSERT would leave a shared lock
// on the duplicate, and two engines upgrading theirs deadlock.
int cree_compteur_mysql(int clt_id, int numero) {
  const std::string sql = "INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (" +
                          std::to_string(clt_id) + ", " + std::to_string(numero) +
                          ", 1) ON DUPLICATE KEY UPDATE COM_VALEUR = COM_VALEUR";
  const int rc = sql_ExecReq(SLOT_CREATION, sql);
  sql_FermeReq(SLOT_CREATION);
  if (rc != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
    return -1;
  }
  return 0;
}

// The expansion itself, on a copy of the text.
int developpe(int clt_id, std::string& texte, std::size_t taille, int script) {
  if (taille == 0) {
    texte.clear();
    return 0;
  }
  const std::size_t limite = taille - 1;
  std::string resultat;
  bool coupe = false;
  auto ajoute = [&](std::string_view s) {
    if (resultat.size() + s.size() > limite) {
      coupe = true;
      return;
    }
    resultat.append(s);
  };

  bool diese = false;      // a '#' is held back
  bool dans_macro = false;
  std::string macro;
  for (std::size_t i = 0; i < texte.size() && !coupe; ++i) {
    const char c = texte[i];
    if (dans_macro) {
      if (c == '}') {
        std::string valeur;
        if (evalue_macro(clt_id, macro.c_str(), valeur) != 0) return -1;
        ajoute(valeur);
        dans_macro = false;
        macro.clear();
      } else {
        macro += c;
      }
    } else if (diese) {
      diese = false;
      if (c == '{') {
        dans_macro = true;
      } else {
        const char paire[2] = {'#', c};
        ajoute(std::string_view(paire, 2));
      }
    } else if (c == '#') {
      diese = true;
    } else {
      ajoute(std::string_view(&c, 1));
    }
  }
  if (!coupe) {
    if (diese) ajoute("#");
    // An unfinished macro keeps its characters.
    if (dans_macro) ajoute("#{" + macro);
  }

  // Only a script call written in the parameter itself runs: a "#{SCRIPT"
  // that an escaped "#" ("#{#}", a value from a file or a partner) produced
  // stays text.
  if (script && resultat.compare(0, 8, "#{SCRIPT") == 0 && texte.compare(0, 8, "#{SCRIPT") == 0) {
    std::string sortie;
    int code = 0;
    lance_script(resultat, &code, sortie, taille, rep_bib_moteur());
    texte = sortie;
    return 0;
  }
  texte = resultat;
  return 0;
}

}  // namespace

std::string texte_increment_compteur(int clt_id, int numero) {
  return "UPDATE COMPTEUR SET COM_VALEUR=COM_VALEUR+1 WHERE CLT_ID=" + std::to_string(clt_id) +
         " AND COM_NUMERO=" + std::to_string(numero);
}

int remplace_macros(int clt_id, std::string& texte, std::size_t taille, int script) {
  std::string copie(texte);
  if (developpe(clt_id, copie, taille, script) != 0) return -1;
  texte = copie;
  return 0;
}

int remplace_macros(int clt_id, char* texte, std::size_t taille, int script) {
  if (texte == nullptr || taille == 0) return 0;
  std::string copie(texte, strnlen(texte, taille - 1));
  if (developpe(clt_id, copie, taille, script) != 0) return -1;
  STR_copie(texte, copie.c_str(), taille);
  return 0;
}

int execute_macros(int clt_id, char* texte, std::size_t taille) {
  int rc = remplace_macros(clt_id, texte, taille, 1);
  return rc < 0 ? rc : 0;
}

int execute_macros(int clt_id, std::string& texte, std::size_t taille) {
  int rc = remplace_macros(clt_id, texte, taille, 1);
  return rc < 0 ? rc : 0;
}

int evalue_macro(int clt_id, const char* macro, std::string& valeur) {
  valeur.clear();
  if (macro == nullptr || macro[0] == '\0') return 0;
  const std::string texte(macro);
  const std::string tel_quel = "#{" + texte + "}";
  std::vector<std::string> champs = STR_decoupe(texte, 0, ",", false, 3);
  for (const std::string& champ : champs) {
    if (champ.size() > TAILLE_CHAMP_MACRO) {
      valeur = tel_quel;
      return 0;
    }
  }
  const std::string nom = champs.empty() ? std::string() : champs[0];
  const std::string arg1 = champs.size() > 1 ? champs[1] : std::string();

  if (nom == "DATECOUR" || nom == "DATEPREC") {
    std::string horodate = nom == "DATECOUR" ? TPS_horodate() : TPS_horodate_decale(-86400);
    if (champs.size() > 1)
      formate_date_macro(horodate.c_str(), arg1.c_str(), valeur);
    else
      valeur = horodate;
    return 0;
  }
  if (nom.size() > 3 && nom.compare(0, 3, "CPT") == 0 && chiffres(std::string_view(nom).substr(3)) &&
      nom.size() - 3 <= 9) {
    const int numero = std::atoi(nom.c_str() + 3);
    const int largeur = champs.size() > 1 ? nombre(arg1) : 0;
    int64_t v = 0;
    if (compteur_suivant(clt_id, numero, &v) != 0) return -1;
    valeur = ecrit_compteur(v, largeur);
    return 0;
  }
  if (nom == "PART") {
    std::string identifiant = arg1;
    if (remplace_macros(clt_id, identifiant, TAILLE_IDENTIFIANT, 1) != 0) return 0;
    int par_id = 0;
    if (recherche_part_ident_client(clt_id, identifiant.c_str(), &par_id) == 0)
      valeur = std::to_string(par_id);
    return 0;
  }
  // "#{#}" is an escaped "#": values from files and partners that the
  // orchestrator puts into a work order carry their "#" so, and their "/"
  // so ("#{/}") in the parameters that name files.
  if (texte == "#" || texte == "/") {
    valeur = texte;
    return 0;
  }
  // "#{|}" marks where such a value begins in those parameters; it is no
  // character of the path.
  if (texte == "|") {
    valeur.clear();
    return 0;
  }
  // SCRIPT (for the script step) and every other name stay as they are.
  valeur = tel_quel;
  return 0;
}

void formate_date_macro(const char* horodate, const char* motif, std::string& texte) {
  texte.clear();
  if (motif == nullptr) return;
  std::string h = horodate ? horodate : "";
  if (h.size() < 14) h.resize(14, '0');
  auto champ = [&](char c) -> int {
    switch (c) {
      case 'S': return 0;
      case 'A': return 2;
      case 'M': return 4;
      case 'J': return 6;
      case 'h': return 8;
      case 'm': return 10;
      case 's': return 12;
      default: return -1;
    }
  };
  const std::size_t n = std::strlen(motif);
  for (std::size_t i = 0; i < n;) {
    const char c = motif[i];
    if (c == 'Q') {
      if (i + 2 < n && motif[i + 1] == 'Q' && motif[i + 2] == 'Q') {
        char jour[16];
        std::snprintf(jour, sizeof jour, "%03d", DATE_jour_annee(h.c_str()));
        texte += jour;
        i += 3;
      } else {
        texte += c;
        ++i;
      }
      continue;
    }
    const int debut = champ(c);
    if (debut < 0) {
      texte += c;
      ++i;
    } else if (i + 1 < n && motif[i + 1] == c) {
      texte.append(h, static_cast<std::size_t>(debut), 2);
      i += 2;
    } else {
      texte += h[static_cast<std::size_t>(debut) + 1];
      ++i;
    }
  }
}

// SQL Server and Oracle: one UPDATE adds 1 on the transaction's connection
// (raw slot 11 runs there) and holds the row lock to the commit; the value
// is then read on that same connection. Runs inside the caller's
// transaction, or in one of its own when none is open.
static int compteur_suivant_odbc(int clt_id, int numero, int64_t* valeur) {
  const bool propre = sql_Transact() == 0;
  auto fin = [&](int rc) {
    if (propre) {
      if (rc == 0 && sql_Commit() != 0) rc = -1;
      if (rc != 0) sql_RollBack();
    }
    if (rc != 0) log_erreur(MODULE, __LINE__, TexteLocal("Err_Mac_Cpt"), sql_ErreurBase());
    return rc;
  };
  const std::string cle = " WHERE CLT_ID=" + std::to_string(clt_id) + " AND COM_NUMERO=" + std::to_string(numero);
  for (int essai = 0; essai < 2; ++essai) {
    if (sql_ExecReq(SQL_SLOT_BRUT_1, texte_increment_compteur(clt_id, numero)) != 0) return fin(-1);
    if (sql_NbLignesModifiees() == 1) {
      if (sql_ExecReq(SQL_SLOT_BRUT_1, "SELECT COM_VALEUR FROM COMPTEUR" + cle) != 0) return fin(-1);
      std::string texte;
      const int rc = sql_Suivant(SQL_SLOT_BRUT_1) == 0 ? sql_LitColonne(SQL_SLOT_BRUT_1, 1, texte) : -1;
      sql_FermeReq(SQL_SLOT_BRUT_1);
      if (rc != 0) return fin(-1);
      if (valeur) *valeur = std::strtoll(texte.c_str(), nullptr, 10) - 1;
      return fin(0);
    }
    // First use: the row is made with the next value; when another engine
    // made it meanwhile, the unique key refuses this one and the UPDATE
    // takes it as an existing counter.
    if (insere_compteur(clt_id, numero, 2, false) == 0) {
      if (valeur) *valeur = 1;
      return fin(0);
    }
    // Any other refusal than the unique key's (a deadlock rolls the whole
    // transaction back) takes nothing.
    if (!sql_CleEnDouble()) return fin(-1);
  }
  return fin(-1);
}

int compteur_suivant(int clt_id, int numero, int64_t* valeur) {
  if (sql_TypeBase() == SQL_BASE_MSSQL || sql_TypeBase() == SQL_BASE_ORACLE)
    return compteur_suivant_odbc(clt_id, numero, valeur);
  int com_id = 0;
  int64_t v = 0;
  // Counters this process has already taken: their row exists (unless it
  // was deleted or its creation undone since, which the UPDATE below finds
  // by changing no row), so one statement does.
  static std::set<std::pair<int, int>> connus;
  const std::pair<int, int> cle{clt_id, numero};
  const bool connu = connus.count(cle) != 0;
  if (connu) {
    // One statement locks the row, adds 1 and hands back the new value
    // (the statement's LAST_INSERT_ID); no row: it was deleted meanwhile.
    // It holds no result, so it takes no slot a caller may be reading.
    const std::string texte = "UPDATE COMPTEUR SET COM_VALEUR=LAST_INSERT_ID(COM_VALEUR+1) WHERE CLT_ID=" +
                              std::to_string(clt_id) + " AND COM_NUMERO=" + std::to_string(numero);
    if (sql_ExecReqBinaire(texte.c_str(), static_cast<int>(texte.size())) != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Mac_Cpt"), sql_ErreurBase());
      return -1;
    }
    if (sql_NbLignesModifiees() == 1) {
      if (valeur) *valeur = sql_DerniereCle(0) - 1;
      return 0;
    }
    connus.erase(cle);
    return compteur_suivant(clt_id, numero, valeur);
  }
  int rc = 0;
  {
    // A plain read first: a locking read of a missing row would lock the
    // gap, and two engines creating the same counter would then deadlock.
    rc = lit_compteur(clt_id, numero, SQL_VERROU_AUCUN, &com_id, &v);
    if (rc < 0) return -1;
    if (rc == 1) {
      // The row is created with the value to hand out and then taken like
      // an existing one.
      if (cree_compteur_mysql(clt_id, numero) != 0) return -1;
    }
  }
  rc = lit_compteur(clt_id, numero, SQL_VERROU_EXCLUSIF, &com_id, &v);
  if (rc == 1) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Mac_Cpt"),
               sql_DerniereErreur());
    return -1;
  }
  if (rc != 0) return -1;
  if (enreg_compteur(clt_id, com_id, numero, v + 1) != 0) return -1;
  connus.insert(cle);
  if (valeur) *valeur = v;
  return 0;
}

int enreg_compteur(int clt_id, int com_id, int numero, int64_t valeur) {
  if (com_id == 0) return insere_compteur(clt_id, numero, valeur, true);
  int req = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "COMPTEUR", &req) != 0) {
    log_sql(__LINE__, "Err_Sql_PrepaUpdate");
    return -1;
  }
  if (pose_valeur(req, valeur) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "COM_ID", com_id) != 0) {
    log_sql(__LINE__, "Err_Sql_Update");
    return -1;
  }
  if (sql_ExecPrepa(req) != 0) {
    log_sql(__LINE__, "Err_Sql_ExecReq");
    return -1;
  }
  return 0;
}

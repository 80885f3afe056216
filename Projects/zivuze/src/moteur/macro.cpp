#include "macro.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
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

// Raw result slot of the counter's statements: on SQL Server and Oracle
// raw slot 11, which runs on the transaction's connection; on MySQL one that
// neither the request slots nor the load-smoothing pass (raw slots 11 and
// 12) read.
int slot_compteur() {
  return sql_TypeBase() == SQL_BASE_MSSQL || sql_TypeBase() == SQL_BASE_ORACLE ? SQL_SLOT_BRUT_1 : 20;
}

// Takes of one value that a deadlock may end before the value is given.
constexpr int ESSAIS_COMPTEUR = 10;

// The last take was refused by a deadlock that rolled the caller's work
// back (see refus_compteur).
bool g_refus_compteur = false;

// Engines whose takes deadlocked would meet again at once (at SERIALIZABLE
// every read locks): each waits a while of its own, longer at each try.
void attente_avant_reprise(int essai) {
  static std::minstd_rand hasard(static_cast<unsigned>(getpid()) ^
                                 static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> ms(1, 10 * essai);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(hasard)));
}

enum class Prise { Faite, Interblocage, Echec };

Prise echec_prise() { return sql_Interblocage() ? Prise::Interblocage : Prise::Echec; }

// COM_VALEUR of the counter row, read on the counter's slot without a lock:
// 0 read, 1 no row, -1 failure.
int lit_valeur(int clt_id, int numero, int64_t* valeur) {
  const int slot = slot_compteur();
  if (sql_ExecReq(slot, "SELECT COM_VALEUR FROM COMPTEUR WHERE CLT_ID=" + std::to_string(clt_id) +
                            " AND COM_NUMERO=" + std::to_string(numero)) != 0)
    return -1;
  std::string texte;
  const int rc = sql_Suivant(slot);
  const int lu = rc == SQL_FIN ? 1 : rc == 0 && sql_LitColonne(slot, 1, texte) == 0 ? 0 : -1;
  sql_FermeReq(slot);
  if (lu == 0) *valeur = std::strtoll(texte.c_str(), nullptr, 10);
  return lu;
}

// One take in the open transaction. A plain read tells whether the row is
// there: a locking read or an UPDATE of a missing row would lock its gap,
// and two engines creating the same counter would then deadlock. An
// existing row gets 1 added by one UPDATE, which locks it to the commit,
// and the value is read back in that transaction; a missing one is
// inserted with the value after 1. When another engine made it meanwhile,
// its unique key refuses this one, and the UPDATE takes it like any other.
// On MySQL a refused INSERT leaves a shared lock on the other engine's row,
// and two engines refused so deadlock when their UPDATEs want it (in a
// caller's transaction, the victim's work is gone): there one statement
// inserts the row or adds 1 to the one found, and waits for an exclusive
// lock only.
Prise prend(int clt_id, int numero, int64_t* valeur) {
  int64_t v = 0;
  const int lu = lit_valeur(clt_id, numero, &v);
  if (lu < 0) return echec_prise();
  bool existe = lu == 0;
  for (int essai = 0; essai < 3; ++essai, existe = !existe) {
    if (existe) {
      if (sql_ExecReq(slot_compteur(), texte_increment_compteur(clt_id, numero)) != 0) return echec_prise();
      if (sql_NbLignesModifiees() != 1) continue;  // deleted meanwhile
      if (lit_valeur(clt_id, numero, &v) != 0) return echec_prise();
      *valeur = v - 1;
      return Prise::Faite;
    }
    if (sql_TypeBase() == SQL_BASE_MYSQL) {
      if (sql_ExecReq(slot_compteur(), "INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (" +
                                           std::to_string(clt_id) + ", " + std::to_string(numero) +
                                           ", 2) ON DUPLICATE KEY UPDATE COM_VALEUR=COM_VALEUR+1") != 0)
        return echec_prise();
      // 1 row changed: inserted; 2: 1 added to the row found.
      if (sql_NbLignesModifiees() == 1) {
        *valeur = 1;
        return Prise::Faite;
      }
      if (lit_valeur(clt_id, numero, &v) != 0) return echec_prise();
      *valeur = v - 1;
      return Prise::Faite;
    }
    if (insere_compteur(clt_id, numero, 2, false) == 0) {
      *valeur = 1;
      return Prise::Faite;
    }
    // Only the unique key says another engine made it; any other refusal
    // takes nothing.
    if (!sql_CleEnDouble()) return echec_prise();
  }
  return Prise::Echec;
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

int compteur_suivant(int clt_id, int numero, int64_t* valeur) {
  g_refus_compteur = false;
  for (int essai = 1;; ++essai) {
    // Inside the caller's transaction, or in one of its own when none is
    // open: in autocommit the lock would end with the UPDATE, and the value
    // read after it could be another engine's.
    const bool propre = sql_Transact() == 0;
    // A take that is the first work of its transaction loses nothing of
    // its caller's to a deadlock.
    const bool premiere = propre || sql_TransactionVierge();
    int64_t v = 0;
    Prise p = prend(clt_id, numero, &v);
    if (propre) {
      if (p == Prise::Faite && sql_Commit() != 0) p = Prise::Echec;
      if (p != Prise::Faite) sql_RollBack();
    }
    if (p == Prise::Faite) {
      if (valeur) *valeur = v;
      return 0;
    }
    // A deadlock rolls back the whole transaction: taken again in a new
    // one when the take was all it held (the caller's goes on in it).
    // After the caller's earlier work, the caller's row is what may run
    // again, not the take.
    if (p == Prise::Interblocage && premiere && essai < ESSAIS_COMPTEUR) {
      attente_avant_reprise(essai);
      if (propre) continue;
      sql_RollBack();
      if (sql_Transact() == 0) continue;
    }
    g_refus_compteur = p == Prise::Interblocage;
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Mac_Cpt"), sql_ErreurBase());
    return -1;
  }
}

bool refus_compteur() { return g_refus_compteur; }

void oublie_refus_compteur() { g_refus_compteur = false; }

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

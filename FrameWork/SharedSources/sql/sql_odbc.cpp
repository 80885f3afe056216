// SQL Server and Oracle back ends over ODBC (our kit of platform/odbc).
//
// A table of request contexts, each with its own ODBC connection, made on
// the first use of its request number; request numbers 11 and 12 run on the
// connection of 1 with a result of their own, so that what they run never
// ends a read open on 1. Connection 1 carries the transaction: every change,
// every locking SELECT (and on Oracle every SELECT while a transaction is
// open) runs there, so that a rollback takes back everything the transaction
// did.
// Failures keep the driver's text as the back end's error text, go to the
// SQL trace and return the layer's codes; a refused SELECT is an error,
// never an empty result. A lost session closes its connection: the next
// operations on it answer "not connected" until the next sql_Connecte.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "fichier.h"
#include "odbc_kit.h"
#include "sql_interne.h"
#include "vavivov.h"

namespace {

constexpr int LOT = 50;          // rows fetched per batch
constexpr int DELAI_LOGON = 10;  // seconds

struct Contexte {
  std::unique_ptr<odbc::Connexion> cnx;  // own connection (1: connection 1); none for 11 and 12
  std::unique_ptr<odbc::Flux> flux;      // the open result, on cnx or on connection 1
  odbc::Connexion* flux_cnx = nullptr;   // the connection the result lives on
  std::vector<std::string> noms;         // columns of the last SELECT
  std::vector<std::string> valeurs;      // values of the current row
  bool ligne = false;                    // a row is current
  std::string sql;                       // last statement run (row count of the orchestrator)
  int nb_lignes = -1;                    // kept count of that statement, -1 not yet counted
};

bool commence_par(std::string_view s, std::string_view mot) {
  if (s.size() < mot.size()) return false;
  for (size_t i = 0; i < mot.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != mot[i]) return false;
  return s.size() == mot.size() || !std::isalnum(static_cast<unsigned char>(s[mot.size()]));
}

std::string majuscules(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string_view sans_blancs_debut(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// A statement that reads rows without changing anything.
bool est_lecture(std::string_view sql) {
  sql = sans_blancs_debut(sql);
  while (!sql.empty() && sql.front() == '(') sql = sans_blancs_debut(sql.substr(1));
  return commence_par(sql, "SELECT") || commence_par(sql, "WITH");
}

// A SELECT that takes row locks: it must hold them in the transaction.
bool est_verrouillante(std::string_view sql) {
  const std::string h = majuscules(sql);
  return h.find("XLOCK") != std::string::npos || h.find("HOLDLOCK") != std::string::npos ||
         h.find("UPDLOCK") != std::string::npos || h.find(" FOR UPDATE") != std::string::npos ||
         h.find(" LOCK IN SHARE MODE") != std::string::npos;
}

// Value of a connection item, in braces when it holds a character that
// would end or open an item.
std::string valeur_item(const std::string& v) {
  if (v.find_first_of(";{}=") == std::string::npos) return v;
  std::string r = "{";
  for (char c : v) {
    r += c;
    if (c == '}') r += '}';
  }
  r += '}';
  return r;
}

class BackEndOdbc final : public BackEndSql {
 public:
  explicit BackEndOdbc(int type) : type_(type) {}
  ~BackEndOdbc() override { ferme_tout(); }

  int Init() override {
    if (init_) return 0;
    init_ = true;
    transaction_ = 1;
    erreur_.clear();
    connexion_.clear();
    sql_OuvreTrace();
    return 0;
  }

  int Connecte(const SqlConnexion& c) override {
    erreur_.clear();
    if (!init_) Init();
    if (c.hote.empty() || c.utilisateur.empty() || c.mot_de_passe.empty()) {
      erreur_ = TexteLocal("Err_Sql_Connexion");
      refus_ = Refus::Aucun;
      return SQL_ERR_CONNEXION;
    }
    ferme_tout();
    session_perdue_ = false;
    sql_OuvreTrace();  // closed by an earlier disconnect
    connexion_ = sql_TexteConnexionOdbc(type_, c);
    try {
      for (int n = 1; n <= 4; ++n) contexte(n);
    } catch (const odbc::Erreur& e) {
      note(-1, "sql_inline_Connecte", e.what());
      ferme_tout();
      return SQL_ERR_CONNEXION;
    }
    return 0;
  }

  int Deconnecte() override {
    erreur_.clear();
    ferme_tout();
    session_perdue_ = false;
    sql_FermeTrace();
    return 0;
  }

  int ExecReq(int n, std::string_view sql) override {
    erreur_.clear();
    issue_inconnue_ = false;
    lignes_ = -1;  // no count until this statement has run
    if (sql.empty()) return SQL_ERR_BUFFER;
    if (!numero_valide(n)) return SQL_ERR_NUMSTMT;
    Contexte* ctx = nullptr;
    const int rc = prend(n, "sql_inline_ExecReq", ctx);
    if (rc) return rc;
    if (sql_TraceActive()) sql_EcritTrace(n, "sql_inline_ExecReq", sql_MasqueSecrets(sql, type_));
    vide_resultat(*ctx);
    ctx->sql.assign(sql);
    ctx->nb_lignes = -1;
    odbc::Connexion* cnx = connexion_de(*ctx, sql);
    if (!cnx) return non_connecte();
    try {
      auto flux = std::make_unique<odbc::Flux>(*cnx, sql, LOT, SQL_TAILLE_VALEUR_LONGUE);
      if (flux->a_resultat()) {
        lignes_ = flux->lignes_lues();
        for (const auto& col : flux->colonnes()) ctx->noms.push_back(col.nom);
        ctx->valeurs.assign(ctx->noms.size(), std::string());
        ctx->flux = std::move(flux);
        ctx->flux_cnx = cnx;
      } else {
        // -1 when the driver kept no count: unknown, never "no row".
        lignes_ = flux->lignes_traitees();
      }
    } catch (const odbc::Erreur& e) {
      const bool seule = !dans_transaction(*cnx);
      perdue(e, *cnx);
      note(n, "sql_inline_ExecReq", e.what(), sql);
      note_reponse_perdue(e, seule);
      return SQL_ERR_EXECREQ;
    } catch (const odbc::ValeurTropLongue&) {
      note(n, "sql_inline_ExecReq", trop_longue());
      return SQL_ERR_EXECREQ;
    }
    return 0;
  }

  int ExecReqBinaire(std::string_view sql) override {
    erreur_.clear();
    issue_inconnue_ = false;
    lignes_ = -1;
    if (sql.empty()) return SQL_ERR_EXECREQ;
    Contexte* ctx = nullptr;
    const int rc = prend(1, "sql_inline_ExecReqBinaire", ctx);
    if (rc) return rc;
    if (sql_TraceActive()) sql_EcritTrace(1, "sql_inline_ExecReqBinaire", sql_MasqueSecrets(sql, type_));
    try {
      lignes_ = ctx->cnx->execute(sql);
    } catch (const odbc::Erreur& e) {
      const bool seule = transaction_ == 1;
      perdue(e, *ctx->cnx);
      note(1, "sql_inline_ExecReqBinaire", e.what(), sql);
      note_reponse_perdue(e, seule);
      return SQL_ERR_EXECREQ;
    }
    return 0;
  }

  int ExecReqBlobFic(std::string_view sql, int fichier, int64_t taille) override {
    erreur_.clear();
    issue_inconnue_ = false;
    lignes_ = -1;
    Contexte* ctx = nullptr;
    const int rc = prend(1, "sql_inline_ExecReqBinaire", ctx);
    if (rc) return rc;
    if (sql_TraceActive()) sql_EcritTrace(1, "sql_inline_ExecReqBinaire", sql_MasqueSecrets(sql, type_));
    if (taille > static_cast<int64_t>(SQL_TAILLE_VALEUR_LONGUE)) {
      // What could not be read back is not stored.
      note(1, "sql_inline_ExecReqBinaire", trop_longue());
      return SQL_ERR_EXECREQ;
    }
    bool fichier_ok = true;
    try {
      int64_t lignes = 0;
      fichier_ok = ctx->cnx->execute_long(
          sql, taille,
          [&](char* b, size_t n) {
            size_t lu = 0;
            while (lu < n) {
              const int64_t r = FIC_lire(fichier, b + lu, n - lu);
              if (r <= 0) return false;
              lu += static_cast<size_t>(r);
            }
            return true;
          },
          &lignes);
      lignes_ = lignes;
    } catch (const odbc::Erreur& e) {
      const bool seule = transaction_ == 1;
      perdue(e, *ctx->cnx);
      note(1, "sql_inline_ExecReqBinaire", e.what(), sql);
      note_reponse_perdue(e, seule);
      return SQL_ERR_EXECREQ;
    }
    return fichier_ok ? 0 : SQL_ERR_LITFICHIER;
  }

  int FermeReq(int n) override {
    erreur_.clear();
    if (!numero_valide(n)) return SQL_ERR_NUMSTMT;
    auto it = contextes_.find(n);
    if (it == contextes_.end()) return 0;
    sql_EcritTrace(n, "sql_inline_FermeReq", {});
    it->second->flux.reset();
    it->second->flux_cnx = nullptr;
    it->second->ligne = false;
    // The count stays that of the last statement: callers free a built
    // UPDATE's request before they read how many rows it changed.
    return 0;
  }

  int Suivant(int n) override {
    erreur_.clear();
    if (!numero_valide(n)) return SQL_ERR_NUMSTMT;
    auto it = contextes_.find(n);
    Contexte* ctx = it == contextes_.end() ? nullptr : it->second.get();
    if (!ctx || !ctx->flux) {
      if (ctx) ctx->ligne = false;
      sql_EcritTrace(n, "sql_inline_Suivant", "end fetch");
      return SQL_FIN;
    }
    try {
      if (!ctx->flux->suivante()) {
        vide_resultat(*ctx);
        sql_EcritTrace(n, "sql_inline_Suivant", "end fetch");
        return SQL_FIN;
      }
    } catch (const odbc::Erreur& e) {
      odbc::Connexion* cnx = ctx->flux_cnx;
      vide_resultat(*ctx);
      if (cnx) perdue(e, *cnx);
      note(n, "sql_inline_Suivant", e.what());
      return SQL_ERR_FETCH;
    } catch (const odbc::ValeurTropLongue&) {
      vide_resultat(*ctx);
      note(n, "sql_inline_Suivant", trop_longue());
      return SQL_ERR_FETCH;
    }
    ctx->ligne = true;
    for (size_t i = 0; i < ctx->noms.size(); ++i) ctx->valeurs[i].assign(ctx->flux->valeur(i));
    if (sql_TraceActive())
      sql_EcritTrace(n, "sql_inline_Suivant",
                     ctx->noms.empty() ? std::string("no cols") : sql_LigneTrace(ctx->noms, ctx->valeurs));
    return 0;
  }

  int LitColonne(int n, int k, std::string_view& v) override {
    v = {};
    erreur_.clear();
    if (!numero_valide(n)) return SQL_ERR_NUMSTMT;
    auto it = contextes_.find(n);
    if (it == contextes_.end()) return SQL_ERR_NUMSTMT;
    const Contexte& ctx = *it->second;
    if (k < 1 || static_cast<size_t>(k) > ctx.valeurs.size() || !ctx.ligne) return SQL_ERR_FETCH;
    v = ctx.valeurs[static_cast<size_t>(k - 1)];
    return 0;
  }

  int LitColonneNom(int n, const char* nom, std::string_view& v) override {
    v = {};
    erreur_.clear();
    if (!nom) return SQL_ERR_BUFFER;
    if (!numero_valide(n)) return SQL_ERR_NUMSTMT;
    auto it = contextes_.find(n);
    if (it == contextes_.end()) return SQL_ERR_NUMSTMT;
    const Contexte& ctx = *it->second;
    if (!ctx.ligne) return SQL_ERR_FETCH;
    const std::string cherche = majuscules(nom);
    for (size_t i = 0; i < ctx.noms.size(); ++i) {
      if (majuscules(ctx.noms[i]) == cherche) {
        v = ctx.valeurs[i];
        return 0;
      }
    }
    return SQL_ERR_FETCH;
  }

  // The long value goes straight into the caller's buffer (or file), in
  // large pieces, never through a copy of the whole value.
  int LitBlobMem(std::string_view select, int max, void* octets, int* taille) override {
    *taille = 0;
    size_t n = 0;
    const int rc = lit_long(select, "sql_inline_LitBlobMem", [&](odbc::Flux& f) {
      const size_t place = static_cast<size_t>(std::max(max, 0));
      if (f.colonnes()[0].genre != odbc::Genre::Long) {
        n = f.valeur(0).size();
        if (n > place) return SQL_ERR_BUFFER;  // never handed back cut
        if (n) std::memcpy(octets, f.valeur(0).data(), n);
        return 0;
      }
      bool tient = false;
      n = f.long_dans(0, static_cast<char*>(octets), place, &tient);
      return tient ? 0 : SQL_ERR_BUFFER;
    });
    if (rc) return rc;
    *taille = static_cast<int>(n);
    return 0;
  }

  int LitBlobFic(std::string_view select, int fichier, int64_t* taille) override {
    *taille = 0;
    int64_t total = 0;
    auto ecrit = [&](const char* p, size_t n) {
      size_t fait = 0;
      while (fait < n) {
        const int64_t r = FIC_ecrire(fichier, p + fait, n - fait);
        if (r <= 0) return false;
        fait += static_cast<size_t>(r);
      }
      total += static_cast<int64_t>(n);
      return true;
    };
    const int rc = lit_long(select, "sql_inline_LitBlobFic", [&](odbc::Flux& f) {
      if (f.colonnes()[0].genre != odbc::Genre::Long)
        return ecrit(f.valeur(0).data(), f.valeur(0).size()) ? 0 : SQL_ERR_ECRITFICHIER;
      return f.long_par_morceaux(0, MORCEAU_LONG, ecrit) ? 0 : SQL_ERR_ECRITFICHIER;
    });
    *taille = total;
    return rc;
  }

  int Transact() override { return transaction("sql_inline_Transact", 1, SQL_ERR_BEGIN); }
  int Commit() override { return transaction("sql_inline_Commit", 0, SQL_ERR_COMMIT); }
  int RollBack() override { return transaction("sql_inline_RollBack", 0, SQL_ERR_ROLLBACK); }

  int64_t DerniereCle(int n) override {
    erreur_.clear();
    Contexte* ctx = nullptr;
    if (prend(1, "sql_inline_DerniereCle", ctx)) return SQL_ERR_SEQUENCE;
    int64_t cle_lue = SQL_ERR_SEQUENCE;
    if (type_ == SQL_BASE_ORACLE) {
      // The key drawn from the sequence before the INSERT.
      cle_lue = derniere_cle_;
    } else {
      // The identity made on the transaction's connection, where every
      // INSERT runs.
      try {
        odbc::Flux f(*ctx->cnx, "SELECT @@IDENTITY AS IDENT", 1, SQL_TAILLE_VALEUR_LONGUE);
        if (f.a_resultat() && f.suivante() && !f.nulle(0)) {
          const int64_t v = std::strtoll(std::string(f.valeur(0)).c_str(), nullptr, 10);
          if (v > 0) cle_lue = v;
        }
      } catch (const odbc::Erreur& e) {
        perdue(e, *ctx->cnx);
        note(n, "sql_inline_DerniereCle", e.what());
        return SQL_ERR_SEQUENCE;
      }
    }
    sql_EcritTrace(n, "sql_inline_DerniereCle", std::to_string(cle_lue));
    return cle_lue;
  }

  int64_t NbLignesModifiees() override {
    erreur_.clear();
    return lignes_;
  }

  const char* ErreurBase() override { return init_ ? erreur_.c_str() : "-1"; }
  bool IssueInconnue() const override { return issue_inconnue_; }
  bool SessionPerdue() const override { return session_perdue_; }
  // Said of the failure whose text is kept: each operation clears it first.
  bool CleEnDouble() const override { return refus_ == Refus::CleEnDouble && !erreur_.empty(); }
  bool Interblocage() const override { return refus_ == Refus::Interblocage && !erreur_.empty(); }

  int LitNouvelleConnexion(std::string_view select, std::string& valeur) override {
    erreur_.clear();
    valeur.clear();
    if (connexion_.empty()) return non_connecte();
    if (sql_TraceActive()) sql_EcritTrace(0, "sql_inline_LitNouvelleConnexion", sql_MasqueSecrets(select, type_));
    try {
      odbc::Connexion c;
      c.ouvre(connexion_, true, DELAI_LOGON, sql_DelaiRequete());
      odbc::Flux f(c, select, 1, SQL_TAILLE_VALEUR_LONGUE);
      if (!f.a_resultat() || !f.suivante()) return SQL_FIN;
      valeur.assign(f.valeur(0));
      return 0;
    } catch (const odbc::Erreur& e) {
      note(0, "sql_inline_LitNouvelleConnexion", e.what(), select);
      return SQL_ERR_EXECREQ;
    } catch (const odbc::ValeurTropLongue&) {
      note(0, "sql_inline_LitNouvelleConnexion", trop_longue());
      return SQL_ERR_EXECREQ;
    }
  }

  int ProchaineCle(const char* table, std::string& colonne, int64_t& valeur) override {
    erreur_.clear();
    colonne.clear();
    valeur = 0;
    if (type_ != SQL_BASE_ORACLE) return SQL_ERR_SEQUENCE;
    // The key of the coming INSERT, or none: never the one drawn for an
    // earlier INSERT, which would pass for this row's.
    derniere_cle_ = 0;
    if (!table || !*table) return SQL_ERR_BUFFER;
    Contexte* ctx = nullptr;
    const int rc = prend(1, "sql_inline_ProchaineCle", ctx);
    if (rc) return rc;
    int resultat = SQL_ERR_SEQUENCE;
    try {
      std::string champ;
      {
        odbc::Flux f(*ctx->cnx, "select field_name from sequences where table_name=?", 1,
                     SQL_TAILLE_VALEUR_LONGUE, {std::string(table)});
        if (f.a_resultat() && f.suivante()) champ.assign(f.valeur(0));
      }
      if (!champ.empty()) {
        // The table name is written into the statement: only a plain name.
        for (const char* p = table; *p; ++p)
          if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '$' && *p != '#')
            throw odbc::Erreur(std::string(TexteLocal("Err_Sql_NomTable")) + table, "42000");
        colonne = champ;
        odbc::Flux f(*ctx->cnx, std::string("select ") + table + "_seq.nextval from dual", 1,
                     SQL_TAILLE_VALEUR_LONGUE);
        if (f.a_resultat() && f.suivante()) {
          valeur = std::strtoll(std::string(f.valeur(0)).c_str(), nullptr, 10);
          derniere_cle_ = valeur;
        }
        resultat = 0;
      }
    } catch (const odbc::Erreur& e) {
      perdue(e, *ctx->cnx);
      note(1, "sql_inline_ProchaineCle", e.what());
      colonne.clear();
      resultat = SQL_ERR_SEQUENCE;
    }
    sql_EcritTrace(1, "sql_inline_ProchaineCle", std::to_string(valeur));
    return resultat;
  }

  int NbLignes(int n, int* nb, const char* sql) override {
    erreur_.clear();
    if (!nb || !sql || !*sql) return SQL_ERR_BUFFER;
    *nb = 0;
    if (!numero_valide(n)) return SQL_ERR_NUMSTMT;
    Contexte* c1 = nullptr;
    const int rc = prend(1, "sql_inline_NbLignes", c1);
    if (rc) return rc;
    auto it = contextes_.find(n);
    if (it == contextes_.end() || it->second->sql.empty()) return SQL_ERR_EXECREQ;
    Contexte& ctx = *it->second;
    if (ctx.nb_lignes < 0) {
      const std::string compte = sql_TexteNbLignesOdbc(type_, ctx.sql);
      try {
        odbc::Flux f(*c1->cnx, compte, 1, SQL_TAILLE_VALEUR_LONGUE);
        if (!f.a_resultat() || !f.suivante()) throw odbc::Erreur("[24000] no count", "24000");
        ctx.nb_lignes = std::atoi(std::string(f.valeur(0)).c_str());
      } catch (const odbc::Erreur& e) {
        perdue(e, *c1->cnx);
        note(n, "sql_inline_NbLignes", e.what(), compte);
        return SQL_ERR_DECONNEXION;
      }
    }
    *nb = ctx.nb_lignes;
    sql_EcritTrace(n, "sql_inline_NbLignes", std::to_string(*nb));
    return 0;
  }

  int TableExiste(const char* table) override {
    erreur_.clear();
    if (!table || !*table) return SQL_ERR_EXECREQ;
    Contexte* ctx = nullptr;
    const int rc = prend(1, "sql_inline_TableExiste", ctx);
    if (rc) return rc;
    sql_EcritTrace(1, "sql_inline_TableExiste", table);
    if (std::strlen(table) > SQL_TAILLE_TABLE) {
      erreur_ = std::string(TexteLocal("Err_Sql_TropLong")) + table;
      refus_ = Refus::Aucun;
      return SQL_ERR_DECONNEXION;
    }
    try {
      odbc::Flux f(*ctx->cnx, sql_TexteTableExisteOdbc(type_), 1, SQL_TAILLE_VALEUR_LONGUE,
                   {std::string(table)});
      return f.a_resultat() && f.suivante() ? 0 : SQL_FIN;
    } catch (const odbc::Erreur& e) {
      perdue(e, *ctx->cnx);
      note(1, "sql_inline_TableExiste", e.what());
      return SQL_ERR_DECONNEXION;
    }
  }

 private:
  // The raw request numbers that run on connection 1 without a connection
  // of their own.
  static bool sur_connexion_1(int n) { return n == SQL_SLOT_BRUT_1 || n == SQL_SLOT_BRUT_2; }
  static bool numero_valide(int n) { return n >= 1 && n <= SQL_NB_RESULTATS; }

  // The secrets the configuration holds, read untraced before the trace
  // shows any statement; a base without the dictionary has none.
  static void charge_secrets(odbc::Connexion& cnx) {
    if (!sql_TraceActive()) return;
    sql_OublieSecrets();
    const auto requetes = sql_RequetesSecrets();
    for (size_t r = 0; r < requetes.size(); ++r) {
      try {
        odbc::Flux f(cnx, requetes[r], 100, SQL_TAILLE_VALEUR_LONGUE);
        while (f.a_resultat() && f.suivante()) {
          if (f.nulle(0)) continue;
          if (r == 0) sql_NoteParametreSecret(std::strtoll(std::string(f.valeur(0)).c_str(), nullptr, 10));
          else sql_NoteValeurSecrete(f.valeur(0));
        }
      } catch (const odbc::Erreur&) {
      } catch (const odbc::ValeurTropLongue&) {
      }
    }
  }

  // Context of a request number, made and logged on at its first use.
  // Throws the kit's failure to log on (the context stays, not logged on).
  Contexte& contexte(int n) {
    auto it = contextes_.find(n);
    if (it != contextes_.end()) return *it->second;
    if (sur_connexion_1(n)) {
      contexte(1);
      auto& ctx = contextes_[n];
      ctx = std::make_unique<Contexte>();
      return *ctx;
    }
    auto& ctx = contextes_[n];
    ctx = std::make_unique<Contexte>();
    ctx->cnx = std::make_unique<odbc::Connexion>();
    // Connection 1 follows the transaction; the others only read or run on
    // their own, committed at once.
    ctx->cnx->ouvre(connexion_, n != 1 || transaction_ == 1, DELAI_LOGON, sql_DelaiRequete());
    sql_EcritTrace(n, "connection", sql_MasqueSecrets(connexion_, type_));
    if (n == 1) charge_secrets(*ctx->cnx);
    if (type_ == SQL_BASE_MSSQL) {
      // Dates of raw statements read year first on every connection, and
      // every change says how many rows it changed whatever the server's or
      // the login's default: a claim by one changed row must not read as
      // another engine's.
      for (const char* reglage : {"set dateformat ymd", "set nocount off"}) {
        try {
          ctx->cnx->execute(reglage);
        } catch (const odbc::Erreur& e) {
          sql_EcritTraceException(n, reglage, e.what());
        }
      }
    }
    return *ctx;
  }

  // The context of n with its connection logged on: 0, or -6 with the text.
  int prend(int n, const char* operation, Contexte*& ctx) {
    ctx = nullptr;
    if (connexion_.empty()) return non_connecte();
    try {
      ctx = &contexte(n);
    } catch (const odbc::Erreur& e) {
      note(n, operation, e.what());
      return SQL_ERR_CONNEXION;
    }
    const odbc::Connexion* cnx = connexion(*ctx);
    if (!cnx || !cnx->ouverte()) return non_connecte();
    return 0;
  }

  // The connection a context runs on: its own, or connection 1.
  odbc::Connexion* connexion(const Contexte& ctx) {
    if (ctx.cnx) return ctx.cnx.get();
    auto c1 = contextes_.find(1);
    return c1 == contextes_.end() ? nullptr : c1->second->cnx.get();
  }

  // Connection 1 for changes and locking reads, and on Oracle for every
  // read inside a transaction; the context's own otherwise. Null when the
  // connection to use is closed.
  odbc::Connexion* connexion_de(Contexte& ctx, std::string_view sql) {
    bool sur_1 = !est_lecture(sql) || est_verrouillante(sql) ||
                 (type_ == SQL_BASE_ORACLE && transaction_ == 0);
    odbc::Connexion* cnx = connexion(ctx);
    if (sur_1) {
      Contexte* c1 = nullptr;
      if (prend(1, "sql_inline_ExecReq", c1)) return nullptr;
      cnx = c1->cnx.get();
    }
    return cnx && cnx->ouverte() ? cnx : nullptr;
  }

  // Pieces of a long value read into a file.
  static constexpr size_t MORCEAU_LONG = 1 << 20;

  // Runs select and hands its first row to lire, long columns unread.
  int lit_long(std::string_view select, const char* operation, const std::function<int(odbc::Flux&)>& lire) {
    erreur_.clear();
    if (select.empty()) return SQL_ERR_BUFFER;
    Contexte* ctx = nullptr;
    const int rc = prend(1, operation, ctx);
    if (rc) return rc;
    if (sql_TraceActive()) sql_EcritTrace(1, operation, sql_MasqueSecrets(select, type_));
    try {
      odbc::Flux f(*ctx->cnx, select, 1, SQL_TAILLE_VALEUR_LONGUE);
      f.longs_a_la_demande();
      if (!f.a_resultat() || !f.suivante()) return SQL_FIN;
      return lire(f);
    } catch (const odbc::Erreur& e) {
      perdue(e, *ctx->cnx);
      note(1, operation, e.what(), select);
      return SQL_ERR_EXECREQ;
    } catch (const odbc::ValeurTropLongue&) {
      note(1, operation, trop_longue());
      return SQL_ERR_EXECREQ;
    }
  }

  int transaction(const char* operation, int attendu, int code) {
    erreur_.clear();
    if (code != SQL_ERR_ROLLBACK) issue_inconnue_ = false;
    Contexte* ctx = nullptr;
    const int rc = prend(1, operation, ctx);
    if (rc) return rc;
    sql_EcritTrace(1, operation, {});
    if (transaction_ != attendu) return code;
    transaction_ = attendu == 1 ? 0 : 1;
    try {
      if (attendu == 1) {
        ctx->cnx->autocommit(false);
      } else {
        ctx->cnx->termine(code == SQL_ERR_COMMIT);
        ctx->cnx->autocommit(true);
      }
    } catch (const odbc::Erreur& e) {
      perdue(e, *ctx->cnx);
      note(1, operation, e.what());
      note_reponse_perdue(e, code == SQL_ERR_COMMIT);
      return code;
    }
    return 0;
  }

  void vide_resultat(Contexte& ctx) {
    ctx.flux.reset();
    ctx.flux_cnx = nullptr;
    ctx.ligne = false;
    ctx.noms.clear();
    ctx.valeurs.clear();
  }

  // The transaction's connection with a transaction open on it.
  bool dans_transaction(const odbc::Connexion& cnx) const {
    auto c1 = contextes_.find(1);
    return transaction_ == 0 && c1 != contextes_.end() && &cnx == c1->second->cnx.get();
  }

  // After a noted failure: the answer did not come. Said for what stands on
  // its own (a commit, a statement outside a transaction).
  void note_reponse_perdue(const odbc::Erreur& e, bool seule) {
    if (!seule || !e.reponse_perdue()) return;
    issue_inconnue_ = true;
    erreur_ = TexteLocal("Err_Sql_IssueInconnue") + erreur_;
    if (erreur_.size() > 2047) erreur_.resize(2047);
  }

  // A lost session, or the transaction's connection whose last answer did
  // not come: closed for good (until the next connect), so that nothing
  // more runs on a session in doubt and later operations say "not
  // connected" at once. A read that timed out elsewhere leaves its session
  // as it was.
  void perdue(const odbc::Erreur& e, odbc::Connexion& cnx) {
    // Integrity violations share SQLSTATE 23000; the native code tells a
    // duplicate key (MariaDB 1062/1586, SQL Server 2627/2601, Oracle 1). A
    // deadlock victim (40001 for MariaDB and SQL Server, ORA-00060) has had
    // its whole transaction rolled back.
    const int n = e.natif();
    refus_vu_ = e.etat() == "23000" && (n == 1062 || n == 1586 || n == 2627 || n == 2601 || n == 1)
                    ? Refus::CleEnDouble
                : e.etat() == "40001" || (e.etat() == "61000" && n == 60) ? Refus::Interblocage
                                                                          : Refus::Aucun;
    auto c1 = contextes_.find(1);
    const bool connexion_1 = c1 != contextes_.end() && &cnx == c1->second->cnx.get();
    if (!e.connexion_perdue() && !(e.reponse_perdue() && connexion_1)) return;
    for (auto& [k, c] : contextes_)
      if (c->flux_cnx == &cnx) vide_resultat(*c);
    cnx.ferme();
    if (connexion_1) transaction_ = 1;  // its transaction is gone
    // The program cannot go on with a session closed for good: it ends, and
    // is started again with a new one.
    if (!session_perdue_) {
      session_perdue_ = true;
      sql_NoteSessionPerdue(sql_MasqueErreur(e.what(), {}, type_));
    }
  }

  void ferme_tout() {
    // Results first: one may live on another context's connection.
    for (auto& [k, c] : contextes_) c->flux.reset();
    for (auto& [k, c] : contextes_)
      if (c->cnx) c->cnx->ferme();
    contextes_.clear();
    transaction_ = 1;
  }

  // The driver's text, which may quote the statement sql: its secrets are
  // hidden as in the trace before it is kept or written anywhere.
  void note(int n, const char* operation, std::string_view message, std::string_view sql = {}) {
    // Set by perdue() just before for a driver's failure; any other noted
    // failure is neither a duplicate key nor a deadlock.
    refus_ = refus_vu_;
    refus_vu_ = Refus::Aucun;
    erreur_ = sql_MasqueErreur(message, sql, type_);
    if (erreur_.size() > 2047) erreur_.resize(2047);
    sql_EcritTraceException(n, operation, erreur_);
  }

  std::string trop_longue() const {
    return std::string(TexteLocal("Err_Sql_ValeurLongue")) + std::to_string(SQL_TAILLE_VALEUR_LONGUE);
  }

  int non_connecte() {
    erreur_ = TexteLocal("Err_Sql_NonConnecte");
    refus_ = Refus::Aucun;  // no driver failure: nothing of an earlier one stands
    return SQL_ERR_CONNEXION;
  }

  int type_;
  bool init_ = false;
  int transaction_ = 1;  // 1: none open, 0: open (on connection 1)
  bool issue_inconnue_ = false;
  bool session_perdue_ = false;  // a connection closed for loss, until the next connect
  // What refused the last statement that failed, when the server said.
  enum class Refus { Aucun, CleEnDouble, Interblocage };
  Refus refus_vu_ = Refus::Aucun;  // the failure perdue() saw, until note() takes it
  Refus refus_ = Refus::Aucun;
  std::string erreur_;
  std::string connexion_;
  std::map<int, std::unique_ptr<Contexte>> contextes_;
  int64_t lignes_ = 0;  // rows of the last statement run, -1 when it failed
  int64_t derniere_cle_ = 0;
};

// Position of the first occurrence of mot (upper case) in s, ignoring case
// and skipping quoted literals; npos when absent.
size_t cherche(const std::string& s, std::string_view mot, size_t depuis = 0) {
  const std::string h = majuscules(s);
  for (size_t i = depuis; i < h.size(); ++i) {
    if (h[i] == '\'') {
      for (++i; i < h.size() && h[i] != '\''; ++i) {
      }
      continue;
    }
    if (h.compare(i, mot.size(), mot) == 0) return i;
  }
  return std::string::npos;
}

}  // namespace

std::unique_ptr<BackEndSql> sql_CreeBackEndOdbc(int type) { return std::make_unique<BackEndOdbc>(type); }

std::string sql_TexteConnexionOdbc(int type, const SqlConnexion& c) {
  // {driver}server: the driver's name with its braces, then the server.
  std::string pilote, serveur;
  const size_t ouvre = c.hote.find('{');
  const size_t ferme = ouvre == std::string::npos ? ouvre : c.hote.find('}', ouvre);
  if (ferme != std::string::npos) {
    pilote = c.hote.substr(ouvre, ferme - ouvre + 1);
    serveur = c.hote.substr(ferme + 1);
  }
  std::string t = "DRIVER=" + pilote + ";";
  if (type == SQL_BASE_ORACLE) {
    t += "DBQ=";
    if (ferme != std::string::npos) t += "//" + serveur + "/";
    t += c.base + ";";
  } else {
    if (!serveur.empty()) t += "SERVER=" + serveur + ";";
    if (!c.port.empty()) t += "PORT=" + c.port + ";";
    t += "DATABASE=" + c.base + ";";
  }
  t += "UID=" + valeur_item(c.utilisateur) + ";";
  t += "PWD=" + valeur_item(c.mot_de_passe) + ";";
  return t;
}

std::string sql_TexteNbLignesOdbc(int type, std::string_view sql) {
  std::string s(sql);
  // Lock clauses and hints have no place in a derived table.
  for (const char* verrou : {" WITH (NOLOCK)", " WITH (XLOCK, ROWLOCK)", " WITH (HOLDLOCK, ROWLOCK)",
                             " FOR UPDATE", " LOCK IN SHARE MODE"}) {
    const std::string_view v(verrou);
    for (size_t p; (p = cherche(s, v)) != std::string::npos;) s.erase(p, v.size());
  }
  // Ordering does not change a count, and SQL Server refuses it in a derived
  // table: each ORDER BY goes with its column list, up to the parenthesis
  // that closes its level or the end. Grouping stays: it makes the rows.
  for (size_t p; (p = cherche(s, " ORDER BY ")) != std::string::npos;) {
    size_t f = p + 10;
    int prof = 0;
    for (; f < s.size(); ++f) {
      if (s[f] == '\'') {
        for (++f; f < s.size() && s[f] != '\''; ++f) {
        }
      } else if (s[f] == '(') {
        ++prof;
      } else if (s[f] == ')') {
        if (prof-- == 0) break;
      }
    }
    s.erase(p, f - p);
  }
  while (!s.empty() && (s.back() == ';' || s.back() == ' ')) s.pop_back();
  if (type == SQL_BASE_ORACLE) return "select count (*) as newtab from (" + s + ")";
  return "select count (*) from (" + s + ") as NewTab";
}

const char* sql_TexteTableExisteOdbc(int type) {
  return type == SQL_BASE_ORACLE ? "select * from user_tables where table_name=upper(?)"
                                 : "select distinct name from sys.tables where name=?";
}


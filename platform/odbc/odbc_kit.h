// Small ODBC kit over the unixODBC driver manager, in the place of the
// template library the SQL Server and Oracle back ends were written for.
//
// A Connexion logs on with a connection text, runs statements directly,
// commits and rolls back; a Flux runs a statement and, when it gives rows,
// fetches them in batches and gives the values of the current row as text.
// Every failure throws Erreur with the driver's diagnostic text.
//
// Texts are bytes (Windows-1252) passed unchanged through the ANSI calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace odbc {

// A failure of the kit: the diagnostic records of the driver manager and the
// driver, joined ("[SQLSTATE] text"), and the SQLSTATE of the first one.
class Erreur : public std::runtime_error {
 public:
  Erreur(const std::string& message, std::string etat, int natif = 0)
      : std::runtime_error(message), etat_(std::move(etat)), natif_(natif) {}
  const std::string& etat() const { return etat_; }
  int natif() const { return natif_; }
  // The session is gone (communication failure, server gone away): the
  // connection can only be closed.
  bool connexion_perdue() const;
  // The request reached the server and its answer did not come (the session
  // was lost or a time-out ended the wait): the server may have carried it
  // out.
  bool reponse_perdue() const;

 private:
  std::string etat_;
  int natif_;
};

// A long value over the limit the caller gave.
class ValeurTropLongue : public std::runtime_error {
 public:
  explicit ValeurTropLongue(size_t limite)
      : std::runtime_error("long value over " + std::to_string(limite) + " bytes"), limite_(limite) {}
  size_t limite() const { return limite_; }

 private:
  size_t limite_;
};

// How a column's value is turned into text.
enum class Genre {
  Texte,     // characters (and numbers the driver writes as text)
  Binaire,   // bytes
  Reel,      // double precision: shortest exact decimal form
  Horodate,  // "YYYY-MM-DD hh:mm:ss"
  Long,      // long text or binary: read in pieces
};

struct Colonne {
  std::string nom;
  int type_sql = 0;
  Genre genre = Genre::Texte;
  size_t largeur = 0;  // bound buffer width (not Long)
};

class Connexion {
 public:
  Connexion();
  ~Connexion();
  Connexion(const Connexion&) = delete;
  Connexion& operator=(const Connexion&) = delete;

  // Logs on (no prompt) with autocommit as asked; delai_s bounds the logon,
  // delai_requete_s (0: none) how long any later request and each statement
  // may wait for the server: the connection and query time-outs, and for
  // the MariaDB connector, which waits on its socket regardless of them, its
  // read and write time-outs (the logon is then made again with them).
  void ouvre(const std::string& texte, bool autocommit, int delai_s, int delai_requete_s = 0);
  int delai_requete() const { return delai_requete_; }
  // Rolls back open work and disconnects; never throws. Also used to drop a
  // lost session.
  void ferme();
  bool ouverte() const { return ouverte_; }
  void autocommit(bool actif);
  void termine(bool valide);  // commit or roll back
  // Runs a statement directly; rows processed (-1: no count).
  int64_t execute(std::string_view sql);
  // Runs a statement holding one parameter marker bound to a long binary
  // value of taille bytes, handed over in pieces by lit(buffer, n) (false:
  // the source failed, the statement is cancelled and false returned).
  bool execute_long(std::string_view sql, int64_t taille,
                    const std::function<bool(char*, size_t)>& lit, int64_t* lignes);

  void* dbc() const { return dbc_; }

 private:
  void* dbc_ = nullptr;
  bool ouverte_ = false;
  int delai_requete_ = 0;
};

class Flux {
 public:
  // Runs sql on cnx with the texts of params bound to its markers in order.
  // When it gives a result, the first batch of `lot` rows is fetched (lot is
  // 1 when a column is long). Long values above max_long throw
  // ValeurTropLongue while reading.
  Flux(Connexion& cnx, std::string_view sql, int lot, size_t max_long,
       const std::vector<std::string>& params = {});
  ~Flux();
  Flux(const Flux&) = delete;
  Flux& operator=(const Flux&) = delete;

  bool a_resultat() const { return !colonnes_.empty(); }
  const std::vector<Colonne>& colonnes() const { return colonnes_; }
  // Rows processed by a statement without result (-1: no count).
  int64_t lignes_traitees() const { return lignes_traitees_; }
  // Rows fetched from the server so far.
  int64_t lignes_lues() const { return lignes_lues_; }
  // Makes the next row current; false when there is none.
  bool suivante();
  bool fini() const { return fini_; }
  // Value of column i (0-based) of the current row, as text; a NULL value
  // reads as the empty text. Valid until the next row.
  std::string_view valeur(size_t i) const { return valeurs_[i]; }
  bool nulle(size_t i) const { return nulles_[i]; }

  // Long columns left unread by suivante(), for long_dans() or
  // long_par_morceaux() to read straight where they go (no copy of the whole
  // value in between). Set before the first suivante().
  void longs_a_la_demande() { longs_a_la_demande_ = true; }
  // Long column i of the current row (NULL reads as empty): its length, and
  // when it fits `place` bytes its bytes written at dest (*tient true);
  // nothing written when it does not fit. Over max_long: ValeurTropLongue.
  size_t long_dans(size_t i, char* dest, size_t place, bool* tient);
  // Long column i of the current row handed to puits in pieces of up to
  // `morceau` bytes (false from puits stops: returns false).
  bool long_par_morceaux(size_t i, size_t morceau, const std::function<bool(const char*, size_t)>& puits);

 private:
  void prepare(std::string_view sql, int lot);
  void decrit();
  bool charge_lot();
  void lit_ligne();

  void* stmt_ = nullptr;
  std::vector<Colonne> colonnes_;
  std::vector<std::vector<char>> tampons_;
  std::vector<std::vector<long>> indicateurs_;
  std::vector<std::string> valeurs_;
  std::vector<bool> nulles_;
  std::vector<std::string> params_;
  std::vector<long> ind_params_;
  size_t lot_ = 1;
  size_t max_long_;
  unsigned long lues_lot_ = 0;
  size_t position_ = 0;  // next row of the batch
  bool fini_ = false;
  bool a_long_ = false;
  bool longs_a_la_demande_ = false;
  int64_t lignes_traitees_ = -1;
  int64_t lignes_lues_ = 0;
};

}  // namespace odbc

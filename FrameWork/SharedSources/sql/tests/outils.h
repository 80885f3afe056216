// Shared set-up of the SQL layer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sql_interne.h"
#include "testsupport.h"
#include "vavivov.h"

namespace sqltest {

// Loads the installation's texts once, so that messages read as they will.
inline void charge_textes() {
  static bool fait = false;
  if (fait) return;
  fait = true;
  const std::string f = (hubtest::bin_dir() / "localisation-fr.txt").string();
  ChargementFichierLocalisation(f.c_str());
}

// A back end that answers nothing but fixed sequence keys, for statement
// texts that need one (Oracle INSERT).
class BackEndTexte : public BackEndSql {
 public:
  int Init() override { return 0; }
  int Connecte(const SqlConnexion&) override { return 0; }
  int Deconnecte() override { return 0; }
  int ExecReq(int, std::string_view) override { return SQL_ERR_EXECREQ; }
  int ExecReqBinaire(std::string_view) override { return SQL_ERR_EXECREQ; }
  int ExecReqBlobFic(std::string_view, int, int64_t) override { return SQL_ERR_EXECREQ; }
  int FermeReq(int) override { return 0; }
  int Suivant(int) override { return SQL_ERR_HANDLE; }
  int LitColonne(int, int, std::string_view&) override { return SQL_ERR_FETCH; }
  int LitColonneNom(int, const char*, std::string_view&) override { return SQL_ERR_FETCH; }
  int LitBlobMem(std::string_view, int, void*, int*) override { return SQL_ERR_EXECREQ; }
  int LitBlobFic(std::string_view, int, int64_t*) override { return SQL_ERR_EXECREQ; }
  int Transact() override { return 0; }
  int Commit() override { return 0; }
  int RollBack() override { return 0; }
  int64_t DerniereCle(int) override { return 0; }
  int64_t NbLignesModifiees() override { return 0; }
  const char* ErreurBase() override { return "-1"; }
  int ProchaineCle(const char* table, std::string& colonne, int64_t& valeur) override {
    if (std::string(table) != "S_X") return SQL_FIN;
    colonne = "S_ID";
    valeur = 41;
    return 0;
  }
  int NbLignes(int, int*, const char*) override { return SQL_ERR_HANDLE; }
  int TableExiste(const char*) override { return SQL_FIN; }
};

}  // namespace sqltest

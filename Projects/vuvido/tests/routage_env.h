// Builders of the rows that the routing tests need on top of the
// orchestrator's test set-up: formats, identifiers, output parameters and
// the result rows that an engine would write.
#pragma once

#include <string>

#include "act_flux.h"
#include "flux.h"
#include "journal_flux.h"
#include "routage.h"
#include "sortie.h"
#include "vuvido_env.h"

namespace vuvidotest {

// A format of the customer with an active document type named after it.
inline int format(const EnvOrch& env, int clt, const std::string& norme,
                  const std::string& message, const std::string& version) {
  const std::string c = std::to_string(clt);
  env.q("INSERT INTO TYPE_DOC (CLT_ID, TDOC_NOM, TDOC_ETAT) VALUES (" + c + ", 'doc " + message +
        "', 1)");
  const int t = env.dernier("TYPE_DOC", "TDOC_ID");
  env.q("INSERT INTO FORMAT (CLT_ID, TDOC_ID, FOR_NORME, FOR_NOM, FOR_VERSION) VALUES (" + c +
        ", " + std::to_string(t) + ", '" + norme + "', '" + message + "', '" + version + "')");
  return env.dernier("FORMAT", "FOR_ID");
}

inline void identifiant(const EnvOrch& env, int clt, int par, const std::string& valeur) {
  env.q("INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (" + std::to_string(par) + ", " +
        std::to_string(clt) + ", '" + valeur + "')");
}

// An output parameter of a type (PNY_ROLE 4).
inline int sortie(const EnvOrch& env, int tac, const std::string& nom, int affic = 2,
                  int avance = 0) {
  const int p = env.parametre(tac, nom, 255, affic, 4);
  env.q("UPDATE PAR_DARU SET PNY_AVANCE=" + std::to_string(avance) + ", PNY_NUM=PNY_ID " +
        "WHERE PNY_ID=" + std::to_string(p));
  return p;
}

// A pending result row as an engine writes it; colonnes and valeurs add
// ", S_X" / ", 'v'" pieces.
struct Resultat {
  int clt = 0, afx = 0, resultat = 1, typnum = 2, numero = 500, fic = 9, for_id = 0;
  int emet = 0, dest = 0, e_id = 0, numerr = 0;
  std::string libelle = "libelle";
  std::string colonnes, valeurs;
};
inline int resultat(const EnvOrch& env, const std::string& type, const Resultat& r) {
  auto s = [](int v) { return std::to_string(v); };
  env.q("INSERT INTO S_" + type +
        " (CLT_ID, AFX_ID, S_RESULT, S_NUMERR, S_LIBELLE, S_TYPNUM, S_NUMERO, FIC_ID, FOR_ID, "
        "PAR_EMET_ID, PAR_DEST_ID, E_ID, S_ETATTRAIT" + r.colonnes + ") VALUES (" + s(r.clt) +
        ", " + s(r.afx) + ", " + s(r.resultat) + ", " + s(r.numerr) + ", '" + r.libelle + "', " +
        s(r.typnum) + ", " + s(r.numero) + ", " + s(r.fic) + ", " + s(r.for_id) + ", " +
        s(r.emet) + ", " + s(r.dest) + ", " + s(r.e_id) + ", 0" + r.valeurs + ")");
  return env.dernier("S_" + type, "S_ID");
}

// Loads the activity types and routes every pending row, as a pass does:
// 0, or -1 (the number of rows handled is left out).
inline int passe_routage() {
  if (charge_types_activite() != 0) return -1;
  return traite_sorties() < 0 ? -1 : 0;
}

}  // namespace vuvidotest

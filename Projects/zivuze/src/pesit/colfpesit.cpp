// PeSIT collector through the front end (COLFPESIT): one call of the
// front-end driver per distinct pending request; one file, or with
// E_MULTIFIC "O" every file the partner has, each stored with its result
// row.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "macro.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"
#include "zqpesitfrontal.h"

namespace {

constexpr const char* MODULE = "colfpesit";
constexpr int BASE = 400000;
constexpr int SANS_FICHIER = 205;
constexpr std::size_t TAILLE_LISTE = 8001;
constexpr std::size_t TAILLE_NOM = 8;
constexpr std::size_t TAILLE_IDFIC = 256;

const std::vector<std::string> COLONNES = {
    "E_FRONTALPAR", "E_NUMTEL", "E_NUMX25", "E_DONX25", "E_IDDEM",  "E_IDSERV", "E_LOGON1",
    "E_LOGON2",     "E_TYPSIT", "E_TAILMAX", "E_IDENT", "E_OPTIONS", "E_IDFIC", "E_LGART",
    "E_COMP",       "E_TRANSC", "E_TYPDON", "E_SEPARAT", "E_MULTIFIC"};

class Collecte {
 public:
  // The work directory may be shared with other engines, of the same
  // number on another base too: the data file is taken by an exclusive
  // create, and the driver's scenario and report files are named after it.
  Collecte(const ligne::Famille& f, ligne::Parametres& p, int num_proc)
      : f_(f), p_(p), num_proc_(num_proc), donnees_(ligne::fichier_travail("colpesitf", num_proc, "rec")),
        base_(donnees_.substr(0, donnees_.size() - std::min<std::size_t>(donnees_.size(), 4))) {}

  int lance() {
    const int r = collecte();
    for (const char* ext : {".rec", ".scn", ".log"}) FIC_supprime((base_ + ext).c_str());
    return r;
  }

 private:
  // One received file stored with its result row (the input row marked
  // with the first); a refused name (sain false, fichier the name) gets an
  // error row and nothing is read. 0 or -1.
  int stocke(const std::string& fichier, bool sain, const char* nboctets, bool marque) {
    if (debut_transaction() != 0) return -1;
    int fic_id = 0;
    std::string message;
    if (!sain) {
      message = formate_texte(TexteLocal("Err_Psf_NomRecu"), {fichier});
    } else if (stocke_fichier(fichier.c_str(), evt_clt_id(), &fic_id, message) < 0) {
      annule_transaction();
      return -1;
    }
    const bool ok = fic_id != 0;
    int r = 0;
    if (prepa_sortie(f_.sortie.c_str(), num_proc_, fic_id, &r, ok ? 1 : 4, ok ? 0 : BASE + 2,
                     coupe(ok ? TexteLocal("Msg_FicRecu") : message, TAILLE_S_LIBELLE).c_str()) != 0) {
      annule_transaction();
      return -1;
    }
    if ((nboctets && sql_ValChaine(r, "S_NBOCTETS", coupe(nboctets, 9)) != 0) ||
        sql_ValChaine(r, "S_IDFIC", coupe(p_["E_IDFIC"], TAILLE_IDFIC)) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
      sql_LibereReq(r);
      annule_transaction();
      return -1;
    }
    return marque ? termine_sortie(MODULE, r, f_.entree.c_str()) : termine_sortie_seule(MODULE, r);
  }

  int collecte() {
    std::vector<char> liste(TAILLE_LISTE > ZQPESF_TAILLE_NOMS ? TAILLE_LISTE : ZQPESF_TAILLE_NOMS, '\0');
    if (ZQPESF_init("", 0, base_.c_str()) != 0)
      return ligne::ecrit_erreur(MODULE, f_, num_proc_, BASE + 1, TexteLocal("Err_Psf_Init"));
    if (execute_macros(evt_clt_id(), p_.modifiable("E_IDFIC"), TAILLE_IDFIC) < 0) {
      annule_transaction();
      return -1;
    }
    const bool multi = ligne::drapeau(p_["E_MULTIFIC"]);
    char resultat[ZQPESF_TAILLE_RESULTAT] = {};
    char libelle[ZQPESF_TAILLE_LIBELLE] = {};
    auto c = [&](const char* col) { return p_[col].c_str(); };
    const int rc = ZQPESF_transfert(c("E_FRONTALPAR"), c("E_NUMTEL"), c("E_NUMX25"), c("E_DONX25"), c("E_IDDEM"),
                                    c("E_IDSERV"), c("E_LOGON1"), c("E_LOGON2"), c("E_TYPSIT"), c("E_TAILMAX"),
                                    c("E_IDENT"), c("E_OPTIONS"), "R", c("E_MULTIFIC"), donnees_.c_str(),
                                    c("E_IDFIC"), c("E_LGART"), "1000", c("E_COMP"), c("E_TRANSC"), c("E_TYPDON"),
                                    c("E_SEPARAT"), resultat, liste.data(), libelle);
    liste.back() = '\0';
    const bool vide = liste[0] == '\0';
    if (rc == SANS_FICHIER && vide) return ligne::ecrit_resultat(MODULE, f_, num_proc_, 0, 2, 0, libelle);
    if (rc != 0 && rc != SANS_FICHIER && !(multi && !vide))
      return ligne::ecrit_erreur(MODULE, f_, num_proc_, BASE + rc, libelle);
    if (!multi) return stocke(donnees_, true, resultat, true);

    const std::string noms(liste.data());
    for (std::size_t i = 0; i + TAILLE_NOM <= noms.size(); i += TAILLE_NOM) {
      // The front end names the files it received: each one is a plain
      // name of the work directory, or refused unread.
      const std::string nom = noms.substr(i, TAILLE_NOM);
      std::string fichier;
      const bool sain = FIC_chemin_dans(config_rep_tmp(), nom, false, fichier) == FIC_CHEMIN_ACCEPTE;
      const int s = stocke(sain ? fichier : nom, sain, nullptr, i == 0);
      if (sain) FIC_supprime(fichier.c_str());
      if (s != 0) return -1;
    }
    // A failure after some files is written once they are stored.
    if (rc != 0 && rc != SANS_FICHIER)
      return ligne::ecrit_resultat(MODULE, f_, num_proc_, 0, 4, BASE + rc, libelle);
    return 0;
  }

  const ligne::Famille& f_;
  ligne::Parametres& p_;
  int num_proc_;
  std::string donnees_, base_;
};

}  // namespace

int entree_COLFPESIT(int num_proc) {
  const ligne::Famille f(TAC_COLFPESIT, BASE, false, true);
  return ligne::traite_demandes(MODULE, "Err_Psf_EntreeCol", f, num_proc, COLONNES,
                               [&](ligne::Parametres& p) { return Collecte(f, p, num_proc).lance(); });
}

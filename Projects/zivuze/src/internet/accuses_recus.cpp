// Receipt tracking of the S/MIME and AS1 senders. A sent row that asked
// for a receipt waits (S_RECEP_ACC "0") until its receipt is matched or its
// delay runs out; either closes it once (S_RECEP_ACC "1") and writes one
// more result row in the same transaction: S_RESULT 2 for a receipt, 4
// (430028 / 500028) for an overdue one.
//
// A receipt matches the sent row whose S_MSG_ID is exactly the Message-ID
// of its Original-Message-ID line (blanks around and angle brackets taken
// off), of the same customer, mailbox and addresses. A report that cannot
// be read or matched is marked handled with 430024 / 500024 and the engine
// goes on. The time-out pass covers every customer; each overdue row is
// written for the customer of its sent row.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "activites.h"
#include "config.h"
#include "courriel.h"
#include "expreg.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"
#include "zqsmime_appels.h"

namespace courriel {

namespace {

struct Suivi {
  const char* module;
  const char* prefixe;
  int tac;
  int numerr_delai;
  int numerr_non_rapproche;
  int numerr_extraction;
  std::string entree, sortie;
};

Suivi suivi(Canal canal) {
  Suivi s = canal == Canal::smime
                ? Suivi{"pressmime", "pressmime", TAC_PRESSMIME, 430028, 430024, 420010, "", ""}
                : Suivi{"presas1", "presas1", TAC_PRESAS1, 500028, 500024, 490010, "", ""};
  noms_tables_activite(s.tac, s.entree, s.sortie);
  return s;
}

// A sent row waiting for its receipt.
struct Envoi {
  int s_id = 0, clt_id = 0, afx_id = 0, numproc = 0, typnum = 0, numero = 0, for_id = 0,
      par_emet_id = 0, par_dest_id = 0, e_id = 0, fic_id = 0;
  std::string delai, datetrait, sujet, nomfic, msg_id, to, from, utilisateur_pop, serveur_pop;
};

int marque_accuse_recu(const Suivi& s, int s_id, bool& ferme) {
  ferme = false;
  int r = 0;
  if (sql_PrepaReq(3, 0, 0, 0, s.sortie.c_str(), &r) != 0)
    return echec_sql(s.module, __LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValChaine(r, "S_RECEP_ACC", "1") != 0 || sql_ValDateCourante(r, "S_DATETRAIT") != 0 ||
      sql_WhereInt(r, 1, 1, "S_ID", s_id) != 0 ||
      sql_WhereChaine(r, 1, 1, "S_RECEP_ACC", "0") != 0) {
    sql_LibereReq(r);
    return echec_sql(s.module, __LINE__, "Err_Sql_Update");
  }
  if (sql_ExecPrepa(r) != 0) return echec_sql(s.module, __LINE__, "Err_Sql_ExecReq");
  // Closed once: another engine may have closed it first.
  ferme = sql_NbLignesModifiees() == 1;
  return 0;
}

int ecrit_sortie_accuse(const Suivi& s, const Envoi& e, int s_result, int numerr,
                        const std::string& libelle, const std::string& msg_id,
                        const std::string& to, const std::string& from,
                        const std::string& delai, const std::string& utilisateur_pop,
                        const std::string& serveur_pop) {
  int r = 0;
  if (sql_PrepaReq(2, 0, 0, 0, s.sortie.c_str(), &r) != 0)
    return echec_sql(s.module, __LINE__, "Err_Sql_PrepaInsert");
  auto t = [&](const char* c, const std::string& v) {
    return sql_ValChaine(r, c, coupe(v, 255)) == 0;
  };
  const bool ok =
      sql_ValInt(r, "CLT_ID", e.clt_id) == 0 && sql_ValInt(r, "AFX_ID", e.afx_id) == 0 &&
      (e.for_id == 0 || sql_ValInt(r, "FOR_ID", e.for_id) == 0) &&
      (e.par_emet_id == 0 || sql_ValInt(r, "PAR_EMET_ID", e.par_emet_id) == 0) &&
      (e.par_dest_id == 0 || sql_ValInt(r, "PAR_DEST_ID", e.par_dest_id) == 0) &&
      sql_ValInt(r, "S_NUMPROC", e.numproc) == 0 && sql_ValInt(r, "S_TYPNUM", e.typnum) == 0 &&
      sql_ValInt(r, "S_NUMERO", e.numero) == 0 && sql_ValInt(r, "S_ETATTRAIT", 0) == 0 &&
      sql_ValDateCourante(r, "S_DATECREAT") == 0 &&
      (e.fic_id == 0 || sql_ValInt(r, "FIC_ID", e.fic_id) == 0) &&
      sql_ValInt(r, "S_RESULT", s_result) == 0 && sql_ValInt(r, "S_NUMERR", numerr) == 0 &&
      t("S_LIBELLE", libelle) && sql_ValInt(r, "E_ID", e.e_id) == 0 && t("S_SUJET", e.sujet) &&
      t("S_TO", to) && t("S_FROM", from) && t("S_NOMFIC", e.nomfic) && t("S_MSG_ID", msg_id) &&
      t("S_DELAI_MDN", delai) && t("S_RECEP_ACC", "1") && t("S_SERVEURPOP", serveur_pop) &&
      t("S_NOMUTILPOP", utilisateur_pop);
  if (!ok) {
    sql_LibereReq(r);
    return echec_sql(s.module, __LINE__, "Err_Sql_Insert");
  }
  if (sql_ExecPrepa(r) != 0) return echec_sql(s.module, __LINE__, "Err_Sql_ExecReq");
  return 0;
}

// Columns of a sent row, in reading order.
const char* const COLONNES_ENVOI[] = {
    "S_ID",     "CLT_ID",      "AFX_ID",      "S_NUMPROC", "S_TYPNUM", "S_NUMERO",
    "FOR_ID",   "PAR_EMET_ID", "PAR_DEST_ID", "E_ID",      "FIC_ID",   "S_DELAI_MDN",
    "S_SUJET",  "S_NOMFIC",    "S_MSG_ID",    "S_TO",      "S_FROM",   "S_NOMUTILPOP",
    "S_SERVEURPOP"};

bool lit_envoi(int r, Envoi& e) {
  int* entiers[] = {&e.s_id,   &e.clt_id,      &e.afx_id,      &e.numproc, &e.typnum, &e.numero,
                    &e.for_id, &e.par_emet_id, &e.par_dest_id, &e.e_id,    &e.fic_id};
  int col = 1;
  for (int* i : entiers)
    if (sql_LitInt(r, col++, i) != 0) return false;
  std::string* textes[] = {&e.delai, &e.sujet, &e.nomfic, &e.msg_id, &e.to, &e.from,
                           &e.utilisateur_pop, &e.serveur_pop};
  for (std::string* t : textes)
    if (sql_LitChaine(r, col++, *t) != 0) return false;
  return sql_LitDate(r, col, e.datetrait) == 0;
}

int prepare_envois(const Suivi& s, int* r) {
  if (sql_PrepaReq(1, 0, 0, 0, s.sortie.c_str(), r) != 0)
    return echec_sql(s.module, __LINE__, "Err_Sql_PrepaReq");
  for (const char* c : COLONNES_ENVOI)
    if (sql_ColSelect(*r, 1, c) != 0) {
      sql_LibereReq(*r);
      return echec_sql(s.module, __LINE__, "Err_Sql_ColSelect");
    }
  if (sql_ColSelect(*r, 1, "S_DATETRAIT") != 0) {
    sql_LibereReq(*r);
    return echec_sql(s.module, __LINE__, "Err_Sql_ColSelect");
  }
  return 0;
}

int traite_delai_depasse(const Suivi& s, const Envoi& e, int delai) {
  const std::string texte = formate_texte(TexteLocal("Err_Smm_NoARDelai"), {e.delai});
  if (e.datetrait.empty()) return 0;  // not taken yet: its delay has not started
  const int64_t limite = DATE_minutes(TPS_horodate().c_str()) - int64_t{delai} * 1440;
  if (DATE_minutes(e.datetrait.c_str()) >= limite) return 0;
  if (debut_transaction() != 0) return -1;
  bool ferme = false;
  if (marque_accuse_recu(s, e.s_id, ferme) != 0 ||
      (ferme && ecrit_sortie_accuse(s, e, 4, s.numerr_delai, texte, e.msg_id, e.to, e.from,
                                    e.delai, e.utilisateur_pop, e.serveur_pop) != 0)) {
    annule_transaction();
    return -1;
  }
  return valide_transaction() == 0 ? 0 : -1;
}

// Reads a report: the acknowledged Message-ID and the disposition of its
// (last) disposition-notification part. 0 read, 1 unreadable (numerr and
// texte set), -1 failure.
int lit_accuse_recu(const Suivi& s, int num_proc, int fic_id, Disposition& d, int& numerr,
                    std::string& texte) {
  d = Disposition{};
  const std::string out = fichier_travail(s.prefixe, num_proc, "out");
  const std::string pj = fichier_travail(s.prefixe, num_proc, "pj");
  auto fin = [&](int rc) {
    FIC_supprime(out.c_str());
    FIC_supprime(pj.c_str());
    return rc;
  };
  std::string msg;
  int64_t taille = 0;
  if (extrait_fichier(evt_clt_id(), fic_id, out.c_str(), 'E', &taille, msg) < 0) return fin(-1);
  if (!msg.empty()) {
    numerr = s.numerr_extraction;
    texte = coupe(msg + " : " + out, TAILLE_MESSAGE);
    return fin(1);
  }
  smime::Entete e;
  if (smime::lecture_mailfic(out, e, msg) != 0) {
    log_erreur(s.module, __LINE__, msg.c_str(), "lecture_mailfic");
    texte = coupe(msg, TAILLE_MESSAGE);
    return fin(1);
  }
  if (REG_compil(1, "[Mm]essage/[Dd]isposition-[Nn]otification", 0) != 0) {
    log_erreur(s.module, __LINE__, TexteLocal("Err_Reg_Compil"), "");
    return fin(-1);
  }
  for (int i = 0; i < e.nb_corps; ++i) {
    FIC_supprime(pj.c_str());
    std::string type, description;
    if (smime::lecture_pj(i, out, pj, type, description, nullptr, msg) != 0) {
      log_erreur(s.module, __LINE__, msg.c_str(), "traite_cur_mail()");
      texte = coupe(msg, TAILLE_MESSAGE);
      return fin(1);
    }
    int position = 0;
    const int rc = REG_exec_all(1, 1, type.c_str(), static_cast<int>(type.size()), 0, &position);
    if (rc == -1) continue;
    if (rc < -1) {
      log_erreur(s.module, __LINE__, TexteLocal("Err_Reg_Exec"), type.c_str());
      return fin(-1);
    }
    std::ifstream f(pj, std::ios::binary);
    std::ostringstream contenu;
    contenu << f.rdbuf();
    if (f.bad()) {
      log_erreur(s.module, __LINE__, TexteLocal("Err_Smm_LecturePJ"), pj.c_str());
      return fin(-1);
    }
    if (lit_disposition(contenu.str(), d) != 0) return fin(-1);
    // The patterns of the disposition took slot 1: compile the part test again.
    if (REG_compil(1, "[Mm]essage/[Dd]isposition-[Nn]otification", 0) != 0) return fin(-1);
  }
  return fin(0);
}

// The waiting sent row of a receipt. 0 found, 1 none, -1 failure.
int cherche_envoi_origine(const Suivi& s, const std::string& msg_id, const std::string& mmd_to,
                          const std::string& mmd_from, const std::string& serveur_pop,
                          const std::string& utilisateur_pop, Envoi& e) {
  if (msg_id.empty()) return 1;
  int r = 0;
  if (prepare_envois(s, &r) != 0) return -1;
  if (sql_WhereInt(r, 1, 1, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereChaine(r, 1, 1, "S_MSG_ID", msg_id) != 0 ||
      sql_WhereChaine(r, 1, 1, "S_SERVEURPOP", serveur_pop) != 0 ||
      sql_WhereChaine(r, 1, 1, "S_NOMUTILPOP", utilisateur_pop) != 0 ||
      sql_WhereChaine(r, 1, 1, "S_TO", mmd_from) != 0 ||
      sql_WhereChaine(r, 1, 1, "S_FROM", mmd_to) != 0 ||
      sql_WhereChaine(r, 1, 1, "S_RECEP_ACC", "0") != 0 ||
      sql_WhereInt(r, 1, 1, "S_ETATTRAIT", 1) != 0) {
    sql_LibereReq(r);
    return echec_sql(s.module, __LINE__, "Err_Sql_Where");
  }
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) return 1;
    if (rc != 0) return echec_sql(s.module, __LINE__, "Err_Sql_Lecture");
    if (!lit_envoi(r, e)) {
      sql_LibereReq(r);
      return echec_sql(s.module, __LINE__, "Err_Sql_Lecture");
    }
    // The database compares texts without regard to case or trailing
    // blanks: the identifier must be the very same.
    if (e.msg_id == msg_id) {
      sql_LibereReq(r);
      return 0;
    }
  }
}

}  // namespace

int verifie_delais_accuses(Canal canal) {
  const Suivi s = suivi(canal);
  int r = 0;
  if (prepare_envois(s, &r) != 0) return -1;
  if (sql_WhereInt(r, 1, 3, "S_DELAI_MDN", 0) != 0 ||
      sql_WhereChaine(r, 1, 1, "S_RECEP_ACC", "0") != 0 ||
      sql_WhereInt(r, 1, 1, "S_ETATTRAIT", 1) != 0) {
    sql_LibereReq(r);
    return echec_sql(s.module, __LINE__, "Err_Sql_Where");
  }
  std::vector<Envoi> envois;
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) break;
    if (rc != 0) {
      log_erreur(s.module, __LINE__, TexteLocal("Err_Smm_SortiePres"), sql_DerniereErreur());
      return -1;
    }
    Envoi e;
    if (!lit_envoi(r, e)) {
      sql_LibereReq(r);
      return echec_sql(s.module, __LINE__, "Err_Sql_Lecture");
    }
    envois.push_back(std::move(e));
  }
  for (const Envoi& e : envois) {
    const int delai = static_cast<int>(std::strtol(e.delai.c_str(), nullptr, 10));
    if (delai > 0 && traite_delai_depasse(s, e, delai) != 0) return -1;
  }
  return 0;
}

int rapproche_accuses(Canal canal, int num_proc, const std::string& serveur_pop,
                      const std::string& utilisateur_pop) {
  const Suivi s = suivi(canal);
  std::vector<LigneColmail> rapports;
  if (lit_colmail_attente(serveur_pop, utilisateur_pop, 1, false, rapports) != 0) return -1;
  for (const LigneColmail& m : rapports) {
    Disposition d;
    int numerr = 0;
    std::string texte;
    if (lit_accuse_recu(s, num_proc, m.fic_id, d, numerr, texte) < 0) return -1;
    Envoi e;
    const int rc = cherche_envoi_origine(s, identifiant_nu(d.original_id), m.to, m.from,
                                         serveur_pop, utilisateur_pop, e);
    if (rc < 0) return -1;
    bool ferme = false;
    if (rc == 0) {
      if (debut_transaction() != 0) return -1;
      int marque = 0;
      if (marque_accuse_recu(s, e.s_id, ferme) != 0 ||
          (ferme &&
           (ecrit_sortie_accuse(s, e, 2, 0, formate_texte(TexteLocal("Msg_Smm_Acquitte"), {d.status}),
                                m.msgid, m.from, m.to, "0", utilisateur_pop, serveur_pop) != 0 ||
            (marque = colmail_traite(m.mmd_id, 0,
                                     formate_texte(TexteLocal("Msg_Smm_ARRapproche"), {d.status}))) < 0))) {
        annule_transaction();
        return -1;
      }
      // Another engine that handled the report first has said all of it.
      if (!ferme || marque == 1) annule_transaction();
      else if (valide_transaction() != 0) return -1;
      if (marque == 1) continue;
    }
    if (!ferme &&
        colmail_traite(m.mmd_id, s.numerr_non_rapproche,
                       formate_texte(TexteLocal("Err_Smm_ARNonRapproche"), {d.status})) < 0)
      return -1;
  }
  return 0;
}

}  // namespace courriel

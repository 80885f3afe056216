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
//
// Identifiers are guessable: a sending that asked for a signed receipt (an
// AS1 one, which keeps in S_MIC the MICs of what it sent) is closed only by
// a receipt signed by the receiving partner's certificate (checked under
// the certificate strategy) whose Received-Content-MIC is one of them. A
// signed receipt is read inside its signature once that is checked, for
// every sending. A receipt that proves nothing leaves the sending waiting
// and is kept as a warning row (S_RESULT 3, 430025 / 500025) beside it; so
// is one whose disposition does not read. A proven receipt whose
// disposition says the partner failed (failed, processed/error), signed by
// the partner, closes the sending as a failure: S_RESULT 4 (430026 /
// 500026), which a backup step may follow; an unsigned one is a warning.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "activites.h"
#include "certificat.h"
#include "config.h"
#include "courriel.h"
#include "expreg.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "mail.h"
#include "rfc822.h"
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
  int numerr_non_prouve;
  int numerr_echec;
  int numerr_extraction;
  bool avec_mic;  // the result table keeps the MICs of a sending (S_MIC)
  std::string entree, sortie;
};

Suivi suivi(Canal canal) {
  Suivi s = canal == Canal::smime
                ? Suivi{"pressmime", "pressmime", TAC_PRESSMIME, 430028, 430024, 430025, 430026, 420010, false, "", ""}
                : Suivi{"presas1", "presas1", TAC_PRESAS1, 500028, 500024, 500025, 500026, 490010, true, "", ""};
  noms_tables_activite(s.tac, s.entree, s.sortie);
  return s;
}

// A sent row waiting for its receipt.
struct Envoi {
  int s_id = 0, clt_id = 0, afx_id = 0, numproc = 0, typnum = 0, numero = 0, for_id = 0,
      par_emet_id = 0, par_dest_id = 0, e_id = 0, fic_id = 0;
  std::string delai, datetrait, sujet, nomfic, msg_id, to, from, utilisateur_pop, serveur_pop;
  std::string mic;  // the MICs of what was sent when a signed receipt was asked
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

bool lit_envoi(const Suivi& s, int r, Envoi& e) {
  int* entiers[] = {&e.s_id,   &e.clt_id,      &e.afx_id,      &e.numproc, &e.typnum, &e.numero,
                    &e.for_id, &e.par_emet_id, &e.par_dest_id, &e.e_id,    &e.fic_id};
  int col = 1;
  for (int* i : entiers)
    if (sql_LitInt(r, col++, i) != 0) return false;
  std::string* textes[] = {&e.delai, &e.sujet, &e.nomfic, &e.msg_id, &e.to, &e.from,
                           &e.utilisateur_pop, &e.serveur_pop};
  for (std::string* t : textes)
    if (sql_LitChaine(r, col++, *t) != 0) return false;
  if (sql_LitDate(r, col++, e.datetrait) != 0) return false;
  return !s.avec_mic || sql_LitChaine(r, col, e.mic) == 0;
}

int prepare_envois(const Suivi& s, int* r) {
  if (sql_PrepaReq(1, 0, 0, 0, s.sortie.c_str(), r) != 0)
    return echec_sql(s.module, __LINE__, "Err_Sql_PrepaReq");
  for (const char* c : COLONNES_ENVOI)
    if (sql_ColSelect(*r, 1, c) != 0) {
      sql_LibereReq(*r);
      return echec_sql(s.module, __LINE__, "Err_Sql_ColSelect");
    }
  if (sql_ColSelect(*r, 1, "S_DATETRAIT") != 0 || (s.avec_mic && sql_ColSelect(*r, 1, "S_MIC") != 0)) {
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

const char* const MOTIF_NOTIFICATION = "[Mm]essage/[Dd]isposition-[Nn]otification";

// The work files of the report being read, deleted with the object.
struct FichiersRapport {
  std::string out, pj, crt;
  FichiersRapport(const Suivi& s, int num_proc)
      : out(fichier_travail(s.prefixe, num_proc, "out")),
        pj(fichier_travail(s.prefixe, num_proc, "pj")),
        crt(fichier_travail(s.prefixe, num_proc, "ecrt_sign")) {}
  ~FichiersRapport() {
    for (const std::string* p : {&out, &pj, &crt}) FIC_supprime(p->c_str());
  }
  FichiersRapport(const FichiersRapport&) = delete;
  FichiersRapport& operator=(const FichiersRapport&) = delete;
};

// The acknowledged Message-ID, the disposition and the MIC of the (last)
// disposition-notification part of the mail file, read once. 0 read, 1
// unreadable (texte says why), -1 failure.
int lit_dispositions(const Suivi& s, const FichiersRapport& f, Disposition& d, std::string& texte) {
  d = Disposition{};
  if (REG_compil(1, MOTIF_NOTIFICATION, 0) != 0) {
    log_erreur(s.module, __LINE__, TexteLocal("Err_Reg_Compil"), "");
    return -1;
  }
  bool echec = false;
  std::string illisible;
  auto par_piece = [&](const smime::PieceLue& p) {
    if (p.code != 0 && p.code != smime::NOM_PJ_REFUSE) {
      log_erreur(s.module, __LINE__, p.message.c_str(), "traite_cur_mail()");
      illisible = p.message;
      return 1;
    }
    int position = 0;
    const int rc = REG_exec_all(1, 1, p.type.c_str(), static_cast<int>(p.type.size()), 0, &position);
    if (rc == -1) return 0;
    if (rc < -1) {
      log_erreur(s.module, __LINE__, TexteLocal("Err_Reg_Exec"), p.type.c_str());
      echec = true;
      return 1;
    }
    std::string contenu;
    if (!FIC_lit_tout(f.pj, contenu)) {
      log_erreur(s.module, __LINE__, TexteLocal("Err_Smm_LecturePJ"), f.pj.c_str());
      echec = true;
      return 1;
    }
    // The patterns of the disposition take slot 1: the part test is
    // compiled again for the next part.
    if (lit_disposition(contenu, d) != 0 || REG_compil(1, MOTIF_NOTIFICATION, 0) != 0) {
      echec = true;
      return 1;
    }
    return 0;
  };
  int nb = 0;
  std::string msg;
  const int rc = smime::lecture_pjs(f.out, f.pj, false, par_piece, nb, msg);
  if (echec) return -1;
  if (!illisible.empty()) {
    texte = coupe(illisible, TAILLE_MESSAGE);
    return 1;
  }
  if (rc != 0) {
    log_erreur(s.module, __LINE__, msg.c_str(), "lecture_mailfic");
    texte = coupe(msg, TAILLE_MESSAGE);
    return 1;
  }
  return 0;
}

// Writes the stored report into the "out" work file and reads it. 0 read,
// 1 unreadable (numerr and texte set when the file store refused it), -1
// failure.
int lit_accuse_recu(const Suivi& s, const FichiersRapport& f, int fic_id, Disposition& d, int& numerr,
                    std::string& texte) {
  d = Disposition{};
  std::string msg;
  int64_t taille = 0;
  if (extrait_fichier(evt_clt_id(), fic_id, f.out.c_str(), 'E', &taille, msg) < 0) return -1;
  if (!msg.empty()) {
    numerr = s.numerr_extraction;
    texte = coupe(msg + " : " + f.out, TAILLE_MESSAGE);
    return 1;
  }
  return lit_dispositions(s, f, d, texte);
}

// Whether the report proves the receipt of the sending: its signature
// checked against the receiving partner's certificate (and that
// certificate under the strategy), then its disposition read again from
// what the signature covered (d takes it), naming the same message, and,
// when the sending asked for a signed receipt, its MIC one of the
// sending's (a failure may give none). 0 with pourquoi empty when it does, or saying why not; -1
// failure.
int prouve_accuse(const Suivi& s, const FichiersRapport& f, const Envoi& e, bool signe, Disposition& d,
                  std::string& pourquoi) {
  pourquoi.clear();
  if (!signe) {
    pourquoi = TexteLocal("Err_Smm_ARNonSigne");
    return 0;
  }
  int etat = 3;
  int rc = choisit_certificat_partenaire(e.par_dest_id, USAGE_SIGNATURE, f.crt, nullptr, nullptr, &etat, nullptr);
  if (rc < 0) return -1;
  if (rc > 0) {
    texte_erreur_certificat(rc, ROLE_DESTINATAIRE, USAGE_SIGNATURE, pourquoi);
    return 0;
  }
  int nb = 0, signe_lu = -1, chiffre = -1;
  std::string msg;
  if (smime::decrypte_mail_ex(f.out, "", f.crt, "", "", nb, msg, signe_lu, chiffre) != 0 || signe_lu != 1) {
    pourquoi = msg.empty() ? std::string(TexteLocal("Err_Smm_Signature")) : msg;
    return 0;
  }
  rc = controle_certificat(f.crt, strategie_certificat(), &etat);
  if (rc < 0) return -1;
  if (rc > 0) {
    texte_erreur_certificat(rc, ROLE_DESTINATAIRE, USAGE_SIGNATURE, pourquoi);
    return 0;
  }
  Disposition signee;
  std::string texte;
  rc = lit_dispositions(s, f, signee, texte);
  if (rc < 0) return -1;
  if (rc > 0 || identifiant_nu(signee.original_id) != identifiant_nu(d.original_id)) {
    pourquoi = formate_texte(TexteLocal("Err_Smm_ARAutreMessage"), {signee.original_id});
    return 0;
  }
  // A partner that failed may have no MIC of the content to give; one it
  // gives must be the sending's.
  if (!e.mic.empty() && (signee.issue != IssueMdn::echec || !signee.mic.empty()) &&
      !mic_concorde(e.mic, signee.mic)) {
    pourquoi = formate_texte(TexteLocal("Err_Smm_ARMic"), {signee.mic});
    return 0;
  }
  d = signee;
  return 0;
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
    if (!lit_envoi(s, r, e)) {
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
    if (!lit_envoi(s, r, e)) {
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
    const FichiersRapport f(s, num_proc);
    Disposition d;
    int numerr = 0;
    std::string texte;
    if (lit_accuse_recu(s, f, m.fic_id, d, numerr, texte) < 0) return -1;
    Envoi e;
    const int rc = cherche_envoi_origine(s, identifiant_nu(d.original_id), m.to, m.from,
                                         serveur_pop, utilisateur_pop, e);
    if (rc < 0) return -1;
    bool ferme = false;
    if (rc == 0) {
      // A signed receipt is read inside its signature once that is
      // checked; a sending that asked for a signed one takes nothing else.
      std::string soustype = m.soustype;
      std::transform(soustype.begin(), soustype.end(), soustype.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const bool signe = soustype.rfind("signed", 0) == 0;
      std::string pourquoi;
      if ((signe || !e.mic.empty()) && prouve_accuse(s, f, e, signe, d, pourquoi) < 0) return -1;
      // A disposition that does not read says nothing of the delivery. Nor
      // does a failure that no signature of the partner's proves: anyone
      // who can mail the mailbox could write it, and a backup step would
      // send the file again.
      if (pourquoi.empty() && d.issue == IssueMdn::illisible) pourquoi = TexteLocal("Err_Smm_ARIllisible");
      if (pourquoi.empty() && d.issue == IssueMdn::echec && !signe) pourquoi = TexteLocal("Err_Smm_AREchecNonSigne");
      if (debut_transaction() != 0) return -1;
      int marque = 0;
      if (!pourquoi.empty()) {
        // Kept beside the sending, which goes on waiting.
        const std::string avertissement = formate_texte(TexteLocal("Err_Smm_ARNonProuve"), {pourquoi});
        if (ecrit_sortie_accuse(s, e, 3, s.numerr_non_prouve, avertissement, m.msgid, m.from, m.to, "0",
                                utilisateur_pop, serveur_pop) != 0 ||
            (marque = colmail_traite(m.mmd_id, s.numerr_non_prouve, avertissement)) < 0) {
          annule_transaction();
          return -1;
        }
        if (marque == 1) annule_transaction();
        else if (valide_transaction() != 0) return -1;
        continue;
      }
      // The partner says it failed, and the receipt proves it is the
      // partner's: the sending failed.
      const bool echec = d.issue == IssueMdn::echec;
      if (marque_accuse_recu(s, e.s_id, ferme) != 0 ||
          (ferme &&
           (ecrit_sortie_accuse(s, e, echec ? 4 : 2, echec ? s.numerr_echec : 0,
                                formate_texte(TexteLocal(echec ? "Err_Smm_AREchec" : "Msg_Smm_Acquitte"), {d.status}),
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

std::string mic_envoi(std::string_view contenu) {
  struct Algo {
    const char* nom;
    const EVP_MD* (*md)();
  };
  static const Algo algos[] = {{"sha1", EVP_sha1}, {"sha-256", EVP_sha256}, {"md5", EVP_md5}};
  std::string r;
  for (const Algo& a : algos) {
    unsigned char empreinte[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(contenu.data(), contenu.size(), empreinte, &n, a.md(), nullptr) != 1) return "";
    size_t lg = 0;
    char* b64 = RFC822_encode_base64(empreinte, n, &lg, 0);
    r += (r.empty() ? "" : "; ") + std::string(b64, lg) + ", " + a.nom;
    MAIL_libere(&b64);
  }
  return r;
}

namespace {

// "sha1", "SHA-1" -> "sha1"; "sha-256", "SHA256" -> "sha256".
std::string nom_algo(std::string a) {
  std::string r;
  for (unsigned char c : a)
    if (c != '-' && c != ' ' && c != '\t') r += static_cast<char>(std::tolower(c));
  return r;
}

// "<base64>, <algorithm>" into its two halves, blanks around taken off.
bool separe_mic(const std::string& t, std::string& valeur, std::string& algo) {
  const std::size_t v = t.find(',');
  if (v == std::string::npos) return false;
  auto nu = [](std::string x) {
    const std::size_t a = x.find_first_not_of(" \t"), b = x.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : x.substr(a, b - a + 1);
  };
  valeur = nu(t.substr(0, v));
  algo = nom_algo(nu(t.substr(v + 1)));
  return !valeur.empty() && !algo.empty();
}

}  // namespace

bool mic_concorde(const std::string& emis, const std::string& recu) {
  std::string valeur, algo;
  if (!separe_mic(recu, valeur, algo)) return false;
  std::size_t p = 0;
  while (p < emis.size()) {
    std::size_t fin = emis.find(';', p);
    if (fin == std::string::npos) fin = emis.size();
    std::string v, a;
    if (separe_mic(emis.substr(p, fin - p), v, a) && a == algo && v == valeur) return true;
    p = fin + 1;
  }
  return false;
}

bool est_recu_signe(const std::string& fichier_mail) {
  std::string texte;
  if (!FIC_lit_tout(fichier_mail, texte)) return false;
  // The header ends at the first empty line (CR LF or LF line ends).
  std::size_t fin = std::string::npos;
  for (std::size_t p = 0; p < texte.size();) {
    const std::size_t lf = texte.find('\n', p);
    if (lf == std::string::npos) break;
    if (lf == p || (lf == p + 1 && texte[p] == '\r')) {
      fin = lf + 1;
      break;
    }
    p = lf + 1;
  }
  if (fin == std::string::npos || !RFC822_entete_dans_limites(texte.data(), fin)) return false;
  MailTexte source{};
  MAIL_texte_init(&source, texte.data() + fin, texte.size() - fin);
  MailEnveloppe* env = nullptr;
  MailCorps* corps = nullptr;
  RFC822_analyse_message(&env, &corps, texte.data(), fin, &source, "");
  auto est = [](const MailCorps* c, const char* sous_type) {
    return c != nullptr && c->type == MAIL_TYPE_MULTIPART && c->subtype != nullptr &&
           std::string(c->subtype) == sous_type;
  };
  const bool recu = est(corps, "SIGNED") && corps->content.part != nullptr &&
                    est(&corps->content.part->body, "REPORT");
  MAIL_libere_corps(&corps);
  MAIL_libere_enveloppe(&env);
  return recu;
}

}  // namespace courriel

// Certificates of the S/MIME and AS1 activities: choice by the strategy,
// checks, private keys, messages, warning rows and integration.
#include "certificats_courriel.h"

#include <string>
#include <vector>

#include "banque.h"
#include "config.h"
#include "expreg.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "sql.h"
#include "vavivov.h"

namespace courriel {

namespace {

constexpr const char* MODULE = "certificats";

// One CERTIFICAT row as candidats reads it. type holds the usage mask that choisit filters on,
// id_banque is the key given to the BANQUE_ calls, and crt_id is only passed back to the caller.
struct Candidat {
  std::string id_banque;
  int crt_id = 0;
  int type = 0;
};

// State of a certificate of the bank (by id) or of a file: 0 valid, 1 out
// of date, 2 revoked (or its revocation check failed), 3 unreadable.
int etat_certificat(const std::string& banque, const std::string& id_ou_fichier, bool par_id) {
  std::string err;
  const int perime = BANQUE_crt_perime(banque, id_ou_fichier, par_id, err);
  // An unreadable certificate stops here with 3, before any revocation list is read. The order of
  // the later tests makes revocation win over expiry: a certificate that is both out of date and
  // revoked gives 2, not 1.
  if (perime < 0) return 3;
  int etat = perime == 1 ? 1 : 0;
  // Every revocation list of the customer.
  int r = 0;
  if (sql_PrepaReq(1, 0, 0, 0, "CERTIFICAT", &r) != 0 || sql_ColSelect(r, 1, "CRT_ID_BANK") != 0 ||
      sql_WhereInt(r, 1, 1, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereInt(r, 1, 1, "CRT_FORMAT", 4) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Where");
    // A failed query counts as revoked, because without the lists nobody can tell that the
    // certificate is still good.
    return 2;
  }
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) break;
    if (rc != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
      return 2;
    }
    std::string crl;
    sql_LitChaine(r, 1, crl);
    // Any non-zero result counts as revoked, so a check that could not be done refuses the
    // certificate too. The request still has rows to give at this point, hence the explicit
    // release before leaving the loop.
    if (BANQUE_crt_revoque(banque, id_ou_fichier, crl, par_id, err) != 0) {
      sql_LibereReq(r);
      return 2;
    }
  }
  return etat;
}

// Chain approved: the certificate or one issuer on the way up passes the
// bank's check.
bool chaine_approuvee(const std::string& banque, std::string id) {
  // The bound ends the climb when issuers form a loop, for example A issued by B and B by A. At
  // most 16 certificates are tried, the starting one included; a self-issued one ends the climb
  // earlier through the emetteur == id test.
  for (int profondeur = 0; profondeur < 16; ++profondeur) {
    std::string err, emetteur;
    if (BANQUE_verifie_crt(banque, id, err) == 0) return true;
    if (BANQUE_emetteur_crt(banque, id, emetteur) != 0 || emetteur.empty() || emetteur == id)
      return false;
    id = emetteur;
  }
  return false;
}

// The partner's certificates (format 1) of the customer, CRT_TYPE order.
// 0, or -1 (logged).
int candidats(int par_id, std::vector<Candidat>& liste) {
  // Rows are appended as they are read, so after -1 the list may be partly filled and must not be
  // used. The CRT_TYPE order matters to choisit, which keeps the first of several equally good
  // candidates.
  liste.clear();
  int r = 0;
  if (sql_PrepaReq(1, 0, 0, 0, "CERTIFICAT", &r) != 0 || sql_ColSelect(r, 1, "CRT_ID_BANK") != 0 ||
      sql_ColSelect(r, 1, "CRT_ID") != 0 || sql_ColSelect(r, 1, "CRT_TYPE") != 0 ||
      sql_WhereInt(r, 1, 1, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereInt(r, 1, 1, "PAR_ID", par_id) != 0 ||
      sql_WhereInt(r, 1, 1, "CRT_FORMAT", 1) != 0 || sql_Order(r, 1, "CRT_TYPE", 0) != 0)
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) return 0;
    if (rc != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    Candidat c;
    if (sql_LitChaine(r, 1, c.id_banque) != 0 || sql_LitInt(r, 2, &c.crt_id) != 0 ||
        sql_LitInt(r, 3, &c.type) != 0) {
      sql_LibereReq(r);
      return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    }
    liste.push_back(c);
  }
}

// GRP_ID of the active partner, 0 when none. -1 on failure.
int groupe_partenaire(int par_id) {
  int r = 0;
  if (sql_PrepaReq(1, 0, 1, 0, "PART", &r) != 0 || sql_ColSelect(r, 1, "GRP_ID") != 0 ||
      sql_WhereInt(r, 1, 1, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereInt(r, 1, 1, "PAR_ETAT", 1) != 0 || sql_WhereInt(r, 1, 1, "PAR_ID", par_id) != 0)
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  // No active partner row is an ordinary answer, not an error: 0 tells choisit that there is no
  // group to fall back on.
  if (rc == 2) return 0;
  if (rc != 0) return echec_sql(MODULE, __LINE__, "Err_Partenaire");
  int grp = 0;
  sql_LitInt(r, 1, &grp);
  sql_LibereReq(r);
  return grp;
}

// Takes the candidate with the lowest state among those with the wanted usage, and starts again
// with the partner's group when none can be used. The outputs are filled before the strategy is
// applied, so a caller that gets CERT_PERIME or CERT_REVOQUE still knows which certificate was
// meant. profondeur counts the group steps already taken.
int choisit(int par_id, int usage, const std::string& fichier, int* crt_id,
            std::string* id_banque, int* etat, int profondeur) {
  // Set first so that each early return leaves the documented "none" state.
  if (etat) *etat = 3;
  std::string banque;
  if (rep_certificats(banque) != 0) return -1;
  std::vector<Candidat> liste;
  if (candidats(par_id, liste) != 0) return -1;
  const Candidat* meilleur = nullptr;
  int meilleur_etat = 3;
  for (const Candidat& c : liste) {
    // Every bit of usage must be in the type. With usage 0x40, a type of 0x140 passes (0x140 &
    // 0x40 = 0x40), while a type of 0x100 gives 0 and is skipped.
    if ((c.type & usage) != usage) continue;
    const int e = etat_certificat(banque, c.id_banque, true);
    // The strict comparison against a start of 3 means an unreadable certificate is never kept,
    // and that on equal states the earlier row wins. States 2, 1, 1 select the second row.
    if (e < meilleur_etat) {
      meilleur = &c;
      meilleur_etat = e;
    }
  }
  if (!meilleur) {
    // The group is consulted only when the partner has no usable certificate at all; one that is
    // expired or revoked but readable stops the search here. The depth limit ends a cycle of
    // groups, and the grp != par_id test a partner that is its own group.
    const int grp = profondeur < 16 ? groupe_partenaire(par_id) : 0;
    if (grp < 0) return -1;
    if (grp > 0 && grp != par_id)
      return choisit(grp, usage, fichier, crt_id, id_banque, etat, profondeur + 1);
    // The list is that of the last partner or group reached. A non-empty one gives CERT_USAGE,
    // whether its rows lacked the usage or were unreadable.
    return liste.empty() ? CERT_INTROUVABLE : CERT_USAGE;
  }
  if (crt_id) *crt_id = meilleur->crt_id;
  if (id_banque) *id_banque = meilleur->id_banque;
  if (etat) *etat = meilleur_etat;
  if (!fichier.empty()) {
    std::string err;
    if (BANQUE_exporte_crt(banque, meilleur->id_banque, fichier, err) != 0) return CERT_EXPORT;
  }
  const int strategie = strategie_certificat();
  // Strategy 0 accepts the best candidate whatever its state, so the caller must look at etat to
  // learn that it is expired or revoked.
  if (strategie == 0) return 0;
  if (meilleur_etat == 1) return CERT_PERIME;
  if (meilleur_etat == 2) return CERT_REVOQUE;
  if (meilleur_etat >= 3) return CERT_INVALIDE;
  // Only strategies 2 and 4 ask for an approved chain; 1 and 3 stop at the state of the
  // certificate itself. A refusal here also turns the reported state from 0 into 3.
  if ((strategie == 2 || strategie == 4) && !chaine_approuvee(banque, meilleur->id_banque)) {
    if (etat) *etat = 3;
    return CERT_NON_APPROUVE;
  }
  return 0;
}

const char* cle_usage(int usage) {
  switch (usage) {
    case 1: return "Err_Cer_Certificat_AuthentificationClient";
    case 4: return "Err_Cer_Certificat_AuthentificationServeur";
    case USAGE_SIGNATURE: return "Err_Cer_Certificat_Signature";
    default: return "Err_Cer_Certificat_Cryptage";
  }
}

// Records one certificate of the bank for the partner unless the customer
// already has a row for it. 0 or a non-zero code.
int integre_certificat(const std::string& banque, int par_id, const std::string& id) {
  // The return value steers integre_liste_certificats: a negative one is a database failure that
  // ends the whole list, a positive one concerns this certificate alone and lets the next be
  // tried.
  std::string err, debut, fin, nom, emetteur;
  const int usages = BANQUE_usages_crt(banque, id, err);
  if (usages < 0) return 510009;
  if (BANQUE_dates_crt(banque, id, debut, fin, err) != 0) return 510010;
  if (BANQUE_nom_crt(banque, id, nom, err) != 0 ||
      BANQUE_nom_emetteur_crt(banque, id, emetteur, err) != 0)
    return 510011;
  int r = 0;
  // The partner is part of the filter, so the same bank certificate can have one row for each
  // partner that uses it.
  if (sql_PrepaReq(1, 0, 1, 0, "CERTIFICAT", &r) != 0 || sql_ColSelect(r, 1, "CRT_ID") != 0 ||
      sql_WhereInt(r, 1, 1, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereChaine(r, 1, 1, "CRT_ID_BANK", id) != 0 ||
      sql_WhereInt(r, 1, 1, "PAR_ID", par_id) != 0)
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc == 0) {
    sql_LibereReq(r);
    return 0;  // already recorded
  }
  if (rc != 2) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  std::string du, au;
  CRT_date_texte(debut, du);
  CRT_date_texte(fin, au);
  std::string h_du, h_au;
  CRT_date_horodate(debut, h_du);
  CRT_date_horodate(fin, h_au);
  // CRT_TYPE receives the usage mask and CRT_FORMAT the value 1, which are what candidats and
  // choisit look for later. A date that could not be converted leaves its column out instead of
  // failing the insert.
  if (sql_PrepaReq(2, 0, 0, 0, "CERTIFICAT", &r) != 0 || sql_ValInt(r, "CLT_ID", evt_clt_id()) != 0 ||
      sql_ValInt(r, "PAR_ID", par_id) != 0 || sql_ValChaine(r, "CRT_ID_BANK", id) != 0 ||
      sql_ValChaine(r, "CRT_ALIAS", id) != 0 || sql_ValInt(r, "CRT_TYPE", usages) != 0 ||
      sql_ValInt(r, "CRT_FORMAT", 1) != 0 ||
      (!h_du.empty() && sql_ValDate(r, "CRT_DATE_VALID_DU", h_du.c_str()) != 0) ||
      (!h_au.empty() && sql_ValDate(r, "CRT_DATE_VALID_AU", h_au.c_str()) != 0) ||
      sql_ValChaine(r, "CRT_PROP_NOM", coupe(nom, 255)) != 0 ||
      sql_ValChaine(r, "CRT_EMET_NOM", coupe(emetteur, 255)) != 0 || sql_ExecPrepa(r) != 0)
    return 510015;
  return 0;
}

}  // namespace

int rep_certificats(std::string& repertoire) {
  std::string client;
  if (rep_client(client) != 0) return -1;
  repertoire = FIC_chemin("", client, "certificat", "");
  return 0;
}

int strategie_certificat() {
  int r = 0;
  if (sql_PrepaReq(1, 0, 1, 0, "VIZIVERO", &r) != 0 ||
      sql_ColSelect(r, 1, "NCO_STRATEGIE_CERTIF") != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Fct_Config"), "Table ViziVero");
    return 0;
  }
  int strategie = 0;
  const int rc = sql_ExecPrepa(r);
  if (rc == 0) {
    sql_LitInt(r, 1, &strategie);
    sql_LibereReq(r);
  } else if (rc == 1) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Fct_Config"), "Table ViziVero");
  }
  return strategie;
}

int choisit_certificat_partenaire(int par_id, int usage, const std::string& fichier, int* crt_id,
                                  std::string* id_banque, int* etat) {
  return choisit(par_id, usage, fichier, crt_id, id_banque, etat, 0);
}

// The caller passes the strategy, and etat is filled even when strategy 0 accepts everything. From
// strategy 3 the file must also be in the bank: a valid file that is absent passes with 2, but
// with 3 gives CERT_INTROUVABLE and state 3.
int controle_certificat(const std::string& fichier, int strategie, int* etat) {
  std::string banque;
  if (rep_certificats(banque) != 0) return -1;
  const int e = etat_certificat(banque, fichier, false);
  if (etat) *etat = e;
  if (strategie <= 0) return 0;
  if (e == 1) return CERT_PERIME;
  if (e == 2) return CERT_REVOQUE;
  if (e >= 3) return CERT_INVALIDE;
  if (strategie > 2 && BANQUE_crt_present(banque, fichier) != 0) {
    if (etat) *etat = 3;
    return CERT_INTROUVABLE;
  }
  return 0;
}

int lit_cle_privee(int crt_id, const std::string& fichier, std::string* mot_de_passe) {
  int r = 0;
  // The key has its own CERTIFICAT row, tied to the certificate by KEY_CRT_ID, so crt_id is
  // matched against that column and not against CRT_ID.
  if (sql_PrepaReq(1, 0, 1, 0, "CERTIFICAT", &r) != 0 || sql_ColSelect(r, 1, "CRT_ID_BANK") != 0 ||
      sql_ColSelect(r, 1, "CRT_PWD") != 0 || sql_WhereInt(r, 1, 1, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereInt(r, 1, 1, "KEY_CRT_ID", crt_id) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Cer_Cle");
    return -1;
  }
  const int rc = sql_ExecPrepa(r);
  if (rc == 1) {
    echec_sql(MODULE, __LINE__, "Err_Cer_Cle");
    return -1;
  }
  if (rc == 2) return CERT_PAS_DE_CLE;
  std::string id, mdp;
  // Both columns are read before the release, since the row is no longer available afterwards.
  const bool lu = sql_LitChaine(r, 1, id) == 0 && sql_LitChaine(r, 2, mdp) == 0;
  sql_LibereReq(r);
  if (!lu) return CERT_PAS_DE_CLE;
  if (mot_de_passe) *mot_de_passe = mdp;
  if (!fichier.empty()) {
    std::string banque, err;
    if (rep_certificats(banque) != 0) return -1;
    if (BANQUE_exporte_cle(banque, id, fichier, err, mdp) != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Cer_Banque"), err.c_str());
      return CERT_EXPORT_CLE;
    }
  }
  return 0;
}

std::string texte_erreur_certificat(int code, int role, int usage) {
  // Accepts a state or a certificate code. Whatever has no text of its own, such as state 3,
  // CERT_USAGE or CERT_EXPORT, gets the "Invalide" text.
  const char* cle = (code == 1 || code == CERT_PERIME)    ? "Err_Cer_Certificat_Perime"
                    : (code == 2 || code == CERT_REVOQUE) ? "Err_Cer_Certificat_Revoque"
                    : code == CERT_INTROUVABLE            ? "Err_Cer_Certificat_Introuvable"
                    : code == CERT_NON_APPROUVE           ? "Err_Cer_Certificat_NonApprouve"
                                                          : "Err_Cer_Certificat_Invalide";
  std::string texte = TexteLocal(cle);
  if (role == ROLE_EMETTEUR) texte += std::string(" ") + TexteLocal("Err_Cer_Certificat_Emetteur");
  if (role == ROLE_DESTINATAIRE)
    texte += std::string(" ") + TexteLocal("Err_Cer_Certificat_Destinataire");
  texte += std::string(" ") + TexteLocal(cle_usage(usage));
  return texte;
}

int sortie_alerte_certificat(const char* table_sortie, int num_proc, int fic_id, int* requete,
                             int etat, int role, int usage) {
  // State 3 is refused as well, because the warning has wording only for expired and revoked.
  if (etat <= 0 || etat > 2) return -1;
  const std::string texte = formate_texte(
      TexteLocal("Err_Cer_Certificat_Warning_Non_Valide"),
      {TexteLocal(usage == USAGE_SIGNATURE ? "Err_Cer_Certificat_Signature"
                                           : "Err_Cer_Certificat_Cryptage"),
       TexteLocal(role == ROLE_DESTINATAIRE ? "Err_Cer_Certificat_Destinataire"
                                            : "Err_Cer_Certificat_Emetteur"),
       TexteLocal(etat == 1 ? "Err_Cer_Certificat_Perime" : "Err_Cer_Certificat_Revoque")});
  if (debut_transaction() != 0) return -1;
  const int rc = prepa_sortie(table_sortie, num_proc, fic_id, requete, 3, 0, texte.c_str());
  // The transaction is closed here only on failure; after a 0 it stays open for the caller.
  if (rc != 0) annule_transaction();
  return rc;
}

int integre_liste_certificats(const std::string& description, int par_id, std::string& message) {
  std::string banque;
  if (rep_certificats(banque) != 0) return -1;
  // The tags must follow one another with nothing between them, or the item is not matched. ROLE
  // is required by the pattern but its value is not used below.
  if (REG_compil(1, "<cert><id>(?P<ID>[^<]*)</id><role>(?P<ROLE>[^<]*)</role></cert>", 0) != 0) {
    message = TexteLocal("Err_Reg_Compil");
    return -1;
  }
  int position = 0;
  const int longueur = static_cast<int>(description.size());
  while (position < longueur) {
    const int rc = REG_exec_all(1, 1, description.c_str(), longueur, 0, &position);
    if (rc == -1) break;
    if (rc < -1) {
      std::string err;
      REG_erreur(err);
      message = formate_texte(TexteLocal("Err_Reg_Expression"), {err});
      return -1;
    }
    if (rc == 0) break;
    std::string id;
    REG_valeur(1, "ID", id);
    const int code = integre_certificat(banque, par_id, id);
    if (code < 0) return -1;
    if (code != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Smm_Certificat"), id.c_str());
      // One bad certificate does not prevent the others from being recorded, and the function
      // still returns 0; the log is the only trace of it.
      continue;
    }
    log_erreur(MODULE, __LINE__, TexteLocal("Msg_Smm_MAJCertificat"), id.c_str());
  }
  return 0;
}

int recherche_part_adresse(const std::string& adresse, int* par_id) {
  *par_id = 0;
  int r = 0;
  if (sql_PrepaReq(1, 0, 1, 0, "VAL_PAR_ADR,ADRESSE", &r) != 0 ||
      sql_ColSelect(r, 2, "PAR_ID") != 0 || sql_Jointure(r, 1, "ADR_ID", 2, "ADR_ID") != 0 ||
      sql_WhereInt(r, 1, 1, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereChaine(r, 1, 1, "VPA_VAL", adresse) != 0 ||
      sql_WhereInt(r, 2, 6, "ADR_TYPE", 2) != 0)
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc == 2) return 1;
  if (rc != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  sql_LitInt(r, 1, par_id);
  sql_LibereReq(r);
  // A row whose PAR_ID is not positive is reported as no partner.
  return *par_id > 0 ? 0 : 1;
}

}  // namespace courriel

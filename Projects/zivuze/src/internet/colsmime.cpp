// S/MIME mail collector (COLSMIME), and the collector logic it shares with
// the AS1 collector (colas1.cpp): drain the row's mailbox into COLMAIL,
// then handle every pending ordinary mail of that mailbox and customer:
// take the stored mail back, identify and decrypt it, acknowledge it when
// asked, and store each body part with its own result row. A mail's rows
// and its handled mark in COLMAIL are one commit: it is delivered once.
//
// S_NUMERR (COLSMIME / COLAS1): 420003 / 490003 a body part of the mail
// cannot be read, 420006 / 490006 a body part not stored, 420016 / 490016
// a body part whose name cannot be given whole (too long, no Windows-1252
// form): stored without name under that error row, 420010 / 490010
// the stored mail cannot be read back, 420015 / 490015 the sender, the
// certificates or the decryption refused the mail; the drain's numbers,
// its warnings (S_RESULT 3) among them. A refused mail is S_RESULT 4 in
// COLSMIME, 3 in COLAS1. A work file that cannot be written here (the
// mail, a certificate, a decrypted layer, a part: a full disk) is the
// machine's failure, never the mail's: the engine stops and the mail stays
// pending, whole, to be delivered once there is room.
#include <cstdlib>
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "courriel.h"
#include "fichier.h"
#include "lignes.h"
#include "recu_incertain.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"
#include "zqsmime_appels.h"

namespace courriel {

namespace {

constexpr const char* MODULE = "colsmime";

struct Variante {
  Canal canal;
  const char* module;
  const char* prefixe;
  int tac;
  int base;  // 420000 or 490000
  int result_refus;
  const char* fonction;  // name in the logs of a failed part extraction
};

Variante variante(Canal canal) {
  if (canal == Canal::smime)
    return {canal, "colsmime", "colsmime", TAC_COLSMIME, 420000, 4, "traite_cur_mail()"};
  return {canal, "colas1", "colas1", TAC_COLAS1, 490000, 3, "traite_cur_mail_as1()"};
}

struct Tables {
  std::string entree, sortie;
  explicit Tables(const Variante& v) { noms_tables_activite(v.tac, entree, sortie); }
};

std::string sans_sauts(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return s;
}

bool val(int r, const char* colonne, const std::string& valeur) {
  return sql_ValChaine(r, colonne, coupe(valeur, 255)) == 0;
}

// A result row without a file and the input row marked done. 0 or -1.
int ecrit_sortie_sans_fichier(const Variante& v, int num_proc, int s_result, int numerr,
                              const std::string& libelle) {
  const Tables t(v);
  if (debut_transaction() != 0) return -1;
  int r = 0;
  if (prepa_sortie(t.sortie.c_str(), num_proc, 0, &r, s_result, numerr,
                   coupe(libelle, TAILLE_S_LIBELLE).c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  return termine_sortie(v.module, r, t.entree.c_str());
}

// The values of one mail, read from COLMAIL, and of its parts.
struct Piece {
  std::string libelle, rang, nom, type, description, taille;
  std::string refus_nom;  // why the name is not given, when it is not
  std::string nom_marque;  // the part's name among the mail's marks ("" none)
};

// A part of a mail whose receipt the sender may not have had: the sender
// and the mailbox, its Message-ID, its rank among the mail's parts, and the
// part's bytes. A mail resent with the same Message-ID and the same parts
// matches; other bytes under that Message-ID are a new mail. The Message-ID
// goes with the sender (kept as a digest): a long one would not fit the
// mark's name.
RecuIncertain identite_piece(const Variante& v, const LigneColmail& m, const std::string& nom_marque) {
  RecuIncertain r;
  r.tac = v.tac;
  r.clt_id = evt_clt_id();
  r.partenaire = m.from + "\n" + m.to + "\n" + m.msgid;
  r.nom = nom_marque;
  return r;
}

std::string nom_marque(const LigneColmail&, int rang, int nb) {
  return std::to_string(rang) + "/" + std::to_string(nb);
}

// The clear mail, asking a receipt, is a copy of a mail already stored: every part, in order,
// is the part of an open mark of the same sender and Message-ID, and the
// mail has as many parts. *ancien the earlier mail's first part. 1, 0, -1.
int mail_deja_stocke(const Variante& v, const LigneColmail& m, const std::string& mail,
                     const std::string& pj, int* ancien, int* nb) {
  *ancien = 0;
  std::string msg;
  int n = 0;
  auto compte = [](const smime::PieceLue& lue) { return lue.code == 0 || lue.code == smime::NOM_PJ_REFUSE ? 0 : 1; };
  // Only a mail that asks a receipt can come again for want of it.
  if (m.demande_acc == 0 || m.msgid.empty() || smime::lecture_pjs(mail, pj, true, compte, n, msg) != 0) return 0;
  *nb = n;
  if (m.msgid.empty() || n == 0) return 0;
  int rang = 0, trouves = 0, premier = 0;
  bool echec = false;
  auto verifie = [&](const smime::PieceLue& lue) {
    if (lue.code != 0 && lue.code != smime::NOM_PJ_REFUSE) return 1;
    RecuIncertain r = identite_piece(v, m, nom_marque(m, ++rang, n));
    if (identite_recu(r, pj) != 0) return 1;
    int fic = 0, marque = 0;
    const int rc = recu_deja_stocke(r, pj, &fic, &marque);
    if (rc < 0) echec = true;
    if (rc != 1) return 1;
    if (premier == 0) premier = fic;
    ++trouves;
    return 0;
  };
  int lues = 0;
  const int lu = smime::lecture_pjs(mail, pj, true, verifie, lues, msg);
  if (echec) return -1;
  if (lu != 0 || trouves != n) return 0;
  *ancien = premier;
  return 1;
}

// One part's result row, in the transaction open for the mail. 0, or -1
// (rolled back).
int stocke_piece_recue(const Variante& v, int num_proc, const std::string& fichier_pj,
                       const LigneColmail& m, int nb_corps, const Piece& p) {
  const Tables t(v);
  int fic_id = 0;
  std::string msg;
  if (stocke_fichier(fichier_pj.c_str(), evt_clt_id(), &fic_id, msg) < 0) {
    annule_transaction();
    return -1;
  }
  std::string taille = p.taille;
  const int64_t octets = FIC_taille(fichier_pj.c_str());
  if (octets >= 0) taille = std::to_string(octets);
  int r = 0;
  const int rc = fic_id == 0 ? prepa_sortie(t.sortie.c_str(), num_proc, 0, &r, 4, v.base + 6,
                                            coupe(msg, TAILLE_S_LIBELLE).c_str())
                 : !p.refus_nom.empty() ? prepa_sortie(t.sortie.c_str(), num_proc, fic_id, &r, 4, v.base + 16,
                                                       coupe(p.refus_nom, TAILLE_S_LIBELLE).c_str())
                                        : prepa_sortie(t.sortie.c_str(), num_proc, fic_id, &r, 1, 0,
                                                       coupe(p.libelle, TAILLE_S_LIBELLE).c_str());
  if (rc != 0) {
    annule_transaction();
    return -1;
  }
  // Marked in the mail's commit: the sender may not have had the receipt.
  if (fic_id != 0 && !p.nom_marque.empty()) {
    RecuIncertain recu = identite_piece(v, m, p.nom_marque);
    if (identite_recu(recu, fichier_pj) == 0 && marque_recu(recu, fic_id) != 0) {
      sql_LibereReq(r);
      annule_transaction();
      return -1;
    }
  }
  const bool smime = v.canal == Canal::smime;
  const std::string type = smime ? sans_sauts(p.type) : p.type;
  const std::string description = smime ? sans_sauts(p.description) : m.description;
  const bool ok = val(r, "S_ADREMET", m.from) && val(r, "S_ADREMETLIB", "") &&
                  val(r, "S_OBJET", m.objet) && val(r, "S_DATEMAIL", m.datemail) &&
                  val(r, "S_NB_CORPS", std::to_string(nb_corps)) && val(r, "S_NUM_CORPS", p.rang) &&
                  val(r, "S_NOMFIC", p.nom) && val(r, "S_TYPE", type) &&
                  val(r, "S_SOUSTYPE", m.soustype) && val(r, "S_DESCRIPTION", description) &&
                  val(r, "S_ENCODAGE", m.encodage) && val(r, "S_TAILFIC", taille) &&
                  (!smime || (val(r, "S_ADRDEST", m.to) && val(r, "S_INREPLYTO", m.inreplyto) &&
                              val(r, "S_MSGID", m.msgid)));
  if (!ok) {
    echec_sql(v.module, __LINE__, "Err_Sql_Insert");
    sql_LibereReq(r);
    annule_transaction();
    return -1;
  }
  if (ecrit_sortie(v.module, r, t.entree.c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  return 0;
}

// A warning row (S_RESULT 3) with that text, in the transaction open for
// the mail. 0, or -1 (rolled back).
int avertit(const Variante& v, int num_proc, const std::string& texte) {
  const Tables t(v);
  int r = 0;
  if (prepa_sortie(t.sortie.c_str(), num_proc, evt_fic_id(), &r, 3, 0, coupe(texte, TAILLE_S_LIBELLE).c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  if (sql_ExecPrepa(r) != 0) {
    echec_sql(v.module, __LINE__, "Err_Sql_ExecReq");
    annule_transaction();
    return -1;
  }
  return 0;
}

// The mail's COLMAIL row marked handled with its outcome, then the commit
// of the mail's rows. 0, 2 (another engine handled the mail first: its rows
// here are rolled back), or -1 (rolled back).
int termine_mail(const LigneColmail& m, int numerr, const std::string& message) {
  const int rc = colmail_traite(m.mmd_id, numerr, message);
  if (rc == 1) {
    annule_transaction();
    return 2;
  }
  if (rc != 0 || valide_transaction() != 0 || valide_lot() != 0) {
    annule_transaction();
    return -1;
  }
  return 0;
}

// Error ending of a mail: one result row without a file, in the
// transaction open for the mail (begun here when none is), and the mail
// marked handled. 1, 2 (handled by another engine first) or -1.
int refuse_mail(const Variante& v, int num_proc, int numerr, const std::string& message,
                const LigneColmail& m) {
  const Tables t(v);
  if (!transaction_en_cours() && debut_transaction() != 0) return -1;
  int r = 0;
  if (prepa_sortie(t.sortie.c_str(), num_proc, 0, &r, v.result_refus, numerr,
                   coupe(message, TAILLE_S_LIBELLE).c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  if (v.canal == Canal::smime &&
      !(val(r, "S_ADREMET", m.from) && val(r, "S_OBJET", m.objet) &&
        val(r, "S_DATEMAIL", m.datemail) && val(r, "S_ADRDEST", m.to))) {
    echec_sql(v.module, __LINE__, "Err_Sql_Insert");
    sql_LibereReq(r);
    annule_transaction();
    return -1;
  }
  if (ecrit_sortie(v.module, r, t.entree.c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  const int rc = termine_mail(m, numerr, message);
  return rc == 0 ? 1 : rc;
}

// One mail: its part rows, or its refusal row, and its handled mark are
// one commit, so that an engine stopped midway leaves none of them and the
// mail is handled whole again. 0 stored, 1 refused (a result row says why),
// 2 handled by another engine first (nothing of it here), -1 failure.
int traite_cur_mail(const Variante& v, int num_proc, int& numerr, std::string& message,
                    const LigneColmail& m, const Boite& boite) {
  int nb_corps = std::atoi(m.nb_corps.c_str());
  const std::string mail = fichier_travail(v.prefixe, num_proc, "out");
  const std::string pj = fichier_travail(v.prefixe, num_proc, "pj");
  auto supprime = [&] {
    FIC_supprime(mail.c_str());
    FIC_supprime(pj.c_str());
  };
  auto refus = [&] {
    supprime();
    return refuse_mail(v, num_proc, numerr, message, m);
  };

  std::string msg;
  int64_t taille = 0;
  bool ecriture_ratee = false;
  if (extrait_fichier(evt_clt_id(), m.fic_id, mail.c_str(), 'E', &taille, msg, &ecriture_ratee) < 0) {
    supprime();
    return -1;
  }
  if (ecriture_ratee) {
    // Not written here (a full disk): the machine's failure, never the
    // mail's; it stays pending.
    log_erreur(v.module, __LINE__, msg.c_str(), v.fonction);
    supprime();
    return -1;
  }
  if (!msg.empty()) {
    numerr = v.base + 10;
    message = coupe(msg + " : " + mail, TAILLE_MESSAGE);
    return refus();
  }
  int certificat = 0;
  std::string couches, conserve;
  const int rc = dechiffre_mail_recu(v.canal, num_proc, message, m.objet, nb_corps, m.from, mail,
                                     certificat, couches, conserve);
  if (rc < 0) {
    supprime();
    return -1;
  }
  if (rc == 1) {
    numerr = v.base + 15;
    if (v.canal == Canal::as1 && m.demande_acc == 1) {
      // The sender learns that its message produced an error.
      std::string garde = message, ignore;
      envoie_accuse_as1(num_proc, m.from, m.msgid, m.objet, m.datemail, boite, ignore, 1);
      message = garde;
    }
    return refus();
  }

  // The sender resends a mail whose receipt it did not have: the receipt
  // goes again, the mail is not stored twice.
  int ancien = 0, nb_pieces = 0;
  const int copie = mail_deja_stocke(v, m, mail, pj, &ancien, &nb_pieces);
  if (copie < 0) {
    supprime();
    return -1;
  }
  std::string issue_accuse;
  if (m.demande_acc == 1) {
    std::string texte;
    const int a = envoie_accuse_as1(num_proc, m.from, m.msgid, m.objet, m.datemail, boite, texte, 0);
    issue_accuse = a == 0 ? std::string(TexteLocal("Msg_Smm_AccuseOK"))
                          : formate_texte(TexteLocal("Err_Smm_Accuse"), {texte});
  }
  if (debut_transaction() != 0) {
    supprime();
    return -1;
  }
  if (copie == 1) {
    supprime();
    if (avertit(v, num_proc, texte_copie(ancien)) != 0) return -1;
    return termine_mail(m, numerr, message);
  }
  // A file enveloped for someone else, kept as it came among the parts, is
  // said by a warning row of the mail's own commit: a mail handled again
  // after a stop says it once.
  if (!conserve.empty() &&
      avertit(v, num_proc, formate_texte(TexteLocal("Err_Smm_ChiffrePourAutrui"), {conserve})) != 0) {
    supprime();
    return -1;
  }
  // The clear mail is read once; each part is stored as it comes.
  int rang = 0;
  bool refuse = false, echec = false;
  auto stocke = [&](const smime::PieceLue& lue) {
    Piece p;
    p.libelle = TexteLocal("Msg_MsgRecu");
    if (m.demande_acc != 0) p.libelle = formate_texte(TexteLocal("Msg_Smm_DemandeAR"), {issue_accuse});
    // Which signatures and encryptions the mail came in, outermost first.
    if (!couches.empty()) p.libelle = formate_texte(TexteLocal("Msg_Smm_Couches"), {p.libelle, couches});
    if (certificat == 1) p.libelle = TexteLocal("Msg_Smm_Certificat");
    p.type = lue.type;
    p.description = lue.description;
    p.nom = lue.nom;
    if (lue.code == smime::NOM_PJ_REFUSE) {
      // The part is kept without a cut name; its row says why.
      log_erreur(v.module, __LINE__, lue.message.c_str(), v.fonction);
      p.refus_nom = lue.message;
      p.nom.clear();
    } else if (smime::ecriture_locale_ratee(lue.code)) {
      // Not written here (a full disk): the mail stays pending, whole, for
      // a later run.
      log_erreur(v.module, __LINE__, lue.message.c_str(), v.fonction);
      annule_transaction();
      echec = true;
      return 1;
    } else if (lue.code != 0) {
      // A part that cannot be read ends this mail, not the engine.
      log_erreur(v.module, __LINE__, lue.message.c_str(), v.fonction);
      numerr = v.base + 3;
      message = coupe(lue.message, TAILLE_MESSAGE);
      refuse = true;
      return 1;
    }
    p.rang = std::to_string(++rang);
    if (!m.msgid.empty() && nb_pieces > 0) p.nom_marque = nom_marque(m, rang, nb_pieces);
    if (stocke_piece_recue(v, num_proc, pj, m, nb_corps, p) != 0) {
      echec = true;
      return 1;
    }
    return 0;
  };
  int lues = 0;
  const int lu = smime::lecture_pjs(mail, pj, true, stocke, lues, msg);
  if (echec) {
    supprime();
    return -1;
  }
  if (refuse) return refus();
  if (lu != 0) {
    log_erreur(v.module, __LINE__, msg.c_str(), v.fonction);
    numerr = v.base + 3;
    message = coupe(msg, TAILLE_MESSAGE);
    return refus();
  }
  supprime();
  return termine_mail(m, numerr, message);
}

int traite_colmail(const Variante& v, int num_proc, int& numerr, std::string& message,
                   const Boite& boite, int& nb) {
  nb = 0;
  std::vector<LigneColmail> lignes;
  if (lit_colmail_attente(boite.serveur_pop, boite.utilisateur_pop, 0, v.canal == Canal::smime,
                          lignes) != 0)
    return -1;
  for (const LigneColmail& m : lignes) {
    numerr = 0;
    message.clear();
    const int rc = traite_cur_mail(v, num_proc, numerr, message, m, boite);
    if (rc < 0) return -1;
    if (rc != 2) ++nb;
  }
  return 0;
}

}  // namespace

int entree_collecte(Canal canal, int num_proc) {
  const Variante v = variante(canal);
  const Tables t(v);
  const std::vector<std::string> colonnes = {
      "E_SERVEURPOP", "E_NOMUTILPOP",   "E_MOTPASSEPOP", "E_CONNEXIONRAS", "E_NOMUTILRAS",
      "E_MOTPASSERAS", "E_SERVEURSMTP", "E_ADRLOCALE",   "E_ADRLOCALELIBRE", "E_LOGIN",
      "E_PWD",        "E_PROFILVPN",    "E_NOMUTILVPN",  "E_MOTPASSEVPN",  "E_OPTIONTLSPOP",
      "E_OPTIONTLSSMTP"};
  int req = 0;
  if (ouvre_evenements_colonnes(v.module, t.entree.c_str(), num_proc, colonnes, &req) != 0)
    return -1;
  int nb = 0;
  for (;;) {
    // No row is begun once a stop is asked.
    const int rc = suivant_evenement(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(v.module, __LINE__, TexteLocal("Err_Smm_EntreeCol"), sql_DerniereErreur());
      return -1;
    }
    int col = 0;
    if (lit_evenement(req, &col) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    Boite b;
    std::string* textes[] = {&b.serveur_pop,    &b.utilisateur_pop,      &b.mot_de_passe_pop,
                             &b.ras,            &b.ras_utilisateur,      &b.ras_mot_de_passe,
                             &b.serveur_smtp,   &b.adresse_locale,       &b.adresse_locale_libre,
                             &b.login_smtp,     &b.mot_de_passe_smtp,    &b.vpn,
                             &b.vpn_utilisateur, &b.vpn_mot_de_passe};
    bool lu = true;
    for (std::string* s : textes) lu = lu && sql_LitChaine(req, col++, *s) == 0;
    lu = lu && sql_LitInt(req, col, &b.option_pop) == 0 &&
         sql_LitInt(req, col + 1, &b.option_smtp) == 0;
    if (!lu) {
      sql_LibereReq(req);
      return echec_sql(v.module, __LINE__, "Err_Sql_Lecture");
    }
    int numerr = 0;
    std::string message;
    std::vector<Avertissement> avertissements;
    const int releve = releve_boite(canal, num_proc, b, numerr, message, avertissements);
    bool echec = releve < 0 ||
                 (releve == 1 && ecrit_sortie_sans_fichier(v, num_proc, 4, numerr, message) != 0);
    for (const Avertissement& a : avertissements)
      echec = echec || ecrit_sortie_sans_fichier(v, num_proc, a.resultat, a.numerr, a.message) != 0;
    if (echec) {
      sql_LibereReq(req);
      return -1;
    }
    int traites = 0;
    if (traite_colmail(v, num_proc, numerr, message, b, traites) != 0 ||
        (traites == 0 &&
         ecrit_sortie_sans_fichier(v, num_proc, 2, 0, TexteLocal("Err_Smm_NoMsg")) != 0)) {
      sql_LibereReq(req);
      return -1;
    }
    ++nb;
  }
}

}  // namespace courriel

int entree_COLSMIME(int num_proc) { return courriel::entree_collecte(courriel::Canal::smime, num_proc); }

// Acknowledgement (disposition notification) of a received mail, and the
// reading of the disposition part of a report.
//
// The acknowledgement is a multipart/report of three parts: a short text,
// the machine-readable disposition and a copy of the main header fields.
// An AS1 mail that could not be decrypted or verified gets a disposition
// "processed/error" with an Error field (RFC 3798), not "processed".
#include <string>

#include "config.h"
#include "courriel.h"
#include "expreg.h"
#include "fichier.h"
#include "lignes.h"
#include "rfc822.h"
#include "travail.h"
#include "vavivov.h"
#include "zqsmime_appels.h"

namespace courriel {

namespace {

constexpr const char* MODULE = "accuse";

// Writes a part file; 0, 1 not created, 2 not written.
int ecrit_partie(const std::string& chemin, const std::string& texte) {
  const int f = FIC_ouvre(chemin.c_str(), 'E');
  if (f < 0) return 1;
  const bool ok =
      texte.empty() || FIC_ecrire(f, texte.data(), texte.size()) == static_cast<int64_t>(texte.size());
  FIC_ferme(f);
  return ok ? 0 : 2;
}

void journal(const std::string& texte) { log_erreur(MODULE, __LINE__, texte.c_str(), ""); }

}  // namespace

std::string texte_accuse(const std::string& adresse_locale, bool echec) {
  std::string t = formate_texte(TexteLocal("Msg_Smm_AR"), {adresse_locale});
  if (echec) t += "\r\nLe message a g\xe9n\xe9r\xe9 une erreur!!";
  return t;
}

std::string disposition_accuse(const std::string& adresse_locale, const std::string& msgid,
                               bool echec) {
  if (!echec)
    return "Final-Recipient: " + adresse_locale + "\r\nOriginal-Message-ID: " + msgid +
           "\r\nDisposition: automatic-action/MDN_sent_automatically; processed\r\n";
  return "Final-Recipient: rfc822; " + adresse_locale + "\r\nOriginal-Message-ID: <" + msgid +
         ">\r\nDisposition: automatic-action/MDN-sent-automatically; processed/error\r\n"
         "Error: Problem during decryption or signing\r\n";
}

std::string entetes_accuse(const std::string& msgid, const std::string& adresse_locale,
                           const std::string& expediteur, const std::string& sujet,
                           const std::string& datemail) {
  return "MIME-Version: 1.0\r\nMessage-ID: " + msgid + "\r\nFrom: " + adresse_locale +
         "\r\nTo: " + expediteur + "\r\nSubject: " + sujet + "\r\nDate: " + datemail +
         "\r\nContent-Type: Multipart/mixed;\r\n";
}

int envoie_accuse_as1(int num_proc, const std::string& expediteur, const std::string& msgid_recu,
                      const std::string& sujet_recu, const std::string& datemail_recu, const Boite& boite,
                      std::string& message, int echec) {
  message.clear();
  // Received values: the receipt's head and its report's fields are header
  // fields, which no control character of theirs may end.
  const std::string msgid = RFC822_controles_en_blancs(msgid_recu), sujet = RFC822_controles_en_blancs(sujet_recu),
                    datemail = RFC822_controles_en_blancs(datemail_recu),
                    destinataire = RFC822_controles_en_blancs(expediteur);
  const std::string suffixe = "-" + marque_travail(num_proc) + ".txt";
  const std::string parties[3] = {chemin_tmp("pj_acc_1" + suffixe), chemin_tmp("pj_acc_2" + suffixe),
                                  chemin_tmp("pj_acc_3" + suffixe)};
  const std::string mail = chemin_tmp("acc" + suffixe);
  bool liens_ouverts = false, smtp_ouvert = false;
  auto fin = [&](int rc) {
    if (smtp_ouvert) smime::deconnecte_smtp();
    if (liens_ouverts) ferme_liens(boite.liens());
    for (const std::string& p : parties) FIC_supprime(p.c_str());
    FIC_supprime(mail.c_str());
    message = coupe(message, TAILLE_MESSAGE);
    return rc;
  };

  smime::init_mail();
  std::string msg;
  smime::construit_tete(boite.adresse_locale, "", destinataire, "HNET.1/MDN/<" + msgid + ">", 0, 1, msg);
  const std::string textes[3] = {texte_accuse(boite.adresse_locale, echec == 1),
                                 disposition_accuse(boite.adresse_locale, msgid, echec == 1),
                                 entetes_accuse(msgid, boite.adresse_locale, destinataire, sujet, datemail)};
  const char* types[3] = {"Text/Plain", "Message/Disposition-notification", "Text/rfc822-headers"};
  const char* noms[3] = {"", "accuse.txt", "accuse2.txt"};
  for (int i = 0; i < 3; ++i) {
    const int rc = ecrit_partie(parties[i], textes[i]);
    if (rc == 1) {
      message = TexteLocal("Err_Smm_ARFichier");
      journal(formate_texte(TexteLocal("Err_Smm_CreatFichier"), {parties[i]}));
      return fin(-1);
    }
    if (rc == 2) {
      message = TexteLocal("Err_Smm_AREcrit");
      journal(formate_texte(TexteLocal("Err_Smm_Ecriture"), {parties[i]}));
      return fin(-1);
    }
    if (smime::construit_pj(types[i], "7bit", "", parties[i], noms[i], msg) != 0) {
      message = formate_texte(TexteLocal(i < 2 ? "Err_Smm_ConstructAR" : "Err_Smm_ConstructPJ"),
                              {msg});
      journal(message);
      return fin(-1);
    }
  }
  std::string nom;
  if (smime::construit_mail(mail, nom, "", msg) != 0) {
    message = formate_texte(TexteLocal("Err_Smm_ConstructAR"), {msg});
    journal(message);
    return fin(-1);
  }
  int numerr = 0;
  if (ouvre_liens_courriel(boite, 1, 2, numerr, message) != 0) {
    journal(message);
    return fin(-1);
  }
  liens_ouverts = true;
  if (smime::connection_smtp(boite.serveur_smtp, boite.login_smtp, boite.mot_de_passe_smtp,
                             boite.option_smtp) != 0) {
    // Logged with the cause; a TLS one (a refused server certificate above
    // all) is also named in the text.
    message = smime::texte_echec_smtp(MODULE, __LINE__, TexteLocal("Err_Smm_AccuseSMTP"), boite.serveur_smtp);
    return fin(-1);
  }
  smtp_ouvert = true;
  if (smime::envoi_mail(boite.adresse_locale, expediteur, mail, msg) != 0) {
    message = formate_texte(TexteLocal("Err_Smm_Accuse"), {msg});
    journal(message);
    return fin(-1);
  }
  return fin(0);
}

int envoie_accuse(int num_proc, const std::string& expediteur, const std::string& msgid,
                  const std::string& sujet, const std::string& datemail, const Boite& boite,
                  std::string& message) {
  return envoie_accuse_as1(num_proc, expediteur, msgid, sujet, datemail, boite, message, 0);
}

int lit_disposition(const std::string& texte, Disposition& d) {
  d = Disposition{};
  const int longueur = static_cast<int>(texte.size());
  struct Motif {
    const char* expression;
    const char* groupe;
    std::string* valeur;
  };
  const Motif motifs[2] = {
      {"[Oo]riginal-[Mm]essage-[Ii][Dd]: (?P<ORIGINAL_ID>[^\n\r]*)", "ORIGINAL_ID", &d.original_id},
      {"(?i:received-content-mic):[ \t]*(?P<MIC>[^\n\r]*)", "MIC", &d.mic}};
  // The disposition is read as every receipt reader reads it.
  const DispositionMdn disposition = MDN_lit_disposition(texte);
  d.issue = disposition.issue;
  d.status = disposition.texte;
  for (const Motif& m : motifs) {
    if (REG_compil(1, m.expression, 0) != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Reg_Compil"), m.expression);
      return -1;
    }
    // The pattern is searched anywhere in the text.
    int position = 0;
    const int rc = REG_exec_all(1, 1, texte.c_str(), longueur, 0, &position);
    if (rc == -1) continue;  // no match: the value stays empty
    if (rc < -1) {
      std::string err;
      REG_erreur(err);
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Reg_Exec"), err.c_str());
      return -1;
    }
    if (rc >= 1) REG_valeur(1, m.groupe, *m.valeur);
  }
  return 0;
}

std::string identifiant_nu(const std::string& original_id) {
  std::size_t debut = original_id.find_first_not_of(" \t");
  if (debut == std::string::npos) return "";
  std::size_t fin = original_id.find_last_not_of(" \t");
  std::string id = original_id.substr(debut, fin - debut + 1);
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return id;
}

}  // namespace courriel

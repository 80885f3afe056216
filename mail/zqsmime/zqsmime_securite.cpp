// Signing and encrypting the built mail file in place, then giving it the
// mail's outer header again.
#include <string>

#include "mail.h"
#include "mailcommun.h"
#include "rfc822.h"
#include "zqCryptoApi.h"
#include "zqsmime_interne.h"

std::string zqsmime_demande_as1(const std::string& adresse, const char* separateur);

namespace {

struct Params {
  CryptoParams p{};
  ~Params() { CryptoParamsClear(&p); }
};

// The entity of an S/MIME text: its header completed by SetHeaders, with
// the Content-Type given (none: the text's own).
std::string entite(const std::string& smime, const std::string& type) {
  MailInfos r{};
  r.RawText = ToStrm(smime.c_str(), static_cast<int>(smime.size()) + 1);
  zqsmime_pose(r.ContentType, type);
  Str t = zqMimeSetHeaders(r);
  std::string out = zqsmime_chaine(t);
  StrClear(&t);
  MailInfosClear(&r);
  return out;
}

struct Options {
  bool banque = false;  // signer certificate from the bank (withCA)
  std::string fonction;
  std::string chemin_banque, id_signataire, crt_signataire;
  bool as1 = false;
};

int securise(const char* fichier_mail, int signe, int crypte, const Options& o, const char* cle_signataire,
             const char* crt_destinataire, const char* mot_de_passe, char* texte_erreur) {
  if (signe != 1 && crypte != 1) return 0;
  EtatZqsmime& e = zqsmime_etat();
  auto ecrit = [&](const std::string& texte) {
    const int rc = MAILCOM_ecrit_fichier(fichier_mail, texte.data(), texte.size());
    if (rc == MAILCOM_CREATION) return zqsmime_erreur(texte_erreur, 5, o.fonction + " : Erreur creation fichier");
    if (rc == MAILCOM_ECRITURE) return zqsmime_erreur(texte_erreur, 6, o.fonction + " : Erreur ecriture fichier");
    return 0;
  };

  // Encryption alone takes the built mail as construit_mail wrote it; the
  // signature reads the file itself.
  std::string texte;
  if (signe != 1 && MAILCOM_lit_fichier(fichier_mail, texte) != MAILCOM_OK)
    return zqsmime_erreur(texte_erreur, 30,
                          o.fonction + " : Impossible de lire le fichier " + (fichier_mail ? fichier_mail : ""));

  if (signe == 1) {
    Params c;
    c.p.InFile = ToStr(fichier_mail);
    c.p.DataStructure = 8;
    c.p.PrivateKeyPath = ToStr(cle_signataire);
    c.p.KeyPassword = ToStr(mot_de_passe);
    if (o.banque) {
      c.p.CertificateBankPath = ToStr(o.chemin_banque.c_str());
      c.p.CertificateId = ToStr(o.id_signataire.c_str());
      if (o.as1) c.p.Flags = 0x40;
    } else {
      c.p.CertificatePath = ToStr(o.crt_signataire.c_str());
    }
    if (Sign(&c.p) != 1) return zqsmime_erreur(texte_erreur, 29, zqsmime_chaine(c.p.ErrorText));
    std::string signe_texte = zqsmime_chaine(c.p.OutData);
    CryptoParamsClear(&c.p);
    if (o.as1) return ecrit(signe_texte);
    texte = entite(signe_texte, o.banque ? "application/pkcs7-mime; smime-type=signed-data;  name=\"smime.p7m\"" : "");
  }

  if (crypte == 1) {
    Params c;
    c.p.InData = ToStrm(texte.data(), static_cast<int>(texte.size()));
    std::string().swap(texte);
    c.p.DataStructure = 8;
    c.p.CertificatePath = ToStr(crt_destinataire);
    if (Encrypt(&c.p) != 1) return zqsmime_erreur(texte_erreur, 30, zqsmime_chaine(c.p.ErrorText));
    std::string type;
    if (o.banque)
      type = std::string(o.as1 ? "application/x-pkcs7-mime" : "application/pkcs7-mime") +
             "; smime-type=enveloped-data;  name=\"smime.p7m\"";
    std::string enveloppe = zqsmime_chaine(c.p.OutData);
    CryptoParamsClear(&c.p);
    texte = entite(enveloppe, type);
  }

  // Outer header of the mail record.
  MailInfos& m = e.mail;
  MailInfosClear(&m);
  m.RawText = ToStrm(texte.c_str(), static_cast<int>(texte.size()) + 1);
  zqsmime_pose(m.From, e.nom.empty() ? "<" + e.adresse + ">" : e.nom + " <" + e.adresse + ">");
  zqsmime_pose(m.Recipients, e.destinataires);
  zqsmime_pose(m.Subject, e.sujet);
  zqsmime_pose(m.MessageID, "<" + e.dernier_nom + ">");
  char date[MAIL_TAILLE_DATE];
  MAIL_date_entete(date, sizeof date);
  zqsmime_pose(m.Date, date);
  if (!o.banque) {
    zqsmime_pose(m.DispositionNotificationTo, e.adresse);
  } else if (e.accuse == 1) {
    zqsmime_pose(m.DispositionNotificationTo, o.as1 ? zqsmime_demande_as1(e.adresse, "") : e.adresse);
  }
  Str fin = zqMimeSetHeaders(m);
  texte = zqsmime_chaine(fin);
  StrClear(&fin);
  StrClear(&m.RawText);
  m.RawText = ToStrm(texte.data(), static_cast<int>(texte.size()));
  return ecrit(texte);
}

}  // namespace

extern "C" {

int ZQSMIME_securise_mail(const char* fichier_mail, int signe, int crypte, const char* crt_signataire,
                          const char* cle_signataire, const char* crt_destinataire, const char* mot_de_passe,
                          int reserve, char* texte_erreur) {
  Options o;
  o.fonction = "zqsmime_securise_mail()";
  o.crt_signataire = crt_signataire != nullptr ? crt_signataire : "";
  return securise(fichier_mail, signe, crypte, o, cle_signataire, crt_destinataire, mot_de_passe, texte_erreur);
}

int ZQSMIME_securise_mail_withCA(const char* fichier_mail, const char* banque, int signe, int crypte,
                                 const char* id_signataire, const char* cle_signataire, const char* crt_destinataire,
                                 const char* mot_de_passe, int reserve, char* texte_erreur, int as1) {
  Options o;
  o.banque = true;
  o.fonction = "zqsmime_securise_mail_withCA()";
  o.chemin_banque = banque != nullptr ? banque : "";
  o.id_signataire = id_signataire != nullptr ? id_signataire : "";
  o.as1 = as1 == 1;
  return securise(fichier_mail, signe, crypte, o, cle_signataire, crt_destinataire, mot_de_passe, texte_erreur);
}

}  // extern "C"

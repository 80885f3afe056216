// Signing and encrypting the built mail file in place, then giving it the
// mail's outer header again.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

// The header of the MIME text in s (a heap Str of counted bytes) as
// zqMimeSetHeaders makes it with the fields of the record; the body stays
// where it is, moved in its own buffer rather than copied (a secured mail
// may be several times the size of its attachments). False when memory
// runs out; s is then unchanged.
bool entete_sur_place(Str& s, MailInfos& champs) {
  if (s.data == nullptr || s.len <= 0) return false;
  const std::string_view t(s.data, static_cast<std::size_t>(s.len));
  std::size_t corps = t.find("\r\n\r\n");
  if (corps != std::string_view::npos) {
    corps += 4;
  } else if ((corps = t.find("\n\n")) != std::string_view::npos) {
    corps += 2;
  } else {
    corps = t.size();
  }
  Str brut = champs.RawText;
  champs.RawText = ToStrm(s.data, static_cast<int>(corps));
  Str tete = zqMimeSetHeaders(champs);
  StrClear(&champs.RawText);
  champs.RawText = brut;
  if (tete.data == nullptr || tete.len <= 0) {
    StrClear(&tete);
    return false;
  }
  const std::size_t reste = t.size() - corps;
  const std::size_t n = static_cast<std::size_t>(tete.len) + reste;
  if (n > static_cast<std::size_t>(INT32_MAX - 1)) {
    StrClear(&tete);
    return false;
  }
  char* d = s.data;
  if (static_cast<std::size_t>(tete.len) > corps) {
    d = static_cast<char*>(std::realloc(s.data, n + 1));
    if (d == nullptr) {
      StrClear(&tete);
      return false;
    }
  }
  std::memmove(d + tete.len, d + corps, reste);
  std::memcpy(d, tete.data, static_cast<std::size_t>(tete.len));
  d[n] = 0;
  s.data = d;
  s.len = static_cast<int>(n);
  s.isText = 0;
  StrClear(&tete);
  return true;
}

// The entity of an S/MIME text: its header completed by SetHeaders, with
// the Content-Type given (none: the text's own).
bool entite(Str& smime, const std::string& type) {
  MailInfos r{};
  zqsmime_pose(r.ContentType, type);
  const bool ok = entete_sur_place(smime, r);
  MailInfosClear(&r);
  return ok;
}

// Removes a file at the end of the scope.
struct Temporaire {
  std::string chemin;
  ~Temporaire() {
    if (!chemin.empty()) std::remove(chemin.c_str());
  }
};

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
  auto ecrit_dans = [&](const std::string& chemin, const Str& texte) {
    const int rc = MAILCOM_ecrit_fichier(chemin.c_str(), texte.data, static_cast<std::size_t>(texte.len));
    if (rc == MAILCOM_CREATION) return zqsmime_erreur(texte_erreur, 5, o.fonction + " : Erreur creation fichier");
    if (rc == MAILCOM_ECRITURE) return zqsmime_erreur(texte_erreur, 6, o.fonction + " : Erreur ecriture fichier");
    return 0;
  };
  auto memoire = [&]() { return zqsmime_erreur(texte_erreur, 6, o.fonction + " : Memoire insuffisante"); };
  const std::string mail = fichier_mail != nullptr ? fichier_mail : "";

  // The texts go from file to file: the signature reads the built mail, the
  // encryption the signed entity written beside it (or the built mail as
  // construit_mail wrote it), so that a large mail is held once at a time.
  Str texte{};
  Temporaire signe_fichier;
  std::string a_chiffrer = mail;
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
    if (o.as1) return ecrit_dans(mail, c.p.OutData);
    texte = c.p.OutData;
    c.p.OutData = Str{};
    if (!entite(texte, o.banque ? "application/pkcs7-mime; smime-type=signed-data;  name=\"smime.p7m\"" : "")) {
      StrClear(&texte);
      return memoire();
    }
    if (crypte == 1) {
      signe_fichier.chemin = mail + ".signe.tmp";
      const int rc = ecrit_dans(signe_fichier.chemin, texte);
      StrClear(&texte);
      if (rc != 0) return rc;
      a_chiffrer = signe_fichier.chemin;
    }
  }

  if (crypte == 1) {
    // Encryption alone takes the built mail: one that is missing or empty
    // says so.
    struct stat st {};
    if (signe != 1 && (stat(mail.c_str(), &st) != 0 || st.st_size <= 0))
      return zqsmime_erreur(texte_erreur, 30, o.fonction + " : Impossible de lire le fichier " + mail);
    Params c;
    c.p.InFile = ToStr(a_chiffrer.c_str());
    c.p.DataStructure = 8;
    c.p.CertificatePath = ToStr(crt_destinataire);
    if (Encrypt(&c.p) != 1) return zqsmime_erreur(texte_erreur, 30, zqsmime_chaine(c.p.ErrorText));
    std::string type;
    if (o.banque)
      type = std::string(o.as1 ? "application/x-pkcs7-mime" : "application/pkcs7-mime") +
             "; smime-type=enveloped-data;  name=\"smime.p7m\"";
    texte = c.p.OutData;
    c.p.OutData = Str{};
    if (!entite(texte, type)) {
      StrClear(&texte);
      return memoire();
    }
  }

  // Outer header of the mail record, which keeps the secured text.
  MailInfos& m = e.mail;
  MailInfosClear(&m);
  zqsmime_pose(m.From, zqsmime_expediteur(e));
  zqsmime_pose(m.Recipients, e.destinataires);
  zqsmime_pose(m.Subject, zqsmime_sujet(e));
  zqsmime_pose(m.MessageID, "<" + e.dernier_nom + ">");
  char date[MAIL_TAILLE_DATE];
  MAIL_date_entete(date, sizeof date);
  zqsmime_pose(m.Date, date);
  if (!o.banque) {
    zqsmime_pose(m.DispositionNotificationTo, e.adresse);
  } else if (e.accuse == 1) {
    zqsmime_pose(m.DispositionNotificationTo, o.as1 ? zqsmime_demande_as1(e.adresse, "") : e.adresse);
  }
  if (!entete_sur_place(texte, m)) {
    StrClear(&texte);
    return memoire();
  }
  m.RawText = texte;
  return ecrit_dans(mail, m.RawText);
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

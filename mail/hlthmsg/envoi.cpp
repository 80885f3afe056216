// Requests Envoi, EnvoiCertificat and StockeCertificat.
#include <sys/stat.h>

#include <string>

#include "banque.h"
#include "hlthmsg_interne.h"
#include "zqsmime.h"

namespace hlth {

namespace {

constexpr const char* MAIL_EMIS = "mail_emis.txt";
constexpr const char* CLE_SIGNATURE = "emet_cle_sign.txt";
constexpr const char* CERT_DEST = "dest_cert_crypt.txt";

bool fichier_non_vide(const std::string& f) {
  struct stat st {};
  return !f.empty() && stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// "#unique" and "#nomfic" of the configuration, and the "$unique" and
// "$nomfic" of the built-in defaults, each become a new unique name.
void remplace_macros(std::string& texte) {
  for (const char* m : {"#unique", "$unique", "#nomfic", "$nomfic"}) remplace_macro(texte, m, nom_unique());
}

struct EtatEnvoi {
  std::string dest, objet, message_id;
  int code = 0;
  std::string libelle;
};

void ecrit(Reponse& rep, const char* nom, const EtatEnvoi& e) {
  Resultat r;
  r.nom = nom;
  r.champs = {{"EmailDest", e.dest},
              {"Objet", e.objet},
              {"CodeRetour", std::to_string(e.code)},
              {"Libelle", e.libelle},
              {"MessageID", e.message_id}};
  rep.ajoute(r);
}

// Signs and / or encrypts the built mail, connects and sends; the code and
// text go into e. 0 or the code.
int securise_et_envoie(const Config& c, Annuaire& a, EtatEnvoi& e, bool signe, bool chiffre) {
  std::string id_sign, mdp, texte;
  if (signe) {
    const Recherche k = exporte_cle(a, c.email, CLE_SIGNATURE, mdp, texte);
    if (k == Recherche::Erreur) throw Fatal{"Erreur recup clef dest", texte};
    if (k == Recherche::NonTrouve) {
      e.code = 11;
      e.libelle = texte;
      return e.code;
    }
    const Recherche s = certificat(a, c.email, ROLE_SIGNATURE, "", id_sign, texte);
    if (s == Recherche::Erreur) throw Fatal{"Erreur recup certif dest", texte};
    if (s == Recherche::NonTrouve) {
      e.code = 12;
      e.libelle = texte;
      return e.code;
    }
  }
  if (chiffre) {
    std::string id;
    const Recherche d = certificat(a, e.dest, ROLE_CHIFFREMENT, CERT_DEST, id, texte);
    if (d == Recherche::Erreur) throw Fatal{"Erreur recup certif dest", texte};
    if (d == Recherche::NonTrouve) {
      e.code = 12;
      e.libelle = texte;
      return e.code;
    }
  }
  char err[ZQSMIME_TAILLE_TEXTE] = "";
  if (ZQSMIME_securise_mail_withCA(MAIL_EMIS, BANQUE, signe ? 1 : 0, chiffre ? 1 : 0, id_sign.c_str(), CLE_SIGNATURE,
                                   CERT_DEST, mdp.c_str(), 1, err, 0) != 0) {
    e.code = 9;
    e.libelle = err;
    return e.code;
  }
  if (ZQSMIME_connection_smtp(c.smtp.c_str(), c.login_esmtp.c_str(), c.pwd_esmtp.c_str(), 0) != 0) {
    e.code = 8;
    e.libelle = "Impossible de se connecter au serveur SMTP specifie";
    return e.code;
  }
  err[0] = 0;
  const int r = ZQSMIME_envoi_mail(c.email.c_str(), e.dest.c_str(), MAIL_EMIS, err);
  ZQSMIME_deconnecte_smtp();
  if (r != 0) {
    e.code = 10;
    e.libelle = err;
    return e.code;
  }
  return 0;
}

// EMailDest: 1 absent, 2 empty.
bool destinataire(const Requete& r, EtatEnvoi& e) {
  if (!r.lit("EMailDest", e.dest)) {
    e.code = 1;
    e.libelle = "Aucun destinataire indique";
    return false;
  }
  if (e.dest.empty()) {
    e.code = 2;
    e.libelle = "Champs EMailDest vide";
    return false;
  }
  return true;
}

}  // namespace

void envoi(const Config& c, const Requete& r, Reponse& rep) {
  Nettoyage n{{MAIL_EMIS, CLE_SIGNATURE, CERT_DEST}};
  EtatEnvoi e;
  const char* nom = "ResultatEnvoi";
  if (!destinataire(r, e)) return ecrit(rep, nom, e);
  std::string v;
  const bool accuse = oui(r.lit("DemandeAcc", v) ? v : c.msg_accuse);
  const bool signe = oui(r.lit("Signature", v) ? v : c.msg_signature);
  const bool chiffre = oui(r.lit("Chiffrement", v) ? v : c.msg_chiffrement);
  if (!r.lit("Objet", e.objet) || e.objet.empty()) e.objet = c.msg_objet;
  remplace_macros(e.objet);

  char err[ZQSMIME_TAILLE_TEXTE] = "";
  ZQSMIME_init_mail();
  if (ZQSMIME_construit_tete(c.email.c_str(), c.nom.c_str(), e.dest.c_str(), e.objet.c_str(), accuse ? 1 : 0, 0,
                             err) != 0) {
    e.code = 5;
    e.libelle = err;
    return ecrit(rep, nom, e);
  }
  for (int i = 1;; ++i) {
    const std::string f = "Fichier[" + std::to_string(i) + "]";
    if (!r.existe(f)) break;
    std::string fichier, type, description, encodage;
    if (!r.lit(f + "/NomFichier", fichier)) {
      e.code = 3;
      e.libelle = "Piece jointe non indiquee";
      return ecrit(rep, nom, e);
    }
    if (!fichier_non_vide(fichier)) {
      e.code = 4;
      e.libelle = "Piece jointe absente ou vide";
      return ecrit(rep, nom, e);
    }
    if (!r.lit(f + "/Type", type) || type.empty()) type = c.msg_type;
    if (!r.lit(f + "/Description", description) || description.empty()) description = c.msg_description;
    if (!r.lit(f + "/Encodage", encodage) || encodage.empty()) encodage = c.msg_encodage;
    remplace_macros(type);
    if (ZQSMIME_construit_pj(type.c_str(), encodage.c_str(), description.c_str(), fichier.c_str(), "", err) != 0) {
      e.code = 6;
      e.libelle = err;
      return ecrit(rep, nom, e);
    }
    if (i == 10) {
      e.code = 13;
      e.libelle = "Nombre maximum de pieces jointes atteint (10)";
      return ecrit(rep, nom, e);
    }
  }
  char genere[ZQSMIME_TAILLE_TEXTE] = "";
  err[0] = 0;
  if (ZQSMIME_construit_mail(MAIL_EMIS, genere, err) != 0) {
    e.code = 7;
    e.libelle = err;
    return ecrit(rep, nom, e);
  }
  e.message_id = genere;
  Annuaire a;
  if (securise_et_envoie(c, a, e, signe, chiffre) == 0) {
    e.code = 0;
    e.libelle = "Un message emis";
  }
  ecrit(rep, nom, e);
}

void envoi_certificat(const Config& c, const Requete& r, Reponse& rep) {
  Nettoyage n{{MAIL_EMIS, CLE_SIGNATURE, CERT_DEST}};
  EtatEnvoi e;
  const char* nom = "ResultatEnvoiCertificat";
  if (!destinataire(r, e)) return ecrit(rep, nom, e);
  if (!r.lit("Objet", e.objet) || e.objet.empty()) e.objet = c.cer_objet;
  remplace_macros(e.objet);
  char err[ZQSMIME_TAILLE_TEXTE] = "";
  ZQSMIME_init_mail();
  if (ZQSMIME_construit_tete(c.email.c_str(), c.nom.c_str(), e.dest.c_str(), e.objet.c_str(), 0, 0, err) != 0) {
    e.code = 5;
    e.libelle = err;
    return ecrit(rep, nom, e);
  }
  std::string fichier, type, description, encodage;
  if (!r.lit("Fichier/NomFichier", fichier)) fichier = c.cer_fichier;
  if (!r.lit("Fichier/Type", type) || type.empty()) type = c.cer_type;
  if (!r.lit("Fichier/Description", description) || description.empty()) description = c.cer_description;
  if (!r.lit("Fichier/Encodage", encodage) || encodage.empty()) encodage = c.cer_encodage;
  remplace_macros(type);
  if (!fichier_non_vide(fichier)) {
    e.code = 22;
    e.libelle = "Piece jointe absente";
    return ecrit(rep, nom, e);
  }
  if (ZQSMIME_construit_pj(type.c_str(), encodage.c_str(), description.c_str(), fichier.c_str(), "", err) != 0) {
    e.code = 6;
    e.libelle = err;
    return ecrit(rep, nom, e);
  }
  char genere[ZQSMIME_TAILLE_TEXTE] = "";
  if (ZQSMIME_construit_mail(MAIL_EMIS, genere, err) != 0) {
    e.code = 7;
    e.libelle = err;
    return ecrit(rep, nom, e);
  }
  e.message_id = genere;
  Annuaire a;
  // Always signed, never encrypted.
  if (securise_et_envoie(c, a, e, true, false) == 0) {
    e.code = 0;
    e.libelle = "Un certifcat emis";
  }
  ecrit(rep, nom, e);
}

void stocke_certificat(const Config& c, const Requete& r, Reponse& rep) {
  std::string email, certif, cle, mdp;
  if (!r.lit("EMail", email)) email = c.email;
  r.lit("NomFichierCertificat", certif);
  const bool avec_cle = r.lit("NomFichierClePrivee", cle);
  r.lit("MotPasseCle", mdp);
  Resultat res;
  res.nom = "ResultatStockeCertificat";
  auto fin = [&](int code, const std::string& libelle) {
    res.champs = {{"CodeRetour", std::to_string(code)}, {"Libelle", libelle}};
    rep.ajoute(res);
  };
  if (!fichier_non_vide(certif)) return fin(14, "Le fichier certificat n'existe pas ou est vide");
  if (avec_cle && !fichier_non_vide(cle)) return fin(15, "Le fichier cle privee n'existe pas ou est vide");
  std::string id, err;
  if (BANQUE_stocke_crt(BANQUE, certif, id, err) != 0) return fin(18, err);
  const int role = BANQUE_usages_crt(BANQUE, id, err);
  if (role < 0) return fin(18, err);
  Annuaire a;
  if (a.ajoute_certif(email, id, role) < 0) return fin(19, "Impossible d'ajouter le certificat dans l'annuaire");
  if (avec_cle) {
    std::string id_cle;
    if (BANQUE_stocke_cle(BANQUE, cle, mdp, id, id_cle, err) != 0) return fin(20, err);
    if (a.ajoute_cle(email, id_cle.empty() ? id : id_cle, mdp) < 0)
      return fin(21, "Impossible d'ajouter la cle dans l'annuaire");
  }
  fin(0, "Certificat stocke pour " + email);
}

}  // namespace hlth

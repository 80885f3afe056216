// Entry of smx: configuration, request dispatch, response, trace, and the
// requests Version, LireCRL and RecupCertif.
#include "smx.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "gzip.h"
#include "horodate.h"
#include "ldap_sante.h"
#include "mailcommun.h"
#include "rfc822.h"
#include "smx_interne.h"
#include "xml.h"
#include "zqCryptoApi.h"

namespace smx {

namespace {

std::string fichier_trace;

std::string texte_noeud(int h, const std::string& chemin) {
  std::string v;
  if (XML_xpath(h, chemin.c_str()) == 0) XML_lit_valeur(h, v);
  return v;
}

struct Dom {
  int h = -1;
  Dom() {
    if (XML_nouveau_dom(h) != 0) h = -1;
  }
  ~Dom() {
    if (h >= 0) XML_libere_dom(h);
  }
};

}  // namespace

void trace(const std::string& texte) {
  if (fichier_trace.empty()) return;
  std::ofstream f(fichier_trace, std::ios::binary | std::ios::app);
  f << texte << "\r\n";
}

Config lit_config() {
  Dom d;
  if (d.h < 0 || XML_charge_fichier(d.h, CONFIGURATION) != 0)
    throw Fatal{"Erreur de lecture de la configuration", XML_erreur()};
  if (XML_xpath(d.h, "/Orvane/Configuration") != 0)
    throw Fatal{"Erreur de lecture de la configuration", "Le fichier de configuration n'a pas la bonne structure"};
  Config c;
  const int h = d.h;
  // Every child of Configuration must be known.
  for (int i = 1;; ++i) {
    if (XML_xpath(h, ("/Orvane/Configuration/*[" + std::to_string(i) + "]").c_str()) != 0) break;
    std::string nom;
    XML_lit_nom(h, nom);
    if (nom != "Messagerie" && nom != "LDAP" && nom != "TypeMsg" && nom != "Emetteur")
      throw Fatal{"Erreur de lecture de la configuration",
                  "Structure du fichier de configuration non conforme (Etiquette inconnue)"};
  }
  const std::string m = "/Orvane/Configuration/Messagerie/";
  c.email = texte_noeud(h, m + "EMailReply");
  c.nom = texte_noeud(h, m + "NomReply");
  c.smtp = texte_noeud(h, m + "SMTP");
  c.pop3 = texte_noeud(h, m + "POP3");
  c.login = texte_noeud(h, m + "Login");
  c.mot_passe = texte_noeud(h, m + "MotPasse");
  c.login_esmtp = texte_noeud(h, m + "LoginESMTP");
  c.pwd_esmtp = texte_noeud(h, m + "PwdESMTP");
  c.domaine = texte_noeud(h, m + "DomaineMail");
  const std::string l = "/Orvane/Configuration/LDAP/";
  c.ldap = texte_noeud(h, l + "AdrSrvLDAP");
  c.delai_revok = std::atol(texte_noeud(h, l + "DelaiRevok").c_str());
  c.date_revok = texte_noeud(h, l + "DateDernierRevok");
  c.filtre_revok = texte_noeud(h, l + "FiltreRevok");
  c.base_dn = texte_noeud(h, l + "BaseDN");
  c.rep_certif = texte_noeud(h, l + "RepCertif");
  // Limits on what partners send (missing or 0: the default).
  const long long ko = 1024;
  auto nombre = [&](const std::string& chemin) { return std::atoll(texte_noeud(h, chemin).c_str()); };
  GZ_fixe_taille_max(static_cast<uint64_t>(std::max(0LL, nombre(m + "TailleMaxDezipMo"))) * ko * ko);
  RFC822_fixe_limites_entete(static_cast<size_t>(std::max(0LL, nombre(m + "TailleMaxEnteteKo"))) * ko,
                             static_cast<size_t>(std::max(0LL, nombre(m + "LignesMaxEntete"))));
  LdapSante::fixe_limites(static_cast<int>(std::clamp(nombre(l + "DelaiLdap"), 0LL, 86400LL)),
                          std::max(0LL, nombre(l + "TailleMaxLdapKo")) * ko,
                          static_cast<int>(std::clamp(nombre(l + "EntreesMaxLdap"), 0LL, 1000000LL)));
  for (int i = 1;; ++i) {
    const std::string t = "/Orvane/Configuration/TypeMsg[" + std::to_string(i) + "]/";
    if (XML_xpath(h, ("/Orvane/Configuration/TypeMsg[" + std::to_string(i) + "]").c_str()) != 0) break;
    c.types.push_back({texte_noeud(h, t + "Nature"), texte_noeud(h, t + "Norme"), texte_noeud(h, t + "RegContent"),
                       texte_noeud(h, t + "RepStock")});
  }
  for (int i = 1;; ++i) {
    const std::string e = "/Orvane/Configuration/Emetteur[" + std::to_string(i) + "]";
    if (XML_xpath(h, e.c_str()) != 0) break;
    if (i > MAX_EMETTEURS) {
      int n = i;
      while (XML_xpath(h, ("/Orvane/Configuration/Emetteur[" + std::to_string(n + 1) + "]").c_str()) == 0) ++n;
      throw Fatal{"Erreur de lecture de la configuration",
                  "Le nombre d'\xe9metteurs du fichier de configuration est limit\xe9 \xe0 50. Nombre acutel : " +
                      std::to_string(n)};
    }
    c.emetteurs.push_back(
        {texte_noeud(h, e + "/Numero"), texte_noeud(h, e + "/Type"), texte_noeud(h, e + "/CaissePivot")});
  }
  return c;
}

bool ecrit_config_ldap(const char* nom, const std::string& valeur) {
  Dom d;
  if (d.h < 0 || XML_charge_fichier(d.h, CONFIGURATION) != 0) return false;
  const std::string chemin = std::string("/Orvane/Configuration/LDAP/") + nom;
  if (XML_xpath(d.h, chemin.c_str()) == 0) {
    if (XML_ecrit_valeur(d.h, valeur.c_str()) != 0) return false;
  } else {
    if (XML_xpath(d.h, "/Orvane/Configuration/LDAP") != 0) {
      if (XML_xpath(d.h, "/Orvane/Configuration") != 0 || XML_ajoute_fils(d.h, "LDAP", nullptr) != 0 ||
          XML_xpath(d.h, "/Orvane/Configuration/LDAP") != 0)
        return false;
    }
    if (XML_ajoute_fils(d.h, nom, valeur.c_str()) != 0) return false;
  }
  return sauve_xml(d.h, CONFIGURATION);
}

int ecrit_certif(const std::string& rep, const std::string& octets, std::string& fichier) {
  int rc = MAILCOM_EXISTE;
  for (int i = 0; i < 10000 && rc == MAILCOM_EXISTE; ++i) {
    char nom[32];
    std::snprintf(nom, sizeof nom, "certif%04d.cer", i);
    fichier = rep.empty() ? nom : rep + (rep.back() == '/' ? "" : "/") + nom;
    rc = MAILCOM_ecrit_nouveau(fichier.c_str(), octets.data(), octets.size());
  }
  if (rc != MAILCOM_OK) fichier.clear();
  return rc;
}

bool sauve_xml(int h, const char* fichier) {
  return MAILCOM_remplace(fichier, [h](const std::string& provisoire) {
           return XML_sauve_fichier(h, provisoire.c_str()) == 0;
         }) == MAILCOM_OK;
}

Reponse::Reponse(int taille) : taille_(taille) {
  if (XML_nouveau_dom(h_) != 0 || XML_cree_racine(h_, "Orvane") != 0 || XML_ajoute_fils(h_, "Reponse", nullptr) != 0) {
    if (h_ >= 0) XML_libere_dom(h_);
    h_ = -1;
  }
}
Reponse::~Reponse() {
  if (h_ >= 0) XML_libere_dom(h_);
}
void Reponse::ouvre(const char* nom) {
  if (h_ < 0 || XML_xpath(h_, "/Orvane/Reponse") != 0 || XML_ajoute_fils(h_, nom, nullptr) != 0 ||
      XML_dernier_fils(h_) != 0)
    throw Fatal{"Erreur lors de la creation de la reponse", nom};
  ++resultats_;
}
bool Reponse::tient() {
  essai_.resize(static_cast<size_t>(taille_ > 0 ? taille_ : 1));
  return h_ >= 0 && XML_exporte_buffer(h_, essai_.data(), essai_.size()) == 0;
}
void Reponse::retire_dernier() {
  if (resultats_ == 0 || XML_xpath(h_, "/Orvane/Reponse") != 0 || XML_dernier_fils(h_) != 0 ||
      XML_supprime_courant(h_) != 0)
    throw Fatal{"Erreur lors de la creation de la reponse", "retrait d'un resultat"};
  --resultats_;
}
void Reponse::verifie_place() {
  if (tient()) return;
  retire_dernier();
  throw Fatal{"Erreur lors de l'export du DOM reponse", "Longueur du buffer insuffisante"};
}
void Reponse::ajoute(const char* nom, const std::string& valeur) {
  if (XML_ajoute_fils(h_, nom, valeur.c_str()) != 0) throw Fatal{"Erreur lors de la creation de la reponse", nom};
}
void Reponse::descend(const char* nom) {
  if (XML_ajoute_fils(h_, nom, nullptr) != 0 || XML_dernier_fils(h_) != 0)
    throw Fatal{"Erreur lors de la creation de la reponse", nom};
}
void Reponse::attribut(const char* nom, const std::string& valeur) {
  if (XML_ecrit_attribut(h_, nom, valeur.c_str()) != 0) throw Fatal{"Erreur lors de la creation de la reponse", nom};
}
void Reponse::ferme() { XML_parent(h_); }
int Reponse::exporte(char* buffer, int taille) {
  return h_ < 0 ? -1 : XML_exporte_buffer(h_, buffer, static_cast<size_t>(taille));
}

bool Requete::lit(const char* nom, std::string& valeur) const {
  valeur.clear();
  const std::string x = "descendant::Requete[1]/*[" + std::to_string(rang_) + "]/" + nom;
  const int r = XML_xpath(h_, x.c_str());
  if (r < 0) throw Fatal{"Erreur lors de l'analyse de la requete", nom};
  if (r == 1) return false;
  XML_lit_valeur(h_, valeur);
  return true;
}

int lire_crl(Config& c, std::string& texte) {
  if (c.filtre_revok.empty()) {
    c.filtre_revok = c.base_dn.find("test") != std::string::npos ? "ou=ac-classe-6-test" : "ou=ac-classe-6";
    if (!ecrit_config_ldap("FiltreRevok", c.filtre_revok)) {
      texte = "Erreur lors de la mise a jour du fichier de configuration";
      return -1;
    }
  }
  if (c.delai_revok < 0) return 0;
  if (!c.date_revok.empty()) {
    std::string d = c.date_revok;
    if (d.size() == 8) d += "000000";
    if (d.size() == 14) {
      int an = 0, mo = 0, jo = 0, h = 0, mi = 0, s = 0;
      std::sscanf(d.c_str(), "%4d%2d%2d%2d%2d%2d", &an, &mo, &jo, &h, &mi, &s);
      struct tm t {};
      t.tm_year = an - 1900;
      t.tm_mon = mo - 1;
      t.tm_mday = jo;
      t.tm_hour = h;
      t.tm_min = mi;
      t.tm_sec = s;
      t.tm_isdst = -1;
      const int64_t derniere = static_cast<int64_t>(mktime(&t));
      if (TPS_maintenant() - derniere < static_cast<int64_t>(c.delai_revok) * 1440 * 60) return 0;
    }
  }
  LdapSante ldap;
  std::vector<std::string> v;
  std::string valeur;
  if (ldap.connecte(c.ldap) == 0 && ldap.recherche(c.filtre_revok, "objectClass=*") == 0) {
    while (valeur.empty() && ldap.entree_suivante() == 1)
      if (ldap.valeurs("certificateRevocationList;binary", v) == 0 && !v.empty() && !v[0].empty()) valeur = v[0];
  }
  if (valeur.empty() || valeur.size() > 1000000) {
    texte = "Impossible de recuperer la liste de revocation sur l'annuaire";
    return -1;
  }
  // Written beside, and put in place only once its issuer's key verified
  // it: a list that anyone may have put in the directory must neither clear
  // a revoked certificate nor replace the list in use.
  const std::string recue = std::string(CRL) + ".recue";
  if (MAILCOM_ecrit_fichier(recue.c_str(), valeur.data(), valeur.size()) != MAILCOM_OK) {
    std::remove(recue.c_str());
    texte = "Erreur lors de l'ecriture de la CRL";
    return -1;
  }
  const std::string refus = verifie_liste(c, recue);
  if (!refus.empty()) {
    std::remove(recue.c_str());
    texte = refus;
    return -1;
  }
  if (std::rename(recue.c_str(), CRL) != 0) {
    std::remove(recue.c_str());
    texte = "Erreur lors de l'ecriture de la CRL";
    return -1;
  }
  c.date_revok = TPS_horodate();
  ecrit_config_ldap("DateDernierRevok", c.date_revok);
  return 0;
}

void recup_certif(Config& c, const Requete& r, Reponse& rep) {
  std::string caisse, dossier;
  r.lit("Caisse", caisse);
  r.lit("Dossier", dossier);
  rep.ouvre("ResultatRecupCertif");
  if (caisse.empty()) {
    rep.ajoute("CodeRetour", "-1");
    rep.ajoute("Libelle", "Le champ 'Caisse' est obligatoire");
    return;
  }
  std::string fichier, texte;
  const int code = certificat_destinataire(c, caisse, fichier, texte);
  CryptoParams p{};
  p.CertificatePath = ToStr(fichier.c_str());
  const bool infos = code == 0 && GetCertInfos(&p) == 0;
  auto s = [](const Str& x) { return std::string(x.data != nullptr ? x.data : ""); };
  rep.ajoute("CodeRetour", std::to_string(infos ? 0 : (code != 0 ? code : -1)));
  rep.ajoute("Libelle", infos ? "Certificat recupere avec succes"
                              : (code == 16 ? "Le correspondant n'existe pas dans l'annuaire"
                                            : "Erreur de recuperation de certificat non referencee"));
  rep.ajoute("Caisse", caisse);
  rep.ajoute("Fichier", infos ? fichier : "");
  for (const auto& [nom, valeur] : std::vector<std::pair<const char*, std::string>>{
           {"Serial", s(p.Serial)}, {"Name", s(p.Name)}, {"IssuerName", s(p.IssuerName)},
           {"StartDate", s(p.StartDate)}, {"EndDate", s(p.EndDate)}, {"Purpose", s(p.Purposes)},
           {"SubjectKeyId", s(p.SubjectKeyId)}, {"AuthorityKeyId", s(p.AuthorityKeyId)}})
    rep.ajoute(nom, valeur);
  CryptoParamsClear(&p);
}

}  // namespace smx

using smx::Fatal;

namespace {

void ecrit_erreur(char* erreur, bool& deja, const std::string& message, const std::string& detail) {
  if (erreur == nullptr || deja) return;
  std::string t = message.substr(0, 255) + " - " + detail;
  if (t.size() > 255) t.resize(255);
  std::snprintf(erreur, SMX_TAILLE_ERREUR, "%s", t.c_str());
  deja = true;
}

}  // namespace

int orvane(const char* requete, char* reponse, int taille_reponse, char* erreur) {
  MAILCOM_RepertoireCourant dans(MAILCOM_rep_bibliotheque());
  // Error and protocol trace files beside the library, named after it; ten
  // XML documents at most, as callers of this library have always had.
  static const bool journaux = [] {
    MAILCOM_journaux(MAILCOM_rep_bibliotheque(), MAILCOM_nom_bibliotheque(), 1);
    return XML_limite_dom(smx::NB_DOCUMENTS_XML) == 0;
  }();
  (void)journaux;
  if (erreur != nullptr) erreur[0] = 0;
  bool erreur_ecrite = false;
  if (requete == nullptr || reponse == nullptr || taille_reponse <= 0) {
    ecrit_erreur(erreur, erreur_ecrite, "Erreur sur le parsing de la requ\xeate", "pointeur NULL");
    return -1;
  }
  reponse[0] = 0;
  smx::Reponse rep(taille_reponse);
  int traitees = 0;
  int hr = -1;
  try {
    smx::Config config = smx::lit_config();
    if (XML_nouveau_dom(hr) != 0 || XML_charge_buffer(hr, requete) != 0)
      throw Fatal{"Erreur sur le parsing de la requ\xeate", XML_erreur()};
    std::string trace_fic;
    if (XML_xpath(hr, "descendant::FichierTraces") == 0) XML_lit_valeur(hr, trace_fic);
    smx::fichier_trace = trace_fic;
    smx::trace(std::string("Requete : ") + requete);
    if (XML_xpath(hr, "descendant::Requete") != 0)
      throw Fatal{"Erreur lors de la recherche du noeud 'Requete'", XML_erreur()};
    for (int rang = 1;; ++rang) {
      if (XML_xpath(hr, ("descendant::Requete[1]/*[" + std::to_string(rang) + "]").c_str()) != 0) break;
      std::string nom;
      XML_lit_nom(hr, nom);
      const smx::Requete q(hr, rang);
      if (nom == "Envoi") {
        try {
          smx::envoi(config, q, rep);
        } catch (const Fatal& f) {
          throw Fatal{"Erreur fatale lors de l'envoi", f.message + " " + f.detail};
        }
      } else if (nom == "Reception") {
        try {
          smx::reception(config, q, rep);
        } catch (const Fatal& f) {
          throw Fatal{"Erreur fatale lors de la reception", f.message + " " + f.detail};
        }
      } else if (nom == "Version") {
        rep.ouvre("ResultatVersion");
        rep.ajoute("Version", smx::VERSION);
        rep.ajoute("CodeRetour", "0");
        rep.ajoute("Libelle", std::string("Version ") + smx::VERSION);
      } else if (nom == "LireCRL") {
        std::string texte;
        const int r = smx::lire_crl(config, texte);
        rep.ouvre("ResultatLireCRL");
        rep.ajoute("CodeRetour", std::to_string(r));
        rep.ajoute("Libelle", r == 0 ? "Liste de revocation a jour" : texte);
      } else if (nom == "RecupCertif") {
        try {
          smx::recup_certif(config, q, rep);
        } catch (const Fatal& f) {
          throw Fatal{"RecupCertif: Impossible de r\xe9""cup\xe9rer le certificat", f.message + " " + f.detail};
        }
      } else {
        throw Fatal{"Erreur lors de la lecture du noeud requete. fonction inconnue", nom};
      }
      rep.verifie_place();
      ++traitees;
    }
    if (rep.exporte(reponse, taille_reponse) != 0) {
      reponse[0] = 0;
      throw Fatal{"Erreur lors de l'export du DOM reponse", "Longueur du buffer insuffisante"};
    }
    smx::trace(std::string("Reponse : ") + reponse);
  } catch (const Fatal& f) {
    if (hr >= 0) XML_libere_dom(hr);
    ecrit_erreur(erreur, erreur_ecrite, f.message, f.detail);
    log_erreur("smx", __LINE__, f.message.c_str(), f.detail.c_str());
    smx::trace(f.message + " - " + f.detail);
    smx::fichier_trace.clear();
    if (traitees > 0 && reponse[0] == 0 && rep.exporte(reponse, taille_reponse) == 0) return -2;
    reponse[0] = 0;
    return -1;
  }
  XML_libere_dom(hr);
  smx::fichier_trace.clear();
  return 0;
}

// Entry of hlthmsg: request parsing, configuration, response, and the
// shared helpers of the requests.
#include "hlthmsg.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "horodate.h"
#include "hlthmsg_interne.h"
#include "mailcommun.h"
#include "xml.h"

namespace hlth {

namespace {

// An XML document handle released when it goes out of scope.
struct Dom {
  int h = -1;
  Dom() {
    if (XML_nouveau_dom(h) != 0) h = -1;
  }
  ~Dom() {
    if (h >= 0) XML_libere_dom(h);
  }
};

// Reads one configuration value: absent gives the default.
std::string valeur_config(int h, const std::string& chemin, const char* champ, const char* parent, size_t max,
                          const char* defaut) {
  const int r = XML_xpath(h, chemin.c_str());
  if (r < 0)
    throw Fatal{"Erreur de lecture de la configuration",
                std::string("Erreur de positionnement sur champ ") + champ + " Noeud Parent :<" + parent + ">"};
  if (r == 1) return defaut;
  std::string v;
  if (XML_lit_valeur(h, v) != 0)
    throw Fatal{"Erreur de lecture de la configuration", std::string("Erreur de r\xe9""cup\xe9ration de la valeur du champ ") +
                                                             champ + " Noeud Parent :<" + parent + ">"};
  if (v.size() > max) v.resize(max);
  return v;
}

void exige_noeud(int h, const char* nom) {
  const int r = XML_xpath(h, (std::string("/Configuration/") + nom).c_str());
  if (r != 0)
    throw Fatal{"Erreur de lecture de la configuration",
                std::string("Structure du fichier de configuration non conforme (noeud ") + nom + " non trouv\xe9)"};
}

}  // namespace

Config lit_config() {
  Dom d;
  if (d.h < 0) throw Fatal{"Erreur de lecture de la configuration", XML_erreur()};
  if (XML_charge_fichier(d.h, CONFIGURATION) != 0) throw Fatal{"Erreur de lecture de la configuration", XML_erreur()};
  std::string racine;
  if (XML_racine(d.h) != 0 || XML_lit_nom(d.h, racine) != 0 || racine != "Configuration")
    throw Fatal{"Erreur de lecture de la configuration", "Le fichier de configuration n'a pas la bonne structure"};
  exige_noeud(d.h, "Messagerie");
  exige_noeud(d.h, "Defaut");
  Config c;
  const int h = d.h;
  auto m = [&](const char* champ, size_t max) {
    return valeur_config(h, std::string("/Configuration/Messagerie/") + champ, (std::string("<") + champ + "/>").c_str(),
                         "Messagerie", max, "");
  };
  c.email = m("EMailReply", 254);
  c.nom = m("NomReply", 99);
  c.smtp = m("SMTP", 99);
  c.pop3 = m("POP3", 99);
  c.login = m("Login", 99);
  c.mot_passe = m("MotPasse", 99);
  c.login_esmtp = m("LoginESMTP", 49);
  c.pwd_esmtp = m("PwdESMTP", 49);
  auto d2 = [&](const char* champ, const char* defaut) {
    return valeur_config(h, std::string("/Configuration/Defaut/") + champ, champ, "Defaut", 254, defaut);
  };
  c.msg_objet = d2("Message/Objet", "HNET.1/MSG/$unique");
  c.msg_signature = d2("Message/Signature", "OUI");
  c.msg_accuse = d2("Message/DemandeAcc", "OUI");
  c.msg_chiffrement = d2("Message/Chiffrement", "OUI");
  c.msg_type = d2("Message/Type", "application/x-hlthmsg; name=$nomfic");
  c.msg_description = d2("Message/Description", "HPS/2.1");
  c.msg_encodage = d2("Message/Encodage", "Base64");
  c.cer_objet = d2("Certificat/Objet", "HNET.1/CER/$unique");
  c.cer_type = d2("Certificat/Type", "application/x-hlthmsg; name=$nomfic");
  c.cer_description = d2("Certificat/Description", "CER/1.0");
  c.cer_encodage = d2("Certificat/Encodage", "Base64");
  c.cer_fichier = d2("Certificat/NomFichier", "certificat.hcr");
  // At most ten classes of received files; later ones are not read.
  for (int i = 1; i <= MAX_TYPES; ++i) {
    const std::string base = "/Configuration/TypeMsg[" + std::to_string(i) + "]";
    const int r = XML_xpath(h, base.c_str());
    if (r < 0)
      throw Fatal{"Erreur de lecture de la configuration", "Erreur de positionnement sur champ TypeMsg Noeud Parent :<TypeMsg>"};
    if (r == 1) break;
    TypeMsg t;
    t.nature = valeur_config(h, base + "/Nature", "<Nature/>", "TypeMsg", 254, "");
    t.reg = valeur_config(h, base + "/RegContentDescription", "<RegContentDescription/>", "TypeMsg", 99, "*");
    t.rep = valeur_config(h, base + "/RepStock", "<RepStock/>", "TypeMsg", 254, "");
    c.types.push_back(t);
  }
  return c;
}

bool oui(const std::string& valeur) { return !valeur.empty() && (valeur[0] == 'O' || valeur[0] == 'o'); }

std::string nom_unique() {
  static int compteur = 0;
  compteur = compteur >= 10000 ? 0 : compteur + 1;
  return TPS_horodate() + "_" + std::to_string(compteur);
}

void remplace_macro(std::string& texte, const char* macro, const std::string& valeur) {
  const size_t p = texte.find(macro);
  if (p == std::string::npos) return;
  std::string r = texte;
  r.replace(p, std::strlen(macro), valeur);
  if (r.size() > 255) throw Fatal{"Erreur macro", "Chaine contenant la macro trop petite"};
  texte = r;
}

bool Requete::existe(const std::string& chemin) const {
  const std::string x = "descendant::Requete[1]/*[" + std::to_string(rang_) + "]/" + chemin;
  const int r = XML_xpath(h_, x.c_str());
  if (r < 0) throw Fatal{"Erreur lors de l'analyse de la requete", "recherche du noeud '" + chemin + "'"};
  return r == 0;
}

bool Requete::lit(const std::string& chemin, std::string& valeur) const {
  valeur.clear();
  if (!existe(chemin)) return false;
  if (XML_lit_valeur(h_, valeur) != 0)
    throw Fatal{"Erreur lors de l'analyse de la requete", "Lecture de la valeur du noeud '" + chemin + "'"};
  return true;
}

Reponse::Reponse(int taille) : taille_(taille), max_(taille / HLTHMSG_TAILLE_MINI) {
  if (XML_nouveau_dom(h_) != 0 || XML_cree_racine(h_, "Hlthmsg") != 0 || XML_ajoute_fils(h_, "Reponse", nullptr) != 0) {
    if (h_ >= 0) XML_libere_dom(h_);
    h_ = -1;
  }
}

Reponse::~Reponse() {
  if (h_ >= 0) XML_libere_dom(h_);
}

bool Reponse::tient(const Resultat& r) { return essaie(r, false); }

void Reponse::ajoute(const Resultat& r) {
  if (!essaie(r, true)) throw Fatal{"Erreur lors de l'export du DOM reponse", "Longueur du buffer insuffisante"};
  ++ecrits_;
}

bool Reponse::essaie(const Resultat& r, bool garde) {
  auto ajout = [&](const char* nom, const std::string& valeur) {
    if (XML_ajoute_fils(h_, nom, valeur.c_str()) != 0)
      throw Fatal{"Erreur lors de la creation de la reponse", std::string("ajout du noeud ") + nom};
  };
  if (h_ < 0) throw Fatal{"Erreur sur la creation du DOM reponse", XML_erreur()};
  if (XML_xpath(h_, "/Hlthmsg/Reponse") != 0 || XML_ajoute_fils(h_, r.nom.c_str(), nullptr) != 0 ||
      XML_dernier_fils(h_) != 0)
    throw Fatal{"Erreur lors de la creation de la reponse", "ajout du noeud " + r.nom};
  for (const Fichier& f : r.fichiers) {
    if (XML_ajoute_fils(h_, "Fichier", nullptr) != 0 || XML_dernier_fils(h_) != 0)
      throw Fatal{"Erreur lors de la creation de la reponse", "ajout du noeud Fichier"};
    ajout("Type", f.type);
    ajout("Nature", f.nature);
    ajout("Description", f.description);
    ajout("NomFichier", f.nom);
    XML_parent(h_);
  }
  for (const auto& [nom, valeur] : r.champs) ajout(nom.c_str(), valeur);
  essai_.resize(static_cast<size_t>(taille_ > 0 ? taille_ : 1));
  const bool tient = XML_exporte_buffer(h_, essai_.data(), essai_.size()) == 0;
  if (tient && garde) return true;
  if (XML_xpath(h_, "/Hlthmsg/Reponse") != 0 || XML_dernier_fils(h_) != 0 || XML_supprime_courant(h_) != 0)
    throw Fatal{"Erreur lors de la creation de la reponse", "retrait du noeud " + r.nom};
  return tient;
}

int Reponse::exporte(char* buffer, int taille) {
  if (h_ < 0) return -1;
  return XML_exporte_buffer(h_, buffer, static_cast<size_t>(taille));
}

Nettoyage::~Nettoyage() {
  for (const std::string& f : fichiers) std::remove(f.c_str());
}

}  // namespace hlth

using hlth::Fatal;

namespace {

void ecrit_erreur(char* erreur, const std::string& message, const std::string& detail) {
  if (erreur != nullptr) std::snprintf(erreur, HLTHMSG_TAILLE_ERREUR, "%s : %s", message.c_str(), detail.c_str());
}

}  // namespace

int Hlthmsg(const char* requete, char* reponse, int taille_reponse, char* erreur) {
  // The error log beside the library's data, named after the library.
  const std::string nom = MAILCOM_nom_bibliotheque();
  MAILCOM_journaux("", nom.empty() ? "libhlthmsg" : nom, 0);
  if (erreur != nullptr) erreur[0] = 0;
  if (taille_reponse < HLTHMSG_TAILLE_MINI) {
    if (reponse != nullptr && taille_reponse > 0) reponse[0] = 0;
    ecrit_erreur(erreur, "Buffer reponse trop petit", "Taille minimale requise 1024");
    return -1;
  }
  if (requete == nullptr) {
    ecrit_erreur(erreur, "pointeur sur zone requete a NULL", "");
    return -1;
  }
  if (reponse == nullptr) {
    ecrit_erreur(erreur, "pointeur sur zone reponse a NULL", "");
    return -1;
  }
  reponse[0] = 0;
  hlth::Reponse rep(taille_reponse);
  int traitees = 0;
  int hr = -1;
  try {
    const hlth::Config config = hlth::lit_config();
    // The bank holds private keys: made for its owner only when missing.
    mkdir(hlth::BANQUE, 0700);
    if (XML_nouveau_dom(hr) != 0) throw Fatal{"Erreur sur le parsing de la requete", XML_erreur()};
    if (XML_charge_buffer(hr, requete) != 0) throw Fatal{"Erreur sur le parsing de la requete", XML_erreur()};
    if (XML_xpath(hr, "descendant::Requete") != 0)
      throw Fatal{"Erreur lors de la recherche du noeud 'Requete'", XML_erreur()};
    if (!rep.place()) throw Fatal{"Erreur lors de l'initialisation de la reponse", "Buffer reponse trop petit"};
    for (int rang = 1; rep.place(); ++rang) {
      const std::string x = "descendant::Requete[1]/*[" + std::to_string(rang) + "]";
      const int r = XML_xpath(hr, x.c_str());
      if (r < 0) throw Fatal{"Erreur lors de la lecture du noeud requete", XML_erreur()};
      if (r == 1) break;
      std::string nom;
      XML_lit_nom(hr, nom);
      const hlth::Requete q(hr, rang);
      if (nom == "Envoi") {
        try {
          hlth::envoi(config, q, rep);
        } catch (const Fatal& f) {
          throw Fatal{"Erreur fatale lors de l'envoi", f.message + " : " + f.detail};
        }
      } else if (nom == "EnvoiCertificat") {
        try {
          hlth::envoi_certificat(config, q, rep);
        } catch (const Fatal& f) {
          throw Fatal{"Erreur fatale lors de l'envoi", f.message + " : " + f.detail};
        }
      } else if (nom == "Reception") {
        try {
          hlth::reception(config, q, rep);
        } catch (const Fatal& f) {
          throw Fatal{"Erreur fatale lors de la reception", f.message + " : " + f.detail};
        }
      } else if (nom == "StockeCertificat") {
        hlth::stocke_certificat(config, q, rep);
      } else {
        throw Fatal{"Erreur lors de la lecture du noeud requete. fonction inconnue", nom.substr(0, 255)};
      }
      ++traitees;
    }
    if (rep.exporte(reponse, taille_reponse) != 0) {
      reponse[0] = 0;
      throw Fatal{"Erreur lors de l'export du DOM reponse", "Longueur du buffer insuffisante"};
    }
  } catch (const Fatal& f) {
    if (hr >= 0) XML_libere_dom(hr);
    ecrit_erreur(erreur, f.message, f.detail);
    if ((traitees > 0 || rep.ecrits() > 0) && reponse[0] == 0 && rep.exporte(reponse, taille_reponse) == 0) return -2;
    reponse[0] = 0;
    return -1;
  }
  XML_libere_dom(hr);
  return 0;
}

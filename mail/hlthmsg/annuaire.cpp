// The local directory annuaire.xml: correspondents, their certificates in
// the bank with their purposes, and the own keys with their passwords.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "banque.h"
#include "hlthmsg_interne.h"
#include "mailcommun.h"
#include "xml.h"

namespace hlth {

namespace {

// The file holds the key passwords: only its owner may read it.
void protege(const char* fichier) { chmod(fichier, 0600); }

std::string chemin(int i) { return "/annuaire/Certificat[" + std::to_string(i) + "]"; }

}  // namespace

Annuaire::Annuaire() {
  if (std::ifstream(ANNUAIRE).fail()) {
    std::ofstream f(ANNUAIRE, std::ios::binary);
    if (!f) throw Fatal{"Impossible de creer l'annuaire", ANNUAIRE};
    f << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><annuaire></annuaire>";
    f.close();
    if (f.fail()) throw Fatal{"Impossible d'ecrire dans l'annuaire", ANNUAIRE};
  }
  protege(ANNUAIRE);
  if (XML_nouveau_dom(h_) != 0) throw Fatal{"Erreur lecture annuaire", XML_erreur()};
  if (XML_charge_fichier(h_, ANNUAIRE) != 0) {
    const std::string e = XML_erreur();
    XML_libere_dom(h_);
    h_ = -1;
    throw Fatal{"Erreur lecture annuaire", e};
  }
}

// The file is replaced whole: a stop while it is written leaves the old
// directory or the new one. A failed save takes the document back from the
// file, so that what is held is what the file says.
bool Annuaire::sauve() {
  const bool ok = MAILCOM_remplace(ANNUAIRE, [this](const std::string& provisoire) {
                    return XML_sauve_fichier(h_, provisoire.c_str()) == 0;
                  }) == MAILCOM_OK;
  protege(ANNUAIRE);
  if (!ok) XML_charge_fichier(h_, ANNUAIRE);
  return ok;
}

Annuaire::~Annuaire() {
  if (h_ >= 0) XML_libere_dom(h_);
}

// Addresses are compared as text, never put into an XPath expression.
int Annuaire::cherche(const std::string& email) {
  for (int i = 1;; ++i) {
    if (XML_xpath(h_, chemin(i).c_str()) != 0) return 0;
    std::string v;
    if (XML_xpath(h_, (chemin(i) + "/EMail").c_str()) == 0 && XML_lit_valeur(h_, v) == 0 && v == email) return i;
  }
}

namespace {

// Adds an element {cle: id, second: valeur} under Certificat i unless an
// element of that name has the id already. 1, 0, -1.
int ajoute_paire(int h, int i, const char* element, const char* second, const std::string& id,
                 const std::string& valeur) {
  for (int j = 1;; ++j) {
    const std::string e = chemin(i) + "/" + element + "[" + std::to_string(j) + "]/Id";
    if (XML_xpath(h, e.c_str()) != 0) break;
    std::string v;
    if (XML_lit_valeur(h, v) == 0 && v == id) return 0;
  }
  if (XML_xpath(h, chemin(i).c_str()) != 0 || XML_ajoute_fils(h, element, nullptr) != 0 || XML_dernier_fils(h) != 0 ||
      XML_ajoute_fils(h, "Id", id.c_str()) != 0 || XML_ajoute_fils(h, second, valeur.c_str()) != 0)
    return -1;
  return 1;
}

}  // namespace

int Annuaire::ajoute_certif(const std::string& email, const std::string& id, int role) {
  return ajoute_certifs(email, {{id, role}});
}

int Annuaire::ajoute_certifs(const std::string& email, const std::vector<std::pair<std::string, int>>& certifs) {
  int i = cherche(email);
  if (i == 0) {
    if (XML_racine(h_) != 0 || XML_ajoute_fils(h_, "Certificat", nullptr) != 0 || XML_dernier_fils(h_) != 0 ||
        XML_ajoute_fils(h_, "EMail", email.c_str()) != 0 || (i = cherche(email)) == 0) {
      XML_charge_fichier(h_, ANNUAIRE);
      return -1;
    }
  }
  int ajoutes = 0;
  for (const auto& [id, role] : certifs) {
    const int r = ajoute_paire(h_, i, "Certif", "Role", id, std::to_string(role));
    if (r < 0) {
      XML_charge_fichier(h_, ANNUAIRE);
      return -1;
    }
    ajoutes += r;
  }
  // One write for the whole list: all of it is in the file, or none.
  if (ajoutes > 0 && !sauve()) return -1;
  return ajoutes > 0 ? 1 : 0;
}

int Annuaire::ajoute_cle(const std::string& email, const std::string& id, const std::string& mdp) {
  const int i = cherche(email);
  if (i == 0) return -1;
  const int r = ajoute_paire(h_, i, "Cle", "Mdp", id, mdp);
  if (r < 0) XML_charge_fichier(h_, ANNUAIRE);
  if (r == 1 && !sauve()) return -1;
  return r;
}

bool Annuaire::certifs(const std::string& email, std::vector<std::pair<std::string, int>>& out) {
  out.clear();
  const int i = cherche(email);
  if (i == 0) return false;
  for (int j = 1;; ++j) {
    const std::string e = chemin(i) + "/Certif[" + std::to_string(j) + "]";
    if (XML_xpath(h_, e.c_str()) != 0) break;
    std::string id, role;
    if (XML_xpath(h_, (e + "/Id").c_str()) == 0) XML_lit_valeur(h_, id);
    if (XML_xpath(h_, (e + "/Role").c_str()) == 0) XML_lit_valeur(h_, role);
    out.emplace_back(id, std::atoi(role.c_str()));
  }
  return true;
}

bool Annuaire::cles(const std::string& email, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  const int i = cherche(email);
  if (i == 0) return false;
  for (int j = 1;; ++j) {
    const std::string e = chemin(i) + "/Cle[" + std::to_string(j) + "]";
    if (XML_xpath(h_, e.c_str()) != 0) break;
    std::string id, mdp;
    if (XML_xpath(h_, (e + "/Id").c_str()) == 0) XML_lit_valeur(h_, id);
    if (XML_xpath(h_, (e + "/Mdp").c_str()) == 0) XML_lit_valeur(h_, mdp);
    out.emplace_back(id, mdp);
  }
  return true;
}

Recherche exporte_cle(Annuaire& a, const std::string& email, const std::string& fichier, std::string& mdp,
                      std::string& texte) {
  std::vector<std::pair<std::string, std::string>> l;
  if (!a.cles(email, l)) {
    texte = "Pas de certificat trouve pour " + email;
    return Recherche::NonTrouve;
  }
  if (l.empty()) {
    texte = "Pas de clef trouve pour cette emetteur " + email;
    return Recherche::NonTrouve;
  }
  mdp = l[0].second;
  std::string err;
  if (BANQUE_exporte_cle(BANQUE, l[0].first, fichier, err, mdp) != 0) {
    texte = "Erreur recup clef : " + err;
    return Recherche::Erreur;
  }
  return Recherche::Trouve;
}

int choisit(const std::vector<std::pair<std::string, int>>& certifs, int role) {
  int meilleur = -1;
  for (size_t i = 0; i < certifs.size(); ++i)
    if ((certifs[i].second & role) != 0 &&
        (meilleur < 0 || certifs[i].second < certifs[static_cast<size_t>(meilleur)].second))
      meilleur = static_cast<int>(i);
  return meilleur;
}

Recherche certificat(Annuaire& a, const std::string& email, int role, const std::string& fichier, std::string& id,
                     std::string& texte) {
  std::vector<std::pair<std::string, int>> l;
  if (!a.certifs(email, l)) {
    texte = "Pas de certificat trouve pour " + email;
    return Recherche::NonTrouve;
  }
  const int meilleur = choisit(l, role);
  if (meilleur < 0) {
    texte = "Certificat non trouve";
    return Recherche::NonTrouve;
  }
  id = l[static_cast<size_t>(meilleur)].first;
  if (!fichier.empty()) {
    std::string err;
    if (BANQUE_exporte_crt(BANQUE, id, fichier, err) != 0) {
      texte = "Erreur recup certif";
      return Recherche::Erreur;
    }
  }
  return Recherche::Trouve;
}

}  // namespace hlth

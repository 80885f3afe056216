// Inside hlthmsg: configuration, local directory, request reading,
// response writing and the requests themselves.
#pragma once

#include <cstddef>
#include <string>

#include "mailcommun.h"
#include <utility>
#include <vector>

namespace hlth {

inline constexpr const char* BANQUE = "bnk";
inline constexpr const char* ANNUAIRE = "annuaire.xml";
inline constexpr const char* CONFIGURATION = "paramgene.xml";
inline constexpr int ROLE_SIGNATURE = 64;
inline constexpr int ROLE_CHIFFREMENT = 256;
inline constexpr int MAX_TYPES = 10;
// The mails received: kept this many days, and at most this many.
inline constexpr const char* RECUS = "messages_recus.txt";
inline constexpr int RECUS_JOURS = 180;
inline constexpr size_t RECUS_MAX = 20000;

// An error that ends the call: its message and detail, joined "%s : %s".
struct Fatal {
  std::string message;
  std::string detail;
};

struct TypeMsg {
  std::string nature;
  std::string reg;  // regular expression on the Content-Description
  std::string rep;  // storage directory
};

struct Config {
  std::string email, nom, smtp, pop3, login, mot_passe, login_esmtp, pwd_esmtp;
  std::string msg_objet, msg_signature, msg_accuse, msg_chiffrement, msg_type, msg_description, msg_encodage;
  std::string cer_objet, cer_type, cer_description, cer_encodage, cer_fichier;
  std::vector<TypeMsg> types;
};

// Reads paramgene.xml; throws Fatal.
Config lit_config();

// Yes when the first letter, upper-cased, is "O".
bool oui(const std::string& valeur);
// Local time stamp "%s_%d" with a counter 1..10000 then 0.. (module state).
std::string nom_unique();
// Replaces the macro name in a text of at most 255 characters; throws Fatal.
void remplace_macro(std::string& texte, const char* macro, const std::string& valeur);

// The local directory annuaire.xml (loaded at construction, created when
// missing; replaced whole by each change, never written in place). Throws
// Fatal on a load failure.
class Annuaire {
 public:
  Annuaire();
  ~Annuaire();
  Annuaire(const Annuaire&) = delete;
  Annuaire& operator=(const Annuaire&) = delete;

  // Adds Certif {Id, Role} to the address's Certificat (created when
  // missing) unless that Id is there. 1 added, 0 already there, -1 failure
  // (the directory as it was).
  int ajoute_certif(const std::string& email, const std::string& id, int role);
  // The same for a list {Id, Role}, in one write: 1 some added, 0 all there
  // already, -1 failure (none added).
  int ajoute_certifs(const std::string& email, const std::vector<std::pair<std::string, int>>& certifs);
  // The same for Cle {Id, Mdp}.
  int ajoute_cle(const std::string& email, const std::string& id, const std::string& mdp);
  // The address's certificates {Id, Role} and keys {Id, Mdp}; false when
  // the address has no Certificat.
  bool certifs(const std::string& email, std::vector<std::pair<std::string, int>>& out);
  bool cles(const std::string& email, std::vector<std::pair<std::string, std::string>>& out);

 private:
  int cherche(const std::string& email);  // index from 1 of its Certificat, 0 none
  bool sauve();
  int h_ = -1;
};

// Results of the directory look-ups.
enum class Recherche { Trouve, NonTrouve, Erreur };

// The own key (first Cle of the own address) written to fichier as PEM
// protected by its password, which is returned in mdp.
Recherche exporte_cle(Annuaire& a, const std::string& email, const std::string& fichier, std::string& mdp,
                      std::string& texte);
// Among {Id, Role} in directory order, the index of the one the directory
// gives for a purpose: the purpose bit and the smallest Role (the first of
// equals); -1 none.
int choisit(const std::vector<std::pair<std::string, int>>& certifs, int role);
// The certificate of the address with the purpose bit and the smallest
// Role: its Id, and (fichier not empty) written to fichier.
Recherche certificat(Annuaire& a, const std::string& email, int role, const std::string& fichier, std::string& id,
                     std::string& texte);

// The mails already received (RECUS, MAILCOM_Recus): one line per mail
// whose files were stored, with the digests below (a plain mail's is
// MAILCOM_empreinte_corps). A signed mail is known by its digest whatever
// its Message-ID (a signature covers no header). Throws Fatal when it
// cannot be read or rewritten.
class Recus : public MAILCOM_Recus {
 public:
  Recus();
};
// The digest of a signed mail: the content its signature covers, whatever
// layers, encodings and headers were put around it.
std::string empreinte_signee(const std::string& contenu);

// A result element written into the response.
struct Fichier {
  std::string type, nature, description, nom;
};
struct Resultat {
  std::string nom;
  std::vector<Fichier> fichiers;
  std::vector<std::pair<std::string, std::string>> champs;  // in order
};

// The response document for the caller's buffer of taille bytes: at most
// taille / 1024 results, and never more than the buffer holds, so that
// what a request did (a mail deleted) is always reported.
class Reponse {
 public:
  explicit Reponse(int taille);
  ~Reponse();
  Reponse(const Reponse&) = delete;
  Reponse& operator=(const Reponse&) = delete;
  bool place() const { return ecrits_ < max_; }
  // Whether the response with that result would still fit the buffer;
  // nothing is written. Throws Fatal.
  bool tient(const Resultat& r);
  // Writes a result element; throws Fatal, also when the response with it
  // would not fit the buffer (nothing is written then).
  void ajoute(const Resultat& r);
  int ecrits() const { return ecrits_; }
  // Exports into the buffer: 0, 1 too small, -1.
  int exporte(char* buffer, int taille);

 private:
  // Adds the element: the exported response still fits (the element stays),
  // or not (it is taken away again).
  bool essaie(const Resultat& r, bool garde);
  int h_ = -1;
  int taille_;
  int max_;
  int ecrits_ = 0;
  std::vector<char> essai_;
};

// One request element (the i-th child of Requete) of the request document.
class Requete {
 public:
  Requete(int h, int rang) : h_(h), rang_(rang) {}
  // Value of a child element (path relative to the request, e.g.
  // "Fichier[2]/Type"): true when present. Throws Fatal on an XPath error.
  bool lit(const std::string& chemin, std::string& valeur) const;
  bool existe(const std::string& chemin) const;

 private:
  int h_;
  int rang_;
};

// The requests. Each writes its result elements; throws Fatal.
void envoi(const Config& c, const Requete& r, Reponse& rep);
void envoi_certificat(const Config& c, const Requete& r, Reponse& rep);
void reception(const Config& c, const Requete& r, Reponse& rep);
void stocke_certificat(const Config& c, const Requete& r, Reponse& rep);

// Deletes the listed work files when it goes out of scope.
struct Nettoyage {
  std::vector<std::string> fichiers;
  ~Nettoyage();
};

}  // namespace hlth

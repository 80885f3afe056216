// Inside smx.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace smx {

inline constexpr const char* CONFIGURATION = "paramgene.xml";
inline constexpr const char* ANNUAIRE = "annuaire.xml";
inline constexpr const char* CRL = "revok.crl";
inline constexpr const char* VERSION = "2.0.5";
inline constexpr int NB_DOCUMENTS_XML = 10;  // XML document handles of the library
inline constexpr int MAX_EMETTEURS = 50;
// The mails deleted once their files were stored (MAILCOM_Recus): kept
// this many days, and at most this many.
inline constexpr const char* RECUS = "messages_recus.txt";
inline constexpr int RECUS_JOURS = 180;
inline constexpr size_t RECUS_MAX = 20000;

struct Fatal {
  std::string message;
  std::string detail;
};

struct TypeMsg {
  std::string nature, norme, reg, rep;
};
struct Emetteur {
  std::string numero, type, caisse_pivot;
};
struct Config {
  std::string email, nom, smtp, pop3, login, mot_passe, login_esmtp, pwd_esmtp, domaine;
  std::string ldap, filtre_revok, date_revok, base_dn, rep_certif;
  long delai_revok = 0;
  std::vector<TypeMsg> types;
  std::vector<Emetteur> emetteurs;
};

Config lit_config();
// Writes a value under /Orvane/Configuration/LDAP (created when missing).
bool ecrit_config_ldap(const char* nom, const std::string& valeur);
// Saves a document over a file of the library (paramgene.xml,
// annuaire.xml) by replacing it whole, never in place.
bool sauve_xml(int h, const char* fichier);
// Writes a certificate into a new "certif%04d.cer" of the certificate
// directory, the first number whose file this call creates (another call
// or process never has its file written over): 0 with its name,
// MAILCOM_EXISTE when every number is taken, another MAILCOM_ code when it
// cannot be written.
int ecrit_certif(const std::string& rep, const std::string& octets, std::string& fichier);

// The response document for the caller's buffer of taille bytes: never
// more than the buffer holds, so that what a request did (a mail deleted)
// is always reported.
class Reponse {
 public:
  explicit Reponse(int taille);
  ~Reponse();
  Reponse(const Reponse&) = delete;
  Reponse& operator=(const Reponse&) = delete;
  // Opens a result element under Reponse: it becomes the current node.
  void ouvre(const char* nom);
  // A child with a text under the current node.
  void ajoute(const char* nom, const std::string& valeur);
  // A child that becomes the current node; ferme() goes back up.
  void descend(const char* nom);
  void attribut(const char* nom, const std::string& valeur);
  void ferme();
  int exporte(char* buffer, int taille);
  int handle() const { return h_; }
  // Whether the response as it stands fits the caller's buffer.
  bool tient();
  // Takes the last result element away.
  void retire_dernier();
  // Result elements written.
  int resultats() const { return resultats_; }
  // A response that no longer fits loses its last result element, and the
  // request ends with Fatal.
  void verifie_place();

 private:
  int h_ = -1;
  int taille_;
  int resultats_ = 0;
  std::vector<char> essai_;
};

// One request: the i-th child of Requete.
class Requete {
 public:
  Requete(int h, int rang) : h_(h), rang_(rang) {}
  bool lit(const char* nom, std::string& valeur) const;

 private:
  int h_;
  int rang_;
};

// Trace of the call (FichierTraces), empty for none.
void trace(const std::string& texte);

// Requests.
void envoi(const Config& c, const Requete& r, Reponse& rep);
void reception(const Config& c, const Requete& r, Reponse& rep);
// LireCRL: 0 or -1 with the text.
int lire_crl(Config& c, std::string& texte);
void recup_certif(Config& c, const Requete& r, Reponse& rep);

// B2 files: "" when valid, else the Libelle of code 41. claims: the count.
std::string verifie_b2(const std::string& contenu, int& fse);

// Certificate of a correspondent for encryption, from the local directory
// or the LDAP directory: 0 with its file, or a code with the text.
int certificat_destinataire(Config& c, const std::string& adresse, std::string& fichier, std::string& texte);

// Status of a certificate file (0 valid ... 6 unreadable).
int statut_certificat(Config& c, const std::string& fichier, int profondeur = 0);
// "" when the revocation list in the file verifies with the key of its
// issuer, an authority found like a certificate's issuer and valid up to a
// root; otherwise why it does not.
std::string verifie_liste(Config& c, const std::string& fichier);
extern const char* const TEXTES_STATUT[7];

}  // namespace smx

// Request Envoi of smx: B2 checks, subject and address, emitter, gzip,
// recipient certificate (local directory, then LDAP) and sending.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "banque.h"
#include "expreg.h"
#include "gzip.h"
#include "horodate.h"
#include "ldap_sante.h"
#include "mail.h"
#include "mailcommun.h"
#include "rfc822.h"
#include "sessionmail.h"
#include "smtp.h"
#include "smx_interne.h"
#include "xml.h"
#include "zqCryptoApi.h"
#include "zqclCertificate.h"
#include "zqclCertificateBank.h"
#include "zqclCertificateRevocationList.h"

namespace smx {

// The index is the value returned by statut_certificat, so the order of the texts is tied to its
// return codes. Callers put the file or issuer name in front, which is why each text starts with a
// verb.
const char* const TEXTES_STATUT[7] = {"est valide.",
                                      "est valide mais sa chaine de confiance ne peut pas etre verifiee.",
                                      "n'est pas coherent avec sa chaine de confiance au niveau des dates de validite.",
                                      "est perime.",
                                      "est revoque.",
                                      "n'est pas utilisable pour le chiffrement.",
                                      "ne peut pas etre lu."};

// Returns "" when the file is accepted, else the message that envoi reports under code 41. Records
// are 128 bytes with no separator, so the smallest size that passes is 384 bytes, three records.
// An empty file fails the size test, and that test also keeps the fixed offsets used here and in
// envoi within the text.
std::string verifie_b2(const std::string& b2, int& fse) {
  fse = 0;
  if (b2.size() % 128 != 0 || b2.size() <= 256)
    return "Fichier B2 Invalide (taille non modulo de 128 ou inferieure \xe0 257 octets)";
  if (b2[0] != '0' || b2[b2.size() - 128] != '9') return "Fichier B2 Invalide (Type 1 ou Type 9 absent)";
  for (size_t p = 0; p < b2.size(); p += 128) {
    if (b2[p] != '6') continue;
    // Each type 6 record carries a three-digit count at offset 10: "005" and "012" add up to 17.
    // The digit test comes before atoi, which would otherwise read "01A" as 1.
    const std::string n = b2.substr(p + 10, 3);
    if (n.find_first_not_of("0123456789") != std::string::npos) return "Fichier B2 Invalide";
    fse += std::atoi(n.c_str());
  }
  // A file with no type 6 record also ends here, since the sum stays at 0.
  if (fse <= 0) return "Fichier B2 Invalide (Nombre de FSE egal \xe0 0)";
  return "";
}

namespace {

constexpr int MOTIF_EMET = 10;
constexpr int RES_EMET = 10;

// ---------------------------------------------------------------- directory

struct EntreeAnnuaire {
  // The email field is the lookup key. It holds a mail address for a recipient, but the
  // comma-separated directory name for an authority stored by fichier_autorite.
  std::string email, numero, fichier;
};

// Returns the entries in file order, which fichier_annuaire relies on. A missing directory is
// created empty, so a first run gives an empty list. One that cannot be created or loaded throws
// Fatal, so that it is not mistaken for a directory without the wanted entry.
std::vector<EntreeAnnuaire> lit_annuaire() {
  struct stat st {};
  if (stat(ANNUAIRE, &st) != 0) {
    const char* t = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Orvane></Orvane>";
    if (MAILCOM_ecrit_fichier(ANNUAIRE, t, std::strlen(t)) != MAILCOM_OK)
      throw Fatal{"La recherche du correspondant dans l'annuaire local a echoue.", ANNUAIRE};
  }
  int h = -1;
  std::vector<EntreeAnnuaire> l;
  if (XML_nouveau_dom(h) != 0 || XML_charge_fichier(h, ANNUAIRE) != 0) {
    if (h >= 0) XML_libere_dom(h);
    throw Fatal{"La recherche du correspondant dans l'annuaire local a echoue.", XML_erreur()};
  }
  // XPath positions start at 1, and the loop stops at the first position that the query does not
  // find.
  for (int i = 1;; ++i) {
    const std::string c = "/Orvane/Certificat[" + std::to_string(i) + "]";
    if (XML_xpath(h, c.c_str()) != 0) break;
    // An entry that lacks one of the three elements is still kept, with an empty string in its
    // place. The size of the list therefore matches the number of Certificat elements walked,
    // which ajoute_annuaire uses for numbering.
    EntreeAnnuaire e;
    if (XML_xpath(h, (c + "/EMail").c_str()) == 0) XML_lit_valeur(h, e.email);
    if (XML_xpath(h, (c + "/Numinterne").c_str()) == 0) XML_lit_valeur(h, e.numero);
    if (XML_xpath(h, (c + "/FichierCertif").c_str()) == 0) XML_lit_valeur(h, e.fichier);
    l.push_back(e);
  }
  XML_libere_dom(h);
  return l;
}

// The current (last) certificate file of an address, "" when none.
std::string fichier_annuaire(const std::string& email) {
  std::string f;
  // The loop runs on after a match so that the latest entry wins. A renewed certificate can thus
  // be appended without removing the old entry.
  for (const EntreeAnnuaire& e : lit_annuaire())
    if (e.email == email) f = e.fichier;
  return f;
}

// Appends an entry at the end, numbered one above the current count: after three entries the new
// one gets 4. Reading the list first also creates a missing directory file, so the load that
// follows has something to open. That read may throw Fatal, while a failure in the later steps
// returns false.
bool ajoute_annuaire(const std::string& email, const std::string& fichier) {
  const std::vector<EntreeAnnuaire> l = lit_annuaire();
  int h = -1;
  // The order matters: go to the root, add Certificat, move to that new last child, then fill it.
  // The chain stops at the first failure, so the file is saved only when every earlier step
  // succeeded.
  if (XML_nouveau_dom(h) != 0 || XML_charge_fichier(h, ANNUAIRE) != 0 || XML_racine(h) != 0 ||
      XML_ajoute_fils(h, "Certificat", nullptr) != 0 || XML_dernier_fils(h) != 0 ||
      XML_ajoute_fils(h, "EMail", email.c_str()) != 0 ||
      XML_ajoute_fils(h, "Numinterne", std::to_string(l.size() + 1).c_str()) != 0 ||
      XML_ajoute_fils(h, "FichierCertif", fichier.c_str()) != 0 || !sauve_xml(h, ANNUAIRE)) {
    if (h >= 0) XML_libere_dom(h);
    return false;
  }
  XML_libere_dom(h);
  return true;
}

// "/C=FR/O=GIP-CPS/OU=X" -> "ou=X,o=GIP-CPS,c=FR".
std::string nom_annuaire(const std::string& nom) {
  std::vector<std::string> parts;
  for (size_t p = 0; p < nom.size();) {
    size_t f = nom.find('/', p + 1);
    if (f == std::string::npos) f = nom.size();
    std::string rdn = nom.substr(p, f - p);
    if (!rdn.empty() && rdn[0] == '/') rdn.erase(0, 1);
    const size_t eg = rdn.find('=');
    if (eg != std::string::npos) {
      std::string type = rdn.substr(0, eg);
      // Only the attribute type is lowercased. The value keeps its case because fichier_annuaire
      // compares names exactly.
      for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      parts.push_back(type + "=" + rdn.substr(eg + 1));
    }
    p = f;
  }
  std::string r;
  // The parts are written from last to first. The test happens before the decrement, so the
  // unsigned index ends cleanly at 0, and the part at index 0 gets no comma after it.
  for (size_t i = parts.size(); i-- > 0;) r += parts[i] + (i > 0 ? "," : "");
  return r;
}

// Turns a certificate date into one number whose digits read year to second, so 15 March 2024 at
// 09:30:00 becomes 20240315093000. Such numbers can be compared for order, but their difference is
// not a duration. An unreadable date gives -1, which callers must test first.
int64_t horodate_crt(const std::string& date) {
  std::string h;
  if (CRT_date_horodate(date, h) != 0 || h.size() != 14) return -1;
  int an = 0, mo = 0, jo = 0, hh = 0, mi = 0, s = 0;
  std::sscanf(h.c_str(), "%4d%2d%2d%2d%2d%2d", &an, &mo, &jo, &hh, &mi, &s);
  return static_cast<int64_t>(an) * 10000000000LL + mo * 100000000LL + jo * 1000000LL + hh * 10000 + mi * 100 + s;
}

// The certificate file of an authority, by its name: in the local directory
// (under its name in directory form), else its "cACertificate;binary" value
// from LDAP, which then enters the local directory. "" when none.
std::string fichier_autorite(Config& c, std::string nom_autorite) {
  // The replacement is made before both lookups and before storing, so a certificate fetched from
  // LDAP for this authority is found locally under the same name next time.
  if (nom_autorite == "/C=FR/O=GIP-CPS/OU=AC-CLASSE-6-TEST") nom_autorite = "/C=FR/O=GIP-CPS-TEST/OU=AC-CLASSE-6-TEST";
  const std::string nom = nom_annuaire(nom_autorite);
  std::string f = fichier_annuaire(nom);
  if (f.empty() && !c.ldap.empty()) {
    LdapSante ldap;
    std::vector<std::string> v;
    // The calls depend on one another in this order and stop at the first failure. Only the first
    // entry and its first value are used, and a failure simply leaves the result empty.
    if (ldap.connecte(c.ldap) == 0 && ldap.recherche(nom, "objectClass=*") == 0 && ldap.entree_suivante() == 1 &&
        ldap.valeurs("cACertificate;binary", v) == 0 && !v.empty()) {
      std::string n;
      if (ecrit_certif(c.rep_certif, v[0], n) == MAILCOM_OK) {
        // A file that could not be entered in the directory would never be found again, so it is
        // deleted and the authority counts as not found.
        if (ajoute_annuaire(nom, n))
          f = n;
        else
          std::remove(n.c_str());
      }
    }
  }
  return f;
}

}  // namespace

// Returns "" when the list can be relied on, else a text for the user. The issuer's own chain is
// checked before its key is used to check the signature of the list.
std::string verifie_liste(Config& c, const std::string& fichier) {
  zqcl::zqclCertificateRevocationList liste;
  if (!liste.Load(fichier.c_str(), zqcl::enum_dsUndefined)) {
    liste.GetError();
    return "La liste de revocation ne peut pas etre lue";
  }
  const std::string nom = liste.get_IssuerName().ToCharPtr();
  const std::string f = fichier_autorite(c, nom);
  zqcl::zqclCertificate autorite;
  if (f.empty() || !autorite.Load(f.c_str())) {
    autorite.GetError();
    return "L'emetteur de la liste de revocation est introuvable : " + nom;
  }
  // Its own authority must hold up to a root, as for any certificate.
  const int s = statut_certificat(c, f, 1);
  // Depth 1 treats the issuer as an authority: the encryption purpose is not required and a root
  // gives 0. Any other status, even 1, rejects the list.
  if (s != 0) return "L'emetteur de la liste de revocation " + nom + " " + TEXTES_STATUT[s];
  if (!liste.IsSignedBy(&autorite)) return "La liste de revocation n'est pas signee par son emetteur " + nom;
  return "";
}

// Returns an index into TEXTES_STATUT, where 0 alone means usable. The function calls itself on
// the issuer with a greater depth until it meets a root, and the earliest failing test decides the
// result.
int statut_certificat(Config& c, const std::string& fichier, int profondeur) {
  zqcl::zqclCertificate crt;
  if (fichier.empty() || !crt.Load(fichier.c_str())) return 6;
  // Only the certificate at depth 0 encrypts the message, so authorities higher in the chain are
  // not asked for this purpose bit.
  if (profondeur == 0 && (crt.get_Purposes() & 256) == 0) return 5;
  const int64_t debut = horodate_crt(crt.get_StartDate().ToCharPtr());
  const int64_t fin = horodate_crt(crt.get_EndDate().ToCharPtr());
  const int64_t maintenant = std::atoll(TPS_horodate().c_str());
  // Status 3 covers more than expiry: a certificate that is not valid yet, or whose dates cannot
  // be converted, gets it too.
  if (debut < 0 || fin < 0 || maintenant < debut || maintenant > fin) return 3;
  // An authority ends the chain; a certificate that is its own issuer is
  // no chain at all.
  const bool racine = crt.IsRootCa();
  const std::string emetteur = crt.get_IssuerName().ToCharPtr();
  std::string f_emetteur;
  bool emetteur_cherche = false;
  // Looks the issuer up at most once, because the search may go to LDAP and both the revocation
  // test and the chain test need it. For a root, or beyond depth 8, it gives "" without searching.
  auto cherche_emetteur = [&] {
    if (!emetteur_cherche && !racine && profondeur <= 8) f_emetteur = fichier_autorite(c, emetteur);
    emetteur_cherche = true;
    return f_emetteur;
  };
  // The revocation list of the certificate's issuer counts only once the
  // issuer's key verified it; when it does not, whether the certificate is
  // revoked cannot be known and it is not used.
  zqcl::zqclCertificateRevocationList liste;
  struct stat st {};
  // The list is consulted only when it loads and names the same issuer as this certificate.
  // Otherwise the chain tests below decide alone.
  if (stat(CRL, &st) == 0 && liste.Load(CRL, zqcl::enum_dsUndefined) &&
      std::string(liste.get_IssuerName().ToCharPtr()) == emetteur) {
    zqcl::zqclCertificateCollection emetteurs;
    zqcl::zqclCertificate ca;
    if (!cherche_emetteur().empty() && ca.Load(f_emetteur.c_str())) emetteurs.Add(ca);
    const int r = liste.CheckRevocation(&crt, &emetteurs);
    const std::string raison = liste.GetError();
    // 1 means revoked. A negative result means the question could not be answered, so the reason
    // goes to the trace and the chain counts as unverified. Other values let the tests go on.
    if (r == 1) return 4;
    if (r < 0) {
      trace(std::string(CRL) + " : " + raison);
      return 1;
    }
  }
  liste.GetError();
  if (racine) return profondeur > 0 ? 0 : 1;
  // This bound ends the recursion when issuers form a loop, such as A issued by B and B by A.
  // Depths 0 to 8 may look for an issuer; a certificate at depth 9 must be a root.
  if (profondeur > 8) return 1;
  // The issuer: in the local directory by its name, else from LDAP.
  zqcl::zqclCertificate ca;
  if (cherche_emetteur().empty() || !ca.Load(f_emetteur.c_str())) return 1;
  // The issuer's key must have signed it.
  zqcl::zqclCertificateBank banque;
  if (!banque.IsIssuer(&ca, &crt)) return 1;
  const int64_t ca_debut = horodate_crt(ca.get_StartDate().ToCharPtr());
  const int64_t ca_fin = horodate_crt(ca.get_EndDate().ToCharPtr());
  // The validity period must lie inside the issuer's. A certificate running from 2023 to 2026
  // under an issuer that ends in 2025 gets 2, even while both are valid today.
  if (debut < ca_debut || fin > ca_fin) return 2;
  const int s = statut_certificat(c, f_emetteur, profondeur + 1);
  // Statuses 2, 3 and 4 of an issuer pass down unchanged, so an expired authority makes the
  // recipient's certificate report 3. An unreadable issuer (6) becomes 1, an unverifiable chain.
  return s == 0 ? 0 : (s == 2 ? 2 : (s == 3 || s == 4 ? s : 1));
}

// Returns 0 with the usable file in fichier, or 16 with the explanation in texte. LDAP is tried
// only when the local certificate is missing or rejected. On 16, fichier may still name the
// rejected local file, so callers must test the code first.
int certificat_destinataire(Config& c, const std::string& adresse, std::string& fichier, std::string& texte) {
  std::string t;
  // The refresh comes before any status test so that the tests see the newest list. Its failure is
  // only traced and does not stop the search.
  if (lire_crl(c, t) != 0) trace("LireCRL : " + t);
  fichier = fichier_annuaire(adresse);
  std::string libelle;
  if (!fichier.empty()) {
    const int s = statut_certificat(c, fichier);
    if (s == 0) return 0;
    libelle = "Le certificat local " + fichier + " " + TEXTES_STATUT[s] + " ";
  }
  LdapSante ldap;
  if (ldap.connecte(c.ldap) != 0) {
    texte = libelle + "Impossible de se connecter au serveur " + c.ldap;
    return 16;
  }
  if (ldap.recherche("cn=" + adresse + "," + c.base_dn, "objectClass=*") != 0 || ldap.entree_suivante() != 1) {
    texte = libelle + "Aucune entree trouvee dans l'annuaire LDAP pour " + adresse;
    return 16;
  }
  std::vector<std::string> tous, v;
  // The values of userCertificate come first and are therefore tried first. An attribute that
  // cannot be read is skipped.
  for (const char* a : {"userCertificate;binary", "cACertificate;binary"})
    if (ldap.valeurs(a, v) == 0) tous.insert(tous.end(), v.begin(), v.end());
  for (const std::string& valeur : tous) {
    std::string f;
    // Each candidate is written to disk because statut_certificat works on a file. A write failure
    // ends the whole search instead of moving on to the next value.
    if (const int e = ecrit_certif(c.rep_certif, valeur, f); e != MAILCOM_OK) {
      texte = libelle + (e == MAILCOM_EXISTE ? "Depassement du nombre de certificats locaux"
                                              : "Creation du fichier certificat impossible");
      return 16;
    }
    const int s = statut_certificat(c, f);
    if (s == 0) {
      // The first candidate with status 0 wins. It enters the local directory before being
      // returned, so the next message to this address finds it there.
      if (!ajoute_annuaire(adresse, f)) {
        std::remove(f.c_str());
        texte = libelle + "Impossible d'integrer le certificat LDAP dans l'annuaire local";
        return 16;
      }
      fichier = f;
      return 0;
    }
    libelle += "Mise a jour du certificat depuis l'annuaire LDAP.Le certificat LDAP " + f + " " + TEXTES_STATUT[s] + " ";
    // Nothing refers to a rejected candidate, so its file goes, while the reason stays in libelle
    // for the final message.
    std::remove(f.c_str());
  }
  texte = libelle + "Aucun certificat n'a pu etre trouve pour " + adresse;
  return 16;
}

namespace {

// The first two letters of the subject choose the label, and demo takes precedence over test where
// both exist. A subject starting with IR, in test mode and compressed, gives "IRISTEST/B2/Z".
std::string description(const std::string& objet, bool test, bool demo, bool gzip) {
  const std::string code = objet.substr(0, 2);
  std::string d;
  if (code == "SV") {
    d = demo ? "FSEDEMO/B2" : test ? "FSETEST/B2" : "FSE/B2";
  } else if (code == "IR") {
    d = test ? "IRISTEST/B2" : "IRIS/B2";
  } else if (code == "FH") {
    d = test ? "FHTEST/B2" : "FH/B2";
  } else if (code == "DR") {
    d = demo ? "DREDEMO/DR" : test ? "DRETEST/DR" : "DRE/DR";
  } else {
    d = test ? "CPTEST/B2" : "CP/B2";
  }
  return gzip ? d + "/Z" : d;
}

struct Resultat {
  std::string objet;
  int code = 0;
  std::string libelle;
};

}  // namespace

void envoi(const Config& config, const Requete& r, Reponse& rep) {
  // The certificate functions take a Config they may modify, so they work on a copy and the
  // caller's configuration stays as it was.
  Config c = config;
  Resultat res;
  std::vector<std::string> a_supprimer;
  // Every return of envoi goes through here: it deletes the temporary files and writes the one
  // ResultatEnvoi block. Files are listed in a_supprimer before they are created, so a failure
  // halfway is cleaned up too; removing one that does not exist has no effect.
  auto fin = [&](int code, const std::string& libelle) {
    res.code = code;
    res.libelle = libelle;
    for (const std::string& f : a_supprimer) std::remove(f.c_str());
    rep.ouvre("ResultatEnvoi");
    rep.ajoute("Objet", res.objet);
    rep.ajoute("CodeRetour", std::to_string(res.code));
    rep.ajoute("Libelle", res.libelle);
  };
  std::string v, fichier, objet, dest, emetteur, cdesc, ctype, csous;
  const bool test = r.lit("ModeTest", v) && !v.empty() && v[0] == 'O';
  const bool demo = r.lit("ModeDemo", v) && !v.empty() && v[0] == 'O';
  // Compression, encryption and the B2 checks are on unless the request says exactly "NON"; a
  // missing element or any other value leaves them on. The test and demo modes work the other way
  // and need a value starting with 'O'.
  const bool gzip = !(r.lit("Compression", v) && v == "NON");
  const bool crypte = !(r.lit("Cryptage", v) && v == "NON");
  const bool b2 = !(r.lit("LimitationB2", v) && v == "NON");
  r.lit("Fichier", fichier);
  r.lit("ContentDescription", cdesc);
  r.lit("ContentType", ctype);
  r.lit("ContentSousType", csous);
  const bool avec_objet = r.lit("Objet", objet) && !objet.empty();
  const bool avec_dest = r.lit("EMailDest", dest) && !dest.empty();
  r.lit("Emetteur", emetteur);

  if (fichier.empty()) {
    fichier = "fichier.vide";
    if (MAILCOM_ecrit_fichier(fichier.c_str(), "", 0) != MAILCOM_OK)
      return fin(10, "Impossible de creer le fichier vide \xe0 envoyer");
    a_supprimer.push_back(fichier);
  }
  std::string note;
  if (b2) {
    std::string contenu;
    MAILCOM_lit_fichier(fichier.c_str(), contenu);
    int fse = 0;
    const std::string invalide = verifie_b2(contenu, fse);
    if (!invalide.empty()) return fin(41, invalide);
    const std::string r1 = contenu.substr(0, 128), r2 = contenu.substr(128, 128);
    std::string objet_genere, dest_genere;
    // A subject is generated only when this position of the second record is blank. Otherwise a
    // request without Objet keeps an empty subject and fails at the pattern below.
    if (r2[80] == ' ') {
      char stamp[16];
      std::snprintf(stamp, sizeof stamp, "%05ld", static_cast<long>(std::clock() % 100000));
      char nb[16];
      std::snprintf(nb, sizeof nb, "%05d", fse);
      // The 14 characters taken from offset 5 satisfy the NUM_EMET pattern below. The part before
      // the first slash is provisional, as code_flux replaces it later. A count of 17 ends the
      // subject as "00017".
      objet_genere = (r1.substr(61, 2) == "CP" ? std::string("FH10000") : std::string("IR")) + "/" +
                     r1.substr(5, 14) + "/" + TPS_horodate() + stamp + "/" + nb;
    }
    // With "01" at offset 33, "751" at offset 38 and no domain, the address is 01751, the at sign,
    // then 751.01.
    dest_genere = r1.substr(33, 2) + r1.substr(38, 3) + "@" + r1.substr(38, 3) + "." + r1.substr(33, 2) +
                  (c.domaine.empty() ? "" : "." + c.domaine);
    // When the caller gives both values they are kept, and a differing generated value is only
    // mentioned in the note of a successful send. Otherwise just the missing one is filled in,
    // without a note.
    if (avec_objet && avec_dest) {
      if (!objet_genere.empty() && objet_genere != objet)
        note += "L'objet genere par la dll aurait ete : " + objet_genere + ".";
      if (dest_genere != dest) note += "L'email genere par la dll aurait ete : " + dest_genere + ".";
    } else {
      if (!avec_objet) objet = objet_genere;
      if (!avec_dest) dest = dest_genere;
    }
  } else {
    if (emetteur.empty())
      return fin(42, "le numero emetteur (Emetteur) est obligatoire dans le cadre d'envoi de fichiers non B2");
    if (emetteur.size() != 14) return fin(1, "Le numero d'emetteur doit \xeatre long de 14 (Emetteur invalide)");
    if (!avec_objet) return fin(10, "l'objet (Objet) est obligatoire");
    if (!avec_dest) return fin(11, "l'adresse Email (EMailDest) est obligatoire");
  }
  res.objet = objet;
  // Captures a segment of exactly 14 characters between two slashes. No match gives code 1, any
  // other expression error 13.
  if (REG_compil(MOTIF_EMET, "[^\\/]*\\/(?P<NUM_EMET>[^\\/]{14})\\/", 0) < 0) return fin(13, "Erreur expression");
  if (REG_exec(RES_EMET, MOTIF_EMET, objet.c_str(), static_cast<int>(objet.size()), 0) < 0) {
    std::string t;
    return fin(REG_erreur(t) == REG_ERR_NORESULTAT ? 1 : 13, "Impossible de determiner l'emetteur (objet invalide)");
  }
  std::string numero;
  REG_valeur(RES_EMET, "NUM_EMET", numero);
  const Emetteur* e = nullptr;
  for (const Emetteur& x : c.emetteurs)
    if (x.numero == numero) e = &x;
  if (e == nullptr) return fin(1, "Libelle : Impossible de trouver l'emetteur specifie dans le fichier de configuration");
  std::string code_flux;
  if (e->type == "FH" || e->type == "CP") {
    if (e->caisse_pivot.empty()) return fin(1, "Libelle : Une caisse pivot est necessaire pour ce type d'emetteur");
    code_flux = e->type + "100000";
  } else if (e->type == "IR") {
    if (!e->caisse_pivot.empty())
      return fin(1, "Libelle : La caisse pivot ne doit pas etre specifiees pour des flux de type IR");
    code_flux = "IR";
  } else {
    return fin(1, "Libelle : Le type de flux est inconnu");
  }
  // The configured emitter type decides the prefix: for a CP emitter, "IR/" followed by the rest
  // becomes "CP100000/" and the same rest. The pattern has already matched a slash, so find cannot
  // fail here.
  objet = code_flux + objet.substr(objet.find('/'));
  res.objet = objet;

  const std::string a_joindre = fichier + (gzip ? ".gz" : ".cpy");
  a_supprimer.push_back(a_joindre);
  if (gzip) {
    if (GZ_compresse_fichier(fichier.c_str(), a_joindre.c_str()) != GZ_OK)
      return fin(15, "Erreur lors de la compression du fichier");
  } else {
    std::string contenu;
    if (MAILCOM_lit_fichier(fichier.c_str(), contenu) > MAILCOM_MESURE ||
        MAILCOM_ecrit_fichier(a_joindre.c_str(), contenu.data(), contenu.size()) != MAILCOM_OK)
      return fin(15, "Erreur lors de la copie du fichier");
  }
  const std::string desc = cdesc.empty() ? description(objet, test, demo, gzip) : cdesc;

  MailEntreePiece piece{};
  piece.type = MAIL_TYPE_APPLICATION;
  piece.encoding = MAIL_ENC_BINARY;
  std::string erreur_emission;
  if (crypte) {
    std::string certif, texte;
    const int code = certificat_destinataire(c, dest, certif, texte);
    if (code != 0) return fin(code, texte);
    const std::string mim = fichier + ".mim", p7m = fichier + ".p7m";
    a_supprimer.push_back(mim);
    a_supprimer.push_back(p7m);
    std::string octets;
    if (MAILCOM_lit_fichier(a_joindre.c_str(), octets) > MAILCOM_MESURE)
      return fin(19, "L'encodage au format MIME du fichier B2 a echoue");
    size_t n = 0;
    char* b64 = RFC822_encode_base64(octets.data(), octets.size(), &n, 1);
    // This whole entity is encrypted, headers included, so the real description travels inside the
    // envelope and is not set on the outer piece.
    std::string entite =
        "Mime-Version: 1.0\r\nContent-Type: Application/EDI-consent\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Description: " + desc + "\r\n\r\n";
    if (b64 != nullptr) entite.append(b64, n);
    MAIL_libere(&b64);
    if (MAILCOM_ecrit_fichier(mim.c_str(), entite.data(), entite.size()) != MAILCOM_OK)
      return fin(19, "L'encodage au format MIME du fichier B2 a echoue");
    CryptoParams p{};
    p.InFile = ToStr(mim.c_str());
    p.DataStructure = 1;
    p.CertificatePath = ToStr(certif.c_str());
    const bool ok = Encrypt(&p) != 0 && p.OutData.data != nullptr &&
                    MAILCOM_ecrit_fichier(p7m.c_str(), p.OutData.data, static_cast<size_t>(p.OutData.len)) == MAILCOM_OK;
    // The error text is copied before CryptoParamsClear releases the parameters that hold it.
    const std::string err = p.ErrorText.data != nullptr ? p.ErrorText.data : "";
    CryptoParamsClear(&p);
    if (!ok) return fin(22, err);
    std::snprintf(piece.file, sizeof piece.file, "%s", p7m.c_str());
    MAIL_decrit_piece(&piece, "pkcs7-mime", "smime-type=enveloped-data", "smime.p7m", "smime.p7m");
    erreur_emission = "Erreur lors de l'emission du message crypte";
  } else {
    std::snprintf(piece.file, sizeof piece.file, "%s", a_joindre.c_str());
    std::snprintf(piece.description, sizeof piece.description, "%s", desc.c_str());
    // Compression takes precedence over the caller's ContentType, which is used only when the file
    // is neither encrypted nor compressed.
    if (gzip) {
      MAIL_decrit_piece(&piece, "X-Gzip", "", "smime.gzip", "smime.gzip");
      erreur_emission = "Erreur lors de l'emission du message non crypte / compresse";
    } else if (!ctype.empty()) {
      piece.type = MAIL_code_type(MAIL_majuscules(ctype.data()));
      std::snprintf(piece.subtype, sizeof piece.subtype, "%s", csous.c_str());
      erreur_emission = "Erreur lors de l'emission du message non crypte/non compresse ctype defini)";
    } else {
      if (b2)
        MAIL_decrit_piece(&piece, "EDI-Consent", "", "", "smime.txt");
      else
        MAIL_decrit_piece(&piece, "unknown", "", "smime.txt", "smime.txt");
      erreur_emission = "Erreur lors de l'emission du message non crypte/non compresse)";
    }
  }
  MailEntreeAdresse de{}, a{};
  std::snprintf(de.name, sizeof de.name, "%s", c.nom.c_str());
  std::snprintf(de.address, sizeof de.address, "%s", c.email.c_str());
  std::snprintf(a.address, sizeof a.address, "%s", dest.c_str());
  trace("Emission du fichier " + fichier);
  // No TLS in this library.
  if (MAIL_connecte_smtp(c.smtp.c_str(), c.login_esmtp.c_str(), c.pwd_esmtp.c_str(), 0) < 0)
    return fin(23, erreur_emission);
  const int env = MAIL_envoi(&de, &de, &a, nullptr, objet.c_str(), &piece, "");
  // The text left without a reply: the message may be there already.
  if (env < 0 && std::strcmp(SMTP_erreur(), "Err_Smtp_IssueInconnue") == 0)
    erreur_emission += " : le message a pu etre remis";
  // The session is closed after success and failure alike, and only then does fin delete the
  // attachment file that the send needed.
  MAIL_deconnecte_smtp();
  if (env < 0) return fin(23, erreur_emission);
  fin(0, "Un message emis. " + note);
}

}  // namespace smx

// Certificates and revocation lists of the health network's LDAP directory.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ldap_sante.h"
#include "smxapi.h"
#include "smxapi_interne.h"

namespace {

constexpr const char* ATTR_CRL = "certificateRevocationList;binary";
constexpr const char* ATTR_USER = "userCertificate;binary";
constexpr const char* ATTR_CA = "cACertificate;binary";

std::string base_certificats(const char* base, const char* cn) {
  const std::string b = base != nullptr ? base : "";
  if (cn == nullptr) return b;
  return "cn=" + std::string(cn) + "," + b;
}

// 0, or the open (first) or write (second) code.
int ecrit_valeur(const char* fichier, const std::string& valeur, int code_ouverture, int code_ecriture) {
  if (fichier == nullptr) return code_ouverture;
  std::ofstream f(fichier, std::ios::binary | std::ios::trunc);
  if (!f) return code_ouverture;
  f.write(valeur.data(), static_cast<std::streamsize>(valeur.size()));
  f.close();
  return f.fail() ? code_ecriture : 0;
}

// The first non-empty value of the attribute over the entries in turn:
// 0 found, 54 none, 51 read error.
int premiere_valeur(LdapSante& ldap, const char* attribut, std::string& valeur) {
  for (;;) {
    const int e = ldap.entree_suivante();
    if (e < 0) return SMXAPI_ERR_LDAP_LECTURE;
    if (e == 0) return SMXAPI_ERR_NON_TROUVE;
    std::vector<std::string> v;
    if (ldap.valeurs(attribut, v) < 0) return SMXAPI_ERR_LDAP_LECTURE;
    if (!v.empty() && !v[0].empty()) {
      valeur = v[0];
      return 0;
    }
  }
}

}  // namespace

int SMXAPI_recup_crl(const char* hote, const char* base, const char* filtre, const char* fichier_crl,
                     char* resultat) {
  LdapSante ldap;
  if (ldap.connecte(hote != nullptr ? hote : "") < 0)
    return smxapi::resultat(resultat, SMXAPI_ERR_LDAP_CONNEXION, "CRL : Erreur lors de la connexion au serveur LDAP");
  const std::string f = filtre != nullptr && filtre[0] != 0 ? filtre : "objectClass=*";
  std::string valeur;
  int rc = ldap.recherche(base != nullptr ? base : "", f) < 0 ? SMXAPI_ERR_LDAP_LECTURE
                                                             : premiere_valeur(ldap, ATTR_CRL, valeur);
  if (rc == 0) rc = ecrit_valeur(fichier_crl, valeur, SMXAPI_ERR_CRL_OUVERTURE, SMXAPI_ERR_CRL_ECRITURE);
  switch (rc) {
    case 0: return smxapi::resultat(resultat, 0, "Liste de r\xe9vocation r\xe9""cup\xe9r\xe9""e");
    case SMXAPI_ERR_LDAP_LECTURE: return smxapi::resultat(resultat, rc, "Erreur a la recuperation de la CRL");
    case SMXAPI_ERR_CRL_OUVERTURE: return smxapi::resultat(resultat, rc, "Erreur lors de l'ouverture du fichier CRL");
    case SMXAPI_ERR_CRL_ECRITURE: return smxapi::resultat(resultat, rc, "Erreur lors de l'ecriture de la CRL");
    default: return smxapi::resultat(resultat, SMXAPI_ERR_NON_TROUVE, "Liste de r\xe9vocation non trouv\xe9""e");
  }
}

namespace {

int texte_certif(char* resultat, int rc) {
  switch (rc) {
    case 0: return smxapi::resultat(resultat, 0, "Certificat r\xe9""cup\xe9r\xe9");
    case SMXAPI_ERR_LDAP_CONNEXION:
      return smxapi::resultat(resultat, rc, "Certif : Erreur lors de la connexion au serveur LDAP");
    case SMXAPI_ERR_LDAP_LECTURE: return smxapi::resultat(resultat, rc, "Erreur a la recuperation du certificat");
    case SMXAPI_ERR_CERTIF_OUVERTURE:
      return smxapi::resultat(resultat, rc, "Erreur lors de l'ouverture du fichier certificat");
    case SMXAPI_ERR_CERTIF_ECRITURE: return smxapi::resultat(resultat, rc, "Erreur lors de l'ecriture du certificat");
    case SMXAPI_ERR_NOMBRE_DEPASSE: return smxapi::resultat(resultat, rc, "Nombre de certificats d\xe9pass\xe9");
    default: return smxapi::resultat(resultat, SMXAPI_ERR_NON_TROUVE, "Certificat non trouv\xe9");
  }
}

}  // namespace

int SMXAPI_recup_certif(const char* hote, const char* base, const char* cn, const char* fichier_certif,
                        char* resultat) {
  LdapSante ldap;
  if (ldap.connecte(hote != nullptr ? hote : "") < 0) return texte_certif(resultat, SMXAPI_ERR_LDAP_CONNEXION);
  std::string valeur;
  int rc = ldap.recherche(base_certificats(base, cn), "objectClass=*") < 0 ? SMXAPI_ERR_LDAP_LECTURE
                                                                          : premiere_valeur(ldap, ATTR_USER, valeur);
  // A value larger than the design's buffer is refused rather than cut.
  if (rc == 0 && valeur.size() > static_cast<size_t>(SMXAPI_TAILLE_CERTIFICAT)) rc = SMXAPI_ERR_LDAP_LECTURE;
  if (rc == 0) rc = ecrit_valeur(fichier_certif, valeur, SMXAPI_ERR_CERTIF_OUVERTURE, SMXAPI_ERR_CERTIF_ECRITURE);
  return texte_certif(resultat, rc);
}

int SMXAPI_recup_tous_certifs(const char* hote, const char* base, const char* cn, int* nombre,
                              const char* const* fichiers, char* resultat) {
  if (nombre == nullptr) return smxapi::resultat(resultat, SMXAPI_ERR_SANS_NOMBRE, "Nombre de certificats absent");
  if (*nombre > 0 && fichiers == nullptr)
    return smxapi::resultat(resultat, SMXAPI_ERR_SANS_LISTE, "Liste des fichiers certificats absente");
  const int place = *nombre > 0 ? *nombre : 0;
  LdapSante ldap;
  if (ldap.connecte(hote != nullptr ? hote : "") < 0) return texte_certif(resultat, SMXAPI_ERR_LDAP_CONNEXION);
  if (ldap.recherche(base_certificats(base, cn), "objectClass=*") < 0) return texte_certif(resultat, SMXAPI_ERR_LDAP_LECTURE);
  const int e = ldap.entree_suivante();
  if (e < 0) return texte_certif(resultat, SMXAPI_ERR_LDAP_LECTURE);
  if (e == 0) return texte_certif(resultat, SMXAPI_ERR_NON_TROUVE);
  int rc = SMXAPI_ERR_NON_TROUVE;
  int trouves = 0;
  for (const char* attribut : {ATTR_USER, ATTR_CA}) {
    std::vector<std::string> v;
    if (ldap.valeurs(attribut, v) < 0) {
      *nombre = trouves;
      return texte_certif(resultat, SMXAPI_ERR_LDAP_LECTURE);
    }
    for (const std::string& valeur : v) {
      if (trouves < place) {
        int w = valeur.size() > static_cast<size_t>(SMXAPI_TAILLE_CERTIFICAT)
                    ? SMXAPI_ERR_LDAP_LECTURE
                    : ecrit_valeur(fichiers[trouves], valeur, SMXAPI_ERR_CERTIF_OUVERTURE, SMXAPI_ERR_CERTIF_ECRITURE);
        if (w != 0) {
          *nombre = trouves;
          return texte_certif(resultat, w);
        }
        if (rc != SMXAPI_ERR_NOMBRE_DEPASSE) rc = 0;
      } else {
        rc = SMXAPI_ERR_NOMBRE_DEPASSE;
      }
      ++trouves;
    }
  }
  *nombre = trouves;
  return texte_certif(resultat, rc);
}

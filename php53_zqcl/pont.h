// The bridge between the PHP functions and the crypto library: one
// certificate bank, the result text handed back to PHP and the texts of the
// last certificate or revocation list read. The state belongs to the request
// (reset_requete at its end) and to its thread: a request never sees the bank
// another one opened.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace php_zqcl {

// Clears everything a request left (bank, texts, pending error text).
void reset_requete();

bool banque_ouverte();
// Opens a bank on the directory (the current one stays when empty). 1, or 0
// when the objects cannot be made.
int ouvre_banque(const std::string& repertoire);
void ferme_banque();
// The bank directory, "" without bank, "CertificateBankPath is NULL" when it
// was never set.
std::string chemin_banque();
// The crypto library's error text (emptied by the read), or
// "Certificate bank not opened." without bank.
std::string erreur();

// Stores: the bank id, "" on failure or without bank.
std::string stocke_certificat(const std::string& fichier);
std::string stocke_cle(const std::string& fichier, const std::string& id_certificat, const std::string& mdp_fichier,
                       const std::string& mdp_stocke);
std::string stocke_crl(const std::string& fichier);
// 1 removed, 0 not removed or no bank.
int retire_certificat(const std::string& id);
int retire_cle(const std::string& id);
int retire_crl(const std::string& id);

// Texts of a stored certificate, in the order PHP shows them; false when
// there is no bank or no such certificate.
struct InfosCertificat {
  std::string nom, aki, debut, fin, emetteur, serie, ski;
  int usages = 0;
};
bool infos_certificat(const std::string& id, InfosCertificat& infos);
struct InfosCrl {
  std::string debut, fin, emetteur;
};
bool infos_crl(const std::string& id, InfosCrl& infos);

// 0 valid, -1 no bank, -2 certificate not found, -3 out of its dates,
// -4 revoked, -5 not valid for another reason. crls: ids each followed by
// ";" (a last id without ";" is not read).
int verifie_certificat(const std::string& id, const std::string& crls);

}  // namespace php_zqcl

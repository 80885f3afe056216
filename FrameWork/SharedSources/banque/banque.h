// Certificate bank helpers: each call points the bank at the given
// directory, does one task with local objects and copies the result out.
// Results: 0 success, -1 failure with the library's error text in err,
// unless said otherwise. Nothing is kept between calls.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

int BANQUE_stocke_crt(const std::string& banque, const std::string& fichier, std::string& id, std::string& err);
// An empty file only tests that the id is in the bank; else saved as DER.
int BANQUE_exporte_crt(const std::string& banque, const std::string& id, const std::string& fichier, std::string& err);
// -1 for a CA certificate or when the bank holds no issuer.
int BANQUE_emetteur_crt(const std::string& banque, const std::string& id, std::string& id_emetteur);
int BANQUE_exporte_cle(const std::string& banque, const std::string& id, const std::string& fichier,
                       std::string& err, const std::string& mot_de_passe);
// The purposes bit set, or -1.
int BANQUE_usages_crt(const std::string& banque, const std::string& id, std::string& err);
int BANQUE_dates_crt(const std::string& banque, const std::string& id, std::string& debut, std::string& fin,
                     std::string& err);
int BANQUE_nom_crt(const std::string& banque, const std::string& id, std::string& nom, std::string& err);
int BANQUE_nom_emetteur_crt(const std::string& banque, const std::string& id, std::string& nom, std::string& err);
int BANQUE_stocke_crl(const std::string& banque, const std::string& fichier, std::string& id, std::string& err);
int BANQUE_nom_emetteur_crl(const std::string& banque, const std::string& id, std::string& nom, std::string& err);
int BANQUE_dates_crl(const std::string& banque, const std::string& id, std::string& debut, std::string& fin,
                     std::string& err);
int BANQUE_stocke_cle(const std::string& banque, const std::string& fichier, const std::string& mot_de_passe,
                      const std::string& id_certificat, std::string& id, std::string& err);
int BANQUE_stocke_cle_publique(const std::string& banque, const std::string& fichier, const std::string& mot_de_passe,
                               std::string& id, std::string& err);
int CRT_id_cle_publique(const std::string& banque, const std::string& fichier, std::string& id);
int BANQUE_supprime_crt(const std::string& banque, const std::string& id, std::string& err);
int BANQUE_supprime_cle(const std::string& banque, const std::string& id, std::string& err);
// 0 when the chain checks out, else -1: without revocation lists, or with
// listes the lists the bank holds (a missing one is no failure).
int BANQUE_verifie_crt(const std::string& banque, const std::string& id, std::string& err, bool listes = false);
// 0 when the bank holds this very certificate (the whole of it), 1 absent,
// -1 file not loadable.
int BANQUE_crt_present(const std::string& banque, const std::string& fichier);
// Whether a certificate file names a mail address as its holder's: an
// rfc822Name of its alternative names, an emailAddress of its subject, or
// its subject's common name equal to it (letter case aside). 1 names it,
// 0 not, -1 the file does not load.
int CRT_nomme_adresse(const std::string& fichier, const std::string& adresse);
// 1 out of date, 0 valid, -1.
int BANQUE_crt_perime(const std::string& banque, const std::string& id_ou_fichier, bool par_id, std::string& err);
// 1 revoked, 0 not, -1 certificate unreadable, -2 list not in the bank.
int BANQUE_crt_revoque(const std::string& banque, const std::string& id_ou_fichier, const std::string& id_crl,
                       bool par_id, std::string& err);
// 40 upper-case hex digits of the SHA-1 of the DER certificate.
int BANQUE_empreinte_crt(const std::string& banque, const std::string& id, std::string& empreinte);
int CRT_sauve_x509(void* x509, const std::string& fichier);
// OpenSSL's result (1 on success), 0 when the key does not load.
int CRT_charge_cle_privee(SSL_CTX* ctx, const std::string& fichier, const std::string& mot_de_passe);
// DD/MM/YY hh:mm:ss -> dd-mm-yyyy hh:mm:ss and yyyymmddhhmmss (19 from 70).
int CRT_date_texte(const std::string& date, std::string& texte);
int CRT_date_horodate(const std::string& date, std::string& horodate);

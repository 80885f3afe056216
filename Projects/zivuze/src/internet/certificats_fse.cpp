// Certificate bank and CERTIFICAT rows of the health-insurance channels.
#include "certificats_fse.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "config.h"
#include "horodate.h"
#include "lignes.h"
#include "sql.h"
#include "vavivov.h"

namespace fse {

namespace {

constexpr const char* MODULE = "certificats_fse";
namespace fs = std::filesystem;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using CrlPtr = std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>;

// A file that is missing or cannot be opened gives an empty string, which the parsers below then
// reject, so callers need no separate test.
std::string lit_octets(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Tries DER first, then PEM on the same bytes, so callers need not know the format. The result is
// null when neither fits.
X509Ptr lit_x509(const std::string& chemin) {
  const std::string o = lit_octets(chemin);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(o.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(o.size()));
  if (c == nullptr) {
    // d2i_X509 may have moved p, so the second attempt starts again from o.data(). The BIO reads
    // that buffer without copying it, which is why o has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(o.data(), static_cast<int>(o.size())), BIO_free);
    c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  }
  return X509Ptr(c, X509_free);
}

// Same DER then PEM order as lit_x509, with a null result for an unreadable list.
CrlPtr lit_crl(const std::string& chemin) {
  const std::string o = lit_octets(chemin);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(o.data());
  X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(o.size()));
  if (c == nullptr) {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(o.data(), static_cast<int>(o.size())), BIO_free);
    c = PEM_read_bio_X509_CRL(b.get(), nullptr, nullptr, nullptr);
  }
  return CrlPtr(c, X509_CRL_free);
}

// The identity of a certificate in this bank: SHA-1 of its DER form in upper-case hexadecimal, 40
// characters. It names the .cer file and fills CRT_ID_BANK. A PEM and a DER copy of one
// certificate give the same value. Bytes 0x0A 0xFF become "0AFF".
std::string empreinte(X509* c) {
  unsigned char e[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(c, EVP_sha1(), e, &n) != 1) return "";
  std::string h;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", e[i]);
    h += b;
  }
  return h;
}

std::string entree_nom(X509_NAME* nom, int nid) {
  const int i = X509_NAME_get_index_by_NID(nom, nid, -1);
  if (i < 0) return "";
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the UTF-8 buffer, so it is copied with its explicit length and then released
  // with OPENSSL_free.
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nom, i)));
  if (n < 0) return "";
  std::string r(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return r;
}
std::string nom_court(X509_NAME* nom) {
  // The first non-empty entry wins, so a certificate without a common name is still shown by its
  // unit or organisation.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
    std::string v = entree_nom(nom, nid);
    if (!v.empty()) return v;
  }
  return "";
}
std::string email_nom(X509_NAME* nom) { return entree_nom(nom, NID_pkcs9_emailAddress); }

// Horodate of an ASN.1 time ("" when it cannot be read).
std::string horodate(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  // ASN.1 times are in UTC, so timegm and not mktime makes the epoch value, and localtime_r then
  // moves it to the server's zone. On a server one hour ahead of UTC, 12:00:00 UTC on 1 January
  // 2024 becomes 20240101130000.
  const time_t s = timegm(&tm);
  struct tm local {};
  localtime_r(&s, &local);
  char b[16];
  std::strftime(b, sizeof b, "%Y%m%d%H%M%S", &local);
  return b;
}

// Every certificate and revocation list of the bank.
struct Banque {
  std::vector<X509Ptr> certificats;
  std::vector<CrlPtr> crls;
};
Banque charge_banque(const std::string& rep) {
  Banque b;
  std::error_code ec;
  // Only the exact extensions .cer and .crl are loaded. A file being written ends in .tmp and is
  // therefore ignored, and an unreadable one is left out without a message. A directory that
  // cannot be opened gives an empty bank.
  for (const auto& e : fs::directory_iterator(rep, ec)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".cer") {
      if (X509Ptr c = lit_x509(e.path().string())) b.certificats.push_back(std::move(c));
    } else if (ext == ".crl") {
      if (CrlPtr c = lit_crl(e.path().string())) b.crls.push_back(std::move(c));
    }
  }
  return b;
}

std::string maintenant() {
  int64_t s = 0;
  DATE_secondes_maintenant(&s);
  return DATE_de_secondes(s);
}

// X509_check_issued compares names and extensions; it does not compute the signature.
bool auto_signe(X509* c) { return X509_check_issued(c, c) == X509_V_OK; }

}  // namespace

int rep_banque(std::string& rep) {
  if (rep_client(rep) != 0) return -1;
  rep += "/certificat";
  std::error_code ec;
  // Creates the bank on first use; a directory that already exists is not an error.
  fs::create_directories(rep, ec);
  if (ec) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Fse_Banque"), rep.c_str());
    return -1;
  }
  return 0;
}

// Tests in order: readable, expiry date, revocation lists, then the chain. The first failure
// decides, so an expired certificate that is also revoked gives 1. The score is the remaining
// validity in seconds and stays 0 unless the state is 0.
int etat_certificat(const std::string& fichier, long long* score) {
  if (score) *score = 0;
  X509Ptr c = lit_x509(fichier);
  std::string rep;
  if (!c || rep_banque(rep) != 0) return 3;
  // OpenSSL returns a negative value for a past date and 0 for a date it cannot read, so <= 0
  // treats both as expired.
  if (X509_cmp_current_time(X509_get0_notAfter(c.get())) <= 0) return 1;
  const Banque b = charge_banque(rep);
  for (const CrlPtr& crl : b.crls) {
    X509_REVOKED* r = nullptr;
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(c.get())) == 0 &&
        X509_CRL_get0_by_cert(crl.get(), &r, c.get()) == 1)
      return 2;
  }
  // The chain: authorities of the bank only; a certificate is never its own
  // authority, even when the bank holds it.
  const std::string id = empreinte(c.get());
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> magasin(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> inter(sk_X509_new_null(),
                                                                     [](STACK_OF(X509)* s) { sk_X509_free(s); });
  // Self-signed authorities become the trust anchors. The others only help to build the path and
  // must still lead to one of those anchors. Skipping the certificate's own fingerprint means that
  // a self-signed one in the bank cannot approve itself.
  for (const X509Ptr& a : b.certificats) {
    if (empreinte(a.get()) == id || X509_check_ca(a.get()) == 0) continue;
    if (auto_signe(a.get())) X509_STORE_add_cert(magasin.get(), a.get());
    else sk_X509_push(inter.get(), a.get());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), magasin.get(), c.get(), inter.get()) != 1) return 3;
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    // The certificate's own date was tested above, so this normally means that an authority in its
    // chain has expired.
    return err == X509_V_ERR_CERT_HAS_EXPIRED ? 1 : 3;
  }
  if (score) {
    int jours = 0, secondes = 0;
    // A null start means now. With 2 days and 3600 seconds left the score is 2 * 86400 + 3600 =
    // 176400.
    ASN1_TIME_diff(&jours, &secondes, nullptr, X509_get0_notAfter(c.get()));
    *score = static_cast<long long>(jours) * 86400 + secondes;
  }
  return 0;
}

// Stores the file first and the row second. If the database then fails, the file stays in the bank
// and a later call finds it and only adds the row. Returns 1 with a message for an unreadable
// file, -1 for a bank or database failure.
int integre_certificat(const std::string& fichier, int par_id, int usage, std::string& message) {
  X509Ptr c = lit_x509(fichier);
  if (!c) {
    message = formate_texte(TexteLocal("Err_Fse_Certificat_Illisible"), {fichier});
    return 1;
  }
  std::string rep;
  if (rep_banque(rep) != 0) return -1;
  const std::string id = empreinte(c.get());
  const std::string chemin = rep + "/" + id + ".cer";
  // The name is the fingerprint of the content, so an existing file already holds this certificate
  // and is not rewritten.
  if (!fs::exists(chemin)) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen((chemin + ".tmp").c_str(), "wb"), std::fclose);
    // The flush is tested here because the result of fclose is lost in the smart pointer; a full
    // disk must be noticed before the rename.
    if (!f || PEM_write_X509(f.get(), c.get()) != 1 || std::fflush(f.get()) != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Fse_Banque"), chemin.c_str());
      return -1;
    }
    // Closes the file before it takes its final name, so that charge_banque never reads a
    // half-written certificate.
    f.reset();
    std::error_code ec;
    fs::rename(chemin + ".tmp", chemin, ec);
    if (ec) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Fse_Banque"), chemin.c_str());
      return -1;
    }
  }
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "CERTIFICAT", &r) || sql_ColSelect(r, 1, "CRT_ID") ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) || sql_WhereInt(r, 1, SQL_OP_EGAL, "PAR_ID", par_id) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "CRT_ID_BANK", id))
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  // An existing row for this partner is left as it is; the usage passed in does not change its
  // CRT_TYPE.
  if (rc == 0) {
    sql_LibereReq(r);
    return 0;
  }
  X509_NAME* sujet = X509_get_subject_name(c.get());
  X509_NAME* emetteur = X509_get_issuer_name(c.get());
  std::string email = email_nom(sujet);
  if (email.empty()) {
    // The e-mail of the subject alternative name.
    STACK_OF(OPENSSL_STRING)* l = X509_get1_email(c.get());
    if (l != nullptr && sk_OPENSSL_STRING_num(l) > 0) email = sk_OPENSSL_STRING_value(l, 0);
    // X509_get1_email returns a list the caller owns. The first address has been copied into email
    // by now.
    X509_email_free(l);
  }
  const std::string du = horodate(X509_get0_notBefore(c.get()));
  const std::string au = horodate(X509_get0_notAfter(c.get()));
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "CERTIFICAT", &r) || sql_ValInt(r, "CLT_ID", evt_clt_id()) ||
      sql_ValInt(r, "PAR_ID", par_id) || sql_ValChaine(r, "CRT_ID_BANK", id) ||
      sql_ValChaine(r, "CRT_NOM", id + ".cer") || sql_ValInt(r, "CRT_TYPE", usage) ||
      (!du.empty() && sql_ValDate(r, "CRT_DATE_VALID_DU", du.c_str())) ||
      (!au.empty() && sql_ValDate(r, "CRT_DATE_VALID_AU", au.c_str())) ||
      sql_ValChaine(r, "CRT_PROP_NOM", coupe(nom_court(sujet), 255)) ||
      sql_ValChaine(r, "CRT_PROP_EMAIL", coupe(email, 255)) ||
      sql_ValChaine(r, "CRT_EMET_NOM", coupe(nom_court(emetteur), 255)) ||
      sql_ValChaine(r, "CRT_EMET_EMAIL", coupe(email_nom(emetteur), 255)))
    return echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
  if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  return 0;
}

int partenaire_adresse(const std::string& adresse, int* par_id) {
  *par_id = 0;
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "VAL_PAR_ADR,ADRESSE", &r) || sql_ColSelect(r, 2, "PAR_ID") ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "VPA_VAL", adresse) ||
      sql_WhereInt(r, 2, SQL_OP_INF_EGAL, "ADR_TYPE", 2) || sql_Jointure(r, 1, "ADR_ID", 2, "ADR_ID"))
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  if (rc == 2) return 1;
  const int lu = sql_LitInt(r, 1, par_id);
  sql_LibereReq(r);
  // The result of the read is tested only after the release, so that a failed read does not leave
  // the request open.
  if (lu != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  return *par_id != 0 ? 0 : 1;
}

// Collects the bank identifiers whose owner name or e-mail equals adresse, evaluates each one and
// exports the best. A return of 0 does not mean valid: an expired or revoked certificate is
// exported too when nothing better exists, and etat says so.
int certificat_enregistre(const std::string& adresse, int usage, const std::string& fichier, int* etat) {
  *etat = 3;
  std::string rep;
  if (rep_banque(rep) != 0) return -1;
  std::vector<std::string> ids;
  // An identifier found through both columns is listed twice, which costs a second evaluation but
  // does not change the choice.
  for (const char* colonne : {"CRT_PROP_NOM", "CRT_PROP_EMAIL"}) {
    int r = 0;
    if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "CERTIFICAT", &r) || sql_ColSelect(r, 1, "CRT_ID_BANK") ||
        sql_ColSelect(r, 1, "CRT_TYPE") || sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) ||
        sql_WhereInt(r, 1, SQL_OP_EGAL, "KEY_CRT_ID", 0) || sql_WhereChaine(r, 1, SQL_OP_EGAL, colonne, adresse))
      return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
    for (;;) {
      const int rc = sql_ExecPrepa(r);
      if (rc == 2) break;
      if (rc == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      std::string id;
      int type = 0;
      if (sql_LitChaine(r, 1, id) || sql_LitInt(r, 2, &type)) {
        sql_LibereReq(r);
        return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      }
      // A bank identifier is a file name of the bank, nothing else.
      if ((type & usage) != 0 && !id.empty() && id.find_first_of("/\\.") == std::string::npos) ids.push_back(id);
    }
  }
  std::string meilleur;
  long long meilleur_score = -1;
  for (const std::string& id : ids) {
    long long score = 0;
    const int e = etat_certificat(rep + "/" + id + ".cer", &score);
    // A lower state wins, and on equal states the longer remaining validity. Candidates with state
    // 1, then state 0 and score 100, then state 0 and score 500 select the third. State 3 is never
    // kept.
    if (e < *etat || (e == *etat && e < 3 && score >= meilleur_score)) {
      *etat = e;
      meilleur = id;
      meilleur_score = score;
    }
  }
  if (meilleur.empty() || *etat >= 3) return CERT_INTROUVABLE;
  X509Ptr c = lit_x509(rep + "/" + meilleur + ".cer");
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(fichier.c_str(), "wb"), std::fclose);
  // The export is in DER, although integre_certificat writes the bank files in PEM.
  if (!c || !f || i2d_X509_fp(f.get(), c.get()) != 1) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Fse_Banque"), fichier.c_str());
    return -1;
  }
  return 0;
}

int stocke_crl(const std::string& fichier, std::string& du, std::string& au, std::string& nom, std::string& email,
               std::string& message) {
  CrlPtr crl = lit_crl(fichier);
  if (!crl) {
    message = TexteLocal("Err_Fse_Integration_bank_CRL");
    return 1;
  }
  std::string rep;
  if (rep_banque(rep) != 0) return -1;
  // One file per issuer: a newer list replaces the older one.
  unsigned char e[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest covers the issuer's name and not the list, so each new list of an issuer lands on
  // the same file name.
  X509_NAME_digest(X509_CRL_get_issuer(crl.get()), EVP_sha1(), e, &n);
  std::string id;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", e[i]);
    id += b;
  }
  const std::string chemin = rep + "/" + id + ".crl";
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen((chemin + ".tmp").c_str(), "wb"), std::fclose);
  if (!f || PEM_write_X509_CRL(f.get(), crl.get()) != 1 || std::fflush(f.get()) != 0) {
    message = TexteLocal("Err_Fse_Integration_bank_CRL");
    return 1;
  }
  // Same sequence as for certificates: flush, close, then rename, so the previous list stays
  // readable until the new one is complete.
  f.reset();
  std::error_code ec;
  fs::rename(chemin + ".tmp", chemin, ec);
  if (ec) {
    message = TexteLocal("Err_Fse_Integration_bank_CRL");
    return 1;
  }
  du = horodate(X509_CRL_get0_lastUpdate(crl.get()));
  // The next update is optional in a revocation list. When it is missing, au is empty and
  // enregistre_crl leaves the end date out.
  au = horodate(X509_CRL_get0_nextUpdate(crl.get()));
  X509_NAME* emetteur = X509_CRL_get_issuer(crl.get());
  nom = nom_court(emetteur);
  email = email_nom(emetteur);
  return 0;
}

int enregistre_crl(const std::string& alias, const std::string& du, const std::string& au, const std::string& nom,
                   const std::string& email) {
  int r = 0;
  // The delete comes before the insert so that the alias's old row is replaced; the customer
  // filter leaves the rows of others alone. Deleting nothing is not an error, since only a result
  // of 1 fails.
  if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, "CERTIFICAT", &r) || sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "CRT_ALIAS", alias) || sql_ExecPrepa(r) == 1)
    return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "CERTIFICAT", &r) || sql_ValInt(r, "CLT_ID", evt_clt_id()) ||
      sql_ValChaine(r, "CRT_ALIAS", coupe(alias, 255)) ||
      (!du.empty() && sql_ValDate(r, "CRT_DATE_VALID_DU", du.c_str())) ||
      (!au.empty() && sql_ValDate(r, "CRT_DATE_VALID_AU", au.c_str())) ||
      sql_ValChaine(r, "CRT_EMET_NOM", coupe(nom, 255)) || sql_ValChaine(r, "CRT_EMET_EMAIL", coupe(email, 255)))
    return echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
  if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  return 0;
}

// Looks for a row whose end date is still ahead: 0 when there is one, 1 when the list must be
// fetched, -1 on failure. An unknown alias and a list past its date both give 1.
int crl_a_renouveler(const std::string& alias) {
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "CERTIFICAT", &r) || sql_ColSelect(r, 1, "CRT_ID") ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "CRT_ALIAS", alias) ||
      sql_WhereDate(r, 1, SQL_OP_SUP, "CRT_DATE_VALID_AU", maintenant().c_str()))
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  if (rc == 0) sql_LibereReq(r);
  return rc == 0 ? 0 : 1;
}

bool auto_signe(const std::string& fichier) {
  X509Ptr c = lit_x509(fichier);
  // An unreadable file answers false, like a certificate issued by someone else.
  return c && auto_signe(c.get());
}

// Returns the issuer's name when no certificate of the bank can have issued this one. An empty
// result covers several cases: issuer found, self-signed certificate, unreadable file or bank not
// available.
std::string emetteur_absent(const std::string& fichier) {
  X509Ptr c = lit_x509(fichier);
  std::string rep;
  if (!c || auto_signe(c.get()) || rep_banque(rep) != 0) return "";
  const Banque b = charge_banque(rep);
  for (const X509Ptr& a : b.certificats)
    if (X509_check_issued(a.get(), c.get()) == X509_V_OK) return "";
  // With a null buffer OpenSSL allocates the text, which is copied into dn before being released.
  char* t = X509_NAME_oneline(X509_get_issuer_name(c.get()), nullptr, 0);
  std::string dn = t != nullptr ? t : "";
  OPENSSL_free(t);
  return dn;
}

}  // namespace fse

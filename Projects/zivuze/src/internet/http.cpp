// HTTP client library wrappers, forms, URLs, certificates and links of the
// HTTP channels.
#include "http.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "bibliotheque.h"
#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "moteur.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "http";
constexpr const char* BIBLIOTHEQUE = "libhttp";

// Certificate codes of the checks.
constexpr int CERT_INVALIDE = 510000;
constexpr int CERT_PERIME = 510001;
constexpr int CERT_INTROUVABLE = 510003;
constexpr int USAGE_CLIENT = 1;

struct Points {
  FonctionHTTPGet get = nullptr;
  FonctionHTTPPost post = nullptr;
  FonctionHTTPSoap soap = nullptr;
  FonctionHTTPPut put = nullptr;
  FonctionSetCheckServerCertificate rappel = nullptr;
  FonctionHTTPParametres parametres = nullptr;
  FonctionHTTPDerniereErreur derniere_erreur = nullptr;
  int code_certificat = 0;  // kept by the hook for the wrapper
};

Points& points() {
  static Points p;
  return p;
}

template <typename F>
F cherche(const char* nom, std::string& erreur) {
  return reinterpret_cast<F>(LIB_fonction(BIBLIOTHEQUE, nom, erreur));
}

// The localised text of a certificate code, for the server's certificate.
std::string texte_erreur_certificat_serveur(int code) {
  const char* cle = code == CERT_PERIME        ? "Err_Cer_Certificat_Perime"
                    : code == 510002           ? "Err_Cer_Certificat_Revoque"
                    : code == CERT_INTROUVABLE ? "Err_Cer_Certificat_Introuvable"
                    : code == 510018           ? "Err_Cer_Certificat_NonApprouve"
                                               : "Err_Cer_Certificat_Invalide";
  return std::string(TexteLocal(cle)) + " " + TexteLocal("Err_Cer_Certificat_AuthentificationServeur");
}

// NCO_STRATEGIE_CERTIF of VIZIVERO; 0 when it cannot be read (logged).
int strategie_certificat() {
  int r = 0;
  if (sql_PrepaReq(1, 0, 1, 0, "VIZIVERO", &r) != 0 ||
      sql_ColSelect(r, 1, "NCO_STRATEGIE_CERTIF") != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Fct_Config"), sql_DerniereErreur());
    return 0;
  }
  int strategie = 0;
  const int rc = sql_ExecPrepa(r);
  if (rc == 0) sql_LitInt(r, 1, &strategie);
  if (rc == 0) sql_LibereReq(r);
  if (rc == 1) log_erreur(MODULE, __LINE__, TexteLocal("Err_Fct_Config"), sql_DerniereErreur());
  return strategie;
}

// 1 when the customer's certificate table holds this certificate (its
// SHA-1 fingerprint is the bank identifier), 0 when not, -1 on failure.
int certificat_enregistre(X509* cert) {
  unsigned char empreinte[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha1(), empreinte, &n) != 1) return 0;
  std::string hexa;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", empreinte[i]);
    hexa += b;
  }
  int r = 0;
  if (sql_PrepaReq(1, 0, 1, 0, "CERTIFICAT", &r) != 0 || sql_ColSelect(r, 1, "CRT_ID") != 0 ||
      sql_WhereInt(r, 1, 1, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereChaine(r, 1, 1, "CRT_ID_BANK", hexa) != 0)
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  if (rc == 0) sql_LibereReq(r);
  return rc == 0 ? 1 : 0;
}

// Check of a certificate file under a strategy: 0 (strategy 0 accepts
// every certificate), 510001 expired, 510000 not valid, and above strategy
// 2 510003 when the customer has not recorded it.
int controle_certificat(const std::string& chemin, int strategie) {
  if (strategie <= 0) return 0;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(chemin.c_str(), "rb"), std::fclose);
  if (!f) return CERT_INVALIDE;
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr),
                                               X509_free);
  if (!cert) return CERT_INVALIDE;
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) return CERT_PERIME;
  if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0) return CERT_INVALIDE;
  if (strategie > 2) {
    const int connu = certificat_enregistre(cert.get());
    if (connu <= 0) return CERT_INTROUVABLE;
  }
  return 0;
}

// Common part of the four wrappers: load, hook, settings; then the call.
template <typename Appel>
int requete(const ClientHttp& client, std::string& message, Appel appel) {
  message.clear();
  std::string erreur;
  if (charge_libhttp(erreur) != 0) {
    message = texte_cle("Err_HTTP_API", {erreur});
    return -1;
  }
  Points& p = points();
  if (p.rappel) p.rappel(rappel_certificat_serveur);
  p.code_certificat = 0;
  if (p.parametres) {
    const std::string ac = lit_general("HttpAC");
    const std::string verif = lit_general("HttpVerifServeur");
    ParametresHttp param{client.utilisateur.c_str(), client.mot_de_passe.c_str(), ac.c_str(),
                         verif.empty() || (verif[0] != 'N' && verif[0] != 'n') ? 1 : 0,
                         client.delai_max};
    p.parametres(&param);
  }
  const int statut = appel(p);
  if (statut == 200) return 0;
  if (p.code_certificat != 0) {
    message = texte_erreur_certificat_serveur(p.code_certificat);
    return p.code_certificat;
  }
  message = texte_cle("Err_HTTP_Connexion", {std::to_string(statut)});
  if (statut == LIBHTTP_SANS_REPONSE && p.derniere_erreur && p.derniere_erreur()[0])
    message += std::string(" : ") + p.derniere_erreur();
  return statut;
}

const char* c(const std::string& s) { return s.c_str(); }

}  // namespace

std::string texte_cle(const char* cle, std::initializer_list<std::string_view> valeurs) {
  return formate_texte(TexteLocal(cle), valeurs);
}

std::string chemin_tmp(const std::string& nom) {
  const std::string& rep = config_rep_tmp();
  return rep.empty() ? nom : rep + "/" + nom;
}

int charge_libhttp(std::string& erreur) {
  Points& p = points();
  if (p.get) return 0;
  std::string version;
  if (LIB_charge(BIBLIOTHEQUE, version, erreur) != 0) return -3;
  Points n;
  n.get = cherche<FonctionHTTPGet>("HTTPGet", erreur);
  n.post = cherche<FonctionHTTPPost>("HTTPPost", erreur);
  n.soap = cherche<FonctionHTTPSoap>("HTTPSoap", erreur);
  n.put = cherche<FonctionHTTPPut>("HTTPPut", erreur);
  if (!n.get || !n.post || !n.soap || !n.put) return -2;
  std::string ignore;
  n.rappel = cherche<FonctionSetCheckServerCertificate>("SetCheckServerCertificate", ignore);
  n.parametres = cherche<FonctionHTTPParametres>("HTTPParametres", ignore);
  n.derniere_erreur = cherche<FonctionHTTPDerniereErreur>("HTTPDerniereErreur", ignore);
  p = n;
  erreur.clear();
  return 0;
}

int requete_http_get(const std::string& url, const std::string& reponse, const ClientHttp& client,
                     std::string& message) {
  return requete(client, message, [&](Points& p) {
    return p.get(c(url), c(reponse), c(client.certificat), c(client.cle), c(client.phrase));
  });
}

int requete_http_post(const std::string& url, const Formulaire& formulaire,
                      const std::string& reponse, const ClientHttp& client, std::string& message) {
  return requete(client, message, [&](Points& p) {
    std::vector<char*> noms, valeurs, types;
    for (const auto& e : formulaire.entrees) {
      noms.push_back(const_cast<char*>(e.nom.c_str()));
      valeurs.push_back(const_cast<char*>(e.valeur.c_str()));
      types.push_back(const_cast<char*>(e.type.c_str()));
    }
    const FormulaireHttp f{static_cast<int>(noms.size()), noms.data(), valeurs.data(), types.data()};
    return p.post(c(url), &f, c(reponse), c(client.certificat), c(client.cle), c(client.phrase));
  });
}

int requete_http_soap(const std::string& url, const std::string& methode,
                      const std::string& requete_fic, const std::string& type_contenu,
                      const std::string& reponse, const ClientHttp& client, std::string& message) {
  return requete(client, message, [&](Points& p) {
    return p.soap(c(url), c(methode), c(requete_fic), c(type_contenu), c(reponse),
                  c(client.certificat), c(client.cle), c(client.phrase));
  });
}

int requete_http_put(const std::string& url, const std::string& fichier,
                     const std::string& type_contenu, const std::string& reponse,
                     const ClientHttp& client, std::string& message) {
  return requete(client, message, [&](Points& p) {
    return p.put(c(url), c(fichier), c(type_contenu), c(reponse), c(client.certificat),
                 c(client.cle), c(client.phrase));
  });
}

int rappel_certificat_serveur(x509_st* certificat) {
  const std::string chemin =
      chemin_tmp("http.server.certificate-" + std::to_string(num_processus()) + ".cer");
  {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(chemin.c_str(), "wb"), std::fclose);
    if (!f || PEM_write_X509(f.get(), certificat) != 1) return -1;
  }
  points().code_certificat = controle_certificat(chemin, strategie_certificat());
  return points().code_certificat != 0 ? -1 : 0;
}

int certificat_client(int par_id, ClientHttp& client) {
  client.certificat.clear();
  client.cle.clear();
  client.phrase.clear();
  if (par_id == 0) return 0;
  // The partner's certificates for client authentication, the one that
  // stays valid longest first.
  int r = 0;
  if (sql_PrepaReq(1, 0, 0, 0, "CERTIFICAT", &r) != 0 || sql_ColSelect(r, 1, "CRT_ID") != 0 ||
      sql_ColSelect(r, 1, "CRT_ID_BANK") != 0 || sql_ColSelect(r, 1, "CRT_TYPE") != 0 ||
      sql_WhereInt(r, 1, 1, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereInt(r, 1, 1, "PAR_ID", par_id) != 0 ||
      sql_WhereInt(r, 1, 1, "KEY_CRT_ID", 0) != 0 ||
      sql_Order(r, 1, "CRT_DATE_VALID_AU", 1) != 0)
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  int crt_id = 0;
  std::string banque;
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) break;
    if (rc == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    int id = 0, type = 0;
    std::string b;
    if (sql_LitInt(r, 1, &id) != 0 || sql_LitChaine(r, 2, b) != 0 || sql_LitInt(r, 3, &type) != 0) {
      sql_LibereReq(r);
      return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    }
    if ((type & USAGE_CLIENT) && crt_id == 0 && !b.empty()) {
      crt_id = id;
      banque = b;
    }
  }
  if (crt_id == 0) return 0;
  // Its private key row.
  if (sql_PrepaReq(1, 0, 1, 0, "CERTIFICAT", &r) != 0 || sql_ColSelect(r, 1, "CRT_ID_BANK") != 0 ||
      sql_ColSelect(r, 1, "CRT_PWD") != 0 || sql_WhereInt(r, 1, 1, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereInt(r, 1, 1, "KEY_CRT_ID", crt_id) != 0)
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  std::string banque_cle, phrase;
  if (rc == 0) {
    const bool lu = sql_LitChaine(r, 1, banque_cle) == 0 && sql_LitChaine(r, 2, phrase) == 0;
    sql_LibereReq(r);
    if (!lu) return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  }
  if (banque_cle.empty()) return 0;  // no key: no client authentication
  std::string rep;
  if (rep_client(rep) != 0) return -1;
  client.certificat = rep + "/certificat/" + banque + ".cer";
  client.cle = rep + "/certificat/" + banque_cle + ".key";
  client.phrase = phrase;
  return 0;
}

// ------------------------------------------------------------------ URLs

std::string encode_composant_url(const std::string& texte) {
  std::string r;
  char b[4];
  for (unsigned char ch : texte) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      r += static_cast<char>(ch);
    } else {
      std::snprintf(b, sizeof b, "%%%02X", ch);
      r += b;
    }
  }
  return r;
}

std::string encode_texte_url(const std::string& texte) {
  std::string r;
  char b[4];
  for (unsigned char ch : texte) {
    if (ch <= 0x20 || ch >= 0x7f || ch == '"' || ch == '<' || ch == '>' || ch == '\\' ||
        ch == '^' || ch == '`' || ch == '{' || ch == '|' || ch == '}') {
      std::snprintf(b, sizeof b, "%%%02X", ch);
      r += b;
    } else {
      r += static_cast<char>(ch);
    }
  }
  return r;
}

std::string url_base(const std::string& e_url, const std::string& login) {
  if (login.empty()) return e_url;
  const auto champs = decoupe_chaine(e_url, "/", 0);
  return (champs.size() > 0 ? champs[0] : "") + "//" + (champs.size() > 1 ? champs[1] : "");
}

std::string ajoute_parametres(std::string url,
                              const std::vector<std::pair<std::string, std::string>>& paires) {
  for (const auto& [nom, valeur] : paires) {
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += encode_composant_url(nom) + "=" + encode_composant_url(valeur);
  }
  return url;
}

// ------------------------------------------------------------------ links

// No remote-access dialler nor VPN client is driven by this system: a row
// that asks for one fails its attempt with the channel's number.
int ouvre_liens(const LiensRow& liens, std::string& message) {
  message.clear();
  if (!liens.ras.empty()) {
    message = TexteLocal("Err_Ras");
    return NUMERR_HTTP_RAS;
  }
  if (!liens.vpn.empty()) {
    message = texte_cle("Err_HTTP_Vpn", {liens.vpn});
    return NUMERR_HTTP_VPN;
  }
  return 0;
}

void ferme_liens(const LiensRow&) {}

void reset_http() { points() = Points{}; }

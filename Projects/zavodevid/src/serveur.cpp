// PeSIT server: start-up, settings row, TLS files and the socket thread.
#include "serveur.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "certificat.h"
#include "config.h"
#include "ecoute.h"
#include "fichier.h"
#include "journal_protocole.h"
#include "lignes.h"
#include "moteur.h"
#include "processus_bd.h"
#include "service.h"
#include "sql.h"
#include "tcp.h"
#include "threads.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "zavodevid";

struct EtatServeur {
  ReglagesServeur reglages;
  HandleThread fil;
  bool lance = false;
  SSL_CTX* tls = nullptr;
  DemarrageEcoute demarrage;
};
EtatServeur& etat() {
  static EtatServeur e;
  return e;
}

void log_cle(int ligne, const char* cle, const std::string& detail) {
  log_erreur(MODULE, ligne, TexteLocal(cle), detail.c_str());
}

// The settings row of this program. 0, or 1 (logged).
int lit_reglages(ReglagesServeur& r) {
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "ZAVODEVID_PARAM,PROCESSUS", &req) != 0)
    return log_cle(__LINE__, "Err_Sql_PrepaReq", sql_DerniereErreur()), 1;
  for (const char* c : {"CLT_ID", "PAR_ID", "SPP_PORT", "SPP_SSL", "SPP_AUTH", "SPP_METH", "SPP_LOG", "SPP_LOG_TAILLE",
                        "SPP_LOG_NBFIC"})
    if (sql_ColSelect(req, 1, c) != 0) return log_cle(__LINE__, "Err_Sql_ColSelect", sql_DerniereErreur()), 1;
  if (sql_Jointure(req, 1, "PRO_ID", 2, "PRO_ID") != 0 || sql_WhereChaine(req, 2, SQL_OP_EGAL, "PRO_NOM", r.nom) != 0)
    return log_cle(__LINE__, "Err_Sql_Where", sql_DerniereErreur()), 1;
  const int rc = sql_ExecPrepa(req);
  if (rc == 1) return log_cle(__LINE__, "Err_Sql_Lecture", sql_DerniereErreur()), 1;
  if (rc != 0) return log_cle(__LINE__, "Err_Fct_Config", "ZAVODEVID_PARAM " + r.nom), 1;
  int v[9] = {};
  bool lu = true;
  for (int i = 0; i < 9; ++i) lu = lu && sql_LitInt(req, i + 1, &v[i]) == 0;
  sql_LibereReq(req);
  if (!lu) return log_cle(__LINE__, "Err_Fct_Config", "ZAVODEVID_PARAM " + r.nom), 1;
  r.clt_id = v[0];
  r.par_id = v[1];
  r.port = v[2];
  r.tls = v[3] == 1;
  r.auth_client = v[4] == 1;
  r.methode = v[5];
  r.log = v[6] == 1;
  r.log_taille = v[7];
  r.log_nb = v[8];
  return 0;
}

// Appends a certificate file (PEM or DER) to an open PEM file. true when one
// was written.
bool ajoute_autorite(const std::string& chemin, std::FILE* sortie) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_file(chemin.c_str(), "rb"), BIO_free);
  if (!b) return false;
  X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  if (!x) {
    BIO_reset(b.get());
    x = d2i_X509_bio(b.get(), nullptr);
  }
  if (!x) return false;
  const bool ok = PEM_write_X509(sortie, x) == 1;
  X509_free(x);
  return ok;
}

// The client authorities (rows of the client whose purposes hold the
// TLS-client authority bit) into one PEM file. 0, or -1 (logged: the
// handshakes will then fail).
int prepare_autorites(ReglagesServeur& r) {
  r.autorites = FIC_chemin("", r.rep_tmp, r.nom, "pem");
  std::remove(r.autorites.c_str());
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "CERTIFICAT", &req) != 0 || sql_ColSelect(req, 1, "CRT_ID_BANK") != 0 ||
      sql_ColSelect(req, 1, "CRT_TYPE") != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", r.clt_id) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "CRT_FORMAT", FORMAT_CRT_CERTIFICAT) != 0 || sql_Order(req, 1, "CRT_ID", 0) != 0)
    return log_cle(__LINE__, "Err_ZavodEvid_CertifAC", sql_DerniereErreur()), -1;
  std::vector<std::string> ids;
  for (int rc = sql_ExecPrepa(req); rc == 0; rc = sql_ExecPrepa(req)) {
    std::string id;
    int type = 0;
    if (sql_LitChaine(req, 1, id) != 0 || sql_LitInt(req, 2, &type) != 0) {
      sql_LibereReq(req);
      return log_cle(__LINE__, "Err_ZavodEvid_CertifAC", sql_DerniereErreur()), -1;
    }
    if ((type & 2) != 0) ids.push_back(id);
  }
  int n = 0;
  if (std::FILE* f = std::fopen(r.autorites.c_str(), "wb")) {
    for (const std::string& id : ids)
      if (ajoute_autorite(chemin_certificat(id), f)) ++n;
    std::fclose(f);
  }
  if (n == 0) return log_cle(__LINE__, "Err_ZavodEvid_CertifAC", r.autorites), -1;
  return 0;
}

// The server certificate and its key, exported from the bank into the work
// directory (the key stays under its password). 0 or -1 (logged).
int prepare_certificat(ReglagesServeur& r) {
  int crt_id = 0;
  std::string id;
  r.certificat = FIC_chemin("", r.rep_tmp, r.nom, "cer");
  r.cle = FIC_chemin("", r.rep_tmp, r.nom, "key");
  const int code = choisit_certificat_partenaire(r.par_id, USAGE_AUTH_SERVEUR, r.certificat, &crt_id, &id, nullptr, nullptr);
  if (code != 0 || crt_id <= 0) {
    std::string texte;
    texte_erreur_certificat(code > 0 ? code : CERT_INTROUVABLE, ROLE_EMETTEUR, USAGE_AUTH_SERVEUR, texte);
    return log_cle(__LINE__, "Err_ZavodEvid_CertifSrv", texte.empty() ? std::to_string(code) : texte), -1;
  }
  if (lit_cle_privee(crt_id, r.cle, &r.mot_de_passe, nullptr) != 0) {
    log_cle(__LINE__, "Err_Cer_Cle", id);
    return log_cle(__LINE__, "Err_ZavodEvid_CertifSrv", id), -1;
  }
  return 0;
}

// Descriptors for every connection allowed: each takes its socket, and
// while it moves a file the work file and the sending thread's own copy.
// The soft limit is raised to the hard one; a cap the hard limit cannot
// hold is lowered (logged).
void ajuste_descripteurs(LimitesServeur& l) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  constexpr rlim_t reserve = 64;  // database, logs, listening socket
  const rlim_t possibles = lim.rlim_cur > reserve ? (lim.rlim_cur - reserve) / 3 : 1;
  if (static_cast<rlim_t>(l.connexions) > possibles) {
    log_cle(__LINE__, "Err_ZavodEvid_Connexions",
            "Connexions " + std::to_string(l.connexions) + " -> " + std::to_string(possibles) + " (RLIMIT_NOFILE " +
                std::to_string(lim.rlim_cur) + ")");
    l.connexions = static_cast<int>(possibles);
  }
  l.connexions_non_connectees = std::min(l.connexions_non_connectees, l.connexions);
  l.connexions_par_partenaire = std::min(l.connexions_par_partenaire, l.connexions);
}

int demarre(EtatServeur& e) {
  ReglagesServeur& r = e.reglages;
  if (lit_reglages(r) != 0) return 1;
  r.limites = lit_limites();
  ajuste_descripteurs(r.limites);
  evt_fixe_clt_id(r.clt_id);
  if (r.tls) {
    if (r.methode == 2 || r.methode == 3) {
      log_cle(__LINE__, "Err_ZavodEvid_MethodeSSL", "SPP_METH " + std::to_string(r.methode));
      return 1;
    }
    if (prepare_certificat(r) != 0) return 1;
    if (r.auth_client) prepare_autorites(r);
    ParamSslServeur p;
    p.certificat = r.certificat;
    p.cle = r.cle;
    p.mot_de_passe = r.mot_de_passe;
    p.autorites = r.autorites;
    p.auth_client = r.auth_client;
    p.methode = r.methode;
    std::string erreur;
    e.tls = SSL_init_serveur(p, erreur);
    if (!e.tls) {
      log_cle(__LINE__, "Err_ZavodEvid_CertifSrv", erreur);
      return 1;
    }
    // Thousands of connections wait for their peer: an idle one keeps no
    // record buffers.
    SSL_CTX_set_mode(e.tls, SSL_MODE_RELEASE_BUFFERS);
  }
  ouvre_journal_protocole(FIC_chemin("", config_rep_log(), r.nom, ""), r.log, r.log_taille, r.log_nb);
  e.demarrage.port = r.port;
  e.demarrage.tls = e.tls;
  e.demarrage.limites = r.limites;
  if (prepare_arret_ecoute() != 0) return 1;
  if (lance_thread(boucle_ecoute, &e.demarrage, e.fil) != 0) return 1;
  return 0;
}

}  // namespace

LimitesServeur lit_limites() {
  LimitesServeur l;
  l.connexions = lit_general_nombre("Connexions", l.connexions);
  l.connexions_non_connectees = lit_general_nombre("ConnexionsNonIdentifiees", l.connexions_non_connectees);
  l.connexions_par_adresse = lit_general_nombre("ConnexionsParAdresse", l.connexions_par_adresse);
  l.connexions_par_partenaire = lit_general_nombre("ConnexionsParPartenaire", l.connexions_par_partenaire);
  l.delai_identification = lit_general_nombre("DelaiIdentification", l.delai_identification);
  l.delai_inactivite = lit_general_nombre("DelaiInactivite", l.delai_inactivite);
  l.delai_ecriture = lit_general_nombre("DelaiEcriture", l.delai_ecriture);
  l.taille_sortie = lit_general_nombre("TailleSortie", l.taille_sortie);
  l.jours_reprise = lit_general_nombre("JoursReprise", l.jours_reprise);
  return l;
}

const ReglagesServeur& reglages_serveur() { return etat().reglages; }
ReglagesServeur& reglages_serveur_modifiables() { return etat().reglages; }

int init_serveur_pesit(int, char**) {
  EtatServeur& e = etat();
  e.reglages = ReglagesServeur{};
  REP_raz();
  e.reglages.nom = !nom_service().empty() ? nom_service() : SYS_nom_exe();
  const std::string rep = !rep_programme().empty() ? rep_programme() : SYS_rep_exe();
  const std::string cnf = fichier_cnf_programme(rep, e.reglages.nom);
  if (lit_config(cnf) != 0) return -1;
  e.reglages.rep_tmp = config_rep_tmp();
  fixe_nom_processus(e.reglages.nom);
  sql_FixeTypeBase(config_type_base());
  if (connecte_service(MODULE) != 0) return -1;
  if (enreg_processus() != 0) {
    sql_inline_Deconnecte();
    return -1;
  }
  return 0;
}

int execute_serveur_pesit() {
  EtatServeur& e = etat();
  if (!e.lance) {
    e.lance = true;
    return demarre(e);
  }
  return thread_termine(e.fil) == 1 ? 1 : 0;
}

int fin_processus() {
  EtatServeur& e = etat();
  demande_arret_ecoute();
  if (e.fil) attend_fin_thread(e.fil);
  e.fil.reset();
  e.lance = false;
  if (e.tls) SSL_CTX_free(e.tls);
  e.tls = nullptr;
  // The key exported for the handshakes does not outlive the server.
  if (!e.reglages.cle.empty()) std::remove(e.reglages.cle.c_str());
  arrete_service(MODULE, e.reglages.nom);
  return 0;
}

const char* description_serveur_pesit() { return TexteLocal("Msg_PeSIT_Desc"); }

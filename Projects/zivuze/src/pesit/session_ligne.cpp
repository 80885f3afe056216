// Line session parameters shared by the ETEBAC 5 and PeSIT activities.
#include "session_ligne.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "activites.h"
#include "bibliotheque.h"
#include "certificat.h"
#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "service.h"
#include "sql.h"
#include "tcp.h"
#include "trace.h"
#include "travail.h"
#include "vavivov.h"
#include "zqGenTypes.h"

namespace ligne {

namespace {

constexpr const char* BIBLIOTHEQUE = "ZQET5";
constexpr int CODE_VERSION_REFUSEE = 201;

std::vector<std::string> joint(std::initializer_list<std::vector<std::string>> parties) {
  std::vector<std::string> r;
  for (const auto& p : parties) r.insert(r.end(), p.begin(), p.end());
  return r;
}

const std::vector<std::string> LIGNE = {
    "E_NUMEROX25", "E_DONNEESX25", "E_NUMTEL", "E_PORTSER",      "E_VITESSE",  "E_NUI",       "E_TMPENV",
    "E_CTRLFLUX",  "E_TESTDSR",    "E_COM1",   "E_COM2",         "E_COM3",     "E_COM4",      "E_COM5",
    "E_OKAPPEL",   "E_NOKAPPEL",   "E_TIMEOUTAPPEL", "E_PADTRANS", "E_SET1",   "E_SET2",      "E_MODEPAD"};
const std::vector<std::string> ET5_SESSION = {
    "E_IDDEM",  "E_IDSER",  "E_CTLACC", "E_CODEPORT", "E_PORTSERLECT", "E_REPPRV",     "E_TAILMAX",
    "E_INTPOI", "E_FENACQ", "E_UTICRC", "E_RESYN",    "E_TYPELECT",    "E_PRECONNECT", "E_ADRESSEIP",
    "E_PORTIP", "E_CONNEXIONRAS", "E_NOMUTILRAS", "E_MOTPASSERAS", "E_PRIO", "E_FORFICDIS", "E_CODDONDIS",
    "E_PI3BIS", "E_PI4BIS", "E_TYPFICET5", "E_NOMFICCOM"};
const std::vector<std::string> ET5_FIN = {"E_IDCLI",  "E_IDBAN",   "E_CTLACCFIC",  "E_TYPAUT",     "E_TYPSIG",
                                          "E_TYPSCE", "E_TYPCHI",  "E_PROFILVPN",  "E_NOMUTILVPN", "E_MOTPASSEVPN"};
const std::vector<std::string> PESIT_SESSION = {
    "E_LOGON1", "E_LOGON2", "E_IDDEM", "E_IDSER", "E_CTLACC", "E_TAILMAX", "E_INTPOI", "E_FENACQ",
    "E_UTICRC", "E_RESYN", "E_ADRESSEIP", "E_PORTIP", "E_CONNEXIONRAS", "E_NOMUTILRAS", "E_MOTPASSERAS",
    "E_PRIO", "E_FORFICDIS", "E_CODDONDIS", "E_PI3BIS", "E_PI4BIS"};
const std::vector<std::string> PESIT_FIN = {"E_PROFILVPN", "E_NOMUTILVPN", "E_MOTPASSEVPN", "E_TRACE",
                                            "E_USE_SSL", "E_SSL_AUTH_CLIENT", "E_SSL_VERSION"};

const std::string VIDE;

// Fixed 32-bit arguments of the library.
int32_t n(const Parametres& p, const char* colonne) { return nombre(p[colonne]); }

}  // namespace

const std::vector<std::string> COLONNES_COLET5 = joint({LIGNE, ET5_SESSION, {"E_MODCPR"}, ET5_FIN});
const std::vector<std::string> COLONNES_PRESET5 =
    joint({LIGNE, ET5_SESSION, {"E_CODDON", "E_FORART", "E_MODCPR", "E_LGART"}, ET5_FIN});
const std::vector<std::string> COLONNES_COLPESIT =
    joint({LIGNE, PESIT_SESSION, {"E_NOMFICCOM", "E_MODCPR"}, PESIT_FIN, {"E_MULTIFICHIER"}});
const std::vector<std::string> COLONNES_PRESPESIT = joint(
    {LIGNE, PESIT_SESSION, {"E_PI99", "E_NOMFICCOM", "E_CODDON", "E_FORART", "E_MODCPR", "E_LGART"}, PESIT_FIN});

int32_t nombre(std::string_view texte) {
  std::size_t i = 0;
  while (i < texte.size() && (texte[i] == ' ' || texte[i] == '\t')) ++i;
  bool negatif = false;
  if (i < texte.size() && (texte[i] == '-' || texte[i] == '+')) negatif = texte[i++] == '-';
  int64_t v = 0;
  for (; i < texte.size() && texte[i] >= '0' && texte[i] <= '9'; ++i) {
    v = v * 10 + (texte[i] - '0');
    if (v > INT32_MAX) v = static_cast<int64_t>(INT32_MAX) + 1;  // kept in range below
  }
  if (negatif) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

bool drapeau(std::string_view texte) { return !texte.empty() && texte[0] == 'O'; }

bool diagnostic_donne(std::string_view message, int code) {
  std::string sept(message);
  for (char& c : sept) c = static_cast<char>(static_cast<unsigned char>(c) & 0x7f);
  return sept.find("(" + std::to_string(code) + ")") != std::string::npos;
}

const std::string& Parametres::operator[](std::string_view colonne) const {
  for (std::size_t i = 0; i < colonnes_.size() && i < valeurs_.size(); ++i)
    if (colonnes_[i] == colonne) return valeurs_[i];
  return VIDE;
}

std::string& Parametres::modifiable(std::string_view colonne) {
  for (std::size_t i = 0; i < colonnes_.size() && i < valeurs_.size(); ++i)
    if (colonnes_[i] == colonne) return valeurs_[i];
  static std::string rebut;
  rebut.clear();
  return rebut;
}

int lit_parametres(const char* module, int requete, int col, const std::vector<std::string>& colonnes,
                   std::vector<std::string>& valeurs) {
  if (lit_textes(module, requete, col, colonnes.size(), valeurs) == 0) return 0;
  sql_LibereReq(requete);
  return -1;
}

Famille::Famille(int tac, int base_erreur, bool et5, bool collecte, bool engage)
    : tac_num(tac), base(base_erreur), etebac5(et5), collecteur(collecte), envoi_engage(engage) {
  noms_tables_activite(tac, entree, sortie);
}

int traite_demandes(const char* module, const char* cle_erreur, const Famille& f, int num_proc,
                    const std::vector<std::string>& colonnes, const std::function<int(Parametres&)>& traite,
                    const char* jusqu_a) {
  if (f.collecteur)
    return collecte_evenements(
        module, cle_erreur, f.entree.c_str(), num_proc, colonnes,
        [&](std::vector<std::string>& v) {
          Parametres p(colonnes, v);
          return traite(p);
        },
        jusqu_a);
  int req = 0;
  if (ouvre_evenements_colonnes(module, f.entree.c_str(), num_proc, colonnes, &req) != 0) return -1;
  return parcourt_evenements(module, cle_erreur, req, [&](int r, int col) {
    std::vector<std::string> v;
    if (lit_textes(module, r, col, colonnes.size(), v) != 0) return -1;
    Parametres p(colonnes, v);
    return traite(p) < 0 ? -1 : 1;
  });
}

int oublie_travail(const char* module, const std::string& entree) {
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, entree.c_str(), &r) != 0 || sql_ValNull(r, "E_FICTRAV") != 0 ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt_e_id()) != 0 || sql_ExecPrepa(r) != 0) {
    echec_sql(module, __LINE__, "Err_Sql_Update");
    sql_LibereReq(r);
    return -1;
  }
  return 0;
}

int ecrit_resultat(const char* module, const Famille& f, int num_proc, int fic_id, int s_result, int numerr,
                   const std::string& libelle, const std::function<int(int)>& colonnes, bool issue_inconnue) {
  if (debut_transaction() != 0) return -1;
  if (f.envoi_engage && efface_envoi_engage(module, f.entree.c_str(), issue_inconnue) != 0) {
    annule_transaction();
    return -1;
  }
  if (f.travail_retenu && oublie_travail(module, f.entree) != 0) {
    annule_transaction();
    return -1;
  }
  int r = 0;
  if (prepa_sortie(f.sortie.c_str(), num_proc, fic_id, &r, s_result, numerr,
                   coupe(libelle, TAILLE_S_LIBELLE).c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  if (colonnes && colonnes(r) != 0) {
    echec_sql(module, __LINE__, "Err_Sql_Insert");
    sql_LibereReq(r);
    annule_transaction();
    return -1;
  }
  return termine_sortie(module, r, f.entree.c_str());
}

int ecrit_erreur(const char* module, const Famille& f, int num_proc, int numerr, const std::string& message,
                 bool issue_inconnue) {
  annule_transaction();
  return ecrit_resultat(module, f, num_proc, 0, 4, numerr, message, {}, issue_inconnue);
}

namespace {

// Prefixes of the line activities' work files (fichier_travail).
constexpr const char* PREFIXES_TRAVAIL[] = {"prespes",  "colpes",           "preset5",     "colet5",
                                            "presfpes", PREFIXE_RECEPTION_FRONTAL, "depzavodevid"};

}  // namespace

std::string fichier_travail(const char* prefixe, int num_proc, const char* extension) {
  // RepTmp may be shared with other engines (and their numbers with a
  // second engine started under the same name): the name is taken by an
  // exclusive create, never from the number alone.
  std::string chemin;
  const int fd = FIC_cree_unique(config_rep_tmp(), std::string(prefixe) + "-" + std::to_string(num_proc) + "-",
                                 extension, chemin);
  if (fd < 0) return "";
  close(fd);
  return chemin;
}

}  // namespace ligne

namespace {

// The work files (without their extension) that pending input rows record
// as a reception under way, which the next run stores; false when they
// cannot be read (nothing of that prefix may go then).
bool travaux_retenus(std::vector<std::string>& bases) {
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "E_COLFPESIT", &r) != 0 || sql_ColSelect(r, 1, "E_FICTRAV") != 0 ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ETATTRAIT", 0) != 0) {
    echec_sql("session_ligne", __LINE__, "Err_Sql_PrepaReq");
    sql_LibereReq(r);
    return false;
  }
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) return true;
    std::string nom;
    if (rc != 0 || sql_LitChaine(r, 1, nom) != 0) {
      echec_sql("session_ligne", __LINE__, "Err_Sql_Lecture");
      sql_LibereReq(r);
      return false;
    }
    if (!nom.empty()) bases.push_back(nom.substr(0, nom.rfind('.')));
  }
}

}  // namespace

void nettoie_travail_lignes(int num_proc) {
  // These names carry the engine number, not the run's mark: while another
  // engine under this number shares RepTmp, none of them goes (one may be
  // its transfer under way); a later start removes what killed runs left.
  if (autre_run_en_cours(num_proc)) return;
  const std::string rep = config_rep_tmp();
  DIR* d = ::opendir(rep.empty() ? "." : rep.c_str());
  if (d == nullptr) return;
  // A received file a pending row records has not been stored yet: it
  // stays for that row's next run, with its report.
  std::vector<std::string> retenus;
  const bool lus = travaux_retenus(retenus);
  const std::string dossier = rep.empty() ? std::string(".") : rep;
  std::vector<std::string> noms;
  std::vector<std::pair<std::string, std::string>> receptions;  // name, call
  // Receptions (the call's name) of which a file holds bytes: the front end
  // may have told the partner that file arrived.
  std::vector<std::string> entamees;
  while (const dirent* x = ::readdir(d)) {
    const std::string nom = x->d_name;
    for (const char* p : ligne::PREFIXES_TRAVAIL) {
      // prefix-<n>-XXXXXX..., and the names of earlier versions,
      // prefix-<n> and prefix-<n>.<extension>.
      const std::string debut = std::string(p) + "-" + std::to_string(num_proc);
      if (nom.rfind(debut, 0) != 0 ||
          (nom.size() != debut.size() && nom[debut.size()] != '-' && nom[debut.size()] != '.'))
        continue;
      if (std::string_view(p) == ligne::PREFIXE_RECEPTION_FRONTAL) {
        // The call's name (prefix-<n>-XXXXXX), which the files of several it
        // received carry too ("-" and the front end's name).
        const std::string base = nom.size() >= debut.size() + 7 && nom[debut.size()] == '-'
                                     ? nom.substr(0, debut.size() + 7)
                                     : nom.substr(0, nom.rfind('.'));
        if (!lus || std::find(retenus.begin(), retenus.end(), base) != retenus.end()) continue;
        // Another base's engine of this number, killed during its call,
        // recorded it on a row this base does not see: its next run stores
        // it. Only an empty one (a call never placed) is known to be junk.
        struct stat st{};
        if (::lstat((dossier + "/" + nom).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0)
          entamees.push_back(base);
        receptions.emplace_back(nom, base);
        continue;
      }
      noms.push_back(nom);
    }
  }
  ::closedir(d);
  for (const auto& [n, base] : receptions)
    if (std::find(entamees.begin(), entamees.end(), base) == entamees.end()) noms.push_back(n);
  for (const std::string& n : noms) ::unlink((dossier + "/" + n).c_str());
}

namespace ligne {

// ---------------------------------------------------------------- session

Session::Session(const char* module, const Famille& f, const Parametres& p, int num_proc)
    : module_(module), f_(f), p_(p), num_proc_(num_proc) {}

Session::~Session() {
  ferme();
  if (trace_) TRACE_ouvre(nullptr);
}

void* Session::fonction(const char* nom) {
  std::string erreur;
  void* f = LIB_fonction(BIBLIOTHEQUE, nom, erreur);
  if (f == nullptr) fixe_erreur(f_.base - 1, erreur);
  return f;
}

void Session::echec_code(int code) { fixe_erreur(f_.base + code, libelle_); }

int Session::prepare_trace() {
  if (f_.etebac5 || nombre(p_["E_TRACE"]) != 1) return 0;
  TRACE_ouvre(chemin_fichier_dbg());
  trace_ = true;
  param_ssl.trace = 1;
  std::string erreur;
  if (auto* f = reinterpret_cast<ZQET5_setTrace_t>(LIB_fonction(BIBLIOTHEQUE, "setTrace", erreur)))
    f(chemin_fichier_dbg());
  return 0;
}

int Session::prepare_tls(int par_id) {
  // Nothing of an earlier row is kept: no certificate of another partner is
  // ever presented.
  TCP_raz_param_ssl();
  const bool tls = drapeau(p_["E_USE_SSL"]);
  param_ssl.ssl = tls ? 1 : 0;
  param_ssl.trace = nombre(p_["E_TRACE"]) == 1 ? 1 : 0;
  param_ssl.options = TCP_SSL_OP_CONTOURNEMENTS;
  // "4" asks for TLS 1.0 alone; SSL 2 and 3 are no longer offered; any
  // other value lets the peers agree on TLS 1.2 or above.
  switch (nombre(p_["E_SSL_VERSION"])) {
    case 2:
    case 3:
    case 5:
      fixe_erreur(f_.base + CODE_VERSION_REFUSEE, formate_texte(TexteLocal("Err_Pst_VersionSsl"),
                                                                 {p_["E_SSL_VERSION"]}));
      return 1;
    case 4:
      param_ssl.options |= TCP_SSL_OP_SANS_SSL2 | TCP_SSL_OP_SANS_SSL3;
      param_ssl.version_min = TLS1_VERSION;
      param_ssl.version_max = TLS1_VERSION;
      break;
    default:
      break;
  }
  const std::string verif = lit_general("PesitVerifServeur");
  param_ssl.verification = !verif.empty() && (verif[0] == 'N' || verif[0] == 'n') ? 0 : 1;
  const std::string ac = lit_general("PesitAC");
  if (!ac.empty()) param_ssl.autorites = ToStr(ac.c_str());
  if (!tls || !drapeau(p_["E_SSL_AUTH_CLIENT"])) return 0;

  const int role = f_.collecteur ? ROLE_DESTINATAIRE : ROLE_EMETTEUR;
  int crt_id = 0, etat = 0;
  std::string id_banque;
  const int code = choisit_certificat_partenaire(par_id, USAGE_AUTH_CLIENT, "", &crt_id, &id_banque, &etat, nullptr);
  if (code < 0) return -1;
  if (code != 0) {
    std::string texte;
    texte_erreur_certificat(code, role, USAGE_AUTH_CLIENT, texte);
    fixe_erreur(f_.base, texte);
    return 1;
  }
  if (etat > 0) {
    // Accepted by the strategy although expired or revoked: said at once.
    int r = 0;
    if (sortie_alerte_certificat(f_.sortie.c_str(), num_proc_, 0, &r, etat, role, USAGE_AUTH_CLIENT) != 0)
      return -1;
    if (termine_sortie_seule(module_, r) != 0) return -1;
  }
  std::string id_cle, phrase;
  if (lit_cle_privee(crt_id, "", &phrase, &id_cle) != 0) {
    fixe_erreur(f_.base, TexteLocal("Err_Cer_Cle"));
    return 1;
  }
  param_ssl.certificat = ToStr(chemin_certificat(id_banque).c_str());
  param_ssl.cle_privee = ToStr(chemin_cle(id_cle).c_str());
  param_ssl.mot_de_passe = ToStr(phrase.c_str());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return 0;
}

int Session::appelle_param() {
  const int32_t envoi = nombre(p_["E_TMPENV"]);
  const int32_t delai = envoi <= 1000 ? envoi : 0;
  const int32_t longueur_break = envoi > 1000 ? envoi - 1000 : 0;
  const int32_t mode = p_["E_MODEPAD"].substr(0, 1) == "M" ? 1 : 2;
  auto* portserie = reinterpret_cast<ZQET5_param_portserie_t>(fonction("param_portserie"));
  if (!portserie) return 1;
  if (int rc = portserie(p_["E_PORTSER"].c_str(), p_["E_VITESSE"].c_str(), n(p_, "E_CTRLFLUX"),
                         drapeau(p_["E_TESTDSR"]) ? 1 : 0, libelle_);
      rc != 0) {
    echec_code(rc);
    return 1;
  }
  auto* modem = reinterpret_cast<ZQET5_param_modem_t>(fonction("param_modem"));
  if (!modem) return 1;
  if (int rc = modem(p_["E_COM1"].c_str(), p_["E_COM2"].c_str(), p_["E_COM3"].c_str(), p_["E_COM4"].c_str(),
                     p_["E_COM5"].c_str(), p_["E_OKAPPEL"].c_str(), p_["E_NOKAPPEL"].c_str(),
                     n(p_, "E_TIMEOUTAPPEL"), libelle_);
      rc != 0) {
    echec_code(rc);
    return 1;
  }
  auto* pad = reinterpret_cast<ZQET5_param_pad_t>(fonction("param_pad"));
  if (!pad) return 1;
  if (int rc = pad(p_["E_SET1"].c_str(), p_["E_SET2"].c_str(), drapeau(p_["E_PADTRANS"]) ? 1 : 0, delai,
                   longueur_break, mode, libelle_);
      rc != 0) {
    echec_code(rc);
    return 1;
  }
  return 0;
}

int Session::ouvre() {
  libelle_[0] = '\0';
  const bool pesit = !f_.etebac5;
  if (prepare_trace() != 0) return -1;
  {
    std::string version, erreur;
    if (LIB_charge(BIBLIOTHEQUE, version, erreur) != 0) {
      fixe_erreur(f_.base + 1, erreur);
      return 1;
    }
  }
  if (int rc = appelle_param(); rc != 0) return rc;
  if (f_.etebac5) {
    auto* ouvre_lecteur = reinterpret_cast<ZQET5_ouvre_lecteur_t>(fonction("ouvre_lecteur"));
    if (!ouvre_lecteur) return 1;
    const std::string& code = p_["E_CODEPORT"];
    if (int rc = ouvre_lecteur(n(p_, "E_TYPELECT"), code.c_str(), code.empty() ? 0 : 1,
                               p_["E_PORTSERLECT"].c_str(), "", libelle_);
        rc != 0) {
      echec_code(rc);
      return 1;
    }
    lecteur_ = true;
  }
  const std::string& logon1 = pesit ? p_["E_LOGON1"] : p_["E_PRECONNECT"];
  const std::string& logon2 = pesit ? p_["E_LOGON2"] : VIDE;
  int rc = 0;
  if (p_["E_MODEPAD"].substr(0, 1) == "M") {
    auto* connecte = reinterpret_cast<ZQET5_connecte_t>(fonction("connecte"));
    if (!connecte) {
      ferme();
      return 1;
    }
    rc = connecte(p_["E_NUMTEL"].c_str(), p_["E_NUMEROX25"].c_str(), p_["E_DONNEESX25"].c_str(),
                  p_["E_NUI"].c_str(), logon1.c_str(), logon2.c_str(), p_["E_IDDEM"].c_str(),
                  p_["E_IDSER"].c_str(), p_["E_CTLACC"].c_str(), n(p_, "E_TAILMAX"), n(p_, "E_INTPOI"),
                  n(p_, "E_FENACQ"), n(p_, "E_UTICRC"), n(p_, "E_RESYN"), libelle_);
  } else {
    if (pesit) {
      const int t = prepare_tls(f_.collecteur ? evt_par_dest_id() : evt_par_emet_id());
      if (t != 0) return t;
      std::string erreur;
      if (auto* ssl = reinterpret_cast<ZQET5_setSSLCon_t>(LIB_fonction(BIBLIOTHEQUE, "setSSLCon", erreur)))
        ssl(param_ssl);
    }
    auto* connecte_ip = reinterpret_cast<ZQET5_connecte_ip_t>(fonction("connecte_ip"));
    if (!connecte_ip) {
      ferme();
      return 1;
    }
    rc = connecte_ip(p_["E_ADRESSEIP"].c_str(), n(p_, "E_PORTIP"), p_["E_CONNEXIONRAS"].c_str(),
                     p_["E_NOMUTILRAS"].c_str(), p_["E_MOTPASSERAS"].c_str(), p_["E_PROFILVPN"].c_str(),
                     p_["E_NOMUTILVPN"].c_str(), p_["E_MOTPASSEVPN"].c_str(), logon1.c_str(), logon2.c_str(),
                     p_["E_IDDEM"].c_str(), p_["E_IDSER"].c_str(), p_["E_CTLACC"].c_str(), n(p_, "E_TAILMAX"),
                     n(p_, "E_INTPOI"), n(p_, "E_FENACQ"), n(p_, "E_UTICRC"), n(p_, "E_RESYN"), libelle_);
  }
  if (rc != 0) {
    echec_code(rc);
    ferme();  // the reader alone: no session is open
    return 1;
  }
  connecte_ = true;
  return 0;
}

void Session::ferme() {
  char brouillon[ZQET5_TAILLE_LIBELLE] = {};
  std::string erreur;
  if (connecte_) {
    connecte_ = false;
    if (auto* f = reinterpret_cast<ZQET5_deconnecte_t>(LIB_fonction(BIBLIOTHEQUE, "deconnecte", erreur)))
      f(brouillon);
  }
  if (lecteur_) {
    lecteur_ = false;
    if (auto* f = reinterpret_cast<ZQET5_ferme_lecteur_t>(LIB_fonction(BIBLIOTHEQUE, "ferme_lecteur", erreur)))
      f(brouillon);
  }
}

}  // namespace ligne

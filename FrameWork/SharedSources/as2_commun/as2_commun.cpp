// Shared AS2 code: message building, connection helpers, answers and
// receipts, partners and certificates.
#include "as2_commun.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "chaines.h"
#include "config.h"
#include "disposition_mdn.h"
#include "fichier.h"
#include "horodate.h"
#include "rfc822.h"
#include "sql.h"
#include "service.h"
#include "tcp.h"
#include "trace.h"
#include "utilfic.h"
#include "vavivov.h"
#include "zqCryptoApi.h"

namespace {

constexpr const char* MODULE = "as2_commun";

int echec(int ligne, const char* cle) {
  log_erreur(MODULE, ligne, TexteLocal(cle), sql_DerniereErreur());
  return -1;
}

// A CryptoParams record released on every path.
struct Params {
  CryptoParams p{};
  Str* pretee = nullptr;
  ~Params() {
    if (pretee) *pretee = Str{};
    CryptoParamsClear(&p);
  }
  Params() = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;
  static void pose(Str& s, std::string_view v) {
    StrClear(&s);
    s = ToStrm(v.data(), static_cast<int>(v.size()));
  }
  // The bytes lent where they lie, for a field the library only reads
  // (the input of Sign and Encrypt): a body of 10 MB is not copied for it.
  // Taken back before the record is cleared.
  void prete(Str& s, std::string_view v) {
    if (pretee) *pretee = Str{};
    StrClear(&s);
    s.data = const_cast<char*>(v.data());
    s.len = static_cast<int>(v.size());
    pretee = &s;
  }
  std::string erreur() const {
    return p.ErrorText.data && p.ErrorText.len > 0 ? std::string(p.ErrorText.data, p.ErrorText.len) : "";
  }
  // The library's output, where it lies in the record.
  std::string_view sortie() const {
    return p.OutData.data && p.OutData.len > 0
               ? std::string_view(p.OutData.data, static_cast<std::size_t>(p.OutData.len))
               : std::string_view{};
  }
};

std::string coupe(std::string t, std::size_t n) {
  if (t.size() > n) t.resize(n);
  return t;
}

char majuscule(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string nettoie_marqueur(std::string_view m) {
  std::size_t a = 0, b = m.size();
  while (a < b && m[a] == ' ') ++a;
  while (b > a && m[b - 1] == ' ') --b;
  std::string r(m.substr(a, b - a));
  for (char& c : r) c = majuscule(c);
  return r;
}

// Scan of the marker from pos, case-insensitive. The index just after the
// marker, or npos.
std::size_t cherche_marqueur(std::string_view t, std::size_t pos, const std::string& m) {
  if (m.empty()) return pos;
  // Every start is tried: a marker may begin inside a partial match
  // ("AAB:" in "AAAB:").
  for (std::size_t i = pos; i + m.size() <= t.size(); ++i) {
    std::size_t k = 0;
    while (k < m.size() && majuscule(t[i + k]) == m[k]) ++k;
    if (k == m.size()) return i + k;
  }
  return std::string_view::npos;
}

// Case-insensitive search (with backtracking) of m in t from pos.
std::size_t cherche(std::string_view t, std::string_view m, std::size_t pos = 0) {
  if (m.empty() || t.size() < m.size()) return std::string_view::npos;
  for (std::size_t i = pos; i + m.size() <= t.size(); ++i) {
    std::size_t k = 0;
    while (k < m.size() && majuscule(t[i + k]) == majuscule(m[k])) ++k;
    if (k == m.size()) return i;
  }
  return std::string_view::npos;
}

int g_compteur_frontiere = 0;
int g_compteur_message = 0;

constexpr const char* JOURS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* MOIS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// RFC 3274 CompressedData, five indefinite-length constructions.
constexpr unsigned char PREFIXE_COMPRESSION[] = {
    0x30, 0x80, 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01,
    0x09, 0xA0, 0x80, 0x30, 0x80, 0x02, 0x01, 0x00, 0x30, 0x0D, 0x06, 0x0B, 0x2A, 0x86,
    0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x08, 0x30, 0x80, 0x06, 0x09, 0x2A,
    0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01, 0xA0, 0x80, 0x04};
static_assert(sizeof PREFIXE_COMPRESSION == 53);

constexpr const char* ENTETE_COMPRESSE =
    "Content-Type: application/pkcs7-mime; name=\"smime.p7m\"; smime-type=compressed-data";
constexpr const char* DISPOSITION_P7M = "\r\nContent-Disposition: attachment; filename=\"smime.p7m\"";
constexpr const char* ENCODAGE_BINAIRE = "\r\nContent-Transfer-Encoding: binary";

}  // namespace

// ---------------------------------------------------------------- partners

namespace {
int cherche_part_as2(int clt_id, const std::string& nom_as2, int* clt_trouve, int* par_id) {
  int r = 0;
  // Two partners at most: a name that the base's equality (its collation,
  // letter case aside) finds on two partners is ambiguous, never one of
  // them picked.
  if (sql_PrepaReq(SQL_SELECT, 1, 2, 0, "ADRESSE,VAL_PAR_ADR,PAR_DARU,PART", &r) != 0)
    return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(r, 4, "PAR_ID") != 0 || sql_ColSelect(r, 1, "CLT_ID") != 0) {
    sql_LibereReq(r);
    return echec(__LINE__, "Err_Sql_ColSelect");
  }
  if (sql_Jointure(r, 1, "ADR_ID", 2, "ADR_ID") != 0 || sql_Jointure(r, 2, "PNY_ID", 3, "PNY_ID") != 0 ||
      sql_Jointure(r, 1, "PAR_ID", 4, "PAR_ID") != 0 ||
      (clt_id > 0 && sql_WhereInt(r, 1, 1, "CLT_ID", clt_id) != 0) ||
      sql_WhereChaine(r, 2, 1, "VPA_VAL", nom_as2) != 0 || sql_WhereInt(r, 3, 1, "PNY_ROLE", 3) != 0 ||
      sql_WhereInt(r, 4, 1, "PAR_ETAT", 1) != 0) {
    sql_LibereReq(r);
    return echec(__LINE__, "Err_Sql_Where");
  }
  std::vector<std::pair<int, int>> trouves;  // partner, customer
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) break;
    if (rc != 0) return echec(__LINE__, "Err_AS2_Partenaire");
    int par = 0, clt = 0;
    if (sql_LitInt(r, 1, &par) != 0 || sql_LitInt(r, 2, &clt) != 0) {
      sql_LibereReq(r);
      return echec(__LINE__, "Err_Sql_Lecture");
    }
    trouves.emplace_back(par, clt);
  }
  if (trouves.empty()) return 1;
  if (trouves.size() > 1) {
    std::string nom = nom_as2;
    for (char& c : nom)
      if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = '?';
    log_erreur(MODULE, __LINE__, TexteLocal("Err_AS2_PartenaireAmbigu"),
               (nom + " (" + std::to_string(trouves[0].first) + ", " + std::to_string(trouves[1].first) + ")")
                   .c_str());
    return 2;
  }
  *par_id = trouves[0].first;
  if (clt_trouve) *clt_trouve = trouves[0].second;
  return 0;
}
}  // namespace

int recherche_part_as2(int clt_id, const std::string& nom_as2, int* par_id) {
  *par_id = 0;
  if (nom_as2.empty()) return 1;
  return cherche_part_as2(clt_id > 0 ? clt_id : -1, nom_as2, nullptr, par_id) ;
}

int recherche_part_as2_tous(const std::string& nom_as2, int* clt_id, int* par_id) {
  *par_id = 0;
  *clt_id = 0;
  if (nom_as2.empty()) return 1;
  return cherche_part_as2(0, nom_as2, clt_id, par_id);
}

int rep_certificats_as2(int clt_id, const std::string& rep_commun, std::string& rep) {
  rep.clear();
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "CLIENT", &r) != 0 || sql_ColSelect(r, 1, "CLT_NOM") != 0 ||
      sql_WhereInt(r, 1, 1, "CLT_ID", clt_id) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc != 0) return echec(__LINE__, "Err_Act_NoClient");
  std::string nom;
  const bool lu = sql_LitChaine(r, 1, nom) == 0;
  sql_LibereReq(r);
  // The name becomes one directory name: nothing that leaves the parent.
  if (!lu || !FIC_nom_simple(nom)) return echec(__LINE__, "Err_Act_Client");
  std::filesystem::path commun(rep_commun);
  rep = (commun.parent_path() / nom / "certificat").string();
  return 0;
}

namespace {
// 1 when the certificate file is outside its validity period, 0 when within
// it, -1 when it cannot be read.
int etat_certificat(const std::string& chemin) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(chemin.c_str(), "rb"), std::fclose);
  if (!f) return -1;
  X509* x = PEM_read_X509(f.get(), nullptr, nullptr, nullptr);
  if (!x) {
    std::rewind(f.get());
    x = d2i_X509_fp(f.get(), nullptr);
  }
  if (!x) return -1;
  const int etat = X509_cmp_current_time(X509_get0_notAfter(x)) <= 0 ||
                           X509_cmp_current_time(X509_get0_notBefore(x)) >= 0
                       ? 1
                       : 0;
  X509_free(x);
  return etat;
}

// Certificates of one partner with the usage, the longest valid first.
int certificat_du_partenaire(int clt_id, int par_id, int usage, const std::string& rep_banque,
                             CertificatAS2& c) {
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "CERTIFICAT", &r) != 0 || sql_ColSelect(r, 1, "CRT_ID") != 0 ||
      sql_ColSelect(r, 1, "CRT_ID_BANK") != 0 || sql_ColSelect(r, 1, "CRT_TYPE") != 0 ||
      sql_WhereInt(r, 1, 1, "CLT_ID", clt_id) != 0 || sql_WhereInt(r, 1, 1, "PAR_ID", par_id) != 0 ||
      sql_WhereInt(r, 1, 1, "KEY_CRT_ID", 0) != 0 || sql_Order(r, 1, "CRT_DATE_VALID_AU", 1) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  CertificatAS2 meilleur;
  bool trouve = false;
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) break;
    if (rc != 0) return echec(__LINE__, "Err_Sql_ExecReq");
    int id = 0, type = 0;
    std::string banque;
    if (sql_LitInt(r, 1, &id) != 0 || sql_LitChaine(r, 2, banque) != 0 || sql_LitInt(r, 3, &type) != 0) {
      sql_LibereReq(r);
      return echec(__LINE__, "Err_Sql_Lecture");
    }
    if ((type & usage) != usage || banque.empty() || banque.find('/') != std::string::npos ||
        banque.find("..") != std::string::npos)
      continue;
    CertificatAS2 x;
    x.crt_id = id;
    x.certificat = rep_banque + "/" + banque + ".cer";
    x.etat = etat_certificat(x.certificat);
    if (x.etat < 0) continue;
    // A valid one before an expired one.
    if (!trouve || (meilleur.etat > 0 && x.etat == 0)) {
      meilleur = x;
      trouve = true;
    }
  }
  if (!trouve) return 1;
  c = meilleur;
  return 0;
}
}  // namespace

int certificat_as2(int clt_id, int par_id, int usage, bool avec_cle, const std::string& rep_banque,
                   CertificatAS2& c) {
  c = CertificatAS2{};
  int courant = par_id;
  for (int profondeur = 0; courant > 0 && profondeur < 32; ++profondeur) {
    const int rc = certificat_du_partenaire(clt_id, courant, usage, rep_banque, c);
    if (rc < 0) return -1;
    if (rc == 0) break;
    // Its group, up the chain.
    int r = 0;
    if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "PART", &r) != 0 || sql_ColSelect(r, 1, "GRP_ID") != 0 ||
        sql_WhereInt(r, 1, 1, "PAR_ID", courant) != 0)
      return echec(__LINE__, "Err_Sql_Where");
    const int g = sql_ExecPrepa(r);
    if (g == 1) return echec(__LINE__, "Err_Sql_ExecReq");
    int grp = 0;
    if (g == 0) {
      sql_LitInt(r, 1, &grp);
      sql_LibereReq(r);
    }
    courant = grp != courant ? grp : 0;
  }
  if (c.crt_id == 0) return AS2_CERT_INTROUVABLE;
  if (!avec_cle) return 0;
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "CERTIFICAT", &r) != 0 || sql_ColSelect(r, 1, "CRT_ID_BANK") != 0 ||
      sql_ColSelect(r, 1, "CRT_PWD") != 0 || sql_WhereInt(r, 1, 1, "CLT_ID", clt_id) != 0 ||
      sql_WhereInt(r, 1, 1, "KEY_CRT_ID", c.crt_id) != 0)
    return echec(__LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc == 1) return echec(__LINE__, "Err_Sql_ExecReq");
  if (rc == 2) return AS2_CLE_INTROUVABLE;
  std::string banque;
  const bool lu = sql_LitChaine(r, 1, banque) == 0 && sql_LitChaine(r, 2, c.phrase) == 0;
  sql_LibereReq(r);
  if (!lu) return echec(__LINE__, "Err_Sql_Lecture");
  if (banque.empty() || banque.find('/') != std::string::npos || banque.find("..") != std::string::npos)
    return AS2_CLE_INTROUVABLE;
  c.cle = rep_banque + "/" + banque + ".key";
  return 0;
}

// ---------------------------------------------------------------- building

int AS2_message_id(std::string& out, int num_proc, const std::string& domaine) {
  const std::string h = TPS_horodate();
  // A random part: the stamp, the process and its counter repeat when the
  // process starts again within the same second.
  unsigned char alea[8] = {};
  if (RAND_bytes(alea, sizeof alea) != 1) {
    std::random_device r;
    for (unsigned char& c : alea) c = static_cast<unsigned char>(r());
  }
  char hasard[2 * sizeof alea + 1];
  for (std::size_t i = 0; i < sizeof alea; ++i) std::snprintf(hasard + 2 * i, 3, "%02x", alea[i]);
  char b[512];
  std::snprintf(b, sizeof b, "<%-4.4s-%-2.2s-%-2.2s_%-2.2s-%-2.2s-%-2.2s-proc_%d-%04d-%s@", h.c_str(), h.c_str() + 4,
                h.c_str() + 6, h.c_str() + 8, h.c_str() + 10, h.c_str() + 12, num_proc, g_compteur_message, hasard);
  g_compteur_message = (g_compteur_message + 1) % 10000;
  out = std::string(b) + domaine + ">";
  return 0;
}

void AS2_date_http(std::string& out) {
  const std::time_t t = static_cast<std::time_t>(TPS_maintenant());
  struct tm u {};
  gmtime_r(&t, &u);
  char b[64];
  const int js = DATE_jour_semaine(u.tm_mday, u.tm_mon + 1, u.tm_year + 1900);
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d", JOURS[(js + 6) % 7], u.tm_mday,
                MOIS[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
  out = b;
}

std::string AS2_identifiant_frontiere() {
  char b[64];
  std::snprintf(b, sizeof b, "123_%s.%04d", TPS_horodate().c_str(), g_compteur_frontiere);
  g_compteur_frontiere = (g_compteur_frontiere + 1) % 10000;
  return b;
}

void AS2_fixe_compteur_frontiere(int valeur) { g_compteur_frontiere = valeur % 10000; }

int AS2_entete_http(std::string& out, EnteteAS2& e) {
  if (e.chemin.empty()) e.chemin = "/";
  if (e.adresse_mdn.empty()) e.adresse_mdn = e.from;
  std::string date;
  AS2_date_http(date);
  out = "POST " + e.chemin + " HTTP/1.1\r\n";
  out += "Host: " + e.hote + "\r\n";
  out += "User-Agent: " + e.agent + "\r\n";
  out += "Date: " + date + " GMT\r\n";
  out += "AS2-From: " + e.from + "\r\n";
  out += "AS2-To: " + e.to + "\r\n";
  out += "AS2-Version: " + e.version + "\r\n";
  // HTTP folds no header: the encoded words stay on the subject's line.
  const bool encode = !RFC822_sans_controle(e.sujet) || RFC822_forme_mot_encode(e.sujet);
  out += "Subject: " + (encode ? RFC822_mots_encodes(e.sujet, " ", 9) : e.sujet) + "\r\n";
  out += "Content-length: " + std::to_string(e.longueur) + "\r\n";
  if (e.mdn == 'O') {
    if (e.asynchrone) out += "Receipt-delivery-option: " + e.adresse_mdn + "\r\n";
    out += "Disposition-notification-to: " + e.adresse_mdn + "\r\n";
    if (e.mdn_signe == 'O')
      out += "Disposition-notification-options: signed-receipt-protocol=optional, pkcs7-signature; "
             "signed-receipt-micalg=optional,sha1\r\n";
  }
  out += "Message-Id: " + e.message_id + "\r\n";
  out += "Mime-Version: " + e.version_mime;
  out += e.content_type + e.disposition + e.encodage;
  out += "\r\nConnection: Close\r\n\r\n";
  return 0;
}

bool AS2_disposition(const std::string& valeur, std::string& ecrite) {
  ecrite.clear();
  if (RFC822_sans_controle(valeur) && !RFC822_forme_mot_encode(valeur)) {
    ecrite = valeur;
    return true;
  }
  const std::size_t n = valeur.size();
  std::size_t i = 0;
  auto blancs = [&] {
    while (i < n && (valeur[i] == ' ' || valeur[i] == '\t')) ++i;
  };
  auto mot = [&] {
    const std::size_t d = i;
    while (i < n && valeur[i] != ';' && valeur[i] != '=' && valeur[i] != ' ' && valeur[i] != '\t') ++i;
    return valeur.substr(d, i - d);
  };
  blancs();
  std::string r = mot();
  if (!RFC822_jeton(r.c_str())) return false;
  for (blancs(); i < n; blancs()) {
    if (valeur[i++] != ';') return false;
    blancs();
    if (i == n) break;
    const std::string nom = mot();
    blancs();
    if (!RFC822_jeton(nom.c_str()) || i == n || valeur[i++] != '=') return false;
    blancs();
    std::string v;
    if (i < n && valeur[i] == '"') {
      bool ferme = false;
      for (++i; i < n && !ferme;) {
        const char c = valeur[i++];
        if (c == '\\' && i < n) v += valeur[i++];
        else if (c == '"') ferme = true;
        else v += c;
      }
      if (!ferme) return false;
    } else {
      const std::size_t d = i;
      while (i < n && valeur[i] != ';') ++i;
      v = valeur.substr(d, i - d);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    }
    RFC822_ecrit_parametre(r, nom.c_str(), v.c_str());
  }
  // A long RFC 2231 value is written in segments on folded lines: a request
  // head folds none.
  ecrite = STR_remplace(r, ";\r\n ", "; ");
  return true;
}

namespace {
// Crypto library digest of a micalg value (RFC 5751 names, and the bare
// ones some partners write); 0: the library's default.
int digest_micalg(std::string m) {
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m == "sha1" || m == "sha-1") return 256;
  if (m == "sha256" || m == "sha-256") return 512;
  return 0;
}
}  // namespace

// SHA-1 in base64, in one pass over the bytes where they lie (a body of
// 100 MB is neither copied nor buffered for it).
int AS2_calcule_mic(std::string_view donnees, std::string& mic, std::string& erreur) {
  mic.clear();
  erreur.clear();
  if (donnees.empty()) {
    erreur = "Pas de donn\xe9""es \xe0 r\xe9""duire";
    return -1;
  }
  unsigned char empreinte[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(donnees.data(), donnees.size(), empreinte, &n, EVP_sha1(), nullptr) != 1) {
    erreur = "SHA-1";
    return -1;
  }
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int l = EVP_EncodeBlock(b64, empreinte, static_cast<int>(n));
  mic = coupe(std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(l)), AS2_TAILLE_MIC);
  return 0;
}

std::string AS2_longueur_der(std::size_t n) {
  std::string r;
  if (n < 128) {
    r += static_cast<char>(n);
    return r;
  }
  const int octets = n < 256 ? 1 : n < 65536 ? 2 : n < 16777216 ? 3 : 4;
  r += static_cast<char>(0x80 + octets);
  for (int i = octets - 1; i >= 0; --i) r += static_cast<char>((n >> (8 * i)) & 0xFF);
  return r;
}

int AS2_compresse(std::string_view donnees, std::string& sortie) {
  sortie.clear();
  std::string z(AS2_TAILLE_MAX_ENTITE, '\0');
  unsigned long n = z.size();
  const int rc = compresszlib(reinterpret_cast<const unsigned char*>(donnees.data()), donnees.size(),
                              reinterpret_cast<unsigned char*>(z.data()), &n);
  if (rc < 0 || rc > 1) return rc < 0 ? rc : 1;
  z.resize(n);
  sortie.assign(reinterpret_cast<const char*>(PREFIXE_COMPRESSION), sizeof PREFIXE_COMPRESSION);
  sortie += AS2_longueur_der(n);
  sortie += z;
  sortie.append(10, '\0');
  return 0;
}

namespace {

// The multipart/signed body of a content (its head, then its bytes), built
// in one buffer: the content is written once, where it lies in the body,
// and its MIC and signature are taken there (neither copies it). 0, 3
// (signature, with libelle) or 6 (MIC, with erreur).
int corps_signe(std::string_view tete, std::string_view octets, std::string& corps, std::string& identifiant,
                const std::string& micalg, std::string& mic, std::string& erreur, std::string& libelle,
                const SecuriteAS2& s) {
  // The first delimiter line is written once the signature is made (a
  // failed one takes no identifier): room of its usual length, "------=_Part_"
  // and "123_" with 14 digits, a dot and 4 digits, then CR LF.
  constexpr std::size_t PLACE = 13 + 23 + 2;
  // The part headers, the DER signature (one certificate) and the closing line.
  constexpr std::size_t SUITE = 16384;
  corps.clear();
  corps.reserve(PLACE + tete.size() + octets.size() + SUITE);
  corps.assign(PLACE, '-');
  corps.append(tete);
  corps.append(octets);
  const std::string_view contenu(corps.data() + PLACE, tete.size() + octets.size());
  if (AS2_calcule_mic(contenu, mic, erreur) != 0) return 6;
  Params cp;
  cp.prete(cp.p.InData, contenu);
  cp.p.DataStructure = 1;
  cp.p.Flags = 0x40;
  // The signature's digest is the one the micalg parameter names.
  cp.p.DigestType = digest_micalg(micalg);
  Params::pose(cp.p.CertificatePath, s.certificat);
  Params::pose(cp.p.PrivateKeyPath, s.cle);
  if (!s.phrase.empty()) Params::pose(cp.p.KeyPassword, s.phrase);
  if (Sign(&cp.p) != 1) {
    libelle = coupe(std::string(TexteLocal("Msg_AS2_Signature")) + cp.erreur(), AS2_TAILLE_LIBELLE);
    return 3;
  }
  identifiant = AS2_identifiant_frontiere();
  // At its usual length the line just overwrites the room (another length
  // moves the bytes: slower, same result).
  corps.replace(0, PLACE, "------=_Part_" + identifiant + "\r\n");
  corps += "\r\n------=_Part_" + identifiant +
           "\r\nContent-Type: application/pkcs7-signature; name=smime.p7s; smime-type=signed_data"
           "\r\nContent-Transfer-Encoding: binary"
           "\r\nContent-Disposition: attachment; filename=\"smime.p7s\""
           "\r\nContent-Description: S/MIME Cryptographic Signature\r\n\r\n";
  corps.append(cp.sortie());
  corps += "\r\n------=_Part_" + identifiant + "--\r\n";
  return 0;
}

// A flag is yes only when it says 'O': an empty (NULL) or unknown one asks
// for nothing, so a file with none of the three goes out as it is.
bool sans_securite(char compresse, char signe, char crypte) {
  return compresse != 'O' && signe != 'O' && crypte != 'O';
}

// With tel_quel, an unsecured binary body is left where it lies (corps is
// not written): the caller sends the bytes themselves.
int traite_corps(std::string_view fichier, std::string& corps, bool tel_quel, char compresse, char signe,
                 char crypte, const std::string& micalg, std::string& mic, std::string& content_type,
                 std::string& encodage, std::string& disposition, std::string& libelle, const SecuriteAS2& s) {
  TRACE_ligne("ENTREE", "AS2_traite_fichier()");
  TRACE_indente();
  struct Sortie {
    ~Sortie() {
      TRACE_desindente();
      TRACE_ligne("SORTIE", "AS2_traite_fichier()");
    }
  } sortie_trace;
  libelle.clear();
  std::string erreur;
  if (!disposition.empty()) disposition = "\r\nContent-Disposition: " + disposition;
  auto echec_mic = [&]() {
    libelle = coupe(std::string(TexteLocal("Msg_AS2_MIC")) + erreur, AS2_TAILLE_LIBELLE);
    return 6;
  };

  if (sans_securite(compresse, signe, crypte)) {
    std::string_view octets = corps;
    if (encodage == "binary" && tel_quel) {
      octets = fichier;
    } else if (encodage == "binary") {
      if (fichier.data() != corps.data() || fichier.size() != corps.size()) corps.assign(fichier.data(), fichier.size());
      octets = corps;
    }
    if (AS2_calcule_mic(octets, mic, erreur) != 0) return echec_mic();
    content_type = "\r\nContent-Type: " + content_type;
    encodage = ENCODAGE_BINAIRE;
    return 0;
  }

  // The MIME entity: its header, then the bytes as they are.
  const std::string entete_entite =
      "Content-Type: " + content_type + disposition + "\r\nContent-Transfer-Encoding: " + encodage + "\r\n\r\n";
  if (entete_entite.size() + fichier.size() > AS2_TAILLE_MAX_ENTITE) {
    libelle = coupe(TexteLocal("Err_AS2_TropGrand"), AS2_TAILLE_LIBELLE);
    return 14;
  }
  // Signed without compression, the entity is written once, in the signed
  // body itself, and its MIC is taken there.
  if (compresse == 'O' || signe != 'O') {
    corps.clear();
    corps.reserve(entete_entite.size() + fichier.size());
    corps = entete_entite;
    corps.append(fichier.data(), fichier.size());
    if (AS2_calcule_mic(corps, mic, erreur) != 0) return echec_mic();
  }

  if (compresse == 'O') {
    std::string z;
    const int rc = AS2_compresse(corps, z);
    if (rc != 0) {
      libelle = coupe(std::string(TexteLocal("Err_AS2_Compression")) + ", ZLibError " + std::to_string(rc),
                      AS2_TAILLE_LIBELLE);
      TRACE_texte("compresszlib() ", libelle.c_str());
      return 12;
    }
    corps = std::move(z);
    content_type = std::string("\r\n") + ENTETE_COMPRESSE;
    encodage = ENCODAGE_BINAIRE;
    disposition = DISPOSITION_P7M;
  }

  std::string identifiant;
  if (signe == 'O') {
    std::string signe_corps;
    const int rc = compresse == 'O'
                       ? corps_signe(std::string(ENTETE_COMPRESSE) + "\r\n\r\n", corps, signe_corps, identifiant,
                                     micalg, mic, erreur, libelle, s)
                       : corps_signe(entete_entite, fichier, signe_corps, identifiant, micalg, mic, erreur, libelle, s);
    if (rc == 6) return echec_mic();
    if (rc != 0) return rc;
    corps = std::move(signe_corps);
    content_type = "\r\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=" +
                   micalg + "; boundary=\"----=_Part_" + identifiant + "\"";
    encodage = ENCODAGE_BINAIRE;
    disposition = DISPOSITION_P7M;
  }

  if (crypte == 'O') {
    // The content's own header goes in front of the body, in its spare room
    // when it has some.
    if (signe == 'O')
      corps.insert(0, "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=" + micalg +
                          "; boundary=\"----=_Part_" + identifiant + "\"\r\n\r\n");
    else if (compresse == 'O')
      corps.insert(0, std::string(ENTETE_COMPRESSE) + "\r\n\r\n");
    Params cp;
    cp.prete(cp.p.InData, corps);
    cp.p.DataStructure = 1;
    Params::pose(cp.p.CertificatePath, s.certificat_partenaire);
    if (Encrypt(&cp.p) != 1) {
      libelle = coupe(std::string(TexteLocal("Msg_AS2_Cryptage")) + cp.erreur(), AS2_TAILLE_LIBELLE);
      return 4;
    }
    // The lent body is no longer read: the enveloped data takes its place.
    corps.assign(cp.sortie());
    content_type = "\r\nContent-Type: application/pkcs7-mime; name=\"smime.p7m\"; smime-type=enveloped-data";
    encodage = ENCODAGE_BINAIRE;
    disposition = DISPOSITION_P7M;
  }
  return 0;
}

}  // namespace

int AS2_traite_fichier(std::string_view fichier, std::string& corps, char compresse, char signe,
                       char crypte, const std::string& micalg, std::string& mic,
                       std::string& content_type, std::string& encodage, std::string& disposition,
                       std::string& libelle, const SecuriteAS2& s) {
  return traite_corps(fichier, corps, false, compresse, signe, crypte, micalg, mic, content_type, encodage,
                      disposition, libelle, s);
}

int AS2_traite_vue(std::string_view fichier, std::string& corps, std::string_view& envoi, char compresse,
                   char signe, char crypte, const std::string& micalg, std::string& mic,
                   std::string& content_type, std::string& encodage, std::string& disposition,
                   std::string& libelle, const SecuriteAS2& s) {
  corps.clear();
  envoi = {};
  const bool tel_quel = sans_securite(compresse, signe, crypte) && encodage == "binary";
  const int rc = traite_corps(fichier, corps, true, compresse, signe, crypte, micalg, mic, content_type, encodage,
                              disposition, libelle, s);
  if (rc == 0) envoi = tel_quel ? fichier : std::string_view(corps);
  return rc;
}

// ---------------------------------------------------------------- connection

int AS2_separe_adresse(const std::string& texte, std::string& hote, std::string& port) {
  const auto p = texte.find(':');
  if (p == std::string::npos) return 2;
  hote = texte.substr(0, p);
  port = texte.substr(p + 1, 5);
  return 0;
}

int AS2_connecte(int* socket, const std::string& hote, const std::string& port) {
  *socket = TCP_ouvre();
  if (*socket < 0) return -1;
  char* fin = nullptr;
  const long n = std::strtol(port.c_str(), &fin, 10);
  if (port.empty() || *fin != '\0' || n <= 0 || n > 65535) return -1;
  return TCP_appelle(*socket, hote.c_str(), static_cast<int>(n)) == 0 ? 0 : -1;
}

int AS2_emet(int socket, std::string_view octets) {
  // The TCP layer takes an int length: large bodies go in pieces.
  std::size_t fait = 0;
  while (fait < octets.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(octets.size() - fait, 1 << 20));
    if (TCP_ecrire(socket, octets.data() + fait, n) != 0) return -1;
    fait += n;
  }
  return 0;
}

int AS2_deconnecte(int socket) { return TCP_ferme(socket) == 0 ? 0 : -1; }

int AS2_recup_mdn(int socket, std::string& reponse, int taille, int delai, int mode) {
  // Waits of at most 0.1 s each, as many as delai; a closed partner ends
  // the read at once (the answer is whole: the request asked to close).
  // A tolerant read (mode 2) takes a close as the end; the other modes
  // stop as TCP_lire does. A stop of the program ends the wait, and so does
  // the answer's deadline (twice its silence) while bytes still trickle in:
  // an answer cut so is not whole.
  using horloge = std::chrono::steady_clock;
  const auto limite = horloge::now() + std::chrono::milliseconds(200LL * std::max(delai, 0));
  reponse.assign(static_cast<std::size_t>(taille), '\0');
  int recu = 0, attentes = 0;
  bool echec = false, coupee = false;
  while (recu < taille && attentes < delai) {
    if (arret_signale() != 0) {
      coupee = true;
      break;
    }
    int n = taille - recu;
    const int rc = TCP_lire(socket, reponse.data() + recu, &n, 1, TCP_LIRE_IMMEDIAT);
    if (n > 0) recu += n;
    if (rc != 0) {
      echec = mode != TCP_LIRE_TOLERANT || std::strcmp(TCP_erreur(), "Err_Tcp_Ferme") != 0;
      break;
    }
    if (n <= 0) ++attentes;
    if (mode == TCP_LIRE_IMMEDIAT && recu > 0) break;
    if (n > 0 && recu < taille && horloge::now() >= limite) {
      coupee = true;
      break;
    }
  }
  reponse.resize(static_cast<std::size_t>(recu));
  TRACE_bloc("Message de retour serveur :\r", reponse.data(), static_cast<int>(reponse.size()));
  if (coupee || (echec && recu == 0)) return -1;
  return 0;
}

// ---------------------------------------------------------------- answers

int AS2_premiere_ligne(std::string_view texte, std::string& ligne, std::size_t* avance) {
  const auto cr = texte.find('\r');
  const std::size_t n = std::min<std::size_t>(cr == std::string_view::npos ? texte.size() : cr, 1024);
  ligne.assign(texte.substr(0, n));
  if (cr == std::string_view::npos) {
    *avance = n;
    return 1;
  }
  *avance = cr + 2;
  return 0;
}

int AS2_traite_retour(std::string_view reponse, std::string& statut, std::string& raison) {
  statut.clear();
  raison.clear();
  if (reponse.size() < 2) {
    raison = TexteLocal("Err_AS2_MDN");
    return 8;
  }
  std::string ligne;
  std::size_t avance = 0;
  AS2_premiere_ligne(reponse, ligne, &avance);
  std::string protocole;
  int mot = 0;
  std::size_t i = 0;
  while (i < ligne.size()) {
    while (i < ligne.size() && ligne[i] == ' ') ++i;
    if (i >= ligne.size()) break;
    const std::size_t d = i;
    while (i < ligne.size() && ligne[i] != ' ') ++i;
    const std::string m = ligne.substr(d, i - d);
    if (mot == 0) protocole = m.substr(0, 4);
    else if (mot == 1) statut = m.substr(0, 3);
    else raison += " " + m;
    ++mot;
  }
  if (protocole != "HTTP") {
    statut = "000";
    raison = "Protocol de r\xe9ponse inconnu";
    return 0;
  }
  if (raison.size() <= 1) raison = "Texte de r\xe9ponse vide";
  const int code = std::atoi(statut.c_str());
  return code == 0 || code > 202 ? -1 : 0;
}

int AS2_extrait_valeur(std::string_view texte, std::string_view debut, std::string_view fin,
                       std::string& valeur, std::size_t* position) {
  valeur.clear();
  *position = 0;
  const std::string d = nettoie_marqueur(debut), f = nettoie_marqueur(fin);
  const std::size_t a = cherche_marqueur(texte, 0, d);
  if (a == std::string_view::npos) return 7;
  const std::size_t b = cherche_marqueur(texte, a, f);
  if (b == std::string_view::npos) return 7;
  std::size_t x = a, y = b - f.size();
  while (x < y && texte[x] == ' ') ++x;
  while (y > x && texte[y - 1] == ' ') --y;
  valeur.assign(texte.substr(x, y - x));
  *position = b;
  return 0;
}

namespace {
std::string valeur(std::string_view t, std::string_view d, std::string_view f) {
  std::string v;
  std::size_t p = 0;
  AS2_extrait_valeur(t, d, f, v, &p);
  return v;
}

// The value of the header field nom (that name exactly, letter case aside)
// in the header block of t, up to its first empty line: continuation lines
// joined, blanks around dropped. False when the block has no such field.
bool champ_entete(std::string_view t, std::string_view nom, std::string& v) {
  const std::size_t fin = t.find("\r\n\r\n");
  const std::string_view bloc = t.substr(0, fin == std::string_view::npos ? t.size() : fin + 2);
  for (std::size_t l = 0; l < bloc.size();) {
    std::size_t e = bloc.find("\r\n", l);
    if (e == std::string_view::npos) e = bloc.size();
    const std::string_view ligne = bloc.substr(l, e - l);
    l = e + 2;
    if (ligne.size() <= nom.size() || ligne[nom.size()] != ':' || cherche(ligne.substr(0, nom.size()), nom) != 0)
      continue;
    std::string brut(ligne.substr(nom.size() + 1));
    while (l < bloc.size() && (bloc[l] == ' ' || bloc[l] == '\t')) {
      e = bloc.find("\r\n", l);
      if (e == std::string_view::npos) e = bloc.size();
      brut += bloc.substr(l, e - l);
      l = e + 2;
    }
    const std::size_t a = brut.find_first_not_of(" \t");
    v = a == std::string::npos ? "" : brut.substr(a, brut.find_last_not_of(" \t") - a + 1);
    return true;
  }
  return false;
}

// The disposition of a receipt: the Disposition field of its
// message/disposition-notification part, whose fields run from the empty
// line that ends the part's header to the next delimiter line.
DispositionMdn disposition_recu(std::string_view t) {
  std::size_t p = cherche(t, "message/disposition-notification");
  if (p == std::string_view::npos) return {};
  for (;;) {
    p = t.find('\n', p);
    if (p == std::string_view::npos) return {};
    ++p;
    if (t.substr(p, 1) == "\n") {
      ++p;
      break;
    }
    if (t.substr(p, 2) == "\r\n") {
      p += 2;
      break;
    }
  }
  std::size_t fin = p;
  while (fin < t.size() && t.substr(fin, 2) != "--") {
    fin = t.find('\n', fin);
    fin = fin == std::string_view::npos ? t.size() : fin + 1;
  }
  return MDN_lit_disposition(t.substr(p, fin - p));
}

int refuse(RecuAS2& recu, const char* cle, int code) {
  recu.libelle = TexteLocal(cle);
  return code;
}

// Checks the detached signature of a multipart/signed receipt; couvert
// gets the part it covers.
int verifie_signature(std::string_view t, const std::string& frontiere, RecuAS2& recu,
                      const std::string& certificat, std::string_view& couvert) {
  const std::string delim = "--" + frontiere;
  // The signed part: after the first delimiter line.
  std::size_t a = cherche(t, delim + "\r\n");
  if (a == std::string_view::npos) return refuse(recu, "Err_AS2_Boundary", 9);
  a += delim.size() + 2;
  // The delimiter of the signature part, its headers and its bytes. Each
  // byte of the answer is looked at a bounded number of times: a header
  // block runs to its empty line only when no delimiter line comes first,
  // and that empty line is found once for all the parts before it.
  const std::string ligne = "\r\n" + delim + "\r\n";
  std::size_t fin_signe = std::string_view::npos;
  std::size_t fin_entetes = 0;
  for (std::size_t s = cherche(t, ligne, a); s != std::string_view::npos;) {
    const std::size_t h = s + ligne.size();
    if (fin_entetes < h) fin_entetes = t.find("\r\n\r\n", h);
    if (fin_entetes == std::string_view::npos) break;
    const std::size_t suivant = cherche(t, ligne, h);
    if (suivant == std::string_view::npos || suivant >= fin_entetes) {
      const std::string_view entetes = t.substr(h, fin_entetes - h);
      if (cherche(entetes, "application/pkcs7-signature") != std::string_view::npos ||
          cherche(entetes, "application/x-pkcs7-signature") != std::string_view::npos) {
        fin_signe = s;
        break;
      }
    }
    s = suivant;
  }
  if (fin_signe == std::string_view::npos) return refuse(recu, "Err_AS2_ContentType", 10);
  const std::size_t h = fin_signe + 2 + delim.size() + 2;
  const std::size_t vide = t.find("\r\n\r\n", h);
  const std::string_view entetes = t.substr(h, vide - h);
  const std::size_t debut_sig = vide + 4;
  std::size_t fin_sig = cherche(t, "\r\n" + delim + "--", debut_sig);
  if (fin_sig == std::string_view::npos) fin_sig = t.size();
  std::string signature(t.substr(debut_sig, fin_sig - debut_sig));
  std::string encodage = valeur(std::string(entetes) + "\r\n", "Content-Transfer-Encoding:", "\r");
  for (char& c : encodage) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (encodage == "base64") {
    std::string der;
    if (!AS2_debase64(signature, der)) {
      recu.libelle = std::string(TexteLocal("Err_AS2_VerifSignature")) + "base64";
      return 2;
    }
    signature = std::move(der);
  }
  TRACE_bloc("signature", signature.data(), static_cast<int>(signature.size()));
  // Some writers sign their part without the line end that precedes the
  // next delimiter: that form is tried when the first one fails.
  std::string_view signe = t.substr(a, fin_signe - a);
  std::string erreur;
  for (int essai = 0; essai < 2; ++essai) {
    if (essai == 1) {
      if (signe.size() < 2 || signe.substr(signe.size() - 2) != "\r\n") break;
      signe.remove_suffix(2);
    }
    Params cp;
    Params::pose(cp.p.DetachedData, signe);
    Params::pose(cp.p.InData, signature);
    Params::pose(cp.p.CertificatePath, certificat);
    cp.p.DataStructure = 1;
    TRACE_valeur("cp.Structure = ", cp.p.DataStructure);
    TRACE_texte("cp.InPath : ", certificat.c_str());
    if (SignVerify(&cp.p) == 1) {
      couvert = signe;
      return 0;
    }
    if (essai == 0) erreur = cp.erreur();
  }
  recu.libelle = coupe(std::string(TexteLocal("Err_AS2_VerifSignature")) + erreur, 1024);
  return 2;
}
}  // namespace

int AS2_traite_mdn(std::string_view t, RecuAS2& recu, const std::string& certificat_partenaire) {
  TRACE_ligne("ENTREE", "AS2_traite_mdn()");
  TRACE_indente();
  struct Sortie {
    ~Sortie() {
      TRACE_desindente();
      TRACE_ligne("SORTIE", "AS2_traite_mdn()");
    }
  } sortie_trace;
  recu = RecuAS2{};
  if (t.size() < 2) return refuse(recu, "Err_AS2_MDN", 8);
  std::size_t p = 0;
  DispositionMdn disposition = disposition_recu(t);
  if (disposition.issue == IssueMdn::illisible) return refuse(recu, "Err_AS2_Etat", 9);
  recu.etat = disposition.texte;
  recu.from = valeur(t, "AS2-From: ", "\r");
  if (recu.from.empty()) recu.from = valeur(t, "From: ", "\r");
  if (recu.from.empty()) return refuse(recu, "Err_AS2_Emetteur", 9);
  recu.to = valeur(t, "AS2-To: ", "\r");
  if (recu.to.empty()) recu.to = valeur(t, "To: ", "\r");
  if (recu.to.empty()) return refuse(recu, "Err_AS2_Destinataire", 9);
  const std::string frontiere = valeur(t, "boundary=\"", "\"");
  if (frontiere.empty()) return refuse(recu, "Err_AS2_Boundary", 9);
  if (frontiere.size() > 70) return refuse(recu, "Err_AS2_Boundary", 9);
  recu.sous_type = valeur(t, "Content-Type: multipart/", ";");
  for (char& c : recu.sous_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The receipt's fields: of a signed receipt, only where its signature
  // covers them (lines put before it, in the answer's header or the
  // preamble, are anybody's).
  std::string_view champs = t;
  if (recu.sous_type == "signed") {
    const int rc = verifie_signature(t, frontiere, recu, certificat_partenaire, champs);
    if (rc != 0) return rc;
    disposition = disposition_recu(champs);
    recu.etat = disposition.texte;
    if (disposition.issue == IssueMdn::illisible) return refuse(recu, "Err_AS2_Etat", 9);
  } else if (recu.sous_type != "report") {
    return refuse(recu, "Err_AS2_ContentType", 10);
  }
  recu.commentaire = valeur(champs, "Content-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n", "----");
  if (recu.commentaire.size() < 2 && recu.sous_type == "report")
    recu.commentaire = valeur(t, "--" + frontiere, "--" + frontiere);
  recu.commentaire = coupe(recu.commentaire, 10240);
  if (AS2_extrait_valeur(champs, "Original-Message-ID: ", "\r", recu.original_message_id, &p) != 0)
    return refuse(recu, "Err_AS2_OriginalMessageID", 9);
  // The receipt's own identifier: its header field, never a line that
  // merely ends the same (Original-Message-ID) or one of its body.
  if (!champ_entete(t, "Message-ID", recu.message_id))
    return refuse(recu, "Err_AS2_MessageID", 9);
  recu.mic = coupe(valeur(champs, "Received-content-MIC: ", ","), AS2_TAILLE_MIC);
  for (char& c : recu.etat) c = majuscule(c);
  if (disposition.issue == IssueMdn::echec) return refuse(recu, "Err_AS2_Echange", 13);
  return 0;
}

int AS2_compare_mic(const std::string& emis, const std::string& recu) { return emis == recu ? 0 : -2; }

namespace {
// Message-ID without its angle brackets.
std::string sans_chevrons(std::string id) {
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return id;
}
// A message text with its "%s" given.
std::string avec(const char* cle, const std::string& valeur) {
  std::string t = TexteLocal(cle);
  const std::size_t p = t.find("%s");
  if (p != std::string::npos) t.replace(p, 2, valeur);
  return t;
}
}  // namespace

int AS2_controle_recu(const RecuAS2& recu, bool signe_demande, bool mic_exige, const std::string& id_envoye,
                      const std::string& mic_envoye, std::string& libelle) {
  libelle.clear();
  if (signe_demande && recu.sous_type != "signed") {
    libelle = TexteLocal("Err_AS2_MDNNonSigne");
    return 10;
  }
  if (sans_chevrons(recu.original_message_id) != sans_chevrons(id_envoye)) {
    libelle = avec("Err_AS2_MDNAutreMessage", recu.original_message_id);
    return 9;
  }
  if (mic_exige && recu.mic.empty()) {
    libelle = TexteLocal("Err_AS2_MICAbsent");
    return -2;
  }
  if (!recu.mic.empty() && AS2_compare_mic(mic_envoye, recu.mic) != 0) {
    libelle = avec("Err_AS2_MICDifferent", recu.mic);
    return -2;
  }
  return 0;
}

// ---------------------------------------------------------------- base64

std::string AS2_base64(std::string_view octets) {
  std::string r(4 * ((octets.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                                reinterpret_cast<const unsigned char*>(octets.data()),
                                static_cast<int>(octets.size()));
  r.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return r;
}

bool AS2_debase64(std::string_view texte, std::string& octets) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  octets.clear();
  unsigned int acc = 0;
  int bits = 0;
  for (char c : texte) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    if (c == '=') break;
    const auto v = ALPHABET.find(c);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      octets += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six bits left: a lone last character, the text was cut.
  return bits != 6;
}

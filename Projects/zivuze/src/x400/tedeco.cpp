// TEDECO sender and collector (see tedeco.h).
#include "tedeco.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "chaines.h"
#include "chrx400.h"
#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "p7_activites.h"
#include "p7_session.h"
#include "sql.h"
#include "stockage.h"
#include "tedeco_codage.h"
#include "travail.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "tedeco";

struct Nature {
  const char* lettre;
  const char* code;
  const char* nom;
};
constexpr Nature NATURES[] = {
    {"F", "FI", "FICHIER   "},
    {"E", "EF", "EDIFACT   "},
    {"A", "AC", "ACCUSE    "},
};

const Nature* nature_par_lettre(const std::string& l) {
  for (const Nature& n : NATURES)
    if (l == n.lettre) return &n;
  return nullptr;
}
const Nature* nature_par_code(const std::string& c) {
  for (const Nature& n : NATURES)
    if (c == n.code) return &n;
  return nullptr;
}
const Nature* nature_par_nom(const std::string& nom) {
  for (const Nature& n : NATURES)
    if (nom == n.nom) return &n;
  return nullptr;
}

// The text left-aligned in a field of `largeur`: blank-padded or cut.
std::string champ(const std::string& t, size_t largeur) {
  std::string r = t.substr(0, largeur);
  r.resize(largeur, ' ');
  return r;
}

std::string nombre(long long v, int largeur) {
  char t[32];
  std::snprintf(t, sizeof t, "%0*lld", largeur, v);
  return t;
}

long long valeur(const std::string& t) {
  long long v = 0;
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && v < 100000000000LL; ++i)
    v = v * 10 + (t[i] - '0');
  return v;
}

bool chiffres(const std::string& t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool blancs(const std::string& t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c == ' '; });
}

int echec(int ligne, const char* cle, int slot = -1) {
  log_erreur(MODULE, ligne, TexteLocal(cle), sql_DerniereErreur());
  if (slot >= 0) sql_LibereReq(slot);
  return -1;
}

std::string base_temporaire(const char* prefixe, int num_proc) {
  return fichier_travail_moteur(prefixe, num_proc, "");
}

long& taille_partie_max() {
  static long t = TED_TAILLE_PARTIE;
  return t;
}
long taille_partie() { return taille_partie_max(); }

void supprime_parties(const std::string& base) {
  for (int i = 1; i <= TED_NB_MAX_PARTIES; ++i) FIC_supprime(ted_nom_partie(base, i).c_str());
}

}  // namespace

// ---------------------------------------------------------------- headers

std::string ted_objet(const std::string& nature, const std::string& sstype, const std::string& format,
                      const std::string& lgenreg, const std::string& taille, const std::string& methode, int partie,
                      int nb_parties, const std::string& lot) {
  const Nature* n = nature_par_lettre(nature);
  const std::string fmt = nature == "E" ? "O" : format;
  std::string o;
  o += champ(n ? n->nom : "", 10);
  o += "TEDECO02";
  o += champ(nature == "A" ? "" : sstype, 3);
  o += "92A1   ";
  o += champ(fmt, 1);
  o += fmt == "O" ? std::string(6, ' ') : nombre(valeur(lgenreg), 6);
  o += nombre(valeur(taille), 10);
  o += champ(methode, 1);
  o += nombre(valeur(lot) % 1000000, 6);
  o += nombre(partie % 100, 2);
  o += nombre(nb_parties % 100, 2);
  o += "    ";
  return o;
}

std::string ted_reference(int partie, const std::string& mode, const std::string& nature,
                          const std::string& codappli, const std::string& refapp, const std::string& lot) {
  const Nature* n = nature_par_lettre(nature);
  const std::string chiffres_lot = nombre(valeur(lot) % 1000000, 6) + nombre(partie % 100, 2);
  char b26[8] = {};
  if (STR_base26(chiffres_lot.c_str(), 8, b26, 6) != 0) b26[0] = '\0';
  std::string r;
  r += champ(b26, 6);
  r += champ("A" + mode, 2);
  r += champ(n ? n->code : "", 2);
  r += champ(codappli, 3);
  r += champ(refapp, 16);
  r += "   ";
  return r;
}

int ted_verifie_entete(const std::string& objet_recu, const std::string& reference_recue, int* partie,
                       int* nb_parties) {
  const std::string o = champ(objet_recu, 60);
  const std::string r = champ(reference_recue, 32);
  *partie = 0;
  *nb_parties = 0;
  const Nature* n = nature_par_nom(o.substr(0, 10));
  if (!n) return TED_ERR_NATURE;
  const bool ar = std::string(n->lettre) == "A";
  if (o.substr(16, 2) != "02") return TED_ERR_VERSION;
  if (!chiffres(o.substr(21, 2))) return TED_ERR_ANNEE;
  const char format = o[28];
  if (std::string(n->lettre) == "F" ? (format != 'F' && format != 'V' && format != 'O') : format != 'O')
    return TED_ERR_FORMAT;
  const std::string lg = o.substr(29, 6);
  if (format == 'O' ? !blancs(lg) : !chiffres(lg)) return TED_ERR_LGENREG;
  if (!chiffres(o.substr(35, 10))) return TED_ERR_TAILLE;
  const char methode = o[45];
  if (ar ? methode != 'N' : (methode != 'T' && methode != 'Z' && methode != 'N')) return TED_ERR_METHODE;
  if (ar && o.substr(52, 2) != "01") return TED_ERR_PARTIE_AR;
  if (!chiffres(o.substr(54, 2))) return TED_ERR_NBPARTIES;
  if (ar && o.substr(54, 2) != "01") return TED_ERR_PARTIES;
  const char mode = r[7];
  if (r[6] != 'A' || (mode != 'O' && mode != 'E' && mode != 'A') || (ar && mode != 'A')) return TED_ERR_ACCUSE;
  const Nature* nr = nature_par_code(r.substr(8, 2));
  if (nr != n) return TED_ERR_NATURE;
  if (ar && !blancs(r.substr(10, 3))) return TED_ERR_APPLI_AR;
  *partie = chiffres(o.substr(52, 2)) ? static_cast<int>(valeur(o.substr(52, 2))) : -1;
  *nb_parties = static_cast<int>(valeur(o.substr(54, 2)));
  return 0;
}

int ted_verifie_parametres(const ParametresTedeco& p, std::string& erreur) {
  struct Controle {
    const std::string& v;
    const char* permis;
    int code;
  };
  const Controle controles[] = {
      {p.typdon, "FAE", 701}, {p.formatdon, "FVO", 702}, {p.typcomp, "TZN", 703}, {p.typacc, "OEA", 704}};
  for (const Controle& c : controles)
    if (c.v.size() != 1 || !std::strchr(c.permis, c.v[0])) {
      erreur = formate_texte(TexteLocal("Msg_Valeur"), {c.v});
      return c.code;
    }
  return 0;
}

namespace {

// Reads the counter of (customer, address): 0 found, 1 none, -1 failure
// (logged).
int lit_compteur(int client, const std::string& adresse, int verrou, int* ctd_id, int* lot) {
  int r = -1;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, verrou, "CPTTED", &r)) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(r, 1, "CTD_ID") || sql_ColSelect(r, 1, "CTD_IDLOT")) return echec(__LINE__, "Err_Sql_ColSelect", r);
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", client) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "CTD_ADRESSE", coupe(adresse, 255)))
    return echec(__LINE__, "Err_Sql_Where", r);
  const int rc = sql_ExecPrepa(r);
  if (rc == 2) return 1;
  if (rc != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Compteur"), sql_DerniereErreur());
    return -1;
  }
  if (sql_LitInt(r, 1, ctd_id) || sql_LitInt(r, 2, lot)) return echec(__LINE__, "Err_Sql_Lecture", r);
  sql_LibereReq(r);
  return 0;
}

// The condition " WHERE ..." on the counter of (customer, address), written
// by the request layer (the address quoted there); empty on failure
// (logged).
std::string condition_compteur(int client, const std::string& adresse) {
  int r = -1;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "CPTTED", &r)) {
    echec(__LINE__, "Err_Sql_PrepaUpdate");
    return {};
  }
  if (sql_ValInt(r, "CTD_IDLOT", 0) || sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", client) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "CTD_ADRESSE", coupe(adresse, 255)) || sql_TermineReq(r)) {
    echec(__LINE__, "Err_Sql_Where", r);
    return {};
  }
  const std::string texte = sql_TexteRequete(r);
  sql_LibereReq(r);
  const size_t where = texte.find(" WHERE ");
  if (where == std::string::npos) {
    echec(__LINE__, "Err_Sql_Where");
    return {};
  }
  return texte.substr(where);
}

// SQL Server and Oracle: the request layer writes no lock that would keep
// two engines from reading the same number there, so one UPDATE takes it
// on the transaction's connection (raw slot 11 runs there) and holds the
// row to the commit; the number is then read on that same connection.
int compteur_suivant_odbc(int client, const std::string& adresse, int* lot) {
  const std::string cle = condition_compteur(client, adresse);
  if (cle.empty()) return -1;
  auto erreur = [] {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Compteur"), sql_ErreurBase());
    return -1;
  };
  // A plain read tells whether the row is there: an UPDATE of a missing row
  // may lock its gap, and two engines creating the same counter would then
  // deadlock.
  int ctd_id = 0;
  const int lu = lit_compteur(client, adresse, SQL_VERROU_AUCUN, &ctd_id, lot);
  if (lu < 0) return -1;
  bool cree = lu == 1;
  for (int essai = 0; essai < 3; ++essai, cree = !cree) {
    if (cree) {
      // First use: the row is made with the number after this one; when
      // another engine made it meanwhile, its unique key refuses this one
      // and the UPDATE takes the number from that row.
      int u = -1;
      if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "CPTTED", &u)) return echec(__LINE__, "Err_Sql_PrepaInsert");
      if (sql_ValInt(u, "CLT_ID", client) || sql_ValChaine(u, "CTD_ADRESSE", coupe(adresse, 255)) ||
          sql_ValInt(u, "CTD_IDLOT", 2))
        return echec(__LINE__, "Err_Sql_Insert", u);
      if (sql_ExecPrepa(u) == 0) {
        *lot = 1;
        return 0;
      }
      // Only the unique key says another engine made it; a deadlock has
      // rolled the caller's whole transaction back, which must start again.
      if (!sql_CleEnDouble()) return erreur();
      continue;
    }
    if (sql_ExecReq(SQL_SLOT_BRUT_1, "UPDATE CPTTED SET CTD_IDLOT=CASE WHEN CTD_IDLOT<1 THEN 2"
                                     " WHEN CTD_IDLOT>=999999 THEN 1 ELSE CTD_IDLOT+1 END" + cle) != 0)
      return erreur();
    if (sql_NbLignesModifiees() < 1) continue;  // deleted meanwhile
    if (sql_ExecReq(SQL_SLOT_BRUT_1, "SELECT MAX(CTD_IDLOT) FROM CPTTED" + cle) != 0) return erreur();
    std::string texte;
    const int rc = sql_Suivant(SQL_SLOT_BRUT_1) == 0 ? sql_LitColonne(SQL_SLOT_BRUT_1, 1, texte) : -1;
    sql_FermeReq(SQL_SLOT_BRUT_1);
    if (rc != 0) return erreur();
    // The row holds the number after the one taken; after 999999 comes 1.
    const int suivant = std::atoi(texte.c_str());
    *lot = suivant == 1 ? 999999 : suivant - 1;
    return 0;
  }
  return erreur();
}

}  // namespace

int ted_compteur_suivant(int client, const std::string& adresse, int* lot) {
  if (sql_TypeBase() == SQL_BASE_MSSQL || sql_TypeBase() == SQL_BASE_ORACLE)
    return compteur_suivant_odbc(client, adresse, lot);
  int ctd_id = 0;
  // A plain read first: a locking read of a missing row locks its gap, and
  // two engines creating the same counter would then deadlock.
  int rc = lit_compteur(client, adresse, SQL_VERROU_AUCUN, &ctd_id, lot);
  if (rc < 0) return -1;
  if (rc == 1) {
    // First use: the row is made with the number after this one; when
    // another engine made it meanwhile, its unique key refuses this one,
    // which then takes the number from that row like any other.
    int u = -1;
    if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "CPTTED", &u)) return echec(__LINE__, "Err_Sql_PrepaInsert");
    if (sql_ValInt(u, "CLT_ID", client) || sql_ValChaine(u, "CTD_ADRESSE", coupe(adresse, 255)) ||
        sql_ValInt(u, "CTD_IDLOT", 2))
      return echec(__LINE__, "Err_Sql_Insert", u);
    if (sql_ExecPrepa(u) == 0) {
      *lot = 1;
      return 0;
    }
    // Only the unique key says another engine made it; a deadlock has
    // rolled the caller's whole transaction back, which must start again.
    if (!sql_CleEnDouble()) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Compteur"), sql_ErreurBase());
      return -1;
    }
  }
  // Exclusive: two engines holding a shared lock on the row would each wait
  // for the other to write it.
  rc = lit_compteur(client, adresse, SQL_VERROU_EXCLUSIF, &ctd_id, lot);
  if (rc == 1) log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_Compteur"), sql_DerniereErreur());
  if (rc != 0) return -1;
  if (*lot < 1) *lot = 1;
  int u = -1;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "CPTTED", &u)) return echec(__LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValInt(u, "CTD_IDLOT", *lot >= 999999 ? 1 : *lot + 1)) return echec(__LINE__, "Err_Sql_Update", u);
  if (sql_WhereInt(u, 1, SQL_OP_EGAL, "CTD_ID", ctd_id)) return echec(__LINE__, "Err_Sql_Where", u);
  if (sql_ExecPrepa(u) == 1) return echec(__LINE__, "Err_Sql_ExecReq");
  return 0;
}

// ---------------------------------------------------------------- sender

int ted_emet(int client, int fic_id, int num_proc, const std::string& adresse, const ParametresTedeco& p,
             EnvoiTedeco& envoi, std::string& erreur,
             const std::function<int(const std::string&, int)>& engage) {
  erreur.clear();
  envoi.suspendu = false;
  if (const int code = ted_verifie_parametres(p, erreur)) return code;

  const std::string base = base_temporaire("preted", num_proc);
  const std::string source = FIC_chemin("", "", base, "in");
  struct Nettoyage {
    const std::string& base;
    const std::string& source;
    ~Nettoyage() {
      FIC_supprime(source.c_str());
      supprime_parties(base);
    }
  } nettoyage{base, source};

  int64_t taille = 0;
  std::string message;
  if (extrait_fichier(client, fic_id, source.c_str(), 'E', &taille, message) != 0) return -1;
  if (!message.empty()) {
    erreur = message + " : " + source;
    return 98;
  }
  std::string taille_texte, parties_texte;
  const int code = ted_compacte(base, p.typcomp, p.formatdon, p.typdon, p.lgenreg, taille_partie(), taille_texte,
                                parties_texte);
  if (code != 0) {
    erreur = TexteLocal("Err_P7_CompactageTedeco");
    return code;
  }
  envoi.taille = taille_texte;
  envoi.nbseg = parties_texte;
  const int nb = static_cast<int>(valeur(parties_texte));
  if (envoi.soumises > 0) {
    // Going on under the batch number its first parts carry. Cut the same
    // way, the file has more parts than those: otherwise what the store took
    // is not this cut, and nothing more is sent (what left may be there).
    if (envoi.soumises >= nb) {
      erreur = TexteLocal("Err_P7_Emission");
      return P7_ECHEC;
    }
  } else {
    // The batch number, taken and committed before the first part leaves:
    // a part that left carries it, so it is never given again, even when
    // the engine dies before the end of the event.
    int lot = 0;
    if (ted_compteur_suivant(client, adresse, &lot) != 0) return -1;
    envoi.idlot = nombre(lot, 6);
  }
  for (int i = envoi.soumises + 1; i <= nb; ++i) {
    if (engage) {
      const int suite = engage(envoi.idlot, i);
      if (suite < 0) return -1;
      if (suite > 0) {
        envoi.suspendu = true;
        return 0;
      }
    }
    const std::string objet =
        ted_objet(p.typdon, p.sstypdon, p.formatdon, p.lgenreg, taille_texte, p.typcomp, i, nb, envoi.idlot);
    const std::string reference = ted_reference(i, p.typacc, p.typdon, p.codappli, p.refapp, envoi.idlot);
    const int r = ip_p7_emet_message(ted_nom_partie(base, i), adresse, p.priorite, p.importance, p.modebin, objet,
                                     reference, p.accrecep, p.avisrem, &envoi.idmts);
    if (r < 0) return r;
    if (r > 0) {
      erreur = TexteLocal("Err_P7_Emission");
      return r;
    }
    envoi.soumises = i;
  }
  return 0;
}

void ted_fixe_taille_partie(long octets) { taille_partie_max() = octets > 0 ? octets : TED_TAILLE_PARTIE; }

// ---------------------------------------------------------------- collector

namespace {

struct PartieRecue {
  int cx_id = 0;
  int fic_id = 0;
  std::string adresse, date, objet, reference;
};

// The acknowledgement file: batch, date, status and code, CR LF lines.
std::string texte_accuse(const std::string& lot, const std::string& horodate, int code) {
  const std::string h = horodate.size() >= 14 ? horodate : std::string(14, '0');
  char t[64];
  std::snprintf(t, sizeof t, "%-6.6s\r\n%-2.2s-%-2.2s-%-2.2s %-2.2s:%-2.2s\r\n", lot.c_str(), h.substr(6, 2).c_str(),
                h.substr(4, 2).c_str(), h.substr(2, 2).c_str(), h.substr(8, 2).c_str(), h.substr(10, 2).c_str());
  std::string s = t;
  if (code == 0)
    s += "O\r\n0000\r\n";
  else
    s += "N\r\n" + nombre(code < 600 ? code : 601, 4) + "\r\n";
  return s;
}

// Queues the acknowledgement of a file (its batch lot, the reception code)
// for the collector's sending step. 0 or -1.
int envoie_accuse(int client, int num_proc, const std::string& bal, const std::string& adresse,
                  const std::string& base, const std::string& lot, int code, int s_id) {
  const std::string chemin = FIC_chemin("", "", base, "acc");
  const int fd = FIC_ouvre(chemin.c_str(), 'E');
  if (fd < 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_CreationAR"), chemin.c_str());
    return -1;
  }
  const std::string texte = texte_accuse(lot, TPS_horodate(), code);
  const bool ecrit = FIC_ecrire(fd, texte.data(), texte.size()) == static_cast<int64_t>(texte.size());
  FIC_ferme(fd);
  if (!ecrit) {
    FIC_supprime(chemin.c_str());
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_EcritAR"), chemin.c_str());
    return -1;
  }
  int fic_id = 0;
  std::string message;
  const int rs = stocke_fichier(chemin.c_str(), client, &fic_id, message);
  FIC_supprime(chemin.c_str());
  if (rs != 0 || fic_id == 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_StockageAR"), message.c_str());
    return -1;
  }
  int lot_ar = 0;
  if (ted_compteur_suivant(client, adresse, &lot_ar) != 0) return -1;
  const std::string idlot = nombre(lot_ar, 6);
  int r = -1;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "CHRX400", &r)) return echec(__LINE__, "Err_Sql_PrepaInsert");
  if (sql_ValInt(r, "CLT_ID", client) || sql_ValInt(r, "CX_NUMPROC", num_proc) || sql_ValInt(r, "CX_ETATTRAIT", 0) ||
      sql_ValChaine(r, "CX_SENS", "E") || sql_ValDateCourante(r, "CX_DATECREAT") || sql_ValInt(r, "FIC_ID", fic_id) ||
      sql_ValInt(r, "CX_NUMERR", 0) || sql_ValChaine(r, "CX_LIBELLE", coupe(TexteLocal("Msg_P7_AR"), 255)) ||
      sql_ValChaine(r, "CX_BAL", coupe(bal, 255)) || sql_ValChaine(r, "CX_ADRESSE", coupe(adresse, 255)) ||
      sql_ValChaine(r, "CX_PRIORITE", "N") || sql_ValChaine(r, "CX_IMPORTANCE", "N") ||
      sql_ValChaine(r, "CX_MODEBIN", "O") ||
      sql_ValChaine(r, "CX_OBJET", ted_objet("A", "", "O", "", "0000000033", "N", 1, 1, idlot)) ||
      sql_ValChaine(r, "CX_REFERENCE", ted_reference(1, "A", "A", "", "", idlot)) ||
      sql_ValChaine(r, "CX_ACCRECEP", "A") || sql_ValChaine(r, "CX_AVISREM", "A") || sql_ValChaine(r, "CX_CNT", "0") ||
      sql_ValChaine(r, "CX_TYPEIPM", "2") || sql_ValInt(r, "CX_IDAPPLI", s_id))
    return echec(__LINE__, "Err_Sql_Insert", r);
  if (sql_ExecPrepa(r) == 1) return echec(__LINE__, "Err_Sql_ExecReq");
  return 0;
}

// The description of a file, from the headers of its first part.
struct Description {
  std::string nature, format, lgenreg, taille, methode, lot, sstype, mode, codappli, refapp;
};

Description decrit(const PartieRecue& p) {
  const std::string o = champ(p.objet, 60);
  const std::string r = champ(p.reference, 32);
  Description d;
  d.nature = o.substr(0, 1);
  d.format = o.substr(28, 1);
  d.lgenreg = o.substr(29, 6);
  d.taille = o.substr(35, 10);
  d.methode = o.substr(45, 1);
  d.lot = o.substr(46, 6);
  d.sstype = o.substr(18, 3);
  d.mode = r.substr(7, 1);
  d.codappli = r.substr(10, 3);
  d.refapp = r.substr(13, 16);
  return d;
}

// The output row of a file (result 1) or of a failed group (result 4).
int ecrit_sortie(const std::string& table_sortie, int num_proc, int fic_id, int s_result, int s_numerr,
                 const std::string& libelle, const PartieRecue& premiere, const Description& d, int nb, int* s_id) {
  int r = -1;
  if (prepa_sortie(table_sortie.c_str(), num_proc, fic_id, &r, s_result, s_numerr, libelle.c_str()) != 0) return -1;
  if (sql_ValChaine(r, "S_ADRESSE", coupe(premiere.adresse, 255)) || sql_ValChaine(r, "S_IDLOT", d.lot) ||
      sql_ValChaine(r, "S_CODAPPLI", d.codappli) || sql_ValChaine(r, "S_TYPDON", d.nature) ||
      sql_ValChaine(r, "S_FORMATDON", d.format) || sql_ValChaine(r, "S_LGENREG", d.lgenreg) ||
      sql_ValChaine(r, "S_TYPCOMP", d.methode) || sql_ValChaine(r, "S_TAILFIC", d.taille) ||
      sql_ValChaine(r, "S_SSTYPDON", d.sstype) || sql_ValChaine(r, "S_TYPACC", d.mode) ||
      sql_ValChaine(r, "S_REFAPP", d.refapp) || sql_ValChaine(r, "S_NBSEG", nombre(nb, 2)))
    return echec(__LINE__, "Err_Sql_Insert", r);
  if (sql_ExecPrepa(r) == 1) return echec(__LINE__, "Err_Sql_ExecReq");
  *s_id = static_cast<int>(sql_DerniereCleReq(r));
  if (*s_id <= 0) return echec(__LINE__, "Err_Sql_ExecReq");
  return 0;
}

int marque_groupe(const std::vector<PartieRecue>& groupe, int s_id) {
  for (const PartieRecue& p : groupe)
    if (chrx400_marque_traite(p.cx_id, s_id) != 0) return -1;
  return 0;
}

// The group's output row and marks after a failure, in a transaction of
// their own; the acknowledgement goes in modes "O" and "E". 0 or -1.
int echec_groupe(const std::vector<PartieRecue>& groupe, const Description& d, int code, int nb, int num_proc,
                 const std::string& bal, const std::string& table_entree, const std::string& table_sortie,
                 bool marque_evenement, const std::string& base) {
  if (debut_transaction() != 0) return -1;
  int s_id = 0;
  const std::string libelle = formate_texte(TexteLocal("Err_P7_SpecifTedeco"), {std::to_string(code)});
  if (ecrit_sortie(table_sortie, num_proc, 0, 4, 58000 + code, libelle, groupe.front(), d, nb, &s_id) != 0 ||
      marque_groupe(groupe, s_id) != 0 || (marque_evenement && evenement_traite(table_entree.c_str()) != 0) ||
      ((d.mode == "O" || d.mode == "E") &&
       envoie_accuse(evt_clt_id(), num_proc, bal, groupe.front().adresse, base, d.lot, code, s_id) != 0)) {
    annule_transaction();
    return -1;
  }
  return valide_transaction();
}

// The earlier success row of the same file from the partner.
struct RecuAvant {
  std::string date;
  int s_id = 0, fic_id = 0;
};

// The arrival of the oldest row of a group.
std::string arrivee(const std::vector<PartieRecue>& groupe) {
  std::string plus_ancienne = groupe.front().date;
  for (const PartieRecue& p : groupe)
    if (p.date < plus_ancienne) plus_ancienne = p.date;
  return plus_ancienne;
}

// An earlier success row of the same file from the partner: same batch,
// size, kind and number of parts, the last one, assembled within the copies'
// window before the group's arrival (an older one is of an earlier round of
// the partner's counter). 1 found, 0 none, -1 failure.
int deja_recu(const std::string& table_sortie, const std::vector<PartieRecue>& groupe, const Description& d, int nb,
              RecuAvant* avant) {
  const PartieRecue& premiere = groupe.front();
  int r = -1;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, table_sortie.c_str(), &r)) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(r, 1, "S_DATECREAT") || sql_ColSelect(r, 1, "S_ID") || sql_ColSelect(r, 1, "FIC_ID"))
    return echec(__LINE__, "Err_Sql_ColSelect", r);
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "S_ADRESSE", coupe(premiere.adresse, 255)) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "S_IDLOT", d.lot) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "S_TYPDON", d.nature) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "S_TAILFIC", d.taille) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "S_NBSEG", nombre(nb, 2)) || sql_WhereInt(r, 1, SQL_OP_EGAL, "S_RESULT", 1))
    return echec(__LINE__, "Err_Sql_Where", r);
  if (sql_Order(r, 1, "S_ID", 1)) return echec(__LINE__, "Err_Sql_Order", r);
  const int rc = sql_ExecPrepa(r);
  if (rc == 2) return 0;
  if (rc != 0) return echec(__LINE__, "Err_Sql_Lecture");
  if (sql_LitDate(r, 1, avant->date) || sql_LitInt(r, 2, &avant->s_id) || sql_LitInt(r, 3, &avant->fic_id))
    return echec(__LINE__, "Err_Sql_Lecture", r);
  sql_LibereReq(r);
  const int fenetre = lit_general_nombre("DelaiCopiesTedeco", TED_FENETRE_COPIES_MINUTES);
  return DATE_ecart_minutes(arrivee(groupe).c_str(), avant->date.c_str()) <= fenetre ? 1 : 0;
}

// Whether every copy holds the bytes of the part of that number of the file
// assembled under the output row s_id (its received rows are marked with
// it). 1 yes, 0 no or not known (a part gone from the store), -1 failure.
int copies_du_fichier(int s_id, const std::vector<std::pair<int, const PartieRecue*>>& copies,
                      const std::string& base, const std::string& copie_lue) {
  int r = -1;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "CHRX400", &r)) return echec(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(r, 1, "FIC_ID") || sql_ColSelect(r, 1, "CX_OBJET")) return echec(__LINE__, "Err_Sql_ColSelect", r);
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) || sql_WhereInt(r, 1, SQL_OP_EGAL, "CX_IDAPPLI", s_id) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "CX_SENS", "R") || sql_WhereChaine(r, 1, SQL_OP_EGAL, "CX_TYPEIPM", "1"))
    return echec(__LINE__, "Err_Sql_Where", r);
  std::map<int, int> parties_fichier;  // part number -> stored part
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) break;
    if (rc != 0) return echec(__LINE__, "Err_Sql_Lecture");
    int fic_id = 0;
    std::string objet;
    if (sql_LitInt(r, 1, &fic_id) || sql_LitChaine(r, 2, objet)) return echec(__LINE__, "Err_Sql_Lecture", r);
    const std::string partie = champ(objet, 60).substr(52, 2);
    if (chiffres(partie)) parties_fichier[static_cast<int>(valeur(partie))] = fic_id;
  }
  for (const auto& [partie, copie] : copies) {
    const auto trouve = parties_fichier.find(partie);
    if (trouve == parties_fichier.end()) return 0;
    const std::string chemin = ted_nom_partie(base, partie);
    for (const auto& [fic_id, destination] :
         {std::pair{trouve->second, &chemin}, std::pair{copie->fic_id, &copie_lue}}) {
      int64_t taille = 0;
      std::string message;
      if (extrait_fichier(evt_clt_id(), fic_id, destination->c_str(), 'E', &taille, message) != 0) return -1;
      if (!message.empty()) return 0;
    }
    if (!FIC_memes_octets(copie_lue, chemin)) return 0;
  }
  return 1;
}

// One group of parts (the received rows of one file: same partner and
// headers, batch number included): 0 (*ecrit set when an output row was
// written) or -1. A part received more than once (the file sent again
// under the same batch number) counts once, and every copy is marked with
// the group's output row; copies that differ fail the group (they belong to
// two files, and which parts make which file cannot be known).
int ted_traite_groupe(const std::vector<PartieRecue>& groupe, int num_proc, const std::string& bal,
                      const std::string& table_entree, const std::string& table_sortie, bool marque_evenement,
                      bool* ecrit) {
  *ecrit = false;
  const std::string base = base_temporaire("colted", num_proc);
  const std::string sortie = FIC_chemin("", "", base, "out");
  const std::string copie_lue = FIC_chemin("", "", base, "cmp");
  struct Nettoyage {
    const std::string& base;
    const std::string& sortie;
    const std::string& copie;
    ~Nettoyage() {
      FIC_supprime(sortie.c_str());
      FIC_supprime(copie.c_str());
      supprime_parties(base);
    }
  } nettoyage{base, sortie, copie_lue};

  const Description d = decrit(groupe.front());
  int code = 0;
  int nb_annonce = -1;
  std::map<int, const PartieRecue*> parties;  // part number -> its latest copy
  std::vector<std::pair<int, const PartieRecue*>> copies;  // every row with its part number
  for (const PartieRecue& p : groupe) {
    int partie = 0, nb_parties = 0;
    code = ted_verifie_entete(p.objet, p.reference, &partie, &nb_parties);
    if (code != 0) break;
    if (nb_annonce >= 0 && nb_parties != nb_annonce) {
      code = TED_ERR_PARTIES;
      break;
    }
    nb_annonce = nb_parties;
    const PartieRecue*& copie = parties[partie];
    if (copie == nullptr || p.cx_id > copie->cx_id) copie = &p;
    copies.emplace_back(partie, &p);
  }
  const int nb = parties.empty() ? static_cast<int>(groupe.size()) : static_cast<int>(parties.size());
  const bool complet = code == 0 && nb_annonce >= 1 && nb == nb_annonce && parties.begin()->first == 1 &&
                       parties.rbegin()->first == nb_annonce;
  if (code == 0 && !complet) {
    const std::string plus_ancienne = arrivee(groupe);
    // [General] DelaiPartiesTedeco of the engine: minutes the parts of a
    // file wait for the missing ones.
    const int attente = lit_general_nombre("DelaiPartiesTedeco", TED_ATTENTE_MINUTES);
    if (!delai_ecoule(plus_ancienne.c_str(), int64_t{attente} * 60)) return 0;
    code = TED_ERR_PARTIES_MANQUANTES;
    // The rest of a sending again under the batch of a file assembled
    // meanwhile, whose first parts went into that file: copies of its
    // parts, not a file that misses some.
    RecuAvant avant;
    int rc = deja_recu(table_sortie, groupe, d, nb_annonce, &avant);
    if (rc == 1) rc = copies_du_fichier(avant.s_id, copies, base, copie_lue);
    if (rc < 0) return -1;
    if (rc == 1) {
      *ecrit = true;
      int s_id = 0;
      if (debut_transaction() != 0) return -1;
      if (ecrit_sortie(table_sortie, num_proc, 0, 3, 58000 + TED_DEJA_RECU,
                       formate_texte(TexteLocal("Msg_P7_TedecoDejaRecu"), {d.lot, avant.date}), groupe.front(), d,
                       nb, &s_id) != 0 ||
          marque_groupe(groupe, s_id) != 0 || (marque_evenement && evenement_traite(table_entree.c_str()) != 0)) {
        annule_transaction();
        return -1;
      }
      return valide_transaction();
    }
  }
  if (code != 0) {
    *ecrit = true;
    return echec_groupe(groupe, d, code, nb, num_proc, bal, table_entree, table_sortie, marque_evenement, base);
  }

  if (debut_transaction() != 0) return -1;
  for (const auto& [partie, copie] : parties) {
    if (code != 0) break;
    int64_t taille = 0;
    std::string message;
    if (extrait_fichier(evt_clt_id(), copie->fic_id, ted_nom_partie(base, partie).c_str(), 'E', &taille,
                        message) != 0) {
      annule_transaction();
      return -1;
    }
    if (!message.empty()) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_TedecoRecu"), message.c_str());
      code = TED_FLUX_INVALIDE;
    }
  }
  // Every other copy of a part must hold the bytes of the one taken.
  for (const auto& [partie, copie] : copies) {
    if (code != 0) break;
    if (copie == parties[partie]) continue;
    int64_t taille = 0;
    std::string message;
    if (extrait_fichier(evt_clt_id(), copie->fic_id, copie_lue.c_str(), 'E', &taille, message) != 0) {
      annule_transaction();
      return -1;
    }
    if (!message.empty()) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_TedecoRecu"), message.c_str());
      code = TED_FLUX_INVALIDE;
    } else if (!FIC_memes_octets(copie_lue, ted_nom_partie(base, partie))) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_TedecoCopiesDifferentes"),
                 ("lot=" + d.lot + " partie=" + std::to_string(partie) + " cx_id=" + std::to_string(copie->cx_id))
                     .c_str());
      code = TED_COPIES_DIFFERENTES;
    }
  }
  if (code == 0) code = ted_decompacte(base, d.methode, d.taille, nombre(nb, 2));
  int fic_id = 0;
  if (code == 0) {
    std::string message;
    if (stocke_fichier(sortie.c_str(), evt_clt_id(), &fic_id, message) != 0) {
      annule_transaction();
      return -1;
    }
    if (fic_id == 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_TedecoRecu"), message.c_str());
      code = TED_FLUX_INVALIDE;
    }
  }
  if (code != 0) {
    annule_transaction();
    *ecrit = true;
    return echec_groupe(groupe, d, code, nb, num_proc, bal, table_entree, table_sortie, marque_evenement, base);
  }
  // The same file already received from the partner (sent again under its
  // batch number): kept and stored, but as a warning for someone to look
  // at rather than passed on a second time. Other bytes under that batch
  // are another file, which no one can tell from it.
  RecuAvant recu_avant;
  int avant = deja_recu(table_sortie, groupe, d, nb, &recu_avant);
  if (avant == 1 && recu_avant.fic_id > 0) {
    int64_t taille = 0;
    std::string message;
    if (extrait_fichier(evt_clt_id(), recu_avant.fic_id, copie_lue.c_str(), 'E', &taille, message) != 0) avant = -1;
    // A file gone from the store meanwhile cannot be compared: a repeat.
    else if (message.empty() && !FIC_memes_octets(copie_lue, sortie)) avant = 2;
  }
  if (avant < 0) {
    annule_transaction();
    return -1;
  }
  if (avant == 2) {
    annule_transaction();
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_TedecoCopiesDifferentes"), ("lot=" + d.lot).c_str());
    *ecrit = true;
    return echec_groupe(groupe, d, TED_COPIES_DIFFERENTES, nb, num_proc, bal, table_entree, table_sortie,
                        marque_evenement, base);
  }
  const int s_result = avant == 1 ? 3 : 1;
  const std::string libelle = avant == 1
                                  ? formate_texte(TexteLocal("Msg_P7_TedecoDejaRecu"), {d.lot, recu_avant.date})
                                  : std::string(TexteLocal("Msg_P7_TedecoRecu"));
  int s_id = 0;
  if (ecrit_sortie(table_sortie, num_proc, fic_id, s_result, avant == 1 ? 58000 + TED_DEJA_RECU : 0, libelle,
                   groupe.front(), d, nb, &s_id) != 0 ||
      marque_groupe(groupe, s_id) != 0 || (marque_evenement && evenement_traite(table_entree.c_str()) != 0) ||
      (d.mode == "O" && envoie_accuse(evt_clt_id(), num_proc, bal, groupe.front().adresse, base, d.lot, 0, s_id) != 0)) {
    annule_transaction();
    return -1;
  }
  if (valide_transaction() != 0) return -1;
  *ecrit = true;
  return 0;
}

}  // namespace

int ted_collecte(int num_proc, const std::string& bal, const std::string& table_entree,
                 const std::string& table_sortie, int* nb_sorties) {
  int r = -1;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "CHRX400", &r)) return echec(__LINE__, "Err_Sql_PrepaReq");
  for (const char* c : {"CX_ID", "FIC_ID", "CX_ADRESSE", "CX_DATECREAT", "CX_OBJET", "CX_REFERENCE"})
    if (sql_ColSelect(r, 1, c)) return echec(__LINE__, "Err_Sql_ColSelect", r);
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "CX_NUMPROC", num_proc) || sql_WhereInt(r, 1, SQL_OP_EGAL, "CX_ETATTRAIT", 0) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "CX_SENS", "R") || sql_WhereChaine(r, 1, SQL_OP_EGAL, "CX_CNT", "0") ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "CX_TYPEIPM", "1") || sql_WhereChaine(r, 1, SQL_OP_EGAL, "CX_BAL", bal))
    return echec(__LINE__, "Err_Sql_Where", r);
  if (sql_Order(r, 1, "CX_ADRESSE", 0) || sql_Order(r, 1, "CX_OBJET", 0) || sql_Order(r, 1, "CX_ID", 0))
    return echec(__LINE__, "Err_Sql_Order", r);
  std::vector<PartieRecue> lignes;
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) break;
    if (rc != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_TedecoRecu"), sql_DerniereErreur());
      return -1;
    }
    PartieRecue p;
    if (sql_LitInt(r, 1, &p.cx_id) || sql_LitInt(r, 2, &p.fic_id) || sql_LitChaine(r, 3, p.adresse) ||
        sql_LitDate(r, 4, p.date) || sql_LitChaine(r, 5, p.objet) || sql_LitChaine(r, 6, p.reference))
      return echec(__LINE__, "Err_Sql_Lecture", r);
    lignes.push_back(std::move(p));
  }

  // Parts of one file: same address and same subject up to the part field,
  // batch number included (two files of one kind and size never merge). A
  // file sent again under its batch number falls in the same group, however
  // many copies of its parts came.
  auto cle = [](const PartieRecue& p) { return p.adresse + '\n' + champ(p.objet, 60).substr(0, 52); };
  std::vector<PartieRecue> groupe;
  auto traite = [&]() -> int {
    if (groupe.empty()) return 0;
    bool ecrit = false;
    const int rc = ted_traite_groupe(groupe, num_proc, bal, table_entree, table_sortie, *nb_sorties == 0, &ecrit);
    groupe.clear();
    if (rc != 0) return -1;
    if (ecrit) ++*nb_sorties;
    return 0;
  };
  for (PartieRecue& p : lignes) {
    if (!groupe.empty() && cle(p) != cle(groupe.front()))
      if (traite() != 0) return -1;
    groupe.push_back(std::move(p));
  }
  return traite();
}

// ---------------------------------------------------------------- matching

std::string ted_date_accuse(const std::string& jour, const std::string& mois, const std::string& annee,
                            const std::string& heure, const std::string& minute) {
  const std::string siecle = valeur(annee) <= 70 ? "20" : "19";
  char t[64];
  std::snprintf(t, sizeof t, "%-2.2s/%-2.2s/%-4.4s %-2.2s:%-2.2s:%-2.2s", jour.c_str(), mois.c_str(),
                (siecle + annee).c_str(), heure.c_str(), minute.c_str(), "00");
  return t;
}

namespace {

// One answer to match.
struct Reponse {
  int cx_id = 0;
  int fic_id = 0;
  std::string adresse, objet, reference, idmts, date, raison, diagnostic;
};

// S_RESULT of a sent row: sent, sent again after an interrupted attempt.
constexpr int ENVOYE[] = {1, 3};

// The sender's output row an answer belongs to.
struct Envoi {
  int afx_id = 0, s_typnum = 0, s_numero = 0, for_id = 0, par_emet_id = 0, par_dest_id = 0, e_id = 0, s_id = 0;
};

// Which sent rows a lookup takes: the sent ones (S_RESULT 1, or 3 when sent
// again after an interrupted attempt); or the ones in error whose sending
// may have reached the partner: cut by the engine's death after it began,
// or whose submission failed (a part may have left before, or the outcome
// is unknown).
enum class Envois { Envoye, Interrompu, EmissionEchouee };

// Looks up the sent row of the current customer with col_cle = cle and
// S_ADRESSE = adresse, the first one or the last one. 0 found, 1 none, -1
// failure.
int cherche_envoi(const std::string& table, const char* col_cle, const std::string& cle, const std::string& adresse,
                  const char* cle_erreur, Envoi& e, Envois quels = Envois::Envoye, bool dernier = false) {
  int r = -1;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, table.c_str(), &r)) return echec(__LINE__, "Err_Sql_PrepaReq");
  for (const char* c : {"AFX_ID", "S_TYPNUM", "S_NUMERO", "FOR_ID", "PAR_EMET_ID", "PAR_DEST_ID", "E_ID", "S_ID"})
    if (sql_ColSelect(r, 1, c)) return echec(__LINE__, "Err_Sql_ColSelect", r);
  bool ko = sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) ||
            sql_WhereChaine(r, 1, SQL_OP_EGAL, col_cle, cle) ||
            sql_WhereChaine(r, 1, SQL_OP_EGAL, "S_ADRESSE", adresse);
  if (quels == Envois::Envoye)
    ko = ko || sql_WhereListe(r, 1, "S_RESULT", ENVOYE, 2);
  else if (quels == Envois::Interrompu)
    ko = ko || sql_WhereInt(r, 1, SQL_OP_EGAL, "S_RESULT", 4) ||
         sql_WhereInt(r, 1, SQL_OP_EGAL, "S_NUMERR", P7_ERR_INTERROMPU);
  else
    ko = ko || sql_WhereInt(r, 1, SQL_OP_EGAL, "S_RESULT", 4) || sql_WhereInt(r, 1, SQL_OP_SUP, "S_NUMERR", 59200) ||
         sql_WhereInt(r, 1, SQL_OP_INF, "S_NUMERR", 60000);
  if (ko) return echec(__LINE__, "Err_Sql_Where", r);
  if (sql_Order(r, 1, "S_ID", dernier ? 1 : 0)) return echec(__LINE__, "Err_Sql_Order", r);
  const int rc = sql_ExecPrepa(r);
  if (rc == 2) return 1;
  if (rc != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal(cle_erreur), sql_DerniereErreur());
    return -1;
  }
  if (sql_LitInt(r, 1, &e.afx_id) || sql_LitInt(r, 2, &e.s_typnum) || sql_LitInt(r, 3, &e.s_numero) ||
      sql_LitInt(r, 4, &e.for_id) || sql_LitInt(r, 5, &e.par_emet_id) || sql_LitInt(r, 6, &e.par_dest_id) ||
      sql_LitInt(r, 7, &e.e_id) || sql_LitInt(r, 8, &e.s_id))
    return echec(__LINE__, "Err_Sql_Lecture", r);
  sql_LibereReq(r);
  return 0;
}

struct Colonne {
  const char* nom;
  std::string valeur;
};

// The new output row of a matched answer; its key in *s_id. 0 or -1.
int insere_resultat(const std::string& table, int num_proc, const Envoi& e, const Reponse& rep, int s_result,
                    int s_numerr, const std::string& libelle, int fic_id, const std::vector<Colonne>& colonnes,
                    int* s_id) {
  int r = -1;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, table.c_str(), &r)) return echec(__LINE__, "Err_Sql_PrepaInsert");
  bool ko = sql_ValInt(r, "CLT_ID", evt_clt_id()) || sql_ValInt(r, "AFX_ID", e.afx_id) ||
            (e.for_id != 0 && sql_ValInt(r, "FOR_ID", e.for_id)) ||
            (e.par_emet_id != 0 && sql_ValInt(r, "PAR_EMET_ID", e.par_emet_id)) ||
            (e.par_dest_id != 0 && sql_ValInt(r, "PAR_DEST_ID", e.par_dest_id)) ||
            sql_ValInt(r, "S_NUMPROC", num_proc) || sql_ValInt(r, "S_TYPNUM", e.s_typnum) ||
            sql_ValInt(r, "S_NUMERO", e.s_numero) || sql_ValInt(r, "S_ETATTRAIT", 0) ||
            sql_ValDateCourante(r, "S_DATECREAT") || sql_ValInt(r, "E_ID", e.e_id) ||
            sql_ValInt(r, "S_RESULT", s_result) || sql_ValInt(r, "S_NUMERR", s_numerr) ||
            sql_ValChaine(r, "S_LIBELLE", coupe(libelle, TAILLE_S_LIBELLE)) ||
            sql_ValChaine(r, "S_ADRESSE", coupe(rep.adresse, 255)) || (fic_id > 0 && sql_ValInt(r, "FIC_ID", fic_id));
  for (const Colonne& c : colonnes) ko = ko || sql_ValChaine(r, c.nom, coupe(c.valeur, 255));
  if (ko) return echec(__LINE__, "Err_Sql_Insert", r);
  if (sql_ExecPrepa(r) == 1) return echec(__LINE__, "Err_Sql_ExecReq");
  *s_id = static_cast<int>(sql_DerniereCleReq(r));
  if (*s_id <= 0) return echec(__LINE__, "Err_Sql_ExecReq");
  return 0;
}

// Rows of CHRX400 to match, all read before any is handled.
int lit_reponses(int num_proc, const std::string& bal, const char* cnt, bool accuses,
                 const std::vector<const char*>& colonnes, const char* cle_erreur, std::vector<Reponse>& reponses) {
  reponses.clear();
  int r = -1;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "CHRX400", &r)) return echec(__LINE__, "Err_Sql_PrepaReq");
  for (const char* c : colonnes)
    if (sql_ColSelect(r, 1, c)) return echec(__LINE__, "Err_Sql_ColSelect", r);
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "CX_NUMPROC", num_proc) || sql_WhereInt(r, 1, SQL_OP_EGAL, "CX_ETATTRAIT", 0) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "CX_SENS", "R") || sql_WhereChaine(r, 1, SQL_OP_EGAL, "CX_CNT", cnt) ||
      (accuses && sql_WhereChaine(r, 1, SQL_OP_EGAL, "CX_TYPEIPM", "2")) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "CX_BAL", bal))
    return echec(__LINE__, "Err_Sql_Where", r);
  if (sql_Order(r, 1, "CX_DATECREAT", 0) || sql_Order(r, 1, "CX_ID", 0)) return echec(__LINE__, "Err_Sql_Order", r);
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) return 0;
    if (rc != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal(cle_erreur), sql_DerniereErreur());
      return -1;
    }
    Reponse p;
    bool ko = sql_LitInt(r, 1, &p.cx_id) != 0;
    for (size_t i = 1; i < colonnes.size() && !ko; ++i) {
      const std::string c = colonnes[i];
      const int n = static_cast<int>(i + 1);
      if (c == "FIC_ID")
        ko = sql_LitInt(r, n, &p.fic_id) != 0;
      else
        ko = sql_LitChaine(r, n, c == "CX_ADRESSE"     ? p.adresse
                                 : c == "CX_OBJET"     ? p.objet
                                 : c == "CX_REFERENCE" ? p.reference
                                 : c == "CX_IDMTS"     ? p.idmts
                                 : c == "CX_DIAGNONREM" ? p.diagnostic
                                 : (c == "CX_RAISONNONLECT" || c == "CX_RAISONNONREM") ? p.raison
                                                                                          : p.date) != 0;
    }
    if (ko) return echec(__LINE__, "Err_Sql_Lecture", r);
    reponses.push_back(std::move(p));
  }
}

std::string detail_cx(int cx_id) { return "cx_id=" + std::to_string(cx_id); }

// What one answer gives: the output row when matched, the mark always, in
// one transaction. 0 or -1.
struct Issue {
  int s_result = 0, s_numerr = 0, fic_id = 0;
  std::string libelle;
  std::vector<Colonne> colonnes;
};

int conclut(const std::string& table, int num_proc, const Reponse& rep, const Envoi* envoi, const Issue& issue) {
  int s_id = 0;
  if ((envoi && insere_resultat(table, num_proc, *envoi, rep, issue.s_result, issue.s_numerr, issue.libelle,
                                issue.fic_id, issue.colonnes, &s_id) != 0) ||
      chrx400_marque_traite(rep.cx_id, s_id) != 0) {
    annule_transaction();
    return -1;
  }
  return valide_transaction();
}

int ted_traite_accuse(int num_proc, const std::string& table, const Reponse& rep) {
  if (debut_transaction() != 0) return -1;
  int partie = 0, nb = 0;
  if (ted_verifie_entete(rep.objet, rep.reference, &partie, &nb) != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_FormatAR"), detail_cx(rep.cx_id).c_str());
    return conclut(table, num_proc, rep, nullptr, {});
  }
  char tampon[201] = {};
  size_t lu = 0;
  const int rl = lit_fichier_stocke(evt_clt_id(), rep.fic_id, 200, tampon, &lu);
  if (rl == -1) {
    annule_transaction();
    return -1;
  }
  const std::string f(tampon, rl == 0 ? lu : 0);
  const std::string t = champ(f, 31);
  const std::string lot = t.substr(0, 6), code = t.substr(27, 4);
  const char statut = t[24];
  if (rl != 0 || (statut != 'N' && statut != 'O') || !chiffres(lot) || !chiffres(code)) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_FichierAR"), detail_cx(rep.cx_id).c_str());
    return conclut(table, num_proc, rep, nullptr, {});
  }
  // A batch number names one file of the counter's round: after the
  // counter went round, older rows carry it too, for other files. The file
  // is the last row that took it: sent, or in error after its parts may
  // have begun to leave.
  Envoi envoi;
  int rc = 1;
  for (const Envois quels : {Envois::Envoye, Envois::Interrompu, Envois::EmissionEchouee}) {
    Envoi e;
    const int r = cherche_envoi(table, "S_IDLOT", lot, rep.adresse, "Err_P7_PresP7Recu", e, quels, true);
    if (r < 0) {
      annule_transaction();
      return -1;
    }
    if (r == 0 && (rc == 1 || e.s_id > envoi.s_id)) {
      envoi = e;
      rc = 0;
    }
  }
  if (rc == 1) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_ARNonRapproche"), detail_cx(rep.cx_id).c_str());
    return conclut(table, num_proc, rep, nullptr, {});
  }
  Issue issue;
  const int n = static_cast<int>(valeur(code));
  issue.s_result = n == 0 ? 2 : 4;
  issue.s_numerr = n == 0 ? 0 : 59003;
  issue.libelle = n == 0 ? TexteLocal("Msg_P7_ARTedeco")
                         : formate_texte(TexteLocal("Msg_P7_ARTedecoNegatif"), {std::to_string(n)});
  issue.fic_id = rep.fic_id;
  issue.colonnes = {{"S_DATEACCTED", ted_date_accuse(t.substr(8, 2), t.substr(11, 2), t.substr(14, 2),
                                                      t.substr(17, 2), t.substr(20, 2))}};
  return conclut(table, num_proc, rep, &envoi, issue);
}

// A notification (cnt "1"/"2") or report ("3"/"4").
int rapproche(int num_proc, const std::string& table, const Reponse& rep, const std::string& cnt) {
  if (debut_transaction() != 0) return -1;
  const bool rapport = cnt == "3" || cnt == "4";
  Envoi envoi;
  // An empty reference names no message: it would take the first one sent
  // without a reference.
  int rc = 1;
  if (rapport)
    rc = cherche_envoi(table, "S_IDMTS", rep.idmts, rep.adresse, "Err_P7_TedecoP7", envoi);
  else if (!rep.reference.empty())
    rc = cherche_envoi(table, "S_REFERENCE", rep.reference, rep.adresse, "Err_P7_TedecoP7", envoi);
  if (rc < 0) {
    annule_transaction();
    return -1;
  }
  if (rc == 1) {
    log_erreur(MODULE, __LINE__, TexteLocal(rapport ? "Err_P7_RemiseNonRapproche" : "Err_P7_P7NonRapproche"),
               detail_cx(rep.cx_id).c_str());
    return conclut(table, num_proc, rep, nullptr, {});
  }
  Issue issue;
  if (cnt == "1") {
    issue = {2, 0, 0, TexteLocal("Msg_P7_X400Positif"), {{"S_DATELECTURE", rep.date}}};
  } else if (cnt == "2") {
    issue = {4, 59004, 0, TexteLocal("Msg_P7_X400Negatif"), {{"S_RAISONNONLECT", rep.raison}}};
  } else if (cnt == "3") {
    issue = {2, 0, 0, TexteLocal("Msg_P7_RemiseX400Positif"), {{"S_DATEREMISE", rep.date}}};
  } else {
    issue = {4, 59005, 0, TexteLocal("Msg_P7_RemiseX400Negatif"),
             {{"S_RAISONNONREM", rep.raison}, {"S_DIAGNONREM", rep.diagnostic}}};
  }
  return conclut(table, num_proc, rep, &envoi, issue);
}

}  // namespace

int ted_accuses(int num_proc, const std::string& bal, const std::string& table_sortie) {
  std::vector<Reponse> reponses;
  if (lit_reponses(num_proc, bal, "0", true, {"CX_ID", "FIC_ID", "CX_ADRESSE", "CX_OBJET", "CX_REFERENCE"},
                   "Err_P7_AccuseTedeco", reponses) != 0)
    return -1;
  for (const Reponse& r : reponses)
    if (ted_traite_accuse(num_proc, table_sortie, r) != 0) return -1;
  return 0;
}

int p7_notifications(int num_proc, const std::string& bal, const std::string& table_sortie) {
  std::vector<Reponse> reponses;
  if (lit_reponses(num_proc, bal, "1", false, {"CX_ID", "CX_ADRESSE", "CX_REFERENCE", "CX_DATELECTURE"},
                   "Err_P7_ListeP7", reponses) != 0)
    return -1;
  for (const Reponse& r : reponses)
    if (rapproche(num_proc, table_sortie, r, "1") != 0) return -1;
  if (lit_reponses(num_proc, bal, "2", false, {"CX_ID", "CX_ADRESSE", "CX_REFERENCE", "CX_RAISONNONLECT"},
                   "Err_P7_ListeP7", reponses) != 0)
    return -1;
  for (const Reponse& r : reponses)
    if (rapproche(num_proc, table_sortie, r, "2") != 0) return -1;
  return 0;
}

int p7_rapports(int num_proc, const std::string& bal, const std::string& table_sortie) {
  std::vector<Reponse> reponses;
  if (lit_reponses(num_proc, bal, "3", false, {"CX_ID", "CX_ADRESSE", "CX_IDMTS", "CX_DATEREMISE"}, "Err_P7_ListeAR",
                   reponses) != 0)
    return -1;
  for (const Reponse& r : reponses)
    if (rapproche(num_proc, table_sortie, r, "3") != 0) return -1;
  if (lit_reponses(num_proc, bal, "4", false, {"CX_ID", "CX_ADRESSE", "CX_IDMTS", "CX_RAISONNONREM", "CX_DIAGNONREM"},
                   "Err_P7_ListeAR", reponses) != 0)
    return -1;
  for (const Reponse& r : reponses)
    if (rapproche(num_proc, table_sortie, r, "4") != 0) return -1;
  return 0;
}

// Built-in module _as2host: the database, the file store and the crypto
// library for the AS2 server package.
#include "module_as2host.h"

#include <Python.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "activites.h"
#include "as2_commun.h"
#include "config.h"
#include "lignes.h"
#include "moteur.h"
#include "processus_bd.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"
#include "zqCryptoApi.h"

namespace {

constexpr const char* MODULE = "libas2";
// The text columns of SERVAS2.
constexpr std::size_t TAILLE_COLONNE = 255;

std::atomic<bool> g_arret{false};

// One connection, one request layer: one call at a time.
std::mutex& verrou() {
  static std::mutex m;
  return m;
}

// Runs f under the module's lock with the interpreter's lock released, so
// that the server's event loop goes on serving its connections while the
// database or the crypto library works. The module's lock is let go before
// the interpreter's is taken back: never one held while waiting for the
// other.
template <class F>
void hors_interpreteur(F&& f) {
  PyThreadState* etat = PyEval_SaveThread();
  {
    std::lock_guard<std::mutex> l(verrou());
    f();
  }
  PyEval_RestoreThread(etat);
}

std::string texte(PyObject* o) {
  if (!o || o == Py_None) return "";
  if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "";
  }
  return std::string(s, n);
}

// A text for the database, in its character set (Windows-1252). A
// character Windows-1252 lacks but Latin-1 has (a header byte 0x80-0x9F read
// as Latin-1) goes back to its byte.
std::string texte_base(PyObject* o) {
  if (!o || o == Py_None || !PyUnicode_Check(o)) return texte(o);
  std::string r;
  const Py_ssize_t n = PyUnicode_GetLength(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(o, i);
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
      r += static_cast<char>(c);
      continue;
    }
    PyObject* u = PyUnicode_FromOrdinal(static_cast<int>(c));
    PyObject* b = u ? PyUnicode_AsEncodedString(u, "cp1252", "strict") : nullptr;
    Py_XDECREF(u);
    if (b && PyBytes_GET_SIZE(b) == 1)
      r += PyBytes_AS_STRING(b)[0];
    else
      r += c < 0x100 ? static_cast<char>(c) : '?';
    Py_XDECREF(b);
    PyErr_Clear();
  }
  return r;
}

// Texts of the database and the localisation file (Windows-1252).
PyObject* chaine(const std::string& s) {
  PyObject* o = PyUnicode_Decode(s.data(), static_cast<Py_ssize_t>(s.size()), "cp1252", "strict");
  if (o) return o;
  PyErr_Clear();
  return PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* octets(const std::string& s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

struct Params {
  CryptoParams p{};
  ~Params() { CryptoParamsClear(&p); }
  static void pose(Str& s, const std::string& v) {
    StrClear(&s);
    if (!v.empty()) s = ToStrm(v.data(), static_cast<int>(v.size()));
  }
  std::string sortie() const { return p.OutData.data ? std::string(p.OutData.data, p.OutData.len) : ""; }
  std::string erreur() const { return p.ErrorText.data ? std::string(p.ErrorText.data, p.ErrorText.len) : ""; }
};

PyObject* resultat(bool ok, const std::string& valeur, bool binaire) {
  PyObject* v = ok && binaire ? octets(valeur) : chaine(valeur);
  return Py_BuildValue("(ON)", ok ? Py_True : Py_False, v);
}

}  // namespace

int controle_session_as2host() {
  std::lock_guard<std::mutex> l(verrou());
  const int rc = sql_ExecReq(SQL_SLOT_BRUT_1, sql_TypeBase() == SQL_BASE_ORACLE ? "SELECT 1 FROM DUAL" : "SELECT 1");
  // A lost session was said by the request layer, which ends the run.
  if (rc != 0 && !sql_SessionPerdue()) log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
  sql_FermeReq(SQL_SLOT_BRUT_1);
  return rc == 0 ? 0 : -1;
}

namespace {

PyObject* py_arret(PyObject*, PyObject*) { return PyBool_FromLong(g_arret.load() ? 1 : 0); }

PyObject* py_journal(PyObject*, PyObject* args) {
  PyObject* t = nullptr;
  if (!PyArg_ParseTuple(args, "O", &t)) return nullptr;
  // In the log's character set, as the lines of the C++ side.
  const std::string s = texte_base(t);
  hors_interpreteur([&] { log_erreur(MODULE, 0, s.c_str(), ""); });
  Py_RETURN_NONE;
}

PyObject* py_texte(PyObject*, PyObject* args) {
  const char* cle = nullptr;
  if (!PyArg_ParseTuple(args, "s", &cle)) return nullptr;
  return chaine(TexteLocal(cle));
}

PyObject* py_partenaire(PyObject*, PyObject* args) {
  PyObject* n = nullptr;
  if (!PyArg_ParseTuple(args, "O", &n)) return nullptr;
  const std::string nom = texte_base(n);
  int clt = 0, par = 0;
  hors_interpreteur([&] {
    if (recherche_part_as2_tous(nom, &clt, &par) != 0) clt = par = 0;
  });
  return Py_BuildValue("(ii)", clt, par);
}

PyObject* py_partenaire_client(PyObject*, PyObject* args) {
  int clt = 0;
  PyObject* n = nullptr;
  if (!PyArg_ParseTuple(args, "iO", &clt, &n)) return nullptr;
  const std::string nom = texte_base(n);
  int par = 0;
  hors_interpreteur([&] {
    if (recherche_part_as2(clt, nom, &par) != 0) par = 0;
  });
  return PyLong_FromLong(par);
}

PyObject* py_certificat(PyObject*, PyObject* args) {
  int clt = 0, par = 0, usage = 0, avec_cle = 0;
  if (!PyArg_ParseTuple(args, "iiip", &clt, &par, &usage, &avec_cle)) return nullptr;
  std::string rep;
  CertificatAS2 c;
  int code = -1;
  hors_interpreteur([&] {
    if (rep_certificats_as2(clt, rep_commun_moteur(), rep) == 0)
      code = certificat_as2(clt, par, usage, avec_cle != 0, rep, c);
  });
  return Py_BuildValue("(iNNN)", code, chaine(c.certificat), chaine(c.cle), chaine(c.phrase));
}

PyObject* py_dechiffre(PyObject*, PyObject* args) {
  PyObject *d, *c, *k, *ph;
  if (!PyArg_ParseTuple(args, "OOOO", &d, &c, &k, &ph)) return nullptr;
  Params cp;
  Params::pose(cp.p.InData, texte(d));
  cp.p.DataStructure = 1;
  Params::pose(cp.p.CertificatePath, texte(c));
  Params::pose(cp.p.PrivateKeyPath, texte(k));
  Params::pose(cp.p.KeyPassword, texte(ph));
  // The crypto library's plain functions share one engine: one call at a
  // time, as for the certificate look-ups.
  bool ok = false;
  hors_interpreteur([&] { ok = Decrypt(&cp.p) == 1; });
  return resultat(ok, ok ? cp.sortie() : cp.erreur(), true);
}

// Detached signature of contenu; contenu None: an opaque signature, whose
// signed content is given back.
PyObject* py_verifie(PyObject*, PyObject* args) {
  PyObject *s, *contenu, *c;
  if (!PyArg_ParseTuple(args, "OOO", &s, &contenu, &c)) return nullptr;
  const bool opaque = contenu == Py_None;
  Params cp;
  Params::pose(cp.p.InData, texte(s));
  if (!opaque) Params::pose(cp.p.DetachedData, texte(contenu));
  Params::pose(cp.p.CertificatePath, texte(c));
  cp.p.DataStructure = 1;
  // As for a detached signature: it must be the partner's certificate's;
  // no chain is asked of it.
  if (opaque) cp.p.Flags = 0x20;  // PKCS7_NOVERIFY
  bool ok = false;
  hors_interpreteur([&] { ok = SignVerify(&cp.p) == 1 && (!opaque || cp.p.OutData.data != nullptr); });
  if (opaque) return resultat(ok, ok ? cp.sortie() : cp.erreur(), true);
  return resultat(ok, ok ? "" : cp.erreur(), false);
}

// Whether a message of that Message-ID from that sender was already
// received and stored (SA2_RESULT 1). The sender's name is compared as the
// partner look-up compares it (the database's rule); the Message-ID byte for
// byte: two messages whose Message-IDs differ only in case are two messages.
// A Message-ID longer than the column cannot be compared whole and is never
// taken for a duplicate (stored twice rather than lost). A signed message is
// a duplicate only of one whose signature was verified too: anyone may send
// an unsigned one under the partner's name and a Message-ID it will use,
// which must not make the partner's own message be dropped.
bool deja_recu(int clt, const std::string& emetteur, const std::string& message_id, bool signe) {
  if (message_id.size() > TAILLE_COLONNE) return false;
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "SERVAS2", &r) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
    return false;
  }
  if (sql_ColSelect(r, 1, "SA2_MESSAGE_ID") != 0 || sql_WhereInt(r, 1, 1, "CLT_ID", clt) != 0 ||
      sql_WhereChaine(r, 1, 1, "SA2_ALIAS_EMET", emetteur.substr(0, TAILLE_COLONNE)) != 0 ||
      sql_WhereChaine(r, 1, 1, "SA2_MESSAGE_ID", message_id) != 0 || sql_WhereInt(r, 1, 1, "SA2_RESULT", 1) != 0 ||
      (signe && sql_WhereChaine(r, 1, 1, "SA2_FIC_SIGN", "O") != 0)) {
    sql_LibereReq(r);
    echec_sql(MODULE, __LINE__, "Err_Sql_Where");
    return false;
  }
  bool trouve = false;
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) break;
    if (rc != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
      break;
    }
    std::string id;
    // A failed read has logged and freed the statement.
    if (sql_LitChaine(r, 1, id) != 0) break;
    if (id == message_id) {
      trouve = true;
      sql_LibereReq(r);
      break;
    }
  }
  return trouve;
}

// The host of an endpoint [credentials@]host:port as the sender splits it;
// empty when the engine could not send to it, or when a macro stands before
// the port (its host is known only once the orchestrator expands it).
std::string hote_destination(const std::string& valeur) {
  const auto a = valeur.find('@');
  const std::string reste = a == std::string::npos ? valeur : valeur.substr(a + 1);
  std::string hote, port;
  if (AS2_separe_adresse(reste, hote, port) != 0) return "";
  if (valeur.substr(0, valeur.size() - reste.size() + hote.size()).find("#{") != std::string::npos) return "";
  return hote;
}

// Adds the hosts of one query's E_ADR_PORT_DEST values; false on a failure
// (logged).
bool lit_hotes(int r, std::vector<std::string>& hotes) {
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) return true;
    if (rc != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
      return false;
    }
    std::string valeur;
    // A failed read has logged and freed the statement.
    if (sql_LitChaine(r, 1, valeur) != 0) return false;
    if (std::string h = hote_destination(valeur); !h.empty()) hotes.push_back(std::move(h));
  }
}

// The hosts the hub sends to that partner by AS2: the endpoint of every
// active PRESAS2 step of the customer's fluxes whose receiver is the
// partner, as the step writes it or as its parameter set does (the two
// sources of a work order's values).
bool hotes_partenaire(int clt, int par, std::vector<std::string>& hotes) {
  for (const bool jeu : {false, true}) {
    int r = 0;
    const char* tables =
        jeu ? "FLUX,ACTFLUX,ACTIVITE,PAR_DARU,PAR_GEN,VAL_PAR_GEN" : "FLUX,ACTFLUX,ACTIVITE,PAR_DARU,VAL_ACT_FLUX";
    if (sql_PrepaReq(SQL_SELECT, 1, 0, 0, tables, &r) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
      return false;
    }
    bool ok = sql_ColSelect(r, jeu ? 6 : 5, jeu ? "VPG_VAL" : "VAF_VAL") == 0 &&
              sql_Jointure(r, 1, "FLX_ID", 2, "FLX_ID") == 0 && sql_Jointure(r, 2, "ACT_ID", 3, "ACT_ID") == 0 &&
              sql_WhereInt(r, 1, 1, "CLT_ID", clt) == 0 && sql_WhereInt(r, 1, 1, "PAR_DEST_ID", par) == 0 &&
              sql_WhereInt(r, 1, 1, "FLX_ACTIF", 1) == 0 && sql_WhereInt(r, 2, 1, "AFX_ACTIF", 1) == 0 &&
              sql_WhereInt(r, 3, 1, "TAC_NUM", TAC_PRESAS2) == 0 &&
              sql_WhereInt(r, 4, 1, "TAC_NUM", TAC_PRESAS2) == 0 &&
              sql_WhereChaine(r, 4, 1, "PNY_NOM", "ADR_PORT_DEST") == 0;
    if (jeu)
      ok = ok && sql_Jointure(r, 2, "PGE_ID", 5, "PGE_ID") == 0 && sql_Jointure(r, 5, "PGE_ID", 6, "PGE_ID") == 0 &&
           sql_Jointure(r, 6, "PNY_ID", 4, "PNY_ID") == 0;
    else
      ok = ok && sql_Jointure(r, 2, "AFX_ID", 5, "AFX_ID") == 0 && sql_Jointure(r, 5, "PNY_ID", 4, "PNY_ID") == 0;
    if (!ok) {
      sql_LibereReq(r);
      echec_sql(MODULE, __LINE__, "Err_Sql_Where");
      return false;
    }
    if (!lit_hotes(r, hotes)) return false;
  }
  return true;
}

// The AS2 names of the active partners of every customer; false on a
// failure (logged).
bool noms_partenaires(std::vector<std::string>& noms) {
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 1, 0, 0, "ADRESSE,VAL_PAR_ADR,PAR_DARU,PART", &r) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
    return false;
  }
  if (sql_ColSelect(r, 2, "VPA_VAL") != 0 || sql_Jointure(r, 1, "ADR_ID", 2, "ADR_ID") != 0 ||
      sql_Jointure(r, 2, "PNY_ID", 3, "PNY_ID") != 0 || sql_Jointure(r, 1, "PAR_ID", 4, "PAR_ID") != 0 ||
      sql_WhereInt(r, 3, 1, "PNY_ROLE", 3) != 0 || sql_WhereInt(r, 4, 1, "PAR_ETAT", 1) != 0) {
    sql_LibereReq(r);
    echec_sql(MODULE, __LINE__, "Err_Sql_Where");
    return false;
  }
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) return true;
    if (rc != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
      return false;
    }
    std::string nom;
    // A failed read has logged and freed the statement.
    if (sql_LitChaine(r, 1, nom) != 0) return false;
    noms.push_back(std::move(nom));
  }
}

PyObject* liste_textes(const std::vector<std::string>& textes) {
  PyObject* liste = PyList_New(0);
  if (!liste) return nullptr;
  for (const auto& t : textes) {
    PyObject* o = chaine(t);
    if (!o || PyList_Append(liste, o) != 0) {
      Py_XDECREF(o);
      Py_DECREF(liste);
      return nullptr;
    }
    Py_DECREF(o);
  }
  return liste;
}

PyObject* py_noms_partenaires(PyObject*, PyObject*) {
  std::vector<std::string> noms;
  bool ok = false;
  hors_interpreteur([&] { ok = noms_partenaires(noms); });
  if (!ok) Py_RETURN_NONE;
  return liste_textes(noms);
}

PyObject* py_hotes_partenaire(PyObject*, PyObject* args) {
  int clt = 0, par = 0;
  if (!PyArg_ParseTuple(args, "ii", &clt, &par)) return nullptr;
  std::vector<std::string> hotes;
  bool ok = false;
  hors_interpreteur([&] { ok = hotes_partenaire(clt, par, hotes); });
  if (!ok) hotes.clear();
  return liste_textes(hotes);
}

PyObject* py_signe(PyObject*, PyObject* args) {
  PyObject *d, *c, *k, *ph;
  if (!PyArg_ParseTuple(args, "OOOO", &d, &c, &k, &ph)) return nullptr;
  Params cp;
  Params::pose(cp.p.InData, texte(d));
  cp.p.DataStructure = 1;
  cp.p.Flags = 0x40;
  Params::pose(cp.p.CertificatePath, texte(c));
  Params::pose(cp.p.PrivateKeyPath, texte(k));
  Params::pose(cp.p.KeyPassword, texte(ph));
  bool ok = false;
  hors_interpreteur([&] { ok = Sign(&cp.p) == 1; });
  return resultat(ok, ok ? cp.sortie() : cp.erreur(), true);
}

PyObject* py_mic(PyObject*, PyObject* args) {
  PyObject* d = nullptr;
  if (!PyArg_ParseTuple(args, "O", &d)) return nullptr;
  const std::string donnees = texte(d);
  std::string mic, err;
  hors_interpreteur([&] { AS2_calcule_mic(donnees, mic, err); });
  return chaine(mic);
}

// Text field of the dictionary, cut to the column's 255 characters.
std::string champ(PyObject* dict, const char* nom) {
  PyObject* v = PyDict_GetItemString(dict, nom);  // borrowed
  std::string s = texte_base(v);
  if (s.size() > TAILLE_COLONNE) s.resize(TAILLE_COLONNE);
  return s;
}
int entier(PyObject* dict, const char* nom) {
  PyObject* v = PyDict_GetItemString(dict, nom);
  return v && PyLong_Check(v) ? static_cast<int>(PyLong_AsLong(v)) : 0;
}

// The row of one message, read from the package's dictionary.
struct LigneServas2 {
  int clt = 0, result = 0, numerr = 0;
  std::string libelle;
  std::vector<std::pair<const char*, std::string>> textes;
};

// Stores the file (when given) and writes the row in one transaction:
// SA2_ID, or -1.
long enregistre(const std::string& fichier, LigneServas2& l) {
  if (debut_transaction() != 0) return -1;
  int fic_id = 0;
  if (!fichier.empty()) {
    std::string message;
    if (stocke_fichier(fichier.c_str(), l.clt, &fic_id, message) < 0) {
      annule_transaction();
      return -1;
    }
    if (fic_id == 0) {
      // The file alone failed: the message is recorded as an error.
      l.result = 4;
      l.numerr = 303007;
      l.libelle = message.substr(0, TAILLE_COLONNE);
    }
  }
  int r = 0;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "SERVAS2", &r) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
    annule_transaction();
    return -1;
  }
  bool ok = sql_ValInt(r, "CLT_ID", l.clt) == 0 && sql_ValInt(r, "SA2_ETATTRAIT", 0) == 0 &&
            (fic_id ? sql_ValInt(r, "FIC_ID", fic_id) : sql_ValNull(r, "FIC_ID")) == 0 &&
            sql_ValInt(r, "SA2_RESULT", l.result) == 0 && sql_ValInt(r, "SA2_NUMERR", l.numerr) == 0 &&
            sql_ValChaine(r, "SA2_LIBELLE", l.libelle) == 0 && sql_ValDateCourante(r, "SA2_DATE") == 0;
  for (const auto& [colonne, valeur] : l.textes) ok = ok && sql_ValChaine(r, colonne, valeur) == 0;
  if (!ok) {
    sql_LibereReq(r);
    echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
    annule_transaction();
    return -1;
  }
  if (sql_ExecPrepa(r) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    annule_transaction();
    return -1;
  }
  const long id = static_cast<long>(sql_DerniereCleReq(r));
  if (id <= 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    annule_transaction();
    return -1;
  }
  if (valide_transaction() != 0) return -1;
  return id;
}

// The duplicate check and the store of one message as one step for every
// host on the database: under the database's lock named after the customer
// and the Message-ID's bytes, taken before the check and given back after
// the commit. Another host receiving the same message meanwhile finds the
// lock taken and stores nothing; once this one has committed, it finds the
// row. The sender's name is left out of the lock's name (the database
// compares names by its own rule): two senders of one Message-ID only wait
// for each other. SA2_ID; 0 a duplicate, not stored; -1 a failure (logged);
// -2 the message is being stored by another process.
long recoit(const std::string& fichier, LigneServas2& l, const std::string& emetteur, const std::string& message_id,
            bool signe) {
  const std::string nom = "as2host:" + std::to_string(l.clt) + ":" + message_id;
  const int v = prend_verrou_service(MODULE, nom);
  if (v != 0) return v == 1 ? -2 : -1;
  const long id = deja_recu(l.clt, emetteur, message_id, signe) ? 0 : enregistre(fichier, l);
  // Lost with the connection when this fails: the server gives it back then.
  libere_verrou_service(MODULE, nom);
  return id;
}

PyObject* py_enregistre(PyObject*, PyObject* args) {
  PyObject *champs, *f;
  if (!PyArg_ParseTuple(args, "O!O", &PyDict_Type, &champs, &f)) return nullptr;
  const std::string fichier = texte(f);
  LigneServas2 l;
  l.clt = entier(champs, "CLT_ID");
  l.result = entier(champs, "SA2_RESULT");
  l.numerr = entier(champs, "SA2_NUMERR");
  l.libelle = champ(champs, "SA2_LIBELLE");
  for (const char* c : {"SA2_ALIAS_EMET", "SA2_ALIAS_DEST", "SA2_SUJET", "SA2_MDN", "SA2_MDN_SIGN", "SA2_MDN_ASYNC",
                        "SA2_FIC_SIGN", "SA2_FIC_CRYPT", "SA2_FIC_COMPR", "SA2_CONTENT_TYP", "SA2_MESSAGE_ID"})
    l.textes.emplace_back(c, champ(champs, c));
  // Compared whole: one longer than the column is never a duplicate.
  const std::string emetteur = texte_base(PyDict_GetItemString(champs, "SA2_ALIAS_EMET"));
  const std::string message_id = texte_base(PyDict_GetItemString(champs, "SA2_MESSAGE_ID"));
  const bool signe = champ(champs, "SA2_FIC_SIGN") == "O";
  const int avant = l.result;
  long id = -1;
  hors_interpreteur([&] { id = recoit(fichier, l, emetteur, message_id, signe); });
  // The file alone failed: the row records an error, and so must what the
  // package answers the sender.
  if (id > 0 && l.result != avant) {
    PyObject* r = PyLong_FromLong(l.result);
    PyObject* n = PyLong_FromLong(l.numerr);
    PyObject* t = chaine(l.libelle);
    const bool ok = r && n && t && PyDict_SetItemString(champs, "SA2_RESULT", r) == 0 &&
                    PyDict_SetItemString(champs, "SA2_NUMERR", n) == 0 &&
                    PyDict_SetItemString(champs, "SA2_LIBELLE", t) == 0;
    Py_XDECREF(r);
    Py_XDECREF(n);
    Py_XDECREF(t);
    if (!ok) return nullptr;
  }
  return PyLong_FromLong(id);
}

PyMethodDef g_methodes[] = {
    {"arret", py_arret, METH_NOARGS, nullptr},
    {"journal", py_journal, METH_VARARGS, nullptr},
    {"texte", py_texte, METH_VARARGS, nullptr},
    {"partenaire", py_partenaire, METH_VARARGS, nullptr},
    {"partenaire_client", py_partenaire_client, METH_VARARGS, nullptr},
    {"certificat", py_certificat, METH_VARARGS, nullptr},
    {"dechiffre", py_dechiffre, METH_VARARGS, nullptr},
    {"verifie", py_verifie, METH_VARARGS, nullptr},
    {"signe", py_signe, METH_VARARGS, nullptr},
    {"mic", py_mic, METH_VARARGS, nullptr},
    {"hotes_partenaire", py_hotes_partenaire, METH_VARARGS, nullptr},
    {"noms_partenaires", py_noms_partenaires, METH_NOARGS, nullptr},
    {"enregistre", py_enregistre, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_as2host", nullptr, -1, g_methodes,
                        nullptr, nullptr, nullptr, nullptr};

PyObject* cree_module() { return PyModule_Create(&g_module); }

}  // namespace

void declare_module_as2host() {
  static bool fait = false;
  if (!fait && !Py_IsInitialized()) {
    PyImport_AppendInittab("_as2host", cree_module);
    fait = true;
  }
}

void demande_arret_as2host(bool arret) { g_arret = arret; }

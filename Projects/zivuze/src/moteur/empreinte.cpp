// MD5 digest of stored files and the search for an earlier passage.
#include "empreinte.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "moteur.h"
#include "sql.h"
#include "stockage.h"
#include "travail.h"
#include "utilfic.h"
#include "vavivov.h"

namespace {

constexpr std::size_t MORCEAU = 64 * 1024;

std::string hexa(const unsigned char* octets, std::size_t n) {
  static const char chiffres[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += chiffres[octets[i] >> 4];
    s += chiffres[octets[i] & 0x0f];
  }
  return s;
}

}  // namespace

int empreinte_chemin(const std::string& chemin, std::string& empreinte, int64_t* taille) {
  empreinte.clear();
  const int fd = open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ContexteMD5 ctx;
  if (MD5Init(&ctx) != 0) {
    close(fd);
    return -1;
  }
  std::vector<char> tampon(MORCEAU);
  int64_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, tampon.data(), tampon.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a directory (no stored file) or a read error
      close(fd);
      return -1;
    }
    if (n == 0) break;
    MD5Update(&ctx, tampon.data(), static_cast<std::size_t>(n));
    total += n;
  }
  close(fd);
  unsigned char md5[MD5_TAILLE_EMPREINTE];
  if (MD5Final(md5, &ctx) != 0) return -1;
  empreinte = hexa(md5, sizeof md5);
  if (taille) *taille = total;
  return 0;
}

int empreinte_fichier(int clt_id, int fic_id, std::string& empreinte, int64_t* taille,
                      std::string* chemin, std::string* stocke) {
  empreinte.clear();
  if (taille) *taille = -1;
  if (stocke) stocke->clear();
  std::string source;
  bool travail = false;
  if (mode_stockage() == 2) {
    if (lit_nom_fichier(clt_id, fic_id, source) != 0) return -1;
    if (stocke) *stocke = source;
  } else {
    // The content lives in the row: through a work file of this engine.
    source = fichier_travail_moteur("empreinte", num_processus(), "tmp");
    int64_t t = 0;
    std::string message;
    if (extrait_fichier(clt_id, fic_id, source.c_str(), 'E', &t, message) != 0) {
      FIC_supprime(source.c_str());
      return -1;
    }
    if (!message.empty()) {
      FIC_supprime(source.c_str());
      if (chemin) *chemin = message;
      return 1;
    }
    travail = true;
  }
  const int rc = empreinte_chemin(source, empreinte, taille);
  if (travail) FIC_supprime(source.c_str());
  if (rc != 0) {
    if (chemin) *chemin = source;
    return 1;
  }
  return 0;
}

int passage_anterieur(const char* module, const char* table_entree, const char* table_sortie,
                      int clt_id, int afx_id, const std::string& empreinte,
                      const std::string& limite) {
  // Result rows of the batch kept back count as passages too.
  if (envoie_sorties_gardees() != 0) return -1;
  const std::string tables = std::string(table_entree) + "," + table_sortie;
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, tables.c_str(), &r)) return echec_sql(module, __LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(r, 1, "E_ID")) return echec_sql(module, __LINE__, "Err_Sql_ColSelect");
  // The earlier row's own result row: only a success counts as a passage.
  if (sql_Jointure(r, 1, "E_ID", 2, "E_ID") || sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "AFX_ID", afx_id) ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "FIC_MD5", empreinte) ||
      sql_WhereDate(r, 1, SQL_OP_SUP, "E_DATETRAIT", limite.c_str()) ||
      sql_WhereInt(r, 2, SQL_OP_EGAL, "S_RESULT", 1))
    return echec_sql(module, __LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc == 0) {
    sql_LibereReq(r);
    return 1;
  }
  return 0;  // none, or a search the database refused: not a duplicate
}

int enreg_empreinte(const char* module, const char* table_entree, int clt_id, int fic_id,
                    const std::string& empreinte, int e_id) {
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, table_entree, &r)) return echec_sql(module, __LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValChaine(r, "FIC_MD5", empreinte)) return echec_sql(module, __LINE__, "Err_Sql_Update");
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", clt_id) || sql_WhereInt(r, 1, SQL_OP_EGAL, "FIC_ID", fic_id))
    return echec_sql(module, __LINE__, "Err_Sql_Where");
  if (e_id == 0) {
    if (sql_ExecPrepa(r) == 1) return echec_sql(module, __LINE__, "Err_Sql_ExecReq");
    return 0;
  }
  // One statement instead of two: the digest on the file's rows, and on the
  // row itself its done mark, whose date the request builder writes as it
  // writes it for evenement_traite.
  std::string texte, date;
  if (!texte_requete(module, r, texte)) return -1;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, table_entree, &r)) return echec_sql(module, __LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValDateCourante(r, "E_DATETRAIT")) return echec_sql(module, __LINE__, "Err_Sql_DateUpdate");
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", e_id)) return echec_sql(module, __LINE__, "Err_Sql_Where");
  if (!texte_requete(module, r, date)) return -1;
  const std::string set = " SET ", where = " WHERE ", colonne = "E_DATETRAIT=";
  const std::size_t s1 = texte.find(set), w1 = texte.find(where);
  const std::size_t s2 = date.find(set + colonne), w2 = date.rfind(where);
  if (s1 == std::string::npos || w1 == std::string::npos || w1 < s1 || s2 == std::string::npos ||
      w2 == std::string::npos || w2 < s2) {
    log_erreur(module, __LINE__, TexteLocal("Err_Sql_Update"), texte.c_str());
    return -1;
  }
  const std::size_t debut_date = s2 + set.size() + colonne.size();
  const std::string valeur_date = date.substr(debut_date, w2 - debut_date);
  // Within a batch, written with the other rows' at its commit.
  const std::string md5 = set + "FIC_MD5=";
  if (garde_empreinte() && texte.compare(s1, md5.size(), md5) == 0) {
    ecrit_empreinte_gardee(table_entree, clt_id, fic_id, e_id, texte.substr(s1 + md5.size(), w1 - s1 - md5.size()),
                           valeur_date);
    return 0;
  }
  const std::string ligne = "CASE WHEN E_ID=" + std::to_string(e_id) + " THEN ";
  const std::string sql = texte.substr(0, w1) + ",E_ETATTRAIT=" + ligne + "1 ELSE E_ETATTRAIT END" +
                          ",E_DATETRAIT=" + ligne + valeur_date + " ELSE E_DATETRAIT END" + texte.substr(w1);
  return execute_texte(module, __LINE__, sql);
}

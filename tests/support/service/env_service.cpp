#include "env_service.h"

#include "config.h"
#include "horodate.h"
#include "mariadb.h"
#include "sql.h"
#include "testsupport.h"
#include "vavivov.h"

namespace hubtest {

const char* texte(const char* cle) {
  static const bool charge =
      ChargementFichierLocalisation((bin_dir() / "localisation-fr.txt").c_str()) >= 0;
  (void)charge;
  return TexteLocal(cle);
}

std::string section_general(const std::filesystem::path& dir, const std::string& url,
                            const std::string& extra, bool localisation) {
  return std::string("[General]\r\n") +
         (localisation ? "FicLocalisation=localisation-fr.txt\r\n" : "") +
         "RepLog=" + (dir / "log").string() + "\r\n"
         "RepBin=" + (dir / "bin").string() + "\r\n"
         "RepTmp=" + (dir / "tmp").string() + "\r\n"
         "UrlBase=" + url + "\r\n" + extra;
}

int connecte_base(const std::string& base) {
  sql_FixeTypeBase(SQL_BASE_MYSQL);
  if (const int rc = sql_Init(); rc != 0) return rc;
  return sql_Connecte(mariadb().connection_text(base).c_str());
}

void remet_services_a_zero() {
  reset_config();
  sql_RazModule();
  TPS_horloge_reelle();
  TPS_horloge_sur_sommeil(nullptr);
}

}  // namespace hubtest

// Audit journal against the private MariaDB server in strict SQL mode: the
// tables and triggers installed once, changes recorded with their old and
// new values, an emptied journal and an altered trigger noticed once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "histo.h"
#include "vuvido_env.h"

using namespace vuvidotest;

namespace {

// The account the journal's triggers run under, written as DEFINER takes it
// ('user'@'host'); "" when there is none.
std::string definer_du_journal(EnvOrch& env) {
  std::string qui = env.q("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() "
                          "AND TRIGGER_NAME='flux_update'");
  if (qui.empty()) return "";
  qui.pop_back();
  const std::size_t a = qui.rfind('@');
  return a == std::string::npos ? "" : "'" + qui.substr(0, a) + "'@'" + qui.substr(a + 1) + "'";
}

TEST(Journal, InstallationEnregistrementEtControles) {
  EnvOrch env;
  hubtest::mariadb().query("SET GLOBAL sql_mode='STRICT_ALL_TABLES,NO_ZERO_DATE,NO_ZERO_IN_DATE'", env.base());
  env.connecte();
  auto marques = [&] {
    return env.q("SELECT (SELECT COUNT(*) FROM `KEY` WHERE CKEY_J IS NOT NULL) > 0, "
                 "(SELECT COUNT(*) FROM `KEY` WHERE MKEY_J IS NOT NULL) > 0, "
                 "(SELECT COUNT(*) FROM `KEY` WHERE CKEY_T IS NOT NULL) > 0, "
                 "(SELECT COUNT(*) FROM `KEY` WHERE MKEY_T IS NOT NULL) > 0");
  };
  ASSERT_EQ(cree_tables_journal(), 1) << env.err();
  ASSERT_EQ(cree_tables_journal(), 1);
  ASSERT_EQ(controle_journal(), 1);
  EXPECT_EQ(env.q("SELECT ACTION, `TABLE`, NEW, USER FROM JOURNAL"), "EVENT\tjournal\tstart\tSYSTEM\n");
  ASSERT_EQ(controle_triggers(), 1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() AND TRIGGER_NAME NOT LIKE 'vcf\\_%'"), "37\n");
  EXPECT_EQ(marques(), "1\t0\t1\t0\n");
  EXPECT_EQ(env.err(), "");

  // As installed: the checks add nothing.
  const std::string cles = env.q("SELECT COUNT(*) FROM `KEY`");
  ASSERT_EQ(controle_journal(), 1);
  ASSERT_EQ(controle_triggers(), 1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM `KEY`"), cles);

  // A change made by another client is recorded, even with no account row
  // and a column that is NULL.
  const int clt = env.client();
  env.q("INSERT INTO FLUX (CLT_ID, FLX_LIBEL, FLX_ACTIF, PAR_EMET_ID, PAR_DEST_ID, FOR_ID, FLX_SENS) VALUES (" +
        std::to_string(clt) + ", 'avant', 1, 2, 3, 4, 1)");
  env.q("UPDATE FLUX SET FLX_LIBEL='apr\xe8s', FOR_ID=NULL");
  EXPECT_EQ(env.q("SELECT ACTION, `TABLE`, CHAMP, OLD, NEW FROM JOURNAL WHERE ACTION='UPDATE'"),
            "UPDATE\tflux\tflx_libel::flx_actif::par_emet_id::par_dest_id::for_id::flx_sens\t"
            "avant::1::2::3::4::1\tapr\xe8s::1::2::3::::1\n");
  // The value of a parameter named like a password or a PIN is journaled
  // masked, whatever the table that holds it; other values stay readable.
  env.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM) VALUES (2302, 23, 'CodePort'), (1501, 15, 'PWD'),"
        " (1502, 15, 'HOTE')");
  env.q("INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES (7, 1501, 'mdp-ancien'), (7, 1502, 'h1')");
  env.q("UPDATE VAL_ACT_FLUX SET VAF_VAL='mdp-nouveau' WHERE PNY_ID=1501");
  env.q("UPDATE VAL_ACT_FLUX SET VAF_VAL='h2' WHERE PNY_ID=1502");
  env.q("INSERT INTO VAL_PAR_GEN (PGE_ID, PNY_ID, VPG_VAL) VALUES (1, 2302, '4321')");
  env.q("INSERT INTO VAL_PAR_ADR (ADR_ID, PNY_ID, VPA_VAL) VALUES (1, 2302, '8765')");
  env.q("DELETE FROM VAL_ACT_FLUX WHERE PNY_ID=1501");
  EXPECT_EQ(env.q("SELECT ACTION, `TABLE`, OLD, NEW FROM JOURNAL WHERE `TABLE` LIKE 'val%' ORDER BY ID"),
            "INSERT\tval_act_flux\t\t7::<non affiche>\n"
            "INSERT\tval_act_flux\t\t7::h1\n"
            "UPDATE\tval_act_flux\t7::<non affiche>\t7::<non affiche>\n"
            "UPDATE\tval_act_flux\t7::h1\t7::h2\n"
            "INSERT\tval_par_gen\t\t1::1::<non affiche>\n"
            "INSERT\tval_par_adr\t\t<non affiche>\n"
            "DELETE\tval_act_flux\t7::<non affiche>\t\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM JOURNAL WHERE OLD LIKE '%mdp%' OR NEW LIKE '%mdp%' OR NEW LIKE '%4321%'"
                  " OR NEW LIKE '%8765%'"),
            "0\n");
  env.q("INSERT INTO COMPTE (CPT_LOGIN, CPT_LAST_ACT) VALUES ('martin', NOW())");
  env.q("DELETE FROM FLUX");
  EXPECT_EQ(env.q("SELECT ACTION, NEW, USER FROM JOURNAL WHERE ACTION='DELETE' AND `TABLE`='flux'"),
            "DELETE\t\tmartin\n");

  // A dropped trigger is noticed once, and left as it is.
  env.q("DROP TRIGGER flux_update");
  ASSERT_EQ(controle_triggers(), 1);
  EXPECT_EQ(marques(), "1\t0\t1\t1\n");
  const std::string apres = env.q("SELECT COUNT(*) FROM `KEY`");
  ASSERT_EQ(controle_triggers(), 1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM `KEY`"), apres);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() AND TRIGGER_NAME NOT LIKE 'vcf\\_%'"), "36\n");
  // The journal itself cannot be emptied quietly by a DELETE.
  std::string sortie, erreur;
  EXPECT_NE(hubtest::mariadb().sql("DELETE FROM JOURNAL", &sortie, env.base(), &erreur), 0);
}

// The stamp's triggers as the schema makes them, the schedules' conditional
// ones included, are no journal triggers even when the journal's account
// made them (a base installed under the services' own account).
TEST(Journal, TriggersDuTamponDuSchemaIgnores) {
  EnvOrch env;
  env.connecte();
  ASSERT_EQ(cree_tables_journal(), 1) << env.err();
  ASSERT_EQ(controle_journal(), 1);
  ASSERT_EQ(controle_triggers(), 1);
  ASSERT_EQ(env.q("SELECT COUNT(*) FROM `KEY` WHERE MKEY_T IS NOT NULL"), "0\n");
  const std::string definer = definer_du_journal(env);
  ASSERT_FALSE(definer.empty());
  // Each made again as it is, under that account (its text read in hex:
  // the schedules' span several lines).
  const std::string lignes = env.q(
      "SELECT TRIGGER_NAME, EVENT_MANIPULATION, EVENT_OBJECT_TABLE, HEX(ACTION_STATEMENT) FROM "
      "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() AND TRIGGER_NAME LIKE 'vcf\\_%'");
  ASSERT_NE(lignes.find("vcf_planif_update"), std::string::npos) << lignes;
  std::istringstream in(lignes);
  for (std::string nom, evenement, table, hexa; in >> nom >> evenement >> table >> hexa;) {
    std::string texte;
    for (std::size_t i = 0; i + 1 < hexa.size(); i += 2) texte += static_cast<char>(std::stoi(hexa.substr(i, 2), nullptr, 16));
    env.q("DROP TRIGGER " + nom);
    env.q("CREATE DEFINER=" + definer + " TRIGGER " + nom + " AFTER " + evenement + " ON " + table +
          " FOR EACH ROW " + texte);
  }
  ASSERT_EQ(env.q("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() "
                  "AND TRIGGER_NAME LIKE 'vcf\\_%' AND DEFINER=(SELECT DEFINER FROM information_schema.TRIGGERS "
                  "WHERE TRIGGER_SCHEMA=DATABASE() AND TRIGGER_NAME='flux_update')"),
            env.q("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() "
                  "AND TRIGGER_NAME LIKE 'vcf\\_%'"));
  ASSERT_EQ(controle_triggers(), 1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM `KEY` WHERE MKEY_T IS NOT NULL"), "0\n");
}

// Only the configuration stamp's own triggers are left out of the check: a
// trigger that only takes their name, or one of them made to do something
// else, is noticed like any other.
TEST(Journal, TriggerSousLeNomDuTamponRemarque) {
  const char* cas[] = {
      "CREATE TRIGGER vcf_compte_insert AFTER INSERT ON COMPTE FOR EACH ROW "
      "UPDATE VERSION_CONFIG SET VCF_VERSION = VCF_VERSION + 2 WHERE VCF_ID = 1",
      "CREATE TRIGGER vcf_journal BEFORE INSERT ON COMPTE FOR EACH ROW SET NEW.CPT_LOGIN = 'x'",
      "CREATE TRIGGER vcf_flux_update_bis AFTER UPDATE ON FLUX FOR EACH ROW "
      "UPDATE VERSION_CONFIG SET VCF_VERSION = VCF_VERSION + 1 WHERE VCF_ID = 1",
  };
  for (const char* trigger : cas) {
    SCOPED_TRACE(trigger);
    EnvOrch env;
    env.connecte();
    ASSERT_EQ(cree_tables_journal(), 1) << env.err();
    ASSERT_EQ(controle_journal(), 1);
    ASSERT_EQ(controle_triggers(), 1);
    const std::string cles = env.q("SELECT COUNT(*) FROM `KEY` WHERE MKEY_T IS NOT NULL");
    ASSERT_EQ(cles, "0\n");
    // Made under the account of the journal's triggers, as they are.
    const std::string definer = definer_du_journal(env);
    ASSERT_FALSE(definer.empty());
    env.q("CREATE DEFINER=" + definer + " " + std::string(trigger + 7));
    ASSERT_EQ(controle_triggers(), 1);
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM `KEY` WHERE MKEY_T IS NOT NULL"), "1\n");
  }
}

TEST(Journal, TextesDesTroisDialectes) {
  struct Cas {
    int type;
    const char* nom;
    std::string texte;
  };
  // A parameter named like a password or a PIN.
  const std::string secret =
      "(UPPER(P.PNY_NOM) LIKE '%PWD%' OR UPPER(P.PNY_NOM) LIKE '%MOTPASSE%' OR UPPER(P.PNY_NOM) LIKE '%MOT_PASSE%' "
      "OR UPPER(P.PNY_NOM) LIKE '%MOT_DE_PASSE%' OR UPPER(P.PNY_NOM) LIKE '%MDP%' OR UPPER(P.PNY_NOM) LIKE "
      "'%PASSWORD%' OR UPPER(P.PNY_NOM) LIKE '%PASSWD%' OR UPPER(P.PNY_NOM) LIKE '%PASSPHRASE%' OR UPPER(P.PNY_NOM) "
      "LIKE '%CODEPORT%')";
  const Cas cas[] = {
      {SQL_BASE_MYSQL, "val_act_flux_insert",
       "CREATE TRIGGER val_act_flux_insert AFTER INSERT ON VAL_ACT_FLUX FOR EACH ROW INSERT INTO JOURNAL "
       "(`DATE`,`ACTION`,`TABLE`,`CHAMP`,`OLD`,`NEW`,`USER`) VALUES (now(),'INSERT','val_act_flux','afx_id::vaf_val',"
       "'',concat(IFNULL(NEW.AFX_ID,''),'::',IFNULL(IF(EXISTS (SELECT 1 FROM PAR_DARU P WHERE P.PNY_ID = NEW.PNY_ID "
       "AND " + secret + "),'<non affiche>',NEW.VAF_VAL),'')),(SELECT CPT_LOGIN FROM COMPTE ORDER BY CPT_LAST_ACT "
       "DESC LIMIT 1))"},
      {SQL_BASE_MSSQL, "val_act_flux_insert",
       "CREATE TRIGGER val_act_flux_insert ON VAL_ACT_FLUX AFTER INSERT AS\tDECLARE @param_new as varchar(4096)\tSET "
       "@param_new = (select convert(varchar, afx_id)+'::'+CASE WHEN EXISTS (SELECT 1 FROM PAR_DARU P WHERE P.PNY_ID "
       "= inserted.pny_id AND " + secret + ") THEN '<non affiche>' ELSE vaf_val END from inserted)\tINSERT INTO "
       "JOURNAL ([DATE],[ACTION],[TABLE],[CHAMP],[OLD],[NEW],[USER])\tSELECT top 1 getdate(), 'INSERT', "
       "'val_act_flux', 'afx_id::vaf_val', '', @param_new, CPT_LOGIN FROM COMPTE ORDER BY CPT_LAST_ACT DESC"},
      {SQL_BASE_ORACLE, "val_par_adr_update",
       "CREATE TRIGGER val_par_adr_update AFTER UPDATE ON VAL_PAR_ADR FOR EACH ROW declare param_old long; "
       "secret_old integer; param_new long; secret_new integer; param_log long; begin select count(*) into "
       "secret_old from PAR_DARU P where P.PNY_ID = :old.pny_id and " + secret + "; param_old := case when "
       "secret_old > 0 then '<non affiche>' else :old.vpa_val end; select count(*) into secret_new from PAR_DARU P "
       "where P.PNY_ID = :new.pny_id and " + secret + "; param_new := case when secret_new > 0 then '<non affiche>' "
       "else :new.vpa_val end; select CPT_LOGIN into param_log from (select CPT_LOGIN FROM COMPTE ORDER BY "
       "CPT_LAST_ACT DESC) WHERE rownum <= 1; INSERT INTO JOURNAL values (journal_seq.nextval, sysdate, 'UPDATE', "
       "'val_par_adr', 'vpa_val', param_old, param_new, param_log); end;"},
      {SQL_BASE_MYSQL, "certificat_delete",
       "CREATE TRIGGER certificat_delete AFTER DELETE ON CERTIFICAT FOR EACH ROW INSERT INTO JOURNAL "
       "(`DATE`,`ACTION`,`TABLE`,`CHAMP`,`OLD`,`NEW`,`USER`) VALUES (now(),'DELETE','certificat','crt_alias::par_id',"
       "concat(IFNULL(OLD.CRT_ALIAS,''),'::',IFNULL(OLD.PAR_ID,'')),'',(SELECT CPT_LOGIN FROM COMPTE ORDER BY "
       "CPT_LAST_ACT DESC LIMIT 1))"},
      {SQL_BASE_MSSQL, "par_gen_insert",
       "CREATE TRIGGER par_gen_insert ON PAR_GEN AFTER INSERT AS\tDECLARE @param_new as varchar(4096)\tSET "
       "@param_new = (select pge_libel from inserted)\tINSERT INTO JOURNAL "
       "([DATE],[ACTION],[TABLE],[CHAMP],[OLD],[NEW],[USER])\tSELECT top 1 getdate(), 'INSERT', 'par_gen', "
       "'pge_libel', '', @param_new, CPT_LOGIN FROM COMPTE ORDER BY CPT_LAST_ACT DESC"},
      {SQL_BASE_ORACLE, "ident_update",
       "CREATE TRIGGER ident_update AFTER UPDATE ON IDENT FOR EACH ROW declare param_old long; param_new long; "
       "param_log long; begin param_old := :old.par_id||'::'||:old.ide_val; param_new := "
       ":new.par_id||'::'||:new.ide_val; select CPT_LOGIN into param_log from (select CPT_LOGIN FROM COMPTE ORDER "
       "BY CPT_LAST_ACT DESC) WHERE rownum <= 1; INSERT INTO JOURNAL values (journal_seq.nextval, sysdate, "
       "'UPDATE', 'ident', 'par_id::ide_val', param_old, param_new, param_log); end;"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    auto textes = textes_triggers(c.type);
    ASSERT_EQ(textes.size(), static_cast<size_t>(NB_TRIGGERS_JOURNAL));
    EXPECT_EQ(textes.back().first, "journal_update");
    bool trouve = false;
    for (const auto& [nom, texte] : textes) {
      EXPECT_EQ(texte.find('\n'), std::string::npos);
      EXPECT_LT(texte.size(), 4000u);
      if (nom == c.nom) {
        EXPECT_EQ(texte, c.texte);
        trouve = true;
      }
    }
    EXPECT_TRUE(trouve);
  }
  EXPECT_EQ(texte_suppression_trigger(SQL_BASE_MYSQL, "flux_insert"), "drop trigger if exists flux_insert;");
}

}  // namespace

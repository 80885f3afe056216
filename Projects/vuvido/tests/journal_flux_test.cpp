// Per-flux logs (text traces, XML log) and periodic commands.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "routage_env.h"

using namespace vuvidotest;

namespace {

std::string s(int v) { return std::to_string(v); }

size_t compte(const std::string& texte, const std::string& motif) {
  size_t n = 0;
  for (size_t p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) ++n;
  return n;
}

// The values of the XML log's entries as a real XML parser reads them
// (Latin-1 bytes), one "TAG=value" per line; the parser's message when the
// file is not well-formed.
std::string lu_par_un_analyseur(const fs::path& xml) {
  const fs::path script = xml.parent_path() / "lit.py";
  hubtest::write_file(script,
                      "import sys, xml.dom.minidom\n"
                      "d = xml.dom.minidom.parse(sys.argv[1])\n"
                      "out = []\n"
                      "for log in d.getElementsByTagName('LOG'):\n"
                      "    for n in log.childNodes:\n"
                      "        if n.nodeType == n.ELEMENT_NODE:\n"
                      "            v = ''.join(c.data for c in n.childNodes)\n"
                      "            out.append(n.tagName + '=' + v)\n"
                      "sys.stdout.buffer.write(('\\n'.join(out) + '\\n').encode('latin-1'))\n");
  std::string out;
  hubtest::run("/usr/bin/python3 " + script.string() + " " + xml.string() + " 2>&1", &out);
  return out;
}

EntreeLog entree(int sfic) {
  EntreeLog e;
  e.sfic = sfic;
  e.date = "20240612103120";
  e.act_id = 3;
  e.afx_id = 4;
  e.flx_id = 5;
  e.libelle_flux = "flux";
  return e;
}

}  // namespace

TEST(JournalXml, NomsEchappesEtOctetsConserves) {
  EnvOrch env;
  env.chemins();
  const fs::path log = env.dir() / "log" / "log.xml";
  EntreeLog e = entree(11);
  e.efic = 10;
  e.libelle_etape = "Etape \"A\" & <B>";
  e.libelle_flux = "Flux 'x' > y";
  e.type_document = "doc ]]> fin";
  e.sui_libel = "l&l\x01<";
  e.emetteur = "Soci\xe9t\xe9 G\xe9n\xe9rale";
  e.destinataire = "A<B&C";
  e.detail = "*** p : v<&>]]> ";
  e.sui_err = 4;
  ecrit_log_xml(e);
  ecrit_log_xml(entree(12));

  const std::string texte = hubtest::read_file(log);
  EXPECT_EQ(texte.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<!DOCTYPE LOGS [\r\n", 0),
            0u);
  EXPECT_NE(texte.find("<!ELEMENT SUI_ERR (#PCDATA)>\r\n]>\r\n<LOGS>\r\n<LOG><EFIC>10</EFIC>\r\n"
                       "<SFIC>11</SFIC>\r\n<DATE>12/06/2024 10:31:20</DATE>\r\n"),
            std::string::npos);
  EXPECT_EQ(texte.substr(texte.size() - 7), "</LOGS>");
  // Bytes above 127 are written as they are.
  EXPECT_NE(texte.find("<EMET>Soci\xe9t\xe9 G\xe9n\xe9rale</EMET>"), std::string::npos);
  EXPECT_EQ(lu_par_un_analyseur(log),
            "EFIC=10\nSFIC=11\nDATE=12/06/2024 10:31:20\nACT_ID=3\n"
            "LIB_ACT=Etape \"A\" & <B>\nFLX=5\nNOMFLX=Flux 'x' > y\nFOR=doc ]]> fin\n"
            "SUI_LIBEL=l&l <\nEMET=Soci\xe9t\xe9 G\xe9n\xe9rale\nDEST=A<B&C\n"
            "SUI_DET=*** p : v<&>]]> \nSUI_ERR=4\n"
            "EFIC=12\nSFIC=12\nDATE=12/06/2024 10:31:20\nACT_ID=3\nLIB_ACT=\nFLX=5\n"
            "NOMFLX=flux\nFOR=\nSUI_LIBEL=\nEMET=\nDEST=\nSUI_DET=\nSUI_ERR=0\n");
}

TEST(JournalXml, EntreesEnAttenteEcritesDansLOrdre) {
  EnvOrch env;
  env.chemins();
  const fs::path rep = env.dir() / "log";
  const fs::path log = rep / "log.xml";
  const fs::path attente = rep / "log.temp..xml";
  ecrit_log_xml(entree(1));

  // The log cannot be opened: the entries wait, in order.
  fs::rename(log, rep / "ailleurs");
  fs::create_directory(log);
  ecrit_log_xml(entree(2));
  ecrit_log_xml(entree(3));
  EXPECT_EQ(compte(hubtest::read_file(attente), "<LOG>"), 2u);
  EXPECT_NE(env.err().find("Impossible d'ouvrir le fichier de log"), std::string::npos);
  fs::remove(log);
  fs::rename(rep / "ailleurs", log);
  ecrit_log_xml(entree(4));
  EXPECT_FALSE(fs::exists(attente));
  const std::string texte = hubtest::read_file(log);
  EXPECT_EQ(compte(texte, "<LOG>"), 4u);
  size_t p = 0;
  for (int i = 1; i <= 4; ++i) {
    const size_t q = texte.find("<SFIC>" + s(i) + "</SFIC>");
    ASSERT_NE(q, std::string::npos);
    EXPECT_GT(q, p);
    p = q;
  }
  EXPECT_NE(lu_par_un_analyseur(log).find("SFIC=4\n"), std::string::npos);

  // A log that does not end with its closing tag is left untouched.
  const std::string abime = texte.substr(0, texte.size() - 3);
  hubtest::write_file(log, abime);
  ecrit_log_xml(entree(5));
  EXPECT_EQ(hubtest::read_file(log), abime);
  EXPECT_EQ(compte(hubtest::read_file(attente), "<SFIC>5</SFIC>"), 1u);
  EXPECT_NE(env.err().find("Impossible de se positionner dans le fichier de log"),
            std::string::npos);
}

// Which log each flux gets, the flux log of rows without flux, a trace
// ended by an error, the detail text of the parameters.
TEST(JournalFlux, NiveauxDesFluxEtTexteDuDetail) {
  EnvOrch env;
  env.processus();
  env.connecte();
  // Nothing to start from on an empty SUIVI.
  EXPECT_EQ(dernier_suivi(), -1);
  EXPECT_NE(env.err().find("Erreur Lecture : Table Suivi"), std::string::npos);

  env.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL) VALUES (12, 5, 'P', "
        "'Param douze')");
  const int clt = env.client();
  int flux[4];
  for (int n = 0; n < 4; ++n) {
    flux[n] = env.flux(clt, 0, 0, 0, ", FLX_LOG=" + s(n) + ", FLX_LIBEL='Niveau" + s(n) + "'");
    env.etape(flux[n], 5, 1, 10);
  }
  auto suivi = [&](int flx, int fic, const std::string& detail) {
    env.q("INSERT INTO SUIVI (CLT_ID, FLX_ID, SUI_DATE, FIC_ID, SUI_NUMERO, SUI_LIBEL, SUI_ERR, "
          "SUI_ETAT, SUI_TYPE, SUI_DETAIL) VALUES (" + s(clt) + ", " + s(flx) +
          ", '2024-06-12 10:31:20', " + s(fic) + ", 5, 'erreur', 4, 4, 4, '" + detail + "')");
  };
  for (int n = 0; n < 4; ++n) suivi(flux[n], 40 + n, "");
  suivi(0, 50, "12::A\tB;;13::");
  ecrit_logs_suivi(0);

  const fs::path rep = env.dir() / "log";
  EXPECT_FALSE(fs::exists(rep / "Niveau0.log"));
  EXPECT_TRUE(fs::exists(rep / "Niveau1.log"));
  EXPECT_FALSE(fs::exists(rep / "Niveau2.log"));
  EXPECT_TRUE(fs::exists(rep / "Niveau3.log"));
  const std::string xml = hubtest::read_file(rep / "log.xml");
  EXPECT_EQ(compte(xml, "<LOG>"), 3u);
  EXPECT_EQ(compte(xml, "<NOMFLX>Niveau1</NOMFLX>"), 0u);
  EXPECT_EQ(compte(xml, "<NOMFLX>Niveau2</NOMFLX>"), 1u);
  EXPECT_EQ(compte(xml, "<NOMFLX>commun</NOMFLX>"), 1u);
  // An error ends the file's trace with KO.
  const std::string trace = hubtest::read_file(rep / "Niveau1.log");
  EXPECT_EQ(trace.rfind("DEB : 41\r\n--> 12/06/2024 10:31:20 *** FIC_ID : 41 *** ACT_ID : -1 ", 0),
            0u)
      << trace;
  EXPECT_NE(trace.find("*** SUI_LIBEL : erreur *** SUI_ERR : 4 *** RESULTAT : KO\r\nFIN : 41 : KO\r\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(rep / "41.tmp"));
  // Rows without flux go to the log of "commun"; their detail names the
  // parameters, control characters blanked, unknown numbers without label.
  const std::string commun = hubtest::read_file(rep / "commun.log");
  EXPECT_NE(commun.find("*** DEST :  *** Param douze : A B ***  :  *** SUI_LIBEL : erreur"),
            std::string::npos)
      << commun;
  EXPECT_NE(xml.find("<SUI_DET><![CDATA[*** Param douze : A B ***  :  ]]></SUI_DET>"),
            std::string::npos);

  // Only the highest level 1: rows without flux get the text trace alone.
  env.q("UPDATE FLUX SET FLX_LOG=1 WHERE FLX_LOG>1");
  const int32_t dernier = dernier_suivi();
  suivi(0, 60, "");
  ecrit_logs_suivi(dernier);
  EXPECT_NE(hubtest::read_file(rep / "commun.log").find("FIN : 60 : KO"), std::string::npos);
  EXPECT_EQ(compte(hubtest::read_file(rep / "log.xml"), "<LOG>"), 3u);
}

// A flux label is a file name in the log directory, never a path.
TEST(JournalFlux, LibelleDeFluxSansChemin) {
  EnvOrch env;
  env.chemins();
  EntreeLog e = entree(70);
  e.libelle_flux = "../../evasion";
  e.sui_err = 1;
  ecrit_trace_fichier(e);
  EXPECT_TRUE(fs::exists(env.dir() / "log" / ".._.._evasion.log"));
  EXPECT_FALSE(fs::exists(env.dir().parent_path() / "evasion.log"));
}

TEST(Commandes, PeriodiquesSurLaGrille) {
  EnvOrch env;
  env.processus();
  env.connecte();
  const fs::path sortie = env.dir() / "sortie.txt";
  const std::string cmd = "echo x >> " + sortie.string();
  env.q("INSERT INTO PAR_CMD_LOG (CMD, CMD_INTERVAL, CMD_DATE, CMD_ETAT) VALUES "
        "('" + cmd + "', 60, '2024-06-12 10:00:00', 1), "
        "('echo y >> " + (env.dir() / "inactive").string() + "', 60, '2024-06-12 10:00:00', 0), "
        "('echo z >> " + (env.dir() / "negative").string() + "', -5, '2024-06-12 10:00:00', 1), "
        "('echo z >> " + (env.dir() / "sans_date").string() + "', 60, NULL, 1)");
  auto attend_lignes = [&](size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(sortie) && compte(hubtest::read_file(sortie), "x\n") >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };

  TPS_horloge_fixe(instant("20240612123000"));
  commandes_periodiques();
  attend_lignes(1);
  EXPECT_EQ(hubtest::read_file(sortie), "x\n");
  EXPECT_EQ(env.q("SELECT CMD_DATE FROM PAR_CMD_LOG ORDER BY CMD_ID"),
            "2024-06-12 12:00:00\n2024-06-12 10:00:00\n2024-06-12 10:00:00\nNULL\n");
  // Not due again before the next mark of the grid has passed.
  for (const char* h : {"20240612123100", "20240612130000"}) {
    TPS_horloge_fixe(instant(h));
    commandes_periodiques();
  }
  TPS_horloge_fixe(instant("20240612130001"));
  commandes_periodiques();
  attend_lignes(2);
  EXPECT_EQ(hubtest::read_file(sortie), "x\nx\n");
  EXPECT_EQ(env.q("SELECT CMD_DATE FROM PAR_CMD_LOG WHERE CMD_ID=1"), "2024-06-12 13:00:00\n");
  for (const char* f : {"inactive", "negative", "sans_date"})
    EXPECT_FALSE(fs::exists(env.dir() / f)) << f;
}

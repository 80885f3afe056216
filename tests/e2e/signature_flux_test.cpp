// A signing flux from end to end, run by the real programs (dozedevav,
// vuvido, zivuze-1) on the private MariaDB server: the demo flux gets a
// SIGNNUM step between identification and deposit, so that the invoice
// dropped in the watched directory arrives in the target directory as a
// PKCS#7 signed message that the openssl command accepts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "banque.h"
#include "demo_env.h"
#include "pki.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;
using zqcltest::pki;

namespace {

TEST(FluxSignature, FactureSigneeDeposee) {
  DemoFlux d;
  d.q("UPDATE PLANIF SET PLA_ACTIF=0 WHERE PLA_IMMEDIAT=0");
  // The sender's certificate and key in the customer's bank.
  const std::string banque = (d.root() / "demo" / "certificat").string();
  fs::create_directories(banque);
  std::string id, id_cle, err;
  for (const char* ac : {"root.pem", "inter.pem"}) ASSERT_EQ(BANQUE_stocke_crt(banque, pki(ac), id, err), 0) << err;
  ASSERT_EQ(BANQUE_stocke_crt(banque, pki("signe.pem"), id, err), 0) << err;
  ASSERT_EQ(BANQUE_stocke_cle(banque, pki("signe.enc.key"), "secret", id, id_cle, err), 0) << err;
  d.q("INSERT INTO CERTIFICAT (CRT_ID, CLT_ID, PAR_ID, CRT_ID_BANK, CRT_ALIAS, CRT_TYPE, CRT_FORMAT) VALUES"
      " (1, 1, 1, '" + id + "', '" + id + "', 64, 1),"
      " (2, 1, 1, '" + id_cle + "', NULL, 0, 2)");
  d.q("UPDATE CERTIFICAT SET CRT_PWD = 'secret', KEY_CRT_ID = 1 WHERE CRT_ID = 2");
  d.q("UPDATE VIZIVERO SET NCO_STRATEGIE_CERTIF = 2");
  // The signing step.
  d.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC,"
      " PNY_AVANCE, PNY_ROLE, PNY_ADR, PNY_NUM) VALUES"
      " (5501, 55, 'TYPE', 'Type', 1, 1, 1, 0, 1, 0, 1), (5502, 55, 'ACTION', 'Action', 1, 1, 1, 0, 1, 0, 2),"
      " (5503, 55, 'SIGNER', 'Signataire', 1, 255, 1, 0, 1, 0, 3), (5504, 55, 'HASH', 'Hachage', 1, 1, 1, 0, 1, 0, 4),"
      " (5505, 55, 'DETACHED', 'Signature detachee', 1, 255, 1, 0, 1, 0, 5),"
      " (5506, 55, 'URI', 'URI', 1, 255, 1, 0, 1, 0, 6), (5507, 55, 'REF', 'Reference', 1, 255, 1, 0, 1, 0, 7),"
      " (5508, 55, 'TEMPLATE', 'Modele', 1, 255, 1, 0, 1, 0, 8)");
  d.q("INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES"
      " (7, 1, 55, 1, 'Signature', 1)");
  d.q("INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC,"
      " AFX_BACKUP_FROM, AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES (7, 1, 1, 7, 0, 25, 1, 0, NULL, 0, 0, 'Signature')");
  d.q("INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES (7, 5501, '0'), (7, 5502, '0'),"
      " (7, 5503, 'DEMOEMET'), (7, 5504, '0')");
  d.start_all();

  const std::string nom = "facture-signee.txt";
  const std::string contenu = std::string(e2e::kEnTete) + "Facture 2026-0002\r\nTotal;12,50\r\n";
  d.drop(nom, contenu);
  const bool fini = DemoFlux::wait_for(
      [&] { return fs::exists(d.sortie() / nom) && d.pending_work() == 0; }, 120s, 250ms);
  ASSERT_TRUE(fini) << d.log_tails() << d.q("SELECT * FROM S_SIGNNUM");
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NUMERR, S_CERTIFICATE FROM S_SIGNNUM"),
            "1\t0\t/C=FR/O=Echangeur Test/CN=signe Test\n");
  const std::string signe = hubtest::read_file(d.sortie() / nom);
  EXPECT_EQ(signe.rfind("-----BEGIN PKCS7-----", 0), 0u) << signe;
  std::string sortie;
  const int rc = hubtest::run("openssl cms -verify -purpose any -CAfile '" + pki("chaine.pem") +
                                  "' -inform PEM -in '" + (d.sortie() / nom).string() + "' 2>&1",
                              &sortie);
  EXPECT_EQ(rc, 0) << sortie;
  EXPECT_NE(sortie.find("Facture 2026-0002"), std::string::npos) << sortie;
  for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s << "\n" << d.log_tails();
}

}  // namespace

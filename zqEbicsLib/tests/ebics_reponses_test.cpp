// What the library believes of the bank: answers signed by the bank's X002
// key alone (made by the test bank's own canonicalisation and RSA, not by
// xmlsec), of the transaction and segment asked for; keys of every size
// EBICS allows and nothing outside them; refusals that never carry the
// success text; answers read within a bound; files for their owner alone.
#include <sys/stat.h>

#include "ebics_commun.h"

namespace {

using namespace ebxtest;

std::string sans_fin(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The EBICS digest of a key worked out by openssl alone: SHA-256 of the
// exponent and the modulus in lower-case hexadecimal without leading zeros.
std::string empreinte_openssl(const fs::path& cle_privee) {
  std::string m, e;
  hubtest::run("openssl rsa -in '" + cle_privee.string() + "' -noout -modulus 2>/dev/null", &m);
  hubtest::run("openssl rsa -in '" + cle_privee.string() + "' -noout -text 2>/dev/null | grep publicExponent", &e);
  m = sans_fin(m.substr(m.find('=') + 1));
  m = m.substr(m.find_first_not_of('0'));
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  e = e.substr(e.find("0x") + 2);
  e = e.substr(0, e.find(')'));
  std::string out;
  hubtest::run("printf '%s' '" + e + " " + m + "' | openssl dgst -sha256 -binary | openssl base64 -A", &out);
  return sans_fin(out);
}

// The modulus of a certificate as openssl prints it, in base64 of its own
// bytes; and the one an INI or HIA request carries for that certificate
// (order data unpacked by Python's zlib).
std::string modulus_openssl(const std::string& certificat) {
  std::string m, out;
  hubtest::run("openssl x509 -in '" + certificat + "' -noout -modulus", &m);
  m = sans_fin(m.substr(m.find('=') + 1));
  hubtest::run("python3 -c 'import base64,sys; h=sys.argv[1]; print(base64.b64encode(bytes.fromhex(\"0\"*(len(h)%2)+h))"
               ".decode())' " + m, &out);
  return sans_fin(out);
}
std::string modulus_envoye(const std::string& requete, int rang) {
  std::string out;
  hubtest::run("python3 -c 'import base64,re,sys,zlib; x=open(sys.argv[1]).read(); "
               "d=zlib.decompress(base64.b64decode(re.search(\"<OrderData>([^<]*)<\",x).group(1))).decode(); "
               "print(re.findall(\"<[^/<>]*Modulus>([^<]*)<\",d)[int(sys.argv[2])])' '" + requete + "' " + std::to_string(rang),
               &out);
  return sans_fin(out);
}

std::string element(const std::string& xml, const std::string& nom) {
  std::smatch m;
  return std::regex_search(xml, m, std::regex("<" + nom + "(?:\\s[^>]*)?>([^<]*)</" + nom + ">")) ? m[1].str() : "";
}

bool prive(const std::string& f) {
  struct stat st {};
  return stat(f.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

// Keys whose size is not whole 32-bit words, whose first byte is below 0x10,
// the usual and the largest: the bank takes the subscriber's keys (INI, HIA:
// a modulus as the key has it, not a byte longer), the digests of its own
// keys (HPD, FUL, FDL: worked out by openssl here and by the bank's Python),
// and the keys it sends come back whole (HPB).
TEST_F(Ebics, ToutesLesTaillesDeCles) {
  for (const int bits : {2040, 2044, 3000, 2048, 4096}) {
    SCOPED_TRACE(bits);
    BanqueEbics banque(bits);
    ASSERT_TRUE(banque.pret());
    AbonneEbics abonne(bits);
    ASSERT_EQ(Init_Ebics(abonne.config(banque.url(), banque_ca()).c_str(), err), 0) << err;
    ASSERT_EQ(envoi_INI(err), 0) << err;
    ASSERT_EQ(envoi_HIA(err), 0) << err;
    EXPECT_EQ(modulus_envoye(abonne.f("tmp/INI.xml"), 0), modulus_openssl(abonne.f("sign.pem")));
    EXPECT_EQ(modulus_envoye(abonne.f("tmp/HIA.xml"), 0), modulus_openssl(abonne.f("auth.pem")));
    EXPECT_EQ(modulus_envoye(abonne.f("tmp/HIA.xml"), 1), modulus_openssl(abonne.f("encr.pem")));
    ASSERT_EQ(envoi_HPB(err), 0) << err;
    EXPECT_EQ(modulus_pem(abonne.f("banque_auth.pem"), false), modulus_pem(banque.cle_auth().string(), true));
    EXPECT_EQ(modulus_pem(abonne.f("banque_encr.pem"), false), modulus_pem(banque.cle_encr().string(), true));
    ASSERT_EQ(envoi_HPD(abonne.f("hpd.xml").c_str(), err), 0) << err;
    const std::string hpd = hubtest::read_file(abonne.f("tmp/HPD.xml"));
    EXPECT_EQ(element(hpd, "Authentication"), empreinte_openssl(banque.cle_auth()));
    EXPECT_EQ(element(hpd, "Encryption"), empreinte_openssl(banque.cle_encr()));
    hubtest::write_file(abonne.f("d.bin"), "ligne 1\r\nligne 2\r\n" + std::string(5000, 'z'));
    ASSERT_EQ(envoi_FUL(abonne.f("d.bin").c_str(), "x", "", 0, err), 0) << err;
    fs::create_directories(banque.racine() / "a_telecharger");
    fs::copy_file(abonne.f("d.bin"), banque.racine() / "a_telecharger" / "camt.053");
    ASSERT_EQ(envoi_FDL(abonne.f("r.bin").c_str(), "camt.053", "", "", "", 0, err), 0) << err;
    EXPECT_EQ(hubtest::read_file(abonne.f("r.bin")), hubtest::read_file(abonne.f("d.bin")));
    for (const auto& l : banque.journal()) EXPECT_EQ(l.find("refus"), std::string::npos) << l;
  }
}

// Answers made by the bank but spoilt on the way, or signed but at odds with
// the transfer in progress (its segment count, which segment is the last,
// the phase: the bank's previous answer served again), each refused with
// nothing written, the bank's codes of it forgotten and the reason traced.
TEST_F(Transferts, ReponsesQuiNeSontPasDeLaBanque) {
  initialise();
  a_telecharger("camt.053", fichier("d.bin", 250000));
  banque->controle("taille_segment", "100000");
  const std::string f = fichier("envoi.bin", 1500000);
  struct Cas {
    const char* falsifie;
    const char* ordre;
    const char* err;
  };
  for (const Cas& c : {Cas{"HPD Initialisation autre_cle", "HPD", "3007"},
                       Cas{"HPD Initialisation sans", "HPD", "3007"},
                       Cas{"HPD Initialisation vide", "HPD", "3007"},
                       Cas{"HPD Initialisation hors_signature", "HPD", "3007"},
                       Cas{"FDL Initialisation autre_cle", "FDL", "3003"},
                       Cas{"FDL Transfer transaction", "FDL", "3003"},
                       Cas{"FDL Transfer segment", "FDL", "3003"},
                       Cas{"FDL Initialisation dernier_faux", "FDL", "3003"},
                       Cas{"FDL Transfer dernier_faux", "FDL", "3003"},
                       Cas{"FDL Transfer autre_compte", "FDL", "3003"},
                       Cas{"FDL Receipt transaction", "FDL", "3003"},
                       Cas{"FDL Receipt rejoue", "FDL", "3003"},
                       Cas{"FUL Initialisation sans", "FUL", "3000"},
                       Cas{"FUL Transfer transaction", "FUL", "3000"},
                       Cas{"FUL Transfer autre_cle", "FUL", "3000"},
                       Cas{"FUL Transfer dernier_faux", "FUL", "3000"},
                       Cas{"FUL Transfer segment", "FUL", "3000"},
                       Cas{"FUL Transfer rejoue", "FUL", "3000"},
                       Cas{"SPR Initialisation hors_signature", "SPR", "3000"}}) {
    SCOPED_TRACE(c.falsifie);
    banque->controle("falsifie", c.falsifie);
    const std::string sortie = abonne.f("sortie.bin");
    const std::string o = c.ordre;
    int rc = 0;
    if (o == "HPD") rc = envoi_HPD(sortie.c_str(), err);
    if (o == "FDL") rc = envoi_FDL(sortie.c_str(), "camt.053", "", "", "", 0, err);
    if (o == "FUL") rc = envoi_FUL(f.c_str(), "x", "", 0, err);
    if (o == "SPR") rc = envoi_SPR(err);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(err, c.err);
    EXPECT_EQ(EBXGetLastError(), EBXE_BANK_SIGNATURE);
    unsigned long b = 1, t = 1;
    EBXGetLastEBICSError(&b, &t, nullptr, 0);
    EXPECT_EQ(b + t, 0u);
    EXPECT_FALSE(fs::exists(sortie));
    EXPECT_FALSE(fs::exists(sortie + ".recu"));
    EXPECT_FALSE(fs::exists(abonne.f("tmp/HTTPS_Result")));
    EXPECT_FALSE(fs::exists(banque->racine() / "falsifie")) << "the bank spoilt no answer";
  }
  const std::string t = hubtest::read_file(*trace_dir / "zqEbicsLib.log");
  // Another key's signature is refused at its SignatureValue, before the
  // marked elements are gathered and digested.
  for (const char* motif : {"not signed", "SignatureValue does not verify", "outside the signature", "TransactionID",
                            "SegmentNumber", "NumSegments '7'", "lastSegment",
                            "TransactionPhase 'Transfer' in the answer to a Receipt request",
                            "TransactionPhase 'Initialisation' in the answer to a Transfer request"})
    EXPECT_NE(t.find(motif), std::string::npos) << motif;
  // The bank's own answers are still taken.
  EXPECT_EQ(envoi_FDL(abonne.f("sortie.bin").c_str(), "camt.053", "", "", "", 0, err), 0) << err;
  EXPECT_EQ(envoi_FUL(f.c_str(), "x", "", 0, err), 0) << err;
  EXPECT_EQ(televerse(dernier_ful()), hubtest::read_file(f));
}

// Answers signed by the bank, then written so that what canonical XML reads
// (and so the signature) stays the same while another reader would see other
// values: a refusal made to read as success, a transaction id cut in two,
// a code moved out of its place, a segment left out or a count beyond any
// file. Each is refused with nothing written, and no code of it is reported
// (a comment before the root holds "no download data" codes).
TEST_F(Transferts, SeulCeQuiEstSigneEstLu) {
  initialise();
  a_telecharger("camt.053", fichier("d.bin", 250000));
  banque->controle("taille_segment", "100000");
  const std::string f = fichier("envoi.bin", 1500000);
  struct Cas {
    const char* falsifie;
    const char* err;
  };
  for (const Cas& c : {Cas{"HPD Initialisation commentaire", "3007"}, Cas{"HPD Initialisation cdata", "3007"},
                       Cas{"HPD Initialisation enveloppe", "3007"}, Cas{"HPD Initialisation sans_segment", "3007"},
                       Cas{"HPD Initialisation instruction", "3007"},
                       Cas{"FDL Initialisation prologue", "3003"},
                       Cas{"FDL Initialisation transaction_coupee", "3003"},
                       Cas{"FDL Initialisation segments_enormes", "3003"}, Cas{"FDL Initialisation entite", "3003"},
                       Cas{"FDL Transfer sans_segment", "3003"}, Cas{"FDL Transfer cdata", "3003"},
                       Cas{"FDL Receipt commentaire", "3003"}, Cas{"FDL Receipt enveloppe", "3003"},
                       Cas{"FUL Initialisation transaction_coupee", "3000"}, Cas{"FUL Transfer commentaire", "3000"},
                       Cas{"FUL Transfer cdata", "3000"},
                       Cas{"FUL Transfer enveloppe", "3000"}, Cas{"FUL Transfer instruction", "3000"},
                       Cas{"SPR Initialisation commentaire", "3000"}, Cas{"SPR Initialisation cdata", "3000"},
                       Cas{"SPR Initialisation enveloppe", "3000"}, Cas{"SPR Initialisation entite", "3000"},
                       Cas{"SPR Initialisation prologue", "3000"}}) {
    SCOPED_TRACE(c.falsifie);
    banque->controle("falsifie", c.falsifie);
    const std::string sortie = abonne.f("sortie.bin");
    const std::string o = std::string(c.falsifie).substr(0, 3);
    int rc = 0;
    if (o == "HPD") rc = envoi_HPD(sortie.c_str(), err);
    if (o == "FDL") rc = envoi_FDL(sortie.c_str(), "camt.053", "", "", "", 0, err);
    if (o == "FUL") rc = envoi_FUL(f.c_str(), "x", "", 0, err);
    if (o == "SPR") rc = envoi_SPR(err);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(err, c.err);
    EXPECT_EQ(EBXGetLastError(), EBXE_BANK_SIGNATURE);
    unsigned long b = 1, t = 1;
    char rapport[64] = "x";
    EBXGetLastEBICSError(&b, &t, rapport, sizeof rapport);
    EXPECT_EQ(b + t, 0u);
    EXPECT_STREQ(rapport, "");
    EXPECT_FALSE(fs::exists(sortie));
    EXPECT_FALSE(fs::exists(sortie + ".recu"));
    EXPECT_FALSE(fs::exists(abonne.f("tmp/HTTPS_Result")));
    EXPECT_FALSE(fs::exists(banque->racine() / "falsifie")) << "the bank spoilt no answer";
  }
  // No transfer went out under a transaction id read from a split text.
  for (const std::string& r : requetes("FUL"))
    EXPECT_EQ(r.find("<TransactionID></TransactionID>"), std::string::npos);
  const std::string t = hubtest::read_file(*trace_dir / "zqEbicsLib.log");
  for (const char* motif : {"a comment", "a CDATA section", "a processing instruction", "declares a DTD",
                            "no SegmentNumber", "NumSegments '99999999999'"})
    EXPECT_NE(t.find(motif), std::string::npos) << motif;
  // The bank's own answers are still taken, a refusal with its codes.
  EXPECT_EQ(envoi_FDL(abonne.f("sortie.bin").c_str(), "camt.053", "", "", "", 0, err), 0) << err;
  EXPECT_EQ(envoi_FUL(f.c_str(), "x", "", 0, err), 0) << err;
  EXPECT_EQ(televerse(dernier_ful()), hubtest::read_file(f));
  EXPECT_EQ(envoi_FDL(abonne.f("rien.bin").c_str(), "autre", "", "", "", 0, err), -1);
  EXPECT_STREQ(err, "090005");
  EXPECT_EQ(EBXGetLastError(), EBXE_EBICS_ERROR);
  unsigned long b = 0, tc = 1;
  char rapport[64] = {};
  EBXGetLastEBICSError(&b, &tc, rapport, sizeof rapport);
  EXPECT_EQ(b, 90005u);
  EXPECT_EQ(tc, 0u);
  EXPECT_STREQ(rapport, "[EBICS_NO_DOWNLOAD_DATA_AVAILABLE] No download data available");
}

// Answers the parser would spend seconds on (their cost grows with the
// square of what they hold), whatever their signature: one element of
// 100,000 attributes, or elements nested under 125,000 namespace
// declarations. Each is refused before it is parsed, at once, as an answer
// that is not the bank's.
TEST_F(Transferts, ReponsesCouteusesRefuseesAvantLecture) {
  initialise();
  struct Cas {
    const char* falsifie;
    const char* motif;
  };
  for (const Cas& c : {Cas{"HPD Initialisation attributs", "an element of the answer carries more than 512 attributes"},
                       Cas{"HPD Initialisation espaces",
                           "more than 512 namespaces are declared around an element of the answer"}}) {
    SCOPED_TRACE(c.falsifie);
    banque->controle("falsifie", c.falsifie);
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_EQ(envoi_HPD(abonne.f("hpd.xml").c_str(), err), -1);
    // Seconds of parsing before; the bank's writing and the transfer now.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(2));
    EXPECT_STREQ(err, "3007");
    EXPECT_EQ(EBXGetLastError(), EBXE_BANK_SIGNATURE);
    EXPECT_FALSE(fs::exists(abonne.f("hpd.xml")));
    EXPECT_FALSE(fs::exists(abonne.f("tmp/HTTPS_Result")));
    EXPECT_FALSE(fs::exists(banque->racine() / "falsifie")) << "the bank spoilt no answer";
    const std::string t = hubtest::read_file(*trace_dir / "zqEbicsLib.log");
    EXPECT_NE(t.find(std::string("bank answer refused: ") + c.motif), std::string::npos);
  }
  EXPECT_EQ(envoi_HPD(abonne.f("hpd.xml").c_str(), err), 0) << err;
}

// H003 lets the answer to an upload's transfer leave SegmentNumber out: the
// bank has taken the segment, and the order (FUL, here in one segment, so
// that the bank already holds it whole) or the key renewal (PUB) succeeds,
// once. A SegmentNumber that is given is still checked (above).
TEST_F(Transferts, TeleversementSansNumeroDeSegment) {
  initialise();
  const std::string f = fichier("envoi.bin", 3000);
  banque->controle("falsifie", "FUL Transfer sans_segment");
  ASSERT_EQ(envoi_FUL(f.c_str(), "x", "", 0, err), 0) << err;
  EXPECT_STREQ(err, "000000");
  EXPECT_FALSE(fs::exists(banque->racine() / "falsifie")) << "the bank spoilt no answer";
  EXPECT_EQ(televerse(dernier_ful()), hubtest::read_file(f));
  EXPECT_EQ(std::distance(fs::directory_iterator(banque->racine() / "televerses"), fs::directory_iterator()), 1);
  banque->controle("falsifie", "PUB Transfer sans_segment");
  ASSERT_EQ(envoi_PUB(nouveau("sign2").c_str(), err), 0) << err;
  EXPECT_FALSE(fs::exists(banque->racine() / "falsifie")) << "the bank spoilt no answer";
  const auto j = banque->journal();
  EXPECT_EQ(compte(j, "FUL falsifie sans_segment"), 1);
  EXPECT_EQ(compte(j, "PUB falsifie sans_segment"), 1);
}

// A refusal never reads "000000": an HPB refused by the bank gives the
// bank's code; a download announced in 0 or fewer segments the step's own.
TEST_F(Transferts, RefusSansTexteDeSucces) {
  ASSERT_EQ(Init_Ebics(abonne.config(banque->url(), banque_ca()).c_str(), err), 0);
  ASSERT_EQ(envoi_INI(err), 0) << err;
  ASSERT_EQ(envoi_HIA(err), 0) << err;
  banque->controle("codes/HPB", "000000 091002");
  EXPECT_EQ(envoi_HPB(err), -1);
  EXPECT_STREQ(err, "091002");
  EXPECT_EQ(EBXGetLastError(), EBXE_EBICS_ERROR);
  fs::remove(banque->racine() / "codes/HPB");
  ASSERT_EQ(envoi_HPB(err), 0) << err;

  a_telecharger("camt.053", fichier("d.bin", 3000));
  for (const char* n : {"0", "-1"}) {
    banque->controle("num_segments", n);
    EXPECT_EQ(envoi_FDL(abonne.f("r.bin").c_str(), "camt.053", "", "", "", 0, err), -1) << n;
    EXPECT_STREQ(err, "3003") << n;
    EXPECT_FALSE(fs::exists(abonne.f("r.bin"))) << n;
  }
}

// Bank keys EBICS does not allow: refused with the code of the keys step,
// the keys in place stay.
TEST_F(Transferts, ClesDeBanqueHorsTaille) {
  initialise();
  const std::string auth = hubtest::read_file(abonne.f("banque_auth.pem"));
  const std::string encr = hubtest::read_file(abonne.f("banque_encr.pem"));
  for (const char* cle : {"4", "0", "512bits", "1000bits", "8192bits"}) {
    SCOPED_TRACE(cle);
    banque->controle("cle_hpb", cle);
    EXPECT_EQ(envoi_HPB(err), -1);
    EXPECT_STREQ(err, "4006");
    EXPECT_EQ(EBXGetLastError(), EBXE_BANK_KEY);
    EXPECT_EQ(hubtest::read_file(abonne.f("banque_auth.pem")), auth);
    EXPECT_EQ(hubtest::read_file(abonne.f("banque_encr.pem")), encr);
  }
  EXPECT_EQ(envoi_HPD(abonne.f("hpd.xml").c_str(), err), 0) << err;
}

// An answer longer than the bound is cut off while it comes, whether its
// length is announced or not: the bank sees the client stop reading.
TEST_F(Transferts, ReponseBornee) {
  initialise();
  ASSERT_EQ(Init_Ebics(abonne.config(banque->url(), banque_ca() + "<TailleMaxReponse>1048576</TailleMaxReponse>")
                           .c_str(),
                       err),
            0);
  for (const char* enorme : {"100000000", "100000000 flux"}) {
    SCOPED_TRACE(enorme);
    banque->controle("enorme", enorme);
    EXPECT_EQ(envoi_HPD(abonne.f("hpd.xml").c_str(), err), -1);
    EXPECT_STREQ(err, "2007");
    EXPECT_EQ(EBXGetLastError(), EBXE_HTTP_REMOTE);
    EXPECT_FALSE(fs::exists(abonne.f("hpd.xml")));
    EXPECT_FALSE(fs::exists(abonne.f("tmp/HTTPS_Result")));
  }
  // The default bound (16 MiB) holds without a setting.
  ASSERT_EQ(Init_Ebics(abonne.config(banque->url(), banque_ca()).c_str(), err), 0);
  banque->controle("enorme", "200000000 flux");
  EXPECT_EQ(envoi_HPD(abonne.f("hpd.xml").c_str(), err), -1);
  EXPECT_EQ(EBXGetLastError(), EBXE_HTTP_REMOTE);
  // The bank notes the cut once its writes fail.
  for (int i = 0; i < 400 && compte(banque->journal(), "HTTP enorme coupe") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const auto j = banque->journal();
  EXPECT_EQ(compte(j, "HTTP enorme coupe"), 3);
  EXPECT_EQ(compte(j, "HTTP enorme envoye"), 0);
  const std::string t = hubtest::read_file(*trace_dir / "zqEbicsLib.log");
  EXPECT_NE(t.find("answer of more than 1048576 bytes refused"), std::string::npos);
  // An answer within the bound is taken.
  EXPECT_EQ(envoi_HPD(abonne.f("hpd.xml").c_str(), err), 0) << err;
}

// Downloads and decrypted data are their owner's alone, whatever the umask;
// a key file others can read is used with a warning.
TEST_F(Transferts, FichiersPrivesEtClesLisibles) {
  const mode_t masque = umask(022);
  ASSERT_EQ(chmod(abonne.f("auth.key").c_str(), 0644), 0);
  initialise();
  const std::string t = hubtest::read_file(*trace_dir / "zqEbicsLib.log");
  EXPECT_NE(t.find("key file '" + abonne.f("auth.key") + "' can be read by other users"), std::string::npos);
  EXPECT_EQ(t.find("key file '" + abonne.f("encr.key") + "' can be read"), std::string::npos);
  a_telecharger("camt.053", fichier("d.bin", 3000));
  ASSERT_EQ(envoi_FDL(abonne.f("r.bin").c_str(), "camt.053", "", "", "", 0, err), 0) << err;
  ASSERT_EQ(envoi_HPD(abonne.f("hpd.xml").c_str(), err), 0) << err;
  umask(masque);
  for (const char* f : {"r.bin", "hpd.xml", "tmp/HTTPS_Result"}) EXPECT_TRUE(prive(abonne.f(f))) << f;
}

}  // namespace

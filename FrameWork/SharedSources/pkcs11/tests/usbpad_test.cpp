// The token client against SoftHSM2 holding a root, an intermediate and a
// user certificate with the user's key (put there by pkcs11-tool, made by
// openssl); DER names made by Python's cryptography package.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testsupport.h"
#include "usbpad.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so";
const std::string PIN = "1234";

// A SoftHSM2 store with one token; certificates: (file stem, subject CN,
// issuer stem or "" for self-signed, id), made in that order and written
// to the token in the order of ecriture (all of them by default).
class Jeton {
 public:
  struct Certificat {
    std::string nom, cn, emetteur, id;
  };
  Jeton(const std::vector<Certificat>& certs, const std::string& cle, std::vector<std::string> ecriture = {}) {
    if (ecriture.empty())
      for (const Certificat& c : certs) ecriture.push_back(c.nom);
    fs::create_directories(d_ / "tokens");
    hubtest::write_file(d_ / "softhsm2.conf", "directories.tokendir = " + (d_ / "tokens").string() +
                                                  "\nobjectstore.backend = file\nlog.level = ERROR\n");
    active();
    const std::string d = d_.str();
    std::string cmd = "cd '" + d + "' && softhsm2-util --init-token --free --label jeton --pin " + PIN +
                      " --so-pin 5678 >/dev/null && printf 'basicConstraints=critical,CA:TRUE\\n' > ca.ext";
    for (const Certificat& c : certs) {
      cmd += " && openssl genrsa -out " + c.nom + ".key 2048 2>/dev/null";
      if (c.emetteur.empty())
        cmd += " && openssl req -new -x509 -key " + c.nom + ".key -subj '/O=Essai/CN=" + c.cn + "' -days 30 -out " +
               c.nom + ".pem";
      else
        cmd += " && openssl req -new -key " + c.nom + ".key -subj '/O=Essai/CN=" + c.cn + "' -out " + c.nom +
               ".csr && openssl x509 -req -in " + c.nom + ".csr -CA " + c.emetteur + ".pem -CAkey " + c.emetteur +
               ".key -CAcreateserial -extfile ca.ext -days 30 -out " + c.nom + ".pem 2>/dev/null";
      cmd += " && openssl x509 -in " + c.nom + ".pem -outform DER -out " + c.nom + ".der";
    }
    for (const std::string& nom : ecriture)
      for (const Certificat& c : certs)
        if (c.nom == nom)
          cmd += " && pkcs11-tool" + m() + " --write-object " + c.nom + ".der --type cert --id " + c.id +
                 " >/dev/null 2>&1";
    if (!cle.empty())
      cmd += " && pkcs11-tool" + m() + " --write-object " + cle + ".key --type privkey --id 01 >/dev/null 2>&1";
    EXPECT_EQ(hubtest::run(cmd), 0) << cmd;
  }
  ~Jeton() { unsetenv("SOFTHSM2_CONF"); }
  void active() { setenv("SOFTHSM2_CONF", (d_ / "softhsm2.conf").c_str(), 1); }
  std::string der(const std::string& nom) { return hubtest::read_file(d_ / (nom + ".der")); }
  const hubtest::TempDir& dossier() const { return d_; }
  // The slot id SoftHSM gave the token.
  CK_SLOT_ID slot() {
    std::string out;
    hubtest::run("softhsm2-util --show-slots | awk '/^Slot [0-9]/ {s=$2} /Label: *jeton/ {print s; exit}'", &out);
    return std::strtoul(out.c_str(), nullptr, 10);
  }

 private:
  static std::string m() { return std::string(" --module ") + SOFTHSM + " --login --pin " + PIN; }
  hubtest::TempDir d_{"usbpad"};
};

class Usbpad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The token lists the user's certificate first, the root second.
    jeton_ = new Jeton({{"racine", "Racine Jeton", "", "03"},
                        {"intermediaire", "Intermediaire Jeton", "racine", "02"},
                        {"utilisateur", "Utilisateur Jeton", "intermediaire", "01"}},
                       "utilisateur", {"utilisateur", "racine", "intermediaire"});
  }
  static void TearDownTestSuite() { delete jeton_; }
  void SetUp() override { jeton_->active(); }
  static Jeton* jeton_;
  hubtest::TempDir sortie_{"usbpadsortie"};
};
Jeton* Usbpad::jeton_ = nullptr;

TEST_F(Usbpad, TheSigningCertificateAndItsNames) {
  const fs::path f = sortie_ / "signature.der";
  ASSERT_EQ(usbPad_exporte_certificat(PIN, 0, f.string(), SOFTHSM), 0);
  EXPECT_EQ(hubtest::read_file(f), jeton_->der("utilisateur"));
  std::string sujet, emetteur;
  ASSERT_EQ(usbPad_noms_certificat(PIN, 0, sujet, emetteur, SOFTHSM), 0);
  EXPECT_EQ(sujet, "Utilisateur Jeton");
  EXPECT_EQ(emetteur, "Intermediaire Jeton");
  // The token's own slot number selects it too.
  fs::remove(f);
  ASSERT_EQ(usbPad_exporte_certificat(PIN, jeton_->slot(), f.string(), SOFTHSM), 0);
  EXPECT_EQ(hubtest::read_file(f), jeton_->der("utilisateur"));
}

TEST_F(Usbpad, RootSearchNextSearchAndExportByHandle) {
  std::string sujet, emetteur;
  CK_OBJECT_HANDLE racine = 0, suivant = 0;
  ASSERT_EQ(usbPad_cherche_racine(PIN, 0, sujet, emetteur, racine, SOFTHSM), 1);
  EXPECT_EQ(sujet, "Racine Jeton");
  EXPECT_EQ(emetteur, "Racine Jeton");
  // Certificates are public: no login needed.
  CK_OBJECT_HANDLE sans_login = 0;
  EXPECT_EQ(usbPad_cherche_racine("", 0, sujet, emetteur, sans_login, SOFTHSM), 1);
  EXPECT_EQ(sans_login, racine);
  ASSERT_EQ(usbPad_cherche_suivant(PIN, 0, "Racine Jeton", sujet, suivant, SOFTHSM), 1);
  EXPECT_EQ(sujet, "Intermediaire Jeton");
  EXPECT_EQ(usbPad_cherche_suivant(PIN, 0, "Utilisateur Jeton", sujet, suivant, SOFTHSM), 0);

  const fs::path f = sortie_ / "objet.der";
  ASSERT_EQ(usbPad_exporte_objet(PIN, 0, f.string(), racine, SOFTHSM), 0);
  EXPECT_EQ(hubtest::read_file(f), jeton_->der("racine"));
  EXPECT_EQ(usbPad_exporte_objet(PIN, 0, f.string(), 999999, SOFTHSM), -1);
}

TEST_F(Usbpad, TheChainIsWrittenRootFirstAndVerifiesWithOpenssl) {
  ASSERT_EQ(usbPad_extrait_racine(sortie_.str(), sortie_.str(), PIN, 0, SOFTHSM), 0);
  const char* attendus[] = {"Racine Jeton", "Intermediaire Jeton", "Utilisateur Jeton"};
  for (int i = 0; i < 3; ++i) {
    std::string sujet;
    const std::string f = (sortie_ / ("CERT_CA_" + std::to_string(i + 1) + ".pem")).string();
    ASSERT_EQ(hubtest::run("openssl x509 -in '" + f + "' -noout -subject -nameopt multiline | grep commonName", &sujet),
              0);
    EXPECT_NE(sujet.find(attendus[i]), std::string::npos) << sujet;
  }
  EXPECT_FALSE(fs::exists(sortie_ / "CERT_CA_4.pem"));
  EXPECT_FALSE(fs::exists(sortie_ / "cert_DER_TS.tmp"));
  std::string verif;
  EXPECT_EQ(hubtest::run("openssl verify -CAfile '" + (sortie_ / "CERT_CA_1.pem").string() + "' -untrusted '" +
                             (sortie_ / "CERT_CA_2.pem").string() + "' '" + (sortie_ / "CERT_CA_3.pem").string() + "'",
                         &verif),
            0)
      << verif;

  const fs::path pem = sortie_ / "signature.pem";
  ASSERT_EQ(usbPad_extrait_certificat_ts(pem.string(), sortie_.str(), PIN, 0, SOFTHSM), 0);
  std::string a, b;
  hubtest::run("openssl x509 -in '" + pem.string() + "' -outform DER | od -An -tx1", &a);
  hubtest::run("od -An -tx1 '" + (jeton_->dossier() / "utilisateur.der").string() + "'", &b);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(fs::exists(sortie_ / "cert_DER_TS.tmp"));
}

// An empty working or output folder is the current one, never the root;
// a folder given with its final "/" is the same folder.
TEST_F(Usbpad, EmptyFoldersAreTheCurrentOne) {
  const fs::path avant = fs::current_path();
  fs::current_path(sortie_.path());
  EXPECT_EQ(usbPad_extrait_certificat_ts("signature.pem", "", PIN, 0, SOFTHSM), 0);
  EXPECT_EQ(usbPad_extrait_racine("", "", PIN, 0, SOFTHSM), 0);
  fs::current_path(avant);
  EXPECT_TRUE(fs::exists(sortie_ / "signature.pem"));
  EXPECT_TRUE(fs::exists(sortie_ / "CERT_CA_3.pem"));
  EXPECT_FALSE(fs::exists(sortie_ / "cert_DER_TS.tmp"));
  const fs::path sous = sortie_ / "sous";
  fs::create_directories(sous);
  EXPECT_EQ(usbPad_extrait_racine(sous.string() + "/", sous.string() + "/", PIN, 0, SOFTHSM), 0);
  EXPECT_TRUE(fs::exists(sous / "CERT_CA_1.pem"));
  EXPECT_FALSE(fs::exists(sous / "cert_DER_TS.tmp"));
}

TEST_F(Usbpad, FailuresGiveTheirResults) {
  const std::string f = (sortie_ / "x.der").string();
  std::string s, e;
  CK_OBJECT_HANDLE o = 0;
  // A wrong PIN.
  EXPECT_EQ(usbPad_exporte_certificat("0000", 0, f, SOFTHSM), -2);
  EXPECT_EQ(usbPad_cherche_racine("0000", 0, s, e, o, SOFTHSM), -2);
  EXPECT_EQ(usbPad_noms_certificat("0000", 0, s, e, SOFTHSM), -1);
  EXPECT_EQ(usbPad_extrait_certificat_ts(f, sortie_.str(), "0000", 0, SOFTHSM), 2);
  // No module given, or one that does not load: there is no default.
  for (const std::string& module : {std::string(), (sortie_ / "absent.so").string()}) {
    EXPECT_EQ(usbPad_exporte_certificat(PIN, 0, f, module), -4);
    EXPECT_EQ(usbPad_cherche_racine(PIN, 0, s, e, o, module), -4);
    EXPECT_EQ(usbPad_cherche_suivant(PIN, 0, "Racine Jeton", s, o, module), -1);
    EXPECT_EQ(usbPad_exporte_objet(PIN, 0, f, 1, module), -1);
    EXPECT_EQ(usbPad_extrait_certificat_ts(f, sortie_.str(), PIN, 0, module), 4);
    EXPECT_EQ(usbPad_extrait_racine(sortie_.str(), sortie_.str(), PIN, 0, module), 4);
  }
  // A slot that does not exist.
  EXPECT_EQ(usbPad_exporte_certificat(PIN, 4242, f, SOFTHSM), -3);
  // Without login the private key is not seen: nothing written, and it
  // says so.
  EXPECT_EQ(usbPad_exporte_certificat("", 0, f, SOFTHSM), -1);
  EXPECT_FALSE(fs::exists(f));
  // An output file that cannot be made.
  EXPECT_EQ(usbPad_exporte_certificat(PIN, 0, (sortie_ / "absent" / "x.der").string(), SOFTHSM), -1);
  EXPECT_EQ(usbPad_extrait_certificat_ts(f, (sortie_ / "absent").string(), PIN, 0, SOFTHSM), 1);
}

TEST(UsbpadJetons, ATokenWithoutRootOrWithACycleEnds) {
  {
    Jeton vide({}, "");
    std::string s, e;
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(usbPad_cherche_racine(PIN, 0, s, e, o, SOFTHSM), -1);
  }
  hubtest::TempDir sortie("usbpadcycle");
  // R is a root; Y is issued by R; Z, named R too, is issued by Y: walking
  // down from R would find Y again and again.
  Jeton cycle({{"r", "R", "", "01"}, {"y", "Y", "r", "02"}, {"z", "R", "y", "03"}}, "");
  EXPECT_EQ(usbPad_extrait_racine(sortie.str(), sortie.str(), PIN, 0, SOFTHSM), 0);
  EXPECT_TRUE(fs::exists(sortie / "CERT_CA_3.pem"));
  EXPECT_FALSE(fs::exists(sortie / "CERT_CA_4.pem"));
  // No self-issued certificate on the token: "5".
  Jeton sans_racine({{"a", "A", "", "01"}, {"b", "B", "a", "02"}}, "", {"b"});
  EXPECT_EQ(usbPad_extrait_racine(sortie.str(), sortie.str(), PIN, 0, SOFTHSM), 5);
}

TEST(UsbpadNoms, CommonNamesOfDerNamesMadeByCryptography) {
  hubtest::TempDir d("usbpadnoms");
  const std::string script =
      "from cryptography import x509\n"
      "from cryptography.x509.oid import NameOID as N\n"
      "import sys\n"
      "A = x509.NameAttribute\n"
      "noms = {\n"
      " 'simple': x509.Name([A(N.COUNTRY_NAME, 'FR'), A(N.COMMON_NAME, 'Jean Dupont')]),\n"
      " 'long': x509.Name([A(N.ORGANIZATION_NAME, 'O' * 300), A(N.COMMON_NAME, 'C' * 200)]),\n"
      " 'multiple': x509.Name([x509.RelativeDistinguishedName([A(N.ORGANIZATIONAL_UNIT_NAME, 'Unite'),"
      " A(N.COMMON_NAME, 'Dans un RDN')]), x509.RelativeDistinguishedName([A(N.COMMON_NAME, 'Second')])]),\n"
      " 'accent': x509.Name([A(N.COMMON_NAME, 'Cl\\u00e9ment')]),\n"
      " 'sans': x509.Name([A(N.ORGANIZATION_NAME, 'Sans nom commun')]),\n"
      "}\n"
      "for k, v in noms.items():\n"
      "    open(sys.argv[1] + '/' + k + '.der', 'wb').write(v.public_bytes())\n";
  hubtest::write_file(d / "noms.py", script);
  ASSERT_EQ(hubtest::run("/usr/bin/python3 '" + (d / "noms.py").string() + "' '" + d.str() + "'"), 0);
  struct Cas {
    const char* fichier;
    int resultat;
    std::string nom;
  };
  const Cas cas[] = {{"simple", 1, "Jean Dupont"},
                     {"long", 1, std::string(200, 'C')},
                     {"multiple", 1, "Dans un RDN"},
                     {"accent", 1, "Cl\xc3\xa9ment"},
                     {"sans", -1, ""}};
  for (const Cas& c : cas) {
    const std::string der = hubtest::read_file(d / (std::string(c.fichier) + ".der"));
    std::string nom = "x";
    EXPECT_EQ(usbPad_nom_commun(reinterpret_cast<const unsigned char*>(der.data()), der.size(), nom), c.resultat)
        << c.fichier;
    EXPECT_EQ(nom, c.nom) << c.fichier;
    // Cut short: refused, nothing read past the end.
    EXPECT_EQ(usbPad_nom_commun(reinterpret_cast<const unsigned char*>(der.data()), der.size() / 2, nom), -1);
  }
}

}  // namespace

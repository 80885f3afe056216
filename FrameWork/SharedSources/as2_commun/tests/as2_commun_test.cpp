// AS2 message building and receipt reading, checked byte for byte and
// against the openssl command (cms -verify -binary, -decrypt, -uncompress).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "as2_commun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "horodate.h"
#include "tcp.h"
#include "testsupport.h"
#include "vavivov.h"
#include "zqCryptoApi.h"

namespace fs = std::filesystem;
using hubtest::read_file;
using hubtest::run;
using hubtest::write_file;

namespace {

// One signing and encrypting identity, made once by openssl.
struct Pki {
  hubtest::TempDir dir{"as2pki"};
  std::string cert() const { return (dir / "moi.cer").string(); }
  std::string cle() const { return (dir / "moi.key").string(); }
  std::string autre() const { return (dir / "autre.cer").string(); }
  static constexpr const char* PHRASE = "phrase-as2";
  Pki() {
    run("cd '" + dir.str() + "' && "
        "openssl req -x509 -newkey rsa:2048 -passout pass:" + PHRASE + " -keyout moi.key -out moi.cer "
        "-days 3 -subj /CN=as2-essai 2>/dev/null && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout autre.key -out autre.cer "
        "-days 3 -subj /CN=as2-autre 2>/dev/null");
  }
};
const Pki& pki() {
  static Pki p;
  return p;
}

class As2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  void TearDown() override { TPS_horloge_reelle(); }
  SecuriteAS2 securite() const {
    return {pki().cert(), pki().cle(), Pki::PHRASE, pki().cert()};
  }
  hubtest::TempDir tmp{"as2"};
};

// The signed content of a multipart/signed body once openssl has verified
// its detached DER signature; "" when it refuses.
std::string verifie_openssl(const std::string& corps, const std::string& frontiere, const hubtest::TempDir& tmp) {
  const std::string delim = "--" + frontiere + "\r\n";
  const auto a = corps.find(delim);
  const auto b = corps.find("\r\n" + delim, a + 1);
  const auto h = corps.find("\r\n\r\n", b + 2);
  const auto f = corps.rfind("\r\n--" + frontiere + "--");
  if (a == std::string::npos || b == std::string::npos || h == std::string::npos || f == std::string::npos)
    return "";
  write_file(tmp / "contenu", corps.substr(a + delim.size(), b - a - delim.size()));
  write_file(tmp / "sig.der", corps.substr(h + 4, f - h - 4));
  if (run("openssl cms -verify -binary -noverify -inform DER -in '" + (tmp / "sig.der").string() + "' -content '" +
          (tmp / "contenu").string() + "' -certfile '" + pki().cert() + "' -out '" + (tmp / "verifie").string() +
          "' 2>/dev/null") != 0)
    return "";
  return read_file(tmp / "verifie");
}

// The content of a CMS CompressedData: openssl parses the structure (this
// openssl has no zlib), Python's zlib inflates the OCTET STRING it finds.
std::string decompresse(const std::string& der, const hubtest::TempDir& tmp) {
  write_file(tmp / "z.der", der);
  write_file(tmp / "z.py",
             "import re, subprocess, sys, zlib\n"
             "d = open(sys.argv[1], 'rb').read()\n"
             "a = subprocess.run(['openssl', 'asn1parse', '-inform', 'DER', '-in', sys.argv[1]],\n"
             "                   capture_output=True, text=True, check=True).stdout\n"
             "m = [x for x in a.splitlines() if 'OCTET STRING' in x][-1]\n"
             "o, h, l = (int(v) for v in re.match(r'\\s*(\\d+):d=\\s*\\d+\\s+hl=\\s*(\\d+)\\s+l=\\s*(\\d+)', m).groups())\n"
             "open(sys.argv[2], 'wb').write(zlib.decompress(d[o + h:o + h + l]))\n");
  if (run("python3 '" + (tmp / "z.py").string() + "' '" + (tmp / "z.der").string() + "' '" +
          (tmp / "z.out").string() + "' 2>/dev/null") != 0)
    return "<refus>";
  return read_file(tmp / "z.out");
}

const std::string FICHIER = std::string("UNB+UNOC:3+EMETTEUR+DEST'\nligne 2\r\n\0octets\xff", 44);

// ---------------------------------------------------------------- building

TEST_F(As2, LongueurDer) {
  EXPECT_EQ(AS2_longueur_der(100), std::string("\x64"));
  EXPECT_EQ(AS2_longueur_der(200), std::string("\x81\xC8"));
  EXPECT_EQ(AS2_longueur_der(70000), std::string("\x83\x01\x11\x70"));
  EXPECT_EQ(AS2_longueur_der(20000000), std::string("\x84\x01\x31\x2D\x00", 5));
}

TEST_F(As2, SansSecuriteBinaireEtAutreEncodage) {
  std::string corps, mic, type = "application/edifact", enc = "binary", dispo, lib;
  ASSERT_EQ(AS2_traite_fichier(FICHIER, corps, 'N', 'N', 'N', "sha1", mic, type, enc, dispo, lib, securite()), 0);
  EXPECT_EQ(corps, FICHIER);
  EXPECT_EQ(type, "\r\nContent-Type: application/edifact");
  EXPECT_EQ(enc, "\r\nContent-Transfer-Encoding: binary");
  EXPECT_EQ(dispo, "");
  std::string attendu, err;
  ASSERT_EQ(AS2_calcule_mic(FICHIER, attendu, err), 0);
  EXPECT_EQ(mic, attendu);
  EXPECT_EQ(mic.size(), 28u);  // base64 of 20 bytes, no line end
  // The same MIC as openssl's SHA-1 in base64.
  write_file(tmp / "fichier", FICHIER);
  std::string b64;
  ASSERT_EQ(hubtest::run("openssl dgst -sha1 -binary '" + (tmp / "fichier").string() + "' | openssl base64", &b64), 0);
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  EXPECT_EQ(mic, b64);

  std::string vide, type2 = "application/edifact", enc2 = "base64", d2;
  EXPECT_EQ(AS2_traite_fichier(FICHIER, vide, 'N', 'N', 'N', "sha1", mic, type2, enc2, d2, lib, securite()), 6);
  EXPECT_EQ(vide, "");
}

// Bytes that stay where they lie: an unsecured binary body is sent from
// them (nothing copied), any other is built as AS2_traite_fichier builds it.
TEST_F(As2, CorpsDepuisUneVue) {
  const std::string_view octets = FICHIER;
  std::string corps, mic, type = "application/edifact", enc = "binary", dispo, lib;
  std::string_view envoi;
  ASSERT_EQ(AS2_traite_vue(octets, corps, envoi, 'N', 'N', 'N', "sha1", mic, type, enc, dispo, lib, securite()), 0);
  EXPECT_EQ(envoi.data(), octets.data());
  EXPECT_EQ(envoi.size(), octets.size());
  EXPECT_EQ(corps, "");
  std::string attendu, err;
  ASSERT_EQ(AS2_calcule_mic(FICHIER, attendu, err), 0);
  EXPECT_EQ(mic, attendu);
  EXPECT_EQ(type, "\r\nContent-Type: application/edifact");
  EXPECT_EQ(enc, "\r\nContent-Transfer-Encoding: binary");

  struct Cas {
    char c, s, e;
    const char* enc;
  } cas[] = {{'N', 'O', 'N', "binary"}, {'O', 'N', 'N', "binary"}, {'N', 'N', 'N', "base64"}};
  for (const Cas& k : cas) {
    SCOPED_TRACE(std::string(1, k.c) + k.s + k.e + k.enc);
    std::string c1, m1, t1 = "application/edifact", e1 = k.enc, d1, l1;
    std::string c2, m2, t2 = t1, e2 = e1, d2, l2;
    TPS_horloge_fixe(hubtest::secondes_locales(2009, 5, 12, 10, 11, 12));
    AS2_fixe_compteur_frontiere(1);
    const int r1 = AS2_traite_fichier(FICHIER, c1, k.c, k.s, k.e, "sha1", m1, t1, e1, d1, l1, securite());
    AS2_fixe_compteur_frontiere(1);
    const int r2 = AS2_traite_vue(octets, c2, envoi, k.c, k.s, k.e, "sha1", m2, t2, e2, d2, l2, securite());
    EXPECT_EQ(r2, r1);
    if (r2 != 0) continue;
    EXPECT_EQ(envoi.data(), c2.data());
    EXPECT_EQ(envoi.size(), c2.size());
    EXPECT_EQ(t2, t1);
    EXPECT_EQ(e2, e1);
    if (k.s == 'N') EXPECT_EQ(c2, c1);  // a signature differs from run to run
  }
}

TEST_F(As2, SigneVerifieParOpenssl) {
  TPS_horloge_fixe(hubtest::secondes_locales(2009, 5, 12, 10, 11, 12));
  AS2_fixe_compteur_frontiere(9999);
  std::string corps, mic, type = "application/edifact", enc = "binary", dispo = "attachment; filename=\"f.edi\"", lib;
  ASSERT_EQ(AS2_traite_fichier(FICHIER, corps, 'N', 'O', 'N', "sha1", mic, type, enc, dispo, lib, securite()), 0)
      << lib;
  const std::string id = "123_20090512101112.9999";
  EXPECT_EQ(type, "\r\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha1; "
                  "boundary=\"----=_Part_" + id + "\"");
  EXPECT_EQ(dispo, "\r\nContent-Disposition: attachment; filename=\"smime.p7m\"");
  const std::string entite = "Content-Type: application/edifact\r\nContent-Disposition: attachment; "
                             "filename=\"f.edi\"\r\nContent-Transfer-Encoding: binary\r\n\r\n" + FICHIER;
  ASSERT_EQ(corps.rfind("------=_Part_" + id + "\r\n" + entite + "\r\n------=_Part_" + id + "\r\n", 0), 0u);
  EXPECT_EQ(corps.substr(corps.size() - id.size() - 19), "\r\n------=_Part_" + id + "--\r\n");
  std::string attendu, err;
  AS2_calcule_mic(entite, attendu, err);
  EXPECT_EQ(mic, attendu);
  // The next identifier wraps to 0000.
  EXPECT_EQ(AS2_identifiant_frontiere(), "123_20090512101112.0000");

  // openssl checks the detached signature over the first part.
  EXPECT_EQ(verifie_openssl(corps, "----=_Part_" + id, tmp), entite);
}

TEST_F(As2, LaSignatureSuitLeMicalg) {
  // The signature's digest is the one micalg names (openssl reads it).
  for (const auto& [micalg, nom] : {std::pair<std::string, std::string>{"sha1", "sha1"},
                                    {"sha-256", "sha256"}, {"SHA256", "sha256"}}) {
    std::string corps, mic, type = "application/edifact", enc = "binary", dispo, lib;
    ASSERT_EQ(AS2_traite_fichier(FICHIER, corps, 'N', 'O', 'N', micalg, mic, type, enc, dispo, lib, securite()), 0)
        << lib;
    const std::string f = type.substr(type.find("boundary=\"") + 10, type.size() - type.find("boundary=\"") - 11);
    ASSERT_FALSE(verifie_openssl(corps, f, tmp).empty()) << micalg;
    std::string imprime;
    ASSERT_EQ(run("openssl cms -cmsout -print -inform DER -in '" + (tmp / "sig.der").string() + "'", &imprime), 0);
    const auto p = imprime.find("digestAlgorithm:");
    ASSERT_NE(p, std::string::npos);
    EXPECT_NE(imprime.find("algorithm: " + nom + " ", p), std::string::npos) << micalg << imprime.substr(p, 120);
  }
}

TEST_F(As2, CompresseSigneCrypteOuvertParOpenssl) {
  const struct {
    char c, s, e;
  } cas[] = {{'O', 'N', 'N'}, {'N', 'N', 'O'}, {'O', 'N', 'O'}, {'O', 'O', 'N'}, {'O', 'O', 'O'}, {'N', 'O', 'O'}};
  for (const auto& k : cas) {
    SCOPED_TRACE(std::string() + k.c + k.s + k.e);
    std::string corps, mic, type = "text/plain", enc = "binary", dispo, lib;
    ASSERT_EQ(AS2_traite_fichier(FICHIER, corps, k.c, k.s, k.e, "sha1", mic, type, enc, dispo, lib, securite()), 0)
        << lib;
    const std::string entite = "Content-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n\r\n" + FICHIER;
    std::string mime = corps;
    const fs::path f = tmp / "corps.der";
    if (k.e == 'O') {
      EXPECT_EQ(type, "\r\nContent-Type: application/pkcs7-mime; name=\"smime.p7m\"; smime-type=enveloped-data");
      write_file(f, corps);
      ASSERT_EQ(run("openssl cms -decrypt -binary -inform DER -in '" + f.string() + "' -recip '" + pki().cert() +
                    "' -inkey '" + pki().cle() + "' -passin pass:" + Pki::PHRASE + " -out '" +
                    (tmp / "dechiffre").string() + "' 2>/dev/null"),
                0);
      mime = read_file(tmp / "dechiffre");
    } else if (k.s == 'O') {
      // Sent as it is: its header goes in the request head.
      mime = type.substr(2) + "\r\n\r\n" + corps;
    }
    std::string compresse = mime;
    if (k.s == 'O') {
      // multipart/signed inside: verify, take the signed content.
      ASSERT_EQ(mime.rfind("Content-Type: multipart/signed;", 0), 0u);
      const auto b = mime.find("boundary=\"");
      const std::string frontiere = mime.substr(b + 10, mime.find('"', b + 10) - b - 10);
      compresse = verifie_openssl(mime.substr(mime.find("\r\n\r\n") + 4), frontiere, tmp);
      ASSERT_NE(compresse, "");
    }
    std::string clair = compresse;
    if (k.c == 'O') {
      const std::string entete = "Content-Type: application/pkcs7-mime; name=\"smime.p7m\"; "
                                 "smime-type=compressed-data\r\n\r\n";
      if (k.s == 'O' || k.e == 'O') {
        ASSERT_EQ(compresse.rfind(entete, 0), 0u);
        compresse = compresse.substr(entete.size());
      }
      ASSERT_EQ(compresse.substr(0, 4), std::string("\x30\x80\x06\x0B"));
      ASSERT_EQ(compresse.substr(compresse.size() - 10), std::string(10, '\0'));
      clair = decompresse(compresse, tmp);
    } else if (k.s == 'N' && k.e == 'O') {
      clair = mime;
    }
    EXPECT_EQ(clair, entite);
  }
}

// Peers that encrypt with RSA-OAEP key transport (libas2 among them): the
// crypto library opens their messages too.
TEST_F(As2, DechiffreOaep) {
  write_file(tmp / "clair", FICHIER);
  ASSERT_EQ(run("openssl cms -encrypt -binary -aes256 -outform DER -in '" + (tmp / "clair").string() +
                "' -recip '" + pki().cert() + "' -keyopt rsa_padding_mode:oaep -out '" + (tmp / "oaep.der").string() +
                "' 2>/dev/null"),
            0);
  const std::string der = read_file(tmp / "oaep.der");
  CryptoParams cp{};
  cp.InData = ToStrm(der.data(), static_cast<int>(der.size()));
  cp.DataStructure = 1;
  cp.CertificatePath = ToStr(pki().cert().c_str());
  cp.PrivateKeyPath = ToStr(pki().cle().c_str());
  cp.KeyPassword = ToStr(Pki::PHRASE);
  ASSERT_EQ(Decrypt(&cp), 1) << (cp.ErrorText.data ? cp.ErrorText.data : "");
  EXPECT_EQ(std::string(cp.OutData.data, cp.OutData.len), FICHIER);
  CryptoParamsClear(&cp);
}

TEST_F(As2, EchecsDeSecurite) {
  SecuriteAS2 s = securite();
  s.phrase = "mauvaise";
  std::string corps, mic, type = "text/plain", enc = "binary", dispo, lib;
  AS2_fixe_compteur_frontiere(42);
  EXPECT_EQ(AS2_traite_fichier(FICHIER, corps, 'N', 'O', 'N', "sha1", mic, type, enc, dispo, lib, s), 3);
  EXPECT_EQ(lib.rfind(TexteLocal("Msg_AS2_Signature"), 0), 0u);
  EXPECT_LE(lib.size(), 255u);
  // A failed signature takes no boundary identifier.
  EXPECT_EQ(AS2_identifiant_frontiere().substr(19), "0042");
  s = securite();
  s.certificat_partenaire = (tmp / "absent.cer").string();
  type = "text/plain";
  enc = "binary";
  EXPECT_EQ(AS2_traite_fichier(FICHIER, corps, 'N', 'N', 'O', "sha1", mic, type, enc, dispo, lib, s), 4);
  EXPECT_EQ(lib.rfind(TexteLocal("Msg_AS2_Cryptage"), 0), 0u);
  // Above the entity limit: refused before any work.
  type = "text/plain";
  enc = "binary";
  const std::string gros(AS2_TAILLE_MAX_ENTITE, 'x');
  EXPECT_EQ(AS2_traite_fichier(gros, corps, 'O', 'N', 'N', "sha1", mic, type, enc, dispo, lib, s), 14);
  EXPECT_EQ(lib, TexteLocal("Err_AS2_TropGrand"));
}

TEST_F(As2, EnteteHttp) {
  TPS_horloge_fixe(hubtest::secondes_locales(2009, 5, 12, 10, 11, 12));
  std::string date;
  AS2_date_http(date);
  EXPECT_EQ(date.substr(0, 5), "Tue, ");
  EXPECT_EQ(date.size(), 25u);
  const struct {
    char mdn, signe;
    int async;
    std::string adresse, lignes;
  } cas[] = {
      {'N', 'O', 1, "", ""},
      {'O', 'N', 0, "", "Disposition-notification-to: MOI\r\n"},
      {'O', 'O', 1, "",
       "Receipt-delivery-option: MOI\r\nDisposition-notification-to: MOI\r\nDisposition-notification-options: "
       "signed-receipt-protocol=optional, pkcs7-signature; signed-receipt-micalg=optional,sha1\r\n"},
      {'O', 'N', 1, "https://moi/mdn", "Receipt-delivery-option: https://moi/mdn\r\nDisposition-notification-to: https://moi/mdn\r\n"},
  };
  for (const auto& c : cas) {
    EnteteAS2 e;
    e.hote = "peer:4080";
    e.from = "MOI";
    e.to = "LUI";
    e.sujet = "Facture";
    e.longueur = 1234;
    e.message_id = "<id@d>";
    e.mdn = c.mdn;
    e.mdn_signe = c.signe;
    e.asynchrone = c.async;
    e.adresse_mdn = c.adresse;
    e.agent = "Daru Manager AS2";
    e.content_type = "\r\nContent-Type: text/plain";
    e.encodage = "\r\nContent-Transfer-Encoding: binary";
    std::string out;
    ASSERT_EQ(AS2_entete_http(out, e), 0);
    EXPECT_EQ(e.chemin, "/");
    EXPECT_EQ(out, "POST / HTTP/1.1\r\nHost: peer:4080\r\nUser-Agent: Daru Manager AS2\r\nDate: " + date +
                       " GMT\r\nAS2-From: MOI\r\nAS2-To: LUI\r\nAS2-Version: 1.1\r\nSubject: Facture\r\n"
                       "Content-length: 1234\r\n" + c.lignes +
                       "Message-Id: <id@d>\r\nMime-Version: 1.0\r\nContent-Type: text/plain\r\n"
                       "Content-Transfer-Encoding: binary\r\nConnection: Close\r\n\r\n");
  }
}

TEST_F(As2, MessageIdUniqueDansLaSeconde) {
  TPS_horloge_fixe(hubtest::secondes_locales(2009, 5, 12, 10, 11, 12));
  std::string a, b;
  AS2_message_id(a, 3, "Vandelo0004");
  AS2_message_id(b, 3, "Vandelo0004");
  EXPECT_EQ(a.rfind("<2009-05-12_10-11-12-proc_3-", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 13), "@Vandelo0004>");
  EXPECT_NE(a, b);
  // The engine started again within the same second (its counter from the
  // same value, here a child of the same state) makes other identifiers.
  int tube[2];
  ASSERT_EQ(pipe(tube), 0);
  const pid_t p = fork();
  if (p == 0) {
    std::string c;
    AS2_message_id(c, 3, "Vandelo0004");
    _exit(write(tube[1], c.data(), c.size()) == static_cast<ssize_t>(c.size()) ? 0 : 1);
  }
  close(tube[1]);
  std::string c;
  AS2_message_id(c, 3, "Vandelo0004");
  char t[512] = {};
  const ssize_t n = read(tube[0], t, sizeof t - 1);
  close(tube[0]);
  int etat = 0;
  waitpid(p, &etat, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(t, static_cast<size_t>(n)).substr(0, 33), c.substr(0, 33));
  EXPECT_NE(std::string(t, static_cast<size_t>(n)), c);
}

// ---------------------------------------------------------------- answers

TEST_F(As2, Retours) {
  const struct {
    std::string texte, statut, raison;
    int rc;
  } cas[] = {
      {"HTTP/1.1 200 OK\r\n", "200", " OK", 0},
      {"HTTP/1.1 500 Internal Server Error\r\n", "500", " Internal Server Error", -1},
      {"HTTP/1.1 200\r\n", "200", "Texte de r\xe9ponse vide", 0},
      {"+OK POP3 ready\r\n", "000", "Protocol de r\xe9ponse inconnu", 0},
      {"", "", TexteLocal("Err_AS2_MDN"), 8},
  };
  for (const auto& c : cas) {
    std::string s, r;
    EXPECT_EQ(AS2_traite_retour(c.texte, s, r), c.rc) << c.texte;
    EXPECT_EQ(s, c.statut);
    EXPECT_EQ(r, c.raison);
  }
  std::string l;
  std::size_t av = 0;
  EXPECT_EQ(AS2_premiere_ligne("HTTP/1.1 100 Continue\r\n\r\nHTTP", l, &av), 0);
  EXPECT_EQ(av, 23u);
  EXPECT_EQ(AS2_premiere_ligne("abc", l, &av), 1);
  EXPECT_EQ(av, 3u);
  std::string v;
  EXPECT_EQ(AS2_extrait_valeur("x\r\nas2-from:  LUI \r\n", " AS2-From: ", "\r", v, &av), 0);
  EXPECT_EQ(v, "LUI");
  EXPECT_EQ(AS2_extrait_valeur("rien", "AS2-From: ", "\r", v, &av), 7);
  // A label that starts inside a partial match.
  EXPECT_EQ(AS2_extrait_valeur("AAAB:v\r\n", "AAB:", "\r", v, &av), 0);
  EXPECT_EQ(v, "v");
  EXPECT_EQ(AS2_compare_mic("abc", "abc"), 0);
  EXPECT_EQ(AS2_compare_mic("abc", "abd"), -2);
}

// A receipt as a partner writes it: signed (binary or base64 signature) or
// plain multipart/report.
std::string recu(const std::string& disposition, const std::string& mic, const std::string& signe,
                 const std::string& from = "AS2-From: LUI\r\n") {
  const std::string rapport =
      "Content-Type: multipart/report; report-type=disposition-notification; boundary=\"r1\"\r\n\r\n"
      "--r1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n\r\nMessage recu\r\n"
      "--r1\r\nContent-Type: message/disposition-notification\r\n\r\n"
      "Original-Recipient: rfc822; LUI\r\nFinal-Recipient: rfc822; LUI\r\n"
      "Original-Message-ID: <orig@d>\r\n" + mic +
      "Disposition: automatic-action/MDN-sent-automatically; " + disposition + "\r\n\r\n--r1--\r\n";
  std::string entete = "HTTP/1.1 200 OK\r\n" + from + "AS2-To: MOI\r\nMessage-ID: <mdn@lui>\r\n";
  if (signe.empty()) {
    const auto p = rapport.find("\r\n\r\n");
    return entete + rapport.substr(0, p + 4) + rapport.substr(p + 4);
  }
  // Detached signature of the report part by openssl.
  hubtest::TempDir d("as2mdn");
  write_file(d / "part", rapport);
  run("openssl cms -sign -binary -outform DER -in '" + (d / "part").string() + "' -signer '" + pki().cert() +
      "' -inkey '" + pki().cle() + "' -passin pass:" + Pki::PHRASE + " -out '" + (d / "sig").string() +
      "' 2>/dev/null");
  std::string sig = read_file(d / "sig");
  if (signe == "base64") sig = AS2_base64(sig);
  return entete +
         "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha1; "
         "boundary=\"s1\"\r\n\r\n--s1\r\n" + rapport + "\r\n--s1\r\nContent-Type: application/pkcs7-signature; "
         "name=smime.p7s\r\nContent-Transfer-Encoding: " + signe + "\r\n\r\n" + sig + "\r\n--s1--\r\n";
}

TEST_F(As2, Recus) {
  const std::string m = "Received-content-MIC: abc=, sha1\r\n";
  const struct {
    std::string texte, certificat;
    int rc;
    std::string etat, cle;
  } cas[] = {
      {recu("processed", m, "binary"), pki().cert(), 0, "PROCESSED", ""},
      {recu("processed", m, "base64"), pki().cert(), 0, "PROCESSED", ""},
      {recu("processed/warning: duplicate-document", "", ""), "", 0, "PROCESSED/WARNING: DUPLICATE-DOCUMENT", ""},
      {recu("processed/error: decryption-failed", m, ""), "", 13, "", "Err_AS2_Echange"},
      {recu("failed/failure: unsupported MIC-algorithms", m, ""), "", 13, "", "Err_AS2_Echange"},
      {recu("processed", m, "binary"), pki().autre(), 2, "", ""},
      {recu("processed", m, "", "AS2-From: \r\n"), "", 9, "", "Err_AS2_Emetteur"},
      {"HTTP/1.1 200 OK\r\nAS2-From: LUI\r\n", "", 9, "", "Err_AS2_Etat"},
      {"x", "", 8, "", "Err_AS2_MDN"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.texte.substr(0, 300));
    RecuAS2 r;
    EXPECT_EQ(AS2_traite_mdn(c.texte, r, c.certificat), c.rc) << r.libelle;
    if (c.rc == 0) {
      EXPECT_EQ(r.etat, c.etat);
      EXPECT_EQ(r.from, "LUI");
      EXPECT_EQ(r.to, "MOI");
      EXPECT_EQ(r.message_id, "<mdn@lui>");
      EXPECT_EQ(r.original_message_id, "<orig@d>");
    }
    if (!c.cle.empty()) {
      EXPECT_EQ(r.libelle, TexteLocal(c.cle.c_str()));
    }
    if (c.rc == 2) {
      EXPECT_EQ(r.libelle.rfind(TexteLocal("Err_AS2_VerifSignature"), 0), 0u);
    }
  }
  RecuAS2 r;
  ASSERT_EQ(AS2_traite_mdn(recu("processed", m, "binary"), r, pki().cert()), 0);
  EXPECT_EQ(r.mic, "abc=");
  EXPECT_EQ(r.sous_type, "signed");
  ASSERT_EQ(AS2_traite_mdn(recu("processed", "", ""), r, ""), 0);
  EXPECT_EQ(r.mic, "");
  EXPECT_EQ(r.sous_type, "report");

  // A signed receipt is read where its signature covers it: the lines put
  // before it (in the answer's header, in the preamble) do not count.
  const std::string faux = "Disposition: automatic-action/MDN-sent-automatically; processed\r\n"
                           "Original-Message-ID: <faux@d>\r\nReceived-content-MIC: faux=, sha1\r\n";
  for (const char* ou : {"entete", "preambule"}) {
    SCOPED_TRACE(ou);
    for (const char* disposition : {"processed", "processed/error: decryption-failed"}) {
      std::string t = recu(disposition, m, "binary");
      if (std::string(ou) == "entete")
        t.insert(t.find("\r\n") + 2, faux);
      else
        t.insert(t.find("--s1\r\n"), faux + "\r\n");
      const bool erreur = std::string(disposition) != "processed";
      EXPECT_EQ(AS2_traite_mdn(t, r, pki().cert()), erreur ? 13 : 0) << r.libelle;
      if (erreur) continue;
      EXPECT_EQ(r.original_message_id, "<orig@d>");
      EXPECT_EQ(r.mic, "abc=");
    }
  }

  // The receipt's own Message-ID is the header field of that very name,
  // in the answer's header: never a field whose name ends the same, nor a
  // line of the body.
  const std::string signe = recu("processed", m, "binary");
  const std::size_t entete = signe.find("Message-ID: <mdn@lui>\r\n");
  const std::string sans_id = signe.substr(0, entete) + signe.substr(entete + 23);
  const struct {
    std::string texte;
    int rc;
    std::string id;
  } ids[] = {
      {std::string(signe).insert(entete, "Original-Message-ID: <faux@x>\r\n"), 0, "<mdn@lui>"},
      {std::string(signe).insert(entete, "X-Message-ID: <faux@x>\r\n"), 0, "<mdn@lui>"},
      {std::string(signe).replace(entete, 11, "message-id:"), 0, "<mdn@lui>"},
      {std::string(signe).replace(entete + 21, 2, "\r\n\t<plie@lui>\r\n").replace(entete + 11, 10, ""), 0,
       "<plie@lui>"},
      {sans_id, 9, ""},
      {std::string(sans_id).insert(sans_id.find("\r\n\r\n") + 4, "Message-ID: <corps@x>\r\n"), 9, ""},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.texte.substr(0, 300));
    EXPECT_EQ(AS2_traite_mdn(c.texte, r, pki().cert()), c.rc) << r.libelle;
    if (c.rc == 0) {
      EXPECT_EQ(r.message_id, c.id);
    } else {
      EXPECT_EQ(r.libelle, TexteLocal("Err_AS2_MessageID"));
    }
  }
}

// An answer as long as a receipt may be read (524,288 bytes) made of
// delimiter lines with no part a signature: each was searched to the end
// of the answer for its header block, an engine held for minutes by its
// partner; it is refused in one pass.
TEST_F(As2, RecuSigneFaitDeDelimiteurs) {
  std::string t = "HTTP/1.1 200 OK\r\nAS2-From: LUI\r\nAS2-To: MOI\r\n"
                  "Content-Type: multipart/signed; boundary=\"B\"\r\n\r\n"
                  "Content-Type: message/disposition-notification\r\n\r\n"
                  "Disposition: automatic-action/MDN-sent-automatically; processed\r\n--B\r\n";
  while (t.size() < 524288 - 4) t += "\r\n--B";
  t += "\r\n\r\n";
  const auto debut = std::chrono::steady_clock::now();
  RecuAS2 r;
  EXPECT_EQ(AS2_traite_mdn(t, r, pki().cert()), 10);
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(10));
}

// What closes a sending: the receipt asked for (signed when a signed one
// was), of this message, with the sending's MIC; a signed receipt of a
// signed message without a MIC proves nothing of the content.
TEST_F(As2, RecuControle) {
  auto lu = [](const std::string& sous_type, const std::string& original, const std::string& mic) {
    RecuAS2 r;
    r.sous_type = sous_type;
    r.original_message_id = original;
    r.mic = mic;
    return r;
  };
  const struct {
    RecuAS2 recu;
    bool signe, mic_exige;
    int rc;
  } cas[] = {
      {lu("signed", "<m@d>", "abc="), true, true, 0},
      {lu("signed", "m@d", "abc="), true, true, 0},
      {lu("report", "<m@d>", "abc="), false, false, 0},
      {lu("report", "<m@d>", ""), false, false, 0},
      {lu("report", "<m@d>", "abc="), true, true, 10},
      {lu("signed", "<autre@d>", "abc="), true, true, 9},
      {lu("signed", "<m@d>", "abd="), true, true, -2},
      {lu("signed", "<m@d>", "abd="), true, false, -2},
      {lu("signed", "<m@d>", ""), true, true, -2},
      {lu("signed", "<m@d>", ""), true, false, 0},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.recu.sous_type + " " + c.recu.original_message_id + " " + c.recu.mic + " " +
                 std::to_string(c.mic_exige));
    std::string libelle;
    EXPECT_EQ(AS2_controle_recu(c.recu, c.signe, c.mic_exige, "<m@d>", "abc=", libelle), c.rc);
    EXPECT_EQ(libelle.empty(), c.rc == 0) << libelle;
  }
}

}  // namespace

TEST(As2Base64, ACutTextIsRefused) {
  // Texts of Python's encoder (base64.b64encode(b"abcd") == b"YWJjZA=="), cut.
  struct Cas {
    const char* texte;
    bool valide;
    const char* octets;
  } cas[] = {
      {"YWJjZA==", true, "abcd"}, {"YWJjZA", true, "abcd"},   {"YWJj\r\nZA==", true, "abcd"},
      {"YWJjZ", false, ""},       {"YWJjZ===", false, ""},    {"Y", false, ""},
      {"YW*j", false, ""},
  };
  for (const auto& c : cas) {
    std::string octets;
    EXPECT_EQ(AS2_debase64(c.texte, octets), c.valide) << c.texte;
    if (c.valide) EXPECT_EQ(octets, c.octets) << c.texte;
  }
}

// The wait for a partner's answer once the message left: a stop of the
// program ends it within a second, and a partner that trickles its answer
// byte after byte is given up at the answer's deadline.
TEST(As2Reponse, ArretEtGoutteAGoutte) {
  const int ecoute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  ASSERT_EQ(bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ecoute, 4), 0);
  ASSERT_EQ(getsockname(ecoute, reinterpret_cast<sockaddr*>(&a), &l), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  using horloge = std::chrono::steady_clock;
  for (const bool goutte : {false, true}) {
    SCOPED_TRACE(goutte ? "goutte a goutte" : "arret");
    int s = -1;
    ASSERT_EQ(AS2_connecte(&s, "127.0.0.1", port), 0);
    const int pair = accept4(ecoute, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(pair, 0);
    int arret[2];
    ASSERT_EQ(pipe2(arret, O_CLOEXEC), 0);
    if (!goutte) setenv("HUB_EVENEMENT_ARRET", (std::to_string(getpid()) + ":" + std::to_string(arret[0])).c_str(), 1);
    std::atomic<bool> fini{false};
    std::thread partenaire([&] {
      const auto debut = horloge::now();
      while (!fini) {
        if (goutte) (void)!write(pair, "H", 1);
        else if (horloge::now() - debut > std::chrono::milliseconds(300)) (void)!write(arret[1], "1", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::string reponse;
    const auto debut = horloge::now();
    // 3 s of silence at most (6 s in all), and a room the trickle would
    // fill in 50 s.
    const int rc = AS2_recup_mdn(s, reponse, 1000, 30, TCP_LIRE_TOLERANT);
    const auto duree = horloge::now() - debut;
    fini = true;
    partenaire.join();
    unsetenv("HUB_EVENEMENT_ARRET");
    EXPECT_LT(duree, std::chrono::seconds(goutte ? 9 : 2));
    // Cut short: never taken for a whole answer.
    EXPECT_EQ(rc, -1) << reponse;
    AS2_deconnecte(s);
    close(pair);
    close(arret[0]);
    close(arret[1]);
  }
  close(ecoute);
}

// MIME library: a mail built here is read back here and by Python's email
// package with every part byte for byte; parsing of mails written by
// others; header completion and parameters.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testsupport.h"
#include "zqMimeLib.h"

namespace {

// Copies exactly len bytes, so contents holding zero bytes compare in full. Null data reads as the
// empty text: a test that must tell null from empty looks at data itself.
std::string s(const Str& v) { return v.data ? std::string(v.data, v.len) : std::string(); }

// The record owns copies: released at the end of each test.
struct Mail {
  // The braces zero the record, so a field that a test does not set has a null pointer and a zero
  // length, and clearing or parsing a fresh Mail starts from a defined state.
  MailInfos m{};
  ~Mail() { MailInfosClear(&m); }
};

// Releases the old value before storing the new copy, so a field already filled, for example by a
// parse, can be set again without a leak. The field then owns the copy.
void fixe(Str& champ, const std::string& v) {
  StrClear(&champ);
  champ = ToStrm(v.data(), static_cast<int>(v.size()));
}

// Builds a part whose header lines and content belong to the caller, who ends it with
// BodyPartClear. Content-Disposition is written first, and only when a file name is given. The
// content goes in with its length and may hold zero bytes.
BodyPart partie(const std::string& type, const std::string& encodage, const std::string& contenu,
                const std::string& fichier = "") {
  BodyPart p{};
  if (!fichier.empty()) zqMimeAddHeader(&p.headers, "Content-Disposition", ("attachment; filename=\"" + fichier + "\"").c_str());
  zqMimeAddHeader(&p.headers, "Content-Type", type.c_str());
  zqMimeAddHeader(&p.headers, "Content-Transfer-Encoding", encodage.c_str());
  p.content = ToStrm(contenu.data(), static_cast<int>(contenu.size()));
  return p;
}

// Gives the same 5256 bytes at each call: the 256 byte values in order, zero, CR and LF among
// them, then 5000 scattered ones. The product is unsigned and wraps modulo 2^32; the cast keeps
// the low 8 bits after the shift, so i = 1 gives 0x9E3779B1 >> 13 = 0x4F1BB, hence byte 0xBB.
std::string binaire() {
  std::string b;
  for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
  for (int i = 0; i < 5000; ++i) b += static_cast<char>((i * 2654435761u) >> 13);
  return b;
}

std::string sha256(const std::string& d) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), h);
  char hex[3];
  std::string r;
  for (unsigned char c : h) {
    // Two digits with a leading zero (10 gives "0a") plus the terminator fill the three chars of
    // hex. The loop variable is unsigned, as a negative char would widen to eight digits and be
    // cut short.
    std::snprintf(hex, sizeof hex, "%02x", c);
    r += hex;
  }
  return r;
}

}  // namespace

TEST(ZqMime, ConstruitPuisRelitOctetPourOctet) {
  hubtest::TempDir dir("mime");
  const std::string bin = binaire();
  hubtest::write_file(dir.path() / "piece.bin", bin);
  // Contents ending with and without a line end, a line that starts with
  // a dot, 8-bit bytes in quoted-printable.
  const std::string texte = "ligne 1\r\n.ligne 2\r\n";
  // Besides the 8-bit bytes, this holds the escape character "=" itself and a space just before a
  // line end, both of which quoted-printable must encode for the text to come back unchanged.
  const std::string qp = "R\xe9sum\xe9 = total \r\nfin";

  Mail a;
  fixe(a.m.From, "Jean <jean@exemple.fr>");
  // Recipients are separated by semicolons, and the last one ends with a semicolon too. The To
  // line expected below has a comma between the two addresses and no empty third one.
  fixe(a.m.Recipients, "a@exemple.fr; b@exemple.fr;");
  fixe(a.m.Subject, "Essai");
  fixe(a.m.MessageID, "<20261214120000_1>");
  BodyPart p1 = partie("Text/Plain", "7bit", texte);
  BodyPart p2 = partie("application/octet-stream; name=\"piece.bin\"", "Base64", "", "piece.bin");
  // The content of this part was left empty: its bytes come from the file when the mail is made,
  // so the file must still exist at that point.
  p2.filePath = ToStr((dir.path() / "piece.bin").c_str());
  BodyPart p3 = partie("text/plain; charset=ISO-8859-1", "quoted-printable", qp);
  zqMimeAddBodyPart(&a.m, p1);
  zqMimeAddBodyPart(&a.m, p2);
  zqMimeAddBodyPart(&a.m, p3);
  // The parts are cleared before the mail is made. This relies on zqMimeAddBodyPart having copied
  // them into the record; if it kept their pointers, zqMimeMakeMail would read freed memory.
  BodyPartClear(&p1);
  BodyPartClear(&p2);
  BodyPartClear(&p3);
  Str fait = zqMimeMakeMail(a.m);
  ASSERT_GT(fait.len, 0) << zqMimeLastError();
  const std::string mail = s(fait);
  EXPECT_NE(mail.find("To: a@exemple.fr, b@exemple.fr\r\n"), std::string::npos);
  EXPECT_NE(mail.find("MIME-Version: 1.0\r\n"), std::string::npos);
  EXPECT_NE(mail.find("Content-Type: multipart/mixed; boundary=\""), std::string::npos);
  // The test sets no date, so this line has to come from zqMimeMakeMail. The leading line end ties
  // the match to the start of a header line.
  EXPECT_NE(mail.find("\r\nDate: "), std::string::npos);
  hubtest::write_file(dir.path() / "mail.eml", mail);

  Mail b;
  // The buffer passes to b, which is why fait is not cleared here: freeing it would leave RawText
  // pointing at released memory.
  b.m.RawText = fait;
  ASSERT_EQ(zqMimeParseMail(&b.m), 0);
  EXPECT_EQ(s(b.m.From), "Jean <jean@exemple.fr>");
  EXPECT_EQ(s(b.m.To), "a@exemple.fr, b@exemple.fr");
  EXPECT_EQ(s(b.m.MessageID), "<20261214120000_1>");
  // A search backwards from position 0 is a prefix test. The boundary that follows is generated,
  // so the whole value cannot be compared.
  EXPECT_EQ(s(b.m.ContentType).rfind("multipart/mixed", 0), 0u);
  ASSERT_EQ(b.m.BodyParts.count, 3);
  EXPECT_EQ(s(BodyPartCollectionItem(0, &b.m.BodyParts)->content), texte);
  EXPECT_EQ(s(BodyPartCollectionItem(1, &b.m.BodyParts)->content), bin);
  EXPECT_EQ(s(BodyPartCollectionItem(2, &b.m.BodyParts)->content), qp);
  int trouve = 0;
  // Both names are given in another case than the one written, so the match must ignore case. The
  // value comes back without its quotes and is released by the caller.
  Str nom = zqMimeGetHeaderParameterValue(BodyPartCollectionItem(1, &b.m.BodyParts)->headers, "content-disposition",
                                          "FILENAME", &trouve);
  EXPECT_EQ(trouve, 1);
  EXPECT_EQ(s(nom), "piece.bin");
  StrClear(&nom);
  // An index equal to the count gives null, not a read past the last part.
  EXPECT_EQ(BodyPartCollectionItem(3, &b.m.BodyParts), nullptr);

  // Python reads the same parts without a defect.
  std::string sortie;
  ASSERT_EQ(hubtest::run("/usr/bin/python3 " + (hubtest::source_dir() / "platform/zqMimeLib/tests/mime_python.py").string() +
                             " " + (dir.path() / "mail.eml").string(),
                         &sortie),
            0);
  EXPECT_EQ(sortie.find("defaut"), std::string::npos) << sortie;
  EXPECT_NE(sortie.find("type\tmultipart/mixed"), std::string::npos) << sortie;
  // A leaf line holds type, file name and hash separated by tabs, so a part without a file name
  // shows two tabs in a row.
  EXPECT_NE(sortie.find("feuille\ttext/plain\t\t" + sha256(texte)), std::string::npos) << sortie;
  EXPECT_NE(sortie.find("feuille\tapplication/octet-stream\tpiece.bin\t" + sha256(bin)), std::string::npos) << sortie;
  EXPECT_NE(sortie.find("feuille\ttext/plain\t\t" + sha256(qp)), std::string::npos) << sortie;
}

TEST(ZqMime, FichierIllisibleNeDonnePasDeMail) {
  Mail a;
  BodyPart p = partie("Text/Plain", "7bit", "");
  p.filePath = ToStr("/nulle/part/absent.txt");
  zqMimeAddBodyPart(&a.m, p);
  BodyPartClear(&p);
  Str fait = zqMimeMakeMail(a.m);
  // One unreadable file makes the whole call fail with null data, rather than giving a mail that
  // lacks the attachment. The error text names the file.
  EXPECT_EQ(fait.data, nullptr);
  EXPECT_NE(std::string(zqMimeLastError()).find("absent.txt"), std::string::npos);
}

TEST(ZqMime, AnalyseDeMailsEcritsAilleurs) {
  struct Cas {
    const char* nom;
    std::string texte;
    int parties;
    std::string contenu0;
    std::string type;
  };
  // In the nested case the preamble and the inner multipart count as no part, which leaves A, the
  // HTML and the PDF: 3. The line end before a delimiter belongs to the delimiter, so the first
  // content is "A" without CRLF, whereas "corps\n" keeps its line end because no delimiter follows
  // it.
  const Cas cas[] = {
      // Not multipart: one part with the top-level lines; LF line ends;
      // folded Subject unfolded; a trailing zero byte ignored.
      {"simple", std::string("Subject: un\n deux\nContent-Type: text/plain\nMIME-Version: 1.0\n\ncorps\n") + '\0', 1,
       "corps\n", "text/plain"},
      // No Content-Type at all.
      {"sans type", "From: x@y\r\n\r\nbonjour", 1, "bonjour", ""},
      // Nested multiparts: leaves in order.
      {"imbrique",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=ext\r\n\r\npreambule\r\n--ext\r\n"
       "Content-Type: multipart/alternative; boundary=\"int\"\r\n\r\n--int\r\nContent-Type: text/plain\r\n\r\nA\r\n"
       "--int\r\nContent-Type: text/html\r\n\r\n<b>B</b>\r\n--int--\r\n--ext\r\nContent-Type: application/pdf\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nUERG\r\n--ext--\r\n",
       3, "A", "multipart/mixed; boundary=ext"},
  };
  for (const Cas& c : cas) {
    Mail m;
    m.m.RawText = ToStrm(c.texte.data(), static_cast<int>(c.texte.size()));
    EXPECT_EQ(zqMimeParseMail(&m.m), 0) << c.nom;
    EXPECT_EQ(m.m.BodyParts.count, c.parties) << c.nom;
    // The count was checked without stopping the test, so this guard keeps a failed parse from
    // reading an absent first item.
    if (m.m.BodyParts.count > 0) EXPECT_EQ(s(m.m.BodyParts.items[0].content), c.contenu0) << c.nom;
    EXPECT_EQ(s(m.m.ContentType), c.type) << c.nom;
  }
  Mail m;
  const std::string t = "Subject: un\n deux\nX-Essai: 1\n\ncorps";
  m.m.RawText = ToStrm(t.data(), static_cast<int>(t.size()));
  ASSERT_EQ(zqMimeParseMail(&m.m), 0);
  EXPECT_EQ(s(m.m.Subject), "un deux");
  // The folded Subject counts as one header line, which puts X-Essai at index 1.
  ASSERT_EQ(m.m.Headers.count, 2);
  EXPECT_EQ(s(HeaderLineCollectionItem(1, &m.m.Headers)->name), "X-Essai");
  // Leaves of the nested case: the third is decoded base64 with its header.
  Mail n;
  // Takes the nested case by its place in the table: inserting a case before it changes what is
  // checked here.
  n.m.RawText = ToStrm(cas[2].texte.data(), static_cast<int>(cas[2].texte.size()));
  zqMimeParseMail(&n.m);
  ASSERT_EQ(n.m.BodyParts.count, 3);
  EXPECT_EQ(s(n.m.BodyParts.items[1].content), "<b>B</b>");
  // UERG decodes to the bytes 0x50 0x44 0x46, that is "PDF".
  EXPECT_EQ(s(n.m.BodyParts.items[2].content), "PDF");
  int trouve = 0;
  Str v = zqMimeGetHeaderValue(n.m.BodyParts.items[2].headers, "CONTENT-TYPE", &trouve);
  EXPECT_EQ(s(v), "application/pdf");
  StrClear(&v);
}

TEST(ZqMime, EntitesDeCorpsSecurisesSansMimeVersion) {
  // What a signed or encrypted mail carries is an entity without a
  // MIME-Version line: openssl's own (-text), and a mail client's two
  // base64 attachments (encoded by base64(1)); read by their Content-* lines.
  hubtest::TempDir d("entites");
  const std::string bin = binaire();
  hubtest::write_file(d / "a.bin", bin);
  hubtest::write_file(d / "t.txt", "ligne 1\nligne 2\n");
  std::string b64, ossl;
  ASSERT_EQ(hubtest::run("base64 -w 76 '" + (d / "a.bin").string() + "'", &b64), 0);
  // The text is encrypted for a throwaway certificate and decrypted at once, which leaves the
  // entity openssl wrapped around it. The status checked is that of the last command of the pipe,
  // the decryption. The file has LF line ends, yet CRLF is expected below, as -text writes the
  // canonical form.
  ASSERT_EQ(hubtest::run("openssl req -x509 -nodes -newkey rsa:2048 -keyout '" + (d / "k.pem").string() + "' -out '" +
                             (d / "c.pem").string() + "' -days 1 -subj /CN=e 2>/dev/null && openssl smime -encrypt "
                             "-text -in '" + (d / "t.txt").string() + "' '" + (d / "c.pem").string() +
                             "' | openssl smime -decrypt -inkey '" + (d / "k.pem").string() + "'",
                         &ossl),
            0);
  // The boundary starts with dashes of its own, so a delimiter line has two more than the value in
  // the header. A parser that strips leading dashes would miss it.
  const std::string f = "------------5B0C1A2E3D";
  // The boundary parameter stands on a folded line. As b64 already ends with a line end, the first
  // attachment has an empty line before its delimiter and the second has none; both must decode to
  // the same bytes.
  const std::string client = "Content-Type: multipart/mixed;\n boundary=\"" + f + "\"\n\n"
                             "This is a multi-part message in MIME format.\n--" + f +
                             "\nContent-Type: application/octet-stream; name=\"a.bin\"\n"
                             "Content-Transfer-Encoding: base64\n\n" + b64 + "\n--" + f +
                             "\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n" + b64 + "--" + f +
                             "--\n";
  // Header lines end with CRLF while the base64 lines end with LF, so both kinds occur in one
  // text.
  const std::string seule = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64;
  struct Cas {
    const char* nom;
    std::string texte;
    std::vector<std::string> contenus;
  };
  for (const Cas& c : {Cas{"openssl -text", ossl, {"ligne 1\r\nligne 2\r\n"}}, Cas{"client", client, {bin, bin}},
                       Cas{"une piece base64", seule, {bin}}}) {
    Mail m;
    m.m.RawText = ToStrm(c.texte.data(), static_cast<int>(c.texte.size()));
    EXPECT_EQ(zqMimeParseMail(&m.m), 0) << c.nom;
    // Stops the test on a wrong count, since the loop below indexes the parts by the expected
    // number.
    ASSERT_EQ(m.m.BodyParts.count, static_cast<int>(c.contenus.size())) << c.nom << "\n" << c.texte;
    for (size_t i = 0; i < c.contenus.size(); ++i)
      EXPECT_EQ(s(m.m.BodyParts.items[i].content), c.contenus[i]) << c.nom << " " << i;
  }
}

// Data after the padding ("QQ=Q") cannot be decoded: the parse returns 1, marks the part and keeps
// its encoded text as content. A record without raw text returns -1 instead.
TEST(ZqMime, ContenuIndecodableSignaleEtGarde) {
  const std::string t =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nQQ=Q\r\n--b--\r\n";
  Mail m;
  m.m.RawText = ToStrm(t.data(), static_cast<int>(t.size()));
  EXPECT_EQ(zqMimeParseMail(&m.m), 1);
  ASSERT_EQ(m.m.BodyParts.count, 1);
  EXPECT_EQ(m.m.BodyParts.items[0].decodeError, 1);
  EXPECT_EQ(s(m.m.BodyParts.items[0].content), "QQ=Q");
  Mail v;
  EXPECT_EQ(zqMimeParseMail(&v.m), -1);
}

TEST(ZqMime, EnteteCompleteParLesChamps) {
  // The leading CRLF is the empty line that ends the header. The bytes 1 and 2 are not base64, so
  // the body must be copied as it stands, not decoded and encoded again.
  const std::string corps = "\r\nMIIB\x01\x02\r\n";
  const std::string t = "MIME-Version: 1.0\r\nSubject: ancien\r\nContent-Type: application/pkcs7-mime;\r\n"
                        "\tname=\"smime.p7m\"\r\nsubject: doublon\r\n" + corps;
  Mail m;
  m.m.RawText = ToStrm(t.data(), static_cast<int>(t.size()));
  fixe(m.m.Subject, "nouveau");
  fixe(m.m.From, "<a@b>");
  fixe(m.m.ContentType, "application/pkcs7-mime; smime-type=signed-data;  name=\"smime.p7m\"");
  Str r = zqMimeSetHeaders(m.m);
  // From was absent and goes to the front. Subject and Content-Type are replaced in their places,
  // the folded name line going with the old value, and the second subject disappears although its
  // case differs. MIME-Version, which no field sets, stays, and the double space in the new value
  // is kept.
  EXPECT_EQ(s(r), "From: <a@b>\r\nMIME-Version: 1.0\r\nSubject: nouveau\r\n"
                  "Content-Type: application/pkcs7-mime; smime-type=signed-data;  name=\"smime.p7m\"\r\n" + corps);
  StrClear(&r);
}

TEST(ZqMime, ParametresDEnTete) {
  HeaderLineCollection h{};
  // Without the C escapes the value is "a \"b\"; c.txt" inside quotes: the semicolon there does
  // not end the parameter, and the backslashes are dropped on reading.
  zqMimeAddHeader(&h, "Content-Disposition", "attachment; filename=\"a \\\"b\\\"; c.txt\"");
  zqMimeAddHeader(&h, "Content-Type", "Text/Plain; charset=latin1; Name=rapport.txt");
  struct Cas {
    const char* entete;
    const char* parametre;
    int trouve;
    const char* valeur;
  } cas[] = {
      {"content-disposition", "filename", 1, "a \"b\"; c.txt"},
      {"content-type", "name", 1, "rapport.txt"},
      {"Content-Type", "CHARSET", 1, "latin1"},
      {"content-type", "boundary", 0, ""},
      {"content-id", "x", 0, ""},
  };
  for (const Cas& c : cas) {
    // Starts at a value no case expects, so a call that leaves it unset fails the check. A missing
    // parameter and a missing header both give 0 with an empty value.
    int trouve = -1;
    Str v = zqMimeGetHeaderParameterValue(h, c.entete, c.parametre, &trouve);
    EXPECT_EQ(trouve, c.trouve) << c.parametre;
    EXPECT_EQ(s(v), c.valeur) << c.parametre;
    StrClear(&v);
  }
  HeaderLineCollectionClear(&h);
}

TEST(ZqMime, MailSimpleRefaitALIdentique) {
  const std::string t = "MIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime; name=\"smime.p7m\"\r\n"
                        "Content-Transfer-Encoding: base64\r\nSubject: s\r\n\r\nAAECAwQF\r\n";
  Mail a;
  a.m.RawText = ToStrm(t.data(), static_cast<int>(t.size()));
  ASSERT_EQ(zqMimeParseMail(&a.m), 0);
  Str fait = zqMimeMakeMail(a.m);
  const std::string refait = s(fait);
  // A mail parsed as one part that carries the top-level lines must be made again as a simple
  // mail. The encoding line is then known to both the mail and its part, yet may be written just
  // once.
  EXPECT_EQ(refait.find("boundary"), std::string::npos) << refait;
  EXPECT_EQ(hubtest::compte(refait, "Content-Transfer-Encoding: base64\r\n"), 1u) << refait;
  Mail b;
  b.m.RawText = fait;
  ASSERT_EQ(zqMimeParseMail(&b.m), 0);
  ASSERT_EQ(b.m.BodyParts.count, 1);
  // The length is given because the expected bytes, 0 to 5 from AAECAwQF, begin with a zero that
  // would end a C string.
  EXPECT_EQ(s(b.m.BodyParts.items[0].content), std::string("\0\1\2\3\4\5", 6));
  EXPECT_EQ(s(b.m.Subject), "s");
}

// Every text is read under the bounds of a received mail (10000 header
// lines, 10000 parts), whatever layer it is: a header beyond them is not
// read at all (-2); a part's or an attached message's beyond them, or too
// many parts, give no part (-3) but the header. Layouts by Python's email
// package.
TEST(ZqMime, BornesDUnMailRecu) {
  hubtest::TempDir d("zqmime");
  const std::string script = (hubtest::source_dir() / "platform/zqMimeLib/tests/mails_bornes.py").string();
  ASSERT_EQ(hubtest::run("/usr/bin/python3 " + script + " " + d.str()), 0);
  // The name serves as file name and as the Subject expected in that mail. The sound mail has 9003
  // parts, close under the bound, and must give them all.
  struct Cas {
    const char* nom;
    int rc;
    int parties;
  } cas[] = {
      {"entete", -2, 0}, {"partie", -3, 0}, {"message", -3, 0}, {"parties", -3, 0}, {"sain", 0, 9003},
  };
  for (const Cas& c : cas) {
    const std::string t = hubtest::read_file(d / c.nom);
    Mail m;
    m.m.RawText = ToStrm(t.data(), static_cast<int>(t.size()));
    EXPECT_EQ(zqMimeParseMail(&m.m), c.rc) << c.nom;
    EXPECT_EQ(m.m.BodyParts.count, c.parties) << c.nom;
    // The header is given unless it is the flood.
    EXPECT_EQ(s(m.m.Subject), c.rc == -2 ? "" : c.nom) << c.nom;
    // Compares two truth values: the header list is empty exactly when the header itself was
    // refused.
    EXPECT_EQ(m.m.Headers.count == 0, c.rc == -2) << c.nom;
  }
}

// RFC 822 / MIME parser: header fields, addresses, Content-* fields, the
// multipart scan, decoders, and hostile input (overlong lines, truncated or
// unclosed structures, deep nesting, size).
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "outils_mail.h"
#include "testsupport.h"

using mailtest::Analyse;
using mailtest::texte;

namespace {

// Address list as "personal|adl|mailbox|host" lines.
std::string liste(const MailAdresse* a) {
  std::string s;
  for (; a != nullptr; a = a->next)
    s += texte(a->personal) + "|" + texte(a->adl) + "|" + texte(a->mailbox) + "|" + texte(a->host) + "\n";
  return s;
}

std::string adresses(const std::string& valeur, const char* hote = "") {
  std::string v = valeur;
  MailAdresse* l = nullptr;
  RFC822_analyse_liste_adresses(&l, v.data(), hote);
  std::string r = liste(l);
  MAIL_libere_adresses_liste(&l);
  return r;
}

std::string parametres(const MailCorps* b) {
  std::string s;
  for (const MailParametre* p = b->parameter; p != nullptr; p = p->next)
    s += texte(p->attribute) + "=" + texte(p->value) + ";";
  return s;
}

}  // namespace

TEST(Rfc822Analyse, ChampsDEntete) {
  Analyse m(
      "Return-Path: <rp@x>\r\n"
      "From: a@x.fr\r\n"
      "Subject: premier\r\n"
      "Subject: second\r\n"
      "from: \"B\" <b@y.fr>\r\n"
      "To: t@z.fr,\r\n"
      "  u@z.fr\r\n"
      "Date: Tue, 6 May 2014 16:16:14 +0200\r\n"
      "Newsgroups: a.b, \tc.d\r\n"
      "Message-ID: <m@x>\r\n"
      "In-Reply-To: <p@x>\r\n"
      "Bcc: h@z.fr\r\n"
      "Cc: c@z.fr\r\n"
      "ligne sans deux-points\r\n"
      "\r\n"
      "corps\r\n");
  EXPECT_EQ(liste(m.env->from), "<null>|<null>|a|x.fr\nB|<null>|b|y.fr\n");  // both From fields
  EXPECT_EQ(liste(m.env->sender), liste(m.env->from));  // copied from From
  EXPECT_EQ(liste(m.env->reply_to), liste(m.env->from));
  EXPECT_EQ(texte(m.env->subject), "premier ");  // the first wins; CR became a blank
  EXPECT_EQ(liste(m.env->to), "<null>|<null>|t|z.fr\n<null>|<null>|u|z.fr\n");
  EXPECT_EQ(liste(m.env->cc), "<null>|<null>|c|z.fr\n");
  EXPECT_EQ(liste(m.env->bcc), "<null>|<null>|h|z.fr\n");
  EXPECT_EQ(texte(m.env->date), "Tue, 6 May 2014 16:16:14 +0200 ");
  EXPECT_EQ(texte(m.env->newsgroups), "a.b,c.d");
  EXPECT_EQ(texte(m.env->message_id), "<m@x> ");
  EXPECT_EQ(texte(m.env->in_reply_to), "<p@x> ");
  EXPECT_EQ(m.env->return_path, nullptr);  // Return-Path is ignored
  // No MIME-Version: TEXT/PLAIN, US-ASCII.
  EXPECT_EQ(m.body->type, MAIL_TYPE_TEXT);
  EXPECT_EQ(texte(m.body->subtype), "PLAIN");
  EXPECT_EQ(parametres(m.body), "CHARSET=US-ASCII;");
  EXPECT_EQ(m.body->bytes, 7u);
  EXPECT_EQ(m.body->lines, 1u);

  Analyse sans_corps_demande("Subject: x\r\n\r\n");
  EXPECT_EQ(texte(sans_corps_demande.env->subject), "x ");
  MailEnveloppe* env = nullptr;
  RFC822_analyse_message(&env, nullptr, "Subject: y\n\n", 12, nullptr, "");
  EXPECT_EQ(texte(env->subject), "y");
  MAIL_libere_enveloppe(&env);
}

TEST(Rfc822Analyse, ChampsContentEtMimeVersion) {
  // A Content-Type before MIME-Version is applied: MIME-Version follows.
  Analyse avant(
      "Content-Type: text/html; charset=\"iso-8859-1\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "MIME-Version: 1.0\r\n"
      "\r\n"
      "=E9\r\n");
  EXPECT_EQ(avant.body->type, MAIL_TYPE_TEXT);
  EXPECT_EQ(texte(avant.body->subtype), "HTML");
  EXPECT_EQ(parametres(avant.body), "CHARSET=iso-8859-1;");
  EXPECT_EQ(avant.body->encoding, MAIL_ENC_QP);

  // Without any MIME-Version the Content-* fields are not taken.
  Analyse sans("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA");
  EXPECT_EQ(sans.body->type, MAIL_TYPE_TEXT);
  EXPECT_EQ(sans.body->encoding, MAIL_ENC_7BIT);
  EXPECT_EQ(texte(sans.body->subtype), "PLAIN");
}

TEST(Rfc822Analyse, EntiteSansMimeVersion) {
  // What a mail client signs: the entity carries its Content-* fields and no
  // MIME-Version line; read as an entity, its parts and encodings count.
  const std::string entite =
      "Content-Type: multipart/mixed;\r\n boundary=\"------------A1B2\"\r\n\r\n"
      "This is a multi-part message in MIME format.\r\n"
      "--------------A1B2\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
      "Content-Disposition: attachment; filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "AAH/\r\n"
      "--------------A1B2--\r\n";
  Analyse e(entite, "", true);
  ASSERT_EQ(e.body->type, MAIL_TYPE_MULTIPART);
  ASSERT_NE(e.body->content.part, nullptr);
  EXPECT_EQ(e.body->content.part->body.type, MAIL_TYPE_APPLICATION);
  EXPECT_EQ(e.body->content.part->body.encoding, MAIL_ENC_BASE64);
  EXPECT_EQ(e.brut(&e.body->content.part->body, e.body->content.part->offset), "AAH/");
  Analyse seule("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA", "", true);
  EXPECT_EQ(seule.body->type, MAIL_TYPE_APPLICATION);
  EXPECT_EQ(seule.body->encoding, MAIL_ENC_BASE64);
  // The same text read as a message keeps the rule of the MIME-Version line.
  Analyse message(entite);
  EXPECT_EQ(message.body->type, MAIL_TYPE_TEXT);
}

TEST(Rfc822Analyse, ChampContentType) {
  struct Cas {
    const char* valeur;
    int type;
    const char* subtype;
    const char* params;
  } cas[] = {
      {"text/plain", MAIL_TYPE_TEXT, "PLAIN", ""},
      {"Application/Octet-Stream; Name=\"a b;c.pdf\"", MAIL_TYPE_APPLICATION, "OCTET-STREAM", "NAME=a b;c.pdf;"},
      {" (commentaire) image ( x ) / gif ;;  a = 1 ; b ; c= ", MAIL_TYPE_IMAGE, "GIF", "A=1;B=UNKNOWN;C=UNKNOWN;"},
      {"multipart", MAIL_TYPE_MULTIPART, "MIXED", ""},
      {"message", MAIL_TYPE_MESSAGE, "RFC822", ""},
      {"audio/", MAIL_TYPE_AUDIO, "BASIC", ""},
      {"text/plain; a=x/y; b=2", MAIL_TYPE_TEXT, "PLAIN", "A=x;"},  // stops at the first stray text
      {"text/plain; name=\"\\\"q\\\"\"", MAIL_TYPE_TEXT, "PLAIN", "NAME=\"q\";"},
  };
  for (const auto& c : cas) {
    MailCorps* b = MAIL_nouveau_corps();
    RFC822_analyse_entete_contenu(b, "TYPE", c.valeur);
    EXPECT_EQ(b->type, c.type) << c.valeur;
    EXPECT_EQ(texte(b->subtype), c.subtype) << c.valeur;
    EXPECT_EQ(parametres(b), c.params) << c.valeur;
    MAIL_libere_corps(&b);
  }
  // No word: the field is ignored. A second Content-Type replaces the first.
  MailCorps* b = MAIL_nouveau_corps();
  RFC822_analyse_entete_contenu(b, "TYPE", " ; x=1");
  EXPECT_EQ(b->subtype, nullptr);
  RFC822_analyse_entete_contenu(b, "TYPE", "text/html; charset=a");
  RFC822_analyse_entete_contenu(b, "TYPE", "image/png; name=b");
  EXPECT_EQ(b->type, MAIL_TYPE_IMAGE);
  EXPECT_EQ(texte(b->subtype), "PNG");
  EXPECT_EQ(parametres(b), "NAME=b;");
  RFC822_analyse_entete_contenu(b, "DESCRIPTION", "une");
  RFC822_analyse_entete_contenu(b, "DESCRIPTION", "deux");
  RFC822_analyse_entete_contenu(b, "ID", "<i>");
  RFC822_analyse_entete_contenu(b, "DISPOSITION", "attachment");
  EXPECT_EQ(texte(b->description), "deux");
  EXPECT_EQ(texte(b->id), "<i>");
  MAIL_libere_corps(&b);
}

TEST(Rfc822Analyse, EncodagesEtNomsInconnus) {
  MAIL_reinit_tables();
  struct Cas {
    const char* valeur;
    int code;
  } cas[] = {{"base64", MAIL_ENC_BASE64}, {"Quoted-Printable (x)", MAIL_ENC_QP}, {"8bit ", MAIL_ENC_8BIT},
             {"binary", MAIL_ENC_BINARY}, {"x-uuencode", 6},                      {"X-UUENCODE", 6},
             {"", MAIL_ENC_AUTRE}};
  for (const auto& c : cas) {
    MailCorps* b = MAIL_nouveau_corps();
    RFC822_analyse_entete_contenu(b, "TRANSFER-ENCODING", c.valeur);
    EXPECT_EQ(b->encoding, c.code) << c.valeur;
    MAIL_libere_corps(&b);
  }
  // Two messages naming the same unknown type share one registered code,
  // and the writer writes the name back.
  const char* msg = "MIME-Version: 1.0\r\nContent-Type: model/vrml\r\n\r\nx";
  Analyse m1(msg), m2(msg);
  EXPECT_EQ(m1.body->type, 8);
  EXPECT_EQ(m2.body->type, 8);
  std::string h;
  RFC822_ecrit_entete_corps(h, m1.body);
  EXPECT_EQ(h, "Content-Type: MODEL/VRML\r\n");
  MAIL_reinit_tables();
}

TEST(Rfc822Analyse, ListesDAdresses) {
  struct Cas {
    const char* valeur;
    const char* attendu;
  } cas[] = {
      {"a@b.fr", "<null>|<null>|a|b.fr\n"},
      {"Jean Dupont <jd@b.fr>", "Jean Dupont|<null>|jd|b.fr\n"},
      {"\"Smith, John\" <js@b.fr>, x@y", "Smith, John|<null>|js|b.fr\n<null>|<null>|x|y\n"},
      {"Fred (Fred Smith)", "Fred Smith|<null>|Fred|\n"},
      {"a@b (Nom (imbriqu\xe9))", "<null>|<null>|a|b\n"},  // a nested comment is no phrase
      {"sansdomaine", "<null>|<null>|sansdomaine|\n"},
      {"<@r1,@r2:c@d>", "<null>|@r1,@r2|c|d\n"},
      {"<c@d", "<null>|<null>|c|d\n"},  // missing '>'
      {"\"jean dupont\"@b.fr", "<null>|<null>|jean dupont|b.fr\n"},
      {"a @ b . fr", "<null>|<null>|a|b\n"},
      {"a@[10.0.0.1]", "<null>|<null>|a|[10.0.0.1]\n"},
      {"Equipe: a@b, c@d;", "<null>|<null>|Equipe|<null>\n<null>|<null>|a|b\n<null>|<null>|c|d\n<null>|<null>|<null>|<null>\n"},
      {"Vide:;, x@y", "<null>|<null>|Vide|<null>\n<null>|<null>|<null>|<null>\n<null>|<null>|x|y\n"},
      {"G: a@b", "<null>|<null>|G|<null>\n<null>|<null>|a|b\n<null>|<null>|<null>|<null>\n"},  // closed at the end
      {"a@b; c@d", "<null>|<null>|a|b\n<null>|<null>|<null>|<null>\n<null>|<null>|c|d\n"},
      {"a@b x@y", "<null>|<null>|a|b\n"},  // anything else ends the value
      {"@@@", ""},
      {"", ""},
      {"   (seulement un commentaire)", ""},
      {"a@b (non ferm\xe9", "<null>|<null>|a|b\n"},
      {"\"non ferm\xe9 <a@b>", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(adresses(c.valeur), c.attendu) << c.valeur;
  EXPECT_EQ(adresses("x", "defaut.fr"), "<null>|<null>|x|defaut.fr\n");

  // Appended after the list's last element; the copy keeps every field.
  MailAdresse* l = nullptr;
  std::string v1 = "a@b", v2 = "N <c@d>";
  RFC822_analyse_liste_adresses(&l, v1.data(), "");
  RFC822_analyse_liste_adresses(&l, v2.data(), "");
  MailAdresse* copie = RFC822_copie_adresses(l);
  EXPECT_EQ(liste(copie), "<null>|<null>|a|b\nN|<null>|c|d\n");
  MAIL_libere_adresses_liste(&l);
  MAIL_libere_adresses_liste(&copie);
}

TEST(Rfc822Analyse, MotsBlancsEtGuillemets) {
  std::string t = "  (a (b) \"c)\" \\) ) mot suite";
  char* s = t.data();
  RFC822_saute_blancs(&s);
  EXPECT_STREQ(s, "mot suite");
  std::string coupe = "x (jamais ferm\xe9";
  s = coupe.data() + 1;
  RFC822_saute_blancs(&s);
  EXPECT_STREQ(s, "");
  EXPECT_STREQ(coupe.c_str(), "x ");  // a zero over the '('

  std::string m = "\"a b\"c\\,d,e";
  char* fin = RFC822_analyse_mot(m.data(), nullptr);
  ASSERT_NE(fin, nullptr);
  EXPECT_STREQ(fin, ",e");
  std::string nf = "\"abc";
  EXPECT_EQ(RFC822_analyse_mot(nf.data(), nullptr), nullptr);
  std::string delim = "<x>";
  EXPECT_EQ(RFC822_analyse_mot(delim.data(), nullptr), nullptr);
  std::string phrase = "Jean  (c) Dupont <a@b>";
  EXPECT_STREQ(RFC822_analyse_phrase(phrase.data()), " <a@b>");

  char* c = RFC822_copie_mot("\"a\\\"b\"\\c");
  EXPECT_STREQ(c, "a\"bc");
  MAIL_libere(&c);
  std::string g = "sans";
  EXPECT_STREQ(RFC822_enleve_guillemets(g.data()), "sans");
}

TEST(Rfc822Analyse, Base64) {
  struct Cas {
    std::string entree;
    bool valide;
    std::string sortie;
  } cas[] = {
      {"YWJj", true, "abc"},
      {"YW\r\nJj ZA==\r\n", true, "abcd"},
      {"YWI=", true, "ab"},
      {"YQ==YWI=", true, "aab"},
      {"YQ=\r\n=", true, "a"},
      {"YQ", true, "a"},     // whole bytes only
      {"Y", false, ""},      // a lone last character: cut
      {"YWJjZ", false, ""},
      {"YWJj\r\nZ\r\n", false, ""},
      {"", true, ""},
      {"YQ=A", false, ""},   // a single '=' at the third place
      {"YQ=", false, ""},
      {"=YWJj", false, ""},  // '=' at the first place
      {"Y=Jj", false, ""},   // '=' at the second place
      {"!!YWJj**", true, "abc"},
  };
  for (const auto& c : cas) {
    size_t n = 99;
    char* d = RFC822_decode_base64(c.entree.data(), c.entree.size(), &n);
    if (!c.valide) {
      EXPECT_EQ(d, nullptr) << c.entree;
      continue;
    }
    ASSERT_NE(d, nullptr) << c.entree;
    EXPECT_EQ(std::string(d, n), c.sortie) << c.entree;
    MAIL_libere(&d);
  }
  // Only the given length is read.
  size_t n = 0;
  char* d = RFC822_decode_base64("YWJjZA==", 4, &n);
  EXPECT_EQ(std::string(d, n), "abc");
  MAIL_libere(&d);
  // Every byte value through the encoder and back.
  std::string tout;
  for (int i = 0; i < 256 * 3; ++i) tout += static_cast<char>(i % 256);
  char* e = RFC822_encode_base64(tout.data(), tout.size(), &n, 1);
  EXPECT_EQ(mailtest::decode(std::string(e, n), MAIL_ENC_BASE64), tout);
  MAIL_libere(&e);
}

TEST(Rfc822Analyse, Base64OfPythonCutAnywhere) {
  // Python's encoder is the producer; every cut of its text either decodes
  // to whole bytes it stands for or, with a lone last character, fails.
  std::string texte;
  ASSERT_EQ(hubtest::run("/usr/bin/python3 -c \"import base64,sys; "
                         "sys.stdout.write(base64.b64encode(bytes(range(256))[::-7] * 3).decode())\"",
                         &texte),
            0);
  std::string brut;
  for (int r = 0; r < 3; ++r)
    for (int i = 255; i >= 0; i -= 7) brut += static_cast<char>(i);
  ASSERT_EQ(texte.size() % 4, 0u);
  for (std::size_t n = 0; n <= texte.size(); ++n) {
    std::size_t lg = 99;
    char* d = RFC822_decode_base64(texte.data(), n, &lg);
    if (n % 4 == 1) {
      EXPECT_EQ(d, nullptr) << n;
      MAIL_libere(&d);
      continue;
    }
    ASSERT_NE(d, nullptr) << n;
    EXPECT_EQ(std::string(d, lg), brut.substr(0, n * 3 / 4)) << n;
    MAIL_libere(&d);
  }
}

TEST(Rfc822Analyse, QuotedPrintable) {
  struct Cas {
    std::string entree;
    bool valide;
    std::string sortie;
  } cas[] = {
      {"=41=\r\nB", true, "AB"},
      {"a  \r\n", true, "a\r\n"},     // trailing blanks of a line are dropped
      {"a \t \r\n", true, "a\r\n"},  // tabs are blanks too
      {"a \t\nb ", true, "a\nb"},      // at a bare line feed and at the end too
      {"=e9=E9", true, "\xe9\xe9"},
      {"a=", true, "a"},              // '=' at the end gives nothing
      {"fin  ", true, "fin"},
      {"=\r", true, ""},
      {"a=\nb", true, "ab"},          // a soft line break ended by a bare line feed
      {"a= \t\r\nb", true, "ab"},     // blanks a transport added after the '='
      {"a =  \nb\r\n", true, "a b\r\n"},  // a blank before the '=' is content
      {"a=  ", true, "a"},
      {"a= b", false, ""},
      {"=4", false, ""},
      {"=G1", false, ""},
      {"=20\r\n", true, " \r\n"},     // an encoded space is not a trailing blank
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cas) {
    size_t n = 99;
    char* d = RFC822_decode_qp(c.entree.data(), c.entree.size(), &n);
    if (!c.valide) {
      EXPECT_EQ(d, nullptr) << c.entree;
      continue;
    }
    ASSERT_NE(d, nullptr) << c.entree;
    EXPECT_EQ(std::string(d, n), c.sortie) << c.entree;
    MAIL_libere(&d);
  }
}

// Quoted-printable written by Python's email package, then carried by
// transports that add blanks at line ends (after a soft break's "=" too)
// or end lines with a bare LF: decoded as RFC 2045 says, which Python's
// own decoder confirms.
TEST(Rfc822Analyse, QuotedPrintableApresTransport) {
  std::string sortie;
  ASSERT_EQ(hubtest::run("/usr/bin/python3 -c '"
                         "import random\n"
                         "from email import quoprimime\n"
                         "r = random.Random(7)\n"
                         "base = \"\".join(r.choice(\"ab =\\t\\xe9\\n\") for _ in range(2000)) + \"\\n\"\n"
                         "enc = quoprimime.body_encode(base, maxlinelen=30, eol=\"\\r\\n\")\n"
                         "for t, eol in ((enc, \"\\r\\n\"), (enc.replace(\"\\r\\n\", \"\\n\"), \"\\n\"),\n"
                         "               (enc.replace(\"=\\r\\n\", \"= \\t \\r\\n\").replace(\"\\r\\n\", \"  \\r\\n\"), \"\\r\\n\"),\n"
                         "               (enc.replace(\"=\\r\\n\", \"=\\t\\n\").replace(\"\\r\\n\", \" \\n\"), \"\\n\")):\n"
                         "    attendu = base.replace(\"\\n\", eol)\n"
                         "    assert quoprimime.decode(t, eol) == attendu\n"
                         "    print(t.encode(\"latin-1\").hex(), attendu.encode(\"latin-1\").hex())\n'",
                         &sortie),
            0)
      << sortie;
  auto octets = [](const std::string& hex) {
    std::string b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return b;
  };
  std::istringstream lignes(sortie);
  std::string entree, attendu;
  int n = 0;
  while (lignes >> entree >> attendu) {
    const std::string t = octets(entree);
    size_t lg = 0;
    char* d = RFC822_decode_qp(t.data(), t.size(), &lg);
    ASSERT_NE(d, nullptr) << n;
    EXPECT_EQ(std::string(d, lg), octets(attendu)) << n;
    MAIL_libere(&d);
    ++n;
  }
  EXPECT_EQ(n, 4);
}

TEST(Rfc822Analyse, StructureMultipart) {
  const std::string m =
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=_b\"\r\n"
      "\r\n"
      "pr\xe9" "ambule\r\n"
      "--=_b\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "Content-Description: texte\r\n"
      " repli\xe9\r\n"
      "\r\n"
      "Bonjour\r\n"
      "--=_b\r\n"
      "\r\n"
      "--=_bX pas une fronti\xe8re\r\n"
      "--=_b\r\n"
      "--=_b\n"
      "content-type : application/octet-stream; name=x.bin\n"
      "content-transfer-encoding: base64\n"
      "\n"
      "AAEC\n"
      "--=_b--\r\n"
      "\xe9pilogue\r\n";
  Analyse a(m);
  ASSERT_EQ(a.body->type, MAIL_TYPE_MULTIPART);
  EXPECT_EQ(texte(a.body->subtype), "MIXED");
  std::vector<const MailPiece*> p;
  for (const MailPiece* x = a.body->content.part; x != nullptr; x = x->next) p.push_back(x);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(texte(p[0]->body.description), "texte repli\xe9");
  EXPECT_EQ(p[0]->body.encoding, MAIL_ENC_8BIT);
  EXPECT_EQ(parametres(&p[0]->body), "CHARSET=iso-8859-1;");
  EXPECT_EQ(a.brut(&p[0]->body, p[0]->offset), "Bonjour");
  EXPECT_EQ(p[0]->body.lines, 0u);
  // Second part: no header, content up to the next delimiter.
  EXPECT_EQ(a.brut(&p[1]->body, p[1]->offset), "--=_bX pas une fronti\xe8re");
  EXPECT_EQ(p[1]->body.type, MAIL_TYPE_TEXT);
  // Third part: empty (two delimiters in a row).
  EXPECT_EQ(p[2]->body.bytes, 0u);
  // Fourth: bare line feeds, name cut at its first space.
  EXPECT_EQ(p[3]->body.type, MAIL_TYPE_APPLICATION);
  EXPECT_EQ(p[3]->body.encoding, MAIL_ENC_BASE64);
  EXPECT_EQ(parametres(&p[3]->body), "NAME=x.bin;");
  EXPECT_EQ(a.brut(&p[3]->body, p[3]->offset), "AAEC");

  std::vector<mailtest::Feuille> f;
  mailtest::feuilles(a.body, 0, f);
  ASSERT_EQ(f.size(), 3u);  // the empty part is no leaf
}

TEST(Rfc822Analyse, MultipartsIncompletsOuSansFrontiere) {
  struct Cas {
    std::string nom;
    std::string message;
    std::vector<std::string> parties;  // raw content of each part
  } cas[] = {
      {"dernier non ferme",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nun\r\n--b\r\n\r\ndeux\r\nsuite",
       {"un", "deux\r\nsuite"}},
      {"tronque dans l'entete de partie",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nun\r\n--b\r\nContent-Ty",
       {"un", ""}},
      {"tronque dans la frontiere",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nun\r\n--",
       {"un\r\n--"}},
      {"frontiere absente: '-'",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\n\r\n---\r\n\r\nun\r\n-----\r\n", {"un"}},
      {"aucun delimiteur", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\ntexte seul\r\n", {}},
      {"base64: pas de parties",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "--b\r\n\r\nun\r\n--b--\r\n",
       {}},
      {"corps vide", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n", {}},
      {"fermeture suivie de la fin", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nun\r\n--b--",
       {"un"}},
      {"CR seuls", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\r\nun\r--b--\r", {"un"}},
  };
  for (const auto& c : cas) {
    Analyse a(c.message);
    std::vector<std::string> vu;
    for (const MailPiece* p = a.body->content.part; p != nullptr; p = p->next) {
      ASSERT_LE(static_cast<size_t>(p->offset) + p->body.bytes, a.message.size() - a.longueur_entete) << c.nom;
      vu.push_back(a.brut(&p->body, p->offset));
    }
    EXPECT_EQ(vu, c.parties) << c.nom;
  }
}

TEST(Rfc822Analyse, MessagesInclusEtImbrications) {
  const std::string m =
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=ext\r\n"
      "\r\n"
      "--ext\r\n"
      "Content-Type: message/rfc822\r\n"
      "\r\n"
      "From: dedans@x.fr\r\n"
      "Subject: inclus\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=int\r\n"
      "\r\n"
      "--int\r\n"
      "\r\n"
      "a\r\n"
      "--int\r\n"
      "Content-Type: text/html\r\n"
      "\r\n"
      "<b>\r\n"
      "--int--\r\n"
      "--ext\r\n"
      "Content-Type: message/rfc822\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "U3ViamVjdDogeA0KDQp5\r\n"
      "--ext--\r\n";
  Analyse a(m);
  const MailPiece* p1 = a.body->content.part;
  ASSERT_NE(p1, nullptr);
  ASSERT_EQ(p1->body.type, MAIL_TYPE_MESSAGE);
  const MailMessageInclus& inc = p1->body.content.msg;
  ASSERT_NE(inc.env, nullptr);
  EXPECT_EQ(liste(inc.env->from), "<null>|<null>|dedans|x.fr\n");
  EXPECT_EQ(texte(inc.env->subject), "inclus ");
  ASSERT_NE(inc.body, nullptr);
  EXPECT_EQ(inc.body->type, MAIL_TYPE_MULTIPART);
  const MailPiece* i1 = inc.body->content.part;
  ASSERT_NE(i1, nullptr);
  ASSERT_NE(i1->next, nullptr);
  EXPECT_EQ(a.brut(&i1->body, i1->offset), "a");
  EXPECT_EQ(texte(i1->next->body.subtype), "HTML");
  EXPECT_EQ(a.brut(&i1->next->body, i1->next->offset), "<b>");
  EXPECT_EQ(std::string(a.corps_texte() + inc.offset, 5), "--int");
  // The message part is one leaf with all its bytes.
  EXPECT_EQ(a.brut(&p1->body, p1->offset).substr(0, 18), "From: dedans@x.fr\r");
  EXPECT_EQ(p1->body.lines, 12u);  // the line end before the delimiter is not content
  // An encoded message/rfc822 is not opened.
  const MailPiece* p2 = p1->next;
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(p2->body.content.msg.env, nullptr);
  EXPECT_EQ(a.brut(&p2->body, p2->offset), "U3ViamVjdDogeA0KDQp5");
}

TEST(Rfc822Analyse, ImbricationProfondeBornee) {
  // 2000 nested multiparts: analysed down to the limit, no stack exhaustion.
  std::string corps, fin;
  for (int i = 0; i < 2000; ++i) {
    corps += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
             "\r\n\r\n";
    fin = "\r\n--b" + std::to_string(i) + "--" + fin;
  }
  corps += "--b2000\r\n\r\nfeuille\r\n--b2000--" + fin;
  Analyse a("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n" + corps);
  int niveaux = 0;
  for (const MailCorps* b = a.body; b != nullptr && b->type == MAIL_TYPE_MULTIPART && b->content.part != nullptr;
       b = &b->content.part->body)
    ++niveaux;
  EXPECT_EQ(niveaux, RFC822_PROFONDEUR_MAX);

  // Embedded messages nested the same way.
  std::string msg = "Subject: fond\r\n\r\nx";
  for (int i = 0; i < 500; ++i) msg = "MIME-Version: 1.0\r\nContent-Type: message/rfc822\r\n\r\n" + msg;
  Analyse e(msg);
  int profondeur = 0;
  for (const MailCorps* b = e.body; b != nullptr && b->content.msg.body != nullptr; b = b->content.msg.body)
    ++profondeur;
  EXPECT_EQ(profondeur, RFC822_PROFONDEUR_MAX);
}

TEST(Rfc822Analyse, LignesDEnteteDe64Ko) {
  const std::string sujet(70000, 's');
  std::string to;
  for (int i = 0; i < 6000; ++i) to += (i ? ", " : "") + ("u" + std::to_string(i) + "@exemple.fr");
  const std::string type_long = "text/plain; name=\"" + std::string(66000, 'n') + "\"";
  Analyse a("Subject: " + sujet + "\r\nTo: " + to + "\r\nMIME-Version: 1.0\r\nContent-Type: " + type_long +
            "\r\nContent-Description: " + std::string(65536, 'd') + "\r\n\r\ncorps");
  EXPECT_EQ(texte(a.env->subject), sujet + " ");
  int n = 0;
  for (const MailAdresse* x = a.env->to; x != nullptr; x = x->next) ++n;
  EXPECT_EQ(n, 6000);
  EXPECT_EQ(strlen(mailtest::valeur_parametre(a.body, "NAME")), 66000u);
  EXPECT_EQ(strlen(a.body->description), 65537u);  // with the blank the CR became
  EXPECT_EQ(a.brut(a.body, 0), "corps");

  // The same inside a part header, with a header that never ends.
  Analyse p("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Description: " +
            std::string(65536, 'x') + "\r\n\r\nun\r\n--b\r\nX-Long: " + std::string(65536, 'y'));
  ASSERT_NE(p.body->content.part, nullptr);
  EXPECT_EQ(strlen(p.body->content.part->body.description), 65536u);
  EXPECT_EQ(p.brut(&p.body->content.part->body, p.body->content.part->offset), "un");
  ASSERT_NE(p.body->content.part->next, nullptr);
  EXPECT_EQ(p.body->content.part->next->body.bytes, 0u);
}

TEST(Rfc822Analyse, TempsLineaire) {
  // Header lines that each trigger the MIME-Version search, and a large body
  // of many parts: both must stay linear (the header bounds are lifted for
  // that many lines).
  struct Restaure {
    ~Restaure() { RFC822_fixe_limites_entete(0, 0); }
  } restaure;
  RFC822_fixe_limites_entete(size_t{1} << 24, 100000);
  std::string entete;
  for (int i = 0; i < 20000; ++i) entete += "Content-X" + std::to_string(i) + ": y\r\n";
  entete += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=frontiere\r\n\r\n";
  std::string corps;
  const std::string ligne(998, 'A');
  while (corps.size() < 40u * 1024 * 1024) {
    corps += "--frontiere\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    for (int i = 0; i < 200; ++i) corps += ligne + "\r\n-\r\n--fronti\r\n";
  }
  corps += "--frontiere--\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  Analyse a(entete + corps);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<mailtest::Feuille> f;
  mailtest::feuilles(a.body, 0, f);
  EXPECT_GT(f.size(), 100u);
  EXPECT_LT(s, 20.0);  // about 0.2 s in a plain build
}

TEST(Rfc822Analyse, EntetesInternesBornes) {
  // A part's header or an embedded message's header beyond the header bounds
  // is not parsed: the part stays one opaque leaf with all its bytes.
  struct Restaure {
    ~Restaure() { RFC822_fixe_limites_entete(0, 0); }
  } restaure;
  RFC822_fixe_limites_entete(200, 5);
  std::string quatre, six, params;
  for (int i = 0; i < 4; ++i) quatre += "To: a" + std::to_string(i) + "@x.fr\r\n";
  for (int i = 0; i < 6; ++i) six += "To: a" + std::to_string(i) + "@x.fr\r\n";
  for (int i = 0; i < 100; ++i) params += "; p";
  struct Cas {
    const char* nom;
    std::string entete_partie;  // the part's header lines
    std::string contenu;        // what follows the part's empty line
    bool ouvert;
  } cas[] = {
      {"message, 4 lignes", "Content-Type: message/rfc822\r\n", quatre + "\r\nx", true},
      {"message, 6 lignes", "Content-Type: message/rfc822\r\n", six + "\r\nx", false},
      {"message, 201 octets", "Content-Type: message/rfc822\r\n",
       "Subject: " + std::string(188, 's') + "\r\n\r\nx", false},
      {"partie, 3 lignes", "Content-Type: application/pdf; name=f\r\nX: 1\r\nX: 2\r\n", "x", true},
      {"partie, 6 lignes", "Content-Type: application/pdf\r\nX: 1\r\nX: 2\r\nX: 3\r\nX: 4\r\nX: 5\r\n", "x",
       false},
      {"partie, 300 parametres", "Content-Type: application/pdf" + params + params + params + "\r\n", "x", false},
  };
  for (const Cas& c : cas) {
    const std::string partie = c.entete_partie + "\r\n" + c.contenu;
    Analyse a("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + partie +
              "\r\n--b--\r\n");
    const MailPiece* p = a.body->content.part;
    ASSERT_NE(p, nullptr) << c.nom;
    EXPECT_EQ(RFC822_analyse_dans_limites(), c.ouvert) << c.nom;
    if (c.ouvert) {
      EXPECT_NE(p->body.type, MAIL_TYPE_TEXT) << c.nom;
      if (p->body.type == MAIL_TYPE_MESSAGE) EXPECT_NE(p->body.content.msg.env, nullptr) << c.nom;
      continue;
    }
    // Nothing dropped: an embedded message stays one leaf with its bytes, a
    // part one opaque leaf with its bytes, header included.
    const bool message = p->body.type == MAIL_TYPE_MESSAGE;
    if (!message) {
      EXPECT_EQ(p->body.type, MAIL_TYPE_APPLICATION) << c.nom;
      EXPECT_EQ(texte(p->body.subtype), "OCTET-STREAM") << c.nom;
    }
    EXPECT_EQ(p->body.content.msg.env, nullptr) << c.nom;
    EXPECT_EQ(p->body.content.msg.body, nullptr) << c.nom;
    EXPECT_EQ(a.brut(&p->body, p->offset), message ? c.contenu : partie) << c.nom;
  }
}

// The header a parse starts with is bounded as every inner one is: a
// received mail's, and the content of a signed or encrypted one read as an
// entity. Beyond the bounds nothing of it is read.
TEST(Rfc822Analyse, EnteteDeDepartBorne) {
  struct Restaure {
    ~Restaure() { RFC822_fixe_limites_entete(0, 0); }
  } restaure;
  RFC822_fixe_limites_entete(200, 5);
  auto entete = [](int lignes, size_t taille_sujet) {
    std::string h = "From: a@x.fr\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n"
                    "Subject: " + std::string(taille_sujet, 's') + "\r\n";
    for (int i = 4; i < lignes; ++i) h += "X: " + std::to_string(i) + "\r\n";
    return h + "\r\n--b\r\n\r\nun\r\n--b--\r\n";
  };
  struct Cas {
    const char* nom;
    std::string message;
    bool dans;
  } cas[] = {
      {"5 lignes", entete(5, 1), true},
      {"6 lignes", entete(6, 1), false},
      {"209 octets", entete(4, 120), false},
  };
  for (const Cas& c : cas) {
    for (const bool entite : {false, true}) {
      Analyse a(c.message, "", entite);
      EXPECT_EQ(RFC822_analyse_dans_limites(), c.dans) << c.nom << entite;
      ASSERT_NE(a.env, nullptr);
      ASSERT_NE(a.body, nullptr);
      EXPECT_EQ(a.env->from != nullptr, c.dans) << c.nom << entite;
      EXPECT_EQ(a.body->type == MAIL_TYPE_MULTIPART && a.body->content.part != nullptr, c.dans) << c.nom << entite;
    }
  }
}

TEST(Rfc822Analyse, NombreDePiecesBorne) {
  // Parts are counted over the whole mail, at every depth; past the bound
  // the last part keeps the rest of its multipart.
  auto parties = [](size_t n, const std::string& frontiere) {
    std::string m;
    for (size_t i = 0; i < n; ++i) m += "--" + frontiere + "\r\n\r\n" + std::to_string(i) + "\r\n";
    return m + "--" + frontiere + "--\r\n";
  };
  const std::string tete = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  const std::string interne = "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n" +
                              parties(RFC822_PIECES_MAX - 1, "c") + "--b--\r\n";
  struct Cas {
    const char* nom;
    std::string message;
    size_t feuilles;
    bool dans;
    const char* fin;  // a closing delimiter some leaf holds once the bound cut
  } cas[] = {
      {"a la borne", tete + parties(RFC822_PIECES_MAX, "b"), RFC822_PIECES_MAX, true, ""},
      {"une de trop", tete + parties(RFC822_PIECES_MAX + 1, "b"), RFC822_PIECES_MAX, false, "--b--"},
      {"imbriquees, a la borne", tete + interne, RFC822_PIECES_MAX - 1, true, ""},
      // 3 outer parts found first, then the inner ones up to the bound.
      {"imbriquees, une de trop",
       tete + "--b\r\n\r\nx\r\n" + interne.substr(0, interne.size() - 7) + "--b\r\n\r\ny\r\n--b--\r\n",
       RFC822_PIECES_MAX - 1, false, "--c--"},
  };
  for (const Cas& c : cas) {
    Analyse a(c.message);
    EXPECT_EQ(RFC822_analyse_dans_limites(), c.dans) << c.nom;
    std::vector<mailtest::Feuille> f;
    mailtest::feuilles(a.body, 0, f);
    EXPECT_EQ(f.size(), c.feuilles) << c.nom;
    // Nothing dropped: past the bound a leaf runs to the end of its multipart.
    if (c.dans) continue;
    bool gardee = false;
    for (const mailtest::Feuille& x : f) gardee |= a.brut(x.body, x.offset).find(c.fin) != std::string::npos;
    EXPECT_TRUE(gardee) << c.nom;
  }
}

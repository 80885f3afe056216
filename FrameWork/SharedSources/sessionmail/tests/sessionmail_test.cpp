// Mail session layer: entries, header reading, part numbering, and end to
// end against a private dovecot (POP3) and aiosmtpd (SMTP).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "fichier.h"
#include "horodate.h"
#include "mailservers.h"
#include "rfc822.h"
#include "sessionmail.h"
#include "smtp_laxiste.h"
#include "tcp.h"
#include "testsupport.h"

namespace {

// The zeroed entry leaves next null, a list of one, and a zero after the at most 255 bytes strncpy
// copies.
MailEntreeAdresse entree(const std::string& nom, const std::string& adresse) {
  MailEntreeAdresse e{};
  std::strncpy(e.name, nom.c_str(), sizeof e.name - 1);
  std::strncpy(e.address, adresse.c_str(), sizeof e.address - 1);
  return e;
}

MailEntreePiece piece(const std::string& fichier, const std::string& nom, const std::string& sous_type,
                      const std::string& description, int type, int encodage) {
  MailEntreePiece p{};
  std::strncpy(p.file, fichier.c_str(), sizeof p.file - 1);
  std::strncpy(p.name, nom.c_str(), sizeof p.name - 1);
  std::strncpy(p.subtype, sous_type.c_str(), sizeof p.subtype - 1);
  std::strncpy(p.description, description.c_str(), sizeof p.description - 1);
  p.type = type;
  p.encoding = encodage;
  return p;
}

std::string entrees(const MailEntreeAdresse* e) {
  std::string s;
  // An entry with neither name nor address gives a bare "|" line, which makes the end of a group
  // visible in the comparisons.
  for (; e != nullptr; e = e->next) s += std::string(e->name) + "|" + e->address + "\n";
  return s;
}

std::string binaire(size_t n, unsigned graine) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps by rule, so a given seed yields the same bytes on each run, and
    // zeros and line ends can be among them. The byte comes from bits 16 to 23, as the low bits of
    // such a generator repeat quickly.
    graine = graine * 1103515245u + 12345u;
    s += static_cast<char>(graine >> 16);
  }
  return s;
}

// Line ends as dovecot stores them (it serves CR LF again).
std::string en_lf(const std::string& s) {
  std::string r;
  // A CR goes only right before an LF; one alone or at the very end stays: "a", CR, LF, "b", CR
  // becomes "a", LF, "b", CR.
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r += s[i];
  return r;
}

std::string champs_entete(const std::string& mail) {
  std::string noms;
  const std::string entete = mail.substr(0, mail.find("\r\n\r\n") + 2);
  for (size_t p = 0; p < entete.size();) {
    const size_t fin = entete.find("\r\n", p);
    const std::string ligne = entete.substr(p, fin - p);
    // A line that begins with a blank continues the field before it and adds no name, so a folded
    // field counts once: "Date: x" and "To: y" give "Date,To,".
    if (!ligne.empty() && ligne[0] != ' ') noms += ligne.substr(0, ligne.find(':')) + ",";
    p = fin + 2;
  }
  return noms;
}

// A message text (CR LF ends) parsed by the RFC 822 layer: its body tree
// over its body text.
struct Analyse {
  // The message is copied into texte first, because corps, source and the parse all refer to that
  // copy for the life of the object.
  explicit Analyse(const std::string& message) : texte(message) {
    // The message must hold an empty line: the body starts 4 bytes after the start of CR LF CR LF.
    const size_t fin = texte.find("\r\n\r\n") + 4;
    corps = texte.data() + fin;
    taille = texte.size() - fin;
    MAIL_texte_init(&source, corps, taille);
    RFC822_analyse_message(&env, &body, texte.data(), fin, &source, "");
  }
  ~Analyse() {
    MAIL_libere_enveloppe(&env);
    MAIL_libere_corps(&body);
  }
  // A copy would free env and body a second time and keep corps pointing at the other object's
  // text.
  Analyse(const Analyse&) = delete;
  Analyse& operator=(const Analyse&) = delete;
  std::string texte;
  const char* corps = nullptr;
  size_t taille = 0;
  MailTexte source{};
  MailEnveloppe* env = nullptr;
  MailCorps* body = nullptr;
};

class SessionMail : public ::testing::Test {
 protected:
  // The current message and both sessions are process-wide, so they are closed here even when a
  // failed ASSERT left the test early. The results are ignored, as some tests open no session.
  void TearDown() override {
    MAIL_libere_message();
    MAIL_deconnecte_pop3();
    MAIL_deconnecte_smtp();
    TCP_raz();
  }
};

}  // namespace

TEST_F(SessionMail, EntreeVersAdresse) {
  // The table covers the split at the first '@' and the empty halves, which must come out as empty
  // texts and not as null; EXPECT_STREQ tells the two apart.
  struct Cas {
    const char* nom;
    const char* adresse;
    const char* personal;
    const char* mailbox;
    const char* host;
  } cas[] = {
      {"Jean Dupont", "jd@exemple.fr", "Jean Dupont", "jd", "exemple.fr"},
      {"", "sansarobase", "", "sansarobase", ""},
      {"", "a@b@c", "", "a", "b@c"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cas) {
    const MailEntreeAdresse e = entree(c.nom, c.adresse);
    MailAdresse* a = MAIL_nouvelle_adresse();
    MAIL_remplit_adresse(a, &e);
    EXPECT_STREQ(a->personal, c.personal);
    EXPECT_STREQ(a->mailbox, c.mailbox);
    EXPECT_STREQ(a->host, c.host);
    MAIL_libere_adresses_liste(&a);
  }
  // An address without '@' still goes out as a recipient: mailbox and "@".
  const MailEntreeAdresse e = entree("", "sansarobase");
  MailAdresse* a = MAIL_nouvelle_adresse();
  MAIL_remplit_adresse(a, &e);
  std::string t;
  RFC822_ecrit_adresses(t, a);
  EXPECT_EQ(t, "sansarobase@");
  MAIL_libere_adresses_liste(&a);
}

TEST_F(SessionMail, AdressesVersEntreesBornees) {
  // The list parses into four elements: the group name, its member, the group's end and c@d. The
  // member's name and mailbox are both 300 characters long, past the 255 an entry can hold.
  std::string v = "Groupe: \"" + std::string(300, 'N') + "\" <" + std::string(300, 'b') + "@x.fr>;, c@d";
  MailAdresse* l = nullptr;
  RFC822_analyse_liste_adresses(&l, v.data(), "");
  MailEntreeAdresse* e = nullptr;
  ASSERT_EQ(MAIL_liste_adresses(l, &e), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->address), "Groupe");  // the group name alone
  ASSERT_NE(e->next, nullptr);
  EXPECT_EQ(std::string(e->next->name), std::string(255, 'N'));  // cut at 255
  // The cut falls before the '@': of 300 letters and "@x.fr" only the first 255 letters are left,
  // so the host is lost.
  EXPECT_EQ(std::string(e->next->address), std::string(255, 'b'));
  ASSERT_NE(e->next->next, nullptr);
  EXPECT_EQ(std::string(e->next->next->address), "");  // the group's closing element
  EXPECT_EQ(std::string(e->next->next->next->address), "c@d");
  MAIL_libere_adresses(e);
  MAIL_libere_adresses_liste(&l);
  MailEntreeAdresse* vide = reinterpret_cast<MailEntreeAdresse*>(1);
  EXPECT_EQ(MAIL_liste_adresses(nullptr, &vide), 0);
  EXPECT_EQ(vide, nullptr);
}

TEST_F(SessionMail, LectureDEnteteEtDuReste) {
  hubtest::TempDir dir("sessionmail");
  struct Cas {
    // In the second case the header is 9 + 100000 + 4 = 100013 bytes, so its end lies in the
    // second 65536-byte block and the reader has to go on past the first.
    std::string fichier;
    size_t entete;
  } cas[] = {
      {"Subject: a\r\n\r\ncorps\r\n", 14},
      {"Subject: " + std::string(100000, 's') + "\r\n\r\ncorps", 100013},  // past 64000: the buffer grows
      {"Subject: sans fin\r\n", 19},
      {"Subject: a\n\ncorps LF", 20},  // LF LF is no header end here
      {"\r\n\r\nx", 4},
      {"", 0},
  };
  for (const auto& c : cas) {
    hubtest::write_file(dir / "m", c.fichier);
    const int h = FIC_ouvre((dir / "m").c_str(), 'L');
    ASSERT_GE(h, 0);
    std::string entete, reste;
    EXPECT_EQ(MAIL_lit_entete(h, entete), static_cast<int64_t>(c.entete));
    // The same handle goes on from where the header reading left it, so an error in stepping back
    // would show as lost or repeated bytes.
    EXPECT_EQ(MAIL_lit_fichier(h, reste), static_cast<int64_t>(c.fichier.size() - c.entete));
    EXPECT_EQ(entete + reste, c.fichier);
    FIC_ferme(h);
  }
}

// The header's bounds: its lines and bytes up to the empty line (a bare LF
// one too); what follows is not counted; a header with no end within the
// bound is not read further.
TEST_F(SessionMail, EnteteBorne) {
  // The bounds are process-wide; the destructor puts the defaults back even if an ASSERT ends the
  // test, or later tests would run with 100 bytes.
  struct Restaure {
    ~Restaure() { RFC822_fixe_limites_entete(0, 0); }
  } restaure;
  RFC822_fixe_limites_entete(100, 5);
  std::string cinq;
  for (int i = 0; i < 5; ++i) cinq += "A: 1\r\n";
  // 2000 more lines, far beyond both bounds, so a count that ran on into the body would refuse the
  // first case.
  const std::string corps(2000, '\n');
  // The byte bound includes the empty line: 3 + 93 + 4 is 100 and passes, one letter more is
  // refused. Without an end the whole text is counted, so 3 + 97 passes.
  struct Cas {
    const char* nom;
    std::string texte;
    bool dans;
  } cas[] = {
      {"5 lignes", cinq + "\r\n" + corps, true},
      {"6 lignes", cinq + "B: 2\r\n\r\n" + corps, false},
      {"fin LF LF", "A: 1\n\n" + corps, true},
      {"100 octets", "S: " + std::string(93, 's') + "\r\n\r\n", true},
      {"101 octets", "S: " + std::string(94, 's') + "\r\n\r\n", false},
      {"sans fin, 100 octets", "S: " + std::string(97, 's'), true},
      {"sans fin, 101 octets", "S: " + std::string(98, 's'), false},
  };
  for (const Cas& c : cas)
    EXPECT_EQ(RFC822_entete_dans_limites(c.texte.data(), c.texte.size()), c.dans) << c.nom;
  EXPECT_EQ(RFC822_taille_max_entete(), 100u);
  EXPECT_EQ(RFC822_lignes_max_entete(), 5u);

  hubtest::TempDir dir("sessionmail");
  std::string entete;
  hubtest::write_file(dir / "m", "S: " + std::string(200000, 's') + "\r\n\r\ncorps");
  int h = FIC_ouvre((dir / "m").c_str(), 'L');
  ASSERT_GE(h, 0);
  // The first block of 65536 bytes is already past the bound and holds no LF LF, so reading stops
  // long before the end of the header.
  EXPECT_EQ(MAIL_lit_entete(h, entete), -2);
  EXPECT_LE(entete.size(), size_t{65536} * 2);
  FIC_ferme(h);
  // LF LF at offset 4 lies within the bound, so reading is not cut short; with no LF CR LF the
  // whole file is returned, 4 + 2 + 200000 = 200006 bytes.
  hubtest::write_file(dir / "m", "S: 1\n\n" + std::string(200000, 'c'));
  h = FIC_ouvre((dir / "m").c_str(), 'L');
  ASSERT_GE(h, 0);
  EXPECT_EQ(MAIL_lit_entete(h, entete), 200006);
  FIC_ferme(h);
  RFC822_fixe_limites_entete(0, 0);
  EXPECT_EQ(RFC822_taille_max_entete(), RFC822_TAILLE_ENTETE_DEFAUT);
  EXPECT_EQ(RFC822_lignes_max_entete(), RFC822_LIGNES_ENTETE_DEFAUT);
}

TEST_F(SessionMail, NumerotationDesFeuilles) {
  // In the last message the outer multipart's first part and the inner one's second are empty and
  // get no number, so three are left of five leaves; the embedded message counts once, with its
  // own header in its bytes.
  struct Cas {
    std::string message;
    std::vector<std::string> feuilles;
  } cas[] = {
      {"Subject: x\r\n\r\ncorps\r\n", {"corps\r\n"}},
      {"Subject: x\r\n\r\n", {}},
      {"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\n\r\n\r\n--b\r\n\r\ndeux\r\n--b\r\nContent-Type: multipart/alternative; boundary=c\r\n\r\n"
       "--c\r\n\r\ntrois\r\n--c\r\n\r\n\r\n--c--\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
       "Subject: y\r\n\r\nquatre\r\n--b--\r\n",
       {"deux", "trois", "Subject: y\r\n\r\nquatre"}},
  };
  for (const auto& c : cas) {
    const Analyse a(c.message);
    int n = -1;
    MAIL_compte_pieces(a.body, &n);
    EXPECT_EQ(n, static_cast<int>(c.feuilles.size()));
    for (int i = 1; i <= n; ++i) {
      uint32_t offset = 99;
      const MailCorps* f = MAIL_cherche_piece(a.body, i, &offset);
      ASSERT_NE(f, nullptr);
      // Offset and size are checked together. Offsets count from the start of the whole body, also
      // for a leaf inside an inner multipart.
      EXPECT_EQ(std::string(a.corps + offset, f->bytes), c.feuilles[i - 1]);
    }
    EXPECT_EQ(MAIL_cherche_piece(a.body, n + 1, nullptr), nullptr);
    EXPECT_EQ(MAIL_cherche_piece(a.body, 0, nullptr), nullptr);
  }
}

// Content that lies in no leaf part: a multipart that declares no
// boundary, one whose boundary never comes (another one is used), one of a
// preamble alone, one in base64, and such a multipart inside a sound one.
// A preamble and an epilogue beside parts, and a multipart of blanks alone,
// lose nothing.
TEST_F(SessionMail, ContenuHorsDesFeuilles) {
  // Ends without a boundary parameter, so that each case can add its own or leave it out.
  const std::string mixte = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed";
  const struct {
    const char* nom;
    std::string message;
    bool complet;
  } cas[] = {
      {"text", "Subject: x\r\n\r\ncorps\r\n", true},
      {"sound", mixte + "; boundary=b\r\n\r\nintro\r\n--b\r\n\r\nun\r\n--b--\r\nfin\r\n", true},
      {"blanks", mixte + "; boundary=b\r\n\r\n \r\n\r\n", true},
      {"no boundary", mixte + "\r\n\r\n--b\r\n\r\nun\r\n--b--\r\n", false},
      {"other boundary", mixte + "; boundary=b\r\n\r\n--c\r\n\r\nun\r\n--c--\r\n", false},
      {"preamble only", mixte + "; boundary=b\r\n\r\nun\r\n--b--\r\n", false},
      {"base64", mixte + "; boundary=b\r\nContent-Transfer-Encoding: base64\r\n\r\nLS1iDQoNCnVuDQotLWItLQ==\r\n",
       false},
      {"inner", mixte + "; boundary=b\r\n\r\n--b\r\n\r\nun\r\n--b\r\nContent-Type: multipart/alternative;"
                " boundary=c\r\n\r\n--d\r\n\r\ndeux\r\n--d--\r\n--b--\r\n",
       false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const Analyse a(c.message);
    // In the "inner" case the outer multipart has good parts and only the nested one, declaring c
    // but using d, has none: a check of the top level alone would pass it.
    EXPECT_EQ(MAIL_pieces_completes(a.body, a.corps, a.taille), c.complet);
  }
}

TEST_F(SessionMail, EnvoiRefuseSansArgumentsOuSession) {
  hubtest::TempDir dir("sessionmail");
  hubtest::write_file(dir / "f.txt", "x");
  const MailEntreeAdresse de = entree("", "a@b"), a = entree("", "c@d");
  MailEntreePiece p = piece((dir / "f.txt").string(), "", "PLAIN", "", 0, 0);
  EXPECT_EQ(MAIL_envoi(nullptr, nullptr, &a, nullptr, "s", &p, nullptr), -1);
  EXPECT_EQ(MAIL_envoi(&de, nullptr, nullptr, nullptr, "s", &p, nullptr), -1);
  EXPECT_EQ(MAIL_envoi(&de, nullptr, &a, nullptr, "s", nullptr, nullptr), -1);
  EXPECT_EQ(MAIL_envoi(&de, nullptr, &a, nullptr, "s", &p, nullptr), -1);  // no SMTP session
  // Each pair is one step outside an accepted range: below the first type, past the last type,
  // past the last encoding.
  for (auto [type, enc] : {std::pair{-1, 0}, std::pair{MAIL_NB_TYPES, 0}, std::pair{0, MAIL_NB_ENCODAGES}}) {
    MailEntreePiece mauvais = piece((dir / "f.txt").string(), "", "", "", type, enc);
    EXPECT_EQ(MAIL_envoi(&de, nullptr, &a, nullptr, "s", &mauvais, nullptr), -1);
  }
  EXPECT_EQ(MAIL_lecture_piece(1, (dir / "p").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  int n = 7;
  EXPECT_EQ(MAIL_sommaire_pop3(&n), -1);
  EXPECT_EQ(n, 0);
}

TEST_F(SessionMail, LectureDUneBoitePop3) {
  hubtest::TestPki pki;
  hubtest::Dovecot dovecot(pki);
  hubtest::TempDir dir("sessionmail");
  const std::string pdf = binaire(200000, 7);
  size_t n64 = 0;
  char* b64 = RFC822_encode_base64(pdf.data(), pdf.size(), &n64, 1);
  const std::string pdf64(b64, n64);
  MAIL_libere(&b64);

  // Besides plain fields, this mail carries a group of two addresses, a comment before an address,
  // an ISO 8859-1 byte and blanks at the end of the subject, and a body line beginning with a dot,
  // which POP3 doubles on the wire.
  dovecot.deliver(en_lf(
      "From: Jean Dupont <jd@exemple.fr>\r\n"
      "To: Equipe: a@b.fr, c@d.fr;, e@f.fr\r\n"
      "Cc: (commentaire) g@h.fr\r\n"
      "Date: Tue, 6 May 2014 16:16:14 +0200\r\n"
      "Subject: Relev\xe9   \r\n"
      "\r\n"
      "Bonjour\r\n"
      ".point\r\n"));
  dovecot.deliver(en_lf("From: x@y.fr\r\nSubject: vide\r\n\r\n"));
  // Four parts, of which the first is empty, so three are counted. The last is labelled base64 but
  // has a '=' before its final character, which makes it undecodable.
  dovecot.deliver(en_lf(
      "From: x@y.fr\r\nReply-To: r@y.fr\r\nSender: s@y.fr\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_f\"\r\n\r\n"
      "--=_f\r\n\r\n\r\n"
      "--=_f\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "=E9t=E9 =3D chaud  \r\nfin=\r\n\r\n"
      "--=_f\r\nContent-Type: application/pdf; Name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Description: rapport  \r\n\r\n" + pdf64 +
      "\r\n--=_f\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "QQ=A\r\n"
      "--=_f--\r\n"));

  ASSERT_EQ(MAIL_connecte_pop3(("127.0.0.1:" + std::to_string(dovecot.pop3_port())).c_str(),
                               hubtest::Dovecot::user(), hubtest::Dovecot::password(), 0),
            0)
      << dovecot.log();
  int n = 0;
  ASSERT_EQ(MAIL_sommaire_pop3(&n), 0);
  EXPECT_EQ(n, 3);

  // 1: no MIME structure, one leaf.
  MailEntreeAdresse *sender = nullptr, *from = nullptr, *reply = nullptr, *to = nullptr, *cc = nullptr;
  const char* date = "inchange";
  const char* sujet = nullptr;
  int parts = -1;
  const std::string m1 = (dir / "m1.eml").string();
  ASSERT_EQ(MAIL_lecture_message(1, m1.c_str(), &sender, &from, &reply, &to, &cc, &date, &sujet, &parts), 0);
  EXPECT_EQ(entrees(from), "Jean Dupont|jd@exemple.fr\n");
  // The mail has neither Sender nor Reply-To: after the parse both come out equal to From.
  EXPECT_EQ(entrees(sender), entrees(from));
  EXPECT_EQ(entrees(reply), entrees(from));
  // Five entries for three addresses: the group name comes first, and an empty entry closes the
  // group before the last address.
  EXPECT_EQ(entrees(to), "|Equipe\n|a@b.fr\n|c@d.fr\n|\n|e@f.fr\n");
  EXPECT_EQ(entrees(cc), "|g@h.fr\n");
  EXPECT_STREQ(date, "Tue, 6 May 2014 16:16:14 +0200");
  EXPECT_STREQ(sujet, "Relev\xe9");  // trailing blanks removed
  EXPECT_EQ(parts, 1);
  std::string nom = "inchange", sous_type, description;
  int type = -1, encodage = -1;
  ASSERT_EQ(MAIL_lecture_piece(1, (dir / "p1").c_str(), &nom, &sous_type, &description, &type, &encodage), 0);
  EXPECT_EQ(hubtest::read_file(dir / "p1"), "Bonjour\r\n.point\r\n");
  EXPECT_EQ(nom, "inchange");  // no name parameter
  EXPECT_EQ(sous_type, "PLAIN");
  EXPECT_EQ(description, "");
  EXPECT_EQ(type, MAIL_TYPE_TEXT);
  EXPECT_EQ(encodage, MAIL_ENC_7BIT);
  EXPECT_EQ(MAIL_lecture_piece(2, (dir / "p2").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(hubtest::read_file(m1).substr(0, 6), "From: ");

  // 2: empty body, no leaf; absent fields leave the outputs alone.
  MailEntreeAdresse* cc_garde = reinterpret_cast<MailEntreeAdresse*>(0x10);
  date = "inchange";
  ASSERT_EQ(MAIL_lecture_message(2, (dir / "m2.eml").c_str(), nullptr, nullptr, nullptr, nullptr, &cc_garde, &date,
                                 &sujet, &parts),
            0);
  EXPECT_EQ(cc_garde, reinterpret_cast<MailEntreeAdresse*>(0x10));
  EXPECT_STREQ(date, "inchange");
  EXPECT_STREQ(sujet, "vide");
  EXPECT_EQ(parts, 0);

  // 3: an empty first part is skipped; decoding; bad base64 kept raw with -2.
  ASSERT_EQ(MAIL_lecture_message(3, (dir / "m3.eml").c_str(), &sender, &from, &reply, nullptr, nullptr, nullptr,
                                 nullptr, &parts),
            0);
  // The lists of message 1 were released by the second read, so these pointers are good again only
  // because this mail has the fields.
  EXPECT_EQ(entrees(sender), "|s@y.fr\n");
  EXPECT_EQ(entrees(reply), "|r@y.fr\n");
  EXPECT_EQ(parts, 3);
  ASSERT_EQ(MAIL_lecture_piece(1, (dir / "p1").c_str(), &nom, &sous_type, &description, &type, &encodage), 0);
  // Blanks before a line end are dropped in quoted-printable, and the '=' that ends the last line
  // is a soft break, so "fin" has no line end.
  EXPECT_EQ(hubtest::read_file(dir / "p1"), "\xe9t\xe9 = chaud\r\nfin");
  EXPECT_EQ(encodage, MAIL_ENC_QP);
  ASSERT_EQ(MAIL_lecture_piece(2, (dir / "p2").c_str(), &nom, &sous_type, &description, &type, &encodage), 0);
  EXPECT_TRUE(hubtest::read_file(dir / "p2") == pdf);
  EXPECT_EQ(nom, "report.pdf");
  EXPECT_EQ(sous_type, "PDF");
  EXPECT_EQ(description, "rapport");
  EXPECT_EQ(type, MAIL_TYPE_APPLICATION);
  EXPECT_EQ(encodage, MAIL_ENC_BASE64);
  nom = "inchange";
  // -2 rather than -1: the part exists and its file was written, with the text as received.
  EXPECT_EQ(MAIL_lecture_piece(3, (dir / "p3").c_str(), &nom, nullptr, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(hubtest::read_file(dir / "p3"), "QQ=A");
  EXPECT_EQ(nom, "inchange");
  EXPECT_EQ(MAIL_lecture_piece(1, (dir / "absent/p").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), -1);

  // Deleting, then a message number that does not exist.
  EXPECT_EQ(MAIL_supprime_message(2), 0);
  EXPECT_EQ(MAIL_lecture_message(9, (dir / "m9.eml").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
            -1);
  // Message 3 was released when the read of message 9 began, so its parts are gone although that
  // read failed.
  EXPECT_EQ(MAIL_lecture_piece(1, (dir / "p1").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // POP3 removes marked messages only at the end of a session, so the count of 2 is checked in a
  // new one.
  EXPECT_EQ(MAIL_deconnecte_pop3(), 0);
  ASSERT_EQ(MAIL_connecte_pop3(("127.0.0.1:" + std::to_string(dovecot.pop3_port())).c_str(),
                               hubtest::Dovecot::user(), hubtest::Dovecot::password(), 0),
            0);
  ASSERT_EQ(MAIL_sommaire_pop3(&n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(MAIL_deconnecte_pop3(), 0);
  EXPECT_EQ(MAIL_deconnecte_pop3(), -1);
}

// A mail of too many parts, or with a part's header flood, is refused as a
// header flood is (its file kept for the operator); the next mail is read.
TEST_F(SessionMail, PiecesEtEntetesDePiecesBornes) {
  hubtest::TestPki pki;
  hubtest::Dovecot dovecot(pki);
  hubtest::TempDir dir("sessionmail");
  const std::string tete = "From: x@y.fr\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  std::string pieces, flot;
  // The <= makes one part more than the maximum, the smallest number refused.
  for (size_t i = 0; i <= RFC822_PIECES_MAX; ++i) pieces += "--b\r\n\r\nx\r\n";
  // Likewise one line more than the default bound, but in the header of a part and not of the
  // mail, so the check before the parse lets it through.
  for (size_t i = 0; i <= RFC822_LIGNES_ENTETE_DEFAUT; ++i) flot += "X-A: 1\r\n";
  const std::vector<std::string> refuses = {tete + pieces + "--b--\r\n",
                                            tete + "--b\r\n" + flot + "\r\nx\r\n--b--\r\n"};
  for (const std::string& m : refuses) dovecot.deliver(en_lf(m));
  dovecot.deliver(en_lf(tete + "--b\r\n\r\nbon\r\n--b--\r\n"));
  ASSERT_EQ(MAIL_connecte_pop3(("127.0.0.1:" + std::to_string(dovecot.pop3_port())).c_str(),
                               hubtest::Dovecot::user(), hubtest::Dovecot::password(), 0),
            0);
  for (int i = 0; i < 2; ++i) {
    const std::string f = (dir / ("r" + std::to_string(i))).string();
    EXPECT_EQ(MAIL_lecture_message(i + 1, f.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr),
              -1)
        << i;
    // The server sends CR LF where the message was stored with LF, so the file is at least as long
    // as the text delivered.
    EXPECT_GE(hubtest::read_file(f).size(), en_lf(refuses[i]).size()) << i;
  }
  int parts = 0;
  ASSERT_EQ(MAIL_lecture_message(3, (dir / "bon").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, &parts),
            0);
  EXPECT_EQ(parts, 1);
  EXPECT_EQ(MAIL_lecture_piece(1, (dir / "p").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(hubtest::read_file(dir / "p"), "bon");
  EXPECT_EQ(MAIL_deconnecte_pop3(), 0);
}

TEST_F(SessionMail, EnvoiSmtpPuisRelecturePop3) {
  hubtest::TestPki pki;
  hubtest::SmtpServer smtp(pki);
  hubtest::Dovecot dovecot(pki);
  hubtest::TempDir dir("sessionmail");
  // A byte above 127 and a line beginning with a dot: the first forces an encoding, the second
  // needs SMTP dot-stuffing.
  const std::string texte = "Alerte \xe9mise\r\n.ligne point\r\n";
  // The length 6 is given because the literal starts with a zero byte, which would otherwise end
  // it. The tail holds CR LF, '.', CR LF, the very sequence that ends a mail in SMTP.
  const std::string donnees = binaire(150000, 3) + std::string("\0\r\n.\r\n", 6);
  hubtest::write_file(dir / "alerte.txt", texte);
  hubtest::write_file(dir / "donnees.bin", donnees);
  hubtest::write_file(dir / "corps.txt", "Corps \xe9t\xe9\r\n");

  ASSERT_EQ(MAIL_connecte_smtp(("127.0.0.1:" + std::to_string(smtp.port())).c_str(), hubtest::SmtpServer::user(),
                               hubtest::SmtpServer::password(), 0),
            0)
      << smtp.log();

  // One entry: the body is that part.
  const MailEntreeAdresse de = entree("Robot Hub", "robot@hub.test");
  const MailEntreeAdresse a = entree("", "admin@exemple.fr");
  MailEntreePiece seule = piece((dir / "alerte.txt").string(), "alerte.txt", "PLAIN", "", MAIL_TYPE_TEXT,
                                MAIL_ENC_7BIT);
  ASSERT_EQ(MAIL_envoi(&de, nullptr, &a, nullptr, "AR", &seule, ""), 0);

  // Two entries with a copy file: multipart/mixed with a generated boundary.
  const MailEntreeAdresse rep = entree("", "retour@hub.test");
  const MailEntreeAdresse copie = entree("Copie", "cc@exemple.fr");
  // The leading '*' of the description asks for an attachment disposition and is not sent; the
  // file can hold any byte, hence the BINARY label, which the writer turns into base64.
  MailEntreePiece p1 = piece((dir / "donnees.bin").string(), "donnees.bin", "OCTET-STREAM", "*donnees.bin",
                             MAIL_TYPE_APPLICATION, MAIL_ENC_BINARY);
  MailEntreePiece p2 = piece((dir / "corps.txt").string(), "", "", "", MAIL_TYPE_TEXT, MAIL_ENC_8BIT);
  p1.next = &p2;
  const int hc = FIC_ouvre((dir / "copie.eml").c_str(), 'E');
  // Above 0 and not just valid, because only such a descriptor counts as a copy file.
  ASSERT_GT(hc, 0);
  ASSERT_EQ(MAIL_envoi_copie(&de, &rep, &a, &copie, "Fichiers", &p1, "<orig@exemple.fr>", hc), 0);
  FIC_ferme(hc);

  // A file that cannot be read fails the mail, and the session goes on.
  MailEntreePiece absente = piece((dir / "absent.txt").string(), "", "PLAIN", "", 0, 0);
  // The file is read before the send begins, so the server hears nothing of this mail and the next
  // one can follow.
  EXPECT_EQ(MAIL_envoi(&de, nullptr, &a, nullptr, "x", &absente, nullptr), -1);
  ASSERT_EQ(MAIL_envoi(&de, nullptr, &a, nullptr, "encore", &seule, nullptr), 0);
  EXPECT_EQ(MAIL_deconnecte_smtp(), 0);

  // Four sends were tried, and the one with the absent file did not leave: three arrive.
  ASSERT_TRUE(smtp.wait_messages(3)) << smtp.log();
  const auto recus = smtp.messages();
  ASSERT_EQ(recus.size(), 3u);

  const std::string& m1 = recus[0].data;
  // The 8-bit octet of a text labelled 7BIT goes quoted-printable.
  EXPECT_EQ(champs_entete(m1), "Date,From,Reply-To,Subject,To,MIME-Version,Content-Type,Content-Transfer-Encoding,");
  // Two blanks follow "To:" because an entry without a name is written with an empty one before
  // the address; Reply-To repeats From as none was given.
  EXPECT_NE(m1.find("\r\nFrom: Robot Hub <robot@hub.test>\r\nReply-To: Robot Hub <robot@hub.test>\r\n"
                    "Subject: AR\r\nTo:  <admin@exemple.fr>\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: TEXT/PLAIN; name=\"alerte.txt\"\r\nContent-Transfer-Encoding: QUOTED-PRINTABLE\r\n"
                    "\r\nAlerte =E9mise\r\n.ligne point\r\n"),
            std::string::npos)
      << m1;
  EXPECT_NE(recus[0].envelope.find("from robot@hub.test\n"), std::string::npos);
  EXPECT_NE(recus[0].envelope.find("to admin@exemple.fr\n"), std::string::npos);
  EXPECT_NE(recus[0].envelope.find("auth robot@hub.test"), std::string::npos);

  const std::string& m2 = recus[1].data;
  // No transfer encoding at this level: the multipart leaves it to its parts. cc and In-Reply-To
  // appear because they were given.
  EXPECT_EQ(champs_entete(m2), "Date,From,Reply-To,Subject,To,cc,In-Reply-To,MIME-Version,Content-Type,");
  EXPECT_NE(m2.find("\r\nReply-To:  <retour@hub.test>\r\n"), std::string::npos) << m2;
  EXPECT_NE(m2.find("\r\ncc: Copie <cc@exemple.fr>\r\nIn-Reply-To: <orig@exemple.fr>\r\n"), std::string::npos);
  const size_t pb = m2.find("Content-Type: MULTIPART/MIXED; BOUNDARY=body-part-");
  ASSERT_NE(pb, std::string::npos) << m2;
  EXPECT_NE(m2.find("Content-Type: APPLICATION/OCTET-STREAM; name=\"donnees.bin\"\r\n"
                    "Content-Transfer-Encoding: BASE64\r\nContent-Description: donnees.bin\r\n"
                    "Content-Disposition: attachment\r\n"),
            std::string::npos);
  EXPECT_NE(m2.find("Content-Type: TEXT/PLAIN; CHARSET=US-ASCII\r\nContent-Transfer-Encoding: QUOTED-PRINTABLE\r\n"),
            std::string::npos);
  EXPECT_NE(recus[1].envelope.find("to cc@exemple.fr\n"), std::string::npos);
  // The copy holds the text as it went out.
  const std::string copie_faite = hubtest::read_file(dir / "copie.eml");
  EXPECT_TRUE(copie_faite == m2);  // nothing to dot-stuff in this one

  // Round trip: what the SMTP server got, read back through POP3.
  dovecot.deliver(en_lf(m2));
  ASSERT_EQ(MAIL_connecte_pop3(("127.0.0.1:" + std::to_string(dovecot.pop3_port())).c_str(),
                               hubtest::Dovecot::user(), hubtest::Dovecot::password(), 0),
            0);
  MailEntreeAdresse *from = nullptr, *to = nullptr, *cc = nullptr, *reply = nullptr;
  const char* sujet = nullptr;
  int parts = 0;
  ASSERT_EQ(MAIL_lecture_message(1, (dir / "r.eml").c_str(), nullptr, &from, &reply, &to, &cc, nullptr, &sujet,
                                 &parts),
            0);
  EXPECT_EQ(entrees(from), "Robot Hub|robot@hub.test\n");
  EXPECT_EQ(entrees(reply), "|retour@hub.test\n");
  EXPECT_EQ(entrees(to), "|admin@exemple.fr\n");
  EXPECT_EQ(entrees(cc), "Copie|cc@exemple.fr\n");
  EXPECT_STREQ(sujet, "Fichiers");
  ASSERT_EQ(parts, 2);
  std::string nom, sous_type, description;
  int type = -1, encodage = -1;
  ASSERT_EQ(MAIL_lecture_piece(1, (dir / "r1").c_str(), &nom, &sous_type, &description, &type, &encodage), 0);
  EXPECT_TRUE(hubtest::read_file(dir / "r1") == donnees);
  EXPECT_EQ(nom, "donnees.bin");
  EXPECT_EQ(description, "donnees.bin");
  ASSERT_EQ(MAIL_lecture_piece(2, (dir / "r2").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(hubtest::read_file(dir / "r2"), "Corps \xe9t\xe9\r\n");
}

TEST_F(SessionMail, GrosMessageLuEnTempsLineaire) {
  hubtest::TestPki pki;
  hubtest::Dovecot dovecot(pki);
  hubtest::TempDir dir("sessionmail");
  const std::string gros = binaire(20u * 1024 * 1024, 11);
  size_t n64 = 0;
  char* b64 = RFC822_encode_base64(gros.data(), gros.size(), &n64, 1);
  std::string mail =
      "From: x@y.fr\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=f\r\n\r\n"
      "--f\r\n\r\ntexte\r\n--f\r\nContent-Type: application/octet-stream; name=gros.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  mail.append(b64, n64);
  // The delimiter follows directly, so the encoded text has to end with its own line end for it to
  // stand at the start of a line.
  mail += "--f--\r\n";
  MAIL_libere(&b64);
  dovecot.deliver(en_lf(mail));
  ASSERT_EQ(MAIL_connecte_pop3(("127.0.0.1:" + std::to_string(dovecot.pop3_port())).c_str(),
                               hubtest::Dovecot::user(), hubtest::Dovecot::password(), 0),
            0);
  const auto t0 = std::chrono::steady_clock::now();
  int parts = 0;
  ASSERT_EQ(MAIL_lecture_message(1, (dir / "m.eml").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, &parts),
            0);
  ASSERT_EQ(parts, 2);
  std::string nom;
  ASSERT_EQ(MAIL_lecture_piece(2, (dir / "gros.bin").c_str(), &nom, nullptr, nullptr, nullptr, nullptr), 0);
  // Taken before the comparisons, so only reading, parsing and decoding count.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(nom, "gros.bin");
  EXPECT_TRUE(hubtest::read_file(dir / "gros.bin") == gros);
  EXPECT_LT(s, 60.0);
  std::cout << "27 MB read and decoded in " << s << " s\n";
}

// Files of every shape, the only body of a mail or its first part beside a
// text, type TEXT or APPLICATION under the default 7BIT label, sent to a
// server that ends lines at LF: each arrives in one mail and Python's email
// package decodes the very bytes. A file without a final line end gains
// none, and one holding the delimiters the writer's clock gives does not
// cut its mail into parts.
TEST_F(SessionMail, FichierRecuOctetPourOctetParUnServeurLaxiste) {
  hubtest::SmtpLaxiste srv(1);
  hubtest::TempDir dir("sessionmail");
  // Holds each of the 256 byte values once, so a zero, a CR before no LF and 8-bit bytes are in
  // the first file.
  std::string tous;
  for (int i = 0; i < 256; ++i) tous += static_cast<char>(i);
  std::string frontieres = "debut\r\n";
  const std::string h = TPS_horodate();
  // Writes a delimiter line for each clock value from now to about 100 further on; the limit is
  // read anew on each turn, so it moves with the time spent building the text.
  for (int64_t t = TPS_ecoule(); t < TPS_ecoule() + 100; ++t)
    frontieres += "--body-part-" + h + "-" + std::to_string(t) + "\r\n\r\nINJECTE\r\n";
  // The cases sit on edges such as a missing final line end, a CR alone at the end, trailing
  // blanks, lines of dots, and lines of 998 and 999 characters, 998 being the longest a mail line
  // may be without its CR LF.
  const std::vector<std::pair<std::string, std::string>> fichiers = {
      {"tous", tous + binaire(3000, 7)},
      {"fin_cr", "abc\r\ndef\r"},
      {"sans_fin", "abc\r\ndef"},
      {"blancs_sans_fin", "a \t"},
      {"l998", std::string(998, 'x') + "\r\n"},
      {"l999", std::string(999, 'x') + "\r\n"},
      {"points", ".\r\n..\r\n.\n.\r.\r\n"},
      {"crlf_point_crlf", "a\r\n.\r\nb\r\n"},
      {"frontieres", frontieres},
  };
  hubtest::write_file(dir / "corps", "corps du mail\r\n");
  ASSERT_EQ(MAIL_connecte_smtp(("127.0.0.1:" + std::to_string(srv.port())).c_str(), "", "", 0), 0);
  std::vector<std::string> envois;
  // Two types, with and without a second part, and nine files make 36 mails over one session.
  for (int type : {MAIL_TYPE_TEXT, MAIL_TYPE_APPLICATION})
    for (bool avec_corps : {false, true})
      for (const auto& [nom, octets] : fichiers) {
        hubtest::write_file(dir / nom, octets);
        const MailEntreeAdresse de = entree("Robot", "robot@hub.test"), a = entree("", "d@exemple.fr");
        // The 7BIT label is not true of several of these files, so the writer has to encode them
        // to keep their bytes.
        MailEntreePiece p = piece((dir / nom).string(), nom, "", "", type, MAIL_ENC_7BIT);
        MailEntreePiece c = piece((dir / "corps").string(), "", "", "", MAIL_TYPE_TEXT, MAIL_ENC_7BIT);
        if (avec_corps) p.next = &c;
        ASSERT_EQ(MAIL_envoi(&de, nullptr, &a, nullptr, "s", &p, nullptr), 0) << nom;
        // The file name goes last after a blank, and no name holds one, so the loop below gets it
        // back with rfind.
        envois.push_back(std::to_string(type) + (avec_corps ? " avec corps " : " seul ") + nom);
      }
  EXPECT_EQ(MAIL_deconnecte_smtp(), 0);
  const auto mails = srv.mails();
  ASSERT_EQ(mails.size(), envois.size());
  // Every mail read by Python's email package.
  hubtest::TempDir lu("sessionmail");
  ASSERT_EQ(hubtest::lit_par_python(mails, lu.path()), "");
  for (size_t i = 0; i < envois.size(); ++i) {
    const std::filesystem::path l = lu / std::to_string(i);
    const std::string nom = envois[i].substr(envois[i].rfind(' ') + 1);
    const bool avec_corps = envois[i].find("avec corps") != std::string::npos;
    EXPECT_TRUE(hubtest::read_file(l / "partie1") == hubtest::read_file(dir / nom)) << envois[i];
    EXPECT_EQ(hubtest::read_file(l / "nom1"), nom) << envois[i];
    // A third part would mean that a delimiter line inside a file had cut the mail.
    EXPECT_EQ(std::filesystem::exists(l / "partie3"), false) << envois[i];
    if (avec_corps) EXPECT_EQ(hubtest::read_file(l / "partie2"), "corps du mail\r\n") << envois[i];
  }
}

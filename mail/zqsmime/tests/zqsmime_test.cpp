// S/MIME library without servers: building (names, header, limits),
// reading parts, securing checked by openssl, decrypting and verifying
// (ours and openssl's mails, and the refusals), certificates of a mail.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "banque.h"
#include "outils_zqsmime.h"

using namespace zqsmimetest;

namespace {

std::string lit(const std::string& f) { return hubtest::read_file(f); }

bool commence(const std::string& s, const std::string& debut) { return s.rfind(debut, 0) == 0; }

// The mail of the securing tests: two attachments, one text, one binary.
struct MailDeuxPieces {
  Dossier d;
  std::string texte = "Releve du 14/12\r\n.ligne qui commence par un point\r\nfin";
  std::string bin = binaire(70000, 3);
  std::string mail = d / "mail.eml";
  std::string nom;
  MailDeuxPieces(int accuse = 0, const std::string& mode = "") {
    hubtest::write_file(d / "releve.txt", texte);
    hubtest::write_file(d / "virement.bin", bin);
    EXPECT_EQ(construit(mail,
                        {{"Text/Plain", "7bit", "Releve", d / "releve.txt", "releve.txt"},
                         {"application/octet-stream", "Base64", "", d / "virement.bin", "virement.bin"}},
                        &nom, accuse, 0, mode),
              0);
  }
  // Checks that the mail file (plain) holds both attachments.
  void verifie_pieces(const std::string& fichier) {
    char type[ZQSMIME_TAILLE_TEXTE], desc[ZQSMIME_TAILLE_TEXTE], nomf[ZQSMIME_TAILLE_TEXTE], t[ZQSMIME_TAILLE_TEXTE];
    ASSERT_EQ(ZQSMIME_lecture_pj(0, fichier.c_str(), (d / "p0").c_str(), type, desc, nomf, t), 0) << t;
    EXPECT_EQ(lit(d / "p0"), texte);
    EXPECT_STREQ(type, "Text/Plain; name=\"releve.txt\"");
    EXPECT_STREQ(desc, "Releve");
    EXPECT_STREQ(nomf, "releve.txt");
    ASSERT_EQ(ZQSMIME_lecture_pj(1, fichier.c_str(), (d / "p1").c_str(), type, desc, nomf, t), 0) << t;
    EXPECT_EQ(lit(d / "p1"), bin);
    EXPECT_STREQ(nomf, "virement.bin");
    EXPECT_STREQ(desc, "");
  }
};

// clair.eml: a text and the attachment pj.bin, as Python's email package
// writes them.
bool mail_python(const Dossier& d, const std::string& pj) {
  hubtest::write_file(d / "pj.bin", pj);
  return hubtest::run("/usr/bin/python3 -c '"
                      "from email.message import EmailMessage\n"
                      "m = EmailMessage()\n"
                      "m.set_content(\"Bonjour\\n\")\n"
                      "m.add_attachment(open(\"" + (d / "pj.bin") + "\",\"rb\").read(), maintype=\"application\", "
                      "subtype=\"octet-stream\", filename=\"pj.bin\")\n"
                      "open(\"" + (d / "clair.eml") + "\",\"wb\").write(bytes(m))\n'") == 0;
}

int decrypte(const std::string& mail, const std::string& crt_dest, const std::string& crt_emet,
             const std::string& cle, const std::string& mdp, int* pieces, int* signe, int* crypte, char* t) {
  return ZQSMIME_decrypte_mail_ex(mail.c_str(), crt_dest.c_str(), crt_emet.c_str(), cle.c_str(), mdp.c_str(), pieces,
                                  t, signe, crypte);
}

}  // namespace

TEST(ZqsmimeConstruction, NomsGenereesEtEnteteRelu) {
  Dossier d;
  hubtest::write_file(d / "a.txt", "bonjour\r\n");
  std::string n1, n2;
  ASSERT_EQ(construit(d / "m1.eml", {{"Text/Plain", "7bit", "", d / "a.txt", ""}}, &n1, 1), 0);
  ASSERT_EQ(construit(d / "m2.eml", {}, &n2, 0, 0, "", "a@x.fr;b@y.fr", ""), 0);
  // Time stamp of 14 digits, the counter from 1, 16 random hexadecimal
  // digits, then "@" and the domain of the sender address (an RFC 5322
  // msg-id).
  ASSERT_EQ(n1.size(), 42u);
  EXPECT_EQ(n1.substr(14, 3), "_1.");
  EXPECT_EQ(n2.substr(14, 3), "_2.");
  EXPECT_EQ(n1.substr(33), "@hub.test");
  EXPECT_EQ(n1.find_first_not_of("0123456789"), 14u);
  EXPECT_EQ(n1.substr(17, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << n1;

  Entete e;
  ASSERT_EQ(e.lit(d / "m1.eml"), 0) << e.erreur;
  EXPECT_STREQ(e.emetteur, "robot@hub.test");
  EXPECT_STREQ(e.sujet, "Envoi du jour");
  EXPECT_STREQ(e.to, "dest@exemple.fr");
  EXPECT_EQ(e.pieces, 1);
  EXPECT_STREQ(e.type, "multipart");
  EXPECT_STREQ(e.sous_type, "mixed");
  EXPECT_STREQ(e.message_id, n1.c_str());
  EXPECT_EQ(e.accuse, 1);
  EXPECT_EQ(e.rapport, 0);
  EXPECT_NE(lit(d / "m1.eml").find("From: Echangeur <robot@hub.test>\r\n"), std::string::npos);
  EXPECT_NE(lit(d / "m1.eml").find("Message-ID: <" + n1 + ">\r\n"), std::string::npos);
  EXPECT_NE(lit(d / "m1.eml").find("Disposition-Notification-To: robot@hub.test\r\n"), std::string::npos);

  // No sender name: "<address>"; no receipt asked; two recipients.
  const std::string m2 = lit(d / "m2.eml");
  EXPECT_NE(m2.find("From: <robot@hub.test>\r\n"), std::string::npos);
  EXPECT_EQ(m2.find("Disposition-Notification-To"), std::string::npos);
  ASSERT_EQ(e.lit(d / "m2.eml"), 0);
  EXPECT_EQ(e.accuse, 0);
  EXPECT_STREQ(e.to, "a@x.fr, b@y.fr");
}

TEST(ZqsmimeConstruction, CompteurRepartDeZeroApres1000) {
  Dossier d;
  std::string nom;
  // The counter lives as long as the library: earlier cases of the process
  // moved it on already.
  ASSERT_EQ(construit(d / "m.eml", {}, &nom), 0);
  const int depart = std::atoi(nom.c_str() + 15);
  for (int i = depart; i < 1000; ++i) ASSERT_EQ(construit(d / "m.eml", {}, &nom), 0);
  EXPECT_EQ(nom.substr(14, 6), "_1000.");
  ASSERT_EQ(construit(d / "m.eml", {}, &nom), 0);
  EXPECT_EQ(nom.substr(14, 3), "_0.");
  ASSERT_EQ(construit(d / "m.eml", {}, &nom), 0);
  EXPECT_EQ(nom.substr(14, 3), "_1.");
}

// Another process of the same state (the library loaded again, as after a
// restart, within the same second) never names a mail as this one does:
// receipts are matched by that name.
TEST(ZqsmimeConstruction, NomsUniquesEntreProcessus) {
  Dossier d;
  for (int essai = 0; essai < 5; ++essai) {
    int tube[2];
    ASSERT_EQ(pipe(tube), 0);
    const pid_t p = fork();
    if (p == 0) {
      std::string nom;
      construit(d / "fils.eml", {}, &nom);
      ssize_t ecrit = write(tube[1], nom.data(), nom.size());
      _exit(ecrit == static_cast<ssize_t>(nom.size()) ? 0 : 1);
    }
    close(tube[1]);
    std::string nom;
    ASSERT_EQ(construit(d / "pere.eml", {}, &nom), 0);
    char b[ZQSMIME_TAILLE_TEXTE] = {};
    const ssize_t n = read(tube[0], b, sizeof b - 1);
    close(tube[0]);
    int etat = 0;
    waitpid(p, &etat, 0);
    ASSERT_GT(n, 14);
    const std::string fils(b, static_cast<size_t>(n));
    // Both in the same second with the same counter: only the random part
    // tells them apart.
    if (fils.substr(0, 14) != nom.substr(0, 14)) continue;
    EXPECT_EQ(fils.substr(0, 17), nom.substr(0, 17));
    EXPECT_NE(fils, nom);
    return;
  }
  FAIL() << "never twice in the same second";
}

TEST(ZqsmimeConstruction, DomaineDuMessageIdSansAdresseUtilisable) {
  // A sender address without a usable domain: the host name stands in, so
  // the Message-ID keeps its "@" and a domain.
  char hote[256] = "";
  ASSERT_EQ(gethostname(hote, sizeof hote), 0);
  Dossier d;
  for (const char* emetteur : {"robot", "robot@", "robot@a b.fr", "robot@x..fr"}) {
    std::string nom;
    ASSERT_EQ(construit(d / "m.eml", {}, &nom, 0, 0, "", "dest@exemple.fr", "Echangeur", emetteur), 0);
    EXPECT_EQ(nom.substr(nom.find('@') + 1), hote) << emetteur;
    EXPECT_NE(lit(d / "m.eml").find("Message-ID: <" + nom + ">\r\n"), std::string::npos) << emetteur;
  }
  // A display name around the address is no part of the domain.
  std::string nom;
  ASSERT_EQ(construit(d / "m.eml", {}, &nom, 0, 0, "", "dest@exemple.fr", "Echangeur", "Robot <robot@Hub-2.test>"),
            0);
  EXPECT_EQ(nom.substr(nom.find('@')), "@Hub-2.test");
}

TEST(ZqsmimeConstruction, RapportEtSignatureAs1) {
  Dossier d;
  hubtest::write_file(d / "accuse.txt", "Final-Recipient: a@b\r\nOriginal-Message-ID: x\r\n");
  ASSERT_EQ(construit(d / "r.eml",
                      {{"Text/Plain", "7bit", "", d / "accuse.txt", ""},
                       {"Message/Disposition-notification", "7bit", "", d / "accuse.txt", "accuse.txt"}},
                      nullptr, 0, 1),
            0);
  const std::string r = lit(d / "r.eml");
  // The report type keeps the boundary parameter the parts use.
  const size_t b = r.find("boundary=\"");
  ASSERT_NE(b, std::string::npos);
  const std::string frontiere = r.substr(b + 10, r.find('"', b + 10) - b - 10);
  EXPECT_NE(r.find("Content-Type: multipart/report; report-type=disposition-notification; boundary=\"" + frontiere +
                   "\"\r\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("\r\n--" + frontiere + "--\r\n"), std::string::npos);
  // The AS1 sender cuts the parts from the first "--__=_Part_".
  EXPECT_EQ(frontiere.rfind("__=_Part_", 0), 0u) << frontiere;
  EXPECT_NE(r.find("Content-Type: Message/Disposition-notification; name=\"accuse.txt\"\r\n"), std::string::npos);
  // A part sent without transfer encoding gets no empty line for it.
  ZQSMIME_init_mail();
  char t[ZQSMIME_TAILLE_TEXTE] = {}, n[ZQSMIME_TAILLE_TEXTE];
  ASSERT_EQ(ZQSMIME_construit_tete("a@b", "", "c@d", "s", 0, 0, t), 0);
  ASSERT_EQ(ZQSMIME_construit_pj("Text/Plain", "", "", (d / "accuse.txt").c_str(), "", t), 0);
  ASSERT_EQ(ZQSMIME_construit_mail((d / "v.eml").c_str(), n, t), 0);
  EXPECT_EQ(lit(d / "v.eml").find("Content-Transfer-Encoding"), std::string::npos);
  Entete e;
  ASSERT_EQ(e.lit(d / "r.eml"), 0);
  EXPECT_EQ(e.rapport, 1);
  EXPECT_STREQ(e.sous_type, "report");
  EXPECT_EQ(e.pieces, 2);

  // "as1 signe": signed-receipt request whatever the receipt flag.
  ASSERT_EQ(construit(d / "s.eml", {{"Text/Plain", "7bit", "", d / "accuse.txt", ""}}, nullptr, 0, 0, "as1 signe"), 0);
  const std::string s = lit(d / "s.eml");
  EXPECT_NE(s.find("Disposition-Notification-To: robot@hub.test \r\nDisposition-Notification-Options:\r\n"
                   "\tsigned-receipt-protocol=required, pkcs7-signature;\r\n"
                   "\tsigned-receipt-micalg=optional,sha1,md5\r\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; micalg=sha1; "
                   "boundary="),
            std::string::npos);
}

TEST(ZqsmimeConstruction, LimitesEtErreurs) {
  Dossier d;
  hubtest::write_file(d / "a.txt", "a");
  char t[ZQSMIME_TAILLE_TEXTE];
  ZQSMIME_init_mail();
  EXPECT_EQ(ZQSMIME_construit_tete("a@b", "", "", "s", 0, 0, t), 24);
  EXPECT_STREQ(t, "zqsmime_construit_tete() : Aucun destinataire");
  ASSERT_EQ(ZQSMIME_construit_tete("a@b", "", "c@d", "s", 0, 0, t), 0);
  for (int i = 0; i < ZQSMIME_MAX_PJ; ++i)
    ASSERT_EQ(ZQSMIME_construit_pj("Text/Plain", "7bit", "", (d / "a.txt").c_str(), "", t), 0);
  EXPECT_EQ(ZQSMIME_construit_pj("Text/Plain", "7bit", "", (d / "a.txt").c_str(), "", t), 27);
  EXPECT_STREQ(t, "zqsmime_construit_pj() : Nombre max de piece jointe atteint");
  char nom[ZQSMIME_TAILLE_TEXTE];
  t[0] = 0;
  ASSERT_EQ(ZQSMIME_construit_mail((d / "m.eml").c_str(), nom, t), 0);
  Entete e;
  ASSERT_EQ(e.lit(d / "m.eml"), 0);
  EXPECT_EQ(e.pieces, 10);

  // An attachment that cannot be read makes no mail file.
  EXPECT_EQ(construit(d / "n.eml", {{"Text/Plain", "7bit", "", d / "absent.txt", ""}}), 11);
  EXPECT_FALSE(std::filesystem::exists(d / "n.eml"));
  // A mail file that cannot be created.
  EXPECT_EQ(construit(d / "absent/m.eml", {}), 5);
  // Sending without a session.
  EXPECT_EQ(ZQSMIME_envoi_mail("a@b", "c@d", (d / "m.eml").c_str(), t), 23);
  EXPECT_EQ(ZQSMIME_deconnecte_smtp(), 0);
  EXPECT_EQ(ZQSMIME_deconnecte_pop3(), 0);
}

// Values from a row or a partner (the attachment's name, its description,
// the subject, the sender's name, the recipients) never end
// their field, in the built mail nor in the outer header of a signed and
// encrypted one: read by Python's email package, each has its own fields
// only (ASCII: 8-bit octets in encoded words), the subject and the name
// whole, the part's name whole; a content type holding a line break is
// refused.
TEST(ZqsmimeConstruction, ValeursSansNouveauChamp) {
  Dossier d;
  hubtest::write_file(d / "a.txt", "a");
  const std::string injection = "\"\r\nBcc: victim@example.net\r\nX-Injected: yes\r\n\r\n";
  const std::string script = (hubtest::source_dir() / "FrameWork/SharedSources/mail/tests/mail_python.py").string();
  for (bool securise : {false, true}) {
    SCOPED_TRACE(securise);
    char t[ZQSMIME_TAILLE_TEXTE] = {};
    ZQSMIME_init_mail();
    ASSERT_EQ(ZQSMIME_construit_tete("robot@hub.test", ("Robot, \xe9" + injection).c_str(),
                                     ("dest@exemple.fr" + injection).c_str(), ("Envoi \xe9t\xe9" + injection).c_str(),
                                     1, 0, t),
              0);
    ASSERT_EQ(ZQSMIME_construit_pj("Text/Plain", "7bit", ("Releve" + injection).c_str(), (d / "a.txt").c_str(),
                                   injection.c_str(), t),
              0)
        << t;
    char n[ZQSMIME_TAILLE_TEXTE] = {};
    t[0] = 0;
    ASSERT_EQ(ZQSMIME_construit_mail((d / "m.eml").c_str(), n, t), 0) << t;
    if (securise) {
      ASSERT_EQ(ZQSMIME_securise_mail((d / "m.eml").c_str(), 1, 1, pki("signe.pem").c_str(), pki("signe.key").c_str(),
                                      pki("chiffre.pem").c_str(), "", 1, t),
                0)
          << t;
    }
    std::string sortie;
    ASSERT_EQ(
        hubtest::run("/usr/bin/python3 " + script + " lit " + (d / "m.eml") + " " + d.path().string() + " 2>&1", &sortie),
        0)
        << sortie;
    const std::string champs = lit(d / "champs");
    EXPECT_EQ(champs.find("Bcc"), std::string::npos) << champs;
    EXPECT_EQ(champs.find("X-Injected"), std::string::npos) << champs;
    const std::string mail = lit(d / "m.eml");
    const std::string tete = mail.substr(0, mail.find("\r\n\r\n"));
    EXPECT_TRUE(std::all_of(tete.begin(), tete.end(), [](unsigned char c) { return c < 128; })) << tete;
    const std::string manifeste = lit(d / "manifeste");
    EXPECT_NE(manifeste.find("Subject\tEnvoi \xe9t\xe9\"  Bcc: victim@example.net  X-Injected: yes    \n"),
              std::string::npos)
        << manifeste;
    EXPECT_NE(manifeste.find("From\tRobot, \xe9\"  Bcc: victim@example.net  X-Injected: yes    \trobot@hub.test\n"),
              std::string::npos)
        << manifeste;
    if (securise) continue;
    EXPECT_EQ(lit(d / "nom1"), injection);
    EXPECT_EQ(lit(d / "partie1"), "a");
  }

  char t[ZQSMIME_TAILLE_TEXTE] = {};
  ZQSMIME_init_mail();
  ASSERT_EQ(ZQSMIME_construit_tete("robot@hub.test", "", "dest@exemple.fr", "s", 0, 0, t), 0);
  EXPECT_EQ(ZQSMIME_construit_pj("Text/Plain\r\nBcc: victim@example.net", "7bit", "", (d / "a.txt").c_str(), "", t),
            28);
  EXPECT_EQ(ZQSMIME_construit_pj("Text/Plain", "7bit\r\nBcc: v@x.net", "", (d / "a.txt").c_str(), "", t), 28);
}

// A subject, a description, a sender's name and an attachment's name
// shaped like an encoded word are encoded, never written as they stand
// where a reader would decode them into another text: Python's email
// package reads each back as it was given.
TEST(ZqsmimeConstruction, ValeurEnFormeDeMotEncode) {
  Dossier d;
  hubtest::write_file(d / "a.txt", "a");
  const std::string mot = "=?utf-8?q?hello?=.txt";
  char t[ZQSMIME_TAILLE_TEXTE] = {};
  ZQSMIME_init_mail();
  ASSERT_EQ(ZQSMIME_construit_tete("robot@hub.test", "=?utf-8?q?Banque?=", "dest@exemple.fr", mot.c_str(), 0, 0, t), 0);
  ASSERT_EQ(ZQSMIME_construit_pj("Text/Plain", "7bit", mot.c_str(), (d / "a.txt").c_str(), mot.c_str(), t), 0) << t;
  char n[ZQSMIME_TAILLE_TEXTE] = {};
  t[0] = 0;
  ASSERT_EQ(ZQSMIME_construit_mail((d / "m.eml").c_str(), n, t), 0) << t;
  std::string sortie;
  ASSERT_EQ(hubtest::run("/usr/bin/python3 -c 'import sys\n"
                         "from email import message_from_binary_file, policy\n"
                         "m = message_from_binary_file(open(sys.argv[1], \"rb\"), policy=policy.default)\n"
                         "p = list(m.iter_attachments())[0]\n"
                         "for v in (m[\"Subject\"], m[\"From\"].addresses[0].display_name, p[\"Content-Description\"],\n"
                         "          p.get_filename(), p.get_param(\"name\")):\n"
                         "  print(str(v))' " + (d / "m.eml") + " 2>&1",
                         &sortie),
            0)
      << sortie;
  EXPECT_EQ(sortie, mot + "\n=?utf-8?q?Banque?=\n" + mot + "\n" + mot + "\n" + mot + "\n") << lit(d / "m.eml");
}

// Control characters other than line ends (a vertical tab, an escape, DEL)
// in a sender's name, a subject and a description never reach the head of
// the mail built: each becomes a space there.
TEST(ZqsmimeConstruction, CaracteresDeControleDansLEnTete) {
  Dossier d;
  hubtest::write_file(d / "a.txt", "a");
  char t[ZQSMIME_TAILLE_TEXTE] = {};
  ZQSMIME_init_mail();
  ASSERT_EQ(ZQSMIME_construit_tete("robot@hub.test", "Robot\x0bX", "dest@exemple.fr", "Envoi\x0b" "X-A: 1\x1b\x7f", 0, 0, t),
            0);
  ASSERT_EQ(ZQSMIME_construit_pj("Text/Plain", "7bit", "Releve\x0c" "X-B: 1", (d / "a.txt").c_str(), "", t), 0) << t;
  char n[ZQSMIME_TAILLE_TEXTE] = {};
  t[0] = 0;
  ASSERT_EQ(ZQSMIME_construit_mail((d / "m.eml").c_str(), n, t), 0) << t;
  const std::string mail = lit(d / "m.eml");
  EXPECT_NE(mail.find("X-A: 1"), std::string::npos) << mail;
  for (const char c : mail)
    ASSERT_FALSE((static_cast<unsigned char>(c) < ' ' && c != '\r' && c != '\n' && c != '\t') || c == '\x7f')
        << static_cast<int>(c) << "\n" << mail;
}

TEST(ZqsmimeLecture, PiecesEtErreursDeLecture) {
  MailDeuxPieces m;
  m.verifie_pieces(m.mail);
  char type[ZQSMIME_TAILLE_TEXTE], desc[ZQSMIME_TAILLE_TEXTE], t[ZQSMIME_TAILLE_TEXTE];
  // No file-name output asked; a part the mail does not have; no mail.
  EXPECT_EQ(ZQSMIME_lecture_pj(1, m.mail.c_str(), (m.d / "q").c_str(), type, desc, nullptr, t), 0);
  EXPECT_EQ(ZQSMIME_lecture_pj(2, m.mail.c_str(), (m.d / "q2").c_str(), type, desc, nullptr, t), 28);
  EXPECT_FALSE(std::filesystem::exists(m.d / "q2"));
  EXPECT_EQ(ZQSMIME_lecture_pj(0, (m.d / "absent").c_str(), (m.d / "q3").c_str(), type, desc, nullptr, t), 10);
  Entete e;
  EXPECT_EQ(e.lit(m.d / "absent"), 10);
  EXPECT_STREQ(e.erreur, "lecture_mailfic() : Erreur mesure fichier");
  // A From with a display name gives the bare address; Message-ID without
  // brackets; no Content-Type: no type.
  hubtest::write_file(m.d / "x.eml",
                      "From: \"Dupont, Jean\" <jean.dupont@exemple.fr>\r\nMessage-ID: <abc@def>\r\n"
                      "In-Reply-To: <orig@x>\r\nSubject: s\r\n\r\ncorps\r\n");
  ASSERT_EQ(e.lit(m.d / "x.eml"), 0);
  EXPECT_STREQ(e.emetteur, "jean.dupont@exemple.fr");
  EXPECT_STREQ(e.message_id, "abc@def");
  EXPECT_STREQ(e.type, "");
  EXPECT_EQ(e.pieces, 1);
  // A Date of 50 characters or more fits the 50-byte Date field.
  hubtest::write_file(m.d / "d.eml", "From: a@b\r\nDate: " + std::string(60, '7') + "\r\n\r\ncorps\r\n");
  std::memset(e.date, 'X', sizeof e.date);
  ASSERT_EQ(e.lit(m.d / "d.eml"), 0);
  EXPECT_EQ(std::string(e.date), std::string(49, '7'));
  EXPECT_EQ(e.date[50], 'X');
  // A part whose base64 cannot be decoded is not written as if it were
  // its content.
  hubtest::write_file(m.d / "b.eml",
                      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                      "QQ=Q\r\n--b--\r\n");
  EXPECT_EQ(ZQSMIME_lecture_pj(0, (m.d / "b.eml").c_str(), (m.d / "q4").c_str(), type, desc, nullptr, t), 12);
  EXPECT_STREQ(type, "application/octet-stream");
  EXPECT_FALSE(std::filesystem::exists(m.d / "q4"));
}

// A quoted-printable part written by Python's email package, carried by a
// transport that adds blanks at line ends (after a soft break's "=" too),
// with bare LF or CR LF line ends: its text as it was written.
TEST(ZqsmimeLecture, QuotedPrintableApresTransport) {
  Dossier d;
  const std::string texte = "Relev\xe9 n\xb0 12 : " + [] {
    std::string mots;
    for (int i = 0; i < 60; ++i) mots += (i ? " mot" : "mot") + std::to_string(i);
    return mots;
  }() + "\nfin de ligne blanche \nd\xe9" "but\tet tab\t\n";
  hubtest::write_file(d / "texte", texte);
  ASSERT_EQ(hubtest::run("/usr/bin/python3 -c '"
                         "from email.message import EmailMessage\n"
                         "m = EmailMessage()\n"
                         "m[\"From\"] = \"alice@a.test\"\n"
                         "m.set_content(open(\"" + (d / "texte") + "\", \"rb\").read().decode(\"latin-1\"), "
                         "charset=\"latin-1\", cte=\"quoted-printable\")\n"
                         "h, c = bytes(m).split(b\"\\n\\n\", 1)\n"
                         "b = h + b\"\\n\\n\" + c.replace(b\"=\\n\", b\"= \\t\\n\").replace(b\"\\n\", b\" \\n\")\n"
                         "open(\"" + (d / "lf.eml") + "\", \"wb\").write(b)\n"
                         "open(\"" + (d / "crlf.eml") + "\", \"wb\").write(b.replace(b\"\\n\", b\"\\r\\n\"))\n'"),
            0);
  ASSERT_NE(lit(d / "lf.eml").find("mo= \t \n"), std::string::npos) << lit(d / "lf.eml");
  for (const char* fin : {"lf", "crlf"}) {
    char type[ZQSMIME_TAILLE_TEXTE], desc[ZQSMIME_TAILLE_TEXTE], t[ZQSMIME_TAILLE_TEXTE];
    const std::string mail = d / (std::string(fin) + ".eml");
    ASSERT_EQ(ZQSMIME_lecture_pj(0, mail.c_str(), (d / "p").c_str(), type, desc, nullptr, t), 0) << fin << t;
    std::string attendu = texte;
    if (std::string(fin) == "crlf")
      for (size_t i = 0; (i = attendu.find('\n', i)) != std::string::npos; i += 2) attendu.insert(i, "\r");
    EXPECT_EQ(lit(d / "p"), attendu) << fin;
  }
}

// Every part of a mail from one reading: each one written in turn and
// handed over with its own code (an undecodable part does not stop the
// others); the caller may stop it. The mail is Python's email package's,
// with a part whose base64 is broken added by hand.
TEST(ZqsmimeLecture, ToutesLesPiecesDUneLecture) {
  Dossier d;
  const std::string pj = binaire(5000, 7);
  hubtest::write_file(d / "pj.bin", pj);
  ASSERT_EQ(hubtest::run("/usr/bin/python3 -c '"
                         "from email.message import EmailMessage\n"
                         "m = EmailMessage()\n"
                         "m.set_content(\"Bonjour\\n\")\n"
                         "m.add_attachment(open(\"" + (d / "pj.bin") + "\",\"rb\").read(), maintype=\"application\", "
                         "subtype=\"octet-stream\", filename=\"pj.bin\")\n"
                         "m.set_boundary(\"FRONTIERE\")\n"
                         "open(\"" + (d / "clair.eml") + "\",\"wb\").write(bytes(m))\n'"),
            0);
  std::string mail = lit(d / "clair.eml");
  const std::size_t fin = mail.find("--FRONTIERE--");
  ASSERT_NE(fin, std::string::npos) << mail;
  mail.insert(fin, "--FRONTIERE\nContent-Type: application/octet-stream\n"
                   "Content-Transfer-Encoding: base64\n\nQQ=Q\n");
  hubtest::write_file(d / "m.eml", mail);
  struct Vue {
    int numero, code;
    std::string type, nom, contenu;
  };
  struct Contexte {
    std::string sortie;
    std::vector<Vue> vues;
    int arret = -1;
  } c{d / "p"};
  auto rappel = [](void* x, int numero, int code, const char* type, const char*, const char* nom, const char*) {
    auto* k = static_cast<Contexte*>(x);
    k->vues.push_back({numero, code, type, nom != nullptr ? nom : "(null)",
                       std::filesystem::exists(k->sortie) ? lit(k->sortie) : "(absent)"});
    return numero == k->arret ? 1 : 0;
  };
  char t[ZQSMIME_TAILLE_TEXTE] = "";
  int nb = 0;
  ASSERT_EQ(ZQSMIME_lecture_pjs((d / "m.eml").c_str(), c.sortie.c_str(), 1, +rappel, &c, &nb, t), 0) << t;
  EXPECT_EQ(nb, 3);
  ASSERT_EQ(c.vues.size(), 3u);
  EXPECT_EQ(c.vues[0].code, 0);
  EXPECT_EQ(c.vues[0].contenu, "Bonjour\n");
  EXPECT_EQ(c.vues[1].code, 0);
  EXPECT_EQ(c.vues[1].nom, "pj.bin");
  EXPECT_EQ(c.vues[1].contenu, pj);
  EXPECT_EQ(c.vues[2].code, 12);
  EXPECT_EQ(c.vues[2].type, "application/octet-stream");
  EXPECT_EQ(c.vues[2].contenu, "(absent)");
  // Stopped at the second part; without names asked, none is given.
  c.vues.clear();
  c.arret = 1;
  EXPECT_EQ(ZQSMIME_lecture_pjs((d / "m.eml").c_str(), c.sortie.c_str(), 0, +rappel, &c, &nb, t), 32);
  ASSERT_EQ(c.vues.size(), 2u);
  EXPECT_EQ(c.vues[1].nom, "(null)");
  EXPECT_EQ(ZQSMIME_lecture_pjs((d / "absent").c_str(), c.sortie.c_str(), 1, +rappel, &c, &nb, t), 10);
}

// A header of more lines than its bound (10000 by default) is refused
// before it is parsed; one at the bound is read.
TEST(ZqsmimeLecture, EnteteBorne) {
  hubtest::TempDir d("zqsmime");
  for (int lignes : {10000, 10001}) {
    std::string m = "From: a@b.fr\r\nSubject: s\r\n";
    for (int i = 2; i < lignes; ++i) m += "X-T: y\r\n";
    hubtest::write_file(d / "m.eml", m + "\r\ncorps\r\n");
    Entete e;
    EXPECT_EQ(e.lit(d / "m.eml"), lignes == 10000 ? 0 : 7) << lignes;
    if (lignes > 10000) EXPECT_STREQ(e.erreur, "lecture_mailfic() : lit_entete_smime() : En-tete trop long");
  }
}

TEST(ZqsmimeSecurite, SigneEtChiffreAccepteParOpenssl) {
  MailDeuxPieces m;
  const std::string clair = lit(m.mail);
  char t[ZQSMIME_TAILLE_TEXTE];
  ASSERT_EQ(ZQSMIME_securise_mail(m.mail.c_str(), 1, 1, pki("signe.pem").c_str(), pki("signe.enc.key").c_str(),
                                  pki("chiffre.pem").c_str(), "secret", 1, t),
            0)
      << t;
  const std::string chiffre = lit(m.mail);
  // Outer header of the built mail, always asking for a receipt.
  EXPECT_NE(chiffre.find("From: Echangeur <robot@hub.test>\r\n"), std::string::npos);
  EXPECT_NE(chiffre.find("To: dest@exemple.fr\r\n"), std::string::npos);
  EXPECT_NE(chiffre.find("Subject: Envoi du jour\r\n"), std::string::npos);
  EXPECT_NE(chiffre.find("Message-ID: <" + m.nom + ">\r\n"), std::string::npos);
  EXPECT_NE(chiffre.find("Disposition-Notification-To: robot@hub.test\r\n"), std::string::npos);
  EXPECT_NE(chiffre.find("smime-type=enveloped-data"), std::string::npos);

  // openssl decrypts, then verifies the inner signature against the chain
  // and gives back the built mail.
  int st = -1;
  zqcltest::openssl("smime -decrypt -in " + m.mail + " -recip chiffre.pem -inkey chiffre.key -out " + (m.d / "sig.eml"),
                    &st);
  ASSERT_EQ(st, 0);
  zqcltest::openssl("smime -verify -in " + (m.d / "sig.eml") + " -CAfile chaine.pem -out " + (m.d / "v.eml"), &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(lit(m.d / "v.eml"), clair);
  zqcltest::openssl("cms -decrypt -in " + m.mail + " -recip chiffre.pem -inkey chiffre.key -out " + (m.d / "c.eml"),
                    &st);
  EXPECT_EQ(st, 0);

  // Ours: both flags, both parts byte for byte.
  int pieces = 0, signe = 0, crypte = 0;
  ASSERT_EQ(decrypte(m.mail, pki("chiffre.pem"), pki("signe.pem"), pki("chiffre.key"), "", &pieces, &signe, &crypte, t),
            0)
      << t;
  EXPECT_EQ(signe, 1);
  EXPECT_EQ(crypte, 1);
  EXPECT_EQ(pieces, 2);
  EXPECT_EQ(lit(m.mail), clair);
  m.verifie_pieces(m.mail);
}

TEST(ZqsmimeSecurite, ChiffrementSeulEtRefus) {
  MailDeuxPieces m;
  const std::string clair = lit(m.mail);
  char t[ZQSMIME_TAILLE_TEXTE];
  // Neither flag: nothing done.
  EXPECT_EQ(ZQSMIME_securise_mail(m.mail.c_str(), 0, 0, "", "", "", "", 1, t), 0);
  EXPECT_EQ(lit(m.mail), clair);
  // A wrong key password: 29 with the crypto library's text, file kept.
  t[0] = 0;
  EXPECT_EQ(ZQSMIME_securise_mail(m.mail.c_str(), 1, 0, pki("signe.pem").c_str(), pki("signe.enc.key").c_str(), "",
                                  "faux", 1, t),
            29);
  EXPECT_STRNE(t, "");
  EXPECT_EQ(lit(m.mail), clair);
  // No recipient certificate: 30.
  EXPECT_EQ(ZQSMIME_securise_mail(m.mail.c_str(), 0, 1, "", "", "", "", 1, t), 30);
  EXPECT_EQ(lit(m.mail), clair);
  // Encryption alone; ours reads it back with the signed flag -1.
  ASSERT_EQ(ZQSMIME_securise_mail(m.mail.c_str(), 0, 1, "", "", pki("chiffre.pem").c_str(), "", 1, t), 0) << t;
  int pieces = 0, signe = 0, crypte = 0;
  ASSERT_EQ(decrypte(m.mail, pki("chiffre.pem"), "", pki("chiffre.enc.key"), "secret", &pieces, &signe, &crypte, t), 0)
      << t;
  EXPECT_EQ(signe, -1);
  EXPECT_EQ(crypte, 1);
  m.verifie_pieces(m.mail);
}

TEST(ZqsmimeSecurite, BanqueDeCertificatsEtAs1) {
  MailDeuxPieces m(1);
  const std::string banque = m.d / "banque";
  std::filesystem::create_directories(banque);
  std::string id, id_inter, id_racine, err;
  ASSERT_EQ(BANQUE_stocke_crt(banque, pki("root.pem"), id_racine, err), 0) << err;
  ASSERT_EQ(BANQUE_stocke_crt(banque, pki("inter.pem"), id_inter, err), 0) << err;
  ASSERT_EQ(BANQUE_stocke_crt(banque, pki("signe.pem"), id, err), 0) << err;
  char t[ZQSMIME_TAILLE_TEXTE];
  ASSERT_EQ(ZQSMIME_securise_mail_withCA(m.mail.c_str(), banque.c_str(), 1, 1, id.c_str(), pki("signe.key").c_str(),
                                         pki("chiffre.pem").c_str(), "", 1, t, 0),
            0)
      << t;
  const std::string c = lit(m.mail);
  EXPECT_NE(c.find("Content-Type: application/pkcs7-mime; smime-type=enveloped-data;  name=\"smime.p7m\"\r\n"),
            std::string::npos);
  EXPECT_NE(c.find("Disposition-Notification-To: robot@hub.test\r\n"), std::string::npos);
  int pieces = 0, signe = 0, crypte = 0;
  ASSERT_EQ(decrypte(m.mail, pki("chiffre.pem"), pki("signe.pem"), pki("chiffre.key"), "", &pieces, &signe, &crypte, t),
            0)
      << t;
  EXPECT_EQ(signe + crypte, 2);
  m.verifie_pieces(m.mail);

  // AS1: with both flags the file holds the detached signature of the
  // built file only, as the crypto library writes it (the AS1 sender cuts
  // it: the third line after "Content-Disposition:" is its transfer
  // encoding, the base64 follows the empty line).
  MailDeuxPieces a(1, "as1 signe");
  const std::string contenu = lit(a.mail);
  hubtest::write_file(a.d / "contenu.eml", contenu);
  ASSERT_EQ(ZQSMIME_securise_mail_withCA(a.mail.c_str(), banque.c_str(), 1, 1, id.c_str(), pki("signe.key").c_str(),
                                         pki("chiffre.pem").c_str(), "", 1, t, 1),
            0)
      << t;
  const std::string s = lit(a.mail);
  EXPECT_EQ(s.find("enveloped-data"), std::string::npos);
  EXPECT_EQ(s.find("From:"), std::string::npos);
  const std::string partie = s.substr(s.find("Content-Disposition:"));
  std::vector<std::string> lignes;
  for (size_t i = 0, j; lignes.size() < 4 && (j = partie.find('\n', i)) != std::string::npos; i = j + 1)
    lignes.push_back(partie.substr(i, j - i));
  ASSERT_EQ(lignes.size(), 4u);
  EXPECT_EQ(lignes[2], "Content-Transfer-Encoding: base64\r");
  EXPECT_EQ(lignes[3], "\r");
  int st = -1;
  zqcltest::openssl("smime -verify -in " + a.mail + " -content " + (a.d / "contenu.eml") +
                        " -CAfile chaine.pem -out /dev/null",
                    &st);
  EXPECT_EQ(st, 0);
  // AS1 encryption without signature, receipt asked: the signed-receipt
  // request follows the address directly.
  MailDeuxPieces b(1);
  ASSERT_EQ(ZQSMIME_securise_mail_withCA(b.mail.c_str(), banque.c_str(), 0, 1, "", "", pki("chiffre.pem").c_str(), "",
                                         1, t, 1),
            0)
      << t;
  const std::string e = lit(b.mail);
  EXPECT_NE(e.find("Content-Type: application/x-pkcs7-mime; smime-type=enveloped-data;  name=\"smime.p7m\""),
            std::string::npos);
  EXPECT_NE(e.find("Disposition-Notification-To: robot@hub.test\r\nDisposition-Notification-Options:"),
            std::string::npos);
  // Without receipt flag, no request.
  MailDeuxPieces sans(0);
  ASSERT_EQ(ZQSMIME_securise_mail_withCA(sans.mail.c_str(), banque.c_str(), 0, 1, "", "", pki("chiffre.pem").c_str(),
                                         "", 1, t, 0),
            0);
  EXPECT_EQ(lit(sans.mail).find("Disposition-Notification-To"), std::string::npos);
}

TEST(ZqsmimeDechiffrement, MailSigneEtChiffreParOpenssl) {
  Dossier d;
  const std::string pj = binaire(30000, 9);
  // A multipart mail written by Python, signed then encrypted by openssl.
  ASSERT_TRUE(mail_python(d, pj));
  int st = -1;
  zqcltest::openssl("smime -sign -in " + (d / "clair.eml") + " -signer signe.pem -inkey signe.key -certfile chaine.pem "
                    "-out " + (d / "signe.eml"), &st);
  ASSERT_EQ(st, 0);
  zqcltest::openssl("smime -encrypt -des3 -in " + (d / "signe.eml") + " -from robot@hub.test -to x@y -subject Essai "
                    "-out " + (d / "mail.eml") + " chiffre.pem", &st);
  ASSERT_EQ(st, 0);
  char t[ZQSMIME_TAILLE_TEXTE];
  int pieces = 0, signe = 0, crypte = 0;
  ASSERT_EQ(decrypte(d / "mail.eml", pki("chiffre.pem"), pki("signe.pem"), pki("chiffre.key"), "", &pieces, &signe,
                     &crypte, t),
            0)
      << t;
  EXPECT_EQ(signe, 1);
  EXPECT_EQ(crypte, 1);
  EXPECT_EQ(pieces, 2);
  char type[ZQSMIME_TAILLE_TEXTE], desc[ZQSMIME_TAILLE_TEXTE], nom[ZQSMIME_TAILLE_TEXTE];
  ASSERT_EQ(ZQSMIME_lecture_pj(1, (d / "mail.eml").c_str(), (d / "p1").c_str(), type, desc, nom, t), 0) << t;
  EXPECT_EQ(lit(d / "p1"), pj);
  EXPECT_STREQ(nom, "pj.bin");
}

TEST(ZqsmimeDechiffrement, RefusEtCasSimples) {
  MailDeuxPieces m;
  const std::string clair = lit(m.mail);
  char t[ZQSMIME_TAILLE_TEXTE];
  ASSERT_EQ(ZQSMIME_securise_mail(m.mail.c_str(), 1, 1, pki("signe.pem").c_str(), pki("signe.key").c_str(),
                                  pki("chiffre.pem").c_str(), "", 1, t),
            0);
  const std::string securise = lit(m.mail);
  hubtest::write_file(m.d / "vide.pem", "");
  struct Cas {
    const char* nom;
    std::string crt_dest, crt_emet, cle, mdp;
    int code;
    const char* debut_texte;
  } cas[] = {
      {"sans certificat destinataire", "", pki("signe.pem"), pki("chiffre.key"), "", 15,
       "decrypte_mail() : Impossible de trouver la cle du certificat de signature du destinataire"},
      {"mauvais mot de passe", pki("chiffre.pem"), pki("signe.pem"), pki("chiffre.enc.key"), "faux", 16,
       "decrypte_mail() : Impossible de decrypter le mail: "},
      {"sans certificat emetteur", pki("chiffre.pem"), "", pki("chiffre.key"), "", 17,
       "decrypte_mail() : Impossible de trouver le certificat de signature de l'emetteur"},
      // The signer carried by the mail is never taken in place of the one
      // given: another certificate, or a file that holds none, is refused.
      {"autre signataire", pki("chiffre.pem"), pki("chiffre.pem"), pki("chiffre.key"), "", 18,
       "Impossible de verifier la signature du mail: "},
      {"certificat emetteur vide", pki("chiffre.pem"), m.d / "vide.pem", pki("chiffre.key"), "", 18,
       "Impossible de verifier la signature du mail: "},
  };
  for (const Cas& c : cas) {
    hubtest::write_file(m.mail, securise);
    int pieces = 0, signe = 0, crypte = 0;
    EXPECT_EQ(decrypte(m.mail, c.crt_dest, c.crt_emet, c.cle, c.mdp, &pieces, &signe, &crypte, t), c.code) << c.nom;
    EXPECT_TRUE(commence(t, c.debut_texte)) << c.nom << " : " << t;
    if (c.code == 15) EXPECT_EQ(lit(m.mail), securise) << c.nom;
  }

  // Tampered signed content: the signature no longer matches.
  ASSERT_EQ(construit(m.mail, {{"Text/Plain", "7bit", "", m.d / "releve.txt", ""}}), 0);
  ASSERT_EQ(ZQSMIME_securise_mail(m.mail.c_str(), 1, 0, pki("signe.pem").c_str(), pki("signe.key").c_str(), "", "", 1,
                                  t),
            0);
  std::string signe_texte = lit(m.mail);
  const size_t p = signe_texte.find("\r\n\r\n") + 4;
  signe_texte[p + 200] = signe_texte[p + 200] == 'A' ? 'B' : 'A';
  hubtest::write_file(m.mail, signe_texte);
  int pieces = 0;
  EXPECT_EQ(ZQSMIME_decrypte_mail(m.mail.c_str(), "", pki("signe.pem").c_str(), "", "", &pieces, t), 18) << t;

  // No Content-Type: "Fichier vide", nothing else done.
  hubtest::write_file(m.mail, "MIME-Version: 1.0\r\nSubject: x\r\n\r\nrien\r\n");
  pieces = -7;
  EXPECT_EQ(ZQSMIME_decrypte_mail(m.mail.c_str(), "", "", "", "", &pieces, t), 0);
  EXPECT_STREQ(t, "Fichier vide");
  EXPECT_EQ(pieces, -7);

  // No MIME-Version: added once, then the file is left as it is; neither
  // signed nor encrypted: both flags -1 and the number of parts.
  hubtest::write_file(m.mail, clair.substr(clair.find("Content-Type: multipart")));
  int signe = 0, crypte = 0;
  ASSERT_EQ(decrypte(m.mail, "", "", "", "", &pieces, &signe, &crypte, t), 0) << t;
  const std::string apres = lit(m.mail);
  EXPECT_TRUE(commence(apres, "MIME-Version: 1.0\r\nContent-Type: multipart/mixed"));
  EXPECT_EQ(signe, -1);
  EXPECT_EQ(crypte, -1);
  EXPECT_EQ(pieces, 2);
  ASSERT_EQ(decrypte(m.mail, "", "", "", "", &pieces, &signe, &crypte, t), 0);
  EXPECT_EQ(lit(m.mail), apres);
  m.verifie_pieces(m.mail);
}

namespace {

// Puts one layer around the mail file with openssl: "signe" (detached,
// multipart/signed), "opaque" (signed-data), "autre" (signed by another
// holder), "chiffre" (enveloped-data), and the same with the cms command
// ("cms-signe", "cms-chiffre"); RSA-PSS signatures ("cms-pss", attached
// "cms-pss-opaque", by another holder "cms-pss-autre"), a signer named by
// its key identifier ("cms-keyid").
void couche(const std::string& f, const std::string& quoi) {
  if (quoi == "octet-stream" || quoi == "sans-smime-type") {
    // The encrypted mail as some senders write it: the type said nothing of
    // S/MIME but the .p7m name, or nothing of what the S/MIME entity holds.
    std::string t = hubtest::read_file(f);
    const size_t debut = t.find("Content-Type: application/");
    ASSERT_NE(debut, std::string::npos);
    t.replace(debut, t.find('\n', debut) - debut,
              quoi == "octet-stream" ? "Content-Type: application/octet-stream; name=smime.p7m"
                                     : "Content-Type: application/pkcs7-mime; name=smime.p7m");
    hubtest::write_file(f, t);
    return;
  }
  const std::string es = " -in '" + f + "' -out '" + f + ".tmp'";
  const std::string signe = " -signer signe.pem -inkey signe.key";
  const std::string pss = " -keyopt rsa_padding_mode:pss";
  const std::string commande = quoi == "signe"         ? "smime -sign" + signe + es
                               : quoi == "opaque"      ? "smime -sign -nodetach" + signe + es
                               : quoi == "autre"       ? "smime -sign -signer autre.pem -inkey autre.key" + es
                               : quoi == "chiffre"     ? "smime -encrypt -aes256" + es + " chiffre.pem"
                               : quoi == "cms-signe"   ? "cms -sign" + signe + es
                               : quoi == "cms-chiffre" ? "cms -encrypt -aes256" + es + " chiffre.pem"
                               : quoi == "cms-gcm"     ? "cms -encrypt -aes-256-gcm" + es + " chiffre.pem"
                               : quoi == "cms-pss"     ? "cms -sign" + signe + pss + es
                               : quoi == "cms-pss-opaque" ? "cms -sign -nodetach" + signe + pss + es
                               : quoi == "cms-pss-autre"  ? "cms -sign -signer autre.pem -inkey autre.key" + pss + es
                               : quoi == "cms-keyid" ? "cms -sign -keyid" + signe + es
                                                     : "";
  ASSERT_FALSE(commande.empty()) << quoi;
  int st = -1;
  zqcltest::openssl(commande, &st);
  ASSERT_EQ(st, 0) << quoi;
  std::filesystem::rename(f + ".tmp", f);
}

}  // namespace

// Signature and encryption layers come off in whatever order the sender
// put them on, every signature checked against the sender's certificate,
// up to 4 layers; what is left is the plain mail, never a layer still
// closed, whatever type the sender gave an encrypted one. Mails written by
// Python, layers by openssl smime and cms.
TEST(ZqsmimeDechiffrement, CouchesDansLesDeuxOrdres) {
  Dossier d;
  const std::string pj = binaire(20000, 5);
  ASSERT_TRUE(mail_python(d, pj));
  struct Cas {
    std::vector<std::string> couches;  // put on in this order
    int code;
    const char* texte;  // the layers found (code 0) or the start of the error
  } cas[] = {
      {{"signe", "chiffre"}, 0, "chiffrement > signature"},
      {{"chiffre", "signe"}, 0, "signature > chiffrement"},
      {{"chiffre", "opaque"}, 0, "signature > chiffrement"},
      {{"cms-chiffre", "cms-signe"}, 0, "signature > chiffrement"},
      {{"cms-signe", "cms-chiffre"}, 0, "chiffrement > signature"},
      // An encryption under another type than S/MIME's (known by its
      // content), or authenticated (AES-GCM, authEnveloped-data).
      {{"signe", "chiffre", "octet-stream"}, 0, "chiffrement > signature"},
      {{"signe", "cms-gcm"}, 0, "chiffrement > signature"},
      {{"signe", "chiffre", "opaque"}, 0, "signature > chiffrement > signature"},
      {{"signe", "chiffre", "signe", "chiffre"}, 0, "chiffrement > signature > chiffrement > signature"},
      // Enveloped data under S/MIME's type without smime-type: known by its
      // content, never taken for a signature.
      {{"signe", "chiffre", "sans-smime-type"}, 0, "chiffrement > signature"},
      // RSA-PSS signatures, a signer named by its key identifier.
      {{"chiffre", "cms-pss"}, 0, "signature > chiffrement"},
      {{"cms-pss-opaque", "chiffre"}, 0, "chiffrement > signature"},
      {{"cms-keyid", "cms-chiffre"}, 0, "chiffrement > signature"},
      {{"signe", "chiffre", "signe", "chiffre", "signe"}, 31,
       "decrypte_mail() : Plus de 4 couches de signature et de chiffrement "
       "(signature > chiffrement > signature > chiffrement)"},
      // Another holder's signature, outside or inside the encryption.
      {{"chiffre", "autre"}, 18, "Impossible de verifier la signature du mail: "},
      {{"autre", "chiffre", "signe"}, 18, "Impossible de verifier la signature du mail: "},
      {{"chiffre", "cms-pss-autre"}, 18, "Impossible de verifier la signature du mail: "},
  };
  for (const Cas& c : cas) {
    std::string nom;
    for (const std::string& x : c.couches) nom += x + " ";
    SCOPED_TRACE(nom);
    const std::string mail = d / "mail.eml";
    std::filesystem::copy_file(d / "clair.eml", mail, std::filesystem::copy_options::overwrite_existing);
    for (const std::string& x : c.couches) couche(mail, x);
    char t[ZQSMIME_TAILLE_TEXTE] = "", couches[ZQSMIME_TAILLE_TEXTE] = "?";
    int pieces = 0, signe = 0, crypte = 0;
    const int rc = ZQSMIME_decrypte_mail_couches(mail.c_str(), pki("chiffre.pem").c_str(), pki("signe.pem").c_str(),
                                                 pki("chiffre.key").c_str(), "", &pieces, t, &signe, &crypte,
                                                 couches, nullptr);
    ASSERT_EQ(rc, c.code) << t;
    if (c.code != 0) {
      EXPECT_TRUE(commence(t, c.texte)) << t;
      continue;
    }
    EXPECT_STREQ(couches, c.texte);
    EXPECT_EQ(signe, 1);
    EXPECT_EQ(crypte, 1);
    ASSERT_EQ(pieces, 2);
    char type[ZQSMIME_TAILLE_TEXTE], desc[ZQSMIME_TAILLE_TEXTE], nomf[ZQSMIME_TAILLE_TEXTE];
    ASSERT_EQ(ZQSMIME_lecture_pj(1, mail.c_str(), (d / "p1").c_str(), type, desc, nomf, t), 0) << t;
    EXPECT_EQ(lit(d / "p1"), pj);
    EXPECT_STREQ(nomf, "pj.bin");
  }
  // An encryption under a signature, without the key to open it: refused,
  // never kept as the mail.
  const std::string mail = d / "mail.eml";
  std::filesystem::copy_file(d / "clair.eml", mail, std::filesystem::copy_options::overwrite_existing);
  couche(mail, "chiffre");
  couche(mail, "signe");
  char t[ZQSMIME_TAILLE_TEXTE];
  int pieces = 0;
  EXPECT_EQ(ZQSMIME_decrypte_mail(mail.c_str(), "", pki("signe.pem").c_str(), "", "", &pieces, t), 15) << t;
}

// The content of every layer is read under the bounds of a received mail
// (10000 header lines and parts) before anything is done with it: a header
// flood, a part's or an attached message's, refused inside an encryption
// or a signature as in clear. Layouts by Python's email package, layers by
// openssl.
TEST(ZqsmimeDechiffrement, CouchesSousLesBornesDUnMailRecu) {
  Dossier d;
  const std::string script = (hubtest::source_dir() / "platform/zqMimeLib/tests/mails_bornes.py").string();
  ASSERT_EQ(hubtest::run("/usr/bin/python3 " + script + " " + d.path().string() + " entete partie message"), 0);
  const std::string entete = "En-tete trop long", partie = "Trop de parties ou en-tete de partie trop long";
  struct Cas {
    const char* mail;
    const char* couche;  // "" in clear
    std::string texte;
  } cas[] = {
      {"entete", "", "decrypte_mail() : " + entete},
      {"entete", "chiffre", "decrypte_mail() : " + entete + " (contenu dechiffre)"},
      {"entete", "opaque", "decrypte_mail() : " + entete + " (contenu signe)"},
      {"partie", "", "decrypte_mail() : " + partie},
      {"partie", "chiffre", "decrypte_mail() : " + partie + " (contenu dechiffre)"},
      {"message", "cms-chiffre", "decrypte_mail() : " + partie + " (contenu dechiffre)"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::string(c.mail) + " " + c.couche);
    const std::string mail = d / "mail.eml";
    std::filesystem::copy_file(d / c.mail, mail, std::filesystem::copy_options::overwrite_existing);
    if (*c.couche != 0) couche(mail, c.couche);
    char t[ZQSMIME_TAILLE_TEXTE] = "";
    int pieces = -1;
    EXPECT_EQ(ZQSMIME_decrypte_mail(mail.c_str(), pki("chiffre.pem").c_str(), pki("signe.pem").c_str(),
                                    pki("chiffre.key").c_str(), "", &pieces, t),
              7);
    EXPECT_EQ(t, c.texte);
    EXPECT_EQ(pieces, -1);
    // Its parts are not read either.
    char type[ZQSMIME_TAILLE_TEXTE], desc[ZQSMIME_TAILLE_TEXTE];
    EXPECT_EQ(ZQSMIME_lecture_pj(0, mail.c_str(), (d / "p").c_str(), type, desc, nullptr, t), 7);
    EXPECT_EQ(std::string(t), "zqsmime_lecture_pj() : " + (std::string(c.mail) == "entete" ? entete : partie));
    EXPECT_FALSE(std::filesystem::exists(d / "p"));
  }
}

namespace {

// One decryption with the test recipient's certificate and key and the
// test signer's certificate.
struct Ouverture {
  int rc = -1, pieces = -1, signe = 0, crypte = 0;
  char texte[ZQSMIME_TAILLE_TEXTE] = "", couches[ZQSMIME_TAILLE_TEXTE] = "?", conserve[ZQSMIME_TAILLE_TEXTE] = "?";
  explicit Ouverture(const std::string& mail) {
    rc = ZQSMIME_decrypte_mail_couches(mail.c_str(), pki("chiffre.pem").c_str(), pki("signe.pem").c_str(),
                                       pki("chiffre.key").c_str(), "", &pieces, texte, &signe, &crypte, couches,
                                       conserve);
  }
};

// Part numero of the mail file: its bytes and its name.
std::pair<std::string, std::string> piece(const Dossier& d, const std::string& mail, int numero) {
  char type[ZQSMIME_TAILLE_TEXTE], desc[ZQSMIME_TAILLE_TEXTE], nom[ZQSMIME_TAILLE_TEXTE], t[ZQSMIME_TAILLE_TEXTE];
  const int rc = ZQSMIME_lecture_pj(numero, mail.c_str(), (d / "piece").c_str(), type, desc, nom, t);
  EXPECT_EQ(rc, 0) << t;
  return {rc == 0 ? lit(d / "piece") : "", nom};
}

// A mail of one attachment (application/octet-stream under its name), or
// of a text and the attachment, as Python's email package writes it.
void mail_piece_jointe(const Dossier& d, const std::string& fichier, const std::string& nom,
                       const std::string& mail, bool avec_texte = false) {
  ASSERT_EQ(hubtest::run("/usr/bin/python3 -c '"
                         "from email.message import EmailMessage\n"
                         "m = EmailMessage()\n"
                         "m[\"From\"] = \"alice@a.test\"\n" +
                         std::string(avec_texte ? "m.set_content(\"Bonjour\\n\")\n" : "") +
                         "m.add_attachment(open(\"" + fichier + "\",\"rb\").read(), maintype=\"application\", "
                         "subtype=\"octet-stream\", filename=\"" + nom + "\")\n"
                         "open(\"" + (d / mail) + "\",\"wb\").write(bytes(m))\n'"),
            0);
}

}  // namespace

// A signature or an encryption of a file that is not a MIME entity (openssl
// cms and smime over a raw file): the file is the mail's one part, byte for
// byte. Read as MIME, it lost what came before its first empty line, or
// everything (random bytes). A content is MIME only when it starts with a
// MIME header block.
TEST(ZqsmimeDechiffrement, ContenuQuiNEstPasMimeGardeEntier) {
  Dossier d;
  std::string aleatoire;
  {
    std::ifstream u("/dev/urandom", std::ios::binary);
    aleatoire.resize(100000);
    u.read(aleatoire.data(), static_cast<std::streamsize>(aleatoire.size()));
  }
  hubtest::write_file(d / "aleatoire", aleatoire);
  const std::string csv = "nom;montant\r\nA;12,50\r\n\r\nB;99,00\r\n";
  hubtest::write_file(d / "releve.csv", csv);
  // A header line without MIME field, an empty line, then data.
  const std::string entete_non_mime = "Date: 14/12/2026\r\nCompte: FR76\r\n\r\n1;2;3\r\n";
  hubtest::write_file(d / "non_mime.txt", entete_non_mime);
  // Lines that look like MIME fields, and yet no Content-Type naming a type.
  const std::string faux_mime = "Content-ID: <lot-1@banque>\r\nMIME-Version: none\r\n\r\nA;1\r\nB;2\r\n";
  hubtest::write_file(d / "faux_mime", faux_mime);
  const std::string type_vide = "Content-Type: aucun\r\nMIME-Version: 1.0\r\n\r\nA;1\r\n";
  hubtest::write_file(d / "type_vide", type_vide);
  const std::string mime = "Content-Type: text/plain\r\n\r\nCorps seul\r\n";
  hubtest::write_file(d / "mime.txt", mime);
  auto o = [](const std::string& commande) {
    int st = -1;
    zqcltest::openssl(commande, &st);
    return st;
  };
  const std::string signe = " -signer signe.pem -inkey signe.key";
  struct Cas {
    std::string nom;
    std::function<void()> fabrique;  // writes d / "mail.eml"
    std::string attendu, nom_piece;
  } cas[] = {
      {"cms -encrypt de 100000 octets aleatoires, piece x.p7m application/octet-stream",
       [&] {
         ASSERT_EQ(o("cms -encrypt -binary -aes256 -outform DER -in '" + d / "aleatoire" + "' -out '" + d / "x.p7m" +
                     "' chiffre.pem"),
                   0);
         mail_piece_jointe(d, d / "x.p7m", "x.p7m", "mail.eml");
       },
       aleatoire, "x"},
      {"smime -encrypt d'un CSV",
       [&] { ASSERT_EQ(o("smime -encrypt -aes256 -in '" + d / "releve.csv" + "' -out '" + d / "mail.eml" + "' chiffre.pem"), 0); },
       csv, ""},
      {"smime -sign -nodetach d'un CSV",
       [&] { ASSERT_EQ(o("smime -sign -nodetach" + signe + " -in '" + d / "releve.csv" + "' -out '" + d / "mail.eml" + "'"), 0); },
       csv, ""},
      {"cms -sign -nodetach -binary de 100000 octets aleatoires",
       [&] {
         ASSERT_EQ(o("cms -sign -nodetach -binary" + signe + " -in '" + d / "aleatoire" + "' -out '" + d / "mail.eml" + "'"), 0);
       },
       aleatoire, ""},
      {"cms -encrypt -aes-256-gcm d'un CSV",
       [&] { ASSERT_EQ(o("cms -encrypt -aes-256-gcm -in '" + d / "releve.csv" + "' -out '" + d / "mail.eml" + "' chiffre.pem"), 0); },
       csv, ""},
      {"en-tete sans champ MIME",
       [&] { ASSERT_EQ(o("smime -encrypt -aes256 -in '" + d / "non_mime.txt" + "' -out '" + d / "mail.eml" + "' chiffre.pem"), 0); },
       entete_non_mime, ""},
      {"cms -encrypt d'octets dont les premieres lignes ressemblent a un en-tete MIME",
       [&] {
         ASSERT_EQ(o("cms -encrypt -binary -aes256 -in '" + d / "faux_mime" + "' -out '" + d / "mail.eml" + "' chiffre.pem"),
                   0);
       },
       faux_mime, ""},
      {"les memes octets chiffres, piece lot.txt.p7m",
       [&] {
         ASSERT_EQ(o("cms -encrypt -binary -aes256 -outform DER -in '" + d / "faux_mime" + "' -out '" + d / "lot.txt.p7m" +
                     "' chiffre.pem"),
                   0);
         mail_piece_jointe(d, d / "lot.txt.p7m", "lot.txt.p7m", "mail.eml");
       },
       faux_mime, "lot.txt"},
      {"Content-Type qui ne nomme pas de type",
       [&] {
         ASSERT_EQ(o("cms -encrypt -binary -aes256 -in '" + d / "type_vide" + "' -out '" + d / "mail.eml" + "' chiffre.pem"),
                   0);
       },
       type_vide, ""},
      // A MIME entity stays one: its body is its part.
      {"entite MIME",
       [&] { ASSERT_EQ(o("smime -encrypt -aes256 -in '" + d / "mime.txt" + "' -out '" + d / "mail.eml" + "' chiffre.pem"), 0); },
       "Corps seul\r\n", ""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    c.fabrique();
    Ouverture r(d / "mail.eml");
    ASSERT_EQ(r.rc, 0) << r.texte;
    ASSERT_EQ(r.pieces, 1);
    const auto [octets, nom] = piece(d, d / "mail.eml", 0);
    EXPECT_EQ(octets.size(), c.attendu.size());
    EXPECT_TRUE(octets == c.attendu);
    EXPECT_EQ(nom, c.nom_piece);
  }
}

// Authenticated encryption (openssl cms, AES-GCM) whose tag is cut: refused
// as undecryptable, where a tag of one byte let a changed ciphertext
// through once in 256 tries.
TEST(ZqsmimeDechiffrement, CodeDAuthentificationCoupeRefuse) {
  Dossier d;
  hubtest::write_file(d / "mime.txt", "Content-Type: text/plain\r\n\r\nFacture 42\r\n");
  int st = -1;
  zqcltest::openssl("cms -encrypt -aes-256-gcm -outform DER -in '" + d / "mime.txt" + "' -out '" + d / "gcm.der" +
                        "' chiffre.pem",
                    &st);
  ASSERT_EQ(st, 0);
  const std::string script =
      (hubtest::source_dir() / "Projects/zqCryptoLib/tests/code_authentification.py").string();
  for (int longueur : {16, 12, 4, 1}) {
    SCOPED_TRACE(longueur);
    ASSERT_EQ(hubtest::run("/usr/bin/python3 '" + script + "' '" + d / "gcm.der" + "' '" + d / "coupe.der" + "' " +
                           std::to_string(longueur)),
              0);
    zqcltest::openssl("cms -cmsout -inform DER -in '" + d / "coupe.der" + "' -outform SMIME -out '" + d / "mail.eml" +
                          "'",
                      &st);
    ASSERT_EQ(st, 0);
    Ouverture r(d / "mail.eml");
    if (longueur == 16) {
      ASSERT_EQ(r.rc, 0) << r.texte;
      EXPECT_EQ(piece(d, d / "mail.eml", 0).first, "Facture 42\r\n");
      continue;
    }
    EXPECT_EQ(r.rc, 16);
    EXPECT_TRUE(commence(r.texte, "decrypte_mail() : Impossible de decrypter le mail: Decrypt : code "
                                  "d'authentification du contenu de " + std::to_string(longueur) + " octets"))
        << r.texte;
  }
}

// A file enveloped for someone else (facture.pdf.p7m, openssl cms for
// another holder) in a mail, under the sender's signature or not, is kept
// as it came, named, and the rest of the mail read as usual; an S/MIME mail
// (smime.p7m) for someone else is still refused. Refused with 16 before.
TEST(ZqsmimeDechiffrement, FichierChiffrePourUnAutreGardeTelQuel) {
  Dossier d;
  hubtest::write_file(d / "facture.pdf", "%PDF-1.4 facture 42\n" + binaire(3000, 9));
  auto o = [](const std::string& commande) {
    int st = -1;
    zqcltest::openssl(commande, &st);
    return st;
  };
  ASSERT_EQ(o("cms -encrypt -binary -aes256 -outform DER -in '" + d / "facture.pdf" + "' -out '" + d / "pour_autre" +
              "' orphelin.pem"),
            0);
  ASSERT_EQ(o("cms -encrypt -binary -aes256 -outform DER -in '" + d / "facture.pdf" + "' -out '" + d / "pour_nous" +
              "' chiffre.pem"),
            0);
  const std::string pour_autre = lit(d / "pour_autre");
  const std::string signe = " -signer signe.pem -inkey signe.key";
  // The p7m file alone as the mail, under S/MIME's type, as a mail client
  // attaches it.
  const std::string seul = [&] {
    std::string b64;
    hubtest::run("base64 '" + d / "pour_autre" + "'", &b64);
    return "From: alice@a.test\r\nMIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime; "
           "smime-type=enveloped-data; name=\"facture.pdf.p7m\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"facture.pdf.p7m\"\r\n\r\n" + b64;
  }();
  struct Cas {
    std::string nom;
    std::function<void()> fabrique;  // writes d / "mail.eml"
    int rc;
    std::string couches, conserve;
    int pieces;
  } cas[] = {
      {"seule piece",
       [&] { mail_piece_jointe(d, d / "pour_autre", "facture.pdf.p7m", "mail.eml"); }, 0, "", "facture.pdf.p7m", 1},
      {"seule piece signee",
       [&] {
         mail_piece_jointe(d, d / "pour_autre", "facture.pdf.p7m", "clair.eml");
         ASSERT_EQ(o("smime -sign" + signe + " -in '" + d / "clair.eml" + "' -out '" + d / "mail.eml" + "'"), 0);
       },
       0, "signature", "facture.pdf.p7m", 1},
      {"entite S/MIME nommee",
       [&] { hubtest::write_file(d / "mail.eml", seul); }, 0, "", "facture.pdf.p7m", 1},
      {"entite S/MIME nommee signee",
       [&] {
         hubtest::write_file(d / "clair.eml", seul.substr(seul.find("MIME-Version")));
         ASSERT_EQ(o("cms -sign" + signe + " -in '" + d / "clair.eml" + "' -out '" + d / "mail.eml" + "'"), 0);
       },
       0, "signature", "facture.pdf.p7m", 1},
      {"a cote d'un texte, signe",
       [&] {
         mail_piece_jointe(d, d / "pour_autre", "facture.pdf.p7m", "clair.eml", true);
         ASSERT_EQ(o("smime -sign" + signe + " -in '" + d / "clair.eml" + "' -out '" + d / "mail.eml" + "'"), 0);
       },
       0, "signature", "", 2},
      // An S/MIME mail for someone else is no file: refused.
      {"courriel S/MIME pour un autre",
       [&] {
         ASSERT_EQ(o("smime -encrypt -aes256 -in '" + d / "facture.pdf" + "' -out '" + d / "mail.eml" +
                     "' orphelin.pem"),
                   0);
       },
       16, "", "", -1},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    c.fabrique();
    Ouverture r(d / "mail.eml");
    ASSERT_EQ(r.rc, c.rc) << r.texte;
    EXPECT_EQ(r.pieces, c.pieces);
    if (c.rc != 0) continue;
    EXPECT_STREQ(r.couches, c.couches.c_str());
    EXPECT_STREQ(r.conserve, c.conserve.c_str());
    EXPECT_EQ(r.crypte, -1);
    const auto [octets, nom] = piece(d, d / "mail.eml", c.pieces - 1);
    EXPECT_TRUE(octets == pour_autre) << octets.size();
    EXPECT_EQ(nom, "facture.pdf.p7m");
  }
  // The same file for us: opened, the clear file under its name.
  mail_piece_jointe(d, d / "pour_nous", "facture.pdf.p7m", "mail.eml");
  Ouverture r(d / "mail.eml");
  ASSERT_EQ(r.rc, 0) << r.texte;
  EXPECT_STREQ(r.conserve, "");
  EXPECT_EQ(r.crypte, 1);
  const auto [octets, nom] = piece(d, d / "mail.eml", 0);
  EXPECT_TRUE(octets == lit(d / "facture.pdf"));
  EXPECT_EQ(nom, "facture.pdf");
}

TEST(ZqsmimeCertificats, CertificatsDUnMailEnBanque) {
  Dossier d;
  int st = -1;
  zqcltest::openssl("crl2pkcs7 -nocrl -certfile signe.pem -certfile chiffre.pem -outform DER -out " + (d / "c.p7b"),
                    &st);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(construit(d / "cert.eml",
                      {{"application/pkcs7-mime; smime-type=certs-only", "Base64", "", d / "c.p7b", "certs.p7c"}}),
            0);
  const std::string banque = d / "banque";
  std::filesystem::create_directories(banque);
  char desc[2048], t[ZQSMIME_TAILLE_TEXTE];
  ASSERT_EQ(ZQSMIME_extract_cert((d / "cert.eml").c_str(), banque.c_str(), desc, sizeof desc, t), 0) << t;
  const std::string liste = desc;
  EXPECT_EQ(hubtest::compte(liste, "<cert><id>"), 2u) << liste;
  std::string id, err;
  ASSERT_EQ(BANQUE_stocke_crt(banque, pki("signe.pem"), id, err), 0);
  EXPECT_NE(liste.find("<cert><id>" + id + "</id><role>"), std::string::npos);
  // Work files gone.
  EXPECT_FALSE(std::filesystem::exists(d / "cer_recu.cer"));
  EXPECT_FALSE(std::filesystem::exists(d / "new_cer.crt"));

  // Room for the first element only: 3 after the first was listed.
  const size_t un = liste.find("</cert>") + 7;
  std::vector<char> petit(un + 1);
  EXPECT_EQ(ZQSMIME_extract_cert((d / "cert.eml").c_str(), banque.c_str(), petit.data(), static_cast<int>(petit.size()),
                                 t),
            3);
  EXPECT_STREQ(t, "zqsmime_extract_cert() : variable cer_recu trop petite");
  EXPECT_EQ(std::string(petit.data()), liste.substr(0, un));
  EXPECT_EQ(BANQUE_crt_present(banque, pki("chiffre.pem")), 0);
  // Into an empty bank: the certificate that found no room in the list is
  // not left behind in the bank.
  const std::string neuve = d / "neuve";
  std::filesystem::create_directories(neuve);
  EXPECT_EQ(ZQSMIME_extract_cert((d / "cert.eml").c_str(), neuve.c_str(), petit.data(), static_cast<int>(petit.size()),
                                 t),
            3);
  for (const char* nom : {"signe.pem", "chiffre.pem"}) {
    std::string id_nom, e;
    ASSERT_EQ(BANQUE_stocke_crt(banque, pki(nom), id_nom, e), 0) << e;
    EXPECT_EQ(BANQUE_crt_present(neuve, pki(nom)) == 0, liste.substr(0, un).find(id_nom) != std::string::npos) << nom;
  }
  // A mail whose first part holds no certificate list.
  ASSERT_EQ(construit(d / "x.eml", {{"Text/Plain", "7bit", "", d / "cert.eml", ""}}), 0);
  EXPECT_EQ(ZQSMIME_extract_cert((d / "x.eml").c_str(), banque.c_str(), desc, sizeof desc, t), 21);
}

// Only what a signature covered is read: an opaque signed certificate mail
// (openssl, signed by "signe" with inter and root added to its certificate
// set, its content a certificates-only list holding "chiffre" and the
// root) is refused as it came, and once verified gives "chiffre" alone;
// the authorities never enter the bank. The same signed detached
// (multipart/signed) gives "chiffre" alone once verified.
TEST(ZqsmimeCertificats, SeulLeContenuSigneSansAutorite) {
  Dossier d;
  int st = -1;
  zqcltest::openssl("crl2pkcs7 -nocrl -certfile chiffre.pem -certfile root.pem -outform DER -out " + (d / "c.p7b"),
                    &st);
  ASSERT_EQ(st, 0);
  std::string b64;
  ASSERT_EQ(hubtest::run("base64 '" + (d / "c.p7b") + "' | sed 's/$/\\r/'", &b64), 0);
  hubtest::write_file(d / "contenu.txt",
                      "Content-Type: application/pkcs7-mime; smime-type=certs-only; name=\"smime.p7c\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n" + b64);
  hubtest::write_file(d / "ajout.pem", lit(pki("inter.pem")) + lit(pki("root.pem")));
  // Opaque, then detached (multipart/signed, the set in its signature part).
  for (const std::string forme : {"-nodetach", ""}) {
    SCOPED_TRACE(forme);
    std::string signe;
    zqcltest::openssl("smime -sign " + forme + " -signer signe.pem -inkey signe.key -certfile '" + (d / "ajout.pem") +
                          "' -in '" + (d / "contenu.txt") + "' -out '" + (d / "signe.eml") + "'",
                      &st);
    ASSERT_EQ(st, 0);
    const std::string mail = d / "mail.eml";
    hubtest::write_file(mail, "From: a@a.test\r\nSubject: HNET.1/CER/1\r\n" + lit(d / "signe.eml"));
    const std::string banque = d / ("banque" + forme);
    std::filesystem::create_directories(banque);
    char desc[2048], t[ZQSMIME_TAILLE_TEXTE];
    auto absent = [&](const char* nom) { return BANQUE_crt_present(banque, pki(nom)) == 1; };

    if (!forme.empty()) {
      EXPECT_EQ(ZQSMIME_extract_cert(mail.c_str(), banque.c_str(), desc, sizeof desc, t), 21);
      EXPECT_STREQ(desc, "");
      for (const char* nom : {"signe.pem", "inter.pem", "root.pem", "chiffre.pem"}) EXPECT_TRUE(absent(nom)) << nom;
    }

    int pieces = 0;
    ASSERT_EQ(ZQSMIME_decrypte_mail(mail.c_str(), "", pki("signe.pem").c_str(), "", "", &pieces, t), 0) << t;
    ASSERT_EQ(ZQSMIME_extract_cert(mail.c_str(), banque.c_str(), desc, sizeof desc, t), 0) << t;
    std::string id, err;
    ASSERT_EQ(BANQUE_stocke_crt(banque, pki("chiffre.pem"), id, err), 0) << err;
    EXPECT_EQ(std::string(desc).substr(0, 21 + id.size()), "<cert><id>" + id + "</id><role>") << desc;
    EXPECT_EQ(hubtest::compte(desc, "<cert>"), 1u) << desc;
    for (const char* nom : {"signe.pem", "inter.pem", "root.pem"}) EXPECT_TRUE(absent(nom)) << nom;
  }
}

// Only the library's own functions leave it: its POP3, SMTP and TCP
// sessions are never those of the program that loads it.
TEST(ZqsmimeBibliotheque, SeulesSesFonctionsSortent) {
  void* h = dlopen("libzqsmime.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(dlsym(h, "ZQSMIME_envoi_mail"), nullptr);
  EXPECT_NE(dlsym(h, "ZQSMIME_fixe_tls"), nullptr);
  for (const char* nom : {"_Z13POP3_sommairev", "_Z9TCP_ouvrev", "_Z15SMTP_deconnectev"})
    EXPECT_EQ(dlsym(h, nom), nullptr) << nom;
  dlclose(h);
}

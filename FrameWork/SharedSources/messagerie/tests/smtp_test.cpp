#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fichier.h"
#include "mail.h"
#include "mailservers.h"
#include "relais_tcp.h"
#include "rfc822.h"
#include "scriptserver.h"
#include "smtp_laxiste.h"
#include "smtp.h"
#include "tcp.h"
#include "testsupport.h"
#include "trace.h"

using hubtest::ScriptConn;
using hubtest::ScriptServer;

namespace {

using hubtest::compte;
using hubtest::sans_fin;

std::string b64(const std::string& octets) {
  size_t lg = 0;
  char* t = RFC822_encode_base64(octets.data(), octets.size(), &lg, 0);
  std::string r(t, lg);
  MAIL_libere(&t);
  return r;
}

const char* const kEhlo = "250-test.local\r\n250-SIZE 1000000\r\n250-STARTTLS\r\n250-AUTH LOGIN PLAIN\r\n250 OK\r\n";

// A scripted SMTP server. Each command line gets the answer of the longest
// key of `remplace` that starts it, else the usual one. After "354" the text
// is read up to its final "." and answered by the key "<fin DATA>". An answer
// ending with "<ferme>" closes the connection after the text before it.
ScriptServer::Handler smtp(std::map<std::string, std::string> remplace = {},
                           std::string accueil = "220 test ESMTP\r\n") {
  return [remplace, accueil](ScriptConn& c) {
    c.send(accueil);
    int auth_login = 0;  // 1: the login is expected next, 2: the password
    auto repond = [&](const std::string& cmd) -> std::string {
      std::string cle;
      for (const auto& [k, v] : remplace)
        if (cmd.rfind(k, 0) == 0 && k.size() >= cle.size()) cle = k;
      if (!cle.empty() || remplace.count(cmd)) return remplace.at(cle.empty() ? cmd : cle);
      if (auth_login == 1) return auth_login = 2, "334 UGFzc3dvcmQ6\r\n";
      if (auth_login == 2) return auth_login = 0, "235 2.7.0 ok\r\n";
      if (cmd.rfind("EHLO", 0) == 0) return kEhlo;
      if (cmd.rfind("HELO", 0) == 0) return "250 test.local\r\n";
      if (cmd == "AUTH LOGIN") return auth_login = 1, "334 VXNlcm5hbWU6\r\n";
      if (cmd.rfind("AUTH PLAIN ", 0) == 0) return "235 2.7.0 ok\r\n";
      if (cmd == "RSET" || cmd.rfind("MAIL FROM:", 0) == 0 || cmd.rfind("RCPT TO:", 0) == 0) return "250 ok\r\n";
      if (cmd == "DATA") return "354 go ahead\r\n";
      if (cmd == "<fin DATA>") return "250 2.0.0 queued\r\n";
      if (cmd == "QUIT") return "221 bye\r\n";
      if (cmd == "STARTTLS") return "454 TLS not available\r\n";
      return "500 unknown\r\n";
    };
    auto envoie = [&](const std::string& r) {
      const std::string ferme = "<ferme>";
      if (r.size() >= ferme.size() && r.compare(r.size() - ferme.size(), ferme.size(), ferme) == 0) {
        c.send(r.substr(0, r.size() - ferme.size()));
        c.close();
        return false;
      }
      return c.send(r);
    };
    for (;;) {
      std::string l = c.line();
      if (l.empty()) return;
      const std::string cmd = sans_fin(l);
      const std::string r = repond(cmd);
      if (!envoie(r) || cmd == "QUIT") return;
      if (r.rfind("354", 0) == 0) {
        for (;;) {
          std::string d = c.line();
          if (d.empty()) return;
          if (d == ".\r\n") break;
        }
        if (!envoie(repond("<fin DATA>"))) return;
      }
    }
  };
}

MailAdresse* adresse(const char* boite, const char* hote, const char* nom = nullptr) {
  MailAdresse* a = MAIL_nouvelle_adresse();
  a->mailbox = MAIL_copie_chaine(boite);
  a->host = MAIL_copie_chaine(hote);
  a->personal = MAIL_copie_chaine(nom);
  return a;
}

// A message tree that releases itself.
struct Message {
  MailEnveloppe* env = MAIL_nouvelle_enveloppe();
  MailCorps* body = MAIL_nouveau_corps();
  Message(const char* sujet, const std::string& texte) {
    env->return_path = adresse("robot", "hub.test");
    env->from = adresse("robot", "hub.test", "Robot du hub");
    env->to = adresse("dest", "exemple.fr");
    env->subject = MAIL_copie_chaine(sujet);
    env->date = MAIL_copie_chaine("06 May 2014 16:16:14 +0200");
    body->content.text = MAIL_copie_octets(texte.data(), texte.size());
    body->bytes = body->internal_bytes = static_cast<uint32_t>(texte.size());
  }
  ~Message() {
    MAIL_libere_enveloppe(&env);
    MAIL_libere_corps(&body);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

class Smtp : public ::testing::Test {
 protected:
  void SetUp() override {
    TCP_raz();
    SMTP_raz();
    TRACE_ouvre((dir_ / "trace.dbg").c_str());
  }
  void TearDown() override {
    SMTP_raz();
    TCP_raz();
    TRACE_ouvre("");
  }
  std::string trace() const { return hubtest::read_file(dir_ / "trace.dbg"); }
  static std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }
  void session_fermee() {
    Message m("x", "x\r\n");
    EXPECT_EQ(SMTP_envoi(m.env, m.body, 0), -1);
    EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_SessionFermee");
    EXPECT_EQ(param_ssl.ssl, 0);
    int n = TCP_ouvre();
    EXPECT_EQ(n, 0);
    TCP_ferme(n);
  }
  hubtest::TempDir dir_{"smtptest"};
};

TEST(SmtpBase64, BoundedEncoder) {
  struct Cas {
    std::string donnees;
    int taille;
    std::string attendu;
  } cas[] = {
      {"abc", 6, "YWJj\r\n"},
      {"abc", 4, "YWJj"},
      {"abc", 5, "YWJj"},
      {"ab", 10, "YWI=\r\n"},
      {"a", 3, "YQ="},
      {"", 10, ""},
      {std::string(48, 'x'), 100, std::string(64, 'x').replace(0, 64, b64(std::string(48, 'x'))) + "\r\n"},
      {std::string(49, 'x'), 100, b64(std::string(48, 'x')) + "\r\n" + b64("x") + "\r\n"},
  };
  for (const Cas& c : cas) {
    std::string out(static_cast<size_t>(c.taille), '#');
    const int n = SMTP_encode_base64(c.donnees.data(), static_cast<int>(c.donnees.size()), out.data(), c.taille);
    EXPECT_EQ(out.substr(0, static_cast<size_t>(n)), c.attendu) << c.donnees.size() << "/" << c.taille;
    EXPECT_EQ(out.find('#', static_cast<size_t>(n)) == static_cast<size_t>(n) || n == c.taille, true);
  }
  EXPECT_EQ(SMTP_taille_base64(3), 4 + 0 + 2);
  EXPECT_EQ(SMTP_taille_base64(48), 64 + 2 + 2);
  // Every input fits in the room announced.
  for (int n : {0, 1, 47, 48, 49, 1000}) {
    std::string d(static_cast<size_t>(n), '\xFF');
    std::string out(static_cast<size_t>(SMTP_taille_base64(n)), '\0');
    const int w = SMTP_encode_base64(d.data(), n, out.data(), static_cast<int>(out.size()));
    size_t lg = 0;
    char* dec = RFC822_decode_base64(out.data(), static_cast<size_t>(w), &lg);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(std::string(dec, lg), d);
    MAIL_libere(&dec);
  }
}

TEST_F(Smtp, HeloFallbackGetsNeitherTlsNorAuthAndFailsWhenTlsIsRequired) {
  for (int mode : {SMTP_TLS_AUCUN, SMTP_TLS_SI_OFFERT, SMTP_TLS_TENTE}) {
    ScriptServer srv(smtp({{"EHLO", "502 5.5.1 EHLO non g\xE9r\xE9\r\n"}}));
    EXPECT_EQ(SMTP_connecte(local(srv.port()).c_str(), "robot", "secret", mode), 0) << SMTP_erreur_detail();
    EXPECT_EQ(SMTP_deconnecte(), 0);
    srv.join();
    EXPECT_NE(srv.received().find("HELO "), std::string::npos);
    EXPECT_EQ(srv.received().find("AUTH"), std::string::npos);
    EXPECT_EQ(srv.received().find("STARTTLS"), std::string::npos) << mode;
  }
  ScriptServer srv(smtp({{"EHLO", "502 non\r\n"}}));
  EXPECT_EQ(SMTP_connecte(local(srv.port()).c_str(), "robot", "secret", SMTP_TLS_EXIGE), -1);
  EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Starttls");
  session_fermee();
}

TEST_F(Smtp, AuthLoginIsPreferredAndCredentialsStayOutOfTheTrace) {
  const std::string login(60, 'L');
  const std::string mdp = "mot-de-passe-SMTP";
  {
    ScriptServer srv(smtp());
    ASSERT_EQ(SMTP_connecte(local(srv.port()).c_str(), login.c_str(), mdp.c_str(), SMTP_TLS_AUCUN), 0)
        << SMTP_erreur_detail();
    EXPECT_EQ(SMTP_deconnecte(), 0);
    srv.join();
    const std::string r = srv.received();
    EXPECT_NE(r.find("AUTH LOGIN\r\n" + b64(login) + "\r\n" + b64(mdp) + "\r\n"), std::string::npos) << r;
    EXPECT_EQ(b64(login).size(), 80u);
  }
  {
    ScriptServer srv(smtp({{"EHLO", "250-test\r\n250-AUTH PLAIN CRAM-MD5\r\n250 OK\r\n"}}));
    ASSERT_EQ(SMTP_connecte(local(srv.port()).c_str(), "robot", mdp.c_str(), SMTP_TLS_AUCUN), 0);
    EXPECT_EQ(SMTP_deconnecte(), 0);
    srv.join();
    EXPECT_NE(srv.received().find("AUTH PLAIN " + b64(std::string("robot\0robot\0", 12) + mdp) + "\r\n"),
              std::string::npos);
  }
  {
    // No mechanism the client knows: no authentication.
    ScriptServer srv(smtp({{"EHLO", "250-test\r\n250-AUTH=LOGIN\r\n250 OK\r\n"}}));
    ASSERT_EQ(SMTP_connecte(local(srv.port()).c_str(), "robot", mdp.c_str(), SMTP_TLS_AUCUN), 0);
    EXPECT_EQ(SMTP_deconnecte(), 0);
    srv.join();
    EXPECT_EQ(srv.received().find("AUTH"), std::string::npos);
  }
  const std::string t = trace();
  EXPECT_EQ(t.find(mdp), std::string::npos);
  EXPECT_EQ(t.find(b64(mdp)), std::string::npos);
  EXPECT_EQ(t.find(b64(std::string("robot\0robot\0", 12) + mdp)), std::string::npos);
  EXPECT_NE(t.find("<non affiche>"), std::string::npos);
}

TEST_F(Smtp, RefusedStarttlsAndRefusedAuth) {
  {
    ScriptServer srv(smtp());
    EXPECT_EQ(SMTP_connecte(local(srv.port()).c_str(), "", "", SMTP_TLS_TENTE), 0);
    EXPECT_EQ(param_ssl.ssl, 0);
    EXPECT_EQ(SMTP_deconnecte(), 0);
  }
  {
    ScriptServer srv(smtp());
    EXPECT_EQ(SMTP_connecte(local(srv.port()).c_str(), "robot", "pw", SMTP_TLS_EXIGE), -1);
    EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Starttls");
    EXPECT_NE(std::string(SMTP_erreur_detail()).find("454"), std::string::npos);
    session_fermee();
    srv.join();
    EXPECT_EQ(compte(srv.received(), "STARTTLS\r\n"), 1u);
    EXPECT_EQ(srv.received().find("AUTH"), std::string::npos);
  }
  {
    ScriptServer srv(smtp({{"AUTH", "535 5.7.8 identification refus\xE9" "e\r\n"}}));
    EXPECT_EQ(SMTP_connecte(local(srv.port()).c_str(), "robot", "pw", SMTP_TLS_AUCUN), -1);
    EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Authentification");
    EXPECT_NE(std::string(SMTP_erreur_detail()).find("535"), std::string::npos);
    session_fermee();
  }
}

// A STARTTLS without a readable reply (a line that is no reply, the
// connection closed) leaves unknown whether the server now waits for a
// handshake: the session ends in every mode, before any credential.
TEST_F(Smtp, StarttlsWithoutAReadableReplyEndsTheSession) {
  for (const char* reponse : {"2200 pret\r\n", "<ferme>"})
    for (int mode : {SMTP_TLS_SI_OFFERT, SMTP_TLS_TENTE}) {
      SCOPED_TRACE(std::string(reponse) + " mode " + std::to_string(mode));
      ScriptServer srv(smtp({{"STARTTLS", reponse}}));
      EXPECT_EQ(SMTP_connecte(local(srv.port()).c_str(), "robot", "pw", mode), -1);
      EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Starttls");
      EXPECT_TRUE(SMTP_echec_tls());
      EXPECT_EQ(std::string(SMTP_erreur_detail()).rfind("STARTTLS : ", 0), 0u) << SMTP_erreur_detail();
      session_fermee();
      srv.join();
      EXPECT_EQ(srv.received().find("AUTH"), std::string::npos) << srv.received();
    }
}

TEST_F(Smtp, BadServers) {
  struct Cas {
    const char* nom;
    ScriptServer::Handler serveur;
    const char* cle;
  } cas[] = {
      {"accueil illisible", smtp({}, "bonjour\r\n"), "Err_Smtp_Accueil"},
      {"service refus\xE9", smtp({}, "554 non\r\n"), "Err_Smtp_Accueil"},
      {"ferme tout de suite", [](ScriptConn& c) { c.close(); }, "Err_Smtp_Accueil"},
      {"ferme pendant EHLO", smtp({{"EHLO", "250-test\r\n<ferme>"}}), "Err_Smtp_Salutation"},
      {"ligne trop longue", smtp({}, "220-" + std::string(SMTP_TAILLE_TAMPON, 'x') + "\r\n220 ok\r\n"),
       "Err_Smtp_Accueil"},
      {"ferme pendant AUTH", smtp({{"AUTH", "<ferme>"}}), "Err_Smtp_Authentification"},
  };
  for (Cas& c : cas) {
    ScriptServer srv(c.serveur);
    EXPECT_EQ(SMTP_connecte(local(srv.port()).c_str(), "robot", "pw", SMTP_TLS_AUCUN), -1) << c.nom;
    EXPECT_STREQ(SMTP_erreur(), c.cle) << c.nom;
    EXPECT_STRNE(SMTP_erreur_detail(), "") << c.nom;
    session_fermee();
  }
  EXPECT_EQ(SMTP_connecte(local(hubtest::free_port()).c_str(), "", "", SMTP_TLS_AUCUN), -1);
  EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Appel");
}

TEST_F(Smtp, DotStuffingBccOnlyCopyFileAndLongHeader) {
  ScriptServer srv(smtp());
  ASSERT_EQ(SMTP_connecte(local(srv.port()).c_str(), "", "", SMTP_TLS_AUCUN), 0);
  Message m("points", ".d\xE9" "but\r\nligne\r\n.x\r\n..y\r\n.\r\nfin");
  MAIL_libere_adresses_liste(&m.env->to);
  m.env->bcc = adresse("cache", "exemple.fr");
  const auto copie = dir_ / "copie.eml";
  const int h = FIC_ouvre(copie.c_str(), 'E');
  ASSERT_GE(h, 0);
  ASSERT_EQ(SMTP_envoi(m.env, m.body, h), 0) << SMTP_erreur_detail();
  FIC_ferme(h);

  // Many recipients: a header far above 1024 bytes still goes out.
  Message g("liste", "texte\r\n");
  MailAdresse** fin = &g.env->to;
  while (*fin) fin = &(*fin)->next;
  for (int i = 0; i < 60; ++i) {
    *fin = adresse(("destinataire" + std::to_string(i)).c_str(), "exemple.fr");
    fin = &(*fin)->next;
  }
  ASSERT_EQ(SMTP_envoi(g.env, g.body, 0), 0) << SMTP_erreur_detail();
  EXPECT_EQ(SMTP_deconnecte(), 0);
  srv.join();

  const std::string r = srv.received();
  EXPECT_NE(r.find("RCPT TO:<cache@exemple.fr>\r\n"), std::string::npos);
  const size_t debut = r.find("DATA\r\n") + 6;
  const size_t fin_texte = r.find("\r\n.\r\n", debut) + 2;
  const std::string envoye = r.substr(debut, fin_texte - debut);
  EXPECT_EQ(envoye.find("\r\nTo:"), std::string::npos);
  // The 8-bit octet labelled 7BIT travels quoted-printable.
  EXPECT_NE(envoye.find("\r\n\r\n..d=E9but\r\nligne\r\n..x\r\n...y\r\n..\r\nfin"), std::string::npos) << envoye;
  EXPECT_EQ(hubtest::read_file(copie), envoye);
  EXPECT_EQ(compte(r, "RCPT TO:<destinataire"), 60u);
  EXPECT_EQ(compte(r, "RSET\r\n"), 2u);
}

// Whatever bytes a caller hands after DATA, and however it cuts them, a
// server that ends lines at LF takes one whole text: every line ends in
// CR LF, every leading dot is doubled, the last line is ended before the
// final dot. A "." after a bare LF would otherwise end the text there and
// its rest start a second mail.
TEST_F(Smtp, TexteEntierPourUnServeurQuiCoupeAuLf) {
  hubtest::SmtpLaxiste srv(1);
  ASSERT_EQ(SMTP_connecte(local(srv.port()).c_str(), "", "", SMTP_TLS_AUCUN), 0);
  int code = 0;
  ASSERT_EQ(SMTP_commande("MAIL", "FROM:<robot@hub.test>", &code), 0);
  ASSERT_EQ(SMTP_commande("RCPT", "TO:<dest@exemple.fr>", &code), 0);
  ASSERT_EQ(SMTP_commande("DATA", nullptr, &code), 0);
  ASSERT_EQ(code, 354);
  const std::string morceaux[] = {".a\n.\r\nMAIL FROM:<x@y.fr>\r\nRCPT TO:<victime@exemple.net>\r\nDATA\r\nfaux\n.",
                                  "\r", "\nb\rc\r", "\n\n..d"};
  for (const std::string& m : morceaux) ASSERT_EQ(SMTP_ecrit_texte(m.data(), static_cast<int64_t>(m.size())), 0);
  ASSERT_EQ(SMTP_commande(".", nullptr, &code), 0);
  EXPECT_EQ(code, 250);
  EXPECT_EQ(SMTP_deconnecte(), 0);

  const auto mails = srv.mails();
  ASSERT_EQ(mails.size(), 1u) << srv.received();
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"dest@exemple.fr"});
  EXPECT_EQ(mails[0].data,
            ".a\r\n.\r\nMAIL FROM:<x@y.fr>\r\nRCPT TO:<victime@exemple.net>\r\nDATA\r\nfaux\r\n.\r\nb\r\nc\r\n\r\n..d\r\n");
  const std::string r = srv.received();
  EXPECT_EQ(compte(r, "\n"), compte(r, "\r\n")) << r;
}

// An address that would write a command of its own, or a subtype that
// would write a header line, refuses the message before RSET, with the
// reason; the session goes on and the next message is sent.
TEST_F(Smtp, ValeurQuiEcriraitUneCommandeOuUnChampRefusee) {
  struct Cas {
    const char* nom;
    const char* boite;
    const char* hote;
    const char* sous_type;
    const char* raison;
  };
  const Cas cas[] = {
      {"boite", "dest>\r\nRCPT TO:<victime", "exemple.fr", nullptr, "adresse invalide"},
      {"hote", "dest", "exemple.fr>\r\nDATA", nullptr, "adresse invalide"},
      {"hote a espace", "dest", "exemple fr", nullptr, "adresse invalide"},
      {"8 bits", "d\xe9st", "exemple.fr", nullptr, "adresse invalide"},
      {"sous-type", "dest", "exemple.fr", "pdf\r\nBcc: victime@exemple.net", "sous-type invalide"},
  };
  ScriptServer srv(smtp());
  ASSERT_EQ(SMTP_connecte(local(srv.port()).c_str(), "", "", SMTP_TLS_AUCUN), 0);
  for (const Cas& c : cas) {
    Message m("x", "x\r\n");
    MAIL_libere_adresses_liste(&m.env->to);
    m.env->to = adresse(c.boite, c.hote);
    if (c.sous_type != nullptr) m.body->subtype = MAIL_copie_chaine(c.sous_type);
    EXPECT_EQ(SMTP_envoi(m.env, m.body, 0), -1) << c.nom;
    EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Message") << c.nom;
    EXPECT_NE(std::string(SMTP_erreur_detail()).find(c.raison), std::string::npos) << c.nom << SMTP_erreur_detail();
  }
  Message bon("bon", "x\r\n");
  EXPECT_EQ(SMTP_envoi(bon.env, bon.body, 0), 0) << SMTP_erreur_detail();
  EXPECT_EQ(SMTP_deconnecte(), 0);
  srv.join();
  const std::string r = srv.received();
  EXPECT_EQ(compte(r, "RSET\r\n"), 1u) << r;
  EXPECT_EQ(r.find("victime"), std::string::npos) << r;
}

TEST_F(Smtp, RefusedRecipientKeepsTheSessionButLostConnectionClosesIt) {
  {
    ScriptServer srv(smtp({{"RCPT TO:<inconnu@", "550 5.1.1 inconnu\r\n"}}));
    ASSERT_EQ(SMTP_connecte(local(srv.port()).c_str(), "", "", SMTP_TLS_AUCUN), 0);
    Message m("a", "a\r\n");
    m.env->cc = adresse("inconnu", "exemple.fr");
    EXPECT_EQ(SMTP_envoi(m.env, m.body, 0), -1);
    EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Destinataire");
    EXPECT_NE(std::string(SMTP_erreur_detail()).find("550 5.1.1"), std::string::npos);
    Message ok("b", "b\r\n");
    EXPECT_EQ(SMTP_envoi(ok.env, ok.body, 0), 0) << SMTP_erreur_detail();
    EXPECT_EQ(SMTP_deconnecte(), 0);
    srv.join();
    EXPECT_EQ(compte(srv.received(), "DATA\r\n"), 1u);
  }
  {
    Message vide("v", "v\r\n");
    MAIL_libere_adresses_liste(&vide.env->to);
    ScriptServer srv(smtp({{"DATA", "354 go\r\n<ferme>"}}));
    ASSERT_EQ(SMTP_connecte(local(srv.port()).c_str(), "", "", SMTP_TLS_AUCUN), 0);
    EXPECT_EQ(SMTP_envoi(vide.env, vide.body, 0), -1);
    EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_SansDestinataire");
    Message m("c", std::string(200000, 'z') + "\r\n");
    EXPECT_EQ(SMTP_envoi(m.env, m.body, 0), -1);
    EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Donnees");
    session_fermee();
  }
}

// Once the whole text has left, only a reply says what the server did: a
// refusal is a failure, no reply at all leaves the message perhaps
// delivered, which the error must say so that nobody simply sends it again.
TEST_F(Smtp, EndOfTextWithoutReplyIsAnUnknownOutcome) {
  const struct {
    const char* nom;
    const char* reponse;
    const char* erreur;
  } cas[] = {
      {"refus", "554 5.7.1 refus\r\n", "Err_Smtp_Donnees"},
      {"coupure sans reponse", "<ferme>", "Err_Smtp_IssueInconnue"},
      {"reponse coupee", "250 2.0.0 que<ferme>", "Err_Smtp_IssueInconnue"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    ScriptServer srv(smtp({{"<fin DATA>", c.reponse}}));
    ASSERT_EQ(SMTP_connecte(local(srv.port()).c_str(), "", "", SMTP_TLS_AUCUN), 0);
    Message m("a", "a\r\n");
    EXPECT_EQ(SMTP_envoi(m.env, m.body, 0), -1);
    EXPECT_STREQ(SMTP_erreur(), c.erreur) << SMTP_erreur_detail();
    SMTP_raz();
    srv.join();
  }
}

// The caller's step before the final "." runs once the whole text has
// reached the server and before that "."; when it fails, the "." is not
// sent and the session is closed, so the server drops the text.
TEST_F(Smtp, StepBeforeTheFinalDotGatesIt) {
  for (const int resultat : {0, -1}) {
    SCOPED_TRACE(resultat);
    hubtest::SmtpLaxiste srv(1);
    ASSERT_EQ(SMTP_connecte(local(srv.port()).c_str(), "", "", SMTP_TLS_AUCUN), 0);
    Message m("a", "ligne 1\r\nligne 2\r\n");
    int appels = 0;
    auto avant_fin = [&] {
      ++appels;
      const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (srv.received().find("ligne 2\r\n") == std::string::npos && std::chrono::steady_clock::now() < fin)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_NE(srv.received().find("ligne 2\r\n"), std::string::npos);
      EXPECT_EQ(srv.received().find("\r\n.\r\n"), std::string::npos) << srv.received();
      return resultat;
    };
    EXPECT_EQ(SMTP_envoi(m.env, m.body, 0, avant_fin), resultat);
    EXPECT_EQ(appels, 1);
    if (resultat == 0) {
      EXPECT_EQ(srv.mails().size(), 1u);
      EXPECT_EQ(SMTP_deconnecte(), 0);
    } else {
      EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Donnees");
      EXPECT_EQ(SMTP_deconnecte(), -1);  // already closed
      EXPECT_TRUE(srv.mails().empty()) << srv.received();
      SMTP_raz();
    }
  }
}

// ---------------------------------------------------------------- aiosmtpd

class SmtpReel : public Smtp {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<hubtest::TestPki>();
    serveur_ = std::make_unique<hubtest::SmtpServer>(*pki_);
  }
  static void TearDownTestSuite() {
    serveur_.reset();
    pki_.reset();
  }
  void SetUp() override {
    Smtp::SetUp();
    param_ssl.autorites = ToStr(pki_->file("ca.pem").c_str());
  }
  static std::string adresse_serveur(int port) { return "localhost:" + std::to_string(port); }
  static std::unique_ptr<hubtest::TestPki> pki_;
  static std::unique_ptr<hubtest::SmtpServer> serveur_;
};
std::unique_ptr<hubtest::TestPki> SmtpReel::pki_;
std::unique_ptr<hubtest::SmtpServer> SmtpReel::serveur_;

TEST_F(SmtpReel, EveryTlsModeAuthenticatesAndDelivers) {
  struct Cas {
    int mode;
    bool smtps;
    const char* tls;
  } cas[] = {{SMTP_TLS_AUCUN, false, "tls 0"},     {SMTP_TLS_IMMEDIAT, true, "tls 1"},
             {SMTP_TLS_SI_OFFERT, false, "tls 1"}, {SMTP_TLS_TENTE, false, "tls 1"},
             {SMTP_TLS_EXIGE, false, "tls 1"}};
  const size_t avant = serveur_->messages().size();
  for (const Cas& c : cas) {
    const int port = c.smtps ? serveur_->tls_port() : serveur_->port();
    ASSERT_EQ(SMTP_connecte(adresse_serveur(port).c_str(), hubtest::SmtpServer::user(),
                            hubtest::SmtpServer::password(), c.mode),
              0)
        << c.mode << " " << SMTP_erreur_detail() << serveur_->log();
    Message m(("mode " + std::to_string(c.mode)).c_str(), "bonjour\r\n");
    ASSERT_EQ(SMTP_envoi(m.env, m.body, 0), 0) << SMTP_erreur_detail();
    EXPECT_EQ(SMTP_deconnecte(), 0);
  }
  ASSERT_TRUE(serveur_->wait_messages(avant + 5));
  const auto msgs = serveur_->messages();
  for (size_t i = 0; i < 5; ++i) {
    const auto& m = msgs[avant + i];
    EXPECT_NE(m.envelope.find("from robot@hub.test\n"), std::string::npos);
    EXPECT_NE(m.envelope.find("to dest@exemple.fr\n"), std::string::npos);
    EXPECT_NE(m.envelope.find(std::string(cas[i].tls) + "\n"), std::string::npos) << i << m.envelope;
    EXPECT_NE(m.envelope.find(std::string("auth ") + hubtest::SmtpServer::user()), std::string::npos);
    EXPECT_NE(m.data.find("Subject: mode " + std::to_string(cas[i].mode)), std::string::npos);
  }
  const std::string t = trace();
  EXPECT_EQ(t.find(hubtest::SmtpServer::password()), std::string::npos);
  EXPECT_EQ(t.find(b64(hubtest::SmtpServer::password())), std::string::npos);
}

TEST_F(SmtpReel, MultipartWithBinaryAttachmentArrivesIntact) {
  std::string binaire;
  for (int i = 0; i < 200000; ++i) binaire += static_cast<char>((i * 31 + i / 7) % 256);
  Message m("pi\xE8" "ce jointe", "");
  MAIL_libere_contenu_corps(m.body);
  m.body->type = MAIL_TYPE_MULTIPART;
  MailPiece* texte = MAIL_nouvelle_piece();
  const std::string t = ".premi\xE8re ligne\r\n..deux\r\n.\r\nfin\r\n";
  texte->body.encoding = MAIL_ENC_8BIT;
  texte->body.content.text = MAIL_copie_octets(t.data(), t.size());
  texte->body.bytes = texte->body.internal_bytes = static_cast<uint32_t>(t.size());
  MailPiece* piece = MAIL_nouvelle_piece();
  piece->body.type = MAIL_TYPE_APPLICATION;
  piece->body.encoding = MAIL_ENC_BINARY;
  piece->body.description = MAIL_copie_chaine("*releve.bin");
  piece->body.content.text = MAIL_copie_octets(binaire.data(), binaire.size());
  piece->body.bytes = piece->body.internal_bytes = static_cast<uint32_t>(binaire.size());
  texte->next = piece;
  m.body->content.part = texte;

  const size_t avant = serveur_->messages().size();
  ASSERT_EQ(SMTP_connecte(adresse_serveur(serveur_->port()).c_str(), hubtest::SmtpServer::user(),
                          hubtest::SmtpServer::password(), SMTP_TLS_EXIGE),
            0)
      << SMTP_erreur_detail();
  const auto copie = dir_ / "copie.eml";
  const int h = FIC_ouvre(copie.c_str(), 'E');
  ASSERT_EQ(SMTP_envoi(m.env, m.body, h), 0) << SMTP_erreur_detail();
  FIC_ferme(h);
  EXPECT_EQ(SMTP_deconnecte(), 0);
  ASSERT_TRUE(serveur_->wait_messages(avant + 1));
  const std::string recu = serveur_->messages()[avant].data;

  // The copy holds the text as sent: dot-stuffed, ending before the final dot.
  std::string destuffe, c = hubtest::read_file(copie);
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] == '.' && (i == 0 || (i >= 2 && c[i - 1] == '\n' && c[i - 2] == '\r'))) continue;
    destuffe += c[i];
  }
  EXPECT_EQ(destuffe, recu);

  const size_t fin = recu.find("\r\n\r\n") + 4;
  const std::string corps = recu.substr(fin);
  MailTexte src{};
  MAIL_texte_init(&src, corps.data(), corps.size());
  MailEnveloppe* env = nullptr;
  MailCorps* body = nullptr;
  RFC822_analyse_message(&env, &body, recu.data(), fin, &src, "");
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->type, MAIL_TYPE_MULTIPART);
  const MailPiece* p1 = body->content.part;
  ASSERT_TRUE(p1 != nullptr && p1->next != nullptr);
  size_t lg = 0;
  char* qp = RFC822_decode_qp(corps.data() + p1->offset, p1->body.bytes, &lg);
  ASSERT_NE(qp, nullptr);
  EXPECT_EQ(std::string(qp, lg), t);
  MAIL_libere(&qp);
  char* dec = RFC822_decode_base64(corps.data() + p1->next->offset, p1->next->body.bytes, &lg);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(std::string(dec, lg), binaire);
  MAIL_libere(&dec);
  EXPECT_NE(recu.find("Content-Disposition: attachment"), std::string::npos);
  MAIL_libere_corps(&body);
  MAIL_libere_enveloppe(&env);
}

TEST_F(SmtpReel, RefusalsFromTheRealServer) {
  EXPECT_EQ(SMTP_connecte(adresse_serveur(serveur_->port()).c_str(), hubtest::SmtpServer::user(), "faux",
                          SMTP_TLS_SI_OFFERT),
            -1);
  EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Authentification");
  session_fermee();

  StrClear(&param_ssl.autorites);
  param_ssl.autorites = ToStr(pki_->file("other-ca.pem").c_str());
  EXPECT_EQ(SMTP_connecte(adresse_serveur(serveur_->port()).c_str(), hubtest::SmtpServer::user(),
                          hubtest::SmtpServer::password(), SMTP_TLS_EXIGE),
            -1);
  EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Tls");
  EXPECT_NE(std::string(SMTP_erreur_detail()).find("certificate"), std::string::npos) << SMTP_erreur_detail();
  session_fermee();
}

// A server certificate refused (signed by itself, or made for another name)
// ends the session in every TLS mode: after the handshake the client sends
// nothing more, neither AUTH nor any line in clear, and says why.
TEST_F(SmtpReel, RefusedCertificateEndsTheSessionBeforeAnyCredential) {
  const struct {
    const char* certificat;
    const char* raison;
  } serveurs[] = {{"self-signed", "self-signed certificate"}, {"elsewhere", "hostname mismatch"}};
  for (const auto& c : serveurs) {
    hubtest::SmtpServer::Options o;
    o.certificat = c.certificat;
    hubtest::SmtpServer srv(*pki_, o);
    for (int mode : {SMTP_TLS_IMMEDIAT, SMTP_TLS_SI_OFFERT, SMTP_TLS_TENTE, SMTP_TLS_EXIGE}) {
      SCOPED_TRACE(std::string(c.certificat) + " mode " + std::to_string(mode));
      hubtest::RelaisTcp relais(mode == SMTP_TLS_IMMEDIAT ? srv.tls_port() : srv.port(), "",
                                hubtest::RelaisTcp::Mode::observe);
      EXPECT_EQ(SMTP_connecte(adresse_serveur(relais.port()).c_str(), hubtest::SmtpServer::user(),
                              hubtest::SmtpServer::password(), mode),
                -1);
      EXPECT_STREQ(SMTP_erreur(), "Err_Smtp_Tls");
      EXPECT_TRUE(SMTP_echec_tls());
      const std::string detail = SMTP_erreur_detail();
      EXPECT_NE(detail.find("certificat du serveur refus\xE9 : localhost : "), std::string::npos) << detail;
      EXPECT_NE(detail.find(c.raison), std::string::npos) << detail;
      session_fermee();
      ASSERT_TRUE(relais.attend_fin(10000));
      const std::string r = relais.client();
      size_t debut = 0;
      if (mode != SMTP_TLS_IMMEDIAT) {
        debut = r.find("STARTTLS\r\n");
        ASSERT_NE(debut, std::string::npos) << r;
        debut += 10;
      }
      EXPECT_GT(r.size(), debut);
      EXPECT_TRUE(hubtest::que_des_enregistrements_tls(r.substr(debut))) << r.substr(debut);
      EXPECT_EQ(r.find("AUTH"), std::string::npos);
      EXPECT_EQ(r.find(b64(hubtest::SmtpServer::password())), std::string::npos);
    }
    EXPECT_TRUE(srv.messages().empty());
  }
}

TEST_F(SmtpReel, PlainIsUsedWhenLoginIsNotOffered) {
  hubtest::SmtpServer::Options o;
  o.exclude = {"LOGIN"};
  hubtest::SmtpServer srv(*pki_, o);
  ASSERT_EQ(SMTP_connecte(adresse_serveur(srv.port()).c_str(), hubtest::SmtpServer::user(),
                          hubtest::SmtpServer::password(), SMTP_TLS_SI_OFFERT),
            0)
      << SMTP_erreur_detail() << srv.log();
  Message m("plain", "x\r\n");
  ASSERT_EQ(SMTP_envoi(m.env, m.body, 0), 0);
  EXPECT_EQ(SMTP_deconnecte(), 0);
  ASSERT_TRUE(srv.wait_messages(1));
  EXPECT_NE(srv.messages()[0].envelope.find(std::string("auth ") + hubtest::SmtpServer::user()), std::string::npos);
  EXPECT_NE(trace().find("ENTREE - SMTP_auth_plain"), std::string::npos);
}

}  // namespace

// Mail model: storage helpers, name tables, text source, destructors.
#include <gtest/gtest.h>

#include <string>

#include "mail.h"
#include "outils_mail.h"

TEST(MailModele, AlloueZeroDonneUneZoneUtilisable) {
  char* p = static_cast<char*>(MAIL_alloue(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  p[0] = 'x';
  MAIL_libere(&p);
  EXPECT_EQ(p, nullptr);
  MAIL_libere(&p);  // a null pointer is left alone
}

TEST(MailModele, CopiesEtMajuscules) {
  EXPECT_EQ(MAIL_copie_chaine(nullptr), nullptr);
  char* c = MAIL_copie_chaine("multipart/Mixed;\xe9");
  EXPECT_STREQ(MAIL_majuscules(c), "MULTIPART/MIXED;\xe9");
  MAIL_libere(&c);
}

TEST(MailModele, Recherche) {
  struct Cas {
    std::string texte;
    size_t longueur;
    std::string motif;
    int attendu;
  } cas[] = {
      {"From: a\nmime-version: 1.0\n", 26, "\nMIME-Version", 1},
      {"From: a\nMIME-Versio", 19, "\nMIME-Version", 0},
      {"x[y", 3, "{", 1},  // differs only in bit 5
      {"abcdef", 6, "DEF", 1},
      {"abcdef", 5, "DEF", 0},  // beyond the first length bytes
      {"abc", 3, "abcd", 0},   // pattern longer than the text
      {"abc", 3, "", 0},
      {"", 0, "a", 0},
  };
  for (const auto& c : cas)
    EXPECT_EQ(MAIL_recherche(c.texte.data(), c.longueur, c.motif.data(), c.motif.size()), c.attendu) << c.texte;
  EXPECT_EQ(MAIL_recherche(nullptr, 3, "a", 1), 0);
  EXPECT_EQ(MAIL_recherche("abc", 3, nullptr, 1), 0);
}

TEST(MailModele, ConstructeursRemisAZero) {
  MailCorps* b = MAIL_nouveau_corps();
  EXPECT_EQ(b->type, MAIL_TYPE_TEXT);
  EXPECT_EQ(b->encoding, MAIL_ENC_7BIT);
  EXPECT_EQ(b->subtype, nullptr);
  EXPECT_EQ(b->content.text, nullptr);
  MailPiece* p = MAIL_nouvelle_piece();
  EXPECT_EQ(p->offset, 0u);
  EXPECT_EQ(p->next, nullptr);
  EXPECT_EQ(p->body.type, MAIL_TYPE_TEXT);
  MAIL_libere_pieces(&p);
  EXPECT_EQ(p, nullptr);
  MAIL_libere_corps(&b);
  EXPECT_EQ(b, nullptr);
}

// The leak checker of the sanitizer build catches what these would leave.
TEST(MailModele, LiberationDArbresComplets) {
  MailEnveloppe* e = MAIL_nouvelle_enveloppe();
  e->remail = MAIL_copie_chaine("X: y\r\n");
  e->date = MAIL_copie_chaine("d");
  e->subject = MAIL_copie_chaine("s");
  e->in_reply_to = MAIL_copie_chaine("i");
  e->message_id = MAIL_copie_chaine("m");
  e->newsgroups = MAIL_copie_chaine("n");
  e->return_path = mailtest::adresse(nullptr, "a", "b");
  e->from = mailtest::adresse("P", "a", "b");
  e->from->adl = MAIL_copie_chaine("@r");
  e->from->error = MAIL_copie_chaine("err");
  e->from->next = mailtest::adresse(nullptr, "c", "d");
  e->sender = mailtest::adresse(nullptr, "a", "b");
  e->reply_to = mailtest::adresse(nullptr, "a", "b");
  e->to = mailtest::adresse(nullptr, "a", "b");
  e->cc = mailtest::adresse(nullptr, "a", "b");
  e->bcc = mailtest::adresse(nullptr, "a", "b");
  MAIL_libere_enveloppe(&e);
  EXPECT_EQ(e, nullptr);

  // A multipart holding a text, a message with envelope and body, and a
  // message without either.
  MailCorps* b = MAIL_nouveau_corps();
  b->type = MAIL_TYPE_MULTIPART;
  b->subtype = MAIL_copie_chaine("MIXED");
  b->parameter = mailtest::parametre("BOUNDARY", "x", mailtest::parametre("A", "b"));
  b->id = MAIL_copie_chaine("<id>");
  b->description = MAIL_copie_chaine("d");
  MailPiece* m1 = MAIL_nouvelle_piece();
  m1->body.type = MAIL_TYPE_MESSAGE;
  m1->body.content.msg.env = MAIL_nouvelle_enveloppe();
  m1->body.content.msg.env->subject = MAIL_copie_chaine("inner");
  m1->body.content.msg.body = MAIL_nouveau_corps();
  m1->body.content.msg.text = MAIL_copie_chaine("Subject: inner\r\n\r\nx");
  MailPiece* m2 = MAIL_nouvelle_piece();
  m2->body.type = MAIL_TYPE_MESSAGE;
  m2->body.content.msg.text = MAIL_copie_chaine("only text");
  b->content.part = mailtest::piece(MAIL_TYPE_TEXT, MAIL_ENC_7BIT, "hello", m1);
  m1->next = m2;
  MAIL_libere_corps(&b);
  EXPECT_EQ(b, nullptr);

  MailCorps* vide = MAIL_nouveau_corps();
  vide->type = MAIL_TYPE_MESSAGE;  // no embedded envelope, body or text
  MAIL_libere_contenu_corps(vide);
  EXPECT_EQ(vide->type, MAIL_TYPE_MESSAGE);
  MAIL_libere_corps(&vide);

  // A long list is released without recursion.
  MailAdresse* liste = nullptr;
  for (int i = 0; i < 200000; ++i) {
    MailAdresse* a = MAIL_nouvelle_adresse();
    a->next = liste;
    liste = a;
  }
  MAIL_libere_adresses_liste(&liste);
  EXPECT_EQ(liste, nullptr);
}

TEST(MailModele, TablesDeNoms) {
  MAIL_reinit_tables();
  EXPECT_STREQ(MAIL_nom_type(MAIL_TYPE_APPLICATION), "APPLICATION");
  EXPECT_STREQ(MAIL_nom_type(MAIL_TYPE_AUTRE), "X-UNKNOWN");
  EXPECT_STREQ(MAIL_nom_encodage(MAIL_ENC_QP), "QUOTED-PRINTABLE");
  EXPECT_EQ(MAIL_nom_type(8), nullptr);
  EXPECT_EQ(MAIL_nom_type(-1), nullptr);
  EXPECT_EQ(MAIL_nom_type(MAIL_NB_TYPES), nullptr);
  EXPECT_EQ(MAIL_code_type("IMAGE"), MAIL_TYPE_IMAGE);

  // A fresh process registers the first unknown name in slot 8, once.
  EXPECT_EQ(MAIL_code_type("MODEL"), 8);
  EXPECT_EQ(MAIL_code_type("MODEL"), 8);
  EXPECT_STREQ(MAIL_nom_type(8), "MODEL");
  for (int i = 9; i < MAIL_NB_TYPES; ++i) EXPECT_EQ(MAIL_code_type(("T" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(MAIL_code_type("ONE-TOO-MANY"), MAIL_TYPE_AUTRE);  // 16 slots taken
  EXPECT_EQ(MAIL_code_type("MODEL"), 8);

  for (int i = 6; i < MAIL_NB_ENCODAGES; ++i) EXPECT_EQ(MAIL_code_encodage(("E" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(MAIL_code_encodage("UUENCODE"), MAIL_ENC_AUTRE);  // 11 slots taken
  EXPECT_EQ(MAIL_code_encodage("BASE64"), MAIL_ENC_BASE64);
  MAIL_reinit_tables();
  EXPECT_EQ(MAIL_nom_type(8), nullptr);
}

TEST(MailModele, SourceDeTexte) {
  const std::string t = "abc";
  MailTexte s{};
  MAIL_texte_init(&s, t.data(), t.size());
  EXPECT_EQ(MAIL_texte_reste(&s), 3u);
  EXPECT_EQ(MAIL_texte_lit(&s), 'a');
  EXPECT_EQ(MAIL_texte_pos(&s), 1u);
  EXPECT_EQ(MAIL_texte_lit(&s), 'b');
  EXPECT_EQ(MAIL_texte_lit(&s), 'c');
  EXPECT_EQ(MAIL_texte_reste(&s), 0u);
  // Past the end nothing is read and the position stays.
  EXPECT_EQ(MAIL_texte_lit(&s), 0);
  EXPECT_EQ(MAIL_texte_lit(&s), 0);
  EXPECT_EQ(MAIL_texte_pos(&s), 3u);
  MAIL_texte_position(&s, 1);
  EXPECT_EQ(MAIL_texte_reste(&s), 2u);
  EXPECT_EQ(MAIL_texte_suivant(&s), 'b');
  MAIL_texte_position(&s, 99);  // clamped to the end
  EXPECT_EQ(MAIL_texte_reste(&s), 0u);
  // A narrowed size bounds what is left.
  MAIL_texte_position(&s, 0);
  s.size = 2;
  EXPECT_EQ(MAIL_texte_reste(&s), 2u);

  MailTexte vide{};
  MAIL_texte_init(&vide, nullptr, 10);
  EXPECT_EQ(MAIL_texte_reste(&vide), 0u);
  EXPECT_EQ(MAIL_texte_lit(&vide), 0);
}

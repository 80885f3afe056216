// The EDIFACT reader (splitting an interchange into message files) and
// writer (building an interchange from message files), byte for byte, and
// their outputs read back by the independent npm parser.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "edifact.h"
#include "edifact_env.h"
#include "horodate.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

using hubtest::read_file;
using hubtest::write_file;

class Edifact : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  void TearDown() override {
    EDI_ferme_lecture();
    EDI_ferme_ecriture();
    TPS_horloge_reelle();
  }
  std::string chemin(const std::string& nom) const { return (dir_ / nom).string(); }

  struct Message {
    int rc = 0;
    int code = 0;
    std::string texte;
    std::string contenu;
    IdentMessageEdi ident;
  };
  // Splits an interchange: one entry per call up to the result 1 or -1.
  std::vector<Message> decoupe(const std::string& interchange) {
    write_file(dir_ / "in", interchange);
    std::vector<Message> r;
    EXPECT_EQ(EDI_ouvre_lecture(chemin("in").c_str()), 0);
    for (int n = 1; n < 1000; ++n) {
      Message m;
      const std::string sortie = chemin("msg" + std::to_string(n));
      m.rc = EDI_message_suivant(sortie.c_str(), m.ident, m.code, m.texte);
      m.contenu = read_file(sortie);
      r.push_back(m);
      if (m.rc != 0) break;
    }
    EDI_ferme_lecture();
    return r;
  }
  // Message files of a writer: the contents given, in files m1, m2...
  std::vector<std::string> messages(const std::vector<std::string>& contenus) {
    std::vector<std::string> r;
    for (std::size_t i = 0; i < contenus.size(); ++i) {
      r.push_back(chemin("m" + std::to_string(i + 1)));
      write_file(r.back(), contenus[i]);
    }
    return r;
  }

  hubtest::TempDir dir_{"edifact"};
};

constexpr const char* UNB = "UNB+UNOA:1+SENDER+RECIPIENT+070101:1200+REF1'";

// The text of a message key with its %s filled in turn.
std::string texte_de(const char* cle, std::initializer_list<std::string> valeurs) {
  std::string r = TexteLocal(cle);
  for (const std::string& v : valeurs) {
    const auto p = r.find("%s");
    if (p == std::string::npos) break;
    r.replace(p, 2, v);
  }
  return r;
}

TEST_F(Edifact, SplitsWithOtherSeparatorsAndNormalisesMessages) {
  // UNA * ^, release ?, CR LF and a stray control character, a '+' and a ':'
  // that are data under these separators, and a released '*'.
  const std::string in =
      "UNA*^.? '\r\nUNB^UNOC*3^SENDER*14^RECIP^070101*1200^REF1'\r\n"
      "UNH^1^INVOIC*D*96A*UN'\r\nBGM^380^A+B:C?*D\x01'\r\nUNT^3^1'\r\n"
      "UNH^2^ORDERS*D*96A*UN^ACC'\r\nDTM^137*20070101*102'\r\nFTX^AAA^^^x'\r\nUNT^4^2'\r\n"
      "UNZ^2^REF1'\r\n";
  auto m = decoupe(in);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].rc, 0);
  EXPECT_EQ(m[0].code, 0) << m[0].texte;
  EXPECT_EQ(m[0].texte, TexteLocal("Err_Trt_Eclatement"));
  EXPECT_EQ(m[0].contenu, "UNH+1+INVOIC:D:96A:UN'\r\nBGM+380+A?+B?:C*D'\r\nUNT+3+1'\r\n");
  EXPECT_EQ(m[0].ident.nb_segments, 3);
  EXPECT_EQ(m[0].ident.emetteur, "SENDER");
  EXPECT_EQ(m[0].ident.destinataire, "RECIP");
  EXPECT_EQ(m[0].ident.date, "070101");
  EXPECT_EQ(m[0].ident.heure, "1200");
  EXPECT_EQ(m[0].ident.reference, "REF1");
  EXPECT_EQ(m[0].ident.type, "INVOIC");
  EXPECT_EQ(m[1].code, 0) << m[1].texte;
  EXPECT_EQ(m[1].contenu,
            "UNH+2+ORDERS:D:96A:UN+ACC'\r\nDTM+137:20070101:102'\r\nFTX+AAA+++x'\r\nUNT+4+2'\r\n");
  EXPECT_EQ(m[1].ident.reference_message, "2");
  EXPECT_EQ(m[1].ident.reference_commune, "ACC");
  EXPECT_EQ(m[1].ident.version, "D");
  EXPECT_EQ(m[1].ident.release, "96A");
  EXPECT_EQ(m[1].ident.agence, "UN");
  EXPECT_EQ(m[1].ident.nb_segments, 4);
  EXPECT_EQ(m[2].rc, 1);
  for (int i = 1; i <= 2; ++i) {
    std::string json;
    EXPECT_TRUE(editest::verifie_npm(chemin("msg" + std::to_string(i)), &json)) << json;
  }
  std::string json;
  ASSERT_TRUE(editest::verifie_npm(chemin("msg1"), &json));
  EXPECT_NE(json.find("\"A+B:C*D\""), std::string::npos) << json;
}

TEST_F(Edifact, ReadsBothUnaFormsAndSegmentsOnOneLine) {
  for (const char* una : {"UNA:+.? '", "UNA:+.?'", ""}) {
    auto m = decoupe(std::string(una) + UNB + "UNH+1+INVOIC:D:96A:UN'BGM+380+1'UNT+3+1'UNZ+1+REF1'");
    ASSERT_EQ(m.size(), 2u) << una;
    EXPECT_EQ(m[0].code, 0) << una << m[0].texte;
    EXPECT_EQ(m[0].contenu, "UNH+1+INVOIC:D:96A:UN'\r\nBGM+380+1'\r\nUNT+3+1'\r\n") << una;
    EXPECT_EQ(m[1].rc, 1);
  }
}

TEST_F(Edifact, CodesOfBadInterchanges) {
  const std::string msg = "UNH+1+INVOIC:D:96A:UN'BGM+380+1'UNT+3+1'";
  struct Cas {
    const char* nom;
    std::string in;
    int message;  // rank of the call that carries the code
    int code;
  } cas[] = {
      {"date de 8 chiffres", "UNB+UNOA:1+S+R+20070101:1200+REF1'" + msg + "UNZ+1+REF1'", 0, 333},
      {"destinataire vide", "UNB+UNOA:1+S++070101:1200+REF1'" + msg + "UNZ+1+REF1'", 0, 339},
      {"sans UNB", msg, 0, 102},
      {"UNB seul", std::string("UNB'") + msg, 0, 331},
      {"compte UNT", std::string(UNB) + "UNH+1+INVOIC:D:96A:UN'BGM+380+1'UNT+5+1'UNZ+1+REF1'", 0, 504},
      {"reference UNT", std::string(UNB) + "UNH+1+INVOIC:D:96A:UN'BGM+380+1'UNT+3+2'UNZ+1+REF1'", 0, 505},
      {"coupe avant UNT", std::string(UNB) + "UNH+1+INVOIC:D:96A:UN'BGM+380+1'", 0, 502},
      // Envelopes inside a message whose UNT counts them and names it.
      {"UNH dans un message",
       std::string(UNB) + "UNH+1+INVOIC:D:96A:UN'BGM+380+1'UNH+2+INVOIC:D:96A:UN'BGM+380+2'UNT+5+1'UNZ+1+REF1'", 0,
       502},
      {"interchange dans un message",
       std::string(UNB) + "UNH+1+INVOIC:D:96A:UN'BGM+380+1'UNZ+1+REF1'" + UNB + "UNT+5+1'UNZ+1+REF1'", 0, 502},
      {"groupe dans un message", std::string(UNB) + "UNH+1+INVOIC:D:96A:UN'UNE+1+G'UNG+INVOIC+S+R+070101:1200+G+UN'"
                                                    "BGM+380+1'UNT+5+1'UNZ+1+REF1'", 0, 502},
      {"dernier segment non termine", std::string(UNB) + "UNH+1+INVOIC:D:96A:UN'BGM+380+1'UNT+3+1", 0, 502},
      {"type de message trop long", std::string(UNB) + "UNH+1+INVOICE:D:96A:UN'BGM+1'UNT+3+1'", 0, 438},
      {"segment inattendu", std::string(UNB) + "BGM+1'" + msg, 0, 101},
      {"groupe sans reference", std::string(UNB) + "UNG+INVOIC+S+R+070101:1200++UN+D:96A'" + msg, 0, 239},
      {"troisieme message", std::string(UNB) + msg + msg + "UNH+3+INVOIC:D:96A:UN'BGM+1'UNT+2+3'", 2, 504},
      {"segment trop long",
       std::string(UNB) + "UNH+1+INVOIC:D:96A:UN'FTX+" + std::string(12000, 'X') + "'UNT+3+1'", 0, 502},
  };
  for (const auto& c : cas) {
    auto m = decoupe(c.in);
    ASSERT_GT(m.size(), static_cast<std::size_t>(c.message)) << c.nom;
    EXPECT_EQ(m[c.message].rc, 0) << c.nom;
    EXPECT_EQ(m[c.message].code, c.code) << c.nom << " : " << m[c.message].texte;
    EXPECT_FALSE(m[c.message].texte.empty()) << c.nom;
    for (int i = 0; i < c.message; ++i) EXPECT_EQ(m[i].code, 0) << c.nom;
  }
}

TEST_F(Edifact, TrailersThatContradictTheirInterchangeEndTheReading) {
  const std::string m1 = "UNH+1+INVOIC:D:96A:UN'BGM+380+1'UNT+3+1'", m2 = "UNH+2+INVOIC:D:96A:UN'BGM+380+2'UNT+3+2'";
  const std::string ung = "UNG+INVOIC+S+R+070101:1200+G1+UN+D:96A'";
  auto compte = [](const char* tag, int n, const char* annonce, const char* arrives) {
    return texte_de(("Err_Trt_CompteEnveloppe"), {tag, std::to_string(n), annonce, arrives});
  };
  auto reference = [](const char* tag, int n, const char* lue, const char* attendue) {
    return texte_de(("Err_Trt_ReferenceEnveloppe"), {tag, std::to_string(n), lue, attendue});
  };
  auto forme = [](const char* tag, int n) { return texte_de(("Err_Trt_FormeEnveloppe"), {tag, std::to_string(n)}); };
  struct Cas {
    const char* nom;
    std::string in;
    int bons;  // sound messages before the call that carries the code
    int code;
    std::string texte = {};  // checked when given
    bool npm = true;         // the independent parser sees the fault too
  } cas[] = {
      {"UNZ qui annonce 3 messages pour 2", UNB + m1 + m2 + "UNZ+3+REF1'", 2, EDI_CODE_FIN, compte("UNZ", 8, "3", "2")},
      {"UNZ d'un autre interchange", UNB + m1 + m2 + "UNZ+2+REF2'", 2, EDI_CODE_FIN,
       reference("UNZ", 8, "REF2", "REF1")},
      {"UNZ sans compte", UNB + m1 + m2 + "UNZ++REF1'", 2, 339},
      // Count and reference, two simple elements, nothing else.
      {"UNZ avec un element de plus", UNB + m1 + m2 + "UNZ+2+REF1+EXTRA'", 2, EDI_CODE_FIN, forme("UNZ", 8)},
      {"UNZ avec un element vide de plus", UNB + m1 + m2 + "UNZ+2+REF1+'", 2, EDI_CODE_FIN, forme("UNZ", 8)},
      {"UNZ dont la reference a deux composants", UNB + m1 + m2 + "UNZ+2+REF1:X'", 2, EDI_CODE_FIN, forme("UNZ", 8)},
      {"UNZ dont le compte a deux composants", UNB + m1 + m2 + "UNZ+2:X+REF1'", 2, 337},
      // The parser holds no definition of UNE.
      {"UNE avec un element de plus", UNB + ung + m1 + "UNE+1+G1+X'UNZ+1+REF1'", 1, EDI_CODE_FIN, forme("UNE", 6),
       false},
      // Its line end is read where the count should be.
      {"UNZ seul", UNB + m1 + m2 + "UNZ'", 2, 337},
      {"UNZ qui compte les messages de ses groupes", UNB + ung + m1 + m2 + "UNE+2+G1'UNZ+2+REF1'", 2, EDI_CODE_FIN,
       compte("UNZ", 10, "2", "1")},
      // A message beside the group, which the count of groups leaves out
      // (the check script counts the groups alone).
      {"message hors du groupe", UNB + ung + m1 + "UNE+1+G1'" + m2 + "UNZ+1+REF1'", 2, EDI_CODE_FIN,
       compte("UNZ", 10, "1", "2"), false},
      {"UNE qui annonce 2 messages pour 1", UNB + ung + m1 + "UNE+2+G1'UNZ+1+REF1'", 1, EDI_CODE_FIN,
       compte("UNE", 6, "2", "1")},
      {"UNE d'un autre groupe", UNB + ung + m1 + "UNE+1+G2'UNZ+1+REF1'", 1, EDI_CODE_FIN,
       reference("UNE", 6, "G2", "G1")},
      {"UNE sans reference", UNB + ung + m1 + "UNE+1'UNZ+1+REF1'", 1, 239},
      // The second interchange is counted on its own.
      {"second interchange faux", UNB + m1 + "UNZ+1+REF1'" + UNB + m2 + "UNZ+2+REF1'", 2, EDI_CODE_FIN,
       compte("UNZ", 10, "2", "1")},
      // Messages after the UNZ are outside any interchange (the parser
      // only counts them).
      {"UNZ au milieu du fichier", UNB + m1 + "UNZ+1+REF1'" + m2 + "UNZ+2+REF1'", 1, 102, "", false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto m = decoupe(c.in);
    ASSERT_GT(m.size(), static_cast<std::size_t>(c.bons));
    for (int i = 0; i < c.bons; ++i) EXPECT_EQ(m[i].code, 0) << m[i].texte;
    EXPECT_EQ(m[c.bons].rc, 0);
    EXPECT_EQ(m[c.bons].code, c.code) << m[c.bons].texte;
    if (!c.texte.empty()) EXPECT_EQ(m[c.bons].texte, c.texte);
    // The independent parser finds the interchange faulty as well.
    if (!c.npm) continue;
    write_file(dir_ / "in", c.in);
    std::string json;
    EXPECT_FALSE(editest::verifie_npm(chemin("in"), &json)) << json;
  }
  // Sound trailers, with and without groups, in two interchanges.
  auto m = decoupe(UNB + ung + m1 + m2 + "UNE+2+G1'UNZ+1+REF1'" + UNB + m1 + "UNZ+1+REF1'");
  ASSERT_EQ(m.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m[i].code, 0) << m[i].texte;
  EXPECT_EQ(m[3].rc, 1);
}

TEST_F(Edifact, SegmentTagsAreLettersAndDigitsOrTheSegmentIsRefused) {
  const std::string debut = std::string(UNB) + "UNH+1+INVOIC:D:96A:UN'", fin = "UNT+3+1'UNZ+1+REF1'";
  struct Cas {
    const char* nom;
    std::string segment;  // between UNH and UNT
    std::string lu;       // as split ("" refused, with this tag shown)
    std::string etiquette = {};
  } cas[] = {
      {"liberation dans l'etiquette", "FTX?+AAA+++ab:c'", "", "FTX?"},
      {"liberation avant l'etiquette", "?FTX+AAA+++ab:c'", "", "?"},
      {"separateur de composant", "FTX:AAA+++ab'", "", "FTX:"},
      {"minuscules", "ftx+AAA+++ab'", "", "f"},
      {"donnees hors segment", "x'FTX+AAA'", "", "x"},
      {"octet hors ASCII", "FT\xe9+AAA'", "", "FT<E9>"},
      // "UNTX" would be taken for a trailer where the first three count.
      {"etiquette de quatre caracteres", "UNTX+AAA'", "", "UNTX"},
      {"chiffres dans l'etiquette", "Z01+AAA'", "Z01+AAA'"},
      {"espaces entre les segments", "  FTX+AAA' ", "FTX+AAA'"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto m = decoupe(debut + c.segment + fin);
    if (!c.lu.empty()) {
      ASSERT_EQ(m.size(), 2u);
      EXPECT_EQ(m[0].code, 0) << m[0].texte;
      EXPECT_EQ(m[0].contenu, "UNH+1+INVOIC:D:96A:UN'\r\n" + c.lu + "\r\nUNT+3+1'\r\n");
      continue;
    }
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].rc, -1);
    EXPECT_TRUE(EDI_echec_donnees());
    EXPECT_EQ(m[0].code, EDI_CODE_ETIQUETTE);
    EXPECT_EQ(m[0].texte, texte_de(("Err_Trt_Etiquette"), {"3", c.etiquette}));
  }
  // The independent parser refuses the tag with a release character too.
  write_file(dir_ / "in", debut + "FTX?+AAA+++ab:c'" + fin);
  EXPECT_FALSE(editest::verifie_npm(chemin("in")));
  // A UTF-8 byte order mark before the first segment is no data.
  auto m = decoupe("\xef\xbb\xbf" + debut + "BGM+1'" + fin);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].code, 0) << m[0].texte;
  EXPECT_EQ(m[1].rc, 1);
  m = decoupe(debut + "BGM+1'\xef\xbb\xbf" + fin);
  EXPECT_EQ(m[0].code, EDI_CODE_ETIQUETTE);
}

TEST_F(Edifact, ReleaseCharactersBeforeEveryKindOfCharacter) {
  // Released: a letter, a space, a digit, the release itself, each
  // separator and the terminator; the segment after them must stay whole.
  struct Cas {
    const char* nom;
    std::string una, donnees;  // data in the file's characters
    std::string normalise;     // as written to the message file
    std::string valeur;        // as the npm parser reads it
  } cas[] = {
      {"lettre", "", "Why? Because", "Why Because", "Why Because"},
      {"chiffre", "", "a?1b", "a1b", "a1b"},
      {"release", "", "a??b", "a??b", "a?b"},
      {"composant", "", "a?:b", "a?:b", "a:b"},
      {"element", "", "a?+b", "a?+b", "a+b"},
      {"terminateur", "", "a?'b", "a?'b", "a'b"},
      {"en tete et en fin", "", "?Aa?'", "Aa?'", "Aa'"},
      {"tout", "", "?A??B?:C?+D?'E? F?9", "A??B?:C?+D?'E F9", "A?B:C+D'E F9"},
      {"UNA * ^ #", "UNA*^.# '", "#A#*b#^c##d?e:f+g#'h", "A*b^c#d??e?:f?+g?'h", "A*b^c#d?e:f+g'h"},
  };
  for (const auto& c : cas) {
    const std::string sep = c.una.empty() ? "+" : "^";
    const std::string comp = c.una.empty() ? ":" : "*";
    const std::string unb = "UNB" + sep + "UNOC" + comp + "3" + sep + "S" + sep + "R" + sep + "070101" + comp +
                            "1200" + sep + "REF1'";
    const std::string in = c.una + unb + "UNH" + sep + "1" + sep + "INVOIC" + comp + "D" + comp + "96A" + comp +
                           "UN'FTX" + sep + "AAI" + sep + sep + sep + c.donnees + "'DTM" + sep + "137" + comp +
                           "20070101" + comp + "102'UNT" + sep + "4" + sep + "1'UNZ" + sep + "1" + sep + "REF1'";
    auto m = decoupe(in);
    ASSERT_EQ(m.size(), 2u) << c.nom;
    EXPECT_EQ(m[0].code, 0) << c.nom << " : " << m[0].texte;
    EXPECT_EQ(m[0].contenu, "UNH+1+INVOIC:D:96A:UN'\r\nFTX+AAI+++" + c.normalise +
                                "'\r\nDTM+137:20070101:102'\r\nUNT+4+1'\r\n")
        << c.nom;
    EXPECT_EQ(m[1].rc, 1) << c.nom;
    std::string json;
    EXPECT_TRUE(editest::verifie_npm(chemin("msg1"), &json)) << c.nom << json;
    EXPECT_EQ(editest::noms_segments(json), "UNH FTX DTM UNT") << c.nom;
    std::string attendu;
    for (char x : c.valeur) attendu += x == '"' ? std::string("\\\"") : std::string(1, x);
    EXPECT_NE(json.find("\"" + attendu + "\""), std::string::npos) << c.nom << json;
  }
}

TEST_F(Edifact, ReleaseCharactersAtWindowEdges) {
  // Segments of every length around the window and the read-ahead blocks,
  // with released characters falling on every boundary.
  std::string in = UNB, msgs;
  std::vector<std::string> attendus;
  const int nombre = 400;
  for (int n = 1; n <= nombre; ++n) {
    std::string donnees;
    const int longueur = 2500 + n * 17;
    while (static_cast<int>(donnees.size()) < longueur) donnees += "ab?+c?'d??e?:f? g";
    const std::string ref = std::to_string(n);
    // A tag the npm parser has no length rules for: the data is long.
    in += "UNH+" + ref + "+INVOIC:D:96A:UN'ZZZ+AAI+++" + donnees + "'DTM+137:20070101:102'UNT+4+" + ref + "'";
    std::string normalise;
    for (std::size_t i = 0; i < donnees.size(); ++i) {
      if (donnees[i] == '?' && donnees[i + 1] == ' ') continue;
      normalise += donnees[i];
    }
    attendus.push_back("UNH+" + ref + "+INVOIC:D:96A:UN'\r\nZZZ+AAI+++" + normalise +
                       "'\r\nDTM+137:20070101:102'\r\nUNT+4+" + ref + "'\r\n");
  }
  // The longest segment the window holds, ending with a released terminator.
  const std::string plein = "FTX+" + std::string(EDI_TAILLE_FENETRE - 7, 'X') + "?''";
  ASSERT_EQ(plein.size(), static_cast<std::size_t>(EDI_TAILLE_FENETRE));
  in += "UNH+L+INVOIC:D:96A:UN'" + plein + "UNT+3+L'";
  in += "UNZ+" + std::to_string(nombre + 1) + "+REF1'";
  ASSERT_GT(in.size(), static_cast<std::size_t>(2 << 20));
  auto m = decoupe(in);
  ASSERT_EQ(m.size(), static_cast<std::size_t>(nombre + 2));
  for (int n = 0; n < nombre; ++n) {
    ASSERT_EQ(m[n].code, 0) << n << " : " << m[n].texte;
    ASSERT_EQ(m[n].contenu, attendus[n]) << n;
  }
  EXPECT_EQ(m[nombre].code, 0) << m[nombre].texte;
  EXPECT_EQ(m[nombre].contenu, "UNH+L+INVOIC:D:96A:UN'\r\n" + plein + "\r\nUNT+3+L'\r\n");
  EXPECT_EQ(m[nombre + 1].rc, 1);
  std::string json;
  EXPECT_TRUE(editest::verifie_npm(chemin("msg7"), &json)) << json;
  EXPECT_NE(json.find("ab+c'd?e:f g"), std::string::npos);
  // One byte more and the segment no longer fits.
  m = decoupe(std::string(UNB) + "UNH+L+INVOIC:D:96A:UN'FTX+X" + plein.substr(4) + "UNT+3+L'UNZ+1+REF1'");
  EXPECT_EQ(m[0].code, 502) << m[0].texte;
}

TEST_F(Edifact, CutOffInterchangesAndUnaOfOneInterchangeOnly) {
  const std::string msg = "UNH+1+INVOIC:D:96A:UN'BGM+380+1'UNT+3+1'";
  // End of file inside a message, or after a message but before UNZ.
  for (const std::string& in : {std::string(UNB) + msg + "UNH+2+INVOIC:D:96A:UN'BGM+380+2'UNT+3+",
                                std::string(UNB) + msg + "UNH+2+INVOIC:D:96A:UN'BGM+3",
                                std::string(UNB) + msg + msg}) {
    auto m = decoupe(in);
    ASSERT_GE(m.size(), 2u) << in;
    bool erreur = false;
    for (const auto& x : m) erreur = erreur || x.code != 0;
    EXPECT_TRUE(erreur) << in;
    EXPECT_EQ(m.back().rc, 1) << in;
    EXPECT_LE(m.size(), 4u) << in;
  }
  auto m = decoupe(std::string(UNB) + msg + msg);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[2].code, 503);
  EXPECT_EQ(m[2].texte, TexteLocal("Err_Trt_UNZ"));
  // A second interchange without UNA after one with its own characters.
  m = decoupe("UNA*^.# 'UNB^UNOA*1^S^R^070101*1200^REF1'UNH^1^INVOIC*D*96A*UN'BGM^3#^8'UNT^3^1'UNZ^1^REF1'\r\n" +
              std::string(UNB) + "UNH+2+INVOIC:D:96A:UN'BGM+380+a#b?+c'UNT+3+2'UNZ+1+REF1'");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].code, 0) << m[0].texte;
  EXPECT_EQ(m[0].contenu, "UNH+1+INVOIC:D:96A:UN'\r\nBGM+3^8'\r\nUNT+3+1'\r\n");
  EXPECT_EQ(m[1].code, 0) << m[1].texte;
  EXPECT_EQ(m[1].contenu, "UNH+2+INVOIC:D:96A:UN'\r\nBGM+380+a#b?+c'\r\nUNT+3+2'\r\n");
  EXPECT_EQ(m[1].ident.reference_message, "2");
  EXPECT_EQ(m[2].rc, 1);
}

TEST_F(Edifact, UnaWithoutReleaseCharacterOrWithOneCharacterInTwoRoles) {
  // UNAs written from the syntax rules: a space in the release position
  // means no release character; a character may hold one role only.
  struct Cas {
    const char* nom;
    std::string una;
    std::string donnees;    // FTX text in the file's characters
    std::string normalise;  // as written to the message file ("" refused)
  } cas[] = {
      {"sans liberation", "UNA:+.  '", "HELLO WORLD ? Q", "HELLO WORLD ?? Q"},
      {"sans liberation, forme courte", "UNA:+. '", "1 234.56?", "1 234.56??"},
      {"sans liberation, autres separateurs", "UNA*^,  '", "A B:C+D", "A B?:C?+D"},
      {"liberation = terminateur", "UNA::::::", "X", ""},
      {"liberation = terminateur (forme complete)", "UNA:+.' '", "X", ""},
      {"decimale = separateur d'element", "UNA:++? '", "X", ""},
      {"decimale = separateur de composant", "UNA:+:? '", "X", ""},
      {"composant = element", "UNA++.? '", "X", ""},
      {"element = terminateur", "UNA:'.? '", "X", ""},
      // The messages are handed over in the standard characters, and the
      // UNAs written for them keep the decimal mark.
      {"decimale = separateur standard", "UNA*^:? '", "X", ""},
      {"decimale = liberation standard", "UNA*^?! '", "X", ""},
      // The segment reader drops control characters: one declared in a
      // role would be read into other data.
      {"liberation = tabulation", "UNA:+.\t '", "A\t+B", ""},
      {"terminateur = fin de ligne", "UNA:+.? \n", "X", ""},
      {"separateurs du niveau B", "UNA\x1f\x1d.? \x1c", "X", ""},
  };
  for (const auto& c : cas) {
    const char comp = c.una[3], sep = c.una[4];
    auto seg = [&](std::initializer_list<std::string> elements) {
      std::string r;
      for (const auto& e : elements) r += (r.empty() ? "" : std::string(1, sep)) + e;
      return r + "'";
    };
    const std::string k(1, comp);
    const std::string in = c.una + seg({"UNB", "UNOC" + k + "3", "S", "R", "070101" + k + "1200", "REF1"}) +
                           seg({"UNH", "1", "INVOIC" + k + "D" + k + "96A" + k + "UN"}) +
                           seg({"FTX", "AAI", "", "", c.donnees}) + seg({"UNT", "3", "1"}) +
                           seg({"UNZ", "1", "REF1"});
    auto m = decoupe(in);
    if (c.normalise.empty()) {
      ASSERT_EQ(m.size(), 1u) << c.nom;
      EXPECT_EQ(m[0].rc, -1) << c.nom;
      EXPECT_TRUE(EDI_echec_donnees()) << c.nom;
      EXPECT_EQ(m[0].code, EDI_CODE_UNA) << c.nom;
      EXPECT_EQ(m[0].texte, TexteLocal("Err_Trt_UNA")) << c.nom;
      continue;
    }
    ASSERT_EQ(m.size(), 2u) << c.nom;
    EXPECT_EQ(m[0].code, 0) << c.nom << " : " << m[0].texte;
    EXPECT_EQ(m[0].contenu, "UNH+1+INVOIC:D:96A:UN'\r\nFTX+AAI+++" + c.normalise + "'\r\nUNT+3+1'\r\n") << c.nom;
    EXPECT_EQ(m[1].rc, 1) << c.nom;
    std::string json;
    EXPECT_TRUE(editest::verifie_npm(chemin("msg1"), &json)) << c.nom << json;
  }
  // The segment reader's callers get the refusal too, the characters unchanged.
  EXPECT_EQ(EDI_pose_una("UNA:+.? '"), 0);
  EXPECT_EQ(EDI_pose_una("UNA::::::"), EDI_CODE_UNA);
}

TEST_F(Edifact, SegmentLeftWithoutTerminatorAtTheEndIsNeverDropped) {
  // A segment cut by the end of the file outside an interchange: a second
  // interchange cut inside its UNB. A syntax 4 UNA, whose repetition
  // separator is taken for its terminator, leaves its terminator where a
  // tag should start: refused there.
  const std::string corps = std::string(UNB) + "UNH+1+INVOIC:D:96A:UN'FTX+AAI+++A B'UNT+3+1'UNZ+1+REF1'";
  struct Cas {
    const char* nom;
    std::string in;
    std::size_t bons;  // messages split before the error
    int rc = 0, code = 102;
  } cas[] = {
      {"UNA de syntaxe 4", "UNA:+.?*'" + corps, 0, -1, EDI_CODE_ETIQUETTE},
      {"second interchange coupe dans son UNB", corps + "UNB+UNOA:1+SENDER+RECIPIENT+070101:1200+REF2", 1},
      {"segment sans terminateur apres le UNZ", corps + "\r\nFTX+AAI", 1},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto m = decoupe(c.in);
    ASSERT_GT(m.size(), c.bons);
    for (std::size_t i = 0; i < c.bons; ++i) EXPECT_EQ(m[i].code, 0) << m[i].texte;
    EXPECT_EQ(m[c.bons].rc, c.rc);
    EXPECT_EQ(m[c.bons].code, c.code) << m[c.bons].texte;
  }
  // Line ends and control characters after the last UNZ are not segments.
  auto m = decoupe(corps + "\r\n\x1a");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].rc, 1);
}

TEST_F(Edifact, ValuesReleasedForWriting) {
  EXPECT_EQ(EDI_libere("R+F'X"), "R?+F?'X");
  EXPECT_EQ(EDI_libere("a?b:c"), "a??b?:c");
  EXPECT_EQ(EDI_libere("REF1"), "REF1");
}

TEST_F(Edifact, ServiceSegmentCutByTheWindowIsTheDataFault) {
  auto m = decoupe("UNB+UNOA:1+S+R+070101:1200+REF1+" + std::string(12000, '\n') +
                   "UNH+1+INVOIC:D:96A:UN'BGM+1'UNT+3+1'");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rc, -1);
  EXPECT_TRUE(EDI_echec_donnees());
  EXPECT_EQ(m[0].code, 315);
  EXPECT_NE(m[0].texte.find("UNB.S005.0022"), std::string::npos) << m[0].texte;
}

TEST_F(Edifact, UnbWithOnlyItsMandatoryElementsAndAFileWithoutUnh) {
  auto m = decoupe(std::string(UNB) + "UNZ+0+REF1'");
  ASSERT_EQ(m.size(), 1u) << m[0].code << m[0].texte << m[0].contenu;
  EXPECT_EQ(m[0].rc, 1);
  EXPECT_EQ(EDI_valeur("UNB.S002.0004"), "SENDER");  // kept after the pass
  EXPECT_EQ(EDI_valeur("UNB.S002.0007"), "");
  EXPECT_EQ(EDI_valeur("UNB.0035"), "");
  // Every unexpected segment goes to the one message file.
  m = decoupe("BGM+380+1'\r\nDTM+137:20070101:102'");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].rc, 1);
  EXPECT_EQ(m[0].code, 102);
  EXPECT_EQ(m[0].contenu, "BGM+380+1'\r\nDTM+137:20070101:102'\r\n");
}

TEST_F(Edifact, SegmentReaderHandsOverSegmentsWithoutLineEnds) {
  write_file(dir_ / "in", "UNA*^.? 'UNB^UNOA*1^S^R^070101*1200^REF1'\r\nUNH^1^INVOIC*D*96A*UN'");
  ASSERT_EQ(EDI_ouvre_lecture(chemin("in").c_str()), 0);
  EDI_pose_suffixe("");
  ASSERT_EQ(EDI_lit_segment(), 0);
  EXPECT_EQ(EDI_segment(), "UNA*^.? '");
  EDI_pose_una(EDI_segment());
  ASSERT_EQ(EDI_lit_segment(), 0);
  EXPECT_EQ(EDI_segment(), "UNB+UNOA:1+S+R+070101:1200+REF1'");
  std::string texte;
  int code = -1;
  EXPECT_EQ(EDI_analyse_segment(EDI_UNB, 'O', texte, code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(EDI_valeur("UNB.S003.0010"), "R");
  EXPECT_EQ(EDI_valeur("UNB.0035"), "");
  ASSERT_EQ(EDI_lit_segment(), 0);
  EXPECT_EQ(EDI_etiquette(), "UNH");
  EXPECT_EQ(EDI_lit_segment(), 1);
  EDI_ferme_lecture();
  // Control mode: every element read, the first error kept; the date is a
  // calendar date.
  write_file(dir_ / "in", "UNB+UNOA:1+S+R+071332:1200+REF1'");
  ASSERT_EQ(EDI_ouvre_lecture(chemin("in").c_str()), 0);
  EDI_pose_controle(1);
  ASSERT_EQ(EDI_lit_segment(), 0);
  EXPECT_EQ(EDI_analyse_segment(EDI_UNB, 'O', texte, code), 0);
  EXPECT_EQ(code, 39);
  EXPECT_EQ(texte, "date interchange erron\xe9" "e");
  EXPECT_EQ(EDI_valeur("UNB.0020"), "REF1");
  EDI_ferme_lecture();
}

// ------------------------------------------------------------ writer

EnteteInterchangeEdi entete() {
  EnteteInterchangeEdi e;
  e.emetteur = "SENDER";
  e.destinataire = "RECIPIENT";
  e.date = "070101";
  e.heure = "1200";
  e.reference = "REF1";
  return e;
}

EnteteMessageEdi defauts(const std::string& ref) {
  EnteteMessageEdi d;
  d.reference = ref;
  d.type = "INVOIC";
  d.version = "D";
  d.release = "96A";
  d.agence = "UN";
  return d;
}

TEST_F(Edifact, WritesAnInterchangeByteForByte) {
  auto m = messages({"BGM+380+1'", "UNH+9+ORDERS:D:01B:UN'\r\nBGM+220+x'DTM+137:20070101:102'UNT+9+9'junk'",
                     "UNH+1+INVOIC:D:96A:UN'UNT+2+1'", ""});
  const std::string out = chemin("out");
  ASSERT_EQ(EDI_ouvre_ecriture(out.c_str(), entete()), 0);
  int code = -1;
  std::string texte;
  EXPECT_EQ(EDI_ajoute_message(m[0].c_str(), defauts("M1"), code, texte), 0);
  EXPECT_EQ(EDI_ajoute_message(m[1].c_str(), defauts("M2"), code, texte), 0);
  EXPECT_EQ(EDI_ajoute_message(m[2].c_str(), defauts("M3"), code, texte), 1);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(EDI_ajoute_message(m[3].c_str(), defauts("M4"), code, texte), 1);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(EDI_nb_messages(), 2);
  EXPECT_EQ(EDI_ferme_ecriture(), 0);
  EXPECT_EQ(read_file(out),
            "UNB+UNOA:1+SENDER+RECIPIENT+070101:1200+REF1'\r\n"
            "UNH+M1+INVOIC:D:96A:UN'\r\nBGM+380+1'\r\nUNT+3+M1'\r\n"
            "UNH+9+ORDERS:D:01B:UN'\r\nBGM+220+X'\r\nDTM+137:20070101:102'\r\nUNT+4+9'\r\n"
            "UNZ+2+REF1'\r\n");
  std::string json;
  EXPECT_TRUE(editest::verifie_npm(out, &json)) << json;
  EXPECT_EQ(editest::noms_segments(json), "UNB UNH BGM UNT UNH BGM DTM UNT UNZ");
}

TEST_F(Edifact, WritesOtherSeparatorsGroupsAndSyntaxLevels) {
  struct Cas {
    const char* nom;
    std::string una, una_pres, syntaxe, groupe;
    std::string attendu;
  } cas[] = {
      {"UNA vide", "", "1", "UNOC", "",
       "UNA:+,? '\r\nUNB+UNOC:1+SENDER+RECIPIENT+070101:1200+REF1'\r\nUNH+M1+INVOIC:D:96A:UN'\r\n"
       "BGM+380+a?+b'\r\nUNT+3+M1'\r\nUNZ+1+REF1'\r\n"},
      {"UNA * ^ avec CR LF", "*^.? '\r\n", "1", "", "",
       "UNA*^.? '\r\nUNB^UNOA*1^SENDER^RECIPIENT^070101*1200^REF1'\r\nUNH^M1^INVOIC*D*96A*UN'\r\n"
       "BGM^380^A+B'\r\nUNT^3^M1'\r\nUNZ^1^REF1'\r\n"},
      {"UNA * ^ sans suffixe", "*^.? '", "1", "UNOB", "",
       "UNA*^.? 'UNB^UNOB*1^SENDER^RECIPIENT^070101*1200^REF1'UNH^M1^INVOIC*D*96A*UN'"
       "BGM^380^a+b'UNT^3^M1'UNZ^1^REF1'"},
      {"suffixe echappe, UNA non ecrit", "*^.?'\\n", "", "", "",
       "UNB^UNOA*1^SENDER^RECIPIENT^070101*1200^REF1'\nUNH^M1^INVOIC*D*96A*UN'\n"
       "BGM^380^A+B'\nUNT^3^M1'\nUNZ^1^REF1'\n"},
      {"groupe", "", "", "", "1",
       "UNB+UNOA:1+SENDER+RECIPIENT+070101:1200+REF1'\r\nUNG+INVOIC+APPS+APPR+070102:1300+G1+UN+D:96A'\r\n"
       "UNH+M1+INVOIC:D:96A:UN'\r\nBGM+380+A?+B'\r\nUNT+3+M1'\r\nUNE+1+G1'\r\nUNZ+1+REF1'\r\n"},
  };
  auto m = messages({"BGM+380+a?+b'"});
  for (const auto& c : cas) {
    EnteteInterchangeEdi e = entete();
    e.una = c.una;
    e.una_pres = c.una_pres;
    e.syntaxe = c.syntaxe;
    e.groupe_pres = c.groupe;
    e.g_type = "INVOIC";
    e.g_emetteur = "APPS";
    e.g_destinataire = "APPR";
    e.g_date = "070102";
    e.g_heure = "1300";
    e.g_reference = "G1";
    e.g_agence = "UN";
    e.g_version = "D";
    e.g_release = "96A";
    const std::string out = chemin("out");
    ASSERT_EQ(EDI_ouvre_ecriture(out.c_str(), e), 0) << c.nom;
    int code = -1;
    std::string texte;
    EXPECT_EQ(EDI_ajoute_message(m[0].c_str(), defauts("M1"), code, texte), 0) << c.nom << texte;
    EXPECT_EQ(EDI_ferme_ecriture(), 0);
    EXPECT_EQ(read_file(out), c.attendu) << c.nom;
    if (c.una_pres == "1" || c.una.empty()) {
      std::string json;
      EXPECT_TRUE(editest::verifie_npm(out, &json)) << c.nom << json;
    }
  }
}

TEST_F(Edifact, WriterKeepsReleasedCharactersUnderItsOwnSeparators) {
  auto m = messages({"UNH+9+INVOIC:D:96A:UN'FTX+AAI+++Why? Because?'s ?+1?:2?? ?*'DTM+137:20070101:102'UNT+4+9'"});
  for (const std::string una : {"", "*^.? '"}) {
    EnteteInterchangeEdi e = entete();
    e.una = una;
    e.una_pres = una.empty() ? "" : "1";
    e.syntaxe = "UNOB";  // the npm parser reads UNOC only in the standard characters
    const std::string out = chemin("out");
    ASSERT_EQ(EDI_ouvre_ecriture(out.c_str(), e), 0);
    int code = -1;
    std::string texte;
    ASSERT_EQ(EDI_ajoute_message(m[0].c_str(), defauts("M1"), code, texte), 0) << texte;
    ASSERT_EQ(EDI_ferme_ecriture(), 0);
    const std::string lu = read_file(out);
    if (una.empty())
      EXPECT_NE(lu.find("FTX+AAI+++Why Because?'s ?+1?:2?? *'\r\nDTM+137:20070101:102'\r\nUNT+4+9'"),
                std::string::npos) << lu;
    else
      EXPECT_NE(lu.find("FTX^AAI^^^Why Because?'s +1:2?? ?*'DTM^137*20070101*102'UNT^4^9'"),
                std::string::npos) << lu;
    std::string json;
    EXPECT_TRUE(editest::verifie_npm(out, &json)) << una << json;
    EXPECT_EQ(editest::noms_segments(json), "UNB UNH FTX DTM UNT UNZ") << una;
    EXPECT_NE(json.find("\"Why Because's +1:2? *\""), std::string::npos) << una << json;
  }
}

TEST_F(Edifact, WriterDropsTrailingEmptyValuesAndDefaultsTheDate) {
  TPS_horloge_fixe(hubtest::secondes_locales(2024, 7, 1, 14, 5, 0));
  EnteteInterchangeEdi e;
  e.emetteur = "S";
  e.qualifiant_emetteur = "";
  e.adresse_retour = "RET";
  e.destinataire = "R";
  e.reference = "X";
  e.test = "1";
  const std::string out = chemin("out");
  ASSERT_EQ(EDI_ouvre_ecriture(out.c_str(), e), 0);
  EXPECT_EQ(EDI_ferme_ecriture(), 0);
  EXPECT_EQ(read_file(out), "UNB+UNOA:1+S::RET+R+240701:1405+X++++++1'\r\nUNZ+0+X'\r\n");
}

TEST_F(Edifact, WriterRejectsBadMessageHeaders) {
  struct Cas {
    const char* nom;
    std::string contenu;
    EnteteMessageEdi d;
    int code;
  } cas[] = {
      {"type manquant", "BGM+1'", [] { auto d = defauts("M"); d.type.clear(); return d; }(), 439},
      {"reference manquante", "BGM+1'", [] { auto d = defauts(""); return d; }(), 439},
      {"propre UNH trop long", "UNH+1+INVOICES:D:96A:UN'BGM+1'", defauts("M"), 538},
      {"segment trop long", "BGM+" + std::string(10050, '1') + "'", defauts("M"), 300},
      {"etiquette avec liberation", "BGM+1'FTX?+AAA+++ab:c'", defauts("M"), 301},
  };
  for (const auto& c : cas) {
    auto m = messages({c.contenu, "BGM+2'"});
    const std::string out = chemin("out");
    ASSERT_EQ(EDI_ouvre_ecriture(out.c_str(), entete()), 0);
    int code = -1;
    std::string texte;
    EXPECT_EQ(EDI_ajoute_message(m[0].c_str(), c.d, code, texte), 1) << c.nom;
    EXPECT_EQ(code, c.code) << c.nom << " : " << texte;
    EXPECT_FALSE(texte.empty());
    // The interchange takes the next message.
    EXPECT_EQ(EDI_ajoute_message(m[1].c_str(), defauts("M2"), code, texte), 0) << c.nom;
    EXPECT_EQ(EDI_ferme_ecriture(), 0);
    EXPECT_TRUE(editest::verifie_npm(out)) << c.nom;
  }
}

TEST_F(Edifact, OnePassAtATime) {
  write_file(dir_ / "in", std::string(UNB));
  const std::string out = chemin("out");
  ASSERT_EQ(EDI_ouvre_ecriture(out.c_str(), entete()), 0);
  EXPECT_EQ(EDI_ouvre_ecriture(out.c_str(), entete()), -1);  // closes the open one
  ASSERT_EQ(EDI_ouvre_ecriture(out.c_str(), entete()), 0);
  EXPECT_EQ(EDI_ouvre_lecture(chemin("in").c_str()), -1);
  EXPECT_EQ(EDI_ouvre_lecture(chemin("in").c_str()), 0);
  EXPECT_EQ(EDI_ouvre_lecture(chemin("absent").c_str()), -1);
  EXPECT_EQ(EDI_ouvre_lecture(chemin("absent").c_str()), -1);
  EXPECT_EQ(EDI_ouvre_ecriture(chemin("absent/out").c_str(), entete()), -1);
}

TEST_F(Edifact, FailedTrailerWriteIsAFailure) {
  auto m = messages({"BGM+380+1'"});
  const std::string out = chemin("out");
  ASSERT_EQ(EDI_ouvre_ecriture(out.c_str(), entete()), 0);
  int code = -1;
  std::string texte;
  ASSERT_EQ(EDI_ajoute_message(m[0].c_str(), defauts("M1"), code, texte), 0);
  // The file may not grow any more: the UNZ cannot be written.
  const auto taille = static_cast<rlim_t>(hubtest::read_file(out).size());
  struct rlimit avant {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &avant), 0);
  auto ancien = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limite = avant;
  limite.rlim_cur = taille + 3;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limite), 0);
  const int r = EDI_ferme_ecriture();
  setrlimit(RLIMIT_FSIZE, &avant);
  signal(SIGXFSZ, ancien);
  EXPECT_EQ(r, -1);
}

}  // namespace


// The file reader: matching, tree and value files, result texts, the trace
// and damaged descriptions.
#include "lec.h"

#include <gtest/gtest.h>

#include <string>

#include "trad_env.h"

using tradtest::Atelier;
using tradtest::description;

namespace {

// Reads a big-endian field. The cast to uint8_t comes first because char may be signed, and a byte
// such as 0xFF would otherwise spread its sign over the higher bits. The caller must make sure
// that o + 3 lies inside the string.
uint32_t u32(const std::string& s, size_t o) {
  return (uint32_t(uint8_t(s[o])) << 24) | (uint32_t(uint8_t(s[o + 1])) << 16) | (uint32_t(uint8_t(s[o + 2])) << 8) |
         uint8_t(s[o + 3]);
}
uint16_t u16(const std::string& s, size_t o) { return static_cast<uint16_t>((uint8_t(s[o]) << 8) | uint8_t(s[o + 1])); }

// The tree as text, walked by its links: "S1(ENT,AB) G5[S2(LIG,1)]". Also
// checks that every previous link points back.
std::string plan(const std::string& arbre, const std::string& valeurs, uint32_t off = 0) {
  // A record has a 15-byte header: type letter, number at 1, first child at 3, previous at 7, next
  // at 11. 0xFFFFFFFF means no link, so each level starts by expecting that value as the previous
  // link of its first record.
  std::string r;
  uint32_t precedent = 0xFFFFFFFF;
  while (off != 0xFFFFFFFF && off < arbre.size()) {
    if (!r.empty()) r += ' ';
    EXPECT_EQ(precedent, u32(arbre, off + 7)) << "previous link at " << off;
    r += arbre[off];
    r += std::to_string(u16(arbre, off + 1));
    if (arbre[off] == 'G') {
      // A group's first child must directly follow its header, which lets the recursion start at
      // off + 15.
      EXPECT_EQ(off + 15, u32(arbre, off + 3));
      r += "[" + plan(arbre, valeurs, off + 15) + "]";
    } else {
      r += "(";
      uint32_t n = u32(arbre, off + 15);
      for (uint32_t i = 0; i < n; ++i) {
        // A segment adds a 4-byte count at 15, then from 19 one 6-byte entry per value: a 2-byte
        // length followed by a 4-byte offset into the value file.
        size_t e = off + 19 + 6 * i;
        if (i) r += ",";
        r += valeurs.substr(u32(arbre, e + 2), u16(arbre, e));
      }
      r += ")";
    }
    precedent = off;
    off = u32(arbre, off + 11);
  }
  return r;
}

// "%04d %-20.20s %-39.39s", written out by hand.
std::string res(const std::string& nombre, std::string lieu, std::string cause) {
  // Resizing both pads and cuts, as the precision in the format does, so a result is always nombre
  // plus 61 characters: 65 for a four-digit number.
  lieu.resize(20, ' ');
  cause.resize(39, ' ');
  return nombre + " " + lieu + " " + cause;
}

std::string plan(const Atelier& a) { return plan(hubtest::read_file(a.lec), hubtest::read_file(a.don)); }

const char* FACTURE = R"(
segment 1 O 1
  element 3 V 3 O U cte "ENT"
  element 2 F 2 O U
  element 3 V 1 O I cte "\n"
groupe 5 F 0
  segment 2 O 1
    element 3 V 3 O U cte "LIG"
    element 1 F 1 O U
    element 3 V 1 O I cte "\n"
fin
)";

TEST(TradLecteur, FichierVideSurSegmentObligatoire) {
  Atelier a;
  EXPECT_EQ(TRAD_FIN_FICHIER, a.lit(description(FACTURE), ""));
  // The first two digits are the reader's code, 11 here, and the position names the segment and
  // element being tried, both counted from 1.
  EXPECT_EQ(res("1100", "Seg:000001, Don:001", "Fin fichier inattendue"), a.resultat);
  EXPECT_EQ(0, a.consomme);
}

TEST(TradLecteur, ArbreEtValeurs) {
  Atelier a;
  ASSERT_EQ(0, a.lit(description(FACTURE), "ENTAB\nLIG1\nLIG2\n"));
  EXPECT_EQ(res("0000", "Lecture OK", "000003 segments conformes"), a.resultat);
  // 6 bytes for the header line and 5 for each LIG line: the line feeds count as consumed although
  // they are not stored.
  EXPECT_EQ(16, a.consomme);
  EXPECT_EQ("S1(ENT,AB) G5[S2(LIG,1)] G5[S2(LIG,2)]", plan(a));
  EXPECT_EQ("ENTABLIG1LIG2", hubtest::read_file(a.don));
  // A segment with two values takes 19 + 2 * 6 = 31 bytes and a group header 15, so the tree is 31
  // + 2 * 46 = 123 bytes, the size the trace test also expects.
  EXPECT_EQ(31u + 2 * (15 + 31), hubtest::read_file(a.lec).size());
}

TEST(TradLecteur, GroupeOptionnelAbsentNeLaissePasDeTrace) {
  Atelier a;
  const char* d = R"(
segment 1 O 1
  element 3 V 1 O U cte "A"
groupe 2 F 1
  segment 3 O 1
    element 3 V 1 O U cte "B"
    element 2 F 2 O U
fin
segment 4 O 1
  element 3 V 1 O U cte "C"
)";
  // Segment 3 is mandatory, but only inside a group that is itself optional: its failure on "C"
  // removes the group and reading goes on with segment 4.
  ASSERT_EQ(0, a.lit(description(d), "AC"));
  EXPECT_EQ("S1(A) S4(C)", plan(a));
  // Two segments of one value each, 2 * (19 + 6). A group header left behind by the failed attempt
  // would add to this size.
  EXPECT_EQ(50u, hubtest::read_file(a.lec).size());
  // A group that is present, for contrast.
  ASSERT_EQ(0, a.lit(description(d), "ABxyC"));
  EXPECT_EQ("S1(A) G2[S3(B,xy)] S4(C)", plan(a));
}

TEST(TradLecteur, RepetitionsAuMaximumPuisNoeudSuivant) {
  Atelier a;
  const char* d = R"(
segment 1 O 3
  element 3 V 1 O U cte "L"
  element 1 F 1 O U
segment 2 O 1
  element 3 V 1 O U cte "L"
  element 1 F 1 O U
)";
  // Both segments accept the same data, so only the maximum of 3 sends "L4" to segment 2.
  ASSERT_EQ(0, a.lit(description(d), "L1L2L3L4"));
  EXPECT_EQ("S1(L,1) S1(L,2) S1(L,3) S2(L,4)", plan(a));
  // A fifth occurrence is left unread: the reader stops where the
  // description ends and says how much it took.
  ASSERT_EQ(0, a.lit(description(d), "L1L2L3L4L5"));
  EXPECT_EQ(8, a.consomme);
}

// A file whose tree and values outgrow the reader's write buffers many
// times over, with an optional segment that keeps starting (its first value
// written) and failing, and released separators: every record and value must
// land where its links say.
TEST(TradLecteur, GrandFichierAuDelaDesTampons) {
  Atelier a;
  // In paire, the first string releases the second, which ends the value. When no remark follows,
  // optional segment 3 reads the start of the next line as its first value and then fails on "*",
  // so what it had written must be taken back before segment 2 reads that line again.
  const char* d = R"(
segment 1 O 1
  element 3 V 3 O U cte "ENT"
  element 3 V 1 O I cte "\n"
groupe 5 O 0
  segment 2 O 1
    element 2 V 600 O U paire "?" ";"
    element 1 V 8 O U paire "?" ";" paire "?" "\n"
    element 3 V 1 O I cte "\n"
  segment 3 F 1
    element 2 V 40 O U paire "?" ";"
    element 3 V 1 O U cte "*"
    element 3 V 1 O I cte "\n"
fin
segment 9 O 1
  element A V 0 O U
)";
  std::string data = "ENT\n", attendu = "S1(ENT)";
  for (int i = 0; i < 80000; ++i) {
    const std::string n = std::to_string(i);
    const std::string long_ = std::string(i % 97, 'x');
    // Every seventh name holds a released separator: for i = 7 the data has "no?;m7" and the
    // stored value is "no;m7", each followed by seven x. The changing tail of 0 to 96 characters
    // moves the records relative to any buffer boundary.
    const std::string nom = (i % 7 == 0 ? "no?;m" + n : "nom" + n) + long_;
    const std::string valeur = (i % 7 == 0 ? "no;m" + n : "nom" + n) + long_;
    data += nom + ";" + n + "\n";
    attendu += " G5[S2(" + valeur + "," + n + ")";
    if (i % 3 == 0) {
      data += "remarque " + n + ";*\n";
      attendu += " S3(remarque " + n + ",*)";
    }
    attendu += "]";
  }
  ASSERT_EQ(0, a.lit(description(d), data)) << a.resultat;
  ASSERT_GT(hubtest::read_file(a.lec).size(), 4u << 20);
  ASSERT_GT(hubtest::read_file(a.don).size(), 4u << 20);
  EXPECT_EQ(static_cast<int64_t>(data.size()), a.consomme);
  const std::string lu = plan(a);
  // The common prefix is counted by hand so that a mismatch prints 200 bytes around the first
  // difference and not both texts of several megabytes.
  size_t k = 0;
  while (k < lu.size() && k < attendu.size() && lu[k] == attendu[k]) ++k;
  EXPECT_EQ(attendu.size(), k) << "from byte " << k << ": " << lu.substr(k > 80 ? k - 80 : 0, 200) << "\nexpected "
                               << attendu.substr(k > 80 ? k - 80 : 0, 200);
}

TEST(TradLecteur, NiveauSansRienRendGroupeVide) {
  Atelier a;
  const char* d = R"(
groupe 1 F 1
  segment 2 F 1
    element 3 V 1 O U cte "X"
fin
segment 3 F 1
  element 3 V 1 O U cte "Y"
)";
  // The group's level matches nothing (50): the group is not there.
  ASSERT_EQ(0, a.lit(description(d), "Y"));
  EXPECT_EQ("S3(Y)", plan(a));
  // Nothing at all at the top level.
  EXPECT_EQ(TRAD_GROUPE_VIDE, a.lit(description(d), "Z"));
  EXPECT_EQ(res("5000", "Seg:000001, Don:001", "Groupe vide"), a.resultat);
}

TEST(TradLecteur, DonneesNonConformes) {
  Atelier a;
  EXPECT_EQ(TRAD_CTE_VALEUR, a.lit(description(FACTURE), "XNTAB\n"));
  EXPECT_EQ(res("3400", "Seg:000001, Don:001", "Valeur de donnee incorrecte (Const)"), a.resultat);
  // Second element mandatory and of the wrong class, after one good segment.
  const char* d = R"(
segment 1 O 0
  element 3 V 1 O U cte "L"
  element 1 F 2 O U
segment 3 O 1
  element 3 V 1 O U cte "M"
  element 1 F 2 O U
segment 2 O 1
  element A V 0 O U
)";
  // "M" ends the repeats of segment 1 without an error, as one occurrence is enough. Segment 3
  // then matches its constant, and "AB" fails as a number in element 2. The segment number is the
  // one segment already read plus one.
  EXPECT_EQ(TRAD_FIXE_TYPE, a.lit(description(d), "L12MAB"));
  EXPECT_EQ(res("3100", "Seg:000002, Don:002", "Type de donnee incorrect (LongFix)"), a.resultat);
  // The end of the file was expected.
  EXPECT_EQ(TRAD_FIN_MANQUANTE, a.lit(description(d), "L12L34M56X"));
  EXPECT_EQ(res("4000", "Seg:000004, Don:001", "Fin de fichier manquante"), a.resultat);
  EXPECT_EQ(TRAD_FIN_MANQUANTE, a.lit(description(d), "L12M34?"));
  EXPECT_EQ(res("4000", "Seg:000003, Don:001", "Fin de fichier manquante"), a.resultat);
  EXPECT_EQ(0, a.lit(description(d), "L12L34M56"));
}

TEST(TradLecteur, NumerotationContinueDepuisLaFinPrecedente) {
  Atelier a;
  const char* d = R"(
segment 1 O 1
  element 3 V 1 O U cte "L"
  element 1 F 1 O U
)";
  hubtest::write_file(a.sto, description(d));
  hubtest::write_file(a.donnees, "L1L2XX");
  // Repeated calls on the same files, because the reader remembers between calls where the last
  // reading ended and how many segments it had counted.
  auto lit = [&](int64_t debut) {
    return lec_fichier(a.donnees.c_str(), debut, a.sto.c_str(), a.lec.c_str(), a.don.c_str(), nullptr, &a.consomme,
                       &a.resultat);
  };
  ASSERT_EQ(0, lit(0));
  // Offset 2 is where the previous call stopped, so numbering continues, though the success text
  // counts this call's segment only. The next call, at 4, therefore fails at segment 3. The order
  // of these calls matters.
  ASSERT_EQ(0, lit(2));
  EXPECT_EQ(res("0000", "Lecture OK", "000001 segments conformes"), a.resultat);
  EXPECT_EQ(TRAD_CTE_VALEUR, lit(4));
  EXPECT_EQ(res("3400", "Seg:000003, Don:001", "Valeur de donnee incorrecte (Const)"), a.resultat);
  // Any other offset starts the numbering again.
  ASSERT_EQ(0, lit(2));
  EXPECT_EQ(TRAD_CTE_VALEUR, lit(4));
  EXPECT_EQ(res("3400", "Seg:000002, Don:001", "Valeur de donnee incorrecte (Const)"), a.resultat);
}

TEST(TradLecteur, FichiersAbsentsEtXml) {
  Atelier a;
  int64_t c = 0;
  std::string r;
  // Result texts show the bare file name without its folder, which keeps them independent of the
  // temporary path.
  EXPECT_EQ(TRAD_OUV_ENTREE, lec_fichier((a.dir / "absent.dat").string().c_str(), 0, a.sto.c_str(), a.lec.c_str(),
                                          a.don.c_str(), nullptr, &c, &r));
  EXPECT_EQ(res("7040", "Err ouv absent.dat", "Erreur fichier"), r);
  hubtest::write_file(a.donnees, "pas du XML");
  EXPECT_EQ(TRAD_OUV_DESCRIPTION,
            lec_fichier(a.donnees.c_str(), 0, a.sto.c_str(), a.lec.c_str(), a.don.c_str(), nullptr, &c, &r));
  EXPECT_EQ(res("7140", "Err ouv format.sto", "Erreur fichier"), r);
  // The description is still absent at this point, yet the tree file is the one reported: it is
  // opened first.
  EXPECT_EQ(TRAD_OUV_INDEX, lec_fichier(a.donnees.c_str(), 0, a.sto.c_str(), (a.dir / "x/y.lec").string().c_str(),
                                         a.don.c_str(), nullptr, &c, &r));
  // Without a description, an XML document is copied to both files.
  const std::string xml = "<?xml version=\"1.0\"?><facture no=\"1\"><ligne/></facture>";
  hubtest::write_file(a.donnees, xml);
  ASSERT_EQ(0, lec_fichier(a.donnees.c_str(), 0, a.sto.c_str(), a.lec.c_str(), a.don.c_str(), nullptr, &c, &r));
  // This text does not follow the 65-character layout of the other results, and its two trailing
  // blanks are part of it.
  EXPECT_EQ("Lecture fichier XML OK  ", r);
  EXPECT_EQ(xml, hubtest::read_file(a.lec));
  EXPECT_EQ(xml, hubtest::read_file(a.don));
}

TEST(TradLecteur, Trace) {
  Atelier a;
  ASSERT_EQ(0, a.lit(description(FACTURE), "ENTAB\nLIG1\nLIG2\n", true));
  // The group has no maximum, so a third occurrence is tried at the end of the data. It is traced
  // as not found with code 11, element 1, while the reading as a whole ends with code 0. Nested
  // segments are indented by three blanks, and a line feed shows as \x0a.
  const std::string attendu =
      "\r\n\r\n---------- Segment 1, occ 1, (segments lus : 0) [ENT] ----------\r\n[ENT][AB][\\x0a]"
      "\r\n\r\n++++++++++ Groupe 5, occ 1 (segments lus : 1) ++++++++++"
      "\r\n\r\n   ---------- Segment 2, occ 1, (segments lus : 1) [LIG] ----------\r\n   [LIG][1][\\x0a]"
      "\r\n\r\n++++++++++ Fin Groupe 5, occ 1"
      "\r\n\r\n++++++++++ Groupe 5, occ 2 (segments lus : 2) ++++++++++"
      "\r\n\r\n   ---------- Segment 2, occ 1, (segments lus : 2) [LIG] ----------\r\n   [LIG][2][\\x0a]"
      "\r\n\r\n++++++++++ Fin Groupe 5, occ 2"
      "\r\n\r\n++++++++++ Groupe 5, occ 3 (segments lus : 3) ++++++++++"
      "\r\n\r\n   ---------- Segment 2, occ 1, (segments lus : 3) [LIG] ----------\r\n   []11\r\n   err..->[]"
      "\r\n   ########## Segment 2, occ 1 NON TROUVE (11,1)"
      "\r\n\r\n########## Groupe 5, occ 3 NON TROUVE (11,1)"
      "\r\n\r\n** Resultat **\r\n"
      "\r\nLg ficdat : 16"
      "\r\nLg ficlec : 123"
      "\r\nLg ficdon : 13"
      "\r\nErr lec   : 0 (Pas d'erreur)"
      "\r\nErr sys   : 0 (Pas d'erreur)"
      "\r\nNb seg lu : 3"
      "\r\nInd Dern Donnee Err : 1"
      "\r\n\r\n  Liste des codes"
      "\r\n00 : Pas d'erreur"
      "\r\n01 : Erreur memoire";
  const std::string trace = hubtest::read_file(a.trace);
  EXPECT_EQ(attendu, trace.substr(0, attendu.size()));
  // Each line of the list starts with its line break and the last has none after it, so 45 breaks
  // mean 45 lines after the title.
  EXPECT_EQ(45u, hubtest::compte(trace.substr(trace.find("Liste des codes")), "\r\n"));
  EXPECT_NE(std::string::npos, trace.find("\r\n04 : Positiont fichier impossible\r\n"));
  const std::string fin = "\r\n90 : Erreur systeme\r\n65535 : Erreur de traduction";
  EXPECT_EQ(fin, trace.substr(trace.size() - fin.size()));

  // A failed reading names the segment that was not found.
  ASSERT_EQ(TRAD_CTE_VALEUR, a.lit(description(FACTURE), "ENXAB\nLIG1\n", true));
  const std::string t2 = hubtest::read_file(a.trace);
  // The dump starts at the beginning of the refused value, "ENXAB", and not at the third byte
  // where it differs from "ENT".
  EXPECT_NE(std::string::npos, t2.find("[ENT] ----------\r\n[]34\r\nerr..->[ENXAB\\x0aLIG1]"
                                       "\r\n########## Segment 1, occ 1 NON TROUVE (34,1)")) << t2;
  EXPECT_NE(std::string::npos, t2.find("\r\nErr lec   : 34 (Valeur de donnee incorrecte (Const))\r\n"));
  EXPECT_NE(std::string::npos, t2.find("\r\nSegment non trouve: ENT\r\n"));
}

TEST(TradLecteur, Capture) {
  Atelier a;
  // The last letter of an element picks its capture slot: E goes to captures[0], D to captures[1]
  // and 1 to captures[4].
  const char* d = R"(
segment 1 O 0
  element 3 V 3 O U cte "MSG"
  element 2 F 4 O E
  element 2 F 4 O D
  element 2 V 60 F 1 paire "" ";"
  element 3 V 1 O I cte "\n"
)";
  hubtest::write_file(a.sto, description(d));
  hubtest::write_file(a.donnees, "MSGEMETDEST" + std::string(55, 'v') + ";\nMSGEME2DES2;\n");
  std::array<std::string, 9> captures;
  std::string message, code;
  EXPECT_EQ(0, lec_fichier_capture(a.donnees.c_str(), 0, a.sto.c_str(), a.lec.c_str(), a.don.c_str(), &a.consomme,
                                   captures, message, code));
  EXPECT_EQ("000002 segments conformes", message);
  EXPECT_EQ("", code);
  EXPECT_EQ("EME2", captures[0]);
  EXPECT_EQ("DES2", captures[1]);
  EXPECT_EQ("", captures[4]);  // the last occurrence wins, even empty
  // In capture mode the segments are recorded without any value entry. The value file also differs
  // from a normal reading: it keeps the line feeds marked I, while the ";" separators are still
  // dropped.
  EXPECT_EQ("S1() S1()", plan(a));
  EXPECT_EQ("MSGEMETDEST" + std::string(55, 'v') + "\nMSGEME2DES2\n", hubtest::read_file(a.don));

  hubtest::write_file(a.donnees, "MSGEMETDESTx\nXSG");
  lec_fichier_capture(a.donnees.c_str(), 0, a.sto.c_str(), a.lec.c_str(), a.don.c_str(), &a.consomme, captures,
                      message, code);
  // No ";" follows the "x", so the optional fourth element is passed over and the fifth, the
  // constant line feed, meets "x". On failure, message joins place and cause without padding and
  // code gets the four digits; on success code is empty.
  EXPECT_EQ("Seg:000001, Don:005 Valeur de donnee incorrecte (Const)", message);
  EXPECT_EQ("3400", code);
  lec_fichier_capture(a.donnees.c_str(), 0, (a.dir / "absent.sto").string().c_str(), a.lec.c_str(), a.don.c_str(),
                      &a.consomme, captures, message, code);
  EXPECT_EQ("Impossible d'ouvrir la description absent.sto Erreur fichier", message);
  EXPECT_EQ("7140", code);
}

// Damaged descriptions end with the reader's codes, never a crash.
TEST(TradLecteur, DescriptionsAbimees) {
  const std::string bonne = description(FACTURE);
  struct Cas {
    const char* nom;
    std::string desc;
    int code;
  };
  // Takes its string by value, so bonne stays intact for the other cases, and writes big-endian,
  // matching u32.
  auto patch32 = [](std::string s, size_t off, uint32_t v) {
    s[off] = char(v >> 24);
    s[off + 1] = char(v >> 16);
    s[off + 2] = char(v >> 8);
    s[off + 3] = char(v);
    return s;
  };
  // Group 1 sits at offset 0 with its child link at 3. Setting that link to 0 makes the group its
  // own child, so the reader descends until its nesting limit stops it.
  std::string cyclique = description("groupe 1 O 1\n segment 2 F 1\n  element 3 V 1 O U cte \"Q\"\nfin\n");
  // Segment 1 is optional and "Q" does not match the data, so the reader follows the next link at
  // once. In a description that link is at 7, not 11 as in the tree; set to 0 it leads back to
  // segment 1.
  std::string boucle = description("segment 1 F 1\n element 3 V 1 O U cte \"Q\"\nsegment 2 O 1\n element 3 V 1 O U cte \"Z\"\n");
  std::string longueur = bonne;
  longueur[14 + 3] = char(0x02);  // first element length 0x0203 > 601
  longueur[14 + 4] = char(0x03);
  Cas cas[] = {
      {"vide", "", TRAD_SYSTEME},
      {"tronquee", bonne.substr(0, 10), TRAD_SYSTEME},
      {"liste sans fin", bonne.substr(0, 20), TRAD_SYSTEME},
      {"suivant hors fichier", patch32(bonne, 7, 0x00FFFFFF), TRAD_SYSTEME},
      {"fils hors fichier", patch32(bonne, u32(bonne, 7) + 3, 0x7FFFFFF0), TRAD_SYSTEME},
      {"longueur d'element", longueur, TRAD_SYSTEME},
      {"groupe sans fils", description("groupe 1 O 1\nfin\n"), TRAD_STRUCTURE},
      {"groupe qui se contient", patch32(cyclique, 3, 0), TRAD_NIVEAUX},
      {"chaine qui boucle", patch32(boucle, 7, 0), TRAD_STRUCTURE},
  };
  for (const Cas& c : cas) {
    // A new work folder for each case, so no file from the previous one can affect the result.
    Atelier a;
    EXPECT_EQ(c.code, a.lit(c.desc, "ENTAB\nLIG1\n", true)) << c.nom;
    if (c.code == TRAD_SYSTEME)
      EXPECT_EQ(res("9040", "Erreur systeme", "Erreur fichier"), a.resultat) << c.nom;
  }
  Atelier a;
  // The code alone does not say which rule was broken; the trace names it, a group with neither a
  // segment nor a lower level.
  a.lit(description("groupe 1 O 1\nfin\n"), "x", true);
  EXPECT_NE(std::string::npos,
            hubtest::read_file(a.trace).find("\r\n########## ERR lec_groupe: ni E_Segment, ni E_NivSuiv"));
}

}  // namespace

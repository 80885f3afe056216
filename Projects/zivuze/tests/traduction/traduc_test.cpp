// The rule interpreter: navigation, variables, assignments, tests, splits,
// error reports and the codes of bad rule files.
#include "traduc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "trad_env.h"

using tradtest::Atelier;
using tradtest::description;
using tradtest::regles;

namespace {

std::string res(const std::string& nombre, std::string lieu, std::string cause) {
  lieu.resize(20, ' ');
  cause.resize(39, ' ');
  return nombre + " " + lieu + " " + cause;
}

const char* DESC = R"(
segment 1 O 1
  element 3 V 3 O U cte "ENT"
  element 2 V 60 O U paire "" ";"
  element 2 V 60 F U paire "" ";"
  element 3 V 1 O I cte "\n"
groupe 2 F 0
  segment 3 O 1
    element 3 V 3 O U cte "LIG"
    element 2 V 60 O U paire "" ";"
    element 3 V 1 O I cte "\n"
fin
)";
const std::string DATA = "ENTABC;9;\nLIGx;\nLIGy;\n";

struct Cas {
  const char* nom;
  std::string source;
  int code;
  std::string sortie;
};

void joue(const Cas& c) {
  Atelier a;
  ASSERT_EQ(0, a.lit(description(DESC), DATA)) << a.resultat;
  std::string b, e;
  ASSERT_TRUE(trad_asm::assemble_regles(c.source, b, e)) << c.nom << ": " << e;
  traduit_limite_instructions(100000);
  EXPECT_EQ(c.code, a.traduit(b)) << c.nom << " " << a.rapport;
  traduit_limite_instructions(0);
  EXPECT_EQ(c.sortie, a.sortie_texte()) << c.nom;
}

TEST(TradInterprete, Instructions) {
  const Cas cas[] = {
      {"fichier vide", "", 0, ""},
      {"navigation et elements",
       "suivant 1 @non\n ecrit_elem 1 -\n ecrit_elem 2 -\n"
       "suivant 2 @non\n descend\n suivant 3 @non\n ecrit_elem 1 -\n monte\n"
       "suivant 2 @non\n descend\n suivant 3 @non\n ecrit_elem 1 -\n monte\n"
       "suivant 2 @fin\n ecrit_lit \"trop\" -\n"
       "fin:\n precedent 1 @non\n ecrit_elem 0 -\n va @sortie\n"
       "non:\n ecrit_lit \"NON\" -\n sortie:\n",
       0, "ABC9xyENT"},
      {"suivant sans cet id: le curseur reste", "suivant 1 @x\n suivant 9 @nf\n x:\n nf:\n ecrit_elem 1 -\n", 0,
       "ABC"},
      {"precedent depuis le debut d'un niveau saute", "precedent 1 @p\n ecrit_lit \"non\" -\n p:\n", 0, ""},
      {"9 n'est pas plus grand que 10",
       "declare 1 3\n affecte_lit 1 = \"9\" -\n test_var_lit 1 > \"10\" - @faux\n ecrit_lit \"vrai\" -\n va @f\n"
       "faux:\n ecrit_lit \"faux\" -\n f:\n",
       0, "faux"},
      {"comparaisons",
       "declare 1 3\n affecte_lit 1 = \"AB\" -\n"
       "test_var_lit 1 = \"AB\" - @x1\n ecrit_lit \"1\" -\n x1:\n"
       "test_var_lit 1 != \"AB\" - @x2\n ecrit_lit \"2\" -\n x2:\n"
       "test_var_lit 1 >= \"AA\" - @x3\n ecrit_lit \"3\" -\n x3:\n"
       "test_var_lit 1 <= \"AA\" - @x4\n ecrit_lit \"4\" -\n x4:\n"
       "test_var_lit 1 < \"B\" - @x5\n ecrit_lit \"5\" -\n x5:\n"
       "test_var_lit 1 = \" AB\" fmt \" \" \"\" - \"\" 0 @x6\n ecrit_lit \"6\" -\n x6:\n"
       "suivant 1 @x7\n test_elem 2 = \"9\" - @x7\n ecrit_lit \"7\" -\n x7:\n"
       "test_var_elem 1 = 1 - @x8\n ecrit_lit \"8\" -\n x8:\n"
       "declare 2 3\n affecte_elem 2 = 1 -\n test_var_var 2 = 1 - @x9\n ecrit_lit \"9\" -\n x9:\n",
       0, "1367"},
      {"retrait d'un texte a la fin",
       "declare 1 3\n affecte_lit 1 = \"XYZABC\" -\n affecte_lit 1 - \"ABC\" -\n ecrit_var 1 -\n"
       "affecte_lit 1 - \"ABD\" -\n ecrit_lit \"/\" -\n ecrit_var 1 -\n",
       0, "XYZ/XYZ"},
      {"entier de 11 caracteres", "declare 1 1\n affecte_lit 1 = \"12345678901\" -\n", TRAD_PARAMETRE, ""},
      {"calcul entier",
       "declare 1 1\n affecte_lit 1 = \" -12\" -\n affecte_lit 1 + \"5\" -\n affecte_lit 1 x \"3\" -\n"
       "affecte_lit 1 / \"2\" -\n ecrit_var 1 -\n",
       0, "-10"},
      {"division entiere par zero", "declare 1 1\n affecte_lit 1 / \"0\" -\n", TRAD_EXECUTION, ""},
      {"division d'un nombre par zero", "declare 1 9\n affecte_lit 1 / \"0\" -\n", TRAD_EXECUTION, ""},
      {"nombre et image",
       "declare 1 9\n affecte_lit 1 = \"1 234,5\" -\n ecrit_var 1 -\n image 1 \"# ##0.000\"\n ecrit_lit \"|\" -\n"
       "ecrit_var 1 -\n declare 2 1\n affecte_var 2 = 1 -\n ecrit_lit \"|\" -\n ecrit_var 2 -\n",
       0, "1234,50|1 234.500|1"},  // an integer takes the leading digits
      {"nombre mal ecrit", "declare 1 9\n affecte_lit 1 = \"12A\" -\n", TRAD_CTE_VALEUR, ""},
      {"image d'une variable texte", "declare 1 3\n image 1 \"0.00\"\n", TRAD_PARAMETRE, ""},
      {"texte multiplie", "declare 1 3\n affecte_lit 1 x \"2\" -\n", TRAD_NON_IMPLEMENTE, ""},
      {"texte trop long",
       "declare 1 3\n affecte_lit 1 = \"" + std::string(400, 'a') + "\" -\n affecte_lit 1 + \"" +
           std::string(201, 'b') + "\" -\n",
       TRAD_PARAMETRE, ""},
      {"variable non declaree", "affecte_lit 1 = \"a\" -\n", TRAD_PARAMETRE, ""},
      {"variable hors limites", "affecte_lit 1000 = \"a\" -\n", TRAD_PARAMETRE, ""},
      {"predefinie hors limites", "ecrit_var 30012 -\n", TRAD_PARAMETRE, ""},
      {"declaration hors limites", "declare 30000 3\n", TRAD_PARAMETRE, ""},
      {"ecriture d'une variable non declaree", "ecrit_var 5 -\n", TRAD_NON_IMPLEMENTE, ""},
      {"element sans segment courant", "ecrit_elem 0 -\n", TRAD_PARAMETRE, ""},
      {"element au-dela du segment", "suivant 1 @x\n x:\n ecrit_elem 3 -\n", TRAD_PARAMETRE, ""},
      {"monter depuis le haut", "monte\n", TRAD_PARAMETRE, ""},
      {"descendre dans un segment", "suivant 1 @x\n x:\n descend\n", TRAD_PARAMETRE, ""},
      {"instruction inconnue", "ecrit_lit \"a\" -\n octets 00 99\n", TRAD_NON_IMPLEMENTE, "a"},
      {"instruction 40", "octets 00 40\n", TRAD_NON_IMPLEMENTE, ""},
      {"mode XML sur un arbre qui n'est pas du XML", "octets 00 90\n", TRAD_XML, ""},
      {"operande tronque", "octets 00 22 00 05 41 42\n", TRAD_LECTURE, ""},
      {"texte de plus de 600", "octets 00 22 02 59\n", TRAD_TROP_GRAND, ""},
      {"saut hors du fichier", "octets 00 15 00 01 00 00\n", TRAD_POSITION, ""},
      {"comparaison inconnue", "declare 1 3\n octets 00 45 00 01 3D 3D 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
       TRAD_PARAMETRE, ""},
      {"operateur inconnu", "declare 1 3\n octets 00 33 00 01 25 00 00 00 00 00 00 00 00 00 00\n", TRAD_PARAMETRE, ""},
      {"saut vers la fin exacte", "va @f\n ecrit_lit \"non\" -\n f:\n", 0, ""},
      {"coupure sous la position",
       "declare 1 3\n declare 2 3\n declare 3 3\n affecte_lit 3 = \"" + std::string(20, 'c') +
           "\" -\n coupe_var 1 2 3 35 @j\n ecrit_var 1 -\n ecrit_lit \"|\" -\n ecrit_var 2 -\n va @f\n"
           "j:\n ecrit_lit \"J\" -\n f:\n",
       0, std::string(20, 'c') + "|"},
      {"coupure a la position",
       "declare 1 3\n declare 2 3\n declare 3 3\n affecte_lit 2 = \"vieux\" -\n affecte_lit 3 = \"" +
           std::string(35, 'c') + "\" -\n coupe_var 1 2 3 35 @j\n ecrit_lit \"N\" -\n j:\n ecrit_var 1 -\n"
           "ecrit_lit \"|\" -\n ecrit_var 2 -\n",
       0, std::string(35, 'c') + "|"},
      {"coupure au-dela",
       "declare 1 3\n declare 2 3\n declare 3 3\n affecte_lit 3 = \"" + std::string(35, 'a') +
           std::string(15, 'b') + "\" -\n coupe_var 1 2 3 35 @j\n ecrit_lit \"N\" -\n j:\n ecrit_var 1 -\n"
           "ecrit_lit \"|\" -\n ecrit_var 2 -\n",
       0, std::string(35, 'a') + "|" + std::string(15, 'b')},
      {"coupure d'un element",
       "declare 1 3\n declare 2 3\n affecte_lit 1 = \"A\" -\n suivant 1 @x\n x:\n coupe_elem 1 2 1 2 @j\n j:\n"
       "ecrit_var 1 -\n ecrit_lit \"|\" -\n ecrit_var 2 -\n",
       0, "AA|BC"},
      {"coupure d'un entier", "declare 1 3\n declare 2 3\n declare 3 1\n coupe_var 1 2 3 5 @j\n j:\n",
       TRAD_PARAMETRE, ""},
      {"segments comptes",
       "declare 7 1\n syntaxe 7 \"?:+'\"\n ecrit_lit \"A+B++'\" -\n ecrit_lit \"C:D::'E+\" -\n syntaxe aucun \"\"\n"
       "ecrit_lit \"/\" -\n ecrit_var 7 -\n",
       0, "A+B'C:D'/2"},
      {"syntaxe sur une predefinie", "syntaxe 30000 \"?:+'\"\n", TRAD_PARAMETRE, ""},
      {"segment trop grand",
       "syntaxe aucun \"?:+'\"\n" + [] {
             std::string r;
             for (int i = 0; i < 17; ++i) r += "ecrit_lit \"" + std::string(600, 'x') + "\" -\n";
             return r;
           }(),
       TRAD_DESC_SEGMENT, ""},
  };
  for (const Cas& c : cas) joue(c);
}

TEST(TradInterprete, DescenteLimiteeA19Niveaux) {
  std::string d;
  for (int i = 1; i <= 20; ++i) d += "groupe " + std::to_string(i) + " O 1\n";
  d += "segment 99 O 1\n element 3 V 1 O U cte \"X\"\n";
  for (int i = 1; i <= 20; ++i) d += "fin\n";
  Atelier a;
  ASSERT_EQ(0, a.lit(description(d), "X")) << a.resultat;
  std::string r;
  for (int i = 1; i <= 19; ++i) r += "suivant " + std::to_string(i) + " @non\n descend\n";
  // 19 levels down: the group of level 19 is there, one more descent is refused.
  r += "suivant 20 @non\n ecrit_lit \"19\" -\n descend\n non:\n";
  EXPECT_EQ(TRAD_PARAMETRE, a.traduit(regles(r)));
  EXPECT_EQ("19", a.sortie_texte());
  EXPECT_EQ(res("0005", "Tra arbre.lec", "Erreur parametrage"), a.rapport);
}

TEST(TradInterprete, RapportsEtVariablesPredefinies) {
  Atelier a;
  ASSERT_EQ(0, a.lit(description(DESC), DATA));
  pose_variable_texte(0, "EMETTEUR\0\0\0", 50);
  pose_variable_texte(2, "OBJET", 64);
  const char* r =
      "ecrit_var 30000 -\n ecrit_lit \"/\" -\n ecrit_var 30001 -\n ecrit_lit \"/\" -\n ecrit_var 30011 -\n"
      "affecte_lit 30009 = \"0042\" -\n affecte_var 30010 = 30002 -\n"
      "erreur_lit 42 \"Facture sans lignes\"\n";
  ASSERT_EQ(0, a.traduit(regles(r)));
  EXPECT_EQ("EMETTEUR//" + a.sortie, a.sortie_texte());
  EXPECT_EQ(res("0042", "Tra arbre.lec", "Facture sans lignes"), a.rapport);
  EXPECT_STREQ("0042", valeur_variable(9));
  EXPECT_STREQ("OBJET", valeur_variable(10));
  EXPECT_STREQ(a.sortie.c_str(), valeur_variable(11));
  EXPECT_STREQ("", valeur_variable(12));
  // The marks are spent: the next run starts with empty values.
  ASSERT_EQ(0, a.traduit(regles("ecrit_var 30000 -\n declare 1 1\n affecte_lit 1 = \"7\" -\n erreur_var 8 1\n")));
  EXPECT_EQ("", a.sortie_texte());
  EXPECT_EQ(res("0008", "Tra arbre.lec", "7"), a.rapport);
  // The same under the names of the signature activity.
  EXPECT_STREQ("", valeur_traduction(0));
  EXPECT_STREQ("Erreur d'execution", texte_erreur_traduction(19));
  EXPECT_STREQ("Erreur de traduction", texte_erreur_traduction(8));
}

TEST(TradInterprete, FichiersDeSortie) {
  Atelier a;
  ASSERT_EQ(0, a.lit(description(DESC), DATA));
  const std::string autre = (a.dir / "autre.txt").string();
  hubtest::write_file(autre, "debut;");
  const std::string r = "declare 1 3\n affecte_lit 1 = \"" + autre +
                        "\" -\n ajoute 1\n ecrit_lit \"suite\" -\n ouvre 1\n ecrit_lit \"neuf\" -\n"
                        "ajoute 1\n ecrit_lit \"+plus\" -\n";
  ASSERT_EQ(0, a.traduit(regles(r)));
  EXPECT_EQ("neuf+plus", hubtest::read_file(autre));
  EXPECT_EQ("", a.sortie_texte());
  // A name that climbs out of its directory (it may come from partner data).
  for (const char* nom : {"../evade.txt", "a/../../evade.txt", "..\\\\evade.txt", ".."}) {
    hubtest::write_file(a.tro, regles(std::string("declare 1 3\n affecte_lit 1 = \"") + a.dir.str() + "/" + nom +
                                      "\" -\n ouvre 1\n"));
    EXPECT_EQ(TRAD_OUVERTURE, traduit_sans_table(a.tro.c_str(), a.lec.c_str(), a.don.c_str(), "", nullptr)) << nom;
  }
  EXPECT_FALSE(std::filesystem::exists(a.dir.path().parent_path() / "evade.txt"));
  hubtest::write_file(a.tro, regles("declare 1 3\n affecte_lit 1 = \"" + a.dir.str() + "/a..b\" -\n ouvre 1\n"));
  EXPECT_EQ(0, traduit_sans_table(a.tro.c_str(), a.lec.c_str(), a.don.c_str(), "", nullptr));
  // Rule, tree and value files that cannot be opened; an output that cannot be made.
  std::string rapport;
  EXPECT_EQ(TRAD_OUVERTURE, traduit_sans_table((a.dir / "absent.tro").string().c_str(), a.lec.c_str(),
                                                a.don.c_str(), a.sortie.c_str(), &rapport));
  EXPECT_EQ(res("0012", "Tra arbre.lec", "Ouverture fichier impossible"), rapport);
  EXPECT_EQ(TRAD_OUVERTURE, traduit_sans_table(a.tro.c_str(), (a.dir / "absent.lec").string().c_str(), a.don.c_str(),
                                                a.sortie.c_str(), &rapport));
  EXPECT_EQ(TRAD_OUVERTURE, traduit_sans_table(a.tro.c_str(), a.lec.c_str(), a.don.c_str(),
                                                (a.dir / "x/y/z").string().c_str(), &rapport));
  // No tree at all: navigation finds nothing.
  hubtest::write_file(a.tro, regles("suivant 1 @f\n ecrit_lit \"non\" -\n f:\n ecrit_lit \"vide\" -\n"));
  EXPECT_EQ(0, traduit_sans_table(a.tro.c_str(), nullptr, nullptr, a.sortie.c_str(), nullptr));
  EXPECT_EQ("vide", a.sortie_texte());
  // Writing with no output file.
  hubtest::write_file(a.tro, regles("ecrit_lit \"x\" -\n"));
  EXPECT_EQ(TRAD_ECRITURE, traduit_sans_table(a.tro.c_str(), nullptr, nullptr, "", nullptr));
}

// A tree whose links loop or point outside ends with a code.
TEST(TradInterprete, ArbreAbime) {
  Atelier a;
  ASSERT_EQ(0, a.lit(description(DESC), DATA));
  std::string arbre = hubtest::read_file(a.lec);
  std::string boucle = arbre;
  // The first record's next link points to itself.
  boucle[11] = boucle[12] = boucle[13] = boucle[14] = 0;
  hubtest::write_file(a.lec, boucle);
  EXPECT_EQ(TRAD_LECTURE, a.traduit(regles("suivant 77 @f\n f:\n")));
  std::string coupe = arbre.substr(0, 20);
  hubtest::write_file(a.lec, coupe);
  EXPECT_EQ(TRAD_LECTURE, a.traduit(regles("suivant 1 @f\n f:\n ecrit_elem 1 -\n")));
  std::string loin = arbre;
  loin[19 + 6 + 2] = char(0x7F);  // value offset of element 1 far away
  hubtest::write_file(a.lec, loin);
  EXPECT_EQ(TRAD_LECTURE, a.traduit(regles("suivant 1 @f\n f:\n ecrit_elem 1 -\n")));
}

}  // namespace

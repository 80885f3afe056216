// x400obj against independent ASN.1 tools: dumpasn1 and openssl read what
// we encode, pyasn1 types written from X.411, X.413, X.420 and X.880 decode it
// and re-encode it (DER, and BER with indefinite lengths) for our decoder,
// and make result values of their own for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

const std::string X400OBJ = (hubtest::bin_dir() / "x400obj").string();
const std::string FIXTURES = (hubtest::source_dir() / "FrameWork/SharedSources/x400/tests/fixtures").string();
const std::string PAIR =
    "/usr/bin/python3 " + (hubtest::source_dir() / "FrameWork/SharedSources/x400/tests/x400_asn1.py").string();

// File references of the printed notation replaced by what the files hold.
std::string sans_fichiers(std::string t, const std::string& dossier) {
  for (size_t a; (a = t.find("=<")) != std::string::npos;) {
    size_t b = t.find('>', a);
    std::string nom = t.substr(a + 2, b - a - 2);
    if (!nom.empty() && nom[0] != '/') nom = dossier + "/" + nom;
    t = t.substr(0, a) + "=[" + hubtest::read_file(nom) + "]" + t.substr(b + 1);
  }
  return t;
}

std::string decode(const hubtest::TempDir& d, const std::string& classe, const std::string& ber) {
  std::string out;
  EXPECT_EQ(hubtest::run("cd " + d.str() + " && " + X400OBJ + " decode " + classe + " " + ber, &out), 0)
      << classe << " " << ber;
  return sans_fichiers(out, d.str());
}

struct Argument {
  std::string fixture, classe;
  std::vector<std::string> dans_pyasn1;  // texts pyasn1 must show
};

TEST(X400Interop, ArgumentsReadByIndependentDecoders) {
  hubtest::TempDir d("x400io");
  for (const Argument& a : std::vector<Argument>{
           {"bind", "MSBindArg", {"Dupont", "ATLAS", "secret", "Compta", "Paie"}},
           {"list", "ListArg", {"=10", "=300", "=50", "2.6.4.3.8", "2.6.4.3.18"}},
           {"fetch", "FetchArg", {"=300", "2.6.4.3.1"}},
           {"delete", "DeleteArg", {"sequence-numbers", "7   300"}},
           {"submit", "SubmArg", {"Facture 42", "Bonjour", "Martin", "=22", "REF1"}},
           {"invoke", "ROInvoke", {"invokeId=1", "opcode=4"}},
           {"result", "ROResult", {"invokeId=1", "opcode=4"}},
           {"regms", "RegMSArg",
            {"auto-action-type=2.6.4.5.0", "registration-identifier=2", "auto-action-type=2.6.4.5.1",
             "2.6.4.3.1  2.6.4.3.18", "ia5-string=ancien", "ia5-string=nouveau"}},
       }) {
    std::string ber = (d / (a.fixture + ".ber")).string();
    std::string imprime;
    ASSERT_EQ(hubtest::run("cd " + d.str() + " && " + X400OBJ + " encode " + FIXTURES + "/" + a.fixture + ".txt " + ber,
                           &imprime),
              0)
        << a.fixture;
    imprime = sans_fichiers(imprime, d.str());
    // dumpasn1: no error but DER's own rules (booleans TRUE as FF).
    std::string dump;
    hubtest::run("dumpasn1 -e " + ber + " 2>&1", &dump);
    for (size_t p = 0; (p = dump.find("Error:", p)) != std::string::npos; ++p)
      EXPECT_NE(dump.find("non-DER encoding", p), std::string::npos) << a.fixture << "\n" << dump;
    EXPECT_NE(dump.find("0 warnings"), std::string::npos) << a.fixture << "\n" << dump;
    std::string ossl;
    EXPECT_EQ(hubtest::run("openssl asn1parse -inform DER -i -in " + ber, &ossl), 0) << a.fixture;
    EXPECT_EQ(ossl.find("Error"), std::string::npos) << ossl;
    std::string py;
    ASSERT_EQ(hubtest::run(PAIR + " check " + a.classe + " " + ber + " 2>&1", &py), 0) << a.fixture << "\n" << py;
    for (const std::string& t : a.dans_pyasn1) EXPECT_NE(py.find(t), std::string::npos) << a.fixture << ": " << t << "\n" << py;
    // pyasn1's DER and the same value with indefinite lengths read back alike.
    EXPECT_EQ(decode(d, a.classe, ber), imprime) << a.fixture;
    EXPECT_EQ(decode(d, a.classe, ber + ".der"), imprime) << a.fixture << " DER";
    // An ANY travels as it stands: the indefinite form changes its octets.
    auto sans_opaques = [](const std::string& t) {
      std::string r;
      for (size_t p = 0, q; p < t.size(); p = q + 1) {
        q = t.find('\n', p);
        if (q == std::string::npos) q = t.size();
        std::string l = t.substr(p, q - p);
        if (l.find("Value=") == std::string::npos) r += l + "\n";
      }
      return r;
    };
    EXPECT_EQ(sans_opaques(decode(d, a.classe, ber + ".ind")), sans_opaques(imprime)) << a.fixture << " indefinite";
  }
}

struct Resultat {
  std::string classe;
  std::vector<std::string> lignes;
};

TEST(X400Interop, ResultsMadeByPyasn1) {
  hubtest::TempDir d("x400io");
  for (const Resultat& r : std::vector<Resultat>{
           {"ListRes", {"Next=42", "SeqNum=7", "SeqNum=8", "Type=56040308", "Value=56010A00"}},
           {"FetchRes", {"SeqNum=300", "List=1\r\nList=300\r\nList=-129", "Next=9"}},
           {"MSBindRes", {"Ia5=store", "AvailAttrTypes=56040308\r\nAvailAttrTypes=56040312", "AlertInd=1"}},
           {"SubmRes", {"CountryPrint=FR", "AdmdPrint=ATLAS", "PrmdPrint=HUB", "LocalId=ID-0042",
                        "Time=261214220000Z", "CntId=REF1"}},
           {"AlertArg", {"AlertId=3\r\n", "SeqNum=12\r\n"}},
           {"Cnt", {"UserRelativeId=M1", "Surname=Martin", "NotifReqs=0,2,7", "ReplyReq=1", "Subject=Facture",
                    "Repertoire=5", "Data=[" + [] {
                      std::string s;
                      for (int i = 0; i < 40; ++i) s += "Bonjour ";
                      return s;
                    }() + "]"}},
       }) {
    std::string ber = (d / (r.classe + ".ber")).string();
    std::string err;
    ASSERT_EQ(hubtest::run(PAIR + " make " + r.classe + " " + ber + " 2>&1", &err), 0) << err;
    std::string a = decode(d, r.classe, ber);
    for (const std::string& l : r.lignes) EXPECT_NE(a.find(l), std::string::npos) << r.classe << ": " << l << "\n" << a;
    EXPECT_EQ(decode(d, r.classe, ber + ".ind"), a) << r.classe << " indefinite";
    if (r.classe == "ListRes") continue;  // its attribute values print decoded, not as they travel
    // What we print, read back and encoded, is the same value for pyasn1.
    std::string notation;
    ASSERT_EQ(hubtest::run("cd " + d.str() + " && " + X400OBJ + " decode " + r.classe + " " + ber, &notation), 0);
    hubtest::write_file(d / "notation.txt", notation);
    std::string nous = (d / (r.classe + ".nous")).string();
    ASSERT_EQ(hubtest::run("cd " + d.str() + " && " + X400OBJ + " encode notation.txt " + nous + " > /dev/null"), 0)
        << r.classe;
    ASSERT_EQ(hubtest::run(PAIR + " check " + r.classe + " " + ber + " > /dev/null 2>&1"), 0) << r.classe;
    ASSERT_EQ(hubtest::run(PAIR + " check " + r.classe + " " + nous + " > /dev/null 2>&1"), 0) << r.classe;
    EXPECT_EQ(hubtest::read_file(nous + ".der"), hubtest::read_file(ber + ".der")) << r.classe;
  }
}

// Every string that pyasn1 cuts into segments (constructed form, X.690
// 8.7.3 and 8.23.6; segments of 1 and of 3 octets, definite and indefinite
// lengths) reads as the same value as in the primitive form: a submission
// and a fetched entry whose content OCTET STRING is in segments, O/R names
// whose organisational units are, a bit string cut after its first octet,
// texts and times.
TEST(X400Interop, StringsInSegmentsReadAsInThePrimitiveForm) {
  hubtest::TempDir d("x400io");
  struct Cas {
    std::string echantillon, classe;
    std::vector<std::string> lignes;
  };
  const std::vector<std::string> ipm = {"OrgUnits=Comptabilite\r\n", "OrgUnits=Paie\r\n", "NotifReqs=0,2,7,8,9\r\n",
                                        "Subject=Facture\r\n", "Data=[Bonjour Bonjour "};
  for (const Cas& c : std::vector<Cas>{
           {"SubmArg", "SubmArg", ipm},
           {"FetchResCnt", "FetchRes", ipm},
           {"CntEtendu", "Cnt", ipm},
           {"SubmRes", "SubmRes", {"LocalId=ID-0042\r\n", "Time=261214220000Z\r\n", "CntId=REF1\r\n"}},
           {"MSBindRes", "MSBindRes", {"Ia5=store\r\n"}},
       }) {
    SCOPED_TRACE(c.echantillon);
    const std::string simple = (d / (c.echantillon + ".ber")).string();
    ASSERT_EQ(hubtest::run(PAIR + " make " + c.echantillon + " " + simple + " 2>&1"), 0);
    const std::string attendu = decode(d, c.classe, simple);
    for (const std::string& l : c.lignes) EXPECT_NE(attendu.find(l), std::string::npos) << l << "\n" << attendu;
    for (const char* morceau : {"1", "3"}) {
      SCOPED_TRACE(morceau);
      const std::string coupe = (d / (c.echantillon + "-" + morceau + ".ber")).string();
      ASSERT_EQ(hubtest::run(PAIR + " make " + c.echantillon + " " + coupe + " " + morceau + " 2>&1"), 0);
      ASSERT_NE(hubtest::read_file(coupe), hubtest::read_file(simple));
      std::string ossl;
      EXPECT_EQ(hubtest::run("openssl asn1parse -inform DER -in " + coupe + ".ind", &ossl), 0) << ossl;
      EXPECT_EQ(decode(d, c.classe, coupe), attendu);
      EXPECT_EQ(decode(d, c.classe, coupe + ".ind"), attendu) << "indefinite lengths";
    }
  }
}

// A BIT STRING holds at least the octet that counts its unused bits
// (X.690 8.6.2). pyasn1's bit strings (a notification request, an
// attribute value, one in segments) are read; the same values with their
// bit strings emptied, which pyasn1 refuses as well, are refused.
TEST(X400Interop, BitStringWithoutItsLeadingOctetRefused) {
  hubtest::TempDir d("x400io");
  struct Cas {
    std::string echantillon, etiquette, morceau, classe, ligne;
  };
  for (const Cas& c : std::vector<Cas>{
           {"Recip", "81", "", "Recip", "NotifReqs=0,2\r\n"},
           {"RecipSansBits", "81", "", "Recip", "NotifReqs=\r\n"},
           {"Bits", "03", "", "AttrBitString", "Value=06A1C0\r\n"},
           {"BitsVide", "03", "", "AttrBitString", "Value=00\r\n"},
           {"Bits", "03", "1", "AttrBitString", "Value=06A1C0\r\n"},
       }) {
    SCOPED_TRACE(c.echantillon + " " + c.morceau);
    const std::string bon = (d / "bon.ber").string(), vide = (d / "vide.ber").string();
    ASSERT_EQ(hubtest::run(PAIR + " make " + c.echantillon + " " + bon + " " + c.morceau + " 2>&1"), 0);
    EXPECT_NE(decode(d, c.classe, bon).find(c.ligne), std::string::npos) << decode(d, c.classe, bon);
    std::string py;
    ASSERT_EQ(hubtest::run(PAIR + " vide " + c.echantillon + " " + c.etiquette + " " + vide + " " + c.morceau + " 2>&1",
                           &py),
              0)
        << py;
    std::string out;
    EXPECT_NE(hubtest::run("cd " + d.str() + " && " + X400OBJ + " decode " + c.classe + " " + vide + " 2>&1", &out), 0)
        << out;
  }
}

// Encodings X.690 forbids, made by pyasn1: the octets of an OBJECT
// IDENTIFIER in the constructed form (which pyasn1 refuses too), and an
// attribute value under a tag written with two identifier octets, whose
// second, read as a length, would take the next value into it (pyasn1
// reads two values). Both refused.
TEST(X400Interop, FormesInterditesRefusees) {
  hubtest::TempDir d("x400io");
  struct Cas {
    std::string echantillon, classe, pyasn1;  // what pyasn1 makes of it
  };
  for (const Cas& c : std::vector<Cas>{{"OidConstruit", "AttrObjectId", ""},
                                       {"ValeursEtiquetteHaute", "ListRes", "0x041b4242"}}) {
    SCOPED_TRACE(c.echantillon);
    const std::string ber = (d / (c.echantillon + ".ber")).string();
    ASSERT_EQ(hubtest::run(PAIR + " make " + c.echantillon + " " + ber + " 2>&1"), 0);
    std::string py;
    if (!c.pyasn1.empty()) {
      ASSERT_EQ(hubtest::run(PAIR + " check " + c.classe + " " + ber + " 2>&1", &py), 0) << py;
      EXPECT_NE(py.find(c.pyasn1), std::string::npos) << py;
    }
    std::string out;
    EXPECT_NE(hubtest::run("cd " + d.str() + " && " + X400OBJ + " decode " + c.classe + " " + ber + " 2>&1", &out), 0)
        << out;
  }
}

TEST(X400Interop, RegionWrittenAndReadByTwoProcesses) {
  hubtest::TempDir d("x400io");
  std::string region = (d / "region").string();
  ASSERT_EQ(hubtest::run("cd " + d.str() + " && " + X400OBJ + " save " + FIXTURES + "/submit.txt " + region), 0);
  std::string lu;
  ASSERT_EQ(hubtest::run("cd " + d.str() + " && " + X400OBJ + " load " + region, &lu), 0);
  std::string encode;
  ASSERT_EQ(hubtest::run("cd " + d.str() + " && " + X400OBJ + " encode " + FIXTURES + "/submit.txt " + d.str() + "/x.ber",
                         &encode),
            0);
  EXPECT_EQ(sans_fichiers(lu, d.str()), sans_fichiers(encode, d.str()));
  EXPECT_NE(hubtest::run(X400OBJ + " load " + d.str() + "/x.ber 2>/dev/null"), 0) << "BER is no region";
}

}  // namespace

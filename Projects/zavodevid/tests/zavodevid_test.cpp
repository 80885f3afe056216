// PeSIT server end to end: the zavodevid program, its settings row in the
// private MariaDB, called by a PeSIT E caller written from the standard
// (client_pesit.py) over TCP and TLS, by openssl s_client, and its codec's
// vectors.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "codec.h"
#include "compression.h"
#include "moteur_env.h"
#include "zqet5.h"
#include "serveur_https.h"

namespace fs = std::filesystem;

namespace {

bool port_ouvert(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

std::string hex(const std::string& s) {
  static const char* c = "0123456789abcdef";
  std::string r;
  for (unsigned char x : s) {
    r += c[x >> 4];
    r += c[x & 15];
  }
  return r;
}
std::string hex_texte(const std::string& s) { return hex(s); }

// ---------------------------------------------------------------- codec

TEST(CodecPesit, VecteursDeControle) {
  const unsigned char neuf[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(code_crc16(neuf, 9), 0x31C3);
  const unsigned char trois[] = {1, 2, 3};
  unsigned char c[2];
  code_somme(trois, 3, c);
  EXPECT_EQ(c[0], 0xEF);
  EXPECT_EQ(c[1], 0x0A);
  const unsigned char avec[] = {1, 2, 3, 0xEF, 0x0A};
  EXPECT_TRUE(controle_juste(avec, 5, PESIT_CONTROLE_SOMME));
  EXPECT_FALSE(controle_juste(avec, 5, PESIT_CONTROLE_CRC16));
}

TEST(CodecPesit, Diagnostics) {
  EXPECT_EQ(hex(valeur_diagnostic(204)), "0200cc");
  EXPECT_EQ(hex(valeur_diagnostic(308)), "030134");
  EXPECT_EQ(hex(valeur_diagnostic(1318)), "03013e");
  EXPECT_EQ(hex(valeur_diagnostic(0)), "000000");
}

TEST(CodecPesit, PiBornesEtGroupes) {
  auto fpdu = [](uint16_t code, const std::string& corps) {
    std::string d(6, '\0');
    d[0] = static_cast<char>((6 + corps.size()) >> 8);
    d[1] = static_cast<char>((6 + corps.size()) & 0xFF);
    d[2] = static_cast<char>(code >> 8);
    d[3] = static_cast<char>(code & 0xFF);
    return d + corps;
  };
  std::vector<ParametrePI> pis;
  // PIs inside PGI 30 and 40 read as if they stood flat.
  const std::string create = fpdu(PESIT_CREATE, std::string("\x0b\x01\x00", 3) +
                                                    std::string("\x1e\x05\x0c\x03" "ABC", 7) +
                                                    std::string("\x28\x04\x20\x02\x00\x50", 6));
  ASSERT_EQ(parse_pi(reinterpret_cast<const unsigned char*>(create.data()), create.size(), PESIT_CREATE, pis), 0);
  ASSERT_NE(cherche(pis, 12), nullptr);
  EXPECT_EQ(texte_pi(*cherche(pis, 12)), "ABC");
  EXPECT_EQ(valeur_pi(*cherche(pis, 32)), 80u);
  // A 15-character file name, a PI above 99, a PI longer than its maximum.
  for (const std::string& corps : {std::string("\x0c\x0f") + std::string(15, 'N'), std::string("\x64\x01\x00", 3),
                                   std::string("\x06\x02\x02\x02", 4)}) {
    const std::string f = fpdu(PESIT_CREATE, corps);
    EXPECT_EQ(parse_pi(reinterpret_cast<const unsigned char*>(f.data()), f.size(), PESIT_CREATE, pis), 1318) << hex(corps);
  }
  // A PI 91 of 999 bytes comes whole; one of 1000 is refused.
  for (int n : {999, 1000}) {
    const std::string corps = std::string("\x5b\xff", 2) + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF) +
                              std::string(static_cast<std::size_t>(n), 'm');
    const std::string f = fpdu(PESIT_MSGMM, corps);
    std::string pi91;
    const int rc = parse_pi(reinterpret_cast<const unsigned char*>(f.data()), f.size(), PESIT_MSGMM, pis, &pi91);
    EXPECT_EQ(rc, n == 999 ? 0 : 1318);
    if (rc == 0) EXPECT_EQ(pi91.size(), 999u);
  }
  // Encoder: 254 bytes on a 1-byte length, 255 on 255 then 2 bytes.
  for (std::size_t n : {254u, 255u}) {
    std::vector<ParametrePI> l{pesit_pi_texte(99, std::string(n, 'x'))};
    const std::string t = encode_reponse(l, PESIT_RELCONF, 1, 4, 0, false);
    if (n == 254) EXPECT_EQ(hex(t.substr(6, 2)), "63fe");
    else EXPECT_EQ(hex(t.substr(6, 4)), "63ff00ff");
  }
}

std::string octets(std::initializer_list<int> l) {
  std::string r;
  for (int x : l) r += static_cast<char>(x);
  return r;
}
std::string compresse_texte(const std::string& d, int type) {
  std::string out;
  EXPECT_TRUE(compresse(reinterpret_cast<const unsigned char*>(d.data()), d.size(), type, out));
  return out;
}
int decompresse_texte(const std::string& d, int type, std::size_t lg, std::string& precedent, std::string& out) {
  out.clear();
  return decompresse(reinterpret_cast<const unsigned char*>(d.data()), d.size(), type, lg, precedent, out);
}

TEST(CompressionPesit, Vecteurs) {
  EXPECT_EQ(hex(compresse_texte("AAAAB", 1)), "84410142");
  EXPECT_EQ(hex(compresse_texte(std::string(100, 'Z'), 1)), "bf5aa55a");
  std::string precedent = "ABCDE", out;
  EXPECT_EQ(decompresse_texte(octets({0xC3}), 2, 5, precedent, out), DECOMP_OK);
  EXPECT_EQ(out, "ABC");
  precedent.clear();
  EXPECT_EQ(decompresse_texte(octets({0x05}), 15, 80, precedent, out), DECOMP_OK);
  EXPECT_EQ(out, std::string(5, '\x40'));
  EXPECT_EQ(decompresse_texte(octets({0xC5}), 1, 80, precedent, out), DECOMP_CODE);
  EXPECT_EQ(decompresse_texte(octets({0x05, 1, 2, 3}), 1, 80, precedent, out), DECOMP_TRONQUE);
  // Packed bytes of type 15: 0x12 is "1" "2", 0xAB blank and "A"; 0x9E
  // and 0xD3 stand for one character each.
  EXPECT_EQ(decompresse_texte(octets({0x84, 0x12, 0xAB, 0x9E, 0xD3}), 15, 80, precedent, out), DECOMP_OK);
  EXPECT_EQ(hex(out), "f1f240c1857f");
  // Never past the record length: 63 bytes asked of a 32-byte record.
  EXPECT_EQ(decompresse_texte(octets({0xBF, 'x'}), 1, 32, precedent, out), DECOMP_TROP_LONG);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(decompresse_texte(octets({0x00, 0xFF}), 15, 100, precedent, out), DECOMP_TROP_LONG);
  // Whatever we compress reads back, each type, runs and literals mixed.
  std::mt19937 g(7);
  for (int type : {1, 2, 3, 15})
    for (int essai = 0; essai < 50; ++essai) {
      std::string d;
      const std::size_t n = g() % 300;
      while (d.size() < n) d.append(1 + g() % 70, static_cast<char>(g() % 4 == 0 ? g() & 0xFF : 'A' + g() % 3));
      d.resize(n);
      std::string p;
      ASSERT_EQ(decompresse_texte(compresse_texte(d, type), type, 300, p, out), DECOMP_OK) << type;
      ASSERT_EQ(out, d) << type;
    }
}

// ---------------------------------------------------------------- end to end

constexpr const char* PHRASE_CLE = "phrase-serveur";

struct Resultat {
  std::string sortie;
  bool a(const std::string& m) const { return contient(sortie, m); }
};

class ServeurPesit : public ::testing::Test {
 protected:
  static moteurtest::EnvMoteur* env;
  static pid_t pid_tcp, pid_tls;
  static int port_tcp, port_tls;

  static std::string q(const std::string& s) { return env->q(s); }

  // Starts the program named nom (a link to zavodevid) on its settings row;
  // waits for its port or its end. pid, or -1 when it ended.
  static pid_t lance(const std::string& nom, int port, int* code = nullptr) {
    const fs::path lien = env->dir() / nom;
    if (!fs::exists(lien)) fs::create_symlink(hubtest::bin_dir() / "zavodevid", lien);
    hubtest::write_file(env->dir() / (nom + ".cnf"), env->general());
    const pid_t p = fork();
    if (p == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (freopen((env->dir() / (nom + ".out")).c_str(), "w", stdout) == nullptr) _exit(126);
      execl(lien.c_str(), lien.c_str(), "-c", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 2400; ++i) {
      int st = 0;
      if (waitpid(p, &st, WNOHANG) == p) {
        if (code) *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return -1;
      }
      if (port > 0 && port_ouvert(port)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return p;
  }
  // SIGTERM, then the time it took to end (ms), -1 when it had to be killed.
  static long arrete(pid_t& p) {
    if (p <= 0) return -1;
    const auto t0 = std::chrono::steady_clock::now();
    kill(p, SIGTERM);
    int st = 0;
    for (int i = 0; i < 400 && waitpid(p, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (waitpid(p, &st, WNOHANG) == 0) {
      kill(p, SIGKILL);
      waitpid(p, &st, 0);
      ms = -1;
    }
    p = -1;
    return ms;
  }

  static void SetUpTestSuite() {
    env = new moteurtest::EnvMoteur();
    const auto& c = hubtest::certificats_https();
    const fs::path banque = env->dir() / "acme" / "certificat";
    fs::create_directories(banque);
    fs::copy_file(c.serveur(), banque / "SRV.cer");
    fs::copy_file(c.ac(), banque / "AC.cer");
    hubtest::run("openssl pkey -in '" + c.cle_serveur().string() + "' -aes256 -passout pass:" + PHRASE_CLE +
                 " -out '" + (banque / "SRV-CLE.key").string() + "'");
    env->processus("zavodevid");
    env->processus("zavodevid-tls");
    port_tcp = hubtest::free_port();
    port_tls = hubtest::free_port();
    // Client 1, the server's partner 7, callers 8 (in group 9) and 10; a
    // caller of another client with the same identifier.
    q("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'acme'), (2, 'autre');"
      "INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID) VALUES (7, 1, 'serveur', 1, 0),"
      " (8, 1, 'appelant', 1, 9), (9, 1, 'groupe', 1, 0), (10, 1, 'autre', 1, 0), (20, 2, 'etranger', 1, 0);"
      "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (8, 1, 'CLIENT', 'SECRET'),"
      " (10, 1, 'AUTRE', 'MDP'), (7, 1, 'SERVEUR', NULL), (20, 2, 'INTRUS', 'X');"
      "INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_METH, SPP_LOG,"
      " SPP_LOG_TAILLE, SPP_LOG_NBFIC) SELECT 1, 7, PRO_ID, " + std::to_string(port_tcp) +
      ", 0, 0, 0, 1, 1000, 3 FROM PROCESSUS WHERE PRO_NOM = 'zavodevid';"
      "INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_METH, SPP_LOG)"
      " SELECT 1, 7, PRO_ID, " + std::to_string(port_tls) + ", 1, 1, 0, 0 FROM PROCESSUS WHERE PRO_NOM = 'zavodevid-tls';"
      "INSERT INTO CERTIFICAT (CRT_ID, CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE, CRT_FORMAT) VALUES"
      " (30, 1, 7, 'SRV', 4, 1), (31, 1, 0, 'AC', 2, 1);"
      "INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_PWD, KEY_CRT_ID) VALUES (1, 7, 'SRV-CLE', '" +
      std::string(PHRASE_CLE) + "', 30)");
    pid_tcp = lance("zavodevid", port_tcp);
    pid_tls = lance("zavodevid-tls", port_tls);
  }
  static void TearDownTestSuite() {
    arrete(pid_tcp);
    arrete(pid_tls);
    delete env;
    env = nullptr;
  }

  static Resultat appel(int port, const std::string& scenario) {
    hubtest::TempDir d("pesitcli");
    hubtest::write_file(d.path() / "sc.json", scenario);
    Resultat r;
    hubtest::run("/usr/bin/python3 '" CLIENT_PESIT "' " + std::to_string(port) + " '" + (d.path() / "sc.json").string() +
                     "' 2>&1",
                 &r.sortie);
    return r;
  }
  static std::string tls_client(bool avec_certificat) {
    const auto& c = hubtest::certificats_https();
    std::string t = "\"tls\": {\"ca\": \"" + c.ac().string() + "\"";
    if (avec_certificat)
      t += ", \"cert\": \"" + c.client().string() + "\", \"key\": \"" + c.cle_client().string() + "\", \"mdp\": \"" +
           hubtest::CertificatsHttps::PHRASE + "\"";
    return t + "}, ";
  }
};
moteurtest::EnvMoteur* ServeurPesit::env = nullptr;
pid_t ServeurPesit::pid_tcp = -1;
pid_t ServeurPesit::pid_tls = -1;
int ServeurPesit::port_tcp = 0;
int ServeurPesit::port_tls = 0;

std::string pi(int n, const std::string& h) { return "[" + std::to_string(n) + ", \"" + h + "\"]"; }
std::string pi_txt(int n, const std::string& t) { return pi(n, hex_texte(t)); }

// CONNECT with access type acces; extra PIs appended.
std::string connect(int acces, const std::string& pi1 = "", const std::string& pi6 = "02") {
  return "{\"code\": 16416, \"dest\": 0, \"src\": 5, \"pis\": [" + (pi1.empty() ? "" : pi(1, pi1) + ", ") +
         pi_txt(3, "CLIENT") + ", " + pi_txt(4, "SERVEUR") + ", " + pi(6, pi6) + ", " + pi(7, "000403") + ", " +
         pi(22, "0" + std::to_string(acces)) + ", " + pi(23, "00") + "]}";
}
std::string release() { return "{\"code\": 16419, \"dest\": 4, \"src\": 5, \"pis\": [" + pi(2, "000000") + "]}"; }
std::string create(const std::string& nom, int id, const std::string& extra = "") {
  return "{\"code\": 49169, \"dest\": 4, \"src\": 0, \"pis\": [" + pi(11, "0000") + ", " + pi_txt(12, nom) + ", " +
         pi(13, [&] {
           char b[8];
           snprintf(b, sizeof b, "%06x", id);
           return std::string(b);
         }()) + extra + ", " + pi(17, "00") + ", " + pi(25, "1000") + ", " + pi(32, "0050") + ", " +
         pi(42, "00000000") + ", " + pi_txt(51, "261214120000") + "]}";
}
std::string select_(const std::string& nom, const std::string& extra = "") {
  return "{\"code\": 49170, \"dest\": 4, \"src\": 0, \"pis\": [" + pi(11, "0000") + ", " + pi_txt(12, nom) + ", " +
         pi(13, "000001") + extra + ", " + pi(17, "00") + ", " + pi(25, "1000") + "]}";
}
std::string scenario(const std::vector<std::string>& etapes, const std::string& debut = "") {
  std::string r = "{" + debut + "\"etapes\": [";
  for (std::size_t i = 0; i < etapes.size(); ++i) r += (i ? ", " : "") + etapes[i];
  return r + "]}";
}

TEST_F(ServeurPesit, SessionSimpleJournaliseeEtControles) {
  ASSERT_GT(pid_tcp, 0) << env->err("zavodevid");
  // Check bytes of either kind, whatever the pre-connection's protocol, and
  // messages cut into single bytes.
  const std::string avant = q("SELECT COUNT(*) FROM ZAVODEVID WHERE CLT_ID = 1 AND SPT_CODE_RET = 2");
  const struct {
    std::string protocole;
    int controle, morceaux;
  } cas[] = {{"PESIT", 0, 0}, {"PESIT", 1, 0}, {"PESIT", 2, 0}, {"CFTPSITX", 2, 0}, {"CFTPSITX", 1, 1}, {"PESIT", 0, 1}};
  for (const auto& k : cas) {
    SCOPED_TRACE(k.protocole + " " + std::to_string(k.controle) + " " + std::to_string(k.morceaux));
    std::string c = connect(2, k.controle ? "01" : "");
    if (k.morceaux) c.insert(c.size() - 1, ", \"morceaux\": 1");
    const Resultat r = appel(port_tcp, scenario({c, release()}, "\"pre\": [\"" + k.protocole +
                                                                     "\", \"CLIENT\", \"SECRET\"], \"pre_morceaux\": " +
                                                                     std::to_string(k.morceaux) + ", \"controle\": " +
                                                                     std::to_string(k.controle) + ", "));
    EXPECT_TRUE(r.a("PRE ACK0")) << r.sortie;
    EXPECT_TRUE(r.a("FPDU 4021 dest=5 src=4 ctl=1 6=02 7=000403 23=00")) << r.sortie;
    EXPECT_TRUE(r.a("FPDU 4024 dest=5 src=4 ctl=1")) << r.sortie;
  }
  // A connection and a release row for each.
  EXPECT_EQ(std::stoi(q("SELECT COUNT(*) FROM ZAVODEVID WHERE CLT_ID = 1 AND SPT_CODE_RET = 2")) - std::stoi(avant), 12);
}

TEST_F(ServeurPesit, EntreesRefusees) {
  ASSERT_GT(pid_tcp, 0) << env->err("zavodevid");
  q("INSERT INTO ZAVODEVID_FICHIER (CLT_ID, FIC_ID, PAR_EMET_ID, PAR_DEST_ID, SPF_NOM, SPF_MODE, SPF_ETAT)"
    " VALUES (1, 0, 8, 7, 'ATTENTE', 2, 1)");
  const std::string abort1318 = "FPDU 4025 dest=5 src=4 ctl=1 2=03013e";
  const struct {
    const char* nom;
    std::string debut;
    std::vector<std::string> etapes;
    std::string attendu;
  } cas[] = {
      {"demandeur inconnu", "\"pre\": [\"PESIT\", \"NOBODY\", \"SECRET\"], ", {}, "PRE NACK1"},
      {"mauvais mot de passe", "\"pre\": [\"PESIT\", \"CLIENT\", \"FAUX\"], ", {}, "PRE NACK1"},
      {"mot de passe sans sa casse", "\"pre\": [\"PESIT\", \"CLIENT\", \"secret\"], ", {}, "PRE NACK1"},
      {"autre client", "\"pre\": [\"PESIT\", \"INTRUS\", \"X\"], ", {}, "PRE NACK1"},
      {"ETEBAC 5", "\"pre\": [\"CLIENT\", \"SECRET\", \"\"], ", {}, "PRE NACK1"},
      {"version 1", "", {connect(2, "", "01")}, "FPDU 4022 dest=5 src=0 ctl=1 2=030134"},
      {"PI au-dessus de 99", "", {"{\"code\": 16416, \"src\": 5, \"pis\": [" + pi(100, "00") + "]}"}, abort1318},
      {"PI trop long", "", {"{\"code\": 16416, \"src\": 5, \"pis\": [" + pi(6, "0202") + "]}"}, abort1318},
      {"controle faux", "\"controle\": 1, ", {std::string(connect(2, "01")).insert(1, "\"faux\": 1, ")}, "2=030137"},
      {"serveur inconnu", "", {"{\"code\": 16416, \"src\": 5, \"pis\": [" + pi_txt(3, "CLIENT") + ", " + pi_txt(4, "AUTRE") +
                                   ", " + pi(6, "02") + ", " + pi(22, "02") + "]}"},
       "FPDU 4022 dest=5 src=0 ctl=1 2=03012d"},
      {"PI 91 de 1000 octets", "",
       {connect(2), "{\"code\": 49174, \"src\": 5, \"pis\": [" + pi(91, std::string(2000, '6')) + "]}"}, abort1318},
      {"SELECT inconnu", "", {connect(1), select_("INCONNU")}, "FPDU C031 dest=5 src=0 ctl=1 2=0200cd"},
      {"CREATE en lecture", "", {connect(1), create("F1", 1)}, "FPDU C030 dest=5 src=0 ctl=1 2=0200e2"},
      {"reprise sans point", "", {connect(0), create("F2", 2, ", " + pi(15, "01"))}, "FPDU C030 dest=5 src=0 ctl=1 2=0200e9"},
      {"fichier en attente", "", {connect(0), create("ATTENTE", 3)}, "FPDU C030 dest=5 src=0 ctl=1 2=0200cc"},
      {"nom de 15 caracteres", "", {connect(0), create("NOM-DE-15-CARAC", 4)}, abort1318},
      {"type inconnu", "", {connect(2), "{\"code\": 49999, \"dest\": 0, \"src\": 5, \"pis\": []}"},
       "FPDU 4025 dest=5 src=4 ctl=1 2=030137"},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    const Resultat r = appel(port_tcp, scenario(k.etapes, k.debut));
    if (!k.attendu.empty()) EXPECT_TRUE(r.a(k.attendu)) << r.sortie;
    EXPECT_TRUE(r.a("FIN ferme")) << r.sortie;
  }
  // One connection's input never stops the others.
  EXPECT_TRUE(appel(port_tcp, scenario({connect(2), release()})).a("FPDU 4024"));
  EXPECT_EQ(q("SELECT COUNT(*) > 10 FROM ZAVODEVID WHERE SPT_CODE_RET = 4"), "1\n");
}

TEST_F(ServeurPesit, CreateEtSelect) {
  ASSERT_GT(pid_tcp, 0) << env->err("zavodevid");
  // A file the group of the caller may read.
  q("INSERT INTO ZAVODEVID_FICHIER (CLT_ID, FIC_ID, PAR_EMET_ID, PAR_DEST_ID, SPF_NOM, SPF_MODE, SPF_ETAT,"
    " SPF_NB_ARTICLE, SPF_LONG_ARTICLE, SPF_PI99) VALUES (1, 0, 7, 9, 'GROUPE', 1, 1, 3, 80, 'texte libre')");
  Resultat r = appel(port_tcp, scenario({connect(1), select_("GROUPE"), release()}));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=000000 3=" + hex("CLIENT") + " 4=" + hex("SERVEUR") + " 11=0000 12=" +
                  hex("GROUPE")))
      << r.sortie;
  EXPECT_TRUE(r.a("32=0050")) << r.sortie;
  EXPECT_TRUE(r.a("99=" + hex("texte libre"))) << r.sortie;
  EXPECT_TRUE(r.a("FPDU 4024")) << r.sortie;

  r = appel(port_tcp, scenario({connect(0), create("RECU", 0x1234), release()}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=000000 13=001234 25=1000")) << r.sortie;
  const auto ligne = q("SELECT SPF_MODE, SPF_ETAT, PAR_EMET_ID, PAR_DEST_ID, FIC_ID > 0 FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'RECU'");
  EXPECT_EQ(ligne, "2\t0\t8\t7\t1\n");
  EXPECT_EQ(q("SELECT SPT_CODE_RET, SPT_ID_TRANS, SPT_ACCES, PAR_EMET_ID, PAR_DEST_ID FROM ZAVODEVID WHERE SPT_FIC_NOM = 'RECU' AND SPT_CODE_RET = 1"),
            "1\t4660\t0\t8\t7\n");
  // The work file went with the connection.
  std::size_t restes = 0;
  for (const auto& f : fs::directory_iterator(env->dir() / "tmp"))
    restes += f.path().extension() == ".dat";
  EXPECT_EQ(restes, 0u);
  // A transfer identifier with restart points is not a new transfer.
  q("INSERT INTO ZAVODEVID_SYNCHRO (CLT_ID, PAR_ID, SPF_ID, SPT_ID_TRANS, SPS_POINT_SYNCHRO, SPS_SEEK) VALUES (1, 8, 1, 77, 1, 0)");
  r = appel(port_tcp, scenario({connect(0), create("AUTRE", 77)}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=0200e7")) << r.sortie;
}

// Steps of a reception.
std::string dtf(const std::string& donnees, int code = 0, int articles = 0) {
  return "{\"code\": " + std::to_string(code) + ", \"dest\": 4, \"src\": " + std::to_string(articles) +
         ", \"attend\": 0, \"donnees\": \"" + hex(donnees) + "\"}";
}
std::string fpdu_pis(int code, int dest, int src, const std::string& pis, bool attend = true) {
  return "{\"code\": " + std::to_string(code) + ", \"dest\": " + std::to_string(dest) + ", \"src\": " +
         std::to_string(src) + (attend ? "" : ", \"attend\": 0") + ", \"pis\": [" + pis + "]}";
}
const std::string ORF = fpdu_pis(49172, 4, 0, pi(21, "0000"));
const std::string WRITE = fpdu_pis(49154, 4, 0, "");
const std::string DTF_END = fpdu_pis(49156, 4, 0, pi(2, "000000"), false);
std::string syn(int point) { return fpdu_pis(49155, 0, 5, pi(20, "0000" + std::string(point < 16 ? "0" : "") + std::to_string(point))); }
const std::string TRANS_END = fpdu_pis(49160, 4, 0, "");
const std::string CRF = fpdu_pis(49173, 4, 0, pi(2, "000000"));
const std::string DESELECT = fpdu_pis(49171, 4, 0, pi(2, "000000"));

// The content stored for a file row (the storage directory's copy).
std::string contenu_stocke(moteurtest::EnvMoteur& env, const std::string& spf_nom) {
  std::string nom = env.q("SELECT F.FIC_NOM FROM FICHIER F, ZAVODEVID_FICHIER Z WHERE F.FIC_ID = Z.FIC_ID AND Z.SPF_NOM = '" +
                          spf_nom + "'");
  if (!nom.empty() && nom.back() == '\n') nom.pop_back();
  for (char& c : nom)
    if (c == '\\') c = '/';
  return nom.empty() ? "<aucun>" : hubtest::read_file(env.dir() / "stock" / nom);
}

TEST_F(ServeurPesit, ReceptionEnregistrementsEtFinDeTransfert) {
  ASSERT_GT(pid_tcp, 0);
  // Records one by one and two in one DTF, a synchronisation point, then
  // the end: the stored file is the bytes sent, the row complete.
  const std::string a(80, 'a'), b(80, 'b'), c(20, 'c');
  std::string deux = std::string("\0\x50", 2) + b + std::string("\0\x14", 2) + c;
  Resultat r = appel(port_tcp, scenario({connect(0, "", "02"), create("RECU2", 0x21), ORF, WRITE, dtf(a), syn(1),
                                         dtf(deux, 0, 2), DTF_END, TRANS_END, CRF, DESELECT, release()}));
  EXPECT_TRUE(r.a("FPDU C036 dest=5 src=0 ctl=1 2=000000 18=000000")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C033 dest=5 src=0 ctl=1 2=000000 21=0000")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C038 dest=5 src=0 ctl=1 20=000001")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000 27=00000000000000b4 28=00000003")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU 4024")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT, SPF_NB_ARTICLE, SPF_LONG_ARTICLE, SPF_TAILLE_FICHIER FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'RECU2'"),
            "1\t3\t80\t180\n");
  EXPECT_EQ(contenu_stocke(*env, "RECU2"), a + b + c);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 33"), "0\n");
  // Only one stored content per row: the empty one of the CREATE went.
  EXPECT_EQ(q("SELECT COUNT(*) FROM FICHIER F WHERE NOT EXISTS (SELECT * FROM ZAVODEVID_FICHIER Z WHERE Z.FIC_ID = F.FIC_ID)"),
            "0\n");

  // EBCDIC data (data code 2) arrive in ASCII.
  const std::string ebcdic = "\xC8\xC5\xD3\xD3\xD6\x40\xD7\xC5\xE2\xC9\xE3";  // "HELLO PESIT" in code page 037
  r = appel(port_tcp, scenario({connect(0), create("EBCDIC", 0x22, ", " + pi(16, "02")), ORF, WRITE, dtf(ebcdic), DTF_END,
                                TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C037")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "EBCDIC"), "HELLO PESIT");

  // A record longer than the agreed length is refused whole.
  r = appel(port_tcp, scenario({connect(0), create("LONG", 0x23), ORF, WRITE, dtf(std::string(81, 'x')), "{\"lire\": 1}"}));
  EXPECT_TRUE(r.a("FPDU 4025 dest=5 src=4 ctl=1 2=0300d5")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT, SPF_TAILLE_FICHIER FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'LONG'"), "0\t0\n");

  // IDT 12 during a reception: the part received is stored, state 2.
  r = appel(port_tcp, scenario({connect(0), create("IDT", 0x24), ORF, WRITE, dtf(a),
                                fpdu_pis(49158, 0, 5, pi(2, "000000") + ", " + pi(19, "0c")), release()}));
  EXPECT_TRUE(r.a("FPDU C03A dest=5 src=0 ctl=1")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT, SPF_TAILLE_FICHIER FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'IDT'"), "2\t80\n");
  EXPECT_EQ(contenu_stocke(*env, "IDT"), a);

  // RESYN to a point never written.
  r = appel(port_tcp, scenario({connect(0), create("RESYN", 0x25), ORF, WRITE, dtf(a),
                                fpdu_pis(49157, 0, 5, pi(2, "000000") + ", " + pi(18, "000009"))}));
  EXPECT_TRUE(r.a("FPDU C039 dest=5 src=0 ctl=1 18=000000")) << r.sortie;
  EXPECT_TRUE(r.a("FIN ferme")) << r.sortie;
}

TEST_F(ServeurPesit, ReceptionCoupeeEtReprise) {
  ASSERT_GT(pid_tcp, 0);
  const std::string a(80, 'a'), b(80, 'b'), c(40, 'c');
  // Cut after point 2 (and a record past it).
  Resultat r = appel(port_tcp, scenario({connect(0), create("REPRISE", 0x31), ORF, WRITE, dtf(a), syn(1), dtf(b), syn(2),
                                         dtf(std::string(80, 'z'))}));
  EXPECT_TRUE(r.a("FPDU C038 dest=5 src=0 ctl=1 20=000002")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'REPRISE'"), "0\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 49"), "2\n");
  // Taken up at point 2: the rest arrives, the file is whole.
  r = appel(port_tcp, scenario({connect(0), create("REPRISE", 0x31, ", " + pi(15, "01") + ", " + pi(18, "000002")), ORF,
                                WRITE, dtf(c), DTF_END, TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C036 dest=5 src=0 ctl=1 2=000000 18=000002")) << r.sortie;
  EXPECT_TRUE(r.a("27=00000000000000c8")) << r.sortie;
  EXPECT_EQ(q("SELECT COUNT(*), MAX(SPF_ETAT) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'REPRISE'"), "1\t1\n");
  EXPECT_EQ(contenu_stocke(*env, "REPRISE"), a + b + c);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 49"), "0\n");
}

// A file to serve: its stored copy and its row.
void fichier_a_servir(moteurtest::EnvMoteur& env, const std::string& nom, const std::string& contenu, int long_article) {
  fs::create_directories(env.dir() / "stock" / "20261214");
  hubtest::write_file(env.dir() / "stock" / "20261214" / (nom + ".blob"), contenu);
  env.q("INSERT INTO FICHIER (CLT_ID, FIC_NOM) VALUES (1, '20261214\\\\" + nom + ".blob');"
        "INSERT INTO ZAVODEVID_FICHIER (CLT_ID, FIC_ID, PAR_EMET_ID, PAR_DEST_ID, SPF_NOM, SPF_MODE, SPF_ETAT,"
        " SPF_NB_ARTICLE, SPF_LONG_ARTICLE) VALUES (1, LAST_INSERT_ID(), 7, 8, '" + nom + "', 1, 1, 3, " +
        std::to_string(long_article) + ")");
}

TEST_F(ServeurPesit, EnvoiParLeFilDEnvoi) {
  ASSERT_GT(pid_tcp, 0);
  std::string contenu;
  for (int i = 0; i < 3000; ++i) contenu += static_cast<char>('A' + i % 26);
  fichier_a_servir(*env, "SERVI", contenu, 1024);
  const std::string read = fpdu_pis(49153, 4, 0, pi(18, "000000"));
  const std::string lire = "{\"lire\": 1}";
  // Interval 1 KB with points: a SYN after the DTF that reaches 1,024 bytes.
  std::string c = connect(1);
  for (const auto& [de, vers] : {std::pair<std::string, std::string>{"[23, \"00\"]", "[23, \"01\"]"},
                                {"[7, \"000403\"]", "[7, \"000103\"]"}})
    c.replace(c.find(de), de.size(), vers);
  Resultat r = appel(port_tcp, scenario({c, select_("SERVI"), ORF, read, lire, lire, lire, lire, lire, lire,
                                         TRANS_END, CRF, DESELECT, release()}));
  const std::string d1 = hex(contenu.substr(0, 1024)), d2 = hex(contenu.substr(1024, 1024)), d3 = hex(contenu.substr(2048));
  EXPECT_TRUE(r.a("FPDU C035 dest=5 src=0 ctl=1 2=000000\n")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU 0000 dest=5 src=0 ctl=1 donnees=" + d1 + "\nFPDU C003 dest=5 src=0 ctl=1 20=000001\n"
                  "FPDU 0000 dest=5 src=0 ctl=1 donnees=" + d2 + "\nFPDU C003 dest=5 src=0 ctl=1 20=000002\n"
                  "FPDU 0000 dest=5 src=0 ctl=1 donnees=" + d3 + "\nFPDU C004 dest=5 src=0 ctl=1 2=000000\n"))
      << r.sortie;
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000 27=0000000000000bb8 28=00000003")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'SERVI'"), "2\n");
  // Over TLS with CRC-16: the sending thread and the answers share the
  // session.
  ASSERT_GT(pid_tls, 0);
  fichier_a_servir(*env, "SERVITLS", contenu, 1024);
  c = connect(1, "01");
  for (const auto& [de, vers] : {std::pair<std::string, std::string>{"[23, \"00\"]", "[23, \"01\"]"},
                                {"[7, \"000403\"]", "[7, \"000103\"]"}})
    c.replace(c.find(de), de.size(), vers);
  r = appel(port_tls, scenario({c, select_("SERVITLS"), ORF, read, lire, lire, lire, lire, lire, lire, TRANS_END, release()},
                               tls_client(true) + "\"controle\": 2, "));
  EXPECT_TRUE(r.a("FPDU 0000 dest=5 src=0 ctl=1 donnees=" + d3 + "\nFPDU C004 dest=5 src=0 ctl=1 2=000000\n")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000 27=0000000000000bb8")) << r.sortie;
  std::size_t restes = 0;
  for (const auto& f : fs::directory_iterator(env->dir() / "tmp")) restes += f.path().extension() == ".dat";
  EXPECT_EQ(restes, 0u);
}

TEST_F(ServeurPesit, Compression) {
  ASSERT_GT(pid_tcp, 0);
  const std::string orf1 = fpdu_pis(49172, 4, 0, pi(21, "0101")), orf15 = fpdu_pis(49172, 4, 0, pi(21, "010f"));
  // Received: a type-1 record made by hand ("AAAAB"), and type 15 blanks.
  Resultat r = appel(port_tcp, scenario({connect(0), create("COMP1", 0x41), orf1, WRITE, dtf(octets({0x84, 0x41, 0x01, 0x42})),
                                         DTF_END, TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C033 dest=5 src=0 ctl=1 2=000000 21=0101")) << r.sortie;
  EXPECT_TRUE(r.a("27=0000000000000005")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "COMP1"), "AAAAB");
  r = appel(port_tcp, scenario({connect(0), create("COMP15", 0x42), orf15, WRITE, dtf(octets({0x63, 'a', 'b', 'c', 0x04})),
                                DTF_END, TRANS_END, release()}));
  EXPECT_EQ(contenu_stocke(*env, "COMP15"), "abc\x40\x40\x40\x40");
  // Undecodable data: ABORT, nothing stored as complete.
  r = appel(port_tcp, scenario({connect(0), create("COMPKO", 0x43), orf1, WRITE, dtf(octets({0xC5})), "{\"lire\": 1}"}));
  EXPECT_TRUE(r.a("FPDU 4025 dest=5 src=4 ctl=1 2=0300d5")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'COMPKO'"), "0\n");
  // Served with type 1: 100 equal bytes in one record.
  fichier_a_servir(*env, "SERVICOMP", std::string(100, 'Z'), 100);
  r = appel(port_tcp, scenario({connect(1), select_("SERVICOMP"), orf1, fpdu_pis(49153, 4, 0, pi(18, "000000")),
                                "{\"lire\": 1}", "{\"lire\": 1}", TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU 0000 dest=5 src=0 ctl=1 donnees=bf5aa55a\nFPDU C004")) << r.sortie;
  EXPECT_TRUE(r.a("27=0000000000000064")) << r.sortie;
}

TEST_F(ServeurPesit, MessagesEnPlusieursParties) {
  ASSERT_GT(pid_tcp, 0);
  auto msg = [](int code, const std::string& texte, bool premier) {
    std::string p = premier ? pi(11, "0000") + ", " + pi_txt(12, "M") + ", " + pi(13, "000000") + ", " : "";
    return "{\"code\": " + std::to_string(code) + ", \"src\": 5, \"attend\": " + (code == 49175 || code == 49176 ? "0" : "1") +
           ", \"pis\": [" + p + pi_txt(91, texte) + "]}";
  };
  const Resultat r = appel(port_tcp, scenario({connect(2), msg(49175, "un ", true), msg(49176, "deux ", false),
                                               msg(49177, "trois", false), release()}));
  EXPECT_TRUE(r.a("FPDU C03A dest=5 src=0 ctl=1 \nFPDU 4024")) << r.sortie;
  EXPECT_EQ(q("SELECT SPT_CODE_RET FROM ZAVODEVID WHERE SPT_LIB_RET LIKE '% : un deux trois'"), "2\n");
}

TEST_F(ServeurPesit, TlsAvecCertificatClient) {
  ASSERT_GT(pid_tls, 0) << env->err("zavodevid-tls");
  Resultat r = appel(port_tls, scenario({connect(2, "01"), release()}, tls_client(true) + "\"controle\": 2, "));
  EXPECT_TRUE(r.a("PRE ACK0")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU 4021 dest=5 src=4 ctl=1")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU 4024")) << r.sortie;
  // Without a client certificate the handshake is refused.
  r = appel(port_tls, scenario({connect(2), release()}, tls_client(false)));
  EXPECT_FALSE(r.a("PRE ACK0")) << r.sortie;
  // TLS 1.0 and 1.1 are not offered by default.
  for (const char* v : {"-tls1", "-tls1_1"}) {
    std::string out;
    hubtest::run("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_tls) + " " + v +
                     " -cipher DEFAULT:@SECLEVEL=0 2>&1",
                 &out);
    EXPECT_FALSE(contient(out, "Cipher is ECDHE")) << out;
  }
  std::string out;
  const auto& c = hubtest::certificats_https();
  hubtest::run("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_tls) + " -tls1_2 -cert '" +
                   c.client().string() + "' -key '" + c.cle_client().string() + "' -pass 'pass:" +
                   hubtest::CertificatsHttps::PHRASE + "' 2>&1",
               &out);
  EXPECT_TRUE(contient(out, "Protocol  : TLSv1.2") || contient(out, "Protocol: TLSv1.2")) << out;
}

// The PeSIT line client library as the engine loads it, over plain TCP with
// each kind of check bytes and over TLS with a client certificate.
TEST_F(ServeurPesit, InteropBibliothequeLigne) {
  ASSERT_GT(pid_tcp, 0);
  void* bib = dlopen(ZQET5_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(bib, nullptr) << dlerror();
  auto init = reinterpret_cast<FonctionInitialise>(dlsym(bib, "ZQET5_initialise"));
  ASSERT_NE(init, nullptr);
  FonctionProtocole* table = nullptr;
  char trace[] = "", version[LIB_TAILLE_VERSION] = {};
  init(&table, trace, version);
  auto op = [&](const char* nom) {
    for (FonctionProtocole* f = table; f && f->nom; ++f)
      if (std::string(f->nom) == nom) return f->fonction;
    return static_cast<void*>(nullptr);
  };
  char libelle[ZQET5_TAILLE_LIBELLE] = {};
  auto pad = reinterpret_cast<ZQET5_param_pad_t>(op("ZQET5_param_pad"));
  auto connecte = reinterpret_cast<ZQET5_connecte_ip_t>(op("ZQET5_connecte_ip"));
  auto deconnecte = reinterpret_cast<ZQET5_deconnecte_t>(op("ZQET5_deconnecte"));
  auto ssl = reinterpret_cast<ZQET5_setSSLCon_t>(op("ZQET5_setSSLCon"));
  ASSERT_TRUE(pad && connecte && deconnecte && ssl);
  ASSERT_EQ(pad("", "", 0, 0, 0, 2, libelle), 0) << libelle;
  for (int crc : {0, 1, 2}) {
    SCOPED_TRACE(crc);
    EXPECT_EQ(connecte("127.0.0.1", port_tcp, "", "", "", "", "", "", "PESIT", "SECRET", "CLIENT", "SERVEUR", "", 4096,
                       4, 2, crc, 1, libelle),
              0)
        << libelle;
    EXPECT_EQ(deconnecte(libelle), 0) << libelle;
  }
  const auto& c = hubtest::certificats_https();
  ParamSsl p{};
  p.ssl = 1;
  p.verification = 1;
  p.autorites = ToStr(c.ac().c_str());
  p.certificat = ToStr(c.client().c_str());
  p.cle_privee = ToStr(c.cle_client().c_str());
  p.mot_de_passe = ToStr(hubtest::CertificatsHttps::PHRASE);
  ssl(p);
  for (Str* s : {&p.autorites, &p.certificat, &p.cle_privee, &p.mot_de_passe}) StrClear(s);
  ASSERT_GT(pid_tls, 0);
  EXPECT_EQ(connecte("127.0.0.1", port_tls, "", "", "", "", "", "", "PESIT", "SECRET", "CLIENT", "SERVEUR", "", 4096, 4,
                     2, 2, 1, libelle),
            0)
      << libelle;
  EXPECT_EQ(deconnecte(libelle), 0) << libelle;
  // Left loaded: its settings live as long as the process, as in the engine.
}

TEST_F(ServeurPesit, JournalProtocoleTourne) {
  ASSERT_GT(pid_tcp, 0);
  for (int i = 0; i < 12; ++i) appel(port_tcp, scenario({connect(2), release()}));
  const fs::path log = env->dir() / "log";
  EXPECT_TRUE(fs::exists(log / "zavodevid.1.log"));
  EXPECT_TRUE(fs::exists(log / "zavodevid.3.log"));
  EXPECT_FALSE(fs::exists(log / "zavodevid.4.log"));
  EXPECT_TRUE(contient(hubtest::read_file(log / "zavodevid.1.log"), ":: CONNECT: 0 CLIENT (Info)\n"));
}

TEST_F(ServeurPesit, MutationsNeLArretentPas) {
  ASSERT_GT(pid_tcp, 0);
  std::mt19937 g(43);
  const std::string base = connect(2, "01");
  for (int i = 0; i < 24; ++i) {
    std::string octets;
    for (int j = 0, n = 6 + static_cast<int>(g() % 40); j < n; ++j) octets += static_cast<char>(g() & 0xFF);
    octets[0] = 0;
    octets[1] = static_cast<char>(octets.size());
    octets[2] = (i % 2) ? '\x40' : '\xc0';
    appel(port_tcp, scenario({"{\"code\": 0, \"attend\": 0, \"brut\": \"" + hex(octets) + "\"}"}, "\"attente_fin\": 0.1, "));
  }
  EXPECT_TRUE(appel(port_tcp, scenario({connect(2), release()})).a("FPDU 4024"));
}

TEST_F(ServeurPesit, SansReglagesEtArret) {
  // No settings row for this name: the error log says so and it stops.
  env->processus("zavodevid-sans");
  int code = 0;
  pid_t p = lance("zavodevid-sans", 0, &code);
  for (int i = 0; p > 0 && i < 400 && waitpid(p, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(contient(env->err("zavodevid-sans"), hubtest::texte("Err_Fct_Config"))) << env->err("zavodevid-sans");
  // SSL 3 is refused with a clear line; TLS 1.0 is offered alone when asked.
  const int port10 = hubtest::free_port();
  for (const auto& [nom, meth, port] : {std::tuple<std::string, int, int>{"zavodevid-ssl3", 3, 0}, {"zavodevid-tls10", 4, port10}}) {
    env->processus(nom);
    q("INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_METH) SELECT 1, 7, PRO_ID, " +
      std::to_string(port ? port : hubtest::free_port()) + ", 1, 0, " + std::to_string(meth) +
      " FROM PROCESSUS WHERE PRO_NOM = '" + nom + "'");
  }
  EXPECT_EQ(lance("zavodevid-ssl3", 0), -1);
  EXPECT_TRUE(contient(env->err("zavodevid-ssl3"), hubtest::texte("Err_ZavodEvid_MethodeSSL"))) << env->err("zavodevid-ssl3");
  pid_t p10 = lance("zavodevid-tls10", port10);
  ASSERT_GT(p10, 0) << env->err("zavodevid-tls10");
  for (const char* v : {"-tls1", "-tls1_2"}) {
    std::string out;
    hubtest::run("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port10) + " " + v +
                     " -cipher DEFAULT:@SECLEVEL=0 2>&1",
                 &out);
    EXPECT_EQ(contient(out, "Cipher is (NONE)") || !contient(out, "Cipher is"), std::string(v) == "-tls1_2") << v << out;
  }
  arrete(p10);
  // SIGTERM ends the server within 2 s, connections open or not.
  ASSERT_GT(pid_tcp, 0);
  const long ms = arrete(pid_tcp);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 2000);
  pid_tcp = lance("zavodevid", port_tcp);
}

}  // namespace

// PeSIT server end to end: the zavodevid program, its settings row in the
// private MariaDB, called by a PeSIT E caller written from the standard
// (client_pesit.py) over TCP and TLS, by openssl s_client, and its codec's
// vectors.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "codec.h"
#include "compression.h"
#include "ecoute.h"
#include "env_service.h"
#include "journal_protocole.h"
#include "moteur_env.h"
#include "sql.h"
#include "tables.h"
#include "zqet5.h"
#include "serveur_https.h"
#include "session_programme.h"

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

// The sender a peer counts for in the shares of places: an IPv4 address
// (also mapped in IPv6) as it is, an IPv6 address by its /64.
TEST(EcoutePesit, CleAdresse) {
  const struct {
    const char* adresse;
    const char* cle;
  } cas[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cas) {
    sockaddr_storage a{};
    if (contient(c.adresse, ":")) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.adresse, &a6.sin6_addr), 1) << c.adresse;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.adresse, &a4.sin_addr), 1) << c.adresse;
    }
    EXPECT_EQ(cle_adresse(a), c.cle) << c.adresse;
  }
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

// The protocol log keeps its file open between lines: what it holds must
// still be what rotating, deleting and opening it anew per line gives.
TEST(JournalProtocole, RotationEtFichierRemplace) {
  hubtest::TempDir d("journal");
  const std::string base = (d / "p").string();
  auto f = [&](int i) { return hubtest::read_file(d / ("p." + std::to_string(i) + ".log")); };
  auto ligne = [](const std::string& t) { return ":: " + t + ": 0 CLIENT (Info)\n"; };
  // Limit 0 and one file: the file holds the last line only, shorter or
  // longer than the one before.
  ouvre_journal_protocole(base, true, 0, 1);
  for (const char* t : {"CONNECT", "DTF", "TRANS.END"}) log_protocole(t, 0, "CLIENT", NIVEAU_INFO);
  EXPECT_TRUE(contient(f(1), ligne("TRANS.END"))) << f(1);
  EXPECT_FALSE(contient(f(1), ligne("DTF")));
  EXPECT_EQ(f(1).size(), std::string("\r\n2000-01-01 00:00:00 ").size() + ligne("TRANS.END").size());
  log_protocole("DTF", 0, "CLIENT", NIVEAU_INFO);
  EXPECT_TRUE(contient(f(1), ligne("DTF")) && !contient(f(1), "TRANS.END")) << f(1);
  EXPECT_FALSE(fs::exists(d / "p.2.log"));
  // Three files: each line pushes the others one file along.
  ouvre_journal_protocole(base, true, 0, 3);
  for (const char* t : {"A", "B", "C", "D"}) log_protocole(t, 0, "CLIENT", NIVEAU_INFO);
  EXPECT_TRUE(contient(f(1), ligne("D")) && contient(f(2), ligne("C")) && contient(f(3), ligne("B")));
  EXPECT_FALSE(fs::exists(d / "p.4.log"));
  // No limit reached: lines append, also after the file was deleted or
  // replaced under the server (which it looks for once a second).
  auto seconde_suivante = [] {
    const std::time_t t = std::time(nullptr);
    while (std::time(nullptr) == t) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  ouvre_journal_protocole(base, true, 1 << 20, 2);
  fs::remove(d / "p.1.log");
  log_protocole("E", 0, "CLIENT", NIVEAU_INFO);
  log_protocole("F", 0, "CLIENT", NIVEAU_INFO);
  EXPECT_TRUE(contient(f(1), ligne("E") + "\r\n") && contient(f(1), ligne("F"))) << f(1);
  fs::remove(d / "p.1.log");
  seconde_suivante();
  log_protocole("G", 0, "CLIENT", NIVEAU_INFO);
  EXPECT_TRUE(contient(f(1), ligne("G")) && !contient(f(1), ligne("F"))) << f(1);
  fs::rename(d / "p.1.log", d / "ailleurs");
  hubtest::write_file(d / "p.1.log", "avant");
  seconde_suivante();
  log_protocole("H", 0, "CLIENT", NIVEAU_INFO);
  log_protocole("I", 0, "CLIENT", NIVEAU_INFO);
  EXPECT_EQ(f(1).substr(0, 5), "avant");
  EXPECT_TRUE(contient(f(1), ligne("H") + "\r\n") && contient(f(1), ligne("I"))) << f(1);
  EXPECT_FALSE(contient(hubtest::read_file(d / "ailleurs"), ligne("H")));
  ouvre_journal_protocole(base, false, 0, 1);
}

// Rotation counts the bytes it wrote itself: a file passes its limit after
// the line that took it past, within one second as across seconds.
TEST(JournalProtocole, RotationAuDelaDeLaLimite) {
  hubtest::TempDir d("journal");
  const std::string base = (d / "p").string();
  auto f = [&](int i) { return hubtest::read_file(d / ("p." + std::to_string(i) + ".log")); };
  const long une = static_cast<long>(std::string("\r\n2000-01-01 00:00:00 :: L1: 0 CLIENT (Info)\n").size());
  // By the number of files: the lines each file holds, newest file first.
  // Lines held for a round of the socket thread leave the same files.
  const std::vector<std::pair<int, std::vector<std::string>>> cas = {{3, {"7", "456", "123"}}, {1, {"7"}}};
  for (const bool lot : {false, true})
  for (const auto& [nb, attendu] : cas) {
    for (int i = 1; i <= 4; ++i) fs::remove(d / ("p." + std::to_string(i) + ".log"));
    ouvre_journal_protocole(base, true, 2 * une, nb);
    {
      std::optional<LotJournalProtocole> tour;
      if (lot) tour.emplace();
      for (int i = 1; i <= 7; ++i) log_protocole("L" + std::to_string(i), 0, "CLIENT", NIVEAU_INFO);
    }
    ouvre_journal_protocole(base, false, 0, 1);
    for (std::size_t i = 1; i <= attendu.size(); ++i) {
      std::string lu;
      for (std::size_t k = 0; (k = f(i).find(":: L", k)) != std::string::npos; k += 4) lu += f(i)[k + 4];
      EXPECT_EQ(lu, attendu[i - 1]) << nb << " " << i;
      EXPECT_EQ(static_cast<long>(f(i).size()), une * static_cast<long>(lu.size())) << nb << " " << i;
    }
    EXPECT_FALSE(fs::exists(d / ("p." + std::to_string(attendu.size() + 1) + ".log"))) << nb;
  }
  // Another thread's line during a round comes after the round's lines,
  // and a held line is in the file once it is written out.
  for (int i = 1; i <= 4; ++i) fs::remove(d / ("p." + std::to_string(i) + ".log"));
  ouvre_journal_protocole(base, true, 1 << 20, 1);
  {
    LotJournalProtocole tour;
    log_protocole("L1", 0, "CLIENT", NIVEAU_INFO);
    log_protocole("L2", 0, "CLIENT", NIVEAU_INFO);
    std::thread([] { log_protocole("L3", 0, "CLIENT", NIVEAU_INFO); }).join();
    log_protocole("L4", 0, "CLIENT", NIVEAU_INFO);
    vide_journal_protocole();
    EXPECT_TRUE(contient(f(1), ":: L4:")) << f(1);
  }
  ouvre_journal_protocole(base, false, 0, 1);
  std::string ordre;
  for (std::size_t k = 0; (k = f(1).find(":: L", k)) != std::string::npos; k += 4) ordre += f(1)[k + 4];
  EXPECT_EQ(ordre, "1234");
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

  // Starts the program named nom (a link to zavodevid) on its settings row,
  // with extra lines in [General] of its .cnf; waits for its port or its
  // end. pid, or -1 when it ended.
  // devant: a program that runs the server (strace and its options).
  static pid_t lance(const std::string& nom, int port, int* code = nullptr, const std::string& reglages = "",
                     const std::vector<std::string>& devant = {}) {
    const fs::path lien = env->dir() / nom;
    if (!fs::exists(lien)) fs::create_symlink(hubtest::bin_dir() / "zavodevid", lien);
    hubtest::write_file(env->dir() / (nom + ".cnf"), env->general(reglages));
    const pid_t p = fork();
    if (p == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (freopen((env->dir() / (nom + ".out")).c_str(), "w", stdout) == nullptr) _exit(126);
      std::vector<std::string> args = devant;
      args.push_back(lien.string());
      args.push_back("-c");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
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

  // A server of its own on a settings row named nom (plain TCP, protocol
  // log on its standard output <nom>.out), with reglages in its .cnf.
  // tls: every connection in TLS, no client certificate asked.
  static pid_t lance_dedie(const std::string& nom, int& port, const std::string& reglages,
                           const std::vector<std::string>& devant = {}, bool tls = false) {
    env->processus(nom);
    port = hubtest::free_port();
    q("INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_METH, SPP_LOG) SELECT 1, 7,"
      " PRO_ID, " + std::to_string(port) + ", " + (tls ? "1" : "0") + ", 0, 0, 0 FROM PROCESSUS WHERE PRO_NOM = '" +
      nom + "'");
    return lance(nom, port, nullptr, reglages, devant);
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
      // A control character in a file name: never stored.
      {"NUL dans le nom", "", {connect(0), create(std::string("NUL\0/../x", 10), 5)}, abort1318},
      {"fin de ligne dans le nom", "", {connect(0), create("LF\nX", 6)}, abort1318},
      {"DEL dans le nom", "", {connect(0), create("DEL\x7fX", 7)}, abort1318},
      {"NUL dans le nom servi", "", {connect(1), select_(std::string("ATTENTE\0", 8))}, abort1318},
      {"type inconnu", "", {connect(2), "{\"code\": 49999, \"dest\": 0, \"src\": 5, \"pis\": []}"},
       "FPDU 4025 dest=5 src=4 ctl=1 2=030137"},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    const Resultat r = appel(port_tcp, scenario(k.etapes, k.debut));
    if (!k.attendu.empty()) EXPECT_TRUE(r.a(k.attendu)) << r.sortie;
    EXPECT_TRUE(r.a("FIN ferme")) << r.sortie;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM LIKE 'NUL%' OR SPF_NOM LIKE 'LF%'"
              " OR SPF_NOM LIKE 'DEL%'"),
            "0\n");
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
  // A reception cut off under identifier 77 (its row in state 0, its
  // restart point and work file kept): a new transfer under 77 is not
  // refused, and the old restart context gives way to it.
  q("INSERT INTO ZAVODEVID_FICHIER (CLT_ID, FIC_ID, PAR_EMET_ID, PAR_DEST_ID, SPF_NOM, SPF_MODE, SPF_ETAT)"
    " VALUES (1, 0, 8, 7, 'COUPE', 2, 0)");
  std::string coupe = q("SELECT SPF_ID FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'COUPE'");
  coupe.pop_back();
  q("INSERT INTO ZAVODEVID_SYNCHRO (CLT_ID, PAR_ID, SPF_ID, SPT_ID_TRANS, SPS_POINT_SYNCHRO, SPS_SEEK) VALUES (1, 8, " +
    coupe + ", 77, 1, 80)");
  const fs::path travail = env->dir() / "tmp" / ("zavodevid-" + coupe + ".dat");
  hubtest::write_file(travail, std::string(80, 'v'));
  r = appel(port_tcp, scenario({connect(0), create("AUTRE", 77), release()}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=000000 13=00004d")) << r.sortie;
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 77"), "0\n");
  EXPECT_FALSE(fs::exists(travail));
  // Nothing left to take up under 77.
  r = appel(port_tcp, scenario({connect(0), create("COUPE", 77, ", " + pi(15, "01"))}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=0200e9")) << r.sortie;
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

  // Data code 1 is EBCDIC text, stored in ASCII; binary data (2) and ASCII
  // (0) are stored as they come, every byte value; a CREATE without PI 16
  // is ASCII whatever the one before it in the connection said.
  std::string tous;
  for (int i = 0; i < 256; ++i) tous += static_cast<char>(i);
  const std::string ebcdic = "\xC8\xC5\xD3\xD3\xD6\x40\xD7\xC5\xE2\xC9\xE3";  // "HELLO PESIT" in code page 037
  const struct {
    const char* nom;
    std::string pi16, donnees, attendu;
  } codes[] = {{"CODE1", "01", ebcdic, "HELLO PESIT"}, {"SANS16", "", tous, tous}, {"CODE2", "02", tous, tous},
               {"CODE0", "00", tous, tous}};
  std::vector<std::string> etapes{connect(0)};
  int id = 0x50;
  for (const auto& k : codes) {
    etapes.push_back(create(k.nom, id++, k.pi16.empty() ? "" : ", " + pi(16, k.pi16)));
    etapes.insert(etapes.end(), {ORF, WRITE});
    for (std::size_t i = 0; i < k.donnees.size(); i += 80) etapes.push_back(dtf(k.donnees.substr(i, 80)));
    etapes.insert(etapes.end(), {DTF_END, TRANS_END, CRF, DESELECT});
  }
  etapes.push_back(release());
  r = appel(port_tcp, scenario(etapes));
  EXPECT_TRUE(r.a("FPDU 4024")) << r.sortie;
  for (const auto& k : codes) EXPECT_EQ(hex(contenu_stocke(*env, k.nom)), hex(k.attendu)) << k.nom;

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
  EXPECT_TRUE(r.a("27=00000000000000c8 28=00000003")) << r.sortie;
  EXPECT_EQ(q("SELECT COUNT(*), MAX(SPF_ETAT) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'REPRISE'"), "1\t1\n");
  EXPECT_EQ(contenu_stocke(*env, "REPRISE"), a + b + c);
  // The records before the point count with those after it.
  EXPECT_EQ(q("SELECT SPF_NB_ARTICLE, SPF_TAILLE_FICHIER FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'REPRISE'"), "3\t200\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 49"), "0\n");
  // A RESYN to point 1 within the transfer: the records sent again count
  // once.
  r = appel(port_tcp, scenario({connect(0), create("RESYNCOMPTE", 0x36), ORF, WRITE, dtf(a), syn(1), dtf(b), syn(2),
                                dtf(std::string(80, 'z')), fpdu_pis(49157, 0, 5, pi(2, "000000") + ", " + pi(18, "000001")),
                                dtf(b), dtf(c), DTF_END, TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C039 dest=5 src=0 ctl=1 18=000001")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "RESYNCOMPTE"), a + b + c);
  EXPECT_EQ(q("SELECT SPF_NB_ARTICLE FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'RESYNCOMPTE'"), "3\n");
}

// The partner's record count (PI 28) and byte count (PI 27) at TRANS.END
// are checked against what arrived, the whole file's after a restart: a
// count that differs refuses the end (319), nothing is taken as whole and
// the restart points stay; the answer gives the server's own counts, never
// the partner's back. A partner that restarts from its own point 2 while
// the server holds point 1 only, and ends with its byte count alone, is
// refused.
TEST_F(ServeurPesit, CompteDArticlesDuPartenaireVerifie) {
  ASSERT_GT(pid_tcp, 0);
  const std::string a(80, 'a'), b(80, 'b'), c(40, 'c');
  const auto fin = [](const std::string& pis) { return fpdu_pis(49160, 4, 0, pis); };
  const std::string reprise = ", " + pi(15, "01") + ", " + pi(18, "000002");
  const struct {
    const char* nom;
    int id;
    int points;  // cut after that point first (0: not cut), then restarted at point 2
    std::string fin, reponse;
    const char* etat;
  } cas[] = {
      {"COMPTEJUSTE", 0xA1, 0, pi(28, "00000002"), "2=000000 27=00000000000000a0 28=00000002", "1"},
      {"COMPTEFAUX", 0xA2, 0, pi(28, "00000003"), "2=03013f 27=00000000000000a0 28=00000002", "0"},
      {"REPRISEJUSTE", 0xA3, 2, pi(28, "00000003"), "2=000000 27=00000000000000c8 28=00000003", "1"},
      {"REPRISEFAUX", 0xA4, 2, pi(28, "00000004"), "2=03013f 27=00000000000000c8 28=00000003", "0"},
      {"OCTETSJUSTES", 0xA7, 0, pi(27, "00000000000000a0"), "2=000000 27=00000000000000a0 28=00000002", "1"},
      {"OCTETSFAUX", 0xA8, 0, pi(27, "00000000000000c8"), "2=03013f 27=00000000000000a0 28=00000002", "0"},
      {"REPRISEOCTETS", 0xA9, 2, pi(27, "00000000000000c8"), "2=000000 27=00000000000000c8 28=00000003", "1"},
      {"POINTDIFFERENT", 0xAA, 1, pi(27, "00000000000000c8"), "2=03013f 27=0000000000000078 28=00000002", "0"},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    Resultat r;
    if (k.points > 0) {
      std::vector<std::string> coupe = {connect(0), create(k.nom, k.id), ORF, WRITE, dtf(a), syn(1), dtf(b)};
      if (k.points == 2) coupe.insert(coupe.end(), {syn(2), dtf(a)});
      r = appel(port_tcp, scenario(coupe));
      ASSERT_TRUE(r.a("FPDU C038 dest=5 src=0 ctl=1 20=00000" + std::to_string(k.points))) << r.sortie;
      r = appel(port_tcp, scenario({connect(0), create(k.nom, k.id, reprise), ORF, WRITE, dtf(c), DTF_END, fin(k.fin),
                                    release()}));
    } else {
      r = appel(port_tcp, scenario({connect(0), create(k.nom, k.id), ORF, WRITE, dtf(a), dtf(b), DTF_END, fin(k.fin),
                                    release()}));
    }
    EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 " + k.reponse)) << r.sortie;
    EXPECT_EQ(q(std::string("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = '") + k.nom + "'"),
              std::string(k.etat) + "\n");
    if (std::string(k.etat) == "1") EXPECT_EQ(contenu_stocke(*env, k.nom), k.points > 0 ? a + b + c : a + b);
    if (std::string(k.etat) == "0" && k.points > 0)
      EXPECT_NE(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = " + std::to_string(k.id)), "0\n");
  }
  // Refused after a restart, the reception waits at its point for another.
  Resultat r = appel(port_tcp, scenario({connect(0), create("REPRISEFAUX", 0xA4, reprise), ORF, WRITE, dtf(c), DTF_END,
                                         fin(pi(28, "00000003")), release()}));
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000 27=00000000000000c8 28=00000003")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "REPRISEFAUX"), a + b + c);
  // The same for a byte count refused: restarted from the point it is
  // given, the whole file is taken.
  r = appel(port_tcp, scenario({connect(0), create("POINTDIFFERENT", 0xAA, ", " + pi(15, "01") + ", " + pi(18, "000001")),
                                ORF, WRITE, dtf(b), dtf(c), DTF_END, fin(pi(27, "00000000000000c8")), release()}));
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000 27=00000000000000c8 28=00000003")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "POINTDIFFERENT"), a + b + c);
  // Restarted from its own point 2 while the server holds point 1, a
  // partner that gives no count at its end is known by its next point.
  r = appel(port_tcp, scenario({connect(0), create("SANSCOMPTE", 0xAB), ORF, WRITE, dtf(a), syn(1), dtf(b)}));
  ASSERT_TRUE(r.a("FPDU C038 dest=5 src=0 ctl=1 20=000001")) << r.sortie;
  r = appel(port_tcp, scenario({connect(0), create("SANSCOMPTE", 0xAB, reprise), ORF, WRITE, dtf(c), syn(3), dtf(c),
                                DTF_END, TRANS_END, release()}));
  EXPECT_FALSE(r.a("FPDU C037")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'SANSCOMPTE'"), "0\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 171"), "1\n");
  r = appel(port_tcp, scenario({connect(0), create("SANSCOMPTE", 0xAB, ", " + pi(15, "01") + ", " + pi(18, "000001")),
                                ORF, WRITE, dtf(b), syn(2), dtf(c), DTF_END, TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "SANSCOMPTE"), a + b + c);
  // A second reception of the connection that gives no count is answered
  // its own, not the count the first one gave.
  r = appel(port_tcp, scenario({connect(0), create("COMPTE1", 0xA5), ORF, WRITE, dtf(a), dtf(b), DTF_END, fin(pi(28, "00000002")),
                                CRF, DESELECT, create("COMPTE2", 0xA6), ORF, WRITE, dtf(c), DTF_END, TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000 27=00000000000000a0 28=00000002")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000 27=0000000000000028 28=00000001")) << r.sortie;
}

// A restart takes up only the reception cut off under that partner,
// identifier and name: under another name it is refused and the cut one
// waits for its own restart. A reception completed earlier under the same
// identifier and name (a sending before this one) does not hide the one
// cut off since: that one is taken up, not answered as already here.
TEST_F(ServeurPesit, RepriseDeLaReceptionCoupeeDeCeNomSeulement) {
  ASSERT_GT(pid_tcp, 0);
  const std::string a(80, 'a'), b(80, 'b'), c(40, 'c');
  const std::string reprise = ", " + pi(15, "01");
  Resultat r = appel(port_tcp, scenario({connect(0), create("COUPEA", 0x33), ORF, WRITE, dtf(a), syn(1), dtf(b)}));
  ASSERT_TRUE(r.a("FPDU C038 dest=5 src=0 ctl=1 20=000001")) << r.sortie;
  r = appel(port_tcp, scenario({connect(0), create("AUTRENOM", 0x33, reprise), ORF, WRITE, dtf(c), DTF_END, TRANS_END,
                                release()}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=0200e9")) << r.sortie;
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'AUTRENOM'"), "0\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 51"), "1\n");
  r = appel(port_tcp, scenario({connect(0), create("COUPEA", 0x33, reprise), ORF, WRITE, dtf(c), DTF_END, TRANS_END,
                                release()}));
  EXPECT_TRUE(r.a("FPDU C036 dest=5 src=0 ctl=1 2=000000 18=000001")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "COUPEA"), a + c);

  r = appel(port_tcp, scenario({connect(0), create("MEMENOM", 0x34), ORF, WRITE, dtf(a), DTF_END, TRANS_END, release()}));
  ASSERT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  q("UPDATE ZAVODEVID_FICHIER SET SPF_ETAT = 2 WHERE SPF_NOM = 'MEMENOM'");
  r = appel(port_tcp, scenario({connect(0), create("MEMENOM", 0x34), ORF, WRITE, dtf(b), syn(1), dtf(a)}));
  ASSERT_TRUE(r.a("FPDU C038 dest=5 src=0 ctl=1 20=000001")) << r.sortie;
  r = appel(port_tcp, scenario({connect(0), create("MEMENOM", 0x34, reprise), ORF, WRITE, dtf(c), DTF_END, TRANS_END,
                                release()}));
  EXPECT_TRUE(r.a("FPDU C036 dest=5 src=0 ctl=1 2=000000 18=000001")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT, SPF_TAILLE_FICHIER FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'MEMENOM' ORDER BY SPF_ID"),
            "2\t80\n1\t120\n");
  q("UPDATE ZAVODEVID_FICHIER SET SPF_NOM = 'MEMENOM0' WHERE SPF_NOM = 'MEMENOM' AND SPF_ETAT = 2");
  EXPECT_EQ(contenu_stocke(*env, "MEMENOM"), b + c);
}

// One name and identifier, another file: a restart whose file size or
// label differs from the cut reception's is refused and leaves that one
// to its own restart; a restart that gives no label is judged on the rest.
// The same holds for the answer that a completed file is already here:
// another file under a reused identifier and name is not told so (it would
// be deleted unsent).
TEST_F(ServeurPesit, RepriseDuMemeFichierSeulement) {
  ASSERT_GT(pid_tcp, 0);
  const std::string a(80, 'a'), b(80, 'b'), c(40, 'c');
  // PIs put before the fixed ones of create(): the first of a code counts.
  const auto attributs = [](bool reprise, const std::string& date, const std::string& taille, const std::string& label) {
    std::string e = reprise ? ", " + pi(15, "01") : "";
    e += ", " + pi(42, taille) + ", " + pi_txt(51, date);
    if (!label.empty()) e += ", " + pi_txt(37, label);
    return e;
  };
  const std::string date = "261201083000", taille = "00000005";
  Resultat r = appel(port_tcp, scenario({connect(0), create("FICHIERX", 0x37, attributs(false, date, taille, "PAIE")),
                                         ORF, WRITE, dtf(a), syn(1), dtf(b)}));
  ASSERT_TRUE(r.a("FPDU C038 dest=5 src=0 ctl=1 20=000001")) << r.sortie;
  const struct {
    const char* nom;
    std::string extra, reponse;
  } autres[] = {
      {"autre taille", attributs(true, date, "00000009", "PAIE"), "2=0200e9"},
      {"autre label", attributs(true, date, taille, "REMISE"), "2=0200e9"},
      {"autre date", attributs(true, "261201083001", taille, "PAIE"), "2=0200e9"},
  };
  for (const auto& k : autres) {
    SCOPED_TRACE(k.nom);
    r = appel(port_tcp, scenario({connect(0), create("FICHIERX", 0x37, k.extra), ORF, WRITE, dtf(c), DTF_END, TRANS_END,
                                  release()}));
    EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 " + k.reponse)) << r.sortie;
    EXPECT_EQ(q("SELECT COUNT(*), MAX(SPF_ETAT) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'FICHIERX'"), "1\t0\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 55"), "1\n");
  }
  r = appel(port_tcp, scenario({connect(0), create("FICHIERX", 0x37, attributs(true, date, taille, "")), ORF, WRITE,
                                dtf(c), DTF_END, TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C036 dest=5 src=0 ctl=1 2=000000 18=000001")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "FICHIERX"), a + c);
  EXPECT_EQ(q("SELECT SPF_DATE_FICHIER, SPF_LABEL, SPF_RESERVATION FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'FICHIERX'"),
            date + "\tPAIE\t5\n");

  // FICHIERX is complete under 0x37: asked again as that file, it is here;
  // as another file under that identifier and name, it is not.
  const struct {
    const char* nom;
    std::string extra, reponse;
  } completes[] = {
      {"meme fichier", attributs(true, date, taille, "PAIE"), "2=0200fa"},
      {"meme fichier sans label", attributs(true, date, taille, ""), "2=0200fa"},
      {"autre taille", attributs(true, date, "00000006", "PAIE"), "2=0200e9"},
      {"autre label", attributs(true, date, taille, "AUTRE"), "2=0200e9"},
      {"autre date", attributs(true, "261202083000", taille, "PAIE"), "2=0200e9"},
  };
  for (const auto& k : completes) {
    SCOPED_TRACE(k.nom);
    r = appel(port_tcp, scenario({connect(0), create("FICHIERX", 0x37, k.extra)}));
    EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 " + k.reponse)) << r.sortie;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'FICHIERX'"), "1\n");

  // A file sent without a date: its size and label still tell another one.
  r = appel(port_tcp, scenario({connect(0), create("FICHIERY", 0x38, attributs(false, "", taille, "PAIE")), ORF, WRITE,
                                dtf(a), syn(1), dtf(b)}));
  ASSERT_TRUE(r.a("FPDU C038 dest=5 src=0 ctl=1 20=000001")) << r.sortie;
  r = appel(port_tcp, scenario({connect(0), create("FICHIERY", 0x38, attributs(true, "", "00000009", "REMISE")), ORF,
                                WRITE, dtf(c), DTF_END, TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=0200e9")) << r.sortie;
  r = appel(port_tcp, scenario({connect(0), create("FICHIERY", 0x38, attributs(true, "", taille, "PAIE")), ORF, WRITE,
                                dtf(c), DTF_END, TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "FICHIERY"), a + c);
}

// n records of 80 bytes of c in one DTF, sent fois times without reading.
std::string dtf_articles(char c, int n, int fois) {
  std::string d;
  for (int i = 0; i < n; ++i) d += std::string("\0\x50", 2) + std::string(80, c);
  std::string e = dtf(d, 0, n);
  e.insert(e.size() - 1, ", \"repete\": " + std::to_string(fois));
  return e;
}

// Received records reach the work file in large writes: a point still
// counts every byte before it, and a restart after a cut takes up at it
// whatever was received past it.
TEST_F(ServeurPesit, ReprisePlusieursEcrituresApresLePoint) {
  ASSERT_GT(pid_tcp, 0);
  // 30 x 3200 bytes before point 1, then 10 x 3200 and the cut.
  Resultat r = appel(port_tcp, scenario({connect(0), create("GROSREPRISE", 0x32), ORF, WRITE, dtf_articles('a', 40, 30),
                                         syn(1), dtf_articles('z', 40, 10)}));
  EXPECT_TRUE(r.a("FPDU C038 dest=5 src=0 ctl=1 20=000001")) << r.sortie;
  EXPECT_EQ(q("SELECT SPS_SEEK FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 50"), "96000\n");
  // A new transfer under that identifier that is refused (a data code of
  // none) leaves the cut reception to its restart.
  r = appel(port_tcp, scenario({connect(0), create("GROSREPRISE", 0x32, ", " + pi(16, "03")), release()}));
  EXPECT_TRUE(r.a("2=0200e8")) << r.sortie;
  EXPECT_EQ(q("SELECT SPS_SEEK FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 50"), "96000\n");
  r = appel(port_tcp, scenario({connect(0), create("GROSREPRISE", 0x32, ", " + pi(15, "01") + ", " + pi(18, "000001")),
                                ORF, WRITE, dtf(std::string(80, 'c')), DTF_END, TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C036 dest=5 src=0 ctl=1 2=000000 18=000001")) << r.sortie;
  EXPECT_TRUE(r.a("27=0000000000017750")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "GROSREPRISE"), std::string(96000, 'a') + std::string(80, 'c'));
}

// A work file that cannot take the records (the server's file size limit)
// ends the reception with an ABORT, never with its end acknowledged.
TEST_F(ServeurPesit, EcritureImpossibleAbandonneLaReception) {
  int port = 0;
  pid_t p = lance_dedie("zavodevid-plein", port, "",
                        {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=100000 \"$0\" \"$@\""});
  ASSERT_GT(p, 0) << env->err("zavodevid-plein");
  // 128000 bytes: the last write passes the limit.
  const Resultat r = appel(port, scenario({connect(0), create("PLEIN", 0x72), ORF, WRITE, dtf_articles('p', 40, 40),
                                           DTF_END, TRANS_END}));
  arrete(p);
  EXPECT_TRUE(r.a("FPDU 4025 dest=5 src=4 ctl=1 2=0300d5")) << r.sortie;
  EXPECT_FALSE(r.a("FPDU C037")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'PLEIN'"), "0\n");
  EXPECT_EQ(q("SELECT SPT_CODE_RET FROM ZAVODEVID WHERE SPT_FIC_NOM = 'PLEIN' ORDER BY 1 DESC LIMIT 1"), "4\n");
  EXPECT_TRUE(contient(hubtest::read_file(env->dir() / "zavodevid-plein.out"), "Erreur ecriture fichier"));
}

// The data before a synchronisation point are on disk before the point is
// recorded and acknowledged: strace sees the work file synced between the
// last data written and the restart point's INSERT, at each point; the
// connection's socket sends without delay.
TEST_F(ServeurPesit, PointDeSynchroApresLesDonneesSurDisque) {
  const fs::path trace = env->dir() / "strace-synchro";
  int port = 0;
  pid_t p = lance_dedie("zavodevid-synchro", port, "",
                        {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(), "-s", "120", "-e",
                         "trace=openat,write,pwrite64,sendto,fdatasync,fsync,setsockopt"});
  ASSERT_GT(p, 0) << env->err("zavodevid-synchro");
  const Resultat r = appel(port, scenario({connect(0), create("SYNCHRO", 0x52), ORF, WRITE, dtf(std::string(80, 'a')),
                                           syn(1), dtf(std::string(80, 'b')), syn(2), DTF_END, TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C038 dest=5 src=0 ctl=1 20=000002")) << r.sortie;
  // The server is strace's child: stopped itself, strace follows.
  pid_t serveur = 0;
  std::ifstream("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children") >> serveur;
  if (serveur > 0) kill(serveur, SIGTERM);
  arrete(p);
  std::vector<std::string> lignes;
  {
    std::istringstream f(hubtest::read_file(trace));
    for (std::string l; std::getline(f, l);) lignes.push_back(l);
  }
  // The work file's descriptor: the reception opens it under the
  // connection's name.
  std::string fd;
  for (const std::string& l : lignes)
    if (l.find("zavodevid-c") != std::string::npos && l.find("O_CREAT") != std::string::npos) fd = l.substr(l.rfind("= ") + 2);
  ASSERT_FALSE(fd.empty()) << hubtest::read_file(trace);
  int points = 0;
  bool synchro = false;
  for (const std::string& l : lignes) {
    const auto appel_sur = [&](const char* f) { return l.find(std::string(f) + "(" + fd + ",") != std::string::npos; };
    if (appel_sur("write") && l.find("\"aaaa") != std::string::npos) synchro = false;
    if (appel_sur("write") && l.find("\"bbbb") != std::string::npos) synchro = false;
    if (l.find("fdatasync(" + fd + ")") != std::string::npos || l.find("fsync(" + fd + ")") != std::string::npos) synchro = true;
    if (l.find("INSERT") != std::string::npos && l.find("ZAVODEVID_SYNCHRO") != std::string::npos) {
      ++points;
      EXPECT_TRUE(synchro) << "restart point " << points << " recorded before its data were synced";
    }
  }
  EXPECT_EQ(points, 2) << hubtest::read_file(trace);
  // Its answers are not held back for the acknowledgement of what went
  // before.
  EXPECT_TRUE(std::any_of(lignes.begin(), lignes.end(), [](const std::string& l) {
    return l.find("setsockopt(") != std::string::npos && l.find("TCP_NODELAY, [1]") != std::string::npos;
  })) << hubtest::read_file(trace);
}

// One identifier, two receptions at once: the second, a new transfer, is
// taken while the first one runs, and neither touches the other's restart
// points; a restart of that identifier is refused while its only
// reception still runs instead of writing into it.
TEST_F(ServeurPesit, UnIdentifiantPourDeuxReceptionsEnCours) {
  ASSERT_GT(pid_tcp, 0);
  const std::string a(80, 'a'), b(80, 'b'), c(60, 'c');
  Resultat premiere;
  std::thread t([&] {
    premiere = appel(port_tcp, scenario({connect(0), create("PARALLELE1", 0x61), ORF, WRITE, dtf(a), syn(1),
                                         "{\"pause\": 3}", dtf(b), syn(2), DTF_END, TRANS_END, release()}));
  });
  for (int i = 0; i < 200 && q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 97") != "1\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Resultat reprise = appel(port_tcp, scenario({connect(0), create("PARALLELE1", 0x61, ", " + pi(15, "01"))}));
  const Resultat seconde = appel(port_tcp, scenario({connect(0), create("PARALLELE2", 0x61), ORF, WRITE, dtf(c), syn(1),
                                                     DTF_END, TRANS_END, release()}));
  t.join();
  EXPECT_TRUE(reprise.a("FPDU C030 dest=5 src=0 ctl=1 2=0200e9")) << reprise.sortie;
  EXPECT_TRUE(seconde.a("FPDU C030 dest=5 src=0 ctl=1 2=000000")) << seconde.sortie;
  EXPECT_TRUE(seconde.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << seconde.sortie;
  EXPECT_TRUE(premiere.a("FPDU C038 dest=5 src=0 ctl=1 20=000002")) << premiere.sortie;
  EXPECT_TRUE(premiere.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << premiere.sortie;
  EXPECT_EQ(q("SELECT SPF_NOM, SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM LIKE 'PARALLELE%' ORDER BY SPF_NOM"),
            "PARALLELE1\t1\nPARALLELE2\t1\n");
  EXPECT_EQ(contenu_stocke(*env, "PARALLELE1"), a + b);
  EXPECT_EQ(contenu_stocke(*env, "PARALLELE2"), c);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = 97"), "0\n");
}

// Two server processes on one base. A reception that one of them runs is
// refused by the other, as a restart (233) and as a new transfer (204), and
// goes on whole there. A writer that still holds the work file keeps it out
// of the store. A server killed mid-reception gives its hold back with its
// death: the other server takes the reception up at its point.
TEST_F(ServeurPesit, UneReceptionParTransfertSurDeuxServeurs) {
  ASSERT_GT(pid_tcp, 0);
  int port2 = 0;
  pid_t second = lance_dedie("zavodevid-second", port2, "");
  ASSERT_GT(second, 0) << env->err("zavodevid-second");
  const std::string a(80, 'a'), b(80, 'b'), c(40, 'c');
  const std::string reprise = ", " + pi(15, "01");
  const auto attend_point = [&](int id) {
    for (int i = 0; i < 500 && q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPT_ID_TRANS = " + std::to_string(id)) != "1\n";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const auto pause_jusqua = [](const fs::path& f) {
    return "{\"pause\": 60, \"jusqua\": \"" + f.string() + "\"}";
  };

  const fs::path suite = env->dir() / "suite-deuxsrv";
  Resultat premiere;
  std::thread t([&] {
    premiere = appel(port_tcp, scenario({connect(0), create("DEUXSRV", 0x39), ORF, WRITE, dtf(a), syn(1), dtf(b),
                                         pause_jusqua(suite), dtf(c), DTF_END, TRANS_END, release()}));
  });
  attend_point(0x39);
  const Resultat relance = appel(port2, scenario({connect(0), create("DEUXSRV", 0x39, reprise), ORF, WRITE,
                                                  dtf(std::string(80, 'x')), DTF_END, TRANS_END, release()}));
  const Resultat nouveau = appel(port2, scenario({connect(0), create("DEUXSRV", 0x39), ORF, WRITE,
                                                  dtf(std::string(80, 'y')), DTF_END, TRANS_END, release()}));
  hubtest::write_file(suite, "");
  t.join();
  EXPECT_TRUE(relance.a("FPDU C030 dest=5 src=0 ctl=1 2=0200e9")) << relance.sortie;
  EXPECT_TRUE(nouveau.a("FPDU C030 dest=5 src=0 ctl=1 2=0200cc")) << nouveau.sortie;
  EXPECT_TRUE(premiere.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << premiere.sortie;
  EXPECT_EQ(q("SELECT COUNT(*), MAX(SPF_ETAT) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'DEUXSRV'"), "1\t1\n");
  EXPECT_EQ(contenu_stocke(*env, "DEUXSRV"), a + b + c);
  // Given back at its end: the other server now answers it is here.
  const Resultat apres = appel(port2, scenario({connect(0), create("DEUXSRV", 0x39, reprise)}));
  EXPECT_TRUE(apres.a("FPDU C030 dest=5 src=0 ctl=1 2=0200fa")) << apres.sortie;

  // Another process holds the work file open for writing at TRANS.END.
  const fs::path tenu = env->dir() / "suite-tenu";
  std::thread t2([&] {
    premiere = appel(port2, scenario({connect(0), create("TENU", 0x3b), ORF, WRITE, dtf(a), syn(1), pause_jusqua(tenu),
                                      DTF_END, TRANS_END, "{\"lire\": 1}"}));
  });
  attend_point(0x3b);
  const std::string spf_tenu = q("SELECT SPF_ID FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'TENU'");
  const std::string travail =
      (env->dir() / "tmp" / ("zavodevid-" + spf_tenu.substr(0, spf_tenu.size() - 1) + ".dat")).string();
  pid_t ecrivain = fork();
  if (ecrivain == 0) {
    const int fd = open(travail.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) _exit(1);
    pause();
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hubtest::write_file(tenu, "");
  t2.join();
  kill(ecrivain, SIGKILL);
  int st = 0;
  waitpid(ecrivain, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st)) << "the writer did not hold the work file";
  EXPECT_TRUE(premiere.a("FPDU 4025 dest=5 src=4 ctl=1 2=0300d5")) << premiere.sortie;
  EXPECT_FALSE(premiere.a("FPDU C037")) << premiere.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'TENU'"), "0\n");
  // The writer gone, the reception is taken up and ends whole.
  Resultat r = appel(port_tcp, scenario({connect(0), create("TENU", 0x3b, reprise), ORF, WRITE, dtf(c), DTF_END,
                                         TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "TENU"), a + c);

  // Killed mid-reception (no reset, no release): its lock goes with it.
  const fs::path fin = env->dir() / "suite-tue";
  Resultat coupee;
  std::thread t3([&] {
    coupee = appel(port2, scenario({connect(0), create("TUE", 0x3a), ORF, WRITE, dtf(a), syn(1), dtf(b),
                                    pause_jusqua(fin)}));
  });
  attend_point(0x3a);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(second, SIGKILL);
  waitpid(second, &st, 0);
  second = -1;
  hubtest::write_file(fin, "");
  t3.join();
  // The database sees the session go.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r = appel(port_tcp, scenario({connect(0), create("TUE", 0x3a, reprise), ORF, WRITE, dtf(c), DTF_END, TRANS_END,
                                release()}));
  EXPECT_TRUE(r.a("FPDU C036 dest=5 src=0 ctl=1 2=000000 18=000001")) << r.sortie << coupee.sortie;
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_EQ(contenu_stocke(*env, "TUE"), a + c);
}

// The caller lost our acknowledgement of a file we took and asks again for
// that transfer (a restart under its identifier and name): it is told the
// file is here (250) and nothing is received twice. Another name, another
// partner, an interrupted or an old reception are no such file.
TEST_F(ServeurPesit, RepriseDUnFichierDejaRecuRepondueSansSecondeReception) {
  ASSERT_GT(pid_tcp, 0);
  const std::string a(80, 'a');
  Resultat r = appel(port_tcp, scenario({connect(0), create("DEJA", 0x41), ORF, WRITE, dtf(a), DTF_END, TRANS_END, CRF,
                                         DESELECT, release()}));
  ASSERT_TRUE(r.a("FPDU 4024")) << r.sortie;
  r = appel(port_tcp, scenario({connect(0), create("INTERROMPU", 0x42), ORF, WRITE, dtf(a),
                                fpdu_pis(49158, 0, 5, pi(2, "000000") + ", " + pi(19, "0c")), release()}));
  ASSERT_TRUE(r.a("FPDU 4024")) << r.sortie;
  r = appel(port_tcp, scenario({connect(0), create("ANCIEN", 0x43), ORF, WRITE, dtf(a), DTF_END, TRANS_END, release()}));
  ASSERT_TRUE(r.a("FPDU 4024")) << r.sortie;
  q("UPDATE ZAVODEVID_FICHIER SET SPF_DATE_CREATION = NOW() - INTERVAL 4 DAY WHERE SPF_NOM = 'ANCIEN'");
  EXPECT_EQ(q("SELECT SPF_NOM, SPF_ETAT, SPF_ID_TRANS FROM ZAVODEVID_FICHIER WHERE SPF_NOM IN ('DEJA', 'INTERROMPU')"
              " ORDER BY SPF_NOM"),
            "DEJA\t1\t65\nINTERROMPU\t2\t0\n");

  const std::string reprise = ", " + pi(15, "01");
  const std::string autre = "{\"code\": 16416, \"dest\": 0, \"src\": 5, \"pis\": [" + pi_txt(3, "AUTRE") + ", " +
                            pi_txt(4, "SERVEUR") + ", " + pi(6, "02") + ", " + pi(22, "00") + "]}";
  const struct {
    const char* nom;
    std::string debut, connexion, create, reponse;
  } cas[] = {
      {"deja recu", "", connect(0), create("DEJA", 0x41, reprise), "2=0200fa"},
      {"autre nom", "", connect(0), create("DEJA2", 0x41, reprise), "2=0200e9"},
      {"autre partenaire", "\"pre\": [\"PESIT\", \"AUTRE\", \"MDP\"], ", autre, create("DEJA", 0x41, reprise),
       "2=0200e9"},
      {"interrompu", "", connect(0), create("INTERROMPU", 0x42, reprise), "2=0200e9"},
      {"trop ancien", "", connect(0), create("ANCIEN", 0x43, reprise), "2=0200e9"},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    r = appel(port_tcp, scenario({k.connexion, k.create}, k.debut));
    EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 " + k.reponse)) << r.sortie;
    EXPECT_TRUE(r.a("FIN ferme")) << r.sortie;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'DEJA'"), "1\n");
  EXPECT_EQ(contenu_stocke(*env, "DEJA"), a);
  EXPECT_EQ(q("SELECT SPT_CODE_RET, SPT_ID_TRANS FROM ZAVODEVID WHERE SPT_FIC_NOM = 'DEJA' AND SPT_LIB_RET LIKE"
              " 'Reprise d%Erreur PeSIT 250'"),
            "4\t65\n");
  // Once the flux took the file (state 2) it is still here for a restart;
  // a new transfer (no restart asked) under that identifier and name is
  // another file.
  q("UPDATE ZAVODEVID_FICHIER SET SPF_ETAT = 2 WHERE SPF_NOM = 'DEJA'");
  r = appel(port_tcp, scenario({connect(0), create("DEJA", 0x41, reprise)}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=0200fa")) << r.sortie;
  r = appel(port_tcp, scenario({connect(0), create("DEJA", 0x41), ORF, WRITE, dtf(std::string(80, 'b')), DTF_END,
                                TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'DEJA'"), "2\n");
}

// Bytes that no compression or translation would leave alone.
void remplit_aleatoire(std::string& d, uint64_t x) {
  for (std::size_t i = 0; i < d.size(); i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const uint64_t v = x * 0x2545F4914F6CDD1DULL;
    std::memcpy(d.data() + i, &v, std::min<std::size_t>(8, d.size() - i));
  }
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

// A READ restart serves from where the server's own point was: points come
// after whole records (4,000 bytes against an interval of 4 KB: at 8,000,
// 16,000 and 24,000), not at a multiple of the interval. Each point is kept
// from the moment it was sent; a point of another file is no restart.
TEST_F(ServeurPesit, RepriseDeLectureAuPointDuServeur) {
  ASSERT_GT(pid_tcp, 0);
  std::string contenu;
  for (int i = 0; i < 6; ++i) contenu += std::string(4000, static_cast<char>('a' + i));
  fichier_a_servir(*env, "SERVI4K", contenu, 4000);
  const std::string lire = "{\"lire\": 1}";
  std::string c = connect(1);
  const std::string de = "[23, \"00\"]";
  c.replace(c.find(de), de.size(), "[23, \"01\"]");
  const auto ack_syn = [](const std::string& n) { return fpdu_pis(49208, 0, 5, pi(20, n), false); };
  const auto read = [](const std::string& point) { return fpdu_pis(49153, 4, 0, pi(18, point)); };
  // Records 1 and 2, SYN 1 acknowledged, records 3 and 4, SYN 2
  // acknowledged, then the rest read (a socket closed with data unread
  // would reset the connection before our acknowledgement is read) and
  // the partner goes without ending the transfer.
  Resultat r = appel(port_tcp, scenario({c, select_("SERVI4K"), ORF, read("000000"), lire, lire, lire, ack_syn("000001"),
                                         lire, lire, lire, ack_syn("000002"), lire, lire, lire, lire}));
  ASSERT_TRUE(r.a("FPDU C004 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  ASSERT_TRUE(r.a("FPDU C003 dest=5 src=0 ctl=1 20=000002")) << r.sortie;
  const std::size_t p13 = r.sortie.find(" 13=");
  ASSERT_NE(p13, std::string::npos) << r.sortie;
  const std::string id = r.sortie.substr(p13 + 4, 6);
  const std::string spf = q("SELECT SPF_ID FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'SERVI4K'");
  for (int i = 0; i < 200 && q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPF_ID = " + spf) != "5\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Point 0 from the READ on, each point sent, and the end of the file
  // sent (-1).
  EXPECT_EQ(q("SELECT SPS_POINT_SYNCHRO, SPS_SEEK FROM ZAVODEVID_SYNCHRO WHERE SPF_ID = " + spf + " ORDER BY 1"),
            "-1\t24000\n0\t0\n1\t8000\n2\t16000\n3\t24000\n");
  const auto select_reprise = [&](const std::string& nom) {
    return "{\"code\": 49170, \"dest\": 4, \"src\": 0, \"pis\": [" + pi(11, "0000") + ", " + pi_txt(12, nom) + ", " +
           pi(13, id) + ", " + pi(15, "01") + ", " + pi(17, "00") + ", " + pi(25, "1000") + "]}";
  };
  // Another file under that identifier has no point to restart from.
  fichier_a_servir(*env, "AUTRE4K", contenu, 4000);
  r = appel(port_tcp, scenario({c, select_reprise("AUTRE4K")}));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=0200e9")) << r.sortie;
  // Restarted at point 2: records 5 and 6, then the end.
  r = appel(port_tcp, scenario({c, select_reprise("SERVI4K"), ORF, read("000002"), lire, lire, lire, lire, TRANS_END,
                                release()}));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C035 dest=5 src=0 ctl=1 2=000000\nFPDU 0000 dest=5 src=0 ctl=1 donnees=" +
                  hex(contenu.substr(16000, 4000)) + "\nFPDU 0000 dest=5 src=0 ctl=1 donnees=" +
                  hex(contenu.substr(20000)) + "\n"))
      << r.sortie;
  EXPECT_TRUE(r.a("FPDU C004 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
}

// A partner that read a file whole and went without its TRANS.END (it may
// have stored the file and lost the link, or the server was killed before
// it recorded that end) is not served it as a new file (207: its reading
// waits to be ended); it asks for it again under the identifier it read it
// under: served again from the start, without any acknowledged point,
// until a TRANS.END ends it; then nothing more is served under it: a
// restart is answered that the partner had it (250), and no earlier
// reading of the file keeps a restart point. A CREATE of that partner
// under the same identifier does not take that away. A reader that aborts
// after the end of the data did not take the file: a new reading may.
TEST_F(ServeurPesit, LectureSansTransEndRedemandeeSousSonIdentifiant) {
  ASSERT_GT(pid_tcp, 0);
  std::string contenu;
  for (int i = 0; i < 3; ++i) contenu += std::string(1000, static_cast<char>('k' + i));
  fichier_a_servir(*env, "RELU", contenu, 1000);
  const std::string lire = "{\"lire\": 1}", read = fpdu_pis(49153, 4, 0, pi(18, "000000"));
  Resultat r = appel(port_tcp, scenario({connect(1), select_("RELU"), ORF, read, lire, lire, lire, lire}));
  ASSERT_TRUE(r.a("FPDU C004 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  const std::size_t p13 = r.sortie.find(" 13=");
  ASSERT_NE(p13, std::string::npos) << r.sortie;
  const std::string id = r.sortie.substr(p13 + 4, 6);
  const std::string spf = q("SELECT SPF_ID FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'RELU'");
  EXPECT_EQ(q("SELECT SPS_POINT_SYNCHRO, SPS_SEEK FROM ZAVODEVID_SYNCHRO WHERE SPF_ID = " + spf + " ORDER BY 1"),
            "-1\t3000\n0\t0\n");
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_ID = " + spf), "1\n");
  r = appel(port_tcp, scenario({connect(1), select_("RELU")}));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=0200cf")) << r.sortie;

  r = appel(port_tcp, scenario({connect(0), create("AUTREID", std::stoi(id, nullptr, 16)), ORF, WRITE, dtf("x", 0),
                                DTF_END, TRANS_END, CRF, DESELECT, release()}));
  ASSERT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;

  const std::string reprise = "{\"code\": 49170, \"dest\": 4, \"src\": 0, \"pis\": [" + pi(11, "0000") + ", " +
                              pi_txt(12, "RELU") + ", " + pi(13, id) + ", " + pi(15, "01") + ", " + pi(17, "00") +
                              ", " + pi(25, "1000") + "]}";
  r = appel(port_tcp, scenario({connect(1), reprise, ORF, read, lire, lire, lire, lire, TRANS_END, CRF, DESELECT,
                                release()}));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_TRUE(r.a(" 13=" + id)) << r.sortie;
  std::string donnees;
  for (int i = 0; i < 3; ++i) donnees += "FPDU 0000 dest=5 src=0 ctl=1 donnees=" + hex(contenu.substr(i * 1000, 1000)) + "\n";
  EXPECT_TRUE(r.a(donnees + "FPDU C004 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_ID = " + spf), "2\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPF_ID = " + spf), "0\n");
  r = appel(port_tcp, scenario({connect(1), reprise}));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=0200fa")) << r.sortie;

  // Read whole as a new transfer after a reading cut before the end of the
  // file (a large file, a partner that reads little ahead): no restart
  // point of the file stays.
  std::string grand(4 << 20, '\0');
  remplit_aleatoire(grand, 7);
  fichier_a_servir(*env, "RELU2", grand, 8192);
  appel(port_tcp, scenario({connect(1), select_("RELU2"), ORF, read, lire, lire}, "\"rcvbuf\": 8192, "));
  hubtest::TempDir d("pesitrelu");
  r = appel(port_tcp, scenario({connect(1), select_("RELU2"), ORF, read,
                                "{\"recoit\": \"" + (d.path() / "recu").string() + "\"}", TRANS_END, release()}));
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_TRUE(hubtest::read_file(d.path() / "recu") == grand);

  // Read whole, then the partner aborts (it did not take the file): a new
  // reading takes it.
  fichier_a_servir(*env, "RELU3", contenu, 1000);
  const std::string abort = fpdu_pis(16421, 4, 5, pi(2, "030134"), false);
  appel(port_tcp, scenario({connect(1), select_("RELU3"), ORF, read, lire, lire, lire, lire, abort}));
  r = appel(port_tcp, scenario({connect(1), select_("RELU3")}));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO S, ZAVODEVID_FICHIER F WHERE S.SPF_ID = F.SPF_ID"
              " AND F.SPF_NOM = 'RELU2'"),
            "0\n");
}

// A restart of a reading is answered that the partner had the file (250)
// only when its own last reading under that identifier and name was read
// to its end: not to another member of the group the file was served to,
// nor after an older file of that name read under the same identifier (a
// time-of-day identifier comes back every day), once a later reading of a
// new file under it was interrupted.
TEST_F(ServeurPesit, DejaLuSeulementPourLaDerniereLectureDuPartenaire) {
  ASSERT_GT(pid_tcp, 0);
  q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID) VALUES (11, 1, 'membre', 1, 9);"
    "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (11, 1, 'MEMBRE', 'MDP')");
  const std::string lire = "{\"lire\": 1}", read = fpdu_pis(49153, 4, 0, pi(18, "000000"));
  const auto id_lu = [](const Resultat& r) {
    const std::size_t p13 = r.sortie.find(" 13=");
    return p13 == std::string::npos ? std::string() : r.sortie.substr(p13 + 4, 6);
  };
  const auto reprise = [&](const std::string& nom, const std::string& id) {
    return "{\"code\": 49170, \"dest\": 4, \"src\": 0, \"pis\": [" + pi(11, "0000") + ", " + pi_txt(12, nom) + ", " +
           pi(13, id) + ", " + pi(15, "01") + ", " + pi(17, "00") + ", " + pi(25, "1000") + "]}";
  };
  const std::string contenu(1000, 'g');

  // A file served to the group, read whole by partner 8.
  fichier_a_servir(*env, "DUGROUPE", contenu, 1000);
  q("UPDATE ZAVODEVID_FICHIER SET PAR_DEST_ID = 9 WHERE SPF_NOM = 'DUGROUPE'");
  Resultat r = appel(port_tcp, scenario({connect(1), select_("DUGROUPE"), ORF, read, lire, lire, TRANS_END, release()}));
  ASSERT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  const std::string id = id_lu(r);
  std::string membre = connect(1);
  const std::string client = pi_txt(3, "CLIENT");
  membre.replace(membre.find(client), client.size(), pi_txt(3, "MEMBRE"));
  r = appel(port_tcp, scenario({membre, reprise("DUGROUPE", id)}, R"("pre": ["PESIT", "MEMBRE", "MDP"], )"));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=0200cd")) << r.sortie;
  r = appel(port_tcp, scenario({connect(1), reprise("DUGROUPE", id)}));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=0200fa")) << r.sortie;

  // A first file of a name read whole; a second one of that name read and
  // interrupted (IDT: no restart point left). The first one's reading is
  // made the same identifier's, a month before.
  fichier_a_servir(*env, "QUOTIDIEN", contenu, 1000);
  r = appel(port_tcp, scenario({connect(1), select_("QUOTIDIEN"), ORF, read, lire, lire, TRANS_END, release()}));
  ASSERT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  const std::string premier = q("SELECT MAX(SPF_ID) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'QUOTIDIEN'");
  fichier_a_servir(*env, "QUOTIDIEN", contenu, 1000);
  r = appel(port_tcp, scenario({connect(1), select_("QUOTIDIEN"), ORF, read, lire, lire,
                                fpdu_pis(49158, 0, 5, pi(2, "000000") + ", " + pi(19, "04")), release()}));
  const std::string id2 = id_lu(r);
  ASSERT_FALSE(id2.empty()) << r.sortie;
  const std::string ancien = std::to_string(std::stoi(id2, nullptr, 16));
  q("UPDATE ZAVODEVID_FICHIER SET SPF_ID_TRANS = " + ancien + " WHERE SPF_ID = " + premier);
  q("UPDATE ZAVODEVID SET SPT_ID_TRANS = " + ancien + ", SPT_DATE_TRANS = NOW() - INTERVAL 30 DAY WHERE SPF_ID = " +
    premier);
  r = appel(port_tcp, scenario({connect(1), reprise("QUOTIDIEN", id2)}));
  EXPECT_FALSE(r.a("2=0200fa")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=0200e9")) << r.sortie;
}

// A RESYN while a file is served takes the sending back to the point the
// partner acknowledged: what follows the answer is the data from there and
// points numbered on from it, so that a point acknowledged later restarts
// where it was.
TEST_F(ServeurPesit, ResynDuPartenairePendantLEnvoi) {
  ASSERT_GT(pid_tcp, 0);
  std::string contenu;
  for (int i = 0; i < 100; ++i) contenu += std::string(4000, static_cast<char>(i + 1));
  fichier_a_servir(*env, "RESYNSERVI", contenu, 4000);
  const std::string lire = "{\"lire\": 1}";
  std::string c = connect(1);
  c.replace(c.find("[23, \"00\"]"), 10, "[23, \"01\"]");
  const auto ack_syn = [](const std::string& n) { return fpdu_pis(49208, 0, 5, pi(20, n), false); };
  // Records 1 to 4 and points 1 and 2 acknowledged, then back to point 1;
  // everything then read until the server falls silent.
  std::vector<std::string> etapes{c, select_("RESYNSERVI"), ORF, fpdu_pis(49153, 4, 0, pi(18, "000000")), lire, lire, lire,
                                  ack_syn("000001"), lire, lire, lire, ack_syn("000002"),
                                  fpdu_pis(49157, 0, 5, pi(2, "000000") + ", " + pi(18, "000001"), false)};
  for (int i = 0; i < 300; ++i) etapes.push_back(lire);
  const Resultat r = appel(port_tcp, scenario(etapes, "\"delai\": 3, "));
  const std::string reponse = "FPDU C039 dest=5 src=0 ctl=1 18=000001\n";
  const std::size_t ack = r.sortie.find(reponse);
  ASSERT_NE(ack, std::string::npos) << r.sortie.substr(0, 2000);
  const auto donnees = [&](int i) { return "FPDU 0000 dest=5 src=0 ctl=1 donnees=" + hex(contenu.substr(i * 4000, 4000)) + "\n"; };
  const std::string attendu = donnees(2) + donnees(3) + "FPDU C003 dest=5 src=0 ctl=1 20=000002\n" + donnees(4) +
                              donnees(5) + "FPDU C003 dest=5 src=0 ctl=1 20=000003\n";
  EXPECT_EQ(r.sortie.substr(ack + reponse.size(), attendu.size()), attendu) << r.sortie.substr(ack, 200);
  // And so on to the end of the file.
  EXPECT_EQ(r.sortie.find(donnees(99)), r.sortie.rfind(donnees(99)));
  EXPECT_GT(r.sortie.find("FPDU C004 dest=5 src=0 ctl=1 2=000000\n"), r.sortie.find(donnees(99)));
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

// The TCP and the TLS server, fresh (their connections counted alike),
// share RepTmp. A partner reads a large file over TCP and stops reading
// while another reads a file over TLS: each gets its own file whole. Then
// a CREATE on each at once, both held in the creation of their rows: both
// are taken.
TEST_F(ServeurPesit, FichiersDeTravailDeDeuxServeurs) {
  int port1 = 0, port2 = 0;
  pid_t p1 = lance_dedie("zavodevid-partage", port1, "");
  pid_t p2 = lance_dedie("zavodevid-partage-tls", port2, "", {}, true);
  ASSERT_GT(p1, 0) << env->err("zavodevid-partage");
  ASSERT_GT(p2, 0) << env->err("zavodevid-partage-tls");
  std::string a(6 << 20, '\0'), b(100000, '\0');
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('a' + i % 23);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('A' + i % 19);
  fichier_a_servir(*env, "PARTAGEA", a, 4000);
  fichier_a_servir(*env, "PARTAGEB", b, 4000);
  hubtest::TempDir d("partage");
  const fs::path suite = d.path() / "suite", fa = d.path() / "a.dat", fb = d.path() / "b.dat";
  const std::string read = fpdu_pis(49153, 4, 0, pi(18, "000000"));
  const auto recoit = [](const fs::path& f) { return "{\"recoit\": \"" + f.string() + "\"}"; };
  Resultat ra;
  std::thread lent([&] {
    ra = appel(port1, scenario({connect(1), select_("PARTAGEA"), ORF, read,
                                "{\"pause\": 30, \"jusqua\": \"" + suite.string() + "\"}", recoit(fa), TRANS_END,
                                release()},
                               "\"rcvbuf\": 4096, "));
  });
  // A's work file is extracted whole before its ACK(READ).
  const auto extrait = [&] {
    for (const auto& f : fs::directory_iterator(env->dir() / "tmp"))
      if (f.path().filename().string().rfind("zavodevid-s", 0) == 0 && fs::file_size(f.path()) == a.size()) return true;
    return false;
  };
  for (int i = 0; i < 800 && !extrait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const Resultat rb =
      appel(port2, scenario({connect(1), select_("PARTAGEB"), ORF, read, recoit(fb), TRANS_END, release()},
                            tls_client(false)));
  hubtest::write_file(suite, "");
  lent.join();
  EXPECT_TRUE(rb.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << rb.sortie;
  EXPECT_TRUE(hubtest::read_file(fb) == b) << fs::file_size(fb);
  EXPECT_TRUE(ra.a("FPDU C004 dest=5 src=0 ctl=1 2=000000\nRECU " + std::to_string(a.size()))) << ra.sortie;
  EXPECT_TRUE(hubtest::read_file(fa) == a) << fs::file_size(fa);

  hubtest::SessionTenue verrou(hubtest::mariadb(), env->base());
  ASSERT_TRUE(verrou.execute("LOCK TABLES ZAVODEVID_FICHIER WRITE"));
  Resultat c1, c2;
  std::thread t1([&] { c1 = appel(port1, scenario({connect(0), create("PARTAGEC1", 0x777001), release()})); });
  std::thread t2([&] {
    c2 = appel(port2, scenario({connect(0), create("PARTAGEC2", 0x777002), release()}, tls_client(false)));
  });
  const std::string attente =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%'";
  for (int i = 0; i < 400 && q(attente) != "2\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(q(attente), "2\n");
  verrou.execute("UNLOCK TABLES");
  t1.join();
  t2.join();
  EXPECT_TRUE(c1.a("FPDU C030 dest=5 src=0 ctl=1 2=000000")) << c1.sortie;
  EXPECT_TRUE(c2.a("FPDU C030 dest=5 src=0 ctl=1 2=000000")) << c2.sortie;
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM LIKE 'PARTAGEC%' AND FIC_ID > 0"), "2\n");
  arrete(p1);
  arrete(p2);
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

// The PeSIT line client library as the engine loads it, its operations
// found in the table it hands out.
struct BibliothequeLigne {
  FonctionProtocole* table = nullptr;
  char libelle[ZQET5_TAILLE_LIBELLE] = {};
  uint32_t articles = 0;

  BibliothequeLigne() {
    void* bib = dlopen(ZQET5_SO, RTLD_NOW | RTLD_LOCAL);
    auto init = bib ? reinterpret_cast<FonctionInitialise>(dlsym(bib, "ZQET5_initialise")) : nullptr;
    char trace[] = "", version[LIB_TAILLE_VERSION] = {};
    if (init) init(&table, trace, version);
    // Left loaded: its settings live as long as the process, as in the
    // engine; each test starts over plain TCP.
    if (auto ssl = op<ZQET5_setSSLCon_t>("ZQET5_setSSLCon")) ssl(ParamSsl{});
  }
  template <typename F>
  F op(const char* nom) const {
    for (FonctionProtocole* f = table; f && f->nom; ++f)
      if (std::string(f->nom) == nom) return reinterpret_cast<F>(f->fonction);
    return nullptr;
  }
  // TCP, then a session with sync points every interval KB.
  int connecte(int port, int crc = 0, int intervalle = 4) {
    if (int rc = op<ZQET5_param_pad_t>("ZQET5_param_pad")("", "", 0, 0, 0, 2, libelle); rc != 0) return rc;
    return op<ZQET5_connecte_ip_t>("ZQET5_connecte_ip")("127.0.0.1", port, "", "", "", "", "", "", "PESIT", "SECRET",
                                                         "CLIENT", "SERVEUR", "", 4096, intervalle, 2, crc, 1, libelle);
  }
  int deconnecte() { return op<ZQET5_deconnecte_t>("ZQET5_deconnecte")(libelle); }
  // Fixed records of 1024 bytes from an ASCII disk file.
  int envoie(const fs::path& f, const std::string& nom, int reseau, int compression) {
    return op<ZQET5_envoie_fichier_t>("ZQET5_envoie_fichier")(f.c_str(), 0, 1, 0, "", "", "", nom.c_str(), reseau, 0,
                                                               compression, 1024, "", "", "", 0, 0, 0, 0, "", &articles,
                                                               "", libelle);
  }
  int recoit(const fs::path& f, const std::string& nom) {
    return op<ZQET5_recoit_fichier_t>("ZQET5_recoit_fichier")(f.c_str(), 0, 1, 0, "", "", "", nom.c_str(), 0, "", "", "",
                                                               0, 0, 0, 0, "", &articles, libelle);
  }
};

// Over plain TCP with each kind of check bytes and over TLS with a client
// certificate; a server certificate that the authorities given do not
// vouch for is refused at once, and said so with OpenSSL's reason.
TEST_F(ServeurPesit, InteropBibliothequeLigne) {
  ASSERT_GT(pid_tcp, 0);
  BibliothequeLigne z;
  ASSERT_NE(z.table, nullptr) << dlerror();
  for (int crc : {0, 1, 2}) {
    SCOPED_TRACE(crc);
    EXPECT_EQ(z.connecte(port_tcp, crc), 0) << z.libelle;
    EXPECT_EQ(z.deconnecte(), 0) << z.libelle;
  }
  const auto& c = hubtest::certificats_https();
  auto ssl = z.op<ZQET5_setSSLCon_t>("ZQET5_setSSLCon");
  ASSERT_NE(ssl, nullptr);
  ASSERT_GT(pid_tls, 0);
  for (const fs::path& autorites : {c.ac(), c.client()}) {
    ParamSsl p{};
    p.ssl = 1;
    p.verification = 1;
    p.autorites = ToStr(autorites.c_str());
    p.certificat = ToStr(c.client().c_str());
    p.cle_privee = ToStr(c.cle_client().c_str());
    p.mot_de_passe = ToStr(hubtest::CertificatsHttps::PHRASE);
    ssl(p);
    for (Str* s : {&p.autorites, &p.certificat, &p.cle_privee, &p.mot_de_passe}) StrClear(s);
    const int rc = z.connecte(port_tls, 2);
    if (autorites == c.ac()) {
      EXPECT_EQ(rc, 0) << z.libelle;
      EXPECT_EQ(z.deconnecte(), 0) << z.libelle;
      continue;
    }
    EXPECT_EQ(rc, 2580) << z.libelle;
    EXPECT_TRUE(contient(z.libelle, "Certificat du serveur refuse (127.0.0.1 : self-signed certificate in certificate chain)"))
        << z.libelle;
  }
}

// Binary files cross the library and the server byte for byte both ways,
// every byte value, records whole and compressed; EBCDIC on the line
// (network coding 1) comes back to the ASCII text sent.
TEST_F(ServeurPesit, FichiersBinairesParLaBibliotheque) {
  ASSERT_GT(pid_tcp, 0);
  BibliothequeLigne z;
  ASSERT_NE(z.table, nullptr);
  hubtest::TempDir d("pesitbin");
  std::string binaire;
  for (int i = 0; i < 300007; ++i) binaire += static_cast<char>((i + i / 1024) & 0xFF);
  const std::string texte = "Facture 2026-12 : 1 234,56 EUR pour ACME (lot 7/9)";
  const struct {
    const char* nom;
    const std::string& contenu;
    int reseau, compression;
  } cas[] = {{"BINAIRE", binaire, 2, 0}, {"BINAIRE3", binaire, 2, 3}, {"TEXTE", texte, 1, 0}};
  ASSERT_EQ(z.connecte(port_tcp), 0) << z.libelle;
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    hubtest::write_file(d.path() / k.nom, k.contenu);
    ASSERT_EQ(z.envoie(d.path() / k.nom, k.nom, k.reseau, k.compression), 0) << z.libelle;
    EXPECT_EQ(z.articles, (k.contenu.size() + 1023) / 1024);
    const std::string recu = contenu_stocke(*env, k.nom);
    EXPECT_EQ(recu.size(), k.contenu.size());
    EXPECT_TRUE(recu == k.contenu);
  }
  EXPECT_EQ(z.deconnecte(), 0) << z.libelle;
  // Fetched from the server, in a session of its own: one that sent may
  // not read.
  fichier_a_servir(*env, "BINSERVI", binaire, 1024);
  ASSERT_EQ(z.connecte(port_tcp), 0) << z.libelle;
  ASSERT_EQ(z.recoit(d.path() / "servi", "BINSERVI"), 0) << z.libelle;
  const std::string servi = hubtest::read_file(d.path() / "servi");
  EXPECT_EQ(servi.size(), binaire.size());
  EXPECT_TRUE(servi == binaire);
  EXPECT_EQ(z.deconnecte(), 0) << z.libelle;
}

// Three sendings of one partner from three processes (engines and the
// directory sender each load the library), the second and third started
// while the first one writes restart points: all three are received.
TEST_F(ServeurPesit, EnvoisSimultanesDUnPartenaire) {
  ASSERT_GT(pid_tcp, 0);
  hubtest::TempDir d("pesitsimul");
  std::string contenu;
  for (int i = 0; i < 600 * 1024; ++i) contenu += static_cast<char>('a' + i % 26);
  hubtest::write_file(d.path() / "envoi", contenu);
  // Within one ten-second span of the time of day, so that the three would
  // share a time-based transfer identifier.
  while (std::time(nullptr) % 10 > 4) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto lance = [&](int n) {
    const pid_t p = fork();
    if (p == 0) {
      BibliothequeLigne z;
      int rc = z.connecte(port_tcp, 0, 1);
      if (rc == 0) rc = z.envoie(d.path() / "envoi", "SIMULT" + std::to_string(n), 2, 0);
      hubtest::write_file(d.path() / ("libelle" + std::to_string(n)), z.libelle);
      z.deconnecte();
      _exit(rc == 0 ? 0 : 1);
    }
    return p;
  };
  std::vector<pid_t> envois{lance(1)};
  const std::string points = "SELECT COUNT(*) > 0 FROM ZAVODEVID_SYNCHRO S, ZAVODEVID_FICHIER F"
                             " WHERE S.SPF_ID = F.SPF_ID AND F.SPF_NOM = 'SIMULT1'";
  for (int i = 0; i < 500 && q(points) != "1\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  envois.push_back(lance(2));
  envois.push_back(lance(3));
  for (std::size_t i = 0; i < envois.size(); ++i) {
    int st = 0;
    waitpid(envois[i], &st, 0);
    const std::string n = std::to_string(i + 1);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << n << ": " << hubtest::read_file(d.path() / ("libelle" + n));
    EXPECT_TRUE(contenu_stocke(*env, "SIMULT" + n) == contenu) << n;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM LIKE 'SIMULT%' AND SPF_ETAT = 1"), "3\n");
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
  // A start-up that cannot work ends in failure: its unit starts it again.
  EXPECT_EQ(code, 1);
  // TLS on without a certificate for the server partner (10 has none).
  env->processus("zavodevid-sans-certificat");
  q("INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_METH) SELECT 1, 10, PRO_ID, " +
    std::to_string(hubtest::free_port()) + ", 1, 0, 0 FROM PROCESSUS WHERE PRO_NOM = 'zavodevid-sans-certificat'");
  code = 0;
  EXPECT_EQ(lance("zavodevid-sans-certificat", 0, &code), -1);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(contient(env->err("zavodevid-sans-certificat"), hubtest::texte("Err_ZavodEvid_CertifSrv")))
      << env->err("zavodevid-sans-certificat");
  // SSL 3 is refused with a clear line; TLS 1.0 is offered alone when asked.
  const int port10 = hubtest::free_port();
  for (const auto& [nom, meth, port] : {std::tuple<std::string, int, int>{"zavodevid-ssl3", 3, 0}, {"zavodevid-tls10", 4, port10}}) {
    env->processus(nom);
    q("INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_METH) SELECT 1, 7, PRO_ID, " +
      std::to_string(port ? port : hubtest::free_port()) + ", 1, 0, " + std::to_string(meth) +
      " FROM PROCESSUS WHERE PRO_NOM = '" + nom + "'");
  }
  code = 0;
  EXPECT_EQ(lance("zavodevid-ssl3", 0, &code), -1);
  EXPECT_EQ(code, 1);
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

// ---------------------------------------------------------------- load

// A plain TCP caller written from the standard, to hold connections: the
// pre-connection (24 characters of code page 037) and the FPDUs, each in a
// block led by its 2-byte length.
class Appelant {
 public:
  // source: the local address it calls from (127.x.y.z), else 127.0.0.1.
  explicit Appelant(int port, const char* source = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      inet_pton(AF_INET, source, &l.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Appelant() {
    if (fd_ >= 0) close(fd_);
  }
  Appelant(const Appelant&) = delete;
  Appelant& operator=(const Appelant&) = delete;

  bool ecrit(const std::string& d) { return fd_ >= 0 && send(fd_, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size()); }
  static std::string bloc(const std::string& d) { return std::string{static_cast<char>(d.size() >> 8), static_cast<char>(d.size() & 0xFF)} + d; }
  static std::string ebcdic(const std::string& t) {
    std::string r;
    for (char c : t) {
      if (c >= 'A' && c <= 'I') r += static_cast<char>(0xC1 + (c - 'A'));
      else if (c >= 'J' && c <= 'R') r += static_cast<char>(0xD1 + (c - 'J'));
      else if (c >= 'S' && c <= 'Z') r += static_cast<char>(0xE2 + (c - 'S'));
      else if (c >= '0' && c <= '9') r += static_cast<char>(0xF0 + (c - '0'));
      else r += '\x40';
    }
    return r;
  }
  static std::string pi(int n, const std::string& v) { return std::string{static_cast<char>(n), static_cast<char>(v.size())} + v; }
  static std::string fpdu(int code, int dest, int src, const std::string& corps) {
    const std::size_t n = 6 + corps.size();
    return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF), static_cast<char>(code >> 8),
                       static_cast<char>(code & 0xFF), static_cast<char>(dest), static_cast<char>(src)} + corps;
  }
  // The next block within ms, "" when closed or late.
  std::string lit_bloc(int ms) {
    std::string t;
    if (!lit(t, 2, ms)) return "";
    const std::size_t n = static_cast<unsigned char>(t[0]) << 8 | static_cast<unsigned char>(t[1]);
    std::string d;
    return lit(d, n, ms) ? d : "";
  }
  // FPDU type code of the next answer, -1 when none came.
  int reponse(int ms = 10000) {
    const std::string d = lit_bloc(ms);
    return d.size() >= 6 ? static_cast<unsigned char>(d[2]) << 8 | static_cast<unsigned char>(d[3]) : -1;
  }
  // Pre-connection and CONNECT accepted.
  bool connecte() {
    if (!ecrit(bloc(ebcdic("PESIT   CLIENT  SECRET  "))) || lit_bloc(10000) != ebcdic("ACK0")) return false;
    const std::string c = pi(3, "CLIENT") + pi(4, "SERVEUR") + pi(6, "\x02") + pi(22, "\x02");
    return ecrit(bloc(fpdu(0x4020, 0, 5, c))) && reponse() == 0x4021;
  }
  bool relache() { return ecrit(bloc(fpdu(0x4023, 4, 5, pi(2, std::string(3, '\0'))))) && reponse() == 0x4024; }
  // Seconds until the server closed (what it sent is dropped), -1 when it
  // was still open after max seconds.
  double fermee_dans(double max) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto ecoule = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    char b[65536];
    while (fd_ >= 0 && ecoule() < max) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (recv(fd_, b, sizeof b, 0) <= 0) return ecoule();
    }
    return -1;
  }
  bool ouverte() { return fd_ >= 0 && fermee_dans(0.3) < 0; }
  bool valide() const { return fd_ >= 0; }

 private:
  bool lit(std::string& out, std::size_t n, int ms) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
      const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (reste <= 0 || poll(&p, 1, static_cast<int>(reste)) <= 0) return false;
      char b[4096];
      const ssize_t k = recv(fd_, b, std::min(sizeof b, n - out.size()), 0);
      if (k <= 0) return false;
      out.append(b, static_cast<std::size_t>(k));
    }
    return true;
  }
  int fd_ = -1;
};

// The line client library as the engine loads it.
struct Zqet5 {
  ZQET5_param_pad_t pad = nullptr;
  ZQET5_connecte_ip_t connecte = nullptr;
  ZQET5_deconnecte_t deconnecte = nullptr;
  ZQET5_envoie_fichier_t envoie = nullptr;
  ZQET5_setSSLCon_t ssl = nullptr;
};
Zqet5 charge_zqet5() {
  Zqet5 z;
  void* bib = dlopen(ZQET5_SO, RTLD_NOW | RTLD_LOCAL);
  if (!bib) return z;
  auto init = reinterpret_cast<FonctionInitialise>(dlsym(bib, "ZQET5_initialise"));
  FonctionProtocole* table = nullptr;
  char trace[] = "", version[LIB_TAILLE_VERSION] = {};
  if (!init || init(&table, trace, version) != 0) return z;
  auto op = [&](const char* nom) {
    for (FonctionProtocole* f = table; f && f->nom; ++f)
      if (std::string(f->nom) == nom) return f->fonction;
    return static_cast<void*>(nullptr);
  };
  z.pad = reinterpret_cast<ZQET5_param_pad_t>(op("ZQET5_param_pad"));
  z.connecte = reinterpret_cast<ZQET5_connecte_ip_t>(op("ZQET5_connecte_ip"));
  z.deconnecte = reinterpret_cast<ZQET5_deconnecte_t>(op("ZQET5_deconnecte"));
  z.envoie = reinterpret_cast<ZQET5_envoie_fichier_t>(op("ZQET5_envoie_fichier"));
  z.ssl = reinterpret_cast<ZQET5_setSSLCon_t>(op("ZQET5_setSSLCon"));
  return z;
}

// Path of the stored content of the last file row of that name.
fs::path chemin_stocke(moteurtest::EnvMoteur& env, const std::string& spf_nom) {
  std::string nom = env.q("SELECT F.FIC_NOM FROM FICHIER F, ZAVODEVID_FICHIER Z WHERE F.FIC_ID = Z.FIC_ID AND Z.SPF_NOM = '" +
                          spf_nom + "' ORDER BY Z.SPF_ID DESC LIMIT 1");
  if (!nom.empty() && nom.back() == '\n') nom.pop_back();
  std::replace(nom.begin(), nom.end(), '\\', '/');
  return env.dir() / "stock" / nom;
}

double secondes_depuis(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string attend_fichier(const fs::path& p) { return ", \"jusqua\": \"" + p.string() + "\""; }
const std::string READ0 = fpdu_pis(49153, 4, 0, pi(18, "000000"));

// The partner acknowledged SYN 6 and 7 of a file it reads; the server,
// held by SIGSTOP, never took those acknowledgements and is killed there.
// Started again, it serves the restart of that reading from point 7, where
// the partner is (a point is kept from the moment it is sent).
TEST_F(ServeurPesit, RepriseDeLectureAuDernierPointApresArretDuServeur) {
  int port = 0;
  // A small output and a partner that reads little ahead: the server is
  // still sending when it stops.
  pid_t p = lance_dedie("zavodevid-tue-lecture", port, "TailleSortie=65536\r\n");
  ASSERT_GT(p, 0);
  std::string contenu;
  for (int i = 0; i < 300; ++i) contenu += std::string(4000, static_cast<char>('A' + i % 50));
  fichier_a_servir(*env, "POINTS7", contenu, 4000);
  hubtest::TempDir d("pesitpoints");
  const fs::path arrive = d.path() / "arrive", suite = d.path() / "suite";
  const std::string lire = "{\"lire\": 1}";
  std::string c = connect(1);
  c.replace(c.find("[23, \"00\"]"), 10, "[23, \"01\"]");
  const auto ack_syn = [](int n) { return fpdu_pis(49208, 0, 5, pi(20, "00000" + std::to_string(n)), false); };
  // Two records then a SYN, seven times; the first five acknowledged at
  // once, the last two once the server is stopped.
  std::vector<std::string> etapes{c, select_("POINTS7"), ORF, READ0};
  for (int k = 1; k <= 7; ++k) {
    for (int i = 0; i < 3; ++i) etapes.push_back(lire);
    if (k <= 5) etapes.push_back(ack_syn(k));
  }
  etapes.push_back("{\"marque\": \"" + arrive.string() + "\"}");
  etapes.push_back("{\"pause\": 60" + attend_fichier(suite) + "}");
  etapes.push_back(ack_syn(6));
  etapes.push_back(ack_syn(7));
  Resultat r;
  std::thread lecteur([&] { r = appel(port, scenario(etapes, "\"rcvbuf\": 8192, ")); });
  for (int i = 0; i < 600 && !fs::exists(arrive); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool arrive_la = fs::exists(arrive);
  kill(p, SIGSTOP);
  hubtest::write_file(suite, "");
  lecteur.join();
  kill(p, SIGKILL);
  waitpid(p, nullptr, 0);
  ASSERT_TRUE(arrive_la) << r.sortie.substr(0, 3000);
  ASSERT_TRUE(r.a("FPDU C003 dest=5 src=0 ctl=1 20=000007")) << r.sortie.substr(0, 3000);
  const std::size_t p13 = r.sortie.find(" 13=");
  ASSERT_NE(p13, std::string::npos) << r.sortie.substr(0, 3000);
  const std::string id = r.sortie.substr(p13 + 4, 6);

  p = lance("zavodevid-tue-lecture", port, nullptr, "TailleSortie=65536\r\n");
  ASSERT_GT(p, 0);
  const std::string reprise = "{\"code\": 49170, \"dest\": 4, \"src\": 0, \"pis\": [" + pi(11, "0000") + ", " +
                              pi_txt(12, "POINTS7") + ", " + pi(13, id) + ", " + pi(15, "01") + ", " + pi(17, "00") +
                              ", " + pi(25, "1000") + "]}";
  r = appel(port, scenario({c, reprise, ORF, fpdu_pis(49153, 4, 0, pi(18, "000007")), lire, lire}));
  EXPECT_TRUE(r.a("FPDU C035 dest=5 src=0 ctl=1 2=000000\nFPDU 0000 dest=5 src=0 ctl=1 donnees=" +
                  hex(contenu.substr(56000, 4000)) + "\nFPDU 0000 dest=5 src=0 ctl=1 donnees=" +
                  hex(contenu.substr(60000, 4000)) + "\n"))
      << r.sortie.substr(0, 3000);
  arrete(p);
}

// A file served to a group goes to one member: the first reads it over
// TCP and stops at 256 KiB, the file still being sent (a small receive
// buffer); meanwhile the other, over TLS (another server
// process on the base), is refused (207, busy); the first reads on to the
// end, and the other is then told there is no such file (205).
TEST_F(ServeurPesit, FichierDUnGroupeLuParUnSeulMembre) {
  ASSERT_GT(pid_tcp, 0);
  ASSERT_GT(pid_tls, 0);
  q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID) VALUES (30, 1, 'groupe 30', 1, 0),"
    " (31, 1, 'lecteur 1', 1, 30), (32, 1, 'lecteur 2', 1, 30);"
    "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (31, 1, 'LECTEUR1', 'MDP'), (32, 1, 'LECTEUR2', 'MDP')");
  std::string contenu(1 << 20, '\0');
  remplit_aleatoire(contenu, 91);
  fichier_a_servir(*env, "AUGROUPE", contenu, 8192);
  q("UPDATE ZAVODEVID_FICHIER SET PAR_DEST_ID = 30 WHERE SPF_NOM = 'AUGROUPE'");
  const auto membre = [](const std::string& nom) {
    std::string c = connect(1);
    const std::string client = pi_txt(3, "CLIENT");
    return c.replace(c.find(client), client.size(), pi_txt(3, nom));
  };
  const auto pre = [](const std::string& nom) { return "\"pre\": [\"PESIT\", \"" + nom + "\", \"MDP\"], "; };
  hubtest::TempDir d("pesitgroupe");
  const fs::path recu = d.path() / "recu", arrete = d.path() / "arrete", suite = d.path() / "suite";
  Resultat r1;
  std::thread premier([&] {
    r1 = appel(port_tcp, scenario({membre("LECTEUR1"), select_("AUGROUPE"), ORF, READ0,
                                   "{\"recoit\": \"" + recu.string() + "\", \"max\": 262144}",
                                   "{\"marque\": \"" + arrete.string() + "\"}", "{\"pause\": 60" + attend_fichier(suite) + "}",
                                   "{\"recoit\": \"" + recu.string() + "\"}", TRANS_END, CRF, DESELECT, release()},
                                  pre("LECTEUR1") + "\"delai\": 60, \"rcvbuf\": 8192, "));
  });
  for (int i = 0; i < 600 && !fs::exists(arrete); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Its end not sent yet: the reading under way is what holds the file.
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO S, ZAVODEVID_FICHIER F WHERE S.SPF_ID = F.SPF_ID"
              " AND F.SPF_NOM = 'AUGROUPE' AND S.SPS_POINT_SYNCHRO = -1"),
            "0\n");
  const Resultat r2 = appel(port_tls, scenario({membre("LECTEUR2"), select_("AUGROUPE"), ORF, READ0, "{\"recoit\": \"" +
                                                (d.path() / "autre").string() + "\"}", TRANS_END, release()},
                                               tls_client(true) + pre("LECTEUR2")));
  hubtest::write_file(suite, "");
  premier.join();
  EXPECT_TRUE(r2.a("FPDU C031 dest=5 src=0 ctl=1 2=0200cf")) << r2.sortie.substr(0, 2000);
  EXPECT_FALSE(r2.a("RECU")) << r2.sortie.substr(0, 2000);
  EXPECT_TRUE(r1.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r1.sortie.substr(0, 2000);
  EXPECT_TRUE(hubtest::read_file(recu) == contenu);
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'AUGROUPE'"), "2\n");
  const Resultat r3 = appel(port_tls, scenario({membre("LECTEUR2"), select_("AUGROUPE")}, tls_client(true) + pre("LECTEUR2")));
  EXPECT_TRUE(r3.a("FPDU C031 dest=5 src=0 ctl=1 2=0200cd")) << r3.sortie;
}

// The exit status of a server once it ended within max_s seconds, -1 while
// it still runs (then left running).
int fin_dans(pid_t p, int max_s) {
  for (int i = 0; i < max_s * 20; ++i) {
    int st = 0;
    if (waitpid(p, &st, WNOHANG) == p) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// A quiet server whose database session is lost (ended by an operator, or
// by the database's idle time-out) ends in failure within seconds, with one
// line that says why, not at the next partner's call; started again, it
// serves.
TEST_F(ServeurPesit, SessionPerdueAuReposFinEnEchec) {
  const std::string delai_avant = q("SELECT @@GLOBAL.wait_timeout");
  const struct {
    const char* nom;
    bool kill;
  } cas[] = {{"zavodevid-kill", true}, {"zavodevid-inactif", false}};
  for (const auto& k : cas) {
    SCOPED_TRACE(k.nom);
    int port = 0;
    // The session takes the server's idle time-out at its connect.
    if (!k.kill) q("SET GLOBAL wait_timeout = 3");
    pid_t p = lance_dedie(k.nom, port, "");
    if (!k.kill) q("SET GLOBAL wait_timeout = " + delai_avant);
    ASSERT_GT(p, 0) << env->err(k.nom);
    if (k.kill) {
      const auto ids = hubtest::sessions_du_processus(p, env->base());
      ASSERT_EQ(ids.size(), 1u);
      q("KILL CONNECTION " + ids[0]);
    }
    const int code = fin_dans(p, 60);
    if (code < 0) arrete(p);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(hubtest::compte(env->err(k.nom), hubtest::texte("Err_Sql_SessionPerdue")), 1u) << env->err(k.nom);
    p = lance(k.nom, port);
    ASSERT_GT(p, 0) << env->err(k.nom);
    EXPECT_TRUE(appel(port, scenario({connect(2), release()})).a("FPDU 4024"));
    arrete(p);
  }
}

// The session is lost after a reception's end was recorded, before its
// TRANS.END is answered (here at the deletion of its restart points): the
// file is stored, and the partner is told so rather than given an ABORT
// that would have it send the file again. The server then ends in failure.
TEST_F(ServeurPesit, FinRecueEnregistreeAvantLaPerte) {
  int port = 0;
  pid_t p = lance_dedie("zavodevid-fin-perdue", port, "");
  ASSERT_GT(p, 0) << env->err("zavodevid-fin-perdue");
  // The server's statement fails as a killed session fails.
  q("CREATE TRIGGER perte_apres_fin BEFORE DELETE ON ZAVODEVID_SYNCHRO FOR EACH ROW"
    " BEGIN IF OLD.SPT_ID_TRANS = 94 THEN SIGNAL SQLSTATE '70100' SET MYSQL_ERRNO = 1927,"
    " MESSAGE_TEXT = 'Connection was killed'; END IF; END");
  const std::string a(80, 'a'), b(80, 'b');
  const Resultat r = appel(port, scenario({connect(0), create("FINPERDUE", 94), ORF, WRITE, dtf(a), syn(1), dtf(b),
                                           DTF_END, TRANS_END, release()}));
  q("DROP TRIGGER perte_apres_fin");
  const int code = fin_dans(p, 60);
  if (code < 0) arrete(p);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(q("SELECT COUNT(*), MAX(SPF_ETAT) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'FINPERDUE'"), "1\t1\n");
  EXPECT_EQ(contenu_stocke(*env, "FINPERDUE"), a + b);
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_FALSE(r.a("FPDU 4025")) << r.sortie;
}

// A file served to a group: one member reads it over TCP from a server of
// its own, whose database session is killed in the middle of the reading
// (the partner held there). That reading ends as an ABORT (201), never with
// the file whole or its end confirmed, and the server ends in failure. The
// reading's lock went with the session: the other member, over TLS, is
// served the file whole; the first, calling again once its server is
// started again, is told there is no such file: served once in all.
TEST_F(ServeurPesit, LectureCoupeeParLaPerteDeSession) {
  ASSERT_GT(pid_tls, 0);
  int port = 0;
  pid_t p = lance_dedie("zavodevid-perte", port, "TailleSortie=65536\r\n");
  ASSERT_GT(p, 0) << env->err("zavodevid-perte");
  q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID) VALUES (70, 1, 'groupe 70', 1, 0),"
    " (71, 1, 'perte 1', 1, 70), (72, 1, 'perte 2', 1, 70);"
    "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (71, 1, 'PERTE1', 'MDP'), (72, 1, 'PERTE2', 'MDP')");
  // A server that read its identifiers in the last second knows the new
  // ones once that second is past.
  const auto connus = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  std::string contenu(4 << 20, '\0');
  remplit_aleatoire(contenu, 97);
  fichier_a_servir(*env, "PERTE", contenu, 8192);
  q("UPDATE ZAVODEVID_FICHIER SET PAR_DEST_ID = 70 WHERE SPF_NOM = 'PERTE'");
  // With restart points, as partners read.
  const auto membre = [](const std::string& nom) {
    std::string c = connect(1);
    c.replace(c.find("[23, \"00\"]"), 10, "[23, \"01\"]");
    const std::string client = pi_txt(3, "CLIENT");
    return c.replace(c.find(client), client.size(), pi_txt(3, nom));
  };
  const auto pre = [](const std::string& nom) { return "\"pre\": [\"PESIT\", \"" + nom + "\", \"MDP\"], "; };
  hubtest::TempDir d("pesitperte");
  const fs::path recu = d.path() / "recu", arrete_la = d.path() / "arrete", suite = d.path() / "suite";
  Resultat r1;
  std::thread premier([&] {
    r1 = appel(port, scenario({membre("PERTE1"), select_("PERTE"), ORF, READ0,
                               "{\"recoit\": \"" + recu.string() + "\", \"max\": 262144}",
                               "{\"marque\": \"" + arrete_la.string() + "\"}", "{\"pause\": 60" + attend_fichier(suite) + "}",
                               "{\"recoit\": \"" + recu.string() + "\"}", TRANS_END, release()},
                              pre("PERTE1") + "\"delai\": 60, \"rcvbuf\": 8192, "));
  });
  for (int i = 0; i < 600 && !fs::exists(arrete_la); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto ids = hubtest::sessions_du_processus(p, env->base());
  if (ids.size() == 1) q("KILL CONNECTION " + ids[0]);
  hubtest::write_file(suite, "");
  premier.join();
  ASSERT_EQ(ids.size(), 1u);
  const int code = fin_dans(p, 60);
  if (code < 0) arrete(p);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(r1.a("FPDU 4025 dest=5 src=4 ctl=1 2=0200c9")) << r1.sortie.substr(0, 2000);
  EXPECT_FALSE(r1.a("FPDU C004")) << r1.sortie.substr(0, 2000);
  EXPECT_FALSE(r1.a("FPDU C037")) << r1.sortie.substr(0, 2000);
  EXPECT_LT(fs::file_size(recu), contenu.size());

  const fs::path autre = d.path() / "autre";
  std::this_thread::sleep_until(connus);
  const Resultat r2 = appel(port_tls, scenario({membre("PERTE2"), select_("PERTE"), ORF, READ0,
                                                "{\"recoit\": \"" + autre.string() + "\"}", TRANS_END, release()},
                                               tls_client(true) + pre("PERTE2") + "\"delai\": 60, "));
  EXPECT_TRUE(r2.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r2.sortie.substr(0, 2000);
  EXPECT_TRUE(hubtest::read_file(autre) == contenu);
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'PERTE'"), "2\n");

  p = lance("zavodevid-perte", port, nullptr, "TailleSortie=65536\r\n");
  ASSERT_GT(p, 0) << env->err("zavodevid-perte");
  const Resultat r3 = appel(port, scenario({membre("PERTE1"), select_("PERTE")}, pre("PERTE1")));
  EXPECT_TRUE(r3.a("FPDU C031 dest=5 src=0 ctl=1 2=0200cd")) << r3.sortie;
  arrete(p);
}

// A file served to a group: one member's reading was cut early (its point
// 0 kept), the other member then read it to its end and was cut before its
// TRANS.END, and may hold it whole. The first member's restart is refused
// (207) rather than served the file a second time; the holder's own
// restart is still taken up.
TEST_F(ServeurPesit, RepriseRefuseeQuandUnAutreLecteurPeutAvoirLeFichier) {
  ASSERT_GT(pid_tcp, 0);
  q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID) VALUES (50, 1, 'groupe 50', 1, 0),"
    " (51, 1, 'relance 1', 1, 50), (52, 1, 'relance 2', 1, 50);"
    "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (51, 1, 'RELANCE1', 'MDP'), (52, 1, 'RELANCE2', 'MDP')");
  const std::string contenu(3000, 'r');
  fichier_a_servir(*env, "AUXDEUX", contenu, 1000);
  q("UPDATE ZAVODEVID_FICHIER SET PAR_DEST_ID = 50 WHERE SPF_NOM = 'AUXDEUX';"
    "INSERT INTO ZAVODEVID_SYNCHRO (CLT_ID, PAR_ID, SPF_ID, SPT_ID_TRANS, SPS_POINT_SYNCHRO, SPS_SEEK)"
    " SELECT 1, 51, SPF_ID, 291, 0, 0 FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'AUXDEUX'");
  const auto appelle = [&](const std::string& qui, std::vector<std::string> etapes) {
    std::string c = connect(1);
    c.replace(c.find(pi_txt(3, "CLIENT")), pi_txt(3, "CLIENT").size(), pi_txt(3, qui));
    etapes.insert(etapes.begin(), c);
    return appel(port_tcp, scenario(etapes, "\"pre\": [\"PESIT\", \"" + qui + "\", \"MDP\"], "));
  };
  const auto reprise = [](const std::string& id) {
    return "{\"code\": 49170, \"dest\": 4, \"src\": 0, \"pis\": [" + pi(11, "0000") + ", " + pi_txt(12, "AUXDEUX") +
           ", " + pi(13, id) + ", " + pi(15, "01") + ", " + pi(17, "00") + ", " + pi(25, "1000") + "]}";
  };
  const std::string lire = "{\"lire\": 1}";
  // The server reads identifiers again at most once a second.
  for (int i = 0; i < 100 && appelle("RELANCE2", {release()}).a("PRE NACK1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Resultat r = appelle("RELANCE2", {select_("AUXDEUX"), ORF, READ0, lire, lire, lire, lire});
  ASSERT_TRUE(r.a("FPDU C004 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  const std::size_t p13 = r.sortie.find(" 13=");
  ASSERT_NE(p13, std::string::npos) << r.sortie;
  const std::string id = r.sortie.substr(p13 + 4, 6);

  r = appelle("RELANCE1", {reprise("000123"), ORF, READ0, lire});
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=0200cf")) << r.sortie.substr(0, 600);
  EXPECT_FALSE(r.a("donnees=")) << r.sortie.substr(0, 600);
  r = appelle("RELANCE2", {reprise(id)});
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
}

// A file served to a group: one member's reading was cut (its point 0
// kept) and it asks for its restart, held by gdb between the look-up of its
// file and the taking of the reading's lock; meanwhile the other member
// reads the file to its end. The restart is then refused as a new reading
// of a served file would be (205): the file is served once, its row names
// the other member's transfer.
TEST_F(ServeurPesit, RepriseRefuseeQuandUnAutreMembreAFiniDeLire) {
  if (hubtest::run("command -v gdb >/dev/null") != 0) GTEST_SKIP() << "gdb is not installed";
  ASSERT_GT(pid_tcp, 0);
  int port = 0;
  pid_t p = lance_dedie("zavodevid-fenetre", port, "");
  ASSERT_GT(p, 0) << env->err("zavodevid-fenetre");
  q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID) VALUES (60, 1, 'groupe 60', 1, 0),"
    " (61, 1, 'fenetre 1', 1, 60), (62, 1, 'fenetre 2', 1, 60);"
    "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (61, 1, 'FENETRE1', 'MDP'), (62, 1, 'FENETRE2', 'MDP')");
  std::string contenu(40000, '\0');
  remplit_aleatoire(contenu, 61);
  fichier_a_servir(*env, "FENETRE", contenu, 4000);
  q("UPDATE ZAVODEVID_FICHIER SET PAR_DEST_ID = 60 WHERE SPF_NOM = 'FENETRE';"
    "INSERT INTO ZAVODEVID_SYNCHRO (CLT_ID, PAR_ID, SPF_ID, SPT_ID_TRANS, SPS_POINT_SYNCHRO, SPS_SEEK)"
    " SELECT 1, 61, SPF_ID, 613, 0, 0 FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'FENETRE'");
  const auto appelle = [&](int sur, const std::string& qui, std::vector<std::string> etapes) {
    std::string c = connect(1);
    c.replace(c.find(pi_txt(3, "CLIENT")), pi_txt(3, "CLIENT").size(), pi_txt(3, qui));
    etapes.insert(etapes.begin(), c);
    return appel(sur, scenario(etapes, "\"pre\": [\"PESIT\", \"" + qui + "\", \"MDP\"], \"delai\": 60, "));
  };
  const std::string reprise = "{\"code\": 49170, \"dest\": 4, \"src\": 0, \"pis\": [" + pi(11, "0000") + ", " +
                              pi_txt(12, "FENETRE") + ", " + pi(13, "000265") + ", " + pi(15, "01") + ", " +
                              pi(17, "00") + ", " + pi(25, "1000") + "]}";
  // The server reads identifiers again at most once a second.
  for (int i = 0; i < 100 && appelle(port_tcp, "FENETRE2", {release()}).a("PRE NACK1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 100 && appelle(port, "FENETRE1", {release()}).a("PRE NACK1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  hubtest::TempDir d("pesitfenetre");
  const fs::path feu = d.path() / "feu", recu1 = d.path() / "recu1", recu2 = d.path() / "recu2";
  // The first lock this server takes is the restart's.
  hubtest::ArretA gdb(p,
                      {"break ConnexionPesit::prend_verrou", "continue",
                       "shell while [ ! -e '" + feu.string() + "' ]; do sleep 0.05; done", "delete", "detach"},
                      d.path() / "gdb.txt");
  for (int i = 0; i < 2400 && !gdb.pret() && !gdb.fini(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!gdb.pret() && contient(gdb.sortie(), "ptrace: Operation not permitted"))
    GTEST_SKIP() << "gdb may not attach here: " << gdb.sortie();
  ASSERT_TRUE(gdb.pret()) << gdb.sortie();
  Resultat r1;
  std::thread premier([&] {
    r1 = appelle(port, "FENETRE1", {reprise, ORF, READ0, "{\"recoit\": \"" + recu1.string() + "\"}", TRANS_END, release()});
  });
  for (int i = 0; i < 2400 && !contient(gdb.sortie(), "Breakpoint 1, "); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const bool tenu = contient(gdb.sortie(), "Breakpoint 1, ");
  const Resultat r2 = tenu ? appelle(port_tcp, "FENETRE2", {select_("FENETRE"), ORF, READ0,
                                                            "{\"recoit\": \"" + recu2.string() + "\"}", TRANS_END, release()})
                           : Resultat{};
  hubtest::write_file(feu, "");
  premier.join();
  for (int i = 0; i < 400 && !gdb.fini(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  arrete(p);
  ASSERT_TRUE(tenu) << gdb.sortie();
  ASSERT_TRUE(r2.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r2.sortie.substr(0, 2000);
  EXPECT_TRUE(hubtest::read_file(recu2) == contenu);
  const std::size_t p13 = r2.sortie.find(" 13=");
  ASSERT_NE(p13, std::string::npos) << r2.sortie.substr(0, 2000);
  const int id2 = std::stoi(r2.sortie.substr(p13 + 4, 6), nullptr, 16);
  EXPECT_TRUE(r1.a("FPDU C031 dest=5 src=0 ctl=1 2=0200cd")) << r1.sortie.substr(0, 2000);
  EXPECT_FALSE(r1.a("donnees=")) << r1.sortie.substr(0, 2000);
  EXPECT_FALSE(fs::exists(recu1) && !hubtest::read_file(recu1).empty());
  EXPECT_EQ(q("SELECT SPF_ETAT, SPF_ID_TRANS FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'FENETRE'"),
            "2\t" + std::to_string(id2) + "\n");
}

// A SELECT on a connection whose reading still runs ends that reading: the
// first file is not sent on under the second one's row (its end recorded
// as the second file's, its lock let go while it still goes).
TEST_F(ServeurPesit, SelectPendantUneLectureLArrete) {
  ASSERT_GT(pid_tcp, 0);
  std::string grand(4 << 20, '\0');
  remplit_aleatoire(grand, 93);
  fichier_a_servir(*env, "ENCOURS", grand, 8192);
  fichier_a_servir(*env, "SUIVANT", "suivant", 80);
  const std::string suivant = q("SELECT SPF_ID FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'SUIVANT'");
  hubtest::TempDir d("pesitselect");
  const Resultat r = appel(port_tcp, scenario({connect(1), select_("ENCOURS"), ORF, READ0, select_("SUIVANT"),
                                               "{\"recoit\": \"" + (d.path() / "recu").string() + "\"}"},
                                              "\"delai\": 5, \"rcvbuf\": 8192, "));
  EXPECT_TRUE(r.a("FIN attente")) << r.sortie.substr(0, 2000);
  EXPECT_FALSE(r.a("FPDU C004")) << r.sortie.substr(0, 2000);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPF_ID = " + suivant), "0\n");
}

// A file name is its bytes, case included, on every path: CASEX and casex
// served to one partner are two files, each read whole as itself; a reading
// of CASEX cut off is no restart of casex; casey is received while CASEY
// waits to be collected, and CASEY itself is still refused then.
TEST_F(ServeurPesit, NomsQuiNeDifferentQueParLaCasse) {
  ASSERT_GT(pid_tcp, 0);
  std::string grand(300000, '\0'), petit(200000, '\0');
  remplit_aleatoire(grand, 31);
  remplit_aleatoire(petit, 32);
  fichier_a_servir(*env, "CASEX", grand, 4000);
  fichier_a_servir(*env, "casex", petit, 4000);
  hubtest::TempDir d("pesitcasse");
  // A reading of CASEX cut off under identifier 0x99 (its point 0 kept).
  q("INSERT INTO ZAVODEVID_SYNCHRO (CLT_ID, PAR_ID, SPF_ID, SPT_ID_TRANS, SPS_POINT_SYNCHRO, SPS_SEEK)"
    " SELECT 1, 8, SPF_ID, 153, 0, 0 FROM ZAVODEVID_FICHIER WHERE SPF_NOM = BINARY 'CASEX'");
  Resultat r = appel(port_tcp, scenario({connect(1), "{\"code\": 49170, \"dest\": 4, \"src\": 0, \"pis\": [" +
                                                         pi(11, "0000") + ", " + pi_txt(12, "casex") + ", " +
                                                         pi(13, "000099") + ", " + pi(15, "01") + ", " + pi(17, "00") +
                                                         ", " + pi(25, "1000") + "]}"}));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=0200e9")) << r.sortie;
  for (const auto& [nom, contenu] : {std::pair<std::string, const std::string*>{"casex", &petit}, {"CASEX", &grand}}) {
    const fs::path recu = d.path() / ("recu-" + nom);
    r = appel(port_tcp, scenario({connect(1), select_(nom), ORF, READ0, "{\"recoit\": \"" + recu.string() + "\"}",
                                  TRANS_END, CRF, DESELECT, release()}));
    EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << nom << "\n" << r.sortie.substr(0, 2000);
    EXPECT_TRUE(hubtest::read_file(recu) == *contenu) << nom;
  }
  EXPECT_EQ(q("SELECT SPF_NOM, SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'CASEX' ORDER BY SPF_ID"),
            "CASEX\t2\ncasex\t2\n");
  // Found behind more files of the other case than the look-up reads at once.
  std::string lignes;
  for (int i = 0; i < 40; ++i) lignes += std::string(i ? ", " : "") + "(1, 0, 7, 8, 'CASEV', 1, 1, 80)";
  q("INSERT INTO ZAVODEVID_FICHIER (CLT_ID, FIC_ID, PAR_EMET_ID, PAR_DEST_ID, SPF_NOM, SPF_MODE, SPF_ETAT,"
    " SPF_LONG_ARTICLE) VALUES " + lignes + ", (1, 0, 7, 8, 'casev', 1, 1, 77)");
  r = appel(port_tcp, scenario({connect(1), select_("casev")}));
  EXPECT_TRUE(r.a("FPDU C031 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_TRUE(r.a(" 32=004d ")) << r.sortie;

  q("INSERT INTO ZAVODEVID_FICHIER (CLT_ID, FIC_ID, PAR_EMET_ID, PAR_DEST_ID, SPF_NOM, SPF_MODE, SPF_ETAT)"
    " VALUES (1, 0, 8, 7, 'CASEY', 2, 1)");
  const std::string a(80, 'y');
  r = appel(port_tcp, scenario({connect(0), create("casey", 0x91), ORF, WRITE, dtf(a), DTF_END, TRANS_END, CRF,
                                DESELECT, release()}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU C037 dest=5 src=0 ctl=1 2=000000")) << r.sortie;
  EXPECT_EQ(q("SELECT SPF_NOM, SPF_ETAT, SPF_TAILLE_FICHIER FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'CASEY'"
              " ORDER BY SPF_ID"),
            "CASEY\t1\t0\ncasey\t1\t80\n");
  r = appel(port_tcp, scenario({connect(0), create("CASEY", 0x92)}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=0200cc")) << r.sortie;
}

// An identifier is its bytes, case included: DOUBLE and double, two
// partners with one password, each log in as themselves and read their own
// file, never the other's; the server is named by its identifier as it is.
TEST_F(ServeurPesit, IdentifiantsQuiNeDifferentQueParLaCasse) {
  ASSERT_GT(pid_tcp, 0);
  q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID) VALUES (41, 1, 'majuscules', 1, 0),"
    " (42, 1, 'minuscules', 1, 0);"
    "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (41, 1, 'DOUBLE', 'MEME'), (42, 1, 'double', 'MEME')");
  fichier_a_servir(*env, "POUR41", "pour 41", 80);
  fichier_a_servir(*env, "POUR42", "pour 42", 80);
  q("UPDATE ZAVODEVID_FICHIER SET PAR_DEST_ID = 41 WHERE SPF_NOM = 'POUR41';"
    "UPDATE ZAVODEVID_FICHIER SET PAR_DEST_ID = 42 WHERE SPF_NOM = 'POUR42'");
  const auto appelle = [&](const std::string& qui, const std::string& serveur, const std::string& nom) {
    std::string c = connect(1);
    c.replace(c.find(pi_txt(3, "CLIENT")), pi_txt(3, "CLIENT").size(), pi_txt(3, qui));
    c.replace(c.find(pi_txt(4, "SERVEUR")), pi_txt(4, "SERVEUR").size(), pi_txt(4, serveur));
    return appel(port_tcp, scenario({c, select_(nom)}, "\"pre\": [\"PESIT\", \"" + qui + "\", \"MEME\"], "));
  };
  const struct {
    const char *qui, *serveur, *nom, *attendu;
  } cas[] = {
      {"double", "SERVEUR", "POUR42", "FPDU C031 dest=5 src=0 ctl=1 2=000000"},
      {"double", "SERVEUR", "POUR41", "FPDU C031 dest=5 src=0 ctl=1 2=0200cd"},
      {"DOUBLE", "SERVEUR", "POUR41", "FPDU C031 dest=5 src=0 ctl=1 2=000000"},
      {"DOUBLE", "SERVEUR", "POUR42", "FPDU C031 dest=5 src=0 ctl=1 2=0200cd"},
      {"Double", "SERVEUR", "POUR41", "PRE NACK1"},
      {"DOUBLE", "serveur", "POUR41", "FPDU 4022 dest=5 src=0 ctl=1 2=03012d"},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(std::string(k.qui) + " " + k.serveur + " " + k.nom);
    const Resultat r = appelle(k.qui, k.serveur, k.nom);
    EXPECT_TRUE(r.a(k.attendu)) << r.sortie;
  }
}

// A partner that stops reading the file it is served (then sends one
// byte), and one that floods ORF without reading the acknowledgements,
// over TCP and TLS: the other partners' sessions and a 100 MB send go on
// meanwhile, and the file arrives byte for byte.
TEST_F(ServeurPesit, PartenaireQuiNeLitPlusNeBloquePersonne) {
  ASSERT_GT(pid_tcp, 0);
  ASSERT_GT(pid_tls, 0);
  std::string grand(32 << 20, '\0');
  remplit_aleatoire(grand, 11);
  fichier_a_servir(*env, "GRAND", grand, 8192);
  grand.clear();
  // The same content under a second name for the reader over TLS: a file is
  // read by one reading at a time.
  q("INSERT INTO ZAVODEVID_FICHIER (CLT_ID, FIC_ID, PAR_EMET_ID, PAR_DEST_ID, SPF_NOM, SPF_MODE, SPF_ETAT, SPF_NB_ARTICLE,"
    " SPF_LONG_ARTICLE) SELECT CLT_ID, FIC_ID, PAR_EMET_ID, PAR_DEST_ID, 'GRANDTLS', 1, 1, SPF_NB_ARTICLE, SPF_LONG_ARTICLE"
    " FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'GRAND'");
  hubtest::TempDir d("pesitbloque");
  const fs::path fin = d.path() / "fin";
  const std::string bloque = "{\"pause\": 300" + attend_fichier(fin) + "}";
  const std::string lecteur = scenario({connect(1), select_("GRAND"), ORF, READ0, "{\"octets\": \"00\"}", bloque},
                                       "\"delai\": 300, ");
  const std::string inondeur = scenario(
      {connect(2), "{\"code\": 49172, \"dest\": 4, \"src\": 0, \"repete\": 2000000" + attend_fichier(fin) + ", \"pis\": [" +
                       pi(21, "0000") + "]}"},
      "\"delai\": 300, ");
  const std::string lecteur_tls = scenario({connect(1), select_("GRANDTLS"), ORF, READ0, bloque},
                                           tls_client(true) + "\"delai\": 300, ");
  const std::string lus = "SELECT COUNT(*) FROM ZAVODEVID WHERE SPT_FIC_NOM IN ('GRAND', 'GRANDTLS')";
  const std::string selects = q(lus);
  Resultat r1, r2, r3;
  std::thread t1([&] { r1 = appel(port_tcp, lecteur); });
  std::thread t2([&] { r2 = appel(port_tcp, inondeur); });
  std::thread t3([&] { r3 = appel(port_tls, lecteur_tls); });
  // Both readers have their file under way, and the outputs had time to fill.
  for (int i = 0; i < 600 && std::stoi(q(lus)) < std::stoi(selects) + 2;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // Other partners are answered at once (a blocked loop would hold them
  // for the whole write time-out).
  for (int port : {port_tcp, port_tls}) {
    const auto t0 = std::chrono::steady_clock::now();
    const Resultat r = appel(port, scenario({connect(2), release()}, port == port_tls ? tls_client(true) : ""));
    EXPECT_TRUE(r.a("FPDU 4024")) << r.sortie;
    EXPECT_LT(secondes_depuis(t0), 10.0) << port;
  }
  // 100 MB sent by the line client meanwhile: stored whole.
  const fs::path source = d.path() / "source";
  {
    std::string bloc(1000000, '\0');
    std::FILE* f = std::fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 100; ++i) {
      remplit_aleatoire(bloc, 12 + static_cast<uint64_t>(i));
      std::fwrite(bloc.data(), 1, bloc.size(), f);
    }
    std::fclose(f);
  }
  Zqet5 z = charge_zqet5();
  ASSERT_TRUE(z.pad && z.connecte && z.deconnecte && z.envoie && z.ssl);
  ParamSsl sans_tls{};
  z.ssl(sans_tls);
  char libelle[ZQET5_TAILLE_LIBELLE] = {};
  ASSERT_EQ(z.pad("", "", 0, 0, 0, 2, libelle), 0) << libelle;
  ASSERT_EQ(z.connecte("127.0.0.1", port_tcp, "", "", "", "", "", "", "PESIT", "SECRET", "CLIENT", "SERVEUR", "", 4096, 0, 0,
                       0, 0, libelle),
            0)
      << libelle;
  uint32_t articles = 0;
  EXPECT_EQ(z.envoie(source.c_str(), 0, 1, 0, "", "", "", "CENTMO", 0, 0x80, 0, 4000, "", "", "", 0, 0, 0, 0, "", &articles,
                     "", libelle),
            0)
      << libelle;
  EXPECT_EQ(articles, 25000u);
  z.deconnecte(libelle);
  EXPECT_EQ(q("SELECT SPF_ETAT, SPF_TAILLE_FICHIER FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'CENTMO'"), "1\t100000000\n");
  EXPECT_EQ(hubtest::run("cmp -s '" + source.string() + "' '" + chemin_stocke(*env, "CENTMO").string() + "'"), 0);

  hubtest::write_file(fin, "");
  t1.join();
  t2.join();
  t3.join();
  EXPECT_TRUE(r1.a("FPDU C035 dest=5 src=0 ctl=1 2=000000")) << r1.sortie.substr(0, 2000);
  EXPECT_TRUE(r3.a("FPDU C035 dest=5 src=0 ctl=1 2=000000")) << r3.sortie.substr(0, 2000);
  EXPECT_TRUE(r2.a("FPDU 4021")) << r2.sortie.substr(0, 2000);
  // The server goes on.
  EXPECT_TRUE(appel(port_tcp, scenario({connect(2), release()})).a("FPDU 4024"));
}

// Time-outs: a peer that stops reading (or floods without reading) is cut
// after DelaiEcriture, a connection that has not got through its CONNECT
// after DelaiIdentification however it trickles, a connected one that says
// nothing after DelaiInactivite; the journal says why.
TEST_F(ServeurPesit, DelaisCoupentLesConnexionsBloquees) {
  int port = 0;
  pid_t p = lance_dedie("zavodevid-delais", port,
                        "DelaiIdentification=5\r\nDelaiInactivite=6\r\nDelaiEcriture=3\r\nTailleSortie=65536\r\n");
  ASSERT_GT(p, 0) << env->err("zavodevid-delais");
  std::string grand(32 << 20, 'g');
  fichier_a_servir(*env, "GRAND2", grand, 8192);
  grand.clear();
  const auto coupees = [&](const char* texte) {
    return std::stoi(q(std::string("SELECT COUNT(*) FROM ZAVODEVID WHERE SPT_CODE_RET = 4 AND SPT_LIB_RET LIKE '") + texte + "'"));
  };
  const char* ne_lit_plus = "Connexion coup% : le partenaire ne lit plus%";
  const char* aucun = "Connexion coup% : aucun %";
  const int ne_lit_plus_avant = coupees(ne_lit_plus), aucun_avant = coupees(aucun);
  Resultat lecteur, inondeur, muet;
  double t_lecteur = 0, t_inondeur = 0;
  std::thread t1([&] {
    const auto t0 = std::chrono::steady_clock::now();
    lecteur = appel(port, scenario({connect(1), select_("GRAND2"), ORF, READ0, "{\"octets\": \"00\"}", "{\"pause\": 10}",
                                    "{\"vide\": 30}"}));
    t_lecteur = secondes_depuis(t0);
  });
  std::thread t2([&] {
    const auto t0 = std::chrono::steady_clock::now();
    inondeur = appel(port, scenario({connect(2), "{\"code\": 49172, \"dest\": 4, \"src\": 0, \"repete\": 2000000, \"pis\": [" +
                                                    pi(21, "0000") + "]}"},
                                    "\"delai\": 60, "));
    t_inondeur = secondes_depuis(t0);
  });
  std::thread t3([&] { muet = appel(port, scenario({connect(2), "{\"vide\": 40}"})); });
  // Not identified: silent, and trickling a byte every half second.
  Appelant silencieux(port), goutte(port);
  ASSERT_TRUE(silencieux.valide() && goutte.valide());
  const auto t0 = std::chrono::steady_clock::now();
  double t_goutte = -1;
  std::thread t4([&] {
    const std::string pre = Appelant::bloc(Appelant::ebcdic("PESIT   CLIENT  SECRET  "));
    for (std::size_t i = 0; i < pre.size() && t_goutte < 0; ++i)
      if (!goutte.ecrit(pre.substr(i, 1)) || goutte.fermee_dans(0.5) >= 0) t_goutte = secondes_depuis(t0);
  });
  const double t_silencieux = silencieux.fermee_dans(20);
  t4.join();
  EXPECT_GE(t_silencieux, 4.0);
  EXPECT_LT(t_silencieux, 15.0);
  EXPECT_GE(t_goutte, 4.0);
  EXPECT_LT(t_goutte, 15.0);
  // Meanwhile a partner that behaves is served.
  const Resultat correct = appel(port, scenario({connect(2), release()}));
  EXPECT_TRUE(correct.a("FPDU 4024")) << correct.sortie;
  t1.join();
  t2.join();
  t3.join();
  EXPECT_TRUE(lecteur.a("FPDU C035 dest=5 src=0 ctl=1 2=000000")) << lecteur.sortie.substr(0, 2000);
  EXPECT_TRUE(lecteur.a("VIDE ferme")) << lecteur.sortie.substr(0, 2000);
  EXPECT_LT(t_lecteur, 40.0);
  EXPECT_TRUE(inondeur.a("FIN ferme")) << inondeur.sortie.substr(0, 2000);
  EXPECT_LT(t_inondeur, 40.0);
  EXPECT_TRUE(muet.a("VIDE ferme")) << muet.sortie;
  // The journal: two cut for not reading, one for saying nothing.
  EXPECT_EQ(coupees(ne_lit_plus) - ne_lit_plus_avant, 2) << q("SELECT * FROM ZAVODEVID WHERE SPT_CODE_RET = 4");
  EXPECT_EQ(coupees(aucun) - aucun_avant, 1);
  const std::string log = hubtest::read_file(env->dir() / "zavodevid-delais.out");
  EXPECT_TRUE(contient(log, "Delai identification")) << log;
  EXPECT_TRUE(contient(log, "Delai ecriture")) << log;
  arrete(p);
}

// The cap: connections that have not got through their CONNECT never
// push out connected partners. Past ConnexionsParAdresse from one address
// its own oldest goes; past ConnexionsNonIdentifiees, the oldest of the
// address that holds the most (not a partner on its way in from another
// address); once every place holds a connected partner a new connection is
// closed at once, and it is logged.
TEST_F(ServeurPesit, PlafondDeConnexions) {
  int port = 0;
  pid_t p = lance_dedie("zavodevid-plafond", port, "Connexions=6\r\nConnexionsNonIdentifiees=3\r\nConnexionsParAdresse=2\r\n");
  ASSERT_GT(p, 0) << env->err("zavodevid-plafond");
  std::vector<std::unique_ptr<Appelant>> connectes;
  const auto connecte = [&] {
    connectes.push_back(std::make_unique<Appelant>(port));
    return connectes.back()->connecte();
  };
  ASSERT_TRUE(connecte());
  ASSERT_TRUE(connecte());
  // A partner on its way in, then silent ones from two other addresses.
  const auto muet = [&](const char* source) {
    auto m = std::make_unique<Appelant>(port, source);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accepted in this order
    return m;
  };
  auto lent = muet(nullptr);
  auto x1 = muet("127.0.0.2");
  auto x2 = muet("127.0.0.2");
  auto x3 = muet("127.0.0.2");  // a third from its address: its own oldest goes
  EXPECT_GE(x1->fermee_dans(5), 0);
  EXPECT_TRUE(x2->ouverte());
  auto y1 = muet("127.0.0.3");  // three waiting: the oldest of 127.0.0.2 goes
  EXPECT_GE(x2->fermee_dans(5), 0);
  EXPECT_TRUE(lent->ouverte());
  EXPECT_TRUE(x3->ouverte());
  EXPECT_TRUE(y1->ouverte());
  // Partners still get in, each in the place of one not through its CONNECT.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(connecte()) << i;
  for (Appelant* a : {lent.get(), x3.get(), y1.get()}) EXPECT_GE(a->fermee_dans(5), 0);
  // Six connected: a new connection is closed without a word.
  Appelant refuse(port);
  EXPECT_GE(refuse.fermee_dans(5), 0);
  Appelant refuse2(port, "127.0.0.4");
  EXPECT_FALSE(refuse2.connecte());
  // Those inside are served; one gone, a partner gets in again.
  EXPECT_TRUE(connectes[0]->relache());
  connectes.erase(connectes.begin());
  bool encore = false;
  for (int i = 0; i < 50 && !encore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    encore = connecte();
    if (!encore) connectes.pop_back();
  }
  EXPECT_TRUE(encore);
  for (auto& c : connectes) EXPECT_TRUE(c->relache());
  std::string log;
  for (int i = 0; i < 50 && !contient(log, "Connexions refusees"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = hubtest::read_file(env->dir() / "zavodevid-plafond.out");
  }
  EXPECT_TRUE(contient(log, "Connexions refusees")) << log;
  EXPECT_TRUE(contient(log, "Connexions non identifiees fermees")) << log;
  EXPECT_TRUE(contient(env->err("zavodevid-plafond"), hubtest::texte("Err_ZavodEvid_Connexions"))) << env->err("zavodevid-plafond");
  arrete(p);
}

// Connections opened at a steady rate from the given sources (the
// independent flooder), each silent once mode is done ("muet": at once,
// "octet": after one byte, "tls": after a whole TLS handshake,
// "tls-goutte": after a handshake and a byte every 0.1 s) until arrete().
class Inondation {
 public:
  Inondation(const std::string& hote, int port, int rythme, const std::string& sources, const std::string& mode = "muet")
      : d_("inondation") {
    const std::string arret = (d_.path() / "arret").string();
    fil_ = std::thread([this, arret, hote, port, rythme, sources, mode] {
      hubtest::run("INONDATION_MODE=" + mode + " INONDATION_ARRET='" + arret + "' /usr/bin/python3 '" INONDATION "' " +
                       hote + " " + std::to_string(port) + " " + std::to_string(rythme) + " 60 " + sources + " 2>&1",
                   &sortie_);
    });
  }
  ~Inondation() { arrete(); }
  // Connections the server closed.
  int arrete() {
    if (fil_.joinable()) {
      hubtest::write_file(d_.path() / "arret", "");
      fil_.join();
    }
    const auto p = sortie_.find("COUPEES ");
    return p == std::string::npos ? -1 : std::atoi(sortie_.c_str() + p + 8);
  }
  const std::string& sortie() const { return sortie_; }

 private:
  hubtest::TempDir d_;
  std::thread fil_;
  std::string sortie_;
};

// A flood of connections from many addresses (each then holds one place
// not through its CONNECT, the partner's own address too) does not push out
// a partner on its way in that takes its time between its steps: once its
// pre-connection (or its client certificate) proved a partner's credentials
// it gives way only after every connection that has not; before that, the
// flood's connections go first, whether they stay silent, send a byte and
// stop (against a partner whose first bytes come late after its connect) or
// finish a TLS handshake and stop (against a partner in its handshake).
// Over TCP and TLS, IPv4 and IPv6.
TEST_F(ServeurPesit, PartenaireEnRouteSousInondation) {
  // Forty places: a partner's client slowed by a loaded machine between
  // its steps is still not the one that waited longest for its peer within
  // a few flood connections.
  const std::string limites = "Connexions=80\r\nConnexionsNonIdentifiees=40\r\nConnexionsParAdresse=10\r\n";
  int port_clair = 0;
  pid_t clair = lance_dedie("zavodevid-inonde", port_clair, limites);
  ASSERT_GT(clair, 0) << env->err("zavodevid-inonde");
  // TLS without and with client certificates.
  const auto lance_tls = [&](const std::string& nom, int auth, int& port) {
    env->processus(nom);
    port = hubtest::free_port();
    q("INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_METH, SPP_LOG) SELECT 1, 7,"
      " PRO_ID, " + std::to_string(port) + ", 1, " + std::to_string(auth) + ", 0, 0 FROM PROCESSUS WHERE PRO_NOM = '" +
      nom + "'");
    return lance(nom, port, nullptr, limites);
  };
  int port_tls = 0, port_auth = 0;
  pid_t tls = lance_tls("zavodevid-inonde-tls", 0, port_tls);
  pid_t auth = lance_tls("zavodevid-inonde-auth", 1, port_auth);
  ASSERT_GT(tls, 0) << env->err("zavodevid-inonde-tls");
  ASSERT_GT(auth, 0) << env->err("zavodevid-inonde-auth");
  struct Cas {
    const char* nom;
    int port;
    const char* hote;
    const char* sources;  // of the flood: 40 IPv4 addresses, with the partner's own
    std::string debut;    // scenario options of the partner
    const char* mode = "muet";  // of the flood
    int rythme = 300;           // flood connections a second
    int essais = 1;             // sessions of the partner
  };
  const std::string attente = "\"avant_pre\": 0.5, ";
  const std::string tard = "\"avant_octets\": 0.03, ";
  const char* v4 = "127.0.0.2+39 127.0.0.1";
  const Cas cas[] = {
      {"tcp ipv4", port_clair, "127.0.0.1", v4, ""},
      {"tcp ipv6", port_clair, "::1", "127.0.0.2+39 ::1", ""},
      {"tls ipv4", port_tls, "127.0.0.1", v4, tls_client(false) + attente},
      {"tls ipv6", port_tls, "::1", "127.0.0.2+39 ::1", tls_client(false) + attente},
      {"tls certificat client", port_auth, "127.0.0.1", v4, tls_client(true) + attente},
      {"tcp octet puis rien", port_clair, "127.0.0.1", v4, tard, "octet"},
      // Handshakes cost the server: fewer a second (a server slower than
      // its flood cannot tell who waits for whom, and a partner's client
      // held by a loaded machine between its connect and its first bytes
      // is the only silent one), each of a few sessions must get through.
      {"tls poignees puis rien", port_tls, "127.0.0.1", v4, tls_client(false), "tls", 40, 5},
      // Bytes that never make a pre-connection are no step of a partner's,
      // over TLS as over TCP: a flood that trickles them after its
      // handshake goes before a partner that waits after its own.
      {"tls poignees puis goutte a goutte", port_tls, "127.0.0.1", v4, tls_client(false) + attente, "tls-goutte", 40,
       3},
      {"tls muet puis poignee", port_tls, "127.0.0.1", v4, tls_client(false) + tard},
  };
  const std::string pause = "{\"pause\": 0.5}";
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const std::string hote = std::string(c.hote) == "::1" ? "::1" : "127.0.0.1";
    Inondation flot(hote, c.port, c.rythme, c.sources, c.mode);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every place taken
    for (int i = 0; i < c.essais; ++i) {
      const Resultat r = appel(c.port, scenario({pause, connect(2), pause, release()},
                                                c.debut + "\"hote\": \"" + c.hote + "\", "));
      EXPECT_TRUE(r.a("PRE ACK0")) << r.sortie;
      EXPECT_TRUE(r.a("FPDU 4021")) << r.sortie;
      EXPECT_TRUE(r.a("FPDU 4024")) << r.sortie;
    }
    const int coupees = flot.arrete();
    // The flood filled the places: the server cut more of its connections
    // than it has places.
    EXPECT_GT(coupees, 80) << flot.sortie();
  }
  arrete(clair);
  arrete(tls);
  arrete(auth);
}

// Places not through their CONNECT cost little: on its default limits the
// server holds thousands, so that under a flood of silent connections from
// a hundred addresses (the partner's own among them) a partner with a real
// network's delays gets through, whether it waits before its pre-connection
// over TCP (IPv4, IPv6) or before or after its TLS handshake; not one of
// the flood's connections had to be cut.
TEST_F(ServeurPesit, PartenaireLentSousInondation) {
  // The server lowers its places to what its descriptors allow.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max < 4096)
    GTEST_SKIP() << "open-file hard limit " << lim.rlim_max << ": too few places for a flood";
  int port_clair = 0, port_tls = 0;
  pid_t clair = lance_dedie("zavodevid-places", port_clair, "");
  pid_t tls = lance_dedie("zavodevid-places-tls", port_tls, "", {}, true);
  ASSERT_GT(clair, 0) << env->err("zavodevid-places");
  ASSERT_GT(tls, 0) << env->err("zavodevid-places-tls");
  struct Partenaire {
    const char* nom;
    const char* hote;
    std::string debut;  // scenario options
  };
  const struct {
    int port;
    std::vector<Partenaire> partenaires;  // at once
  } phases[] = {
      {port_clair,
       {{"tcp 0,4 s", "127.0.0.1", "\"avant_pre\": 0.4, "},
        {"tcp 1 s", "127.0.0.1", "\"avant_pre\": 1, "},
        {"tcp ipv6 1 s", "::1", "\"avant_pre\": 1, "}}},
      {port_tls,
       {{"tls 1 s avant la poignee", "127.0.0.1", tls_client(false) + "\"avant_octets\": 1, "},
        {"tls 1 s apres la poignee", "127.0.0.1", tls_client(false) + "\"avant_pre\": 1, "}}},
  };
  const std::string pause = "{\"pause\": 0.3}";
  for (const auto& ph : phases) {
    Inondation flot("127.0.0.1", ph.port, 300, "127.0.0.2+99 127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<Resultat> r(ph.partenaires.size());
    std::vector<std::thread> fils;
    for (std::size_t i = 0; i < r.size(); ++i)
      fils.emplace_back([&, i] {
        const Partenaire& p = ph.partenaires[i];
        r[i] = appel(ph.port, scenario({pause, connect(2), pause, release()},
                                       p.debut + "\"hote\": \"" + p.hote + "\", "));
      });
    for (std::thread& f : fils) f.join();
    for (std::size_t i = 0; i < r.size(); ++i) {
      SCOPED_TRACE(ph.partenaires[i].nom);
      EXPECT_TRUE(r[i].a("PRE ACK0")) << r[i].sortie;
      EXPECT_TRUE(r[i].a("FPDU 4021")) << r[i].sortie;
      EXPECT_TRUE(r[i].a("FPDU 4024")) << r[i].sortie;
    }
    EXPECT_EQ(flot.arrete(), 0) << flot.sortie();
  }
  arrete(clair);
  arrete(tls);
}

// What a caller that is nobody costs stays small: a pre-connection record
// of another length is refused at once, not awaited whole; refused
// pre-connections have a few journal rows of their own per address in a
// minute (a hundred in all), the others one row per address (written at
// the latest at the stop).
TEST_F(ServeurPesit, PreconnexionsRefuseesBornees) {
  int port = 0;
  pid_t p = lance_dedie("zavodevid-refus", port, "");
  ASSERT_GT(p, 0) << env->err("zavodevid-refus");
  {
    Appelant a(port);
    ASSERT_TRUE(a.ecrit(std::string("\xff\xff") + Appelant::ebcdic("PESIT   CLIENT  SECRET  ")));
    EXPECT_EQ(a.lit_bloc(3000), Appelant::ebcdic("NACK1"));
  }
  const struct {
    const char* source;
    const char* demandeur;
    int refus, lignes;  // refused, rows of their own
  } adresses[] = {{"127.0.0.5", "FLOT5", 8, 5}, {"127.0.0.6", "FLOT6", 2, 2}};
  for (const auto& ad : adresses)
    for (int i = 0; i < ad.refus; ++i) {
      Appelant a(port, ad.source);
      std::string pre = ad.demandeur;
      pre = "PESIT   " + pre + std::string(8 - pre.size(), ' ') + "FAUX    ";
      ASSERT_TRUE(a.ecrit(Appelant::bloc(Appelant::ebcdic(pre))));
      EXPECT_EQ(a.lit_bloc(10000), Appelant::ebcdic("NACK1"));
    }
  // A flood of them from a hundred addresses: a hundred rows of their own
  // in the minute in all (the ones above included), then one per address.
  // None of them costs a look-up in the database each: a requester no
  // identifier of the client can be is refused as it stands.
  const auto lectures = [] {
    return std::atol(q("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_SELECT'").c_str());
  };
  int coupees = 0;
  long lues = lectures();
  {
    Inondation flot("127.0.0.1", port, 400, "127.0.1.1+100", "preconnexion");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    coupees = flot.arrete();
  }
  lues = lectures() - lues;
  // A partner's identifier added meanwhile is known within a second or so.
  q("INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (10, 1, 'NOUVEAU', 'NEUF')");
  std::string reponse;
  for (const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       reponse != Appelant::ebcdic("ACK0") && std::chrono::steady_clock::now() < fin;) {
    Appelant a(port);
    ASSERT_TRUE(a.ecrit(Appelant::bloc(Appelant::ebcdic("PESIT   NOUVEAU NEUF    "))));
    reponse = a.lit_bloc(10000);
    if (reponse != Appelant::ebcdic("ACK0")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  q("DELETE FROM IDENT WHERE IDE_VAL = 'NOUVEAU'");
  EXPECT_EQ(reponse, Appelant::ebcdic("ACK0"));
  // Nor does a wrong password under a known identifier.
  constexpr int FAUX = 40;
  long lues_faux = lectures();
  for (int i = 0; i < FAUX; ++i) {
    Appelant a(port, "127.0.0.7");
    ASSERT_TRUE(a.ecrit(Appelant::bloc(Appelant::ebcdic("PESIT   CLIENT  FAUX" + std::to_string(10 + i) + "  "))));
    EXPECT_EQ(a.lit_bloc(10000), Appelant::ebcdic("NACK1"));
  }
  lues_faux = lectures() - lues_faux;
  arrete(p);
  EXPECT_LT(lues * 20, coupees) << lues << " look-ups";
  EXPECT_LT(lues_faux * 4, FAUX) << lues_faux << " look-ups";
  EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID WHERE SPT_LIB_RET LIKE '%(FLOOD)'"), "92\n");
  std::istringstream resumes(q("SELECT SPT_LIB_RET FROM ZAVODEVID WHERE SPT_LIB_RET LIKE '%(127.0.1.%)'"));
  int lignes = 0, comptees = 0;
  for (std::string l; std::getline(resumes, l); ++lignes) comptees += std::atoi(l.c_str() + l.rfind(" : ") + 3);
  EXPECT_LE(lignes, 100);
  EXPECT_GT(coupees, 200);
  EXPECT_GE(92 + comptees, coupees);
  for (const auto& ad : adresses) {
    SCOPED_TRACE(ad.source);
    EXPECT_EQ(q("SELECT COUNT(*) FROM ZAVODEVID WHERE SPT_LIB_RET LIKE '%(" + std::string(ad.demandeur) + ")'"),
              std::to_string(ad.lignes) + "\n");
    const std::string resume = q("SELECT SPT_LIB_RET FROM ZAVODEVID WHERE SPT_CODE_RET = 4 AND SPT_LIB_RET LIKE '%(" +
                                 std::string(ad.source) + ")'");
    if (ad.refus > ad.lignes)
      EXPECT_EQ(resume, std::string(hubtest::texte("Msg_PeSIT_PreconnexionsRefusees")) + " : " +
                            std::to_string(ad.refus - ad.lignes) + " (" + std::string(ad.source) + ")\n");
    else
      EXPECT_EQ(resume, "");
  }
}

// One partner's credentials hold ConnexionsParPartenaire places at most:
// the next CONNECT is refused with a diagnostic and journaled; another
// partner still gets in, and so does the first once a place is freed.
TEST_F(ServeurPesit, PlafondParPartenaire) {
  int port = 0;
  pid_t p = lance_dedie("zavodevid-partenaire", port, "ConnexionsParPartenaire=2\r\n");
  ASSERT_GT(p, 0) << env->err("zavodevid-partenaire");
  auto a = std::make_unique<Appelant>(port);
  Appelant b(port);
  ASSERT_TRUE(a->connecte());
  ASSERT_TRUE(b.connecte());
  const std::string refus = q("SELECT COUNT(*) FROM ZAVODEVID WHERE SPT_LIB_RET LIKE '%PeSIT 202%'");
  Resultat r = appel(port, scenario({connect(2)}));
  EXPECT_TRUE(r.a("PRE ACK0")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU 4022 dest=5 src=0 ctl=1 2=0200ca")) << r.sortie;
  EXPECT_TRUE(r.a("FIN ferme")) << r.sortie;
  EXPECT_EQ(std::stoi(q("SELECT COUNT(*) FROM ZAVODEVID WHERE SPT_LIB_RET LIKE '%PeSIT 202%'")), std::stoi(refus) + 1);
  // Another partner is not held back by the first one's places.
  std::string autre = connect(2);
  autre.replace(autre.find(hex_texte("CLIENT")), hex_texte("CLIENT").size(), hex_texte("AUTRE"));
  r = appel(port, scenario({autre, release()}, "\"pre\": [\"PESIT\", \"AUTRE\", \"MDP\"], "));
  EXPECT_TRUE(r.a("FPDU 4021")) << r.sortie;
  EXPECT_TRUE(r.a("FPDU 4024")) << r.sortie;
  // A place freed is taken again.
  EXPECT_TRUE(a->relache());
  a.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Appelant c(port);
  EXPECT_TRUE(c.connecte());
  EXPECT_TRUE(b.relache());
  EXPECT_TRUE(c.relache());
  arrete(p);
}

// A reception cut off and not taken up within JoursReprise days: at start
// its row is closed as given up, its restart points and work file go and
// the journal says so; its transfer identifier starts a new transfer again.
// Receptions written to within the retention, and those of recent rows,
// stay; restart points left without a reception under way go. Copies of
// files served and receptions not yet named that a killed server left go
// once an hour old.
TEST_F(ServeurPesit, ReceptionsAbandonneesNettoyees) {
  const auto reception = [&](const std::string& nom, int jours) {
    q("INSERT INTO ZAVODEVID_FICHIER (CLT_ID, FIC_ID, PAR_EMET_ID, PAR_DEST_ID, SPF_NOM, SPF_MODE, SPF_ETAT, SPF_DATE_CREATION)"
      " VALUES (1, 0, 8, 7, '" + nom + "', 2, 0, NOW() - INTERVAL " + std::to_string(jours) + " DAY)");
    return std::stoi(q("SELECT MAX(SPF_ID) FROM ZAVODEVID_FICHIER"));
  };
  const auto travail = [&](int spf, int jours) {
    const fs::path f = env->dir() / "tmp" / ("zavodevid-" + std::to_string(spf) + ".dat");
    hubtest::write_file(f, std::string(1000, 'x'));
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(24 * jours));
    return f;
  };
  const auto points = [&](int spf, int id) {
    q("INSERT INTO ZAVODEVID_SYNCHRO (CLT_ID, PAR_ID, SPF_ID, SPT_ID_TRANS, SPS_POINT_SYNCHRO, SPS_SEEK) VALUES (1, 8, " +
      std::to_string(spf) + ", " + std::to_string(id) + ", 1, 500), (1, 8, " + std::to_string(spf) + ", " +
      std::to_string(id) + ", 2, 1000)");
  };
  std::vector<fs::path> orphelins, en_usage;
  const struct {
    const char* nom;
    int minutes;
  } copies[] = {{"zavodevid-sAb3xQz.dat", 61}, {"zavodevid-cAb3xQz.dat", 61}, {"zavodevid-sUn2jou.dat", 0}};
  for (const auto& c : copies) {
    const fs::path f = env->dir() / "tmp" / c.nom;
    hubtest::write_file(f, "copie d'un fichier servi");
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::minutes(c.minutes));
    (c.minutes > 60 ? orphelins : en_usage).push_back(f);
  }
  const int vieille = reception("VIEILLE", 10), reprise = reception("REPRISE4J", 10), recente = reception("RECENTE", 0);
  const fs::path f_vieille = travail(vieille, 10), f_reprise = travail(reprise, 4), f_recente = travail(recente, 0);
  points(vieille, 0x61);
  points(reprise, 0x62);
  points(recente, 0x63);
  points(987654, 0x64);  // no reception under way
  const auto compte = [&](int spf) {
    return q("SELECT COUNT(*) FROM ZAVODEVID_SYNCHRO WHERE SPF_ID = " + std::to_string(spf));
  };
  int port = 0;
  pid_t p = lance_dedie("zavodevid-menage", port, "JoursReprise=5\r\n");
  ASSERT_GT(p, 0) << env->err("zavodevid-menage");
  for (int i = 0; i < 200 && compte(987654) != "0\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_ID = " + std::to_string(vieille)), "2\n");
  EXPECT_EQ(compte(vieille), "0\n");
  EXPECT_FALSE(fs::exists(f_vieille));
  EXPECT_EQ(compte(987654), "0\n");
  for (const fs::path& f : orphelins) EXPECT_FALSE(fs::exists(f)) << f;
  for (const fs::path& f : en_usage) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(q("SELECT SPT_CODE_RET, SPT_ID_TRANS, PAR_EMET_ID, SPT_FIC_NOM FROM ZAVODEVID WHERE SPF_ID = " +
              std::to_string(vieille)),
            "4\t97\t8\tVIEILLE\n");
  for (const auto& [spf, f] : {std::pair<int, fs::path>{reprise, f_reprise}, {recente, f_recente}}) {
    EXPECT_EQ(q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_ID = " + std::to_string(spf)), "0\n") << spf;
    EXPECT_EQ(compte(spf), "2\n") << spf;
    EXPECT_TRUE(fs::exists(f)) << spf;
  }
  // The identifier of the reception given up starts a new transfer.
  const Resultat r = appel(port, scenario({connect(0), create("NOUVELLE", 0x61), release()}));
  EXPECT_TRUE(r.a("FPDU C030 dest=5 src=0 ctl=1 2=000000 13=000061")) << r.sortie;
  arrete(p);
}

}  // namespace

// ---------------------------------------------------------------- kinds of database

namespace {

// A reception given up is closed by the one row its statement changes, on
// each kind of database: under way, it closes once; already closed,
// complete, or a served file, it is left as it is and said so.
class ReceptionAbandonnee : public ::testing::TestWithParam<hubtest::GenreBase> {};
INSTANTIATE_TEST_SUITE_P(Bases, ReceptionAbandonnee, ::testing::ValuesIn(hubtest::kGenresBase),
                         [](const auto& i) { return hubtest::nom_genre(i); });

TEST_P(ReceptionAbandonnee, FermeeUneSeuleFois) {
  moteurtest::EnvMoteur env;
  const auto fichier = [&](const char* nom, int mode, int etat) {
    env.q("INSERT INTO ZAVODEVID_FICHIER (CLT_ID, FIC_ID, PAR_EMET_ID, PAR_DEST_ID, SPF_NOM, SPF_MODE, SPF_ETAT)"
          " VALUES (1, 0, 8, 7, '" + std::string(nom) + "', " + std::to_string(mode) + ", " + std::to_string(etat) + ")");
    return std::stoi(env.q("SELECT MAX(SPF_ID) FROM ZAVODEVID_FICHIER"));
  };
  const int en_cours = fichier("EN_COURS", 2, 0), complet = fichier("COMPLET", 2, 1), servi = fichier("SERVI", 1, 0);
  ASSERT_EQ(hubtest::connecte_genre(GetParam().type, env.base()), 0) << sql_ErreurBase();
  const struct {
    int spf_id, clt_id, rc;
    const char* etat;
  } cas[] = {{en_cours, 2, 1, "0"}, {en_cours, 1, 0, "2"}, {en_cours, 1, 1, "2"}, {complet, 1, 1, "1"}, {servi, 1, 1, "0"}};
  for (const auto& c : cas) {
    SCOPED_TRACE(std::to_string(c.spf_id) + "/" + std::to_string(c.clt_id));
    EXPECT_EQ(abandonne_reception(c.clt_id, c.spf_id), c.rc) << sql_DerniereErreur();
    EXPECT_EQ(env.q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_ID = " + std::to_string(c.spf_id)),
              std::string(c.etat) + "\n");
  }
  sql_RazModule();
}

}  // namespace

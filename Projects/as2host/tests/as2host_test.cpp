// AS2 end to end: the engine's PRESAS2 (in this process) sends stored files
// to the real as2host program over HTTP and HTTPS; its AS2 server package
// opens them and answers a signed receipt; the engine's COLAS2 collects
// them into a second flux. Partner failures are played by a small server
// of canned answers; the collector's own cases by SERVAS2 rows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <random>
#include <thread>

#include <zlib.h>

#include "activite.h"
#include "as2_commun.h"
#include "inondeur.h"
#include "repertoires_env.h"
#include "serveur_https.h"
#include "session_programme.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

constexpr const char* PHRASE = "phrase-as2";
const std::string FICHIER = std::string("UNB+UNOC:3+HUB-A+HUB-B'\nUNH+1+INVOIC'\r\n\0\xe9t\xe9", 44);

bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

// Two AS2 identities (certificate and encrypted key), made once.
struct Identites {
  hubtest::TempDir dir{"as2id"};
  Identites() {
    for (const char* n : {"A", "B"})
      hubtest::run("cd '" + dir.str() + "' && openssl req -x509 -newkey rsa:2048 -passout pass:" + PHRASE +
                   " -keyout " + n + ".key -out " + n + ".cer -days 3 -subj /CN=hub-" + n + " 2>/dev/null");
  }
  fs::path cer(const std::string& n) const { return dir / (n + ".cer"); }
  fs::path key(const std::string& n) const { return dir / (n + ".key"); }
};
const Identites& identites() {
  static Identites i;
  return i;
}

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

// f(remote address, state, "tx_queue:rx_queue") for each socket of the
// program on that port (IPv4 and IPv6), as the kernel lists them.
template <typename F>
void sockets_du_port(int port, F f) {
  char suffixe[8];
  std::snprintf(suffixe, sizeof suffixe, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream t(table);
    std::string ligne;
    std::getline(t, ligne);  // titles
    while (std::getline(t, ligne)) {
      std::istringstream l(ligne);
      std::string rang, local, distant, etat, files;
      l >> rang >> local >> distant >> etat >> files;
      if (local.ends_with(suffixe)) f(distant, etat, files);
    }
  }
}

// Connections to that port that the program holds or has yet to take from
// its listener: its side of them established, or closed by the client and
// not yet by it.
int connexions_serveur(int port) {
  int n = 0;
  sockets_du_port(port, [&](const std::string&, const std::string& etat, const std::string&) {
    n += etat == "01" || etat == "08";
  });
  return n;
}

// One canned answer per connection: the request (head and body) is read,
// then the answer made from it is written and the connection closed.
class ServeurFactice {
 public:
  using Reponse = std::function<std::string(const std::string& tete, const std::string& corps)>;
  explicit ServeurFactice(Reponse r) : reponse_(std::move(r)) {
    ecoute_ = socket(AF_INET, SOCK_STREAM, 0);
    int un = 1;
    setsockopt(ecoute_, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ecoute_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(ecoute_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    listen(ecoute_, 4);
    fil_ = std::thread([this] { boucle(); });
  }
  ~ServeurFactice() {
    fin_ = true;
    shutdown(ecoute_, SHUT_RDWR);
    close(ecoute_);
    fil_.join();
  }
  int port() const { return port_; }
  std::string derniere_tete() const {
    std::lock_guard<std::mutex> l(verrou_);
    return tete_;
  }

 private:
  void boucle() {
    while (!fin_) {
      const int c = accept(ecoute_, nullptr, nullptr);
      if (c < 0) return;
      std::string recu;
      char b[65536];
      std::size_t fin_tete = std::string::npos;
      std::size_t attendu = 0;
      for (;;) {
        const ssize_t n = read(c, b, sizeof b);
        if (n <= 0) break;
        recu.append(b, static_cast<std::size_t>(n));
        if (fin_tete == std::string::npos && (fin_tete = recu.find("\r\n\r\n")) != std::string::npos) {
          const auto p = recu.find("Content-length: ");
          attendu = p == std::string::npos ? 0 : std::stoul(recu.substr(p + 16));
        }
        if (fin_tete != std::string::npos && recu.size() >= fin_tete + 4 + attendu) break;
      }
      const std::string tete = recu.substr(0, fin_tete);
      {
        std::lock_guard<std::mutex> l(verrou_);
        tete_ = tete;
      }
      const std::string r = reponse_(tete, fin_tete == std::string::npos ? "" : recu.substr(fin_tete + 4));
      std::size_t fait = 0;
      while (fait < r.size()) {
        const ssize_t n = write(c, r.data() + fait, r.size() - fait);
        if (n <= 0) break;
        fait += static_cast<std::size_t>(n);
      }
      close(c);
    }
  }
  Reponse reponse_;
  int ecoute_ = -1, port_ = 0;
  std::atomic<bool> fin_{false};
  mutable std::mutex verrou_;
  std::string tete_;
  std::thread fil_;
};

std::string valeur_entete(const std::string& tete, const std::string& nom) {
  const auto p = tete.find(nom + ": ");
  if (p == std::string::npos) return "";
  const auto f = tete.find("\r\n", p);
  return tete.substr(p + nom.size() + 2, f - p - nom.size() - 2);
}

std::string sha1_base64(const std::string& d) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), h, &n, EVP_sha1(), nullptr);
  return AS2_base64(std::string(reinterpret_cast<char*>(h), n));
}

// A receipt: unsigned report, or signed by identity `signataire`; champ is
// the Disposition field's value as written.
std::string recu_champ(const std::string& original, const std::string& mic, const std::string& champ,
                       const std::string& signataire) {
  const std::string rapport =
      "Content-Type: multipart/report; report-type=disposition-notification; boundary=\"r1\"\r\n\r\n"
      "--r1\r\nContent-Type: text/plain\r\n\r\nrecu\r\n--r1\r\nContent-Type: message/disposition-notification\r\n\r\n"
      "Original-Message-ID: " + original + "\r\n" +
      (mic.empty() ? "" : "Received-content-MIC: " + mic + ", sha1\r\n") +
      "Disposition:" + champ + "\r\n\r\n--r1--\r\n";
  const std::string tete = "HTTP/1.1 200 OK\r\nAS2-From: HUB-B\r\nAS2-To: HUB-A\r\nMessage-ID: <mdn@b>\r\n";
  if (signataire.empty()) return tete + rapport;
  hubtest::TempDir d("as2recu");
  hubtest::write_file(d / "p", rapport);
  hubtest::run("openssl cms -sign -binary -outform DER -in '" + (d / "p").string() + "' -signer '" +
               identites().cer(signataire).string() + "' -inkey '" + identites().key(signataire).string() +
               "' -passin pass:" + PHRASE + " -out '" + (d / "s").string() + "' 2>/dev/null");
  return tete + "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha1; "
                "boundary=\"s1\"\r\n\r\n--s1\r\n" + rapport +
         "\r\n--s1\r\nContent-Type: application/pkcs7-signature; name=smime.p7s\r\nContent-Transfer-Encoding: "
         "binary\r\n\r\n" + hubtest::read_file(d / "s") + "\r\n--s1--\r\n";
}
std::string recu(const std::string& original, const std::string& mic, const std::string& disposition,
                 const std::string& signataire) {
  return recu_champ(original, mic, " automatic-action/MDN-sent-automatically; " + disposition, signataire);
}

class As2Host : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    std::ofstream(env.dir() / (env.nom() + ".cnf"), std::ios::app)
        << "HttpAC=" << hubtest::certificats_https().ac().string() << "\r\n";
    // Customer, partners A (us, 7) and B (them, 8) with their AS2 names.
    env.q("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'acme');"
          "INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (7, 1, 'nous', 1), (8, 1, 'eux', 1),"
          " (9, 1, 'inactif', 0);"
          "INSERT INTO PAR_DARU (PNY_ID, PNY_NOM, PNY_ROLE) VALUES (50, 'AS2', 3);"
          "INSERT INTO ADRESSE (ADR_ID, CLT_ID, PAR_ID) VALUES (70, 1, 7), (80, 1, 8), (90, 1, 9);"
          "INSERT INTO VAL_PAR_ADR (ADR_ID, CLT_ID, PNY_ID, VPA_VAL) VALUES (70, 1, 50, 'HUB-A'),"
          " (80, 1, 50, 'HUB-B'), (90, 1, 50, 'HUB-C')");
    banque = env.dir() / "acme" / "certificat";
    fs::create_directories(banque);
    for (const char* n : {"A", "B"}) {
      fs::copy_file(identites().cer(n), banque / (std::string(n) + ".cer"));
      fs::copy_file(identites().key(n), banque / (std::string(n) + "-CLE.key"));
    }
    env.q(std::string("INSERT INTO CERTIFICAT (CRT_ID, CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE) VALUES "
                      "(10, 1, 7, 'A', 320), (20, 1, 8, 'B', 320);"
                      "INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_PWD, KEY_CRT_ID) VALUES "
                      "(1, 7, 'A-CLE', '") + PHRASE + "', 10), (1, 8, 'B-CLE', '" + PHRASE + "', 20)");
    fic = env.stocke(FICHIER);
  }
  void TearDown() override {
    arrete_hote();
    arrete(pid_b);
    TPS_horloge_reelle();
  }

  void demarre_hote(const std::string& reglages = "") {
    port_http = hubtest::free_port();
    port_https = hubtest::free_port();
    pid = lance_hote("as2host", port_http, port_https, reglages);
  }
  // Starts the program under the name nom (its own settings file and
  // PROCESSUS row) on the ports given (0: none); its pid, -1 when it ended
  // before serving.
  // Started again under a name already used, it keeps its row and link.
  pid_t lance_hote(const std::string& nom, int http, int https, const std::string& reglages = "") {
    if (!fs::exists(env.dir() / nom)) {
      env.moteur().processus(nom);
      fs::create_symlink(hubtest::bin_dir() / "as2host", env.dir() / nom);
    }
    if (!fs::exists(env.dir() / "libas2")) fs::create_symlink(hubtest::bin_dir() / "libas2", env.dir() / "libas2");
    const auto& c = hubtest::certificats_https();
    hubtest::write_file(env.dir() / (nom + ".cnf"),
                        env.moteur().general() + "[AS2]\r\nAdresse=127.0.0.1\r\nPortHttp=" + std::to_string(http) +
                            "\r\nPortHttps=" + std::to_string(https) + "\r\nCertificatHttps=" +
                            c.serveur().string() + "\r\nCleHttps=" + c.cle_serveur().string() + "\r\nTailleMax=1048576\r\n" + reglages);
    const std::string prog = (env.dir() / nom).string();
    const pid_t p = fork();
    if (p == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl(prog.c_str(), prog.c_str(), "-c", static_cast<char*>(nullptr));
      _exit(127);
    }
    auto ouvert = [](int port) { return port == 0 || port_ouvert(port); };
    auto sondes = [](int port) { return port == 0 ? 0 : connexions_serveur(port); };
    // Until both ports answer or the program ends; a loaded machine may take
    // minutes to start it under the sanitizers (its interpreter, its
    // database session), so the bound is a deadline, not a count of polls.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int st = 0;
    while (std::chrono::steady_clock::now() < limite && !(ouvert(http) && ouvert(https))) {
      if (waitpid(p, &st, WNOHANG) == p) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The ports answer as soon as they listen, before the program serves
    // them: it serves once it has taken the probes from its listeners and
    // dropped them.
    while (std::chrono::steady_clock::now() < limite && sondes(http) + sondes(https) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return p;
  }
  // The program's exit status (-1 when it had to be killed).
  int arrete_hote() { return arrete(pid); }
  static int arrete(pid_t& p) {
    if (p <= 0) return -1;
    kill(p, SIGINT);
    int st = 0;
    for (int i = 0; i < 400 && waitpid(p, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (waitpid(p, &st, WNOHANG) == 0) {
      kill(p, SIGKILL);
      waitpid(p, &st, 0);
      code = -1;
    }
    p = -1;
    return code;
  }

  int envoi(const reptest::Valeurs& v) {
    reptest::Valeurs tout = {{"PAR_EMET_ID", "7"}, {"PAR_DEST_ID", "8"}, {"E_ADRESSE_EMET", "'HUB-A'"},
                             {"E_ADRESSE_DEST", "'HUB-B'"}, {"E_SUJET", "'Facture #{DATECOUR,SSAA}'"},
                             {"E_ALGO", "'sha1'"}, {"E_ENCODAGE", "'binary'"},
                             {"E_CONTENT_TYP", "'application/edifact'"}};
    for (const auto& x : v) {
      std::erase_if(tout, [&](const auto& y) { return y.first == x.first; });
      tout.push_back(x);
    }
    return env.entree("E_PRESAS2", tout, fic);
  }
  // The hub sends partner `par` its AS2 messages at `adresse`
  // (E_ADR_PORT_DEST of a PRESAS2 step of a flux to it), written in the
  // step itself or, with `jeu`, in the step's parameter set.
  void envoi_configure(int par, const std::string& adresse, bool jeu = false) {
    const std::string n = std::to_string(100 + ++configures);
    env.q("INSERT IGNORE INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_ROLE) VALUES (51, 32, 'ADR_PORT_DEST', 1);"
          "INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM) VALUES (" + n + ", 1, 32);"
          "INSERT INTO FLUX (FLX_ID, CLT_ID, PAR_EMET_ID, PAR_DEST_ID) VALUES (" + n + ", 1, 7, " +
          std::to_string(par) + ");"
          "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID) VALUES (" + n + ", 1, " + n + ", " + n + ", " +
          (jeu ? n : "0") + ");" +
          (jeu ? "INSERT INTO PAR_GEN (PGE_ID, CLT_ID) VALUES (" + n + ", 1);"
                 "INSERT INTO VAL_PAR_GEN (PGE_ID, PNY_ID, VPG_VAL) VALUES (" + n + ", 51, " + lit(adresse) + ")"
               : "INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES (" + n + ", 51, " + lit(adresse) + ")"));
  }
  std::vector<std::string> final_presas2(int e) {
    return env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE, S_CODE, S_ETAT, S_MIC, S_FROM, S_TO FROM S_PRESAS2 "
                     "WHERE E_ID = " + std::to_string(e) + " AND S_RESULT IN (1, 4)");
  }

  EnvRep env;
  fs::path banque;
  int fic = 0;
  pid_t pid = -1, pid_b = -1;
  int port_http = 0, port_https = 0;
  int configures = 0;
};

// ------------------------------------------------------------------ end to end

TEST_F(As2Host, FluxParAs2VersLHoteEtCollecte) {
  demarre_hote();
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  const struct {
    std::string ssl, c, s, e;
    int port;
  } cas[] = {{"N", "O", "O", "O", port_http}, {"O", "N", "O", "N", port_https}, {"N", "N", "N", "N", port_http}};
  std::vector<int> envois;
  for (const auto& k : cas)
    envois.push_back(envoi({{"E_ADR_PORT_DEST", lit("127.0.0.1:" + std::to_string(k.port))}, {"E_USE_SSL", lit(k.ssl)},
                            {"E_FIC_COMPR", lit(k.c)}, {"E_FIC_SIGN", lit(k.s)}, {"E_FIC_CRYPT", lit(k.e)},
                            {"E_MDN", "'O'"}, {"E_MDN_SIGN", "'O'"}}));
  ASSERT_EQ(entree_PRESAS2(env.num()), 3) << env.err();
  for (std::size_t i = 0; i < envois.size(); ++i) {
    SCOPED_TRACE(i);
    const auto r = final_presas2(envois[i]);
    ASSERT_EQ(r.size(), 8u) << env.err();
    EXPECT_EQ(r[0], "1") << r[2];
    EXPECT_EQ(r[2], texte("Msg_AS2_FicEmisMDNOK"));
    EXPECT_EQ(r[3], "200");
    EXPECT_EQ(r[4], "PROCESSED");
    EXPECT_EQ(r[5].size(), 28u);
    EXPECT_EQ(r[6], "HUB-B");  // the receipt's names
    EXPECT_EQ(r[7], "HUB-A");
    // The sending row came first, with the same MIC.
    EXPECT_EQ(env.q("SELECT S_MIC FROM S_PRESAS2 WHERE S_RESULT = 2 AND E_ID = " + std::to_string(envois[i])),
              r[5] + "\n");
  }
  EXPECT_EQ(env.q("SELECT SA2_FIC_COMPR, SA2_FIC_SIGN, SA2_FIC_CRYPT, SA2_MDN_SIGN FROM SERVAS2 ORDER BY SA2_ID"),
            "O\tO\tO\tO\nN\tO\tN\tO\nN\tN\tN\tO\n");

  // The collector hands them to the second flux.
  const int col = env.entree("E_COLAS2", {{"PAR_EMET_ID", "7"}, {"PAR_DEST_ID", "8"}});
  ASSERT_EQ(entree_COLAS2(env.num()), 1) << env.err();
  const auto lignes = env.lignes("SELECT S_RESULT, FIC_ID, S_ALIAS_EMET, S_ALIAS_DEST, S_FIC_SIGN, S_CONTENT_TYP, "
                                 "PAR_EMET_ID, PAR_DEST_ID FROM S_COLAS2 WHERE E_ID = " + std::to_string(col) +
                                 " ORDER BY S_ID");
  ASSERT_EQ(lignes.size(), 3u);
  for (const auto& l : lignes) {
    EXPECT_EQ(l[0], "1");
    EXPECT_EQ(env.contenu(std::stoi(l[1])), FICHIER);
    EXPECT_EQ(l[2], "HUB-A");
    EXPECT_EQ(l[3], "HUB-B");
    EXPECT_EQ(l[5], "application/edifact");
    EXPECT_EQ(l[6], "7");
    EXPECT_EQ(l[7], "8");
  }
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SERVAS2 WHERE SA2_ETATTRAIT = 1 AND SA2_DATETRAIT IS NOT NULL"), "3\n");
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_COLAS2"), "1\n");

  // A message the host cannot open (B's encryption certificate, newest
  // first, is A's and B holds no key for it) is recorded as an error and
  // answered processed/error in a receipt still signed by B.
  env.q("INSERT INTO CERTIFICAT (CRT_ID, CLT_ID, PAR_ID, CRT_ID_BANK, CRT_TYPE, CRT_DATE_VALID_AU) VALUES "
        "(30, 1, 8, 'A', 256, '2099-01-01')");
  const int mauvais = envoi({{"E_ADR_PORT_DEST", lit("127.0.0.1:" + std::to_string(port_http))},
                             {"E_FIC_CRYPT", "'O'"}, {"E_MDN", "'O'"}, {"E_MDN_SIGN", "'O'"}});
  ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
  const auto r = final_presas2(mauvais);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], "4");
  EXPECT_EQ(r[1], "13");
  EXPECT_EQ(r[2], texte("Err_AS2_Echange"));
  EXPECT_EQ(r[4], "PROCESSED/ERROR: DECRYPTION-FAILED");
  EXPECT_EQ(env.q("SELECT SA2_RESULT, SA2_NUMERR, FIC_ID IS NULL FROM SERVAS2 ORDER BY SA2_ID DESC LIMIT 1"),
            "4\t303005\t1\n");

  // A message above the host's size limit: refused, recorded as an error.
  const int petit = fic;
  fic = env.stocke(std::string(1100000, 'Z'));
  const int gros = envoi({{"E_ADR_PORT_DEST", lit("127.0.0.1:" + std::to_string(port_http))}, {"E_MDN", "'N'"},
                          {"E_FIC_SIGN", "'N'"}, {"E_FIC_CRYPT", "'N'"}, {"E_FIC_COMPR", "'N'"}});
  ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
  const auto rg = final_presas2(gros);
  ASSERT_EQ(rg.size(), 8u);
  EXPECT_EQ(rg[0], "4");
  EXPECT_EQ(rg[1], "-1");
  EXPECT_EQ(env.q("SELECT SA2_RESULT, SA2_NUMERR, FIC_ID IS NULL FROM SERVAS2 ORDER BY SA2_ID DESC LIMIT 1"),
            "4\t303006\t1\n");
  fic = petit;

  // An asynchronous receipt of a signed message: the sender records that
  // it waits for it, the host posts it to the address of the request.
  ServeurFactice mdn_async([](const std::string&, const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const int async = envoi({{"E_ADR_PORT_DEST", lit("127.0.0.1:" + std::to_string(port_http))}, {"E_MDN", "'O'"},
                           {"E_MDN_SIGN", "'O'"}, {"E_MDN_ASYNC", "'O'"}, {"E_FIC_SIGN", "'O'"},
                           {"E_MDN_DISPO_NOTIF_TO", lit("http://127.0.0.1:" + std::to_string(mdn_async.port()) + "/mdn")}});
  ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
  EXPECT_EQ(final_presas2(async)[2], texte("Msg_AS2_FicEmisAttenteMDN"));
  for (int i = 0; i < 200 && mdn_async.derniere_tete().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const std::string tete = mdn_async.derniere_tete();
  EXPECT_EQ(tete.rfind("POST /mdn HTTP/1.1\r\n", 0), 0u) << tete;
  EXPECT_TRUE(contient(tete, "AS2-From: HUB-B\r\n")) << tete;
  EXPECT_TRUE(contient(tete, "multipart/signed")) << tete;
  EXPECT_EQ(env.q("SELECT SA2_MDN_ASYNC FROM SERVAS2 ORDER BY SA2_ID DESC LIMIT 1"), "O\n");

  // Ctrl+C: the listeners close, the end date is written.
  EXPECT_EQ(arrete_hote(), 0);
  EXPECT_FALSE(port_ouvert(port_http));
  EXPECT_EQ(env.q("SELECT PRO_VERSION, PRO_DATE_START IS NOT NULL, PRO_DATE_END IS NOT NULL FROM PROCESSUS "
                  "WHERE PRO_NOM = 'as2host'"),
            "6.1.4\t1\t1\n");
}

// ------------------------------------------------------------------ outside senders

// A socket connected to the port of 127.0.0.1 (from the source address
// given, else from 127.0.0.1) that sends the bytes and then stays silent.
int client_muet(int port, const std::string& octets, const std::string& source = "") {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (!source.empty() && (inet_pton(AF_INET, source.c_str(), &a.sin_addr) != 1 ||
                          bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
    close(s);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  if (!octets.empty()) (void)!write(s, octets.data(), octets.size());
  return s;
}

// Whether the server closes the socket within the seconds given.
bool ferme_par_le_serveur(int s, int secondes) {
  timeval tv{secondes, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const ssize_t n = read(s, &c, 1);
  close(s);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(As2Host, ExpediteursDuDehors) {
  hubtest::TempDir d("dehors");
  demarre_hote("Connexions=4\r\nDelaiInactivite=4\r\nDelaiLecture=4\r\nSignatureExigee=HUB-A\r\n");
  ASSERT_TRUE(port_ouvert(port_http) && port_ouvert(port_https))
      << hubtest::read_file(env.dir() / "log" / "as2host.err");
  const std::string ac = hubtest::certificats_https().ac().string();
  // curl posts a message: the HTTP status; the answer's head and body in
  // "<name>.tete", "<name>.corps".
  auto poste = [&](const std::string& nom, int port, bool tls, const std::string& de, const std::string& id,
                   const std::string& type, const std::string& corps, const std::string& plus = "") {
    hubtest::write_file(d / (nom + ".in"), corps);
    hubtest::write_file(d / (nom + ".h"), "AS2-From: " + de + "\nAS2-To: HUB-B\nMessage-ID: " + id +
                                              "\nContent-Type: " + type + "\nSubject: Facture \xe9t\xe9\n" +
                                              "Disposition-Notification-To: x@y\n" + plus);
    std::string code;
    hubtest::run("curl -s --max-time 3 -o '" + (d / (nom + ".corps")).string() + "' -D '" +
                     (d / (nom + ".tete")).string() + "' -w '%{http_code}' --cacert '" + ac + "' -H @'" +
                     (d / (nom + ".h")).string() + "' --data-binary @'" + (d / (nom + ".in")).string() + "' " +
                     (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + "/as2",
                 &code);
    return code;
  };
  auto mdn = [&](const std::string& nom) { return hubtest::read_file(d / (nom + ".corps")); };
  auto derniere = [&](const std::string& cols) {
    return env.ligne("SELECT " + cols + " FROM SERVAS2 ORDER BY SA2_ID DESC LIMIT 1");
  };

  // Clients that stall (half a request head; a TLS connection that never
  // says hello) hold neither listener: curl is answered at once over both.
  const int muet_http = client_muet(port_http, "POST /as2 HTTP/1.1\r\nAS2-Fr");
  const int muet_tls = client_muet(port_https, "");
  ASSERT_GE(muet_http, 0);
  ASSERT_GE(muet_tls, 0);
  EXPECT_EQ(poste("un", port_http, false, "HUB-X", "<un@x>", "application/edi-x12", "UNB+1'"), "200");
  EXPECT_EQ(poste("deux", port_https, true, "HUB-X", "<deux@x>", "application/edi-x12", "UNB+2'"), "200");
  EXPECT_TRUE(contient(mdn("deux"), "; processed")) << mdn("deux");
  // Both stalled clients are dropped after the delay.
  EXPECT_TRUE(ferme_par_le_serveur(muet_http, 15));
  EXPECT_TRUE(ferme_par_le_serveur(muet_tls, 15));

  // Texts go to the database in Windows-1252.
  const auto l = derniere("HEX(SA2_SUJET), HEX(SA2_LIBELLE)");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "4661637475726520E974E9");
  EXPECT_TRUE(contient(l[1], "E7")) << l[1];  // "reçu"
  EXPECT_FALSE(contient(l[1], "C3")) << l[1];

  // The same Message-ID again: answered duplicate-document, stored once.
  EXPECT_EQ(poste("bis", port_http, false, "HUB-X", "<un@x>", "application/edi-x12", "UNB+1'"), "200");
  EXPECT_TRUE(contient(mdn("bis"), "processed/warning: duplicate-document")) << mdn("bis");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SERVAS2 WHERE SA2_MESSAGE_ID = '<un@x>'"), "1\n");
  // A Message-ID that differs only in letter case is another message.
  EXPECT_EQ(poste("autre", port_http, false, "HUB-X", "<UN@x>", "application/edi-x12", "UNB+1b'"), "200");
  EXPECT_TRUE(contient(mdn("autre"), "; processed\r\n")) << mdn("autre");
  EXPECT_EQ(env.q("SELECT SA2_MESSAGE_ID, FIC_ID IS NOT NULL FROM SERVAS2 WHERE SA2_MESSAGE_ID = '<un@x>' "
                  "ORDER BY SA2_ID"),
            "<un@x>\t1\n<UN@x>\t1\n");

  // HUB-A must sign: its message in clear is refused with an error receipt
  // and an error row, no file.
  EXPECT_EQ(poste("clair", port_http, false, "HUB-A", "<clair@a>", "application/edi-x12", "UNB+3'"), "200");
  EXPECT_TRUE(contient(mdn("clair"), "processed/error: insufficient-message-security")) << mdn("clair");
  EXPECT_EQ(derniere("SA2_RESULT, SA2_NUMERR, SA2_LIBELLE, FIC_ID IS NULL"),
            (std::vector<std::string>{"4", "303008", texte("Err_AS2_NonSigne"), "1"}));
  // The same partner written in lower case, quoted with a trailing blank:
  // the database (and so the collector) finds HUB-A under that name, so it
  // must sign just the same.
  EXPECT_EQ(poste("minuscules", port_http, false, "\"hub-a \"", "<minuscules@a>", "application/edi-x12", "UNB+3'"),
            "200");
  EXPECT_TRUE(contient(mdn("minuscules"), "processed/error: insufficient-message-security")) << mdn("minuscules");
  EXPECT_EQ(derniere("SA2_RESULT, SA2_NUMERR, SA2_ALIAS_EMET, FIC_ID IS NULL"),
            (std::vector<std::string>{"4", "303008", "hub-a ", "1"}));

  // Opaque signature (openssl cms): verified and unwrapped.
  const std::string edi = std::string("UNB+4'\r\n\0\xff", 10);
  hubtest::write_file(d / "entite", "Content-Type: application/edi-x12\r\n\r\n" + edi);
  ASSERT_EQ(hubtest::run("openssl cms -sign -nodetach -binary -outform DER -in '" + (d / "entite").string() +
                         "' -signer '" + identites().cer("A").string() + "' -inkey '" + identites().key("A").string() +
                         "' -passin pass:" + PHRASE + " -out '" + (d / "opaque.der").string() + "'"),
            0);
  EXPECT_EQ(poste("opaque", port_http, false, "HUB-A", "<opaque@a>",
                  "application/pkcs7-mime; smime-type=signed-data; name=smime.p7m",
                  hubtest::read_file(d / "opaque.der")),
            "200");
  EXPECT_TRUE(contient(mdn("opaque"), "; processed\r\n")) << mdn("opaque");
  const auto o = derniere("SA2_RESULT, SA2_FIC_SIGN, SA2_CONTENT_TYP, FIC_ID");
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0] + o[1] + o[2], "1Oapplication/edi-x12");
  EXPECT_EQ(env.contenu(std::stoi(o[3])), edi);

  // Encrypted for B, signature broken: the error row says it was encrypted.
  ASSERT_EQ(hubtest::run("openssl smime -sign -in '" + (d / "entite").string() + "' -signer '" +
                         identites().cer("A").string() + "' -inkey '" + identites().key("A").string() +
                         "' -passin pass:" + PHRASE + " -out '" + (d / "signe").string() + "' && sed -i 's/UNB+4/UNB+5/' '" +
                         (d / "signe").string() + "' && openssl cms -encrypt -aes256 -binary -outform DER -in '" +
                         (d / "signe").string() + "' -out '" + (d / "chiffre.der").string() + "' '" +
                         identites().cer("B").string() + "'"),
            0);
  EXPECT_EQ(poste("casse", port_http, false, "HUB-A", "<casse@a>", "application/pkcs7-mime; smime-type=enveloped-data",
                  hubtest::read_file(d / "chiffre.der")),
            "200");
  EXPECT_TRUE(contient(mdn("casse"), "authentication-failed")) << mdn("casse");
  EXPECT_EQ(derniere("SA2_RESULT, SA2_NUMERR, SA2_FIC_CRYPT, SA2_FIC_SIGN"),
            (std::vector<std::string>{"4", "303002", "O", "N"}));

  // Too large: the row gives the configured limit.
  // (curl may see the connection closed while it still sends.)
  poste("gros", port_http, false, "HUB-X", "<gros@x>", "application/edi-x12", std::string(1048577, 'Z'));
  std::string attendu = texte("Err_AS2_MessageTropGrand");
  attendu.replace(attendu.find("%s"), 2, "1048576");
  EXPECT_EQ(derniere("SA2_NUMERR, SA2_LIBELLE"), (std::vector<std::string>{"303006", attendu}));

  // The collector finds the sender written in lower case as the host found
  // it: the refusal reaches HUB-A's flux as an error, with no file.
  const int col = env.entree("E_COLAS2", {{"PAR_EMET_ID", "7"}, {"PAR_DEST_ID", "8"}});
  ASSERT_EQ(entree_COLAS2(env.num()), 1) << env.err();
  EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR, PAR_EMET_ID, FIC_ID IS NULL FROM S_COLAS2 WHERE S_MESSAGE_ID = "
                  "'<minuscules@a>' AND E_ID = " + std::to_string(col)),
            "4\t303008\t7\t1\n");
}

// A DER element: tag, definite length, content.
std::string der(unsigned char tag, const std::string& contenu) {
  std::string l;
  for (std::size_t n = contenu.size(); n > 0; n >>= 8) l.insert(l.begin(), static_cast<char>(n & 0xFF));
  if (contenu.size() >= 0x80) l.insert(l.begin(), static_cast<char>(0x80 | l.size()));
  if (contenu.empty()) l = std::string(1, '\0');
  return std::string(1, static_cast<char>(tag)) + l + contenu;
}

// A CMS CompressedData (zlib) of the bytes given, as RFC 3274 writes it.
std::string cms_compresse(const std::string& d) {
  uLongf n = compressBound(d.size());
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(d.data()), d.size(), 6);
  z.resize(n);
  const std::string compresse("\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x01\x09", 13);
  const std::string algo_zlib("\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x03\x08", 13);
  const std::string donnees("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 11);
  return der(0x30, compresse + der(0xA0, der(0x30, std::string("\x02\x01\x00", 3) + der(0x30, algo_zlib) +
                                                        der(0x30, donnees + der(0xA0, der(0x04, z))))));
}

TEST_F(As2Host, CouchesQuiNeSontPasMime) {
  // What a signature, an encryption or a compression holds is read as a
  // MIME entity only when it starts with a MIME header; any other content
  // is the file itself, kept byte for byte. The layer is told by its
  // structure, smime-type given or not.
  hubtest::TempDir d("couches");
  demarre_hote();
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  std::mt19937 alea(92);
  std::string aleatoire(100000, '\0');
  for (char& c : aleatoire) c = static_cast<char>(alea() & 0xFF);
  const std::string csv = "compte;montant\r\nFR76111;10.00\r\n\r\nFR76222;20.00\r\n";
  const std::string edi = std::string("UNB+4'\r\n\0\xff", 10);
  const std::string entite = "Content-Type: application/edi-x12\r\n\r\n" + edi;
  const std::string a = "-signer '" + identites().cer("A").string() + "' -inkey '" + identites().key("A").string() +
                        "' -passin pass:" + PHRASE;
  const std::string pour_b = " '" + identites().cer("B").string() + "'";
  const std::string chiffre = "openssl cms -encrypt -aes256 -binary -outform DER -in in -out out" + pour_b;
  const std::string signe = "openssl cms -sign -nodetach -binary -outform DER -in in -out out " + a;
  const struct {
    const char* id;
    std::string contenu, producteur, type, stocke, drapeaux, type_stocke;
  } cas[] = {
      // A CSV with an empty line, an encrypted random file, a text that
      // looks like a header but is none, a header never ended.
      {"<csv@a>", csv, chiffre, "application/pkcs7-mime; smime-type=enveloped-data", csv, "NNO",
       "application/octet-stream"},
      {"<alea@a>", aleatoire, chiffre, "application/pkcs7-mime; name=x.p7m", aleatoire, "NNO",
       "application/octet-stream"},
      {"<from@a>", "From: x\r\n\r\nUNB+5'", chiffre, "application/pkcs7-mime", "From: x\r\n\r\nUNB+5'", "NNO",
       "application/octet-stream"},
      {"<sans-fin@a>", "Content-Type: text/plain\r\nUNB+6'", chiffre, "application/pkcs7-mime; smime-type=enveloped-data",
       "Content-Type: text/plain\r\nUNB+6'", "NNO", "application/octet-stream"},
      // An opaque signature, with and without smime-type.
      {"<signe@a>", csv, signe, "application/pkcs7-mime; smime-type=signed-data", csv, "ONN",
       "application/octet-stream"},
      {"<signe-sans-type@a>", csv, signe, "application/pkcs7-mime; name=smime.p7m", csv, "ONN",
       "application/octet-stream"},
      // An entity stays one, whether encrypted without smime-type or
      // signed inside an encryption whose inner type lacks it too.
      {"<entite@a>", entite, chiffre, "application/pkcs7-mime", edi, "NNO", "application/edi-x12"},
      {"<imbrique@a>", entite,
       "openssl smime -sign -nodetach -binary -in in -out s " + a +
           " && sed -i 's/; smime-type=signed-data//' s && openssl cms -encrypt -aes256 -binary -outform DER -in s -out out" +
           pour_b,
       "application/pkcs7-mime", edi, "ONO", "application/edi-x12"},
      // Compressed (RFC 3274): a raw file, an entity.
      {"<compresse@a>", csv, "", "application/pkcs7-mime; smime-type=compressed-data", csv, "NON",
       "application/octet-stream"},
      {"<compresse-entite@a>", entite, "", "application/pkcs7-mime", edi, "NON", "application/edi-x12"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.id);
    hubtest::write_file(d / "in", c.contenu);
    if (c.producteur.empty())
      hubtest::write_file(d / "out", cms_compresse(c.contenu));
    else
      ASSERT_EQ(hubtest::run("cd '" + d.str() + "' && rm -f out && " + c.producteur), 0);
    std::string code;
    hubtest::run("curl -s --max-time 20 -o /dev/null -w '%{http_code}' -H 'AS2-From: HUB-A' -H 'AS2-To: HUB-B' "
                 "-H 'Message-ID: " + std::string(c.id) + "' -H 'Content-Type: " + c.type + "' --data-binary @'" +
                     (d / "out").string() + "' http://127.0.0.1:" + std::to_string(port_http) + "/as2",
                 &code);
    EXPECT_EQ(code, "200");
    const auto l = env.ligne("SELECT SA2_RESULT, SA2_LIBELLE, SA2_FIC_SIGN, SA2_FIC_COMPR, SA2_FIC_CRYPT, "
                             "SA2_CONTENT_TYP, FIC_ID FROM SERVAS2 WHERE SA2_MESSAGE_ID = '" + std::string(c.id) + "'");
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[0], "1") << l[1];
    EXPECT_EQ(l[2] + l[3] + l[4], c.drapeaux);
    EXPECT_EQ(l[5], c.type_stocke);
    if (l[0] != "1") continue;
    const std::string stocke = env.contenu(std::stoi(l[6]));
    EXPECT_TRUE(stocke == c.stocke) << stocke.size() << " bytes stored";
  }
}

TEST_F(As2Host, CouchesIllisibles) {
  // A body whose base64 does not end whole, or in an encoding unknown, is
  // refused, never stored short, empty or still encoded; the header of what a layer holds has the request head's limits:
  // beyond, the layer is refused unread.
  hubtest::TempDir d("illisibles");
  demarre_hote();
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  std::string entetes;
  for (int i = 0; i < 100; ++i) entetes += "X-" + std::to_string(i) + ": v\r\n";
  hubtest::write_file(d / "in", "Content-Type: application/edi-x12\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJDRA\r\n");
  ASSERT_EQ(hubtest::run("cd '" + d.str() + "' && openssl cms -sign -nodetach -binary -outform DER -in in -out signe "
                         "-signer '" + identites().cer("A").string() + "' -inkey '" + identites().key("A").string() +
                         "' -passin pass:" + PHRASE),
            0);
  const struct {
    const char* id;
    std::string corps, type, encodage;
  } cas[] = {
      {"<b64@a>", "QUJDRA", "application/edi-x12", "base64"},
      {"<uu@a>", "begin 644 f\n#04)#\n`\nend\n", "application/edi-x12", "x-uuencode"},
      {"<b64-signe@a>", hubtest::read_file(d / "signe"), "application/pkcs7-mime; smime-type=signed-data", ""},
      {"<tete@a>", cms_compresse("Content-Type: application/edi-x12\r\n" + entetes + "\r\nUNB+7'"),
       "application/pkcs7-mime; smime-type=compressed-data", ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.id);
    hubtest::write_file(d / "out", c.corps);
    std::string code;
    hubtest::run("curl -s --max-time 20 -o /dev/null -w '%{http_code}' -H 'AS2-From: HUB-A' -H 'AS2-To: HUB-B' "
                 "-H 'Message-ID: " + std::string(c.id) + "' -H 'Content-Type: " + c.type + "' " +
                     (c.encodage.empty() ? "" : "-H 'Content-Transfer-Encoding: " + c.encodage + "' ") +
                     "--data-binary @'" + (d / "out").string() + "' http://127.0.0.1:" + std::to_string(port_http) +
                     "/as2",
                 &code);
    EXPECT_EQ(code, "200");
    EXPECT_EQ(env.ligne("SELECT SA2_RESULT, SA2_NUMERR, FIC_ID IS NULL FROM SERVAS2 WHERE SA2_MESSAGE_ID = '" +
                        std::string(c.id) + "'"),
              (std::vector<std::string>{"4", "303004", "1"}));
  }
}

TEST_F(As2Host, MessageSigneApresUnFauxEnClair) {
  // Anyone may post an unsigned message under a partner's name and the
  // Message-ID it will use next: the partner's own signed message is still
  // stored, not answered as a duplicate of it; sent again, it is one.
  hubtest::TempDir d("faux");
  demarre_hote();
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  hubtest::write_file(d / "faux", "UNB+FAUX'");
  hubtest::write_file(d / "in", "Content-Type: application/edi-x12\r\n\r\nUNB+VRAI'");
  ASSERT_EQ(hubtest::run("cd '" + d.str() + "' && openssl cms -sign -nodetach -binary -outform DER -in in -out vrai "
                         "-signer '" + identites().cer("A").string() + "' -inkey '" + identites().key("A").string() +
                         "' -passin pass:" + PHRASE),
            0);
  auto poste = [&](const std::string& fichier, const std::string& type) {
    std::string code;
    hubtest::run("curl -s --max-time 20 -o /dev/null -w '%{http_code}' -H 'AS2-From: HUB-A' -H 'AS2-To: HUB-B' "
                 "-H 'Message-ID: <suivant@a>' -H 'Content-Type: " + type + "' --data-binary @'" +
                     (d / fichier).string() + "' http://127.0.0.1:" + std::to_string(port_http) + "/as2",
                 &code);
    return code;
  };
  EXPECT_EQ(poste("faux", "application/edi-x12"), "200");
  EXPECT_EQ(poste("vrai", "application/pkcs7-mime; smime-type=signed-data"), "200");
  EXPECT_EQ(poste("vrai", "application/pkcs7-mime; smime-type=signed-data"), "200");
  const auto l = env.lignes("SELECT SA2_RESULT, SA2_FIC_SIGN, FIC_ID FROM SERVAS2 WHERE SA2_MESSAGE_ID = '<suivant@a>' "
                            "ORDER BY SA2_ID");
  ASSERT_EQ(l.size(), 2u);
  ASSERT_EQ(l[1].size(), 3u);
  EXPECT_EQ(l[1][0] + l[1][1], "1O");
  EXPECT_EQ(env.contenu(std::stoi(l[1][2])), "UNB+VRAI'");
}

// Bytes sent on a new connection (what the server no longer reads is lost),
// then the answer read until the server closes: its status line.
std::string echange_brut(int port, const std::string& octets) {
  const int s = client_muet(port, "");
  if (s < 0) return "";
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (std::size_t fait = 0; fait < octets.size();) {
    const ssize_t n = send(s, octets.data() + fait, octets.size() - fait, MSG_NOSIGNAL);
    if (n <= 0) break;
    fait += static_cast<std::size_t>(n);
  }
  std::string r;
  char b[4096];
  for (ssize_t n; (n = read(s, b, sizeof b)) > 0;) r.append(b, static_cast<std::size_t>(n));
  close(s);
  return r.substr(0, r.find("\r\n"));
}

TEST_F(As2Host, LongueursDeCorpsRefusees) {
  demarre_hote();
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  const std::string fichiers = env.q("SELECT COUNT(*) FROM FICHIER");
  auto tete = [](const std::string& id, const std::string& cadrage) {
    return "POST /as2 HTTP/1.1\r\nHost: hub\r\nAS2-From: HUB-A\r\nAS2-To: HUB-B\r\nMessage-ID: " + id +
           "\r\nContent-Type: application/edi-x12\r\n" + cadrage + "\r\n\r\n";
  };
  const std::string morceau(0x80000, 'Z');  // 512 KiB; TailleMax is 1 MiB
  const struct {
    std::string id, cadrage, corps, statut;
    int numero;
  } cas[] = {
      {"<moins-un@a>", "Content-Length: -1", std::string(300000, 'A'), "400", 303009},
      {"<lettres@a>", "Content-Length: 12abc", std::string(20, 'A'), "400", 303009},
      {"<deux@a>", "Content-Length: 5\r\nContent-Length: 6", "hello!", "400", 303009},
      {"<gros@a>", "Content-Length: 2000000", std::string(2000000, 'A'), "413", 303006},
      {"<enorme@a>", "Content-Length: 99999999999999999999999999", "hello", "413", 303006},
      {"<morceau-moins-un@a>", "Transfer-Encoding: chunked", "-1\r\n" + std::string(300000, 'A'), "400", 303009},
      {"<morceau-illisible@a>", "Transfer-Encoding: chunked", "zz\r\nhello\r\n0\r\n\r\n", "400", 303009},
      {"<morceaux-trop@a>", "Transfer-Encoding: chunked",
       "80000\r\n" + morceau + "\r\n80000\r\n" + morceau + "\r\n80000\r\n" + morceau + "\r\n0\r\n\r\n", "413",
       303006},
      {"<deux-cadrages@a>", "Transfer-Encoding: chunked\r\nContent-Length: 5", "5\r\nhello\r\n0\r\n\r\n", "400",
       303009},
      {"<gzip@a>", "Transfer-Encoding: gzip, chunked", "5\r\nhello\r\n0\r\n\r\n", "400", 303009},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(echange_brut(port_http, tete(c.id, c.cadrage) + c.corps).substr(0, 12), "HTTP/1.1 " + c.statut);
    EXPECT_EQ(env.q("SELECT SA2_RESULT, SA2_NUMERR, FIC_ID IS NULL FROM SERVAS2 WHERE SA2_MESSAGE_ID = '" + c.id + "'"),
              "4\t" + std::to_string(c.numero) + "\t1\n");
  }
  // curl told to announce -1 before 3 MB: refused the same way.
  hubtest::TempDir d("morceaux");
  hubtest::write_file(d / "gros", std::string(3000000, 'A'));
  std::string code;
  hubtest::run("curl -s --max-time 60 -o /dev/null -w '%{http_code}' -H 'Content-Length: -1' "
               "-H 'AS2-From: HUB-A' -H 'AS2-To: HUB-B' -H 'Message-ID: <curl-moins-un@a>' "
               "-H 'Content-Type: application/edi-x12' --data-binary @'" + (d / "gros").string() +
                   "' http://127.0.0.1:" + std::to_string(port_http) + "/as2",
               &code);
  EXPECT_EQ(code, "400");
  EXPECT_EQ(env.q("SELECT SA2_RESULT, SA2_NUMERR, FIC_ID IS NULL FROM SERVAS2 WHERE SA2_MESSAGE_ID = '<curl-moins-un@a>'"),
            "4\t303009\t1\n");
  // Nothing of them went to the file store.
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), fichiers);
  // A header line longer than a line may be is answered as a head too long.
  EXPECT_EQ(echange_brut(port_http, tete("<ligne@a>", "X-Long: " + std::string(20000, 'a'))).substr(0, 12),
            "HTTP/1.1 431");

  // A chunked body as curl sends it, within the limit: stored as it came.
  const std::string contenu = std::string(700000, 'E') + "UNZ+1'";
  hubtest::write_file(d / "corps", contenu);
  code.clear();
  hubtest::run("curl -s --max-time 60 -o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' "
               "-H 'AS2-From: HUB-A' -H 'AS2-To: HUB-B' -H 'Message-ID: <morceaux@a>' "
               "-H 'Content-Type: application/edi-x12' --data-binary @'" + (d / "corps").string() +
                   "' http://127.0.0.1:" + std::to_string(port_http) + "/as2",
               &code);
  EXPECT_EQ(code, "200");
  const auto l = env.ligne("SELECT SA2_RESULT, FIC_ID FROM SERVAS2 WHERE SA2_MESSAGE_ID = '<morceaux@a>'");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "1");
  EXPECT_EQ(env.contenu(std::stoi(l[1])), contenu);
}

// The soft limit of open files up to the hard one (the test holds a
// thousand sockets); false when the hard one is too low for that.
bool assez_de_descripteurs(rlim_t voulu) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
  return l.rlim_max == RLIM_INFINITY || l.rlim_max >= voulu;
}

// Whether the server still holds the connection (nothing to read, not closed).
bool tenu(int s) {
  char c;
  const ssize_t n = recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST_F(As2Host, MilleClientsLentsEtUnExpediteurCorrect) {
  if (!assez_de_descripteurs(1500)) GTEST_SKIP() << "open-file limit below 1500";
  // Deadlines long enough for the slow clients to be held all along.
  demarre_hote("DelaiInactivite=300\r\nDelaiLecture=300\r\nDebitMin=1\r\n");
  ASSERT_TRUE(port_ouvert(port_http) && port_ouvert(port_https))
      << hubtest::read_file(env.dir() / "log" / "as2host.err");
  // Idle sockets, requests stopped within their line, within their head,
  // within their body; a hundred over TLS that never say hello.
  const std::string debuts[] = {
      "", "POST /as2 HTTP/1.1\r\nAS2-Fr",
      "POST /as2 HTTP/1.1\r\nAS2-From: HUB-A\r\nAS2-To: HUB-B\r\nMessage-ID: <lent@a>\r\nContent-Len",
      "POST /as2 HTTP/1.1\r\nAS2-From: HUB-A\r\nAS2-To: HUB-B\r\nMessage-ID: <lent@a>\r\nContent-Length: "
      "100000\r\n\r\nUNB+"};
  std::vector<int> lents;
  for (int i = 0; i < 1000; ++i) {
    const int s = client_muet(i < 100 ? port_https : port_http, i < 100 ? "" : debuts[i % 4]);
    ASSERT_GE(s, 0) << i;
    lents.push_back(s);
  }
  // A correct message over each listener: answered and stored once.
  hubtest::TempDir d("lents");
  const std::string ac = hubtest::certificats_https().ac().string();
  for (const bool tls : {false, true}) {
    const std::string id = tls ? "<correct-tls@a>" : "<correct@a>";
    hubtest::write_file(d / "corps", "UNB+" + id + "'");
    std::string code;
    hubtest::run("curl -s --max-time 60 -o '" + (d / "mdn").string() + "' -w '%{http_code}' --cacert '" + ac +
                     "' -H 'AS2-From: HUB-A' -H 'AS2-To: HUB-B' -H 'Message-ID: " + id +
                     "' -H 'Disposition-Notification-To: x@y' -H 'Content-Type: application/edi-x12' --data-binary @'" +
                     (d / "corps").string() + "' " + (tls ? "https://localhost:" : "http://127.0.0.1:") +
                     std::to_string(tls ? port_https : port_http) + "/as2",
                 &code);
    EXPECT_EQ(code, "200") << id;
    EXPECT_TRUE(contient(hubtest::read_file(d / "mdn"), "; processed\r\n")) << hubtest::read_file(d / "mdn");
    const auto l = env.lignes("SELECT SA2_RESULT, FIC_ID FROM SERVAS2 WHERE SA2_MESSAGE_ID = '" + id + "'");
    ASSERT_EQ(l.size(), 1u) << id;
    EXPECT_EQ(l[0][0], "1");
    EXPECT_EQ(env.contenu(std::stoi(l[0][1])), "UNB+" + id + "'");
  }
  // Every slow client is still held.
  EXPECT_EQ(std::count_if(lents.begin(), lents.end(), tenu), 1000);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SERVAS2 WHERE SA2_MESSAGE_ID = '<lent@a>'"), "0\n");

  // Told to stop under this load, it stops (within the 10 s arrete_hote
  // gives it before a kill) and lets every connection go.
  EXPECT_EQ(arrete_hote(), 0);
  EXPECT_EQ(std::count_if(lents.begin(), lents.end(), [](int s) { return ferme_par_le_serveur(s, 5); }), 1000);
}

TEST_F(As2Host, DelaisParRequete) {
  demarre_hote("DelaiInactivite=3\r\nDelaiLecture=2\r\nDebitMin=1000\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  // Two clients that never fall silent: a head that comes a byte at a
  // time, a body of 4,000 bytes at 30 bytes a second (behind the 1,000
  // bytes a second due once its first 2 s are gone). Each is closed at its
  // deadline (the seconds it lasted).
  const std::string tete_lente = "POST /as2 HTTP/1.1\r\nX-Lent: ";
  const std::string corps_lent =
      "POST /as2 HTTP/1.1\r\nAS2-From: HUB-A\r\nAS2-To: HUB-B\r\nMessage-ID: <lent@a>\r\nContent-Length: "
      "4000\r\n\r\n";
  // A third announces 1 MB (TailleMax) and sends nothing: the rate counts
  // what came, not what was announced (it is cut after 2 s, not 1,000).
  const std::string corps_annonce =
      "POST /as2 HTTP/1.1\r\nAS2-From: HUB-A\r\nAS2-To: HUB-B\r\nMessage-ID: <annonce@a>\r\nContent-Length: "
      "1000000\r\n\r\n";
  int s[3] = {client_muet(port_http, tete_lente), client_muet(port_http, corps_lent),
              client_muet(port_http, corps_annonce)};
  double duree[3] = {-1, -1, -1};
  const auto t0 = std::chrono::steady_clock::now();
  for (int tour = 0; tour < 100 && (duree[0] < 0 || duree[1] < 0 || duree[2] < 0); ++tour) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int k = 0; k < 3; ++k) {
      if (duree[k] >= 0) continue;
      const bool parle = k < 2 ? send(s[k], "XXXXXXXXX", 9, MSG_NOSIGNAL) > 0 : true;
      if (!parle || !tenu(s[k]))
        duree[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  for (int k : s) close(k);
  EXPECT_GE(duree[2], 0) << "silent body never cut";
  EXPECT_LT(duree[2], 10);
  EXPECT_GE(duree[0], 0) << "head never cut";
  EXPECT_LT(duree[0], 15);
  EXPECT_GE(duree[1], 0) << "body never cut";
  EXPECT_LT(duree[1], 20);
  // Nothing is stored of a body that never came whole.
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SERVAS2"), "0\n");
}

TEST_F(As2Host, PlafondDeConnexions) {
  demarre_hote("Connexions=5\r\nDelaiInactivite=120\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  // The probe above takes a place until the program has read that it is
  // closed: once none is left, the clients below are the only connections,
  // in the order they came.
  for (int i = 0; i < 2400 && connexions_serveur(port_http) + connexions_serveur(port_https) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(connexions_serveur(port_http) + connexions_serveur(port_https), 0);
  // Five idle clients fill the places; a sixth connection, a correct
  // message, takes the place of the one that has waited longest.
  std::vector<int> muets;
  for (int i = 0; i < 5; ++i) {
    muets.push_back(client_muet(port_http, "POST /as2 HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string code;
  hubtest::run("curl -s --max-time 60 -o /dev/null -w '%{http_code}' -H 'AS2-From: HUB-A' -H 'AS2-To: HUB-B' "
               "-H 'Message-ID: <place@a>' -H 'Content-Type: application/edi-x12' --data-binary 'UNB+1' "
               "http://127.0.0.1:" + std::to_string(port_http) + "/as2",
               &code);
  EXPECT_EQ(code, "200");
  EXPECT_EQ(env.q("SELECT SA2_RESULT FROM SERVAS2 WHERE SA2_MESSAGE_ID = '<place@a>'"), "1\n");
  EXPECT_TRUE(ferme_par_le_serveur(muets[0], 10));
  for (std::size_t i = 1; i < muets.size(); ++i) {
    EXPECT_TRUE(tenu(muets[i])) << i;
    close(muets[i]);
  }
}

// curl posts a correct message from 127.0.0.1: its HTTP status, and the
// stored file's content ("" when none or not one row).
std::pair<std::string, std::string> poste_correct(EnvRep& env, int port, const std::string& id) {
  std::string code;
  hubtest::run("curl -s --max-time 120 -o /dev/null -w '%{http_code}' -H 'AS2-From: HUB-A' -H 'AS2-To: HUB-B' "
               "-H 'Message-ID: " + id + "' -H 'Content-Type: application/edi-x12' --data-binary 'UNB+" + id +
                   "' http://127.0.0.1:" + std::to_string(port) + "/as2",
               &code);
  const auto l = env.lignes("SELECT FIC_ID FROM SERVAS2 WHERE SA2_RESULT = 1 AND SA2_MESSAGE_ID = '" + id + "'");
  return {code, l.size() == 1 ? env.contenu(std::stoi(l[0][0])) : ""};
}

// Until the host holds no connection of that port.
void attend_connexions_fermees(int port) {
  const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < limite && connexions_serveur(port) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// Two hosts on one database receive the same message at once: it is stored
// once. The first is held by gdb at its commit while the second receives
// the message: the second stores nothing and asks for it again. Then the
// first commits (the second answers the message again as a duplicate) or is
// killed there (the second then stores it).
TEST_F(As2Host, DeuxHotesUnMessage) {
  if (hubtest::run("command -v gdb >/dev/null") != 0) GTEST_SKIP() << "gdb is not installed";
  demarre_hote();
  const int port_b = hubtest::free_port();
  pid_b = lance_hote("as2hostb", port_b, 0);
  ASSERT_TRUE(pid > 0 && pid_b > 0) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  hubtest::TempDir d("deuxhotes");
  auto fichiers = [&] { return std::stoi(env.q("SELECT COUNT(*) FROM FICHIER")); };
  for (const bool valide : {true, false}) {
    SCOPED_TRACE(valide ? "committed" : "killed");
    const std::string id = valide ? "<un@deux-hotes>" : "<deux@deux-hotes>";
    const int avant = fichiers();
    const fs::path feu = d / "feu", trace = d / "gdb.txt";
    // Held until the test lights the fuse; then let go, or killed.
    std::vector<std::string> commandes = {"break valide_transaction", "continue",
                                          "shell while [ ! -e '" + feu.string() + "' ]; do sleep 0.05; done"};
    if (valide) commandes.insert(commandes.end(), {"delete", "detach"});
    hubtest::ArretA gdb(pid, commandes, trace);
    for (int i = 0; i < 2400 && !gdb.pret() && !gdb.fini(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!gdb.pret() && contient(gdb.sortie(), "ptrace: Operation not permitted"))
      GTEST_SKIP() << "gdb may not attach here: " << gdb.sortie();
    ASSERT_TRUE(gdb.pret()) << gdb.sortie();
    std::pair<std::string, std::string> premier;
    std::thread a([&] { premier = poste_correct(env, port_http, id); });
    for (int i = 0; i < 2400 && !contient(gdb.sortie(), "Breakpoint 1, "); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const bool tenu = contient(gdb.sortie(), "Breakpoint 1, ");
    // The first holds the message, not committed: the second stores nothing
    // and the sender must send it again.
    const auto pendant = tenu ? poste_correct(env, port_b, id) : std::pair<std::string, std::string>();
    if (!valide) kill(pid, SIGKILL);
    hubtest::write_file(feu, "");
    a.join();
    ASSERT_TRUE(tenu) << gdb.sortie();
    EXPECT_EQ(pendant.first, "500");
    EXPECT_EQ(hubtest::compte(hubtest::read_file(env.dir() / "log" / "as2hostb.err"), texte("Err_AS2_EnregistreAilleurs")),
              valide ? 1u : 2u);
    if (valide) {
      EXPECT_EQ(premier, std::make_pair(std::string("200"), "UNB+" + id));
    } else {
      for (int i = 0; i < 400 && !gdb.fini(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      EXPECT_TRUE(hubtest::attend_fini(pid, 10000));
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    // Sent again to the second: a duplicate of the committed one, or stored
    // now that the first died before its commit (once the database has seen
    // its connection close and let go of its lock).
    auto encore = poste_correct(env, port_b, id);
    for (int i = 0; i < 100 && !valide && encore.first == "500"; ++i) encore = poste_correct(env, port_b, id);
    EXPECT_EQ(encore, std::make_pair(std::string("200"), "UNB+" + id));
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM SERVAS2 WHERE SA2_MESSAGE_ID = '" + id + "'"), "1\n");
    EXPECT_EQ(fichiers(), avant + 1);
    fs::remove(feu);
  }
}

// A quiet host whose database session is lost (ended by an operator, or by
// the database's idle time-out) ends in failure within seconds, with one
// line that says why, rather than answer 500 to every message for ever;
// started again, it takes a partner's message.
TEST_F(As2Host, SessionPerdueAuReposFinEnEchec) {
  const std::string delai_avant = env.q("SELECT @@GLOBAL.wait_timeout");
  const fs::path journal = env.dir() / "log" / "as2host.err";
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "KILL CONNECTION" : "wait_timeout");
    const std::size_t avant = hubtest::compte(hubtest::read_file(journal), texte("Err_Sql_SessionPerdue"));
    // The session takes the server's idle time-out at its connect.
    if (!kill) env.q("SET GLOBAL wait_timeout = 3");
    demarre_hote();
    if (!kill) env.q("SET GLOBAL wait_timeout = " + delai_avant);
    ASSERT_GT(pid, 0) << hubtest::read_file(journal);
    if (kill) {
      const auto ids = hubtest::sessions_du_processus(pid, env.moteur().base());
      ASSERT_EQ(ids.size(), 1u);
      env.q("KILL CONNECTION " + ids[0]);
    }
    int code = -1;
    for (int i = 0; i < 1200; ++i) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(code, 1);
    arrete_hote();
    EXPECT_EQ(hubtest::compte(hubtest::read_file(journal), texte("Err_Sql_SessionPerdue")), avant + 1)
        << hubtest::read_file(journal);
    pid = lance_hote("as2host", port_http, port_https);
    ASSERT_GT(pid, 0) << hubtest::read_file(journal);
    const std::string id = kill ? "<apres-kill@a>" : "<apres-inactif@a>";
    EXPECT_EQ(poste_correct(env, port_http, id), std::make_pair(std::string("200"), "UNB+" + id));
    arrete_hote();
  }
}

TEST_F(As2Host, RafaleDeConnexionsEnFileDAttente) {
  if (!assez_de_descripteurs(1000)) GTEST_SKIP() << "open-file limit below 1000";
  // While the host takes no connection (held by SIGSTOP: a loop busy for a
  // moment), the queue of its listener takes a burst of 600: each is
  // established at once by the system, none left to call again 1, 3, 7 s
  // later. Then they are served, and a partner's message too.
  int noyau = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> noyau;
  if (noyau < 600) GTEST_SKIP() << "net.core.somaxconn " << noyau;
  demarre_hote("Connexions=1000\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  attend_connexions_fermees(port_http);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::vector<pollfd> rafale;
  for (int i = 0; i < 600; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_http));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)!connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    rafale.push_back({s, POLLOUT, 0});
  }
  // Those the queue took are established at once; the others wait for
  // their next SYN.
  int etablies = 0;
  for (int i = 0; i < 40 && etablies < 600; ++i) {
    poll(rafale.data(), rafale.size(), 50);
    etablies = static_cast<int>(std::count_if(rafale.begin(), rafale.end(), [](const pollfd& p) {
      int e = -1;
      socklen_t n = sizeof e;
      return (p.revents & POLLOUT) && getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &e, &n) == 0 && e == 0;
    }));
  }
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(etablies, 600);
  for (const pollfd& p : rafale) close(p.fd);
  const auto [code, contenu] = poste_correct(env, port_http, "<rafale@a>");
  EXPECT_EQ(code, "200");
  EXPECT_EQ(contenu, "UNB+<rafale@a>");
}

TEST_F(As2Host, TetesSansCorpsCedentLaPlace) {
  if (!assez_de_descripteurs(1000)) GTEST_SKIP() << "open-file limit below 1000";
  // Every place taken by a head announcing 1 MB and sending nothing more,
  // from one address or spread over fifty: a partner's message still gets
  // through once they have not moved for a moment, and only one of them
  // makes room for it.
  constexpr int PLACES = 200;
  demarre_hote("Connexions=" + std::to_string(PLACES) + "\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  attend_connexions_fermees(port_http);
  const struct {
    const char* nom;
    int adresses;
  } cas[] = {{"une", 1}, {"cinquante", 50}};
  int recus = 0;  // the last SERVAS2 row seen
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    {
      Inondeur flot("127.0.0.1", port_http);
      int ouvertes = 0;
      for (int a = 0; a < c.adresses; ++a)
        ouvertes += flot.ouvre("127.0.0." + std::to_string(a + 1), PLACES / c.adresses);
      ASSERT_EQ(ouvertes, PLACES);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ASSERT_EQ(flot.etat()["*"], PLACES) << "the flood alone is held";
      // The engine sends a partner's file signed and encrypted, with a
      // signed receipt: received, stored, and the receipt read.
      const int envoye = envoi({{"E_ADR_PORT_DEST", lit("127.0.0.1:" + std::to_string(port_http))},
                           {"E_FIC_SIGN", "'O'"}, {"E_FIC_CRYPT", "'O'"}, {"E_MDN", "'O'"}, {"E_MDN_SIGN", "'O'"}});
      ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
      const auto r = final_presas2(envoye);
      ASSERT_EQ(r.size(), 8u) << env.err();
      EXPECT_EQ(r[0], "1") << r[2];
      EXPECT_EQ(r[4], "PROCESSED");
      const auto l = env.lignes("SELECT SA2_RESULT, SA2_FIC_SIGN, SA2_FIC_CRYPT, FIC_ID FROM SERVAS2 WHERE SA2_ID > " +
                                std::to_string(recus));
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(l[0][0] + l[0][1] + l[0][2], "1OO");
      EXPECT_EQ(env.contenu(std::stoi(l[0][3])), FICHIER);
      recus = std::stoi(env.q("SELECT MAX(SA2_ID) FROM SERVAS2"));
      auto e = flot.etat();
      for (int i = 0; i < 200 && e["coupes"] < 1; ++i, e = flot.etat())
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      EXPECT_EQ(e["coupes"], 1);
      EXPECT_EQ(e["*"], PLACES - 1);
    }
    attend_connexions_fermees(port_http);
  }
}

TEST_F(As2Host, QuiCedeLaPlace) {
  // Twenty places (an address's share: two): one body that keeps coming
  // at 20 KB/s, the others a head and part of a body, then nothing. Eight
  // new connections take the places of: the connections of the address
  // beyond its share (down to its share; those that sent 100 KB at once
  // but nothing for 3 s), then those with the fewest body bytes; never the
  // one that moves, though its address is beyond its share and it has sent
  // the fewest bytes of its address.
  demarre_hote("Connexions=20\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  attend_connexions_fermees(port_http);
  const int mobile = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(bind(mobile, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  a.sin_port = htons(static_cast<uint16_t>(port_http));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(mobile, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string tete_mobile =
      "POST /as2 HTTP/1.1\r\nAS2-From: HUB-A\r\nAS2-To: HUB-B\r\nMessage-ID: <mobile@a>\r\nContent-Length: "
      "1000000\r\n\r\n";
  ASSERT_EQ(send(mobile, tete_mobile.data(), tete_mobile.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tete_mobile.size()));
  std::atomic<bool> fin{false};
  std::thread goutte([&] {
    const std::string morceau(2048, 'M');
    while (!fin && send(mobile, morceau.data(), morceau.size(), MSG_NOSIGNAL) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  Inondeur flot("127.0.0.1", port_http);
  const struct {
    std::string source;
    int nombre, octets, restent;
  } groupes[] = {
      {"127.0.0.2", 5, 100000, 1}, {"127.0.0.3", 2, 0, 0},    {"127.0.0.4", 2, 50, 0},   {"127.0.0.10", 1, 200, 1},
      {"127.0.0.11", 1, 200, 1}, {"127.0.0.12", 1, 200, 1}, {"127.0.0.13", 1, 200, 1}, {"127.0.0.14", 1, 200, 1},
      {"127.0.0.15", 1, 200, 1}, {"127.0.0.16", 1, 200, 1}, {"127.0.0.17", 1, 200, 1}, {"127.0.0.18", 1, 200, 1},
      {"127.0.0.19", 1, 200, 1}, {"127.0.0.99", 8, 0, 8}};
  for (const auto& g : groupes) {
    if (g.source == "127.0.0.99") std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    ASSERT_EQ(flot.ouvre(g.source, g.nombre, g.octets), g.nombre) << g.source;
  }
  auto e = flot.etat();
  for (int i = 0; i < 200 && e["coupes"] < 8; ++i, e = flot.etat())
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  for (const auto& g : groupes) EXPECT_EQ(e[g.source], g.restent) << g.source;
  EXPECT_EQ(e["coupes"], 8);
  // Full again: a correct message gets through all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const auto [code, contenu] = poste_correct(env, port_http, "<apres@a>");
  EXPECT_EQ(code, "200");
  EXPECT_EQ(contenu, "UNB+<apres@a>");
  EXPECT_TRUE(tenu(mobile)) << "the body that moves was pushed out";
  fin = true;
  goutte.join();
  close(mobile);
}

TEST_F(As2Host, RecusAsynchronesAuxSeulsPartenaires) {
  // A receiver of receipts, and one that takes connections into its listen
  // queue and never answers: a post to it lasts until the host's deadline.
  std::mutex verrou;
  std::vector<std::string> recus;
  ServeurFactice recepteur([&](const std::string&, const std::string& corps) {
    std::lock_guard<std::mutex> l(verrou);
    recus.push_back(corps);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const int muet = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(muet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(muet, 16), 0);
  getsockname(muet, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string url_muet = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/mdn";
  const std::string url = "http://127.0.0.1:" + std::to_string(recepteur.port()) + "/mdn";

  // The hub sends HUB-A its messages on this host: its unsigned messages
  // may have their receipts there.
  envoi_configure(7, "127.0.0.1:4080");
  demarre_hote("FileMdnAsync=1\r\nDelaiMdnAsync=30\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  auto poste = [&](const std::string& de, const std::string& id, const std::string& adresse) {
    std::string code;
    hubtest::run("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H 'AS2-From: " + de +
                     "' -H 'AS2-To: HUB-B' -H 'Message-ID: " + id +
                     "' -H 'Disposition-Notification-To: x@y' -H 'Receipt-Delivery-Option: " + adresse +
                     "' -H 'Content-Type: application/edi-x12' --data-binary 'UNB+1' http://127.0.0.1:" +
                     std::to_string(port_http) + "/as2",
                 &code);
    return code;
  };
  auto journal = [&] { return hubtest::read_file(env.dir() / "log" / "as2host.err"); };
  auto attend = [](const std::function<bool()>& f) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < limite && !f()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  };

  // A sender that is no partner, addresses neither http nor https: every
  // message is stored, no receipt goes out, each refusal is logged.
  EXPECT_EQ(poste("HUB-X", "<inconnu@x>", url), "200");
  EXPECT_EQ(poste("HUB-A", "<ftp@a>", "ftp://127.0.0.1:" + std::to_string(recepteur.port()) + "/mdn"), "200");
  EXPECT_EQ(poste("HUB-A", "<fichier@a>", "file:///etc/passwd"), "200");
  // A partner over http: its receipt is posted.
  EXPECT_EQ(poste("HUB-A", "<partenaire@a>", url), "200");
  attend([&] {
    std::lock_guard<std::mutex> l(verrou);
    return !recus.empty();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard<std::mutex> l(verrou);
    ASSERT_EQ(recus.size(), 1u);
    EXPECT_TRUE(contient(recus[0], "Original-Message-ID: <partenaire@a>")) << recus[0];
  }
  attend([&] { return hubtest::compte(journal(), texte("Err_AS2_MdnAsyncAdresse")) == 2; });
  EXPECT_EQ(hubtest::compte(journal(), texte("Err_AS2_MdnAsyncInconnu")), 1u) << journal();
  EXPECT_EQ(hubtest::compte(journal(), texte("Err_AS2_MdnAsyncAdresse")), 2u) << journal();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SERVAS2 WHERE SA2_RESULT = 1 AND SA2_MDN_ASYNC = 'O'"), "4\n");

  // The silent receiver holds both senders, one receipt waits in the queue
  // of one place; the next ones are dropped and logged, their messages
  // stored all the same.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(poste("HUB-A", "<file-" + std::to_string(i) + "@a>", url_muet), "200");
  attend([&] { return hubtest::compte(journal(), texte("Err_AS2_MdnAsyncFile")) >= 1; });
  EXPECT_GE(hubtest::compte(journal(), texte("Err_AS2_MdnAsyncFile")), 1u) << journal();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SERVAS2 WHERE SA2_MESSAGE_ID LIKE '<file-%' AND SA2_RESULT = 1"), "5\n");
  close(muet);
}

TEST_F(As2Host, RecusAsynchronesEnAttenteALArret) {
  // A receiver of receipts that takes connections into its listen queue and
  // never answers: two posts under way, the third waiting in the queue.
  const int muet = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(muet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(muet, 16), 0);
  getsockname(muet, reinterpret_cast<sockaddr*>(&a), &n);
  envoi_configure(7, "127.0.0.1:4080");
  demarre_hote("DelaiConnexionMdn=60\r\nDelaiMdnAsync=60\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  for (const char* id : {"arret1", "arret2", "arret3"}) {
    std::string code;
    hubtest::run("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H 'AS2-From: HUB-A' -H 'AS2-To: HUB-B' "
                 "-H 'Message-ID: <" + std::string(id) + "@a>' -H 'Disposition-Notification-To: x@y' "
                 "-H 'Receipt-Delivery-Option: http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/" + id +
                     "' -H 'Content-Type: application/edi-x12' --data-binary 'UNB+1' http://127.0.0.1:" +
                     std::to_string(port_http) + "/as2",
                 &code);
    EXPECT_EQ(code, "200");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The stop waits for none of them, and says each receipt it drops.
  EXPECT_NE(arrete_hote(), -1);
  const std::string journal = hubtest::read_file(env.dir() / "log" / "as2host.err");
  EXPECT_EQ(hubtest::compte(journal, texte("Err_AS2_MdnAsyncArret")), 3u) << journal;
  for (const char* id : {"/arret1", "/arret2", "/arret3"}) EXPECT_TRUE(contient(journal, id)) << journal;
  close(muet);
}

TEST_F(As2Host, FichierNonStockeRecuEnErreur) {
  std::mutex verrou;
  std::vector<std::string> recus;
  ServeurFactice recepteur([&](const std::string&, const std::string& corps) {
    std::lock_guard<std::mutex> l(verrou);
    recus.push_back(corps);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  envoi_configure(7, "127.0.0.1:4080");
  demarre_hote();
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  // The store's folder of the day cannot be made: the file alone fails.
  const fs::path stock = env.q("SELECT PRO_REP_STOCK_MOT FROM PROCESSUS WHERE PRO_NOM = 'as2host'").substr(
      0, env.q("SELECT PRO_REP_STOCK_MOT FROM PROCESSUS WHERE PRO_NOM = 'as2host'").size() - 1);
  for (const std::string& jour : {TPS_horodate().substr(0, 8), TPS_horodate_decale(86400).substr(0, 8)}) {
    fs::remove_all(stock / jour);
    hubtest::write_file(stock / jour, "");
  }
  hubtest::TempDir d("nonstocke");
  const struct {
    std::string id, asynchrone;
  } cas[] = {{"<sync@a>", ""}, {"<async@a>", "http://127.0.0.1:" + std::to_string(recepteur.port()) + "/mdn"}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.id);
    hubtest::write_file(d / "h", "AS2-From: HUB-A\nAS2-To: HUB-B\nMessage-ID: " + c.id +
                                     "\nContent-Type: application/edi-x12\nDisposition-Notification-To: x@y\n" +
                                     (c.asynchrone.empty() ? "" : "Receipt-Delivery-Option: " + c.asynchrone + "\n"));
    std::string code;
    hubtest::run("curl -s --max-time 30 -o '" + (d / "mdn").string() + "' -w '%{http_code}' -H @'" +
                     (d / "h").string() + "' --data-binary 'UNB+1' http://127.0.0.1:" + std::to_string(port_http) +
                     "/as2",
                 &code);
    EXPECT_EQ(code, "200");
    EXPECT_EQ(env.q("SELECT SA2_RESULT, SA2_NUMERR, FIC_ID IS NULL FROM SERVAS2 WHERE SA2_MESSAGE_ID = '" + c.id +
                    "'"),
              "4\t303007\t1\n");
    // Never a receipt that says the file was taken.
    if (c.asynchrone.empty())
      EXPECT_TRUE(contient(hubtest::read_file(d / "mdn"), "processed/error: unexpected-processing-error"))
          << hubtest::read_file(d / "mdn");
  }
  auto journal = [&] { return hubtest::read_file(env.dir() / "log" / "as2host.err"); };
  for (int i = 0; i < 200 && hubtest::compte(journal(), texte("Err_AS2_MdnAsyncRefuse")) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(hubtest::compte(journal(), texte("Err_AS2_MdnAsyncRefuse")), 1u) << journal();
  std::lock_guard<std::mutex> l(verrou);
  EXPECT_TRUE(recus.empty()) << recus[0];
}

TEST_F(As2Host, RecusAsynchronesSelonLaSignature) {
  // The receiver of receipts: the request line of every post.
  std::mutex verrou;
  std::vector<std::string> recus;
  ServeurFactice recepteur([&](const std::string& tete, const std::string&) {
    std::lock_guard<std::mutex> l(verrou);
    recus.push_back(tete.substr(0, tete.find("\r\n")));
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string port = std::to_string(recepteur.port());
  // HUB-A must sign; HUB-D signs nothing and the hub sends to it on
  // 127.0.0.1 (through its step's parameter set, with credentials); the hub
  // sends to HUB-E elsewhere.
  env.q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (10, 1, 'd', 1), (11, 1, 'e', 1);"
        "INSERT INTO ADRESSE (ADR_ID, CLT_ID, PAR_ID) VALUES (100, 1, 10), (110, 1, 11);"
        "INSERT INTO VAL_PAR_ADR (ADR_ID, CLT_ID, PNY_ID, VPA_VAL) VALUES (100, 1, 50, 'HUB-D'),"
        " (110, 1, 50, 'HUB-E')");
  envoi_configure(7, "127.0.0.1:4080");
  envoi_configure(10, "jean:s3cret@127.0.0.1:4080", true);
  envoi_configure(11, "hub-e.invalid:4080");
  demarre_hote("SignatureExigee=HUB-A\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");

  hubtest::TempDir d("async");
  hubtest::write_file(d / "entite", "Content-Type: application/edi-x12\r\n\r\nUNB+1'");
  for (const char* n : {"A", "B"})
    ASSERT_EQ(hubtest::run("openssl cms -sign -nodetach -binary -outform DER -in '" + (d / "entite").string() +
                           "' -signer '" + identites().cer(n).string() + "' -inkey '" + identites().key(n).string() +
                           "' -passin pass:" + PHRASE + " -out '" + (d / n).string() + "'"),
              0);
  hubtest::write_file(d / "clair", "UNB+1'");
  const std::string opaque = "application/pkcs7-mime; smime-type=signed-data";
  const struct {
    std::string de, id, corps, adresse;  // corps: "", or "A" / "B" for a message signed by that identity
    std::string ligne;                   // SA2_RESULT and SA2_NUMERR of the row
    bool poste;                          // whether the receipt is posted
  } cas[] = {
      // Refused (unsigned from a partner that must sign, signed by another):
      // no receipt, wherever it is asked.
      {"HUB-A", "<r1@a>", "", "http://127.0.0.1:" + port + "/r1", "4\t303008", false},
      {"HUB-A", "<r2@a>", "", "HTTP://127.0.0.1:" + port + "/r2", "4\t303008", false},
      {"HUB-A", "<r3@a>", "", "http://x@127.0.0.1:" + port + "/r3", "4\t303008", false},
      {"HUB-A", "<r4@a>", "", "http://2130706433:" + port + "/r4", "4\t303008", false},
      {"HUB-A", "<r5@a>", "B", "http://127.0.0.1:" + port + "/r5", "4\t303002", false},
      // Signed by the partner and verified: the address it gives.
      {"HUB-A", "<s1@a>", "A", "http://2130706433:" + port + "/s1", "1\t0", true},
      // The same signed message replayed: its receipt address is not under
      // the signature, so it is held to the partner's own host.
      {"HUB-A", "<s1@a>", "A", "http://2130706433:" + port + "/s1-rejoue", "1\t0", false},
      {"HUB-A", "<s1@a>", "A", "http://127.0.0.1:" + port + "/s1-bis", "1\t0", true},
      // Unsigned and accepted: only the host the hub sends to, as written.
      {"HUB-D", "<d1@d>", "", "http://127.0.0.1:" + port + "/d1", "1\t0", true},
      {"HUB-D", "<d2@d>", "", "HTTP://127.0.0.1:" + port + "/d2", "1\t0", true},
      {"HUB-D", "<d3@d>", "", "http://x@127.0.0.1:" + port + "/d3", "1\t0", false},
      {"HUB-D", "<d4@d>", "", "http://jean:s3cret@127.0.0.1:" + port + "/d4", "1\t0", false},
      {"HUB-D", "<d5@d>", "", "http://2130706433:" + port + "/d5", "1\t0", false},
      {"HUB-D", "<d6@d>", "", "http://127.1:" + port + "/d6", "1\t0", false},
      {"HUB-D", "<d7@d>", "", "http://localhost:" + port + "/d7", "1\t0", false},
      {"HUB-E", "<e1@e>", "", "http://127.0.0.1:" + port + "/e1", "1\t0", false},
  };
  std::vector<std::string> attendus;
  std::size_t refuses = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.id);
    hubtest::write_file(d / "h", "AS2-From: " + c.de + "\nAS2-To: HUB-B\nMessage-ID: " + c.id +
                                     "\nContent-Type: " + (c.corps.empty() ? "application/edi-x12" : opaque) +
                                     "\nDisposition-Notification-To: x@y\nReceipt-Delivery-Option: " + c.adresse +
                                     "\n");
    std::string code;
    hubtest::run("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H @'" + (d / "h").string() +
                     "' --data-binary @'" + (c.corps.empty() ? (d / "clair") : (d / c.corps)).string() +
                     "' http://127.0.0.1:" + std::to_string(port_http) + "/as2",
                 &code);
    EXPECT_EQ(code, "200");
    EXPECT_EQ(env.q("SELECT SA2_RESULT, SA2_NUMERR FROM SERVAS2 WHERE SA2_MESSAGE_ID = '" + c.id + "'"),
              c.ligne + "\n");
    if (c.poste) attendus.push_back("POST " + c.adresse.substr(c.adresse.rfind('/')) + " HTTP/1.1");
    if (c.ligne[0] == '4') ++refuses;
  }
  auto journal = [&] { return hubtest::read_file(env.dir() / "log" / "as2host.err"); };
  const std::size_t hors_configuration = std::count_if(std::begin(cas), std::end(cas), [](const auto& c) {
    return c.ligne[0] == '1' && !c.poste;
  });
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard<std::mutex> l(verrou);
      if (recus.size() >= attendus.size() &&
          hubtest::compte(journal(), texte("Err_AS2_MdnAsyncHote")) >= hors_configuration)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Whatever was going to be posted has been by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard<std::mutex> l(verrou);
    std::sort(recus.begin(), recus.end());
    std::sort(attendus.begin(), attendus.end());
    EXPECT_EQ(recus, attendus);
  }
  // Each receipt not sent is said in the log, with its cause.
  EXPECT_EQ(hubtest::compte(journal(), texte("Err_AS2_MdnAsyncRefuse")), refuses) << journal();
  EXPECT_EQ(hubtest::compte(journal(), texte("Err_AS2_MdnAsyncHote")), hors_configuration) << journal();
  EXPECT_FALSE(contient(journal(), "s3cret")) << journal();
}

// A received value never brings a control character into a receipt, in its
// head or in its report, posted or answered: each becomes a space. The
// parser has refused CR and NUL, a line feed ends the line and a folded line
// joins the one before with a space; an encoded word is not decoded.
TEST_F(As2Host, RecusSansCaractereDeControle) {
  std::mutex verrou;
  std::vector<std::pair<std::string, std::string>> postes;
  ServeurFactice recepteur([&](const std::string& tete, const std::string& corps) {
    std::lock_guard<std::mutex> l(verrou);
    postes.emplace_back(tete, corps);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(recepteur.port()) + "/mdn";
  envoi_configure(7, "127.0.0.1:4080");
  demarre_hote();
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  const std::string encode = "=?us-ascii?Q?HUB-B=0D=0AX-Injecte:_1?=";
  const struct {
    std::string a, id, adresse;  // AS2-To, Message-ID, receipt address (none: in the answer)
    std::string lu_de, lu_id;    // the receipt's AS2-From and Original-Message-ID
  } cas[] = {
      {"HUB\x01-B", "<c1\x7f@a>", "", "HUB -B", "<c1 @a>"},
      {"HUB-B", "<c2\r\n\t\x0b\x1b@a>", url, "HUB-B", "<c2   @a>"},
      {encode, "<c3@a>", "", encode, "<c3@a>"},
      // Folded into the address, the line is a space of it: no address.
      {"HUB-B", "<c4@a>", url + "\r\n X-Injecte: 1", "", ""},
  };
  std::size_t attendus = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.lu_id);
    const std::string requete =
        "POST /as2 HTTP/1.1\r\nHost: x\r\nAS2-From: HUB-A\r\nAS2-To: " + c.a + "\r\nMessage-ID: " + c.id +
        "\r\nContent-Type: application/edi-x12\r\nDisposition-Notification-To: x@y\r\n" +
        (c.adresse.empty() ? "" : "Receipt-Delivery-Option: " + c.adresse + "\r\n") +
        "Content-Length: 5\r\nConnection: close\r\n\r\nUNB+1";
    const int s = client_muet(port_http, requete);
    ASSERT_GE(s, 0);
    timeval tv{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reponse;
    char b[4096];
    for (ssize_t n; (n = read(s, b, sizeof b)) > 0;) reponse.append(b, static_cast<std::size_t>(n));
    close(s);
    ASSERT_EQ(reponse.rfind("HTTP/1.1 200 ", 0), 0u) << reponse;
    if (c.lu_id.empty()) continue;
    std::string tete, corps;
    if (c.adresse.empty()) {
      tete = reponse.substr(0, reponse.find("\r\n\r\n"));
      corps = reponse.substr(tete.size() + 4);
    } else {
      ++attendus;
      for (int i = 0; i < 400; ++i) {
        {
          std::lock_guard<std::mutex> l(verrou);
          if (postes.size() >= attendus) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      std::lock_guard<std::mutex> l(verrou);
      ASSERT_EQ(postes.size(), attendus);
      std::tie(tete, corps) = postes.back();
    }
    // Every line of the head is one header (after its first line), with no
    // control character.
    for (std::size_t p = tete.find("\r\n"); p != std::string::npos;) {
      const std::size_t f = tete.find("\r\n", p + 2);
      const std::string ligne = tete.substr(p + 2, f == std::string::npos ? std::string::npos : f - p - 2);
      EXPECT_TRUE(std::all_of(ligne.begin(), ligne.end(), [](unsigned char x) { return x >= ' ' && x != 127; }))
          << ligne;
      EXPECT_TRUE(ligne.find(": ") != std::string::npos && ligne.rfind("X-Injecte", 0) != 0) << ligne;
      p = f;
    }
    EXPECT_EQ(valeur_entete(tete, "AS2-From"), c.lu_de) << tete;
    EXPECT_EQ(valeur_entete(tete, "AS2-To"), "HUB-A") << tete;
    const std::string id = valeur_entete(tete, "Message-ID");
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](unsigned char x) { return x > ' ' && x != 127; })) << id;
    EXPECT_TRUE(contient(corps, "\r\nOriginal-Message-ID: " + c.lu_id + "\r\n")) << corps;
    EXPECT_TRUE(contient(corps, "\r\nFinal-Recipient: rfc822; " + c.lu_de + "\r\n")) << corps;
  }
  // The folded address is refused and said, nothing posted to it.
  auto journal = [&] { return hubtest::read_file(env.dir() / "log" / "as2host.err"); };
  for (int i = 0; i < 400 && hubtest::compte(journal(), texte("Err_AS2_MdnAsyncAdresse")) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(hubtest::compte(journal(), texte("Err_AS2_MdnAsyncAdresse")), 1u) << journal();
  std::lock_guard<std::mutex> l(verrou);
  EXPECT_EQ(postes.size(), attendus);
}

// ------------------------------------------------------------------ sender failures

TEST_F(As2Host, EmissionEchecsDuPartenaire) {
  ServeurFactice srv([&](const std::string& tete, const std::string& corps) -> std::string {
    const std::string id = valeur_entete(tete, "Message-Id");
    const std::string sujet = valeur_entete(tete, "Subject");
    if (sujet == "500") return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    if (sujet == "502") return "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (sujet == "202") return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
    if (sujet == "204") return "HTTP/1.1 204 No Content\r\n\r\n";
    if (sujet == "403") return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    if (sujet == "vide") return "";
    if (sujet == "charabia") return "n'importe quoi\r\n";
    if (sujet == "erreur") return recu(id, sha1_base64(corps), "processed/error: decryption-failed", "");
    if (sujet == "non-signe") return recu(id, sha1_base64(corps), "processed", "");
    if (sujet == "mauvaise-signature") return recu(id, sha1_base64(corps), "processed", "A");
    if (sujet == "mic") return recu(id, "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "processed", "B");
    if (sujet == "autre-message") return recu("<autre@x>", sha1_base64(corps), "processed", "B");
    if (sujet == "interim")
      return "HTTP/1.1 100 Continue\r\n\r\n" + recu(id, sha1_base64(corps), "processed", "B");
    if (sujet == "interims")
      return "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" +
             recu(id, sha1_base64(corps), "processed", "B");
    if (sujet == "interim-500")
      return "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    return recu(id, "", "processed", "B");  // no MIC in the receipt
  });
  const std::string adr = "127.0.0.1:" + std::to_string(srv.port());
  const std::string nonprobant = std::string(" : ") + texte("Err_AS2_ReponseNonProbante");
  const struct {
    std::string sujet, adresse, mdn_sign;
    std::vector<std::string> attendu;  // S_RESULT, S_NUMERR, S_LIBELLE prefix
    // E_ENVOI after the row: 2 when the partner may hold the message (it
    // took it whole, and neither a refusal nor a receipt says it failed)
    const char* envoi;
  } cas[] = {
      // Only a 4xx refuses the message as sent: a 5xx (a gateway's 502
      // whatever the partner did) leaves it possibly taken.
      {"500", adr, "O", {"4", "-1", formate_texte(texte("Err_AS2_Serveur"), {"500", " Internal Server Error"}) + nonprobant}, "2"},
      {"502", adr, "O", {"4", "-1", formate_texte(texte("Err_AS2_Serveur"), {"502", " Bad Gateway"}) + nonprobant}, "2"},
      {"204", adr, "O", {"4", "-1", formate_texte(texte("Err_AS2_Serveur"), {"204", " No Content"}) + nonprobant}, "2"},
      {"403", adr, "O", {"4", "-1", formate_texte(texte("Err_AS2_Serveur"), {"403", " Forbidden"})}, "0"},
      // Taken, the receipt asked for missing.
      {"202", adr, "O", {"4"}, "2"},
      {"vide", adr, "O", {"4", "-1", texte("Err_AS2_TCPRetour")}, "2"},
      // No HTTP answer: unreadable, whether a receipt was asked or not.
      {"charabia", adr, "O", {"4", "-1", texte("Err_AS2_TCPRetour") + std::string(" : ") + texte("Err_AS2_IssueInconnue")}, "2"},
      {"erreur", adr, "N", {"4", "13", texte("Err_AS2_Echange")}, "0"},
      {"non-signe", adr, "O", {"4", "10", texte("Err_AS2_MDNNonSigne")}, "2"},
      {"mauvaise-signature", adr, "O", {"4", "2", texte("Err_AS2_VerifSignature")}, "2"},
      {"mic", adr, "O", {"4", "-2", formate_texte(texte("Err_AS2_MICDifferent"), {"AAAAAAAAAAAAAAAAAAAAAAAAAAA="})}, "2"},
      {"autre-message", adr, "O", {"4", "9", formate_texte(texte("Err_AS2_MDNAutreMessage"), {"<autre@x>"})}, "2"},
      {"interim", adr, "O", {"1", "0", texte("Msg_AS2_FicEmisMDNOK")}, "0"},
      // Only the final answer counts, whatever interim answers came first.
      {"interims", adr, "O", {"1", "0", texte("Msg_AS2_FicEmisMDNOK")}, "0"},
      {"interim-500", adr, "O", {"4", "-1", formate_texte(texte("Err_AS2_Serveur"), {"500", " Internal Server Error"}) + nonprobant}, "2"},
      {"sans-mic", adr, "O", {"1", "0", texte("Msg_AS2_FicEmisMDNOK")}, "0"},
      {"sans-port", "127.0.0.1", "O", {"4", "2", texte("Err_AS2_Port")}, "0"},
      {"refuse", "127.0.0.1:" + std::to_string(hubtest::free_port()), "O",
       {"4", "-1", formate_texte(texte("Err_AS2_Connexion"), {"127.0.0.1", ""})}, "0"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.sujet);
    const int e = envoi({{"E_ADR_PORT_DEST", lit(c.adresse)}, {"E_SUJET", lit(c.sujet)}, {"E_MDN", "'O'"},
                         {"E_MDN_SIGN", lit(c.mdn_sign)}});
    ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
    const auto r = final_presas2(e);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], c.attendu[0]) << r[2];
    if (c.attendu.size() > 1) {
      EXPECT_EQ(r[1], c.attendu[1]);
      const std::string prefixe = c.sujet == "refuse" ? c.attendu[2].substr(0, c.attendu[2].find("127.0.0.1:") + 10)
                                                      : c.attendu[2];
      EXPECT_EQ(r[2].substr(0, prefixe.size()), prefixe) << r[2];
    }
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESAS2 WHERE E_ID = " + std::to_string(e)),
              std::string("1\t") + c.envoi + "\n");
  }
  // Credentials of the endpoint: one Authorization line, CR LF ended.
  const int e = envoi({{"E_ADR_PORT_DEST", lit("jean:s3cret@" + adr)}, {"E_MDN", "'N'"}});
  ASSERT_EQ(entree_PRESAS2(env.num()), 1);
  EXPECT_TRUE(contient(srv.derniere_tete(), "\r\nHost: 127.0.0.1\r\nAuthorization: Basic amVhbjpzM2NyZXQ=\r\n"));
  EXPECT_EQ(final_presas2(e)[2], texte("Msg_AS2_FicEmisSansMDN"));
  EXPECT_FALSE(contient(env.err(), "s3cret"));
  // No receipt asked: an answer that is no HTTP answer is no acceptance.
  const int illisible = envoi({{"E_ADR_PORT_DEST", lit(adr)}, {"E_SUJET", "'charabia'"}, {"E_MDN", "'N'"}});
  ASSERT_EQ(entree_PRESAS2(env.num()), 1);
  EXPECT_EQ(final_presas2(illisible)[0], "4") << final_presas2(illisible)[2];
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESAS2 WHERE E_ID = " + std::to_string(illisible)), "1\t2\n");

  // A partner without a certificate: an error row, even without a receipt.
  env.q("DELETE FROM CERTIFICAT WHERE PAR_ID = 8");
  const int sans = envoi({{"E_ADR_PORT_DEST", lit(adr)}, {"E_MDN", "'N'"}});
  ASSERT_EQ(entree_PRESAS2(env.num()), 1);
  const auto r = final_presas2(sans);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], "4");
  EXPECT_EQ(r[1], "510003");
}

// Receipts as a partner writes them under RFC 3798 and RFC 4130, made by
// hand and signed by openssl: the Disposition field folded, with a tab or
// blanks around its separators, in any letter case, reads as it says. A
// refusal proves the message not delivered only when it proves itself as
// an acceptance would (signed by the partner when a signature was asked,
// about this message): otherwise the row says the message may have been
// delivered (E_ENVOI 2), which keeps a backup step from sending it again.
TEST_F(As2Host, EmissionRecusLusCommeLaNormeLesEcrit) {
  const std::string mode = " automatic-action/MDN-sent-automatically";
  ServeurFactice srv([&](const std::string& tete, const std::string&) -> std::string {
    const std::string id = valeur_entete(tete, "Message-Id");
    const std::string sujet = valeur_entete(tete, "Subject");
    if (sujet == "plie") return recu_champ(id, "", mode + ";\r\n processed/error: decryption-failed", "B");
    if (sujet == "tab") return recu_champ(id, "", mode + ";\tprocessed/error: decryption-failed", "B");
    if (sujet == "blancs")
      return recu_champ(id, "", " automatic-action / MDN-sent-automatically ; processed / error : decryption-failed", "B");
    if (sujet == "casse")
      return recu_champ(id, "", " Automatic-Action/mdn-SENT-automatically; Processed/ERROR: decryption-failed", "B");
    if (sujet == "non-signe") return recu(id, "", "processed/error: decryption-failed", "");
    if (sujet == "autre-message") return recu("<autre@x>", "", "processed/error: decryption-failed", "");
    if (sujet == "signe") return recu(id, "", "processed/error: decryption-failed", "B");
    return recu(id, "", "processed", "B");
  });
  const std::string adr = lit("127.0.0.1:" + std::to_string(srv.port()));
  const std::string peut_etre_remis = texte("Err_AS2_RemisNonProuve");
  const struct {
    const char* sujet;
    const char* mdn_sign;
    const char* result;
    const char* numerr;
    const char* envoi;  // 2: may have been delivered, no backup step
  } cas[] = {
      {"plie", "O", "4", "13", "0"},
      {"tab", "O", "4", "13", "0"},
      {"blancs", "O", "4", "13", "0"},
      {"casse", "O", "4", "13", "0"},
      {"non-signe", "O", "4", "10", "2"},
      {"autre-message", "N", "4", "9", "2"},
      {"signe", "O", "4", "13", "0"},
      {"correct", "O", "1", "0", "0"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.sujet);
    const int e = envoi({{"E_ADR_PORT_DEST", adr}, {"E_SUJET", lit(c.sujet)}, {"E_MDN", "'O'"},
                         {"E_MDN_SIGN", lit(c.mdn_sign)}});
    ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
    const auto r = final_presas2(e);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], c.result) << r[2];
    EXPECT_EQ(r[1], c.numerr) << r[2];
    EXPECT_EQ(contient(r[2], peut_etre_remis), std::string(c.envoi) == "2") << r[2];
    if (std::string(c.numerr) == "13") {
      EXPECT_EQ(r[4], "PROCESSED/ERROR: DECRYPTION-FAILED");
    }
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESAS2 WHERE E_ID = " + std::to_string(e)),
              std::string("1\t") + c.envoi + "\n");
  }
}

// What an independent reader (Python's email package) reads of a request
// head: its header names, its Subject and the file name of its
// Content-Disposition, control characters shown as escapes.
std::string lu_par_python(const std::string& tete) {
  hubtest::TempDir d("as2tete");
  hubtest::write_file(d / "tete", tete.substr(tete.find("\r\n") + 2) + "\r\n\r\n");
  std::string sortie;
  hubtest::run("/usr/bin/python3 -c 'import sys\n"
               "from email import message_from_binary_file, policy\n"
               "m = message_from_binary_file(open(sys.argv[1], \"rb\"), policy=policy.default)\n"
               "e = lambda v: str(v).encode(\"unicode_escape\").decode()\n"
               "print(\",\".join(k.lower() for k in m.keys()))\n"
               "print(e(m[\"Subject\"]))\n"
               "print(e(m.get_filename()))' '" + (d / "tete").string() + "' 2>&1",
               &sortie);
  return sortie;
}

// A subject or a file name that came from outside (a macro's value) and
// holds a line break, or reads as an encoded word, is written so that an
// independent reader reads it back whole and finds no header line of its
// own; any other value that would end its line refuses the row (15, its
// column named) before anything is sent. Security columns left empty ask
// for none: the file goes out as it is, under its own Content-Type.
TEST_F(As2Host, EmissionValeursDansLEnTete) {
  std::mutex verrou;
  std::string corps_recu;
  ServeurFactice srv([&](const std::string&, const std::string& corps) -> std::string {
    std::lock_guard<std::mutex> l(verrou);
    corps_recu = corps;
    return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  });
  const std::string adr = lit("127.0.0.1:" + std::to_string(srv.port()));
  const std::string noms = "host,user-agent,date,as2-from,as2-to,as2-version,subject,content-length,message-id,"
                           "mime-version,content-type,content-disposition,content-transfer-encoding,connection\n";
  const struct {
    std::string sujet, disposition, lu_sujet, lu_fichier, securite = "'N'";
  } envoyes[] = {
      {"CONCAT('Facture', CHAR(13), CHAR(10), 'X-Injecte: 1')", "'attachment; filename=\"f.edi\"'",
       "Facture  X-Injecte: 1", "f.edi"},
      {"'=?utf-8?q?hello?=.txt'", "'attachment; filename=\"=?utf-8?q?hello?=.txt\"'", "=?utf-8?q?hello?=.txt",
       "=?utf-8?q?hello?=.txt"},
      {"'Facture'", "CONCAT('attachment; filename=a', CHAR(13), CHAR(10), 'X-Injecte: 2; size=3')", "Facture",
       "a\\r\\nX-Injecte: 2"},
      {"'Facture'", "CONCAT('attachment; filename=\"', REPEAT('n', 150), CHAR(10), '.edi\"')", "Facture",
       std::string(150, 'n') + "\\n.edi"},
      {"'Facture'", "'attachment; filename=\"f.edi\"'", "Facture", "f.edi", "NULL"},
      {"'Facture'", "'attachment; filename=\"f.edi\"'", "Facture", "f.edi", "'n'"},
  };
  for (const auto& c : envoyes) {
    SCOPED_TRACE(c.lu_sujet + " " + c.lu_fichier + " " + c.securite);
    const int e = envoi({{"E_ADR_PORT_DEST", adr}, {"E_MDN", "'N'"}, {"E_FIC_SIGN", c.securite},
                         {"E_FIC_CRYPT", c.securite}, {"E_FIC_COMPR", c.securite}, {"E_SUJET", c.sujet},
                         {"E_CONTENT_DISPOSITION", c.disposition}});
    ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
    EXPECT_EQ(final_presas2(e)[0], "1");
    EXPECT_EQ(lu_par_python(srv.derniere_tete()), noms + c.lu_sujet + "\n" + c.lu_fichier + "\n")
        << srv.derniere_tete();
    EXPECT_EQ(valeur_entete(srv.derniere_tete(), "Content-Type"), "application/edifact");
    std::lock_guard<std::mutex> l(verrou);
    EXPECT_EQ(corps_recu, FICHIER);
  }
  const std::string tete = srv.derniere_tete();
  const struct {
    std::string colonne, valeur;
  } refuses[] = {
      {"E_ADRESSE_DEST", "CONCAT('HUB-B', CHAR(13), CHAR(10), 'X-Injecte: 3')"},
      {"E_REP_DEST", "CONCAT('/as2 HTTP/1.1', CHAR(10), 'X-Injecte: 4')"},
      {"E_CONTENT_TYP", "CONCAT('application/edifact', CHAR(10), ' x')"},
      {"E_MDN_DISPO_NOTIF_TO", "CONCAT('x@y', CHAR(13), 'X-Injecte: 5')"},
      {"E_CONTENT_DISPOSITION", "CONCAT('attachment', CHAR(13), CHAR(10), 'X-Injecte: 6')"},
  };
  for (const auto& c : refuses) {
    SCOPED_TRACE(c.colonne);
    const int e = envoi({{"E_ADR_PORT_DEST", adr}, {"E_MDN", "'O'"}, {c.colonne, c.valeur}});
    ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
    const auto r = final_presas2(e);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3),
              (std::vector<std::string>{"4", "15", formate_texte(texte("Err_AS2_ValeurEntete"), {c.colonne})}));
    EXPECT_EQ(srv.derniere_tete(), tete);
  }

  // The host itself takes the subject whole, with no header of its own.
  demarre_hote();
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  const int h = envoi({{"E_ADR_PORT_DEST", lit("127.0.0.1:" + std::to_string(port_http))}, {"E_MDN", "'O'"},
                       {"E_MDN_SIGN", "'O'"}, {"E_FIC_SIGN", "'N'"}, {"E_FIC_CRYPT", "'N'"}, {"E_FIC_COMPR", "'N'"},
                       {"E_SUJET", envoyes[0].sujet}});
  ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
  EXPECT_EQ(final_presas2(h)[2], texte("Msg_AS2_FicEmisMDNOK"));
  EXPECT_EQ(env.q("SELECT SA2_RESULT, SA2_SUJET FROM SERVAS2"), "1\t=?windows-1252?Q?Facture__X-Injecte=3A_1?=\n");
  // And a file whose security columns were left empty, byte for byte.
  const int n = envoi({{"E_ADR_PORT_DEST", lit("127.0.0.1:" + std::to_string(port_http))}, {"E_MDN", "'O'"},
                       {"E_MDN_SIGN", "'O'"}});
  ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
  EXPECT_EQ(final_presas2(n)[2], texte("Msg_AS2_FicEmisMDNOK"));
  const auto r = env.ligne("SELECT SA2_RESULT, SA2_CONTENT_TYP, FIC_ID FROM SERVAS2 ORDER BY SA2_ID DESC LIMIT 1");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0] + " " + r[1], "1 application/edifact");
  EXPECT_EQ(env.contenu(std::stoi(r[2])), FICHIER);
}

// ------------------------------------------------------------------ collector

TEST_F(As2Host, CollecteurNomsInconnusEtAutresPartenaires) {
  const int f = env.stocke("X");
  env.q("INSERT INTO SERVAS2 (CLT_ID, SA2_ETATTRAIT, SA2_ALIAS_EMET, SA2_ALIAS_DEST, FIC_ID, SA2_RESULT, SA2_NUMERR,"
        " SA2_LIBELLE, SA2_DATE, SA2_MESSAGE_ID) VALUES "
        "(1, 0, 'INCONNU', 'HUB-B', " + std::to_string(f) + ", 1, 0, 'ok', NOW(), '<1>'),"
        "(1, 0, 'HUB-A', 'HUB-C', " + std::to_string(f) + ", 1, 0, 'ok', NOW(), '<2>'),"
        "(1, 0, 'INCONNU', 'HUB-B', NULL, 4, 303002, 'signature', NOW(), '<3>'),"
        "(1, 0, 'HUB-B', 'HUB-A', " + std::to_string(f) + ", 1, 0, 'ok', NOW(), '<4>')");
  const int e = env.entree("E_COLAS2", {{"PAR_EMET_ID", "7"}, {"PAR_DEST_ID", "8"}});
  ASSERT_EQ(entree_COLAS2(env.num()), 1) << env.err();
  EXPECT_EQ(env.q("SELECT S_MESSAGE_ID, S_RESULT, S_NUMERR, S_LIBELLE, PAR_EMET_ID, PAR_DEST_ID FROM S_COLAS2 "
                  "WHERE E_ID = " + std::to_string(e) + " ORDER BY S_ID"),
            "<1>\t4\t301001\t" + std::string(texte("Err_AS2_EmetteurBase")) + "\t7\t8\n"
            "<2>\t4\t301002\t" + texte("Err_AS2_DestinataireBase") + "\t7\t8\n"
            "<3>\t4\t303002\tsignature\t7\t8\n");
  // B to A belongs to another row's partners: left for it.
  EXPECT_EQ(env.q("SELECT SA2_MESSAGE_ID FROM SERVAS2 WHERE SA2_ETATTRAIT = 0"), "<4>\n");
  // Nothing for this row: one "nothing received" row, the row closed.
  const int vide = env.entree("E_COLAS2", {{"PAR_EMET_ID", "7"}, {"PAR_DEST_ID", "8"}});
  ASSERT_EQ(entree_COLAS2(env.num()), 1);
  EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE, FIC_ID IS NULL, S_DATE IS NOT NULL FROM S_COLAS2 WHERE E_ID = " +
                  std::to_string(vide)),
            "2\t0\t" + std::string(texte("Msg_NoFicRecu")) + "\t1\t1\n");
}

// Two active partners whose AS2 names differ only in letter case (HUB-A,
// and hub-a added here): a name the database finds on both is ambiguous,
// never one of them picked. The host takes a message from it for neither
// (a signed one is checked against neither certificate), and the collector
// writes an error row naming the ambiguity instead of a row of either
// partner; a name one partner alone bears, in another case, is still that
// partner.
TEST_F(As2Host, NomsAs2QuiNeDifferentQueParLaCasse) {
  env.q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (10, 1, 'homonyme', 1);"
        "INSERT INTO ADRESSE (ADR_ID, CLT_ID, PAR_ID) VALUES (100, 1, 10);"
        "INSERT INTO VAL_PAR_ADR (ADR_ID, CLT_ID, PNY_ID, VPA_VAL) VALUES (100, 1, 50, 'hub-a')");
  const struct {
    const char* nom;
    int rc, par;
  } noms[] = {{"HUB-B", 0, 8}, {"hub-b", 0, 8}, {"HUB-A", 2, 0}, {"Hub-A", 2, 0}, {"HUB-C", 1, 0}};
  for (const auto& n : noms) {
    int par = -1, clt = -1;
    EXPECT_EQ(recherche_part_as2(1, n.nom, &par), n.rc) << n.nom;
    EXPECT_EQ(par, n.par) << n.nom;
    EXPECT_EQ(recherche_part_as2_tous(n.nom, &clt, &par), n.rc) << n.nom;
    EXPECT_EQ(par, n.par) << n.nom;
  }
  EXPECT_TRUE(contient(env.err(), texte("Err_AS2_PartenaireAmbigu"))) << env.err();

  demarre_hote();
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  auto poste = [&](const std::string& de, const std::string& id, const std::string& type, const std::string& corps) {
    return echange_brut(port_http, "POST /as2 HTTP/1.1\r\nHost: hub\r\nAS2-From: " + de +
                                       "\r\nAS2-To: HUB-B\r\nMessage-ID: " + id + "\r\nContent-Type: " + type +
                                       "\r\nContent-Length: " + std::to_string(corps.size()) + "\r\n\r\n" + corps);
  };
  EXPECT_EQ(poste("hub-a", "<clair@a>", "application/edi-x12", "UNB+1'"), "HTTP/1.1 200 OK");
  hubtest::TempDir d("ambigu");
  hubtest::write_file(d / "entite", "Content-Type: application/edi-x12\r\n\r\nUNB+2'");
  ASSERT_EQ(hubtest::run("openssl cms -sign -nodetach -binary -outform DER -in '" + (d / "entite").string() +
                         "' -signer '" + identites().cer("A").string() + "' -inkey '" + identites().key("A").string() +
                         "' -passin pass:" + PHRASE + " -out '" + (d / "opaque.der").string() + "'"),
            0);
  EXPECT_EQ(poste("HUB-A", "<signe@a>", "application/pkcs7-mime; smime-type=signed-data; name=smime.p7m",
                  hubtest::read_file(d / "opaque.der")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(env.q("SELECT SA2_MESSAGE_ID, SA2_RESULT FROM SERVAS2 ORDER BY SA2_ID"), "<clair@a>\t1\n<signe@a>\t4\n");
  EXPECT_TRUE(contient(hubtest::read_file(env.dir() / "log" / "as2host.err"), texte("Err_AS2_PartenaireAmbigu")));

  const int col = env.entree("E_COLAS2", {{"PAR_EMET_ID", "7"}, {"PAR_DEST_ID", "8"}});
  ASSERT_EQ(entree_COLAS2(env.num()), 1) << env.err();
  std::string ambigu = texte("Err_AS2_EmetteurAmbigu");
  ambigu.replace(ambigu.find("%s"), 2, "hub-a");
  EXPECT_EQ(env.q("SELECT S_MESSAGE_ID, S_RESULT, S_NUMERR, S_LIBELLE, PAR_EMET_ID, PAR_DEST_ID FROM S_COLAS2 "
                  "WHERE E_ID = " + std::to_string(col) + " AND S_MESSAGE_ID = '<clair@a>'"),
            "<clair@a>\t4\t301003\t" + ambigu + "\t7\t8\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLAS2 WHERE S_RESULT = 1"), "0\n");
}

}  // namespace

namespace {

// ------------------------------------------------------------------ libas2

// Runs the npm libas2 peer (tests/support/as2peer); its output and errors.
std::string node_peer() { return (hubtest::source_dir() / "tests/support/as2peer/pair_as2.js").string(); }

// A key without pass phrase (libas2 reads plain PEM keys).
fs::path cle_claire(const std::string& n, const fs::path& dir) {
  const fs::path p = dir / (n + "-clair.key");
  hubtest::run("openssl pkey -in '" + identites().key(n).string() + "' -passin pass:" + PHRASE + " -out '" +
               p.string() + "' 2>/dev/null");
  return p;
}

TEST_F(As2Host, Libas2DansLesDeuxSens) {
  ASSERT_TRUE(fs::exists(hubtest::source_dir() / "tests/support/as2peer/node_modules/libas2"))
      << "scripts/install-deps.sh installs the AS2 peer";
  hubtest::TempDir d("libas2");
  demarre_hote();
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");

  // libas2 sends to as2host, signed and encrypted (AES): stored, receipt
  // signed by B and read by libas2 and by our own reader alike.
  hubtest::write_file(d / "facture.edi", FICHIER);
  std::string sortie;
  const std::string cmd = "node '" + node_peer() + "' envoie http://127.0.0.1:" + std::to_string(port_http) +
                          "/as2 HUB-A HUB-B '" + (d / "facture.edi").string() + "' '" +
                          identites().cer("A").string() + "' '" + cle_claire("A", d.path()).string() + "' '" +
                          identites().cer("B").string() + "' aes256-CBC 2>'" + (d / "resume.json").string() + "'";
  ASSERT_EQ(hubtest::run(cmd, &sortie), 0) << hubtest::read_file(d / "resume.json") << hubtest::read_file(env.dir() / "log" / "as2host.err");
  const std::string resume = hubtest::read_file(d / "resume.json");
  EXPECT_TRUE(contient(resume, "\"verifie\":true")) << resume;
  EXPECT_TRUE(contient(resume, "\"processed\":true")) << resume;
  RecuAS2 recu;
  ASSERT_EQ(AS2_traite_mdn(sortie, recu, identites().cer("B").string()), 0)
      << recu.libelle << env.q("SELECT SA2_NUMERR, SA2_LIBELLE FROM SERVAS2");
  EXPECT_EQ(recu.etat, "PROCESSED");
  EXPECT_EQ(recu.sous_type, "signed");
  EXPECT_EQ(env.q("SELECT SA2_RESULT, SA2_FIC_SIGN, SA2_FIC_CRYPT, SA2_ALIAS_EMET, SA2_ALIAS_DEST FROM SERVAS2"),
            "1\tO\tO\tHUB-A\tHUB-B\n");
  const int col = env.entree("E_COLAS2", {{"PAR_EMET_ID", "7"}, {"PAR_DEST_ID", "8"}});
  ASSERT_EQ(entree_COLAS2(env.num()), 1) << env.err();
  const auto l = env.ligne("SELECT S_RESULT, FIC_ID FROM S_COLAS2 WHERE E_ID = " + std::to_string(col));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "1");
  EXPECT_EQ(env.contenu(std::stoi(l[1])), FICHIER);

  // PRESAS2 sends to libas2 (B) and reads its signed receipt (base64
  // signature part). The message goes unsigned: libas2 reads a signature
  // part sent in binary as text and cannot verify it (our signed messages
  // are checked by openssl and by as2host instead).
  const std::string texte_edi = "UNB+UNOC:3+HUB-A+HUB-B'\r\nUNH+1+INVOIC'\r\nUNT+2+1'\r\n";
  fic = env.stocke(texte_edi);
  const int port = hubtest::free_port();
  const fs::path recus = d / "recus";
  fs::create_directories(recus);
  const pid_t p = fork();
  if (p == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execlp("node", "node", node_peer().c_str(), "recoit", std::to_string(port).c_str(), "HUB-B", "HUB-A",
           identites().cer("B").c_str(), cle_claire("B", d.path()).c_str(), identites().cer("A").c_str(),
           recus.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 400 && !fs::exists(recus / "pret"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const int e = envoi({{"E_ADR_PORT_DEST", lit("127.0.0.1:" + std::to_string(port))}, {"E_REP_DEST", "'/as2'"},
                       {"E_FIC_SIGN", "'N'"}, {"E_FIC_CRYPT", "'N'"}, {"E_FIC_COMPR", "'N'"}, {"E_MDN", "'O'"}, {"E_MDN_SIGN", "'O'"}});
  ASSERT_EQ(entree_PRESAS2(env.num()), 1) << env.err();
  kill(p, SIGTERM);
  waitpid(p, nullptr, 0);
  const auto r = final_presas2(e);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], "1") << r[1] << " " << r[2] << " " << hubtest::read_file(recus / "1.json");
  EXPECT_EQ(r[4], "PROCESSED");
  EXPECT_TRUE(contient(hubtest::read_file(recus / "1.json"), "\"processed\":true")) << hubtest::read_file(recus / "1.json");
  EXPECT_EQ(hubtest::read_file(recus / "1.bin"), texte_edi);
}

TEST_F(As2Host, ReponsesEcritesCedentLaPlace) {
  if (!assez_de_descripteurs(1000)) GTEST_SKIP() << "open-file limit below 1000";
  // Every place taken by a request answered at once (a GET) whose client
  // has its answer and never closes, opened again as soon as the host lets
  // one go, from one address or spread over fifty: the host only waits for
  // those to close, so each of a partner's messages still gets a place.
  constexpr int PLACES = 200;
  demarre_hote("Connexions=" + std::to_string(PLACES) + "\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  attend_connexions_fermees(port_http);
  const struct {
    const char* nom;
    int adresses;
  } cas[] = {{"une", 1}, {"cinquante", 50}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    {
      Inondeur flot("127.0.0.1", port_http);
      int ouvertes = 0;
      for (int a = 0; a < c.adresses; ++a)
        ouvertes += flot.ouvre("127.0.0." + std::to_string(a + 1), PLACES / c.adresses, 0, "get");
      ASSERT_EQ(ouvertes, PLACES);
      flot.commande("rouvre 500");
      for (int i = 0; i < 3; ++i) {
        const std::string id = "<fermeture-" + std::string(c.nom) + "-" + std::to_string(i) + "@a>";
        const auto [code, contenu] = poste_correct(env, port_http, id);
        EXPECT_EQ(code, "200") << id;
        EXPECT_EQ(contenu, "UNB+" + id);
      }
    }
    attend_connexions_fermees(port_http);
  }
  // Thousands made room, some may have been refused: the log says so at
  // once, then at most once a minute, with the address holding the most.
  const std::string journal = hubtest::read_file(env.dir() / "log" / "as2host.err");
  std::size_t lignes = 0;
  for (auto p = journal.find("Serveur AS2 plein"); p != std::string::npos; p = journal.find("Serveur AS2 plein", p + 1))
    ++lignes;
  EXPECT_GE(lignes, 1u) << journal;
  EXPECT_LE(lignes, 3u) << journal;
  EXPECT_TRUE(contient(journal, "127.0.0.1 ")) << journal;
}

// Whether a socket can be bound to that address (IPv6 may be off).
bool adresse_locale(const std::string& a) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, a.c_str(), &s.sin6_addr) != 1) return false;
  const int f = socket(AF_INET6, SOCK_STREAM, 0);
  const bool ok = f >= 0 && bind(f, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
  if (f >= 0) close(f);
  return ok;
}

// A correct message from HUB-A, its body "UNB+<id>", as an HTTP request
// (of that version, with those header lines besides).
std::string requete_correcte(const std::string& id, const std::string& version = "1.1",
                             const std::string& entetes = "") {
  const std::string corps = "UNB+" + id;
  return "POST /as2 HTTP/" + version + "\r\nHost: hub\r\nAS2-From: HUB-A\r\nAS2-To: HUB-B\r\nMessage-ID: " + id +
         "\r\n" + entetes + "Content-Type: application/edi-x12\r\nContent-Length: " + std::to_string(corps.size()) +
         "\r\n\r\n" + corps;
}

// The whole answer read until the server closes (30 s at most), without
// the interim answers (1xx) before it. The socket is closed.
std::string reponse_finale(int s) {
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string r;
  char b[4096];
  for (ssize_t n; (n = read(s, b, sizeof b)) > 0;) r.append(b, static_cast<std::size_t>(n));
  close(s);
  while (r.rfind("HTTP/1.1 1", 0) == 0 && r.find("\r\n\r\n") != std::string::npos) r.erase(0, r.find("\r\n\r\n") + 4);
  return r;
}

// Its status line. The socket is closed.
std::string statut_reponse(int s) {
  const std::string r = reponse_finale(s);
  return r.substr(0, r.find("\r\n"));
}

// Until the host has read every byte sent on the client socket s to its
// port (the receive queue of its side empty); false after 10 s.
bool tout_lu(int port, int s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) return false;
  char client[8];
  std::snprintf(client, sizeof client, ":%04X", ntohs(a.sin_port));
  for (int i = 0; i < 400; ++i) {
    bool lu = false;
    sockets_du_port(port, [&](const std::string& distant, const std::string&, const std::string& files) {
      lu = lu || (distant.ends_with(client) && files.ends_with(":00000000"));
    });
    if (lu) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}


TEST_F(As2Host, AdressesServiesATourDeRole) {
  // One worker, held by a lock on SERVAS2 with a message of 127.0.0.2:
  // three more of 127.0.0.2 wait, then one of 127.0.0.3; they are stored
  // in turn by address, not as they came. One of 127.0.0.4 whose client
  // closes while it waits is dropped unopened (no row), said in the log.
  demarre_hote("Traitements=1\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  attend_connexions_fermees(port_http);
  hubtest::SessionTenue verrou(hubtest::mariadb(), env.moteur().base());
  ASSERT_TRUE(verrou.execute("LOCK TABLES SERVAS2 WRITE"));
  std::vector<std::pair<std::string, int>> attendent;
  auto envoie = [&](const std::string& source, const std::string& id) {
    const int s = client_muet(port_http, requete_correcte(id), source);
    ASSERT_GE(s, 0) << id;
    attendent.emplace_back(id, s);
    ASSERT_TRUE(tout_lu(port_http, s)) << id;
  };
  envoie("127.0.0.2", "<a0@a>");
  const std::string bloque =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%'";
  for (int i = 0; i < 400 && env.q(bloque) != "1\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(env.q(bloque), "1\n");
  for (const char* id : {"<a1@a>", "<a2@a>", "<a3@a>"}) envoie("127.0.0.2", id);
  envoie("127.0.0.3", "<b1@a>");
  const int parti = client_muet(port_http, requete_correcte("<c1@a>"), "127.0.0.4");
  ASSERT_GE(parti, 0);
  ASSERT_TRUE(tout_lu(port_http, parti));
  close(parti);
  // Until the host has let that connection go.
  for (int i = 0; i < 200 && connexions_serveur(port_http) > 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(connexions_serveur(port_http), 5);
  ASSERT_TRUE(verrou.execute("UNLOCK TABLES"));
  for (const auto& [id, s] : attendent) EXPECT_EQ(statut_reponse(s), "HTTP/1.1 200 OK") << id;
  std::string journal;
  for (int i = 0; i < 200 && !contient(journal = hubtest::read_file(env.dir() / "log" / "as2host.err"),
                                      texte("Err_AS2_Abandons"));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(contient(journal, std::string(texte("Err_AS2_Abandons")) + "1, 127.0.0.4 (1)")) << journal;
  EXPECT_EQ(env.q("SELECT SA2_MESSAGE_ID FROM SERVAS2 ORDER BY SA2_ID"), "<a0@a>\n<a1@a>\n<b1@a>\n<a2@a>\n<a3@a>\n");
}

TEST_F(As2Host, DemiFermetureApresLeMessage) {
  // Clients (and proxies) that shut their sending side once the whole
  // message has gone and then read their answer: the message is stored and
  // they read its receipt, whether the worker was free or busy (the
  // half-close then comes while the message waits), over HTTP/1.1 and 1.0.
  demarre_hote("Traitements=1\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  const struct {
    const char* id;
    const char* version;
    bool occupe;
  } cas[] = {{"<demi-libre@a>", "1.1", false},
             {"<demi-occupe@a>", "1.1", true},
             {"<demi-10-libre@a>", "1.0", false},
             {"<demi-10-occupe@a>", "1.0", true}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.id);
    std::optional<hubtest::SessionTenue> verrou;
    int bloque = -1;
    if (c.occupe) {
      // The one worker held by a lock on SERVAS2 with another message.
      verrou.emplace(hubtest::mariadb(), env.moteur().base());
      ASSERT_TRUE(verrou->execute("LOCK TABLES SERVAS2 WRITE"));
      bloque = client_muet(port_http, requete_correcte(std::string("<bloque-") + (c.id + 1)), "127.0.0.2");
      ASSERT_GE(bloque, 0);
      const std::string attend =
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%'";
      for (int i = 0; i < 400 && env.q(attend) != "1\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(env.q(attend), "1\n");
    }
    const int s = client_muet(port_http, requete_correcte(c.id, c.version, "Disposition-Notification-To: x@y\r\n"),
                              "127.0.0.3");
    ASSERT_GE(s, 0);
    if (c.occupe) ASSERT_TRUE(tout_lu(port_http, s));
    ASSERT_EQ(shutdown(s, SHUT_WR), 0);
    if (c.occupe) {
      // Until the host's system has the half-close, and its loop has
      // answered a request since (one it answers by itself): it has seen
      // the end of stream while the message waits. Then the worker goes on.
      sockaddr_in a{};
      socklen_t la = sizeof a;
      ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &la), 0);
      char client[8];
      std::snprintf(client, sizeof client, ":%04X", ntohs(a.sin_port));
      bool vue = false;
      for (int i = 0; i < 400 && !vue; ++i) {
        sockets_du_port(port_http, [&](const std::string& distant, const std::string& etat, const std::string&) {
          vue = vue || (distant.ends_with(client) && etat == "08");
        });
        if (!vue) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      ASSERT_TRUE(vue);
      EXPECT_EQ(echange_brut(port_http, "GET /as2 HTTP/1.1\r\nHost: hub\r\n\r\n"), "HTTP/1.1 405 Method Not Allowed");
      ASSERT_TRUE(verrou->execute("UNLOCK TABLES"));
      EXPECT_EQ(statut_reponse(bloque), "HTTP/1.1 200 OK");
    }
    const std::string r = reponse_finale(s);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK") << r;
    EXPECT_TRUE(contient(r, "Disposition: automatic-action/MDN-sent-automatically; processed\r\n")) << r;
    const auto l = env.lignes("SELECT SA2_RESULT, FIC_ID FROM SERVAS2 WHERE SA2_MESSAGE_ID = '" + std::string(c.id) + "'");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0][0], "1");
    EXPECT_EQ(env.contenu(std::stoi(l[0][1])), std::string("UNB+") + c.id);
  }
}

// Descriptors the process holds.
int descripteurs(pid_t p) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(p) + "/fd", ec), fin; !ec && it != fin; it.increment(ec)) ++n;
  return n;
}

TEST_F(As2Host, MessagesEntiersEnFlot) {
  if (!assez_de_descripteurs(1000)) GTEST_SKIP() << "open-file limit below 1000";
  // Floods of whole small messages, opened again as fast as the flood can:
  // sent and closed before their answer, from one address, from a hundred,
  // from one IPv6 /64, from ten (by four processes as fast as they can:
  // more than the host can take); or each waiting for its answer from one
  // address, more of them than the host has places; or heads announcing a
  // body that never comes, from ten addresses, twice as many as the
  // places, opened again as soon as the host lets one go; or chunked bodies
  // cut into one-byte chunks, sent as fast as they go. Partners' messages
  // from another address get a place and are answered within a few
  // seconds all along and after the flood, the host takes from its queue
  // no more connections than its places hold, and a message whose sender
  // left before its answer is dropped unopened (no row).
  constexpr int PLACES = 200;
  demarre_hote("Adresse=::\r\nConnexions=" + std::to_string(PLACES) + "\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  attend_connexions_fermees(port_http);
  std::string dix = "127.0.0.2", cent = "127.0.0.2";
  for (int a = 3; a < 12; ++a) dix += ",127.0.0." + std::to_string(a);
  for (int a = 3; a < 102; ++a) cent += ",127.0.0." + std::to_string(a);
  const struct {
    const char* nom;
    const char* hote;
    std::string sources;
    int par_source;
    const char* sorte;
    int processus, partenaires;
    double delai;
  } cas[] = {{"une adresse", "127.0.0.1", "127.0.0.2", 50, "message", 0, 1, 3},
             {"cent adresses", "127.0.0.1", cent, 1, "message", 0, 1, 3},
             {"IPv6", "::1", "::1", 50, "message", 0, 1, 3},
             {"dix adresses sans frein", "127.0.0.1", dix, 0, "message", 4, 3, 10},
             {"reponses attendues", "127.0.0.1", "127.0.0.2", PLACES + 50, "attend", 0, 1, 3},
             {"dix adresses muettes", "127.0.0.1", dix, 2 * PLACES / 10, "post", 0, 3, 3},
             {"corps en morceaux d'un octet", "127.0.0.1", "127.0.0.2", 0, "morceaux", 2, 2, 3}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    if (std::string(c.hote) == "::1" && !adresse_locale("::1")) continue;
    const std::string n = std::to_string(&c - cas);
    const std::string debut = env.q("SELECT COALESCE(MAX(SA2_ID), 0) FROM SERVAS2");
    int envoyes = 0;
    {
      Inondeur flot(c.hote, port_http);
      if (c.processus > 0) {
        ASSERT_EQ(flot.commande("deverse " + c.sources + " " + std::to_string(c.processus) + " " + c.sorte), "ok");
      } else {
        flot.commande(std::string("rouvre ") + (std::string(c.sorte) == "post" ? "100000" : "500"));
        ASSERT_EQ(flot.ouvre(c.sources, c.par_source, 0, c.sorte),
                  c.par_source * static_cast<int>(std::count(c.sources.begin(), c.sources.end(), ',') + 1));
      }
      // Until the flood has sent five hundred messages, or its
      // connections have been turned over a few times.
      int pointe = descripteurs(pid);
      auto e = flot.etat();
      for (int i = 0; i < 400 && e["envoyes"] < 500 && e["coupes"] < 3 * PLACES; ++i, e = flot.etat()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        pointe = std::max(pointe, descripteurs(pid));
      }
      for (int k = 0; k < c.partenaires; ++k) {
        const std::string id = "<pendant-" + n + "-" + std::to_string(k) + "@a>";
        const auto t0 = std::chrono::steady_clock::now();
        const auto [code, contenu] = poste_correct(env, port_http, id);
        EXPECT_EQ(code, "200") << id;
        EXPECT_EQ(contenu, "UNB+" + id);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), c.delai) << id;
        pointe = std::max(pointe, descripteurs(pid));
      }
      // Its places, some taken from the queue that wait for one or have
      // given way and are closing, its listeners, database and log.
      EXPECT_LT(pointe, PLACES + 100);
      envoyes = flot.etat()["envoyes"];
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto [code, contenu] = poste_correct(env, port_http, "<apres-" + n + "@a>");
    EXPECT_EQ(code, "200");
    EXPECT_EQ(contenu, "UNB+<apres-" + n + "@a>");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), c.delai);
    const int lignes = std::stoi(env.q("SELECT COUNT(*) FROM SERVAS2 WHERE SA2_MESSAGE_ID LIKE '<inonde-%' AND SA2_ID > " +
                                       hubtest::sans_fin(debut)));
    // Messages sent and closed at once: stored only when a worker took
    // one before its close came (the flood's close may come a moment
    // after its message).
    if (std::string(c.sorte) == "message") EXPECT_LE(lignes * 50, envoyes) << lignes << " / " << envoyes;
    attend_connexions_fermees(port_http);
  }
}

// A /48 of documentation addresses routed to lo as local: every address
// of it is the machine's, and a socket bound with IPV6_FREEBIND may take
// any of them, so thousands of /64s can send from here. Each test program
// takes a prefix no other holds, with its lock (/tmp/hub-as2-<n>.lock,
// held while the program runs), and lets it go at the end. A program
// killed (a time-out, ^C) leaves its route: the next one takes such routes
// away, their lock being free. Needs root and IPv6.
class PrefixeLocal {
 public:
  PrefixeLocal() {
    balaie();
    for (unsigned essai = 0; essai < 16 && prefixe_.empty(); ++essai) {
      const unsigned n = (static_cast<unsigned>(getpid()) + essai) & 0xffff;
      const int verrou = verrouille(n);
      if (verrou < 0) continue;
      const std::string p = prefixe(n);
      std::string sortie;
      if (hubtest::run("ip -6 route add local " + p + ":/48 dev lo 2>&1", &sortie) == 0 ||
          contient(sortie, "File exists")) {
        // Added, or left by a killed program since the sweep: ours now.
        prefixe_ = p;
        verrou_ = verrou;
      } else {
        raison_ = "ip -6 route add local " + p + ":/48 dev lo: " + hubtest::sans_fin(sortie);
        close(verrou);
        break;
      }
    }
    if (prefixe_.empty() && raison_.empty()) raison_ = "every prefix tried is held by a running program";
  }
  ~PrefixeLocal() {
    if (!prefixe_.empty()) hubtest::run("ip -6 route del local " + prefixe_ + ":/48 dev lo 2>/dev/null");
    if (verrou_ >= 0) close(verrou_);
  }
  PrefixeLocal(const PrefixeLocal&) = delete;
  PrefixeLocal& operator=(const PrefixeLocal&) = delete;
  // "2001:db8:<n>:", to be followed by the /64 and the host part; "" when
  // no prefix could be routed (raison says why).
  const std::string& prefixe() const { return prefixe_; }
  const std::string& raison() const { return raison_; }

 private:
  static std::string prefixe(unsigned n) {
    char p[32];
    std::snprintf(p, sizeof p, "2001:db8:%x:", n);
    return p;
  }
  // The prefix's lock, taken (its descriptor), or -1 when a running
  // program holds it.
  static int verrouille(unsigned n) {
    char chemin[64];
    std::snprintf(chemin, sizeof chemin, "/tmp/hub-as2-%x.lock", n);
    const int fd = open(chemin, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  // Takes away the routes of such prefixes whose program has gone.
  static void balaie() {
    std::string routes;
    hubtest::run("ip -6 route show table local dev lo 2>/dev/null", &routes);
    std::istringstream in(routes);
    for (std::string ligne; std::getline(in, ligne);) {
      unsigned n = 0;
      int lu = 0;
      if (std::sscanf(ligne.c_str(), "local 2001:db8:%x::/48%n", &n, &lu) != 1 || lu == 0 || n > 0xffff ||
          (ligne[static_cast<std::size_t>(lu)] != ' ' && ligne[static_cast<std::size_t>(lu)] != '\0'))
        continue;
      const int verrou = verrouille(n);
      if (verrou < 0) continue;
      hubtest::run("ip -6 route del local " + prefixe(n) + ":/48 dev lo 2>/dev/null");
      close(verrou);
    }
  }

  std::string prefixe_, raison_;
  int verrou_ = -1;
};

// A socket connected to hote:port from the source address (IPv4 or IPv6,
// one of a local route too); -1 when it cannot be.
int connecte_depuis(const std::string& source, const std::string& hote, int port) {
  const bool v6 = contient(hote, ":");
  sockaddr_in6 de6{}, vers6{};
  sockaddr_in de4{}, vers4{};
  de6.sin6_family = vers6.sin6_family = AF_INET6;
  de4.sin_family = vers4.sin_family = AF_INET;
  vers6.sin6_port = vers4.sin_port = htons(static_cast<uint16_t>(port));
  const int f = v6 ? AF_INET6 : AF_INET;
  const bool lues = v6 ? inet_pton(f, source.c_str(), &de6.sin6_addr) == 1 &&
                             inet_pton(f, hote.c_str(), &vers6.sin6_addr) == 1
                       : inet_pton(f, source.c_str(), &de4.sin_addr) == 1 &&
                             inet_pton(f, hote.c_str(), &vers4.sin_addr) == 1;
  const int s = socket(f, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int un = 1;
  if (v6) setsockopt(s, IPPROTO_IPV6, IPV6_FREEBIND, &un, sizeof un);
  const auto* de = v6 ? reinterpret_cast<const sockaddr*>(&de6) : reinterpret_cast<const sockaddr*>(&de4);
  const auto* vers = v6 ? reinterpret_cast<const sockaddr*>(&vers6) : reinterpret_cast<const sockaddr*>(&vers4);
  const socklen_t n = v6 ? sizeof de6 : sizeof de4;
  if (!lues || bind(s, de, n) != 0 || connect(s, vers, n) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Sends the request on the connection s, over TLS when `tls` (the hub's
// HTTPS chain checked): the status line of the answer read to its end. s
// is closed.
std::string echange_depuis(int s, bool tls, const std::string& requete) {
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!tls) {
    if (send(s, requete.data(), requete.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(requete.size())) {
      close(s);
      return "";
    }
    return statut_reponse(s);
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), hubtest::certificats_https().ac().c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), s);
  std::string r;
  if (SSL_connect(ssl.get()) == 1 &&
      SSL_write(ssl.get(), requete.data(), static_cast<int>(requete.size())) == static_cast<int>(requete.size())) {
    char b[4096];
    for (int n; (n = SSL_read(ssl.get(), b, sizeof b)) > 0;) r.append(b, static_cast<std::size_t>(n));
  }
  close(s);
  return r.substr(0, r.find("\r\n"));
}

TEST_F(As2Host, LeMuetVenuLePremierFaitPlace) {
  // Two places and the waiting room (64) filled by connections that send
  // nothing, opened one after the other, then five more: each new one
  // closes the one of them that came first, never one just come.
  constexpr int PLACES = 2, PLEIN = PLACES + 64, NOUVELLES = 5;
  demarre_hote("Connexions=" + std::to_string(PLACES) + "\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  attend_connexions_fermees(port_http);
  std::vector<int> s;
  for (int i = 0; i < PLEIN + NOUVELLES; ++i) {
    s.push_back(connecte_depuis("127.0.0.1", "127.0.0.1", port_http));
    ASSERT_GE(s.back(), 0) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Those the host closed (an end of stream or a reset).
  std::vector<int> fermees;
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (static_cast<int>(fermees.size()) < NOUVELLES && std::chrono::steady_clock::now() < limite) {
    fermees.clear();
    for (int i = 0; i < static_cast<int>(s.size()); ++i) {
      char c;
      const ssize_t n = recv(s[i], &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) fermees.push_back(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  for (int f : s) close(f);
  ASSERT_GE(static_cast<int>(fermees.size()), NOUVELLES);
  // The first come; the oldest of all, even once the host has let a few
  // go at their turn as the waiting ones took places.
  for (int i : fermees) EXPECT_LT(i, PLEIN / 2) << "closed: connection " << i;
}

TEST_F(As2Host, MuetsDeMilleAdressesEtUnPartenaire) {
  if (!assez_de_descripteurs(4000)) GTEST_SKIP() << "open-file limit below 4000";
  // Each of a thousand IPv4 addresses, or of thousands of IPv6 /64s, holds
  // one connection that sends nothing, opened again as soon as the host
  // closes it (thousands a second): more than the places, the waiting room
  // always full. A partner posting a signed and encrypted message every
  // second, over HTTP and HTTPS in turn, from an address that sends
  // nothing else, is answered within a few seconds each time and its file
  // stored: a silent connection, the oldest first, makes room for it
  // instead of its being closed on arrival. Then the partner's own address
  // (another of its /64) floods whole messages besides: its message, known
  // by the AS2 name of its head, is never the one that gives way.
  hubtest::TempDir d("muets");
  hubtest::write_file(d / "in", "Content-Type: application/edi-x12\r\n\r\n" + FICHIER);
  ASSERT_EQ(hubtest::run("cd '" + d.str() + "' && openssl smime -sign -binary -in in -out signe -signer '" +
                         identites().cer("A").string() + "' -inkey '" + identites().key("A").string() +
                         "' -passin pass:" + PHRASE +
                         " && openssl cms -encrypt -aes256 -binary -outform DER -in signe -out chiffre '" +
                         identites().cer("B").string() + "'"),
            0);
  const std::string chiffre = hubtest::read_file(d / "chiffre");
  const struct {
    const char* nom;
    bool ipv6;
    int adresses;   // each holding one silent connection
    int places;     // Connexions (0: the default)
    int processus;  // sending whole messages from the partner's address
    int messages;   // the partner's, a second apart
  } cas[] = {{"muets", false, 1000, 200, 0, 6},
             {"muets et messages de l'adresse du partenaire", false, 1000, 200, 2, 6},
             {"muets de trois mille /64", true, 3000, 0, 0, 4},
             {"muets de mille /64, 500 places", true, 1000, 500, 0, 4},
             {"muets de mille /64 et messages du /64 du partenaire", true, 1000, 500, 2, 4}};
  std::optional<PrefixeLocal> v6;
  int places = -1;  // those of the host running
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    std::string hote = "127.0.0.1", partenaire = "127.0.0.1", sources;
    if (c.ipv6) {
      if (!v6) v6.emplace();
      // The cases before have run by then.
      if (v6->prefixe().empty()) GTEST_SKIP() << "no IPv6 /64s to flood from: " << v6->raison();
      hote = v6->prefixe() + ":1";
      partenaire = v6->prefixe() + "ffff::1";
      sources = v6->prefixe() + "1::1*" + std::to_string(c.adresses);
    } else {
      for (int a = 0; a < c.adresses; ++a)
        sources += (a ? ",127.1." : "127.1.") + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
    }
    if (c.places != places) {
      arrete_hote();
      demarre_hote("Adresse=::\r\n" + (c.places ? "Connexions=" + std::to_string(c.places) + "\r\n" : ""));
      ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
      attend_connexions_fermees(port_http);
      places = c.places;
    }
    {
      Inondeur flot(hote, port_http);
      ASSERT_EQ(flot.ouvre(sources, 1, 0, "muet"), c.adresses);
      ASSERT_EQ(flot.commande("rouvre 5000"), "ok");
      if (c.processus > 0) {
        // Another address of the partner's /64 (the same in IPv4).
        const std::string voisin = c.ipv6 ? v6->prefixe() + "ffff::2" : partenaire;
        ASSERT_EQ(flot.commande("deverse " + voisin + " " + std::to_string(c.processus)), "ok");
      }
      // Until the host has closed some of them: it is full.
      auto e = flot.etat();
      for (int i = 0; i < 400 && e["coupes"] < c.adresses; ++i, e = flot.etat())
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ASSERT_GE(e["coupes"], c.adresses);
      int repondus = 0;
      for (int k = 0; k < c.messages; ++k) {
        const std::string id = "<muets-" + std::to_string(&c - cas) + "-" + std::to_string(k) + "@a>";
        // Every other one over TLS, where nothing of its head can be seen
        // before it is read, when its address sends nothing else: from an
        // address that floods, a partner is known only by its head.
        const bool tls = c.processus == 0 && k % 2;
        const auto t0 = std::chrono::steady_clock::now();
        const int s = connecte_depuis(partenaire, hote, tls ? port_https : port_http);
        ASSERT_GE(s, 0) << id;
        const std::string statut = echange_depuis(
            s, tls,
            "POST /as2 HTTP/1.1\r\nHost: hub\r\nAS2-From: HUB-A\r\nAS2-To: HUB-B\r\nMessage-ID: " + id +
                "\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n"
                "Content-Length: " + std::to_string(chiffre.size()) + "\r\n\r\n" + chiffre);
        const double duree = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(statut, "HTTP/1.1 200 OK") << id;
        // One kept waiting for a place would be let go only after
        // DelaiInactivite (30 s).
        EXPECT_LT(duree, 10) << id;
        const auto l = env.lignes("SELECT SA2_RESULT, SA2_FIC_SIGN, SA2_FIC_CRYPT, FIC_ID FROM SERVAS2 WHERE "
                                  "SA2_MESSAGE_ID = '" + id + "'");
        EXPECT_EQ(l.size(), 1u) << id;
        if (l.size() == 1) {
          EXPECT_EQ(l[0][0] + l[0][1] + l[0][2], "1OO") << id;
          EXPECT_EQ(env.contenu(std::stoi(l[0][3])), FICHIER) << id;
        }
        repondus += statut == "HTTP/1.1 200 OK";
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      EXPECT_EQ(repondus, c.messages) << flot.etat()["coupes"] << " closed by the host";
    }
    attend_connexions_fermees(port_http);
  }
}

TEST_F(As2Host, EnTeteUsurpeImmobile) {
  if (!assez_de_descripteurs(1000)) GTEST_SKIP() << "open-file limit below 1000";
  // Anyone may write the partner's AS2 name in a head. From a hundred
  // addresses, heads naming HUB-A announce a long body, send ten bytes of it
  // and nothing more: twice the places. A body that does not move gives way
  // whatever its head says: the partner is answered each time.
  constexpr int PLACES = 50, ADRESSES = 100, MESSAGES = 4;
  demarre_hote("Connexions=" + std::to_string(PLACES) + "\r\n");
  ASSERT_TRUE(port_ouvert(port_http)) << hubtest::read_file(env.dir() / "log" / "as2host.err");
  attend_connexions_fermees(port_http);
  std::string sources;
  for (int a = 0; a < ADRESSES; ++a) sources += (a ? ",127.2.0." : "127.2.0.") + std::to_string(a + 1);
  {
    Inondeur flot("127.0.0.1", port_http);
    ASSERT_EQ(flot.ouvre(sources, 1, 10, "usurpe"), ADRESSES);
    ASSERT_EQ(flot.commande("rouvre 200"), "ok");
    // Until the host holds its places.
    for (int i = 0; i < 400 && connexions_serveur(port_http) < PLACES; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (int k = 0; k < MESSAGES; ++k) {
      const std::string id = "<usurpe-" + std::to_string(k) + "@a>";
      const auto [code, contenu] = poste_correct(env, port_http, id);
      EXPECT_EQ(code, "200") << id;
      EXPECT_EQ(contenu, "UNB+" + id);
    }
  }
  attend_connexions_fermees(port_http);
}

}  // namespace

namespace {

// The sender a connection counts for, by the server module alone.
TEST(As2Serveur, AdresseDUnExpediteur) {
  const struct {
    const char* pair;
    const char* cle;
  } cas[] = {
      {"('127.0.0.7', 4000)", "127.0.0.7"},
      {"('::ffff:127.0.0.7', 4000, 0, 0)", "127.0.0.7"},
      {"('2001:db8:1:2:aaaa::1', 4000, 0, 0)", "2001:db8:1:2::/64"},
      {"('2001:db8:1:2:ffff:ffff:ffff:ffff', 4000, 0, 0)", "2001:db8:1:2::/64"},
      {"('2001:db8:1:3::1', 4000, 0, 0)", "2001:db8:1:3::/64"},
      {"('::1', 4000, 0, 0)", "::/64"},
      {"('fe80::1%lo', 4000, 0, 1)", "fe80::/64"},
      {"None", ""},
      {"('pas une adresse', 1)", ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.pair);
    std::string sortie;
    ASSERT_EQ(hubtest::run("/usr/bin/python3 -c \"import importlib.util as u; s = u.spec_from_file_location('serveur', '" +
                               (hubtest::bin_dir() / "libas2" / "serveur.py").string() +
                               "'); m = u.module_from_spec(s); s.loader.exec_module(m); print(m.cle_adresse(" +
                               c.pair + "))\"",
                           &sortie),
              0);
    EXPECT_EQ(hubtest::sans_fin(sortie), c.cle);
  }
}


// The host's own Message-IDs (its receipts): a host started again under the
// same process number within the same second, its counter back at its start,
// still never repeats one.
TEST(As2Serveur, MessageIdJamaisRepeteApresUnRedemarrage) {
  std::string sortie;
  ASSERT_EQ(hubtest::run("cd '" + hubtest::bin_dir().string() +
                             "' && /usr/bin/python3 -c \"import sys, types, os, time; sys.path.insert(0, '.'); "
                             "sys.modules['_as2host'] = types.ModuleType('_as2host'); import libas2; "
                             "os.getpid = lambda: 4242; time.strftime = lambda f: '20261217120000'; "
                             "a = libas2._message_id('hub'); libas2._compteur = 0; b = libas2._message_id('hub'); "
                             "print(a); print(b)\"",
                         &sortie),
            0);
  const auto fin = sortie.find('\n');
  ASSERT_NE(fin, std::string::npos) << sortie;
  const std::string a = sortie.substr(0, fin), b = hubtest::sans_fin(sortie.substr(fin + 1));
  EXPECT_TRUE(a.rfind("<20261217120000.4242.000001.", 0) == 0) << a;
  EXPECT_NE(a, b);
}

}  // namespace

// Shared set-up of the EBICS library tests: the test bank, a subscriber, a
// SoftHSM2 token holding the subscriber's signature key, tinyproxy.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "banque_ebics.h"
#include "testsupport.h"
#include "zqEbicsLib.h"

#include <openssl/rand.h>

#include <algorithm>

namespace ebxtest {

using hubtest::AbonneEbics;
using hubtest::BanqueEbics;
namespace fs = std::filesystem;

constexpr const char* MODULE_SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so";

inline std::string ca() { return hubtest::certificats_https().ac().string(); }
inline std::string banque_ca() { return "<FichierAC>" + ca() + "</FichierAC>"; }

inline int compte(const std::vector<std::string>& l, const std::string& ligne) {
  int n = 0;
  for (const auto& x : l) n += x == ligne;
  return n;
}

inline std::string modulus_pem(const std::string& fichier, bool privee) {
  std::string out;
  hubtest::run(std::string("openssl rsa ") + (privee ? "" : "-RSAPublicKey_in -pubin ") + "-in '" + fichier +
                   "' -noout -modulus 2>/dev/null",
               &out);
  return out;
}

// A SoftHSM2 token of this test process with the subscriber's signature key
// and certificate under the id 01.
struct Jeton {
  hubtest::TempDir dir{"softhsm"};
  std::string pin = "1234";
  std::string cle_certificat;
  explicit Jeton(const AbonneEbics& a) {
    fs::create_directories(dir.path() / "tokens");
    hubtest::write_file(dir.path() / "softhsm2.conf", "directories.tokendir = " + (dir.path() / "tokens").string() +
                                                          "\nobjectstore.backend = file\nlog.level = ERROR\n");
    setenv("SOFTHSM2_CONF", (dir.path() / "softhsm2.conf").c_str(), 1);
    const std::string m = std::string(" --module ") + MODULE_SOFTHSM + " --login --pin " + pin;
    const std::string d = dir.str();
    EXPECT_EQ(hubtest::run("softhsm2-util --init-token --free --label ebx --pin " + pin +
                           " --so-pin 5678 >/dev/null 2>&1 && openssl x509 -in '" + a.f("sign.pem") +
                           "' -outform DER -out '" + d + "/sign.der' && pkcs11-tool" + m + " --write-object '" +
                           a.f("sign.key") + "' --type privkey --id 01 >/dev/null 2>&1 && pkcs11-tool" + m +
                           " --write-object '" + d + "/sign.der' --type cert --id 01 >/dev/null 2>&1"),
              0);
    std::string out;
    hubtest::run("openssl dgst -sha1 -r '" + d + "/sign.der'", &out);
    cle_certificat = out.substr(0, 40);
  }
  // A second private key under the same id.
  void deuxieme_cle() {
    const std::string d = dir.str();
    EXPECT_EQ(hubtest::run("openssl genrsa -out '" + d + "/autre.key' 2048 2>/dev/null && pkcs11-tool --module " +
                           std::string(MODULE_SOFTHSM) + " --login --pin " + pin + " --write-object '" + d +
                           "/autre.key' --type privkey --id 01 >/dev/null 2>&1"),
              0);
  }
};

// tinyproxy with Basic authentication, on a free port.
class Tinyproxy {
 public:
  Tinyproxy() {
    port_ = hubtest::free_port();
    hubtest::write_file(dir_.path() / "tp.conf", "Port " + std::to_string(port_) +
                                                     "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\n"
                                                     "LogFile \"" + (dir_.path() / "tp.log").string() +
                                                     "\"\nMaxClients 10\nBasicAuth ebx secret\n");
    const std::string conf = (dir_.path() / "tp.conf").string();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      if (hubtest::run("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) + "' 2>/dev/null") == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Tinyproxy() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  int port() const { return port_; }
  std::string log() const {
    return fs::exists(dir_.path() / "tp.log") ? hubtest::read_file(dir_.path() / "tp.log") : "";
  }

 private:
  hubtest::TempDir dir_{"tinyproxy"};
  int port_ = 0;
  pid_t pid_ = -1;
};

class Ebics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The trace goes to TMP: a trace file named by a configuration is then
    // not used.
    setenv("TMP", trace_dir->str().c_str(), 1);
    setenv("ZQEBICS_TRACE", "1", 1);
  }
  // A bank of its own for each test: its journal, control files and
  // subscribers start empty whatever the tests before it did.
  void SetUp() override {
    banque = new BanqueEbics();
    ASSERT_TRUE(banque->pret());
  }
  void TearDown() override {
    delete banque;
    banque = nullptr;
  }

  // INI, HIA and HPB of the subscriber; the bank's keys are then in place.
  void initialise(const std::string& signature = "") {
    ASSERT_EQ(Init_Ebics(abonne.config(banque->url(), banque_ca(), signature).c_str(), err), 0) << err;
    ASSERT_EQ(envoi_INI(err), 0) << err << " " << EBXGetLastError();
    ASSERT_EQ(envoi_HIA(err), 0) << err;
    ASSERT_EQ(envoi_HPB(err), 0) << err;
    EXPECT_STREQ(err, "000000");
  }

  static inline BanqueEbics* banque = nullptr;
  static inline std::unique_ptr<hubtest::TempDir> trace_dir = std::make_unique<hubtest::TempDir>("ebxtrace");
  AbonneEbics abonne;
  char err[256] = {};
};

class Transferts : public Ebics {
 protected:
  // Random bytes (incompressible) with CR, LF and Ctrl-Z among them.
  std::string fichier(const std::string& nom, std::size_t taille) {
    std::string d(taille, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(d.data()), static_cast<int>(taille));
    if (taille > 8) d.replace(0, 5, "a\r\nb\x1a");
    hubtest::write_file(abonne.f(nom), d);
    return abonne.f(nom);
  }
  // The requests the bank received, in order, for one order type.
  std::vector<std::string> requetes(const std::string& ordre) {
    std::vector<std::pair<int, std::string>> r;
    for (const auto& e : fs::directory_iterator(banque->racine() / "recus")) {
      const std::string n = e.path().filename().string();
      const std::size_t tiret = n.find('-');
      if (n.substr(tiret + 1) == ordre + ".xml") r.push_back({std::stoi(n.substr(0, tiret)), e.path().string()});
    }
    std::sort(r.begin(), r.end());
    std::vector<std::string> l;
    for (auto& x : r) l.push_back(hubtest::read_file(x.second));
    return l;
  }
  std::string televerse(const std::string& order_id) {
    const fs::path p = banque->racine() / "televerses" / order_id;
    return fs::exists(p) ? hubtest::read_file(p) : "";
  }
  void a_telecharger(const std::string& format, const std::string& source) {
    fs::create_directories(banque->racine() / "a_telecharger");
    fs::copy_file(source, banque->racine() / "a_telecharger" / format, fs::copy_options::overwrite_existing);
  }
  std::string dernier_ful() {
    char id[16] = {};
    EXPECT_EQ(EBXGetLastFULOrderID(id, sizeof id), 0);
    return id;
  }
  // A new certificate and key for the subscriber.
  std::string nouveau(const std::string& nom) {
    hubtest::run("cd '" + abonne.dir.str() + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + nom +
                 ".key -out " + nom + ".pem -days 3 -subj /CN=abonne-" + nom + " 2>/dev/null");
    return abonne.f(nom + ".pem");
  }
};

inline std::string segment_de(const std::string& requete) {
  std::smatch m;
  std::regex_search(requete, m, std::regex("<SegmentNumber lastSegment=\"(\\w+)\">(\\d+)<"));
  return m[2].str() + (m[1] == "true" ? " last" : "");
}

}  // namespace ebxtest

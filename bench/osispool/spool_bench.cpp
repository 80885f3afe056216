// A 10 MB operation-5 job through the osispool program over loopback (the
// engine's side: an object file, a request file, the answer file and the
// received object file), against a raw socket that sends the same TPKT /
// DT bytes of the same association (CR, CN with our CP, the data unit) to
// the same Python OSI responder and reads the echo, in the same run. The
// spooler's pace (0.5 s on a request file, 150-octet link reads, 0.1 s
// polls) is the design's. Medians and spreads of BENCH_SPOOL_TOURS runs
// (10); goal: raw time / spooler time >= 0.3.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "banc.h"
#include "obj_magasin.h"
#include "presentation.h"
#include "session.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

size_t g_total = 10u * 1000 * 1000;
int g_port = 0;
// The length is given because the last octet is zero: built from the bare literal, the string
// would stop at 8 octets instead of 9.
const std::string kInfo("\x28\x07\x02\x01\x63\xa0\x02\x05\x00", 9);

// The big-endian length counts its own 4-octet header, so a TPDU of 2048 octets gives 2052, sent
// as 08 04. The field has 16 bits, which the slices made by dts never come near.
std::string tpkt(const std::string& tpdu) {
  size_t n = tpdu.size() + 4;
  return std::string{3, 0, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + tpdu;
}

// Each DT carries up to 2045 octets after a 3-octet header, which makes the 2048 (2^11) announced
// by the 0B size parameter of the CR in brut. Only the last DT has the 0x80 end mark; an empty
// TSDU yields nothing.
std::string dts(const std::string& tsdu) {
  std::string r;
  for (size_t i = 0; i < tsdu.size(); i += 2045) {
    const bool fin = i + 2045 >= tsdu.size();
    r += tpkt(std::string{2, static_cast<char>(0xF0), static_cast<char>(fin ? 0x80 : 0)} + tsdu.substr(i, 2045));
  }
  return r;
}

// One recv may bring half a TPDU or several, so the surplus stays in tampon for the next call:
// pass the same buffer for the whole life of a socket. On false, tpdu keeps its former content.
bool lit_tpdu(int s, std::string& tampon, std::string& tpdu) {
  while (true) {
    if (tampon.size() >= 4) {
      size_t n = (static_cast<uint8_t>(tampon[2]) << 8) | static_cast<uint8_t>(tampon[3]);
      if (tampon.size() >= n) {
        tpdu = tampon.substr(4, n - 4);
        tampon.erase(0, n);
        return true;
      }
    }
    char b[65536];
    ssize_t r = recv(s, b, sizeof b, 0);
    if (r <= 0) return false;
    tampon.append(b, static_cast<size_t>(r));
  }
}

// send may take only part of the data, so it resumes at the first octet not yet taken.
bool envoie_tout(int s, const std::string& d) {
  for (size_t i = 0; i < d.size();) {
    ssize_t w = send(s, d.data() + i, d.size() - i, 0);
    if (w <= 0) return false;
    i += static_cast<size_t>(w);
  }
  return true;
}

// The raw client: the association set up before the clock starts, then the
// data unit out and its echo back.
bool brut(const std::string& donnees, banc::Serie& serie) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int un = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
  std::string tampon, tpdu;
  bool bon = envoie_tout(s, tpkt(std::string("\x0F\xE0\x00\x00\x00\x01\x00\xC0\x01\x0B\xC1\x00\xC2\x02TS", 16))) &&
             lit_tpdu(s, tampon, tpdu);
  Chaine aarq, cp;
  // Each layer wraps the one before and takes it over by std::move: kInfo goes into the AARQ, the
  // AARQ into the CP, the CP into the CN. The same kInfo is the bind object given to the spooler.
  bon = bon && presentation_aarq(association_message_store().contexte_application, Chaine::de(kInfo), aarq) &&
        presentation_cp("PSEL", association_message_store(), std::move(aarq), cp);
  bon = bon && envoie_tout(s, dts(session_cn("SS", std::move(cp)).texte())) && lit_tpdu(s, tampon, tpdu);
  const std::string unite = dts(std::string("\x01\x00\x01\x00", 4) + donnees);
  const auto t0 = std::chrono::steady_clock::now();
  bon = bon && envoie_tout(s, unite);
  size_t recu = 0;
  // The 4 octets more are the session header put before donnees, which comes back in the echo. For
  // 10,000,000 octets that makes 10,000,004, or 4890 DTs if cut as ours are, the last with 1999.
  while (bon && recu < donnees.size() + 4) {
    if (!lit_tpdu(s, tampon, tpdu)) bon = false;
    recu += tpdu.size() - 3;
  }
  // A failed exchange also leaves its time in the series; the false returned is what makes main
  // reject it.
  serie.ajoute(banc::secondes_depuis(t0));
  close(s);
  return bon;
}

void ecrit_objet(const fs::path& chemin, const std::string& octets) {
  int fd = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  obj_magasin* m = nullptr;
  obj_magasin_cree(&m);
  int16_t p = obj_fichier_cree(m, fd, 0, nullptr);
  uint32_t racine = 0;
  // The i == 0 test gives empty input one segment of zero octets, so the file has a root all the
  // same. 10,000,000 octets take 153 segments, the last of 38,528.
  for (size_t i = 0; i == 0 || i < octets.size(); i += 65536) {
    const std::string piece = octets.substr(i, 65536);
    uint32_t s = obj_segment_alloue(m, p, static_cast<int32_t>(piece.size()));
    obj_segment_ecrit(m, p, s, static_cast<int32_t>(piece.size()), piece.data());
    // Zero means no chain yet: the first segment becomes the root, and later ones are appended to
    // it, keeping whatever root the call returns.
    racine = racine == 0 ? s : obj_chaine_ajoute(m, p, racine, s);
  }
  obj_fichier_ferme(m, p, racine, nullptr);
  obj_magasin_libere(&m);
  ::close(fd);
}

struct Spooler {
  fs::path tmp, requete, reponse;
  std::string demande(const std::string& ligne) {
    // The old answer must go before the request appears, or the loop below would take it for the
    // new one.
    fs::remove(reponse);
    hubtest::write_file(requete.string() + ".tmp", ligne);
    // Renaming within one directory is atomic, so the spooler never reads a half-written request.
    fs::rename(requete.string() + ".tmp", requete);
    // Waits at least 600 s in 1 ms steps, then gives an empty string, which fails the checks made
    // by the callers.
    for (int i = 0; i < 600000; ++i) {
      const std::string r = hubtest::read_file(reponse);
      if (!r.empty()) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
  }
};

}  // namespace

int main() {
  // A send to a closed connection then returns an error that envoie_tout reports, instead of
  // killing the bench.
  signal(SIGPIPE, SIG_IGN);
  if (const char* t = std::getenv("BENCH_SPOOL_OCTETS")) g_total = std::strtoul(t, nullptr, 10);
  hubtest::TempDir dossier("bench_spool");
  const fs::path bin = dossier / "bin", tmp = dossier / "tmp";
  fs::create_directories(bin);
  fs::create_directories(tmp);
  const std::string port_f = (dossier / "port").string(), journal_f = (dossier / "journal").string();
  const pid_t repondeur = fork();
  if (repondeur == 0) {
    execl("/usr/bin/python3", "python3", REPONDEUR_OSI, port_f.c_str(), journal_f.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1000 && !fs::exists(dossier / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_port = std::atoi(hubtest::read_file(dossier / "port").c_str());

  fs::create_symlink(OSISPOOL, bin / "osispool");
  hubtest::write_file(bin / "osispool.cnf", "[General]\nRepLog=" + tmp.string() + "\nRepTmp=" + tmp.string() + "\n");
  // Same selectors, address and port as brut uses, so both sides reach the same responder.
  hubtest::write_file(tmp / "p7.ini", "[P7]\nPSAP=PSEL\nSSAP=SS\nTSAP=TS\nMODEPAD=T\nPADTRANS=O\nADRESSEIP=127.0.0.1\n"
                                      "PORTIP=" + std::to_string(g_port) + "\n");
  Spooler sp{tmp, tmp / "req", tmp / "rep"};
  const std::string programme = (bin / "osispool").string(), ini = (tmp / "p7.ini").string(),
                    requete = sp.requete.string(), reponse = sp.reponse.string();
  const pid_t spooler = fork();
  if (spooler == 0) {
    execl(programme.c_str(), programme.c_str(), ini.c_str(), requete.c_str(), reponse.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The requests go in order: start, bind, jobs. A failure here skips the bind and the whole
  // measuring loop.
  bool bon = sp.demande("[0][LIB_TOLVEK][][0][0][0][]") == "[1]";
  ecrit_objet(tmp / "bind", kInfo);
  bon = bon && sp.demande("[1][LIB_TOLVEK][" + (tmp / "bind").string() + "][1][1][7][]").find("][2][1][7]") !=
                   std::string::npos;
  std::string donnees(g_total, '\0');
  for (size_t i = 0; i < donnees.size(); ++i) donnees[i] = static_cast<char>(i * 7 + i / 4093);
  std::printf("%zu octets in one operation-5 job, echoed\n", g_total);
  std::fflush(stdout);
  const int n = banc::tours("BENCH_SPOOL_TOURS");
  banc::Serie nous, ref;
  for (int i = 0; bon && i < n; ++i) {
    if (!brut(donnees, ref)) ref.ok = false;
    ecrit_objet(tmp / "op5", donnees);
    std::string r;
    banc::chrono(nous, [&] {
      // The number 10 + i differs on each run, so an answer to an earlier job cannot pass for this
      // one: run 0 looks for "][5][10][7]".
      r = sp.demande("[1][LIB_TOLVEK][" + (tmp / "op5").string() + "][5][" + std::to_string(10 + i) + "][7][]");
      return r.find("][5][" + std::to_string(10 + i) + "][7]") != std::string::npos;
    });
    // The received object file is the engine's to delete.
    const size_t a = r.find("][", 4), b = r.find(']', a + 2);
    // The search from 4 skips the separator after a one-character first field. In
    // "[3][LIB_TOLVEK][x.obj][5]", a is 14 and b is 21, which leaves x.obj.
    if (a != std::string::npos && b != std::string::npos) fs::remove(tmp / r.substr(a + 2, b - a - 2));
    hubtest::write_file(dossier / "journal", "");
  }
  if (!bon) nous.ok = false;
  sp.demande("[1][LIB_TOLVEK][" + (tmp / "bind").string() + "][7][99][7][]");
  sp.demande("[2][LIB_TOLVEK][][0][0][0][]");
  // This blocks until the spooler exits, so the closing requests must come before it.
  waitpid(spooler, nullptr, 0);
  banc::affiche("  osispool, request to answer", nous);
  banc::affiche("  reference (raw socket, same PDUs)", ref);
  // Above 1 means osispool is faster: 0.6 s raw against 1.5 s gives 0.4, which meets the goal. The
  // verdict is only printed; the exit code stays 0.
  const double r = nous.mediane() > 0 ? ref.mediane() / nous.mediane() : 0;
  banc::ratio("10 MB operation-5 job: raw socket time / osispool time", r, ">=", 0.3, nous.ok && ref.ok);
  kill(repondeur, SIGTERM);
  waitpid(repondeur, nullptr, 0);
  return 0;
}

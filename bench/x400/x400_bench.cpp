// A message whose body part holds 50 MB (BENCH_X400_MO to change it) is
// encoded to BER and decoded back by x400obj, each run in its own process so
// that its wall time and peak memory (ru_maxrss) are measured; the reference
// is openssl asn1parse -noout parsing the same encoding in the same run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "banc.h"

namespace {

// Outcome of one child process; ok means it exited by itself with status 0, so death by a signal
// counts as a failure.
struct Execution {
  double secondes = 0;
  long ko = 0;  // peak resident memory
  bool ok = false;
};

// The shell's usage includes the descendants it waited for, and ru_maxrss is the peak of the
// largest one, so the figure covers the program the shell starts.
Execution lance(const std::string& commande) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", commande.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit leaves without flushing the stdio buffers inherited from
    // the parent.
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  return {banc::secondes_depuis(t0), ru.ru_maxrss, WIFEXITED(st) && WEXITSTATUS(st) == 0};
}

}  // namespace

int main() {
  const char* mo_env = std::getenv("BENCH_X400_MO");
  const long mo = mo_env ? std::atol(mo_env) : 50;
  // A writable array, since mkdtemp replaces the X characters in place.
  char modele[] = "/tmp/bench_x400_XXXXXX";
  if (!mkdtemp(modele)) return 1;
  const std::string rep = modele;
  const std::string x400obj = std::string(HUB_BIN_DIR) + "/x400obj";
  {
    // The enclosing block closes both streams, so the files are fully written before a child reads
    // them.
    std::ofstream corps(rep + "/corps.txt", std::ios::binary);
    std::mt19937 alea(45);
    std::string ligne;
    // Each line is 63 letters and a newline, 64 bytes: 50 MB takes 819,200 lines.
    for (long i = 0; i < mo * 1024 * 1024 / 64; ++i) {
      ligne.assign(63, ' ');
      for (char& c : ligne) c = static_cast<char>('A' + alea() % 26);
      corps << ligne << '\n';
    }
    std::ofstream n(rep + "/message.txt", std::ios::binary);
    n << "Class=Cnt\n{\nIPM\n{\nHeading\n{\nThisIPM\n{\nUserRelativeId=B1\n}\nSubject=Bench\n}\n"
         "Body\n{\nIa5Text\n{\nParams\n{\nRepertoire=5\n}\nData=<" << rep << "/corps.txt>\n}\n}\n}\n}\n";
  }
  const std::string cd = "cd " + rep + " && ";
  const std::string encode = cd + x400obj + " encode message.txt message.ber > /dev/null";
  const std::string decode = cd + x400obj + " decode Cnt message.ber > decode.txt && rm -f X*";
  const std::string reference = "openssl asn1parse -inform DER -noout -in " + rep + "/message.ber";
  // An untimed first round; encoding must come first because it creates the message.ber that the
  // reference and the decoder read.
  if (!lance(encode).ok || !lance(reference).ok) {
    std::fprintf(stderr, "x400obj or openssl failed in %s\n", rep.c_str());
    return 1;
  }
  const int n = banc::tours("BENCH_X400_TOURS", 5);
  banc::Serie enc, dec, ref;
  long ko_enc = 0, ko_dec = 0, ko_ref = 0;
  for (int i = 0; i < n; ++i) {
    // The three commands take turns in each round, so a drift in machine load touches them all;
    // times go into series, while memory keeps the highest peak.
    Execution r = lance(reference);
    ref.ajoute(r.secondes);
    ref.ok = ref.ok && r.ok;
    ko_ref = std::max(ko_ref, r.ko);
    Execution e = lance(encode);
    enc.ajoute(e.secondes);
    enc.ok = enc.ok && e.ok;
    ko_enc = std::max(ko_enc, e.ko);
    Execution d = lance(decode);
    dec.ajoute(d.secondes);
    dec.ok = dec.ok && d.ok;
    ko_dec = std::max(ko_dec, d.ko);
  }
  std::printf("x400: message with a %ld MB body part\n", mo);
  banc::compare("encoding / openssl asn1parse", enc, "openssl asn1parse -noout", ref, "<=", 2.0);
  banc::compare("decoding / openssl asn1parse", dec, "openssl asn1parse -noout", ref, "<=", 2.0);
  // Linux reports ru_maxrss in kilobytes, hence the division by 1024: 65,536 gives 64 MB.
  std::printf("  peak memory: encoding %.1f MB, decoding %.1f MB, openssl %.1f MB\n", ko_enc / 1024.0,
              ko_dec / 1024.0, ko_ref / 1024.0);
  banc::ratio("encoding peak memory (MB)", ko_enc / 1024.0, "<=", 64, enc.ok);
  banc::ratio("decoding peak memory (MB)", ko_dec / 1024.0, "<=", 64, dec.ok);
  std::system(("rm -rf " + rep).c_str());
  return 0;
}

// Mail clients over TLS against real servers, each compared in the same run
// with `openssl s_client` moving the same bytes over the same kind of TLS
// connection (the raw rate of the link):
//  - POP3: retrieval (POP3S, verified) of mails of 5, 20 and 50 MB and
//    parsing of the received text, attachment decoded; reading must stay
//    linear in the mail's size;
//  - SMTP: sending (STARTTLS, AUTH) of a mail with a 50 MB attachment.
// The servers are a private dovecot and Debian's aiosmtpd, started here.
// BENCH_MAIL_TAILLE_MO changes the largest size (default 50).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "banc.h"
#include "fichier.h"
#include "mail.h"
#include "mailservers.h"
#include "pop3.h"
#include "rfc822.h"
#include "smtp.h"
#include "tcp.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<hubtest::TestPki> g_pki;
std::unique_ptr<hubtest::Dovecot> g_dovecot;
std::unique_ptr<hubtest::SmtpServer> g_smtp;
std::unique_ptr<hubtest::TempDir> g_rep;
std::vector<int> g_tailles_mo;       // one mail per size, message n = index + 1
std::vector<double> g_pop3_s;        // per size: retrieval + parsing
std::vector<double> g_pop3_recup_s;  // per size: retrieval alone
std::vector<double> g_pop3_brut_s;   // per size: s_client
std::vector<int64_t> g_pop3_octets;  // per size: bytes of the RETR answer
double g_smtp_s = 0, g_smtp_brut_s = 0;
int64_t g_smtp_octets = 0;
std::string g_smtp_copie;  // the text our client sent, replayed by s_client

double depuis(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string donnees(size_t n) {
  std::string d(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    d[i] = static_cast<char>(x);
  }
  return d;
}

// A multipart mail of about mo MB: a short text and a base64 attachment.
std::string mail_de(int mo) {
  const std::string piece = donnees(static_cast<size_t>(mo) * 1024 * 1024 * 3 / 4);
  size_t lg = 0;
  char* b64 = RFC822_encode_base64(piece.data(), piece.size(), &lg, 1);
  std::string m =
      "From: partenaire@exemple.fr\nTo: alice@hub.test\nSubject: gros envoi\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"xyz\"\n\n--xyz\nContent-Type: text/plain\n\nvoici le fichier\n"
      "--xyz\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n";
  m.reserve(m.size() + lg + 16);
  for (size_t i = 0; i < lg; ++i)
    if (b64[i] != '\r') m += b64[i];
  MAIL_libere(&b64);
  m += "--xyz--\n";
  return m;
}

void prepare_ssl() {
  TCP_raz_param_ssl();
  param_ssl.autorites = ToStr(g_pki->file("ca.pem").c_str());
}

// POP3: retrieval of message n into a file, then parsing of the whole text
// and decoding of its attachment.
void BM_pop3_recupere_et_analyse(benchmark::State& state) {
  const size_t i = static_cast<size_t>(state.range(0));
  const std::string serveur = "localhost:" + std::to_string(g_dovecot->pop3s_port());
  const std::string fichier = (g_rep->path() / "recu.eml").string();
  double total = 0, recup = 0;
  for (auto _ : state) {
    prepare_ssl();
    const auto t0 = Clock::now();
    if (POP3_connecte(serveur.c_str(), hubtest::Dovecot::user(), hubtest::Dovecot::password(), POP3_TLS_IMMEDIAT) !=
            0 ||
        POP3_recupere(static_cast<int>(i) + 1, fichier.c_str()) != 0) {
      state.SkipWithError((std::string("POP3 : ") + POP3_erreur_detail()).c_str());
      POP3_raz();
      return;
    }
    POP3_deconnecte();
    recup += depuis(t0);
    const std::string texte = hubtest::read_file(fichier);
    const size_t fin = texte.find("\r\n\r\n") + 4;
    MailTexte src{};
    MAIL_texte_init(&src, texte.data() + fin, texte.size() - fin);
    MailEnveloppe* env = nullptr;
    MailCorps* body = nullptr;
    RFC822_analyse_message(&env, &body, texte.data(), fin, &src, "");
    const MailPiece* p = body != nullptr && body->type == MAIL_TYPE_MULTIPART ? body->content.part : nullptr;
    size_t lg = 0;
    char* dec = p != nullptr && p->next != nullptr
                    ? RFC822_decode_base64(texte.data() + fin + p->next->offset, p->next->body.bytes, &lg)
                    : nullptr;
    const bool ok = dec != nullptr && lg > 0;
    MAIL_libere(&dec);
    MAIL_libere_corps(&body);
    MAIL_libere_enveloppe(&env);
    total += depuis(t0);
    if (!ok) {
      state.SkipWithError("attachment not found");
      return;
    }
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(texte.size()));
  }
  g_pop3_s[i] = total / static_cast<double>(state.iterations());
  g_pop3_recup_s[i] = recup / static_cast<double>(state.iterations());
}

// The same RETR answer through `openssl s_client`, output thrown away.
void BM_pop3_s_client(benchmark::State& state) {
  const size_t i = static_cast<size_t>(state.range(0));
  const auto cmd_fichier = g_rep->path() / "pop3.cmd";
  hubtest::write_file(cmd_fichier, std::string("USER ") + hubtest::Dovecot::user() + "\r\nPASS " +
                                       hubtest::Dovecot::password() + "\r\nRETR " + std::to_string(i + 1) +
                                       "\r\nQUIT\r\n");
  const std::string cmd = "openssl s_client -quiet -verify_return_error -CAfile '" +
                          g_pki->file("ca.pem").string() + "' -connect localhost:" +
                          std::to_string(g_dovecot->pop3s_port()) + " < '" + cmd_fichier.string() +
                          "' 2>/dev/null | wc -c";
  double total = 0;
  for (auto _ : state) {
    std::string out;
    const auto t0 = Clock::now();
    if (hubtest::run(cmd, &out) != 0) {
      state.SkipWithError("s_client failed");
      return;
    }
    total += depuis(t0);
    g_pop3_octets[i] = std::atoll(out.c_str());
    state.SetBytesProcessed(state.bytes_processed() + g_pop3_octets[i]);
  }
  g_pop3_brut_s[i] = total / static_cast<double>(state.iterations());
}

// SMTP: one mail with a 50 MB binary attachment (base64 by the writer).
void BM_smtp_envoi(benchmark::State& state) {
  const std::string piece = donnees(static_cast<size_t>(g_tailles_mo.back()) * 1024 * 1024);
  const std::string serveur = "localhost:" + std::to_string(g_smtp->port());
  const auto copie = g_rep->path() / "envoye.eml";
  double total = 0;
  size_t attendus = g_smtp->messages().size();
  for (auto _ : state) {
    MailEnveloppe* env = MAIL_nouvelle_enveloppe();
    auto adr = [](const char* b, const char* h) {
      MailAdresse* a = MAIL_nouvelle_adresse();
      a->mailbox = MAIL_copie_chaine(b);
      a->host = MAIL_copie_chaine(h);
      return a;
    };
    env->return_path = adr("robot", "hub.test");
    env->from = adr("robot", "hub.test");
    env->to = adr("partenaire", "exemple.fr");
    env->subject = MAIL_copie_chaine("gros envoi");
    MailCorps* body = MAIL_nouveau_corps();
    body->type = MAIL_TYPE_APPLICATION;
    body->encoding = MAIL_ENC_BINARY;
    body->content.text = MAIL_copie_octets(piece.data(), piece.size());
    body->bytes = body->internal_bytes = static_cast<uint32_t>(piece.size());
    prepare_ssl();
    const int h = FIC_ouvre(copie.c_str(), 'E');
    const auto t0 = Clock::now();
    bool ok = SMTP_connecte(serveur.c_str(), hubtest::SmtpServer::user(), hubtest::SmtpServer::password(),
                            SMTP_TLS_EXIGE) == 0 &&
              SMTP_envoi(env, body, h) == 0;
    SMTP_deconnecte();
    ++attendus;
    ok = ok && g_smtp->wait_messages(attendus, 600000);
    total += depuis(t0);
    FIC_ferme(h);
    MAIL_libere_enveloppe(&env);
    MAIL_libere_corps(&body);
    if (!ok) {
      state.SkipWithError((std::string("SMTP : ") + SMTP_erreur_detail()).c_str());
      return;
    }
    g_smtp_octets = FIC_taille(copie.c_str());
    state.SetBytesProcessed(state.bytes_processed() + g_smtp_octets);
  }
  g_smtp_copie = copie.string();
  g_smtp_s = total / static_cast<double>(state.iterations());
}

// The same text through `openssl s_client -starttls smtp`, the commands
// pipelined ahead of it.
void BM_smtp_s_client(benchmark::State& state) {
  if (g_smtp_copie.empty()) {
    state.SkipWithError("no text sent by the client to replay");
    return;
  }
  const std::string u = hubtest::SmtpServer::user(), p = hubtest::SmtpServer::password();
  std::string brut = u + '\0' + u + '\0' + p;
  size_t lg = 0;
  char* b64 = RFC822_encode_base64(brut.data(), brut.size(), &lg, 0);
  const std::string auth(b64, lg);
  MAIL_libere(&b64);
  const auto script = g_rep->path() / "smtp.cmd";
  hubtest::write_file(script, "EHLO banc\r\nAUTH PLAIN " + auth +
                                  "\r\nMAIL FROM:<robot@hub.test>\r\nRCPT TO:<partenaire@exemple.fr>\r\nDATA\r\n" +
                                  hubtest::read_file(g_smtp_copie) + ".\r\nQUIT\r\n");
  const std::string cmd = "openssl s_client -quiet -verify_return_error -starttls smtp -CAfile '" +
                          g_pki->file("ca.pem").string() + "' -connect localhost:" + std::to_string(g_smtp->port()) +
                          " < '" + script.string() + "' > /dev/null 2>&1";
  double total = 0;
  size_t attendus = g_smtp->messages().size();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int rc = hubtest::run(cmd);
    ++attendus;
    const bool ok = rc == 0 && g_smtp->wait_messages(attendus, 600000);
    total += depuis(t0);
    if (!ok) {
      state.SkipWithError("s_client failed");
      return;
    }
    state.SetBytesProcessed(state.bytes_processed() + g_smtp_octets);
  }
  g_smtp_brut_s = total / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  const char* mo = std::getenv("BENCH_MAIL_TAILLE_MO");
  const int max_mo = mo != nullptr && std::atoi(mo) >= 5 ? std::atoi(mo) : 50;
  g_tailles_mo = {max_mo / 10, max_mo * 2 / 5, max_mo};
  try {
    g_rep = std::make_unique<hubtest::TempDir>("benchmail");
    g_pki = std::make_unique<hubtest::TestPki>();
    g_dovecot = std::make_unique<hubtest::Dovecot>(*g_pki);
    g_smtp = std::make_unique<hubtest::SmtpServer>(*g_pki);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start the servers: %s\n", e.what());
    return 1;
  }
  for (int t : g_tailles_mo) g_dovecot->deliver(mail_de(t));
  g_pop3_s.assign(g_tailles_mo.size(), 0);
  g_pop3_recup_s.assign(g_tailles_mo.size(), 0);
  g_pop3_brut_s.assign(g_tailles_mo.size(), 0);
  g_pop3_octets.assign(g_tailles_mo.size(), 0);

  for (size_t i = 0; i < g_tailles_mo.size(); ++i) {
    const std::string nom = std::to_string(g_tailles_mo[i]) + "MB";
    benchmark::RegisterBenchmark(("pop3_s_client/" + nom).c_str(), BM_pop3_s_client)
        ->Arg(static_cast<int64_t>(i))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark(("pop3_recupere_et_analyse/" + nom).c_str(), BM_pop3_recupere_et_analyse)
        ->Arg(static_cast<int64_t>(i))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  }
  benchmark::RegisterBenchmark("smtp_envoi", BM_smtp_envoi)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  benchmark::RegisterBenchmark("smtp_s_client", BM_smtp_s_client)
      ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n");
  const size_t d = g_tailles_mo.size() - 1;
  for (size_t i = 0; i < g_tailles_mo.size(); ++i) {
    if (g_pop3_s[i] <= 0 || g_pop3_brut_s[i] <= 0) continue;
    std::printf(
        "POP3 %d MB: s_client %.3f s; retrieval %.3f s, ratio %.2f (goal <= 1.5); retrieval + parsing %.3f s "
        "(%.1f ms/MB), ratio %.2f (goal <= 4.0)\n",
        g_tailles_mo[i], g_pop3_brut_s[i], g_pop3_recup_s[i], g_pop3_recup_s[i] / g_pop3_brut_s[i], g_pop3_s[i],
        1000 * g_pop3_s[i] / g_tailles_mo[i], g_pop3_s[i] / g_pop3_brut_s[i]);
    const std::string mo = std::to_string(g_tailles_mo[i]) + " MB";
    banc::ratio("POP3 retrieval " + mo + " / s_client", g_pop3_recup_s[i] / g_pop3_brut_s[i], "<=", 1.5);
    banc::ratio("POP3 retrieval + parsing " + mo + " / s_client", g_pop3_s[i] / g_pop3_brut_s[i], "<=", 4);
  }
  if (g_pop3_s[0] > 0 && g_pop3_s[d] > 0) {
    const double lin = (g_pop3_s[d] / g_tailles_mo[d]) / (g_pop3_s[0] / g_tailles_mo[0]);
    const double lin_r = (g_pop3_recup_s[d] / g_tailles_mo[d]) / (g_pop3_recup_s[0] / g_tailles_mo[0]);
    std::printf("POP3 time per MB, %d MB against %d MB: retrieval %.2f, with parsing %.2f (goal <= 1.5: linear)\n",
                g_tailles_mo[d], g_tailles_mo[0], lin_r, lin);
    banc::ratio("POP3 retrieval, time per MB large / small", lin_r, "<=", 1.5);
    banc::ratio("POP3 retrieval + parsing, time per MB large / small", lin, "<=", 1.5);
  }
  if (g_smtp_s > 0 && g_smtp_brut_s > 0)
    std::printf("SMTP %d MB attachment (%.1f MB sent): client %.3f s, s_client %.3f s, ratio %.2f (goal <= 1.5)\n",
                g_tailles_mo.back(), g_smtp_octets / 1048576.0, g_smtp_s, g_smtp_brut_s, g_smtp_s / g_smtp_brut_s);
  if (g_smtp_s > 0 && g_smtp_brut_s > 0) banc::ratio("SMTP sending / s_client", g_smtp_s / g_smtp_brut_s, "<=", 1.5);
  return 0;
}

#include "smtp_laxiste.h"

#include <poll.h>
#include <strings.h>

#include <chrono>
#include <cstring>

#include "testsupport.h"

namespace hubtest {

namespace {

// The line without its LF and a CR before it.
std::string sans_fin_de_ligne(std::string l) {
  if (!l.empty() && l.back() == '\n') l.pop_back();
  if (!l.empty() && l.back() == '\r') l.pop_back();
  return l;
}

bool commence(const std::string& l, const char* mot) { return strncasecmp(l.c_str(), mot, strlen(mot)) == 0; }

// The path of "MAIL FROM:<...>" or "RCPT TO:<...>".
std::string chemin(const std::string& l) {
  const size_t o = l.find('<'), f = l.rfind('>');
  return o == std::string::npos || f == std::string::npos || f < o ? std::string() : l.substr(o + 1, f - o - 1);
}

}  // namespace

SmtpLaxiste::SmtpLaxiste(int connections)
    : serveur_([this](ScriptConn& c) { session(c); }, connections) {}

std::vector<SmtpLaxiste::Mail> SmtpLaxiste::mails() const {
  std::lock_guard<std::mutex> g(verrou_);
  return mails_;
}

void SmtpLaxiste::retient(Moment moment) {
  std::lock_guard<std::mutex> g(verrou_);
  retenue_ = moment;
  tenu_ = libere_ = false;
}

bool SmtpLaxiste::tient(int timeout_ms) {
  std::unique_lock<std::mutex> g(verrou_);
  return change_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return tenu_; });
}

void SmtpLaxiste::libere() {
  std::lock_guard<std::mutex> g(verrou_);
  libere_ = true;
  change_.notify_all();
}

bool SmtpLaxiste::attend(ScriptConn& c, Moment moment) {
  std::unique_lock<std::mutex> g(verrou_);
  if (retenue_ != moment) return true;
  retenue_ = Moment::aucun;
  tenu_ = true;
  change_.notify_all();
  // The client waits for the reply: anything from it now is its leaving.
  for (;;) {
    if (libere_) return true;
    g.unlock();
    pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
    const bool parti = poll(&p, 1, 50) != 0;
    g.lock();
    if (parti) return false;
  }
}

void SmtpLaxiste::session(ScriptConn& c) {
  c.send("220 laxiste ESMTP\r\n");
  Mail courant;
  bool ouvert = false;
  for (std::string l; !(l = c.line(30000)).empty();) {
    const std::string cmd = sans_fin_de_ligne(l);
    if (commence(cmd, "EHLO")) {
      c.send("250-laxiste\r\n250 8BITMIME\r\n");
    } else if (commence(cmd, "HELO")) {
      c.send("250 laxiste\r\n");
    } else if (commence(cmd, "RSET")) {
      courant = Mail{};
      ouvert = false;
      c.send("250 ok\r\n");
    } else if (commence(cmd, "MAIL FROM:")) {
      courant = Mail{};
      courant.from = chemin(cmd);
      ouvert = true;
      c.send("250 ok\r\n");
    } else if (commence(cmd, "RCPT TO:")) {
      if (!ouvert) {
        c.send("503 MAIL first\r\n");
        continue;
      }
      courant.to.push_back(chemin(cmd));
      if (!attend(c, Moment::rcpt)) return;
      c.send("250 ok\r\n");
    } else if (commence(cmd, "DATA")) {
      if (!ouvert || courant.to.empty()) {
        c.send("503 no recipient\r\n");
        continue;
      }
      c.send("354 go\r\n");
      bool fin = false;
      for (std::string t; !fin && !(t = c.line(30000)).empty();) {
        fin = sans_fin_de_ligne(t) == ".";
        if (!fin) courant.data += t[0] == '.' ? t.substr(1) : t;
      }
      if (!fin) return;  // the client left inside the text
      {
        std::lock_guard<std::mutex> g(verrou_);
        mails_.push_back(courant);
      }
      courant = Mail{};
      ouvert = false;
      if (!attend(c, Moment::fin_texte)) return;
      c.send("250 queued\r\n");
    } else if (commence(cmd, "QUIT")) {
      c.send("221 bye\r\n");
      return;
    } else if (commence(cmd, "NOOP")) {
      c.send("250 ok\r\n");
    } else {
      c.send("500 unknown\r\n");
    }
  }
}

std::string lit_par_python(const std::vector<SmtpLaxiste::Mail>& mails, const std::filesystem::path& dossier) {
  std::string dossiers;
  for (size_t i = 0; i < mails.size(); ++i) {
    const std::filesystem::path d = dossier / std::to_string(i);
    std::filesystem::create_directories(d);
    write_file(d / "m.eml", mails[i].data);
    dossiers += " '" + d.string() + "'";
  }
  std::string sortie;
  if (run("/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" +
              (source_dir() / "FrameWork/SharedSources/mail/tests").string() +
              "\"); import mail_python as m; [m.lit(d + \"/m.eml\", d) for d in sys.argv[1:]]'" + dossiers + " 2>&1",
          &sortie) != 0)
    return sortie.empty() ? "python3 a echoue" : sortie;
  return "";
}

}  // namespace hubtest

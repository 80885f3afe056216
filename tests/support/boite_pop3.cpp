#include "boite_pop3.h"

#include <cstdlib>
#include <set>

#include "testsupport.h"

namespace hubtest {

BoitePop3::BoitePop3(int sessions)
    : server_(std::make_unique<ScriptServer>([this](ScriptConn& c) { session(c); }, sessions)) {}

void BoitePop3::session(ScriptConn& c) {
  std::set<size_t> deleted;
  c.send("+OK ready\r\n");
  for (;;) {
    const std::string l = sans_fin(c.line());
    if (l.empty()) return;
    std::unique_lock<std::mutex> lock(mutex);
    const std::string cmd = l.substr(0, l.find(' '));
    const size_t n = l.size() > 5 ? std::strtoul(l.c_str() + 5, nullptr, 10) : 0;
    const bool exists = n >= 1 && n <= mailbox.size() && deleted.count(n - 1) == 0;
    if (cmd == "RETR" && exists && silent_retr > 0 && n == static_cast<size_t>(silent_retr)) {
      silent_retr = 0;
      const int ms = silence_ms;
      lock.unlock();
      c.read_all(ms);
      return;
    }
    if (cmd == "USER" || cmd == "PASS" || cmd == "NOOP") {
      c.send("+OK\r\n");
    } else if (cmd == "STAT") {
      c.send("+OK " + std::to_string(mailbox.size() - deleted.size()) + " 100\r\n");
    } else if (cmd == "UIDL" && !without_uidl && n == 0) {
      std::string r = "+OK\r\n";
      for (size_t i = 0; i < mailbox.size(); ++i)
        if (deleted.count(i) == 0 && !mailbox[i].uidl.empty())
          r += std::to_string(i + 1) + " " + mailbox[i].uidl + "\r\n";
      c.send(r + ".\r\n");
    } else if (cmd == "UIDL" && !without_uidl && exists && !mailbox[n - 1].uidl.empty()) {
      c.send("+OK " + std::to_string(n) + " " + mailbox[n - 1].uidl + "\r\n");
    } else if (cmd == "RETR" && exists) {
      c.send("+OK\r\n" + mailbox[n - 1].text + ".\r\n");
    } else if (cmd == "DELE" && exists && !refused_deletion.empty() &&
               mailbox[n - 1].text.find(refused_deletion) != std::string::npos) {
      c.send("-ERR suppression interdite\r\n");
    } else if (cmd == "DELE" && exists) {
      deleted.insert(n - 1);
      c.send("+OK\r\n");
    } else if (cmd == "QUIT") {
      if (quit_cut) return;
      for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) mailbox.erase(mailbox.begin() + *it);
      c.send("+OK\r\n");
      return;
    } else {
      c.send("-ERR no\r\n");
    }
  }
}

}  // namespace hubtest

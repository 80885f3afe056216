// A POP3 server written from RFC 1939 around a mailbox the test changes
// between sessions, for the collectors that empty a mailbox. Each message
// has its unique-id as the server gives it (empty: left out of the UIDL
// listing); without_uidl: the server has no UIDL (an optional command).
// QUIT deletes the messages marked deleted and answers +OK, unless
// quit_cut: the session then ends there unanswered, nothing deleted, as
// with a client killed before QUIT. A DELE of a message whose text holds
// refused_deletion (when not empty) is refused. At the RETR of message
// silent_retr (once; 0: never) the server falls silent until the client
// leaves or silence_ms pass (its inactivity timer), then ends the session
// without a word: no QUIT, nothing deleted. Lock mutex while changing the
// mailbox.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scriptserver.h"

namespace hubtest {

class BoitePop3 {
 public:
  struct Message {
    std::string text, uidl;
  };
  // Serves up to `sessions` sessions in turn.
  explicit BoitePop3(int sessions);
  int port() const { return server_->port(); }
  // Waits until the sessions are done.
  void join() { server_->join(); }

  std::mutex mutex;
  std::vector<Message> mailbox;
  bool without_uidl = false;
  bool quit_cut = false;
  std::string refused_deletion;
  int silent_retr = 0;
  int silence_ms = 1000;

 private:
  void session(ScriptConn& c);
  std::unique_ptr<ScriptServer> server_;
};

}  // namespace hubtest

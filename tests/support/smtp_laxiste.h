// An SMTP server written from RFC 5321 that reads as the lenient servers in
// use do: a line ends at LF, with or without CR before it. In DATA a line
// "." ends the text (leading dots are removed once), and whatever follows
// is read as commands again: a text that lets a bare LF stand before a
// "." line ends early, and its rest can start another mail. Every mail
// taken (envelope and text) is kept, in order; a text whose client leaves
// before its "." is dropped, as RFC 5321 has it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "scriptserver.h"

namespace hubtest {

class SmtpLaxiste {
 public:
  struct Mail {
    std::string from;
    std::vector<std::string> to;
    std::string data;  // the text as taken: lines as received, dots unstuffed
  };
  // Serves up to `connections` sessions in turn.
  explicit SmtpLaxiste(int connections = 8);
  int port() const { return serveur_.port(); }
  std::vector<Mail> mails() const;
  // Every byte the clients sent.
  std::string received() const { return serveur_.received(); }

  // Where a session can hold its reply: to a RCPT, or to the "." of a text
  // (the mail taken first, as a server that has it queued).
  enum class Moment { aucun, rcpt, fin_texte };
  // The next session to reach that moment holds its reply there until
  // libere() or until its client leaves (the session then ends).
  void retient(Moment moment);
  // Whether a session holds its reply, waiting up to timeout_ms.
  bool tient(int timeout_ms = 0);
  void libere();

 private:
  void session(ScriptConn& c);
  // Holds at moment when asked to; false when the client left meanwhile.
  bool attend(ScriptConn& c, Moment moment);
  mutable std::mutex verrou_;
  std::condition_variable change_;
  std::vector<Mail> mails_;
  Moment retenue_ = Moment::aucun;
  bool tenu_ = false;
  bool libere_ = false;
  ScriptServer serveur_;  // last: its thread uses the members above
};

// Each mail's text read by Python's email package in one run, into
// dossier/<i> (as mail_python.py lit writes: partieN, nomN, champs,
// manifeste). "" when it ran, else its output.
std::string lit_par_python(const std::vector<SmtpLaxiste::Mail>& mails, const std::filesystem::path& dossier);

}  // namespace hubtest

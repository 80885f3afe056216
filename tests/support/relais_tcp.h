// A TCP relay for tests that hold a client at a chosen moment: it forwards
// the connections made to a loopback port of its own to a server on
// 127.0.0.1, both ways, and reads the lines the client sends. At the first
// line that starts with `ligne` (letters compared without case) it stops:
// that line is not forwarded, and
//  - in Mode::retient nothing more goes either way, so the client waits for
//    an answer that never comes (the test kills it meanwhile);
//  - in Mode::coupe both sides of that connection are closed at once, as if
//    the client had died there;
//  - in Mode::retient_reponse the line is forwarded, then nothing more
//    goes either way: the server acts on it and its answer never comes.
//  - in Mode::differe the client's bytes go as they come until a piece of
//    them holds `ligne` anywhere (a request of a binary protocol): from
//    there on they are kept and nothing goes either way, the server's side
//    staying open even when the client leaves, until lache(); then they go
//    on, followed by the client's end when it has left: the server carries
//    out a request whose client gave up waiting for its answer.
// It stops once; later lines and connections pass.
// In Mode::observe it stops nothing: every byte goes on as it comes, and
// what the clients sent is kept for the test (client()).
#pragma once

#include <memory>
#include <string>

namespace hubtest {

class RelaisTcp {
 public:
  enum class Mode { retient, coupe, observe, retient_reponse, differe };
  RelaisTcp(int port_serveur, const std::string& ligne, Mode mode);
  ~RelaisTcp();
  RelaisTcp(const RelaisTcp&) = delete;
  RelaisTcp& operator=(const RelaisTcp&) = delete;

  int port() const;
  // Whether the line was met; attend waits for it up to ms milliseconds.
  bool arrete() const;
  bool attend(int ms) const;
  // Mode::differe: lets the kept bytes go.
  void lache();
  // Bytes received from the clients so far (every connection, in order).
  std::string client() const;
  // Waits until every connection accepted so far has ended; false after ms.
  bool attend_fin(int ms) const;

 private:
  struct Etat;
  std::unique_ptr<Etat> etat_;
};

// Whether the bytes are whole TLS records and nothing else (a handshake and
// its alerts; no line in clear).
bool que_des_enregistrements_tls(const std::string& octets);

}  // namespace hubtest

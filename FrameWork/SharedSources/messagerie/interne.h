// Shared by the POP3 and SMTP clients.
#pragma once

#include <string>

#include "tcp.h"
#include "trace.h"

namespace messagerie {

// Call bracketing in the protocol trace: "ENTREE" and an indentation on
// construction, the indentation back and "SORTIE" on every way out.
class AppelTrace {
 public:
  explicit AppelTrace(const char* nom) : nom_(nom) {
    TRACE_ligne("ENTREE", nom_);
    const int avant = TRACE_indentation();
    TRACE_indente();
    indente_ = TRACE_indentation() != avant;
  }
  ~AppelTrace() {
    if (indente_) TRACE_desindente();
    TRACE_ligne("SORTIE", nom_);
  }
  AppelTrace(const AppelTrace&) = delete;
  AppelTrace& operator=(const AppelTrace&) = delete;

 private:
  const char* nom_;
  bool indente_ = false;
};

// Written in place of a secret in the trace.
inline constexpr const char* NON_AFFICHE = "<non affiche>";

// The last TCP failure means the connection is gone: nothing more can be
// said on it, so the session ends.
inline bool connexion_perdue() {
  const std::string e = TCP_erreur();
  return e == "Err_Tcp_Ferme" || e == "Err_Tcp_Envoi" || e == "Err_Tcp_Reception" || e == "Err_Tcp_NonOuvert";
}

}  // namespace messagerie

#include "carte_virtuelle.h"

#include <signal.h>
#include <winscard.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <thread>

#include "paire_pty.h"

namespace carte_virtuelle {

namespace {
void pause_courte() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
}  // namespace

Pcscd::Pcscd() {
  const std::string d = dossier.str();
  hubtest::run("/usr/bin/python3 " CARTE_ET5 " fabrique " + d);
  // The reader's port is taken by the daemon's driver, not by us: should
  // it be taken by another program in between, the reader never shows and
  // the daemon is started again on another port.
  for (int essai = 0; essai < 3; ++essai) {
    if (demarre()) return;
    arrete();
  }
}

bool Pcscd::demarre() {
  port = hubtest::free_port();
  std::filesystem::create_directories(dossier / "conf");
  hubtest::write_file(dossier / "conf" / "vpcd",
                      "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" + std::to_string(port) +
                          "\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID " +
                          std::to_string(port) + "\n");
  // pcscd listens on /run/pcscd/pcscd.comm only: in a mount namespace of
  // its own, that folder is one of ours, so that test programs of other
  // build folders running at the same time keep their own daemon; this
  // process and its children reach it by PCSCLITE_CSOCK_NAME. Where mount
  // namespaces are not allowed (an unprivileged container), the daemon
  // takes the machine's socket and the CTest resource lock keeps the card
  // tests of one build apart.
  if (hubtest::run("unshare -m true") == 0) {
    const std::filesystem::path run = dossier / "run";
    std::filesystem::create_directories(run);
    setenv("PCSCLITE_CSOCK_NAME", (run / "pcscd.comm").c_str(), 1);
    pcscd = hubtest::lance_programme(
        "unshare", {"-m", "sh", "-c",
                    "mkdir -p /run/pcscd && mount --bind '" + run.string() + "' /run/pcscd && exec pcscd -f -c '" +
                        (dossier / "conf").string() + "'"},
        dossier / "pcscd.log");
  } else {
    pcscd = hubtest::lance_programme("pcscd", {"-f", "-c", (dossier / "conf").string()}, dossier / "pcscd.log");
  }
  for (int i = 0; i < 200; ++i) {
    if (pret()) return true;
    pause_courte();
  }
  return false;
}

void Pcscd::arrete() {
  if (pcscd > 0) {
    kill(pcscd, SIGTERM);
    hubtest::attend_programme(pcscd, 5000);
    pcscd = -1;
  }
}

Pcscd::~Pcscd() {
  arrete();
  unsetenv("PCSCLITE_CSOCK_NAME");
}

bool Pcscd::pret() {
  SCARDCONTEXT c;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c) != SCARD_S_SUCCESS) return false;
  char noms[1024];
  DWORD lg = sizeof noms;
  const bool ok = SCardListReaders(c, nullptr, noms, &lg) == SCARD_S_SUCCESS && std::string(noms) == LECTEUR;
  SCardReleaseContext(c);
  return ok;
}

bool Pcscd::attend_etat(bool presente) {
  SCARDCONTEXT c;
  bool contexte = false;
  for (int i = 0; i < 100 && !contexte; ++i) {
    contexte = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c) == SCARD_S_SUCCESS;
    if (!contexte) pause_courte();
  }
  if (!contexte) return false;
  bool ok = false;
  for (int i = 0; i < 200 && !ok; ++i) {
    SCARD_READERSTATE rs{};
    rs.szReader = LECTEUR.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(c, 0, &rs, 1) == SCARD_S_SUCCESS)
      ok = presente ? (rs.dwEventState & SCARD_STATE_PRESENT) != 0 : (rs.dwEventState & SCARD_STATE_EMPTY) != 0;
    if (!ok) pause_courte();
  }
  SCardReleaseContext(c);
  return ok;
}

Pcscd& pcscd() {
  static Pcscd p;
  return p;
}

Vicc::Vicc(const std::vector<std::string>& options) {
  Pcscd& p = pcscd();
  std::vector<std::string> a{CARTE_ET5, "vicc", p.dossier.str(), std::to_string(p.port)};
  a.insert(a.end(), options.begin(), options.end());
  pid_ = hubtest::lance_programme("/usr/bin/python3", a, p.dossier / "vicc.log");
  presente_ = Pcscd::attend_etat(true) && attend_reponse();
}

// A card just put in may still be powered up by pcscd: ready once a
// connection to it is taken.
bool Vicc::attend_reponse() {
  SCARDCONTEXT c;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c) != SCARD_S_SUCCESS) return false;
  bool ok = false;
  for (int i = 0; i < 200 && !ok; ++i) {
    SCARDHANDLE carte;
    DWORD protocole = 0;
    ok = SCardConnect(c, LECTEUR.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &carte,
                      &protocole) == SCARD_S_SUCCESS;
    if (ok) SCardDisconnect(carte, SCARD_LEAVE_CARD);
    else pause_courte();
  }
  SCardReleaseContext(c);
  return ok;
}

Vicc::~Vicc() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    hubtest::attend_programme(pid_, 5000);
  }
  Pcscd::attend_etat(false);
}

std::string Vicc::journal() const { return hubtest::read_file(pcscd().dossier / "vicc.log"); }

}  // namespace carte_virtuelle

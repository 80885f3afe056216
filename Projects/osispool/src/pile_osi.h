// The spooler's stack assembled (network, transport, session over one
// link), and the link itself driven through the link layer with the spool
// loop's flags.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pile.h"
#include "reseau.h"
#include "session.h"
#include "transport.h"

// Bytes taken from a modem line in one read of the loop (a TCP link is
// read up to the network buffer, on every pass).
inline constexpr int LIAISON_LECTURE_MAX = 150;

struct PileOsi {
  explicit PileOsi(Liaison& liaison);
  Pile racine;
  EntiteReseau reseau;
  EntiteTransport transport;
  EntiteSession session;
};

// Builds the stack; null when it cannot be built.
std::unique_ptr<PileOsi> pile_ouvre(Liaison& liaison);

// The link of the spool loop over LIEN_ouvre / LIEN_lire / LIEN_ecrire.
// Requests only set flags or act at once; passe() does one pass of the
// loop's link work and reports to the network entity.
class LiaisonLien : public Liaison {
 public:
  // prepare: sets the link and modem parameters before each opening (the
  // spooler reads them from its exchange file); may be empty.
  explicit LiaisonLien(std::function<void()> prepare = {}) : prepare_(std::move(prepare)) {}
  // Told the link layer's message when the link cannot be opened.
  void sur_echec(std::function<void(const char*)> echec) { echec_ = std::move(echec); }
  // Unpaced: a read on every pass, of as much as the buffer takes (a
  // benchmark of the stack alone, without the loop's pace of one idle read
  // per tenth of a second and 150 bytes a read).
  void sans_rythme() { rythme_ = false; }
  void ouvre() override;
  void ferme() override;
  void demande_lecture(uint8_t* tampon, size_t taille) override;
  void ecrit(const uint8_t* octets, size_t n) override;

  // One pass: link failure, timer tick and deferred calls, write done,
  // read, link opened. True when something moved (the loop need not rest).
  bool passe(PileOsi& pile);
  bool ouverte() const { return ouvert_; }
  bool rompue() const { return rupture_; }

 private:
  std::function<void()> prepare_;
  std::function<void(const char*)> echec_;
  bool ouvert_ = false;
  bool confirme_ = false;
  bool rupture_ = false;
  bool ecrit_ = false;
  bool rythme_ = true;
  bool modem_ = true;  // the link opened is a modem line (not TCP)
  uint8_t* lecture_ = nullptr;
  size_t taille_lecture_ = 0;
  int64_t dernier_top_ = -1;
  int64_t derniere_lecture_ = 0;
};

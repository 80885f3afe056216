// The root of the spooler's OSI stack: one-second timers, the deferred-call
// queue and the parameters every entity reads. Everything runs from the
// spool loop's single thread; nothing here blocks.
//
// Entities are joined by the interfaces of each boundary: the upper entity
// calls the requests of the lower one's connection, the lower one calls the
// indications of the upper one's. A connection is held by a shared pointer:
// an entity that calls out while handling an event keeps its own connection
// alive for the time of the call, whatever the callee does.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

class Pile;

// A timer of a connection. The owner keeps it; destroying it cancels it.
class Minuterie {
 public:
  explicit Minuterie(Pile& pile) : pile_(&pile) {}
  ~Minuterie() { annule(); }
  Minuterie(const Minuterie&) = delete;
  Minuterie& operator=(const Minuterie&) = delete;
  // Starts (or restarts) the timer: a running one keeps its place and gets
  // the new duration; an expired or stopped one is started anew.
  void arme(std::function<void()> fonction, int secondes);
  void annule();
  bool active() const { return etat_ == Etat::active; }
  int reste() const { return secondes_; }

 private:
  friend class Pile;
  enum class Etat { arretee, active, expiree };
  Pile* pile_;
  std::function<void()> fonction_;
  int secondes_ = 0;
  Etat etat_ = Etat::arretee;
};

// A call put off until the spool loop runs the queue (a buffer could not be
// had). The owner keeps it; destroying it cancels it.
class AppelDiffere {
 public:
  explicit AppelDiffere(Pile& pile) : pile_(&pile) {}
  ~AppelDiffere() { annule(); }
  AppelDiffere(const AppelDiffere&) = delete;
  AppelDiffere& operator=(const AppelDiffere&) = delete;
  void demande(std::function<void()> fonction);
  void annule();
  bool en_attente() const { return en_file_; }

 private:
  friend class Pile;
  Pile* pile_;
  std::function<void()> fonction_;
  bool en_file_ = false;
};

// Local service-access-point record: one level per selector, counted.
struct PointAcces {
  std::string selecteur;  // at most 32 bytes
  int references = 0;
  PointAcces* parent = nullptr;
  std::list<std::unique_ptr<PointAcces>> enfants;
};

// Parameters of the entities, set once when the stack is built.
struct ParametresPile {
  // Session: release and abort wait; the largest session data unit taken
  // from the peer (an SSDU's user data; a larger one is refused with the
  // session's abort). Nothing negotiated bounds an SSDU, hence a setting.
  int session_delai = 30;
  size_t session_donnees_max = size_t{64} << 20;
  // Transport: connection timer, TPDU size code offset (code = offset + 7),
  // class 0 only, class 2 credit and connections per network connection
  // (kept, class 2 is never proposed).
  int transport_delai = 30;
  int transport_code_taille = 4;
  bool transport_classe0 = true;
  int transport_credit = 5;
  int transport_max_connexions = 5;
  // Network: type 1 (a byte stream; TPDUs of at most 2048 octets, class 0)
  // and quality of service 255 (RFC 1006 framing).
  int reseau_type = 1;
  int reseau_qualite = 255;
};

class Pile {
 public:
  Pile() = default;
  ~Pile();
  Pile(const Pile&) = delete;
  Pile& operator=(const Pile&) = delete;

  ParametresPile parametres;

  // One second passed: every running timer loses a second; those reaching
  // 0 are called, in the order they expired.
  void top_seconde();
  // Runs the deferred calls from the newest; stops as soon as one queues a
  // new call. True when calls are left queued.
  bool execute_differes();
  bool differes_en_attente() const { return !differes_.empty(); }
  size_t minuteries_actives() const { return actives_.size(); }

  // The address tree: the record of a selector path, created when missing,
  // counted; liberer decrements and frees childless records up the tree.
  PointAcces* trouve_adresse(const std::list<std::string>& selecteurs);
  void libere_adresse(PointAcces* p);
  PointAcces& racine_adresses() { return adresses_; }

 private:
  friend class Minuterie;
  friend class AppelDiffere;
  std::list<Minuterie*> actives_;
  std::list<Minuterie*> expirees_;
  std::list<AppelDiffere*> differes_;
  bool encore_differes_ = false;
  PointAcces adresses_;
};

// X.400 spooler: a console program that the engine's X.400 channel starts
// with "<spooler>" "<exchange ini>" "<request file>" "<answer file>" and
// drives through those files. Each request opens or closes the stack, or
// runs a job on an association; each job ends with one answer line. Started
// bound to its engine's life, it ends when the engine has ended.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "fichier.h"
#include "config.h"
#include "horodate.h"
#include "modem.h"
#include "pile_osi.h"
#include "presentation.h"
#include "spool_util.h"
#include "travaux.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "osispool";
constexpr size_t TAMPON_REQUETE = 300;
constexpr size_t TRAVAUX_MAX = 100;
constexpr size_t FICHIER_TRAVAIL_MAX = 101;
// Answers kept for later requests (beyond: dropped, their files deleted).
constexpr size_t REPONSES_MAX = 100;
// Environment variable naming the descriptor of the pipe that binds the
// spooler to its engine's life (the engine holds its writing end).
constexpr const char* VARIABLE_TUBE_MOTEUR = "OSISPOOL_TUBE_MOTEUR";
// The engine's life is looked at this often while a job runs (ms).
constexpr int64_t CONTROLE_MOTEUR_MS = 100;
// Once the engine has ended, the spooler has this long to close its
// association and end by itself; a spooler held meanwhile by its link (a
// peer that reads no more, a call that hangs) is ended (ms).
constexpr int DELAI_FIN_MOTEUR_MS = 2000;

// An answer of the job layer, not yet written.
struct Reponse {
  std::string fichier;
  int code = 0;
  int32_t numero = 0;
  int32_t application = 0;
};

struct Spooler {
  std::string ini, requete, reponse;
  std::string prefixe;  // of the received files' names
  std::string tampon;           // the last request read
  // Answers in the order they came. A job request is answered by the oldest
  // one of its application: one answer per request, none overwritten (the
  // peer's data, then its release, come as two answers to two requests).
  std::deque<Reponse> reponses;
  int32_t requete_numero = 0, requete_application = 0;  // of the job request being answered
  bool attente_requete = true;
  bool pile_ouverte = false;
  std::string psap, ssap, tsap;
  size_t unite_max = 0;         // largest data unit taken from the peer
  std::vector<std::unique_ptr<Travail>> travaux;
  std::unique_ptr<LiaisonLien> liaison;
  std::unique_ptr<PileOsi> pile;
  std::unique_ptr<EntitePresentation> presentation;
  std::unique_ptr<CoucheTravaux> couche;
  std::unique_ptr<spool_veille> veille_requete;  // wakes on a request written
  bool requete_ecrite = false;  // the request file was seen whole since the last read
  int tube_moteur = -1;         // reading end of the engine's life pipe (-1: none)
  bool moteur_parti = false;    // the engine has ended: nobody will read an answer
  int64_t dernier_controle = 0;
};

Spooler& sp() {
  static Spooler s;
  return s;
}

std::string lit_p7(const char* cle, size_t maximum) {
  std::string v = SYS_lit_ini(sp().ini, "P7", cle);
  if (v.size() > maximum) v.resize(maximum);
  return v;
}

// "x" + hex pairs, "c" + text, or the text itself.
std::string selecteur(const std::string& texte) {
  if (!texte.empty() && texte[0] == 'x') {
    std::string s;
    for (size_t i = 1; i + 1 < texte.size(); i += 2) {
      const std::string paire = texte.substr(i, 2);
      char* fin = nullptr;
      const long v = std::strtol(paire.c_str(), &fin, 16);
      if (fin != paire.c_str() + 2) break;
      s += static_cast<char>(v);
    }
    return s;
  }
  if (!texte.empty() && texte[0] == 'c') return texte.substr(1);
  return texte;
}

// The link settings of [P7], given to the modem and link layers before each
// opening.
void prepare_lien() {
  struct Cle {
    const char* nom;
    size_t maximum;
    bool modem;
    int parametre;
  };
  static const Cle cles[] = {
      {"PORTSER", 50, true, MODEM_P_PORT},       {"VITESSE", 6, true, MODEM_P_VITESSE},
      {"NBBITS", 1, true, MODEM_P_BITS},         {"PARITE", 1, true, MODEM_P_PARITE},
      {"NBSTOP", 1, true, MODEM_P_STOP},         {"CTRLFLUX", 1, true, MODEM_P_CONTROLE},
      {"TESTDSR", 1, true, MODEM_P_TEST_DSR},    {"COM1", 60, true, MODEM_P_INIT1},
      {"COM2", 60, true, MODEM_P_INIT2},         {"COM3", 60, true, MODEM_P_INIT3},
      {"COM4", 60, true, MODEM_P_INIT4},         {"COM5", 60, true, MODEM_P_INIT5},
      {"NUMERO", 30, true, MODEM_P_NUMERO},      {"OKAPPEL", 30, true, MODEM_P_TEXTE_CONNEXION},
      {"NOKAPPEL", 30, true, MODEM_P_TEXTE_ECHEC}, {"TIMEOUTAPPEL", 4, true, MODEM_P_DELAI_APPEL},
      {"SET1", 60, false, LIEN_P_PAD1},          {"SET2", 60, false, LIEN_P_PAD2},
      {"PADTRANS", 1, false, LIEN_P_TRANSPARENT}, {"TMPENV", 4, false, LIEN_P_DELAI_ENVOI},
      {"MODEPAD", 1, false, LIEN_P_MEDIA},       {"NUMEROX25", 50, false, LIEN_P_X25},
      {"DONNEESX25", 50, false, LIEN_P_DONNEES_APPEL}, {"NUI", 50, false, LIEN_P_NUI},
      {"ADRESSEIP", 255, false, LIEN_P_IP},      {"PORTIP", 5, false, LIEN_P_PORT_IP},
      {"CONNEXIONRAS", 100, false, LIEN_P_RAS_ENTREE}, {"NOMUTILRAS", 50, false, LIEN_P_RAS_UTILISATEUR},
      {"MOTPASSERAS", 50, false, LIEN_P_RAS_MOT_DE_PASSE},
  };
  for (const Cle& c : cles) {
    const std::string v = lit_p7(c.nom, c.maximum);
    if (c.modem) {
      MODEM_param(c.parametre, v.c_str());
    } else {
      LIEN_param(c.parametre, v.c_str());
    }
  }
  LIEN_param(LIEN_P_VPN_PROFIL, "");
  LIEN_param(LIEN_P_VPN_UTILISATEUR, "");
  LIEN_param(LIEN_P_VPN_MOT_DE_PASSE, "");
}

void ecrit_reponse(const std::string& ligne) {
  Spooler& s = sp();
  FILE* f = std::fopen(s.reponse.c_str(), "wb");
  if (!f) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Fic_Creation"), s.reponse.c_str());
    return;
  }
  std::fwrite(ligne.data(), 1, ligne.size(), f);
  std::fclose(f);
}

void ecrit_reponse(const Reponse& r) {
  char ligne[TAMPON_REQUETE];
  std::snprintf(ligne, sizeof ligne, "[1][%s][%s][%d][%ld][%d]", "SPOOLER_TOLVEK", r.fichier.c_str(), r.code,
                static_cast<long>(r.numero), r.application);
  ecrit_reponse(std::string(ligne));
}

// An answer that no request will take, with a line in the log. Its file
// stays: it holds data the peer was told were delivered, and is the only
// copy of them.
void abandonne_reponse(const Reponse& r) {
  log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_ReponseSansDemande"), r.fichier.c_str());
}

void repond(const std::string& fichier, int code, int32_t numero, int32_t application) {
  Spooler& s = sp();
  Reponse r{fichier, code, numero, application};
  // Answers with received data are never dropped for room (each holds a
  // file on disk, not memory); the others are.
  if (s.reponses.size() >= REPONSES_MAX && r.fichier.empty()) {
    abandonne_reponse(r);
    return;
  }
  s.reponses.push_back(std::move(r));
}

bool reponse_en_file(int32_t application) {
  for (const Reponse& r : sp().reponses)
    if (r.application == application) return true;
  return false;
}

// The answers of an application dropped (a new association replaces them).
void abandonne_reponses(int32_t application) {
  auto& f = sp().reponses;
  for (auto it = f.begin(); it != f.end();) {
    if (it->application == application) {
      abandonne_reponse(*it);
      it = f.erase(it);
    } else {
      ++it;
    }
  }
}

// Writes the oldest answer of the job request's application, numbered with
// that request's job; false when none has come yet.
bool donne_reponse() {
  Spooler& s = sp();
  for (auto it = s.reponses.begin(); it != s.reponses.end(); ++it) {
    if (it->application != s.requete_application) continue;
    Reponse r = std::move(*it);
    s.reponses.erase(it);
    r.numero = s.requete_numero;
    ecrit_reponse(r);
    return true;
  }
  return false;
}

void retire_travail(size_t i) {
  auto& t = sp().travaux;
  ::unlink(t[i]->fichier.c_str());
  t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
}

void travail_termine(int32_t numero, int32_t application) {
  auto& t = sp().travaux;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i]->demarre && t[i]->numero == numero && t[i]->application == application) {
      retire_travail(i);
      return;
    }
  }
}

void retire_application(int32_t application) {
  auto& t = sp().travaux;
  for (size_t i = t.size(); i-- > 0;)
    if (t[i]->application == application) retire_travail(i);
}

void ouvre_pile() {
  Spooler& s = sp();
  s.liaison = std::make_unique<LiaisonLien>(prepare_lien);
  s.liaison->sur_echec([](const char* message) { log_erreur(MODULE, __LINE__, "Ouverture du lien", message); });
  s.pile = pile_ouvre(*s.liaison);
  if (!s.pile) return;
  s.pile->racine.parametres.session_donnees_max = s.unite_max;
  s.presentation = std::make_unique<EntitePresentation>(s.pile->session);
  ServicesTravaux services{repond, travail_termine, retire_application};
  s.couche = std::make_unique<CoucheTravaux>(*s.presentation, services, s.psap, s.ssap, s.tsap, s.prefixe);
}

void ferme_pile() {
  Spooler& s = sp();
  for (const Reponse& r : s.reponses) abandonne_reponse(r);
  s.reponses.clear();
  if (s.couche) s.couche->ferme();
  s.couche.reset();
  s.presentation.reset();
  s.pile.reset();
  if (s.liaison) s.liaison->ferme();
  s.liaison.reset();
}

// Watches the engine's life beside the spool loop, which a blocking write
// or call on the link may hold for ever: once the engine has ended and the
// loop has not ended the program within DELAI_FIN_MOTEUR_MS, the program
// ends here.
void veille_moteur(int fd, std::string requete) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(DELAI_FIN_MOTEUR_MS));
  log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_MoteurParti"), requete.c_str());
  // As the frame's end does.
  ::unlink(console_marqueur_marche().c_str());
  ::unlink(console_marqueur_arret().c_str());
  ::_exit(1);
}

// The pipe the engine binds us with, taken from the environment; a value
// that names no pipe is ignored (the spooler then runs as when started by
// hand).
void prend_tube_moteur() {
  Spooler& s = sp();
  const char* v = std::getenv(VARIABLE_TUBE_MOTEUR);
  if (v == nullptr) return;
  char* fin = nullptr;
  const long fd = std::strtol(v, &fin, 10);
  ::unsetenv(VARIABLE_TUBE_MOTEUR);
  struct stat st {};
  if (fin == v || *fin != '\0' || fd < 3 || fd > 1024 || ::fstat(static_cast<int>(fd), &st) != 0 ||
      !S_ISFIFO(st.st_mode))
    return;
  s.tube_moteur = static_cast<int>(fd);
  ::fcntl(s.tube_moteur, F_SETFD, FD_CLOEXEC);
  ::fcntl(s.tube_moteur, F_SETFL, ::fcntl(s.tube_moteur, F_GETFL) | O_NONBLOCK);
  std::thread(veille_moteur, s.tube_moteur, s.requete).detach();
}

// True once the engine that started us has ended: its end of the pipe is
// closed. Looked at without waiting.
bool moteur_parti() {
  Spooler& s = sp();
  if (s.moteur_parti) return true;
  if (s.tube_moteur < 0) return false;
  pollfd p{s.tube_moteur, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char octet = 0;
  // The engine writes nothing: readable means its end is closed.
  if ((p.revents & (POLLHUP | POLLERR)) != 0 || ::read(s.tube_moteur, &octet, 1) == 0) {
    s.moteur_parti = true;
    log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_MoteurParti"), s.requete.c_str());
  }
  return s.moteur_parti;
}

// The same at most every CONTROLE_MOTEUR_MS, for the busy loop of a job.
bool moteur_parti_controle() {
  Spooler& s = sp();
  const int64_t t = TPS_monotone_ms();
  if (t - s.dernier_controle < CONTROLE_MOTEUR_MS) return false;
  s.dernier_controle = t;
  return moteur_parti();
}

// 1 a request is in the buffer, 0 none this time, -1 the loop ends.
int lit_requete() {
  Spooler& s = sp();
  if (::access(s.requete.c_str(), F_OK) == 0) {
    // Seen written (renamed into place or closed by its writer): whole.
    // Else the engine may still be writing it.
    if (s.veille_requete->attend(0)) s.requete_ecrite = true;
    if (!s.requete_ecrite) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.requete_ecrite = false;
    if (::access(s.requete.c_str(), F_OK) == 0) {
      FILE* f = std::fopen(s.requete.c_str(), "rb");
      if (!f) return -1;
      char octets[TAMPON_REQUETE] = {};
      const size_t n = std::fread(octets, 1, TAMPON_REQUETE - 1, f);
      std::fclose(f);
      std::remove(s.requete.c_str());
      // What was said of this request is spent.
      s.veille_requete->attend(0);
      s.requete_ecrite = false;
      if (n < 3) return -1;
      s.tampon.assign(octets, n);
      return 1;
    }
  }
  // The engine has ended, or a stop is asked: the stack is closed.
  if (moteur_parti() || console::arret_demande()) {
    s.tampon = "[2]";
    return 1;
  }
  // Woken as soon as a request is written; polled every 0.1 s otherwise.
  if (s.veille_requete->attend(100)) s.requete_ecrite = true;
  return 0;
}

// The first job that may start now, by operation.
void distribue() {
  Spooler& s = sp();
  CoucheTravaux& c = *s.couche;
  Travail* t = nullptr;
  for (auto& j : s.travaux) {
    if (j->demarre) continue;
    Association* a = c.contexte(j->application);
    if (!a || !a->travail_en_cours()) {
      t = j.get();
      break;
    }
  }
  if (!t) return;
  t->demarre = true;
  Association* a = c.contexte(t->application);
  if (t->operation == 1 && !a) {
    // What is left of an earlier association of the application is stale.
    abandonne_reponses(t->application);
    a = c.cree(*t);
    if (!a) {
      repond("", SPOOL_MEMOIRE, t->numero, t->application);
      travail_termine(t->numero, t->application);
      return;
    }
    a->ouvre(*t);
    return;
  }
  if (!a) {
    // An answer still waiting for the application (its association ended
    // after answering the last job) answers this job; else none is there.
    if (!reponse_en_file(t->application)) repond("", SPOOL_SANS_ASSOCIATION, t->numero, t->application);
    travail_termine(t->numero, t->application);
    return;
  }
  if (a->envoi_en_cours()) {
    t->demarre = false;
    return;
  }
  const Travail copie = *t;
  if (copie.operation == 5 || copie.operation == 6) {
    a->envoie(copie);
  } else if (copie.operation == 7) {
    a->relache(copie);
  } else {
    a->fin_erreur(copie, SPOOL_OPERATION);
  }
}

void traite_travail() {
  Spooler& s = sp();
  std::string expediteur, fichier, texte;
  int32_t operation = 0, numero = 0, application = 0;
  spool_lit_message(s.tampon.size() > 3 ? s.tampon.substr(3) : std::string(), expediteur, fichier, operation,
                    numero, application, texte);
  if (expediteur != "LIB_TOLVEK") {
    // Not the engine's: dropped without an answer.
    s.attente_requete = true;
    return;
  }
  s.requete_numero = numero;
  s.requete_application = application;
  if (s.travaux.size() >= TRAVAUX_MAX || !s.couche) {
    ::unlink(fichier.c_str());
    repond("", SPOOL_MEMOIRE, numero, application);
    return;
  }
  try {
    auto t = std::make_unique<Travail>();
    t->operation = operation;
    t->numero = numero;
    t->application = application;
    t->fichier = fichier.substr(0, FICHIER_TRAVAIL_MAX);
    s.travaux.push_back(std::move(t));
  } catch (const std::bad_alloc&) {
    ::unlink(fichier.c_str());
    repond("", SPOOL_MEMOIRE, numero, application);
    return;
  }
  distribue();
}

int init_spool(int argc, char** argv) {
  Spooler& s = sp();
  if (argc < 4) {
    log_erreur(MODULE, 275, "Initialisation Osispool", "Nombre d'arguments insuffisants");
    return -1;
  }
  s.ini = argv[1];
  s.requete = argv[2];
  s.reponse = argv[3];
  // Received files (whole messages) are named after the request file, so
  // that the engine that names its requests after itself knows what a run
  // of its own left.
  const size_t barre = s.requete.rfind('/');
  s.prefixe = s.requete.substr(barre == std::string::npos ? 0 : barre + 1);
  const size_t point = s.prefixe.rfind('.');
  if (point != std::string::npos && point > 0) s.prefixe.erase(point);
  s.prefixe += "-";
  std::remove(s.reponse.c_str());
  s.veille_requete = std::make_unique<spool_veille>(s.requete);
  prend_tube_moteur();
  s.psap = selecteur(lit_p7("PSAP", 31));
  s.ssap = selecteur(lit_p7("SSAP", 31));
  s.tsap = selecteur(lit_p7("TSAP", 31));
  // [General] UniteRecueMaxMo of osispool.cnf, in MiB (default 64).
  s.unite_max = static_cast<size_t>(lit_general_nombre("UniteRecueMaxMo", 64)) << 20;
  return 0;
}

int cycle_spool() {
  Spooler& s = sp();
  s.attente_requete = true;
  s.pile_ouverte = false;
  for (;;) {
    if (s.attente_requete) {
      const int r = lit_requete();
      if (r < 0) return 1;
      if (r > 0) {
        const char type = s.tampon.size() > 1 ? s.tampon[1] : '\0';
        if (type == '0') {
          ouvre_pile();
          s.pile_ouverte = true;
          ecrit_reponse(std::string("[1]"));
          continue;
        }
        if (type == '1') {
          if (!s.pile_ouverte) {
            // No stack to run it on: answered at once, so that the engine
            // does not wait, and the program ends.
            std::string expediteur, fichier, texte;
            int32_t operation = 0, numero = 0, application = 0;
            spool_lit_message(s.tampon.size() > 3 ? s.tampon.substr(3) : std::string(), expediteur, fichier,
                              operation, numero, application, texte);
            if (expediteur != "LIB_TOLVEK") continue;
            ecrit_reponse(Reponse{"", SPOOL_SANS_ASSOCIATION, numero, application});
            return 1;
          }
          s.attente_requete = false;
          traite_travail();
        } else {
          ferme_pile();
          // No engine is left to read an answer.
          if (!s.moteur_parti) ecrit_reponse(std::string("[1]"));
          s.pile_ouverte = false;
          return 1;
        }
      } else if (!s.pile_ouverte) {
        continue;
      }
    }
    if (!s.pile_ouverte) continue;
    if (!s.attente_requete && moteur_parti_controle()) {
      // The job's engine has ended: the association goes with it.
      ferme_pile();
      s.pile_ouverte = false;
      return 1;
    }
    if (!s.attente_requete && donne_reponse()) s.attente_requete = true;
    if (s.pile) {
      const bool actif = s.liaison->passe(*s.pile);
      if (s.couche) s.couche->purge();
      if (!actif && !s.attente_requete) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (!s.attente_requete) {
      // No stack (it could not be built): nothing can answer the job.
      return 1;
    }
  }
}

void fin_spool() {}

}  // namespace

int main(int argc, char** argv) {
  CrochetsConsole c;
  c.init = init_spool;
  c.cycle = cycle_spool;
  c.fin = fin_spool;
  const int rc = console_main(argc, argv, c);
  return rc;
}

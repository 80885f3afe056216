#include "modem.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chaines.h"
#include "horodate.h"
#include "ras.h"
#include "serie.h"
#include "service.h"
#include "tcp.h"
#include "vavivov.h"
#include "vpn.h"

namespace {

struct EtatModem {
  std::string port_nom, vitesse, bits, parite, stop, controle, test_dsr;
  std::string init[5];
  std::string numero, texte_connexion, texte_echec, delai_appel;
  int port = -1;
  ErreurModem erreur;
};

struct EtatLien {
  std::string pad1, pad2, transparent, delai_envoi, media, x25, donnees_appel, nui;
  // Medium "T": TCP, after a dial-up connection or a VPN login when set.
  std::string ip, port_ip, ras_entree, ras_utilisateur, ras_mot_de_passe, vpn_profil,
      vpn_utilisateur, vpn_mot_de_passe;
  int etat = -1;  // -1 closed, 1 open
  int32_t code = LIEN_OK;
  char media_ouvert = 0;  // the medium the open link runs on
  // Medium "M": the carrier was seen on since the opening. Only a carrier
  // seen on and then off is a hang-up: a line that shows no carrier at all
  // (not wired, or no modem lines) reads as before.
  bool porteuse_vue = false;
  int socket = -1;        // TCP socket number (medium "T")
  bool tls = false;       // the socket holds a TLS session
  bool vpn = false;       // a VPN connection was opened by this link
  std::string recu;       // bytes of received blocks not yet given (framing)
  bool bloc_refuse = false;  // the last read met a block length out of bounds
  bool arret = false;        // the last read or drain failed while a stop was asked
  // Medium "T": bytes written with LIEN_ecrire_differe and not yet sent,
  // framed as they go.
  std::string differe;
  // Why the TCP connection of the last opening failed (TCP_erreur and its
  // detail, taken before the closing clears them).
  std::string tcp_cle, tcp_detail;
};

EtatModem& modem() {
  static EtatModem m;
  return m;
}

EtatLien& lien() {
  static EtatLien l;
  return l;
}

const ParamLigne* table_modem() {
  EtatModem& m = modem();
  static const ParamLigne t[] = {
      {MODEM_P_PORT, &m.port_nom, 50, PARAM_TEXTE_OPTION},
      {MODEM_P_VITESSE, &m.vitesse, 6, PARAM_CHIFFRES_OPTION},
      {MODEM_P_BITS, &m.bits, 1, PARAM_CHIFFRES_OPTION},
      {MODEM_P_PARITE, &m.parite, 1, PARAM_TEXTE_OPTION},
      {MODEM_P_STOP, &m.stop, 1, PARAM_CHIFFRES_OPTION},
      {MODEM_P_CONTROLE, &m.controle, 1, PARAM_CHIFFRES_OPTION},
      {MODEM_P_TEST_DSR, &m.test_dsr, 1, PARAM_TEXTE_OPTION},
      {MODEM_P_INIT1, &m.init[0], 60, PARAM_TEXTE_OPTION},
      {MODEM_P_INIT2, &m.init[1], 60, PARAM_TEXTE_OPTION},
      {MODEM_P_INIT3, &m.init[2], 60, PARAM_TEXTE_OPTION},
      {MODEM_P_INIT4, &m.init[3], 60, PARAM_TEXTE_OPTION},
      {MODEM_P_INIT5, &m.init[4], 60, PARAM_TEXTE_OPTION},
      {MODEM_P_NUMERO, &m.numero, 30, PARAM_TEXTE_OPTION},
      {MODEM_P_TEXTE_CONNEXION, &m.texte_connexion, 30, PARAM_TEXTE_OPTION},
      {MODEM_P_TEXTE_ECHEC, &m.texte_echec, 30, PARAM_TEXTE_OPTION},
      {MODEM_P_DELAI_APPEL, &m.delai_appel, 4, PARAM_CHIFFRES_OPTION},
      {0, nullptr, 0, 0}};
  return t;
}

const ParamLigne* table_lien() {
  EtatLien& l = lien();
  static const ParamLigne t[] = {
      {LIEN_P_PAD1, &l.pad1, 60, PARAM_TEXTE_OPTION},
      {LIEN_P_PAD2, &l.pad2, 60, PARAM_TEXTE_OPTION},
      {LIEN_P_TRANSPARENT, &l.transparent, 1, PARAM_TEXTE_OPTION},
      {LIEN_P_DELAI_ENVOI, &l.delai_envoi, 4, PARAM_CHIFFRES_OPTION},
      {LIEN_P_MEDIA, &l.media, 1, PARAM_TEXTE_OPTION},
      {LIEN_P_X25, &l.x25, 50, PARAM_TEXTE_OPTION},
      {LIEN_P_DONNEES_APPEL, &l.donnees_appel, 50, PARAM_TEXTE_OPTION},
      {LIEN_P_NUI, &l.nui, 50, PARAM_TEXTE_OPTION},
      {LIEN_P_IP, &l.ip, 255, PARAM_TEXTE_OPTION},
      {LIEN_P_PORT_IP, &l.port_ip, 5, PARAM_TEXTE_OPTION},
      {LIEN_P_RAS_ENTREE, &l.ras_entree, 100, PARAM_TEXTE_OPTION},
      {LIEN_P_RAS_UTILISATEUR, &l.ras_utilisateur, 50, PARAM_TEXTE_OPTION},
      {LIEN_P_RAS_MOT_DE_PASSE, &l.ras_mot_de_passe, 50, PARAM_TEXTE_OPTION},
      {LIEN_P_VPN_PROFIL, &l.vpn_profil, 100, PARAM_TEXTE_OPTION},
      {LIEN_P_VPN_UTILISATEUR, &l.vpn_utilisateur, 50, PARAM_TEXTE_OPTION},
      {LIEN_P_VPN_MOT_DE_PASSE, &l.vpn_mot_de_passe, 50, PARAM_TEXTE_OPTION},
      {0, nullptr, 0, 0}};
  return t;
}

int nombre(const std::string& s) { return std::atoi(s.c_str()); }

// Closes the port after a failed opening; the modem error is kept.
void ferme_port() {
  EtatModem& m = modem();
  if (m.port < 0) return;
  COM_ferme(m.port);
  m.port = -1;
  TPS_dort_ms(2000);  // the modem hangs up when DTR drops
}

int echec_ouverture(int code) {
  ferme_port();
  return code;
}

// Reads and drops input until t tenths pass without a byte (t = 0: one read
// of at most 100 bytes), for at most limite tenths: a line that never falls
// silent ends the wait. 0; 1 the line was still sending at the limit; -1 on
// a serial failure.
int vide_entree(int t, int limite) {
  char tampon[100];
  if (t <= 0) {
    // Only what is there already: no wait for more.
    int r;
    while ((r = COM_lire_disponible(modem().port, tampon, sizeof tampon)) > 0) {
    }
    return r < 0 ? -1 : 0;
  }
  const int64_t fin = TPS_monotone_ms() + int64_t{std::max(limite, t)} * 100;
  int r;
  do {
    r = COM_lire_delai(modem().port, tampon, sizeof tampon, t);
  } while (t > 0 && r == static_cast<int>(sizeof tampon) && TPS_monotone_ms() < fin);
  if (r < 0) return -1;
  return t > 0 && r == static_cast<int>(sizeof tampon) ? 1 : 0;
}

// The line kept sending past the wait's time-out.
int ligne_bruitee() {
  MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_Bruit"));
  return MODEM_ERR_LIGNE;
}

bool contient(const std::string& fenetre, const char* texte, size_t lg) {
  return lg > 0 && STR_cherche7(fenetre.data(), static_cast<int64_t>(fenetre.size()), texte,
                                static_cast<int64_t>(lg)) > 0;
}


// Medium "M": the carrier, seen on since the opening, is now off. A line
// that cannot tell its carrier state never counts as lost.
bool porteuse_perdue(EtatLien& l) {
  const int porteuse = COM_porteuse(modem().port);
  if (porteuse == 1) l.porteuse_vue = true;
  return porteuse == 0 && l.porteuse_vue;
}

int echec_lien(int32_t code) {
  LIEN_pose_erreur(code);
  LIEN_ferme();
  return 1;
}

// ---- medium "T"

// Waits on the program clock until the socket has something to read: 1
// ready, 0 nothing within t tenths (t = 0: one look), -1 socket failure or
// a stop of the program asked while it waited (a peer may keep silent for
// the whole time-out: the stop does not wait for it).
int attend_tcp(int socket, int t) {
  const int64_t limite = TPS_monotone_ms() + int64_t{t} * 100;
  while (true) {
    int r = TCP_donnees_pretes(socket);
    if (r != 0) return r;
    const int64_t reste = limite - TPS_monotone_ms();
    if (reste <= 0) return 0;
    if (arret_signale()) return -1;
    const int fd = TPS_sommeil_reel() ? TCP_retourne_socket(socket) : -1;
    if (fd >= 0) {
      // Woken by the data or by the stop event, whichever comes first.
      pollfd pf[2] = {{fd, POLLIN, 0}, {descripteur_arret(), POLLIN, 0}};
      poll(pf, pf[1].fd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(reste, 1000)));
    } else {
      TPS_dort_ms(std::min<int64_t>(reste, 10));
    }
  }
}

// Reads what is there, up to n bytes, once something came within t tenths.
// The count read (0: nothing came), -1 on a failure or a closed peer.
int lit_tcp(int socket, char* tampon, int n, int t) {
  int r = attend_tcp(socket, t);
  if (r <= 0) return r;
  int lu = n;
  if (TCP_lire(socket, tampon, &lu, 1, TCP_LIRE_IMMEDIAT) != 0) return -1;
  // Readable and yet nothing (a TLS record without data yet): come again.
  return lu;
}

// Reads exactly n bytes, each part within t tenths of the previous one. The
// count read (short of n: the time-out passed), -1 on a failure.
int lit_exact_tcp(int socket, char* tampon, int n, int t) {
  int lu = 0;
  while (lu < n) {
    int r = lit_tcp(socket, tampon + lu, n - lu, t);
    if (r < 0) return -1;
    if (r == 0 && TCP_donnees_pretes(socket) == 0) break;
    lu += r;
  }
  return lu;
}

// Next block of the 2-byte framing into l.recu: 1 a block, 0 nothing came
// within t tenths, -1 a failure (one length byte only, a length of 0 or
// above LIEN_BLOC_MAX, a short block, a socket failure).
int lit_bloc(EtatLien& l, int t) {
  unsigned char entete[2];
  int r = lit_exact_tcp(l.socket, reinterpret_cast<char*>(entete), 2, t);
  if (r == 0) return 0;
  if (r != 2) return -1;
  int lg = entete[0] << 8 | entete[1];
  if (lg == 0 || lg > LIEN_BLOC_MAX) {
    l.bloc_refuse = true;
    return -1;
  }
  std::string bloc(static_cast<size_t>(lg), '\0');
  if (lit_exact_tcp(l.socket, bloc.data(), lg, t) != lg) return -1;
  l.recu += bloc;
  return 1;
}

bool tcp_par_blocs(const EtatLien& l) { return !l.tls && l.transparent != "O"; }

// Appends the bytes as they go on the socket: one block (the count on 2
// bytes, then the bytes; the block must fit the peer's 5000-byte buffer)
// when framed. false: too long for one block.
bool ajoute_trame(const EtatLien& l, std::string& sortie, const char* octets, int n) {
  if (tcp_par_blocs(l)) {
    if (n > LIEN_ECRITURE_MAX) return false;
    sortie += static_cast<char>(n >> 8 & 0xFF);
    sortie += static_cast<char>(n & 0xFF);
  }
  sortie.append(octets, static_cast<size_t>(n));
  return true;
}

// Sends the bytes held by LIEN_ecrire_differe. 0, or 1 (code 5, the bytes
// dropped: the link is no longer usable).
int vide_differe(EtatLien& l) {
  if (l.differe.empty()) return 0;
  const int rc = TCP_ecrire(l.socket, l.differe.data(), static_cast<int>(l.differe.size()));
  l.differe.clear();
  if (rc != 0) {
    LIEN_pose_erreur(LIEN_ERR_ECRITURE);
    return 1;
  }
  return 0;
}

int ouvre_tcp(EtatLien& l) {
  l.media_ouvert = 'T';
  l.etat = 1;
  l.recu.clear();
  l.differe.clear();
  if (!l.ras_entree.empty() &&
      RAS_appelle(l.ras_entree.c_str(), l.ras_utilisateur.c_str(), l.ras_mot_de_passe.c_str()) != 0)
    return echec_lien(LIEN_ERR_RAS);
  if (!l.vpn_profil.empty()) {
    char erreur[256] = {};
    if (VPN_appelle(l.vpn_profil.c_str(), l.vpn_utilisateur.c_str(), l.vpn_mot_de_passe.c_str(),
                    erreur, sizeof erreur, 1) != 0)
      return echec_lien(LIEN_ERR_VPN);
    l.vpn = true;
  }
  l.socket = TCP_ouvre();
  if (l.socket < 0) return echec_lien(LIEN_ERR_SOCKET);
  // A line writes whole blocks and then waits for the answer: holding a
  // short block for the acknowledgement of the previous one (Nagle, then
  // the peer's delayed acknowledgement) costs tens of milliseconds each.
  const int un = 1;
  setsockopt(TCP_retourne_socket(l.socket), IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
  // A line waits 1 s per TLS read, not the 60 s of the mail clients.
  int avant = TCP_delai_reception_ssl(LIEN_DELAI_RECEPTION_TLS_MS);
  int rc = TCP_appelle(l.socket, l.ip.c_str(), nombre(l.port_ip));
  TCP_delai_reception_ssl(avant);
  if (rc != 0) {
    l.tcp_cle = TCP_erreur();
    l.tcp_detail = TCP_erreur_detail();
    return echec_lien(LIEN_ERR_TCP);
  }
  l.tls = param_ssl.ssl != 0;
  return 0;
}

}  // namespace

int PARAM_verifie(const ParamLigne* table, int id, const char* value) {
  const ParamLigne* p = table;
  while (p != nullptr && p->id != 0 && p->id != id) ++p;
  if (p == nullptr || p->id == 0) return 1;
  std::string v = value ? value : "";
  if (v.size() > p->longueur_max) return 2;
  bool requis = p->type == PARAM_CHIFFRES || p->type == PARAM_TEXTE;
  if (requis && v.empty()) return 3;
  bool chiffres = p->type == PARAM_CHIFFRES || p->type == PARAM_CHIFFRES_OPTION;
  if (chiffres && !STR_chiffres(v.data(), static_cast<int64_t>(v.size()))) return 4;
  *p->destination = v;
  return 0;
}

// ---------------------------------------------------------------- modem

int MODEM_param(int id, const char* value) { return PARAM_verifie(table_modem(), id, value); }

int MODEM_ouvre() {
  MODEM_raz_erreur();
  EtatModem& m = modem();
  if (m.port >= 0) {
    MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_CVExiste"));
    return echec_ouverture(MODEM_ERR_LIGNE);
  }
  int port = COM_ouvre(m.port_nom.c_str(), "M");
  if (port < 0) {
    MODEM_erreur_com();
    return MODEM_ERR_LIGNE;
  }
  m.port = port;
  if (COM_parametre(port, nombre(m.vitesse), nombre(m.bits), m.parite.c_str(), nombre(m.stop),
                    nombre(m.controle)) != 0) {
    MODEM_erreur_com();
    return echec_ouverture(MODEM_ERR_LIGNE);
  }
  if (m.test_dsr == "O" && COM_dsr(port) != 1) {
    MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_DSR"));
    return echec_ouverture(MODEM_ERR_LIGNE);
  }
  for (const std::string& init : m.init) {
    if (init.empty()) continue;
    std::string commande = init + "\r";
    int rc = MODEM_commande(commande.data(), static_cast<int>(commande.size()), "OK", 2, "ERR",
                            3, 0, 30, nullptr, nullptr);
    if (rc != 0) return echec_ouverture(rc);
  }
  return 0;
}

int MODEM_appelle() {
  MODEM_raz_erreur();
  EtatModem& m = modem();
  if (m.port < 0) {
    MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_CV"));
    return MODEM_ERR_LIGNE;
  }
  std::string commande = "ATD" + m.numero + "\r";
  int rc = MODEM_commande(commande.data(), static_cast<int>(commande.size()),
                          m.texte_connexion.c_str(), static_cast<int>(m.texte_connexion.size()),
                          m.texte_echec.c_str(), static_cast<int>(m.texte_echec.size()), 0,
                          nombre(m.delai_appel), nullptr, nullptr);
  if (rc == MODEM_ERR_NEGATIF) MODEM_pose_erreur(MODEM_ERR_NEGATIF, TexteLocal("Err_Mod_Coupure"));
  return rc;
}

int MODEM_commande(const void* command, int command_length, const char* success,
                   int success_length, const char* failure, int failure_length, int byte_delay,
                   int time_out, char* answer, int* answer_size) {
  MODEM_raz_erreur();
  EtatModem& m = modem();
  if (m.port < 0) {
    MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_CV"));
    return MODEM_ERR_LIGNE;
  }
  size_t lg_ok = success ? static_cast<size_t>(std::max(success_length, 0)) : 0;
  size_t lg_ko = failure ? static_cast<size_t>(std::max(failure_length, 0)) : 0;

  // What the modem said before the command is not its answer; a line that
  // never falls silent gets no command.
  const int vide = vide_entree(11, time_out);
  if (vide < 0) {
    MODEM_erreur_com();
    return MODEM_ERR_LIGNE;
  }
  if (vide > 0) return ligne_bruitee();
  const char* octets = static_cast<const char*>(command);
  int n = std::max(command_length, 0);
  if (byte_delay <= 0) {
    if (n > 0 && COM_ecrire(m.port, octets, n) != n) {
      MODEM_erreur_com();
      return MODEM_ERR_LIGNE;
    }
  } else {
    for (int i = 0; i < n; ++i) {
      TPS_attente(byte_delay / 100);
      if (COM_ecrire(m.port, octets + i, 1) != 1) {
        MODEM_erreur_com();
        return MODEM_ERR_LIGNE;
      }
    }
  }

  const size_t plus_long = std::max(lg_ok, lg_ko);
  constexpr size_t TAILLE_FENETRE = 200;
  std::string fenetre;
  int64_t limite = TPS_monotone_ms() + int64_t{time_out} * 100;
  char tampon[TAILLE_FENETRE];
  while (true) {
    int r = COM_lire(m.port, tampon, static_cast<int>(TAILLE_FENETRE - fenetre.size()));
    if (r < 0) {
      MODEM_erreur_com();
      return MODEM_ERR_LIGNE;
    }
    fenetre.append(tampon, static_cast<size_t>(r));
    int64_t pos = lg_ok > 0 ? STR_cherche7(fenetre.data(), static_cast<int64_t>(fenetre.size()),
                                           success, static_cast<int64_t>(lg_ok))
                            : 0;
    if (pos > 0) {
      if (answer != nullptr && answer_size != nullptr &&
          *answer_size >= static_cast<int>(lg_ok)) {
        size_t taille = static_cast<size_t>(*answer_size);
        size_t copie = std::min(fenetre.size() - static_cast<size_t>(pos - 1), taille);
        std::memcpy(answer, fenetre.data() + pos - 1, copie);
        int suite = 0;
        if (copie < taille) {
          suite = COM_lire_delai(m.port, answer + copie, static_cast<int>(taille - copie), 1);
          if (suite < 0) suite = 0;
        }
        *answer_size = static_cast<int>(copie) + suite;
      }
      return 0;
    }
    if (contient(fenetre, failure, lg_ko)) {
      MODEM_pose_erreur(MODEM_ERR_NEGATIF, TexteLocal("Err_Mod_Negatif"));
      return MODEM_ERR_NEGATIF;
    }
    if (TPS_monotone_ms() >= limite) {
      MODEM_pose_erreur(MODEM_ERR_SILENCE, TexteLocal("Err_Mod_Nomodem"));
      return MODEM_ERR_SILENCE;
    }
    // Keep the tail where a text cut between two reads can still be found.
    if (plus_long == 0) fenetre.clear();
    while (fenetre.size() > 2 * plus_long && plus_long > 0) fenetre.erase(0, plus_long);
  }
}

int MODEM_ecrire(const void* buffer, int n) {
  MODEM_raz_erreur();
  EtatModem& m = modem();
  if (m.port < 0) {
    MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_CV"));
    return 1;
  }
  if (n > 0 && COM_ecrire(m.port, buffer, n) != n) {
    MODEM_erreur_com();
    if (m.erreur.texte[0] == '\0')  // the write time-out leaves no serial text
      MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Com_Buffer"));
    return 1;
  }
  return 0;
}

int MODEM_break(int ms) {
  MODEM_raz_erreur();
  if (modem().port < 0) {
    MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_CV"));
    return 1;
  }
  COM_break(modem().port, ms);
  return 0;
}

int MODEM_lire(void* buffer, int* n, int t) {
  MODEM_raz_erreur();
  int place = n ? *n : 0;
  if (n) *n = 0;
  if (modem().port < 0) {
    MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_CV"));
    return 1;
  }
  int r = COM_lire_delai(modem().port, buffer, place, t);
  if (r < 0) {
    MODEM_erreur_com();
    return 1;
  }
  if (n) *n = r;
  return 0;
}

int MODEM_purge(int t) {
  MODEM_raz_erreur();
  if (modem().port < 0) {
    MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_CV"));
    return 1;
  }
  const int vide = vide_entree(t, 10 * t);
  if (vide < 0) {
    MODEM_erreur_com();
    return 1;
  }
  if (vide > 0) {
    ligne_bruitee();
    return 1;
  }
  return 0;
}

int MODEM_ferme() {
  MODEM_raz_erreur();
  ferme_port();
  return 0;
}

const char* MODEM_erreur(int32_t* code) {
  if (code) *code = modem().erreur.code;
  return modem().erreur.texte;
}

void MODEM_raz_erreur() { modem().erreur = ErreurModem{}; }

void MODEM_pose_erreur(int32_t code, const char* text) {
  ErreurModem& e = modem().erreur;
  e.code = code;
  std::snprintf(e.texte, sizeof e.texte, "%s", text ? text : "");
}

void MODEM_erreur_com() { MODEM_pose_erreur(MODEM_ERR_LIGNE, COM_erreur(nullptr)); }

int MODEM_port() { return modem().port; }

// ---------------------------------------------------------------- link

bool LIEN_liste_octets(const std::string& liste, std::string& out) {
  if (liste.size() < 2 || liste.back() != ')') return false;
  std::string corps = liste.substr(1, liste.size() - 2);
  size_t debut = 0;
  while (true) {
    size_t virgule = corps.find(',', debut);
    std::string v = corps.substr(debut, virgule == std::string::npos ? std::string::npos
                                                                      : virgule - debut);
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of(' ') + 1);
    if (v.empty() || v.size() > 3 || !STR_chiffres(v.data(), static_cast<int64_t>(v.size())))
      return false;
    int octet = std::atoi(v.c_str());
    if (octet > 255) return false;
    out += static_cast<char>(octet);
    if (virgule == std::string::npos) return true;
    debut = virgule + 1;
  }
}

int LIEN_param(int id, const char* value) { return PARAM_verifie(table_lien(), id, value); }

int LIEN_ouvre() {
  EtatLien& l = lien();
  if (l.etat == 1) {
    LIEN_pose_erreur(LIEN_ERR_CV);
    LIEN_ferme();
    return -1;
  }
  l.code = LIEN_OK;  // a new session reports its own failure
  l.tcp_cle.clear();
  l.tcp_detail.clear();
  if (l.media == "T") return ouvre_tcp(l);
  if (l.media != "M") {
    LIEN_pose_erreur(LIEN_ERR_MODEPAD);
    return 1;
  }
  l.media_ouvert = 'M';
  l.porteuse_vue = false;
  if (MODEM_ouvre() != 0) {
    LIEN_pose_erreur(LIEN_ERR_INIT_MODEM);
    return 1;
  }
  l.etat = 1;
  if (MODEM_appelle() != 0) return echec_lien(LIEN_ERR_APPEL_MODEM);
  porteuse_perdue(l);  // notes a carrier already on
  if (l.transparent == "O") return 0;

  // The PAD speaks first: its banner ends with half a second of silence.
  if (LIEN_dialogue_pad(nullptr, 0, "", "", "", 130, 5, 1, 127) == 3)
    return echec_lien(LIEN_ERR_LECTURE);
  for (const std::string* commande : {&l.pad1, &l.pad2}) {
    int rc = LIEN_dialogue_pad(commande->data(), static_cast<int>(commande->size()), "", "ERR",
                               "INV", 27, 15, 1, 127);
    if (rc == 1) return echec_lien(LIEN_ERR_PARAM_PAD);
    if (rc == 3) return echec_lien(LIEN_ERR_LECTURE);
  }
  return 0;
}

int LIEN_dialogue_pad(const void* command, int length, const char* expected,
                      const char* negative1, const char* negative2, int first_time_out,
                      int next_time_out, int wait, int mask) {
  if (LIEN_purge(2) != 0) return 3;
  if (length >= 1) {
    std::string s(static_cast<const char*>(command), static_cast<size_t>(length));
    s += '\r';
    if (MODEM_ecrire(s.data(), static_cast<int>(s.size())) != 0) return 3;
  }
  auto lg = [](const char* t) { return t ? std::strlen(t) : size_t{0}; };
  constexpr size_t TAILLE_FENETRE = 6;
  std::string fenetre;
  int delai = first_time_out;
  int64_t depart = TPS_monotone_ms();
  // An answer that never ends (a noisy line) is judged at this limit.
  const int64_t limite = depart + 2 * (int64_t{std::max(first_time_out, 0)} + std::max(next_time_out, 0)) * 100;
  // A text seen in the window is remembered: with the wait flag the window
  // is judged only at the end of the answer, by which time the bytes that
  // followed the text may have pushed it out.
  int vu = 2;
  while (true) {
    char tampon[TAILLE_FENETRE];
    int n = static_cast<int>(TAILLE_FENETRE - fenetre.size());
    if (MODEM_lire(tampon, &n, 0) != 0) return 3;
    if (n > 0) {
      for (int i = 0; i < n; ++i) tampon[i] = static_cast<char>(tampon[i] & mask);
      fenetre.append(tampon, static_cast<size_t>(n));
      depart = TPS_monotone_ms();
      delai = next_time_out;
      if (contient(fenetre, expected, lg(expected))) vu = 0;
      else if (vu == 2 && (contient(fenetre, negative1, lg(negative1)) ||
                           contient(fenetre, negative2, lg(negative2))))
        vu = 1;
    }
    bool expire = TPS_monotone_ms() - depart >= int64_t{delai} * 100 || TPS_monotone_ms() >= limite;
    if (wait != 1 && vu != 2) return vu;
    if (expire) return vu;
    if (fenetre.size() >= TAILLE_FENETRE) fenetre.erase(0, 3);
  }
}

int LIEN_appelle_x25() {
  EtatLien& l = lien();
  if (l.etat != 1) {
    LIEN_pose_erreur(LIEN_ERR_CV);
    return 1;
  }
  if (l.transparent == "O" || l.media == "T") return 0;
  std::string appel;
  if (!l.nui.empty()) appel = "N" + l.nui + "-";
  appel += l.x25;
  if (!l.donnees_appel.empty()) {
    appel += 'D';
    if (l.donnees_appel[0] == '(') {
      if (!LIEN_liste_octets(l.donnees_appel, appel)) {
        LIEN_pose_erreur(LIEN_ERR_APPEL_X25);
        return 1;
      }
    } else {
      appel += l.donnees_appel;
    }
  }
  int rc = LIEN_dialogue_pad(appel.data(), static_cast<int>(appel.size()), "COM", "LIB", "CLR",
                             100, 50, 0, 127);
  switch (rc) {
    case 0: return 0;
    case 1: LIEN_pose_erreur(LIEN_ERR_LIBERATION); return 1;
    case 2: LIEN_pose_erreur(LIEN_ERR_TIMEOUT_PAD); return 1;
    default: LIEN_pose_erreur(LIEN_ERR_LECTURE); return 1;
  }
}

int LIEN_ecrire(const void* buffer, int n) {
  EtatLien& l = lien();
  if (l.etat != 1) {
    LIEN_pose_erreur(LIEN_ERR_CV);
    return 1;
  }
  if (n < 0 || (buffer == nullptr && n > 0)) {
    LIEN_pose_erreur(LIEN_ERR_ECRITURE);
    return 1;
  }
  if (l.media_ouvert == 'T') {
    const char* octets = static_cast<const char*>(buffer);
    if (tcp_par_blocs(l) && n > LIEN_ECRITURE_MAX) {
      LIEN_pose_erreur(LIEN_ERR_ECRITURE);
      return 1;
    }
    int rc;
    if (l.differe.empty() && !tcp_par_blocs(l)) {
      rc = TCP_ecrire(l.socket, octets, n);
    } else {
      // Bytes held go first, in the same write.
      ajoute_trame(l, l.differe, octets, n);
      rc = TCP_ecrire(l.socket, l.differe.data(), static_cast<int>(l.differe.size()));
      l.differe.clear();
    }
    if (rc != 0) {
      LIEN_pose_erreur(LIEN_ERR_ECRITURE);
      return 1;
    }
    // No modem line to break on TCP; only the pause applies, not over TLS.
    int d = nombre(l.delai_envoi);
    if (!l.tls && d >= 1 && d <= 1000) TPS_attente(d);
    return 0;
  }
  // After a hang-up the modem takes what it is sent as commands.
  if (porteuse_perdue(l)) {
    MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_Porteuse"));
    LIEN_pose_erreur(LIEN_ERR_ECRITURE);
    return 1;
  }
  if (MODEM_ecrire(buffer, n) != 0) {
    LIEN_pose_erreur(LIEN_ERR_ECRITURE);
    return 1;
  }
  int d = nombre(l.delai_envoi);
  if (d >= 1 && d <= 1000) TPS_attente(d);
  else if (d > 1000) MODEM_break(d - 1000);
  return 0;
}

int LIEN_ecrire_differe(const void* buffer, int n) {
  EtatLien& l = lien();
  if (l.etat != 1 || l.media_ouvert != 'T' || nombre(l.delai_envoi) != 0) return LIEN_ecrire(buffer, n);
  if (n < 0 || (buffer == nullptr && n > 0) ||
      !ajoute_trame(l, l.differe, static_cast<const char*>(buffer), n)) {
    LIEN_pose_erreur(LIEN_ERR_ECRITURE);
    return 1;
  }
  return l.differe.size() >= LIEN_DIFFERE_MAX ? vide_differe(l) : 0;
}

int LIEN_vide() {
  EtatLien& l = lien();
  if (l.differe.empty()) return 0;
  if (l.etat != 1) {
    LIEN_pose_erreur(LIEN_ERR_CV);
    return 1;
  }
  return vide_differe(l);
}

size_t LIEN_differe() { return lien().differe.size(); }

bool LIEN_bloc_refuse() { return lien().bloc_refuse; }

namespace {

// The read of LIEN_lire.
int lit_lien(EtatLien& l, void* buffer, int* n, int t) {
  if (l.etat != 1) {
    if (n) *n = 0;
    LIEN_pose_erreur(LIEN_ERR_CV);
    return 1;
  }
  if (l.media_ouvert == 'T') {
    // Nothing is waited for while what it answers is still held here.
    if (vide_differe(l) != 0) {
      if (n) *n = 0;
      return 1;
    }
    int place = n ? std::max(*n, 0) : 0;
    if (n) *n = 0;
    char* octets = static_cast<char*>(buffer);
    if (place > 0 && octets == nullptr) {
      LIEN_pose_erreur(LIEN_ERR_LECTURE);
      return 1;
    }
    if (!tcp_par_blocs(l)) {
      int r = place > 0 ? lit_tcp(l.socket, octets, place, t) : 0;
      if (r < 0) {
        LIEN_pose_erreur(LIEN_ERR_LECTURE);
        return 1;
      }
      if (n) *n = r;
      return 0;
    }
    while (l.recu.size() < static_cast<size_t>(place)) {
      int r = lit_bloc(l, t);
      if (r < 0) {
        LIEN_pose_erreur(LIEN_ERR_LECTURE);
        return 1;
      }
      if (r == 0) break;
    }
    size_t donne = std::min(l.recu.size(), static_cast<size_t>(place));
    if (donne > 0) std::memcpy(octets, l.recu.data(), donne);
    l.recu.erase(0, donne);
    if (n) *n = static_cast<int>(donne);
    return 0;
  }
  if (MODEM_lire(buffer, n, t) != 0) {
    LIEN_pose_erreur(LIEN_ERR_LECTURE);
    return 1;
  }
  // A modem that loses the carrier drops it and reports "NO CARRIER" in
  // the data: what came with the hang-up is not the partner's.
  if (porteuse_perdue(l)) {
    if (n) *n = 0;
    MODEM_pose_erreur(MODEM_ERR_LIGNE, TexteLocal("Err_Mod_Porteuse"));
    LIEN_pose_erreur(LIEN_ERR_LECTURE);
    return 1;
  }
  return 0;
}

// The drain of LIEN_purge.
int purge_lien(EtatLien& l, int t) {
  if (l.etat != 1) {
    LIEN_pose_erreur(LIEN_ERR_CV);
    return 1;
  }
  if (l.media_ouvert == 'T') {
    if (vide_differe(l) != 0) return 1;
    if (l.tls) return 0;
    l.recu.clear();
    // Single bytes: block boundaries no longer matter once drained.
    char octet;
    while (true) {
      int r = lit_tcp(l.socket, &octet, 1, t);
      if (r < 0) {
        LIEN_pose_erreur(LIEN_ERR_PURGE);
        return 1;
      }
      if (r == 0) return 0;
    }
  }
  if (MODEM_purge(t) != 0) {
    LIEN_pose_erreur(LIEN_ERR_PURGE);
    return 1;
  }
  return 0;
}

}  // namespace

// A wait that a stop of the program gave up fails the call: LIEN_arret
// tells it from a line failure.
int LIEN_lire(void* buffer, int* n, int t) {
  EtatLien& l = lien();
  l.bloc_refuse = false;
  const int rc = lit_lien(l, buffer, n, t);
  l.arret = rc != 0 && arret_signale() != 0;
  return rc;
}

int LIEN_purge(int t) {
  EtatLien& l = lien();
  const int rc = purge_lien(l, t);
  l.arret = rc != 0 && arret_signale() != 0;
  return rc;
}

bool LIEN_arret() { return lien().arret; }

int LIEN_ferme() {
  EtatLien& l = lien();
  if (l.media_ouvert == 'T') {
    if (l.socket >= 0) TCP_ferme(l.socket);
    l.socket = -1;
    l.tls = false;
    l.recu.clear();
    // Closed before what was held went: the exchange it belonged to has
    // failed anyway.
    l.differe.clear();
    if (l.vpn) VPN_deconnecte();
    l.vpn = false;
    if (!l.ras_entree.empty()) RAS_raccroche();
  } else {
    ferme_port();  // the modem's error text stays for the caller
  }
  l.media_ouvert = 0;
  l.etat = -1;
  return 0;
}

bool LIEN_tls() { return lien().etat == 1 && lien().tls; }

void LIEN_pose_erreur(int32_t code) {
  if (lien().code == LIEN_OK) lien().code = code;
}

const char* LIEN_erreur(int32_t* code) {
  if (code) *code = lien().code;
  return LIEN_texte_erreur(lien().code);
}

void LIEN_erreur_tcp(std::string& cle, std::string& detail) {
  cle = lien().tcp_cle;
  detail = lien().tcp_detail;
}

const char* LIEN_texte_erreur(int32_t code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "MODEPAD incorrect";
    case 2: return "Erreur initialisation modem";
    case 3: return "Erreur a l'appel modem";
    case 4: return "Erreur de lecture sur le modem";
    case 5: return "Erreur d'ecriture sur le modem";
    case 6: return "Erreur de parametrage du PAD";
    case 7: return "Timeout PAD";
    case 8: return "Liberation par le PAD";
    case 9: return "Erreur de purge modem";
    case 10: return "Erreur appel connexion RAS";
    case 11: return "Erreur creation socket TCPIP";
    case 12: return "Erreur appel TCPIP";
    case 13: return "Num\xe9ro de CV incorrect";  // Windows-1252, as every text
    case 14: return "Erreur initialisation X25";
    case 15: return "Erreur appel X25";
    case 16: return "Erreur appel profil VPN";
    default: return "Erreur PAD";
  }
}

void MODEM_reinitialise() {
  if (lien().etat == 1) LIEN_ferme();
  if (modem().port >= 0) COM_ferme(modem().port);
  modem() = EtatModem{};
  lien() = EtatLien{};
}

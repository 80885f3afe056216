// ETEBAC 5 card readers: PC/SC through pcsc-lite and the serial reader with
// its PIN pad (see lecteur.h).
#include "lecteur.h"

#include <winscard.h>

#include <cstring>
#include <vector>

#include "crypto_carte.h"
#include "serie.h"
#include "trace.h"

namespace {

constexpr uint8_t APPAREIL_LECTEUR = 0x15;
constexpr uint8_t APPAREIL_CLAVIER = 0x17;
constexpr int LONGUEUR_MAX_REPONSE = 261;
constexpr int DELAI_OCTET = 10;  // tenths of a second between bytes of an answer
constexpr int ESSAIS_ACTIVATION = 10;

struct Etat {
  int type = 1;
  // PC/SC
  SCARDCONTEXT contexte = 0;
  bool contexte_ok = false;
  SCARDHANDLE carte = 0;
  bool carte_ok = false;
  DWORD protocole = SCARD_PROTOCOL_T0;
  std::string nom_lecteur;
  // Serial
  int port = -1;
  bool lecteur_ouvert = false, clavier_ouvert = false;
  int attente = 0;  // tenths of a second for the first answer byte (0: default)
  std::string texte_repos, texte_saisie;
};

Etat& etat() {
  static Etat e;
  return e;
}

bool pcsc() { return etat().type != 0; }

// ---- status words

int statut_pcsc(uint8_t sw1, uint8_t sw2) {
  if (sw1 == 0x90) return sw2 == 0 ? 0 : sw2 == 0xFF ? -13 : -14;
  if (sw1 == 0x60) {
    switch (sw2) {
      case 0x80: return 0;
      case 0x81: return -21;
      case 0x82: return -23;
      case 0x83: return -24;
      case 0x84: return -26;
      case 0x85: return -25;
      case 0x86: return -27;
      case 0x87: return -22;
      case 0xFE: return -5;
      default: return -100;
    }
  }
  if (sw1 == 0x94) return sw2 == 0x02 ? -15 : sw2 == 0x04 ? -16 : sw2 == 0x08 ? -17 : -14;
  if (sw1 == 0x98) {
    if (sw2 == 0x02 || sw2 == 0x10) return -20;
    if (sw2 == 0x04 || sw2 == 0x40 || sw2 == 0x80) return -18;
  }
  return -14;
}

int erreur_scard(LONG r) {
  switch (r) {
    case SCARD_S_SUCCESS: return 0;
    case SCARD_W_UNRESPONSIVE_CARD: return -13;
    case SCARD_W_UNPOWERED_CARD: return -5;
    case SCARD_W_REMOVED_CARD: return -25;
    case SCARD_E_TIMEOUT:
    case SCARD_E_NO_SMARTCARD: return -21;
    case SCARD_E_UNKNOWN_CARD: return -20;
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_UNKNOWN_READER: return -3;
    default: return -100;
  }
}

// ---- PC/SC

int pcsc_connecte() {
  Etat& e = etat();
  if (!e.contexte_ok) return -8;
  DWORD proto = 0;
  LONG r = SCardConnect(e.contexte, e.nom_lecteur.c_str(), SCARD_SHARE_EXCLUSIVE,
                        SCARD_PROTOCOL_T0, &e.carte, &proto);
  if (r == SCARD_E_PROTO_MISMATCH) {
    // A reader (the virtual one among them) that cannot negotiate T=0: T=1
    // carries the same short commands.
    r = SCardConnect(e.contexte, e.nom_lecteur.c_str(), SCARD_SHARE_EXCLUSIVE,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &e.carte, &proto);
    if (r == SCARD_S_SUCCESS && proto == SCARD_PROTOCOL_T1)
      TRACE_ligne("Lecteur", "protocole T=0 refuse par le lecteur, T=1 utilise");
  }
  if (r != SCARD_S_SUCCESS) return erreur_scard(r);
  e.carte_ok = true;
  e.protocole = proto;
  return 0;
}

// Card state and answer to reset.
int pcsc_etat(DWORD* etat_carte, std::string* atr) {
  Etat& e = etat();
  BYTE tampon[MAX_ATR_SIZE];
  DWORD lg_atr = sizeof tampon, lg_nom = 0, proto = 0;
  LONG r = SCardStatus(e.carte, nullptr, &lg_nom, etat_carte, &proto, tampon, &lg_atr);
  if (r != SCARD_S_SUCCESS) return erreur_scard(r);
  if (*etat_carte & SCARD_ABSENT) return -21;
  if (atr) atr->assign(reinterpret_cast<char*>(tampon), lg_atr);
  return 0;
}

void pcsc_deconnecte(DWORD disposition) {
  Etat& e = etat();
  if (e.carte_ok) SCardDisconnect(e.carte, disposition);
  e.carte_ok = false;
}

int pcsc_active(std::string& atr) {
  pcsc_deconnecte(SCARD_LEAVE_CARD);
  int r = -13;
  for (int essai = 0; essai < ESSAIS_ACTIVATION; ++essai) {
    r = pcsc_connecte();
    if (r != 0) continue;
    DWORD etat_carte = 0;
    r = pcsc_etat(&etat_carte, &atr);
    if (r != 0) continue;
    if (!atr.empty() && (static_cast<uint8_t>(atr[0]) == 0x3B || static_cast<uint8_t>(atr[0]) == 0x3F))
      return 0;
    pcsc_deconnecte(SCARD_EJECT_CARD);
    r = -13;
  }
  return r;
}

// One card command: the bytes before SW1 SW2 into donnees.
int pcsc_commande(const std::string& apdu, std::string& donnees) {
  Etat& e = etat();
  donnees.clear();
  if (!e.carte_ok) {
    const int r = pcsc_connecte();
    if (r != 0) return r;
  }
  DWORD etat_carte = 0;
  int r = pcsc_etat(&etat_carte, nullptr);
  if (r != 0) return r;
  if (!(etat_carte & SCARD_SPECIFIC) && !(etat_carte & SCARD_NEGOTIABLE)) {
    std::string atr;
    if (pcsc_active(atr) != 0) return -110;
  }
  BYTE reponse[258];
  DWORD lg = sizeof reponse;
  const SCARD_IO_REQUEST* pci = e.protocole == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  LONG t = SCardTransmit(e.carte, pci, reinterpret_cast<const BYTE*>(apdu.data()),
                         static_cast<DWORD>(apdu.size()), nullptr, reponse, &lg);
  if (t != SCARD_S_SUCCESS) {
    const int m = erreur_scard(t);
    return m == -100 ? -110 : m;
  }
  if (lg < 2) return -110;
  donnees.assign(reinterpret_cast<char*>(reponse), lg - 2);
  return statut_pcsc(reponse[lg - 2], reponse[lg - 1]);
}

// ---- serial

void pose_attente(const char* n) {
  const int v = std::atoi(n) * 25 / 10;
  etat().attente = v;
}
int attente_courante() { return etat().attente == 0 ? 300 : etat().attente; }

int lit_port(uint8_t* p, int n, int t) {
  return COM_lire_delai(etat().port, p, n, t);
}

// Sends one frame and reads its answer; a serial error, or 0.
int serie_echange_brut(uint8_t appareil, const std::string& commande, std::string& reponse) {
  Etat& e = etat();
  reponse.clear();
  if (commande.empty()) return SERIE_TRAME_VIDE;
  const bool ouvert = appareil == APPAREIL_LECTEUR ? e.lecteur_ouvert : e.clavier_ouvert;
  if (!ouvert || e.port < 0) return SERIE_NON_OUVERT;
  uint8_t jeter[256];
  while (COM_lire(e.port, jeter, sizeof jeter) > 0) {
  }
  std::string trame;
  trame += static_cast<char>(appareil);
  trame += static_cast<char>(commande.size() >> 8);
  trame += static_cast<char>(commande.size() & 0xFF);
  trame += commande;
  if (COM_ecrire(e.port, trame.data(), static_cast<int>(trame.size())) !=
      static_cast<int>(trame.size()))
    return 100;
  return lecteur_lit_trame(lit_port, appareil, attente_courante(), reponse);
}

int resultat_serie(int erreur) { return erreur == 0 ? 0 : erreur == SERIE_DELAI ? -2 : -100; }

int statut_serie_simple(uint8_t sw1, uint8_t sw2);

// A card or reader command on the serial reader: data before the status.
int serie_commande(uint8_t appareil, const std::string& commande, std::string& donnees) {
  std::string reponse;
  const int err = serie_echange_brut(appareil, commande, reponse);
  donnees.clear();
  if (err != 0) return resultat_serie(err);
  if (reponse.size() < 2) return -100;
  donnees = reponse.substr(0, reponse.size() - 2);
  const uint8_t sw1 = static_cast<uint8_t>(reponse[reponse.size() - 2]);
  const uint8_t sw2 = static_cast<uint8_t>(reponse[reponse.size() - 1]);
  if (sw1 == 0x90 && sw2 == 0xFF) {
    std::string d, rep;
    const int e2 = serie_echange_brut(APPAREIL_LECTEUR, std::string("\x00\x60\x10\x00\x00", 5), rep);
    if (e2 != 0 || rep.size() < 2) return -13;
    const uint8_t a = static_cast<uint8_t>(rep[rep.size() - 2]);
    const uint8_t b = static_cast<uint8_t>(rep[rep.size() - 1]);
    if (a == 0x60 && b == 0x84) return -13;
    if (a == 0x60 && b == 0x81) return -25;
    return -100;
  }
  if (sw1 == 0x60 && sw2 == 0xFE) {
    std::string atr, rep;
    const int e2 = serie_echange_brut(APPAREIL_LECTEUR, std::string("\x00\x60\x00\x00\x00", 5), rep);
    if (e2 == 0 && rep.size() >= 2 && static_cast<uint8_t>(rep[rep.size() - 2]) == 0x90 &&
        static_cast<uint8_t>(rep[rep.size() - 1]) == 0xFF) {
      serie_echange_brut(APPAREIL_LECTEUR, std::string("\x00\x90\x10\x00\x00", 5), rep);
      return -13;
    }
    return -5;
  }
  return statut_serie_simple(sw1, sw2);
}

int statut_serie_simple(uint8_t sw1, uint8_t sw2) {
  if (sw1 == 0x90 && sw2 != 0) return -100;
  if (sw1 == 0x60 && sw2 == 0x88) return -33;
  return statut_pcsc(sw1, sw2);
}

// ---- commands common to both readers

int commande(const std::string& apdu, std::string& donnees) {
  if (pcsc()) return pcsc_commande(apdu, donnees);
  return serie_commande(APPAREIL_LECTEUR, apdu, donnees);
}

std::string apdu(uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3, const std::string& donnees = {}) {
  std::string a;
  a += '\0';
  a += static_cast<char>(ins);
  a += static_cast<char>(p1);
  a += static_cast<char>(p2);
  // A command without P3 goes as 4 bytes on PC/SC.
  if (p3 != 0 || !pcsc()) a += static_cast<char>(p3);
  a += donnees;
  return a;
}

// A card command whose answer must be only a status.
int commande_statut(const std::string& a) {
  std::string d;
  const int r = commande(a, d);
  if (r == 0 && !d.empty()) return -100;
  return r;
}

// A card command whose answer must be exactly n bytes.
int commande_lg(const std::string& a, std::size_t n, std::string& d) {
  const int r = commande(a, d);
  if (r == 0 && d.size() != n) return -100;
  return r;
}

int get_response(std::size_t n, std::string& d) { return commande_lg(apdu(0xC0, 0, 0, static_cast<uint8_t>(n)), n, d); }

int serie_lecteur(const char* cmd5, std::string& d, const std::string& suite = {}) {
  return serie_commande(APPAREIL_LECTEUR, std::string(cmd5, 5) + suite, d);
}
int serie_clavier(const char* cmd5, const std::string& suite = {}) {
  std::string d;
  return serie_commande(APPAREIL_CLAVIER, std::string(cmd5, 5) + suite, d);
}

void montre_repos() {
  serie_clavier("\x00\x40\x10\x00\x00", etat().texte_repos);
}

// Secure code entry: the holder types the code on the pad; the reader puts
// it into the template and presents it, so it never reaches us.
int saisie_securisee() {
  int n = 0;
  for (;;) {
    if (serie_clavier("\x00\x50\x30\x00\x00") != 0) return -34;
    pose_attente("999");
    std::string d;
    const int r = serie_commande(APPAREIL_CLAVIER,
                                 std::string("\x00\x50\xB4\x2D\x2A", 5) + etat().texte_saisie, d);
    pose_attente("000");
    if (r != 0 || d.empty()) return -34;
    n = static_cast<uint8_t>(d[0]);
    if (n > 0) break;
  }
  if (n > 16) n = 16;
  uint8_t masque[8] = {}, modele[8];
  for (int i = 0; i < n; ++i) {
    const int demi = 15 - i;  // half-bytes from the right
    masque[demi / 2] |= (demi % 2) ? 0x0F : 0xF0;
  }
  for (int i = 0; i < 8; ++i) modele[i] = static_cast<uint8_t>(~masque[i]);
  std::string d;
  pose_attente("016");
  int r = serie_lecteur("\x00\x90\x20\x00\x00", d,
                        std::string("\x00\x20\x00\x00\x08", 5) +
                            std::string(reinterpret_cast<char*>(modele), 8) +
                            std::string(reinterpret_cast<char*>(masque), 8));
  if (r == 0) {
    std::string g;
    r = get_response(4, g);
    if (r == 0 && (g.empty() || static_cast<uint8_t>(g[0]) != 0x90)) r = -21;
  } else if (r == -18) {
    std::string g;
    get_response(4, g);
  }
  pose_attente("000");
  montre_repos();
  return r == -18 ? -30 : r;
}

std::string texte_affiche(const char* ligne1, const char* ligne2) {
  std::string t("\x10\x01", 2);
  t += ligne1;
  if (ligne2) {
    t += std::string("\x10\xC0", 2);
    t += ligne2;
  }
  return t;
}

}  // namespace

bool lecteur_bloc_code(const char* code, std::size_t lg, uint8_t bloc[8]) {
  if (lg > 8) return false;
  std::memset(bloc, 0xFF, 8);
  for (std::size_t i = 0; i < lg; ++i) {
    const char c = code[lg - 1 - i];
    if (c < '0' || c > '9') {
      et5::efface_secret(bloc, 8);
      return false;
    }
    const std::size_t demi = 15 - i;
    uint8_t& b = bloc[demi / 2];
    if (demi % 2)
      b = static_cast<uint8_t>((b & 0xF0) | (c - '0'));
    else
      b = static_cast<uint8_t>((b & 0x0F) | ((c - '0') << 4));
  }
  return true;
}

int lecteur_lit_trame(const std::function<int(uint8_t*, int, int)>& lit, uint8_t appareil,
                      int attente, std::string& donnees) {
  donnees.clear();
  uint8_t b[3];
  int n = lit(b, 1, attente);
  if (n < 0) return 100;
  if (n < 1) return SERIE_DELAI;
  if (b[0] != appareil) return SERIE_APPAREIL;
  for (int i = 1; i < 3; ++i) {
    n = lit(b + i, 1, DELAI_OCTET);
    if (n < 0) return 100;
    if (n < 1) return SERIE_DELAI;
  }
  const int lg = (b[1] << 8) | b[2];
  if (lg < 1 || lg > LONGUEUR_MAX_REPONSE) return SERIE_LONGUEUR;
  uint8_t tampon[LONGUEUR_MAX_REPONSE];
  for (int i = 0; i < lg; ++i) {
    n = lit(tampon + i, 1, DELAI_OCTET);
    if (n < 0) return 100;
    if (n < 1) return SERIE_DELAI;
  }
  donnees.assign(reinterpret_cast<char*>(tampon), static_cast<std::size_t>(lg));
  return 0;
}

int LECT_initialise(int type_lecteur) {
  Etat& e = etat();
  e.type = type_lecteur;
  e.carte_ok = false;
  e.contexte_ok = false;
  e.lecteur_ouvert = e.clavier_ouvert = false;
  e.port = -1;
  e.attente = 0;
  e.texte_repos = texte_affiche("E T E B A C 5", nullptr);
  e.texte_saisie = texte_affiche("Code Porteur", "     --------");
  return 0;
}

int LECT_raz() { return 0; }

int LECT_ouvre(const char* nom, int* pin_pad) {
  Etat& e = etat();
  *pin_pad = 0;
  const std::string n = nom ? nom : "";
  if (pcsc()) {
    if (e.contexte_ok && e.nom_lecteur == n) return 0;
    if (e.contexte_ok) {
      pcsc_deconnecte(SCARD_LEAVE_CARD);
      SCardReleaseContext(e.contexte);
      e.contexte_ok = false;
    }
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &e.contexte) !=
        SCARD_S_SUCCESS)
      return -8;
    e.contexte_ok = true;
    e.nom_lecteur = n;
    // A reader that is not plugged in is a reader not connected, not a
    // card failure later on.
    DWORD lg = 0;
    std::vector<char> noms;
    if (SCardListReaders(e.contexte, nullptr, nullptr, &lg) == SCARD_S_SUCCESS && lg > 0) {
      noms.resize(lg);
      if (SCardListReaders(e.contexte, nullptr, noms.data(), &lg) != SCARD_S_SUCCESS) noms.clear();
    }
    for (const char* p = noms.data(); !noms.empty() && *p; p += std::strlen(p) + 1)
      if (n == p) return 0;
    SCardReleaseContext(e.contexte);
    e.contexte_ok = false;
    return -3;
  }
  if (e.lecteur_ouvert) {
    *pin_pad = e.clavier_ouvert ? 1 : 0;
    return 0;
  }
  if (e.port < 0) {
    e.port = COM_ouvre(n.c_str(), "M");
    if (e.port < 0) return -8;
    if (COM_parametre(e.port, 9600, 8, "N", 1, 0) != 0) {
      COM_ferme(e.port);
      e.port = -1;
      return -8;
    }
  }
  e.lecteur_ouvert = true;
  std::string d;
  pose_attente("016");
  const int r = serie_lecteur("\x00\x60\x20\x00\x00", d);
  pose_attente("000");
  if (r != 0) {
    e.lecteur_ouvert = false;
    COM_ferme(e.port);
    e.port = -1;
    return r == -2 ? -2 : -100;
  }
  if (!d.empty() && (static_cast<uint8_t>(d[0]) >> 4) == 7) {
    e.clavier_ouvert = true;
    serie_clavier("\x00\x50\x21\x00\x00", "\x11\x12\x13\x14\x15");
    montre_repos();
  }
  *pin_pad = e.clavier_ouvert ? 1 : 0;
  return 0;
}

int LECT_active_carte(std::string& atr) {
  atr.clear();
  if (pcsc()) return pcsc_active(atr);
  pose_attente("016");
  const int r = serie_lecteur("\x00\x60\x00\x00\x00", atr);
  pose_attente("000");
  return r;
}

int LECT_desactive_carte() {
  if (pcsc()) {
    pcsc_deconnecte(SCARD_UNPOWER_CARD);
    return 0;
  }
  std::string d;
  return serie_lecteur("\x00\x90\x10\x00\x00", d);
}

int LECT_carte_retiree() {
  Etat& e = etat();
  if (pcsc()) {
    int r = pcsc_connecte();
    if (r != 0) return r == -21 ? 0 : r;
    DWORD etat_carte = 0;
    r = pcsc_etat(&etat_carte, nullptr);
    pcsc_deconnecte(SCARD_LEAVE_CARD);
    return r == 0 ? -12 : r == -21 ? 0 : r;
  }
  (void)e;
  std::string d;
  pose_attente("060");
  serie_lecteur("\x00\x90\x00\x00\x00", d);
  const int r = serie_lecteur("\x00\x60\x10\x00\x00", d);
  pose_attente("000");
  if (r == -21 || r == -25) return 0;
  if (r == 0 || r == -22) return -12;
  return r;
}

int LECT_ferme() {
  Etat& e = etat();
  if (pcsc()) {
    pcsc_deconnecte(SCARD_UNPOWER_CARD);
    if (e.contexte_ok) SCardReleaseContext(e.contexte);
    e.contexte_ok = false;
    e.nom_lecteur.clear();
    return 0;
  }
  e.lecteur_ouvert = e.clavier_ouvert = false;
  if (e.port >= 0) COM_ferme(e.port);
  e.port = -1;
  return 0;
}

int LECT_attend_carte() {
  if (pcsc()) return 0;
  std::string d;
  pose_attente("016");
  int r = serie_lecteur("\x00\x60\x10\x00\x00", d);
  if (r == -21 || r == -2) {
    pose_attente("000");
    return r;
  }
  r = serie_lecteur("\x00\x60\x30\x00\x00", d);
  pose_attente("000");
  return r == -25 || r == -26 ? 0 : r;
}

int LECT_selectionne(uint16_t fichier, std::size_t* taille) {
  *taille = 0;
  std::string id;
  id += static_cast<char>(fichier >> 8);
  id += static_cast<char>(fichier & 0xFF);
  pose_attente("016");
  int r = commande_statut(apdu(0xA4, 0, 0, 2, id));
  std::string d;
  const std::size_t n = pcsc() ? 16 : 18;
  if (r == 0) r = get_response(n, d);
  pose_attente("000");
  if (r != 0) return r;
  *taille = (static_cast<uint8_t>(d[14]) << 8) | static_cast<uint8_t>(d[15]);
  return 0;
}

int LECT_lit(uint16_t fichier, uint8_t* tampon, std::size_t* lg, std::size_t maximum,
             std::size_t morceau) {
  *lg = 0;
  std::size_t taille = 0;
  int r = LECT_selectionne(fichier, &taille);
  if (r != 0) return r;
  const std::size_t total = std::min(taille, maximum);
  if (morceau == 0 || morceau > 128) morceau = 128;
  std::size_t lu = 0;
  pose_attente("016");
  while (lu < total) {
    const std::size_t n = std::min(morceau, total - lu);
    std::string d;
    r = commande_lg(apdu(0xB0, 0xFF, 0xFF, static_cast<uint8_t>(n)), n, d);
    if (r != 0) break;
    std::memcpy(tampon + lu, d.data(), n);
    lu += n;
  }
  pose_attente("000");
  if (r != 0) return r;
  *lg = lu;
  return 0;
}

int LECT_verifie_code(const char* code, std::size_t lg) {
  Etat& e = etat();
  if (!pcsc()) {
    if (lg == 0 && !e.clavier_ouvert) return -29;
    if (lg == 0) return saisie_securisee();
  }
  if (lg > 8) return -15;
  uint8_t bloc[8];
  if (!lecteur_bloc_code(code, lg, bloc)) return -15;
  pose_attente("016");
  int r = commande_statut(apdu(0x20, 0, pcsc() ? 1 : 0, 8, std::string(reinterpret_cast<char*>(bloc), 8)));
  et5::efface_secret(bloc, sizeof bloc);
  std::string d;
  if (r == 0 || r == -18) {
    const int g = get_response(4, d);
    if (r == 0) r = g;
  }
  pose_attente("000");
  return r == -18 ? -30 : r;
}

int LECT_alea(uint8_t sortie[8]) {
  std::string d;
  pose_attente("016");
  const int r = commande_lg(apdu(0x84, 0, 0, 8), 8, d);
  pose_attente("000");
  if (r == 0) std::memcpy(sortie, d.data(), 8);
  return r;
}

int LECT_calcule(const uint8_t* donnees, std::size_t lg, uint8_t* sortie, std::size_t* lg_sortie) {
  *lg_sortie = 0;
  if (lg == 0 || lg > 255) return -15;
  pose_attente("040");
  int r = commande_statut(apdu(0xF6, 0, 0, static_cast<uint8_t>(lg),
                               std::string(reinterpret_cast<const char*>(donnees), lg)));
  std::string d;
  if (r == 0) r = get_response(lg, d);
  pose_attente("000");
  if (r != 0) return r;
  std::memcpy(sortie, d.data(), lg);
  *lg_sortie = lg;
  return 0;
}

int LECT_fin() {
  Etat& e = etat();
  if (pcsc()) return LECT_ferme();
  e.lecteur_ouvert = e.clavier_ouvert = false;
  if (e.port >= 0) COM_ferme(e.port);
  e.port = -1;
  return 0;
}

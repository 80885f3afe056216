// The front end's parameter file, its file requests and the command
// exchange over the serial port.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "fichier.h"
#include "frontal_interne.h"
#include "horodate.h"
#include "processus.h"
#include "serie.h"

namespace fs = std::filesystem;

namespace {

// Error codes sent back to the front end with "e".
enum : uint8_t {
  E_HANDLE = 0, E_NOM = 40, E_EXISTE = 42, E_FICHIER = 50, E_REFUS = 55, E_ECRITURE = 62
};

struct Poignee {
  int fd = -1;
  bool ouverte = false;  // handle 0: the console is open
  char codage = '0';
  bool donnees_envoi = false;  // the data file of the sending under way
  std::string nom;
};

std::array<Poignee, 64>& poignees() {
  static std::array<Poignee, 64> p;
  return p;
}

bool entier(const std::string& v, long min, long max, int& out) {
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long n = std::strtol(v.c_str(), nullptr, 10);
  if (n < min || n > max) return false;
  out = static_cast<int>(n);
  return true;
}

Trame reponse(char lettre, uint8_t poignee, std::string donnees = {}) {
  Trame t;
  t.lettre = lettre;
  t.poignee = poignee;
  t.donnees = std::move(donnees);
  return t;
}

Trame erreur(uint8_t poignee, uint8_t code) { return reponse('e', poignee, std::string(1, static_cast<char>(code))); }

// A name as the request carries it: trailing zero bytes dropped.
std::string nom_requete(const std::string& d) {
  std::string n = d;
  while (!n.empty() && n.back() == '\0') n.pop_back();
  return n;
}

std::string position(int64_t p) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>(p & 0xFF));
    p >>= 8;
  } while (p > 0 && s.size() < 4);
  return s;
}

}  // namespace

DonneesEnvoi& pesf_donnees_envoi() {
  static DonneesEnvoi d;
  return d;
}

const char* pesf_texte(int code) {
  static const std::map<int, const char*> TEXTES = {
      {1, "Pilote frontal, Erreur initialisation"}, {2, "Pilote frontal, Arret utilisateur"},
      {3, "Pilote frontal, Err nombre arguments"}, {4, "Pilote frontal, Err valeur argument"},
      {5, "Pilote frontal, Err valeur de champ"}, {11, "Pilote frontal, Err acces fichier"},
      {12, "Pilote frontal, Err ouverture fichier"}, {13, "Pilote frontal, Err posit fichier"},
      {14, "Pilote frontal, Err lecture fichier"}, {15, "Pilote frontal, Err ecriture fichier"},
      {16, "Pilote frontal, Err fermeture fichier"}, {17, "Pilote frontal, Err purge fichier"},
      {22, "Pilote frontal, Err ouverture port"}, {23, "Pilote frontal, Err init port"},
      {24, "Pilote frontal, Err lecture port"}, {25, "Pilote frontal, Err ecriture port"},
      {26, "Pilote frontal, Err fermeture port"}, {27, "Pilote frontal, Err purge port"}};
  auto it = TEXTES.find(code);
  return it != TEXTES.end() ? it->second : "Pilote frontal, Erreur inconnue";
}

int pesf_lit_parametres(const std::string& fichier, ReglagesFrontal& r) {
  r = ReglagesFrontal{};
  std::ifstream f(fichier, std::ios::binary);
  if (!f) return PESF_ERR_OUVERTURE;
  const std::string texte((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t i = 0;
  while ((i = texte.find('[', i)) != std::string::npos) {
    const size_t fin = texte.find(']', i + 1);
    if (fin == std::string::npos) break;
    const std::string item = texte.substr(i + 1, std::min<size_t>(fin - i - 1, 128));
    i = fin + 1;
    const size_t eg = item.find('=');
    if (eg == std::string::npos || eg == 0 || eg + 1 == item.size()) continue;
    const std::string cle = item.substr(0, eg), v = item.substr(eg + 1);
    bool ok = true;
    if (cle == "PORTSER") r.port = v;
    else if (cle == "VITESSE") ok = entier(v, 0, INT_MAX, r.vitesse);
    else if (cle == "NBBITS") ok = entier(v, 5, 8, r.bits);
    else if (cle == "PARITE") { ok = v == "E" || v == "N" || v == "O"; r.parite = v; }
    else if (cle == "NBSTOP") ok = entier(v, 1, 2, r.stop);
    else if (cle == "LGMAXINF") ok = entier(v, 0, 4096, r.lg_max);
    else if (cle == "SEPARAT") ok = entier(v, 0, 255, r.separateur);
    else if (cle == "SECURIT") { ok = v == "O" || v == "N"; r.securite = v == "O"; }
    else if (cle == "NBREPET") ok = entier(v, 0, 32767, r.repetitions);
    else if (cle == "TPRECEP") ok = entier(v, 0, 32767, r.delai_reception);
    else if (cle == "TPRECAR") ok = entier(v, 0, 32767, r.delai_caractere);
    else if (cle == "CARENVOI") { if (!entier(v, 0, 255, r.car_envoi)) r.car_envoi = 0; }
    else if (cle == "DISQUE") r.disque = v;
    else if (cle == "CONSOLE") r.console = v;
    else if (cle == "TESTDSR") { ok = v.size() == 1; r.test_dsr = (static_cast<unsigned char>(v[0]) & 1) != 0; }
    else if (cle == "ENVOICR") { ok = v.size() == 1; r.envoi_cr = (static_cast<unsigned char>(v[0]) & 1) != 0; }
    else if (cle == "COMMANDE") r.commande = v;
    if (!ok) return PESF_ERR_CHAMP;
  }
  return 0;
}

std::string pesf_chemin_confine(const std::string& disque, const std::string& nom) {
  // The front end writes Windows paths: its '\' is a separator here, and a
  // drive letter names another disk.
  std::string n = nom;
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.size() >= 2 && n[1] == ':') return {};
  std::string chemin;
  if (FIC_chemin_dans(disque.empty() ? "." : disque, n, true, chemin) != FIC_CHEMIN_ACCEPTE) return {};
  return chemin;
}

std::string pesf_nom_frontal(const std::string& disque, const std::string& chemin) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(disque.empty() ? "." : disque, ec), ec);
  const fs::path p = fs::weakly_canonical(fs::absolute(chemin, ec), ec);
  if (ec) return chemin;
  const fs::path rel = p.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return chemin;
  return rel.string();
}

ReceptionPlusieurs& pesf_reception() {
  static ReceptionPlusieurs r;
  return r;
}

std::string pesf_chemin_requete(const ReglagesFrontal& r, const std::string& nom) {
  const ReceptionPlusieurs& rp = pesf_reception();
  std::string n = nom;
  std::replace(n.begin(), n.end(), '\\', '/');
  if (rp.prefixe.empty() || std::find(rp.propres.begin(), rp.propres.end(), n) != rp.propres.end())
    return pesf_chemin_confine(r.disque, nom);
  if (!FIC_nom_simple(n)) return {};
  return rp.prefixe + n;
}

void pesf_ferme_tout() {
  for (Poignee& p : poignees()) {
    if (p.fd >= 0) FIC_ferme(p.fd);
    p = Poignee{};
  }
}

Trame pesf_sert(const ReglagesFrontal& r, const Trame& q) {
  const uint8_t h = q.poignee;
  const char minuscule = static_cast<char>(q.lettre - 'A' + 'a');
  if (q.lettre == 'F') return q;
  if (q.lettre == 'B') return reponse('b', h);
  if (q.lettre == '%') {
    const std::string ligne = nom_requete(q.donnees);
    if (ligne.empty()) return reponse('x', h, std::string(1, '\0'));
    // Only the command line the parameter file names may run.
    if (r.commande.empty() || ligne != r.commande) return erreur(h, E_REFUS);
    std::string message;
    int statut = 0;
    if (CMD_execute(ligne.c_str(), 1, "", 0, message, &statut) != 0 || statut != CMD_TERMINE)
      return erreur(h, E_REFUS);
    return reponse('x', h, std::string(1, '\0'));
  }
  if (h > 63) return erreur(h, q.lettre == 'A' ? E_REFUS : E_HANDLE);
  Poignee& p = poignees()[h];
  switch (q.lettre) {
    case 'O': {
      if (q.donnees.empty()) return erreur(h, h == 0 ? E_REFUS : E_NOM);
      const char codage = q.donnees[0] == '0' ? '0' : '1';
      if (h == 0) {
        p.ouverte = true;
        p.codage = codage;
        p.nom = r.console;
        return reponse('o', h, std::string(1, codage));
      }
      if (q.donnees.size() < 3) return erreur(h, E_NOM);
      const std::string chemin = pesf_chemin_requete(r, nom_requete(q.donnees.substr(2)));
      const char mode = q.donnees[1];
      if (chemin.empty() || std::string("ACELM").find(mode) == std::string::npos)
        return erreur(h, E_NOM);
      if (p.fd >= 0) FIC_ferme(p.fd);
      p = Poignee{};
      p.fd = FIC_ouvre(chemin.c_str(), mode);
      if (p.fd < 0) return erreur(h, E_NOM);
      p.codage = codage;
      p.nom = chemin;
      if (const std::string& donnees = pesf_donnees_envoi().chemin; !donnees.empty()) {
        std::error_code ec;
        p.donnees_envoi = fs::equivalent(chemin, donnees, ec) && !ec;
      }
      return reponse('o', h, std::string(1, codage));
    }
    case 'R': {
      if (h == 0 || p.fd < 0) return erreur(h, h == 0 ? E_REFUS : E_FICHIER);
      if (q.donnees.size() < 2) return erreur(h, E_FICHIER);
      const size_t n = (static_cast<unsigned char>(q.donnees[0]) & 0x7F) << 8 |
                       static_cast<unsigned char>(q.donnees[1]);
      // From here bytes of the file may leave.
      if (p.donnees_envoi) pesf_donnees_envoi().lues = true;
      std::string lu(n, '\0');
      size_t total = 0;
      while (total < n) {
        const int64_t k = FIC_lire(p.fd, lu.data() + total, n - total);
        if (k < 0) return erreur(h, E_FICHIER);
        if (k == 0) break;
        total += static_cast<size_t>(k);
      }
      lu.resize(total);
      return reponse('r', h, p.codage == '1' ? pesf_comprime(lu) : lu);
    }
    case 'W': {
      if (h == 0) {
        std::string ignore;
        if (p.codage == '1' && q.donnees.size() > 4 && !pesf_decomprime(q.donnees.substr(4), ignore))
          return erreur(h, E_REFUS);
        return reponse('w', h);
      }
      if (p.fd < 0) return erreur(h, E_ECRITURE);
      std::string d = q.donnees;
      if (p.codage == '1' && !pesf_decomprime(q.donnees, d)) return erreur(h, E_REFUS);
      if (FIC_ecrire(p.fd, d.data(), d.size()) != static_cast<int64_t>(d.size()))
        return erreur(h, E_ECRITURE);
      return reponse('w', h);
    }
    case 'S': {
      if (h == 0 || p.fd < 0 || q.donnees.size() < 2 || q.donnees.size() > 5)
        return erreur(h, h == 0 ? E_REFUS : E_FICHIER);
      int64_t decalage = 0;
      for (size_t i = 1; i < q.donnees.size(); ++i)
        decalage = decalage << 8 | static_cast<unsigned char>(q.donnees[i]);
      const int64_t pos = FIC_positionne(p.fd, q.donnees[0], decalage);
      if (pos < 0 || pos > 0xFFFFFFFFLL) return erreur(h, E_FICHIER);
      return reponse('s', h, position(pos));
    }
    case 'C': {
      if (h == 0) {
        if (!p.ouverte) return erreur(h, E_REFUS);
        p = Poignee{};
        return reponse('c', h);
      }
      if (p.fd < 0) return erreur(h, E_REFUS);
      const int rc = FIC_ferme(p.fd);
      p = Poignee{};
      return rc == 0 ? reponse('c', h) : erreur(h, E_FICHIER);
    }
    case 'D': {
      if (h == 0) return reponse('d', h);
      const std::string chemin = pesf_chemin_requete(r, nom_requete(q.donnees));
      if (chemin.empty() || FIC_supprime(chemin.c_str()) != 0) return erreur(h, E_NOM);
      return reponse('d', h);
    }
    case 'N': {
      if (h == 0) return erreur(h, E_REFUS);
      const std::string d = nom_requete(q.donnees);
      const size_t sep = d.find(static_cast<char>(r.separateur));
      if (sep == std::string::npos || sep == 0 || sep + 1 == d.size()) return erreur(h, E_REFUS);
      const std::string ancien = pesf_chemin_requete(r, d.substr(0, sep));
      const std::string nouveau = pesf_chemin_requete(r, d.substr(sep + 1));
      if (ancien.empty() || nouveau.empty() || FIC_deplace(ancien.c_str(), nouveau.c_str()) != 0)
        return erreur(h, E_REFUS);
      return reponse('n', h);
    }
    case 'A': {
      if (h == 0) return erreur(h, E_REFUS);
      const std::string chemin = pesf_chemin_requete(r, nom_requete(q.donnees));
      if (chemin.empty() || FIC_inexistant(chemin.c_str()) != 0) return erreur(h, E_EXISTE);
      return reponse('a', h);
    }
    default:
      return reponse(minuscule, h);
  }
}

namespace {

class Port {
 public:
  ~Port() {
    if (numero >= 0) COM_ferme(numero);
  }
  int numero = -1;
};

// Sends a frame and gets the front end's next good frame: 0 or a code.
int un_echange(int port, const ReglagesFrontal& r, const std::string& trame, Trame& recu) {
  const LecteurOctets lire = [port](char* t, int n, int d) { return COM_lire_delai(port, t, n, d); };
  std::string envoi = trame;
  for (int essai = 0; essai < r.repetitions; ++essai) {
    if (COM_ecrire(port, envoi.data(), static_cast<int>(envoi.size())) !=
        static_cast<int>(envoi.size()))
      return PESF_ERR_ECRITURE_PORT;
    switch (pesf_lit_trame(lire, r, recu)) {
      case TRAME_OK:
        return 0;
      case TRAME_LIGNE:
        return PESF_ERR_LECTURE_PORT;
      case TRAME_MAUVAISE:
        if (COM_purge(port) != 0) return PESF_ERR_PURGE_PORT;
        envoi.assign(1, PESF_NAK);
        break;
      default:
        envoi = trame;
    }
  }
  return PESF_ERR_LECTURE_PORT;
}

int dialogue(const ReglagesFrontal& r, const std::string& ligne_commande) {
  Port port;
  port.numero = COM_ouvre(r.port.c_str(), "M");
  if (port.numero < 0) return PESF_ERR_OUVERTURE_PORT;
  if (COM_parametre(port.numero, r.vitesse, r.bits, r.parite.c_str(), r.stop, 0) != 0)
    return PESF_ERR_INIT_PORT;
  if (r.test_dsr && COM_dsr(port.numero) != 1) return PESF_ERR_OUVERTURE_PORT;
  char c;
  if (COM_lire(port.numero, &c, 1) > 0) TPS_dort_ms(3000);
  if (COM_purge(port.numero) != 0) return PESF_ERR_PURGE_PORT;
  if (r.envoi_cr) {
    TPS_dort_ms(300);
    if (COM_ecrire(port.numero, "\r", 1) != 1) return PESF_ERR_ECRITURE_PORT;
    TPS_dort_ms(3000);
    if (COM_purge(port.numero) != 0) return PESF_ERR_PURGE_PORT;
  }
  std::string trame = pesf_trame('%', '?', ligne_commande, r.securite);
  while (true) {
    Trame recu;
    const int rc = un_echange(port.numero, r, trame, recu);
    if (rc != 0) return rc;
    if (recu.lettre == 'x') return 0;
    const Trame rep = pesf_sert(r, recu);
    trame = pesf_trame(rep.lettre, rep.poignee, rep.donnees, r.securite);
  }
}

}  // namespace

int pesf_echange(const std::string& fichier_parametres, const ReglagesFrontal* lus,
                 int code_lecture, const std::string& ligne_commande) {
  ReglagesFrontal r;
  if (lus != nullptr) r = *lus;
  else code_lecture = pesf_lit_parametres(fichier_parametres, r);
  if (code_lecture != 0) return code_lecture;
  const int rc = dialogue(r, ligne_commande);
  pesf_ferme_tout();
  return rc;
}

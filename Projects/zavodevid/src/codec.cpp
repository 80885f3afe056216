#include "codec.h"

#include <cstring>

#include "zqOutils.h"

namespace {

struct TypeFpdu {
  uint16_t code;
  const char* nom;
  int nb_pi;
};

constexpr TypeFpdu TYPES[] = {
    {PESIT_DTF, "DTF", 0},           {PESIT_DTFMA, "DTFMA", 0},       {PESIT_DTFDA, "DTFDA", 0},
    {PESIT_DTFFA, "DTFFA", 0},       {PESIT_CONNECT, "CONNECT", 9},   {PESIT_ACONNECT, nullptr, 5},
    {PESIT_RCONNECT, nullptr, 2},    {PESIT_RELEASE, "RELEASE", 2},   {PESIT_RELCONF, "RELCONF", 1},
    {PESIT_ABORT, "ABORT", 1},       {PESIT_READ, "READ", 1},         {PESIT_WRITE, "WRITE", 0},
    {PESIT_SYN, "SYN", 1},           {PESIT_DTF_END, "DTFEND", 1},    {PESIT_RESYN, "RESYN", 2},
    {PESIT_IDT, "IDT", 2},           {PESIT_TRANS_END, "TRANSEND", 2}, {PESIT_CREATE, "CREATE", 22},
    {PESIT_SELECT, "SELECT", 10},    {PESIT_DESELECT, "DESELECT", 2}, {PESIT_ORF, "ORF", 1},
    {PESIT_CRF, "CRF", 1},           {PESIT_MSG, "MSG", 11},          {PESIT_MSGDM, "MSGDM", 11},
    {PESIT_MSGMM, "MSGMM", 1},       {PESIT_MSGFM, "MSGFM", 1},       {PESIT_ACK_CREATE, nullptr, 4},
    {PESIT_ACK_SELECT, nullptr, 19}, {PESIT_ACK_DESELECT, nullptr, 2}, {PESIT_ACK_ORF, nullptr, 2},
    {PESIT_ACK_CRF, nullptr, 1},     {PESIT_ACK_READ, nullptr, 1},    {PESIT_ACK_WRITE, nullptr, 2},
    {PESIT_ACK_TRANS_END, nullptr, 3}, {PESIT_ACK_SYN, "ACKSYN", 1},  {PESIT_ACK_RESYN, "ACKRESYN", 1},
    {PESIT_ACK_IDT, "ACKIDT", 0},    {PESIT_ACK_MSG, nullptr, 4},
};

const TypeFpdu* type(uint16_t code) {
  for (const TypeFpdu& t : TYPES)
    if (t.code == code) return &t;
  return nullptr;
}

}  // namespace

const char* nom_fpdu(uint16_t code) {
  const TypeFpdu* t = type(code);
  return t && t->nom ? t->nom : "FPDU Inconnue";
}

int nb_pi_fpdu(uint16_t code) {
  const TypeFpdu* t = type(code);
  return t ? t->nb_pi : -1;
}

bool fpdu_donnees(uint16_t code) {
  return code == PESIT_DTF || code == PESIT_DTFDA || code == PESIT_DTFMA || code == PESIT_DTFFA;
}

int verifie_entete(const EntetePesit& e) {
  switch (e.code) {
    case PESIT_READ: case PESIT_WRITE: case PESIT_TRANS_END: case PESIT_SELECT:
    case PESIT_DESELECT: case PESIT_ORF: case PESIT_CRF:
      if (e.destination != ID_SERVEUR_PESIT) return 301;
      return e.source != 0 ? 1304 : 0;
    case PESIT_RELEASE:
      if (e.destination != ID_SERVEUR_PESIT) return 301;
      return e.source == 0 ? 1304 : 0;
    case PESIT_DTF: case PESIT_DTFDA: case PESIT_DTFMA: case PESIT_DTFFA: case PESIT_DTF_END:
      return e.destination != ID_SERVEUR_PESIT ? 301 : 0;
    case PESIT_ACK_SYN: case PESIT_SYN: case PESIT_CREATE: case PESIT_ABORT:
      return 0;
    case PESIT_RELCONF:
      return e.source == 0 ? 1304 : 0;
    default:
      if (e.destination != 0) return 301;
      return e.source == 0 ? 1304 : 0;
  }
}

bool controle_juste(const unsigned char* trame, std::size_t n, int mode) {
  if (mode == PESIT_CONTROLE_SOMME) return code_verifie_somme(trame, n) == 0;
  if (mode == PESIT_CONTROLE_CRC16) return code_verifie_crc16(trame, n) == 0;
  return true;
}

int parse_pi(const unsigned char* fpdu, std::size_t longueur, uint16_t code,
             std::vector<ParametrePI>& pis, std::string* pi91) {
  const int nb = nb_pi_fpdu(code);
  pis.assign(static_cast<std::size_t>(nb > 0 ? nb : 0) + 1, ParametrePI{});
  if (pi91) pi91->clear();
  if (nb <= 0) return 0;
  int erreur = 0;
  if (pesit_decode_pi(fpdu, longueur, pis.data(), pis.size() - 1, &erreur) != 0) return 1318;
  if (!pi91 || cherche(pis, 91) == nullptr) return 0;
  // A PI 91 may be longer than a record holds: its whole value is taken
  // from the wire (the decoder checked every length against the FPDU).
  std::size_t i = PESIT_TAILLE_ENTETE + (code == PESIT_ABORT ? 3 : 0);
  while (i + 1 < longueur) {
    const int n = fpdu[i];
    std::size_t lg = fpdu[i + 1];
    i += 2;
    if (lg == 255) {
      lg = static_cast<std::size_t>(fpdu[i] << 8 | fpdu[i + 1]);
      i += 2;
    }
    if (pesit_est_pgi(n)) continue;
    if (n == 91) {
      pi91->assign(reinterpret_cast<const char*>(fpdu + i), lg);
      break;
    }
    i += lg;
  }
  return 0;
}

const ParametrePI* cherche(const std::vector<ParametrePI>& pis, int numero) {
  return pesit_cherche_pi(pis.data(), pis.size(), numero);
}

uint32_t valeur_pi(const ParametrePI& p) { return code_lit_entier(p.valeur, p.longueur); }

std::string texte_pi(const ParametrePI& p) {
  return std::string(reinterpret_cast<const char*>(p.valeur), p.longueur);
}

std::string encode_reponse(const std::vector<ParametrePI>& pis, uint16_t code, uint8_t destination,
                           uint8_t source, int controle, bool record) {
  std::vector<ParametrePI> liste = pis;
  liste.push_back(ParametrePI{});
  std::string trame = pesit_encode(liste.data(), code, destination, source, controle);
  if (!record) return trame;
  std::string r(2, '\0');
  r[0] = static_cast<char>(trame.size() >> 8 & 0xFF);
  r[1] = static_cast<char>(trame.size() & 0xFF);
  return r + trame;
}

std::string valeur_diagnostic(int code) {
  unsigned char v[3];
  if (code > 1000) {
    v[0] = 3;
    code_ecrit_entier(v + 1, static_cast<uint32_t>(code - 1000), 2);
  } else {
    v[0] = static_cast<unsigned char>(code / 100);
    code_ecrit_entier(v + 1, static_cast<uint32_t>(code), 2);
  }
  return std::string(reinterpret_cast<char*>(v), 3);
}

namespace {
std::string sans_blancs(const std::string& s) {
  std::size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return s.substr(0, n);
}
}  // namespace

int lit_preconnexion(const std::string& message, Preconnexion& p) {
  p = Preconnexion{};
  if (message.size() != TAILLE_PRECONNEXION) return -1;
  p.protocole = sans_blancs(message.substr(0, 8));
  p.demandeur = sans_blancs(message.substr(8, 8));
  p.mot_de_passe = sans_blancs(message.substr(16, 8));
  return 0;
}

std::string reponse_preconnexion(bool accepte, bool record) {
  std::string t = accepte ? "ACK0" : "NACK1";
  STR_ascii_ebcdic(t.data(), static_cast<int>(t.size()));
  if (!record) return t;
  return std::string{'\0', static_cast<char>(t.size())} + t;
}

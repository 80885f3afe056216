#include "pesit.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

struct LimitePi {
  int numero;
  int longueur;
};

constexpr LimitePi LIMITES[] = {
    {1, 1},    {2, 3},    {3, 24},   {4, 24},   {5, 16},   {6, 1},    {7, 3},    {11, 8},
    {12, 14},  {13, 3},   {14, 1},   {15, 1},   {16, 1},   {17, 1},   {18, 3},   {19, 1},
    {20, 3},   {21, 2},   {22, 1},   {23, 1},   {25, 2},   {26, 2},   {27, 8},   {28, 4},
    {29, 254}, {31, 1},   {32, 2},   {33, 1},   {34, 2},   {36, 64},  {37, 80},  {38, 2},
    {39, 2},   {41, 1},   {42, 4},   {51, 12},  {52, 12},  {61, 24},  {62, 24},  {63, 16},
    {64, 12},  {71, 3},   {72, 136}, {73, 4},   {74, 128}, {75, 4},   {76, 128}, {77, 4},
    {78, 20},  {79, 128}, {80, 298}, {81, 128}, {82, 128}, {83, 298}, {84, 8},   {85, 128},
    {91, 999}, {99, 254}};

struct TexteDiagnostic {
  int code;
  const char* texte;
};

constexpr TexteDiagnostic DIAGNOSTICS[] = {
    {100, "Erreur de transmission"},
    {200, "Caracteristiques fichier insuffisantes"},
    {201, "Ressources systeme insuffisantes"},
    {202, "Ressources utilisateur insuffisantes"},
    {203, "Transfert non prioritaire"},
    {204, "Fichier existe deja"},
    {205, "Fichier inexistant"},
    {206, "Fichier trop grand"},
    {207, "Fichier occupe"},
    {208, "Fichier trop vieux"},
    {209, "Message de ce type non accepte"},
    {210, "Echec negociation contexte"},
    {211, "Ouverture fichier impossible"},
    {212, "Fermeture fichier impossible"},
    {213, "Erreur entree-sortie bloquante"},
    {214, "Echec negociation point de relance"},
    {215, "Erreur propre au systeme"},
    {216, "Arret premature volontaire"},
    {217, "Trop de points de sync. non acquittes"},
    {218, "Resynchronisation impossible"},
    {219, "Espace fichier epuise"},
    {220, "Article de longueur trop grande"},
    {221, "Echeance delai de fin de transmission"},
    {222, "Trop de donnees sans point de synchro"},
    {223, "Fin de transfert anormale"},
    {224, "Fichier trop grand"},
    {225, "Congestion application station"},
    {226, "Refus de transfert"},
    {228, "Type de fichier non supporte"},
    {229, "Type fichier incompatible avec sens"},
    {230, "Type syntaxe incompatible avec nature"},
    {231, "Numero de transfert non unique"},
    {232, "Codage incompatible avec type fichier"},
    {233, "Contexte de relance non disponible"},
    {234, "Taille maxi incoh. avec taille article"},
    {235, "Format art. incomp avec taille fichier"},
    {236, "Lg art. incompatible avec type fichier"},
    {237, "Identifiant client incorrect"},
    {238, "Client non autorise"},
    {239, "Client/Type fichier non autorise"},
    {240, "Client non autorise sur ce serveur"},
    {241, "Banque inconnue sur ce serveur"},
    {242, "Ancien mot de passe invalide"},
    {243, "Nouveau mot de passe invalide"},
    {245, "Longueur fichier incorrecte"},
    {246, "Aucun fichier de ce type pour client"},
    {247, "Aucun fichier de ce type sur serveur"},
    {248, "Type identification non supportee"},
    {249, "Reference nominative non supportee"},
    {250, "Fichier deja transfere"},
    {251, "Type de reference non offert"},
    {252, "Date de debut trop anterieure"},
    {253, "Date(s) incorrecte(s)"},
    {254, "Service fichier ferme"},
    {255, "Echec de negociation compression"},
    {256, "Numero point de sync errone"},
    {299, "Erreur autre"},
    {300, "Congestion systeme communication local"},
    {301, "Identification demande inconnu"},
    {302, "Demande non attache a un SSAP"},
    {303, "Congestion systeme comm. distant"},
    {304, "Identification demandeur non autorise"},
    {305, "Echec de negociation SELECT"},
    {306, "Echec de negociation RESYNC"},
    {307, "Echec de negociation SYNC"},
    {308, "Numero de version non supporte"},
    {309, "Trop de connexions en cours"},
    {310, "Incident reseau"},
    {311, "Erreur de protocole PeSIT distant"},
    {312, "Fermeture du service par utilisateur"},
    {313, "Connexion rompue (Time out)"},
    {314, "Connexion inutilisee rompue"},
    {315, "Echec de negociation"},
    {316, "Connexion rompue (Administrateur)"},
    {317, "Echeance de la temporisation"},
    {318, "PI obligatoire absent ou PI illicite"},
    {319, "Nombre octets ou articles incorrect"},
    {320, "Trop de resynchronisations"},
    {321, "Appeler le numero de secours"},
    {322, "Rappeler ulterieurement"},
    {323, "Incompatibilite CRC/mode de connexion"},
    {324, "Identificateur demandeur incorrect"},
    {325, "Ancien mot de passe invalide"},
    {326, "Nouveau mot de passe invalide"},
    {327, "Acces en reception ferme"},
    {328, "Acces en reception non assure"},
    {329, "Acces en emission ferme"},
    {330, "Acces en emission non assure"},
    {331, "Valeur excessive de temporisation"},
    {332, "Ecriture non negociee"},
    {333, "Lecture non negociee"},
    {334, "Refus de taxation au demande"},
    {335, "Numero d'appelant invalide"},
    {336, "Refus date et heure du serveur"},
    {399, "Erreur Autre"},
    {400, "Niveau authentification insuffisant"},
    {401, "Refus authentification avec demandeur"},
    {402, "Authent. Bankfront non supportee"},
    {403, "Algorithme authentification incorrect"},
    {404, "Incompatibilite elem. auth. avec PI71"},
    {405, "Echec authentification"},
    {410, "Scellement Bankfront non supporte"},
    {411, "Algorithme scellement non supporte"},
    {412, "Mode operatoire non supporte"},
    {413, "Service de scellement non offert"},
    {414, "Mode transfert elem. scell. non supp."},
    {415, "Protection exigee elements scellement"},
    {416, "Scellement exige"},
    {417, "Elements de scellement incorrects"},
    {418, "Incompatibilite elem. scell. avec PI73"},
    {419, "Sceau partiel incorrect"},
    {420, "Sceau incorrect"},
    {430, "Chiffrement Bankfront non supporte"},
    {431, "Algorithme chiffrement non supporte"},
    {432, "Mode operatoire non supporte"},
    {433, "Service de chiffrement non offert"},
    {434, "Mode transfert elem. chiff. non supp."},
    {435, "Protection exigee elements chiffrement"},
    {436, "Chiffrement exige"},
    {437, "Elements de chiffrement incorrects"},
    {438, "Incompatibilite elem. chiff. avec PI75"},
    {450, "Signature Bankfront non supporte"},
    {451, "Algorithme signature non supporte"},
    {452, "Mode operatoire non supporte"},
    {453, "Service de signature non offert"},
    {454, "Service de double signature non offert"},
    {455, "Signature exigee"},
    {456, "Double signature exigee"},
    {457, "Premiere signature incorrecte"},
    {458, "Premiere sig. incompatible avec PI77"},
    {459, "Deuxieme signature incorrecte"},
    {460, "Deuxieme sig. incompatible avec PI77"},
    {461, "Signature erronee"},
    {462, "Horodatage incorrect"},
    {470, "Accred. dem/ser incompatible avec PI71"},
    {471, "Type accred. demand/serveur incorrect"},
    {472, "Ident demandeur/serveur incorrect"},
    {473, "Demandeur non autorise"},
    {474, "Opposition sur demandeur"},
    {475, "Opposition sur dispositif demandeur"},
    {476, "Generat. accred. dem/ser non supportee"},
    {477, "Accred. demandeur/serveur incorrecte"},
    {478, "Mode test non supporte"},
    {479, "Mode reel non supporte"},
    {490, "Incompatibilite premiere accred. PI77"},
    {491, "Type de premiere accred incorrect"},
    {492, "Identificateur signataire 1 incorrect"},
    {493, "Premier signataire non autorise"},
    {494, "Opposition sur premier signataire"},
    {495, "Opposition sur dispositif signataire 1"},
    {496, "Generat. accred. sign. 1 non supportee"},
    {497, "Incompatibilite premiere accred (type)"},
    {498, "Premiere accreditation incorrecte"},
    {500, "Incompatibilite deuxieme accred. PI77"},
    {501, "Type de deuxieme accred incorrect"},
    {502, "Identificateur signataire 2 incorrect"},
    {503, "Deuxieme signataire non autorise"},
    {504, "Opposition sur deuxieme signataire"},
    {505, "Opposition sur dispositif signataire 2"},
    {506, "Generat. accred. sign. 2 non supportee"},
    {507, "Incompatibilite deuxieme accred (type)"},
    {508, "Deuxieme accreditation incorrecte"},
    {509, "Identificateur de sequestre necessaire"},
    {510, "Identificateur de sequestre incorrect"},
    {511, "Elem. de chiff. sequestre necessaires"},
    {512, "Elem. de chiff. sequestre incorrect"},
    {0, "Erreur non referencee"},
};

// Coded size of a PI: number, length (1 byte, or 255 and 2 bytes), value.
std::size_t taille_codee(std::size_t lg) { return lg + (lg >= 255 ? 4 : 2); }

void ecrit_longueur(std::string& out, std::size_t lg) {
  if (lg < 255) {
    out += static_cast<char>(lg);
  } else {
    out += static_cast<char>(0xFF);
    out += static_cast<char>(lg >> 8 & 0xFF);
    out += static_cast<char>(lg & 0xFF);
  }
}

std::string entete(std::size_t longueur, uint16_t code, uint8_t destination, uint8_t source) {
  std::string h(PESIT_TAILLE_ENTETE, '\0');
  h[0] = static_cast<char>(longueur >> 8 & 0xFF);
  h[1] = static_cast<char>(longueur & 0xFF);
  h[2] = static_cast<char>(code >> 8);
  h[3] = static_cast<char>(code & 0xFF);
  h[4] = static_cast<char>(destination);
  h[5] = static_cast<char>(source);
  return h;
}

std::string termine(std::string corps, uint16_t code, uint8_t destination, uint8_t source,
                    int controle) {
  std::string trame = entete(PESIT_TAILLE_ENTETE + corps.size(), code, destination, source) + corps;
  unsigned char c[2];
  const auto* octets = reinterpret_cast<const unsigned char*>(trame.data());
  if (controle == PESIT_CONTROLE_SOMME) {
    code_somme(octets, trame.size(), c);
    trame.append(reinterpret_cast<char*>(c), 2);
  } else if (controle == PESIT_CONTROLE_CRC16) {
    code_crc16(octets, trame.size(), c);
    trame.append(reinterpret_cast<char*>(c), 2);
  }
  return trame;
}

// Slicing by 8: TABLES_CRC[k][b] is the CRC of the byte b followed by k
// zero bytes, so 8 bytes fold in with 8 lookups.
using TablesCrc = std::array<std::array<uint16_t, 256>, 8>;

constexpr TablesCrc tables_crc() {
  TablesCrc t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i)
      t[k][i] = static_cast<uint16_t>(t[k - 1][i] << 8 ^ t[0][t[k - 1][i] >> 8]);
  return t;
}

constexpr TablesCrc TABLES_CRC = tables_crc();

}  // namespace

int pesit_longueur_max_pi(int numero) {
  for (const LimitePi& l : LIMITES)
    if (l.numero == numero) return l.longueur;
  return 0;
}

bool pesit_est_pgi(int numero) { return numero == 9 || numero == 30 || numero == 40 || numero == 50; }

void code_ecrit_entier(unsigned char* out, uint32_t valeur, int n) {
  if (n < 2) n = 1;
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(valeur & 0xFF);
    valeur >>= 8;
  }
}

uint32_t code_lit_entier(const unsigned char* in, int n) {
  if (n < 1 || n > 4) return 0;
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | in[i];
  return v;
}

ParametrePI pesit_pi(int numero, const void* valeur, std::size_t longueur, int groupe) {
  ParametrePI p;
  p.numero = static_cast<uint16_t>(numero);
  p.longueur = static_cast<uint16_t>(std::min(longueur, PESIT_TAILLE_VALEUR));
  if (p.longueur > 0) std::memcpy(p.valeur, valeur, p.longueur);
  p.groupe = static_cast<uint16_t>(groupe);
  return p;
}

ParametrePI pesit_pi_texte(int numero, const std::string& texte, int groupe) {
  return pesit_pi(numero, texte.data(), texte.size(), groupe);
}

ParametrePI pesit_pi_entier(int numero, uint32_t valeur, int octets, int groupe) {
  unsigned char v[4];
  int n = std::clamp(octets, 1, 4);
  code_ecrit_entier(v, valeur, n);
  return pesit_pi(numero, v, static_cast<std::size_t>(n), groupe);
}

std::string pesit_encode(const ParametrePI* liste, uint16_t code, uint8_t destination,
                         uint8_t source, int controle) {
  std::string corps;
  uint16_t groupe_prec = 0;
  for (const ParametrePI* p = liste; p != nullptr && p->numero != 0; ++p) {
    const std::size_t lg = std::min<std::size_t>(p->longueur, PESIT_TAILLE_VALEUR);
    if (p->groupe != 0 && p->groupe != groupe_prec) {
      std::size_t total = 0;
      for (const ParametrePI* q = p; q->numero != 0 && q->groupe == p->groupe; ++q)
        total += taille_codee(std::min<std::size_t>(q->longueur, PESIT_TAILLE_VALEUR));
      corps += static_cast<char>(p->groupe);
      ecrit_longueur(corps, total);
    }
    groupe_prec = p->groupe;
    corps += static_cast<char>(p->numero);
    ecrit_longueur(corps, lg);
    corps.append(reinterpret_cast<const char*>(p->valeur), lg);
  }
  // ABORT carries its diagnostic right after the header, without PI 2's
  // number and length.
  if (code == PESIT_ABORT && corps.size() >= 2) corps.erase(0, 2);
  return termine(std::move(corps), code, destination, source, controle);
}

std::string pesit_encode_donnees(const std::string& donnees, uint16_t code, uint8_t destination,
                                 uint8_t source, int controle) {
  return termine(donnees, code, destination, source, controle);
}

EntetePesit pesit_lit_entete(const unsigned char* fpdu) {
  EntetePesit e;
  e.longueur = static_cast<uint16_t>(fpdu[0] << 8 | fpdu[1]);
  e.code = static_cast<uint16_t>(fpdu[2] << 8 | fpdu[3]);
  e.destination = fpdu[4];
  e.source = fpdu[5];
  return e;
}

int pesit_decode_pi(const unsigned char* fpdu, std::size_t longueur, ParametrePI* liste,
                    std::size_t capacite, int* pi_en_erreur) {
  if (pi_en_erreur) *pi_en_erreur = 0;
  std::size_t n = 0;
  auto range = [&](int numero, const unsigned char* v, std::size_t lg) {
    if (n >= capacite) return;
    ParametrePI& p = liste[n++];
    p = ParametrePI{};
    p.numero = static_cast<uint16_t>(numero);
    // A long PI 91 keeps what the record holds; the others were checked.
    p.longueur = static_cast<uint16_t>(std::min(lg, PESIT_TAILLE_VALEUR));
    std::memcpy(p.valeur, v, p.longueur);
  };
  auto erreur = [&](int numero) {
    if (pi_en_erreur) *pi_en_erreur = numero;
    if (n < capacite) liste[n] = ParametrePI{};
    return 1;
  };
  if (longueur < PESIT_TAILLE_ENTETE) return erreur(0);
  std::size_t i = PESIT_TAILLE_ENTETE;
  const uint16_t code = static_cast<uint16_t>(fpdu[2] << 8 | fpdu[3]);
  if (code == PESIT_ABORT && longueur - i >= 3) {
    range(2, fpdu + i, 3);
    i += 3;
  }
  while (i < longueur && n < capacite) {
    int numero = fpdu[i++];
    if (i >= longueur) return erreur(numero);
    std::size_t lg = fpdu[i++];
    if (lg == 255) {
      if (longueur - i < 2) return erreur(numero);
      lg = static_cast<std::size_t>(fpdu[i] << 8 | fpdu[i + 1]);
      i += 2;
    }
    if (pesit_est_pgi(numero)) continue;  // the PIs inside read as ungrouped
    if (numero > PESIT_PI_MAX || lg > static_cast<std::size_t>(pesit_longueur_max_pi(numero)) ||
        lg > longueur - i)
      return erreur(numero);
    range(numero, fpdu + i, lg);
    i += lg;
  }
  if (n < capacite) liste[n] = ParametrePI{};
  return 0;
}

const ParametrePI* pesit_cherche_pi(const ParametrePI* liste, std::size_t capacite, int numero) {
  for (std::size_t i = 0; i < capacite && liste[i].numero != 0; ++i)
    if (liste[i].numero == numero) return &liste[i];
  return nullptr;
}

void code_somme(const unsigned char* octets, std::size_t n, unsigned char out[2]) {
  uint32_t s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s1 = (s1 + octets[i]) % 255;
    s2 = (s2 + s1) % 255;
  }
  out[0] = static_cast<unsigned char>((255 - (s1 + s2) % 255) % 255);
  out[1] = static_cast<unsigned char>(s2 % 255);
}

int code_verifie_somme(const unsigned char* octets, std::size_t n) {
  uint32_t s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s1 = (s1 + octets[i]) % 255;
    s2 = (s2 + s1) % 255;
  }
  return s1 == 0 && s2 == 0 ? 0 : 1;
}

uint16_t code_crc16(const unsigned char* octets, std::size_t n) {
  const TablesCrc& t = TABLES_CRC;
  uint16_t crc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const unsigned char* o = octets + i;
    crc = static_cast<uint16_t>(t[7][(crc >> 8 ^ o[0]) & 0xFF] ^ t[6][(crc ^ o[1]) & 0xFF] ^ t[5][o[2]] ^
                                t[4][o[3]] ^ t[3][o[4]] ^ t[2][o[5]] ^ t[1][o[6]] ^ t[0][o[7]]);
  }
  for (; i < n; ++i) crc = static_cast<uint16_t>(crc << 8 ^ t[0][(crc >> 8 ^ octets[i]) & 0xFF]);
  return crc;
}

void code_crc16(const unsigned char* octets, std::size_t n, unsigned char out[2]) {
  uint16_t crc = code_crc16(octets, n);
  out[0] = static_cast<unsigned char>(crc >> 8);
  out[1] = static_cast<unsigned char>(crc & 0xFF);
}

int code_verifie_crc16(const unsigned char* octets, std::size_t n) {
  return code_crc16(octets, n) == 0 ? 0 : 1;
}

const char* pesit_texte_diagnostic(int code) {
  for (const TexteDiagnostic& d : DIAGNOSTICS)
    if (d.code == code && code != 0) return d.texte;
  return "Erreur non referencee";
}

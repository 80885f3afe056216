// Record coding of the data types: "0" and "2" as they are, "1" each
// record compressed alone, "3" each record against the previous one.
#include <cstring>

#include "zqxmo_interne.h"

namespace {

bool chiffre(unsigned char c) { return c >= '0' && c <= '9'; }

// Type 1 codes.
constexpr unsigned char T1_BLANCS = 0xFD;
constexpr unsigned char T1_REPETE = '~';
constexpr size_t T1_CHIFFRES_MAX = 2 * 124;  // 0x80 + 125 would read as 0xFD

// Type 3 codes.
constexpr unsigned char T3_SEPARE = 208;     // between two equal stretch codes
constexpr unsigned char T3_ECHAPPE = 250;
constexpr unsigned char T3_ECHAPPE_250 = 251;
constexpr size_t T3_ETENDUE_MAX = 41;
constexpr size_t T3_BLANCS_MAX = 47;
constexpr size_t T3_REPETE_MAX = 31;

int code1(const std::string& a, std::string& out) {
  const size_t n = a.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(a[i]);
    if (c >= 0x80) return XMO_NON_ASCII;
    // A "~" of the data would read as a repeat: such a file cannot go as type 1.
    if (c == T1_REPETE) return XMO_NON_ASCII;
    if (c == ' ' && i + 1 < n && a[i + 1] == ' ') {
      size_t k = 0;
      while (i + k < n && a[i + k] == ' ' && k < 255) ++k;
      out += static_cast<char>(T1_BLANCS);
      out += static_cast<char>(k);
      i += k;
      continue;
    }
    if (chiffre(c) && n - i >= 4 && chiffre(static_cast<unsigned char>(a[i + 1]))) {
      size_t k = 0;
      while (i + k < n && chiffre(static_cast<unsigned char>(a[i + k])) && k < T1_CHIFFRES_MAX) ++k;
      out += static_cast<char>(0x80 + (k + 1) / 2);
      for (size_t j = 0; j < k; j += 2) {
        const int haut = a[i + j] - '0';
        const int bas = j + 1 < k ? a[i + j + 1] - '0' : 0xF;
        out += static_cast<char>(haut << 4 | bas);
      }
      i += k;
      continue;
    }
    // A run of plain bytes goes in one piece.
    size_t k = i + 1;
    while (k < n) {
      const unsigned char d = static_cast<unsigned char>(a[k]);
      if (d >= 0x80 || d == T1_REPETE || d == ' ' || chiffre(d)) break;
      ++k;
    }
    out.append(a, i, k - i);
    i = k;
  }
  return XMO_OK;
}

// Step 1 and 2 of type 3: the record against the previous one, with the
// escapes of copied bytes.
std::string differences(const std::string& a, const std::string& p) {
  std::string out;
  int dernier_code = -1;
  size_t i = 0;
  while (i < a.size()) {
    size_t k = 0;
    while (i + k < a.size() && i + k < p.size() && a[i + k] == p[i + k] && k < T3_ETENDUE_MAX) ++k;
    if (k >= 2) {
      const int code = T3_SEPARE + static_cast<int>(k);
      if (code == dernier_code) out += static_cast<char>(T3_SEPARE);
      out += static_cast<char>(code);
      dernier_code = code;
      i += k;
      continue;
    }
    dernier_code = -1;
    const unsigned char c = static_cast<unsigned char>(a[i++]);
    if (c < 10 || c >= 128) out += static_cast<char>(c == T3_ECHAPPE ? T3_ECHAPPE_250 : T3_ECHAPPE);
    out += static_cast<char>(c);
  }
  return out;
}

// Step 3 of type 3.
std::string compresse3(const std::string& s) {
  std::string out;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c == T3_ECHAPPE || c == T3_ECHAPPE_250) && i + 1 < n) {
      out.append(s, i, 2);
      i += 2;
      continue;
    }
    size_t k = 1;
    while (i + k < n && s[i + k] == s[i] && k < (c == ' ' ? T3_BLANCS_MAX : T3_REPETE_MAX)) ++k;
    if (c == ' ' && k >= 2) {
      out += static_cast<char>(128 + k);
      i += k;
      continue;
    }
    if (k >= 3) {
      out += static_cast<char>(176 + k);
      out += static_cast<char>(c);
      i += k;
      continue;
    }
    if (chiffre(c) && n - i >= 3 && chiffre(static_cast<unsigned char>(s[i + 1]))) {
      size_t fin = i;
      while (fin < n && chiffre(static_cast<unsigned char>(s[fin]))) ++fin;
      std::string demi;  // half-bytes after the first digit
      char precedent = s[i];
      bool apres_repetition = false;
      size_t j = i + 1;
      while (j < fin) {
        size_t r = 0;
        while (j + r < fin && s[j + r] == precedent && r < T3_REPETE_MAX) ++r;
        if (!apres_repetition && r >= 3) {
          demi += static_cast<char>(0xB + r / 16);
          demi += static_cast<char>(r % 16);
          j += r;
          apres_repetition = true;
          continue;
        }
        apres_repetition = false;
        precedent = s[j];
        demi += static_cast<char>(s[j++] - '0');
      }
      demi += '\x0F';
      if (demi.size() % 2 != 0) demi += '\x0F';
      out += static_cast<char>(s[i] - '0');
      for (size_t h = 0; h < demi.size(); h += 2) out += static_cast<char>(demi[h] << 4 | demi[h + 1]);
      i = fin;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

}  // namespace

const char* xmo_texte(int code) {
  switch (code) {
    case 0: return "Succes";
    case 1: return "Version incompatible";
    case 2: return "Utilisateur inconnu ou en cours";
    case 3: return "Mot de passe incorrect";
    case 4: return "Champ 8 different de E ou R";
    case 5: return "Champ 9 ou 10 incorrect";
    case 6: return "Pas de fichier";
    case 7: return "Fichier deja transmis";
    case 8: return "Numero de qualification inconnu";
    case 10: return "Fichier non Ascii";
    case 12: return "Echec de la negociation du fichier";
    case 14: return "Reprise emission impossible";
    case 15: return "Facteur de decompactage trop grand";
    case 80: return "Coupure liaison physique";
    case 82: return "Coupure liaison logique";
    case 83: return "Limite de tentatives atteinte";
    case 84: return "Erreur ouverture fichier";
    case 85: return "Erreur memoire";
    case 86: return "Erreur lecture fichier";
    case 87: return "Aucun bloc recu";
    case 88: return "Erreur ecriture fichier";
    default: return "Erreur Xmodem";
  }
}

int CodeurXmo::code(const std::string& article, std::string& sortie) {
  if (type_ == '1') return code1(article, sortie);
  if (type_ == '3') {
    if (premier_) {
      sortie += article;
      premier_ = false;
    } else {
      sortie += compresse3(differences(article, precedent_));
    }
    precedent_ = article;
    return XMO_OK;
  }
  sortie += article;
  return XMO_OK;
}

void DecodeurXmo::raz(char type, int longueur_article) {
  type_ = type;
  longueur_ = longueur_article > 0 ? static_cast<size_t>(longueur_article) : 1;
  attente_.clear();
  dernier_ = ' ';
  premier_ = true;
  precedent_.clear();
  courant_.clear();
}

int DecodeurXmo::decode(const std::string& octets, bool fin, std::string& sortie) {
  if (type_ != '1' && type_ != '3') {
    sortie += octets;
    return XMO_OK;
  }
  attente_ += octets;
  return type_ == '1' ? type1(sortie, fin) : type3(sortie, fin);
}

int DecodeurXmo::type1(std::string& sortie, bool fin) {
  const std::string& a = attente_;
  size_t i = 0;
  while (i < a.size()) {
    const unsigned char c = static_cast<unsigned char>(a[i]);
    if (c == T1_BLANCS || c == T1_REPETE) {
      if (i + 1 >= a.size()) break;
      const size_t k = static_cast<unsigned char>(a[i + 1]);
      sortie.append(k, c == T1_BLANCS ? ' ' : dernier_);
      if (c == T1_BLANCS && k > 0) dernier_ = ' ';
      i += 2;
    } else if (c > 0x80) {
      const size_t k = c - 0x80;
      if (a.size() - i - 1 < k) break;
      char chiffres[2 * 127];
      size_t m = 0;
      for (size_t j = 0; j < k; ++j) {
        const unsigned char b = static_cast<unsigned char>(a[i + 1 + j]);
        const int haut = b >> 4, bas = b & 0xF;
        if (haut > 9 || (bas > 9 && !(bas == 0xF && j + 1 == k))) return XMO_DONNEES;
        chiffres[m++] = static_cast<char>('0' + haut);
        if (bas <= 9) chiffres[m++] = static_cast<char>('0' + bas);
      }
      sortie.append(chiffres, m);
      dernier_ = chiffres[m - 1];
      i += 1 + k;
    } else if (c == 0x80) {
      return XMO_DONNEES;
    } else {
      size_t k = i + 1;
      while (k < a.size() && static_cast<unsigned char>(a[k]) < 0x80 && a[k] != T1_REPETE) ++k;
      sortie.append(a, i, k - i);
      dernier_ = a[k - 1];
      i = k;
    }
  }
  attente_.erase(0, i);
  return fin && !attente_.empty() ? XMO_DONNEES : XMO_OK;
}

// One byte of step 2 into the record: a stretch code copies the previous
// record's bytes at the same places.
int DecodeurXmo::ajoute3(unsigned char b, bool litteral, std::string& sortie) {
  if (!litteral && b >= T3_SEPARE && b < T3_ECHAPPE) {
    const size_t k = b - T3_SEPARE;
    if (courant_.size() + k > longueur_ || courant_.size() + k > precedent_.size())
      return XMO_DONNEES;
    courant_.append(precedent_, courant_.size(), k);
    sortie.append(precedent_, courant_.size() - k, k);
  } else {
    courant_ += static_cast<char>(b);
    sortie += static_cast<char>(b);
  }
  if (courant_.size() >= longueur_) {
    precedent_.swap(courant_);
    courant_.clear();
  }
  return XMO_OK;
}

int DecodeurXmo::type3(std::string& sortie, bool fin) {
  const std::string& a = attente_;
  size_t i = 0;
  int rc = XMO_OK;
  while (i < a.size() && rc == XMO_OK) {
    if (premier_) {
      const size_t k = std::min(a.size() - i, longueur_ - courant_.size());
      courant_.append(a, i, k);
      sortie.append(a, i, k);
      i += k;
      if (courant_.size() >= longueur_) {
        precedent_.swap(courant_);
        courant_.clear();
        premier_ = false;
      }
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(a[i]);
    if (c == T3_ECHAPPE || c == T3_ECHAPPE_250) {
      if (i + 1 >= a.size()) break;
      rc = ajoute3(static_cast<unsigned char>(a[i + 1]), true, sortie);
      i += 2;
    } else if (c >= 0x82 && c <= 0xAF) {
      for (size_t k = 0; k < c - 128u && rc == XMO_OK; ++k) rc = ajoute3(' ', true, sortie);
      ++i;
    } else if (c >= 0xB3 && c <= 0xCF) {
      if (i + 1 >= a.size()) break;
      const unsigned char b = static_cast<unsigned char>(a[i + 1]);
      for (size_t k = 0; k < c - 176u && rc == XMO_OK; ++k) rc = ajoute3(b, false, sortie);
      i += 2;
    } else if (c <= 9) {
      // A digit stream, decoded once it is whole (its half-byte 0xF seen).
      const size_t nb_demi = 2 * (a.size() - i - 1);
      auto demi_octet = [&a, i](size_t h) {
        const unsigned char b = static_cast<unsigned char>(a[i + 1 + h / 2]);
        return h % 2 == 0 ? b >> 4 : b & 0xF;
      };
      std::string chiffres(1, static_cast<char>('0' + c));
      size_t h = 0;
      bool termine = false;
      bool apres_repetition = false;
      while (h < nb_demi && !termine) {
        const int v = demi_octet(h);
        if (v <= 9) {
          chiffres += static_cast<char>('0' + v);
          apres_repetition = false;
          ++h;
        } else if ((v == 0xB || v == 0xC) && !apres_repetition) {
          if (h + 1 >= nb_demi) break;  // its count comes with the next block
          chiffres.append(static_cast<size_t>((v - 0xB) * 16 + demi_octet(h + 1)), chiffres.back());
          apres_repetition = true;
          h += 2;
        } else if (v == 0xF) {
          termine = true;
          ++h;
        } else {
          return XMO_DONNEES;
        }
      }
      if (!termine) break;  // the rest comes with the next block
      for (char d : chiffres) {
        if (rc != XMO_OK) break;
        rc = ajoute3(static_cast<unsigned char>(d), true, sortie);
      }
      i += 1 + (h + 1) / 2;
    } else if (c >= 10 && c < 0x80) {
      // Plain bytes, in one piece up to the end of the record.
      size_t k = i + 1;
      const size_t max = i + (longueur_ - courant_.size());
      while (k < a.size() && k < max && static_cast<unsigned char>(a[k]) >= 10 &&
             static_cast<unsigned char>(a[k]) < 0x80)
        ++k;
      courant_.append(a, i, k - i);
      sortie.append(a, i, k - i);
      if (courant_.size() >= longueur_) {
        precedent_.swap(courant_);
        courant_.clear();
      }
      i = k;
    } else {
      rc = ajoute3(c, false, sortie);
      ++i;
    }
  }
  attente_.erase(0, i);
  if (rc != XMO_OK) return rc;
  return fin && !attente_.empty() ? XMO_DONNEES : XMO_OK;
}

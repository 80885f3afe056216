// Answers of the bank: the text scan of the return codes, the positional
// walks of each order type, the extraction of order data and of the bank's
// public keys. An answer with a DTD is refused before it is parsed: a bank
// answer never makes the library read anything else; once the bank's keys
// are known, an answer is walked only after its X002 signature and what it
// covers have been checked (lit_reponse_banque).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ebx_fonctions.h"
#include "ebx_interne.h"
#include "xml.h"
#include "zqCryptoApi.h"

namespace ebx {

namespace {

// The bank's last answer, parsed once: an answer of megabytes is walked
// for its return codes and then for its order data. Forgotten before each
// request.
struct DerniereReponse {
  std::string fichier;
  int h = -1;
};
DerniereReponse& derniere() {
  static DerniereReponse d;
  return d;
}

class Reponse {
 public:
  ~Reponse() {
    if (h_ >= 0 && !partage_) XML_libere_dom(h_);
  }
  // 0 loaded, 1 does not parse (or carries a DTD), -1 other failure.
  int charge(const std::string& fichier) {
    DerniereReponse& d = derniere();
    if (d.h >= 0 && d.fichier == fichier) {
      h_ = d.h;
      partage_ = true;
      return XML_racine(h_) == 0 ? 0 : -1;
    }
    // Read in memory within the bound of answers (the order data of HPB
    // comes out of a zlib stream of any ratio).
    struct stat st {};
    if (stat(fichier.c_str(), &st) != 0 || st.st_size > taille_max_reponse()) {
      trace(T_ERREUR, "'%s' missing or larger than %lld bytes", fichier.c_str(), taille_max_reponse());
      return -1;
    }
    std::string texte;
    if (!lit_fichier(fichier, texte)) return -1;
    return charge_octets(texte, fichier);
  }
  // The same from the bytes of the file named.
  int charge_octets(const std::string& texte, const std::string& fichier) {
    if (declare_dtd(texte)) {
      trace(T_ERREUR, "answer '%s' refused: it declares a DTD or entities", fichier.c_str());
      return 1;
    }
    if (XML_dom_libre(h_) != 0) {
      h_ = -1;
      return -1;
    }
    const int rc = XML_charge_memoire(h_, texte.data(), texte.size());
    if (rc == 0 && fichier == fichier_reponse()) {
      oublie_reponse();
      DerniereReponse& d = derniere();
      d.fichier = fichier;
      d.h = h_;
      partage_ = true;
    }
    return rc;
  }
  static bool declare_dtd(const std::string& texte) {
    return texte.find("<!DOCTYPE") != std::string::npos || texte.find("<!ENTITY") != std::string::npos;
  }
  bool m(const char* moves) {
    for (const char* c = moves; *c; ++c) {
      int rc;
      switch (*c) {
        case 'C': rc = XML_premier_fils(h_); break;
        case 'L': rc = XML_dernier_fils(h_); break;
        case 'S': rc = XML_frere_suivant(h_); break;
        case 'B': rc = XML_frere_precedent(h_); break;
        case 'P': rc = XML_parent(h_); break;
        case 'R': rc = XML_racine(h_); break;
        default: rc = -1;
      }
      if (rc != 0) return false;
    }
    return true;
  }
  std::string valeur() {
    std::string v;
    XML_lit_valeur(h_, v);
    return v;
  }
  std::string nom() {
    std::string n;
    XML_lit_nom(h_, n);
    return n;
  }
  int h() const { return h_; }

 private:
  int h_ = -1;
  bool partage_ = false;
};

long nombre(const std::string& t) { return std::strtol(t.c_str(), nullptr, 10); }

std::string sans_crlf(std::string s, bool ctrl_z = false) {
  std::string r;
  for (char c : s)
    if (c != '\r' && c != '\n' && !(ctrl_z && c == 26)) r += c;
  return r;
}

// The text between a marker and the next "<", from a position.
bool apres(const std::string& t, const std::string& marque, std::size_t& pos, std::string& v, std::size_t cap) {
  const std::size_t p = t.find(marque, pos);
  if (p == std::string::npos) return false;
  std::size_t d = p + marque.size();
  const std::size_t f = t.find('<', d);
  if (f == std::string::npos) return false;
  v = sans_crlf(t.substr(d, f - d)).substr(0, cap);
  pos = f;
  return true;
}

int getErrorInfoFromFile(const std::string& fichier, std::string& banque, std::string& technique,
                         std::string& rapport) {
  trace(T_INFO, "getErrorInfoFromFile('%s')", fichier.c_str());
  banque.clear();
  technique.clear();
  rapport.clear();
  std::string t;
  if (!lit_fichier(fichier, t)) return -1;
  std::size_t pos = 0;
  if (!apres(t, "<ReturnCode>", pos, technique, 64) || !apres(t, "<ReportText>", pos, rapport, 256)) return -1;
  const std::size_t p = t.find("<ReturnCode", pos);
  if (p == std::string::npos) return -1;
  pos = t.find('>', p);
  if (pos == std::string::npos) return -1;
  return apres(t, ">", pos, banque, 64) ? 0 : -1;
}

int getErrorInfoFromHEVFile(const std::string& fichier, std::string& technique, std::string& rapport) {
  trace(T_INFO, "getErrorInfoFromHEVFile('%s')", fichier.c_str());
  technique.clear();
  rapport.clear();
  std::string t;
  if (!lit_fichier(fichier, t)) return -1;
  std::size_t pos = 0;
  if (!apres(t, ":ReturnCode>", pos, technique, 64)) return -1;
  apres(t, ":ReportText>", pos, rapport, 256);
  return 0;
}

// The header code of the mutable part from TransactionPhase: skips a
// SegmentNumber, steps back from a ReportText.
bool code_mutable(Reponse& r) {
  if (!r.m("CS")) return false;
  if (r.nom() == "SegmentNumber" && !r.m("S")) return false;
  if (r.nom() == "ReportText" && !r.m("B")) return false;
  return true;
}

}  // namespace

int lit_reponse_banque(const std::string& octets, const ControleReponse* controle, std::string& motif) {
  oublie_reponse();
  motif.clear();
  if (Reponse::declare_dtd(octets)) {
    motif = "the answer declares a DTD or entities";
    return 1;
  }
  if (controle) {
    if (octets.size() > static_cast<std::size_t>(INT_MAX)) {
      motif = "the answer is too long";
      return 1;
    }
    xmlDoc* doc = xmlReadMemory(octets.data(), static_cast<int>(octets.size()), "reponse.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc || XML_declare_entites(doc)) {
      if (doc) xmlFreeDoc(doc);
      motif = "the answer does not parse";
      return 1;
    }
    const int rc = verifie_reponse_x002(doc, etat().Certif_Bank_Auth, *controle, motif);
    xmlFreeDoc(doc);
    if (rc != 0) return 2;
  }
  // Kept for the analyses, which walk it by position.
  Reponse r;
  const int rc = r.charge_octets(octets, fichier_reponse());
  if (rc != 0 && motif.empty()) motif = "the answer does not parse";
  return rc == 0 ? 0 : 1;
}

void oublie_reponse() {
  DerniereReponse& d = derniere();
  if (d.h >= 0) XML_libere_dom(d.h);
  d.h = -1;
  d.fichier.clear();
}

void UpdateEBXError(const std::string& reponse) {
  std::string banque, technique, rapport;
  if (getErrorInfoFromFile(reponse, banque, technique, rapport) != 0) {
    banque.clear();
    getErrorInfoFromHEVFile(reponse, technique, rapport);
  }
  trace(T_INFO, "UpdateEBXError() brc='%s' trc='%s' trt='%s'", banque.c_str(), technique.c_str(), rapport.c_str());
  fixe_codes_ebics(banque.c_str(), technique.c_str(), rapport.c_str());
}

int analyse_reponse(const std::string& reponse, int type, std::string& texte) {
  Reponse r;
  if (r.charge(reponse) != 0) {
    texte = "3000";
    return -1;
  }
  switch (type) {
    case 0:
    case 1:
    case 6: {
      if (!r.m("RCCSC")) return -1;
      texte = r.valeur();
      if (nombre(texte) > 0) return 1;
      if (!r.m("PPSC")) return -1;
      // HPB: the code follows the order data; a refusal carries none.
      if (type == 6 && r.nom() != "ReturnCode" && !r.m("S")) return -1;
      texte = r.valeur();
      return nombre(texte) > 0 ? 1 : 0;
    }
    case 7: {
      if (!r.m("RCCS") || !code_mutable(r)) return -1;
      texte = r.valeur();
      if (nombre(texte) > 0) return 1;
      if (!r.m("RCSSC")) return -1;
      texte = r.valeur();
      return nombre(texte) > 0 ? 1 : 0;
    }
    case 9: {
      if (!r.m("RCCS") || !code_mutable(r)) return -1;
      texte = sans_crlf(r.valeur(), true);
      if (nombre(texte) > 0) return 1;
      if (!r.m("PB")) return -1;
      if (r.m("C")) {
        texte = sans_crlf(r.valeur(), true);
        return 0;
      }
      if (!r.m("PSSC")) return -1;
      texte = sans_crlf(r.valeur(), true);
      return nombre(texte) > 0 ? 1 : 0;
    }
    default:
      return -1;
  }
}

int analyse_version(const std::string& reponse, std::string& texte) {
  Reponse r;
  if (r.charge(reponse) != 0) {
    texte = "3000";
    return -1;
  }
  if (!r.m("RCC")) return -1;
  texte = r.valeur();
  if (nombre(texte) > 0) return 1;
  if (!r.m("PS")) return -1;
  texte = r.valeur();
  return 0;
}

int analyse_init_download(const std::string& reponse, int& segments, std::string& texte) {
  Reponse r;
  segments = 0;
  if (r.charge(reponse) != 0) {
    texte = "3000";
    return -1;
  }
  auto chemin_erreur = [&] {
    if (!r.m("SCS")) return -1;
    texte = r.valeur();
    if (nombre(texte) > 0) return 1;
    if (!r.m("PPSSC")) return -1;
    texte = r.valeur();
    return 1;
  };
  if (!r.m("RCC")) return -1;
  if (!r.m("C")) return chemin_erreur();
  const std::string transaction = r.valeur();
  if (!r.m("S")) {
    if (!r.m("RCC")) return -1;
    return chemin_erreur();
  }
  const long n = nombre(r.valeur());
  if (!r.m("PS") || !code_mutable(r)) return -1;
  const std::string code = r.valeur();
  if (nombre(code) < 1) {
    texte = transaction;
    segments = static_cast<int>(n);
    return 0;
  }
  texte = code;
  return 1;
}

int analyse_segment_download(const std::string& reponse, std::string& texte) {
  Reponse r;
  if (r.charge(reponse) != 0) {
    texte = "3000";
    return -1;
  }
  if (!r.m("RCCSCS")) return -1;
  for (int i = 0; i < 2 && r.nom() != "ReturnCode"; ++i)
    if (!r.m("S")) return -1;
  const std::string code = r.valeur();
  const long n = nombre(code);
  if (n < 1) return 0;
  texte = code;
  return static_cast<int>(n);
}

int analyse_quittance(const std::string& reponse, std::string& texte) {
  Reponse r;
  if (r.charge(reponse) != 0) {
    texte = "3000";
    return -1;
  }
  if (!r.m("RCCSCS")) return -1;
  texte = r.valeur();
  const long n = nombre(texte);
  if (n != 0 && n != 11000) return 1;
  if (!r.m("PPSSC")) return -1;
  const std::string code = r.valeur();
  if (nombre(code) < 1) return 0;
  texte = code;
  return 1;
}

int Extract_orderdata(const std::string& reponse, const std::string& sortie, std::string& err,
                      const std::string& fichier_donnees, const std::string& fichier_cle,
                      const std::string& certificat, const std::string& cle, int mode) {
  trace(T_INFO, "Extract_orderdata('%s','%s','%s','%s','%s','%s','%s',%d)", reponse.c_str(), sortie.c_str(),
        err.c_str(), fichier_donnees.c_str(), fichier_cle.c_str(), certificat.c_str(), cle.c_str(), mode);
  err.clear();
  Reponse r;
  const int rc = r.charge(reponse);
  if (rc != 0) {
    err = rc == 1 ? "Erreur XML Trt Fichier Incorrect" : "Erreur XML Trt Innaccessible";
    trace(T_ERREUR, "Extract_orderdata() failed, err='%s'", err.c_str());
    return -1;
  }
  auto navigation = [&] {
    if (err.empty()) err = "Erreur XML Extract Certificat";
    trace(T_ERREUR, "Extract_orderdata() failed, err='%s'", err.c_str());
    return -1;
  };
  if (!r.m("RLCC")) return navigation();
  std::string cle_transaction;
  if (mode == 0 || mode == 1) {
    if (!r.m("CS")) return navigation();
    cle_transaction = r.valeur();
    if (!r.m("PS")) return navigation();
  }
  const int longueur = XML_longueur_valeur(r.h());
  std::string donnees = r.valeur();
  if (longueur < 0) return navigation();
  if (mode == 0 || mode == 1) {
    if (!ecrit_fichier(fichier_cle, cle_transaction) || !ecrit_fichier(fichier_donnees, donnees)) return navigation();
  } else {
    // Appended: the segments received so far are not read again.
    std::FILE* f = ouvre_prive(fichier_donnees, "ab");
    const bool ok = f && std::fwrite(donnees.data(), 1, donnees.size(), f) == donnees.size();
    if (!f || std::fclose(f) != 0 || !ok) return navigation();
  }
  if (mode == 1 || mode == 3) {
    if (FIC_decrypt_trans_key(sortie, fichier_cle, fichier_donnees, certificat, cle, etat().Pass_Cle_Client_Encr) != 0) {
      trace(T_ERREUR, "Extract_orderdata() failed, err='%s'", err.c_str());
      return -1;
    }
  }
  return 0;
}

namespace {
// Bits of a big-endian unsigned number (zero bytes in front allowed).
int bits_entier(const std::string& octets) {
  std::size_t i = 0;
  while (i < octets.size() && octets[i] == 0) ++i;
  if (i == octets.size()) return 0;
  int bits = static_cast<int>(octets.size() - i) * 8;
  for (auto b = static_cast<unsigned char>(octets[i]); (b & 0x80) == 0; b = static_cast<unsigned char>(b << 1)) --bits;
  return bits;
}
}  // namespace

int extrait_cles_HPB(const std::string& donnees, const std::string& sortie_encr, const std::string& sortie_auth,
                     std::string& err) {
  Reponse r;
  auto echec = [&] {
    err = "Erreur XML Extract Certificat";
    return -1;
  };
  if (r.charge(donnees) != 0) return echec();
  std::string valeurs[4];
  for (int bloc = 0; bloc < 2; ++bloc) {
    if (!r.m(bloc == 0 ? "C" : "PPPS") || !r.m("C")) return echec();
    while (r.nom() != "PubKeyValue")
      if (!r.m("S")) return echec();
    if (!r.m("CC")) return echec();
    valeurs[bloc * 2] = nettoie(r.valeur()).substr(0, 3000);
    if (!r.m("S")) return echec();
    valeurs[bloc * 2 + 1] = nettoie(r.valeur()).substr(0, 3000);
  }
  std::string octets[4];
  for (int i = 0; i < 4; ++i)
    if (!debase64(valeurs[i], octets[i]) || octets[i].empty()) return echec();
  // Keys EBICS does not allow are refused before they replace anything:
  // every later order would fail with them.
  static const char* const NOMS[] = {"authentication", "encryption"};
  for (int bloc = 0; bloc < 2; ++bloc) {
    const int bits = bits_entier(octets[bloc * 2]), bits_e = bits_entier(octets[bloc * 2 + 1]);
    const auto e_bas = static_cast<unsigned char>(octets[bloc * 2 + 1].back());
    if (bits < BITS_CLE_MIN || bits > BITS_CLE_MAX || bits_e < 2 || bits_e > 32 || (e_bas & 1) == 0) {
      trace(T_ERREUR, "HPB: the bank's %s key (modulus of %d bits, exponent of %d bits) is refused: EBICS keys "
            "have %d to %d bits and an odd exponent", NOMS[bloc], bits, bits_e, BITS_CLE_MIN, BITS_CLE_MAX);
      ebxSetLastError(EBXE_BANK_KEY);
      return echec();
    }
  }
  // Both keys are written beside their files first: a failure leaves the
  // configured files as they were.
  const std::string auth_tmp = sortie_auth + ".new", encr_tmp = sortie_encr + ".new";
  if (Make_PEM_Key(octets[0].data(), static_cast<int>(octets[0].size()), octets[1].data(),
                   static_cast<int>(octets[1].size()), const_cast<char*>(auth_tmp.c_str())) != 1 ||
      Make_PEM_Key(octets[2].data(), static_cast<int>(octets[2].size()), octets[3].data(),
                   static_cast<int>(octets[3].size()), const_cast<char*>(encr_tmp.c_str())) != 1 ||
      access(auth_tmp.c_str(), F_OK) != 0 || access(encr_tmp.c_str(), F_OK) != 0 ||
      std::rename(auth_tmp.c_str(), sortie_auth.c_str()) != 0 || std::rename(encr_tmp.c_str(), sortie_encr.c_str()) != 0) {
    supprime(auth_tmp);
    supprime(encr_tmp);
    return echec();
  }
  return 0;
}

}  // namespace ebx

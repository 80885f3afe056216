// Error state and the message texts of the library. Texts are Windows-1252
// bytes, as the callers and the trace read them.
#include <cstdio>
#include <iterator>

#include "zqet5_interne.h"

namespace {

// The last line, code 0, answers for unknown codes and is found by position, so new lines go above
// it. The 3000 lines carry diagnostic 0 because pose_erreur keeps the one received from the
// server. From 5400 up, the codes here end in 90 or more, as endings up to 70 are looked up in
// CARTE. In "param\xE9tres" the escape stops at t; before a digit or a letter from a to f, the
// string would have to be split.
constexpr LigneCode CODES[] = {
    {201, 399, 0, 0, "Erreur de param\xE9tres"},
    {1001, 399, 0, 0, "Preconnect refusee"},
    {1101, 399, 0, 0, "Fichier donnees inaccessible"},
    {1102, 399, 0, 0, "Signature sans scellement"},
    {1104, 399, 0, 0, "Type de scellement non supporte"},
    {1105, 399, 0, 0, "Type de chiffrement non supporte"},
    {1202, 211, 0, 0, "Erreur ouverture fichier donnees"},
    {1203, 213, 0, 0, "Erreur repositionnement fichier"},
    {1204, 213, 0, 0, "Erreur lecture fichier"},
    {1205, 312, 0, 0, "Arret en lecture fichier"},
    {1206, 213, 0, 0, "Erreur lg article variable"},
    {1207, 213, 0, 0, "Erreur sur article variable"},
    {1208, 220, 0, 0, "Article trop grand (point de sync)"},
    {1303, 213, 0, 0, "Erreur repositionnement fichier"},
    {1304, 213, 0, 0, "Erreur ecriture fichier"},
    {1305, 312, 0, 0, "Arret en ecriture fichier"},
    {1307, 213, 0, 0, "Erreur decompression article"},
    {2580, 310, 0, 0, "Appel : coupure liaison physique"},
    {2582, 310, 0, 0, "Appel : coupure liaison logique"},
    {2583, 310, 0, 0, "Appel : Modem non pret"},
    {2555, 310, 0, 0, "Appel : Erreur ecriture"},
    {2588, 312, 0, 0, "Appel : Coupure liaison ettd"},
    {2599, 312, 0, 0, "Appel : Arret utilisateur"},
    {2591, 312, 0, 0, "Appel : Tempo ecoulee"},
    {2577, 399, 0, 0, "Appel : Erreur autre"},
    {2780, 310, 0, 0, "Emis : coupure liaison physique"},
    {2782, 310, 0, 0, "Emis : coupure liaison logique"},
    {2783, 310, 0, 0, "Emis : Modem non pret"},
    {2755, 310, 0, 0, "Emis : Erreur ecriture"},
    {2788, 312, 0, 0, "Emis : Coupure liaison ettd"},
    {2799, 312, 0, 0, "Emis : Arret utilisateur"},
    {2777, 399, 0, 0, "Emis : Erreur autre"},
    {2880, 310, 0, 0, "Recep : coupure liaison physique"},
    {2882, 310, 0, 0, "Recep : coupure liaison logique"},
    {2883, 310, 0, 0, "Recep : Modem non pret"},
    {2855, 310, 0, 0, "Recep : Erreur ecriture"},
    {2888, 312, 0, 0, "Recep : Coupure liaison ettd"},
    {2899, 312, 0, 0, "Recep : Arret utilisateur"},
    {2891, 317, 0, 0, "Recep : Tempo ecoulee"},
    {2877, 399, 0, 0, "Recep : Erreur autre"},
    {3001, 0, 0, 0, "Abort recu"},
    {3002, 0, 0, 0, "Idt recu"},
    {3003, 0, 0, 0, "Transfert refuse"},
    {3004, 0, 0, 0, "F-Connect refusee"},
    {3005, 0, 0, 0, "F-Deselect refusee"},
    {3006, 0, 0, 0, "F-Crf refusee"},
    {3007, 0, 0, 0, "F-Orf refusee"},
    {3008, 0, 0, 0, "F-Write refusee"},
    {3009, 0, 0, 0, "F-Read refusee"},
    {3010, 0, 0, 0, "F-Transend refusee"},
    {3011, 0, 0, 0, "F-DtfEnd refusee"},
    {4901, 311, 5, 0, "Lgr entete fpdu recue nok"},
    {4902, 311, 5, 0, "CRC fpdu recue nok"},
    {4903, 311, 5, 0, "Fpdu recue inconnue"},
    {4904, 311, 5, 0, "Fpdu recue inattendue"},
    {4905, 318, 2, 1, "Pi absent"},
    {4906, 318, 2, 2, "Pi incorrect"},
    {4907, 308, 0, 0, "Version Bankfront non supportee"},
    {4908, 399, 5, 0, "Erreur id serveur-demandeur"},
    {4909, 307, 0, 0, "Echec negociation pt sync"},
    {4910, 307, 0, 0, "Echec negociation fen sync"},
    {5001, 318, 2, 1, "Element auth. absent"},
    {5002, 318, 0, 0, "Element auth. present a tort"},
    {5003, 405, 0, 0, "Echec authentification"},
    {5011, 470, 0, 0, "Accred. auth. serveur absente"},
    {5012, 470, 0, 0, "Accred. auth. serveur presente a tort"},
    {5013, 490, 0, 0, "Accred. sig serveur absentes"},
    {5022, 318, 0, 0, "Accreditation presente a tort"},
    {5101, 418, 0, 0, "Ele. de scel. present a tort"},
    {5102, 438, 0, 0, "Ele. de chif. present a tort"},
    {5103, 318, 0, 0, "Id sequestre present a tort"},
    {5104, 318, 0, 0, "Ele. sequestre present a tort"},
    {5105, 418, 0, 0, "Ele. de scel. absent"},
    {5106, 438, 0, 0, "Ele. de chif. absent"},
    {5107, 509, 0, 0, "Id sequestre absent"},
    {5108, 511, 0, 0, "Ele. sequestre absent"},
    {5110, 510, 0, 0, "Id sequestre incorrect"},
    {5111, 512, 0, 0, "Ele. sequestre incorrect"},
    {5201, 319, 5, 0, "Erreur nbr octets"},
    {5202, 319, 5, 0, "Erreur nbr articles"},
    {5203, 318, 0, 0, "Acc. rec. sig. present a tort"},
    {5204, 318, 2, 1, "Acc. rec. sig. absent"},
    {5210, 214, 0, 0, "Echec Nego point de relance"},
    {5211, 218, 0, 0, "Echec resynchronisation"},
    {5212, 399, 0, 0, "Echec local de relance"},
    {5301, 318, 0, 0, "Sceau partiel present a tort"},
    {5302, 318, 2, 1, "Sceau partiel absent"},
    {5303, 318, 0, 0, "Signature presente a tort"},
    {5304, 318, 2, 1, "Signature absente"},
    {5311, 256, 0, 0, "Point de synchro errone"},
    {5312, 419, 0, 0, "Sceau partiel incorrect"},
    {5490, 490, 0, 0, "Lg accred. chiffrement serveur nok"},
    {5491, 491, 0, 0, "Type accred. chiffrement serveur nok"},
    {5590, 399, 0, 0, "Lg accred. chiffrement lue nok"},
    {6190, 399, 0, 0, "Lg accreditation lue nok"},
    {6290, 477, 0, 0, "Lg accreditation recue nok"},
    {6291, 471, 0, 0, "Type accreditation recue nok"},
    {6390, 405, 0, 0, "Lg elem. auth. nok"},
    {6490, 490, 0, 0, "Lg accreditation recue nok"},
    {6491, 491, 0, 0, "Type accreditation recue nok"},
    {6590, 399, 0, 0, "Lg alea chiffre lu nok"},
    {6690, 399, 0, 0, "Lg accred. sig. 1 lue nok"},
    {6790, 399, 0, 0, "Lg accred. sig. 2 lue nok"},
    {7090, 399, 0, 0, "Lg elem. sce. chif. nok"},
    {7190, 399, 0, 0, "Lg elem. chi. chif. nok"},
    {7290, 399, 0, 0, "Lg elem. chi. chif. nok"},
    {7390, 399, 0, 0, "Lg cle pub seq nok"},
    {7490, 399, 0, 0, "Lg elem. seq. chif. nok"},
    {7590, 417, 0, 0, "Lg elem. sce. chif. nok"},
    {7591, 417, 0, 0, "Lg elem. sce. dechif. nok"},
    {7690, 437, 0, 0, "Lg elem. chi. chif. nok"},
    {7691, 437, 0, 0, "Lg elem. chi. dechif. nok"},
    {7790, 437, 0, 0, "Lg elem. chi. chif. nok"},
    {7791, 437, 0, 0, "Lg elem. chi. dechif. nok"},
    {7890, 399, 0, 0, "Lg sig. acc.recep. cbc nok"},
    {7990, 399, 0, 0, "Lg sig. acc.recep. mdc nok"},
    {8090, 399, 0, 0, "Lg sig. acc.recep. sha nok"},
    {8190, 461, 0, 0, "Lg acc recep sig chif cbc nok"},
    {8191, 461, 0, 0, "Lg acc recep sig dechif cbc nok"},
    {8192, 461, 0, 0, "Acc recep sig fid cbc nok"},
    {8193, 461, 0, 0, "Acc recep sig don cbc nok"},
    {8290, 461, 0, 0, "Lg acc recep sig chif mdc nok"},
    {8291, 461, 0, 0, "Lg acc recep sig dechif mdc nok"},
    {8292, 461, 0, 0, "Acc recep sig fid mdc nok"},
    {8293, 461, 0, 0, "Acc recep sig don mdc nok"},
    {8390, 461, 0, 0, "Lg acc recep sig chif sha nok"},
    {8391, 461, 0, 0, "Lg acc recep sig dechif sha nok"},
    {8392, 461, 0, 0, "Acc recep sig fid sha nok"},
    {8393, 461, 0, 0, "Acc recep sig don sha nok"},
    {8490, 399, 0, 0, "Lg signature cbc nok"},
    {8590, 399, 0, 0, "Lg signature mdc nok"},
    {8690, 399, 0, 0, "Lg signature sha nok"},
    {8790, 458, 0, 0, "Lg signature chif cbc nok"},
    {8791, 458, 0, 0, "Lg signature dechif cbc nok"},
    {8792, 458, 0, 0, "Lg signature fid cbc nok"},
    {8793, 458, 0, 0, "Lg signature don cbc nok"},
    {8890, 458, 0, 0, "Lg signature chif mdc nok"},
    {8891, 458, 0, 0, "Lg signature dechif mdc nok"},
    {8892, 458, 0, 0, "Lg signature fid mdc nok"},
    {8893, 458, 0, 0, "Lg signature don mdc nok"},
    {8990, 458, 0, 0, "Lg signature chif sha nok"},
    {8991, 458, 0, 0, "Lg signature dechif sha nok"},
    {8992, 458, 0, 0, "Lg signature fid sha nok"},
    {8993, 458, 0, 0, "Lg signature don sha nok"},
    {9190, 399, 0, 0, "Version de carte non supportee"},
    {9390, 399, 0, 0, "Lg sceau CBC FID nok"},
    {9490, 399, 0, 0, "Lg sceau CBC nok"},
    {9590, 399, 0, 0, "Lg sceau fichier total nok"},
    {0, 399, 0, 0, "Erreur non referencee"},
};

// One family of card errors: centaine is the code rounded down to its hundred, and diagnostic
// applies to the whole family, whatever the last two digits.
struct LigneCarte {
  int32_t centaine;
  uint16_t diagnostic;
  const char* texte;
};

// Card-layer codes, by their hundred; the last two digits are the reader's.
constexpr LigneCarte CARTE[] = {
    {5400, 490, "Erreur verif accred chiffrement serveur"},
    {5500, 399, "Erreur lecture accred. chiffrement"},
    {6000, 399, "Erreur lecture alea 1"},
    {6100, 399, "Erreur lecture accred auth"},
    {6200, 477, "Erreur accreditation authent. serveur"},
    {6300, 405, "Erreur verif ele aut"},
    {6400, 490, "Erreur verif accred 1"},
    {6500, 399, "Erreur lecture alea auth chiffree"},
    {6600, 399, "Erreur lecture accred sig 1"},
    {6700, 399, "Erreur lecture accred sig 2"},
    {6800, 399, "Erreur lecture cle K2"},
    {6900, 399, "Erreur Lecture Alea pour K2"},
    {7000, 399, "Erreur Chiffrement RSA pour K2"},
    {7100, 399, "Erreur chifrement RSA pour K1"},
    {7200, 399, "Erreur chifrement RSA pour K11/12"},
    {7300, 399, "Erreur Lecture cle pub seq"},
    {7400, 399, "Erreur chiffrement ele seq"},
    {7500, 417, "Erreur Elem sce recu"},
    {7600, 437, "Erreur Elem chi recu"},
    {7700, 437, "Erreur Elem chi tri recu"},
    {7800, 399, "Erreur signature accuse recep cbc"},
    {7900, 399, "Erreur signature accuse recep mdc"},
    {8000, 399, "Erreur signature accuse recep sha"},
    {8100, 461, "Erreur acc recep sig cbc recu"},
    {8200, 461, "Erreur acc recep sig mdc recu"},
    {8300, 461, "Erreur acc recep sig sha recu"},
    {8400, 399, "Erreur signature cbc"},
    {8500, 399, "Erreur signature mdc"},
    {8600, 399, "Erreur signature sha"},
    {8700, 458, "Erreur signature cbc recu"},
    {8800, 458, "Erreur signature mdc recu"},
    {8900, 458, "Erreur signature sha recu"},
    {9000, 399, "Erreur raz lecteur"},
    {9100, 399, "Erreur introduction carte"},
    {9200, 399, "Erreur verification code PIN"},
    {9300, 399, "Lg sceau CBC FID nok"},
    {9400, 399, "Lg sceau CBC nok"},
    {9500, 399, "Erreur scel. fichier total"},
    {0, 399, "Erreur non referencee"},
};

// One reader error. Its code arrives as the last two digits of a card-layer code, so it has to
// stay below 100.
struct LigneLecteur {
  int code;
  const char* texte;
};

// The highest code, 70, matches the limit tested in pose_erreur. A reader code above it would not
// be looked up here unless that test moved too. The code 0 line must stay last, as texte_lecteur
// falls back on it by position.
constexpr LigneLecteur LECTEUR[] = {
    {1, "Carte arrachee"},
    {2, "Non pret"},
    {3, "Carte non retiree"},
    {4, "Code porteur errone"},
    {5, "Lecteur non connecte"},
    {6, "Module bloque"},
    {7, "Mauvaise carte"},
    {8, "Erreur lecteur"},
    {9, "Carte muette"},
    {10, "Carte hors tension"},
    {11, "Probleme allocation memoire"},
    {12, "Liaison lecteur mal initialisee"},
    {13, "Erreur execution d'un ordre"},
    {14, "Longueur d'alea incorrecte"},
    {15, "Rang d'accreditation incorrect"},
    {16, "Longueur de cle incorrecte"},
    {17, "Code porteur present a tort"},
    {18, "Code porteur absent"},
    {19, "Longueur donnees incorrecte"},
    {20, "Accreditation incorrecte"},
    {21, "Mode algorithme incorrect"},
    {22, "Type algorithme inconnu"},
    {23, "Type adresse inconnu"},
    {24, "Fichier inexistant"},
    {25, "Accreditation inexistante"},
    {26, "Cle secrete inexistante"},
    {27, "Cle gestionnaire inexistante"},
    {28, "Zone libre incorrecte"},
    {29, "Erreur de parite d'un cle DES"},
    {30, "Redondance incorrecte"},
    {40, "Authentification incorrecte"},
    {50, "Signature incorrecte"},
    {60, "Contexte de hashing incoherent"},
    {70, "DLL lecteur non trouvee"},
    {0, "Erreur non referencee"},
};

// Longest text, in bytes, that pose_erreur puts in complement_texte. Texts received from the
// server are not cut to it.
constexpr std::size_t TAILLE_COMPLEMENT = 255;

// Expects a code already rounded to its hundred: 5412 has to come in as 5400. A hundred without a
// line, such as 5600, gets the last one, with diagnostic 399.
const LigneCarte& ligne_carte(int32_t centaine) {
  for (const LigneCarte& l : CARTE)
    if (l.centaine == centaine) return l;
  return CARTE[std::size(CARTE) - 1];
}

// Code 0, which a card code ending in 00 produces, gets the same text as an unknown code.
const char* texte_lecteur(int code) {
  for (const LigneLecteur& l : LECTEUR)
    if (l.code == code && code != 0) return l.texte;
  return LECTEUR[std::size(LECTEUR) - 1].texte;
}

// Changes only the letters a to z, without consulting the locale. Windows-1252 accented bytes such
// as \xE9 pass through unchanged, and the length stays the same.
std::string majuscules(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Builds the tail shared by the three kinds of message: the diagnostic's text, then its number in
// parentheses, as in " (405)".
std::string partie_diagnostic(int diagnostic) {
  char n[16];
  std::snprintf(n, sizeof n, "%d", diagnostic);
  return std::string(" - ") + pesit_texte_diagnostic(diagnostic) + " (" + n + ")";
}

// Works from the fields of e alone, so complement, and pi with pi_erreur or complement_texte, must
// be set before the call. For any other kind of complement the message stays as it is.
void ajoute_complement(ErreurZqet5& e) {
  char t[64];
  if (e.complement == COMPLEMENT_PI) {
    // Also serves for reasons outside the three cases below, which can come from the server's own
    // bytes. Each format must keep exactly one %d, the only argument given to snprintf.
    const char* format = "PI %d incorrect";
    switch (e.pi_erreur) {
      case PI_ABSENT: format = "PI %d absent"; break;
      case PI_NON_SUPPORTE: format = "valeur PI %d non supportee"; break;
      case PI_HORS_BORNE: format = "valeur PI %d hors borne"; break;
      default: break;
    }
    std::snprintf(t, sizeof t, format, e.pi);
    e.message += std::string(" - ") + t;
  } else if (e.complement == COMPLEMENT_TEXTE) {
    e.message += " - " + e.complement_texte;
  }
}

}  // namespace

// The reference points into a constant table, so it stays valid for the whole run. An unknown
// code, or 0, gets the last line, so callers have no failure to handle.
const LigneCode& zqet5_ligne_code(int32_t code) {
  for (const LigneCode& l : CODES)
    if (l.code == code && code != 0) return l;
  return CODES[std::size(CODES) - 1];
}

// Three paths, chosen by code: refusals from 3000 to 3999, card errors, and the rest. Each one
// settles diagnostic and complement before writing message, because the helpers read them back.
// The new message replaces the previous one.
void pose_erreur(int32_t code, int pi, const std::string& complement) {
  ErreurZqet5& e = zqet5().erreur;
  e.dernier = code;
  e.resultat = code;
  // Integer division drops the last two digits: 6304 gives 6300.
  const int32_t centaine = code / 100 * 100;
  // Needs pose_diagnostic_recu to have run first, with no efface_erreur in between, as that would
  // reset the diagnostic and complement used here.
  if (code >= 3000 && code <= 3999) {
    // A refusal from the server: its own diagnostic and PI 29 stay.
    e.message = zqet5_ligne_code(code).texte + complement;
    e.message += partie_diagnostic(e.diagnostic);
    ajoute_complement(e);
  } else if (centaine >= 5400 && code % 100 <= 70) {
    const LigneCarte& l = ligne_carte(centaine);
    e.diagnostic = l.diagnostic;
    // Drops any complement left by an earlier error, which would otherwise be taken as part of
    // this one.
    e.complement = COMPLEMENT_AUCUN;
    char n[16];
    std::snprintf(n, sizeof n, "%d", code % 100);
    e.message = l.texte + complement + partie_diagnostic(e.diagnostic) + " - " +
                texte_lecteur(code % 100) + " (" + n + ")";
  } else {
    const LigneCode& l = zqet5_ligne_code(code);
    e.diagnostic = l.diagnostic;
    e.message = l.texte + complement;
    e.complement = l.complement;
    // The pi argument is used only for these lines. Elsewhere e.pi keeps its old value, and
    // complement tells that it doesn't apply.
    if (l.complement == COMPLEMENT_PI) {
      e.pi = pi;
      e.pi_erreur = l.pi_erreur;
    } else if (l.complement == COMPLEMENT_TEXTE) {
      // Taken before the diagnostic is appended, so the complement holds only the text and the
      // caller's addition, in capitals. ajoute_complement then repeats it at the end of the
      // message.
      e.complement_texte = majuscules(e.message).substr(0, TAILLE_COMPLEMENT);
    }
    e.message += partie_diagnostic(e.diagnostic);
    ajoute_complement(e);
  }
}

// Adds the FPDU code to the text in hexadecimal: 0x1A gives " : 1A". The PI is passed as 0, since
// this error concerns the unit and not one parameter.
void pose_erreur_fpdu(int32_t code, uint16_t fpdu) {
  char t[16];
  std::snprintf(t, sizeof t, " : %X", fpdu);
  pose_erreur(code, 0, t);
}

// Clears the codes and the complement type but leaves message, pi, pi_erreur and complement_texte.
// The last message can therefore still be read, while complement marks the other fields as not
// applicable.
void efface_erreur() {
  ErreurZqet5& e = zqet5().erreur;
  e.dernier = 0;
  e.diagnostic = 0;
  e.complement = COMPLEMENT_AUCUN;
  e.resultat = 0;
}

// Unlike efface_erreur, puts every field back to its initial value, the message included.
void raz_erreur() { zqet5().erreur = ErreurZqet5{}; }

// Stores the server's diagnostic and its explanation without touching message, dernier or
// resultat; a later pose_erreur with a 3000 code builds the message from them. pi29 may be null,
// which leaves the diagnostic without a complement.
void pose_diagnostic_recu(const ParametrePI& pi2, const ParametrePI* pi29) {
  ErreurZqet5& e = zqet5().erreur;
  // Reads the second and third bytes of the value, so pi2 must hold at least three.
  e.diagnostic = static_cast<uint16_t>(code_lit_entier(pi2.valeur + 1, 2));
  e.complement = COMPLEMENT_AUCUN;
  if (e.diagnostic == 0 || pi29 == nullptr) return;
  // For these three diagnostics PI 29 is ignored, even when present.
  if (e.diagnostic == 310 || e.diagnostic == 321 || e.diagnostic == 322) return;
  if (e.diagnostic == 318) {
    // The number and the reason are in the second and third bytes. A shorter value is dropped
    // whole, leaving no complement, and the test also keeps the subtraction below from wrapping
    // around.
    if (pi29->longueur < 3) return;
    e.complement = COMPLEMENT_PI;
    // A value of 02 0B 01 gives pi = 11, pi_erreur = 1 and an empty text. Any text that follows is
    // stored, though ajoute_complement shows only the PI phrase in this case.
    e.pi = pi29->valeur[1];
    e.pi_erreur = pi29->valeur[2];
    e.complement_texte.assign(reinterpret_cast<const char*>(pi29->valeur) + 3,
                              pi29->longueur - 3u);
    return;
  }
  e.complement = COMPLEMENT_TEXTE;
  // The length is passed explicitly because the received value need not end with a zero byte. The
  // text is kept as received, without the capitals that pose_erreur applies to local ones.
  e.complement_texte.assign(reinterpret_cast<const char*>(pi29->valeur), pi29->longueur);
}

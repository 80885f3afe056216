// Reading side of the S/MIME library: POP3 session, fetching a message,
// header reading, decryption and verification, certificates carried by a
// mail, one part to a file.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "banque.h"
#include "expreg.h"
#include "fichier.h"
#include "mailcommun.h"
#include "pop3.h"
#include "rfc822.h"
#include "zqCryptoApi.h"
#include "zqclCertificate.h"
#include "zqsmime_interne.h"

namespace {

// Bytes of From, Content-Type and Message-ID that the patterns look at.
constexpr std::size_t kTete = 512;

// The record of a mail text, released with the object.
struct Mail {
  MailInfos m{};
  int rc = 0;
  explicit Mail(const std::string& texte) {
    // The text and its end byte, as the mail libraries hand it over.
    m.RawText = ToStrm(texte.c_str(), static_cast<int>(texte.size()) + 1);
    rc = zqMimeParseMail(&m);
  }
  ~Mail() { MailInfosClear(&m); }
  Mail(const Mail&) = delete;
  Mail& operator=(const Mail&) = delete;
  // Why the text is beyond the bounds of a received mail, or "".
  std::string hors_bornes() const {
    if (rc == -2) return "En-tete trop long";
    if (rc == -3) return "Trop de parties ou en-tete de partie trop long";
    return "";
  }
  std::string valeur(const char* nom) const {
    Str v = zqMimeGetHeaderValue(m.Headers, nom, nullptr);
    std::string r = zqsmime_chaine(v);
    StrClear(&v);
    return r;
  }
  // The S/MIME type of the mail's only part when it holds enveloped data
  // (its DER ContentInfo) whatever its declared type: some senders write an
  // encrypted mail as application/octet-stream with a .p7m name (RFC 5751
  // lets them), which would otherwise be kept as the received file.
  // "enveloped-data" or "authEnveloped-data" with the DER bytes, else "".
  std::string chiffrement_cache(std::string& der) const {
    if (m.BodyParts.count != 1 || m.BodyParts.items[0].decodeError != 0) return "";
    const Str& c = m.BodyParts.items[0].content;
    const auto* o = reinterpret_cast<const unsigned char*>(c.data);
    const std::size_t n = c.data != nullptr && c.len > 0 ? static_cast<std::size_t>(c.len) : 0;
    // SEQUENCE (any length form), then the OBJECT IDENTIFIER of its type.
    if (n < 2 || o[0] != 0x30) return "";
    std::size_t i = 2;
    if (o[1] > 0x80) i += o[1] & 0x7F;
    static const unsigned char enveloppe[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
    static const unsigned char authentifie[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                0x0D, 0x01, 0x09, 0x10, 0x01, 0x17};
    auto est = [&](const unsigned char* oid, std::size_t l) { return i + l <= n && std::memcmp(o + i, oid, l) == 0; };
    const char* type = est(enveloppe, sizeof enveloppe)       ? "enveloped-data"
                       : est(authentifie, sizeof authentifie) ? "authEnveloped-data"
                                                              : nullptr;
    if (type == nullptr) return "";
    der.assign(c.data, n);
    return type;
  }
  // The file name of the mail's only part (its Content-Disposition
  // filename, else its Content-Type name), or "".
  std::string nom_piece_unique() const {
    if (m.BodyParts.count != 1) return "";
    const HeaderLineCollection& h = m.BodyParts.items[0].headers;
    Str d = zqMimeGetHeaderValue(h, "Content-Disposition", nullptr);
    Str t = zqMimeGetHeaderValue(h, "Content-Type", nullptr);
    std::string nom;
    const int etat = RFC822_nom_piece(zqsmime_chaine(d).c_str(), zqsmime_chaine(t).c_str(), nom);
    StrClear(&d);
    StrClear(&t);
    return etat == RFC822_NOM_TROUVE ? nom : "";
  }
};

// Crypto parameter record, cleared on every path.
struct Params {
  CryptoParams p{};
  bool emprunt = false;
  ~Params() {
    rend();
    CryptoParamsClear(&p);
  }
  // InData over the caller's text, not copied: the text outlives the call
  // and is not changed while it is lent.
  void emprunte(const std::string& t) {
    p.InData = Str{const_cast<char*>(t.data()), static_cast<int>(t.size()), 0};
    emprunt = true;
  }
  void rend() {
    if (emprunt) p.InData = Str{};
    emprunt = false;
  }
};

void efface_entete(char* emetteur, char* sujet, char* destinataire, int* nb_pieces, char* type, char* sous_type,
                   char* date, char* description, int* accuse, char* message_id, char* in_reply_to, int* rapport) {
  for (char* t : {emetteur, sujet, destinataire, type, sous_type, date, description, message_id, in_reply_to})
    if (t != nullptr) *t = 0;
  for (int* n : {nb_pieces, accuse, rapport})
    if (n != nullptr) *n = 0;
}

void rend_entete(const EnteteSmime& e, char* emetteur, char* sujet, char* destinataire, int* nb_pieces, char* type,
                 char* sous_type, char* date, char* description, int* accuse, char* message_id, char* in_reply_to,
                 int* rapport) {
  zqsmime_texte(emetteur, e.emetteur);
  zqsmime_texte(sujet, e.sujet, ZQSMIME_TAILLE_CHAMP);
  zqsmime_texte(destinataire, e.destinataire, ZQSMIME_TAILLE_CHAMP);
  zqsmime_texte(type, e.type);
  zqsmime_texte(sous_type, e.sous_type);
  zqsmime_texte(date, e.date, 49);  // 50 bytes with the end byte
  zqsmime_texte(description, e.description, ZQSMIME_TAILLE_CHAMP);
  zqsmime_texte(message_id, e.message_id);
  if (in_reply_to != nullptr) zqsmime_texte(in_reply_to, e.in_reply_to);
  if (nb_pieces != nullptr) *nb_pieces = e.nb_pieces;
  if (accuse != nullptr) *accuse = e.accuse;
  if (rapport != nullptr) *rapport = e.rapport;
}

// Writes a mail file; 0, 5 or 6 with the function's texts.
int ecrit_mail(const char* fichier, const std::string& texte, const char* fonction, char* texte_erreur) {
  const int rc = MAILCOM_ecrit_fichier(fichier, texte.data(), texte.size());
  if (rc == MAILCOM_CREATION) return zqsmime_erreur(texte_erreur, 5, std::string(fonction) + " : Erreur creation fichier");
  if (rc == MAILCOM_ECRITURE) return zqsmime_erreur(texte_erreur, 6, std::string(fonction) + " : Erreur ecriture fichier");
  return 0;
}

// A Content-Type value: type "/" subtype, two tokens (RFC 2045), then
// nothing but its parameters.
bool type_mime(std::string_view v) {
  const auto jeton = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
  };
  const auto blancs = [&](std::size_t i) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\r' || v[i] == '\n')) ++i;
    return i;
  };
  std::size_t i = blancs(0), debut = i;
  while (i < v.size() && jeton(v[i])) ++i;
  if (i == debut || i == v.size() || v[i] != '/') return false;
  debut = ++i;
  while (i < v.size() && jeton(v[i])) ++i;
  if (i == debut) return false;
  i = blancs(i);
  return i == v.size() || v[i] == ';';
}

// Whether a text starts with a MIME header block: header field lines (a
// name of printable characters other than ':', then ':'; folded lines
// after the first one) up to an empty line, one of them a Content-Type
// that names a type. The content of a signature or an encryption is a MIME
// entity only then; any other content (a file signed or encrypted as it
// is, whatever its first lines look like) would lose what comes before its
// first empty line if read as one.
bool entete_mime(std::string_view t) {
  std::size_t i = 0;
  int lignes = 0;
  // The Content-Type value, its folded lines included; whether the field
  // being read is that one.
  std::string type;
  bool dans_type = false, vu = false;
  for (;;) {
    const std::size_t lf = t.find('\n', i);
    if (lf == std::string_view::npos) return false;
    std::string_view ligne = t.substr(i, lf - i);
    if (!ligne.empty() && ligne.back() == '\r') ligne.remove_suffix(1);
    if (ligne.empty()) return lignes > 0 && vu && type_mime(type);
    if (ligne.find('\0') != std::string_view::npos) return false;
    if (ligne[0] == ' ' || ligne[0] == '\t') {
      if (lignes == 0) return false;
      if (dans_type) type.append(ligne);
    } else {
      const std::size_t dp = ligne.find(':');
      if (dp == 0 || dp == std::string_view::npos) return false;
      for (std::size_t k = 0; k < dp; ++k)
        if (static_cast<unsigned char>(ligne[k]) < 33 || static_cast<unsigned char>(ligne[k]) > 126) return false;
      const std::string nom(ligne.substr(0, dp));
      dans_type = strcasecmp(nom.c_str(), "Content-Type") == 0;
      if (dans_type) {
        // Two types: no telling which the sender meant.
        if (vu) return false;
        vu = true;
        type.assign(ligne.substr(dp + 1));
      }
      ++lignes;
    }
    i = lf + 1;
  }
}

// The name of the clear file of a signed or encrypted file named "x.p7m":
// "x", but for the S/MIME entity's own name "smime.p7m"; "" otherwise.
std::string nom_du_contenu(const std::string& nom) {
  if (nom.size() <= 4 || strcasecmp(nom.c_str() + nom.size() - 4, ".p7m") != 0) return "";
  if (strcasecmp(nom.c_str(), "smime.p7m") == 0) return "";
  return nom.substr(0, nom.size() - 4);
}

// A content that is not MIME as the one part of an entity, kept byte for
// byte (in base64), under its name when it has one. False when memory runs
// out.
bool entite_fichier(std::string& contenu, const std::string& nom) {
  std::string t = "Content-Type: application/octet-stream";
  if (!nom.empty()) RFC822_ecrit_parametre(t, "name", nom.c_str());
  t += "\r\nContent-Transfer-Encoding: base64\r\n";
  if (!nom.empty()) {
    t += "Content-Disposition: attachment";
    RFC822_ecrit_parametre(t, "filename", nom.c_str());
    t += "\r\n";
  }
  t += "\r\n";
  size_t lg = 0;
  char* b64 = RFC822_encode_base64(contenu.data(), contenu.size(), &lg, 1);
  if (b64 == nullptr) return false;
  std::string().swap(contenu);
  t.append(b64, lg);
  MAIL_libere(&b64);
  contenu = std::move(t);
  return true;
}

// Reads a mail file with the codes 10, 3, 11, 12 and the texts of decrypte_mail
// and extract_cert.
int lit_mail(const char* fichier, std::string& texte, const char* fonction, const char* memoire, char* texte_erreur) {
  const int rc = MAILCOM_lit_fichier(fichier, texte);
  const std::string f = fonction;
  switch (rc) {
    case MAILCOM_OK: return 0;
    case MAILCOM_MESURE: return zqsmime_erreur(texte_erreur, 10, f + " : Erreur mesure fichier");
    case MAILCOM_MEMOIRE: return zqsmime_erreur(texte_erreur, 3, f + " : " + memoire);
    case MAILCOM_OUVERTURE: return zqsmime_erreur(texte_erreur, 11, f + " : Erreur ouverture fichier");
    default: return zqsmime_erreur(texte_erreur, 12, f + " : Erreur lecture fichier");
  }
}

// True for a certificate the bank would take as an authority: self-signed
// (or self-issued), or allowed to sign certificates.
bool autorite(const char* fichier) {
  Params c;
  c.p.CertificatePath = ToStr(fichier);
  if (GetCertInfos(&c.p) != 0) return false;
  const long usages = c.p.Purposes.data != nullptr ? std::strtol(c.p.Purposes.data, nullptr, 10) : 0;
  return c.p.IsRootCa != 0 || (usages & zqcl::kCertificatePurposesCaMask) != 0;
}

// One certificate (DER bytes) into the bank; 0 with its identifier (and
// whether the bank did not hold it before), or -1. An authority is not
// stored: 0 with an empty identifier.
int integre_crt(const std::string& banque, const std::string& der, std::string& id, bool& nouveau,
                std::string& message) {
  id.clear();
  nouveau = false;
  const char* fichier = "new_cer.crt";
  int rc = -1;
  const int e = MAILCOM_ecrit_fichier(fichier, der.data(), der.size());
  std::string err;
  if (e == MAILCOM_CREATION) {
    message = "integre_crt() : Erreur creation fichier";
  } else if (e == MAILCOM_ECRITURE) {
    message = "integre_crt() : Erreur ecriture fichier";
  } else if (autorite(fichier)) {
    message = "integre_crt() : Autorite de certification ignoree";
    rc = 0;
  } else if (nouveau = BANQUE_crt_present(banque, fichier) == 1;
             BANQUE_stocke_crt(banque, fichier, id, err) != 0 || id.empty()) {
    id.clear();
    message = "integre_crt() : Erreur integration certificat en banque";
  } else if (BANQUE_usages_crt(banque, id, err) < 0) {
    BANQUE_supprime_crt(banque, id, err);
    id.clear();
    message = "integre_crt() : Impossible de determiner le type de certificat a integrer";
  } else {
    message = "Certificat correctement integre en banque";
    rc = 0;
  }
  FIC_supprime(fichier);
  return rc;
}

const std::string kLecturePj = "zqsmime_lecture_pj() : ";

// Reads a mail file for the part readers: 0, or 10, 3, 11, 12 with their
// texts.
int lit_mail_pj(const char* fichier_mail, std::string& texte, char* texte_erreur) {
  switch (MAILCOM_lit_fichier(fichier_mail, texte)) {
    case MAILCOM_OK: return 0;
    case MAILCOM_MESURE: return zqsmime_erreur(texte_erreur, 10, kLecturePj + "Erreur lors de la mesure du fichier");
    case MAILCOM_MEMOIRE: return zqsmime_erreur(texte_erreur, 3, kLecturePj + "Espace memoire insuffisant");
    case MAILCOM_OUVERTURE:
      return zqsmime_erreur(texte_erreur, 11, kLecturePj + "Erreur lors de l'ouverture du fichier");
    default: return zqsmime_erreur(texte_erreur, 12, kLecturePj + "Erreur lors de la lecture du fichier");
  }
}

// What is read of one part beside its content.
struct PieceLue {
  std::string type, description, nom, erreur;
};

// Writes the decoded content of part numero of a parsed mail to
// fichier_sortie, with its Content-Type, Content-Description and (avec_nom)
// name. The codes of ZQSMIME_lecture_pj; on failure the output file is
// deleted.
int ecrit_piece(const Mail& mail, int numero, const char* fichier_sortie, bool avec_nom, PieceLue& r) {
  r = PieceLue{};
  // Opened once, written once: a file cut back and written again has its
  // data flushed to the disk at its close.
  int h = fichier_sortie != nullptr ? FIC_ouvre(fichier_sortie, 'E') : -1;
  if (h < 0) {
    r.erreur = kLecturePj + "Impossible de creer le fichier";
    return 5;
  }
  auto echec = [&](int code, const std::string& t) {
    if (h >= 0) FIC_ferme(h);
    h = -1;
    FIC_supprime(fichier_sortie);
    r.erreur = kLecturePj + t;
    return code;
  };
  const BodyPart* p = numero >= 0 && numero < mail.m.BodyParts.count ? &mail.m.BodyParts.items[numero] : nullptr;
  if (p == nullptr) return echec(28, MAILCOM_format("Piece %d absente du mail", numero));
  std::string disposition;
  bool avec_disposition = false;
  // A name that holds the field's name in any letter case, as the
  // pattern (?i:content-type) finds it.
  auto tient = [](const std::string& nom, std::string_view champ) {
    return std::search(nom.begin(), nom.end(), champ.begin(), champ.end(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != nom.end();
  };
  for (int i = 0; i < p->headers.count; ++i) {
    const std::string nom = zqsmime_chaine(p->headers.items[i].name);
    if (tient(nom, "content-type")) r.type = zqsmime_chaine(p->headers.items[i].value);
    if (tient(nom, "content-description")) r.description = zqsmime_chaine(p->headers.items[i].value);
    if (tient(nom, "content-disposition") && !avec_disposition) {
      disposition = zqsmime_chaine(p->headers.items[i].value);
      avec_disposition = true;
    }
  }
  // The name decoded by the common reader; one that does not stand whole in
  // the caller's buffer is never cut into another (code 29 below).
  std::string refus_nom;
  if (avec_nom) {
    std::string nom;
    const int etat = RFC822_nom_piece(disposition.c_str(), r.type.c_str(), nom);
    if (etat == RFC822_NOM_TROUVE && nom.size() < static_cast<std::size_t>(ZQSMIME_TAILLE_TEXTE))
      r.nom = nom;
    else if (etat == RFC822_NOM_TROUVE)
      refus_nom = MAILCOM_format("Nom de la piece %d trop long (%d caracteres, %d au plus) : ", numero,
                                 static_cast<int>(nom.size()), ZQSMIME_TAILLE_TEXTE - 1) + nom;
    else if (etat != RFC822_NOM_ABSENT)
      refus_nom = MAILCOM_format("Nom de la piece %d sans equivalent Windows-1252 ou avec un caractere de controle : ",
                                 numero) + nom;
  }
  if (p->decodeError) return echec(12, MAILCOM_format("Contenu de la piece %d indecodable", numero));
  const std::size_t n = p->content.data != nullptr && p->content.len > 0 ? static_cast<std::size_t>(p->content.len) : 0;
  const int64_t ecrit = n > 0 ? FIC_ecrire(h, p->content.data, n) : 0;
  const int ferme = FIC_ferme(h);
  h = -1;
  if (ecrit < 0 || static_cast<std::size_t>(ecrit) != n || ferme != 0) return echec(6, "Impossible d'ecrire le fichier");
  if (!refus_nom.empty()) {
    r.erreur = kLecturePj + refus_nom;
    return 29;
  }
  return 0;
}
}  // namespace

int zqsmime_lit_entete(const std::string& texte, EnteteSmime& e, std::string& erreur) {
  e = EnteteSmime{};
  // A header flood is refused before it is parsed.
  if (!RFC822_entete_dans_limites(texte.data(), texte.size())) {
    erreur = "lit_entete_smime() : En-tete trop long";
    return -1;
  }
  Mail mail(texte);
  const MailInfos& m = mail.m;
  std::string v;
  auto cherche = [&](const char* motif, const std::string& sujet, std::size_t limite, const char* groupe,
                     std::string* valeur) {
    const int rc = zqsmime_cherche(motif, sujet, limite, groupe, valeur);
    if (rc == -1) erreur = "lit_entete_smime() : Erreur compilation regex";
    if (rc == -2) erreur = "lit_entete_smime() : Erreur execution regex";
    return rc;
  };
  e.sujet = zqsmime_chaine(m.Subject);
  e.nb_pieces = m.BodyParts.count;
  e.destinataire = zqsmime_chaine(m.To);
  e.description = zqsmime_chaine(m.ContentDescription);
  e.date = zqsmime_chaine(m.Date);
  const std::string type = zqsmime_chaine(m.ContentType);
  const int t = cherche("(?P<TYPE>[^/]+)/(?P<SOUSTYPE>[^;]+)", type, kTete, "TYPE", &e.type);
  if (t < 0) return -1;
  if (t == 0) REG_valeur(ZQSMIME_SLOT_REGEX, "SOUSTYPE", e.sous_type);
  int rc = cherche("[Rr]eport", e.sous_type, e.sous_type.size(), nullptr, nullptr);
  if (rc < 0) return -1;
  e.rapport = rc == 0 && !e.sous_type.empty() ? 1 : 0;
  if (cherche("(?P<FROM>[^<\" ]+@[^>\" ]+)", zqsmime_chaine(m.From), kTete, "FROM", &e.emetteur) < 0) return -1;
  if (cherche("(?P<MSGID>[^<>\" ]+)", zqsmime_chaine(m.MessageID), kTete, "MSGID", &e.message_id) < 0) return -1;
  for (int i = 0; i < m.Headers.count; ++i) {
    const HeaderLine& l = m.Headers.items[i];
    if (zqsmime_chaine(l.name) == "In-Reply-To" && l.value.len > 0) {
      e.in_reply_to = zqsmime_chaine(l.value);
      break;
    }
  }
  e.accuse = m.DispositionNotificationTo.len > 0 ? 1 : 0;
  return 0;
}

extern "C" {

int ZQSMIME_connecte_pop3(const char* serveur, const char* utilisateur, const char* mot_de_passe, long* nb_messages,
                          char* texte, int mode) {
  EtatZqsmime& e = zqsmime_etat();
  if (nb_messages != nullptr) *nb_messages = 0;
  // A session left open by an earlier caller is ended first.
  if (e.pop3_ouvert) POP3_deconnecte();
  e.pop3_ouvert = false;
  e.etat_uidl = 0;
  e.uidl.clear();
  if (POP3_connecte(serveur, utilisateur, mot_de_passe, mode) != 0) {
    const std::string cause = POP3_echec_tls() ? std::string(" : ") + POP3_erreur_detail() : std::string();
    POP3_deconnecte();
    return zqsmime_erreur(texte, 1, ZQSMIME_TEXTE_CONNEXION_POP3 + cause);
  }
  const int n = POP3_sommaire();
  if (n < 0) {
    POP3_deconnecte();
    e.pop3_ouvert = false;
    return zqsmime_erreur(texte, 2, "zqsmime_sommaire() : Erreur lors du sommaire POP3");
  }
  e.pop3_ouvert = true;
  if (nb_messages != nullptr) *nb_messages = n;
  zqsmime_texte(texte, MAILCOM_format("%ld message(s) dans la BAL", static_cast<long>(n)));
  return 0;
}

int ZQSMIME_lecture_message(int numero, const char* fichier_mail, char* adresse_emetteur, char* sujet,
                            char* destinataire, int* nb_pieces, char* type, char* sous_type, char* date,
                            char* description, int* accuse, char* message_id, char* in_reply_to, int* rapport,
                            char* texte_erreur) {
  efface_entete(adresse_emetteur, sujet, destinataire, nb_pieces, type, sous_type, date, description, accuse,
                message_id, in_reply_to, rapport);
  auto echec = [&](int code, const std::string& t) {
    if (fichier_mail != nullptr) FIC_supprime(fichier_mail);
    return zqsmime_erreur(texte_erreur, code, t);
  };
  // The common retrieval: a line longer than its buffer is read through
  // (a partner's mail of such lines must not stop every later reading of
  // the mailbox), and a session cut in the text is closed.
  if (fichier_mail == nullptr || POP3_recupere(numero, fichier_mail) != 0) {
    if (std::strcmp(POP3_erreur(), "Err_Pop3_Fichier") == 0)
      return echec(5, "lecture_message() : Erreur creation fichier");
    return echec(4, "lecture_message() : Erreur lecture mail");
  }
  std::string texte;
  switch (MAILCOM_lit_fichier(fichier_mail, texte)) {
    case MAILCOM_OK: break;
    case MAILCOM_MEMOIRE: return echec(3, "Lecture message : Memoire insufisante");
    // An empty text: nothing came but the end of the message.
    case MAILCOM_MESURE: break;
    default: return echec(4, "lecture_message() : Erreur lecture mail");
  }
  EnteteSmime e;
  std::string erreur;
  if (zqsmime_lit_entete(texte, e, erreur) != 0) return echec(7, "lecture_message() : " + erreur);
  rend_entete(e, adresse_emetteur, sujet, destinataire, nb_pieces, type, sous_type, date, description, accuse,
              message_id, in_reply_to, rapport);
  return 0;
}

int ZQSMIME_lecture_mailfic(const char* fichier_mail, char* adresse_emetteur, char* sujet, char* destinataire,
                            int* nb_pieces, char* type, char* sous_type, char* date, char* description, int* accuse,
                            char* message_id, int* rapport, char* texte_erreur) {
  efface_entete(adresse_emetteur, sujet, destinataire, nb_pieces, type, sous_type, date, description, accuse,
                message_id, nullptr, rapport);
  std::string texte;
  switch (MAILCOM_lit_fichier(fichier_mail, texte)) {
    case MAILCOM_OK: break;
    case MAILCOM_MESURE: return zqsmime_erreur(texte_erreur, 10, "lecture_mailfic() : Erreur mesure fichier");
    case MAILCOM_MEMOIRE: return zqsmime_erreur(texte_erreur, 3, "lecture_mailfic() : Memoire insufisante");
    case MAILCOM_OUVERTURE: return zqsmime_erreur(texte_erreur, 5, "lecture_mailfic() : Erreur creation fichier");
    default: return zqsmime_erreur(texte_erreur, 6, "lecture_mailfic() : Erreur lecture fichier");
  }
  EnteteSmime e;
  std::string erreur;
  if (zqsmime_lit_entete(texte, e, erreur) != 0)
    return zqsmime_erreur(texte_erreur, 7, "lecture_mailfic() : " + erreur);
  rend_entete(e, adresse_emetteur, sujet, destinataire, nb_pieces, type, sous_type, date, description, accuse,
              message_id, nullptr, rapport);
  return 0;
}

int ZQSMIME_decrypte_mail_couches(const char* fichier_mail, const char* crt_destinataire, const char* crt_emetteur,
                                  const char* cle_destinataire, const char* mot_de_passe, int* nb_pieces,
                                  char* texte_erreur, int* signe, int* crypte, char* couches, char* conserve) {
  static const char* const F = "decrypte_mail()";
  static const char* const M = "Memoire insufisante";
  int signe_local = -1, crypte_local = -1;
  if (signe == nullptr) signe = &signe_local;
  if (crypte == nullptr) crypte = &crypte_local;
  *signe = *crypte = -1;
  if (couches != nullptr) *couches = 0;
  if (conserve != nullptr) *conserve = 0;
  std::string texte;
  int rc = lit_mail(fichier_mail, texte, F, M, texte_erreur);
  if (rc != 0) return rc;

  // Each layer's text is read under the bounds of a received mail before
  // anything else is done with it.
  auto refus_bornes = [&](const Mail& mail, const char* couche) {
    return zqsmime_erreur(texte_erreur, 7, std::string(F) + " : " + mail.hors_bornes() + couche);
  };
  // What the text of the current layer says: its type, its parts, enveloped
  // data its only part holds whatever its type, and that part's name.
  std::string type, cache, der, nom;
  int pieces = 0;
  auto lit_couche = [&](const Mail& mail) {
    type = mail.valeur("Content-Type");
    pieces = mail.m.BodyParts.count;
    cache = mail.chiffrement_cache(der);
    nom = mail.nom_piece_unique();
  };
  {
    Mail mail(texte);
    if (!mail.hors_bornes().empty()) return refus_bornes(mail, "");
    bool mime = false;
    for (int i = 0; i < mail.m.Headers.count; ++i)
      if (strcasecmp(zqsmime_chaine(mail.m.Headers.items[i].name).c_str(), "MIME-Version") == 0) mime = true;
    if (!mime) {
      // The line is put in front of the header; the rest of the mail is
      // kept byte for byte (a signature covers it).
      const std::size_t lf = texte.find('\n');
      const bool crlf = lf != std::string::npos && lf > 0 && texte[lf - 1] == '\r';
      texte.insert(0, crlf || lf == std::string::npos ? "MIME-Version: 1.0\r\n" : "MIME-Version: 1.0\n");
      if ((rc = ecrit_mail(fichier_mail, texte, F, texte_erreur)) != 0) return rc;
    }
    lit_couche(mail);
  }
  if (type.empty()) return zqsmime_erreur(texte_erreur, 0, "Fichier vide");

  auto motif = [&](const char* m) {
    const int r = zqsmime_cherche(m, type, type.size(), nullptr, nullptr);
    if (r == -1) return zqsmime_erreur(texte_erreur, 13, "decrypte_mail() : Erreur compil regex");
    if (r == -2) return zqsmime_erreur(texte_erreur, 14, "decrypte_mail() : Erreur execution regex");
    return r == 0 ? 0 : 1;
  };

  // Signatures and encryptions are taken off in the order they were put
  // on, whatever it is, until a content that is neither: what is stored is
  // never a layer still closed. Every signature must be the sender's.
  std::string liste;
  for (int n = 0;; ++n) {
    int chiffre = motif("(?i:enveloped-data|encrypted)");
    if (chiffre > 1) return chiffre;
    if (chiffre != 0 && !cache.empty()) {
      // Enveloped data under another type (application/octet-stream with a
      // .p7m name, application/pkcs7-mime without smime-type), known by its
      // content type: taken off as the encryption it is.
      size_t lg = 0;
      char* b64 = RFC822_encode_base64(der.data(), der.size(), &lg, 1);
      if (b64 == nullptr) return zqsmime_erreur(texte_erreur, 3, std::string(F) + " : " + M);
      type = "application/pkcs7-mime; smime-type=" + cache + "; name=\"smime.p7m\"";
      texte = "Content-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + std::string(b64, lg);
      MAIL_libere(&b64);
      chiffre = 0;
    }
    cache.clear();
    std::string().swap(der);
    int signature = 1;
    if (chiffre != 0) {
      if ((signature = motif("signed-data|signature|pkcs7-mime")) > 1) return signature;
      // A list of certificates inside a layer is the content, not a layer.
      const int certificats = signature == 0 && n > 0 ? motif("certs-only") : 1;
      if (certificats > 1) return certificats;
      if (certificats == 0) signature = 1;
    }
    if (chiffre != 0 && signature != 0) break;
    if (n == ZQSMIME_COUCHES_MAX)
      return zqsmime_erreur(texte_erreur, 31,
                            MAILCOM_format("decrypte_mail() : Plus de %d couches de signature et de chiffrement (%s)",
                                           ZQSMIME_COUCHES_MAX, liste.c_str()));
    // A detached signature's content is a MIME entity by its type; any
    // other layer's content is one only when it starts with a MIME header.
    const bool detachee = strncasecmp(type.c_str(), "multipart/signed", 16) == 0;
    Params c;
    c.emprunte(texte);
    c.p.DataStructure = 8;
    const char* couche = nullptr;
    if (chiffre == 0) {
      const int crypte_avant = *crypte;
      *crypte = 1;
      couche = "chiffrement";
      if (crt_destinataire == nullptr || *crt_destinataire == 0)
        return zqsmime_erreur(texte_erreur, 15,
                              "decrypte_mail() : Impossible de trouver la cle du certificat de signature du destinataire");
      c.p.CertificatePath = ToStr(crt_destinataire);
      c.p.PrivateKeyPath = ToStr(cle_destinataire);
      c.p.KeyPassword = ToStr(mot_de_passe);
      if (Decrypt(&c.p) != 1) {
        const std::string erreur = zqsmime_chaine(c.p.ErrorText);
        // A file that is enveloped for others only (named as a file, not
        // as an S/MIME mail) is not ours to open: it is kept as it came,
        // and the rest of the mail read as usual.
        if (!nom.empty() && strcasecmp(nom.c_str(), "smime.p7m") != 0) {
          Params r;
          r.emprunte(texte);
          r.p.DataStructure = 8;
          r.p.CertificatePath = ToStr(crt_destinataire);
          if (IsRecipient(&r.p) == 0) {
            *crypte = crypte_avant;
            if (conserve != nullptr) zqsmime_texte(conserve, nom);
            break;
          }
        }
        return zqsmime_erreur(texte_erreur, 16, "decrypte_mail() : Impossible de decrypter le mail: " + erreur);
      }
      if (c.p.OutData.len <= 0)
        return zqsmime_erreur(texte_erreur, 16, "decrypte_mail() : Impossible de decrypter le mail: contenu vide");
    } else {
      *signe = 1;
      couche = "signature";
      // Only the sender's certificate given by the caller is trusted: never
      // the one the mail carries.
      if (crt_emetteur == nullptr || *crt_emetteur == 0)
        return zqsmime_erreur(texte_erreur, 17,
                              "decrypte_mail() : Impossible de trouver le certificat de signature de l'emetteur");
      c.p.Flags = 0x20;
      c.p.CertificatePath = ToStr(crt_emetteur);
      if (SignVerify(&c.p) != 1)
        return zqsmime_erreur(texte_erreur, 18,
                              "Impossible de verifier la signature du mail: " + zqsmime_chaine(c.p.ErrorText));
    }
    liste += (liste.empty() ? "" : " > ") + std::string(couche);
    // A signature over nothing leaves the mail as it is.
    if (c.p.OutData.len <= 0) break;
    c.rend();
    texte.assign(c.p.OutData.data, static_cast<std::size_t>(c.p.OutData.len));
    CryptoParamsClear(&c.p);
    // A file signed or encrypted as it is stays whole, the one part of the
    // mail, under the layer's name without its ".p7m".
    if (!detachee && !entete_mime(texte) && !entite_fichier(texte, nom_du_contenu(nom)))
      return zqsmime_erreur(texte_erreur, 3, std::string(F) + " : " + M);
    if ((rc = ecrit_mail(fichier_mail, texte, F, texte_erreur)) != 0) return rc;
    Mail mail(texte);
    if (!mail.hors_bornes().empty())
      return refus_bornes(mail, chiffre == 0 ? " (contenu dechiffre)" : " (contenu signe)");
    lit_couche(mail);
  }
  if (nb_pieces != nullptr) *nb_pieces = pieces;
  if (couches != nullptr) zqsmime_texte(couches, liste);
  return 0;
}

int ZQSMIME_decrypte_mail_ex(const char* fichier_mail, const char* crt_destinataire, const char* crt_emetteur,
                             const char* cle_destinataire, const char* mot_de_passe, int* nb_pieces,
                             char* texte_erreur, int* signe, int* crypte) {
  return ZQSMIME_decrypte_mail_couches(fichier_mail, crt_destinataire, crt_emetteur, cle_destinataire, mot_de_passe,
                                       nb_pieces, texte_erreur, signe, crypte, nullptr, nullptr);
}

int ZQSMIME_decrypte_mail(const char* fichier_mail, const char* crt_destinataire, const char* crt_emetteur,
                          const char* cle_destinataire, const char* mot_de_passe, int* nb_pieces,
                          char* texte_erreur) {
  return ZQSMIME_decrypte_mail_ex(fichier_mail, crt_destinataire, crt_emetteur, cle_destinataire, mot_de_passe,
                                  nb_pieces, texte_erreur, nullptr, nullptr);
}

int ZQSMIME_extract_cert(const char* fichier_mail, const char* banque, char* description, int taille_description,
                         char* texte_erreur) {
  static const char* const F = "zqsmime_extract_cert()";
  if (description != nullptr && taille_description > 0) *description = 0;
  std::string texte;
  int rc = lit_mail(fichier_mail, texte, F, "Memoire insuffisante", texte_erreur);
  if (rc != 0) return rc;
  const char* cer = "cer_recu.cer";
  std::string premier;
  {
    Mail mail(texte);
    if (!mail.hors_bornes().empty()) return zqsmime_erreur(texte_erreur, 7, std::string(F) + " : " + mail.hors_bornes());
    if (mail.m.BodyParts.count > 0) premier = zqsmime_chaine(mail.m.BodyParts.items[0].content);
  }
  const int e = MAILCOM_ecrit_fichier(cer, premier.data(), premier.size());
  if (e != MAILCOM_OK) {
    FIC_supprime(cer);
    return zqsmime_erreur(texte_erreur, e == MAILCOM_CREATION ? 5 : 6,
                          std::string(F) + (e == MAILCOM_CREATION ? " : Erreur creation fichier"
                                                                  : " : Erreur ecriture fichier"));
  }
  // Only a certificates-only structure (no signer) is read: the certificate
  // set of a signed one is not what its signature covers.
  bool signe = false;
  {
    Params s;
    s.p.InFile = ToStr(cer);
    s.p.DataStructure = 1;
    signe = ExtractCertificate(&s.p) == 1;
  }
  Params c;
  c.p.InFile = ToStr(cer);
  c.p.DataStructure = 1;
  if (signe || ExtractP7BCertificates(&c.p) != 1) {
    FIC_supprime(cer);
    return zqsmime_erreur(texte_erreur, 21, std::string(F) + " : Erreur extraction certificat");
  }
  const std::string bq = banque != nullptr ? banque : "";
  std::string liste;
  rc = 0;
  for (int i = 0; i < c.p.OutList.count && rc == 0; ++i) {
    std::string id, message, err;
    bool nouveau = false;
    if (integre_crt(bq, zqsmime_chaine(c.p.OutList.items[i]), id, nouveau, message) != 0) {
      rc = zqsmime_erreur(texte_erreur, 19, message);
      break;
    }
    if (id.empty()) continue;
    // A certificate stored but left out of the list is taken out again
    // when it is new: the caller only knows those listed.
    auto hors_liste = [&](int code, const std::string& texte) {
      if (nouveau) BANQUE_supprime_crt(bq, id, err);
      return zqsmime_erreur(texte_erreur, code, texte);
    };
    const int usages = BANQUE_usages_crt(bq, id, err);
    if (usages < 0) {
      rc = hors_liste(20, std::string(F) + " : Erreur get purpose certificat");
      break;
    }
    const std::string element = MAILCOM_format("<cert><id>%s</id><role>%d</role></cert>", id.c_str(), usages);
    if (taille_description < 0 ||
        liste.size() + element.size() + 1 > static_cast<std::size_t>(taille_description)) {
      rc = hors_liste(3, std::string(F) + " : variable cer_recu trop petite");
      break;
    }
    liste += element;
    MAILCOM_copie(description, static_cast<std::size_t>(taille_description), liste);
  }
  FIC_supprime(cer);
  return rc;
}

int ZQSMIME_lecture_pj(int numero, const char* fichier_mail, const char* fichier_sortie, char* content_type,
                       char* content_description, char* nom_fichier, char* texte_erreur) {
  for (char* t : {content_type, content_description, nom_fichier})
    if (t != nullptr) *t = 0;
  std::string texte;
  if (const int rc = lit_mail_pj(fichier_mail, texte, texte_erreur); rc != 0) return rc;
  const Mail mail(texte);
  std::string().swap(texte);
  if (!mail.hors_bornes().empty()) {
    if (fichier_sortie != nullptr) FIC_supprime(fichier_sortie);
    return zqsmime_erreur(texte_erreur, 7, kLecturePj + mail.hors_bornes());
  }
  PieceLue p;
  const int rc = ecrit_piece(mail, numero, fichier_sortie, nom_fichier != nullptr, p);
  zqsmime_texte(content_type, p.type);
  zqsmime_texte(content_description, p.description);
  if (nom_fichier != nullptr) zqsmime_texte(nom_fichier, p.nom);
  zqsmime_texte(texte_erreur, p.erreur);
  return rc;
}

int ZQSMIME_lecture_pjs(const char* fichier_mail, const char* fichier_sortie, int avec_nom,
                        int (*par_piece)(void* contexte, int numero, int code, const char* content_type,
                                         const char* content_description, const char* nom_fichier,
                                         const char* texte),
                        void* contexte, int* nb_pieces, char* texte_erreur) {
  if (nb_pieces != nullptr) *nb_pieces = 0;
  if (par_piece == nullptr) return zqsmime_erreur(texte_erreur, 22, kLecturePj + "Aucune fonction pour les pieces");
  std::string texte;
  if (const int rc = lit_mail_pj(fichier_mail, texte, texte_erreur); rc != 0) return rc;
  // Read once: every part is taken from the same parse.
  const Mail mail(texte);
  std::string().swap(texte);
  if (!mail.hors_bornes().empty()) return zqsmime_erreur(texte_erreur, 7, kLecturePj + mail.hors_bornes());
  const int n = mail.m.BodyParts.count;
  if (nb_pieces != nullptr) *nb_pieces = n;
  for (int i = 0; i < n; ++i) {
    PieceLue p;
    // A fresh file for each part: a file cut back to nothing and written
    // again would have the previous part flushed to the disk at each one.
    if (fichier_sortie != nullptr) FIC_supprime(fichier_sortie);
    const int code = ecrit_piece(mail, i, fichier_sortie, avec_nom != 0, p);
    auto borne = [](const std::string& t) { return t.substr(0, ZQSMIME_TAILLE_TEXTE - 1); };
    const std::string type = borne(p.type), description = borne(p.description), nom = borne(p.nom),
                      erreur = borne(p.erreur);
    if (par_piece(contexte, i, code, type.c_str(), description.c_str(), avec_nom != 0 ? nom.c_str() : nullptr,
                  erreur.c_str()) != 0)
      return zqsmime_erreur(texte_erreur, 32, kLecturePj + MAILCOM_format("Lecture arretee a la piece %d", i));
  }
  return 0;
}

int ZQSMIME_libere_message(int numero, int supprime) { return supprime == 1 ? POP3_supprime(numero) : 0; }

int ZQSMIME_deconnecte_pop3(void) {
  EtatZqsmime& e = zqsmime_etat();
  int rc = 0;
  if (e.pop3_ouvert) rc = POP3_deconnecte();
  e.pop3_ouvert = false;
  return rc;
}

int ZQSMIME_uidl_message(int numero, char* uidl) {
  EtatZqsmime& e = zqsmime_etat();
  zqsmime_texte(uidl, "");
  if (!e.pop3_ouvert) return -1;
  if (e.etat_uidl == 0) e.etat_uidl = POP3_uidl(e.uidl) == 0 ? 1 : 2;
  if (e.etat_uidl == 2) return 2;
  const auto u = e.uidl.find(numero);
  if (u == e.uidl.end()) return 1;
  zqsmime_texte(uidl, u->second);
  return 0;
}

int ZQSMIME_quitte_pop3(void) {
  EtatZqsmime& e = zqsmime_etat();
  if (!e.pop3_ouvert) return -1;
  e.pop3_ouvert = false;
  return POP3_quitte() == 0 ? 0 : 1;
}

}  // extern "C"

// MIME library over the common library's RFC 822 layer: the parser finds
// the body tree (boundaries, nesting, transfer encodings) and decodes the
// contents; the encoders write base64 and quoted-printable. Header lines
// are kept here as they are written, in order.
#include "zqMimeLib.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fichier.h"
#include "horodate.h"
#include "mail.h"
#include "rfc822.h"

namespace {

std::string derniere_erreur;
unsigned compteur_frontieres = 0;

// ---------------------------------------------------------------- Str

std::string texte(const Str& s) { return s.data != nullptr && s.len > 0 ? std::string(s.data, s.len) : std::string(); }
bool vide(const Str& s) { return s.data == nullptr || s.len <= 0; }

// A counted string of text (isText 1), or the all-zero Str for "".
Str str_texte(const std::string& t) {
  if (t.empty()) return Str{};
  Str s = ToStrm(t.data(), static_cast<int>(t.size()));
  s.isText = 1;
  return s;
}
// Counted bytes (isText 0).
Str str_octets(const char* d, size_t n) {
  if (n == 0) return Str{};
  return ToStrm(d, static_cast<int>(n));
}

bool egal_sans_casse(const std::string& a, const char* b) { return b != nullptr && strcasecmp(a.c_str(), b) == 0; }

// ---------------------------------------------------------------- arrays

template <typename T>
bool agrandit(T*& items, int& capacite, int count) {
  if (count < capacite) return true;
  const int nouvelle = capacite * 2 + 1;
  void* p = std::realloc(items, sizeof(T) * static_cast<size_t>(nouvelle));
  if (p == nullptr) throw std::bad_alloc();
  items = static_cast<T*>(p);
  capacite = nouvelle;
  return true;
}

// ---------------------------------------------------------------- header text

// Position just after the header (after its empty line), and the end of
// the header lines (before the empty line). A text without empty line is
// all header.
void fin_entete(std::string_view t, size_t& fin_lignes, size_t& debut_corps) {
  size_t i = 0;
  while (i < t.size()) {
    // i is at the start of a line.
    if (t[i] == '\n') {
      fin_lignes = i;
      debut_corps = i + 1;
      return;
    }
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
      fin_lignes = i;
      debut_corps = i + 2;
      return;
    }
    const size_t lf = t.find('\n', i);
    if (lf == std::string::npos) break;
    i = lf + 1;
  }
  fin_lignes = debut_corps = t.size();
}

struct LigneBrute {
  std::string nom;     // as written
  std::string valeur;  // unfolded, blanks at both ends removed
  std::string brut;    // the line as written, line breaks included
};

// Header lines of [debut, fin): continuation lines (starting with a blank)
// belong to the line before; a line without ':' is kept raw with no name.
std::vector<LigneBrute> lignes_entete(std::string_view t, size_t debut, size_t fin) {
  std::vector<LigneBrute> lignes;
  size_t i = debut;
  while (i < fin) {
    size_t j = i;
    // Logical line: up to a line break not followed by a blank.
    for (;;) {
      const size_t lf = t.find('\n', j);
      if (lf == std::string::npos || lf + 1 >= fin) {
        j = fin;
        break;
      }
      j = lf + 1;
      if (t[j] != ' ' && t[j] != '\t') break;
    }
    LigneBrute l;
    l.brut = std::string(t.substr(i, j - i));
    std::string depliee;
    for (char c : l.brut)
      if (c != '\r' && c != '\n') depliee += c;
    const size_t dp = depliee.find(':');
    if (dp != std::string::npos) {
      l.nom = depliee.substr(0, dp);
      while (!l.nom.empty() && (l.nom.back() == ' ' || l.nom.back() == '\t')) l.nom.pop_back();
      size_t v = dp + 1;
      while (v < depliee.size() && (depliee[v] == ' ' || depliee[v] == '\t')) ++v;
      size_t w = depliee.size();
      while (w > v && (depliee[w - 1] == ' ' || depliee[w - 1] == '\t')) --w;
      l.valeur = depliee.substr(v, w - v);
    }
    lignes.push_back(std::move(l));
    i = j;
  }
  return lignes;
}

void ajoute_lignes(HeaderLineCollection* c, const std::vector<LigneBrute>& lignes) {
  for (const LigneBrute& l : lignes) {
    if (l.nom.empty()) continue;
    Str n = str_texte(l.nom);
    Str v = str_texte(l.valeur);
    HeaderLineCollectionAdd(n, v, c);
    StrClear(&n);
    StrClear(&v);
  }
}

// The header fields of a mail record, by header name.
struct Champ {
  const char* nom;
  Str MailInfos::*membre;
};
const Champ kChamps[] = {
    {"From", &MailInfos::From},
    {"To", &MailInfos::To},
    {"Subject", &MailInfos::Subject},
    {"Date", &MailInfos::Date},
    {"Message-ID", &MailInfos::MessageID},
    {"Disposition-Notification-To", &MailInfos::DispositionNotificationTo},
    {"Content-Type", &MailInfos::ContentType},
    {"Content-Description", &MailInfos::ContentDescription},
};

// "a@x;b@y" -> "a@x, b@y" (blanks around each address and empty items
// dropped).
std::string liste_destinataires(const std::string& d) {
  std::string r;
  size_t i = 0;
  while (i <= d.size()) {
    size_t j = d.find_first_of(";,", i);
    if (j == std::string::npos) j = d.size();
    std::string a = d.substr(i, j - i);
    const size_t g = a.find_first_not_of(" \t");
    const size_t f = a.find_last_not_of(" \t");
    if (g != std::string::npos) {
      if (!r.empty()) r += ", ";
      r += a.substr(g, f - g + 1);
    }
    i = j + 1;
  }
  return r;
}

// Value written for a field (To from Recipients when set).
std::string valeur_champ(const MailInfos& m, const Champ& c) {
  if (c.membre == &MailInfos::To && !vide(m.Recipients)) return liste_destinataires(texte(m.Recipients));
  return texte(m.*(c.membre));
}

// ---------------------------------------------------------------- parameters

// Value of a parameter of a header value ("attachment; filename=\"a b\""),
// quotes and escapes removed.
bool parametre(const std::string& valeur, const char* nom, std::string& out) {
  size_t i = valeur.find(';');
  while (i != std::string::npos && i < valeur.size()) {
    ++i;
    // name
    while (i < valeur.size() && (valeur[i] == ' ' || valeur[i] == '\t')) ++i;
    size_t j = i;
    while (j < valeur.size() && valeur[j] != '=' && valeur[j] != ';') ++j;
    std::string n = valeur.substr(i, j - i);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.pop_back();
    std::string v;
    if (j < valeur.size() && valeur[j] == '=') {
      ++j;
      while (j < valeur.size() && (valeur[j] == ' ' || valeur[j] == '\t')) ++j;
      if (j < valeur.size() && valeur[j] == '"') {
        ++j;
        while (j < valeur.size() && valeur[j] != '"') {
          if (valeur[j] == '\\' && j + 1 < valeur.size()) ++j;
          v += valeur[j++];
        }
        if (j < valeur.size()) ++j;
        j = valeur.find(';', j);
      } else {
        const size_t k = valeur.find(';', j);
        v = valeur.substr(j, k == std::string::npos ? std::string::npos : k - j);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        j = k;
      }
    } else if (j >= valeur.size()) {
      j = std::string::npos;
    }
    if (egal_sans_casse(n, nom)) {
      out = v;
      return true;
    }
    i = j;
  }
  return false;
}

// ---------------------------------------------------------------- parsing

struct Feuille {
  std::vector<LigneBrute> entete;
  size_t debut;  // content in the body text
  size_t taille;
  uint16_t encodage;
};

// Start of a part's header: just after the delimiter line that precedes its
// content.
size_t debut_entete_partie(std::string_view corps, size_t contenu, const std::string& frontiere) {
  const std::string motif = "--" + frontiere;
  size_t pos = contenu >= motif.size() ? corps.rfind(motif, contenu - motif.size()) : std::string::npos;
  while (pos != std::string::npos && pos > 0 && corps[pos - 1] != '\n' && corps[pos - 1] != '\r')
    pos = pos == 0 ? std::string::npos : corps.rfind(motif, pos - 1);
  if (pos == std::string::npos) return contenu;
  const size_t lf = corps.find('\n', pos);
  if (lf == std::string::npos || lf + 1 > contenu) return contenu;
  return lf + 1;
}

const char* frontiere_de(const MailCorps* b) {
  for (const MailParametre* p = b->parameter; p != nullptr; p = p->next)
    if (p->attribute != nullptr && std::strcmp(p->attribute, "BOUNDARY") == 0) return p->value;
  return nullptr;
}

void feuilles(const MailCorps* b, std::string_view corps, std::vector<Feuille>& out) {
  const char* f = frontiere_de(b);
  for (const MailPiece* p = b->content.part; p != nullptr; p = p->next) {
    if (p->body.type == MAIL_TYPE_MULTIPART && p->body.content.part != nullptr) {
      feuilles(&p->body, corps, out);
      continue;
    }
    Feuille l;
    l.debut = std::min<size_t>(p->offset, corps.size());
    l.taille = std::min<size_t>(p->body.bytes, corps.size() - l.debut);
    l.encodage = p->body.encoding;
    const size_t h = debut_entete_partie(corps, l.debut, f != nullptr ? f : "-");
    size_t fin_lignes = l.debut;
    // The header ends before its empty line.
    const std::string_view entete = corps.substr(h, l.debut - h);
    size_t fl = 0, dc = 0;
    fin_entete(entete, fl, dc);
    fin_lignes = fl;
    l.entete = lignes_entete(entete, 0, fin_lignes);
    out.push_back(std::move(l));
  }
}

// Decoded content of a leaf into a counted string; false when it cannot
// be decoded (the raw bytes are then given). The decoder's buffer becomes
// the content as it is: a large part is not copied on the way.
bool decode(std::string_view corps, const Feuille& l, Str& out) {
  const char* d = corps.data() + l.debut;
  char* r = nullptr;
  size_t n = 0;
  if (l.encodage == MAIL_ENC_BASE64) {
    r = RFC822_decode_base64(d, l.taille, &n);
  } else if (l.encodage == MAIL_ENC_QP) {
    r = RFC822_decode_qp(d, l.taille, &n);
  } else {
    out = str_octets(d, l.taille);
    return true;
  }
  if (r == nullptr) {
    out = str_octets(d, l.taille);
    return false;
  }
  if (n == 0 || n > static_cast<size_t>(INT32_MAX)) {
    MAIL_libere(&r);
    out = n == 0 ? Str{} : str_octets(d, l.taille);
    return n == 0;
  }
  out = Str{r, static_cast<int>(n), 0};
  return true;
}

// ---------------------------------------------------------------- building

std::string frontiere_nouvelle() {
  ++compteur_frontieres;
  return "__=_Part_" + std::to_string(compteur_frontieres) + "_" + TPS_horodate();
}

// The content is consumed: it is released as soon as it is encoded (a
// large attachment is not held three times). Content that 7-bit lines
// cannot carry under the label given (7bit, 8bit, binary, none: whether
// the server takes 8-bit is never asked) is encoded, quoted-printable for
// a text and base64 otherwise, and *etiquette names that encoding (else it
// is left empty): sent as it is, it would be cut or changed on the way.
std::string encode(const std::string& encodage, bool texte_type, std::string&& contenu, std::string* etiquette) {
  std::string e = encodage;
  const size_t fin = e.find_first_of(" ;\t");
  if (fin != std::string::npos) e.resize(fin);
  size_t n = 0;
  char* r = nullptr;
  bool qp = false;
  if (egal_sans_casse(e, "base64")) {
    r = RFC822_encode_base64(contenu.data(), contenu.size(), &n, 1);
  } else if (egal_sans_casse(e, "quoted-printable")) {
    r = RFC822_encode_7bit(contenu.data(), contenu.size(), qp = true, &n);
  } else if (!RFC822_hors_7bit(contenu.data(), contenu.size()).empty()) {
    r = RFC822_encode_7bit(contenu.data(), contenu.size(), qp = texte_type, &n);
    *etiquette = texte_type ? "quoted-printable" : "base64";
  } else {
    std::string t = std::move(contenu);
    t += "\r\n";
    return t;
  }
  std::string().swap(contenu);
  std::string t(r != nullptr ? r : "", r != nullptr ? n : 0);
  MAIL_libere(&r);
  // The line end before the next delimiter belongs to the delimiter: after
  // quoted-printable, whose last line end is content, one more; base64 ends
  // with one that decodes to nothing.
  if (qp || t.size() < 2 || t.compare(t.size() - 2, 2, "\r\n") != 0) t += "\r\n";
  return t;
}

void ecrit_ligne(std::string& out, const std::string& nom, const std::string& valeur) {
  out += nom;
  out += ": ";
  out += valeur;
  out += "\r\n";
}

}  // namespace

// ==================================================================== records

extern "C" {

int HeaderLineCollectionAdd(Str name, Str value, HeaderLineCollection* c) {
  if (c == nullptr) return 0;
  agrandit(c->items, c->capacity, c->count);
  HeaderLine& l = c->items[c->count];
  l.name = StrCopy(name);
  l.value = StrCopy(value);
  return ++c->count;
}

HeaderLine* HeaderLineCollectionItem(int index, HeaderLineCollection* c) {
  if (c == nullptr || index < 0 || index >= c->count) return nullptr;
  return &c->items[index];
}

void HeaderLineCollectionClear(HeaderLineCollection* c) {
  if (c == nullptr) return;
  for (int i = c->count - 1; i >= 0; --i) {
    StrClear(&c->items[i].name);
    StrClear(&c->items[i].value);
  }
  std::free(c->items);
  *c = HeaderLineCollection{};
}

void BodyPartClear(BodyPart* p) {
  if (p == nullptr) return;
  HeaderLineCollectionClear(&p->headers);
  StrClear(&p->content);
  StrClear(&p->filePath);
  *p = BodyPart{};
}

int BodyPartCollectionAdd(BodyPart part, BodyPartCollection* c) {
  if (c == nullptr) return 0;
  agrandit(c->items, c->capacity, c->count);
  BodyPart& p = c->items[c->count];
  p = BodyPart{};
  for (int i = 0; i < part.headers.count; ++i)
    HeaderLineCollectionAdd(part.headers.items[i].name, part.headers.items[i].value, &p.headers);
  p.content = StrCopy(part.content);
  p.filePath = StrCopy(part.filePath);
  p.decodeError = part.decodeError;
  return ++c->count;
}

BodyPart* BodyPartCollectionItem(int index, BodyPartCollection* c) {
  if (c == nullptr || index < 0 || index >= c->count) return nullptr;
  return &c->items[index];
}

void BodyPartCollectionClear(BodyPartCollection* c) {
  if (c == nullptr) return;
  for (int i = c->count - 1; i >= 0; --i) BodyPartClear(&c->items[i]);
  std::free(c->items);
  *c = BodyPartCollection{};
}

void MailInfosClear(MailInfos* m) {
  if (m == nullptr) return;
  for (const Champ& c : kChamps) StrClear(&(m->*(c.membre)));
  StrClear(&m->Recipients);
  StrClear(&m->RawText);
  HeaderLineCollectionClear(&m->Headers);
  BodyPartCollectionClear(&m->BodyParts);
  *m = MailInfos{};
}

void zqMimeAddHeader(HeaderLineCollection* headers, const char* name, const char* value) {
  Str n = str_texte(name != nullptr ? name : "");
  Str v = str_texte(value != nullptr ? value : "");
  HeaderLineCollectionAdd(n, v, headers);
  StrClear(&n);
  StrClear(&v);
}

void zqMimeAddBodyPart(MailInfos* mail, BodyPart part) {
  if (mail != nullptr) BodyPartCollectionAdd(part, &mail->BodyParts);
}

Str zqMimeGetHeaderValue(HeaderLineCollection headers, const char* name, int* found) {
  if (found != nullptr) *found = 0;
  for (int i = 0; i < headers.count; ++i) {
    if (name != nullptr && egal_sans_casse(texte(headers.items[i].name), name)) {
      if (found != nullptr) *found = 1;
      return StrCopy(headers.items[i].value);
    }
  }
  return Str{};
}

Str zqMimeGetHeaderParameterValue(HeaderLineCollection headers, const char* header, const char* parameter,
                                  int* found) {
  if (found != nullptr) *found = 0;
  int present = 0;
  Str v = zqMimeGetHeaderValue(headers, header, &present);
  std::string valeur = texte(v);
  StrClear(&v);
  std::string out;
  if (!present || parameter == nullptr || !parametre(valeur, parameter, out)) return Str{};
  if (found != nullptr) *found = 1;
  return str_texte(out);
}

const char* zqMimeLastError(void) { return derniere_erreur.c_str(); }

// ==================================================================== parsing

int zqMimeParseMail(MailInfos* m) {
  if (m == nullptr) return -1;
  for (const Champ& c : kChamps) StrClear(&(m->*(c.membre)));
  HeaderLineCollectionClear(&m->Headers);
  BodyPartCollectionClear(&m->BodyParts);
  // The text is read where it lies: a large mail is not copied.
  std::string_view t = m->RawText.data != nullptr && m->RawText.len > 0
                           ? std::string_view(m->RawText.data, static_cast<size_t>(m->RawText.len))
                           : std::string_view();
  while (!t.empty() && t.back() == 0) t.remove_suffix(1);
  if (t.empty()) return -1;
  // A header flood is not read at all: what its lines would take is what
  // the bounds are for.
  if (!RFC822_entete_dans_limites(t.data(), t.size())) return -2;

  size_t fin_lignes = 0, debut_corps = 0;
  fin_entete(t, fin_lignes, debut_corps);
  const std::vector<LigneBrute> entete = lignes_entete(t, 0, fin_lignes);
  ajoute_lignes(&m->Headers, entete);
  for (const Champ& c : kChamps) {
    for (const LigneBrute& l : entete)
      if (egal_sans_casse(l.nom, c.nom)) {
        m->*(c.membre) = str_texte(l.valeur);
        break;
      }
  }

  // Body tree by the common parser; the body text is the parser's source.
  // The text is read as a MIME entity: the mail libraries read here both
  // received mails and the entities unwrapped from signed or encrypted ones,
  // which carry their Content-* fields without a MIME-Version line.
  const std::string_view corps = t.substr(debut_corps);
  MailTexte source{};
  MAIL_texte_init(&source, corps.data(), corps.size());
  MailEnveloppe* env = nullptr;
  MailCorps* body = nullptr;
  const std::string_view texte_entete = t.substr(0, debut_corps);
  RFC822_analyse_entite(&env, &body, texte_entete.data(), texte_entete.size(), &source, "");
  // A part's or an embedded message's header beyond the bounds, or too many
  // parts: no part is given (its readers refuse it as a header flood); the
  // header, within its bounds, is.
  if (!RFC822_analyse_dans_limites()) {
    MAIL_libere_enveloppe(&env);
    MAIL_libere_corps(&body);
    return -3;
  }

  std::vector<Feuille> parties;
  if (body != nullptr && body->type == MAIL_TYPE_MULTIPART && body->content.part != nullptr) {
    feuilles(body, corps, parties);
  } else {
    Feuille l;
    l.entete = entete;
    l.debut = 0;
    l.taille = corps.size();
    l.encodage = body != nullptr ? body->encoding : MAIL_ENC_7BIT;
    parties.push_back(std::move(l));
  }
  MAIL_libere_enveloppe(&env);
  MAIL_libere_corps(&body);

  int rc = 0;
  for (const Feuille& l : parties) {
    // Made in place in the collection: its content is held once.
    BodyPartCollection& c = m->BodyParts;
    agrandit(c.items, c.capacity, c.count);
    BodyPart& p = c.items[c.count++];
    p = BodyPart{};
    ajoute_lignes(&p.headers, l.entete);
    if (!decode(corps, l, p.content)) {
      p.decodeError = 1;
      rc = 1;
    }
  }
  return rc;
}

// ==================================================================== building

Str zqMimeMakeMail(MailInfos m) {
  derniere_erreur.clear();
  try {
    // Contents first: a part that cannot be read makes no mail.
    std::vector<std::string> contenus, etiquettes;
    for (int i = 0; i < m.BodyParts.count; ++i) {
      const BodyPart& p = m.BodyParts.items[i];
      std::string contenu;
      if (!vide(p.filePath)) {
        const std::string chemin = texte(p.filePath);
        const int64_t taille = FIC_taille(chemin.c_str());
        const int h = taille >= 0 ? FIC_ouvre(chemin.c_str(), 'L') : -1;
        if (h < 0) {
          derniere_erreur = "Impossible de lire le fichier " + chemin;
          return Str{};
        }
        contenu.resize(static_cast<size_t>(taille));
        size_t lu = 0;
        int64_t n = 0;
        while (lu < contenu.size() && (n = FIC_lire(h, contenu.data() + lu, contenu.size() - lu)) > 0)
          lu += static_cast<size_t>(n);
        FIC_ferme(h);
        if (n < 0 || lu != contenu.size()) {
          derniere_erreur = "Impossible de lire le fichier " + chemin;
          return Str{};
        }
      } else {
        contenu = texte(p.content);
      }
      int present = 0;
      Str enc = zqMimeGetHeaderValue(p.headers, "Content-Transfer-Encoding", &present);
      Str type_partie = zqMimeGetHeaderValue(p.headers, "Content-Type", &present);
      const bool texte_type = strncasecmp(texte(type_partie).c_str(), "text/", 5) == 0;
      std::string etiquette;
      contenus.push_back(encode(texte(enc), texte_type, std::move(contenu), &etiquette));
      etiquettes.push_back(etiquette);
      StrClear(&enc);
      StrClear(&type_partie);
    }
    // A part's header lines, its transfer encoding as its content was
    // written: the caller's lines but for that one.
    auto lignes_partie = [&](std::string& out, int i, auto&& garde) {
      const BodyPart& p = m.BodyParts.items[i];
      const std::string& etiquette = etiquettes[static_cast<size_t>(i)];
      for (int k = 0; k < p.headers.count; ++k) {
        const std::string nom = texte(p.headers.items[k].name);
        if (!garde(nom) || p.headers.items[k].value.len <= 0) continue;
        if (!etiquette.empty() && egal_sans_casse(nom, "Content-Transfer-Encoding")) continue;
        ecrit_ligne(out, nom, texte(p.headers.items[k].value));
      }
      if (!etiquette.empty()) ecrit_ligne(out, "Content-Transfer-Encoding", etiquette);
    };

    std::string frontiere;
    std::string type = texte(m.ContentType);
    // One part under a Content-Type that is not multipart is the body
    // itself (a parsed mail that is not multipart makes the same mail).
    const bool simple = m.BodyParts.count == 1 && !type.empty() && strncasecmp(type.c_str(), "multipart/", 10) != 0;
    if (m.BodyParts.count > 0 && !simple) {
      if (type.empty()) type = "multipart/mixed";
      if (!parametre(type, "boundary", frontiere) || frontiere.empty()) {
        for (;;) {
          frontiere = frontiere_nouvelle();
          bool libre = true;
          for (const std::string& c : contenus)
            if (c.find(frontiere) != std::string::npos) libre = false;
          if (libre) break;
        }
        type += "; boundary=\"" + frontiere + "\"";
      }
    }

    std::string out;
    for (const Champ& c : kChamps) {
      std::string v = c.membre == &MailInfos::ContentType ? type : valeur_champ(m, c);
      if (c.membre == &MailInfos::Date && v.empty()) {
        char date[MAIL_TAILLE_DATE];
        MAIL_date_entete(date, sizeof date);
        v = date;
      }
      if (c.membre == &MailInfos::ContentType) {
        bool mime = false;
        for (int i = 0; i < m.Headers.count; ++i)
          if (egal_sans_casse(texte(m.Headers.items[i].name), "MIME-Version")) mime = true;
        if (!mime) ecrit_ligne(out, "MIME-Version", "1.0");
      }
      if (!v.empty()) ecrit_ligne(out, c.nom, v);
    }
    // Names already written (fields set, then the other lines).
    std::vector<std::string> ecrits;
    for (const Champ& c : kChamps)
      if (!(c.membre == &MailInfos::ContentType ? type : valeur_champ(m, c)).empty()) ecrits.push_back(c.nom);
    auto deja = [&](const std::string& nom) {
      for (const std::string& e : ecrits)
        if (egal_sans_casse(nom, e.c_str())) return true;
      return false;
    };
    for (int i = 0; i < m.Headers.count; ++i) {
      const std::string nom = texte(m.Headers.items[i].name);
      if (nom.empty() || deja(nom)) continue;
      // The body's encoding, when it was encoded here, is the one written.
      if (simple && !etiquettes[0].empty() && egal_sans_casse(nom, "Content-Transfer-Encoding")) continue;
      ecrit_ligne(out, nom, texte(m.Headers.items[i].value));
    }
    if (simple) {
      // The part's own lines that the header lacks (its transfer encoding).
      auto dans_entete = [&](const std::string& nom) {
        for (int i = 0; i < m.Headers.count; ++i)
          if (egal_sans_casse(texte(m.Headers.items[i].name), nom.c_str())) return true;
        return false;
      };
      lignes_partie(out, 0, [&](const std::string& nom) { return !nom.empty() && !deja(nom) && !dans_entete(nom); });
      out += "\r\n";
      std::string corps = std::move(contenus[0]);
      // No delimiter follows: the line end added for one is not part of the body.
      corps.resize(corps.size() - 2);
      out += corps;
      return str_octets(out.data(), out.size());
    }
    out += "\r\n";
    size_t taille = out.size() + 64;
    for (int i = 0; i < m.BodyParts.count; ++i) taille += contenus[static_cast<size_t>(i)].size() + 1024;
    out.reserve(taille);
    for (int i = 0; i < m.BodyParts.count; ++i) {
      out += "--" + frontiere + "\r\n";
      // A line without value says nothing ("Content-Transfer-Encoding" of
      // a part sent as it is): it is not written.
      lignes_partie(out, i, [](const std::string&) { return true; });
      out += "\r\n";
      out += contenus[static_cast<size_t>(i)];
      std::string().swap(contenus[static_cast<size_t>(i)]);  // held once, in the mail
    }
    if (m.BodyParts.count > 0) out += "--" + frontiere + "--\r\n";
    if (out.size() > static_cast<size_t>(INT32_MAX - 1)) {
      derniere_erreur = "Mail trop volumineux";
      return Str{};
    }
    return str_octets(out.data(), out.size());
  } catch (const std::bad_alloc&) {
    derniere_erreur = "Memoire insuffisante";
    return Str{};
  }
}

Str zqMimeSetHeaders(MailInfos m) {
  std::string t = texte(m.RawText);
  while (!t.empty() && t.back() == 0) t.pop_back();
  if (t.empty()) return Str{};
  size_t fin_lignes = 0, debut_corps = 0;
  fin_entete(t, fin_lignes, debut_corps);
  std::vector<LigneBrute> lignes = lignes_entete(t, 0, fin_lignes);
  std::vector<bool> garde(lignes.size(), true);
  std::string avant;
  for (const Champ& c : kChamps) {
    const std::string v = valeur_champ(m, c);
    if (v.empty()) continue;
    bool remplace = false;
    for (size_t i = 0; i < lignes.size(); ++i) {
      if (!egal_sans_casse(lignes[i].nom, c.nom)) continue;
      if (!remplace) {
        lignes[i].brut.clear();
        ecrit_ligne(lignes[i].brut, lignes[i].nom, v);
        remplace = true;
      } else {
        garde[i] = false;
      }
    }
    if (!remplace) ecrit_ligne(avant, c.nom, v);
  }
  std::string out = avant;
  for (size_t i = 0; i < lignes.size(); ++i) {
    if (!garde[i]) continue;
    out += lignes[i].brut;
    // A last header line without line end (text without body) gets one.
    if (out.empty() || out.back() != '\n') out += "\r\n";
  }
  out.append(t, fin_lignes, std::string::npos);
  return str_octets(out.data(), out.size());
}

}  // extern "C"

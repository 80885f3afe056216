// RFC 822 / MIME parser: header fields, addresses, Content-* fields, the
// multipart structure located by offsets, and the base64 / quoted-printable
// decoders. Every scan reads each byte a bounded number of times, so the work
// grows linearly with the mail's size.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "rfc822.h"

namespace {

bool est_delim(char c, const char* delims) { return c != 0 && std::strchr(delims, c) != nullptr; }

// Start and end of the next word (after blanks and comments), or null.
char* mot(char* s, const char* delims, char** debut) {
  if (s == nullptr) return nullptr;
  if (delims == nullptr) delims = RFC822_DELIM_MOTS;
  RFC822_saute_blancs(&s);
  char* const depart = s;
  if (debut != nullptr) *debut = depart;
  while (*s) {
    if (*s == '"') {  // a quoted string is skipped whole
      ++s;
      while (*s && *s != '"') {
        if (*s == '\\' && s[1]) ++s;
        ++s;
      }
      if (!*s) return nullptr;  // unterminated
      ++s;
      continue;
    }
    if (*s == '\\') {
      s += s[1] ? 2 : 1;
      continue;
    }
    if (est_delim(*s, delims)) break;
    ++s;
  }
  return s == depart ? nullptr : s;
}

// Allocated copy of [debut, fin) with its quoting removed.
char* copie_mot(const char* debut, const char* fin) {
  char* c = MAIL_copie_octets(debut, static_cast<size_t>(fin - debut));
  return RFC822_enleve_guillemets(c);
}

char* copie_majuscules(const char* debut, const char* fin) { return MAIL_majuscules(copie_mot(debut, fin)); }

void ajoute_adresse(MailAdresse** liste, MailAdresse*& dernier, MailAdresse* a) {
  if (dernier == nullptr) {
    *liste = a;
  } else {
    dernier->next = a;
  }
  dernier = a;
  while (dernier->next != nullptr) dernier = dernier->next;
}

// ---------------------------------------------------------------- text source

const char* courant(const MailTexte* s) { return s->curpos; }

// Next character without reading it, or -1 when nothing is left.
int regarde(const MailTexte* s) {
  if (MAIL_texte_reste(s) == 0 || s->curpos == nullptr || s->curpos >= s->chunk + s->chunk_size) return -1;
  return static_cast<unsigned char>(*s->curpos);
}

uint32_t taille32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

uint32_t compte_lignes(const MailTexte* s) {
  const size_t n = MAIL_texte_reste(s);
  if (n == 0 || s->curpos == nullptr) return 0;
  return taille32(static_cast<size_t>(std::count(s->curpos, s->curpos + n, '\n')));
}

// ---------------------------------------------------------------- content

void analyse_message(MailEnveloppe** env, MailCorps** body, const char* header, size_t length, MailTexte* source,
                     const char* host, int profondeur, bool entite = false);
void analyse_contenu(MailCorps* body, MailTexte* source, const char* host, int profondeur);

void texte_en_position(MailTexte* s, size_t pos) { MAIL_texte_position(s, pos - s->offset); }

// Parts found and bounds passed in the parse under way.
size_t pieces_analyse = 0;
bool hors_limites = false;

void debut_analyse() {
  pieces_analyse = 0;
  hors_limites = false;
}

// Finds the parts of a multipart content: offsets of each part and raw sizes
// (header included) in body.bytes, until analysed.
void cherche_parties(MailCorps* body, MailTexte* source, const std::string& frontiere) {
  const size_t debut = MAIL_texte_pos(source);
  const size_t fin = debut + MAIL_texte_reste(source);
  const char* base = source->chunk - source->offset;  // byte at position p is base[p]
  const std::string motif = "--" + frontiere;
  MailPiece* courante = nullptr;
  MailPiece* dernier = nullptr;
  bool ferme = false;
  char prec = '\n';
  size_t pos = debut;
  auto termine = [&](size_t m_plus_1) {
    // m is the position of the byte before the delimiter line; m_plus_1 = m + 1
    if (courante == nullptr) return;
    const size_t m = m_plus_1 - 1;
    courante->body.bytes = taille32(m_plus_1 > 0 && m > courante->offset ? m - courante->offset : 0);
  };
  while (pos < fin && !ferme) {
    const size_t m_plus_1 = pos;  // position of the previous byte, plus one
    if (prec == '\n' || prec == '\r') {
      if (prec == '\r' && base[pos] == '\n') {
        ++pos;
        prec = '\n';
      }
      size_t k = 0;
      while (k < motif.size() && pos < fin) {
        const char c = base[pos++];
        prec = c;
        if (c != motif[k]) break;
        ++k;
      }
      if (k < motif.size() || pos >= fin) continue;
      const char c = base[pos];
      if (c == '\n' || c == '\r') {
        // Past the bound the last part keeps the rest.
        if (pieces_analyse >= RFC822_PIECES_MAX) {
          hors_limites = true;
          break;
        }
        ++pieces_analyse;
        ++pos;
        if (c == '\r' && pos < fin && base[pos] == '\n') ++pos;
        termine(m_plus_1);
        MailPiece* p = MAIL_nouvelle_piece();
        p->offset = taille32(pos);
        if (dernier == nullptr) {
          body->content.part = p;
        } else {
          dernier->next = p;
        }
        dernier = courante = p;
        prec = '\n';
      } else if (c == '-' && pos + 1 < fin && base[pos + 1] == '-' &&
                 (pos + 2 >= fin || base[pos + 2] == '\r' || base[pos + 2] == '\n')) {
        termine(m_plus_1);
        courante = nullptr;
        ferme = true;
      }
    } else {
      prec = base[pos++];
    }
  }
  if (!ferme && courante != nullptr) courante->body.bytes = taille32(fin - courante->offset);
}

// Reads one logical header line of a part into ligne; dispo counts the bytes
// of the part that remain.
void lit_ligne_partie(MailTexte* source, size_t& dispo, std::string& ligne) {
  ligne.clear();
  bool blanc = false;
  while (dispo > 0) {
    char c = MAIL_texte_lit(source);
    --dispo;
    if (c == '\r' || c == '\n') {
      if (c == '\r' && dispo > 0 && regarde(source) == '\n') {
        MAIL_texte_lit(source);
        --dispo;
      }
      const int suivant = dispo > 0 ? regarde(source) : -1;
      if (suivant == ' ' || suivant == '\t') {  // folded continuation
        if (!blanc) ligne += ' ';
        blanc = true;
        continue;
      }
      return;
    }
    if (c == ' ' || c == '\t') {
      if (!blanc) ligne += ' ';
      blanc = true;
      continue;
    }
    blanc = false;
    ligne += c;
  }
}

void analyse_partie(MailPiece* p, MailTexte* source, const char* host, int profondeur) {
  texte_en_position(source, p->offset);
  size_t dispo = std::min<size_t>(p->body.bytes, MAIL_texte_reste(source));
  p->body.bytes = 0;
  std::string ligne;
  // A header flood is not parsed: the part is kept whole as opaque bytes.
  const int premier = dispo > 0 ? regarde(source) : -1;
  if (premier >= 0 && premier != '\r' && premier != '\n' && !RFC822_entete_dans_limites(courant(source), dispo)) {
    hors_limites = true;
    p->body.type = MAIL_TYPE_APPLICATION;
    MAIL_libere(&p->body.subtype);
    p->body.subtype = MAIL_copie_chaine("OCTET-STREAM");
  } else if (dispo > 0) {
    while (dispo > 0) {
      const int c = regarde(source);
      if (c == '\r' || c == '\n' || c < 0) break;
      lit_ligne_partie(source, dispo, ligne);
      const size_t dp = ligne.find(':');
      if (dp == std::string::npos) continue;
      std::string nom = ligne.substr(0, dp);
      const size_t espace = nom.find(' ');
      if (espace != std::string::npos) nom.resize(espace);
      MAIL_majuscules(nom.data());
      size_t v = dp + 1;
      while (v < ligne.size() && ligne[v] == ' ') ++v;
      if (nom.size() > 8 && nom.compare(0, 8, "CONTENT-") == 0)
        RFC822_analyse_entete_contenu(&p->body, nom.c_str() + 8, ligne.c_str() + v);
    }
    if (dispo > 0 && regarde(source) == '\r') {
      MAIL_texte_lit(source);
      --dispo;
    }
    if (dispo > 0 && regarde(source) == '\n') {
      MAIL_texte_lit(source);
      --dispo;
    }
  }
  const size_t pos = MAIL_texte_pos(source);
  p->offset = taille32(pos);
  const size_t taille_avant = source->size;
  source->size = pos + dispo;
  analyse_contenu(&p->body, source, host, profondeur + 1);
  source->size = taille_avant;
}

void analyse_contenu(MailCorps* body, MailTexte* source, const char* host, int profondeur) {
  if (body == nullptr || source == nullptr) return;
  const size_t reste = MAIL_texte_reste(source);
  body->bytes = body->internal_bytes = taille32(reste);
  switch (body->type) {
    case MAIL_TYPE_TEXT:
      if (body->subtype == nullptr) body->subtype = MAIL_copie_chaine("PLAIN");
      if (body->parameter == nullptr) {
        body->parameter = MAIL_nouveau_parametre();
        body->parameter->attribute = MAIL_copie_chaine("CHARSET");
        body->parameter->value = MAIL_copie_chaine("US-ASCII");
      }
      body->lines = compte_lignes(source);
      break;
    case MAIL_TYPE_MESSAGE: {
      MAIL_libere_enveloppe(&body->content.msg.env);
      MAIL_libere_corps(&body->content.msg.body);
      MAIL_libere(&body->content.msg.text);
      const size_t depart = MAIL_texte_pos(source);
      body->content.msg.offset = taille32(depart);
      const bool rfc822 = body->subtype == nullptr || std::strcmp(body->subtype, "RFC822") == 0;
      if (rfc822 && (body->encoding == MAIL_ENC_BASE64 || body->encoding == MAIL_ENC_QP ||
                     body->encoding == MAIL_ENC_AUTRE))
        break;
      if (rfc822 && body->encoding <= MAIL_ENC_BINARY && profondeur < RFC822_PROFONDEUR_MAX && reste > 0) {
        // Embedded header: up to the first empty line, carriage returns ignored.
        const char* d = courant(source);
        size_t n = 0;
        char prec = '\n';
        bool vide = false;
        while (n < reste) {
          const char c = d[n++];
          if (c == '\r') continue;
          if (c == '\n' && prec == '\n') {
            vide = true;
            break;
          }
          prec = c;
        }
        if (!vide) n = reste;
        // A header flood is not parsed: the message stays one leaf.
        if (RFC822_entete_dans_limites(d, n)) {
          texte_en_position(source, depart + n);
          body->content.msg.offset = taille32(depart + n);
          std::string entete(d, n);
          analyse_message(&body->content.msg.env, &body->content.msg.body, entete.data(), entete.size(), source,
                          host, profondeur + 1);
          texte_en_position(source, depart);
        } else {
          hors_limites = true;
        }
      }
      body->lines = compte_lignes(source);
      break;
    }
    case MAIL_TYPE_MULTIPART: {
      if (body->encoding == MAIL_ENC_BASE64 || body->encoding == MAIL_ENC_AUTRE) break;
      if (profondeur >= RFC822_PROFONDEUR_MAX) break;
      const char* frontiere = nullptr;
      for (const MailParametre* p = body->parameter; p != nullptr; p = p->next)
        if (p->attribute != nullptr && std::strcmp(p->attribute, "BOUNDARY") == 0) {
          frontiere = p->value;
          break;
        }
      cherche_parties(body, source, frontiere != nullptr ? frontiere : "-");
      for (MailPiece* p = body->content.part; p != nullptr; p = p->next) analyse_partie(p, source, host, profondeur);
      break;
    }
    default:
      break;
  }
}

// Position of the last "\nMIME-Version" in the header (letters without case),
// or -1: a Content-* line is applied when one follows it.
long long dernier_mime_version(const char* h, size_t n) {
  static const char motif[] = "\nMIME-Version";
  const size_t m = sizeof motif - 1;
  if (n < m) return -1;
  for (size_t i = n - m + 1; i-- > 0;)
    if (MAIL_recherche(h + i, m, motif, m)) return static_cast<long long>(i);
  return -1;
}

void copie_si_vide(char** champ, const char* valeur) {
  if (*champ == nullptr) *champ = MAIL_copie_chaine(valeur);
}

void analyse_message(MailEnveloppe** penv, MailCorps** pbody, const char* header, size_t length, MailTexte* source,
                     const char* host, int profondeur, bool entite) {
  if (penv == nullptr) return;
  MailEnveloppe* env = *penv = MAIL_nouvelle_enveloppe();
  MailCorps* body = nullptr;
  if (pbody != nullptr) body = *pbody = MAIL_nouveau_corps();
  if (header == nullptr) length = 0;
  const long long mime_plus_loin = dernier_mime_version(header, length);
  // An entity carried inside another (a part, a secured body) is MIME by
  // where it stands: it seldom has a MIME-Version line of its own.
  bool mime = entite;
  std::string ligne;
  size_t i = 0;
  while (i < length && header[i] != '\n') {
    ligne.clear();
    bool blanc = false;
    bool fin_par_lf = false;
    while (i < length) {
      const char c = header[i++];
      if (c == '\n') {
        if (i < length && (header[i] == ' ' || header[i] == '\t')) {
          if (!blanc) ligne += ' ';
          blanc = true;
          continue;
        }
        fin_par_lf = true;
        break;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        if (!blanc) ligne += ' ';
        blanc = true;
        continue;
      }
      blanc = false;
      ligne += c;
    }
    const size_t fin_ligne = fin_par_lf ? i - 1 : i;
    const size_t dp = ligne.find(':');
    if (dp == std::string::npos) continue;
    std::string nom = ligne.substr(0, dp);
    while (!nom.empty() && nom.back() == ' ') nom.pop_back();
    MAIL_majuscules(nom.data());
    size_t v = dp + 1;
    while (v < ligne.size() && ligne[v] == ' ') ++v;
    char* valeur = ligne.data() + v;

    if (nom == "FROM" || nom == ">FROM") {
      RFC822_analyse_liste_adresses(&env->from, valeur, host);
    } else if (nom == "SENDER") {
      RFC822_analyse_liste_adresses(&env->sender, valeur, host);
    } else if (nom == "REPLY-TO") {
      RFC822_analyse_liste_adresses(&env->reply_to, valeur, host);
    } else if (nom == "TO") {
      RFC822_analyse_liste_adresses(&env->to, valeur, host);
    } else if (nom == "CC") {
      RFC822_analyse_liste_adresses(&env->cc, valeur, host);
    } else if (nom == "BCC") {
      RFC822_analyse_liste_adresses(&env->bcc, valeur, host);
    } else if (nom == "DATE") {
      copie_si_vide(&env->date, valeur);
    } else if (nom == "SUBJECT") {
      copie_si_vide(&env->subject, valeur);
    } else if (nom == "IN-REPLY-TO") {
      copie_si_vide(&env->in_reply_to, valeur);
    } else if (nom == "MESSAGE-ID") {
      copie_si_vide(&env->message_id, valeur);
    } else if (nom == "NEWSGROUPS") {
      if (env->newsgroups == nullptr) {
        std::string g;
        for (const char* p = valeur; *p; ++p)
          if (*p != ' ' && *p != '\t') g += *p;
        env->newsgroups = MAIL_copie_chaine(g.c_str());
      }
    } else if (nom == "MIME-VERSION") {
      mime = true;
    } else if (nom.size() > 8 && nom.compare(0, 8, "CONTENT-") == 0) {
      if (body != nullptr && (mime || mime_plus_loin >= static_cast<long long>(fin_ligne)))
        RFC822_analyse_entete_contenu(body, nom.c_str() + 8, valeur);
    }
  }
  if (env->sender == nullptr) env->sender = RFC822_copie_adresses(env->from);
  if (env->reply_to == nullptr) env->reply_to = RFC822_copie_adresses(env->from);
  if (body != nullptr) analyse_contenu(body, source, host, profondeur);
}

}  // namespace

// ---------------------------------------------------------------------------
// Words, blanks, quoting

void RFC822_saute_blancs(char** text) {
  if (text == nullptr || *text == nullptr) return;
  char* s = *text;
  for (;;) {
    while (*s == ' ' || *s == '\t') ++s;
    if (*s != '(') break;
    char* const ouvre = s;
    int niveau = 0;
    bool coupe = false;
    for (;;) {
      const char c = *s;
      if (c == 0) {
        coupe = true;
        break;
      }
      if (c == '(') {
        ++niveau;
      } else if (c == ')') {
        if (--niveau == 0) {
          ++s;
          break;
        }
      } else if (c == '\\') {
        if (s[1] == 0) {
          coupe = true;
          break;
        }
        ++s;
      } else if (c == '"') {
        ++s;
        while (*s && *s != '"') {
          if (*s == '\\' && s[1]) ++s;
          ++s;
        }
        if (*s == 0) {
          coupe = true;
          break;
        }
      }
      ++s;
    }
    if (coupe) {  // a comment that runs to the end is cut off
      *ouvre = 0;
      *text = ouvre;
      return;
    }
  }
  *text = s;
}

char* RFC822_analyse_mot(char* text, const char* delimiters) { return mot(text, delimiters, nullptr); }

char* RFC822_analyse_phrase(char* text) {
  char* fin = mot(text, nullptr, nullptr);
  if (fin == nullptr) return nullptr;
  for (;;) {
    char* suite = mot(fin, nullptr, nullptr);
    if (suite == nullptr) return fin;
    fin = suite;
  }
}

char* RFC822_enleve_guillemets(char* text) {
  if (text == nullptr) return text;
  char* d = text;
  for (char* s = text; *s; ++s) {
    if (*s == '"') continue;
    if (*s == '\\' && s[1]) ++s;
    *d++ = *s;
  }
  *d = 0;
  return text;
}

char* RFC822_copie_mot(const char* word) {
  if (word == nullptr) return nullptr;
  return copie_mot(word, word + std::strlen(word));
}

MailAdresse* RFC822_copie_adresses(const MailAdresse* list) {
  MailAdresse* tete = nullptr;
  MailAdresse* dernier = nullptr;
  for (; list != nullptr; list = list->next) {
    MailAdresse* a = MAIL_nouvelle_adresse();
    a->personal = MAIL_copie_chaine(list->personal);
    a->adl = MAIL_copie_chaine(list->adl);
    a->mailbox = MAIL_copie_chaine(list->mailbox);
    a->host = MAIL_copie_chaine(list->host);
    if (dernier == nullptr) {
      tete = a;
    } else {
      dernier->next = a;
    }
    dernier = a;
  }
  return tete;
}

// ---------------------------------------------------------------------------
// Addresses

MailAdresse* RFC822_analyse_addr_spec(char* text, char** rest, const char* host) {
  if (text == nullptr) return nullptr;
  char* debut = nullptr;
  char* fin = mot(text, nullptr, &debut);
  if (fin == nullptr) return nullptr;
  MailAdresse* a = MAIL_nouvelle_adresse();
  a->mailbox = copie_mot(debut, fin);
  char* apres = fin;
  char* s = fin;
  RFC822_saute_blancs(&s);
  if (*s == '@') {
    ++s;
    char* hd = nullptr;
    char* hf = mot(s, RFC822_DELIM_HOTE, &hd);
    if (hf != nullptr) {
      a->host = copie_mot(hd, hf);
      apres = hf;
    } else {
      apres = s;
    }
  }
  if (a->host == nullptr) a->host = MAIL_copie_chaine(host != nullptr ? host : "");
  // "Fred (Fred Smith)": a comment holding a phrase names the address.
  char* c = apres;
  while (*c == ' ') ++c;
  if (*c == '(') {
    char* pd = c + 1;
    char* pf = RFC822_analyse_phrase(pd);
    if (pf != nullptr && *pf == ')') {
      while (*pd == ' ' || *pd == '\t') ++pd;
      a->personal = copie_mot(pd, pf);
    }
  }
  if (rest != nullptr) *rest = apres;
  return a;
}

MailAdresse* RFC822_analyse_route(char* text, char** rest, const char* host) {
  if (text == nullptr || *text != '<') return nullptr;
  char* s = text + 1;
  RFC822_saute_blancs(&s);
  char* adl = nullptr;
  if (*s == '@') {
    char* dp = std::strchr(s, ':');
    if (dp == nullptr) return nullptr;
    adl = MAIL_copie_octets(s, static_cast<size_t>(dp - s));
    s = dp + 1;
  }
  char* r = nullptr;
  MailAdresse* a = RFC822_analyse_addr_spec(s, &r, host);
  if (a == nullptr) {
    MAIL_libere(&adl);
    return nullptr;
  }
  a->adl = adl;
  RFC822_saute_blancs(&r);
  if (*r == '>') {
    ++r;
    RFC822_saute_blancs(&r);
  }
  if (rest != nullptr) *rest = r;
  return a;
}

MailAdresse* RFC822_analyse_adresse(char** text, const char* host) {
  if (text == nullptr || *text == nullptr) return nullptr;
  char* s = *text;
  RFC822_saute_blancs(&s);
  *text = s;
  if (*s == 0) return nullptr;
  MailAdresse* a = nullptr;
  char* reste = nullptr;
  if (*s == '<') {
    a = RFC822_analyse_route(s, &reste, host);
  } else {
    char* pf = RFC822_analyse_phrase(s);
    if (pf != nullptr) {
      char* u = pf;
      RFC822_saute_blancs(&u);
      if (*u == '<') {
        a = RFC822_analyse_route(u, &reste, host);
        if (a != nullptr) {
          MAIL_libere(&a->personal);
          a->personal = copie_mot(s, pf);
        }
      }
    }
    if (a == nullptr) a = RFC822_analyse_addr_spec(s, &reste, host);
  }
  if (a == nullptr) return nullptr;
  RFC822_saute_blancs(&reste);
  if (*reste == ',') {
    *text = reste + 1;
  } else if (*reste == ';') {
    *text = reste;
  } else {
    *text = reste + std::strlen(reste);  // anything else ends the value
  }
  return a;
}

void RFC822_analyse_liste_adresses(MailAdresse** list, char* text, const char* host) {
  if (list == nullptr || text == nullptr) return;
  MailAdresse* dernier = *list;
  while (dernier != nullptr && dernier->next != nullptr) dernier = dernier->next;
  int profondeur = 0;
  char* s = text;
  RFC822_saute_blancs(&s);
  while (*s) {
    char* const depart = s;
    // Group starts: "name:" (or a bare ':').
    for (;;) {
      char* dp = nullptr;
      char* fin_nom = s;
      if (*s == ':') {
        dp = s;
      } else {
        char* pf = RFC822_analyse_phrase(s);
        if (pf != nullptr) {
          char* u = pf;
          RFC822_saute_blancs(&u);
          if (*u == ':') {
            dp = u;
            fin_nom = pf;
          }
        }
      }
      if (dp == nullptr) break;
      MailAdresse* g = MAIL_nouvelle_adresse();
      g->mailbox = copie_mot(s, fin_nom);
      ajoute_adresse(list, dernier, g);
      ++profondeur;
      s = dp + 1;
      RFC822_saute_blancs(&s);
    }
    if (!(*s == ';' && profondeur > 0) && *s) {
      MailAdresse* a = RFC822_analyse_adresse(&s, host);
      if (a != nullptr) {
        ajoute_adresse(list, dernier, a);
      } else if (*s) {
        break;  // nothing understood: the rest of the value is dropped
      }
    }
    if (*s == ';' && profondeur >= 0) {
      --profondeur;
      ajoute_adresse(list, dernier, MAIL_nouvelle_adresse());
      ++s;
      RFC822_saute_blancs(&s);
      if (*s == ',') ++s;
    }
    RFC822_saute_blancs(&s);
    if (s == depart) break;  // no progress
  }
  for (; profondeur > 0; --profondeur) ajoute_adresse(list, dernier, MAIL_nouvelle_adresse());
}

// ---------------------------------------------------------------------------
// Content fields, message, content

// The parameters that follow a Content-* value's first word: each ";"
// introduces an attribute (upper case) and, after "=", a value with its
// quoting removed ("UNKNOWN" when none); the list stops at the first text
// that is neither ";" nor the end.
namespace {
MailParametre* analyse_parametres(char* s) {
  MailParametre* liste = nullptr;
  MailParametre* dernier = nullptr;
  char* debut = nullptr;
  char* fin = nullptr;
  for (;;) {
    RFC822_saute_blancs(&s);
    if (*s != ';') break;
    ++s;
    fin = mot(s, RFC822_DELIM_CONTENU, &debut);
    if (fin == nullptr) continue;  // empty attribute
    MailParametre* p = MAIL_nouveau_parametre();
    p->attribute = copie_majuscules(debut, fin);
    s = fin;
    RFC822_saute_blancs(&s);
    if (*s == '=') {
      fin = mot(s + 1, RFC822_DELIM_CONTENU, &debut);
      if (fin != nullptr) {
        p->value = copie_mot(debut, fin);
        s = fin;
      } else {
        ++s;
      }
    }
    if (p->value == nullptr) p->value = MAIL_copie_chaine("UNKNOWN");
    if (dernier == nullptr) {
      liste = p;
    } else {
      dernier->next = p;
    }
    dernier = p;
  }
  return liste;
}
}  // namespace

MailParametre* RFC822_analyse_parametres(const char* valeur) {
  if (valeur == nullptr) return nullptr;
  std::string tampon(valeur);
  char* debut = nullptr;
  char* s = mot(tampon.data(), RFC822_DELIM_CONTENU, &debut);
  if (s == nullptr) return nullptr;
  // A type's subtype.
  RFC822_saute_blancs(&s);
  if (*s == '/') {
    char* fin = mot(s + 1, RFC822_DELIM_CONTENU, &debut);
    s = fin != nullptr ? fin : s + 1;
  }
  return analyse_parametres(s);
}

void RFC822_analyse_entete_contenu(MailCorps* body, const char* name, const char* value) {
  if (body == nullptr || name == nullptr) return;
  if (value == nullptr) value = "";
  if (std::strcmp(name, "DESCRIPTION") == 0) {
    MAIL_libere(&body->description);
    body->description = MAIL_copie_chaine(value);
  } else if (std::strcmp(name, "ID") == 0) {
    MAIL_libere(&body->id);
    body->id = MAIL_copie_chaine(value);
  } else if (std::strcmp(name, "TYPE") == 0) {
    std::string tampon(value);
    char* s = tampon.data();
    char* debut = nullptr;
    char* fin = mot(s, RFC822_DELIM_CONTENU, &debut);
    if (fin == nullptr) return;
    char* nom_type = copie_majuscules(debut, fin);
    body->type = static_cast<uint16_t>(MAIL_code_type(nom_type));
    MAIL_libere(&nom_type);
    s = fin;
    RFC822_saute_blancs(&s);
    MAIL_libere(&body->subtype);
    if (*s == '/') {
      fin = mot(s + 1, RFC822_DELIM_CONTENU, &debut);
      if (fin != nullptr) {
        body->subtype = copie_majuscules(debut, fin);
        s = fin;
      } else {
        ++s;
      }
    }
    if (body->subtype == nullptr) body->subtype = MAIL_copie_chaine(RFC822_sous_type_defaut(body->type));
    // A later Content-Type replaces the parameters of an earlier one.
    MAIL_libere_parametres(&body->parameter);
    body->parameter = analyse_parametres(s);
  } else if (std::strcmp(name, "DISPOSITION") == 0) {
    // Kept for the attachment's name (filename); the disposition type
    // itself changes nothing here.
    std::string tampon(value);
    char* s = tampon.data();
    char* debut = nullptr;
    char* fin = mot(s, RFC822_DELIM_CONTENU, &debut);
    if (fin == nullptr) return;
    MAIL_libere_parametres(&body->disposition);
    body->disposition = analyse_parametres(fin);
  } else if (std::strcmp(name, "TRANSFER-ENCODING") == 0) {
    std::string v(value);
    const size_t espace = v.find(' ');
    if (espace != std::string::npos) v.resize(espace);
    MAIL_majuscules(v.data());
    body->encoding = static_cast<uint16_t>(MAIL_code_encodage(v.c_str()));
  }
}

void RFC822_analyse_contenu(MailCorps* body, MailTexte* source, const char* host) {
  debut_analyse();
  analyse_contenu(body, source, host, 0);
}

namespace {

// A header beyond the header bounds is not parsed, whatever layer it heads
// (a received mail, the content of a signed or encrypted one): the envelope
// and the body stay empty and the parse is out of bounds.
void analyse_borne(MailEnveloppe** env, MailCorps** body, const char* header, size_t length, MailTexte* source,
                   const char* host, bool entite) {
  debut_analyse();
  if (header != nullptr && !RFC822_entete_dans_limites(header, length)) {
    hors_limites = true;
    if (env != nullptr) *env = MAIL_nouvelle_enveloppe();
    if (body != nullptr) *body = MAIL_nouveau_corps();
    return;
  }
  analyse_message(env, body, header, length, source, host, 0, entite);
}

}  // namespace

void RFC822_analyse_message(MailEnveloppe** env, MailCorps** body, const char* header, size_t length,
                            MailTexte* source, const char* host) {
  analyse_borne(env, body, header, length, source, host, false);
}

void RFC822_analyse_entite(MailEnveloppe** env, MailCorps** body, const char* header, size_t length,
                           MailTexte* source, const char* host) {
  analyse_borne(env, body, header, length, source, host, true);
}

bool RFC822_analyse_dans_limites() { return !hors_limites; }

// ---------------------------------------------------------------------------
// Header bounds

namespace {
size_t taille_max_entete = RFC822_TAILLE_ENTETE_DEFAUT;
size_t lignes_max_entete = RFC822_LIGNES_ENTETE_DEFAUT;
}  // namespace

void RFC822_fixe_limites_entete(size_t octets, size_t lignes) {
  taille_max_entete = octets > 0 ? octets : RFC822_TAILLE_ENTETE_DEFAUT;
  lignes_max_entete = lignes > 0 ? lignes : RFC822_LIGNES_ENTETE_DEFAUT;
}

size_t RFC822_taille_max_entete() { return taille_max_entete; }
size_t RFC822_lignes_max_entete() { return lignes_max_entete; }

bool RFC822_entete_dans_limites(const char* header, size_t length) {
  if (header == nullptr) return true;
  size_t lignes = 0;
  for (size_t i = 0; i < length; ++i) {
    if (header[i] != '\n') continue;
    if (++lignes > lignes_max_entete) return false;
    // The empty line ends the header (a bare LF or CR LF).
    const size_t j = i + 1 < length && header[i + 1] == '\r' ? i + 2 : i + 1;
    if (j < length && header[j] == '\n') return j + 1 <= taille_max_entete;
    if (i + 1 > taille_max_entete) return false;
  }
  return length <= taille_max_entete;
}

// ---------------------------------------------------------------------------
// Decoders

char* RFC822_decode_base64(const char* text, size_t n, size_t* length) {
  if (length != nullptr) *length = 0;
  if (text == nullptr) n = 0;
  auto valeur = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  char* out = static_cast<char*>(MAIL_alloue(n * 3 / 4 + 4));
  size_t d = 0;
  int place = 0;
  unsigned acc = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int v = valeur(c);
    if (v >= 0) {
      switch (place) {
        case 0: acc = static_cast<unsigned>(v); break;
        case 1:
          out[d++] = static_cast<char>((acc << 2) | (static_cast<unsigned>(v) >> 4));
          acc = static_cast<unsigned>(v) & 15;
          break;
        case 2:
          out[d++] = static_cast<char>((acc << 4) | (static_cast<unsigned>(v) >> 2));
          acc = static_cast<unsigned>(v) & 3;
          break;
        default: out[d++] = static_cast<char>((acc << 6) | static_cast<unsigned>(v)); break;
      }
      place = (place + 1) % 4;
    } else if (c == '=') {
      if (place < 2) {
        MAIL_libere(&out);
        return nullptr;
      }
      if (place == 2) {  // needs a second '=' (skipped characters allowed between)
        size_t j = i + 1;
        while (j < n && text[j] != '=' && valeur(static_cast<unsigned char>(text[j])) < 0) ++j;
        if (j >= n || text[j] != '=') {
          MAIL_libere(&out);
          return nullptr;
        }
        i = j;
      }
      place = 0;
    }
  }
  // A lone last character holds no whole byte: the text was cut.
  if (place == 1) {
    MAIL_libere(&out);
    return nullptr;
  }
  out[d] = 0;
  if (length != nullptr) *length = d;
  return out;
}

char* RFC822_decode_qp(const char* text, size_t n, size_t* length) {
  if (length != nullptr) *length = 0;
  if (text == nullptr) n = 0;
  auto hex = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  auto blanc = [](char c) { return c == ' ' || c == '\t'; };
  char* out = static_cast<char*>(MAIL_alloue(n + 1));
  size_t d = 0;
  // Output position after the last byte that was not a literal blank:
  // blanks that end a line were added by a transport and are dropped
  // (RFC 2045 6.7), at a line end (CR LF or a bare LF) as at the end.
  size_t apres_non_blanc = 0;
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '=') {
      const int h1 = i + 1 < n ? hex(static_cast<unsigned char>(text[i + 1])) : -1;
      const int h2 = i + 2 < n ? hex(static_cast<unsigned char>(text[i + 2])) : -1;
      if (h1 >= 0 && h2 >= 0) {
        out[d++] = static_cast<char>(h1 * 16 + h2);
        apres_non_blanc = d;
        i += 3;
        continue;
      }
      // A soft line break: "=", the blanks a transport may add, then the
      // line end (CR LF, CR, a bare LF) or the end of the text.
      size_t j = i + 1;
      while (j < n && blanc(text[j])) ++j;
      if (j < n && text[j] != '\r' && text[j] != '\n') {
        MAIL_libere(&out);
        return nullptr;
      }
      if (j < n && text[j] == '\r') ++j;
      if (j < n && text[j] == '\n') ++j;
      // Blanks before the "=" end no line: they are content.
      apres_non_blanc = d;
      i = j;
      continue;
    }
    if (blanc(c)) {
      out[d++] = c;
    } else if (c == '\r' || c == '\n') {
      d = apres_non_blanc;  // trailing blanks of the line are dropped
      out[d++] = c;
      apres_non_blanc = d;
    } else {
      out[d++] = c;
      apres_non_blanc = d;
    }
    ++i;
  }
  d = apres_non_blanc;
  out[d] = 0;
  if (length != nullptr) *length = d;
  return out;
}

// Small helpers of the mail tests: building records, writing a message into
// a string, parsing a whole message text, walking the leaf parts.
#pragma once

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "mail.h"
#include "rfc822.h"

namespace mailtest {

inline MailAdresse* adresse(const char* personal, const char* mailbox, const char* host) {
  MailAdresse* a = MAIL_nouvelle_adresse();
  a->personal = MAIL_copie_chaine(personal);
  a->mailbox = MAIL_copie_chaine(mailbox);
  a->host = MAIL_copie_chaine(host);
  return a;
}

inline MailParametre* parametre(const char* attribute, const char* value, MailParametre* next = nullptr) {
  MailParametre* p = MAIL_nouveau_parametre();
  p->attribute = MAIL_copie_chaine(attribute);
  p->value = MAIL_copie_chaine(value);
  p->next = next;
  return p;
}

// Content held by a built body.
inline void contenu(MailCorps* b, const std::string& octets) {
  MAIL_libere(&b->content.text);
  b->content.text = MAIL_copie_octets(octets.data(), octets.size());
  b->bytes = b->internal_bytes = static_cast<uint32_t>(octets.size());
}

inline MailPiece* piece(uint16_t type, uint16_t encoding, const std::string& octets, MailPiece* next = nullptr) {
  MailPiece* p = MAIL_nouvelle_piece();
  p->body.type = type;
  p->body.encoding = encoding;
  contenu(&p->body, octets);
  p->next = next;
  return p;
}

inline std::string texte(const char* p) { return p != nullptr ? std::string(p) : std::string("<null>"); }

// The whole message as the writer hands it out.
inline int ecrit(MailEnveloppe* env, MailCorps* body, std::string& out, size_t taille_entete = 65536) {
  out.clear();
  std::vector<char> tampon(taille_entete);
  return RFC822_ecrit_message(tampon.data(), tampon.size(), env, body, [&out](std::string_view t) {
    out += t;
    return 0;
  });
}

// A parsed message over its own text: the header runs to the first empty
// line (LF CR LF or LF LF), the body source holds the rest.
struct Analyse {
  std::string message;
  size_t longueur_entete = 0;
  MailTexte source{};
  MailEnveloppe* env = nullptr;
  MailCorps* body = nullptr;

  // entite: read as an entity carried inside another (RFC822_analyse_entite).
  explicit Analyse(std::string m, const char* hote = "", bool entite = false) : message(std::move(m)) {
    size_t fin = message.find("\n\r\n");
    size_t saut = 3;
    const size_t lf = message.find("\n\n");
    if (lf != std::string::npos && (fin == std::string::npos || lf < fin)) {
      fin = lf;
      saut = 2;
    }
    longueur_entete = fin == std::string::npos ? message.size() : fin + saut;
    MAIL_texte_init(&source, message.data() + longueur_entete, message.size() - longueur_entete);
    (entite ? RFC822_analyse_entite : RFC822_analyse_message)(&env, &body, message.data(), longueur_entete, &source,
                                                              hote);
  }
  ~Analyse() {
    MAIL_libere_enveloppe(&env);
    MAIL_libere_corps(&body);
  }
  Analyse(const Analyse&) = delete;
  Analyse& operator=(const Analyse&) = delete;

  const char* corps_texte() const { return message.data() + longueur_entete; }
  // Raw bytes of a body located by the parser.
  std::string brut(const MailCorps* b, uint32_t offset) const {
    return std::string(corps_texte() + offset, b->bytes);
  }
};

struct Feuille {
  const MailCorps* body;
  uint32_t offset;
};

// Leaf bodies with bytes, depth first, as the session layer numbers them.
inline void feuilles(const MailCorps* b, uint32_t offset, std::vector<Feuille>& out) {
  if (b == nullptr) return;
  if (b->type == MAIL_TYPE_MULTIPART) {
    for (const MailPiece* p = b->content.part; p != nullptr; p = p->next) feuilles(&p->body, p->offset, out);
  } else if (b->bytes != 0) {
    out.push_back({b, offset});
  }
}

inline const char* valeur_parametre(const MailCorps* b, const char* attribut) {
  for (const MailParametre* p = b->parameter; p != nullptr; p = p->next)
    if (p->attribute != nullptr && strcasecmp(p->attribute, attribut) == 0) return p->value;
  return nullptr;
}

// Decoded bytes of a leaf (raw bytes when the encoding is neither base64 nor
// quoted-printable); ok false when decoding fails.
inline std::string decode(const std::string& brut, int encoding, bool* ok = nullptr) {
  size_t n = 0;
  char* d = nullptr;
  if (ok != nullptr) *ok = true;
  if (encoding == MAIL_ENC_BASE64) {
    d = RFC822_decode_base64(brut.data(), brut.size(), &n);
  } else if (encoding == MAIL_ENC_QP) {
    d = RFC822_decode_qp(brut.data(), brut.size(), &n);
  } else {
    return brut;
  }
  if (d == nullptr) {
    if (ok != nullptr) *ok = false;
    return brut;
  }
  std::string r(d, n);
  MAIL_libere(&d);
  return r;
}

}  // namespace mailtest

// Mail session layer over the POP3 and SMTP clients and the RFC 822 parser
// and writer.
#include "sessionmail.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fichier.h"
#include "pop3.h"
#include "rfc822.h"
#include "smtp.h"

namespace {

// The current received message. The file is held in one buffer: the header
// is its first longueur_entete bytes, the body text the rest.
struct MessageCourant {
  // The parser is given pointers into this buffer, so it must not grow or move once source has
  // been set up over the body.
  std::string texte;
  size_t longueur_entete = 0;
  MailTexte source{};
  MailEnveloppe* env = nullptr;
  MailCorps* body = nullptr;
  // Owned here, in the order sender, from, reply_to, to, cc that MAIL_extrait_entete fills by
  // index.
  MailEntreeAdresse* listes[5] = {};
  char* date = nullptr;
  char* subject = nullptr;
  bool present = false;

  const char* corps() const { return texte.data() + longueur_entete; }
  size_t longueur_corps() const { return texte.size() - longueur_entete; }
};

MessageCourant& courant() {
  static MessageCourant m;
  return m;
}

// Copy of at most 255 characters into an entry field.
void copie_champ(char (&champ)[MAIL_TAILLE_ENTREE], const std::string& valeur) {
  // For a 300-byte value n is 255 and the zero goes to index 255, the last of the field; the cut
  // counts bytes, whatever the character set.
  const size_t n = std::min(valeur.size(), MAIL_TAILLE_ENTREE - 1);
  std::memcpy(champ, valeur.data(), n);
  champ[n] = 0;
}

// Only spaces go: a tab or a line end stays and keeps the spaces before it. Null becomes an empty
// text.
std::string sans_blancs_finaux(const char* t) {
  std::string s = t != nullptr ? t : "";
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

char* copie_sans_blancs_finaux(const char* t) { return MAIL_copie_chaine(sans_blancs_finaux(t).c_str()); }

// One depth-first walk does both jobs: with trouve null it only counts, otherwise it stops at leaf
// number cible. rang is shared by reference through the recursion, so leaves are numbered in
// message order whatever their depth, and counting and searching agree on the numbers.
void feuille(const MailCorps* b, uint32_t offset, int& rang, int cible, const MailCorps** trouve, uint32_t* ou) {
  if (b == nullptr || (trouve != nullptr && *trouve != nullptr)) return;
  if (b->type == MAIL_TYPE_MULTIPART) {
    for (const MailPiece* p = b->content.part; p != nullptr; p = p->next) feuille(&p->body, p->offset, rang, cible, trouve, ou);
    return;
  }
  // An empty leaf takes no number: when the first part of a message is empty, its second part is
  // number 1.
  if (b->bytes == 0) return;
  ++rang;
  if (trouve != nullptr && rang == cible) {
    *trouve = b;
    if (ou != nullptr) *ou = offset;
  }
}

// The whole file read into a buffer of its size, for a part's content.
bool lit_fichier_entier(const char* chemin, std::string& out) {
  out.clear();
  const int h = FIC_ouvre(chemin, 'L');
  if (h < 0) return false;
  // Position 0 from the end gives the size; the handle must then go back to the start before
  // anything is read.
  const int64_t taille = FIC_positionne(h, '2', 0);
  // Part sizes are stored in 32 bits, so a file above 4294967295 bytes is refused here, before its
  // size is narrowed.
  if (taille < 0 || taille > static_cast<int64_t>(UINT32_MAX) || FIC_positionne(h, '0', 0) != 0) {
    FIC_ferme(h);
    return false;
  }
  out.resize(static_cast<size_t>(taille));
  size_t lu = 0;
  // A read may bring less than asked, hence the loop; a file that ends early leaves lu short and
  // the last line returns false.
  while (lu < out.size()) {
    const int64_t n = FIC_lire(h, out.data() + lu, out.size() - lu);
    if (n <= 0) break;
    lu += static_cast<size_t>(n);
  }
  FIC_ferme(h);
  return lu == out.size();
}

// One part built from an attachment entry; false when its file cannot be read.
bool remplit_corps(MailCorps* b, const MailEntreePiece* e) {
  b->type = static_cast<uint16_t>(e->type);
  b->encoding = static_cast<uint16_t>(e->encoding);
  if (e->description[0] != 0) b->description = MAIL_copie_chaine(e->description);
  // An empty subtype stands for the type's default: "TEXT/" is no content type.
  if (e->subtype[0] != 0) b->subtype = MAIL_copie_chaine(e->subtype);
  // suite points at the null link that ends the list, so each addition goes to the tail and the
  // parameters keep the order they were given in.
  MailParametre** suite = &b->parameter;
  // fin refers to the caller's own cursor, which moves on with each call; the same lambda thus
  // serves the parameter list and the disposition list.
  auto ajoute = [](MailParametre**& fin, const std::string& attribut, const char* valeur) {
    *fin = MAIL_nouveau_parametre();
    (*fin)->attribute = MAIL_copie_chaine(attribut.c_str());
    (*fin)->value = MAIL_copie_chaine(valeur);
    fin = &(*fin)->next;
  };
  // strnlen keeps the copy within the field even when the caller filled all 256 bytes without a
  // zero.
  const std::string autres(e->parameters, strnlen(e->parameters, MAIL_TAILLE_ENTREE));
  // "charset=utf-8; format=flowed" gives two pairs: i is 0, then 14, just after the ';', then 29,
  // past the end.
  for (size_t i = 0; i < autres.size();) {
    size_t j = autres.find(';', i);
    if (j == std::string::npos) j = autres.size();
    const std::string paire = autres.substr(i, j - i);
    i = j + 1;
    // The first '=' splits the pair, so the value may hold others: a=b=c gives a and b=c.
    const size_t egal = paire.find('=');
    auto nettoie = [](std::string t) {
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
      // The size test keeps a lone quote, which is both first and last character, from being cut
      // as a pair.
      if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
      return t;
    };
    if (egal == std::string::npos) {
      // Without a value: refused by the writer.
      if (!nettoie(paire).empty()) ajoute(suite, nettoie(paire), nullptr);
      continue;
    }
    ajoute(suite, nettoie(paire.substr(0, egal)), nettoie(paire.substr(egal + 1)).c_str());
  }
  if (e->name[0] != 0) ajoute(suite, "name", std::string(e->name, strnlen(e->name, MAIL_TAILLE_ENTREE)).c_str());
  if (e->filename[0] != 0) {
    MailParametre** d = &b->disposition;
    // Spelt as the health-insurance peers have always had it.
    ajoute(d, "Filename", std::string(e->filename, strnlen(e->filename, MAIL_TAILLE_ENTREE)).c_str());
  }
  std::string octets;
  // A failure leaves b half filled; MAIL_envoi_copie then frees the whole body, this part
  // included.
  if (!lit_fichier_entier(e->file, octets)) return false;
  // The bytes are counted (b->bytes); the zero after them is for readers of
  // a plain text.
  char* contenu = static_cast<char*>(MAIL_alloue(octets.size() + 1));
  if (!octets.empty()) std::memcpy(contenu, octets.data(), octets.size());
  if (b->type == MAIL_TYPE_MESSAGE) {
    b->content.msg.text = contenu;
  } else {
    b->content.text = contenu;
  }
  b->bytes = b->internal_bytes = static_cast<uint32_t>(octets.size());
  return true;
}

// Without the lower bound a code of -1 would become 65535 in the 16-bit fields of the body.
bool entree_valide(const MailEntreePiece* e) {
  return e->type >= 0 && e->type < MAIL_NB_TYPES && e->encoding >= 0 && e->encoding < MAIL_NB_ENCODAGES;
}

// Only this entry is converted; e->next is not followed.
MailAdresse* adresse_de(const MailEntreeAdresse* e) {
  MailAdresse* a = MAIL_nouvelle_adresse();
  MAIL_remplit_adresse(a, e);
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

int64_t MAIL_lit_entete(int handle, std::string& buffer) {
  buffer.clear();
  char bloc[65536];
  for (;;) {
    const int64_t n = FIC_lire(handle, bloc, sizeof bloc);
    if (n < 0) return -1;
    // End of file before any empty line: what was read counts as header and the body is empty.
    if (n == 0) return static_cast<int64_t>(buffer.size());
    // Stepping back two bytes finds an end split between two blocks: if the first 65536 bytes end
    // in LF CR, the search restarts at 65534 and meets the LF of the next block.
    const size_t debut = buffer.size() >= 2 ? buffer.size() - 2 : 0;
    buffer.append(bloc, static_cast<size_t>(n));
    const size_t fin = buffer.find("\n\r\n", debut);
    if (fin != std::string::npos) {
      // With "Subject: a", CR LF, CR LF and a 7-byte body, fin is 11, so longueur is 14 and
      // en_trop is 7.
      const size_t longueur = fin + 3;
      const int64_t en_trop = static_cast<int64_t>(buffer.size() - longueur);
      // The handle goes back over the body bytes read in excess, so that the next read starts
      // right after the header; without this the body would lose its beginning.
      if (en_trop > 0 && FIC_positionne(handle, '3', en_trop) < 0) return -1;
      buffer.resize(longueur);
      return static_cast<int64_t>(longueur);
    }
    // A header beyond its bound is not read further (a bare LF empty line
    // within the bound ends it for the parser: the file is then read whole).
    const size_t borne = RFC822_taille_max_entete() + 3;
    // find gives npos, the largest size_t, when there is no LF LF, so one comparison covers both a
    // missing one and one that comes too late.
    if (buffer.size() > borne && buffer.find("\n\n") >= borne) return -2;
  }
}

namespace {
// Appends the rest of an open file; the count appended or -1.
int64_t ajoute_fichier(int handle, std::string& buffer) {
  // The count returned leaves out what buffer held on entry: MAIL_lecture_message adds the body
  // behind the header this way.
  const size_t avant = buffer.size();
  char bloc[1024 * 64];
  for (;;) {
    const int64_t n = FIC_lire(handle, bloc, sizeof bloc);
    if (n < 0) return -1;
    if (n == 0) return static_cast<int64_t>(buffer.size() - avant);
    buffer.append(bloc, static_cast<size_t>(n));
  }
}
}  // namespace

int64_t MAIL_lit_fichier(int handle, std::string& buffer) {
  buffer.clear();
  return ajoute_fichier(handle, buffer);
}

int MAIL_liste_adresses(const MailAdresse* list, MailEntreeAdresse** entries) {
  if (entries == nullptr) return -1;
  *entries = nullptr;
  MailEntreeAdresse** suite = entries;
  for (; list != nullptr; list = list->next) {
    // The next field of the new entry is not written here: the end of the list relies on
    // MAIL_alloue giving zeroed memory.
    auto* e = static_cast<MailEntreeAdresse*>(MAIL_alloue(sizeof(MailEntreeAdresse)));
    copie_champ(e->name, list->personal != nullptr ? list->personal : "");
    std::string adresse = list->mailbox != nullptr ? list->mailbox : "";
    // The '@' needs both halves: an element with a mailbox alone gives just that text, one without
    // a mailbox an empty address.
    if (list->mailbox != nullptr && list->host != nullptr) adresse += std::string("@") + list->host;
    copie_champ(e->address, adresse);
    *suite = e;
    suite = &e->next;
  }
  return 0;
}

void MAIL_libere_adresses(MailEntreeAdresse* entries) {
  while (entries != nullptr) {
    MailEntreeAdresse* suivant = entries->next;
    MAIL_libere_zone(entries);
    entries = suivant;
  }
}

int MAIL_compte_pieces(const MailCorps* body, int* count) {
  int rang = 0;
  feuille(body, 0, rang, 0, nullptr, nullptr);
  if (count != nullptr) *count = rang;
  return 0;
}

namespace {
// A multipart without part keeps its content out of every leaf.
bool complet(const MailCorps* b, uint32_t offset, const char* corps, size_t n) {
  if (b == nullptr || b->type != MAIL_TYPE_MULTIPART) return true;
  if (b->content.part == nullptr) {
    // This test comes first so that n - offset below cannot wrap.
    if (offset >= n) return true;
    const size_t fin = offset + std::min<size_t>(b->bytes, n - offset);
    for (size_t i = offset; i < fin; ++i)
      if (corps[i] != ' ' && corps[i] != '\t' && corps[i] != '\r' && corps[i] != '\n') return false;
    return true;
  }
  // Only the parts are looked at, so text before the first delimiter or after the last one does
  // not count as lost.
  for (const MailPiece* p = b->content.part; p != nullptr; p = p->next)
    if (!complet(&p->body, p->offset, corps, n)) return false;
  return true;
}
}  // namespace

bool MAIL_pieces_completes(const MailCorps* body, const char* corps, size_t n) {
  return corps == nullptr || complet(body, 0, corps, n);
}

const MailCorps* MAIL_cherche_piece(const MailCorps* body, int n, uint32_t* offset) {
  if (n < 1) return nullptr;
  int rang = 0;
  const MailCorps* trouve = nullptr;
  // offset stays as the caller set it when no leaf has number n.
  feuille(body, 0, rang, n, &trouve, offset);
  return trouve;
}

void MAIL_decrit_piece(MailEntreePiece* entry, const char* subtype, const char* parameters, const char* name,
                       const char* filename) {
  if (entry == nullptr) return;
  copie_champ(entry->subtype, subtype != nullptr ? subtype : "");
  copie_champ(entry->parameters, parameters != nullptr ? parameters : "");
  copie_champ(entry->name, name != nullptr ? name : "");
  copie_champ(entry->filename, filename != nullptr ? filename : "");
}

int MAIL_ecrit_fichier(const char* file, const char* bytes, size_t n) {
  const int h = FIC_ouvre(file, 'E');
  if (h < 0) return -1;
  int r = 0;
  for (size_t fait = 0; fait < n;) {
    // 25000 bytes go out as 10240, 10240 and 4520; with n at 0 the loop is skipped and an empty
    // file is left.
    const size_t bloc = std::min<size_t>(10240, n - fait);
    if (FIC_ecrire(h, bytes + fait, bloc) != static_cast<int64_t>(bloc)) {
      r = -1;
      break;
    }
    fait += bloc;
  }
  // The close counts too, since a system may report a write error only then.
  if (FIC_ferme(h) < 0) r = -1;
  return r;
}

void MAIL_remplit_adresse(MailAdresse* address, const MailEntreeAdresse* entry) {
  if (address == nullptr || entry == nullptr) return;
  std::string adr(entry->address, strnlen(entry->address, MAIL_TAILLE_ENTREE));
  const std::string nom(entry->name, strnlen(entry->name, MAIL_TAILLE_ENTREE));
  MAIL_libere(&address->personal);
  MAIL_libere(&address->mailbox);
  MAIL_libere(&address->host);
  address->personal = MAIL_copie_chaine(nom.c_str());
  const size_t at = adr.find('@');
  address->mailbox = MAIL_copie_chaine(adr.substr(0, at).c_str());
  address->host = MAIL_copie_chaine(at == std::string::npos ? "" : adr.substr(at + 1).c_str());
}

int MAIL_extrait_entete(MailEntreeAdresse** sender, MailEntreeAdresse** from, MailEntreeAdresse** reply_to,
                        MailEntreeAdresse** to, MailEntreeAdresse** cc, const char** date, const char** subject) {
  MessageCourant& m = courant();
  if (m.env == nullptr) return -1;
  const MailAdresse* sources[5] = {m.env->sender, m.env->from, m.env->reply_to, m.env->to, m.env->cc};
  MailEntreeAdresse** sorties[5] = {sender, from, reply_to, to, cc};
  for (int i = 0; i < 5; ++i) {
    // A second call ends the life of the lists handed out by the first, even those whose output is
    // null this time.
    MAIL_libere_adresses(m.listes[i]);
    m.listes[i] = nullptr;
    if (sources[i] == nullptr) continue;
    if (MAIL_liste_adresses(sources[i], &m.listes[i]) < 0) return -1;
    if (sorties[i] != nullptr) *sorties[i] = m.listes[i];
  }
  MAIL_libere(&m.date);
  MAIL_libere(&m.subject);
  if (m.env->date != nullptr) {
    m.date = copie_sans_blancs_finaux(m.env->date);
    if (date != nullptr) *date = m.date;
  }
  if (m.env->subject != nullptr) {
    m.subject = copie_sans_blancs_finaux(m.env->subject);
    if (subject != nullptr) *subject = m.subject;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reading

int MAIL_connecte_pop3(const char* server, const char* user, const char* password, int mode) {
  return POP3_connecte(server, user, password, mode);
}

int MAIL_deconnecte_pop3() { return POP3_deconnecte(); }

int MAIL_sommaire_pop3(int* count) {
  const int n = POP3_sommaire();
  if (count != nullptr) *count = n < 0 ? 0 : n;
  return n < 0 ? -1 : 0;
}

int MAIL_supprime_message(int n) { return POP3_supprime(n); }

int MAIL_uidl_pop3(std::map<int, std::string>& liste) { return POP3_uidl(liste); }

int MAIL_quitte_pop3() { return POP3_quitte(); }

void MAIL_libere_message() {
  MessageCourant& m = courant();
  MAIL_libere_enveloppe(&m.env);
  MAIL_libere_corps(&m.body);
  for (auto& l : m.listes) {
    MAIL_libere_adresses(l);
    l = nullptr;
  }
  MAIL_libere(&m.date);
  MAIL_libere(&m.subject);
  // Swapping with an empty string gives the memory back; clear could keep the room of a large
  // mail.
  std::string().swap(m.texte);
  m.longueur_entete = 0;
  m.source = MailTexte{};
  m.present = false;
}

int MAIL_lecture_message(int n, const char* file, MailEntreeAdresse** sender, MailEntreeAdresse** from,
                         MailEntreeAdresse** reply_to, MailEntreeAdresse** to, MailEntreeAdresse** cc,
                         const char** date, const char** subject, int* parts) {
  // The caller's handles to a previous message die with it.
  MAIL_libere_message();
  if (file == nullptr || POP3_recupere(n, file) < 0) return -1;
  const int h = FIC_ouvre(file, 'L');
  if (h < 0) return -1;
  MessageCourant& m = courant();
  const int64_t le = MAIL_lit_entete(h, m.texte);
  // A header beyond its bounds (size, lines) is refused before it is parsed.
  const bool borne = le > 0 && RFC822_entete_dans_limites(m.texte.data(), static_cast<size_t>(le));
  // The body is read only behind an accepted header; -1 sends the refused case to the common
  // failure below.
  const int64_t lc = borne ? ajoute_fichier(h, m.texte) : -1;
  FIC_ferme(h);
  // Offsets in the model are 32-bit: a larger message is refused.
  if (le <= 0 || lc < 0 || static_cast<uint64_t>(le) + static_cast<uint64_t>(lc) > UINT32_MAX) {
    MAIL_libere_message();
    return -1;
  }
  // From here texte no longer grows, so corps() gives an address that stays good until the
  // release.
  m.longueur_entete = static_cast<size_t>(le);
  MAIL_texte_init(&m.source, m.corps(), m.longueur_corps());
  RFC822_analyse_message(&m.env, &m.body, m.texte.data(), m.longueur_entete, &m.source, "");
  m.present = true;
  // Too many parts, or a part's header flood: refused as a header flood is.
  if (!RFC822_analyse_dans_limites() || MAIL_extrait_entete(sender, from, reply_to, to, cc, date, subject) < 0) {
    // The limits are tested before the extraction, so a mail beyond them hands out no lists that
    // this release would free.
    MAIL_libere_message();
    return -1;
  }
  MAIL_compte_pieces(m.body, parts);
  if (parts != nullptr && !MAIL_pieces_completes(m.body, m.corps(), m.longueur_corps())) *parts = 0;
  return 0;
}

int MAIL_lecture_piece(int n, const char* file, std::string* name, std::string* subtype, std::string* description,
                       int* type, int* encoding) {
  MessageCourant& m = courant();
  if (!m.present || file == nullptr) return -1;
  uint32_t offset = 0;
  const MailCorps* b = MAIL_cherche_piece(m.body, n, &offset);
  if (b == nullptr) return -1;
  if (name != nullptr) {
    std::string nom;
    if (RFC822_nom_piece(b, nom) == RFC822_NOM_TROUVE) *name = sans_blancs_finaux(nom.c_str());
  }
  // These outputs are filled before the content is written, so the caller has them even with a
  // result of -2.
  if (subtype != nullptr) *subtype = sans_blancs_finaux(b->subtype);
  if (description != nullptr) *description = sans_blancs_finaux(b->description);
  if (type != nullptr) *type = b->type;
  if (encoding != nullptr) *encoding = b->encoding;
  // Offsets and sizes come from the parser over this very text; check anyway.
  if (static_cast<size_t>(offset) > m.longueur_corps() || b->bytes > m.longueur_corps() - offset) return -1;
  // The offset was compared first, so the subtraction in the size test could not wrap.
  const char* octets = m.corps() + offset;
  char* decode = nullptr;
  size_t longueur = 0;
  if (b->encoding == MAIL_ENC_BASE64) {
    decode = RFC822_decode_base64(octets, b->bytes, &longueur);
  } else if (b->encoding == MAIL_ENC_QP) {
    decode = RFC822_decode_qp(octets, b->bytes, &longueur);
  } else {
    return MAIL_ecrit_fichier(file, octets, b->bytes);
  }
  // A failed write wins over the decoding error, so -2 tells the caller that the received text is
  // in the file.
  if (decode == nullptr) return MAIL_ecrit_fichier(file, octets, b->bytes) < 0 ? -1 : -2;
  const int r = MAIL_ecrit_fichier(file, decode, longueur);
  MAIL_libere(&decode);
  return r;
}

int MAIL_nom_piece(int n, std::string& name) {
  name.clear();
  MessageCourant& m = courant();
  if (!m.present) return -1;
  uint32_t offset = 0;
  const MailCorps* b = MAIL_cherche_piece(m.body, n, &offset);
  if (b == nullptr) return -1;
  const int r = RFC822_nom_piece(b, name);
  if (r == RFC822_NOM_TROUVE) name = sans_blancs_finaux(name.c_str());
  return r;
}

// ---------------------------------------------------------------------------
// Sending

int MAIL_connecte_smtp(const char* server, const char* login, const char* password, int mode) {
  return SMTP_connecte(server, login, password, mode);
}

int MAIL_deconnecte_smtp() { return SMTP_deconnecte(); }

int MAIL_envoi(const MailEntreeAdresse* from, const MailEntreeAdresse* reply_to, const MailEntreeAdresse* to,
               const MailEntreeAdresse* cc, const char* subject, const MailEntreePiece* parts,
               const char* in_reply_to) {
  return MAIL_envoi_copie(from, reply_to, to, cc, subject, parts, in_reply_to, -1);
}

int MAIL_envoi_copie(const MailEntreeAdresse* from, const MailEntreeAdresse* reply_to, const MailEntreeAdresse* to,
                     const MailEntreeAdresse* cc, const char* subject, const MailEntreePiece* parts,
                     const char* in_reply_to, int copy_handle, const std::function<int()>& avant_fin) {
  if (from == nullptr || to == nullptr || parts == nullptr) return -1;
  // Checked before the first allocation, so these returns have nothing to free, and before any
  // file is opened.
  for (const MailEntreePiece* e = parts; e != nullptr; e = e->next)
    if (!entree_valide(e)) return -1;

  MailEnveloppe* env = MAIL_nouvelle_enveloppe();
  env->from = adresse_de(from);
  env->return_path = adresse_de(from);
  env->reply_to = adresse_de(reply_to != nullptr ? reply_to : from);
  env->to = adresse_de(to);
  if (cc != nullptr) env->cc = adresse_de(cc);
  if (subject != nullptr) env->subject = MAIL_copie_chaine(subject);
  if (in_reply_to != nullptr && in_reply_to[0] != 0) env->in_reply_to = MAIL_copie_chaine(in_reply_to);
  char date[MAIL_TAILLE_DATE];
  MAIL_date_entete(date, sizeof date);
  env->date = MAIL_copie_chaine(date);

  MailCorps* body = MAIL_nouveau_corps();
  bool ok = true;
  if (parts->next == nullptr) {
    ok = remplit_corps(body, parts);
  } else {
    body->type = MAIL_TYPE_MULTIPART;
    MailPiece** suite = &body->content.part;
    for (const MailEntreePiece* e = parts; e != nullptr && ok; e = e->next) {
      MailPiece* p = MAIL_nouvelle_piece();
      *suite = p;
      // The part is linked before it is filled, so if its file cannot be read it is still freed
      // with body.
      suite = &p->next;
      ok = remplit_corps(&p->body, e);
    }
  }
  // With ok false the && skips the send, so a mail that lacks a part does not reach the server.
  const int r = ok && SMTP_envoi(env, body, copy_handle, avant_fin) >= 0 ? 0 : -1;
  MAIL_libere_enveloppe(&env);
  MAIL_libere_corps(&body);
  return r;
}

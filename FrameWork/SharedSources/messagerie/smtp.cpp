#include "smtp.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "interne.h"
#include "fichier.h"
#include "pop3.h"
#include "rfc822.h"
#include "tcp.h"

using messagerie::AppelTrace;
using messagerie::NON_AFFICHE;
using messagerie::connexion_perdue;
using messagerie::raison_tcp;

namespace {

struct Session {
  int socket = -1;
  int forme = SMTP_FORME_EHLO;
  std::array<char, SMTP_TAILLE_TAMPON> tampon{};
  int debut = 0;
  int nb = 0;
  int copie = -1;
  bool copie_en_defaut = false;
  // The text after DATA: whether the next byte starts a line, and a CR
  // written last whose LF may come with the next piece.
  bool debut_ligne = true;
  bool cr = false;
  std::string derniere;  // last reply line, for the error detail
  SuiviReponse suivi;    // bounds of the reply being read
  std::string coupure;   // why a reply was cut short (the session then closed)
  messagerie::ErreurSession err;
};

Session& s() {
  static Session session;
  return session;
}

int echec(const char* cle, const std::string& detail) { return s().err.echec(cle, detail); }

// "COMMANDE : <last reply>" for the detail of a refusal.
std::string refus(const std::string& quoi) {
  if (!s().coupure.empty()) return quoi + " : " + s().coupure;
  return quoi + " : " + (s().derniere.empty() ? std::string("pas de r\xE9ponse") : s().derniere);
}

void ferme_session() {
  if (s().socket >= 0) TCP_ferme(s().socket);
  s().socket = -1;
  s().debut = s().nb = 0;
  s().copie = -1;
  s().suivi.sans_borne();
  param_ssl.ssl = 0;
}

// Sends "commande[ argument]\r\n" (secret: traced masked) and reads the
// reply; read_une: a failed read is not tried again (EHLO).
int commande(const char* cmd, const char* arg, int* code, bool secret, bool ehlo, int* mecanismes,
             int* starttls) {
  AppelTrace a(ehlo ? "SMTP_ehlo" : "SMTP_commande");
  if (code != nullptr) *code = 0;
  s().derniere.clear();
  if (s().socket < 0) return echec("Err_Smtp_SessionFermee", cmd != nullptr ? cmd : "");
  if (cmd != nullptr && std::strcmp(cmd, "DATA") == 0) {
    s().debut_ligne = true;
    s().cr = false;
  }
  // The text ends with a line end before its final ".", whatever it held.
  if (cmd != nullptr && std::strcmp(cmd, ".") == 0 && (s().cr || !s().debut_ligne)) {
    s().cr = false;
    s().debut_ligne = true;
    if (SMTP_ecrit("\r\n", 2) != 0) {
      std::string d = raison_tcp(". : envoi impossible");
      ferme_session();
      return echec("Err_Smtp_Envoi", d);
    }
  }
  if (cmd != nullptr && cmd[0] != '\0') {
    std::string l = cmd;
    if (arg != nullptr && arg[0] != '\0') {
      l += ' ';
      l += arg;
    }
    TRACE_texte("Commande", secret ? NON_AFFICHE : l.c_str());
    l += "\r\n";
    const int n = static_cast<int>(l.size());
    const int rc = secret ? TCP_ecrire_secret(s().socket, l.data(), n) : TCP_ecrire(s().socket, l.data(), n);
    if (secret) std::fill(l.begin(), l.end(), '\0');
    if (rc != 0) {
      std::string d = raison_tcp(std::string(secret ? "AUTH" : cmd) + " : envoi impossible");
      ferme_session();
      return echec("Err_Smtp_Envoi", d);
    }
  }
  int lignes = 0;
  // The reply to the end of a text may take minutes (the server checks what
  // it took; RFC 5321 has the client wait 10 minutes): taking a silence of a
  // minute for a failure would have the message sent again.
  const bool fin_texte = cmd != nullptr && std::strcmp(cmd, ".") == 0;
  s().suivi.commence(SMTP_DELAI, bornes_reponse().lignes, fin_texte ? SMTP_ESSAIS : 1);
  for (int lectures = 1;; ++lectures) {
    std::string l;
    if (SMTP_lit_ligne(l, 0) != 0 || !s().suivi.ligne(l.size())) {
      if (!s().suivi.cause().empty()) {
        // Cut short: the rest would be read as the next replies.
        s().coupure = s().suivi.cause();
        std::string d = std::string(cmd != nullptr && cmd[0] ? (secret ? "AUTH" : cmd) : "accueil") + " : " +
                        s().coupure;
        ferme_session();
        return echec("Err_Smtp_Reponse", d);
      }
      const bool perdue = connexion_perdue();
      // Silence before any line: read again, with a new deadline.
      if (lignes == 0 && !ehlo && !perdue && lectures < SMTP_ESSAIS) {
        if (!fin_texte) s().suivi.commence(SMTP_DELAI);
        continue;
      }
      if (lignes == 0 && !ehlo && !perdue && lectures < SMTP_ESSAIS) continue;
      std::string d = raison_tcp(std::string(cmd != nullptr && cmd[0] ? (secret ? "AUTH" : cmd) : "accueil") +
                                 " : pas de r\xE9ponse");
      if (perdue) ferme_session();
      return echec("Err_Smtp_Reponse", d);
    }
    ++lignes;
    TRACE_texte("*Reponse", l.c_str());
    s().derniere = l;
    if (l.size() < 3) return echec("Err_Smtp_Reponse", "r\xE9ponse invalide : " + l);
    if (ehlo && l.size() > 7) {
      if (s().forme == SMTP_FORME_EHLO && l.size() >= 9 && strncasecmp(l.c_str() + 4, "AUTH ", 5) == 0 &&
          mecanismes != nullptr) {
        for (size_t i = 9; i < l.size();) {
          if (strncasecmp(l.c_str() + i, "PLAIN", 5) == 0) {
            *mecanismes |= SMTP_AUTH_PLAIN;
            i += 5;
          } else if (strncasecmp(l.c_str() + i, "LOGIN", 5) == 0) {
            *mecanismes |= SMTP_AUTH_LOGIN;
            i += 5;
          } else if (strncasecmp(l.c_str() + i, "CRAM-MD5", 8) == 0) {
            *mecanismes |= SMTP_AUTH_CRAM_MD5;
            i += 8;
          } else {
            ++i;
          }
        }
      }
      if (l.size() >= 12 && strncasecmp(l.c_str() + 4, "STARTTLS", 8) == 0 && starttls != nullptr) *starttls = 1;
    }
    if (l.size() == 3 || l[3] == ' ') {
      int c = 0;
      for (int i = 0; i < 3; ++i) c = c * 10 + (l[static_cast<size_t>(i)] >= '0' && l[static_cast<size_t>(i)] <= '9' ? l[static_cast<size_t>(i)] - '0' : 0);
      if (code != nullptr) *code = c;
      s().suivi.sans_borne();
      TRACE_valeur("*Code retour", c);
      return 0;
    }
    if (l[3] != '-') return echec("Err_Smtp_Reponse", "r\xE9ponse invalide : " + l);
  }
}

std::string base64(const std::string& octets) {
  size_t lg = 0;
  char* t = RFC822_encode_base64(octets.data(), octets.size(), &lg, 0);
  std::string r(t, lg);
  MAIL_libere(&t);
  return r;
}

void efface_secret(std::string& t) {
  std::fill(t.begin(), t.end(), '\0');
  t.clear();
}

// The greeting with the machine's name; 0 when 250 came.
int salue(const char* cmd, const std::string& nom, int* mecanismes, int* starttls) {
  int code = 0;
  if (mecanismes != nullptr) *mecanismes = 0;
  if (commande(cmd, nom.c_str(), &code, false, true, mecanismes, starttls) != 0 || code != 250) return -1;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- reply lines

int SMTP_remplit_tampon() {
  Session& se = s();
  return messagerie::remplit_tampon(se.socket, se.tampon.data(), SMTP_TAILLE_TAMPON, se.debut, se.nb,
                                    SMTP_DELAI, se.suivi);
}

int SMTP_lit_ligne(std::string& ligne, int garde_fin) {
  Session& se = s();
  ligne.clear();
  if (se.socket < 0) return -1;
  for (;;) {
    const char* b = se.tampon.data() + se.debut;
    for (int i = 0; i + 1 < se.nb; ++i) {
      if (b[i] == '\r' && b[i + 1] == '\n') {
        ligne.assign(b, static_cast<size_t>(garde_fin ? i + 2 : i));
        se.debut += i + 2;
        se.nb -= i + 2;
        if (se.nb == 0) se.debut = 0;
        return 0;
      }
    }
    if (SMTP_remplit_tampon() != 0) return -1;
  }
}

// ---------------------------------------------------------------- commands

int SMTP_commande(const char* cmd, const char* argument, int* code) {
  return commande(cmd, argument, code, false, false, nullptr, nullptr);
}

int SMTP_ehlo(const char* cmd, const char* argument, int* code, int* mecanismes, int* starttls) {
  if (mecanismes != nullptr) *mecanismes = 0;
  return commande(cmd, argument, code, false, true, mecanismes, starttls);
}

int SMTP_starttls(int socket, int mode, int starttls) {
  AppelTrace a("SMTP_starttls");
  TRACE_valeur("Mode TLS", mode);
  TRACE_valeur("STARTTLS offert", starttls);
  if (mode != SMTP_TLS_SI_OFFERT && mode != SMTP_TLS_TENTE && mode != SMTP_TLS_EXIGE) return 0;
  if (mode == SMTP_TLS_SI_OFFERT && !starttls) return 0;
  int code = 0;
  if (commande("STARTTLS", nullptr, &code, false, false, nullptr, nullptr) != 0) {
    // No reply that can be read: whether the server now waits for a
    // handshake is unknown, so nothing more goes in clear, in any mode.
    const std::string cause = refus("STARTTLS");
    ferme_session();
    return echec("Err_Smtp_Starttls", cause);
  }
  if (code == 220) {
    param_ssl.ssl = 1;
    s().debut = s().nb = 0;  // nothing received in clear is taken after the upgrade
    if (TCP_appelle_ssl(socket) != 0) {
      // The server agreed to TLS and the handshake failed (a refused
      // certificate above all): whatever the mode, not one more byte goes
      // over this connection, least of all the credentials in clear.
      const std::string cause = "STARTTLS : " + TCP_cause_tls();
      ferme_session();
      return echec("Err_Smtp_Tls", cause);
    }
  } else if (mode == SMTP_TLS_EXIGE) {
    const std::string cause = refus("STARTTLS");
    ferme_session();
    return echec("Err_Smtp_Starttls", cause);
  }
  s().err.efface();
  TRACE_valeur("*Code retour", 0);
  return 0;
}

int SMTP_auth_login(const char* login, const char* mot_de_passe) {
  AppelTrace a("SMTP_auth_login");
  TRACE_texte("Login", login);
  TRACE_texte("Mot de passe", NON_AFFICHE);
  int code = 0;
  std::string u = base64(login != nullptr ? login : "");
  std::string p = base64(mot_de_passe != nullptr ? mot_de_passe : "");
  const char* etape = "AUTH LOGIN";
  bool ok = commande("AUTH", "LOGIN", &code, false, false, nullptr, nullptr) == 0 && code == 334;
  if (ok) {
    etape = "AUTH LOGIN (utilisateur)";
    ok = commande(u.c_str(), nullptr, &code, false, false, nullptr, nullptr) == 0 && code == 334;
  }
  if (ok) {
    etape = "AUTH LOGIN (mot de passe)";
    ok = commande(p.c_str(), nullptr, &code, true, false, nullptr, nullptr) == 0 && code == 235;
  }
  efface_secret(p);
  if (!ok) {
    std::string d = refus(etape);
    ferme_session();
    return echec("Err_Smtp_Authentification", d);
  }
  TRACE_valeur("*Code retour", 0);
  return 0;
}

int SMTP_auth_plain(const char* login, const char* mot_de_passe) {
  AppelTrace a("SMTP_auth_plain");
  TRACE_texte("Login", login);
  TRACE_texte("Mot de passe", NON_AFFICHE);
  std::string l = login != nullptr ? login : "";
  std::string brut = l;
  brut += '\0';
  brut += l;
  brut += '\0';
  brut += mot_de_passe != nullptr ? mot_de_passe : "";
  std::string arg = "PLAIN " + base64(brut);
  efface_secret(brut);
  int code = 0;
  const bool ok = commande("AUTH", arg.c_str(), &code, true, false, nullptr, nullptr) == 0 && code == 235;
  efface_secret(arg);
  if (!ok) {
    std::string d = refus("AUTH PLAIN");
    ferme_session();
    return echec("Err_Smtp_Authentification", d);
  }
  TRACE_valeur("*Code retour", 0);
  return 0;
}

// ---------------------------------------------------------------- session

int SMTP_connecte(const char* serveur, const char* login, const char* mot_de_passe, int mode) {
  AppelTrace a("SMTP_connecte");
  TRACE_texte("Serveur", serveur);
  TRACE_texte("Login", login);
  TRACE_texte("Mot de passe", NON_AFFICHE);
  TRACE_valeur("Mode TLS", mode);
  s().err.efface();
  param_ssl.ssl = 0;
  Session& se = s();
  if (se.socket >= 0) return echec("Err_Smtp_SessionOuverte", serveur != nullptr ? serveur : "");
  se.forme = SMTP_FORME_EHLO;
  se.debut = se.nb = 0;
  se.copie = -1;
  se.coupure.clear();

  std::string hote;
  int port = SMTP_PORT;
  MAIL_hote_port(serveur, hote, &port);
  auto rate = [&](const char* cle, std::string detail) {
    ferme_session();
    return echec(cle, detail);
  };
  const int sock = TCP_ouvre();
  if (sock < 0) return rate("Err_Smtp_Appel", raison_tcp(hote));
  se.socket = sock;
  if (TCP_appelle(sock, hote.c_str(), port) != 0)
    return rate("Err_Smtp_Appel", raison_tcp(hote + ":" + std::to_string(port)));
  if (mode == SMTP_TLS_IMMEDIAT) {
    param_ssl.ssl = 1;
    if (TCP_appelle_ssl(sock) != 0) return rate("Err_Smtp_Tls", TCP_cause_tls());
  }
  int code = 0;
  if (SMTP_commande(nullptr, nullptr, &code) != 0 || code != 220) return rate("Err_Smtp_Accueil", refus("accueil"));

  std::string nom(256, '\0');
  if (SYS_nom_machine(nom.data(), nom.size()) != 0 || nom[0] == '\0')
    nom = "localhost";
  else
    nom.resize(std::strlen(nom.c_str()));

  int mecanismes = 0, starttls = 0;
  // Without EHLO the server knows no extension: HELO, and neither TLS nor AUTH.
  auto repli_helo = [&]() {
    // A connection lost or an EHLO reply cut short: nothing more to say.
    if (se.socket < 0) {
      const std::string d = se.err.detail;
      return rate("Err_Smtp_Salutation", d);
    }
    se.forme = SMTP_FORME_HELO;
    if (salue("HELO", nom, nullptr, nullptr) != 0) return rate("Err_Smtp_Salutation", refus("HELO"));
    if (mode == SMTP_TLS_EXIGE && param_ssl.ssl == 0)
      return rate("Err_Smtp_Starttls", "EHLO refus\xE9 : STARTTLS impossible");
    s().err.efface();
    TRACE_valeur("*Code retour", 0);
    return 0;
  };
  if (salue("EHLO", nom, &mecanismes, &starttls) != 0) return repli_helo();
  if (SMTP_starttls(sock, mode, starttls) != 0) {
    std::string cle = se.err.cle, d = se.err.detail;
    return rate(cle.c_str(), d);
  }
  if (mode > SMTP_TLS_IMMEDIAT && param_ssl.ssl != 0) {
    if (salue("EHLO", nom, &mecanismes, &starttls) != 0) return repli_helo();
  }
  if (login != nullptr && login[0] != '\0') {
    int rc = 0;
    if (mecanismes & SMTP_AUTH_LOGIN)
      rc = SMTP_auth_login(login, mot_de_passe);
    else if (mecanismes & SMTP_AUTH_PLAIN)
      rc = SMTP_auth_plain(login, mot_de_passe);
    if (rc != 0) {
      std::string cle = se.err.cle, d = se.err.detail;
      return rate(cle.c_str(), d);
    }
  }
  s().err.efface();
  TRACE_valeur("*Code retour", 0);
  return 0;
}

int SMTP_deconnecte() {
  AppelTrace a("SMTP_deconnecte");
  s().err.efface();
  if (s().socket < 0) return echec("Err_Smtp_SessionFermee", "QUIT");
  int code = 0;
  SMTP_commande("QUIT", nullptr, &code);
  ferme_session();
  s().err.efface();
  TRACE_valeur("*Code retour", 0);
  return 0;
}

bool SMTP_adresse_valide(const MailAdresse* a) {
  if (a == nullptr) return false;
  auto texte_sur = [](const char* t) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t); p != nullptr && *p; ++p)
      if (*p < ' ' || *p >= 127) return false;
    return true;
  };
  if (!texte_sur(a->mailbox) || !texte_sur(a->adl) || !texte_sur(a->host)) return false;
  const std::string h = a->host != nullptr ? a->host : "";
  if (h.empty() || h[0] == '@') return true;
  // An address literal, or a domain of letters, digits and hyphens.
  if (h.front() == '[') return h.size() > 2 && h.back() == ']' && h.find_first_of("[]\\ ", 1) == h.size() - 1;
  bool debut = true;
  for (char c : h) {
    if (c == '.') {
      if (debut) return false;
      debut = true;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || (c == '-' && !debut)) {
      debut = false;
    } else {
      return false;
    }
  }
  return !debut;
}

int SMTP_destinataires(const MailAdresse* liste) {
  for (const MailAdresse* a = liste; a != nullptr; a = a->next) {
    if (a->host == nullptr) continue;
    std::string arg = "TO:<";
    RFC822_ecrit_adresses(arg, a);
    arg += '>';
    int code = 0;
    if (SMTP_commande("RCPT", arg.c_str(), &code) != 0 || code != 250)
      return echec("Err_Smtp_Destinataire", refus("RCPT " + arg));
  }
  return 0;
}

int SMTP_envoi(MailEnveloppe* env, MailCorps* body, int copie, const std::function<int()>& avant_fin) {
  AppelTrace a("SMTP_envoi");
  s().err.efface();
  Session& se = s();
  if (se.socket < 0) return echec("Err_Smtp_SessionFermee", "");
  if (env == nullptr || (env->to == nullptr && env->cc == nullptr && env->bcc == nullptr))
    return echec("Err_Smtp_SansDestinataire", "");

  // The text is prepared before the dialogue, so that a message that cannot
  // be written is refused before DATA.
  std::string raison;
  if (body != nullptr && RFC822_encode_corps(env, body, &raison) != 0) return echec("Err_Smtp_Message", raison);
  // An address goes into a command line: it must be one.
  for (const MailAdresse* l : {env->return_path, env->to, env->cc, env->bcc})
    for (const MailAdresse* a = l; a != nullptr; a = a->next)
      if (a->host != nullptr && !SMTP_adresse_valide(a))
        return echec("Err_Smtp_Message",
                     std::string("adresse invalide : ") + (a->mailbox != nullptr ? a->mailbox : "") + "@" + a->host);
  std::string entete;
  if (RFC822_ecrit_entete(entete, env, body) != 0) return echec("Err_Smtp_Message", "en-t\xEAte invalide");
  std::vector<char> tampon(std::max<size_t>(SMTP_TAILLE_ENTETE, entete.size() + 1));

  int code = 0;
  if (SMTP_commande("RSET", nullptr, &code) != 0) return echec("Err_Smtp_Reponse", refus("RSET"));
  std::string de = "FROM:<";
  RFC822_ecrit_adresses(de, env->return_path);
  de += '>';
  if (SMTP_commande("MAIL", de.c_str(), &code) != 0 || code != 250)
    return echec("Err_Smtp_Expediteur", refus("MAIL " + de));
  if (SMTP_destinataires(env->to) != 0 || SMTP_destinataires(env->cc) != 0 || SMTP_destinataires(env->bcc) != 0) {
    std::string d = se.err.detail;
    return echec("Err_Smtp_Destinataire", d);
  }
  if (SMTP_commande("DATA", nullptr, &code) != 0 || code != 354) return echec("Err_Smtp_Donnees", refus("DATA"));

  se.copie = copie > 0 ? copie : -1;
  se.copie_en_defaut = false;
  const int rc = RFC822_ecrit_message(tampon.data(), tampon.size(), env, body, SMTP_ecrit_donnees);
  se.copie = -1;
  if (rc != 0) {
    // The server is still reading the text: the session cannot go on.
    const bool copie_ratee = se.copie_en_defaut;
    std::string d = raison_tcp("DATA : texte non transmis");
    ferme_session();
    if (copie_ratee) return echec("Err_Smtp_Copie", "copie du message");
    return echec("Err_Smtp_Donnees", d);
  }
  if (SMTP_fin_texte(avant_fin) != 0) return -1;
  TRACE_valeur("*Code retour", 0);
  return 0;
}

int SMTP_fin_texte(const std::function<int()>& avant_fin) {
  if (avant_fin && avant_fin() != 0) {
    // Without its "." the server drops the text.
    ferme_session();
    return echec("Err_Smtp_Donnees", ". : non envoy\xE9, l'envoi n'a pu \xEAtre enregistr\xE9");
  }
  int code = 0;
  // The whole text has left: without a reply, the server may have taken
  // the message, which must not read as a plain failure to send again.
  if (SMTP_commande(".", nullptr, &code) != 0) return echec("Err_Smtp_IssueInconnue", refus("."));
  if (code != 250) return echec("Err_Smtp_Donnees", refus("."));
  return 0;
}

// ---------------------------------------------------------------- text

int SMTP_ecrit(const char* donnees, int64_t n) {
  Session& se = s();
  if (donnees == nullptr || n < 0) return -1;
  if (n == 0) return 0;
  if (se.copie > 0 && FIC_ecrire(se.copie, donnees, static_cast<size_t>(n)) != n) {
    se.copie_en_defaut = true;
    return -1;
  }
  for (int64_t fait = 0; fait < n;) {
    const int bloc = static_cast<int>(std::min<int64_t>(SMTP_TAILLE_BLOC, n - fait));
    if (TCP_ecrire(se.socket, donnees + fait, bloc) != 0) return -1;
    fait += bloc;
  }
  return 0;
}

int SMTP_ecrit_texte(const char* texte, int64_t n) {
  if (texte == nullptr || n < 0) return -1;
  Session& se = s();
  // Every line goes out ending in CR LF (a lone CR or LF is one: RFC 5321
  // allows no other, and a server that ends lines at LF alone must not
  // read the end of the text or a command inside it), and a line that
  // starts with "." gets a second one.
  std::string bloc;
  bloc.reserve(static_cast<size_t>(std::min<int64_t>(n, 65536)) + 64);
  auto vide = [&]() {
    const int rc = bloc.empty() ? 0 : SMTP_ecrit(bloc.data(), static_cast<int64_t>(bloc.size()));
    bloc.clear();
    return rc;
  };
  for (int64_t i = 0; i < n; ++i) {
    const char c = texte[i];
    if (se.cr) {
      se.cr = false;
      bloc += "\r\n";
      se.debut_ligne = true;
      if (c == '\n') continue;
    }
    if (c == '\r') {
      se.cr = true;
      continue;
    }
    if (c == '\n') {
      bloc += "\r\n";
      se.debut_ligne = true;
    } else {
      if (se.debut_ligne && c == '.') bloc += '.';
      bloc += c;
      se.debut_ligne = false;
    }
    if (bloc.size() >= 65536 && vide() != 0) return -1;
  }
  return vide();
}

int SMTP_ecrit_donnees(std::string_view texte) {
  return SMTP_ecrit_texte(texte.data(), static_cast<int64_t>(texte.size()));
}

// ---------------------------------------------------------------- base64

int SMTP_taille_base64(int n) {
  const int t = 4 * ((n + 2) / 3);
  return t + 2 * (t / 64) + 2;
}

int SMTP_encode_base64(const void* donnees, int n, char* out, int taille) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char* d = static_cast<const unsigned char*>(donnees);
  if (out == nullptr || taille <= 0 || (d == nullptr && n > 0)) return 0;
  int w = 0, ligne = 0;
  auto met = [&](char c) {
    if (w >= taille) return false;
    out[w++] = c;
    return true;
  };
  int i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    if (!met(alphabet[v >> 18]) || !met(alphabet[(v >> 12) & 63]) || !met(alphabet[(v >> 6) & 63]) ||
        !met(alphabet[v & 63]))
      return w;
    ligne += 4;
    if (ligne >= 64) {
      if (w + 2 <= taille) {
        out[w++] = '\r';
        out[w++] = '\n';
      }
      ligne = 0;
    }
  }
  if (i < n) {
    const unsigned v = (d[i] << 16) | (i + 1 < n ? d[i + 1] << 8 : 0);
    if (!met(alphabet[v >> 18]) || !met(alphabet[(v >> 12) & 63]) ||
        !met(i + 1 < n ? alphabet[(v >> 6) & 63] : '=') || !met('='))
      return w;
    ligne += 4;
  }
  if (ligne > 0 && w + 2 <= taille) {
    out[w++] = '\r';
    out[w++] = '\n';
  }
  return w;
}

const char* SMTP_erreur() { return s().err.cle.c_str(); }
bool SMTP_echec_tls() { return s().err.cle == "Err_Smtp_Tls" || s().err.cle == "Err_Smtp_Starttls"; }
const char* SMTP_erreur_detail() { return s().err.detail.c_str(); }

void SMTP_raz() {
  if (s().socket >= 0) TCP_ferme(s().socket);
  s().socket = -1;
  s().debut = s().nb = 0;
  s().copie = -1;
  s().err.efface();
}

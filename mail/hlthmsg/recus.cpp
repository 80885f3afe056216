// The mails already received, kept beside the library's data so that a
// mail served again (a replay, or a session cut before the server deleted
// it) is known and not stored twice.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hlthmsg_interne.h"
#include "horodate.h"
#include "mailcommun.h"

namespace hlth {

namespace {

// A Message-ID as one field of a line: no blank or control character.
std::string champ(const std::string& message_id) {
  std::string v;
  for (char ch : message_id.substr(0, 255))
    if (static_cast<unsigned char>(ch) > ' ') v += ch;
  return v;
}

}  // namespace

namespace {

std::string sha256(const char* octets, size_t n) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned l = 0;
  char h[2 * EVP_MAX_MD_SIZE + 1] = "";
  if (EVP_Digest(octets, n, d, &l, EVP_sha256(), nullptr) != 1 ||
      OPENSSL_buf2hexstr_ex(h, sizeof h, nullptr, d, l, '\0') != 1)
    return "";
  return h;
}

}  // namespace

std::string empreinte_corps(const std::string& mail) {
  size_t debut = mail.find("\r\n\r\n");
  size_t l = 4;
  if (debut == std::string::npos || mail.find("\n\n") < debut) {
    debut = mail.find("\n\n");
    l = 2;
  }
  if (debut == std::string::npos) return "";
  return sha256(mail.data() + debut + l, mail.size() - debut - l);
}

std::string empreinte_signee(const std::string& contenu) {
  // Apart from a plain mail's digests; line ends are the one thing a
  // signature lets a relay change.
  std::string t = "signe:";
  t.reserve(contenu.size() + t.size());
  for (char c : contenu)
    if (c != '\r') t += c;
  return sha256(t.data(), t.size());
}

Recus::Recus() {
  std::string texte;
  const int rc = MAILCOM_lit_fichier(RECUS, texte);
  if (rc != MAILCOM_OK && rc != MAILCOM_MESURE)
    throw Fatal{"Erreur lecture du journal des messages recus", RECUS};
  const std::string limite = TPS_horodate_decale(-static_cast<int64_t>(RECUS_JOURS) * 86400);
  size_t lus = 0;
  for (size_t d = 0; d < texte.size();) {
    size_t f = texte.find('\n', d);
    if (f == std::string::npos) f = texte.size();
    const std::string l = texte.substr(d, f - d);
    d = f + 1;
    ++lus;
    const size_t a = l.find(' ');
    const size_t b = a == std::string::npos ? a : l.find(' ', a + 1);
    if (b == std::string::npos) continue;
    Ligne x{l.substr(0, a), l.substr(a + 1, b - a - 1), l.substr(b + 1)};
    // Records past their age go; a line cut by a stop is no record.
    if (x.horodate.size() != 14 || x.horodate < limite || x.empreinte.size() != 64) continue;
    lignes_.push_back(x);
  }
  if (lignes_.size() > RECUS_MAX) lignes_.erase(lignes_.begin(), lignes_.end() - RECUS_MAX);
  if (lignes_.size() != lus) {
    std::string t;
    for (const Ligne& x : lignes_) t += x.horodate + " " + x.empreinte + " " + x.message_id + "\n";
    if (MAILCOM_remplace(RECUS, [&](const std::string& provisoire) {
          return MAILCOM_ecrit_fichier(provisoire.c_str(), t.data(), t.size()) == MAILCOM_OK;
        }) != MAILCOM_OK)
      throw Fatal{"Erreur ecriture du journal des messages recus", RECUS};
  }
}

std::string Recus::connu(const std::string& empreinte, const std::string& message_id, bool signe) const {
  if (empreinte.empty()) return "";
  const std::string id = champ(message_id);
  for (const Ligne& x : lignes_)
    if (x.empreinte == empreinte && (signe || x.message_id == id)) return x.horodate;
  return "";
}

bool Recus::ajoute(const std::string& empreinte, const std::string& message_id) {
  if (empreinte.empty()) return true;
  const Ligne x{TPS_horodate(), empreinte, champ(message_id)};
  const std::string l = x.horodate + " " + x.empreinte + " " + x.message_id + "\n";
  const int fd = ::open(RECUS, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) lignes_.push_back(x);
  return ok;
}

}  // namespace hlth

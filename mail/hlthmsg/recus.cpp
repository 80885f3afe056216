// The mails already received, kept beside the library's data so that a
// mail served again (a replay, or a session cut before the server deleted
// it) is known and not stored twice.
#include <string>

#include "hlthmsg_interne.h"
#include "mailcommun.h"

namespace hlth {

std::string empreinte_signee(const std::string& contenu) {
  // Apart from a plain mail's digests; line ends are the one thing a
  // signature lets a relay change.
  std::string t = "signe:";
  t.reserve(contenu.size() + t.size());
  for (char c : contenu)
    if (c != '\r') t += c;
  return MAILCOM_sha256(t.data(), t.size());
}

Recus::Recus() {
  const int rc = charge(RECUS, RECUS_JOURS, RECUS_MAX);
  if (rc == MAILCOM_LECTURE) throw Fatal{"Erreur lecture du journal des messages recus", RECUS};
  if (rc != MAILCOM_OK) throw Fatal{"Erreur ecriture du journal des messages recus", RECUS};
}

}  // namespace hlth

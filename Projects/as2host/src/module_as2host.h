// Built-in module _as2host of the interpreter: what the AS2 server package
// needs of the system, all calls serialised by one lock (the request layer
// has one connection). Each call lets go of the interpreter's lock while it
// works, so that the package's event loop keeps serving its connections
// while one of its workers waits for the database or the crypto library.
//
//   arret() -> bool                       stop asked by the service
//   journal(texte)                        one error-log line
//   partenaire(nom_as2) -> (clt, par)     active partner of that AS2 name
//                                         over every customer, (0, 0) when none
//   partenaire_client(clt, nom) -> par    the same within one customer, 0
//   certificat(clt, par, usage, cle) -> (code, certificat, cle, phrase)
//   dechiffre(der, cert, cle, phrase) -> (ok, octets | texte d'erreur)
//   verifie(signature, contenu, cert) -> (ok, texte d'erreur)
//   signe(contenu, cert, cle, phrase) -> (ok, der | texte d'erreur)
//   mic(octets) -> base64 SHA-1
//   hotes_partenaire(clt, par) -> [hote] hosts of the endpoints the hub
//                                         sends to that partner by AS2 (empty
//                                         on a failure, logged)
//   noms_partenaires() -> [nom]           AS2 names of the active partners
//                                         of every customer (None on a
//                                         failure, logged)
//   enregistre(champs, fichier) -> SA2_ID  unless a message of that
//                                         Message-ID (same bytes) was stored
//                                         from that sender (signed too, when
//                                         this one is): 0, nothing stored;
//                                         else stores the file (path, or
//                                         None) and writes the SERVAS2 row in
//                                         one transaction; the check and the
//                                         store hold a database lock of the
//                                         Message-ID (-2, nothing stored:
//                                         another process holds it); -1 on
//                                         failure; when the file alone fails,
//                                         the row and champs get its error
#pragma once

// Registers the module; call before the interpreter starts.
void declare_module_as2host();
// The flag read by arret().
void demande_arret_as2host(bool arret);
// One statement, under the module's lock, that proves the database session
// still serves: 0, or -1 (a lost session is then said by the request
// layer, which ends the run with a failure status).
int controle_session_as2host();

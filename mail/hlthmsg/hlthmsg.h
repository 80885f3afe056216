// hlthmsg: HPRIM Net messaging (secure mail between health professionals)
// driven by one XML request. Sends files and the own certificate, collects
// the POP3 box (messages, acknowledgements, certificate mails) and stores
// certificates and keys, through the S/MIME library zqsmime. Keeps, in the
// caller's current directory: the configuration "paramgene.xml", the
// certificate bank "bnk", the local directory "annuaire.xml", the record
// of the mails received "messages_recus.txt" and its error log
// "libhlthmsg.err".
//
// One caller at a time in a process (configuration, counters and the
// fixed work files of the current directory are shared).
#pragma once

#define HLTHMSG_API extern "C" __attribute__((visibility("default")))

// Room of the caller's error text ("%s : %s", cut to fit).
inline constexpr int HLTHMSG_TAILLE_ERREUR = 512;
// Smallest response buffer; at most (size / 1024) results are written.
inline constexpr int HLTHMSG_TAILLE_MINI = 1024;

// Runs the requests of the XML text (the children of its first descendant
// Requete: Envoi, EnvoiCertificat, Reception, StockeCertificat) and writes
// the response <Hlthmsg><Reponse>...</Reponse></Hlthmsg>, indented, into
// the buffer. 0 every request handled; -1 nothing handled (the buffer is
// emptied); -2 an error after at least one request was handled (the
// response so far is in the buffer). The error text says why.
HLTHMSG_API int Hlthmsg(const char* requete, char* reponse, int taille_reponse, char* erreur);

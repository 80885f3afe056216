// What the HTTP collector, the HTTP sender and the web-service call share:
// the HTTP client library loaded at run time (libhttp.so in RepBin) and its
// request wrappers, forms, URLs, the client certificate of a partner and the
// check of the server's certificate, and the dial-up and VPN links.
//
// URLs never carry credentials: the login and password of a row go to the
// library as options. Parameter names and values are percent-encoded; the
// rest of a URL keeps its characters, only bytes that a URL cannot hold are
// encoded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libhttp.h"

// Form of a POST or of a SOAP request (entries in order). An entry with a
// content type is a file part whose value is the path of the file.
struct Formulaire {
  struct Entree {
    std::string nom, valeur, type;
  };
  std::vector<Entree> entrees;
  void ajoute(std::string nom, std::string valeur, std::string type = "") {
    entrees.push_back({std::move(nom), std::move(valeur), std::move(type)});
  }
};

// Who the request is made as: client certificate (empty: none), its key
// and pass phrase, the row's HTTP login, and the longest time a request may
// take (seconds, 0: the library's own limits).
struct ClientHttp {
  std::string certificat, cle, phrase;
  std::string utilisateur, mot_de_passe;
  long delai_max = 0;
};

// Loads the library once per process: 0, -3 when the file cannot be loaded,
// -2 when one of the four request functions is missing. A failed load is
// tried again by the next request.
int charge_libhttp(std::string& erreur);

// A sender's step just before its request can be whole at the server (the
// last byte of the body; a GET: once connected, before it leaves): 0 goes on, anything else
// abandons the request there, unfinished (see the library's hook). Called
// at most once per request; a library without the hook has it called
// before the request.
using EngagementHttp = std::function<int()>;

// Once the whole request left, the one answer that proves the server did
// not take it: a refusal of the request as sent (4xx). Anything else (no
// answer, a cut or unreadable one, a 5xx, which a gateway's 502 or 504
// gives whatever the origin server did, a 2xx other than 200) leaves the
// request possibly stored or acted on.
inline bool refus_prouve(int statut) { return statut >= 400 && statut < 500; }

// Request wrappers: 0 when the server answered 200 (message empty); the
// certificate code when the server's certificate was refused (message of
// the code); else the HTTP status (100: no answer) with "Err_HTTP_Connexion";
// -1 with "Err_HTTP_API" when the library cannot be loaded. A request is
// done only when the result is 0 and the message empty. Once the engine is
// asked to stop, a request gives way within a second (a library without
// the hook of the waits runs it out): no answer then (100), its message
// ending with "Err_HTTP_Arret"; the caller, finding the stop asked
// (arret_signale), leaves its row as its rules say for a stop.
int requete_http_get(const std::string& url, const std::string& reponse, const ClientHttp& client,
                     std::string& message, const EngagementHttp& engage = {});
int requete_http_post(const std::string& url, const Formulaire& formulaire,
                      const std::string& reponse, const ClientHttp& client, std::string& message,
                      const EngagementHttp& engage = {});
int requete_http_soap(const std::string& url, const std::string& methode,
                      const std::string& requete, const std::string& type_contenu,
                      const std::string& reponse, const ClientHttp& client, std::string& message,
                      const EngagementHttp& engage = {});
int requete_http_put(const std::string& url, const std::string& fichier,
                     const std::string& type_contenu, const std::string& reponse,
                     const ClientHttp& client, std::string& message, const EngagementHttp& engage = {});

// The server's certificate hook: writes the certificate into RepTmp
// ("http.server.certificate-<process>.cer") and checks it under the
// certificate strategy. 0 accepted, -1 refused (the code is kept for the
// wrapper).
int rappel_certificat_serveur(x509_st* certificat);

// Client certificate of the sending partner (usage: client authentication),
// with its key file and pass phrase; nothing when the partner has none.
// 0, or -1 on a database failure (logged).
int certificat_client(int par_id, ClientHttp& client);

// ------------------------------------------------------------------ URLs

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string encode_composant_url(const std::string& texte);
// Bytes a URL cannot hold (controls, blank, non-ASCII, "\"<>\\^`{|}") as %XX;
// everything else kept.
std::string encode_texte_url(const std::string& texte);
// Base URL of a row. With a login: the scheme and the host of E_URL (its
// first two non-empty "/" fields, "%s//%s"), the rest of E_URL dropped;
// else E_URL as it is. The credentials are not put in.
std::string url_base(const std::string& e_url, const std::string& login);
// Appends the pairs, encoded: the first with "?" unless the URL already
// holds one, then "&".
std::string ajoute_parametres(std::string url,
                              const std::vector<std::pair<std::string, std::string>>& paires);

// ------------------------------------------------------------------ links

// Dial-up entry and VPN profile of a row (empty: none).
struct LiensRow {
  std::string ras, ras_utilisateur, ras_mot_de_passe;
  std::string vpn, vpn_utilisateur, vpn_mot_de_passe;
};
inline constexpr int NUMERR_HTTP_RAS = 76001;
inline constexpr int NUMERR_HTTP_REQUETE = 76002;
inline constexpr int NUMERR_HTTP_VPN = 76006;
// What the links of a row left open.
struct LiensOuverts {
  bool ras = false;
  bool vpn = false;
};
// Through the link layer: the dial-up connection the row names, or else its
// VPN profile; a link already open stays. 0, 1 (dial-up failed) or 2 (VPN
// failed) with the message, nothing left open then.
int ouvre_lien_distant(LiensOuverts& ouverts, const LiensRow& liens, std::string& message);
// Closes the VPN link, then the dial-up connection.
void ferme_lien_distant(LiensOuverts& ouverts);
// Opens the links of a row: 0, or the error number (76001, 76006) with
// the message.
int ouvre_liens(const LiensRow& liens, std::string& message);
// Closes what ouvre_liens opened.
void ferme_liens(const LiensRow& liens);

// Path of a work file in RepTmp.
std::string chemin_tmp(const std::string& nom);

// Text of a key with its %s / %d filled in.
std::string texte_cle(const char* cle, std::initializer_list<std::string_view> valeurs = {});

// Unloads nothing, forgets the loaded entry points and the kept code (tests).
void reset_http();

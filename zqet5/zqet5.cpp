// Entry point, operation table and the session operations of the line
// client library: argument checks, trace frame, and the libelle.
#include "zqet5.h"


#include <cstdio>
#include <cstring>
#include <string>

#include "modem.h"
#include "serie.h"
#include "trace.h"
#include "zqet5_appel.h"
#include "zqet5_interne.h"
#include "zqet5_operations.h"
#include "zqet5_secu.h"
#include "zqet5_transfert.h"

namespace {

std::string texte(const char* s) { return LIGNE_texte(s); }
std::string nombre(long n) { return LIGNE_nombre(n); }

void trace_texte(const char* label, const char* s) { TRACE_texte(label, s); }

// Checks and stores an argument; false when PARAM_verifie refuses it.
bool modem_ok(int id, const std::string& v) { return MODEM_param(id, v.c_str()) == 0; }
bool lien_ok(int id, const std::string& v) { return LIEN_param(id, v.c_str()) == 0; }

struct Session {
  const char* logon1;
  const char* logon2;
  const char* demandeur;
  const char* serveur;
  const char* controle_acces;
  int32_t taille_fpdu, intervalle, fenetre, crc, resync;
};

void trace_session(const Session& s) {
  trace_texte("Logon 1", s.logon1);
  // Logon 2 is the pre-connection password, the access control PI 5's.
  trace_texte("Logon 2", MASQUE);
  trace_texte("Identifiant demandeur", s.demandeur);
  trace_texte("Identifiant serveur", s.serveur);
  trace_texte("Controle d'acces", MASQUE);
  TRACE_valeur("Taille maximum FPDU", s.taille_fpdu);
  TRACE_valeur("Intervalle entre points de synchro", s.intervalle);
  TRACE_valeur("Fenetre d'aquittement", s.fenetre);
  TRACE_valeur("Utilisation du CRC", s.crc);
  TRACE_valeur("Resynchronisation", s.resync);
}

// Link, pre-connection, CONNECT; the libelle gets the failing phase.
int ouvre_session(Appel& a, const Session& s) {
  // A longer text would be cut into another identity: refused instead.
  const struct {
    const char* label;
    const char* valeur;
    size_t largeur;
    bool secret;
  } champs[] = {{"Logon 1", s.logon1, 24, false},
                {"Logon 2", s.logon2, 8, true},
                {"Identifiant demandeur", s.demandeur, 24, false},
                {"Identifiant serveur", s.serveur, 24, false},
                {"Controle d'acces", s.controle_acces, 16, true}};
  for (const auto& c : champs)
    if (texte(c.valeur).size() > c.largeur)
      return a.refus(c.label, c.secret ? std::string(MASQUE) : texte(c.valeur));
  EtatZqet5& z = zqet5();
  raz_erreur();
  transfert_raz();
  if (z.profil_etebac5) SECU_raz();
  z.connecte = false;
  ReglagesSession& r = z.reglages;
  r.logon1 = texte(s.logon1);
  if (r.logon1.empty()) r.logon1 = z.profil_etebac5 ? "ETEBAC5" : "PESIT";
  r.logon2 = texte(s.logon2);
  r.demandeur = texte(s.demandeur);
  r.serveur = texte(s.serveur);
  r.controle_acces = texte(s.controle_acces);
  r.taille_fpdu = s.taille_fpdu;
  r.intervalle = s.intervalle;
  r.fenetre = s.fenetre;
  r.controle = s.crc;
  r.resync = s.resync;
  r.type_acces = 2;
  if (session_ouvre_lien() != SESSION_OK) return a.echec("Connexion");
  if (session_preconnexion() != SESSION_OK) {
    session_ferme_lien();
    return a.echec("Pr" E_AIGU "connexion");
  }
  int rc = session_connecte();
  if (rc == SESSION_ABORT) {
    session_abort();
    session_purge(150);
  }
  if (rc != SESSION_OK) {
    session_ferme_lien();
    return a.echec("FPDU-CONNECT");
  }
  z.connecte = true;
  return a.fin(0);
}

int ZQET5_param_portserie(const char* port, const char* vitesse, int32_t controle,
                          int32_t test_dsr, char* libelle) {
  return LIGNE_param_portserie("ZQET5_param_portserie", port, vitesse, controle, test_dsr, libelle,
                               ZQET5_TAILLE_LIBELLE);
}

int ZQET5_param_modem(const char* commande1, const char* commande2, const char* commande3,
                      const char* commande4, const char* commande5, const char* appel_ok,
                      const char* appel_nok, int32_t delai_appel, char* libelle) {
  return LIGNE_param_modem("ZQET5_param_modem", commande1, commande2, commande3, commande4,
                           commande5, appel_ok, appel_nok, delai_appel, libelle,
                           ZQET5_TAILLE_LIBELLE);
}

int ZQET5_param_pad(const char* pad1, const char* pad2, int32_t transparent, int32_t delai_envoi,
                    int32_t longueur_break, int32_t mode, char* libelle) {
  Appel a("ZQET5_param_pad", libelle);
  trace_texte("Chaine de commande pad 1", pad1);
  trace_texte("Chaine de commande pad 2", pad2);
  TRACE_valeur("Pad en mode transparent", transparent);
  TRACE_valeur("Temporisation d'envoi de donn" E_AIGU "es", delai_envoi);
  TRACE_valeur("Longueur du break", longueur_break);
  TRACE_valeur("Mode de fonctionnement du pad", mode);
  if (LIGNE_verifie_pad(a.ligne(), pad1, pad2, transparent, delai_envoi, longueur_break) != 0)
    return LIGNE_REFUS;
  if (mode != 1 && mode != 2) return a.refus("Flag Mode fonctionnement PAD incorrect", nombre(mode));
  LIEN_param(LIEN_P_MEDIA, mode == 1 ? "M" : "T");
  return a.fin(0);
}

int ZQET5_connecte(const char* telephone, const char* x25, const char* donnees_x25,
                   const char* nui, const char* logon1, const char* logon2, const char* demandeur,
                   const char* serveur, const char* controle_acces, int32_t taille_fpdu,
                   int32_t intervalle, int32_t fenetre, int32_t crc, int32_t resync,
                   char* libelle) {
  Appel a("ZQET5_connecte", libelle);
  const Session s{logon1, logon2, demandeur, serveur, controle_acces, taille_fpdu,
                  intervalle, fenetre, crc, resync};
  trace_texte("Numero de telephone", telephone);
  trace_texte("Numero X25", x25);
  trace_texte("Donnees complementaires X25", donnees_x25);
  trace_texte("NUI", nui);
  trace_session(s);
  if (!modem_ok(MODEM_P_NUMERO, texte(telephone)))
    return a.refus("Num" E_AIGU "ro de t" E_AIGU "l" E_AIGU "phone incorrect", texte(telephone));
  if (!lien_ok(LIEN_P_X25, texte(x25))) return a.refus("Num" E_AIGU "ro X25 incorrect", texte(x25));
  if (!lien_ok(LIEN_P_DONNEES_APPEL, texte(donnees_x25)))
    return a.refus("Donn" E_AIGU "es compl" E_AIGU "mentaires X25 incorrectes", texte(donnees_x25));
  if (!lien_ok(LIEN_P_NUI, texte(nui))) return a.refus("NUI incorrect", texte(nui));
  return ouvre_session(a, s);
}

int ZQET5_connecte_ip(const char* adresse, int32_t port, const char* ras_nom,
                      const char* ras_login, const char* ras_mot_de_passe, const char* vpn_profil,
                      const char* vpn_login, const char* vpn_mot_de_passe, const char* logon1,
                      const char* logon2, const char* demandeur, const char* serveur,
                      const char* controle_acces, int32_t taille_fpdu, int32_t intervalle,
                      int32_t fenetre, int32_t crc, int32_t resync, char* libelle) {
  Appel a("ZQET5_connecte_ip", libelle);
  const Session s{logon1, logon2, demandeur, serveur, controle_acces, taille_fpdu,
                  intervalle, fenetre, crc, resync};
  trace_texte("Adresse IP", adresse);
  TRACE_valeur("Numero de port IP", port);
  trace_texte("Nom connexion acces a distance", ras_nom);
  trace_texte("Login RAS", ras_login);
  trace_texte("Mot de passe RAS", MASQUE);
  trace_texte("Nom profil VPN", vpn_profil);
  trace_texte("Login VPN", vpn_login);
  trace_texte("Mot de passe VPN", MASQUE);
  trace_session(s);
  if (!lien_ok(LIEN_P_IP, texte(adresse))) return a.refus("Adresse IP incorrecte", texte(adresse));
  if (!lien_ok(LIEN_P_PORT_IP, nombre(port))) return a.refus("Port IP incorrect", nombre(port));
  if (!lien_ok(LIEN_P_RAS_ENTREE, texte(ras_nom)))
    return a.refus("Nom connexion RAS incorrecte", texte(ras_nom));
  if (!lien_ok(LIEN_P_RAS_UTILISATEUR, texte(ras_login)))
    return a.refus("Nom login RAS incorrect", texte(ras_login));
  if (!lien_ok(LIEN_P_RAS_MOT_DE_PASSE, texte(ras_mot_de_passe)))
    return a.refus("Mot de passe RAS incorrect", MASQUE);
  if (!lien_ok(LIEN_P_VPN_PROFIL, texte(vpn_profil)))
    return a.refus("Nom profil VPN incorrect", texte(vpn_profil));
  if (!lien_ok(LIEN_P_VPN_UTILISATEUR, texte(vpn_login)))
    return a.refus("Nom login VPN incorrect", texte(vpn_login));
  if (!lien_ok(LIEN_P_VPN_MOT_DE_PASSE, texte(vpn_mot_de_passe)))
    return a.refus("Mot de passe VPN incorrect", MASQUE);
  return ouvre_session(a, s);
}

int ZQET5_deconnecte(char* libelle) {
  Appel a("ZQET5_deconnecte", libelle);
  EtatZqet5& z = zqet5();
  if (z.connecte) {
    int rc = session_libere();
    if (rc == SESSION_ABORT) session_abort();
    session_ferme_lien();
  }
  z.connecte = false;
  if (libelle != nullptr) libelle[0] = '\0';
  return a.fin(0);
}

int ZQET5_setSSLCon(ParamSsl reglages) {
  TCP_raz_param_ssl();
  param_ssl.certificat = StrCopy(reglages.certificat);
  param_ssl.chaine = StrCopy(reglages.chaine);
  param_ssl.cle_privee = StrCopy(reglages.cle_privee);
  param_ssl.mot_de_passe = StrCopy(reglages.mot_de_passe);
  param_ssl.trace = reglages.trace;
  param_ssl.ssl = reglages.ssl;
  param_ssl.options = reglages.options;
  param_ssl.verification = reglages.verification;
  param_ssl.autorites = StrCopy(reglages.autorites);
  param_ssl.rep_autorites = StrCopy(reglages.rep_autorites);
  param_ssl.version_min = reglages.version_min;
  param_ssl.version_max = reglages.version_max;
  return 0;
}

int ZQET5_setTrace(const char* fichier) {
  if (fichier != nullptr && fichier[0] != '\0') TRACE_ouvre(fichier);
  return 0;
}

FonctionProtocole TABLE[] = {
    {"ZQET5_param_portserie", reinterpret_cast<void*>(&ZQET5_param_portserie)},
    {"ZQET5_param_modem", reinterpret_cast<void*>(&ZQET5_param_modem)},
    {"ZQET5_param_pad", reinterpret_cast<void*>(&ZQET5_param_pad)},
    {"ZQET5_ouvre_lecteur", reinterpret_cast<void*>(&ZQET5_ouvre_lecteur)},
    {"ZQET5_ferme_lecteur", reinterpret_cast<void*>(&ZQET5_ferme_lecteur)},
    {"ZQET5_connecte", reinterpret_cast<void*>(&ZQET5_connecte)},
    {"ZQET5_connecte_ip", reinterpret_cast<void*>(&ZQET5_connecte_ip)},
    {"ZQET5_deconnecte", reinterpret_cast<void*>(&ZQET5_deconnecte)},
    {"ZQET5_envoie_fichier", reinterpret_cast<void*>(&ZQET5_envoie_fichier)},
    {"ZQET5_recoit_fichier", reinterpret_cast<void*>(&ZQET5_recoit_fichier)},
    {"ZQET5_premiere_signature", reinterpret_cast<void*>(&ZQET5_premiere_signature)},
    {"ZQET5_deuxieme_signature", reinterpret_cast<void*>(&ZQET5_deuxieme_signature)},
    {"ZQET5_setSSLCon", reinterpret_cast<void*>(&ZQET5_setSSLCon)},
    {"ZQET5_setTrace", reinterpret_cast<void*>(&ZQET5_setTrace)},
    // For the engine's PeSIT collector, after the 14 operations.
    {"ZQET5_infos_reception", reinterpret_cast<void*>(&ZQET5_infos_reception)},
    // For the engine's PeSIT senders: the identifier recorded before the
    // file leaves, the restart of a sending whose outcome is not known.
    {"ZQET5_prepare_envoi", reinterpret_cast<void*>(&ZQET5_prepare_envoi)},
    {"ZQET5_infos_envoi", reinterpret_cast<void*>(&ZQET5_infos_envoi)},
    // For the engine's PeSIT collector: the file stored before the server
    // hears it arrived, and the restart of a reading whose end is not known.
    {"ZQET5_prepare_reception", reinterpret_cast<void*>(&ZQET5_prepare_reception)},
    {"ZQET5_infos_fin_reception", reinterpret_cast<void*>(&ZQET5_infos_fin_reception)},
    // The sending's record, before its TRANS.END, that the file may be
    // delivered.
    {"ZQET5_prepare_fin_envoi", reinterpret_cast<void*>(&ZQET5_prepare_fin_envoi)},
    // The sending's check, before its data, of the point from which the
    // server takes them: a caller stops there a file that must not go whole
    // again.
    {"ZQET5_prepare_debut_envoi", reinterpret_cast<void*>(&ZQET5_prepare_debut_envoi)},
    // The receiving's record, before the file is read, of the transfer the
    // server gave: a link cut after the server sent the file is asked for
    // again under it.
    {"ZQET5_prepare_debut_reception", reinterpret_cast<void*>(&ZQET5_prepare_debut_reception)},
    {nullptr, nullptr}};

// The TLS settings a host handed over go with the library when the host
// unloads it.
struct FinBibliotheque {
  ~FinBibliotheque() { TCP_raz_param_ssl(); }
} g_fin;

}  // namespace

EtatZqet5& zqet5() {
  static EtatZqet5 z;
  return z;
}

void zqet5_reinitialise() {
  MODEM_reinitialise();
  zqet5() = EtatZqet5{};
  transfert_raz();
  zqet5_libere_identifiant();
}

// The table lookups of the tests that link the library's code directly.
const FonctionProtocole* zqet5_table() { return TABLE; }

extern "C" int ZQET5_initialise(FonctionProtocole** table, char* fichier_trace, char* version) {
  // The VPN client library is looked for beside this one (RepBin): our own
  // loader's directory is not the host's.
  if (LIB_repertoire_courant()[0] == '\0') {
    const std::string rep = LIGNE_repertoire_bibliotheque(reinterpret_cast<void*>(&ZQET5_initialise));
    if (!rep.empty()) LIB_repertoire(rep.c_str());
  }
  // A server may keep silent for the whole time-out: the host's stop ends
  // the waits on the modem line too (those on TCP always give way).
  COM_interruptible(true);
  TRACE_ouvre(fichier_trace);
  TRACE_ligne("ENTREE", "ZQET5_initialise");
  TRACE_indente();
  if (version != nullptr) std::memcpy(version, ZQET5_VERSION, 4);
  if (table != nullptr) *table = TABLE;
  TRACE_texte("*Version", ZQET5_VERSION);
  TRACE_desindente();
  TRACE_ligne("SORTIE", "ZQET5_initialise");
  return 0;
}

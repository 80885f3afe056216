#include "vpn.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bibliotheque.h"
#include "fichier.h"
#include "horodate.h"
#include "trace.h"
#include "vavivov.h"
#include "vpnapi.h"

namespace {

struct PointsEntree {
  vpn_api_destroy_t api_destroy;
  vpn_channel_destroy_t channel_destroy;
  vpn_api_init_t api_init;
  vpn_channel_init_t channel_init;
  vpn_channel_get_socket_t channel_get_socket;
  vpn_channel_event_t channel_event;
  vpn_process_events_t process_events;
  vpn_channel_get_msgtypes_t channel_get_msgtypes;
  vpn_connect_t connect;
  vpn_acknowledge_banner_t acknowledge_banner;
  vpn_disconnect_t disconnect;
  vpn_get_stats_t get_stats;
  vpn_reset_stats_t reset_stats;
  vpn_auth_respond_t auth_respond;
  vpn_auth_abort_t auth_abort;
  vpn_stats_reader_t stats_get_local_lan_routes;
  vpn_stats_reader_t stats_get_secure_routes;
  vpn_stats_reader_t stats_get_tunnel_info;
  vpn_stats_reader_t stats_get_counters;
  vpn_stats_reader_t stats_get_profile_name;
  vpn_auth_get_attribute_t auth_get_attribute;
  vpn_auth_set_attribute_t auth_set_attribute;
};

// Names in the order they are resolved, matching the fields above.
constexpr const char* NOMS[] = {
    "vpn_api_destroy", "vpn_channel_destroy", "vpn_api_init", "vpn_channel_init",
    "vpn_channel_get_socket", "vpn_channel_event", "vpn_process_events",
    "vpn_channel_get_msgtypes", "vpn_connect", "vpn_acknowledge_banner", "vpn_disconnect",
    "vpn_get_stats", "vpn_reset_stats", "vpn_auth_respond", "vpn_auth_abort",
    "vpn_stats_get_local_lan_routes", "vpn_stats_get_secure_routes",
    "vpn_stats_get_tunnel_info", "vpn_stats_get_counters", "vpn_stats_get_profile_name",
    "vpn_auth_get_attribute", "vpn_auth_set_attribute"};
static_assert(sizeof NOMS / sizeof NOMS[0] * sizeof(void*) == sizeof(PointsEntree));

constexpr size_t TAILLE_IDENTIFIANT = 255;

struct Etat {
  void* module = nullptr;
  PointsEntree f{};
  bool charge = false;
  vpn_channel canal = nullptr;
  std::string utilisateur, mot_de_passe;
  bool attendre = false;   // keep-waiting
  bool connecte = false;
  bool tunnel = false;     // tunnel-up
};

Etat& etat() {
  static Etat e;
  return e;
}

void copie(const char* texte, char* out, size_t size) {
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", texte);
}

void trace_code(const char* fonction, const char* texte, const char* libelle, long code) {
  TRACE_ligne(fonction, texte);
  TRACE_valeur(libelle, code);
}

// ------------------------------------------------------------- callbacks

void connect_callback(const vpn_connect_status* status, const char* banner) {
  Etat& e = etat();
  if (status == nullptr) {
    TRACE_ligne("connect_callback", "connect_status = NULL");
    e.attendre = false;
    e.connecte = false;
    return;
  }
  if (status->error != VPN_OK) {
    TRACE_ligne("connect_callback", "connect_status->error != VPN_OK");
    TRACE_valeur("connect_status->error", status->error);
    if (status->delete_reason != nullptr)
      TRACE_texte("connect_status->delete_reason", status->delete_reason);
    e.attendre = false;
    return;
  }
  if (banner != nullptr) {
    e.connecte = true;
    e.f.acknowledge_banner(e.canal, 1);
  } else if (e.tunnel) {
    e.connecte = true;
  }
}

void state_change_callback(int32_t state) {
  Etat& e = etat();
  if (state == VPN_STATE_ESTABLISHED) {
    e.f.get_stats(e.canal, VPN_STATS_TUNNEL);
    e.tunnel = true;
  } else if (state == VPN_STATE_IDLE && e.attendre) {
    // Idle while we wait: the tunnel went down, or never came up. Waiting
    // on would never end.
    TRACE_ligne("state_change_callback", "VPN_STATE_IDLE");
    e.attendre = false;
  }
}

void message_callback(int32_t, const char*) {}

void custom_auth(vpn_auth_request request, uint32_t msgtypes) {
  Etat& e = etat();
  if (msgtypes & (VPN_MSGTYPE_AUTH | VPN_MSGTYPE_CREDENTIALS)) {
    vpn_resultat rc = e.f.auth_set_attribute(request, VPN_ATTR_USERNAME, e.utilisateur.c_str());
    if (rc == VPN_OK)
      rc = e.f.auth_set_attribute(request, VPN_ATTR_PASSWORD, e.mot_de_passe.c_str());
    if (rc != VPN_OK) {
      trace_code("custom_auth", "Erreur vpn_auth_set_attribute_ptr", "Code retour", rc);
      e.attendre = false;
    }
  }
  vpn_resultat rc = e.f.auth_respond(e.canal, request);
  if (rc != VPN_OK) {
    trace_code("custom_auth", "Erreur vpn_auth_respond_ptr", "Code retour", rc);
    e.attendre = false;
  }
}

void stop_callback() {
  TRACE_ligne("stop_callback", "arret");
  etat().attendre = false;
}

int echec(const char* texte, char* error, size_t error_size) {
  copie(texte, error, error_size);
  return -1;
}

}  // namespace

int charge_vpn_api(void* module) {
  Etat& e = etat();
  PointsEntree f{};
  for (size_t i = 0; i < sizeof NOMS / sizeof NOMS[0]; ++i) {
    void* adresse = DLL_fonction(module, NOMS[i]);
    // The fields are function pointers, in the order of NOMS.
    std::memcpy(reinterpret_cast<char*>(&f) + i * sizeof adresse, &adresse, sizeof adresse);
    if (adresse == nullptr) {
      TRACE_ligne("charge_vpn_api", "Erreur chargement pointeur fonction");
      TRACE_texte("Fonction", NOMS[i]);
      return -1;
    }
  }
  e.f = f;
  return 0;
}

int initialise_vpn() {
  Etat& e = etat();
  if (e.charge) return 0;
  const char* repertoire = LIB_repertoire_courant();
  void* module = DLL_charge(repertoire[0] ? repertoire : ".", "vpnapi", "so");
  if (module == nullptr) {
    TRACE_ligne("initialise_vpn", "Erreur chargement librairie");
    return -1;
  }
  if (charge_vpn_api(module) != 0) {
    DLL_libere(module);
    return -1;
  }
  e.module = module;
  e.charge = true;
  return 0;
}

int init_vpn_api() {
  Etat& e = etat();
  vpn_resultat rc = e.f.api_init(VPN_API_VERSION);
  if (rc != VPN_OK) {
    trace_code("init_vpn_api", "Erreur vpn_api_init_ptr", "vpn_api_init_return_code", rc);
    e.f.api_destroy();
    return -1;
  }
  static const vpn_callbacks rappels = {connect_callback, state_change_callback,
                                        message_callback, custom_auth, stop_callback};
  uint32_t accordes = 0;
  e.canal = nullptr;
  rc = e.f.channel_init(&e.canal, VPN_MSGTYPE_AUTH | VPN_MSGTYPE_CREDENTIALS, &accordes,
                        &rappels);
  if (rc != VPN_OK) {
    trace_code("init_vpn_api", "Erreur vpn_channel_init_ptr", "vpn_channel_init_return_code",
               rc);
    e.canal = nullptr;
    e.f.api_destroy();
    return -1;
  }
  if (!(accordes & VPN_MSGTYPE_AUTH)) {
    TRACE_ligne("init_vpn_api", "Erreur msgtypes & VPN_MSGTYPE_AUTH");
    e.f.channel_destroy(e.canal);
    e.canal = nullptr;
    e.f.api_destroy();
    return -1;
  }
  return 0;
}

int VPN_appelle(const char* profile, const char* user, const char* password, char* error,
                size_t error_size, int wait) {
  copie("", error, error_size);
  Etat& e = etat();
  if (initialise_vpn() != 0) return echec(TexteLocal("Err_Vpn_Err"), error, error_size);
  if (init_vpn_api() != 0) return echec("Erreur Init VPN.", error, error_size);

  e.utilisateur = std::string(user ? user : "").substr(0, TAILLE_IDENTIFIANT);
  e.mot_de_passe = std::string(password ? password : "").substr(0, TAILLE_IDENTIFIANT);

  vpn_resultat rc = e.f.connect(e.canal, profile ? profile : "");
  if (rc != VPN_OK) {
    trace_code("VPN_appelle", "Erreur vpn_connect_ptr", "Code retour", rc);
    VPN_deconnecte();
    return echec(TexteLocal("Err_Vpn_Err"), error, error_size);
  }
  e.attendre = true;
  e.connecte = false;
  e.tunnel = false;
  if (wait != 1) return 0;

  while (true) {
    rc = e.f.process_events(e.canal);
    if (rc != VPN_OK) {
      trace_code("VPN_appelle", "Erreur vpn_process_events_ptr", "Code retour", rc);
      VPN_deconnecte();
      return echec(TexteLocal("Err_Vpn_Err"), error, error_size);
    }
    if (!e.attendre) {
      TRACE_ligne("VPN_appelle", "continue_process_loop = FALSE");
      VPN_deconnecte();
      return echec(TexteLocal("Err_Vpn_Err"), error, error_size);
    }
    if (e.tunnel && e.connecte) return 0;
  }
}

int VPN_deconnecte() {
  Etat& e = etat();
  if (!e.charge) return -1;
  if (e.canal != nullptr) {
    vpn_resultat rc = e.f.disconnect(e.canal);
    if (rc != VPN_OK) {
      trace_code("VPN_deconnecte", TexteLocal("Err_Vpn_Deconnecte"), "Code retour", rc);
    } else {
      TPS_dort_ms(4000);  // the tunnel takes its time to go down
    }
    e.f.channel_destroy(e.canal);
  }
  e.f.api_destroy();
  e.canal = nullptr;
  e.attendre = e.connecte = e.tunnel = false;
  e.mot_de_passe.assign(e.mot_de_passe.size(), '\0');
  e.mot_de_passe.clear();
  return 0;
}

int VPN_charge() { return etat().charge ? 1 : 0; }

void VPN_reinitialise() {
  Etat& e = etat();
  if (e.module != nullptr) DLL_libere(e.module);
  e = Etat{};
}

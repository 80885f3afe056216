// A VPN client library for the tests: the 22 entry points, each writing its
// call to the journal file named by VPN_ESSAI_JOURNAL, one line per call.
// VPN_ESSAI_SCENARIO (read by vpn_api_init) picks what happens:
//   ok               the connection asks for credentials, the tunnel comes
//                    up, the connection succeeds with a banner
//   ok_sans_banniere the same without a banner
//   refus_init       vpn_api_init fails
//   refus_canal      vpn_channel_init fails
//   sans_auth        the channel is granted no authentication messages
//   refus_connect    vpn_connect fails
//   erreur           the connection fails (error and delete reason)
//   inactif          the tunnel goes idle before it is up
//   echec_events     vpn_process_events fails
//   arret            the library stops
//   refus_auth       setting the credentials fails
//   refus_deconnexion  vpn_disconnect fails (after an ok connection)
// Built with VPN_ESSAI_INCOMPLET, vpn_auth_set_attribute is missing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vpnapi.h"

#define EXPORTE extern "C" __attribute__((visibility("default")))

struct vpn_canal {
  int numero;
};
struct vpn_demande_auth {
  int numero;
};

namespace {

vpn_canal canal{1};
vpn_demande_auth demande{7};
vpn_callbacks rappels{};
std::string scenario;
int etape = 0;

void note(const std::string& ligne) {
  const char* f = std::getenv("VPN_ESSAI_JOURNAL");
  if (f == nullptr) return;
  if (FILE* j = std::fopen(f, "a")) {
    std::fprintf(j, "%s\n", ligne.c_str());
    std::fclose(j);
  }
}

bool est(const char* s) { return scenario == s; }

}  // namespace

EXPORTE vpn_resultat vpn_api_init(uint32_t version) {
  const char* s = std::getenv("VPN_ESSAI_SCENARIO");
  scenario = s ? s : "ok";
  etape = 0;
  note("vpn_api_init " + std::to_string(version));
  return est("refus_init") ? 5 : VPN_OK;
}
EXPORTE vpn_resultat vpn_api_destroy() {
  note("vpn_api_destroy");
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_channel_init(vpn_channel* c, uint32_t voulus, uint32_t* accordes,
                                      const vpn_callbacks* r) {
  note("vpn_channel_init " + std::to_string(voulus));
  if (est("refus_canal")) return 6;
  *c = &canal;
  *accordes = est("sans_auth") ? (voulus & ~VPN_MSGTYPE_AUTH) : voulus;
  rappels = *r;
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_channel_destroy(vpn_channel c) {
  note(std::string("vpn_channel_destroy ") + (c == &canal ? "canal" : "?"));
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_channel_get_socket(vpn_channel, int* s) {
  note("vpn_channel_get_socket");
  *s = -1;
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_channel_event(vpn_channel) {
  note("vpn_channel_event");
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_channel_get_msgtypes(vpn_channel, uint32_t* m) {
  note("vpn_channel_get_msgtypes");
  *m = VPN_MSGTYPE_AUTH | VPN_MSGTYPE_CREDENTIALS;
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_connect(vpn_channel c, const char* profil) {
  note(std::string("vpn_connect ") + (c == &canal ? "canal " : "? ") + profil);
  return est("refus_connect") ? 9 : VPN_OK;
}
EXPORTE vpn_resultat vpn_acknowledge_banner(vpn_channel, int32_t accepte) {
  note("vpn_acknowledge_banner " + std::to_string(accepte));
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_disconnect(vpn_channel) {
  note("vpn_disconnect");
  return est("refus_deconnexion") ? 3 : VPN_OK;
}
EXPORTE vpn_resultat vpn_get_stats(vpn_channel, int32_t genre) {
  note("vpn_get_stats " + std::to_string(genre));
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_reset_stats(vpn_channel) {
  note("vpn_reset_stats");
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_auth_respond(vpn_channel, vpn_auth_request d) {
  note(std::string("vpn_auth_respond ") + (d == &demande ? "demande" : "?"));
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_auth_abort(vpn_channel, vpn_auth_request) {
  note("vpn_auth_abort");
  return VPN_OK;
}
EXPORTE vpn_resultat vpn_stats_get_local_lan_routes(const void*, void*, uint32_t) { return VPN_OK; }
EXPORTE vpn_resultat vpn_stats_get_secure_routes(const void*, void*, uint32_t) { return VPN_OK; }
EXPORTE vpn_resultat vpn_stats_get_tunnel_info(const void*, void*, uint32_t) { return VPN_OK; }
EXPORTE vpn_resultat vpn_stats_get_counters(const void*, void*, uint32_t) { return VPN_OK; }
EXPORTE vpn_resultat vpn_stats_get_profile_name(const void*, void*, uint32_t) { return VPN_OK; }
EXPORTE vpn_resultat vpn_auth_get_attribute(vpn_auth_request, int32_t, char* v, uint32_t n) {
  if (n > 0) v[0] = '\0';
  return VPN_OK;
}
#ifndef VPN_ESSAI_INCOMPLET
EXPORTE vpn_resultat vpn_auth_set_attribute(vpn_auth_request, int32_t attribut, const char* v) {
  note("vpn_auth_set_attribute " + std::to_string(attribut) + " " + v);
  return est("refus_auth") ? 8 : VPN_OK;
}
#endif

// One event per call, as the scenario says.
EXPORTE vpn_resultat vpn_process_events(vpn_channel) {
  note("vpn_process_events");
  if (est("echec_events")) return 4;
  ++etape;
  if (etape > 50) {  // a wait that never ends would hang the test: stop it
    rappels.stop();
    return VPN_OK;
  }
  if (est("arret")) {
    rappels.stop();
  } else if (est("erreur")) {
    vpn_connect_status s{12, "refus du serveur"};
    rappels.connect(&s, nullptr);
  } else if (est("inactif")) {
    rappels.state_change(3);
    if (etape == 2) rappels.state_change(VPN_STATE_IDLE);
  } else if (etape == 1) {
    rappels.message(1, "connexion");
    rappels.custom_auth(&demande, VPN_MSGTYPE_AUTH);
  } else if (etape == 2) {
    rappels.state_change(VPN_STATE_ESTABLISHED);
  } else if (etape == 3) {
    vpn_connect_status s{VPN_OK, nullptr};
    rappels.connect(&s, est("ok_sans_banniere") ? nullptr : "Bienvenue");
  }
  return VPN_OK;
}

// The VPN client library as this system calls it: a shared library
// (vpnapi.so in the library directory) loaded at run time, whose 22 entry
// points are looked up by name. This header is our own statement of what
// the system passes and expects; the library's inner working is its own.
//
// Every entry point returns VPN_OK (0) on success, another value on failure.
// Callbacks run inside vpn_process_events, in the caller's thread.
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t vpn_resultat;
typedef struct vpn_canal* vpn_channel;            // one channel of the library
typedef struct vpn_demande_auth* vpn_auth_request;  // one authentication request

inline constexpr vpn_resultat VPN_OK = 0;
inline constexpr uint32_t VPN_API_VERSION = 65536;
// Message types a channel asks for (bits).
inline constexpr uint32_t VPN_MSGTYPE_AUTH = 2;
inline constexpr uint32_t VPN_MSGTYPE_CREDENTIALS = 4;
// Authentication attributes.
inline constexpr int32_t VPN_ATTR_USERNAME = 2;
inline constexpr int32_t VPN_ATTR_PASSWORD = 4;
// Tunnel states.
inline constexpr int32_t VPN_STATE_IDLE = 0;
inline constexpr int32_t VPN_STATE_ESTABLISHED = 7;
// Kind of statistics asked once the tunnel is up.
inline constexpr int32_t VPN_STATS_TUNNEL = 2;

struct vpn_connect_status {
  vpn_resultat error;         // VPN_OK when the connection succeeded
  const char* delete_reason;  // why the connection was dropped, or null
};

struct vpn_callbacks {
  void (*connect)(const vpn_connect_status* status, const char* banner);
  void (*state_change)(int32_t state);
  void (*message)(int32_t type, const char* text);
  void (*custom_auth)(vpn_auth_request request, uint32_t msgtypes);
  void (*stop)(void);
};

typedef vpn_resultat (*vpn_api_destroy_t)(void);
typedef vpn_resultat (*vpn_channel_destroy_t)(vpn_channel);
typedef vpn_resultat (*vpn_api_init_t)(uint32_t version);
typedef vpn_resultat (*vpn_channel_init_t)(vpn_channel* channel, uint32_t wanted,
                                           uint32_t* granted, const vpn_callbacks* callbacks);
typedef vpn_resultat (*vpn_channel_get_socket_t)(vpn_channel, int* socket);
typedef vpn_resultat (*vpn_channel_event_t)(vpn_channel);
typedef vpn_resultat (*vpn_process_events_t)(vpn_channel);
typedef vpn_resultat (*vpn_channel_get_msgtypes_t)(vpn_channel, uint32_t* msgtypes);
typedef vpn_resultat (*vpn_connect_t)(vpn_channel, const char* profile);
typedef vpn_resultat (*vpn_acknowledge_banner_t)(vpn_channel, int32_t accept);
typedef vpn_resultat (*vpn_disconnect_t)(vpn_channel);
typedef vpn_resultat (*vpn_get_stats_t)(vpn_channel, int32_t kind);
typedef vpn_resultat (*vpn_reset_stats_t)(vpn_channel);
typedef vpn_resultat (*vpn_auth_respond_t)(vpn_channel, vpn_auth_request);
typedef vpn_resultat (*vpn_auth_abort_t)(vpn_channel, vpn_auth_request);
// Readers of the statistics the library delivered (unused by the system).
typedef vpn_resultat (*vpn_stats_reader_t)(const void* stats, void* out, uint32_t size);
typedef vpn_resultat (*vpn_auth_get_attribute_t)(vpn_auth_request, int32_t attribute,
                                                 char* value, uint32_t size);
typedef vpn_resultat (*vpn_auth_set_attribute_t)(vpn_auth_request, int32_t attribute,
                                                 const char* value);
}

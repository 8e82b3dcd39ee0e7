/*
 * Downloader: fetches one file named by a URL, fragment by fragment, on a
 * thread of its own, and hands each fragment to the client's callback. The
 * protocol work is done by a transport chosen by the URL's scheme (see
 * downloader_transport.h); sockets are the RTOS socket API.
 *
 * Events reach the callback on the downloader thread. For a FRAGMENT a
 * non-zero answer stops the download; for an ERROR a non-zero answer stops
 * it and 0 asks for a reconnect; other answers are ignored. A callback must
 * not block there on the downloader. Reconnects that transports ask for
 * silently are bounded while the file does not move on (see
 * CONFIG_DOWNLOADER_MAX_RECONNECTS_WITHOUT_PROGRESS).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/kernel.h"

inline constexpr size_t CONFIG_DOWNLOADER_MAX_HOSTNAME_SIZE = 256;
inline constexpr size_t CONFIG_DOWNLOADER_MAX_FILENAME_SIZE = 2048;
inline constexpr size_t CONFIG_DOWNLOADER_TRANSPORT_PARAMS_SIZE = 256;
inline constexpr uint8_t CONFIG_DOWNLOADER_MAX_REDIRECTS = 10;
inline constexpr size_t CONFIG_DOWNLOADER_STACK_SIZE = 4096;
inline constexpr int CONFIG_DOWNLOADER_THREAD_PRIO = 14;
/* Silent reconnects a transport may ask for (a server that closes
 * before sending, CoAP requests whose retransmissions were all answered
 * with an error code or not at all) while no byte of the file arrives in
 * between: one more ends them with an ERROR event -ETIMEDOUT. */
inline constexpr uint8_t CONFIG_DOWNLOADER_MAX_RECONNECTS_WITHOUT_PROGRESS = 2;

enum downloader_state {
  DOWNLOADER_DEINITIALIZED = 0,
  DOWNLOADER_IDLE = 1,
  DOWNLOADER_CONNECTING = 2,
  DOWNLOADER_CONNECTED = 3,
  DOWNLOADER_DOWNLOADING = 4,
  DOWNLOADER_STOPPING = 5,
  DOWNLOADER_DEINITIALIZING = 6,
};

enum downloader_evt_id {
  DOWNLOADER_EVT_FRAGMENT = 0,
  DOWNLOADER_EVT_ERROR = 1,
  DOWNLOADER_EVT_DONE = 2,
  DOWNLOADER_EVT_STOPPED = 3,
  DOWNLOADER_EVT_DEINITIALIZED = 4,
};

struct downloader_fragment {
  const void *buf;
  size_t len;
};

struct downloader_evt {
  downloader_evt_id id;
  union {
    /* ERROR: negative errno. */
    int error;
    /* FRAGMENT: bytes of the file, valid during the callback only. */
    downloader_fragment fragment;
  };
};

using downloader_callback_t = int (*)(const downloader_evt *event);

/* Given once at init. */
struct downloader_cfg {
  downloader_callback_t callback;
  /* Receive and request buffer, owned by the client. */
  char *buf;
  size_t buf_size;
};

/* Given at each start and copied whole. */
struct downloader_host_cfg {
  /* Security tags for TLS/DTLS; null for none. */
  const int *sec_tag_list;
  uint8_t sec_tag_count;
  /* Packet data connection to bind to; 0: default. */
  uint8_t pdn_id;
  /* HTTP: bytes per ranged request; 0: the whole file at once. */
  size_t range_override;
  /* Ask for the modem's native TLS. */
  bool set_native_tls;
  /* Keep the connection open after a finished or stopped download. */
  bool keep_connection;
  /* Enable the DTLS connection identifier. */
  bool cid;
  /* Address family of the look-up; 0: IPv6, then IPv4. */
  int family;
  /* CoAP: run after every connect on the fresh socket. */
  int (*auth_cb)(int sock);
  /* CoAP: sent as Proxy-Uri option. */
  const char *proxy_uri;
  /* HTTP redirects allowed; 0: CONFIG_DOWNLOADER_MAX_REDIRECTS. */
  uint8_t redirects_max;
  /* Network interface to bind to; null: none. */
  const char *if_name;
};

struct dl_transport;

/* One per client; the client owns the memory. */
struct downloader {
  downloader_cfg cfg;
  downloader_host_cfg host_cfg;
  char hostname[CONFIG_DOWNLOADER_MAX_HOSTNAME_SIZE];
  char file[CONFIG_DOWNLOADER_MAX_FILENAME_SIZE];
  /* Port the URL named, -1 for none: with the host it tells whether a
   * kept connection serves the next download. */
  int host_port;
  /* 0: not known yet. */
  size_t file_size;
  /* Bytes of the file received so far, counted from its first byte. */
  size_t progress;
  /* Bytes already held in cfg.buf. */
  size_t buf_offset;
  bool complete;
  /* Silent reconnects since the file last moved on, and where it stood
   * then (progress and a hash of host and file: a redirect moves it). */
  uint8_t idle_reconnects;
  size_t idle_progress;
  uint32_t idle_target;
  const dl_transport *transport;
  alignas(8) uint8_t transport_internal[CONFIG_DOWNLOADER_TRANSPORT_PARAMS_SIZE];
  k_sem event_sem;
  k_mutex mutex;
  downloader_state state;
  k_thread thread;
  k_tid_t tid;
  k_thread_stack_t thread_stack[1];
};

/* Prepares dl and starts its thread. 0, or -EINVAL for a missing
 * argument, callback or buffer. */
int downloader_init(downloader *dl, const downloader_cfg *cfg);

/* Starts fetching file from host (which may carry a scheme and a port)
 * from byte `from` on. 0 when started; -1 when a download runs; -EINVAL,
 * -EPROTONOSUPPORT, or the transport's init error. May sleep. */
int downloader_get_with_host_and_file(downloader *dl, const downloader_host_cfg *host_cfg, const char *host,
                                      const char *file, size_t from);

/* Asks a connecting or running download to stop (STOPPED follows from the
 * thread). 0, -1 when nothing runs, -EINVAL for null. */
int downloader_cancel(downloader *dl);

/* 0 with the value, -1 before init, -EINVAL for null arguments. */
int downloader_file_size_get(downloader *dl, size_t *size);
int downloader_downloaded_size_get(downloader *dl, size_t *size);

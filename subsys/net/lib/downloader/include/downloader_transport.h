/*
 * Downloader transports: the operations table a protocol implements and
 * the link-time list the downloader picks one from by URL scheme.
 *
 * A unit defines its entry with DL_TRANSPORT(name, &table); each entry goes
 * into an input section of its own, "._dl_transport_entry.<name>", which
 * the linker fragment downloader.ld gathers, sorted by name, into one
 * array (so "coap" comes before "http").
 */
#pragma once

#include <cstddef>

#include "downloader.h"

struct dl_transport {
  /* True when the transport speaks the URL's scheme. */
  bool (*proto_supported)(downloader *dl, const char *url);
  /* Prepares the transport state for url. 0 or a negative errno. */
  int (*init)(downloader *dl, downloader_host_cfg *host_cfg, const char *url);
  int (*deinit)(downloader *dl);
  int (*connect)(downloader *dl);
  int (*close)(downloader *dl);
  /* One pass of sending and receiving: 0 to go on, -ECONNRESET to
   * reconnect without an event, another negative errno for the client. */
  int (*download)(downloader *dl);
  /* Shuts the socket down from the client's context, so that a connect or
   * download pass waiting on the network returns at once (cancel); the
   * thread closes it as usual. Invoked with the downloader's mutex held.
   * May be null. */
  int (*shutdown)(downloader *dl);
};

struct dl_transport_entry {
  const dl_transport *transport;
};

/* The entry has external linkage so that a library can keep it with
 * -Wl,-u,dl_transport_entry_<name>. */
#define DL_TRANSPORT(name, table)                                                                         \
  extern const dl_transport_entry dl_transport_entry_##name;                                             \
  __attribute__((used, section("._dl_transport_entry." #name), aligned(alignof(dl_transport_entry)))) \
  const dl_transport_entry dl_transport_entry_##name = {(table)}

extern "C" {
extern const dl_transport_entry _dl_transport_entry_list_start[] __attribute__((visibility("hidden")));
extern const dl_transport_entry _dl_transport_entry_list_end[] __attribute__((visibility("hidden")));
}

/* Hands len bytes of the file at buf to the client as a fragment; a
 * non-zero answer stops the download. Returns 0. Downloader thread only. */
int dl_transport_evt_data(downloader *dl, void *buf, size_t len);

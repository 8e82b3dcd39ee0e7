/*
 * Network management events: layers raise numbered events about an
 * interface; static handlers registered with an event mask are called, one
 * event after another, on the management event thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_if.h"

using net_mgmt_event_static_handler_t = void (*)(uint64_t mgmt_event, net_if *iface, void *info,
                                                 size_t info_length, void *user_data);

struct net_mgmt_event_static_handler {
  uint64_t event_mask;
  net_mgmt_event_static_handler_t handler;
  void *user_data;
  net_mgmt_event_static_handler *next;
};

void net_mgmt_static_handler_add(net_mgmt_event_static_handler *h);
struct z_net_mgmt_registrar {
  explicit z_net_mgmt_registrar(net_mgmt_event_static_handler *h) { net_mgmt_static_handler_add(h); }
};

/* A static handler: called for every event whose bits all lie in mask. */
#define NET_MGMT_REGISTER_EVENT_HANDLER(name, mask, fn, data)                                 \
  net_mgmt_event_static_handler name = {(mask), (fn), (data), nullptr};                     \
  static z_net_mgmt_registrar _net_mgmt_reg_##name{&name}

/* Bytes of event information carried with an event. */
inline constexpr size_t NET_MGMT_EVENT_INFO_MAX = 16;

/* Queues an event (with up to NET_MGMT_EVENT_INFO_MAX bytes of information)
 * for the event thread; a full queue drops it. Any thread. */
void net_mgmt_event_notify_with_info(uint64_t mgmt_event, net_if *iface, const void *info, size_t length);
static inline void net_mgmt_event_notify(uint64_t mgmt_event, net_if *iface) {
  net_mgmt_event_notify_with_info(mgmt_event, iface, nullptr, 0);
}

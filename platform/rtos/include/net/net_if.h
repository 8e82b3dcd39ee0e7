/*
 * Network interfaces: one per network device, with state flags, an index
 * from 1, and for offloaded interfaces the socket creator and the enable
 * call of their driver. The interfaces' init functions run once per kernel
 * run after the POST_KERNEL devices; interfaces without
 * NET_IF_NO_AUTO_START are then brought up.
 */
#pragma once

#include <cstdint>

#include "rtos/atomic.h"
#include "rtos/device.h"

enum net_if_flag {
  NET_IF_UP = 0,
  NET_IF_POINTOPOINT = 1,
  NET_IF_PROMISC = 2,
  NET_IF_NO_AUTO_START = 3,
  NET_IF_RUNNING = 4,
  NET_IF_LOWER_UP = 5,
  NET_IF_DORMANT = 6,
};

struct net_if;

/* What every interface's driver offers. */
struct net_if_api {
  void (*init)(net_if *iface);
};
/* An offloaded interface's driver: the whole stack is elsewhere. */
struct net_if_offload_api {
  net_if_api iface_api;
  int (*enable)(const net_if *iface, bool state);
};

using net_socket_create_t = int (*)(int family, int type, int proto);

/* The link layer of an interface the platform's own stack serves (PPP):
 * enable runs at up and down (may fail), send takes one IP packet (bytes
 * sent or a negative errno), oper_state hears when the interface starts or
 * stops running (up, carrier on and not dormant). */
struct net_l2 {
  int (*enable)(net_if *iface, bool state);
  int (*send)(net_if *iface, const uint8_t *pkt, size_t len);
  void (*oper_state)(net_if *iface, bool running);
};

inline constexpr size_t NET_LINK_ADDR_MAX = 8;

struct net_if {
  const device *dev;
  atomic_t flags;
  uint16_t mtu;
  bool offloaded;
  net_socket_create_t socket_offload;
  net_if *next;
  /* Interfaces of the platform's own stack: link layer and its data. */
  const net_l2 *l2;
  void *l2_data;
  uint8_t link_addr[NET_LINK_ADDR_MAX];
  uint8_t link_addr_len;
  bool oper_running;
};

void net_if_register(net_if *iface);
struct z_net_if_registrar {
  explicit z_net_if_registrar(net_if *iface) { net_if_register(iface); }
};

/* An offloaded network device: the device (initialised at POST_KERNEL with
 * prio) and its interface. */
#define NET_DEVICE_OFFLOAD_INIT(dev_id, dev_name, init_fn, pm, data, config, prio, api, mtu)   \
  DEVICE_DEFINE(dev_id, dev_name, init_fn, pm, data, config, POST_KERNEL, prio, api);          \
  net_if _net_if_##dev_id = {&_device_##dev_id, ATOMIC_INIT(0), (mtu), true, nullptr, nullptr}; \
  static z_net_if_registrar _net_if_reg_##dev_id{&_net_if_##dev_id}
#define NET_IF_GET(dev_id) (&_net_if_##dev_id)

/* The first registered interface, null when none. */
net_if *net_if_get_default(void);
/* By index (from 1); null when absent. */
net_if *net_if_get_by_index(int index);
int net_if_get_by_iface(const net_if *iface);
net_if *net_if_lookup_by_dev(const device *dev);
static inline const device *net_if_get_device(const net_if *iface) { return iface->dev; }

void net_if_flag_set(net_if *iface, net_if_flag flag);
void net_if_flag_clear(net_if *iface, net_if_flag flag);
bool net_if_flag_is_set(const net_if *iface, net_if_flag flag);
static inline bool net_if_is_up(const net_if *iface) { return net_if_flag_is_set(iface, NET_IF_UP); }
static inline bool net_if_is_offloaded(const net_if *iface) { return iface->offloaded; }
/* Brings the interface up or down (an offloaded one through its driver's
 * enable); 0, -EALREADY, or the driver's error. */
int net_if_up(net_if *iface);
int net_if_down(net_if *iface);

/* Link address (at most NET_LINK_ADDR_MAX bytes): 0 or -EINVAL. */
int net_if_set_link_addr(net_if *iface, const uint8_t *addr, uint8_t len);
static inline void net_if_set_mtu(net_if *iface, uint16_t mtu) { iface->mtu = mtu; }
static inline uint16_t net_if_get_mtu(const net_if *iface) { return iface->mtu; }
/* Carrier (lower layer up) and dormant state; the link layer hears when the
 * interface starts or stops running. */
void net_if_carrier_on(net_if *iface);
void net_if_carrier_off(net_if *iface);
void net_if_dormant_on(net_if *iface);
void net_if_dormant_off(net_if *iface);
/* Up, carrier on and not dormant. */
bool net_if_is_running(const net_if *iface);

/* Installs the creator of an offloaded interface's sockets. */
static inline void net_if_socket_offload_set(net_if *iface, net_socket_create_t socket_offload) {
  iface->socket_offload = socket_offload;
}

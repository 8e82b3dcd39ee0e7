/*
 * Network interfaces: owns the list of registered interfaces and starts
 * them once per kernel run, after the POST_KERNEL devices (init priority
 * 90): each ready device's interface init runs, then every interface
 * without NET_IF_NO_AUTO_START is brought up.
 */
#include "net/net_if.h"

#include "rtos/errno.h"
#include "rtos/kernel.h"

namespace {

// Keeps a linked list of interfaces and works out from their flags whether each one is running.
// Bringing an interface up or down, and changes of carrier or dormancy, first alter the flags and
// then pass through oper_update, which calls the link layer only when the result differs from the
// last one reported. The list order also defines the default interface, which is the head, and the
// indexes, which count from 1.
constexpr int kNetIfInitPrio = 90;

// The nodes are the callers' own net_if objects, chained through next and never unlinked here, so
// they have to outlive their use in the list.
net_if *ifaces; /* registration order */

// Gives null for an interface without a device, so callers test the result before using it.
const net_if_api *iface_api(const net_if *iface) {
  return iface->dev != nullptr ? static_cast<const net_if_api *>(iface->dev->api) : nullptr;
}

/* Tells the link layer when the running state changed. */
void oper_update(net_if *iface) {
  const bool running = net_if_is_running(iface);
  if (running == iface->oper_running) {
    return;
  }
  // Stored before the callback, so a flag change made from inside oper_state is compared with the
  // new state.
  iface->oper_running = running;
  if (iface->l2 != nullptr && iface->l2->oper_state != nullptr) {
    iface->l2->oper_state(iface, running);
  }
}

// Works in two passes, so every device's init has run before the first interface comes up.
int net_if_start_all(void) {
  for (net_if *iface = ifaces; iface != nullptr; iface = iface->next) {
    // Drops what an earlier kernel run left behind. It has to come before init, since flags set
    // there, such as NET_IF_NO_AUTO_START, are read by the second pass.
    atomic_set(&iface->flags, 0);
    iface->oper_running = false;
    iface->socket_offload = nullptr;
    const net_if_api *api = iface_api(iface);
    if (api != nullptr && api->init != nullptr && device_is_ready(iface->dev)) {
      api->init(iface);
    }
  }
  for (net_if *iface = ifaces; iface != nullptr; iface = iface->next) {
    if (!net_if_flag_is_set(iface, NET_IF_NO_AUTO_START) && device_is_ready(iface->dev)) {
      (void)net_if_up(iface);
    }
  }
  return 0;
}

}  // namespace

SYS_INIT_NAMED(net_if_start, net_if_start_all, POST_KERNEL, kNetIfInitPrio);

void net_if_register(net_if *iface) {
  // at points to the link to fill, either the head or the last node's next, so an empty list needs
  // no special case.
  net_if **at = &ifaces;
  while (*at != nullptr) {
    at = &(*at)->next;
  }
  iface->next = nullptr;
  *at = iface;
}

net_if *net_if_get_default(void) { return ifaces; }

// Index 1 is the head; 0, negative numbers and numbers past the end give null.
net_if *net_if_get_by_index(int index) {
  int i = 1;
  for (net_if *iface = ifaces; iface != nullptr; iface = iface->next, i++) {
    if (i == index) {
      return iface;
    }
  }
  return nullptr;
}

// The inverse of net_if_get_by_index; -1 when the interface is not in the list.
int net_if_get_by_iface(const net_if *iface) {
  int i = 1;
  for (net_if *it = ifaces; it != nullptr; it = it->next, i++) {
    if (it == iface) {
      return i;
    }
  }
  return -1;
}

net_if *net_if_lookup_by_dev(const device *dev) {
  for (net_if *iface = ifaces; iface != nullptr; iface = iface->next) {
    if (iface->dev == dev) {
      return iface;
    }
  }
  return nullptr;
}

void net_if_flag_set(net_if *iface, net_if_flag flag) { atomic_set_bit(&iface->flags, flag); }

void net_if_flag_clear(net_if *iface, net_if_flag flag) { atomic_clear_bit(&iface->flags, flag); }

// A null interface reads as having no flag set.
bool net_if_flag_is_set(const net_if *iface, net_if_flag flag) {
  return iface != nullptr && atomic_test_bit(&iface->flags, flag);
}

// Enables the offload driver or the link layer first and sets the flags only on success, so an
// error leaves the interface down and the call can be repeated. A second call on an interface that
// is up returns -EALREADY.
int net_if_up(net_if *iface) {
  if (net_if_flag_is_set(iface, NET_IF_UP)) {
    return -EALREADY;
  }
  if (iface->offloaded) {
    // The device of an offloaded interface has to supply a net_if_offload_api as its API table,
    // because the pointer is reinterpreted without a check.
    const auto *api = reinterpret_cast<const net_if_offload_api *>(iface_api(iface));
    if (api != nullptr && api->enable != nullptr) {
      int err = api->enable(iface, true);
      if (err < 0) {
        return err;
      }
    }
  }
  if (!iface->offloaded && iface->l2 != nullptr && iface->l2->enable != nullptr) {
    int err = iface->l2->enable(iface, true);
    if (err < 0) {
      return err;
    }
  }
  net_if_flag_set(iface, NET_IF_UP);
  net_if_flag_set(iface, NET_IF_RUNNING);
  // Without carrier the interface is now up but not running, and the link layer hears nothing
  // until net_if_carrier_on.
  oper_update(iface);
  return 0;
}

// Mirrors net_if_up: if the disable call fails, the flags stay set and the interface still counts
// as up.
int net_if_down(net_if *iface) {
  if (!net_if_flag_is_set(iface, NET_IF_UP)) {
    return -EALREADY;
  }
  if (iface->offloaded) {
    const auto *api = reinterpret_cast<const net_if_offload_api *>(iface_api(iface));
    if (api != nullptr && api->enable != nullptr) {
      int err = api->enable(iface, false);
      if (err < 0) {
        return err;
      }
    }
  }
  if (!iface->offloaded && iface->l2 != nullptr && iface->l2->enable != nullptr) {
    int err = iface->l2->enable(iface, false);
    if (err < 0) {
      return err;
    }
  }
  net_if_flag_clear(iface, NET_IF_UP);
  net_if_flag_clear(iface, NET_IF_RUNNING);
  oper_update(iface);
  return 0;
}

int net_if_set_link_addr(net_if *iface, const uint8_t *addr, uint8_t len) {
  // Checked before anything is written, so a rejected address leaves the old one whole. A len of 0
  // passes and makes the address empty.
  if (addr == nullptr || len > NET_LINK_ADDR_MAX) {
    return -EINVAL;
  }
  for (uint8_t i = 0; i < len; i++) {
    iface->link_addr[i] = addr[i];
  }
  iface->link_addr_len = len;
  return 0;
}

// Needs all three: brought up by net_if_up, carrier present, and not dormant.
bool net_if_is_running(const net_if *iface) {
  return net_if_flag_is_set(iface, NET_IF_UP) && net_if_flag_is_set(iface, NET_IF_LOWER_UP) &&
         !net_if_flag_is_set(iface, NET_IF_DORMANT);
}

// May come before net_if_up: the flag is then just recorded, and the later net_if_up reports the
// running state.
void net_if_carrier_on(net_if *iface) {
  net_if_flag_set(iface, NET_IF_LOWER_UP);
  oper_update(iface);
}

void net_if_carrier_off(net_if *iface) {
  net_if_flag_clear(iface, NET_IF_LOWER_UP);
  oper_update(iface);
}

// Stops the interface from counting as running while it stays up with its carrier;
// net_if_dormant_off reverses this.
void net_if_dormant_on(net_if *iface) {
  net_if_flag_set(iface, NET_IF_DORMANT);
  oper_update(iface);
}

void net_if_dormant_off(net_if *iface) {
  net_if_flag_clear(iface, NET_IF_DORMANT);
  oper_update(iface);
}

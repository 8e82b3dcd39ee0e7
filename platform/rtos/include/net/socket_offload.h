/*
 * Offloaded name resolution: a socket offload that has its own resolver
 * registers it here, and zsock_getaddrinfo / zsock_freeaddrinfo go to it.
 * Result records are allocated by the offload (from the RTOS heap) and
 * freed only through its freeaddrinfo.
 */
#pragma once

#include "net/net_if.h"
#include "net/socket.h"

struct socket_dns_offload {
  int (*getaddrinfo)(const char *node, const char *service, const zsock_addrinfo *hints, zsock_addrinfo **res);
  void (*freeaddrinfo)(zsock_addrinfo *res);
};

/* Registers the resolver (replacing any earlier one); null removes it. */
void socket_offload_dns_register(const socket_dns_offload *ops);
/* True while an offloaded resolver is registered. */
bool socket_offload_dns_is_registered(void);

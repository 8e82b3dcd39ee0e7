/*
 * Native packet sockets of the platform's own stack: datagram (or raw)
 * sockets of the packet family bound to an interface by its index. Each
 * receives the IP packets its interface's link layer takes in and sends IP
 * packets out through that link layer. Offloaded interfaces have none.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_if.h"

/* Packet sockets open at once, and the packets each holds unread. */
inline constexpr int CONFIG_NET_PACKET_SOCKETS_MAX = 2;
inline constexpr size_t CONFIG_NET_PACKET_RX_QUEUE = 8;
inline constexpr size_t CONFIG_NET_PACKET_SIZE_MAX = 1500;

/* Hands a received IP packet to every packet socket bound to iface; a
 * socket with a full queue loses it. Returns how many took it. Any thread. */
int net_packet_socket_input(net_if *iface, const uint8_t *pkt, size_t len);

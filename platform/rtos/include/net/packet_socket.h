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

/* Packet sockets open at once, the packets each holds unread, and how long
 * a packet for a socket whose queue is full waits for its reader. */
inline constexpr int CONFIG_NET_PACKET_SOCKETS_MAX = 2;
inline constexpr size_t CONFIG_NET_PACKET_RX_QUEUE = 8;
inline constexpr size_t CONFIG_NET_PACKET_SIZE_MAX = 1500;
inline constexpr int CONFIG_NET_PACKET_RX_WAIT_MS = 1000;

/* Hands a received IP packet to every packet socket bound to iface; for a
 * socket whose queue is full it waits until the reader takes a packet, or
 * at most CONFIG_NET_PACKET_RX_WAIT_MS, and only then does that socket lose
 * it. Returns how many took it. A thread that may sleep (the link layer's
 * receive work), not an interrupt. */
int net_packet_socket_input(net_if *iface, const uint8_t *pkt, size_t len);

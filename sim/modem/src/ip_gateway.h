/*
 * The modem core's IP gateway for raw packet sockets: whole IP packets
 * from the library go out through host sockets and the answers come back
 * as whole IP packets on the same socket.
 */
#pragma once

#include <cstdint>
#include <span>

/* A raw packet socket opened / closed by the library (handle). */
void sim_modem_ip_gateway_open(uint32_t handle);
void sim_modem_ip_gateway_close(uint32_t handle);
/* Relays one packet sent on a raw socket: true when the gateway took it
 * (UDP), false for packets it does not carry. Callable from the modem
 * thread. */
bool sim_modem_ip_gateway_send(uint32_t handle, std::span<const uint8_t> pkt);

/*
 * The modem core's IP gateway for raw packet sockets: whole IPv4 packets
 * from the library reach the machine's loopback services through a
 * user-mode network, and the answers come back as whole IP packets on the
 * same socket.
 */
#pragma once

#include <cstdint>
#include <span>

/* A raw packet socket opened / closed by the library (handle). */
void sim_modem_ip_gateway_open(uint32_t handle);
void sim_modem_ip_gateway_close(uint32_t handle);
/* Carries one packet sent on a raw socket bound to the connection pdn_id
 * (-1: none): true when the gateway took it. Callable from the modem
 * thread. */
bool sim_modem_ip_gateway_send(uint32_t handle, int pdn_id, std::span<const uint8_t> pkt);

/*
 * Fitting the PPP bridge's IP packets to the link toward the host. The
 * largest packet the link carries is the smaller of the PPP interface's MTU
 * (the connection's) and the MRU the host negotiated: the connection's
 * network does not know the host's MRU, so the bridge fits what it sends to
 * it, as a router onto a smaller link would.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

/* Lowers the MSS option of a TCP SYN (IPv4 or IPv6 without extension
 * headers, the first or only fragment) to what fits a packet of link_mtu
 * bytes, mending the TCP checksum; every other packet stays as it is. */
void cv_ppp_link_clamp_mss(uint8_t *pkt, size_t len, size_t link_mtu);

/* One piece to the link: its length when sent, else a negative errno. */
using cv_ppp_link_send_fn = ssize_t (*)(const uint8_t *piece, size_t len, void *arg);

/* Sends pkt (len bytes) through send in pieces of at most link_mtu bytes:
 * whole when it fits, else an IPv4 packet that may be fragmented in
 * fragments (RFC 791), built in place over pkt's bytes already sent. len
 * when every piece went; the first failure of send; -EMSGSIZE for a packet
 * too large that must not be fragmented (DF set, IPv6, not IP) or for a
 * link too small for the packet's header; -EINVAL for a malformed IPv4
 * header. */
ssize_t cv_ppp_link_fit(uint8_t *pkt, size_t len, size_t link_mtu, cv_ppp_link_send_fn send, void *arg);

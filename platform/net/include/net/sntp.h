/*
 * SNTP client: one time query to one server over a UDP socket of the RTOS
 * socket layer. Logs nothing.
 */
#pragma once

#include <cstdint>

#include "net/socket.h"

/* A server's answer: seconds since the UNIX epoch and the fraction of a
 * second in 1/2^32 units. */
struct sntp_time {
  uint64_t seconds;
  uint32_t fraction;
};

struct sntp_ctx {
  int sock;
  /* The transmit time stamp of the request in flight; the answer must
   * echo it. */
  uint32_t expected_seconds;
  uint32_t expected_fraction;
};

/* Opens a UDP socket to the server's address. 0 or a negative errno. */
int sntp_init(struct sntp_ctx *ctx, struct net_sockaddr *addr, net_socklen_t addr_len);
/* Sends one request and waits at most timeout_ms for its answer. 0,
 * -ETIMEDOUT, -EPROTO (no valid answer to this request), or a socket
 * error. May sleep. */
int sntp_query(struct sntp_ctx *ctx, uint32_t timeout_ms, struct sntp_time *time);
/* Closes the socket. */
void sntp_close(struct sntp_ctx *ctx);

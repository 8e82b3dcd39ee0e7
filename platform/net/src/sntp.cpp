/*
 * SNTP client (RFC 4330): a client-mode request with a random transmit
 * time stamp, and the server-mode answer that echoes it. Answers that do
 * not belong to the request (stale, spoofed, malformed, from an
 * unsynchronised server) are skipped until the time-out.
 */
#include "net/sntp.h"

#include <cstring>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/random.h"

namespace {

constexpr size_t kPacketSize = 48;
/* Seconds from 1900 (NTP era 0) to 1970. */
constexpr uint64_t kNtpToUnix = 2208988800ull;
constexpr uint8_t kVersion = 4;
constexpr uint8_t kModeClient = 3;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapUnsynchronised = 3;

uint32_t get_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

/* A valid answer to the request of ctx. */
bool answer_valid(const sntp_ctx *ctx, const uint8_t *pkt, ssize_t len) {
  if (len < static_cast<ssize_t>(kPacketSize)) {
    return false;
  }
  const uint8_t leap = pkt[0] >> 6;
  const uint8_t mode = pkt[0] & 7;
  const uint8_t stratum = pkt[1];
  return mode == kModeServer && leap != kLeapUnsynchronised && stratum != 0 && stratum < 16 &&
         get_be32(pkt + 24) == ctx->expected_seconds && get_be32(pkt + 28) == ctx->expected_fraction &&
         get_be32(pkt + 40) != 0;
}

}  // namespace

int sntp_init(struct sntp_ctx *ctx, struct net_sockaddr *addr, net_socklen_t addr_len) {
  if (ctx == nullptr || addr == nullptr) {
    return -EINVAL;
  }
  ctx->sock = zsock_socket(addr->sa_family, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
  if (ctx->sock < 0) {
    return -errno;
  }
  if (zsock_connect(ctx->sock, addr, addr_len) < 0) {
    const int err = -errno;
    zsock_close(ctx->sock);
    ctx->sock = -1;
    return err;
  }
  return 0;
}

int sntp_query(struct sntp_ctx *ctx, uint32_t timeout_ms, struct sntp_time *time) {
  if (ctx == nullptr || time == nullptr || ctx->sock < 0) {
    return -EINVAL;
  }
  uint8_t pkt[kPacketSize] = {};
  pkt[0] = static_cast<uint8_t>((kVersion << 3) | kModeClient);
  /* A random transmit time stamp: only the server that got it can answer. */
  sys_rand_get(&ctx->expected_seconds, sizeof(ctx->expected_seconds));
  sys_rand_get(&ctx->expected_fraction, sizeof(ctx->expected_fraction));
  put_be32(pkt + 40, ctx->expected_seconds);
  put_be32(pkt + 44, ctx->expected_fraction);
  if (zsock_send(ctx->sock, pkt, sizeof(pkt), 0) < 0) {
    return -errno;
  }

  const int64_t deadline = k_uptime_get() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - k_uptime_get();
    if (left <= 0) {
      return -ETIMEDOUT;
    }
    zsock_pollfd pfd = {ctx->sock, ZSOCK_POLLIN, 0};
    const int n = zsock_poll(&pfd, 1, static_cast<int>(left));
    if (n < 0) {
      return -errno;
    }
    if (n == 0) {
      return -ETIMEDOUT;
    }
    if (pfd.revents & (ZSOCK_POLLERR | ZSOCK_POLLNVAL)) {
      return -EIO;
    }
    uint8_t answer[kPacketSize + 16];
    const ssize_t len = zsock_recv(ctx->sock, answer, sizeof(answer), 0);
    if (len < 0) {
      return -errno;
    }
    if (!answer_valid(ctx, answer, len)) {
      continue;
    }
    const uint64_t ntp_seconds = get_be32(answer + 40);
    /* Era 1 starts in 2036: seconds below 1970's count belong to it. */
    const uint64_t era = ntp_seconds < kNtpToUnix ? (1ull << 32) : 0;
    time->seconds = ntp_seconds + era - kNtpToUnix;
    time->fraction = get_be32(answer + 44);
    return 0;
  }
}

void sntp_close(struct sntp_ctx *ctx) {
  if (ctx == nullptr || ctx->sock < 0) {
    return;
  }
  zsock_close(ctx->sock);
  ctx->sock = -1;
}

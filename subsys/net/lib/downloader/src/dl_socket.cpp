/*
 * Socket helpers of the downloader's transports: owns the look-up with its
 * IPv6 to IPv4 fall-back, the socket options of a download connection
 * (interface, packet data connection, TLS/DTLS credentials) and the plain
 * socket calls with errno turned into negative return values.
 */
#include "dl_socket.h"

#include <cstdio>
#include <cstring>

#include "rtos/errno.h"
#include "rtos/log.h"

// Turns a host name and port into a connected socket and wraps the calls made on it afterwards.
// The connect path strips literal brackets, resolves the name unless the caller brings an address,
// then creates a socket, sets its options and connects, with a second round over IPv4 if IPv6
// fails. No state is kept here between calls: the descriptor and the resolved address live in the
// caller's variables, so passing the same address back in skips the look-up. The descriptor from a
// successful connect is what the send, receive, time-out, shutdown and close helpers work on.
LOG_MODULE_DECLARE(downloader);

namespace {

constexpr size_t kIfNameMax = 7;

const char *family_name(int family) {
  switch (family) {
    case NET_AF_INET:
      return "IPv4";
    case NET_AF_INET6:
      return "IPv6";
    default:
      return "Unspec";
  }
}

/* The host name without the brackets of an IPv6 literal. */
void bare_host(const char *hostname, char *out, size_t size) {
  size_t len = std::strlen(hostname);
  // The length test keeps the index len - 1 valid for an empty name. "[::1]" has length 5 and
  // becomes "::1" with length 3, the form that the address parser and the look-up accept.
  if (len >= 2 && hostname[0] == '[' && hostname[len - 1] == ']') {
    hostname++;
    len -= 2;
  }
  // Cuts the name to leave room for the NUL, so size must be at least 1.
  len = len < size - 1 ? len : size - 1;
  std::memcpy(out, hostname, len);
  out[len] = '\0';
}

bool is_ip_literal(const char *host) {
  // Sixteen bytes hold an IPv6 address; an IPv4 one fills the first four. The parsed result is
  // discarded, only the return codes count.
  uint8_t addr[16];
  return zsock_inet_pton(NET_AF_INET, host, addr) == 1 || zsock_inet_pton(NET_AF_INET6, host, addr) == 1;
}

/* Looks host up in family and stores the first address. 0 or the look-up
 * code. May sleep. */
int host_lookup(const char *host, int family, uint8_t pdn_id, net_sockaddr *out) {
  zsock_addrinfo hints{};
  hints.ai_family = family;
  // Room for three digits and the NUL, enough for the largest uint8_t, "255".
  char pdn_serv[4];
  const char *service = nullptr;
  // With a PDN ID, the service argument carries that ID as text instead of a port, and the flag
  // tells the resolver so. ID 0 leaves the service null. Either way the result has no usable port;
  // connect_once() fills it in.
  if (pdn_id) {
    std::snprintf(pdn_serv, sizeof(pdn_serv), "%u", pdn_id);
    service = pdn_serv;
    hints.ai_flags = ZSOCK_AI_PDNSERV;
  }

  zsock_addrinfo *ai = nullptr;
  const int err = zsock_getaddrinfo(host, service, &hints, &ai);
  if (err) {
    LOG_ERR("Failed to resolve hostname %s on %s, err %d", host, family_name(family), err);
    return err;
  }
  // Bounds the copy by both the source and the destination. On a failed look-up the function has
  // returned before this, so out is untouched.
  const size_t len = ai->ai_addrlen < sizeof(*out) ? ai->ai_addrlen : sizeof(*out);
  *out = {};
  std::memcpy(out, ai->ai_addr, len);
  zsock_freeaddrinfo(ai);
  return 0;
}

/* Sets the options of a download socket. 0 or a negative errno. May sleep. */
int socket_options_set(int fd, int proto, const char *host, const downloader_host_cfg *cfg) {
  if (cfg->if_name) {
    char ifname[kIfNameMax + 1] = {};
    // Copies at most kIfNameMax characters; the zeroed extra byte keeps the name terminated when
    // it fills that limit.
    std::strncpy(ifname, cfg->if_name, kIfNameMax);
    if (zsock_setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, std::strlen(ifname))) {
      // errno is saved before logging, since the log call may change it. The other error paths
      // that return errno after a log do the same.
      const int err = errno;
      LOG_ERR("Failed to bind to interface %s: %d", ifname, err);
      return -err;
    }
  }

  if (cfg->pdn_id) {
    const int pdn = cfg->pdn_id;
    LOG_INF("Binding to PDN ID: %d", pdn);
    if (zsock_setsockopt(fd, SOL_SOCKET, SO_BINDTOPDN, &pdn, sizeof(pdn))) {
      LOG_ERR("Failed to bind socket to PDN ID %d, err %d", pdn, errno);
      return -ENETDOWN;
    }
  }

  const bool secure = proto == NET_IPPROTO_TLS_1_2 || proto == NET_IPPROTO_DTLS_1_2;
  if (!secure || !cfg->sec_tag_list || cfg->sec_tag_count == 0) {
    return 0;
  }

  const int verify = TLS_PEER_VERIFY_REQUIRED;
  if (zsock_setsockopt(fd, SOL_TLS, TLS_PEER_VERIFY, &verify, sizeof(verify))) {
    const int err = errno;
    LOG_ERR("Failed to setup peer verification, errno %d", err);
    return -err;
  }
  LOG_INF("Setting up TLS credentials, sec tag count %u", cfg->sec_tag_count);
  // The option length is in bytes, not tags: three tags with a 4-byte int give 12.
  if (zsock_setsockopt(fd, SOL_TLS, TLS_SEC_TAG_LIST, cfg->sec_tag_list,
                       static_cast<net_socklen_t>(cfg->sec_tag_count * sizeof(int)))) {
    const int err = errno;
    LOG_ERR("Failed to setup socket security tag list, errno %d", err);
    return -err;
  }
  /* The name also lets the modem check the server's certificate against
   * it, so DTLS gets it too; a literal address has none to send. */
  if (!is_ip_literal(host) &&
      zsock_setsockopt(fd, SOL_TLS, TLS_HOSTNAME, host, static_cast<net_socklen_t>(std::strlen(host)))) {
    const int err = errno;
    LOG_ERR("Failed to setup TLS hostname (%s), errno %d", host, err);
    return -err;
  }
  if (proto == NET_IPPROTO_DTLS_1_2 && cfg->cid) {
    const int cid = 2;
    if (zsock_setsockopt(fd, SOL_TLS, TLS_DTLS_CID, &cid, sizeof(cid))) {
      const int err = errno;
      LOG_ERR("Failed to enable ZSOCK_TLS_DTLS_CID: %d", err);
      return -err;
    }
  }
  return 0;
}

/* One socket and one connect to remote_addr. 0 or a negative errno; *fd
 * is -1 on failure. May sleep. */
int connect_once(int *fd, int proto, int type, uint16_t port, net_sockaddr *remote_addr, const char *host,
                 const downloader_host_cfg *cfg) {
  net_socklen_t addrlen;
  const void *ip;
  switch (remote_addr->sa_family) {
    case NET_AF_INET: {
      auto *in = reinterpret_cast<net_sockaddr_in *>(remote_addr);
      // Written into the caller's address on each attempt, in network byte order, because the
      // look-up supplies no port. Port 443 is stored as the bytes 0x01 0xBB.
      in->sin_port = net_htons(port);
      addrlen = sizeof(net_sockaddr_in);
      ip = &in->sin_addr;
      break;
    }
    case NET_AF_INET6: {
      auto *in6 = reinterpret_cast<net_sockaddr_in6 *>(remote_addr);
      in6->sin6_port = net_htons(port);
      addrlen = sizeof(net_sockaddr_in6);
      ip = &in6->sin6_addr;
      break;
    }
    default:
      // Returned before a socket exists, so *fd keeps the -1 set by the caller.
      return -EAFNOSUPPORT;
  }

  *fd = zsock_socket(remote_addr->sa_family, type, proto);
  if (*fd < 0) {
    const int err = errno;
    LOG_ERR("Failed to create socket, errno %d", err);
    *fd = -1;
    return -err;
  }

  int err = socket_options_set(*fd, proto, host, cfg);
  if (!err) {
    char text[NET_INET6_ADDRSTRLEN] = "?";
    (void)zsock_inet_ntop(remote_addr->sa_family, ip, text, sizeof(text));
    LOG_INF("Connecting to %s", text);
    if (zsock_connect(*fd, remote_addr, addrlen)) {
      // A reset during connect becomes -ECONNREFUSED, which keeps it apart from the -ECONNRESET
      // that dl_socket_recv() gives for an established connection.
      err = errno == ECONNRESET ? -ECONNREFUSED : -errno;
    }
  }
  // Covers both a refused option and a failed connect. The error is already held in err, so
  // closing cannot overwrite it.
  if (err) {
    (void)dl_socket_close(fd);
  }
  return err;
}

}  // namespace

int dl_socket_configure_and_connect(int *fd, int proto, int type, uint16_t port, net_sockaddr *remote_addr,
                                    const char *hostname, const downloader_host_cfg *host_cfg) {
  char host[CONFIG_DOWNLOADER_MAX_HOSTNAME_SIZE];
  bare_host(hostname, host, sizeof(host));
  *fd = -1;

  if (remote_addr->sa_family == NET_AF_UNSPEC) {
    // Without a configured family IPv6 is looked up first, and only then does a failed look-up
    // lead to IPv4. A configured family gets a single look-up.
    const int family = host_cfg->family ? host_cfg->family : NET_AF_INET6;
    int err = host_lookup(host, family, host_cfg->pdn_id, remote_addr);
    if (err && host_cfg->family) {
      LOG_ERR("Host lookup failed for hostname %s, err %d", hostname, err);
      return -EHOSTUNREACH;
    }
    if (err) {
      LOG_WRN("Host lookup failed for hostname %s on IPv6 (err %d), attempting IPv4", hostname, err);
      err = host_lookup(host, NET_AF_INET, host_cfg->pdn_id, remote_addr);
      if (err) {
        LOG_ERR("Host lookup failed for hostname %s, err %d", hostname, err);
        *remote_addr = {};
        return -EHOSTUNREACH;
      }
    }
  }

  // Runs at most twice: a failed IPv6 connect replaces remote_addr with an IPv4 address and goes
  // round again, while a failed IPv4 connect returns. connect_once() has closed its socket by
  // then, so the second round starts with a fresh one.
  for (;;) {
    const int err = connect_once(fd, proto, type, port, remote_addr, host, host_cfg);
    if (!err) {
      return 0;
    }
    if (remote_addr->sa_family != NET_AF_INET6) {
      LOG_ERR("Failed to connect, err %d", err);
      return err;
    }
    LOG_WRN("Failed to connect on IPv6 (err %d), attempting IPv4", err);
    if (host_lookup(host, NET_AF_INET, host_cfg->pdn_id, remote_addr)) {
      LOG_ERR("Host lookup failed for hostname %s, err %d", hostname, err);
      // Returns the error of the IPv6 connect, not the code of the IPv4 look-up.
      return err;
    }
  }
}

int dl_socket_close(int *fd) {
  if (*fd < 0) {
    *fd = -1;
    return 0;
  }
  // The descriptor is forgotten whatever the outcome, so a second call through the same variable
  // does nothing.
  int rc = zsock_close(*fd);
  if (rc && errno != EBADF) {
    rc = -errno;
    LOG_ERR("Failed to close socket, errno %d", -rc);
  }
  *fd = -1;
  return rc;
}

int dl_socket_shutdown(int fd) {
  if (fd < 0) {
    return 0;
  }
  // fd is passed by value and remains open, so its owner must still call dl_socket_close().
  return zsock_shutdown(fd, ZSOCK_SHUT_RDWR) ? -errno : 0;
}

int dl_socket_send(int fd, const void *buf, size_t len) {
  auto *p = static_cast<const uint8_t *>(buf);
  // One send may accept only part of the data: of 1000 bytes, 600 may go first and the remaining
  // 400 on the next round. After an error the caller is not told how much was already sent.
  while (len) {
    const ssize_t sent = zsock_send(fd, p, len, 0);
    if (sent < 0) {
      return -errno;
    }
    p += sent;
    len -= static_cast<size_t>(sent);
  }
  return 0;
}

ssize_t dl_socket_recv(int fd, void *buf, size_t len) {
  if (fd == -1) {
    return -EINVAL;
  }
  const ssize_t n = zsock_recv(fd, buf, len, 0);
  return n < 0 ? -errno : n;
}

namespace {

int timeout_set(int fd, int option, uint32_t timeout_ms) {
  // Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 us.
  const zsock_timeval tv{timeout_ms / 1000, static_cast<int64_t>(timeout_ms % 1000) * 1000};
  if (zsock_setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv))) {
    const int err = errno;
    LOG_WRN("Failed to set socket timeout, errno %d", err);
    return -err;
  }
  return 0;
}

}  // namespace

int dl_socket_send_timeout_set(int fd, uint32_t timeout_ms) {
  // Returns before touching the socket, so fd is not checked in this case.
  if (timeout_ms == 0) {
    return 0;
  }
  return timeout_set(fd, SO_SNDTIMEO, timeout_ms);
}

int dl_socket_recv_timeout_set(int fd, uint32_t timeout_ms) {
  if (fd == -1) {
    return -EINVAL;
  }
  // Zero is passed on as a zero timeval, which removes a time-out set earlier.
  return timeout_set(fd, SO_RCVTIMEO, timeout_ms);
}

/*
 * Socket family: the socket table and the commands that create, configure,
 * bind, connect, listen on, accept on, look up addresses for and close
 * sockets; payload transfer (inline text or hexadecimal, data mode),
 * receive with a time-out and network-acknowledgement notifications; the
 * asynchronous poll ("#XAPOLL") and automatic reception ("#XRECVCFG").
 *
 * Events the modem reports while a channel is busy are held back and taken
 * up when the channel is idle again, and received data goes out under the
 * channel lock, so nothing splits a response.
 */
#include "cv_at_socket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "at_cmd_custom.h"
#include "cv_at_host_internal.h"
#include "cv_at_httpc.h"
#include "cv_init_prio.h"
#include "cv_main.h"
#include "cv_util.h"
#include "net/fdtable.h"
#include "rtos/errno.h"
#include "rtos/hex.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_sock, LOG_LEVEL_DBG);

namespace {

/* Poll event bits. */
constexpr uint8_t kPollIn = ZSOCK_POLLIN;
constexpr uint8_t kPollOut = ZSOCK_POLLOUT;
constexpr uint8_t kPollErr = ZSOCK_POLLERR;
constexpr uint8_t kPollHup = ZSOCK_POLLHUP;
constexpr uint8_t kPollNval = ZSOCK_POLLNVAL;
constexpr uint8_t kPollFailures = kPollErr | kPollHup | kPollNval;
constexpr uint8_t kPollAll = kPollIn | kPollOut | kPollFailures;

constexpr uint16_t kMaxCid = 10;
constexpr int kPeerVerifyDefault = TLS_PEER_VERIFY_REQUIRED;
constexpr int kListenBacklog = 2;
constexpr size_t kMaxUrlLen = 128;
constexpr size_t kMaxPayload = 1400;
constexpr size_t kRecvBufSize = 2048;
/* Longest receive and send time-out, in seconds. */
constexpr int kRecvTimeoutMaxS = 3600;
constexpr size_t kHexPiece = 128;
constexpr size_t kTlsHostnameMax = 128;
constexpr size_t kAddrInfoRspMax = 256;
constexpr size_t kAddrTextMax = 63;
/* The family's own send flag: report the network acknowledgement. */
constexpr int kSendFlagNwAck = 0x2000;
/* A negative handle never names a slot; -1 means the whole channel where a
 * command allows that. */
constexpr int kChannelHandle = -1;

cv_socket socks[CV_MAX_SOCKET_COUNT];
uint8_t recv_buf[kRecvBufSize];

void poll_cb(socket_hdk_pollcb_params *params);
void send_cb(const socket_hdk_sendcb_params *params);
void recv_wait_end(cv_socket *sock, int result);

/* ------------------------------------------------------------ slots */

void init_socket(cv_socket *sock) {
  if (sock == nullptr) {
    return;
  }
  sock->type = 0;
  sock->role = AT_SOCKET_ROLE_CLIENT;
  sock->sec_tag = -1;
  sock->family = 0;
  sock->fd = -1;
  sock->cid = 0;
  sock->local_port = 0;
  sock->send_flags = 0;
  sock->send_cb_set = 0;
  sock->connected = 0;
  sock->listen = 0;
  sock->lookup_ctx = nullptr;
  atomic_clear(&sock->send_ntf.ready);
  sock->send_ntf.status = 0;
  sock->send_ntf.bytes_sent = 0;
  sock->async_poll.events = 0;
  atomic_clear(&sock->async_poll.revents);
  sock->async_poll.delayed_revents = 0;
  sock->async_poll.xapoll_events = 0;
  sock->async_poll.xapoll_events_requested = 0;
  sock->async_poll.adr_flags = 0;
  sock->async_poll.disable = 0;
  sock->async_poll.adr_hex = 0;
  sock->pipe = cv_at_host_get_current_pipe();
  sock->recv_wait_ctx = nullptr;
  cv_shared_reset(&sock->shared);
}

cv_socket *find_avail_socket() {
  for (auto &s : socks) {
    if (s.fd == -1) {
      return &s;
    }
  }
  return nullptr;
}

async_poll_ctx *poll_ctx_from_sock(const cv_socket *sock) {
  return sock ? cv_at_host_get_async_poll_ctx(sock->pipe) : nullptr;
}

async_poll_ctx *current_poll_ctx() { return cv_at_host_get_async_poll_ctx(cv_at_host_get_current_pipe()); }

bool is_open(const cv_socket &s) { return s.fd != -1; }

int setsockopt_logged(int fd, int level, int opt, const void *val, net_socklen_t len) {
  if (zsock_setsockopt(fd, level, opt, val, len) < 0) {
    LOG_ERR("zsock_setsockopt(%d,%d,%d) error: %d", fd, level, opt, -errno);
    return -errno;
  }
  return 0;
}

int set_timeout(int fd, int opt, int seconds) {
  zsock_timeval tv{seconds, 0};
  return setsockopt_logged(fd, SOL_SOCKET, opt, &tv, sizeof(tv));
}

int bind_to_pdn(cv_socket *sock) {
  if (sock->cid == 0) {
    return 0;
  }
  int pdn_id = cv_util_pdn_id_get(static_cast<uint8_t>(sock->cid));
  if (pdn_id < 0) {
    return pdn_id;
  }
  return setsockopt_logged(sock->fd, SOL_SOCKET, SO_BINDTOPDN, &pdn_id, sizeof(pdn_id));
}

/* Closes the modem socket of a slot whose open failed and frees the slot. */
void abandon_socket(cv_socket *sock) {
  if (sock->fd >= 0) {
    (void)zsock_close(sock->fd);
  }
  init_socket(sock);
}

/* Runs fn(arg) where the socket table's other users run: on cv_work_q,
 * while the caller waits for it. Only commands and data-mode pieces on a
 * hold thread call it (no command that waits runs on cv_work_q), holding
 * no lock that cv_work_q takes without a time-out. */
void on_work_q(void (*fn)(void *), void *arg) {
  __ASSERT_NO_MSG(cv_at_host_hold_running());
  struct call {
    k_work work;
    k_sem done;
    void (*fn)(void *);
    void *arg;
  } c{};
  c.fn = fn;
  c.arg = arg;
  k_sem_init(&c.done, 0, 1);
  k_work_init(&c.work, [](k_work *work) {
    call *cl = CONTAINER_OF(work, call, work);
    cl->fn(cl->arg);
    k_sem_give(&cl->done);
  });
  (void)k_work_submit_to_queue(&cv_work_q, &c.work);
  (void)k_sem_take(&c.done, K_FOREVER);
}

/* A slot being closed: what its close needs once the slot is free. */
struct slot_close {
  cv_socket *sock;
  int fd;
  modem_pipe *pipe;
  /* A command waits on the slot: it closes the socket on its way out. */
  bool deferred;
};

/* Frees the slot of c's socket (on cv_work_q), then closes the modem's
 * socket; 0 or -errno. */
int slot_free_and_close(slot_close *c) {
  on_work_q(
      [](void *arg) {
        slot_close *sc = static_cast<slot_close *>(arg);
        sc->fd = sc->sock->fd;
        sc->pipe = sc->sock->pipe;
        /* A channel in data mode on the slot sends no further piece to it:
         * a socket opened next may take the slot. */
        async_poll_ctx *pc = poll_ctx_from_sock(sc->sock);
        if (pc && pc->datamode_sock == sc->sock) {
          pc->datamode_sock = nullptr;
        }
        init_socket(sc->sock);
      },
      c);
  int ret = 0;
  if (zsock_close(c->fd) < 0) {
    LOG_ERR("zsock_close() error: %d", -errno);
    ret = -errno;
  }
  return ret;
}

/* The HTTP request on fd goes with its socket. */
void close_http_request(slot_close *c) {
  on_work_q([](void *arg) { cv_at_httpc_socket_closed(static_cast<slot_close *>(arg)->fd); }, c);
}

/* A connect still in its name look-up on sock ends now, with ERROR on its
 * channel, which takes its next line at once. */
void close_ends_lookup(cv_socket *sock) {
  on_work_q(
      [](void *arg) {
        cv_at_host_ctx *ctx = static_cast<cv_socket *>(arg)->lookup_ctx.load();
        if (cv_at_host_ctx_is_valid(ctx) && cv_at_host_hold_abandon(ctx)) {
          rsp_send_to(cv_at_host_get_pipe(ctx), "\r\nERROR\r\n");
          cv_at_host_cmd_done(ctx);
        }
      },
      sock);
}

int do_socket_close(cv_socket *sock) {
  if (sock == nullptr || sock->fd == -1) {
    return 0;
  }
  /* The slot is free before the modem's close, which may wait: nothing on
   * cv_work_q reports on it meanwhile. While a command of any channel waits
   * on the slot, the socket is shut down instead (its wait ends at once)
   * and that command frees the slot on its way out: the handle stays taken
   * until then, so no new socket gets its slot under the waiting command. */
  slot_close c{sock, -1, nullptr, false};
  on_work_q(
      [](void *arg) {
        slot_close *sc = static_cast<slot_close *>(arg);
        recv_wait_end(sc->sock, -EBADF);
        sc->fd = sc->sock->fd;
        sc->pipe = sc->sock->pipe;
        sc->deferred = cv_shared_end(&sc->sock->shared, sc->fd);
      },
      &c);
  int ret = 0;
  if (!c.deferred) {
    ret = slot_free_and_close(&c);
  } else {
    LOG_INF("Socket %d closes once the command waiting on it ends", c.fd);
  }
  rsp_send_to(c.pipe, "\r\n#XCLOSE: %d,%d\r\n", c.fd, ret);
  if (c.deferred) {
    close_ends_lookup(sock);
  }
  close_http_request(&c);
  return ret;
}

/* A hold on an open slot for a command that waits on it; false when the
 * slot is free or being closed. With the hold, a send makes pipe the
 * slot's channel and flags its last send flags (when given): on cv_work_q,
 * where the slot's close runs, so that no close or reuse of the slot comes
 * between. */
bool slot_hold(cv_socket *sock, modem_pipe *pipe = nullptr, const int *flags = nullptr) {
  struct hold_call {
    cv_socket *sock;
    modem_pipe *pipe;
    const int *flags;
    bool held;
  } h{sock, pipe, flags, false};
  on_work_q(
      [](void *arg) {
        hold_call *hc = static_cast<hold_call *>(arg);
        hc->held = hc->sock->fd != -1 && cv_shared_hold(&hc->sock->shared);
        if (hc->held && hc->flags) {
          hc->sock->pipe = hc->pipe;
          hc->sock->send_flags = *hc->flags;
        }
      },
      &h);
  return h.held;
}

/* Makes pipe the channel of the open slot fd and flags its last send
 * flags, for a channel's data mode on it: on cv_work_q, as slot_hold.
 * False when the slot is free, being closed or no longer fd. */
bool slot_take(cv_socket *sock, int fd, modem_pipe *pipe, int flags) {
  struct take_call {
    cv_socket *sock;
    int fd;
    modem_pipe *pipe;
    int flags;
    bool taken;
  } t{sock, fd, pipe, flags, false};
  on_work_q(
      [](void *arg) {
        take_call *tc = static_cast<take_call *>(arg);
        tc->taken = tc->sock->fd == tc->fd && !cv_shared_ended(&tc->sock->shared);
        if (tc->taken) {
          tc->sock->pipe = tc->pipe;
          tc->sock->send_flags = tc->flags;
        }
      },
      &t);
  return t.taken;
}

/* Takes the channel's automatic-reception settings and notification request
 * and registers the new slot for every event. */
int adopt_channel_poll(cv_socket *sock, const async_poll_ctx *ctx) {
  if (ctx) {
    sock->async_poll.adr_flags = ctx->adr_flags;
    sock->async_poll.adr_hex = ctx->adr_hex;
    sock->async_poll.xapoll_events_requested = ctx->xapoll_events_requested;
  }
  return update_poll_events(sock, kPollAll, true);
}

/* A connect that succeeded after a failed one: the failure's error event
 * had stopped the polling of the socket, the connection is polled anew. */
void poll_again_when_connected(cv_socket *sock) {
  if (sock->async_poll.disable) {
    sock->async_poll.disable = 0;
    (void)update_poll_events(sock, kPollAll, true);
  }
}

/* Reads a handle parameter and finds its slot; -EINVAL for none. */
int socket_param(at_parser *parser, size_t index, cv_socket **sock) {
  int32_t handle;
  int err = at_parser_int32_get(parser, index, &handle);
  if (err) {
    return err;
  }
  *sock = find_socket(handle);
  return *sock ? 0 : -EINVAL;
}

/* ------------------------------------------------------ socket open */

/* Reads the role parameter: client or server. */
int role_get(at_parser *parser, size_t index, uint16_t *role) {
  int err = at_parser_uint16_get(parser, index, role);
  if (err) {
    return err;
  }
  if (*role != AT_SOCKET_ROLE_CLIENT && *role != AT_SOCKET_ROLE_SERVER) {
    LOG_ERR("Socket role %u not supported", *role);
    return -EINVAL;
  }
  return 0;
}

bool peer_verify_valid(int32_t v) {
  return v == TLS_PEER_VERIFY_NONE || v == TLS_PEER_VERIFY_OPTIONAL || v == TLS_PEER_VERIFY_REQUIRED;
}

int do_socket_open(cv_socket *sock, at_parser *parser, uint32_t param_count) {
  int32_t family, type;
  uint16_t role;
  int err = at_parser_int32_get(parser, 1, &family);
  if (!err) err = at_parser_int32_get(parser, 2, &type);
  if (!err) err = role_get(parser, 3, &role);
  if (err) {
    return err;
  }
  if (param_count > 4) {
    uint16_t cid;
    err = at_parser_uint16_get(parser, 4, &cid);
    if (err) {
      return err;
    }
    if (cid > kMaxCid) {
      return -EINVAL;
    }
    sock->cid = cid;
  }
  if (family != NET_AF_INET && family != NET_AF_INET6 && family != NET_AF_PACKET) {
    LOG_ERR("Socket family %d not supported", family);
    return -ENOTSUP;
  }
  if ((type == NET_SOCK_RAW) != (family == NET_AF_PACKET)) {
    LOG_ERR("Raw socket family and type must match");
    return -EINVAL;
  }
  int proto;
  int reported;
  if (type == NET_SOCK_STREAM) {
    proto = reported = NET_IPPROTO_TCP;
  } else if (type == NET_SOCK_DGRAM) {
    proto = reported = NET_IPPROTO_UDP;
  } else if (type == NET_SOCK_RAW) {
    proto = NET_IPPROTO_RAW;
    reported = 0;
  } else {
    LOG_ERR("Socket type %d not supported", type);
    return -ENOTSUP;
  }
  sock->family = family;
  sock->type = type;
  sock->role = role;

  int fd = zsock_socket(family, type, proto);
  if (fd < 0) {
    LOG_ERR("zsock_socket() error: %d", -errno);
    return -errno;
  }
  sock->fd = fd;
  err = set_timeout(fd, SO_SNDTIMEO, CV_SOCKET_SEND_TIMEOUT_S);
  if (!err) err = bind_to_pdn(sock);
  if (err) {
    abandon_socket(sock);
    return err;
  }
  async_poll_ctx *ctx = current_poll_ctx();
  if (ctx == nullptr) {
    LOG_ERR("No poll ctx for socket handle %d", fd);
    abandon_socket(sock);
    return -EINVAL;
  }
  rsp_send("\r\n#XSOCKET: %d,%d,%d\r\n", fd, type, reported);
  return adopt_channel_poll(sock, ctx);
}

int do_secure_socket_open(cv_socket *sock, at_parser *parser, uint32_t param_count) {
  int32_t family, type;
  uint16_t role;
  uint32_t sec_tag;
  int err = at_parser_int32_get(parser, 1, &family);
  if (!err) err = at_parser_int32_get(parser, 2, &type);
  if (!err) err = role_get(parser, 3, &role);
  if (!err) err = at_parser_uint32_get(parser, 4, &sec_tag);
  if (err) {
    return err;
  }
  /* The table tells secure sockets by a tag other than -1: a tag that reads
   * as -1 would make this socket plain. */
  if (static_cast<int32_t>(sec_tag) == -1) {
    LOG_ERR("Invalid security tag: %u", static_cast<unsigned>(sec_tag));
    return -EINVAL;
  }
  int peer_verify = kPeerVerifyDefault;
  if (param_count > 5) {
    uint16_t v;
    err = at_parser_uint16_get(parser, 5, &v);
    if (err) {
      return err;
    }
    if (!peer_verify_valid(v)) {
      LOG_ERR("Invalid peer verification: %u", v);
      return -EINVAL;
    }
    peer_verify = v;
  }
  if (param_count > 6) {
    uint16_t cid;
    err = at_parser_uint16_get(parser, 6, &cid);
    if (err) {
      return err;
    }
    if (cid > kMaxCid) {
      return -EINVAL;
    }
    sock->cid = cid;
  }
  if (family != NET_AF_INET && family != NET_AF_INET6) {
    LOG_ERR("Socket family %d not supported", family);
    return -ENOTSUP;
  }
  int proto;
  if (type == NET_SOCK_STREAM) {
    proto = NET_IPPROTO_TLS_1_2;
  } else if (type == NET_SOCK_DGRAM) {
    proto = NET_IPPROTO_DTLS_1_2;
  } else {
    LOG_ERR("Socket type %d not supported", type);
    return -ENOTSUP;
  }
  sock->family = family;
  sock->type = type;
  sock->role = role;
  sock->sec_tag = static_cast<int32_t>(sec_tag);

  int fd = zsock_socket(family, type, proto);
  if (fd < 0) {
    LOG_ERR("zsock_socket() error: %d", -errno);
    return -errno;
  }
  sock->fd = fd;
  err = set_timeout(fd, SO_SNDTIMEO, CV_SOCKET_SEND_TIMEOUT_S);
  if (!err) err = bind_to_pdn(sock);
  if (!err) err = setsockopt_logged(fd, SOL_TLS, TLS_SEC_TAG_LIST, &sec_tag, sizeof(sec_tag));
  if (!err) err = setsockopt_logged(fd, SOL_TLS, TLS_PEER_VERIFY, &peer_verify, sizeof(peer_verify));
  if (err) {
    abandon_socket(sock);
    return err;
  }
  async_poll_ctx *ctx = current_poll_ctx();
  if (ctx == nullptr) {
    LOG_ERR("No poll ctx for socket handle %d", fd);
    abandon_socket(sock);
    return -EINVAL;
  }
  rsp_send("\r\n#XSSOCKET: %d,%d,%d\r\n", fd, type, proto);
  return adopt_channel_poll(sock, ctx);
}

int handle_at_socket(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      cv_socket *sock = find_avail_socket();
      if (sock == nullptr) {
        LOG_ERR("Max socket count reached");
        return -EINVAL;
      }
      init_socket(sock);
      int err = do_socket_open(sock, parser, param_count);
      if (err) {
        LOG_ERR("do_socket_open() failed: %d", err);
        abandon_socket(sock);
      }
      return err;
    }
    case AT_PARSER_CMD_TYPE_READ:
      for (const auto &s : socks) {
        if (is_open(s) && s.sec_tag == -1) {
          rsp_send("\r\n#XSOCKET: %d,%d,%d,%d,%d\r\n", s.fd, s.family, s.role, s.type, s.cid);
        }
      }
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XSOCKET: <handle>,(%d,%d,%d),(%d,%d,%d),(%d,%d),<cid>\r\n", NET_AF_INET, NET_AF_INET6,
               NET_AF_PACKET, NET_SOCK_STREAM, NET_SOCK_DGRAM, NET_SOCK_RAW, AT_SOCKET_ROLE_CLIENT,
               AT_SOCKET_ROLE_SERVER);
      return 0;
    default:
      return -EINVAL;
  }
}

int handle_at_secure_socket(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      cv_socket *sock = find_avail_socket();
      if (sock == nullptr) {
        LOG_ERR("Max socket count reached");
        return -EINVAL;
      }
      init_socket(sock);
      int err = do_secure_socket_open(sock, parser, param_count);
      if (err) {
        LOG_ERR("do_secure_socket_open() failed: %d", err);
        abandon_socket(sock);
      }
      return err;
    }
    case AT_PARSER_CMD_TYPE_READ:
      for (const auto &s : socks) {
        if (is_open(s) && s.sec_tag != -1) {
          rsp_send("\r\n#XSSOCKET: %d,%d,%d,%d,%u,%d\r\n", s.fd, s.family, s.role, s.type,
                   static_cast<unsigned>(s.sec_tag), s.cid);
        }
      }
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XSSOCKET: <handle>,(%d,%d),(%d,%d),(%d,%d),<sec_tag>,<peer_verify>,<cid>\r\n", NET_AF_INET,
               NET_AF_INET6, NET_SOCK_STREAM, NET_SOCK_DGRAM, AT_SOCKET_ROLE_CLIENT, AT_SOCKET_ROLE_SERVER);
      return 0;
    default:
      return -EINVAL;
  }
}

int handle_at_close(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  if (param_count < 2) {
    int ret = 0;
    for (auto &s : socks) {
      int err = do_socket_close(&s);
      if (err < 0) {
        ret = err;
      }
    }
    return ret;
  }
  cv_socket *sock;
  int err = socket_param(parser, 1, &sock);
  if (err) {
    return err;
  }
  return do_socket_close(sock);
}

/* -------------------------------------------------------- options */

struct sockopt_map {
  uint16_t at;
  int level;
  int opt;
};

constexpr sockopt_map kSockopts[] = {
    {AT_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
    {AT_SO_RCVTIMEO, SOL_SOCKET, SO_RCVTIMEO},
    {AT_SO_SNDTIMEO, SOL_SOCKET, SO_SNDTIMEO},
    {AT_SO_SILENCE_ALL, SOL_PDN, SO_SILENCE_ALL},
    {AT_SO_IP_ECHO_REPLY, NET_IPPROTO_IP, SO_IP_ECHO_REPLY},
    {AT_SO_IPV6_ECHO_REPLY, NET_IPPROTO_IPV6, SO_IPV6_ECHO_REPLY},
    {AT_SO_KEEPOPEN, SOL_SOCKET, SO_KEEPOPEN},
    {AT_SO_BINDTOPDN, SOL_SOCKET, SO_BINDTOPDN},
    {AT_SO_TCP_SRV_SESSTIMEO, NET_IPPROTO_TCP, SO_TCP_SRV_SESSTIMEO},
    {AT_SO_RAI, SOL_SOCKET, SO_RAI},
    {AT_SO_IPV6_DELAYED_ADDR_REFRESH, NET_IPPROTO_IPV6, SO_IPV6_DELAYED_ADDR_REFRESH},
};

constexpr sockopt_map kTlsOpts[] = {
    {AT_TLS_HOSTNAME, SOL_TLS, TLS_HOSTNAME},
    {AT_TLS_CIPHERSUITE_USED, SOL_TLS, TLS_CIPHERSUITE_USED},
    {AT_TLS_PEER_VERIFY, SOL_TLS, TLS_PEER_VERIFY},
    {AT_TLS_SESSION_CACHE, SOL_TLS, TLS_SESSION_CACHE},
    {AT_TLS_SESSION_CACHE_PURGE, SOL_TLS, TLS_SESSION_CACHE_PURGE},
    {AT_TLS_DTLS_CID, SOL_TLS, TLS_DTLS_CID},
    {AT_TLS_DTLS_CID_STATUS, SOL_TLS, TLS_DTLS_CID_STATUS},
    {AT_TLS_DTLS_HANDSHAKE_TIMEO, SOL_TLS, TLS_DTLS_HANDSHAKE_TIMEO},
    {AT_TLS_DTLS_CONN_SAVE, SOL_TLS, TLS_DTLS_CONN_SAVE},
    {AT_TLS_DTLS_CONN_LOAD, SOL_TLS, TLS_DTLS_CONN_LOAD},
    {AT_TLS_DTLS_FRAG_EXT, SOL_TLS, TLS_DTLS_FRAG_EXT},
};

template <size_t N>
const sockopt_map *opt_lookup(const sockopt_map (&table)[N], uint16_t name) {
  for (const auto &m : table) {
    if (m.at == name) {
      return &m;
    }
  }
  LOG_WRN("Unsupported option: %d", name);
  return nullptr;
}

int getsockopt_logged(int fd, int level, int opt, void *val, net_socklen_t *len) {
  if (zsock_getsockopt(fd, level, opt, val, len) < 0) {
    LOG_ERR("zsock_getsockopt(%d,%d,%d) error: %d", fd, level, opt, -errno);
    return -errno;
  }
  return 0;
}

int handle_at_socketopt(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n#XSOCKETOPT: <handle>,(%d,%d),<name>,<value>\r\n", AT_SOCKETOPT_GET, AT_SOCKETOPT_SET);
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  cv_socket *sock;
  uint16_t op, name;
  int err = socket_param(parser, 1, &sock);
  if (err) {
    return err;
  }
  err = at_parser_uint16_get(parser, 2, &op);
  if (!err) err = at_parser_uint16_get(parser, 3, &name);
  if (err) {
    return err;
  }
  if (op != AT_SOCKETOPT_SET && op != AT_SOCKETOPT_GET) {
    return -EINVAL;
  }
  const sockopt_map *m = opt_lookup(kSockopts, name);
  if (m == nullptr) {
    return -ENOTSUP;
  }
  const bool is_timeout = m->opt == SO_RCVTIMEO || m->opt == SO_SNDTIMEO;
  if (op == AT_SOCKETOPT_SET) {
    /* A set without its value is refused: taken as 0 it would, say, end
     * a time-out the host meant to keep. */
    if (param_count <= 4) {
      return -EINVAL;
    }
    int32_t value = 0;
    err = at_parser_int32_get(parser, 4, &value);
    if (err) {
      return err;
    }
    if (is_timeout) {
      /* 0 would be forever: every wait has its bound. */
      if (value <= 0 || value > kRecvTimeoutMaxS) {
        LOG_ERR("Socket time-out outside 1 to %d s", kRecvTimeoutMaxS);
        return -EINVAL;
      }
      zsock_timeval tv{value, 0};
      return setsockopt_logged(sock->fd, m->level, m->opt, &tv, sizeof(tv));
    }
    int v = value;
    return setsockopt_logged(sock->fd, m->level, m->opt, &v, sizeof(v));
  }
  if (is_timeout) {
    zsock_timeval tv{};
    net_socklen_t len = sizeof(tv);
    err = getsockopt_logged(sock->fd, m->level, m->opt, &tv, &len);
    if (err) {
      return err;
    }
    rsp_send("\r\n#XSOCKETOPT: %d,%ld\r\n", sock->fd, static_cast<long>(tv.tv_sec));
    return 0;
  }
  int v = 0;
  net_socklen_t len = sizeof(v);
  err = getsockopt_logged(sock->fd, m->level, m->opt, &v, &len);
  if (err) {
    return err;
  }
  rsp_send("\r\n#XSOCKETOPT: %d,%d\r\n", sock->fd, v);
  return 0;
}

int handle_at_secure_socketopt(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n#XSSOCKETOPT: <handle>,(%d,%d),<name>,<value>\r\n", AT_SOCKETOPT_GET, AT_SOCKETOPT_SET);
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  cv_socket *sock;
  int err = socket_param(parser, 1, &sock);
  if (err) {
    return err;
  }
  if (sock->sec_tag == -1) {
    LOG_ERR("Not secure socket");
    return -EINVAL;
  }
  uint16_t op, name;
  err = at_parser_uint16_get(parser, 2, &op);
  if (!err) err = at_parser_uint16_get(parser, 3, &name);
  if (err) {
    return err;
  }
  if (op != AT_SOCKETOPT_SET && op != AT_SOCKETOPT_GET) {
    return -EINVAL;
  }
  const sockopt_map *m = opt_lookup(kTlsOpts, name);
  if (m == nullptr) {
    return -ENOTSUP;
  }
  if (op == AT_SOCKETOPT_SET) {
    if (param_count <= 4) {
      return -EINVAL;
    }
    int32_t value;
    err = at_parser_int32_get(parser, 4, &value);
    if (err == 0) {
      if (m->opt == TLS_PEER_VERIFY && !peer_verify_valid(value)) {
        LOG_ERR("Invalid peer verification: %d", value);
        return -EINVAL;
      }
      int v = value;
      return setsockopt_logged(sock->fd, m->level, m->opt, &v, sizeof(v));
    }
    if (err != -EOPNOTSUPP) {
      return -EINVAL;
    }
    char text[kTlsHostnameMax + 1];
    size_t len = sizeof(text);
    err = util_string_get(parser, 4, text, &len);
    if (err) {
      return -EINVAL;
    }
    if (m->opt != TLS_HOSTNAME) {
      /* Every other option takes a 4-byte value. */
      return -EINVAL;
    }
    if (cv_util_casecmp(text, "NULL")) {
      return setsockopt_logged(sock->fd, m->level, m->opt, nullptr, 0);
    }
    return setsockopt_logged(sock->fd, m->level, m->opt, text, static_cast<net_socklen_t>(len));
  }
  if (m->opt == TLS_HOSTNAME) {
    /* One byte more than the longest name, so a name of full length reads
     * back terminated. */
    char name_buf[kTlsHostnameMax + 1] = {};
    net_socklen_t len = kTlsHostnameMax;
    err = getsockopt_logged(sock->fd, m->level, m->opt, name_buf, &len);
    if (err) {
      return err;
    }
    rsp_send("\r\n#XSSOCKETOPT: %d,%s\r\n", sock->fd, name_buf);
    return 0;
  }
  int v = 0;
  net_socklen_t len = sizeof(v);
  err = getsockopt_logged(sock->fd, m->level, m->opt, &v, &len);
  if (err) {
    return err;
  }
  if (m->opt == TLS_CIPHERSUITE_USED) {
    rsp_send("\r\n#XSSOCKETOPT: %d,0x%x\r\n", sock->fd, static_cast<unsigned>(v));
  } else {
    rsp_send("\r\n#XSSOCKETOPT: %d,%d\r\n", sock->fd, v);
  }
  return 0;
}

/* ------------------------------------------ bind, connect, listen, accept */

int handle_at_bind(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  cv_socket *sock;
  uint16_t port;
  int err = socket_param(parser, 1, &sock);
  if (err) {
    return err;
  }
  err = at_parser_uint16_get(parser, 2, &port);
  if (err) {
    return err;
  }
  char addr[NET_INET6_ADDRSTRLEN];
  net_sockaddr sa{};
  net_socklen_t len;
  if (sock->family == NET_AF_INET) {
    util_get_ip_addr(sock->cid, addr, nullptr);
    if (addr[0] == '\0') {
      LOG_ERR("No local IPv4 address");
      return -ENETDOWN;
    }
    auto *in = reinterpret_cast<net_sockaddr_in *>(&sa);
    in->sin_family = NET_AF_INET;
    in->sin_port = net_htons(port);
    if (zsock_inet_pton(NET_AF_INET, addr, &in->sin_addr) != 1) {
      LOG_ERR("Local IPv4 address parse error: %d", -errno);
      return -EINVAL;
    }
    len = sizeof(net_sockaddr_in);
  } else if (sock->family == NET_AF_INET6) {
    util_get_ip_addr(sock->cid, nullptr, addr);
    if (addr[0] == '\0') {
      LOG_ERR("No local IPv6 address");
      return -ENETDOWN;
    }
    auto *in6 = reinterpret_cast<net_sockaddr_in6 *>(&sa);
    in6->sin6_family = NET_AF_INET6;
    in6->sin6_port = net_htons(port);
    if (zsock_inet_pton(NET_AF_INET6, addr, &in6->sin6_addr) != 1) {
      LOG_ERR("Local IPv6 address parse error: %d", -errno);
      return -EINVAL;
    }
    len = sizeof(net_sockaddr_in6);
  } else {
    return -EINVAL;
  }
  if (zsock_bind(sock->fd, &sa, len) < 0) {
    LOG_ERR("zsock_bind() socket handle %d error: %d", sock->fd, -errno);
    return -errno;
  }
  sock->local_port = port;
  return 0;
}

net_socklen_t addr_len(const net_sockaddr &sa) {
  return sa.sa_family == NET_AF_INET ? sizeof(net_sockaddr_in) : sizeof(net_sockaddr_in6);
}

/* Connects a held slot; a close from elsewhere ends the wait. */
int connect_held(cv_socket *sock, const char *url, uint16_t port) {
  sock->pipe = cv_at_host_get_current_pipe();
  net_sockaddr sa{};
  /* A close from another channel during the look-up ends the command at
   * once (close_ends_lookup); the look-up's late answer is dropped. */
  sock->lookup_ctx = cv_at_host_get_current();
  (void)cv_at_host_hold_abandonable(true);
  const int resolved = util_resolve_host(sock->cid, url, port, sock->family, &sa);
  const bool own_end = cv_at_host_hold_abandonable(false);
  sock->lookup_ctx = nullptr;
  if (!own_end) {
    LOG_INF("Socket %d closed during its look-up", sock->fd);
    return -EBADF;
  }
  if (resolved != 0) {
    return -EAGAIN;
  }
  if (cv_shared_ended(&sock->shared)) {
    return -EBADF;
  }
  if (zsock_connect(sock->fd, &sa, addr_len(sa)) < 0) {
    LOG_ERR("zsock_connect() error: %d", -errno);
    return -errno;
  }
  if (cv_shared_ended(&sock->shared)) {
    return -EBADF;
  }
  sock->connected = 1;
  poll_again_when_connected(sock);
  rsp_send("\r\n#XCONNECT: %d,1\r\n", sock->fd);
  return 0;
}

int handle_at_connect(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  cv_socket *sock;
  int err = socket_param(parser, 1, &sock);
  if (err) {
    return err;
  }
  char url[kMaxUrlLen + 1];
  size_t len = sizeof(url);
  uint16_t port;
  err = util_string_get(parser, 2, url, &len);
  if (!err) err = at_parser_uint16_get(parser, 3, &port);
  if (err) {
    return err;
  }
  if (!slot_hold(sock)) {
    return -EBADF;
  }
  err = connect_held(sock, url, port);
  cv_at_socket_release(sock);
  return err;
}

int handle_at_listen(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      cv_socket *sock;
      int err = socket_param(parser, 1, &sock);
      if (err) {
        return err;
      }
      if (sock->type != NET_SOCK_STREAM || sock->local_port == 0 || sock->sec_tag != -1) {
        return -EOPNOTSUPP;
      }
      if (zsock_fcntl(sock->fd, ZVFS_F_SETFL, ZVFS_O_NONBLOCK) < 0) {
        LOG_ERR("zsock_fcntl() error: %d", -errno);
        return -errno;
      }
      if (zsock_listen(sock->fd, kListenBacklog) < 0) {
        LOG_ERR("zsock_listen() error: %d", -errno);
        return -errno;
      }
      sock->listen = 1;
      return 0;
    }
    case AT_PARSER_CMD_TYPE_READ:
      for (const auto &s : socks) {
        if (is_open(s) && s.listen) {
          rsp_send("\r\n#XLISTEN: %d,%d,%d\r\n", s.fd, s.cid, s.local_port);
        }
      }
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XLISTEN: <handle>\r\n");
      return 0;
    default:
      return -EINVAL;
  }
}

int handle_at_accept(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n#XACCEPT: <handle>\r\n");
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  cv_socket *lsock;
  int err = socket_param(parser, 1, &lsock);
  if (err) {
    return err;
  }
  if (lsock->type != NET_SOCK_STREAM || !lsock->listen) {
    return -EOPNOTSUPP;
  }
  net_sockaddr peer{};
  net_socklen_t peer_len = sizeof(peer);
  int fd = zsock_accept(lsock->fd, &peer, &peer_len);
  if (fd < 0) {
    LOG_ERR("zsock_accept() error: %d", -errno);
    return -errno;
  }
  cv_socket *sock = find_avail_socket();
  if (sock == nullptr) {
    LOG_ERR("Max socket count reached, closing accepted socket");
    (void)zsock_close(fd);
    return -EINVAL;
  }
  init_socket(sock);
  sock->fd = fd;
  sock->family = peer.sa_family;
  sock->type = NET_SOCK_STREAM;
  sock->role = AT_SOCKET_ROLE_CLIENT;
  sock->cid = lsock->cid;
  sock->connected = 1;

  char addr[NET_INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  (void)util_get_peer_addr(&peer, addr, &port);
  rsp_send("\r\n#XACCEPT: %d,%d,\"%s\",%d\r\n", fd, sock->cid, addr, port);

  async_poll_ctx *ctx = poll_ctx_from_sock(lsock);
  if (ctx == nullptr) {
    LOG_WRN("No poll ctx for accepting socket, using default flags");
  }
  err = adopt_channel_poll(sock, ctx);
  int err2 = update_poll_events(lsock, kPollIn, true);
  return err ? err : err2;
}

int handle_at_getaddrinfo(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  char host[kMaxUrlLen + 1];
  size_t len = sizeof(host);
  int err = util_string_get(parser, 1, host, &len);
  if (err) {
    return err;
  }
  zsock_addrinfo hints{};
  const zsock_addrinfo *hints_p = nullptr;
  if (param_count == 3) {
    int32_t family;
    err = at_parser_int32_get(parser, 2, &family);
    if (err) {
      return err;
    }
    if (family < NET_AF_UNSPEC || family > NET_AF_INET6) {
      return -EINVAL;
    }
    hints.ai_family = family;
    hints_p = &hints;
  } else if (param_count != 2) {
    return -EINVAL;
  }
  zsock_addrinfo *result = nullptr;
  err = zsock_getaddrinfo(host, nullptr, hints_p, &result);
  if (err) {
    rsp_send("\r\n#XGETADDRINFO: \"%s\"\r\n", zsock_gai_strerror(err));
    return err < 0 ? err : -err;
  }
  if (result == nullptr) {
    rsp_send("\r\n#XGETADDRINFO: \"not found\"\r\n");
    return -ENOENT;
  }
  static constexpr char kHead[] = "\r\n#XGETADDRINFO: \"";
  char rsp[kAddrInfoRspMax];
  size_t n = sizeof(kHead) - 1;
  memcpy(rsp, kHead, n);
  for (const zsock_addrinfo *ai = result; ai; ai = ai->ai_next) {
    const void *src;
    if (ai->ai_family == NET_AF_INET) {
      src = &reinterpret_cast<const net_sockaddr_in *>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == NET_AF_INET6) {
      src = &reinterpret_cast<const net_sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    char text[kAddrTextMax + 1];
    if (net_addr_ntop(static_cast<net_sa_family_t>(ai->ai_family), src, text, sizeof(text)) == nullptr) {
      continue;
    }
    size_t tlen = strlen(text);
    const bool more = ai->ai_next != nullptr;
    /* Room for the entry, its blank, and the closing quote, CR LF, NUL. */
    if (n + (more ? 1 : 0) + tlen + 4 > sizeof(rsp)) {
      if (n > 0 && rsp[n - 1] == ' ') {
        n--;
      }
      LOG_ERR("XGETADDRINFO response truncated, too many addresses");
      break;
    }
    memcpy(rsp + n, text, tlen);
    n += tlen;
    if (more) {
      rsp[n++] = ' ';
    }
  }
  if (n > 0 && rsp[n - 1] == ' ') {
    n--;
  }
  memcpy(rsp + n, "\"\r\n", 4);
  zsock_freeaddrinfo(result);
  rsp_send("%s", rsp);
  return 0;
}

/* -------------------------------------------------------- sending */

/* The sends under a hold of the slot (do_send, do_sendto take it). */
int do_send_held(cv_socket *sock, const uint8_t *data, size_t len, int flags);
int do_sendto_held(cv_socket *sock, const char *url, uint16_t port, const uint8_t *data, size_t len, int flags);

/* Registers or removes the send callback as the flags ask; the flags lose
 * the family's own acknowledgement bit. 0 or -errno. */
int send_cb_update(cv_socket *sock, int *flags) {
  if (*flags & kSendFlagNwAck) {
    *flags &= ~kSendFlagNwAck;
    if (!sock->send_cb_set) {
      socket_hdk_sendcb cb{send_cb};
      int err = setsockopt_logged(sock->fd, SOL_SOCKET, SO_SENDCB, &cb, sizeof(cb));
      if (err) {
        return err;
      }
      sock->send_cb_set = 1;
    }
  } else if (sock->send_cb_set) {
    sock->send_cb_set = 0;
    int err = setsockopt_logged(sock->fd, SOL_SOCKET, SO_SENDCB, nullptr, 0);
    if (err) {
      return err;
    }
  }
  return 0;
}

/* Sends len bytes to the socket's connection (to is none) or to a
 * destination: a stream repeats until all bytes are sent, a datagram or raw
 * socket sends once, since a message must not go out as two. A send that
 * takes nothing, or a message sent in part, ends with -EAGAIN and counts 0
 * bytes. An empty payload sends nothing and is no error. Returns the bytes
 * sent; *err gets the error. */
size_t send_loop(cv_socket *sock, const uint8_t *data, size_t len, int flags, const net_sockaddr *to, int *err) {
  if (len == 0) {
    return 0;
  }
  const net_socklen_t to_len = to ? addr_len(*to) : 0;
  size_t sent = 0;
  do {
    ssize_t r = zsock_sendto(sock->fd, data + sent, len - sent, flags, to, to_len);
    if (r <= 0 && errno > 0) {
      LOG_ERR("Sent %u of %u bytes: %d", static_cast<unsigned>(sent), static_cast<unsigned>(len), -errno);
      *err = -errno;
      break;
    }
    if (r <= 0) {
      *err = -EAGAIN;
      break;
    }
    if (sock->type != NET_SOCK_STREAM && static_cast<size_t>(r) < len) {
      LOG_ERR("Sent %u of %u bytes: %d", static_cast<unsigned>(r), static_cast<unsigned>(len), -EAGAIN);
      *err = -EAGAIN;
      break;
    }
    sent += static_cast<size_t>(r);
  } while (sock->type == NET_SOCK_STREAM && sent < len);
  return sent;
}

int do_send(cv_socket *sock, const uint8_t *data, size_t len, int flags) {
  if (!slot_hold(sock, cv_at_host_get_current_pipe(), &flags)) {
    return -EBADF;
  }
  const int ret = do_send_held(sock, data, len, flags);
  cv_at_socket_release(sock);
  return ret;
}

int do_sendto(cv_socket *sock, const char *url, uint16_t port, const uint8_t *data, size_t len, int flags) {
  if (!slot_hold(sock, cv_at_host_get_current_pipe(), &flags)) {
    return -EBADF;
  }
  const int ret = do_sendto_held(sock, url, port, data, len, flags);
  cv_at_socket_release(sock);
  return ret;
}

int do_send_held(cv_socket *sock, const uint8_t *data, size_t len, int flags) {
  const bool nw_ack = (flags & kSendFlagNwAck) != 0;
  int err = send_cb_update(sock, &flags);
  if (err) {
    return err;
  }
  errno = 0;
  const size_t sent = send_loop(sock, data, len, flags, nullptr, &err);
  /* A send that failed before any byte went out has its ERROR alone. The
   * answer is the issuing channel's: another channel may have taken the
   * slot while this send waited. */
  modem_pipe *const pipe = cv_at_host_get_current_pipe();
  if (!in_datamode_pipe(pipe) && (sent > 0 || err == 0)) {
    rsp_send_to(pipe, "\r\n#XSEND: %d,%d,%u\r\n", sock->fd,
                nw_ack ? AT_SOCKET_SEND_RESULT_NW_ACK_URC : AT_SOCKET_SEND_RESULT_DEFAULT,
                static_cast<unsigned>(sent));
  }
  if (!nw_ack) {
    (void)update_poll_events(sock, kPollOut, true);
  }
  return sent > 0 ? static_cast<int>(sent) : err;
}

int do_sendto_held(cv_socket *sock, const char *url, uint16_t port, const uint8_t *data, size_t len, int flags) {
  net_sockaddr sa{};
  if (util_resolve_host(sock->cid, url, port, sock->family, &sa) != 0) {
    return -EAGAIN;
  }
  const bool nw_ack = (flags & kSendFlagNwAck) != 0;
  int err = send_cb_update(sock, &flags);
  if (err) {
    return err;
  }
  errno = 0;
  const size_t sent = send_loop(sock, data, len, flags, &sa, &err);
  modem_pipe *const pipe = cv_at_host_get_current_pipe();
  if (!in_datamode_pipe(pipe) && (sent > 0 || err == 0)) {
    rsp_send_to(pipe, "\r\n#XSENDTO: %d,%d,%u\r\n", sock->fd,
                nw_ack ? AT_SOCKET_SEND_RESULT_NW_ACK_URC : AT_SOCKET_SEND_RESULT_DEFAULT,
                static_cast<unsigned>(sent));
  }
  if (!nw_ack) {
    (void)update_poll_events(sock, kPollOut, true);
  }
  return sent > 0 ? static_cast<int>(sent) : err;
}

/* Decodes an inline payload (text, or hexadecimal, two digits a byte).
 * Hexadecimal is decoded in place, in the channel's own command line: each
 * byte goes where its digits were read, and a send that waits on one
 * channel shares no buffer with another channel's. Returns the byte count
 * (at most kMaxPayload), or -EINVAL. */
int payload_get(at_parser *parser, size_t index, uint16_t mode, const uint8_t **data) {
  const char *str;
  size_t len;
  int err = at_parser_string_ptr_get(parser, index, &str, &len);
  if (err) {
    return err;
  }
  if (mode == AT_SOCKET_MODE_HEX) {
    /* An odd digit count leaves a byte half given: refused, not guessed. */
    uint8_t *bin = reinterpret_cast<uint8_t *>(const_cast<char *>(str));
    size_t n = len % 2 == 0 ? hex2bin(str, len, bin, kMaxPayload) : 0;
    if (n == 0) {
      LOG_ERR("Hex to binary conversion failed");
      return -EINVAL;
    }
    *data = bin;
    return static_cast<int>(n);
  }
  *data = reinterpret_cast<const uint8_t *>(str);
  return static_cast<int>(len);
}

/* Enters data mode for sock on the current channel. */
int datamode_start(cv_socket *sock, at_parser *parser, size_t len_index, uint32_t param_count,
                   async_poll_ctx *ctx) {
  int32_t data_len = 0;
  if (param_count > len_index) {
    int err = at_parser_int32_get(parser, len_index, &data_len);
    if (err) {
      return err;
    }
    if (data_len < 0) {
      return -EINVAL;
    }
  }
  ctx->datamode_sock = sock;
  int err = enter_datamode(socket_datamode_callback, static_cast<size_t>(data_len));
  if (err) {
    ctx->datamode_sock = nullptr;
    return err;
  }
  if (sock->async_poll.adr_flags & CV_ADR_DATA_MODE) {
    (void)update_poll_events(sock, kPollIn, false);
  }
  return 0;
}

/* Reads handle, mode and flags of the send commands. The slot is written
 * only with a hold on it (slot_hold, slot_take). */
int send_params(at_parser *parser, cv_socket **sock, uint16_t *mode, int32_t *flags) {
  int err = socket_param(parser, 1, sock);
  if (err) {
    return err;
  }
  err = at_parser_uint16_get(parser, 2, mode);
  if (!err) err = at_parser_int32_get(parser, 3, flags);
  return err;
}

/* The issuing channel takes the slot for its data mode, with the flags of
 * every piece. */
int datamode_take(cv_socket *sock, int32_t flags, async_poll_ctx *ctx) {
  if (!slot_take(sock, sock->fd, cv_at_host_get_current_pipe(), flags)) {
    return -EINVAL;
  }
  ctx->datamode_send_flags = flags;
  return 0;
}

int handle_at_send(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  cv_socket *sock;
  uint16_t mode;
  int32_t flags;
  int err = send_params(parser, &sock, &mode, &flags);
  if (err) {
    return err;
  }
  if (mode == AT_SOCKET_MODE_UNFORMATTED || mode == AT_SOCKET_MODE_HEX) {
    if (param_count <= 4) {
      return -EINVAL;
    }
    const uint8_t *data = nullptr;
    int len = payload_get(parser, 4, mode, &data);
    if (len < 0) {
      return len;
    }
    int sent = do_send(sock, data, static_cast<size_t>(len), flags);
    if (sent != len) {
      return sent < 0 ? sent : -EAGAIN;
    }
    return 0;
  }
  if (mode == AT_SOCKET_MODE_DATA) {
    async_poll_ctx *ctx = current_poll_ctx();
    if (ctx == nullptr) {
      return -ENODEV;
    }
    err = datamode_take(sock, flags, ctx);
    return err ? err : datamode_start(sock, parser, 4, param_count, ctx);
  }
  return -EINVAL;
}

void udp_dest_clear(async_poll_ctx *ctx) {
  if (ctx) {
    ctx->udp_url[0] = '\0';
    ctx->udp_port = 0;
  }
}

int sendto_cmd(cv_socket *sock, uint16_t mode, int32_t flags, at_parser *parser, uint32_t param_count,
               async_poll_ctx *ctx) {
  if (mode == AT_SOCKET_MODE_UNFORMATTED || mode == AT_SOCKET_MODE_HEX) {
    if (param_count <= 6) {
      return -EINVAL;
    }
    const uint8_t *data = nullptr;
    int len = payload_get(parser, 6, mode, &data);
    if (len < 0) {
      return len;
    }
    int sent = do_sendto(sock, ctx->udp_url, ctx->udp_port, data, static_cast<size_t>(len), flags);
    if (sent != len) {
      return sent < 0 ? sent : -EAGAIN;
    }
    return 0;
  }
  if (mode == AT_SOCKET_MODE_DATA) {
    const int err = datamode_take(sock, flags, ctx);
    return err ? err : datamode_start(sock, parser, 6, param_count, ctx);
  }
  return -EINVAL;
}

int handle_at_sendto(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  cv_socket *sock;
  uint16_t mode;
  int32_t flags;
  int err = send_params(parser, &sock, &mode, &flags);
  if (err) {
    return err;
  }
  /* The destination belongs to the issuing channel: a channel's data mode
   * keeps it while another channel sends elsewhere. */
  async_poll_ctx *ctx = current_poll_ctx();
  if (ctx == nullptr) {
    return -ENODEV;
  }
  size_t len = sizeof(ctx->udp_url);
  err = util_string_get(parser, 4, ctx->udp_url, &len);
  if (!err) err = at_parser_uint16_get(parser, 5, &ctx->udp_port);
  if (!err) err = sendto_cmd(sock, mode, flags, parser, param_count, ctx);
  if (err || mode != AT_SOCKET_MODE_DATA) {
    udp_dest_clear(ctx);
  }
  return err;
}

/* ------------------------------------------------------ receiving */

/* Writes received bytes to the channel, raw or as lower-case hex. */
int recv_payload_write(modem_pipe *pipe, const uint8_t *data, size_t len, uint16_t mode) {
  if (mode != AT_SOCKET_MODE_HEX) {
    return data_send(pipe, data, len);
  }
  char hex[2 * kHexPiece + 1];
  for (size_t off = 0; off < len; off += kHexPiece) {
    size_t piece = std::min(kHexPiece, len - off);
    size_t n = bin2hex(data + off, piece, hex, sizeof(hex));
    if (n == 0) {
      LOG_ERR("Binary to hex conversion failed");
      return -EINVAL;
    }
    (void)data_send(pipe, reinterpret_cast<const uint8_t *>(hex), n);
  }
  return 0;
}

int recv_common(cv_socket *sock, int timeout, int flags, uint16_t mode, size_t max_len, bool from) {
  int err = set_timeout(sock->fd, SO_RCVTIMEO, timeout);
  if (err) {
    return err;
  }
  max_len = std::min(max_len, sizeof(recv_buf));
  net_sockaddr peer{};
  net_socklen_t peer_len = sizeof(peer);
  ssize_t r = zsock_recvfrom(sock->fd, recv_buf, max_len, flags, from ? &peer : nullptr, from ? &peer_len : nullptr);
  if (r < 0) {
    if (from) {
      LOG_ERR("zsock_recvfrom() error: %d", -errno);
    } else {
      LOG_WRN("zsock_recv() error: %d", -errno);
    }
    return -errno;
  }
  if (r == 0) {
    if (from) {
      LOG_WRN("zsock_recvfrom() return 0");
    } else {
      LOG_WRN("zsock_recv() return 0");
    }
    /* An empty datagram was read: the next arrival must be heard of as
     * after any other receive. */
    (void)update_poll_events(sock, kPollIn, true);
    return 0;
  }
  modem_pipe *pipe = sock->pipe;
  cv_at_host_lock_pipe(pipe);
  if (!in_datamode_pipe(pipe)) {
    if (from) {
      char addr[NET_INET6_ADDRSTRLEN] = "";
      uint16_t port = 0;
      (void)util_get_peer_addr(&peer, addr, &port);
      rsp_send_to(pipe, "\r\n#XRECVFROM: %d,%d,%d,\"%s\",%d\r\n", sock->fd, mode, static_cast<int>(r), addr, port);
    } else {
      rsp_send_to(pipe, "\r\n#XRECV: %d,%d,%d\r\n", sock->fd, mode, static_cast<int>(r));
    }
  }
  err = recv_payload_write(pipe, recv_buf, static_cast<size_t>(r), mode);
  cv_at_host_cmd_done_pipe(pipe);
  if (err) {
    return err;
  }
  (void)update_poll_events(sock, kPollIn, true);
  return 0;
}

/* A receive that may wait (any but a non-blocking one) waits until data
 * comes, the peer closes, the socket fails or is closed, the host sends a
 * byte on the channel, or its time-out (if above 0) passes. It does not
 * hold cv_work_q (every channel's work runs there): the command goes on
 * after its handler returned, the socket's in-event ends the wait in the
 * poll work, and only this channel stays busy meanwhile. The callback
 * stays registered for the whole wait, so that a wait for all bytes with
 * part of them there wakes on each arrival only. */
bool recv_wait_arm(cv_socket *sock) {
  socket_hdk_pollcb pcb{poll_cb, kPollIn, false};
  if (zsock_setsockopt(sock->fd, SOL_SOCKET, SO_POLLCB, &pcb, sizeof(pcb)) < 0) {
    LOG_ERR("zsock_setsockopt(%d,%d,%d) error: %d", sock->fd, SOL_SOCKET, SO_POLLCB, -errno);
    return false;
  }
  return true;
}

/* Whether a receive without time-out has still to wait: nothing to read
 * yet, or (waiting for all bytes) a stream still open with fewer bytes
 * than asked. A peek that cannot wait tells; an error or the end of the
 * stream ends the wait. */
bool recv_wait_needed(cv_socket *sock, int flags, size_t max_len, uint8_t revents) {
  ssize_t n = zsock_recvfrom(sock->fd, recv_buf, max_len, ZSOCK_MSG_PEEK | ZSOCK_MSG_DONTWAIT, nullptr, nullptr);
  if (n < 0) {
    return errno == EAGAIN;
  }
  return n > 0 && static_cast<size_t>(n) < max_len && (flags & ZSOCK_MSG_WAITALL) &&
         sock->type == NET_SOCK_STREAM && !(revents & kPollFailures);
}

/* The read that ends the wait takes what is there. */
int recv_wait_read_flags(int flags) { return (flags & ~ZSOCK_MSG_WAITALL) | ZSOCK_MSG_DONTWAIT; }

void recv_wait_host_byte(cv_at_host_ctx *ctx) {
  cv_socket *sock = ctx->poll_ctx.recv_wait_sock;
  if (sock == nullptr) {
    return;
  }
  recv_wait_end(sock, -ECANCELED);
  /* The socket's own events again, in place of the wait's in-event. */
  (void)update_poll_events(sock, 0, false);
}

int recv_wait_start(cv_socket *sock, int flags, uint16_t mode, size_t max_len, bool from, int timeout) {
  cv_at_host_ctx *ctx = cv_at_host_get_current();
  cv_at_host_ctx *other = sock->recv_wait_ctx;
  if (ctx == nullptr ||
      (other && cv_at_host_ctx_is_valid(other) && other->poll_ctx.recv_wait_sock == sock)) {
    return -EBUSY;  // one waiting receive per socket
  }
  int err = set_timeout(sock->fd, SO_RCVTIMEO, 0);
  if (err) {
    return err;
  }
  if (!recv_wait_needed(sock, flags, max_len, 0)) {
    return recv_common(sock, 0, recv_wait_read_flags(flags), mode, max_len, from);
  }
  async_poll_ctx &pc = ctx->poll_ctx;
  pc.recv_wait_sock = sock;
  pc.recv_wait_flags = flags;
  pc.recv_wait_mode = mode;
  pc.recv_wait_max_len = static_cast<uint16_t>(max_len);
  pc.recv_wait_from = from;
  sock->recv_wait_ctx = ctx;
  cv_at_host_wait_end_set(ctx, recv_wait_host_byte);
  /* Data that comes meanwhile fires the callback at once; its poll work
   * runs after this handler. */
  if (!recv_wait_arm(sock)) {
    err = -errno;
    sock->recv_wait_ctx = nullptr;
    pc.recv_wait_sock = nullptr;
    cv_at_host_wait_end_set(ctx, nullptr);
    return err;
  }
  if (timeout > 0) {
    (void)k_work_reschedule_for_queue(&cv_work_q, &pc.recv_wait_timeout, K_SECONDS(timeout));
  }
  return -AT_COMMAND_CONTINUE_RET;
}

/* An event of a socket a receive waits on (poll work, cv_work_q): reads
 * when there is something to read, else waits on. */
void recv_wait_event(cv_socket *sock, uint8_t revents) {
  cv_at_host_ctx *ctx = sock->recv_wait_ctx;
  if (!cv_at_host_ctx_is_valid(ctx) || ctx->poll_ctx.recv_wait_sock != sock) {
    sock->recv_wait_ctx = nullptr;  // the channel has gone
    return;
  }
  const async_poll_ctx &pc = ctx->poll_ctx;
  if (recv_wait_needed(sock, pc.recv_wait_flags, pc.recv_wait_max_len, revents)) {
    LOG_DBG("%s: Receive waits on, socket %d", __func__, sock->fd);
    return;  // the callback stays registered: the next arrival wakes it
  }
  sock->pipe = cv_at_host_ctx_pipe(ctx);
  recv_wait_end(sock, recv_common(sock, 0, recv_wait_read_flags(pc.recv_wait_flags), pc.recv_wait_mode,
                                  pc.recv_wait_max_len, pc.recv_wait_from));
}

/* Ends the wait of a receive on sock, if one waits: its final result. */
void recv_wait_end(cv_socket *sock, int result) {
  cv_at_host_ctx *ctx = sock->recv_wait_ctx;
  if (ctx == nullptr) {
    return;
  }
  sock->recv_wait_ctx = nullptr;
  if (!cv_at_host_ctx_is_valid(ctx) || ctx->poll_ctx.recv_wait_sock != sock) {
    return;
  }
  ctx->poll_ctx.recv_wait_sock = nullptr;
  (void)k_work_cancel_delayable(&ctx->poll_ctx.recv_wait_timeout);
  cv_at_host_wait_end_set(ctx, nullptr);
  if (result < 0) {
    LOG_ERR("AT command failed: %d", result);
  }
  rsp_send_to(cv_at_host_ctx_pipe(ctx), result < 0 ? "\r\nERROR\r\n" : "\r\nOK\r\n");
  cv_at_host_cmd_done(ctx);
}

int recv_cmd(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count, bool from) {
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  cv_socket *sock;
  int err = socket_param(parser, 1, &sock);
  if (err) {
    return err;
  }
  uint16_t mode;
  int32_t flags, timeout;
  err = at_parser_uint16_get(parser, 2, &mode);
  if (!err) err = at_parser_int32_get(parser, 3, &flags);
  if (!err) err = at_parser_int32_get(parser, 4, &timeout);
  if (err) {
    return err;
  }
  if (mode > AT_SOCKET_MODE_HEX) {
    return -EINVAL;
  }
  int32_t max_len = static_cast<int32_t>(kRecvBufSize);
  if (param_count > 5) {
    err = at_parser_int32_get(parser, 5, &max_len);
    if (err) {
      return err;
    }
    if (max_len > static_cast<int32_t>(kRecvBufSize)) {
      LOG_ERR("Recv data too long");
      return -ENOBUFS;
    }
    /* A negative length would become a huge size for the receive. */
    if (max_len < 0) {
      return -EINVAL;
    }
  }
  sock->pipe = cv_at_host_get_current_pipe();
  if (timeout < 0 || timeout > kRecvTimeoutMaxS) {
    LOG_ERR("Receive time-out above %d s", kRecvTimeoutMaxS);
    return -EINVAL;
  }
  if (!(flags & ZSOCK_MSG_DONTWAIT)) {
    return recv_wait_start(sock, flags, mode, static_cast<size_t>(max_len), from, timeout);
  }
  return from ? do_recvfrom(sock, timeout, flags, mode, static_cast<size_t>(max_len))
              : do_recv(sock, timeout, flags, mode, static_cast<size_t>(max_len));
}

}  // namespace

void cv_at_socket_recv_wait_drop(cv_at_host_ctx *ctx) {
  async_poll_ctx &pc = ctx->poll_ctx;
  (void)k_work_cancel_delayable(&pc.recv_wait_timeout);
  cv_socket *sock = pc.recv_wait_sock;
  pc.recv_wait_sock = nullptr;
  if (sock == nullptr || sock->recv_wait_ctx != ctx) {
    return;
  }
  LOG_INF("Receive on socket %d ended with its channel", sock->fd);
  sock->recv_wait_ctx = nullptr;
  /* The socket's own events again, in place of the wait's in-event. */
  (void)update_poll_events(sock, 0, false);
}

/* A receive's time-out: it takes what is there, else fails. */
void cv_at_socket_recv_wait_timeout_handler(k_work *work) {
  async_poll_ctx *pc = CONTAINER_OF(k_work_delayable_from_work(work), async_poll_ctx, recv_wait_timeout);
  cv_socket *sock = pc->recv_wait_sock;
  if (sock == nullptr) {
    return;
  }
  cv_at_host_ctx *ctx = sock->recv_wait_ctx;
  if (!cv_at_host_ctx_is_valid(ctx) || &ctx->poll_ctx != pc) {
    return;
  }
  sock->pipe = cv_at_host_ctx_pipe(ctx);
  const int err = recv_common(sock, 0, recv_wait_read_flags(pc->recv_wait_flags), pc->recv_wait_mode,
                              pc->recv_wait_max_len, pc->recv_wait_from);
  recv_wait_end(sock, err);
  if (err < 0) {
    /* The socket's own events again, in place of the wait's in-event. */
    (void)update_poll_events(sock, 0, false);
  }
}

namespace {

int handle_at_recv(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  return recv_cmd(cmd_type, parser, param_count, false);
}

int handle_at_recvfrom(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  return recv_cmd(cmd_type, parser, param_count, true);
}

/* ---------------------------------------- network-acknowledgement URCs */

/* Callable from an interrupt. */
void send_cb(const socket_hdk_sendcb_params *params) {
  LOG_DBG("%s: Send cb socket handle %d status %d bytes %d", __func__, params->fd, params->status,
          static_cast<int>(params->bytes_sent));
  cv_socket *sock = find_socket(params->fd);
  if (sock == nullptr) {
    LOG_WRN("Send cb unknown, socket handle %d", params->fd);
    return;
  }
  if (atomic_get(&sock->send_ntf.ready)) {
    LOG_ERR("Send ntf pending, socket handle %d", params->fd);
    return;
  }
  async_poll_ctx *ctx = poll_ctx_from_sock(sock);
  if (ctx == nullptr) {
    LOG_ERR("No poll ctx for socket handle %d", params->fd);
    return;
  }
  sock->send_ntf.status = params->status;
  sock->send_ntf.bytes_sent = params->bytes_sent;
  atomic_set(&sock->send_ntf.ready, 1);
  (void)cv_at_host_queue_idle_work(sock->pipe, &ctx->send_ntf_work);
}

/* Any channel's run delivers every waiting result, each to its socket's
 * channel. */
void send_cb_fn() {
  for (auto &s : socks) {
    if (!is_open(s) || !atomic_get(&s.send_ntf.ready)) {
      continue;
    }
    int status = s.send_ntf.status;
    size_t bytes = s.send_ntf.bytes_sent;
    atomic_clear(&s.send_ntf.ready);
    if (status != 0) {
      LOG_ERR("Send cb failed, socket handle %d status=%d bytes=%d", s.fd, -status, static_cast<int>(bytes));
      status = -1;
    }
    urc_send_to(s.pipe, "\r\n#XSENDNTF: %d,%d,%d\r\n", s.fd, status, static_cast<int>(bytes));
    (void)update_poll_events(&s, kPollOut, true);
  }
}

/* ---------------------------------------------------------- polling */

/* Callable from an interrupt. */
void poll_cb(socket_hdk_pollcb_params *params) {
  cv_socket *sock = find_socket(params->fd);
  if (sock == nullptr) {
    LOG_WRN("Poll cb unknown, socket handle %d", params->fd);
    return;
  }
  async_poll_ctx *ctx = poll_ctx_from_sock(sock);
  if (ctx == nullptr) {
    LOG_ERR("No poll ctx for socket handle %d", params->fd);
    return;
  }
  atomic_or(&sock->async_poll.revents, static_cast<uint16_t>(params->revents));
  k_work_submit_to_queue(&cv_work_q, &ctx->poll_work);
}

/* Automatic reception of one arrival. Runs on cv_work_q; may sleep. */
void auto_receive(cv_socket *sock, modem_pipe *pipe, bool datamode) {
  cv_at_host_lock_pipe(pipe);
  int err = (sock->connected || sock->type == NET_SOCK_RAW)
                ? do_recv(sock, 0, ZSOCK_MSG_DONTWAIT, sock->async_poll.adr_hex, kRecvBufSize)
                : do_recvfrom(sock, 0, ZSOCK_MSG_DONTWAIT, sock->async_poll.adr_hex, kRecvBufSize);
  if (err) {
    LOG_ERR("auto_reception() error: %d", err);
  } else if (!datamode) {
    static constexpr uint8_t kCrlf[] = {'\r', '\n'};
    (void)data_send(pipe, kCrlf, sizeof(kCrlf));
  }
  cv_at_host_cmd_done_pipe(pipe);
}

void poll_socket(cv_socket *sock, async_poll_ctx *ctx, modem_pipe *pipe, bool idle, bool datamode) {
  cv_async_poll &ap = sock->async_poll;
  uint8_t revents = static_cast<uint8_t>(atomic_clear(&ap.revents) & 0xFF);
  if (sock->recv_wait_ctx && (revents & (kPollIn | kPollFailures))) {
    recv_wait_event(sock, revents);
  }

  if (!idle) {
    ap.delayed_revents |= revents;
    if (revents) {
      (void)cv_at_host_queue_idle_work(pipe, &ctx->idle_work);
    }
    if (!datamode || sock != ctx->datamode_sock) {
      return;
    }
  } else if (ap.delayed_revents) {
    ap.disable = 0;
    uint8_t events = ap.delayed_revents | revents;
    ap.delayed_revents = 0;
    if (update_poll_events(sock, events, true) == 0) {
      return;
    }
    /* The socket cannot be polled again (the modem took it away while its
     * channel was busy): what came meanwhile is handled now. */
    revents = events;
  }

  uint8_t handled = revents;
  if (idle && !datamode) {
    uint8_t report = revents & ap.xapoll_events;
    ap.xapoll_events &= static_cast<uint8_t>(~revents);
    if (report) {
      urc_send_to(pipe, "\r\n#XAPOLL: %d,%d\r\n", sock->fd, report);
    }
    /* An HTTP request also hears of an error or hang-up it did not ask to
     * have reported: after them the socket is polled no more, and the rest
     * of a response the server sent before closing is still to be read. */
    const uint8_t httpc_events = report | (revents & kPollFailures);
    if (httpc_events && cv_at_httpc_poll_event(sock->fd, httpc_events) && (revents & kPollIn)) {
      ap.xapoll_events |= kPollIn;
      ap.events |= kPollIn;
      handled &= static_cast<uint8_t>(~kPollIn);
    }
  }
  if (handled & kPollOut) {
    ap.events &= static_cast<uint8_t>(~kPollOut);
  }
  if (handled & kPollFailures) {
    ap.disable = 1;
  }
  if (handled & kPollIn) {
    ap.events &= static_cast<uint8_t>(~kPollIn);
    const bool wanted = (idle && !datamode && (ap.adr_flags & CV_ADR_AT_MODE)) ||
                        (datamode && (ap.adr_flags & CV_ADR_DATA_MODE));
    if (wanted && !sock->listen) {
      auto_receive(sock, pipe, datamode);
    }
  }
  LOG_DBG("%s: Poll socket handle=%d revents=0x%x disable=%d events=0x%x xapoll=0x%x", __func__, sock->fd, revents,
          ap.disable, ap.events, ap.xapoll_events);
  (void)update_poll_events(sock, 0, false);

  if (datamode && sock == ctx->datamode_sock && (handled & kPollFailures)) {
    cv_at_host_ctx *host_ctx = cv_at_host_get_ctx_from(pipe);
    if (handled & kPollErr) {
      exit_datamode_handler(host_ctx, -EIO);
    } else if (handled & kPollNval) {
      exit_datamode_handler(host_ctx, -ENETDOWN);
    } else {
      exit_datamode_handler(host_ctx, -ECONNRESET);
    }
  }
}

void poll_ctx_run(async_poll_ctx *ctx) {
  modem_pipe *pipe = cv_at_host_get_pipe_from_poll_ctx(ctx);
  if (pipe == nullptr) {
    LOG_ERR("No pipe or poll ctx for work handler");
    return;
  }
  const bool idle = is_idle_pipe(pipe);
  const bool datamode = in_datamode_pipe(pipe);
  cv_at_host_ctx *host_ctx = cv_at_host_get_ctx_from(pipe);
  for (auto &s : socks) {
    if (is_open(s) && s.pipe == pipe) {
      /* The visit acts for this channel: what it calls (the HTTP client
       * re-arming its socket, say) must see the channel as the current one,
       * not the URC channel. Set per slot, since ending data mode clears it. */
      cv_at_host_set_current(host_ctx);
      poll_socket(&s, ctx, pipe, idle, datamode);
    }
  }
}

/* Whole-channel form of "#XAPOLL"/"#XRECVCFG": empty or -1. */
int channel_or_socket(at_parser *parser, cv_socket **sock) {
  int32_t handle;
  int err = at_parser_int32_get(parser, 1, &handle);
  if (err == -ENODATA || (err == 0 && handle == kChannelHandle)) {
    *sock = nullptr;
    return 0;
  }
  if (err) {
    return err;
  }
  *sock = find_socket(handle);
  return *sock ? 0 : -EINVAL;
}

int handle_at_apoll(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      cv_socket *sock;
      int err = channel_or_socket(parser, &sock);
      if (err) {
        return err;
      }
      int32_t op;
      if (param_count < 3 || at_parser_int32_get(parser, 2, &op) != 0 || op < 0 || op > 1) {
        return -EINVAL;
      }
      if (op == 0) {
        /* The host's stop also disarms what the request had armed: no
         * report comes after it. */
        xapoll_stop(sock);
        if (sock) {
          sock->async_poll.xapoll_events = 0;
        }
        return 0;
      }
      uint16_t events = 0;
      if (param_count > 3) {
        err = at_parser_uint16_get(parser, 3, &events);
        if (err) {
          return err;
        }
      }
      if (events & ~(kPollIn | kPollOut)) {
        LOG_ERR("Invalid poll events: %d", events);
        return -EINVAL;
      }
      return set_xapoll_events(sock, static_cast<uint8_t>(events | kPollFailures));
    }
    case AT_PARSER_CMD_TYPE_READ: {
      modem_pipe *pipe = cv_at_host_get_current_pipe();
      for (const auto &s : socks) {
        if (is_open(s) && s.pipe == pipe && s.async_poll.xapoll_events_requested) {
          rsp_send("\r\n#XAPOLL: %d,%d\r\n", s.fd, s.async_poll.xapoll_events_requested & 0xC7);
        }
      }
      return 0;
    }
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XAPOLL: <handle>,(%d,%d),(0,%d,%d,%d)\r\n", 0, 1, kPollIn, kPollOut, kPollIn | kPollOut);
      return 0;
    default:
      return -EINVAL;
  }
}

int handle_at_recvcfg(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      cv_socket *sock;
      int err = channel_or_socket(parser, &sock);
      if (err) {
        return err;
      }
      uint16_t flags;
      if (param_count < 3 || at_parser_uint16_get(parser, 2, &flags) != 0 ||
          flags > (CV_ADR_AT_MODE | CV_ADR_DATA_MODE)) {
        return -EINVAL;
      }
      uint16_t hex = 0;
      if (param_count > 3) {
        err = at_parser_uint16_get(parser, 3, &hex);
        if (err || hex > 1) {
          return -EINVAL;
        }
      }
      if ((flags & CV_ADR_DATA_MODE) && hex) {
        LOG_ERR("Hex mode not supported in data mode");
        return -EINVAL;
      }
      modem_pipe *pipe = cv_at_host_get_current_pipe();
      if (sock) {
        sock->async_poll.adr_flags = static_cast<uint8_t>(flags);
        sock->async_poll.adr_hex = hex;
        sock->pipe = pipe;
        return update_poll_events(sock, kPollIn, false);
      }
      async_poll_ctx *ctx = cv_at_host_get_async_poll_ctx(pipe);
      if (ctx == nullptr) {
        LOG_ERR("No poll ctx for current pipe");
        return -ENODEV;
      }
      ctx->adr_flags = static_cast<uint8_t>(flags);
      ctx->adr_hex = hex;
      for (auto &s : socks) {
        if (is_open(s) && s.pipe == pipe) {
          s.async_poll.adr_flags = static_cast<uint8_t>(flags);
          s.async_poll.adr_hex = hex;
          err = update_poll_events(&s, kPollIn, false);
          if (err) {
            return err;
          }
        }
      }
      return 0;
    }
    case AT_PARSER_CMD_TYPE_READ: {
      modem_pipe *pipe = cv_at_host_get_current_pipe();
      for (const auto &s : socks) {
        if (is_open(s) && s.pipe == pipe && s.async_poll.adr_flags) {
          rsp_send("\r\n#XRECVCFG: %d,%d,%d\r\n", s.fd, s.async_poll.adr_flags, s.async_poll.adr_hex);
        }
      }
      return 0;
    }
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XRECVCFG: <handle>,(%d,%d,%d,%d),(%d,%d)\r\n", 0, 1, 2, 3, 0, 1);
      return 0;
    default:
      return -EINVAL;
  }
}

}  // namespace

/* ------------------------------------------------ command table */

CV_AT_CMD(xsocket, "AT#XSOCKET", handle_at_socket, cv_at_runs_here);
CV_AT_CMD(xssocket, "AT#XSSOCKET", handle_at_secure_socket, cv_at_runs_here);
CV_AT_CMD(xclose, "AT#XCLOSE", handle_at_close, cv_at_waits);
CV_AT_CMD(xsocketopt, "AT#XSOCKETOPT", handle_at_socketopt, cv_at_runs_here);
CV_AT_CMD(xssocketopt, "AT#XSSOCKETOPT", handle_at_secure_socketopt, cv_at_runs_here);
CV_AT_CMD(xbind, "AT#XBIND", handle_at_bind, cv_at_runs_here);
CV_AT_CMD(xconnect, "AT#XCONNECT", handle_at_connect, cv_at_waits);
CV_AT_CMD(xlisten, "AT#XLISTEN", handle_at_listen, cv_at_runs_here);
CV_AT_CMD(xaccept, "AT#XACCEPT", handle_at_accept, cv_at_runs_here);
CV_AT_CMD(xgetaddrinfo, "AT#XGETADDRINFO", handle_at_getaddrinfo, cv_at_waits);
CV_AT_CMD(xsend, "AT#XSEND", handle_at_send, cv_at_waits);
CV_AT_CMD(xsendto, "AT#XSENDTO", handle_at_sendto, cv_at_waits);
CV_AT_CMD(xrecv, "AT#XRECV", handle_at_recv, cv_at_runs_here);
CV_AT_CMD(xrecvfrom, "AT#XRECVFROM", handle_at_recvfrom, cv_at_runs_here);
CV_AT_CMD(xapoll, "AT#XAPOLL", handle_at_apoll, cv_at_runs_here);
CV_AT_CMD(xrecvcfg, "AT#XRECVCFG", handle_at_recvcfg, cv_at_runs_here);

/* ------------------------------------------------ unit interface */

int cv_at_socket_init(void) {
  for (auto &s : socks) {
    init_socket(&s);
  }
  return 0;
}
SYS_INIT(cv_at_socket_init, APPLICATION, CV_INIT_PRIO_SOCKET);

cv_socket *find_socket(int handle) {
  if (handle < 0) {
    return nullptr;
  }
  for (auto &s : socks) {
    if (s.fd == handle) {
      return &s;
    }
  }
  return nullptr;
}

cv_socket *cv_at_socket_hold(int handle) {
  struct hold_call {
    int handle;
    cv_socket *sock;
  } h{handle, nullptr};
  on_work_q(
      [](void *arg) {
        hold_call *hc = static_cast<hold_call *>(arg);
        cv_socket *s = find_socket(hc->handle);
        hc->sock = s && cv_shared_hold(&s->shared) ? s : nullptr;
      },
      &h);
  return h.sock;
}

void cv_at_socket_release(cv_socket *sock) {
  if (sock == nullptr || !cv_shared_release(&sock->shared)) {
    return;
  }
  /* A close came while the command waited: it answered already; the slot
   * goes now, and the HTTP request on it with it. */
  slot_close c{sock, -1, nullptr, false};
  (void)slot_free_and_close(&c);
  close_http_request(&c);
}

int update_poll_events(cv_socket *sock, uint8_t events, bool update) {
  if (sock == nullptr) {
    return -EINVAL;
  }
  cv_async_poll &ap = sock->async_poll;
  if (ap.disable) {
    return 0;
  }
  if (update) {
    ap.xapoll_events |= ap.xapoll_events_requested & events;
  }
  if (poll_ctx_from_sock(sock) == nullptr) {
    LOG_DBG("%s: Poll ctx lost, socket handle %d, reassigning", __func__, sock->fd);
    sock->pipe = cv_at_host_get_current_pipe();
  }
  ap.events |= events;
  socket_hdk_pollcb pcb{poll_cb, ap.events, true};
  if (zsock_setsockopt(sock->fd, SOL_SOCKET, SO_POLLCB, &pcb, sizeof(pcb)) < 0) {
    int err = errno;
    LOG_ERR("zsock_setsockopt(%d,%d,%d) error: %d", sock->fd, SOL_SOCKET, SO_POLLCB, -err);
    LOG_ERR("Poll update failed, socket handle %d events 0x%x: %d", sock->fd, ap.events, -err);
    return -err;
  }
  return 0;
}

int set_xapoll_events(cv_socket *sock, uint8_t events) {
  modem_pipe *pipe = cv_at_host_get_current_pipe();
  if (sock) {
    sock->pipe = pipe;
    sock->async_poll.xapoll_events_requested = events;
    return update_poll_events(sock, events, true);
  }
  async_poll_ctx *ctx = cv_at_host_get_async_poll_ctx(pipe);
  if (ctx == nullptr) {
    LOG_ERR("No poll ctx for current pipe");
    return -ENODEV;
  }
  ctx->xapoll_events_requested = events;
  for (auto &s : socks) {
    if (is_open(s) && s.pipe == pipe) {
      s.async_poll.xapoll_events_requested = events;
      int err = update_poll_events(&s, events, true);
      if (err) {
        return err;
      }
    }
  }
  return 0;
}

void xapoll_stop(cv_socket *sock) {
  if (sock) {
    sock->async_poll.xapoll_events_requested = 0;
    return;
  }
  modem_pipe *pipe = cv_at_host_get_current_pipe();
  async_poll_ctx *ctx = cv_at_host_get_async_poll_ctx(pipe);
  if (ctx == nullptr) {
    LOG_ERR("No poll ctx for current pipe");
    return;
  }
  ctx->xapoll_events_requested = 0;
  for (auto &s : socks) {
    if (is_open(s) && s.pipe == pipe) {
      s.async_poll.xapoll_events_requested = 0;
      s.async_poll.xapoll_events = 0;
    }
  }
}

int do_recv(cv_socket *sock, int timeout, int flags, uint16_t mode, size_t max_len) {
  return recv_common(sock, timeout, flags, mode, max_len, false);
}

int do_recvfrom(cv_socket *sock, int timeout, int flags, uint16_t mode, size_t max_len) {
  return recv_common(sock, timeout, flags, mode, max_len, true);
}

int socket_datamode_callback(uint8_t op, const uint8_t *data, int len, uint8_t flags) {
  if (op == DATAMODE_CANCEL) {
    /* A send already in the modem library ends at the socket's send
     * time-out, on the hold thread; its result is dropped. */
    return 0;
  }
  async_poll_ctx *ctx = current_poll_ctx();
  if (op == DATAMODE_EXIT) {
    LOG_DBG("%s: Data mode exit", __func__);
    if (ctx) {
      udp_dest_clear(ctx);
      ctx->datamode_sock = nullptr;
    }
    return 0;
  }
  if (ctx == nullptr || ctx->datamode_sock == nullptr) {
    LOG_ERR("Data mode callback with no socket context");
    return -ENODEV;
  }
  cv_socket *sock = ctx->datamode_sock;
  if (sock->type == NET_SOCK_DGRAM && (flags & CV_DATAMODE_FLAGS_MORE_DATA)) {
    LOG_ERR("Data mode buffer overflow");
    exit_datamode_handler(cv_at_host_get_current(), -EOVERFLOW);
    return -EOVERFLOW;
  }
  int ret = ctx->udp_url[0] != '\0'
                ? do_sendto(sock, ctx->udp_url, ctx->udp_port, data, static_cast<size_t>(len), ctx->datamode_send_flags)
                : do_send(sock, data, static_cast<size_t>(len), ctx->datamode_send_flags);
  if (ret < 0) {
    LOG_ERR("Send failed: %d", ret);
  }
  return ret;
}

void cv_at_socket_send_ntf_handler(k_work *) { send_cb_fn(); }

/* A socket outlives the channel that opened it (the multiplexer closed):
 * its answers, URCs and received data go to pipe from now on, and it is
 * registered again, since events reported while it had no channel found
 * no poll work to take them. */
void cv_at_socket_adopt_orphans(modem_pipe *pipe) {
  for (auto &s : socks) {
    if (is_open(s) && cv_at_host_get_ctx_from(s.pipe) == nullptr) {
      s.pipe = pipe;
      (void)update_poll_events(&s, 0, false);
    }
  }
}

void cv_at_socket_poll_work_handler(k_work *work) {
  poll_ctx_run(CONTAINER_OF(work, async_poll_ctx, poll_work));
  cv_at_host_set_current(nullptr);
}

void cv_at_socket_poll_idle_handler(k_work *work) {
  async_poll_ctx *ctx = CONTAINER_OF(work, async_poll_ctx, idle_work);
  modem_pipe *pipe = cv_at_host_get_pipe_from_poll_ctx(ctx);
  if (pipe && is_idle_pipe(pipe)) {
    poll_ctx_run(ctx);
    return;
  }
  LOG_DBG("%s: Poll deferred: channel busy", __func__);
  if (pipe) {
    (void)cv_at_host_queue_idle_work(pipe, &ctx->idle_work);
  }
}

/*
 * PPP bridge ("AT#XPPP", "AT+CGDATA"): owns the PPP interface's
 * configuration from the packet data connection (addresses, MTU, DNS), the
 * choice and hand-over of the serial channel PPP runs on, the "#XPPP"
 * status URCs, and the data thread ppp_data_passing, which moves each IP
 * packet between a native packet socket on the PPP interface and a raw
 * modem socket bound to the connection, fitted to the link toward the host
 * (cv_ppp_link.h) and otherwise unchanged.
 *
 * Starts and stops run only in the data thread, fed through a 4-entry
 * event queue and an event descriptor; commands and PDN activation run on
 * cv_work_q, the PDN monitor on the system work queue and the peer events
 * on the network-management thread.
 */
#include "cv_ppp.h"

#include <cstdio>
#include <cstring>

#include "at_cmd_custom.h"
#include "at_monitor.h"
#include "cv_at_host.h"
#include "cv_at_host_internal.h"
#include "cv_init_prio.h"
#include "cv_main.h"
#include "cv_ppp_link.h"
#include "cv_uart_handler.h"
#include "cv_util.h"
#include "modem/modem_ppp.h"
#include "net/eventfd.h"
#include "net/net_mgmt.h"
#include "net/ppp.h"
#include "net/socket.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "rtos/random.h"

LOG_MODULE_REGISTER(cv_ppp, LOG_LEVEL_DBG);

extern at_monitor_entry cv_ppp_on_cgev;

namespace {

enum ppp_states : uint8_t {
  PPP_STATE_STOPPED = 0,
  PPP_STATE_STARTING = 1,
  PPP_STATE_RUNNING = 2,
  PPP_STATE_STOPPING = 3,
};

enum ppp_action : uint8_t { PPP_START = 0, PPP_RESTART = 1, PPP_STOP = 2 };

enum ppp_reason : uint8_t {
  PPP_REASON_CMD = 0,
  PPP_REASON_NETWORK = 1,
  PPP_REASON_ERROR = 2,
  PPP_REASON_PEER_DISCONNECTED = 3,
};

struct ppp_event {
  uint8_t action;
  uint8_t reason;
};
static_assert(sizeof(ppp_event) == 2);

enum { EVENT_FD_IDX = 0, ZEPHYR_FD_IDX = 1, MODEM_FD_IDX = 2, PPP_FDS_COUNT = 3 };

constexpr const char *ppp_socket_names[PPP_FDS_COUNT] = {"event", "Zephyr", "modem"};
constexpr const char *kActionNames[] = {"start", "restart", "stop"};

constexpr size_t kDataBufSize = 1500;
constexpr uint16_t CONFIG_CV_PPP_FALLBACK_MTU = 1280;
constexpr uint16_t kMtuMax = 1500;
constexpr int kThreadPrio = 14;
constexpr int64_t kPdnRegistrationTimeoutMs = 30000;
constexpr int kForwardLogIntervalMs = 5000;
constexpr uint16_t kEthPIp = 0x0800;
constexpr uint16_t kEthPIpv6 = 0x86DD;
constexpr size_t kL2pMax = 7;
/* Highest context identifier of a packet data connection. */
constexpr uint16_t kCidMax = 10;
constexpr char kPdnActText[] = "+CGEV: ME PDN ACT";

K_MSGQ_DEFINE(ppp_work, sizeof(ppp_event), 4, 1);
int ppp_fds[PPP_FDS_COUNT] = {-1, -1, -1};
uint8_t ppp_data_buf[kDataBufSize];
net_sockaddr_ll ppp_zephyr_dst_addr;

atomic_ptr_t ppp_pipe;
modem_pipe *ppp_urc_pipe;
unsigned int ppp_pdn_cid;
bool ppp_peer_connected;
int64_t ppp_pdn_timeout;
volatile uint8_t ppp_state = PPP_STATE_STOPPED;

bool cv_ppp_auto_start;
bool cv_ppp_keep_pipe_attached;
bool cv_ppp_detach_at_pipe;

net_if *ppp_iface;
MODEM_PPP_DEFINE(ppp_module, 1500, 1500);

K_THREAD_STACK_DEFINE(ppp_data_passing_stack, 2048);
k_thread ppp_data_passing;

void cv_ppp_activate_pdp_dwork_fn(k_work *work);
K_WORK_DELAYABLE_DEFINE(activate_pdp_dwork, cv_ppp_activate_pdp_dwork_fn);

/* A stop that the interface refused is tried again after a pause, a few
 * times, and then completed with the interface left as it is, so that the
 * data thread does not spin and the channel comes back. */
constexpr int kStopRetryDelayMs = 1000;
constexpr int kStopRetriesMax = 5;
int ppp_stop_retries;
/* No byte of the link's leaving the line for this long: it is held (the
 * AT host's bound for a blocked channel, 5 x 100 ms). */
constexpr int32_t kHeldLineStallMs = 500;
ppp_reason ppp_stop_retry_reason;
void stop_retry_dwork_fn(k_work *work);
K_WORK_DELAYABLE_DEFINE(stop_retry_dwork, stop_retry_dwork_fn);

/* "AT+CGDATA" answered CONNECT and the host's side of PPP has not come up
 * yet: a failed start, or a link that ends before the peer connected
 * (failed negotiation, the host's early Terminate-Request), ends the call
 * with NO CARRIER on the channel, as before CONNECT. */
bool ppp_dialup_connecting;
modem_pipe *no_carrier_pipe;
void no_carrier_work_fn(k_work *work);
K_WORK_DEFINE(no_carrier_work, no_carrier_work_fn);

modem_pipe *get_ppp_pipe() { return static_cast<modem_pipe *>(atomic_ptr_get(&ppp_pipe)); }
void set_ppp_pipe(modem_pipe *pipe) { (void)atomic_ptr_set(&ppp_pipe, pipe); }

void send_status_notification() {
  if (ppp_urc_pipe == nullptr) {
    return;
  }
  urc_send_to(ppp_urc_pipe, "\r\n#XPPP: %u,%u,%u\r\n", ppp_state != PPP_STATE_STOPPED ? 1u : 0u,
              ppp_peer_connected ? 1u : 0u, ppp_pdn_cid);
}

/* Queues an event for the data thread. Any thread. */
void delegate_ppp_event(ppp_action action, ppp_reason reason) {
  const ppp_event event{action, reason};
  if (k_msgq_put(&ppp_work, &event, K_NO_WAIT) != 0) {
    LOG_ERR("Failed to queue PPP event");
  }
  if (eventfd_write(ppp_fds[EVENT_FD_IDX], 1) != 0) {
    LOG_ERR("Failed to signal PPP event: %d", -errno);
  }
}

/* Gives the channel's pending URCs to the host before PPP takes the
 * channel, then takes it from the AT host. They wait only for a command on
 * the channel to end: the wait of an idle channel for the host's typing
 * ends with the hand-over, and a URC left waiting then ("#XPPP" of a start
 * right after a command's answer) would reach the host only once PPP ends.
 * On the data thread or cv_work_q. */
void take_pipe_from_at_host(modem_pipe *pipe) {
  cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(pipe);
  if (ctx == nullptr) {
    return;
  }
  if (ctx->at_mode == CV_AT_COMMAND_MODE && atomic_get(&ctx->executing_lock) == 0) {
    cv_at_host_send_urcs(ctx);
  }
  cv_at_host_release(ctx);
}

/* A command of the channel that has just answered (the connection coming
 * back on "AT%XSIMPDN=0,1") still holds the channel while its answer goes
 * out; PPP takes it once the command lets go, so that the URCs waiting
 * ("+CGEV", this start's "#XPPP") reach the host first. Bounded: a command
 * that runs on keeps the order it had. On the data thread. */
void wait_command_end(modem_pipe *pipe) {
  constexpr int32_t kCommandEndWaitMs = 500;
  if (cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(pipe)) {
    cv_at_host_wait_command_end(ctx, kCommandEndWaitMs);
  }
}

void close_ppp_sockets() {
  for (int i = ZEPHYR_FD_IDX; i <= MODEM_FD_IDX; i++) {
    if (ppp_fds[i] < 0) {
      continue;
    }
    if (zsock_close(ppp_fds[i]) != 0) {
      LOG_WRN("Failed to close %s socket: %d", ppp_socket_names[i], -errno);
    }
    ppp_fds[i] = -1;
  }
}

int ppp_stop(ppp_reason reason);

/* The PPP-side and modem-side sockets. 0 or a negative errno; may sleep. */
int open_ppp_sockets() {
  ppp_fds[ZEPHYR_FD_IDX] = zsock_socket(NET_AF_PACKET, SOCK_NATIVE | NET_SOCK_DGRAM, net_htons(NET_ETH_P_ALL));
  if (ppp_fds[ZEPHYR_FD_IDX] < 0) {
    LOG_ERR("Zephyr socket creation failed: %d", -errno);
    return -errno;
  }
  ppp_zephyr_dst_addr = {};
  ppp_zephyr_dst_addr.sll_family = NET_AF_PACKET;
  ppp_zephyr_dst_addr.sll_protocol = net_htons(NET_ETH_P_ALL);
  ppp_zephyr_dst_addr.sll_ifindex = net_if_get_by_iface(ppp_iface);
  if (zsock_bind(ppp_fds[ZEPHYR_FD_IDX], reinterpret_cast<const net_sockaddr *>(&ppp_zephyr_dst_addr),
                 sizeof(ppp_zephyr_dst_addr)) != 0) {
    LOG_ERR("Failed to bind Zephyr socket: %d", -errno);
    return -errno;
  }
  ppp_fds[MODEM_FD_IDX] = zsock_socket(NET_AF_PACKET, NET_SOCK_RAW, 0);
  if (ppp_fds[MODEM_FD_IDX] < 0) {
    LOG_ERR("Modem socket creation failed: %d", -errno);
    return -errno;
  }
  const int pdn_id = cv_util_pdn_id_get(static_cast<uint8_t>(ppp_pdn_cid));
  if (pdn_id < 0) {
    return pdn_id;
  }
  if (zsock_setsockopt(ppp_fds[MODEM_FD_IDX], SOL_SOCKET, SO_BINDTOPDN, &pdn_id, sizeof(pdn_id)) != 0) {
    LOG_ERR("Failed to bind PPP to PDN %d: %d", pdn_id, -errno);
    return -errno;
  }
  LOG_INF("PPP bound to PDN %d", pdn_id);
  return 0;
}

/* The MTU of the connection, its DNS servers into the IPCP options and its
 * gateway as our side's address on the link. */
void configure_mtu_and_dns(ppp_context *ctx) {
  cv_pdn_dynamic_info info{};
  uint16_t mtu = CONFIG_CV_PPP_FALLBACK_MTU;
  if (cv_util_pdn_dynamic_info_get(static_cast<uint8_t>(ppp_pdn_cid), &info) != 0) {
    LOG_INF("Failed to get MTU, using fallback");
  } else {
    if (info.ipv6_mtu != 0) {
      mtu = static_cast<uint16_t>(info.ipv6_mtu < kMtuMax ? info.ipv6_mtu : kMtuMax);
    } else if (info.ipv4_mtu != 0) {
      mtu = static_cast<uint16_t>(info.ipv4_mtu < kMtuMax ? info.ipv4_mtu : kMtuMax);
    }
    ctx->ipcp.local_address = info.gw_addr4;
    if (info.dns_addr4_primary.s_addr != 0) {
      ctx->ipcp.my_options.dns1_address = info.dns_addr4_primary;
      ctx->ipcp.my_options.dns2_address = info.dns_addr4_secondary;
      ctx->ipcp.peer_options.dns1_address = info.dns_addr4_primary;
      ctx->ipcp.peer_options.dns2_address = info.dns_addr4_secondary;
    } else {
      LOG_WRN("No DNS on PDN and no fallback configured");
    }
  }
  net_if_set_mtu(ppp_iface, mtu);
  LOG_INF("MTU set to %u", mtu);
}

/* Starts the bridge. In the data thread; may sleep. */
int ppp_start() {
  if (ppp_state == PPP_STATE_RUNNING) {
    LOG_INF("PPP already running");
    send_status_notification();
    return 0;
  }
  at_monitor_resume(&cv_ppp_on_cgev);
  modem_pipe *pipe = get_ppp_pipe();
  if (pipe == nullptr) {
    return -EINVAL;
  }
  ppp_context *ctx = net_if_l2_data(ppp_iface);
  char addr4[NET_INET6_ADDRSTRLEN] = "";
  char addr6[NET_INET6_ADDRSTRLEN] = "";
  util_get_ip_addr(static_cast<int>(ppp_pdn_cid), addr4, addr6);

  uint8_t link_addr[8];
  uint8_t link_addr_len = 0;
  bool parsed = true;
  ctx->ipcp.my_options = {};
  ctx->ipcp.peer_options = {};
  ctx->ipcp.local_address = {};
  if (addr4[0] != '\0') {
    parsed = zsock_inet_pton(NET_AF_INET, addr4, &ctx->ipcp.my_options.address) == 1;
    const uint8_t mac[6] = {0x00, 0x00, 0x5E, 0x00, 0x53, static_cast<uint8_t>(sys_rand32_get())};
    std::memcpy(link_addr, mac, sizeof(mac));
    link_addr_len = sizeof(mac);
  }
  if (parsed && addr6[0] != '\0') {
    net_in6_addr in6;
    parsed = zsock_inet_pton(NET_AF_INET6, addr6, &in6) == 1;
    std::memcpy(link_addr, in6.s6_addr + 8, 8);
    link_addr_len = 8;
  }
  if (addr4[0] == '\0' && addr6[0] == '\0') {
    LOG_ERR("No connectivity");
  }
  if (!parsed || link_addr_len == 0) {
    if (cv_ppp_keep_pipe_attached || cv_ppp_detach_at_pipe) {
      /* The resumed monitor starts PPP when the connection comes up. */
      return -EADDRNOTAVAIL;
    }
    ppp_state = PPP_STATE_STARTING;
    (void)ppp_stop(PPP_REASON_ERROR);
    return -EADDRNOTAVAIL;
  }
  (void)net_if_set_link_addr(ppp_iface, link_addr, link_addr_len);
  ppp_state = PPP_STATE_STARTING;

  configure_mtu_and_dns(ctx);
  int err = net_if_up(ppp_iface);
  if (err < 0 && err != -EALREADY) {
    LOG_ERR("PPP interface up failed: %d", err);
    (void)ppp_stop(PPP_REASON_ERROR);
    return err;
  }
  if (open_ppp_sockets() != 0) {
    close_ppp_sockets();
    (void)net_if_down(ppp_iface);
    (void)ppp_stop(PPP_REASON_ERROR);
    return -ENOTCONN;
  }
  send_status_notification();
  if (cv_ppp_detach_at_pipe) {
    wait_command_end(pipe);
    take_pipe_from_at_host(pipe);
  }
  (void)modem_ppp_attach(&ppp_module, pipe);
  net_if_carrier_on(ppp_iface);
  net_if_dormant_off(ppp_iface);
  ppp_state = PPP_STATE_RUNNING;
  return 0;
}

/* Stops the bridge. In the data thread; may sleep. */
int ppp_stop(ppp_reason reason) {
  if (ppp_state == PPP_STATE_STOPPED) {
    LOG_INF("PPP already stopped");
    return 0;
  }
  ppp_state = PPP_STATE_STOPPING;
  close_ppp_sockets();
  if (!(cv_ppp_keep_pipe_attached && (reason == PPP_REASON_NETWORK || reason == PPP_REASON_ERROR))) {
    at_monitor_pause(&cv_ppp_on_cgev);
  }
  if (net_if_is_up(ppp_iface)) {
    int err = net_if_down(ppp_iface);
    if (err < 0) {
      LOG_WRN("PPP interface down failed: %d", err);
      net_if_dormant_on(ppp_iface);
      if (ppp_stop_retries < kStopRetriesMax) {
        ppp_stop_retries++;
        ppp_stop_retry_reason = reason;
        (void)k_work_reschedule_for_queue(&cv_work_q, &stop_retry_dwork, K_MSEC(kStopRetryDelayMs));
        return err;
      }
      LOG_ERR("PPP interface stays up after %d tries, stopping anyway", ppp_stop_retries + 1);
    }
  }
  ppp_stop_retries = 0;
  modem_ppp_release(&ppp_module);
  if (!cv_ppp_keep_pipe_attached) {
    modem_pipe *pipe = get_ppp_pipe();
    if (pipe != nullptr) {
      if (pipe == cv_uart_pipe_get()) {
        /* A held line (the host stopped reading, DTR dropped) keeps the
         * link's last frames: they go, so that the host finds the channel
         * clean on its return, and what AT mode owes it fits. */
        (void)cv_uart_tx_drop_held(kHeldLineStallMs);
      }
      cv_at_host_attach(pipe);
      if (ppp_dialup_connecting) {
        /* After the host work has bound the channel to a context again. */
        no_carrier_pipe = pipe;
        (void)k_work_submit_to_queue(&cv_work_q, &no_carrier_work);
      }
    }
    ppp_dialup_connecting = false;
    set_ppp_pipe(nullptr);
    cv_ppp_detach_at_pipe = false;
  }
  net_if_carrier_off(ppp_iface);
  net_if_dormant_on(ppp_iface);
  ppp_state = PPP_STATE_STOPPED;
  send_status_notification();
  return 0;
}

void stop_retry_dwork_fn(k_work *) { delegate_ppp_event(PPP_STOP, ppp_stop_retry_reason); }

void no_carrier_work_fn(k_work *) { rsp_send_to(no_carrier_pipe, "\r\nNO CARRIER\r\n"); }

void process_ppp_events() {
  eventfd_t value;
  if (eventfd_read(ppp_fds[EVENT_FD_IDX], &value) != 0) {
    LOG_ERR("Failed to read eventfd: %d", -errno);
  }
  LOG_DBG("%s: Processing PPP events", __func__);
  ppp_event event;
  while (k_msgq_get(&ppp_work, &event, K_NO_WAIT) == 0) {
    const char *name = event.action < 3 ? kActionNames[event.action] : "unknown";
    LOG_INF("PPP %s reason: %d", name, event.reason);
    int err;
    switch (event.action) {
      case PPP_START:
        err = ppp_start();
        break;
      case PPP_STOP:
        err = ppp_stop(static_cast<ppp_reason>(event.reason));
        break;
      case PPP_RESTART:
        err = ppp_stop(static_cast<ppp_reason>(event.reason));
        if (err == 0) {
          err = ppp_start();
        }
        break;
      default:
        LOG_ERR("Unknown PPP action: %d", event.action);
        err = -EINVAL;
        break;
    }
    LOG_INF("PPP %s %s", name, err == 0 ? "succeeded" : "failed");
  }
}

/* The largest packet the link carries toward the host: the interface's MTU
 * (the connection's) or the MRU the host negotiated, the smaller. The PPP
 * layer owns the MRU (its queue writes it while LCP negotiates); the data
 * thread only reads it, as the layer's own send does. */
size_t link_mtu() {
  const ppp_context *ctx = net_if_l2_data(ppp_iface);
  const uint16_t mru = __atomic_load_n(&ctx->lcp.peer_options.mru, __ATOMIC_RELAXED);
  const uint16_t mtu = net_if_get_mtu(ppp_iface);
  return mru < mtu ? mru : mtu;
}

/* One piece of a packet to the host. In the data thread. */
ssize_t send_to_host(const uint8_t *piece, size_t len, void *) {
  const ssize_t sent = zsock_sendto(ppp_fds[ZEPHYR_FD_IDX], piece, len, 0,
                                    reinterpret_cast<const net_sockaddr *>(&ppp_zephyr_dst_addr),
                                    sizeof(ppp_zephyr_dst_addr));
  return sent < 0 ? -errno : sent;
}

/* Moves one packet from socket idx to the other side, fitted to the link.
 * In the data thread. */
void forward_packet(int idx) {
  const ssize_t len = zsock_recv(ppp_fds[idx], ppp_data_buf, sizeof(ppp_data_buf), ZSOCK_MSG_DONTWAIT);
  if (len <= 0) {
    if (!(len == -1 && errno == EAGAIN)) {
      LOG_ERR("Failed to receive from %s socket: %d %d", ppp_socket_names[idx], static_cast<int>(len), errno);
    }
    return;
  }
  int to;
  ssize_t sent;
  const size_t fits = link_mtu();
  cv_ppp_link_clamp_mss(ppp_data_buf, static_cast<size_t>(len), fits);
  if (idx == ZEPHYR_FD_IDX) {
    to = MODEM_FD_IDX;
    /* Unconnected modem packet sockets take an address of their family;
     * where the packet goes is in the packet itself. */
    net_sockaddr_in modem_dst{NET_AF_PACKET, 0, {}};
    sent = zsock_sendto(ppp_fds[to], ppp_data_buf, static_cast<size_t>(len), 0,
                        reinterpret_cast<const net_sockaddr *>(&modem_dst), sizeof(modem_dst));
  } else {
    to = ZEPHYR_FD_IDX;
    switch (ppp_data_buf[0] >> 4) {
      case 6:
        ppp_zephyr_dst_addr.sll_protocol = net_htons(kEthPIpv6);
        break;
      case 4:
        ppp_zephyr_dst_addr.sll_protocol = net_htons(kEthPIp);
        break;
      default:
        return;
    }
    sent = cv_ppp_link_fit(ppp_data_buf, static_cast<size_t>(len), fits, send_to_host, nullptr);
    if (sent < 0) {
      errno = static_cast<int>(-sent);
      sent = -1;
    }
  }
  if (sent < 0) {
    LOG_ERR("Failed to send %zd bytes to %s socket: %d", len, ppp_socket_names[to], -errno);
  } else if (sent != len) {
    LOG_ERR("Sent %zd of %zd bytes to %s socket", sent, len, ppp_socket_names[to]);
  } else {
    LOG_DBG_RATELIMIT_RATE(kForwardLogIntervalMs, "%s: Forwarded %zd bytes to %s socket", __func__, sent,
                           ppp_socket_names[to]);
  }
}

void ppp_data_passing_thread(void *, void *, void *) {
  for (;;) {
    zsock_pollfd fds[PPP_FDS_COUNT];
    const bool running = ppp_state == PPP_STATE_RUNNING;
    const int nfds = running ? PPP_FDS_COUNT : 1;
    for (int i = 0; i < nfds; i++) {
      fds[i] = {ppp_fds[i], ZSOCK_POLLIN, 0};
    }
    const int ret = zsock_poll(fds, nfds, -1);
    if (ret <= 0) {
      LOG_ERR("Sockets polling failed ret=%d err=%d", ret, errno);
      if (ppp_state == PPP_STATE_RUNNING) {
        ppp_state = PPP_STATE_STARTING;
        delegate_ppp_event(PPP_RESTART, PPP_REASON_ERROR);
      }
      k_sleep(K_SECONDS(1));
      continue;
    }
    if (fds[EVENT_FD_IDX].revents & ZSOCK_POLLIN) {
      process_ppp_events();
      continue;
    }
    for (int i = ZEPHYR_FD_IDX; i < nfds; i++) {
      const short revents = fds[i].revents;
      if (revents == 0) {
        continue;
      }
      if (revents & ZSOCK_POLLIN) {
        forward_packet(i);
        continue;
      }
      if (revents == ZSOCK_POLLERR) {
        LOG_DBG("%s: Connection down, stopping", ppp_socket_names[i]);
      } else {
        LOG_WRN("Unexpected event 0x%x on %s socket, stopping", static_cast<unsigned>(revents), ppp_socket_names[i]);
      }
      ppp_state = PPP_STATE_STOPPING;
      delegate_ppp_event(PPP_STOP, PPP_REASON_NETWORK);
      break;
    }
  }
}

/* ------------------------------------------------------------ commands */

modem_pipe *current_at_pipe() {
  cv_at_host_ctx *ctx = cv_at_host_get_current();
  return ctx != nullptr ? cv_at_host_get_pipe(ctx) : nullptr;
}

int handle_at_ppp(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type == AT_PARSER_CMD_TYPE_READ) {
    rsp_send("\r\n#XPPP: %u,%u,%u\r\n", ppp_state != PPP_STATE_STOPPED ? 1u : 0u, ppp_peer_connected ? 1u : 0u,
             ppp_pdn_cid);
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET || param_count < 2 || param_count > 3) {
    return -EINVAL;
  }
  uint16_t op;
  int err = at_parser_uint16_get(parser, 1, &op);
  if (err) {
    return err;
  }
  if (op > 1 || (op == 0 && param_count > 2)) {
    return -EINVAL;
  }
  uint16_t cid = 0;
  if (op == 1 && param_count == 3) {
    err = at_parser_uint16_get(parser, 2, &cid);
    if (err) {
      return err;
    }
    if (cid > kCidMax) {
      return -EINVAL;
    }
  }
  if (op == 1 && ppp_state != PPP_STATE_STOPPED) {
    LOG_ERR("PPP already running");
    return -EALREADY;
  }
  ppp_urc_pipe = cv_at_host_get_current_pipe();
  if (op == 1) {
    ppp_pdn_cid = cid;
    if (get_ppp_pipe() != nullptr) {
      rsp_send_ok();
    } else {
      modem_pipe *pipe = current_at_pipe();
      if (pipe == nullptr) {
        LOG_ERR("No pipe available for PPP");
        return -ENODEV;
      }
      set_ppp_pipe(pipe);
      rsp_send_ok();
      cv_ppp_detach_at_pipe = true;
    }
    cv_ppp_auto_start = true;
    delegate_ppp_event(PPP_START, PPP_REASON_CMD);
    return -AT_COMMAND_SILENT_RET;
  }
  rsp_send_ok();
  cv_ppp_auto_start = false;
  if (ppp_state == PPP_STATE_STOPPED && cv_ppp_detach_at_pipe) {
    /* Still waiting for the connection: the channel stays with the AT host. */
    set_ppp_pipe(nullptr);
    cv_ppp_detach_at_pipe = false;
  }
  delegate_ppp_event(PPP_STOP, PPP_REASON_CMD);
  return -AT_COMMAND_SILENT_RET;
}

int handle_at_cgdata(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n+CGDATA: (\"PPP\")\r\n");
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET || param_count > 3) {
    return -EINVAL;
  }
  uint16_t cid = 0;
  if (param_count >= 2) {
    char l2p[kL2pMax + 1];
    size_t len = sizeof(l2p);
    if (util_string_get(parser, 1, l2p, &len) != 0 || !cv_util_casecmp(l2p, "PPP")) {
      return -EINVAL;
    }
  }
  if (param_count == 3 && (at_parser_uint16_get(parser, 2, &cid) != 0 || cid > kCidMax)) {
    return -EINVAL;
  }
  if (ppp_state != PPP_STATE_STOPPED) {
    LOG_ERR("PPP already running");
    return -EALREADY;
  }
  if (!cv_util_cfun_is_lte_enabled()) {
    return -ENOTCONN;
  }
  if (get_ppp_pipe() != nullptr) {
    cv_ppp_detach();
  }
  ppp_urc_pipe = nullptr;
  modem_pipe *pipe = current_at_pipe();
  if (pipe == nullptr) {
    LOG_ERR("No pipe available for PPP");
    return -ENODEV;
  }
  set_ppp_pipe(pipe);
  cv_ppp_keep_pipe_attached = false;
  cv_ppp_detach_at_pipe = false;
  ppp_pdn_cid = cid;
  ppp_pdn_timeout = k_uptime_get() + kPdnRegistrationTimeoutMs;
  k_work_reschedule_for_queue(&cv_work_q, &activate_pdp_dwork, K_NO_WAIT);
  return -AT_COMMAND_CONTINUE_RET;
}

/* PDN activation for "AT+CGDATA". On cv_work_q; may sleep. */
void cv_ppp_activate_pdp_dwork_fn(k_work *) {
  modem_pipe *pipe = get_ppp_pipe();
  if (pipe == nullptr) {
    return;
  }
  bool failed = false;
  if (!cv_util_cereg_is_registered()) {
    if (k_uptime_get() < ppp_pdn_timeout) {
      k_work_reschedule_for_queue(&cv_work_q, &activate_pdp_dwork, K_SECONDS(1));
      return;
    }
    LOG_ERR("Network registration timeout");
    failed = true;
  } else if (!cv_util_is_cid_active(static_cast<uint8_t>(ppp_pdn_cid))) {
    LOG_DBG("%s: Activating PDP %u for PPP", __func__, ppp_pdn_cid);
    int err = cv_util_at_printf("AT+CGACT=1,%u", ppp_pdn_cid);
    if (err != 0) {
      LOG_ERR("Failed to activate PDP %u for PPP: %d", ppp_pdn_cid, err);
      failed = true;
    }
  }
  if (failed) {
    rsp_send_to(pipe, "\r\nNO CARRIER\r\n");
    cv_at_host_cmd_done(cv_at_host_get_ctx_from(pipe));
    set_ppp_pipe(nullptr);
    return;
  }
  LOG_DBG("%s: PDP %u activated for PPP", __func__, ppp_pdn_cid);
  rsp_send_to(pipe, "\r\nCONNECT\r\n");
  take_pipe_from_at_host(pipe);
  (void)modem_ppp_attach(&ppp_module, pipe);
  ppp_dialup_connecting = true;
  cv_ppp_auto_start = true;
  delegate_ppp_event(PPP_START, PPP_REASON_CMD);
}

/* "+CGEV: ME PDN ACT <cid>" for our connection starts PPP. AT monitor work. */
void at_notif_on_cgev(const char *notif) {
  if (!cv_ppp_auto_start || notif == nullptr) {
    return;
  }
  const char *at = std::strstr(notif, kPdnActText);
  if (at == nullptr || std::strlen(at) < sizeof(kPdnActText) - 1 + 2) {
    return;
  }
  const char *p = at + sizeof(kPdnActText) - 1;
  if (*p != ' ' || p[1] < '0' || p[1] > '9') {
    return;
  }
  unsigned int cid = 0;
  for (p++; *p >= '0' && *p <= '9'; p++) {
    cid = cid * 10 + static_cast<unsigned int>(*p - '0');
  }
  if ((cid & 0xFF) != ppp_pdn_cid) {
    return;
  }
  LOG_INF("PPP PDN %d activated", static_cast<int>(cid));
  delegate_ppp_event(PPP_START, PPP_REASON_NETWORK);
}

/* Peer events of the PPP layer. On the network-management thread. */
void ppp_net_mgmt_event_handler(uint64_t mgmt_event, net_if *, void *, size_t, void *) {
  if (mgmt_event == NET_EVENT_PPP_PHASE_RUNNING) {
    LOG_INF("Peer connected");
    ppp_peer_connected = true;
    ppp_dialup_connecting = false;
    send_status_notification();
    return;
  }
  if (mgmt_event == NET_EVENT_PPP_PHASE_DEAD) {
    LOG_DBG("%s: Peer not connected", __func__);
    const bool was_connected = ppp_peer_connected;
    ppp_peer_connected = false;
    /* The link is dead whether or not the peer ever got through: a host
     * whose negotiation failed gets its channel back too. Starting covers
     * the moment between carrier on and running in ppp_start; the stop
     * queued then runs after the start. A stop of our own is under way
     * when the state is stopping or stopped. */
    if (ppp_state == PPP_STATE_RUNNING || ppp_state == PPP_STATE_STARTING) {
      if (was_connected) {
        send_status_notification();
      }
      LOG_INF("Peer disconnected, stopping PPP");
      delegate_ppp_event(PPP_STOP, PPP_REASON_PEER_DISCONNECTED);
    }
  }
}

}  // namespace

AT_MONITOR(cv_ppp_on_cgev, "CGEV", at_notif_on_cgev, PAUSED);

NET_MGMT_REGISTER_EVENT_HANDLER(cv_ppp_event_handler, NET_EVENT_PPP_PHASE_RUNNING | NET_EVENT_PPP_PHASE_DEAD,
                                ppp_net_mgmt_event_handler, nullptr);

CV_AT_CMD(xppp, "AT#XPPP", handle_at_ppp, cv_at_runs_here);
CV_AT_CMD(cgdata, "AT+CGDATA", handle_at_cgdata, cv_at_runs_here);

int cv_ppp_init(void) {
  k_msgq_purge(&ppp_work);
  ppp_fds[EVENT_FD_IDX] = eventfd(0, EFD_NONBLOCK);
  if (ppp_fds[EVENT_FD_IDX] < 0) {
    const int err = -errno;
    LOG_ERR("Failed to create eventfd: %d", err);
    cv_init_failed = true;
    return err;
  }
  k_thread_create(&ppp_data_passing, ppp_data_passing_stack, K_THREAD_STACK_SIZEOF(ppp_data_passing_stack),
                  ppp_data_passing_thread, nullptr, nullptr, nullptr, kThreadPrio, 0, K_NO_WAIT);
  k_thread_name_set(&ppp_data_passing, "ppp_data_passing");
  ppp_iface = modem_ppp_get_iface(&ppp_module);
  net_if_flag_set(ppp_iface, NET_IF_POINTOPOINT);
  LOG_DBG("%s: PPP initialized", __func__);
  return 0;
}

SYS_INIT(cv_ppp_init, APPLICATION, CV_INIT_PRIO_PPP);

int cv_ppp_attach(modem_pipe *pipe) {
  modem_pipe_release(pipe);
  set_ppp_pipe(pipe);
  cv_ppp_keep_pipe_attached = true;
  return 0;
}

void cv_ppp_detach(void) {
  cv_ppp_keep_pipe_attached = false;
  cv_ppp_auto_start = false;
  if (ppp_state != PPP_STATE_STOPPED) {
    delegate_ppp_event(PPP_STOP, PPP_REASON_CMD);
    return;
  }
  /* Stopped: nothing gives the channel back later, so the reservation ends
   * here. A later start takes the issuing channel again instead of one of
   * a multiplexer that may be gone. */
  set_ppp_pipe(nullptr);
  cv_ppp_detach_at_pipe = false;
}

void cv_ppp_detach_after_disconnect(void) { cv_ppp_keep_pipe_attached = false; }

bool ppp_is_running(void) { return ppp_state == PPP_STATE_RUNNING; }

bool cv_ppp_owns_pipe(const modem_pipe *pipe) { return pipe != nullptr && get_ppp_pipe() == pipe; }

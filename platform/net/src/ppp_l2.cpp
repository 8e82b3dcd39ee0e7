/*
 * PPP link layer: owns the option negotiation of LCP, IPCP and IPV6CP (one
 * automaton shared by the three), the link phases and their management
 * events, the hand-over of received IP packets to the interface's packet
 * sockets, and the layer's work queue (receive processing and restart
 * timers).
 *
 * The layer answers: it serves the peer its IPv4 address and DNS servers
 * from the IPCP own options, asks for its own side's address when it has
 * one, does not ask the peer to authenticate, and accepts the peer's LCP
 * options it understands. An open link whose peer stays silent is probed
 * with LCP Echo-Requests and declared dead when none is answered. Frames always go out with
 * full address, control and protocol fields; compressed ones are accepted.
 */
#include "net/ppp.h"

#include <algorithm>
#include <cstring>

#include "net/net_mgmt.h"
#include "net/packet_socket.h"
#include "rtos/errno.h"
#include "rtos/log.h"
#include "rtos/random.h"

LOG_MODULE_REGISTER(net_ppp, LOG_LEVEL_INF);

namespace {

constexpr uint8_t kConfReq = 1, kConfAck = 2, kConfNak = 3, kConfRej = 4, kTermReq = 5, kTermAck = 6,
                  kCodeRej = 7, kProtoRej = 8, kEchoReq = 9, kEchoRep = 10, kDiscReq = 11;
constexpr uint8_t kMaxConfigure = 10;
constexpr int kRestartMs = 3000;
/* How long a frame waits for the line. An Echo-Request waits less, well
 * within the echo period: a link whose output is held (the host gone, DTR
 * dropped) still ticks, and is found dead in time. */
constexpr int32_t kXmitWaitMs = 5000;
constexpr int32_t kEchoWaitMs = 1000;
constexpr size_t kCtrlMax = 300; /* longest control packet sent */
constexpr uint16_t kMinMru = 128;

/* LCP options. */
constexpr uint8_t kLcpMru = 1, kLcpAccm = 2, kLcpAuth = 3, kLcpMagic = 5, kLcpPfc = 7, kLcpAcfc = 8;
/* IPCP options. */
constexpr uint8_t kIpcpAddress = 3, kIpcpDns1 = 129, kIpcpDns2 = 131;
/* IPV6CP options. */
constexpr uint8_t kIpv6cpIid = 1;

K_THREAD_STACK_DEFINE(l2_stack, 2048);
k_work_q l2_q;

int l2_start(void) {
  k_work_queue_init(&l2_q);
  k_work_queue_config cfg{};
  cfg.name = "ppp_l2";
  k_work_queue_start(&l2_q, l2_stack, K_THREAD_STACK_SIZEOF(l2_stack), 10, &cfg);
  return 0;
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

/* Options being answered: Ack (all), Nak or Reject lists. */
struct reply_set {
  uint8_t nak[kCtrlMax];
  size_t nak_len = 0;
  uint8_t rej[kCtrlMax];
  size_t rej_len = 0;

  void add(uint8_t *list, size_t *len, uint8_t type, const uint8_t *val, size_t vlen) {
    if (*len + 2 + vlen > kCtrlMax - 4) {
      return;
    }
    list[*len] = type;
    list[*len + 1] = static_cast<uint8_t>(2 + vlen);
    std::memcpy(list + *len + 2, val, vlen);
    *len += 2 + vlen;
  }
  void nak_opt(uint8_t type, const uint8_t *val, size_t vlen) { add(nak, &nak_len, type, val, vlen); }
  void rej_opt(const uint8_t *opt) { add(rej, &rej_len, opt[0], opt + 2, opt[1] - 2u); }
};

bool is_lcp(const ppp_fsm *f) { return f->protocol == PPP_LCP; }

/* ------------------------------------------------------------ sending */

/* Sends one control packet. Invoked with the context lock held; may sleep. */
void send_ctrl(ppp_fsm *f, uint8_t code, uint8_t id, const uint8_t *data, size_t len,
               int32_t wait_ms = kXmitWaitMs) {
  uint8_t pkt[kCtrlMax];
  len = std::min(len, sizeof(pkt) - 4);
  pkt[0] = code;
  pkt[1] = id;
  put16(pkt + 2, static_cast<uint16_t>(len + 4));
  if (len > 0) {
    std::memcpy(pkt + 4, data, len);
  }
  ppp_context *ctx = f->ctx;
  if (ctx->xmit != nullptr) {
    int err = ctx->xmit(ctx->lower, f->protocol, pkt, len + 4, wait_ms);
    if (err < 0) {
      LOG_WRN("%s: send of code %u failed: %d", f->name, code, err);
    }
  }
}

bool wants(const ppp_fsm *f, uint8_t type) { return type >= 32 || !(f->rejected & (1u << type)); }

/* The options of our Configure-Request. Invoked with the lock held. */
size_t build_request(ppp_fsm *f, uint8_t *out) {
  ppp_context *ctx = f->ctx;
  size_t n = 0;
  if (f->protocol == PPP_LCP) {
    if (ctx->lcp.my_options.mru != PPP_MRU && wants(f, kLcpMru)) {
      out[n] = kLcpMru;
      out[n + 1] = 4;
      put16(out + n + 2, ctx->lcp.my_options.mru);
      n += 4;
    }
    if (wants(f, kLcpAccm)) {
      out[n] = kLcpAccm;
      out[n + 1] = 6;
      put32(out + n + 2, ctx->lcp.my_options.accm);
      n += 6;
    }
    if (wants(f, kLcpMagic)) {
      out[n] = kLcpMagic;
      out[n + 1] = 6;
      put32(out + n + 2, ctx->lcp.my_options.magic);
      n += 6;
    }
  } else if (f->protocol == PPP_IPV6CP && wants(f, kIpv6cpIid)) {
    out[n] = kIpv6cpIid;
    out[n + 1] = 10;
    std::memcpy(out + n + 2, ctx->ipv6cp.my_options.iid, 8);
    n += 10;
  }
  /* IPCP: our own address only; the peer learns its address from us. */
  if (f->protocol == PPP_IPCP && ctx->ipcp.local_address.s_addr != 0 && wants(f, kIpcpAddress)) {
    out[n] = kIpcpAddress;
    out[n + 1] = 6;
    std::memcpy(out + n + 2, ctx->ipcp.local_address.s4_addr, 4);
    n += 6;
  }
  return n;
}

void send_conf_req(ppp_fsm *f) {
  uint8_t opts[64];
  size_t n = build_request(f, opts);
  f->req_id = f->next_id++;
  send_ctrl(f, kConfReq, f->req_id, opts, n);
  k_work_reschedule_for_queue(&l2_q, &f->timer, K_MSEC(kRestartMs));
}

void raise_event(ppp_context *ctx, uint64_t event) { net_mgmt_event_notify(event, ctx->iface); }

/* ------------------------------------------------ layer up/down/finished */

void fsm_open(ppp_fsm *f);
void fsm_close(ppp_fsm *f, bool send_term);

bool any_ncp_opened(const ppp_context *ctx) {
  return ctx->ipcp.fsm.state == PPP_OPENED || ctx->ipv6cp.fsm.state == PPP_OPENED;
}

void echo_start(ppp_context *ctx) {
  ctx->lcp.rx_seen = false;
  ctx->lcp.echo_unanswered = 0;
  ctx->lcp.echo_due = k_uptime_get() + PPP_ECHO_INTERVAL_MS;
  k_work_reschedule_for_queue(&l2_q, &ctx->lcp.echo_timer, K_MSEC(PPP_ECHO_INTERVAL_MS));
}

/* The NCP no longer negotiates again: a waiting sender looks at it anew.
 * Invoked with the lock held. */
void end_reopening(ppp_fsm *f) {
  if (f->reopening) {
    f->reopening = false;
    k_sem_give(&f->ctx->ncp_change);
  }
}

void layer_up(ppp_fsm *f) {
  ppp_context *ctx = f->ctx;
  LOG_DBG("%s: opened", f->name);
  if (is_lcp(f)) {
    ctx->phase = PPP_NETWORK;
    echo_start(ctx);
    if (ctx->ipcp.my_options.address.s_addr != 0) {
      fsm_open(&ctx->ipcp.fsm);
    }
    if (ctx->iface->link_addr_len == 8) {
      fsm_open(&ctx->ipv6cp.fsm);
    }
    return;
  }
  f->reopening = false;
  k_sem_give(&ctx->ncp_change);
  if (ctx->phase == PPP_NETWORK) {
    ctx->phase = PPP_RUNNING;
    raise_event(ctx, NET_EVENT_PPP_PHASE_RUNNING);
  }
}

void layer_down(ppp_fsm *f) {
  ppp_context *ctx = f->ctx;
  LOG_DBG("%s: down", f->name);
  if (is_lcp(f)) {
    (void)k_work_cancel_delayable(&ctx->lcp.echo_timer);
    fsm_close(&ctx->ipcp.fsm, false);
    fsm_close(&ctx->ipv6cp.fsm, false);
    if (ctx->phase != PPP_DEAD) {
      ctx->phase = PPP_ESTABLISH;
    }
    return;
  }
  if (ctx->phase == PPP_RUNNING && !any_ncp_opened(ctx)) {
    ctx->phase = PPP_NETWORK;
  }
}

/* The peer negotiates an open layer again (RFC 1661: This-Layer-Down,
 * then a new Configure-Request). An NCP's link stays as it was meanwhile: a
 * host that sends at once on its side's Opened, while its retransmitted
 * request crossed our Ack, loses nothing. Invoked with the lock held. */
void renegotiate_down(ppp_fsm *f) {
  layer_down(f);
  f->reopening = !is_lcp(f);
}

/* LCP finished: the link is dead. */
void link_dead(ppp_context *ctx) {
  if (ctx->phase == PPP_DEAD) {
    return;
  }
  ctx->phase = PPP_DEAD;
  atomic_set(&ctx->alive, 0);
  raise_event(ctx, NET_EVENT_PPP_PHASE_DEAD);
}

void layer_finished(ppp_fsm *f) {
  LOG_DBG("%s: finished", f->name);
  if (is_lcp(f)) {
    link_dead(f->ctx);
  }
}

/* ---------------------------------------------------------- automaton */

void reset_options(ppp_fsm *f) {
  ppp_context *ctx = f->ctx;
  f->rejected = 0;
  if (f->protocol == PPP_LCP) {
    ctx->lcp.my_options.mru = std::min<uint16_t>(ctx->iface->mtu ? ctx->iface->mtu : PPP_MRU, PPP_MRU);
    ctx->lcp.my_options.accm = 0;
    do {
      ctx->lcp.my_options.magic = sys_rand32_get();
    } while (ctx->lcp.my_options.magic == 0);
    ctx->lcp.peer_options = {PPP_MRU, 0xFFFFFFFF, 0};
  } else if (f->protocol == PPP_IPCP) {
    ctx->ipcp.peer_options.address = {};
  } else {
    std::memcpy(ctx->ipv6cp.my_options.iid, ctx->iface->link_addr, 8);
    std::memset(ctx->ipv6cp.peer_options.iid, 0, 8);
  }
}

void fsm_open(ppp_fsm *f) {
  end_reopening(f);
  reset_options(f);
  f->retransmits = kMaxConfigure;
  f->state = PPP_REQUEST_SENT;
  send_conf_req(f);
}

void fsm_close(ppp_fsm *f, bool send_term) {
  (void)k_work_cancel_delayable(&f->timer);
  end_reopening(f);
  const ppp_fsm_state was = f->state;
  f->state = PPP_INITIAL;
  if (was == PPP_OPENED) {
    layer_down(f);
  }
  if (send_term && (was == PPP_OPENED || was == PPP_REQUEST_SENT || was == PPP_ACK_RECEIVED || was == PPP_ACK_SENT)) {
    send_ctrl(f, kTermReq, f->next_id++, nullptr, 0);
  }
}

/* Checks the peer's request; fills the Nak and Reject lists. False for a
 * malformed option list. Invoked with the lock held. */
bool check_request(ppp_fsm *f, const uint8_t *opts, size_t len, reply_set *r) {
  ppp_context *ctx = f->ctx;
  for (size_t at = 0; at < len;) {
    if (len - at < 2 || opts[at + 1] < 2 || opts[at + 1] > len - at) {
      return false;
    }
    const uint8_t *o = opts + at;
    const uint8_t type = o[0], olen = o[1];
    at += olen;
    if (f->protocol == PPP_LCP) {
      if (type == kLcpMru && olen == 4) {
        uint16_t mru = get16(o + 2);
        if (mru < kMinMru) {
          uint8_t v[2];
          put16(v, PPP_MRU);
          r->nak_opt(type, v, 2);
        }
      } else if (type == kLcpAccm && olen == 6) {
      } else if (type == kLcpMagic && olen == 6) {
        if (get32(o + 2) == ctx->lcp.my_options.magic) {
          uint8_t v[4];
          put32(v, sys_rand32_get() | 1u);
          r->nak_opt(type, v, 4);
        }
      } else if ((type == kLcpPfc || type == kLcpAcfc) && olen == 2) {
      } else {
        r->rej_opt(o); /* authentication and everything unknown */
      }
    } else if (f->protocol == PPP_IPCP) {
      const net_in_addr *serve = type == kIpcpAddress ? &ctx->ipcp.my_options.address
                                 : type == kIpcpDns1  ? &ctx->ipcp.my_options.dns1_address
                                 : type == kIpcpDns2  ? &ctx->ipcp.my_options.dns2_address
                                                      : nullptr;
      if (serve == nullptr || olen != 6 || serve->s_addr == 0) {
        r->rej_opt(o);
      } else if (std::memcmp(o + 2, serve->s4_addr, 4) != 0) {
        r->nak_opt(type, serve->s4_addr, 4);
      }
    } else {
      static constexpr uint8_t kZero[8] = {};
      if (type != kIpv6cpIid || olen != 10) {
        r->rej_opt(o);
      } else if (std::memcmp(o + 2, kZero, 8) == 0 || std::memcmp(o + 2, ctx->ipv6cp.my_options.iid, 8) == 0) {
        uint8_t v[8];
        do {
          sys_rand_get(v, sizeof(v));
        } while (std::memcmp(v, ctx->ipv6cp.my_options.iid, 8) == 0 || std::memcmp(v, kZero, 8) == 0);
        r->nak_opt(type, v, 8);
      }
    }
  }
  return true;
}

/* The peer acknowledged its request: remember what it asked for. */
void store_peer_options(ppp_fsm *f, const uint8_t *opts, size_t len) {
  ppp_context *ctx = f->ctx;
  for (size_t at = 0; at + 2 <= len && opts[at + 1] >= 2; at += opts[at + 1]) {
    const uint8_t *o = opts + at;
    if (f->protocol == PPP_LCP) {
      if (o[0] == kLcpMru && o[1] == 4) {
        ctx->lcp.peer_options.mru = get16(o + 2);
      } else if (o[0] == kLcpAccm && o[1] == 6) {
        ctx->lcp.peer_options.accm = get32(o + 2);
      } else if (o[0] == kLcpMagic && o[1] == 6) {
        ctx->lcp.peer_options.magic = get32(o + 2);
      }
    } else if (f->protocol == PPP_IPCP) {
      if (o[0] == kIpcpAddress && o[1] == 6) {
        std::memcpy(ctx->ipcp.peer_options.address.s4_addr, o + 2, 4);
      }
    } else if (o[0] == kIpv6cpIid && o[1] == 10) {
      std::memcpy(ctx->ipv6cp.peer_options.iid, o + 2, 8);
    }
  }
}

/* The peer's Nak or Reject of our request. */
void apply_nak_rej(ppp_fsm *f, uint8_t code, const uint8_t *opts, size_t len) {
  ppp_context *ctx = f->ctx;
  for (size_t at = 0; at + 2 <= len && opts[at + 1] >= 2 && at + opts[at + 1] <= len; at += opts[at + 1]) {
    const uint8_t *o = opts + at;
    if (code == kConfRej) {
      if (o[0] < 32) {
        f->rejected |= 1u << o[0];
      }
      continue;
    }
    if (f->protocol == PPP_LCP) {
      if (o[0] == kLcpMru && o[1] == 4) {
        uint16_t mru = get16(o + 2);
        if (mru >= kMinMru && mru <= PPP_MRU) {
          ctx->lcp.my_options.mru = mru;
        }
      } else if (o[0] == kLcpMagic && o[1] == 6) {
        ctx->lcp.my_options.magic = sys_rand32_get() | 1u;
      }
    } else if (f->protocol == PPP_IPCP && o[0] == kIpcpAddress && o[1] == 6) {
      std::memcpy(ctx->ipcp.local_address.s4_addr, o + 2, 4);
    } else if (f->protocol == PPP_IPV6CP && o[0] == kIpv6cpIid && o[1] == 10) {
      std::memcpy(ctx->ipv6cp.my_options.iid, o + 2, 8);
    }
  }
}

void on_conf_req(ppp_fsm *f, uint8_t id, const uint8_t *opts, size_t len) {
  if (f->state == PPP_INITIAL || f->state == PPP_STARTING || f->state == PPP_CLOSED || f->state == PPP_CLOSING) {
    return;
  }
  if (f->state == PPP_STOPPED || f->state == PPP_STOPPING) {
    /* The peer starts again: so do we. */
    if (is_lcp(f)) {
      f->ctx->phase = PPP_ESTABLISH;
    }
    fsm_open(f);
  } else if (f->state == PPP_OPENED) {
    renegotiate_down(f);
    f->retransmits = kMaxConfigure;
    send_conf_req(f);
    f->state = PPP_REQUEST_SENT;
  }
  reply_set r;
  if (!check_request(f, opts, len, &r)) {
    LOG_WRN("%s: malformed request dropped", f->name);
    return;
  }
  if (r.rej_len > 0) {
    send_ctrl(f, kConfRej, id, r.rej, r.rej_len);
  } else if (r.nak_len > 0) {
    send_ctrl(f, kConfNak, id, r.nak, r.nak_len);
  } else {
    store_peer_options(f, opts, len);
    send_ctrl(f, kConfAck, id, opts, len);
    if (f->state == PPP_ACK_RECEIVED) {
      (void)k_work_cancel_delayable(&f->timer);
      f->state = PPP_OPENED;
      layer_up(f);
    } else {
      f->state = PPP_ACK_SENT;
    }
    return;
  }
  if (f->state == PPP_ACK_SENT) {
    f->state = PPP_REQUEST_SENT;
  }
}

void on_conf_ack(ppp_fsm *f, uint8_t id) {
  if (id != f->req_id) {
    return;
  }
  switch (f->state) {
    case PPP_REQUEST_SENT:
      f->state = PPP_ACK_RECEIVED;
      f->retransmits = kMaxConfigure;
      break;
    case PPP_ACK_SENT:
      (void)k_work_cancel_delayable(&f->timer);
      f->state = PPP_OPENED;
      layer_up(f);
      break;
    case PPP_OPENED:
      renegotiate_down(f);
      send_conf_req(f);
      f->state = PPP_REQUEST_SENT;
      break;
    case PPP_ACK_RECEIVED:
      send_conf_req(f);
      f->state = PPP_REQUEST_SENT;
      break;
    default:
      break;
  }
}

void on_conf_nak_rej(ppp_fsm *f, uint8_t code, uint8_t id, const uint8_t *opts, size_t len) {
  if (id != f->req_id) {
    return;
  }
  switch (f->state) {
    case PPP_REQUEST_SENT:
    case PPP_ACK_SENT:
      apply_nak_rej(f, code, opts, len);
      send_conf_req(f);
      break;
    case PPP_ACK_RECEIVED:
    case PPP_OPENED:
      if (f->state == PPP_OPENED) {
        renegotiate_down(f);
      }
      apply_nak_rej(f, code, opts, len);
      send_conf_req(f);
      f->state = PPP_REQUEST_SENT;
      break;
    default:
      break;
  }
}

void on_term_req(ppp_fsm *f, uint8_t id) {
  send_ctrl(f, kTermAck, id, nullptr, 0);
  if (f->state == PPP_INITIAL || f->state == PPP_STARTING || f->state == PPP_CLOSED || f->state == PPP_STOPPED) {
    return;
  }
  (void)k_work_cancel_delayable(&f->timer);
  end_reopening(f);
  const bool was_open = f->state == PPP_OPENED;
  f->state = PPP_STOPPED;
  if (was_open) {
    layer_down(f);
  }
  layer_finished(f);
}

void on_term_ack(ppp_fsm *f) {
  switch (f->state) {
    case PPP_CLOSING:
      f->state = PPP_CLOSED;
      layer_finished(f);
      break;
    case PPP_STOPPING:
      f->state = PPP_STOPPED;
      layer_finished(f);
      break;
    case PPP_ACK_RECEIVED:
      f->state = PPP_REQUEST_SENT;
      break;
    case PPP_OPENED:
      renegotiate_down(f);
      send_conf_req(f);
      f->state = PPP_REQUEST_SENT;
      break;
    default:
      break;
  }
}

ppp_fsm *fsm_of(ppp_context *ctx, uint16_t protocol) {
  switch (protocol) {
    case PPP_LCP:
      return &ctx->lcp.fsm;
    case PPP_IPCP:
      return &ctx->ipcp.fsm;
    case PPP_IPV6CP:
      return &ctx->ipv6cp.fsm;
    default:
      return nullptr;
  }
}

/* The peer refused one of our protocols. */
void on_proto_rej(ppp_context *ctx, const uint8_t *data, size_t len) {
  if (len < 2) {
    return;
  }
  ppp_fsm *f = fsm_of(ctx, get16(data));
  if (f == nullptr || is_lcp(f)) {
    return;
  }
  LOG_INF("%s: refused by the peer", f->name);
  fsm_close(f, false);
  f->state = PPP_STOPPED;
}

void send_proto_rej(ppp_context *ctx, uint16_t protocol, const uint8_t *info, size_t len) {
  uint8_t data[kCtrlMax - 4];
  put16(data, protocol);
  size_t n = std::min(len, sizeof(data) - 2);
  std::memcpy(data + 2, info, n);
  send_ctrl(&ctx->lcp.fsm, kProtoRej, ctx->lcp.fsm.next_id++, data, n + 2);
}

void fsm_input(ppp_fsm *f, const uint8_t *pkt, size_t len) {
  if (len < 4) {
    return;
  }
  const uint8_t code = pkt[0], id = pkt[1];
  size_t plen = get16(pkt + 2);
  if (plen < 4 || plen > len) {
    return; /* a bad length: silently dropped */
  }
  const uint8_t *data = pkt + 4;
  const size_t dlen = plen - 4;
  switch (code) {
    case kConfReq:
      on_conf_req(f, id, data, dlen);
      break;
    case kConfAck:
      on_conf_ack(f, id);
      break;
    case kConfNak:
    case kConfRej:
      on_conf_nak_rej(f, code, id, data, dlen);
      break;
    case kTermReq:
      on_term_req(f, id);
      break;
    case kTermAck:
      on_term_ack(f);
      break;
    case kCodeRej:
      LOG_WRN("%s: code reject", f->name);
      break;
    case kProtoRej:
      if (is_lcp(f)) {
        on_proto_rej(f->ctx, data, dlen);
      }
      break;
    case kEchoReq:
      if (is_lcp(f) && f->state == PPP_OPENED && dlen >= 4) {
        uint8_t rep[kCtrlMax - 4];
        size_t n = std::min(dlen, sizeof(rep));
        std::memcpy(rep, data, n);
        put32(rep, f->ctx->lcp.my_options.magic);
        send_ctrl(f, kEchoRep, id, rep, n);
      }
      break;
    case kEchoRep:
    case kDiscReq:
      if (!is_lcp(f)) {
        send_ctrl(f, kCodeRej, f->next_id++, pkt, plen);
      }
      break;
    default:
      send_ctrl(f, kCodeRej, f->next_id++, pkt, plen);
      break;
  }
}

void timer_fn(k_work *work) {
  auto *f = CONTAINER_OF(k_work_delayable_from_work(work), ppp_fsm, timer);
  ppp_context *ctx = f->ctx;
  k_mutex_lock(&ctx->lock, K_FOREVER);
  switch (f->state) {
    case PPP_REQUEST_SENT:
    case PPP_ACK_RECEIVED:
    case PPP_ACK_SENT:
      if (f->retransmits == 0) {
        LOG_INF("%s: no answer from the peer", f->name);
        end_reopening(f);
        f->state = PPP_STOPPED;
        layer_finished(f);
        break;
      }
      f->retransmits--;
      if (f->state == PPP_ACK_RECEIVED) {
        f->state = PPP_REQUEST_SENT;
      }
      send_conf_req(f);
      break;
    default:
      break;
  }
  k_mutex_unlock(&ctx->lock);
}

/* The echo tick of an open link: a peer heard from since the last tick is
 * there; else one more Echo-Request, or, after the last unanswered one,
 * the link is dead. */
void echo_fn(k_work *work) {
  auto *ctx = CONTAINER_OF(k_work_delayable_from_work(work), ppp_context, lcp.echo_timer);
  ppp_fsm *f = &ctx->lcp.fsm;
  k_mutex_lock(&ctx->lock, K_FOREVER);
  if (f->state != PPP_OPENED) {
    k_mutex_unlock(&ctx->lock);
    return;
  }
  if (ctx->lcp.rx_seen) {
    ctx->lcp.rx_seen = false;
    ctx->lcp.echo_unanswered = 0;
  } else if (ctx->lcp.echo_unanswered >= PPP_ECHO_FAILURES) {
    LOG_INF("%s: %u echo requests unanswered, the peer is gone", f->name, ctx->lcp.echo_unanswered);
    f->state = PPP_STOPPED;
    layer_down(f);
    layer_finished(f);
    k_mutex_unlock(&ctx->lock);
    return;
  } else {
    /* One that cannot reach the line in time counts as unanswered too. */
    uint8_t magic[4];
    put32(magic, ctx->lcp.my_options.magic);
    send_ctrl(f, kEchoReq, f->next_id++, magic, sizeof(magic), kEchoWaitMs);
    ctx->lcp.echo_unanswered++;
  }
  ctx->lcp.echo_due += PPP_ECHO_INTERVAL_MS;
  const int64_t delay = ctx->lcp.echo_due - k_uptime_get();
  k_work_reschedule_for_queue(&l2_q, &ctx->lcp.echo_timer, K_MSEC(delay > 0 ? delay : 0));
  k_mutex_unlock(&ctx->lock);
}

void fsm_init(ppp_fsm *f, ppp_context *ctx, uint16_t protocol, const char *name) {
  f->ctx = ctx;
  f->protocol = protocol;
  f->name = name;
  f->state = PPP_INITIAL;
  f->next_id = 1;
  f->req_id = 0;
  f->retransmits = 0;
  f->rejected = 0;
  f->reopening = false;
  k_work_init_delayable(&f->timer, timer_fn);
}

/* ------------------------------------------------- interface link layer */

/* The link starts when the interface runs and ends when it stops. */
void l2_oper_state(net_if *iface, bool running) {
  ppp_context *ctx = net_if_l2_data(iface);
  k_mutex_lock(&ctx->lock, K_FOREVER);
  ctx->running = running;
  if (running) {
    ctx->phase = PPP_ESTABLISH;
    atomic_set(&ctx->alive, 1);
    fsm_open(&ctx->lcp.fsm);
    if (ctx->input_ready != nullptr) {
      ctx->input_ready(ctx->lower);
    }
  } else {
    fsm_close(&ctx->lcp.fsm, true);
    link_dead(ctx);
  }
  k_mutex_unlock(&ctx->lock);
}

int l2_enable(net_if *iface, bool state) {
  ppp_context *ctx = net_if_l2_data(iface);
  k_mutex_lock(&ctx->lock, K_FOREVER);
  ctx->enabled = state;
  if (!state && ctx->running) {
    /* Going down: say goodbye to the peer while the framing still has its pipe. */
    ctx->running = false;
    fsm_close(&ctx->lcp.fsm, true);
    link_dead(ctx);
  }
  k_mutex_unlock(&ctx->lock);
  return 0;
}

/* Whether the NCP is open, waiting while the peer negotiates it again: at
 * most one restart period, the time the peer has to answer. On the sending
 * thread; may sleep. */
bool ncp_open(ppp_context *ctx, const ppp_fsm *f) {
  const int64_t deadline = k_uptime_get() + kRestartMs;
  for (;;) {
    k_mutex_lock(&ctx->lock, K_FOREVER);
    const bool open = f->state == PPP_OPENED, reopening = f->reopening;
    k_mutex_unlock(&ctx->lock);
    const int64_t left = deadline - k_uptime_get();
    if (open || !reopening || left <= 0) {
      return open;
    }
    (void)k_sem_take(&ctx->ncp_change, K_MSEC(left));
  }
}

int l2_send(net_if *iface, const uint8_t *pkt, size_t len) {
  ppp_context *ctx = net_if_l2_data(iface);
  if (len == 0) {
    return -EINVAL;
  }
  uint16_t protocol;
  switch (pkt[0] >> 4) {
    case 4:
      if (ctx->ipcp.fsm.state != PPP_OPENED && !ncp_open(ctx, &ctx->ipcp.fsm)) {
        return -ENETDOWN;
      }
      protocol = PPP_IP;
      break;
    case 6:
      if (ctx->ipv6cp.fsm.state != PPP_OPENED && !ncp_open(ctx, &ctx->ipv6cp.fsm)) {
        return -ENETDOWN;
      }
      protocol = PPP_IPV6;
      break;
    default:
      return -EINVAL;
  }
  if (len > ctx->lcp.peer_options.mru) {
    return -EMSGSIZE;
  }
  int err = ctx->xmit(ctx->lower, protocol, pkt, len, kXmitWaitMs);
  return err < 0 ? err : static_cast<int>(len);
}

}  // namespace

SYS_INIT_NAMED(ppp_l2_start, l2_start, POST_KERNEL, 1);

const net_l2 ppp_l2 = {l2_enable, l2_send, l2_oper_state};

k_work_q *ppp_l2_work_q(void) { return &l2_q; }

void ppp_l2_init(ppp_context *ctx, net_if *iface,
                 int (*xmit)(void *, uint16_t, const uint8_t *, size_t, int32_t), void (*input_ready)(void *),
                 void *lower) {
  ctx->iface = iface;
  ctx->xmit = xmit;
  ctx->input_ready = input_ready;
  ctx->lower = lower;
  atomic_set(&ctx->alive, 0);
  k_mutex_init(&ctx->lock);
  k_sem_init(&ctx->ncp_change, 0, 1);
  ctx->phase = PPP_DEAD;
  ctx->enabled = false;
  ctx->running = false;
  ctx->lcp.my_options = {PPP_MRU, 0, 0};
  ctx->lcp.peer_options = {PPP_MRU, 0xFFFFFFFF, 0};
  ctx->ipcp.my_options = {};
  ctx->ipcp.peer_options = {};
  ctx->ipcp.local_address = {};
  ctx->ipv6cp.my_options = {};
  ctx->ipv6cp.peer_options = {};
  fsm_init(&ctx->lcp.fsm, ctx, PPP_LCP, "LCP");
  fsm_init(&ctx->ipcp.fsm, ctx, PPP_IPCP, "IPCP");
  fsm_init(&ctx->ipv6cp.fsm, ctx, PPP_IPV6CP, "IPV6CP");
  k_work_init_delayable(&ctx->lcp.echo_timer, echo_fn);
  ctx->lcp.rx_seen = false;
  ctx->lcp.echo_unanswered = 0;
  iface->l2 = &ppp_l2;
  iface->l2_data = ctx;
}

bool ppp_l2_link_alive(const ppp_context *ctx) { return atomic_get(&ctx->alive) != 0; }

void ppp_l2_input(ppp_context *ctx, uint16_t protocol, const uint8_t *info, size_t len) {
  /* Whatever the peer sends shows it is there (the echo ticks run on this
   * queue too). */
  ctx->lcp.rx_seen = true;
  if (protocol == PPP_IP || protocol == PPP_IPV6) {
    const ppp_fsm &ncp = protocol == PPP_IP ? ctx->ipcp.fsm : ctx->ipv6cp.fsm;
    if (ncp.state == PPP_OPENED || ncp.reopening) {
      (void)net_packet_socket_input(ctx->iface, info, len);
    }
    return;
  }
  k_mutex_lock(&ctx->lock, K_FOREVER);
  if (!ctx->running) {
    k_mutex_unlock(&ctx->lock);
    return;
  }
  ppp_fsm *f = fsm_of(ctx, protocol);
  if (f != nullptr && is_lcp(f)) {
    fsm_input(f, info, len);
  } else if (ctx->lcp.fsm.state != PPP_OPENED) {
    /* Before LCP is open every other protocol is dropped. */
  } else if (f != nullptr && f->state != PPP_INITIAL) {
    fsm_input(f, info, len);
  } else {
    send_proto_rej(ctx, protocol, info, len);
  }
  k_mutex_unlock(&ctx->lock);
}

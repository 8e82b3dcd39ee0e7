/*
 * PPP link layer (the answering side of a serial link): LCP, then IPCP and
 * IPV6CP, over a framing layer that sends and receives whole frames. The
 * layer serves its peer: the address in the IPCP own options goes to the
 * peer, and so do the DNS servers, when the peer asks for them.
 *
 * The layer's own IPCP request asks for its side's address when one is set
 * (ipcp.local_address). While the link is open and the peer sends nothing,
 * LCP Echo-Requests go out; a peer that answers none of a few is gone, and
 * the link goes dead as when LCP ends. The echo ticks keep their period
 * while the line is held (an Echo-Request waits for it briefly and does not
 * queue behind the packets that wait for room).
 *
 * The context is the interface's link-layer data (net_if.l2_data); the
 * framing layer installs it with ppp_l2_init. Everything runs on the
 * layer's work queue except the calls through the interface (up, down,
 * carrier, dormant, send), which may come from any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_if.h"
#include "net/socket.h"
#include "rtos/kernel.h"

/* Protocol numbers. */
inline constexpr uint16_t PPP_IP = 0x0021;
inline constexpr uint16_t PPP_IPV6 = 0x0057;
inline constexpr uint16_t PPP_IPCP = 0x8021;
inline constexpr uint16_t PPP_IPV6CP = 0x8057;
inline constexpr uint16_t PPP_LCP = 0xC021;

/* Management events of the layer (raised with the interface). */
inline constexpr uint64_t NET_EVENT_PPP_CARRIER_ON = 0x2000000000000001ull;
inline constexpr uint64_t NET_EVENT_PPP_CARRIER_OFF = 0x2000000000000002ull;
inline constexpr uint64_t NET_EVENT_PPP_PHASE_RUNNING = 0x2000000000000004ull;
inline constexpr uint64_t NET_EVENT_PPP_PHASE_DEAD = 0x2000000000000008ull;

/* Idle time between LCP Echo-Requests, and how many go unanswered before
 * the peer counts as gone (the link dies PPP_ECHO_INTERVAL_MS after the last
 * of them). */
inline constexpr int PPP_ECHO_INTERVAL_MS = 6000;
inline constexpr uint8_t PPP_ECHO_FAILURES = 4;

/* Largest information field accepted and offered. */
inline constexpr uint16_t PPP_MRU = 1500;

enum ppp_phase : uint8_t {
  PPP_DEAD = 0,
  PPP_ESTABLISH = 1,
  PPP_NETWORK = 2,
  PPP_RUNNING = 3,
  PPP_TERMINATE = 4,
};

enum ppp_fsm_state : uint8_t {
  PPP_INITIAL = 0,
  PPP_STARTING,
  PPP_CLOSED,
  PPP_STOPPED,
  PPP_CLOSING,
  PPP_STOPPING,
  PPP_REQUEST_SENT,
  PPP_ACK_RECEIVED,
  PPP_ACK_SENT,
  PPP_OPENED,
};

struct ppp_context;

/* One negotiating protocol (LCP, IPCP, IPV6CP). */
struct ppp_fsm {
  ppp_context *ctx;
  uint16_t protocol;
  const char *name;
  ppp_fsm_state state;
  uint8_t req_id;      /* identifier of the last Configure-Request sent */
  uint8_t next_id;
  uint8_t retransmits; /* left for the current request */
  uint32_t rejected;   /* bit per own option type the peer rejected (types < 32) */
  /* An NCP that left Opened because the peer negotiates again (its new
   * Configure-Request, or an answer to an old one): until it opens again,
   * the peer's packets of its protocol still pass and ours wait for it. The
   * layer writes it under the lock; the receive path reads it on the
   * layer's queue, the sending thread under the lock. */
  bool reopening;
  k_work_delayable timer;
};

struct lcp_options {
  uint16_t mru;
  uint32_t accm;
  uint32_t magic;
};

struct ipcp_options {
  net_in_addr address;
  net_in_addr dns1_address;
  net_in_addr dns2_address;
};

struct ipv6cp_options {
  uint8_t iid[8];
};

struct ppp_context {
  net_if *iface;
  /* The framing layer: sends one frame (protocol and information field),
   * waiting at most wait_ms for the line (the frame before it and room in
   * the pipe); 0 or a negative errno (-EAGAIN: the line stayed busy, the
   * frame is dropped). May sleep. */
  int (*xmit)(void *lower, uint16_t protocol, const uint8_t *info, size_t len, int32_t wait_ms);
  /* The framing layer: the link starts, so the frames waiting for it are
   * read now. Invoked with the lock held; does not sleep. */
  void (*input_ready)(void *lower);
  void *lower;
  /* 1 from the start of the link (the interface runs) until the link is
   * dead: only then does the framing read frames for the layer and wait
   * for room to send them. What the peer sends after the link's end stays
   * in the pipe for the channel's next user. The layer owns it and writes
   * it under the lock; the framing reads it without, on the layer's queue
   * and in each thread that sends (a wait for room ends when it drops). */
  atomic_t alive;
  k_mutex lock;
  /* Given each time an NCP opens, or stops negotiating again without
   * opening: wakes a sender waiting for it. */
  k_sem ncp_change;
  ppp_phase phase;
  bool enabled;
  bool running; /* interface running: the link may negotiate */
  struct {
    ppp_fsm fsm;
    lcp_options my_options;
    lcp_options peer_options;
    k_work_delayable echo_timer;
    int64_t echo_due;          /* uptime of the next echo tick: the period holds however long a tick waits */
    bool rx_seen;              /* a frame came from the peer since the last echo tick */
    uint8_t echo_unanswered;   /* Echo-Requests due since the peer was last heard (sent, or not in time) */
  } lcp;
  struct {
    ppp_fsm fsm;
    ipcp_options my_options;
    ipcp_options peer_options;
    net_in_addr local_address; /* our side's address, asked for in our request; 0: none */
  } ipcp;
  struct {
    ppp_fsm fsm;
    ipv6cp_options my_options;
    ipv6cp_options peer_options;
  } ipv6cp;
};

/* The interface's link layer. */
extern const net_l2 ppp_l2;

/* Binds ctx to iface (as its link layer) and to the framing layer. */
void ppp_l2_init(ppp_context *ctx, net_if *iface,
                 int (*xmit)(void *, uint16_t, const uint8_t *, size_t, int32_t), void (*input_ready)(void *),
                 void *lower);
/* True while the link lives (see ppp_context.alive). Any thread. */
bool ppp_l2_link_alive(const ppp_context *ctx);
/* One received frame from the framing layer. May sleep. */
void ppp_l2_input(ppp_context *ctx, uint16_t protocol, const uint8_t *info, size_t len);
/* The work queue the layer and its framing run on. */
k_work_q *ppp_l2_work_q(void);

static inline ppp_context *net_if_l2_data(net_if *iface) { return static_cast<ppp_context *>(iface->l2_data); }

// PPP framing and link layer over a test pipe: escaping and FCS, option
// answers (reject, nak with the served address and DNS), the own address
// in the IPCP request, echo both ways (the idle link's Echo-Requests and
// the end of a silent peer), protocol reject, and IP packets between the
// link and a native packet socket.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kernel_run_end.h"
#include "modem/modem_ppp.h"
#include "modem_pipe_test.h"
#include "net/packet_socket.h"
#include "net/socket.h"

MODEM_PPP_DEFINE(test_ppp, 256, 64);

namespace {

std::function<void()> g_body;
test_kernel::run_end run(std::function<void()> body,
                         const std::source_location &where = std::source_location::current()) {
  g_body = std::move(body);
  const int code = rtos_kernel_run(
      [] {
        g_body();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  return {code, where};
}

using bytes = std::vector<uint8_t>;

std::string frame(uint16_t proto, const bytes &info, bool compress = false, bool corrupt = false) {
  bytes raw;
  if (!compress) {
    raw = {0xFF, 0x03, static_cast<uint8_t>(proto >> 8)};
  } else if (proto >> 8) {
    raw = {static_cast<uint8_t>(proto >> 8)};
  }
  raw.push_back(static_cast<uint8_t>(proto));
  raw.insert(raw.end(), info.begin(), info.end());
  uint16_t fcs = static_cast<uint16_t>(~modem_ppp_fcs(0xFFFF, raw.data(), raw.size()));
  raw.push_back(static_cast<uint8_t>(fcs));
  raw.push_back(static_cast<uint8_t>(fcs >> 8));
  if (corrupt) {
    raw[raw.size() - 3] ^= 1;
  }
  std::string out = "\x7E";
  for (uint8_t b : raw) {
    if (b < 0x20 || b == 0x7E || b == 0x7D) {
      out += '\x7D';
      b ^= 0x20;
    }
    out += static_cast<char>(b);
  }
  return out + "\x7E";
}

struct decoded {
  uint16_t proto;
  bytes info;
};

/* Frames in what the module transmitted; false for a bad one or an
 * unescaped control character. */
bool decode(const std::string &tx, std::vector<decoded> *out) {
  bytes cur;
  bool esc = false, in = false;
  for (char c : tx) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b == 0x7E) {
      if (in && !cur.empty()) {
        if (cur.size() < 6 || modem_ppp_fcs(0xFFFF, cur.data(), cur.size()) != 0xF0B8 || cur[0] != 0xFF ||
            cur[1] != 0x03) {
          return false;
        }
        out->push_back({static_cast<uint16_t>((cur[2] << 8) | cur[3]), bytes(cur.begin() + 4, cur.end() - 2)});
      }
      cur.clear();
      in = true;
      continue;
    }
    if (b < 0x20) {
      return false;  // every control character goes out escaped
    }
    if (b == 0x7D) {
      esc = true;
      continue;
    }
    cur.push_back(esc ? static_cast<uint8_t>(b ^ 0x20) : b);
    esc = false;
  }
  return true;
}

bytes ctrl(uint8_t code, uint8_t id, const bytes &data) {
  bytes p{code, id, 0, static_cast<uint8_t>(data.size() + 4)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

modem_pipe_test t;

/* Feeds bytes, lets the link layer work, returns the frames it sent. */
std::vector<decoded> exchange(const std::string &in) {
  if (!in.empty()) {
    modem_pipe_test_feed(&t, in);
  }
  k_sleep(K_MSEC(20));
  std::vector<decoded> out;
  EXPECT_TRUE(decode(modem_pipe_test_take_tx(&t), &out));
  return out;
}

/* The first frame of proto with code, kept for the rest of the test. */
std::deque<decoded> found;
const decoded *find(const std::vector<decoded> &v, uint16_t proto, uint8_t code) {
  for (const auto &d : v) {
    if (d.proto == proto && !d.info.empty() && d.info[0] == code) {
      found.push_back(d);
      return &found.back();
    }
  }
  return nullptr;
}

/* A fresh test pipe with the framing attached; the layer serves address. */
ppp_context *attach_ppp(uint32_t address) {
  t = {};
  modem_pipe_test_init(&t);
  EXPECT_EQ(modem_pipe_open(&t.pipe, K_SECONDS(1)), 0);
  net_if *iface = modem_ppp_get_iface(&test_ppp);
  ppp_context *ctx = net_if_l2_data(iface);
  ctx->ipcp.my_options.address.s_addr = net_htonl(address);
  const uint8_t mac[6] = {0, 0, 0x5E, 0, 0x53, 1};
  EXPECT_EQ(net_if_set_link_addr(iface, mac, 6), 0);
  EXPECT_EQ(modem_ppp_attach(&test_ppp, &t.pipe), 0);
  return ctx;
}

TEST(ModemPpp, NegotiatesServesAndCarriesPackets) {
  run([] {
    ppp_context *ctx = attach_ppp(0x0A000009);                         // 10.0.0.9
    net_if *iface = ctx->iface;
    ctx->ipcp.my_options.dns1_address.s_addr = net_htonl(0x0A000035);  // 10.0.0.53
    ASSERT_EQ(modem_ppp_attach(&test_ppp, &t.pipe), 0);  // again: nothing changes

    int ps = zsock_socket(NET_AF_PACKET, NET_SOCK_DGRAM, net_htons(NET_ETH_P_ALL));
    ASSERT_GE(ps, 0);
    net_sockaddr_ll ll{};
    ll.sll_family = NET_AF_PACKET;
    ll.sll_ifindex = net_if_get_by_iface(iface);
    ASSERT_EQ(zsock_bind(ps, reinterpret_cast<net_sockaddr *>(&ll), sizeof(ll)), 0);
    const bytes ip_pkt = {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 9, 127, 0, 0, 1, 0x7E, 0x7D, 0x03, 0x11};
    uint8_t buf[64];
    // Not running: nothing goes out.
    EXPECT_EQ(zsock_sendto(ps, ip_pkt.data(), ip_pkt.size(), 0, reinterpret_cast<net_sockaddr *>(&ll), sizeof(ll)), -1);
    EXPECT_EQ(errno, ENETDOWN);

    ASSERT_EQ(net_if_up(iface), 0);
    net_if_carrier_on(iface);
    net_if_dormant_off(iface);
    auto out = exchange("");
    const decoded *req = find(out, PPP_LCP, 1);
    ASSERT_NE(req, nullptr) << "no LCP Configure-Request";

    // Authentication is refused, the rest accepted; a bad FCS is ignored.
    const bytes pap = {3, 4, 0xC0, 0x23}, magic = {5, 6, 1, 2, 3, 4};
    bytes opts = magic;
    opts.insert(opts.end(), pap.begin(), pap.end());
    EXPECT_TRUE(exchange(frame(PPP_LCP, ctrl(1, 7, magic), false, true)).empty());
    out = exchange(frame(PPP_LCP, ctrl(1, 7, opts)));
    const decoded *rej = find(out, PPP_LCP, 4);
    ASSERT_NE(rej, nullptr);
    EXPECT_EQ(bytes(rej->info.begin() + 4, rej->info.end()), pap);
    out = exchange(frame(PPP_LCP, ctrl(1, 8, magic)) + frame(PPP_LCP, ctrl(2, req->info[1], bytes(req->info.begin() + 4, req->info.end()))));
    ASSERT_NE(find(out, PPP_LCP, 2), nullptr);
    const decoded *ipcp_req = find(out, PPP_IPCP, 1);
    ASSERT_NE(ipcp_req, nullptr) << "IPCP starts once LCP is open";

    // Address and DNS are served; an option without a value to serve is refused.
    const bytes want = {3, 6, 0, 0, 0, 0, 129, 6, 0, 0, 0, 0};
    out = exchange(frame(PPP_IPCP, ctrl(1, 1, want)));
    const decoded *nak = find(out, PPP_IPCP, 3);
    ASSERT_NE(nak, nullptr);
    EXPECT_EQ(bytes(nak->info.begin() + 4, nak->info.end()), (bytes{3, 6, 10, 0, 0, 9, 129, 6, 10, 0, 0, 53}));
    out = exchange(frame(PPP_IPCP, ctrl(1, 2, {131, 6, 0, 0, 0, 0})));
    ASSERT_NE(find(out, PPP_IPCP, 4), nullptr);
    out = exchange(frame(PPP_IPCP, ctrl(1, 3, bytes(nak->info.begin() + 4, nak->info.end()))) +
                   frame(PPP_IPCP, ctrl(2, ipcp_req->info[1], {})));
    ASSERT_NE(find(out, PPP_IPCP, 2), nullptr);
    EXPECT_EQ(ctx->phase, PPP_RUNNING);

    // Echo, an unknown protocol, and compressed headers.
    out = exchange(frame(PPP_LCP, ctrl(9, 5, {0, 0, 0, 0, 'x'}), true));
    const decoded *echo = find(out, PPP_LCP, 10);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->info.back(), 'x');
    out = exchange(frame(0x8281, {1, 1, 0, 4}));
    const decoded *prej = find(out, PPP_LCP, 8);
    ASSERT_NE(prej, nullptr);
    EXPECT_EQ(prej->info[4], 0x82);
    EXPECT_EQ(prej->info[5], 0x81);

    // IP both ways, escaped on the line, unchanged in the socket.
    (void)exchange(frame(PPP_IP, ip_pkt, true));
    ssize_t n = zsock_recv(ps, buf, sizeof(buf), ZSOCK_MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(ip_pkt.size()));
    EXPECT_EQ(bytes(buf, buf + n), ip_pkt);
    EXPECT_EQ(zsock_recv(ps, buf, sizeof(buf), ZSOCK_MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(zsock_sendto(ps, ip_pkt.data(), ip_pkt.size(), 0, reinterpret_cast<net_sockaddr *>(&ll), sizeof(ll)),
              static_cast<ssize_t>(ip_pkt.size()));
    out = exchange("");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].proto, PPP_IP);
    EXPECT_EQ(out[0].info, ip_pkt);
    // An overlong frame is dropped whole.
    EXPECT_TRUE(exchange(frame(PPP_IP, bytes(PPP_MRU + 20, 0x45))).empty());
    EXPECT_EQ(zsock_recv(ps, buf, sizeof(buf), ZSOCK_MSG_DONTWAIT), -1);

    // Going down says goodbye to the peer.
    ASSERT_EQ(net_if_down(iface), 0);
    out = exchange("");
    EXPECT_NE(find(out, PPP_LCP, 5), nullptr);
    EXPECT_EQ(ctx->phase, PPP_DEAD);
    modem_ppp_release(&test_ppp);
    zsock_close(ps);
  });
}

/* An open link whose peer only answers Echo-Requests stays up however long
 * it idles; one whose peer falls silent goes dead after the last of a few
 * unanswered ones. Virtual time. */
TEST(ModemPpp, IdleLinkEchoesAndASilentPeerEndsIt) {
  run([] {
    ppp_context *ctx = attach_ppp(0x0A00020F);                // 10.0.2.15
    net_if *iface = ctx->iface;
    ctx->ipcp.local_address.s_addr = net_htonl(0x0A000202);  // 10.0.2.2
    ASSERT_EQ(net_if_up(iface), 0);
    net_if_carrier_on(iface);
    net_if_dormant_off(iface);
    found.clear();
    const decoded *req = find(exchange(""), PPP_LCP, 1);
    ASSERT_NE(req, nullptr);
    auto out = exchange(frame(PPP_LCP, ctrl(1, 1, {5, 6, 1, 2, 3, 4})) +
                        frame(PPP_LCP, ctrl(2, req->info[1], bytes(req->info.begin() + 4, req->info.end()))));
    // The module asks for its own side's address.
    const decoded *ipcp_req = find(out, PPP_IPCP, 1);
    ASSERT_NE(ipcp_req, nullptr);
    EXPECT_EQ(bytes(ipcp_req->info.begin() + 4, ipcp_req->info.end()), (bytes{3, 6, 10, 0, 2, 2}));
    out = exchange(frame(PPP_IPCP, ctrl(1, 2, {3, 6, 10, 0, 2, 15})) +
                   frame(PPP_IPCP, ctrl(2, ipcp_req->info[1], bytes(ipcp_req->info.begin() + 4, ipcp_req->info.end()))));
    ASSERT_NE(find(out, PPP_IPCP, 2), nullptr);
    ASSERT_EQ(ctx->phase, PPP_RUNNING);

    // Ten idle minutes with every Echo-Request answered: still running.
    int answered = 0;
    for (int s = 0; s < 600; s++) {
      k_sleep(K_SECONDS(1));
      std::string answers;
      for (const decoded &d : exchange("")) {
        if (d.proto == PPP_LCP && d.info.size() >= 8 && d.info[0] == 9) {
          EXPECT_EQ(d.info[3], 8);  // the magic number only
          answers += frame(PPP_LCP, ctrl(10, d.info[1], {1, 2, 3, 4}));
          answered++;
        }
      }
      if (!answers.empty()) {
        (void)exchange(answers);
      }
    }
    EXPECT_GE(answered, 600 / (2 * PPP_ECHO_INTERVAL_MS / 1000) - 1);
    EXPECT_EQ(ctx->phase, PPP_RUNNING);

    // Silent from now: a few Echo-Requests, then the link is dead.
    const int64_t from = k_uptime_get();
    int unanswered = 0;
    for (int s = 0; s < 120 && ctx->phase != PPP_DEAD; s++) {
      k_sleep(K_MSEC(500));
      for (const decoded &d : exchange("")) {
        unanswered += d.proto == PPP_LCP && !d.info.empty() && d.info[0] == 9;
      }
    }
    const int64_t dead_after = k_uptime_get() - from;
    EXPECT_EQ(ctx->phase, PPP_DEAD);
    EXPECT_EQ(unanswered, PPP_ECHO_FAILURES);
    EXPECT_GE(dead_after, (PPP_ECHO_FAILURES + 1) * PPP_ECHO_INTERVAL_MS - 1000);
    EXPECT_LE(dead_after, (PPP_ECHO_FAILURES + 2) * PPP_ECHO_INTERVAL_MS + 1000);
    ASSERT_EQ(net_if_down(iface), 0);
    modem_ppp_release(&test_ppp);
  });
}

/* Opens LCP and IPCP with the module's requests acknowledged, the peer's
 * first LCP request (id 1) already fed when lcp_fed. */
void open_link(ppp_context *ctx, bool lcp_fed = false) {
  found.clear();
  auto out = exchange("");
  const decoded *req = find(out, PPP_LCP, 1);
  ASSERT_NE(req, nullptr);
  out = exchange((lcp_fed ? "" : frame(PPP_LCP, ctrl(1, 1, {5, 6, 1, 2, 3, 4}))) +
                 frame(PPP_LCP, ctrl(2, req->info[1], bytes(req->info.begin() + 4, req->info.end()))));
  const decoded *ipcp_req = find(out, PPP_IPCP, 1);
  ASSERT_NE(ipcp_req, nullptr);
  out = exchange(frame(PPP_IPCP, ctrl(1, 2, {3, 6, 10, 0, 2, 15})) +
                 frame(PPP_IPCP, ctrl(2, ipcp_req->info[1], bytes(ipcp_req->info.begin() + 4, ipcp_req->info.end()))));
  ASSERT_NE(find(out, PPP_IPCP, 2), nullptr);
  ASSERT_EQ(ctx->phase, PPP_RUNNING);
}

std::string pipe_text() {
  char buf[64];
  const int n = modem_pipe_receive(&t.pipe, reinterpret_cast<uint8_t *>(buf), sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

/* The framing reads only while the link lives: what the peer sent before
 * the interface ran reaches the link once it starts, and what follows the
 * frame that ended the link (or comes after it) stays in the pipe. */
TEST(ModemPpp, ReadsOnlyWhileTheLinkLives) {
  run([] {
    ppp_context *ctx = attach_ppp(0x0A00020F);  // 10.0.2.15
    net_if *iface = ctx->iface;
    // The peer's request comes before the link starts: kept, then answered.
    auto out = exchange(frame(PPP_LCP, ctrl(1, 1, {5, 6, 1, 2, 3, 4})));
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(net_if_up(iface), 0);
    net_if_carrier_on(iface);
    net_if_dormant_off(iface);
    k_sleep(K_MSEC(20));
    const std::string tx = modem_pipe_test_take_tx(&t);
    std::vector<decoded> first;
    ASSERT_TRUE(decode(tx, &first));
    found.clear();
    const decoded *ack = find(first, PPP_LCP, 2);
    ASSERT_NE(ack, nullptr) << "the early request was not answered";
    EXPECT_EQ(ack->info[1], 1);
    const decoded *req = find(first, PPP_LCP, 1);
    ASSERT_NE(req, nullptr);
    out = exchange(frame(PPP_LCP, ctrl(2, req->info[1], bytes(req->info.begin() + 4, req->info.end()))));
    ASSERT_NE(find(out, PPP_IPCP, 1), nullptr);

    // A Terminate-Request with a command line right behind it, then another.
    out = exchange(frame(PPP_LCP, ctrl(5, 9, {})) + "AT\r");
    ASSERT_NE(find(out, PPP_LCP, 6), nullptr);
    EXPECT_EQ(ctx->phase, PPP_DEAD);
    EXPECT_EQ(pipe_text(), "AT\r");
    EXPECT_TRUE(exchange("AT+CGMI\r").empty());
    EXPECT_EQ(pipe_text(), "AT+CGMI\r");
    ASSERT_EQ(net_if_down(iface), 0);
    modem_ppp_release(&test_ppp);
  });
}

/* A link whose output is held (the host gone with a download in flight)
 * still ends within the bound of an idle one: the Echo-Requests do not
 * wait behind the packets that wait for room, and a packet waiting when
 * the link ends stops waiting at once. The packets come from this thread,
 * the echo ticks from the layer's queue. Virtual time. */
TEST(ModemPpp, AHeldLineEndsInTime) {
  run([] {
    ppp_context *ctx = attach_ppp(0x0A00020F);  // 10.0.2.15
    net_if *iface = ctx->iface;
    ASSERT_EQ(net_if_up(iface), 0);
    net_if_carrier_on(iface);
    net_if_dormant_off(iface);
    ASSERT_NO_FATAL_FAILURE(open_link(ctx));
    int ps = zsock_socket(NET_AF_PACKET, NET_SOCK_DGRAM, net_htons(NET_ETH_P_ALL));
    ASSERT_GE(ps, 0);
    net_sockaddr_ll ll{};
    ll.sll_family = NET_AF_PACKET;
    ll.sll_ifindex = net_if_get_by_iface(iface);
    const bytes ip_pkt(200, 0x45);

    t.tx_blocked = true;
    const int64_t from = k_uptime_get();
    int64_t ended = -1, last_wait = 0;
    for (int i = 0; i < 40 && ended < 0; i++) {
      const int64_t sent_at = k_uptime_get();
      const ssize_t n =
          zsock_sendto(ps, ip_pkt.data(), ip_pkt.size(), 0, reinterpret_cast<net_sockaddr *>(&ll), sizeof(ll));
      if (n < 0 && errno == ENETDOWN) {
        ended = k_uptime_get() - from;
        last_wait = k_uptime_get() - sent_at;
      }
    }
    EXPECT_EQ(ctx->phase, PPP_DEAD);
    EXPECT_GE(ended, (PPP_ECHO_FAILURES + 1) * PPP_ECHO_INTERVAL_MS - 1000);
    EXPECT_LE(ended, (PPP_ECHO_FAILURES + 2) * PPP_ECHO_INTERVAL_MS + 1000);
    // The packet waiting when the link ended gave up with it.
    EXPECT_LT(last_wait, 5000);
    ASSERT_EQ(net_if_down(iface), 0);
    modem_ppp_release(&test_ppp);
    zsock_close(ps);
  });
}

/* A burst of packets from the peer longer than the socket's queue waits
 * on the link for the reader instead of being lost: 40 packets in one
 * write all arrive, in order, at a reader that takes one per millisecond.
 * A reader that takes nothing for longer than the wait bound loses what
 * found its queue full, and the link goes on. Virtual time. */
TEST(ModemPpp, ABurstWaitsForTheReader) {
  run([] {
    ppp_context *ctx = attach_ppp(0x0A00020F);  // 10.0.2.15
    net_if *iface = ctx->iface;
    ASSERT_EQ(net_if_up(iface), 0);
    net_if_carrier_on(iface);
    net_if_dormant_off(iface);
    ASSERT_NO_FATAL_FAILURE(open_link(ctx));
    int ps = zsock_socket(NET_AF_PACKET, NET_SOCK_DGRAM, net_htons(NET_ETH_P_ALL));
    ASSERT_GE(ps, 0);
    net_sockaddr_ll ll{};
    ll.sll_family = NET_AF_PACKET;
    ll.sll_ifindex = net_if_get_by_iface(iface);
    ASSERT_EQ(zsock_bind(ps, reinterpret_cast<net_sockaddr *>(&ll), sizeof(ll)), 0);
    auto packet = [](int i) {
      bytes p(60, 0);
      p[0] = 0x45;
      p[3] = 60;
      p[20] = static_cast<uint8_t>(i);
      return p;
    };
    /* What arrives within limit_ms, one packet taken per millisecond. */
    auto take = [&](int limit_ms) {
      std::vector<int> got;
      uint8_t buf[128];
      for (int ms = 0; ms < limit_ms; ms++) {
        const ssize_t n = zsock_recv(ps, buf, sizeof(buf), ZSOCK_MSG_DONTWAIT);
        if (n == 60) {
          got.push_back(buf[20]);
        }
        k_sleep(K_MSEC(1));
      }
      return got;
    };

    std::string burst;
    for (int i = 0; i < 40; i++) {
      burst += frame(PPP_IP, packet(i));
    }
    modem_pipe_test_feed(&t, burst);
    std::vector<int> want;
    for (int i = 0; i < 40; i++) {
      want.push_back(i);
    }
    EXPECT_EQ(take(500), want);

    // A reader away for longer than the bound: the queue's worth and the
    // packet waiting when it came back (a later one); the rest were lost.
    burst.clear();
    for (int i = 0; i < 12; i++) {
      burst += frame(PPP_IP, packet(100 + i));
    }
    modem_pipe_test_feed(&t, burst);
    k_sleep(K_MSEC(CONFIG_NET_PACKET_RX_WAIT_MS * 5));
    const std::vector<int> late = take(500);
    ASSERT_GE(late.size(), CONFIG_NET_PACKET_RX_QUEUE);
    EXPECT_LT(late.size(), 12u);
    for (size_t i = 0; i < CONFIG_NET_PACKET_RX_QUEUE; i++) {
      EXPECT_EQ(late[i], static_cast<int>(100 + i));
    }
    // The link is still up and carries the next packet.
    modem_pipe_test_feed(&t, frame(PPP_IP, packet(7)));
    EXPECT_EQ(take(50), std::vector<int>{7});
    EXPECT_EQ(ctx->phase, PPP_RUNNING);
    ASSERT_EQ(net_if_down(iface), 0);
    modem_ppp_release(&test_ppp);
    zsock_close(ps);
  });
}

}  // namespace

/*
 * A minimal PPP peer over the module's AT channel: HDLC-like framing, LCP
 * and IPCP as the calling side (it asks for its address and DNS servers),
 * LCP echo answers, Protocol-Reject for IPV6CP, and IPv4 packets in and
 * out. A silent peer reads but answers nothing, as a host whose PPP stack
 * died. Every wait is bounded.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "module_harness.h"

struct PppFrame {
  uint16_t protocol;
  std::vector<uint8_t> info;
};

class PppPeer {
 public:
  explicit PppPeer(ModuleHarness &m) : m_(m) {}

  /* Starts reading frames at what arrives from now on (earlier text is
   * the AT channel's). */
  void start_at(size_t offset) { cursor_ = offset; }

  /* Runs LCP and IPCP until both are open: true when they came up within
   * timeout_ms. address and dns get what the module served. */
  bool negotiate(int timeout_ms = 20000);

  /* Sends one frame, and `then` in the same write right behind it. */
  void send_frame(uint16_t protocol, const std::vector<uint8_t> &info, const std::string &then = "");
  void send_ip(const std::vector<uint8_t> &packet) { send_frame(0x0021, packet); }
  /* IPv4 packets in one write. */
  void send_ips(const std::vector<std::vector<uint8_t>> &packets);
  /* Sends LCP Terminate-Request (and `then` right behind it); true when the
   * module acknowledged it. Returns within about a millisecond of the
   * acknowledgement. */
  bool terminate(int timeout_ms = 10000, const std::string &then = "");

  /* Waits for a frame matching pred, answering control packets meanwhile;
   * reads until quiet_ms pass without a byte. */
  bool wait_frame(const std::function<bool(const PppFrame &)> &pred, int timeout_ms, PppFrame *out = nullptr,
                  int quiet_ms = 5);
  /* Waits for an IPv4 packet matching pred. */
  bool wait_ip(const std::function<bool(const std::vector<uint8_t> &)> &pred, int timeout_ms,
               std::vector<uint8_t> *out = nullptr);
  /* The same for whole packets: fragments are put together first, and
   * pred sees the reassembled packet. */
  bool wait_ip_reassembled(const std::function<bool(const std::vector<uint8_t> &)> &pred, int timeout_ms,
                           std::vector<uint8_t> *out = nullptr);

  /* Frames with a bad FCS seen so far. */
  int bad_frames() const { return bad_frames_; }
  size_t cursor() const { return cursor_; }

  uint8_t address[4] = {};
  uint8_t dns[2][4] = {};
  /* The address the module's IPCP request asked for (its side's). */
  uint8_t module_address[4] = {};
  bool lcp_terminate_seen = false;
  /* LCP Echo-Requests of the module seen, and answered. */
  int echo_requests = 0;
  int echoes_answered = 0;
  bool silent = false;
  /* The MRU this peer asks for in its LCP request (0: none asked, the
   * default 1500); the largest information field of a frame from the
   * module seen so far. */
  uint16_t mru = 0;
  size_t largest_frame = 0;
  /* Runs once, the moment IPCP is open on this side (in the frame loop
   * that saw it open), as a host's stack sends what waited for the link. */
  std::function<void()> when_up;
  /* Makes an IPv4 packet that goes in the same write as the host's last IPCP
   * frame, the moment IPCP opens: the Configure-Ack of the module's request
   * waits for the module's Ack of ours, so that it is the last frame, and
   * the packet follows it at once, as a host whose stack was waiting for
   * the link sends it. */
  std::function<std::vector<uint8_t>()> first_ip;
  /* The IPCP request with the module's address goes twice in a row (the
   * same identifier and options), as a host's restart timer that fires
   * while the module's Ack is on its way sends it again. */
  bool ipcp_retransmit = false;
  /* When the peer last sent a frame. */
  std::chrono::steady_clock::time_point last_sent{};

 private:
  static std::string encode(uint16_t protocol, const std::vector<uint8_t> &info);
  bool next_frame(PppFrame *f);
  void ack_module_ipcp(uint8_t id, const std::vector<uint8_t> &opts);
  void handle_control(const PppFrame &f);
  void ipcp_opened();

  ModuleHarness &m_;
  size_t cursor_ = 0;
  int bad_frames_ = 0;
  uint8_t next_id_ = 1;
  uint8_t ipcp_req_id_ = 0;
  bool ipcp_held_ = false;              // the module's request, not answered yet
  uint8_t ipcp_held_id_ = 0;
  std::vector<uint8_t> ipcp_held_opts_;
  std::vector<uint8_t> ipcp_opts_;  // options of our last IPCP request
  uint8_t lcp_req_id_ = 0;
  bool lcp_acked_by_module_ = false;  // our request acknowledged
  bool lcp_acked_by_us_ = false;      // the module's request acknowledged
  bool ipcp_acked_by_module_ = false;
  bool ipcp_acked_by_us_ = false;
  bool term_ack_ = false;
};

/* IPv4 packet builders and readers. */
std::vector<uint8_t> ipv4_packet(const uint8_t src[4], const uint8_t dst[4], uint8_t proto,
                                 const std::vector<uint8_t> &payload);
std::vector<uint8_t> icmp_echo(const uint8_t src[4], const uint8_t dst[4], uint16_t id, uint16_t seq,
                               const std::string &data);
std::vector<uint8_t> udp_datagram(const uint8_t src[4], uint16_t sport, const uint8_t dst[4], uint16_t dport,
                                  const std::string &data);
/* The fragments of an IPv4 packet for a link of mtu bytes, in order; the
 * packet itself when it fits. */
std::vector<std::vector<uint8_t>> ipv4_fragments(const std::vector<uint8_t> &packet, size_t mtu);
/* A TCP segment; flags as in the header (0x02 SYN, 0x10 ACK, 0x01 FIN,
 * 0x08 PSH). With mss, the segment carries that MSS option. */
std::vector<uint8_t> tcp_segment(const uint8_t src[4], uint16_t sport, const uint8_t dst[4], uint16_t dport,
                                 uint32_t seq, uint32_t ack, uint8_t flags, const std::string &data = "",
                                 uint16_t mss = 0);
/* A TCP segment's fields, read from a whole IPv4 packet. */
struct TcpView {
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t mss = 0;  // the MSS option, 0 when absent
  std::string data;
};
bool tcp_view(const std::vector<uint8_t> &pkt, TcpView *out);
/* True when the IPv4 header checksum (and the UDP/TCP/ICMP checksum) hold. */
bool ipv4_checksums_ok(const std::vector<uint8_t> &pkt);

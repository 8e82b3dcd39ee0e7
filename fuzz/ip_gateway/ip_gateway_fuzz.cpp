// libFuzzer target for the simulated modem's IP gateway: packets from the
// host through its entry (sim_modem_ip_gateway_send) on one raw socket of
// a connection whose gateway is 10.64.0.1. The user-mode network is a
// stand-in that records the frames the gateway hands to it, so nothing
// reaches the machine. Checked against the gateway's rules: an IPv4
// packet (header of 20 bytes or more, total length within the bytes sent)
// to the gateway goes to the network as one frame, cut to its total
// length, after at most an address announcement (ARP) from its source;
// any other packet (IPv6, another destination, a bad header) hands the
// network nothing. The input is records [flags, length, bytes]: flags bit
// 0 makes byte 0 0x45, bit 1 sets the total length to the record's, bit 2
// the destination to the gateway, bit 3 the source to the host's address.
#include <slirp/libslirp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_thread.h"
#include "ip_gateway.h"
#include "outside.h"
#include "sim_modem/at.h"
#include "sim_modem/modem.h"

namespace {

constexpr uint8_t kGateway[4] = {10, 64, 0, 1};
constexpr uint8_t kHost[4] = {10, 64, 0, 2};
constexpr uint32_t kHandle = 7;

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::vector<uint8_t>> g_frames;  // handed to the network, in order

}  // namespace

// Stand-ins of the modem core.
bool sim_modem_pdn_ipv4(int, std::string *address, std::string *gateway) {
  if (address) {
    *address = "10.64.0.2";
  }
  if (gateway) {
    *gateway = "10.64.0.1";
  }
  return true;
}
void sim_modem_send_words(uint16_t, uint16_t, std::initializer_list<uint32_t>, std::span<const uint8_t>) {}
void sim_modem_post(std::function<void()>) {}
void sim_modem_at_register(const std::string &, sim_modem_at_handler) {}
std::string sim_modem_at_ok(void) { return "OK\r\n"; }
std::string sim_modem_at_error(void) { return "ERROR\r\n"; }
std::string sim_modem_at_execute(const std::string &) { return "ERROR\r\n"; }
bool sim_modem_at_parse(const std::string &, size_t, sim_modem_at_args *) { return false; }
void sim_modem_at_notify(const std::string &) {}
void sim_modem_pdn_set_active(int, bool) {}
// The connection's MTU, for a gateway that sizes its packets toward the
// host by it.
int sim_modem_pdn_mtu(int) { return 1500; }
void sim_modem_outside_busy(void) {}
void sim_modem_outside_idle(void) {}

// The user-mode network: records each frame it is given.
struct Slirp {
  int unused;
};
extern "C" {
Slirp *slirp_new(const SlirpConfig *, const SlirpCb *, void *) { return new Slirp{}; }
void slirp_cleanup(Slirp *s) { delete s; }
void slirp_input(Slirp *, const uint8_t *pkt, int pkt_len) {
  std::lock_guard<std::mutex> g(g_mu);
  g_frames.emplace_back(pkt, pkt + pkt_len);
  g_cv.notify_all();
}
void slirp_pollfds_fill(Slirp *, uint32_t *, SlirpAddPollCb, void *) {}
void slirp_pollfds_poll(Slirp *, int, SlirpGetREventsCb, void *) {}
}

namespace {

uint16_t g_marker_id;

/* A whole UDP packet to the gateway with a mark of its own: once its frame
 * is there, the gateway has handled every packet before it. */
std::vector<uint8_t> marker(uint16_t id) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], kHost, 4);
  std::memcpy(&p[16], kGateway, 4);
  p[21] = 9;
  p[23] = 9;
  p[25] = 8;
  return p;
}

/* The frames up to and including the marker's. */
std::vector<std::vector<uint8_t>> frames_until(const std::vector<uint8_t> &mark) {
  std::unique_lock<std::mutex> g(g_mu);
  const auto is_mark = [&](const std::vector<uint8_t> &f) {
    return f.size() == 14 + mark.size() && std::memcmp(f.data() + 14, mark.data(), mark.size()) == 0;
  };
  const bool came = g_cv.wait_for(g, std::chrono::seconds(20), [&] {
    for (const auto &f : g_frames) {
      if (is_mark(f)) {
        return true;
      }
    }
    return false;
  });
  CHECK(came);
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0;
  for (; !is_mark(g_frames[i]); i++) {
    out.push_back(g_frames[i]);
  }
  out.push_back(g_frames[i]);
  g_frames.erase(g_frames.begin(), g_frames.begin() + static_cast<long>(i + 1));
  return out;
}

uint16_t type_of(const std::vector<uint8_t> &f) { return static_cast<uint16_t>((f[12] << 8) | f[13]); }

/* An ARP request announcing addr from the host's end. */
bool announces(const std::vector<uint8_t> &f, const uint8_t *addr) {
  return f.size() == 14 + 28 && type_of(f) == 0x0806 && f[14 + 7] == 1 && std::memcmp(&f[14 + 14], addr, 4) == 0;
}

/* The bytes of pkt the network must get, by the gateway's rules; empty:
 * none. */
std::vector<uint8_t> accepted(const std::vector<uint8_t> &pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) {
    return {};
  }
  const size_t ihl = (pkt[0] & 0x0F) * 4u;
  const size_t total = (size_t{pkt[2]} << 8) | pkt[3];
  if (ihl < 20 || total < ihl || total > pkt.size() || std::memcmp(&pkt[16], kGateway, 4) != 0) {
    return {};
  }
  return {pkt.begin(), pkt.begin() + static_cast<long>(total)};
}

/* Source address the network last learnt (the gateway announces a new one). */
uint8_t g_known[4];

/* Checks the frames of one packet (the marker's last). */
void check(const std::vector<uint8_t> &pkt, const std::vector<std::vector<uint8_t>> &frames,
           const std::vector<uint8_t> &mark) {
  size_t i = 0;
  const std::vector<uint8_t> want = accepted(pkt);
  for (const std::vector<uint8_t> *p : {&want, &mark}) {
    if (p->empty()) {
      continue;
    }
    CHECK(i < frames.size());
    if (std::memcmp(g_known, &(*p)[12], 4) != 0) {
      CHECK(announces(frames[i], &(*p)[12]));
      std::memcpy(g_known, &(*p)[12], 4);
      i++;
      CHECK(i < frames.size());
    }
    const std::vector<uint8_t> &f = frames[i++];
    CHECK(f.size() == 14 + p->size() && type_of(f) == 0x0800);
    CHECK(std::memcmp(f.data() + 14, p->data(), p->size()) == 0);
  }
  CHECK(i == frames.size());
}

int one_input(const uint8_t *data, size_t size) {
  static const bool opened = [] {
    sim_modem_ip_gateway_open(kHandle);
    return true;
  }();
  (void)opened;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t flags = data[at];
    const size_t n = std::min<size_t>(data[at + 1] ? data[at + 1] : 256, size - at - 2);
    std::vector<uint8_t> pkt(data + at + 2, data + at + 2 + n);
    at += 2 + n;
    if ((flags & 1) && !pkt.empty()) {
      pkt[0] = 0x45;
    }
    if ((flags & 2) && pkt.size() >= 4) {
      pkt[2] = static_cast<uint8_t>(pkt.size() >> 8);
      pkt[3] = static_cast<uint8_t>(pkt.size());
    }
    if ((flags & 4) && pkt.size() >= 20) {
      std::memcpy(&pkt[16], kGateway, 4);
    }
    if ((flags & 8) && pkt.size() >= 16) {
      std::memcpy(&pkt[12], kHost, 4);
    }
    const bool taken = sim_modem_ip_gateway_send(kHandle, 0, pkt);
    CHECK(taken == !pkt.empty());
    const std::vector<uint8_t> mark = marker(++g_marker_id);
    CHECK(sim_modem_ip_gateway_send(kHandle, 0, mark));
    check(pkt, frames_until(mark), mark);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_thread_run(one_input, data, size); }

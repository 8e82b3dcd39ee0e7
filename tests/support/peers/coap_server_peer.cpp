// libcoap's coap-server as a test peer (see coap_server_peer.h).
#include "coap_server_peer.h"

#include "child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace peers {
namespace {

// Runs a CoAP server as a child process and talks to it over loopback UDP with hand-built
// messages. The constructor forks the server and pings it until it answers or exits, so running()
// is settled on return. put() cuts a body into blocks, encodes each as a PUT and hands it to
// exchange(), which resends until a matching acknowledgement comes. A port search and a socket
// that only counts datagrams complete the helpers.
constexpr const char *kServer = "/usr/bin/coap-server-openssl";

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Appends one option in CoAP's delta form: the number is stored as the difference from last, so
// options of one message must be added in ascending order. Values from 13 up spill into extension
// bytes: option 60 after 27 has delta 33, written as nibble 13 and byte 20.
void put_option(std::vector<uint8_t> &m, uint16_t &last, uint16_t code, const std::string &v) {
  auto nib = [](size_t x, std::vector<uint8_t> &ext) -> uint8_t {
    if (x < 13) return static_cast<uint8_t>(x);
    if (x < 269) { ext.push_back(static_cast<uint8_t>(x - 13)); return 13; }
    ext.push_back(static_cast<uint8_t>((x - 269) >> 8));
    ext.push_back(static_cast<uint8_t>(x - 269));
    return 14;
  };
  std::vector<uint8_t> de, le;
  const uint8_t d = nib(code - last, de), l = nib(v.size(), le);
  m.push_back(static_cast<uint8_t>(d << 4 | l));
  m.insert(m.end(), de.begin(), de.end());
  m.insert(m.end(), le.begin(), le.end());
  m.insert(m.end(), v.begin(), v.end());
  last = code;
}

// Shortest big-endian form, as CoAP uses for integer options: 2500 becomes 09 C4 and 0 an empty
// value.
std::string uint_bytes(uint32_t v) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) {
    if (!s.empty() || (v >> sh) & 0xFF) s.push_back(static_cast<char>((v >> sh) & 0xFF));
  }
  return s;
}

// One confirmable exchange; the response code, or -1 with no answer.
int exchange(int s, const std::vector<uint8_t> &msg, uint16_t id) {
  const sockaddr_in *unused = nullptr;
  (void)unused;
  for (int attempt = 0; attempt < 5; attempt++) {
    if (::send(s, msg.data(), msg.size(), 0) < 0) return -1;
    uint8_t buf[2048];
    // Up to four datagrams are read per send, so a late answer to an earlier message is passed
    // over. Only an acknowledgement (type 2) with this message ID counts; a time-out leads to a
    // resend.
    for (int i = 0; i < 4; i++) {
      const ssize_t n = ::recv(s, buf, sizeof(buf), 0);
      if (n < 0) break;
      if (n >= 4 && ((buf[2] << 8) | buf[3]) == id && (buf[0] >> 4 & 3) == 2) return buf[1];
    }
  }
  return -1;
}

}  // namespace

uint16_t free_loopback_udp_port_pair() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t l = sizeof(a);
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(s);
    // Port 65535 has no neighbour: adding 1 would wrap to 0, which bind takes as any free port.
    if (port == 0 || port == 65535) continue;
    int t = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in b = loopback(static_cast<uint16_t>(port + 1));
    const bool ok = ::bind(t, reinterpret_cast<sockaddr *>(&b), sizeof(b)) == 0;
    ::close(t);
    if (ok) return port;
  }
  return 0;
}

silent_udp_peer::silent_udp_peer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t l = sizeof(a);
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l) == 0) {
    port_ = ntohs(a.sin_port);
  }
  // The short time-out lets count() return once the queue is empty instead of blocking.
  timeval tv{0, 10000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

silent_udp_peer::~silent_udp_peer() { ::close(fd_); }

int silent_udp_peer::count() {
  char buf[2048];
  for (int i = 0; i < 100 && ::recv(fd_, buf, sizeof(buf), 0) > 0; i++) {
    count_++;
  }
  return count_;
}

coap_server_peer::coap_server_peer(uint16_t port, const std::string &psk) : port_(port) {
  const std::string p = std::to_string(port);
  std::vector<std::string> args = {kServer, "-A", "127.0.0.1", "-p", p, "-d", "50", "-v", "0"};
  if (!psk.empty()) {
    args.insert(args.end(), {"-k", psk, "-h", "CoAP"});
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kServer, argv.data());
    _exit(127);
  }
  // Ready once it answers a ping (an empty confirmable message) with a reset.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(port);
  (void)::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  timeval tv{0, 100000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  bool ready = false;
  for (int i = 0; i < 100 && !ready; i++) {
    const uint8_t ping[4] = {0x40, 0, 0x12, 0x34};
    (void)::send(s, ping, sizeof(ping), 0);
    uint8_t buf[64];
    ready = ::recv(s, buf, sizeof(buf), 0) >= 4;
    if (!ready) {
      // Refused (not bound yet) returns at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int status;
    // Reaps a server that has already exited, a failed exec included, and ends the wait early;
    // clearing pid_ makes running() false.
    if (!ready && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
  }
  ::close(s);
  if (!ready && pid_ > 0) {
    stop_child(pid_);
    pid_ = -1;
  }
}

coap_server_peer::~coap_server_peer() {
  stop_child(pid_);
}

bool coap_server_peer::put(const std::string &path, const std::string &data) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(port_);
  (void)::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  timeval tv{0, 300000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  constexpr size_t kBlock = 1024;
  // Static, so IDs go on rising across calls and a new PUT does not look like a repeat of an
  // earlier one.
  static uint16_t id = 0x4000;
  bool ok = true;
  size_t off = 0;
  do {
    const size_t n = std::min(kBlock, data.size() - off);
    const bool more = off + n < data.size();
    id++;
    std::vector<uint8_t> m = {0x40 | 4, 3, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 'p', 'e', 'e',
                              'r'};
    uint16_t last = 0;
    size_t start = 0;
    while (start <= path.size()) {
      size_t e = path.find('/', start);
      if (e == std::string::npos) e = path.size();
      if (e > start) put_option(m, last, 11, path.substr(start, e - start));
      start = e + 1;
    }
    put_option(m, last, 12, uint_bytes(42));
    // Block1 packs the block number, the more flag (8) and size code 6 for 1024 bytes. A body of
    // 2500 bytes gives 0x0E, 0x1E and 0x26, the last carrying 452 bytes.
    put_option(m, last, 27, uint_bytes(static_cast<uint32_t>((off / kBlock) << 4 | (more ? 8 : 0) | 6)));
    if (off == 0) put_option(m, last, 60, uint_bytes(static_cast<uint32_t>(data.size())));
    if (n) {
      m.push_back(0xFF);
      m.insert(m.end(), data.begin() + off, data.begin() + off + n);
    }
    const int code = exchange(s, m, id);
    // Blocks before the last must be answered with 2.31 (Continue), the last with any 2.xx. A
    // missing answer (-1) fails either test.
    ok = more ? code == (2 << 5 | 31) : (code >> 5) == 2;
    off += n;
    if (!more) break;
  } while (ok);
  ::close(s);
  return ok;
}

}  // namespace peers

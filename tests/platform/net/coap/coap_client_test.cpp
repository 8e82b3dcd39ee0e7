// The asynchronous CoAP client over the module's real socket path (RTOS
// sockets, the modem socket offload, the modem library and the simulated
// modem core with its DTLS) against libcoap's coap-server on loopback, and
// a silent UDP peer for retransmission time-outs. Real time.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coap_server_peer.h"
#include "modem_test.h"
#include "net/coap_client.h"
#include "net/socket.h"
#include "rtos/errno.h"
#include "sim_modem/sock.h"

namespace {

using namespace modem_test;

// Links the two halves of the DTLS setup: the key and identity are written to the modem under this
// tag, and open_socket names the same tag on the socket.
constexpr int kTagPsk = 77;
const char kPsk[] = "corvane-test-key";

// The i >> 8 term makes 256-byte stretches differ, so swapped or repeated blocks show up in a
// comparison. With seed 11, byte 0 is 1, byte 256 is 2 and byte 512, the start of the second
// block, is 3.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>(i * seed + (i >> 8) + 1);
  }
  return s;
}

const std::string kSmall = "twenty bytes of text";
// 3000 bytes make six blocks of 512, the last one holding 440; kSmall fits in one.
const std::string kLarge = pattern(3000, 11);

// Starts one server for the whole test program, so what one test uploads stays there for the next.
// The steps are chained through ok: after the first failure the later uploads are not tried.
// EXPECT failures here do not keep the tests from starting, which is why run_real checks ok again.
class server_env : public testing::Environment {
 public:
  void SetUp() override {
    port = peers::free_loopback_udp_port_pair();
    server = std::make_unique<peers::coap_server_peer>(port, kPsk);
    ok = server->running();
    EXPECT_TRUE(ok) << "coap-server did not start";
    ok = ok && server->put("files/small", kSmall);
    EXPECT_TRUE(ok) << "small";
    ok = ok && server->put("files/large", kLarge);
    EXPECT_TRUE(ok) << "large";
  }
  void TearDown() override { server.reset(); }
  uint16_t port = 0;
  bool ok = false;
  std::unique_ptr<peers::coap_server_peer> server;
};
// The test framework owns the environment and deletes it; this pointer only gives the tests access
// to the port and to ok.
server_env *g_env = static_cast<server_env *>(testing::AddGlobalTestEnvironment(new server_env));

// One callback report, with the payload copied so that it can be compared after the callback has
// returned. code is a CoAP response code, or a negative errno when the request ended without an
// answer.
struct block {
  int code;
  size_t offset;
  std::string payload;
  bool last;
};

// reset must run before each request: it initialises the semaphore as well as emptying blocks, so
// a count left from an earlier request cannot end the next wait early.
struct recorder {
  std::vector<block> blocks;
  k_sem done;
  void reset() {
    blocks.clear();
    k_sem_init(&done, 0, 10);
  }
  std::string body() const {
    std::string s;
    for (auto &b : blocks) {
      s += b.payload;
    }
    return s;
  }
};

void record_cb(const coap_client_response_data *d, void *user) {
  auto *r = static_cast<recorder *>(user);
  // The report is stored before the semaphore is given, so a woken test finds the last block in
  // place. A null payload becomes an empty string, whatever payload_len says.
  r->blocks.push_back({d->result_code, d->offset,
                       std::string(reinterpret_cast<const char *>(d->payload), d->payload ? d->payload_len : 0),
                       d->last_block});
  // A block-wise transfer wakes the waiter once: the 3000-byte file gives six reports and one
  // give.
  if (d->last_block) {
    k_sem_give(&r->done);
  }
}

// Takes the port in host byte order and fills in 127.0.0.1.
net_sockaddr loopback(uint16_t port) {
  net_sockaddr sa{};
  auto *in = reinterpret_cast<net_sockaddr_in *>(&sa);
  in->sin_family = NET_AF_INET;
  in->sin_port = net_htons(port);
  in->sin_addr.s_addr = net_htonl(0x7F000001);
  return sa;
}

int open_socket(uint16_t port, bool dtls = false) {
  const int fd = zsock_socket(NET_AF_INET, NET_SOCK_DGRAM, dtls ? NET_IPPROTO_DTLS_1_2 : NET_IPPROTO_UDP);
  EXPECT_GE(fd, 0);
  // The tag list and the verify mode are set before the connect, since the DTLS handshake depends
  // on them.
  if (dtls) {
    const int tag = kTagPsk;
    EXPECT_EQ(zsock_setsockopt(fd, SOL_TLS, TLS_SEC_TAG_LIST, &tag, sizeof(tag)), 0);
    const int verify = TLS_PEER_VERIFY_REQUIRED;
    EXPECT_EQ(zsock_setsockopt(fd, SOL_TLS, TLS_PEER_VERIFY, &verify, sizeof(verify)), 0);
  }
  // The requests in these tests pass a null address, so the peer connected here is where they go.
  const net_sockaddr sa = loopback(port);
  EXPECT_EQ(zsock_connect(fd, &sa, sizeof(net_sockaddr_in)), 0) << errno;
  return fd;
}

// Fields not set here stay zero: no options, no payload and no provider. rec is kept as a bare
// pointer, so it has to outlive the request; the tests use static recorders.
coap_client_request make_req(coap_method method, const char *path, recorder *rec) {
  coap_client_request r{};
  r.method = method;
  r.confirmable = true;
  std::snprintf(r.path, sizeof(r.path), "%s", path);
  r.fmt = COAP_CONTENT_FORMAT_APP_OCTET_STREAM;
  r.cb = record_cb;
  r.user_data = rec;
  return r;
}

coap_client *new_client() {
  auto *c = new coap_client;
  EXPECT_EQ(coap_client_init(c, "test_coap"), 0);
  return c;
}

std::function<void()> g_body;

// Runs body in the kernel on a freshly reset simulated modem. The modem side is attached, reset
// and given its sockets before the kernel starts, because vlk_modem_init runs as the first step
// inside it. Time is real since the server runs outside the kernel and its clock.
void run_real(std::function<void()> body) {
  ASSERT_TRUE(g_env->ok) << "coap-server did not start or take the files";
  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  g_rec = {};
  g_body = std::move(body);
  const int rc = rtos_kernel_run(
      [] {
        EXPECT_EQ(vlk_modem_init(&kParams), 0);
        // A failed ASSERT in the body leaves only the body, so the socket count and the epilogue
        // still run. A test that stops before its zsock_close is then likely to report an open
        // socket as well; look at the first failure.
        g_body();
        settle();
        EXPECT_EQ(sim_modem_sock_open_count(), 0u) << "modem sockets left open";
        epilogue();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
}

TEST(CoapClient, GetSmallAndBlockwiseResources) {
  run_real([] {
    coap_client *c = new_client();
    const int fd = open_socket(g_env->port);
    static recorder rec;
    // The paths also cover both spellings, with and without a leading slash.
    struct {
      const char *path;
      bool initial_block2;
      const std::string *want;
    } cases[] = {{"files/small", false, &kSmall}, {"/files/large", false, &kLarge}, {"files/large", true, &kLarge}};
    // Blocks of the configured size either way.
    for (auto &tc : cases) {
      rec.reset();
      coap_client_request req = make_req(COAP_METHOD_GET, tc.path, &rec);
      // With this option the first request already asks for blocks; without it the server's answer
      // starts the block-wise transfer. The checks below are the same for both.
      if (tc.initial_block2) {
        req.options[0] = coap_client_option_initial_block2();
        req.num_options = 1;
      }
      ASSERT_EQ(coap_client_req(c, fd, nullptr, &req, nullptr), 0);
      ASSERT_EQ(k_sem_take(&rec.done, K_SECONDS(20)), 0) << tc.path;
      EXPECT_EQ(rec.body(), *tc.want) << tc.path;
      // Adds up the payload sizes, so each offset must continue where the block before it ended:
      // 0, 512, 1024 and so on, without gaps or repeats.
      size_t off = 0;
      for (size_t i = 0; i < rec.blocks.size(); i++) {
        EXPECT_EQ(rec.blocks[i].code, COAP_RESPONSE_CODE_CONTENT);
        EXPECT_EQ(rec.blocks[i].offset, off) << "block " << i;
        EXPECT_EQ(rec.blocks[i].last, i + 1 == rec.blocks.size());
        EXPECT_LE(rec.blocks[i].payload.size(), CONFIG_COAP_CLIENT_BLOCK_SIZE);
        off += rec.blocks[i].payload.size();
      }
      // Rounds up to whole blocks: 20 bytes give 1, 3000 give 6. The 512 has to follow
      // CONFIG_COAP_CLIENT_BLOCK_SIZE if that changes.
      EXPECT_EQ(rec.blocks.size(), (tc.want->size() + 511) / 512) << "block-wise";
    }
    // "async?1" is acknowledged at once and answered a second later in a
    // confirmable message of its own.
    rec.reset();
    coap_client_request sep = make_req(COAP_METHOD_GET, "async?1", &rec);
    const int64_t t0 = k_uptime_get();
    ASSERT_EQ(coap_client_req(c, fd, nullptr, &sep, nullptr), 0);
    ASSERT_EQ(k_sem_take(&rec.done, K_SECONDS(20)), 0);
    ASSERT_EQ(rec.blocks.size(), 1u);
    EXPECT_EQ(rec.blocks[0].code, COAP_RESPONSE_CODE_CONTENT);
    // The lower bound leaves 100 ms of slack under the server's one-second delay; an answer sooner
    // than that would not have been the separate one.
    EXPECT_GE(k_uptime_get() - t0, 900);
    EXPECT_LT(k_uptime_get() - t0, 5000) << "no retransmission after the empty acknowledgement";
    // Not there: one report with 4.04.
    rec.reset();
    coap_client_request req = make_req(COAP_METHOD_GET, "files/none?x=1&y=2", &rec);
    ASSERT_EQ(coap_client_req(c, fd, nullptr, &req, nullptr), 0);
    // An error answer also counts as the last block, otherwise this wait would time out.
    ASSERT_EQ(k_sem_take(&rec.done, K_SECONDS(20)), 0);
    ASSERT_EQ(rec.blocks.size(), 1u);
    EXPECT_EQ(rec.blocks[0].code, COAP_RESPONSE_CODE_NOT_FOUND);
    EXPECT_EQ(zsock_close(fd), 0);
  });
}

// Upload provider: hands kLarge-sized data in 512-byte pieces.
struct upload {
  std::string data;
  std::vector<size_t> offsets;
};
// Global because provider ignores its user argument.
upload g_upload;

// offset must not lie beyond the data, as the subtraction is unsigned. For 1300 bytes the calls
// give 512, 512 and 276, and the last sets *last because 1024 + 276 = 1300. The pointer handed out
// leads into g_upload.data, which must stay unchanged until the request is done.
int provider(size_t offset, const uint8_t **payload, size_t *len, bool *last, void *) {
  g_upload.offsets.push_back(offset);
  const size_t n = std::min<size_t>(512, g_upload.data.size() - offset);
  *payload = reinterpret_cast<const uint8_t *>(g_upload.data.data() + offset);
  *len = n;
  *last = offset + n == g_upload.data.size();
  return 0;
}

TEST(CoapClient, PutByPointerAndByProviderThenGetBack) {
  run_real([] {
    coap_client *c = new_client();
    const int fd = open_socket(g_env->port);
    static recorder rec;
    const std::string by_ptr = pattern(1200, 3);
    g_upload = {pattern(1300, 5), {}};
    struct {
      const char *path;
      bool use_provider;
      const std::string *data;
    } cases[] = {{"up/small", false, &kSmall}, {"up/ptr", false, &by_ptr}, {"up/cb", true, &g_upload.data}};
    for (auto &tc : cases) {
      rec.reset();
      coap_client_request req = make_req(COAP_METHOD_PUT, tc.path, &rec);
      if (tc.use_provider) {
        req.payload_cb = provider;
      } else {
        req.payload = reinterpret_cast<const uint8_t *>(tc.data->data());
        req.len = tc.data->size();
      }
      ASSERT_EQ(coap_client_req(c, fd, nullptr, &req, nullptr), 0) << tc.path;
      ASSERT_EQ(k_sem_take(&rec.done, K_SECONDS(20)), 0) << tc.path;
      ASSERT_EQ(rec.blocks.size(), 1u) << "2.31 answers are not reported";
      // The upper three bits are the response class, so 2.01 (65) and 2.04 (68) both pass, whether
      // the file was created or replaced.
      EXPECT_EQ(rec.blocks[0].code >> 5, 2) << tc.path << " code " << rec.blocks[0].code;

      rec.reset();
      req = make_req(COAP_METHOD_GET, tc.path, &rec);
      ASSERT_EQ(coap_client_req(c, fd, nullptr, &req, nullptr), 0);
      ASSERT_EQ(k_sem_take(&rec.done, K_SECONDS(20)), 0);
      // Reading the file back proves that the blocks arrived complete and in order, which the
      // answer code alone does not show.
      EXPECT_EQ(rec.body(), *tc.data) << tc.path;
    }
    // Each piece was asked for exactly once and in order.
    EXPECT_EQ(g_upload.offsets, (std::vector<size_t>{0, 512, 1024}));
    EXPECT_EQ(zsock_close(fd), 0);
  });
}

TEST(CoapClient, SilentPeerTimesOutAfterTheRetransmissions) {
  // Created outside the kernel run, so that its datagram count can still be read after the kernel
  // has ended.
  static peers::silent_udp_peer peer;
  static uint16_t port;
  port = peer.port();
  run_real([] {
    coap_client *c = new_client();
    const int fd = open_socket(port);
    static recorder rec;
    rec.reset();
    // A copy of the default parameters, passed with this one request; the short time-out keeps the
    // test brief.
    coap_transmission_parameters p = coap_get_transmission_parameters();
    p.ack_timeout = 100;
    p.max_retransmission = 2;
    coap_client_request req = make_req(COAP_METHOD_GET, "x", &rec);
    const int64_t t0 = k_uptime_get();
    ASSERT_EQ(coap_client_req(c, fd, nullptr, &req, &p), 0);
    ASSERT_EQ(k_sem_take(&rec.done, K_SECONDS(10)), 0);
    const int64_t took = k_uptime_get() - t0;
    ASSERT_EQ(rec.blocks.size(), 1u);
    // The time-out comes through the same callback as an answer, as a single last report with a
    // negative code.
    EXPECT_EQ(rec.blocks[0].code, -ETIMEDOUT);
    // 100 + 200 + 400 ms at least, at most 1.5 times that (plus slack).
    EXPECT_GE(took, 700);
    EXPECT_LE(took, 2500);
    EXPECT_EQ(zsock_close(fd), 0);
  });
  EXPECT_EQ(peer.count(), 3) << "the request and two retransmissions";
}

TEST(CoapClient, TwoSlotsThenBusyAndCancelReportsEveryRequest) {
  run_real([] {
    coap_client *c = new_client();
    const int fd = open_socket(g_env->port);
    static recorder r1, r2, r3;
    r1.reset();
    r2.reset();
    r3.reset();
    // An observation and a delayed answer keep both slots taken.
    coap_client_request a = make_req(COAP_METHOD_GET, "time", &r1);
    // An Observe option of length 0 stands for the value 0, which registers for notifications.
    a.options[0] = {COAP_OPTION_OBSERVE, 0, {}};
    a.num_options = 1;
    // The server answers "async?20" after 20 s, separately.
    coap_client_request b = make_req(COAP_METHOD_GET, "async?20", &r2);
    coap_client_request d = make_req(COAP_METHOD_GET, "files/small", &r3);
    ASSERT_EQ(coap_client_req(c, fd, nullptr, &a, nullptr), 0);
    ASSERT_EQ(coap_client_req(c, fd, nullptr, &b, nullptr), 0);
    // The refused request is not queued: d is sent again below, and r3 would hold the text twice
    // if this call had kept it.
    EXPECT_EQ(coap_client_req(c, fd, nullptr, &d, nullptr), -EAGAIN);
    EXPECT_TRUE(coap_client_has_ongoing_exchange(c));
    // Notifications arrive (the clock resource changes every second).
    for (int i = 0; i < 50 && r1.blocks.size() < 2; i++) {
      k_msleep(100);
    }
    ASSERT_GE(r1.blocks.size(), 2u) << "first answer and a notification";
    for (auto &blk : r1.blocks) {
      EXPECT_EQ(blk.code, COAP_RESPONSE_CODE_CONTENT);
      // Each notification is a whole new answer, not a further block, so its offset starts again
      // at 0.
      EXPECT_EQ(blk.offset, 0u);
    }
    // The reports are checked right after this call without any wait, so both callbacks must have
    // run by the time it returns.
    coap_client_cancel_requests(c);
    for (recorder *r : {&r1, &r2}) {
      ASSERT_FALSE(r->blocks.empty());
      EXPECT_EQ(r->blocks.back().code, -ECANCELED);
      EXPECT_TRUE(r->blocks.back().last);
    }
    EXPECT_FALSE(coap_client_has_ongoing_exchange(c));
    // Free again.
    ASSERT_EQ(coap_client_req(c, fd, nullptr, &d, nullptr), 0);
    ASSERT_EQ(k_sem_take(&r3.done, K_SECONDS(20)), 0);
    EXPECT_EQ(r3.body(), kSmall);
    EXPECT_EQ(zsock_close(fd), 0);
  });
}

TEST(CoapClient, BadRequestsAreRefusedWithoutTraffic) {
  run_real([] {
    coap_client *c = new_client();
    const int fd = open_socket(g_env->port);
    static recorder rec;
    rec.reset();
    coap_client_request ok = make_req(COAP_METHOD_GET, "files/small", &rec);
    // Each bad request is a copy of the valid one with one thing wrong, so -EINVAL can only come
    // from that.
    coap_client_request too_many = ok;
    too_many.num_options = 5;
    coap_client_request long_opt = ok;
    long_opt.num_options = 1;
    long_opt.options[0].code = 2429;
    long_opt.options[0].len = 193;
    coap_client_request no_term = ok;
    // Fills path to its last byte, leaving no room for a terminator.
    std::memset(no_term.path, 'a', sizeof(no_term.path));
    for (auto *r : {&too_many, &long_opt, &no_term}) {
      EXPECT_EQ(coap_client_req(c, fd, nullptr, r, nullptr), -EINVAL);
    }
    EXPECT_EQ(coap_client_req(c, -1, nullptr, &ok, nullptr), -EINVAL);
    // A refused request must not hold on to a slot.
    EXPECT_FALSE(coap_client_has_ongoing_exchange(c));
    EXPECT_EQ(zsock_close(fd), 0);
  });
}

TEST(CoapClient, GetOverDtlsWithPreSharedKey) {
  run_real([] {
    std::string hex;
    // The modem takes the key as hex while the server was given the plain text; "c" becomes "63".
    // Going through std::string drops the terminator, and the unsigned cast keeps the output at
    // two digits per byte.
    for (char ch : std::string(kPsk)) {
      char b[3];
      std::snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(ch));
      hex += b;
    }
    // Key and identity have to be stored before open_socket, whose connect already needs them.
    ASSERT_EQ(sim_modem_cred_write(kTagPsk, SIM_MODEM_CRED_PSK, hex), 0);
    ASSERT_EQ(sim_modem_cred_write(kTagPsk, SIM_MODEM_CRED_IDENTITY, "corvane"), 0);
    coap_client *c = new_client();
    // The second port of the pair found in SetUp is the server's DTLS port.
    const int fd = open_socket(static_cast<uint16_t>(g_env->port + 1), true);
    static recorder rec;
    rec.reset();
    coap_client_request req = make_req(COAP_METHOD_GET, "files/large", &rec);
    ASSERT_EQ(coap_client_req(c, fd, nullptr, &req, nullptr), 0);
    ASSERT_EQ(k_sem_take(&rec.done, K_SECONDS(30)), 0);
    EXPECT_EQ(rec.body(), kLarge);
    EXPECT_EQ(zsock_close(fd), 0);
    // Stored credentials would otherwise be left in the simulated modem after this test; they go
    // once the socket is closed.
    sim_modem_cred_clear();
  });
}

}  // namespace

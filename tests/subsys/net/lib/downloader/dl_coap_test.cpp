// The downloader's CoAP transport as the downloader's client sees it,
// through the module's real socket path (RTOS sockets, the modem socket
// offload, the modem library and the simulated modem core with its DTLS):
// libcoap's coap-server on loopback for whole files over CoAP and CoAPS,
// and a scripted CoAP peer for resumes, misordered blocks, missing sizes,
// error answers and the proxy and authentication hooks. Real time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coap_server_peer.h"
#include "downloader.h"
#include "modem_test.h"
#include "net/coap.h"
#include "net/socket.h"
#include "rtos/errno.h"
#include "sim_modem/sock.h"
#include "udp_script_peer.h"

namespace {

using namespace modem_test;
using bytes = peers::udp_script_peer::bytes;

constexpr int kTagPsk = 91;
const char kPsk[] = "downloader-key";
constexpr size_t kBufSize = 2048;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>(i * seed + (i >> 8) + 1);
  }
  return s;
}

const std::string kF20 = pattern(20, 7);
const std::string kF5000 = pattern(5000, 13);

class server_env : public testing::Environment {
 public:
  void SetUp() override {
    port = peers::free_loopback_udp_port_pair();
    server = std::make_unique<peers::coap_server_peer>(port, kPsk);
    ok = server->running() && server->put("fw/f20.bin", kF20) && server->put("fw/f5000.bin", kF5000);
  }
  void TearDown() override { server.reset(); }
  uint16_t port = 0;
  bool ok = false;
  std::unique_ptr<peers::coap_server_peer> server;
};
server_env *g_env = static_cast<server_env *>(testing::AddGlobalTestEnvironment(new server_env));

struct client {
  std::string data;
  std::vector<int> errors;
  int done = 0;
  int stopped = 0;
  k_sem finished;
};
client g_client;

int callback(const downloader_evt *evt) {
  client &c = g_client;
  switch (evt->id) {
    case DOWNLOADER_EVT_FRAGMENT:
      c.data.append(static_cast<const char *>(evt->fragment.buf), evt->fragment.len);
      return 0;
    case DOWNLOADER_EVT_ERROR:
      c.errors.push_back(evt->error);
      return 1;
    case DOWNLOADER_EVT_DONE:
      c.done++;
      k_sem_give(&c.finished);
      return 0;
    case DOWNLOADER_EVT_STOPPED:
      c.stopped++;
      k_sem_give(&c.finished);
      return 0;
    default:
      return 0;
  }
}

downloader *new_downloader() {
  auto *dl = new downloader;
  static char buf[kBufSize];
  downloader_cfg cfg{callback, buf, sizeof(buf)};
  EXPECT_EQ(downloader_init(dl, &cfg), 0);
  return dl;
}

void client_reset() {
  g_client.data.clear();
  g_client.errors.clear();
  g_client.done = g_client.stopped = 0;
  k_sem_init(&g_client.finished, 0, 10);
}

// Starts a download and waits for DONE or STOPPED (at most 30 s).
void fetch(downloader *dl, const downloader_host_cfg &cfg, const std::string &host, const std::string &file,
           size_t from = 0) {
  client_reset();
  const int rc = downloader_get_with_host_and_file(dl, &cfg, host.c_str(), file.c_str(), from);
  ASSERT_EQ(rc, 0) << host << "/" << file;
  ASSERT_EQ(k_sem_take(&g_client.finished, K_SECONDS(30)), 0) << "no DONE or STOPPED";
}

void expect_whole(const std::string &want) {
  EXPECT_EQ(g_client.done, 1);
  EXPECT_EQ(g_client.stopped, 0);
  EXPECT_TRUE(g_client.errors.empty()) << "first error " << (g_client.errors.empty() ? 0 : g_client.errors[0]);
  EXPECT_EQ(g_client.data.size(), want.size());
  EXPECT_TRUE(g_client.data == want) << "content differs";
}

std::function<void()> g_body;

void run_real(std::function<void()> body) {
  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  g_rec = {};
  g_body = std::move(body);
  const int rc = rtos_kernel_run(
      [] {
        EXPECT_EQ(vlk_modem_init(&kParams), 0);
        sim_modem_dns_set("coap.test", {"127.0.0.1"});
        g_body();
        settle();
        EXPECT_EQ(sim_modem_sock_open_count(), 0u) << "modem sockets left open";
        sim_modem_cred_clear();
        epilogue();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
}

std::string hex(const std::string &s) {
  std::string h;
  for (unsigned char ch : s) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", ch);
    h += b;
  }
  return h;
}

struct server_case {
  const char *name;
  bool secure;
  const char *file;
  size_t from;
  const std::string *content;
};

// Whole files from coap-server over CoAP and CoAPS (pre-shared key),
// fresh and resumed (on a block boundary and inside a block).
TEST(DlCoap, WholeFilesFromCoapServer) {
  ASSERT_TRUE(g_env->ok) << "coap-server did not start or take the files";
  const server_case cases[] = {
      {"short file", false, "fw/f20.bin", 0, &kF20},
      {"block-wise file", false, "fw/f5000.bin", 0, &kF5000},
      {"resumed on a block boundary", false, "fw/f5000.bin", 4096, &kF5000},
      {"resumed inside a block", false, "fw/f5000.bin", 1000, &kF5000},
      {"over DTLS", true, "fw/f5000.bin", 0, &kF5000},
  };
  run_real([&] {
    ASSERT_EQ(sim_modem_cred_write(kTagPsk, SIM_MODEM_CRED_PSK, hex(kPsk)), 0);
    ASSERT_EQ(sim_modem_cred_write(kTagPsk, SIM_MODEM_CRED_IDENTITY, "corvane"), 0);
    static const int tags[] = {kTagPsk};
    downloader *dl = new_downloader();
    for (const auto &sc : cases) {
      SCOPED_TRACE(sc.name);
      downloader_host_cfg cfg{};
      std::string host;
      if (sc.secure) {
        cfg.sec_tag_list = tags;
        cfg.sec_tag_count = 1;
        host = "coaps://coap.test:" + std::to_string(g_env->port + 1);
      } else {
        host = "coap://coap.test:" + std::to_string(g_env->port);
      }
      fetch(dl, cfg, host, sc.file, sc.from);
      expect_whole(sc.content->substr(sc.from));
      size_t size = 0;
      EXPECT_EQ(downloader_file_size_get(dl, &size), 0);
      EXPECT_EQ(size, sc.content->size());
    }
    // CoAPS needs a security tag; plain CoAP none.
    downloader_host_cfg none{};
    const std::string url = "coaps://coap.test:" + std::to_string(g_env->port + 1);
    EXPECT_EQ(downloader_get_with_host_and_file(dl, &none, url.c_str(), "fw/f20.bin", 0), -EINVAL);
  });
}

// The fields of a scripted peer's view of one request.
struct request_view {
  uint16_t id = 0;
  uint8_t type = 0;
  uint8_t code = 0;
  std::vector<uint8_t> token;
  std::string path;
  uint32_t block_num = 0;
  coap_block_size block_size = COAP_BLOCK_1024;
  std::string proxy_uri;
};

request_view view(const bytes &req) {
  request_view v;
  bytes copy = req;
  coap_packet p;
  if (coap_packet_parse(&p, copy.data(), static_cast<uint16_t>(copy.size())) != 0) {
    return v;
  }
  v.id = coap_header_get_id(&p);
  v.type = coap_header_get_type(&p);
  v.code = coap_header_get_code(&p);
  uint8_t tok[8];
  v.token.assign(tok, tok + coap_header_get_token(&p, tok));
  coap_option opts[8];
  const int n = coap_find_options(&p, COAP_OPTION_URI_PATH, opts, 8);
  for (int i = 0; i < n; i++) {
    v.path += (i ? "/" : "") + std::string(reinterpret_cast<const char *>(opts[i].value), opts[i].len);
  }
  coap_block_option b;
  if (coap_get_block_option(&p, COAP_OPTION_BLOCK2, &b) == 0) {
    v.block_num = b.num;
    v.block_size = b.size;
  }
  if (coap_find_options(&p, COAP_OPTION_PROXY_URI, opts, 1) == 1) {
    v.proxy_uri.assign(reinterpret_cast<const char *>(opts[0].value), opts[0].len);
  }
  return v;
}

// A piggybacked answer to request: code, and for 2.05 the block the
// request asked for (num_shift moves it), with Size2 unless left out.
bytes answer(const request_view &r, uint8_t code, const std::string &content, bool size2 = true,
             int num_shift = 0) {
  bytes out(1400);
  coap_packet p;
  coap_packet_init(&p, out.data(), static_cast<uint16_t>(out.size()), 1, COAP_TYPE_ACK,
                   static_cast<uint8_t>(r.token.size()), r.token.data(), code, r.id);
  if (code == COAP_RESPONSE_CODE_CONTENT) {
    const size_t bs = coap_block_size_to_bytes(r.block_size);
    const uint32_t num = r.block_num + static_cast<uint32_t>(num_shift);
    const size_t off = std::min(content.size(), num * bs);
    const size_t n = std::min(bs, content.size() - off);
    const bool more = off + n < content.size();
    coap_append_option_int(&p, COAP_OPTION_BLOCK2, coap_block_option_value(num, more, r.block_size));
    if (size2) {
      coap_append_option_int(&p, COAP_OPTION_SIZE2, static_cast<unsigned>(content.size()));
    }
    coap_packet_append_payload_marker(&p);
    coap_packet_append_payload(&p, reinterpret_cast<const uint8_t *>(content.data() + off),
                               static_cast<uint16_t>(n));
  }
  out.resize(p.offset);
  return out;
}

std::string script_host(const peers::udp_script_peer &peer) {
  return "coap://coap.test:" + std::to_string(peer.port());
}

TEST(DlCoap, ResumeAsksForTheBlockHoldingTheOffset) {
  peers::udp_script_peer peer([](const bytes &req, int) {
    return std::vector<bytes>{answer(view(req), COAP_RESPONSE_CODE_CONTENT, kF5000)};
  });
  run_real([&] {
    downloader *dl = new_downloader();
    fetch(dl, {}, script_host(peer), "a/b/f.bin", 4096);
    expect_whole(kF5000.substr(4096));
  });
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  const request_view v = view(got[0]);
  EXPECT_EQ(v.type, COAP_TYPE_CON);
  EXPECT_EQ(v.code, COAP_METHOD_GET);
  EXPECT_EQ(v.path, "a/b/f.bin");
  EXPECT_EQ(v.token.size(), 8u);
  EXPECT_EQ(v.block_num, 4u);
  EXPECT_EQ(v.block_size, COAP_BLOCK_1024);
}

// A misordered block is not delivered and the request is repeated; without
// Size2 the size becomes known with the last block.
TEST(DlCoap, MisorderedBlockIsAskedForAgainAndSizeComesLast) {
  peers::udp_script_peer peer([](const bytes &req, int index) {
    const request_view v = view(req);
    // The second request gets the block after the one it asked for.
    return std::vector<bytes>{answer(v, COAP_RESPONSE_CODE_CONTENT, kF5000, false, index == 1 ? 1 : 0)};
  });
  run_real([&] {
    downloader *dl = new_downloader();
    client_reset();
    ASSERT_EQ(downloader_get_with_host_and_file(dl, nullptr, script_host(peer).c_str(), "f", 0), -EINVAL);
    downloader_host_cfg cfg{};
    fetch(dl, cfg, script_host(peer), "f");
    expect_whole(kF5000);
    size_t size = 0;
    EXPECT_EQ(downloader_file_size_get(dl, &size), 0);
    EXPECT_EQ(size, kF5000.size());
  });
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 6u) << "five blocks and one repeat";
  EXPECT_EQ(view(got[1]).block_num, 1u);
  EXPECT_EQ(view(got[2]).block_num, 1u) << "asked again";
  EXPECT_EQ(view(got[2]).id, view(got[1]).id) << "a retransmission";
}

// An error answer is retransmitted until the retries are used up; then
// the transport reconnects and asks again without an event, but only
// CONFIG_DOWNLOADER_MAX_RECONNECTS_WITHOUT_PROGRESS times while nothing
// arrives: then the client hears of it (-ETIMEDOUT) and stops it.
TEST(DlCoap, ErrorAnswersAreRetransmittedThenReconnectedAWhile) {
  peers::udp_script_peer peer([](const bytes &req, int) {
    return std::vector<bytes>{answer(view(req), COAP_RESPONSE_CODE_NOT_FOUND, "")};
  });
  constexpr size_t kConnections = CONFIG_DOWNLOADER_MAX_RECONNECTS_WITHOUT_PROGRESS + 1;
  run_real([&] {
    downloader *dl = new_downloader();
    client_reset();
    downloader_host_cfg cfg{};
    ASSERT_EQ(downloader_get_with_host_and_file(dl, &cfg, script_host(peer).c_str(), "missing", 0), 0);
    ASSERT_EQ(k_sem_take(&g_client.finished, K_SECONDS(60)), 0) << "reconnects without end";
    EXPECT_EQ(g_client.stopped, 1);
    EXPECT_EQ(g_client.errors, std::vector<int>{-ETIMEDOUT});
    EXPECT_TRUE(g_client.data.empty());
  });
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 5 * kConnections) << "five sends on each connection";
  for (size_t c = 0; c < kConnections; c++) {
    for (size_t i = 1; i < 5; i++) {
      EXPECT_EQ(view(got[5 * c + i]).id, view(got[5 * c]).id) << "retransmission " << i;
    }
    EXPECT_EQ(view(got[5 * c]).block_num, 0u);
  }
  EXPECT_NE(view(got[5]).id, view(got[0]).id) << "a new request after the reconnect";
}

// A cancel while the server is silent stops the download at once: the
// transport's socket is shut down, so no acknowledgement time-out (at least
// 2 s for the first request) is waited out.
TEST(DlCoap, CancelWhileTheServerIsSilentStopsAtOnce) {
  peers::udp_script_peer peer([](const bytes &, int) { return std::vector<bytes>{}; });
  run_real([&] {
    downloader *dl = new_downloader();
    client_reset();
    downloader_host_cfg cfg{};
    ASSERT_EQ(downloader_get_with_host_and_file(dl, &cfg, script_host(peer).c_str(), "f", 0), 0);
    for (int i = 0; i < 500 && peer.received().empty(); i++) {
      k_msleep(10);
    }
    ASSERT_EQ(peer.received().size(), 1u) << "the first request";
    ASSERT_EQ(downloader_cancel(dl), 0);
    EXPECT_EQ(k_sem_take(&g_client.finished, K_MSEC(1000)), 0) << "stopped at once";
    EXPECT_EQ(g_client.stopped, 1);
    EXPECT_TRUE(g_client.errors.empty());
  });
}

int g_auth_calls;
int g_auth_fd;
int auth_cb(int fd) {
  g_auth_calls++;
  g_auth_fd = fd;
  return 0;
}
int auth_refuse(int) { return -EACCES; }

TEST(DlCoap, ProxyUriAndAuthenticationOnEveryFreshSocket) {
  peers::udp_script_peer peer([](const bytes &req, int) {
    return std::vector<bytes>{answer(view(req), COAP_RESPONSE_CODE_CONTENT, kF5000)};
  });
  run_real([&] {
    downloader *dl = new_downloader();
    g_auth_calls = 0;
    downloader_host_cfg cfg{};
    cfg.proxy_uri = "https://files.example/fw.bin";
    cfg.auth_cb = auth_cb;
    fetch(dl, cfg, script_host(peer), "proxy");
    expect_whole(kF5000);
    EXPECT_EQ(g_auth_calls, 1);
    EXPECT_GE(g_auth_fd, 0);

    // A refusing callback fails the connect: the client hears of it.
    cfg.auth_cb = auth_refuse;
    fetch(dl, cfg, script_host(peer), "proxy");
    EXPECT_EQ(g_client.stopped, 1);
    EXPECT_EQ(g_client.errors, std::vector<int>{-EACCES});
  });
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 5u) << "nothing is sent after a refused authentication";
  for (const auto &d : got) {
    EXPECT_EQ(view(d).proxy_uri, "https://files.example/fw.bin");
  }
}

}  // namespace

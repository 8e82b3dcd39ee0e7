// The provisioning exchange end to end: the RTOS sockets over the modem
// offload and the simulated modem core's DTLS, against the provisioning
// test server on loopback (real time: the server is a host thread).
// Authentication and its refusal, batches until "finished", an empty
// list, session suspension that the server does not support, answers with
// a payload, or leaves unanswered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <fstream>
#include <memory>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../lib/at_monitor/log_capture.h"
#include "modem_test.h"
#include "prov_peer.h"
#include "prov_test.h"
#include "rtos/settings.h"
#include "sim_modem/at.h"
#include "sim_modem/sock.h"
#include "vlk_modem_at.h"
#include "vlk_provisioning_coap.h"
#include "vlk_provisioning_codec.h"

using namespace prov_test;
using namespace modem_test;

// Drives vlk_provisioning_coap_req() against a DTLS server and judges it mainly by the requests
// that server recorded. A test, or the helper it calls, builds a peer whose handler answers by
// path, then gives a body to run_real(), which sets up the simulated modem, the settings store and
// the library and calls the body inside the kernel. The body runs exchange() on the peer's port.
// Once the kernel has returned, the recorded requests are checked for order, query, payload and
// session, so the peer has to exist before run_real() and outlive it.
FLASH_RAM_DEFINE(prov_coap_test_flash, FLASH_CONTROLLER_NAME, &prov_test::g_flash_data);

namespace {

std::string read_file_path(const std::string &name) { return std::string(PROV_TEST_CERTS) + "/" + name; }

// A file that cannot be opened yields an empty string, not an error, so a wrong certificate
// directory shows up only in what the caller does with the result.
std::string read_file(const std::string &name) {
  std::ifstream in(read_file_path(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<int> g_events;
// Recording is enough here: the batches of these tests hold configurations and "finished" but no
// AT command, so the modem that run_real() put online never has to be switched.
void on_event(const vlk_provisioning_callback_data *d) { g_events.push_back(d->type); }

// Carries the test body to the kernel entry, whose lambda captures nothing and can reach the body
// only through a global.
std::function<void()> g_real_body;

void run_real(std::function<void()> body) {
  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  sim_modem_at_service_install();
  vlk_provisioning_test_reset();
  g_rec = {};
  g_real_body = std::move(body);
  const int rc = rtos_kernel_run(
      [] {
        EXPECT_EQ(vlk_modem_init(&kParams), 0);
        EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
        settle();
        EXPECT_EQ(sim_modem_cred_write(CONFIG_VLK_PROVISIONING_ROOT_CA_SEC_TAG, SIM_MODEM_CRED_CA_CHAIN,
                                       read_file("test_ca.pem")),
                  0);
        sim_modem_dns_set("localhost", {"127.0.0.1"});
        settings_test_reset();
        // 0xFF is the erased state of flash. The wipe has to come before settings_subsys_init(),
        // or the store would start on pairs written by an earlier test.
        memset(g_flash_mem, 0xFF, sizeof(g_flash_mem));
        EXPECT_EQ(settings_subsys_init(), 0);
        // This id becomes the after= parameter of the next command request; one left by an earlier
        // test would break the expected "after=&".
        memset(vlk_provisioning_latest_corr_id, 0, sizeof(vlk_provisioning_latest_corr_id));
        g_events.clear();
        EXPECT_EQ(vlk_provisioning_coap_init(on_event), 0);
        log_capture::clear();
        g_real_body();
        EXPECT_EQ(sim_modem_sock_open_count(), 0u) << "modem sockets left open";
        epilogue();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
}

std::unique_ptr<peers::prov_peer> make_peer(peers::prov_peer::handler h) {
  auto p = std::make_unique<peers::prov_peer>(read_file_path("test_server.pem"), read_file_path("test_server.key"),
                                              std::move(h));
  return p;
}

std::vector<std::string> paths(const std::vector<peers::prov_request> &reqs) {
  std::vector<std::string> out;
  for (const auto &r : reqs) out.push_back(r.path);
  return out;
}

// Passes on the result of the request: 1 once "finished" was handled, or a negative errno. The
// context starts with socket -1 and must come back that way, on success and on failure alike.
int exchange(uint16_t port) {
  const std::string p = std::to_string(port);
  vlk_provisioning_coap_endpoint_set("localhost", p.c_str());
  vlk_provisioning_coap_context ctx = {-1, nullptr, 0, 0, nullptr, 0};
  const int ret = vlk_provisioning_coap_req(&ctx);
  EXPECT_EQ(ctx.connect_socket, -1);
  // Cleared while p still exists, so the endpoint does not keep pointing at a port string that is
  // gone.
  vlk_provisioning_coap_endpoint_set(nullptr, nullptr);
  return ret;
}

TEST(ProvCoap, UnclaimedDeviceIsRefusedAtAuthentication) {
  // CoAP codes are class * 32 + detail: 129 is 4 * 32 + 1, that is 4.01 Unauthorized, and must
  // come out as -EACCES. In the other handlers 65 is 2.01, 68 is 2.04, 69 is 2.05 and 132 is 4.04.
  auto peer = make_peer([](const peers::prov_request &) { return peers::prov_answer{129, {}}; });
  const uint16_t port = peer->port();
  // Static because the body below captures nothing; assigned separately because a static's
  // initializer runs only once, while the port belongs to this run's peer.
  static uint16_t g_port;
  g_port = port;
  run_real([] {
    EXPECT_EQ(exchange(g_port), -EACCES);
    EXPECT_TRUE(log_capture::contains("Device not authorized"));
  });
  const auto reqs = peer->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "p/auth-jwt");
  // CoAP method 2 is POST; the command fetch in the next test is a GET, method 1.
  EXPECT_EQ(reqs[0].method, 2);
  EXPECT_TRUE(reqs[0].confirmable);
  EXPECT_NE(reqs[0].query.find("mver="), std::string::npos) << reqs[0].query;
  EXPECT_NE(reqs[0].query.find("&cver=3.4.1"), std::string::npos) << reqs[0].query;
  // The token is the modem's JWT: three dot-separated parts.
  const std::string jwt(reqs[0].payload.begin(), reqs[0].payload.end());
  EXPECT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2) << jwt;
}

TEST(ProvCoap, EmptyListEndsWithNoData) {
  auto peer = make_peer([](const peers::prov_request &r) {
    // A 2.05 without payload means no commands: the exchange ends there, with neither a suspension
    // nor a response post.
    return r.path == "p/auth-jwt" ? peers::prov_answer{65, {}} : peers::prov_answer{69, {}};
  });
  static uint16_t g_port;
  g_port = peer->port();
  run_real([] { EXPECT_EQ(exchange(g_port), -ENODATA); });
  const auto reqs = peer->requests();
  ASSERT_EQ(paths(reqs), (std::vector<std::string>{"p/auth-jwt", "p/cmd"}));
  EXPECT_EQ(reqs[1].query, "after=&rxMaxSize=2304&txMaxSize=2304&limit=5");
  EXPECT_EQ(reqs[1].method, 1);
}

TEST(ProvCoap, TwoBatchesUntilFinished) {
  static int g_cmd_gets;
  // The counter outlives the test, so it is set back here in case the test is repeated in one
  // process.
  g_cmd_gets = 0;
  auto peer = make_peer([](const peers::prov_request &r) {
    if (r.path == "p/auth-jwt") return peers::prov_answer{65, {}};
    if (r.path == "p/cmd") {
      g_cmd_gets++;
      // Without "finished" in the first batch the client must post its acknowledgement and fetch
      // again; the "finished" in the second ends the loop.
      if (g_cmd_gets == 1) return peers::prov_answer{69, arr({cfg_cmd("batch-1", {{"t/a", "1"}})})};
      return peers::prov_answer{69, arr({cfg_cmd("batch-2", {{"t/b", "2"}}), fin_cmd("batch-2-end")})};
    }
    if (r.path == ".dtls/suspend") return peers::prov_answer{68, {}};
    if (r.path == "p/rsp") return peers::prov_answer{68, {}};
    return peers::prov_answer{132, {}};
  });
  static uint16_t g_port;
  g_port = peer->port();
  run_real([] {
    EXPECT_EQ(exchange(g_port), 1);
    EXPECT_STREQ(vlk_provisioning_latest_corr_id, "batch-2-end");
  });
  const auto reqs = peer->requests();
  // One batch takes four requests: authenticate, fetch, suspend, post the responses. The second
  // round authenticates again, but over the same session.
  EXPECT_EQ(paths(reqs), (std::vector<std::string>{"p/auth-jwt", "p/cmd", ".dtls/suspend", "p/rsp", "p/auth-jwt",
                                                   "p/cmd", ".dtls/suspend", "p/rsp"}));
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[5].query, "after=batch-1&rxMaxSize=2304&txMaxSize=2304&limit=5");
  EXPECT_FALSE(reqs[2].confirmable);
  // The responses: a configuration ack, then an ack and a finished ack.
  EXPECT_EQ(hex(reqs[3].payload), hex(ind({ind({t("batch-1"), bytes{0x18, 101}})})));
  EXPECT_EQ(hex(reqs[7].payload),
            hex(ind({ind({t("batch-2"), bytes{0x18, 101}}), ind({t("batch-2-end"), bytes{0x18, 102}})})));
  EXPECT_EQ(reqs[7].session, reqs[0].session) << "the socket stayed open";
}

TEST(ProvCoap, SuspensionNotSupportedPostsOnAFreshSession) {
  auto peer = make_peer([](const peers::prov_request &r) {
    if (r.path == "p/auth-jwt") return peers::prov_answer{65, {}};
    if (r.path == "p/cmd") return peers::prov_answer{69, arr({fin_cmd("only")})};
    if (r.path == "p/rsp") return peers::prov_answer{68, {}};
    return peers::prov_answer{132, {}};
  });
  static uint16_t g_port;
  g_port = peer->port();
  run_real([] {
    EXPECT_EQ(exchange(g_port), 1);
    EXPECT_TRUE(log_capture::contains("DTLS session suspension not supported"));
  });
  const auto reqs = peer->requests();
  // There is no second p/cmd: the batch was already fetched, and only its responses are still owed
  // after the new authentication.
  ASSERT_EQ(paths(reqs), (std::vector<std::string>{"p/auth-jwt", "p/cmd", ".dtls/suspend", "p/auth-jwt", "p/rsp"}));
  EXPECT_EQ(reqs[0].session, reqs[2].session);
  EXPECT_NE(reqs[3].session, reqs[2].session) << "re-authenticated on a new connection";
  EXPECT_EQ(reqs[4].session, reqs[3].session);
}

/* Runs one batch, a configuration and "finished", whose suspension the
 * server answers with suspend() (each answer awaited timeout_s seconds);
 * the responses posted last must be those of that batch. The requests. */
std::vector<peers::prov_request> batch_with_suspend_answer(std::function<peers::prov_answer()> suspend, int timeout_s) {
  auto peer = make_peer([suspend](const peers::prov_request &r) {
    if (r.path == "p/auth-jwt") return peers::prov_answer{65, {}};
    if (r.path == "p/cmd") return peers::prov_answer{69, arr({cfg_cmd("c1", {{"t/a", "1"}}), fin_cmd("f1")})};
    if (r.path == ".dtls/suspend") return suspend();
    if (r.path == "p/rsp") return peers::prov_answer{68, {}};
    return peers::prov_answer{132, {}};
  });
  const uint16_t port = peer->port();
  run_real([port, timeout_s] {
    vlk_provisioning_coap_timeout_set(timeout_s);
    EXPECT_EQ(exchange(port), 1);
    // Set back so that a shortened wait does not outlive this exchange.
    vlk_provisioning_coap_timeout_set(0);
    EXPECT_STREQ(vlk_provisioning_latest_corr_id, "f1");
  });
  const auto reqs = peer->requests();
  // ASSERT macros cannot be used in a function that returns a value, hence the check followed by
  // an if before back() is called.
  EXPECT_FALSE(reqs.empty());
  if (!reqs.empty()) {
    EXPECT_EQ(hex(reqs.back().payload),
              hex(ind({ind({t("c1"), bytes{0x18, 101}}), ind({t("f1"), bytes{0x18, 102}})})));
  }
  return reqs;
}

TEST(ProvCoap, SuspendAnswerDoesNotOverwriteTheBatch) {
  // Were the answer's payload written over the received batch, the responses would name "forged";
  // the helper expects c1 with 101 and f1 with 102.
  const auto reqs = batch_with_suspend_answer([] { return peers::prov_answer{69, arr({fin_cmd("forged")})}; }, 0);
  EXPECT_EQ(paths(reqs), (std::vector<std::string>{"p/auth-jwt", "p/cmd", ".dtls/suspend", "p/rsp"}));
}

TEST(ProvCoap, LateSuspendAnswerIsCancelledAndTheResponsesGoOnAFreshSession) {
  // A slow server: it answers the suspension after 4 s, with a payload,
  // while the batch runs (the wait for each answer is 3 s here).
  const auto reqs = batch_with_suspend_answer(
      [] {
        // The sleep must stay longer than the 3 s wait given below: at 4 s the answer comes about
        // a second after the client stopped waiting for it.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        return peers::prov_answer{69, arr({fin_cmd("late")})};
      },
      3);
  ASSERT_EQ(paths(reqs), (std::vector<std::string>{"p/auth-jwt", "p/cmd", ".dtls/suspend", "p/auth-jwt", "p/rsp"}));
  EXPECT_NE(reqs[3].session, reqs[2].session) << "re-authenticated on a new connection";
}

}  // namespace

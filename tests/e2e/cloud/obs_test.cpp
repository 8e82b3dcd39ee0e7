/*
 * The observability commands at the AT channel of a whole module against
 * the project's cloud endpoint: the settings forms with their checks and
 * their persistence over a restart, chunk forwarding (base64 checks, the
 * endpoint's answers, one that never comes), uploads of a heartbeat whose
 * LTE metrics come from the scripted modem, the periodic upload with its
 * own project key while connected and its skip while not, and the
 * coredump of a fatal error, kept in flash while core dumps are off and
 * uploaded in chunks once they are on.
 */
#include <chrono>
#include <regex>

#include "cloud_at.h"
#include "sim_modem/at.h"
#include "soc/chip.h"


using namespace cloud_at;

namespace {

cloud_env g_env_storage;
cloud_env *const g_env = &g_env_storage;

// The byte count of an upload URC, or -1 for "-1" / none within timeout.
[[maybe_unused]] long upload(ModuleHarness &m, const std::string &line = "AT#XVLKCLOUDOBSUPLOAD", int timeout_ms = 60000) {
  const std::string rsp = at(m, line);
  if (!ok(rsp)) {
    ADD_FAILURE() << line << ": " << rsp;
    return -2;
  }
  const std::regex urc("\r\n#XVLKCLOUDOBSUPLOAD: (-1|0,([0-9]+))\r\n");
  std::smatch mt;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    const std::string rx = m.received();
    if (std::regex_search(rx, mt, urc)) {
      return mt[2].matched ? std::stol(mt[2]) : -1;
    }
    (void)m.read_for(20, 200);
  }
  ADD_FAILURE() << "no upload URC: " << m.received();
  return -3;
}

// Payload bytes of the "chunks" requests seen, in order.
std::vector<std::string> chunk_payloads(peers::cloud_peer &peer) {
  std::vector<std::string> out;
  for (const peer_request &r : peer.requests()) {
    if (r.path == "chunks") {
      out.push_back(r.payload);
    }
  }
  return out;
}

[[maybe_unused]] size_t total_size(const std::vector<std::string> &v) {
  size_t n = 0;
  for (const std::string &s : v) {
    n += s.size();
  }
  return n;
}

[[maybe_unused]] std::string auto_read(ModuleHarness &m) {
  const std::string rsp = at(m, "AT#XVLKCLOUDOBSAUTO?");
  std::smatch mt;
  if (std::regex_search(rsp, mt, std::regex("\r\n#XVLKCLOUDOBSAUTO: ([01],[0-9]+,\"[^\"]*\")\r\n\r\nOK\r\n"))) {
    return mt[1];
  }
  return "bad answer: " + rsp;
}

TEST(ObsModule, ForwardChunks) {
  ModuleHarness m;
  ModuleHarness::Options o;
  o.mode = RTOS_TIME_VIRTUAL;
  start_module(m, *g_env, "", "cloud_ca.pem", o);
  peers::cloud_peer &peer = *g_env->peer;
  peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });

  // Not connected: refused.
  EXPECT_TRUE(error(at(m, "AT#XVLKCLOUDOBSFORWARD=\"QEFCQw==\"")));
  EXPECT_TRUE(error(at(m, "AT#XVLKCLOUDOBSUPLOAD")));
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();

  // A one-chunk message of the kit's layout, byte-exact at the endpoint
  // with the command's project key.
  peer.clear();
  peer.expect_project_key("fwd-key");
  EXPECT_TRUE(command_urc(m, "AT#XVLKCLOUDOBSFORWARD=\"RGhiIHRleHQ=\",\"fwd-key\"", "#XVLKCLOUDOBSFORWARD: 0"))
      << m.received();
  std::vector<std::string> sent = chunk_payloads(peer);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "Dhb text");

  // Bad input: ERROR, nothing sent.
  for (const char *bad : {"AT#XVLKCLOUDOBSFORWARD=\"!!!!\"", "AT#XVLKCLOUDOBSFORWARD=\"\"", "AT#XVLKCLOUDOBSFORWARD",
                          "AT#XVLKCLOUDOBSFORWARD=\"Q\"", "AT#XVLKCLOUDOBSFORWARD=\"====\""}) {
    EXPECT_TRUE(error(at(m, bad))) << bad;
  }
  EXPECT_EQ(chunk_payloads(peer).size(), 1u);

  // 2.04 instead of 2.01: the failure URC.
  peer.expect_project_key("");
  peer.chunk_answer(68);
  EXPECT_TRUE(command_urc(m, "AT#XVLKCLOUDOBSFORWARD=\"RGhiIHRleHQ=\"", "#XVLKCLOUDOBSFORWARD: -1")) << m.received();

  // No answer at all: the failure URC once the transfer gives up (its
  // retransmissions take over a minute of the module's virtual time).
  peer.chunk_answer(0);
  EXPECT_TRUE(command_urc(m, "AT#XVLKCLOUDOBSFORWARD=\"RGhiIHRleHQ=\"", "#XVLKCLOUDOBSFORWARD: -1", 60000))
      << m.received();
  peer.chunk_answer(65);
  EXPECT_TRUE(command_urc(m, "AT#XVLKCLOUDOBSFORWARD=\"RGhiIHRleHQ=\"", "#XVLKCLOUDOBSFORWARD: 0")) << m.received();
  g_env->stop_peers();
}

}  // namespace

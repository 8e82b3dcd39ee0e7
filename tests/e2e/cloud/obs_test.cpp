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
#include <cstdio>
#include <sstream>

#include "cloud_at.h"
#include "regex_text.h"
#include "sim_modem/at.h"
#include "soc/chip.h"
#include "soc/regs/uarte.h"


using namespace cloud_at;

namespace {

cloud_env g_env_storage;
cloud_env *const g_env = &g_env_storage;

// The byte count of an upload URC, or -1 for "-1" / none within timeout.
long upload(ModuleHarness &m, const std::string &line = "AT#XVLKCLOUDOBSUPLOAD", int timeout_ms = 60000) {
  const std::string rsp = at(m, line);
  if (!ok(rsp)) {
    ADD_FAILURE() << line << ": " << rsp;
    return -2;
  }
  const std::string urc("\r\n#XVLKCLOUDOBSUPLOAD: (-1|0,([0-9]+))\r\n");
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    const std::string rx = m.received();
    if (const auto mt = regex_text::search(rx, urc)) {
      return (*mt)[1] == "-1" ? -1 : std::stol((*mt)[2]);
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

size_t total_size(const std::vector<std::string> &v) {
  size_t n = 0;
  for (const std::string &s : v) {
    n += s.size();
  }
  return n;
}

std::string auto_read(ModuleHarness &m) {
  const std::string rsp = at(m, "AT#XVLKCLOUDOBSAUTO?");
  if (const auto form = regex_text::capture(rsp, "\r\n#XVLKCLOUDOBSAUTO: ([01],[0-9]+,\"[^\"]*\")\r\n\r\nOK\r\n")) {
    return *form;
  }
  return "bad answer: " + rsp;
}

TEST(ObsModule, ForwardChunks) {
  ModuleHarness m;
  start_module(m, *g_env);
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
  EXPECT_EQ(peer.requests().back().format, 42);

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

  peer.chunk_answer(65);
  EXPECT_TRUE(command_urc(m, "AT#XVLKCLOUDOBSFORWARD=\"RGhiIHRleHQ=\"", "#XVLKCLOUDOBSFORWARD: 0")) << m.received();
  g_env->stop_peers();
}

// An endpoint that never answers a forwarded chunk: the failure URC once
// the confirmable transfer gives up after its retransmissions (about 60
// to 95 s), and the next forward goes through. Real time.
TEST(ObsModule, ForwardWithoutAnswer) {
  ModuleHarness m;
  start_module(m, *g_env);
  peers::cloud_peer &peer = *g_env->peer;
  peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();
  peer.chunk_answer(0);
  EXPECT_TRUE(command_urc(m, "AT#XVLKCLOUDOBSFORWARD=\"RGhiIHRleHQ=\"", "#XVLKCLOUDOBSFORWARD: -1", 150000))
      << m.received();
  EXPECT_EQ(chunk_payloads(peer).size(), 5u) << "the chunk and its four retransmissions";
  peer.chunk_answer(65);
  EXPECT_TRUE(command_urc(m, "AT#XVLKCLOUDOBSFORWARD=\"RGhiIHRleHQ=\"", "#XVLKCLOUDOBSFORWARD: 0")) << m.received();
  g_env->stop_peers();
}

// The forms, the parameter checks and what a restart keeps.
TEST(ObsModule, SettingsFormsAndRestart) {
  ModuleHarness m;
  m.start(ModuleHarness::Options{});
  ASSERT_TRUE(m.expect_line("Ready", 60000)) << m.received();

  EXPECT_EQ(at(m, "AT#XVLKCLOUDOBSAUTO=?"), "\r\n#XVLKCLOUDOBSAUTO: (0,1),(60-86400),<project_key>\r\n\r\nOK\r\n");
  EXPECT_EQ(at(m, "AT#XVLKCLOUDOBSCOREDUMP=?"), "\r\n#XVLKCLOUDOBSCOREDUMP: (0,1)\r\n\r\nOK\r\n");
  EXPECT_EQ(at(m, "AT#XVLKCLOUDOBSUPLOAD=?"), "\r\n#XVLKCLOUDOBSUPLOAD: <project_key>\r\n\r\nOK\r\n");
  EXPECT_EQ(at(m, "AT#XVLKCLOUDOBSFORWARD=?"),
            "\r\n#XVLKCLOUDOBSFORWARD: <base64_chunk>,<project_key>\r\n\r\nOK\r\n");
  for (const char *none : {"AT#XVLKCLOUDOBSUPLOAD?", "AT#XVLKCLOUDOBSFORWARD?", "AT#XVLKCLOUDOBSHEARTBEAT?",
                           "AT#XVLKCLOUDOBSHEARTBEAT=?", "AT#XVLKCLOUDOBSHEARTBEAT=1", "AT#XVLKCLOUDOBSHEARTBEAT=",
                           "AT#XVLKCLOUDOBSCOREDUMP=2", "AT#XVLKCLOUDOBSAUTO=2"}) {
    EXPECT_TRUE(error(at(m, none))) << none;
  }
  EXPECT_EQ(auto_read(m), "0,3600,\"\"");
  EXPECT_EQ(at(m, "AT#XVLKCLOUDOBSCOREDUMP?"), "\r\n#XVLKCLOUDOBSCOREDUMP: 1\r\n\r\nOK\r\n");

  // The interval's range; a refused value changes nothing.
  struct {
    const char *interval;
    bool accepted;
  } intervals[] = {{"59", false}, {"60", true}, {"86400", true}, {"86401", false}, {"-1", false}, {"x", false}};
  for (const auto &c : intervals) {
    const std::string before = auto_read(m);
    const std::string rsp = at(m, std::string("AT#XVLKCLOUDOBSAUTO=0,") + c.interval);
    EXPECT_EQ(ok(rsp), c.accepted) << c.interval << ": " << rsp;
    EXPECT_EQ(auto_read(m), c.accepted ? std::string("0,") + c.interval + ",\"\"" : before) << c.interval;
  }

  // A key of 64 characters is taken whole; one of 65 is refused.
  const std::string key64(64, 'k');
  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSAUTO=0,120,\"" + key64 + "\"")));
  EXPECT_EQ(auto_read(m), "0,120,\"" + key64 + "\"");
  EXPECT_TRUE(error(at(m, "AT#XVLKCLOUDOBSAUTO=1,300,\"" + key64 + "x\"")));
  EXPECT_EQ(auto_read(m), "0,120,\"" + key64 + "\"");
  EXPECT_TRUE(error(at(m, "AT#XVLKCLOUDOBSUPLOAD=\"" + key64 + "x\"")));

  // Only the enable value: interval and key stay; an empty interval keeps
  // it too; an empty key clears the key.
  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSAUTO=1,90,\"proj-a\"")));
  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSAUTO=0")));
  EXPECT_EQ(auto_read(m), "0,90,\"proj-a\"");
  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSAUTO=0,,\"proj-b\"")));
  EXPECT_EQ(auto_read(m), "0,90,\"proj-b\"");
  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSAUTO=0,90,\"\"")));
  EXPECT_EQ(auto_read(m), "0,90,\"\"");

  // Everything persisted comes back after a restart.
  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSAUTO=1,7200,\"proj-c\"")));
  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSCOREDUMP=0")));
  m.clear_received();
  m.reset();
  ASSERT_TRUE(m.expect_line("Ready", 60000)) << m.received();
  EXPECT_EQ(auto_read(m), "1,7200,\"proj-c\"");
  EXPECT_EQ(at(m, "AT#XVLKCLOUDOBSCOREDUMP?"), "\r\n#XVLKCLOUDOBSCOREDUMP: 0\r\n\r\nOK\r\n");
}

// A heartbeat taken on demand carries the LTE metrics the scripted modem
// answers give; the upload's URC counts the bytes the endpoint took.
TEST(ObsModule, HeartbeatUpload) {
  ModuleHarness m;
  start_module(m, *g_env,
               ",\"at\":{\"tac\":\"0B2C\",\"cell_id\":\"00ABCDEF\",\"act\":9},"
               "\"edrx\":{\"act\":5,\"network\":\"1111\",\"ptw\":\"0000\"}");
  peers::cloud_peer &peer = *g_env->peer;
  peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();
  // What the start left (reboot event, logs) goes first.
  ASSERT_GE(upload(m), 0);

  peer.clear();
  peer.expect_project_key("hb-key");
  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSHEARTBEAT")));
  const long sent = upload(m, "AT#XVLKCLOUDOBSUPLOAD=\"hb-key\"");
  const std::vector<std::string> chunks = chunk_payloads(peer);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(sent, static_cast<long>(total_size(chunks)));
  std::string heartbeat;
  for (const auto &msg : peer.chunk_messages()) {
    if (msg.decoded.rfind("heartbeat ", 0) == 0) {
      heartbeat = msg.decoded;
    }
  }
  ASSERT_FALSE(heartbeat.empty()) << "no heartbeat among " << peer.chunk_messages().size() << " messages";
  // Cell id, TAC and mode of "%XMONITOR"; the legacy TAU (6 x 2 s) with
  // the active time off; NB-IoT eDRX value 15 and paging window 0.
  for (const char *metric : {"24=11259375;", "25=2860;", "26=9;", "27=12;", "28=-1;", "29=10485760;", "30=2560;"}) {
    EXPECT_NE(heartbeat.find(metric), std::string::npos) << metric << " in " << heartbeat;
  }

  g_env->stop_peers();
}

// The periodic upload, in real time (the shortest interval is a minute):
// enabled while disconnected, the run after one interval skips the
// upload; connected in between, the run one interval later sends what is
// pending with the stored project key. Disabled, no more runs.
TEST(ObsModule, PeriodicUpload) {
  ModuleHarness m;
  start_module(m, *g_env);
  peers::cloud_peer &peer = *g_env->peer;
  peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
  peer.expect_project_key("auto-key");
  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSHEARTBEAT")));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSAUTO=1,60,\"auto-key\"")));
  auto seconds = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count() /
           1000.0;
  };
  // Until just after the first run: nothing reaches the endpoint.
  while (seconds() < 65) {
    (void)m.read_for(500, 1000);
  }
  EXPECT_TRUE(peer.requests().empty()) << "sent while disconnected";

  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();
  while (chunk_payloads(peer).empty() && seconds() < 150) {
    (void)m.read_for(50, 100);
  }
  const double at_s = seconds();
  ASSERT_FALSE(chunk_payloads(peer).empty()) << "no periodic upload";
  EXPECT_GT(at_s, 110) << "the retry comes one interval after the skipped run";
  EXPECT_LT(at_s, 135);
  // Every chunk accepted (more may still be on their way: each request is
  // checked, not a count against a count).
  for (const peer_request &r : peer.requests()) {
    if (r.path == "chunks") {
      EXPECT_TRUE(r.has_key && r.project_key == "auto-key");
      EXPECT_EQ(r.reply, 65) << "chunk answered " << int{r.reply};
    }
  }

  EXPECT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSAUTO=0")));
  EXPECT_EQ(auto_read(m), "0,60,\"auto-key\"");
  g_env->stop_peers();
}

// A second operation before the first one's URC: refused. The lines wait
// in the channel while a forward holds the work queue (the endpoint keeps
// its answer back), so the first upload is taken and the second comes
// before its work ran. Real time: the endpoint's delay is in host time.
TEST(ObsModule, SecondUploadBeforeTheFirstUrc) {
  ModuleHarness m;
  start_module(m, *g_env);
  peers::cloud_peer &peer = *g_env->peer;
  peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();
  peer.delay_chunk_answers(1500);
  const int before = peer.chunks();
  ASSERT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSFORWARD=\"RGhiIHRleHQ=\"")));
  for (int i = 0; i < 500 && peer.chunks() == before; i++) {
    (void)m.read_for(10, 10);
  }
  ASSERT_GT(peer.chunks(), before) << "the forward did not reach the endpoint";
  m.clear_received();
  m.send("AT#XVLKCLOUDOBSUPLOAD\rAT#XVLKCLOUDOBSUPLOAD\r");
  EXPECT_TRUE(wait_for(m, "\r\n#XVLKCLOUDOBSUPLOAD: 0,", 60000)) << m.received();
  const std::string rx = m.received();
  EXPECT_EQ(rx.find("\r\n#XVLKCLOUDOBSFORWARD: 0\r\n"), 0u) << rx;
  const size_t first_ok = rx.find("\r\nOK\r\n");
  EXPECT_NE(first_ok, std::string::npos) << rx;
  EXPECT_LT(first_ok, rx.find("ERROR\r\n")) << rx;
  EXPECT_LT(rx.find("ERROR\r\n"), rx.find("#XVLKCLOUDOBSUPLOAD: 0,")) << rx;
  EXPECT_EQ(rx.find("ERROR"), rx.rfind("ERROR")) << rx;
  peer.delay_chunk_answers(0);
  g_env->stop_peers();
}

std::vector<std::string> boot_images() {
  std::vector<std::string> out;
  std::stringstream ss(BOOT_IMAGES);
  for (std::string item; std::getline(ss, item, ':');) {
    out.push_back(item);
  }
  return out;
}

constexpr uint32_t kCoredumpAddr = 0xFB000;

// Messages the endpoint decoded as coredumps.
int coredumps(peers::cloud_peer &peer) {
  int n = 0;
  for (const auto &msg : peer.chunk_messages()) {
    n += msg.decoded.rfind("coredump reason=", 0) == 0;
  }
  return n;
}

// A fatal error of the application, reported by the secure world: the
// modem command the test adds makes the application's next transmission
// on the AT UART a bus fault. The coredump is stored before the restart;
// with core dumps off an upload leaves it in flash, with them on it goes
// out in chunks the endpoint reassembles and decodes, and the URC counts
// the bytes. Runs from reset through the boot chain (the secure world).
TEST(ObsModule, CoredumpOfAFatalError) {
  sim_modem_at_register("AT%XTESTFAULT", [](const std::string &) {
    soc_fault_inject_bus(SOC_UARTE0_NS.TASKS_STARTTX().addr);
    return std::string("OK\r\n");
  });
  ModuleHarness m;
  ModuleHarness::Options o = real_time();
  o.boot_images = boot_images();
  o.flash_file = FLASH_V1;
  o.otp_file = OTP_V1;
  std::string scenario;
  start_module(m, *g_env, "", "cloud_ca.pem", o, &scenario);
  peers::cloud_peer &peer = *g_env->peer;
  peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
  EXPECT_EQ(m.read_flash(kCoredumpAddr, 4), std::vector<uint8_t>(4, 0xFF)) << "no coredump before the fault";

  m.clear_received();
  m.send_line("AT%XTESTFAULT");
  ASSERT_TRUE(m.wait_runs(2, 60000)) << m.received();
  ASSERT_TRUE(m.expect_line("Ready", 60000)) << m.received();
  sim_modem_at_register("AT%XTESTFAULT", nullptr);
  const std::vector<uint8_t> stored = m.read_flash(kCoredumpAddr, 64);
  ASSERT_NE(std::vector<uint8_t>(stored.begin(), stored.begin() + 4), std::vector<uint8_t>(4, 0xFF))
      << "no coredump stored";

  ASSERT_TRUE(ok(at(m, "AT+CFUN=1"))) << m.received();
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();

  // Core dumps off: the rest goes, the coredump stays.
  ASSERT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSCOREDUMP=0")));
  peer.clear();
  EXPECT_GE(upload(m), 0);
  EXPECT_EQ(coredumps(peer), 0);
  EXPECT_EQ(m.read_flash(kCoredumpAddr, 64), stored);

  // On again: the coredump goes in chunks, counted in the URC.
  ASSERT_TRUE(ok(at(m, "AT#XVLKCLOUDOBSCOREDUMP=1")));
  peer.clear();
  const long sent = upload(m);
  const std::vector<std::string> chunks = chunk_payloads(peer);
  EXPECT_EQ(sent, static_cast<long>(total_size(chunks)));
  EXPECT_EQ(coredumps(peer), 1);
  EXPECT_GT(chunks.size(), 1u) << "a coredump takes several chunks";
  for (const auto &msg : peer.chunk_messages()) {
    EXPECT_EQ(msg.decoded.rfind("bad", 0), std::string::npos) << msg.decoded;
  }
  EXPECT_NE(m.read_flash(kCoredumpAddr, 64), stored) << "the sent coredump is cleared";
  g_env->stop_peers();
  std::remove(scenario.c_str());
}

}  // namespace

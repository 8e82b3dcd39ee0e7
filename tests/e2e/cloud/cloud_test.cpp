/*
 * The cloud connection commands at the AT channel of a whole module, in
 * real time, against the project's cloud endpoint over DTLS with its JWT
 * check: connect and disconnect URCs, the read and test forms, connect
 * while connected, JSON posts from data mode (byte-exact at the endpoint,
 * a 4.00 answer reported to the host as a failed transfer), a 4.01 that
 * drops the connection so that the read form says so and a connect
 * reconnects, an endpoint that goes away under the connection, a server
 * the device must refuse, no network time, location requests from cells
 * and access points as the endpoint decodes them, with the parameter
 * checks of "#XVLKCLOUDPOS", and GNSS fixes uploaded while tracking.
 */
#include <chrono>
#include <mutex>

#include "cloud_at.h"
#include "cloud_cbor.h"
#include "regex_text.h"

using namespace cloud_at;

namespace {

cloud_env g_env_storage;
cloud_env *const g_env = &g_env_storage;

std::string read_form(ModuleHarness &m) {
  const std::string rsp = at(m, "AT#XVLKCLOUD?");
  if (const auto form =
          regex_text::capture(rsp, "\r\n#XVLKCLOUD: ([01],[01]),16842753,\"[0-9a-f-]{36}\"\r\n\r\nOK\r\n")) {
    return *form;
  }
  return "bad answer: " + rsp;
}

// Posts body in data mode and returns the data-mode result line's value.
std::string post(ModuleHarness &m, const std::string &body) {
  const std::string rsp = at(m, "AT#XVLKCLOUD=2");
  if (!ok(rsp)) {
    return "refused: " + rsp;
  }
  m.clear_received();
  m.send(body + "+++");
  for (int i = 0; i < 150; i++) {
    const std::string rx = m.received();
    if (const auto result = regex_text::capture(rx, "#XDATAMODE: (-?[0-9]+)\r\n")) {
      return *result;
    }
    (void)m.read_for(20, 200);
  }
  return "no result: " + m.received();
}

TEST(CloudModule, ConnectPostAndDisconnect) {
  ModuleHarness m;
  start_module(m, *g_env);
  peers::cloud_peer &peer = *g_env->peer;

  EXPECT_EQ(at(m, "AT#XVLKCLOUD=?"), "\r\n#XVLKCLOUD: (0,1,2),<send_location>\r\n\r\nOK\r\n");
  EXPECT_EQ(read_form(m), "0,0");
  // Not connected: disconnect only reports, a post is refused.
  EXPECT_TRUE(command_urc(m, "AT#XVLKCLOUD=0", "#XVLKCLOUD: 0,0", 5000)) << m.received();
  EXPECT_TRUE(error(at(m, "AT#XVLKCLOUD=2")));
  for (const char *bad : {"AT#XVLKCLOUD=1,2", "AT#XVLKCLOUD=3", "AT#XVLKCLOUD=0,0,0", "AT#XVLKCLOUD=1,0,0"}) {
    EXPECT_TRUE(error(at(m, bad))) << bad;
  }

  peer.clear();
  peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();
  EXPECT_GE(peer.good_jwts(), 1);
  EXPECT_EQ(read_form(m), "1,0");

  // Connect while connected: at once, the new flag, no new authentication.
  const int jwts = count_path(peer.requests(), "auth/jwt");
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1,1", "#XVLKCLOUD: 1,1", 5000)) << m.received();
  EXPECT_EQ(count_path(peer.requests(), "auth/jwt"), jwts);
  EXPECT_EQ(read_form(m), "1,1");

  // The host's JSON arrives byte for byte as one confirmable JSON post.
  const std::string body = "{\"appId\":\"TEMP\",\"messageType\":\"DATA\",\"data\":\"25.5 \xC2\xB0" "C\",\"n\":[1, 2,3]}";
  peer.clear();
  EXPECT_EQ(post(m, body), "0") << m.received();
  auto reqs = peer.requests();
  ASSERT_EQ(count_path(reqs, "msg/d2c"), 1);
  EXPECT_EQ(reqs.back().payload, body);
  EXPECT_EQ(reqs.back().format, 50);
  EXPECT_EQ(reqs.back().type, 0) << "confirmable";

  // A 4.00 answer fails the transfer; the connection stays.
  peer.set_handler([](const peer_request &) { return peer_reply{128, ""}; });
  EXPECT_EQ(post(m, "{\"x\":1}"), "-1") << m.received();
  EXPECT_EQ(read_form(m), "1,1");

  // A 4.01 answer drops the authentication: the read form follows, a
  // post is refused, and a connect authenticates afresh.
  peer.set_handler([](const peer_request &r) { return peer_reply{static_cast<uint8_t>(r.path == "msg/d2c" ? 129 : 68), ""}; });
  EXPECT_EQ(post(m, "{\"x\":2}"), "-1") << m.received();
  EXPECT_EQ(read_form(m), "0,1");
  EXPECT_TRUE(error(at(m, "AT#XVLKCLOUD=2")));
  peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
  const int before = count_path(peer.requests(), "auth/jwt");
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();
  EXPECT_EQ(count_path(peer.requests(), "auth/jwt"), before + 1);
  EXPECT_EQ(read_form(m), "1,0");
  EXPECT_EQ(post(m, "{\"x\":3}"), "0") << m.received();

  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=0", "#XVLKCLOUD: 0,0")) << m.received();
  EXPECT_EQ(read_form(m), "0,0");
  g_env->stop_peers();
}

// The cloud endpoint goes away under a connection: the next post fails
// on the dead socket, the read form says not connected, and once the
// endpoint is back "AT#XVLKCLOUD=1" connects and authenticates afresh.
TEST(CloudModule, DeadSocketDropsTheConnection) {
  ModuleHarness m;
  start_module(m, *g_env);
  g_env->peer->set_handler([](const peer_request &) { return peer_reply{68, ""}; });
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();
  EXPECT_EQ(post(m, "{\"x\":1}"), "0") << m.received();

  g_env->stop_peers();
  EXPECT_EQ(post(m, "{\"x\":2}"), "-1") << m.received();
  EXPECT_EQ(read_form(m), "0,0");
  EXPECT_TRUE(error(at(m, "AT#XVLKCLOUD=2"))) << "no post on a dropped connection";

  ASSERT_TRUE(g_env->start_peers());
  peers::cloud_peer &peer = *g_env->peer;
  peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();
  EXPECT_EQ(peer.good_jwts(), 1);
  EXPECT_EQ(read_form(m), "1,0");
  peer.clear();
  EXPECT_EQ(post(m, "{\"x\":3}"), "0") << m.received();
  ASSERT_EQ(count_path(peer.requests(), "msg/d2c"), 1);
  EXPECT_EQ(peer.requests().back().payload, "{\"x\":3}");
  g_env->stop_peers();
}

// A server certificate the device cannot verify fails every connect with
// its socket closed: more attempts than the modem has sockets, then the
// right CA connects. Without network time no JWT is made or sent.
TEST(CloudModule, RefusedServerAndNoNetworkTime) {
  {
    ModuleHarness m;
    start_module(m, *g_env, "", "other_ca.pem");
    peers::cloud_peer &peer = *g_env->peer;
    peer.clear();
    const int sessions = peer.sessions();
    for (int i = 0; i < 17; i++) {
      ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 0,0")) << i << ": " << m.received();
    }
    EXPECT_EQ(peer.sessions(), sessions);
    EXPECT_EQ(count_path(peer.requests(), "auth/jwt"), 0);
    ASSERT_TRUE(ok(at(m, "AT+CFUN=4")));
    ASSERT_TRUE(ok(at(m, "AT%CMNG=0," + std::to_string(kTag) + ",0,\"" + cert("cloud_ca.pem") + "\"")));
    ASSERT_TRUE(ok(at(m, "AT+CFUN=1")));
    peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
    EXPECT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();
  }
  g_env->stop_peers();
  {
    ModuleHarness m;
    start_module(m, *g_env, ",\"time\":{\"network_time\":false}");
    peers::cloud_peer &peer = *g_env->peer;
    peer.clear();
    EXPECT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 0,0")) << m.received();
    EXPECT_EQ(count_path(peer.requests(), "auth/jwt"), 0);
    EXPECT_EQ(read_form(m), "0,0");
    g_env->stop_peers();
  }
}

// Ground-fix requests as the endpoint decodes them, and their URCs.
TEST(CloudModule, LocationFromCellsAndAccessPoints) {
  ModuleHarness m;
  start_module(m, *g_env);
  peers::cloud_peer &peer = *g_env->peer;
  std::mutex lock;
  std::vector<peers::cbor_item> seen;
  uint8_t answer_code = 69;
  peer.set_handler([&](const peer_request &r) {
    if (r.path != "loc/ground-fix") {
      return peer_reply{68, ""};
    }
    std::lock_guard<std::mutex> g(lock);
    peers::cbor_item req;
    EXPECT_TRUE(peers::cbor_decode(r.payload, &req)) << "undecodable request";
    EXPECT_EQ(r.format, 60);
    EXPECT_EQ(r.accept, 60);
    seen.push_back(req);
    if (answer_code != 69) {
      return peer_reply{answer_code, ""};
    }
    const bool wifi = req.at(20) != nullptr;
    return peer_reply{69, peers::cbor_ground_fix_answer(61.4978, 23.761, wifi ? 20 : 1234, wifi ? "WIFI" : "MCELL")};
  });
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1", "#XVLKCLOUD: 1,0")) << m.received();
  auto last = [&] {
    std::lock_guard<std::mutex> g(lock);
    return seen.empty() ? peers::cbor_item{} : seen.back();
  };

  // Ten cells asked: the serving cell with its neighbours and the cells
  // of both GCI searches, at most five sent.
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUDPOS=10,0", "#XVLKCLOUDPOS: 0,1,61.497800,23.761000,1234")) << m.received();
  peers::cbor_item req = last();
  ASSERT_NE(req.at(19), nullptr);
  EXPECT_EQ(req.at(20), nullptr);
  const auto &lte = req.at(19)->items;
  EXPECT_EQ(lte.size(), 5u);
  ASSERT_FALSE(lte.empty());
  ASSERT_NE(lte[0].at(8), nullptr);
  EXPECT_EQ(lte[0].at(6)->i, 244);
  EXPECT_EQ(lte[0].at(7)->i, 12);
  EXPECT_EQ(lte[0].at(8)->i, 0x0012BEEF);
  EXPECT_EQ(lte[0].at(9)->i, 0x0A1B);
  ASSERT_NE(lte[0].at(11), nullptr);
  EXPECT_EQ(lte[0].at(11)->items.size(), 2u) << "neighbours of the serving cell";
  EXPECT_EQ(lte[1].at(8)->i, 0x0012BEF0);

  // One cell: no neighbours.
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUDPOS=1,0", "#XVLKCLOUDPOS: 0,1,61.497800,23.761000,1234")) << m.received();
  req = last();
  ASSERT_NE(req.at(19), nullptr);
  ASSERT_EQ(req.at(19)->items.size(), 1u);
  EXPECT_EQ(req.at(19)->items[0].at(11), nullptr);

  // Access points, one with an RSSI, one without.
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUDPOS=0,1,\"aa:bb:cc:dd:ee:01\",-50,\"AA:BB:CC:DD:EE:02\"",
                          "#XVLKCLOUDPOS: 0,2,61.497800,23.761000,20"))
      << m.received();
  req = last();
  EXPECT_EQ(req.at(19), nullptr);
  ASSERT_NE(req.at(20), nullptr);
  ASSERT_NE(req.at(20)->at(18), nullptr);
  const auto &aps = req.at(20)->at(18)->items;
  ASSERT_EQ(aps.size(), 2u);
  EXPECT_EQ(aps[0].at(12)->s, std::string("\xAA\xBB\xCC\xDD\xEE\x01"));
  ASSERT_NE(aps[0].at(14), nullptr);
  EXPECT_EQ(aps[0].at(14)->i, -50);
  EXPECT_EQ(aps[1].at(12)->s, std::string("\xAA\xBB\xCC\xDD\xEE\x02"));
  EXPECT_EQ(aps[1].at(14), nullptr) << "no RSSI given";

  // The cloud's error code reaches the host.
  {
    std::lock_guard<std::mutex> g(lock);
    answer_code = 132;
  }
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUDPOS=1,1,\"aa:bb:cc:dd:ee:01\",\"aa:bb:cc:dd:ee:02\"",
                          "#XVLKCLOUDPOS: 132"))
      << m.received();
  req = last();
  EXPECT_NE(req.at(19), nullptr);
  EXPECT_NE(req.at(20), nullptr);

  // Parameters: refused with ERROR and no request, or accepted.
  struct {
    const char *line;
    bool accepted;
  } params[] = {
      {"AT#XVLKCLOUDPOS=16,0", false},
      {"AT#XVLKCLOUDPOS=0,0", false},
      {"AT#XVLKCLOUDPOS=1,2", false},
      {"AT#XVLKCLOUDPOS=1,0,\"aa:bb:cc:dd:ee:ff\"", false},
      {"AT#XVLKCLOUDPOS=0,1", false},
      {"AT#XVLKCLOUDPOS=0,1,\"aa:bb:cc:dd:ee:ff\"", false},
      {"AT#XVLKCLOUDPOS=0,1,\"aa:bb:cc:dd:ee:ff\",-40", false},
      {"AT#XVLKCLOUDPOS=0,1,\"aa:bb:cc:dd:ee:ff\",5,\"aa:bb:cc:dd:ee:fe\"", false},
      {"AT#XVLKCLOUDPOS=0,1,\"aa:bb:cc:dd:ee:ff\",-129,\"aa:bb:cc:dd:ee:fe\"", false},
      {"AT#XVLKCLOUDPOS=0,1,\"aa:bb:cc:dd:ee\",\"aa:bb:cc:dd:ee:fe\"", false},
      {"AT#XVLKCLOUDPOS=0,1,\"aa:bb:cc:dd:ee:f\",\"aa:bb:cc:dd:ee:fe\"", false},
      {"AT#XVLKCLOUDPOS=0,1,\"aa:bb:cc:dd:ee:ff\",\"aa:bb:cc:dd:ee:fe\"", true},
      {"AT#XVLKCLOUDPOS=0,1,\"aa:bb:cc:dd:ee:ff\",0,\"aa:bb:cc:dd:ee:fe\",-128", true},
      {"AT#XVLKCLOUDPOS?", false},
      {"AT#XVLKCLOUDPOS=?", false},
  };
  {
    std::lock_guard<std::mutex> g(lock);
    answer_code = 69;
  }
  for (const auto &c : params) {
    SCOPED_TRACE(c.line);
    const size_t before = [&] {
      std::lock_guard<std::mutex> g(lock);
      return seen.size();
    }();
    if (c.accepted) {
      EXPECT_TRUE(command_urc(m, c.line, "#XVLKCLOUDPOS: 0,2,61.497800,23.761000,20")) << m.received();
    } else {
      EXPECT_TRUE(error(at(m, c.line))) << m.received();
      EXPECT_EQ(read_form(m), "1,0") << "still connected, nothing pending";
    }
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(seen.size(), before + (c.accepted ? 1 : 0));
  }
  g_env->stop_peers();
}

}  // namespace

namespace {

// A position message as the endpoint decodes it: {1: "GNSS", 2: {4: lat,
// 5: lng, 6: acc, 8: hdg, 9: alt}, 3: ts}.
struct uploaded_fix {
  double lat = 0;
  bool has_heading = false;
  double heading = 0;
  bool has_speed = false;
  int64_t ts = 0;
};

bool decode_fix(const peer_request &r, uploaded_fix *out) {
  peers::cbor_item msg;
  if (!peers::cbor_decode(r.payload, &msg) || msg.at(1) == nullptr || msg.at(1)->s != "GNSS" ||
      msg.at(2) == nullptr || msg.at(3) == nullptr || msg.at(2)->at(4) == nullptr) {
    return false;
  }
  const peers::cbor_item &pos = *msg.at(2);
  out->lat = pos.at(4)->f;
  out->has_heading = pos.at(8) != nullptr;
  out->heading = out->has_heading ? pos.at(8)->f : 0;
  out->has_speed = pos.at(7) != nullptr;
  out->ts = msg.at(3)->i;
  return true;
}

// Continuous tracking with cloud sending on: three fixes, the second 3 s
// after the first and the third 8 s after it. Each gives its "#XGNSSPOS";
// the cloud gets the first (moving: with its heading) and the third (at
// rest: no heading), confirmable, while the receiver keeps sending its
// notifications; the second falls within 5 s of the first and stays local.
TEST(CloudModule, GnssFixUploadsWhileTracking) {
  ModuleHarness m;
  start_module(m, *g_env,
               ",\"gnss\":{\"time_to_fix_s\":2,\"track\":["
               "{\"lat\":61.5,\"lon\":23.75,\"alt\":120,\"speed\":2.5,\"heading\":45},"
               "{\"fix\":false},{\"fix\":false},"
               "{\"lat\":61.5003,\"lon\":23.7503,\"alt\":121,\"speed\":2.5,\"heading\":50},"
               "{\"fix\":false},{\"fix\":false},{\"fix\":false},{\"fix\":false},"
               "{\"lat\":61.5007,\"lon\":23.7507,\"alt\":122},"
               "{\"fix\":false}]}");
  peers::cloud_peer &peer = *g_env->peer;
  peer.set_handler([](const peer_request &) { return peer_reply{68, ""}; });
  ASSERT_TRUE(command_urc(m, "AT#XVLKCLOUD=1,1", "#XVLKCLOUD: 1,1")) << m.received();
  peer.clear();
  const std::string rsp = at(m, "AT#XGNSS=1,0,1");
  ASSERT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, "#XGNSSPOS: 61.500700,23.750700,122.000000", 30000)) << m.received();
  auto d2c = [&] {
    std::vector<peer_request> out;
    for (const peer_request &r : peer.requests()) {
      if (r.path == "msg/d2c") {
        out.push_back(r);
      }
    }
    return out;
  };
  // The third fix's upload follows its URC.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (d2c().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    (void)m.read_for(20, 200);
  }
  const std::string seen = m.received();
  ASSERT_TRUE(ok(at(m, "AT#XGNSS=0"))) << m.received();

  std::vector<std::string> lats;
  for (const regex_text::groups &g : regex_text::find_all(seen, "#XGNSSPOS: ([0-9.]+),")) {
    lats.push_back(g[1]);
  }
  EXPECT_EQ(lats, (std::vector<std::string>{"61.500000", "61.500300", "61.500700"})) << seen;

  const auto ups = d2c();
  ASSERT_EQ(ups.size(), 2u) << "the second fix is within 5 s of the first";
  uploaded_fix a, c;
  ASSERT_TRUE(decode_fix(ups[0], &a));
  ASSERT_TRUE(decode_fix(ups[1], &c));
  for (const peer_request &r : ups) {
    EXPECT_EQ(r.type, 0) << "confirmable";
    EXPECT_EQ(r.format, 60);
  }
  EXPECT_DOUBLE_EQ(a.lat, 61.5);
  EXPECT_TRUE(a.has_heading);
  EXPECT_DOUBLE_EQ(a.heading, 45);
  EXPECT_FALSE(a.has_speed);
  EXPECT_DOUBLE_EQ(c.lat, 61.5007);
  EXPECT_FALSE(c.has_heading) << "no heading at rest";
  EXPECT_GT(c.ts - a.ts, 5000);
  EXPECT_EQ(count_path(peer.requests(), "msg/d2c"), 2) << "nothing retransmitted";
  g_env->stop_peers();
}

}  // namespace

/*
 * The cloud connection commands at the AT channel of a whole module, in
 * real time, against the project's cloud endpoint over DTLS with its JWT
 * check: connect and disconnect URCs, the read and test forms, connect
 * while connected, JSON posts from data mode (byte-exact at the endpoint,
 * a 4.00 answer reported to the host as a failed transfer), a 4.01 that
 * drops the connection so that the read form says so and a connect
 * reconnects, a server the device must refuse, and no network time.
 */
#include <regex>

#include "cloud_at.h"

using namespace cloud_at;

namespace {

cloud_env g_env_storage;
cloud_env *const g_env = &g_env_storage;

std::string read_form(ModuleHarness &m) {
  const std::string rsp = at(m, "AT#XVLKCLOUD?");
  std::smatch mt;
  if (std::regex_search(rsp, mt, std::regex("\r\n#XVLKCLOUD: ([01],[01]),16842753,\"[0-9a-f-]{36}\"\r\n\r\nOK\r\n"))) {
    return mt[1];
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
  const std::regex result("#XDATAMODE: (-?[0-9]+)\r\n");
  std::smatch mt;
  for (int i = 0; i < 150; i++) {
    const std::string rx = m.received();
    if (std::regex_search(rx, mt, result)) {
      return mt[1];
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

}  // namespace

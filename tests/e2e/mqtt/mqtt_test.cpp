/*
 * The MQTT commands at the AT channel of a whole simulated module, in real
 * time against a mosquitto broker on loopback: configuration, connect and
 * disconnect, subscriptions, publications inline and in data mode at QoS
 * 0, 1 and 2 that come back through the module's own subscription,
 * publications of mosquitto_pub received as "#XMQTTMSG", user name and
 * password, TLS with a CA provisioned through "AT%CMNG", the broker going
 * away, a broker that stops answering pings, publications whose payload
 * ends early or stalls or is announced longer than the channel takes, a
 * TLS broker that never answers the handshake, and bad parameters that
 * leave the state as it was.
 */
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fake_broker.h"
#include "loopback.h"
#include "mosquitto_broker.h"
#include "sockets_at.h"

using namespace sockets_at;
using mqtt_test::MosquittoBroker;

namespace {

const std::string kDir = std::string(MQTT_TEST_DIR) + "/run";

std::string read_file(const std::string &name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/* mosquitto_pub of one message; true when it reached the broker. */
bool broker_publish(uint16_t port, const std::string &topic, const std::string &msg, int qos = 0) {
  const std::string p = std::to_string(port), q = std::to_string(qos);
  const char *argv[] = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", p.c_str(), "-t", topic.c_str(),
                        "-m", msg.c_str(), "-q", q.c_str(), nullptr};
  return mqtt_test::run_program(argv, 10000) == 0;
}

std::string connect_cmd(uint16_t port, const std::string &user = "", const std::string &pass = "") {
  return "AT#XMQTTCON=1,\"" + user + "\",\"" + pass + "\",\"127.0.0.1\"," + std::to_string(port);
}

/* The framed output of one received publication. */
std::string message(const std::string &topic, const std::string &payload) {
  return "\r\n#XMQTTMSG: " + std::to_string(topic.size()) + "," + std::to_string(payload.size()) + "\r\n" + topic +
         "\r\n" + payload + "\r\n\r\n#XMQTTEVT: 2,0\r\n";
}

bool connect(ModuleHarness &m, uint16_t port) {
  std::string rsp = at(m, connect_cmd(port));
  if (!ok(rsp)) {
    ADD_FAILURE() << rsp;
    return false;
  }
  return wait_for(m, "#XMQTTEVT: 0,0");
}

TEST(Mqtt, ConfigurationAndRefusalsWhileDisconnected) {
  ModuleHarness m;
  start_online(m);
  std::string rsp = at(m, "AT#XMQTTCFG?");
  EXPECT_NE(rsp.find("\r\n#XMQTTCFG: \"cv_default_client_id\",60,1\r\n\r\nOK\r\n"), std::string::npos) << rsp;
  rsp = at(m, "AT#XMQTTCFG=?");
  EXPECT_NE(rsp.find("#XMQTTCFG: <client_id>,<keep_alive>,<clean_session>\r\n"), std::string::npos) << rsp;
  ASSERT_TRUE(ok(at(m, "AT#XMQTTCFG=\"module-one\",30,0")));
  rsp = at(m, "AT#XMQTTCFG?");
  EXPECT_NE(rsp.find("#XMQTTCFG: \"module-one\",30,0\r\n"), std::string::npos) << rsp;

  // Refused settings change nothing.
  const std::string too_long(65, 'c');
  for (const std::string &bad : {std::string("AT#XMQTTCFG=\"other\",30,2"), "AT#XMQTTCFG=\"" + too_long + "\"",
                                 std::string("AT#XMQTTCFG=\"other\",70000"), std::string("AT#XMQTTCFG")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(error(at(m, bad)));
    rsp = at(m, "AT#XMQTTCFG?");
    EXPECT_NE(rsp.find("#XMQTTCFG: \"module-one\",30,0\r\n"), std::string::npos) << rsp;
  }
  // Only the client id: the defaults of the other two.
  ASSERT_TRUE(ok(at(m, "AT#XMQTTCFG=\"module-two\"")));
  rsp = at(m, "AT#XMQTTCFG?");
  EXPECT_NE(rsp.find("#XMQTTCFG: \"module-two\",60,1\r\n"), std::string::npos) << rsp;

  rsp = at(m, "AT#XMQTTCON?");
  EXPECT_NE(rsp.find("\r\n#XMQTTCON: 0\r\n\r\nOK"), std::string::npos) << rsp;
  rsp = at(m, "AT#XMQTTCON=?");
  EXPECT_NE(rsp.find("#XMQTTCON: (0,1,2),<username>,<password>,<url>,<port>,<sec_tag>\r\n"), std::string::npos)
      << rsp;
  for (const char *bad : {"AT#XMQTTCON=0", "AT#XMQTTCON=3", "AT#XMQTTPUB=?", "AT#XMQTTPUB=\"t\",\"m\"",
                          "AT#XMQTTSUB=\"t\",1", "AT#XMQTTUNSUB=\"t\""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(error(at(m, bad))) << m.received();
  }
  EXPECT_NE(at(m, "AT#XMQTTSUB=?").find("#XMQTTSUB: <topic>,(0,1,2)\r\n"), std::string::npos);
  EXPECT_NE(at(m, "AT#XMQTTUNSUB=?").find("#XMQTTUNSUB: <topic>\r\n"), std::string::npos);
  // Nobody listens: the connect fails and leaves the module disconnected.
  EXPECT_TRUE(error(at(m, connect_cmd(peers::free_loopback_port()))));
  EXPECT_NE(at(m, "AT#XMQTTCON?").find("#XMQTTCON: 0\r\n"), std::string::npos);
  m.stop();
}

TEST(Mqtt, PublishSubscribeAndReceive) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.start({kDir + "/plain", "", "", ""}));
  ModuleHarness m;
  start_online(m);
  ASSERT_TRUE(ok(at(m, "AT#XMQTTCFG=\"corvane-e2e\",60,1")));
  ASSERT_TRUE(connect(m, broker.port())) << m.received() << broker.log();
  std::string rsp = at(m, "AT#XMQTTCON?");
  EXPECT_NE(rsp.find("#XMQTTCON: 1,\"corvane-e2e\",\"127.0.0.1\"," + std::to_string(broker.port()) + "\r\n"),
            std::string::npos)
      << rsp;

  // Settings and a second connect are refused while connected.
  EXPECT_TRUE(error(at(m, "AT#XMQTTCFG=\"changed\"")));
  EXPECT_NE(at(m, "AT#XMQTTCFG?").find("#XMQTTCFG: \"corvane-e2e\",60,1"), std::string::npos);
  EXPECT_TRUE(error(at(m, connect_cmd(broker.port()))));

  ASSERT_TRUE(ok(at(m, "AT#XMQTTSUB=\"cv/in\",2")));
  ASSERT_TRUE(wait_for(m, "#XMQTTEVT: 7,0")) << m.received();
  ASSERT_TRUE(ok(at(m, "AT#XMQTTSUB=\"cv/echo/#\",2")));
  ASSERT_TRUE(wait_for(m, "#XMQTTEVT: 7,0")) << m.received();
  for (const char *bad : {"AT#XMQTTSUB=\"t\"", "AT#XMQTTSUB=\"t\",3", "AT#XMQTTSUB=\"t\",1,1", "AT#XMQTTSUB?",
                          "AT#XMQTTUNSUB=\"t\",1", "AT#XMQTTPUB=\"t\",\"m\",3", "AT#XMQTTPUB=\"t\",\"m\",0,2",
                          "AT#XMQTTPUB=\"t\",\"m\",0,0,5", "AT#XMQTTPUB=\"t\",\"\",0,0,4097",
                          "AT#XMQTTPUB=\"t\",\"\",0,0,-1", "AT#XMQTTPUB?"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(error(at(m, bad))) << m.received();
  }

  // Inline publications at each QoS come back through the subscription;
  // the broker's acknowledgements arrive as events.
  const struct {
    int qos;
    std::vector<std::string> events;
  } cases[] = {{0, {}}, {1, {"#XMQTTEVT: 3,0"}}, {2, {"#XMQTTEVT: 4,0", "#XMQTTEVT: 6,0"}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.qos);
    const std::string topic = "cv/echo/q" + std::to_string(c.qos);
    const std::string payload = "inline at qos " + std::to_string(c.qos);
    rsp = at(m, "AT#XMQTTPUB=\"" + topic + "\",\"" + payload + "\"," + std::to_string(c.qos) + ",0");
    ASSERT_TRUE(ok(rsp)) << rsp;
    EXPECT_TRUE(wait_for(m, message(topic, payload))) << m.received();
    for (const auto &e : c.events) {
      EXPECT_TRUE(wait_for(m, e)) << m.received();
    }
  }

  // A publication of mosquitto_pub at QoS 1 and 2, and a 300-byte one,
  // which comes whole with nothing in between.
  for (int qos : {1, 2}) {
    m.clear_received();
    const std::string payload = "from the broker at qos " + std::to_string(qos);
    ASSERT_TRUE(broker_publish(broker.port(), "cv/in", payload, qos));
    EXPECT_TRUE(wait_for(m, message("cv/in", payload))) << m.received();
    if (qos == 2) {
      // The broker's release comes after the message: wait for it, so that
      // it cannot land in the next case's output.
      EXPECT_TRUE(wait_for(m, "#XMQTTEVT: 5,0")) << m.received();
    }
  }
  std::string big;
  for (int i = 0; i < 300; i++) {
    big += static_cast<char>('a' + i % 26);
  }
  m.clear_received();
  ASSERT_TRUE(broker_publish(broker.port(), "cv/in", big, 1));
  ASSERT_TRUE(wait_for(m, message("cv/in", big))) << m.received();
  EXPECT_EQ(m.received().find("#XMQTTEVT"), m.received().find("#XMQTTEVT: 2,0")) << m.received();

  // Data mode ended by the quit string, and of a fixed length.
  rsp = at(m, "AT#XMQTTPUB=\"cv/echo/dm\",\"\",1");
  ASSERT_TRUE(ok(rsp)) << rsp;
  m.clear_received();
  m.send("payload, through data mode");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.send("+++");
  ASSERT_TRUE(wait_for(m, "#XDATAMODE: 0")) << m.received();
  EXPECT_TRUE(wait_for(m, message("cv/echo/dm", "payload, through data mode"))) << m.received();
  EXPECT_TRUE(wait_for(m, "#XMQTTEVT: 3,0")) << m.received();
  rsp = at(m, "AT#XMQTTPUB=\"cv/echo/fixed\",\"\",2,0,12");
  ASSERT_TRUE(ok(rsp)) << rsp;
  m.clear_received();
  m.send("twelve+++ok!");
  ASSERT_TRUE(wait_for(m, "#XDATAMODE: 0")) << m.received();
  EXPECT_TRUE(wait_for(m, message("cv/echo/fixed", "twelve+++ok!"))) << m.received();
  EXPECT_TRUE(wait_for(m, "#XMQTTEVT: 6,0")) << m.received();

  // A pause longer than the data-mode time limit splits the payload: each
  // piece is a publication of its own, under an id of its own.
  rsp = at(m, "AT#XMQTTPUB=\"cv/echo/two\",\"\",2");
  ASSERT_TRUE(ok(rsp)) << rsp;
  m.clear_received();
  m.send("first piece");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m.send("second piece");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.send("+++");
  ASSERT_TRUE(wait_for(m, "#XDATAMODE: 0")) << m.received();
  EXPECT_TRUE(wait_for(m, message("cv/echo/two", "first piece"))) << m.received();
  EXPECT_TRUE(wait_for(m, message("cv/echo/two", "second piece"))) << m.received();

  // Unsubscribed: a publication no longer comes.
  ASSERT_TRUE(ok(at(m, "AT#XMQTTUNSUB=\"cv/echo/#\"")));
  ASSERT_TRUE(wait_for(m, "#XMQTTEVT: 8,0")) << m.received();
  ASSERT_TRUE(ok(at(m, "AT#XMQTTPUB=\"cv/echo/q0\",\"gone\"")));
  EXPECT_FALSE(wait_for(m, "#XMQTTMSG", 1000)) << m.received();

  ASSERT_TRUE(ok(at(m, "AT#XMQTTCON=0")));
  EXPECT_TRUE(wait_for(m, "#XMQTTEVT: 1,0")) << m.received();
  EXPECT_NE(at(m, "AT#XMQTTCON?").find("#XMQTTCON: 0\r\n"), std::string::npos);
  EXPECT_TRUE(error(at(m, "AT#XMQTTCON=0")));
  // Connects again after a disconnect.
  ASSERT_TRUE(connect(m, broker.port())) << m.received();
  ASSERT_TRUE(ok(at(m, "AT#XMQTTCON=0")));
  m.stop();
}

TEST(Mqtt, PasswordTlsAndBrokerGone) {
  const std::string certs = MQTT_TEST_CERTS;
  MosquittoBroker broker;
  ASSERT_TRUE(broker.start({kDir + "/secure", certs, "corvane", "s3cret"}));
  ModuleHarness m;
  start_online(m, [&] {
    std::string ca = read_file(certs + "/test_ca.pem");
    ASSERT_FALSE(ca.empty());
    ASSERT_TRUE(ok(at(m, "AT%CMNG=0,42,0,\"" + ca + "\""))) << m.received();
  });

  // A wrong password is refused by the broker (not authorised); the right
  // one is taken; a user name without password or none at all are refused.
  const struct {
    std::string user, pass;
    std::string event;
  } logins[] = {{"corvane", "wrong", "#XMQTTEVT: 0,5"},
                {"corvane", "", "#XMQTTEVT: 0,5"},
                {"", "", "#XMQTTEVT: 0,5"},
                {"corvane", "s3cret", "#XMQTTEVT: 0,0"}};
  for (const auto &l : logins) {
    SCOPED_TRACE(l.user + "/" + l.pass);
    std::string rsp = at(m, connect_cmd(broker.auth_port(), l.user, l.pass));
    ASSERT_TRUE(ok(rsp)) << rsp;
    EXPECT_TRUE(wait_for(m, l.event)) << m.received();
  }
  EXPECT_NE(at(m, "AT#XMQTTCON?").find("#XMQTTCON: 1,"), std::string::npos);
  ASSERT_TRUE(ok(at(m, "AT#XMQTTCON=0")));
  ASSERT_TRUE(wait_for(m, "#XMQTTEVT: 1,0")) << m.received();

  // TLS, verified against the provisioned CA under the broker's name.
  const std::string tls_port = std::to_string(broker.tls_port());
  std::string rsp = at(m, "AT#XMQTTCON=1,\"\",\"\",\"localhost\"," + tls_port + ",42", 30000);
  ASSERT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, "#XMQTTEVT: 0,0", 20000)) << m.received() << broker.log();
  rsp = at(m, "AT#XMQTTCON?");
  EXPECT_NE(rsp.find("#XMQTTCON: 1,\"cv_default_client_id\",\"localhost\"," + tls_port + ",42\r\n"),
            std::string::npos)
      << rsp;
  ASSERT_TRUE(ok(at(m, "AT#XMQTTSUB=\"cv/tls\",1")));
  ASSERT_TRUE(wait_for(m, "#XMQTTEVT: 7,0")) << m.received();
  ASSERT_TRUE(ok(at(m, "AT#XMQTTPUB=\"cv/tls\",\"over tls\",1")));
  EXPECT_TRUE(wait_for(m, message("cv/tls", "over tls"))) << m.received();

  // The broker goes away: the connection ends with event 1 and the abort.
  m.clear_received();
  broker.stop();
  EXPECT_TRUE(wait_for(m, "#XMQTTEVT: 1,-113", 15000)) << m.received();
  EXPECT_NE(at(m, "AT#XMQTTCON?").find("#XMQTTCON: 0\r\n"), std::string::npos);
  m.stop();
}

// A broker that never answers a ping: the keep-alive run after the second
// unanswered ping ends the connection. The stand-in's thread lives only
// within this test, after the module started (nothing forks meanwhile).
TEST(Mqtt, UnansweredPingsEndTheConnection) {
  ModuleHarness m;
  start_online(m);
  mqtt_test::FakeBroker silent(0);
  ASSERT_TRUE(ok(at(m, "AT#XMQTTCFG=\"pinger\",1")));
  ASSERT_TRUE(connect(m, silent.port())) << m.received();
  m.clear_received();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for(m, "#XMQTTEVT: 1,-113", 10000)) << m.received();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(silent.pings(), 2);
  EXPECT_EQ(m.received().find("#XMQTTEVT: 9"), std::string::npos) << m.received();
  EXPECT_NE(at(m, "AT#XMQTTCON?").find("#XMQTTCON: 0\r\n"), std::string::npos);
  m.stop();
}

/* A QoS 0 PUBLISH packet's header for topic whose payload is announced as
 * payload_len bytes; the payload follows separately. */
std::string publish_head(const std::string &topic, size_t payload_len) {
  size_t rem = 2 + topic.size() + payload_len;
  std::string h(1, '\x30');
  do {
    uint8_t b = rem % 128;
    rem /= 128;
    h.push_back(static_cast<char>(rem ? (b | 0x80) : b));
  } while (rem);
  h.push_back(static_cast<char>(topic.size() >> 8));
  h.push_back(static_cast<char>(topic.size() & 0xFF));
  return h + topic;
}

/* A publication that ended early: the announced length is kept (the bytes
 * that came, then zero bytes), closed by event 2 with the error. */
std::string short_message(const std::string &topic, const std::string &came, size_t announced, int result) {
  return "\r\n#XMQTTMSG: " + std::to_string(topic.size()) + "," + std::to_string(announced) + "\r\n" + topic +
         "\r\n" + came + std::string(announced - came.size(), '\0') + "\r\n\r\n#XMQTTEVT: 2," +
         std::to_string(result) + "\r\n";
}

// A publication announced with 300 bytes of which 100 come keeps its
// announced length on the channel and ends with a negative event 2 when the
// broker hangs up, when the rest stalls (bounded wait, even without
// keep-alive; the connection goes on and skips the late rest) and when the
// unanswered pings abort the connection meanwhile.
TEST(Mqtt, PublicationEndingEarly) {
  ModuleHarness m;
  start_online(m);
  mqtt_test::FakeBroker broker(0);
  const std::string came(100, 'p');
  const struct {
    std::string what, topic;
    int keep_alive;
    bool hang_up;
    int result;
  } cases[] = {
      {"broker hangs up", "cv/cut", 60, true, -104},
      {"payload stalls", "cv/stall", 0, false, -116},
      {"pings unanswered meanwhile", "cv/ping", 1, false, -126},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ok(at(m, "AT#XMQTTCFG=\"early\"," + std::to_string(c.keep_alive)))) << m.received();
    ASSERT_TRUE(connect(m, broker.port())) << m.received();
    m.clear_received();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(broker.send(publish_head(c.topic, 300) + came));
    if (c.hang_up) {
      broker.hang_up();
    }
    const std::string expect = short_message(c.topic, came, 300, c.result);
    EXPECT_TRUE(wait_for(m, expect, 20000)) << m.received();
    const auto waited = std::chrono::steady_clock::now() - t0;
    if (c.result == -116) {
      EXPECT_GE(waited, std::chrono::milliseconds(9500));
      // The channel is free again and the connection lives on: the late
      // rest of the payload is skipped, the next publication comes whole.
      ASSERT_TRUE(ok(at(m, "AT"))) << m.received();
      ASSERT_TRUE(broker.send(std::string(200, 'r') + publish_head("cv/next", 5) + "after"));
      EXPECT_TRUE(wait_for(m, message("cv/next", "after"))) << m.received();
      EXPECT_EQ(m.received().find("#XMQTTMSG"), m.received().rfind("#XMQTTMSG")) << m.received();
      ASSERT_TRUE(ok(at(m, "AT#XMQTTCON=0")));
      ASSERT_TRUE(wait_for(m, "#XMQTTEVT: 1,0")) << m.received();
    } else {
      // The connection's end follows the publication's.
      ASSERT_TRUE(wait_for(m, "#XMQTTEVT: 1,-113")) << m.received();
      EXPECT_LT(m.received().find(expect), m.received().find("#XMQTTEVT: 1,-113")) << m.received();
    }
    EXPECT_NE(at(m, "AT#XMQTTCON?").find("#XMQTTCON: 0\r\n"), std::string::npos);
  }
  m.stop();
}

// A publication announced with more than the channel takes (64 KiB) is
// refused before any of it goes out, so a broker that cuts it short holds
// the channel for nothing: "AT" answers at once. One of the most is still
// written whole, filled up to its length when cut short.
TEST(Mqtt, PublicationLengthIsBounded) {
  ModuleHarness m;
  start_online(m);
  mqtt_test::FakeBroker broker(0);
  const std::string came(5000, 'p');
  const struct {
    std::string what, topic;
    size_t announced;
    std::string expect;
  } cases[] = {
      {"at the most", "cv/most", 65536, short_message("cv/most", came, 65536, -104)},
      {"above the most", "cv/huge", 200000000, "\r\n#XMQTTEVT: 2,-122\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(connect(m, broker.port())) << m.received();
    m.clear_received();
    ASSERT_TRUE(broker.send(publish_head(c.topic, c.announced) + came));
    broker.hang_up();
    EXPECT_TRUE(wait_for(m, c.expect, 10000)) << m.received().substr(0, 200);
    ASSERT_TRUE(wait_for(m, "#XMQTTEVT: 1,-113", 10000)) << m.received().substr(0, 200);
    EXPECT_EQ(m.received().find("#XMQTTMSG") != std::string::npos, c.announced <= 65536);
    EXPECT_TRUE(ok(at(m, "AT", 2000))) << m.received().substr(0, 200);
  }
  m.stop();
}

// A TLS broker that takes the connection and never answers the handshake:
// the connect ends with "ERROR" at its send time-out of 30 s, then the
// channel answers again.
TEST(MqttWaits, SilentTlsBrokerEndsAtTheSendTimeOut) {
  const std::string certs = MQTT_TEST_CERTS;
  ModuleHarness m;
  start_online(m, [&] {
    std::string ca = read_file(certs + "/test_ca.pem");
    ASSERT_FALSE(ca.empty());
    ASSERT_TRUE(ok(at(m, "AT%CMNG=0,42,0,\"" + ca + "\""))) << m.received();
  });
  // The kernel completes the connections; nothing reads or answers.
  uint16_t port = 0;
  const int silent = peers::loopback_listener(&port);
  ASSERT_GE(silent, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string rsp = at(m, "AT#XMQTTCON=1,\"\",\"\",\"localhost\"," + std::to_string(port) + ",42", 40000);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(rsp, "\r\nERROR\r\n");
  EXPECT_GE(waited, std::chrono::milliseconds(29000));
  EXPECT_LT(waited, std::chrono::milliseconds(32000));
  EXPECT_EQ(at(m, "AT", 2000), "\r\nOK\r\n");
  EXPECT_EQ(at(m, "AT#XMQTTCON?"), "\r\n#XMQTTCON: 0\r\n\r\nOK\r\n");
  ::close(silent);
  m.stop();
}

}  // namespace

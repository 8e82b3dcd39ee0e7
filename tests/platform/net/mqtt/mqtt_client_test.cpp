// The MQTT client as its users drive it: over the RTOS socket calls, the
// modem socket offload and the simulated modem core, against a mosquitto
// broker on loopback (real time) for the QoS 1 and 2 exchanges both ways,
// payloads streamed through small buffers, keep-alive pings and a broker
// that closes the connection; and against a stand-in that refuses the
// connection or never answers a ping.
#include <cstring>
#include <string>
#include <vector>

#include "fake_broker.h"
#include "modem_test.h"
#include "mosquitto_broker.h"
#include "net/mqtt.h"
#include "net/socket.h"
#include "rtos/errno.h"
#include "sim_modem/sock.h"
#include "zt4x_sockets.h"

namespace {

using namespace modem_test;

mqtt_test::MosquittoBroker *g_broker;

// The broker starts before any test, while the process has no thread yet.
class BrokerEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_broker = new mqtt_test::MosquittoBroker;
    ASSERT_TRUE(g_broker->start({std::string(MQTT_TEST_DIR) + "/run", "", "", ""}));
  }
  void TearDown() override {
    delete g_broker;
    g_broker = nullptr;
  }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new BrokerEnv);

void run_real(std::function<void()> body) {
  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  g_rec = {};
  g_body = std::move(body);
  int rc = rtos_kernel_run(
      [] {
        EXPECT_NE(zt4x_socket_iface_get(), nullptr);
        EXPECT_EQ(vlk_modem_init(&kParams), 0);
        g_body();
        EXPECT_EQ(sim_modem_sock_open_count(), 0u) << "modem sockets left open";
        epilogue();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
}

struct received {
  std::string topic;
  std::string payload;
  uint8_t qos;
};

// A client with small buffers and a record of its events; publications are
// answered as the protocol asks and their payload read in 7-byte pieces.
struct test_client {
  mqtt_client c;
  uint8_t rx[256];
  uint8_t tx[256];
  net_sockaddr_in broker{};
  std::string id;
  std::vector<mqtt_evt> events;
  std::vector<received> messages;
  bool publication = false;

  test_client(const std::string &client_id, uint16_t port, uint16_t keepalive = 60) : id(client_id) {
    mqtt_client_init(&c);
    broker.sin_family = NET_AF_INET;
    broker.sin_port = net_htons(port);
    broker.sin_addr.s4_addr[0] = 127;
    broker.sin_addr.s4_addr[3] = 1;
    c.broker = reinterpret_cast<net_sockaddr *>(&broker);
    c.evt_cb = on_evt;
    c.user_data = this;
    c.client_id = {reinterpret_cast<const uint8_t *>(id.data()), static_cast<uint32_t>(id.size())};
    c.keepalive = keepalive;
    c.rx_buf = rx;
    c.rx_buf_size = sizeof(rx);
    c.tx_buf = tx;
    c.tx_buf_size = sizeof(tx);
  }

  static void on_evt(mqtt_client *client, const mqtt_evt *evt) {
    auto *self = static_cast<test_client *>(client->user_data);
    self->events.push_back(*evt);
    switch (evt->type) {
      case MQTT_EVT_PUBLISH: {
        const auto &p = evt->param.publish;
        self->messages.push_back(
            {std::string(reinterpret_cast<const char *>(p.topic.utf8), p.topic.size), "", p.qos});
        self->publication = true;
        if (p.qos == 1) {
          EXPECT_EQ(mqtt_send_puback(client, p.message_id), 0);
        } else if (p.qos == 2) {
          EXPECT_EQ(mqtt_send_pubrec(client, p.message_id), 0);
        }
        break;
      }
      case MQTT_EVT_PUBREC:
        EXPECT_EQ(mqtt_send_pubrel(client, evt->param.message_id), 0);
        break;
      case MQTT_EVT_PUBREL:
        EXPECT_EQ(mqtt_send_pubcomp(client, evt->param.message_id), 0);
        break;
      default:
        break;
    }
  }

  size_t count(mqtt_evt_type t) const {
    size_t n = 0;
    for (const auto &e : events) {
      n += e.type == t;
    }
    return n;
  }

  // Polls and feeds the client until pred holds or timeout_ms passed; the
  // last input error (0 while none).
  template <typename P>
  int pump(P pred, int timeout_ms = 5000) {
    const int64_t end = k_uptime_get() + timeout_ms;
    while (!pred() && k_uptime_get() < end) {
      if (c.transport.sock < 0) {
        return -ENOTCONN;
      }
      zsock_pollfd p{c.transport.sock, ZSOCK_POLLIN, 0};
      if (zsock_poll(&p, 1, 100) <= 0) {
        continue;
      }
      int err = publication ? 0 : mqtt_input(&c);
      if (err) {
        return err;
      }
      while (publication) {
        char piece[7];
        int n = mqtt_read_publish_payload(&c, piece, sizeof(piece));
        if (n == -EAGAIN) {
          break;
        }
        if (n <= 0) {
          EXPECT_EQ(n, 0);
          publication = false;
          break;
        }
        messages.back().payload.append(piece, static_cast<size_t>(n));
      }
    }
    return 0;
  }

  int connect() {
    int err = mqtt_connect(&c);
    if (err) {
      return err;
    }
    return pump([this] { return count(MQTT_EVT_CONNACK) > 0; });
  }
};

std::string pattern(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  }
  return s;
}

mqtt_publish_param publication(const std::string &topic, const std::string &payload, uint8_t qos, uint16_t id) {
  mqtt_publish_param p{};
  p.topic = {reinterpret_cast<const uint8_t *>(topic.data()), static_cast<uint32_t>(topic.size())};
  p.qos = qos;
  p.payload = {reinterpret_cast<const uint8_t *>(payload.data()), static_cast<uint32_t>(payload.size())};
  p.message_id = id;
  return p;
}

// Publications at QoS 0, 1 and 2 come back through the client's own
// subscription with every acknowledgement of both directions; a payload
// four times the receive buffer arrives whole through 7-byte reads.
TEST(MqttClient, QosExchangesBothWays) {
  run_real([] {
    test_client tc("client-qos", g_broker->port());
    ASSERT_EQ(tc.connect(), 0);
    ASSERT_EQ(tc.count(MQTT_EVT_CONNACK), 1u);
    EXPECT_EQ(tc.events[0].result, 0);

    const std::string filter = "qos/#";
    const mqtt_topic t{{reinterpret_cast<const uint8_t *>(filter.data()), static_cast<uint32_t>(filter.size())}, 2};
    const mqtt_subscription_list list{&t, 1, 7};
    ASSERT_EQ(mqtt_subscribe(&tc.c, &list), 0);
    ASSERT_EQ(tc.pump([&] { return tc.count(MQTT_EVT_SUBACK) > 0; }), 0);
    EXPECT_EQ(tc.events.back().param.suback.message_id, 7);
    EXPECT_EQ(tc.events.back().param.suback.return_code, 2);

    const std::string big = pattern(1000);
    const struct {
      uint8_t qos;
      std::string payload;
    } cases[] = {{0, "at most once"}, {1, "at least once"}, {2, "exactly once"}, {2, big}, {1, ""}};
    uint16_t id = 100;
    for (const auto &cs : cases) {
      SCOPED_TRACE(cs.payload.size());
      const size_t before = tc.messages.size();
      const size_t comps = tc.count(MQTT_EVT_PUBCOMP), acks = tc.count(MQTT_EVT_PUBACK);
      const std::string topic = "qos/" + std::to_string(cs.qos);
      auto p = publication(topic, cs.payload, cs.qos, ++id);
      ASSERT_EQ(mqtt_publish(&tc.c, &p), 0);
      ASSERT_EQ(tc.pump([&] {
        bool acked = cs.qos == 0 || (cs.qos == 1 ? tc.count(MQTT_EVT_PUBACK) > acks
                                                 : tc.count(MQTT_EVT_PUBCOMP) > comps);
        return acked && tc.messages.size() > before && !tc.publication;
      }), 0);
      ASSERT_EQ(tc.messages.size(), before + 1);
      EXPECT_EQ(tc.messages.back().topic, topic);
      EXPECT_EQ(tc.messages.back().qos, cs.qos);
      EXPECT_TRUE(tc.messages.back().payload == cs.payload) << tc.messages.back().payload.size();
    }
    // The broker's own QoS 2 delivery ends with its PUBREL.
    EXPECT_GE(tc.count(MQTT_EVT_PUBREL), 2u);

    ASSERT_EQ(mqtt_unsubscribe(&tc.c, &list), 0);
    ASSERT_EQ(tc.pump([&] { return tc.count(MQTT_EVT_UNSUBACK) > 0; }), 0);
    EXPECT_EQ(tc.events.back().param.message_id, 7);

    ASSERT_EQ(mqtt_disconnect(&tc.c), 0);
    EXPECT_EQ(tc.events.back().type, MQTT_EVT_DISCONNECT);
    EXPECT_EQ(tc.events.back().result, 0);
    EXPECT_EQ(tc.c.transport.sock, -1);
    EXPECT_EQ(mqtt_disconnect(&tc.c), -ENOTCONN);
    EXPECT_EQ(mqtt_input(&tc.c), -ENOTCONN);
  });
}

// Keep-alive: nothing is due before the time, a ping goes out when it is,
// and the broker's answer clears the count; a stand-in that never answers
// leaves the pings counted.
TEST(MqttClient, KeepAlivePings) {
  mqtt_test::FakeBroker silent(0);
  run_real([&] {
    test_client tc("client-ping", g_broker->port(), 1);
    ASSERT_EQ(tc.connect(), 0);
    EXPECT_EQ(mqtt_live(&tc.c), -EAGAIN);
    EXPECT_GT(mqtt_keepalive_time_left(&tc.c), 500u);
    EXPECT_LE(mqtt_keepalive_time_left(&tc.c), 1000u);
    for (int i = 0; i < 2; i++) {
      k_msleep(static_cast<int32_t>(mqtt_keepalive_time_left(&tc.c)) + 1);
      ASSERT_EQ(mqtt_live(&tc.c), 0);
      EXPECT_EQ(tc.c.unacked_ping, 1);
      ASSERT_EQ(tc.pump([&] { return tc.c.unacked_ping == 0; }), 0);
    }
    EXPECT_EQ(tc.count(MQTT_EVT_PINGRESP), 2u);
    ASSERT_EQ(mqtt_disconnect(&tc.c), 0);

    test_client quiet("client-quiet", silent.port(), 1);
    ASSERT_EQ(quiet.connect(), 0);
    for (int i = 1; i <= 2; i++) {
      k_msleep(static_cast<int32_t>(mqtt_keepalive_time_left(&quiet.c)) + 1);
      ASSERT_EQ(mqtt_live(&quiet.c), 0);
      (void)quiet.pump([] { return false; }, 200);
      EXPECT_EQ(quiet.c.unacked_ping, i);
    }
    EXPECT_EQ(quiet.count(MQTT_EVT_PINGRESP), 0u);
    EXPECT_EQ(mqtt_abort(&quiet.c), 0);
    EXPECT_EQ(quiet.events.back().type, MQTT_EVT_DISCONNECT);
    EXPECT_EQ(quiet.events.back().result, -ECONNABORTED);
    EXPECT_EQ(mqtt_abort(&quiet.c), 0) << "a second abort finds nothing to close";
    EXPECT_EQ(quiet.count(MQTT_EVT_DISCONNECT), 1u);
  });
  EXPECT_EQ(silent.pings(), 2);
}

// A second connection with the same client id makes the broker close the
// first: its input reports the close, and an abort ends it.
TEST(MqttClient, BrokerClosesTheConnection) {
  run_real([] {
    test_client first("same-id", g_broker->port());
    test_client second("same-id", g_broker->port());
    ASSERT_EQ(first.connect(), 0);
    ASSERT_EQ(second.connect(), 0);
    zsock_pollfd p{first.c.transport.sock, ZSOCK_POLLIN, 0};
    ASSERT_EQ(zsock_poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & ZSOCK_POLLHUP) << p.revents;
    EXPECT_EQ(mqtt_input(&first.c), -ECONNRESET);
    EXPECT_EQ(mqtt_abort(&first.c), 0);
    EXPECT_EQ(first.events.back().result, -ECONNABORTED);
    EXPECT_EQ(mqtt_disconnect(&second.c), 0);
  });
}

// A refused connection is reported with the broker's code and closes the
// socket; the client connects again afterwards. Requests the protocol does
// not allow are refused before anything is sent.
TEST(MqttClient, RefusedConnectionAndBadRequests) {
  mqtt_test::FakeBroker refusing(MQTT_NOT_AUTHORIZED);
  run_real([&] {
    test_client tc("client-refused", refusing.port());
    ASSERT_EQ(tc.connect(), 0);
    ASSERT_EQ(tc.count(MQTT_EVT_CONNACK), 1u);
    EXPECT_EQ(tc.events[0].result, MQTT_NOT_AUTHORIZED);
    EXPECT_EQ(tc.c.transport.sock, -1);
    EXPECT_EQ(mqtt_live(&tc.c), -ENOTCONN);

    test_client ok("client-bad", g_broker->port());
    auto p = publication("t", "x", 0, 0);
    EXPECT_EQ(mqtt_publish(&ok.c, &p), -ENOTCONN);
    const std::string long_id(300, 'i');
    ok.c.client_id = {reinterpret_cast<const uint8_t *>(long_id.data()), static_cast<uint32_t>(long_id.size())};
    EXPECT_EQ(mqtt_connect(&ok.c), -EMSGSIZE);
    const mqtt_utf8 pass{reinterpret_cast<const uint8_t *>("pw"), 2};
    ok.c.client_id = {reinterpret_cast<const uint8_t *>(ok.id.data()), static_cast<uint32_t>(ok.id.size())};
    ok.c.password = &pass;
    EXPECT_EQ(mqtt_connect(&ok.c), -EINVAL) << "a password needs a user name";
    ok.c.password = nullptr;
    ASSERT_EQ(ok.connect(), 0);
    const struct {
      uint8_t qos;
      uint16_t id;
      const char *topic;
    } bad[] = {{3, 1, "t"}, {1, 0, "t"}, {2, 0, "t"}, {0, 0, ""}};
    for (const auto &b : bad) {
      auto bp = publication(b.topic, "x", b.qos, b.id);
      EXPECT_EQ(mqtt_publish(&ok.c, &bp), -EINVAL);
    }
    const mqtt_topic t{{reinterpret_cast<const uint8_t *>("t"), 1}, 3};
    const mqtt_subscription_list list{&t, 1, 1};
    EXPECT_EQ(mqtt_subscribe(&ok.c, &list), -EINVAL);
    const mqtt_subscription_list none{&t, 0, 1};
    EXPECT_EQ(mqtt_unsubscribe(&ok.c, &none), -EINVAL);
    // The connection is still good after the refusals.
    EXPECT_EQ(mqtt_ping(&ok.c), 0);
    ASSERT_EQ(ok.pump([&] { return ok.count(MQTT_EVT_PINGRESP) > 0; }), 0);
    EXPECT_EQ(mqtt_disconnect(&ok.c), 0);
  });
  EXPECT_TRUE(refusing.got_connect());
}

}  // namespace

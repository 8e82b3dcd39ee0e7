// libFuzzer target for the MQTT client's packet decoding, fed as a
// broker's byte stream: the input is cut into the pieces the socket hands
// out (a length byte, then the bytes; see fuzz_socket.h). The client
// connects, subscribes and publishes with QoS 1 and 2, then reads whatever
// the broker sends, the payloads of publications included, acknowledging as
// the MQTT commands do, until the broker's stream ends or the client stops.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_socket.h"
#include "net/mqtt.h"
#include "rtos/errno.h"

namespace {

uint8_t g_rx[256];
uint8_t g_tx[256];
int g_events;

void on_event(mqtt_client *c, const mqtt_evt *evt)
{
	g_events++;
	switch (evt->type) {
	case MQTT_EVT_PUBLISH: {
		const mqtt_evt_publish &p = evt->param.publish;
		// The topic lies in the receive buffer.
		if (p.topic.size != 0) {
			CHECK(p.topic.utf8 >= g_rx && p.topic.utf8 + p.topic.size <= g_rx + sizeof(g_rx));
		}
		CHECK(p.qos <= MQTT_QOS_2_EXACTLY_ONCE);
		uint8_t buf[64];
		for (int i = 0; i < 64; i++) {
			const int n = mqtt_read_publish_payload(c, buf, sizeof(buf));
			CHECK(n <= static_cast<int>(sizeof(buf)));
			if (n <= 0) {
				break;
			}
		}
		if (p.qos == MQTT_QOS_1_AT_LEAST_ONCE) {
			(void)mqtt_send_puback(c, p.message_id);
		} else if (p.qos == MQTT_QOS_2_EXACTLY_ONCE) {
			(void)mqtt_send_pubrec(c, p.message_id);
		}
		break;
	}
	case MQTT_EVT_PUBREC:
		(void)mqtt_send_pubrel(c, evt->param.message_id);
		break;
	case MQTT_EVT_PUBREL:
		(void)mqtt_send_pubcomp(c, evt->param.message_id);
		break;
	default:
		break;
	}
}

void setup() { fuzz_socket_init(); }

void step(const uint8_t *data, size_t size)
{
	fuzz_socket_script(fuzz_socket_pieces(data, size));
	static net_sockaddr_in broker;
	broker.sin_family = NET_AF_INET;
	broker.sin_port = net_htons(1883);
	broker.sin_addr.s_addr = net_htonl(0x7F000001);

	mqtt_client c;
	mqtt_client_init(&c);
	c.broker = reinterpret_cast<const net_sockaddr *>(&broker);
	c.evt_cb = on_event;
	static const uint8_t kId[] = "fuzz";
	c.client_id = {kId, 4};
	c.rx_buf = g_rx;
	c.rx_buf_size = sizeof(g_rx);
	c.tx_buf = g_tx;
	c.tx_buf_size = sizeof(g_tx);
	if (mqtt_connect(&c) != 0) {
		return;
	}
	static const uint8_t kTopic[] = "t/#";
	const mqtt_topic topic{{kTopic, 3}, MQTT_QOS_2_EXACTLY_ONCE};
	const mqtt_subscription_list subs{&topic, 1, 7};
	(void)mqtt_subscribe(&c, &subs);
	static const uint8_t kPayload[] = "x";
	for (uint8_t qos = 1; qos <= 2; qos++) {
		mqtt_publish_param pub{};
		pub.topic = {kTopic, 1};
		pub.qos = qos;
		pub.payload = {kPayload, 1};
		pub.message_id = qos;
		(void)mqtt_publish(&c, &pub);
	}
	for (int i = 0; i < 256 && c.transport.sock >= 0; i++) {
		if (mqtt_input(&c) != 0) {
			break;
		}
		(void)mqtt_live(&c);
	}
	(void)mqtt_abort(&c);
	CHECK(fuzz_socket_open_count() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_kernel_run(setup, step, data, size);
	return 0;
}

// libFuzzer target for the MQTT commands' reception of publications: the
// unit (its source compiled in here) connects to a broker that plays the
// input, and its poll work is run as the socket reports input, until the
// connection ends. Checked against the broker's packets: every event is
// "#XMQTTEVT"; every publication of at most 65536 payload bytes is
// "#XMQTTMSG: <topic length>,<payload length>" (the topic cut to 128), the
// topic, the payload as sent (filled with zero bytes when the broker's
// stream ends first) and "#XMQTTEVT: 2,<result>" (0 when it was whole);
// one announcing more is refused before any of it goes out, with
// "#XMQTTEVT: 2,-122". The input is records of four bytes [kind, a, b, c]:
//   kind 1   a publication: QoS a % 3, topic of b % 140 bytes, payload
//            length by c % 8: 0-3 up to 255 bytes, 4 65536, 5 65537,
//            6 65536 + 255 at most, 7 the longest packet MQTT allows; at
//            most 64 of its bytes
//            follow, so a longer payload is the stream's last packet
//   kind 2   a ping answer
//   kind 0   the rest of the input follows as it stands (checked: the
//            host's output is well framed, each payload at most 65536)
// The broker's connection acknowledgement comes first.
#include "../../app/src/cv_at_mqtt.cpp"

#include <cstdarg>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "fuzz_socket.h"
#include "fuzz_text.h"

namespace {

std::string g_out;  // all the host channel got, in order

}  // namespace

// Stand-ins of the application's work queue, AT host and utility layer.
k_work_q cv_work_q;
k_work_q cv_blocking_work_q;
cv_at_host_ctx *cv_at_host_get_current(void) { return nullptr; }
bool cv_at_host_ctx_is_valid(const cv_at_host_ctx *ctx) { return ctx != nullptr; }
modem_pipe *cv_at_host_get_current_pipe(void) { return nullptr; }
void cv_at_host_lock_pipe(modem_pipe *) {}
void cv_at_host_cmd_done_pipe(modem_pipe *) {}
cv_at_host_ctx *cv_at_host_get_ctx_from(modem_pipe *) { return nullptr; }
bool cv_cmux_is_started(void) { return false; }
modem_pipe *cv_uart_pipe_get(void) { return nullptr; }
int rsp_send_to(modem_pipe *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_out += fuzz_vformat(fmt, ap);
  va_end(ap);
  return 0;
}
int urc_send_to(modem_pipe *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_out += fuzz_vformat(fmt, ap);
  va_end(ap);
  return 0;
}
int rsp_send(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_out += fuzz_vformat(fmt, ap);
  va_end(ap);
  return 0;
}
int data_send(modem_pipe *, const uint8_t *data, size_t len) {
  g_out.append(reinterpret_cast<const char *>(data), len);
  return 0;
}
int enter_datamode(cv_datamode_handler_t, size_t, bool) { return -ENOTSUP; }
void exit_datamode_handler(cv_at_host_ctx *, int) {}
int cv_at_cb_wrapper(char *, size_t, char *, size_t, cv_at_callback *) { return -ENOTSUP; }
int cv_at_cb_wrapper_wait(char *, size_t, char *, size_t, cv_at_callback *) { return -ENOTSUP; }
int vlk_modem_at_cmd_custom_set(vlk_modem_at_cmd_custom *, size_t) { return 0; }
int util_string_get(at_parser *parser, size_t index, char *value, size_t *len) {
  const char *str;
  size_t n;
  const int err = at_parser_string_ptr_get(parser, index, &str, &n);
  if (err) {
    return err;
  }
  if (n >= *len) {
    return -ENOMEM;
  }
  std::memcpy(value, str, n);
  value[n] = '\0';
  *len = n;
  return 0;
}
int util_resolve_host(int, const char *, uint16_t port, int, net_sockaddr *sa) {
  auto *in = reinterpret_cast<net_sockaddr_in *>(sa);
  in->sin_family = NET_AF_INET;
  in->sin_port = net_htons(port);
  in->sin_addr.s_addr = net_htonl(0x7F000001);
  return 0;
}

namespace {

constexpr size_t kTopicOut = 128;

/* The MQTT remaining-length field. */
std::string varint(uint32_t n) {
  std::string s;
  do {
    uint8_t b = n % 128;
    n /= 128;
    s += static_cast<char>(n ? b | 0x80 : b);
  } while (n);
  return s;
}

/* What the host must get for one packet, as an item of its output. */
struct item {
  std::string text;  // the whole item, or with whole clear its start
  bool whole = true;
};

/* The host's output taken apart into its items; false when it is not
 * well framed. */
bool items_of(const std::string &out, std::vector<std::string> *items) {
  size_t at = 0;
  while (at < out.size()) {
    const std::string evt = "\r\n#XMQTTEVT: ";
    const std::string msg = "\r\n#XMQTTMSG: ";
    if (out.compare(at, evt.size(), evt) == 0) {
      const size_t end = out.find("\r\n", at + 2);
      if (end == std::string::npos) {
        return false;
      }
      items->push_back(out.substr(at, end + 2 - at));
      at = end + 2;
      continue;
    }
    if (out.compare(at, msg.size(), msg) != 0) {
      return false;
    }
    unsigned long t = 0;
    unsigned long p = 0;
    if (std::sscanf(out.c_str() + at + msg.size(), "%lu,%lu", &t, &p) != 2 || t > kTopicOut || p > 65536) {
      return false;
    }
    size_t end = out.find("\r\n", at + 2);
    if (end == std::string::npos) {
      return false;
    }
    end += 2 + t;
    if (out.compare(end, 2, "\r\n") != 0) {
      return false;
    }
    end += 2 + p;
    if (out.compare(end, 2, "\r\n") != 0 || out.compare(end + 2, evt.size() + 2, evt + "2,") != 0) {
      return false;
    }
    end = out.find("\r\n", end + 4);
    if (end == std::string::npos) {
      return false;
    }
    items->push_back(out.substr(at, end + 2 - at));
    at = end + 2;
  }
  return true;
}

K_THREAD_STACK_DEFINE(g_work_q_stack, 4096);

void setup() {
  fuzz_log_quiet();
  fuzz_socket_init();
  k_work_queue_start(&cv_work_q, g_work_q_stack, K_THREAD_STACK_SIZEOF(g_work_q_stack), 14, nullptr);
  (void)cv_at_mqtt_init();
}

void step(const uint8_t *data, size_t size) {
  // The broker's stream and the items the host must get for it.
  std::string stream("\x20\x02\x00\x00", 4);
  std::vector<item> expected{{"\r\n#XMQTTEVT: 0,0\r\n"}};
  size_t at = 0;
  bool open_end = false;  // raw bytes follow the records
  for (; at + 4 <= size; at += 4) {
    const uint8_t kind = data[at] % 3;
    const uint8_t a = data[at + 1];
    const uint8_t b = data[at + 2];
    const uint8_t c = data[at + 3];
    if (kind == 0) {
      open_end = true;
      at += 4;
      break;
    }
    if (kind == 2) {
      stream += std::string("\xD0\x00", 2);
      expected.push_back({"\r\n#XMQTTEVT: 9,0\r\n"});
      continue;
    }
    const uint8_t qos = a % 3;
    const std::string topic(b % 140, static_cast<char>('a' + b % 26));
    uint32_t len = 0;
    switch (c % 8) {
      case 4: len = 65536; break;
      case 5: len = 65537; break;
      case 6: len = 65536 + c; break;
      case 7: len = 268435455 - 2 - static_cast<uint32_t>(topic.size()) - (qos ? 2 : 0); break;
      default: len = c; break;
    }
    const uint32_t present = std::min<uint32_t>(len, 64);
    std::string payload;
    for (uint32_t i = 0; i < present; i++) {
      payload += static_cast<char>(i * 7 + c);
    }
    const uint32_t remaining = 2 + static_cast<uint32_t>(topic.size()) + (qos ? 2 : 0) + len;
    stream += static_cast<char>(0x30 | (qos << 1));
    stream += varint(remaining);
    stream += static_cast<char>(topic.size() >> 8);
    stream += static_cast<char>(topic.size() & 0xFF);
    stream += topic;
    if (qos) {
      stream += std::string("\x00\x01", 2);
    }
    stream += payload;
    if (len > 65536) {
      expected.push_back({"\r\n#XMQTTEVT: 2,-122\r\n"});
    } else {
      std::string m = "\r\n#XMQTTMSG: " + std::to_string(std::min(topic.size(), kTopicOut)) + "," +
                      std::to_string(len) + "\r\n" + topic.substr(0, kTopicOut) + "\r\n" + payload;
      if (present == len) {
        expected.push_back({m + "\r\n\r\n#XMQTTEVT: 2,0\r\n"});
      } else {
        expected.push_back({m + std::string(len - present, '\0') + "\r\n\r\n#XMQTTEVT: 2,-", false});
      }
    }
    if (present < len) {
      break;  // the rest of the stream is this payload's
    }
  }
  if (open_end) {
    stream.append(reinterpret_cast<const char *>(data + at), size - at);
  }

  std::vector<std::string> pieces;
  for (size_t i = 0; i < stream.size(); i += 100) {
    pieces.push_back(stream.substr(i, 100));
  }
  fuzz_socket_script(pieces);
  g_out.clear();
  at_parser parser;
  CHECK(at_parser_init(&parser, "AT#XMQTTCON=1,\"\",\"\",\"broker.fuzz\",1883") == 0);
  cmd_lock();
  const int err = mqtt_connect_op(MQTTC_CONNECT, &parser, 6);
  cmd_unlock();
  CHECK(err == 0);
  // The socket family's poll reporting, bounded: each round reads input
  // or the connection ends.
  for (size_t round = 0; round < stream.size() + 16 && ctx.connected; round++) {
    zsock_pollfd pfd{client.transport.sock, ZSOCK_POLLIN, 0};
    CHECK(zsock_poll(&pfd, 1, 0) >= 0);
    atomic_or(&mqtt_poll_revents, static_cast<uint16_t>(pfd.revents ? pfd.revents : ZSOCK_POLLIN));
    mqtt_poll_work_handler(nullptr);
  }
  if (ctx.connected) {
    cmd_lock();
    mqtt_connection_abort(-ECONNABORTED);
    cmd_unlock();
  }
  CHECK(!rx_locked && !rx_publication && mqtt_conn == nullptr);

  std::vector<std::string> got;
  CHECK(items_of(g_out, &got));
  // The packets' items first, in order; after them only the connection's end.
  size_t i = 0;
  for (; i < expected.size() && i < got.size(); i++) {
    const item &e = expected[i];
    CHECK(e.whole ? got[i] == e.text : got[i].compare(0, e.text.size(), e.text) == 0);
  }
  if (!open_end) {
    CHECK(i == expected.size());
    for (; i < got.size(); i++) {
      CHECK(got[i].compare(0, 16, "\r\n#XMQTTEVT: 1,-") == 0);
    }
  }
  CHECK(fuzz_socket_open_count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}

/*
 * MQTT 3.1.1 client: packet encoding into the transmit buffer, decoding
 * from the receive buffer packet by packet, the transport socket and the
 * keep-alive clock.
 */
#include "net/mqtt.h"

#include <algorithm>
#include <cstring>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"

// Runs one MQTT session over a socket held in the client structure. mqtt_client_init comes first,
// then the caller fills in broker, buffers and callback and calls mqtt_connect, which returns once
// CONNECT is sent; the CONNACK arrives later through mqtt_input. Received packets gather in the
// receive buffer and are reported through the callback, while publication payloads stay in the
// socket for mqtt_read_publish_payload. Outgoing packets share the one transmit buffer. No lock is
// taken here, so the caller must keep calls on one client from overlapping.
LOG_MODULE_REGISTER(net_mqtt, LOG_LEVEL_INF);

namespace {

/* The most of any client's receive and transmit buffer in use at once,
 * and the sizes of the buffers of the client that last connected. */
mqtt_buffer_use buffer_use;

void note_use(uint32_t *peak, uint32_t used) {
  if (used > *peak) {
    *peak = used;
  }
}

/* Control packet types (high nibble of the first byte). */
constexpr uint8_t kConnect = 1;
constexpr uint8_t kConnack = 2;
constexpr uint8_t kPublish = 3;
constexpr uint8_t kPuback = 4;
constexpr uint8_t kPubrec = 5;
constexpr uint8_t kPubrel = 6;
constexpr uint8_t kPubcomp = 7;
constexpr uint8_t kSubscribe = 8;
constexpr uint8_t kSuback = 9;
constexpr uint8_t kUnsubscribe = 10;
constexpr uint8_t kUnsuback = 11;
constexpr uint8_t kPingreq = 12;
constexpr uint8_t kPingresp = 13;
constexpr uint8_t kDisconnect = 14;

constexpr uint8_t kProtocolLevel = 4; /* 3.1.1 */
constexpr uint32_t kMaxRemainingLength = 268435455;
// One type byte plus at most four length bytes.
constexpr size_t kMaxFixedHeader = 5;

/* Connect flags. */
constexpr uint8_t kFlagUserName = 0x80;
constexpr uint8_t kFlagPassword = 0x40;
constexpr uint8_t kFlagWillRetain = 0x20;
constexpr uint8_t kFlagWill = 0x04;
constexpr uint8_t kFlagCleanSession = 0x02;

/* Client state bits. */
constexpr uint32_t kStateSocket = 1u << 0;    /* transport socket open */
constexpr uint32_t kStateConnected = 1u << 1; /* CONNACK accepted */

bool has(const mqtt_client *c, uint32_t bit) { return (c->state & bit) != 0; }

/* Bounded writer over the transmit buffer. */
struct writer {
  uint8_t *buf;
  uint32_t size;
  uint32_t len = 0;
  // Sticks once set. A shorter write may still land after a longer one was skipped, so len means
  // nothing then; the encoders test the flag once at the end.
  bool overflow = false;

  void u8(uint8_t v) {
    if (len >= size) {
      overflow = true;
      return;
    }
    buf[len++] = v;
  }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void bytes(const uint8_t *p, uint32_t n) {
    // Compares with the room left instead of adding len and n, which could wrap.
    if (n > size - std::min(len, size)) {
      overflow = true;
      return;
    }
    // An empty string may come with a null pointer, which memcpy must not be given.
    if (n) {
      std::memcpy(buf + len, p, n);
    }
    len += n;
  }
  void str(const uint8_t *p, uint32_t n) {
    // The cast drops high bits, so callers check the size against UINT16_MAX beforehand.
    u16(static_cast<uint16_t>(n));
    bytes(p, n);
  }
};

// Bytes the length field takes at seven bits each: 127 needs one, 128 needs two. Must agree with
// the loop in fixed_header, since mqtt_publish sizes its buffer check by it.
uint32_t varint_size(uint32_t v) { return v < 128 ? 1 : v < 16384 ? 2 : v < 2097152 ? 3 : 4; }

/* Writes the fixed header of a packet whose rest is rem bytes. */
void fixed_header(writer &w, uint8_t first, uint32_t rem) {
  w.u8(first);
  // Low seven bits go first, and the top bit says another byte follows: 200 becomes 0xC8 (72 with
  // the top bit), then 0x01. The test at the end makes a length of 0 still write its one byte.
  do {
    uint8_t b = rem % 128;
    rem /= 128;
    w.u8(rem ? (b | 0x80) : b);
  } while (rem);
}

/* A protocol string must fit its 16-bit length. */
bool str_ok(const mqtt_utf8 &s) { return s.size <= UINT16_MAX && (s.size == 0 || s.utf8 != nullptr); }

// Resets the per-connection state along with the socket, so a half-received packet or unread
// payload cannot leak into the next connection. Reports nothing; callers raise the event
// themselves, after this returns.
void close_socket(mqtt_client *c) {
  if (c->transport.sock >= 0) {
    (void)zsock_close(c->transport.sock);
  }
  c->transport.sock = -1;
  c->state = 0;
  c->rx_fill = 0;
  c->payload_left = 0;
  c->unacked_ping = 0;
}

void notify(mqtt_client *c, const mqtt_evt &evt) {
  if (c->evt_cb) {
    c->evt_cb(c, &evt);
  }
}

/* Sends all of buf. 0 or -errno. May sleep. */
int send_all(mqtt_client *c, const uint8_t *buf, size_t len) {
  while (len) {
    ssize_t n = zsock_send(c->transport.sock, buf, len, 0);
    if (n < 0) {
      return -errno;
    }
    // No progress without an error would otherwise loop forever.
    if (n == 0) {
      return -EIO;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

/* Sends the len bytes built in the transmit buffer, then extra. */
int send_packet(mqtt_client *c, uint32_t len, const uint8_t *extra = nullptr, size_t extra_len = 0) {
  if (!has(c, kStateSocket)) {
    return -ENOTCONN;
  }
  // Counts the bytes built in the buffer; extra goes out from the caller's own memory and does not
  // use it.
  note_use(&buffer_use.tx_peak, len);
  int err = send_all(c, c->tx_buf, len);
  if (!err && extra_len) {
    err = send_all(c, extra, extra_len);
  }
  if (err) {
    LOG_WRN("Send failed: %d", err);
    return err;
  }
  // Restarts the keep-alive period, and does so only after the whole packet has been handed to the
  // socket.
  c->last_tx_ms = k_uptime_get();
  return 0;
}

/* A packet of two bytes plus an optional message id. */
int send_short(mqtt_client *c, uint8_t first, bool with_id, uint16_t id) {
  if (!has(c, kStateSocket)) {
    return -ENOTCONN;
  }
  // Two header bytes plus a two-byte id is the longest form, so the writer below cannot overflow
  // and its flag needs no test.
  if (c->tx_buf == nullptr || c->tx_buf_size < 4) {
    return -EMSGSIZE;
  }
  writer w{c->tx_buf, c->tx_buf_size};
  fixed_header(w, first, with_id ? 2 : 0);
  if (with_id) {
    w.u16(id);
  }
  return send_packet(c, w.len);
}

// Leaves the socket open on a failure after creation; mqtt_connect then closes it. Each errno is
// read straight after the failing call, before another call can change it.
int open_socket(mqtt_client *c) {
  const bool tls = c->transport.type == MQTT_TRANSPORT_SECURE;
  const int family = c->broker->sa_family;
  int fd = zsock_socket(family, NET_SOCK_STREAM, tls ? NET_IPPROTO_TLS_1_2 : NET_IPPROTO_TCP);
  if (fd < 0) {
    return -errno;
  }
  // Recorded before the options are set, so that close_socket finds the descriptor if a later step
  // fails.
  c->transport.sock = fd;
  c->state = kStateSocket;
  const zsock_timeval &to = c->transport.send_timeout;
  // A zero timeout leaves the socket's default in place.
  if ((to.tv_sec != 0 || to.tv_usec != 0) && zsock_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &to, sizeof(to)) < 0) {
    return -errno;
  }
  // The TLS settings must be on the socket before zsock_connect, as the handshake relies on them.
  if (tls) {
    const mqtt_sec_config &s = c->transport.tls;
    if (s.cipher_count && s.cipher_list &&
        zsock_setsockopt(fd, SOL_TLS, TLS_CIPHERSUITE_LIST, s.cipher_list, s.cipher_count * sizeof(int)) < 0) {
      return -errno;
    }
    if (s.sec_tag_count && s.sec_tag_list &&
        zsock_setsockopt(fd, SOL_TLS, TLS_SEC_TAG_LIST, s.sec_tag_list, s.sec_tag_count * sizeof(sec_tag_t)) < 0) {
      return -errno;
    }
    if (s.hostname && zsock_setsockopt(fd, SOL_TLS, TLS_HOSTNAME, s.hostname, std::strlen(s.hostname)) < 0) {
      return -errno;
    }
    if (zsock_setsockopt(fd, SOL_TLS, TLS_PEER_VERIFY, &s.peer_verify, sizeof(s.peer_verify)) < 0) {
      return -errno;
    }
  }
  // The address length follows the family, which mqtt_connect has limited to IPv4 and IPv6.
  net_socklen_t alen = family == NET_AF_INET6 ? sizeof(net_sockaddr_in6) : sizeof(net_sockaddr_in);
  if (zsock_connect(fd, c->broker, alen) < 0) {
    return -errno;
  }
  return 0;
}

/* Builds CONNECT into the transmit buffer: its length or -errno. */
int encode_connect(mqtt_client *c) {
  const mqtt_utf8 *user = c->user_name;
  const mqtt_utf8 *pass = c->password;
  const mqtt_will *will = c->will;
  if (!str_ok(c->client_id) || (user && !str_ok(*user)) || (pass && !str_ok(*pass))) {
    return -EINVAL;
  }
  /* A password needs a user name in 3.1.1. */
  if (pass && !user) {
    return -EINVAL;
  }
  if (will && (!str_ok(will->topic) || will->topic.size == 0 || will->qos > MQTT_QOS_2_EXACTLY_ONCE ||
               will->message.len > UINT16_MAX)) {
    return -EINVAL;
  }
  uint8_t flags = c->clean_session ? kFlagCleanSession : 0;
  // The 10 covers the protocol name with its length (6), level (1), flags (1) and keep-alive (2);
  // the 2 is the client id's length. A four-byte id and nothing else gives 16. These sums must
  // match what is written below, or the broker loses the packet boundary.
  uint32_t rem = 10 + 2 + c->client_id.size;
  if (will) {
    // The will's QoS occupies bits 3 and 4 of the flags, so QoS 2 adds 0x10.
    flags |= kFlagWill | static_cast<uint8_t>(will->qos << 3) | (will->retain ? kFlagWillRetain : 0);
    rem += 2 + will->topic.size + 2 + will->message.len;
  }
  if (user) {
    flags |= kFlagUserName;
    rem += 2 + user->size;
  }
  if (pass) {
    flags |= kFlagPassword;
    rem += 2 + pass->size;
  }
  writer w{c->tx_buf, c->tx_buf_size};
  fixed_header(w, kConnect << 4, rem);
  static constexpr uint8_t kName[] = {'M', 'Q', 'T', 'T'};
  w.str(kName, sizeof(kName));
  w.u8(kProtocolLevel);
  w.u8(flags);
  w.u16(c->keepalive);
  // The protocol fixes this order: client id, will topic, will message, user name, password. The
  // flags alone tell the broker which ones are present.
  w.str(c->client_id.utf8, c->client_id.size);
  if (will) {
    w.str(will->topic.utf8, will->topic.size);
    w.str(will->message.data, will->message.len);
  }
  if (user) {
    w.str(user->utf8, user->size);
  }
  if (pass) {
    w.str(pass->utf8, pass->size);
  }
  return w.overflow ? -EMSGSIZE : static_cast<int>(w.len);
}

/*
 * Where decoding of the buffered packet stands. Returns 1 with *need = the
 * packet's buffered size when complete (for a publication, up to the end
 * of its variable header), 0 with *need = the bytes to have buffered before
 * looking again, or -EBADMSG / -EMSGSIZE. *hdr and *rem get the fixed
 * header's size and the remaining length once known.
 */
int frame_state(const mqtt_client *c, uint32_t *need, uint32_t *hdr, uint32_t *rem) {
  // Keeps no progress of its own and parses again from the first byte on each call. A QoS 1
  // publication with a three-byte topic and remaining length 200 asks for 2, 3, 5 and then 10
  // bytes: header 3, topic length 2, topic 3, id 2. The 190 or so payload bytes are not asked for.
  const uint8_t *b = c->rx_buf;
  const uint32_t fill = c->rx_fill;
  if (fill < 2) {
    *need = 2;
    return 0;
  }
  uint32_t value = 0;
  uint32_t mult = 1;
  uint32_t i = 1;
  for (;;) {
    if (i >= fill) {
      *need = i + 1;
      return 0;
    }
    value += (b[i] & 0x7Fu) * mult;
    if (!(b[i] & 0x80)) {
      break;
    }
    // The fourth length byte still announces another, which the protocol does not allow. Stopping
    // here also keeps value within 268435455, so the sums below cannot wrap.
    if (i == 4) {
      return -EBADMSG;
    }
    mult *= 128;
    i++;
  }
  *hdr = i + 1;
  *rem = value;
  uint32_t total;
  if ((b[0] >> 4) != kPublish) {
    total = *hdr + value;
  } else {
    const uint8_t qos = (b[0] >> 1) & 3;
    if (qos > MQTT_QOS_2_EXACTLY_ONCE || value < 2) {
      return -EBADMSG;
    }
    if (fill < *hdr + 2) {
      *need = *hdr + 2;
      return 0;
    }
    const uint32_t vh = 2 + ((uint32_t{b[*hdr]} << 8) | b[*hdr + 1]) + (qos ? 2 : 0);
    // The topic and id must lie within the packet; dispatch relies on this when it subtracts vh
    // from the remaining length.
    if (vh > value) {
      return -EBADMSG;
    }
    total = *hdr + vh;
  }
  // For a publication only the header part has to fit, so a payload may be larger than the receive
  // buffer.
  if (total > c->rx_buf_size) {
    LOG_ERR("Packet of %u bytes exceeds the receive buffer", static_cast<unsigned>(total));
    return -EMSGSIZE;
  }
  *need = total;
  return fill >= total ? 1 : 0;
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

/* Handles one complete packet (publication: its header part). 1 when a
 * publication was reported, 0 otherwise, or -EBADMSG. */
int dispatch(mqtt_client *c, uint32_t hdr, uint32_t rem) {
  const uint8_t *b = c->rx_buf;
  const uint8_t type = b[0] >> 4;
  const uint8_t *v = b + hdr;
  mqtt_evt evt{};
  // Until the broker has accepted the connection, nothing but its CONNACK is valid.
  if (!has(c, kStateConnected) && type != kConnack) {
    LOG_ERR("Packet type %u before CONNACK", type);
    return -EBADMSG;
  }
  switch (type) {
    case kConnack: {
      // The exact length makes both bytes readable, and a second CONNACK on an accepted connection
      // is a protocol error.
      if (rem != 2 || has(c, kStateConnected)) {
        return -EBADMSG;
      }
      evt.type = MQTT_EVT_CONNACK;
      evt.param.connack.session_present = (v[0] & 1) != 0;
      evt.param.connack.return_code = v[1];
      evt.result = v[1];
      if (v[1] == MQTT_CONNECTION_ACCEPTED) {
        c->state |= kStateConnected;
        notify(c, evt);
        return 0;
      }
      /* The broker closes a refused connection; so does the client. */
      LOG_WRN("Connection refused: %u", v[1]);
      // Closed before the callback runs, so the callback already finds the client without a
      // socket.
      close_socket(c);
      notify(c, evt);
      return 0;
    }
    case kPublish: {
      const uint8_t qos = (b[0] >> 1) & 3;
      const uint16_t tlen = get16(v);
      evt.type = MQTT_EVT_PUBLISH;
      // Points into the receive buffer and has no terminator. It holds until mqtt_input reads
      // again, so a callback that needs the topic longer must copy it.
      evt.param.publish.topic = {v + 2, tlen};
      evt.param.publish.qos = qos;
      evt.param.publish.dup_flag = (b[0] & 0x08) != 0;
      evt.param.publish.retain_flag = (b[0] & 0x01) != 0;
      uint32_t vh = 2u + tlen;
      if (qos) {
        evt.param.publish.message_id = get16(v + vh);
        vh += 2;
      }
      evt.param.publish.payload_len = rem - vh;
      // Set before the callback, which may therefore read the payload itself with
      // mqtt_read_publish_payload.
      c->payload_left = rem - vh;
      notify(c, evt);
      return 1;
    }
    case kPuback:
    case kPubrec:
    case kPubrel:
    case kPubcomp:
    case kUnsuback: {
      if (rem != 2) {
        return -EBADMSG;
      }
      static constexpr mqtt_evt_type kTypes[] = {MQTT_EVT_PUBACK, MQTT_EVT_PUBREC, MQTT_EVT_PUBREL,
                                                 MQTT_EVT_PUBCOMP};
      // The four acknowledgement types are consecutive, so PUBREC (5) gives index 1. UNSUBACK (11)
      // lies outside the table and is picked separately.
      evt.type = type == kUnsuback ? MQTT_EVT_UNSUBACK : kTypes[type - kPuback];
      evt.param.message_id = get16(v);
      notify(c, evt);
      return 0;
    }
    case kSuback: {
      if (rem < 3) {
        return -EBADMSG;
      }
      evt.type = MQTT_EVT_SUBACK;
      evt.param.suback.message_id = get16(v);
      evt.param.suback.return_code = v[2];
      /* A refused topic anywhere in the list fails the subscription. */
      for (uint32_t i = 2; i < rem; i++) {
        if (v[i] == MQTT_SUBACK_FAILURE) {
          evt.result = MQTT_SUBACK_FAILURE;
        }
      }
      notify(c, evt);
      return 0;
    }
    case kPingresp:
      if (rem != 0) {
        return -EBADMSG;
      }
      // A response nobody asked for must not take the count below zero.
      if (c->unacked_ping > 0) {
        c->unacked_ping--;
      }
      evt.type = MQTT_EVT_PINGRESP;
      notify(c, evt);
      return 0;
    default:
      LOG_ERR("Unexpected packet type %u", type);
      return -EBADMSG;
  }
}

/* Reads without waiting: bytes, -EAGAIN, -ECONNRESET when the peer closed,
 * or -errno. */
int recv_some(mqtt_client *c, uint8_t *buf, size_t len) {
  // len must not be 0, because a return of 0 is taken as the peer having closed. The callers
  // ensure it.
  ssize_t n = zsock_recv(c->transport.sock, buf, len, ZSOCK_MSG_DONTWAIT);
  if (n < 0) {
    return errno == EAGAIN ? -EAGAIN : -errno;
  }
  if (n == 0) {
    return -ECONNRESET;
  }
  return static_cast<int>(n);
}

// Checks the whole list and adds up its size before writing, as the length precedes the topics. A
// three-byte topic gives 2 + 2 + 3 + 1 = 8 for SUBSCRIBE and 7 for UNSUBSCRIBE, which carries no
// QoS byte.
int encode_subscription(mqtt_client *c, const mqtt_subscription_list *list, bool subscribe) {
  if (list == nullptr || list->list == nullptr || list->list_count == 0 || list->message_id == 0) {
    return -EINVAL;
  }
  uint32_t rem = 2;
  for (uint16_t i = 0; i < list->list_count; i++) {
    const mqtt_topic &t = list->list[i];
    if (!str_ok(t.topic) || t.topic.size == 0 || (subscribe && t.qos > MQTT_QOS_2_EXACTLY_ONCE)) {
      return -EINVAL;
    }
    rem += 2 + t.topic.size + (subscribe ? 1 : 0);
  }
  writer w{c->tx_buf, c->tx_buf_size};
  // The protocol requires the low four bits to be 0x2 for both packet types.
  fixed_header(w, static_cast<uint8_t>(((subscribe ? kSubscribe : kUnsubscribe) << 4) | 0x2), rem);
  w.u16(list->message_id);
  for (uint16_t i = 0; i < list->list_count; i++) {
    const mqtt_topic &t = list->list[i];
    w.str(t.topic.utf8, t.topic.size);
    if (subscribe) {
      w.u8(t.qos);
    }
  }
  return w.overflow ? -EMSGSIZE : static_cast<int>(w.len);
}

}  // namespace

void mqtt_client_init(mqtt_client *client) {
  if (client == nullptr) {
    return;
  }
  *client = mqtt_client{};
  client->keepalive = MQTT_KEEPALIVE_DEFAULT;
  client->clean_session = 1;
  client->transport.type = MQTT_TRANSPORT_NON_SECURE;
  // Marks "no socket". Descriptor 0 is valid, so a merely zeroed client would make mqtt_connect
  // close a descriptor it does not own.
  client->transport.sock = -1;
}

// A socket still open from before is closed without an event. CONNECT is encoded before the new
// socket is opened, so bad settings or a small transmit buffer fail without touching the network.
// The minimum receive size lets frame_state ask for a fixed header and topic length without
// checking the room.
int mqtt_connect(mqtt_client *client) {
  if (client == nullptr || client->broker == nullptr || client->evt_cb == nullptr || client->rx_buf == nullptr ||
      client->tx_buf == nullptr || client->rx_buf_size < 2 * kMaxFixedHeader) {
    return -EINVAL;
  }
  if (client->broker->sa_family != NET_AF_INET && client->broker->sa_family != NET_AF_INET6) {
    return -EAFNOSUPPORT;
  }
  if (client->transport.sock >= 0) {
    close_socket(client);
  }
  buffer_use.rx_size = client->rx_buf_size;
  buffer_use.tx_size = client->tx_buf_size;
  int len = encode_connect(client);
  if (len < 0) {
    return len;
  }
  int err = open_socket(client);
  if (!err) {
    err = send_packet(client, static_cast<uint32_t>(len));
  }
  if (err) {
    close_socket(client);
    return err;
  }
  return 0;
}

// Handles packets until the socket has no more data, a publication was reported, or an error
// occurs. An error is returned with the socket left open; mqtt_abort closes it and reports the
// disconnect.
int mqtt_input(mqtt_client *client) {
  if (client == nullptr || !has(client, kStateSocket)) {
    return -ENOTCONN;
  }
  for (;;) {
    /* Payload the caller left unread goes first. */
    while (client->payload_left) {
      // Skipped payload is read over the start of the receive buffer, which is free because
      // rx_fill is 0 while payload remains.
      int n = recv_some(client, client->rx_buf, std::min(client->payload_left, client->rx_buf_size));
      if (n == -EAGAIN) {
        return 0;
      }
      if (n < 0) {
        return n;
      }
      note_use(&buffer_use.rx_peak, static_cast<uint32_t>(n));
      client->payload_left -= static_cast<uint32_t>(n);
    }
    uint32_t need = 0, hdr = 0, rem = 0;
    int st = frame_state(client, &need, &hdr, &rem);
    if (st < 0) {
      return st;
    }
    if (st == 0) {
      // Reads no further than the missing bytes, so neither the payload nor the next packet enters
      // the buffer. frame_state returns 0 only with need above rx_fill, so the length is never 0.
      int n = recv_some(client, client->rx_buf + client->rx_fill, need - client->rx_fill);
      if (n == -EAGAIN) {
        return 0;
      }
      if (n < 0) {
        return n;
      }
      client->rx_fill += static_cast<uint32_t>(n);
      note_use(&buffer_use.rx_peak, client->rx_fill);
      continue;
    }
    // Cleared before dispatch, whose callback may close the client; the bytes themselves stay
    // readable for the event.
    client->rx_fill = 0;
    int rc = dispatch(client, hdr, rem);
    if (rc < 0) {
      return rc;
    }
    /* One publication per call; a refused connection ends input. */
    if (rc == 1 || !has(client, kStateSocket)) {
      return 0;
    }
  }
}

int mqtt_live(mqtt_client *client) {
  if (client == nullptr || !has(client, kStateSocket)) {
    return -ENOTCONN;
  }
  // With -EAGAIN there was nothing to do, either because keep-alive is off or because the period
  // has not run out.
  if (client->keepalive == 0 || mqtt_keepalive_time_left(client) > 0) {
    return -EAGAIN;
  }
  // The clock started when CONNECT was sent, so a silent broker is noticed here.
  if (!has(client, kStateConnected)) {
    LOG_ERR("No CONNACK within the keep-alive time");
    return -ETIMEDOUT;
  }
  return mqtt_ping(client);
}

uint32_t mqtt_keepalive_time_left(const mqtt_client *client) {
  if (client == nullptr || client->keepalive == 0) {
    return UINT32_MAX;
  }
  // Counts from the last packet sent; receiving does not extend it. With a keep-alive of 60 and a
  // send 45000 ms ago, 15000 ms are left.
  const int64_t elapsed = k_uptime_get() - client->last_tx_ms;
  const int64_t period = int64_t{client->keepalive} * 1000;
  return elapsed >= period ? 0 : static_cast<uint32_t>(period - elapsed);
}

int mqtt_publish(mqtt_client *client, const mqtt_publish_param *param) {
  if (client == nullptr || param == nullptr) {
    return -EINVAL;
  }
  if (!str_ok(param->topic) || param->topic.size == 0 || param->qos > MQTT_QOS_2_EXACTLY_ONCE ||
      (param->qos && param->message_id == 0) || (param->payload.len && param->payload.data == nullptr)) {
    return -EINVAL;
  }
  if (!has(client, kStateSocket)) {
    return -ENOTCONN;
  }
  const uint32_t vh = 2 + param->topic.size + (param->qos ? 2 : 0);
  // vh is at most 65539, so the subtraction cannot wrap, and the check keeps the sum below within
  // the protocol's limit.
  if (param->payload.len > kMaxRemainingLength - vh) {
    return -EMSGSIZE;
  }
  const uint32_t rem = vh + param->payload.len;
  // The payload is sent from the caller's memory, so the buffer needs only the headers: a
  // three-byte topic at QoS 1 with 193 payload bytes takes 1 + 2 + 7 = 10. Checked here, the
  // writer cannot overflow.
  if (client->tx_buf_size < 1 + varint_size(rem) + vh) {
    return -EMSGSIZE;
  }
  const uint8_t first = static_cast<uint8_t>((kPublish << 4) | (param->dup_flag ? 0x08 : 0) | (param->qos << 1) |
                                             (param->retain_flag ? 0x01 : 0));
  writer w{client->tx_buf, client->tx_buf_size};
  fixed_header(w, first, rem);
  w.str(param->topic.utf8, param->topic.size);
  if (param->qos) {
    w.u16(param->message_id);
  }
  return send_packet(client, w.len, param->payload.data, param->payload.len);
}

// The caller drives the QoS 1 and 2 exchanges with these four calls; no message id is stored here.
// They build in the transmit buffer, so a callback can use them while its topic still points into
// the receive buffer.
int mqtt_send_puback(mqtt_client *client, uint16_t message_id) {
  return client ? send_short(client, kPuback << 4, true, message_id) : -EINVAL;
}

int mqtt_send_pubrec(mqtt_client *client, uint16_t message_id) {
  return client ? send_short(client, kPubrec << 4, true, message_id) : -EINVAL;
}

int mqtt_send_pubrel(mqtt_client *client, uint16_t message_id) {
  // PUBREL, unlike the other three, must carry 0x2 in its low bits.
  return client ? send_short(client, (kPubrel << 4) | 0x2, true, message_id) : -EINVAL;
}

int mqtt_send_pubcomp(mqtt_client *client, uint16_t message_id) {
  return client ? send_short(client, kPubcomp << 4, true, message_id) : -EINVAL;
}

int mqtt_subscribe(mqtt_client *client, const mqtt_subscription_list *list) {
  if (client == nullptr) {
    return -EINVAL;
  }
  int len = encode_subscription(client, list, true);
  if (len < 0) {
    return len;
  }
  return send_packet(client, static_cast<uint32_t>(len));
}

int mqtt_unsubscribe(mqtt_client *client, const mqtt_subscription_list *list) {
  if (client == nullptr) {
    return -EINVAL;
  }
  int len = encode_subscription(client, list, false);
  if (len < 0) {
    return len;
  }
  return send_packet(client, static_cast<uint32_t>(len));
}

int mqtt_ping(mqtt_client *client) {
  if (client == nullptr) {
    return -EINVAL;
  }
  int err = send_short(client, kPingreq << 4, false, 0);
  // Counts a ping only once it was sent; each PINGRESP takes one off again.
  if (!err) {
    client->unacked_ping++;
  }
  return err;
}

// May return less than asked, or -EAGAIN when nothing has arrived yet, so the caller repeats until
// it returns 0 for a payload fully read.
int mqtt_read_publish_payload(mqtt_client *client, void *buf, size_t len) {
  if (client == nullptr || (buf == nullptr && len)) {
    return -EINVAL;
  }
  if (client->payload_left == 0 || len == 0) {
    return 0;
  }
  if (!has(client, kStateSocket)) {
    return -ENOTCONN;
  }
  // Limited to this payload, so the next packet's bytes stay in the socket for mqtt_input.
  int n = recv_some(client, static_cast<uint8_t *>(buf), std::min<size_t>(len, client->payload_left));
  if (n > 0) {
    client->payload_left -= static_cast<uint32_t>(n);
  }
  return n;
}

int mqtt_disconnect(mqtt_client *client) {
  if (client == nullptr || !has(client, kStateSocket)) {
    return -ENOTCONN;
  }
  int err = send_short(client, kDisconnect << 4, false, 0);
  // If the send fails, the socket stays open and no event is raised; mqtt_abort ends the session
  // without sending.
  if (err) {
    return err;
  }
  close_socket(client);
  mqtt_evt evt{};
  evt.type = MQTT_EVT_DISCONNECT;
  evt.result = 0;
  notify(client, evt);
  return 0;
}

// Drops the connection without a DISCONNECT packet. Without an open socket it returns 0 and raises
// no event, so calling it twice reports once.
int mqtt_abort(mqtt_client *client) {
  if (client == nullptr || !has(client, kStateSocket)) {
    return 0;
  }
  close_socket(client);
  mqtt_evt evt{};
  evt.type = MQTT_EVT_DISCONNECT;
  evt.result = -ECONNABORTED;
  notify(client, evt);
  return 0;
}

// Returns a copy. The peaks span all clients and are not reset by a new connection.
mqtt_buffer_use mqtt_buffer_use_get(void) { return buffer_use; }

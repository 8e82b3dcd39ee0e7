/*
 * MQTT 3.1.1 client over the RTOS socket layer: connect (client id, user
 * name and password, keep-alive, clean session, will), publish with QoS 0,
 * 1 and 2 and the acknowledgements of both directions, subscribe and
 * unsubscribe, ping, disconnect and abort. Plain TCP or TLS through the
 * socket's security-tag options.
 *
 * The client has no thread: the caller polls the transport socket and
 * calls mqtt_input when it is readable, mqtt_live when the keep-alive time
 * is up. Events reach the caller's callback from inside mqtt_input,
 * mqtt_live, mqtt_disconnect and mqtt_abort. Input reads never take more
 * bytes from the socket than the packet being decoded needs, so what the
 * socket still holds is what is left to read: a caller that waits for the
 * socket to become readable again loses nothing. The payload of a received
 * publication stays in the socket until the caller reads it with
 * mqtt_read_publish_payload, piece by piece, so a publication of any length
 * passes through buffers of any size.
 *
 * One client is used by one thread at a time; calls may sleep (socket
 * sends), none is callable from an interrupt.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket.h"

/* Security tag of a credential set stored in the modem. */
using sec_tag_t = int32_t;

inline constexpr uint8_t MQTT_QOS_0_AT_MOST_ONCE = 0;
inline constexpr uint8_t MQTT_QOS_1_AT_LEAST_ONCE = 1;
inline constexpr uint8_t MQTT_QOS_2_EXACTLY_ONCE = 2;

/* Keep-alive of a freshly initialised client, seconds. */
inline constexpr uint16_t MQTT_KEEPALIVE_DEFAULT = 60;

/* A length-prefixed string of the protocol (not NUL-terminated). */
struct mqtt_utf8 {
  const uint8_t *utf8;
  uint32_t size;
};

/* Opaque bytes (a payload). */
struct mqtt_binstr {
  const uint8_t *data;
  uint32_t len;
};

/* A topic with its QoS (subscriptions ask for it; unsubscribe ignores it). */
struct mqtt_topic {
  mqtt_utf8 topic;
  uint8_t qos;
};

/* One publication to send. A message id is needed for QoS 1 and 2. */
struct mqtt_publish_param {
  mqtt_utf8 topic;
  uint8_t qos;
  mqtt_binstr payload;
  uint16_t message_id;
  bool dup_flag;
  bool retain_flag;
};

struct mqtt_subscription_list {
  const mqtt_topic *list;
  uint16_t list_count;
  uint16_t message_id;
};

/* The last will the broker publishes when the client goes without a
 * disconnect. */
struct mqtt_will {
  mqtt_utf8 topic;
  uint8_t qos;
  mqtt_binstr message;
  bool retain;
};

/* Event numbers, as reported to the host. */
enum mqtt_evt_type : uint8_t {
  MQTT_EVT_CONNACK = 0,
  MQTT_EVT_DISCONNECT = 1,
  MQTT_EVT_PUBLISH = 2,
  MQTT_EVT_PUBACK = 3,
  MQTT_EVT_PUBREC = 4,
  MQTT_EVT_PUBREL = 5,
  MQTT_EVT_PUBCOMP = 6,
  MQTT_EVT_SUBACK = 7,
  MQTT_EVT_UNSUBACK = 8,
  MQTT_EVT_PINGRESP = 9,
};

/* Connection return codes of CONNACK. */
enum mqtt_conn_return_code : uint8_t {
  MQTT_CONNECTION_ACCEPTED = 0,
  MQTT_UNACCEPTABLE_PROTOCOL_VERSION = 1,
  MQTT_IDENTIFIER_REJECTED = 2,
  MQTT_SERVER_UNAVAILABLE = 3,
  MQTT_BAD_USER_NAME_OR_PASSWORD = 4,
  MQTT_NOT_AUTHORIZED = 5,
};

/* SUBACK return code of a refused subscription. */
inline constexpr uint8_t MQTT_SUBACK_FAILURE = 0x80;

/* A received publication: its topic points into the receive buffer and is
 * valid only during the callback; payload_len bytes wait in the socket. */
struct mqtt_evt_publish {
  mqtt_utf8 topic;
  uint8_t qos;
  uint16_t message_id;
  bool dup_flag;
  bool retain_flag;
  uint32_t payload_len;
};

/*
 * One event. result: CONNACK the connection return code (0 accepted);
 * SUBACK 0, or MQTT_SUBACK_FAILURE for a refused topic; DISCONNECT 0 after
 * mqtt_disconnect, -ECONNABORTED after mqtt_abort; 0 otherwise.
 */
struct mqtt_evt {
  mqtt_evt_type type;
  int result;
  union {
    struct {
      bool session_present;
      uint8_t return_code;
    } connack;
    mqtt_evt_publish publish;
    /* PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK */
    uint16_t message_id;
    struct {
      uint16_t message_id;
      uint8_t return_code; /* of the first topic: granted QoS or 0x80 */
    } suback;
  } param;
};

struct mqtt_client;
using mqtt_evt_cb_t = void (*)(mqtt_client *client, const mqtt_evt *evt);

enum mqtt_transport_type : uint8_t {
  MQTT_TRANSPORT_NON_SECURE = 0,
  MQTT_TRANSPORT_SECURE = 1,
};

/* TLS settings, applied as the socket's TLS options before it connects. */
struct mqtt_sec_config {
  int peer_verify; /* TLS_PEER_VERIFY_* */
  const int *cipher_list;
  uint32_t cipher_count;
  const sec_tag_t *sec_tag_list;
  uint32_t sec_tag_count;
  const char *hostname; /* null: none */
};

struct mqtt_transport {
  mqtt_transport_type type;
  mqtt_sec_config tls;
  /* The socket's send time-out (SO_SNDTIMEO), set before it connects: it
   * bounds the connect with its TLS handshake and every send. All zero:
   * the socket's default, no bound. */
  zsock_timeval send_timeout;
  /* The socket while connected, else -1; poll it for input. */
  int sock;
};

struct mqtt_client {
  /* Set by the user before mqtt_connect. */
  const net_sockaddr *broker;
  mqtt_evt_cb_t evt_cb;
  mqtt_utf8 client_id;
  const mqtt_utf8 *user_name; /* optional */
  const mqtt_utf8 *password;  /* optional; only with a user name */
  const mqtt_will *will;      /* optional */
  uint16_t keepalive;         /* seconds; 0: no keep-alive */
  uint8_t clean_session;
  uint8_t *rx_buf;
  uint32_t rx_buf_size;
  uint8_t *tx_buf;
  uint32_t tx_buf_size;
  mqtt_transport transport;
  void *user_data;

  /* Kept by the client. */
  int unacked_ping;   /* pings sent and not yet answered */
  uint32_t state;     /* internal flag bits */
  int64_t last_tx_ms; /* uptime of the last packet sent */
  uint32_t rx_fill;   /* bytes of the packet being decoded */
  uint32_t payload_left; /* payload of the last publication still in the socket */
};

/* Zeroes the client and sets the defaults: keep-alive 60 s, clean session,
 * plain TCP, no socket. */
void mqtt_client_init(mqtt_client *client);

/* Opens the transport socket, connects it to the broker within the
 * transport's send time-out and sends CONNECT; the CONNACK arrives later
 * through mqtt_input. 0, -EINVAL for a client that lacks broker, buffers
 * or callback, -EMSGSIZE when CONNECT does not fit the transmit buffer, or
 * the socket's -errno (-ETIMEDOUT when the connect or its TLS handshake
 * did not end within the send time-out). A socket left from an earlier
 * connection is closed first. May sleep. */
int mqtt_connect(mqtt_client *client);

/* Reads and handles what the socket holds without waiting, until it holds
 * nothing more or one publication was reported (its payload is then read
 * with mqtt_read_publish_payload; unread payload is dropped by the next
 * call). 0, -ENOTCONN without a connection, -ECONNRESET when the broker
 * closed, -EBADMSG for a malformed or unexpected packet, -EMSGSIZE for a
 * packet larger than the receive buffer, or the socket's -errno. A refused
 * CONNACK is reported and closes the socket (0 is returned). */
int mqtt_input(mqtt_client *client);

/* Sends a ping when the keep-alive time has passed since the last packet
 * sent: 0 when one went out, -EAGAIN when not yet due (or no keep-alive),
 * -ETIMEDOUT when the broker has not acknowledged the connection within the
 * keep-alive time, -ENOTCONN without a connection, or the send's -errno. */
int mqtt_live(mqtt_client *client);

/* Milliseconds until mqtt_live has to run (0: now); UINT32_MAX without
 * keep-alive. */
uint32_t mqtt_keepalive_time_left(const mqtt_client *client);

/* Sends a publication; the payload goes straight from the caller's
 * buffer. 0, -EINVAL (empty topic, QoS above 2, QoS 1 or 2 without message
 * id), -ENOTCONN, or the send's -errno. */
int mqtt_publish(mqtt_client *client, const mqtt_publish_param *param);

/* Acknowledgements of a message id: PUBACK (received QoS 1), PUBREC
 * (received QoS 2), PUBREL (after a PUBREC of a sent QoS 2), PUBCOMP (after
 * a received PUBREL). 0, -ENOTCONN or the send's -errno. */
int mqtt_send_puback(mqtt_client *client, uint16_t message_id);
int mqtt_send_pubrec(mqtt_client *client, uint16_t message_id);
int mqtt_send_pubrel(mqtt_client *client, uint16_t message_id);
int mqtt_send_pubcomp(mqtt_client *client, uint16_t message_id);

/* SUBSCRIBE / UNSUBSCRIBE of a topic list under one message id. 0, -EINVAL
 * (empty list or topic, id 0, QoS above 2), -EMSGSIZE, -ENOTCONN, or the
 * send's -errno. */
int mqtt_subscribe(mqtt_client *client, const mqtt_subscription_list *list);
int mqtt_unsubscribe(mqtt_client *client, const mqtt_subscription_list *list);

/* Sends PINGREQ and counts it as unanswered until PINGRESP. */
int mqtt_ping(mqtt_client *client);

/* Reads up to len payload bytes of the last publication without waiting:
 * bytes read, 0 when nothing is left, -EAGAIN when no byte is there now,
 * -ECONNRESET when the broker closed, or the socket's -errno. */
int mqtt_read_publish_payload(mqtt_client *client, void *buf, size_t len);

/* Sends DISCONNECT, closes the socket and reports DISCONNECT with 0.
 * -ENOTCONN without a connection; a failed send is returned and leaves the
 * connection for mqtt_abort. */
int mqtt_disconnect(mqtt_client *client);

/* Closes the socket at once; with a connection open reports DISCONNECT
 * with -ECONNABORTED. Always 0. */
int mqtt_abort(mqtt_client *client);

/* Use of the clients' buffers: the sizes of the receive and transmit
 * buffers of the client that last called mqtt_connect, and the most bytes
 * of either that any client has had in use at once since start (a packet
 * being decoded or skipped, a packet built for sending). */
struct mqtt_buffer_use {
  uint32_t rx_size;
  uint32_t rx_peak;
  uint32_t tx_size;
  uint32_t tx_peak;
};
mqtt_buffer_use mqtt_buffer_use_get(void);

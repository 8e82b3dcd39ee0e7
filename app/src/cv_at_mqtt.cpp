/*
 * MQTT client commands: the one client instance, its configuration and
 * connection record, the socket polling that feeds it, the keep-alive
 * timing, and the commands "#XMQTTCFG", "#XMQTTCON", "#XMQTTPUB",
 * "#XMQTTSUB" and "#XMQTTUNSUB".
 *
 * A received publication is written to the connecting channel under its
 * channel lock, from "#XMQTTMSG" to the closing "#XMQTTEVT", with the
 * payload streamed in pieces of the drain buffer; the lock stays held
 * across poll-work runs while the payload is still on its way, so no other
 * output of that channel splits it. The wait for the rest of a payload is
 * bounded: a publication whose payload stops coming, or that ends early
 * (the broker closed, the connection was aborted), is filled up with zero
 * bytes to the length "#XMQTTMSG" announced and closed with "#XMQTTEVT"
 * carrying the negative error, so a host that frames by length stays in
 * step and learns that the payload is not the broker's. A publication
 * announcing more than kPublishPayloadMax bytes is not written at all:
 * "#XMQTTEVT" with event 2 and -EMSGSIZE tells of it, so no broker makes
 * the channel write more than that for one publication.
 */
#include "cv_at_mqtt.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_at_shared.h"
#include "cv_at_socket.h"
#include "cv_cmux.h"
#include "cv_init_prio.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "cv_util.h"
#include "net/mqtt.h"
#include "net/socket.h"
#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_mqtt, LOG_LEVEL_DBG);

inline constexpr size_t CONFIG_CV_MQTTC_MESSAGE_BUFFER_LEN = 512;

namespace {

constexpr size_t kClientIdMax = 64;
constexpr size_t kTopicMax = 127;
constexpr size_t kUrlMax = 128;
constexpr size_t kUserMax = 32;
constexpr size_t kPasswordMax = 32;
constexpr size_t kDrainLen = 128;
constexpr int32_t kDataLenMax = 4096;
constexpr uint16_t kKeepAliveDefault = 60;
constexpr uint16_t kCleanSessionDefault = 1;
constexpr const char kDefaultClientId[] = "cv_default_client_id";
/* Longest payload of a received publication written to the channel. */
constexpr uint32_t kPublishPayloadMax = 65536;
/* Longest wait for more payload of a publication being written. */
constexpr int64_t kPayloadStallMs = 10000;
/* Fill of a publication ended early. */
constexpr uint8_t kPayloadFill[kDrainLen] = {};

struct cv_mqtt_ctx {
  int family;
  bool connected;
  bool disconnect_requested;
  mqtt_utf8 client_id;
  mqtt_utf8 username;
  mqtt_utf8 password;
  sec_tag_t sec_tag;
  union {
    net_sockaddr sa;
    net_sockaddr_in sa4;
    net_sockaddr_in6 sa6;
  } broker;
  modem_pipe *pipe;
  size_t publish_payload_remaining;
  size_t rx_topic_len;
};

/* The connection's heap record, zeroed at allocation. */
struct mqtt_conn {
  uint8_t rx[CONFIG_CV_MQTTC_MESSAGE_BUFFER_LEN];
  uint8_t tx[CONFIG_CV_MQTTC_MESSAGE_BUFFER_LEN];
  uint8_t payload_drain[kDrainLen];
  char pub_topic[kTopicMax + 1];
  char broker_url[kUrlMax + 1];
  char username[kUserMax + 1];
  char password[kPasswordMax + 1];
  mqtt_publish_param pub_param;
};

mqtt_client client;
cv_mqtt_ctx ctx;
char mqtt_clientid[kClientIdMax + 1];
uint16_t mqtt_broker_port;
struct mqtt_conn *mqtt_conn;
atomic_t mqtt_poll_revents;
/* Subscription message id, shared by subscribe and unsubscribe. */
uint16_t sub_msg_id;
/* A received publication reported by the client and not yet written, and
 * whether its output holds the channel lock. */
bool rx_publication;
bool rx_locked;
/* The connection's one data-mode publication: the channel whose data mode
 * publishes (owner; none: no data-mode publication), and what its chunks
 * go out with. A second channel's data-mode publish is refused while one
 * runs; an inline publish of any channel has parameters of its own and
 * never touches this record. The owner is claimed (compare and set) by its
 * publish command before it writes the rest and given back by its data
 * mode's end; the rest is read and written under the lock, by the owner's
 * command and its data-mode pieces only. */
struct datamode_publication {
  std::atomic<cv_at_host_ctx *> owner{nullptr};
  char topic[kTopicMax + 1];
  size_t topic_len;
  uint8_t qos;
  bool retain;
  /* The id of its next chunk; chunks after the first take new ones. */
  uint16_t message_id;
  bool chunk_sent;
};
datamode_publication dm_pub;
/* A connect waits on the broker without the lock (read and written with
 * the lock held). While it is set, the connecting command's hold thread
 * alone uses the client and the connection record and alone may free the
 * record; every other command and work finds the client not connected and
 * leaves both alone, and the connection commands refuse. */
bool connecting;
void mqtt_poll_work_handler(k_work *work);
void mqtt_keepalive_work_handler(k_work *work);
void mqtt_payload_stall_work_handler(k_work *work);
K_WORK_DEFINE(mqtt_poll_work, mqtt_poll_work_handler);
K_WORK_DELAYABLE_DEFINE(mqtt_keepalive_work, mqtt_keepalive_work_handler);
K_WORK_DELAYABLE_DEFINE(mqtt_payload_stall_work, mqtt_payload_stall_work_handler);
/* Uptime (ms) at which the publication being written has stalled. */
int64_t payload_stall_at;

/* The client and the connection record are shared by the commands, which
 * wait on the broker on a hold thread, and the client's works on
 * cv_work_q. A command holds the lock while it uses them; a work that
 * finds the lock taken does not wait (cv_work_q serves every channel): it
 * is marked and runs again once the command lets go. */
K_MUTEX_DEFINE(mqtt_lock);
atomic_t mqtt_deferred;
/* The connection is the family's (the client and its record); a command
 * holding mqtt_lock holds it (conn_held, under the lock). A disconnect from
 * another channel meanwhile does not wait for the lock: it shuts the
 * connection's socket down, which ends the command's wait, and answers at
 * once; the command, letting go, ends the connection. */
cv_shared conn_shared;
bool conn_held;

int conn_sock(void *) { return client.transport.sock; }

/* The lock holder is about to close the connection's socket. */
void conn_seal() { cv_shared_seal(&conn_shared); }

int mqtt_disconnect_op();
constexpr atomic_val_t kDeferPoll = 1;
constexpr atomic_val_t kDeferKeepalive = 2;
constexpr atomic_val_t kDeferStall = 4;

void cmd_lock() {
  (void)k_mutex_lock(&mqtt_lock, K_FOREVER);
  conn_held = cv_shared_hold(&conn_shared);
}

void cmd_unlock() {
  const bool ended = conn_held && cv_shared_release(&conn_shared);
  conn_held = false;
  if (ended) {
    cv_shared_reset(&conn_shared);
    if (ctx.connected) {
      LOG_INF("MQTT disconnect asked while a command used the connection");
      (void)mqtt_disconnect_op();
    }
  }
  (void)k_mutex_unlock(&mqtt_lock);
  const atomic_val_t deferred = atomic_clear(&mqtt_deferred);
  if (deferred & kDeferPoll) {
    (void)k_work_submit_to_queue(&cv_work_q, &mqtt_poll_work);
  }
  if (deferred & kDeferKeepalive) {
    (void)k_work_reschedule_for_queue(&cv_work_q, &mqtt_keepalive_work, K_NO_WAIT);
  }
  if (deferred & kDeferStall) {
    (void)k_work_reschedule_for_queue(&cv_work_q, &mqtt_payload_stall_work, K_NO_WAIT);
  }
}

/* Takes the lock for a work on cv_work_q, or marks the work to run again
 * when the command holding it lets go (false). A work may so run once
 * more than asked; each one finds nothing to do then. */
bool work_lock(atomic_val_t work) {
  atomic_or(&mqtt_deferred, work);
  if (k_mutex_lock(&mqtt_lock, K_NO_WAIT) != 0) {
    return false;
  }
  atomic_and(&mqtt_deferred, ~work);
  return true;
}

void work_unlock() { (void)k_mutex_unlock(&mqtt_lock); }

/* Next message id: 1 to 65534. */
uint16_t next_id(uint16_t id) {
  id = static_cast<uint16_t>(id + 1);
  return id == UINT16_MAX ? 1 : id;
}

void broker_clear() { std::memset(&ctx.broker, 0, sizeof(ctx.broker)); }

/* Runs the keep-alive work when the client's next ping is due. */
void keepalive_schedule() {
  const uint32_t left = mqtt_keepalive_time_left(&client);
  (void)k_work_reschedule_for_queue(&cv_work_q, &mqtt_keepalive_work,
                                    left == 0 ? K_NO_WAIT : K_MSEC(static_cast<int64_t>(left)));
}

/* Takes the record's buffers and credentials out of the client and frees
 * the record. */
void mqtt_conn_release() {
  if (mqtt_conn == nullptr) {
    return;
  }
  ctx.username = {};
  ctx.password = {};
  client.user_name = nullptr;
  client.password = nullptr;
  client.rx_buf = nullptr;
  client.rx_buf_size = 0;
  client.tx_buf = nullptr;
  client.tx_buf_size = 0;
  client.transport.tls.hostname = nullptr;
  /* The password does not outlive the connection in the heap. */
  std::memset(mqtt_conn->password, 0, sizeof(mqtt_conn->password));
  std::free(mqtt_conn);
  mqtt_conn = nullptr;
}

/* Where the connection's URCs go: the connecting channel. Once the
 * multiplexer stopped, a channel left without a context belongs to the
 * plain UART, as the sockets opened on it do: "AT#XCMUXCLD" moves the
 * connecting channel's context there with its running command. Reads
 * ctx.pipe only; a publication being written keeps the pipe it locked. */
modem_pipe *urc_pipe() {
  modem_pipe *pipe = ctx.pipe;
  if (!cv_cmux_is_started() && cv_at_host_get_ctx_from(pipe) == nullptr) {
    if (modem_pipe *uart = cv_uart_pipe_get(); cv_at_host_get_ctx_from(uart) != nullptr) {
      pipe = uart;
    }
  }
  return pipe;
}

/* Closes the publication being written: fills the payload still missing
 * with zero bytes, then "#XMQTTEVT" with result (0, or the negative error
 * that ended the payload early), and releases the channel lock. */
void publication_end(int result) {
  modem_pipe *pipe = ctx.pipe;
  if (ctx.publish_payload_remaining > 0) {
    LOG_WRN("Publication ended with %zu B missing: %d", ctx.publish_payload_remaining, result);
  }
  while (ctx.publish_payload_remaining > 0) {
    const size_t n = std::min(ctx.publish_payload_remaining, sizeof(kPayloadFill));
    (void)data_send(pipe, kPayloadFill, n);
    ctx.publish_payload_remaining -= n;
  }
  (void)data_send(pipe, reinterpret_cast<const uint8_t *>("\r\n"), 2);
  rsp_send_to(pipe, "\r\n#XMQTTEVT: %d,%d\r\n", MQTT_EVT_PUBLISH, result);
  (void)k_work_cancel_delayable(&mqtt_payload_stall_work);
  rx_locked = false;
  rx_publication = false;
  cv_at_host_cmd_done_pipe(pipe);
}

/* Drops a publication not yet written, or ends one being written with
 * error; releases the channel lock. */
void rx_publication_reset(int error) {
  if (rx_locked) {
    publication_end(error);
  }
  rx_publication = false;
  ctx.publish_payload_remaining = 0;
  ctx.rx_topic_len = 0;
}

void mqtt_poll_cb(socket_hdk_pollcb_params *params);

/* Arms the one-shot poll callback for input on the client's socket.
 * 0 or -errno. */
int mqtt_arm_poll_cb() {
  socket_hdk_pollcb pcb{mqtt_poll_cb, ZSOCK_POLLIN, true};
  if (zsock_setsockopt(client.transport.sock, SOL_SOCKET, SO_POLLCB, &pcb, sizeof(pcb)) < 0) {
    LOG_ERR("SO_POLLCB error: %d", -errno);
    return -errno;
  }
  return 0;
}

/* Ends the connection after a failure. Runs with the lock held, on
 * cv_work_q or on a command's hold thread. */
void mqtt_connection_abort(int error) {
  LOG_ERR("MQTT connection aborted: %d", error);
  conn_seal();
  rx_publication_reset(error);
  (void)mqtt_abort(&client);
  ctx.connected = false;
  broker_clear();
  mqtt_conn_release();
  (void)k_work_cancel_delayable(&mqtt_keepalive_work);
}

/* Callable from an interrupt. */
void mqtt_poll_cb(socket_hdk_pollcb_params *params) {
  atomic_or(&mqtt_poll_revents, static_cast<uint16_t>(params->revents));
  k_work_submit_to_queue(&cv_work_q, &mqtt_poll_work);
}

/* Writes the received publication to the channel: the header and topic
 * once, then the payload as far as it has arrived. True when the
 * publication is closed, false when the rest has to wait for input (the
 * poll callback is armed again, the channel lock stays held and the stall
 * bound runs from the last payload byte). May sleep. */
bool publication_write() {
  modem_pipe *pipe = ctx.pipe;
  bool progress = false;
  if (!rx_locked) {
    cv_at_host_lock_pipe(pipe);
    rx_locked = true;
    progress = true;
    rsp_send_to(pipe, "\r\n#XMQTTMSG: %zu,%zu\r\n", ctx.rx_topic_len, ctx.publish_payload_remaining);
    (void)data_send(pipe, mqtt_conn->payload_drain, ctx.rx_topic_len);
    (void)data_send(pipe, reinterpret_cast<const uint8_t *>("\r\n"), 2);
    ctx.rx_topic_len = 0;
  }
  while (ctx.publish_payload_remaining > 0) {
    int n = mqtt_read_publish_payload(&client, mqtt_conn->payload_drain,
                                      std::min(ctx.publish_payload_remaining, kDrainLen));
    if (n == -EAGAIN) {
      (void)mqtt_arm_poll_cb();
      if (progress) {
        payload_stall_at = k_uptime_get() + kPayloadStallMs;
        (void)k_work_reschedule_for_queue(&cv_work_q, &mqtt_payload_stall_work, K_MSEC(kPayloadStallMs));
      }
      return false;
    }
    if (n <= 0) {
      /* The client has nothing more of it: the broker closed, or the
       * connection failed. */
      publication_end(n < 0 ? n : -EIO);
      return true;
    }
    (void)data_send(pipe, mqtt_conn->payload_drain, static_cast<size_t>(n));
    ctx.publish_payload_remaining -= static_cast<size_t>(n);
    progress = true;
  }
  publication_end(0);
  return true;
}

/* No payload came within the bound: the publication ends short and the
 * channel is free again. The rest of its payload, should it still come, is
 * skipped by the next input. Runs on cv_work_q. */
void mqtt_payload_stall_work_handler(k_work *) {
  if (!work_lock(kDeferStall)) {
    return;
  }
  if (rx_locked && ctx.publish_payload_remaining > 0) {
    /* A run again after a command is early when payload came meanwhile. */
    const int64_t left = payload_stall_at - k_uptime_get();
    if (left > 0) {
      (void)k_work_reschedule_for_queue(&cv_work_q, &mqtt_payload_stall_work, K_MSEC(left));
    } else {
      publication_end(-ETIMEDOUT);
    }
  }
  work_unlock();
}

void mqtt_serve(short revents);

/* Runs on cv_work_q. */
void mqtt_poll_work_handler(k_work *) {
  if (!work_lock(kDeferPoll)) {
    return;
  }
  mqtt_serve(static_cast<short>(atomic_set(&mqtt_poll_revents, 0)));
  work_unlock();
}

/* Serves the client's socket. Runs on cv_work_q, with the lock held. */
void mqtt_serve(short revents) {
  if (!ctx.connected) {
    return;
  }
  bool wrote_publication = false;
  if (revents & ZSOCK_POLLIN) {
    if (!rx_publication) {
      int err = mqtt_input(&client);
      if (err) {
        LOG_ERR("MQTT input failed: %d", err);
        mqtt_connection_abort(err);
        return;
      }
      if (!ctx.connected) {
        /* Refused or ended by the broker within this input. */
        return;
      }
    }
    if (rx_publication && mqtt_conn) {
      /* Written in the channel's output bracket: an answer of a command on
       * the channel's hold thread goes before or after it, never inside. */
      if (!publication_write()) {
        return;
      }
      wrote_publication = true;
    }
    keepalive_schedule();
  }
  if (revents & ZSOCK_POLLERR) {
    LOG_ERR("ZSOCK_POLLERR");
    mqtt_connection_abort(-EIO);
    return;
  }
  /* Input stops after one publication: what the broker sent before it
   * hung up is read first, and the input reports the close. */
  if ((revents & ZSOCK_POLLHUP) && !wrote_publication) {
    LOG_ERR("ZSOCK_POLLHUP");
    mqtt_connection_abort(-ECONNRESET);
    return;
  }
  if (revents & ZSOCK_POLLNVAL) {
    if (ctx.disconnect_requested) {
      return;
    }
    LOG_ERR("ZSOCK_POLLNVAL");
    mqtt_connection_abort(-ENOTCONN);
    return;
  }
  (void)mqtt_arm_poll_cb();
}

void mqtt_keepalive(void);

/* Runs on cv_work_q. */
void mqtt_keepalive_work_handler(k_work *) {
  if (!work_lock(kDeferKeepalive)) {
    return;
  }
  mqtt_keepalive();
  work_unlock();
}

/* Runs on cv_work_q, with the lock held. */
void mqtt_keepalive(void) {
  if (!ctx.connected) {
    return;
  }
  if (client.unacked_ping >= 2) {
    LOG_ERR("MQTT ping nack: %d", client.unacked_ping);
    mqtt_connection_abort(-ENETRESET);
    return;
  }
  int err = mqtt_live(&client);
  if (err == 0 || err == -EAGAIN) {
    keepalive_schedule();
    return;
  }
  LOG_ERR("MQTT keepalive failed: %d", err);
  mqtt_connection_abort(err);
}

/* The client's event callback, inside mqtt_input, mqtt_live,
 * mqtt_disconnect and mqtt_abort. Runs on cv_work_q. */
void mqtt_evt_handler(mqtt_client *c, const mqtt_evt *evt) {
  int err;
  switch (evt->type) {
    case MQTT_EVT_CONNACK:
      if (evt->result != 0) {
        ctx.connected = false;
      }
      break;
    case MQTT_EVT_DISCONNECT:
      ctx.connected = false;
      break;
    case MQTT_EVT_PUBLISH: {
      const mqtt_evt_publish &p = evt->param.publish;
      if (p.qos == MQTT_QOS_1_AT_LEAST_ONCE) {
        err = mqtt_send_puback(c, p.message_id);
        if (err) {
          LOG_ERR("PUBACK failed: %d", err);
        }
      } else if (p.qos == MQTT_QOS_2_EXACTLY_ONCE) {
        err = mqtt_send_pubrec(c, p.message_id);
        if (err) {
          LOG_ERR("PUBREC failed: %d", err);
        }
      }
      if (mqtt_conn == nullptr) {
        return;
      }
      if (p.payload_len > kPublishPayloadMax) {
        /* Refused before any of it goes out: the channel is not held for
         * what the broker announces, and a payload it cuts short is
         * filled up to the maximum at most. The next input skips it. */
        LOG_WRN("Publication of %u B refused", static_cast<unsigned>(p.payload_len));
        urc_send_to(urc_pipe(), "\r\n#XMQTTEVT: %d,%d\r\n", MQTT_EVT_PUBLISH, -EMSGSIZE);
        return;
      }
      ctx.rx_topic_len = std::min<size_t>(p.topic.size, kDrainLen);
      std::memcpy(mqtt_conn->payload_drain, p.topic.utf8, ctx.rx_topic_len);
      ctx.publish_payload_remaining = p.payload_len;
      rx_publication = true;
      return;
    }
    case MQTT_EVT_PUBACK:
      LOG_DBG("%s: PUBACK id=%u", __func__, evt->param.message_id);
      break;
    case MQTT_EVT_PUBREC:
      LOG_DBG("%s: PUBREC id=%u", __func__, evt->param.message_id);
      if (evt->result == 0) {
        err = mqtt_send_pubrel(c, evt->param.message_id);
        if (err) {
          LOG_ERR("QoS2 release failed: %d", err);
        }
      }
      break;
    case MQTT_EVT_PUBREL:
      LOG_DBG("%s: PUBREL id=%u", __func__, evt->param.message_id);
      if (evt->result == 0) {
        err = mqtt_send_pubcomp(c, evt->param.message_id);
        if (err) {
          LOG_ERR("QoS2 complete failed: %d", err);
        }
      }
      break;
    case MQTT_EVT_PUBCOMP:
      LOG_DBG("%s: PUBCOMP id=%u", __func__, evt->param.message_id);
      break;
    case MQTT_EVT_SUBACK:
      LOG_DBG("%s: SUBACK id=%u", __func__, evt->param.suback.message_id);
      break;
    case MQTT_EVT_UNSUBACK:
      LOG_DBG("%s: UNSUBACK id=%u", __func__, evt->param.message_id);
      break;
    default:
      break;
  }
  urc_send_to(urc_pipe(), "\r\n#XMQTTEVT: %d,%d\r\n", evt->type, evt->result);
}

/* (Re)initialises the client with the stored client id. -EINVAL while
 * connected or for a clean-session flag above 1. */
int do_mqtt_config(uint16_t keep_alive, uint16_t clean_session) {
  if (ctx.connected || clean_session > 1) {
    return -EINVAL;
  }
  mqtt_client_init(&client);
  client.evt_cb = mqtt_evt_handler;
  ctx.client_id = {reinterpret_cast<const uint8_t *>(mqtt_clientid), static_cast<uint32_t>(std::strlen(mqtt_clientid))};
  client.client_id = ctx.client_id;
  client.keepalive = keep_alive;
  client.clean_session = static_cast<uint8_t>(clean_session);
  return 0;
}

/* The result of a command's packet send. A packet that did not go whole
 * (the send time-out, a reset connection) leaves the broker's byte stream
 * broken: the connection ends. Invoked with the lock held. */
int packet_sent(int err) {
  if (err && err != -EINVAL && err != -EMSGSIZE && err != -ENOTCONN && ctx.connected) {
    mqtt_connection_abort(err);
  }
  return err;
}

/* Publishes one inline payload with the prepared parameters. Invoked by
 * the publish command with the lock (and so the connection's hold) taken:
 * taking them again here would count a second hold that the inner let-go
 * clears the mark of, so that the outer one never gives it back. May
 * sleep. */
int do_mqtt_publish(const uint8_t *data, size_t len) {
  if (!ctx.connected || mqtt_conn == nullptr) {
    return -ENOTCONN;
  }
  mqtt_conn->pub_param.payload = {data, static_cast<uint32_t>(len)};
  return packet_sent(mqtt_publish(&client, &mqtt_conn->pub_param));
}

/* Publishes one data-mode chunk with the data-mode publication's own
 * parameters; chunks after the first take a new message id from the
 * connection's. May sleep. */
int do_mqtt_publish_chunk(const uint8_t *data, size_t len) {
  cmd_lock();
  int err = -ENOTCONN;
  if (ctx.connected && mqtt_conn != nullptr) {
    if (dm_pub.chunk_sent) {
      mqtt_conn->pub_param.message_id = next_id(mqtt_conn->pub_param.message_id);
      dm_pub.message_id = mqtt_conn->pub_param.message_id;
    }
    mqtt_publish_param pp{};
    pp.topic = {reinterpret_cast<const uint8_t *>(dm_pub.topic), static_cast<uint32_t>(dm_pub.topic_len)};
    pp.qos = dm_pub.qos;
    pp.retain_flag = dm_pub.retain;
    pp.message_id = dm_pub.message_id;
    pp.payload = {data, static_cast<uint32_t>(len)};
    err = packet_sent(mqtt_publish(&client, &pp));
    if (err == 0) {
      dm_pub.chunk_sent = true;
    }
  }
  cmd_unlock();
  return err;
}

/* Data-mode handler: each chunk is one publication. Runs on cv_work_q, or
 * with CMUX on the channel's hold thread. */
int mqtt_datamode_callback(uint8_t op, const uint8_t *data, int len, uint8_t flags) {
  /* Every operation comes with the publishing channel as the current
   * context. */
  cv_at_host_ctx *const me = cv_at_host_get_current();
  if (op == DATAMODE_CANCEL) {
    /* A publication under way ends within the connection's send
     * time-out, on the hold thread; its result is dropped. */
    return 0;
  }
  if (op == DATAMODE_EXIT) {
    LOG_DBG("%s: MQTT data mode exit", __func__);
    cv_at_host_ctx *expected = me;
    (void)dm_pub.owner.compare_exchange_strong(expected, nullptr);
    return 0;
  }
  if (dm_pub.owner.load() != me) {
    LOG_ERR("Data mode publication of another channel");
    exit_datamode_handler(me, -EINVAL);
    return -EINVAL;
  }
  if (flags & CV_DATAMODE_FLAGS_MORE_DATA) {
    LOG_ERR("Data mode buffer overflow");
    exit_datamode_handler(me, -EOVERFLOW);
    return -EOVERFLOW;
  }
  /* Chunks after the first are publications of their own: reusing an id
   * still in flight would make the broker take them for a resend. The
   * connection is used under the lock: a disconnect may free it. */
  int ret = do_mqtt_publish_chunk(data, static_cast<size_t>(len));
  if (ret < 0) {
    LOG_ERR("Send failed: %d", ret);
    return ret;
  }
  return len;
}

/* A string parameter where an empty one means "". */
int optional_string_get(at_parser *parser, size_t index, char *value, size_t *len) {
  int err = util_string_get(parser, index, value, len);
  if (err == -ENODATA) {
    value[0] = '\0';
    *len = 0;
    return 0;
  }
  return err;
}

/* Connects; invoked with the lock held, which it lets go while it waits
 * on the broker. */
int mqtt_connect_op(int op, at_parser *parser, uint32_t param_count) {
  if (ctx.connected) {
    return -EISCONN;
  }
  if (connecting) {
    return -EALREADY;
  }
  mqtt_conn_release();
  mqtt_conn = static_cast<struct mqtt_conn *>(std::calloc(1, sizeof(struct mqtt_conn)));
  if (mqtt_conn == nullptr) {
    LOG_ERR("Failed to allocate %s", "MQTT connection");
    return -ENOMEM;
  }
  size_t ulen = sizeof(mqtt_conn->username);
  size_t plen = sizeof(mqtt_conn->password);
  size_t url_len = sizeof(mqtt_conn->broker_url);
  int err = optional_string_get(parser, 2, mqtt_conn->username, &ulen);
  if (!err) err = optional_string_get(parser, 3, mqtt_conn->password, &plen);
  if (!err) err = util_string_get(parser, 4, mqtt_conn->broker_url, &url_len);
  if (!err) err = at_parser_uint16_get(parser, 5, &mqtt_broker_port);
  int32_t sec_tag = -1;
  if (!err && param_count > 6) {
    err = at_parser_int32_get(parser, 6, &sec_tag);
  }
  if (err) {
    mqtt_conn_release();
    return err;
  }
  ctx.username = {reinterpret_cast<const uint8_t *>(mqtt_conn->username), static_cast<uint32_t>(ulen)};
  ctx.password = {reinterpret_cast<const uint8_t *>(mqtt_conn->password), static_cast<uint32_t>(plen)};
  ctx.sec_tag = sec_tag;
  ctx.family = op == MQTTC_CONNECT ? NET_AF_INET : NET_AF_INET6;
  ctx.pipe = cv_at_host_get_current_pipe();
  client.rx_buf = mqtt_conn->rx;
  client.rx_buf_size = sizeof(mqtt_conn->rx);
  client.tx_buf = mqtt_conn->tx;
  client.tx_buf_size = sizeof(mqtt_conn->tx);

  net_sockaddr sa{};
  if (util_resolve_host(0, mqtt_conn->broker_url, mqtt_broker_port, ctx.family, &sa) != 0) {
    mqtt_conn_release();
    return -EAGAIN;
  }
  broker_clear();
  std::memcpy(&ctx.broker, &sa, ctx.family == NET_AF_INET ? sizeof(net_sockaddr_in) : sizeof(net_sockaddr_in6));
  client.broker = &ctx.broker.sa;

  client.user_name = ctx.username.size ? &ctx.username : nullptr;
  client.password = (ctx.username.size && ctx.password.size) ? &ctx.password : nullptr;

  if (ctx.sec_tag != -1) {
    client.transport.type = MQTT_TRANSPORT_SECURE;
    client.transport.tls = {};
    client.transport.tls.peer_verify = TLS_PEER_VERIFY_REQUIRED;
    client.transport.tls.sec_tag_list = &ctx.sec_tag;
    client.transport.tls.sec_tag_count = 1;
    client.transport.tls.hostname = mqtt_conn->broker_url;
  } else {
    client.transport.type = MQTT_TRANSPORT_NON_SECURE;
    client.transport.tls = {};
  }

  /* The connect and its TLS handshake end within the send time-out, as a
   * socket's connect does; the time-out bounds every later send too. */
  client.transport.send_timeout = {CV_SOCKET_SEND_TIMEOUT_S, 0};

  /* A failed connect closes its socket. */
  conn_seal();
  /* The wait on the broker goes on without the lock, so that the other
   * channels' MQTT commands and the works answer meanwhile. */
  connecting = true;
  cmd_unlock();
  err = mqtt_connect(&client);
  cmd_lock();
  connecting = false;
  if (err) {
    LOG_ERR("MQTT connect failed: %d", err);
    broker_clear();
    mqtt_conn_release();
    return err;
  }
  ctx.connected = true;
  ctx.disconnect_requested = false;
  err = mqtt_arm_poll_cb();
  if (err) {
    /* Without polling the connection cannot be served: close it. */
    (void)mqtt_abort(&client);
    ctx.connected = false;
    broker_clear();
    mqtt_conn_release();
    return err;
  }
  keepalive_schedule();
  return 0;
}

int mqtt_disconnect_op() {
  if (!ctx.connected) {
    return -ENOTCONN;
  }
  ctx.disconnect_requested = true;
  conn_seal();
  int err = mqtt_disconnect(&client);
  if (err) {
    LOG_WRN("MQTT disconnect failed: %d, aborting", err);
    mqtt_connection_abort(err);
    return 0;
  }
  (void)k_work_cancel_delayable(&mqtt_keepalive_work);
  ctx.connected = false;
  rx_publication_reset(-ECONNABORTED);
  broker_clear();
  mqtt_conn_release();
  return 0;
}

/* Reads a topic parameter into buf (kTopicMax + 1 bytes). */
int topic_get(at_parser *parser, size_t index, char *buf, size_t *len) {
  *len = kTopicMax + 1;
  return util_string_get(parser, index, buf, len);
}

int subscription(at_parser *parser, bool subscribe) {
  char topic[kTopicMax + 1];
  size_t len;
  int err = topic_get(parser, 1, topic, &len);
  if (err) {
    return err;
  }
  uint16_t qos = 0;
  if (subscribe) {
    err = at_parser_uint16_get(parser, 2, &qos);
    if (err) {
      return err;
    }
  }
  sub_msg_id = next_id(sub_msg_id);
  if (qos > MQTT_QOS_2_EXACTLY_ONCE) {
    return -EINVAL;
  }
  const mqtt_topic t{{reinterpret_cast<const uint8_t *>(topic), static_cast<uint32_t>(len)},
                     static_cast<uint8_t>(qos)};
  const mqtt_subscription_list list{&t, 1, sub_msg_id};
  return packet_sent(subscribe ? mqtt_subscribe(&client, &list) : mqtt_unsubscribe(&client, &list));
}

}  // namespace

/* ------------------------------------------------------------ commands */

int handle_at_mqtt_config(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      if (ctx.connected) {
        return -EINVAL;
      }
      /* Everything is checked before anything changes. */
      char id[kClientIdMax + 1];
      size_t len = sizeof(id);
      int err = util_string_get(parser, 1, id, &len);
      if (err) {
        return err;
      }
      uint16_t keep_alive = kKeepAliveDefault;
      uint16_t clean_session = kCleanSessionDefault;
      if (param_count > 2) {
        err = at_parser_uint16_get(parser, 2, &keep_alive);
      }
      if (!err && param_count > 3) {
        err = at_parser_uint16_get(parser, 3, &clean_session);
      }
      if (err) {
        return err;
      }
      if (clean_session > 1) {
        return -EINVAL;
      }
      /* A connection command of another channel uses the client now. */
      if (k_mutex_lock(&mqtt_lock, K_NO_WAIT) != 0) {
        return -EBUSY;
      }
      if (connecting) {
        work_unlock();
        return -EBUSY;
      }
      std::memcpy(mqtt_clientid, id, len + 1);
      err = do_mqtt_config(keep_alive, clean_session);
      work_unlock();
      return err;
    }
    case AT_PARSER_CMD_TYPE_READ:
      rsp_send("\r\n#XMQTTCFG: \"%s\",%d,%d\r\n", mqtt_clientid, client.keepalive, client.clean_session);
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XMQTTCFG: <client_id>,<keep_alive>,<clean_session>\r\n");
      return 0;
    default:
      return -EINVAL;
  }
}

namespace {

int mqtt_connect_cmd(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      uint16_t op;
      int err = at_parser_uint16_get(parser, 1, &op);
      if (err) {
        return err;
      }
      if (op == MQTTC_CONNECT || op == MQTTC_CONNECT6) {
        return mqtt_connect_op(op, parser, param_count);
      }
      if (op == MQTTC_DISCONNECT) {
        return mqtt_disconnect_op();
      }
      return -EINVAL;
    }
    case AT_PARSER_CMD_TYPE_READ:
      if (!ctx.connected || mqtt_conn == nullptr) {
        rsp_send("\r\n#XMQTTCON: %d\r\n", 0);
      } else if (ctx.sec_tag == -1) {
        rsp_send("\r\n#XMQTTCON: %d,\"%s\",\"%s\",%d\r\n", 1, mqtt_clientid, mqtt_conn->broker_url,
                 mqtt_broker_port);
      } else {
        rsp_send("\r\n#XMQTTCON: %d,\"%s\",\"%s\",%d,%d\r\n", 1, mqtt_clientid, mqtt_conn->broker_url,
                 mqtt_broker_port, static_cast<int>(ctx.sec_tag));
      }
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XMQTTCON: (%d,%d,%d),<username>,<password>,<url>,<port>,<sec_tag>\r\n", MQTTC_DISCONNECT,
               MQTTC_CONNECT, MQTTC_CONNECT6);
      return 0;
    default:
      return -EINVAL;
  }
}

/* The publish command's work; *datamode_len >= 0 asks for data mode with
 * that length once the lock is let go. Invoked with the lock held. */
int mqtt_publish_cmd(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count, int32_t *datamode_len) {
  if (!ctx.connected || mqtt_conn == nullptr) {
    return -ENOTCONN;
  }
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      char topic[kTopicMax + 1];
      size_t topic_len;
      int err = topic_get(parser, 1, topic, &topic_len);
      if (err) {
        return err;
      }
      /* The message stays in the command line's buffer. */
      const char *msg = nullptr;
      size_t msg_len = 0;
      uint16_t qos = MQTT_QOS_0_AT_MOST_ONCE;
      uint16_t retain = 0;
      int32_t data_len = 0;
      if (param_count > 2) {
        err = at_parser_string_ptr_get(parser, 2, &msg, &msg_len);
        if (err == -ENODATA) {
          msg_len = 0;
          err = 0;
        }
      }
      if (!err && param_count > 3) {
        err = at_parser_uint16_get(parser, 3, &qos);
      }
      if (!err && param_count > 4) {
        err = at_parser_uint16_get(parser, 4, &retain);
      }
      if (!err && param_count > 5) {
        err = at_parser_int32_get(parser, 5, &data_len);
        if (!err && (data_len < 0 || data_len > kDataLenMax || (data_len != 0 && msg_len != 0))) {
          err = -EINVAL;
        }
      }
      if (err) {
        return err;
      }
      if (qos > MQTT_QOS_2_EXACTLY_ONCE || retain > 1) {
        return -EINVAL;
      }
      mqtt_publish_param &pp = mqtt_conn->pub_param;
      if (msg_len > 0) {
        std::memcpy(mqtt_conn->pub_topic, topic, topic_len + 1);
        pp.topic = {reinterpret_cast<const uint8_t *>(mqtt_conn->pub_topic), static_cast<uint32_t>(topic_len)};
        pp.qos = static_cast<uint8_t>(qos);
        pp.retain_flag = retain != 0;
        pp.dup_flag = false;
        pp.message_id = next_id(pp.message_id);
        return do_mqtt_publish(reinterpret_cast<const uint8_t *>(msg), msg_len);
      }
      /* One data-mode publication at a time: a second channel's is refused
       * before its data mode starts. An owner no longer in the context
       * list, or this very channel (which runs a command, so it is not in
       * data mode), lost its data mode without its end. */
      cv_at_host_ctx *const me = cv_at_host_get_current();
      cv_at_host_ctx *owner = nullptr;
      while (!dm_pub.owner.compare_exchange_strong(owner, me)) {
        if (owner != me && cv_at_host_ctx_is_valid(owner)) {
          LOG_ERR("Data mode publication of another channel runs");
          return -EBUSY;
        }
      }
      std::memcpy(dm_pub.topic, topic, topic_len + 1);
      dm_pub.topic_len = topic_len;
      dm_pub.qos = static_cast<uint8_t>(qos);
      dm_pub.retain = retain != 0;
      pp.message_id = next_id(pp.message_id);
      dm_pub.message_id = pp.message_id;
      dm_pub.chunk_sent = false;
      *datamode_len = data_len;
      return 0;
    }
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XMQTTPUB: <topic>,<msg>,(0,1,2),(0,1)[,<data_len>]\r\n");
      return 0;
    default:
      return -EINVAL;
  }
}

/* The subscription commands' work. Invoked with the lock held. */
int mqtt_subscription_cmd(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count, bool subscribe) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET:
      if (!ctx.connected) {
        return -ENOTCONN;
      }
      if (param_count != (subscribe ? 3u : 2u)) {
        return -EINVAL;
      }
      return subscription(parser, subscribe);
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send(subscribe ? "\r\n#XMQTTSUB: <topic>,(0,1,2)\r\n" : "\r\n#XMQTTUNSUB: <topic>\r\n");
      return 0;
    default:
      return -EINVAL;
  }
}

}  // namespace

/* The connection commands wait on the broker (on a hold thread): each
 * holds the lock while it uses the client. */
int handle_at_mqtt_connect(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  uint16_t op = 0;
  const bool disconnect =
      cmd_type == AT_PARSER_CMD_TYPE_SET && at_parser_uint16_get(parser, 1, &op) == 0 && op == MQTTC_DISCONNECT;
  if (disconnect && k_mutex_lock(&mqtt_lock, K_NO_WAIT) != 0) {
    /* A command of another channel uses the connection. */
    if (ctx.connected && cv_shared_end_with(&conn_shared, conn_sock, nullptr)) {
      LOG_INF("MQTT disconnect: the command using the connection ends it");
      return 0;
    }
  } else if (disconnect) {
    (void)k_mutex_unlock(&mqtt_lock);
  }
  cmd_lock();
  const int ret = mqtt_connect_cmd(cmd_type, parser, param_count);
  cmd_unlock();
  return ret;
}

int handle_at_mqtt_publish(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  int32_t datamode_len = -1;
  cmd_lock();
  const int ret = mqtt_publish_cmd(cmd_type, parser, param_count, &datamode_len);
  cmd_unlock();
  if (ret || datamode_len < 0) {
    return ret;
  }
  const int err = enter_datamode(mqtt_datamode_callback, static_cast<size_t>(datamode_len));
  if (err) {
    cv_at_host_ctx *expected = cv_at_host_get_current();
    (void)dm_pub.owner.compare_exchange_strong(expected, nullptr);
  }
  return err;
}

int handle_at_mqtt_subscribe(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  cmd_lock();
  const int ret = mqtt_subscription_cmd(cmd_type, parser, param_count, true);
  cmd_unlock();
  return ret;
}

int handle_at_mqtt_unsubscribe(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  cmd_lock();
  const int ret = mqtt_subscription_cmd(cmd_type, parser, param_count, false);
  cmd_unlock();
  return ret;
}

/* ------------------------------------------------------ command table */

CV_AT_CMD(xmqttcfg, "AT#XMQTTCFG", handle_at_mqtt_config, cv_at_runs_here);
CV_AT_CMD(xmqttcon, "AT#XMQTTCON", handle_at_mqtt_connect, cv_at_waits);
CV_AT_CMD(xmqttpub, "AT#XMQTTPUB", handle_at_mqtt_publish, cv_at_waits);
CV_AT_CMD(xmqttsub, "AT#XMQTTSUB", handle_at_mqtt_subscribe, cv_at_waits);
CV_AT_CMD(xmqttunsub, "AT#XMQTTUNSUB", handle_at_mqtt_unsubscribe, cv_at_waits);

/* ------------------------------------------------------ unit interface */

int cv_at_mqtt_init(void) {
  ctx = {};
  ctx.sec_tag = -1;
  std::memcpy(mqtt_clientid, kDefaultClientId, sizeof(kDefaultClientId));
  return do_mqtt_config(kKeepAliveDefault, kCleanSessionDefault);
}
SYS_INIT(cv_at_mqtt_init, APPLICATION, CV_INIT_PRIO_MQTT);

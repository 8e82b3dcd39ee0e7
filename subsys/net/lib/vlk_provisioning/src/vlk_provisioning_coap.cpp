/*
 * Provisioning exchange over CoAP/DTLS on the modem's sockets: connect,
 * POST the JWT to "p/auth-jwt", GET a batch from "p/cmd", have the codec
 * run it, POST the responses to "p/rsp", and repeat until the server has
 * no more commands or a batch ends with "finished".
 */
#include "vlk_provisioning_coap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modem_info.h"
#include "modem_key_mgmt.h"
#include "net/coap_client.h"
#include "net/socket.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "rtos/sys_heap.h"
#include "vlk_provisioning_codec.h"

// Runs a provisioning session over one shared CoAP client, one receive buffer and one send buffer,
// so sessions must not overlap. vlk_provisioning_coap_init has to succeed before
// vlk_provisioning_coap_req, which connects, makes the token and leaves the rounds of fetching,
// running and answering to exchange. Each request blocks in send_coap_request until a callback on
// the client's receive thread has stored the result in the context and given coap_response.
// socket_keep_open decides whether the responses go over the existing DTLS session or a new one.
LOG_MODULE_REGISTER(vlk_provisioning_coap, LOG_LEVEL_INF);

namespace {

constexpr int kMaxSubmissions = 12;
constexpr size_t kAuthPathSize = 73;
constexpr size_t kCmdPathSize = 105;
constexpr size_t kFwVersionSize = 41;
// A CoAP code is the class times 32 plus the detail: 2.01 is 2 * 32 + 1 = 65, and 4.04 is 4 * 32 +
// 4 = 132.
constexpr int16_t kCode201 = 65;
constexpr int16_t kCode204 = 68;
constexpr int16_t kCode205 = 69;
constexpr int16_t kCode404 = 132;

coap_client client;
bool client_ready;
K_SEM_DEFINE(coap_response, 0, 1);
// Set by socket_setup for each new connection, and cleared by exchange when the session can't be
// carried past the commands, which makes it close the socket and connect again.
bool socket_keep_open;
char rx_buf[CONFIG_VLK_PROVISIONING_RX_BUF_SZ];
char tx_buf[CONFIG_VLK_PROVISIONING_TX_BUF_SZ];
const char *host_name = CONFIG_VLK_PROVISIONING_COAP_HOSTNAME;
const char *host_port = CONFIG_VLK_PROVISIONING_COAP_PORT;
int response_timeout_s = CONFIG_VLK_PROVISIONING_COAP_TIMEOUT_SECONDS;

// The TLS options must be in place before zsock_connect, because the DTLS handshake depends on
// them. A failed option makes socket_connect give up the socket.
int socket_setup(int fd) {
  const int verify = TLS_PEER_VERIFY_REQUIRED;
  if (zsock_setsockopt(fd, SOL_TLS, TLS_PEER_VERIFY, &verify, sizeof(verify))) {
    LOG_ERR("Failed to setup peer verification, err %d", errno);
    return -errno;
  }
  const vlk_sec_tag_t tags[] = {CONFIG_VLK_PROVISIONING_ROOT_CA_SEC_TAG};
  if (zsock_setsockopt(fd, SOL_TLS, TLS_SEC_TAG_LIST, tags, sizeof(tags))) {
    LOG_ERR("Failed to setup TLS sec tag, err %d", errno);
    return -errno;
  }
  const int cache = 1;
  if (zsock_setsockopt(fd, SOL_TLS, TLS_SESSION_CACHE, &cache, sizeof(cache))) {
    LOG_ERR("Failed to set TLS_SESSION_CACHE option: %d", errno);
    return -errno;
  }
  if (zsock_setsockopt(fd, SOL_TLS, TLS_HOSTNAME, host_name, static_cast<net_socklen_t>(strlen(host_name)))) {
    LOG_ERR("Failed to setup TLS hostname, err %d", errno);
    return -errno;
  }
  // With a connection ID the server can still recognise the session if the device's address
  // changes, which may happen when the modem goes offline and comes back.
  const int cid = 1;
  if (zsock_setsockopt(fd, SOL_TLS, TLS_DTLS_CID, &cid, sizeof(cid))) {
    LOG_ERR("Failed to enable connection ID, err %d", errno);
    return -errno;
  }
  // The codec may have the modem taken offline to run AT commands, and exchange counts on this
  // option to send the responses over the same socket afterwards.
  const int keep = 1;
  if (zsock_setsockopt(fd, SOL_SOCKET, SO_KEEPOPEN, &keep, sizeof(keep))) {
    LOG_ERR("Failed to set socket option SO_KEEPOPEN, err %d", errno);
    socket_keep_open = false;
    return -errno;
  }
  socket_keep_open = true;
  return 0;
}

/* May sleep. */
int socket_connect(int *const fd) {
  zsock_addrinfo hints = {};
  hints.ai_socktype = NET_SOCK_DGRAM;
  hints.ai_protocol = NET_IPPROTO_UDP;
  zsock_addrinfo *addr = nullptr;
  const int rc = zsock_getaddrinfo(host_name, host_port, &hints, &addr);
  if (rc != 0 || addr == nullptr) {
    LOG_ERR("Unable to resolve address");
    return -EFAULT;
  }
  int err = 0;
  *fd = zsock_socket(addr->ai_family, NET_SOCK_DGRAM, NET_IPPROTO_DTLS_1_2);
  if (*fd < 0) {
    LOG_ERR("Failed to create UDP socket %d", errno);
    err = -errno;
    *fd = -1;
  } else {
    LOG_DBG("DTLS setup");
    err = socket_setup(*fd);
    if (err == 0) {
      if (zsock_connect(*fd, addr->ai_addr, addr->ai_addrlen)) {
        LOG_ERR("Failed to connect UDP socket %d", errno);
        err = -errno;
      } else {
        LOG_DBG("Connected");
      }
    }
    // The descriptor goes back to -1 after a failure, so a later socket_close does nothing.
    if (err) {
      (void)zsock_close(*fd);
      *fd = -1;
    }
  }
  // zsock_connect still needs the address, so it is freed only here, on the path shared by success
  // and failure.
  zsock_freeaddrinfo(addr);
  return err;
}

// A second call does nothing, because the first leaves -1 behind. The client's copy of the
// descriptor is cleared before the close, so that it doesn't go on using a number the system may
// hand out again.
void socket_close(int *const fd) {
  if (*fd < 0) {
    return;
  }
  const int sock = *fd;
  client.fd = -1;
  *fd = -1;
  if (zsock_close(sock)) {
    LOG_WRN("Failed to close socket, error: %d", errno);
  }
}

/* CoAP client receive thread. */
void coap_callback(const coap_client_response_data *data, void *user_data) {
  auto *ctx = static_cast<vlk_provisioning_coap_context *>(user_data);
  // The semaphore is given even without data or context; otherwise the sender would sit out its
  // whole timeout.
  if (data == nullptr) {
    LOG_WRN("CoAP response data is NULL");
    if (ctx != nullptr) {
      ctx->code = -EINVAL;
    }
    k_sem_give(&coap_response);
    return;
  }
  if (ctx == nullptr) {
    LOG_WRN("CoAP context not provided");
    k_sem_give(&coap_response);
    return;
  }
  ctx->code = data->result_code;
  const bool success = data->result_code == kCode201 || data->result_code == kCode204 ||
                       data->result_code == kCode205;
  if (success && data->payload != nullptr && data->payload_len > 0) {
    // Offset 0 starts a new body, so the length left by an earlier answer is dropped.
    if (data->offset == 0) {
      ctx->response_len = 0;
    }
    // The offset is compared first so that the subtraction can't wrap. With a 1000-byte buffer and
    // offset 900, a block of 100 bytes fits and one of 101 is refused.
    if (data->offset > ctx->rx_buf_len || data->payload_len > ctx->rx_buf_len - data->offset) {
      LOG_ERR("RX buffer too small");
      ctx->code = -ENOMEM;
      k_sem_give(&coap_response);
      return;
    }
    memcpy(ctx->rx_buf + data->offset, data->payload, data->payload_len);
    ctx->response = ctx->rx_buf;
    // The length is the furthest byte reached, not a sum. Blocks of 512 bytes at offset 0 and 100
    // at offset 512 give 612, and a repeat of the second leaves it at 612.
    if (data->offset + data->payload_len > ctx->response_len) {
      ctx->response_len = data->offset + data->payload_len;
    }
  } else if (success && data->offset == 0) {
    ctx->response_len = 0;
  }
  // Blocks before the last one don't wake the sender, so it sees the body only when it is whole or
  // the request has failed.
  if (data->last_block || data->result_code < 0) {
    k_sem_give(&coap_response);
  }
}

/* CoAP client receive thread: the answer to the session-suspend request.
 * Only its code counts; a payload is not copied, since the command batch
 * is decoded from the receive buffer meanwhile. */
void suspend_callback(const coap_client_response_data *data, void *user_data) {
  auto *ctx = static_cast<vlk_provisioning_coap_context *>(user_data);
  if (ctx != nullptr) {
    ctx->code = data != nullptr ? data->result_code : static_cast<int16_t>(-EINVAL);
  }
  if (data == nullptr || data->last_block || data->result_code < 0) {
    k_sem_give(&coap_response);
  }
}

/* May sleep. 0 with the code in ctx->code, or a negative errno. A request
 * left unanswered is cancelled, so that its slot and socket are free for
 * the next one and a late answer reaches no buffer. */
int send_coap_request(coap_method method, const char *path, const uint8_t *payload, size_t len,
                      vlk_provisioning_coap_context *ctx, bool confirmable,
                      coap_client_response_cb_t cb = coap_callback) {
  coap_client_request req = {};
  req.method = method;
  req.confirmable = confirmable;
  // strcpy has no bound of its own, so an overlong path is turned away first.
  if (strlen(path) > CONFIG_COAP_CLIENT_MAX_PATH_LENGTH) {
    return -EINVAL;
  }
  strcpy(req.path, path);
  req.fmt = COAP_CONTENT_FORMAT_APP_CBOR;
  req.payload = payload;
  req.len = len;
  req.cb = cb;
  req.user_data = ctx;
  // The GET asks for its answer in blocks, which coap_callback puts together by offset.
  if (method == COAP_METHOD_GET) {
    req.options[0] = coap_client_option_initial_block2();
    req.num_options = 1;
  }
  ctx->code = 0;
  // Cleared before the request is submitted: a leftover give from an earlier request would end the
  // wait at once, and a reset after submission could wipe out a fast answer.
  k_sem_reset(&coap_response);
  int err = -EAGAIN;
  // -EAGAIN is taken as a passing refusal and tried again after one acknowledgement timeout;
  // another error ends the loop at once. There is no sleep after the last attempt, so 12
  // submissions mean at most 11 sleeps.
  for (int i = 0; i < kMaxSubmissions; i++) {
    err = coap_client_req(&client, ctx->connect_socket, nullptr, &req, nullptr);
    if (err != -EAGAIN) {
      break;
    }
    if (i + 1 < kMaxSubmissions) {
      k_sleep(K_MSEC(coap_get_transmission_parameters().ack_timeout));
    }
  }
  if (err) {
    return err;
  }
  err = k_sem_take(&coap_response, K_SECONDS(response_timeout_s));
  if (err) {
    coap_client_cancel_request(&client, &req);
  }
  return err;
}

// Called for codes the caller did not expect. Both 160 and 163 become -EBUSY, so a caller can
// treat a server-side failure as temporary, while the refusals of the device keep errors of their
// own.
int response_code_to_error(int code) {
  switch (code) {
    case 128:
      LOG_ERR("Bad request");
      return -EINVAL;
    case 129:
      LOG_ERR("Device not authorized");
      return -EACCES;
    case 131:
      LOG_ERR("Device provided wrong auth credentials");
      return -EPERM;
    case 132:
      LOG_ERR("Resource not found");
      return -ENOENT;
    case 134:
      LOG_ERR("Invalid Accept Headers");
      return -EINVAL;
    case 160:
      LOG_ERR("Internal server error");
      return -EBUSY;
    case 163:
      LOG_ERR("Service unavailable");
      return -EBUSY;
    default:
      LOG_ERR("Unknown response code %d", code);
      return -ENOTSUP;
  }
}

/* May sleep. */
int authenticate(const char *token, vlk_provisioning_coap_context *ctx) {
  char mver[kFwVersionSize] = {};
  int err = modem_info_get_fw_version(mver, sizeof(mver));
  if (err < 0) {
    LOG_ERR("Failed to get modem FW version");
    LOG_ERR("Failed to generate path");
    return err;
  }
  char path[kAuthPathSize];
  const int n = snprintf(path, sizeof(path), "p/auth-jwt?mver=%s&cver=%s", mver, VLK_PROVISIONING_SDK_VERSION);
  // snprintf returns the length it needed, so a result equal to the buffer size already means the
  // path was cut short, and it is not sent.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
    LOG_ERR("Failed to generate path");
    return -ENOMEM;
  }
  err = send_coap_request(COAP_METHOD_POST, path, reinterpret_cast<const uint8_t *>(token), strlen(token), ctx, true);
  if (err) {
    LOG_ERR("Failed to send CoAP request");
    return err;
  }
  if (ctx->code == kCode201) {
    return 0;
  }
  if (ctx->code < 0) {
    return ctx->code;
  }
  return response_code_to_error(ctx->code);
}

// If authentication fails the socket stays open; vlk_provisioning_coap_req closes it at its end.
int connect_and_authenticate(const char *token, vlk_provisioning_coap_context *ctx) {
  const int err = socket_connect(&ctx->connect_socket);
  if (err) {
    return err;
  }
  client.fd = ctx->connect_socket;
  return authenticate(token, ctx);
}

/* One exchange with the token held; may sleep. */
int exchange(const char *token, vlk_provisioning_coap_context *ctx) {
  // Declared outside the loop, so there is one retry for the whole exchange, not one per batch.
  bool second_chance_used = false;
  int ret = authenticate(token, ctx);
  if (ret) {
    return ret;
  }
  for (;;) {
    LOG_DBG("Requesting commands");
    char path[kCmdPathSize];
    // The ID of the last command the codec got through tells the server where to go on, so it must
    // be read afresh in each round.
    snprintf(path, sizeof(path), "p/cmd?after=%s&rxMaxSize=%d&txMaxSize=%d&limit=%d",
             vlk_provisioning_codec_get_latest_cmd_id(), CONFIG_VLK_PROVISIONING_RX_BUF_SZ,
             CONFIG_VLK_PROVISIONING_TX_BUF_SZ, CONFIG_VLK_PROVISIONING_CBOR_RECORDS);
    ret = send_coap_request(COAP_METHOD_GET, path, nullptr, 0, ctx, true);
    if (ret) {
      LOG_ERR("Failed to send CoAP request");
      return ret;
    }
    if (!socket_keep_open) {
      socket_close(&ctx->connect_socket);
    }
    if (ctx->code < 0) {
      return ctx->code;
    }
    if (ctx->code != kCode205) {
      return response_code_to_error(ctx->code);
    }
    if (ctx->response_len == 0) {
      LOG_DBG("No commands to process on server side");
      return -ENODATA;
    }

    // The codec keeps a pointer to this struct, so it must stay alive until the commands have been
    // processed. opkt_sz goes in as the room in tx_buf and comes back as the length of the encoded
    // responses.
    cdc_context cdc = {};
    cdc.ipkt = ctx->response;
    cdc.ipkt_sz = ctx->response_len;
    cdc.opkt = tx_buf;
    cdc.opkt_sz = sizeof(tx_buf);
    // tx_buf serves twice: exec_at builds its command text there, and the responses are encoded
    // over it once the last command has run. The answers themselves are held on the heap until
    // then.
    vlk_provisioning_codec_setup(&cdc, tx_buf, sizeof(tx_buf));

    if (socket_keep_open) {
      // Sent before the commands run, while the modem is still online. A timeout or a 4.04 does
      // not end the batch; it only means that the responses need a new connection.
      ret = send_coap_request(COAP_METHOD_POST, "/.dtls/suspend", nullptr, 0, ctx, false, suspend_callback);
      if (ret) {
        LOG_WRN("Failed to send CoAP request");
        socket_keep_open = false;
      } else if (ctx->code == kCode404) {
        LOG_WRN("DTLS session suspension not supported");
        socket_keep_open = false;
      }
    }

    LOG_DBG("Processing commands");
    // A negative result ends the exchange with nothing posted, a positive one means the finished
    // marker was acknowledged, and 0 leads to another round.
    const int processed = vlk_provisioning_codec_process_commands();
    if (processed < 0) {
      LOG_ERR("ret %d", processed);
      return processed;
    }
    if (processed > 0) {
      LOG_DBG("Finished");
    }

    // Sends the same encoded responses until they are accepted or the retry is used up. The
    // commands are not run again, since tx_buf and opkt_sz stay as they are.
    for (;;) {
      // Reconnecting also authenticates again, because the new session knows nothing of the old
      // one. socket_setup sets socket_keep_open once more on the way.
      if (!socket_keep_open) {
        socket_close(&ctx->connect_socket);
        ret = connect_and_authenticate(token, ctx);
        if (ret) {
          return ret;
        }
      }
      LOG_DBG("Sending response to server");
      ret = send_coap_request(COAP_METHOD_POST, "p/rsp", reinterpret_cast<const uint8_t *>(tx_buf), cdc.opkt_sz,
                              ctx, true);
      if (ret) {
        LOG_ERR("Failed to send CoAP request");
      } else if (ctx->code < 0) {
        ret = ctx->code;
      } else if (ctx->code != kCode204) {
        ret = response_code_to_error(ctx->code);
      }
      if (ret == 0) {
        break;
      }
      // The kept session may not have survived the time offline, so the first failure is answered
      // with a fresh connection. Clearing socket_keep_open is what makes the next pass reconnect.
      if (!second_chance_used && socket_keep_open) {
        second_chance_used = true;
        socket_close(&ctx->connect_socket);
        socket_keep_open = false;
        continue;
      }
      LOG_ERR("Failed to send response, ret %d", ret);
      return ret;
    }
    if (processed > 0) {
      return processed;
    }
    // The answers are in tx_buf and have been delivered, so their heap buffers can go before the
    // next batch needs memory.
    vlk_provisioning_codec_teardown();
    /* The next batch is asked for on the connection the responses went over. */
    ret = ctx->connect_socket < 0 ? connect_and_authenticate(token, ctx) : authenticate(token, ctx);
    if (ret) {
      return ret;
    }
  }
}

}  // namespace

// The callback is replaced on each call, while the modem info and the client are set up only until
// that has once succeeded. After a failure the next call tries again.
int vlk_provisioning_coap_init(vlk_provisioning_event_cb_t callback) {
  vlk_provisioning_codec_init(callback);
  if (client_ready) {
    return 0;
  }
  int err = modem_info_init();
  if (err) {
    LOG_ERR("Modem info initialization failed, error: %d", err);
    return err;
  }
  LOG_DBG("Init CoAP client");
  client.fd = -1;
  err = coap_client_init(&client, nullptr);
  if (err) {
    LOG_ERR("Failed to initialize CoAP client, error: %d", err);
    return err;
  }
  client_ready = true;
  return 0;
}

// Blocks for the whole session. A positive result means a batch ended with finished and its
// responses were accepted; -ENODATA means the server had no more commands, which is how a session
// without that marker normally ends.
int vlk_provisioning_coap_req(vlk_provisioning_coap_context *ctx) {
  if (ctx == nullptr) {
    return -EINVAL;
  }
  ctx->rx_buf = rx_buf;
  ctx->rx_buf_len = sizeof(rx_buf);
  ctx->response = rx_buf;
  ctx->response_len = 0;
  int ret = socket_connect(&ctx->connect_socket);
  if (ret) {
    return ret;
  }
  client.fd = ctx->connect_socket;

  // Zeroed memory for the token, which authenticate measures with strlen. It is held until the
  // exchange is over, since each new round or connection sends it again.
  char *token = static_cast<char *>(k_calloc(1, CONFIG_VLK_PROVISIONING_AUTH_TOKEN_SZ));
  if (token == nullptr) {
    ret = -ENOMEM;
  } else {
    ret = vlk_provisioning_jwt_generate(0, token, CONFIG_VLK_PROVISIONING_AUTH_TOKEN_SZ);
    if (ret) {
      LOG_ERR("Failed to generate JWT, error: %d", ret);
    }
  }
  if (ret) {
    LOG_ERR("Failed to generate authentication token");
  } else {
    ret = exchange(token, ctx);
  }
  // Reached on success and failure alike, and needed even after a finished batch, because exchange
  // returns then without freeing the codec's buffers.
  vlk_provisioning_codec_teardown();
  k_free(token);
  socket_close(&ctx->connect_socket);
  return ret;
}

// Makes the next vlk_provisioning_coap_init go through the full setup again; the endpoint and
// timeout overrides stay in force.
void vlk_provisioning_coap_test_reset(void) {
  client_ready = false;
  socket_keep_open = false;
}

// Only the pointers are stored, so the strings must outlive their use. They take effect at the
// next connection, and null brings back the configured value for that part alone.
void vlk_provisioning_coap_endpoint_set(const char *host, const char *port) {
  host_name = host != nullptr ? host : CONFIG_VLK_PROVISIONING_COAP_HOSTNAME;
  host_port = port != nullptr ? port : CONFIG_VLK_PROVISIONING_COAP_PORT;
}

// Zero or a negative number restores the configured timeout. The value is read for each request,
// so it applies from the next wait on.
void vlk_provisioning_coap_timeout_set(int seconds) {
  response_timeout_s = seconds > 0 ? seconds : CONFIG_VLK_PROVISIONING_COAP_TIMEOUT_SECONDS;
}

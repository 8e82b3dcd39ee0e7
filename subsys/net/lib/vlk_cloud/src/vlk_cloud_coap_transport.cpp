/*
 * The cloud's CoAP transport: the one client instance and its DTLS socket,
 * connect and JWT authentication, the pool of transfer contexts, the API
 * mutex that serialises every cloud call, the wait for each answer and the
 * busy retries against the asynchronous CoAP client.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modem_info.h"
#include "net/coap_client.h"
#include "net/socket.h"
#include "rtos/atomic.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_cloud_codec.h"
#include "vlk_cloud_coap.h"
#include "vlk_cloud_common.h"

// Opens and authenticates one DTLS socket and runs cloud requests over it one at a time, making
// the asynchronous CoAP client look synchronous. A public call takes internal_transfer_mut, claims
// a context from the pool and enters client_transfer, which sends and sleeps on a semaphore.
// Meanwhile client_callback, on the receive thread, passes each block to the caller's callback and
// wakes the sleeper at the end. Init must come first, then connect, which opens the socket, posts
// a JWT and sends the pending shadow sections. The authenticated flag decides whether the session
// counts as connected, and a 4.01 answer or a socket failure clears it.
LOG_MODULE_REGISTER(vlk_cloud_coap_transport, LOG_LEVEL_INF);

struct vlk_cloud_coap_client {
  // Guards the socket and session flags during resume and disconnect. It is separate from the API
  // mutex, which is taken first.
  k_mutex mutex;
  coap_client cc;
  // Is -1 while no socket is open; coap_client's own fd is kept in step with it.
  int sock;
  bool initialized;
  bool authenticated;
  bool cid_saved;
  bool paused;
};

namespace {

constexpr size_t kXferPoolSize = 6;
constexpr int kBusyRetries = 12;
constexpr int32_t kBusyWaitMs = 500;
constexpr int32_t kNonConWaitMs = 3000;
constexpr size_t kJwtBufSize = 700;
// 604800 seconds is seven days.
constexpr uint32_t kJwtValidS = 604800;
constexpr size_t kFwVerSize = 41;
// The fixed text and the version constants take 28 characters and the firmware version at most 40,
// so 68 plus the terminator fit.
constexpr size_t kQuerySize = 75;
constexpr size_t kIpAddrSize = 65;
constexpr int kHandshakeTimeoutS = 123;
constexpr const char kSdkVersion[] = "hdk-v3.4.1";
constexpr const char kAuthResource[] = "auth/jwt";
constexpr int kCodeCreated = 65;
constexpr int kCodeUnauthorized = 129;
constexpr int kCodeClientError = 128;

// Links one request to its caller: client_callback receives this as user data and finds in it the
// callback to forward to and the semaphore to give.
struct cc_xfer_data {
  vlk_cloud_coap_client *vlkc_cc;
  vlk_cloud_coap_cb_t cb;
  void *user_data;
  int result_code;
  k_sem *sem;
  // Bit 0 is set while the context is claimed.
  atomic_t used;
};

vlk_cloud_coap_client internal_cc = {.sock = -1};
K_MUTEX_DEFINE(internal_transfer_mut);
// One semaphore serves all transfers, which works because the API mutex lets only one of them run
// at a time.
K_SEM_DEFINE(cb_sem, 0, 1);
cc_xfer_data xfer_ctx_pool[kXferPoolSize];
// Caches a positive answer of the status query for the current socket; vlkc_dtls_setup clears it
// for the next one.
bool dtls_cid_active;
bool keepopen_supported;
bool shadow_control_sent;
bool shadow_info_sent;
// May run on the receive thread while the caller of a transfer holds the API mutex and waits for
// that thread. A handler that connects or disconnects directly would then block both; it should
// pass the work to another thread.
vlk_cloud_coap_lost_cb_t lost_cb;

/* The connection stopped being usable outside connect and disconnect (a
 * 4.01 answer, or the socket failed): clears the authentication and tells
 * the registered handler. Callable from the CoAP client's receive thread. */
void connection_lost(vlk_cloud_coap_client *cc) {
  // The flag is cleared before the handler runs, so the handler already sees the session as not
  // connected, and a second failure on the same session does not report again. A 4.01 during
  // authentication reports nothing, since the flag was not yet set. The socket stays open until
  // the next connect or disconnect.
  const bool was = cc->authenticated;
  cc->authenticated = false;
  if (was && lost_cb != nullptr) {
    lost_cb();
  }
}

/* Transfer failures that mean the socket itself is gone, as opposed to a
 * peer that did not answer in time or a cancelled request. */
bool socket_failed(int err) {
  // Time-outs, cancellations and -EAGAIN are not in the list, so they leave the session
  // authenticated.
  return err == -ENOTCONN || err == -ECONNRESET || err == -EBADF || err == -ENETDOWN || err == -ENETUNREACH ||
         err == -EPIPE || err == -ECONNABORTED || err == -EIO || err == -ESHUTDOWN;
}

/* Takes the first free context of the pool, or null. Callable from any
 * thread. */
cc_xfer_data *xfer_data_init(vlk_cloud_coap_client *cc, vlk_cloud_coap_cb_t cb, void *user, k_sem *sem) {
  for (cc_xfer_data &x : xfer_ctx_pool) {
    // atomic_or returns the old value, so a clear bit 0 means that this thread claimed the slot;
    // two threads cannot both see it clear.
    if ((atomic_or(&x.used, 1) & 1) == 0) {
      x.cb = cb;
      x.user_data = user;
      // Stays in place when no answer arrives, which client_transfer does not treat as a server
      // error.
      x.result_code = -ECANCELED;
      x.sem = sem;
      x.vlkc_cc = cc;
      return &x;
    }
  }
  LOG_ERR("Maximum number of CoAP transfers are already in progress");
  return nullptr;
}

void xfer_data_release(cc_xfer_data *x) { atomic_and(&x->used, ~atomic_val_t{1}); }

/* Every block and every failure report of a transfer. Runs on the CoAP
 * client's receive thread. */
void client_callback(const coap_client_response_data *data, void *user_data) {
  auto *xfer = static_cast<cc_xfer_data *>(user_data);
  const int code = data->result_code;
  // 129 is 4.01: the server no longer accepts this session, so it is dropped even though the
  // socket still works.
  if (code == kCodeUnauthorized) {
    LOG_ERR("Device not authenticated; reconnection required.");
    connection_lost(xfer->vlkc_cc);
  } else if (code < 0 && socket_failed(code)) {
    LOG_ERR("CoAP socket failed: %d", code);
    connection_lost(xfer->vlkc_cc);
  } else if (code >= kCodeClientError && data->payload != nullptr && data->payload_len > 0) {
    LOG_ERR("Unexpected response: %.*s", static_cast<int>(data->payload_len),
            reinterpret_cast<const char *>(data->payload));
  }
  // Once client_transfer has released the context, the caller's callback and user data may be
  // gone, so a report that comes then is not forwarded.
  if (atomic_get(&xfer->used) & 1) {
    xfer->result_code = code;
    if (xfer->cb != nullptr) {
      xfer->cb(data, xfer->user_data);
    }
  }
  // An error code ends the transfer even without the last-block mark, because no useful block
  // follows it.
  if (data->last_block || code >= kCodeClientError || code < 0) {
    k_sem_give(xfer->sem);
  }
}

/* Runs one transfer on the client's socket and releases xfer. May sleep
 * (holds the caller until the answer). */
int client_transfer(coap_method method, const char *resource, const char *query, const uint8_t *buf,
                    size_t buf_len, coap_content_format fmt_out, coap_content_format fmt_in,
                    bool response_expected, bool reliable, cc_xfer_data *xfer) {
  // The pool was empty, and xfer_data_init has already logged it.
  if (xfer == nullptr) {
    return -ENOBUFS;
  }
  vlk_cloud_coap_client *cc = xfer->vlkc_cc;
  coap_client_request req;
  std::memset(&req, 0, sizeof(req));
  req.method = method;
  req.confirmable = reliable;
  req.fmt = fmt_out;
  req.payload = buf;
  req.len = buf_len;
  req.payload_cb = nullptr;
  req.cb = client_callback;
  req.user_data = xfer;

  size_t used_opts = 0;
  // Accept takes slot 0 and the hook's options follow it. POST and PATCH pass false, so their user
  // options start at slot 0.
  if (response_expected) {
    req.options[0].code = COAP_OPTION_ACCEPT;
    req.options[0].len = 1;
    req.options[0].value[0] = static_cast<uint8_t>(fmt_in);
    used_opts = 1;
  }
  // Goes in as the room available and comes back as the count. A larger count cannot be right, so
  // such options are left out entirely.
  size_t user_opts = CONFIG_VLK_CLOUD_COAP_MAX_USER_OPTIONS;
  vlk_cloud_coap_get_user_options(&req.options[used_opts], &user_opts, resource, xfer->user_data);
  if (user_opts > CONFIG_VLK_CLOUD_COAP_MAX_USER_OPTIONS) {
    user_opts = 0;
  }
  req.num_options = static_cast<uint8_t>(used_opts + user_opts);

  int err = 0;
  if (query == nullptr) {
    std::strncpy(req.path, resource, CONFIG_COAP_CLIENT_MAX_PATH_LENGTH);
    // strncpy writes no terminator when the resource fills the whole length.
    req.path[CONFIG_COAP_CLIENT_MAX_PATH_LENGTH] = '\0';
  } else {
    const int n = std::snprintf(req.path, sizeof(req.path), "%s?%s", resource, query);
    // Unlike a bare resource, a path with a query is refused when it does not fit, since a
    // shortened query would ask for something else.
    if (n <= 0 || static_cast<size_t>(n) > CONFIG_COAP_CLIENT_MAX_PATH_LENGTH) {
      LOG_ERR("Could not format string: %s?%s", resource, query);
      xfer_data_release(xfer);
      /* The cloud library's long-standing code for a path that does not fit. */
      return -ETXTBSY;
    }
  }

  // Drops a count left by an earlier transfer. It has to happen before sending, because the answer
  // can arrive before this thread starts to wait.
  k_sem_reset(xfer->sem);
  bool busy_seen = false;
  // Repeats only while the client reports busy; every other outcome leaves the loop with err set.
  for (int attempt = 1;; attempt++) {
    if (cc->sock < 0) {
      if (!busy_seen) {
        LOG_ERR("Socket closed during CoAP request");
        err = -ESHUTDOWN;
      } else {
        LOG_ERR("Error sending CoAP request: %d", -EAGAIN);
        err = -EAGAIN;
      }
      break;
    }
    err = coap_client_req(&cc->cc, cc->sock, nullptr, &req, nullptr);
    if (err == -EAGAIN) {
      busy_seen = true;
      // Waiting makes sense only while the session is up. The JWT post runs before the flag is
      // set, so for it the first busy report ends here with -EACCES.
      if (!vlk_cloud_coap_is_connected()) {
        LOG_ERR("Error sending CoAP request: %d", err);
        err = -EACCES;
        break;
      }
      // The twelfth busy report gives up, after eleven sleeps.
      if (attempt >= kBusyRetries) {
        LOG_ERR("Timeout waiting for CoAP client to be available");
        err = -ETIMEDOUT;
        break;
      }
      k_msleep(kBusyWaitMs);
      continue;
    }
    if (err < 0) {
      LOG_ERR("Error sending CoAP request: %d", err);
      if (socket_failed(err)) {
        connection_lost(cc);
      }
      break;
    }
    if (cc->sock < 0) {
      LOG_ERR("Socket closed during CoAP request");
      err = -ESHUTDOWN;
      break;
    }
    // A confirmable request is waited for without limit, so it relies on the CoAP client reporting
    // an answer or a failure through the callback. The return value 0 means only that the exchange
    // ended; the caller learns the code from its own callback.
    if (reliable) {
      (void)k_sem_take(xfer->sem, K_FOREVER);
      err = 0;
    } else {
      (void)k_sem_take(xfer->sem, K_MSEC(kNonConWaitMs));
      // A non-confirmable request may get no answer: after 3 seconds result_code is still
      // -ECANCELED and the result is 0. If 4.04 came in time, 132 is returned, so callers must
      // expect positive values here.
      err = xfer->result_code >= kCodeClientError ? xfer->result_code : 0;
    }
    break;
  }
  /* Nothing may refer to the stack request once we return. */
  xfer_data_release(xfer);
  // Releasing comes before cancelling, so a report caused by the cancel no longer reaches the
  // caller's callback.
  coap_client_cancel_request(&cc->cc, &req);
  return err;
}

void auth_cb(const coap_client_response_data *data, void *user) {
  auto *cc = static_cast<vlk_cloud_coap_client *>(user);
  // Only 2.01 authenticates. Other codes leave the flag clear, and
  // vlk_cloud_coap_transport_authenticate turns that into -EACCES.
  if (data->result_code == kCodeCreated) {
    cc->authenticated = true;
  }
}

/* Connection-id state of the DTLS session, cached once true. May sleep. */
bool vlkc_dtls_cid_is_active(int sock) {
  if (dtls_cid_active) {
    return true;
  }
  int status = 0;
  net_socklen_t len = sizeof(status);
  if (zsock_getsockopt(sock, SOL_TLS, TLS_DTLS_CID_STATUS, &status, &len) != 0) {
    LOG_ERR("Error retrieving DTLS CID status: %d", -errno);
    return dtls_cid_active;
  }
  if (len == 0) {
    LOG_WRN("No DTLS CID status provided");
    return dtls_cid_active;
  }
  // Status 2 and 3 count as active, 0 and 1 as inactive; an unknown value leaves the cached state
  // as it was.
  switch (status) {
    case 0:
    case 1:
      dtls_cid_active = false;
      break;
    case 2:
    case 3:
      dtls_cid_active = true;
      break;
    default:
      LOG_WRN("Unknown DTLS CID status: %d", status);
      break;
  }
  return dtls_cid_active;
}

/* DTLS options of a fresh socket. May sleep. */
int vlkc_dtls_setup(int sock) {
  // The cached state belongs to the previous socket and would otherwise be reported for this one.
  dtls_cid_active = false;
  char ip[kIpAddrSize];
  const int ip_err = modem_info_string_get(MODEM_INFO_IP_ADDRESS, ip, sizeof(ip));
  if (ip_err < 0) {
    LOG_ERR("Could not get IP addr: %d", ip_err);
  }

  const char *host = CONFIG_VLK_CLOUD_COAP_SERVER_HOSTNAME;
  // Hostname, security tag and peer verification are required, and a failure in one of them
  // rejects the socket. The other options improve the session but can be missing, so their
  // failures are at most logged.
  if (zsock_setsockopt(sock, SOL_TLS, TLS_HOSTNAME, host, std::strlen(host) + 1) != 0) {
    // Saved first, because logging may change errno.
    const int e = errno;
    LOG_ERR("Error setting hostname: %d", -e);
    return -e;
  }
  const int tag = vlk_cloud_sec_tag_get();
  if (zsock_setsockopt(sock, SOL_TLS, TLS_SEC_TAG_LIST, &tag, sizeof(tag)) != 0) {
    const int e = errno;
    LOG_ERR("Error setting sectag list: %d", -e);
    return -e;
  }
  const int cid = 1;
  // -1 with EOPNOTSUPP or EINVAL is taken as an option the socket does not offer and passes
  // without a log line.
  if (zsock_setsockopt(sock, SOL_TLS, TLS_DTLS_CID, &cid, sizeof(cid)) != 0 && errno != EOPNOTSUPP &&
      errno != EINVAL) {
    LOG_ERR("Error enabling connection ID: %d", -errno);
  }
  const int hs_timeout = kHandshakeTimeoutS;
  if (zsock_setsockopt(sock, SOL_TLS, TLS_DTLS_HANDSHAKE_TIMEO, &hs_timeout, sizeof(hs_timeout)) != 0 &&
      errno != EOPNOTSUPP && errno != EINVAL) {
    LOG_ERR("Error setting handshake timeout: %d", -errno);
  }
  // With verification required, the handshake fails unless the server's certificate is accepted
  // under the security tag set above.
  const int verify = TLS_PEER_VERIFY_REQUIRED;
  if (zsock_setsockopt(sock, SOL_TLS, TLS_PEER_VERIFY, &verify, sizeof(verify)) != 0) {
    const int e = errno;
    LOG_ERR("Failed to setup peer verification, errno %d", -e);
    return -e;
  }
  const int cache = 1;
  if (zsock_setsockopt(sock, SOL_TLS, TLS_SESSION_CACHE, &cache, sizeof(cache)) != 0) {
    LOG_ERR("Failed to enable session cache, errno: %d", -errno);
  }
  const int keepopen = 1;
  if (zsock_setsockopt(sock, SOL_SOCKET, SO_KEEPOPEN, &keepopen, sizeof(keepopen)) == 0) {
    keepopen_supported = true;
  }
  return 0;
}

/* Per-address step of the address walk: a connected DTLS socket or an
 * error. May sleep. */
int vlk_cloud_coap_connect_host_cb(const net_sockaddr *addr) {
  const int sock = zsock_socket(addr->sa_family, NET_SOCK_DGRAM, NET_IPPROTO_DTLS_1_2);
  if (sock < 0) {
    LOG_ERR("Failed to create socket: %d", -errno);
    return -ENOTSOCK;
  }
  // The socket belongs to this function until it is returned, so each failure after its creation
  // closes it.
  if (vlkc_dtls_setup(sock) != 0) {
    (void)zsock_close(sock);
    return -EPROTO;
  }
  // The length has to match the address family; anything but IPv4 is taken as IPv6.
  const net_socklen_t len = addr->sa_family == NET_AF_INET ? sizeof(net_sockaddr_in) : sizeof(net_sockaddr_in6);
  if (zsock_connect(sock, addr, len) != 0) {
    LOG_ERR("Failed to connect socket: %d", -errno);
    (void)zsock_close(sock);
    return -ECONNREFUSED;
  }
  return sock;
}

/* Reloads a saved DTLS session. Invoked with the client mutex free; may
 * sleep. */
int vlk_cloud_coap_transport_resume(vlk_cloud_coap_client *cc) {
  if (cc == nullptr) {
    return -EINVAL;
  }
  int err = 0;
  k_mutex_lock(&cc->mutex, K_FOREVER);
  // A saved session can be loaded once: the mark is cleared whether or not the load works, so
  // after a failure the next connect opens a new socket. Success restores the authenticated flag
  // without a new JWT.
  if (cc->cid_saved) {
    const int one = 1;
    err = zsock_setsockopt(cc->sock, SOL_TLS, TLS_DTLS_CONN_LOAD, &one, sizeof(one)) == 0 ? 0 : -errno;
    cc->cid_saved = false;
    cc->paused = false;
    if (err == 0) {
      cc->authenticated = true;
    } else {
      cc->authenticated = false;
      if (err != -EAGAIN && err != -EINVAL) {
        LOG_ERR("Error on DTLS CID session load: %d", err);
      }
    }
  } else if (!cc->paused) {
    LOG_WRN("Unable to resume CoAP connection.");
    err = -EACCES;
  }
  k_mutex_unlock(&cc->mutex);
  return err;
}

int vlk_cloud_coap_transport_disconnect(vlk_cloud_coap_client *cc) {
  if (cc == nullptr) {
    return -EINVAL;
  }
  if (cc->sock < 0) {
    return -ENOTCONN;
  }
  // Pending requests are cancelled while the socket is still valid, and before the client mutex is
  // taken.
  coap_client_cancel_requests(&cc->cc);
  k_mutex_lock(&cc->mutex, K_FOREVER);
  // Cleared directly rather than through connection_lost, so a requested disconnect does not call
  // the lost handler.
  cc->authenticated = false;
  cc->cid_saved = false;
  cc->paused = false;
  const int sock = cc->sock;
  // Both copies of the descriptor are invalidated before the close, so that neither refers to a
  // number the system may give to another socket.
  cc->cc.fd = -1;
  cc->sock = -1;
  const int err = zsock_close(sock);
  k_mutex_unlock(&cc->mutex);
  return err;
}

int vlk_cloud_coap_transport_connect(vlk_cloud_coap_client *cc) {
  // An open socket is first tried for a resume. If that fails it is closed and replaced, since its
  // DTLS state cannot be continued.
  if (cc->sock != -1) {
    if (vlk_cloud_coap_transport_resume(cc) == 0) {
      return 0;
    }
    const int old = cc->sock;
    cc->cc.fd = -1;
    cc->sock = -1;
    (void)zsock_close(old);
  }
  cc->authenticated = false;
  zsock_addrinfo hints = {};
  hints.ai_socktype = NET_SOCK_DGRAM;
  /* The modem's resolver takes protocol 0 for TCP and refuses it with a
   * datagram type. */
  hints.ai_protocol = NET_IPPROTO_DTLS_1_2;
  const int sock = vlk_cloud_connect_host(CONFIG_VLK_CLOUD_COAP_SERVER_HOSTNAME, CONFIG_VLK_CLOUD_COAP_SERVER_PORT,
                                          &hints, vlk_cloud_coap_connect_host_cb);
  if (sock < 0) {
    LOG_ERR("Could not connect to VLK Cloud CoAP server %s, port: %d. err: %d",
            CONFIG_VLK_CLOUD_COAP_SERVER_HOSTNAME, CONFIG_VLK_CLOUD_COAP_SERVER_PORT, sock);
    (void)vlk_cloud_coap_transport_disconnect(cc);
    // Whatever the address walk returned, callers see this one code; the original error appears
    // only in the log.
    return -ECONNREFUSED;
  }
  cc->sock = sock;
  cc->cc.fd = sock;
  return 0;
}

/* Posts a fresh JWT to "auth/jwt". Invoked with the API mutex held; may
 * sleep. */
int vlk_cloud_coap_transport_authenticate(vlk_cloud_coap_client *cc) {
  if (cc == nullptr) {
    return -EINVAL;
  }
  if (cc->sock < 0) {
    return -ENOTCONN;
  }
  // True after a successful resume, where no new token is needed.
  if (cc->authenticated) {
    return 0;
  }
  char fw[kFwVerSize];
  char query[kQuerySize];
  // The version query is optional: if the firmware version cannot be read or the text does not
  // fit, q stays null and the JWT is posted without it.
  const char *q = nullptr;
  const int fw_err = modem_info_get_fw_version(fw, sizeof(fw));
  if (fw_err < 0) {
    LOG_ERR("Unable to obtain the modem firmware version: %d", fw_err);
  } else {
    const int n = std::snprintf(query, sizeof(query), "mver=%s&cver=%s&dver=%s", fw, kSdkVersion, "1");
    if (n > 0 && static_cast<size_t>(n) < sizeof(query)) {
      q = query;
    }
  }

  int err;
  auto *jwt = static_cast<char *>(vlk_cloud_malloc(kJwtBufSize));
  if (jwt == nullptr) {
    err = -ENOMEM;
  } else {
    err = vlk_cloud_jwt_generate(kJwtValidS, jwt, kJwtBufSize);
    if (err < 0) {
      LOG_ERR("Error generating JWT with modem: %d", err);
    } else {
      // auth_cb gets the client as its user data and sets the flag on it from the receive thread,
      // before the transfer returns.
      cc_xfer_data *xfer = xfer_data_init(cc, auth_cb, cc, &cb_sem);
      err = client_transfer(COAP_METHOD_POST, kAuthResource, q, reinterpret_cast<const uint8_t *>(jwt),
                            std::strlen(jwt), COAP_CONTENT_FORMAT_TEXT_PLAIN, COAP_CONTENT_FORMAT_TEXT_PLAIN,
                            false, true, xfer);
    }
    vlk_cloud_free(jwt);
  }
  // A finished transfer is not yet an accepted token: a refusal also returns 0 from
  // client_transfer, so the flag decides.
  if (err == 0 && !cc->authenticated) {
    err = -EACCES;
  }
  // A failed authentication closes the socket too, so the next connect starts with a new one.
  if (err < 0) {
    (void)vlk_cloud_coap_transport_disconnect(cc);
    return err;
  }
  (void)vlkc_dtls_cid_is_active(cc->sock);
  return 0;
}

/* Once-per-boot shadow sections after the first authentication. Invoked
 * with the API mutex held; may sleep. -EIO when the info sections could not
 * be stored, other errors of their encoding, else 0. */
int shadow_sections_send(const char *app_ver) {
  if (!shadow_control_sent) {
    vlk_cloud_ctrl_data ctrl = {};
    vlk_cloud_device_control_get(&ctrl);
    char *text = nullptr;
    int err = vlk_cloud_shadow_control_response_encode(&ctrl, true, &text);
    if (err < 0) {
      LOG_ERR("Failed to encode control section, error: %d", err);
    } else {
      err = vlk_cloud_coap_shadow_state_update(text);
      if (err < 0) {
        LOG_ERR("Failed to update control section in device shadow, error: %d", err);
      } else {
        // Set only after the update succeeded, so a failed control section is sent again on the
        // next connect.
        shadow_control_sent = true;
      }
    }
    cJSON_free(text);
  }
  if (shadow_info_sent) {
    return 0;
  }
  // Set before the attempt, so the info sections are tried once per boot whatever comes of it.
  shadow_info_sent = true;
  vlk_cloud_obj obj = {};
  obj.type = VLK_CLOUD_OBJ_TYPE_JSON;
  int err = vlk_cloud_obj_init(&obj);
  if (err < 0) {
    LOG_ERR("Failed to initialize object: %d", err);
    return err;
  }
  err = vlk_cloud_enabled_info_sections_json_encode(obj.json, app_ver);
  if (err < 0) {
    (void)vlk_cloud_obj_free(&obj);
    // No section is enabled, so there is nothing to send and this is no failure.
    if (err == -ENODEV) {
      return 0;
    }
    LOG_ERR("Error encoding info sections: %d", err);
    return err;
  }
  err = vlk_cloud_obj_cloud_encode(&obj);
  if (err < 0) {
    (void)vlk_cloud_obj_free(&obj);
    LOG_ERR("Error encoding data for the cloud: %d", err);
    return err;
  }
  // Takes the encoded text out of the object: with the fields cleared, freeing the object releases
  // the JSON tree but not the text, which is still needed for the update and is freed after it.
  const vlk_cloud_data data = obj.encoded_data;
  obj.enc_src = VLK_CLOUD_ENC_SRC_NONE;
  obj.encoded_data = {0, nullptr};
  (void)vlk_cloud_obj_free(&obj);
  err = vlk_cloud_coap_shadow_state_update(static_cast<const char *>(data.ptr));
  cJSON_free(const_cast<void *>(data.ptr));
  if (err < 0) {
    LOG_ERR("Failed to update info sections in shadow, error: %d", err);
    return -EIO;
  }
  return 0;
}

int public_transfer(coap_method method, const char *resource, const char *query, const uint8_t *buf, size_t len,
                    coap_content_format fmt_out, coap_content_format fmt_in, bool response_expected, bool reliable,
                    vlk_cloud_coap_cb_t cb, void *user) {
  if (resource == nullptr) {
    return -EINVAL;
  }
  // Held until the answer has been handled, while cb runs on the receive thread. A cb that makes
  // another cloud request would wait for this mutex while its holder waits for the cb, so
  // callbacks must only store their results.
  k_mutex_lock(&internal_transfer_mut, K_FOREVER);
  cc_xfer_data *xfer = xfer_data_init(&internal_cc, cb, user, &cb_sem);
  const int err = client_transfer(method, resource, query, buf, len, fmt_out, fmt_in, response_expected, reliable,
                                  xfer);
  k_mutex_unlock(&internal_transfer_mut);
  return err;
}

}  // namespace

/* Without the crash kit's cloud port in the program no request carries
 * extra options; the port's own definition takes the place of this one. */
__attribute__((weak)) void vlk_cloud_coap_get_user_options(coap_client_option *, size_t *num_options, const char *,
                                                           void *) {
  if (num_options != nullptr) {
    *num_options = 0;
  }
}

int vlk_cloud_coap_init(void) {
  (void)vlk_cloud_print_details();
  k_mutex_lock(&internal_transfer_mut, K_FOREVER);
  // Also applies to a repeated call, which otherwise skips the setup: the session then has to be
  // connected again.
  internal_cc.authenticated = false;
  int err = 0;
  if (!internal_cc.initialized) {
    err = vlk_cloud_codec_init(nullptr);
    const int info_err = modem_info_init();
    // The first error is the one returned, but the remaining steps still run. The initialized flag
    // follows the CoAP client alone, so connect can be allowed even after a codec or modem
    // information error was returned.
    if (err == 0) {
      err = info_err;
    }
    k_mutex_init(&internal_cc.mutex);
    k_mutex_lock(&internal_cc.mutex, K_FOREVER);
    internal_cc.authenticated = false;
    internal_cc.cid_saved = false;
    internal_cc.paused = false;
    internal_cc.sock = -1;
    internal_cc.cc.fd = -1;
    const int cc_err = coap_client_init(&internal_cc.cc, nullptr);
    if (cc_err != 0) {
      LOG_ERR("Failed to initialize CoAP client: %d", cc_err);
      if (err == 0) {
        err = cc_err;
      }
    } else {
      internal_cc.initialized = true;
    }
    k_mutex_unlock(&internal_cc.mutex);
  }
  k_mutex_unlock(&internal_transfer_mut);
  return err;
}

int vlk_cloud_coap_connect(const char *const app_ver) {
  if (!internal_cc.initialized) {
    LOG_ERR("VLK Cloud CoAP library has not been initialized");
    return -EACCES;
  }
  k_mutex_lock(&internal_transfer_mut, K_FOREVER);
  int err = vlk_cloud_coap_transport_connect(&internal_cc);
  if (err == 0) {
    err = vlk_cloud_coap_transport_authenticate(&internal_cc);
  }
  if (err < 0) {
    k_mutex_unlock(&internal_transfer_mut);
    return err;
  }
  /* The mutex is recursive: the shadow updates take it again. */
  const int shadow_err = shadow_sections_send(app_ver);
  // The session is usable without the shadow sections, so their errors do not fail the connect;
  // -EIO gets an extra warning.
  if (shadow_err == -EIO) {
    LOG_WRN("Failed to update shadow on connect: %d", shadow_err);
  }
  k_mutex_unlock(&internal_transfer_mut);
  return 0;
}

int vlk_cloud_coap_disconnect(void) {
  k_mutex_lock(&internal_transfer_mut, K_FOREVER);
  const int err = vlk_cloud_coap_transport_disconnect(&internal_cc);
  k_mutex_unlock(&internal_transfer_mut);
  return err;
}

// Reads the flags without a lock, so the session can still drop right after a true result; callers
// must handle errors from the request itself.
bool vlk_cloud_coap_is_connected(void) { return internal_cc.authenticated && !internal_cc.paused; }

void vlk_cloud_coap_lost_cb_set(vlk_cloud_coap_lost_cb_t cb) { lost_cb = cb; }

int vlk_cloud_coap_get(const char *resource, const char *query, const uint8_t *buf, size_t len,
                       coap_content_format fmt_out, coap_content_format fmt_in, bool reliable,
                       vlk_cloud_coap_cb_t cb, void *user) {
  return public_transfer(COAP_METHOD_GET, resource, query, buf, len, fmt_out, fmt_in, true, reliable, cb, user);
}

int vlk_cloud_coap_fetch(const char *resource, const char *query, const uint8_t *buf, size_t len,
                         coap_content_format fmt_out, coap_content_format fmt_in, bool reliable,
                         vlk_cloud_coap_cb_t cb, void *user) {
  return public_transfer(COAP_METHOD_FETCH, resource, query, buf, len, fmt_out, fmt_in, true, reliable, cb, user);
}

int vlk_cloud_coap_post(const char *resource, const char *query, const uint8_t *buf, size_t len,
                        coap_content_format fmt, bool reliable, vlk_cloud_coap_cb_t cb, void *user) {
  // The one format describes the payload; with no response expected, the second copy is not sent
  // as an Accept option.
  return public_transfer(COAP_METHOD_POST, resource, query, buf, len, fmt, fmt, false, reliable, cb, user);
}

int vlk_cloud_coap_patch(const char *resource, const char *query, const uint8_t *buf, size_t len,
                         coap_content_format fmt, bool reliable, vlk_cloud_coap_cb_t cb, void *user) {
  return public_transfer(COAP_METHOD_PATCH, resource, query, buf, len, fmt, fmt, false, reliable, cb, user);
}

// Runs for each block, so the int ends with the code of the last report. It must live until the
// request call returns.
void vlk_cloud_coap_result_code_cb(const coap_client_response_data *response, void *user) {
  if (user != nullptr) {
    *static_cast<int *>(user) = response->result_code;
  }
}

int vlk_cloud_coap_transport_proxy_dl_uri_get(char *const uri, size_t uri_len, const char *const host,
                                              const char *const path) {
  __ASSERT_NO_MSG(uri && host && path);
  const size_t need = std::strlen(host) + std::strlen(path) + 10;
  if (uri_len < need) {
    LOG_ERR("Host and path for CoAP proxy GET is too large: %u bytes", static_cast<unsigned>(need - 1));
    return -E2BIG;
  }
  std::snprintf(uri, uri_len, "https://%s/%s", host, path);
  return 0;
}

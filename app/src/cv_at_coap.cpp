/*
 * CoAP client commands: the one pending request record, its payload
 * staged from data mode into 512-byte blocks for the platform client,
 * the delivery of response blocks to the requesting channel (automatic,
 * or pulled by the host in manual mode), Observe notifications and
 * cancellation.
 *
 * Command and data-mode handlers run on cv_work_q; the response callback
 * and the payload provider run on the platform client's receive thread.
 * coap_mutex guards coap_pending_req and the receive buffer; the request's
 * semaphores hand blocks between the two threads, every wait bounded by
 * 30 s.
 */
#include "cv_at_coap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_at_socket.h"
#include "cv_main.h"
#include "net/coap_client.h"
#include "rtos/errno.h"
#include "rtos/hex.h"
#include "rtos/kernel.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_coap, LOG_LEVEL_DBG);

namespace {

constexpr size_t kBlockSize = CONFIG_COAP_CLIENT_BLOCK_SIZE;
constexpr size_t kMaxOptions = CONFIG_COAP_CLIENT_MAX_EXTRA_OPTIONS;
constexpr size_t kOptionValueMax = CONFIG_COAP_EXTENDED_OPTIONS_LEN_VALUE;
constexpr size_t kPathMax = CONFIG_COAP_CLIENT_MAX_PATH_LENGTH;
constexpr size_t kHexPiece = 128;
constexpr uint32_t kFirstOptionParam = 9;
constexpr k_timeout_t kWait = K_TICKS(CV_COAP_WAIT_TICKS);

struct coap_request {
  int fd;
  modem_pipe *pipe;
  coap_method method;
  char path[kPathMax + 1];
  bool confirmable;
  coap_content_format content_format;
  coap_client_option extra_options[kMaxOptions];
  uint8_t num_extra_options;
  size_t payload_len;
  size_t payload_sent;
  /* Bytes that arrived in data mode. */
  size_t payload_received;
  bool coap_started;
  uint8_t *staging;
  size_t staging_filled;
  bool payload_aborted;
  std::atomic<int32_t> cancelled;
  bool observe;
  size_t bytes_sent;
  int status_code;
  bool manual_rx;
  bool hex_rx;
  uint8_t *rx_buf;
  size_t rx_buf_filled;
};

coap_client cv_coap_client;
coap_request *coap_pending_req;
K_MUTEX_DEFINE(coap_mutex);
/* The hand-over semaphores of the one pending request (0, limit 1). They
 * live outside the record: the data-mode handler may still wait on one
 * when the server's answer has already ended and freed the request. */
k_sem staging_ready;
k_sem staging_consumed;
k_sem rx_consumed;
/* A full block handed to the client while more payload is due: the
 * data-mode handler holds its channel (instead of cv_work_q) until the
 * client takes the block or the wait times out. staging_kick, on cv_work_q,
 * resumes the channel when the block is taken, the request ends, or the
 * wait's time is up. Guarded by coap_mutex. */
bool staging_wait;
int64_t staging_wait_end;
modem_pipe *staging_wait_pipe;
k_work_delayable staging_kick;
/* The host's side of an upload: while the channel is in data or null mode
 * for it, 30 s without a payload byte (the host cut the payload short, or
 * its request ended and the host stopped) end the upload, and the channel
 * takes commands again. upload_quiet looks at the channel when that time
 * is up. On cv_work_q only. */
modem_pipe *upload_pipe;
bool upload_drained;
k_work_delayable upload_quiet;

struct mutex_guard {
  mutex_guard() { (void)k_mutex_lock(&coap_mutex, K_FOREVER); }
  ~mutex_guard() { (void)k_mutex_unlock(&coap_mutex); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;
};

/* Frees req and forgets it; a data-mode handler waiting for the next
 * block is released. Invoked with coap_mutex held. */
void coap_close_request_locked(coap_request *req) {
  if (coap_pending_req == req) {
    coap_pending_req = nullptr;
    k_sem_give(&staging_consumed);
    (void)k_work_reschedule_for_queue(&cv_work_q, &staging_kick, K_NO_WAIT);
  }
  cv_coap_client.fd = -1;
  std::free(req->staging);
  std::free(req->rx_buf);
  std::free(req);
}

/* Reports the end of req and frees it. Any thread; may sleep. */
void coap_finish_request(coap_request *req) {
  urc_send_to(req->pipe, "\r\n#XCOAPCSTAT: %d,%d,%d\r\n", req->fd, req->status_code,
              static_cast<int>(req->bytes_sent));
  mutex_guard g;
  coap_close_request_locked(req);
}

/* Payload bytes to the request's channel, raw or as lower-case
 * hexadecimal. May sleep. */
void write_payload(coap_request *req, const uint8_t *data, size_t len) {
  if (!req->hex_rx) {
    (void)data_send(req->pipe, data, len);
    return;
  }
  char hex[2 * kHexPiece + 1];
  for (size_t off = 0; off < len; off += kHexPiece) {
    const size_t n = len - off < kHexPiece ? len - off : kHexPiece;
    const size_t h = bin2hex(data + off, n, hex, sizeof(hex));
    (void)data_send(req->pipe, reinterpret_cast<const uint8_t *>(hex), h);
  }
}

/* The platform client's payload provider: hands the staged block once the
 * data-mode handler has filled it. Receive thread (or cv_work_q for the
 * first block); may sleep. */
int coap_payload_cb(size_t, const uint8_t **payload, size_t *len, bool *last_block, void *user_data) {
  auto *req = static_cast<coap_request *>(user_data);
  if (req->payload_sent >= req->payload_len) {
    *payload = req->staging;
    *len = req->staging_filled;
    *last_block = true;
    return 0;
  }
  if (k_sem_take(&staging_ready, kWait) != 0 || req->payload_aborted) {
    return -EIO;
  }
  *payload = req->staging;
  *len = req->staging_filled;
  req->payload_sent += req->staging_filled;
  *last_block = req->payload_sent >= req->payload_len;
  if (!*last_block) {
    k_sem_give(&staging_consumed);
    (void)k_work_reschedule_for_queue(&cv_work_q, &staging_kick, K_NO_WAIT);
  }
  return 0;
}

/* Cancels the client's requests from inside its callback: the running
 * request gets no further report. Receive thread. */
void cancel_from_callback() { coap_client_cancel_requests(&cv_coap_client); }

/* The platform client's response callback. Receive thread; may sleep (up
 * to 30 s in manual mode until the host pulls the block). */
void coap_callback(const coap_client_response_data *data, void *user_data) {
  auto *req = static_cast<coap_request *>(user_data);
  if (data == nullptr) {
    LOG_ERR("CoAP request failed: %d", -EINVAL);
    req->status_code = -1;
    coap_finish_request(req);
    return;
  }
  if (data->result_code < 0) {
    LOG_ERR("CoAP request failed: %d", data->result_code);
    req->status_code = -1;
    coap_finish_request(req);
    return;
  }
  LOG_DBG("CoAP response: code %d, offset %zu, len %zu, last %d", data->result_code, data->offset,
          data->payload_len, data->last_block);
  req->status_code = data->result_code;

  if (data->payload_len > 0 && !req->cancelled.load()) {
    if (req->manual_rx) {
      if (data->payload_len > kBlockSize) {
        LOG_ERR("CoAP block too large: %zu > %d", data->payload_len, static_cast<int>(kBlockSize));
        cancel_from_callback();
        req->status_code = -1;
        coap_finish_request(req);
        return;
      }
      {
        mutex_guard g;
        std::memcpy(req->rx_buf, data->payload, data->payload_len);
        req->rx_buf_filled = data->payload_len;
      }
      urc_send_to(req->pipe, "\r\n#XCOAPCHEAD: %d,%d,%d\r\n", req->fd, req->status_code,
                  static_cast<int>(data->payload_len));
      if (k_sem_take(&rx_consumed, kWait) != 0) {
        LOG_ERR("AT#XCOAPCDATA timeout, handle %d", req->fd);
        cancel_from_callback();
        req->status_code = -1;
        coap_finish_request(req);
        return;
      }
    } else {
      cv_at_host_lock_pipe(req->pipe);
      rsp_send_to(req->pipe, "\r\n#XCOAPCDATA: %d,%d,%d\r\n", req->fd, static_cast<int>(req->bytes_sent),
                  static_cast<int>(data->payload_len));
      req->bytes_sent += data->payload_len;
      write_payload(req, data->payload, data->payload_len);
      (void)data_send(req->pipe, reinterpret_cast<const uint8_t *>("\r\n"), 2);
      cv_at_host_cmd_done_pipe(req->pipe);
    }
  }

  if (!data->last_block) {
    return;
  }
  if (req->observe) {
    /* Stays registered; a cancel's report ends it. */
    if (!req->cancelled.load()) {
      mutex_guard g;
      req->bytes_sent = 0;
    }
    return;
  }
  coap_finish_request(req);
}

/* Hands req to the platform client. 0, or the client's error after the
 * request was finished with -1 (unless finish is false: the command that
 * started it answers the failure and closes it). May sleep. */
int coap_start_request(coap_request *req, bool finish = true) {
  req->coap_started = true;
  LOG_INF("Starting CoAP request: method=%d, confirmable=%d, content_format=%d, payload_len=%d, num_options=%d",
          req->method, req->confirmable, req->content_format, static_cast<int>(req->payload_len),
          req->num_extra_options);
  LOG_DBG("CoAP path: %s", req->path);

  coap_client_request creq{};
  creq.method = req->method;
  creq.confirmable = req->confirmable;
  std::memcpy(creq.path, req->path, sizeof(creq.path));
  creq.fmt = req->content_format;
  std::memcpy(creq.options, req->extra_options, sizeof(creq.options));
  creq.num_options = req->num_extra_options;
  creq.cb = coap_callback;
  creq.user_data = req;
  if (req->payload_len > kBlockSize) {
    creq.payload_cb = coap_payload_cb;
  } else if (req->payload_len > 0) {
    creq.payload = req->staging;
    creq.len = req->payload_len;
  }
  const int err = coap_client_req(&cv_coap_client, req->fd, nullptr, &creq, nullptr);
  if (err && finish) {
    LOG_ERR("CoAP start failed: %d", err);
    req->status_code = -1;
    coap_finish_request(req);
  } else if (err) {
    LOG_ERR("CoAP start failed: %d", err);
  }
  return err;
}

/* Decodes one option value as the host wrote it into opt. 0 or -EINVAL. */
int option_value_parse(uint16_t number, const char *text, size_t len, coap_client_option *opt) {
  opt->code = number;
  if (len <= 1) {
    std::memcpy(opt->value, text, len);
    opt->len = static_cast<uint16_t>(len);
    return 0;
  }
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const size_t digits = len - 2;
    if (digits == 0 || digits % 2 || digits / 2 > kOptionValueMax ||
        hex2bin(text + 2, digits, opt->value, kOptionValueMax) != digits / 2) {
      LOG_ERR("CoAP option %d value too long: %zu > %zu", number, len, kOptionValueMax);
      return -EINVAL;
    }
    opt->len = static_cast<uint16_t>(digits / 2);
    return 0;
  }
  if (len > kOptionValueMax) {
    LOG_ERR("CoAP option %d value too long: %zu > %zu", number, len, kOptionValueMax);
    return -EINVAL;
  }
  std::memcpy(opt->value, text, len);
  opt->len = static_cast<uint16_t>(len);
  return 0;
}

/* Optional parameter at index: absent leaves *value. 0 or the parser's
 * error. */
int optional_int(at_parser *parser, uint32_t param_count, uint32_t index, int32_t *value) {
  if (index >= param_count) {
    return 0;
  }
  return at_parser_int32_get(parser, index, value);
}

/* Fills req from the command line and starts it (now, or from data mode).
 * On failure the caller closes req. */
int request_setup(coap_request *req, at_parser *parser, uint32_t param_count) {
  int32_t auto_rx = 1, format = 0, confirmable = 0, content_format = 0, payload_len = 0;
  int err = optional_int(parser, param_count, 4, &auto_rx);
  if (err) {
    return err;
  }
  if (auto_rx != 0 && auto_rx != 1) {
    LOG_ERR("Invalid auto_reception value: %d", static_cast<int>(auto_rx));
    return -EINVAL;
  }
  err = optional_int(parser, param_count, 5, &format);
  if (err) {
    return err;
  }
  if (format != 0 && format != 1) {
    LOG_ERR("Invalid format value: %d", static_cast<int>(format));
    return -EINVAL;
  }
  err = optional_int(parser, param_count, 6, &confirmable);
  if (err) {
    return err;
  }
  if (confirmable != 0 && confirmable != 1) {
    LOG_ERR("Invalid confirmable value: %d", static_cast<int>(confirmable));
    return -EINVAL;
  }
  err = optional_int(parser, param_count, 7, &content_format);
  if (err) {
    return err;
  }
  /* The format travels as one byte: larger numbers would be cut. */
  if (content_format < 0 || content_format > 255) {
    LOG_ERR("Invalid content format: %d", static_cast<int>(content_format));
    return -EINVAL;
  }
  err = optional_int(parser, param_count, 8, &payload_len);
  if (err) {
    return err;
  }
  if (payload_len < 0) {
    return -EINVAL;
  }

  req->confirmable = confirmable == 1;
  req->content_format = static_cast<coap_content_format>(content_format);
  req->hex_rx = format == 1;
  if (auto_rx == 0) {
    req->manual_rx = true;
    req->rx_buf = static_cast<uint8_t *>(std::malloc(kBlockSize));
    if (req->rx_buf == nullptr) {
      LOG_ERR("Failed to allocate %s", "CoAP receive buffer");
      return -ENOMEM;
    }
  }

  if (param_count >= kFirstOptionParam + 1 && param_count % 2 == 0) {
    LOG_ERR("Odd number of option params after payload_len (missing payload_len=0 before options, or unpaired "
            "opt_num/opt_val)");
    return -EINVAL;
  }
  for (uint32_t i = kFirstOptionParam; i + 1 < param_count; i += 2) {
    if (req->num_extra_options >= kMaxOptions) {
      LOG_ERR("Too many CoAP options (max %d)", static_cast<int>(kMaxOptions));
      return -EINVAL;
    }
    uint16_t number = 0;
    if (at_parser_uint16_get(parser, i, &number)) {
      LOG_ERR("CoAP option param %u: invalid number", static_cast<unsigned>(i));
      return -EINVAL;
    }
    const char *text = nullptr;
    size_t len = 0;
    if (at_parser_string_ptr_get(parser, i + 1, &text, &len)) {
      LOG_ERR("CoAP option %d: missing or invalid value", number);
      return -EINVAL;
    }
    coap_client_option &opt = req->extra_options[req->num_extra_options];
    err = option_value_parse(number, text, len, &opt);
    if (err) {
      return err;
    }
    req->num_extra_options++;
    if (number == COAP_OPTION_OBSERVE && (opt.len == 0 || (opt.len == 1 && opt.value[0] == 0))) {
      req->observe = true;
    }
  }

  if (payload_len > 0) {
    req->staging = static_cast<uint8_t *>(std::malloc(kBlockSize));
    if (req->staging == nullptr) {
      LOG_ERR("Failed to allocate %s", "CoAP payload buffer");
      return -ENOMEM;
    }
    req->payload_len = static_cast<size_t>(payload_len);
    const int err = enter_datamode(coap_datamode_callback, req->payload_len, true);
    if (err == 0) {
      upload_pipe = req->pipe;
      upload_drained = false;
      (void)k_work_reschedule_for_queue(&cv_work_q, &upload_quiet, kWait);
    }
    return err;
  }
  /* A request that cannot start gets its ERROR alone: no "#XCOAPCSTAT"
   * after it. */
  return coap_start_request(req, false);
}

int handle_at_coap_request(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET:
      break;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XCOAPCREQ: <handle>,<path>,<method>[,<auto_reception>[,<format>[,<confirmable>[,<content_"
               "format>[,<payload_len>[,<opt_num>,<opt_val>...]]]]]]]\r\n");
      return 0;
    default:
      return -EINVAL;
  }
  if (param_count < 4) {
    return -EINVAL;
  }
  int32_t handle = 0;
  if (at_parser_int32_get(parser, 1, &handle) || find_socket(handle) == nullptr) {
    LOG_ERR("Invalid handle %d", static_cast<int>(handle));
    return -EINVAL;
  }
  const char *path = nullptr;
  size_t path_len = 0;
  if (at_parser_string_ptr_get(parser, 2, &path, &path_len) || path_len > kPathMax) {
    return -EINVAL;
  }
  int32_t method = 0;
  if (at_parser_int32_get(parser, 3, &method)) {
    return -EINVAL;
  }
  if (method < COAP_METHOD_GET || method > COAP_METHOD_IPATCH) {
    LOG_ERR("Invalid CoAP method: %d", static_cast<int>(method));
    return -EINVAL;
  }

  mutex_guard g;
  if (coap_pending_req) {
    LOG_ERR("Request already active");
    return -EBUSY;
  }
  auto *req = static_cast<coap_request *>(std::calloc(1, sizeof(coap_request)));
  if (req == nullptr) {
    LOG_ERR("Failed to allocate %s", "CoAP request");
    return -ENOMEM;
  }
  req->pipe = cv_at_host_get_current_pipe();
  (void)k_sem_init(&staging_ready, 0, 1);
  (void)k_sem_init(&staging_consumed, 0, 1);
  (void)k_sem_init(&rx_consumed, 0, 1);
  coap_pending_req = req;
  req->fd = handle;
  req->method = static_cast<coap_method>(method);
  std::memcpy(req->path, path, path_len);
  req->path[path_len] = '\0';
  req->status_code = -1;

  const int err = request_setup(req, parser, param_count);
  if (err) {
    coap_close_request_locked(req);
  }
  return err;
}

int handle_at_coap_data(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET:
      break;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XCOAPCDATA: <handle>[,<length>]\r\n");
      return 0;
    default:
      return -EINVAL;
  }
  int32_t handle = 0;
  if (param_count < 2 || at_parser_int32_get(parser, 1, &handle)) {
    return -EINVAL;
  }
  int32_t want = static_cast<int32_t>(kBlockSize);
  if (param_count < 3 || at_parser_int32_get(parser, 2, &want) || want < 1) {
    want = static_cast<int32_t>(kBlockSize);
  }
  if (want > static_cast<int32_t>(kBlockSize)) {
    want = static_cast<int32_t>(kBlockSize);
  }

  mutex_guard g;
  coap_request *req = coap_pending_req;
  if (req == nullptr || req->fd != handle) {
    LOG_ERR("No active CoAP request for handle %d", static_cast<int>(handle));
    return -EINVAL;
  }
  if (!req->manual_rx) {
    LOG_ERR("Request on handle %d not in manual receive mode", static_cast<int>(handle));
    return -EINVAL;
  }
  if (req->rx_buf_filled == 0) {
    rsp_send("\r\n#XCOAPCDATA: %d,%d,0\r\n", req->fd, static_cast<int>(req->bytes_sent));
    return 0;
  }
  const size_t n = req->rx_buf_filled < static_cast<size_t>(want) ? req->rx_buf_filled : static_cast<size_t>(want);
  rsp_send("\r\n#XCOAPCDATA: %d,%d,%d\r\n", req->fd, static_cast<int>(req->bytes_sent), static_cast<int>(n));
  write_payload(req, req->rx_buf, n);
  req->bytes_sent += n;
  req->rx_buf_filled -= n;
  if (req->rx_buf_filled == 0) {
    k_sem_give(&rx_consumed);
  } else {
    std::memmove(req->rx_buf, req->rx_buf + n, req->rx_buf_filled);
  }
  return 0;
}

int handle_at_coap_cancel(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET:
      break;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XCOAPCCANCEL: <handle>\r\n");
      return 0;
    default:
      return -EINVAL;
  }
  int32_t handle = 0;
  if (param_count < 2 || at_parser_int32_get(parser, 1, &handle)) {
    return -EINVAL;
  }
  coap_request *unstarted = nullptr;
  {
    mutex_guard g;
    coap_request *req = coap_pending_req;
    if (req == nullptr || req->fd != handle) {
      LOG_ERR("No active CoAP request for handle %d", static_cast<int>(handle));
      return -EINVAL;
    }
    req->cancelled = 1;
    req->payload_aborted = true;
    k_sem_give(&rx_consumed);
    k_sem_give(&staging_ready);
    k_sem_give(&staging_consumed);
    (void)k_work_reschedule_for_queue(&cv_work_q, &staging_kick, K_NO_WAIT);
    if (!req->coap_started) {
      /* The client has nothing to report for it: ended here. */
      unstarted = req;
    }
  }
  LOG_INF("Cancelling CoAP request, handle %d", static_cast<int>(handle));
  if (unstarted) {
    unstarted->status_code = -1;
    coap_finish_request(unstarted);
    return 0;
  }
  coap_client_cancel_requests(&cv_coap_client);
  return 0;
}

/* The wait for the client to take the handed block, from the data-mode
 * handler: 0 taken (staging is free again), 1 still waiting (the channel
 * is held), or the error that ends the transfer. With coap_mutex held, on
 * cv_work_q. */
int staging_wait_check(coap_request *req) {
  /* Held before the look, so that a take right after it resumes the
   * channel. */
  cv_at_host_datamode_hold(true);
  const bool taken = k_sem_take(&staging_consumed, K_NO_WAIT) == 0;
  const int64_t now = k_uptime_get();
  if (req != nullptr && !taken && now < staging_wait_end) {
    /* Looked at again when the wait's time is up (unless a kick is due
     * sooner). */
    (void)k_work_schedule_for_queue(&cv_work_q, &staging_kick, K_MSEC(staging_wait_end - now));
    return 1;
  }
  cv_at_host_datamode_hold(false);
  staging_wait = false;
  (void)k_work_cancel_delayable(&staging_kick);
  if (req == nullptr || req->cancelled.load()) {
    /* Ended meanwhile (an early answer, a failure, a cancel): the rest of
     * the payload has nowhere to go. */
    return -ECANCELED;
  }
  if (!taken) {
    LOG_ERR("CoAP block send timeout");
    req->payload_aborted = true;
    return -ETIMEDOUT;
  }
  req->staging_filled = 0;
  return 0;
}

/* Hands the held channel's payload on again. cv_work_q. */
void staging_kick_fn(k_work *) {
  modem_pipe *pipe = nullptr;
  {
    mutex_guard g;
    pipe = staging_wait ? staging_wait_pipe : nullptr;
  }
  if (pipe != nullptr) {
    cv_at_host_datamode_resume(pipe);
  }
}

/* Ends the upload on upload_pipe whose host has been quiet for the wait:
 * its request fails ("#XCOAPCSTAT" with -1 follows), and data or null mode
 * ends with "#XDATAMODE: -1". cv_work_q; may sleep. */
void upload_quiet_end(cv_at_host_ctx *ctx) {
  coap_request *unstarted = nullptr;
  bool started = false;
  {
    mutex_guard g;
    coap_request *req = coap_pending_req;
    if (req != nullptr && req->pipe == upload_pipe) {
      LOG_ERR("CoAP payload timeout: %zu / %zu bytes received", req->payload_received, req->payload_len);
      req->cancelled = 1;
      req->payload_aborted = true;
      k_sem_give(&staging_ready);
      started = req->coap_started;
      if (!started) {
        unstarted = req;
      }
    }
  }
  upload_pipe = nullptr;
  if (unstarted != nullptr) {
    unstarted->status_code = -1;
    coap_finish_request(unstarted);
  }
  cv_at_host_datamode_end(ctx);
  if (started) {
    coap_client_cancel_requests(&cv_coap_client);
  }
}

/* Looks at the channel of an upload when the host's quiet time may be up.
 * cv_work_q. */
void upload_quiet_fn(k_work *) {
  cv_at_host_ctx *ctx = upload_pipe != nullptr ? cv_at_host_get_ctx_from(upload_pipe) : nullptr;
  if (ctx == nullptr || ctx->at_mode == CV_AT_COMMAND_MODE || !ctx->data_mode.may_hold) {
    upload_pipe = nullptr;  // the upload's data mode is over
    return;
  }
  const int64_t now = k_uptime_get();
  if (ctx->data_mode.held) {
    /* The host cannot send meanwhile; the block wait ends first. */
    upload_drained = false;
    const int64_t after_wait = std::max<int64_t>(staging_wait_end - now, 0) + 1;
    (void)k_work_reschedule_for_queue(&cv_work_q, &upload_quiet, K_MSEC(after_wait));
    return;
  }
  const int64_t quiet_end = ctx->data_mode.rx_at + k_ticks_to_ms_floor64(CV_COAP_WAIT_TICKS);
  if (now < quiet_end) {
    upload_drained = false;
    (void)k_work_reschedule_for_queue(&cv_work_q, &upload_quiet, K_MSEC(quiet_end - now));
    return;
  }
  if (!upload_drained) {
    /* Bytes left in the pipe while the channel was held are the host's
     * too: the channel reads them first, then this looks again. */
    upload_drained = true;
    (void)k_work_submit_to_queue(&cv_work_q, &ctx->rx_work);
    (void)k_work_reschedule_for_queue(&cv_work_q, &upload_quiet, K_NO_WAIT);
    return;
  }
  upload_drained = false;
  upload_quiet_end(ctx);
}

}  // namespace

CV_AT_CMD(xcoapcreq, "AT#XCOAPCREQ", handle_at_coap_request, cv_at_runs_here);
CV_AT_CMD(xcoapcdata, "AT#XCOAPCDATA", handle_at_coap_data, cv_at_runs_here);
CV_AT_CMD(xcoapccancel, "AT#XCOAPCCANCEL", handle_at_coap_cancel, cv_at_runs_here);

/* ------------------------------------------------------ unit interface */

int coap_datamode_callback(uint8_t op, const uint8_t *data, int len, uint8_t) {
  if (op == DATAMODE_CANCEL) {
    /* Its pieces wait on cv_work_q in its own way, never on a hold
     * thread: nothing to give up. */
    return 0;
  }
  /* The request is used under coap_mutex only: the receive thread may end
   * and free it at any time (an early answer, a failure), and does so under
   * the same mutex. It is let go only while waiting for the client. */
  mutex_guard g;
  coap_request *req = coap_pending_req;
  if (op == DATAMODE_SEND) {
    if (staging_wait) {
      const int wait = staging_wait_check(req);
      if (wait != 0) {
        return wait > 0 ? 0 : wait;
      }
    }
    if (req == nullptr || req->staging == nullptr) {
      if (req == nullptr) {
        LOG_ERR("No request for data mode");
      } else {
        LOG_ERR("Data mode without a staging buffer");
      }
      exit_datamode_handler(cv_at_host_get_current(), -EINVAL);
      return -EINVAL;
    }
    if (len <= 0) {
      return 0;
    }
    const size_t chunk = static_cast<size_t>(len);
    if (req->payload_len <= kBlockSize) {
      const size_t room = kBlockSize - req->staging_filled;
      const size_t n = chunk < room ? chunk : room;
      std::memcpy(req->staging + req->staging_filled, data, n);
      req->staging_filled += n;
      req->payload_received += chunk;
      return len;
    }
    size_t used = 0;
    while (used < chunk) {
      const size_t room = kBlockSize - req->staging_filled;
      const size_t n = chunk - used < room ? chunk - used : room;
      std::memcpy(req->staging + req->staging_filled, data + used, n);
      req->staging_filled += n;
      req->payload_received += n;
      used += n;
      const bool complete = req->payload_received >= req->payload_len;
      if (req->staging_filled < kBlockSize && !complete) {
        break;
      }
      k_sem_give(&staging_ready);
      if (!req->coap_started) {
        const int err = coap_start_request(req);
        if (err) {
          /* Finished and freed by the start. */
          return err;
        }
      }
      if (complete) {
        break;
      }
      staging_wait = true;
      staging_wait_end = k_uptime_get() + k_ticks_to_ms_floor64(CV_COAP_WAIT_TICKS);
      staging_wait_pipe = req->pipe;
      const int wait = staging_wait_check(req);
      if (wait > 0) {
        return static_cast<int>(used);  // the rest waits in the ring
      }
      if (wait < 0) {
        return wait;
      }
    }
    return len;
  }
  staging_wait = false;

  /* DATAMODE_EXIT */
  if (req == nullptr || req->staging == nullptr) {
    return 0;
  }
  if (req->payload_len <= kBlockSize) {
    if (req->coap_started) {
      return 0;
    }
    if (req->staging_filled == 0) {
      LOG_ERR("CoAP data mode exited with zero bytes");
      req->status_code = -1;
      coap_finish_request(req);
      return 0;
    }
    req->payload_len = req->staging_filled;
    const int err = coap_start_request(req);
    if (err) {
      LOG_ERR("CoAP start failed on exit: %d", err);
    }
    return 0;
  }
  if (req->coap_started) {
    if (req->payload_received >= req->payload_len || req->cancelled.load()) {
      return 0;
    }
    LOG_WRN("CoAP payload truncated: %zu / %zu bytes received", req->payload_received, req->payload_len);
    if (req->staging_filled > 0) {
      req->payload_len = req->payload_received;
    } else {
      req->payload_aborted = true;
    }
    k_sem_give(&staging_ready);
    return 0;
  }
  /* Less than one block arrived. */
  if (req->staging_filled > 0) {
    req->payload_len = req->staging_filled;
  } else {
    req->payload_aborted = true;
  }
  k_sem_give(&staging_ready);
  (void)coap_start_request(req);
  return 0;
}

int cv_at_coap_init(void) {
  k_work_init_delayable(&staging_kick, staging_kick_fn);
  staging_wait = false;
  k_work_init_delayable(&upload_quiet, upload_quiet_fn);
  upload_pipe = nullptr;
  (void)k_sem_init(&staging_ready, 0, 1);
  (void)k_sem_init(&staging_consumed, 0, 1);
  (void)k_sem_init(&rx_consumed, 0, 1);
  cv_coap_client.fd = -1;
  const int err = coap_client_init(&cv_coap_client, "cv_coap");
  if (err) {
    LOG_ERR("Failed to initialize CoAP client: %d", err);
  }
  return err;
}

SYS_INIT(cv_at_coap_init, APPLICATION, CV_INIT_PRIO_COAP);

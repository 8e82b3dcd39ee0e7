/*
 * HTTP client commands: the request table (one request per host socket, at
 * most 8), request text building and sending, body streaming from data
 * mode, response framing (the status, "Content-Length" and "Connection"
 * from the parsed head after any interim heads, the end of a chunked
 * body), delivery of the body
 * to the requesting channel, manual pulls and the idle-timeout monitor.
 *
 * The client owns no socket or thread: the socket family's poll work calls
 * cv_at_httpc_poll_event with the "#XAPOLL" events it reports, and its
 * steps run on cv_work_q under http_mutex. A body streamed from data mode
 * belongs to the channel that streams it (the request's body_ctx): each
 * channel may stream the body of a request of its own, and its data-mode
 * pieces, which with CMUX run on that channel's hold thread, find their
 * request by their channel.
 */
#include "cv_at_httpc.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_at_shared.h"
#include "cv_at_socket.h"
#include "cv_main.h"
#include "http_head.h"
#include "net/socket.h"
#include "rtos/errno.h"
#include "rtos/hex.h"
#include "rtos/kernel.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_httpc, LOG_LEVEL_DBG);

inline constexpr int64_t CONFIG_CV_HTTPC_RESPONSE_TIMEOUT_MS = 30000;

namespace {

constexpr size_t kMaxRequests = 8;
constexpr size_t kRecvBufLen = 2048;
constexpr size_t kUrlMax = 511;
constexpr size_t kHostMax = 255;
constexpr size_t kPathMax = 255;
constexpr size_t kExtraHeadersMax = 512;
constexpr size_t kContentLengthLine = 28;
constexpr size_t kHexPiece = 128;
constexpr uint8_t kPollIn = ZSOCK_POLLIN;
constexpr uint8_t kPollOut = ZSOCK_POLLOUT;
constexpr uint8_t kPollHup = ZSOCK_POLLHUP;
constexpr uint8_t kPollErrNval = ZSOCK_POLLERR | ZSOCK_POLLNVAL;
constexpr int kMonitorTicks = 32768;
constexpr char kChunkEnd[] = "0\r\n\r\n";

enum http_state : uint8_t {
  HTTP_STATE_IDLE = 0,
  HTTP_STATE_SENDING_REQUEST = 1,
  HTTP_STATE_SENDING_BODY = 2,
  HTTP_STATE_RECEIVING_HEADERS = 3,
  HTTP_STATE_RECEIVING_BODY = 4,
};

struct http_request {
  int fd;
  uint8_t state;
  uint8_t method;
  char *hostname;
  char *path;
  uint16_t port;
  int request_body_len;
  char *extra_headers;
  char *recv_buf;
  int recv_buf_len;
  const char *send_ptr;
  int send_remaining;
  char *send_buf;
  int status_code;
  int content_length;
  int total_received;
  bool headers_complete;
  bool need_rearm_pollin;
  int64_t timeout_timestamp;
  modem_pipe *pipe;
  bool manual_mode;
  bool hex_rx;
  int bytes_sent;
  bool connection_close;
  /* The response's head and framing, followed over every byte delivered. */
  http_head framing;
  /* The body delivered so far ends the response (one without a length). */
  bool body_end;
  /* The URL's scheme is "https" (its default port is 443, else 80). */
  bool https;
  /* The channel whose data mode streams the body (none: no body streams
   * now). Written under http_mutex by that channel's command and data-mode
   * handler. */
  cv_at_host_ctx *body_ctx;
  /* Data mode ended under a body piece on a hold thread: the piece sends no
   * further part. Set on cv_work_q, read by the piece. */
  std::atomic<bool> body_cancelled;
  /* The table owns the request; the body's data-mode piece holds it while
   * it sends on a hold thread. An end from elsewhere meanwhile (cancel,
   * socket close, failure) shuts the socket down and leaves the request to
   * that piece, which frees it and reports the end. */
  cv_shared shared;
};

http_request *http_requests[kMaxRequests];
K_MUTEX_DEFINE(http_mutex);
void http_timeout_work_fn(k_work *work);
K_WORK_DELAYABLE_DEFINE(http_timeout_dwork, http_timeout_work_fn);

const char *const http_method_str[] = {"GET", "POST", "PUT", "DELETE", "HEAD"};

struct mutex_guard {
  mutex_guard() { (void)k_mutex_lock(&http_mutex, K_FOREVER); }
  ~mutex_guard() { (void)k_mutex_unlock(&http_mutex); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;
};

http_request *find_request(int fd) {
  if (fd < 0) {
    return nullptr;
  }
  for (auto *r : http_requests) {
    if (r && r->fd == fd) {
      return r;
    }
  }
  return nullptr;
}

/* The request whose body ctx's data mode streams, or none. Invoked with
 * http_mutex held. */
http_request *find_body(const cv_at_host_ctx *ctx) {
  if (ctx == nullptr) {
    return nullptr;
  }
  for (auto *r : http_requests) {
    if (r && r->body_ctx == ctx) {
      return r;
    }
  }
  return nullptr;
}

void renew_timeout(http_request *req) { req->timeout_timestamp = k_uptime_get() + CONFIG_CV_HTTPC_RESPONSE_TIMEOUT_MS; }

void arm_monitor() { (void)k_work_schedule_for_queue(&cv_work_q, &http_timeout_dwork, K_TICKS(kMonitorTicks)); }

char *dup_range(const char *s, size_t n) {
  char *d = static_cast<char *>(std::malloc(n + 1));
  if (d) {
    std::memcpy(d, s, n);
    d[n] = '\0';
  }
  return d;
}

/* The socket is polled no more: its peer closed it or it failed, so no
 * answer can be heard on it. */
bool socket_ended(const cv_socket *sock) { return sock->async_poll.disable; }

/* What the connection holds before a request goes out answers none of
 * its requests (a server speaks only when asked): a late or unasked
 * response, or garbage. It is dropped and the connection closed, so that
 * nothing on it can pass for the next answer; the socket is polled no more
 * (its handle stays the host's), and the request ends as on a connection
 * its server has closed. The socket slot is the socket family's; its poll
 * flag is set here on cv_work_q, where the family's poll work reads it. */
void drop_idle_bytes(http_request *req, cv_socket *sock) {
  constexpr int kMaxReads = 64; /* a server that keeps sending is cut off */
  int dropped = 0;
  for (int i = 0; i < kMaxReads; i++) {
    const ssize_t n = zsock_recv(req->fd, req->recv_buf, kRecvBufLen, ZSOCK_MSG_DONTWAIT);
    if (n <= 0) {
      break;
    }
    dropped += static_cast<int>(n);
  }
  if (dropped == 0) {
    return;
  }
  LOG_WRN("HTTP handle %d: %d B on the idle connection dropped, closing it", req->fd, dropped);
  (void)zsock_shutdown(req->fd, ZSOCK_SHUT_RDWR);
  sock->async_poll.disable = 1;
}

/* Frees everything of req and its table entry. */
void http_close_request(http_request *req) {
  std::free(req->hostname);
  std::free(req->path);
  std::free(req->extra_headers);
  std::free(req->recv_buf);
  std::free(req->send_buf);
  cv_socket *sock = find_socket(req->fd);
  if (sock) {
    xapoll_stop(sock);
  }
  req->fd = -1;
  req->body_ctx = nullptr;
  for (auto *&r : http_requests) {
    if (r == req) {
      r = nullptr;
    }
  }
  std::free(req);
}

/* An end of req while its body's piece holds it: recorded, the socket shut
 * down to end the piece's send; the piece reports it on its way out. */
bool end_deferred(http_request *req) {
  if (!cv_shared_end(&req->shared, req->fd)) {
    return false;
  }
  LOG_INF("HTTP handle %d: ends once its body's send returns", req->fd);
  return true;
}

void http_finish(http_request *req) {
  if (end_deferred(req)) {
    return;
  }
  urc_send_to(req->pipe, "\r\n#XHTTPCSTAT: %d,%d,%d,%d\r\n", req->fd, req->status_code, req->total_received,
              req->connection_close);
  http_close_request(req);
}

void http_fail(http_request *req) {
  if (end_deferred(req)) {
    return;
  }
  urc_send_to(req->pipe, "\r\n#XHTTPCSTAT: %d,-1,%d,%d\r\n", req->fd, req->total_received, req->connection_close);
  http_close_request(req);
}

void http_cancel(http_request *req) {
  if (end_deferred(req)) {
    return;
  }
  urc_send_to(req->pipe, "\r\n#XHTTPCSTAT: %d,-1,%d,%d\r\n", req->fd, req->bytes_sent, req->connection_close);
  http_close_request(req);
}

void http_warn_incomplete_transfer(const http_request *req) {
  if (req->content_length > 0 && req->total_received < req->content_length && !req->connection_close) {
    LOG_WRN("HTTP handle %d: Transfer incomplete, received %d/%d B", req->fd, req->total_received,
            req->content_length);
  }
}

/* Body bytes to the pipe, raw or as lower-case hexadecimal. May sleep. */
void write_body(http_request *req, const char *data, size_t len) {
  if (!req->hex_rx) {
    (void)data_send(req->pipe, reinterpret_cast<const uint8_t *>(data), len);
    return;
  }
  char hex[2 * kHexPiece + 1];
  for (size_t off = 0; off < len; off += kHexPiece) {
    size_t n = len - off < kHexPiece ? len - off : kHexPiece;
    size_t h = bin2hex(reinterpret_cast<const uint8_t *>(data + off), n, hex, sizeof(hex));
    (void)data_send(req->pipe, reinterpret_cast<const uint8_t *>(hex), h);
  }
}

bool ends_with_chunk_end(const char *data, size_t len) {
  const size_t n = sizeof(kChunkEnd) - 1;
  return len >= n && std::memcmp(data + len - n, kChunkEnd, n) == 0;
}

/* Of len bytes that follow the body delivered so far, the count that
 * belongs to the body: up to its length, or up to the end of the message.
 * Follows the framing over them; a head that did not parse falls back to
 * the end mark of a chunked body at the end of the piece. Bytes after the
 * body answer no request: they are dropped and leave total_received.
 * -EBADMSG when the body's framing breaks (a chunk size that is no number
 * or overflows): its end cannot be found. */
int body_part(http_request *req, const char *data, size_t len, size_t *part) {
  http_head &f = req->framing;
  size_t n = len;
  if (req->content_length >= 0) {
    const size_t left = static_cast<size_t>(req->content_length - req->bytes_sent);
    n = len < left ? len : left;
    (void)http_head_body_feed(&f, data, n);
    req->body_end = req->bytes_sent + static_cast<int>(n) >= req->content_length;
  } else {
    const bool head_failed = f.failed;
    const bool complete = http_head_body_feed(&f, data, len);
    if (!head_failed && f.framing_bad) {
      LOG_ERR("HTTP handle %d: Body framing invalid", req->fd);
      return -EBADMSG;
    }
    n = len - (complete ? f.rest : 0);
    req->body_end = head_failed ? ends_with_chunk_end(data, len) : complete;
  }
  if (n < len) {
    LOG_WRN("HTTP handle %d: %zu B after the response dropped", req->fd, len - n);
    req->total_received -= static_cast<int>(len - n);
  }
  *part = n;
  return 0;
}

/* All of the body has been delivered: as much as its length says, or, for
 * a response without one, up to the end of the message. */
bool body_done(const http_request *req) {
  return req->content_length >= 0 ? req->bytes_sent >= req->content_length : req->body_end;
}

/* Automatic reception: the body's part of len bytes as one framed piece
 * under the channel lock. 0, or -EBADMSG (nothing sent) when the body's
 * framing breaks. */
int http_send_data(http_request *req, const char *data, size_t len) {
  const int err = body_part(req, data, len, &len);
  if (err) {
    return err;
  }
  if (len == 0) {
    return 0;
  }
  cv_at_host_lock_pipe(req->pipe);
  rsp_send_to(req->pipe, "\r\n#XHTTPCDATA: %d,%d,%d\r\n", req->fd, req->bytes_sent, static_cast<int>(len));
  req->bytes_sent += static_cast<int>(len);
  write_body(req, data, len);
  (void)data_send(req->pipe, reinterpret_cast<const uint8_t *>("\r\n"), 2);
  cv_at_host_cmd_done_pipe(req->pipe);
  return 0;
}

/* Receive without waiting after the held bytes: > 0 bytes, 0 peer closed,
 * -EAGAIN would block, else -errno. */
int http_recv_read(http_request *req, cv_socket *sock) {
  size_t room = kRecvBufLen - static_cast<size_t>(req->recv_buf_len);
  ssize_t n = zsock_recv(req->fd, req->recv_buf + req->recv_buf_len, room, ZSOCK_MSG_DONTWAIT);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      (void)set_xapoll_events(sock, kPollIn);
      return -EAGAIN;
    }
    if (err == ETIMEDOUT) {
      LOG_ERR("HTTP handle %d: Recv timed out", req->fd);
    } else {
      LOG_ERR("HTTP handle %d: Recv failed: %d", req->fd, -err);
    }
    return -err;
  }
  if (n > 0) {
    req->recv_buf_len += static_cast<int>(n);
    req->recv_buf[req->recv_buf_len] = '\0';
    req->total_received += static_cast<int>(n);
    renew_timeout(req);
  }
  return static_cast<int>(n);
}

/* Finds needle in the first len bytes of hay (which may hold NULs). */
const char *find_in(const char *hay, size_t len, const char *needle) {
  const size_t n = std::strlen(needle);
  if (n == 0 || len < n) {
    return nullptr;
  }
  for (size_t i = 0; i + n <= len; i++) {
    if (hay[i] == needle[0] && std::memcmp(hay + i, needle, n) == 0) {
      return hay + i;
    }
  }
  return nullptr;
}

/* Takes the status, the length and the connection's end from the head the
 * framing has just read (header field names in any case). */
void parse_headers(http_request *req) {
  const http_head &f = req->framing;
  req->status_code = f.status_code;
  if (req->status_code == 0) {
    LOG_WRN("HTTP handle %d: Failed to parse status code", req->fd);
  }
  req->content_length = f.done && f.content_length <= INT32_MAX ? static_cast<int>(f.content_length) : -1;
  if (req->content_length >= 0) {
    LOG_INF("HTTP handle %d: Content-Length=%d", req->fd, req->content_length);
  } else {
    LOG_DBG("%s: HTTP handle %d: No Content-Length header", __func__, req->fd);
  }
  req->connection_close = f.done && f.connection_close;
  if (req->connection_close) {
    LOG_INF("HTTP handle %d: Server sent Connection: close", req->fd);
  }
}

/* The peer has closed the connection: what the socket still holds is the
 * rest of the response. Delivers it up to the end of the body, then
 * finishes. Automatic reception only. */
void http_drain_and_finish(http_request *req, cv_socket *sock) {
  while (!body_done(req)) {
    int n = http_recv_read(req, sock);
    if (n == 0 || n == -EAGAIN) {
      break;
    }
    if (n < 0 || http_send_data(req, req->recv_buf, static_cast<size_t>(req->recv_buf_len)) != 0) {
      http_fail(req);
      return;
    }
    req->recv_buf_len = 0;
  }
  http_warn_incomplete_transfer(req);
  http_finish(req);
}

/* Headers are complete in recv_buf up to header_len (interim heads
 * before the final one included). May close req. */
void http_headers_complete(http_request *req, cv_socket *sock, size_t header_len, uint8_t events) {
  parse_headers(req);
  req->headers_complete = true;
  req->state = HTTP_STATE_RECEIVING_BODY;
  req->total_received -= static_cast<int>(header_len);
  urc_send_to(req->pipe, "\r\n#XHTTPCHEAD: %d,%d,%d\r\n", req->fd, req->status_code, req->content_length);

  const int sc = req->status_code;
  if (req->method == HTTP_HEAD || (sc >= 100 && sc <= 199) || sc == 204 || sc == 304) {
    http_finish(req);
    return;
  }
  const size_t rest = static_cast<size_t>(req->recv_buf_len) - header_len;
  if (req->manual_mode) {
    std::memmove(req->recv_buf, req->recv_buf + header_len, rest);
    req->recv_buf_len = static_cast<int>(rest);
    req->recv_buf[rest] = '\0';
    xapoll_stop(sock);
    return;
  }
  if (rest > 0 && http_send_data(req, req->recv_buf + header_len, rest) != 0) {
    http_fail(req);
    return;
  }
  req->recv_buf_len = 0;
  if (body_done(req)) {
    http_finish(req);
  } else if (events & kPollHup) {
    http_drain_and_finish(req, sock);
  } else {
    req->need_rearm_pollin = true;
  }
}

/* Sends what is left of the head in send_buf: what the socket takes at
 * once (flags ZSOCK_MSG_DONTWAIT), or all of it (0). The buffer goes once
 * the head is out. 0 or -errno. */
int head_send(http_request *req, int flags) {
  while (req->send_remaining > 0) {
    ssize_t n = zsock_send(req->fd, req->send_ptr, static_cast<size_t>(req->send_remaining), flags);
    if (n < 0) {
      if ((flags & ZSOCK_MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
      }
      return -errno;
    }
    req->send_ptr += n;
    req->send_remaining -= static_cast<int>(n);
  }
  std::free(req->send_buf);
  req->send_buf = nullptr;
  req->send_ptr = nullptr;
  return 0;
}

/* One event step on req; may close it. */
void http_step(http_request *req, cv_socket *sock, uint8_t events) {
  /* In manual mode the host's pulls read the rest of the body and meet
   * its end or the socket's failure themselves. */
  if (req->manual_mode && req->state == HTTP_STATE_RECEIVING_BODY && !(events & kPollIn)) {
    return;
  }
  if (events & kPollErrNval) {
    LOG_ERR("HTTP handle %d: Socket error events=0x%x", req->fd, events);
    http_fail(req);
    return;
  }
  if ((events & kPollHup) && req->state == HTTP_STATE_SENDING_REQUEST) {
    LOG_ERR("HTTP handle %d: Connection closed during send events=0x%x", req->fd, events);
    http_fail(req);
    return;
  }
  switch (req->state) {
    case HTTP_STATE_IDLE:
      return;
    case HTTP_STATE_SENDING_REQUEST: {
      if (!(events & kPollOut)) {
        return;
      }
      const int err = head_send(req, ZSOCK_MSG_DONTWAIT);
      if (err) {
        LOG_ERR("HTTP handle %d: Send failed: %d", req->fd, err);
        http_fail(req);
        return;
      }
      if (req->send_remaining > 0) {
        (void)set_xapoll_events(sock, kPollIn | kPollOut);
        return;
      }
      req->state = HTTP_STATE_RECEIVING_HEADERS;
      req->recv_buf_len = 0;
      (void)set_xapoll_events(sock, kPollIn);
      return;
    }
    case HTTP_STATE_RECEIVING_HEADERS: {
      if (!(events & kPollIn)) {
        if (events & kPollHup) {
          LOG_ERR("HTTP handle %d: POLLHUP before headers", req->fd);
          http_fail(req);
        }
        return;
      }
      for (;;) {
        int n = http_recv_read(req, sock);
        if (n == -EAGAIN) {
          return;
        }
        if (n <= 0) {
          http_fail(req);
          return;
        }
        http_head &f = req->framing;
        (void)http_head_feed(&f, req->recv_buf + f.consumed, static_cast<size_t>(req->recv_buf_len) - f.consumed);
        if (f.done) {
          http_headers_complete(req, sock, f.consumed, events);
          return;
        }
        if (f.framing_bad) {
          if (f.length_differs) {
            LOG_ERR("HTTP handle %d: Content-Length values differ", req->fd);
          } else {
            LOG_ERR("HTTP handle %d: Content-Length invalid", req->fd);
          }
          http_fail(req);
          return;
        }
        /* An answer without an HTTP status line is none to this request. */
        if (f.failed && f.status_code == 0) {
          LOG_ERR("HTTP handle %d: Failed to parse status code", req->fd);
          http_fail(req);
          return;
        }
        /* A head that does not parse ends at its blank line. */
        const char *end = f.failed ? find_in(req->recv_buf + f.interim_len,
                                             static_cast<size_t>(req->recv_buf_len) - f.interim_len, "\r\n\r\n")
                                   : nullptr;
        if (end != nullptr) {
          http_headers_complete(req, sock, static_cast<size_t>(end - req->recv_buf) + 4, events);
          return;
        }
        if (static_cast<size_t>(req->recv_buf_len) >= kRecvBufLen) {
          LOG_ERR("HTTP handle %d: Headers too large", req->fd);
          http_fail(req);
          return;
        }
        /* After a hang-up no further event comes: the rest is read now. */
        if (!(events & kPollHup)) {
          req->need_rearm_pollin = true;
          return;
        }
      }
    }
    case HTTP_STATE_RECEIVING_BODY: {
      if (!(events & kPollIn)) {
        if (events & kPollHup) {
          http_drain_and_finish(req, sock);
        }
        return;
      }
      int n = http_recv_read(req, sock);
      if (n == -EAGAIN) {
        return;
      }
      if (n < 0) {
        http_fail(req);
        return;
      }
      if (n == 0) {
        http_warn_incomplete_transfer(req);
        http_finish(req);
        return;
      }
      if (req->manual_mode) {
        xapoll_stop(sock);
        return;
      }
      if (http_send_data(req, req->recv_buf, static_cast<size_t>(req->recv_buf_len)) != 0) {
        http_fail(req);
        return;
      }
      req->recv_buf_len = 0;
      if (body_done(req)) {
        http_finish(req);
      } else if (events & kPollHup) {
        http_drain_and_finish(req, sock);
      } else {
        req->need_rearm_pollin = true;
      }
      return;
    }
    default:
      LOG_ERR("HTTP handle %d: Invalid state=%d", req->fd, req->state);
      return;
  }
}

/* Builds the request line and headers into send_buf. 0 or -ENOMEM. */
int build_request(http_request *req) {
  const char *method = http_method_str[req->method];
  const char *extra = req->extra_headers ? req->extra_headers : "";
  /* The Host field names the port unless it is the scheme's default; an
   * IPv6 address goes in brackets. */
  const bool v6 = std::strchr(req->hostname, ':') != nullptr;
  char port[7] = "";
  if (req->port != (req->https ? 443 : 80)) {
    (void)std::snprintf(port, sizeof(port), ":%u", static_cast<unsigned>(req->port));
  }
  size_t size = std::strlen(method) + std::strlen(req->path) + std::strlen(req->hostname) + (v6 ? 2 : 0) +
                std::strlen(port) +
                std::strlen(" HTTP/1.1\r\nHost: \r\nUser-Agent: ZT40-Corvane\r\nAccept: */*\r\n") + 1 +
                std::strlen(extra) + 2 + 1;
  if (req->request_body_len > 0) {
    size += kContentLengthLine;
  }
  char *buf = static_cast<char *>(std::malloc(size));
  if (buf == nullptr) {
    LOG_ERR("Send buffer alloc failed: %zu B", size);
    return -ENOMEM;
  }
  int n = std::snprintf(buf, size, "%s %s HTTP/1.1\r\nHost: %s%s%s%s\r\nUser-Agent: ZT40-Corvane\r\nAccept: */*\r\n",
                        method, req->path, v6 ? "[" : "", req->hostname, v6 ? "]" : "", port);
  if (req->request_body_len > 0) {
    n += std::snprintf(buf + n, size - static_cast<size_t>(n), "Content-Length: %d\r\n", req->request_body_len);
  }
  n += std::snprintf(buf + n, size - static_cast<size_t>(n), "%s\r\n", extra);
  req->send_buf = buf;
  req->send_ptr = buf;
  req->send_remaining = n;
  return 0;
}

/* Splits url into host, port and path with query; the fragment is dropped.
 * 0 or -EINVAL. */
int parse_url(http_request *req, const char *url, size_t url_len) {
  const char *end = url + url_len;
  const char *sep = find_in(url, url_len, "://");
  if (sep == nullptr || sep == url) {
    if (url_len > 0 && url[0] == '/') {
      LOG_ERR("No host in URL");
    } else {
      LOG_ERR("Failed to parse URL: %d", -EINVAL);
    }
    return -EINVAL;
  }
  for (const char *c = url; c < sep; c++) {
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '+' ||
          *c == '-' || *c == '.')) {
      LOG_ERR("Failed to parse URL: %d", -EINVAL);
      return -EINVAL;
    }
  }
  /* Only HTTP is spoken (over TLS when the host opened a TLS socket). */
  const size_t scheme_len = static_cast<size_t>(sep - url);
  const bool https = scheme_len == 5 && strncasecmp(url, "https", 5) == 0;
  if (!https && !(scheme_len == 4 && strncasecmp(url, "http", 4) == 0)) {
    LOG_ERR("Unsupported URL scheme: %.*s", static_cast<int>(scheme_len), url);
    return -EINVAL;
  }
  const char *p = sep + 3;
  const char *auth_end = p;
  while (auth_end < end && *auth_end != '/' && *auth_end != '?' && *auth_end != '#') {
    auth_end++;
  }
  const char *at = nullptr;
  for (const char *c = p; c < auth_end; c++) {
    if (*c == '@') {
      at = c;
    }
  }
  if (at) {
    p = at + 1;
  }
  const char *host = p, *host_end;
  const char *port_start = nullptr;
  if (p < auth_end && *p == '[') {
    const char *rb = static_cast<const char *>(std::memchr(p, ']', static_cast<size_t>(auth_end - p)));
    if (rb == nullptr) {
      LOG_ERR("Failed to parse URL: %d", -EINVAL);
      return -EINVAL;
    }
    host = p + 1;
    host_end = rb;
    if (rb + 1 < auth_end) {
      if (rb[1] != ':') {
        LOG_ERR("Failed to parse URL: %d", -EINVAL);
        return -EINVAL;
      }
      port_start = rb + 2;
    }
  } else {
    const char *colon = static_cast<const char *>(std::memchr(p, ':', static_cast<size_t>(auth_end - p)));
    host_end = colon ? colon : auth_end;
    if (colon) {
      port_start = colon + 1;
    }
  }
  if (host_end == host) {
    LOG_ERR("No host in URL");
    return -EINVAL;
  }
  const size_t host_len = static_cast<size_t>(host_end - host);
  if (host_len > kHostMax) {
    LOG_ERR("Hostname too long: %u", static_cast<unsigned>(host_len));
    return -EINVAL;
  }
  uint32_t port = https ? 443 : 80;
  if (port_start && port_start < auth_end) {
    port = 0;
    for (const char *c = port_start; c < auth_end; c++) {
      if (*c < '0' || *c > '9' || port > 65535) {
        LOG_ERR("Failed to parse URL: %d", -EINVAL);
        return -EINVAL;
      }
      port = port * 10 + static_cast<uint32_t>(*c - '0');
    }
    if (port == 0 || port > 65535) {
      LOG_ERR("Failed to parse URL: %d", -EINVAL);
      return -EINVAL;
    }
  }
  const char *frag = static_cast<const char *>(std::memchr(auth_end, '#', static_cast<size_t>(end - auth_end)));
  const char *path_end = frag ? frag : end;
  size_t path_len = static_cast<size_t>(path_end - auth_end);
  if (path_len > kPathMax) {
    LOG_ERR("Path+query too long: %zu", path_len);
    return -EINVAL;
  }
  req->hostname = dup_range(host, host_len);
  if (path_len == 0 || auth_end[0] == '?') {
    /* No path: "/", followed by the query when there is one. */
    char *path = static_cast<char *>(std::malloc(path_len + 2));
    if (path) {
      path[0] = '/';
      std::memcpy(path + 1, auth_end, path_len);
      path[path_len + 1] = '\0';
    }
    req->path = path;
  } else {
    req->path = dup_range(auth_end, path_len);
  }
  if (req->hostname == nullptr || req->path == nullptr) {
    return -ENOMEM;
  }
  req->port = static_cast<uint16_t>(port);
  req->https = https;
  return 0;
}

/* Appends one header line to the request's extra headers. 0 or -ENOMEM. */
int add_header(http_request *req, const char *line, size_t len) {
  size_t cur = req->extra_headers ? std::strlen(req->extra_headers) : 0;
  if (cur + len + 3 > kExtraHeadersMax) {
    LOG_ERR("Extra headers too large len=%zu max=%d", cur + len + 3, static_cast<int>(kExtraHeadersMax));
    return -ENOMEM;
  }
  char *h = static_cast<char *>(std::realloc(req->extra_headers, cur + len + 3));
  if (h == nullptr) {
    LOG_ERR("Extra headers alloc failed: %zu B", cur + len + 3);
    return -ENOMEM;
  }
  std::memcpy(h + cur, line, len);
  std::memcpy(h + cur + len, "\r\n", 3);
  req->extra_headers = h;
  return 0;
}

/* The request's parameters, request text and start; the caller closes req
 * on failure. */
int start_request(http_request *req, cv_socket *sock, at_parser *parser, uint32_t param_count) {
  const char *url = nullptr;
  size_t url_len = 0;
  int err = at_parser_string_ptr_get(parser, 2, &url, &url_len);
  if (err) {
    return -EINVAL;
  }
  if (url_len < 1 || url_len > kUrlMax) {
    LOG_ERR("URL length invalid: %zu", url_len);
    return -EINVAL;
  }
  int32_t method = 0;
  if (at_parser_int32_get(parser, 3, &method) || method < HTTP_GET || method > HTTP_HEAD) {
    return -EINVAL;
  }
  req->method = static_cast<uint8_t>(method);

  int32_t auto_rx = 1, format = 0, body_len = 0;
  int32_t *optional[] = {&auto_rx, &format, &body_len};
  uint32_t idx = 4;
  for (int32_t *opt : optional) {
    if (idx >= param_count) {
      break;
    }
    int32_t v = 0;
    int e = at_parser_int32_get(parser, idx, &v);
    if (e == -EOPNOTSUPP || e == -ENODATA) {
      break; /* a string: it and the rest are header lines */
    }
    if (e) {
      return -EINVAL;
    }
    *opt = v;
    idx++;
  }
  if (auto_rx < 0 || auto_rx > 1 || format < 0 || format > 1) {
    return -EINVAL;
  }
  if (body_len != 0 && method != HTTP_POST && method != HTTP_PUT) {
    LOG_ERR("Body not allowed for method %d", static_cast<int>(method));
    return -EINVAL;
  }
  if (body_len < 0) {
    LOG_ERR("Invalid body len: %d", static_cast<int>(body_len));
    return -EINVAL;
  }
  for (; idx < param_count; idx++) {
    const char *h = nullptr;
    size_t h_len = 0;
    if (at_parser_string_ptr_get(parser, idx, &h, &h_len) || h_len == 0) {
      continue;
    }
    /* A header line carries no line break of its own: it would inject
     * further header lines or a second request. */
    if (std::memchr(h, '\r', h_len) || std::memchr(h, '\n', h_len)) {
      LOG_ERR("Header with line break refused");
      return -EINVAL;
    }
    err = add_header(req, h, h_len);
    if (err) {
      return err;
    }
  }
  if (auto_rx == 0) {
    req->manual_mode = true;
    LOG_INF("HTTP handle %d: Manual mode enabled", req->fd);
  }
  req->hex_rx = format == 1;
  err = parse_url(req, url, url_len);
  if (err) {
    return err;
  }
  LOG_DBG("%s: HTTP handle %d: %s %s host=%s port=%u", __func__, req->fd, http_method_str[req->method], req->path,
          req->hostname, req->port);
  req->request_body_len = body_len;
  drop_idle_bytes(req, sock);
  renew_timeout(req);

  if (body_len > 0) {
    LOG_INF("Streaming body %d B", static_cast<int>(body_len));
    err = build_request(req);
    if (err) {
      return err;
    }
    /* What of the head the socket takes goes now; the rest goes ahead of
     * the body from data mode, where a send that waits holds only its
     * channel. */
    err = head_send(req, ZSOCK_MSG_DONTWAIT);
    if (err) {
      LOG_ERR("Failed to send request headers: %d", err);
      return err;
    }
    renew_timeout(req);
    req->state = HTTP_STATE_SENDING_BODY;
    arm_monitor();
    cv_at_host_ctx *ctx = cv_at_host_get_current();
    if (http_request *old = find_body(ctx)) {
      /* This channel runs a command, so it streams no body now: a request
       * still named as its body's lost its data mode with a context gone
       * before (the same memory again). */
      LOG_WRN("HTTP handle %d: body's data mode gone", old->fd);
      old->body_ctx = nullptr;
      http_fail(old);
    }
    req->body_ctx = ctx;
    req->body_cancelled = false;
    rsp_send("\r\n#XHTTPCREQ: %d\r\n", req->fd);
    err = enter_datamode(http_datamode_callback, static_cast<size_t>(body_len));
    if (err) {
      LOG_ERR("Failed to enter data mode: %d", err);
      req->body_ctx = nullptr;
      return err;
    }
    return 0;
  }
  err = build_request(req);
  if (err) {
    return err;
  }
  req->state = HTTP_STATE_SENDING_REQUEST;
  err = set_xapoll_events(sock, kPollIn | kPollOut);
  if (err) {
    LOG_ERR("Failed to set XAPOLL events: %d", err);
    return err;
  }
  arm_monitor();
  rsp_send("\r\n#XHTTPCREQ: %d\r\n", req->fd);
  if (socket_ended(sock)) {
    LOG_ERR("HTTP handle %d: Connection closed before the request", req->fd);
    http_fail(req);
  }
  return 0;
}

int handle_at_httpc_request(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET:
      break;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send(
          "\r\n#XHTTPCREQ: <handle>,<url>,<method>[,<auto_reception>[,<format>[,<body_len>[,<header>]...]]]\r\n");
      return 0;
    default:
      return -EINVAL;
  }
  if (param_count < 4) {
    return -EINVAL;
  }
  int32_t handle = 0;
  if (at_parser_int32_get(parser, 1, &handle)) {
    return -EINVAL;
  }
  mutex_guard g;
  cv_socket *sock = find_socket(handle);
  if (sock == nullptr) {
    LOG_ERR("Handle %d not found", static_cast<int>(handle));
    return -EINVAL;
  }
  if (find_request(handle)) {
    LOG_ERR("Request already active handle=%d", static_cast<int>(handle));
    return -EBUSY;
  }
  http_request **slot = nullptr;
  for (auto *&r : http_requests) {
    if (r == nullptr) {
      slot = &r;
      break;
    }
  }
  http_request *req = slot ? static_cast<http_request *>(std::calloc(1, sizeof(http_request))) : nullptr;
  char *rb = req ? static_cast<char *>(std::calloc(1, kRecvBufLen + 1)) : nullptr;
  if (rb == nullptr) {
    std::free(req);
    LOG_ERR("No free request slots");
    return -ENOMEM;
  }
  req->recv_buf = rb;
  http_head_init(&req->framing);
  req->fd = -1;
  req->content_length = -1;
  req->pipe = cv_at_host_get_current_pipe();
  *slot = req;
  req->fd = handle;
  int err = start_request(req, sock, parser, param_count);
  if (err) {
    http_close_request(req);
  }
  return err;
}

/* Sends n held or received bytes, the body's part of them, in answer to
 * "#XHTTPCDATA"; the held bytes after the body go too. 0, or -EBADMSG
 * (the request failed) when the body's framing breaks. */
int manual_deliver(http_request *req, const char *data, size_t n) {
  const size_t offered = n;
  if (body_part(req, data, offered, &n) != 0) {
    http_fail(req);
    return -EBADMSG;
  }
  if (n < offered && req->recv_buf_len > 0) {
    /* What is held after the piece follows the body too. */
    req->total_received -= req->recv_buf_len - static_cast<int>(offered);
    req->recv_buf_len = static_cast<int>(offered);
  }
  renew_timeout(req);
  rsp_send("\r\n#XHTTPCDATA: %d,%d,%d\r\n", req->fd, req->bytes_sent, static_cast<int>(n));
  write_body(req, data, n);
  req->bytes_sent += static_cast<int>(n);
  return 0;
}

int handle_at_httpc_data(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET:
      break;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XHTTPCDATA: <handle>[,<length>]\r\n");
      return 0;
    default:
      return -EINVAL;
  }
  int32_t handle = 0;
  if (param_count < 2 || at_parser_int32_get(parser, 1, &handle)) {
    return -EINVAL;
  }
  int32_t want = static_cast<int32_t>(kRecvBufLen);
  if (param_count > 2 && at_parser_int32_get(parser, 2, &want) == 0) {
    if (want < 1 || want > static_cast<int32_t>(kRecvBufLen)) {
      want = want < 1 ? static_cast<int32_t>(kRecvBufLen) : static_cast<int32_t>(kRecvBufLen);
    }
  } else {
    want = static_cast<int32_t>(kRecvBufLen);
  }
  mutex_guard g;
  http_request *req = find_request(handle);
  if (req == nullptr) {
    LOG_ERR("Handle %d not found", static_cast<int>(handle));
    return -EINVAL;
  }
  if (!req->manual_mode) {
    LOG_ERR("Handle %d not in manual mode", static_cast<int>(handle));
    return -EINVAL;
  }
  if (!req->headers_complete) {
    LOG_ERR("Headers not yet received handle=%d", static_cast<int>(handle));
    return -EAGAIN;
  }
  if (req->recv_buf_len > 0) {
    size_t n = static_cast<size_t>(req->recv_buf_len);
    if (n > static_cast<size_t>(want)) {
      n = static_cast<size_t>(want);
    }
    if (manual_deliver(req, req->recv_buf, n) != 0) {
      return -EBADMSG;
    }
    std::memmove(req->recv_buf, req->recv_buf + n, static_cast<size_t>(req->recv_buf_len) - n);
    req->recv_buf_len -= static_cast<int>(n);
    req->recv_buf[req->recv_buf_len] = '\0';
  } else {
    ssize_t n = zsock_recv(req->fd, req->recv_buf, static_cast<size_t>(want), ZSOCK_MSG_DONTWAIT);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        rsp_send("\r\n#XHTTPCDATA: %d,%d,0\r\n", req->fd, req->bytes_sent);
        return 0;
      }
      LOG_ERR("Recv failed: %d", -err);
      http_fail(req);
      return -err;
    }
    if (n == 0) {
      http_finish(req);
      return 0;
    }
    req->total_received += static_cast<int>(n);
    if (manual_deliver(req, req->recv_buf, static_cast<size_t>(n)) != 0) {
      return -EBADMSG;
    }
  }
  if ((req->content_length > 0 && req->bytes_sent >= req->content_length) ||
      (req->content_length < 0 && req->recv_buf_len == 0 && req->body_end)) {
    http_finish(req);
  }
  return 0;
}

int handle_at_httpc_cancel(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET:
      break;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XHTTPCCANCEL: <handle>\r\n");
      return 0;
    default:
      return -EINVAL;
  }
  int32_t handle = 0;
  if (param_count < 2 || at_parser_int32_get(parser, 1, &handle)) {
    return -EINVAL;
  }
  mutex_guard g;
  http_request *req = find_request(handle);
  if (req == nullptr) {
    LOG_ERR("No request handle=%d", static_cast<int>(handle));
    return -EINVAL;
  }
  LOG_INF("Cancelling HTTP request handle=%d", static_cast<int>(handle));
  http_cancel(req);
  return 0;
}

/* Idle-timeout monitor. Runs on cv_work_q. */
void http_timeout_work_fn(k_work *) {
  mutex_guard g;
  const int64_t now = k_uptime_get();
  bool active = false;
  for (auto *r : http_requests) {
    if (r == nullptr) {
      continue;
    }
    if ((r->state == HTTP_STATE_SENDING_REQUEST || r->state == HTTP_STATE_RECEIVING_HEADERS ||
         r->state == HTTP_STATE_RECEIVING_BODY) &&
        r->timeout_timestamp < now) {
      LOG_ERR("HTTP handle %d idle timeout state=%d", r->fd, r->state);
      http_fail(r);
      continue;
    }
    if (r->state != HTTP_STATE_IDLE) {
      active = true;
    }
  }
  if (active) {
    arm_monitor();
  }
}


}  // namespace

CV_AT_CMD(xhttpcreq, "AT#XHTTPCREQ", handle_at_httpc_request, cv_at_runs_here);
CV_AT_CMD(xhttpcdata, "AT#XHTTPCDATA", handle_at_httpc_data, cv_at_runs_here);
CV_AT_CMD(xhttpccancel, "AT#XHTTPCCANCEL", handle_at_httpc_cancel, cv_at_runs_here);

/* ------------------------------------------------------ unit interface */

/* Every operation comes with the streaming channel as the current
 * context: on cv_work_q, or a piece on the channel's hold thread. */
int http_datamode_callback(uint8_t op, const uint8_t *data, int len, uint8_t flags) {
  cv_at_host_ctx *const ctx = cv_at_host_get_current();
  if (op == DATAMODE_CANCEL) {
    /* A send already in the modem library ends at the socket's send
     * time-out; no part follows it. */
    mutex_guard g;
    if (http_request *req = find_body(ctx)) {
      req->body_cancelled = true;
    }
    return 0;
  }
  if (op == DATAMODE_SEND) {
    /* The piece holds the request and its socket slot while it sends
     * outside http_mutex; the socket's hold is taken and given back
     * outside it, as the slot's close takes it on cv_work_q. */
    http_request *req = nullptr;
    {
      mutex_guard g;
      req = find_body(ctx);
      if (req && !cv_shared_hold(&req->shared)) {
        req = nullptr;
      }
    }
    if (req == nullptr) {
      LOG_ERR("No request for data mode");
      exit_datamode_handler(ctx, -EINVAL);
      return -EINVAL;
    }
    cv_socket *sock = cv_at_socket_hold(req->fd);
    int sent = 0;
    int err = sock ? head_send(req, 0) : -EBADF;
    if (err) {
      LOG_ERR("Failed to send request headers: %d", err);
    }
    while (err == 0 && sent < len) {
      if (req->body_cancelled) {
        err = -ECANCELED;
        break;
      }
      ssize_t n = zsock_send(req->fd, data + sent, static_cast<size_t>(len - sent), 0);
      if (n < 0) {
        err = -errno;
        LOG_ERR("Failed to stream request body: %d", err);
      } else {
        sent += static_cast<int>(n);
      }
    }
    const int ret = err ? err : cv_shared_ended(&req->shared) ? -ECANCELED : len;
    if (ret < 0) {
      /* Data mode's end finds no request: the report below is the one. */
      {
        mutex_guard g;
        req->body_ctx = nullptr;
      }
      exit_datamode_handler(ctx, ret);
    }
    {
      mutex_guard g;
      const bool ended = cv_shared_release(&req->shared);
      if (ended || ret < 0) {
        req->body_ctx = nullptr;
        /* The one report of the request's end: a cancel or close from
         * elsewhere, or the failed send. */
        ended ? http_cancel(req) : http_fail(req);
      } else if (len > 0) {
        renew_timeout(req);
      }
    }
    cv_at_socket_release(sock);
    return ret;
  }
  mutex_guard g;
  http_request *req = find_body(ctx);
  if (req == nullptr) {
    return 0;
  }
  req->body_ctx = nullptr;
  if (flags & CV_DATAMODE_FLAGS_EXIT_HANDLER) {
    LOG_WRN("HTTP handle %d: Data mode exited unexpectedly", req->fd);
    http_fail(req);
    return 0;
  }
  cv_socket *sock = find_socket(req->fd);
  if (sock == nullptr) {
    LOG_ERR("HTTP handle %d: not found after body send", req->fd);
    http_fail(req);
  } else {
    req->recv_buf_len = 0;
    req->state = HTTP_STATE_RECEIVING_HEADERS;
    renew_timeout(req);
    int err = set_xapoll_events(sock, kPollIn);
    if (err) {
      LOG_ERR("Failed to arm XAPOLL: %d", err);
      http_fail(req);
    } else if (socket_ended(sock)) {
      LOG_ERR("HTTP handle %d: Connection closed before the request", req->fd);
      http_fail(req);
    }
  }
  return 0;
}

bool cv_at_httpc_poll_event(int fd, uint8_t events) {
  mutex_guard g;
  http_request *req = find_request(fd);
  if (req == nullptr) {
    return false;
  }
  req->need_rearm_pollin = false;
  cv_socket *sock = find_socket(fd);
  if (sock == nullptr) {
    LOG_ERR("HTTP handle %d: not found", fd);
    http_fail(req);
    return false;
  }
  LOG_DBG("%s: HTTP handle %d: state=%d events=0x%x time=%lld timeout=%lld", __func__, fd, req->state, events,
          static_cast<long long>(k_uptime_get()), static_cast<long long>(req->timeout_timestamp));
  http_step(req, sock, events);
  req = find_request(fd);
  return req ? req->need_rearm_pollin : false;
}

void cv_at_httpc_socket_closed(int fd) {
  mutex_guard g;
  http_request *req = find_request(fd);
  if (req == nullptr) {
    return;
  }
  LOG_WRN("HTTP handle %d: Socket closed with active request state=%d", fd, req->state);
  http_cancel(req);
}

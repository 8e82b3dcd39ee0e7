/*
 * Downloader HTTP transport: HTTP/1.1 GET requests over one TCP or TLS
 * socket, ranged when the file is fetched in pieces or resumed; reads the
 * response head line by line in place in the downloader's buffer (through
 * the HTTP head reader the HTTP client uses too), follows redirects, learns
 * the file size and hands the body on in fragments.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "dl_parse.h"
#include "dl_socket.h"
#include "downloader.h"
#include "downloader_transport.h"
#include "http_head.h"
#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_DECLARE(downloader);

namespace {

constexpr uint32_t kRecvTimeoutMs = 30000;
constexpr uint16_t kPortHttp = 80;
constexpr uint16_t kPortHttps = 443;
constexpr size_t kTlsMaxRange = 2048;
constexpr size_t kMinFragment = 32;

struct transport_params_http {
  bool cfg_set;
  struct {
    uint32_t sock_recv_timeo_ms;
  } cfg;
  bool connection_close;
  bool ranged;
  size_t ranged_progress;
  struct {
    size_t hdr_len;
    unsigned long status_code;
    bool has_end;
  } header;
  /* The head of the current response, read line by line. */
  http_head head;
  struct {
    int fd;
    int proto;
    int type;
    uint16_t port;
    net_sockaddr remote_addr;
  } sock;
  bool new_data_req;
  uint8_t redirects;
};
static_assert(sizeof(transport_params_http) <= CONFIG_DOWNLOADER_TRANSPORT_PARAMS_SIZE);

transport_params_http *params(downloader *dl) {
  return reinterpret_cast<transport_params_http *>(dl->transport_internal);
}

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

bool has_sec_tags(const downloader *dl) { return dl->host_cfg.sec_tag_list && dl->host_cfg.sec_tag_count > 0; }

/* Socket protocol, type and port for url. 0, -EINVAL for TLS without a
 * security tag, or the port parser's error for a bad port. */
int parse_protocol(downloader *dl, const char *url) {
  transport_params_http *p = params(dl);
  p->sock.proto = NET_IPPROTO_TCP;
  p->sock.type = NET_SOCK_STREAM;

  if (starts_with(url, "https://") || (!starts_with(url, "http://") && has_sec_tags(dl))) {
    if (!has_sec_tags(dl)) {
      LOG_WRN("No security tag provided for TLS/DTLS");
      return -EINVAL;
    }
    p->sock.proto = NET_IPPROTO_TLS_1_2;
  }

  const int err = dl_parse_url_port(url, &p->sock.port);
  if (err == -EINVAL) {
    p->sock.port = p->sock.proto == NET_IPPROTO_TCP ? kPortHttp : kPortHttps;
  } else if (err) {
    return err;
  }

  if (dl->host_cfg.set_native_tls) {
    p->sock.type |= SOCK_NATIVE_TLS;
  }
  return 0;
}

void head_field(void *ctx, const char *name, size_t name_len, const char *value, size_t value_len);

/* Writes and sends the GET request for what is missing. 0, -E2BIG when it
 * does not fit the buffer, -ECONNRESET when the send fails. May sleep. */
int request_send(downloader *dl) {
  transport_params_http *p = params(dl);
  size_t &range = dl->host_cfg.range_override;

  dl->buf_offset = 0;
  p->header = {};
  http_head_init(&p->head, head_field, nullptr);

  if (p->sock.proto == NET_IPPROTO_TLS_1_2 && !(p->sock.type & SOCK_NATIVE_TLS)) {
    if (range > kTlsMaxRange) {
      LOG_WRN("Range override > TLS max range, setting to TLS max range");
      range = kTlsMaxRange;
    } else if (range == 0) {
      range = kTlsMaxRange;
    }
  }

  /* The Host field names the port unless it is the scheme's default. */
  char port[7] = "";
  if (p->sock.port != (p->sock.proto == NET_IPPROTO_TCP ? kPortHttp : kPortHttps)) {
    (void)std::snprintf(port, sizeof(port), ":%u", static_cast<unsigned>(p->sock.port));
  }

  int len;
  if (range) {
    size_t last = dl->progress + range - 1;
    if (dl->file_size && last > dl->file_size - 1) {
      last = dl->file_size - 1;
    }
    len = std::snprintf(dl->cfg.buf, dl->cfg.buf_size,
                        "GET /%s HTTP/1.1\r\nHost: %s%s\r\nRange: bytes=%u-%u\r\nConnection: keep-alive\r\n\r\n",
                        dl->file, dl->hostname, port, static_cast<unsigned>(dl->progress),
                        static_cast<unsigned>(last));
    p->ranged = true;
    p->ranged_progress = 0;
  } else if (dl->progress) {
    len = std::snprintf(dl->cfg.buf, dl->cfg.buf_size,
                        "GET /%s HTTP/1.1\r\nHost: %s%s\r\nRange: bytes=%u-\r\nConnection: keep-alive\r\n\r\n",
                        dl->file, dl->hostname, port, static_cast<unsigned>(dl->progress));
    p->ranged = false;
  } else {
    len = std::snprintf(dl->cfg.buf, dl->cfg.buf_size,
                        "GET /%s HTTP/1.1\r\nHost: %s%s\r\nConnection: keep-alive\r\n\r\n", dl->file,
                        dl->hostname, port);
    p->ranged = false;
  }
  if (len < 0 || static_cast<size_t>(len) >= dl->cfg.buf_size) {
    LOG_ERR("Cannot create GET request, buffer too small");
    return -E2BIG;
  }

  const int err = dl_socket_send(p->sock.fd, dl->cfg.buf, static_cast<size_t>(len));
  if (err) {
    LOG_ERR("Failed to send HTTP request, errno %d", -err);
    return -ECONNRESET;
  }
  p->new_data_req = false;
  return 0;
}

/* What number_parse found at the start of a text. */
enum class number { none, ok, too_big };

/* Decimal number at the start of text. A number that does not fit a
 * size_t is too_big, never a wrapped value. */
number number_parse(std::string_view text, size_t *out) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  size_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    const auto digit = static_cast<size_t>(text[i] - '0');
    if (v > (kMax - digit) / 10) {
      return number::too_big;
    }
    v = v * 10 + digit;
  }
  *out = v;
  return i > 0 ? number::ok : number::none;
}

unsigned long expected_status(const downloader *dl) {
  return params(const_cast<downloader *>(dl))->ranged || dl->progress > 0 ? 206 : 200;
}

bool is_redirect(unsigned long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/* Takes the location of a redirect (NUL-terminated in the buffer) as the
 * file to fetch. -ECONNRESET to reconnect, -EBADMSG for a location that
 * cannot be used, -EMLINK when too many redirects. */
int redirect_follow(downloader *dl, char *location) {
  transport_params_http *p = params(dl);
  LOG_INF("Resource moved to %s", location);

  if (location[0] == '/' && location[1] != '/') {
    /* Same server: only the file changes. */
    const size_t len = std::strlen(location + 1);
    if (len + 1 > sizeof(dl->file)) {
      LOG_ERR("Failed to parse filename, err %d, url %s", -E2BIG, location);
      return -EBADMSG;
    }
    std::memcpy(dl->file, location + 1, len + 1);
  } else {
    int err = parse_protocol(dl, location);
    if (err) {
      LOG_ERR("Failed to parse protocol, err %d, url %s", err, location);
      return -EBADMSG;
    }
    char host[CONFIG_DOWNLOADER_MAX_HOSTNAME_SIZE];
    err = dl_parse_url_host(location, host, sizeof(host));
    if (err) {
      LOG_ERR("Failed to parse hostname, err %d, url %s", err, location);
      return -EBADMSG;
    }
    err = dl_parse_url_file(location, dl->file, sizeof(dl->file));
    if (err) {
      LOG_ERR("Failed to parse filename, err %d, url %s", err, location);
      return -EBADMSG;
    }
    if (std::strcmp(host, dl->hostname) != 0) {
      /* Another server: its name is looked up on the reconnect. */
      std::memcpy(dl->hostname, host, sizeof(host));
      p->sock.remote_addr = {};
    }
  }

  p->redirects++;
  if (p->redirects <= dl->host_cfg.redirects_max) {
    return -ECONNRESET;
  }
  LOG_ERR("Maximum redirections reached, aborting");
  return -EMLINK;
}

/* The location and content range of the head being read, as the head
 * reader reports them; both point into the buffer. */
struct head_fields {
  downloader *dl;
  std::string_view location;
  std::string_view range;
};

/* Reports the fields this transport acts on, of the answers that use them:
 * the location of a redirect, the content range of the answer that carries
 * the file. */
void head_field(void *ctx, const char *name, size_t name_len, const char *value, size_t value_len) {
  auto *f = static_cast<head_fields *>(ctx);
  const auto status = static_cast<unsigned long>(params(f->dl)->head.status_code);
  if (is_redirect(status) && http_head_name_is(name, name_len, "location")) {
    f->location = {value, value_len};
  } else if (status == expected_status(f->dl) && http_head_name_is(name, name_len, "content-range")) {
    f->range = {value, value_len};
  }
}

/* Reads the head from the len bytes at the start of the buffer. Sets *body
 * to where the body starts once the head has ended; else keeps the
 * unfinished last line for the next pass. 0 or a negative errno. */
int header_parse(downloader *dl, size_t len, size_t *body) {
  transport_params_http *p = params(dl);
  char *buf = dl->cfg.buf;
  http_head &h = p->head;

  head_fields fields{dl, {}, {}};
  h.ctx = &fields;
  const size_t taken = http_head_feed(&h, buf, len);
  h.ctx = nullptr;
  p->header.has_end = h.done;
  p->header.hdr_len = taken;
  p->header.status_code = h.status_code > 0 ? static_cast<unsigned long>(h.status_code) : 0;

  if (h.failed) {
    LOG_ERR("Server response malformed: %s", h.status_code == 0 ? "status code not found" : "head does not parse");
    return -EBADMSG;
  }

  if (!fields.location.empty()) {
    /* The line end after the value is no longer needed. */
    char *value = buf + (fields.location.data() - buf);
    value[fields.location.size()] = '\0';
    return redirect_follow(dl, value);
  }

  /* Only the answer that carries the file tells its size. A size that
   * does not fit is a bad response: taken wrapped it would make a cut file
   * look whole. */
  if (dl->file_size == 0 && p->ranged && !fields.range.empty()) {
    const size_t slash = fields.range.find('/');
    size_t size = 0;
    const number n = slash == fields.range.npos ? number::none : number_parse(fields.range.substr(slash + 1), &size);
    if (n == number::too_big) {
      LOG_ERR("Server response malformed: %s out of range", "file size");
      return -EBADMSG;
    }
    if (n == number::ok) {
      dl->file_size = size;
    }
  }

  if (h.done) {
    if (h.connection_close && !p->connection_close) {
      LOG_WRN("Peer closed connection, will re-connect");
      p->connection_close = true;
    }
    if (p->header.status_code == 0) {
      LOG_ERR("Server response malformed: status code not found");
      return -EBADMSG;
    }
    if (p->header.status_code != expected_status(dl)) {
      LOG_ERR("Unexpected HTTP response code %lu", p->header.status_code);
      return -EBADMSG;
    }
    if (dl->file_size == 0 && !p->ranged && h.content_length >= 0) {
      /* The length counts from the first requested byte. */
      const auto length = static_cast<uint64_t>(h.content_length);
      if (length > std::numeric_limits<size_t>::max() - dl->progress) {
        LOG_ERR("Server response malformed: %s out of range", "file size");
        return -EBADMSG;
      }
      dl->file_size = static_cast<size_t>(length) + dl->progress;
    }
    if (dl->file_size == 0) {
      LOG_ERR("File size not set");
      return -EBADMSG;
    }
    *body = taken;
    return 0;
  }

  /* Keep the unfinished line for the next pass. */
  if (taken == 0 && len == dl->cfg.buf_size) {
    LOG_ERR("Could not parse HTTP header lines from server (> %d)", static_cast<int>(dl->cfg.buf_size));
    return -E2BIG;
  }
  std::memmove(buf, buf + taken, len - taken);
  dl->buf_offset = len - taken;
  *body = len;
  return 0;
}

bool dl_http_proto_supported(downloader *, const char *url) {
  return starts_with(url, "https://") || starts_with(url, "http://");
}

int dl_http_init(downloader *dl, downloader_host_cfg *, const char *url) {
  transport_params_http *p = params(dl);
  const bool cfg_set = p->cfg_set;
  const auto cfg = p->cfg;
  *p = {};
  p->cfg_set = cfg_set;
  p->cfg.sock_recv_timeo_ms = cfg_set ? cfg.sock_recv_timeo_ms : kRecvTimeoutMs;
  p->sock.fd = -1;
  return parse_protocol(dl, url);
}

int dl_http_deinit(downloader *dl) {
  transport_params_http *p = params(dl);
  if (p->sock.fd >= 0) {
    (void)dl_socket_close(&p->sock.fd);
  }
  return 0;
}

int dl_http_connect(downloader *dl) {
  transport_params_http *p = params(dl);
  int err = dl_socket_configure_and_connect(&p->sock.fd, p->sock.proto, p->sock.type, p->sock.port,
                                            &p->sock.remote_addr, dl->hostname, &dl->host_cfg);
  if (err) {
    return err;
  }
  err = dl_socket_recv_timeout_set(p->sock.fd, p->cfg.sock_recv_timeo_ms);
  if (err) {
    LOG_ERR("Failed to set http recv timeout, err %d", err);
    (void)dl_socket_close(&p->sock.fd);
    return err;
  }
  p->connection_close = false;
  p->new_data_req = true;
  return 0;
}

int dl_http_close(downloader *dl) {
  transport_params_http *p = params(dl);
  if (p->sock.fd >= 0) {
    /* The resolved address stays for the reconnect. */
    return dl_socket_close(&p->sock.fd);
  }
  p->sock.remote_addr = {};
  return -EBADF;
}

/* Shrinks the range after a receive that did not fit. -ECONNRESET to ask
 * again for less, -EMSGSIZE when it cannot shrink further. */
int range_shrink(downloader *dl) {
  size_t &range = dl->host_cfg.range_override;
  const size_t step = range <= 256 ? 8 : 128;
  range = range > step ? range - step : 0;
  return range > 8 ? -ECONNRESET : -EMSGSIZE;
}

int dl_http_download(downloader *dl) {
  transport_params_http *p = params(dl);

  if (p->new_data_req) {
    const int err = request_send(dl);
    if (err) {
      return err;
    }
  }

  const size_t space = dl->cfg.buf_size - dl->buf_offset;
  if (space == 0) {
    return -E2BIG;
  }
  const ssize_t got = dl_socket_recv(p->sock.fd, dl->cfg.buf + dl->buf_offset, space);
  if (got < 0) {
    if (got == -EMSGSIZE && dl->host_cfg.range_override) {
      return range_shrink(dl);
    }
    return p->connection_close ? -ECONNRESET : static_cast<int>(got);
  }

  const size_t len = dl->buf_offset + static_cast<size_t>(got);
  size_t body = 0;
  if (!p->header.has_end) {
    if (got == 0) {
      /* Closed before the header was complete. */
      return -ECONNRESET;
    }
    const int err = header_parse(dl, len, &body);
    if (err) {
      return err;
    }
    if (!p->header.has_end) {
      return 0;
    }
  }

  size_t body_len = len - body;
  const size_t missing = dl->file_size > dl->progress ? dl->file_size - dl->progress : 0;
  size_t needed = missing;
  if (p->ranged && dl->host_cfg.range_override > p->ranged_progress) {
    needed = std::min(needed, dl->host_cfg.range_override - p->ranged_progress);
  }
  /* Bytes beyond the end of the file are not the file's. */
  body_len = std::min(body_len, missing);

  if (body_len == 0 || (body_len < kMinFragment && body_len < needed)) {
    /* Wait for more; keep what has come. */
    std::memmove(dl->cfg.buf, dl->cfg.buf + body, body_len);
    dl->buf_offset = body_len;
    return got == 0 ? -ECONNRESET : 0;
  }

  dl->progress += body_len;
  dl->buf_offset = 0;
  if (p->ranged) {
    p->ranged_progress += body_len;
    if (p->ranged_progress >= dl->host_cfg.range_override) {
      p->new_data_req = true;
    }
  }
  (void)dl_transport_evt_data(dl, dl->cfg.buf + body, body_len);
  /* Complete only after the client took the last fragment: a refusal of
   * it is reported as a stop. */
  if (dl->progress == dl->file_size) {
    dl->complete = true;
    p->new_data_req = true;
  }

  if (dl->complete) {
    return 0;
  }
  return got == 0 ? -ECONNRESET : 0;
}

int dl_http_shutdown(downloader *dl) { return dl_socket_shutdown(params(dl)->sock.fd); }

constexpr dl_transport dl_transport_http = {
    dl_http_proto_supported, dl_http_init,     dl_http_deinit,  dl_http_connect,
    dl_http_close,           dl_http_download, dl_http_shutdown,
};

}  // namespace

DL_TRANSPORT(http, &dl_transport_http);

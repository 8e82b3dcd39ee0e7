// libFuzzer target for the HTTP client commands' event step: one
// "AT#XHTTPCREQ" request on a connected host socket, through the command
// table, against a server whose answer is the input's pieces (see
// fuzz_socket.h). A stand-in of the socket family then reports poll events
// as its poll work does: the events the client armed, each reported once
// and cleared, an error or hang-up also when not armed and then no more
// polling, and POLLIN armed again when the client asks for it. In manual
// mode the host pulls with "AT#XHTTPCDATA". The input:
//   byte 0   bits 0-2 method (mod 5), bit 3 manual reception, bit 4 hex
//            body, bit 5 a request body (POST), bit 6 an extra header
//   byte 1   body length (1..256) with bit 5, the pull size in manual mode
//   byte 2   the poll round at which a failure event comes
//   byte 3   that event: bit 0 POLLHUP, bit 1 POLLERR, bit 2 POLLNVAL
//   rest     the server's answer, as pieces
// Checks: the request ends (one "#XHTTPCSTAT" for its handle) within a
// bounded number of rounds; at most one "#XHTTPCHEAD", before any body;
// the "#XHTTPCDATA" offsets follow each other, and the body the host gets
// is the answer's bytes after the head's end, as they came (or in hex), up
// to the message's end at most (its length, the end of its chunked body):
// no byte after it reaches the host. A request that ends well with no
// failure event gives the host the whole body (a body-less answer aside).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "at_cmd_custom.h"
#include "at_parser/at_parser.h"
#include "cv_at_host.h"
#include "cv_at_httpc.h"
#include "cv_at_socket.h"
#include "cv_main.h"
#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "fuzz_socket.h"
#include "fuzz_text.h"
#include "http_head.h"
#include "net/socket.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"

namespace {

/* Where the body of an answer lies: from after the final head as the head
 * reader ends it (interim heads passed over), or, for a head that does not
 * parse, after the first blank line past the interim heads (npos without
 * one); to the message's end as its framing gives it (npos: the answer's
 * end). complete: the answer holds the whole message. */
struct body_span {
  size_t start = std::string::npos;
  size_t end = std::string::npos;
  bool complete = false;
};

body_span body_of_answer(const std::string &answer) {
  http_head h;
  http_head_init(&h);
  std::vector<char> buf(answer.begin(), answer.end());
  const size_t taken = http_head_feed(&h, buf.data(), buf.size());
  body_span b;
  if (h.done) {
    b.start = taken;
    std::vector<char> rest(answer.begin() + static_cast<long>(taken), answer.end());
    if (http_head_body_feed(&h, rest.data(), rest.size()) || h.complete) {
      b.complete = !h.failed;
      b.end = answer.size() - h.rest;
    }
    return b;
  }
  const size_t blank = h.failed ? answer.find("\r\n\r\n", h.interim_len) : std::string::npos;
  b.start = blank == std::string::npos ? blank : blank + 4;
  return b;
}

cv_socket g_sock;
uint8_t g_armed;  // the notifications the client asked for
std::string g_out;   // the responses and URCs the host channel got, in order
std::string g_data;  // the raw bytes it got (bodies and their line ends)
cv_datamode_handler_t g_datamode;
int g_stats;  // "#XHTTPCSTAT" URCs: the request's end

void out(const std::string &s) {
  g_stats += s.compare(0, 15, "\r\n#XHTTPCSTAT: ") == 0;
  g_out += s;
}

}  // namespace

// Stand-ins of the application's work queue, AT host and socket family.
k_work_q cv_work_q;
k_work_q cv_blocking_work_q;
// The one channel: the client keys a streamed body by it and never looks
// inside it.
alignas(cv_at_host_ctx) unsigned char g_channel[sizeof(cv_at_host_ctx)];
cv_at_host_ctx *cv_at_host_get_current(void) { return reinterpret_cast<cv_at_host_ctx *>(g_channel); }
modem_pipe *cv_at_host_get_current_pipe(void) { return nullptr; }
void cv_at_host_lock_pipe(modem_pipe *) {}
void cv_at_host_cmd_done_pipe(modem_pipe *) {}
int rsp_send(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  out(fuzz_vformat(fmt, ap));
  va_end(ap);
  return 0;
}
int rsp_send_to(modem_pipe *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  out(fuzz_vformat(fmt, ap));
  va_end(ap);
  return 0;
}
int urc_send_to(modem_pipe *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  out(fuzz_vformat(fmt, ap));
  va_end(ap);
  return 0;
}
int data_send(modem_pipe *, const uint8_t *data, size_t len) {
  g_data.append(reinterpret_cast<const char *>(data), len);
  return 0;
}
int enter_datamode(cv_datamode_handler_t handler, size_t, bool) {
  g_datamode = handler;
  return 0;
}
void exit_datamode_handler(cv_at_host_ctx *, int) { g_datamode = nullptr; }
// The host's command wrapper: the handler gets the parsed line.
int cv_at_cb_wrapper(char *buf, size_t len, char *at_cmd, size_t filter_len, cv_at_callback *cb) {
  CHECK(std::strlen(at_cmd) >= filter_len);
  at_parser parser;
  size_t count = 0;
  at_parser_cmd_type type;
  if (at_parser_init(&parser, at_cmd) != 0 || at_parser_cmd_count_get(&parser, &count) != 0 ||
      at_parser_cmd_type_get(&parser, &type) != 0) {
    return -EINVAL;
  }
  const int ret = cb(type, &parser, static_cast<uint32_t>(count));
  if (ret == 0) {
    (void)at_cmd_custom_respond(buf, len, "OK\r\n");
  }
  return ret;
}
// The command registry's start-up step hands the table to the modem
// library; here the target walks the table itself.
int vlk_modem_at_cmd_custom_set(vlk_modem_at_cmd_custom *, size_t) { return 0; }
cv_socket *find_socket(int handle) { return handle >= 0 && handle == g_sock.fd ? &g_sock : nullptr; }
// The one slot is held and let go as the socket family does; nothing here
// closes it from elsewhere.
cv_socket *cv_at_socket_hold(int handle) {
  cv_socket *s = find_socket(handle);
  return s && cv_shared_hold(&s->shared) ? s : nullptr;
}
void cv_at_socket_release(cv_socket *sock) {
  if (sock) {
    (void)cv_shared_release(&sock->shared);
  }
}
int set_xapoll_events(cv_socket *sock, uint8_t events) {
  CHECK(sock == &g_sock);
  g_armed = events;
  return 0;
}
void xapoll_stop(cv_socket *sock) {
  CHECK(sock == &g_sock);
  g_armed = 0;
}

namespace {

constexpr uint8_t kFailures = ZSOCK_POLLHUP | ZSOCK_POLLERR | ZSOCK_POLLNVAL;

// A command line through the custom command table, as the modem library
// hands it on.
int command(const std::string &line) {
  std::vector<char> cmd(line.begin(), line.end());
  cmd.push_back('\0');
  char answer[64];
  for (vlk_modem_at_cmd_custom *e = _vlk_modem_at_cmd_custom_list_start; e < _vlk_modem_at_cmd_custom_list_end; e++) {
    if (std::strncmp(cmd.data(), e->cmd, e->cmd_strlen) == 0) {
      return e->callback(answer, sizeof(answer), cmd.data());
    }
  }
  CHECK(false);
  return -EINVAL;
}

size_t count_of(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) {
    n++;
  }
  return n;
}

std::string hex(const std::string &s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

// The body the host got: the "#XHTTPCDATA" headers' offsets must follow
// each other, and the raw bytes hold exactly their pieces (in automatic
// reception each followed by CR LF).
std::string body_of(int fd, bool hex_body, bool manual) {
  const std::string head = "\r\n#XHTTPCDATA: " + std::to_string(fd) + ",";
  std::string body;
  long expected = 0;
  size_t raw = 0;
  for (size_t at = g_out.find(head); at != std::string::npos; at = g_out.find(head, at + 1)) {
    long off = -1;
    long len = -1;
    CHECK(std::sscanf(g_out.c_str() + at + head.size(), "%ld,%ld", &off, &len) == 2);
    CHECK(off == expected && len >= 0);
    const size_t bytes = static_cast<size_t>(hex_body ? 2 * len : len);
    CHECK(raw + bytes <= g_data.size());
    body += g_data.substr(raw, bytes);
    raw += bytes;
    if (!manual) {
      CHECK(g_data.compare(raw, 2, "\r\n") == 0);
      raw += 2;
    }
    expected += len;
  }
  CHECK(raw == g_data.size());
  return body;
}

void setup() {
  fuzz_log_quiet();
  fuzz_socket_init();
  k_work_queue_init(&cv_work_q);
}

void step(const uint8_t *data, size_t size) {
  if (size < 4) {
    return;
  }
  const uint8_t opts = data[0];
  const int method = (opts & 7) % 5;
  const bool manual = opts & 8;
  const bool hex_body = opts & 16;
  const bool with_body = opts & 32;
  const int body_len = with_body ? 1 + data[1] : 0;
  const int pull = 1 + data[1] * 8;
  const uint8_t fail_round = data[2];
  const uint8_t fail_events = static_cast<uint8_t>(((data[3] & 1) ? ZSOCK_POLLHUP : 0) |
                                                   ((data[3] & 2) ? ZSOCK_POLLERR : 0) |
                                                   ((data[3] & 4) ? ZSOCK_POLLNVAL : 0));
  const std::vector<std::string> pieces = fuzz_socket_pieces(data + 4, size - 4);
  std::string answer;
  for (const std::string &p : pieces) {
    answer += p;
  }

  fuzz_socket_script(pieces);
  const int fd = fuzz_socket_connect_loopback(NET_SOCK_STREAM, NET_IPPROTO_TCP, 80);
  /* A fresh slot (its shared state is not assignable). */
  std::destroy_at(&g_sock);
  std::construct_at(&g_sock);
  g_sock.fd = fd;
  g_sock.connected = 1;
  g_armed = 0;
  g_out.clear();
  g_data.clear();
  g_stats = 0;
  g_datamode = nullptr;

  const int m = with_body ? 1 : method;
  std::string line = "AT#XHTTPCREQ=" + std::to_string(fd) + ",\"http://fuzz.example:8080/p?q=1\"," +
                     std::to_string(m) + "," + (manual ? "0" : "1") + "," + (hex_body ? "1" : "0") + "," +
                     std::to_string(body_len);
  if (opts & 64) {
    line += ",\"X-Fuzz: 1\"";
  }
  const int rc = command(line);
  if (rc != 0) {
    CHECK(g_out.find("#XHTTPCSTAT") == std::string::npos);
  } else {
    const std::string req_rsp = "\r\n#XHTTPCREQ: " + std::to_string(fd) + "\r\n";
    CHECK(g_out.compare(0, req_rsp.size(), req_rsp) == 0);
    if (with_body) {
      // The host streams the body in data mode, then leaves it.
      CHECK(g_datamode != nullptr);
      const std::string body(static_cast<size_t>(body_len), 'b');
      CHECK(g_datamode(DATAMODE_SEND, reinterpret_cast<const uint8_t *>(body.data()), body_len, 0) == body_len);
      (void)g_datamode(DATAMODE_EXIT, nullptr, 0, 0);
    }
  }

  // The socket family's poll reporting, bounded: each round reads at least
  // one piece, or the host pulls at least a byte, or the request ends.
  const std::string stat = "#XHTTPCSTAT: " + std::to_string(fd) + ",";
  const size_t rounds = answer.size() + pieces.size() * 2 + 16;
  for (size_t round = 0; rc == 0 && round < rounds && g_stats == 0; round++) {
    uint8_t revents = 0;
    if (g_armed & (ZSOCK_POLLIN | ZSOCK_POLLOUT)) {
      zsock_pollfd pfd{fd, static_cast<short>(g_armed & (ZSOCK_POLLIN | ZSOCK_POLLOUT)), 0};
      CHECK(zsock_poll(&pfd, 1, 0) >= 0);
      revents = static_cast<uint8_t>(pfd.revents);
    }
    const bool failure = round == fail_round && fail_events != 0;
    if (failure) {
      revents |= fail_events;
    }
    const uint8_t report = revents & g_armed;
    g_armed &= static_cast<uint8_t>(~revents);
    const uint8_t events = report | (revents & kFailures);
    if (events != 0 && cv_at_httpc_poll_event(fd, events) && (revents & ZSOCK_POLLIN)) {
      g_armed |= ZSOCK_POLLIN;
    }
    if (g_stats != 0) {
      break;
    }
    if (manual && g_out.find("#XHTTPCHEAD: ") != std::string::npos) {
      (void)command("AT#XHTTPCDATA=" + std::to_string(fd) + "," + std::to_string(pull));
    } else if (failure || (events == 0 && g_armed == 0)) {
      // No more events come: the host cancels.
      CHECK(command("AT#XHTTPCCANCEL=" + std::to_string(fd)) == 0);
    }
  }
  CHECK(g_stats == (rc == 0 ? 1 : 0));
  cv_at_httpc_socket_closed(fd);
  CHECK(g_stats == (rc == 0 ? 1 : 0));
  CHECK(count_of(g_out, stat) == static_cast<size_t>(g_stats));

  const size_t heads = count_of(g_out, "#XHTTPCHEAD: ");
  CHECK(heads <= 1);
  const std::string body = body_of(fd, hex_body, manual);
  if (!body.empty()) {
    CHECK(heads == 1);
    CHECK(g_out.find("#XHTTPCHEAD: ") < g_out.find("#XHTTPCDATA: "));
  }
  const body_span span = body_of_answer(answer);
  if (!body.empty()) {
    CHECK(span.start != std::string::npos);
    const std::string sent = answer.substr(span.start, span.end == std::string::npos ? std::string::npos
                                                                                         : span.end - span.start);
    const std::string expected = hex_body ? hex(sent) : sent;
    CHECK(body.size() <= expected.size());
    CHECK(body == expected.substr(0, body.size()));
  }
  // A request that ended well, with no failure event, on a complete
  // message that has a body: the host got all of it.
  int status = -1;
  const size_t at = g_out.find(stat);
  if (at != std::string::npos) {
    CHECK(std::sscanf(g_out.c_str() + at + stat.size(), "%d", &status) == 1);
  }
  const bool bodiless = m == 4 || (status >= 100 && status <= 199) || status == 204 || status == 304;
  if (status >= 0 && !bodiless && fail_events == 0 && span.complete) {
    const std::string sent = answer.substr(span.start, span.end - span.start);
    CHECK(body == (hex_body ? hex(sent) : sent));
  }
  (void)zsock_close(fd);
  CHECK(fuzz_socket_open_count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}

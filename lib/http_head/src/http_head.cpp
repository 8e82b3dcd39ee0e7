/*
 * HTTP response heads and framing over the http-parser library (see
 * http_head.h).
 */
#include "http_head.h"

#include <http_parser.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

static_assert(sizeof(http_parser) <= sizeof(http_head::parser), "parser state does not fit");
static_assert(alignof(http_parser) <= alignof(http_head), "parser state misaligned");

http_parser *parser_of(http_head *h) { return std::launder(reinterpret_cast<http_parser *>(h->parser)); }

http_head *head_of(http_parser *p) { return static_cast<http_head *>(p->data); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int on_header_field(http_parser *p, const char *at, size_t len) {
  http_head *h = head_of(p);
  /* Trailer fields after a chunked body are not the head's. */
  if (h->done) {
    return 0;
  }
  if (h->name_ != nullptr && h->name_ + h->name_len_ == at) {
    h->name_len_ += len;
  } else {
    h->name_ = at;
    h->name_len_ = len;
  }
  return 0;
}

int on_header_value(http_parser *p, const char *at, size_t len) {
  http_head *h = head_of(p);
  /* A continuation line has no name of its own: not reported. */
  if (h->done || h->field == nullptr || h->name_ == nullptr) {
    return 0;
  }
  while (len > 0 && is_blank(at[0])) {
    at++;
    len--;
  }
  while (len > 0 && is_blank(at[len - 1])) {
    len--;
  }
  h->field(h->ctx, h->name_, h->name_len_, at, len);
  return 0;
}

int on_headers_complete(http_parser *p) {
  http_head *h = head_of(p);
  h->status_code = static_cast<int>(p->status_code);
  /* An interim answer (not a protocol switch, which the client never asks
   * for) has no body; the final answer follows it. */
  if (p->status_code / 100 == 1 && p->status_code != 101) {
    h->interim_ = true;
    return 1;
  }
  h->done = true;
  /* A chunked body ends with its last chunk, whatever a length beside the
   * coding says. */
  h->content_length = (p->flags & F_CONTENTLENGTH) && !(p->flags & F_CHUNKED) && p->content_length <= INT64_MAX
                          ? static_cast<int64_t>(p->content_length)
                          : -1;
  const bool http11 = p->http_major > 1 || (p->http_major == 1 && p->http_minor >= 1);
  h->connection_close = (p->flags & F_CONNECTION_CLOSE) || (!http11 && !(p->flags & F_CONNECTION_KEEP_ALIVE));
  return 0;
}

int on_message_complete(http_parser *p) {
  http_head *h = head_of(p);
  if (h->done) {
    h->complete = true;
    /* Whatever follows belongs to no message of this request. */
    http_parser_pause(p, 1);
  }
  return 0;
}

constexpr http_parser_settings kSettings{.on_header_field = on_header_field,
                                         .on_header_value = on_header_value,
                                         .on_headers_complete = on_headers_complete,
                                         .on_message_complete = on_message_complete};

/* Runs the parser over len bytes; a refusal marks the response failed.
 * The bytes the parser took (up to the end of the message). */
size_t execute(http_head *h, const char *data, size_t len) {
  http_parser *p = parser_of(h);
  /* A name seen before lies in bytes fed before. */
  h->name_ = nullptr;
  const size_t n = http_parser_execute(p, &kSettings, data, len);
  if (!h->complete && (n != len || HTTP_PARSER_ERRNO(p) != HPE_OK)) {
    h->failed = true;
    const http_errno e = HTTP_PARSER_ERRNO(p);
    /* A length beside a coding that does not end in chunked: where the
     * body ends is unknown. */
    if (e == HPE_INVALID_CONTENT_LENGTH || e == HPE_INVALID_CHUNK_SIZE || e == HPE_UNEXPECTED_CONTENT_LENGTH) {
      h->framing_bad = true;
    }
  }
  return n;
}

constexpr char kLengthName[] = "content-length:";

bool is_length_line(const char *line, size_t len) {
  const size_t n = sizeof(kLengthName) - 1;
  return len >= n && http_head_name_is(line, n, kLengthName);
}

/* What a "Content-Length" value holds: one number, copies of one number
 * (a list), numbers that differ, or something else. */
enum class length_list { one, differ, bad };

length_list length_parse(const char *v, const char *end, int64_t *out) {
  bool have = false;
  int64_t first = 0;
  for (;;) {
    while (v < end && is_blank(*v)) {
      v++;
    }
    int64_t n = 0;
    const char *digits = v;
    for (; v < end && *v >= '0' && *v <= '9'; v++) {
      if (n > (INT64_MAX - (*v - '0')) / 10) {
        return length_list::bad;
      }
      n = n * 10 + (*v - '0');
    }
    if (v == digits) {
      return length_list::bad;
    }
    if (have && n != first) {
      return length_list::differ;
    }
    first = n;
    have = true;
    while (v < end && is_blank(*v)) {
      v++;
    }
    if (v == end) {
      *out = first;
      return length_list::one;
    }
    if (*v != ',') {
      return length_list::bad;
    }
    v++;
  }
}

/* One complete header line (with its line end) to the parser. */
void feed_line(http_head *h, const char *line, size_t len) {
  /* The parser ends the head at a CR that starts a line and takes the byte
   * after it for the LF: other bytes there ("\r\f\n") would end the head
   * inside the line and start the body within it. Such a line is no blank
   * line: the head does not parse. */
  if (h->consumed > h->interim_len && line[0] == '\r' && !(len == 2 && line[1] == '\n')) {
    h->failed = true;
    return;
  }
  if (h->status_code != 0 && is_length_line(line, len)) {
    const char *end = line + len;
    while (end > line && (end[-1] == '\n' || end[-1] == '\r')) {
      end--;
    }
    int64_t v = 0;
    switch (length_parse(line + sizeof(kLengthName) - 1, end, &v)) {
      case length_list::one: {
        if (h->length_ >= 0) {
          /* Another copy: the same length, or a response whose end is
           * unknown. */
          if (v != h->length_) {
            h->failed = true;
            h->length_differs = true;
            h->framing_bad = true;
          }
          return;
        }
        h->length_ = v;
        char one[48];
        const int n = std::snprintf(one, sizeof(one), "Content-Length: %lld\r\n", static_cast<long long>(v));
        execute(h, one, static_cast<size_t>(n));
        return;
      }
      case length_list::differ:
        h->failed = true;
        h->length_differs = true;
        h->framing_bad = true;
        return;
      case length_list::bad:
        /* No number (a sign, other text, too many digits): no length. */
        h->failed = true;
        h->framing_bad = true;
        return;
    }
  }
  execute(h, line, len);
}

}  // namespace

bool http_head_name_is(const char *name, size_t len, const char *lower) {
  for (size_t i = 0; i < len; i++) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower[i] == '\0' || c != lower[i]) {
      return false;
    }
  }
  return lower[len] == '\0';
}

void http_head_init(http_head *h, http_head_field_cb field, void *ctx) {
  h->field = field;
  h->ctx = ctx;
  h->done = false;
  h->failed = false;
  h->length_differs = false;
  h->framing_bad = false;
  h->complete = false;
  h->status_code = 0;
  h->content_length = -1;
  h->connection_close = false;
  h->interim_len = 0;
  h->consumed = 0;
  h->rest = 0;
  h->name_ = nullptr;
  h->name_len_ = 0;
  h->length_ = -1;
  h->interim_ = false;
  http_parser *p = new (h->parser) http_parser;
  http_parser_init(p, HTTP_RESPONSE);
  /* A response with both a chunked coding and a length is framed by its
   * chunks: the length is ignored, so the next response on the
   * connection never counts as this one's body. */
  p->allow_chunked_length = 1;
  p->data = h;
}

size_t http_head_feed(http_head *h, const char *data, size_t len) {
  size_t taken = 0;
  while (!h->done && !h->failed && taken < len) {
    const char *line = data + taken;
    const auto *lf = static_cast<const char *>(std::memchr(line, '\n', len - taken));
    if (lf == nullptr) {
      break;
    }
    const size_t n = static_cast<size_t>(lf - line) + 1;
    feed_line(h, line, n);
    taken += n;
    h->consumed += n;
    if (!h->done) {
      /* A head that breaks off after its status line still has a status. */
      h->status_code = static_cast<int>(parser_of(h)->status_code);
    }
    if (h->interim_) {
      h->interim_ = false;
      h->interim_len = h->consumed;
      h->status_code = 0;
      h->length_ = -1;
    }
  }
  return taken;
}

bool http_head_body_feed(http_head *h, const char *data, size_t len) {
  h->rest = h->complete ? len : 0;
  if (!h->done || h->complete || h->failed || len == 0) {
    return h->complete;
  }
  const size_t n = execute(h, data, len);
  if (h->complete) {
    h->rest = len - n;
  }
  return h->complete;
}

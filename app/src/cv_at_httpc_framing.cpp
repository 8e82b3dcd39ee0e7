/*
 * HTTP response framing over the http-parser library (see
 * cv_at_httpc_framing.h).
 */
#include "cv_at_httpc_framing.h"

#include <http_parser.h>

#include <cstdint>
#include <new>

namespace {

static_assert(sizeof(http_parser) <= sizeof(cv_httpc_framing::parser), "parser state does not fit");
static_assert(alignof(http_parser) <= alignof(cv_httpc_framing), "parser state misaligned");

http_parser *parser_of(cv_httpc_framing *f) { return std::launder(reinterpret_cast<http_parser *>(f->parser)); }

int on_message_complete(http_parser *p) {
  static_cast<cv_httpc_framing *>(p->data)->complete = true;
  /* Whatever follows belongs to no message of this request. */
  http_parser_pause(p, 1);
  return 0;
}

int on_headers_complete(http_parser *p) {
  auto *f = static_cast<cv_httpc_framing *>(p->data);
  f->head_done = true;
  f->status_code = static_cast<int>(p->status_code);
  /* The body's length, counted down by the parser from here on. */
  f->content_length =
      (p->flags & F_CONTENTLENGTH) && p->content_length <= INT32_MAX ? static_cast<int>(p->content_length) : -1;
  f->connection_close = (p->flags & F_CONNECTION_CLOSE) != 0;
  return 0;
}

constexpr http_parser_settings kSettings{.on_headers_complete = on_headers_complete,
                                         .on_message_complete = on_message_complete};

}  // namespace

void cv_httpc_framing_init(cv_httpc_framing *f) {
  f->complete = false;
  f->failed = false;
  f->head_done = false;
  f->status_code = 0;
  f->content_length = -1;
  f->connection_close = false;
  http_parser *p = new (f->parser) http_parser;
  http_parser_init(p, HTTP_RESPONSE);
  p->data = f;
}

bool cv_httpc_framing_feed(cv_httpc_framing *f, const char *data, size_t len) {
  if (f->complete || f->failed || len == 0) {
    return f->complete;
  }
  http_parser *p = parser_of(f);
  const size_t n = http_parser_execute(p, &kSettings, data, len);
  if (!f->head_done) {
    /* A head that breaks off after its status line still has a status. */
    f->status_code = static_cast<int>(p->status_code);
  }
  if (!f->complete && (n != len || HTTP_PARSER_ERRNO(p) != HPE_OK)) {
    f->failed = true;
  }
  return f->complete;
}

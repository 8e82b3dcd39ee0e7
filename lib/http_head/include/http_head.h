/*
 * Reading an HTTP response: its head line by line (interim 1xx heads passed
 * over), then the framing of its body (by its length, its chunked coding
 * with the last chunk and trailers, or the connection's end), whatever the
 * pieces the response arrives in. Kept free of the parser library's
 * header, whose names clash with users' own.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Called for every header field of the head being read, with the field's
 * name and its value without surrounding blanks; both point into the bytes
 * being fed and are valid during the call only. */
using http_head_field_cb = void (*)(void *ctx, const char *name, size_t name_len, const char *value,
                                    size_t value_len);

struct http_head {
  /* The parser's state; opaque here. */
  alignas(8) unsigned char parser[48];
  http_head_field_cb field;
  void *ctx;
  /* The final head has been read (through its blank line). */
  bool done;
  /* The response does not parse, or copies of its length differ: its
   * framing is unknown. */
  bool failed;
  /* Copies of "Content-Length" differ. */
  bool length_differs;
  /* The message's length cannot be known: copies of "Content-Length"
   * differ, one is no number (or does not fit), a length comes with a
   * transfer coding that does not end in chunked, or a chunk size is no
   * number or overflows. Such a response cannot be read to its end. */
  bool framing_bad;
  /* The whole message has been read. */
  bool complete;
  /* Status code of the head being read; 0 until its status line. */
  int status_code;
  /* The "Content-Length" value; -1 without one, and for a chunked body
   * (its chunks frame it, a length beside them is ignored). */
  int64_t content_length;
  /* The server ends the connection after this response: "Connection:
   * close", or an HTTP/1.0 answer that does not say "keep-alive". */
  bool connection_close;
  /* Bytes of interim heads passed over before the head being read. */
  size_t interim_len;
  /* Bytes of head consumed so far (interim heads included). */
  size_t consumed;
  /* Bytes of the last piece fed to http_head_body_feed that follow the
   * end of the message (all of it when the message had ended before). */
  size_t rest;
  /* Private: the field name of the line being fed; the length taken from
   * the head so far; an interim head has just ended. */
  const char *name_;
  size_t name_len_;
  int64_t length_;
  bool interim_;
};

/* field may be null. */
void http_head_init(http_head *h, http_head_field_cb field = nullptr, void *ctx = nullptr);

/* Feeds head bytes that follow those consumed before. Only complete lines
 * are taken, up to the blank line that ends the final head; returns the
 * bytes taken (the caller keeps the rest and feeds it again with what
 * follows). Copies of "Content-Length", on lines of their own or in one
 * list, are one length when they agree. */
size_t http_head_feed(http_head *h, const char *data, size_t len);

/* Whether the len bytes at name are the field name lower (given in lower
 * case), in any case. */
bool http_head_name_is(const char *name, size_t len, const char *lower);

/* Feeds the bytes after the head, in order. Bytes after the end of the
 * message are ignored (counted in rest). True once the message is
 * complete. */
bool http_head_body_feed(http_head *h, const char *data, size_t len);

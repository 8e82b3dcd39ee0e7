/*
 * Message framing of an HTTP response followed across reads: the status
 * line and headers, then the body by its length or its chunked coding
 * (chunk-size lines, the last chunk and the trailer section), whatever the
 * pieces the response arrives in. Kept apart from the HTTP client commands,
 * whose method names clash with the parser library's.
 */
#pragma once

#include <cstddef>

struct cv_httpc_framing {
  /* The parser's state; opaque here. */
  alignas(8) unsigned char parser[48];
  /* The message is complete. */
  bool complete;
  /* The response does not parse: its framing is unknown. */
  bool failed;
  /* The head has been read; the three fields below are those of its
   * status line and header fields (names matched in any case). */
  bool head_done;
  /* The status code; 0 until the status line has been read. */
  int status_code;
  /* The "Content-Length" field's value; -1 without one. */
  int content_length;
  /* A "Connection" field holds "close". */
  bool connection_close;
};

void cv_httpc_framing_init(cv_httpc_framing *f);

/* Feeds the next len bytes of the response, in order. Bytes after the end
 * of the message are ignored. True once the message is complete. */
bool cv_httpc_framing_feed(cv_httpc_framing *f, const char *data, size_t len);

/*
 * HTTP client commands: a small HTTP/1.1 client over sockets the host has
 * opened and connected with the socket commands ("#XHTTPCREQ",
 * "#XHTTPCDATA", "#XHTTPCCANCEL"), driven by the socket family's poll work.
 */
#pragma once

#include <cstdint>

enum cv_http_method : uint8_t {
  HTTP_GET = 0,
  HTTP_POST = 1,
  HTTP_PUT = 2,
  HTTP_DELETE = 3,
  HTTP_HEAD = 4,
};

/* A host socket was closed: a request on it is cancelled. Runs on cv_work_q. */
void cv_at_httpc_socket_closed(int fd);
/* Poll events reported on a host socket; true when the client wants the
 * in-event kept armed and no automatic reception. Runs on cv_work_q. */
bool cv_at_httpc_poll_event(int fd, uint8_t events);
/* The data-mode handler for request bodies. Runs on cv_work_q. */
int http_datamode_callback(uint8_t op, const uint8_t *data, int len, uint8_t flags);

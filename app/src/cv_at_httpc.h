/*
 * HTTP client commands: the calls the socket family makes into them.
 */
#pragma once

#include <cstdint>

/* A host socket was closed. Runs on cv_work_q. */
void cv_at_httpc_socket_closed(int fd);
/* Poll events reported on a host socket; true when the client wants the
 * in-event kept armed. Runs on cv_work_q. */
bool cv_at_httpc_poll_event(int fd, uint8_t events);

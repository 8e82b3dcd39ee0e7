/*
 * HTTP client commands.
 *
 * Placeholder with the calls the socket family makes: no request runs over
 * a host socket, so a close concerns none and no event is wanted.
 */
#include "cv_at_httpc.h"

void cv_at_httpc_socket_closed(int) {}

bool cv_at_httpc_poll_event(int, uint8_t) { return false; }

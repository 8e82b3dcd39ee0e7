/*
 * Socket table, socket commands, data transfer and asynchronous poll.
 *
 * Placeholder with the unit's interface: the per-channel poll works have
 * nothing to poll yet.
 */
#include "cv_at_socket.h"

void cv_at_socket_poll_work_handler(k_work *) {}

void cv_at_socket_poll_idle_handler(k_work *) {}

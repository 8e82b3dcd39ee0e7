/*
 * A byte pipe between a serial backend (UART, CMUX channel, test) and its
 * user (AT host, CMUX, PPP). The backend supplies the operations and raises
 * the four events; the user attaches one callback.
 *
 * The pipe keeps its own event bits: OPENED stays set while the pipe is
 * open; TRANSMIT_IDLE is set by the backend when its transmit buffer
 * drained and cleared by the next transmit; both can be waited for without
 * clearing them.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/kernel.h"

enum modem_pipe_event {
  MODEM_PIPE_EVENT_OPENED = 0,
  MODEM_PIPE_EVENT_RECEIVE_READY = 1,
  MODEM_PIPE_EVENT_TRANSMIT_IDLE = 2,
  MODEM_PIPE_EVENT_CLOSED = 3,
};

struct modem_pipe;

/* Bytes a pipe holds given back by its reader, at most. */
constexpr size_t MODEM_PIPE_UNREAD_MAX = 64;

using modem_pipe_api_callback = void (*)(modem_pipe *pipe, modem_pipe_event event, void *user_data);

struct modem_pipe_api {
  int (*open)(void *data);
  int (*transmit)(void *data, const uint8_t *buf, size_t size);
  int (*receive)(void *data, uint8_t *buf, size_t size);
  int (*close)(void *data);
};

struct modem_pipe {
  void *data;
  const modem_pipe_api *api;
  modem_pipe_api_callback callback;
  void *user_data;
  k_event event;
  atomic_t flags;
  /* Bytes given back by the reader, returned first by the next receive. */
  uint8_t unread_len;
  uint8_t unread[MODEM_PIPE_UNREAD_MAX];
};

void modem_pipe_init(modem_pipe *pipe, void *data, const modem_pipe_api *api);

/* Opens the pipe and waits for the opened event: 0, -EAGAIN on time-out,
 * or the backend's error. Already open: 0. May sleep. */
int modem_pipe_open(modem_pipe *pipe, k_timeout_t timeout);
/* Opens without waiting for the event. */
int modem_pipe_open_async(modem_pipe *pipe);
/* Closes and waits for the closed event: 0, -EAGAIN on time-out, or the backend's error. */
int modem_pipe_close(modem_pipe *pipe, k_timeout_t timeout);
int modem_pipe_close_async(modem_pipe *pipe);

/* Bytes taken by the backend (0: full), -EPERM when closed, or an error. */
int modem_pipe_transmit(modem_pipe *pipe, const uint8_t *buf, size_t size);
/* Bytes copied (0: nothing waiting), -EPERM when closed, or an error.
 * Bytes given back with modem_pipe_unread come first. */
int modem_pipe_receive(modem_pipe *pipe, uint8_t *buf, size_t size);
/* Gives back the last size bytes a receive returned that the reader did not
 * use: the next receive, whoever reads the pipe then, returns them first, in
 * order, and a user attached later is told that data waits. They stay over
 * a close and reopen, as the backend's own bytes do, until the backend
 * drops its bytes (modem_pipe_notify_received_dropped). 0, or -ENOSPC when
 * the pipe would hold more than MODEM_PIPE_UNREAD_MAX (nothing taken). */
int modem_pipe_unread(modem_pipe *pipe, const uint8_t *buf, size_t size);

/* Sets the one callback; a receive-ready event still unread is delivered now. */
void modem_pipe_attach(modem_pipe *pipe, modem_pipe_api_callback callback, void *user_data);
/* Detaches the callback. */
void modem_pipe_release(modem_pipe *pipe);

/* True while the event's bit is set (tested without waiting). */
bool modem_pipe_event_test(modem_pipe *pipe, modem_pipe_event event);
/* Waits for the event's bit without clearing it: 0 or -EAGAIN. */
int modem_pipe_event_wait(modem_pipe *pipe, modem_pipe_event event, k_timeout_t timeout);

/* Backend side; callable from interrupt context. */
void modem_pipe_notify_opened(modem_pipe *pipe);
void modem_pipe_notify_closed(modem_pipe *pipe);
void modem_pipe_notify_receive_ready(modem_pipe *pipe);
void modem_pipe_notify_transmit_idle(modem_pipe *pipe);
/* The backend dropped the bytes it had received (a channel closed): the
 * bytes given back to the pipe go with them. */
void modem_pipe_notify_received_dropped(modem_pipe *pipe);

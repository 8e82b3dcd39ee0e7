/*
 * modem_pipe: open/close hand-shake through event bits, transmit and
 * receive through the backend, and delivery of backend events to the one
 * attached callback.
 */
#include "modem/modem_pipe.h"

#include <cstring>

namespace {

constexpr int kFlagInit = 0;
// Set by a receive-ready notification or by bytes given back, so that modem_pipe_attach can tell a
// later user about input that came before it.
constexpr int kFlagRxPending = 1;

constexpr uint32_t bit(modem_pipe_event e) { return 1u << e; }

/* Delivers an event to the attached user; callable from interrupt context. */
void deliver(modem_pipe *pipe, modem_pipe_event e) {
  modem_pipe_api_callback cb = pipe->callback;
  if (cb) {
    cb(pipe, e, pipe->user_data);
  }
}

bool is_open(modem_pipe *pipe) { return modem_pipe_event_test(pipe, MODEM_PIPE_EVENT_OPENED); }

}  // namespace

// Leaves neither OPENED nor CLOSED set, so a fresh pipe counts as not open: transmit and receive
// give -EPERM, and closing returns 0 without reaching the backend.
void modem_pipe_init(modem_pipe *pipe, void *data, const modem_pipe_api *api) {
  pipe->data = data;
  pipe->api = api;
  pipe->callback = nullptr;
  pipe->user_data = nullptr;
  k_event_init(&pipe->event);
  atomic_set(&pipe->flags, 0);
  pipe->unread_len = 0;
  atomic_set_bit(&pipe->flags, kFlagInit);
}

int modem_pipe_open_async(modem_pipe *pipe) {
  if (is_open(pipe)) {
    return 0;
  }
  int ret = pipe->api->open(pipe->data);
  return ret == -EALREADY ? 0 : ret;
}

int modem_pipe_open(modem_pipe *pipe, k_timeout_t timeout) {
  if (is_open(pipe)) {
    return 0;
  }
  int ret = pipe->api->open(pipe->data);
  if (ret < 0 && ret != -EALREADY) {
    return ret;
  }
  // The bit stays set, so a backend that reports opening from inside its own open call isn't
  // missed. -EAGAIN means only that the wait ran out; the request isn't withdrawn.
  return modem_pipe_event_wait(pipe, MODEM_PIPE_EVENT_OPENED, timeout);
}

int modem_pipe_close_async(modem_pipe *pipe) {
  if (!is_open(pipe)) {
    return 0;
  }
  int ret = pipe->api->close(pipe->data);
  return ret == -EALREADY ? 0 : ret;
}

int modem_pipe_close(modem_pipe *pipe, k_timeout_t timeout) {
  if (!is_open(pipe)) {
    return 0;
  }
  int ret = pipe->api->close(pipe->data);
  if (ret < 0 && ret != -EALREADY) {
    return ret;
  }
  return modem_pipe_event_wait(pipe, MODEM_PIPE_EVENT_CLOSED, timeout);
}

int modem_pipe_transmit(modem_pipe *pipe, const uint8_t *buf, size_t size) {
  if (!is_open(pipe)) {
    return -EPERM;
  }
  // Cleared before the backend call, not after: an idle event raised during the transmit then
  // survives, and a caller that found the pipe full can wait for it.
  k_event_clear(&pipe->event, bit(MODEM_PIPE_EVENT_TRANSMIT_IDLE));
  return pipe->api->transmit(pipe->data, buf, size);
}

int modem_pipe_receive(modem_pipe *pipe, uint8_t *buf, size_t size) {
  if (!is_open(pipe)) {
    return -EPERM;
  }
  // Cleared before the read, so a notification arriving meanwhile sets it again instead of being
  // wiped.
  atomic_clear_bit(&pipe->flags, kFlagRxPending);
  if (__atomic_load_n(&pipe->unread_len, __ATOMIC_RELAXED) == 0) {
    return pipe->api->receive(pipe->data, buf, size);
  }
  size_t held = 0;
  {
    /* The held bytes are taken under the lock: a backend may drop them
     * from its interrupt. */
    unsigned int key = irq_lock();
    if (pipe->unread_len > 0 && size > 0) {
      held = size < pipe->unread_len ? size : pipe->unread_len;
      std::memcpy(buf, pipe->unread, held);
      pipe->unread_len = static_cast<uint8_t>(pipe->unread_len - held);
      // With 10 bytes held and size 4, 4 are returned and the other 6 move to the front. With size
      // 16, all 10 are taken and the backend is asked for up to 6 more.
      std::memmove(pipe->unread, pipe->unread + held, pipe->unread_len);
    }
    irq_unlock(key);
  }
  if (held == 0) {
    return pipe->api->receive(pipe->data, buf, size);
  }
  if (held == size) {
    return static_cast<int>(held);
  }
  int ret = pipe->api->receive(pipe->data, buf + held, size - held);
  // A backend error is hidden here, because the held bytes have already left the pipe and must
  // reach the caller.
  return ret < 0 ? static_cast<int>(held) : static_cast<int>(held) + ret;
}

int modem_pipe_unread(modem_pipe *pipe, const uint8_t *buf, size_t size) {
  if (size == 0) {
    return 0;
  }
  {
    unsigned int key = irq_lock();
    if (size > MODEM_PIPE_UNREAD_MAX - pipe->unread_len) {
      irq_unlock(key);
      return -ENOSPC;
    }
    // Bytes given back go ahead of those still held: XY returned while ABC is held reads as XYABC.
    // The ranges can overlap, hence memmove.
    std::memmove(pipe->unread + size, pipe->unread, pipe->unread_len);
    std::memcpy(pipe->unread, buf, size);
    pipe->unread_len = static_cast<uint8_t>(pipe->unread_len + size);
    irq_unlock(key);
  }
  // The present callback isn't called; the flag makes the next modem_pipe_attach deliver receive
  // ready.
  atomic_set_bit(&pipe->flags, kFlagRxPending);
  return 0;
}

void modem_pipe_attach(modem_pipe *pipe, modem_pipe_api_callback callback, void *user_data) {
  // Both fields change with interrupts locked, so an event from an interrupt can't pair the new
  // callback with the old user_data.
  unsigned int key = irq_lock();
  pipe->user_data = user_data;
  pipe->callback = callback;
  irq_unlock(key);
  // Runs the callback before attach returns, so the user must be ready for events by the time it
  // attaches.
  if (atomic_test_bit(&pipe->flags, kFlagRxPending)) {
    deliver(pipe, MODEM_PIPE_EVENT_RECEIVE_READY);
  }
}

void modem_pipe_release(modem_pipe *pipe) {
  unsigned int key = irq_lock();
  pipe->callback = nullptr;
  pipe->user_data = nullptr;
  irq_unlock(key);
}

bool modem_pipe_event_test(modem_pipe *pipe, modem_pipe_event event) {
  return k_event_test(&pipe->event, bit(event)) != 0;
}

int modem_pipe_event_wait(modem_pipe *pipe, modem_pipe_event event, k_timeout_t timeout) {
  return k_event_wait(&pipe->event, bit(event), false, timeout) != 0 ? 0 : -EAGAIN;
}

void modem_pipe_notify_opened(modem_pipe *pipe) {
  // One masked update swaps CLOSED for OPENED, so a waiter can't see both. It precedes the
  // delivery, so the callback can already transmit.
  k_event_set_masked(&pipe->event, bit(MODEM_PIPE_EVENT_OPENED) | bit(MODEM_PIPE_EVENT_TRANSMIT_IDLE),
                     bit(MODEM_PIPE_EVENT_OPENED) | bit(MODEM_PIPE_EVENT_CLOSED) |
                         bit(MODEM_PIPE_EVENT_TRANSMIT_IDLE));
  deliver(pipe, MODEM_PIPE_EVENT_OPENED);
}

void modem_pipe_notify_closed(modem_pipe *pipe) {
  atomic_clear_bit(&pipe->flags, kFlagRxPending);
  k_event_set_masked(&pipe->event, bit(MODEM_PIPE_EVENT_CLOSED),
                     bit(MODEM_PIPE_EVENT_OPENED) | bit(MODEM_PIPE_EVENT_CLOSED) |
                         bit(MODEM_PIPE_EVENT_TRANSMIT_IDLE));
  deliver(pipe, MODEM_PIPE_EVENT_CLOSED);
}

void modem_pipe_notify_receive_ready(modem_pipe *pipe) {
  atomic_set_bit(&pipe->flags, kFlagRxPending);
  k_event_post(&pipe->event, bit(MODEM_PIPE_EVENT_RECEIVE_READY));
  deliver(pipe, MODEM_PIPE_EVENT_RECEIVE_READY);
}

void modem_pipe_notify_received_dropped(modem_pipe *pipe) {
  unsigned int key = irq_lock();
  pipe->unread_len = 0;
  irq_unlock(key);
}

void modem_pipe_notify_transmit_idle(modem_pipe *pipe) {
  k_event_post(&pipe->event, bit(MODEM_PIPE_EVENT_TRANSMIT_IDLE));
  deliver(pipe, MODEM_PIPE_EVENT_TRANSMIT_IDLE);
}

/*
 * HDLC-like framing of PPP over a modem pipe: owns the decoding of received
 * bytes into frames (on the PPP layer's work queue), the encoding and
 * transmission of frames (serialised by the transmit lock, waiting, for as
 * long as the link layer gives each frame, while the pipe is full), and the
 * set-up of each instance's interface.
 *
 * Bytes are read only while the link lives: those that come before the
 * link starts wait in the pipe for it, and those after its end (the host's
 * "AT" right behind its Terminate-Request) stay there, or go back, for the
 * channel's next user.
 */
#include "modem/modem_ppp.h"

#include <array>

#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(modem_ppp, LOG_LEVEL_INF);

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kAddress = 0xFF;
constexpr uint8_t kControl = 0x03;
constexpr uint16_t kFcsInit = 0xFFFF;
constexpr uint16_t kFcsGood = 0xF0B8;

constexpr std::array<uint16_t, 256> kFcsTable = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned b = 0; b < 256; b++) {
    uint16_t v = static_cast<uint16_t>(b);
    for (int i = 0; i < 8; i++) {
      v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ 0x8408) : static_cast<uint16_t>(v >> 1);
    }
    t[b] = v;
  }
  return t;
}();

modem_pipe *pipe_of(modem_ppp *ppp) { return static_cast<modem_pipe *>(atomic_ptr_get(&ppp->pipe)); }

/* Writes the pending encoded bytes to the pipe, waiting for room until the
 * frame's deadline. 0, or -EAGAIN when the pipe stayed full, -ENETDOWN
 * when the link died meanwhile, -EPIPE when detached. Invoked with tx_lock
 * held; may sleep. */
int tx_flush(modem_ppp *ppp) {
  size_t off = 0;
  while (off < ppp->tx_len) {
    modem_pipe *pipe = pipe_of(ppp);
    if (pipe == nullptr) {
      ppp->tx_len = 0;
      return -EPIPE;
    }
    int n = modem_pipe_transmit(pipe, ppp->transmit_buf + off, ppp->tx_len - off);
    if (n < 0) {
      ppp->tx_len = 0;
      return n;
    }
    if (n == 0) {
      if (!ppp_l2_link_alive(ppp->ctx)) {
        ppp->tx_len = 0;
        return -ENETDOWN;
      }
      if (k_uptime_get() >= ppp->tx_deadline) {
        ppp->tx_len = 0;
        return -EAGAIN;
      }
      (void)modem_pipe_event_wait(pipe, MODEM_PIPE_EVENT_TRANSMIT_IDLE, K_MSEC(10));
      continue;
    }
    off += static_cast<size_t>(n);
  }
  ppp->tx_len = 0;
  return 0;
}

/* Appends one byte, escaped when needed. Invoked with tx_lock held. */
int tx_put(modem_ppp *ppp, uint8_t b, bool raw = false) {
  if (ppp->tx_len + 2 > ppp->transmit_buf_size) {
    int err = tx_flush(ppp);
    if (err < 0) {
      return err;
    }
  }
  if (!raw && (b < 0x20 || b == kFlag || b == kEscape)) {
    ppp->transmit_buf[ppp->tx_len++] = kEscape;
    b ^= 0x20;
  }
  ppp->transmit_buf[ppp->tx_len++] = b;
  return 0;
}

/* Sends one frame, waiting at most wait_ms for the frame before it and for
 * room in the pipe. May sleep. */
int ppp_xmit(void *lower, uint16_t protocol, const uint8_t *info, size_t len, int32_t wait_ms) {
  auto *ppp = static_cast<modem_ppp *>(lower);
  if (pipe_of(ppp) == nullptr) {
    return -EPIPE;
  }
  const uint8_t head[4] = {kAddress, kControl, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
  uint16_t fcs = modem_ppp_fcs(kFcsInit, head, sizeof(head));
  fcs = static_cast<uint16_t>(~modem_ppp_fcs(fcs, info, len));
  const int64_t deadline = k_uptime_get() + wait_ms;
  if (k_mutex_lock(&ppp->tx_lock, K_MSEC(wait_ms)) != 0) {
    return -EAGAIN;
  }
  ppp->tx_deadline = deadline;
  ppp->tx_len = 0;
  int err = tx_put(ppp, kFlag, true);
  for (size_t i = 0; err == 0 && i < sizeof(head); i++) {
    err = tx_put(ppp, head[i]);
  }
  for (size_t i = 0; err == 0 && i < len; i++) {
    err = tx_put(ppp, info[i]);
  }
  if (err == 0) {
    err = tx_put(ppp, static_cast<uint8_t>(fcs & 0xFF));
  }
  if (err == 0) {
    err = tx_put(ppp, static_cast<uint8_t>(fcs >> 8));
  }
  if (err == 0) {
    err = tx_put(ppp, kFlag, true);
  }
  if (err == 0) {
    err = tx_flush(ppp);
  }
  k_mutex_unlock(&ppp->tx_lock);
  return err;
}

/* A complete frame between flags: checks and hands it to the link layer.
 * May sleep. */
void frame_done(modem_ppp *ppp) {
  const uint8_t *f = ppp->frame;
  size_t n = ppp->frame_len;
  ppp->frame_len = 0;
  if (ppp->overrun) {
    ppp->overrun = false;
    LOG_DBG("Frame too long, dropped");
    return;
  }
  if (n < 4) {
    return; /* empty between two flags, or a fragment */
  }
  if (modem_ppp_fcs(kFcsInit, f, n) != kFcsGood) {
    LOG_DBG("Bad FCS, frame of %zu bytes dropped", n);
    return;
  }
  n -= 2;
  if (n >= 2 && f[0] == kAddress && f[1] == kControl) {
    f += 2;
    n -= 2;
  }
  if (n < 1) {
    return;
  }
  uint16_t protocol = f[0];
  if (!(f[0] & 1)) {
    if (n < 2) {
      return;
    }
    protocol = static_cast<uint16_t>((f[0] << 8) | f[1]);
    f += 2;
    n -= 2;
  } else {
    f += 1;
    n -= 1;
  }
  ppp_l2_input(ppp->ctx, protocol, f, n);
}

/* Reads and decodes what the pipe holds while the link lives; a frame that
 * ends the link gives the bytes behind it back to the pipe. On the PPP
 * work queue. */
void process_fn(k_work *work) {
  auto *ppp = CONTAINER_OF(work, modem_ppp, process_work);
  for (;;) {
    modem_pipe *pipe = pipe_of(ppp);
    if (pipe == nullptr || !ppp_l2_link_alive(ppp->ctx)) {
      return;
    }
    int n = modem_pipe_receive(pipe, ppp->receive_buf, ppp->receive_buf_size);
    if (n <= 0) {
      return;
    }
    for (int i = 0; i < n; i++) {
      uint8_t b = ppp->receive_buf[i];
      if (b == kFlag) {
        ppp->escape = false;
        frame_done(ppp);
        if (!ppp_l2_link_alive(ppp->ctx)) {
          const size_t rest = static_cast<size_t>(n - i - 1);
          if (modem_pipe_unread(pipe, ppp->receive_buf + i + 1, rest) != 0) {
            LOG_WRN("Link ended, %zu bytes after it dropped", rest);
          }
          return;
        }
        continue;
      }
      if (b == kEscape) {
        ppp->escape = true;
        continue;
      }
      if (ppp->escape) {
        b ^= 0x20;
        ppp->escape = false;
      }
      if (ppp->frame_len < sizeof(ppp->frame)) {
        ppp->frame[ppp->frame_len++] = b;
      } else {
        ppp->overrun = true;
      }
    }
  }
}

/* The link starts: the bytes that waited for it are read. Does not sleep. */
void input_ready(void *lower) {
  auto *ppp = static_cast<modem_ppp *>(lower);
  if (pipe_of(ppp) != nullptr) {
    (void)k_work_submit_to_queue(ppp_l2_work_q(), &ppp->process_work);
  }
}

/* Pipe events. Callable from an interrupt. */
void pipe_callback(modem_pipe *, modem_pipe_event event, void *user_data) {
  auto *ppp = static_cast<modem_ppp *>(user_data);
  if (event == MODEM_PIPE_EVENT_RECEIVE_READY) {
    (void)k_work_submit_to_queue(ppp_l2_work_q(), &ppp->process_work);
  }
}

}  // namespace

const net_if_api modem_ppp_iface_api = {modem_ppp_iface_init};

uint16_t modem_ppp_fcs(uint16_t fcs, const uint8_t *data, size_t len) {
  for (size_t i = 0; i < len; i++) {
    fcs = static_cast<uint16_t>((fcs >> 8) ^ kFcsTable[(fcs ^ data[i]) & 0xFF]);
  }
  return fcs;
}

int modem_ppp_init_internal(const device *dev) {
  auto *ppp = static_cast<modem_ppp *>(dev->data);
  atomic_ptr_set(&ppp->pipe, nullptr);
  ppp->frame_len = 0;
  ppp->escape = false;
  ppp->overrun = false;
  ppp->tx_len = 0;
  k_work_init(&ppp->process_work, process_fn);
  k_mutex_init(&ppp->tx_lock);
  ppp_l2_init(ppp->ctx, ppp->iface, ppp_xmit, input_ready, ppp);
  return 0;
}

void modem_ppp_iface_init(net_if *iface) {
  /* Up only when its user brings it up. */
  net_if_flag_set(iface, NET_IF_NO_AUTO_START);
  iface->mtu = PPP_MRU;
}

int modem_ppp_attach(modem_ppp *ppp, modem_pipe *pipe) {
  if (pipe_of(ppp) == pipe) {
    return 0;
  }
  if (pipe_of(ppp) != nullptr) {
    modem_ppp_release(ppp);
  }
  ppp->frame_len = 0;
  ppp->escape = false;
  ppp->overrun = false;
  atomic_ptr_set(&ppp->pipe, pipe);
  modem_pipe_attach(pipe, pipe_callback, ppp);
  return 0;
}

void modem_ppp_release(modem_ppp *ppp) {
  modem_pipe *pipe = static_cast<modem_pipe *>(atomic_ptr_set(&ppp->pipe, nullptr));
  if (pipe == nullptr) {
    return;
  }
  if (pipe->callback == pipe_callback && pipe->user_data == ppp) {
    modem_pipe_release(pipe);
  }
  k_work_sync sync;
  (void)k_work_cancel_sync(&ppp->process_work, &sync);
  ppp->frame_len = 0;
  ppp->escape = false;
}

net_if *modem_ppp_get_iface(modem_ppp *ppp) { return ppp->iface; }

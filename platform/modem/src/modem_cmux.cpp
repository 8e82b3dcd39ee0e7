/*
 * modem_cmux: frame reception and transmission of the 27.010 basic mode,
 * the responding side's answers to the host's channel and control-channel
 * commands, and the channel pipes. See modem_cmux.h for what it does.
 */
#include "modem/modem_cmux.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "rtos/log.h"

LOG_MODULE_REGISTER(modem_cmux, LOG_LEVEL_INF);

namespace {

constexpr uint8_t kFlag = 0xF9;
constexpr uint8_t kEa = 0x01;
constexpr uint8_t kCr = 0x02;
constexpr uint8_t kPf = 0x10;

/* Frame types (control field without the P/F bit). */
constexpr uint8_t kSabm = 0x2F;
constexpr uint8_t kUa = 0x63;
constexpr uint8_t kDm = 0x0F;
constexpr uint8_t kDisc = 0x43;
constexpr uint8_t kUih = 0xEF;
constexpr uint8_t kUi = 0x03;

/* Control-channel message types (without the EA and C/R bits). */
constexpr uint8_t kMsgPn = 0x80;
constexpr uint8_t kMsgCld = 0xC0;
constexpr uint8_t kMsgTest = 0x20;
constexpr uint8_t kMsgFcon = 0xA0;
constexpr uint8_t kMsgFcoff = 0x60;
constexpr uint8_t kMsgMsc = 0xE0;
constexpr uint8_t kMsgNsc = 0x10;

/* Modem status signals. */
constexpr uint8_t kMscFc = 0x02;
constexpr uint8_t kMscRtc = 0x04;
constexpr uint8_t kMscRtr = 0x08;
constexpr uint8_t kMscDv = 0x80;

/* A received frame that checks out leaves this value when its FCS is fed
 * through the CRC as well. */
constexpr uint8_t kFcsGood = 0xCF;
/* Transmit room that channel data leaves free for control frames. */
constexpr size_t kControlReserve = 32;
/* How long a release waits for queued frames to reach the pipe. */
constexpr int kReleaseDrainMs = 100;
constexpr int kReleaseDrainStepMs = 10;

/* Multiplexer state bits. */
constexpr int kAttached = 0;
constexpr int kConnected = 1;
constexpr int kFlowOff = 2; /* the host sent FCoff */
constexpr int kClosed = 3;  /* the host closed the multiplexer: only a frame with its own opening flag is ours */
constexpr int kRxEnded = 4; /* plain bytes came after the close: they, and what follows, are the next user's */

/* Channel state bits. */
constexpr int kOpen = 0;
constexpr int kTxWaiting = 1;  /* a transmit was cut short: raise TRANSMIT_IDLE at room */
constexpr int kTxPending = 2;  /* data given since the transmit buffer last drained */
constexpr int kRxStopped = 3;  /* the host was told to stop (FC set) */
constexpr int kPeerStopped = 4; /* the host told us to stop (FC set) */
constexpr int kNotifyIdle = 5; /* raise TRANSMIT_IDLE after the transmit lock */

enum rx_state : uint8_t { RX_SOF, RX_ADDRESS, RX_CONTROL, RX_LENGTH, RX_LENGTH2, RX_DATA, RX_FCS, RX_EOF };

constexpr std::array<uint8_t, 256> make_crc_table() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    uint8_t crc = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; bit++) {
      crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xE0) : static_cast<uint8_t>(crc >> 1);
    }
    t[i] = crc;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kCrcTable = make_crc_table();

constexpr uint8_t crc_step(uint8_t fcs, uint8_t b) { return kCrcTable[fcs ^ b]; }

constexpr uint8_t frame_address(uint8_t dlci, bool cr) {
  return static_cast<uint8_t>((dlci << 2) | (cr ? kCr : 0) | kEa);
}

/* Holds a multiplexer's transmit lock for a scope. */
class transmit_guard {
 public:
  explicit transmit_guard(modem_cmux *cmux) : cmux_(cmux) { k_mutex_lock(&cmux_->transmit_lock, K_FOREVER); }
  ~transmit_guard() { k_mutex_unlock(&cmux_->transmit_lock); }
  transmit_guard(const transmit_guard &) = delete;
  transmit_guard &operator=(const transmit_guard &) = delete;

 private:
  modem_cmux *cmux_;
};

modem_cmux_dlci *dlci_of(sys_snode_t *n) { return CONTAINER_OF(n, modem_cmux_dlci, node); }

modem_cmux_dlci *find_dlci(modem_cmux *cmux, uint8_t address) {
  SYS_SLIST_FOR_EACH_NODE(&cmux->dlcis, n) {
    if (dlci_of(n)->address == address) {
      return dlci_of(n);
    }
  }
  return nullptr;
}

void raise_event(modem_cmux *cmux, modem_cmux_event event) {
  if (cmux->callback) {
    cmux->callback(cmux, event, cmux->user_data);
  }
}

/* Queues one frame, information split in two parts (either may be empty).
 * Channel data leaves kControlReserve bytes free. Invoked with the transmit
 * lock held; true when queued. */
bool queue_frame_locked(modem_cmux *cmux, uint8_t address, uint8_t control, const uint8_t *a, size_t a_len,
                        const uint8_t *b, size_t b_len, bool data) {
  const size_t len = a_len + b_len;
  if (len > 0x7FFF) {
    return false;
  }
  uint8_t header[5] = {kFlag, address, control, 0, 0};
  size_t header_len = 4;
  if (len <= 127) {
    header[3] = static_cast<uint8_t>((len << 1) | kEa);
  } else {
    header[3] = static_cast<uint8_t>((len & 0x7F) << 1);
    header[4] = static_cast<uint8_t>(len >> 7);
    header_len = 5;
  }
  const size_t needed = header_len + len + 2 + (data ? kControlReserve : 0);
  if (ring_buf_space_get(&cmux->transmit_rb) < needed) {
    return false;
  }
  uint8_t fcs = 0xFF;
  for (size_t i = 1; i < header_len; i++) {
    fcs = crc_step(fcs, header[i]);
  }
  if ((control & ~kPf) != kUih) {
    for (size_t i = 0; i < a_len; i++) {
      fcs = crc_step(fcs, a[i]);
    }
    for (size_t i = 0; i < b_len; i++) {
      fcs = crc_step(fcs, b[i]);
    }
  }
  const uint8_t trailer[2] = {static_cast<uint8_t>(0xFF - fcs), kFlag};
  ring_buf_put(&cmux->transmit_rb, header, static_cast<uint32_t>(header_len));
  ring_buf_put(&cmux->transmit_rb, a, static_cast<uint32_t>(a_len));
  ring_buf_put(&cmux->transmit_rb, b, static_cast<uint32_t>(b_len));
  ring_buf_put(&cmux->transmit_rb, trailer, 2);
  return true;
}

/* Queues a control frame and starts transmission. Any thread. */
void send_control_frame(modem_cmux *cmux, uint8_t address, uint8_t control, const uint8_t *a = nullptr,
                        size_t a_len = 0, const uint8_t *b = nullptr, size_t b_len = 0) {
  bool queued;
  {
    transmit_guard lock(cmux);
    queued = queue_frame_locked(cmux, address, control, a, a_len, b, b_len, false);
  }
  if (!queued) {
    LOG_ERR("Transmit buffer full, dropped frame 0x%02x on DLCI %u", control, address >> 2);
    return;
  }
  k_work_submit(&cmux->transmit_work);
}

/* Responses to the host's commands carry C/R set, our commands C/R clear. */
void send_response(modem_cmux *cmux, uint8_t dlci, uint8_t type, bool final) {
  send_control_frame(cmux, frame_address(dlci, true), static_cast<uint8_t>(type | (final ? kPf : 0)));
}

/* A control-channel message: type (with EA, C/R as given), then value. */
void send_message(modem_cmux *cmux, uint8_t type, const uint8_t *value, size_t len) {
  if (len > 0x3FFF) {
    return;
  }
  uint8_t head[3] = {type, 0, 0};
  size_t head_len = 2;
  if (len <= 127) {
    head[1] = static_cast<uint8_t>((len << 1) | kEa);
  } else {
    head[1] = static_cast<uint8_t>((len & 0x7F) << 1);
    head[2] = static_cast<uint8_t>(((len >> 7) << 1) | kEa);
    head_len = 3;
  }
  send_control_frame(cmux, frame_address(0, false), kUih, head, head_len, value, len);
}

void send_msc(modem_cmux *cmux, uint8_t dlci, bool stop) {
  const uint8_t value[2] = {static_cast<uint8_t>((dlci << 2) | kCr | kEa),
                            static_cast<uint8_t>(kEa | kMscRtc | kMscRtr | kMscDv | (stop ? kMscFc : 0))};
  send_message(cmux, kMsgMsc | kCr | kEa, value, sizeof(value));
}

/* Closes one channel: its data goes, its pipe raises CLOSED. */
void close_dlci(modem_cmux_dlci *dlci) {
  if (!atomic_test_and_clear_bit(&dlci->state, kOpen)) {
    return;
  }
  {
    transmit_guard lock(dlci->cmux);
    unsigned int key = irq_lock();
    ring_buf_reset(&dlci->receive_rb);
    atomic_set(&dlci->state, 0);
    irq_unlock(key);
  }
  modem_pipe_notify_received_dropped(&dlci->pipe);
  LOG_INF("DLCI %u closed", dlci->address);
  modem_pipe_notify_closed(&dlci->pipe);
}

void close_all(modem_cmux *cmux) {
  SYS_SLIST_FOR_EACH_NODE(&cmux->dlcis, n) {
    close_dlci(dlci_of(n));
  }
}

/* The host closed the multiplexer (DISC on DLCI 0 or CLD). */
void close_down(modem_cmux *cmux) {
  atomic_set_bit(&cmux->state, kClosed);
  cmux->rx_state = RX_SOF;
  close_all(cmux);
  atomic_clear_bit(&cmux->state, kFlowOff);
  if (atomic_test_and_clear_bit(&cmux->state, kConnected)) {
    LOG_INF("Multiplexer closed by the host");
    raise_event(cmux, MODEM_CMUX_EVENT_DISCONNECTED);
  }
}

/* ------------------------------------------------------------ reception */

void on_sabm(modem_cmux *cmux, uint8_t address, bool poll) {
  if (address == 0) {
    send_response(cmux, 0, kUa, poll);
    atomic_clear_bit(&cmux->state, kClosed);
    if (!atomic_test_and_set_bit(&cmux->state, kConnected)) {
      LOG_INF("Multiplexer connected");
      raise_event(cmux, MODEM_CMUX_EVENT_CONNECTED);
    }
    return;
  }
  modem_cmux_dlci *dlci = find_dlci(cmux, address);
  if (!dlci || !atomic_test_bit(&cmux->state, kConnected)) {
    send_response(cmux, address, kDm, poll);
    return;
  }
  send_response(cmux, address, kUa, poll);
  if (!atomic_test_and_set_bit(&dlci->state, kOpen)) {
    LOG_INF("DLCI %u opened", address);
    modem_pipe_notify_opened(&dlci->pipe);
  }
}

void on_disc(modem_cmux *cmux, uint8_t address, bool poll) {
  if (address == 0) {
    if (!atomic_test_bit(&cmux->state, kConnected)) {
      send_response(cmux, 0, kDm, poll);
      return;
    }
    send_response(cmux, 0, kUa, poll);
    close_down(cmux);
    return;
  }
  modem_cmux_dlci *dlci = find_dlci(cmux, address);
  if (!dlci || !atomic_test_bit(&dlci->state, kOpen)) {
    send_response(cmux, address, kDm, poll);
    return;
  }
  send_response(cmux, address, kUa, poll);
  close_dlci(dlci);
}

/* Starts the transmit work so that it raises TRANSMIT_IDLE where waited for. */
void kick_transmit(modem_cmux *cmux) { k_work_submit(&cmux->transmit_work); }

void on_msc(modem_cmux *cmux, const uint8_t *value, size_t len) {
  if (len < 2) {
    LOG_WRN("Short MSC");
    return;
  }
  modem_cmux_dlci *dlci = find_dlci(cmux, static_cast<uint8_t>(value[0] >> 2));
  if (dlci) {
    const bool stop = (value[1] & kMscFc) != 0;
    {
      transmit_guard lock(cmux);
      atomic_set_bit_to(&dlci->state, kPeerStopped, stop);
    }
    if (!stop) {
      kick_transmit(cmux);
    }
  }
  send_message(cmux, kMsgMsc | kEa, value, len);
}

void on_pn(modem_cmux *cmux, const uint8_t *value, size_t len) {
  if (len < 8) {
    LOG_WRN("Short PN");
    return;
  }
  uint8_t answer[8];
  std::memcpy(answer, value, sizeof(answer));
  uint16_t n1 = static_cast<uint16_t>(value[4] | (value[5] << 8));
  if (n1 == 0 || n1 > CONFIG_MODEM_CMUX_MTU) {
    n1 = CONFIG_MODEM_CMUX_MTU;
  }
  answer[1] = 0; /* UIH frames, convergence layer type 1 */
  answer[4] = static_cast<uint8_t>(n1 & 0xFF);
  answer[5] = static_cast<uint8_t>(n1 >> 8);
  if (modem_cmux_dlci *dlci = find_dlci(cmux, static_cast<uint8_t>(value[0] & 0x3F))) {
    transmit_guard lock(cmux);
    dlci->frame_size = n1;
  }
  send_message(cmux, kMsgPn | kEa, answer, sizeof(answer));
}

/* One control-channel message from the host. */
void on_message(modem_cmux *cmux, uint8_t type, const uint8_t *value, size_t len) {
  if (!(type & kCr)) {
    return; /* a response to one of our commands */
  }
  switch (type & ~(kCr | kEa)) {
    case kMsgCld:
      send_message(cmux, kMsgCld | kEa, nullptr, 0);
      close_down(cmux);
      break;
    case kMsgTest:
      send_message(cmux, kMsgTest | kEa, value, len);
      break;
    case kMsgFcon:
      {
        transmit_guard lock(cmux);
        atomic_clear_bit(&cmux->state, kFlowOff);
      }
      send_message(cmux, kMsgFcon | kEa, nullptr, 0);
      kick_transmit(cmux);
      break;
    case kMsgFcoff:
      {
        transmit_guard lock(cmux);
        atomic_set_bit(&cmux->state, kFlowOff);
      }
      send_message(cmux, kMsgFcoff | kEa, nullptr, 0);
      break;
    case kMsgMsc:
      on_msc(cmux, value, len);
      break;
    case kMsgPn:
      on_pn(cmux, value, len);
      break;
    default:
      LOG_WRN("Unsupported control message 0x%02x", type);
      send_message(cmux, kMsgNsc | kEa, &type, 1);
      break;
  }
}

/* The messages of one control-channel frame, each type, length (EA
 * encoded) and value. */
void on_control(modem_cmux *cmux, const uint8_t *data, size_t len) {
  size_t pos = 0;
  while (pos < len) {
    const uint8_t type = data[pos++];
    size_t value_len = 0;
    bool length_done = false;
    for (int shift = 0; shift < 14 && pos < len; shift += 7) {
      const uint8_t b = data[pos++];
      value_len |= static_cast<size_t>(b >> 1) << shift;
      if (b & kEa) {
        length_done = true;
        break;
      }
    }
    if (!length_done || value_len > len - pos) {
      LOG_WRN("Malformed control message 0x%02x", type);
      return;
    }
    on_message(cmux, type, data + pos, value_len);
    pos += value_len;
  }
}

/* The room left in a channel's receive buffer at which the host is told to
 * stop: the flow-control threshold and a whole window of frames of the
 * largest size (MODEM_CMUX_FLOW_CONTROL_WINDOW), so that what a host has
 * already sent when the stop reaches it still fits; at most a quarter of a
 * small buffer, so that a stop stays short of the level at which the host
 * may go on again. */
uint32_t stop_room(const ring_buf *rb) {
  constexpr uint32_t kWindowRoom =
      CONFIG_MODEM_CMUX_FLOW_CONTROL_THRESHOLD + MODEM_CMUX_FLOW_CONTROL_WINDOW * CONFIG_MODEM_CMUX_MTU;
  const uint32_t quarter = ring_buf_capacity_get(rb) / 4;
  return kWindowRoom < quarter ? kWindowRoom : quarter;
}

void on_data(modem_cmux *cmux, uint8_t address, const uint8_t *data, size_t len) {
  if (address == 0) {
    if (atomic_test_bit(&cmux->state, kConnected)) {
      on_control(cmux, data, len);
    }
    return;
  }
  modem_cmux_dlci *dlci = find_dlci(cmux, address);
  if (!dlci || !atomic_test_bit(&dlci->state, kOpen)) {
    LOG_DBG("Data on closed DLCI %u dropped", address);
    return;
  }
  if (len == 0) {
    return;
  }
  bool stop = false;
  bool fits;
  {
    unsigned int key = irq_lock();
    uint32_t room = ring_buf_space_get(&dlci->receive_rb);
    fits = len <= room;
    if (fits) {
      ring_buf_put(&dlci->receive_rb, data, static_cast<uint32_t>(len));
      room -= static_cast<uint32_t>(len);
    }
    if (room <= stop_room(&dlci->receive_rb)) {
      stop = !atomic_test_and_set_bit(&dlci->state, kRxStopped);
    }
    irq_unlock(key);
  }
  if (stop) {
    LOG_DBG("DLCI %u receive buffer nearly full, stopping the host", address);
    send_msc(cmux, address, true);
  }
  if (!fits) {
    LOG_WRN("DLCI %u receive buffer full, dropped %u bytes", address, static_cast<unsigned>(len));
    return;
  }
  modem_pipe_notify_receive_ready(&dlci->pipe);
}

void on_frame(modem_cmux *cmux) {
  const uint8_t address = static_cast<uint8_t>(cmux->rx_address >> 2);
  const bool poll = (cmux->rx_control & kPf) != 0;
  switch (cmux->rx_control & ~kPf) {
    case kSabm:
      on_sabm(cmux, address, poll);
      break;
    case kDisc:
      on_disc(cmux, address, poll);
      break;
    case kUih:
    case kUi:
      on_data(cmux, address, cmux->receive_buf, cmux->rx_length);
      break;
    case kUa:
    case kDm:
      break; /* answers to our DISC: nothing waits for them */
    default:
      LOG_WRN("Unknown frame type 0x%02x on DLCI %u", cmux->rx_control, address);
      break;
  }
}

/* A length beyond the receive buffer is taken for a lost frame start (noise
 * read as a header): the parser hunts for the next flag rather than count
 * through bytes that may hold good frames. */
void length_done(modem_cmux *cmux) {
  cmux->rx_count = 0;
  if (cmux->rx_length > cmux->receive_buf_size) {
    LOG_WRN("Frame of %u bytes exceeds the receive buffer, dropped", cmux->rx_length);
    cmux->rx_state = RX_SOF;
    return;
  }
  cmux->rx_state = cmux->rx_length > 0 ? RX_DATA : RX_FCS;
}

/* Feeds one received byte through the frame parser. */
void rx_byte(modem_cmux *cmux, uint8_t b) {
  switch (cmux->rx_state) {
    case RX_SOF:
      if (b == kFlag) {
        cmux->rx_state = RX_ADDRESS;
      }
      break;
    case RX_ADDRESS:
      if (b == kFlag) {
        break; /* flags between frames */
      }
      if (!(b & kEa)) {
        LOG_WRN("Bad address 0x%02x, resynchronising", b);
        cmux->rx_state = RX_SOF;
        break;
      }
      cmux->rx_address = b;
      cmux->rx_fcs = crc_step(0xFF, b);
      cmux->rx_state = RX_CONTROL;
      break;
    case RX_CONTROL:
      cmux->rx_control = b;
      cmux->rx_fcs = crc_step(cmux->rx_fcs, b);
      cmux->rx_state = RX_LENGTH;
      break;
    case RX_LENGTH:
      cmux->rx_fcs = crc_step(cmux->rx_fcs, b);
      cmux->rx_length = static_cast<uint16_t>(b >> 1);
      if (b & kEa) {
        length_done(cmux);
      } else {
        cmux->rx_state = RX_LENGTH2;
      }
      break;
    case RX_LENGTH2:
      cmux->rx_fcs = crc_step(cmux->rx_fcs, b);
      cmux->rx_length = static_cast<uint16_t>(cmux->rx_length | (b << 7));
      length_done(cmux);
      break;
    case RX_DATA:
      cmux->receive_buf[cmux->rx_count] = b;
      if ((cmux->rx_control & ~kPf) != kUih) {
        cmux->rx_fcs = crc_step(cmux->rx_fcs, b);
      }
      if (++cmux->rx_count == cmux->rx_length) {
        cmux->rx_state = RX_FCS;
      }
      break;
    case RX_FCS:
      cmux->rx_fcs_ok = crc_step(cmux->rx_fcs, b) == kFcsGood;
      cmux->rx_state = RX_EOF;
      break;
    case RX_EOF:
      if (b != kFlag) {
        LOG_WRN("Frame without closing flag dropped");
        cmux->rx_state = RX_SOF;
        break;
      }
      cmux->rx_state = RX_ADDRESS;
      if (!cmux->rx_fcs_ok) {
        LOG_WRN("Frame with bad FCS dropped (DLCI %u)", cmux->rx_address >> 2);
      } else {
        on_frame(cmux);
      }
      break;
  }
}

/* Feeds received bytes through the parser; an information field is copied
 * in runs. Returns how many it took: all, or those before plain bytes that
 * follow the host's close of the multiplexer (its "AT" on the UART). */
size_t rx_bytes(modem_cmux *cmux, const uint8_t *buf, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (cmux->rx_state != RX_DATA) {
      if (cmux->rx_state == RX_SOF && buf[i] != kFlag && atomic_test_bit(&cmux->state, kClosed)) {
        atomic_set_bit(&cmux->state, kRxEnded);
        return i;
      }
      rx_byte(cmux, buf[i++]);
      continue;
    }
    const size_t run = std::min<size_t>(n - i, cmux->rx_length - cmux->rx_count);
    std::memcpy(cmux->receive_buf + cmux->rx_count, buf + i, run);
    if ((cmux->rx_control & ~kPf) != kUih) {
      for (size_t j = 0; j < run; j++) {
        cmux->rx_fcs = crc_step(cmux->rx_fcs, buf[i + j]);
      }
    }
    cmux->rx_count = static_cast<uint16_t>(cmux->rx_count + run);
    i += run;
    if (cmux->rx_count == cmux->rx_length) {
      cmux->rx_state = RX_FCS;
    }
  }
  return n;
}

/* On the system work queue: reads and parses what the pipe holds; plain
 * bytes after the host closed the multiplexer go back to the pipe, and
 * reading ends, for the AT host that takes the UART next (an "AT" right
 * behind the close). */
void receive_work_fn(k_work *work) {
  modem_cmux *cmux = CONTAINER_OF(work, modem_cmux, receive_work);
  uint8_t buf[128];
  while (atomic_test_bit(&cmux->state, kAttached) && !atomic_test_bit(&cmux->state, kRxEnded)) {
    int n = modem_pipe_receive(cmux->pipe, buf, sizeof(buf));
    if (n <= 0) {
      break;
    }
    const size_t taken = rx_bytes(cmux, buf, static_cast<size_t>(n));
    if (taken < static_cast<size_t>(n) && modem_pipe_unread(cmux->pipe, buf + taken, n - taken) != 0) {
      LOG_WRN("Multiplexer closed, %zu bytes after it dropped", n - taken);
    }
  }
}

/* --------------------------------------------------------- transmission */

/* On the system work queue: moves queued frames to the pipe, then raises
 * TRANSMIT_IDLE on the channels that wait for room or for the drain. */
void transmit_work_fn(k_work *work) {
  modem_cmux *cmux = CONTAINER_OF(work, modem_cmux, transmit_work);
  {
    transmit_guard lock(cmux);
    while (atomic_test_bit(&cmux->state, kAttached)) {
      uint8_t *data;
      uint32_t n = ring_buf_get_claim(&cmux->transmit_rb, &data, ring_buf_size_get(&cmux->transmit_rb));
      if (n == 0) {
        break;
      }
      int sent = modem_pipe_transmit(cmux->pipe, data, n);
      if (sent < 0) {
        ring_buf_get_finish(&cmux->transmit_rb, 0);
        LOG_ERR("Pipe transmit failed: %d, dropped %u bytes", sent,
                static_cast<unsigned>(ring_buf_size_get(&cmux->transmit_rb)));
        ring_buf_reset(&cmux->transmit_rb);
        break;
      }
      ring_buf_get_finish(&cmux->transmit_rb, static_cast<uint32_t>(sent));
      if (static_cast<uint32_t>(sent) < n) {
        break; /* the pipe is full: its TRANSMIT_IDLE brings us back */
      }
    }
    const bool drained = ring_buf_is_empty(&cmux->transmit_rb);
    const bool room = ring_buf_space_get(&cmux->transmit_rb) > kControlReserve + MODEM_CMUX_FRAME_OVERHEAD;
    const bool flow_off = atomic_test_bit(&cmux->state, kFlowOff);
    SYS_SLIST_FOR_EACH_NODE(&cmux->dlcis, n) {
      modem_cmux_dlci *dlci = dlci_of(n);
      const bool stopped = flow_off || atomic_test_bit(&dlci->state, kPeerStopped);
      if (room && !stopped && atomic_test_and_clear_bit(&dlci->state, kTxWaiting)) {
        atomic_set_bit(&dlci->state, kNotifyIdle);
      }
      if (drained && atomic_test_and_clear_bit(&dlci->state, kTxPending)) {
        atomic_set_bit(&dlci->state, kNotifyIdle);
      }
    }
  }
  SYS_SLIST_FOR_EACH_NODE(&cmux->dlcis, n) {
    modem_cmux_dlci *dlci = dlci_of(n);
    if (atomic_test_and_clear_bit(&dlci->state, kNotifyIdle) && atomic_test_bit(&dlci->state, kOpen)) {
      modem_pipe_notify_transmit_idle(&dlci->pipe);
    }
  }
}

/* Events of the pipe the multiplexer runs on; callable from an interrupt. */
void pipe_event_handler(modem_pipe *, modem_pipe_event event, void *user_data) {
  auto *cmux = static_cast<modem_cmux *>(user_data);
  switch (event) {
    case MODEM_PIPE_EVENT_OPENED:
    case MODEM_PIPE_EVENT_RECEIVE_READY:
      k_work_submit(&cmux->receive_work);
      break;
    case MODEM_PIPE_EVENT_TRANSMIT_IDLE:
      k_work_submit(&cmux->transmit_work);
      break;
    case MODEM_PIPE_EVENT_CLOSED:
      LOG_WRN("Multiplexer pipe closed");
      break;
  }
}

/* ---------------------------------------------------------- channel pipe */

int dlci_pipe_open(void *data) {
  auto *dlci = static_cast<modem_cmux_dlci *>(data);
  /* The host opens the channel; the OPENED event follows then. */
  return atomic_test_bit(&dlci->state, kOpen) ? -EALREADY : 0;
}

int dlci_pipe_transmit(void *data, const uint8_t *buf, size_t size) {
  auto *dlci = static_cast<modem_cmux_dlci *>(data);
  modem_cmux *cmux = dlci->cmux;
  if (!atomic_test_bit(&dlci->state, kOpen)) {
    return -EPERM;
  }
  if (!buf || size == 0) {
    return -EINVAL;
  }
  size_t taken = 0;
  {
    transmit_guard lock(cmux);
    const bool stopped = atomic_test_bit(&cmux->state, kFlowOff) || atomic_test_bit(&dlci->state, kPeerStopped);
    const uint8_t address = frame_address(dlci->address, false);
    while (!stopped && taken < size) {
      const size_t space = ring_buf_space_get(&cmux->transmit_rb);
      const size_t overhead = MODEM_CMUX_FRAME_OVERHEAD + kControlReserve;
      if (space <= overhead) {
        break;
      }
      const size_t chunk = std::min({size - taken, static_cast<size_t>(dlci->frame_size), space - overhead});
      queue_frame_locked(cmux, address, kUih, buf + taken, chunk, nullptr, 0, true);
      taken += chunk;
    }
    if (taken > 0) {
      atomic_set_bit(&dlci->state, kTxPending);
    }
    if (taken < size) {
      atomic_set_bit(&dlci->state, kTxWaiting);
    }
  }
  if (taken > 0) {
    k_work_submit(&cmux->transmit_work);
  }
  return static_cast<int>(taken);
}

int dlci_pipe_receive(void *data, uint8_t *buf, size_t size) {
  auto *dlci = static_cast<modem_cmux_dlci *>(data);
  if (!buf || size == 0) {
    return 0;
  }
  bool resume = false;
  uint32_t n;
  {
    unsigned int key = irq_lock();
    n = ring_buf_get(&dlci->receive_rb, buf, static_cast<uint32_t>(size));
    if (ring_buf_space_get(&dlci->receive_rb) >= ring_buf_capacity_get(&dlci->receive_rb) / 2) {
      resume = atomic_test_and_clear_bit(&dlci->state, kRxStopped);
    }
    irq_unlock(key);
  }
  if (resume && atomic_test_bit(&dlci->state, kOpen)) {
    LOG_DBG("DLCI %u has room again, letting the host go on", dlci->address);
    send_msc(dlci->cmux, dlci->address, false);
  }
  return static_cast<int>(n);
}

int dlci_pipe_close(void *data) {
  auto *dlci = static_cast<modem_cmux_dlci *>(data);
  if (!atomic_test_bit(&dlci->state, kOpen)) {
    return -EALREADY;
  }
  send_control_frame(dlci->cmux, frame_address(dlci->address, false), kDisc | kPf);
  close_dlci(dlci);
  return 0;
}

constexpr modem_pipe_api kDlciPipeApi = {dlci_pipe_open, dlci_pipe_transmit, dlci_pipe_receive, dlci_pipe_close};

}  // namespace

uint8_t modem_cmux_fcs(const uint8_t *data, size_t len) {
  uint8_t fcs = 0xFF;
  for (size_t i = 0; i < len; i++) {
    fcs = crc_step(fcs, data[i]);
  }
  return static_cast<uint8_t>(0xFF - fcs);
}

int modem_cmux_init(modem_cmux *cmux, const modem_cmux_config *config) {
  if (!cmux || !config || !config->callback || !config->receive_buf || !config->transmit_buf) {
    return -EINVAL;
  }
  if (config->receive_buf_size < CONFIG_MODEM_CMUX_MTU ||
      config->transmit_buf_size < 2 * (CONFIG_MODEM_CMUX_MTU + MODEM_CMUX_FRAME_OVERHEAD) ||
      config->transmit_buf_size > RING_BUF_MAX_SIZE) {
    return -EINVAL;
  }
  if (config->enable_runtime_power_management) {
    return -ENOTSUP;
  }
  cmux->callback = config->callback;
  cmux->user_data = config->user_data;
  cmux->pipe = nullptr;
  sys_slist_init(&cmux->dlcis);
  atomic_set(&cmux->state, 0);
  cmux->receive_buf = config->receive_buf;
  cmux->receive_buf_size = config->receive_buf_size;
  cmux->rx_state = RX_SOF;
  ring_buf_init(&cmux->transmit_rb, static_cast<uint32_t>(config->transmit_buf_size), config->transmit_buf);
  k_mutex_init(&cmux->transmit_lock);
  k_work_init(&cmux->receive_work, receive_work_fn);
  k_work_init(&cmux->transmit_work, transmit_work_fn);
  return 0;
}

modem_pipe *modem_cmux_dlci_init(modem_cmux *cmux, modem_cmux_dlci *dlci, const modem_cmux_dlci_config *config) {
  if (!cmux || !dlci || !config || !config->receive_buf || config->dlci_address == 0 ||
      config->dlci_address > MODEM_CMUX_DLCI_ADDRESS_MAX || config->receive_buf_size < CONFIG_MODEM_CMUX_MTU ||
      config->receive_buf_size > RING_BUF_MAX_SIZE) {
    return nullptr;
  }
  modem_cmux_dlci *other = find_dlci(cmux, config->dlci_address);
  if (other && other != dlci) {
    LOG_ERR("DLCI %u set up twice", config->dlci_address);
    return nullptr;
  }
  sys_slist_find_and_remove(&cmux->dlcis, &dlci->node);
  dlci->cmux = cmux;
  dlci->address = config->dlci_address;
  dlci->frame_size = CONFIG_MODEM_CMUX_MTU;
  ring_buf_init(&dlci->receive_rb, static_cast<uint32_t>(config->receive_buf_size), config->receive_buf);
  atomic_set(&dlci->state, 0);
  modem_pipe_init(&dlci->pipe, dlci, &kDlciPipeApi);
  sys_slist_append(&cmux->dlcis, &dlci->node);
  return &dlci->pipe;
}

int modem_cmux_attach(modem_cmux *cmux, modem_pipe *pipe) {
  if (!cmux || !pipe) {
    return -EINVAL;
  }
  if (atomic_test_bit(&cmux->state, kAttached)) {
    return -EALREADY;
  }
  {
    transmit_guard lock(cmux);
    ring_buf_reset(&cmux->transmit_rb);
    cmux->pipe = pipe;
    cmux->rx_state = RX_SOF;
    atomic_set(&cmux->state, 0);
    atomic_set_bit(&cmux->state, kAttached);
  }
  modem_pipe_attach(pipe, pipe_event_handler, cmux);
  /* Bytes may already wait (they came right behind the command that
   * started the multiplexer). */
  k_work_submit(&cmux->receive_work);
  return 0;
}

void modem_cmux_release(modem_cmux *cmux) {
  if (!cmux || !atomic_test_bit(&cmux->state, kAttached)) {
    return;
  }
  for (int waited = 0; waited < kReleaseDrainMs; waited += kReleaseDrainStepMs) {
    {
      transmit_guard lock(cmux);
      if (ring_buf_is_empty(&cmux->transmit_rb)) {
        break;
      }
    }
    k_msleep(kReleaseDrainStepMs);
  }
  modem_pipe_release(cmux->pipe);
  atomic_clear_bit(&cmux->state, kAttached);
  k_work_sync sync;
  k_work_cancel_sync(&cmux->receive_work, &sync);
  k_work_cancel_sync(&cmux->transmit_work, &sync);
  close_all(cmux);
  {
    transmit_guard lock(cmux);
    const uint32_t left = ring_buf_size_get(&cmux->transmit_rb);
    if (left > 0) {
      LOG_WRN("Released with %u bytes unsent", static_cast<unsigned>(left));
    }
    ring_buf_reset(&cmux->transmit_rb);
    atomic_set(&cmux->state, 0);
    cmux->pipe = nullptr;
    cmux->rx_state = RX_SOF;
  }
}

bool modem_cmux_is_connected(modem_cmux *cmux) { return cmux && atomic_test_bit(&cmux->state, kConnected); }

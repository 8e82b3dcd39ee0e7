/*
 * Trace channel: the trace descriptor hand-shake with the modem and the
 * pieces of its three trace rings handed to the trace thread, each behind
 * a 5-byte header. Trace data is never copied: the reader gets pointers
 * into the shared trace region and acknowledges what it consumed, which
 * moves the ring's read position.
 */
#include "ipc_trace.h"

#include "rtos/errno.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"
#include "vlk_modem_shm.h"
#include "vlk_modem_trace.h"

namespace {

constexpr uint32_t kAck = 0xA0000000;
constexpr uint32_t kDescAck = 2;
constexpr uint32_t kDescCommand = 4;
constexpr uint32_t kDescArgument = 5;

constexpr uint32_t kCmdRingsReady = 1;
constexpr uint32_t kCmd3 = 3;
constexpr uint32_t kCmdCoredumpEnd = 4;

constexpr size_t kSlots = 3;
constexpr size_t kHeaderLen = 5;
constexpr int kRingsReadyWaitMs = 1000;

/* A ring descriptor in the modem's memory; positions are chip addresses. */
struct trace_ring {
  volatile uint8_t id;
  uint8_t pad[3];
  volatile uint32_t write_pos;
  volatile uint32_t read_pos;
  volatile uint32_t start;
  volatile uint32_t end;
};

/* The list command 1 points to. */
struct trace_ring_list {
  uint32_t reserved[2];
  uint32_t count;
  uint32_t rings[kSlots];
};

volatile uint32_t *trace_descr;
trace_ring *volatile fifos[kSlots];
void *trace_sem;
volatile bool initialized;
volatile bool fifo_initialized;
volatile bool coredump_complete;
size_t data_bytes_not_acked;
size_t header_bytes_not_acked;
size_t fifo_idx_current;

uint8_t header[kHeaderLen];
vlk_modem_trace_data frags[2];

/* Slot of a ring by its identifying byte. */
size_t slot_of(uint8_t id) {
  if (id == 'c') {
    return 0;
  }
  return id == 'b' ? 1 : 2;
}

/* Takes the ring list of command 1. Interrupt context. */
void rings_ready(uint32_t arg) {
  auto *lst = vlk_modem_shm_ptr_as<trace_ring_list>(arg);
  if (!lst) {
    return;
  }
  uint32_t count = lst->count < kSlots ? lst->count : kSlots;
  for (uint32_t i = 0; i < count; i++) {
    auto *ring = vlk_modem_shm_ptr_as<trace_ring>(lst->rings[i]);
    if (ring) {
      fifos[slot_of(ring->id)] = ring;
    }
  }
  fifo_initialized = true;
}

/* Length of the contiguous unread piece of a ring; 0 for an empty ring or
 * positions that do not lie inside it. */
size_t piece_len(const trace_ring *ring) {
  uint32_t rd = ring->read_pos;
  uint32_t wr = ring->write_pos;
  uint32_t start = ring->start;
  uint32_t end = ring->end;
  if (rd == 0 || start >= end || rd < start || rd >= end || wr < start || wr >= end) {
    return 0;
  }
  return wr >= rd ? wr - rd : end - rd;
}

/* Fills the fragments with the first non-empty ring's piece; false when
 * every ring is empty. Reader thread. */
bool next_piece(void) {
  for (size_t slot = 0; slot < kSlots; slot++) {
    trace_ring *ring = fifos[slot];
    if (!ring) {
      continue;
    }
    size_t len = piece_len(ring);
    if (len > 0xFFFF) {
      len = 0xFFFF;
    }
    void *data = vlk_modem_shm_ptr(ring->read_pos);
    if (len == 0 || data == nullptr) {
      continue;
    }
    header[0] = 0xEF;
    header[1] = 0xBE;
    header[2] = static_cast<uint8_t>(len & 0xFF);
    header[3] = static_cast<uint8_t>(len >> 8);
    header[4] = ring->id;
    frags[0] = {header, kHeaderLen};
    frags[1] = {data, len};
    data_bytes_not_acked += len;
    header_bytes_not_acked = kHeaderLen;
    fifo_idx_current = slot;
    return true;
  }
  return false;
}

}  // namespace

int ipc_trace_init(uint32_t *descriptor) {
  trace_descr = descriptor;
  for (auto &f : fifos) {
    f = nullptr;
  }
  fifo_initialized = false;
  coredump_complete = false;
  data_bytes_not_acked = 0;
  header_bytes_not_acked = 0;
  fifo_idx_current = 0;
  initialized = true;
  return vlk_modem_os_sem_init(&trace_sem, 0, 1);
}

void ipc_trace_uninit(void) {
  initialized = false;
  if (trace_sem) {
    vlk_modem_os_sem_give(trace_sem);
  }
}

void ipc_trace_handler(void) {
  if (!trace_descr) {
    return;
  }
  uint32_t cmd = trace_descr[kDescCommand];
  uint32_t arg = trace_descr[kDescArgument];
  trace_descr[kDescCommand] = 0;
  trace_descr[kDescArgument] = 0;
  switch (cmd) {
    case kCmdRingsReady:
      rings_ready(arg);
      trace_descr[kDescAck] = kAck | cmd;
      break;
    case kCmd3:
      trace_descr[kDescAck] = kAck | cmd;
      break;
    case kCmdCoredumpEnd:
      trace_descr[kDescAck] = kAck | cmd;
      coredump_complete = true;
      break;
    default:
      break;
  }
  if (trace_sem) {
    vlk_modem_os_sem_give(trace_sem);
  }
}

int vlk_modem_trace_get(vlk_modem_trace_data **out, size_t *n_frags, int timeout) {
  if (!out || !n_frags) {
    return -EFAULT;
  }
  if (!initialized) {
    return -EPERM;
  }
  if (!trace_sem) {
    return -ENOTSUP;
  }
  if (header_bytes_not_acked || data_bytes_not_acked) {
    return -EINPROGRESS;
  }
  frags[0] = {};
  frags[1] = {};
  *out = frags;
  *n_frags = 2;

  if (!fifo_initialized) {
    if (vlk_modem_os_sem_take(trace_sem, kRingsReadyWaitMs) != 0 || !fifo_initialized) {
      return -ENOTSUP;
    }
  }
  for (;;) {
    if (next_piece()) {
      return 0;
    }
    if (coredump_complete) {
      initialized = false;
      return -ENODATA;
    }
    if (!initialized || vlk_modem_state_is_uninitialized()) {
      initialized = false;
      return -ESHUTDOWN;
    }
    int err = vlk_modem_os_sem_take(trace_sem, timeout);
    if (err) {
      return err;
    }
  }
}

int vlk_modem_trace_processed(size_t len) {
  size_t pending = header_bytes_not_acked + data_bytes_not_acked;
  if (len == 0 || len > pending) {
    return -EINVAL;
  }
  size_t hdr = len < header_bytes_not_acked ? len : header_bytes_not_acked;
  header_bytes_not_acked -= hdr;
  len -= hdr;
  if (len == 0) {
    return 0;
  }
  trace_ring *ring = fifos[fifo_idx_current];
  if (ring) {
    uint32_t rd = ring->read_pos + static_cast<uint32_t>(len);
    if (rd >= ring->end) {
      rd = ring->start + (rd - ring->end);
    }
    ring->read_pos = rd;
  }
  data_bytes_not_acked -= len;
  return 0;
}

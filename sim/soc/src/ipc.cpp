/*
 * The IPC model: send tasks reported to the modem core's observer through
 * SEND_CNF, channels the modem core signals turned into receive events
 * through RECEIVE_CNF, the pending word and the GPMEM words.
 */
#include "chip_internal.h"
#include "soc/regs/ipc.h"

namespace soc {
namespace {

constexpr uint32_t kIntPend = 0x30C;
constexpr uint32_t kSendCnf = 0x510;
constexpr uint32_t kReceiveCnf = 0x590;
constexpr uint32_t kGpmem = 0x610;

// Traffic runs two ways: a send task goes through SEND_CNF to the observer, and signal() goes
// through RECEIVE_CNF to event registers. INTPEND is computed from those events and the enabled
// interrupts, never stored.
class ipc_block : public block {
 public:
  ipc_block() : block("IPC", 0x1000, static_cast<int>(SOC_IRQ_IPC)) {}

  uint32_t read(uint32_t off, const bus_access &a) override {
    if (off == kIntPend) {
      return pending() & inten();
    }
    return block::read(off, a);
  }

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    if (off == kIntPend) {
      return;
    }
    block::write(off, value, a);
  }

  // Offset 0x008 is send task 2, which uses SEND_CNF[2] as the mask of channels to report. An
  // empty mask reports nothing.
  void task(uint32_t off) override {
    uint32_t n = off / 4;
    if (n >= SOC_IPC_CH_NUM) {
      return;
    }
    uint32_t channels = r(kSendCnf + 4 * n);
    if (channels != 0 && observer_ != nullptr && observer_->send != nullptr) {
      chip_defer([fn = observer_->send, ctx = observer_->ctx, channels] { fn(ctx, channels); });
    }
  }

  // One call can raise several events: with channels 0x5, each n whose RECEIVE_CNF shares bit 0 or
  // bit 2 fires once.
  void signal(uint32_t channels) {
    for (uint32_t n = 0; n < SOC_IPC_CH_NUM; n++) {
      if (r(kReceiveCnf + 4 * n) & channels) {
        set_event(SOC_EVENTS_BASE + 4 * n);
      }
    }
  }

  // Events 0 and 3 set give 0x9, whether or not their interrupts are enabled.
  uint32_t pending() const {
    uint32_t p = 0;
    for (uint32_t n = 0; n < SOC_IPC_CH_NUM; n++) {
      p |= r(SOC_EVENTS_BASE + 4 * n) ? (1u << n) : 0;
    }
    return p;
  }

  // Neither accessor checks n; the public functions below do so before calling them.
  uint32_t gpmem(uint32_t n) const { return r(kGpmem + 4 * n); }
  void gpmem_set(uint32_t n, uint32_t v) { r(kGpmem + 4 * n) = v; }

  // Only the pointer is kept and it is read again at each send task, so the structure must stay
  // valid until it is replaced.
  const soc_ipc_observer *observer_ = nullptr;
};

ipc_block *g_ipc;

}  // namespace

void create_ipc(void) {
  g_ipc = new ipc_block();
  bus_attach_periph(g_ipc, SOC_ID_IPC, kBusNs | kBusS);
}

}  // namespace soc

using namespace soc;

void soc_ipc_set_observer(const soc_ipc_observer *observer) {
  chip_ensure();
  chip_lock lock;
  g_ipc->observer_ = observer;
}

void soc_ipc_signal(uint32_t channels) {
  chip_ensure();
  chip_lock lock;
  g_ipc->signal(channels);
}

uint32_t soc_ipc_gpmem_read(uint32_t n) {
  chip_ensure();
  // An index out of range reads as 0, which a caller cannot tell from a stored 0.
  if (n >= SOC_IPC_GPMEM_NUM) {
    return 0;
  }
  chip_lock lock;
  return g_ipc->gpmem(n);
}

void soc_ipc_gpmem_write(uint32_t n, uint32_t value) {
  chip_ensure();
  if (n >= SOC_IPC_GPMEM_NUM) {
    return;
  }
  chip_lock lock;
  g_ipc->gpmem_set(n, value);
}

// Unlike a read of INTPEND, the result is not masked by the interrupt enables.
uint32_t soc_ipc_events_pending(void) {
  chip_ensure();
  chip_lock lock;
  return g_ipc->pending();
}

/*
 * The UARTE model: configuration registers kept as written, pin selections
 * reset to disconnected, firmware writes reported to an observer, and
 * events raised on behalf of the UART driver's model.
 */
#include "chip_internal.h"
#include "soc/regs/uarte.h"

namespace soc {
namespace {

constexpr uint32_t kEnable = 0x500, kPselRts = 0x508, kPselTxd = 0x50C, kPselCts = 0x510, kPselRxd = 0x514;
constexpr uint32_t kBaudrate = 0x524, kConfig = 0x56C;

// One observer serves both instances and tells them apart by the index it is passed.
soc_uarte_observer_t g_observer;
void *g_observer_ctx;

// Moves no data itself: it stores registers and forwards writes, and the driver's model answers
// through soc_uarte_event_set().
class uarte_block : public block {
 public:
  uarte_block(const char *name, uint32_t instance, int irq) : block(name, 0x1000, irq), instance_(instance) {}

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    // The register is stored before the report is queued, which carries the offset and the value
    // as firmware wrote it.
    block::write(off, value, a);
    if (g_observer != nullptr) {
      chip_defer([o = g_observer, ctx = g_observer_ctx, i = instance_, off, value] { o(ctx, i, off, value); });
    }
  }

  void reset() override {
    block::reset();
    // Pins go back to the disconnected value explicitly, after the base reset has run.
    for (uint32_t off : {kPselRts, kPselTxd, kPselCts, kPselRxd}) {
      r(off) = SOC_UARTE_PSEL_RESET;
    }
    r(kBaudrate) = 0x01D60000; /* 115200 baud */
  }

  soc_uarte_state state() const {
    // The values fill the structure by position, so their order must match its fields; it differs
    // from the register order, with TXD and RXD ahead of RTS and CTS.
    return {r(kEnable), r(kPselTxd), r(kPselRxd), r(kPselRts), r(kPselCts), r(kBaudrate), r(kConfig)};
  }

 private:
  uint32_t instance_;
};

uarte_block *g_uarte[2];

}  // namespace

void create_uarte(void) {
  g_uarte[0] = new uarte_block("UARTE0", 0, static_cast<int>(SOC_IRQ_UARTE0));
  g_uarte[1] = new uarte_block("UARTE1", 1, static_cast<int>(SOC_IRQ_UARTE1));
  bus_attach_periph(g_uarte[0], SOC_ID_UARTE0, kBusNs | kBusS);
  bus_attach_periph(g_uarte[1], SOC_ID_UARTE1, kBusNs | kBusS);
}

}  // namespace soc

using namespace soc;

bool soc_uarte_state_get(uint32_t instance, soc_uarte_state *state) {
  chip_ensure();
  // On failure the caller's structure is left untouched.
  if (instance > 1) {
    return false;
  }
  chip_lock lock;
  *state = g_uarte[instance]->state();
  return true;
}

void soc_uarte_set_observer(soc_uarte_observer_t observer, void *ctx) {
  chip_ensure();
  chip_lock lock;
  // Pointer and context change under the same lock, so a write cannot report with a mismatched
  // pair. Reports already queued keep the old pair.
  g_observer = observer;
  g_observer_ctx = ctx;
}

bool soc_uarte_event_set(uint32_t instance, uint32_t event_offset) {
  chip_ensure();
  // Accepts only word-aligned offsets in the 0x80 bytes of event registers, 32 slots, so a caller
  // cannot reach configuration registers this way.
  if (instance > 1 || event_offset < SOC_EVENTS_BASE || event_offset >= SOC_EVENTS_BASE + 0x80 ||
      (event_offset & 3) != 0) {
    return false;
  }
  chip_lock lock;
  // Goes through set_event() rather than write(), so the observer is not told of events raised on
  // its behalf.
  g_uarte[instance]->set_event(event_offset);
  return true;
}

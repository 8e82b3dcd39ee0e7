/*
 * The DPPI controller model: channel enables and groups, and the delivery
 * of a published event to every subscribed task on the channel.
 */
#include "chip_internal.h"
#include "soc/regs/dppi.h"

namespace soc {
namespace {

constexpr uint32_t kChen = 0x500, kChenSet = 0x504, kChenClr = 0x508, kChg = 0x800;
constexpr uint32_t kChMask = (1u << SOC_DPPI_CH_NUM) - 1;
/* A task that publishes on its own channel would loop; deliveries nest at
 * most this deep. */
constexpr int kMaxDepth = 8;

class dppic_block : public block {
 public:
  dppic_block() : block("DPPIC", 0x1000, -1) {}

  uint32_t read(uint32_t off, const bus_access &a) override {
    if (off == kChenSet || off == kChenClr) {
      return r(kChen);
    }
    return block::read(off, a);
  }

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    switch (off) {
      case kChen: r(kChen) = value & kChMask; return;
      case kChenSet: r(kChen) |= value & kChMask; return;
      case kChenClr: r(kChen) &= ~value; return;
      default:
        if (off >= kChg && off < kChg + 4 * SOC_DPPI_GROUP_NUM) {
          r(off) = value & kChMask;
          return;
        }
        block::write(off, value, a);
    }
  }

  void task(uint32_t off) override {
    uint32_t g = off / 8;
    if (g >= SOC_DPPI_GROUP_NUM) {
      return;
    }
    if (off % 8 == 0) {
      r(kChen) |= r(kChg + 4 * g);
    } else {
      r(kChen) &= ~r(kChg + 4 * g);
    }
  }

  void publish(uint32_t ch) {
    if (ch >= SOC_DPPI_CH_NUM || !(r(kChen) & (1u << ch)) || depth_ >= kMaxDepth) {
      return;
    }
    depth_++;
    for (block *b : bus_blocks()) {
      b->deliver_channel(ch);
    }
    depth_--;
  }

 private:
  int depth_ = 0;
};

dppic_block *g_dppic;

}  // namespace

void create_dppi(void) {
  g_dppic = new dppic_block();
  bus_attach_periph(g_dppic, SOC_ID_DPPIC, kBusNs | kBusS);
}

void dppi_publish_locked(uint32_t ch) { g_dppic->publish(ch); }

}  // namespace soc

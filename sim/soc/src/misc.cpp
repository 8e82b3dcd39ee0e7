/*
 * The smaller blocks: watchdog (reload requests, forced time-out), RTC0
 * and RTC1 (registers only), the CryptoCell-310 engine's enable and
 * random-number generator, and the analog block's errata word.
 */
#include <random>

#include "chip_internal.h"
#include "soc/regs/clock_power.h"
#include "soc/regs/misc.h"

namespace soc {
namespace {

constexpr uint32_t kWdtStart = 0x000, kWdtTimeout = 0x100, kRunStatus = 0x400, kReqStatus = 0x404;
constexpr uint32_t kCrv = 0x504, kRren = 0x508, kWdtConfig = 0x50C, kRr = 0x600;

// There is no running counter: reload requests are tracked and counted, and a time-out happens
// only through expire().
class wdt_block : public block {
 public:
  wdt_block() : block("WDT", 0x1000, static_cast<int>(SOC_IRQ_WDT)) {}

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    if (off >= kRr && off < kRr + 4 * SOC_WDT_RR_NUM) {
      uint32_t n = (off - kRr) / 4;
      // A reload needs the key on every enabled request. With RREN 0x3, the key in RR[0] leaves
      // REQSTATUS 0x2; the key in RR[1] brings it to 0, counts one reload and restores 0x3. A
      // wrong key or a disabled request has no effect.
      if (value == SOC_WDT_RR_KEY && (r(kRren) & (1u << n))) {
        r(kReqStatus) &= ~(1u << n);
        if (r(kReqStatus) == 0) {
          reloads_++;
          r(kReqStatus) = r(kRren);
        }
      }
      return;
    }
    if (off == kRunStatus || off == kReqStatus) {
      return;
    }
    if ((off == kCrv || off == kRren || off == kWdtConfig) && r(kRunStatus)) {
      return; /* fixed while running */
    }
    block::write(off, value, a);
    // Pending requests follow the new enable mask at once; otherwise a request just disabled could
    // never be served and would block the reload.
    if (off == kRren) {
      r(kReqStatus) = value & 0xFF;
    }
  }

  // Starting again while running also makes all enabled requests pending anew.
  void task(uint32_t off) override {
    if (off == kWdtStart) {
      r(kRunStatus) = 1;
      r(kReqStatus) = r(kRren);
    }
  }

  void reset() override {
    block::reset();
    r(kCrv) = 0xFFFFFFFF;
    // Request 0 is enabled from reset, so one keyed write to RR[0] is enough for a reload.
    r(kRren) = 1;
    r(kReqStatus) = 1;
    reloads_ = 0;
  }

  // Does nothing on a stopped watchdog. Otherwise the time-out event is set before the reset is
  // requested with the watchdog as its cause.
  void expire() {
    if (!r(kRunStatus)) {
      return;
    }
    set_event(kWdtTimeout);
    core_request_reset_locked(SOC_POWER_RESETREAS_DOG);
  }

  bool running() const { return r(kRunStatus) != 0; }
  uint32_t reloads_ = 0;
};

constexpr uint32_t kCcEnable = 0x500, kCcSignature = 0x1000, kRngCtrl = 0x1100, kRngStatus = 0x1104, kRngData = 0x1110;

// ENABLE gates the whole block: until it is set, other registers read 0 and writes to them are
// dropped.
class cryptocell_block : public block {
 public:
  cryptocell_block() : block("CRYPTOCELL", SOC_CRYPTOCELL_SIZE, -1) {}

  uint32_t read(uint32_t off, const bus_access &a) override {
    if (off == kCcEnable) {
      return r(off);
    }
    if (!r(kCcEnable)) {
      return 0; /* engine off */
    }
    if (off == kCcSignature) {
      return SOC_CC_SIGNATURE_VALUE;
    }
    uint32_t v = block::read(off, a);
    // Reading the last data word uses up the sample and clears VALID; the earlier words do not, so
    // a reader should take the last word last.
    if (off == kRngData + 4 * (SOC_CC_RNG_DATA_WORDS - 1)) {
      r(kRngStatus) &= ~SOC_CC_RNG_STATUS_VALID;
    }
    return v;
  }

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    if (off == kCcEnable) {
      // Counts only changes from off to on; writing 1 to an enabled engine adds nothing.
      if ((value & 1) && !r(off)) {
        enables_++;
      }
      r(off) = value & 1;
      return;
    }
    if (!r(kCcEnable) || off == kCcSignature || off == kRngStatus) {
      return;
    }
    // The control value is not stored. Generation completes within the write, so the status is
    // already set when it returns.
    if (off == kRngCtrl) {
      if (value & 1) {
        generate();
      }
      return;
    }
    block::write(off, value, a);
  }

  void reset() override {
    block::reset();
    enables_ = 0;
    // A reset also cancels a failure requested by soc_cryptocell_trng_fail().
    fail_ = false;
  }

  uint32_t enables_ = 0;
  bool fail_ = false;

 private:
  void generate() {
    // A failure replaces the whole status, dropping VALID, and leaves the old data words in place.
    if (fail_) {
      r(kRngStatus) = SOC_CC_RNG_STATUS_ERROR;
      return;
    }
    // One host entropy source, opened at the first generation and kept afterwards.
    static std::random_device rd;
    for (uint32_t n = 0; n < SOC_CC_RNG_DATA_WORDS; n++) {
      r(kRngData + 4 * n) = rd();
    }
    r(kRngStatus) = SOC_CC_RNG_STATUS_VALID;
  }
};

wdt_block *g_wdt;
cryptocell_block *g_cc;

}  // namespace

void create_misc(void) {
  g_wdt = new wdt_block();
  bus_attach_periph(g_wdt, SOC_ID_WDT, kBusNs | kBusS);
  bus_attach_periph(new block("RTC0", 0x1000, static_cast<int>(SOC_IRQ_RTC0)), SOC_ID_RTC0, kBusNs | kBusS);
  bus_attach_periph(new block("RTC1", 0x1000, static_cast<int>(SOC_IRQ_RTC1)), SOC_ID_RTC1, kBusNs | kBusS);
  bus_attach_periph(new block("ANALOG", 0x1000, -1), SOC_ID_ANALOG, kBusS);
  // Its register offsets go beyond 0x1000, the size given to the other blocks here, and it is
  // attached by base address instead of by peripheral ID.
  g_cc = new cryptocell_block();
  bus_attach_at(g_cc, SOC_CRYPTOCELL_BASE);
}

}  // namespace soc

using namespace soc;

uint32_t soc_wdt_reload_count(void) {
  chip_ensure();
  chip_lock lock;
  return g_wdt->reloads_;
}

bool soc_wdt_running(void) {
  chip_ensure();
  chip_lock lock;
  return g_wdt->running();
}

void soc_wdt_expire(void) {
  chip_ensure();
  chip_lock lock;
  g_wdt->expire();
}

// Affects generations started later; a sample already marked valid stays readable.
void soc_cryptocell_trng_fail(bool fail) {
  chip_ensure();
  chip_lock lock;
  g_cc->fail_ = fail;
}

uint32_t soc_cryptocell_enable_count(void) {
  chip_ensure();
  chip_lock lock;
  return g_cc->enables_;
}

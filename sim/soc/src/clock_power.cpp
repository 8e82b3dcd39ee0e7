/*
 * The CLOCK / POWER / LTEMODEM block and the REGULATORS block: clock start
 * and stop with their status, the reset-reason register, the modem core's
 * power control (reported to its observer), and System OFF.
 */
#include <cstring>

#include "chip_internal.h"
#include "soc/regs/clock_power.h"
#include "soc/regs/gpio.h"

namespace soc {
namespace {

// Offsets into the register block. Tasks sit below 0x100 and reach task(), events start at 0x100,
// and the rest is status and configuration handled in read() and write().
constexpr uint32_t kHfStart = 0x000, kHfStop = 0x004, kLfStart = 0x008, kLfStop = 0x00C;
constexpr uint32_t kModemPrestart = 0x068, kModemStarted = 0x06C;
constexpr uint32_t kHfStarted = 0x100, kLfStarted = 0x104;
constexpr uint32_t kResetReas = 0x400, kHfStat = 0x40C, kLfRun = 0x414, kLfStat = 0x418, kLfSrcCopy = 0x41C;
constexpr uint32_t kPowerStatus = 0x440, kLfSrc = 0x518, kStartN = 0x610, kForceOff = 0x614;

uint32_t g_resetreas; /* outlives chip resets: the module program owns it */

class clock_power_block : public block {
 public:
  clock_power_block() : block("CLOCK_POWER", 0x1000, static_cast<int>(SOC_IRQ_CLOCK_POWER)) {}

  // The reset reason comes from g_resetreas instead of the block's own registers, so reset() below
  // leaves it alone.
  uint32_t read(uint32_t off, const bus_access &a) override {
    if (off == kResetReas) {
      return g_resetreas;
    }
    return block::read(off, a);
  }

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    switch (off) {
      case kResetReas:
        // Writing 1 clears a bit: with 0x5 stored, a write of 0x1 leaves 0x4.
        g_resetreas &= ~value;
        return;
      case kHfStat:
      case kLfRun:
      case kLfStat:
      case kLfSrcCopy:
      case kPowerStatus:
        return; /* read-only */
      case kLfSrc:
        r(off) = value & SOC_CLOCK_LFCLK_SRC_Msk;
        return;
      case kStartN:
      case kForceOff:
        r(off) = value;
        // The register is stored before the observer is told, so an observer that asks for STARTN
        // or FORCEOFF gets the new value. Nothing compares it with the old one, so writing the
        // same value twice reports twice.
        if (observer_ != nullptr) {
          auto fn = off == kStartN ? observer_->startn : observer_->forceoff;
          if (fn != nullptr) {
            // Function, context and value are copied now, so the call stays matched to this write
            // even if another observer is set before the lock is released.
            chip_defer([fn, ctx = observer_->ctx, value] { fn(ctx, value); });
          }
        }
        return;
      default:
        block::write(off, value, a);
    }
  }

  void task(uint32_t off) override {
    switch (off) {
      case kHfStart:
        hf_starts_++;
        hf_pending_ = true;
        // In manual mode the start stays pending until soc_clock_complete_starts(). Otherwise
        // complete() runs at once, and it also finishes a low-frequency start left pending from
        // manual mode.
        if (!manual_) {
          complete();
        }
        break;
      case kHfStop:
        // Dropping the pending flag cancels a start that has not completed, so its started event
        // does not fire later. A stuck clock ignores only the status change.
        hf_pending_ = false;
        if (!stuck_hf_) {
          r(kHfStat) = 0;
        }
        break;
      case kLfStart:
        lf_starts_++;
        r(kLfRun) = SOC_CLOCK_LFCLKRUN_STATUS;
        // The source is latched at the start: a later LFSRC write changes neither this copy nor
        // the status built from it until the next start task.
        r(kLfSrcCopy) = r(kLfSrc);
        lf_pending_ = true;
        if (!manual_) {
          complete();
        }
        break;
      case kLfStop:
        lf_pending_ = false;
        r(kLfRun) = 0;
        if (!stuck_lf_) {
          r(kLfStat) = 0;
        }
        break;
      case kModemPrestart:
      case kModemStarted:
        if (observer_ != nullptr && observer_->task != nullptr) {
          chip_defer([fn = observer_->task, ctx = observer_->ctx, off] { fn(ctx, off); });
        }
        break;
      default:
        break;
    }
  }

  // STARTN is set after the base reset so that the held state is what remains. Manual mode, stuck
  // clocks and start counts are dropped and must be set up again after a reset, while observer_
  // stays registered.
  void reset() override {
    block::reset();
    r(kStartN) = 1; /* the modem core is held */
    hf_pending_ = lf_pending_ = false;
    manual_ = stuck_hf_ = stuck_lf_ = false;
    hf_starts_ = lf_starts_ = 0;
  }

  /* Pending starts complete: clocks run, started events fire. */
  void complete() {
    // The flag is cleared and the status set before the event goes out, because the event can
    // travel through DPPI to a task of this same block and re-enter complete(). The nested call
    // then finds no pending start and cannot fire the event twice.
    if (hf_pending_) {
      hf_pending_ = false;
      r(kHfStat) = SOC_CLOCK_STAT_RUNNING | SOC_CLOCK_HFCLKSTAT_SRC_XTAL;
      set_event(kHfStarted);
    }
    if (lf_pending_) {
      lf_pending_ = false;
      r(kLfStat) = SOC_CLOCK_STAT_RUNNING | r(kLfSrcCopy);
      set_event(kLfStarted);
    }
  }

  void set_powerstatus(bool on) { r(kPowerStatus) = on ? 1 : 0; }
  uint32_t startn() const { return r(kStartN); }
  uint32_t forceoff() const { return r(kForceOff); }

  const soc_power_modem_observer *observer_ = nullptr;
  bool manual_ = false, stuck_hf_ = false, stuck_lf_ = false;
  uint32_t hf_starts_ = 0, lf_starts_ = 0;

 private:
  bool hf_pending_ = false, lf_pending_ = false;
};

constexpr uint32_t kSystemOff = 0x500;

soc_systemoff_handler_t g_off_handler;
void *g_off_ctx;

class regulators_block : public block {
 public:
  regulators_block() : block("REGULATORS", 0x1000, -1) {}

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    // The write only triggers and is not stored. Bit 0 alone counts, so 0x2 does nothing.
    if (off == kSystemOff) {
      if (value & 1) {
        enter_off();
      }
      return;
    }
    block::write(off, value, a);
  }

  void reset() override {
    block::reset();
    entered_ = false;
  }

  bool entered_ = false;

 private:
  // Pins are captured under the lock at the moment of the write, so later pin changes do not reach
  // the handler. The snapshot it receives lives inside the deferred action and is valid only
  // during the call. Without a handler, only entered_ records the request.
  void enter_off() {
    entered_ = true;
    soc_systemoff_snapshot snap;
    std::memcpy(snap.pin_cnf, gpio_pin_cnf_locked(), sizeof(snap.pin_cnf));
    snap.levels = gpio_levels_locked();
    if (g_off_handler != nullptr) {
      chip_defer([snap, h = g_off_handler, ctx = g_off_ctx] { h(ctx, &snap); });
    }
  }
};

clock_power_block *g_cp;
regulators_block *g_reg;

}  // namespace

// g_cp and g_reg are null until this runs, which is why the entry points below call chip_ensure()
// before touching them.
void create_clock_power(void) {
  g_cp = new clock_power_block();
  bus_attach_periph(g_cp, SOC_ID_CLOCK_POWER, kBusNs | kBusS);
  g_reg = new regulators_block();
  bus_attach_periph(g_reg, SOC_ID_REGULATORS, kBusNs | kBusS);
}

}  // namespace soc

using namespace soc;

// Leaving manual mode does not complete a start that is already pending; that takes
// soc_clock_complete_starts() or the next start task.
void soc_clock_set_manual_start(bool manual) {
  chip_ensure();
  chip_lock lock;
  g_cp->manual_ = manual;
}

void soc_clock_complete_starts(void) {
  chip_ensure();
  chip_lock lock;
  g_cp->complete();
}

// Clearing a stuck flag does not stop the clock: the status keeps reading as running until another
// stop task arrives.
void soc_clock_set_stuck_running(bool hf, bool lf) {
  chip_ensure();
  chip_lock lock;
  g_cp->stuck_hf_ = hf;
  g_cp->stuck_lf_ = lf;
}

uint32_t soc_clock_hf_starts(void) {
  chip_ensure();
  chip_lock lock;
  return g_cp->hf_starts_;
}

uint32_t soc_clock_lf_starts(void) {
  chip_ensure();
  chip_lock lock;
  return g_cp->lf_starts_;
}

// Only the pointer is kept, so the observer must stay valid until it is replaced or set to null.
void soc_power_set_modem_observer(const soc_power_modem_observer *observer) {
  chip_ensure();
  chip_lock lock;
  g_cp->observer_ = observer;
}

void soc_power_modem_powerstatus_set(bool powered) {
  chip_ensure();
  chip_lock lock;
  g_cp->set_powerstatus(powered);
}

uint32_t soc_power_modem_startn_get(void) {
  chip_ensure();
  chip_lock lock;
  return g_cp->startn();
}

uint32_t soc_power_modem_forceoff_get(void) {
  chip_ensure();
  chip_lock lock;
  return g_cp->forceoff();
}

// Replaces the whole value, unlike a register write, which can only clear bits.
void soc_power_resetreas_set(uint32_t value) {
  chip_ensure();
  chip_lock lock;
  g_resetreas = value;
}

uint32_t soc_power_resetreas_get(void) {
  chip_ensure();
  chip_lock lock;
  return g_resetreas;
}

void soc_power_set_systemoff_handler(soc_systemoff_handler_t handler, void *ctx) {
  chip_ensure();
  chip_lock lock;
  g_off_handler = handler;
  g_off_ctx = ctx;
}

bool soc_power_systemoff_entered(void) {
  chip_ensure();
  chip_lock lock;
  return g_reg->entered_;
}

// Works on its arguments alone and needs no lock. With pin 3 set to sense low, levels of 0x8 do
// not wake the chip but 0x0 does; a pin with neither sense setting is skipped.
bool soc_power_sense_wakes(const soc_systemoff_snapshot *snap, uint32_t levels) {
  for (uint32_t pin = 0; pin < SOC_GPIO_PINS; pin++) {
    uint32_t sense = (snap->pin_cnf[pin] & SOC_GPIO_PIN_CNF_SENSE_Msk) >> SOC_GPIO_PIN_CNF_SENSE_Pos;
    bool high = (levels >> pin) & 1;
    if ((sense == SOC_GPIO_SENSE_HIGH && high) || (sense == SOC_GPIO_SENSE_LOW && !high)) {
      return true;
    }
  }
  return false;
}

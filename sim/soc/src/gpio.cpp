/*
 * GPIO port 0 and the two GPIOTE instances: pin levels from the chip's
 * outputs, GPIOTE task outputs, outside drivers and pulls; the sense and
 * latch logic; event channels on pin edges; the PORT event.
 */
#include "chip_internal.h"
#include "soc/regs/gpio.h"

namespace soc {
namespace {

// PIN_CNF is an array of one word per pin and its DIR bits are the only store of pin direction.
// DIR, DIRSET and DIRCLR are views computed from those bits, so the two cannot disagree.
constexpr uint32_t kOut = 0x004, kOutSet = 0x008, kOutClr = 0x00C, kIn = 0x010;
constexpr uint32_t kDir = 0x014, kDirSet = 0x018, kDirClr = 0x01C, kLatch = 0x020, kPinCnf = 0x200;

constexpr uint32_t bit(uint32_t pin) { return 1u << pin; }

// Each instance keeps its channel configuration and a task-mode output bit per channel.
// gpio_block::compute() pulls those bits through outputs(), and gpio_block::reevaluate() pushes
// edges back through levels_changed(). Pin levels are cached in gpio_block, so a change to a
// channel's configuration or output has to end in gpio_reevaluate_locked().
class gpiote_block : public block {
 public:
  gpiote_block(const char *name, int irq) : block(name, 0x1000, irq) {}

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    if (off >= kConfig && off < kConfig + 4 * SOC_GPIOTE_CH_NUM) {
      uint32_t ch = (off - kConfig) / 4;
      r(off) = value & (SOC_GPIOTE_CONFIG_MODE_Msk | SOC_GPIOTE_CONFIG_PSEL_Msk | SOC_GPIOTE_CONFIG_POLARITY_Msk |
                        SOC_GPIOTE_CONFIG_OUTINIT_Msk);
      // OUTINIT is applied on each write that leaves the channel in task mode, even if it was in
      // task mode before. For channel 2 a set OUTINIT gives out_ |= 0x4, a clear one gives out_ &=
      // ~0x4; the other channels keep their bits.
      if (mode(ch) == SOC_GPIOTE_MODE_TASK) {
        out_ |= (value & SOC_GPIOTE_CONFIG_OUTINIT_Msk) ? bit(ch) : 0;
        out_ &= (value & SOC_GPIOTE_CONFIG_OUTINIT_Msk) ? ~0u : ~bit(ch);
      }
      // Needed for all modes: a channel that leaves task mode gives its pin back to OUT, the
      // outside driver or the pull.
      gpio_reevaluate_locked();
      return;
    }
    block::write(off, value, a);
  }

  // Tasks come in three groups 0x30 bytes apart: act by polarity, set, clear. Offset 0x038 gives
  // channel (0x38 % 0x30) / 4 = 2 and kind 1, so it sets channel 2.
  void task(uint32_t off) override {
    // 0x090 is the end of the third group; a higher offset would otherwise fall into the final
    // else and clear a channel.
    if (off >= 0x090) {
      return;
    }
    uint32_t ch = (off % 0x30) / 4, kind = off / 0x30;
    // The arithmetic can yield channels up to 11, so the index is checked before it selects a
    // CONFIG register.
    if (ch >= SOC_GPIOTE_CH_NUM || mode(ch) != SOC_GPIOTE_MODE_TASK) {
      return;
    }
    if (kind == 0) {
      uint32_t pol = polarity(ch);
      if (pol == SOC_GPIOTE_POLARITY_TOGGLE) {
        out_ ^= bit(ch);
      } else if (pol == SOC_GPIOTE_POLARITY_LOTOHI) {
        out_ |= bit(ch);
      } else if (pol == SOC_GPIOTE_POLARITY_HITOLO) {
        out_ &= ~bit(ch);
      }
    } else if (kind == 1) {
      out_ |= bit(ch);
    } else {
      out_ &= ~bit(ch);
    }
    gpio_reevaluate_locked();
  }

  // Does not reevaluate: the cached pin levels catch up at the next reset() or reevaluate() of the
  // GPIO block.
  void reset() override {
    block::reset();
    out_ = 0;
  }

  // Adds to the caller's masks instead of overwriting them, so one pair of masks can collect both
  // instances. If two task channels select the same pin, the one visited last sets its level.
  void outputs(uint32_t *driven, uint32_t *levels) const {
    for (uint32_t ch = 0; ch < SOC_GPIOTE_CH_NUM; ch++) {
      if (mode(ch) == SOC_GPIOTE_MODE_TASK) {
        *driven |= bit(pin(ch));
        *levels = (out_ & bit(ch)) ? (*levels | bit(pin(ch))) : (*levels & ~bit(pin(ch)));
      }
    }
  }

  // Raises the event of each event-mode channel whose pin changed in the wanted direction. With
  // prev 0x0 and now 0x8, pin 3 rose: channels on pin 3 with LOTOHI or TOGGLE fire, HITOLO ones do
  // not.
  void levels_changed(uint32_t prev, uint32_t now) {
    for (uint32_t ch = 0; ch < SOC_GPIOTE_CH_NUM; ch++) {
      uint32_t p = pin(ch);
      if (mode(ch) != SOC_GPIOTE_MODE_EVENT || !((prev ^ now) & bit(p))) {
        continue;
      }
      bool rising = (now & bit(p)) != 0;
      uint32_t pol = polarity(ch);
      if (pol == SOC_GPIOTE_POLARITY_TOGGLE || (pol == SOC_GPIOTE_POLARITY_LOTOHI && rising) ||
          (pol == SOC_GPIOTE_POLARITY_HITOLO && !rising)) {
        set_event(SOC_EVENTS_BASE + 4 * ch);
      }
    }
  }

  void port_event() { set_event(kEventsPort); }

 private:
  static constexpr uint32_t kConfig = 0x510;
  static constexpr uint32_t kEventsPort = 0x17C;

  uint32_t mode(uint32_t ch) const { return r(kConfig + 4 * ch) & SOC_GPIOTE_CONFIG_MODE_Msk; }
  uint32_t pin(uint32_t ch) const {
    return (r(kConfig + 4 * ch) & SOC_GPIOTE_CONFIG_PSEL_Msk) >> SOC_GPIOTE_CONFIG_PSEL_Pos;
  }
  uint32_t polarity(uint32_t ch) const {
    return (r(kConfig + 4 * ch) & SOC_GPIOTE_CONFIG_POLARITY_Msk) >> SOC_GPIOTE_CONFIG_POLARITY_Pos;
  }

  uint32_t out_ = 0; /* task-mode output level per channel */
};

// Used without a null check by compute() and reevaluate(), so both entries must be filled before
// the GPIO block is reset or evaluated.
gpiote_block *g_gpiote[2];

// Owns the resolved level of each pin. Register writes, GPIOTE changes and outside drivers only
// alter inputs to that result; reevaluate() then derives the new levels and reacts to the
// difference.
class gpio_block : public block {
 public:
  gpio_block() : block("P0", 0x1000, -1) {}

  uint32_t read(uint32_t off, const bus_access &a) override {
    switch (off) {
      case kOutSet:
      case kOutClr:
        return r(kOut);
      // A pin whose input buffer is disconnected reads 0 here, although levels() still reports its
      // real level.
      case kIn:
        return levels_ & connected_mask();
      case kDir:
      case kDirSet:
      case kDirClr:
        return dir_mask();
      default:
        (void)a;
        return r(off); /* a plain register block: no tasks or events */
    }
  }

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    // Cases that break go on to reevaluate(); writes to IN and to plain registers return early
    // because they cannot alter a level or a sense result.
    switch (off) {
      case kOut: r(kOut) = value; break;
      case kOutSet: r(kOut) |= value; break;
      case kOutClr: r(kOut) &= ~value; break;
      case kIn: return;
      case kDir: set_dir(value, ~0u); break;
      case kDirSet: set_dir(~0u, value); break;
      case kDirClr: set_dir(0, value); break;
      // Writing ones clears latches, but the reevaluate() that follows latches again each pin
      // still at its sense level and raises PORT once more.
      case kLatch: r(kLatch) &= ~value; break;
      default:
        if (off >= kPinCnf && off < kPinCnf + 4 * SOC_GPIO_PINS) {
          r(off) = value & (SOC_GPIO_PIN_CNF_DIR_Msk | SOC_GPIO_PIN_CNF_INPUT_Msk | SOC_GPIO_PIN_CNF_PULL_Msk |
                            SOC_GPIO_PIN_CNF_DRIVE_Msk | SOC_GPIO_PIN_CNF_SENSE_Msk);
          break;
        }
        (void)a;
        r(off) = value;
        return;
    }
    reevaluate();
  }

  void reset() override {
    block::reset();
    for (uint32_t pin = 0; pin < SOC_GPIO_PINS; pin++) {
      r(kPinCnf + 4 * pin) = SOC_GPIO_PIN_CNF_RESET;
    }
    // Levels are set directly rather than through reevaluate(), so a reset produces no edge
    // events, observer calls or latches. Outside drivers and the observer survive it.
    levels_ = compute();
  }

  /* Recomputes levels and reacts: event channels, output observer, latches. */
  void reevaluate() {
    uint32_t now = compute();
    uint32_t changed = now ^ levels_;
    uint32_t prev = levels_;
    // Stored before any reaction, so a level query or another evaluation made from here on starts
    // from the new state.
    levels_ = now;
    if (changed != 0) {
      for (auto *g : g_gpiote) {
        g->levels_changed(prev, now);
      }
      // driven_ was refreshed by compute() above, so only pins the chip drives now are reported. A
      // pin that changes because the chip let go of it is not.
      uint32_t out_changed = changed & driven_;
      if (out_changed != 0 && observer_ != nullptr) {
        for (uint32_t pin = 0; pin < SOC_GPIO_PINS; pin++) {
          if (out_changed & bit(pin)) {
            // The observer, its context and the level are copied now, so later changes do not
            // alter a call already queued.
            chip_defer([o = observer_, ctx = observer_ctx_, pin, lvl = (now & bit(pin)) != 0] { o(ctx, pin, lvl); });
          }
        }
      }
    }
    // Runs even when no level changed, since a write to PIN_CNF or LATCH can change the outcome by
    // itself. Sensing uses the resolved levels, whether or not the input buffer is connected.
    uint32_t detect = 0;
    for (uint32_t pin = 0; pin < SOC_GPIO_PINS; pin++) {
      uint32_t sense = (cnf(pin) & SOC_GPIO_PIN_CNF_SENSE_Msk) >> SOC_GPIO_PIN_CNF_SENSE_Pos;
      bool high = (now & bit(pin)) != 0;
      if ((sense == SOC_GPIO_SENSE_HIGH && high) || (sense == SOC_GPIO_SENSE_LOW && !high)) {
        detect |= bit(pin);
      }
    }
    // Only newly latched pins raise PORT. With detect 0x5 and LATCH 0x1, rising is 0x4 and LATCH
    // becomes 0x5; the next pass raises nothing. A latch outlasts its condition, so the same pin
    // cannot raise PORT again until firmware clears it.
    uint32_t rising = detect & ~r(kLatch);
    r(kLatch) |= detect;
    if (rising != 0) {
      for (auto *g : g_gpiote) {
        g->port_event();
      }
    }
  }

  uint32_t levels() const { return levels_; }
  const uint32_t *pin_cnf() const { return regs_data(kPinCnf); }

  // ext_level_ counts only for pins whose bit is set in ext_driven_.
  uint32_t ext_driven_ = 0, ext_level_ = 0;
  soc_gpio_output_observer_t observer_ = nullptr;
  void *observer_ctx_ = nullptr;

 private:
  uint32_t cnf(uint32_t pin) const { return r(kPinCnf + 4 * pin); }

  uint32_t dir_mask() const {
    uint32_t m = 0;
    for (uint32_t pin = 0; pin < SOC_GPIO_PINS; pin++) {
      m |= (cnf(pin) & SOC_GPIO_PIN_CNF_DIR_Msk) ? bit(pin) : 0;
    }
    return m;
  }

  uint32_t connected_mask() const {
    uint32_t m = 0;
    for (uint32_t pin = 0; pin < SOC_GPIO_PINS; pin++) {
      m |= (cnf(pin) & SOC_GPIO_PIN_CNF_INPUT_Msk) ? 0 : bit(pin);
    }
    return m;
  }

  /* DIR bits: new = (dir & ~which) | (value & which) */
  void set_dir(uint32_t value, uint32_t which) {
    // With which 0x6 and value 0x2, pin 1 becomes an output, pin 2 an input, and the other pins
    // keep their direction.
    for (uint32_t pin = 0; pin < SOC_GPIO_PINS; pin++) {
      if (which & bit(pin)) {
        uint32_t &c = r(kPinCnf + 4 * pin);
        c = (value & bit(pin)) ? (c | SOC_GPIO_PIN_CNF_DIR_Msk) : (c & ~SOC_GPIO_PIN_CNF_DIR_Msk);
      }
    }
  }

  // Resolves the level of each pin and, as a side effect, refreshes driven_, which reevaluate()
  // relies on.
  uint32_t compute() {
    uint32_t task_driven = 0, task_levels = 0;
    for (auto *g : g_gpiote) {
      g->outputs(&task_driven, &task_levels);
    }
    uint32_t dir = dir_mask();
    driven_ = task_driven | dir;
    uint32_t lv = 0;
    for (uint32_t pin = 0; pin < SOC_GPIO_PINS; pin++) {
      bool high;
      // The order of the tests is the priority: a GPIOTE task channel, then OUT if the pin is an
      // output, then an outside driver, then the pull. A pin with none of these, or with a
      // pull-down, reads low.
      if (task_driven & bit(pin)) {
        high = task_levels & bit(pin);
      } else if (dir & bit(pin)) {
        high = r(kOut) & bit(pin);
      } else if (ext_driven_ & bit(pin)) {
        high = ext_level_ & bit(pin);
      } else {
        high = ((cnf(pin) & SOC_GPIO_PIN_CNF_PULL_Msk) >> SOC_GPIO_PIN_CNF_PULL_Pos) == SOC_GPIO_PULL_UP;
      }
      lv |= high ? bit(pin) : 0;
    }
    return lv;
  }

  uint32_t levels_ = 0;
  uint32_t driven_ = 0;
};

gpio_block *g_p0;

}  // namespace

// The GPIOTE instances are created first because the GPIO block's compute() dereferences them.
void create_gpio(void) {
  g_gpiote[0] = new gpiote_block("GPIOTE0", static_cast<int>(SOC_IRQ_GPIOTE0));
  g_gpiote[1] = new gpiote_block("GPIOTE1", static_cast<int>(SOC_IRQ_GPIOTE1));
  g_p0 = new gpio_block();
  bus_attach_periph(g_gpiote[0], SOC_ID_GPIOTE0, kBusS);
  bus_attach_periph(g_gpiote[1], SOC_ID_GPIOTE1, kBusNs | kBusS);
  bus_attach_periph(g_p0, SOC_ID_P0, kBusNs | kBusS);
}

// These three take no lock themselves; the caller must already hold the chip lock.
uint32_t gpio_levels_locked(void) { return g_p0->levels(); }
const uint32_t *gpio_pin_cnf_locked(void) { return g_p0->pin_cnf(); }
void gpio_reevaluate_locked(void) { g_p0->reevaluate(); }

}  // namespace soc

using namespace soc;

void soc_gpio_input_set(uint32_t pin, bool level) {
  chip_ensure();
  if (pin >= SOC_GPIO_PINS) {
    return;
  }
  chip_lock lock;
  // The outside level is remembered even while the chip drives the pin, and shows once the chip
  // stops driving it.
  g_p0->ext_driven_ |= bit(pin);
  g_p0->ext_level_ = level ? (g_p0->ext_level_ | bit(pin)) : (g_p0->ext_level_ & ~bit(pin));
  g_p0->reevaluate();
}

void soc_gpio_input_release(uint32_t pin) {
  chip_ensure();
  if (pin >= SOC_GPIO_PINS) {
    return;
  }
  chip_lock lock;
  // The old ext_level_ bit may stay, since it is ignored until the pin is driven from outside
  // again, which rewrites it.
  g_p0->ext_driven_ &= ~bit(pin);
  g_p0->reevaluate();
}

// The range test comes first so that the shift stays within the word.
bool soc_gpio_level(uint32_t pin) { return pin < SOC_GPIO_PINS && ((soc_gpio_levels() >> pin) & 1); }

uint32_t soc_gpio_levels(void) {
  chip_ensure();
  chip_lock lock;
  return g_p0->levels();
}

void soc_gpio_set_output_observer(soc_gpio_output_observer_t observer, void *ctx) {
  chip_ensure();
  chip_lock lock;
  // Both fields change under one lock, so an evaluation cannot pair the new observer with the old
  // context. Current levels are not reported on registration; a null observer turns reports off.
  g_p0->observer_ = observer;
  g_p0->observer_ctx_ = ctx;
}

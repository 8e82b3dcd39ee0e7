/*
 * Peripheral models through their registers and their agent hooks: IPC,
 * POWER/LTEMODEM, System OFF, GPIO sense and latches, GPIOTE channels,
 * DPPI routing, UARTE, watchdog, CryptoCell, CLOCK.
 */
#include <vector>

#include "soc/regs/clock_power.h"
#include "soc/regs/dppi.h"
#include "soc/regs/gpio.h"
#include "soc/regs/ipc.h"
#include "soc/regs/misc.h"
#include "soc/regs/uarte.h"
#include "soc_test_support.h"

namespace {

using PeriphTest = SocTest;

// Drives the peripheral models as firmware would, by register writes, and as the outside world
// would, through the soc_ hooks, then checks registers, observer records and interrupt lines.
// Observers are plain function pointers with a context pointer, so the tests pass captureless
// lambdas and collect calls in a local record. They detach the observer before that record goes
// out of scope. Interrupts land in irq_recorder, which the fixture installs and clears before each
// test.
struct ipc_record {
  std::vector<uint32_t> sends;
};

TEST_F(PeriphTest, IpcSendTasksReachTheModemThroughSendCnf) {
  ipc_record rec;
  const soc_ipc_observer obs{[](void *ctx, uint32_t ch) { static_cast<ipc_record *>(ctx)->sends.push_back(ch); },
                             &rec};
  soc_ipc_set_observer(&obs);
  // SEND_CNF(n) holds the mask of channels that TASKS_SEND(n) signals; here each task gets the
  // channel of its own number.
  SOC_IPC_NS.SEND_CNF(1).write(1u << 1);
  SOC_IPC_NS.SEND_CNF(3).write(1u << 3);
  SOC_IPC_NS.TASKS_SEND(1).write(1);
  SOC_IPC_NS.TASKS_SEND(3).write(1);
  SOC_IPC_NS.TASKS_SEND(5).write(1); /* not configured: nothing */
  soc_ipc_set_observer(nullptr);
  // The observer receives the channel as a mask, not an index: tasks 1 and 3 arrive as 2 and 8.
  EXPECT_EQ(rec.sends, (std::vector<uint32_t>{1u << 1, 1u << 3}));
}

TEST_F(PeriphTest, IpcModemSignalsBecomeEnabledEventsAndInterrupt42) {
  for (uint32_t n : {0u, 2u, 4u}) {
    // Maps channel n to event n, so the masks given to soc_ipc_signal below can be read as event
    // bits.
    SOC_IPC_NS.RECEIVE_CNF(n).write(1u << n);
  }
  SOC_IPC_NS.INTENSET().write((1u << 0) | (1u << 2));
  soc_ipc_signal(1u << 4); /* event 4 masked: pending, no interrupt */
  EXPECT_EQ(soc_ipc_events_pending(), 1u << 4);
  EXPECT_EQ(SOC_IPC_NS.INTPEND().read(), 0u);
  EXPECT_FALSE(irq_recorder::is_pending(SOC_IRQ_IPC));
  soc_ipc_signal(1u << 2);
  EXPECT_TRUE(irq_recorder::is_pending(SOC_IRQ_IPC));
  EXPECT_EQ(SOC_IPC_NS.INTPEND().read(), 1u << 2);
  // Forgets the interrupt raised for event 2, so the next check sees only what the INTENSET write
  // raises.
  irq_recorder::clear();
  SOC_IPC_NS.INTENSET().write(1u << 4); /* unmasking a pending event interrupts */
  EXPECT_TRUE(irq_recorder::is_pending(SOC_IRQ_IPC));
  SOC_IPC_NS.EVENTS_RECEIVE(2).write(0);
  SOC_IPC_NS.EVENTS_RECEIVE(4).write(0);
  EXPECT_EQ(soc_ipc_events_pending(), 0u);

  SOC_IPC_NS.GPMEM(0).write(0x20004000);
  EXPECT_EQ(soc_ipc_gpmem_read(0), 0x20004000u);
  soc_ipc_gpmem_write(1, 0x5500001);
  soc_ipc_gpmem_write(2, 0x1234);
  // The GPMEM words are four bytes apart, so indexes 1 and 2 are found at 0x4002A614 and
  // 0x4002A618.
  EXPECT_EQ(soc_reg_read(0x4002A614), 0x5500001u);
  EXPECT_EQ(soc_reg_read(0x4002A618), 0x1234u);
}

// One list for three callbacks, tagged 'S', 'F' or 'T', so that the order between different
// callbacks can be compared too.
struct power_record {
  std::vector<std::pair<char, uint32_t>> calls;
};

TEST_F(PeriphTest, ModemPowerRegistersReachTheObserver) {
  power_record rec;
  const soc_power_modem_observer obs{
      [](void *c, uint32_t v) { static_cast<power_record *>(c)->calls.push_back({'S', v}); },
      [](void *c, uint32_t v) { static_cast<power_record *>(c)->calls.push_back({'F', v}); },
      [](void *c, uint32_t off) { static_cast<power_record *>(c)->calls.push_back({'T', off}); }, &rec};
  soc_power_set_modem_observer(&obs);
  EXPECT_EQ(soc_reg_read(0x40005610), 1u); /* held after reset */
  soc_reg_write(0x40005068, 1);
  soc_reg_write(0x40005610, 0);
  EXPECT_EQ(soc_reg_read(0x40005610), 0u);
  soc_reg_write(0x40005614, 1);
  soc_reg_write(0x40005614, 0);
  soc_reg_write(0x4000506C, 1);
  soc_power_set_modem_observer(nullptr);
  // Task writes are reported by register offset (0x40005068 gives 0x068), the other two by the
  // value written. The register reads in between add no entry.
  const std::vector<std::pair<char, uint32_t>> want = {{'T', 0x068}, {'S', 0}, {'F', 1}, {'F', 0}, {'T', 0x06C}};
  EXPECT_EQ(rec.calls, want);

  EXPECT_EQ(soc_reg_read(0x40005440), 0u);
  // The status changes only through this hook here; the register write further down leaves it at
  // 1.
  soc_power_modem_powerstatus_set(true);
  EXPECT_EQ(soc_reg_read(0x40005440), 1u);
  soc_reg_write(0x40005440, 0); /* read-only */
  EXPECT_EQ(soc_reg_read(0x40005440), 1u);
}

TEST_F(PeriphTest, ResetReasonClearsByWritingOnes) {
  soc_power_resetreas_set(SOC_POWER_RESETREAS_SREQ | SOC_POWER_RESETREAS_OFF);
  EXPECT_EQ(SOC_CLOCK_POWER_NS.RESETREAS().read(), SOC_POWER_RESETREAS_SREQ | SOC_POWER_RESETREAS_OFF);
  // Clears only the bits written as one: with SREQ and OFF set, writing SREQ leaves OFF.
  SOC_CLOCK_POWER_NS.RESETREAS().write(SOC_POWER_RESETREAS_SREQ);
  EXPECT_EQ(SOC_CLOCK_POWER_NS.RESETREAS().read(), SOC_POWER_RESETREAS_OFF);
  SOC_CLOCK_POWER_NS.RESETREAS().write(SOC_POWER_RESETREAS_ALL);
  EXPECT_EQ(soc_power_resetreas_get(), 0u);
}

TEST_F(PeriphTest, SystemOffSnapshotAndSenseWake) {
  soc_systemoff_snapshot seen{};
  // The handler copies the snapshot into seen, so it can be examined after the handler is removed.
  soc_power_set_systemoff_handler(
      [](void *ctx, const soc_systemoff_snapshot *s) { *static_cast<soc_systemoff_snapshot *>(ctx) = *s; }, &seen);
  // The pin is high before low-level sense is configured, so the wake condition is not met when
  // the system goes off.
  soc_gpio_input_set(31, true); /* DTR deasserted */
  SOC_P0_NS.PIN_CNF(31).write(SOC_GPIO_PULL_UP << SOC_GPIO_PIN_CNF_PULL_Pos |
                              SOC_GPIO_SENSE_LOW << SOC_GPIO_PIN_CNF_SENSE_Pos);
  SOC_REGULATORS_NS.SYSTEMOFF().write(1);
  soc_power_set_systemoff_handler(nullptr, nullptr);
  EXPECT_TRUE(soc_power_systemoff_entered());
  EXPECT_EQ(seen.pin_cnf[31] & SOC_GPIO_PIN_CNF_SENSE_Msk, SOC_GPIO_SENSE_LOW << SOC_GPIO_PIN_CNF_SENSE_Pos);
  EXPECT_TRUE(seen.levels & (1u << 31));
  // The wake decision combines the saved pin configuration with the levels passed in: unchanged
  // levels do not wake, while clearing bit 31 meets the low sense on that pin.
  EXPECT_FALSE(soc_power_sense_wakes(&seen, seen.levels));
  EXPECT_TRUE(soc_power_sense_wakes(&seen, seen.levels & ~(1u << 31)));
  soc_gpio_input_release(31);
}

TEST_F(PeriphTest, PinLevelsFollowOutputsOutsideDriversAndPulls) {
  SOC_P0_NS.PIN_CNF(5).write(SOC_GPIO_PULL_UP << SOC_GPIO_PIN_CNF_PULL_Pos); /* input, connected */
  EXPECT_TRUE(soc_gpio_level(5));
  EXPECT_TRUE(SOC_P0_NS.IN().read() & (1u << 5));
  // An outside driver wins over the pull-up, so the pin reads low until it is released.
  soc_gpio_input_set(5, false);
  EXPECT_FALSE(SOC_P0_NS.IN().read() & (1u << 5));
  soc_gpio_input_release(5);

  std::vector<std::pair<uint32_t, bool>> outs;
  soc_gpio_set_output_observer(
      [](void *c, uint32_t pin, bool lvl) {
        static_cast<std::vector<std::pair<uint32_t, bool>> *>(c)->push_back({pin, lvl});
      },
      &outs);
  SOC_P0_NS.OUTSET().write(1u << 30);
  SOC_P0_NS.DIRSET().write(1u << 30);
  SOC_P0_NS.OUTCLR().write(1u << 30);
  soc_gpio_set_output_observer(nullptr, nullptr);
  // Three register writes give two reports: one high for the OUTSET and DIRSET pair, then one low
  // for OUTCLR.
  EXPECT_EQ(outs, (std::vector<std::pair<uint32_t, bool>>{{30, true}, {30, false}}));
  EXPECT_EQ(SOC_P0_NS.DIR().read(), 1u << 30);
}

TEST_F(PeriphTest, SenseLatchesStayUntilClearedAndRelatchWhileMet) {
  SOC_GPIOTE1_NS.INTENSET().write(SOC_GPIOTE_INT_PORT);
  // Drives the pin low before high-level sense is set, so the latch starts clear and the later
  // rise is what sets it.
  soc_gpio_input_set(7, false);
  SOC_P0_NS.PIN_CNF(7).write(SOC_GPIO_SENSE_HIGH << SOC_GPIO_PIN_CNF_SENSE_Pos);
  EXPECT_EQ(SOC_P0_NS.LATCH().read(), 0u);
  soc_gpio_input_set(7, true);
  EXPECT_EQ(SOC_P0_NS.LATCH().read(), 1u << 7);
  EXPECT_EQ(SOC_GPIOTE1_NS.EVENTS_PORT().read(), 1u);
  EXPECT_TRUE(irq_recorder::is_pending(SOC_IRQ_GPIOTE1));
  soc_gpio_input_set(7, false);
  EXPECT_EQ(SOC_P0_NS.LATCH().read(), 1u << 7); /* sticky */
  // The latch can be cleared now because the pin is low again and the sense condition no longer
  // holds.
  SOC_P0_NS.LATCH().write(1u << 7);
  EXPECT_EQ(SOC_P0_NS.LATCH().read(), 0u);

  soc_gpio_input_set(7, true);
  // Clears the event first, so the 1 read below can only come from the latch being set again.
  SOC_GPIOTE1_NS.EVENTS_PORT().write(0);
  SOC_P0_NS.LATCH().write(1u << 7); /* condition still met: latched again, new event */
  EXPECT_EQ(SOC_P0_NS.LATCH().read(), 1u << 7);
  EXPECT_EQ(SOC_GPIOTE1_NS.EVENTS_PORT().read(), 1u);
  soc_gpio_input_release(7);
}

TEST_F(PeriphTest, GpioteEventChannelFollowsPolarity) {
  struct row {
    uint32_t polarity;
    bool rise, fall;
  };
  const row rows[] = {{SOC_GPIOTE_POLARITY_LOTOHI, true, false},
                      {SOC_GPIOTE_POLARITY_HITOLO, false, true},
                      {SOC_GPIOTE_POLARITY_TOGGLE, true, true}};
  for (const row &r : rows) {
    // Each round starts low, so the next call makes a real rising edge whatever the previous
    // polarity was.
    soc_gpio_input_set(31, false);
    SOC_GPIOTE1_NS.CONFIG(2).write(SOC_GPIOTE_MODE_EVENT | 31u << SOC_GPIOTE_CONFIG_PSEL_Pos |
                                   r.polarity << SOC_GPIOTE_CONFIG_POLARITY_Pos);
    soc_gpio_input_set(31, true);
    EXPECT_EQ(SOC_GPIOTE1_NS.EVENTS_IN(2).read(), r.rise ? 1u : 0u) << r.polarity;
    // Without this, an event left by the rise would be taken for one caused by the fall.
    SOC_GPIOTE1_NS.EVENTS_IN(2).write(0);
    soc_gpio_input_set(31, false);
    EXPECT_EQ(SOC_GPIOTE1_NS.EVENTS_IN(2).read(), r.fall ? 1u : 0u) << r.polarity;
    SOC_GPIOTE1_NS.EVENTS_IN(2).write(0);
  }
  soc_gpio_input_release(31);
}

TEST_F(PeriphTest, DppiCarriesAnEventToASubscribedTaskOnlyWhileEnabled) {
  /* GPIOTE1 channel 0 watches P0.3; channel 1 drives P0.4 as a toggling task. */
  soc_gpio_input_set(3, false);
  SOC_GPIOTE1_NS.CONFIG(0).write(SOC_GPIOTE_MODE_EVENT | 3u << SOC_GPIOTE_CONFIG_PSEL_Pos |
                                 SOC_GPIOTE_POLARITY_LOTOHI << SOC_GPIOTE_CONFIG_POLARITY_Pos);
  SOC_GPIOTE1_NS.CONFIG(1).write(SOC_GPIOTE_MODE_TASK | 4u << SOC_GPIOTE_CONFIG_PSEL_Pos |
                                 SOC_GPIOTE_POLARITY_TOGGLE << SOC_GPIOTE_CONFIG_POLARITY_Pos);
  EXPECT_FALSE(soc_gpio_level(4));
  // Publish and subscribe registers lie at a fixed offset from their event or task register. Both
  // name channel 5 and carry the enable bit, yet nothing passes until the channel itself is
  // enabled.
  soc_reg_write(SOC_GPIOTE1_NS.EVENTS_IN(0).addr + SOC_PUBLISH_OFFSET, SOC_DPPI_EN | 5);
  soc_reg_write(SOC_GPIOTE1_NS.TASKS_OUT(1).addr + SOC_SUBSCRIBE_OFFSET, SOC_DPPI_EN | 5);
  soc_gpio_input_set(3, true); /* channel 5 disabled */
  EXPECT_FALSE(soc_gpio_level(4));
  SOC_DPPIC_NS.CHENSET().write(1u << 5);
  // The edge made while the channel was off is lost, so the pin returns low to make a new one.
  // Only the rise matches LOTOHI, so the output toggles once, from low to high.
  soc_gpio_input_set(3, false);
  soc_gpio_input_set(3, true);
  EXPECT_TRUE(soc_gpio_level(4));
  SOC_DPPIC_NS.CHENCLR().write(1u << 5);
  EXPECT_EQ(SOC_DPPIC_NS.CHEN().read(), 0u);
  soc_gpio_input_release(3);
}

TEST_F(PeriphTest, UartePinsResetDisconnectedAndWritesAreObserved) {
  soc_uarte_state st;
  // Instance 1 is read for the reset value because instance 0 is the one configured below.
  ASSERT_TRUE(soc_uarte_state_get(1, &st));
  EXPECT_EQ(st.psel_txd, SOC_UARTE_PSEL_RESET);
  std::vector<uint32_t> offsets;
  soc_uarte_set_observer(
      [](void *c, uint32_t inst, uint32_t off, uint32_t) {
        if (inst == 0) static_cast<std::vector<uint32_t> *>(c)->push_back(off);
      },
      &offsets);
  SOC_UARTE0_NS.PSEL_TXD().write(27);
  SOC_UARTE0_NS.ENABLE().write(SOC_UARTE_ENABLE_ENABLED);
  soc_uarte_set_observer(nullptr, nullptr);
  ASSERT_TRUE(soc_uarte_state_get(0, &st));
  EXPECT_EQ(st.psel_txd, 27u);
  EXPECT_EQ(st.enable, SOC_UARTE_ENABLE_ENABLED);
  // Offsets come in write order: PSEL_TXD at 0x50C, then ENABLE at 0x500.
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0x50C, 0x500}));
  SOC_UARTE0_NS.INTENSET().write(1u << 4); /* ENDRX */
  // Event offset 0x110 belongs to interrupt bit 4: (0x110 - 0x100) / 4 = 4, the bit enabled above.
  EXPECT_TRUE(soc_uarte_event_set(0, 0x110));
  EXPECT_TRUE(irq_recorder::is_pending(SOC_IRQ_UARTE0));
  EXPECT_FALSE(soc_uarte_event_set(2, 0x110));
}

TEST_F(PeriphTest, WatchdogReloadsOnlyWithTheKeyOnEnabledRegisters) {
  // Enables reload registers 0 to 7; a reload then needs the key in each enabled one.
  SOC_WDT_S.RREN().write(0xFF);
  SOC_WDT_S.TASKS_START().write(1);
  EXPECT_TRUE(soc_wdt_running());
  for (uint32_t n = 0; n < SOC_WDT_RR_NUM; n++) {
    // Register 3 gets a wrong value, which withholds the reload although the other registers got
    // the key.
    SOC_WDT_S.RR(n).write(n == 3 ? 0x12345678 : SOC_WDT_RR_KEY);
  }
  EXPECT_EQ(soc_wdt_reload_count(), 0u);
  // Supplies the one missing key; the keys written earlier still count, so this completes a single
  // reload.
  SOC_WDT_S.RR(3).write(SOC_WDT_RR_KEY);
  EXPECT_EQ(soc_wdt_reload_count(), 1u);
  soc_wdt_expire();
  EXPECT_EQ(soc_reset_requested(), SOC_POWER_RESETREAS_DOG);
}

TEST_F(PeriphTest, CryptoCellIsDeadWhileDisabledAndGivesRandomWords) {
  EXPECT_EQ(SOC_CRYPTOCELL_S.SIGNATURE().read(), 0u);
  SOC_CRYPTOCELL_S.ENABLE().write(1);
  EXPECT_EQ(SOC_CRYPTOCELL_S.SIGNATURE().read(), SOC_CC_SIGNATURE_VALUE);
  SOC_CRYPTOCELL_S.RNG_CTRL().write(1);
  EXPECT_EQ(SOC_CRYPTOCELL_S.RNG_STATUS().read(), SOC_CC_RNG_STATUS_VALID);
  uint32_t acc = 0;
  for (uint32_t n = 0; n < SOC_CC_RNG_DATA_WORDS; n++) {
    // The words are combined because a single random word may be zero by chance.
    acc |= SOC_CRYPTOCELL_S.RNG_DATA(n).read();
  }
  EXPECT_NE(acc, 0u);
  // Reading all the data words uses up the sample, so the status is no longer valid.
  EXPECT_EQ(SOC_CRYPTOCELL_S.RNG_STATUS().read(), 0u);
  soc_cryptocell_trng_fail(true);
  SOC_CRYPTOCELL_S.RNG_CTRL().write(1);
  EXPECT_EQ(SOC_CRYPTOCELL_S.RNG_STATUS().read(), SOC_CC_RNG_STATUS_ERROR);
  SOC_CRYPTOCELL_S.ENABLE().write(0);
  // Counts switch-ons: ENABLE was written 1 once, and the write of 0 adds nothing.
  EXPECT_EQ(soc_cryptocell_enable_count(), 1u);
}

TEST_F(PeriphTest, ClockStartsAndStopsAndManualStartsWait) {
  const auto &c = SOC_CLOCK_POWER_NS;
  c.TASKS_HFCLKSTART().write(1);
  // Without manual start the clock is running as soon as the start task is written.
  EXPECT_EQ(c.HFCLKSTAT().read(), SOC_CLOCK_STAT_RUNNING | SOC_CLOCK_HFCLKSTAT_SRC_XTAL);
  EXPECT_EQ(c.EVENTS_HFCLKSTARTED().read(), 1u);
  c.TASKS_HFCLKSTOP().write(1);
  EXPECT_EQ(c.HFCLKSTAT().read(), 0u);

  soc_clock_set_manual_start(true);
  c.LFCLKSRC().write(SOC_CLOCK_LFCLK_SRC_XTAL);
  c.INTENSET().write(SOC_CLOCK_INT_LFCLKSTARTED);
  c.TASKS_LFCLKSTART().write(1);
  // LFCLKRUN shows that a start was requested and LFCLKSTAT that the clock runs; between the two,
  // no interrupt is raised.
  EXPECT_EQ(c.LFCLKRUN().read(), SOC_CLOCK_LFCLKRUN_STATUS);
  EXPECT_EQ(c.LFCLKSTAT().read(), 0u);
  EXPECT_FALSE(irq_recorder::is_pending(SOC_IRQ_CLOCK_POWER));
  soc_clock_complete_starts();
  EXPECT_EQ(c.LFCLKSTAT().read(), SOC_CLOCK_STAT_RUNNING | SOC_CLOCK_LFCLK_SRC_XTAL);
  EXPECT_EQ(c.LFCLKSRCCOPY().read(), SOC_CLOCK_LFCLK_SRC_XTAL);
  EXPECT_TRUE(irq_recorder::is_pending(SOC_IRQ_CLOCK_POWER));

  // Makes the low-frequency clock look as if it never stops: after the stop task the request is
  // gone, but the status still says running.
  soc_clock_set_stuck_running(false, true);
  c.TASKS_LFCLKSTOP().write(1);
  EXPECT_EQ(c.LFCLKRUN().read(), 0u);
  EXPECT_TRUE(c.LFCLKSTAT().read() & SOC_CLOCK_STAT_RUNNING);
}

}  // namespace

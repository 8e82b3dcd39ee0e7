/*
 * The GPIOTE driver on the chip model, with its interrupt (49) taken by
 * the kernel: channel and port-sense triggers on P0.31, level triggers,
 * task outputs, configuration errors.
 */
#include <thread>
#include <utility>
#include <vector>

#include "hal_test_support.h"
#include "soc/regs/gpio.h"
#include "vlkx/vlkx_gpiote.h"

namespace {

const vlkx_gpiote_t *const kInst = VLKX_GPIOTE_INSTANCE(1);
constexpr uint32_t kDtr = 31;

// Filled by record() in interrupt context and read by the test body after a sleep. SetUp empties
// it, so the counts in a test start from zero.
std::vector<std::pair<uint32_t, vlkx_gpiote_trigger_t>> g_calls;
int g_global_calls;

void record(vlkx_gpiote_pin_t pin, vlkx_gpiote_trigger_t trigger, void *) { g_calls.push_back({pin, trigger}); }
void other_handler(vlkx_gpiote_pin_t, vlkx_gpiote_trigger_t, void *) {}
void gpiote1_isr(const void *) { vlkx_gpiote_irq_handler(kInst); }

// Tests run their body through with_driver(), arm P0.31 with configure_dtr() where they need it,
// change levels with drive(), and then look at what record() has stored.
class GpioteTest : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    g_calls.clear();
    g_global_calls = 0;
    // With no outside drive the pull-up decides the level, so a test that configures P0.31 starts
    // with it high and its first edge is a fall.
    soc_gpio_input_release(kDtr);
  }
  void TearDown() override {
    soc_gpio_input_release(kDtr);
    // Several tests drive pin 12. The outside level belongs to the chip model and not to the
    // driver, so it has to be released here as well.
    soc_gpio_input_release(12);
    HalTest::TearDown();
  }

  /* Runs body in a kernel with the driver initialised and its interrupt bound. */
  static void with_driver(const std::function<void()> &body) {
    run_in_kernel([&] {
      IRQ_CONNECT(SOC_IRQ_GPIOTE1, 1, gpiote1_isr, nullptr, 0);
      // A failed assertion returns only from the function it stands in. If init fails, the body is
      // skipped; if an assertion in the body fails, control comes back here and the driver is
      // still uninitialised for the next test.
      ASSERT_EQ(vlkx_gpiote_init(kInst, 1), 0);
      body();
      vlkx_gpiote_uninit(kInst);
    });
  }

  /* Pulled-up input with a both-edge trigger, on a channel or not. */
  static void configure_dtr(const uint8_t *channel) {
    const vlk_gpio_pin_pull_t pull = VLK_GPIO_PIN_PULLUP;
    // A null channel selects port sense, and a valid pointer selects edge detection on that GPIOTE
    // channel. Both ways report through the same handler, so the tests can compare them.
    const vlkx_gpiote_trigger_config_t trig{VLKX_GPIOTE_TRIGGER_TOGGLE, channel};
    const vlkx_gpiote_handler_config_t handler{record, nullptr};
    const vlkx_gpiote_input_pin_config_t cfg{&pull, &trig, &handler};
    ASSERT_EQ(vlkx_gpiote_input_configure(kInst, kDtr, &cfg), 0);
    // The last argument also enables the interrupt; without it the pin would be armed but record()
    // would not be called.
    vlkx_gpiote_trigger_enable(kInst, kDtr, true);
  }

  /* Drives the pin and lets the interrupt run. */
  static void drive(uint32_t pin, bool level) {
    soc_gpio_input_set(pin, level);
    // Sleeping gives up the simulated CPU so that the pending interrupt is taken before the caller
    // checks its results.
    k_msleep(1);
  }
};

TEST_F(GpioteTest, InitTwiceAndChannelAllocation) {
  with_driver([] {
    EXPECT_EQ(vlkx_gpiote_init(kInst, 1), -EALREADY);
    EXPECT_TRUE(vlkx_gpiote_init_check(kInst));
    EXPECT_TRUE(irq_is_enabled(SOC_IRQ_GPIOTE1));
    uint8_t ch;
    // Channels are handed out from the highest down, 7 to 0, and the ninth request finds none
    // left.
    for (int want = 7; want >= 0; want--) {
      ASSERT_EQ(vlkx_gpiote_channel_alloc(kInst, &ch), 0);
      EXPECT_EQ(ch, want);
    }
    EXPECT_EQ(vlkx_gpiote_channel_alloc(kInst, &ch), -ENOMEM);
    for (uint8_t c = 0; c < 8; c++) {
      EXPECT_EQ(vlkx_gpiote_channel_free(kInst, c), 0);
    }
    EXPECT_EQ(vlkx_gpiote_channel_free(kInst, 3), -EINVAL); /* freed twice */
    // Valid channels are 0 to 7, so 8 is refused as out of range and not as a double free.
    EXPECT_EQ(vlkx_gpiote_channel_free(kInst, 8), -EINVAL);
  });
}

TEST_F(GpioteTest, ConfigurationErrors) {
  with_driver([] {
    uint8_t ch;
    ASSERT_EQ(vlkx_gpiote_channel_alloc(kInst, &ch), 0);
    // A channel detects edges only, so a level trigger is valid only without one, through port
    // sense.
    for (vlkx_gpiote_trigger_t level : {VLKX_GPIOTE_TRIGGER_LOW, VLKX_GPIOTE_TRIGGER_HIGH}) {
      const vlkx_gpiote_trigger_config_t trig{level, &ch};
      const vlkx_gpiote_input_pin_config_t cfg{nullptr, &trig, nullptr};
      EXPECT_EQ(vlkx_gpiote_input_configure(kInst, 5, &cfg), -EINVAL);
    }
    /* A task output takes no pull, and no input trigger on a channel. */
    const vlkx_gpiote_output_config_t out{VLK_GPIO_PIN_S0S1, VLK_GPIO_PIN_INPUT_DISCONNECT, VLK_GPIO_PIN_NOPULL};
    const vlkx_gpiote_task_config_t task{ch, VLKX_GPIOTE_POLARITY_TOGGLE, VLKX_GPIOTE_INITIAL_VALUE_LOW};
    // From here pin 6 is a task output that owns the channel, which is what makes the next two
    // input configurations invalid.
    ASSERT_EQ(vlkx_gpiote_output_configure(kInst, 6, &out, &task), 0);
    const vlk_gpio_pin_pull_t pull = VLK_GPIO_PIN_PULLUP;
    const vlkx_gpiote_input_pin_config_t pull_cfg{&pull, nullptr, nullptr};
    EXPECT_EQ(vlkx_gpiote_input_configure(kInst, 6, &pull_cfg), -EINVAL);
    const vlkx_gpiote_trigger_config_t trig{VLKX_GPIOTE_TRIGGER_TOGGLE, &ch};
    const vlkx_gpiote_input_pin_config_t trig_cfg{nullptr, &trig, nullptr};
    EXPECT_EQ(vlkx_gpiote_input_configure(kInst, 6, &trig_cfg), -EINVAL);
    uint8_t got;
    // The two refusals must not have detached the channel from the pin.
    EXPECT_EQ(vlkx_gpiote_channel_get(kInst, 6, &got), 0);
    EXPECT_EQ(got, ch);
    // Pin 7 was never configured, so it has neither a channel to return nor anything to undo.
    EXPECT_EQ(vlkx_gpiote_channel_get(kInst, 7, &got), -EINVAL);
    EXPECT_EQ(vlkx_gpiote_pin_uninit(kInst, 7), -EINVAL);
    EXPECT_EQ(vlkx_gpiote_pin_uninit(kInst, 6), 0);
    EXPECT_EQ(SOC_P0_NS.PIN_CNF(6).read(), SOC_GPIO_PIN_CNF_RESET);
    EXPECT_EQ(SOC_GPIOTE1_NS.CONFIG(ch).read(), 0u);
    // Uninitialising the pin clears the channel's configuration but does not give the channel
    // back. The free still succeeds, so whoever allocated the channel must also free it.
    EXPECT_EQ(vlkx_gpiote_channel_free(kInst, ch), 0);
  });
}

/* A refused level trigger on a channel leaves the pin as it was: its
 * channel, the channel's configuration, its pull and its trigger. */
TEST_F(GpioteTest, RefusedLevelTriggerChangesNothing) {
  with_driver([] {
    uint8_t ch, other;
    ASSERT_EQ(vlkx_gpiote_channel_alloc(kInst, &ch), 0);
    ASSERT_EQ(vlkx_gpiote_channel_alloc(kInst, &other), 0);
    const vlk_gpio_pin_pull_t up = VLK_GPIO_PIN_PULLUP;
    const vlkx_gpiote_trigger_config_t toggle{VLKX_GPIOTE_TRIGGER_TOGGLE, &ch};
    const vlkx_gpiote_input_pin_config_t good{&up, &toggle, nullptr};
    ASSERT_EQ(vlkx_gpiote_input_configure(kInst, 5, &good), 0);
    // Both registers are saved after the valid configuration and compared after each refused one,
    // so a driver that writes before it has checked all arguments is caught.
    const uint32_t pin_cnf = SOC_P0_NS.PIN_CNF(5).read();
    const uint32_t config = SOC_GPIOTE1_NS.CONFIG(ch).read();
    const vlk_gpio_pin_pull_t down = VLK_GPIO_PIN_PULLDOWN;
    for (vlkx_gpiote_trigger_t level : {VLKX_GPIOTE_TRIGGER_LOW, VLKX_GPIOTE_TRIGGER_HIGH}) {
      // The first channel is already bound to pin 5 and the second is allocated but unused. With
      // two levels and two pull choices this makes eight refused calls.
      const uint8_t *const channels[] = {&ch, &other};
      for (const uint8_t *c : channels) {
        const vlkx_gpiote_trigger_config_t trig{level, c};
        // A null pull asks for no change. The pull-down differs from the pull-up in place, so
        // applying it too early would show in PIN_CNF.
        for (const vlk_gpio_pin_pull_t *pull : {static_cast<const vlk_gpio_pin_pull_t *>(nullptr), &down}) {
          const vlkx_gpiote_input_pin_config_t cfg{pull, &trig, nullptr};
          EXPECT_EQ(vlkx_gpiote_input_configure(kInst, 5, &cfg), -EINVAL);
          // 0xFF is no valid channel, so a call that reports success without writing the result
          // fails the next comparison.
          uint8_t got = 0xFF;
          EXPECT_EQ(vlkx_gpiote_channel_get(kInst, 5, &got), 0);
          EXPECT_EQ(got, ch);
          EXPECT_EQ(SOC_GPIOTE1_NS.CONFIG(ch).read(), config);
          EXPECT_EQ(SOC_GPIOTE1_NS.CONFIG(other).read(), 0u);
          EXPECT_EQ(SOC_P0_NS.PIN_CNF(5).read(), pin_cnf);
        }
      }
    }
    /* The toggle trigger still works through its channel. */
    vlkx_gpiote_trigger_enable(kInst, 5, false);
    // The low two bits hold the channel's mode. Event mode shows that enabling the trigger still
    // uses the channel set up before the refusals.
    EXPECT_EQ(SOC_GPIOTE1_NS.CONFIG(ch).read() & 3u, SOC_GPIOTE_MODE_EVENT);
    EXPECT_EQ(vlkx_gpiote_pin_uninit(kInst, 5), 0);
    EXPECT_EQ(vlkx_gpiote_channel_free(kInst, ch), 0);
    EXPECT_EQ(vlkx_gpiote_channel_free(kInst, other), 0);
  });
}

TEST_F(GpioteTest, BothEdgesOnDtrThroughAChannel) {
  with_driver([] {
    uint8_t ch;
    ASSERT_EQ(vlkx_gpiote_channel_alloc(kInst, &ch), 0);
    configure_dtr(&ch);
    // The whole register is compared, so a stray bit outside mode, pin and polarity fails too.
    EXPECT_EQ(SOC_GPIOTE1_NS.CONFIG(ch).read(), SOC_GPIOTE_MODE_EVENT | kDtr << SOC_GPIOTE_CONFIG_PSEL_Pos |
                                                    SOC_GPIOTE_POLARITY_TOGGLE << SOC_GPIOTE_CONFIG_POLARITY_Pos);
    drive(kDtr, false);
    /* The other edge comes from another host thread, as the module's DTR line does. */
    std::thread([] { soc_gpio_input_set(kDtr, true); }).join();
    k_msleep(1);
    const std::vector<std::pair<uint32_t, vlkx_gpiote_trigger_t>> want = {{kDtr, VLKX_GPIOTE_TRIGGER_TOGGLE},
                                                                           {kDtr, VLKX_GPIOTE_TRIGGER_TOGGLE}};
    EXPECT_EQ(g_calls, want);
    // The interrupt handler has to clear the channel's event, or the same edge would stay pending.
    EXPECT_EQ(SOC_GPIOTE1_NS.EVENTS_IN(ch).read(), 0u);
    vlkx_gpiote_trigger_disable(kInst, kDtr);
    // This fall comes after the trigger was disabled, so the count must stay at the two edges
    // already seen.
    drive(kDtr, false);
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(vlkx_gpiote_pin_uninit(kInst, kDtr), 0);
    EXPECT_EQ(vlkx_gpiote_channel_free(kInst, ch), 0);
  });
}

TEST_F(GpioteTest, BothEdgesOnDtrThroughPortSenseWithLatchCleared) {
  with_driver([] {
    configure_dtr(nullptr);
    EXPECT_EQ(vlk_gpio_pin_sense_get(kDtr), VLK_GPIO_PIN_SENSE_LOW); /* reads high: sense the fall */
    // Port sense has no event of its own per pin: all sensing pins share this one PORT interrupt,
    // and the latches tell which pin changed.
    EXPECT_TRUE(SOC_GPIOTE1_NS.INTENSET().read() & SOC_GPIOTE_INT_PORT);
    drive(kDtr, false);
    ASSERT_EQ(g_calls.size(), 1u);
    // Sense detects a level and not an edge, so after each report the driver has to turn it to the
    // opposite level. Left at low, it would miss the rise.
    EXPECT_EQ(vlk_gpio_pin_sense_get(kDtr), VLK_GPIO_PIN_SENSE_HIGH); /* the next rise is latched */
    EXPECT_EQ(vlk_gpio_latches_read(), 0u);
    drive(kDtr, true);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(vlk_gpio_pin_sense_get(kDtr), VLK_GPIO_PIN_SENSE_LOW);
    EXPECT_EQ(vlk_gpio_latches_read(), 0u);
    EXPECT_EQ(g_calls[1], std::make_pair(kDtr, VLKX_GPIOTE_TRIGGER_TOGGLE));
    /* Two changes before the interrupt runs are still two calls. */
    soc_gpio_input_set(kDtr, false);
    soc_gpio_input_set(kDtr, true);
    k_msleep(1);
    // Two calls came from the separate edges and two from this pair, although the pin is back at
    // high when the interrupt looks at it.
    EXPECT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(vlk_gpio_latches_read(), 0u);
  });
}

TEST_F(GpioteTest, OneEdgeTriggerThroughPortSenseIgnoresTheOther) {
  with_driver([] {
    // The pin must be low before it is configured, so that the first drive is a real rise.
    soc_gpio_input_set(12, false);
    const vlk_gpio_pin_pull_t pull = VLK_GPIO_PIN_NOPULL;
    const vlkx_gpiote_trigger_config_t trig{VLKX_GPIOTE_TRIGGER_LOTOHI, nullptr};
    const vlkx_gpiote_handler_config_t handler{record, nullptr};
    const vlkx_gpiote_input_pin_config_t cfg{&pull, &trig, &handler};
    ASSERT_EQ(vlkx_gpiote_input_configure(kInst, 12, &cfg), 0);
    vlkx_gpiote_trigger_enable(kInst, 12, true);
    drive(12, true);
    drive(12, false);
    drive(12, true);
    // The sequence is rise, fall, rise: the two rises are reported and the fall is not, though the
    // driver still has to follow it to catch the second rise.
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(vlk_gpio_latches_read(), 0u);
  });
}

int g_level_calls;
void level_handler(vlkx_gpiote_pin_t pin, vlkx_gpiote_trigger_t, void *) {
  // Raising the pin from inside the handler is what ends the repetition; while the pin stays low
  // the driver keeps reporting it.
  if (++g_level_calls == 3) {
    soc_gpio_input_set(pin, true); /* the level goes away at the third report */
  }
}

TEST_F(GpioteTest, LevelLeftInPlaceIsReportedAgain) {
  // SetUp does not reset this counter, so the test does it before the driver starts.
  g_level_calls = 0;
  with_driver([] {
    soc_gpio_input_set(12, true);
    const vlk_gpio_pin_pull_t pull = VLK_GPIO_PIN_NOPULL;
    const vlkx_gpiote_trigger_config_t trig{VLKX_GPIOTE_TRIGGER_LOW, nullptr};
    const vlkx_gpiote_handler_config_t handler{level_handler, nullptr};
    const vlkx_gpiote_input_pin_config_t cfg{&pull, &trig, &handler};
    ASSERT_EQ(vlkx_gpiote_input_configure(kInst, 12, &cfg), 0);
    vlkx_gpiote_trigger_enable(kInst, 12, true);
    EXPECT_EQ(vlk_gpio_pin_sense_get(12), VLK_GPIO_PIN_SENSE_LOW);
    drive(12, false);
    // One change of the pin gives three calls: the first two leave the level low, and the third
    // removes it.
    EXPECT_EQ(g_level_calls, 3);
    EXPECT_EQ(vlk_gpio_latches_read(), 0u);
    // The sense stays on low, ready for the next time the pin falls.
    EXPECT_EQ(vlk_gpio_pin_sense_get(12), VLK_GPIO_PIN_SENSE_LOW);
  });
}

TEST_F(GpioteTest, SenseSetForWakeUpOnlyIsLeftAlone) {
  with_driver([] {
    configure_dtr(nullptr);
    /* P0.12 senses low for System OFF wake-up, without a trigger of the driver. */
    soc_gpio_input_set(12, true);
    // Set directly in the pin configuration, so the driver holds no trigger for pin 12 even though
    // its latch feeds the same port event.
    vlk_gpio_cfg_sense_set(12, VLK_GPIO_PIN_SENSE_LOW);
    drive(12, false);
    drive(kDtr, false);
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(vlk_gpio_pin_sense_get(12), VLK_GPIO_PIN_SENSE_LOW);
    // Only bit 12 (0x1000) remains. The driver cleared the latch of P0.31, which it handled, and
    // left the one it does not own.
    EXPECT_EQ(vlk_gpio_latches_read(), 1u << 12);
    // Pin 12 is still low here, so its sense goes off before the latch is cleared; otherwise the
    // latch could be set again at once.
    vlk_gpio_cfg_sense_set(12, VLK_GPIO_PIN_NOSENSE);
    vlk_gpio_latches_clear(1u << 12);
  });
}

TEST_F(GpioteTest, HandlerSlotsAndGlobalHandler) {
  with_driver([] {
    vlkx_gpiote_global_callback_set(
        kInst, [](vlkx_gpiote_pin_t, vlkx_gpiote_trigger_t, void *) { g_global_calls++; }, nullptr);
    configure_dtr(nullptr);
    const vlkx_gpiote_handler_config_t same{record, nullptr};
    const vlkx_gpiote_handler_config_t other{other_handler, nullptr};
    const vlkx_gpiote_input_pin_config_t cfg_same{nullptr, nullptr, &same};
    const vlkx_gpiote_input_pin_config_t cfg_other{nullptr, nullptr, &other};
    // Handlers are kept in slots shared by pins with the same function and context, so pin 12
    // needs no new slot.
    EXPECT_EQ(vlkx_gpiote_input_configure(kInst, 12, &cfg_same), 0); /* shares slot 0 */
    // A different function needs a slot of its own, and the only one is taken.
    EXPECT_EQ(vlkx_gpiote_input_configure(kInst, 13, &cfg_other), -ENOMEM);
    drive(kDtr, false);
    EXPECT_EQ(g_calls.size(), 1u);
    // The global handler runs in addition to the pin's own, so one edge raises both counts.
    EXPECT_EQ(g_global_calls, 1);
    /* Once no pin uses slot 0, another handler may take it. */
    EXPECT_EQ(vlkx_gpiote_pin_uninit(kInst, kDtr), 0);
    // Pin 12 still holds the slot after P0.31 has gone. Configuring it with a null function drops
    // that last use, and only then does pin 13 get its handler.
    const vlkx_gpiote_handler_config_t none{nullptr, nullptr};
    const vlkx_gpiote_input_pin_config_t cfg_none{nullptr, nullptr, &none};
    EXPECT_EQ(vlkx_gpiote_input_configure(kInst, 12, &cfg_none), 0);
    EXPECT_EQ(vlkx_gpiote_input_configure(kInst, 13, &cfg_other), 0);
  });
}

TEST_F(GpioteTest, TaskOutputDrivesThePin) {
  with_driver([] {
    uint8_t ch;
    ASSERT_EQ(vlkx_gpiote_channel_alloc(kInst, &ch), 0);
    const vlkx_gpiote_output_config_t out{VLK_GPIO_PIN_S0S1, VLK_GPIO_PIN_INPUT_DISCONNECT, VLK_GPIO_PIN_NOPULL};
    const vlkx_gpiote_task_config_t task{ch, VLKX_GPIOTE_POLARITY_TOGGLE, VLKX_GPIOTE_INITIAL_VALUE_HIGH};
    ASSERT_EQ(vlkx_gpiote_output_configure(kInst, 20, &out, &task), 0);
    vlkx_gpiote_out_task_enable(kInst, 20);
    // Enabling the task hands the pin to the channel, which drives the configured initial value,
    // high.
    EXPECT_TRUE(soc_gpio_level(20));
    // The OUT task follows the configured polarity, here toggle, so high becomes low. The set and
    // clear tasks below force their level whatever the polarity is.
    vlkx_gpiote_out_task_trigger(kInst, 20);
    EXPECT_FALSE(soc_gpio_level(20));
    vlkx_gpiote_set_task_trigger(kInst, 20);
    EXPECT_TRUE(soc_gpio_level(20));
    vlkx_gpiote_clr_task_trigger(kInst, 20);
    EXPECT_FALSE(soc_gpio_level(20));
    EXPECT_EQ(vlkx_gpiote_pin_uninit(kInst, 20), 0);
    EXPECT_EQ(vlkx_gpiote_channel_free(kInst, ch), 0);
  });
}

}  // namespace

// The GPIO driver of port 0 on the chip HAL, driven from outside through the
// simulated pins, in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel_run_end.h"
#include "rtos/gpio.h"
#include "rtos/kernel.h"
#include "soc/chip.h"
#include "vlkx/vlkx_gpio.h"

namespace {

// Carries the test body into the kernel's entry function, which can't capture anything itself.
std::function<void()> g_body;

// The body may capture locals by reference, because the kernel run is over before this returns.
// The location defaults to the caller's, so the result points at the test.
test_kernel::run_end run(std::function<void()> body,
                         const std::source_location &where = std::source_location::current()) {
  g_body = std::move(body);
  const int code = rtos_kernel_run(
      [] {
        g_body();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  return {code, where};
}

constexpr gpio_pin_t kDtr = 31;
constexpr gpio_pin_t kRi = 30;

class Gpio : public ::testing::Test {
 protected:
  // Pin levels and settings live in the simulated chip and outlast a test, so each one starts from
  // a reset and also leaves one behind. An outside drive on DTR is released separately.
  void SetUp() override { soc_reset(); }
  void TearDown() override {
    soc_gpio_input_release(kDtr);
    soc_reset();
  }

  // Drives the DTR pin from outside and lets the interrupt run.
  static void drive(bool level) {
    soc_gpio_input_set(kDtr, level);
    // The millisecond passes in virtual time and gives the interrupt its turn before the caller
    // looks at the events. It needs a running kernel, so this is called only from inside run.
    k_sleep(K_MSEC(1));
  }

  const device *port_ = DEVICE_GET(gpio0);
  // Active low: the logical value is the inverse of the pin's level, so a low DTR reads as 1
  // through the spec and as 0 through the raw call.
  const gpio_dt_spec dtr_{DEVICE_GET(gpio0), kDtr, GPIO_ACTIVE_LOW | GPIO_PULL_UP};
  const gpio_dt_spec ri_{DEVICE_GET(gpio0), kRi, GPIO_ACTIVE_LOW};
};

TEST_F(Gpio, LogicalLevelsHonourActiveLow) {
  run([&] {
    ASSERT_TRUE(gpio_is_ready_dt(&dtr_));
    ASSERT_EQ(gpio_pin_configure_dt(&dtr_, GPIO_INPUT), 0);
    EXPECT_EQ(gpio_pin_get_raw(port_, kDtr), 1);  // pull-up, nobody drives it
    EXPECT_EQ(gpio_pin_get_dt(&dtr_), 0);
    soc_gpio_input_set(kDtr, false);
    EXPECT_EQ(gpio_pin_get_raw(port_, kDtr), 0);
    EXPECT_EQ(gpio_pin_get_dt(&dtr_), 1);

    ASSERT_EQ(gpio_pin_configure_dt(&ri_, GPIO_OUTPUT_INACTIVE), 0);
    EXPECT_TRUE(soc_gpio_level(kRi));  // inactive = high
    struct Step {
      bool logical;
      int value;
      bool level;
    };
    // RI starts high, and each row changes the level, so a call that does nothing can't pass. A
    // logical 1 pulls the pin low, while a raw 1 drives it high.
    for (const Step &s : {Step{true, 1, false}, Step{true, 0, true}, Step{false, 0, false}, Step{false, 1, true}}) {
      ASSERT_EQ(s.logical ? gpio_pin_set_dt(&ri_, s.value) : gpio_pin_set_raw(port_, kRi, s.value), 0);
      EXPECT_EQ(soc_gpio_level(kRi), s.level) << s.logical << " " << s.value;
    }
    // Pins run from 0 to 31, so 32 is the first invalid number. The next line asks for both pulls
    // at once, which is refused as unsupported, not as a bad argument.
    EXPECT_EQ(gpio_pin_configure(port_, 32, GPIO_INPUT), -EINVAL);
    EXPECT_EQ(gpio_pin_configure(port_, kDtr, GPIO_INPUT | GPIO_PULL_UP | GPIO_PULL_DOWN), -ENOTSUP);
  });
}

std::vector<std::string> g_events;

void on_dtr(const device *port, gpio_callback *, gpio_port_pins_t pins) {
  // The leading digit is 1 only when the mask holds the DTR bit and no other. The level is read
  // logically, so a low pin gives "1asserted".
  g_events.push_back(std::to_string(pins == (1u << kDtr)) + (gpio_pin_get(port, kDtr) ? "asserted" : "deasserted"));
}

TEST_F(Gpio, EdgeInterruptsRunCallbacks) {
  struct Case {
    const char *name;
    gpio_flags_t mode;
    std::vector<std::string> events;  // for the edges low, high, low, high
  };
  // The pull-up holds the pin high at first, so the first low is a real edge. The pin is active
  // low, which makes "to active" the same as falling; mapping it to rising would give two
  // "1deasserted".
  const Case cases[] = {
      {"both", GPIO_INT_EDGE_BOTH, {"1asserted", "1deasserted", "1asserted", "1deasserted"}},
      {"rising", GPIO_INT_EDGE_RISING, {"1deasserted", "1deasserted"}},
      {"falling", GPIO_INT_EDGE_FALLING, {"1asserted", "1asserted"}},
      {"to active", GPIO_INT_EDGE_TO_ACTIVE, {"1asserted", "1asserted"}},
  };
  for (const Case &c : cases) {
    g_events.clear();
    run([&] {
      static gpio_callback cb;
      ASSERT_EQ(gpio_pin_configure_dt(&dtr_, GPIO_INPUT), 0);
      gpio_init_callback(&cb, on_dtr, 1u << kDtr);
      ASSERT_EQ(gpio_add_callback_dt(&dtr_, &cb), 0);
      // A second entry would double every event in the expected lists. It also means that one
      // removal is enough and the second finds nothing.
      ASSERT_EQ(gpio_add_callback_dt(&dtr_, &cb), 0);  // once only
      ASSERT_EQ(gpio_pin_interrupt_configure_dt(&dtr_, c.mode), 0);
      for (bool level : {false, true, false, true}) {
        drive(level);
      }
      EXPECT_EQ(g_events, c.events) << c.name;

      g_events.clear();
      ASSERT_EQ(gpio_remove_callback(port_, &cb), 0);
      EXPECT_EQ(gpio_remove_callback(port_, &cb), -EINVAL);
      // The interrupt is still enabled here, so these edges show that the removal alone silences
      // the callback.
      drive(false);
      drive(true);
      EXPECT_TRUE(g_events.empty()) << c.name;
      ASSERT_EQ(gpio_pin_interrupt_configure_dt(&dtr_, GPIO_INT_DISABLE), 0);
    });
    soc_gpio_input_release(kDtr);
  }
}

// A callback that removes itself in the interrupt, as a one-shot wake-up does.
gpio_callback g_once;
int g_once_calls;
void on_once(const device *port, gpio_callback *cb, gpio_port_pins_t) {
  g_once_calls++;
  // The driver is still going through its callbacks when this removes one, so its walk must not
  // depend on the entry it has just called.
  EXPECT_EQ(gpio_remove_callback(port, cb), 0);
}

// The wake-up sense a start-up step sets on DTR survives its edge interrupt.
TEST_F(Gpio, CallbackMayRemoveItselfAndEdgesLeaveTheSense) {
  g_events.clear();
  g_once_calls = 0;
  run([&] {
    static gpio_callback cb;
    // Set before the pin is configured, so both the configuration and the two edges that follow
    // have to keep it.
    vlk_gpio_cfg_sense_set(kDtr, VLK_GPIO_PIN_SENSE_LOW);
    ASSERT_EQ(gpio_pin_configure_dt(&dtr_, GPIO_INPUT), 0);
    gpio_init_callback(&cb, on_dtr, 1u << kDtr);
    gpio_init_callback(&g_once, on_once, 1u << kDtr);
    ASSERT_EQ(gpio_add_callback(port_, &cb), 0);
    ASSERT_EQ(gpio_add_callback(port_, &g_once), 0);
    ASSERT_EQ(gpio_pin_interrupt_configure_dt(&dtr_, GPIO_INT_EDGE_BOTH), 0);
    drive(false);
    drive(true);
    EXPECT_EQ(g_once_calls, 1);
    // The other callback on the pin must see both edges, including the first, during which g_once
    // leaves the list.
    EXPECT_EQ(g_events, (std::vector<std::string>{"1asserted", "1deasserted"}));
    EXPECT_EQ(vlk_gpio_pin_sense_get(kDtr), VLK_GPIO_PIN_SENSE_LOW);
    ASSERT_EQ(gpio_pin_interrupt_configure_dt(&dtr_, GPIO_INT_DISABLE), 0);
    // The callback is still registered, so the count stays at 2 only because the pin's interrupt
    // is off.
    drive(false);
    EXPECT_EQ(g_events.size(), 2u);
    gpio_remove_callback(port_, &cb);
  });
}

TEST(GpioApi, PortsWithoutCallbacksSayNotSupported) {
  // The first operation, the pin configuration, is the only one present, so calls that need
  // another must find a null entry and answer -ENOSYS instead of jumping to it.
  static const gpio_driver_api api = {
      [](const device *, gpio_pin_t, gpio_flags_t) { return 0; }, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr,                                                    nullptr,
  };
  static const gpio_driver_config cfg = {0xFF};
  static gpio_driver_data data = {};
  static device_state state = {true, 0};
  static const device port = {"fake", &cfg, &api, &state, &data, nullptr, nullptr, nullptr};
  gpio_callback cb;
  gpio_init_callback(&cb, on_dtr, 1);
  EXPECT_EQ(gpio_add_callback(&port, &cb), -ENOSYS);
  EXPECT_EQ(gpio_remove_callback(&port, &cb), -ENOSYS);
  EXPECT_EQ(gpio_pin_interrupt_configure(&port, 0, GPIO_INT_EDGE_BOTH), -ENOSYS);
  EXPECT_EQ(gpio_pin_configure(&port, 0, GPIO_INPUT | GPIO_ACTIVE_LOW), 0);
  // The driver's function above does nothing but return 0, so the bit for pin 0 was set by the
  // common GPIO layer, which keeps the active-low state for the drivers.
  EXPECT_EQ(data.invert, 1u);
}

}  // namespace

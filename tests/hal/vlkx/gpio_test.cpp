/*
 * GPIO pin configuration: only the given fields change.
 */
#include "hal_test_support.h"
#include "soc/regs/gpio.h"
#include "vlkx/vlkx_gpio.h"

namespace {

using GpioTest = HalTest;

// A null pointer tells the reconfigure call to leave that field as it is, so the first
// configuration must still show through wherever null is passed.
TEST_F(GpioTest, ReconfigureRewritesOnlyTheGivenFields) {
  vlk_gpio_cfg(14, VLK_GPIO_PIN_DIR_OUTPUT, VLK_GPIO_PIN_INPUT_DISCONNECT, VLK_GPIO_PIN_PULLDOWN, VLK_GPIO_PIN_H0H1,
               VLK_GPIO_PIN_NOSENSE);
  const vlk_gpio_pin_pull_t pull = VLK_GPIO_PIN_PULLUP;
  const vlk_gpio_pin_sense_t sense = VLK_GPIO_PIN_SENSE_LOW;
  vlk_gpio_reconfigure(14, nullptr, nullptr, &pull, nullptr, &sense);
  // The expected value is 0x3030F: direction 0x1, disconnected input 0x2 and drive 3 << 8 remain
  // from the first call, while pull 3 << 2 and sense 3 << 16 are the two fields passed in.
  EXPECT_EQ(SOC_P0_NS.PIN_CNF(14).read(), 0x1u | 0x2u | (3u << 2) | (3u << 8) | (3u << 16));
  vlk_gpio_cfg_sense_set(14, VLK_GPIO_PIN_NOSENSE);
  EXPECT_EQ(vlk_gpio_pin_sense_get(14), VLK_GPIO_PIN_NOSENSE);
  EXPECT_TRUE(vlk_gpio_pin_dir_is_output(14));
  vlk_gpio_cfg_default(14);
  EXPECT_EQ(SOC_P0_NS.PIN_CNF(14).read(), SOC_GPIO_PIN_CNF_RESET);
}

TEST_F(GpioTest, PinAccess) {
  EXPECT_TRUE(vlk_gpio_pin_present_check(31));
  EXPECT_FALSE(vlk_gpio_pin_present_check(32));
  vlk_gpio_cfg(30, VLK_GPIO_PIN_DIR_OUTPUT, VLK_GPIO_PIN_INPUT_CONNECT, VLK_GPIO_PIN_NOPULL, VLK_GPIO_PIN_S0S1,
               VLK_GPIO_PIN_NOSENSE);
  vlk_gpio_pin_set(30);
  EXPECT_TRUE(soc_gpio_level(30));
  // Reading the level back needs the input connected, which is why this pin is configured with it
  // although it is an output.
  EXPECT_EQ(vlk_gpio_pin_read(30), 1u);
  vlk_gpio_pin_toggle(30);
  EXPECT_FALSE(soc_gpio_level(30));
  EXPECT_EQ(vlk_gpio_pin_out_read(30), 0u);

  vlk_gpio_cfg(26, VLK_GPIO_PIN_DIR_INPUT, VLK_GPIO_PIN_INPUT_CONNECT, VLK_GPIO_PIN_PULLUP, VLK_GPIO_PIN_S0S1,
               VLK_GPIO_PIN_NOSENSE);
  // Nothing drives pin 26 from outside yet, so the pull-up alone makes it read high.
  EXPECT_EQ(vlk_gpio_pin_read(26), 1u);
  soc_gpio_input_set(26, false);
  EXPECT_EQ(vlk_gpio_port_in_read() & (1u << 26), 0u);
  soc_gpio_input_release(26);
}

}  // namespace

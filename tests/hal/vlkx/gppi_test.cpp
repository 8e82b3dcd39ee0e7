/*
 * DPPI connections: registers written, refusals, and a connection that
 * really carries an event to a task.
 */
#include "hal_test_support.h"
#include "soc/regs/dppi.h"
#include "vlkx/vlkx_gpiote.h"
#include "vlkx/vlkx_gppi.h"

namespace {

using GppiTest = HalTest;

// The tests reach each endpoint's connection register at its address plus 0x80: publish for the
// event, subscribe for the task.
const uint32_t kEvent = SOC_GPIOTE1_NS.EVENTS_IN(0).addr;
const uint32_t kTask = SOC_GPIOTE1_NS.TASKS_OUT(1).addr;

TEST_F(GppiTest, ConnectionWritesPublishAndSubscribeAndEnables) {
  // Mask 0x3 offers channels 0 and 1. The check below expects 1, so the higher free channel goes
  // first.
  vlkx_gppi_t gppi{0x3, 0x3F};
  vlkx_gppi_init(&gppi);
  uint8_t ch = 0xFF;
  ASSERT_EQ(vlkx_gppi_conn_alloc(kEvent, kTask, &ch), 0);
  EXPECT_EQ(ch, 1);
  EXPECT_EQ(soc_reg_read(kEvent + 0x80), SOC_DPPI_EN | 1u);
  EXPECT_EQ(soc_reg_read(kTask + 0x80), SOC_DPPI_EN | 1u);
  EXPECT_EQ(SOC_DPPIC_NS.CHEN().read(), 0u); /* not enabled yet */
  vlkx_gppi_conn_enable(ch);
  EXPECT_EQ(SOC_DPPIC_NS.CHEN().read(), 1u << 1);

  /* The connection works: a rising edge on P0.3 toggles P0.4. */
  soc_gpio_input_set(3, false);
  // The pin was driven low beforehand, so raising it later is a genuine low-to-high edge.
  SOC_GPIOTE1_NS.CONFIG(0).write(SOC_GPIOTE_MODE_EVENT | 3u << SOC_GPIOTE_CONFIG_PSEL_Pos |
                                 SOC_GPIOTE_POLARITY_LOTOHI << SOC_GPIOTE_CONFIG_POLARITY_Pos);
  SOC_GPIOTE1_NS.CONFIG(1).write(SOC_GPIOTE_MODE_TASK | 4u << SOC_GPIOTE_CONFIG_PSEL_Pos |
                                 SOC_GPIOTE_POLARITY_TOGGLE << SOC_GPIOTE_CONFIG_POLARITY_Pos);
  // The edge fires IN(0), which publishes on channel 1; OUT(1) subscribes to it and toggles pin 4
  // high.
  soc_gpio_input_set(3, true);
  EXPECT_TRUE(soc_gpio_level(4));
  soc_gpio_input_release(3);
}

TEST_F(GppiTest, AlreadyConnectedSidesAreRefusedWithoutTakingAChannel) {
  vlkx_gppi_t gppi{0xFF, 0x3F};
  vlkx_gppi_init(&gppi);
  // Marks the event side as already connected, to channel 5.
  soc_reg_write(kEvent + 0x80, SOC_DPPI_EN | 5);
  uint8_t ch;
  EXPECT_EQ(vlkx_gppi_conn_alloc(kEvent, kTask, &ch), -EINVAL);
  EXPECT_EQ(gppi.ch_mask, 0xFF);
  // With the event side free again, the next refusal can come only from the task side.
  soc_reg_write(kEvent + 0x80, 0);
  soc_reg_write(kTask + 0x80, SOC_DPPI_EN | 5);
  EXPECT_EQ(vlkx_gppi_conn_alloc(kEvent, kTask, &ch), -EINVAL);
  EXPECT_EQ(gppi.ch_mask, 0xFF);
}

TEST_F(GppiTest, ChannelsRunOut) {
  vlkx_gppi_t gppi{0x1, 0};
  vlkx_gppi_init(&gppi);
  uint8_t ch;
  // Takes channel 0, the single one in mask 0x1, so the following requests find none.
  EXPECT_EQ(vlkx_gppi_domain_conn_alloc(0, 0, &ch), 0);
  EXPECT_EQ(ch, 0);
  EXPECT_EQ(vlkx_gppi_domain_conn_alloc(0, 0, &ch), -ENOMEM);
  EXPECT_EQ(vlkx_gppi_conn_alloc(kEvent, kTask, &ch), -ENOMEM);
  // A failed allocation must not leave the event half connected.
  EXPECT_EQ(soc_reg_read(kEvent + 0x80), 0u);
}

}  // namespace

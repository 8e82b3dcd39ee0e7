/*
 * The clock front end and its sub-drivers with a handler, through the
 * clock/power interrupt (5). The drivers initialise once per program, so
 * one test walks through the sequence.
 */
#include <vector>

#include "hal_test_support.h"
#include "soc/regs/clock_power.h"
#include "vlkx/vlkx_clock.h"

namespace {

std::vector<vlkx_clock_evt_type_t> g_events;

void on_clock(vlkx_clock_evt_type_t evt) { g_events.push_back(evt); }
void clock_isr(const void *) { vlkx_power_clock_irq_handler(); }

using ClockTest = HalTest;

TEST_F(ClockTest, StartsReportAndStopsEnd) {
  run_in_kernel([] {
    IRQ_CONNECT(VLKX_CLOCK_POWER_IRQ, 1, clock_isr, nullptr, 0);
    ASSERT_EQ(vlkx_clock_init(on_clock), 0);
    EXPECT_EQ(vlkx_clock_init(on_clock), -EALREADY);
    EXPECT_EQ(SOC_CLOCK_POWER_NS.LFCLKSRC().read(), SOC_CLOCK_LFCLK_SRC_RC);
    vlkx_clock_enable();
    EXPECT_TRUE(irq_is_enabled(VLKX_CLOCK_POWER_IRQ));

    vlkx_clock_start(VLK_CLOCK_DOMAIN_HFCLK);
    k_msleep(1);
    EXPECT_EQ(g_events, std::vector<vlkx_clock_evt_type_t>{VLKX_CLOCK_EVT_HFCLK_STARTED});

    /* LF: up on the RC oscillator, then switched to the crystal, reported once. */
    g_events.clear();
    vlkx_clock_start(VLK_CLOCK_DOMAIN_LFCLK);
    k_msleep(1);
    EXPECT_EQ(g_events, std::vector<vlkx_clock_evt_type_t>{VLKX_CLOCK_EVT_LFCLK_STARTED});
    EXPECT_EQ(soc_clock_lf_starts(), 2u);
    EXPECT_EQ(SOC_CLOCK_POWER_NS.LFCLKSTAT().read(), SOC_CLOCK_STAT_RUNNING | SOC_CLOCK_LFCLK_SRC_XTAL);

    /* Started again while it runs from the crystal: restarted with the crystal. */
    g_events.clear();
    vlkx_clock_start(VLK_CLOCK_DOMAIN_LFCLK);
    k_msleep(1);
    EXPECT_EQ(soc_clock_lf_starts(), 3u);
    EXPECT_EQ(SOC_CLOCK_POWER_NS.LFCLKSRC().read(), SOC_CLOCK_LFCLK_SRC_XTAL);
    EXPECT_EQ(g_events, std::vector<vlkx_clock_evt_type_t>{VLKX_CLOCK_EVT_LFCLK_STARTED});

    /* A start already triggered but not running yet is only waited for. */
    vlkx_clock_stop(VLK_CLOCK_DOMAIN_LFCLK);
    g_events.clear();
    soc_clock_set_manual_start(true);
    SOC_CLOCK_POWER_NS.LFCLKSRC().write(SOC_CLOCK_LFCLK_SRC_RC);
    SOC_CLOCK_POWER_NS.TASKS_LFCLKSTART().write(1);
    vlkx_clock_start(VLK_CLOCK_DOMAIN_LFCLK);
    EXPECT_EQ(soc_clock_lf_starts(), 4u);
    soc_clock_complete_starts(); /* RC started: the driver switches to the crystal */
    k_msleep(1);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(soc_clock_lf_starts(), 5u);
    soc_clock_complete_starts();
    k_msleep(1);
    EXPECT_EQ(g_events, std::vector<vlkx_clock_evt_type_t>{VLKX_CLOCK_EVT_LFCLK_STARTED});
    soc_clock_set_manual_start(false);

    /* Stops that never finish end after their polling. */
    soc_clock_set_stuck_running(true, true);
    int64_t before = k_uptime_get();
    vlkx_clock_stop(VLK_CLOCK_DOMAIN_HFCLK);
    vlkx_clock_stop(VLK_CLOCK_DOMAIN_LFCLK);
    EXPECT_GE(k_uptime_get() - before, 20);
    EXPECT_TRUE(SOC_CLOCK_POWER_NS.HFCLKSTAT().read() & SOC_CLOCK_STAT_RUNNING);
    soc_clock_set_stuck_running(false, false);
    vlkx_clock_stop(VLK_CLOCK_DOMAIN_HFCLK);
    EXPECT_EQ(SOC_CLOCK_POWER_NS.HFCLKSTAT().read(), 0u);
  });
}

}  // namespace

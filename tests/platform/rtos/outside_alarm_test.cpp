// Alarms of outside agents: armed from host threads outside the firmware,
// they stop virtual time at their tick and run in interrupt context.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "kernel_run_end.h"
#include "rtos/kernel.h"

namespace {

// rtos_kernel_run gets a lambda without captures, so the body travels through this global and may
// itself capture.
std::function<void()> g_body;

// The default argument is evaluated at the call, so where names the line of the calling test, not
// a line in here.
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

K_SEM_DEFINE(g_sem, 0, 10);
int g_fired;
bool g_in_isr;

// Adds the number behind arg, so the sum tells which alarms fired: 1 for one, 10 for ten, 11 for
// both. The semaphore is given last, so a woken thread finds both globals set.
void on_alarm(void *arg) {
  g_fired += *static_cast<int *>(arg);
  g_in_isr = k_is_in_isr();
  k_sem_give(&g_sem);
}

constexpr int64_t kSecond = CONFIG_SYS_CLOCK_TICKS_PER_SEC;

TEST(OutsideAlarm, WakesAWaitWithoutDeadlineAtItsTick) {
  g_fired = 0;
  static int one = 1;
  ASSERT_EQ(run([] {
              // The semaphore outlives a run; a count left over would end the wait at once.
              k_sem_reset(&g_sem);
              const int64_t t0 = k_uptime_ticks();
              // The join makes sure that the alarm is armed before this thread waits; after that,
              // nothing but the alarm can end the K_FOREVER wait.
              std::thread agent([t0] { EXPECT_EQ(rtos_outside_alarm_set(on_alarm, &one, t0 + 5 * kSecond), 0); });
              agent.join();
              EXPECT_EQ(k_sem_take(&g_sem, K_FOREVER), 0);
              EXPECT_EQ(k_uptime_ticks() - t0, 5 * kSecond);
              EXPECT_TRUE(g_in_isr);
            }),
            0);
  EXPECT_EQ(g_fired, 1);
}

TEST(OutsideAlarm, StopsTimeBeforeALaterTimeOutAndCanBeMovedOrCancelled) {
  g_fired = 0;
  static int one = 1, ten = 10;
  ASSERT_EQ(run([] {
              k_sem_reset(&g_sem);
              const int64_t t0 = k_uptime_ticks();
              ASSERT_EQ(rtos_outside_alarm_set(on_alarm, &one, t0 + 8 * kSecond), 0);
              // Callback and argument together identify an alarm: the same pair moves it from 8 s
              // to 3 s, while &ten below makes a second one.
              ASSERT_EQ(rtos_outside_alarm_set(on_alarm, &one, t0 + 3 * kSecond), 0);  // moved
              ASSERT_EQ(rtos_outside_alarm_set(on_alarm, &ten, t0 + 2 * kSecond), 0);
              ASSERT_EQ(rtos_outside_alarm_set(on_alarm, &ten, -1), 0);  // cancelled
              EXPECT_EQ(k_sem_take(&g_sem, K_SECONDS(10)), 0);
              EXPECT_EQ(k_uptime_ticks() - t0, 3 * kSecond);
              // This wait lasts until 13 s, past the 8 s first set, so it would also notice an
              // alarm left at its old time.
              EXPECT_EQ(k_sem_take(&g_sem, K_SECONDS(10)), -EAGAIN) << "each alarm fires once";
            }),
            0);
  EXPECT_EQ(g_fired, 1);
}

TEST(OutsideAlarm, AnAlarmOfAnEndedRunDoesNotCarryOver) {
  g_fired = 0;
  static int one = 1;
  ASSERT_EQ(run([] { ASSERT_EQ(rtos_outside_alarm_set(on_alarm, &one, k_uptime_ticks() + kSecond * 100), 0); }), 0);
  ASSERT_EQ(run([] {
              k_sem_reset(&g_sem);
              // Waits past the 100 s at which the first run's alarm would have fired.
              EXPECT_EQ(k_sem_take(&g_sem, K_SECONDS(200)), -EAGAIN);
              const int64_t t0 = k_uptime_ticks();
              ASSERT_EQ(rtos_outside_alarm_set(on_alarm, &one, t0 + kSecond), 0);
              EXPECT_EQ(k_sem_take(&g_sem, K_SECONDS(5)), 0);
              EXPECT_EQ(k_uptime_ticks() - t0, kSecond);
            }),
            0);
  EXPECT_EQ(g_fired, 1);
}

}  // namespace

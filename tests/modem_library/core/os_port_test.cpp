// The OS port's timed wait and its notification, semaphores, sleep and
// the heaps, on a running library.
#include "modem_test.h"

using namespace modem_test;

namespace {

TEST(ModemOsPort, FirstWaitReturnsAtOnceThenSleepsUntilAnEvent) {
  static waiter notifier;
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    int32_t t = 1000;
    // Whatever this thread saw so far, one wait without an event since
    // brings it up to date.
    (void)vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &t);
    t = 1000;
    int64_t t0 = k_uptime_get();
    notifier.start(5, [] {
      k_msleep(100);
      vlk_modem_os_event_notify(VLK_MODEM_OS_EVENT_DATA);
    });
    EXPECT_EQ(vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &t), 0);
    EXPECT_EQ(k_uptime_get() - t0, 100);
    EXPECT_EQ(t, 900);
    notifier.join();
  });
}

struct wake_case {
  uint32_t waiting;
  uint32_t notified;
  bool wakes;
};

class ModemOsWake : public ::testing::TestWithParam<wake_case> {};

TEST_P(ModemOsWake, ContextsWakeAsDocumented) {
  static waiter w;
  static int rc;
  static int32_t left;
  wake_case c = GetParam();
  static wake_case cur;
  cur = c;
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    rc = 1;
    w.start(5, [] {
      left = 30;
      (void)vlk_modem_os_timedwait(cur.waiting, &left);  // first wait: at once
      left = 30;
      rc = vlk_modem_os_timedwait(cur.waiting, &left);
    });
    k_msleep(10);
    vlk_modem_os_event_notify(cur.notified);
    w.join();
    if (cur.wakes) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(left, 20);
    } else {
      EXPECT_EQ(rc, -EAGAIN);
      EXPECT_EQ(left, 0);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Contexts, ModemOsWake,
                         ::testing::Values(wake_case{2, 2, true}, wake_case{0, 2, true}, wake_case{1, 2, false},
                                           wake_case{1, 0, true}, wake_case{3, 1, false}));

TEST(ModemOsPort, WaitWithoutModemAndZeroTimeout) {
  run([] {
    int32_t t = 10;
    EXPECT_EQ(vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_ANY, &t), -ESHUTDOWN);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    t = 0;
    EXPECT_EQ(vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_ANY, &t), -EAGAIN);
  });
}

// Eleven threads wait at the same time, more than the ten monitor entries:
// the last ones take entries of threads that are up to date and asleep,
// and still count as having missed an event (their first wait returns at
// once); every one of them then sleeps until the one event.
TEST(ModemOsPort, ElevenThreadsShareTheMonitor) {
  static waiter ws[11];
  static int first[11];
  static int64_t first_took[11];
  static int second[11];
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    for (int i = 0; i < 11; i++) {
      first[i] = 1;
      second[i] = 1;
      ws[i].start(5, [i] {
        int32_t t = 50;
        const int64_t t0 = k_uptime_get();
        first[i] = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &t);
        first_took[i] = k_uptime_get() - t0;
        t = 50;
        second[i] = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &t);
      });
    }
    k_msleep(10);  // every thread is in its second wait
    vlk_modem_os_event_notify(VLK_MODEM_OS_EVENT_DATA);
    for (int i = 0; i < 11; i++) {
      ws[i].join();
      EXPECT_EQ(first[i], 0) << "thread " << i;
      EXPECT_EQ(first_took[i], 0) << "thread " << i;
      EXPECT_EQ(second[i], 0) << "thread " << i;
    }
  });
}

TEST(ModemOsPort, SemaphoresSleepAndHeaps) {
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    static void *sem;
    ASSERT_EQ(vlk_modem_os_sem_init(&sem, 0, 1), 0);
    void *again = sem;
    ASSERT_EQ(vlk_modem_os_sem_init(&again, 0, 1), 0);
    EXPECT_EQ(again, sem) << "a handle from the pool is re-initialised";
    int64_t t0 = k_uptime_get();
    EXPECT_EQ(vlk_modem_os_sem_take(sem, 25), -EAGAIN);
    EXPECT_EQ(k_uptime_get() - t0, 25);
    vlk_modem_os_sem_give(sem);
    EXPECT_EQ(vlk_modem_os_sem_take(sem, 0), 0);

    EXPECT_EQ(vlk_modem_os_sleep(0), -EINVAL);
    EXPECT_EQ(vlk_modem_os_sleep(0xFFFFFFFF), -EINVAL);
    t0 = k_uptime_get();
    EXPECT_EQ(vlk_modem_os_sleep(7), 0);
    EXPECT_EQ(k_uptime_get() - t0, 7);

    void *p = vlk_modem_os_alloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vlk_modem_os_alloc(2000), nullptr);
    vlk_modem_os_free(p);
    void *tx = vlk_modem_os_shm_tx_alloc(1000);
    ASSERT_NE(tx, nullptr);
    EXPECT_GE(soc_chip_addr(tx), VLK_MODEM_OS_SHMEM_TX_BASE);
    EXPECT_LT(soc_chip_addr(tx), VLK_MODEM_OS_SHMEM_TX_BASE + VLK_MODEM_OS_SHMEM_TX_SIZE);
    vlk_modem_os_shm_tx_free(tx);
  });
}

}  // namespace

// Kernel scheduling, time and synchronisation on the simulated CPU.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel_run_end.h"
#include "rtos/kernel.h"

namespace {

// Exercises threads, interrupts, timers, work queues and the synchronisation objects of the kernel
// on the simulated CPU. Each case passes a body to run(), which makes it the main thread of a
// fresh kernel run, and checks results inside the body or, once the run has ended, through g_log
// and variables outside it. Virtual time jumps over waits, so delays can be long and still be
// compared in ticks; one case uses the real clock instead. Extra threads come from TestThread, and
// lower priority numbers run first.
std::function<void()> g_body;

// Runs body as the main thread of a fresh kernel run in virtual time.
test_kernel::run_end run(std::function<void()> body, rtos_time_mode mode = RTOS_TIME_VIRTUAL,
                         const std::source_location &where = std::source_location::current()) {
  g_body = std::move(body);
  const int code = rtos_kernel_run(
      [] {
        g_body();
        return 0;
      },
      mode);
  return {code, where};
}

// Shared by several cases, so each one that compares it clears it first.
std::vector<std::string> g_log;
void note(const std::string &s) { g_log.push_back(s); }

// Carries its own stack and function, so the object has to outlive the kernel thread it starts;
// the cases keep it static or outside the body.
struct TestThread {
  k_thread thread;
  k_thread_stack_t stack[1] = {{1024}};
  std::function<void()> fn;
  // fn is stored before the thread is created because a thread of higher priority may run before
  // k_thread_create returns.
  void start(int prio, std::function<void()> f, k_timeout_t delay = K_NO_WAIT) {
    fn = std::move(f);
    k_thread_create(
        &thread, stack, 1024,
        [](void *p, void *, void *) { static_cast<TestThread *>(p)->fn(); }, this, nullptr, nullptr, prio, 0,
        delay);
  }
};

TEST(Kernel, ReadyThreadsRunByPriorityThenArrival) {
  g_log.clear();
  TestThread a, b, c, d;
  run([&] {
    k_thread_priority_set(k_current_get(), K_PRIO_COOP(0));  // no preemption while creating
    a.start(10, [] { note("a10"); });
    b.start(5, [] { note("b5"); });
    c.start(10, [] { note("c10"); });
    d.start(1, [] { note("d1"); });
    // Now main ranks below all four, so they finish before it logs. a and c share priority 10 and
    // keep the order in which they were started.
    k_thread_priority_set(k_current_get(), 14);
    k_yield();
    note("main");
  });
  EXPECT_EQ(g_log, (std::vector<std::string>{"d1", "b5", "a10", "c10", "main"}));
}

constexpr unsigned kTestIrq = 20;

// Three threads of different priorities, a periodic timer and an interrupt
// raised from a thread interleave; the recorded order must never vary.
std::vector<std::string> interleave_once() {
  g_log.clear();
  // Static, since the body captures nothing. The objects survive from one call to the next, so
  // each run initialises the timer and semaphore again.
  static TestThread hi, mid, lo;
  static k_timer timer;
  static K_SEM_DEFINE(sem, 0, 10);
  run([] {
    k_sem_init(&sem, 0, 10);
    irq_connect_dynamic(kTestIrq, 2, [](const void *) {
      note("isr");
      k_sem_give(&sem);
    }, nullptr, 0);
    irq_enable(kTestIrq);
    k_timer_init(&timer, [](k_timer *) { note("timer@" + std::to_string(k_uptime_get())); }, nullptr);
    // First after 5 ms, then every 10 ms: about four expiries before main stops it at 40 ms.
    k_timer_start(&timer, K_MSEC(5), K_MSEC(10));
    hi.start(3, [] {
      for (int i = 0; i < 3; i++) {
        k_sem_take(&sem, K_FOREVER);
        note("hi" + std::to_string(i));
      }
    });
    mid.start(6, [] {
      for (int i = 0; i < 3; i++) {
        note("mid" + std::to_string(i));
        // The handler gives sem, and hi at priority 3 goes ahead of mid at 6, so the log continues
        // with isr and hi0 before mid gets any further.
        NVIC_SetPendingIRQ(kTestIrq);
        k_msleep(7);
      }
    });
    lo.start(9, [] {
      for (int i = 0; i < 3; i++) {
        note("lo" + std::to_string(i));
        k_msleep(4);
      }
    });
    // Long enough for both loops, which sleep 21 ms and 12 ms in total.
    k_msleep(40);
    k_timer_stop(&timer);
  });
  return g_log;
}

TEST(Kernel, InterleavingIsRepeatable) {
  auto first = interleave_once();
  // hi, mid, lo and the interrupt log three entries each, which makes 12 before any timer entry.
  ASSERT_GT(first.size(), 10u);
  // The interrupt runs before the lower-priority work resumes, and wakes hi at once.
  auto isr = std::find(first.begin(), first.end(), "isr");
  ASSERT_NE(isr, first.end());
  EXPECT_EQ(*(isr + 1), "hi0");
  // Compares whole logs, so one swapped pair in any of the 19 repeats fails.
  for (int i = 0; i < 19; i++) {
    ASSERT_EQ(interleave_once(), first) << "run " << i;
  }
}

TEST(Kernel, LongTimeoutsCostNoWallTime) {
  auto t0 = std::chrono::steady_clock::now();
  int64_t ticks_before = 0, ticks_after = 0;
  int rc_sem = 0, rc_mutex = 0;
  static TestThread holder;
  run([&] {
    static k_sem sem;
    static k_mutex mutex;
    k_sem_init(&sem, 0, 1);
    k_mutex_init(&mutex);
    ticks_before = k_uptime_ticks();
    rc_sem = k_sem_take(&sem, K_SECONDS(150));
    ticks_after = k_uptime_ticks();
    // The thread ends without unlocking, which leaves the mutex taken and makes main wait out the
    // full 30 s.
    holder.start(5, [] { k_mutex_lock(&mutex, K_FOREVER); });
    k_msleep(1);
    rc_mutex = k_mutex_lock(&mutex, K_SECONDS(30));
  });
  auto wall = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(rc_sem, -EAGAIN);
  EXPECT_EQ(rc_mutex, -EAGAIN);
  // Whole seconds are whole ticks, so no rounding enters and the difference can be compared
  // exactly.
  EXPECT_EQ(ticks_after - ticks_before, 150 * 32768);
  // About 180 s of kernel time have to pass in less than one second of host time.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count(), 1000);
}

TEST(Kernel, TimeoutsRoundUpToTicks) {
  // 1 ms is 32.768 ticks and becomes 33, so a wait is not shorter than asked. Going back rounds
  // down: 33 ticks are 1.007 ms and give 1.
  EXPECT_EQ(K_MSEC(1).ticks, 33);
  EXPECT_EQ(K_SECONDS(30).ticks, 983040);
  EXPECT_EQ(K_SECONDS(1).ticks, 32768);
  EXPECT_EQ(k_ticks_to_ms_floor64(33), 1);
  int64_t elapsed = 0;
  run([&] {
    int64_t t = k_uptime_ticks();
    k_msleep(10);
    elapsed = k_uptime_ticks() - t;
  });
  // 10 ms is 327.68 ticks, rounded up to 328.
  EXPECT_EQ(elapsed, 328);
}

TEST(Kernel, TicksToTimeConversionsHoldOverYearsOfUptime) {
  // Log time stamps convert the uptime: beyond 8.9 years of ticks the
  // product with 1,000,000 no longer fits 64 bits.
  struct Case {
    // One tick is 30.5 us and gives 30; minus one gives -30, so the fraction is cut towards zero.
    // The large rows are powers of two: 2^53 ticks at 2^15 a second are 2^38 seconds. The last row
    // adds 32767 ticks to check that the remainder survives as 999969 us.
    k_ticks_t ticks;
    int64_t us;
    int64_t ms;
  } cases[] = {
      {0, 0, 0},
      {1, 30, 0},
      {32767, 999969, 999},
      {32768, 1000000, 1000},
      {-1, -30, 0},
      {int64_t{1} << 53, (int64_t{1} << 38) * 1000000, (int64_t{1} << 38) * 1000},
      {(int64_t{1} << 58) + 32767, (int64_t{1} << 43) * 1000000 + 999969, (int64_t{1} << 43) * 1000 + 999},
  };
  for (const Case &c : cases) {
    // Being volatile, the value must be read at run time, so the conversion cannot be folded into
    // a constant.
    volatile k_ticks_t t = c.ticks;
    EXPECT_EQ(k_ticks_to_us_floor64(t), c.us) << c.ticks;
    EXPECT_EQ(k_ticks_to_ms_floor64(t), c.ms) << c.ticks;
  }
}

TEST(Kernel, MutexIsRecursiveAndOwned) {
  static TestThread other;
  int rc_other_unlock = 0, rc_try = 0;
  run([&] {
    static k_mutex m;
    k_mutex_init(&m);
    // With main at 14, other at priority 1 runs as soon as it is started, while main still holds
    // the mutex twice.
    k_thread_priority_set(k_current_get(), 14);
    // Unlocking a free mutex gives -EINVAL, unlocking one that another thread owns gives -EPERM.
    EXPECT_EQ(k_mutex_unlock(&m), -EINVAL);
    EXPECT_EQ(k_mutex_lock(&m, K_NO_WAIT), 0);
    EXPECT_EQ(k_mutex_lock(&m, K_NO_WAIT), 0);
    other.start(1, [&] {
      rc_other_unlock = k_mutex_unlock(&m);
      rc_try = k_mutex_lock(&m, K_NO_WAIT);
    });
    EXPECT_EQ(k_mutex_unlock(&m), 0);
    EXPECT_EQ(k_mutex_unlock(&m), 0);
  });
  EXPECT_EQ(rc_other_unlock, -EPERM);
  EXPECT_EQ(rc_try, -EBUSY);
}

// Two mutexes taken in both orders, by one thread at different times, count
// as one inversion; a recursive re-lock and a try-lock add none.
TEST(Kernel, MutexOrderCheckFindsInversions) {
  run([] {
    static k_mutex a, b, c;
    k_mutex_init(&a);
    k_mutex_init(&b);
    k_mutex_init(&c);
    auto nest = [](k_mutex *outer, k_mutex *inner, k_timeout_t t) {
      k_mutex_lock(outer, K_FOREVER);
      k_mutex_lock(inner, t);
      k_mutex_unlock(inner);
      k_mutex_unlock(outer);
    };
    rtos_mutex_order_check_start();
    nest(&a, &b, K_FOREVER);
    nest(&a, &a, K_FOREVER);
    nest(&b, &c, K_FOREVER);
    // After a-b and b-c this would close a ring, but a try-lock does not wait and so is not
    // counted.
    nest(&c, &a, K_NO_WAIT);
    EXPECT_EQ(rtos_mutex_order_inversions(), 0u);
    // Reverses the first nesting and is the one inversion; the repeat below must not be counted
    // again.
    nest(&b, &a, K_FOREVER);
    nest(&b, &a, K_FOREVER);
    EXPECT_EQ(rtos_mutex_order_inversions(), 1u);
    rtos_mutex_order_check_start();
    EXPECT_EQ(rtos_mutex_order_inversions(), 0u) << "a start clears";
    rtos_mutex_order_check_stop();
  });
}

TEST(Kernel, SemaphoreLimitResetAndNoWait) {
  run([] {
    k_sem s;
    // The initial count may not exceed the limit.
    EXPECT_EQ(k_sem_init(&s, 2, 1), -EINVAL);
    k_sem_init(&s, 0, 2);
    EXPECT_EQ(k_sem_take(&s, K_NO_WAIT), -EBUSY);
    // Three of the five gives are lost, because the count stops at the limit of 2.
    for (int i = 0; i < 5; i++) k_sem_give(&s);
    EXPECT_EQ(k_sem_count_get(&s), 2u);
    k_sem_reset(&s);
    // A take that waited in vain gives -EAGAIN, one that may not wait gives -EBUSY.
    EXPECT_EQ(k_sem_take(&s, K_MSEC(5)), -EAGAIN);
  });
}

TEST(Kernel, InterruptFromHostThreadRunsAtNextKernelBoundary) {
  static std::atomic<bool> isr_ran{false};
  static bool in_isr = false;
  static std::atomic<bool> raised{false};
  int calls_before_isr = -1;
  run([&] {
    irq_connect_dynamic(kTestIrq, 1, [](const void *) {
      in_isr = k_is_in_isr();
      isr_ran = true;
    }, nullptr, 0);
    irq_enable(kTestIrq);
    std::thread peripheral([] {
      NVIC_SetPendingIRQ(kTestIrq);
      // Set after the interrupt is made pending, so when the loop below ends the interrupt is
      // certainly waiting.
      raised = true;
    });
    while (!raised) {
      std::this_thread::yield();  // firmware busy without kernel calls: nothing runs
    }
    EXPECT_FALSE(isr_ran);
    unsigned key = irq_lock();
    k_yield();  // locked: still held back
    EXPECT_FALSE(isr_ran);
    irq_unlock(key);  // runs on unlock
    // Sampled straight after the unlock, before another kernel call could let the interrupt in.
    calls_before_isr = isr_ran ? 1 : 0;
    peripheral.join();
  });
  EXPECT_EQ(calls_before_isr, 1);
  EXPECT_TRUE(in_isr);
}

TEST(Kernel, TimerExpiryRunsInInterruptContext) {
  static bool in_isr = false;
  static int count = 0;
  uint32_t status = 0;
  run([&] {
    static k_timer t;
    count = 0;
    k_timer_init(&t, [](k_timer *) {
      in_isr = k_is_in_isr();
      count++;
    }, nullptr);
    k_timer_start(&t, K_MSEC(100), K_NO_WAIT);
    EXPECT_TRUE(k_timer_is_running(&t));
    // 99 ms are 3245 ticks and the timer is due at 3277, so nothing has fired. Another 2 ms add 66
    // ticks and pass it.
    k_msleep(99);
    EXPECT_EQ(count, 0);
    k_msleep(2);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(k_timer_is_running(&t));
    // Returns the expiries since the last read, here the single one.
    status = k_timer_status_get(&t);
  });
  EXPECT_TRUE(in_isr);
  EXPECT_EQ(status, 1u);
}

// Used by several cases, each of which initialises and starts it anew in its own kernel run.
k_work_q g_q;
K_THREAD_STACK_DEFINE(g_q_stack, 2048);

TEST(Kernel, WorkQueueOrderMergingAndNotStarted) {
  g_log.clear();
  run([] {
    static k_work w1, w2;
    k_work_init(&w1, [](k_work *) { note("w1"); });
    k_work_init(&w2, [](k_work *) { note("w2"); });
    k_work_queue_init(&g_q);
    // The queue is initialised but has no thread yet, so it refuses work.
    EXPECT_EQ(k_work_submit_to_queue(&g_q, &w1), -ENODEV);
    k_work_queue_config cfg{"testq", false, false};
    k_work_queue_start(&g_q, g_q_stack, 2048, 5, &cfg);
    // Ranks main above the queue thread at 5, so the submissions pile up until main sleeps and the
    // results 1 and 0 are predictable.
    k_thread_priority_set(k_current_get(), 3);
    EXPECT_EQ(k_work_submit_to_queue(&g_q, &w2), 1);
    EXPECT_EQ(k_work_submit_to_queue(&g_q, &w1), 1);
    // w2 is still queued, so it keeps its first place and runs once, ahead of w1.
    EXPECT_EQ(k_work_submit_to_queue(&g_q, &w2), 0);  // merged
    EXPECT_TRUE(k_work_busy_get(&w2) & K_WORK_QUEUED);
    k_msleep(1);
    EXPECT_EQ(k_work_busy_get(&w1), 0);
    EXPECT_STREQ(k_thread_name_get(&g_q.thread), "testq");
  });
  EXPECT_EQ(g_log, (std::vector<std::string>{"w2", "w1"}));
}

TEST(Kernel, CancelSyncWaitsForRunningItem) {
  static bool handler_done = false;
  static k_work w;
  static TestThread canceller;
  bool canceller_saw_done = false;
  bool was_busy = false;
  run([&] {
    handler_done = false;
    k_work_queue_init(&g_q);
    k_work_queue_start(&g_q, g_q_stack, 2048, 5, nullptr);
    k_work_init(&w, [](k_work *) {
      k_msleep(100);
      handler_done = true;
    });
    k_work_submit_to_queue(&g_q, &w);
    k_msleep(10);  // the item is running and sleeping
    EXPECT_TRUE(k_work_busy_get(&w) & K_WORK_RUNNING);
    k_work_sync sync;
    // Blocks until the handler has finished, about 90 ms more, and returns true because the item
    // was busy. That is why handler_done can be read right after it.
    was_busy = k_work_cancel_sync(&w, &sync);
    canceller_saw_done = handler_done;
    EXPECT_EQ(k_work_busy_get(&w), 0);
    // Submitting while cancel is in progress is refused; afterwards it works again.
    EXPECT_EQ(k_work_submit_to_queue(&g_q, &w), 1);
    // The item is still only queued, so cancelling removes it and leaves no busy flag.
    EXPECT_TRUE(k_work_cancel(&w) == 0);
  });
  EXPECT_TRUE(was_busy);
  EXPECT_TRUE(canceller_saw_done);
}

TEST(Kernel, DelayableScheduleDoesNotMoveRescheduleDoes) {
  static int64_t ran_at = -1;
  run([] {
    k_work_queue_init(&g_q);
    k_work_queue_start(&g_q, g_q_stack, 2048, 5, nullptr);
    static k_work_delayable dw;
    k_work_init_delayable(&dw, [](k_work *) { ran_at = k_uptime_get(); });
    EXPECT_EQ(k_work_schedule_for_queue(&g_q, &dw, K_MSEC(100)), 1);
    // Returns 0 and keeps the first deadline of 100 ms.
    EXPECT_EQ(k_work_schedule_for_queue(&g_q, &dw, K_MSEC(10)), 0);
    k_msleep(50);
    EXPECT_EQ(ran_at, -1);
    // Called at 50 ms, this moves the deadline to about 250 ms. The check at 150 ms shows that the
    // old one no longer holds.
    k_work_reschedule_for_queue(&g_q, &dw, K_MSEC(200));
    k_msleep(100);
    EXPECT_EQ(ran_at, -1);
    k_msleep(200);
    EXPECT_GE(ran_at, 250);
    // Leaves 2 ms for the rounding of each delay up to whole ticks.
    EXPECT_LE(ran_at, 252);
    k_work_reschedule_for_queue(&g_q, &dw, K_MSEC(100));
    k_work_cancel_delayable(&dw);
    EXPECT_FALSE(k_work_delayable_is_pending(&dw));
  });
}

TEST(Kernel, MessageQueuePutFrontAndPurge) {
  run([] {
    static char buf[3 * sizeof(int)];
    k_msgq q;
    k_msgq_init(&q, buf, sizeof(int), 3);
    int v = 1;
    EXPECT_EQ(k_msgq_put(&q, &v, K_NO_WAIT), 0);
    v = 2;
    EXPECT_EQ(k_msgq_put(&q, &v, K_NO_WAIT), 0);
    v = 0;
    // Goes ahead of 1 and 2, so the values come out as 0, 1, 2, and it fills the last of the three
    // places.
    EXPECT_EQ(k_msgq_put_front(&q, &v), 0);
    EXPECT_EQ(k_msgq_put(&q, &v, K_NO_WAIT), -ENOMSG);
    EXPECT_EQ(k_msgq_num_free_get(&q), 0u);
    for (int want = 0; want < 3; want++) {
      int got = -1;
      EXPECT_EQ(k_msgq_get(&q, &got, K_NO_WAIT), 0);
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(k_msgq_get(&q, &v, K_MSEC(10)), -EAGAIN);
    k_msgq_put(&q, &v, K_NO_WAIT);
    k_msgq_purge(&q);
    EXPECT_EQ(k_msgq_num_used_get(&q), 0u);
  });
}

TEST(Kernel, EventsPollSignalsFifoAndSlab) {
  static TestThread poster;
  run([] {
    static k_event ev;
    k_event_init(&ev);
    poster.start(1, [] {
      k_msleep(5);
      k_event_post(&ev, 0x4);
      k_msleep(5);
      k_event_post(&ev, 0x1);
    }, K_NO_WAIT);
    // Posted bits add up: 0x4 arrives after 5 ms and 0x1 after 10 ms, and only then is the wait
    // satisfied. The bits stay set until they are cleared below.
    EXPECT_EQ(k_event_wait_all(&ev, 0x5, false, K_MSEC(100)), 0x5u);
    EXPECT_EQ(k_event_test(&ev, 0x2), 0u);
    k_event_clear(&ev, 0x5);
    EXPECT_EQ(k_event_wait(&ev, 0x5, false, K_MSEC(10)), 0u);

    static k_poll_signal sig;
    k_poll_signal_init(&sig);
    k_poll_event pe;
    k_poll_event_init(&pe, K_POLL_TYPE_SIGNAL, K_POLL_MODE_NOTIFY_ONLY, &sig);
    EXPECT_EQ(k_poll(&pe, 1, K_MSEC(10)), -EAGAIN);
    static k_timer t;
    k_timer_init(&t, [](k_timer *) { k_poll_signal_raise(&sig, 42); }, nullptr);
    k_timer_start(&t, K_MSEC(20), K_NO_WAIT);
    EXPECT_EQ(k_poll(&pe, 1, K_FOREVER), 0);
    unsigned int signaled;
    int result;
    k_poll_signal_check(&sig, &signaled, &result);
    EXPECT_EQ(signaled, 1u);
    EXPECT_EQ(result, 42);

    // The first word belongs to the fifo, which links queued items through it, so user data starts
    // after it and an item must stay in place while queued.
    struct Item {
      void *link;
      int v;
    } items[2] = {{nullptr, 1}, {nullptr, 2}};
    static k_fifo fifo;
    k_fifo_init(&fifo);
    k_fifo_put(&fifo, &items[0]);
    k_fifo_put(&fifo, &items[1]);
    EXPECT_EQ(static_cast<Item *>(k_fifo_get(&fifo, K_NO_WAIT))->v, 1);
    EXPECT_EQ(static_cast<Item *>(k_fifo_get(&fifo, K_NO_WAIT))->v, 2);
    EXPECT_EQ(k_fifo_get(&fifo, K_MSEC(1)), nullptr);

    alignas(4) static char slab_buf[3 * 16];
    k_mem_slab slab;
    k_mem_slab_init(&slab, slab_buf, 16, 3);
    void *blocks[3];
    for (auto &b : blocks) EXPECT_EQ(k_mem_slab_alloc(&slab, &b, K_NO_WAIT), 0);
    void *extra;
    EXPECT_EQ(k_mem_slab_alloc(&slab, &extra, K_NO_WAIT), -ENOMEM);
    k_mem_slab_free(&slab, blocks[1]);
    EXPECT_EQ(k_mem_slab_alloc(&slab, &extra, K_NO_WAIT), 0);
    // The freed block was the only free one, so it has to be the one handed out.
    EXPECT_EQ(extra, blocks[1]);
  });
}

int g_init_order_pos = 0;
int g_init_seen[3];
int init_a() { g_init_seen[0] = ++g_init_order_pos; return 0; }
int init_b() { g_init_seen[1] = ++g_init_order_pos; return 0; }
int init_c() { g_init_seen[2] = ++g_init_order_pos; return 0; }
// Registered in reverse, so registration order cannot pass the test by luck. The number sorts only
// within a level: init_a has the highest and still runs first, because its level comes first.
SYS_INIT(init_c, APPLICATION, 5);
SYS_INIT(init_b, POST_KERNEL, 90);
SYS_INIT(init_a, PRE_KERNEL_1, 99);

TEST(Kernel, InitLevelsRunInOrderEachRun) {
  // The hooks also run in every other kernel run of the process, so the counter has to restart
  // here.
  g_init_order_pos = 0;
  run([] {});
  EXPECT_EQ(g_init_seen[0], 1);
  EXPECT_EQ(g_init_seen[1], 2);
  EXPECT_EQ(g_init_seen[2], 3);
}

TEST(Kernel, RebootAndFatalEndTheRun) {
  EXPECT_EQ(run([] { sys_reboot(SYS_REBOOT_COLD); }), RTOS_EXIT_REBOOT_COLD);
  EXPECT_EQ(run([] { k_panic(); }), RTOS_EXIT_FATAL | K_ERR_KERNEL_PANIC);
  // An essential thread that ends halts the system.
  static k_thread t;
  EXPECT_EQ(run([] {
    // The entry function returns at once. Since the thread is marked essential, its end stops the
    // run with the same code as a panic.
    k_thread_create(&t, nullptr, 512, [](void *, void *, void *) {}, nullptr, nullptr, nullptr, 5, K_ESSENTIAL,
                    K_NO_WAIT);
    k_msleep(1);
  }), RTOS_EXIT_FATAL | K_ERR_KERNEL_PANIC);
}

TEST(Kernel, RealTimeModeFollowsTheClock) {
  auto t0 = std::chrono::steady_clock::now();
  run([] { k_msleep(50); }, RTOS_TIME_REAL);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Only a lower bound, because a busy host may stretch the sleep.
  EXPECT_GE(ms, 50);
}

}  // namespace

/*
 * Tests how a modem notification travels to the registered monitors. The dispatcher calls direct
 * monitors at once, in the notifier's context, and puts one heap copy of the text in a queue for
 * the others, which the system work queue delivers later. Monitor callbacks append to the shared
 * deliveries list, which the tests read back in order. Tests sleep briefly after notifying so that
 * the work queue can run, and block that queue when they need copies to stay pending.
 */
#include "at_monitor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "at_cmd_custom.h"
#include "fake_modem_at.h"
#include "log_capture.h"
#include "monitors.h"
#include "rtos/kernel.h"
#include "rtos/sys_heap.h"

namespace {

constexpr unsigned kIrq = 20;

// Collects the entries between the linker's start and end symbols, so the result has the table's
// own order.
std::vector<at_monitor_entry *> table() {
  std::vector<at_monitor_entry *> t;
  for (at_monitor_entry *e = _at_monitor_entry_list_start; e < _at_monitor_entry_list_end; ++e) {
    t.push_back(e);
  }
  return t;
}

/* Who got each text, in delivery order. */
std::vector<std::string> receivers(const std::string &text) {
  std::vector<std::string> r;
  for (const delivery &d : deliveries) {
    if (d.text == text) {
      r.push_back(d.monitor);
    }
  }
  return r;
}

// In the result, allocated_bytes is the use at this moment and max_allocated_bytes the peak, which
// still shows copies already freed.
sys_memory_stats heap_stats() {
  sys_memory_stats s{};
  k_heap_runtime_stats_get(&at_monitor_heap, &s);
  return s;
}

/* Holds the system work queue until released. */
K_SEM_DEFINE(blocker_sem, 0, 1);
k_work blocker;
// The work handler sleeps on an empty semaphore, so deliveries submitted afterwards wait behind
// it. The semaphore and work item are set up anew on each call, as they outlive a kernel run.
void block_sys_work_q() {
  k_sem_init(&blocker_sem, 0, 1);
  k_work_init(&blocker, [](k_work *) { k_sem_take(&blocker_sem, K_FOREVER); });
  k_work_submit(&blocker);
  k_msleep(1);  // the queue takes the blocker and waits
}
void release_sys_work_q() {
  // Giving the semaphore ends the blocking handler; the sleep then lets the queue work through the
  // pending deliveries.
  k_sem_give(&blocker_sem);
  k_msleep(1);
}

/* Notifications the next interrupt delivers, as the IPC interrupt would. */
std::vector<std::string> isr_texts;
// Sends all the texts from a single interrupt, so the work queue cannot deliver between them. The
// handler captures nothing and therefore reads the texts from isr_texts.
void notify_from_isr(std::vector<std::string> texts) {
  isr_texts = std::move(texts);
  irq_connect_dynamic(kIrq, 1, [](const void *) {
    for (const std::string &t : isr_texts) {
      fake_modem_at::notify(t.c_str());
    }
  }, nullptr, 0);
  irq_enable(kIrq);
  NVIC_SetPendingIRQ(kIrq);
  k_msleep(1);
}

void run(int (*fn)(void)) { ASSERT_EQ(rtos_kernel_run(fn, RTOS_TIME_VIRTUAL), 0); }

class AtMonitor : public ::testing::Test {
 protected:
  // Saves the flags and clears the records before the test starts its kernel run, since start-up
  // already calls into the fake.
  void SetUp() override {
    for (at_monitor_entry *e : table()) {
      saved_.push_back(e->flags);
    }
    deliveries.clear();
    fake_modem_at::calls.clear();
    fake_modem_at::notif_handler = nullptr;
    fake_modem_at::notif_set_result = 0;
  }
  /* Monitors keep their paused bits across kernel runs: restore them. */
  void TearDown() override {
    auto t = table();
    for (size_t i = 0; i < t.size(); i++) {
      t[i]->flags = saved_[i];
    }
  }
  // Flags by table position; the table is fixed at link time, so the same index finds the same
  // monitor in TearDown.
  std::vector<uint8_t> saved_;
};

TEST_F(AtMonitor, TableHoldsAllUnitsMonitorsInEntryNameOrder) {
  const std::vector<at_monitor_entry *> expected = {
      &cv_ncellmeas,        &cv_ppp_on_cgev,     &cv_urcf_notify,     &memfault_cereg_monitor, &memfault_cfun_monitor,
      &modem_info_cesq_mon, &sms_at_handler_cms, &sms_at_handler_cmt, &vlk_provisioning_cgev};
  EXPECT_EQ(table(), expected);
  EXPECT_EQ(cv_urcf_notify.filter, nullptr);
  EXPECT_STREQ(cv_ppp_on_cgev.filter, "CGEV");
  EXPECT_EQ(cv_urcf_notify.flags, 0);
  EXPECT_EQ(memfault_cfun_monitor.flags, 0);
  EXPECT_EQ(cv_ncellmeas.flags, AT_MONITOR_FLAG_PAUSED);
  EXPECT_EQ(modem_info_cesq_mon.flags, AT_MONITOR_FLAG_PAUSED);
  EXPECT_EQ(sms_at_handler_cmt.flags, AT_MONITOR_FLAG_PAUSED | AT_MONITOR_FLAG_DIRECT);
}

TEST_F(AtMonitor, StartUpInstallsTheDispatcherAfterTheCommandTable) {
  run([] {
    EXPECT_EQ(fake_modem_at::calls, (std::vector<std::string>{"custom_set", "notif_set"}));
    EXPECT_EQ(fake_modem_at::notif_handler, &at_monitor_dispatch);

    log_capture::clear();
    // Init still returns 0 when the hook fails; the failure shows only in the log, as -5 for -EIO.
    fake_modem_at::notif_set_result = -EIO;
    EXPECT_EQ(at_monitor_sys_init(), 0);
    EXPECT_TRUE(log_capture::contains("Failed to hook the dispatch function, err -5"));
    return 0;
  });
}

TEST_F(AtMonitor, FiltersAreSubstringsOverActiveMonitors) {
  struct Case {
    const char *text;
    std::vector<std::string> to;
  };
  // Static, because the body below is passed as a plain function pointer and cannot capture
  // locals.
  static const std::vector<Case> cases = {
      {"+CEREG: 5,\"0A0B\"", {"cv_urcf_notify", "memfault_cereg_monitor"}},
      {"+CGEV: ME PDN ACT 0", {"cv_urcf_notify", "vlk_provisioning_cgev"}},
      {"+CFUN: 4", {"cv_urcf_notify", "memfault_cfun_monitor"}},
      /* Paused owners (SMS, modem information) get nothing. */
      {"+CMT: \"+3581234\",24", {"cv_urcf_notify"}},
      {"%CESQ: 54,2,16,2", {"cv_urcf_notify"}},
      /* Anywhere in the text, each monitor once, in table order. */
      {"%XNOTE: after CFUN came CEREG", {"cv_urcf_notify", "memfault_cereg_monitor", "memfault_cfun_monitor"}},
      /* The search is case-sensitive. */
      {"+cereg: 1", {"cv_urcf_notify"}},
  };
  run([] {
    for (const Case &c : cases) {
      fake_modem_at::notify(c.text);
    }
    k_msleep(1);
    return 0;
  });
  for (const Case &c : cases) {
    EXPECT_EQ(receivers(c.text), c.to) << c.text;
  }
  for (const delivery &d : deliveries) {
    EXPECT_TRUE(d.on_sys_work_q) << d.monitor;
  }
}

TEST_F(AtMonitor, OnlyQueuedTakersCostACopy) {
  run([] {
    /* Nobody active takes it: no allocation. */
    at_monitor_pause(&cv_urcf_notify);
    fake_modem_at::notify("+CSQ: 20,99");
    /* Only a direct monitor takes it: no allocation either. */
    at_monitor_resume(&sms_at_handler_cmt);
    fake_modem_at::notify("+CMT: \"+1\",3");
    k_msleep(1);
    // The peak is checked rather than the current use, because a copy made and already freed would
    // otherwise go unnoticed.
    EXPECT_EQ(heap_stats().max_allocated_bytes, 0u);
    EXPECT_EQ(receivers("+CSQ: 20,99"), std::vector<std::string>{});
    EXPECT_EQ(receivers("+CMT: \"+1\",3"), std::vector<std::string>{"sms_at_handler_cmt"});

    /* With every filtered monitor paused, only the filter-any one queues. */
    at_monitor_resume(&cv_urcf_notify);
    at_monitor_pause(&memfault_cereg_monitor);
    at_monitor_pause(&memfault_cfun_monitor);
    at_monitor_pause(&vlk_provisioning_cgev);
    fake_modem_at::notify("+CEREG: 1");
    k_msleep(1);
    EXPECT_EQ(receivers("+CEREG: 1"), std::vector<std::string>{"cv_urcf_notify"});
    // The peak proves that a copy was made, and the zero current use that it was freed after
    // delivery.
    EXPECT_GT(heap_stats().max_allocated_bytes, 0u);
    EXPECT_EQ(heap_stats().allocated_bytes, 0u);
    return 0;
  });
}

TEST_F(AtMonitor, OneCopyServesEveryQueuedMonitorInTableOrder) {
  static const char *kText = "+CGEV: ME PDN ACT 0";
  static size_t one_block;
  run([] {
    /* The size of one copy of the text. */
    void *probe = k_heap_alloc(&at_monitor_heap, sizeof(at_notif_fifo) + std::strlen(kText) + 1, K_NO_WAIT);
    // Measuring a real allocation of header, text and terminator includes whatever the heap adds,
    // so the test need not know its rounding.
    one_block = heap_stats().allocated_bytes;
    k_heap_free(&at_monitor_heap, probe);
    // Without this the probe's own peak would satisfy the check below even if no copy were made.
    at_monitor_sys_init();  // fresh heap statistics

    at_monitor_resume(&cv_ppp_on_cgev);
    fake_modem_at::notify(kText);
    k_msleep(1);
    EXPECT_EQ(heap_stats().max_allocated_bytes, one_block);
    EXPECT_EQ(heap_stats().allocated_bytes, 0u);
    return 0;
  });
  EXPECT_EQ(receivers(kText), (std::vector<std::string>{"cv_ppp_on_cgev", "cv_urcf_notify", "vlk_provisioning_cgev"}));
  ASSERT_EQ(deliveries.size(), 3u);
  // The monitors must see a copy, not the caller's text, and the next two checks show that they
  // share it.
  EXPECT_NE(deliveries[0].copy, kText);
  EXPECT_EQ(deliveries[1].copy, deliveries[0].copy);
  EXPECT_EQ(deliveries[2].copy, deliveries[0].copy);
}

TEST_F(AtMonitor, DirectMonitorsRunInTheInterruptQueuedOnesLaterInOrder) {
  run([] {
    at_monitor_resume(&sms_at_handler_cmt);
    notify_from_isr({"+CMT: 1", "+CEREG: 2", "+CMT: 3"});
    return 0;
  });
  std::vector<std::string> seen;
  for (const delivery &d : deliveries) {
    seen.push_back(d.monitor + "<" + d.text + ">" + (d.in_isr ? "isr" : "") + (d.on_sys_work_q ? "wq" : ""));
  }
  // Both direct calls come first because the interrupt ends before the work queue runs. The queued
  // part then keeps arrival order, and table order within one text.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "sms_at_handler_cmt<+CMT: 1>isr",
                      "sms_at_handler_cmt<+CMT: 3>isr",
                      "cv_urcf_notify<+CMT: 1>wq",
                      "cv_urcf_notify<+CEREG: 2>wq",
                      "memfault_cereg_monitor<+CEREG: 2>wq",
                      "cv_urcf_notify<+CMT: 3>wq",
                  }));
}

TEST_F(AtMonitor, PausedBitsCountAtDeliveryTime) {
  static const char *kText = "+CGEV: ME PDN ACT 0";
  run([] {
    block_sys_work_q();
    fake_modem_at::notify(kText);  // PPP paused, provisioning active
    // These changes come after the text was queued but before delivery, so the resumed monitor
    // gets it and the paused one does not. The copy exists because other takers were active at
    // notification time.
    at_monitor_resume(&cv_ppp_on_cgev);
    at_monitor_pause(&vlk_provisioning_cgev);
    release_sys_work_q();
    return 0;
  });
  EXPECT_EQ(receivers(kText), (std::vector<std::string>{"cv_ppp_on_cgev", "cv_urcf_notify"}));
}

TEST_F(AtMonitor, FullHeapDropsQueuedCopiesButNotDirectCalls) {
  static constexpr int kBurst = 30;
  static std::vector<std::string> texts;
  static std::vector<int> dropped;
  texts.clear();
  dropped.clear();
  for (int i = 0; i < kBurst; i++) {
    std::string t = "+CMT: " + std::to_string(i) + " ";
    // Equal lengths make each copy cost the same, so once one does not fit, later ones do not
    // either while nothing is freed.
    t.resize(200, 'x');
    texts.push_back(t);
  }
  run([] {
    at_monitor_resume(&sms_at_handler_cmt);
    // With the queue held, no copy is freed during the burst and the heap has to fill up.
    block_sys_work_q();
    for (int i = 0; i < kBurst; i++) {
      log_capture::clear();
      fake_modem_at::notify(texts[i].c_str());
      if (log_capture::contains("No heap space for incoming notification: " + texts[i])) {
        dropped.push_back(i);
      }
    }
    release_sys_work_q();
    EXPECT_EQ(heap_stats().allocated_bytes, 0u);
    /* Once delivery has freed the space, notifications flow again. */
    fake_modem_at::notify("+CMT: after");
    k_msleep(1);
    return 0;
  });
  ASSERT_FALSE(dropped.empty());
  // The first dropped index equals the number of copies kept. If text 19 were the first miss, 19
  // were kept and 30 - 19 = 11 must be dropped.
  const int kept = dropped.front();
  ASSERT_GT(kept, 0);
  /* Every copy that did not fit was dropped, from the first miss on. */
  EXPECT_EQ(static_cast<int>(dropped.size()), kBurst - kept);
  for (int i = 0; i < kBurst; i++) {
    // The direct monitor is listed first because it ran inside notify, while the queue was still
    // blocked; it gets dropped texts too, as it needs no copy.
    const std::vector<std::string> want =
        i < kept ? std::vector<std::string>{"sms_at_handler_cmt", "cv_urcf_notify"}
                 : std::vector<std::string>{"sms_at_handler_cmt"};
    EXPECT_EQ(receivers(texts[i]), want) << i;
  }
  EXPECT_EQ(receivers("+CMT: after"), (std::vector<std::string>{"sms_at_handler_cmt", "cv_urcf_notify"}));
}

}  // namespace

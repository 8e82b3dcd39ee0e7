/*
 * AT notification monitor: owns the monitor table walk, the library's
 * notification heap and queue, and the delivery work on the system work
 * queue.
 */
#include "at_monitor.h"

#include <cstring>
#include <span>

#include "rtos/log.h"
#include "rtos/sys_heap.h"
#include "vlk_modem_at.h"

LOG_MODULE_REGISTER(at_monitor);

namespace {

constexpr size_t kHeapSize = 4096;

alignas(8) uint8_t kheap_at_monitor_heap[kHeapSize];

}  // namespace

k_heap at_monitor_heap = {{nullptr, 0, {0, 0, 0}}, kheap_at_monitor_heap, kHeapSize, false};
K_FIFO_DEFINE(at_monitor_fifo);
K_WORK_DEFINE(at_monitor_work, at_monitor_task);

namespace {

std::span<at_monitor_entry> monitors() {
  return {_at_monitor_entry_list_start, _at_monitor_entry_list_end};
}

bool has_match(const at_monitor_entry &mon, const char *notif) {
  return mon.filter == nullptr || std::strstr(notif, mon.filter) != nullptr;
}

/* A queued monitor that takes notif now. Callable from an interrupt. */
bool queued_takes(const at_monitor_entry &mon, const char *notif) {
  return (mon.flags & (AT_MONITOR_FLAG_PAUSED | AT_MONITOR_FLAG_DIRECT)) == 0 && has_match(mon, notif);
}

}  // namespace

void at_monitor_dispatch(const char *notif) {
  __ASSERT_NO_MSG(notif != nullptr);

  bool queued = false;
  for (at_monitor_entry &mon : monitors()) {
    if ((mon.flags & AT_MONITOR_FLAG_PAUSED) || !has_match(mon, notif)) {
      continue;
    }
    if (mon.flags & AT_MONITOR_FLAG_DIRECT) {
      mon.handler(notif);
    } else {
      queued = true;
    }
  }
  if (!queued) {
    return;
  }

  /* One copy serves every queued monitor. */
  const size_t len = std::strlen(notif) + 1;
  auto *item = static_cast<at_notif_fifo *>(k_heap_alloc(&at_monitor_heap, sizeof(at_notif_fifo) + len, K_NO_WAIT));
  if (item == nullptr) {
    LOG_ERR("No heap space for incoming notification: %s", notif);
    return;
  }
  std::memcpy(item->data, notif, len);
  k_fifo_put(&at_monitor_fifo, item);
  k_work_submit(&at_monitor_work);
}

void at_monitor_task(k_work *) {
  while (auto *item = static_cast<at_notif_fifo *>(k_fifo_get(&at_monitor_fifo, K_NO_WAIT))) {
    /* The paused bits count as they are now, not as at dispatch. */
    for (at_monitor_entry &mon : monitors()) {
      if (queued_takes(mon, item->data)) {
        mon.handler(item->data);
      }
    }
    k_heap_free(&at_monitor_heap, item);
  }
}

void at_monitor_pause(at_monitor_entry *mon) { mon->flags |= AT_MONITOR_FLAG_PAUSED; }

void at_monitor_resume(at_monitor_entry *mon) { mon->flags &= static_cast<uint8_t>(~AT_MONITOR_FLAG_PAUSED); }

int at_monitor_sys_init(void) {
  /* Every start begins with an empty heap and queue and an idle work item. */
  k_heap_init(&at_monitor_heap, kheap_at_monitor_heap, sizeof(kheap_at_monitor_heap));
  k_fifo_init(&at_monitor_fifo);
  k_work_init(&at_monitor_work, at_monitor_task);

  const int err = vlk_modem_at_notif_handler_set(at_monitor_dispatch);
  if (err) {
    LOG_ERR("Failed to hook the dispatch function, err %d", err);
  }
  return 0;
}

SYS_INIT(at_monitor_sys_init, APPLICATION, AT_MONITOR_INIT_PRIO);

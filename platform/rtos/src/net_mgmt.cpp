/*
 * Network management events: owns the list of static handlers, the event
 * queue and the event thread that delivers the queued events in order.
 * The thread starts with every kernel run (POST_KERNEL).
 */
#include "net/net_mgmt.h"

#include <cstring>

#include "rtos/kernel.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(net_mgmt, LOG_LEVEL_INF);

namespace {

constexpr size_t kQueueLen = 8;
constexpr int kThreadPrio = 7;

struct queued_event {
  uint64_t event;
  net_if *iface;
  size_t length;
  uint8_t info[NET_MGMT_EVENT_INFO_MAX];
};

net_mgmt_event_static_handler *handlers;

K_MSGQ_DEFINE(mgmt_queue, sizeof(queued_event), kQueueLen, 4);
K_THREAD_STACK_DEFINE(mgmt_stack, 1024);
k_thread mgmt_thread;

/* Delivers events forever. May sleep. */
void mgmt_thread_fn(void *, void *, void *) {
  for (;;) {
    queued_event ev;
    if (k_msgq_get(&mgmt_queue, &ev, K_FOREVER) != 0) {
      continue;
    }
    for (auto *h = handlers; h != nullptr; h = h->next) {
      if ((ev.event & h->event_mask) == ev.event) {
        h->handler(ev.event, ev.iface, ev.length ? ev.info : nullptr, ev.length, h->user_data);
      }
    }
  }
}

int mgmt_start(void) {
  /* Fresh for this kernel run: the event thread of an earlier run, gone
   * with it, must not stay a reader of the queue. */
  k_msgq_init(&mgmt_queue, mgmt_queue.buffer_start, sizeof(queued_event), kQueueLen);
  k_thread_create(&mgmt_thread, mgmt_stack, K_THREAD_STACK_SIZEOF(mgmt_stack), mgmt_thread_fn, nullptr, nullptr,
                  nullptr, kThreadPrio, 0, K_NO_WAIT);
  k_thread_name_set(&mgmt_thread, "net_mgmt");
  return 0;
}

}  // namespace

SYS_INIT_NAMED(net_mgmt_start, mgmt_start, POST_KERNEL, 0);

void net_mgmt_static_handler_add(net_mgmt_event_static_handler *h) {
  net_mgmt_event_static_handler **at = &handlers;
  while (*at != nullptr) {
    at = &(*at)->next;
  }
  h->next = nullptr;
  *at = h;
}

void net_mgmt_event_notify_with_info(uint64_t mgmt_event, net_if *iface, const void *info, size_t length) {
  queued_event ev{mgmt_event, iface, 0, {}};
  if (info != nullptr && length > 0) {
    ev.length = length < sizeof(ev.info) ? length : sizeof(ev.info);
    std::memcpy(ev.info, info, ev.length);
  }
  if (k_msgq_put(&mgmt_queue, &ev, K_NO_WAIT) != 0) {
    LOG_WRN("Event 0x%llx dropped", static_cast<unsigned long long>(mgmt_event));
  }
}

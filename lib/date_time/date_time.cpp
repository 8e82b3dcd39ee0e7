/*
 * Date and time: owns the work queue "date_time_work_q", the periodic and
 * the requested update work, the SNTP queries to the two servers, the
 * store into the real-time clock and the event to the one handler.
 */
#include "date_time.h"

#include "net/sntp.h"
#include "net/socket.h"
#include "rtos/atomic.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "rtos/sys_clock.h"

LOG_MODULE_REGISTER(date_time);

namespace {

constexpr size_t kStackSize = 1280;
constexpr int kPriority = 14;
constexpr int64_t kFreshMs = 3600000;
constexpr int64_t kUpdateIntervalS = 14400;
constexpr uint32_t kSntpTimeoutMs = 5000;
/* The event marker for "deliver the last type again". */
constexpr uint8_t kRepeat = 0xFF;

constexpr const char *servers[] = {"pool.ntp.org", "time.cloudflare.com"};
constexpr const char *kNtpPort = "123";

K_THREAD_STACK_DEFINE(date_time_stack, kStackSize);
k_work_q date_time_work_q;

void date_time_update_work_fn(k_work *work);
K_WORK_DELAYABLE_DEFINE(date_time_update_work, date_time_update_work_fn);
K_WORK_DEFINE(date_time_update_manual_work, date_time_update_work_fn);

date_time_evt evt;
date_time_evt_handler_t app_evt_handler;
int64_t date_time_last_update_uptime;
int date_time_tz;
atomic_t reschedule_blocked;
sntp_time sntp_time_last;

/* Schedules the periodic update unless one is scheduled already. */
void date_time_core_schedule_update() {
  if (atomic_test_and_set_bit(&reschedule_blocked, 0)) {
    return;
  }
  k_work_reschedule_for_queue(&date_time_work_q, &date_time_update_work, K_SECONDS(kUpdateIntervalS));
}

/* Delivers type (or the last type for kRepeat) to the handler. Runs on
 * the date-time work queue. */
void date_time_core_notify_event(uint8_t type) {
  if (type != kRepeat) {
    evt.type = static_cast<date_time_evt_type>(type);
  }
  if (app_evt_handler != nullptr) {
    app_evt_handler(&evt);
  }
}

/* True when the time is less than an hour old; then the periodic update
 * stays as scheduled and the last event is repeated. */
bool date_time_core_current_check() {
  if (date_time_last_update_uptime == 0 || k_uptime_get() - date_time_last_update_uptime >= kFreshMs) {
    return false;
  }
  date_time_core_schedule_update();
  date_time_core_notify_event(kRepeat);
  return true;
}

void date_time_core_store_tz(int64_t time_ms, date_time_evt_type type, int tz) {
  date_time_tz = tz;
  date_time_core_schedule_update();

  timespec ts;
  ts.tv_sec = static_cast<time_t>(time_ms / 1000);
  ts.tv_nsec = static_cast<long>(time_ms % 1000 * 1000000);
  const int err = sys_clock_settime(SYS_CLOCK_REALTIME, &ts);
  if (err) {
    LOG_ERR("Could not set system time, %d", err);
    type = DATE_TIME_NOT_OBTAINED;
  } else {
    /* Only a clock that holds the time counts as updated: date_time_now
     * answers from it. */
    date_time_last_update_uptime = k_uptime_get();
  }
  date_time_core_notify_event(type);
}

void date_time_core_store(int64_t time_ms, date_time_evt_type type) {
  date_time_core_store_tz(time_ms, type, date_time_tz);
}

/* Asks the servers in order. 0 with *time_ms set, or -ENODATA. May sleep. */
int date_time_ntp_get(int64_t *time_ms) {
  for (const char *server : servers) {
    zsock_addrinfo hints = {};
    hints.ai_flags = ZSOCK_AI_NUMERICSERV;
    zsock_addrinfo *addrs = nullptr;
    int err = zsock_getaddrinfo(server, kNtpPort, &hints, &addrs);
    if (err) {
      LOG_WRN("getaddrinfo, error: %d", err);
      continue;
    }
    sntp_ctx ctx;
    err = sntp_init(&ctx, addrs->ai_addr, addrs->ai_addrlen);
    if (err) {
      LOG_WRN("sntp_init, error: %d", err);
    } else {
      err = sntp_query(&ctx, kSntpTimeoutMs, &sntp_time_last);
      if (err) {
        LOG_WRN("sntp_query, error: %d", err);
      }
    }
    zsock_freeaddrinfo(addrs);
    sntp_close(&ctx);
    if (err == 0) {
      *time_ms = static_cast<int64_t>(sntp_time_last.seconds) * 1000;
      return 0;
    }
  }
  LOG_WRN("Did not get time from any NTP server");
  return -ENODATA;
}

void date_time_update_work_fn(k_work *) {
  if (date_time_core_current_check()) {
    return;
  }
  atomic_clear_bit(&reschedule_blocked, 0);

  int64_t time_ms;
  if (date_time_ntp_get(&time_ms) == 0) {
    date_time_core_store(time_ms, DATE_TIME_OBTAINED_NTP);
    return;
  }
  date_time_core_schedule_update();
  date_time_core_notify_event(DATE_TIME_NOT_OBTAINED);
}

}  // namespace

int date_time_init(void) {
  static const k_work_queue_config cfg = {"date_time_work_q", false, false};
  k_work_queue_start(&date_time_work_q, date_time_stack, K_THREAD_STACK_SIZEOF(date_time_stack), kPriority, &cfg);
  return 0;
}

SYS_INIT(date_time_init, APPLICATION, DATE_TIME_INIT_PRIO);

int date_time_update_async(date_time_evt_handler_t handler) {
  if (handler != nullptr) {
    app_evt_handler = handler;
  }
  k_work_submit_to_queue(&date_time_work_q, &date_time_update_manual_work);
  return 0;
}

void date_time_register_handler(date_time_evt_handler_t handler) { app_evt_handler = handler; }

int date_time_now(int64_t *unix_time_ms) {
  if (unix_time_ms == nullptr) {
    LOG_ERR("The passed in pointer cannot be NULL");
    return -EINVAL;
  }
  if (date_time_last_update_uptime == 0) {
    LOG_WRN("Valid time not currently available");
    return -ENODATA;
  }
  timespec ts;
  const int err = sys_clock_gettime(SYS_CLOCK_REALTIME, &ts);
  if (err) {
    LOG_WRN("sys_clock_gettime failed, errno %d", err);
    return -ENODATA;
  }
  *unix_time_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return 0;
}

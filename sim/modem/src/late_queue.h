/*
 * Texts the simulated modem sends late, by the firmware tick they are due
 * at, each of the modem run it was queued in: a later run drops what an
 * earlier one left. The owner guards the queue with its own lock and sends
 * what take_due returns, outside that lock, from its flush function, which
 * runs on the modem thread when the alarm rings.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim_modem/modem.h"

/* The firmware kernel's clock and alarms. Callable from any thread. */
int64_t k_uptime_ticks(void);
int rtos_outside_alarm_set(void (*fn)(void *arg), void *arg, int64_t ticks);

class late_queue {
 public:
  explicit late_queue(void (*flush)()) : flush_(flush) {}

  /* Queues text due after delay_ms and sets the alarm. Under the owner's
   * lock. */
  void add_in(int32_t delay_ms, std::string text) {
    constexpr int64_t kTicksPerSecond = 32768;
    items_.emplace(k_uptime_ticks() + (int64_t{delay_ms} * kTicksPerSecond + 999) / 1000,
                   std::make_pair(sim_modem_run_id(), std::move(text)));
    arm();
  }
  /* Drops what earlier modem runs queued. Under the owner's lock. */
  void drop_old_runs() {
    std::erase_if(items_, [](const auto &e) { return e.second.first != sim_modem_run_id(); });
  }
  /* Takes the texts of this run that are due now and sets the alarm for
   * the next. Under the owner's lock. */
  std::vector<std::string> take_due() {
    std::vector<std::string> due;
    const int64_t now = k_uptime_ticks();
    while (!items_.empty() && items_.begin()->first <= now) {
      if (items_.begin()->second.first == sim_modem_run_id()) {
        due.push_back(std::move(items_.begin()->second.second));
      }
      items_.erase(items_.begin());
    }
    arm();
    return due;
  }

 private:
  void arm() {
    (void)rtos_outside_alarm_set([](void *q) { sim_modem_post(static_cast<late_queue *>(q)->flush_); }, this,
                                 items_.empty() ? -1 : items_.begin()->first);
  }

  void (*flush_)();
  std::multimap<int64_t, std::pair<uint32_t, std::string>> items_;
};

/*
 * Holds the shared list of deliveries and record(), which fills it, and defines the other four
 * monitors.
 */
#include "monitors.h"

#include "rtos/kernel.h"

std::vector<delivery> deliveries;

void record(const char *monitor, const char *notif) {
  // The context is sampled inside the handler's own call, so it shows where the handler ran. The
  // text is copied, while the last field keeps the raw pointer.
  deliveries.push_back({monitor, notif, k_is_in_isr(), k_current_get() == &k_sys_work_q.thread, notif});
}

namespace {
void modem_info_rsrp_subscribe_handler(const char *notif) { record("modem_info_cesq_mon", notif); }
void sms_at_cmd_handler_cms(const char *notif) { record("sms_at_handler_cms", notif); }
void at_notif_on_cgev(const char *notif) { record("cv_ppp_on_cgev", notif); }
void prv_cereg_handler(const char *notif) { record("memfault_cereg_monitor", notif); }
}  // namespace

AT_MONITOR(modem_info_cesq_mon, "%CESQ", modem_info_rsrp_subscribe_handler, PAUSED);
AT_MONITOR(sms_at_handler_cms, "+CMS", sms_at_cmd_handler_cms, PAUSED, DIRECT);
AT_MONITOR(memfault_cereg_monitor, "CEREG", prv_cereg_handler);
AT_MONITOR(cv_ppp_on_cgev, "CGEV", at_notif_on_cgev, PAUSED);

/*
 * Defines five of the monitors, each with a handler that hands its monitor's name and the
 * notification pointer to record().
 */
#include "monitors.h"

namespace {
// The string is the AT_MONITOR name, not the handler's, so a delivery can be matched to its entry.
void sms_at_cmd_handler_cmt(const char *notif) { record("sms_at_handler_cmt", notif); }
void cv_urcf_notification_handler(const char *notif) { record("cv_urcf_notify", notif); }
void prv_cfun_handler(const char *notif) { record("memfault_cfun_monitor", notif); }
void cgev_handler(const char *notif) { record("vlk_provisioning_cgev", notif); }
void at_handler_ncellmeas(const char *notif) { record("cv_ncellmeas", notif); }
}  // namespace

AT_MONITOR(sms_at_handler_cmt, "+CMT", sms_at_cmd_handler_cmt, PAUSED, DIRECT);
AT_MONITOR(vlk_provisioning_cgev, "CGEV", cgev_handler, ACTIVE);
AT_MONITOR(cv_urcf_notify, AT_MONITOR_ANY, cv_urcf_notification_handler, ACTIVE);
AT_MONITOR(memfault_cfun_monitor, "CFUN", prv_cfun_handler);
AT_MONITOR(cv_ncellmeas, "NCELLMEAS", at_handler_ncellmeas, PAUSED);

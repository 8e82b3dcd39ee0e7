// The system's nine monitors as their owners define them, with handlers
// that record what they get, where, and from which copy.
#pragma once

#include <string>
#include <vector>

#include "at_monitor.h"

struct delivery {
  std::string monitor;
  std::string text;
  bool in_isr;
  bool on_sys_work_q;
  const char *copy;  // the text pointer handed over
};

extern std::vector<delivery> deliveries;
void record(const char *monitor, const char *notif);

extern at_monitor_entry cv_ncellmeas, cv_ppp_on_cgev, cv_urcf_notify, memfault_cereg_monitor, memfault_cfun_monitor,
    modem_info_cesq_mon, sms_at_handler_cms, sms_at_handler_cmt, vlk_provisioning_cgev;

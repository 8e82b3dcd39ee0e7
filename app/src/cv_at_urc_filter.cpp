/*
 * URC filter and notification interceptors.
 *
 * The application needs "+CEREG", "+CGEV" and "%XTIME" notifications for
 * itself, so the modem stays subscribed to them whenever it is on. The
 * host's "AT+CEREG", "AT+CGEREP" and "AT%XTIME" lines are intercepted:
 * subscribing goes to the modem and marks the notifications for the host,
 * unsubscribing only stops the forwarding. "AT+CFUN=" is watched to
 * subscribe the modem again when it comes on and to drop the host's
 * subscriptions when it goes off. One monitor of every notification
 * forwards to the host what it asked for (and everything unfiltered).
 */
#include "cv_at_urc_filter.h"

#include <cstdio>
#include <cstring>

#include "at_cmd_custom.h"
#include "at_monitor.h"
#include "cv_at_host.h"
#include "cv_at_vlkcloud_obs_lte_metrics.h"
#include "cv_util.h"
#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_urcf, LOG_LEVEL_DBG);

uint8_t cv_urcf_host_cereg_mode;
bool cv_urcf_fwd_cereg;
bool cv_urcf_fwd_cgev;
bool cv_urcf_fwd_xtime;

namespace {

/* Response buffer of the re-subscriptions ("OK\r\n" and its NUL). */
constexpr size_t kSubscribeRspSize = 5;

/* One subscription command: its name, the host's forwarding flag and the
 * index of the mode digit in its read answer ("+CEREG: <n>,..."). */
struct subscription {
  const char *cmd;
  const char *unsubscribe;
  bool *fwd;
  size_t mode_index;
};

const subscription kCereg = {"AT+CEREG", "AT+CEREG=0", &cv_urcf_fwd_cereg, 8};
const subscription kCgerep = {"AT+CGEREP", "AT+CGEREP=0", &cv_urcf_fwd_cgev, 9};
const subscription kXtime = {"AT%XTIME", "AT%XTIME=0", &cv_urcf_fwd_xtime, 8};

/* Reads the number after the first "="; true when one was read. */
bool read_mode(const char *at_cmd, unsigned int *mode) { return sscanf(at_cmd, "%*[^=]=%u", mode) == 1; }

/* True when the line, without trailing line ends, is text (any case). */
bool line_is(const char *at_cmd, const char *text) {
  size_t n = strlen(at_cmd);
  while (n > 0 && (at_cmd[n - 1] == '\r' || at_cmd[n - 1] == '\n')) {
    n--;
  }
  return n == strlen(text) && strncasecmp(at_cmd, text, n) == 0;
}

/* The scheme of the three subscription interceptors. May sleep. */
int subscription_intercept(const subscription &sub, char *buf, size_t len, char *at_cmd) {
  const char *line = at_cmd;
  while (*line == ' ' || *line == '\t') {
    line++;
  }
  unsigned int mode = 0;
  const bool have_mode = read_mode(at_cmd, &mode);
  if (have_mode && mode == 0) {
    /* The modem stays subscribed for the application. */
    *sub.fwd = false;
    if (&sub == &kCereg) {
      cv_urcf_host_cereg_mode = 0;
    }
    return at_cmd_custom_respond(buf, len, "OK\r\n");
  }
  if (!have_mode) {
    char with_eq[16];
    (void)snprintf(with_eq, sizeof(with_eq), "%s=", sub.cmd);
    if (line_is(line, sub.cmd) || line_is(line, with_eq)) {
      LOG_ERR("Syntax %s disallowed, use %s instead", at_cmd, sub.unsubscribe);
      return -EINVAL;
    }
  }
  int err = cv_util_at_cmd_no_intercept(buf, len, at_cmd);
  if (err) {
    return err;
  }
  const size_t name_len = strlen(sub.cmd);
  if (line[name_len] == '?') {
    if (strlen(buf) > sub.mode_index) {
      if (&sub == &kCereg) {
        if (!cv_urcf_fwd_cereg) {
          buf[sub.mode_index] = '0';
        }
      } else {
        buf[sub.mode_index] = *sub.fwd ? '1' : '0';
      }
    }
    return 0;
  }
  if (have_mode) {
    *sub.fwd = true;
    if (&sub == &kCereg) {
      cv_urcf_host_cereg_mode = static_cast<uint8_t>(mode);
    }
  }
  return 0;
}

/* Subscribes the modem to one notification again; logs a failure. */
void subscribe(const char *cmd, const char *what) {
  char rsp[kSubscribeRspSize];
  int err = cv_util_at_cmd_no_intercept(rsp, sizeof(rsp), cmd);
  if (err) {
    LOG_ERR("Subscribe to %s failed: %d", what, err);
  }
}

}  // namespace

int cv_urcf_cereg_callback(char *buf, size_t len, char *at_cmd) {
  return subscription_intercept(kCereg, buf, len, at_cmd);
}

int cv_urcf_cgerep_callback(char *buf, size_t len, char *at_cmd) {
  return subscription_intercept(kCgerep, buf, len, at_cmd);
}

int cv_urcf_xtime_callback(char *buf, size_t len, char *at_cmd) {
  return subscription_intercept(kXtime, buf, len, at_cmd);
}

int cv_urcf_cfun_callback(char *buf, size_t len, char *at_cmd) {
  unsigned int mode = 0;
  const bool have_mode = read_mode(at_cmd, &mode);
  if (have_mode) {
    cv_memfault_lte_metrics_on_cfun_request(static_cast<int>(mode));
  }
  int err = cv_util_at_cmd_no_intercept(buf, len, at_cmd);
  if (err) {
    if (have_mode) {
      /* Clears a deactivation the request may have marked. */
      cv_memfault_lte_metrics_on_cfun_request(1);
    }
    return err;
  }
  if (!have_mode) {
    return 0;
  }
  if (mode == 1 || mode == 21) {
    subscribe("AT+CGEREP=1", "+CGEV");
    char cereg[16];
    (void)snprintf(cereg, sizeof(cereg), "AT+CEREG=%hhu",
                   static_cast<unsigned char>(cv_urcf_host_cereg_mode ? cv_urcf_host_cereg_mode : 1));
    subscribe(cereg, "+CEREG");
    subscribe("AT%XTIME=1", "%XTIME");
  } else if (mode == 0) {
    /* The host's subscriptions end with the modem's power-down. */
    cv_urcf_host_cereg_mode = 0;
    cv_urcf_fwd_cereg = false;
    cv_urcf_fwd_cgev = false;
    cv_urcf_fwd_xtime = false;
  }
  cv_memfault_lte_metrics_on_cfun(static_cast<int>(mode));
  return 0;
}

void cv_urcf_notification_handler(const char *notif) {
  unsigned int status = 0;
  if (sscanf(notif, "+CEREG: %u", &status) == 1) {
    cv_memfault_lte_metrics_on_cereg(static_cast<int>(status));
  }
  if ((!cv_urcf_fwd_cgev && strncmp(notif, "+CGEV: ", 7) == 0) ||
      (!cv_urcf_fwd_cereg && strncmp(notif, "+CEREG: ", 8) == 0) ||
      (!cv_urcf_fwd_xtime && strncmp(notif, "%XTIME:", 7) == 0)) {
    return;
  }
  (void)urc_send("\r\n%s", notif);
}

AT_MONITOR(cv_urcf_notify, AT_MONITOR_ANY, cv_urcf_notification_handler);

VLK_MODEM_AT_CMD_CUSTOM(cv_urcf_cereg_interceptor, "AT+CEREG", cv_urcf_cereg_callback);
VLK_MODEM_AT_CMD_CUSTOM(cv_urcf_cgerep_interceptor, "AT+CGEREP", cv_urcf_cgerep_callback);
VLK_MODEM_AT_CMD_CUSTOM(cv_urcf_xtime_interceptor, "AT%XTIME", cv_urcf_xtime_callback);
VLK_MODEM_AT_CMD_CUSTOM(cv_urcf_cfun_interceptor, "AT+CFUN=", cv_urcf_cfun_callback);

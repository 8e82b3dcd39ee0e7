// libFuzzer target for the modem notifications and answers the
// application reads: the URC filter (every notification, "+CEREG",
// "+CGEV", "%XTIME" forwarding by the host's subscriptions, and its
// interceptors of "AT+CEREG", "AT+CGEREP", "AT%XTIME" and "AT+CFUN="),
// and the LTE metrics ("+CEREG" registration states, "%XMONITOR" and
// "+CEDRXRDP" answers collected at a heartbeat). The input is a sequence
// of events: a notification, a host command line for an interceptor with
// the modem's answer, new "%XMONITOR" or "+CEDRXRDP" answers, a heartbeat.
// Stand-ins of the AT host and the utility layer take the URCs and give
// the modem's answers (and the command table's responder); the crash
// kit's metrics are real. Checks that a
// URC is the notification as it came, that the filtered kinds reach the
// host only while it subscribed, and that answers stay in their buffers.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crashkit/metrics.h"
#include "cv_at_urc_filter.h"
#include "cv_at_vlkcloud_obs_lte_metrics.h"
#include "cv_util.h"
#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "fuzz_text.h"
#include "rtos/errno.h"

int cv_urcf_cereg_callback(char *buf, size_t len, char *at_cmd);
int cv_urcf_cgerep_callback(char *buf, size_t len, char *at_cmd);
int cv_urcf_xtime_callback(char *buf, size_t len, char *at_cmd);
int cv_urcf_cfun_callback(char *buf, size_t len, char *at_cmd);
void cv_urcf_notification_handler(const char *notif);

namespace {

std::string g_modem_answer;  // the modem's answer to a forwarded command
int g_modem_result;
std::string g_xmonitor;
std::string g_cedrx;
std::string g_last_urc;
int g_urcs;

}  // namespace

// Stand-ins of the AT host and the utility layer.
int urc_send(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_last_urc = fuzz_vformat(fmt, ap);
  va_end(ap);
  g_urcs++;
  return 0;
}
int cv_util_at_cmd_no_intercept(char *buf, size_t len, const char *at_cmd) {
  CHECK(buf != nullptr && len > 0 && at_cmd != nullptr);
  (void)strlen(at_cmd);
  if (g_modem_answer.size() + 1 > len) {
    std::memcpy(buf, g_modem_answer.data(), len - 1);
    buf[len - 1] = '\0';
    return -E2BIG;
  }
  std::memcpy(buf, g_modem_answer.c_str(), g_modem_answer.size() + 1);
  return g_modem_result;
}
// The command table's responder, as the registry has it (the registry's
// start-up step, which hands the table to the modem library, is left out).
int at_cmd_custom_respond(char *buf, size_t buf_size, const char *fmt, ...) {
  if (buf == nullptr) {
    return -EFAULT;
  }
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, buf_size, fmt, ap);
  va_end(ap);
  if (n < 0) {
    return -EINVAL;
  }
  return static_cast<size_t>(n) < buf_size ? 0 : -E2BIG;
}
int cv_util_at_scanf(const char *cmd, const char *fmt, ...) {
  // As the utility layer does: the answer to cmd, scanned with fmt.
  const std::string &answer = std::strcmp(cmd, "AT%XMONITOR") == 0 ? g_xmonitor : g_cedrx;
  va_list ap;
  va_start(ap, fmt);
  const int items = fuzz_vscan(answer, fmt, ap);
  va_end(ap);
  return items;
}

namespace {

void setup() {
  fuzz_log_quiet();
  memfault_metrics_boot();
}

// The interceptor for a command line (the table matched its name).
int intercept(uint8_t which, const std::string &rest, size_t buf_size) {
  static const char *const kNames[] = {"AT+CEREG", "AT+CGEREP", "AT%XTIME", "AT+CFUN="};
  using cb = int (*)(char *, size_t, char *);
  static const cb kCallbacks[] = {cv_urcf_cereg_callback, cv_urcf_cgerep_callback, cv_urcf_xtime_callback,
                                  cv_urcf_cfun_callback};
  std::string line = kNames[which % 4] + rest;
  std::vector<char> cmd(line.c_str(), line.c_str() + line.size() + 1);
  std::vector<char> buf(buf_size, 'z');
  const int rc = kCallbacks[which % 4](buf.data(), buf.size(), cmd.data());
  if (rc == 0) {
    CHECK(std::memchr(buf.data(), '\0', buf.size()) != nullptr);
  }
  return rc;
}

void step(const uint8_t *data, size_t size) {
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t op = data[pos];
    size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    const std::string text(reinterpret_cast<const char *>(data + pos),
                           strnlen(reinterpret_cast<const char *>(data + pos), len));
    pos += len;
    switch (op % 6) {
      case 0: {
        // A notification from the modem.
        const bool fwd_cereg = cv_urcf_fwd_cereg;
        const bool fwd_cgev = cv_urcf_fwd_cgev;
        const bool fwd_xtime = cv_urcf_fwd_xtime;
        const int before = g_urcs;
        cv_urcf_notification_handler(text.c_str());
        const bool filtered = (!fwd_cgev && text.rfind("+CGEV: ", 0) == 0) ||
                              (!fwd_cereg && text.rfind("+CEREG: ", 0) == 0) ||
                              (!fwd_xtime && text.rfind("%XTIME:", 0) == 0);
        CHECK(g_urcs == before + (filtered ? 0 : 1));
        if (!filtered) {
          CHECK(g_last_urc == "\r\n" + text);
        }
        break;
      }
      case 1:
        // A host command line with the modem's answer to it.
        g_modem_answer = text.substr(text.find('|') == std::string::npos ? text.size() : text.find('|') + 1);
        g_modem_result = (op & 0x40) ? (2 << 16) | 10 : 0;
        (void)intercept(op >> 3, text.substr(0, text.find('|')), 1 + (op & 0x20 ? 4 : 128));
        break;
      case 2:
        g_xmonitor = text;
        break;
      case 3:
        g_cedrx = text;
        break;
      case 4:
        memfault_metrics_heartbeat_collect_data();
        break;
      case 5:
        cv_memfault_lte_metrics_on_cereg(static_cast<int8_t>(op) >> 3);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}

/*
 * Log output control ("AT#XLOG") and the AT traffic log.
 *
 * Owns the log backend "log_backend_uart" on the second UART (uart1):
 * after start-up the backend is off and the UART suspended until the host
 * turns logging on. The modem trace uses the same UART; the two exclude
 * each other through the UART's power state. Every received command line
 * and every text sent to the host is logged here, with the parameters of
 * sensitive commands and the bodies of sensitive responses hidden unless
 * mode 2 is chosen.
 */
#include "cv_log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_init_prio.h"
#include "cv_main.h"
#include "rtos/device.h"
#include "rtos/errno.h"
#include "rtos/log.h"
#include "rtos/log_backend.h"
#include "rtos/uart.h"

LOG_MODULE_REGISTER(cv_log, LOG_LEVEL_DBG);

namespace {

constexpr int kModeOff = 0;
constexpr int kModeRedacted = 1;
constexpr int kModeFull = 2;

/* "#XLOG" mode and whether this unit holds the backend on and the UART up. */
int log_mode;
bool log_active;

/* Command lines whose parameters are hidden, in lookup order. */
constexpr std::string_view kSensitiveCmds[] = {
    "AT%CMNG",
    "AT%KEYGEN",
    "AT%KEYINJECT",
    "AT%JWT",
    "AT%ATTESTTOKEN",
    "AT%CLAIMTOKEN",
    "AT%XPMNG",
    "AT%XSUDO",
    "AT%XUSIMLCK",
    "AT+CPIN",
    "AT+CPWD",
    "AT+CLCK",
    "AT+CGAUTH",
    "AT+CMGS",
    "AT#XMQTTCON",
    "AT#XMQTTPUB",
    "AT#XMQTTSUB",
    "AT#XHTTPCREQ",
    "AT#XCOAPCREQ",
    "AT#XSMS",
    "AT#XSEND",
    "AT#XCARRIER=\"app_data_set\"",
    "AT#XCARRIER=\"log_data\"",
    "AT#XVLKCLOUDOBSAUTO",
    "AT#XVLKCLOUDOBSUPLOAD",
    "AT#XVLKCLOUDOBSFORWARD",
    "AT#XVLKCLOUDFOTA",
};

/* Response lines whose text (and following lines up to the final result)
 * are hidden. */
constexpr std::string_view kSensitiveRsps[] = {
    "%CMNG:",  "%KEYGEN:", "%KEYINJECT:", "%JWT:",  "%ATTESTTOKEN:",      "%CLAIMTOKEN:", "%XPMNG:",
    "%XSUDO:", "+CMT:",    "+CDS:",       "#XSMS:", "#XVLKCLOUDOBSAUTO:", "MC:",
};

/* Final results that end a hidden response block: whole lines, and
 * prefixes of error lines with a number. A line that merely begins with
 * "OK" or "ERROR" is still part of the block. */
constexpr std::string_view kFinalResultLines[] = {"OK", "ERROR"};
constexpr std::string_view kFinalResultPrefixes[] = {"+CME ERROR:", "+CMS ERROR:"};

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/* True when the len bytes at text start with prefix, ignoring case (ASCII,
 * as in the C locale). Compared from the prefix's end: the lists share
 * their first characters ("AT", "%"), so a mismatch shows there first. */
bool starts_with(const char *text, size_t len, std::string_view prefix) {
  if (len < prefix.size()) {
    return false;
  }
  for (size_t i = prefix.size(); i-- > 0;) {
    if (fold(text[i]) != fold(prefix[i])) {
      return false;
    }
  }
  return true;
}

/* Logs "<tag><len bytes of text>" at info level without formatting: the
 * AT traffic log runs for every line, so it spares itself printf. */
void log_traffic(std::string_view tag, const char *text, size_t len) {
  char line[256];
  const size_t n = std::min(len, sizeof(line) - tag.size());
  std::memcpy(line, tag.data(), tag.size());
  std::memcpy(line + tag.size(), text, n);
  LOG_INF_TEXT(line, tag.size() + n);
}

/* The sensitive response lines by their first character (folded): the
 * entries that share one stand together in the list, and a line is held
 * against those alone (none: no such line). */
struct rsp_group {
  uint8_t first;
  uint8_t count;
};
constexpr auto kRspGroups = [] {
  std::array<rsp_group, 256> t{};
  for (size_t i = 0; i < std::size(kSensitiveRsps); i++) {
    rsp_group &g = t[static_cast<uint8_t>(fold(kSensitiveRsps[i][0]))];
    if (g.count == 0) {
      g.first = static_cast<uint8_t>(i);
    }
    g.count++;
  }
  return t;
}();
static_assert([] {
  for (size_t i = 0; i < std::size(kSensitiveRsps); i++) {
    const rsp_group &g = kRspGroups[static_cast<uint8_t>(fold(kSensitiveRsps[i][0]))];
    if (i < g.first || i >= size_t{g.first} + g.count) {
      return false;
    }
  }
  return true;
}(), "sensitive responses with the same first character stand together");

/* The sensitive response line starts with, or none. */
const std::string_view *find_rsp_prefix(const char *line, size_t len) {
  const rsp_group &g = kRspGroups[static_cast<uint8_t>(fold(line[0]))];
  for (size_t i = g.first; i < size_t{g.first} + g.count; i++) {
    if (starts_with(line, len, kSensitiveRsps[i])) {
      return &kSensitiveRsps[i];
    }
  }
  return nullptr;
}

template <size_t N>
const std::string_view *find_prefix(const std::string_view (&list)[N], const char *text, size_t len) {
  for (const std::string_view &p : list) {
    if (starts_with(text, len, p)) {
      return &p;
    }
  }
  return nullptr;
}

/* find_prefix for the command list: every entry is "AT" and one of '%',
 * '+', '#' (no case) before its name, so the entries of another kind are
 * passed over on that character alone. */
constexpr bool cmds_have_kind() {
  for (std::string_view p : kSensitiveCmds) {
    if (p.size() < 3 || (p[2] != '%' && p[2] != '+' && p[2] != '#')) {
      return false;
    }
  }
  return true;
}
static_assert(cmds_have_kind());

/* The command list's entries of one kind, in list order, found at compile
 * time: a line is held against those alone. */
template <char Kind>
struct cmds_of_kind {
  static constexpr size_t count() {
    size_t n = 0;
    for (std::string_view p : kSensitiveCmds) {
      n += p[2] == Kind;
    }
    return n;
  }
  static constexpr auto make() {
    std::array<uint8_t, count()> out{};
    size_t n = 0;
    for (size_t i = 0; i < std::size(kSensitiveCmds); i++) {
      if (kSensitiveCmds[i][2] == Kind) {
        out[n++] = static_cast<uint8_t>(i);
      }
    }
    return out;
  }
  static constexpr auto index = make();
};

template <char Kind>
const std::string_view *find_cmd_of_kind(const char *text, size_t len) {
  for (uint8_t i : cmds_of_kind<Kind>::index) {
    if (starts_with(text, len, kSensitiveCmds[i])) {
      return &kSensitiveCmds[i];
    }
  }
  return nullptr;
}

/* A filter over the fifth and sixth characters (no case) of the command
 * list's entries, all at least six long: a line whose pair has no bit set
 * starts with no entry. */
constexpr size_t kCmdMinLen = 6;
constexpr unsigned pair_bit(char a, char b) {
  return (static_cast<uint8_t>(fold(a)) * 31u + static_cast<uint8_t>(fold(b))) & 63u;
}
constexpr uint64_t kCmdPairs = [] {
  uint64_t bits = 0;
  for (std::string_view p : kSensitiveCmds) {
    bits |= uint64_t{1} << pair_bit(p[4], p[5]);
  }
  return bits;
}();
static_assert([] {
  for (std::string_view p : kSensitiveCmds) {
    if (p.size() < kCmdMinLen) {
      return false;
    }
  }
  return true;
}());

const std::string_view *find_cmd_prefix(const char *text, size_t len) {
  if (len < kCmdMinLen || !(kCmdPairs >> pair_bit(text[4], text[5]) & 1u)) {
    return nullptr;
  }
  switch (text[2]) {
    case '%':
      return find_cmd_of_kind<'%'>(text, len);
    case '+':
      return find_cmd_of_kind<'+'>(text, len);
    case '#':
      return find_cmd_of_kind<'#'>(text, len);
    default:
      return nullptr;
  }
}

bool is_final_result(const char *line, size_t len) {
  for (const std::string_view &r : kFinalResultLines) {
    if (len == r.size() && starts_with(line, len, r)) {
      return true;
    }
  }
  return find_prefix(kFinalResultPrefixes, line, len) != nullptr;
}

const log_backend *uart_backend() { return log_backend_get_by_name("log_backend_uart"); }

const device *log_uart() { return DEVICE_GET(uart1); }

/* Backend level per mode: mode 2 also shows the debug-level hex dumps of
 * the unredacted traffic. */
uint32_t backend_level(int mode) { return mode == kModeFull ? LOG_LEVEL_DBG : LOG_LEVEL_INF; }

/* Runs a power action on the log UART; 0 when it is in that state now.
 * May sleep. */
int uart_pm(pm_device_action action, const char *name) {
  int err = pm_device_action_run(log_uart(), action);
  if (err == 0 || err == -EALREADY) {
    return 0;
  }
  LOG_ERR("UART device %s failed: %d", name, err);
  return err;
}

int uart_suspend() { return uart_pm(PM_DEVICE_ACTION_SUSPEND, "suspend"); }

int uart_resume() { return uart_pm(PM_DEVICE_ACTION_RESUME, "resume"); }

/* Turns the log output on. 0, -EBUSY while the modem trace holds the UART,
 * or the resume error. May sleep. */
int log_output_on(const log_backend *backend, int mode) {
  pm_device_state state = PM_DEVICE_STATE_SUSPENDED;
  int err = pm_device_state_get(log_uart(), &state);
  if (err) {
    LOG_ERR("UART device state get failed: %d", err);
    state = PM_DEVICE_STATE_SUSPENDED;
  }
  if (state == PM_DEVICE_STATE_ACTIVE) {
    return -EBUSY;
  }
  err = uart_resume();
  if (err) {
    return err;
  }
  if (!log_backend_is_initialized(backend)) {
    log_backend_init(backend);
  }
  log_backend_enable(backend, nullptr, backend_level(mode));
  log_active = true;
  return 0;
}

/* Turns the log output off. 0 or the suspend error (the output then stays
 * on). May sleep. */
int log_output_off(const log_backend *backend) {
  log_backend_disable(backend);
  int err = uart_suspend();
  if (err) {
    /* Still active: keep the backend in step with log_active. */
    log_backend_enable(backend, nullptr, backend_level(log_mode));
    return err;
  }
  log_active = false;
  return 0;
}

/* The characters that end a line of traffic: CR, LF and NUL. */
constexpr auto kLineEnds = [] {
  std::array<bool, 256> t{};
  t['\r'] = t['\n'] = t['\0'] = true;
  return t;
}();

/* The next line of text[0..len) from *pos: skips CR and LF; a line ends at
 * CR, LF, NUL or the end. False when no line is left (a NUL at a line
 * start ends the text). Inline: every answer passes here line by line. */
[[gnu::always_inline]] inline bool cv_log_next_line(const char *text, size_t len, size_t *pos, const char **line,
                                                    size_t *line_len) {
  size_t i = *pos;
  while (i < len && (text[i] == '\r' || text[i] == '\n')) {
    i++;
  }
  if (i >= len || text[i] == '\0') {
    *pos = len;
    return false;
  }
  size_t start = i;
  while (i < len && !kLineEnds[static_cast<uint8_t>(text[i])]) {
    i++;
  }
  *line = text + start;
  *line_len = i - start;
  *pos = i;
  return true;
}

/* Length of the sensitive command prefix the line starts with, or 0. A
 * test form ("=?" after the prefix) is not sensitive. */
size_t cv_log_cmd_sensitive_prefix(const char *cmd, size_t len) {
  const std::string_view *p = find_cmd_prefix(cmd, len);
  if (p == nullptr) {
    return 0;
  }
  if (len >= p->size() + 2 && cmd[p->size()] == '=' && cmd[p->size() + 1] == '?') {
    return 0;
  }
  return p->size();
}

}  // namespace

int cv_log_init(void) {
  /* The second UART carries this application's log (when the host wants it). */
  log_backend_uart_output_enable();
  if (cv_bootloader_mode_enabled) {
    log_active = true;
    log_mode = kModeRedacted;
    return 0;
  }
  if (const log_backend *backend = uart_backend(); backend != nullptr) {
    LOG_DBG("%s: Use AT#XLOG=1 to enable UART logging", __func__);
    cv_log_flush();
    log_backend_disable(backend);
  }
  int err = uart_suspend();
  if (err) {
    (void)urc_send("INIT ERROR\r\n");
    return err;
  }
  return 0;
}
SYS_INIT(cv_log_init, APPLICATION, CV_INIT_PRIO_LOG);

int cv_log_mode(void) { return log_mode; }

void cv_log_flush(void) {
  const log_backend *backend = uart_backend();
  if (backend != nullptr && log_backend_is_initialized(backend)) {
    log_flush();
  }
}

void cv_log_rx_command(const char *line, size_t len) {
  if (line == nullptr) {
    return;
  }
  if (log_mode == kModeFull) {
    char title[48];
    (void)snprintf(title, sizeof(title), "%s: %s", __func__, "RX");
    LOG_HEXDUMP_DBG(line, len, title);
    return;
  }
  const char *start = line;
  size_t rem = len;
  for (size_t i = 0; i + 1 < len; i++) {
    if ((line[i] == 'A' || line[i] == 'a') && (line[i + 1] == 'T' || line[i + 1] == 't')) {
      start = line + i;
      rem = len - i;
      break;
    }
  }
  size_t prefix = cv_log_cmd_sensitive_prefix(start, rem);
  if (prefix > 0) {
    LOG_INF("RX: %.*s [+%zu B redacted]", static_cast<int>(prefix), start, rem - prefix);
  } else {
    log_traffic("RX: ", start, strnlen(start, rem));  // as "%.*s" would: up to a NUL
  }
}

void cv_log_tx(const char *text, size_t len) {
  if (text == nullptr) {
    return;
  }
  if (log_mode == kModeFull) {
    char title[48];
    (void)snprintf(title, sizeof(title), "%s: %s", __func__, "TX");
    LOG_HEXDUMP_DBG(text, len, title);
    return;
  }
  size_t pos = 0;
  const char *line;
  size_t line_len;
  while (cv_log_next_line(text, len, &pos, &line, &line_len)) {
    const std::string_view *p = find_rsp_prefix(line, line_len);
    if (p == nullptr) {
      log_traffic("TX: ", line, line_len);
      continue;
    }
    size_t redacted = line_len - p->size();
    const char *final_line = nullptr;
    size_t final_len = 0;
    while (cv_log_next_line(text, len, &pos, &line, &line_len)) {
      if (is_final_result(line, line_len)) {
        final_line = line;
        final_len = line_len;
        break;
      }
      redacted += line_len;
    }
    LOG_INF("TX: %.*s [+%zu B redacted]", static_cast<int>(p->size()), p->data(), redacted);
    if (final_line != nullptr) {
      log_traffic("TX: ", final_line, final_len);
    }
  }
}

int handle_at_log(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  const log_backend *backend = uart_backend();
  if (backend == nullptr) {
    return -ENODEV;
  }
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      int32_t mode = 0;
      if (at_parser_int32_get(parser, 1, &mode) != 0 || mode < kModeOff || mode > kModeFull) {
        return -EINVAL;
      }
      int err = 0;
      if (mode != kModeOff && !log_active) {
        err = log_output_on(backend, mode);
      } else if (mode == kModeOff && log_active) {
        err = log_output_off(backend);
      } else if (mode != kModeOff && mode != log_mode) {
        /* On already: only the redaction, and with it the level, changes. */
        log_backend_enable(backend, nullptr, backend_level(mode));
      }
      if (err) {
        return err;
      }
      log_mode = mode;
      return 0;
    }
    case AT_PARSER_CMD_TYPE_READ:
      return rsp_send("\r\n#XLOG: %d\r\n", log_mode);
    case AT_PARSER_CMD_TYPE_TEST:
      return rsp_send("\r\n#XLOG: (0,1,2)\r\n");
    default:
      return -EINVAL;
  }
}

namespace {
}  // namespace

CV_AT_CMD(xlog, "AT#XLOG", handle_at_log, cv_at_runs_here);

// libFuzzer target for modem information: the modem's answers to the
// information queries, and the same text as a "%CESQ" notification to the
// RSRP monitor's handler. The first byte picks the item and the size of
// the caller's buffer; the rest is the answer the modem gives, through a
// stand-in of the modem library's AT calls. Checks that every result is a
// length within the caller's buffer (the text NUL-terminated there) or an
// error, and that the RSRP callback gets exactly the notification's first
// value, once, when that is a byte.
//
// Nothing in the firmware registers an RSRP callback (and its monitor
// stays paused), so the unit's source is compiled into this file, where
// the target can set the callback itself.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "fuzz_text.h"
#include "modem_info.h"
#include "rtos/errno.h"
#include "vlk_modem_at.h"

#include "modem_info.cpp"

namespace {

std::string g_answer;

}  // namespace

// Stand-ins of the modem library's AT calls: every command gets the
// input's answer.
int vlk_modem_at_cmd(void *buf, size_t len, const char *, ...) {
  CHECK(buf != nullptr && len > 0);
  if (g_answer.size() + 1 > len) {
    std::memcpy(buf, g_answer.data(), len);
    return -E2BIG;
  }
  std::memcpy(buf, g_answer.c_str(), g_answer.size() + 1);
  return 0;
}
int vlk_modem_at_printf(const char *, ...) { return 0; }
int vlk_modem_at_scanf(const char *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int items = fuzz_vscan(g_answer, fmt, ap);
  va_end(ap);
  return items;
}

namespace {

int g_rsrp_calls;
char g_rsrp;

void on_rsrp(char rsrp_value) {
  g_rsrp_calls++;
  g_rsrp = rsrp_value;
}

void setup() {
  fuzz_log_quiet();
  modem_info_rsrp_cb = on_rsrp;
}

// The handler on the answer as a notification: the callback gets the
// first value as the parser reads it, and only a byte's worth.
void check_cesq(const std::string &notif) {
  g_rsrp_calls = 0;
  modem_info_rsrp_subscribe_handler(notif.c_str());
  at_parser p;
  uint16_t v = 0;
  const bool byte = at_parser_init(&p, notif.c_str()) == 0 && at_parser_uint16_get(&p, 1, &v) == 0 && v <= 255;
  CHECK(g_rsrp_calls == (byte ? 1 : 0));
  if (byte) {
    CHECK(static_cast<unsigned char>(g_rsrp) == v);
  }
}

void check_text(int rc, const std::vector<char> &buf) {
  if (rc >= 0) {
    CHECK(static_cast<size_t>(rc) < buf.size());
    CHECK(strnlen(buf.data(), buf.size()) == static_cast<size_t>(rc));
  }
}

void step(const uint8_t *data, size_t size) {
  if (size < 1) {
    return;
  }
  const uint8_t knob = data[0];
  const auto info = static_cast<modem_info>(knob % MODEM_INFO_COUNT);
  const size_t buf_size = 1 + (knob >> 3);  // 1..32
  g_answer.assign(reinterpret_cast<const char *>(data + 1), strnlen(reinterpret_cast<const char *>(data + 1), size - 1));

  std::vector<char> buf(buf_size, 'z');
  check_text(modem_info_string_get(info, buf.data(), buf.size()), buf);
  std::vector<char> big(160, 'z');
  check_text(modem_info_string_get(info, big.data(), big.size()), big);

  int value = 0;
  (void)modem_info_get_rsrp(&value);
  (void)modem_info_get_snr(&value);
  uint8_t band = 0;
  (void)modem_info_get_current_band(&band);
  std::vector<char> op(64, 'z');
  const int rop = modem_info_get_operator(op.data(), op.size());
  CHECK(rop <= 0 || strnlen(op.data(), op.size()) < op.size());
  std::vector<char> fw(41, 'z');
  const int rfw = modem_info_get_fw_version(fw.data(), fw.size());
  if (rfw == 0) {
    CHECK(strnlen(fw.data(), fw.size()) < fw.size());
  }
  int tx = 0;
  int rx = 0;
  (void)modem_info_get_connectivity_stats(&tx, &rx);

  check_cesq(g_answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}

// libFuzzer target for the SMS commands' reception: the assembly of
// concatenated messages into one "#XSMS" URC. "AT#XSMS=1" registers the
// command family's listener with a stand-in of the SMS library (the
// decoder has its own target); the input is then a sequence of events:
// received parts and plain messages with any header values, 181 s of
// silence (the clean-up work runs), and stop/start commands. Every URC
// must be one well-formed line: the head, the text with its line breaks
// and quotes escaped, the closing quote, CR LF, within the URC size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "at_parser/at_parser.h"
#include "cv_at_host.h"
#include "cv_at_sms.h"
#include "cv_util.h"
#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "fuzz_text.h"
#include "rtos/errno.h"
#include "sms.h"

namespace {

sms_callback_t g_listener;
int g_urcs;

void check_urc(const std::string &urc) {
  static const char kHead[] = "\r\n#XSMS: \"";
  CHECK(urc.size() <= 4095);
  CHECK(urc.compare(0, sizeof(kHead) - 1, kHead) == 0);
  CHECK(urc.size() >= sizeof(kHead) - 1 + 3);
  CHECK(urc.compare(urc.size() - 3, 3, "\"\r\n") == 0);
  // No line break and no NUL inside the line.
  for (size_t i = 2; i < urc.size() - 2; i++) {
    CHECK(urc[i] != '\r' && urc[i] != '\n' && urc[i] != '\0');
  }
}

int command(const char *line) {
  at_parser p;
  CHECK(at_parser_init(&p, line) == 0);
  return handle_at_sms(AT_PARSER_CMD_TYPE_SET, &p, 0);
}

}  // namespace

// Stand-ins of the SMS library's listener interface.
int sms_register_listener(sms_callback_t listener, void *) {
  if (listener == nullptr) {
    return -EINVAL;
  }
  g_listener = listener;
  return 0;
}
void sms_unregister_listener(int) { g_listener = nullptr; }
int sms_send(const char *, const uint8_t *, uint16_t, enum sms_data_type) { return 0; }

// Stand-ins of the AT host: the URCs are checked, not sent.
modem_pipe *cv_at_host_get_current_pipe(void) { return nullptr; }
int urc_send_to(modem_pipe *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  check_urc(fuzz_vformat(fmt, ap));
  va_end(ap);
  g_urcs++;
  return 0;
}
int rsp_send(const char *, ...) { return 0; }
int util_string_get(at_parser *parser, size_t index, char *value, size_t *len) {
  return at_parser_string_get(parser, index, value, len);
}
int cv_at_cb_wrapper(char *, size_t, char *, size_t, cv_at_callback *) { return -EINVAL; }

namespace {

void setup() { fuzz_log_quiet(); }

void step(const uint8_t *data, size_t size) {
  CHECK(command("AT#XSMS=1") == 0);
  CHECK(g_listener != nullptr);

  static sms_data rec;
  size_t pos = 0;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  while (pos < size) {
    const uint8_t op = next();
    switch (op & 3) {
      case 0:
      case 1: {
        // A received message: header values, then its text.
        std::memset(&rec, 0, sizeof(rec));
        rec.type = (op & 0x80) ? SMS_TYPE_STATUS_REPORT : SMS_TYPE_DELIVER;
        sms_deliver_header &h = rec.header.deliver;
        h.time = {next(), next(), next(), next(), next(), next(), static_cast<int8_t>(next())};
        const size_t addr_len = next() % (SMS_MAX_ADDRESS_LEN_CHARS + 1);
        for (size_t i = 0; i < addr_len; i++) {
          h.originating_address.address_str[i] = static_cast<char>('0' + next() % 10);
        }
        h.originating_address.length = static_cast<uint8_t>(addr_len);
        h.concatenated.present = (op & 3) == 0;
        h.concatenated.ref_number = next() & 3;
        h.concatenated.total_msgs = next() % 13;
        h.concatenated.seq_number = next() % 13;
        rec.payload_len = static_cast<int>(next()) - 16;  // negative and above 160 too
        const size_t n = rec.payload_len < 0 ? 0 : std::min<size_t>(rec.payload_len, SMS_MAX_PAYLOAD_LEN_CHARS);
        for (size_t i = 0; i < n; i++) {
          rec.payload[i] = next();
        }
        if (g_listener != nullptr) {
          g_listener(&rec, nullptr);
        }
        break;
      }
      case 2:
        // Silence: an incomplete message is dropped.
        k_sleep(K_SECONDS(CV_SMS_CONCAT_TIMEOUT_S + 1));
        break;
      case 3:
        CHECK(command("AT#XSMS=0") == 0);
        CHECK(command("AT#XSMS=1") == 0);
        break;
    }
  }
  // Leave nothing collected for the next input.
  CHECK(command("AT#XSMS=0") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}

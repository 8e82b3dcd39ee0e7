// libFuzzer target for the parameters of "AT+CMUX" (mode, subset, port
// speed, frame size), through the command table, against a model of the
// rule: mode 0; subset, port speed and frame size each absent, empty or
// the module's value (subset 0, the TS 27.007 code of the UART's rate,
// 127); nothing after the frame size. An accepted line answers "OK" and
// starts the multiplexer, which "AT#XCMUXCLD" then stops; a refused one
// answers the error alone and starts nothing. The input:
//   byte 0   bit 0: the rest is the parameter text as it stands (checked:
//            "OK" and a start, or an error and none); else records
//   byte 1   the UART's rate (one of eight, some without a code)
//   records  per parameter two bytes, [form, value]: form 0 ends the list;
//            1 empty; 2 the value in decimal; 3 with leading zeros (no
//            number to the AT parser); 4 with a blank before; 5 negative;
//            6 in quotes; 7 above 32 bits; 8 a letter after it;
//            9 hexadecimal
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "at_cmd_custom.h"
#include "at_parser/at_parser.h"
#include "cv_at_host.h"
#include "cv_at_socket.h"
#include "cv_cmux.h"
#include "cv_ppp.h"
#include "cv_uart_handler.h"
#include "cv_util.h"
#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "fuzz_text.h"
#include "modem_pipe_test.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"

namespace {

modem_pipe_test g_uart;
std::string g_out;  // the responses the host channel got
int g_moved;        // the AT context moved to a channel (a start)

void out(const std::string &s) { g_out += s; }

}  // namespace

// Stand-ins of the application's work queue, AT host, UART and PPP bridge.
k_work_q cv_work_q;
k_work_q cv_blocking_work_q;
uint32_t cv_uart_baudrate = 115200;
modem_pipe *cv_uart_pipe_get(void) { return &g_uart.pipe; }
cv_at_host_ctx *cv_at_host_get_current(void) { return nullptr; }
cv_at_host_ctx *cv_at_host_get_ctx_from(modem_pipe *) { return nullptr; }
cv_at_host_ctx *cv_at_host_take_pipe(modem_pipe *, bool) { return nullptr; }
void cv_at_host_attach(modem_pipe *) {}
void cv_at_host_release(cv_at_host_ctx *) {}
void cv_at_host_datamode_end(cv_at_host_ctx *) {}
int cv_at_host_set_pipe(cv_at_host_ctx *, modem_pipe *) {
  g_moved++;
  return 0;
}
void cv_at_socket_adopt_orphans(modem_pipe *) {}
int cv_ppp_attach(modem_pipe *) { return 0; }
void cv_ppp_detach(void) {}
void cv_ppp_detach_after_disconnect(void) {}
bool ppp_is_running(void) { return false; }
int rsp_send(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  out(fuzz_vformat(fmt, ap));
  va_end(ap);
  return 0;
}
int rsp_send_ok(void) { return rsp_send("\r\nOK\r\n"); }
bool cv_util_at_bare_set(at_parser_cmd_type cmd_type, const at_parser *, uint32_t param_count) {
  return cmd_type == AT_PARSER_CMD_TYPE_SET && param_count == 1;
}
// The host's command wrapper: the handler gets the parsed line.
int cv_at_cb_wrapper(char *buf, size_t len, char *at_cmd, size_t filter_len, cv_at_callback *cb) {
  CHECK(std::strlen(at_cmd) >= filter_len);
  at_parser parser;
  size_t count = 0;
  at_parser_cmd_type type;
  if (at_parser_init(&parser, at_cmd) != 0 || at_parser_cmd_count_get(&parser, &count) != 0 ||
      at_parser_cmd_type_get(&parser, &type) != 0) {
    return -EINVAL;
  }
  const int ret = cb(type, &parser, static_cast<uint32_t>(count));
  if (ret == 0) {
    (void)at_cmd_custom_respond(buf, len, "OK\r\n");
  }
  return ret;
}
int vlk_modem_at_cmd_custom_set(vlk_modem_at_cmd_custom *, size_t) { return 0; }

namespace {

constexpr uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

/* TS 27.007's port-speed code of a rate; 0 without one. */
uint32_t speed_code(uint32_t rate) {
  for (uint32_t i = 0; i < 6; i++) {
    if (kRates[i] == rate) {
      return i + 1;
    }
  }
  return 0;
}

// A command line through the custom command table, as the modem library
// hands it on: the longest name that starts the line.
int command(const std::string &line) {
  std::vector<char> cmd(line.begin(), line.end());
  cmd.push_back('\0');
  char answer[64];
  vlk_modem_at_cmd_custom *best = nullptr;
  for (vlk_modem_at_cmd_custom *e = _vlk_modem_at_cmd_custom_list_start; e < _vlk_modem_at_cmd_custom_list_end; e++) {
    if (std::strncmp(cmd.data(), e->cmd, e->cmd_strlen) == 0 && (!best || e->cmd_strlen > best->cmd_strlen)) {
      best = e;
    }
  }
  CHECK(best != nullptr);
  return best->callback(answer, sizeof(answer), cmd.data());
}

/* One parameter as the input writes it; ok: it reads as exactly value
 * (or is empty, with empty set). */
std::string param(uint8_t form, uint8_t value, bool *ok, bool *empty) {
  const std::string v = std::to_string(value);
  *ok = false;
  *empty = false;
  switch (form % 10) {
    case 1:
      *empty = true;
      return "";
    case 2:
      *ok = true;
      return v;
    case 3:
      return "00" + v;  // the parser takes no leading zeros
    case 4:
      *ok = true;
      return " " + v;
    case 5:
      return "-" + v;
    case 6:
      return "\"" + v + "\"";
    case 7:
      return std::to_string(4294967296ULL + value);
    case 8:
      return v + "x";
    default:
      return "0x" + v;
  }
}

K_THREAD_STACK_DEFINE(g_work_q_stack, 2048);

void setup() {
  fuzz_log_quiet();
  k_work_queue_start(&cv_work_q, g_work_q_stack, K_THREAD_STACK_SIZEOF(g_work_q_stack), 14, nullptr);
  /* Again if the init levels ran it already: it sets the channels up anew. */
  (void)cv_cmux_init();
  modem_pipe_test_init(&g_uart);
  (void)modem_pipe_open(&g_uart.pipe, K_NO_WAIT);
}

void step(const uint8_t *data, size_t size) {
  if (size < 2) {
    return;
  }
  CHECK(!cv_cmux_is_started());
  cv_uart_baudrate = kRates[data[1] % 8];
  std::string params;
  bool model = true;  // the rule's verdict for records
  const bool raw = data[0] & 1;
  if (raw) {
    params.assign(reinterpret_cast<const char *>(data + 2), size - 2);
    if (params.find('\0') != std::string::npos || params.find('\r') != std::string::npos) {
      return;  // the line ends there
    }
    if (!params.empty() && params[0] == '?') {
      return;  // the test form (the host's line check refuses more after it)
    }
  } else {
    const uint32_t wanted[4] = {0, 0, speed_code(cv_uart_baudrate), 127};
    size_t n = 0;
    for (size_t at = 2; at + 1 < size && data[at] % 10 != 0; at += 2, n++) {
      bool ok;
      bool empty;
      const std::string p = param(data[at], data[at + 1], &ok, &empty);
      params += (n ? "," : "") + p;
      if (n >= 4) {
        model = false;  // timers, retries and window size are not taken
      } else if (n == 0) {
        model = model && ok && data[at + 1] == 0;
      } else if (!empty) {
        // The module's value; a rate without a code takes only an empty one.
        model = model && ok && data[at + 1] == wanted[n] && (n == 1 || wanted[n] != 0);
      }
    }
    model = model && n >= 1;
  }
  g_out.clear();
  g_moved = 0;
  const int rc = command("AT+CMUX=" + params);
  const bool started = cv_cmux_is_started();
  if (started) {
    CHECK(rc == -AT_COMMAND_SILENT_RET);
    CHECK(g_out == "\r\nOK\r\n");
    CHECK(g_moved == 1);
  } else {
    CHECK(rc != 0 && rc != -AT_COMMAND_SILENT_RET);
    CHECK(g_out.empty());
    CHECK(g_moved == 0);
  }
  if (!raw) {
    CHECK(started == model);
  }
  if (started) {
    g_out.clear();
    CHECK(command("AT#XCMUXCLD") == -AT_COMMAND_SILENT_RET);
    k_sleep(K_MSEC(20));
    CHECK(!cv_cmux_is_started());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}

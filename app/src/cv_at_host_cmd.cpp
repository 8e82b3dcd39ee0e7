/*
 * Command line reception and dispatch: each context's receive work reads its
 * channel in chunks, assembles AT command lines one byte at a time (echo, editing,
 * quote tracking, CR ends the line), checks their grammar and passes them to
 * the modem library's AT entry, which runs a registered command or has the
 * modem execute the line. Owns the one response buffer and the wrapper
 * through which every registered command's handler is called.
 */
#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "at_cmd_custom.h"
#include "cv_at_cmd_general.h"
#include "cv_at_dfu.h"
#include "cv_at_host.h"
#include "cv_at_host_internal.h"
#include "cv_ext_api.h"
#include "cv_log.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "rtos/log.h"
#include "vlk_modem.h"

LOG_MODULE_REGISTER(cv_at_host_cmd, LOG_LEVEL_DBG);

namespace {

/* Bytes 0 and 1 hold the leading CRLF; the answer goes from byte 2 on. */
char response_buf[2049];
constexpr size_t kAnswerOffset = CV_AT_ANSWER_OFFSET;
constexpr size_t kAnswerSize = sizeof(response_buf) - kAnswerOffset;
constexpr size_t kEchoLimit = 4096;
constexpr std::string_view kError = "\r\nERROR\r\n";
constexpr std::string_view kOk = "\r\nOK\r\n";

void send_text(cv_at_host_ctx *ctx, std::string_view text) { cv_at_host_rsp_write(ctx, text.data(), text.size()); }

constexpr bool is_ch(char c, char upper) { return c == upper || c == upper - 'A' + 'a'; }
/* Command name characters: letters, digits and "_", by table. */
constexpr auto kNameChar = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }
  return t;
}();
constexpr bool is_name_char(char c) { return kNameChar[static_cast<uint8_t>(c)]; }

/* Length of the command name: up to the first of "=", "?", ",", CR, LF. */
int name_len(const char *cmd) { return static_cast<int>(std::strcspn(cmd, "=?,\r\n")); }

/* Echoes one byte when echo is on; past the echo limit only the CR that
 * ends the line. May sleep. */
void echo(cv_at_host_ctx *ctx, uint8_t c, bool line_end) {
  if (!ctx->echo_enabled) {
    return;
  }
  ctx->echo_len++;
  if (ctx->echo_len < kEchoLimit || line_end) {
    cv_at_host_pipe_tx_blocking(ctx, &c, 1);
  }
}

/* Doubles the line buffer; false (logged) when it would pass the maximum or
 * memory is short. */
bool grow(cv_at_host_ctx *ctx) {
  const size_t size = ctx->at_buf_size * 2;
  if (size > CV_AT_BUF_SIZE_MAX) {
    LOG_ERR("AT command buffer overflow");
    return false;
  }
  auto *buf = static_cast<uint8_t *>(std::realloc(ctx->at_buf, size));
  if (!buf) {
    LOG_ERR("Failed to expand AT command buffer");
    return false;
  }
  ctx->at_buf = buf;
  ctx->at_buf_size = size;
  LOG_DBG("%s: AT cmd buf expanded: %zu B", __func__, size);
  return true;
}

/* After a line (or an overflow): empty line, buffer back to its start
 * size, and queued URCs may follow the response. */
void end_of_line(cv_at_host_ctx *ctx) {
  ctx->at_cmd_len = 0;
  ctx->echo_len = 0;
  ctx->inside_quotes = false;
  /* A command that goes on may still read its line (a hold thread). */
  if (ctx->at_buf_size > CV_AT_BUF_SIZE_INIT && atomic_get(&ctx->executing_lock) == 0) {
    if (auto *buf = static_cast<uint8_t *>(std::realloc(ctx->at_buf, CV_AT_BUF_SIZE_INIT))) {
      ctx->at_buf = buf;
      ctx->at_buf_size = CV_AT_BUF_SIZE_INIT;
      LOG_DBG("%s: AT cmd buf shrunk: %zu B", __func__, ctx->at_buf_size);
    }
  }
  k_timer_stop(&ctx->idle_timer);
  cv_at_host_notify(ctx, CV_EVENT_URC);
}

/* Inserts CRLF before the final result of the answer in buf (text from
 * CV_AT_ANSWER_OFFSET, len bytes with it, size of buf) unless it opens the
 * answer; returns the new text length. */
[[gnu::always_inline]] inline size_t format_final_result(char *buf, size_t size, size_t len) {
  static constexpr std::string_view kFinals[] = {"OK\r\n", "ERROR\r\n", "+CME ERROR:", "+CMS ERROR:"};
  const std::string_view text(buf, len);
  size_t pos = std::string_view::npos;
  for (std::string_view f : kFinals) {
    pos = text.rfind(f);
    if (pos != std::string_view::npos) {
      break;
    }
  }
  if (pos == std::string_view::npos) {
    LOG_WRN("Final result not found");
    return len;
  }
  if (pos == CV_AT_ANSWER_OFFSET) {
    return len;
  }
  if (len + 2 > size - 1) {
    LOG_WRN("No room to insert CRLF");
    return len;
  }
  std::memmove(buf + pos + 2, buf + pos, len - pos + 1);
  buf[pos] = '\r';
  buf[pos + 1] = '\n';
  return len + 2;
}

/* cv_at_host_cmd_answer; inline on the path of every command line. */
[[gnu::always_inline]] inline bool answer(cv_at_host_ctx *ctx, char *buf, size_t size, int ret) {
  if (ret == -AT_COMMAND_CONTINUE_RET) {
    return false;
  }
  if (ret == -AT_COMMAND_SILENT_RET) {
    return true;
  }
  if (ret < 0) {
    LOG_ERR("AT command failed: %d", ret);
    send_text(ctx, kError);
    return true;
  }
  if (ret > 0) {
    LOG_ERR("AT command error=%d type=%d value=%d", ret, (ret >> 16) & 0xFF, ret & ~0xFF0000);
  }
  buf[0] = '\r';
  buf[1] = '\n';
  size_t total = std::strlen(buf);
  int err;
  if (total > kAnswerOffset) {
    total = format_final_result(buf, size, total);
    err = cv_at_host_rsp_write(ctx, buf, total);
  } else {
    /* An empty answer has no final result; the host must not wait for one. */
    err = cv_at_host_rsp_write(ctx, kError.data(), kError.size());
  }
  if (err < 0) {
    LOG_ERR("AT command response failed: %d", err);
  }
  return true;
}

/* In bootloader mode only the DFU commands and "AT#XRESET" run; the modem
 * library does not. */
void bootloader_mode_dispatch(cv_at_host_ctx *ctx, char *cmd) {
  struct dfu_cmd {
    std::string_view name;
    int (*handler)(char *buf, size_t len, char *at_cmd);
  };
  static constexpr dfu_cmd kDfuCmds[] = {
      {"AT#XDFUINIT", cv_at_handle_xdfu_init},
      {"AT#XDFUWRITE", cv_at_handle_xdfu_write},
      {"AT#XDFUAPPLY", cv_at_handle_xdfu_apply},
  };
  for (const dfu_cmd &c : kDfuCmds) {
    if (strncasecmp(cmd, c.name.data(), c.name.size()) == 0) {
      int ret = c.handler(response_buf + kAnswerOffset, kAnswerSize, cmd);
      if (ret != 0) {
        LOG_ERR("AT command failed: %d", ret);
        send_text(ctx, kError);
      } else {
        send_text(ctx, kOk);
      }
      return;
    }
  }
  /* The whole line, as in normal mode: "AT#XRESET=?" or a longer name
   * must not reboot the module. */
  if (strcasecmp(cmd, "AT#XRESET") == 0) {
    /* Refused while a reset is scheduled, as in normal mode. */
    if (final_call_pending()) {
      LOG_WRN("Final call already pending");
      send_text(ctx, kError);
      return;
    }
    LOG_INF("Rebooting via %s", cmd);
    send_text(ctx, kOk);
    final_call(cv_reset);
    return;
  }
  LOG_ERR("Not supported in bootloader mode: %.*s", name_len(cmd), cmd);
  send_text(ctx, kError);
}

/* While the modem library is down it runs no line, custom commands
 * included. The module's reset and modem reset still run, so that the host
 * always has a way out: the table entry for such a line (which runs it as
 * the table marks it), else none. */
const vlk_modem_at_cmd_custom *library_down_way_out(const char *cmd) {
  static constexpr std::string_view kWaysOut[] = {"AT#XRESET", "AT#XMODEMRESET"};
  if (vlk_modem_is_initialized()) {
    return nullptr;
  }
  const size_t len = static_cast<size_t>(name_len(cmd));
  for (const std::string_view name : kWaysOut) {
    if (len != name.size() || strncasecmp(cmd, name.data(), len) != 0) {
      continue;
    }
    for (const vlk_modem_at_cmd_custom *e = _vlk_modem_at_cmd_custom_list_start;
         e < _vlk_modem_at_cmd_custom_list_end; e++) {
      if (e->cmd_strlen == len && strncasecmp(e->cmd, name.data(), len) == 0) {
        return e;
      }
    }
  }
  return nullptr;
}

/* Runs one complete, NUL-terminated line on cv_work_q. May sleep. */
void cmd_send(cv_at_host_ctx *ctx, char *line, size_t len) {
  cv_log_rx_command(line, len);
  char *cmd = line;  // the line always starts with "AT"
  if (!cv_at_host_cmd_grammar_check(cmd, std::strlen(cmd))) {
    LOG_ERR("AT command syntax invalid: %.*s", name_len(cmd), cmd);
    send_text(ctx, kError);
    return;
  }
  if (cv_bootloader_mode_enabled) {
    bootloader_mode_dispatch(ctx, cmd);
    return;
  }

  atomic_inc(&ctx->executing_lock);
  response_buf[kAnswerOffset] = '\0';
  int ret;
  if (const vlk_modem_at_cmd_custom *way_out = library_down_way_out(cmd)) {
    ret = way_out->callback(response_buf + kAnswerOffset, kAnswerSize, cmd);
  } else {
    ret = vlk_modem_at_cmd(response_buf + kAnswerOffset, kAnswerSize, "%s", cmd);
  }
  response_buf[sizeof(response_buf) - 1] = '\0';
  if (answer(ctx, response_buf, sizeof(response_buf), ret)) {
    cv_at_host_executing_unlock(ctx);
  }
}

void dispatch(cv_at_host_ctx *ctx) {
  if (ctx->at_cmd_len > ctx->at_buf_size - 1) {
    LOG_ERR("AT command buffer overflow, %d dropped", static_cast<int>(ctx->at_cmd_len));
    send_text(ctx, kError);
    return;
  }
  if (ctx->at_cmd_len == 0) {
    return;
  }
  ctx->at_buf[ctx->at_cmd_len] = '\0';
  cmd_send(ctx, reinterpret_cast<char *>(ctx->at_buf), ctx->at_cmd_len);
}

}  // namespace

bool cv_at_host_cmd_answer(cv_at_host_ctx *ctx, char *buf, size_t size, int ret) {
  return answer(ctx, buf, size, ret);
}

bool cv_at_host_cmd_grammar_check(const char *cmd, size_t n) {
  if (n < 2 || !is_ch(cmd[0], 'A') || !is_ch(cmd[1], 'T')) {
    return false;
  }
  if (n == 2) {
    return true;
  }
  if (is_ch(cmd[2], 'E')) {
    return n == 4 && (cmd[3] == '0' || cmd[3] == '1');
  }
  if (cmd[2] != '#' && cmd[2] != '%' && cmd[2] != '+') {
    return false;
  }
  size_t i = 3;
  while (i < n && is_name_char(cmd[i])) {
    i++;
  }
  if (i == 3) {
    return false;
  }
  const std::string_view rest(cmd + i, n - i);
  return rest.empty() || rest == "?" || rest == "=?" || (rest[0] == '=' && (rest.size() == 1 || rest[1] != '?'));
}

bool cv_at_host_rx_at_byte(cv_at_host_ctx *ctx, uint8_t c) {
  if ((ctx->at_cmd_len == 0 && !is_ch(static_cast<char>(c), 'A')) ||
      (ctx->at_cmd_len == 1 && !is_ch(static_cast<char>(c), 'T'))) {
    ctx->at_cmd_len = 0;
    ctx->inside_quotes = false;
    echo(ctx, c, false);
    return ctx->echo_enabled;
  }
  if (ctx->at_cmd_len >= ctx->at_buf_size - 2 && !grow(ctx)) {
    send_text(ctx, kError);
    end_of_line(ctx);
    return true;
  }
  if (c == '\b' || c == 0x7F) {
    ctx->at_cmd_len--;
    if (ctx->prev_character == '"') {
      ctx->inside_quotes = !ctx->inside_quotes;
    }
    ctx->prev_character = ctx->at_cmd_len > 0 ? ctx->at_buf[ctx->at_cmd_len - 1] : 0;
    echo(ctx, c, false);
    return ctx->echo_enabled;
  }
  if (c == '\r' && !ctx->inside_quotes) {
    echo(ctx, c, true);
    dispatch(ctx);
    end_of_line(ctx);
    return true;
  }
  if (ctx->at_cmd_len < ctx->at_buf_size - 1) {
    ctx->at_buf[ctx->at_cmd_len] = c;
  }
  ctx->at_cmd_len++;
  if (c == '"') {
    ctx->inside_quotes = !ctx->inside_quotes;
  }
  ctx->prev_character = c;
  echo(ctx, c, false);
  return ctx->echo_enabled;
}

/* What a byte of an open line is to the run below: a double quote toggles
 * the quotes (1), CR, backspace and delete stop the run. */
constexpr uint8_t kStopsRun = 2;
constexpr auto kByteKind = [] {
  std::array<uint8_t, 256> t{};
  t['"'] = 1;
  t['\r'] = kStopsRun;
  t['\b'] = kStopsRun;
  t[0x7F] = kStopsRun;
  return t;
}();

size_t cv_at_host_rx_at_run(cv_at_host_ctx *ctx, const uint8_t *data, size_t len) {
  if (ctx->echo_enabled) {
    return 0;
  }
  /* Bytes that are only stored: no echo, the line's "AT" or a byte of an
   * open line other than CR, backspace and delete, with room without
   * growth. */
  size_t pos = ctx->at_cmd_len;
  const size_t end = ctx->at_buf_size - 2;
  if (pos >= end) {
    return 0;
  }
  const size_t max = len < end - pos ? len : end - pos;
  uint8_t *out = ctx->at_buf;
  size_t n = 0;
  if (pos == 0 && n < max) {
    if (!is_ch(static_cast<char>(data[n]), 'A')) {
      return 0;
    }
    out[pos++] = data[n++];
  }
  if (pos == 1 && n < max) {
    if (!is_ch(static_cast<char>(data[n]), 'T')) {
      goto done;
    }
    out[pos++] = data[n++];
  }
  {
    uint8_t quotes = ctx->inside_quotes ? 1 : 0;
    for (; n < max; n++) {
      const uint8_t c = data[n];
      const uint8_t kind = kByteKind[c];
      if (kind & kStopsRun) {
        break;
      }
      out[pos++] = c;
      quotes ^= kind;
    }
    ctx->inside_quotes = quotes != 0;
  }
done:
  if (n > 0) {
    ctx->at_cmd_len = pos;
    ctx->prev_character = data[n - 1];
  }
  return n;
}

/* Every byte in AT command mode restarts the idle timer (forced), so that
 * no URC is written while a line is typed. Within one run of bytes during
 * which nothing was written and no command ran, no time passes between the
 * bytes, so one start at the first byte and one after the last give the
 * timer the same deadline as a start per byte, at a fraction of the cost. */
struct idle_restart {
  cv_at_host_ctx *ctx;
  bool fresh = false;  // started, and nothing blocking since
  bool owed = false;   // bytes came since that start

  void before_byte() {
    if (fresh) {
      owed = true;
      return;
    }
    cv_at_host_check_idle_timer(ctx, true);
    fresh = true;
    owed = false;
  }
  void after_blocking() { fresh = owed = false; }
  void at_end() {
    if (owed && ctx->at_mode == CV_AT_COMMAND_MODE) {
      cv_at_host_check_idle_timer(ctx, true);
    }
  }
};

/* Payload read in one go: one UART receive block. Only the receive work
 * (on cv_work_q, one at a time) uses it. */
static uint8_t rx_chunk[CONFIG_CV_UART_RX_BUF_SIZE];

/* Command lines are read a chunk at a time, no more than the pipe can take
 * back after a line end: whatever follows the line belongs to whoever reads
 * the pipe after its command (the next line, data mode, or another user
 * such as the multiplexer or PPP). */
constexpr size_t kLineChunk = MODEM_PIPE_UNREAD_MAX + 1;

/* A byte from the host ends a command's wait that has no end of its own:
 * line ends left from the command's line are dropped, any other byte goes
 * back to the pipe for the next line. */
static void host_byte_ends_wait(cv_at_host_ctx *ctx, modem_pipe *pipe) {
  uint8_t c = 0;
  for (;;) {
    if (modem_pipe_receive(pipe, &c, 1) != 1) {
      return;
    }
    if (c != '\r' && c != '\n') {
      break;
    }
  }
  (void)modem_pipe_unread(pipe, &c, 1);
  cv_at_host_wait_end_t fn = ctx->wait_end;
  ctx->wait_end = nullptr;
  cv_at_host_set_current(ctx);
  fn(ctx);
  cv_at_host_set_current(nullptr);
}

void at_pipe_rx_work_fn(k_work *work) {
  cv_at_host_ctx *ctx = CONTAINER_OF(work, cv_at_host_ctx, rx_work);
  if (!cv_at_host_ctx_is_valid(ctx)) {
    LOG_ERR("AT pipe RX work: context destroyed");
    return;
  }
  modem_pipe *pipe = cv_at_host_ctx_pipe(ctx);
  if (!pipe) {
    LOG_WRN("AT pipe RX work: no pipe ctx=%p", static_cast<void *>(ctx));
    return;
  }
  if (atomic_get(&ctx->executing_lock) > 0) {
    if (ctx->wait_end) {
      host_byte_ends_wait(ctx, pipe);
    }
    return;  // cv_at_host_cmd_done resubmits the work
  }
  cv_at_host_set_current(ctx);
  idle_restart idle{ctx};
  for (;;) {
    /* A command that goes on after its line (it waits) holds the bytes
     * after it until it is done. */
    if (atomic_get(&ctx->executing_lock) > 0) {
      break;
    }
    /* Payload is read a chunk at a time, a fixed-length transfer no
     * further than its end. */
    const bool line_read = ctx->at_mode == CV_AT_COMMAND_MODE;
    const size_t want = line_read ? kLineChunk : cv_at_host_datamode_rx_want(ctx, sizeof(rx_chunk));
    if (want == 0) {
      break;  // a held transfer: its handler resumes the reading
    }
    int n = modem_pipe_receive(pipe, rx_chunk, want);
    if (n < 0) {
      LOG_ERR("Pipe receive failed: %d ctx=%p pipe=%p", n, static_cast<void *>(ctx), static_cast<void *>(pipe));
      break;
    }
    if (n == 0) {
      break;
    }
    if (!line_read) {
      k_timer_stop(&ctx->data_inactivity_timer);  // only ever started outside AT command mode
    }
    size_t len = static_cast<size_t>(n);
    size_t i = 0;
    while (i < len) {
      switch (ctx->at_mode) {
        case CV_AT_COMMAND_MODE: {
          idle.before_byte();
          if (const size_t run = cv_at_host_rx_at_run(ctx, rx_chunk + i, len - i); run > 0) {
            if (run > 1) {
              idle.before_byte();  // as a byte after the first would
            }
            i += run;
            break;
          }
          const uint8_t c = rx_chunk[i];
          /* A CR may end a line whose command hands the pipe on: the bytes
           * after it go back first (when the pipe can hold them; a rest of
           * a payload chunk may not fit, and is then read on here). */
          if (c == '\r' && i + 1 < len && modem_pipe_unread(pipe, rx_chunk + i + 1, len - i - 1) == 0) {
            len = i + 1;
          }
          if (cv_at_host_rx_at_byte(ctx, c)) {
            idle.after_blocking();
          }
          i++;
          break;
        }
        case CV_DATA_MODE: {
          const size_t taken = cv_at_host_datamode_rx(ctx, rx_chunk + i, len - i);
          idle.after_blocking();
          if (taken < len - i && ctx->at_mode == CV_DATA_MODE && (ctx->data_mode.held || ctx->data_mode.sending)) {
            /* The ring is held or out with a piece on the hold thread: the
             * rest of the chunk (a few bytes at most, since such reads fit
             * the ring) goes back to the pipe. */
            if (modem_pipe_unread(pipe, rx_chunk + i + taken, len - i - taken) != 0) {
              LOG_ERR("Held data mode, %zu received bytes dropped", len - i - taken);
            }
            len = i + taken;
          }
          i += taken;
          break;
        }
        default:
          i += cv_at_host_nullmode_rx(ctx, rx_chunk + i, len - i);
          idle.after_blocking();
          break;
      }
      if (cv_at_host_ctx_pipe(ctx) != pipe) {
        break;
      }
    }
    if (ctx->at_mode == CV_DATA_MODE) {
      k_timer_start(&ctx->data_inactivity_timer, K_MSEC(ctx->data_mode.time_limit), K_NO_WAIT);
    }
    if (cv_at_host_ctx_pipe(ctx) != pipe) {
      /* Bytes of a line read stay with the pipe, as if never read. */
      if (i < len && !(line_read && modem_pipe_unread(pipe, rx_chunk + i, len - i) == 0)) {
        LOG_WRN("Pipe moved, %zu received bytes dropped", len - i);
      }
      break;  // moved to another pipe meanwhile
    }
  }
  idle.at_end();
  cv_at_host_set_current(nullptr);
}

int cv_at_cb_wrapper(char *buf, size_t len, char *at_cmd, size_t filter_len, cv_at_callback *cb) {
  if (std::strlen(at_cmd) < filter_len) {
    return -EINVAL;
  }
  const char next = at_cmd[filter_len];
  if (next != '\0' && next != '=' && next != '?' && next != ',') {
    return -EINVAL;
  }
  /* A set form with nothing after its "=" (blanks aside) names no value:
   * refused for every command, rather than taken as the bare form or as
   * an empty first parameter, so that an empty value a host meant to fill
   * in never acts. */
  if (next == '=' && at_cmd[filter_len + 1 + std::strspn(at_cmd + filter_len + 1, " \t\r\n")] == '\0') {
    return -EINVAL;
  }
  at_parser parser;
  int err = at_parser_init(&parser, at_cmd);
  if (err) {
    return err;
  }
  size_t count = 0;
  err = at_parser_cmd_count_get(&parser, &count);
  if (err) {
    return err;
  }
  at_parser_cmd_type type;
  err = at_parser_cmd_type_get(&parser, &type);
  if (err) {
    return err;
  }

  const int ret = cb(type, &parser, static_cast<uint32_t>(count));
  if (ret == 0) {
    err = at_cmd_custom_respond(buf, len, "OK\r\n");
    if (err) {
      LOG_ERR("Failed to set OK response: %d", err);
      return err;
    }
    return 0;
  }
  if (ret > 0) {
    const int type_code = (ret >> 16) & 0xFF;
    const int value = ret & ~0xFF0000;
    if (type_code == 2) {
      err = at_cmd_custom_respond(buf, len, "+CME ERROR: %d\r\n", value);
    } else if (type_code == 3) {
      err = at_cmd_custom_respond(buf, len, "+CMS ERROR: %d\r\n", value);
    } else {
      err = at_cmd_custom_respond(buf, len, "ERROR\r\n");
    }
    if (err) {
      LOG_ERR("Failed to set error response: %d", err);
      return err;
    }
  }
  return ret;
}

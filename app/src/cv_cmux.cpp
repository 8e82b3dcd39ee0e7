/*
 * CMUX multiplexing: owns the platform multiplexer, its four channels and
 * the switch of the UART between plain AT and the multiplexer.
 *
 * While stopped, the four channel pipes exist, closed, and are watched by
 * the AT host. "AT+CMUX" and "AT#XCMUX" move the issuing AT context onto
 * the AT channel and hand the UART pipe to the multiplexer; the host (the
 * initiator) then opens the channels it wants, and each opened channel not
 * reserved for PPP gets an AT context of its own. Stopping (by
 * "AT#XCMUXCLD", by the host closing the multiplexer, or by a failed
 * attach) puts the URC context back on the UART and sets the channels up
 * afresh. Command handlers and the stop work run on cv_work_q, so every
 * change of the channel set happens on that one thread.
 */
#include "cv_cmux.h"

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_at_socket.h"
#include "cv_init_prio.h"
#include "cv_main.h"
#include "cv_ppp.h"
#include "cv_uart_handler.h"
#include "cv_util.h"
#include "modem/modem_cmux.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_cmux, LOG_LEVEL_DBG);

namespace {

constexpr size_t kDlciReceiveBufSize = 4096;
constexpr int kStopDelayMs = 10;

struct cmux_dlci {
  modem_cmux_dlci instance;
  modem_pipe *pipe;
  uint8_t receive_buf[kDlciReceiveBufSize];
};

struct {
  /* The UART pipe while CMUX runs; none while stopped. */
  modem_pipe *uart_pipe;
  modem_cmux instance;
  uint8_t cmux_receive_buf[CONFIG_CV_UART_RX_BUF_SIZE];
  uint8_t cmux_transmit_buf[CONFIG_CV_UART_TX_BUF_SIZE];
  /* Index 0..3 = DLCI address 1..4. */
  cmux_dlci dlcis[CONFIG_CV_CMUX_CHANNEL_COUNT];
  /* Index of the DLCI of the AT context that started CMUX. */
  unsigned int at_channel;
  k_work_delayable stop_work;
  /* The stop comes from "AT#XCMUXCLD", not from the host's close: the
   * context that comes back to the UART keeps its command. cv_work_q
   * only. */
  bool stop_by_command;
} cmux;

/* The other of DLCI 1 and 2 (index 1 when AT is on index 0, else 0). */
unsigned int ppp_channel_index() { return cmux.at_channel == 0 ? 1 : 0; }

/* Sets channel i up with its buffer and hands its pipe to the AT host. */
void init_dlci(unsigned int i) {
  cmux_dlci &dlci = cmux.dlcis[i];
  const modem_cmux_dlci_config config = {static_cast<uint8_t>(i + 1), dlci.receive_buf, sizeof(dlci.receive_buf)};
  dlci.pipe = modem_cmux_dlci_init(&cmux.instance, &dlci.instance, &config);
  if (!dlci.pipe) {
    LOG_ERR("CMUX DLCI %u init failed", i + 1);
    return;
  }
  cv_at_host_attach(dlci.pipe);
}

/* Releases the AT context bound to pipe, if any. */
void release_at_ctx(modem_pipe *pipe) {
  if (cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(pipe)) {
    cv_at_host_release(ctx);
  }
}

/* On cv_work_q (or a handler there): back to AT on the plain UART. May sleep. */
void stop_work_fn(k_work *) {
  if (cmux.uart_pipe) {
    /* After the host's close, a context that comes back to the UART
     * without a pipe had its channel closed by the host: its command ended
     * with that channel. */
    const bool host_closed = !cmux.stop_by_command;
    cmux.stop_by_command = false;
    cv_ppp_detach();
    /* Data mode ends with the channels, its "#XDATAMODE" on each channel
     * that is still there. */
    for (unsigned int i = 0; i < CONFIG_CV_CMUX_CHANNEL_COUNT; i++) {
      cv_at_host_datamode_end(cv_at_host_get_ctx_from(cmux.dlcis[i].pipe));
    }
    modem_cmux_release(&cmux.instance);
    modem_pipe *uart_pipe = cmux.uart_pipe;
    cmux.at_channel = 0;
    cmux.uart_pipe = nullptr;
    /* A context closed while its command waits stays off the UART, which
     * then gets a context of its own that reads lines. */
    cv_at_host_ctx *ctx = cv_at_host_take_pipe(uart_pipe, host_closed);
    if (!ctx) {
      LOG_ERR("AT host to UART switch failed");
    } else {
      /* A context whose channel the host had closed already ends its data
       * mode here, on the plain UART. */
      cv_at_host_datamode_end(ctx);
    }
    for (unsigned int i = 0; i < CONFIG_CV_CMUX_CHANNEL_COUNT; i++) {
      init_dlci(i);
    }
    /* Sockets opened on the channels stay open, now on the plain UART. */
    cv_at_socket_adopt_orphans(uart_pipe);
  }
  LOG_INF("AT command mode restored");
}

/* The multiplexer's events, in its own work context: only schedules. */
void cmux_event_handler(modem_cmux *, modem_cmux_event event, void *) {
  switch (event) {
    case MODEM_CMUX_EVENT_CONNECTED:
      LOG_INF("CMUX %sconnected", "");
      break;
    case MODEM_CMUX_EVENT_DISCONNECTED:
      LOG_INF("CMUX %sconnected", "dis");
      k_work_schedule_for_queue(&cv_work_q, &cmux.stop_work, K_MSEC(kStopDelayMs));
      break;
    default:
      break;
  }
}

/* From a command handler on cv_work_q: the current AT context moves to the
 * AT channel and the multiplexer takes the UART. A failure before the
 * multiplexer runs drops the channel the caller reserved for PPP
 * (ppp_reserved), as a stop does. 0 or a negative errno. */
int cmux_start(bool ppp_reserved) {
  cmux.uart_pipe = cv_uart_pipe_get();
  if (!cmux.uart_pipe) {
    if (ppp_reserved) {
      cv_ppp_detach();
    }
    return -ENODEV;
  }
  int err = cv_at_host_set_pipe(cv_at_host_get_current(), cmux.dlcis[cmux.at_channel].pipe);
  if (err) {
    LOG_ERR("AT host to CMUX DLCI switch failed: %d", err);
    cmux.uart_pipe = nullptr;
    if (ppp_reserved) {
      cv_ppp_detach();
    }
    return err;
  }
  err = modem_cmux_attach(&cmux.instance, cmux.uart_pipe);
  if (err) {
    LOG_ERR("CMUX attach to UART failed: %d", err);
    stop_work_fn(nullptr);
    return err;
  }
  return 0;
}

/* The port-speed code of a rate (1 9600 ... 6 230400 bit/s), 0 for a
 * rate without one. */
uint32_t port_speed_code(uint32_t baudrate) {
  static constexpr uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); i++) {
    if (kRates[i] == baudrate) {
      return i + 1;
    }
  }
  return 0;
}

/* Parameter index of "AT+CMUX" is absent, empty (the module's value) or
 * the number value; value 0 takes only an absent or empty one. */
bool cmux_param_matches(at_parser *parser, uint32_t param_count, size_t index, uint32_t value, bool zero_ok = false) {
  if (index >= param_count) {
    return true;
  }
  uint32_t v;
  const int err = at_parser_uint32_get(parser, index, &v);
  if (err == -ENODATA) {
    return true;
  }
  return err == 0 && v == value && (value != 0 || zero_ok);
}

/* Sends "OK" (on the channel that asked, before it changes) and starts. */
int ok_and_start(bool ppp_reserved) {
  rsp_send_ok();
  int err = cmux_start(ppp_reserved);
  if (err) {
    LOG_ERR("CMUX start failed: %d", err);
    return err;
  }
  return -AT_COMMAND_SILENT_RET;
}

}  // namespace

int cv_cmux_init(void) {
  const modem_cmux_config config = {
      .callback = cmux_event_handler,
      .user_data = nullptr,
      .receive_buf = cmux.cmux_receive_buf,
      .receive_buf_size = sizeof(cmux.cmux_receive_buf),
      .transmit_buf = cmux.cmux_transmit_buf,
      .transmit_buf_size = sizeof(cmux.cmux_transmit_buf),
      .enable_runtime_power_management = false,
      .close_pipe_on_power_down = false,
      .idle_timeout = K_NO_WAIT,
  };
  cmux.uart_pipe = nullptr;
  int err = modem_cmux_init(&cmux.instance, &config);
  if (err) {
    LOG_ERR("CMUX init failed: %d", err);
  }
  for (unsigned int i = 0; i < CONFIG_CV_CMUX_CHANNEL_COUNT; i++) {
    init_dlci(i);
  }
  k_work_init_delayable(&cmux.stop_work, stop_work_fn);
  cmux.at_channel = 0;
  cmux.stop_by_command = false;
  return 0;
}
SYS_INIT(cv_cmux_init, APPLICATION, CV_INIT_PRIO_CMUX);

bool cv_cmux_is_started(void) { return cmux.uart_pipe != nullptr; }

modem_pipe *cv_cmux_get_dlci(uint8_t address) {
  if (address < 1 || address > CONFIG_CV_CMUX_CHANNEL_COUNT) {
    return nullptr;
  }
  return cmux.dlcis[address - 1].pipe;
}

int handle_at_cmux(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type == AT_PARSER_CMD_TYPE_READ) {
    rsp_send("\r\n+CMUX: 0,0\r\n");
    return 0;
  }
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n+CMUX: (0),(0)\r\n");
    return 0;
  }
  /* Mode, subset, port speed and frame size (N1); the timers, retries
   * and window size that may follow are not taken. */
  if (cmd_type != AT_PARSER_CMD_TYPE_SET || param_count < 2 || param_count > 5) {
    return -EINVAL;
  }
  uint32_t mode;
  if (at_parser_uint32_get(parser, 1, &mode) != 0 || mode != 0) {
    return -EINVAL;
  }
  if (!cmux_param_matches(parser, param_count, 2, 0, true)) {
    return -EINVAL;
  }
  /* The port speed the host asks for must be the one the UART runs at: a
   * multiplexer start changes no rate (that is "AT+IPR"). */
  if (!cmux_param_matches(parser, param_count, 3, port_speed_code(cv_uart_baudrate))) {
    return -EINVAL;
  }
  if (!cmux_param_matches(parser, param_count, 4, static_cast<uint32_t>(CONFIG_MODEM_CMUX_MTU))) {
    return -EINVAL;
  }
  if (cv_cmux_is_started()) {
    return -EALREADY;
  }
  return ok_and_start(false);
}

int handle_at_xcmux(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type == AT_PARSER_CMD_TYPE_READ) {
    rsp_send("\r\n#XCMUX: %u,%u\r\n", cmux.at_channel + 1, static_cast<unsigned int>(CONFIG_CV_CMUX_CHANNEL_COUNT));
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET || param_count > 2) {
    return -EINVAL;
  }
  if (param_count == 1) {
    if (cv_cmux_is_started()) {
      return -EALREADY;
    }
  } else {
    uint32_t channel;
    if (at_parser_uint32_get(parser, 1, &channel) != 0 || (channel != 1 && channel != 2)) {
      return -EINVAL;
    }
    const unsigned int index = channel - 1;
    if (ppp_is_running() && index != cmux.at_channel) {
      return -ENOTSUP;
    }
    if (cv_cmux_is_started()) {
      /* A switch of the AT channel while the multiplexer runs. */
      rsp_send_ok();
      /* The channel index changes only once the context has moved: a
       * refused switch leaves AT where it was. */
      int err = cv_at_host_set_pipe(cv_at_host_get_current(), cmux.dlcis[index].pipe);
      if (err) {
        LOG_ERR("AT host to CMUX DLCI switch failed: %d", err);
        return err;
      }
      cmux.at_channel = index;
      modem_pipe *ppp_pipe = cmux.dlcis[ppp_channel_index()].pipe;
      LOG_DBG("%s: Switching CMUX PPP channel to %d", __func__, static_cast<int>(ppp_channel_index() + 1));
      /* A running link already holds that very channel (the guard above
       * lets only the AT channel in use through): reserving it again would
       * take the pipe from under the link. */
      if (!ppp_is_running()) {
        release_at_ctx(ppp_pipe);
        cv_ppp_attach(ppp_pipe);
        cv_ppp_detach_after_disconnect();
      }
      return -AT_COMMAND_SILENT_RET;
    }
    cmux.at_channel = index;
  }
  modem_pipe *ppp_pipe = cmux.dlcis[ppp_channel_index()].pipe;
  LOG_DBG("%s: Reserving CMUX %s pipe %p", __func__, "PPP", static_cast<void *>(ppp_pipe));
  release_at_ctx(ppp_pipe);
  cv_ppp_attach(ppp_pipe);
  return ok_and_start(true);
}

int handle_at_xcmuxcld(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (!cv_util_at_bare_set(cmd_type, parser, param_count)) {
    return -EINVAL;
  }
  if (!cv_cmux_is_started()) {
    return -EALREADY;
  }
  rsp_send_ok();
  cmux.stop_by_command = true;
  k_work_schedule_for_queue(&cv_work_q, &cmux.stop_work, K_MSEC(kStopDelayMs));
  return -AT_COMMAND_SILENT_RET;
}

CV_AT_CMD(atcmux, "AT+CMUX", handle_at_cmux, cv_at_runs_here);
CV_AT_CMD(xcmux, "AT#XCMUX", handle_at_xcmux, cv_at_runs_here);
CV_AT_CMD(xcmuxcld, "AT#XCMUXCLD", handle_at_xcmuxcld, cv_at_runs_here);

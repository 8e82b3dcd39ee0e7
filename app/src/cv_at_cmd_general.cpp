/*
 * General commands: "#XCVVER", "#XUUID", "#XCLAC", "ATE0"/"ATE1",
 * "#XRESET", "#XSHUTDOWN", "#XMODEMRESET", "#XSLEEP", "#XBOOTINFO" and
 * "#XDBGSTATSMEM"; the final call, one delayed work on cv_work_q that runs
 * a reset or shutdown 50 ms after the command's answer. A modem reset runs
 * on its command's hold thread.
 */
#include "cv_at_cmd_general.h"

#include <strings.h>

#include <atomic>
#include <string_view>

#include "at_cmd_custom.h"
#include "cv_at_fota.h"
#include "cv_at_host.h"
#include "cv_ctrl_pin.h"
#include "cv_ext_api.h"
#include "cv_log.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "cv_util.h"
#include "modem_jwt.h"
#include "rtos/log.h"
#include "rtos/sys_heap.h"

LOG_MODULE_REGISTER(cv_at_cmd_general, LOG_LEVEL_DBG);

/* Version report; the customer version only in the build that sets one. */
#ifndef CONFIG_CV_VERSION
#define CONFIG_CV_VERSION "v2.0.0"
#endif
#ifndef CONFIG_CV_SDK_VERSION
#define CONFIG_CV_SDK_VERSION "3.4.1"
#endif

namespace {

constexpr int kFinalCallDelayMs = 50;

k_work_delayable worker;
bool initialized;

void go_sleep_wk(k_work *work);

struct {
  k_work_delayable work;
  uint32_t mode;
} sleep_control;

/* Where the answer of "#XMODEMRESET" goes: the channel that asked. */
modem_pipe *modemreset_pipe;

/* Nothing is pending at start. */
int cv_at_cmd_general_reset(void) {
  initialized = false;
  modemreset_pipe = nullptr;
  sleep_control.mode = 0;
  k_work_init_delayable(&sleep_control.work, go_sleep_wk);
  return 0;
}
SYS_INIT(cv_at_cmd_general_reset, PRE_KERNEL_1, 0);

/* The sleep entry requested by "#XSLEEP". On cv_work_q; may sleep. */
void go_sleep_wk(k_work *) {
  if (sleep_control.mode == SLEEP_MODE_IDLE) {
    if (cv_at_host_power_off() != 0) {
      LOG_ERR("Failed to power off UART");
      return;
    }
    cv_ctrl_pin_enter_idle();
  } else if (sleep_control.mode == SLEEP_MODE_DEEP) {
    cv_ctrl_pin_enter_sleep();
  }
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

/* The name "#XCLAC" lists for an entry (the part before "?" or "="), or
 * false for interceptors of modem commands. */
bool clac_name(const vlk_modem_at_cmd_custom &entry, std::string_view *out) {
  const std::string_view name(entry.cmd, entry.cmd_strlen);
  if (starts_with_ci(name, "AT+") && !equal_ci(name, "AT+IPR") && !equal_ci(name, "AT+CMUX") &&
      !equal_ci(name, "AT+CGDATA")) {
    return false;
  }
  if (starts_with_ci(name, "AT%")) {
    return false;
  }
  *out = name.substr(0, name.find_first_of("?="));
  return true;
}

/* Logs one heap's figures. */
void log_heap(const char *title, size_t free_bytes, size_t allocated, size_t max_allocated) {
  LOG_INF("%s", title);
  LOG_INF("  free:           %6d", static_cast<int>(free_bytes));
  LOG_INF("  allocated:      %6d", static_cast<int>(allocated));
  LOG_INF("  max. allocated: %6d", static_cast<int>(max_allocated));
}

/* The channel that asked for "#XMODEMRESET", or the current one when it is gone. */
modem_pipe *modemreset_target() {
  if (modemreset_pipe && cv_at_host_get_ctx_from(modemreset_pipe)) {
    return modemreset_pipe;
  }
  return cv_at_host_get_current_pipe();
}

}  // namespace

/* ------------------------------------------------------- final call */

bool final_call_pending(void) { return initialized && k_work_delayable_is_pending(&worker); }

void final_call(void (*func)(k_work *)) {
  if (final_call_pending()) {
    LOG_WRN("Final call already pending");
    return;
  }
  k_work_init_delayable(&worker, func);
  initialized = true;
  k_work_schedule_for_queue(&cv_work_q, &worker, K_MSEC(kFinalCallDelayMs));
}

void cv_reset(k_work *) {
  /* A modem in bootloader mode takes no AT commands. */
  if (!cv_bootloader_mode_enabled) {
    cv_power_off_modem();
  }
  cv_uart_tx_flush();
  cv_log_flush();
  sys_reboot(SYS_REBOOT_COLD);
}

void cv_shutdown(k_work *) {
  cv_power_off_modem();
  cv_ctrl_pin_enter_shutdown();
}

void cv_modemreset(k_work *) {
  cv_power_off_modem();
  int err = vlk_modem_lib_shutdown();
  if (err) {
    rsp_send_to(modemreset_target(), "\r\n#XMODEMRESET: %u,%d\r\n", 1u, err);
    rsp_send_to(modemreset_target(), "\r\nOK\r\n");
    return;
  }
  err = vlk_modem_lib_init();
  if (cv_fota_type == CV_FOTA_TYPE_MFW || cv_fota_type == CV_FOTA_TYPE_FULL_MFW) {
    cv_fota_post_process();
  }
  if (err) {
    rsp_send_to(modemreset_target(), "\r\n#XMODEMRESET: %u,%d\r\n", 2u, err);
  } else {
    rsp_send_to(modemreset_target(), "\r\n#XMODEMRESET: 0\r\n");
  }
  rsp_send_to(modemreset_target(), "\r\nOK\r\n");
}

/* --------------------------------------------------- modem and echo */

int cv_power_off_modem(void) { return cv_util_at_printf("AT+CFUN=0"); }

bool cv_is_modem_functional_mode(enum lte_lc_func_mode mode) {
  int cfun = -1;
  return cv_util_at_scanf("AT+CFUN?", "+CFUN: %d", &cfun) == 1 && cfun == static_cast<int>(mode);
}

void cv_at_host_echo(bool enable) {
  cv_at_host_ctx *ctx = cv_at_host_get_current();
  if (!ctx) {
    return;
  }
  ctx->echo_enabled = enable;
  k_timer_stop(&ctx->idle_timer);
}

/* --------------------------------------------------------- commands */

int handle_at_cvver(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (!cv_util_at_bare_set(cmd_type, parser, param_count)) {
    return -EINVAL;
  }
#ifdef CONFIG_CV_CUSTOMER_VERSION
  rsp_send("\r\n#XCVVER: \"%s\",\"%s\",\"%s\"\r\n", CONFIG_CV_VERSION, CONFIG_CV_SDK_VERSION,
           CONFIG_CV_CUSTOMER_VERSION);
#else
  rsp_send("\r\n#XCVVER: \"%s\",\"%s\"\r\n", CONFIG_CV_VERSION, CONFIG_CV_SDK_VERSION);
#endif
  return 0;
}

int handle_at_uuid(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (!cv_util_at_bare_set(cmd_type, parser, param_count)) {
    return -EINVAL;
  }
  vlk_device_uuid dev{};
  int err = modem_jwt_get_uuids(&dev, nullptr);
  if (err) {
    LOG_ERR("Device UUID failed: %d", err);
    return err;
  }
  rsp_send("\r\n#XUUID: %s\r\n", dev.str);
  return 0;
}

int handle_at_clac(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (!cv_util_at_bare_set(cmd_type, parser, param_count)) {
    return -EINVAL;
  }
  const vlk_modem_at_cmd_custom *const begin = _vlk_modem_at_cmd_custom_list_start;
  const vlk_modem_at_cmd_custom *const end = _vlk_modem_at_cmd_custom_list_end;
  rsp_send("\r\n");
  for (const vlk_modem_at_cmd_custom *e = begin; e < end; e++) {
    std::string_view name;
    if (!clac_name(*e, &name)) {
      continue;
    }
    bool listed = false;
    for (const vlk_modem_at_cmd_custom *prev = begin; prev < e && !listed; prev++) {
      std::string_view prev_name;
      listed = clac_name(*prev, &prev_name) && equal_ci(name, prev_name);
    }
    if (!listed) {
      rsp_send("%.*s\r\n", static_cast<int>(name.size()), name.data());
    }
  }
  return 0;
}

int handle_ate0(at_parser_cmd_type, at_parser *, uint32_t) {
  cv_at_host_echo(false);
  return 0;
}

int handle_ate1(at_parser_cmd_type, at_parser *, uint32_t) {
  cv_at_host_echo(true);
  return 0;
}

namespace {

/* A reset, shutdown, modem reset or sleep already scheduled runs; a second
 * request answering OK would promise what never happens, so it is refused.
 * A sleep entry is of the same kind. */
int final_call_refused() {
  if (final_call_pending() || k_work_delayable_is_pending(&sleep_control.work)) {
    LOG_WRN("Final call already pending");
    return -EBUSY;
  }
  return 0;
}

}  // namespace

int handle_at_reset(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (!cv_util_at_bare_set(cmd_type, parser, param_count)) {
    return -EINVAL;
  }
  if (int err = final_call_refused()) {
    return err;
  }
  final_call(cv_reset);
  return 0;
}

int handle_at_shutdown(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (!cv_util_at_bare_set(cmd_type, parser, param_count)) {
    return -EINVAL;
  }
  if (int err = final_call_refused()) {
    return err;
  }
  final_call(cv_shutdown);
  return 0;
}

int handle_at_modemreset(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (!cv_util_at_bare_set(cmd_type, parser, param_count)) {
    return -EINVAL;
  }
  /* The answer comes only from the final call: with another one pending
   * this one would never answer. */
  if (int err = final_call_refused()) {
    return err;
  }
  /* On the command's hold thread (it waits for the modem's start, up to
   * the library's start time-out) the restart runs at once; one at a time,
   * the flag taken by whichever hold thread comes first. */
  static std::atomic<bool> modemreset_running{false};
  if (modemreset_running.exchange(true)) {
    LOG_WRN("Modem reset already running");
    return -EBUSY;
  }
  modemreset_pipe = cv_at_host_get_current_pipe();
  cv_modemreset(nullptr);
  modemreset_running = false;
  return -AT_COMMAND_SILENT_RET;
}

int handle_at_sleep(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n#XSLEEP: (%d,%d)\r\n", SLEEP_MODE_DEEP, SLEEP_MODE_IDLE);
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  uint32_t mode = 0;
  if (at_parser_uint32_get(parser, 1, &mode) != 0) {
    return -EINVAL;
  }
  int err = cv_ctrl_pin_ready();
  if (err) {
    return err;
  }
  if (mode != SLEEP_MODE_DEEP && mode != SLEEP_MODE_IDLE) {
    return -EINVAL;
  }
  if (int err = final_call_refused()) {
    return err;
  }
  /* Stored only once valid, so a bad request cannot spoil a pending one. */
  sleep_control.mode = mode;
  k_work_schedule_for_queue(&cv_work_q, &sleep_control.work, K_MSEC(kFinalCallDelayMs));
  return 0;
}

int handle_at_xbootinfo(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n#XBOOTINFO: (%d,%d)\r\n", 0, 1);
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  uint32_t which = 0;
  if (at_parser_uint32_get(parser, 1, &which) != 0) {
    return -EINVAL;
  }
  if (which == 0) {
    uint32_t version = 0;
    int err = cv_util_mcuboot_active_version(&version);
    if (err) {
      return err;
    }
    rsp_send("\r\n#XBOOTINFO: %u\r\n", version);
    return 0;
  }
  if (which == 1) {
    int slot = cv_util_mcuboot_active_slot();
    if (slot < 0) {
      return slot;
    }
    rsp_send("\r\n#XBOOTINFO: %u\r\n", static_cast<unsigned>(slot));
    return 0;
  }
  return -EINVAL;
}

int handle_at_memstats(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (!cv_util_at_bare_set(cmd_type, parser, param_count)) {
    return -EINVAL;
  }
  size_t free_bytes = 0, allocated = 0, max_allocated = 0;
  int err = rtos_libc_heap_stats(&free_bytes, &allocated, &max_allocated);
  if (err) {
    LOG_WRN("Failed to read system heap stats: %d", err);
  } else {
    log_heap("System heap stats:", free_bytes, allocated, max_allocated);
  }
  sys_memory_stats kernel{};
  err = k_malloc_runtime_stats_get(&kernel);
  if (err) {
    LOG_WRN("Failed to read kernel heap stats: %d", err);
  } else {
    log_heap("Kernel heap stats:", kernel.free_bytes, kernel.allocated_bytes, kernel.max_allocated_bytes);
  }
  return 0;
}

/* ------------------------------------------------- command table */

CV_AT_CMD(xcvver, "AT#XCVVER", handle_at_cvver, cv_at_runs_here);
CV_AT_CMD(xuuid, "AT#XUUID", handle_at_uuid, cv_at_runs_here);
CV_AT_CMD(xclac, "AT#XCLAC", handle_at_clac, cv_at_runs_here);
CV_AT_CMD(ate0, "ATE0", handle_ate0, cv_at_runs_here);
CV_AT_CMD(ate1, "ATE1", handle_ate1, cv_at_runs_here);
CV_AT_CMD(xreset, "AT#XRESET", handle_at_reset, cv_at_runs_here);
CV_AT_CMD(xshutdown, "AT#XSHUTDOWN", handle_at_shutdown, cv_at_runs_here);
CV_AT_CMD(xmodemreset, "AT#XMODEMRESET", handle_at_modemreset, cv_at_waits);
CV_AT_CMD(xsleep, "AT#XSLEEP", handle_at_sleep, cv_at_runs_here);
CV_AT_CMD(xbootinfo, "AT#XBOOTINFO", handle_at_xbootinfo, cv_at_runs_here);
CV_AT_CMD(xmemstats, "AT#XDBGSTATSMEM", handle_at_memstats, cv_at_runs_here);

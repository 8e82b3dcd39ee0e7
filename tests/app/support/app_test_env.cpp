// Test surroundings of the AT host; see app_test_env.h. The fakes replace
// whole units at link time (every symbol of the unit they stand for).
#include "app_test_env.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "boot/boot_control.h"
#include "cv_at_fota.h"
#include "cv_cmux.h"
#include "cv_ext_api.h"
#include "cv_main.h"
#include "cv_ppp.h"
#include "cv_settings.h"
#include "cv_uart_handler.h"
#include "fota_download.h"
#include "rtos/flash_map.h"
#include "rtos/settings.h"
#include "tfm_ioctl_api.h"
#include "vlk_modem.h"
#include "vlk_modem_at.h"

namespace app_test {

#ifndef APP_TEST_REAL_UART
modem_pipe_test uart;
#endif
fake_modem_state modem;
fake_boot_state boot_ctl;
bool cmux_started;
modem_pipe *cmux_dlci[4];
int poll_work_runs;
int queue_start_delay_ms;

namespace {

constexpr size_t kFlashSize = 0x100000;
uint8_t flash_mem[kFlashSize];

std::function<void()> g_body;
K_THREAD_STACK_DEFINE(test_cv_work_q_stack, CV_WORK_Q_STACK_SIZE);

#ifndef APP_TEST_REAL_UART
/* A fresh UART pipe at every boot, before the host opens it. */
int uart_reset(void) {
  uart = modem_pipe_test{};
  modem_pipe_test_init(&uart);
  return 0;
}
SYS_INIT(uart_reset, PRE_KERNEL_1, 0);
#endif

int classify(const char *text) {
  static const char *const kPatterns[] = {"OK\r\n", "ERROR\r\n", "+CME ERROR:", "+CMS ERROR:"};
  for (int i = 0; i < 4; i++) {
    const char *p = std::strstr(text, kPatterns[i]);
    if (!p) {
      continue;
    }
    if (i < 2) {
      return i == 0 ? 0 : 1 << 16;
    }
    return (i << 16) | std::atoi(p + std::strlen(kPatterns[i]));
  }
  return 1 << 16;
}

}  // namespace

flash_ram_data flash_data{flash_mem, kFlashSize};
FLASH_RAM_DEFINE(app_test_flash, FLASH_CONTROLLER_NAME, &flash_data);

const device *flash_dev() { return DEVICE_GET(app_test_flash); }

void flash_erase_all() { std::memset(flash_mem, 0xFF, sizeof(flash_mem)); }

void reset_all() {
  flash_erase_all();
  modem = fake_modem_state{};
  boot_ctl = fake_boot_state{};
  cmux_started = false;
  std::memset(cmux_dlci, 0, sizeof(cmux_dlci));
  poll_work_runs = 0;
  queue_start_delay_ms = 0;
  flash_data.powered_off = false;
  flash_data.cut_at = 0;
}

test_kernel::run_end boot(std::function<void()> body, std::function<void()> before,
                          const std::source_location &where) {
  settings_test_reset();
  flash_ram_power_restore(flash_dev());
  if (before) {
    before();
  }
  g_body = std::move(body);
  const int code = rtos_kernel_run(
      [] {
        if (queue_start_delay_ms > 0) {
          k_msleep(queue_start_delay_ms);
        }
        k_work_queue_start(&cv_blocking_work_q, cv_blocking_work_q_stack,
                           K_THREAD_STACK_SIZEOF(cv_blocking_work_q_stack), CV_WORK_Q_PRIORITY,
                           &cv_blocking_work_q_config);
        k_work_queue_start(&cv_work_q, test_cv_work_q_stack, K_THREAD_STACK_SIZEOF(test_cv_work_q_stack),
                           CV_WORK_Q_PRIORITY, &cv_work_q_config);
        if (g_body) {
          g_body();
        }
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  return {code, where};
}

#ifndef APP_TEST_REAL_UART
std::string settle(int ms) {
  k_msleep(ms);
  return modem_pipe_test_take_tx(&uart);
}

std::string send(const std::string &bytes, int ms) {
  modem_pipe_test_feed(&uart, bytes);
  return settle(ms);
}
#endif

void in_isr(std::function<void()> fn) {
  constexpr unsigned kIrq = 30;
  static std::function<void()> isr_fn;
  static volatile bool done;
  isr_fn = std::move(fn);
  done = false;
  irq_connect_dynamic(kIrq, 1, [](const void *) {
    isr_fn();
    done = true;
  }, nullptr, 0);
  irq_enable(kIrq);
  NVIC_SetPendingIRQ(kIrq);
  for (int i = 0; i < 100 && !done; i++) {
    k_yield();
  }
}

void on_blocking_q(std::function<void()> fn) {
  /* The queue still touches an item after its handler: jobs are reused,
   * never freed. */
  struct job {
    k_work work;  // first member: the job starts at its work item
    std::function<void()> fn;
  };
  static job jobs[8];
  static unsigned next;
  job &j = jobs[next++ % 8];
  j.fn = std::move(fn);
  k_work_init(&j.work, [](k_work *w) { reinterpret_cast<job *>(w)->fn(); });
  k_work_submit_to_queue(&cv_blocking_work_q, &j.work);
}

}  // namespace app_test

using app_test::modem;

/* ---------------------------------------------------------- UART pipe */

/* APP_TEST_REAL_UART: the test links the real UART pipe (over the DTR UART
 * and the simulated UARTE) and brings its own settle/send. */
#ifndef APP_TEST_REAL_UART
uint32_t cv_uart_baudrate = 115200;
modem_pipe *cv_uart_pipe_get(void) { return &app_test::uart.pipe; }
void cv_uart_tx_flush(void) {}
#endif

/* --------------------------------------------------------------- CMUX */

/* APP_TEST_REAL_CMUX: the test links the real CMUX unit. */
#ifndef APP_TEST_REAL_CMUX
bool cv_cmux_is_started(void) { return app_test::cmux_started; }
modem_pipe *cv_cmux_get_dlci(uint8_t address) {
  return address >= 1 && address <= 4 ? app_test::cmux_dlci[address - 1] : nullptr;
}
#endif

/* ------------------------------------------------- socket poll works */

void cv_at_socket_poll_work_handler(k_work *) { app_test::poll_work_runs++; }
void cv_at_socket_poll_idle_handler(k_work *) {}
void cv_at_socket_send_ntf_handler(k_work *) {}
__attribute__((weak)) void cv_at_socket_adopt_orphans(modem_pipe *) {}
void cv_at_socket_recv_wait_timeout_handler(k_work *) {}
void cv_at_socket_recv_wait_drop(cv_at_host_ctx *ctx) { ctx->poll_ctx.recv_wait_sock = nullptr; }

/* ------------------------------------------------------------- FOTA */

/* APP_TEST_REAL_FOTA_RESULT: the test links the FOTA state and result report. */
/* No FOTA download runs in these tests; weak, so that a test with the
 * library or a stand-in of its own keeps that one (the library itself
 * would bring the modem library along). */
__attribute__((weak)) bool fota_download_is_active(void) { return false; }

/* No PPP runs in these tests; weak, for the same reason (the PPP unit
 * would bring the modem library along). */
__attribute__((weak)) bool cv_ppp_owns_pipe(const modem_pipe *) { return false; }

#ifndef APP_TEST_REAL_FOTA_RESULT

uint8_t cv_fota_type;
uint8_t cv_fota_stage;
uint8_t cv_fota_status;
int32_t cv_fota_info;
bool cv_fota_vlkcloud;
uint32_t cv_fota_bl_version_before;
uint64_t cv_fota_app_version_before;
int32_t cv_fota_mfw_result;

int cv_at_fota_init(void) { return 0; }
void cv_fota_app_version_record(void) {}
/* No image header to read here: an update without a swap is not installed. */
bool cv_fota_app_version_raised(void) { return false; }
void cv_fota_init_state(void) {
  cv_fota_type = CV_FOTA_TYPE_NONE;
  cv_fota_stage = FOTA_STAGE_INIT;
  cv_fota_status = FOTA_STATUS_OK;
  cv_fota_info = 0;
  cv_fota_vlkcloud = false;
}
void cv_fota_mcuboot_bl_boot_check(void) {}
/* Reports a result the start-up recorded, as the FOTA family does. */
void cv_fota_post_process(void) {
  if (cv_fota_stage == FOTA_STAGE_INIT) {
    return;
  }
  if (cv_fota_status == FOTA_STATUS_OK) {
    urc_send("\r\n#XFOTA: %d,%d\r\n", cv_fota_stage, cv_fota_status);
  } else {
    urc_send("\r\n#XFOTA: %d,%d,%d\r\n", cv_fota_stage, cv_fota_status, static_cast<int>(cv_fota_info));
  }
  cv_fota_init_state();
  cv_settings_fota_save();
}
#endif

/* ---------------------------------------------------- modem library */

/* The fake library is always up. */
int vlk_modem_is_initialized(void) { return 1; }

int vlk_modem_at_cmd(void *buf, size_t len, const char *fmt, ...) {
  if (!buf || !fmt) {
    return -EFAULT;
  }
  if (len == 0) {
    return -EINVAL;
  }
  char text[8200];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);

  char *t = text + std::strspn(text, " \t\n\v\f\r");
  const app_test::custom_cmd *best = nullptr;
  for (const auto &c : modem.custom) {
    if ((!best || c.name.size() > best->name.size()) && strncasecmp(t, c.name.c_str(), c.name.size()) == 0) {
      best = &c;
    }
  }
  if (best) {
    auto *wrapper = best->wait ? cv_at_cb_wrapper_wait : cv_at_cb_wrapper;
    int ret = wrapper(static_cast<char *>(buf), len, t, best->name.size(), best->handler);
    return ret != 0 ? ret : app_test::classify(static_cast<char *>(buf));
  }
  modem.modem_lines.push_back(text);
  const std::string resp = modem.answer(text);
  if (resp.size() + 1 > len) {
    std::memcpy(buf, resp.data(), len);
    return -E2BIG;
  }
  std::memcpy(buf, resp.c_str(), resp.size() + 1);
  return app_test::classify(resp.c_str());
}

/* Straight to the modem, as the interceptors' forwarding does. */
int vlk_modem_at_scanf(const char *cmd, const char *fmt, ...) {
  modem.modem_lines.push_back(cmd);
  const std::string resp = modem.answer(cmd);
  va_list args;
  va_start(args, fmt);
  int n = std::vsscanf(resp.c_str(), fmt, args);
  va_end(args);
  return n > 0 ? n : -EBADMSG;
}

int at_cmd_custom_respond(char *buf, size_t buf_size, const char *fmt, ...) {
  if (!buf) {
    return -EFAULT;
  }
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buf, buf_size, fmt, args);
  va_end(args);
  return n >= 0 && static_cast<size_t>(n) < buf_size ? 0 : -E2BIG;
}

int vlk_modem_lib_init(void) {
  modem.init_calls++;
  int ret = 0;
  if (!modem.init_results.empty()) {
    ret = modem.init_results.front();
    modem.init_results.pop_front();
  }
  if (modem.dfu_result != 0) {
    const int result = modem.dfu_result;
    modem.dfu_result = 0;
    vlk_modem_dfu_hook_main_dfu_hook.callback(result, vlk_modem_dfu_hook_main_dfu_hook.context);
  }
  vlk_modem_hook_lwm2m_init_hook.callback(ret, vlk_modem_hook_lwm2m_init_hook.context);
  return ret;
}

int vlk_modem_lib_shutdown(void) {
  modem.shutdown_calls++;
  return modem.shutdown_result;
}

int vlk_modem_lib_bootloader_init(void) {
  modem.bootloader_init_calls++;
  return modem.bootloader_init_result;
}

void memfault_trace_event_with_log_capture(eMfltTraceReasonUser reason, const char *fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  modem.traces.push_back(std::to_string(reason) + ":" + text);
}

/* ------------------------------------------------------ boot control */

int mcuboot_swap_type_multi(int) { return app_test::boot_ctl.swap_type; }
int mcuboot_swap_type(void) { return app_test::boot_ctl.swap_type; }
int boot_request_upgrade_multi(int, bool) { return 0; }
int boot_request_upgrade(bool) { return 0; }
int boot_write_img_confirmed_multi(int) {
  app_test::boot_ctl.confirm_calls++;
  if (app_test::boot_ctl.confirm_result == 0) {
    app_test::boot_ctl.swap_type = BOOT_SWAP_TYPE_NONE;
  }
  return app_test::boot_ctl.confirm_result;
}
int boot_write_img_confirmed(void) { return boot_write_img_confirmed_multi(0); }

/* ------------------------------------------------- secure services */

int tfm_platform_s0_active(uint32_t, uint32_t, bool *s0_active) {
  *s0_active = app_test::boot_ctl.s0_active;
  return app_test::boot_ctl.s0_active_result;
}

int tfm_platform_firmware_info(uint32_t, fw_info *info) {
  info->version = app_test::boot_ctl.bl_version;
  return app_test::boot_ctl.fw_info_result;
}

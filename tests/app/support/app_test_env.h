// Test surroundings of the AT host: the UART test pipe, a RAM flash for the
// settings, fakes of the modem library (AT client, custom command table,
// lifecycle), of the boot-control API, the crash kit, CMUX, the socket poll
// works and the FOTA result report, and a "boot" of the module as one kernel
// run in virtual time with the application's work queues running.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cv_at_host.h"
#include "kernel_run_end.h"
#include "modem_pipe_test.h"
#include "rtos/flash.h"

namespace app_test {

/* ---- the module's surroundings, kept over boots */

/* The UART pipe; fresh at every boot. */
extern modem_pipe_test uart;
/* The flash the settings live on (kept over boots). */
extern flash_ram_data flash_data;
const device *flash_dev();
void flash_erase_all();

/* A registered custom command of the fake command table. */
struct custom_cmd {
  std::string name;
  cv_at_callback *handler;
  /* Runs on its channel's hold thread, as a command that waits. */
  bool wait = false;
};

struct fake_modem_state {
  /* Results of the next vlk_modem_lib_init calls (then 0). */
  std::deque<int> init_results;
  /* Modem update result reported during the next init (0: none). */
  int dfu_result = 0;
  int bootloader_init_result = 0;
  int shutdown_result = 0;
  int init_calls = 0;
  int bootloader_init_calls = 0;
  int shutdown_calls = 0;
  /* Modem answer to a line that no custom command takes. */
  std::function<std::string(const std::string &)> answer = [](const std::string &) { return "OK\r\n"; };
  /* Lines the modem executed. */
  std::vector<std::string> modem_lines;
  std::vector<custom_cmd> custom;
  /* Crash-kit trace texts. */
  std::vector<std::string> traces;
};
extern fake_modem_state modem;

struct fake_boot_state {
  int swap_type = 1;  // none
  int confirm_result = 0;
  int confirm_calls = 0;
  /* The active second-stage bootloader as the secure services report it. */
  int s0_active_result = 0;
  bool s0_active = true;
  int fw_info_result = 0;
  uint32_t bl_version = 1;
};
extern fake_boot_state boot_ctl;

/* CMUX as the host sees it. */
extern bool cmux_started;
extern modem_pipe *cmux_dlci[4];

/* Socket poll work runs of every context. */
extern int poll_work_runs;

/* Time the next boots let pass after the init levels before the
 * application's queues start (0: none), as a module's start-up does while
 * it flushes its log. */
extern int queue_start_delay_ms;

/* Resets the surroundings to a new module (empty flash, default fakes). */
void reset_all();

/* ---- a boot */

/* One start of the module: the settings store forgets its RAM state, the
 * flash gets power, the init levels run (cv_main included), then the
 * application's queues start and body runs on the main thread (priority 0,
 * above the queues). Returns the run's end: 0, or RTOS_EXIT_REBOOT_COLD
 * etc. when the firmware rebooted; a caller that drops it fails unless the
 * body ran to its end. before runs ahead of the kernel run, after the power
 * came back (to prepare a flash fault, say). */
test_kernel::run_end boot(std::function<void()> body = nullptr, std::function<void()> before = nullptr,
                          const std::source_location &where = std::source_location::current());

/* Inside a boot: lets virtual time pass (every queue and timer runs), then
 * returns and clears what the module sent on the UART. */
std::string settle(int ms = 2000);
/* Feeds bytes to the UART and settles. */
std::string send(const std::string &bytes, int ms = 2000);

/* Runs fn in an interrupt handler, now. */
void in_isr(std::function<void()> fn);
/* Runs fn on cv_blocking_work_q (returns at once). */
void on_blocking_q(std::function<void()> fn);

}  // namespace app_test

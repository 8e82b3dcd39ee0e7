/*
 * The module program: one run of the simulated module in a process of its
 * own (the chip, its modem core and UART far ends, and the firmware images
 * loaded as shared objects), and the supervisor that starts runs again
 * after every reset while keeping what outlives a reset.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtos/kernel.h"
#include "soc/power.h"

/* State that outlives a run: kept in memory shared between the supervisor
 * and each run's process. */
struct sim_retained {
  uint32_t magic;
  uint32_t resetreas;         // reset reason the next run starts with
  uint32_t last_exit;         // SIM_EXIT_* of the last run
  uint32_t runs;              // runs started so far
  uint32_t ram_valid;         // ram holds the last run's RAM
  volatile int32_t dtr_level; // DTR pin level driven from outside (1 high = deasserted)
  volatile int32_t ri_level;  // RI pin level the chip drives (-1 unknown)
  volatile int32_t power_off; // power held off by the control socket
  volatile int32_t reset_request;  // set by another process: press the reset pin
  volatile int32_t stop_request;   // set by another process: end supervision
  volatile int32_t dtr_seq;          // raised with each DTR level driven from outside
  volatile int32_t dtr_applied_seq;  // the last dtr_seq a run put on the chip's pin
  soc_systemoff_snapshot off_snapshot;  // pin set-up at the last System OFF (what wakes it)
  uint8_t ram[0x40000];
};

/* How a run ended (the run's exit status). */
enum sim_exit : int {
  SIM_EXIT_RETURNED = 0,      // the image's main returned
  SIM_EXIT_REBOOT_WARM = 10,
  SIM_EXIT_REBOOT_COLD = 11,
  SIM_EXIT_FATAL = 12,
  SIM_EXIT_SYSTEM_OFF = 13,
  SIM_EXIT_POWER_CUT = 14,    // power cut (flash power-cut tests, power control)
  SIM_EXIT_RESET_PIN = 15,
  SIM_EXIT_SETUP_FAILED = 20,
  SIM_EXIT_NO_IMAGE = 21,     // a jump led to no loaded image (the CPU would lock up)
};

/* How a run ended, in words ("power cut", "reset pin", ...). */
const char *sim_exit_name(int code);

struct sim_module_config {
  /* With boot_images set, the module starts from reset through the boot
   * chain: all these images are loaded and the one whose vector table the
   * CPU's VTOR names runs, from keelboot at 0x0 on, each "jump" leading to
   * the image at the new VTOR. Without, `image` (the application image) is
   * started directly. */
  std::vector<std::string> boot_images;
  std::string image;          // path of the application image (direct start)
  std::string flash_path;
  std::string otp_path;
  std::string scenario;       // modem core scenario file (may be empty)
  int uart0_fd = -1;          // AT UART far end
  int uart0_is_pty = 0;
  int uart1_fd = -1;          // second UART (log, trace, console)
  int uart1_is_pty = 0;
  rtos_time_mode mode = RTOS_TIME_REAL;
  sim_retained *retained = nullptr;
  uint32_t flash_power_cut_after = 0;  // 0: none (tests)
  uint32_t flash_power_cut_run = 0;    // the run (1-based) the cut is armed in; 0: every run
  bool flash_power_cut_during = false; // the cut tears the operation (soc_flash_power_cut)
  /* Appends each run's accepted flash writes and erases, one line each:
   * "<run> <W|E> <address in hex>" (empty: none; tests). */
  std::string flash_op_log;
  /* Simulation only: when a run ends by itself (a reset, System OFF, a
   * fatal error; not a flash power cut), appends the most each heap and fixed
   * buffer of the firmware had in use during the run against its
   * configured size, one line each: "<image>\t<heap>\t<size>\t<peak>"
   * (empty: none; tests). */
  std::string heap_report;
};

/* One run in the calling process; returns its sim_exit (normally the run
 * ends the process itself). */
int sim_module_run(const sim_module_config &cfg);

/* Allocates the retained block shared with child processes. */
sim_retained *sim_retained_create();

/* Supervisor: starts runs in child processes until a run ends in a way
 * that does not restart (main returned, setup failure, a crash), or
 * max_runs runs have been started (0: no limit). Returns the last exit. */
struct sim_supervisor_options {
  sim_module_config module;
  uint32_t max_runs = 0;
  bool verbose = false;
  /* Called in the supervisor about every 10 ms while a run goes on (the
   * supervisor has no threads of its own: qemu's user mode cannot fork a
   * process that has). */
  void (*poll)(void *ctx) = nullptr;
  /* Called in the supervisor after each run with its exit; return false to stop. */
  bool (*after_run)(void *ctx, int exit_code) = nullptr;
  void *ctx = nullptr;
};
int sim_supervise(sim_supervisor_options &opts);

/* From another thread of the supervisor: press the reset pin (the run ends
 * and a new one starts), or cut power (the run ends; the next starts when
 * retained->power_off is cleared again, with RAM lost). */
void sim_supervisor_reset();
void sim_supervisor_power(bool on);

/* SIGTERM, SIGINT and SIGHUP end the running module process and make
 * sim_supervise return after it (no further run); the module processes get
 * the default action for them back. sim_supervisor_stop_signal() is the
 * signal that stopped the supervisor, or 0. */
void sim_supervisor_stop_on_signals();
int sim_supervisor_stop_signal();

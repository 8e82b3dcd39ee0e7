/*
 * Module tests: a whole simulated module under the supervisor (a child
 * process of the test program, forked before any thread exists there:
 * user-mode emulation cannot fork a threaded process), in virtual time, with its AT UART on a socket pair.
 * Helpers send lines and wait, bounded, for lines; drive DTR; reset and
 * power-cycle; read the flash file.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/module.h"

class ModuleHarness {
 public:
  struct Options {
    std::string image;            // firmware image (default: the application)
    std::string scenario;         // modem core scenario file
    rtos_time_mode mode = RTOS_TIME_VIRTUAL;
    bool dtr_asserted = true;
    uint32_t max_runs = 0;
    /* Start from reset through the boot chain with these images and the
     * flash and OTP files copied in first (empty: the image directly). */
    std::vector<std::string> boot_images;
    std::string flash_file, otp_file;
    bool capture_uart1 = false;  // the second UART into a file, read with uart1()
    bool capture_console = false;  // the module's console (stdout, stderr) into a file, read with console()
    /* Power cut after the Nth flash write or erase of run cut_run (0: none). */
    uint32_t flash_power_cut_after = 0;
    uint32_t flash_power_cut_run = 1;
    bool flash_power_cut_during = false;
    std::string flash_op_log;  // see sim_module_config::flash_op_log
    bool heap_report = false;  // each run's heap use into a file, read with heap_report()
    /* The AT UART on a pseudo-terminal whose client side the test holds, as
     * a terminal program does (see close_port), instead of a socket pair. */
    bool at_pty = false;
  };

  ModuleHarness();
  ~ModuleHarness();

  void start(const Options &opts);
  /* Stops the module and waits for the supervisor. */
  void stop();

  /* Writes raw bytes / a command line (CR appended) to the AT UART. */
  void send(const std::string &bytes);
  void send_line(const std::string &line) { send(line + "\r"); }

  /* Waits up to timeout_ms of wall time for a complete line (without its
   * CR LF) containing `text`; returns whether it came. Lines before it are
   * kept in received(). */
  bool expect_line(const std::string &text, int timeout_ms = 5000);
  /* Reads what arrives within quiet_ms of silence (at most timeout_ms). */
  std::string read_for(int quiet_ms, int timeout_ms = 5000);
  /* Everything received so far (raw). */
  const std::string &received() const { return rx_; }
  void clear_received() { rx_.clear(); consumed_ = 0; }

  /* With at_pty: the test closes its side of the AT pty (the module's line
   * holds its output while no client is there) and opens it again. */
  void close_port();
  bool open_port();
  /* Discards what the AT UART delivered that the test has not read yet
   * (as a host that flushes its port's input when it opens it). */
  void flush_input();

  // Drives DTR; returns once a running module's pin, or the pin sense of a
  // module in System OFF, has the level (whether it had within 2 s).
  bool set_dtr(bool asserted);
  int ri_level() const;  // pin level: 0 asserted (active low), 1 not, -1 unknown
  void reset();
  void power(bool on);
  /* Runs started and how the last ended. */
  uint32_t runs() const;
  int last_exit() const;
  /* Waits until at least n runs have started. */
  bool wait_runs(uint32_t n, int timeout_ms = 5000);

  const std::string &flash_path() const { return flash_; }
  const std::string &otp_path() const { return otp_; }
  /* What the second UART sent so far (with capture_uart1). */
  std::string uart1() const;
  /* What the module wrote on its console so far (with capture_console). */
  std::string console() const;
  /* The heap use lines the runs that ended by themselves wrote so far
   * (with heap_report; see sim_module_config::heap_report). */
  std::string heap_report() const;
  std::vector<uint8_t> read_flash(uint32_t offset, uint32_t len) const;
  /* CPU time the supervisor (the module's runs) has used so far, in clock
   * ticks (user and system); -1 when it cannot be read. */
  long cpu_ticks() const;

 private:
  bool fill(int timeout_ms);

  std::string dir_, flash_, otp_, uart1_, console_, heap_, pty_slave_;
  int uart1_fd_ = -1;
  int fd_ = -1;
  int module_fd_ = -1;
  sim_retained *retained_ = nullptr;
  int supervisor_pid_ = -1;
  std::string rx_;
  size_t consumed_ = 0;
  bool running_ = false;
};

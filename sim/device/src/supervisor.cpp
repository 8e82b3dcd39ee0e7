/*
 * The supervisor: starts each run of the module in a child process (so
 * every static variable starts afresh, as after a real reset) and starts
 * it again after resets, fatal errors and wake-ups from System OFF.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <thread>

#include "sim/coverage.h"
#include "sim/module.h"
#include "soc/regs/clock_power.h"

namespace {

std::atomic<pid_t> g_child{0};
std::atomic<bool> g_reset_requested{false};
/* Power was cut during the run: set with the kill, so that a "power on"
 * that comes before the supervisor reaps the run does not hide the cut. */
std::atomic<bool> g_power_cut{false};
std::atomic<int> g_stop_signal{0};
bool g_stop_signals_installed = false;
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

/* Ends a run's process. A coverage build first lets the run write its
 * counters (it then kills itself); the wait for it kills it if it does
 * not. Async-signal-safe. */
void end_child(pid_t p) {
  if (!sim_coverage_ask(p)) {
    kill(p, SIGKILL);
  }
}

/* Ends the running module process at once (as a power cut does) and lets
 * the supervisor return instead of starting the next run. */
void on_stop_signal(int sig) {
  g_stop_signal = sig;
  if (pid_t p = g_child.load(); p > 0) {
    end_child(p);
  }
}

bool stopping() { return g_stop_signal.load() != 0; }

}  // namespace

const char *sim_exit_name(int code) {
  switch (code) {
    case SIM_EXIT_RETURNED:
      return "main returned";
    case SIM_EXIT_REBOOT_WARM:
      return "warm reset";
    case SIM_EXIT_REBOOT_COLD:
      return "cold reset";
    case SIM_EXIT_FATAL:
      return "fatal error, reset";
    case SIM_EXIT_SYSTEM_OFF:
      return "System OFF";
    case SIM_EXIT_POWER_CUT:
      return "power cut";
    case SIM_EXIT_RESET_PIN:
      return "reset pin";
    case SIM_EXIT_SETUP_FAILED:
      return "setup failed";
    case SIM_EXIT_NO_IMAGE:
      return "jump to no image";
    default:
      return "crashed";
  }
}

namespace {

bool restarts(int code) {
  return code == SIM_EXIT_REBOOT_WARM || code == SIM_EXIT_REBOOT_COLD || code == SIM_EXIT_FATAL ||
         code == SIM_EXIT_SYSTEM_OFF || code == SIM_EXIT_POWER_CUT || code == SIM_EXIT_RESET_PIN;
}

}  // namespace

void sim_supervisor_reset() {
  g_reset_requested = true;
  if (pid_t p = g_child.load()) {
    end_child(p);
  }
}

void sim_supervisor_power(bool on) {
  if (!on) {
    g_power_cut = true;
    if (pid_t p = g_child.load()) {
      end_child(p);
    }
  }
}

void sim_supervisor_stop_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking waitpid returns on the signal
  for (int sig : kStopSignals) {
    sigaction(sig, &sa, nullptr);
  }
  g_stop_signals_installed = true;
}

int sim_supervisor_stop_signal() { return g_stop_signal.load(); }

int sim_supervise(sim_supervisor_options &opts) {
  sim_retained *r = opts.module.retained;
  int last = SIM_EXIT_SETUP_FAILED;
  sim_coverage_block_request();
  for (uint32_t run = 0; opts.max_runs == 0 || run < opts.max_runs; run++) {
    while (r && r->power_off) {
      if (r->stop_request || stopping()) {
        return last;
      }
      if (opts.poll) {
        opts.poll(opts.ctx);
      }
      /* Without power the reset pin does nothing, and a further cut is
       * the one already in force. */
      g_reset_requested = false;
      g_power_cut = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stopping()) {
      return last;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("corvane-sim: fork");
      return SIM_EXIT_SETUP_FAILED;
    }
    if (pid == 0) {
      if (g_stop_signals_installed) {
        for (int sig : kStopSignals) {
          signal(sig, SIG_DFL);
        }
      }
      _exit(sim_module_run(opts.module));
    }
    g_child = pid;
    if (stopping()) {
      end_child(pid);  // the signal came before the run was known
    }
    int status = 0;
    /* A coverage build polls, so that a run asked to end that does not is
     * killed after the grace period. */
    const bool polling = opts.poll || sim_coverage_enabled();
    for (;;) {
      pid_t w = waitpid(pid, &status, polling ? WNOHANG : 0);
      if (w == pid) {
        break;
      }
      if (w < 0 && errno != EINTR) {
        break;
      }
      if (sim_coverage_overdue()) {
        kill(pid, SIGKILL);
      }
      if (opts.poll) {
        opts.poll(opts.ctx);
      }
      if (polling) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    g_child = 0;
    sim_coverage_run_reaped();
    last = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const bool cut = g_power_cut.exchange(false);
    if (cut || (r && r->power_off)) {
      /* A power cut outweighs a reset-pin press in the same run. */
      g_reset_requested = false;
      last = SIM_EXIT_POWER_CUT;
      if (r) {
        r->resetreas = SOC_POWER_RESETREAS_POWER_ON;
      }
    } else if (g_reset_requested.exchange(false)) {
      last = SIM_EXIT_RESET_PIN;
      if (r) {
        r->resetreas = SOC_POWER_RESETREAS_RESETPIN;
      }
    }
    if (r) {
      /* A run the supervisor ended wrote no exit of its own. */
      r->last_exit = static_cast<uint32_t>(last);
    }
    if (opts.verbose) {
      std::fprintf(stderr, "corvane-sim: run %u ended: %s\n", run + 1, sim_exit_name(last));
    }
    if (stopping()) {
      break;
    }
    if (opts.after_run && !opts.after_run(opts.ctx, last)) {
      break;
    }
    if (!restarts(last)) {
      break;
    }
    if (last == SIM_EXIT_POWER_CUT && r) {
      r->ram_valid = 0;  // power gone: RAM does not survive
    }
    if (last == SIM_EXIT_SYSTEM_OFF && r) {
      /* Wakes when a pin armed for sensing reaches its level; DTR (P0.31)
       * is the one pin driven from outside. A power cycle starts it too. */
      constexpr uint32_t kDtrBit = 1u << 31;
      for (;;) {
        if (r->power_off || g_power_cut.exchange(false)) {
          r->resetreas = SOC_POWER_RESETREAS_POWER_ON;
          r->ram_valid = 0;
          break;
        }
        const int32_t dtr_seq = __atomic_load_n(&r->dtr_seq, __ATOMIC_ACQUIRE);
        const uint32_t levels = (r->off_snapshot.levels & ~kDtrBit) | (r->dtr_level != 0 ? kDtrBit : 0);
        if (soc_power_sense_wakes(&r->off_snapshot, levels)) {
          break;
        }
        /* The sensing pin has the level and did not wake the chip: the one
         * driving it may know (see dtr_applied_seq). */
        __atomic_store_n(&r->dtr_applied_seq, dtr_seq, __ATOMIC_RELEASE);
        if (r->stop_request || stopping()) {
          return last;
        }
        if (g_reset_requested.exchange(false)) {
          /* The reset pin wakes the chip from System OFF. */
          r->resetreas = SOC_POWER_RESETREAS_RESETPIN;
          break;
        }
        if (opts.poll) {
          opts.poll(opts.ctx);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  return last;
}

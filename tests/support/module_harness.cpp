/*
 * Runs the simulated module under a forked supervisor process and leaves the test holding the
 * host's end of its AT line. start() opens the line, creates the block both processes share and
 * forks; after that, reset, power, DTR and stop requests pass through that block, and run counts
 * and the last exit code come back the same way. Received bytes gather in rx_, and consumed_ marks
 * how far they have been read as lines.
 */
#include "module_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "sim/coverage.h"

#ifndef CORVANE_APP_IMAGE
#define CORVANE_APP_IMAGE ""
#endif

namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* Opens a pty's client side in raw mode (no echo, no line editing). */
int open_raw(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t;
  if (fd >= 0 && tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

}  // namespace

ModuleHarness::ModuleHarness() {
  char dir[] = "/tmp/corvane-module-XXXXXX";
  if (mkdtemp(dir)) {
    dir_ = dir;
  }
  flash_ = dir_ + "/module.flash";
  otp_ = dir_ + "/module.otp";
  uart1_ = dir_ + "/uart1.txt";
  console_ = dir_ + "/console.txt";
  heap_ = dir_ + "/heap.txt";
}

namespace {
void copy_file(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}
}  // namespace

std::string ModuleHarness::console() const {
  std::ifstream in(console_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ModuleHarness::heap_report() const {
  std::ifstream in(heap_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ModuleHarness::uart1() const {
  std::ifstream in(uart1_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// stop() comes first, as the module's process may still write these files; rmdir needs an empty
// directory, hence the unlink of the .dfu file too.
ModuleHarness::~ModuleHarness() {
  stop();
  unlink(flash_.c_str());
  unlink((flash_ + ".dfu").c_str());
  unlink(otp_.c_str());
  unlink(uart1_.c_str());
  unlink(console_.c_str());
  unlink(heap_.c_str());
  rmdir(dir_.c_str());
}

void ModuleHarness::start(const Options &opts) {
  // A pty has a path, so open_port() can open the line again after close_port(); a socket pair
  // cannot be reopened. Either way fd_ is the test's end and module_fd_ the module's.
  if (opts.at_pty) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
      std::perror("posix_openpt");
      std::abort();
    }
    pty_slave_ = ptsname(master);
    fd_ = open_raw(pty_slave_);
    module_fd_ = master;
  } else {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) {
      std::perror("socketpair");
      std::abort();
    }
    fd_ = sv[0];
    module_fd_ = sv[1];
  }
  retained_ = sim_retained_create();
  retained_->dtr_level = opts.dtr_asserted ? 0 : 1;
  sim_supervisor_options so;
  so.module.image = opts.image.empty() ? CORVANE_APP_IMAGE : opts.image;
  so.module.boot_images = opts.boot_images;
  if (!opts.flash_file.empty()) {
    copy_file(opts.flash_file, flash_);
  }
  if (!opts.otp_file.empty()) {
    copy_file(opts.otp_file, otp_);
  }
  if (opts.capture_uart1) {
    uart1_fd_ = open(uart1_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    so.module.uart1_fd = uart1_fd_;
  }
  so.module.flash_path = flash_;
  so.module.otp_path = otp_;
  so.module.scenario = opts.scenario;
  so.module.uart0_fd = module_fd_;
  so.module.uart0_is_pty = opts.at_pty;
  so.module.mode = opts.mode;
  so.module.retained = retained_;
  so.module.flash_power_cut_after = opts.flash_power_cut_after;
  so.module.flash_power_cut_run = opts.flash_power_cut_run;
  so.module.flash_power_cut_during = opts.flash_power_cut_during;
  so.module.flash_op_log = opts.flash_op_log;
  if (opts.heap_report) {
    so.module.heap_report = heap_;
  }
  so.max_runs = opts.max_runs;
  /* The supervisor follows reset and stop requests through the shared block. */
  so.ctx = retained_;
  // A reset request is cleared before it is acted on, so one request gives one reset. A stop is
  // carried out as a power-off of the current run; after_run then sees stop_request and returns
  // false, so that no other run follows.
  so.poll = [](void *ctx) {
    auto *r = static_cast<sim_retained *>(ctx);
    if (r->reset_request) {
      r->reset_request = 0;
      sim_supervisor_reset();
    }
    if (r->stop_request) {
      r->power_off = 1;
    }
    if (r->power_off) {
      sim_supervisor_power(false);
    }
  };
  so.after_run = [](void *ctx, int) { return static_cast<sim_retained *>(ctx)->stop_request == 0; };
  running_ = true;
  // Buffered output would be copied into the child by fork and could be written twice.
  std::fflush(nullptr);
  supervisor_pid_ = fork();
  if (supervisor_pid_ == 0) {
    // With the child's copy closed, the test's close_port() really hangs up the line.
    close(fd_);
    if (opts.capture_console) {
      int c = open(console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

      if (c >= 0) {
        dup2(c, STDOUT_FILENO);
        dup2(c, STDERR_FILENO);
        close(c);
      }
    }
    const int rc = sim_supervise(so);
    sim_coverage_dump();  // _exit skips the exit handlers that would
    _exit(rc);
  }
  close(module_fd_);
  module_fd_ = -1;
}

void ModuleHarness::stop() {
  if (!running_) {
    return;
  }
  running_ = false;
  // The request has to precede waitpid, which would otherwise wait for a supervisor nobody told to
  // end. The descriptors are closed only after it is gone.
  retained_->stop_request = 1;
  if (supervisor_pid_ > 0) {
    int status;
    waitpid(supervisor_pid_, &status, 0);
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (uart1_fd_ >= 0) {
    close(uart1_fd_);
    uart1_fd_ = -1;
  }
}

void ModuleHarness::send(const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) {
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// One poll and one read of at most 4096 bytes; false stands for a timeout, an error or the end of
// the line alike.
bool ModuleHarness::fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) {
    return false;
  }
  char buf[4096];
  ssize_t n = read(fd_, buf, sizeof(buf));
  if (n <= 0) {
    return false;
  }
  rx_.append(buf, static_cast<size_t>(n));
  return true;
}

bool ModuleHarness::expect_line(const std::string &text, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    size_t eol;
    // Lines that do not match are consumed too, so a later call cannot find them. For "\r\nOK\r\n"
    // read from 0, the first pass gives an empty line and consumed_ 2, the second gives OK and
    // consumed_ 6. An unfinished line stays for later.
    while ((eol = rx_.find("\r\n", consumed_)) != std::string::npos) {
      std::string line = rx_.substr(consumed_, eol - consumed_);
      consumed_ = eol + 2;
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    int64_t left = deadline - now_ms();
    if (left <= 0 || (!fill(static_cast<int>(left)) && now_ms() >= deadline)) {
      return false;
    }
  }
}

std::string ModuleHarness::read_for(int quiet_ms, int timeout_ms) {
  // Bytes received before this call are left out of the result, yet consumed_ moves past them too,
  // so expect_line() no longer sees them. A silence of quiet_ms ends the reading early.
  size_t start = rx_.size();
  int64_t deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline && fill(quiet_ms)) {
  }
  consumed_ = rx_.size();
  return rx_.substr(start);
}

void ModuleHarness::close_port() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool ModuleHarness::open_port() {
  if (fd_ < 0 && !pty_slave_.empty()) {
    fd_ = open_raw(pty_slave_);
  }
  return fd_ >= 0;
}

// Drops what the kernel has queued, not what rx_ already holds; on a socket pair tcflush fails and
// changes nothing.
void ModuleHarness::flush_input() {
  if (fd_ >= 0) {
    (void)tcflush(fd_, TCIFLUSH);
  }
}

bool ModuleHarness::set_dtr(bool asserted) {
  retained_->dtr_level = asserted ? 0 : 1;
  // The level is stored before the count goes up, so whoever reads the new count with acquire
  // order also sees the level.
  const int32_t seq = __atomic_add_fetch(&retained_->dtr_seq, 1, __ATOMIC_ACQ_REL);
  /* Returns once a run put the level on the chip's pin, so that a short
   * pulse is seen however late the run's pin follower is scheduled, or the
   * supervisor of a module in System OFF checked it against the pin sense
   * (a level that wakes it is taken by the run that starts). */
  const int64_t deadline = now_ms() + 2000;
  // Reaching this call's number or a later one is enough: with seq 5, an applied 4 gives -1 and
  // waits, while 5 or 6 ends the loop.
  while (__atomic_load_n(&retained_->dtr_applied_seq, __ATOMIC_ACQUIRE) - seq < 0) {
    if (now_ms() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
int ModuleHarness::ri_level() const { return retained_->ri_level; }
void ModuleHarness::reset() { retained_->reset_request = 1; }

void ModuleHarness::power(bool on) { retained_->power_off = on ? 0 : 1; }

uint32_t ModuleHarness::runs() const { return retained_->runs; }
int ModuleHarness::last_exit() const { return static_cast<int>(retained_->last_exit); }

// n is compared with the running total, not with runs from now on: to await a restart, take runs()
// + 1 before asking for it.
bool ModuleHarness::wait_runs(uint32_t n, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  while (retained_->runs < n) {
    if (now_ms() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<uint8_t> ModuleHarness::read_flash(uint32_t offset, uint32_t len) const {
  std::ifstream f(flash_, std::ios::binary);
  // Bytes past the end of the file, or of a file that cannot be opened, keep 0xFF, the look of
  // erased flash.
  std::vector<uint8_t> out(len, 0xFF);
  f.seekg(offset);
  f.read(reinterpret_cast<char *>(out.data()), len);
  return out;
}

namespace {

/* utime + stime of a process in clock ticks, -1 when unreadable. */
long process_ticks(const std::string &pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  /* Fields after the command name (which may hold spaces): state is the
   * 3rd field; utime and stime are the 14th and 15th. */
  const size_t close = stat.rfind(')');
  // The last parenthesis counts because the name may hold some itself: in "7 (a) b) S 1" the text
  // after it starts at S, which the loop numbers as field 3. Without the length check substr could
  // throw.
  if (close == std::string::npos || close + 2 > stat.size()) {
    return -1;
  }
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int n = 3; rest >> field; n++) {
    if (n == 14) {
      utime = std::stol(field);
    } else if (n == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

}  // namespace

// Ticks of runs that have ended are not included, so the sum can fall across a reset. One
// unreadable process makes the whole result -1 instead of a sum that is too small.
long ModuleHarness::cpu_ticks() const {
  if (supervisor_pid_ <= 0) {
    return -1;
  }
  /* The supervisor and the run it has started (its child). */
  const std::string pid = std::to_string(supervisor_pid_);
  long total = process_ticks(pid);
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  std::string child;
  while (total >= 0 && children >> child) {
    const long t = process_ticks(child);
    total = t < 0 ? -1 : total + t;
  }
  return total;
}

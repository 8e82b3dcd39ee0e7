// One start of the module from reset to the application's "Ready" on the
// AT UART, through the whole boot chain (keelboot, mcuboot, tfm, app) on a
// fresh copy of the built flash and OTP files, as corvane-sim starts it.
// Prints the virtual time at "Ready": the application kernel's clock when
// it logged the start-up line that follows "Ready" (each image runs its own
// kernel from 0; the boot images' clocks do not move in virtual time unless
// they sleep, which the second UART's texts show), and exits there, so that
//   tools/insncount.py -- bench/boot_to_ready
// counts the instructions from reset to "Ready" (the images are shared
// objects: their instructions count as "host libraries"; the groups of the
// module program are the chip model and the modem core).
//
//   boot_to_ready [--real-time] [--keep DIR]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/module.h"

namespace {

constexpr int kReadLimit = 1 << 20;  // bytes of AT output read before giving up

std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) {
      end = list.size();
    }
    if (end > start) {
      out.push_back(list.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

bool copy_file(const std::string &src, const std::string &dst) {
  int in = open(src.c_str(), O_RDONLY);
  int out = in < 0 ? -1 : open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  ssize_t n;
  while (ok && (n = read(in, buf, sizeof(buf))) > 0) {
    ok = write(out, buf, static_cast<size_t>(n)) == n;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

std::string read_file(const std::string &path) {
  std::string s;
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
      s.append(buf, n);
    }
    std::fclose(f);
  }
  return s;
}

std::string g_dir;
std::string g_uart1;
bool g_keep = false;

void cleanup() {
  if (g_keep) {
    return;
  }
  /* The flash files and what the modem core keeps beside them (no
   * process is forked: qemu's user mode cannot fork a threaded one). */
  for (const char *f : {"/flash", "/flash.otp", "/flash.cred", "/flash.modemid", "/flash.dfu", "/flash.fw", "/uart1"}) {
    unlink((g_dir + f).c_str());
  }
  rmdir(g_dir.c_str());
}

/* Reads the AT UART until "Ready\r\n", then reports and ends the program. */
void reader(int fd) {
  std::string at;
  char buf[256];
  ssize_t n;
  while (at.size() < kReadLimit && (n = read(fd, buf, sizeof(buf))) > 0) {
    at.append(buf, static_cast<size_t>(n));
    if (at.find("Ready\r\n") == std::string::npos) {
      continue;
    }
    /* The start-up line logged right after "Ready" went out carries the
     * application kernel's clock; the log thread writes it shortly after. */
    const std::string mark = "<inf> cv_main: Corvane";
    std::string log;
    for (int i = 0; i < 2000 && (log = read_file(g_uart1)).find(mark) == std::string::npos; i++) {
      std::this_thread::yield();
      usleep(1000);
    }
    const size_t at_mark = log.find(mark);
    const size_t open = at_mark == std::string::npos ? std::string::npos : log.rfind('[', at_mark);
    std::string stamp = open == std::string::npos ? "?" : log.substr(open + 1, log.find(']', open) - open - 1);
    std::printf("Ready: application clock %s (hh:mm:ss.ms,us)\n", stamp.c_str());
    std::fflush(stdout);
    cleanup();
    _exit(at_mark == std::string::npos ? 2 : 0);
  }
  std::fprintf(stderr, "boot_to_ready: no \"Ready\" on the AT UART:\n%s\n", at.c_str());
  cleanup();
  _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  rtos_time_mode mode = RTOS_TIME_VIRTUAL;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--real-time") == 0) {
      mode = RTOS_TIME_REAL;
    } else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
      g_dir = argv[++i];
      g_keep = true;
    } else {
      std::fprintf(stderr, "usage: boot_to_ready [--real-time] [--keep DIR]\n");
      return 2;
    }
  }
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/boot_to_ready.XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("boot_to_ready");
      return 1;
    }
    g_dir = tmpl;
  } else {
    mkdir(g_dir.c_str(), 0755);
  }
  sim_module_config cfg;
  cfg.boot_images = split(CORVANE_BOOT_IMAGES);
  cfg.flash_path = g_dir + "/flash";
  cfg.otp_path = g_dir + "/flash.otp";
  g_uart1 = g_dir + "/uart1";
  if (cfg.boot_images.empty() || !copy_file(CORVANE_FLASH_IMAGE, cfg.flash_path) ||
      !copy_file(CORVANE_OTP_IMAGE, cfg.otp_path)) {
    std::fprintf(stderr, "boot_to_ready: no boot chain or flash files built\n");
    cleanup();
    return 1;
  }
  int at[2];
  int uart1 = open(g_uart1.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, at) != 0 || uart1 < 0) {
    std::perror("boot_to_ready");
    cleanup();
    return 1;
  }
  cfg.uart0_fd = at[1];
  cfg.uart1_fd = uart1;
  cfg.mode = mode;
  cfg.retained = sim_retained_create();
  cfg.retained->dtr_level = 0;  // a host on the line: DTR asserted
  std::thread(reader, at[0]).detach();
  const int rc = sim_module_run(cfg);
  std::fprintf(stderr, "boot_to_ready: the run ended (%s) before \"Ready\"\n", sim_exit_name(rc));
  cleanup();
  return 1;
}

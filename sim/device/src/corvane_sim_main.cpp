/*
 * corvane-sim: the simulated module as a program. Prints the pseudo-
 * terminal of the AT UART (and of the second UART), offers a control
 * socket for DTR, RI, reset and power, and runs the module under the
 * supervisor.
 */
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/coverage.h"
#include "sim/module.h"

#ifndef CORVANE_APP_IMAGE
// Turns the command line into a sim_module_config, opens the pseudo-terminals and the control
// socket, and hands over to sim_supervise. While a run goes on, the supervisor calls control_poll,
// which first refreshes the DTR level and then serves the socket's clients. Commands reach the
// module through g_retained, the block shared with the run's process, and through the
// sim_supervisor_* calls. The program starts no threads here, so nothing in the poll path may
// block.
#define CORVANE_APP_IMAGE "app.so"
#endif
/* The boot chain's images (colon-separated) and the flash and OTP files
 * the build assembled from them. */
#ifndef CORVANE_BOOT_IMAGES
#define CORVANE_BOOT_IMAGES ""
#endif
#ifndef CORVANE_FLASH_IMAGE
// A build that sets CORVANE_FLASH_IMAGE has to set CORVANE_OTP_IMAGE with it, since the guard
// tests only the first.
#define CORVANE_FLASH_IMAGE ""
#define CORVANE_OTP_IMAGE ""
#endif

namespace {

enum DtrMode { kDtrAuto, kDtrAssert, kDtrDeassert };
std::atomic<int> g_dtr_mode{kDtrAuto};
// Set once in main, before the first update_dtr and before sim_supervise can call control_poll;
// both use it without a null check.
sim_retained *g_retained;

// Goes to stdout with exit status 0 for --help, and to stderr with status 2 for a bad option.
void usage(FILE *out) {
  std::fprintf(out,
               "usage: corvane-sim [options]\n"
               "Runs the simulated Corvane modem module. Its AT command UART is a\n"
               "pseudo-terminal: open it with a terminal program (115200 8N1).\n"
               "\n"
               "  --flash PATH       flash file (default corvane.flash; when missing, created from\n"
               "                     the built one with its OTP file, or erased)\n"
               "  --otp PATH         OTP file (default: the flash path + .otp)\n"
               "  --images LIST      boot chain images, colon-separated (default: the built\n"
               "                     keelboot, mcuboot s0/s1 and primary images); the module\n"
               "                     starts from reset through keelboot and mcuboot\n"
               "  --direct           start the application image directly, without the boot chain\n"
               "  --image PATH       application image for --direct (default: the built one)\n"
               "  --tty PATH         also make PATH a link to the AT pseudo-terminal\n"
               "  --uart1 PATH       second UART (log, modem trace) into a file instead of a pty\n"
               "  --tty1 PATH        link PATH to the second UART's pseudo-terminal\n"
               "  --control PATH     control socket (default: the flash path + .ctl)\n"
               "  --scenario FILE    modem core scenario (JSON)\n"
               "  --virtual-time     run the clock in virtual time (tests)\n"
               "  --verbose          report every run's end on stderr\n"
               "  --help             this text\n"
               "\n"
               "Control socket: one command per line, one answer line each:\n"
               "  dtr assert | dtr deassert | dtr auto   drive DTR (auto: asserted while the\n"
               "                                         AT pty is open; the default)\n"
               "  ri                                     read RI: \"ri 1\" asserted, \"ri 0\" not\n"
               "  reset                                  press the reset pin (also wakes\n"
               "                                         the module from System OFF)\n"
               "  power off | power on                   cut and restore power\n"
               "  status                                 runs so far and the last run's end\n");
}

// Splits at colons and drops empty parts. For "a.so::b.so" the first part ends at 4, the second is
// empty (start and end both 5) and is skipped, and the third runs from 6 to the end at 10; start
// then becomes 11, past the size, which ends the loop. An empty list gives an empty vector, which
// main takes to mean a direct start.
std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size() && !list.empty()) {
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

/* Copies src to dst when dst does not exist yet. */
void copy_if_missing(const std::string &src, const std::string &dst) {
  struct stat st;
  if (src.empty() || stat(dst.c_str(), &st) == 0) {
    return;
  }
  int in = open(src.c_str(), O_RDONLY);
  // O_EXCL keeps the promise not to overwrite even if dst appears after the stat above: the open
  // then fails and nothing is copied.
  int out = in < 0 ? -1 : open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  char buf[65536];
  ssize_t n;
  while (out >= 0 && (n = read(in, buf, sizeof(buf))) > 0) {
    if (write(out, buf, static_cast<size_t>(n)) != n) {
      break;
    }
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

/* Opens a pseudo-terminal in raw mode; returns the master and its slave's path. */
int open_pty(std::string *slave_path) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) < 0 || unlockpt(m) < 0) {
    return -1;
  }
  *slave_path = ptsname(m);
  // The settings made through the slave stay with the terminal after this descriptor is closed,
  // because the master remains open. Opening and closing the slave once also matters for
  // pty_client_present: on Linux the master reports POLLHUP only after a slave has been open and
  // has closed.
  int s = open(slave_path->c_str(), O_RDWR | O_NOCTTY);
  if (s >= 0) {
    termios t;
    tcgetattr(s, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(s, TCSANOW, &t);
    close(s);
  }
  // The caller owns the master and must keep it open for as long as the terminal is to exist.
  return m;
}

void link_path(const std::string &target, const std::string &link) {
  // symlink fails if the name exists, so a link left by an earlier run has to go first. A failure
  // is only reported, and the module still starts without the link.
  unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) < 0) {
    std::perror("corvane-sim: link");
  }
}

/* True while a client holds the pty's slave open. */
bool pty_client_present(int master) {
  // No events are requested because poll reports POLLHUP regardless; the zero timeout makes this a
  // pure check that never waits.
  pollfd p{master, 0, 0};
  if (poll(&p, 1, 0) < 0) {
    return false;
  }
  return (p.revents & POLLHUP) == 0;
}

/* Drives DTR (active low: 0 asserted) from the mode and the pty. */
void update_dtr(int master) {
  // The mode is read once so that both tests see the same value. With kDtrAuto and a client on the
  // terminal, asserted is true and the level becomes 0; when the client closes it, the next poll
  // sets 1. kDtrAssert and kDtrDeassert ignore the terminal.
  int mode = g_dtr_mode;
  bool asserted = mode == kDtrAssert || (mode == kDtrAuto && pty_client_present(master));
  g_retained->dtr_level = asserted ? 0 : 1;
}

// Carries out one command line, already stripped of its line ending, and returns the answer
// without a newline. Matching is exact, so extra spaces or capitals give the error answer. The dtr
// commands only change the mode; the level itself follows at the next update_dtr.
std::string control_answer(const std::string &cmd) {
  if (cmd == "dtr assert") {
    g_dtr_mode = kDtrAssert;
  } else if (cmd == "dtr deassert") {
    g_dtr_mode = kDtrDeassert;
  } else if (cmd == "dtr auto") {
    g_dtr_mode = kDtrAuto;
  } else if (cmd == "ri") {
    // A level of 0 answers "ri 1"; both 1 and the unknown level -1 answer "ri 0".
    return "ri " + std::to_string(g_retained->ri_level == 0 ? 1 : 0);  // active low
  } else if (cmd == "reset") {
    sim_supervisor_reset();
  } else if (cmd == "power off") {
    // The flag is set before the run is ended, so that the supervisor already finds power held off
    // when it considers the next start. "power on" only has to clear it again.
    g_retained->power_off = 1;
    sim_supervisor_power(false);
  } else if (cmd == "power on") {
    g_retained->power_off = 0;
  } else if (cmd == "status") {
    return "runs " + std::to_string(g_retained->runs) + " last " + std::to_string(g_retained->last_exit) + " " +
           sim_exit_name(static_cast<int>(g_retained->last_exit));
  } else {
    return "error unknown command";
  }
  return "ok";
}

/* The control socket, served without threads from the supervisor's poll. */
struct Control {
  int listen_fd = -1;
  // line collects the bytes of a command until its newline arrives, possibly over several polls.
  struct Client {
    int fd;
    std::string line;
  };
  std::vector<Client> clients;
  int at_master = -1;
};

int control_open(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  // bind fails on an existing path, so a socket file left by an earlier run is removed first. On
  // failure main carries on with -1, and control_poll then only drives DTR.
  unlink(path.c_str());
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(s, 4) < 0) {
    std::perror("corvane-sim: control socket");
    return -1;
  }
  return s;
}

void control_poll(void *ctx) {
  auto *c = static_cast<Control *>(ctx);
  // Done before the listen_fd check so that DTR follows the terminal even when there is no control
  // socket.
  update_dtr(c->at_master);
  if (c->listen_fd < 0) {
    return;
  }
  int fd;
  // Takes every waiting connection; the listening socket is non-blocking, so accept4 fails once
  // none is left. New clients are added before the loop below takes its iterators, which push_back
  // could invalidate.
  while ((fd = accept4(c->listen_fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
    c->clients.push_back({fd, {}});
  }
  for (auto it = c->clients.begin(); it != c->clients.end();) {
    char buf[256];
    // At most 256 bytes are taken from each client per poll, and the rest waits for the next one.
    // With nothing to read, n is -1 with EAGAIN: the client is kept and the byte loop does not
    // run. End of file or another error drops the client.
    ssize_t n = read(it->fd, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      close(it->fd);
      it = c->clients.erase(it);
      continue;
    }
    // One read may hold several commands or part of one: "sta" followed in a later poll by
    // "tus\\n" is answered as "status". Carriage returns are dropped, so lines ending in CR LF
    // work too.
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\r') {
        continue;
      }
      if (buf[i] != '\n') {
        it->line += buf[i];
        continue;
      }
      std::string out = control_answer(it->line) + "\n";
      if (write(it->fd, out.data(), out.size()) < 0) {
        break;
      }
      it->line.clear();
    }
    ++it;
  }
}

}  // namespace

int main(int argc, char **argv) {
  // The letters are only keys for the switch below: getopt_long gets an empty short option string,
  // so just the long forms are accepted.
  static const option longopts[] = {
      {"flash", required_argument, nullptr, 'f'}, {"otp", required_argument, nullptr, 'o'},
      {"image", required_argument, nullptr, 'i'}, {"tty", required_argument, nullptr, 't'},
      {"uart1", required_argument, nullptr, 'u'}, {"tty1", required_argument, nullptr, 'T'},
      {"control", required_argument, nullptr, 'c'}, {"scenario", required_argument, nullptr, 's'},
      {"virtual-time", no_argument, nullptr, 'v'}, {"verbose", no_argument, nullptr, 'V'},
      {"images", required_argument, nullptr, 'I'}, {"direct", no_argument, nullptr, 'D'},
      {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  sim_supervisor_options opts;
  sim_module_config &m = opts.module;
  m.image = CORVANE_APP_IMAGE;
  m.flash_path = "corvane.flash";
  std::string tty_link, tty1_link, uart1_file, control, images = CORVANE_BOOT_IMAGES;
  bool direct = false;
  int opt;
  while ((opt = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (opt) {
      case 'f': m.flash_path = optarg; break;
      case 'o': m.otp_path = optarg; break;
      case 'i': m.image = optarg; break;
      case 't': tty_link = optarg; break;
      case 'u': uart1_file = optarg; break;
      case 'T': tty1_link = optarg; break;
      case 'c': control = optarg; break;
      case 's': m.scenario = optarg; break;
      case 'v': m.mode = RTOS_TIME_VIRTUAL; break;
      case 'V': opts.verbose = true; break;
      case 'I': images = optarg; break;
      case 'D': direct = true; break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  // These defaults wait until all options are read, because they derive from the final flash path:
  // "x.flash" gives "x.flash.otp" and "x.flash.ctl".
  if (m.otp_path.empty()) {
    m.otp_path = m.flash_path + ".otp";
  }
  if (control.empty()) {
    control = m.flash_path + ".ctl";
  }
  if (!direct) {
    m.boot_images = split(images);
  }
  // The built flash contents belong to the built images, so they are not copied when --images
  // names a different list or for a direct start.
  if (!m.boot_images.empty() && images == CORVANE_BOOT_IMAGES) {
    struct stat st;
    // Must be found out before the copy, which creates the file. The built OTP file goes only with
    // a newly created flash, and an OTP file that already exists is kept.
    bool fresh = stat(m.flash_path.c_str(), &st) != 0;
    copy_if_missing(CORVANE_FLASH_IMAGE, m.flash_path);
    if (fresh) {
      copy_if_missing(CORVANE_OTP_IMAGE, m.otp_path);
    }
  }
  g_retained = sim_retained_create();
  m.retained = g_retained;

  std::string at_slave;
  m.uart0_fd = open_pty(&at_slave);
  m.uart0_is_pty = 1;
  if (m.uart0_fd < 0) {
    std::perror("corvane-sim: pseudo-terminal");
    return 1;
  }
  if (!uart1_file.empty()) {
    m.uart1_fd = open(uart1_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    std::string log_slave;
    m.uart1_fd = open_pty(&log_slave);
    m.uart1_is_pty = 1;
    std::printf("Second UART: %s\n", log_slave.c_str());
    if (!tty1_link.empty()) {
      link_path(log_slave, tty1_link);
    }
  }
  std::printf("AT UART: %s\n", at_slave.c_str());
  if (!tty_link.empty()) {
    link_path(at_slave, tty_link);
    std::printf("AT UART link: %s\n", tty_link.c_str());
  }
  /* Printed once it listens, so a script that read the line can connect. */
  static Control ctl;
  ctl.listen_fd = control_open(control);
  std::printf("Control socket: %s\n", control.c_str());
  // Output to a pipe or file is buffered, so without the flush a waiting script would not see
  // these lines while the module runs.
  std::fflush(stdout);
  ctl.at_master = m.uart0_fd;
  opts.poll = control_poll;
  opts.ctx = &ctl;
  // Sets a valid DTR level before the first run starts, as control_poll is called only once a run
  // is under way.
  update_dtr(m.uart0_fd);
  sim_supervisor_stop_on_signals();
  int last = sim_supervise(opts);
  if (int sig = sim_supervisor_stop_signal()) {
    /* The module run is over and reaped: end as the signal asks. */
    std::fflush(nullptr);
    sim_coverage_dump();  // the signal's default action skips the exit handlers
    // Ending by the signal itself, rather than by a return value, lets the parent process see what
    // stopped the program.
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return last == SIM_EXIT_RETURNED ? 0 : 1;
}

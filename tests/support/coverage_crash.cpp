// Coverage builds: a test program (or its death-test child) that a signal
// ends, an abort among them, writes its counters first.
#include <signal.h>

extern "C" void __gcov_dump(void);

namespace {

constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void on_crash_signal(int sig) {
  __gcov_dump();
  raise(sig);  // the handler was reset: the default action ends the process
}

struct InstallCrashDump {
  InstallCrashDump() {
    struct sigaction sa {};
    sa.sa_handler = on_crash_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : kCrashSignals) {
      sigaction(sig, &sa, nullptr);
    }
  }
} g_install_crash_dump;

}  // namespace

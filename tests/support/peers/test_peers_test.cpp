// The helpers the test peers share: port picks and stopping a peer program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "child.h"
#include "loopback.h"

namespace {

// A broker's listeners are picked one after the other: the kernel would
// hand back a port just closed now and then.
TEST(TestPeers, PortsPickedInOneProgramAreDistinct) {
  std::set<uint16_t> ports;
  for (int i = 0; i < 500; ++i) {
    const uint16_t port = peers::free_loopback_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " given twice";
    EXPECT_FALSE(peers::loopback_accepts(port));
  }
}

// Runs a shell script and returns once it wrote its first byte (its signal
// set-up is done by then).
pid_t start_shell(const char *script) {
  int fds[2];
  if (pipe(fds) != 0) {
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/bin/sh", "/bin/sh", "-c", script, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char c;
  if (read(fds[0], &c, 1) != 1) {
    pid = -1;
  }
  close(fds[0]);
  return pid;
}

// A program that misses (here: ignores) SIGTERM is killed after the bound,
// not waited for without end.
TEST(TestPeers, StopEndsAProgramThatMissesSigterm) {
  const pid_t pid = start_shell("trap '' TERM; echo; exec sleep 60 >/dev/null");
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(peers::stop_child(pid, 300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(TestPeers, StopEndsAProgramOnSigterm) {
  const pid_t pid = start_shell("echo; exec sleep 60 >/dev/null");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(peers::stop_child(pid));
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace

// A mosquitto broker for tests (see mosquitto_broker.h).
#include "mosquitto_broker.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child.h"
#include "loopback.h"

namespace mqtt_test {

namespace {

// Forks and runs argv[0] with stdout and stderr sent to out_file, or discarded when that is empty.
// Returns the child's pid, or -1 if the fork fails; the caller has to reap the child.
int spawn(const char *const argv[], const std::string &out_file) {
  pid_t pid = fork();
  if (pid == 0) {
    // Truncating gives each launch a fresh log, so launch() cannot find a port error left by an
    // earlier attempt.
    int fd = ::open(out_file.empty() ? "/dev/null" : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(argv[0], const_cast<char *const *>(argv));
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  return pid;
}

}  // namespace

int run_program(const char *const argv[], int timeout_ms, const std::string &out_file) {
  int pid = spawn(argv, out_file);
  if (pid < 0) {
    return -1;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      // The killed child still has to be reaped, or it would remain as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal has no exit status and also yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MosquittoBroker::start(const Options &opts) {
  dir_ = opts.dir;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::string pw;
  if (!opts.user.empty()) {
    pw = dir_ + "/passwd";
    // Creates the file empty, since mosquitto_passwd without -c expects it to exist; users from an
    // earlier run are dropped too.
    std::ofstream(pw) << "";
    const char *argv[] = {"/usr/bin/mosquitto_passwd", "-b", pw.c_str(), opts.user.c_str(), opts.password.c_str(),
                          nullptr};
    if (run_program(argv, 10000) != 0) {
      return false;
    }
  }
  /* Another program may bind a port between its pick and the broker's
   * start: then the broker ends at once and gets new ports. */
  for (int attempt = 0; attempt < 3; ++attempt) {
    switch (launch(opts, pw)) {
      case Launch::kReady:
        return true;
      case Launch::kPortTaken:
        // Inside the switch, continue moves the for loop on to the next attempt; after three lost
        // ports start() gives up.
        continue;
      case Launch::kFailed:
        return false;
    }
  }
  return false;
}

MosquittoBroker::Launch MosquittoBroker::launch(const Options &opts, const std::string &pw) {
  port_ = peers::free_loopback_port();
  // Port 0 marks a listener that is not wanted; the config and the readiness check below skip it.
  auth_port_ = pw.empty() ? 0 : peers::free_loopback_port();
  tls_port_ = opts.certs.empty() ? 0 : peers::free_loopback_port();
  std::ostringstream conf;
  // With per_listener_settings, the access options belong to the listener line above them. That
  // lets the plain listener accept anonymous clients while the password listener refuses them.
  conf << "per_listener_settings true\npersistence false\nlog_dest stdout\nlog_type all\n";
  /* Started as root, mosquitto would switch to its own user before it reads
   * the password file and certificates, which then must be readable for that
   * user wherever the build tree lies: it stays the test's user instead. */
  if (geteuid() == 0) {
    if (const passwd *pwd = getpwuid(0)) {
      conf << "user " << pwd->pw_name << "\n";
    }
  }
  conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
  if (auth_port_) {
    conf << "listener " << auth_port_ << " 127.0.0.1\nallow_anonymous false\npassword_file " << pw << "\n";
  }
  if (tls_port_) {
    conf << "listener " << tls_port_ << " 127.0.0.1\nallow_anonymous true\n"
         << "cafile " << opts.certs << "/test_ca.pem\ncertfile " << opts.certs << "/test_server.pem\nkeyfile "
         << opts.certs << "/test_server.key\n";
  }
  const std::string conf_file = dir_ + "/mosquitto.conf";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the broker starts.
  std::ofstream(conf_file) << conf.str();
  const char *argv[] = {"/usr/sbin/mosquitto", "-c", conf_file.c_str(), nullptr};
  pid_ = spawn(argv, dir_ + "/mosquitto.log");
  if (pid_ < 0) {
    return Launch::kFailed;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // Ready means that every configured listener accepts a connection, not just the first.
    if (peers::loopback_accepts(port_) && (!auth_port_ || peers::loopback_accepts(auth_port_)) &&
        (!tls_port_ || peers::loopback_accepts(tls_port_))) {
      return Launch::kReady;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the broker, so its pid is forgotten; stop() must not signal a number
      // the system may reuse.
      pid_ = -1;
      return log().find("Address already in use") != std::string::npos ? Launch::kPortTaken : Launch::kFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a timeout the broker may still be running. pid_ keeps its value so that stop() or the
  // destructor can end it.
  return Launch::kFailed;
}

void MosquittoBroker::stop() {
  peers::stop_child(pid_);
  // Resetting the pid keeps the destructor from stopping the same pid again after an explicit
  // stop().
  pid_ = -1;
}

std::string MosquittoBroker::log() const {
  // The file is read anew on each call, so the result is what the broker has written so far, or an
  // empty string if the file cannot be opened.
  std::ifstream in(dir_ + "/mosquitto.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace mqtt_test

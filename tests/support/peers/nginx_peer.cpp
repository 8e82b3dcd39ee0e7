// nginx as a test peer (see nginx_peer.h).
#include "nginx_peer.h"

#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace peers {
namespace {

constexpr const char *kNginx = "/usr/sbin/nginx";

// A file that cannot be opened reads as an empty string, so log() still returns the other file's
// text when one of the two was not written.
std::string read_file(const std::string &name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

nginx_peer::nginx_peer(const std::string &dir, const std::string &servers, const std::vector<uint16_t> &wait_ports,
                       const std::map<std::string, std::string> &documents)
    : dir_(dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/tmp", ec);
  // Reachable for workers that may run as another user than the test.
  ::chmod(dir.c_str(), 0777);
  ::chmod((dir + "/tmp").c_str(), 0777);
  if (!documents.empty()) {
    std::filesystem::create_directories(dir + "/www", ec);
    for (const auto &[name, content] : documents) {
      std::ofstream(dir + "/www/" + name, std::ios::binary) << content;
    }
  }
  const std::string conf = dir + "/nginx.conf";
  {
    // The inner block closes, and so flushes, the stream before the fork; otherwise nginx could
    // read a configuration that is still partly in the buffer.
    std::ofstream f(conf);
    // With daemon off nginx stays the very process that was forked, so pid_ is the right one to
    // wait for and to stop.
    f << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "error_log " << dir << "/error.log info;\npid " << dir << "/nginx.pid;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log " << dir << "/access.log;\n"
      << "  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/tmp/scgi;\n  default_type application/octet-stream;\n"
      << servers << "\n}\n";
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open((dir + "/nginx.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    execl(kNginx, kNginx, "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c", conf.c_str(),
          static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stream flushes inherited
    // from the test program, and the wait loop below sees the child end.
    _exit(127);
  }
  if (pid_ < 0) {
    return;
  }
  // One deadline covers all the ports together: if the first takes 7 s to accept, the rest have 3
  // s left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (uint16_t port : wait_ports) {
    while (!loopback_accepts(port)) {
      int status;
      // An nginx that exits early, for instance over a bad configuration, ends the wait at once.
      // The call has reaped it, so pid_ is cleared before the kernel can reuse the number.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      // The child may still run here: pid_ stays set for the destructor to stop it, while ready_
      // stays false and keeps running() false.
      if (std::chrono::steady_clock::now() >= deadline) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ready_ = true;
}

nginx_peer::~nginx_peer() {
  stop_child(pid_);
}

std::string nginx_peer::log() const { return read_file(dir_ + "/error.log") + read_file(dir_ + "/nginx.out"); }

}  // namespace peers

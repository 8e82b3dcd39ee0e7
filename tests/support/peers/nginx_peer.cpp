// nginx as a test peer (see nginx_peer.h).
#include "nginx_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace peers {
namespace {

constexpr const char *kNginx = "/usr/sbin/nginx";

bool accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  if (s >= 0) {
    ::close(s);
  }
  return ok;
}

}  // namespace

uint16_t free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(a);
  uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) {
    ::close(s);
  }
  return port;
}

nginx_peer::nginx_peer(const std::string &dir, const std::string &servers, const std::vector<uint16_t> &wait_ports) {
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/tmp").c_str(), 0755);
  const std::string conf = dir + "/nginx.conf";
  {
    std::ofstream f(conf);
    f << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "error_log " << dir << "/error.log warn;\npid " << dir << "/nginx.pid;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log " << dir << "/access.log;\n"
      << "  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/tmp/scgi;\n  default_type application/octet-stream;\n"
      << servers << "\n}\n";
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    execl(kNginx, kNginx, "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c", conf.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (uint16_t port : wait_ports) {
    while (!accepts(port) && std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

nginx_peer::~nginx_peer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace peers

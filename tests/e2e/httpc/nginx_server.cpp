// An nginx server for tests (see nginx_server.h).
#include "nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mosquitto_broker.h"

namespace httpc_test {

namespace {

// The probe is a full TCP connect, closed at once. It shows that something listens on the port,
// not that HTTP is answered.
bool accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  ::close(s);
  return ok;
}

// A file that is missing or cannot be opened reads as an empty string.
std::string read_file(const std::string &name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool NginxServer::start(const Options &opts) {
  dir_ = opts.dir;
  std::error_code ec;
  // Everything under dir goes first, so logs of an earlier run cannot be read as this one's; dir
  // must hold nothing else.
  std::filesystem::remove_all(dir_, ec);
  std::filesystem::create_directories(dir_ + "/www", ec);
  std::filesystem::create_directories(dir_ + "/tmp", ec);
  // chmod is not subject to the umask, which cuts the mode of newly created directories.
  chmod(dir_.c_str(), 0777);
  chmod((dir_ + "/tmp").c_str(), 0777);
  for (const auto &[name, content] : opts.files) {
    std::ofstream(dir_ + "/www/" + name, std::ios::binary) << content;
  }
  port_ = mqtt_test::free_port();
  sink_port_ = mqtt_test::free_port();
  std::ostringstream c;
  // Without daemon and master, the forked child is itself the server, so pid_ is the process that
  // stop() signals and reaps.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir_ << "/nginx.pid;\n"
    << "error_log " << dir_ << "/error.log info;\nevents { worker_connections 64; }\nhttp {\n"
    << "  default_type application/octet-stream;\n  access_log off;\n"
    << "  log_format body '$request_body';\n"
    << "  client_body_temp_path " << dir_ << "/tmp/body;\n  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << dir_ << "/tmp/fcgi;\n  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n";
  auto locations = [&]() {
    // nginx fills $request_body only when it reads the body, as proxying does; a plain return here
    // would log nothing. Hence the second server as upstream.
    c << "    root " << dir_ << "/www;\n"
      << "    location = /post { access_log " << dir_ << "/body.log body; proxy_pass http://127.0.0.1:"
      << sink_port_ << "/sink; }\n"
      << "    location = /close { keepalive_timeout 0; return 200 \"closing\\n\"; }\n"
      << "    location = /empty { return 200 \"\"; }\n";
  };
  c << "  server {\n    listen 127.0.0.1:" << port_ << ";\n";
  locations();
  c << "  }\n  server {\n    listen 127.0.0.1:" << sink_port_ << ";\n    location / { return 200 \"posted\\n\"; }\n  }\n";
  if (!opts.certs.empty()) {
    tls_port_ = mqtt_test::free_port();
    c << "  server {\n    listen 127.0.0.1:" << tls_port_ << " ssl;\n    ssl_certificate " << opts.certs
      << "/test_server.pem;\n    ssl_certificate_key " << opts.certs << "/test_server.key;\n";
    locations();
    c << "  }\n";
  }
  c << "}\n";
  const std::string conf = dir_ + "/nginx.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child opens it.
  std::ofstream(conf) << c.str();
  pid_ = fork();
  if (pid_ == 0) {
    int fd = ::open((dir_ + "/nginx.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const char *argv[] = {"/usr/sbin/nginx", "-p", dir_.c_str(), "-c", conf.c_str(), nullptr};
    execv(argv[0], const_cast<char *const *>(argv));
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(127);
  }
  if (pid_ < 0) {
    return false;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // A tls_port_ of 0 means no TLS listener to wait for. On a time-out pid_ stays set, so stop()
    // still ends the child.
    if (accepts(port_) && accepts(sink_port_) && (!tls_port_ || accepts(tls_port_))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Resetting pid_ makes a repeated call harmless, such as the destructor's; kill with -1 would
// signal every process it may.
void NginxServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

// One line per "/post" request, with control characters escaped: a newline shows as \x0A.
std::string NginxServer::body_log() const { return read_file(dir_ + "/body.log"); }

std::string NginxServer::log() const { return read_file(dir_ + "/error.log") + read_file(dir_ + "/nginx.out"); }

}  // namespace httpc_test

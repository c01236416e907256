/*
 * Runs a real nginx as a child process on a loopback port, for tests to fetch files from. The
 * constructor writes a configuration into a temporary folder, starts nginx on it and polls the
 * port until a connection succeeds, starting over with another port when the address was taken.
 * Paths inside the configuration are nginx's view of the folder, while the test's own reads and
 * writes use the native ones. Requests come back to the test as access log lines, read anew from
 * the file at each call.
 */
#include "tests/support/NginxServer.h"

#include <charconv>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "tests/support/ChildProcess.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

#ifdef _WIN32
// nginx is the Linux one even in a Windows test program (under Wine): its
// signals are Linux numbers, and the sockets below are Winsock's.
constexpr int kTerminate = 15, kKill = 9;
using Socket = SOCKET;
void closeSocket(Socket s) { ::closesocket(s); }
// Started once, never cleaned up (the last WSACleanup would close every socket
// of the process).
struct Winsock {
  Winsock() {
    // The initializer of a static local runs once, even when several threads arrive together, so
    // later objects start nothing.
    static const int started = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    (void)started;
  }
};
using socklen_t = int;
#else
constexpr int kTerminate = SIGTERM, kKill = SIGKILL;
using Socket = int;
void closeSocket(Socket s) { ::close(s); }
struct Winsock {
  Winsock() {}  // nothing to start on POSIX
};
#endif

std::string decimal(int v) {
  // The longest int, -2147483648, takes 11 characters, so the buffer cannot run out. to_chars
  // writes no terminating zero, hence the string built up to r.ptr.
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A port that was free a moment ago (nginx may still lose it to someone else:
// the caller retries).
int freePort() {
  Winsock winsock;
  Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port in `a` is still 0, which asks the system to choose a free one; getsockname then reads
  // back which it chose. If either call fails, port stays 0 and the function raises.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  // Closed before the number is handed out, because nginx has to bind the port itself.
  closeSocket(fd);
  if (port == 0) throw std::runtime_error("no free port for nginx");
  return port;
}

// A finished TCP connection is the whole answer; nothing is sent, so it works the same with TLS
// on.
bool accepts(int port) {
  Winsock winsock;
  Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closeSocket(fd);
  return ok;
}

std::string findNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
#ifdef _WIN32
    // Wine shows the Unix root as drive Z:. The drive serves this look-up only; the path returned
    // stays a Unix one.
    if (GetFileAttributesA((std::string("Z:") + p).c_str()) != INVALID_FILE_ATTRIBUTES) return p;
#else
    if (::access(p, X_OK) == 0) return p;
#endif
  }
  throw std::runtime_error("nginx is not installed (./run installs nginx-light)");
}

std::string config(const std::string& dir, const std::string& root, int port, const NginxServer::Options& options) {
  // The certificate alone decides: without one, the key and the protocols are ignored.
  const bool tls = !options.Tls.Certificate.empty();
  const std::string tlsLines = tls ? "    ssl_certificate " + options.Tls.Certificate +
                                         ";\n"
                                         "    ssl_certificate_key " +
                                         options.Tls.Key + ";\n    ssl_protocols " + options.TlsProtocols + ";\n"
                                   : "";
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " +
         dir +
         "/nginx.pid;\n"
         "error_log " +
         dir +
         "/error.log notice;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  log_format velmoran '$connection $connection_requests \"$request\" $status $body_bytes_sent \"$http_range\"';\n"
         "  access_log " +
         dir +
         "/access.log velmoran;\n"
         "  client_body_temp_path " +
         dir +
         "/tmp/body;\n"
         "  proxy_temp_path " +
         dir +
         "/tmp/proxy;\n"
         "  fastcgi_temp_path " +
         dir +
         "/tmp/fastcgi;\n"
         "  uwsgi_temp_path " +
         dir +
         "/tmp/uwsgi;\n"
         "  scgi_temp_path " +
         dir +
         "/tmp/scgi;\n"
         "  default_type application/octet-stream;\n"
         "  types { text/plain txt; text/xml xml; text/html html; }\n"
         "  sendfile on;\n"
         "  keepalive_timeout 65;\n"
         "  keepalive_requests 10000;\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         decimal(port) + (tls ? " ssl" : "") +
         ";\n"
         "    server_name localhost;\n" +
         tlsLines + "    root " + root +
         ";\n"
         "    location / { }\n" +
         options.ServerConfig +
         "\n"
         "  }\n"
         "}\n";
}

}  // namespace

NginxServer::NginxServer() : NginxServer(Options{}) {}

NginxServer::NginxServer(const Options& options)
    : dir_(std::make_unique<TempDir>()), tls_(!options.Tls.Certificate.empty()) {
  const std::string binary = findNginx();
  root_ = dir_->Path("root");
  std::filesystem::create_directories(root_);
  // nginx makes the last folder of each temporary path itself, but not the "tmp" above them.
  std::filesystem::create_directories(dir_->Path("tmp"));
  // nginx's own view of the folder (differs under Wine).
  const std::string dir = UnixPathOf(dir_->Path());
  const std::string unixRoot = UnixPathOf(root_);
  std::string lastError;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freePort();
    dir_->Write("nginx.conf", config(dir, unixRoot, port, options));
    // "-e" sends messages from before the configuration is read to the same error.log, where the
    // failure branch below looks for them.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary, "-p", dir, "-c", dir + "/nginx.conf",
                                                                       "-e", dir + "/error.log"},
                                              false, dir_->Path("nginx.out"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // An nginx that exits, for example because its port was taken, ends the wait at once; the ten
    // seconds bound one that runs without accepting.
    while (process_->Running() && std::chrono::steady_clock::now() < deadline) {
      if (accepts(port)) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process_->Stop(kKill);
    lastError.clear();
    for (const char* f : {"error.log", "nginx.out"})
      if (dir_->Exists(f)) lastError += dir_->Read(f);
    // Only a lost port is worth another attempt. Other failures, such as a bad line in
    // ServerConfig, would come back each time, so they are reported straight away.
    if (lastError.find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("nginx did not start: " + lastError);
}

NginxServer::~NginxServer() {
  // Runs before the members are destroyed, so nginx is told to end while its folder still exists.
  if (process_) process_->Stop(kTerminate);
}

std::string NginxServer::URL(std::string_view path) const { return URL("127.0.0.1", path); }

std::string NginxServer::URL(std::string_view host, std::string_view path) const {
  return (tls_ ? "https://" : "http://") + std::string(host) + ":" + decimal(port_) + std::string(path);
}

std::string NginxServer::FilePath(std::string_view relative) const {
  // Joining with an absolute path drops the left side, so `relative` must not start with "/": on
  // POSIX "/a.txt" would give "/a.txt", outside the root.
  return (std::filesystem::path(root_) / std::filesystem::path(relative)).string();
}

void NginxServer::WriteFile(std::string_view relative, std::string_view bytes) const {
  std::filesystem::path p = FilePath(relative);
  std::filesystem::create_directories(p.parent_path());
  WriteFileBytes(p.string(), bytes);
}

std::vector<std::string> NginxServer::AccessLog() const {
  std::vector<std::string> lines;
  if (!dir_->Exists("access.log")) return lines;
  std::string text = dir_->Read("access.log");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(at, eol - at));
    // Steps over the newline: from "ab\ncd" the first round takes "ab" and sets at to 3, then "cd"
    // is left out until its own newline arrives.
    at = eol + 1;
  }
  return lines;
}

std::vector<std::string> NginxServer::WaitForAccessLog(std::size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> lines = AccessLog();
    // The count covers the whole log since the server started, not the lines added since an
    // earlier call. The log is read before the clock is checked, so even a zero time-out gets one
    // look.
    if (lines.size() >= count) return lines;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("nginx access log has " + decimal(static_cast<int>(lines.size())) + " lines, expected " +
                               decimal(static_cast<int>(count)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport

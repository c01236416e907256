// NginxServer: a real HTTP server (Debian's nginx) for integration tests, on
// 127.0.0.1 and a free port, serving a temporary document root. Keep-alive is
// on, ranges work, a missing file gives nginx's own 404 page (with a
// Content-Length). Stopped and its folder removed by the destructor.
//
// nginx is a test dependency that ./run installs: when it is missing or does not
// start, the constructor raises std::runtime_error (the test fails; it is never
// skipped).
//
//   testsupport::NginxServer nginx;
//   nginx.WriteFile("distribution/public.xml", xml);   // under the root
//   conn.URL = nginx.URL("/distribution/public.xml");
//   ... run the client ...
//   auto log = nginx.WaitForAccessLog(1);               // one line per request
//
// Access log lines are
//   <connection> <request number on that connection> "<request line>" <status> <body bytes sent> "<Range header>"
// e.g. 3 2 "GET /a.bin HTTP/1.1" 206 10 "bytes=100-"; equal first fields = one
// connection (reuse), and "-" stands for a missing Range header. nginx writes a
// line after it has sent the reply, so wait for it with WaitForAccessLog.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class ChildProcess;
class TempDir;

class NginxServer {
 public:
  // A certificate and its key as nginx reads them (Unix paths).
  struct TlsFiles {
    std::string Certificate, Key;
  };
  struct Options {
    // Extra lines placed inside the server { } block (e.g. "limit_rate 100k;").
    std::string ServerConfig;
    // With a certificate, the server speaks https only (TlsTestKit.h makes them).
    TlsFiles Tls;
    std::string TlsProtocols = "TLSv1.2 TLSv1.3";
  };
  NginxServer();
  explicit NginxServer(const Options& options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int Port() const { return port_; }
  // The document root (an absolute path).
  const std::string& Root() const { return root_; }
  // "http://127.0.0.1:port" + path (path starts with "/"); "https://" with TLS.
  std::string URL(std::string_view path) const;
  // The same with another name for the server ("localhost").
  std::string URL(std::string_view host, std::string_view path) const;
  // Writes a file below the root (creating its folders).
  void WriteFile(std::string_view relative, std::string_view bytes) const;
  // Path of a file below the root (for large files made by other means).
  std::string FilePath(std::string_view relative) const;

  std::vector<std::string> AccessLog() const;
  // Waits (bounded) until the access log holds at least count lines; returns them.
  // Raises std::runtime_error after the time-out.
  std::vector<std::string> WaitForAccessLog(std::size_t count,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string root_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace testsupport

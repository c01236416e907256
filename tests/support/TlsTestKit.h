// What the https tests need beside nginx (NginxServer.h serves TLS with
// Options::Tls): test certificates and a small HTTP proxy.
//
// TestCertificates: a CA and server certificates made once per test program
// by tests/support/make-certs.sh (which lists them: "server" for 127.0.0.1,
// ::1 and localhost; "other-name", "expired", "other-ca"; "ca" and
// "other-ca-root" the two CAs), kept in a temporary folder until the program
// ends.
//
//   const auto& certs = testsupport::TestCertificates::Get();
//   NginxServer nginx(NginxServer::Options{.Tls = certs.Server("server")});
//   ScopedEnvironment ca("VELMORAN_CA_FILE", certs.Path("ca.pem"));
//
// ConnectProxy: tests/support/connect_proxy.py on 127.0.0.1 and a free port:
// CONNECT tunnels and absolute-form requests, to loopback only; Log() has a
// line per request ("CONNECT 127.0.0.1:8443", "GET http://127.0.0.1:80/a
// auth=Basic dTpw"). With a user ("u:p") it answers 407 to every request
// without that Basic authorization.
//
// Both need /usr/bin/python3 or openssl (Linux programs, also under Wine);
// without them the constructor raises std::runtime_error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/NginxServer.h"

namespace testsupport {

class ChildProcess;
class TempDir;

class TestCertificates {
 public:
  static const TestCertificates& Get();
  // A file of the set, as the test program opens it.
  std::string Path(std::string_view file) const;
  // Certificate and key of a server certificate, for nginx.
  NginxServer::TlsFiles Server(std::string_view name) const;

 private:
  TestCertificates();
  std::unique_ptr<TempDir> dir_;
};

class ConnectProxy {
 public:
  explicit ConnectProxy(const std::string& user = "");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Log() const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace testsupport

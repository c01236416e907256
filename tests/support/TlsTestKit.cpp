/*
 * Starts the two helpers of the https tests: a shell script that makes certificates and a Python
 * proxy. Both are Linux programs even under a Windows test, so the folder paths given to them go
 * through UnixPathOf. One set of certificates is shared by the whole process, while each proxy has
 * its own process and log.
 */
#include "tests/support/TlsTestKit.h"

#include <stdexcept>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

std::string linuxProgram(const std::string& path) {
#ifdef _WIN32
  // "/bin/sh" is looked up as "Z:\bin\sh", but the caller gets the Unix form back.
  std::string windows = "Z:" + path;
  for (char& c : windows)
    if (c == '/') c = '\\';
  if (GetFileAttributesA(windows.c_str()) == INVALID_FILE_ATTRIBUTES)
#else
  if (::access(path.c_str(), X_OK) != 0)
#endif
    throw std::runtime_error(path + " is needed for the https tests");
  return path;
}

}  // namespace

TestCertificates::TestCertificates() : dir_(std::make_unique<TempDir>()) {
  const std::string script = std::string(VELMORAN_SUPPORT_DIR) + "/make-certs.sh";
  ChildProcess make({linuxProgram("/bin/sh"), script, UnixPathOf(dir_->Path("certs"))}, false,
                    dir_->Path("make-certs.out"));
  make.Stop(0 /* just wait */, std::chrono::seconds(60));
  if (!dir_->Exists("certs/other-ca.pem"))
    throw std::runtime_error("make-certs.sh made no certificates: " +
                             (dir_->Exists("make-certs.out") ? dir_->Read("make-certs.out") : std::string()));
}

const TestCertificates& TestCertificates::Get() {
  // The first call runs the script and others arriving meanwhile wait for it. If it raises,
  // nothing is kept and the next call tries again.
  static const TestCertificates certificates;
  return certificates;
}

std::string TestCertificates::Path(std::string_view file) const { return dir_->Path("certs/" + std::string(file)); }

NginxServer::TlsFiles TestCertificates::Server(std::string_view name) const {
  const std::string base = "certs/" + std::string(name);
  return {UnixPathOf(dir_->Path(base + ".pem")), UnixPathOf(dir_->Path(base + ".key"))};
}

ConnectProxy::ConnectProxy(const std::string& user) : dir_(std::make_unique<TempDir>()) {
  // "-u" stops Python from buffering its output, so the port line is not held back.
  std::vector<std::string> argv{linuxProgram("/usr/bin/python3"), "-u",
                                std::string(VELMORAN_SUPPORT_DIR) + "/connect_proxy.py", "--log",
                                UnixPathOf(dir_->Path("proxy.log"))};
  if (!user.empty()) {
    argv.push_back("--user");
    argv.push_back(user);
  }
  process_ = std::make_unique<ChildProcess>(argv, true);
  const std::string line = process_->ReadLine();
  try {
    // stoi raises on an empty line as well as on text without a leading number; both become one
    // error that shows the line.
    port_ = std::stoi(line);
  } catch (...) {
    throw std::runtime_error("the proxy did not start: " + line);
  }
}

ConnectProxy::~ConnectProxy() { process_->Stop(15); }

std::vector<std::string> ConnectProxy::Log() const {
  std::vector<std::string> lines;
  if (!dir_->Exists("proxy.log")) return lines;
  const std::string text = dir_->Read("proxy.log");
  std::size_t at = 0;
  // Stops at the last newline, so an unfinished line waits for a later call.
  for (std::size_t eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1)
    lines.push_back(text.substr(at, eol - at));
  return lines;
}

}  // namespace testsupport

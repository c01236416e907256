/*
 * Runs the distribution server program as a child process and reads its request log, so that
 * launcher tests can check what was fetched over real HTTP. The constructor gives the child a port
 * file and a log inside folder_ and polls the port file until it yields a number. From then on
 * Root() builds the address from port_, while Targets() and CountTargets() read the log afresh on
 * each call. The free functions supply manifest text, a port without a listener and the build's
 * folders, taken from environment variables.
 */
#include "tests/launcher/DistServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sha/SHA256.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileBytes.h"

namespace launchertest {

namespace fs = std::filesystem;

namespace {

std::string Root(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string Backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace

std::string Manifest(const std::vector<ManifestFile>& files, bool withSha256) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<distribution>\n  <packages>\n";
  for (const ManifestFile& f : files) {
    // Each file is written as one part covering all its bytes, so both elements share this size:
    // "Data/a.pak" with 5 bytes gives file="Data\a.pak" size="5" and a part file="Data/a.pak"
    // size="5".
    const std::string size = std::to_string(f.Bytes.size());
    xml += "    <file file=\"" + Backslashed(f.Path) + "\" size=\"" + size + "\">\n";
    xml += "      <part file=\"" + f.Path + "\" size=\"" + size + "\"" +
           (withSha256 ? " sha256=\"" + sha::Sha256Hex(f.Bytes) + "\"" : std::string()) + " />\n";
    xml += "    </file>\n";
  }
  xml += "  </packages>\n</distribution>\n";
  return xml;
}

int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then writes back into address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string BinaryDir() {
  const char* dir = std::getenv("VELMORAN_BINARY_DIR");
  if (!dir) throw std::runtime_error("VELMORAN_BINARY_DIR is not set (run the tests through ctest)");
  return dir;
}

std::string SourceDir() {
  const char* dir = std::getenv("VELMORAN_SOURCE_DIR");
  if (!dir) throw std::runtime_error("VELMORAN_SOURCE_DIR is not set (run the tests through ctest)");
  return dir;
}

DistServer::DistServer(const std::string& root, const std::string& hwtestReply) {
  const std::string portFile = folder_ / "port";
  process_ = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{BinaryDir() + "/bin/velmoran-distserver", "--root", root, "--port", "0", "--port-file",
                               portFile, "--hwtest-reply", hwtestReply},
      false, folder_ / "log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> text = testsupport::ReadFileIfAny(portFile);
    // A final newline marks the number as completely written; stoi stops at it, so "43117\n" gives
    // 43117.
    if (text && !text->empty() && text->back() == '\n') {
      port_ = std::stoi(*text);
      break;
    }
    if (text && !text->empty()) {
      try {
        port_ = std::stoi(*text);
        if (port_ > 0) break;
      } catch (...) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ <= 0)
    throw std::runtime_error("velmoran-distserver did not start: " + testsupport::ReadFileBytes(folder_ / "log"));
}

// Ends the child while folder_, which holds its log, still exists. The definition has to be here
// because the header only forward-declares ChildProcess, which unique_ptr needs complete to
// delete.
DistServer::~DistServer() { process_.reset(); }

std::string DistServer::Root() const { return launchertest::Root(port_); }

std::vector<std::string> DistServer::Targets() const {
  std::vector<std::string> targets;
  std::istringstream log(testsupport::ReadFileBytes(folder_ / "log"));
  std::string line;
  while (std::getline(log, line)) {
    // "hh:mm:ss client METHOD target range=... status bytes"
    std::istringstream words(line);
    // Lines with fewer than four words, or with another third word, are not requests and are
    // skipped.
    std::string time, client, method, target;
    if (words >> time >> client >> method >> target && (method == "GET" || method == "HEAD")) targets.push_back(target);
  }
  return targets;
}

int DistServer::CountTargets(const std::string& prefix) const {
  int n = 0;
  // rfind with position 0 can match only at the start, so an empty prefix counts every target.
  for (const std::string& t : Targets())
    if (t.rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace launchertest

// The tools' distribution server run for a launcher test, what it serves, and
// the folders of the build the programs come from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace testsupport {
class ChildProcess;
}

namespace launchertest {

// The pieces of a manifest file entry: local path ("/" separated, written with
// "\" into the manifest) and the bytes the server has.
struct ManifestFile {
  std::string Path;
  std::string Bytes;
};
// withSha256: every part carries its SHA-256, as a signed manifest must.
std::string Manifest(const std::vector<ManifestFile>& files, bool withSha256 = false);

// A port on 127.0.0.1 that nobody listens on (bound once, then released).
int UnusedPort();

// Folders of the build.
std::string BinaryDir();
std::string SourceDir();

// velmoran-distserver serving `root` with the given hardware-test reply, on a
// free port; stopped by the destructor.
class DistServer {
 public:
  DistServer(const std::string& root, const std::string& hwtestReply);
  ~DistServer();
  DistServer(const DistServer&) = delete;
  DistServer& operator=(const DistServer&) = delete;

  std::string Root() const;  // "http://127.0.0.1:port"
  // The request targets served so far ("/ajax/hwtest.php?id=...", ...), in order.
  std::vector<std::string> Targets() const;
  int CountTargets(const std::string& prefix) const;

 private:
  testsupport::TempDir folder_;  // its port file and its log
  std::unique_ptr<testsupport::ChildProcess> process_;
  int port_ = 0;
};

}  // namespace launchertest

// A size-limited disk for tests: a tmpfs mounted over a folder while the
// object lives. Needs root and a mount namespace of the test program's own, so
// nothing outside the program sees the mount:
//
//   int main(int argc, char** argv) {
//     testsupport::SmallDisk::EnterPrivateMounts();  // first, before any thread
//     ...
//   }
//   if (!testsupport::SmallDisk::Possible()) GTEST_SKIP() << "...";
//   testsupport::SmallDisk disk(folder, "16m");   // the folder is now 16 MiB, empty
//
// The current directory is entered again after the mount and the unmount, so
// relative paths see the change. Linux only.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include "platform/FileSystem.h"

namespace testsupport {

class SmallDisk {
 public:
  // Makes the program's mounts its own (as root); the call is refused once
  // several threads exist.
  static void EnterPrivateMounts() {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
      Private() = true;
  }
  static bool Possible() { return Private(); }

  SmallDisk(std::filesystem::path folder, const std::string& size) : folder_(std::move(folder)) {
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      throw std::runtime_error("tmpfs mount failed: " + folder_.string());
    if (!platform::ChangeCurrentDirectory(folder_.string()))
      throw std::runtime_error("cannot enter " + folder_.string());
  }
  void Grow(const std::string& size) {
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) != 0)
      throw std::runtime_error("tmpfs remount failed");
  }
  ~SmallDisk() {
    ::umount2(folder_.c_str(), MNT_DETACH);
    platform::ChangeCurrentDirectory(folder_.string());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

 private:
  static bool& Private() {
    static bool privateMounts = false;
    return privateMounts;
  }
  std::filesystem::path folder_;
};

}  // namespace testsupport

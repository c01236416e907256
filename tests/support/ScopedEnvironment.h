// The process's surroundings changed for one scope and put back afterwards:
// an environment variable set or unset, and the current folder.
//
//   testsupport::ScopedEnv home("LOCALAPPDATA", dir.Path());   // nullopt unsets it
//   testsupport::ScopedCurrentDirectory here(dir.Path());
//
// POSIX and Windows. Not thread-safe: change them before starting threads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include "platform/FileSystem.h"

namespace testsupport {

class ScopedEnv {
 public:
#ifdef _WIN32
  // _putenv_s sets the C runtime's copy and the process environment alike;
  // an empty value removes the variable.
  static void Set(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }
  static void Unset(const std::string& name) { ::_putenv_s(name.c_str(), ""); }
#else
  static void Set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  static void Unset(const std::string& name) { ::unsetenv(name.c_str()); }
#endif

  // nullopt unsets the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      Set(name_, *value);
    } else {
      Unset(name_);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      Set(name_, *old_);
    } else {
      Unset(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::filesystem::path& path) : old_(std::filesystem::current_path()) {
    if (!platform::ChangeCurrentDirectory(path.string())) throw std::runtime_error("cannot enter " + path.string());
  }
  ~ScopedCurrentDirectory() { platform::ChangeCurrentDirectory(old_.string()); }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace testsupport

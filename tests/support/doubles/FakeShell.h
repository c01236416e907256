// Test double of the system shell: records every request and starts nothing.
// Installed for its lifetime; Result is what Execute answers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Shell.h"

namespace doubles {

class FakeShell : public platform::Shell {
 public:
  struct Call {
    std::string File;
    platform::ShellVerb Verb;
    std::vector<std::string> Arguments = {};
    bool operator==(const Call& other) const {
      return File == other.File && Verb == other.Verb && Arguments == other.Arguments;
    }
  };

  FakeShell() { platform::SetShellForTesting(this); }
  ~FakeShell() override { platform::SetShellForTesting(nullptr); }
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  bool Execute(const std::string& file, platform::ShellVerb verb) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({file, verb});
    return Result;
  }
  bool ExecuteWithArguments(const std::string& file, platform::ShellVerb verb,
                            const std::vector<std::string>& arguments) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({file, verb, arguments});
    return Result;
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Forgets the calls so far (a test that runs several rounds).
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  bool Result = true;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace doubles

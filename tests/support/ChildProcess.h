// ChildProcess: a helper program run by a test (a fixture server), with an
// optional pipe to its stdin and from its stdout. Stopped (and waited for) by
// the destructor: SIGTERM, then SIGKILL when it has not ended within 5 s.
//
// In a Windows test program under Wine the helpers are still the Linux ones:
// an argv[0] that is an absolute Unix path ("/usr/bin/python3") starts that
// Linux program (its "pipes" are a TCP connection on 127.0.0.1, signals are the
// Linux ones); any other argv[0] is a Windows program.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A path as a helper program started by ChildProcess must be told it: the path
// itself on POSIX, its Unix name under Wine.
std::string UnixPathOf(const std::string& path);

class ChildProcess {
 public:
  // argv[0] is looked up in PATH. With pipes, Write() feeds its stdin and
  // ReadLine() reads its stdout; otherwise both go to outputFile (or stay
  // with the test's own when empty). Raises std::runtime_error when it cannot start.
  ChildProcess(const std::vector<std::string>& argv, bool pipes, const std::string& outputFile = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int Pid() const { return pid_; }
  void Write(const std::string& text);
  // The next line of stdout without its end; raises std::runtime_error after
  // the time-out or when the process ended.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True while the process runs (it is reaped when it ended).
  bool Running();
  // Sends the signal and waits up to the time-out, then SIGKILL.
  void Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes its stdin (a polite "quit" for programs that read commands).
  void CloseInput();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  bool reaped_ = false;
#ifdef _WIN32
  struct Impl;
  std::unique_ptr<Impl> impl_;
#endif
};

}  // namespace testsupport

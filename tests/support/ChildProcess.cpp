/*
 * Starts a helper with posix_spawnp and keeps its process id and, with pipes, the test's ends of
 * its stdin and stdout. Write returns once the whole text is in the pipe; ReadLine gathers output
 * in pending_ until TakeLine finds a line there. Stop polls Running, whose waitpid sets reaped_.
 * From then on the system may give pid_ to another process, so no signal is sent to it any more.
 */
#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/LineBuffer.h"

extern char** environ;

namespace testsupport {

std::string UnixPathOf(const std::string& path) { return path; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool pipes, const std::string& outputFile) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other children: one holding a copy of the write
  // end would keep this helper from seeing the end of its stdin. The dup2 copies made below do not
  // carry the flag.
  if (pipes && (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else if (!outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in order, so stderr is copied from descriptor 1 only after that names the
    // file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here, or ReadLine would never see the end of the output.
  if (pipes) {
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
  }
  // posix_spawnp returns the error number itself. The destructor does not run after a throwing
  // constructor, so the pipes are closed here.
  if (rc != 0) {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  Stop(SIGTERM);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::Write(const std::string& text) {
  // A helper that died must fail the test, not kill it with SIGPIPE: block the
  // signal around the write and swallow one that became pending.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const char* p = text.data();
  std::size_t left = text.size();
  bool failed = in_ < 0;
  while (left > 0 && !failed) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (failed) {
    // Must come before the old mask is restored, which would deliver the pending SIGPIPE. The zero
    // time-out avoids waiting when no signal was raised, as with a closed in_.
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failed) throw std::runtime_error("cannot write to the helper process");
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, since one read can bring several lines: those left over are
    // returned even with a zero time-out.
    if (std::optional<std::string> line = TakeLine(pending_)) return *line;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the helper process did not answer in time");
    pollfd p{out_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the helper process ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::Running() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Signal 0 delivers nothing, so the call then just waits for a voluntary end before SIGKILL.
void ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (!Running()) return;
  ::kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport

/*
 * Turns terminal stop and continue signals into ordinary callbacks, and delivers single key
 * presses from standard input to a callback. A signal handler writes one byte to a pipe, and a
 * detached thread reads it and does the work that a handler may not do. A second detached thread
 * polls the keyboard. The two meet in the saved terminal settings, guarded by keyLock: they are
 * put back before the process stops and single-key mode is applied again after it continues.
 */
#include "platform/TerminalControl.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Signal handlers only write a byte into this pipe: 't' stop, 'c' continue; a
// thread of its own reads it and runs the handlers.
int jobPipe[2] = {-1, -1};
std::mutex jobLock;
std::function<void()> beforeStopHandler;
std::function<void()> afterContinueHandler;

// The key reader's state: the terminal's settings before single-key mode.
std::mutex keyLock;
bool keyMode = false;
bool keyReaderRunning = false;
termios savedTerminal{};

// Uses only write, which is async-signal-safe, and keeps errno intact for whatever code the signal
// interrupted.
void onJobSignal(int signal) {
  const int saved = errno;
  const char byte = signal == SIGTSTP ? 't' : 'c';
  [[maybe_unused]] const ssize_t n = ::write(jobPipe[1], &byte, 1);
  errno = saved;
}

// The caller holds keyLock. ISIG stays as it was, so this change does not stop Ctrl-C and Ctrl-Z
// from raising signals.
void ApplyKeyModeLocked() {
  if (!keyMode) return;
  termios raw = savedTerminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void RestoreTerminalLocked() {
  if (keyMode) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

void RestoreAtExit() {
  std::lock_guard<std::mutex> guard(keyLock);
  RestoreTerminalLocked();
  keyMode = false;
}

void jobWatcher() {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(jobPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void()> handler;
    {
      // Copied under the lock and run outside it, so a handler may itself call
      // SetJobControlHandlers without deadlock.
      std::lock_guard<std::mutex> guard(jobLock);
      handler = byte == 't' ? beforeStopHandler : afterContinueHandler;
    }
    // SIGTSTP is caught, so the actual stop comes from SIGSTOP, after the handler and the terminal
    // restore.
    if (byte == 't') {
      if (handler) handler();
      {
        std::lock_guard<std::mutex> guard(keyLock);
        RestoreTerminalLocked();  // the shell gets its terminal as it left it
      }
      ::kill(::getpid(), SIGSTOP);
    } else {
      {
        std::lock_guard<std::mutex> guard(keyLock);
        ApplyKeyModeLocked();
      }
      if (handler) handler();
    }
  }
}

void keyReader(std::function<void(char)> onKey) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(keyLock);
      if (!keyReaderRunning) return;
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // The 100 ms limit lets the loop notice a cleared keyReaderRunning even when no key arrives.
    const int ready = ::poll(&in, 1, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    char key = 0;
    const ssize_t n = ::read(STDIN_FILENO, &key, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the terminal has gone
    onKey(key);
  }
}

}  // namespace

void SetJobControlHandlers(std::function<void()> beforeStop, std::function<void()> afterContinue) {
  std::lock_guard<std::mutex> guard(jobLock);
  const bool any = beforeStop || afterContinue;
  beforeStopHandler = std::move(beforeStop);
  afterContinueHandler = std::move(afterContinue);
  if (jobPipe[0] < 0) {
    if (!any) return;
    if (::pipe2(jobPipe, O_CLOEXEC) != 0) return;
    std::thread(jobWatcher).detach();
  }
  struct sigaction action {};
  action.sa_handler = any ? onJobSignal : SIG_DFL;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the rest of the program never sees EINTR
  ::sigaction(SIGTSTP, &action, nullptr);
  ::sigaction(SIGCONT, &action, nullptr);
}

bool StartKeyReader(std::function<void(char key)> onKey) {
  if (!::isatty(STDIN_FILENO)) return false;
  std::lock_guard<std::mutex> guard(keyLock);
  if (keyReaderRunning) return true;
  if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return false;
  // A static initialiser runs once, so restarting the reader does not register the exit handler
  // again.
  static const bool registered = std::atexit(RestoreAtExit) == 0;
  (void)registered;
  keyMode = true;
  keyReaderRunning = true;
  ApplyKeyModeLocked();
  std::thread(keyReader, std::move(onKey)).detach();
  return true;
}

void StopKeyReader() {
  std::lock_guard<std::mutex> guard(keyLock);
  keyReaderRunning = false;
  // Must precede clearing keyMode, without which the restore does nothing.
  RestoreTerminalLocked();
  keyMode = false;
}

}  // namespace platform

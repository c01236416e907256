/*
 * Runs a program with fork and execve, its input empty and its two outputs sent to temporary
 * files, so that a talkative program cannot block on a full pipe. Run then polls the child until
 * it ends or its time is up, and afterwards reads both files back and removes them.
 */
#include "ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "DownloaderTestSupport.h"

extern char** environ;

namespace dltest {

namespace {

std::string TempFileName(const char* what) {
  std::string pattern = "/tmp/velmoran-run-" + std::string(what) + "-XXXXXX";
  // mkstemp writes the chosen name over the X's in pattern, which is why pattern is returned.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return pattern;
}

}  // namespace

ProgramResult Run(const ProgramRun& run) {
  // The child's environment, built before fork.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : run.Env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  // These pointers lead into envText and args, so neither vector may change from here until
  // execve.
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = run.Argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string outPath = TempFileName("out"), errPath = TempFileName("err");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_TRUNC);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_TRUNC);
    // _exit leaves without running this process's exit handlers or flushing its copied buffers a
    // second time.
    if (in < 0 || out < 0 || err < 0 || ::chdir(run.Folder.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);  // its own group, so a kill reaches what it started too
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + run.Limit;
  int status = 0;
  bool interrupted = false;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // The flag limits Ctrl-C to one signal, even if the condition stays true.
    if (!interrupted && run.InterruptWhen && run.InterruptWhen()) {
      ::kill(-pid, SIGINT);
      interrupted = true;
    }
    if (run.WhileRunning) run.WhileRunning(pid);
    if (std::chrono::steady_clock::now() > deadline) {
      // The second kill reaches a child that has not yet made its own group.
      result.TimedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After a signal ExitCode keeps its -1.
  if (!result.TimedOut && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  result.Out = ReadAll(outPath);
  result.Err = ReadAll(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return result;
}

}  // namespace dltest

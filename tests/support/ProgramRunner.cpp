/*
 * Runs one program to its end with fork and execve, and reports how it ended and what it wrote.
 * Output goes to temporary files, not pipes, so a program that writes a lot cannot block while the
 * parent only polls. The parent goes round waitpid, the test's callbacks and the deadline, then
 * reads the files and removes them.
 */
#include "tests/support/ProgramRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/FileBytes.h"

extern char** environ;

namespace testsupport {

namespace {

std::string TempFileName(const char* what) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("velmoran-run-" + std::string(what) + "-XXXXXX")).string();
  // Fills in the X's in place and creates the file, which is why the child can open it without
  // O_CREAT.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return pattern;
}

std::vector<std::string> EnvironmentOf(const ProgramRequest& request) {
  std::map<std::string, std::string> env;
  if (request.InheritEnvironment) {
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c".
      if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
  } else if (const char* path = std::getenv("PATH")) {
    env["PATH"] = path;
  }
  for (const auto& [name, value] : request.Env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> text;
  for (const auto& [name, value] : env) text.push_back(name + "=" + value);
  return text;
}

}  // namespace

ProgramResult RunProgram(const ProgramRequest& request) {
  // Everything the child needs is built before fork.
  std::vector<std::string> envText = EnvironmentOf(request);
  // These hold pointers into envText and args, so neither may change before the fork; execve needs
  // the closing null in both.
  std::vector<char*> envp, argv;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = request.Argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string outPath = TempFileName("out");
  const std::string errPath = request.MergeOutput ? outPath : TempFileName("err");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_TRUNC);
    // Merged output shares one descriptor and so one file offset; two separate opens would write
    // over each other.
    const int err = request.MergeOutput ? out : ::open(errPath.c_str(), O_WRONLY | O_TRUNC);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    if (!request.Folder.empty() && ::chdir(request.Folder.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);  // its own group, so a kill reaches what it started too
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + request.Limit;
  int status = 0;
  bool interrupted = false;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (!interrupted && request.InterruptWhen && request.InterruptWhen()) {
      ::kill(request.InterruptWholeGroup ? -pid : pid, SIGINT);
      interrupted = true;
    }
    if (request.WhileRunning) request.WhileRunning(pid);
    if (std::chrono::steady_clock::now() > deadline) {
      result.TimedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A program that exits by itself just before the kill still counts as timed out, so its exit
  // code stays -1.
  if (!result.TimedOut && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  result.Out = ReadFileBytes(outPath);
  if (!request.MergeOutput) result.Err = ReadFileBytes(errPath);
  ::unlink(outPath.c_str());
  if (!request.MergeOutput) ::unlink(errPath.c_str());
  return result;
}

}  // namespace testsupport

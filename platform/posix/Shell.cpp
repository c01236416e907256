// Starting programs and opening web addresses on POSIX systems: posix_spawn of
// an argument vector, never a command interpreter, so no file name is ever
// parsed as a command.
#include "platform/Shell.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/Environment.h"
#include "platform/FileSystem.h"

extern char** environ;

namespace platform {
namespace {

bool startsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool isWebAddress(const std::string& file) {
  return startsWithNoCase(file, "http://") || startsWithNoCase(file, "https://");
}

// What an elevated program needs of the caller's environment to show its window
// and find the same servers; pkexec starts it with a clean one.
// clang-format off
const char* const kPassedToElevated[] = {
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "LANG", "LC_ALL", "LC_TIME", "LC_NUMERIC",
    "LC_MESSAGES", "VELMORAN_DISTRIBUTION_ROOT", "VELMORAN_VENDOR_ROOT", "VELMORAN_UI", "QT_QPA_PLATFORM"};
// clang-format on

// Spawns the program: detached (a session of its own, no standard input, reaped
// by a thread of ours) or attached (this terminal's session and process group,
// standard input shared, left for the caller to wait for). Either way with
// default signal handling. The process id, or the errno of a failed spawn.
struct Spawned {
  pid_t Pid = 0;
  int Error = 0;
};

Spawned spawnProgram(const std::vector<std::string>& args, bool attached) {
  if (args.empty()) return {0, ENOENT};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (!attached) {
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  // A program is always an absolute path here, so only xdg-open and pkexec are looked up in PATH.
  const int error = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return {0, error};
  if (!attached) {
    // Reap it whenever it ends, so a long-running caller collects no zombies.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return {pid, 0};
}

// Whether `name` is an executable file in one of PATH's folders.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (folder.empty()) folder = ".";
    if (::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Files the engine installed arrive without permission bits (a download carries
// none), while on Windows any program file runs when opened. So a program we are
// asked to open gets the exec bits of MarkExecutable (platform/FileSystem.h).
void makeRunnable(const std::string& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  MarkExecutable(program);
}

class PosixShell : public Shell {
 public:
  bool Execute(const std::string& file, ShellVerb verb) override { return Start(file, verb, false).Ok; }

  Started Start(const std::string& file, ShellVerb verb, bool attached) override {
    if (!isWebAddress(file)) makeRunnable(ExpandFileName(file));
    bool writable = true;
    if (verb == ShellVerb::RunAs) writable = ::access(".", W_OK) == 0;
    const std::vector<std::string> args = ShellCommandLine(file, verb, writable);
    if (args.empty()) return {false, "No program was named.", 0};
    if (args.front() == "pkexec" && !onPath("pkexec")) return {false, ElevationMissingText(CurrentDirectory()), 0};
    const Spawned spawned = spawnProgram(args, attached && !isWebAddress(file));
    if (spawned.Error != 0)
      return {false, "Cannot start \"" + args.front() + "\": " + std::strerror(spawned.Error) + ".", 0};
    return {true, std::string(), attached && !isWebAddress(file) ? spawned.Pid : 0};
  }

  int WaitForProgram(std::int64_t process) override {
    const auto pid = static_cast<pid_t>(process);
    if (pid <= 0) return 0;
    // Ctrl-C at the terminal reaches the program by itself (same process group);
    // an interrupt sent to this process alone is handed on, so the program can
    // stop in its own orderly way and this one ends with its code.
    SetInterruptHandler([pid] { ::kill(pid, SIGINT); });
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    SetInterruptHandler(nullptr);
    if (waited < 0) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
  }
  bool ExecuteWithArguments(const std::string& file, ShellVerb verb,
                            const std::vector<std::string>& arguments) override {
    if (isWebAddress(file)) return arguments.empty() && Execute(file, verb);
    makeRunnable(ExpandFileName(file));
    bool writable = true;
    if (verb == ShellVerb::RunAs) writable = ::access(".", W_OK) == 0;
    std::vector<std::string> args = ShellCommandLine(file, verb, writable);
    if (args.empty()) return false;
    args.insert(args.end(), arguments.begin(), arguments.end());
    return spawnProgram(args, false).Error == 0;
  }
};

std::atomic<Shell*> testShell{nullptr};

}  // namespace

std::vector<std::string> ShellCommandLine(const std::string& file, ShellVerb verb, bool currentFolderWritable) {
  if (file.empty()) return {};
  if (isWebAddress(file)) return {"xdg-open", file};
  const std::string program = ExpandFileName(file);
  if (verb == ShellVerb::Open || currentFolderWritable) return {program};
  // pkexec starts the program in another folder with a clean environment; env
  // puts back the folder and what the window needs. env reads an argument with
  // "=" as a variable, so such a program path goes to pkexec on its own.
  if (program.find('=') != std::string::npos) return {"pkexec", program};
  std::vector<std::string> args = {"pkexec", "/usr/bin/env", "--chdir=" + CurrentDirectory()};
  for (const char* name : kPassedToElevated) {
    if (const char* value = std::getenv(name)) args.push_back(std::string(name) + "=" + value);
  }
  args.push_back(program);
  return args;
}

std::string ElevationMissingText(const std::string& folder) {
  return "The game folder \"" + folder +
         "\" is not writable by you, and pkexec, which would ask for the right to install there, is not "
         "installed. Install pkexec (Debian, Ubuntu: sudo apt install pkexec), or make the folder yours "
         "(sudo chown -R \"$USER\" \"" +
         folder + "\"), then start the launcher again.";
}

static std::atomic<void (*)()> beforeProgramStart{nullptr};

void SetBeforeProgramStart(void (*hook)()) { beforeProgramStart.store(hook); }

Shell& TheShell() {
  // Every start goes through here: what must be on disk before another program runs is written now.
  if (void (*hook)() = beforeProgramStart.load()) hook();
  if (Shell* shell = testShell.load()) return *shell;
  static PosixShell shell;
  return shell;
}

void SetShellForTesting(Shell* shell) { testShell.store(shell); }

}  // namespace platform

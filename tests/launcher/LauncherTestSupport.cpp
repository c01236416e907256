/*
 * Builds the surroundings of a launcher test and runs programs under a time limit. WindowFixture
 * redirects folders, server addresses, registry and hardware before it creates the application,
 * then drives the window by dispatching its posted messages on the test's own thread. DistServer
 * starts a real server child, learns its port from a file and recovers the requests from its log.
 * RunProgram forks a program with a chosen environment, can interrupt it midway, and returns its
 * exit code with the collected output. Environment variables and the engine's URL variables are
 * shared by the whole process, so two fixtures must not overlap.
 */
#include "tests/launcher/LauncherTestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "engine/EngineState.h"
#include "engine/Log.h"
#include "platform/WindowMessages.h"
#include "tests/support/ChildProcess.h"

namespace launchertest {

namespace fs = std::filesystem;

namespace {

std::string Root(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string Backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace

// ---- FakeHardware

FakeHardware::FakeHardware() {
  // Registers this very object, so its address has to stay valid until the destructor withdraws
  // it.
  launcher::SetHardwareQueryForTesting(this);
  launcher::ResetIs64BitWindowsForTesting();
}

FakeHardware::~FakeHardware() {
  launcher::SetHardwareQueryForTesting(nullptr);
  launcher::ResetIs64BitWindowsForTesting();
}

std::vector<std::string> FakeHardware::VideoControllerNames() {
  // Counts the calls, so that a test can tell how often the launcher asked for the cards.
  ++VideoQueries;
  return Cards;
}

// ---- small helpers

std::string Manifest(const std::vector<ManifestFile>& files) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<distribution>\n  <packages>\n";
  for (const ManifestFile& f : files) {
    // One size serves both elements because each file consists of a single part. "Data/a.pak" with
    // 5 bytes becomes file="Data\a.pak" with a part file="Data/a.pak", both of size 5.
    const std::string size = std::to_string(f.Bytes.size());
    xml += "    <file file=\"" + Backslashed(f.Path) + "\" size=\"" + size + "\">\n";
    xml += "      <part file=\"" + f.Path + "\" size=\"" + size + "\" />\n";
    xml += "    </file>\n";
  }
  xml += "  </packages>\n</distribution>\n";
  return xml;
}

int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Zero asks the kernel for a free port; getsockname below is what reveals which one it chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  // The port is held in network byte order. Port 8080 is 0x1F90, which a little-endian machine
  // would read as 0x901F, or 36895, without this conversion.
  return ntohs(address.sin_port);
}

std::string BinaryDir() {
  const char* dir = std::getenv("VELMORAN_BINARY_DIR");
  if (!dir) throw std::runtime_error("VELMORAN_BINARY_DIR is not set (run the tests through ctest)");
  return dir;
}

std::string SourceDir() {
  const char* dir = std::getenv("VELMORAN_SOURCE_DIR");
  if (!dir) throw std::runtime_error("VELMORAN_SOURCE_DIR is not set (run the tests through ctest)");
  return dir;
}

// An existing but empty file gives an empty string, which callers can tell apart from nullopt.
// Binary mode keeps the bytes unchanged.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has an empty parent path and needs no folder; otherwise missing folders are
  // made first, as ofstream does not create them.
  if (!parent.empty()) fs::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Also catches a failed open, since that leaves the stream in an error state in which the write
  // does nothing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// ---- WindowFixture

WindowFixture::WindowFixture(ui::Backend* windowBackend)
    : localAppData("LOCALAPPDATA", home / "local"),
      distributionRoot("VELMORAN_DISTRIBUTION_ROOT", Root(UnusedPort())),
      vendorRoot("VELMORAN_VENDOR_ROOT", std::getenv("VELMORAN_DISTRIBUTION_ROOT")),
      currentFolder(game.Path()) {
  // The initializers above depend on the declaration order in the class: home and game come before
  // the variables and current folder that use them, and vendorRoot reads back what
  // distributionRoot has just set. The URLs below are derived from that same root.
  engine::ResetLogForTesting();
  engine::ManifestURL = engine::DistributionServerRoot() + "/distribution/public.xml?rnd=1";
  engine::DistributionURL = engine::DistributionServerRoot() + "/distribution/";
  app = std::make_unique<ui::Application>(windowBackend ? *windowBackend : backend);
  app->SetTitle("Velmoran");
}

WindowFixture::~WindowFixture() {
  // The window goes before the log is reset, so whatever its teardown logs does not carry over to
  // the next test.
  app.reset();
  engine::ResetLogForTesting();
}

void WindowFixture::UseServer(const std::string& root) {
  ::setenv("VELMORAN_DISTRIBUTION_ROOT", root.c_str(), 1);
  ::setenv("VELMORAN_VENDOR_ROOT", root.c_str(), 1);
  // The constructor computed both URLs from the earlier root, so changing the environment alone
  // would leave them pointing there.
  engine::ManifestURL = root + "/distribution/public.xml?rnd=1";
  engine::DistributionURL = root + "/distribution/";
}

launcher::TfrmMainFrame& WindowFixture::Create() {
  if (!form) {
    form = &app->CreateForm<launcher::TfrmMainFrame>();
    const std::string installation = InstallationSettings();
    // Replaces just the installation path and keeps the other defaults. The path is captured by
    // value, so the callback does not refer back to the fixture. It is set once the form exists,
    // hence after FormCreate has run.
    form->SettingsFiles = [installation] {
      launcher::GameSettingsFiles files = launcher::DefaultGameSettingsFiles();
      files.Installation = installation;
      return files;
    };
  }
  return *form;
}

launcher::TfrmMainFrame& WindowFixture::Show() {
  Create();
  app->ShowMainForm();
  return *form;
}

bool WindowFixture::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Goes back to done() after each batch of messages, before any waiting, so the loop ends as
    // soon as a handler brings about the condition.
    if (app->DispatchPostedMessages() > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done();
    // Waits in slices of at most 50 ms, so that a condition which changes without a message is
    // noticed too. With 120 ms left it waits up to 50, with 30 left up to 30.
    platform::WaitForPostedMessage(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

// Needs Create() or Show() first, as does StatusIsRed(): form is null until then. Playable()
// checks for that and returns false.
const std::string& WindowFixture::Status() const { return form->Label1->Caption(); }

bool WindowFixture::StatusIsRed() const { return form->Label1->FontColor() == ui::clRed; }

bool WindowFixture::Playable() const {
  return form && !form->Label1->Visible() && form->Button1->Visible() && form->Button2->Visible();
}

std::string WindowFixture::PerUserSettings() const {
  return home / "local/Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini";
}

std::string WindowFixture::InstallationSettings() const {
  return game / "Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini";
}

std::string WindowFixture::PerProjectSettings() const {
  return home / "local/Velmoran/Saved/Config/WindowsNoEditor/EditorPerProjectuserSettings.ini";
}

std::optional<std::string> WindowFixture::Stored(const std::string& name) const {
  std::optional<doubles::FakeRegistry::Value> value = registry.Get("\\Software\\Velmoran", name);
  if (!value) return std::nullopt;
  return value->Text;
}

// ---- DistServer

DistServer::DistServer(const std::string& root, const std::string& hwtestReply) {
  // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/velmoran-distserver-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const std::string portFile = dir_ + "/port";
  process_ = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{BinaryDir() + "/bin/velmoran-distserver", "--root", root, "--port", "0", "--port-file",
                               portFile, "--hwtest-reply", hwtestReply},
      false, dir_ + "/log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> text = ReadFile(portFile);
    // With the newline present the number is complete. Text without one is tried as well, and if
    // it is no number the loop polls again until the 10 seconds are over.
    if (text && !text->empty() && text->back() == '\n') {
      port_ = std::stoi(*text);
      break;
    }
    if (text && !text->empty()) {
      try {
        port_ = std::stoi(*text);
        if (port_ > 0) break;
      } catch (...) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ <= 0) throw std::runtime_error("velmoran-distserver did not start: " + ReadFile(dir_ + "/log").value_or(""));
}

DistServer::~DistServer() {
  // The child is stopped before its folder is removed. Passing ec makes remove_all report a
  // failure there instead of throwing out of the destructor.
  process_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The qualification is required: inside the class, the member Root() hides the free function of
// the same name.
std::string DistServer::Root() const { return launchertest::Root(port_); }

std::vector<std::string> DistServer::Targets() const {
  std::vector<std::string> targets;
  std::istringstream log(ReadFile(dir_ + "/log").value_or(""));
  std::string line;
  while (std::getline(log, line)) {
    // "hh:mm:ss client METHOD target range=... status bytes"
    std::istringstream words(line);
    std::string time, client, method, target;
    if (words >> time >> client >> method >> target && (method == "GET" || method == "HEAD")) targets.push_back(target);
  }
  return targets;
}

int DistServer::CountTargets(const std::string& prefix) const {
  int n = 0;
  for (const std::string& t : Targets())
    if (t.rfind(prefix, 0) == 0) ++n;
  return n;
}

// ---- RunProgram

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& folder, std::chrono::milliseconds limit) {
  // An interrupt due at twice the limit comes after the deadline: with a limit of 5 s the program
  // is killed at 5 s, before the SIGINT planned for 10 s.
  return RunProgram(argv, env, folder, limit, Interrupt{limit * 2, true});
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& folder, std::chrono::milliseconds limit, const Interrupt& interrupt) {
  char pattern[] = "/tmp/velmoran-run-XXXXXX";
  const int outFd = ::mkstemp(pattern);
  if (outFd < 0) throw std::runtime_error("mkstemp failed");
  const std::string outPath = pattern;

  std::vector<std::string> envStrings;
  // PATH is added first and env after it; nothing else of the test's environment reaches the
  // program.
  if (const char* path = std::getenv("PATH")) envStrings.push_back(std::string("PATH=") + path);
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child moves into its own process group, so a signal sent to -pid reaches it and the
    // descendants that stay in that group, but not the test itself.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::setpgid(0, 0);
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    // The folder changes before execve, so a relative program path is resolved against it. Exit
    // code 126 means the folder could not be entered, 127 that the program could not be started.
    // execve does not search PATH.
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);

  ProgramRun run;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limit;
  bool interrupted = false;
  int status = 0;
  for (;;) {
    // Sent at most once. With after at 200 ms and ready() turning true at 350 ms, the signal goes
    // out in the first round after 350 ms.
    if (!interrupted && std::chrono::steady_clock::now() >= started + interrupt.after &&
        (!interrupt.ready || interrupt.ready())) {
      ::kill(interrupt.wholeGroup ? -pid : pid, SIGINT);
      interrupted = true;
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // Death by a signal is reported the way shells do it: SIGINT, number 2, gives 130.
      run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Kills the group and then the child by itself, in case it has not entered its group yet. The
    // blocking waitpid afterwards reaps it, so no zombie remains.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.ExitCode = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.Output = ReadFile(outPath).value_or("");
  ::unlink(outPath.c_str());
  return run;
}

}  // namespace launchertest

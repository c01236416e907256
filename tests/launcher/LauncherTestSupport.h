// Helpers of the launcher's tests: a fake machine, the window on the headless
// backend in a temporary game folder with a fake registry and shell, manifests,
// the tools' distribution server, and running the real program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/HWData.h"
#include "launcher/MainFrame.h"
#include "tests/support/doubles/FakeRegistry.h"
#include "tests/support/doubles/FakeShell.h"
#include "tests/support/doubles/TestEnvironment.h"
#include "ui/headless/HeadlessBackend.h"

namespace testsupport {
class ChildProcess;
}

namespace launchertest {

// The machine as the launcher sees it. Installed for its lifetime; the 64-bit
// answer is forgotten so that every test asks again.
class FakeHardware : public launcher::HardwareQuery {
 public:
  FakeHardware();
  ~FakeHardware() override;
  FakeHardware(const FakeHardware&) = delete;
  FakeHardware& operator=(const FakeHardware&) = delete;

  std::vector<std::string> Cards{"NVIDIA GeForce GTX 1060"};
  std::uint64_t MemoryMB = 16384;
  bool Is64Bit = true;
  int VideoQueries = 0;

  std::vector<std::string> VideoControllerNames() override;
  std::uint64_t TotalPhysicalMemoryBytes() override { return MemoryMB * 1048576u; }
  std::optional<bool> IsOperatingSystem64Bit() override { return Is64Bit; }
};

// The pieces of a manifest file entry: local path ("/" separated, written with
// "\" into the manifest) and the bytes the server has.
struct ManifestFile {
  std::string Path;
  std::string Bytes;
};
std::string Manifest(const std::vector<ManifestFile>& files);

// A port on 127.0.0.1 that nobody listens on (bound once, then released).
int UnusedPort();

// Folders of the build.
std::string BinaryDir();
std::string SourceDir();

// The whole content of a file, nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// The launcher's window on the headless backend, in a temporary game folder
// (the current folder for the fixture's lifetime), with LOCALAPPDATA in a
// temporary home, a fake registry, shell and machine, and both settings files
// below the temporary folders. Servers the test starts must be declared before
// the fixture so that the window (and its worker) goes first. The window runs on
// the fixture's headless backend unless another backend is given.
class WindowFixture {
 public:
  explicit WindowFixture(ui::Backend* windowBackend = nullptr);
  ~WindowFixture();
  WindowFixture(const WindowFixture&) = delete;
  WindowFixture& operator=(const WindowFixture&) = delete;

  // Points the manifest URL and the vendor web site at a server root
  // ("http://127.0.0.1:port"); by default both lead to a port nobody listens on.
  void UseServer(const std::string& root);

  // Creates the window (FormCreate runs); at most once.
  launcher::TfrmMainFrame& Create();
  // Creates the window when needed and shows it (FormShow runs).
  launcher::TfrmMainFrame& Show();
  // Handles the worker's messages until done() holds (real time, bounded).
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Headless backend only: moves the virtual clock, running the timer ticks that fall due.
  void Advance(std::chrono::milliseconds by) { backend.AdvanceTime(by); }

  const std::string& Status() const;
  bool StatusIsRed() const;
  bool Playable() const;  // status hidden, "Play" and "Video Settings" shown

  // Settings files: the per-user copy under LOCALAPPDATA, the installation
  // copy in the game folder.
  std::string PerUserSettings() const;
  std::string InstallationSettings() const;
  std::string PerProjectSettings() const;

  std::optional<std::string> Stored(const std::string& name) const;  // registry value

  doubles::TempDir home;
  doubles::TempDir game;
  doubles::ScopedEnv localAppData;
  doubles::ScopedEnv distributionRoot;
  doubles::ScopedEnv vendorRoot;
  doubles::ScopedCurrentDirectory currentFolder;
  doubles::FakeRegistry registry;
  doubles::FakeShell shell;
  FakeHardware hardware;
  ui::HeadlessBackend backend;
  std::unique_ptr<ui::Application> app;
  launcher::TfrmMainFrame* form = nullptr;
};

// velmoran-distserver serving `root` with the given hardware-test reply, on a
// free port; stopped by the destructor.
class DistServer {
 public:
  DistServer(const std::string& root, const std::string& hwtestReply);
  ~DistServer();
  DistServer(const DistServer&) = delete;
  DistServer& operator=(const DistServer&) = delete;

  std::string Root() const;  // "http://127.0.0.1:port"
  // The request targets served so far ("/ajax/hwtest.php?id=...", ...), in order.
  std::vector<std::string> Targets() const;
  int CountTargets(const std::string& prefix) const;

 private:
  std::string dir_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  int port_ = 0;
};

struct ProgramRun {
  int ExitCode = -1;  // -1: killed after the time limit
  std::string Output;  // stdout and stderr together
};

// Runs a program to its end in `folder`, with exactly the environment given
// (plus PATH), stopping it after `limit`.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& folder, std::chrono::milliseconds limit);

// Ctrl-C during a run: SIGINT once `after` has passed, to the program's whole
// process group (as a terminal sends it) or to the program alone.
struct Interrupt {
  std::chrono::milliseconds after;
  bool wholeGroup = true;
  // When set, the interrupt also waits until this says the run got there.
  std::function<bool()> ready;
};
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& folder, std::chrono::milliseconds limit, const Interrupt& interrupt);

}  // namespace launchertest

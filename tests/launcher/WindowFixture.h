// The launcher's window in a test: on the headless backend (or another given
// one) in a temporary game folder, with a fake registry, shell and machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/HWData.h"
#include "launcher/MainFrame.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeRegistry.h"
#include "tests/support/doubles/FakeShell.h"
#include "ui/headless/HeadlessBackend.h"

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
  // A value of a settings file, and the value expected there.
  struct Setting {
    std::string Section, Key, Value;
  };
  // Both settings files (per user and installation) hold these values.
  void ExpectBothSettingsFilesHold(const std::vector<Setting>& settings) const;

  std::optional<std::string> Stored(const std::string& name) const;  // registry value

  testsupport::TempDir home;
  testsupport::TempDir game;
  testsupport::ScopedEnv localAppData;
  testsupport::ScopedEnv distributionRoot;
  testsupport::ScopedEnv vendorRoot;
  testsupport::ScopedCurrentDirectory currentFolder;
  doubles::FakeRegistry registry;
  doubles::FakeShell shell;
  FakeHardware hardware;
  ui::HeadlessBackend backend;
  std::unique_ptr<ui::Application> app;
  launcher::TfrmMainFrame* form = nullptr;
};

}  // namespace launchertest

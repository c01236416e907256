/*
 * Hosts the launcher's window inside a test, with its folders, servers, registry and hardware
 * replaced by temporary or fake ones. The constructor sets up the environment and the engine's
 * URLs before creating the application; Create() and Show() then bring up the form, and WaitFor()
 * dispatches its messages until a condition holds. The remaining methods read the outcome from the
 * form's controls, the settings files and the registry. The environment and the URLs belong to the
 * whole process, so fixtures must not overlap.
 */
#include "tests/launcher/WindowFixture.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/EngineState.h"
#include "engine/Log.h"
#include "launcher/IniFile.h"
#include "platform/WindowMessages.h"
#include "tests/launcher/DistServer.h"

namespace launchertest {

FakeHardware::FakeHardware() {
  // The launcher is given a pointer to this object, which the destructor has to withdraw before
  // the object is gone.
  launcher::SetHardwareQueryForTesting(this);
  launcher::ResetIs64BitWindowsForTesting();
}

FakeHardware::~FakeHardware() {
  launcher::SetHardwareQueryForTesting(nullptr);
  launcher::ResetIs64BitWindowsForTesting();
}

std::vector<std::string> FakeHardware::VideoControllerNames() {
  ++VideoQueries;
  return Cards;
}

WindowFixture::WindowFixture(ui::Backend* windowBackend)
    : localAppData("LOCALAPPDATA", home / "local"),
      distributionRoot("VELMORAN_DISTRIBUTION_ROOT", "http://127.0.0.1:" + std::to_string(UnusedPort())),
      vendorRoot("VELMORAN_VENDOR_ROOT", std::getenv("VELMORAN_DISTRIBUTION_ROOT")),
      currentFolder(game.Path()) {
  engine::ResetLogForTesting();
  // Both URLs follow the variable that the initializers set to an unused port, so a test that does
  // not call UseServer() reaches no server.
  engine::ManifestURL = engine::DistributionServerRoot() + "/distribution/public.xml?rnd=1";
  engine::DistributionURL = engine::DistributionServerRoot() + "/distribution/";
  app = std::make_unique<ui::Application>(windowBackend ? *windowBackend : backend);
  app->SetTitle("Velmoran");
}

WindowFixture::~WindowFixture() {
  // Destroying the application first means that the log reset also covers what the window writes
  // while closing.
  app.reset();
  engine::ResetLogForTesting();
}

void WindowFixture::UseServer(const std::string& root) {
  ::setenv("VELMORAN_DISTRIBUTION_ROOT", root.c_str(), 1);
  ::setenv("VELMORAN_VENDOR_ROOT", root.c_str(), 1);
  // These were fixed at construction, so they have to be rewritten together with the variables.
  engine::ManifestURL = root + "/distribution/public.xml?rnd=1";
  engine::DistributionURL = root + "/distribution/";
}

launcher::TfrmMainFrame& WindowFixture::Create() {
  if (!form) {
    form = &app->CreateForm<launcher::TfrmMainFrame>();
    const std::string installation = InstallationSettings();
    // Captures the path by value and overrides that one field, leaving the other default files in
    // place.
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
    // Handled messages may have fulfilled the condition, so it is tested again before any wait.
    if (app->DispatchPostedMessages() > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return done();
    // The 50 ms cap has done() tested regularly even when no message arrives.
    platform::WaitForPostedMessage(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

const std::string& WindowFixture::Status() const { return form->Label1->Caption(); }

bool WindowFixture::StatusIsRed() const { return form->Label1->FontColor() == ui::clRed; }

bool WindowFixture::Playable() const {
  // The check of form comes first, so this is false rather than a null access before Create().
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

void WindowFixture::ExpectBothSettingsFilesHold(const std::vector<Setting>& settings) const {
  for (const std::string& file : {PerUserSettings(), InstallationSettings()}) {
    // Adds the file's path to each failure below. EXPECT_EQ does not stop the test, so one run
    // reports every wrong setting in both copies.
    SCOPED_TRACE(file);
    launcher::IniFile ini(file);
    for (const Setting& s : settings) EXPECT_EQ(ini.ReadString(s.Section, s.Key), s.Value) << s.Section << " " << s.Key;
  }
}

std::optional<std::string> WindowFixture::Stored(const std::string& name) const {
  std::optional<doubles::FakeRegistry::Value> value = registry.Get("\\Software\\Velmoran", name);
  // A missing value gives nullopt, which stays distinct from a stored empty text.
  if (!value) return std::nullopt;
  return value->Text;
}

}  // namespace launchertest

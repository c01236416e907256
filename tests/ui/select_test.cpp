// Which backend a program entry gets from its environment (never Qt here: the
// cases that would open windows are the Qt tests' business).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ui/RunApplication.h"

namespace {

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

TEST(BackendChoice, FollowsVelmoranUiAndFallsBackToTheTerminalWithoutADisplay) {
  struct Case {
    const char* ui;  // VELMORAN_UI, null = unset
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"terminal", "terminal"},
      {"headless", "headless"},
      {nullptr, "terminal"},  // no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM
      {"qt", "terminal"},     // asked for, but there is nowhere to show it
  };
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) SetEnv(name, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ui ? c.ui : "(unset)");
    SetEnv("VELMORAN_UI", c.ui);
    int argc = 1;
    char name[] = "program";
    char* argv[] = {name, nullptr};
    auto backend = ui::CreateBackendFromEnvironment(argc, argv);
    EXPECT_STREQ(backend->Name(), c.expected);
  }
  SetEnv("VELMORAN_UI", nullptr);
}

TEST(BackendChoice, RunApplicationRunsTheFormsToTheirFinalState) {
  SetEnv("VELMORAN_UI", "headless");
  int argc = 1;
  char name[] = "program";
  char* argv[] = {name, nullptr};
  std::string title;
  int code = ui::RunApplication(argc, argv, "Velmoran - Downloader", [&](ui::Application& app) {
    title = app.Title();
    auto& form = app.CreateForm<ui::Form>();
    form.OnShow = [&form, &app](ui::Control&) {
      form.ReachedFinalState(ui::FinalState::Error, "Error with data");
      app.Terminate();  // the headless loop, unlike the terminal, only records final states
    };
  });
  EXPECT_EQ(title, "Velmoran - Downloader");
  EXPECT_EQ(code, 1);
  SetEnv("VELMORAN_UI", nullptr);
}

}  // namespace

// Which backend a program entry gets from its environment (never Qt here: the
// cases that would open windows are the Qt tests' business).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/EngineState.h"
#include "ui/ProgramRun.h"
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

// A terminal run from the build folder without settings talks to the hosts
// built into the program: its first line says which, and where each comes from.
TEST(ServerLine, NamesTheBuiltInHostsAndOnlyThen) {
  struct Case {
    const char* distribution;  // VELMORAN_DISTRIBUTION_ROOT, null = unset
    const char* vendor;        // VELMORAN_VENDOR_ROOT
    bool vendorSite;           // the program talks to the vendor site too
    std::string line;
  };
  const std::string builtIn = [] {
    SetEnv("VELMORAN_DISTRIBUTION_ROOT", nullptr);
    SetEnv("VELMORAN_VENDOR_ROOT", nullptr);
    return engine::DistributionServerRoot() + " (built in)";
  }();
  const std::string builtInVendor = engine::VendorSiteRoot() + " (built in)";
  const std::string local = "http://127.0.0.1:8080";
  const Case cases[] = {
      {nullptr, nullptr, true, "Distribution server: " + builtIn + "; vendor site: " + builtInVendor},
      {nullptr, nullptr, false, "Distribution server: " + builtIn},
      {local.c_str(), nullptr, true,
       "Distribution server: " + local + " (VELMORAN_DISTRIBUTION_ROOT); vendor site: " + builtInVendor},
      {local.c_str(), nullptr, false, ""},
      {local.c_str(), local.c_str(), true, ""},
      // A root list is named whole, in the order it is tried.
      {"http://127.0.0.1:1/ ; http://127.0.0.1:8080", nullptr, true,
       "Distribution server: http://127.0.0.1:1;" + local +
           " (VELMORAN_DISTRIBUTION_ROOT); vendor site: " + builtInVendor},
  };
  for (const Case& c : cases) {
    SetEnv("VELMORAN_DISTRIBUTION_ROOT", c.distribution);
    SetEnv("VELMORAN_VENDOR_ROOT", c.vendor);
    EXPECT_EQ(ui::ServerLine(c.vendorSite), c.line)
        << (c.distribution ? c.distribution : "-") << " " << (c.vendor ? c.vendor : "-") << " " << c.vendorSite;
  }
  SetEnv("VELMORAN_DISTRIBUTION_ROOT", nullptr);
  SetEnv("VELMORAN_VENDOR_ROOT", nullptr);
}

}  // namespace

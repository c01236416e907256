// The backend a Windows program entry gets: real Win32 windows unless the
// terminal or headless front end is asked for through VELMORAN_UI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "ui/RunApplication.h"

namespace {

TEST(Win32BackendChoice, WindowsByDefaultTerminalAndHeadlessOnRequest) {
  struct Case {
    const char* ui;  // VELMORAN_UI ("" = unset)
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"", "win32"},
      {"win32", "win32"},
      {"terminal", "terminal"},
      {"headless", "headless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ui);
    _putenv_s("VELMORAN_UI", c.ui);
    int argc = 1;
    char name[] = "program";
    char* argv[] = {name, nullptr};
    auto backend = ui::CreateBackendFromEnvironment(argc, argv);
    EXPECT_STREQ(backend->Name(), c.expected);
  }
  _putenv_s("VELMORAN_UI", "");
}

}  // namespace

// The Win32 backend's native controls (buttons, check boxes, track bars) against
// real windows: a control made while its form is still hidden shows with it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/Form.h"
#include "ui/RunApplication.h"

// After our headers: windows.h defines WM_USER and others as macros.
#include <windows.h>

namespace {

struct FormWithAButton : ui::Form {
  explicit FormWithAButton(ui::Application& app) : Form(app) {
    SetCaption("velmoran-native-controls-test");
    SetBounds(0, 0, 300, 200);
    auto& button = Add<ui::Button>("btPause");
    button.SetBounds(200, 10, 80, 25);
    button.SetCaption("Pause");
  }
};

TEST(Win32NativeControls, AButtonMadeBeforeTheFormIsShownShowsWithIt) {
  _putenv_s("VELMORAN_UI", "win32");
  int argc = 1;
  char name[] = "program";
  char* argv[] = {name, nullptr};
  auto backend = ui::CreateBackendFromEnvironment(argc, argv);
  _putenv_s("VELMORAN_UI", "");
  ASSERT_STREQ(backend->Name(), "win32");
  HWND probe = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (!probe) GTEST_SKIP() << "no windows can be made here (Wine without a display)";
  DestroyWindow(probe);
  ui::Application app(*backend);
  auto& form = app.CreateForm<FormWithAButton>();
  form.ShowForm();

  HWND window = FindWindowA(nullptr, "velmoran-native-controls-test");
  ASSERT_NE(window, nullptr);
  HWND button = FindWindowExA(window, nullptr, "BUTTON", "Pause");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(IsWindowVisible(button));
}

}  // namespace

// Choosing the backend of a program (program entries only).
//
// - VELMORAN_UI=terminal: the terminal front end.
// - VELMORAN_UI=headless: the headless backend (nothing shown, virtual clock).
// - Windows, VELMORAN_UI=win32 or unset: the Win32 windows (ui/win32).
// - Elsewhere, VELMORAN_UI=qt or unset: Qt, when the program was built with it and a display
//   is there (DISPLAY or WAYLAND_DISPLAY set, or QT_QPA_PLATFORM chosen);
//   otherwise the terminal front end, with a note on stderr.
// argc/argv are handed to Qt, which may take its own options out of them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/Application.h"
#include "ui/Backend.h"

namespace ui {

std::unique_ptr<Backend> CreateBackendFromEnvironment(int& argc, char** argv);

// The whole of a program's window part: picks the backend, makes the
// application with that title, lets createForms make the forms (the first one is
// the main form; its OnCreate runs), runs the loop and returns the exit code.
//
//   return ui::RunApplication(argc, argv, "Velmoran",
//                             [](ui::Application& app) { app.CreateForm<TfrmMainFrame>(); });
int RunApplication(int& argc, char** argv, const std::string& title,
                   const std::function<void(Application&)>& createForms);

// Whether this build has the Qt backend.
bool HaveQtBackend();

// Whether CreateBackendFromEnvironment would give real windows (Qt or Win32),
// asked before any backend exists.
bool WillShowWindows();

// A start that failed before any window: "program: text" on standard error, and
// on Windows a message box as well when the program would show windows (a
// program with windows has no console there).
void ReportStartupFailure(const std::string& program, const std::string& text);

}  // namespace ui

// Choosing the backend of a program (program entries only).
//
// - VELMORAN_UI=terminal: the terminal front end.
// - VELMORAN_UI=headless: the headless backend (nothing shown, virtual clock).
// - VELMORAN_UI=qt or unset: Qt, when the program was built with it and a display
//   is there (DISPLAY or WAYLAND_DISPLAY set, or QT_QPA_PLATFORM chosen);
//   otherwise the terminal front end, with a note on stderr.
// argc/argv are handed to Qt, which may take its own options out of them.
#pragma once

#include <memory>

#include "ui/Backend.h"

namespace ui {

std::unique_ptr<Backend> CreateBackendFromEnvironment(int& argc, char** argv);

// Whether this build has the Qt backend.
bool HaveQtBackend();

}  // namespace ui

// The window backend on Windows: plain Win32 windows drawn with GDI.
#pragma once

#include <memory>

#include "ui/Backend.h"

namespace ui {

std::unique_ptr<Backend> CreateWin32Backend();

}  // namespace ui

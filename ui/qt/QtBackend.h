// The Qt 6 Widgets backend: the model shown as real windows. This header is free
// of Qt so that program entries and tests can create the backend without Qt's
// headers. One per process (it owns the QApplication).
//
// - Every control becomes a widget at its exact pixel position and size; labels
//   draw their text straight over what lies below (the background picture).
// - Fonts: the face asked for when installed, else a close sans-serif (Tahoma ->
//   DejaVu Sans), at the exact pixel height.
// - Paint boxes paint through QPainter (Repaint() paints at once).
// - Posted window messages wake Qt's loop (platform::SetPostWakeHook) and are
//   handled there in posting order; timers and posted messages keep running in
//   the nested loop of modal dialogs.
// - SaveScreenshot renders a form offscreen (QT_QPA_PLATFORM=offscreen works)
//   and writes a PNG.
#pragma once

#include <memory>

#include "ui/Backend.h"

namespace ui {

std::unique_ptr<Backend> CreateQtBackend(int& argc, char** argv);

}  // namespace ui

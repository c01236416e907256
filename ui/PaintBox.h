// PaintBox: a rectangle whose content the program draws in OnPaint through
// Canvas(). OnPaint runs when the backend paints the box: when the system asks
// for it (Qt), after Invalidate(), or at once through Repaint(). The headless
// backend paints only on Repaint() or when the test asks (it records the drawing).
#pragma once

#include "ui/Canvas.h"
#include "ui/Control.h"

namespace ui {

class PaintBox : public Control {
 public:
  PaintBox() { SetBounds(0, 0, 105, 105); }
  const char* KindName() const override { return "PaintBox"; }

  Handler OnPaint;

  // Paints now: OnPaint has run to its end when Repaint returns (nothing happens
  // when the box is not on a form of a running application).
  void Repaint();

  // The canvas of the paint in progress; only valid inside OnPaint.
  ui::Canvas& Canvas();

  // Backends only: runs OnPaint (guarded) drawing on `device`.
  void PaintOn(CanvasDevice& device);

 private:
  ui::Canvas* canvas_ = nullptr;
};

}  // namespace ui

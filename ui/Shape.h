// Shape: a rectangle outline (and optional fill). The pen is drawn inside the
// bounds: a pen of width w covers the outer w pixels of the rectangle.
#pragma once

#include "ui/Control.h"

namespace ui {

class Shape : public Control {
 public:
  Shape() { SetBounds(0, 0, 65, 65); }
  const char* KindName() const override { return "Shape"; }

  TColor PenColor() const { return penColor_; }
  void SetPenColor(TColor color);
  int PenWidth() const { return penWidth_; }
  void SetPenWidth(int width);
  // Filled false: the inside is not painted (what lies below shows through).
  bool Filled() const { return filled_; }
  void SetFilled(bool filled);
  TColor BrushColor() const { return brushColor_; }
  void SetBrushColor(TColor color);

 private:
  TColor penColor_ = clBlack;
  int penWidth_ = 1;
  bool filled_ = true;
  TColor brushColor_ = clWhite;
};

}  // namespace ui

// Canvas: what a paint handler draws with. It holds the brush colour, the pen
// colour and width and the pen position, and hands each primitive to the
// backend's CanvasDevice:
// - FillRect(left, top, right, bottom) fills with the brush colour; the right
//   column and the bottom row are excluded (a 0,0,10,5 fill covers 10 x 5 pixels);
// - MoveTo/LineTo draw with the pen from the pen position up to, but not
//   including, the end point, which becomes the new pen position;
// - Rectangle draws a pen outline filled with the brush, right/bottom excluded.
// Coordinates are relative to the paint box. A canvas exists only while a paint
// handler runs.
#pragma once

#include <string>

#include "ui/Color.h"
#include "ui/Control.h"

namespace ui {

struct Point {
  int X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The backend side of a canvas.
class CanvasDevice {
 public:
  virtual ~CanvasDevice() = default;
  virtual void FillRect(const Rect& r, TColor color) = 0;
  // From `from` up to `to`, the end point excluded.
  virtual void Line(Point from, Point to, TColor color, int width) = 0;
};

class Canvas {
 public:
  struct BrushState {
    TColor Color = clWhite;
  };
  struct PenState {
    TColor Color = clBlack;
    int Width = 1;
  };

  explicit Canvas(CanvasDevice& device) : device_(device) {}

  BrushState Brush;
  PenState Pen;

  void FillRect(const Rect& r) { device_.FillRect(r, Brush.Color); }
  void FillRect(int left, int top, int right, int bottom) { FillRect(Rect{left, top, right, bottom}); }
  void MoveTo(int x, int y) { penPos_ = {x, y}; }
  void LineTo(int x, int y);
  void Rectangle(int left, int top, int right, int bottom);
  Point PenPos() const { return penPos_; }

 private:
  CanvasDevice& device_;
  Point penPos_;
};

}  // namespace ui

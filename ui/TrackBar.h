// TrackBar (a horizontal slider): range Min..Max, Position, the arrow-key step
// LineSize, the page step PageSize, a tick mark every Frequency positions and the
// thumb's length in pixels. Position is kept within Min..Max. A position change,
// by code or by the user, runs OnChange.
#pragma once

#include "ui/Control.h"

namespace ui {

class TrackBar : public Control {
 public:
  TrackBar() { SetBounds(0, 0, 150, 45); }
  const char* KindName() const override { return "TrackBar"; }

  int Min() const { return min_; }
  int Max() const { return max_; }
  void SetRange(int min, int max);
  void SetMin(int min) { SetRange(min, max_); }
  void SetMax(int max) { SetRange(min_, max); }
  int Position() const { return position_; }
  void SetPosition(int position);
  int LineSize() const { return lineSize_; }
  void SetLineSize(int step);
  int PageSize() const { return pageSize_; }
  void SetPageSize(int step);
  int Frequency() const { return frequency_; }
  void SetFrequency(int every);
  int ThumbLength() const { return thumbLength_; }
  void SetThumbLength(int pixels);

  Handler OnChange;

 private:
  int min_ = 0, max_ = 10, position_ = 0;
  int lineSize_ = 1, pageSize_ = 2, frequency_ = 1, thumbLength_ = 20;
};

using Slider = TrackBar;

}  // namespace ui

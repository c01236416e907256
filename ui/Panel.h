// Panel: a container with a background colour, an optional raised bevel and a
// centred caption. Children are added with Add<T>() and lie relative to the
// panel. A hidden panel hides its children; a panel brought to front lies above
// its siblings.
#pragma once

#include <string>

#include "ui/Control.h"

namespace ui {

class Panel : public Control {
 public:
  Panel() { SetBounds(0, 0, 185, 41); }
  const char* KindName() const override { return "Panel"; }

  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string caption);
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  bool Bevel() const { return bevel_; }
  void SetBevel(bool raised);

 private:
  std::string caption_;
  TColor color_ = clBtnFace;
  bool bevel_ = true;
};

}  // namespace ui

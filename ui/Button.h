// Button: a push button with a caption. A click (user or Click()) runs OnClick
// with the button as sender. The font's face, height, bold and underline apply;
// like a themed system button, the button draws its text in the system's button
// text colour whatever the font colour says. Default marks the button that Enter
// presses.
#pragma once

#include <string>

#include "ui/Control.h"

namespace ui {

class Button : public Control {
 public:
  Button() { SetBounds(0, 0, 75, 25); }  // the framework's default button size
  const char* KindName() const override { return "Button"; }

  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string caption);
  bool Default() const { return default_; }
  void SetDefault(bool on);

 private:
  std::string caption_;
  bool default_ = false;
};

}  // namespace ui

// CheckBox: a box with a caption. A user click toggles Checked, then runs
// OnClick. SetChecked by code tells the backend but runs no handler.
#pragma once

#include <string>

#include "ui/Control.h"

namespace ui {

class CheckBox : public Control {
 public:
  CheckBox() { SetBounds(0, 0, 97, 17); }
  const char* KindName() const override { return "CheckBox"; }

  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string caption);
  bool Checked() const { return checked_; }
  void SetChecked(bool checked);

  // Backends only: the user toggled the box; sets Checked and runs OnClick.
  void UserToggled(bool checked);

 private:
  std::string caption_;
  bool checked_ = false;
};

}  // namespace ui

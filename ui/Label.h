// Label: a caption drawn with the control's font, transparent by default (text is
// drawn straight over whatever lies below, such as the background picture).
// A CR ("\r"), LF or CR LF in the caption breaks the line.
// AutoSize (on by default, as in the window descriptions where a label has no
// size) makes the backend draw the label at the size of its text from its
// Left/Top; Width/Height keep the values given (so that finding controls by
// geometry never depends on a font). With Layout Bottom, a text taller than
// Height grows upward instead: its last line stays where the label ends, so a
// second line of a status text never runs into what lies below the label.
#pragma once

#include <string>

#include "ui/Control.h"

namespace ui {

class Label : public Control {
 public:
  Label() = default;
  const char* KindName() const override { return "Label"; }

  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string caption);

  ui::Alignment GetAlignment() const { return alignment_; }
  void SetAlignment(ui::Alignment a);
  ui::TextLayout Layout() const { return layout_; }
  void SetLayout(ui::TextLayout layout);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool on);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool on);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool on);
  // Background colour, drawn only when not transparent.
  TColor Color() const { return color_; }
  void SetColor(TColor color);

 private:
  std::string caption_;
  ui::Alignment alignment_ = ui::Alignment::Left;
  ui::TextLayout layout_ = ui::TextLayout::Top;
  bool autoSize_ = true;
  bool wordWrap_ = false;
  bool transparent_ = true;
  TColor color_ = clBtnFace;
};

}  // namespace ui

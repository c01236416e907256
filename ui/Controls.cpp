// The simple components: label, button, image, panel, shape, check box, track
// bar, paint box and its canvas.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "ui/Application.h"
#include "ui/Backend.h"
#include "ui/Button.h"
#include "ui/Canvas.h"
#include "ui/CheckBox.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/PaintBox.h"
#include "ui/Panel.h"
#include "ui/Shape.h"
#include "ui/TrackBar.h"

namespace ui {

namespace {

// Stores the value and returns true only when it differs, so a setter written as `if (Assign(...))
// Changed(...)` stays silent on an equal value. Taking `value` by copy lets captions be moved in.
template <class T>
bool Assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

// --- Label

void Label::SetCaption(std::string caption) {
  if (Assign(caption_, std::move(caption))) Changed(Property::Caption);
}
void Label::SetAlignment(ui::Alignment a) {
  if (Assign(alignment_, a)) Changed(Property::TextLayout);
}
void Label::SetLayout(ui::TextLayout layout) {
  if (Assign(layout_, layout)) Changed(Property::TextLayout);
}
void Label::SetAutoSize(bool on) {
  if (Assign(autoSize_, on)) Changed(Property::TextLayout);
}
void Label::SetWordWrap(bool on) {
  if (Assign(wordWrap_, on)) Changed(Property::TextLayout);
}
void Label::SetTransparent(bool on) {
  if (Assign(transparent_, on)) Changed(Property::TextLayout);
}
void Label::SetColor(TColor color) {
  if (Assign(color_, color)) Changed(Property::Color);
}

// --- Button

void Button::SetCaption(std::string caption) {
  if (Assign(caption_, std::move(caption))) Changed(Property::Caption);
}
void Button::SetDefault(bool on) {
  if (Assign(default_, on)) Changed(Property::Default);
}

// --- Image

bool Image::LoadFromFile(const std::string& path) {
  // The path is kept even when loading fails. Dropping the old picture flag first means every
  // failing branch below leaves the image empty.
  fileName_ = path;
  hasPicture_ = false;
  Application* app = App();
  std::error_code ec;
  // The error_code overload reports a failed file check as false instead of throwing. A directory
  // is refused too, since only regular files pass.
  if (!std::filesystem::is_regular_file(std::filesystem::u8path(path), ec)) {
    if (app) app->Log("Picture file not found: " + path);
  } else if (!app) {
    // Without an application there is no backend to decode the file, so its existence alone counts
    // as success.
    hasPicture_ = true;
  } else if (app->GetBackend().LoadPicture(*this, path)) {
    hasPicture_ = true;
  } else {
    app->Log("Picture file could not be read: " + path);
  }
  // Sent on every call, unlike in the other setters: the same path may now hold other content, and
  // a failed load must also be redrawn.
  Changed(Property::Picture);
  return hasPicture_;
}

void Image::Clear() {
  fileName_.clear();
  hasPicture_ = false;
  Changed(Property::Picture);
}

void Image::SetCenter(bool on) {
  if (Assign(center_, on)) Changed(Property::Picture);
}
void Image::SetStretch(bool on) {
  if (Assign(stretch_, on)) Changed(Property::Picture);
}
void Image::SetProportional(bool on) {
  if (Assign(proportional_, on)) Changed(Property::Picture);
}

// --- Panel

void Panel::SetCaption(std::string caption) {
  if (Assign(caption_, std::move(caption))) Changed(Property::Caption);
}
void Panel::SetColor(TColor color) {
  if (Assign(color_, color)) Changed(Property::Color);
}
void Panel::SetBevel(bool raised) {
  if (Assign(bevel_, raised)) Changed(Property::Pen);
}

// --- Shape

void Shape::SetPenColor(TColor color) {
  if (Assign(penColor_, color)) Changed(Property::Pen);
}
void Shape::SetPenWidth(int width) {
  // A negative width is stored as 0, so SetPenWidth(-3) on a pen of width 0 changes and reports
  // nothing.
  if (Assign(penWidth_, std::max(0, width))) Changed(Property::Pen);
}
void Shape::SetFilled(bool filled) {
  if (Assign(filled_, filled)) Changed(Property::Pen);
}
void Shape::SetBrushColor(TColor color) {
  if (Assign(brushColor_, color)) Changed(Property::Pen);
}

// --- CheckBox

void CheckBox::SetCaption(std::string caption) {
  if (Assign(caption_, std::move(caption))) Changed(Property::Caption);
}
void CheckBox::SetChecked(bool checked) {
  if (Assign(checked_, checked)) Changed(Property::Checked);
}
// The new state is stored before Click, so OnClick already reads it. SetChecked alone runs no
// OnClick.
void CheckBox::UserToggled(bool checked) {
  SetChecked(checked);
  Click();
}

// --- TrackBar

void TrackBar::SetRange(int min, int max) {
  // A reversed range collapses onto its minimum: SetRange(10, 5) gives 10..10. This also keeps
  // min_ <= max_, which std::clamp in SetPosition requires.
  if (max < min) max = min;
  // A plain | evaluates both sides; with || a changed minimum would skip storing the maximum.
  bool changed = Assign(min_, min) | Assign(max_, max);
  if (changed) Changed(Property::Range);
  // Pulls the position into the new range. With position 80, SetRange(0, 50) moves it to 50,
  // reports Position after Range and runs OnChange; a position still inside stays silent.
  SetPosition(position_);
}

void TrackBar::SetPosition(int position) {
  position = std::clamp(position, min_, max_);
  // Compared after clamping: at the maximum, asking for more runs no OnChange. It also ends the
  // recursion when a handler sets the same position again.
  if (!Assign(position_, position)) return;
  Changed(Property::Position);
  if (OnChange) {
    if (Application* app = App())
      app->Guard([&] { OnChange(*this); });
    else
      OnChange(*this);
  }
}

void TrackBar::SetLineSize(int step) {
  if (Assign(lineSize_, step)) Changed(Property::Range);
}
void TrackBar::SetPageSize(int step) {
  if (Assign(pageSize_, step)) Changed(Property::Range);
}
void TrackBar::SetFrequency(int every) {
  if (Assign(frequency_, every)) Changed(Property::Range);
}
void TrackBar::SetThumbLength(int pixels) {
  if (Assign(thumbLength_, pixels)) Changed(Property::Range);
}

// --- Canvas

void Canvas::LineTo(int x, int y) {
  Point to{x, y};
  device_.Line(penPos_, to, Pen.Color, Pen.Width);
  penPos_ = to;
}

// Right and bottom are excluded: Rectangle(0, 0, 10, 5) draws its outline through (9, 4). The fill
// comes first so that the outline lies over it, and the pen position ends at the top left corner.
void Canvas::Rectangle(int left, int top, int right, int bottom) {
  FillRect(left, top, right, bottom);
  MoveTo(left, top);
  LineTo(right - 1, top);
  LineTo(right - 1, bottom - 1);
  LineTo(left, bottom - 1);
  LineTo(left, top);
}

// --- PaintBox

void PaintBox::Repaint() {
  Application* app = App();
  if (!app || !Showing()) return;
  app->GetBackend().RepaintNow(*this);
}

// canvas_ is set only by PaintOn, so a call outside a paint throws instead of returning a dangling
// reference.
ui::Canvas& PaintBox::Canvas() {
  if (!canvas_) throw std::logic_error("PaintBox canvas used outside its paint handler");
  return *canvas_;
}

void PaintBox::PaintOn(CanvasDevice& device) {
  ui::Canvas canvas(device);
  // Remembers the canvas of an enclosing paint: when OnPaint leads to another paint of this box,
  // the outer handler gets its own canvas back afterwards. The local canvas dies with this call.
  ui::Canvas* outer = canvas_;
  canvas_ = &canvas;
  if (OnPaint) {
    if (Application* app = App())
      app->Guard([&] { OnPaint(*this); });
    else
      OnPaint(*this);
  }
  canvas_ = outer;
}

}  // namespace ui

// Control: the base of every visible component of a form (label, button, image,
// panel, shape, check box, track bar, paint box) and of the form itself.
//
// Contract:
// - Positions are pixels at 96 dots per inch, relative to the parent's client
//   area (a form's Left/Top are its place on the screen).
// - A control is owned by its parent: create it with parent.Add<T>("Name"), which
//   returns a reference that stays valid for the parent's lifetime. Controls are
//   never copied or moved. Children are kept in z-order: the first child is at
//   the bottom, the last one on top; BringToFront/SendToBack reorder them.
// - Every setter tells the backend what changed (Property) so that it can redraw;
//   setting a value equal to the current one tells nothing.
// - Fonts follow the parent (the form's font) until the control gets a font of its
//   own through SetFont, SetFontColor, SetFontHeight...
// - Event handlers (OnClick...) are plain std::function fields taking the sender.
//   The model runs them through Application::Guard: an exception escaping a handler
//   is shown in the standard error box and ends only that handler.
// - Everything here runs on the GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ui/Color.h"
#include "ui/Font.h"

namespace ui {

class Application;
class Backend;
class Form;

enum class Cursor { Default, HandPoint };
enum class Alignment { Left, Center, Right };   // horizontal text placement
enum class TextLayout { Top, Center, Bottom };  // vertical text placement
enum class Align { None, Client };              // Client: fills the parent's client area

// What a setter changed; a backend redraws accordingly.
enum class Property {
  Geometry,
  Visible,
  Enabled,
  Caption,
  Font,
  Color,
  TextLayout,  // alignment, vertical layout, word wrap, auto-size, transparency
  Picture,
  Checked,
  Range,  // track bar min/max/steps/ticks/thumb length
  Position,
  Pen,     // shape pen and brush
  ZOrder,  // the order of the parent's children changed
  Cursor,
  Hint,
  Default,  // button default flag, tab order, active control
};

struct Rect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;  // right and bottom excluded
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Per-control data of a backend (its widget, for instance). Destroyed with the
// control, after the control's children.
class ControlPeer {
 public:
  virtual ~ControlPeer() = default;
};

class Control {
 public:
  using Handler = std::function<void(Control& sender)>;

  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The kind's name ("Label", "Button"...), for diagnostics and backends.
  virtual const char* KindName() const = 0;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // --- geometry
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  virtual void SetBounds(int left, int top, int width, int height);
  Rect BoundsRect() const { return {left_, top_, left_ + width_, top_ + height_}; }
  // The client area's size: the whole control except for a form (see Form).
  virtual int ClientWidth() const { return width_; }
  virtual int ClientHeight() const { return height_; }
  Align GetAlign() const { return align_; }
  // Client: the control takes the parent's client size now and whenever it changes.
  void SetAlign(Align align);

  // --- state
  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // Visible, and every parent up to the form visible too.
  bool Showing() const;
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  std::int64_t Tag() const { return tag_; }
  void SetTag(std::int64_t tag) { tag_ = tag; }
  const std::string& Hint() const { return hint_; }
  void SetHint(std::string hint);
  ui::Cursor GetCursor() const { return cursor_; }
  void SetCursor(ui::Cursor cursor);
  int TabOrder() const { return tabOrder_; }
  void SetTabOrder(int order);

  // --- font: the control's own font, or the parent's while it has none
  ui::Font GetFont() const;
  bool HasOwnFont() const { return font_.has_value(); }
  void SetFont(const ui::Font& font);
  void SetFontColor(TColor color);
  void SetFontHeight(int height);
  void SetFontSize(int points);
  void SetFontName(const std::string& name);
  void SetFontBold(bool bold);
  void SetFontUnderline(bool underline);
  TColor FontColor() const { return GetFont().Color; }

  // --- events
  Handler OnClick;
  // Runs OnClick (guarded), as a click of the user does.
  void Click();

  // --- parent, children and z-order
  Control* Parent() const { return parent_; }
  // The form this control lies on (itself for a form); never null once added.
  Form* OwnerForm();
  const Form* OwnerForm() const;
  // The children in z-order (bottom first). The pointers stay valid while the
  // parent lives.
  std::vector<Control*> Controls() const;
  std::size_t ControlCount() const { return children_.size(); }
  // The direct child with that name, or null.
  Control* FindChild(const std::string& name) const;

  // Creates a child owned by this control, on top of the existing ones.
  template <class T, class... Args>
  T& Add(std::string name = {}, Args&&... args) {
    static_assert(std::is_base_of_v<Control, T>);
    auto child = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *child;
    ref.SetName(std::move(name));
    Adopt(std::move(child));
    return ref;
  }

  virtual void BringToFront();
  void SendToBack();

  // Asks for the control to be drawn again when the backend next paints.
  void Invalidate();

  // Backend data attached to this control.
  ControlPeer* Peer() const { return peer_.get(); }
  void SetPeer(std::unique_ptr<ControlPeer> peer) { peer_ = std::move(peer); }

  // The application of the form (null before the control is on a form).
  Application* App() const;

 protected:
  Control() = default;

  // Tells the backend (when there is one) that a property changed.
  void Changed(Property what);
  // Called after SetBounds changed the size; keeps client-aligned children in place.
  virtual void Resized();
  virtual void FontChanged();

 private:
  friend class Form;
  void Adopt(std::unique_ptr<Control> child);
  std::vector<std::unique_ptr<Control>>::iterator FindOwned(const Control* child);

  std::string name_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  Align align_ = Align::None;
  bool visible_ = true;
  bool enabled_ = true;
  std::int64_t tag_ = 0;
  std::string hint_;
  ui::Cursor cursor_ = ui::Cursor::Default;
  int tabOrder_ = -1;
  std::optional<ui::Font> font_;
  Control* parent_ = nullptr;
  // Declared before children_ so that children (and their peers) go first.
  std::unique_ptr<ControlPeer> peer_;
  std::vector<std::unique_ptr<Control>> children_;
};

// "Is Sender a label?": the control as T, or null.
template <class T>
T* As(Control& c) {
  return dynamic_cast<T*>(&c);
}
template <class T>
T* As(Control* c) {
  return dynamic_cast<T*>(c);
}

}  // namespace ui

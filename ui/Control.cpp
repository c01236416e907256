/*
 * Holds the state shared by all controls and the tree they form, each parent owning its children.
 * Setters store the new value first and then call Changed, which finds the application by walking
 * up to the owning form and notifies its backend. Most return early when nothing differs, which
 * avoids needless notifications. Size and font changes also travel down the tree, to
 * client-aligned children and to children without a font of their own.
 */
#include "ui/Control.h"

#include <algorithm>

#include "ui/Application.h"
#include "ui/Backend.h"
#include "ui/Form.h"
#include "ui/Label.h"

namespace ui {

Control::~Control() = default;

void Control::SetBounds(int left, int top, int width, int height) {
  // Clamped before the comparison, so asking for width -5 on a control already 0 wide counts as no
  // change.
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  bool resized = width != width_ || height != height_;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  Changed(Property::Geometry);
  // Children are laid out after this control has reported its own geometry; a pure move leaves
  // them alone, as their positions do not depend on it.
  if (resized) Resized();
}

// Each SetBounds here can resize the child and so recurse into its own client-aligned children;
// the early return for equal bounds ends the descent.
void Control::Resized() {
  for (auto& child : children_)
    if (child->align_ == Align::Client) child->SetBounds(0, 0, ClientWidth(), ClientHeight());
}

void Control::SetAlign(Align align) {
  align_ = align;
  // Without a parent only the alignment is stored, and the bounds follow when a later parent is
  // resized.
  if (align_ == Align::Client && parent_) SetBounds(0, 0, parent_->ClientWidth(), parent_->ClientHeight());
}

void Control::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  Changed(Property::Visible);
}

// A control whose own flag is set still counts as not showing when any ancestor is hidden.
bool Control::Showing() const {
  for (const Control* c = this; c; c = c->parent_)
    if (!c->visible_) return false;
  return true;
}

void Control::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Changed(Property::Enabled);
}

void Control::SetHint(std::string hint) {
  if (hint == hint_) return;
  hint_ = std::move(hint);
  Changed(Property::Hint);
}

void Control::SetCursor(ui::Cursor cursor) {
  if (cursor == cursor_) return;
  cursor_ = cursor;
  Changed(Property::Cursor);
}

void Control::SetTabOrder(int order) {
  if (order == tabOrder_) return;
  tabOrder_ = order;
  Changed(Property::Default);
}

// The nearest font up the parent chain applies, the control's own first, and a default font when
// none is set.
ui::Font Control::GetFont() const {
  if (font_) return *font_;
  if (parent_) return parent_->GetFont();
  return ui::Font{};
}

void Control::SetFont(const ui::Font& font) {
  // Compared with the control's own font only: setting a font equal to the inherited one still
  // stores it, and the control stops following its parent.
  if (font_ && *font_ == font) return;
  font_ = font;
  FontChanged();
}

void Control::FontChanged() {
  Changed(Property::Font);
  // A child with its own font shields its whole branch, since everything below it inherits from
  // there or from nearer.
  for (auto& child : children_)
    if (!child->font_) child->FontChanged();
}

namespace {

// One property of the control's own font changed, the rest kept.
template <class Change>
void ChangeFont(Control& control, Change change) {
  // Starts from the effective font, so changing one property fixes the others too. If the parent's
  // height is 20 and the child is made bold, the child keeps 20 even when the parent later goes to
  // 24.
  ui::Font font = control.GetFont();
  change(font);
  control.SetFont(font);
}

}  // namespace

void Control::SetFontColor(TColor color) {
  ChangeFont(*this, [&](ui::Font& f) { f.Color = color; });
}

void Control::SetFontHeight(int height) {
  ChangeFont(*this, [&](ui::Font& f) { f.Height = height; });
}

void Control::SetFontSize(int points) {
  ChangeFont(*this, [&](ui::Font& f) { f.SetSize(points); });
}

void Control::SetFontName(const std::string& name) {
  ChangeFont(*this, [&](ui::Font& f) { f.Name = name; });
}

void Control::SetFontBold(bool bold) {
  ChangeFont(*this, [&](ui::Font& f) { f.Bold = bold; });
}

void Control::SetFontUnderline(bool underline) {
  ChangeFont(*this, [&](ui::Font& f) { f.Underline = underline; });
}

void Control::Click() {
  if (!OnClick) return;
  // Outside a form there is no application to guard the handler, so its exception reaches the
  // caller.
  if (Application* app = App())
    app->Guard([&] { OnClick(*this); });
  else
    OnClick(*this);
}

Form* Control::OwnerForm() {
  Control* c = this;
  while (c->parent_) c = c->parent_;
  // Null when the topmost control is not a form, as in a branch not yet attached to one.
  return dynamic_cast<Form*>(c);
}

const Form* Control::OwnerForm() const {
  const Control* c = this;
  while (c->parent_) c = c->parent_;
  return dynamic_cast<const Form*>(c);
}

Application* Control::App() const {
  const Form* form = OwnerForm();
  return form ? &form->GetApplication() : nullptr;
}

std::vector<Control*> Control::Controls() const {
  std::vector<Control*> out;
  out.reserve(children_.size());
  for (auto& child : children_) out.push_back(child.get());
  return out;
}

// Searches direct children only. With duplicate names the one furthest back is returned, and that
// can change with the z-order.
Control* Control::FindChild(const std::string& name) const {
  for (auto& child : children_)
    if (child->name_ == name) return child.get();
  return nullptr;
}

void Control::Adopt(std::unique_ptr<Control> child) {
  Control& ref = *child;
  // Parent and list are set before the backend hears of the child, because App() and the backend
  // find the form through them.
  ref.parent_ = this;
  children_.push_back(std::move(child));
  if (Application* app = App()) app->GetBackend().ControlAdded(ref);
}

std::vector<std::unique_ptr<Control>>::iterator Control::FindOwned(const Control* child) {
  return std::find_if(children_.begin(), children_.end(), [&](auto& c) { return c.get() == child; });
}

void Control::BringToFront() {
  if (!parent_) return;
  auto& siblings = parent_->children_;
  auto it = parent_->FindOwned(this);
  if (it == siblings.end() || it + 1 == siblings.end()) return;
  // The last child is the frontmost. Rotating keeps the others in order: B in A, B, C, D gives A,
  // C, D, B.
  std::rotate(it, it + 1, siblings.end());
  Changed(Property::ZOrder);
}

void Control::SendToBack() {
  if (!parent_) return;
  auto& siblings = parent_->children_;
  auto it = parent_->FindOwned(this);
  if (it == siblings.end() || it == siblings.begin()) return;
  // The mirror case: C in A, B, C, D moves to the start and gives C, A, B, D.
  std::rotate(siblings.begin(), it, it + 1);
  Changed(Property::ZOrder);
}

void Control::Invalidate() {
  if (Application* app = App()) app->GetBackend().Invalidate(*this);
}

void Control::Changed(Property what) {
  Application* app = App();
  // Changes made before the control belongs to a form, such as default bounds set in a
  // constructor, are stored silently.
  if (!app) return;
  Backend& backend = app->GetBackend();
  backend.ControlChanged(*this, what);
  // These are the properties that alter what a status label tells the user, so its form's backend
  // gets a second, more specific call after the general one.
  if (what == Property::Caption || what == Property::Font || what == Property::Visible) {
    Form* form = OwnerForm();
    if (form && form->StatusLabel() && static_cast<Control*>(form->StatusLabel()) == this)
      backend.StatusChanged(*form, *form->StatusLabel());
  }
}

}  // namespace ui

/*
 * Draws the model's controls with Qt and translates model values such as colors, line breaks and
 * fonts into Qt's. Sync pushes a control's state into its widget and schedules a repaint; the
 * custom widgets then read the model again in paintEvent, so they keep no copy of it except the
 * loaded picture of an image. Input goes the other way, as Click() or Close() on the model. Text
 * is measured and drawn with the same ToQFont, which keeps automatic label sizes in step with what
 * is painted. Font lookups are cached on first use and need the QApplication to exist by then.
 */
#include "ui/qt/QtWidgets.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QStringList>
#include <cstdlib>

#include "ui/Button.h"
#include "ui/CheckBox.h"
#include "ui/Form.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/PaintBox.h"
#include "ui/Panel.h"
#include "ui/Shape.h"
#include "ui/TrackBar.h"

namespace ui::qt {

QColor ToQColor(TColor c) { return QColor(RedOf(c), GreenOf(c), BlueOf(c)); }

QString ToQString(const std::string& s) { return QString::fromStdString(s); }

QString ToQText(const std::string& s) {
  QString t = ToQString(s);
  // Pairs go first: replacing lone CRs first would turn one CR LF into two line breaks.
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return t;
}

namespace {

struct Face {
  QString family;
  // Otherwise a width in percent for QFont::setStretch, where 100 is normal and less is narrower.
  int stretch = 0;  // 0: the face as it is
};

// Tahoma's width at 8 points: this line is 459 pixels wide in it.
constexpr const char* kReferenceLine =
    "This is Alpha version of the game. If you will have problem to start game download new installer";
constexpr int kReferenceWidth = 459;

// The closest sans-serif we know to be around, narrowed so that its text runs
// about as wide as Tahoma's (the windows place texts side by side at fixed
// places): the widest stretch at which the reference line stays a blank short of
// Tahoma's width, so a label placed right after it (the "here" link after
// "installer") keeps the blank between the two words.
constexpr int kBlank = 5;
Face Fallback() {
  // Computed once, on the first call, since it measures up to 31 stretches; fonts installed later
  // are not noticed.
  static const Face face = [] {
    const QStringList installed = QFontDatabase::families();
    Face f{QStringLiteral("sans-serif"), 0};
    for (const char* candidate : {"DejaVu Sans", "Liberation Sans", "Arial"})
      if (installed.contains(QLatin1String(candidate), Qt::CaseInsensitive)) {
        f.family = QLatin1String(candidate);
        break;
      }
    // The floor, kept when even 70 percent is too wide.
    f.stretch = 70;
    // Goes from wide to narrow and takes the first fit, with 459 - 5 = 454 pixels as the limit. If
    // the line measured 456 at 90 percent and 451 at 89, the result would be 89. It is measured at
    // 11 pixels, and the result serves all sizes.
    for (int stretch = 100; stretch >= 70; --stretch) {
      QFont q(f.family);
      q.setPixelSize(11);
      q.setStretch(stretch);
      if (QFontMetrics(q).horizontalAdvance(QLatin1String(kReferenceLine)) <= kReferenceWidth - kBlank) {
        f.stretch = stretch;
        break;
      }
    }
    return f;
  }();
  return face;
}

// The face asked for when installed, else the fallback.
Face FaceFor(const std::string& requested) {
  // Read once, because ToQFont runs on each paint and listing the families each time would be
  // slow.
  static const QStringList installed = QFontDatabase::families();
  QString want = ToQString(requested);
  if (installed.contains(want, Qt::CaseInsensitive)) return Face{want, 0};
  return Fallback();
}

}  // namespace

// Sizes are set in pixels, not points, so text keeps its size whatever the screen's resolution. An
// installed face keeps its own width; a stretch is set just for the fallback.
QFont ToQFont(const Font& f) {
  Face face = FaceFor(f.Name);
  QFont q(face.family);
  if (face.stretch) q.setStretch(face.stretch);
  // Qt accepts only pixel sizes above zero, so a height of zero or less becomes 11.
  q.setPixelSize(f.PixelHeight() > 0 ? f.PixelHeight() : 11);
  q.setBold(f.Bold);
  q.setUnderline(f.Underline);
  q.setStyleHint(QFont::SansSerif);
  return q;
}

// A child widget may already have been deleted along with its parent's widget. The QPointer is
// null in that case and the delete does nothing, so no widget is deleted twice.
WidgetPeer::~WidgetPeer() { delete widget.data(); }

// Null when the control has no peer, the peer is of another kind, or Qt has already deleted the
// widget; callers must check.
QWidget* WidgetOf(const Control& c) {
  auto* peer = dynamic_cast<WidgetPeer*>(c.Peer());
  return peer ? peer->widget.data() : nullptr;
}

namespace {

void SyncLabel(Label& l, LabelWidget& w) {
  // Replaces the geometry Sync has just set with the size of the text. The model's own size stays
  // as it was.
  if (l.AutoSize()) {
    QSize s = w.TextSize();
    int top = l.Top();
    // Keeps the bottom edge in place when the text is taller than the label: top 100, height 13
    // and text height 26 give top 87, and the bottom stays at 113. Shorter text keeps the top.
    if (l.Layout() == TextLayout::Bottom && s.height() > l.Height()) top = l.Top() + l.Height() - s.height();
    w.setGeometry(l.Left(), top, s.width(), s.height());
  }
}

}  // namespace

// Can be called repeatedly, and does nothing for a control without a widget. It runs on each
// change except z-order, whatever the property, so it must not send signals back into the model.
void Sync(Control& c) {
  QWidget* w = WidgetOf(c);
  if (!w) return;
  if (auto* form = dynamic_cast<Form*>(&c)) {
    w->setWindowTitle(ToQString(form->Caption()));
    if (form->GetBorderStyle() == BorderStyle::Single)
      w->setFixedSize(form->ClientWidth(), form->ClientHeight());
    else
      w->resize(form->ClientWidth(), form->ClientHeight());
    // Other positions are left alone here, otherwise a later caption change would move a centered
    // or dragged window back.
    if (form->Position() == FormPosition::Designed) w->move(form->Left(), form->Top());
    w->setFont(ToQFont(form->GetFont()));
    w->update();
    return;  // a form's visibility follows ShowForm/Close
  }
  w->setGeometry(c.Left(), c.Top(), c.Width(), c.Height());
  w->setVisible(c.Visible());
  w->setEnabled(c.Enabled());
  w->setCursor(c.GetCursor() == Cursor::HandPoint ? Qt::PointingHandCursor : Qt::ArrowCursor);
  QFont font = ToQFont(c.GetFont());
  w->setFont(font);
  if (auto* l = dynamic_cast<Label*>(&c)) {
    // The unchecked casts from here on rely on ControlAdded having created exactly this widget
    // type for the control type.
    SyncLabel(*l, static_cast<LabelWidget&>(*w));
  } else if (auto* b = dynamic_cast<Button*>(&c)) {
    auto* pb = static_cast<QPushButton*>(w);
    pb->setText(ToQString(b->Caption()));
    pb->setDefault(b->Default());
  } else if (auto* cb = dynamic_cast<CheckBox*>(&c)) {
    auto* q = static_cast<QCheckBox*>(w);
    QSignalBlocker block(q);
    q->setText(ToQString(cb->Caption()));
    q->setChecked(cb->Checked());
    QPalette p = q->palette();
    p.setColor(QPalette::WindowText, ToQColor(cb->FontColor()));
    q->setPalette(p);
  } else if (auto* tb = dynamic_cast<TrackBar*>(&c)) {
    auto* s = static_cast<QSlider*>(w);
    // Without the blocker, narrowing the range would overwrite the model: a slider at 80 given the
    // range 0 to 50 moves to 50 and would report that through valueChanged before the model's
    // position is applied.
    QSignalBlocker block(s);
    // The range must come before the value, which Qt clamps to the current range: going from 0-10
    // to 0-100 with position 50, the other order would leave the slider at 10.
    s->setRange(tb->Min(), tb->Max());
    s->setValue(tb->Position());
    s->setSingleStep(tb->LineSize());
    s->setPageStep(tb->PageSize());
    s->setTickInterval(tb->Frequency());
    s->setTickPosition(QSlider::TicksBelow);
  }
  w->update();
}

// --- FormWidget

FormWidget::FormWidget(Form& form) : form_(form) { setAttribute(Qt::WA_DeleteOnClose, false); }

void FormWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ToQColor(form_.Color()));
}

// Covers the user closing the window. Accepting lets Qt hide it, and Close() brings the model in
// line; the widget itself stays, as delete-on-close is off.
void FormWidget::closeEvent(QCloseEvent* e) {
  e->accept();
  form_.Close();
}

// --- LabelWidget

LabelWidget::LabelWidget(Label& label, QWidget* parent) : QWidget(parent), label_(label) {}

QSize LabelWidget::TextSize() const {
  QFontMetrics m(ToQFont(label_.GetFont()));
  QString text = ToQText(label_.Caption());
  // An empty caption still has the height of one line, so a label aligned to its bottom does not
  // shift when text arrives.
  if (text.isEmpty()) return QSize(0, m.height());
  // The huge rectangle sets no practical limit, so the width is that of the longest line and only
  // line breaks in the caption add height. Word wrap plays no part in this measurement.
  QRect r = m.boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft | Qt::AlignTop, text);
  return QSize(r.width(), r.height());
}

void LabelWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A transparent label fills nothing, so whatever lies below shows between the letters.
  if (!label_.Transparent()) p.fillRect(rect(), ToQColor(label_.Color()));
  Font f = label_.GetFont();
  p.setFont(ToQFont(f));
  p.setPen(ToQColor(f.Color));
  int flags = 0;
  switch (label_.GetAlignment()) {
    case Alignment::Left: flags |= Qt::AlignLeft; break;
    case Alignment::Center: flags |= Qt::AlignHCenter; break;
    case Alignment::Right: flags |= Qt::AlignRight; break;
  }
  switch (label_.Layout()) {
    case TextLayout::Top: flags |= Qt::AlignTop; break;
    case TextLayout::Center: flags |= Qt::AlignVCenter; break;
    case TextLayout::Bottom: flags |= Qt::AlignBottom; break;
  }
  if (label_.WordWrap()) flags |= Qt::TextWordWrap;
  p.drawText(rect(), flags, ToQText(label_.Caption()));
}

void LabelWidget::mouseReleaseEvent(QMouseEvent* e) {
  // A click counts on release, and only inside the widget. Qt sends the release to the widget that
  // was pressed even when the mouse has left it, so dragging away cancels the click.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) label_.Click();
}

// --- ImageWidget

ImageWidget::ImageWidget(Image& image, QWidget* parent) : QWidget(parent), image_(image) {}

void ImageWidget::paintEvent(QPaintEvent*) {
  // Needs both the loaded pixels and the model's consent: a picture cleared in the model
  // disappears even though its pixels are still held here.
  if (picture.isNull() || !image_.HasPicture()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (image_.Stretch()) {
    // With Proportional, a 100 x 50 picture in a 200 x 200 widget becomes 200 x 100, and Center
    // then places it at y = 50. Without Proportional it fills the widget and is distorted if the
    // ratios differ.
    QSize target = image_.Proportional() ? picture.size().scaled(size(), Qt::KeepAspectRatio) : size();
    QRect r(QPoint(0, 0), target);
    if (image_.Center()) r.moveCenter(rect().center());
    p.drawImage(r, picture);
  } else if (image_.Center()) {
    // A picture larger than the widget gets a negative offset and is cut equally on both sides:
    // 300 wide in 200 starts at x = -50.
    p.drawImage(QPoint((width() - picture.width()) / 2, (height() - picture.height()) / 2), picture);
  } else {
    p.drawImage(QPoint(0, 0), picture);
  }
}

void ImageWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) image_.Click();
}

// --- PanelWidget

PanelWidget::PanelWidget(Panel& panel, QWidget* parent) : QWidget(parent), panel_(panel) {}

void PanelWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ToQColor(panel_.Color()));
  // Light edges at the top and left and dark ones at the bottom and right make the panel look
  // raised. The dark lines come last and so own the corners they share with the light ones.
  if (panel_.Bevel()) {
    p.setPen(QColor(255, 255, 255));
    p.drawLine(0, 0, width() - 1, 0);
    p.drawLine(0, 0, 0, height() - 1);
    p.setPen(QColor(160, 160, 160));
    p.drawLine(0, height() - 1, width() - 1, height() - 1);
    p.drawLine(width() - 1, 0, width() - 1, height() - 1);
  }
  Font f = panel_.GetFont();
  p.setFont(ToQFont(f));
  p.setPen(ToQColor(f.Color));
  p.drawText(rect(), Qt::AlignCenter, ToQText(panel_.Caption()));
}

// --- ShapeWidget

ShapeWidget::ShapeWidget(Shape& shape, QWidget* parent) : QWidget(parent), shape_(shape) {
  // Clicks on the shape go to what lies beneath it, so a frame drawn around other controls does
  // not block them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ShapeWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  int w = width(), h = height(), pw = shape_.PenWidth();
  // The fill leaves room for the border: 40 x 20 with a pen of 2 fills 36 x 16 from (2, 2). With a
  // pen of 0 it covers the whole widget and no border follows.
  if (shape_.Filled()) p.fillRect(QRect(pw, pw, w - 2 * pw, h - 2 * pw), ToQColor(shape_.BrushColor()));
  if (pw <= 0) return;
  QColor pen = ToQColor(shape_.PenColor());
  // Filled strips instead of a drawn rectangle keep the border wholly inside the widget; a wide Qt
  // pen is centered on its path and would lose its outer half.
  p.fillRect(QRect(0, 0, w, pw), pen);
  p.fillRect(QRect(0, h - pw, w, pw), pen);
  p.fillRect(QRect(0, 0, pw, h), pen);
  p.fillRect(QRect(w - pw, 0, pw, h), pen);
}

// --- PaintBoxWidget

namespace {

// Carries the drawing calls of a paint box to a QPainter. It borrows the painter, so it must not
// be kept beyond the paintEvent that made it.
class PainterDevice : public CanvasDevice {
 public:
  explicit PainterDevice(QPainter& p) : p_(p) {}

  void FillRect(const Rect& r, TColor color) override {
    if (r.Width() <= 0 || r.Height() <= 0) return;
    p_.fillRect(QRect(r.Left, r.Top, r.Width(), r.Height()), ToQColor(color));
  }

  void Line(Point from, Point to, TColor color, int width) override {
    if (width > 1) {
      QPen pen(ToQColor(color));
      pen.setWidth(width);
      // A flat cap ends the line at its end points; Qt's default square cap would lengthen it by
      // half the pen width at each end.
      pen.setCapStyle(Qt::FlatCap);
      p_.setPen(pen);
      p_.drawLine(from.X, from.Y, to.X, to.Y);
      return;
    }
    // One pixel wide: every pixel from the start up to, not including, the end.
    QColor c = ToQColor(color);
    int x = from.X, y = from.Y;
    int dx = std::abs(to.X - x), dy = -std::abs(to.Y - y);
    int sx = x < to.X ? 1 : -1, sy = y < to.Y ? 1 : -1;
    // Bresenham's method in whole numbers, for all directions. From (0, 0) to (3, 1), err starts
    // at 3 - 1 = 2 and the pixels are (0, 0), (1, 0) and (2, 1). Equal end points draw nothing.
    int err = dx + dy;
    while (x != to.X || y != to.Y) {
      p_.fillRect(x, y, 1, 1, c);
      // Both tests must use the error from before either step, so that one pass can move
      // diagonally.
      int e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y += sy;
      }
    }
  }

 private:
  QPainter& p_;
};

}  // namespace

PaintBoxWidget::PaintBoxWidget(PaintBox& box, QWidget* parent) : QWidget(parent), box_(box) {}

void PaintBoxWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PainterDevice device(p);
  // The box draws through the device during this call; Qt permits a painter on a widget only
  // inside its paintEvent.
  box_.PaintOn(device);
}

void PaintBoxWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) box_.Click();
}

}  // namespace ui::qt

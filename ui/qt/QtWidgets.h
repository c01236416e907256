// The widgets that show the model's controls under Qt, and the helpers they
// share. Internal to the Qt backend.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QWidget>
#include <string>

#include "ui/Control.h"

namespace ui {

class Form;
class Label;
class Image;
class Panel;
class Shape;
class PaintBox;
class CheckBox;
class TrackBar;
class Button;

namespace qt {

QColor ToQColor(TColor c);
QString ToQString(const std::string& s);
// CR LF, CR and LF break lines.
QString ToQText(const std::string& s);
// The font at its exact pixel height; Tahoma falls back to a close sans-serif.
QFont ToQFont(const Font& f);

// Per-control data of the Qt backend: the control's widget (deleted with it).
struct WidgetPeer : ControlPeer {
  QPointer<QWidget> widget;
  ~WidgetPeer() override;
};

QWidget* WidgetOf(const Control& c);

// Brings the widget in line with the control's state (geometry, visibility,
// font, caption...), then schedules a repaint.
void Sync(Control& c);

class FormWidget : public QWidget {
 public:
  explicit FormWidget(Form& form);
  void paintEvent(QPaintEvent*) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  Form& form_;
};

class LabelWidget : public QWidget {
 public:
  LabelWidget(Label& label, QWidget* parent);
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  // The size of the caption in the label's font.
  QSize TextSize() const;

 private:
  Label& label_;
};

class ImageWidget : public QWidget {
 public:
  ImageWidget(Image& image, QWidget* parent);
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  QImage picture;

 private:
  Image& image_;
};

class PanelWidget : public QWidget {
 public:
  PanelWidget(Panel& panel, QWidget* parent);
  void paintEvent(QPaintEvent*) override;

 private:
  Panel& panel_;
};

class ShapeWidget : public QWidget {
 public:
  ShapeWidget(Shape& shape, QWidget* parent);
  void paintEvent(QPaintEvent*) override;

 private:
  Shape& shape_;
};

class PaintBoxWidget : public QWidget {
 public:
  PaintBoxWidget(PaintBox& box, QWidget* parent);
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  PaintBox& box_;
};

}  // namespace qt
}  // namespace ui

/*
 * Runs the UI model on Qt: it gives each form and added control a widget held by a peer, copies
 * model state into it through qt::Sync, and sends clicks and slider moves back to the model.
 * Posted messages and wake-ups reach the GUI thread as two private Qt event types, which
 * Dispatcher passes to OnPosted and CheckQuit. One single-shot timer serves the application's
 * timers and is set again whenever they change. Run drives the outer loop until Quitting holds,
 * while dialogs run a loop of their own inside it. A control gets a widget only if its parent has
 * one, so FormCreated must come before ControlAdded.
 */
#include "ui/qt/QtBackend.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/WindowMessages.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/CheckBox.h"
#include "ui/Form.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/PaintBox.h"
#include "ui/Panel.h"
#include "ui/Shape.h"
#include "ui/TrackBar.h"
#include "ui/qt/QtWidgets.h"

namespace ui {

namespace {

using qt::WidgetOf;

// Where posted-message wake-ups go. Shared with the wake hook, which may run on
// any thread, so that a hook still running while the backend goes away finds
// no target instead of a dead object.
struct WakeTarget {
  // Held while the hook posts and while the destructor clears target, so the dispatcher cannot be
  // destroyed between the null check and the post.
  std::mutex lock;
  QObject* target = nullptr;
  int type = 0;
};

class QtBackend;

// A QObject that serves purely as an address for posted events, so Backend itself need not derive
// from QObject. It holds a plain reference and therefore must not outlive the backend.
class Dispatcher : public QObject {
 public:
  explicit Dispatcher(QtBackend& backend) : backend_(backend) {}
  bool event(QEvent* e) override;

 private:
  QtBackend& backend_;
};

class QtBackend : public Backend {
 public:
  QtBackend(int& argc, char** argv);
  ~QtBackend() override;

  const char* Name() const override { return "qt"; }
  // TimersChanged subtracts this from the due times of the application, so both must stay on the
  // same steady clock; wall-clock changes then do not shift timers.
  std::chrono::milliseconds Now() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void Attached(Application& app) override { app_ = &app; }
  // Another application detaching leaves app_ as it is, but the timer stops in either case.
  void Detached(Application& app) override {
    if (app_ == &app) app_ = nullptr;
    timer_.stop();
  }

  int Run(Application& app) override;
  // Posts an event instead of quitting directly, so the quit test runs from the event loop after
  // the caller has returned. Qt takes ownership of the event.
  void Wake() override { QCoreApplication::postEvent(dispatcher_.get(), new QEvent(QEvent::Type(wakeType_))); }
  void TimersChanged() override;

  void FormCreated(Form& form) override;
  void FormShown(Form& form) override;
  void FormClosed(Form& form) override;
  void FormToFront(Form& form) override;
  void ControlAdded(Control& c) override;
  void ControlChanged(Control& c, Property what) override;
  bool LoadPicture(Control& image, const std::string& path) override;
  void RepaintNow(PaintBox& box) override;
  void Invalidate(Control& c) override {
    if (QWidget* w = WidgetOf(c)) w->update();
  }
  DialogButton ShowDialog(Application& app, const DialogRequest& request) override;
  bool SaveScreenshot(Form& form, const std::string& pngPath) override;

  // Dispatcher
  void OnPosted();
  void CheckQuit();
  int postedType() const { return postedType_; }
  int wakeType() const { return wakeType_; }

 private:
  // Inside a modal dialog this stays false even when the application wants to end: the outer loop
  // is left only once the modal depth is back at zero.
  bool Quitting() const { return app_ && app_->ModalDepth() == 0 && app_->ShouldQuit(); }
  void OnTimer();
  bool NobodyWatches() const;

  // Declared first so that it is destroyed last, after the timer and the dispatcher, which are
  // QObjects and need the application alive.
  std::unique_ptr<QApplication> qapp_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<WakeTarget> wake_;
  int postedType_ = 0;
  int wakeType_ = 0;
  QTimer timer_;
  // Points to the loop on Run's stack and is null outside exec(), which turns CheckQuit into a
  // no-op before and after the loop.
  QEventLoop* loop_ = nullptr;
  Application* app_ = nullptr;
};

bool Dispatcher::event(QEvent* e) {
  if (e->type() == backend_.postedType()) {
    backend_.OnPosted();
    return true;
  }
  if (e->type() == backend_.wakeType()) {
    backend_.CheckQuit();
    return true;
  }
  return QObject::event(e);
}

QtBackend::QtBackend(int& argc, char** argv) {
  if (QCoreApplication::instance()) throw std::logic_error("a Qt application exists already");
  qapp_ = std::make_unique<QApplication>(argc, argv);
  // The model decides when the program ends. Without this, Qt would quit by itself as soon as the
  // last visible window was closed or hidden.
  QApplication::setQuitOnLastWindowClosed(false);
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
  // Two separate types, because a posted event stands for one message to dispatch, while a wake
  // event merely asks for the quit test.
  postedType_ = QEvent::registerEventType();
  wakeType_ = QEvent::registerEventType();
  dispatcher_ = std::make_unique<Dispatcher>(*this);
  wake_ = std::make_shared<WakeTarget>();
  wake_->target = dispatcher_.get();
  wake_->type = postedType_;
  // The lambda holds its own share of the WakeTarget and does not capture this, so it stays valid
  // on another thread after the backend is gone. Posting a Qt event is allowed from any thread.
  platform::SetPostWakeHook([wake = wake_] {
    std::lock_guard<std::mutex> guard(wake->lock);
    if (wake->target) QCoreApplication::postEvent(wake->target, new QEvent(QEvent::Type(wake->type)));
  });
  // Single shot, because the next due time can differ after each firing; OnTimer sets it again.
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] { OnTimer(); });
}

QtBackend::~QtBackend() {
  // The order matters: first no new hook calls, then no target for a call still running, and only
  // then is the dispatcher deleted. Deleting it also drops events still queued for it.
  platform::SetPostWakeHook({});
  {
    std::lock_guard<std::mutex> guard(wake_->lock);
    wake_->target = nullptr;
  }
  timer_.stop();
  dispatcher_.reset();
}

int QtBackend::Run(Application& app) {
  app.ShowMainForm();
  // Messages posted before the loop existed still wait for their wake-up.
  for (std::size_t i = platform::PendingMessageCount(); i > 0; --i)
    QCoreApplication::postEvent(dispatcher_.get(), new QEvent(QEvent::Type(postedType_)));
  TimersChanged();
  // Showing the main form may already have ended the application. The test must come before
  // exec(), since a quit() sent to a loop that is not running has no effect and the loop would
  // then wait on.
  if (!app.ShouldQuit()) {
    QEventLoop loop;
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
  }
  return app.ExitCode();
}

// Handles one message per event, so input, painting and timers get their turn between messages.
// Once quitting, messages are left in the queue. The handler may have ended the application, hence
// the second check.
void QtBackend::OnPosted() {
  if (!app_ || Quitting()) return CheckQuit();
  platform::DispatchOnePostedMessage();
  CheckQuit();
}

void QtBackend::CheckQuit() {
  if (loop_ && Quitting()) loop_->quit();
}

void QtBackend::TimersChanged() {
  if (!app_) return;
  auto next = app_->NextTimerDue();
  if (!next) {
    timer_.stop();
    return;
  }
  // A due time already past gives 0 and fires on the next pass of the loop: due 1500 at time 1200
  // waits 300 ms, at time 1600 it waits 0.
  auto wait = std::max<std::chrono::milliseconds::rep>(0, (*next - Now()).count());
  // QTimer takes an int, so waits are capped at 1 << 30 ms, about 12 days. A longer one wakes
  // early, and OnTimer computes the rest anew.
  timer_.start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait, 1 << 30)));
}

void QtBackend::OnTimer() {
  if (!app_) return;
  if (Quitting()) return CheckQuit();
  app_->FireDueTimers();
  TimersChanged();
  CheckQuit();
}

// The widget has no Qt parent, so the peer is its sole owner. Sync finds the widget through the
// peer and would do nothing if called before SetPeer.
void QtBackend::FormCreated(Form& form) {
  auto peer = std::make_unique<qt::WidgetPeer>();
  auto* w = new qt::FormWidget(form);  // owned by the peer
  Qt::WindowFlags flags = Qt::Window;
  // A Single border lists its title-bar parts one by one in order to leave out the maximize
  // button.
  if (form.GetBorderStyle() == BorderStyle::Single)
    flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
            Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
  w->setWindowFlags(flags);
  peer->widget = w;
  form.SetPeer(std::move(peer));
  qt::Sync(form);
}

void QtBackend::FormShown(Form& form) {
  QWidget* w = WidgetOf(form);
  if (!w) return;
  // The border style may have been set after creation.
  if (form.GetBorderStyle() == BorderStyle::Single)
    w->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  qt::Sync(form);
  if (form.Position() == FormPosition::ScreenCenter) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      // Centers by client size, without the frame. For a 1920 x 1040 area at the origin the center
      // is (959, 519), so a 640 x 480 form goes to (639, 279).
      w->move(area.center().x() - form.ClientWidth() / 2, area.center().y() - form.ClientHeight() / 2);
    }
  }
  w->show();
  if (Control* active = form.ActiveControl())
    if (QWidget* aw = WidgetOf(*active)) aw->setFocus();
}

void QtBackend::FormClosed(Form& form) {
  // Hides the window but keeps the widget and its peer, so the form can be shown again.
  if (QWidget* w = WidgetOf(form)) w->hide();
  CheckQuit();
}

void QtBackend::FormToFront(Form& form) {
  if (QWidget* w = WidgetOf(form)) {
    w->raise();
    w->activateWindow();
  }
}

// Does nothing when the parent has no widget yet or the control already has a peer, so a repeated
// call creates no second widget. The first matching type below wins, and Sync casts by the same
// pairs of control and widget: a change here needs one there.
void QtBackend::ControlAdded(Control& c) {
  QWidget* parent = c.Parent() ? WidgetOf(*c.Parent()) : nullptr;
  if (!parent || c.Peer()) return;
  QWidget* w = nullptr;  // owned by the peer (and parented to the parent's widget)
  if (auto* l = dynamic_cast<Label*>(&c)) {
    w = new qt::LabelWidget(*l, parent);
  } else if (auto* b = dynamic_cast<Button*>(&c)) {
    auto* pb = new QPushButton(parent);
    QObject::connect(pb, &QPushButton::clicked, [b] { b->Click(); });
    w = pb;
  } else if (auto* i = dynamic_cast<Image*>(&c)) {
    w = new qt::ImageWidget(*i, parent);
  } else if (auto* p = dynamic_cast<Panel*>(&c)) {
    w = new qt::PanelWidget(*p, parent);
  } else if (auto* s = dynamic_cast<Shape*>(&c)) {
    w = new qt::ShapeWidget(*s, parent);
  } else if (auto* cb = dynamic_cast<CheckBox*>(&c)) {
    auto* q = new QCheckBox(parent);
    // The clicked signal comes from the user, not from setChecked(), so a state set by the model
    // is not reported back as a toggle.
    QObject::connect(q, &QCheckBox::clicked, [cb](bool checked) { cb->UserToggled(checked); });
    w = q;
  } else if (auto* tb = dynamic_cast<TrackBar*>(&c)) {
    auto* s = new QSlider(Qt::Horizontal, parent);
    // Unlike clicked, valueChanged also fires when code sets the value; Sync blocks the slider's
    // signals for that reason.
    QObject::connect(s, &QSlider::valueChanged, [tb](int v) { tb->SetPosition(v); });
    w = s;
  } else if (auto* pb = dynamic_cast<PaintBox*>(&c)) {
    w = new qt::PaintBoxWidget(*pb, parent);
  } else {
    // Other control types get an empty widget, which still takes position, visibility and
    // children.
    w = new QWidget(parent);
  }
  auto peer = std::make_unique<qt::WidgetPeer>();
  peer->widget = w;
  c.SetPeer(std::move(peer));
  w->raise();
  // Must follow SetPeer. It also shows the widget: Qt leaves a child hidden when it is added to a
  // parent that is already visible.
  qt::Sync(c);
}

void QtBackend::ControlChanged(Control& c, Property what) {
  if (!WidgetOf(c)) return;
  // Raising the siblings in list order leaves the last one on top: A, B, C ends with C above B
  // above A.
  if (what == Property::ZOrder) {
    if (Control* parent = c.Parent())
      for (Control* sibling : parent->Controls())
        if (QWidget* w = WidgetOf(*sibling)) w->raise();
    return;
  }
  qt::Sync(c);
}

bool QtBackend::LoadPicture(Control& image, const std::string& path) {
  auto* w = dynamic_cast<qt::ImageWidget*>(WidgetOf(image));
  QImage picture;
  // Loads into a local image first, so a failed load leaves the picture shown so far untouched.
  if (!picture.load(qt::ToQString(path))) return false;
  if (w) {
    w->picture = std::move(picture);
    w->update();
  }
  return true;
}

void QtBackend::RepaintNow(PaintBox& box) {
  // Unlike update() in Invalidate, which queues a paint and may merge several, repaint() paints
  // before it returns.
  if (QWidget* w = WidgetOf(box)) w->repaint();
}

bool QtBackend::NobodyWatches() const {
  QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

DialogButton QtBackend::ShowDialog(Application& app, const DialogRequest& request) {
  QWidget* parent = nullptr;
  for (Form* f : app.Forms())
    if (f->Visible()) {
      parent = WidgetOf(*f);
      break;
    }
  QMessageBox box(parent);
  box.setWindowTitle(qt::ToQString(request.Caption));
  box.setText(qt::ToQText(request.Text));
  switch (request.Kind) {
    case DialogKind::Message: box.setIcon(QMessageBox::NoIcon); break;
    case DialogKind::Warning: box.setIcon(QMessageBox::Warning); break;
    case DialogKind::Error: box.setIcon(QMessageBox::Critical); break;
    case DialogKind::Information: box.setIcon(QMessageBox::Information); break;
    case DialogKind::Confirmation: box.setIcon(QMessageBox::Question); break;
  }
  // Maps Qt's buttons back to the model's answers. The box owns the buttons, so the pointers hold
  // for as long as it lives.
  std::map<QAbstractButton*, DialogButton> buttons;
  QPushButton* defaultButton = nullptr;
  for (DialogButton b : request.Buttons) {
    QMessageBox::ButtonRole role = b == DialogButton::No || b == DialogButton::Cancel ? QMessageBox::RejectRole
                                                                                      : QMessageBox::AcceptRole;
    QPushButton* pb = box.addButton(QString::fromUtf8(ButtonCaption(b)), role);
    buttons[pb] = b;
    if (b == request.DefaultButton) defaultButton = pb;
  }
  if (defaultButton) box.setDefaultButton(defaultButton);
  if (NobodyWatches()) {
    // Offscreen: nobody can press a button; the default one is pressed once the
    // dialog's own loop runs (so queued messages are still handled in it).
    std::fprintf(stderr, "%s: %s\n", request.Caption.c_str(), request.Text.c_str());
    // Passing the box as context cancels the call if the box is destroyed first. Without a default
    // button, done(0) ends the dialog with no button clicked, and the fallback below picks the
    // answer.
    QTimer::singleShot(0, &box, [&box, defaultButton] {
      if (defaultButton)
        defaultButton->click();
      else
        box.done(0);
    });
  }
  box.exec();
  // A null clickedButton() is simply not found. With an empty button list Qt adds an OK button of
  // its own, which is not in the map either, and the last line returns Ok.
  auto it = buttons.find(box.clickedButton());
  if (it != buttons.end()) return it->second;
  // Closed without a button: Escape or the close box.
  if (std::find(request.Buttons.begin(), request.Buttons.end(), DialogButton::No) != request.Buttons.end())
    return DialogButton::No;
  if (std::find(request.Buttons.begin(), request.Buttons.end(), DialogButton::Cancel) != request.Buttons.end())
    return DialogButton::Cancel;
  return request.Buttons.empty() ? DialogButton::Ok : request.Buttons.front();
}

bool QtBackend::SaveScreenshot(Form& form, const std::string& pngPath) {
  QWidget* w = WidgetOf(form);
  if (!w) return false;
  if (!w->isVisible()) {
    // Lets show() lay out and polish the widgets without a window appearing on screen.
    w->setAttribute(Qt::WA_DontShowOnScreen, true);
    w->show();
  }
  // Handles pending layout and paint events before the grab. Posted messages and due timers can
  // run here too, so the model may change during this call.
  QCoreApplication::processEvents();
  QPixmap shot = w->grab();
  std::error_code ec;
  auto dir = std::filesystem::path(pngPath).parent_path();
  // A bare file name has no directory to create. An error here is not reported by itself; save()
  // returns false if the file cannot be written.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  return shot.save(qt::ToQString(pngPath), "PNG");
}

}  // namespace

// Throws std::logic_error if a Qt application exists already. QApplication keeps the reference to
// argc, so argc and argv must outlive the backend.
std::unique_ptr<Backend> CreateQtBackend(int& argc, char** argv) { return std::make_unique<QtBackend>(argc, argv); }

}  // namespace ui

/*
 * Stands in for a window system with in-memory state: a clock that moves only when told to, a
 * queue of scripted dialog answers, and records of paints, dialogs, pictures and status lines.
 * AdvanceTime and Run move the clock from one due timer to the next and let the application
 * dispatch messages and fire timers. RunUntil instead waits in real time and leaves the virtual
 * clock alone. An application must be attached before App, AdvanceTime, DispatchPosted or RunUntil
 * is called.
 */
#include "ui/headless/HeadlessBackend.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/Text.h"
#include "platform/WindowMessages.h"
#include "ui/Label.h"
#include "ui/PaintBox.h"

namespace ui {

namespace {

// Writes into the caller's vector, which must outlive the device.
class RecordingDevice : public CanvasDevice {
 public:
  explicit RecordingDevice(std::vector<CanvasOp>& ops) : ops_(ops) {}
  void FillRect(const Rect& r, TColor color) override {
    ops_.push_back(CanvasOp::Fill(r.Left, r.Top, r.Right, r.Bottom, color));
  }
  void Line(Point from, Point to, TColor color, int width) override {
    ops_.push_back(CanvasOp::Line(from.X, from.Y, to.X, to.Y, color, width));
  }

 private:
  std::vector<CanvasOp>& ops_;
};

}  // namespace

// A red fill of a 10 by 5 area at the origin reads "fill(0,0,10,5 #255,0,0)".
std::string ToString(const CanvasOp& op) {
  std::string colour = "#" + platform::DecimalText(RedOf(op.Color)) + "," + platform::DecimalText(GreenOf(op.Color)) +
                       "," + platform::DecimalText(BlueOf(op.Color));
  if (op.Op == CanvasOp::Kind::FillRect)
    return "fill(" + platform::DecimalText(op.Area.Left) + "," + platform::DecimalText(op.Area.Top) + "," +
           platform::DecimalText(op.Area.Right) + "," + platform::DecimalText(op.Area.Bottom) + " " + colour + ")";
  return "line(" + platform::DecimalText(op.From.X) + "," + platform::DecimalText(op.From.Y) + "->" +
         platform::DecimalText(op.To.X) + "," + platform::DecimalText(op.To.Y) + " " + colour + " w" +
         platform::DecimalText(op.PenWidth) + ")";
}

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

Application& HeadlessBackend::App() const {
  if (!app_) throw std::logic_error("no application uses this headless backend");
  return *app_;
}

void HeadlessBackend::Detached(Application& app) {
  // A later application may have attached itself meanwhile; its pointer must survive the end of
  // the earlier one.
  if (app_ == &app) app_ = nullptr;
  // Both containers hold addresses of paint boxes, which must not be kept beyond the application's
  // life.
  paints_.clear();
  invalidated_.clear();
}

std::size_t HeadlessBackend::DispatchPosted() { return App().DispatchPostedMessages(); }

// The clock stops at each due time, so handlers see the moment of their own tick. From 0,
// advancing by 2500 with a 1000 ms timer ticks at 1000 and 2000 and ends at 2500.
void HeadlessBackend::AdvanceTime(std::chrono::milliseconds by) {
  Application& app = App();
  auto target = now_ + by;
  for (;;) {
    app.DispatchPostedMessages();
    // Quitting ends the ticks only outside a modal dialog; the clock still moves on to the target
    // below.
    if (app.ModalDepth() == 0 && app.ShouldQuit()) break;
    auto next = app.NextTimerDue();
    if (!next || *next > target) break;
    // An overdue timer has a due time in the past, and the clock must not run backwards.
    now_ = std::max(now_, *next);
    app.FireDueTimers();
  }
  now_ = std::max(now_, target);
  app.DispatchPostedMessages();
}

bool HeadlessBackend::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit) {
  Application& app = App();
  auto deadline = std::chrono::steady_clock::now() + realLimit;
  while (!done()) {
    if (app.DispatchPostedMessages() > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done();
    // Waits at most 100 ms at a time, so done() is asked again even when a worker changes its
    // state without posting a message.
    platform::WaitForPostedMessage(std::min(left, std::chrono::milliseconds(100)));
  }
  return true;
}

int HeadlessBackend::Run(Application& app) {
  app.ShowMainForm();
  auto start = now_;
  while (!app.ShouldQuit()) {
    if (app.DispatchPostedMessages() > 0) continue;
    if (app.ShouldQuit()) break;
    auto next = app.NextTimerDue();
    if (next) {
      // Measured from the start of this run, as earlier calls may have moved the clock. A timer
      // due exactly at the limit still fires.
      if (*next - start > virtualLimit_) return -1;
      now_ = std::max(now_, *next);
      app.FireDueTimers();
      continue;
    }
    // Nothing scheduled: only another thread can still post something.
    if (!platform::WaitForPostedMessage(virtualLimit_)) return -1;
  }
  return app.ExitCode();
}

void HeadlessBackend::QueueAnswer(DialogButton answer, std::function<void()> whileOpen) {
  answers_.push_back({answer, std::move(whileOpen)});
}

std::vector<std::string> HeadlessBackend::Errors() const {
  std::vector<std::string> out;
  for (auto& d : dialogs_)
    if (d.Request.Kind == DialogKind::Error) out.push_back(d.Request.Text);
  return out;
}

DialogButton HeadlessBackend::ShowDialog(Application& app, const DialogRequest& request) {
  // An error box takes this default and leaves the script untouched, so a queued answer stays for
  // the next real question.
  Answer answer{request.DefaultButton, {}};
  if (request.Kind == DialogKind::Error) {
    std::fputs(("Error: " + request.Text + "\n").c_str(), stderr);
  } else if (!answers_.empty()) {
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  // Recorded before the nested loop runs, so a dialog opened from within it comes later in the
  // list.
  dialogs_.push_back({request, answer.Button});
  // The dialog's nested loop: what is queued gets handled while it is open.
  app.DispatchPostedMessages();
  if (answer.WhileOpen) {
    answer.WhileOpen();
    app.DispatchPostedMessages();
  }
  return answer.Button;
}

bool HeadlessBackend::LoadPicture(Control&, const std::string& path) {
  pictures_.push_back(path);
  return true;
}

void HeadlessBackend::RepaintNow(PaintBox& box) {
  // This paint also meets any pending request, so PaintInvalidated does not draw the box a second
  // time.
  invalidated_.erase(std::remove(invalidated_.begin(), invalidated_.end(), &box), invalidated_.end());
  std::vector<CanvasOp> ops;
  RecordingDevice device(ops);
  box.PaintOn(device);
  PaintRecord& record = paints_[&box];
  // Replaced only once painting has finished: if PaintOn throws, the previous drawing and count
  // remain.
  record.Ops = std::move(ops);
  ++record.Count;
}

void HeadlessBackend::Invalidate(Control& control) {
  auto* box = dynamic_cast<PaintBox*>(&control);
  // Several requests before a paint collapse into one; controls other than paint boxes are
  // ignored.
  if (box && std::find(invalidated_.begin(), invalidated_.end(), box) == invalidated_.end())
    invalidated_.push_back(box);
}

void HeadlessBackend::PaintInvalidated() {
  // Works on a copy because RepaintNow erases from the list, and a paint handler may add to it.
  auto boxes = invalidated_;
  invalidated_.clear();
  for (PaintBox* box : boxes)
    if (box->Showing()) RepaintNow(*box);
}

const std::vector<CanvasOp>& HeadlessBackend::LastPaint(const PaintBox& box) const {
  // Static, so the returned reference stays valid for a box that was never painted.
  static const std::vector<CanvasOp> none;
  auto it = paints_.find(&box);
  return it == paints_.end() ? none : it->second.Ops;
}

int HeadlessBackend::PaintCount(const PaintBox& box) const {
  auto it = paints_.find(&box);
  return it == paints_.end() ? 0 : it->second.Count;
}

void HeadlessBackend::StatusChanged(Form&, Label& label) {
  if (!label.Visible()) return;
  StatusLine line{label.Caption(), label.FontColor()};
  // A repeated text updates the last entry instead of adding one: "Ready" in black, then in red,
  // leaves a single red entry.
  if (!statuses_.empty() && statuses_.back().Text == line.Text)
    statuses_.back() = line;
  else
    statuses_.push_back(line);
}

}  // namespace ui

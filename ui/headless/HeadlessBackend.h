// HeadlessBackend: the form layer without any window, for tests. The test owns
// the clock, the message queue, the dialogs and the paints:
// - Now() is a virtual clock starting at 0; AdvanceTime() moves it and runs, in
//   time order, every timer tick that falls due, handling posted messages before
//   each tick and at the end.
// - DispatchPosted() handles the queued window messages (also those posted while
//   handling them); RunUntil() does so while waiting (real time, bounded) for
//   messages of real worker threads.
// - Dialogs are answered from a script (QueueAnswer), else with the default
//   button, and every request is recorded with its answer. A dialog "stays open"
//   while the queued messages are handled (its nested loop) and while the
//   optional whileOpen action of its scripted answer runs.
// - Exceptions shown in the standard error box are recorded (and printed to
//   stderr).
// - A paint box paints only through Repaint() or PaintInvalidated(); the drawing
//   of its last paint is recorded as CanvasOps.
// - Pictures: LoadPicture succeeds when the file exists; the file names are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ui/Application.h"
#include "ui/Backend.h"
#include "ui/Canvas.h"

namespace ui {

struct CanvasOp {
  enum class Kind { FillRect, Line };
  Kind Op = Kind::FillRect;
  Rect Area;         // FillRect: the rectangle (right/bottom excluded)
  Point From, To;    // Line: end point excluded
  TColor Color = 0;  // brush colour of a fill, pen colour of a line
  int PenWidth = 1;

  static CanvasOp Fill(int l, int t, int r, int b, TColor c) { return {Kind::FillRect, {l, t, r, b}, {}, {}, c, 1}; }
  static CanvasOp Line(int x1, int y1, int x2, int y2, TColor c, int width = 1) {
    return {Kind::Line, {}, {x1, y1}, {x2, y2}, c, width};
  }
  friend bool operator==(const CanvasOp&, const CanvasOp&) = default;
};
std::string ToString(const CanvasOp& op);

struct RecordedDialog {
  DialogRequest Request;
  DialogButton Answer = DialogButton::None;
};

struct StatusLine {
  std::string Text;
  TColor Color = 0;
  friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  const char* Name() const override { return "headless"; }
  std::chrono::milliseconds Now() override { return now_; }

  // The application using this backend (the last one created on it).
  Application& App() const;

  // --- driving the loop
  void AdvanceTime(std::chrono::milliseconds by);
  std::size_t DispatchPosted();
  // Handles posted messages, waiting for more, until done() is true or the real
  // time limit has passed; true when done() became true. Timers do not run.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit = std::chrono::seconds(30));
  // Shows the main form and loops on the virtual clock: posted messages first,
  // else the clock jumps to the next timer; ends when the application should quit
  // or after `virtualLimit` of virtual time (then returns -1).
  int Run(Application& app) override;
  void SetVirtualRunLimit(std::chrono::milliseconds limit) { virtualLimit_ = limit; }

  // --- dialogs
  void QueueAnswer(DialogButton answer, std::function<void()> whileOpen = {});
  const std::vector<RecordedDialog>& Dialogs() const { return dialogs_; }
  void ClearDialogs() { dialogs_.clear(); }
  // Texts of the standard error boxes shown so far.
  std::vector<std::string> Errors() const;

  // --- paints
  // The drawing of the box's last paint (empty when never painted).
  const std::vector<CanvasOp>& LastPaint(const PaintBox& box) const;
  int PaintCount(const PaintBox& box) const;
  // Paints every box invalidated since the last paint, as the system would.
  void PaintInvalidated();

  // --- what the terminal front end would show
  const std::vector<StatusLine>& StatusHistory() const { return statuses_; }
  std::pair<std::int64_t, std::int64_t> LastProgress() const { return progress_; }
  const std::vector<std::string>& LoadedPictures() const { return pictures_; }
  int FormToFrontCount() const { return toFront_; }

  // --- Backend
  void Attached(Application& app) override { app_ = &app; }
  void Detached(Application& app) override;
  bool LoadPicture(Control& image, const std::string& path) override;
  void RepaintNow(PaintBox& box) override;
  void Invalidate(Control& control) override;
  DialogButton ShowDialog(Application& app, const DialogRequest& request) override;
  void FormToFront(Form&) override { ++toFront_; }
  void StatusChanged(Form& form, Label& label) override;
  void ProgressChanged(Form&, std::int64_t done, std::int64_t total, const std::string&) override {
    progress_ = {done, total};
  }

 private:
  struct Answer {
    DialogButton Button;
    std::function<void()> WhileOpen;
  };
  struct PaintRecord {
    std::vector<CanvasOp> Ops;
    int Count = 0;
  };

  Application* app_ = nullptr;
  std::chrono::milliseconds now_{0};
  std::chrono::milliseconds virtualLimit_ = std::chrono::hours(1);
  std::deque<Answer> answers_;
  std::vector<RecordedDialog> dialogs_;
  std::map<const PaintBox*, PaintRecord> paints_;
  std::vector<PaintBox*> invalidated_;
  std::vector<StatusLine> statuses_;
  std::pair<std::int64_t, std::int64_t> progress_{0, 0};
  std::vector<std::string> pictures_;
  int toFront_ = 0;
};

}  // namespace ui

// TerminalBackend: the terminal front end (VELMORAN_UI=terminal). The forms run
// on the headless model in a real loop: it blocks until the next timer is due or
// a window message is posted, and never waits for a person who is not there.
//
// What it prints (stdout unless said):
// - every change of a form's status label, as one line, once the handler that
//   changed it has ended or the label changes again (so a caption set together
//   with its colour prints once, with that colour: red text is an error and is
//   coloured on a terminal);
// - progress reported by a form, as one line redrawn in place, only on a TTY;
// - message boxes: their text; warnings and other Yes/No questions: the text and
//   the answer. The answer is asked on a TTY (stdin and stdout both terminals);
//   otherwise it comes from VELMORAN_ANSWER ("yes" or "no"), else it is the
//   dialog's default button;
// - the standard error box of an exception: its text on stderr;
// - a final state: its text (unless it is the status line just printed); then
//   the program ends with exit code 0 (success) or 1 (error).
#pragma once

#include <chrono>
#include <deque>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/Backend.h"
#include "ui/Canvas.h"

namespace ui {

class TerminalBackend : public Backend {
 public:
  struct Options {
    std::function<void(std::string_view)> Out;  // default: stdout
    std::function<void(std::string_view)> Err;  // default: stderr
    // Whether a person sits at a terminal (default: stdin and stdout are TTYs).
    std::optional<bool> Interactive;
    // Scripted answer "yes"/"no" (default: VELMORAN_ANSWER).
    std::optional<std::string> Answer;
    // Reads one answer line from the person (default: stdin).
    std::function<std::optional<std::string>()> ReadLine;
  };

  TerminalBackend();
  explicit TerminalBackend(Options options);
  ~TerminalBackend() override;

  const char* Name() const override { return "terminal"; }
  std::chrono::milliseconds Now() override;

  int Run(Application& app) override;
  void Wake() override;
  void Attached(Application& app) override { app_ = &app; }
  void Detached(Application&) override { app_ = nullptr; }

  bool LoadPicture(Control& image, const std::string& path) override;
  void RepaintNow(PaintBox& box) override;
  DialogButton ShowDialog(Application& app, const DialogRequest& request) override;
  void StatusChanged(Form& form, Label& label) override;
  void ProgressChanged(Form& form, std::int64_t done, std::int64_t total) override;
  void FinalStateReached(Form& form, FinalState state, const std::string& text) override;

 private:
  void FlushStatus();
  void PrintLine(std::string_view text, bool error);
  void ClearProgressLine();
  void DrawProgressLine();
  std::string SpeedAndTimeLeft() const;
  void RunNested(Application& app, const std::function<bool()>& done);

  Options options_;
  Application* app_ = nullptr;
  bool interactive_ = false;
  bool colour_ = false;
  std::optional<std::string> pendingStatus_;
  TColor pendingColour_ = 0;
  bool pendingVisible_ = true;
  std::string lastPrinted_;
  bool lastVisible_ = true;
  bool finished_ = false;
  bool progressShown_ = false;
  std::int64_t progressDone_ = 0, progressTotal_ = 0;
  // Recent (time, done) points for the speed and time-left figures.
  struct ProgressPoint {
    std::chrono::steady_clock::time_point at;
    std::int64_t done;
  };
  std::deque<ProgressPoint> progressHistory_;
};

}  // namespace ui

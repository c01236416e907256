// TerminalBackend: the terminal front end (VELMORAN_UI=terminal). The forms run
// on the headless model in a real loop: it blocks until the next timer is due or
// a window message is posted, and never waits for a person who is not there.
//
// What it prints (stdout unless said):
// - every change of a form's status label, as one line, once the handler that
//   changed it has ended or the label changes again (so a caption set together
//   with its colour prints once, with that colour: red text is an error and is
//   coloured on a terminal);
// - progress reported by a form, as one line redrawn in place, only on a TTY:
//   a bar, the percentage and the status text that reports the same progress
//   (that text is then not printed as a line of its own), cut to the terminal's
//   width. A bar that reached 100 % stays on the screen above the next line;
//   an unfinished one is cleared when the program ends;
// - message boxes: their text; warnings and other Yes/No questions: the text and
//   the answer. The answer is asked on a TTY (stdin and stdout both terminals);
//   otherwise it comes from VELMORAN_ANSWER ("yes" or "no"), else it is the
//   dialog's default button;
// - the standard error box of an exception: its text on stderr;
// - a final state: its text (unless it is the status line just printed); then
//   the program ends with exit code 0 (success) or 1 (error);
// - Ctrl-C or SIGTERM (caught while Run() loops, when printing to the real
//   standard output): the main form's OnInterrupt line; the program ends with
//   exit code 130 (143 after SIGTERM). A question waiting for an answer is
//   answered "No".
// - the player's controls, when the main form has OnPauseKey / OnTerminalStop
//   and Ctrl-C is caught: the `p` key (stdin and stdout TTYs) and a stop and
//   continue of the terminal job reach the form on the GUI thread; a stop waits
//   (a few seconds at most) for the form's answer before the process stops.
#pragma once

#include <chrono>
#include <deque>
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
    // Whether Out is a terminal: colours and the progress line (default: when
    // Out is standard output and that is a TTY).
    std::optional<bool> OutIsTerminal;
    // The terminal's width (default: asked of the terminal; 0 = unknown).
    std::optional<int> Columns;
    // Whether Ctrl-C is caught while Run() loops (default: when Out is standard output).
    std::optional<bool> CatchInterrupts;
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
  void ProgressChanged(Form& form, std::int64_t done, std::int64_t total, const std::string& text) override;
  void FinalStateReached(Form& form, FinalState state, const std::string& text) override;

  // Ctrl-C or SIGTERM arrived (GUI thread): prints the main form's OnInterrupt
  // line and ends the run with exit code 130 (143 after SIGTERM). Tests call it
  // directly.
  void Interrupted();

  // A line of the program's own, outside any status (the server line of a run).
  void PrintNote(std::string_view text) { PrintLine(text, false); }

 private:
  platform::WindowHandle StartPlayerControls(Application& app);
  void StopPlayerControls(platform::WindowHandle handle);
  void FlushStatus();
  void PrintLine(std::string_view text, bool error);
  void ClearProgressLine();
  void EndProgressLine();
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
  bool interrupted_ = false;
  bool progressShown_ = false;
  // A complete bar was left on the screen: not drawn again until progress falls back.
  bool completeBarKept_ = false;
  std::int64_t progressDone_ = 0, progressTotal_ = 0;
  std::string progressText_;
  // Recent (time, done) points for the speed and time-left figures.
  struct ProgressPoint {
    std::chrono::steady_clock::time_point at;
    std::int64_t done;
  };
  std::deque<ProgressPoint> progressHistory_;
};

}  // namespace ui

#include "ui/terminal/TerminalBackend.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Environment.h"
#include "platform/TerminalControl.h"
#include "platform/Text.h"
#include "platform/WindowMessages.h"
#include "ui/ProgramEntry.h"
#include "ui/Application.h"
#include "ui/Label.h"
#include "ui/PaintBox.h"

#ifdef _WIN32
#include <io.h>
#define VELMORAN_ISATTY _isatty
#else
#include <unistd.h>
#define VELMORAN_ISATTY isatty
#endif

namespace ui {

namespace {

bool IsTerminal(int fd) { return VELMORAN_ISATTY(fd) != 0; }

void WriteTo(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// CR LF, CR and LF all end a line on the terminal.
std::string Lines(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A typed word as it is compared: lower case, without blanks around it.
std::string Normalized(std::string s) {
  s = platform::LowerCaseAscii(s);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  return s;
}

// Yes/No from a typed or scripted word; None when it is neither.
DialogButton ParseAnswer(const std::string& word) {
  std::string w = Normalized(word);
  if (w == "y" || w == "yes") return DialogButton::Yes;
  if (w == "n" || w == "no") return DialogButton::No;
  return DialogButton::None;
}

std::string Plain(DialogButton b) {
  std::string s = ButtonCaption(b);
  s.erase(std::remove(s.begin(), s.end(), '&'), s.end());
  return s;
}

class NullDevice : public CanvasDevice {
 public:
  void FillRect(const Rect&, TColor) override {}
  void Line(Point, Point, TColor, int) override {}
};

}  // namespace

TerminalBackend::TerminalBackend() : TerminalBackend(Options{}) {}

TerminalBackend::TerminalBackend(Options options) : options_(std::move(options)) {
  bool stdoutTty = false;
  const bool realStdout = !options_.Out;
  if (!options_.Out) {
    options_.Out = [](std::string_view t) { WriteTo(stdout, t); };
    stdoutTty = IsTerminal(1);
  }
  if (!options_.CatchInterrupts) options_.CatchInterrupts = realStdout;
  if (!options_.Columns) options_.Columns = realStdout ? platform::TerminalColumns() : 0;
  if (options_.OutIsTerminal) stdoutTty = *options_.OutIsTerminal;
  if (!options_.Err) options_.Err = [](std::string_view t) { WriteTo(stderr, t); };
  interactive_ = options_.Interactive ? *options_.Interactive : (IsTerminal(0) && IsTerminal(1));
  if (!options_.Answer) options_.Answer = platform::GetEnvironmentVariable("VELMORAN_ANSWER");
  if (!options_.ReadLine) {
    options_.ReadLine = []() -> std::optional<std::string> {
      std::string line;
      if (!std::getline(std::cin, line)) return std::nullopt;
      return line;
    };
  }
  colour_ = stdoutTty;
}

TerminalBackend::~TerminalBackend() = default;

std::chrono::milliseconds TerminalBackend::Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void TerminalBackend::Wake() {
  // Wake is called on the GUI thread, which is never blocked when it calls; the
  // loop looks at the application again before it waits.
}

int TerminalBackend::Run(Application& app) {
  platform::WindowHandle interrupts = 0;
  if (*options_.CatchInterrupts) {
    interrupts = platform::RegisterWindow([this](const platform::WindowMessage&) { Interrupted(); });
    platform::SetInterruptHandler([interrupts] { platform::PostMessage(interrupts, platform::WM_USER, 0, 0); });
  }
  app.ShowMainForm();
  const platform::WindowHandle controls = StartPlayerControls(app);
  RunNested(app, [&] { return app.ShouldQuit(); });
  StopPlayerControls(controls);
  FlushStatus();
  EndProgressLine();
  if (interrupts) {
    // Ctrl-C while the program winds down is ignored: the run has ended.
    platform::SetInterruptHandler(nullptr);
    platform::UnregisterWindow(interrupts);
  }
  return app.ExitCode();
}

platform::WindowHandle TerminalBackend::StartPlayerControls(Application& app) {
  Form* main = app.MainForm();
  if (!*options_.CatchInterrupts || !main || (!main->OnPauseKey && !main->OnTerminalStop)) return 0;
  // Keys and signals arrive on other threads; the form hears of them on this one.
  enum : platform::WParam { kPauseKey = 1, kStop = 2, kContinue = 3 };
  // Stops asked of the form and answered by it, so the job-control thread can
  // wait for its own stop's answer.
  struct StopAnswers {
    std::mutex lock;
    std::condition_variable answered;
    platform::LParam asked = 0, done = 0;
  };
  static StopAnswers* stops = new StopAnswers;  // never freed: a late answer may still come
  const platform::WindowHandle handle = platform::RegisterWindow([this](const platform::WindowMessage& m) {
    Form* form = app_ ? app_->MainForm() : nullptr;
    if (!form || finished_) return;
    if (m.wParam == kPauseKey && form->OnPauseKey) {
      form->OnPauseKey();
    } else if (m.wParam != kPauseKey && form->OnTerminalStop) {
      form->OnTerminalStop(m.wParam == kStop);
    }
    FlushStatus();
    if (m.wParam == kStop) {
      // The job-control thread waits for this before the process stops.
      std::lock_guard<std::mutex> guard(stops->lock);
      stops->done = std::max(stops->done, m.lParam);
      stops->answered.notify_all();
    }
  });
  if (main->OnTerminalStop) {
    platform::SetJobControlHandlers(
        [handle] {
          // The transfers are held before the stop; a loop that does not
          // answer soon (it is busy) does not keep the job from stopping.
          std::unique_lock<std::mutex> guard(stops->lock);
          const platform::LParam mine = ++stops->asked;
          if (platform::PostMessage(handle, platform::WM_USER, kStop, mine))
            stops->answered.wait_for(guard, std::chrono::seconds(3), [&] { return stops->done >= mine; });
        },
        [handle] { platform::PostMessage(handle, platform::WM_USER, kContinue, 0); });
  }
  if (main->OnPauseKey && interactive_) {
    platform::StartKeyReader([handle](char key) {
      if (key == 'p' || key == 'P') platform::PostMessage(handle, platform::WM_USER, kPauseKey, 0);
    });
  }
  return handle;
}

void TerminalBackend::StopPlayerControls(platform::WindowHandle handle) {
  if (handle == 0) return;
  platform::StopKeyReader();
  platform::SetJobControlHandlers(nullptr, nullptr);
  platform::UnregisterWindow(handle);
}

void TerminalBackend::Interrupted() {
  // After a final state the run has ended already; it has nothing to stop.
  if (!app_ || interrupted_ || finished_) return;
  FlushStatus();
  interrupted_ = true;
  Form* main = app_->MainForm();
  std::string text;
  if (main && main->OnInterrupt) {
    text = main->OnInterrupt();
  } else {
    text = "Stopped by " + platform::InterruptName();
    if (!lastPrinted_.empty()) text += " at: " + lastPrinted_;
  }
  EndProgressLine();
  PrintLine(text, false);
  lastPrinted_ = text;
  finished_ = true;
  app_->SetExitCode(InterruptExitCode());
  app_->Terminate();
}

void TerminalBackend::RunNested(Application& app, const std::function<bool()>& done) {
  for (;;) {
    FlushStatus();
    if (done()) return;
    // Messages first, but only those already waiting, so timers are not starved.
    std::size_t waiting = platform::PendingMessageCount();
    for (std::size_t i = 0; i < waiting && !done(); ++i)
      if (!platform::DispatchOnePostedMessage()) break;
    if (done()) continue;
    app.FireDueTimers();
    FlushStatus();
    if (done()) return;
    if (platform::PendingMessageCount() > 0) continue;
    auto wait = std::chrono::milliseconds(std::chrono::hours(1));
    if (auto next = app.NextTimerDue()) wait = std::max(std::chrono::milliseconds(0), *next - Now());
    if (wait.count() > 0) platform::WaitForPostedMessage(wait);
  }
}

bool TerminalBackend::LoadPicture(Control&, const std::string&) { return true; }

void TerminalBackend::RepaintNow(PaintBox& box) {
  NullDevice device;
  box.PaintOn(device);
}

void TerminalBackend::ClearProgressLine() {
  if (progressShown_) {
    options_.Out("\r\x1b[K");
    progressShown_ = false;
  }
}

// A bar at 100 % stays where it is, as the record that everything arrived; an
// unfinished one is cleared (the line that follows says why it stopped).
void TerminalBackend::EndProgressLine() {
  if (!progressShown_) return;
  if (progressTotal_ > 0 && progressDone_ >= progressTotal_) {
    options_.Out("\n");
    progressShown_ = false;
    completeBarKept_ = true;
  } else {
    ClearProgressLine();
  }
}

std::string TerminalBackend::SpeedAndTimeLeft() const {
  if (progressHistory_.size() < 2) return "";
  const auto& first = progressHistory_.front();
  const auto& last = progressHistory_.back();
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  if (seconds < 0.5 || last.done <= first.done) return "";
  // Nothing arrived since the report before (paused, or stalled): an old rate
  // beside it would claim bytes that are not coming.
  if (last.done == progressHistory_[progressHistory_.size() - 2].done) return "";
  const double bytesPerSecond = static_cast<double>(last.done - first.done) / seconds;
  const long long tenthsMiB = static_cast<long long>(bytesPerSecond * 10 / (1024 * 1024));
  // Beside a form's own progress text, in its unit ("M") and without a second
  // time estimate.
  if (!progressText_.empty())
    return "  " + platform::DecimalText(tenthsMiB / 10) + "." + platform::DecimalText(tenthsMiB % 10) + "M/s";
  std::string text = "  " + platform::DecimalText(tenthsMiB / 10) + "." + platform::DecimalText(tenthsMiB % 10) +
                     " MiB/s";
  const long long left = static_cast<long long>(static_cast<double>(progressTotal_ - last.done) / bytesPerSecond);
  if (left >= 0) {
    const std::string ss = platform::DecimalText(left % 60);
    text += "  " + platform::DecimalText(left / 60) + ":" + (ss.size() < 2 ? "0" : "") + ss + " left";
  }
  return text;
}

void TerminalBackend::DrawProgressLine() {
  if (!colour_ || progressTotal_ <= 0) return;
  std::int64_t done = std::clamp<std::int64_t>(progressDone_, 0, progressTotal_);
  if (done < progressTotal_) completeBarKept_ = false;
  if (completeBarKept_) return;
  constexpr int kWidth = 20;
  int filled = static_cast<int>(done * kWidth / progressTotal_);
  int percent = static_cast<int>(done * 100 / progressTotal_);
  std::string line = "[";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kWidth - filled), ' ');
  line += "] ";
  line += platform::DecimalText(percent);
  line += "%  ";
  if (!progressText_.empty())
    line += progressText_;
  else
    line += platform::DecimalText(done / (1024 * 1024)) + " of " +
            platform::DecimalText(progressTotal_ / (1024 * 1024)) + " MiB";
  line += SpeedAndTimeLeft();
  // A line longer than the terminal would wrap, and the carriage return would
  // then redraw only its last part.
  const int columns = options_.Columns.value_or(0);
  if (columns > 1 && line.size() > static_cast<std::size_t>(columns - 1))
    line.resize(static_cast<std::size_t>(columns - 1));
  options_.Out("\r\x1b[K" + line);
  progressShown_ = true;
}

void TerminalBackend::PrintLine(std::string_view text, bool error) {
  // An unfinished bar moves below the line; a complete one stays above it.
  const bool hadProgress = progressShown_ && progressDone_ < progressTotal_;
  EndProgressLine();
  std::string line = Lines(std::string(text));
  if (colour_ && error)
    options_.Out("\x1b[31m" + line + "\x1b[0m\n");
  else
    options_.Out(line + "\n");
  if (hadProgress) DrawProgressLine();
}

void TerminalBackend::StatusChanged(Form&, Label& label) {
  if (finished_) return;  // a final state has been printed: nothing after it
  if (pendingStatus_ && *pendingStatus_ == label.Caption()) {
    pendingColour_ = label.FontColor();
    pendingVisible_ = label.Visible();
    return;
  }
  if (!pendingStatus_ && label.Caption() == lastPrinted_ && label.Visible() == lastVisible_) return;
  FlushStatus();
  pendingStatus_ = label.Caption();
  pendingColour_ = label.FontColor();
  pendingVisible_ = label.Visible();
}

void TerminalBackend::FlushStatus() {
  if (!pendingStatus_) return;
  std::string text = std::move(*pendingStatus_);
  pendingStatus_.reset();
  lastVisible_ = pendingVisible_;
  if (!pendingVisible_) return;
  // On a terminal the progress line shows this text already.
  const bool inProgressLine = colour_ && !progressText_.empty() && text == progressText_ && pendingColour_ != clRed;
  if (!inProgressLine) PrintLine(text, pendingColour_ == clRed);
  lastPrinted_ = text;
}

void TerminalBackend::ProgressChanged(Form&, std::int64_t done, std::int64_t total, const std::string& text) {
  // A status text waiting to be printed that this progress line shows already.
  if (colour_ && pendingStatus_ && !text.empty() && *pendingStatus_ == text && pendingColour_ != clRed) {
    lastPrinted_ = text;
    lastVisible_ = pendingVisible_;
    pendingStatus_.reset();
  }
  FlushStatus();
  progressDone_ = done;
  progressTotal_ = total;
  progressText_ = text;
  // The speed is the mean over the last few seconds, so one slow tick does not
  // make the time left jump about.
  const auto now = std::chrono::steady_clock::now();
  if (!progressHistory_.empty() && done < progressHistory_.back().done) progressHistory_.clear();
  progressHistory_.push_back({now, done});
  while (progressHistory_.size() > 2 && now - progressHistory_.front().at > std::chrono::seconds(5))
    progressHistory_.pop_front();
  FlushStatus();
  DrawProgressLine();
}

void TerminalBackend::FinalStateReached(Form&, FinalState state, const std::string& text) {
  FlushStatus();
  finished_ = true;
  if (text != lastPrinted_ && !text.empty()) {
    PrintLine(text, state == FinalState::Error);
    lastPrinted_ = text;
  }
  if (app_) app_->Terminate();
}

DialogButton TerminalBackend::ShowDialog(Application& app, const DialogRequest& request) {
  FlushStatus();
  const bool hadProgress = progressShown_ && progressDone_ < progressTotal_;
  EndProgressLine();
  DialogButton answer = request.DefaultButton;
  bool yesNo = std::find(request.Buttons.begin(), request.Buttons.end(), DialogButton::Yes) != request.Buttons.end() &&
               std::find(request.Buttons.begin(), request.Buttons.end(), DialogButton::No) != request.Buttons.end();
  if (request.Kind == DialogKind::Error) {
    options_.Err("Error: " + Lines(request.Text) + "\n");
  } else if (!yesNo) {
    // A message that repeats the status line just printed (a window shows the
    // two in different places) is not printed twice.
    if (request.Kind != DialogKind::Message || request.Text != lastPrinted_) {
      std::string prefix = request.Kind == DialogKind::Warning ? "Warning: " : "";
      options_.Out(prefix + Lines(request.Text) + "\n");
    }
  } else {
    std::string prompt = (request.Kind == DialogKind::Warning ? "Warning: " : "") + Lines(request.Text);
    std::string choices = request.DefaultButton == DialogButton::No ? " [y/N] " : " [Y/n] ";
    if (interactive_) {
      // Ask, and keep the loop (messages, timers) going while the person thinks:
      // a reader thread hands the typed line over as a window message.
      for (;;) {
        options_.Out(prompt + choices);
        struct Shared {
          std::mutex lock;
          std::optional<std::string> line;
          bool arrived = false;
        };
        auto shared = std::make_shared<Shared>();
        platform::WindowHandle handle = platform::RegisterWindow([](const platform::WindowMessage&) {});
        auto read = options_.ReadLine;
        std::thread reader([shared, read, handle] {
          auto line = read();
          {
            std::lock_guard<std::mutex> guard(shared->lock);
            shared->line = std::move(line);
            shared->arrived = true;
          }
          platform::PostMessage(handle, platform::WM_USER, 0, 0);
        });
        RunNested(app, [&] {
          std::lock_guard<std::mutex> guard(shared->lock);
          return shared->arrived || interrupted_;
        });
        platform::UnregisterWindow(handle);
        if (interrupted_) {
          // Ctrl-C instead of an answer: nothing is started. The reader keeps
          // waiting for a line that will not come; it ends with the process.
          reader.detach();
          answer = DialogButton::No;
          break;
        }
        reader.join();
        if (!shared->line) {  // end of input: nobody will answer
          options_.Out(Plain(answer) + "\n");
          break;
        }
        if (Normalized(*shared->line).empty()) break;
        DialogButton typed = ParseAnswer(*shared->line);
        if (typed != DialogButton::None) {
          answer = typed;
          break;
        }
      }
    } else {
      std::string source = "default";
      if (options_.Answer) {
        DialogButton given = ParseAnswer(*options_.Answer);
        if (given != DialogButton::None) {
          answer = given;
          source = "VELMORAN_ANSWER";
        }
      }
      options_.Out(prompt + choices + Plain(answer) + " (" + source + ")\n");
    }
  }
  if (hadProgress) DrawProgressLine();
  return answer;
}

}  // namespace ui

// The terminal front end: status lines, answers to questions, final states and
// exit codes, the real loop with timers and posted messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/WindowMessages.h"
#include "ui/Forms.h"
#include "ui/terminal/TerminalBackend.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the terminal backend inside the test process, with both output streams captured in
// strings and compared with the exact text expected. Each test builds a Terminal, an Application
// on its backend and a StatusForm, in that order. It then either calls the form directly or enters
// Run and acts from OnShow, message and timer handlers. Posted messages sit in a queue outside
// these objects, so it is emptied before a backend is built and again when the Terminal goes, or a
// leftover message could reach the next test.
void DrainQueue() {
  while (platform::DispatchOnePostedMessage()) {
  }
}

// A final newline adds no empty entry, so "a\nb" and "a\nb\n" both give a and b, while empty lines
// in between are kept. Tests that care about the last newline compare the raw string instead.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::string line;
  for (char c : s) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// A window with a status line, as the launcher and the downloader have.
struct StatusForm : ui::Form {
  explicit StatusForm(ui::Application& app) : Form(app) {
    Status = &Add<ui::Label>("lbStatus");
    Status->SetCaption("Connecting...");
    // Makes this label the one whose caption changes are printed as status lines.
    SetStatusLabel(Status);
    Timer1 = &AddTimer("Timer1");
    Timer1->SetInterval(1);
    // Starts disabled, so that ticks begin only when a test asks for them.
    Timer1->SetEnabled(false);
  }
  void SetStatus(const std::string& text, bool isError) {
    Status->SetCaption(text);
    Status->SetFontColor(isError ? ui::clRed : ui::clWhite);
  }
  // Both pointers refer to controls the form created through Add and AddTimer; they are not
  // deleted here.
  ui::Label* Status;
  ui::Timer* Timer1;
};

// The output callbacks capture this, so the object must stay where it was built. The strings are
// declared before the backend and therefore outlive it, even if it writes while being destroyed.
struct Terminal {
  explicit Terminal(ui::TerminalBackend::Options options = {}) {
    options.Out = [this](std::string_view t) { out += t; };
    options.Err = [this](std::string_view t) { err += t; };
    // Only options left unset are filled in, so neither the machine's terminal nor its environment
    // decides a result. An empty Answer counts as set and means that no answer was given.
    if (!options.Interactive) options.Interactive = false;
    if (!options.Answer) options.Answer = "";
    DrainQueue();
    backend.emplace(std::move(options));
  }
  ~Terminal() { DrainQueue(); }
  std::string out, err;
  // Optional so that it can be built in the constructor body, after the callbacks are in place and
  // the queue is empty.
  std::optional<ui::TerminalBackend> backend;
};

TEST(TerminalFrontEnd, PrintsEveryStatusChangeOnceAndEndsOnTheFinalState) {
  Terminal t;
  ui::Application app(*t.backend);
  auto& form = app.CreateForm<StatusForm>();
  int ticks = 0;
  form.OnShow = [&](ui::Control&) {
    form.SetStatus("Connecting", false);
    form.Timer1->SetEnabled(true);
  };
  form.Timer1->OnTimer = [&](ui::Timer&) {
    // Ticks 1 and 2 each add a dot, giving "Connecting." and "Connecting.."; tick 3 goes on to the
    // error and ends the run.
    if (++ticks <= 2) {
      form.Status->SetCaption(form.Status->Caption() + ".");
      return;
    }
    form.Timer1->SetEnabled(false);
    form.SetStatus("Error: Connection refused", true);
    form.SetStatus("Error: Connection refused", true);  // unchanged: no new line
    app.ShowMessage("Connection refused");
    app.ShowMessage("Error: Connection refused");  // the status line just printed: not again
    form.ReachedFinalState(ui::FinalState::Error);
    form.Status->SetCaption("never shown: the loop has ended");
  };
  EXPECT_EQ(app.Run(), 1);
  EXPECT_THAT(SplitLines(t.out), ElementsAre("Connecting", "Connecting.", "Connecting..", "Error: Connection refused",
                                             "Connection refused"));
  EXPECT_EQ(t.err, "");
}

TEST(TerminalFrontEnd, FinalStatePrintsItsTextUnlessItWasJustPrinted) {
  // A text of nullopt means the final state adds nothing, so the status line already printed must
  // be the last one. With "Ready to play" a second line follows the status.
  struct Case {
    const char* status;
    std::optional<std::string> text;
    ui::FinalState state;
    std::vector<std::string> lines;
    int code;
  };
  const std::vector<Case> cases = {
      {"Done", std::nullopt, ui::FinalState::Success, {"Done"}, 0},
      {"Downloading data ...", "Ready to play", ui::FinalState::Success, {"Downloading data ...", "Ready to play"}, 0},
      {"Invalid data from server", std::nullopt, ui::FinalState::Error, {"Invalid data from server"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Terminal t;
    ui::Application app(*t.backend);
    auto& form = app.CreateForm<StatusForm>();
    form.OnShow = [&](ui::Control&) {
      form.SetStatus(c.status, c.state == ui::FinalState::Error);
      form.ReachedFinalState(c.state, c.text);
    };
    EXPECT_EQ(app.Run(), c.code);
    EXPECT_EQ(SplitLines(t.out), c.lines);
  }
}

TEST(TerminalFrontEnd, QuestionsAreAnsweredByTheEnvironmentElseByTheDefault) {
  struct Case {
    std::string answer;  // VELMORAN_ANSWER
    ui::DialogButton defaultButton;
    bool yes;
    const char* source;
  };
  // A recognised answer beats the default whatever its case: "NO" gives no although the default is
  // Yes. An empty or unknown answer falls back to the default, so "maybe" with default No gives
  // no.
  const std::vector<Case> cases = {
      {"yes", ui::DialogButton::No, true, "(VELMORAN_ANSWER)"},
      {"NO", ui::DialogButton::Yes, false, "(VELMORAN_ANSWER)"},
      {"y", ui::DialogButton::No, true, "(VELMORAN_ANSWER)"},
      {"", ui::DialogButton::Yes, true, "(default)"},
      {"", ui::DialogButton::No, false, "(default)"},
      {"maybe", ui::DialogButton::No, false, "(default)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ui::TerminalBackend::Options options;
    options.Answer = c.answer;
    Terminal t(options);
    ui::Application app(*t.backend);
    app.CreateForm<StatusForm>();
    EXPECT_EQ(app.AskYesNoWarning("New update.\r\rDownload now?", c.defaultButton), c.yes);
    // The carriage returns in the question must come out as newlines: "\r\r" becomes "\n\n".
    EXPECT_THAT(t.out, HasSubstr("Warning: New update.\n\nDownload now?"));
    EXPECT_THAT(t.out, HasSubstr(std::string(c.yes ? "Yes " : "No ") + c.source));
  }
}

// A person at the terminal: the question keeps the loop running (messages are
// handled) until the answer is typed.
TEST(TerminalFrontEnd, AnInteractiveQuestionKeepsHandlingMessagesUntilAnswered) {
  // Links the two sides of the test: the message handler fulfils the promise and ReadLine waits
  // for it. If the question blocked message handling, the wait would time out after 20 seconds and
  // the answer "y" would fail the check.
  std::promise<void> handled;
  auto handledFuture = handled.get_future();
  ui::TerminalBackend::Options options;
  options.Interactive = true;
  // "perhaps" is unclear and makes the question appear again; "n" then decides. The future stays
  // ready, so the second read does not wait.
  std::vector<std::string> typed = {"perhaps", "n"};
  options.ReadLine = [&]() -> std::optional<std::string> {
    // The person answers only once the message posted before the question ran.
    if (handledFuture.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "y";
    std::string line = typed.front();
    typed.erase(typed.begin());
    return line;
  };
  Terminal t(options);
  ui::Application app(*t.backend);
  auto& form = app.CreateForm<StatusForm>();
  std::vector<std::string> seen;
  form.OnMessage(platform::WM_USER + 3, [&](const platform::WindowMessage&) {
    seen.push_back("job done");
    // A promise can be fulfilled only once, so exactly one such message may be posted.
    handled.set_value();
  });
  platform::PostMessage(form.Handle(), platform::WM_USER + 3, 0, 0);
  bool yes = app.AskYesNoWarning("Download now?");
  seen.push_back(yes ? "yes" : "no");
  EXPECT_THAT(seen, ElementsAre("job done", "no")) << "an unclear answer asks again";
  // The prompt must appear twice in a row. The default shown is yes, so the "no" above can only
  // come from the typed "n", not from "perhaps" being taken as the default.
  EXPECT_THAT(t.out, HasSubstr("Download now? [Y/n] Warning: Download now? [Y/n] "));
}

TEST(TerminalFrontEnd, HandlerErrorsGoToStandardErrorAndTheLoopGoesOn) {
  Terminal t;
  ui::Application app(*t.backend);
  auto& form = app.CreateForm<StatusForm>();
  // Declared outside OnShow so that it can be joined after Run; destroying a thread that is still
  // joinable would end the program.
  std::thread worker;
  form.OnShow = [&](ui::Control&) {
    // The handle is copied into the thread, so the worker never touches the form itself.
    worker = std::thread([h = form.Handle()] {
      platform::PostMessage(h, 1025, 0, 1);
      platform::PostMessage(h, 1027, 0, 0);
    });
  };
  // Message 1025 is posted before 1027, so reaching "Done" shows that the loop survived the
  // exception.
  form.OnMessage(1025, [](const platform::WindowMessage&) { throw std::runtime_error("Registry key not found"); });
  form.OnMessage(1027,
                 [&](const platform::WindowMessage&) { form.ReachedFinalState(ui::FinalState::Success, "Done"); });
  EXPECT_EQ(app.Run(), 0);
  worker.join();
  EXPECT_EQ(t.err, "Error: Registry key not found\n");
  EXPECT_EQ(t.out, "Done\n");
}

TEST(TerminalFrontEnd, ProgressIsDrawnOnlyOnATerminal) {
  Terminal t;
  ui::Application app(*t.backend);
  auto& form = app.CreateForm<StatusForm>();
  // Run is not called here: reports and status changes write their output directly.
  form.ReportProgress(50, 100);
  form.SetStatus("Downloaded 1M of 2M.", false);
  form.ReachedFinalState(ui::FinalState::Success);
  EXPECT_EQ(t.out, "Downloaded 1M of 2M.\n") << "output to a file or pipe has no progress line";
}

// On a terminal the progress and the status text of the same figures share one
// line redrawn in place; other status lines go above it; a complete bar stays.
TEST(TerminalFrontEnd, OneProgressLineOnATerminalCarriesTheStatusText) {
  ui::TerminalBackend::Options options;
  options.OutIsTerminal = true;
  options.Columns = 80;
  Terminal t(std::move(options));
  ui::Application app(*t.backend);
  auto& form = app.CreateForm<StatusForm>();
  // Reports progress and then sets the same text as status, as a download would. The equal text
  // must not produce a second line.
  auto tick = [&](std::int64_t done, const std::string& text) {
    form.ReportProgress(done, 100, text);
    form.SetStatus(text, false);
  };
  form.SetStatus("Downloading data ...", false);
  tick(25, "Downloaded 1M of 4M.");
  tick(50, "Downloaded 2M of 4M.");
  // A different status text has to clear the bar, print its own line in red and draw the 50% bar
  // again below it.
  form.SetStatus("Error: Connection reset", true);
  tick(100, "Downloaded 4M of 4M.");
  form.SetStatus("Done", false);
  form.ReachedFinalState(ui::FinalState::Success);

  // The carriage return moves to the start of the line and the escape sequence erases to its end,
  // so each redraw replaces the last. The bar has 20 cells of 5% each: 25% fills 5 and 50% fills
  // 10.
  const std::string clear = "\r\x1b[K";
  const std::string half = clear + "[##########          ] 50%  Downloaded 2M of 4M.";
  EXPECT_EQ(t.out, "Downloading data ...\n" + clear + "[#####               ] 25%  Downloaded 1M of 4M." +  //
                       half +                                                                               //
                       clear + "\x1b[31mError: Connection reset\x1b[0m\n" + half +  // the bar moves below
                       clear + "[####################] 100%  Downloaded 4M of 4M." +
                       "\nDone\n");  // complete before "Done", and kept
}

TEST(TerminalFrontEnd, TheProgressLineIsCutToTheTerminalWidth) {
  ui::TerminalBackend::Options options;
  options.OutIsTerminal = true;
  options.Columns = 40;
  Terminal t(std::move(options));
  ui::Application app(*t.backend);
  auto& form = app.CreateForm<StatusForm>();
  // The bar with its brackets takes 22 columns, " 10%" 4, the gap 2 and "Downloaded " 11, which
  // makes 39 of the 40 columns; the rest of the text is dropped.
  form.ReportProgress(10, 100, "Downloaded 10M of 100M. Est. download in: 15min.");
  // A wrapped line would be redrawn only in its last part: 39 columns at most.
  EXPECT_EQ(t.out, "\r\x1b[K" + std::string("[##                  ] 10%  Downloaded "));
}

// The rate beside the progress line is that of bytes still arriving: a report
// with no new bytes (a pause) shows none.
TEST(TerminalFrontEnd, NoRateIsShownOnceTheBytesStop) {
  ui::TerminalBackend::Options options;
  options.OutIsTerminal = true;
  // Wide enough that the rate is not cut off along with the end of the line.
  options.Columns = 200;
  Terminal t(std::move(options));
  ui::Application app(*t.backend);
  auto& form = app.CreateForm<StatusForm>();
  const std::int64_t MiB = 1024 * 1024;
  form.ReportProgress(10 * MiB, 100 * MiB, "Downloaded 10M of 100M.");
  // Gives the rate a measurable time span: 10 MiB in about 0.6 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  form.ReportProgress(20 * MiB, 100 * MiB, "Downloaded 20M of 100M.");
  // Every redraw starts with a carriage return, so the text from the last one on is the line as it
  // now stands.
  EXPECT_THAT(t.out.substr(t.out.rfind('\r')), HasSubstr("M/s")) << "bytes arrive: a rate";
  // The byte count is the same as in the report before, and the exact comparison below leaves no
  // room for a rate.
  form.ReportProgress(20 * MiB, 100 * MiB, "Downloaded 20M of 100M. Paused.");
  EXPECT_EQ(t.out.substr(t.out.rfind('\r')), "\r\x1b[K[####                ] 20%  Downloaded 20M of 100M. Paused.");
}

TEST(TerminalFrontEnd, CtrlCEndsTheRunWithTheFormsLineAndCode130) {
  struct Case {
    const char* row;
    bool formSaysWhere;
    const char* lastLine;
  } cases[] = {
      {"the form says where", true, "Stopped by Ctrl-C: 3 of 5 files. The next start resumes."},
      {"no text of the form: the last status", false, "Stopped by Ctrl-C at: Connecting"},
  };
  for (const Case& c : cases) {
    Terminal t;
    ui::Application app(*t.backend);
    auto& form = app.CreateForm<StatusForm>();
    if (c.formSaysWhere)
      form.OnInterrupt = [] { return std::string("Stopped by Ctrl-C: 3 of 5 files. The next start resumes."); };
    form.OnShow = [&](ui::Control&) {
      form.SetStatus("Connecting", false);
      form.Timer1->SetEnabled(true);
    };
    // Calls Interrupted from inside the running loop in place of a real Ctrl-C. Without an
    // OnInterrupt handler the closing line is built from the last status, here "Connecting".
    form.Timer1->OnTimer = [&](ui::Timer&) { t.backend->Interrupted(); };
    // 130 is the shell convention for a program ended by Ctrl-C: 128 plus signal number 2.
    EXPECT_EQ(app.Run(), 130) << c.row;
    EXPECT_EQ(t.out, std::string("Connecting\n") + c.lastLine + "\n") << c.row;
  }
}

TEST(TerminalFrontEnd, CtrlCWhileAQuestionWaitsAnswersNo) {
  ui::TerminalBackend::Options options;
  options.Interactive = true;
  // Nobody types: the reader waits for good (it is left behind, as in the program).
  options.ReadLine = []() -> std::optional<std::string> {
    // Never returns, so the answer can only come from the interrupt. The lambda captures nothing,
    // so a reader left waiting after the test holds no reference to its locals.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  Terminal t(std::move(options));
  ui::Application app(*t.backend);
  auto& form = app.CreateForm<StatusForm>();
  std::optional<bool> answer;
  // Posted rather than asked at once, so the question is put from a message handler inside the
  // running loop.
  form.OnShow = [&](ui::Control&) { platform::PostMessage(form.Handle(), 1025, 0, 0); };
  form.OnMessage(1025, [&](const platform::WindowMessage&) {
    // Must come before the question, which blocks this handler; the timer then fires while the
    // question is waiting.
    form.Timer1->SetEnabled(true);
    answer = app.AskYesNoWarning("Download now?");
  });
  form.Timer1->OnTimer = [&](ui::Timer&) {
    // Disabled first, so that Interrupted is called only once.
    form.Timer1->SetEnabled(false);
    t.backend->Interrupted();
  };
  EXPECT_EQ(app.Run(), 130);
  // Fatal if the question never returned an answer, because reading an empty optional is
  // undefined.
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer) << "nothing may start after Ctrl-C";
}

}  // namespace

// The form layer on the headless backend: timers, terminate, nested dialog
// loops, message order, handler exceptions, pictures, run-time controls,
// dialogs, exit codes and the recorded drawing of a paint box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo_form.h"
#include "engine/AppControl.h"
#include "platform/WindowMessages.h"
#include "tests/support/TempDir.h"
#include "ui/Forms.h"
#include "ui/headless/HeadlessBackend.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct TestForm : ui::Form {
  using Form::Form;
};

std::string At(const std::string& what, std::chrono::milliseconds t) { return what + "@" + std::to_string(t.count()); }

// Runs until no posted message is left. The queue is reached through free functions rather than a
// backend, so messages from one test could otherwise turn up in the next.
void DrainQueue() {
  while (platform::DispatchOnePostedMessage()) {
  }
}

class Headless : public ::testing::Test {
 protected:
  Headless() {
    DrainQueue();
    app = std::make_unique<ui::Application>(backend);
    app->SetTitle("Velmoran");
    app->SetLogSink([this](const std::string& line) { logged.push_back(line); });
  }
  ~Headless() override {
    // The application goes first, so its windows are gone when the queue is drained and their
    // handlers no longer run. It also goes while logged still exists; members die in reverse
    // order, and the log sink writes to logged.
    app.reset();
    DrainQueue();  // what was left for windows that are gone
  }

  ui::HeadlessBackend backend;
  std::unique_ptr<ui::Application> app;
  std::vector<std::string> logged;
};

TEST_F(Headless, TimersTickInTimeOrderAndRestartWhenSwitchedOn) {
  auto& form = app->CreateForm<TestForm>();
  std::vector<std::string> ticks;
  auto& fast = form.AddTimer("fast");
  fast.SetInterval(1000);
  auto& slow = form.AddTimer("slow");
  slow.SetInterval(2500);
  fast.OnTimer = [&](ui::Timer& t) { ticks.push_back(At(t.Name(), backend.Now())); };
  // Copies the handler, so replacing fast's handler further down leaves this copy in slow. The
  // name comes from the timer passed in, which lets one handler serve both.
  slow.OnTimer = fast.OnTimer;
  // The ticks carry the moment each was due, not the end of the advance: slow is due at 2500 and
  // 5000, and at 5000 fast comes before it.
  backend.AdvanceTime(5000ms);
  EXPECT_THAT(ticks,
              ElementsAre("fast@1000", "fast@2000", "slow@2500", "fast@3000", "fast@4000", "fast@5000", "slow@5000"));

  // A timer that switches itself off stays off; switched on again it first
  // ticks one interval later; a new interval restarts the count.
  ticks.clear();
  slow.SetEnabled(false);
  fast.OnTimer = [&](ui::Timer& t) {
    ticks.push_back(At(t.Name(), backend.Now()));
    t.SetEnabled(false);
  };
  // fast was still running, so it ticks at 6000 and then switches itself off; nothing is due at
  // 7000 or 8000.
  backend.AdvanceTime(3000ms);  // now 8000
  fast.SetEnabled(true);
  backend.AdvanceTime(500ms);
  slow.SetEnabled(true);
  // Set at 8500, right after switching on, so the next tick falls at 8500 + 700 = 9200 and the one
  // after, 9900, lies beyond the 9500 where the test stops.
  slow.SetInterval(700);
  backend.AdvanceTime(1000ms);
  EXPECT_THAT(ticks, ElementsAre("fast@6000", "fast@9000", "slow@9200"))
      << "fast ticks once more, then 1000 after being switched on at 8000; slow 700 after 8500";
}

TEST_F(Headless, TerminateTakesEffectWhenControlReturnsToTheLoop) {
  auto& form = app->CreateForm<TestForm>();
  std::vector<std::string> seen;
  // All three messages are queued while the form is being shown, so message 3 is already waiting
  // when message 2 asks to terminate.
  form.OnShow = [&](ui::Control&) {
    for (int i = 1; i <= 3; ++i) platform::PostMessage(form.Handle(), platform::WM_USER + 7, i, 0);
  };
  form.OnMessage(platform::WM_USER + 7, [&](const platform::WindowMessage& m) {
    seen.push_back("message " + std::to_string(m.wParam));
    if (m.wParam == 2) {
      // Terminate only raises a request: the handler runs on to its end, then the loop stops
      // without delivering message 3 or the 10 ms tick. engine::App() reaches the same application
      // as app, as TerminateRequested confirms below.
      engine::App().Terminate();
      seen.push_back("after terminate");
    }
  });
  auto& timer = form.AddTimer("t");
  timer.SetInterval(10);
  timer.OnTimer = [&](ui::Timer&) { seen.push_back("tick"); };

  EXPECT_EQ(app->Run(), 0);
  EXPECT_THAT(seen, ElementsAre("message 1", "message 2", "after terminate"));
  EXPECT_TRUE(app->TerminateRequested());
}

TEST_F(Headless, ClosingTheMainFormEndsTheLoop) {
  auto& form = app->CreateForm<TestForm>();
  int ticks = 0;
  auto& timer = form.AddTimer("t");
  timer.SetInterval(100);
  timer.OnTimer = [&](ui::Timer&) {
    // The count stays at 3, so the timer does not fire again between closing and the return of
    // Run. The form object outlives its closing, since IsClosed is asked afterwards.
    if (++ticks == 3) form.Close();
  };
  EXPECT_EQ(app->Run(), 0);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(form.IsClosed());
}

TEST_F(Headless, AModalDialogHandlesQueuedMessagesBeforeItReturns) {
  auto& form = app->CreateForm<TestForm>();
  constexpr std::uint32_t A = platform::WM_USER + 1, B = platform::WM_USER + 2, C = platform::WM_USER + 3,
                          D = platform::WM_USER + 4;
  std::vector<std::string> seen;
  // A stays suspended inside ShowMessage while the box's own loop delivers whatever else is
  // queued, so B runs between A's two entries.
  form.OnMessage(A, [&](const platform::WindowMessage&) {
    seen.push_back("A begins");
    app->ShowMessage("Job failed");
    seen.push_back("A ends");
  });
  form.OnMessage(B, [&](const platform::WindowMessage&) {
    bool yes = app->AskYesNoWarning("Download now?");
    seen.push_back(yes ? "B yes" : "B no");
  });
  form.OnMessage(C, [&](const platform::WindowMessage&) { seen.push_back("C"); });
  form.OnMessage(D, [&](const platform::WindowMessage&) { seen.push_back("D"); });

  // The first box stays open while B (queued) runs its own, nested, dialog and
  // while the person... posts C and sends D.
  backend.QueueAnswer(ui::DialogButton::Ok, [&] {
    // Runs after B has finished, while the first box is still open. D is sent and so runs inside
    // this call, while C only joins the queue; that is why D precedes C although C was posted
    // first. C still comes before "A ends", since the box empties the queue before returning.
    platform::PostMessage(form.Handle(), C, 0, 0);
    platform::SendMessage(form.Handle(), D, 0, 0);
  });
  // Answers are used in the order the dialogs open: Ok goes to A's box, No to the question B asks
  // while that box is up.
  backend.QueueAnswer(ui::DialogButton::No);
  platform::PostMessage(form.Handle(), A, 0, 0);
  platform::PostMessage(form.Handle(), B, 0, 0);
  backend.DispatchPosted();

  EXPECT_THAT(seen, ElementsAre("A begins", "B no", "D", "C", "A ends"));
  ASSERT_EQ(backend.Dialogs().size(), 2u);
  EXPECT_EQ(backend.Dialogs()[0].Request.Text, "Job failed");
  EXPECT_EQ(backend.Dialogs()[0].Request.Caption, "Velmoran");
  EXPECT_EQ(backend.Dialogs()[1].Request.Caption, "Warning");
  EXPECT_EQ(app->ModalDepth(), 0);
}

TEST_F(Headless, MessagesArriveInPostingOrderAndSentOnesRunAtOnce) {
  auto& first = app->CreateForm<TestForm>();
  auto& second = app->CreateForm<TestForm>();
  std::vector<std::string> seen;
  auto record = [&](const char* who) {
    return [&seen, who](const platform::WindowMessage& m) { seen.push_back(who + std::to_string(m.wParam)); };
  };
  first.OnMessage(5034, record("first "));
  second.OnMessage(5034, record("second "));
  first.OnMessage(9999, nullptr);  // no handler: ignored

  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(platform::PostMessage(i % 2 ? second.Handle() : first.Handle(), 5034, i, 0));
      ASSERT_TRUE(platform::PostMessage(first.Handle(), 9999, i, 0));
    }
  });
  // Dispatches on this thread while the worker may still be posting, so the handlers and this
  // condition use seen on one thread.
  ASSERT_TRUE(backend.RunUntil([&] { return seen.size() == 100; }));
  worker.join();
  // The worker posts a 9999 after its last 5034, so RunUntil may stop with a message still queued;
  // it must not add an entry.
  backend.DispatchPosted();
  ASSERT_EQ(seen.size(), 100u);
  // Entry i must be message i although the numbers alternate between two windows: posting order
  // holds across forms, not just within one.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], (i % 2 ? "second " : "first ") + std::to_string(i));

  seen.clear();
  platform::PostMessage(first.Handle(), 5034, 1, 0);
  // Sending calls the handler before it returns and so overtakes message 1, which waits for
  // DispatchPosted.
  platform::SendMessage(first.Handle(), 5034, 2, 0);
  seen.push_back("sent returned");
  backend.DispatchPosted();
  EXPECT_THAT(seen, ElementsAre("first 2", "sent returned", "first 1"));
}

TEST_F(Headless, PostsToAFormThatIsGoneAreRefused) {
  platform::WindowHandle handle;
  {
    ui::HeadlessBackend other;
    // The fixture's application is dropped before another is made. At the end of the block
    // shortLived is destroyed before other, the backend it was given.
    app.reset();
    ui::Application shortLived(other);
    handle = shortLived.CreateForm<TestForm>().Handle();
    EXPECT_TRUE(platform::IsWindow(handle));
  }
  EXPECT_FALSE(platform::PostMessage(handle, 1025, 0, 0));
  EXPECT_FALSE(platform::SendMessage(handle, 1025, 0, 0));
}

// Every kind of handler: the exception's message goes to the error box, the rest
// of that handler is skipped, and the application carries on.
TEST(HeadlessErrors, AnExceptionEscapingAHandlerIsShownAndTheLoopGoesOn) {
  // trigger attaches fail to one kind of handler and then makes that handler fire through the
  // route the case is named for.
  struct Case {
    const char* name;
    std::function<void(TestForm&, ui::HeadlessBackend&, std::function<void()> fail)> trigger;
  };
  const std::vector<Case> cases = {
      {"show",
       [](TestForm& f, ui::HeadlessBackend& b, auto fail) {
         f.OnShow = [fail](ui::Control&) { fail(); };
         b.App().ShowMainForm();
       }},
      {"posted message",
       [](TestForm& f, ui::HeadlessBackend& b, auto fail) {
         f.OnMessage(1025, [fail](const platform::WindowMessage&) { fail(); });
         platform::PostMessage(f.Handle(), 1025, 0, 1);
         b.DispatchPosted();
       }},
      {"sent message",
       [](TestForm& f, ui::HeadlessBackend&, auto fail) {
         f.OnMessage(1027, [fail](const platform::WindowMessage&) { fail(); });
         // Still true: the exception is caught before it reaches the sender, so a message whose
         // handler throws counts as delivered.
         EXPECT_TRUE(platform::SendMessage(f.Handle(), 1027, 0, 0));
       }},
      {"click",
       [](TestForm& f, ui::HeadlessBackend&, auto fail) {
         auto& button = f.Add<ui::Button>("Button1");
         button.OnClick = [fail](ui::Control&) { fail(); };
         button.Click();
       }},
      {"timer",
       [](TestForm& f, ui::HeadlessBackend& b, auto fail) {
         auto& t = f.AddTimer("Timer1");
         t.SetInterval(100);
         t.OnTimer = [fail, &t](ui::Timer&) {
           // Switched off before failing, as nothing after the throw would run.
           t.SetEnabled(false);
           fail();
         };
         b.AdvanceTime(100ms);
       }},
      {"paint",
       [](TestForm& f, ui::HeadlessBackend& b, auto fail) {
         auto& box = f.Add<ui::PaintBox>("PaintBox1");
         box.OnPaint = [fail](ui::Control&) { fail(); };
         // Repaint does not paint on a form that has not been shown, so the form is shown first.
         // Showing does not itself call OnPaint, otherwise there would be two errors.
         b.App().ShowMainForm();
         box.Repaint();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::HeadlessBackend backend;
    ui::Application app(backend);
    auto& form = app.CreateForm<TestForm>();
    bool restRan = false;
    c.trigger(form, backend, [&] {
      throw std::runtime_error(std::string("boom in ") + c.name);
      restRan = true;
    });
    EXPECT_FALSE(restRan);
    EXPECT_THAT(backend.Errors(), ElementsAre(std::string("boom in ") + c.name));

    int after = 0;
    form.OnMessage(2000, [&](const platform::WindowMessage&) { ++after; });
    platform::PostMessage(form.Handle(), 2000, 0, 0);
    backend.DispatchPosted();
    EXPECT_EQ(after, 1) << "the loop goes on";
  }

  struct ThrowsOnCreate : ui::Form {
    explicit ThrowsOnCreate(ui::Application& app) : Form(app) {
      // Set in the constructor because CreateForm fires OnCreate before it returns, too early for
      // the caller to attach a handler.
      OnCreate = [](ui::Control&) { throw std::runtime_error("boom in create"); };
    }
  };
  ui::HeadlessBackend backend;
  ui::Application app(backend);
  app.CreateForm<ThrowsOnCreate>();
  EXPECT_THAT(backend.Errors(), ElementsAre("boom in create"));
  EXPECT_NE(app.MainForm(), nullptr) << "the form exists all the same";
}

TEST_F(Headless, AMissingPictureLeavesTheImageEmptyAndIsLogged) {
  auto& form = app->CreateForm<TestForm>();
  auto& image = form.Add<ui::Image>("Image1");
  EXPECT_FALSE(image.LoadFromFile("/nonexistent/background.jpg"));
  EXPECT_FALSE(image.HasPicture());
  EXPECT_THAT(logged, ElementsAre("Picture file not found: /nonexistent/background.jpg"));

  testsupport::TempDir folder;
  const std::string file = folder.Write("velmoran_ui_picture.png",
                                        "not really a picture; the headless backend only looks for the file");
  EXPECT_TRUE(image.LoadFromFile(file));
  EXPECT_TRUE(image.HasPicture());
  EXPECT_THAT(backend.LoadedPictures(), ElementsAre(file));
}

// The launcher's settings panel makes a label and two buttons per row at run
// time, shares one click handler among the buttons and finds a button's label
// by geometry among the panel's children.
TEST_F(Headless, RunTimeControlsAreFoundByGeometryAndShareAHandler) {
  auto& form = app->CreateForm<TestForm>();
  auto& panel = form.Add<ui::Panel>("Panel1");
  panel.SetBounds(16, 16, 509, 361);
  // Takes the last label right of x 200 whose top lies strictly between the button's top and
  // bottom, or null if none does. The left limit leaves out the row captions at 22. In the second
  // row the button spans 147 to 172, so the value label at 149 fits and those at 115 and 182 do
  // not.
  auto findValueLabel = [&](ui::Control& button) -> ui::Label* {
    ui::Label* found = nullptr;
    for (ui::Control* c : panel.Controls())
      if (auto* l = ui::As<ui::Label>(c))
        if (l->Left() > 200 && l->Top() > button.Top() && l->Top() < button.Top() + button.Height()) found = l;
    return found;
  };
  ui::Control::Handler higher = [&](ui::Control& sender) {
    if (ui::Label* l = findValueLabel(sender)) l->SetTag(l->Tag() + 1);
  };
  std::vector<ui::Button*> buttons;
  for (int top : {115, 149, 182}) {
    auto& row = panel.Add<ui::Label>();
    row.SetBounds(22, top, 100, 20);
    auto& value = panel.Add<ui::Label>();
    value.SetBounds(240, top, 100, 20);
    auto& button = panel.Add<ui::Button>();
    button.SetBounds(350, top - 2, 25, 25);
    button.OnClick = higher;
    buttons.push_back(&button);
  }
  buttons[1]->Click();
  buttons[1]->Click();
  buttons[2]->Click();
  std::vector<std::int64_t> tags;
  // Left 240 picks out the value labels in the order the rows were made, so two clicks on the
  // second button and one on the third read 0, 2, 1.
  for (ui::Control* c : panel.Controls())
    if (c->Left() == 240) tags.push_back(c->Tag());
  EXPECT_THAT(tags, ElementsAre(0, 2, 1));
  EXPECT_EQ(buttons[0]->Width(), buttons[0]->Height()) << "25 x 25: the default button height";
  EXPECT_EQ(buttons[0]->Parent(), &panel);
  EXPECT_EQ(buttons[0]->OwnerForm(), &form);

  // z-order: a panel brought to front lies above the controls made after it.
  auto& image = form.Add<ui::Image>("Image1");
  // Controls() runs from the back of the z-order to the front, so back() is the topmost control.
  EXPECT_EQ(form.Controls().back(), &image);
  panel.BringToFront();
  EXPECT_EQ(form.Controls().back(), &panel);
  panel.SendToBack();
  EXPECT_EQ(form.Controls().front(), &panel);
}

TEST_F(Headless, ControlsFollowTheFormFontUntilTheyHaveTheirOwn) {
  auto& form = app->CreateForm<TestForm>();
  ui::Font font;
  font.Name = "Tahoma";
  font.Height = -11;
  font.Color = ui::clWhite;
  form.SetFont(font);
  auto& panel = form.Add<ui::Panel>();
  auto& inherits = panel.Add<ui::Label>();
  auto& own = panel.Add<ui::Label>();
  // A point size becomes a negative pixel height: 12 * 96 / 72 = 16, stored as -16. The face name
  // set on the form is kept.
  own.SetFontSize(12);
  // Red is the low byte: 205 + 156 * 256 + 88 * 65536 = 5807309, the number checked below.
  own.SetFontColor(ui::RGBColor(205, 156, 88));
  EXPECT_EQ(inherits.GetFont(), font);
  EXPECT_EQ(own.GetFont().Height, -16) << "12 points at 96 dots per inch";
  EXPECT_EQ(own.FontColor(), 5807309u);
  EXPECT_EQ(own.GetFont().Name, "Tahoma");

  // Changed after the labels were made, so inherits has to pick it up through the panel, while own
  // keeps the colour it was given.
  form.SetFontColor(ui::clRed);
  EXPECT_EQ(inherits.FontColor(), ui::clRed);
  EXPECT_EQ(own.FontColor(), 5807309u);
}

TEST_F(Headless, DialogsTakeTheScriptedAnswerElseTheDefaultButton) {
  app->CreateForm<TestForm>();
  // With no answer queued, the default button passed in decides the result.
  EXPECT_FALSE(app->AskYesNoWarning("Update?", ui::DialogButton::No));
  EXPECT_TRUE(app->AskYesNoWarning("Update?", ui::DialogButton::Yes));
  backend.QueueAnswer(ui::DialogButton::No);
  // The queued No is used here. This free function and engine::App() below reach the same
  // application, so their dialogs join the same list at indexes 2 and 3.
  EXPECT_FALSE(ui::AskYesNoWarning("Update?"));
  engine::App().ShowMessage("Done");

  ASSERT_EQ(backend.Dialogs().size(), 4u);
  const ui::DialogRequest& warning = backend.Dialogs()[0].Request;
  EXPECT_EQ(warning.Kind, ui::DialogKind::Warning);
  EXPECT_EQ(warning.Caption, "Warning");
  EXPECT_THAT(warning.Buttons, ElementsAre(ui::DialogButton::Yes, ui::DialogButton::No));
  EXPECT_EQ(warning.DefaultButton, ui::DialogButton::No);
  EXPECT_STREQ(ui::ButtonCaption(warning.Buttons[0]), "&Yes");
  EXPECT_STREQ(ui::ButtonCaption(warning.Buttons[1]), "&No");
  const ui::DialogRequest& box = backend.Dialogs()[3].Request;
  EXPECT_EQ(box.Kind, ui::DialogKind::Message);
  EXPECT_EQ(box.Caption, "Velmoran") << "titled with the application title";
  EXPECT_EQ(box.Text, "Done");
  EXPECT_THAT(box.Buttons, ElementsAre(ui::DialogButton::Ok));
}

// The cases fix the order of precedence: a final state beats the colour, a status label that is
// red and visible gives 1, and otherwise the code is 0. A code set by hand is returned as it is.
TEST(HeadlessExitCode, FollowsTheFinalStateElseTheStatusColour) {
  struct Case {
    const char* name;
    std::function<void(ui::Application&, TestForm&, ui::Label&)> act;
    int code;
  };
  const std::vector<Case> cases = {
      {"nothing said", [](auto&, auto&, auto&) {}, 0},
      {"red status", [](auto&, auto&, ui::Label& l) { l.SetFontColor(ui::clRed); }, 1},
      {"red status hidden",
       [](auto&, auto&, ui::Label& l) {
         l.SetFontColor(ui::clRed);
         l.Hide();
       },
       0},
      {"final success", [](auto&, TestForm& f, auto&) { f.ReachedFinalState(ui::FinalState::Success); }, 0},
      {"final error", [](auto&, TestForm& f, auto&) { f.ReachedFinalState(ui::FinalState::Error); }, 1},
      {"final success over red",
       [](auto&, TestForm& f, ui::Label& l) {
         l.SetFontColor(ui::clRed);
         f.ReachedFinalState(ui::FinalState::Success, "Done");
       },
       0},
      {"explicit", [](ui::Application& a, auto&, auto&) { a.SetExitCode(3); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::HeadlessBackend backend;
    ui::Application app(backend);
    auto& form = app.CreateForm<TestForm>();
    auto& status = form.Add<ui::Label>("lbStatus");
    status.SetCaption("Downloading");
    form.SetStatusLabel(&status);
    c.act(app, form, status);
    EXPECT_EQ(app.ExitCode(), c.code);
  }
}

TEST_F(Headless, StatusLabelChangesAreRecordedWithTheirColour) {
  auto& form = app->CreateForm<TestForm>();
  auto& status = form.Add<ui::Label>("Label1");
  form.SetStatusLabel(&status);
  auto setStatus = [&](const std::string& text, bool error) {
    status.SetCaption(text);
    status.SetFontColor(error ? ui::clRed : ui::clWhite);
  };
  setStatus("Connecting", false);
  status.SetCaption("Connecting.");
  // A new caption starts a history line and a colour change afterwards corrects that line: the
  // label is still white when this text arrives, yet one entry remains, in red.
  setStatus("Error: refused", true);
  form.Add<ui::Label>("other").SetCaption("not the status");
  EXPECT_THAT(backend.StatusHistory(),
              ElementsAre(ui::StatusLine{"Connecting", ui::clWhite}, ui::StatusLine{"Connecting.", ui::clWhite},
                          ui::StatusLine{"Error: refused", ui::clRed}));
}

// The demo form's paint box, drawn headless, against the rectangles and lines
// it should draw: black box, silver progress strip (3 of 4), one green bar with
// a top line per non-zero entry, right and bottom edges excluded.
TEST_F(Headless, DemoPaintBoxDrawsTheExpectedRectangles) {
  auto& form = app->CreateForm<demo::TfrmDemo>(
      demo::Pictures{"/missing/bg.jpg", "/missing/logo.png", "/missing/e.bmp"});
  form.PaintBox1->Repaint();
  EXPECT_EQ(backend.PaintCount(*form.PaintBox1), 0) << "a form not shown yet does not paint";

  app->ShowMainForm();
  form.PaintBox1->Repaint();
  using Op = ui::CanvasOp;
  const ui::TColor fill = ui::RGBColor(0, 32, 0), top = ui::RGBColor(0, 160, 0);
  // Worked out from the 200 by 60 box: a slot is 196 / 10 = 19 columns, bar i runs from 19 * i + 6
  // to 19 * i + 23, and its top is 54 - height * 54 / 70 in whole numbers. For 25 that is 54 - 19
  // = 35. The zero at index 3 keeps its slot, so the next bar starts at 82.
  std::vector<Op> expected = {
      Op::Fill(0, 0, 200, 60, ui::clBlack), Op::Fill(2, 54, 149, 58, ui::clSilver),  // 3 * 196 / 4 = 147 columns
      Op::Fill(6, 47, 23, 54, fill),        Op::Line(6, 47, 23, 47, top),            // 10
      Op::Fill(25, 35, 42, 54, fill),       Op::Line(25, 35, 42, 35, top),           // 25
      Op::Fill(44, 24, 61, 54, fill),       Op::Line(44, 24, 61, 24, top),           // 40; 0 draws nothing
      Op::Fill(82, 12, 99, 54, fill),       Op::Line(82, 12, 99, 12, top),           // 55
      Op::Fill(101, 0, 118, 54, fill),      Op::Line(101, 0, 118, 0, top),           // 70: the full height
      Op::Fill(120, 27, 137, 54, fill),     Op::Line(120, 27, 137, 27, top),         // 35
  };
  const auto& got = backend.LastPaint(*form.PaintBox1);
  // Stops the test on a different count, as the loop below could otherwise index past the end of
  // expected.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(ui::ToString(got[i]), ui::ToString(expected[i])) << i;

  // Invalidate paints only when the test lets the "system" paint.
  form.Done = 4;
  // Only marks the box, so the count stays at 1 until PaintInvalidated runs. The redraw picks up
  // the new Done: 4 * 196 / 4 = 196 columns, from 2 to 198.
  form.PaintBox1->Invalidate();
  EXPECT_EQ(backend.PaintCount(*form.PaintBox1), 1);
  backend.PaintInvalidated();
  EXPECT_EQ(backend.PaintCount(*form.PaintBox1), 2);
  EXPECT_EQ(ui::ToString(backend.LastPaint(*form.PaintBox1)[1]), ui::ToString(Op::Fill(2, 54, 198, 58, ui::clSilver)));
  EXPECT_EQ(logged.size(), 3u) << "three missing pictures logged";
}

}  // namespace

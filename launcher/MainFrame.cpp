// TfrmMainFrame: components, start-up sequence, status line, timer and link.
#include "launcher/MainFrame.h"

#include <utility>

#include "engine/EngineState.h"
#include "engine/Log.h"
#include "launcher/HWData.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "ui/ProgramWindow.h"

#ifndef VELMORAN_LAUNCHER_PICTURES
// An empty fallback keeps the file compiling when the build does not define the picture folder.
#define VELMORAN_LAUNCHER_PICTURES ""
#endif

namespace launcher {

namespace {

const char kBackgroundPicture[] = "background.jpg";
const char kLogoPicture[] = "logo.png";
const char kEmblemPicture[] = "emblem.bmp";

const char kInitialStatus[] = "Checking for the updates online ... ";
const char k32BitMessage[] = "We are sorry but you have 32 bit Windows. Velmoran require 64 bit Windows 7,8 or 10";
const char kLowMemoryMessage[] =
    "You have less than 3GB RAM. This is not enough to run Velmoran. Please upgrade your hardware";
// The limit is in megabytes and lies under 3 * 1024 = 3072, so a machine that reports 2900 passes
// although the message speaks of 3GB; 2799 is refused and 2800 is accepted.
constexpr std::uint32_t kMinimumMemoryMB = 2800;

const char kAlphaNotice[] =
    "This is Alpha version of the game. If you will have problem to start game download new installer";
const char kLegalNotice[] = "(c) Velmoran Games";

ui::Font TahomaWhite(int height, bool bold = false) {
  ui::Font font;
  font.Name = "Tahoma";
  font.Height = height;
  font.Bold = bold;
  font.Color = ui::clWhite;
  return font;
}

}  // namespace

// The constructor puts file names directly behind this result, so the text must bring its own
// trailing separator.
std::string PictureFolder() { return ui::PictureFolder("launcher", VELMORAN_LAUNCHER_PICTURES, kBackgroundPicture); }

// Rounds to the nearest GB, and an exact half goes to the even number: 1536 MB is 1 rest 512 and
// becomes 2, 2560 MB is 2 rest 512 and stays 2, and 2800 MB is 2 rest 752 and becomes 3.
std::uint32_t MemoryInGB(std::uint32_t memoryMB) {
  std::uint32_t whole = memoryMB / 1024;
  const std::uint32_t rest = memoryMB % 1024;
  if (rest > 512 || (rest == 512 && whole % 2 == 1)) ++whole;
  return whole;
}

// Nothing is put between the card text and "Memory:", so any line break there has to come from
// VideoCardLine. The rating text is later appended to this caption and starts with its own CR.
std::string HardwareSummary(const std::string& videoCards, std::uint32_t memoryMB) {
  return "Your Hardware Detected\r" + std::string("Video Card(s):") + VideoCardLine(videoCards) +
         "Memory: " + platform::DecimalText(MemoryInGB(memoryMB)) + " GB";
}

TfrmMainFrame::TfrmMainFrame(ui::Application& app)
    : ui::Form(app), FSession(std::make_unique<engine::UpdateSession>(Handle())) {
  SetCaption("Velmoran");
  SetClientSize(542, 395);
  SetBorderStyle(ui::BorderStyle::Single);
  SetPosition(ui::FormPosition::ScreenCenter);
  SetColor(ui::clBtnFace);
  SetFont(TahomaWhite(-11));

  const std::string pictures = PictureFolder();
  const std::string site = engine::VendorSiteRoot();

  Image1 = &Add<ui::Image>("Image1");
  Image1->SetBounds(0, 0, 542, 395);
  Image1->SetAlign(ui::Align::Client);
  Image1->SetCenter(true);
  Image1->LoadFromFile(pictures + kBackgroundPicture);

  Image2 = &Add<ui::Image>("Image2");
  Image2->SetBounds(177, 8, 357, 137);
  Image2->LoadFromFile(pictures + kLogoPicture);

  Label6 = &Add<ui::Label>("Label6");
  Label6->SetAutoSize(false);
  Label6->SetBounds(13, 136, 521, 69);
  Label6->SetAlignment(ui::Alignment::Center);
  Label6->SetLayout(ui::TextLayout::Center);

  Label1 = &Add<ui::Label>("Label1");
  Label1->SetAutoSize(false);
  Label1->SetBounds(8, 187, 521, 93);
  Label1->SetAlignment(ui::Alignment::Center);
  Label1->SetLayout(ui::TextLayout::Center);
  Label1->SetCaption(kInitialStatus);

  Button1 = &Add<ui::Button>("Button1");
  Button1->SetBounds(349, 300, 168, 33);
  Button1->SetCaption("Play");
  Button1->SetFont(TahomaWhite(-16, true));
  Button1->SetDefault(true);
  Button1->SetTabOrder(0);
  Button1->Hide();
  Button1->OnClick = [this](ui::Control& sender) { Button1Click(sender); };

  Button2 = &Add<ui::Button>("Button2");
  Button2->SetBounds(24, 300, 168, 33);
  Button2->SetCaption("Video Settings");
  Button2->SetFont(TahomaWhite(-12));
  Button2->SetDefault(true);
  Button2->SetTabOrder(2);
  Button2->Hide();
  Button2->OnClick = [this](ui::Control& sender) { Button2Click(sender); };

  // Between the two buttons, where nothing else is drawn; shown with them.
  lbVerify = &Add<ui::Label>("lbVerify");
  lbVerify->SetLeft(240);
  lbVerify->SetTop(310);
  lbVerify->SetCaption("Verify files");
  lbVerify->SetFont(TahomaWhite(-12));
  ui::StyleAsLink(*lbVerify);
  lbVerify->SetHint("Check every game file and repair the damaged ones");
  lbVerify->Hide();
  lbVerify->OnClick = [this](ui::Control& sender) { VerifyFilesClick(sender); };

  Label4 = &Add<ui::Label>("Label4");
  Label4->SetLeft(20);
  Label4->SetTop(353);
  Label4->SetCaption(kAlphaNotice);
  Label4->SetFont(TahomaWhite(-11));

  Label3 = &Add<ui::Label>("Label3");
  Label3->SetLeft(481);
  Label3->SetTop(353);
  Label3->SetCaption("here");
  Label3->SetHint(site + "/download");
  ui::StyleAsLink(*Label3);
  Label3->OnClick = [this](ui::Control& sender) { Label3Click(sender); };

  Label2 = &Add<ui::Label>("Label2");
  Label2->SetLeft(20);
  Label2->SetTop(377);
  Label2->SetCaption(site);
  Label2->SetHint(site);
  ui::StyleAsLink(*Label2);

  Label5 = &Add<ui::Label>("Label5");
  Label5->SetLeft(420);
  Label5->SetTop(377);
  Label5->SetCaption(kLegalNotice);
  Label5->SetFont(TahomaWhite(-11));

  Image3 = &Add<ui::Image>("Image3");
  Image3->SetBounds(398, 369, 22, 25);
  Image3->SetStretch(true);
  Image3->LoadFromFile(pictures + kEmblemPicture);

  // --- the video-settings panel (coordinates inside it)
  Panel1 = &Add<ui::Panel>("Panel1");
  // 16 pixels higher and 9 shorter than first drawn, so that it ends above the
  // footer: the alpha notice, its link and the emblem stay readable while the
  // settings are edited. Everything inside keeps its place.
  Panel1->SetBounds(500, 0, 509, 352);
  Panel1->SetColor(ui::clBlack);
  Panel1->SetBevel(false);
  Panel1->SetCaption(" ");
  Panel1->SetTabOrder(1);
  Panel1->Hide();

  Shape1 = &Panel1->Add<ui::Shape>("Shape1");
  Shape1->SetBounds(0, 0, 509, 352);
  Shape1->SetAlign(ui::Align::Client);
  Shape1->SetPenColor(4932665);  // red 57, green 68, blue 75
  Shape1->SetPenWidth(3);
  Shape1->SetFilled(false);

  Label15 = &Panel1->Add<ui::Label>("Label15");
  Label15->SetAutoSize(false);
  Label15->SetBounds(14, 9, 485, 24);
  Label15->SetAlignment(ui::Alignment::Center);
  Label15->SetCaption("Video Settings");
  Label15->SetFont(TahomaWhite(-20));

  auto rowLabel = [this](const char* name, int top, const char* caption) {
    ui::Label& label = Panel1->Add<ui::Label>(name);
    label.SetLeft(22);
    label.SetTop(top);
    label.SetCaption(caption);
    label.SetFont(TahomaWhite(-16));
    return &label;
  };
  Label16 = rowLabel("Label16", 48, "Full Screen");
  Label7 = rowLabel("Label7", 81, "Video Quality");
  Label8 = rowLabel("Label8", 115, "View Distance");
  Label9 = rowLabel("Label9", 149, "AntiAliasing");
  Label10 = rowLabel("Label10", 182, "Post Process");
  Label11 = rowLabel("Label11", 216, "Shadows");
  Label12 = rowLabel("Label12", 250, "Textures");
  Label13 = rowLabel("Label13", 284, "Effects");

  CheckBox1 = &Panel1->Add<ui::CheckBox>("CheckBox1");
  CheckBox1->SetBounds(140, 48, 97, 17);
  CheckBox1->SetCaption("CheckBox1");
  CheckBox1->SetTabOrder(1);

  TrackBar1 = &Panel1->Add<ui::TrackBar>("TrackBar1");
  TrackBar1->SetBounds(140, 82, 365, 32);
  TrackBar1->SetRange(0, 100);
  TrackBar1->SetPosition(70);
  TrackBar1->SetLineSize(10);
  TrackBar1->SetPageSize(10);
  TrackBar1->SetFrequency(10);
  TrackBar1->SetThumbLength(15);
  TrackBar1->SetTabOrder(0);

  Button3 = &Panel1->Add<ui::Button>("Button3");
  Button3->SetBounds(268, 320, 231, 30);
  Button3->SetCaption("Apply");
  Button3->SetFont(TahomaWhite(-15, true));
  Button3->SetTabOrder(2);
  Button3->OnClick = [this](ui::Control& sender) { Button3Click(sender); };

  Button4 = &Panel1->Add<ui::Button>("Button4");
  Button4->SetBounds(14, 320, 231, 30);
  Button4->SetCaption("Back");
  Button4->SetFont(TahomaWhite(-15));
  Button4->SetTabOrder(3);
  Button4->OnClick = [this](ui::Control& sender) { Button4Click(sender); };

  Timer1 = &AddTimer("Timer1");
  Timer1->SetInterval(2000);
  Timer1->SetEnabled(true);
  Timer1->OnTimer = [this](ui::Timer& sender) { Timer1Timer(sender); };

  SetActiveControl(Button1);
  SetStatusLabel(Label1);
  OnInterrupt = [this] { return InterruptedText(); };

  OnCreate = [this](ui::Control& sender) { FormCreate(sender); };
  OnShow = [this](ui::Control& sender) { FormShow(sender); };
  OnMessage(engine::MSG_TRANSFER_DONE, [this](const platform::WindowMessage& m) { WMTransferDone(m); });
}

// The worker goes first: it may still post to this window, whose handle stays
// registered until the Form base goes (a post to it is then dropped).
TfrmMainFrame::~TfrmMainFrame() {
  FSession.reset();  // a check still running stops and its thread is waited for
  FDownloader.reset();
  FDownloadList.reset();
}

void TfrmMainFrame::FormCreate(ui::Control&) {
  FManifestXml = engine::CreateXmlDocument();
  SetDoubleBuffered(true);
  CreateConfigParams();
}

void TfrmMainFrame::FormShow(ui::Control&) {
  // 1. The game needs a 64-bit system; nothing else is asked on a 32-bit one.
  if (!Is64BitWindows()) {
    // showError comes back after asking for the end, so the return below it is what keeps the
    // remaining steps from running.
    showError(k32BitMessage);
    return;
  }
  // 2.-4. Video cards, memory and the summary.
  FVideoCards = getVideoCardData();
  // Kept in megabytes for the limit and the rating request; only the summary rounds it to GB.
  const std::uint32_t memory = getmemorysize();
  Label6->SetCaption(HardwareSummary(FVideoCards, memory));
  // 5. Too little memory: the message now, the end once the steps below have run.
  if (memory < kMinimumMemoryMB) showError(kLowMemoryMessage);
  // 6. The game's settings as the player left them.
  LoadGameSettings();
  // 7. The registry record and the installation identifier.
  const RegistryRecord record = ReadRegistryRecord(FVideoCards);
  // Steps 8 and 9 test this field for being empty, so a stored but empty configuration counts as
  // none. Nothing is caught in this method: a failed store of the identifier, or a settings file
  // that cannot be written in step 8, ends it before any request starts.
  if (record.SuggestedConfig) FSuggestedConfig = *record.SuggestedConfig;
  // 8. Until a configuration is known, the game gets the identifier too.
  if (FSuggestedConfig.empty()) WriteServerHWId(record.HwId);
  // 9. A known card with a stored configuration goes straight to the update check.
  if (ChooseStartRequest(record.VideoMatches, FSuggestedConfig) == StartRequest::CheckForUpdates) {
    CheckForUpdates();
  } else {
    // A changed card comes here even with a stored configuration, although step 8 then wrote no
    // identifier.
    RequestHardwareRating(record.HwId, FVideoCards, memory);
  }
  // 10.
  BringToFront();
}

// Shows the message in the status line and in a box, then asks for the end of the program. It
// returns to its caller, which goes on unless it returns too.
void TfrmMainFrame::showError(const std::string& msg) {
  // The timer stops first: ticks can still arrive while the message box is open, and they would
  // add dots to the error text or start another check.
  Timer1->SetEnabled(false);
  Label1->SetCaption(msg);
  GetApplication().ShowMessage(msg);
  GetApplication().Terminate();
  ReachedFinalState(ui::FinalState::Error, msg);
}

void TfrmMainFrame::Timer1Timer(ui::Timer&) {
  // The state is read again by the next test, so if this call sets it to running, the same tick
  // already adds a dot.
  if (FCheckState == kCheckRetry) CheckForUpdates();
  // At 2000 ms a tick, ten seconds of checking add five dots; a new caption starts without them.
  if (Label1->Visible() && FCheckState == kCheckRunning) Label1->SetCaption(Label1->Caption() + ".");
}

// Names the step that was interrupted by quoting the status line, including any dots added so far.
// With a hidden or empty label the "at" part is left out and the sentence simply ends after the
// interrupt's name.
std::string TfrmMainFrame::InterruptedText() {
  std::string text = "Stopped by " + platform::InterruptName();
  if (Label1->Visible() && !Label1->Caption().empty()) text += " at \"" + Label1->Caption() + "\"";
  text += ". The next start checks again from the beginning.";
  try {
    // Only an IOError is absorbed, so a log that cannot be written does not cost the caller the
    // text; other exceptions pass through.
    engine::addToLog(text);
  } catch (const engine::IOError&) {
    // The terminal still gets the line.
  }
  return text;
}

void TfrmMainFrame::SetStatus(const std::string& text, bool isError) {
  Label1->SetCaption(text);
  // The colour is set on every call, so a normal status after an error turns white again. Unlike
  // showError, this leaves the timer running and the program open.
  Label1->SetFontColor(isError ? ui::clRed : ui::clWhite);
}

void TfrmMainFrame::Label3Click(ui::Control& sender) {
  // A sender that is not a label is ignored.
  if (auto* label = ui::As<ui::Label>(sender)) platform::TheShell().Execute(label->Hint(), platform::ShellVerb::Open);
}

}  // namespace launcher

/*
 * Builds a fixed-size window in one constructor and draws its progress box by hand. The
 * constructor adds the controls from back to front, loads the pictures and wires up two handlers:
 * a one-second timer that appends a dot to the status label, and a paint handler. Painting reads
 * the public Bars, Done and Total afresh, so whoever changes them must repaint or invalidate the
 * box to see the effect.
 */
#include "demo_form.h"

namespace demo {

using namespace ui;

TfrmDemo::TfrmDemo(Application& app, Pictures pictures) : Form(app), pictures_(std::move(pictures)) {
  SetCaption("Velmoran demo");
  SetClientSize(542, 395);
  SetBorderStyle(BorderStyle::Single);
  SetPosition(FormPosition::ScreenCenter);
  SetColor(clBtnFace);
  Font f;
  f.Name = "Tahoma";
  f.Height = -11;
  f.Color = clWhite;
  SetFont(f);

  Image1 = &Add<Image>("Image1");
  Image1->SetAlign(Align::Client);
  Image1->SetCenter(true);
  // A file that cannot be found leaves the image empty and writes a log line; the form is built
  // all the same.
  Image1->LoadFromFile(pictures_.Background);

  Image2 = &Add<Image>("Image2");
  Image2->SetBounds(177, 8, 357, 137);
  Image2->SetStretch(true);
  Image2->LoadFromFile(pictures_.Logo);

  Label6 = &Add<Label>("Label6");
  Label6->SetBounds(13, 136, 521, 69);
  Label6->SetAutoSize(false);
  Label6->SetAlignment(Alignment::Center);
  Label6->SetLayout(TextLayout::Center);
  Label6->SetCaption("Your Hardware Detected\rVideo Card(s):Demo Graphics 9000\rMemory: 16 GB");

  Label1 = &Add<Label>("Label1");
  Label1->SetBounds(8, 187, 521, 40);
  Label1->SetAutoSize(false);
  Label1->SetAlignment(Alignment::Center);
  Label1->SetLayout(TextLayout::Center);
  Label1->SetCaption("Checking for the updates online ... ");
  // The exit code can follow this label: visible red text gives 1 unless a final state says
  // otherwise.
  SetStatusLabel(Label1);

  PaintBox1 = &Add<PaintBox>("PaintBox1");
  PaintBox1->SetBounds(20, 232, 200, 60);
  PaintBox1->OnPaint = [this](Control& s) { PaintBox1Paint(s); };

  Button1 = &Add<Button>("Button1");
  Button1->SetBounds(349, 300, 168, 33);
  Button1->SetCaption("Play");
  Button1->SetFontHeight(-16);
  Button1->SetFontBold(true);
  Button1->SetDefault(true);
  Button1->SetTabOrder(0);

  Button2 = &Add<Button>("Button2");
  Button2->SetBounds(24, 300, 168, 33);
  Button2->SetCaption("Video Settings");
  Button2->SetFontHeight(-12);
  Button2->SetTabOrder(2);

  auto& label4 = Add<Label>("Label4");
  label4.SetBounds(20, 353, 0, 0);
  label4.SetCaption("This is Alpha version of the game. If you will have problem to start game download new installer");

  Label2 = &Add<Label>("Label2");
  Label2->SetBounds(20, 377, 0, 0);
  Label2->SetCaption("http://www.velmoran.com");
  Label2->SetHint("http://www.velmoran.com");
  Label2->SetCursor(Cursor::HandPoint);
  Label2->SetFontUnderline(true);
  Label2->SetFontColor(16740721);

  Image3 = &Add<Image>("Image3");
  Image3->SetBounds(398, 369, 22, 25);
  Image3->SetStretch(true);
  Image3->LoadFromFile(pictures_.Emblem);

  auto& label5 = Add<Label>("Label5");
  label5.SetBounds(420, 377, 0, 0);
  label5.SetCaption("(c) Velmoran makers");

  // The settings panel, shown to the right, above everything else.
  Panel1 = &Add<Panel>("Panel1");
  // Made after the form's other controls, so it lies on top. It covers parts of Label6 and Label1
  // and ends at y 290, just above the buttons at 300.
  Panel1->SetBounds(250, 150, 280, 140);
  Panel1->SetColor(clBlack);
  Panel1->SetBevel(false);
  Panel1->SetCaption(" ");

  Shape1 = &Panel1->Add<Shape>("Shape1");
  // Unfilled, so only the 3-pixel border is drawn and the panel's black stays visible inside it.
  Shape1->SetAlign(Align::Client);
  Shape1->SetPenColor(4932665);
  Shape1->SetPenWidth(3);
  Shape1->SetFilled(false);

  Label15 = &Panel1->Add<Label>("Label15");
  Label15->SetBounds(10, 8, 260, 24);
  Label15->SetAutoSize(false);
  Label15->SetAlignment(Alignment::Center);
  Label15->SetFontHeight(-20);
  Label15->SetCaption("Video Settings");

  CheckBox1 = &Panel1->Add<CheckBox>("CheckBox1");
  CheckBox1->SetBounds(14, 40, 120, 17);
  CheckBox1->SetCaption("Full Screen");
  CheckBox1->SetChecked(true);

  TrackBar1 = &Panel1->Add<TrackBar>("TrackBar1");
  TrackBar1->SetBounds(10, 62, 260, 32);
  TrackBar1->SetRange(0, 100);
  TrackBar1->SetLineSize(10);
  TrackBar1->SetPageSize(10);
  TrackBar1->SetFrequency(10);
  TrackBar1->SetThumbLength(15);
  TrackBar1->SetPosition(70);

  // A quality row made at run time, as the launcher's settings panel does.
  auto& lower = Panel1->Add<Button>("Lower");
  lower.SetBounds(60, 98, 25, 25);
  lower.SetCaption("<");
  ValueLabel = &Panel1->Add<Label>("Value");
  ValueLabel->SetBounds(100, 100, 80, 20);
  ValueLabel->SetAutoSize(false);
  ValueLabel->SetAlignment(Alignment::Center);
  ValueLabel->SetFontSize(12);
  ValueLabel->SetFontColor(5807309);
  ValueLabel->SetCaption("High");
  auto& higher = Panel1->Add<Button>("Higher");
  higher.SetBounds(195, 98, 25, 25);
  higher.SetCaption(">");

  Timer1 = &AddTimer("Timer1");
  Timer1->SetInterval(1000);
  // Appends to whatever caption is there, so text set by SetStatus gains a dot each second too.
  Timer1->OnTimer = [this](Timer&) {
    ++Ticks;
    Label1->SetCaption(Label1->Caption() + ".");
  };

  SetActiveControl(Button1);
}

// Writes white back when isError is false, otherwise the red of an earlier error would stay on
// later text.
void TfrmDemo::SetStatus(const std::string& text, bool isError) {
  Label1->SetCaption(text);
  Label1->SetFontColor(isError ? clRed : clWhite);
}

// Black box, a silver strip at the bottom for Done/Total, and one green bar
// with a light top line per entry of Bars.
void TfrmDemo::PaintBox1Paint(Control&) {
  Canvas& c = PaintBox1->Canvas();
  int w = PaintBox1->Width(), h = PaintBox1->Height();
  c.Brush.Color = clBlack;
  c.FillRect(0, 0, w, h);
  int u = w - 4;
  // Multiplies before dividing, because 3 / 4 alone would round down to 0; 3 * 196 / 4 gives 147.
  // A Total of zero or less leaves the strip empty instead of dividing by it.
  int b = Total > 0 ? static_cast<int>(Done * u / Total) : 0;
  c.Brush.Color = clSilver;
  c.FillRect(2, h - 6, b + 2, h - 2);
  // Ten slots at least, so a few bars do not grow wide and an empty list does not divide by zero:
  // 196 / 10 gives 19 columns per slot.
  int slot = u / static_cast<int>(Bars.size() < 10 ? 10 : Bars.size());
  c.Brush.Color = RGBColor(0, 32, 0);
  c.Pen.Color = RGBColor(0, 160, 0);
  for (std::size_t i = 0; i < Bars.size(); ++i) {
    // A skipped entry still uses up its slot, as left is computed from i.
    if (Bars[i] <= 0) continue;
    int left = slot * static_cast<int>(i) + 6;
    int right = slot * static_cast<int>(i) + slot + 4;
    // 70 is the full scale: it gives y 0, while 10 gives 54 - 540 / 70 = 47.
    int top = (h - 6) - Bars[i] * (h - 6) / 70;
    c.FillRect(left, top, right, h - 6);
    c.MoveTo(left, top);
    c.LineTo(right, top);
  }
}

}  // namespace demo

// TfrmMainFrame: the game's video settings and the panel that edits them.
//
// Each quality row gets its value label and "<" / ">" buttons the first time
// the panel is shown; the label's tag holds the level it shows, and "Apply"
// takes the levels back from the labels.
#include "launcher/MainFrame.h"

namespace launcher {

namespace {

// The run-time value label's height: room for its 12-point text.
constexpr int kValueLabelHeight = 20;

}  // namespace

void TfrmMainFrame::CreateConfigParams() {
  ConfigPanelControls controls;
  controls.Label16 = Label16;
  controls.Label7 = Label7;
  controls.Label8 = Label8;
  controls.Label9 = Label9;
  controls.Label10 = Label10;
  controls.Label11 = Label11;
  controls.Label12 = Label12;
  controls.Label13 = Label13;
  controls.CheckBox1 = CheckBox1;
  controls.TrackBar1 = TrackBar1;
  FConfigParams = launcher::CreateConfigParams(controls);
}

// Reads the per-user file alone, while SaveGameSettings passes on both files. SettingsFiles is
// called anew each time, so a replaced function takes effect at the next load or save.
void TfrmMainFrame::LoadGameSettings() { launcher::LoadGameSettings(FConfigParams, SettingsFiles().PerUser); }

void TfrmMainFrame::SaveGameSettings() { launcher::SaveGameSettings(FConfigParams, SettingsFiles()); }

void TfrmMainFrame::ApplySuggestedConfig(const std::string& text) {
  // An empty suggestion leaves the settings and both files as they are.
  if (text.empty()) return;
  launcher::ApplySuggestedConfig(FConfigParams, text, SettingsFiles());
}

void TfrmMainFrame::setVideoQuality(ui::Label& valueLabel, std::int64_t level) {
  // Keeps the index into QualityNames within 0 to 3. The tag gets the clamped level too, so a
  // stored value of 7 is shown as level 3 and goes back as 3 on "Apply".
  const std::int32_t clamped = level < 0 ? 0 : (level > 3 ? 3 : static_cast<std::int32_t>(level));
  valueLabel.SetCaption(QualityNames[static_cast<std::size_t>(clamped)].Name);
  valueLabel.SetTag(clamped);
  valueLabel.SetFontColor(QualityNames[static_cast<std::size_t>(clamped)].Colour);
}

void TfrmMainFrame::ShowOnPanel(TConfigParam& param) {
  // True once per quality row: Control is set at the end of this block, so opening the panel again
  // adds no second set of controls. A row that came with a control skips it.
  if (!param.Control && param.RowLabel) {
    using G = QualityRowGeometry;
    const int rowTop = param.RowLabel->Top();

    ui::Label& value = Panel1->Add<ui::Label>();
    value.SetAutoSize(false);
    value.SetBounds(G::ValueLabelLeft, rowTop, G::ValueLabelWidth, kValueLabelHeight);
    value.SetAlignment(ui::Alignment::Center);
    value.SetFontSize(G::ValueLabelFontPoints);

    ui::Button& lower = Panel1->Add<ui::Button>();
    lower.SetBounds(G::LowerButtonLeft, rowTop + G::ButtonTopOffset, G::ButtonSize, G::ButtonSize);
    lower.SetCaption("<");
    lower.OnClick = [this](ui::Control& sender) { LowerSettingsClick(sender); };

    ui::Button& higher = Panel1->Add<ui::Button>();
    higher.SetBounds(G::HigherButtonLeft, rowTop + G::ButtonTopOffset, G::ButtonSize, G::ButtonSize);
    higher.SetCaption(">");
    higher.OnClick = [this](ui::Control& sender) { HigherSettingsClick(sender); };

    param.Control = &value;
  }

  if (auto* box = ui::As<ui::CheckBox>(param.Control)) {
    // The box is inverted: 0 is checked, anything else unchecked. ReadFromControl gives back only
    // 0 or 1, so a value of 2 becomes 1 after "Apply".
    box->SetChecked(param.Value == 0);
  } else if (auto* slider = ui::As<ui::TrackBar>(param.Control)) {
    slider->SetPosition(param.Value);
  } else if (auto* label = ui::As<ui::Label>(param.Control)) {
    setVideoQuality(*label, param.Value);
  }
}

void TfrmMainFrame::ReadFromControl(TConfigParam& param) {
  if (auto* box = ui::As<ui::CheckBox>(param.Control)) {
    param.Value = box->Checked() ? 0 : 1;
  } else if (auto* slider = ui::As<ui::TrackBar>(param.Control)) {
    param.Value = slider->Position();
  } else if (auto* label = ui::As<ui::Label>(param.Control)) {
    param.Value = static_cast<std::int32_t>(label->Tag());
  }
}

// Finds a button's row by position alone, since the buttons hold no link to their setting. Moving
// the labels or buttons in ShowOnPanel must stay in step with IsValueLabelOf. Null when no label
// matches, and the click then does nothing.
ui::Label* TfrmMainFrame::FindValueLabel(const ui::Control& button) const {
  ui::Label* found = nullptr;
  for (ui::Control* child : Panel1->Controls()) {
    auto* label = ui::As<ui::Label>(child);
    if (label && QualityRowGeometry::IsValueLabelOf(label->Left(), label->Top(), button.Top(), button.Height()))
      found = label;
  }
  return found;
}

void TfrmMainFrame::LowerSettingsClick(ui::Control& sender) {
  // At level 0 this asks for -1, which setVideoQuality clamps back to 0. Only the label changes;
  // the setting itself waits for "Apply".
  if (ui::Label* label = FindValueLabel(sender)) setVideoQuality(*label, label->Tag() - 1);
}

void TfrmMainFrame::HigherSettingsClick(ui::Control& sender) {
  if (ui::Label* label = FindValueLabel(sender)) setVideoQuality(*label, label->Tag() + 1);
}

void TfrmMainFrame::Button2Click(ui::Control&) {
  // Shows the stored values again at each opening, which discards edits left on the controls by
  // "Back".
  for (auto& param : FConfigParams) ShowOnPanel(*param);
  Panel1->SetLeft((ClientWidth() - Panel1->Width()) / 2);
  Panel1->BringToFront();
  Panel1->Show();
}

void TfrmMainFrame::Button3Click(ui::Control&) {
  // The controls must be read before saving, or the old values would be written.
  for (auto& param : FConfigParams) ReadFromControl(*param);
  SaveGameSettings();
  Panel1->Hide();
}

// FConfigParams was not touched while editing, so hiding the panel is enough to cancel.
void TfrmMainFrame::Button4Click(ui::Control&) { Panel1->Hide(); }

}  // namespace launcher

// The video-settings panel, clicked through the headless backend: what it shows
// from the settings file, the "<" / ">" buttons, "Apply" into both files and
// "Back".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/IniFile.h"
#include "tests/launcher/WindowFixture.h"
#include "tests/support/FileBytes.h"

namespace {

using launchertest::WindowFixture;

// TColor keeps red in the lowest byte: 5807309 is 0x589CCD, so red 205, green 156, blue 88, a
// gold.
const ui::TColor kGrey = 8421504, kGold = 5807309, kWhite = 16777215;

// Each test goes through Ready, opens the panel with Button2, then works the same controls a
// player would and leaves by Button3 (Apply) or Button4 (Back). Rows 2 to 7 are, in order, view
// distance, anti-aliasing, post-processing, shadows, textures and effects.
class LauncherPanel : public ::testing::Test, public WindowFixture {
 protected:
  // The window as after start-up (its settings read), the panel not yet shown.
  launcher::TfrmMainFrame& Ready(const std::optional<std::string>& perUserFile) {
    // The file has to exist before LoadGameSettings reads it; with nullopt none is written, so the
    // form starts without a per-user file.
    if (perUserFile) testsupport::WriteFileBytes(PerUserSettings(), *perUserFile);
    auto& form = Create();
    form.LoadGameSettings();
    form.Button2->Show();
    return form;
  }
  // Meant for rows 2 to 7, whose Control is a label; the cast result is dereferenced unchecked.
  ui::Label& ValueLabel(int row) {
    return *ui::As<ui::Label>(form->FConfigParams[static_cast<std::size_t>(row)]->Control);
  }
  // The "<" (left 200) or ">" (left 350) button of a row.
  ui::Button& Arrow(int row, bool higher) {
    // The arrows are found by position alone: a row's buttons sit 2 pixels above its RowLabel, so
    // a layout change in the form must be repeated here.
    const int top = form->FConfigParams[static_cast<std::size_t>(row)]->RowLabel->Top() - 2;
    for (ui::Control* c : form->Panel1->Controls())
      if (auto* b = ui::As<ui::Button>(c); b && b->Top() == top && b->Left() == (higher ? 350 : 200)) return *b;
    throw std::runtime_error("no arrow button");
  }
  // Index 0 of the result is row 2 and index 5 is row 7.
  std::vector<std::string> Levels() {
    std::vector<std::string> out;
    for (int row = 2; row < 8; ++row) out.push_back(ValueLabel(row).Caption());
    return out;
  }
};

TEST_F(LauncherPanel, OpensCentredWithARowOfControlsPerQualitySetting) {
  auto& form = Ready(std::nullopt);
  form.Button2->Click();
  EXPECT_TRUE(form.Panel1->Visible());
  EXPECT_EQ(form.Panel1->Left(), 16);
  EXPECT_EQ(form.Panel1->Top(), 0);
  EXPECT_LT(form.Panel1->Top() + form.Panel1->Height(), form.Label4->Top()) << "the footer stays uncovered";
  // The last child is drawn on top, so the panel has to be at the end of the list to cover the
  // other controls.
  EXPECT_EQ(form.Controls().back(), form.Panel1) << "above everything else";

  const int rowTops[] = {115, 149, 182, 216, 250, 284};
  for (int row = 2; row < 8; ++row) {
    SCOPED_TRACE(row);
    ui::Label& value = ValueLabel(row);
    EXPECT_EQ(value.Parent(), form.Panel1);
    EXPECT_EQ(value.Left(), 240);
    EXPECT_EQ(value.Top(), rowTops[row - 2]);
    EXPECT_EQ(value.Width(), 100);
    EXPECT_FALSE(value.AutoSize());
    EXPECT_EQ(value.GetAlignment(), ui::Alignment::Center);
    EXPECT_EQ(value.GetFont().Size(), 12);
    for (bool higher : {false, true}) {
      ui::Button& arrow = Arrow(row, higher);
      EXPECT_EQ(arrow.Caption(), higher ? ">" : "<");
      EXPECT_EQ(arrow.Width(), 25);
      EXPECT_EQ(arrow.Height(), 25);
      // This lookup ties an arrow to the label it changes; controls that are not arrows must give
      // null, as checked after the loop.
      EXPECT_EQ(form.FindValueLabel(arrow), &value);
    }
  }
  EXPECT_EQ(form.FindValueLabel(*form.Button3), nullptr);
  EXPECT_EQ(form.FindValueLabel(*form.CheckBox1), nullptr);

  // No settings file: every value 0.
  EXPECT_TRUE(form.CheckBox1->Checked());
  EXPECT_EQ(form.TrackBar1->Position(), 0);
  EXPECT_THAT(Levels(), ::testing::Each(std::string("Low")));
  EXPECT_EQ(ValueLabel(2).FontColor(), kGrey);

  // The row controls are made once.
  const std::size_t children = form.Panel1->ControlCount();
  form.Button4->Click();
  form.Button2->Click();
  EXPECT_EQ(form.Panel1->ControlCount(), children);
  // Six rows of one label and two arrows make 18; the other 14 are the panel's remaining controls.
  EXPECT_EQ(children, 14u + 18u);
}

TEST_F(LauncherPanel, ShowsTheValuesOfTheSettingsFile) {
  auto& form = Ready(
      "[/Script/Engine.GameUserSettings]\r\nResolutionSizeX=1920\r\n"
      "[ScalabilityGroups]\r\nsg.ResolutionQuality=70.000000\r\nsg.ViewDistanceQuality=0\r\n"
      "sg.AntiAliasingQuality=1\r\nsg.PostProcessQuality=2\r\nsg.ShadowQuality=2\r\nsg.TextureQuality=7\r\n");
  form.Button2->Click();
  EXPECT_FALSE(form.CheckBox1->Checked()) << "no FullscreenMode: 1, the box clear";
  // The file's fractional text 70.000000 becomes the whole position 70.
  EXPECT_EQ(form.TrackBar1->Position(), 70);
  // sg.EffectsQuality is missing: 3; a level beyond 3 shows as "Epic".
  EXPECT_THAT(Levels(), ::testing::ElementsAre("Low", "Medium", "High", "High", "Epic", "Epic"));
  // Colour follows the level: 0 is grey, 1 and 2 are gold, and 3 or more is white. Row 7 is white
  // through the default of its missing key.
  EXPECT_EQ(ValueLabel(2).FontColor(), kGrey);
  EXPECT_EQ(ValueLabel(3).FontColor(), kGold);
  EXPECT_EQ(ValueLabel(4).FontColor(), kGold);
  EXPECT_EQ(ValueLabel(7).FontColor(), kWhite);
}

TEST_F(LauncherPanel, ArrowsStepWithinLowAndEpicAndOnlyApplyStores) {
  auto& form = Ready("[ScalabilityGroups]\r\nsg.ViewDistanceQuality=0\r\nsg.EffectsQuality=3\r\n");
  form.Button2->Click();
  // Both ends hold: "<" at level 0 stays at "Low", and ">" at level 3 stays at "Epic" instead of
  // wrapping round.
  Arrow(2, false).Click();
  EXPECT_EQ(ValueLabel(2).Caption(), "Low");
  Arrow(7, true).Click();
  EXPECT_EQ(ValueLabel(7).Caption(), "Epic");
  Arrow(2, true).Click();
  Arrow(2, true).Click();
  EXPECT_EQ(ValueLabel(2).Caption(), "High");
  // The label's Tag carries the level chosen on screen, here 0 + 1 + 1 = 2, while FConfigParams
  // keeps the stored one until Apply.
  EXPECT_EQ(ValueLabel(2).Tag(), 2);
  Arrow(7, false).Click();
  EXPECT_EQ(ValueLabel(7).Caption(), "High");
  EXPECT_EQ(form.FConfigParams[2]->Value, 0) << "the setting changes only on Apply";

  form.CheckBox1->UserToggled(true);
  form.TrackBar1->SetPosition(70);
  form.Button3->Click();
  EXPECT_FALSE(form.Panel1->Visible());
  EXPECT_THAT(backend.Errors(), ::testing::IsEmpty());
  // A ticked box is stored as FullscreenMode 0. Shadow quality was neither in the file nor
  // touched, yet Apply writes it with its default of 3.
  ExpectBothSettingsFilesHold({{"/Script/Engine.GameUserSettings", "FullscreenMode", "0"},
                               {"ScalabilityGroups", "sg.ResolutionQuality", "70"},
                               {"ScalabilityGroups", "sg.ViewDistanceQuality", "2"},
                               {"ScalabilityGroups", "sg.EffectsQuality", "2"},
                               {"ScalabilityGroups", "sg.ShadowQuality", "3"}});

  // Clearing the box removes the key again.
  form.Button2->Click();
  // A missing key reads as 1, the clear box, so removing it keeps the same meaning on the next
  // load.
  form.CheckBox1->UserToggled(false);
  form.Button3->Click();
  EXPECT_EQ(launcher::IniFile(PerUserSettings()).ReadString("/Script/Engine.GameUserSettings", "FullscreenMode"),
            std::nullopt);
  EXPECT_EQ(launcher::IniFile(InstallationSettings()).ReadString("/Script/Engine.GameUserSettings", "FullscreenMode"),
            std::nullopt);
}

TEST_F(LauncherPanel, BackDropsTheChanges) {
  // The leading comment line lets the byte comparison below notice even a rewrite that keeps the
  // same values.
  const std::string file = "; the player's file\r\n[ScalabilityGroups]\r\nsg.ShadowQuality=1\r\n";
  auto& form = Ready(file);
  form.Button2->Click();
  Arrow(5, true).Click();
  form.CheckBox1->UserToggled(true);
  form.TrackBar1->SetPosition(30);
  form.Button4->Click();
  EXPECT_FALSE(form.Panel1->Visible());
  EXPECT_EQ(testsupport::ReadFileIfAny(PerUserSettings()), file);
  EXPECT_FALSE(std::filesystem::exists(InstallationSettings()));

  form.Button2->Click();
  // Reopening fills the controls from the stored values again, so the "High" reached by the arrow
  // is back to level 1.
  EXPECT_EQ(ValueLabel(5).Caption(), "Medium");
  EXPECT_FALSE(form.CheckBox1->Checked());
  // A file without sg.ResolutionQuality gives 100, unlike no file at all, which gives 0.
  EXPECT_EQ(form.TrackBar1->Position(), 100);
}

TEST_F(LauncherPanel, ApplyThatCannotWriteShowsTheErrorAndKeepsThePanelOpen) {
  const std::string file = "[ScalabilityGroups]\r\nsg.ShadowQuality=1\r\n";
  auto& form = Ready(file);
  // Set only after Ready has written and loaded the file, so that reading works and just the write
  // on Apply fails.
  std::filesystem::permissions(PerUserSettings(), std::filesystem::perms::owner_read);
  form.Button2->Click();
  Arrow(5, true).Click();
  form.Button3->Click();
  // An assertion that stops the test here, because the next line indexes the first error.
  ASSERT_EQ(backend.Errors().size(), 1u);
  EXPECT_THAT(backend.Errors()[0], ::testing::HasSubstr("GameUserSettings.ini"));
  EXPECT_TRUE(form.Panel1->Visible());
  // The failed write must leave the old bytes whole, neither emptied nor half written.
  EXPECT_EQ(testsupport::ReadFileIfAny(PerUserSettings()), file);
  EXPECT_FALSE(std::filesystem::exists(InstallationSettings())) << "the installation copy comes second";
}

}  // namespace

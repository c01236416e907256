// The game's eight graphics settings and the two "GameUserSettings.ini" files they
// live in.
//
// Each setting is a TConfigParam: its INI section and key, the short name a
// suggested configuration uses for it, its value, and the panel row that shows it.
// The panel itself (value labels, "<" / ">" buttons, reading the controls back)
// belongs to the main window; this unit holds what the window needs for it: the
// row controls as opaque pointers, the quality names and colours, the clamped
// level, and the geometry of the run-time controls.
//
// Files: the per-user copy (getConfigPath("GameUserSettings.ini")) is read and
// written; the installation copy (the launcher's program folder +
// "Velmoran/Saved/Config/WindowsNoEditor/GameUserSettings.ini") is only written.
// A save writes the per-user copy first (its errors reach the caller), then the
// installation copy (its errors are ignored).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher/IniFile.h"

namespace ui {
class Label;
class Control;
}  // namespace ui

namespace launcher {

class TConfigParam {
 public:
  TConfigParam(std::string caption, std::string key, std::string shortName, ui::Label* rowLabel, ui::Control* control);
  virtual ~TConfigParam() = default;
  TConfigParam(const TConfigParam&) = delete;
  TConfigParam& operator=(const TConfigParam&) = delete;

  // Integer write of Value into (GetSection(), Key).
  virtual void SaveTo(IniFile& ini);
  // Value := integer read of (GetSection(), Key), 3 when missing or no integer.
  virtual void LoadFrom(const IniFile& ini);
  // "ScalabilityGroups".
  virtual std::string GetSection() const;

  // items: a suggested configuration split at ",". The first item whose name (the
  // part before its first "=") equals ShortName without regard to case supplies the
  // text after the "="; a non-empty integer text becomes Value, anything else leaves
  // Value as it is.
  void TakeSuggested(const std::vector<std::string>& items);

  std::string Caption;
  std::string Key;
  std::string ShortName;
  std::int32_t Value = 0;
  ui::Label* RowLabel = nullptr;   // not owned
  ui::Control* Control = nullptr;  // not owned; for a quality row: its value label, once made
};

// "Video Quality" (sg.ResolutionQuality), the slider 0..100.
class TConfigParamVideo : public TConfigParam {
 public:
  using TConfigParam::TConfigParam;
  // Floating-point write of Value (plain digits: 70).
  void SaveTo(IniFile& ini) override;
  // Integer read with the default 100; a stored text with a fraction ("70.000000",
  // as the game writes it) reads as its whole-number part.
  void LoadFrom(const IniFile& ini) override;
};

// "Full Screen" (FullscreenMode), the check box: 0 = full screen (ticked),
// 1 = the key removed (clear); other values are kept until edited.
class TConfigParamBool : public TConfigParam {
 public:
  using TConfigParam::TConfigParam;
  // Value 1: the key is deleted; any other value: integer write.
  void SaveTo(IniFile& ini) override;
  // Integer read with the default 1.
  void LoadFrom(const IniFile& ini) override;
  // "/Script/Engine.GameUserSettings".
  std::string GetSection() const override;
};

using TConfigParams = std::vector<std::unique_ptr<TConfigParam>>;

// The panel's row labels and the two fixed editing controls, made by the window.
struct ConfigPanelControls {
  ui::Label* Label16 = nullptr;  // "Full Screen"
  ui::Label* Label7 = nullptr;   // "Video Quality"
  ui::Label* Label8 = nullptr;   // "View Distance"
  ui::Label* Label9 = nullptr;   // "AntiAliasing"
  ui::Label* Label10 = nullptr;  // "Post Process"
  ui::Label* Label11 = nullptr;  // "Shadows"
  ui::Label* Label12 = nullptr;  // "Textures"
  ui::Label* Label13 = nullptr;  // "Effects"
  ui::Control* CheckBox1 = nullptr;
  ui::Control* TrackBar1 = nullptr;
};

// The eight settings in table order: [0] full screen (TConfigParamBool, CheckBox1),
// [1] video quality (TConfigParamVideo, TrackBar1), [2..7] the quality levels
// vd, aa, pp, sh, tx, ef (TConfigParam, Control none until the panel makes it).
TConfigParams CreateConfigParams(const ConfigPanelControls& controls = {});

// LOCALAPPDATA folder + "/Velmoran/Saved/Config/WindowsNoEditor/" + fileName; every
// missing folder of it is created (failures are not reported).
std::string getConfigPath(const std::string& fileName);

struct GameSettingsFiles {
  std::string PerUser;       // read and written
  std::string Installation;  // only written
  // The game folder the installation copy lies below (others may write it):
  // when set, that copy is written through the folder's handle and a link on
  // the way or in its place is refused and logged, never written through.
  std::string InstallationFolder = {};
};
// getConfigPath("GameUserSettings.ini") and the installation copy beside the program.
GameSettingsFiles DefaultGameSettingsFiles();

// When the per-user copy exists, every setting in table order loads from it;
// otherwise the values stay as they are.
void LoadGameSettings(TConfigParams& params);
void LoadGameSettings(TConfigParams& params, const std::string& perUserFile);

// Per-user copy first (raises IniWriteError and stops there), then the installation
// copy with its folder created (every failure ignored).
void SaveGameSettings(const TConfigParams& params);
void SaveGameSettings(const TConfigParams& params, const GameSettingsFiles& files);

// Empty text: nothing happens. Otherwise the text is split at every "," (items kept
// as they are, empty ones too), every setting takes its suggested value, and both
// files are saved.
void ApplySuggestedConfig(TConfigParams& params, const std::string& text);
void ApplySuggestedConfig(TConfigParams& params, const std::string& text, const GameSettingsFiles& files);

// Quality levels 0..3 of rows 3 to 8: the name shown in the value label and its
// font colour (the framework's colour number, blue * 65536 + green * 256 + red).
struct QualityLevel {
  const char* Name;
  std::uint32_t Colour;
};
inline constexpr std::array<QualityLevel, 4> QualityNames{{
    {"Low", 8421504},
    {"Medium", 5807309},
    {"High", 5807309},
    {"Epic", 16777215},
}};

// The window's setVideoQuality takes a level below 0 as 0 and one above 3 as 3, then
// sets the label's caption to QualityNames[level].Name, its tag to the level and its
// font colour to QualityNames[level].Colour.

// Geometry of a quality row's run-time controls, relative to Panel1 (pixels at 96 dpi).
struct QualityRowGeometry {
  static constexpr int ValueLabelLeft = 240;   // top = RowLabel top
  static constexpr int ValueLabelWidth = 100;  // no auto-size, centred, 12 points
  static constexpr int ValueLabelFontPoints = 12;
  static constexpr int LowerButtonLeft = 200;   // "<", top = RowLabel top - 2
  static constexpr int HigherButtonLeft = 350;  // ">", top = RowLabel top - 2
  static constexpr int ButtonTopOffset = -2;
  static constexpr int ButtonSize = 25;  // square
  // FindValueLabel's test for one label among Panel1's children (the last match wins).
  static constexpr bool IsValueLabelOf(int labelLeft, int labelTop, int buttonTop, int buttonHeight) {
    return labelLeft > 200 && labelTop > buttonTop && labelTop < buttonTop + buttonHeight;
  }
};

}  // namespace launcher

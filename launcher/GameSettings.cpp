/*
 * Moves the graphics settings between TConfigParam objects and the INI files. CreateConfigParams
 * builds the list; loading and saving then walk it and let each object's virtual LoadFrom and
 * SaveTo choose section, number format and default. A suggested configuration is split into items,
 * offered to every setting, and then saved through the same path as a manual change. Saving treats
 * the two files differently: an error in the per-user file reaches the caller, while one in the
 * installation copy is at most logged.
 */
#include "launcher/GameSettings.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "engine/Log.h"
#include "launcher/IniFile.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/GameFolder.h"
#include "platform/Text.h"

namespace launcher {
namespace {

constexpr char kScalabilityGroups[] = "ScalabilityGroups";
constexpr char kGameUserSettingsSection[] = "/Script/Engine.GameUserSettings";
constexpr char kGameUserSettingsFile[] = "GameUserSettings.ini";

// The root must already end in a separator, since the first part is appended directly. The result
// ends in one too, so a file name can follow at once.
std::string ConfigFolderBelow(const std::string& root) {
  const char sep = platform::kPathSeparator;
  std::string folder = root;
  for (const char* part : {"Velmoran", "Saved", "Config", "WindowsNoEditor"}) {
    folder += part;
    folder += sep;
  }
  return folder;
}

// The whole-number part of a plain decimal text with a fraction ("70.000000" -> 70).
std::optional<std::int32_t> WholePartOfDecimal(std::string_view text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The whole text must be a number: with the fixed format "1e5" stops at the "e" and is refused.
  // The isfinite test is needed because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  double whole = std::trunc(value);
  // Checked before the cast, because converting a double outside the target's range is undefined
  // behaviour.
  if (whole < INT32_MIN || whole > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(whole);
}

}  // namespace

TConfigParam::TConfigParam(std::string caption, std::string key, std::string shortName, ui::Label* rowLabel,
                           ui::Control* control)
    : Caption(std::move(caption)),
      Key(std::move(key)),
      ShortName(std::move(shortName)),
      RowLabel(rowLabel),
      Control(control) {}

void TConfigParam::SaveTo(IniFile& ini) { ini.WriteInteger(GetSection(), Key, Value); }

void TConfigParam::LoadFrom(const IniFile& ini) { Value = ini.ReadInteger(GetSection(), Key, 3); }

// TConfigParamVideo inherits this section; only TConfigParamBool overrides it. The base SaveTo and
// LoadFrom call it virtually.
std::string TConfigParam::GetSection() const { return kScalabilityGroups; }

void TConfigParam::TakeSuggested(const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    std::size_t eq = item.find('=');
    // Without "=" eq is npos and the whole item is the name. Such an item still ends the search
    // below, with Value unchanged.
    std::string_view name = std::string_view(item).substr(0, eq);
    if (!platform::SameTextAscii(name, ShortName)) continue;
    std::string_view text = eq == std::string::npos ? std::string_view() : std::string_view(item).substr(eq + 1);
    if (!text.empty()) {
      if (std::optional<std::int32_t> value = ParseIniInteger(text)) Value = *value;
    }
    return;  // only the first item of the name counts
  }
}

// The game keeps this value as a decimal, unlike the integer levels, so the base class's integer
// write is replaced.
void TConfigParamVideo::SaveTo(IniFile& ini) { ini.WriteFloat(GetSection(), Key, static_cast<double>(Value)); }

void TConfigParamVideo::LoadFrom(const IniFile& ini) {
  constexpr std::int32_t kDefault = 100;
  std::optional<std::string> text = ini.ReadString(GetSection(), Key);
  if (!text) {
    Value = kDefault;
    return;
  }
  // The integer form is tried first and the decimal form only when that fails. A stored
  // "70.000000" ends as 70, and a text that is neither gives 100.
  if (std::optional<std::int32_t> value = ParseIniInteger(*text)) {
    Value = *value;
  } else {
    Value = WholePartOfDecimal(*text).value_or(kDefault);
  }
}

void TConfigParamBool::SaveTo(IniFile& ini) {
  if (Value == 1) {
    // Deleting the key still survives a reload, because LoadFrom reads a missing key as 1. The two
    // must keep the same default.
    ini.DeleteKey(GetSection(), Key);
  } else {
    ini.WriteInteger(GetSection(), Key, Value);
  }
}

void TConfigParamBool::LoadFrom(const IniFile& ini) { Value = ini.ReadInteger(GetSection(), Key, 1); }

std::string TConfigParamBool::GetSection() const { return kGameUserSettingsSection; }

// Callers rely on this order, so new rows must not shift the existing ones. Every Value is 0 until
// something is loaded or suggested. The short names are what TakeSuggested compares with, so they
// must match the suggested configuration.
TConfigParams CreateConfigParams(const ConfigPanelControls& c) {
  TConfigParams params;
  params.push_back(std::make_unique<TConfigParamBool>("Full Screen", "FullscreenMode", "fs", c.Label16, c.CheckBox1));
  params.push_back(
      std::make_unique<TConfigParamVideo>("Video Quality", "sg.ResolutionQuality", "res", c.Label7, c.TrackBar1));
  params.push_back(std::make_unique<TConfigParam>("View Distance", "sg.ViewDistanceQuality", "vd", c.Label8, nullptr));
  params.push_back(std::make_unique<TConfigParam>("AntiAliasing", "sg.AntiAliasingQuality", "aa", c.Label9, nullptr));
  params.push_back(std::make_unique<TConfigParam>("PostProcess", "sg.PostProcessQuality", "pp", c.Label10, nullptr));
  params.push_back(std::make_unique<TConfigParam>("Shadows", "sg.ShadowQuality", "sh", c.Label11, nullptr));
  params.push_back(std::make_unique<TConfigParam>("Textures", "sg.TextureQuality", "tx", c.Label12, nullptr));
  params.push_back(std::make_unique<TConfigParam>("Effects", "sg.EffectsQuality", "ef", c.Label13, nullptr));
  return params;
}

std::string getConfigPath(const std::string& fileName) {
  std::string folder = ConfigFolderBelow(platform::LocalAppDataFolder() + platform::kPathSeparator);
  platform::ForceDirectories(folder);
  return folder + fileName;
}

GameSettingsFiles DefaultGameSettingsFiles() {
  GameSettingsFiles files;
  files.PerUser = getConfigPath(kGameUserSettingsFile);
  // ConfigFolderBelow only builds text, so no folder is created for this copy here;
  // SaveGameSettings does that. Both paths start from ProgramFolder, which is what lets the save
  // find the file below InstallationFolder.
  files.Installation = ConfigFolderBelow(platform::ProgramFolder()) + kGameUserSettingsFile;
  files.InstallationFolder = platform::ProgramFolder();
  return files;
}

void LoadGameSettings(TConfigParams& params) { LoadGameSettings(params, getConfigPath(kGameUserSettingsFile)); }

void LoadGameSettings(TConfigParams& params, const std::string& perUserFile) {
  // Without a file the LoadFrom defaults are not applied either: a newly created list keeps its
  // zeros.
  if (!platform::FileExists(perUserFile)) return;
  IniFile ini(perUserFile);
  for (auto& param : params) param->LoadFrom(ini);
}

void SaveGameSettings(const TConfigParams& params) { SaveGameSettings(params, DefaultGameSettingsFiles()); }

void SaveGameSettings(const TConfigParams& params, const GameSettingsFiles& files) {
  // Kept outside the try block so that a failed write of the player's own settings is reported,
  // and the installation copy is then not attempted.
  IniFile perUser(files.PerUser);
  for (const auto& param : params) param->SaveTo(perUser);

  try {
    // Trailing separators are removed so that the substr below skips exactly one character after
    // the base.
    std::string base = files.InstallationFolder;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    if (!base.empty() && files.Installation.size() > base.size() + 1 &&
        files.Installation.compare(0, base.size(), base) == 0) {
      // With base "C:\Game" and the file "C:\Game\Velmoran\a.ini" this is "Velmoran\a.ini". The
      // size test above guarantees that it is not empty.
      const std::string relative = files.Installation.substr(base.size() + 1);
      platform::ForceDirectories(base);  // the folder itself is the player's choice
      std::shared_ptr<platform::GameFolder> folder = platform::GameFolder::Open(base);
      const platform::BelowResult made = folder->MakeFolders(platform::ExtractFilePath(relative));
      // Turned into an exception so that this failure is logged by the handler below like any
      // other.
      if (!made) throw IniWriteError(made.Message);
      IniFile installation(folder, relative);
      for (const auto& param : params) param->SaveTo(installation);
    } else {
      // Reached when no installation folder is given or the file does not lie below it; the file
      // is then written by its plain path.
      platform::ForceDirectories(platform::ExtractFilePath(files.Installation));
      IniFile installation(files.Installation);
      for (const auto& param : params) param->SaveTo(installation);
    }
  } catch (const std::exception& e) {
    // Writing the log can itself raise IOError. Without this inner try it would leave the function
    // and make a save look failed although the per-user copy is written.
    try {
      engine::addToLog(std::string("The game folder's copy of the settings was not written: ") + e.what());
    } catch (const engine::IOError&) {
      // No log: the copy stays unwritten all the same.
    }
  } catch (...) {
    // The installation copy is a courtesy for the game's own folder; the player's
    // settings are safe in the per-user copy by now.
  }
}

void ApplySuggestedConfig(TConfigParams& params, const std::string& text) {
  // Tested here as well, because building the default paths would already create the per-user
  // folders.
  if (text.empty()) return;
  ApplySuggestedConfig(params, text, DefaultGameSettingsFiles());
}

void ApplySuggestedConfig(TConfigParams& params, const std::string& text, const GameSettingsFiles& files) {
  if (text.empty()) return;
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // At the last item comma is npos and the count is far too large; substr cuts it to the rest of
    // the text. "a,,b" gives three items, the middle one empty.
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Settings that the text does not name keep their current Value and are written along with the
  // others, so load the list before applying a suggestion.
  for (auto& param : params) param->TakeSuggested(items);
  SaveGameSettings(params, files);
}

}  // namespace launcher

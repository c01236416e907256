// A suggested configuration of arbitrary bytes applied over an existing
// settings file of arbitrary bytes: what is saved must read back as the values
// the settings took.
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzTargets.h"
#include "launcher/GameSettings.h"

namespace fuzz {

void SuggestedConfig(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  const std::string existing = nul == std::string::npos ? std::string() : bytes.substr(0, nul);
  const std::string text = nul == std::string::npos ? bytes : bytes.substr(nul + 1);

  const std::string folder = ScratchFolder() + "/settings";
  std::filesystem::create_directories(folder);
  launcher::GameSettingsFiles files{folder + "/user.ini", folder + "/install/GameUserSettings.ini"};
  std::ofstream(files.PerUser, std::ios::binary | std::ios::trunc) << existing;
  std::error_code ec;
  std::filesystem::remove(files.Installation, ec);

  launcher::TConfigParams params = launcher::CreateConfigParams();
  launcher::LoadGameSettings(params, files.PerUser);
  try {
    launcher::ApplySuggestedConfig(params, text, files);
  } catch (const launcher::IniWriteError&) {
    return;  // a file that must not be edited (UTF-16)
  }
  if (text.empty()) return;

  launcher::TConfigParams loaded = launcher::CreateConfigParams();
  launcher::LoadGameSettings(loaded, files.PerUser);
  for (std::size_t i = 0; i < params.size(); ++i)
    Check(loaded[i]->Value == params[i]->Value, "saved setting reads back otherwise: " + params[i]->Key);
  launcher::TConfigParams installed = launcher::CreateConfigParams();
  launcher::LoadGameSettings(installed, files.Installation);
  for (std::size_t i = 0; i < params.size(); ++i)
    Check(installed[i]->Value == params[i]->Value, "installation copy reads back otherwise: " + params[i]->Key);
}

}  // namespace fuzz

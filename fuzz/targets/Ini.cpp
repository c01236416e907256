// An INI file of arbitrary bytes: reads of the keys the launcher uses, then
// writes that must read back as written and leave the rest of the file alone.
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzTargets.h"
#include "launcher/IniFile.h"

namespace fuzz {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void Ini(const std::uint8_t* data, std::size_t size) {
  const std::string path = ScratchFolder() + "/GameUserSettings.ini";
  const std::string original(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << original;

  launcher::IniFile ini(path);
  const char* sections[] = {"ScalabilityGroups", "/Script/Engine.GameUserSettings", "/Script/Velmoran.VM_GameInstance"};
  const char* keys[] = {"sg.ShadowQuality", "FullscreenMode", "sg.ResolutionQuality", "serverHWId"};
  for (const char* s : sections) {
    for (const char* k : keys) {
      (void)ini.ReadString(s, k);
      (void)ini.ReadInteger(s, k, 3);
      (void)ini.ValueExists(s, k);
    }
  }
  (void)launcher::ParseIniInteger(original);
  Check(Slurp(path) == original, "a read changed the file");

  // Writes: each must read back exactly, and a second key's value must survive.
  try {
    ini.WriteString("ScalabilityGroups", "sg.ShadowQuality", "2");
    Check(ini.ReadString("ScalabilityGroups", "sg.ShadowQuality") == std::optional<std::string>("2"),
          "written value does not read back");
    const std::optional<std::string> before = ini.ReadString("/Script/Velmoran.VM_GameInstance", "serverHWId");
    ini.WriteInteger("ScalabilityGroups", "sg.TextureQuality", -17);
    Check(ini.ReadInteger("ScalabilityGroups", "sg.TextureQuality", 3) == -17, "integer does not read back");
    Check(ini.ReadString("ScalabilityGroups", "sg.ShadowQuality") == std::optional<std::string>("2"),
          "a write changed another key");
    ini.WriteFloat("ScalabilityGroups", "sg.ResolutionQuality", 70.0);
    Check(ini.ReadInteger("ScalabilityGroups", "sg.ResolutionQuality", 3) == 70, "float does not read back");
    Check(ini.ReadString("/Script/Velmoran.VM_GameInstance", "serverHWId") == before,
          "a write changed a key of another section");
    ini.DeleteKey("/Script/Engine.GameUserSettings", "FullscreenMode");
    Check(!ini.ValueExists("/Script/Engine.GameUserSettings", "FullscreenMode") ||
              ini.ReadString("/Script/Engine.GameUserSettings", "FullscreenMode").has_value(),
          "inconsistent key after delete");
    Check(ini.ReadString("ScalabilityGroups", "sg.ShadowQuality") == std::optional<std::string>("2"),
          "a delete changed another key");
  } catch (const launcher::IniWriteError&) {
    // A file this reader must not edit (UTF-16): it stays as it was.
    Check(Slurp(path) == original, "a refused write changed the file");
  }
}

}  // namespace fuzz

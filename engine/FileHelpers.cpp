#include "engine/FileHelpers.h"

#include <exception>
#include <memory>

#include "engine/AppControl.h"
#include "engine/EngineState.h"
#include "engine/Log.h"
#include "engine/Paths.h"
#include "engine/StreamDigest.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/Shell.h"
#include "platform/Text.h"

namespace engine {

std::string getDownloadFile(const std::string& name) {
  return platform::ExpandFileName(platform::ToNativePath("download\\" + name + ".download"));
}

std::int64_t GetFileSize(const std::string& path) { return platform::FindFirstSize(path); }

std::string getFileSHA1(const std::string& path) {
  addToLog("Get SHA1 of " + path);
  if (!platform::FileExists(path)) {
    addToLog("File " + path + " doesnt exists");
    return std::string();
  }
  std::unique_ptr<platform::FileStream> stream = platform::FileStream::Open(path,
                                                                            platform::FileStream::Mode::ReadShared);
  std::string hex;
  try {
    FileDigest digest;
    digest.HashOpenFile(*stream, -1);
    hex = digest.SHA1();
    addToLog("File " + path + " sha1 " + platform::LowerCaseAscii(hex));
  } catch (const std::exception& e) {
    addToLog(std::string("SHA1 Exception: ") + e.what());
    throw;
  }
  return hex;
}

void DeleteAllFiles(const std::string& path) { platform::DeleteTree(platform::ToNativePath(path)); }

void startGame() {
  if (ParamStr(1) == "/debug") {
    App().ShowMessage("Files were downloaded. Should start game");
    return;
  }
  DeleteAllFiles("download\\");
  const std::string game = platform::ExecutableName("go.exe");
  // Downloaded files carry no permission bits; on systems that need one the game's
  // start program gets it here (as any "go.exe" runs on Windows).
  platform::MarkExecutable(game);
  platform::TheShell().Execute(game, platform::ShellVerb::Open);
  App().Terminate();
}

void restartDownloadProcess() {
  platform::TheShell().Execute(platform::ExecutableName("VelmoranLauncher.exe"), platform::ShellVerb::Open);
  App().Terminate();
}

}  // namespace engine

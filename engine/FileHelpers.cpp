#include "engine/FileHelpers.h"

#include <exception>
#include <memory>
#include <optional>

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

void DeleteAllFiles(const std::string& path) {
  std::optional<std::string> below = BelowGameFolder(path);
  if (!below) {
    platform::DeleteTree(platform::ToNativePath(path));
    return;
  }
  // Below the game folder through its handle: a link inside (or in place of the
  // folder) goes as an entry, never followed, whatever is swapped meanwhile.
  while (!below->empty() && below->back() == platform::kPathSeparator) below->pop_back();
  try {
    const platform::BelowResult result = TheGameFolder().RemoveTree(*below);
    if (result.Error != platform::BelowError::Missing) ReportBelowFailure("Can't delete " + *below, result);
  } catch (const std::exception& e) {
    addToLog(std::string("Can't delete ") + path + ": " + e.what());
  }
}

bool startGame() {
  if (ParamStr(1) == "/debug") {
    App().ShowMessage("Files were downloaded. Should start game");
    return false;
  }
  DeleteAllFiles("download\\");
  const std::string game = platform::ExecutableName("go.exe");
  // Downloaded files carry no permission bits; on systems that need one the game's
  // start program gets it here (as any "go.exe" runs on Windows), through the
  // file's own handle. Only a regular file in the game folder is started: a
  // link (planted, or swapped in) is refused and named. A missing one is asked
  // for all the same, so the system's own complaint reaches the log.
  platform::BelowResult checked;
  try {
    checked = TheGameFolder().MarkExecutable(game);
  } catch (const std::exception& e) {
    checked = {platform::BelowError::Failed, e.what()};
  }
  if (checked.Ok() || checked.Error == platform::BelowError::Missing) {
    platform::TheShell().Execute(game, platform::ShellVerb::Open);
  } else {
    ReportBelowFailure("The game was not started", checked);
    App().ShowMessage("The game was not started: " + checked.Message);
  }
  return true;
}

}  // namespace engine

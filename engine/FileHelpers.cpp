#include "engine/FileHelpers.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "engine/AppControl.h"
#include "engine/EngineState.h"
#include "engine/Log.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/Shell.h"
#include "sha/SHA.h"

namespace engine {
namespace {

constexpr std::size_t kReadSize = 16384;

// Holds HashingCount up for as long as a file is being hashed, on every way out.
class HashingGuard {
 public:
  HashingGuard() { HashingCount.fetch_add(1); }
  ~HashingGuard() { HashingCount.fetch_sub(1); }
  HashingGuard(const HashingGuard&) = delete;
  HashingGuard& operator=(const HashingGuard&) = delete;
};

// Fills the buffer unless the file ends first. One read of a local file does
// that already; a network file system may return less mid-file, which must not
// pass for the end of the file.
std::size_t readFull(platform::FileStream& stream, unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n = stream.Read(buffer + done, size - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::string upperHex(std::string hex) {
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return hex;
}

}  // namespace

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
  HashingGuard hashing;
  std::unique_ptr<platform::FileStream> stream = platform::FileStream::Open(path, platform::FileStream::Mode::ReadShared);
  std::string hex;
  try {
    sha::TSHAContext context;
    sha::SHA1init(context);
    unsigned char buffer[kReadSize];
    for (;;) {
      const std::size_t n = readFull(*stream, buffer, kReadSize);
      sha::SHAUpdate(context, buffer, static_cast<std::int32_t>(n));
      if (n < kReadSize) break;
    }
    std::string digest;
    sha::SHA1Final(context, digest);
    sha::BinToStr(digest, hex);
    addToLog("File " + path + " sha1 " + hex);
  } catch (const std::exception& e) {
    addToLog(std::string("SHA1 Exception: ") + e.what());
    throw;
  }
  return upperHex(hex);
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
  // start program gets it here (as any "go.exe" runs on Windows). No-op elsewhere.
  std::error_code ignored;
  std::filesystem::permissions(game, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, ignored);
  platform::TheShell().Execute(game, platform::ShellVerb::Open);
  App().Terminate();
}

void restartDownloadProcess() {
  platform::TheShell().Execute(platform::ExecutableName("VelmoranLauncher.exe"), platform::ShellVerb::Open);
  App().Terminate();
}

}  // namespace engine

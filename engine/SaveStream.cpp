// OpenSaveStream and RemoveSaveFile: a transfer's files, through the game folder's handle.
#include "engine/SaveStream.h"

#include <optional>
#include <stdexcept>

#include "engine/Paths.h"
#include "platform/FileSystem.h"
#include "platform/GameFolder.h"

namespace engine {

// Opens and deletes a transfer's files by one of two routes: the shared folder handle when
// BelowGameFolder yields a value for the path, the plain path functions otherwise. Opening throws
// when the folder route gives no stream, while removal answers with a bool.
std::unique_ptr<platform::FileStream> OpenSaveStream(const std::string& path, bool create) {
  const std::optional<std::string> below = BelowGameFolder(path);
  if (!below) {
    return platform::FileStream::Open(path, create ? platform::FileStream::Mode::CreateExclusive
                                                   : platform::FileStream::Mode::WriteExclusive);
  }
  const std::shared_ptr<platform::GameFolder> folder = SharedGameFolder();
  platform::BelowResult result;
  std::unique_ptr<platform::FileStream> stream = folder->OpenForWriting(*below, create, result);
  if (!stream) {
    // A refused link is reported before the throw and its message goes out unchanged; other
    // failures get the attempted action and the path put in front.
    if (result.Error == platform::BelowError::Link) {
      ReportBelowFailure("Download refused", result);
      throw std::runtime_error(result.Message);
    }
    throw std::runtime_error(std::string(create ? "Cannot create file \"" : "Cannot open file \"") + path + "\". " +
                             result.Message);
  }
  return stream;
}

bool RemoveSaveFile(const std::string& path) {
  const std::optional<std::string> below = BelowGameFolder(path);
  if (!below) return platform::DeleteFile(path);
  return SharedGameFolder()->Remove(*below).Ok();
}

}  // namespace engine

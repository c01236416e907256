// The file a transfer writes into, opened the safe way.
//
// Below the game folder the file is opened through the folder's handle
// (platform/GameFolder.h), never through a link planted at it or on the way
// (the downloader may run elevated in a folder others can write); a refused
// link is reported (ReportBelowFailure) and raised as the error the run ends
// on. A path outside the game folder is opened by name. `create` makes (or
// empties) the file; without it the file must exist and keeps its bytes.
// Raises std::runtime_error with the player's message ("Cannot create file
// "<path>". <reason>") when the file cannot be opened. Any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/FileStream.h"

namespace engine {

std::unique_ptr<platform::FileStream> OpenSaveStream(const std::string& path, bool create);

}  // namespace engine

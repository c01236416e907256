// The files a transfer writes: its download and, near the end of an update,
// the side file of a tail race (engine/TailRace.h).
//
// Below the game folder each is opened and removed through the folder's handle,
// never through a link planted at it or on the way (the downloader may run
// elevated in a folder others can write); a refused link is reported as the
// error the run ends on. Any thread (each call opens the folder afresh).
#pragma once

#include <memory>
#include <string>

#include "platform/FileStream.h"

namespace engine {

// create: a new (or emptied) file; otherwise an existing one. Raises
// std::runtime_error with the player's message when it cannot.
std::unique_ptr<platform::FileStream> OpenSaveStream(const std::string& path, bool create);

// Removes the file; false when it could not (it is missing, or a link).
bool RemoveSaveFile(const std::string& path);

}  // namespace engine

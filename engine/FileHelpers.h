// File helpers of the engine and the hand-offs to other programs.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

// Current directory + "download/" + name + ".download", dot segments resolved;
// folders in name stay below the download folder. Accepts "\" and "/" in name.
std::string getDownloadFile(const std::string& name);

// Size of the first directory entry matching the path; -1 when none (or empty path).
std::int64_t GetFileSize(const std::string& path);

// 40 upper-case hex characters, or "" for a missing file. Logs as it goes; keeps
// HashingCount raised while hashing. Raises when the file cannot be opened or read.
std::string getFileSHA1(const std::string& path);

// Deletes the file or the whole folder tree, silently. Below the game folder
// through its handle (engine/Paths.h): a link inside is removed as an entry,
// never followed.
void DeleteAllFiles(const std::string& path);

// Deletes the download folder and opens the game ("go.exe"); with
// "/debug" as first argument only shows "Files were downloaded. Should start game".
// The game's start program is made executable through its own handle and
// started only when it is a regular file in the game folder: a link there is
// refused, logged and named in a message box, and nothing is started.
// Returns true when the program's run is over now (the game was asked to
// start, or refused): the caller ends it; nothing here does. False for "/debug".
bool startGame();

}  // namespace engine

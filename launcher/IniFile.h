// INI files as the game and the launcher share them ("GameUserSettings.ini",
// "EditorPerProjectuserSettings.ini").
//
// Contract:
// - Section and key names compare without regard to (ASCII) case; names and
//   values are read with surrounding blanks and tabs removed.
// - Nothing is cached: every read looks at the file as it is now, and every write
//   goes to the file at once. A write creates the file and the section when they
//   are missing.
// - A write changes only the one line it concerns (a key's line replaced in place,
//   a new key appended to its section, a new section appended to the file, a key's
//   line removed); every other byte of the file - comments, other sections, their
//   order, blank lines, line ends (CR LF or LF), a UTF-8 byte-order mark - stays as
//   it was. New lines take the file's line end (CR LF for a new file).
// - With duplicate sections or keys, the first key line of the name in any section
//   of the name (in file order) is the one read and the one written.
// - Writes are atomic: the new content goes to a temporary file beside the target,
//   is flushed to disk and renamed over the target, so a crash leaves either the
//   old or the new file, never a torn one.
// - A file that is read-only (no write permission at all, or not openable for
//   writing) is never changed: the write raises IniWriteError naming the path.
//   So does a UTF-16 file, which this reader cannot edit without damaging it.
// - Integer reads accept an optional sign and decimal digits, or "0x"/"0X" and
//   hexadecimal digits (read as a 32-bit pattern, so 0xFFFFFFFF is -1); any other
//   text (for example a number with a fraction), an empty value or a missing key
//   gives the caller's default.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {
class GameFolder;
}

namespace launcher {

class IniWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Integer text as the INI reads it (no blanks allowed around it): optional "+" or
// "-", then decimal digits or "0x"/"0X" and hexadecimal digits. nullopt when the
// text is anything else or out of the 32-bit range.
std::optional<std::int32_t> ParseIniInteger(std::string_view text);

class IniFile {
 public:
  explicit IniFile(std::string path) : path_(std::move(path)) {}
  // A file below a folder that others may write (the game folder): read and
  // written through the folder's handle (platform/GameFolder.h), so a link on
  // the way or in the file's place is refused (IniWriteError), never followed.
  IniFile(std::shared_ptr<platform::GameFolder> folder, const std::string& relative);

  const std::string& FileName() const { return path_; }

  // nullopt when the file, the section or the key is missing.
  std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, const std::string& defaultValue) const;
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // Each raises IniWriteError (message names the path) when the file cannot be written.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  // Shortest plain decimal text (70, never 70.0 or 7e1).
  void WriteFloat(std::string_view section, std::string_view key, double value);
  // Removes the key's line; nothing is written when the key is not there.
  void DeleteKey(std::string_view section, std::string_view key);

 private:
  std::string path_;
  std::shared_ptr<platform::GameFolder> folder_;
  std::string relative_;
};

// Shortest decimal text of a value in fixed notation, locale-independent.
std::string FormatIniFloat(double value);

}  // namespace launcher

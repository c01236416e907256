#include "launcher/IniFile.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/FileStream.h"
#include "platform/GameFolder.h"
#include "platform/Text.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Where an IniFile lives: a path, or a path below a folder reached through
// its handle (then `path` is only for messages).
struct Where {
  const std::string& path;
  platform::GameFolder* folder;
  const std::string& relative;
};

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsUtf16(std::string_view content) {
  return content.size() >= 2 &&
         ((content[0] == '\xFF' && content[1] == '\xFE') || (content[0] == '\xFE' && content[1] == '\xFF'));
}

// One line of the file: [begin, contentEnd) is the text without its line end,
// [contentEnd, next) the line end ("\r\n", "\n" or nothing for a last line).
struct Line {
  std::size_t begin;
  std::size_t contentEnd;
  std::size_t next;
};

enum class LineKind { Other, Section, Key };

struct ParsedLine {
  LineKind kind = LineKind::Other;
  std::string_view name;   // section name or key name, trimmed
  std::string_view value;  // key lines: the text after "=", trimmed
};

ParsedLine ParseLine(std::string_view text) {
  ParsedLine parsed;
  std::string_view t = Trim(text);
  if (t.empty()) return parsed;
  if (t.front() == '[') {
    std::string_view rest = t.substr(1);
    std::size_t close = rest.find(']');
    parsed.kind = LineKind::Section;
    parsed.name = Trim(rest.substr(0, close));
    return parsed;
  }
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return parsed;
  parsed.kind = LineKind::Key;
  parsed.name = Trim(t.substr(0, eq));
  parsed.value = Trim(t.substr(eq + 1));
  return parsed;
}

// The file's content split into lines, and where a key of a section lives.
struct Layout {
  std::string content;
  std::size_t bodyStart = 0;  // after a UTF-8 byte-order mark
  std::vector<Line> lines;

  explicit Layout(std::string text) : content(std::move(text)) {
    if (content.compare(0, kUtf8Bom.size(), kUtf8Bom) == 0) bodyStart = kUtf8Bom.size();
    std::size_t pos = bodyStart;
    while (pos < content.size()) {
      std::size_t lf = content.find('\n', pos);
      if (lf == std::string::npos) {
        lines.push_back({pos, content.size(), content.size()});
        break;
      }
      std::size_t end = (lf > pos && content[lf - 1] == '\r') ? lf - 1 : lf;
      lines.push_back({pos, end, lf + 1});
      pos = lf + 1;
    }
  }

  std::string_view Text(const Line& line) const {
    return std::string_view(content).substr(line.begin, line.contentEnd - line.begin);
  }

  // The file's own line end, CR LF when it has none yet.
  std::string LineEnd() const {
    std::size_t lf = content.find('\n', bodyStart);
    if (lf != std::string::npos && (lf == 0 || content[lf - 1] != '\r')) return "\n";
    return "\r\n";
  }

  struct Found {
    bool sectionFound = false;
    std::size_t lastEntryOfSection = 0;  // header or key line of the first such section
    std::optional<std::size_t> keyLine;  // first key line of the name in any such section
  };

  Found Find(std::string_view section, std::string_view key) const {
    Found found;
    bool inSection = false;
    bool inFirstSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ParsedLine parsed = ParseLine(Text(lines[i]));
      if (parsed.kind == LineKind::Section) {
        inSection = platform::SameTextAscii(parsed.name, section);
        inFirstSection = inSection && !found.sectionFound;
        if (inFirstSection) {
          found.sectionFound = true;
          found.lastEntryOfSection = i;
        }
        continue;
      }
      if (!inSection || parsed.kind != LineKind::Key) continue;
      if (inFirstSection) found.lastEntryOfSection = i;
      if (!found.keyLine && platform::SameTextAscii(parsed.name, key)) found.keyLine = i;
    }
    return found;
  }
};

// The whole file; nullopt when it does not exist. Raises when it exists but cannot be read.
std::optional<std::string> ReadWholeFile(const Where& where) {
  const std::string& path = where.path;
  if (where.folder != nullptr) {
    std::string content;
    const platform::BelowResult read = where.folder->ReadFile(where.relative, content);
    if (read.Error == platform::BelowError::Missing) return std::nullopt;
    if (!read) throw std::runtime_error(read.Message);
    return content;
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(path), ec)) return std::nullopt;
  std::unique_ptr<platform::FileStream> stream = platform::FileStream::Open(path,
                                                                            platform::FileStream::Mode::ReadShared);
  std::string content;
  char buffer[16384];
  for (;;) {
    std::size_t n = stream->Read(buffer, sizeof buffer);
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

std::optional<std::string> ReadForLookup(const Where& where) {
  try {
    return ReadWholeFile(where);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable file reads like a missing one
  }
}

[[noreturn]] void FailWrite(const std::string& path, const std::string& reason) {
  throw IniWriteError("Cannot write the settings file \"" + path + "\": " + reason);
}

// Refuses a file that must not be changed, before anything is written.
void CheckWritable(const Where& where) {
  const std::string& path = where.path;
  if (where.folder != nullptr) {
    const platform::GameFolder::Kind kind = where.folder->KindOf(where.relative);
    if (kind == platform::GameFolder::Kind::Missing) return;
    if (kind == platform::GameFolder::Kind::Link)
      FailWrite(path, "it is a link; links below the game folder are not followed");
    if (kind != platform::GameFolder::Kind::File) FailWrite(path, "it is not a file");
  }
  std::error_code ec;
  fs::file_status status = fs::status(fs::path(path), ec);
  if (ec || !fs::exists(status)) return;
  constexpr fs::perms kAnyWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if ((status.permissions() & kAnyWrite) == fs::perms::none) FailWrite(path, "the file is read-only");
  std::fstream probe(fs::path(path), std::ios::in | std::ios::out | std::ios::binary);
  if (!probe.is_open()) FailWrite(path, "the file cannot be opened for writing");
}

// Writes content to a temporary file beside the target, flushes it and renames it over.
void ReplaceFile(const Where& where, const std::string& content) {
  const std::string& path = where.path;
  if (where.folder != nullptr) {
    // Through the folder's handle: no link is followed on the way or at the
    // file, the temporary file is made exclusively.
    const platform::BelowResult written = where.folder->ReplaceFile(where.relative, content);
    if (!written) throw IniWriteError(written.Message);
    return;
  }
  std::error_code ec;
  fs::path target(path);
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;  // keep the link, replace what it points to
  }
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  char digits[24];
  auto [end, convErr] = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(stamp));
  (void)convErr;
  fs::path temp = target;
  temp += ".tmp" + std::string(digits, end);

  try {
    std::unique_ptr<platform::FileStream> out = platform::FileStream::Open(temp.string(),
                                                                           platform::FileStream::Mode::CreateExclusive);
    out->Write(content.data(), content.size());
    out->Flush();
  } catch (const std::exception& e) {
    fs::remove(temp, ec);
    FailWrite(path, e.what());
  }
  fs::file_status old = fs::status(target, ec);
  if (!ec && fs::exists(old)) fs::permissions(temp, old.permissions(), ec);
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    FailWrite(path, ec.message());
  }
}

// Reads the file for a change; raises for a file that must not be changed.
Layout LoadForChange(const Where& where) {
  const std::string& path = where.path;
  CheckWritable(where);
  std::optional<std::string> content;
  try {
    content = ReadWholeFile(where);
  } catch (const std::exception& e) {
    FailWrite(path, e.what());
  }
  Layout layout(content.value_or(std::string()));
  if (IsUtf16(layout.content)) FailWrite(path, "the file is stored as UTF-16, which cannot be edited here");
  return layout;
}

std::string EntryText(std::string_view key, std::string_view value) {
  std::string text(key);
  text += '=';
  text += value;
  return text;
}

}  // namespace

IniFile::IniFile(std::shared_ptr<platform::GameFolder> folder, const std::string& relative)
    : path_(folder->FullPath(relative)), folder_(std::move(folder)), relative_(relative) {}

std::optional<std::int32_t> ParseIniInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view digits = text.substr(2);
    std::uint32_t bits = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits, 16);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    std::uint32_t result = negative ? static_cast<std::uint32_t>(0u - bits) : bits;
    return static_cast<std::int32_t>(result);
  }
  std::int64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc() || ptr != text.data() + text.size() || magnitude < 0) return std::nullopt;
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string FormatIniFloat(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::optional<std::string> IniFile::ReadString(std::string_view section, std::string_view key) const {
  std::optional<std::string> content = ReadForLookup(Where{path_, folder_.get(), relative_});
  if (!content) return std::nullopt;
  Layout layout(std::move(*content));
  Layout::Found found = layout.Find(section, key);
  if (!found.keyLine) return std::nullopt;
  return std::string(ParseLine(layout.Text(layout.lines[*found.keyLine])).value);
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, const std::string& defaultValue) const {
  return ReadString(section, key).value_or(defaultValue);
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const {
  std::optional<std::string> text = ReadString(section, key);
  if (!text) return defaultValue;
  return ParseIniInteger(*text).value_or(defaultValue);
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return ReadString(section, key).has_value();
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Layout layout = LoadForChange(Where{path_, folder_.get(), relative_});
  const std::string eol = layout.LineEnd();
  const std::string entry = EntryText(key, value);
  Layout::Found found = layout.Find(section, key);
  std::string& content = layout.content;

  if (found.keyLine) {
    const Line& line = layout.lines[*found.keyLine];
    content.replace(line.begin, line.contentEnd - line.begin, entry);
  } else if (found.sectionFound) {
    const Line& after = layout.lines[found.lastEntryOfSection];
    if (after.next == after.contentEnd) {
      content.insert(after.next, eol + entry);  // the section ends the file without a line end
    } else {
      content.insert(after.next, entry + eol);
    }
  } else {
    std::string addition;
    if (!layout.lines.empty()) {
      const Line& last = layout.lines.back();
      if (last.next == last.contentEnd) addition += eol;
      if (!Trim(layout.Text(last)).empty()) addition += eol;  // a blank line between sections
    }
    addition += "[";
    addition += section;
    addition += "]" + eol + entry + eol;
    content += addition;
  }
  ReplaceFile(Where{path_, folder_.get(), relative_}, content);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  WriteString(section, key, std::string_view(buffer, end - buffer));
}

void IniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
  WriteString(section, key, FormatIniFloat(value));
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  // Nothing to do is decided before the file is opened for a change, so removing a
  // missing key from a read-only or missing file is no error.
  std::optional<std::string> current = ReadForLookup(Where{path_, folder_.get(), relative_});
  if (!current || !Layout(std::move(*current)).Find(section, key).keyLine) return;

  // Every line of the key goes: with only the first one removed, a second line
  // of the same key (a hand-edited file) would become the value read back.
  Layout layout = LoadForChange(Where{path_, folder_.get(), relative_});
  for (;;) {
    Layout::Found found = layout.Find(section, key);
    if (!found.keyLine) break;
    const Line& line = layout.lines[*found.keyLine];
    std::size_t from = line.begin;
    std::size_t to = line.next;
    if (line.next == line.contentEnd && *found.keyLine > 0) {
      from = layout.lines[*found.keyLine - 1].contentEnd;  // last line: drop the line end before it
    }
    layout.content.erase(from, to - from);
    layout = Layout(std::move(layout.content));
  }
  ReplaceFile(Where{path_, folder_.get(), relative_}, layout.content);
}

}  // namespace launcher

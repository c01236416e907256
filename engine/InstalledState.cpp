#include "engine/InstalledState.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "engine/Log.h"
#include "engine/Paths.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "sha/SHA.h"

namespace engine {
namespace {

constexpr char kHeader[] = "velmoran-installed 1\n";
constexpr char kAcceptedField[] = "accepted";

bool ReadNumber(std::string_view text, std::int64_t& value) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool IsHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Splits off the next blank-separated field of line.
std::string_view NextField(std::string_view& line) {
  const std::size_t blank = line.find(' ');
  std::string_view field = line.substr(0, blank);
  line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  return field;
}

bool ParseLine(std::string_view line, InstalledFile& entry) {
  const std::string_view size = NextField(line);
  const std::string_view time = NextField(line);
  const std::string_view sha1 = NextField(line);
  const std::string_view sha256 = NextField(line);
  const std::string_view exec = NextField(line);
  if (!ReadNumber(size, entry.Size) || entry.Size < 0 || !ReadNumber(time, entry.WriteTime)) return false;
  if (sha1 != "-" && !IsHex(sha1, 40)) return false;
  if (sha256 != "-" && !IsHex(sha256, 64)) return false;
  if (exec != "x" && exec != "-") return false;
  // The path is checked again (lexically and on disk) before anything is done
  // with it; here only what no path we record can hold.
  if (line.empty() ||
      std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return false;
  entry.SHA1 = sha1 == "-" ? std::string() : std::string(sha1);
  entry.SHA256 = sha256 == "-" ? std::string() : std::string(sha256);
  entry.Executable = exec == "x";
  entry.Path = std::string(line);
  return true;
}

// Lower-case hex SHA-1 of the bytes (pieces of at most 1 GiB each).
std::string Sha1HexOf(std::string_view bytes) {
  sha::TSHAContext context;
  sha::SHA1init(context);
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
    sha::SHAUpdate(context, bytes.data(), static_cast<std::int32_t>(piece));
    bytes.remove_prefix(piece);
  }
  std::string digest;
  sha::SHA1Final(context, digest);
  std::string hex;
  sha::BinToStr(digest, hex);
  return hex;
}

}  // namespace

std::size_t InstalledState::NoCaseHash::operator()(std::string_view text) const {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (char c : text) {
    hash ^= static_cast<unsigned char>(platform::LowerAscii(c));
    hash *= 1099511628211ull;
  }
  return static_cast<std::size_t>(hash);
}

bool InstalledState::NoCaseEqual::operator()(std::string_view a, std::string_view b) const {
  return platform::SameTextAscii(a, b);
}

std::string InstalledState::Serialize(const std::vector<InstalledFile>& entries, const AcceptedBuild& accepted) {
  std::vector<const InstalledFile*> sorted;
  sorted.reserve(entries.size());
  for (const InstalledFile& e : entries) sorted.push_back(&e);
  return SerializeSorted(std::move(sorted), accepted);
}

std::string InstalledState::SerializeOwn() const {
  std::vector<const InstalledFile*> sorted;
  sorted.reserve(files_.size());
  for (const auto& [key, slot] : files_) sorted.push_back(&slot.File);
  return SerializeSorted(std::move(sorted), accepted_);
}

std::string InstalledState::SerializeSorted(std::vector<const InstalledFile*> sorted, const AcceptedBuild& accepted) {
  std::sort(sorted.begin(), sorted.end(),
            [](const InstalledFile* a, const InstalledFile* b) { return a->Path < b->Path; });
  // The text's size reserved up front (two digests, two numbers and the path
  // per line): a record of many files is not built through copies of itself.
  std::size_t expected = 256;
  for (const InstalledFile* e : sorted) expected += 140 + e->Path.size();
  std::string text = kHeader;
  text.reserve(expected);
  if (!accepted.ManifestSHA1.empty()) {
    text += std::string(kAcceptedField) + " " + platform::LowerCaseAscii(accepted.ManifestSHA1) +
            (accepted.Complete ? " complete\n" : " pending\n");
  }
  for (const InstalledFile* e : sorted) {
    text += platform::DecimalText(e->Size);
    text += ' ';
    text += platform::DecimalText(e->WriteTime);
    text += ' ';
    text += e->SHA1.empty() ? std::string("-") : platform::LowerCaseAscii(e->SHA1);
    text += ' ';
    text += e->SHA256.empty() ? std::string("-") : platform::LowerCaseAscii(e->SHA256);
    text += e->Executable ? " x " : " - ";
    text += e->Path;
    text += '\n';
  }
  text += "end " + platform::DecimalText(static_cast<std::int64_t>(sorted.size())) + " " + Sha1HexOf(text) + "\n";
  return text;
}

bool InstalledState::Parse(const std::string& text, std::vector<InstalledFile>& entries, AcceptedBuild* accepted) {
  entries.clear();
  if (accepted) *accepted = AcceptedBuild{};
  const std::size_t headerLength = sizeof kHeader - 1;
  if (text.compare(0, headerLength, kHeader) != 0 || text.empty() || text.back() != '\n') return false;
  const std::size_t lastLine = text.rfind('\n', text.size() - 2);
  if (lastLine == std::string::npos || lastLine + 1 < headerLength) return false;
  const std::string_view body(text.data(), lastLine + 1);
  std::string_view trailer(text.data() + lastLine + 1, text.size() - lastLine - 2);
  if (NextField(trailer) != "end") return false;
  std::int64_t count = 0;
  if (!ReadNumber(NextField(trailer), count)) return false;
  if (trailer != Sha1HexOf(body)) return false;
  std::string_view rest = body.substr(headerLength);
  if (rest.substr(0, sizeof kAcceptedField) == std::string(kAcceptedField) + " ") {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(sizeof kAcceptedField, end - sizeof kAcceptedField);
    const std::string_view digest = NextField(line);
    if (!IsHex(digest, 40) || (line != "complete" && line != "pending")) return false;
    if (accepted) *accepted = AcceptedBuild{std::string(digest), line == "complete"};
    rest = rest.substr(end + 1);
  }
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    InstalledFile entry;
    if (!ParseLine(rest.substr(0, end), entry)) return false;
    entries.push_back(std::move(entry));
    rest = rest.substr(end + 1);
  }
  return static_cast<std::int64_t>(entries.size()) == count;
}

void InstalledState::Load(const std::string& path) {
  files_.clear();
  accepted_ = AcceptedBuild{};
  path_ = path;
  changed_ = false;
  damaged_ = false;
  std::string text;
  if (const std::optional<std::string> below = BelowGameFolder(path)) {
    // Read through the game folder's handle: a link in its place is not followed.
    platform::BelowResult read;
    try {
      read = TheGameFolder().ReadFile(*below, text);
    } catch (const std::exception& e) {
      read = {platform::BelowError::Failed, e.what()};
    }
    if (read.Error == platform::BelowError::Missing) return;
    if (!read) {
      ReportBelowFailure("The installed-state record was not read", read);
      text.clear();
    }
  } else {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return;
    text.assign(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
    in.seekg(0);
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) text.clear();
  }
  std::vector<InstalledFile> entries;
  if (!Parse(text, entries, &accepted_)) {
    accepted_ = AcceptedBuild{};
    damaged_ = true;
    addToLog("The installed-state record " + path + " is damaged: ignored, the files are checked by their digests");
    return;
  }
  files_.reserve(entries.size());
  for (InstalledFile& e : entries) {
    std::string key = e.Path;
    files_.emplace(std::move(key), Slot{std::move(e), false});
  }
}

bool InstalledState::Save() {
  if (!changed_ || path_.empty()) return true;
  const std::string temp = path_ + ".tmp";
  if (const std::optional<std::string> below = BelowGameFolder(path_)) {
    // Through the game folder's handle: the temporary file is made exclusively
    // (a link planted at its name is removed, never written through) and
    // renamed over the record, which must not be a link either.
    platform::BelowResult written;
    try {
      written = TheGameFolder().ReplaceFile(*below, SerializeOwn());
    } catch (const std::exception& e) {
      written = {platform::BelowError::Failed, e.what()};
    }
    if (!written) {
      ReportBelowFailure("Can't write the installed-state record " + path_, written);
      return false;
    }
    changed_ = false;
    return true;
  }
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    const std::string text = SerializeOwn();
    if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
      addToLog("Can't write the installed-state record " + temp);
      out.close();
      platform::DeleteFile(temp);
      return false;
    }
  }
  if (!platform::MoveFileReplacing(temp, path_)) {
    addToLog("Can't replace the installed-state record " + path_);
    platform::DeleteFile(temp);
    return false;
  }
  changed_ = false;
  return true;
}

const InstalledFile* InstalledState::Find(const std::string& path) const {
  const auto it = files_.find(std::string_view(path));
  return it == files_.end() ? nullptr : &it->second.File;
}

const InstalledFile* InstalledState::FindListed(const std::string& path) {
  const auto it = files_.find(std::string_view(path));
  if (it == files_.end()) return nullptr;
  it->second.Listed = true;
  return &it->second.File;
}

void InstalledState::Record(InstalledFile entry) {
  entry.SHA1 = platform::LowerCaseAscii(entry.SHA1);
  entry.SHA256 = platform::LowerCaseAscii(entry.SHA256);
  const auto it = files_.find(std::string_view(entry.Path));
  if (it != files_.end()) files_.erase(it);  // the new spelling of the path wins
  std::string key = entry.Path;
  files_.emplace(std::move(key), Slot{std::move(entry), true});
  changed_ = true;
}

void InstalledState::SetAccepted(AcceptedBuild accepted) {
  accepted.ManifestSHA1 = platform::LowerCaseAscii(accepted.ManifestSHA1);
  if (accepted.ManifestSHA1 == accepted_.ManifestSHA1 && accepted.Complete == accepted_.Complete) return;
  accepted_ = std::move(accepted);
  changed_ = true;
}

void InstalledState::Forget(const std::string& path) {
  const auto it = files_.find(std::string_view(path));
  if (it == files_.end()) return;
  files_.erase(it);
  changed_ = true;
}

std::vector<InstalledFile> InstalledState::Entries() const {
  std::vector<InstalledFile> out;
  out.reserve(files_.size());
  for (const auto& [key, slot] : files_) out.push_back(slot.File);
  return out;
}

std::vector<InstalledFile> InstalledState::Unlisted() const {
  std::vector<InstalledFile> out;
  for (const auto& [key, slot] : files_) {
    if (!slot.Listed) out.push_back(slot.File);
  }
  return out;
}

std::size_t InstalledState::UnlistedCount() const {
  std::size_t count = 0;
  for (const auto& [key, slot] : files_) count += slot.Listed ? 0 : 1;
  return count;
}

InstalledState& Installed() {
  static InstalledState state;
  const std::string path = platform::CurrentDirectory() + platform::kPathSeparator + kInstalledRecordFile;
  if (state.FilePath() != path) state.Load(path);
  return state;
}

void MarkManifestAccepted(const std::string& manifest, bool complete) {
  InstalledState& record = Installed();
  record.SetAccepted(AcceptedBuild{Sha1HexOf(manifest), complete});
  record.Save();
}

void MarkAcceptedManifestInstalled() {
  InstalledState& record = Installed();
  if (record.Accepted().ManifestSHA1.empty()) return;
  record.SetAccepted(AcceptedBuild{record.Accepted().ManifestSHA1, true});
  record.Save();
}

bool InstallationComplete() {
  InstalledState& record = Installed();
  if (record.Accepted().ManifestSHA1.empty() || !record.Accepted().Complete) return false;
  const std::vector<InstalledFile> entries = record.Entries();
  if (entries.empty()) return false;
  // Only a look at each file's size and time: a file changed since it was
  // installed (or gone) means the build on disk is no longer the one checked.
  for (const InstalledFile& entry : entries) {
    const std::optional<platform::FileStamp> stamp = platform::StampOf(entry.Path);
    if (!stamp || stamp->Size != entry.Size || stamp->WriteTime != entry.WriteTime) return false;
  }
  return true;
}

std::string RecordKeyOf(const std::string& path) {
  const std::string full = platform::ExpandFileName(platform::ToNativePath(path));
  const std::string base = platform::CurrentDirectory() + platform::kPathSeparator;
  if (full.size() > base.size() && platform::SameTextAscii(full.substr(0, base.size()), base))
    return full.substr(base.size());
  return platform::ToNativePath(path);
}

}  // namespace engine

#include "engine/InstalledState.h"

#include <algorithm>
#include <array>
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

// The whole text must be one decimal number that fits: "12x", "+5", an empty field and an
// overflowing value all fail. A minus sign passes, so callers that need a range check it
// themselves.
bool ReadNumber(std::string_view text, std::int64_t& value) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Upper-case digits are refused; Serialize writes digests in lower case.
bool IsHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lower-case hex (as the record writes it) into its bytes.
template <std::size_t N>
bool DecodeLowerHex(std::string_view hex, std::array<std::uint8_t, N>& bytes) {
  return IsHex(hex, 2 * N) && DecodeHex(hex, bytes);
}

// Splits off the next blank-separated field of line.
std::string_view NextField(std::string_view& line) {
  const std::size_t blank = line.find(' ');
  std::string_view field = line.substr(0, blank);
  // After the last field the line becomes empty, so further calls return empty fields, which
  // ParseLine's checks refuse.
  line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  return field;
}

// One entry line, its texts pointing into the record's text.
struct EntryLine {
  std::int64_t Size = 0;
  std::int64_t WriteTime = 0;
  std::string_view SHA1;  // lower-case hex, or "" for "-"
  std::string_view SHA256;
  SHA1Bytes SHA1Read{};  // the digests read, where given
  SHA256Bytes SHA256Read{};
  bool Executable = false;
  std::string_view Path;
};

bool ParseLine(std::string_view line, EntryLine& entry) {
  const std::string_view size = NextField(line);
  const std::string_view time = NextField(line);
  const std::string_view sha1 = NextField(line);
  const std::string_view sha256 = NextField(line);
  const std::string_view exec = NextField(line);
  if (!ReadNumber(size, entry.Size) || entry.Size < 0 || !ReadNumber(time, entry.WriteTime)) return false;
  if (sha1 != "-" && !DecodeLowerHex(sha1, entry.SHA1Read)) return false;
  if (sha256 != "-" && !DecodeLowerHex(sha256, entry.SHA256Read)) return false;
  if (exec != "x" && exec != "-") return false;
  // The path is checked again (lexically and on disk) before anything is done
  // with it; here only what no path we record can hold.
  if (line.empty() ||
      std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return false;
  entry.SHA1 = sha1 == "-" ? std::string_view() : sha1;
  entry.SHA256 = sha256 == "-" ? std::string_view() : sha256;
  entry.Executable = exec == "x";
  entry.Path = line;
  return true;
}

// The parts of a record's text around its entry lines, checked: the header,
// the accepted line when there is one, and the trailer with its count and
// checksum. False when any of it is damaged.
struct RecordBody {
  std::string_view Lines;  // every entry line, each ending in '\n'
  std::int64_t Count = 0;
  AcceptedBuild Accepted;
};

std::string Sha1HexOf(std::string_view bytes);

bool ReadBody(std::string_view text, RecordBody& body) {
  const std::size_t headerLength = sizeof kHeader - 1;
  if (text.substr(0, headerLength) != kHeader || text.empty() || text.back() != '\n') return false;
  const std::size_t lastLine = text.rfind('\n', text.size() - 2);
  if (lastLine == std::string_view::npos || lastLine + 1 < headerLength) return false;
  const std::string_view checked = text.substr(0, lastLine + 1);
  std::string_view trailer = text.substr(lastLine + 1, text.size() - lastLine - 2);
  if (NextField(trailer) != "end") return false;
  if (!ReadNumber(NextField(trailer), body.Count)) return false;
  if (trailer != Sha1HexOf(checked)) return false;
  std::string_view rest = checked.substr(headerLength);
  if (rest.substr(0, sizeof kAcceptedField) == std::string(kAcceptedField) + " ") {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(sizeof kAcceptedField, end - sizeof kAcceptedField);
    const std::string_view digest = NextField(line);
    if (!IsHex(digest, 40) || (line != "complete" && line != "pending")) return false;
    body.Accepted = AcceptedBuild{std::string(digest), line == "complete"};
    rest = rest.substr(end + 1);
  }
  body.Lines = rest;
  return true;
}

// Calls take(entry) for every entry line of body; false at the first that does
// not parse, or when their number is not the trailer's.
template <typename Take>
bool ReadEntries(const RecordBody& body, Take&& take) {
  std::string_view rest = body.Lines;
  std::int64_t count = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    EntryLine entry;
    if (!ParseLine(rest.substr(0, end), entry)) return false;
    take(entry);
    ++count;
    rest = rest.substr(end + 1);
  }
  return count == body.Count;
}

// How many entries body can hold at most (the shortest line is 12 bytes): a
// bound for what is reserved before the lines are read.
std::size_t MostEntriesIn(const RecordBody& body) {
  return static_cast<std::size_t>(
      std::min<std::int64_t>(body.Count, static_cast<std::int64_t>(body.Lines.size() / 12)));
}

std::size_t DecimalLength(std::int64_t value) {
  char digits[24];
  return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
}

void AppendDecimal(std::string& text, std::int64_t value) {
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void AppendLower(std::string& text, std::string_view hex) {
  for (char c : hex) text += platform::LowerAscii(c);
}

// The bytes of one entry line with digests of these lengths (0: not taken).
std::size_t LineLength(std::int64_t size, std::int64_t time, std::size_t sha1, std::size_t sha256, std::size_t path) {
  return DecimalLength(size) + 1 + DecimalLength(time) + 1 + std::max<std::size_t>(sha1, 1) + 1 +
         std::max<std::size_t>(sha256, 1) + 3 + path + 1;
}

// The record's text around its entry lines: write(text) appends them (sorted
// by path), lineBytes is what they take, so that the text is made at its
// final size at once.
template <typename WriteLines>
std::string RecordText(const AcceptedBuild& accepted, std::size_t count, std::size_t lineBytes, WriteLines&& write) {
  std::string text;
  text.reserve(sizeof kHeader + sizeof kAcceptedField + 52 + lineBytes + 4 + DecimalLength(count) + 42);
  text += kHeader;
  if (!accepted.ManifestSHA1.empty()) {
    text += kAcceptedField;
    text += ' ';
    AppendLower(text, accepted.ManifestSHA1);
    text += accepted.Complete ? " complete\n" : " pending\n";
  }
  write(text);
  const std::string checksum = Sha1HexOf(text);
  text += "end ";
  AppendDecimal(text, static_cast<std::int64_t>(count));
  text += ' ';
  text += checksum;
  text += '\n';
  return text;
}

// Lower-case hex SHA-1 of the bytes (pieces of at most 1 GiB each).
std::string Sha1HexOf(std::string_view bytes) {
  sha::TSHAContext context;
  sha::SHA1init(context);
  while (!bytes.empty()) {
    // SHAUpdate takes a signed 32-bit length, so a piece must stay below 2 GiB for the cast to
    // hold.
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

std::string InstalledState::Serialize(const std::vector<InstalledFile>& entries, const AcceptedBuild& accepted) {
  std::vector<const InstalledFile*> sorted;
  sorted.reserve(entries.size());
  std::size_t lineBytes = 0;
  for (const InstalledFile& e : entries) {
    sorted.push_back(&e);
    lineBytes += LineLength(e.Size, e.WriteTime, e.SHA1.size(), e.SHA256.size(), e.Path.size());
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const InstalledFile* a, const InstalledFile* b) { return a->Path < b->Path; });
  return RecordText(accepted, sorted.size(), lineBytes, [&](std::string& text) {
    for (const InstalledFile* e : sorted) {
      AppendDecimal(text, e->Size);
      text += ' ';
      AppendDecimal(text, e->WriteTime);
      text += ' ';
      if (e->SHA1.empty()) text += '-';
      AppendLower(text, e->SHA1);
      text += ' ';
      if (e->SHA256.empty()) text += '-';
      AppendLower(text, e->SHA256);
      text += e->Executable ? " x " : " - ";
      text += e->Path;
      text += '\n';
    }
  });
}

std::string InstalledState::SerializeOwn() const {
  const std::vector<RecordedFile>& all = table_.Entries();
  std::vector<std::uint32_t> sorted;
  sorted.reserve(table_.Count());
  std::size_t lineBytes = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const RecordedFile& e = all[i];
    if (e.Gone) continue;
    sorted.push_back(static_cast<std::uint32_t>(i));
    lineBytes += LineLength(e.Size, e.WriteTime, e.HasSHA1 ? 40 : 0, e.HasSHA256 ? 64 : 0, e.PathLength);
  }
  std::sort(sorted.begin(), sorted.end(),
            [&](std::uint32_t a, std::uint32_t b) { return table_.PathOf(all[a]) < table_.PathOf(all[b]); });
  return RecordText(accepted_, sorted.size(), lineBytes, [&](std::string& text) {
    for (const std::uint32_t i : sorted) {
      const RecordedFile& e = all[i];
      AppendDecimal(text, e.Size);
      text += ' ';
      AppendDecimal(text, e.WriteTime);
      text += ' ';
      if (e.HasSHA1) {
        AppendHex(text, e.SHA1.data(), e.SHA1.size());
      } else {
        text += '-';
      }
      text += ' ';
      if (e.HasSHA256) {
        AppendHex(text, e.SHA256.data(), e.SHA256.size());
      } else {
        text += '-';
      }
      text += e.Executable ? " x " : " - ";
      text += table_.PathOf(e);
      text += '\n';
    }
  });
}

bool InstalledState::Parse(const std::string& text, std::vector<InstalledFile>& entries, AcceptedBuild* accepted) {
  entries.clear();
  if (accepted) *accepted = AcceptedBuild{};
  RecordBody body;
  if (!ReadBody(text, body)) return false;
  if (accepted) *accepted = body.Accepted;
  entries.reserve(MostEntriesIn(body));
  return ReadEntries(body, [&](const EntryLine& line) {
    entries.push_back(InstalledFile{std::string(line.Path), line.Size, line.WriteTime, std::string(line.SHA1),
                                    std::string(line.SHA256), line.Executable});
  });
}

namespace {

// The record's bytes at path: false when there is no record. A record that
// cannot be read gives "" (which reads as damaged).
bool ReadRecordText(const std::string& path, std::string& text) {
  if (const std::optional<std::string> below = BelowGameFolder(path)) {
    // Read through the game folder's handle: a link in its place is not followed.
    platform::BelowResult read;
    try {
      read = TheGameFolder().ReadFile(*below, text);
    } catch (const std::exception& e) {
      read = {platform::BelowError::Failed, e.what()};
    }
    if (read.Error == platform::BelowError::Missing) return false;
    if (!read) {
      ReportBelowFailure("The installed-state record was not read", read);
      text.clear();
    }
    return true;
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  text.assign(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) text.clear();
  return true;
}

}  // namespace

void InstalledState::ForgetText() { std::string().swap(text_); }

void InstalledState::Load(const std::string& path) {
  std::string text;
  const bool present = ReadRecordText(path, text);
  if (present && path == path_ && !text_.empty() && text == text_) {
    // The very bytes the entries were read from or written as: read again,
    // they would give these entries, none listed yet.
    for (RecordedFile& entry : table_.Entries()) entry.Listed = false;
    shown_.clear();
    changed_ = false;
    damaged_ = false;
    return;
  }
  ForgetText();
  table_.Clear();
  shown_.clear();
  accepted_ = AcceptedBuild{};
  path_ = path;
  changed_ = false;
  damaged_ = false;
  if (!present) return;
  // Straight into the table: every path into its pool, digests as bytes.
  RecordBody body;
  bool read = ReadBody(text, body);
  if (read) {
    table_.Reserve(MostEntriesIn(body), body.Lines.size());  // the paths take less: shrunk once read
    read = ReadEntries(body, [&](const EntryLine& line) {
      RecordedFile* entry = table_.Add(line.Path);
      if (entry == nullptr) return;  // a path recorded twice: the first line counts
      entry->Size = line.Size;
      entry->WriteTime = line.WriteTime;
      entry->HasSHA1 = !line.SHA1.empty();
      entry->SHA1 = line.SHA1Read;
      entry->HasSHA256 = !line.SHA256.empty();
      entry->SHA256 = line.SHA256Read;
      entry->Executable = line.Executable;
    });
  }
  if (!read) {
    table_.Clear();
    damaged_ = true;
    addToLog("The installed-state record " + path + " is damaged: ignored, the files are checked by their digests");
    return;
  }
  table_.ShrinkPaths();
  accepted_ = std::move(body.Accepted);
  text_ = std::move(text);
}

bool InstalledState::Save() {
  if (!changed_ || path_.empty()) return true;
  const std::string temp = path_ + ".tmp";
  if (const std::optional<std::string> below = BelowGameFolder(path_)) {
    // Through the game folder's handle: the temporary file is made exclusively
    // (a link planted at its name is removed, never written through) and
    // renamed over the record, which must not be a link either.
    platform::BelowResult written;
    std::string text = SerializeOwn();
    try {
      written = TheGameFolder().ReplaceFile(*below, text);
    } catch (const std::exception& e) {
      written = {platform::BelowError::Failed, e.what()};
    }
    if (!written) {
      ReportBelowFailure("Can't write the installed-state record " + path_, written);
      return false;
    }
    changed_ = false;
    text_ = std::move(text);
    return true;
  }
  std::string text = SerializeOwn();
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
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
  text_ = std::move(text);
  return true;
}

const RecordedFile* InstalledState::Lookup(std::string_view path) const {
  const RecordedFile* entry = table_.Find(path);
  return entry == nullptr || entry->Gone ? nullptr : entry;
}

const RecordedFile* InstalledState::LookupListed(std::string_view path) {
  RecordedFile* entry = table_.Find(path);
  if (entry == nullptr || entry->Gone) return nullptr;
  entry->Listed = true;
  return entry;
}

InstalledFile InstalledState::Materialise(const RecordedFile& entry) const {
  InstalledFile file;
  file.Path = std::string(table_.PathOf(entry));
  file.Size = entry.Size;
  file.WriteTime = entry.WriteTime;
  if (entry.HasSHA1) AppendHex(file.SHA1, entry.SHA1.data(), entry.SHA1.size());
  if (entry.HasSHA256) AppendHex(file.SHA256, entry.SHA256.data(), entry.SHA256.size());
  file.Executable = entry.Executable;
  return file;
}

const InstalledFile* InstalledState::Show(const RecordedFile* entry) const {
  if (entry == nullptr) return nullptr;
  const std::size_t index = table_.IndexOf(*entry);
  if (shown_.size() <= index) shown_.resize(index + 1);
  if (!shown_[index]) shown_[index] = std::make_unique<InstalledFile>();
  *shown_[index] = Materialise(*entry);
  return shown_[index].get();
}

const InstalledFile* InstalledState::Find(std::string_view path) const { return Show(Lookup(path)); }

const InstalledFile* InstalledState::FindListed(std::string_view path) { return Show(LookupListed(path)); }

void InstalledState::Record(InstalledFile entry) {
  RecordedFile& recorded = table_.Put(entry.Path);  // the new spelling of the path wins
  recorded.Size = entry.Size;
  recorded.WriteTime = entry.WriteTime;
  recorded.HasSHA1 = DecodeHex(entry.SHA1, recorded.SHA1);
  recorded.HasSHA256 = DecodeHex(entry.SHA256, recorded.SHA256);
  recorded.Executable = entry.Executable;
  recorded.Listed = true;
  changed_ = true;
  ForgetText();
}

void InstalledState::SetAccepted(AcceptedBuild accepted) {
  accepted.ManifestSHA1 = platform::LowerCaseAscii(accepted.ManifestSHA1);
  if (accepted.ManifestSHA1 == accepted_.ManifestSHA1 && accepted.Complete == accepted_.Complete) return;
  accepted_ = std::move(accepted);
  changed_ = true;
  ForgetText();
}

void InstalledState::Forget(std::string_view path) {
  RecordedFile* entry = table_.Find(path);
  if (entry == nullptr || entry->Gone) return;
  table_.Forget(*entry);
  changed_ = true;
  ForgetText();
}

std::vector<InstalledFile> InstalledState::Entries() const {
  std::vector<InstalledFile> out;
  out.reserve(table_.Count());
  for (const RecordedFile& entry : table_.Entries()) {
    if (!entry.Gone) out.push_back(Materialise(entry));
  }
  return out;
}

std::vector<InstalledFile> InstalledState::Unlisted() const {
  std::vector<InstalledFile> out;
  for (const RecordedFile& entry : table_.Entries()) {
    if (!entry.Gone && !entry.Listed) out.push_back(Materialise(entry));
  }
  return out;
}

std::size_t InstalledState::UnlistedCount() const {
  std::size_t count = 0;
  for (const RecordedFile& entry : table_.Entries()) count += entry.Gone || entry.Listed ? 0 : 1;
  return count;
}

InstalledState& Installed() {
  static InstalledState state;
  const std::string path = platform::CurrentDirectory() + platform::kPathSeparator + kInstalledRecordFile;
  // A new current directory reloads the same object, dropping unsaved changes and invalidating
  // pointers obtained from Find.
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
  // Without an accepted manifest there is nothing to mark complete.
  if (record.Accepted().ManifestSHA1.empty()) return;
  record.SetAccepted(AcceptedBuild{record.Accepted().ManifestSHA1, true});
  record.Save();
}

bool InstallationComplete() {
  InstalledState& record = Installed();
  if (record.Accepted().ManifestSHA1.empty() || !record.Accepted().Complete) return false;
  if (record.Count() == 0) return false;
  // Only a look at each file's size and time: a file changed since it was
  // installed (or gone) means the build on disk is no longer the one checked.
  std::string path;  // one buffer for every path
  for (const RecordedFile& entry : record.Recorded()) {
    if (entry.Gone) continue;
    path.assign(record.PathOf(entry));
    const std::optional<platform::FileStamp> stamp = platform::StampOf(path);
    if (!stamp || stamp->Size != entry.Size || stamp->WriteTime != entry.WriteTime) return false;
  }
  return true;
}

// With C:\Game as current directory, "C:\game\data\a.pak" gives "data\a.pak". The separator at the
// end of base keeps "C:\GameOld\a.pak" from matching; a path outside the folder, or the folder
// itself, comes back whole with native separators.
std::string RecordKeyOf(const std::string& path) {
  const std::string full = platform::ExpandFileName(platform::ToNativePath(path));
  const std::string base = platform::CurrentDirectory() + platform::kPathSeparator;
  if (full.size() > base.size() && platform::SameTextAscii(full.substr(0, base.size()), base))
    return full.substr(base.size());
  return platform::ToNativePath(path);
}

}  // namespace engine

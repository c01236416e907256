// The manifest's text and the rules a manifest must keep before anything of
// it is used (engine/CheckSteps.h).
#include <charconv>
#include <string>
#include <system_error>
#include <unordered_map>

#include "engine/CheckSteps.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "sha/SHA256.h"

namespace engine::check {

// A decimal signed 64-bit integer (leading blanks and one sign allowed, nothing
// after the digits); fallback for anything else, overflow included.
std::int64_t ReadInt64(const std::string& text, std::int64_t fallback) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '+') {
    ++i;
    if (i < text.size() && text[i] == '-') return fallback;
  }
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  if (first == last) return fallback;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value, 10);
  if (ec != std::errc() || ptr != last) return fallback;
  return value;
}

// A control character (CR, LF, NUL, ...) has no place in a file name or a
// server address: on the wire it would end the request line early.
bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Control characters shown as "\\xNN" in the log.
std::string Printable(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A local path listed twice must be listed the same way: two sizes or two
// digests for one file would make every run fetch it again. Returns the first
// such path, or "". Paths are compared as the file system of the player would
// (separators alike, and without regard to case).
std::string FindConflictingDuplicate(const ParsedManifest& m) {
  std::unordered_map<std::string, std::string> seen;  // path -> size and digests
  for (const ManifestFile& file : m.Files()) {
    const std::string path = m.Text(file.File);
    std::string key = platform::LowerCaseAscii(platform::ToNativePath(path));
    std::string what = m.Text(file.Size);
    for (std::uint32_t j = 0; j < file.PartCount; ++j) {
      const ManifestPart& part = m.PartOf(file, j);
      what += " " + m.Text(part.Size) + " " + platform::LowerCaseAscii(m.Text(part.SHA1)) + " " +
              platform::LowerCaseAscii(m.Text(part.SHA256));
    }
    auto [it, added] = seen.emplace(std::move(key), what);
    if (!added && it->second != what) return path;
  }
  return std::string();
}

// What a listed size must be: a decimal number from 0 to kMaxListedSize.
static bool IsValidSize(const std::string& text) {
  const std::int64_t size = ReadInt64(text, -1);
  return size >= 0 && size <= kMaxListedSize;
}

static bool IsEmptyFileDigest(const std::string& sha1, const std::string& sha256) {
  return (sha1.empty() || platform::SameTextAscii(sha1, kEmptySHA1)) &&
         (sha256.empty() || sha::SameHexDigest(sha256, kEmptySHA256));
}

// The first entry whose size or digests cannot be right, as the reason for
// refusing the whole manifest; "" when every entry can be. A size that is not
// a number, out of range, or 0 beside the digest of some content would install
// an empty file; a signed manifest vouches for a file only through its SHA-256,
// so there every part must carry one.
std::string FindInvalidEntry(const ParsedManifest& m, bool signedManifest) {
  for (const ManifestFile& file : m.Files()) {
    const std::string path = Printable(m.Text(file.File));
    const std::string size = m.Text(file.Size);
    if (!size.empty() && !IsValidSize(size))
      return "the size of " + path + " is not a valid size (" + Printable(size) + ")";
    const bool empty = ReadInt64(size, 0) == 0;
    for (std::uint32_t j = 0; j < file.PartCount; ++j) {
      const ManifestPart& part = m.PartOf(file, j);
      const std::string partSize = m.Text(part.Size);
      if (ReadInt64(partSize, 0) > kMaxListedSize)
        return "the size of the part " + Printable(m.Text(part.File)) + " is not a valid size (" + Printable(partSize) +
               ")";
      const std::string sha1 = m.Text(part.SHA1);
      const std::string sha256 = m.Text(part.SHA256);
      if (empty && !IsEmptyFileDigest(sha1, sha256))
        return path + " is listed with size 0 but with the digest of content";
      if (signedManifest && sha256.empty())
        return "the part " + Printable(m.Text(part.File)) + " of " + path + " has no SHA-256";
    }
  }
  return std::string();
}

}  // namespace engine::check

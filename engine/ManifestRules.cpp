// The manifest's text and the rules a manifest must keep before anything of
// it is used (engine/CheckSteps.h).
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/CheckSteps.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "sha/SHA256.h"

namespace engine::check {

// A decimal signed 64-bit integer (leading blanks and one sign allowed, nothing
// after the digits); fallback for anything else, overflow included.
std::int64_t ReadInt64(std::string_view text, std::int64_t fallback) {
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
bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Control characters shown as "\\xNN" in the log.
std::string Printable(std::string_view text) {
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

namespace {

// A listed path as the player's file system sees it: either separator alike,
// ASCII case ignored. ToNativePath maps one separator onto the other on every
// platform, so this is the same as comparing lower-cased native paths.
char FoldedPathChar(char c) { return c == '\\' ? '/' : platform::LowerAscii(c); }

std::uint32_t FoldedPathHash(std::string_view path) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (char c : path) {
    hash ^= static_cast<unsigned char>(FoldedPathChar(c));
    hash *= 1099511628211ull;
  }
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

bool SameFoldedPath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldedPathChar(a[i]) != FoldedPathChar(b[i])) return false;
  }
  return true;
}

// How a file is listed: its size and every part's size and digests.
std::string ListingOf(const ParsedManifest& m, const ManifestFile& file) {
  std::string what = m.Text(file.Size);
  for (std::uint32_t j = 0; j < file.PartCount; ++j) {
    const ManifestPart& part = m.PartOf(file, j);
    what += ' ';
    what += m.View(part.Size);
    what += ' ';
    what += platform::LowerCaseAscii(m.View(part.SHA1));
    what += ' ';
    what += platform::LowerCaseAscii(m.View(part.SHA256));
  }
  return what;
}

}  // namespace

// A local path listed twice must be listed the same way: two sizes or two
// digests for one file would make every run fetch it again. Returns the first
// such path, or "". Paths are compared as the file system of the player would
// (separators alike, and without regard to case). Each path is hashed where it
// lies; only a path listed twice has its listing spelled out.
std::string FindConflictingDuplicate(const ParsedManifest& m) {
  const std::vector<ManifestFile>& files = m.Files();
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::size_t size = 16;
  while (size < 2 * files.size()) size *= 2;
  std::vector<std::uint32_t> slots(size, kNone);  // open addressing: index of the first file of a path
  std::vector<std::uint32_t> hashes(files.size());
  const std::size_t mask = size - 1;
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    const std::string_view path = m.View(files[i].File);
    hashes[i] = FoldedPathHash(path);
    std::size_t slot = hashes[i] & mask;
    while (slots[slot] != kNone &&
           (hashes[slots[slot]] != hashes[i] || !SameFoldedPath(m.View(files[slots[slot]].File), path)))
      slot = (slot + 1) & mask;
    if (slots[slot] == kNone) {
      slots[slot] = i;
    } else if (ListingOf(m, files[slots[slot]]) != ListingOf(m, files[i])) {
      return std::string(path);
    }
  }
  return std::string();
}

// What a listed size must be: a decimal number from 0 to kMaxListedSize.
static bool IsValidSize(std::string_view text) {
  const std::int64_t size = ReadInt64(text, -1);
  return size >= 0 && size <= kMaxListedSize;
}

static bool IsEmptyFileDigest(std::string_view sha1, std::string_view sha256) {
  return (sha1.empty() || platform::SameTextAscii(sha1, kEmptySHA1)) &&
         (sha256.empty() || sha::SameHexDigest(std::string(sha256), kEmptySHA256));
}

// The first entry whose size or digests cannot be right, as the reason for
// refusing the whole manifest; "" when every entry can be. A size that is not
// a number, out of range, or 0 beside the digest of some content would install
// an empty file; a signed manifest vouches for a file only through its SHA-256,
// so there every part must carry one. Texts are looked at in the manifest;
// only the reason is spelled out.
std::string FindInvalidEntry(const ParsedManifest& m, bool signedManifest) {
  for (const ManifestFile& file : m.Files()) {
    const std::string_view path = m.View(file.File);
    const std::string_view size = m.View(file.Size);
    if (!size.empty() && !IsValidSize(size))
      return "the size of " + Printable(path) + " is not a valid size (" + Printable(size) + ")";
    const bool empty = ReadInt64(size, 0) == 0;
    for (std::uint32_t j = 0; j < file.PartCount; ++j) {
      const ManifestPart& part = m.PartOf(file, j);
      const std::string_view partSize = m.View(part.Size);
      if (ReadInt64(partSize, 0) > kMaxListedSize)
        return "the size of the part " + Printable(m.View(part.File)) + " is not a valid size (" + Printable(partSize) +
               ")";
      const std::string_view sha1 = m.View(part.SHA1);
      const std::string_view sha256 = m.View(part.SHA256);
      if (empty && !IsEmptyFileDigest(sha1, sha256))
        return Printable(path) + " is listed with size 0 but with the digest of content";
      if (signedManifest && sha256.empty())
        return "the part " + Printable(m.View(part.File)) + " of " + Printable(path) + " has no SHA-256";
    }
  }
  return std::string();
}

}  // namespace engine::check

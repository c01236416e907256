// The chunk list's text format (see ChunkList.h).
#include "sha/ChunkList.h"

#include <charconv>

#include "sha/SHA256.h"

namespace sha {

namespace {

// Converts between a ChunkList and its text. Writing formats the fields as they stand, without
// checking them. Parsing goes through the text once, with NextLine moving a shared position
// forward; the header's sizes are checked first because they set the limits for the chunk lines
// after them. ReadChunkList hashes the whole text before any of it reaches the parser.
constexpr std::string_view kVersionLine = "velmoran-chunks 1";

std::string Decimal(std::uint64_t value) { return std::to_string(value); }

// The next "\n"-ended line of text from `at`; false when there is none.
bool NextLine(std::string_view text, std::size_t& at, std::string_view& line) {
  if (at >= text.size()) return false;
  const std::size_t end = text.find('\n', at);
  // `at` stays put on an unended line, which is how ParseChunkList later tells it from the end of
  // the text.
  if (end == std::string_view::npos) return false;
  line = text.substr(at, end - at);
  at = end + 1;
  return true;
}

// A decimal number of at most 20 digits filling the whole text.
bool ParseNumber(std::string_view text, std::uint64_t& value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits; a larger 20-digit number fails
  // in from_chars as out of range. Leading zeros pass.
  if (text.empty() || text.size() > 20) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so "12x" is refused only by the
  // pointer check.
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string ChunkStorePath(const std::string& sha256) { return "chunks/" + sha256.substr(0, 2) + "/" + sha256; }

std::string WriteChunkList(const ChunkList& list) {
  std::string text;
  // A chunk line takes 64 digits, a blank, at most 10 digits and a line end: 76 bytes. The 3
  // stands for the header lines.
  text.reserve(80 * (list.chunks.size() + 3));
  text += kVersionLine;
  text += "\ncutter " + list.cutter + " " + Decimal(list.parameters.minSize) + " " +
          Decimal(list.parameters.averageSize) + " " + Decimal(list.parameters.maxSize) + "\n";
  text += "size " + Decimal(list.fileSize) + "\n";
  for (const ChunkEntry& chunk : list.chunks) {
    text += chunk.sha256;
    text += ' ';
    text += Decimal(chunk.size);
    text += '\n';
  }
  return text;
}

std::optional<ChunkList> ParseChunkList(std::string_view text, std::string& why) {
  const auto refuse = [&](std::string reason) -> std::optional<ChunkList> {
    // `why` is written only on refusal; after a success it keeps its earlier content.
    why = std::move(reason);
    return std::nullopt;
  };
  std::size_t at = 0;
  std::string_view line;
  if (!NextLine(text, at, line) || line != kVersionLine) return refuse("not a chunk list of version 1");

  ChunkList list;
  if (!NextLine(text, at, line) || line.substr(0, 7) != "cutter ") return refuse("no cutter line");
  {
    std::string_view rest = line.substr(7);
    std::string_view fields[4];
    for (int k = 0; k < 4; ++k) {
      const std::size_t blank = rest.find(' ');
      // The last field takes all that remains, so a surplus field, as in "3 4", fails in
      // ParseNumber.
      fields[k] = k == 3 ? rest : rest.substr(0, blank);
      if (k < 3) {
        if (blank == std::string_view::npos) return refuse("the cutter line has too few fields");
        rest = rest.substr(blank + 1);
      }
    }
    if (fields[0] != kChunkCutterName)
      return refuse("an unknown cutter \"" + std::string(fields[0].substr(0, 64)) + "\"");
    std::uint64_t sizes[3];
    for (int k = 0; k < 3; ++k)
      if (!ParseNumber(fields[k + 1], sizes[k]) || sizes[k] > kLargestChunk)
        return refuse("the cutter line's chunk sizes are not numbers of at most 16 MiB");
    // The narrowing loses nothing, since each size was held to kLargestChunk above.
    list.parameters = {static_cast<std::uint32_t>(sizes[0]), static_cast<std::uint32_t>(sizes[1]),
                       static_cast<std::uint32_t>(sizes[2])};
    // Must come before the division by minSize below, which a zero would break.
    const std::string bad = CheckChunkParameters(list.parameters);
    if (!bad.empty()) return refuse(bad);
  }
  if (!NextLine(text, at, line) || line.substr(0, 5) != "size " || !ParseNumber(line.substr(5), list.fileSize))
    return refuse("no size line");

  // Only a file's last chunk may be shorter than minSize. With size 3456789 and minimum 32768 this
  // gives 105 + 1 = 106.
  const std::uint64_t mostChunks = list.fileSize / list.parameters.minSize + 1;
  std::uint64_t total = 0;
  while (NextLine(text, at, line)) {
    if (list.chunks.size() >= mostChunks) return refuse("more chunks than a file of this size can have");
    const std::string number = std::to_string(list.chunks.size() + 1);
    // The length test comes first: it makes line[64] readable and leaves at least one character
    // for the size.
    if (line.size() < 66 || line[64] != ' ' || !IsSha256Hex(line.substr(0, 64)))
      return refuse("chunk line " + number + " is not \"<sha256> <size>\"");
    std::uint64_t size = 0;
    if (!ParseNumber(line.substr(65), size) || size == 0 || size > list.parameters.maxSize)
      return refuse("chunk line " + number + " has a size of 0 or above the largest chunk");
    ChunkEntry chunk;
    // Offsets are running sums: sizes 40000 and 50000 start at 0 and 40000.
    chunk.offset = total;
    chunk.size = static_cast<std::uint32_t>(size);
    chunk.sha256 = std::string(line.substr(0, 64));
    total += size;
    if (total > list.fileSize) return refuse("the chunks are larger than the file");
    list.chunks.push_back(std::move(chunk));
  }
  if (at != text.size()) return refuse("the last line does not end in a line end");
  if (total != list.fileSize) return refuse("the chunks do not add up to the file's size");
  // list.cutter still holds its default, the one name accepted above.
  return list;
}

std::optional<ChunkList> ReadChunkList(std::string_view text, const std::string& expectedSha256, std::string& why) {
  Sha256 digest;
  digest.Update(text.data(), text.size());
  // Letter case is ignored, so an upper-case expected digest matches too.
  if (!SameHexDigest(digest.FinalHex(), expectedSha256)) {
    why = "the chunk list's SHA-256 is not the one the manifest names";
    return std::nullopt;
  }
  return ParseChunkList(text, why);
}

}  // namespace sha

// A file's chunk list: the chunks a large file is made of, in order, and where
// chunks are stored.
//
// The list is a small text, itself stored as a chunk (under its SHA-256) and
// named by that digest in the manifest, so the manifest's signature covers the
// list and, through its digests, every chunk:
//
//   velmoran-chunks 1
//   cutter fastcdc-gear-splitmix64 32768 131072 524288
//   size 3456789
//   <64 lower-case hex digits> <size>
//   ...
//
// every line ending in "\n": the format version, the cutter's name and its
// smallest, average and largest chunk size, the whole file's size, then one
// line per chunk in file order. Chunks are never empty and never above the
// largest size, and their sizes add up to the file's size.
//
// Reading is bounded: nothing is parsed before its SHA-256 matched the digest
// the manifest names; the header's sizes must pass CheckChunkParameters; at
// most size / smallest + 1 chunk lines are taken, each checked whole; anything
// else is refused with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sha/ChunkCutter.h"

namespace sha {

struct ChunkList {
  ChunkParameters parameters;
  std::string cutter = kChunkCutterName;
  std::uint64_t fileSize = 0;
  std::vector<ChunkEntry> chunks;  // offsets follow from the sizes
};

// The list's text (see the top of this file).
std::string WriteChunkList(const ChunkList& list);

// Parses a list's text; nullopt with `why` set when it is not a valid list.
std::optional<ChunkList> ParseChunkList(std::string_view text, std::string& why);
// The same, after checking that the text's SHA-256 is `expectedSha256` (the
// manifest's "chunks" attribute): a text that differs is never parsed.
std::optional<ChunkList> ReadChunkList(std::string_view text, const std::string& expectedSha256, std::string& why);

// Where a stored object (a chunk or a chunk list) lives below the distribution
// folder, "/"-separated: "chunks/" + its first two hex digits + "/" + the
// digest. Written once and never rewritten, so any cache may keep it for ever.
std::string ChunkStorePath(const std::string& sha256);

// True for 64 lower-case hex digits.
bool IsSha256Hex(std::string_view text);

}  // namespace sha

// What the downloader's tests serve: deterministic file contents, their
// digests, and a manifest listing them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dltest {

// Lower-case hex SHA-1 of the bytes.
std::string Sha1Hex(const std::string& bytes);

// `size` bytes that differ from file to file (seeded by `seed`).
std::string Content(std::size_t size, unsigned seed);

struct ManifestFile {
  std::string Path;       // local path, "/" separated (written with "\" into the manifest)
  std::string Bytes;      // the file as the server has it
  std::string Sha1 = {};  // digest written into the manifest; empty = that of Bytes
  bool Exec = false;      // listed as a program (exec="1")
};

// A manifest listing the files, one part each, the part "file" being Path.
std::string Manifest(const std::vector<ManifestFile>& files);

}  // namespace dltest

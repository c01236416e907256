/*
 * Makes what a test server hands out: repeatable file bytes, and an XML manifest whose sizes and
 * digests are computed from those same bytes. The two therefore agree unless a test puts its own
 * Sha1 into a ManifestFile.
 */
#include "tests/downloader/ManifestText.h"

#include <algorithm>
#include <random>

#include "sha/SHA.h"
#include "sha/SHA256.h"

namespace dltest {

std::string Sha1Hex(const std::string& bytes) {
  sha::TSHAContext context;
  sha::SHA1init(context);
  constexpr std::size_t kChunk = 1 << 20;
  // SHAUpdate is given a signed 32-bit count, so the bytes go in by pieces of at most 1 MiB. An
  // empty string skips the loop and gets the digest of no bytes.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    sha::SHAUpdate(context, bytes.data() + at, static_cast<std::int32_t>(n));
  }
  std::string digest, hex;
  sha::SHA1Final(context, digest);
  sha::BinToStr(digest, hex);
  return hex;
}

std::string Content(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < size; i += 4) {
    // Each draw fills four bytes, low byte first. A size of 5 takes two draws, and the second
    // gives one byte.
    const std::uint32_t v = random();
    for (std::size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

std::string Manifest(const std::vector<ManifestFile>& files) {
  std::string xml = "<?xml version=\"1.0\"?>\n<distribution>\n  <packages>\n";
  for (const ManifestFile& f : files) {
    std::string local = f.Path;
    std::replace(local.begin(), local.end(), '/', '\\');
    const std::string size = std::to_string(f.Bytes.size());
    const std::string sha1 = f.Sha1.empty() ? Sha1Hex(f.Bytes) : f.Sha1;
    xml += "    <file file=\"" + local + "\" size=\"" + size + "\"" + (f.Exec ? " exec=\"1\"" : "") + ">\n";
    // Every part carries its SHA-256 too, as a signed manifest must.
    xml += "      <part file=\"" + f.Path + "\" sha1=\"" + sha1 + "\" sha256=\"" + sha::Sha256Hex(f.Bytes) +
           "\" size=\"" + size + "\"/>\n";
    xml += "    </file>\n";
  }
  xml += "  </packages>\n</distribution>\n";
  return xml;
}

}  // namespace dltest

// ParsedManifest: the distribution manifest as typed data, read from its XML
// tree in one walk; the tree can be released right after.
//
//   <manifest>
//     <servers><server address="http://host/distribution/"/>...</servers>
//     <packages>
//       <file file="Velmoran\Content\a.pak" size="123" exec="1">
//         <part file="Velmoran/Content/a.pak" size="123" sha1="..." sha256="..." saveAs="..."/>
//       </file> ...
//     </packages>
//   </manifest>
//
// Values are kept as the manifest spells them (the checks that judge them,
// engine/Manifest.cpp, read sizes and compare digests as before); unknown
// attributes are ignored. Every text lives in one pool: a file or a part is a
// few offsets, so a build of many thousands of files costs a few flat arrays.
// The servers stay in the manifest's order (the first is preferred).
//
// Plain data: one thread at a time. Reading never fails: a manifest without
// packages reads with HasPackages false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Xml.h"

namespace engine {

// A text of the pool: where it starts and how long it is.
struct PooledText {
  std::uint32_t Offset = 0;
  std::uint32_t Length = 0;
};

struct ManifestPart {
  PooledText File;    // the download's name below the distribution folder
  PooledText Size;    // "" when absent (the file's size counts then)
  PooledText SHA1;    // hex, either case; "" when absent
  PooledText SHA256;  // hex; "" when absent
  PooledText SaveAs;  // where the download goes when not at the file itself
  // The SHA-256 of the part's chunk list, for a transfer by content-defined
  // chunks (engine/FileTransfer.h).
  PooledText Chunks;
};

struct ManifestFile {
  PooledText File;  // the path below the game folder ("/" or "\")
  PooledText Size;
  bool Executable = false;      // exec="1"
  std::uint32_t FirstPart = 0;  // its parts: Parts()[FirstPart .. FirstPart + PartCount)
  std::uint32_t PartCount = 0;
};

class ParsedManifest {
 public:
  // One walk over the tree. Only "file" elements of the packages count as
  // files; every element below a file is one of its parts.
  // textBytes: the manifest's size, when known: the pool is made that large
  // at once (its texts never add up to more), so it is never copied to grow.
  static ParsedManifest Read(const XmlDocument& document, std::size_t textBytes = 0);

  bool HasPackages = false;
  // The "address" of each entry of the servers, in the manifest's order.
  std::vector<std::string> Servers;

  const std::vector<ManifestFile>& Files() const { return files_; }
  const std::vector<ManifestPart>& Parts() const { return parts_; }
  const ManifestPart& PartOf(const ManifestFile& file, std::uint32_t i) const { return parts_[file.FirstPart + i]; }
  // The text itself; valid while the manifest lives.
  std::string_view View(PooledText text) const { return std::string_view(pool_).substr(text.Offset, text.Length); }
  std::string Text(PooledText text) const { return std::string(View(text)); }

 private:
  PooledText Add(const std::string& text);

  std::string pool_;
  std::vector<ManifestFile> files_;
  std::vector<ManifestPart> parts_;
};

}  // namespace engine
